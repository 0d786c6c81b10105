// The library's file stores: "client.dbfs" and, when present, "char.dbfs",
// with the ready flag and the count of reads in flight.
//
// Reader protocol: a read takes the store lock, tests "ready", counts itself
// in and picks up the store pointers, then reads without any lock and counts
// itself out at the end. The stop clears "ready" under the same lock and then
// waits for the count to fall to 0, so no read begins on a store being
// closed. Stores still read when the wait ends are left open rather than
// closed under a reader; a later start opens new ones, and a later start or
// stop closes the old ones once no read is in flight.
#include "files/dbfs_glue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "files/dbfs_internal.h"
#include "files/dbfs_verify.h"
#include "memmgr.h"
#include "platform/clock.h"
#include "zarns/dailylog.h"

namespace zarns::dbfs {
namespace {

constinit std::mutex g_lock;  // the store lock: guards the fields below
constinit bool g_ready = false;
constinit dbfs_store* g_client = nullptr;
constinit dbfs_store* g_char = nullptr;  // null when "char.dbfs" is not open
// Changed under the lock; the stop's wait reads it without.
constinit std::atomic<int> g_readers{0};
// Stores a stop left open under a reader, closed once no read is in flight.
constexpr int kMaxAbandoned = 32;
constinit dbfs_store* g_abandoned[kMaxAbandoned] = {};
constinit int g_abandonedCount = 0;
constinit std::atomic<int> g_stopWaits{50};
constinit std::atomic<int> g_stopWaitMs{100};

const char* const kRegionFiles[] = {"__db.001", "__db.002", "__db.003", "__db.004", "__db.005"};

void RemoveRegionFiles() {
  for (const char* name : kRegionFiles) ::unlink(name);
}

void* HookMalloc(std::size_t size) { return MemAllocate(size); }
void* HookRealloc(void* block, std::size_t size) {
  return block ? MemReallocate(block, size) : MemAllocate(size);
}
void HookFree(void* block) {
  if (block) MemFree(block);
}

dbfs_store* NewStore() {
  void* block = MemAllocate(sizeof(dbfs_store));
  return block ? new (block) dbfs_store : nullptr;
}
void DeleteStore(dbfs_store* store) {
  if (!store) return;
  store->~dbfs_store();
  MemFree(store);
}

// The cache of a library store: the file's size, from 4 MiB up to 256 MiB.
// A store read through a cache smaller than what the game keeps reading pays
// a page read, a checksum and an eviction for every page; the cache's memory
// is taken only as pages are read.
std::int32_t CacheFor(const char* name) {
  constexpr std::int64_t kLeast = 4 << 20, kMost = 256 << 20;
  struct stat st;
  const std::int64_t size = ::stat(name, &st) == 0 ? std::int64_t(st.st_size) : 0;
  return std::int32_t(std::clamp(size + size / 8, kLeast, kMost));
}

void CloseStore(dbfs_store* store) {
  if (!store) return;
  dbfs_close(store);
  DeleteStore(store);
}

// Under the lock: hands out the stores left open by earlier stops once no
// read is in flight (no reader can still hold one of them).
int TakeAbandoned(dbfs_store** out) {
  if (g_readers.load(std::memory_order_relaxed) > 0) return 0;
  const int n = g_abandonedCount;
  for (int i = 0; i < n; ++i) out[i] = g_abandoned[i];
  g_abandonedCount = 0;
  return n;
}

// What is at a store's name that the store refused, for the daily log.
const char* Refused(const char* name) {
  struct stat st;
  if (::stat(name, &st) != 0) return "cannot be opened";
  if (S_ISDIR(st.st_mode)) return "is a folder, not a file";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_size == 0) return "is empty";
  return "cannot be opened";
}

// A library store; null when there is none or it was refused. Every refusal
// gets its one daily-log line (the check writes its own): for "char.dbfs"
// it says that the start fails with it.
dbfs_store* OpenStore(const char* name, bool second) {
  // The library's own stores are found exactly so named (dbfs_open would
  // also find another spelling of the name).
  struct stat st;
  if (::stat(name, &st) != 0) return nullptr;
  dbfs_store* store = NewStore();
  dbfs_open_params params{name, 0, kDbfsReadOnly, CacheFor(name), 0};
  bool logged = false;
  const RefusalOutcome outcome(second ? ": the library does not start" : " and is not used");
  const int r = store ? OpenReporting(store, &params, &logged) : kDbfsErrNoMemory;
  if (r == 0) return store;
  DeleteStore(store);
  if (!logged) WriteDailyLog("file store %s %s (error %d)%s", name, Refused(name), r, RefusalOutcome::Current());
  return nullptr;
}

// One read of the stores, counted in while it lives.
class Reader {
 public:
  Reader() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_ready) return;
    g_readers.fetch_add(1, std::memory_order_relaxed);
    client_ = g_client;
    char_ = g_char;
  }
  ~Reader() {
    if (!client_) return;
    std::lock_guard<std::mutex> hold(g_lock);
    g_readers.fetch_sub(1, std::memory_order_release);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool ready() const { return client_ != nullptr; }
  dbfs_store* client() const { return client_; }
  dbfs_store* charStore() const { return char_; }
  // "char.dbfs" for keys below /data/char/ when it is open, else "client.dbfs".
  dbfs_store* For(const char* key) const {
    return char_ && std::strncmp(key, "/data/char/", 11) == 0 ? char_ : client_;
  }

 private:
  dbfs_store* client_ = nullptr;
  dbfs_store* char_ = nullptr;
};

