// The file store's read side: open and close, whole-file and ranged reads,
// directory listings and stat. Every database is opened with DB_THREAD and
// every item of a get carries its own memory, so any number of threads may
// read one store at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstring>

#include "files/dbfs_internal.h"
#include "platform/le_bytes.h"
#include "zarns/lzss.h"

namespace dbfs = zarns::dbfs;

namespace {

constexpr std::uint32_t kDefaultPageSize = 2048;
constexpr std::size_t kMapLimit = std::size_t(1) << 36;
constexpr std::int32_t kDefaultCacheSize = 0x400000;

// Berkeley DB would print its diagnostics to standard error; the store stays quiet.
void Silent(const DB_ENV*, const char*, const char*) {}

int CompareNoCase(DB*, const DBT* a, const DBT* b) {
  return dbfs_compare_name(a->data, a->size, b->data, b->size);
}

// "path_i": the parent key of the record's key.
int ParentKey(DB*, const DBT* pkey, const DBT*, DBT* skey) {
  std::memset(skey, 0, sizeof *skey);
  skey->data = pkey->data;
  skey->size = std::uint32_t(dbfs::ParentKeyLength(static_cast<const char*>(pkey->data), pkey->size));
  return 0;
}

// "time_i": the record's mtime bytes.
int MtimeKey(DB*, const DBT*, const DBT* pdata, DBT* skey) {
  if (pdata->size < 12) return DB_DONOTINDEX;
  std::memset(skey, 0, sizeof *skey);
  skey->data = static_cast<char*>(pdata->data) + 8;
  skey->size = 4;
  return 0;
}

void Clear(dbfs_store* store) {
  store->failed.store(0, std::memory_order_relaxed);
  store->format = 0;
  store->options = 0;
  store->writeCount.store(0, std::memory_order_relaxed);
  store->env = nullptr;
  store->file = store->pathIndex = store->timeIndex = store->config = nullptr;
  std::memset(store->name, 0, sizeof store->name);
  std::memset(store->working, 0, sizeof store->working);
  std::memset(store->sessionName, 0, sizeof store->sessionName);
  std::memset(store->copiedAs, 0, sizeof store->copiedAs);
  store->fileFd = store->folderFd = store->sessionFd = store->copyFd = -1;
}

// The first error of the closes (a close writes the database's last pages).
int CloseHandles(dbfs_store* store, std::uint32_t flags = 0) {
  int result = 0;
  for (DB** db : {&store->timeIndex, &store->pathIndex, &store->file, &store->config}) {
    const int r = *db ? (*db)->close(*db, flags) : 0;
    if (result == 0) result = r;
    *db = nullptr;
  }
  return result;
}

// Closes the databases and the environment: the first error.
int CloseAll(dbfs_store* store) {
  // A writer's pages are written out once, for all its databases (each
  // close would sync the file again); its commit syncs the file.
  int result = 0;
  if (dbfs::IsWriting(store) && store->env && !store->failed.load(std::memory_order_relaxed))
    result = store->env->memp_sync(store->env, nullptr);
  const int closed = CloseHandles(store, dbfs::IsWriting(store) ? DB_NOSYNC : 0);
  if (result == 0) result = closed;
  if (DB_ENV* env = store->env) {
    // (A file whose pages did not all reach it is not worth the rewrite.)
    if (dbfs::IsTransactional(store) && result == 0) {
      env->log_flush(env, nullptr);
      result = env->lsn_reset(env, dbfs::WorkingFile(store), 0);
      env->log_archive(env, nullptr, DB_ARCH_REMOVE);
    }
    const int r = env->close(env, 0);
    if (result == 0) result = r;
  }
  store->env = nullptr;
  return result;
}

// The format word in "config": 0 read, DB_NOTFOUND missing, else an error.
int ReadFormat(dbfs_store* store, std::uint32_t* format) {
  char key[] = "format";
  unsigned char raw[4];
  DBT k = dbfs::KeyItem(key, 6);
  DBT d;
  std::memset(&d, 0, sizeof d);
  d.data = raw;
  d.ulen = sizeof raw;
  d.flags = DB_DBT_USERMEM;
  const int r = store->config->get(store->config, nullptr, &k, &d, 0);
  if (r != 0) return r;
  if (d.size != 4) return EINVAL;
  *format = std::uint32_t(raw[0]) | std::uint32_t(raw[1]) << 8 | std::uint32_t(raw[2]) << 16 |
            std::uint32_t(raw[3]) << 24;
  return 0;
}

void WriteFormat(dbfs_store* store, std::uint32_t format) {
  char key[] = "format";
  unsigned char raw[4] = {std::uint8_t(format), std::uint8_t(format >> 8), std::uint8_t(format >> 16),
                          std::uint8_t(format >> 24)};
  DBT k = dbfs::KeyItem(key, 6);
  DBT d;
  std::memset(&d, 0, sizeof d);
  d.data = raw;
  d.size = sizeof raw;
  store->config->put(store->config, nullptr, &k, &d, 0);
}

int OpenSteps(dbfs_store* store, dbfs_open_params* params) {
  int r;
  DB_ENV* env = nullptr;
  if ((r = db_env_create(&env, 0)) != 0) return dbfs::Fail(store, r, kDbfsErrEnvCreate);
  store->env = env;
  env->set_errcall(env, &Silent);
  env->app_private = store;
  env->set_event_notify(env, &dbfs::OnDatabaseEvent);
  env->set_alloc(env, &dbfs::Malloc, &dbfs::Realloc, &dbfs::Free);
  if (params->cacheSize <= 0) params->cacheSize = kDefaultCacheSize;
  if ((r = env->set_cachesize(env, 0, std::uint32_t(params->cacheSize), 1)) != 0)
    return dbfs::Fail(store, r, kDbfsErrCacheSize);

  // A read-only store is mapped into memory whole instead of being copied
  // page by page through the cache.
  if (store->options & kDbfsReadOnly) env->set_mp_mmapsize(env, kMapLimit);
  const bool transactional = dbfs::IsTransactional(store);
  std::uint32_t envFlags = DB_CREATE | DB_THREAD | DB_INIT_MPOOL | DB_PRIVATE;
  if (transactional) {
    envFlags |= DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_TXN;
    env->set_flags(env, DB_AUTO_COMMIT, 1);
    env->set_flags(env, DB_TXN_NOSYNC, 1);
    env->set_flags(env, DB_TXN_WRITE_NOSYNC, 1);
    env->set_lg_bsize(env, dbfs::LogBufferSize());
    // Last: the in-memory log and the no-sync flags exclude each other.
    env->log_set_config(env, DB_LOG_IN_MEMORY, 1);
    env->set_lk_detect(env, DB_LOCK_DEFAULT);
  }
  if ((r = env->open(env, "./", envFlags, 0)) != 0) return dbfs::Fail(store, r, kDbfsErrEnvOpen);

  if ((r = db_create(&store->config, env, 0)) != 0) {
    store->config = nullptr;
    return dbfs::Fail(store, r, kDbfsErrConfigHandle);
  }
  if ((r = db_create(&store->file, env, 0)) != 0) {
    store->file = nullptr;
    return dbfs::Fail(store, r, kDbfsErrFileHandle);
  }
  if ((r = db_create(&store->pathIndex, env, 0)) != 0) {
    store->pathIndex = nullptr;
    return dbfs::Fail(store, r, kDbfsErrPathHandle);
  }

  std::uint32_t dbFlags = DB_THREAD;
  if (store->options & kDbfsCreate) dbFlags |= DB_CREATE;
  if (store->options & kDbfsReadOnly) dbFlags |= DB_RDONLY;
  if (transactional) dbFlags |= DB_AUTO_COMMIT;
  const char* file = dbfs::WorkingFile(store);

  // New stores checksum their pages: a damaged page is then reported as a
  // fatal error instead of being followed. A database added to an existing
  // file takes the file's choice: one with checksums in a file without them
  // would be written in a page layout the file's readers do not expect.
  struct stat st;
  const bool newFile = (store->options & kDbfsCreate) && (::stat(file, &st) != 0 || st.st_size == 0);
  if (newFile)
    for (DB* db : {store->config, store->file, store->pathIndex}) db->set_flags(db, DB_CHKSUM);

  // (The file was looked over before: a reader's by the descriptor it is
  // opened through, a writer's copy made from a store looked over under its
  // lock.)
  DB* config = store->config;
  config->set_pagesize(config, params->pageSize);
  if ((r = config->open(config, nullptr, file, "config", DB_HASH, dbFlags, 0)) != 0)
    return dbfs::Fail(store, r, kDbfsErrOpenConfig);

  std::uint32_t stored = 0;
  r = ReadFormat(store, &stored);
  if (r == DB_NOTFOUND) {
    // A read-only store simply has none.
    if (!(store->options & kDbfsReadOnly)) WriteFormat(store, params->format);
    store->format = params->format;
  } else if (r != 0) {
    return dbfs::Fail(store, r, kDbfsErrOpenConfig);
  } else if (params->format == 0 || params->format == stored || (store->options & kDbfsAnyFormat)) {
    store->format = stored;
  } else {
    return kDbfsErrFormat;
  }
  params->format = store->format;
  const bool folded = (store->format & kDbfsFormatNoCase) != 0;
  const bool timed = (store->format & kDbfsFormatTimeIndex) != 0;

  if (timed && (r = db_create(&store->timeIndex, env, 0)) != 0) {
    store->timeIndex = nullptr;
    return dbfs::Fail(store, r, kDbfsErrTimeHandle);
  }
  if (timed && newFile) store->timeIndex->set_flags(store->timeIndex, DB_CHKSUM);

  DB* path = store->pathIndex;
  if ((r = path->set_flags(path, DB_DUPSORT)) != 0) return dbfs::Fail(store, r, kDbfsErrOpenPathIndex);
  path->set_pagesize(path, params->pageSize);
  if (folded) path->set_bt_compare(path, &CompareNoCase);
  if ((r = path->open(path, nullptr, file, "path_i", DB_BTREE, dbFlags, 0)) != 0)
    return dbfs::Fail(store, r, kDbfsErrOpenPathIndex);

  if (timed) {
    DB* time = store->timeIndex;
    if ((r = time->set_flags(time, DB_DUPSORT)) != 0) return dbfs::Fail(store, r, kDbfsErrOpenTimeIndex);
    time->set_pagesize(time, params->pageSize);
    if ((r = time->open(time, nullptr, file, "time_i", DB_BTREE, dbFlags, 0)) != 0)
      return dbfs::Fail(store, r, kDbfsErrOpenTimeIndex);
  }

  DB* db = store->file;
  if (folded) db->set_bt_compare(db, &CompareNoCase);
  db->set_pagesize(db, params->pageSize);
  if ((r = db->open(db, nullptr, file, "file", DB_BTREE, dbFlags, 0)) != 0)
    return dbfs::Fail(store, r, kDbfsErrOpenFile);

  if ((r = db->associate(db, nullptr, path, &ParentKey, 0)) != 0) return dbfs::Fail(store, r, kDbfsErrAssociate);
  if (timed && (r = db->associate(db, nullptr, store->timeIndex, &MtimeKey, 0)) != 0)
    return dbfs::Fail(store, r, kDbfsErrAssociate);
  return 0;
}

// The normalised key of path (key holds kDbfsKeyBuffer bytes) and the header
// stored under it, got its bytes read: 0, the path's error, or not found.
int LookUpFile(dbfs_store* store, const char* path, char* key, std::size_t* keyLength, dbfs_record_header* h,
               std::uint32_t* got) {
  const int n = dbfs_normalize_path(path, key, kDbfsKeyBuffer);
  if (n != 0) return n;
  *keyLength = std::strlen(key);
  const int r = dbfs::GetHeader(store, nullptr, key, *keyLength, h, got);
  return r != 0 ? dbfs::Fail(store, r, kDbfsErrNotFound) : 0;
}

// After a failed open: closes what it opened; the open's result.
int Abandon(dbfs_store* store, int r) {
  const bool failed = store->failed.load(std::memory_order_relaxed) != 0;
  // A panicked environment would answer every close with "run recovery" and
  // keep its memory (as in dbfs_close).
  if (store->env && failed) store->env->set_flags(store->env, DB_PANIC_ENVIRONMENT, 0);
  CloseHandles(store);
  if (store->env) store->env->close(store->env, 0);
  store->env = nullptr;
  return failed && r != kDbfsErrDisk ? kDbfsErrFailed : r;
}

}  // namespace

