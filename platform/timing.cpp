/*
 * Provides Windows-shaped performance counter, cycle counter and thread priority calls on Linux.
 * Each counter first loads an optional function pointer set by its setter, with release stores
 * paired to acquire loads, and falls back to CLOCK_MONOTONIC_RAW or the time-stamp counter when
 * that pointer is null. Priority and the test's unreadable flag are thread_local, so each thread
 * sees only its own.
 */
#include "platform/timing.h"

#include <time.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace zarns {
namespace {

std::atomic<CounterSource> g_counter{nullptr};
std::atomic<FrequencySource> g_frequency{nullptr};
std::atomic<CycleSource> g_cycles{nullptr};

thread_local int t_priority = THREAD_PRIORITY_NORMAL;
thread_local bool t_unreadable = false;

// Windows' pseudo-handle of the current thread is (HANDLE)-2.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(std::intptr_t(-2));

std::int64_t MonotonicRaw100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  // Whole seconds become 10,000,000 units and nanoseconds are truncated to 100 ns, so 2 s and 350
  // ns give 20,000,003.
  return std::int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

}  // namespace

BOOL QueryPerformanceFrequency(std::int64_t* frequency) {
  if (!frequency) return 0;
  // An installed source decides both the value and the success result.
  if (FrequencySource s = g_frequency.load(std::memory_order_acquire)) return s(frequency);
  *frequency = 10000000;
  return 1;
}

BOOL QueryPerformanceCounter(std::int64_t* count) {
  if (!count) return 0;
  if (CounterSource s = g_counter.load(std::memory_order_acquire)) {
    *count = s();
    return 1;
  }
  *count = MonotonicRaw100ns();
  return 1;
}

std::uint64_t ReadCycleCounter() {
  if (CycleSource s = g_cycles.load(std::memory_order_acquire)) return s();
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
#endif
}

HANDLE GetCurrentThread() { return kCurrentThread; }

int GetThreadPriority(HANDLE thread) {
  // Any handle other than the pseudo-handle, including another thread's, reads as an error.
  if (thread != kCurrentThread || t_unreadable) return THREAD_PRIORITY_ERROR_RETURN;
  return t_priority;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  // Accepts -15 through 15 (NORMAL is 0, TIME_CRITICAL is 15) and only records the value for the
  // calling thread.
  if (thread != kCurrentThread || priority < -15 || priority > 15) return 0;
  t_priority = priority;
  return 1;
}

void SetPerformanceCounterSource(CounterSource source) { g_counter.store(source, std::memory_order_release); }
void SetPerformanceFrequencySource(FrequencySource source) {
  g_frequency.store(source, std::memory_order_release);
}
void SetCycleCounterSource(CycleSource source) { g_cycles.store(source, std::memory_order_release); }
void SetThreadPriorityUnreadableForTest(bool unreadable) { t_unreadable = unreadable; }

}  // namespace zarns
