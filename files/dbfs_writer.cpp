// The file store's write side: whole-file writes with packing and parent
// directories, range writes, directory creation, removals, emptying,
// compaction and the checkpoint of transactional stores. One writer at a time
// per non-transactional store (such an environment has no locking).
#include <cerrno>
#include <cstring>

#include "files/dbfs_internal.h"
#include "zarns/lzss.h"

namespace dbfs = zarns::dbfs;

namespace {

constexpr int kCheckpointEvery = 1024;
constexpr std::uint32_t kCheckpointKbytes = 0xA00000;

bool Failed(const dbfs_store* store) { return store->failed.load(std::memory_order_relaxed) != 0; }

// Runs after each successful change, and only stores with transactions keep a count. With the
// counter at 1024, the next write makes it 1025, which resets it and forces a checkpoint. DB_FORCE
// makes the checkpoint happen whatever the kilobyte and minute arguments say. Log files no longer
// needed are then removed through DB_ARCH_REMOVE.
void CountWrite(dbfs_store* store) {
  if (!dbfs::IsTransactional(store)) return;
  if (store->writeCount.fetch_add(1, std::memory_order_relaxed) + 1 <= kCheckpointEvery) return;
  store->writeCount.store(0, std::memory_order_relaxed);
  store->env->txn_checkpoint(store->env, kCheckpointKbytes, 1, DB_FORCE);
  store->env->log_archive(store->env, nullptr, DB_ARCH_REMOVE);
}

// A transaction of its own for a change made of several steps (none in a
// store without transactions).
class Txn {
 public:
  // Without transactions txn_ stays null and result_ stays 0, so get() hands nullptr to the
  // database calls and Commit() does nothing.
  explicit Txn(dbfs_store* store) {
    if (dbfs::IsTransactional(store)) result_ = store->env->txn_begin(store->env, nullptr, &txn_, 0);
  }
  // Any return before Commit() rolls the change back.
  ~Txn() {
    if (txn_) txn_->abort(txn_);
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  int result() const { return result_; }
  DB_TXN* get() const { return txn_; }
  // A commit releases the handle whatever its result, so the handle is cleared first and the
  // destructor never aborts it afterwards.
  int Commit() {
    DB_TXN* t = txn_;
    txn_ = nullptr;
    return t ? t->commit(t, 0) : 0;
  }

 private:
  DB_TXN* txn_ = nullptr;
  int result_ = 0;
};

// The body of a file record: packed within (length / 5) x 4 bytes when the
// format asks for it, else the bytes as they are.
void FillBody(const dbfs_store* store, const void* data, std::uint32_t length, unsigned char* body,
              dbfs_record_header* h) {
  // Packing must save at least a fifth: length 100 allows 80 bytes, and length 4 allows 0. When
  // the packer fails or does not fit, the bytes are copied unpacked into room the caller sizes for
  // the full length.
  const std::uint32_t budget = length / 5 * 4;
  if (store->format & kDbfsFormatPack) {
    if (store->format & kDbfsFormatBzip2) {
      unsigned out = budget;
      if (dbfs::BzCompress(body, &out, data, length) == 0) {
        h->flags |= kDbfsBzip2;
        h->storedSize = out;
        return;
      }
    } else if (length <= 0x7FFFFFFFu) {
      lzss_coder coder;
      if (lzss_init(&coder, nullptr, nullptr, dbfs::CoderAllocator())) {
        // The coder returns -1 when its output would pass budget, which sends this case to the
        // plain copy below.
        const int n = lzss_encode_stream(&coder, data, int(length), body, int(budget));
        lzss_release(&coder);
        if (n >= 0) {
          h->flags |= kDbfsLzss;
          h->storedSize = std::uint32_t(n);
          return;
        }
      }
    }
  }
  if (length > 0) std::memcpy(body, data, length);
  h->storedSize = length;
}

// In a case-insensitive store a key may already be stored under another
// spelling: its stored bytes, so that a rewrite replaces that record instead
// of leaving a second index entry. Empty when there is none.
int StoredSpelling(dbfs_store* store, DB_TXN* txn, const char* key, std::size_t keyLength, DBT* found) {
  DBC* cursor = nullptr;
  // DB_SET_RANGE lands on the smallest stored key not below the probe in the database's own order,
  // so in a case-insensitive order another spelling of the key is found there. The probe buffer
  // receives that stored key, and the zero-length partial item reads no body.
  int r = store->file->cursor(store->file, txn, &cursor, 0);
  if (r != 0) return r;
  char probe[kDbfsKeyBuffer];
  std::memcpy(probe, key, keyLength);
  DBT k = dbfs::KeyItem(probe, keyLength);
  k.ulen = sizeof probe;
  unsigned char none[1];
  DBT d = dbfs::PartItem(none, 0, 0);
  r = cursor->get(cursor, &k, &d, DB_SET_RANGE);
  cursor->close(cursor);
  // Neither the absence of any later key nor a stored key too long for the buffer counts as
  // another spelling.
  if (r == DB_NOTFOUND || r == DB_BUFFER_SMALL) return 0;
  if (r != 0) return r;
  // Only a key equal by name but different in bytes counts; identical bytes are simply overwritten
  // by the put. found->data must hold kDbfsKeyBuffer bytes.
  if (dbfs_compare_name(probe, k.size, key, keyLength) == 0 &&
      (k.size != keyLength || std::memcmp(probe, key, keyLength) != 0)) {
    std::memcpy(static_cast<char*>(found->data), probe, k.size);
    found->size = k.size;
  }
  return 0;
}

// Mode 1 refuses an existing key through DB_NOOVERWRITE, and any other mode overwrites. A record
// under another spelling is deleted in the same transaction as the put, so in a transactional
// store either both happen or neither does.
int PutRecord(dbfs_store* store, const char* key, std::size_t keyLength, const unsigned char* record,
              std::size_t recordLength, int mode) {
  Txn txn(store);
  if (txn.result() != 0) return dbfs::Fail(store, txn.result(), kDbfsErrPut);
  int r;
  if (store->format & kDbfsFormatNoCase) {
    char old[kDbfsKeyBuffer];
    DBT found = dbfs::KeyItem(old, 0);
    if ((r = StoredSpelling(store, txn.get(), key, keyLength, &found)) != 0) return dbfs::Fail(store, r, kDbfsErrPut);
    if (found.size > 0) {
      if (mode == 1) return kDbfsErrExists;
      if ((r = store->file->del(store->file, txn.get(), &found, 0)) != 0) return dbfs::Fail(store, r, kDbfsErrPut);
    }
  }
  DBT k = dbfs::KeyItem(key, keyLength);
  DBT d;
  std::memset(&d, 0, sizeof d);
  d.data = const_cast<unsigned char*>(record);
  d.size = std::uint32_t(recordLength);
  r = store->file->put(store->file, txn.get(), &k, &d, mode == 1 ? DB_NOOVERWRITE : 0);
  if (r == 0) r = txn.Commit();
  // An existing key is returned as it is, not through dbfs::Fail.
  if (r == DB_KEYEXIST) return kDbfsErrExists;
  if (r != 0) return dbfs::Fail(store, r, kDbfsErrPut);
  return 0;
}

}  // namespace

// Mode 0 acts as 3, mode 1 only creates, mode 2 needs an existing record and mode 3 writes either
// way. The mode 2 check is a separate read made before the put's transaction.
int dbfs_write_file(dbfs_store* store, const char* path, const void* data, std::uint32_t length, int mode) {
  if (!store || !store->file) return kDbfsErrArgument;
  if (Failed(store)) return kDbfsErrFailed;
  if (!data || mode < 0 || mode > 3) return kDbfsErrArgument;
  if (mode == 0) mode = 3;
  char key[kDbfsKeyBuffer];
  int r = dbfs_normalize_path(path, key, sizeof key);
  if (r != 0) return r;
  const std::size_t keyLength = std::strlen(key);
  if (keyLength == 0) return kDbfsErrArgument;  // the root is no file

  if (mode == 2) {
    dbfs_record_header old;
    if ((r = dbfs::GetHeader(store, nullptr, key, keyLength, &old)) != 0) return dbfs::Fail(store, r, kDbfsErrNotFound);
  }
  // The readers take files of up to 2^31 bytes.
  if (length > kDbfsMaxFileSize) return kDbfsErrTooLarge;
  // Room for the header and the unpacked bytes, the most FillBody can write.
  const std::size_t recordCapacity = std::size_t(length) + kDbfsHeaderSize;
  auto* record = static_cast<unsigned char*>(dbfs::Malloc(recordCapacity));
  if (!record) return kDbfsErrTooLarge;

  const std::uint32_t created = dbfs::Now();
  dbfs_record_header h{kDbfsFile, created, dbfs::Now(), length, 0};
  FillBody(store, data, length, record + kDbfsHeaderSize, &h);
  // Encoded only now, because FillBody sets the packing flag and storedSize.
  dbfs::EncodeHeader(h, record);

  r = 0;
  // Parent directories come first: for key "a/b/c" the parent "a/b" is made, and dbfs_make_dir
  // makes its missing ancestors too. An already existing parent is fine. A key with no '/', or
  // whose last '/' is its first byte, has no parent to make.
  if (!(store->format & kDbfsFormatNoParents)) {
    const char* slash = std::strrchr(key, '/');
    if (slash > key) {
      char parent[kDbfsKeyBuffer];
      std::memcpy(parent, key, std::size_t(slash - key));
      parent[slash - key] = '\0';
      r = dbfs_make_dir(store, parent);
      if (r == kDbfsErrExists) r = 0;
    }
  }
  if (r == 0) r = PutRecord(store, key, keyLength, record, kDbfsHeaderSize + std::size_t(h.storedSize), mode);
  if (r == 0) CountWrite(store);
  // Every path after the allocation reaches this line, so the buffer is freed whether the put
  // worked or not.
  dbfs::Free(record);
  return r;
}

// Writes length bytes at offset into an existing unpacked file and grows the file when the write
// passes its end. Modes 0 and 2 act alike here, since both need the file to exist.
int dbfs_write_range(dbfs_store* store, const char* path, const void* data, std::uint32_t length,
                     std::uint32_t offset, int mode) {
  if (!store || !store->file) return kDbfsErrArgument;
  if (Failed(store)) return kDbfsErrFailed;
  if ((mode != 0 && mode != 2) || !data) return kDbfsErrArgument;
  // In 64 bits: the write must stay below 2^31 and never reach the header.
  if (length >= 0x80000000u || offset >= 0x80000000u || std::uint64_t(offset) + length >= 0x80000000u)
    return kDbfsErrArgument;
  char key[kDbfsKeyBuffer];
  int r = dbfs_normalize_path(path, key, sizeof key);
  if (r != 0) return r;
  const std::size_t keyLength = std::strlen(key);
  if (keyLength == 0) return kDbfsErrArgument;

  dbfs_record_header h;
  std::uint32_t got = 0;
  // got is how many header bytes the record held, so a shorter record is rejected.
  if ((r = dbfs::GetHeader(store, nullptr, key, keyLength, &h, &got)) != 0) return dbfs::Fail(store, r, kDbfsErrNotFound);
  if (got != kDbfsHeaderSize) return kDbfsErrBadHeader;
  // A packed body cannot be patched in place.
  if (h.flags & (kDbfsLzss | kDbfsBzip2)) return kDbfsErrPacked;
  if (!(h.flags & kDbfsFile)) return kDbfsErrNotFound;  // a directory has no bytes to write

  DBT k = dbfs::KeyItem(key, keyLength);
  DBT d;
  std::memset(&d, 0, sizeof d);
  d.data = const_cast<void*>(data);
  // A partial put replaces dlen bytes at doff with size bytes, and doff is shifted past the
  // header. The database pads a start beyond the current end with zero bytes.
  d.size = d.dlen = length;
  d.doff = kDbfsHeaderSize + offset;
  d.flags = DB_DBT_PARTIAL;
  // The body and the header are two separate puts with no transaction around them.
  if ((r = store->file->put(store->file, nullptr, &k, &d, 0)) != 0) return dbfs::Fail(store, r, kDbfsErrPutRange);

  h.mtime = dbfs::Now();
  const std::uint32_t end = offset + length;
  // Sizes only grow. With origSize 100, offset 90 and length 20 both sizes become 110, which match
  // because the body is unpacked. Offset 10 and length 20 keeps 100.
  if (end > h.origSize) h.origSize = h.storedSize = end;
  unsigned char raw[kDbfsHeaderSize];
  dbfs::EncodeHeader(h, raw);
  d.data = raw;
  d.size = d.dlen = kDbfsHeaderSize;
  d.doff = 0;
  if ((r = store->file->put(store->file, nullptr, &k, &d, 0)) != 0) return dbfs::Fail(store, r, kDbfsErrPutHeader);
  CountWrite(store);
  return 0;
}

// Creates the directory and any missing ancestors, from the deepest level up. A key of length 1 is
// the root, which is never written.
int dbfs_make_dir(dbfs_store* store, const char* path) {
  if (!store || !store->file) return kDbfsErrArgument;
  if (Failed(store)) return kDbfsErrFailed;
  char key[kDbfsKeyBuffer];
  int r = dbfs_normalize_dir_path(path, key, sizeof key);
  if (r != 0) return r;
  std::size_t length = std::strlen(key);
  if (length == 1) return kDbfsErrMakeRoot;

  dbfs_record_header h;
  r = dbfs::GetHeader(store, nullptr, key, length, &h);
  // An existing directory gives kDbfsErrExists, which dbfs_write_file takes as success.
  if (r == 0) return kDbfsErrExists;
  if (r != DB_NOTFOUND) return dbfs::Fail(store, r, kDbfsErrDirHeader);

  const std::uint32_t created = dbfs::Now();
  unsigned char raw[kDbfsHeaderSize];
  dbfs::EncodeHeader(dbfs_record_header{kDbfsDirectory, created, dbfs::Now(), 0, 0}, raw);
  int result = 0;
  while (length > 1) {
    DBT k = dbfs::KeyItem(key, length);
    DBT d;
    std::memset(&d, 0, sizeof d);
    d.data = raw;
    d.size = kDbfsHeaderSize;
    r = store->file->put(store->file, nullptr, &k, &d, DB_NOOVERWRITE);
    // Stopping at the first existing ancestor relies on every stored directory already having all
    // its ancestors.
    if (r == DB_KEYEXIST) break;  // that parent, and so its own, exist
    if (r != 0) {
      result = dbfs::Fail(store, r, kDbfsErrPutDir);
      break;
    }
    // Up to the parent's directory key: keep the '/' before the last component.
    length = dbfs::ParentKeyLength(key, length);
  }
  // Counted even after a failed put, because the deeper levels may already have been written.
  CountWrite(store);
  return result;
}

// Deletes only the record of the normalized path and leaves any records below it in place. An
// absent key gives kDbfsErrNotFound.
int dbfs_remove(dbfs_store* store, const char* path) {
  if (!store || !store->file) return kDbfsErrArgument;
  if (Failed(store)) return kDbfsErrFailed;
  char key[kDbfsKeyBuffer];
  int r = dbfs_normalize_path(path, key, sizeof key);
  if (r != 0) return r;
  DBT k = dbfs::KeyItem(key, std::strlen(key));
  r = store->file->del(store->file, nullptr, &k, 0);
  if (r == DB_NOTFOUND) return kDbfsErrNotFound;
  if (r != 0) return dbfs::Fail(store, r, kDbfsErrDelete);
  CountWrite(store);
  return 0;
}

// Removes a directory and everything under it through the path index, inside one transaction when
// the store has transactions.
int dbfs_remove_tree(dbfs_store* store, const char* path) {
  if (!store || !store->file) return kDbfsErrArgument;
  if (Failed(store)) return kDbfsErrFailed;
  char dir[kDbfsKeyBuffer];
  int r = dbfs_normalize_dir_path(path, dir, sizeof dir);
  if (r != 0) return r;
  const std::size_t dirLength = std::strlen(dir);
  if (dirLength == 1) return kDbfsErrRemoveRoot;

  // Cursor deletes in a transactional store need a transaction of their own.
  Txn txn(store);
  if (txn.result() != 0) return dbfs::Fail(store, txn.result(), kDbfsErrFileCursor);
  DBC* files = nullptr;
  DBC* index = nullptr;
  if ((r = store->file->cursor(store->file, txn.get(), &files, 0)) != 0) return dbfs::Fail(store, r, kDbfsErrFileCursor);
  int result = 0;
  if ((r = store->pathIndex->cursor(store->pathIndex, txn.get(), &index, 0)) != 0) {
    result = dbfs::Fail(store, r, kDbfsErrPathCursor);
  } else {
    DBT k = dbfs::KeyItem(dir, dirLength);
    unsigned char raw[kDbfsHeaderSize];
    DBT d = dbfs::PartItem(raw, kDbfsHeaderSize, 0);
    // Checks that the directory's own record exists, reading only its header bytes.
    if ((r = files->get(files, &k, &d, DB_SET)) != 0) {
      result = dbfs::Fail(store, r, kDbfsErrNoDirRecord);
    } else {
      // Every record below the directory has a parent key that begins with
      // the directory key (compared in the store's own order). They go
      // first and the directory's own record last, so that a removal that
      // stops part way (in a store without transactions) can be done again.
      DBT seen = dbfs::GrowItem();
      seen.data = dbfs::Malloc(dirLength);
      unsigned char none[1];
      DBT skip = dbfs::PartItem(none, 0, 0);
      if (seen.data) {
        std::memcpy(seen.data, dir, dirLength);
        seen.size = std::uint32_t(dirLength);
        r = dbfs::CursorGet(index, &seen, &skip, DB_SET_RANGE);
      } else {
        r = ENOMEM;
      }
      // The walk runs while an index key starts with the directory key under the store's
      // comparison. For directory "a/", both "a/" and "a/b/" qualify.
      while (r == 0 && seen.size >= dirLength &&
             dbfs::CompareKeys(store, seen.data, dirLength, dir, dirLength) == 0) {
        // Deleting through a cursor on a secondary index also removes the primary record that
        // entry points to.
        if ((r = index->del(index, 0)) != 0) {
          result = dbfs::Fail(store, r, kDbfsErrDelete);
          break;
        }
        r = dbfs::CursorGet(index, &seen, &skip, DB_NEXT);
      }
      if (r != 0 && r != DB_NOTFOUND && result == 0) result = dbfs::Fail(store, r, kDbfsErrDelete);
      if (seen.data) dbfs::Free(seen.data);
      if (result == 0 && ((r = files->get(files, &k, &d, DB_SET)) != 0 || (r = files->del(files, 0)) != 0))
        result = dbfs::Fail(store, r, kDbfsErrDelete);
    }
  }
  // Both cursors are closed before the commit, as the database requires of cursors opened in a
  // transaction.
  if (index) index->close(index);
  files->close(files);
  if (result == 0 && (r = txn.Commit()) != 0) result = dbfs::Fail(store, r, kDbfsErrDelete);
  CountWrite(store);
  return result;
}

int dbfs_truncate(dbfs_store* store) {
  if (!store || !store->file) return kDbfsErrArgument;
  if (Failed(store)) return kDbfsErrFailed;
  std::uint32_t count = 0;
  // count receives how many records were discarded.
  const int r = store->file->truncate(store->file, nullptr, &count, 0);
  return r != 0 ? dbfs::Fail(store, r, kDbfsErrTruncate) : 0;
}

// Only free-list pages of the file database are given back through DB_FREELIST_ONLY. The path
// index, and the time index when there is one, are compacted in full.
int dbfs_compact(dbfs_store* store) {
  if (!store || !store->file) return kDbfsErrArgument;
  if (Failed(store)) return kDbfsErrFailed;
  DB_COMPACT c;
  std::memset(&c, 0, sizeof c);
  c.compact_timeout = 1000000;
  int r = store->file->compact(store->file, nullptr, nullptr, nullptr, &c, DB_FREELIST_ONLY, nullptr);
  if (r != 0) return dbfs::Fail(store, r, kDbfsErrCompactFile);
  r = store->pathIndex->compact(store->pathIndex, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  if (r != 0) return dbfs::Fail(store, r, kDbfsErrCompactPath);
  if (store->timeIndex) {
    r = store->timeIndex->compact(store->timeIndex, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    if (r != 0) return dbfs::Fail(store, r, kDbfsErrCompactTime);
  }
  return 0;
}