struct View {
  dbfs_store* store;
  ViewDirCallback file;
  ViewDirCallback dir;
  int failed;  // the first listing that stopped part way
};

// A listing that did not run to its end: any failure of a folder the
// store has (a missing one lists nothing, with -110).
void Listed(View* view, const char* dir, int r) {
  if (r == 0 || view->failed != 0) return;
  dbfs_record_header h;
  if (r != kDbfsErrNotFound || std::strcmp(dir, "/") == 0 || dbfs_stat_dir(view->store, dir, &h) == 0)
    view->failed = r;
}

// What stopped a listing, for the daily log.
const char* ListingCause(int code) {
  switch (code) {
    case kDbfsErrNoMemory:
      return "no memory";
    case kDbfsErrFailed:
      return "the store met a fatal database error";
    case kDbfsErrPathCursor:
      return "no cursor on its index";
    default:
      return "a database read failed";
  }
}

int WalkEntry(void* arg, const char* name, const dbfs_record_header* header) {
  View* view = static_cast<View*>(arg);
  char copy[256];
  std::size_t n = 0;
  for (; name[n] && n < 255; ++n) copy[n] = name[n] == '\\' ? '/' : name[n];
  copy[n] = '\0';
  if (header->flags & kDbfsFile) {
    if (view->file) view->file(copy);
  } else if (header->flags & kDbfsDirectory) {
    if (view->dir)
      view->dir(copy);
    else
      Listed(view, copy, dbfs_list_dir(view->store, copy, &WalkEntry, arg));
  }
  return 1;
}

}  // namespace

int StartStores() {
  dbfs_store* old[kMaxAbandoned];
  int oldCount;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_ready) return 1;
    oldCount = TakeAbandoned(old);
  }
  for (int i = 0; i < oldCount; ++i) CloseStore(old[i]);
  RemoveRegionFiles();
  dbfs_set_allocator(&HookMalloc, &HookRealloc, &HookFree);
  dbfs_store* client = OpenStore("client.dbfs", false);
  if (!client) return 0;
  dbfs_store* chr = nullptr;
  struct stat st;
  if (::stat("char.dbfs", &st) == 0) {
    chr = OpenStore("char.dbfs", true);
    if (!chr) {
      dbfs_close(client);
      DeleteStore(client);
      return 0;
    }
  }
  std::lock_guard<std::mutex> hold(g_lock);
  g_client = client;
  g_char = chr;
  g_ready = true;
  return 1;
}

