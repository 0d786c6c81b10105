// The library's static state and its load and unload order, its start and
// stop, and the process-wide locks, in one place.
// Load builds the state at program start (or dlopen); unload releases it in a
// fixed order at exit (or dlclose), and tests call the two steps directly.
// The pointer registry and its lock are constant-initialised and never
// destroyed, so every release below may still remove ranges.
#include "engine/library.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "files/dbfs_glue.h"
#include "files/dbfs_internal.h"
#include "files/pack_table.h"
#include "memmgr/memmgr.h"
#include "zarns/canvas.h"
#include "zarns/lifecycle.h"
#include "zarns/object.h"
#include "zarns/window.h"

// The two message maps of the shell, constant-initialised.
constinit const VMessageFunc VWindow::messageEntries[2] = {
    ZARNS_MESSAGE_NO_BASE(),
    ZARNS_MESSAGE_END(),
};
constinit const VMessageFunc VApplication::messageEntries[3] = {
    ZARNS_MESSAGE_BASE(VWindow::messageEntries),
    ZARNS_ON_MESSAGE(WM_DESTROY, VApplication::OnDestroy),
    ZARNS_MESSAGE_END(),
};

namespace zarns {
namespace {

constexpr int kDcCacheInitial = 2;
constexpr int kMaxUnloadStatics = 32;

struct UnloadEntry {
  void (*release)(void*);
  void* object;
};

constinit DcCacheTable g_dcCache = {nullptr, 0, 0};
constinit UnloadEntry g_unloadStatics[kMaxUnloadStatics] = {};
constinit int g_unloadCount = 0;
constinit bool g_built = false;
constinit UnloadTrace g_trace = nullptr;

void Trace(const char* step) {
  if (g_trace) g_trace(step);
}

// Load and unload around the runtime's static construction and destruction.
struct LibraryLifetime {
  LibraryLifetime() { BuildLibraryStatics(); }
  ~LibraryLifetime() { ReleaseLibraryStatics(); }
};
LibraryLifetime g_lifetime;

}  // namespace

DcCacheTable& LibraryDcCache() { return g_dcCache; }

void NewDcCacheArray() {
  g_dcCache.pairs = static_cast<DcPair*>(MemAllocate(sizeof(DcPair) * kDcCacheInitial));
  g_dcCache.capacity = g_dcCache.pairs ? kDcCacheInitial : 0;
  g_dcCache.count = 0;
}

void BuildLibraryStatics() {
  if (g_built) return;
  g_built = true;
  InitPackTable();
  // A failed allocation leaves an empty cache that grows on first use; a cache
  // that grew before load (a static constructor elsewhere) is kept.
  if (!g_dcCache.pairs) NewDcCacheArray();
}

void ReleaseLibraryStatics() {
  if (!g_built) return;
  g_built = false;
  // 1. Statics made on first use, the newest first.
  while (g_unloadCount > 0) {
    UnloadEntry e = g_unloadStatics[--g_unloadCount];
    Trace("first-use static");
    e.release(e.object);
  }
  // 2. The canvas pool.
  Trace("canvas pool");
  memory<VCanvas, 1>::pool.Release();
  // 3. The device-context cache.
  Trace("dc cache");
  MemFree(g_dcCache.pairs);
  g_dcCache = DcCacheTable{nullptr, 0, 0};
  // 4. The object pool.
  Trace("object pool");
  memory<VObject, 1>::pool.Release();
  // 5. The pack slots: closes packs the host left open and unregisters their
  // directories, which is why the registry must still be alive here.
  Trace("pack slots");
  ClosePackTable();
}

bool LibraryStaticsBuilt() { return g_built; }

bool AtLibraryUnload(void (*release)(void*), void* object) {
  if (!release || g_unloadCount == kMaxUnloadStatics) return false;
  g_unloadStatics[g_unloadCount++] = UnloadEntry{release, object};
  return true;
}

void SetUnloadTraceForTest(UnloadTrace trace) { g_trace = trace; }

}  // namespace zarns

// ---- Start, stop and the process-wide locks ----
//
// The graph and photo locks are constant-initialised and never destroyed, so
// a take that raced with a shut-down, or a static destructor, never meets a
// deleted lock; "init" and "shut down" only switch them on and off.

namespace zarns {
namespace {

// A recursive lock: the owning thread may enter again and leaves once per entry.
class ProcessLock {
 public:
  constexpr ProcessLock() = default;

  void SwitchOn(bool on) { on_.store(on, std::memory_order_release); }
  bool Enter() {
    if (!on_.load(std::memory_order_acquire)) return false;
    const std::uintptr_t me = Self();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return true;
    }
    if (!mutex_.try_lock()) {
      // Held by another thread: a named step, so a test can tell a take that
      // waits from one that has merely not run yet.
      dbfs::StoreStep("lock busy");
      mutex_.lock();
    }
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  // Ignored unless the calling thread holds the lock.
  void Leave() {
    if (owner_.load(std::memory_order_relaxed) != Self()) return;
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  static std::uintptr_t Self() {
    static thread_local char tag;
    return reinterpret_cast<std::uintptr_t>(&tag);
  }

  std::mutex mutex_;
  std::atomic<std::uintptr_t> owner_{0};
  int depth_ = 0;  // touched only by the owner
  std::atomic<bool> on_{false};
};
static_assert(std::is_trivially_destructible_v<ProcessLock>, "the locks must outlive every static");

constinit ProcessLock g_graphLock;
constinit ProcessLock g_photoDownLoadLock;
constinit ProcessLock g_photoUpLoadLock;
constinit std::atomic<int> g_graphShutdown{0};

int TakeUnlessShutdown(ProcessLock& lock) {
  if (g_graphShutdown.load(std::memory_order_acquire)) return 0;
  return lock.Enter() ? 1 : 0;
}

}  // namespace
}  // namespace zarns

int zfInitGraph() {
  if (!zarns::dbfs::StartStores()) return 0;
  zarns::g_graphShutdown.store(0, std::memory_order_release);
  zarns::g_graphLock.SwitchOn(true);
  return 1;
}

void zfShutdownGraph() {
  zarns::g_graphLock.SwitchOn(false);
  zarns::dbfs::StopStores();
}

void zfNotifyGraphShutdown() { zarns::g_graphShutdown.store(1, std::memory_order_release); }
int zfIsGraphShutdown() { return zarns::g_graphShutdown.load(std::memory_order_acquire); }
int zfIsDbfsInit() { return zarns::dbfs::StoresReady() ? 1 : 0; }

int zfTakeGraphMutex() { return zarns::TakeUnlessShutdown(zarns::g_graphLock); }
void zfReleaseGraphMutex() { zarns::g_graphLock.Leave(); }

void zfInitPhotoDownLoadMutex() { zarns::g_photoDownLoadLock.SwitchOn(true); }
void zfShutDownPhotoDownLoadMutex() { zarns::g_photoDownLoadLock.SwitchOn(false); }
int zfTakePhotoDownLoadMutex() { return zarns::TakeUnlessShutdown(zarns::g_photoDownLoadLock); }
void zfReleasePhotoDownLoadMutex() { zarns::g_photoDownLoadLock.Leave(); }

void zfInitPhotoUpLoadMutex() { zarns::g_photoUpLoadLock.SwitchOn(true); }
void zfShutDownPhotoUpLoadMutex() { zarns::g_photoUpLoadLock.SwitchOn(false); }
int zfTakePhotoUpLoadMutex() { return zarns::TakeUnlessShutdown(zarns::g_photoUpLoadLock); }
void zfReleasePhotoUpLoadMutex() { zarns::g_photoUpLoadLock.Leave(); }
