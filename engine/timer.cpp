#include "zarns/timer.h"

#include <atomic>
#include <cstdlib>

#include "engine/timer_internal.h"
#include "platform/clock.h"
#include "platform/timing.h"

DWORD VTimer::s_Cycle = 0;
DWORD VTimer::s_CP10K = 0;

namespace {

// Set by the first constructor; read without ordering by design: the first
// timer is built on one thread.
std::atomic<bool> g_calibrated{false};

constexpr int kMaxSamples = 20;
constexpr std::uint32_t kEdgeCounts = 50;
constexpr std::uint32_t kSampleCounts = 1000;

DWORD TenthsOfMs() { return zarns::TickCount() * 10u; }

std::uint32_t Low32(std::int64_t v) { return std::uint32_t(std::uint64_t(v)); }

struct Reading {
  std::int64_t counter;
  std::uint64_t cycles;
};

// Reads the counter and right after it the cycle counter until the counter
// stands at least `counts` past `from`; returns the last pair.
Reading ReadUntil(std::int64_t from, std::uint32_t counts) {
  Reading r;
  do {
    zarns::QueryPerformanceCounter(&r.counter);
    r.cycles = zarns::ReadCycleCounter();
  } while (Low32(r.counter) - Low32(from) < counts);
  return r;
}

// n / d rounded to nearest, a remainder above d / 2 rounding up (d > 0).
std::int64_t RoundedDiv(std::int64_t n, std::int64_t d) {
  const std::int64_t q = n / d;
  return (n % d) > d / 2 ? q + 1 : q;
}

}  // namespace

namespace zarns {
void ResetTimerCalibrationForTest() { g_calibrated.store(false, std::memory_order_relaxed); }
}  // namespace zarns

VTimer::VTimer() {
  if (!g_calibrated.load(std::memory_order_relaxed)) {
    CPU();
    g_calibrated.store(true, std::memory_order_relaxed);
  }
  baseTime = TenthsOfMs();
}

void VTimer::Start() {
  thread = zarns::GetCurrentThread();
  savedPriority = zarns::GetThreadPriority(thread);
  if (savedPriority != zarns::THREAD_PRIORITY_ERROR_RETURN)
    zarns::SetThreadPriority(thread, zarns::THREAD_PRIORITY_TIME_CRITICAL);
  startCycles = zarns::ReadCycleCounter();
}

DWORD VTimer::Stop() {
  const std::uint64_t elapsed = (zarns::ReadCycleCounter() - startCycles) >> 4;
  if (savedPriority != zarns::THREAD_PRIORITY_ERROR_RETURN) zarns::SetThreadPriority(thread, savedPriority);
  return elapsed >> 32 ? 0 : DWORD(elapsed);
}

DWORD VTimer::GetTime() const { return TenthsOfMs() - baseTime; }

void VTimer::Reset(int offset) { baseTime = TenthsOfMs() + DWORD(offset); }

void VTimer::SetCpu(DWORD mhz) {
  s_Cycle = mhz * 100000u;
  s_CP10K = s_Cycle / 1000u;
}

int VTimer::CPU() {
  const HANDLE self = zarns::GetCurrentThread();
  std::int64_t frequency64 = 0;
  if (!zarns::QueryPerformanceFrequency(&frequency64)) return 0;
  // Only the low 32 bits are used; a zero frequency would divide by zero.
  const std::uint32_t f = Low32(frequency64);
  if (f == 0) return 0;

  std::int64_t totalCycles = 0, totalPs = 0;
  std::int64_t estimates[kMaxSamples] = {};
  for (int n = 1; n <= kMaxSamples; ++n) {
    std::int64_t t0 = 0;
    zarns::QueryPerformanceCounter(&t0);
    const int priority = zarns::GetThreadPriority(self);
    if (priority != zarns::THREAD_PRIORITY_ERROR_RETURN)
      zarns::SetThreadPriority(self, zarns::THREAD_PRIORITY_TIME_CRITICAL);
    const Reading a = ReadUntil(t0, kEdgeCounts);
    const Reading b = ReadUntil(a.counter, kSampleCounts);
    if (priority != zarns::THREAD_PRIORITY_ERROR_RETURN) zarns::SetThreadPriority(self, priority);

    const std::uint32_t counts = Low32(b.counter) - Low32(a.counter);
    const std::int32_t cycles = std::int32_t(std::uint32_t(b.cycles) - std::uint32_t(a.cycles));
    // counts x 10^12 overflows 64 bits once a sample is held up for about a
    // second: computed in 128 bits, then bounded so the total cannot wrap.
    const unsigned __int128 ps128 = (static_cast<unsigned __int128>(counts) * 1000000000000ull + f / 2) / f;
    const std::int64_t ps = ps128 > (unsigned __int128)(INT64_MAX / 64) ? INT64_MAX / 64 : std::int64_t(ps128);
    totalCycles += cycles;
    totalPs += ps;
    estimates[n - 1] = ps > 0 ? RoundedDiv(std::int64_t(cycles) * 1000000, ps) : 0;

    if (n < 3) continue;
    if (n == kMaxSamples) break;
    const std::int64_t m0 = estimates[n - 3], m1 = estimates[n - 2], m2 = estimates[n - 1];
    const std::int64_t sum = m0 + m1 + m2;
    if (std::llabs(3 * m0 - sum) <= 3 && std::llabs(3 * m1 - sum) <= 3 && std::llabs(3 * m2 - sum) <= 3) break;
  }

  const __int128 c = totalCycles, p = totalPs > 0 ? totalPs : 1;
  std::int64_t tenths = std::int64_t(c * 10000000 / p);
  const std::int64_t hundredths = std::int64_t(c * 100000000 / p);
  if (hundredths - 10 * tenths >= 6) ++tenths;
  std::int64_t mhz = std::int64_t(c * 1000000 / p);
  s_CP10K = DWORD(std::uint64_t(mhz) * 100u);
  s_Cycle = DWORD(std::uint64_t(mhz) * 100000u);
  if (tenths - 10 * mhz >= 6) ++mhz;
  return int(mhz);
}