void StopStores() {
  dbfs_store* client;
  dbfs_store* chr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_ready) return;
    g_ready = false;
    client = g_client;
    chr = g_char;
    g_client = g_char = nullptr;
  }
  const int waits = g_stopWaits.load(std::memory_order_relaxed);
  const int ms = g_stopWaitMs.load(std::memory_order_relaxed);
  for (int i = 0; i < waits && g_readers.load(std::memory_order_acquire) > 0; ++i) {
    StoreStep("stop waits");
    SleepMs(DWORD(ms));
  }
  dbfs_store* old[kMaxAbandoned];
  int oldCount = 0;
  bool close = true;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_readers.load(std::memory_order_relaxed) > 0) {
      // Still read: left open, never closed under a reader.
      close = false;
      for (dbfs_store* s : {chr, client})
        if (s && g_abandonedCount < kMaxAbandoned) g_abandoned[g_abandonedCount++] = s;
    } else {
      oldCount = TakeAbandoned(old);
    }
  }
  if (close) {
    CloseStore(chr);
    CloseStore(client);
  }
  for (int i = 0; i < oldCount; ++i) CloseStore(old[i]);
  RemoveRegionFiles();
}

bool StoresReady() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_ready;
}

void SetStopWaitForTest(int waits, int milliseconds) {
  g_stopWaits.store(waits, std::memory_order_relaxed);
  g_stopWaitMs.store(milliseconds, std::memory_order_relaxed);
}

int ReadersForTest() { return g_readers.load(std::memory_order_acquire); }

}  // namespace zarns::dbfs

namespace dbfs = zarns::dbfs;

int dbfs_load_zfile(const char* path, void** data, std::uint32_t* size) {
  if (!path) return 0;
  dbfs::Reader reader;
  if (!reader.ready()) return 0;
  char key[kDbfsKeyBuffer];
  // A path whose key does not fit is not in the stores (never cut to fit).
  if (dbfs_normalize_path(path, key, sizeof key) != 0) return 0;
  void* block = nullptr;
  std::uint32_t length = 0;
  if (dbfs_read_file(reader.For(key), key, &block, &length) != 0) return 0;
  if (data)
    *data = block;
  else
    dbfs::Free(block);
  if (size) *size = length;
  return 1;
}

int dbfs_read(const char* path, void* buffer, std::uint32_t* length, std::uint32_t offset) {
  if (!path || !length) return 0;
  dbfs::Reader reader;
  if (!reader.ready()) return 0;
  char key[kDbfsKeyBuffer];
  if (dbfs_normalize_path(path, key, sizeof key) != 0) return 0;
  void* block = nullptr;
  std::uint32_t n = *length;
  if (dbfs_read_range(reader.For(key), key, &block, &n, offset) != 0) return 0;
  if (buffer && n > 0) std::memcpy(buffer, block, n);
  dbfs::Free(block);
  *length = n;
  return 1;
}

int dbfs_view_dir(const char* path, ViewDirCallback fileCallback, ViewDirCallback dirCallback) {
  if (!path) return 0;
  dbfs::Reader reader;
  if (!reader.ready()) return 0;
  char dir[kDbfsKeyBuffer];
  if (dbfs_normalize_dir_path(path, dir, sizeof dir) != 0) return 1;
  int failed = 0;
  if (dbfs_store* chr = reader.charStore()) {
    if (std::strncmp(dir, "/data/char/", 11) == 0 || std::strcmp(dir, "/data/") == 0 || std::strcmp(dir, "/") == 0) {
      dbfs::View view{chr, fileCallback, dirCallback, 0};
      dbfs::Listed(&view, dir, dbfs_list_dir(chr, dir, &dbfs::WalkEntry, &view));
      failed = view.failed;
    }
  }
  dbfs::View view{reader.client(), fileCallback, dirCallback, failed};
  dbfs::Listed(&view, dir, dbfs_list_dir(reader.client(), dir, &dbfs::WalkEntry, &view));
  // The caller cannot tell a listing cut short from a whole one.
  if (view.failed != 0)
    WriteDailyLog("file store listing of %s stopped part way (%s, error %d)", path, dbfs::ListingCause(view.failed),
                  view.failed);
  return 1;
}
