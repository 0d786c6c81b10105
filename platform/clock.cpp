/*
 * Serves millisecond ticks and wall-clock seconds from the system unless a test has installed a
 * replacement function, which the atomics let any thread swap at any time.
 */
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <atomic>

namespace zarns {
namespace {
std::atomic<TickSource> g_tickSource{nullptr};
std::atomic<WallClockSource> g_wallSource{nullptr};
}  // namespace

DWORD TickCount() {
  if (TickSource s = g_tickSource.load(std::memory_order_acquire)) return s();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  // Truncating to 32 bits makes the count wrap about every 49.7 days.
  return DWORD(ms);
}

void SetTickSource(TickSource source) { g_tickSource.store(source, std::memory_order_release); }

std::int64_t WallClock() {
  if (WallClockSource s = g_wallSource.load(std::memory_order_acquire)) return s();
  return std::int64_t(::time(nullptr));
}

void SetWallClockSource(WallClockSource source) {
  g_wallSource.store(source, std::memory_order_release);
}

void SleepMs(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left into ts, so the loop sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace zarns
