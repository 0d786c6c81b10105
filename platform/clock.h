// Process clocks behind one seam, so rate limits, glyph ageing, the frame
// timer and the daily log can be tested without sleeping.
#pragma once
#include <cstdint>

#include "zarns/win32_types.h"

namespace zarns {

// Milliseconds since an arbitrary start (system boot), 32 bits, wrapping.
// Compare two ticks only by their unsigned difference.
DWORD TickCount();

using TickSource = DWORD (*)();
// Replaces the tick source for tests; null restores the system's.
void SetTickSource(TickSource source);

// Seconds since the Unix epoch (UTC).
std::int64_t WallClock();

using WallClockSource = std::int64_t (*)();
// Replaces the wall clock for tests; null restores the system's.
void SetWallClockSource(WallClockSource source);

// Sleeps for the given number of milliseconds (0 yields the time slice).
void SleepMs(DWORD ms);

}  // namespace zarns