int zarns::dbfs::OpenReporting(dbfs_store* store, dbfs_open_params* params, bool* checkRefused) {
  if (checkRefused) *checkRefused = false;
  if (!store || !params || !params->name) return kDbfsErrArgument;
  // A store that holds a writing session keeps it: its writes reach the
  // store at its own close.
  if (dbfs::IsWriting(store)) return kDbfsErrArgument;
  const std::size_t nameLength = std::strlen(params->name);
  if (nameLength >= 256) return kDbfsErrName;
  Clear(store);
  int r = dbfs::ResolveStoreName(store, params->name);
  if (r != 0) return r;
  store->options = params->options;
  if (params->pageSize == 0) params->pageSize = kDefaultPageSize;

  if (store->options & kDbfsReadOnly) {
    r = dbfs::BindStoreFile(store, checkRefused);
  } else {
    bool fresh = false;
    r = dbfs::BeginSession(store, &fresh);
  }
  if (r != 0) return r;
  r = OpenSteps(store, params);
  if (r == 0) return 0;
  r = Abandon(store, r);
  dbfs::DropSession(store);  // (closes the store file too, read-only or not)
  return r;
}

int dbfs_open(dbfs_store* store, dbfs_open_params* params) { return dbfs::OpenReporting(store, params, nullptr); }

