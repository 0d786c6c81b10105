#pragma once
#include <cstdint>

namespace zarns {
// Test seam: forgets every range and the rate-limit and report state.
void ResetCheckPtrTableForTest();
// Test seam: the index Find would answer for p (-1 when no range starts at or below p).
int CheckPtrFindForTest(const void* p);
// Whether p lies in the registered range that begins exactly at start: 1 yes,
// 0 no, -1 when no range begins there. Quiet: nothing is logged.
int CheckPtrRangeContains(const void* start, const void* p);
}  // namespace zarns
