// The library's process-wide state: built once at load, released at unload in
// one fixed order. The pointer registry and its lock are not part of it: they
// are constant-initialised and outlive every release here.
#pragma once
#include "zarns/win32_types.h"

namespace zarns {

// One cached window device context.
struct DcPair {
  HWND hwnd;
  HDC dc;
};
// Pairs sorted by the window handle read as an unsigned pointer-sized value.
struct DcCacheTable {
  DcPair* pairs;
  int capacity;
  int count;
};
DcCacheTable& LibraryDcCache();
// Gives the cache a new empty array of the size it has at load (leaving it
// empty, to grow on first use, when out of memory). Whatever array it had is
// the caller's to release first.
void NewDcCacheArray();

// Builds the static state (load). Does nothing when it is already built.
void BuildLibraryStatics();
// Releases it in the unload order: the first-use statics (newest first), the
// canvas pool, the device-context cache, the object pool, the pack slots. A
// second call does nothing until the next build.
void ReleaseLibraryStatics();
bool LibraryStaticsBuilt();

// Registers the release of a static object made on first use; it runs first at
// unload, the newest first. False when the list is full (the object is then
// released only by the runtime, if at all).
bool AtLibraryUnload(void (*release)(void*), void* object);

// Test seam: receives the name of each unload step as it runs.
using UnloadTrace = void (*)(const char* step);
void SetUnloadTraceForTest(UnloadTrace trace);

}  // namespace zarns