int dbfs_open_store(dbfs_store* store, const char* name, std::uint32_t format, std::uint32_t options) {
  dbfs_open_params params{name, format, options, 0, 0};
  return dbfs_open(store, &params);
}

int dbfs_close(dbfs_store* store) {
  if (!store) return 0;
  // After a fatal error every call, closes included, would answer "run
  // recovery" and keep its memory; the store is done with, so let them free.
  const bool failed = store->failed.load(std::memory_order_relaxed) != 0;
  if (store->env && failed) store->env->set_flags(store->env, DB_PANIC_ENVIRONMENT, 0);
  const int r = CloseAll(store);
  if (!dbfs::IsWriting(store)) {
    dbfs::ReleaseStoreFile(store);
    return 0;
  }
  // The session's copy takes the store's place only when every page of it
  // reached the file.
  if (failed || r != 0) {
    dbfs::DropSession(store);
    return failed ? kDbfsErrFailed : kDbfsErrDisk;
  }
  return dbfs::CommitSession(store);
}

int dbfs_read_file(dbfs_store* store, const char* path, void** data, std::uint32_t* size) {
  if (!store || !store->file) return kDbfsErrArgument;
  if (store->failed.load(std::memory_order_relaxed)) return kDbfsErrFailed;
  char key[kDbfsKeyBuffer];
  std::size_t keyLength = 0;
  dbfs_record_header h;
  std::uint32_t got = 0;
  int r = LookUpFile(store, path, key, &keyLength, &h, &got);
  if (r != 0) return r;
  if (got < kDbfsHeaderSize || h.origSize > kDbfsMaxFileSize || h.storedSize > h.origSize)
    return kDbfsErrBadHeader;
  if (!(h.flags & kDbfsFile)) return kDbfsErrNotFound;

  // An LZSS body cannot decode to more than its expansion limit: such a
  // record is refused before anything is allocated for it.
  if ((h.flags & kDbfsLzss) && h.origSize > LzssMaxExpansion(h.storedSize)) return kDbfsErrDecode;

  // Every block handed out has one zero byte after the data.
  auto* stored = static_cast<unsigned char*>(dbfs::Malloc(std::size_t(h.storedSize) + 1));
  if (!stored) return kDbfsErrNoMemory;
  if (h.storedSize > 0) {
    DBT k = dbfs::KeyItem(key, keyLength);
    DBT d = dbfs::PartItem(stored, h.storedSize, kDbfsHeaderSize);
    r = store->file->get(store->file, nullptr, &k, &d, 0);
    if (r != 0 || d.size != h.storedSize) {
      dbfs::Free(stored);
      // A body shorter than its header says is a damaged record.
      return r != 0 ? dbfs::Fail(store, r, kDbfsErrReadBody) : kDbfsErrBadHeader;
    }
  }

  unsigned char* result = stored;
  std::uint32_t length = h.storedSize;
  if (h.flags & (kDbfsLzss | kDbfsBzip2)) {
    result = static_cast<unsigned char*>(dbfs::Malloc(std::size_t(h.origSize) + 1));
    if (!result) {
      dbfs::Free(stored);
      return kDbfsErrNoDecodeMemory;
    }
    bool ok;
    if (h.flags & kDbfsLzss) {
      lzss_coder coder;
      if (!lzss_init(&coder, nullptr, nullptr, dbfs::CoderAllocator())) {
        dbfs::Free(stored);
        dbfs::Free(result);
        return kDbfsErrCoder;
      }
      // Sizes up to 2^31 - 1 fit the coder's counts; anything larger cannot decode.
      ok = h.origSize <= 0x7FFFFFFFu &&
           lzss_decode_stream(&coder, stored, int(h.storedSize), result, int(h.origSize)) == int(h.origSize);
      lzss_release(&coder);
    } else {
      unsigned out = h.origSize;
      ok = dbfs::BzDecompress(result, &out, stored, h.storedSize) == 0 && out == h.origSize;
    }
    dbfs::Free(stored);
    if (!ok) {
      dbfs::Free(result);
      return kDbfsErrDecode;
    }
    length = h.origSize;
  } else if (h.storedSize != h.origSize) {
    dbfs::Free(stored);
    return kDbfsErrBadHeader;
  }
  result[length] = 0;
  if (size) *size = length;
  if (data)
    *data = result;
  else
    dbfs::Free(result);
  return 0;
}

