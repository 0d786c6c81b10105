// The allocation-failure sweep itself: it visits every allocation of the
// operation once, and reports a partial result passed off as success, a
// block not given back and a range left registered.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "memmgr.h"
#include "support/alloc_sweep.h"
#include "zarns/checkptr.h"

namespace {

using zarns::test::FailurePoint;

// Takes three blocks and gives them back; what it does when one of them
// cannot be had depends on the fault asked for.
enum class Fault { kNone, kPartialSuccess, kLeak, kRangeLeft };

// Blocks the leaking run keeps from the allocator's view; freed after the
// sweep, so the leak checker has nothing to say.
std::vector<void*> g_kept;

std::optional<int> ThreeBlocks(FailurePoint& point, Fault fault) {
  static char marks[8];
  static int nextMark = 0;
  void* blocks[3] = {};
  int got = 0;
  point.Arm();
  for (void*& b : blocks) {
    b = MemAllocate(16);
    if (b) ++got;
  }
  point.Disarm();
  const bool failed = got < 3;
  for (void* b : blocks) {
    if (failed && fault == Fault::kLeak)
      g_kept.push_back(b);
    else
      MemFree(b);
  }
  if (failed && fault == Fault::kRangeLeft) ZCheckPtrTable::Add(&marks[nextMark++ % 8], 1);
  if (failed && fault != Fault::kPartialSuccess) return std::nullopt;
  return got;
}

// The failure messages a sweep reports, kept from the test's own result.
template <class F>
std::vector<std::string> FailuresOf(F sweep) {
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    sweep();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

TEST(AllocationSweep, VisitsEveryAllocationOnce) {
  std::vector<bool> injected;
  const auto steps = zarns::test::SweepAllocationFailures([&](FailurePoint& point) {
    auto r = ThreeBlocks(point, Fault::kNone);
    if (!r) injected.push_back(true);
    return r;
  });
  EXPECT_EQ(steps, 3u);
  EXPECT_EQ(injected.size(), 3u);
}

TEST(AllocationSweep, ReportsEachKindOfFault) {
  struct Case {
    Fault fault;
    const char* message;
  } cases[] = {
      {Fault::kPartialSuccess, "neither an error nor the full result"},
      {Fault::kLeak, "block(s) not given back"},
      {Fault::kRangeLeft, "range(s) left registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<std::string> failures = FailuresOf(
        [&] { zarns::test::SweepAllocationFailures([&](FailurePoint& point) { return ThreeBlocks(point, c.fault); }); });
    for (void* b : g_kept) MemFree(b);
    g_kept.clear();
    ASSERT_EQ(failures.size(), 3u) << "one report per failure point";
    for (const std::string& m : failures) EXPECT_NE(m.find(c.message), std::string::npos) << m;
  }
}

}  // namespace
