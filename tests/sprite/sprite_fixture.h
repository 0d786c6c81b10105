// Hand-made sprites and guarded 16-bit destinations for the sprite tests.
#pragma once
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "memmgr/memmgr.h"
#include "zarns/checkptr.h"
#include "zarns/itbmp.h"
#include "zarns/memory.h"
#include "zarns/records.h"

namespace zarns::test {

// One row: a run starting at column `first` with these levels and colours.
// No levels gives the row Create leaves ({0, 0, null, null}); `empty` gives
// the loaders' empty row {1, 0, null, null}.
struct RunSpec {
  int first = 0;
  std::vector<std::uint8_t> levels;
  std::vector<std::uint16_t> colours;
  bool empty = false;
};

// Fills s (w x rows.size()) the way a loader does: one registered data block,
// all levels first, then all colours unaligned right behind them.
inline void BuildSprite(VItbmp& s, int w, const std::vector<RunSpec>& rows, DWORD userData = 255) {
  ASSERT_EQ(s.Create(w, int(rows.size())), 0u);
  VItbmpStruct* r = s.GetItbmpStruct();
  size_t n = 0;
  for (auto& row : rows) n += row.levels.size();
  r->userData = userData;
  if (n == 0) return;
  auto* block = static_cast<BYTE*>(CheckedAlloc(std::int64_t(3 * n)));
  ASSERT_NE(block, nullptr);
  r->data = block;
  r->dataSize = int(3 * n);
  size_t at = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const RunSpec& run = rows[k];
    if (run.empty) {
      r->rows[k] = VItbmpRow{1, 0, nullptr, nullptr};
      continue;
    }
    if (run.levels.empty()) continue;
    ASSERT_EQ(run.levels.size(), run.colours.size());
    VItbmpRow& row = r->rows[k];
    row.first = WORD(run.first);
    row.last = WORD(run.first + int(run.levels.size()) - 1);
    row.alpha = block + at;
    row.pixels = reinterpret_cast<VPixel*>(block + n + 2 * at);
    std::memcpy(row.alpha, run.levels.data(), run.levels.size());
    std::memcpy(block + n + 2 * at, run.colours.data(), 2 * run.colours.size());
    at += run.levels.size();
  }
}

// Colour of run pixel i of row k, read unaligned-safe.
inline std::uint16_t RunColour(const VItbmp& s, int k, int i) {
  std::uint16_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(s.GetItbmpStruct()->rows[k].pixels) + 2 * i, 2);
  return v;
}

inline bool operator==(const RunSpec& a, const RunSpec& b) {
  return a.first == b.first && a.levels == b.levels && a.colours == b.colours && a.empty == b.empty;
}

inline void PrintTo(const RunSpec& r, std::ostream* os) {
  if (r.levels.empty()) {
    *os << (r.empty ? "(empty)" : "(no data)");
    return;
  }
  *os << "run from " << r.first << " levels {";
  for (std::uint8_t a : r.levels) *os << int(a) << ",";
  *os << "} colours {" << std::hex;
  for (std::uint16_t c : r.colours) *os << "0x" << c << ",";
  *os << std::dec << "}";
}

// The rows of s as runs: a run with its levels and colours, the empty row
// {1, 0, null, null} as `empty`, any other row without data as no levels.
inline std::vector<RunSpec> ReadRuns(const VItbmp& s) {
  std::vector<RunSpec> out;
  const VItbmpStruct* r = s.GetItbmpStruct();
  if (!r) return out;
  for (int k = 0; k < r->h; ++k) {
    const VItbmpRow& row = r->rows[k];
    RunSpec run;
    if (row.alpha && row.pixels && row.first <= row.last) {
      const size_t n = size_t(row.last - row.first) + 1;
      run.first = row.first;
      run.levels.assign(row.alpha, row.alpha + n);
      run.colours.resize(n);
      std::memcpy(run.colours.data(), row.pixels, 2 * n);
    } else {
      run.empty = row.first == 1 && row.last == 0 && !row.alpha && !row.pixels;
    }
    out.push_back(run);
  }
  return out;
}