int dbfs_read_range(dbfs_store* store, const char* path, void** data, std::uint32_t* length,
                    std::uint32_t offset) {
  if (!store || !store->file) return kDbfsErrArgument;
  if (store->failed.load(std::memory_order_relaxed)) return kDbfsErrFailed;
  if (offset >= 0x80000000u || !length || !data) return kDbfsErrArgument;
  char key[kDbfsKeyBuffer];
  std::size_t keyLength = 0;
  dbfs_record_header h;
  std::uint32_t got = 0;
  int r = LookUpFile(store, path, key, &keyLength, &h, &got);
  if (r != 0) return r;
  if (got != kDbfsHeaderSize) return kDbfsErrBadHeader;
  if (!(h.flags & kDbfsFile)) return kDbfsErrNotFound;
  if (h.flags & (kDbfsLzss | kDbfsBzip2)) return kDbfsErrPacked;
  if (h.storedSize != h.origSize) return kDbfsErrBadHeader;

  *data = nullptr;
  if (offset >= h.origSize || *length == 0) {
    *length = 0;
    return 0;
  }
  const std::uint32_t n = *length < h.origSize - offset ? *length : h.origSize - offset;
  void* block = dbfs::Malloc(n);
  if (!block) return kDbfsErrNoRangeMemory;
  DBT k = dbfs::KeyItem(key, keyLength);
  DBT d = dbfs::PartItem(block, n, kDbfsHeaderSize + offset);
  r = store->file->get(store->file, nullptr, &k, &d, 0);
  if (r != 0 || d.size != n) {
    dbfs::Free(block);
    return r != 0 ? dbfs::Fail(store, r, kDbfsErrReadRange) : kDbfsErrBadHeader;
  }
  *data = block;
  *length = n;
  return 0;
}

