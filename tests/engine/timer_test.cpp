#include "zarns/timer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/timer_internal.h"
#include "platform/timing.h"
#include "support/fake_clock.h"

namespace {

// Scripted counters: each calibration sample reads the performance counter
// three times (start, edge, end of the window) and the cycle counter twice
// (at the edge and at the end), so every sample measures exactly
// g_counts counts and g_cycles[sample] cycles.
int g_qpcCalls = 0;
int g_tscCalls = 0;
std::uint32_t g_counts = 1000;
std::int64_t g_qpcBase = 0;
std::uint64_t g_tsc = 0;
std::vector<std::uint32_t> g_cycles;
int g_sample = 0;
BOOL g_qpfOk = 1;
int g_qpfCalls = 0;

std::int64_t FakeCounter() {
  const int step = g_qpcCalls++ % 3;
  if (step == 0) g_qpcBase += 5000;
  return g_qpcBase + (step == 0 ? 0 : step == 1 ? 50 : 50 + std::int64_t(g_counts));
}
std::uint64_t FakeCycles() {
  const int step = g_tscCalls++ % 2;
  if (step == 0) return g_tsc;
  const std::uint32_t c = g_cycles[std::min<size_t>(size_t(g_sample++), g_cycles.size() - 1)];
  g_tsc += c;
  const std::uint64_t end = g_tsc;
  g_tsc += 123456;  // time passes between samples
  return end;
}
BOOL FakeFrequency(std::int64_t* f) {
  ++g_qpfCalls;
  *f = 10000000;
  return g_qpfOk;
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_qpcCalls = g_tscCalls = g_sample = g_qpfCalls = 0;
    g_counts = 1000;
    g_qpcBase = 0;
    g_tsc = 1000000;
    g_cycles = {299555};
    g_qpfOk = 1;
    zarns::SetPerformanceCounterSource(&FakeCounter);
    zarns::SetCycleCounterSource(&FakeCycles);
    zarns::SetPerformanceFrequencySource(&FakeFrequency);
    zarns::ResetTimerCalibrationForTest();
    VTimer::s_Cycle = 0;
    VTimer::s_CP10K = 0;
  }
  void TearDown() override {
    zarns::SetPerformanceCounterSource(nullptr);
    zarns::SetCycleCounterSource(nullptr);
    zarns::SetPerformanceFrequencySource(nullptr);
    zarns::SetThreadPriorityUnreadableForTest(false);
    zarns::SetThreadPriority(zarns::GetCurrentThread(), zarns::THREAD_PRIORITY_NORMAL);
  }
  zarns::test::FakeClock clock{1000};
};

TEST_F(TimerTest, TickClockInTenthsOfAMillisecond) {
  VTimer t;
  EXPECT_EQ(t.GetTime(), 0u);
  clock.Advance(7);
  EXPECT_EQ(t.GetTime(), 70u);
  t.Reset(-500);
  EXPECT_EQ(t.GetTime(), 500u);
  t.Reset(300);
  EXPECT_EQ(t.GetTime(), 4294966996u);
  EXPECT_EQ(int(t.GetTime()), -300);
  clock.Advance(29);
  EXPECT_LT(int(t.GetTime()), 0);
  clock.Advance(1);
  EXPECT_EQ(t.GetTime(), 0u);

  // Across the wrap of the tick count (and of tick x 10) differences stay right.
  clock.SetTick(0xFFFFFFF0u);
  t.Reset(0);
  clock.SetTick(0x10u);
  EXPECT_EQ(t.GetTime(), 0x20u * 10u);
  VTimer copy = t;
  EXPECT_EQ(copy.GetTime(), t.GetTime());
}

TEST_F(TimerTest, SetCpuSetsBothStatics) {
  VTimer::SetCpu(3000);
  EXPECT_EQ(VTimer::s_Cycle, 300000000u);
  EXPECT_EQ(VTimer::s_CP10K, 300000u);
  VTimer::SetCpu(50000);  // 32-bit wrap of the product
  EXPECT_EQ(VTimer::s_Cycle, DWORD(50000ull * 100000u));
  EXPECT_EQ(VTimer::s_CP10K, DWORD(50000ull * 100000u) / 1000u);
}

