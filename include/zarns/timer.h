// The frame timer: a tick clock in tenths of a millisecond for frame pacing,
// and a cycle counter between Start and Stop. The first timer built in the
// process calibrates the processor clock once and publishes it in the two
// statics for the host (the library never reads them).
#pragma once
#include <cstdint>

#include "zarns/export.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

class ZARNS_API VTimer {
 public:
  // Processor cycles per tenth of a second (MHz x 100,000); 0 until set.
  static DWORD s_Cycle;
  // Processor cycles per 0.1 ms (MHz x 100); 0 until set.
  static DWORD s_CP10K;

  // Calibrates once per process (whatever the result), then starts the tick
  // clock at 0.
  VTimer();
  VTimer(const VTimer&) = default;
  VTimer& operator=(const VTimer&) = default;

  // Raises the calling thread to time-critical priority and reads the cycle
  // counter. Start and Stop run on the same thread.
  void Start();
  // Cycles since Start in units of 16, or 0 when that does not fit 32 bits;
  // restores the thread's priority.
  DWORD Stop();

  // Tenths of a millisecond since the base, modulo 2^32 (callers may read it
  // as a signed value).
  DWORD GetTime() const;
  // Base := now + offset, so GetTime reads -offset right afterwards.
  void Reset(int offset = 0);

  // Measures the processor clock against the performance counter, sets both
  // statics from the truncated megahertz and returns the rounded megahertz;
  // 0 with the statics unchanged when there is no performance counter.
  static int CPU();
  // Sets the statics from a clock the host knows.
  static void SetCpu(DWORD mhz);

 private:
  std::int32_t savedPriority = 0;
  HANDLE thread = nullptr;
  std::uint64_t startCycles = 0;
  DWORD baseTime = 0;
};

ZARNS_API_END