namespace {
// A database call of a listing that failed: no memory inside Berkeley DB
// says so (the listing is not of a missing folder), anything else reads as
// not found.
int ListingFailure(dbfs_store* store, int dbResult) {
  return dbResult == ENOMEM ? kDbfsErrNoMemory : dbfs::Fail(store, dbResult, kDbfsErrNotFound);
}
}  // namespace

int dbfs_list_dir(dbfs_store* store, const char* path, dbfs_list_callback callback, void* arg) {
  if (!store || !store->pathIndex || !callback) return kDbfsErrArgument;
  if (store->failed.load(std::memory_order_relaxed)) return kDbfsErrFailed;
  char dir[kDbfsKeyBuffer];
  int r = dbfs_normalize_dir_path(path, dir, sizeof dir);
  if (r != 0) return r;
  const std::size_t dirLength = std::strlen(dir);

  DBC* cursor = nullptr;
  r = store->pathIndex->cursor(store->pathIndex, nullptr, &cursor, 0);
  if (r != 0) return dbfs::Fail(store, r, kDbfsErrPathCursor);
  DBT skey = dbfs::KeyItem(dir, dirLength);
  DBT pkey = dbfs::GrowItem();
  unsigned char raw[kDbfsHeaderSize];
  DBT data = dbfs::PartItem(raw, kDbfsHeaderSize, 0);
  std::memset(raw, 0, sizeof raw);
  r = dbfs::CursorPget(cursor, &skey, &pkey, &data, DB_SET);
  int result = 0;
  if (r == DB_NOTFOUND) {
    // No entries: fine for the root and for a directory that has a record.
    if (dirLength > 1) {
      dbfs_record_header h;
      const int g = dbfs::GetHeader(store, nullptr, dir, dirLength, &h);
      if (g != 0) result = ListingFailure(store, g);
    }
  } else if (r != 0) {
    result = ListingFailure(store, r);
  } else if (skey.size != dirLength) {
    result = kDbfsErrNotFound;
  } else {
    // From here the key item is the database's to fill.
    DBT next = dbfs::GrowItem();
    for (;;) {
      const char* entry = static_cast<const char*>(pkey.data);
      // An entry under the directory's own key would list the directory in
      // itself (a record under "/"): skip it.
      if (dbfs::CompareKeys(store, entry, pkey.size, dir, dirLength) != 0) {
        char name[256];
        const std::size_t n = pkey.size < 255 ? pkey.size : 255;
        std::memcpy(name, entry, n);
        name[n] = '\0';
        dbfs_record_header h;
        dbfs::DecodeHeader(raw, &h);
        if (callback(arg, name, &h) == -1) break;
      }
      std::memset(raw, 0, sizeof raw);
      r = dbfs::CursorPget(cursor, &next, &pkey, &data, DB_NEXT);
      if (r != 0) {
        // Past the last entry; any other failure (no memory for a key) would
        // otherwise pass a part of the listing off as the whole.
        if (r != DB_NOTFOUND) result = ListingFailure(store, r);
        break;
      }
      if (next.size != dirLength || dbfs::CompareKeys(store, next.data, next.size, dir, dirLength) != 0) break;
    }
    if (next.data) dbfs::Free(next.data);
  }
  cursor->close(cursor);
  if (pkey.data) dbfs::Free(pkey.data);
  return result;
}

