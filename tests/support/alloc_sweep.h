// Allocation-failure sweep: an operation runs once to count the allocations
// it makes, then once for every N with the N-th of them failing, each time
// from a fresh state. Every run must end (without a crash) in either an error
// result or exactly the full result, having given every block back to the
// allocator and removed every range it registered; the sanitizer build's
// leak check covers what does not go through the allocator.
//
// The run is a callable taking a FailurePoint& and returning
// std::optional<Result>: it builds its fresh state, calls Arm() right before
// the operation and Disarm() right after it (so only the operation's
// allocations are counted and failed), then returns std::nullopt when the
// operation reported an error (checking the code it gave) or a snapshot of
// what it produced. Snapshots are compared with ==, or with the accept
// predicate given for operations whose documented outcome is looser.
//
//   SweepAllocationFailures([](FailurePoint& point) -> std::optional<Layout> {
//     VBitmap b;
//     point.Arm();
//     const DWORD r = b.Create(5, 3, 1);
//     point.Disarm();
//     if (r != 0) { EXPECT_EQ(r, bCRT); return std::nullopt; }
//     return LayoutOf(b);
//   });
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "memmgr.h"
#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/checkptr.h"

namespace zarns::test {

// Brackets the part of a run whose allocations the sweep counts and fails.
class FailurePoint {
 public:
  explicit FailurePoint(std::uint64_t nth) : nth_(nth) {}
  ~FailurePoint() { memmgr::ClearFailures(); }
  FailurePoint(const FailurePoint&) = delete;
  FailurePoint& operator=(const FailurePoint&) = delete;

  // Right before the operation (once per run).
  void Arm() {
    if (armed_) return;
    armed_ = true;
    startCalls_ = Calls();
    startFailures_ = memmgr::GetStats().failures;
    if (nth_) memmgr::FailNth(nth_);
  }
  // Right after it; a run that returns without calling it is disarmed then.
  void Disarm() {
    if (!armed_ || disarmed_) return;
    memmgr::ClearFailures();
    disarmed_ = true;
    calls_ = Calls() - startCalls_;
    injected_ = memmgr::GetStats().failures != startFailures_;
  }

  bool armed() const { return armed_; }
  // Allocation requests between Arm and Disarm, failed ones included.
  std::uint64_t calls() const { return calls_; }
  // Whether the failure was reached (a run may make fewer requests than N).
  bool injected() const { return injected_; }

 private:
  static std::uint64_t Calls() {
    const memmgr::Stats s = memmgr::GetStats();
    return s.allocations + s.reallocations + s.failures;
  }

  std::uint64_t nth_;
  bool armed_ = false;
  bool disarmed_ = false;
  std::uint64_t startCalls_ = 0;
  std::uint64_t startFailures_ = 0;
  std::uint64_t calls_ = 0;
  bool injected_ = false;
};

namespace sweep_detail {

struct Balance {
  std::int64_t blocks;  // allocated and not yet freed
  int ranges;           // registered
  static Balance Now() {
    const memmgr::Stats s = memmgr::GetStats();
    return Balance{std::int64_t(s.allocations) - std::int64_t(s.frees), ZCheckPtrTable::Count()};
  }
};

// At most this many faulty failure points are reported per sweep.
constexpr int kReportLimit = 5;

}  // namespace sweep_detail

// Runs the sweep; returns the number of allocations the operation makes (the
// failure points swept), 0 when the full run already went wrong.
template <class Run, class Accept>
std::uint64_t SweepAllocationFailures(Run&& run, Accept&& accept) {
  using Result = std::invoke_result_t<Run&, FailurePoint&>;
  using sweep_detail::Balance;
  memmgr::ClearFailures();

  std::uint64_t steps = 0;
  Result full;
  {
    SCOPED_TRACE("full run");
    const Balance before = Balance::Now();
    {
      FailurePoint point(0);
      full = run(point);
      point.Disarm();
      if (!point.armed()) {
        ADD_FAILURE() << "the run never called Arm()";
        return 0;
      }
      steps = point.calls();
    }
    const Balance after = Balance::Now();
    EXPECT_EQ(after.blocks, before.blocks) << "blocks not given back";
    EXPECT_EQ(after.ranges, before.ranges) << "ranges left registered";
    if (!full) {
      ADD_FAILURE() << "the full run reported an error";
      return 0;
    }
  }

  int faults = 0;
  for (std::uint64_t n = 1; n <= steps && faults < sweep_detail::kReportLimit; ++n) {
    const std::string where = "allocation " + std::to_string(n) + " of " + std::to_string(steps) + " fails";
    SCOPED_TRACE(where);
    const Balance before = Balance::Now();
    Result got;
    {
      FailurePoint point(n);
      got = run(point);
      point.Disarm();
    }
    const Balance after = Balance::Now();
    bool fault = false;
    if (got && !accept(*full, *got)) {
      ADD_FAILURE() << "neither an error nor the full result";
      fault = true;
    }
    if (after.blocks != before.blocks) {
      ADD_FAILURE() << after.blocks - before.blocks << " block(s) not given back";
      fault = true;
    }
    if (after.ranges != before.ranges) {
      ADD_FAILURE() << after.ranges - before.ranges << " range(s) left registered";
      fault = true;
    }
    faults += fault;
  }
  if (faults == sweep_detail::kReportLimit) ADD_FAILURE() << "sweep stopped after " << faults << " faulty points";
  return steps;
}

template <class Run>
std::uint64_t SweepAllocationFailures(Run&& run) {
  return SweepAllocationFailures(run, [](const auto& full, const auto& got) { return full == got; });
}

// Snapshots for results that are bitmaps: every pixel row (16-bit values, or
// index bytes widened, and the palette), the size and the hot spot.
struct BitmapImage {
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<std::uint16_t> pixels;
  std::vector<std::uint16_t> palette;
  bool operator==(const BitmapImage&) const = default;
};

inline BitmapImage ImageOf(const VBitmap& b) {
  BitmapImage image;
  const VBmpStruct* r = b.GetBmpStruct();
  if (!r) return image;
  image.x = r->x;
  image.y = r->y;
  image.w = r->w;
  image.h = r->h;
  if (!r->bits) return image;
  for (int row = 0; row < r->h; ++row) {
    const auto* line = static_cast<const std::uint8_t*>(r->bits) + std::int64_t(row) * r->pitch;
    for (int col = 0; col < r->w; ++col) {
      std::uint16_t v;
      if (r->palette) {
        v = line[col];
      } else {
        std::memcpy(&v, line + 2 * col, 2);
      }
      image.pixels.push_back(v);
    }
  }
  if (r->palette) image.palette.assign(r->palette, r->palette + 256);
  return image;
}

// The level plane of an alpha bitmap, row after row; empty without one.
inline std::vector<std::uint8_t> LevelsOf(const VAlphaBitmap& a) {
  std::vector<std::uint8_t> levels;
  if (a.GetBmpStruct() && a.ChannelLine(0))
    for (int y = 0; y < a.GetH(); ++y) levels.insert(levels.end(), a.ChannelLine(y), a.ChannelLine(y) + a.GetW());
  return levels;
}

// A bitmap as the sweeps compare it: its pixels, and its level plane when it
// is an alpha bitmap (empty otherwise).
struct Picture {
  BitmapImage image;
  std::vector<std::uint8_t> levels;
  bool operator==(const Picture&) const = default;
};

inline Picture PictureOf(const VBitmap& b) {
  Picture p{ImageOf(b), {}};
  if (const auto* a = dynamic_cast<const VAlphaBitmap*>(&b)) p.levels = LevelsOf(*a);
  return p;
}

}  // namespace zarns::test
