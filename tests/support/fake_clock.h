// A tick counter and wall clock the test moves by hand.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace zarns::test {

// The installed sources are lambdas that capture nothing, so they read only these globals; a
// second FakeClock would overwrite them.
inline std::atomic<DWORD> g_fakeTick{0};
inline std::atomic<std::int64_t> g_fakeWall{0};

class FakeClock {
 public:
  explicit FakeClock(DWORD startTick = 5000, std::int64_t wall = 1706702400 /* 2024-01-31 12:00Z */) {
    // The values are stored before the sources are installed, so the first read already sees them.
    g_fakeTick = startTick;
    g_fakeWall = wall;
    SetTickSource([] { return g_fakeTick.load(); });
    SetWallClockSource([] { return g_fakeWall.load(); });
  }
  ~FakeClock() {
    SetTickSource(nullptr);
    SetWallClockSource(nullptr);
  }
  // A copy's destructor would clear the sources while the original still lives.
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Advance(DWORD ms) { g_fakeTick += ms; }
  void SetTick(DWORD t) { g_fakeTick = t; }
  void SetWall(std::int64_t seconds) { g_fakeWall = seconds; }
};

}  // namespace zarns::test
