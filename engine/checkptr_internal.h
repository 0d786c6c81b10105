#pragma once
#include <atomic>
#include <cstdint>

#include "zarns/checkptr.h"

namespace zarns {

// The lock-free side of the range check. Each thread keeps the last few
// ranges its checks found, trusted only while the table's generation is the
// one they were found under: every change of the table (a range added or
// removed) moves the generation on, so a cached range is one the table holds
// now. Misses and failures take the locked search, which logs as before.
struct CheckPtrCache {
  static constexpr int kEntries = 4;
  std::uint64_t generation;  // 0: nothing cached (the table's starts at 1)
  std::uintptr_t start[kEntries];
  std::uintptr_t end[kEntries];  // inclusive
  unsigned next;
};
extern std::atomic<std::uint64_t> g_checkPtrGeneration;
// Initial-exec: one %fs-relative access, no call, on the drawing path.
extern constinit thread_local CheckPtrCache t_checkPtrCache __attribute__((tls_model("initial-exec")));

// Whether the cache alone proves [p, p + size) lies in one live range
// (size > 0). False says nothing: ask the table.
inline bool CheckPtrCached(const void* p, std::int64_t size) {
  const CheckPtrCache& c = t_checkPtrCache;
  if (c.generation != g_checkPtrGeneration.load(std::memory_order_acquire)) return false;
  const auto q = reinterpret_cast<std::uintptr_t>(p);
  const std::uint64_t last = std::uint64_t(size) - 1;
  for (int i = 0; i < CheckPtrCache::kEntries; ++i)
    if (q >= c.start[i] && q <= c.end[i] && last <= c.end[i] - q) return true;
  return false;
}

// The validating wrappers' check: ZCheckPtrTable::IsValid's answer (and its
// log line on failure), answered from the cache when it can be.
inline bool SourceReadable(const void* p, std::int64_t size) {
  return (size > 0 && CheckPtrCached(p, size)) || ZCheckPtrTable::IsValid(p, size) != 0;
}

// Test seam: forgets every range and the rate-limit and report state.
void ResetCheckPtrTableForTest();
// Test seam: the index Find would answer for p (-1 when no range starts at or below p).
int CheckPtrFindForTest(const void* p);
// Whether p lies in the registered range that begins exactly at start: 1 yes,
// 0 no, -1 when no range begins there. Quiet: nothing is logged.
int CheckPtrRangeContains(const void* start, const void* p);
}  // namespace zarns
