// High-resolution counters and thread priority for the frame timer, shaped
// like the Windows calls the timer is specified against, each behind a test
// seam.
#pragma once
#include <cstdint>

#include "zarns/win32_types.h"

namespace zarns {

constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Counts per second of the performance counter: 10,000,000 (100 ns units),
// as current Windows reports. FALSE when the counter is unavailable.
BOOL QueryPerformanceFrequency(std::int64_t* frequency);
// The performance counter: a monotonic raw clock in 100 ns units.
BOOL QueryPerformanceCounter(std::int64_t* count);
// The processor's time-stamp counter (a monotonic nanosecond clock where
// there is none).
std::uint64_t ReadCycleCounter();

// The pseudo-handle meaning "the calling thread".
HANDLE GetCurrentThread();
// Thread priority is kept per thread, initially THREAD_PRIORITY_NORMAL.
// Raising it changes nothing in the scheduler on Linux: real-time scheduling
// of a spinning thread can freeze the machine and raising the nice value
// needs privileges, so time-critical priority is a recorded, best-effort
// no-op. Only the calling thread's pseudo-handle is accepted.
int GetThreadPriority(HANDLE thread);
BOOL SetThreadPriority(HANDLE thread, int priority);

// Test seams: null restores the system source.
using CounterSource = std::int64_t (*)();
using FrequencySource = BOOL (*)(std::int64_t* frequency);
using CycleSource = std::uint64_t (*)();
void SetPerformanceCounterSource(CounterSource source);
void SetPerformanceFrequencySource(FrequencySource source);
void SetCycleCounterSource(CycleSource source);
// Makes the calling thread's priority unreadable (GetThreadPriority answers
// THREAD_PRIORITY_ERROR_RETURN) or readable again.
void SetThreadPriorityUnreadableForTest(bool unreadable);

}  // namespace zarns
