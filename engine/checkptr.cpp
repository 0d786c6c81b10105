#include "zarns/checkptr.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>

#include "engine/checkptr_internal.h"
#include "platform/clock.h"
#include "zarns/dailylog.h"

namespace zarns {
constinit std::atomic<std::uint64_t> g_checkPtrGeneration{1};
constinit thread_local CheckPtrCache t_checkPtrCache{};
}  // namespace zarns

namespace {

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;  // inclusive
};

// Constant-initialised and never destroyed, so static destructors anywhere
// may still remove their ranges.
constinit std::mutex g_lock;
constinit int g_rangeCount = 0;
constinit Range g_ranges[ZCheckPtrTable::kMaxRanges] = {};

// Ranges are kept empty (start above end) until a check fills them.
constexpr zarns::CheckPtrCache kEmptyCache{0, {1, 1, 1, 1}, {0, 0, 0, 0}, 0};

// Called with the lock held after every change of the table.
void TableChanged() { zarns::g_checkPtrGeneration.fetch_add(1, std::memory_order_release); }

// Called with the lock held after a check found range i valid.
void Remember(int i) {
  zarns::CheckPtrCache& c = zarns::t_checkPtrCache;
  const std::uint64_t generation = zarns::g_checkPtrGeneration.load(std::memory_order_relaxed);
  if (c.generation != generation) {
    c = kEmptyCache;
    c.generation = generation;
  }
  const unsigned k = c.next++ % zarns::CheckPtrCache::kEntries;
  c.start[k] = g_ranges[i].start;
  c.end[k] = g_ranges[i].end;
}

std::atomic<int> g_reportPending{0};
// Ticks of the last messages; "never" is a state of its own so that a failure
// in the first second after boot is still logged.
std::atomic<bool> g_invalidLogged{false};
std::atomic<DWORD> g_lastInvalidLog{0};
std::atomic<bool> g_fullLogged{false};
std::atomic<DWORD> g_lastFullLog{0};

bool RateLimitElapsed(std::atomic<bool>& logged, std::atomic<DWORD>& last) {
  if (!logged.load(std::memory_order_relaxed)) return true;
  return DWORD(zarns::TickCount() - last.load(std::memory_order_relaxed)) > 1000u;
}

void MarkLogged(std::atomic<bool>& logged, std::atomic<DWORD>& last) {
  last.store(zarns::TickCount(), std::memory_order_relaxed);
  logged.store(true, std::memory_order_relaxed);
}

// Index of the last range whose start is at or below p, or -1. Lock held.
int Find(std::uintptr_t p) {
  if (g_rangeCount == 0 || p < g_ranges[0].start) return -1;
  int last = g_rangeCount - 1;
  if (p >= g_ranges[last].start) return last;
  int lo = 0, hi = last;  // g_ranges[lo].start <= p < g_ranges[hi].start
  while (hi - lo > 1) {
    int mid = lo + (hi - lo) / 2;
    if (g_ranges[mid].start <= p)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

enum class InsertOutcome { kIgnored, kInserted, kDuplicate, kFull };

InsertOutcome InsertRange(std::uintptr_t start, std::int64_t length) {
  if (length <= 0) return InsertOutcome::kIgnored;
  if (g_rangeCount == ZCheckPtrTable::kMaxRanges) return InsertOutcome::kFull;
  const std::uintptr_t end = start + std::uintptr_t(length) - 1;
  const int i = Find(start);
  // Only the predecessor is tested: a range reaching into its successor is kept.
  if (i >= 0 && g_ranges[i].end >= start) return InsertOutcome::kDuplicate;
  const int at = i + 1;
  std::memmove(&g_ranges[at + 1], &g_ranges[at], sizeof(Range) * size_t(g_rangeCount - at));
  g_ranges[at] = Range{start, end};
  ++g_rangeCount;
  TableChanged();
  return InsertOutcome::kInserted;
}

}  // namespace

void ZCheckPtrTable::Add(const void* start, std::int64_t length) {
  const std::uintptr_t s = reinterpret_cast<std::uintptr_t>(start);
  int countWhenFull = 0;
  InsertOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    outcome = InsertRange(s, length);
    countWhenFull = g_rangeCount;
  }
  // Messages are written after the lock is released, so a host that repeats
  // the mistake every frame does not serialise drawing behind disk writes.
  if (outcome == InsertOutcome::kDuplicate) {
    WriteDailyLog("Error: Address [%" PRIdPTR "] is duplicate!", std::intptr_t(s));
  } else if (outcome == InsertOutcome::kFull && RateLimitElapsed(g_fullLogged, g_lastFullLog)) {
    WriteDailyLog("Check Ptr: Ptr size is %d, too large!", countWhenFull);
    MarkLogged(g_fullLogged, g_lastFullLog);
  }
}