// Equal samples converge at sample 3; the statics take the truncated
// megahertz, the result rounds by tenths, and a digit of 5 rounds down.
TEST_F(TimerTest, CalibrationRoundsInTwoStages) {
  struct Case {
    std::uint32_t cycles;
    int mhz;
    DWORD cp10k;
  } cases[] = {{299555, 2995, 299500}, {299556, 2996, 299500}, {299546, 2995, 299500},
               {299560, 2996, 299500}, {299499, 2995, 299400}, {300000, 3000, 300000}};
  for (const Case& c : cases) {
    SetUp();
    g_cycles = {c.cycles};
    EXPECT_EQ(VTimer::CPU(), c.mhz) << c.cycles;
    EXPECT_EQ(VTimer::s_CP10K, c.cp10k);
    EXPECT_EQ(VTimer::s_Cycle, c.cp10k * 1000u);
    EXPECT_EQ(g_sample, 3) << "three agreeing samples end the sampling";
  }
}

TEST_F(TimerTest, CalibrationSamplesUntilThreeEstimatesAgree) {
  // Estimates 3000, 2000, 3000, 3001, 3002: the last three lie within 1 MHz
  // of their mean only from sample 5.
  g_cycles = {300000, 200000, 300000, 300100, 300200};
  EXPECT_EQ(VTimer::CPU(), 2801);  // 1,400,300 cycles in 5 x 10^8 ps: 2800.6 MHz
  EXPECT_EQ(g_sample, 5);

  // Never agreeing: twenty samples, no more.
  SetUp();
  g_cycles.clear();
  for (int i = 0; i < 30; ++i) g_cycles.push_back(i % 2 ? 100000 : 300000);
  VTimer::CPU();
  EXPECT_EQ(g_sample, 20);
}

// A sample held up for minutes: counts x 10^12 does not overflow.
TEST_F(TimerTest, LongSamplesDoNotOverflow) {
  g_counts = 4000000000u;  // 400 s at 10 MHz
  g_cycles = {1200000000u};  // 3 MHz
  EXPECT_EQ(VTimer::CPU(), 3);
  EXPECT_EQ(VTimer::s_CP10K, 300u);
}

TEST_F(TimerTest, OnlyTheFirstTimerCalibratesAndAMissingCounterLeavesTheStatics) {
  g_qpfOk = 0;
  VTimer::SetCpu(1234);
  VTimer first;
  EXPECT_EQ(g_qpfCalls, 1);
  EXPECT_EQ(VTimer::s_CP10K, 123400u) << "unchanged";
  VTimer second;
  EXPECT_EQ(g_qpfCalls, 1) << "no second calibration";

  zarns::ResetTimerCalibrationForTest();
  g_qpfOk = 1;
  VTimer third;
  EXPECT_EQ(VTimer::s_CP10K, 299500u);
}

TEST_F(TimerTest, StopCountsSixteenCycleUnitsAndRestoresPriority) {
  VTimer t;
  const HANDLE self = zarns::GetCurrentThread();
  zarns::SetThreadPriority(self, 2);
  g_tscCalls = 0;  // next read is the start
  g_tsc = 5000;
  g_cycles = {160};
  g_sample = 0;
  t.Start();
  EXPECT_EQ(zarns::GetThreadPriority(self), zarns::THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(t.Stop(), 10u);
  EXPECT_EQ(zarns::GetThreadPriority(self), 2);

  g_tscCalls = 0;
  g_sample = 0;
  g_cycles = {0};
  g_tsc = 0;
  t.Start();
  g_tsc = 1ull << 36;  // the stop read returns start + 2^36
  EXPECT_EQ(t.Stop(), 0u) << "does not fit 32 bits";

  // An unreadable priority is neither raised nor restored.
  zarns::SetThreadPriority(self, 3);
  zarns::SetThreadPriorityUnreadableForTest(true);
  g_tscCalls = 0;
  g_cycles = {32};
  t.Start();
  zarns::SetThreadPriorityUnreadableForTest(false);
  EXPECT_EQ(zarns::GetThreadPriority(self), 3);
  zarns::SetThreadPriority(self, 4);
  EXPECT_EQ(t.Stop(), 2u);
  EXPECT_EQ(zarns::GetThreadPriority(self), 4);
}

// The real counters: a plausible clock and a running 100 ns counter.
TEST(TimerSystem, RealCountersCalibrate) {
  std::int64_t f = 0, a = 0, b = 0;
  ASSERT_TRUE(zarns::QueryPerformanceFrequency(&f));
  EXPECT_EQ(f, 10000000);
  zarns::QueryPerformanceCounter(&a);
  zarns::QueryPerformanceCounter(&b);
  EXPECT_GE(b, a);
  const int mhz = VTimer::CPU();
  EXPECT_GT(mhz, 0);
  EXPECT_GT(VTimer::s_CP10K, 0u);
}

}  // namespace