namespace {

int StatKey(dbfs_store* store, const char* key, dbfs_record_header* header) {
  const std::size_t length = std::strlen(key);
  if (length == 1) {
    *header = dbfs_record_header{kDbfsDirectory, 0, 0, 0, 0};
    return 0;
  }
  const int r = dbfs::GetHeader(store, nullptr, key, length, header);
  if (r == DB_NOTFOUND) return kDbfsErrNotFound;
  if (r != 0) return dbfs::Fail(store, r, kDbfsErrStat);
  return 0;
}

int StatAs(dbfs_store* store, const char* path, dbfs_record_header* header, bool directory) {
  if (!store || !store->file || !header) return kDbfsErrArgument;
  if (store->failed.load(std::memory_order_relaxed)) return kDbfsErrFailed;
  char key[kDbfsKeyBuffer];
  const int r = directory ? dbfs_normalize_dir_path(path, key, sizeof key)
                          : dbfs_normalize_path(path, key, sizeof key);
  return r != 0 ? r : StatKey(store, key, header);
}

}  // namespace

int dbfs_stat_file(dbfs_store* store, const char* path, dbfs_record_header* header) {
  return StatAs(store, path, header, false);
}

int dbfs_stat_dir(dbfs_store* store, const char* path, dbfs_record_header* header) {
  return StatAs(store, path, header, true);
}

int dbfs_stat(dbfs_store* store, const char* path, dbfs_stat_info* info) {
  if (!store || !store->file || !info) return kDbfsErrArgument;
  if (store->failed.load(std::memory_order_relaxed)) return kDbfsErrFailed;
  dbfs_record_header h;
  if (dbfs_stat_file(store, path, &h) != 0 && dbfs_stat_dir(store, path, &h) != 0) return kDbfsErrHook;
  *info = dbfs_stat_info{};
  info->mode = (h.flags & kDbfsDirectory) ? 0x4000u : 0u;
  info->size = h.origSize;
  info->atime = info->mtime = h.mtime;
  info->ctime = h.ctime;
  return 0;
}
