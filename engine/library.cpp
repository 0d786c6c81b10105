// The library's static state and its load and unload order, in one place.
// Load builds the state at program start (or dlopen); unload releases it in a
// fixed order at exit (or dlclose), and tests call the two steps directly.
// The pointer registry and its lock are constant-initialised and never
// destroyed, so every release below may still remove ranges.
#include "engine/library.h"

#include "files/pack_table.h"
#include "memmgr/memmgr.h"
#include "zarns/canvas.h"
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