void ZCheckPtrTable::Remove(const void* start) {
  const std::uintptr_t s = reinterpret_cast<std::uintptr_t>(start);
  std::lock_guard<std::mutex> lock(g_lock);
  const int i = Find(s);
  if (i < 0 || g_ranges[i].start != s) return;
  std::memmove(&g_ranges[i], &g_ranges[i + 1], sizeof(Range) * size_t(g_rangeCount - i - 1));
  --g_rangeCount;
  TableChanged();
}

int ZCheckPtrTable::IsValid(const void* p, std::int64_t size) {
  if (size > 0 && zarns::CheckPtrCached(p, size)) return 1;
  const std::uintptr_t q = reinterpret_cast<std::uintptr_t>(p);
  bool valid = false;
  int count;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (size > 0) {
      const int i = Find(q);
      // Overflow-free: the bytes q .. q + size - 1 fit when size <= end - q + 1.
      if (i >= 0 && q >= g_ranges[i].start && q <= g_ranges[i].end &&
          std::uint64_t(size) - 1 <= g_ranges[i].end - q) {
        valid = true;
        Remember(i);
      }
    }
    count = g_rangeCount;
  }
  if (valid) return 1;
  if (RateLimitElapsed(g_invalidLogged, g_lastInvalidLog)) {
    WriteDailyLog("Check Ptr: Ptr[%" PRIdPTR "], size(%" PRId64 ") is invalid, total ptr size is %d!",
                  std::intptr_t(q), size, count);
    MarkLogged(g_invalidLogged, g_lastInvalidLog);
    g_reportPending.store(1, std::memory_order_relaxed);
  }
  return 0;
}

void ZCheckPtrTable::Report(const char* file, const char* routine) {
  if (!file || !routine) return;
  if (g_reportPending.exchange(0, std::memory_order_relaxed) == 0) return;
  WriteDailyLog("invalid ptr.  file(%s) func(%s)", file, routine);
}

int ZCheckPtrTable::Count() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_rangeCount;
}

ZCheckPtr::ZCheckPtr() { ZCheckPtrTable::Add(this, 1); }
ZCheckPtr::ZCheckPtr(const ZCheckPtr&) { ZCheckPtrTable::Add(this, 1); }
ZCheckPtr::~ZCheckPtr() { ZCheckPtrTable::Remove(this); }
int ZCheckPtr::IsValidPtr() const { return ZCheckPtrTable::IsValid(this, 1); }
int ZCheckPtr::IsValidPtr(const void* object) { return ZCheckPtrTable::IsValid(object, 1); }

namespace zarns {
void ResetCheckPtrTableForTest() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_rangeCount = 0;
  TableChanged();
  g_reportPending = 0;
  g_invalidLogged = false;
  g_lastInvalidLog = 0;
  g_fullLogged = false;
  g_lastFullLog = 0;
}

int CheckPtrRangeContains(const void* start, const void* p) {
  const auto s = reinterpret_cast<std::uintptr_t>(start);
  const auto q = reinterpret_cast<std::uintptr_t>(p);
  std::lock_guard<std::mutex> lock(g_lock);
  const int i = Find(s);
  if (i < 0 || g_ranges[i].start != s) return -1;
  return q >= s && q <= g_ranges[i].end ? 1 : 0;
}

int CheckPtrFindForTest(const void* p) {
  std::lock_guard<std::mutex> lock(g_lock);
  return Find(reinterpret_cast<std::uintptr_t>(p));
}
}  // namespace zarns
