#pragma once
#include <cstdint>

namespace zarns {
// Test seam: forgets every range and the rate-limit and report state.
void ResetCheckPtrTableForTest();
// Test seam: the index Find would answer for p (-1 when no range starts at or below p).
int CheckPtrFindForTest(const void* p);
}  // namespace zarns
