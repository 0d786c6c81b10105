// What the store's reader, writer and glue share: the allocation hooks (with
// the store's LZSS coder and bzip2 allocating through them), header coding,
// the fatal-error rule and the header read.
#include <bzlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "files/dbfs_internal.h"
#include "platform/clock.h"
#include "platform/le_bytes.h"

namespace zarns::dbfs {

namespace {

// The runtime's allocator at load; zfInitGraph points the hooks at the host's.
// Atomic: a reader left running by a stop may still allocate while a later
// start sets them.
std::atomic<void* (*)(std::size_t)> g_malloc{&std::malloc};
std::atomic<void* (*)(void*, std::size_t)> g_realloc{&std::realloc};
std::atomic<void (*)(void*)> g_free{&std::free};

// The in-memory log of a transactional store must hold every log record of
// one change; replacing a file logs about twice its size, so 192 MiB take
// any change of a file of up to 64 MiB (and about 96 MiB in practice).
constexpr std::uint32_t kLogBufferSize = 192u << 20;
std::atomic<std::uint32_t> g_logBuffer{kLogBufferSize};

void* BzAlloc(void*, int count, int size) {
  if (count < 0 || size < 0) return nullptr;
  return Malloc(std::size_t(count) * std::size_t(size));
}
void BzFree(void*, void* block) {
  if (block) Free(block);
}

bz_stream NewStream() {
  bz_stream s;
  std::memset(&s, 0, sizeof s);
  s.bzalloc = &BzAlloc;
  s.bzfree = &BzFree;
  return s;
}

}  // namespace

void* Malloc(std::size_t size) { return g_malloc.load(std::memory_order_relaxed)(size); }
namespace {
// The block of this thread's last realloc that failed (and so still lives).
thread_local void* t_reallocFailed = nullptr;
}  // namespace

void* Realloc(void* block, std::size_t size) {
  void* grown = g_realloc.load(std::memory_order_relaxed)(block, size);
  if (!grown) t_reallocFailed = block;
  return grown;
}
void Free(void* block) { g_free.load(std::memory_order_relaxed)(block); }

LzssAllocator CoderAllocator() { return LzssAllocator{&Malloc, &Free}; }

int BzDecompress(void* dest, unsigned* destLength, const void* source, unsigned sourceLength) {
  bz_stream s = NewStream();
  int r = BZ2_bzDecompressInit(&s, 0, 0);
  if (r != BZ_OK) return r;
  s.next_in = static_cast<char*>(const_cast<void*>(source));
  s.avail_in = sourceLength;
  s.next_out = static_cast<char*>(dest);
  s.avail_out = *destLength;
  r = BZ2_bzDecompress(&s);
  if (r == BZ_STREAM_END) {
    *destLength -= s.avail_out;
    r = BZ_OK;
  } else if (r == BZ_OK) {
    // Not at the end of the stream: the output is full or the input ran out.
    r = s.avail_out == 0 ? BZ_OUTBUFF_FULL : BZ_UNEXPECTED_EOF;
  }
  BZ2_bzDecompressEnd(&s);
  return r;
}

int BzCompress(void* dest, unsigned* destLength, const void* source, unsigned sourceLength) {
  bz_stream s = NewStream();
  int r = BZ2_bzCompressInit(&s, 5, 0, 0);
  if (r != BZ_OK) return r;
  s.next_in = static_cast<char*>(const_cast<void*>(source));
  s.avail_in = sourceLength;
  s.next_out = static_cast<char*>(dest);
  s.avail_out = *destLength;
  r = BZ2_bzCompress(&s, BZ_FINISH);
  if (r == BZ_STREAM_END) {
    *destLength -= s.avail_out;
    r = BZ_OK;
  } else if (r == BZ_FINISH_OK) {
    r = BZ_OUTBUFF_FULL;
  }
  BZ2_bzCompressEnd(&s);
  return r;
}

void DecodeHeader(const unsigned char* raw, dbfs_record_header* h) {
  h->flags = le::Load32(raw);
  h->ctime = le::Load32(raw + 4);
  h->mtime = le::Load32(raw + 8);
  h->origSize = le::Load32(raw + 12);
  h->storedSize = le::Load32(raw + 16);
}

void EncodeHeader(const dbfs_record_header& h, unsigned char* raw) {
  le::Store32(raw, h.flags);
  le::Store32(raw + 4, h.ctime);
  le::Store32(raw + 8, h.mtime);
  le::Store32(raw + 12, h.origSize);
  le::Store32(raw + 16, h.storedSize);
}

namespace {
// The error that last made a store's environment panic on this thread (the
// panic and the call that reports it run on the same thread).
struct Panic {
  const dbfs_store* store;
  int error;
};
thread_local Panic t_panic{nullptr, 0};
}  // namespace

void OnDatabaseEvent(DB_ENV* env, std::uint32_t event, void* info) {
  if (event == DB_EVENT_PANIC && info) t_panic = Panic{static_cast<const dbfs_store*>(env->app_private), *static_cast<int*>(info)};
}

int Fail(dbfs_store* store, int dbResult, int code) {
  if (dbResult == DB_RUNRECOVERY) {
    store->failed.store(1, std::memory_order_relaxed);
    // A writer whose file the disk refused (a new store's first pages, say)
    // is told so; the store is failed all the same.
    const Panic panic = t_panic;
    t_panic = Panic{nullptr, 0};
    if (IsWriting(store) && panic.store == store && IsDiskError(panic.error)) return kDbfsErrDisk;
    return kDbfsErrFailed;
  }
  // A writer whose pages the disk refused may hold a change made only in
  // part: the session is lost, and its close keeps the store as it was. (A
  // cache that cannot write its pages out says it has no room, so that
  // answer is checked by writing them.)
  if (IsWriting(store) && (IsDiskError(dbResult) ||
                           (dbResult == ENOMEM && store->env &&
                            IsDiskError(store->env->memp_sync(store->env, nullptr))))) {
    store->failed.store(1, std::memory_order_relaxed);
    return kDbfsErrDisk;
  }
  return code;
}

int GetHeader(dbfs_store* store, DB_TXN* txn, const char* key, std::size_t keyLength,
              dbfs_record_header* header, std::uint32_t* got) {
  unsigned char raw[kDbfsHeaderSize] = {};
  // A get may write the stored spelling of the key back into the key item.
  char copy[kDbfsKeyBuffer];
  if (keyLength > sizeof copy) return DB_NOTFOUND;
  std::memcpy(copy, key, keyLength);
  DBT k = KeyItem(copy, keyLength);
  DBT d = PartItem(raw, kDbfsHeaderSize, 0);
  const int r = store->file->get(store->file, txn, &k, &d, 0);
  DecodeHeader(raw, header);
  if (got) *got = r == 0 ? d.size : 0;
  return r;
}

namespace {

// After a failed call: an item whose realloc failed holds null now, while its
// old block is still allocated.
void KeepBlock(DBT* item, void* held) {
  if ((item->flags & DB_DBT_REALLOC) && !item->data && held && held == t_reallocFailed) item->data = held;
}

}  // namespace

int CursorGet(DBC* cursor, DBT* key, DBT* data, std::uint32_t flags) {
  void* const heldKey = key->data;
  void* const heldData = data->data;
  t_reallocFailed = nullptr;
  const int r = cursor->get(cursor, key, data, flags);
  if (r != 0) {
    KeepBlock(key, heldKey);
    KeepBlock(data, heldData);
  }
  return r;
}

int CursorPget(DBC* cursor, DBT* key, DBT* primaryKey, DBT* data, std::uint32_t flags) {
  void* const heldKey = key->data;
  void* const heldPrimary = primaryKey->data;
  void* const heldData = data->data;
  t_reallocFailed = nullptr;
  const int r = cursor->pget(cursor, key, primaryKey, data, flags);
  if (r != 0) {
    KeepBlock(key, heldKey);
    KeepBlock(primaryKey, heldPrimary);
    KeepBlock(data, heldData);
  }
  return r;
}

std::uint32_t Now() { return std::uint32_t(std::uint64_t(WallClock())); }

std::uint32_t LogBufferSize() { return g_logBuffer.load(std::memory_order_relaxed); }
void SetLogBufferForTest(std::uint32_t bytes) {
  g_logBuffer.store(bytes ? bytes : kLogBufferSize, std::memory_order_relaxed);
}

bool IsTransactional(const dbfs_store* store) { return (store->options & kDbfsTransactional) != 0; }

}  // namespace zarns::dbfs

int dbfs_set_allocator(void* (*mallocHook)(std::size_t), void* (*reallocHook)(void*, std::size_t),
                       void (*freeHook)(void*)) {
  if (!mallocHook || !reallocHook || !freeHook) return kDbfsErrHook;
  zarns::dbfs::g_malloc.store(mallocHook, std::memory_order_relaxed);
  zarns::dbfs::g_realloc.store(reallocHook, std::memory_order_relaxed);
  zarns::dbfs::g_free.store(freeHook, std::memory_order_relaxed);
  return 0;
}

int dbfs_free(dbfs_store*, void* block) {
  if (block) zarns::dbfs::Free(block);
  return 0;
}
