// The window shell's device-context cache and test seams.
#pragma once
#include "zarns/win32_types.h"

namespace zarns {
// The cached context of hwnd, or null.
HDC DcCacheFind(HWND hwnd);
// Replaces the context of hwnd or inserts it at its sorted place, growing the
// array by 2 pairs when full. False when it could not grow (nothing cached).
bool DcCacheSet(HWND hwnd, HDC dc);
// Removes the pair of hwnd, if any.
void DcCacheRemove(HWND hwnd);
// Test seam: forgets the saved instance and returns the cache to its state at load.
void ResetWindowShellForTest();
}  // namespace zarns