// Random rows of a w-wide sprite as loaders keep them: premultiplied colours
// (red and blue at most the level, green at most twice it), colour 0 at level
// 0, stretches of all-transparent and all-opaque pixels so that groups of
// both kinds occur; some rows empty, some without data.
inline std::vector<RunSpec> RandomRuns(std::mt19937& rng, int w, int h) {
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<RunSpec> rows(static_cast<size_t>(h));
  int streak = 0, streakLevel = 0;
  for (RunSpec& r : rows) {
    const int kind = rnd(0, 9);
    if (kind == 0) r.empty = true;
    if (kind <= 1) continue;
    r.first = rnd(0, w - 1);
    const int n = rnd(1, w - r.first);
    for (int i = 0; i < n; ++i) {
      if (streak == 0) {
        streak = rnd(1, 8);
        const int pick = rnd(0, 3);
        streakLevel = pick == 0 ? 0 : pick == 1 ? 32 : -1;
      }
      --streak;
      const int a = streakLevel >= 0 ? streakLevel : rnd(0, 32);
      r.levels.push_back(std::uint8_t(a));
      r.colours.push_back(a == 0 ? 0
                                 : std::uint16_t(std::min(rnd(0, a), 31) << 11 | std::min(rnd(0, 2 * a), 63) << 5 |
                                                 std::min(rnd(0, a), 31)));
    }
  }
  return rows;
}

// Runs attempt() with the n-th allocation from its start failing, for n = 1,
// 2, ... until it reports success (at most `limit` tries); returns how many
// tries failed. attempt checks what a failed try leaves behind itself.
template <class Attempt>
int FailAllocationsInTurn(Attempt attempt, int limit = 20) {
  for (int nth = 1; nth <= limit; ++nth) {
    bool ok;
    {
      memmgr::FailureScope scope;
      memmgr::FailNth(std::uint64_t(nth));
      ok = attempt(nth);
    }
    if (ok) return nth - 1;
  }
  return limit;
}

// A w x h 16-bit destination inside a frame of guard pixels (kGuard wide on
// every side) filled with a canary, so writes outside the bitmap show up.
class GuardedDest {
 public:
  static constexpr int kGuard = 4;
  static constexpr std::uint16_t kCanary = 0xDEAD;

  GuardedDest(int w, int h, std::uint16_t fill = 0) : w_(w), h_(h), stride_(w + 2 * kGuard) {
    buf_.assign(size_t(stride_) * size_t(h + 2 * kGuard), kCanary);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) at(x, y) = fill;
    rec = VBmpStruct{};
    rec.w = w;
    rec.h = h;
    rec.pitch = stride_ * 2;
    rec.bits = &buf_[size_t(kGuard) * size_t(stride_) + kGuard];
  }
  GuardedDest(const GuardedDest&) = delete;
  GuardedDest& operator=(const GuardedDest&) = delete;

  std::uint16_t& at(int x, int y) { return buf_[size_t(y + kGuard) * size_t(stride_) + size_t(x + kGuard)]; }
  // True when every guard pixel still holds the canary.
  bool GuardsIntact() const {
    for (int y = 0; y < h_ + 2 * kGuard; ++y)
      for (int x = 0; x < stride_; ++x) {
        const bool inside = y >= kGuard && y < h_ + kGuard && x >= kGuard && x < w_ + kGuard;
        if (!inside && buf_[size_t(y) * size_t(stride_) + size_t(x)] != kCanary) return false;
      }
    return true;
  }
  std::vector<std::uint16_t> Pixels() {
    std::vector<std::uint16_t> out;
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) out.push_back(at(x, y));
    return out;
  }
  // Runs routine with the pen at (x, y).
  DWORD Draw(DrawRoutine routine, const VItbmp& s, int x = 0, int y = 0) {
    rec.x = x;
    rec.y = y;
    return routine(reinterpret_cast<std::uintptr_t>(&rec), reinterpret_cast<std::uintptr_t>(s.GetItbmpStruct()));
  }

  VBmpStruct rec;

 private:
  int w_, h_, stride_;
  std::vector<std::uint16_t> buf_;
};

}  // namespace zarns::test
