// Builds the runs and the data block of a sprite that Create(w, h) has just
// given a row table, from a picture read in two passes: the first finds each
// row's run (first to last visible column) and the total run length n, the
// second fills a registered block of n levels followed by n colours, rows in
// the order the source visits them. A source supplies:
//
//   static constexpr bool kSequential;   // true: every pixel must be read, in order
//   void Rewind();                       // back to the first pixel
//   int RowOf(int k) const;              // sprite row of the k-th row visited
//   bool Next(int k, int x, Pixel& p);   // false: the data ended or is malformed
//   bool Visible(const Pixel& p) const;
//   void Convert(const Pixel& p, std::uint8_t* level, std::uint16_t* colour) const;
#pragma once
#include <cstdint>

#include "sprite/frame.h"
#include "zarns/checkptr.h"
#include "zarns/itbmp.h"
#include "zarns/memory.h"

namespace zarns::sprite {

enum class BuildResult { kOk, kBadData, kNoMemory };

// The largest data block a record can describe (dataSize is 32-bit).
constexpr std::int64_t kMaxDataSize = 0x7FFFFFFF;

inline void SetEmptyRow(VItbmpRow& row) { row = VItbmpRow{1, 0, nullptr, nullptr}; }
// A row with a run to draw or copy: both pointers set and first <= last.
inline bool RowHasRun(const VItbmpRow& row) { return row.alpha && row.pixels && row.first <= row.last; }
// Pixels in the row's run; 0 for a row without one.
inline std::int64_t RunLength(const VItbmpRow& row) {
  return RowHasRun(row) ? std::int64_t(row.last) - row.first + 1 : 0;
}

template <class Source>
BuildResult BuildRuns(VItbmpStruct* rec, Source& source) {
  using Pixel = typename Source::Pixel;
  const int w = rec->w, h = rec->h;
  std::int64_t n = 0;

  source.Rewind();
  for (int k = 0; k < h; ++k) {
    VItbmpRow& row = rec->rows[source.RowOf(k)];
    int first = -1, last = -1;
    for (int x = 0; x < w; ++x) {
      Pixel p;
      if (!source.Next(k, x, p)) return BuildResult::kBadData;
      if (source.Visible(p)) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first < 0) {
      SetEmptyRow(row);
    } else {
      row = VItbmpRow{WORD(first), WORD(last), nullptr, nullptr};
      n += last - first + 1;
    }
  }

  // A wholly transparent picture has no block at all.
  if (n == 0) return BuildResult::kOk;
  if (3 * n > kMaxDataSize) return BuildResult::kNoMemory;
  auto* block = static_cast<std::uint8_t*>(CheckedAlloc(3 * n));
  if (!block) return BuildResult::kNoMemory;
  rec->data = block;
  rec->dataSize = std::int32_t(3 * n);

  std::uint8_t* levels = block;
  unsigned char* colours = block + n;
  source.Rewind();
  for (int k = 0; k < h; ++k) {
    VItbmpRow& row = rec->rows[source.RowOf(k)];
    const bool hasRun = row.first <= row.last;
    if (hasRun) {
      row.alpha = levels;
      row.pixels = reinterpret_cast<VPixel*>(colours);
    }
    const int from = Source::kSequential || !hasRun ? 0 : row.first;
    const int to = Source::kSequential ? w - 1 : hasRun ? row.last : -1;
    for (int x = from; x <= to; ++x) {
      Pixel p;
      source.Next(k, x, p);  // cannot fail: the first pass read the same bytes
      if (!hasRun || x < row.first || x > row.last) continue;
      std::uint16_t colour = 0;
      source.Convert(p, levels++, &colour);
      Store16(colours, colour);
      colours += 2;
    }
  }
  return BuildResult::kOk;
}

// A picture held as a plane of levels and a plane of colours; visible where
// the level is not 0. Colours are copied as they are, levels clamped to 32
// (opaque): a plane may hold larger values, which no sprite mode can draw.
struct PlaneSource {
  struct Pixel {
    std::uint8_t level;
    std::uint16_t colour;
  };
  static constexpr bool kSequential = false;

  const std::uint8_t* levels;
  std::ptrdiff_t levelPitch;
  const unsigned char* colours;
  std::ptrdiff_t colourPitch;

  void Rewind() {}
  int RowOf(int k) const { return k; }
  bool Next(int k, int x, Pixel& p) const {
    p.level = levels[k * levelPitch + x];
    p.colour = Load16(colours + k * colourPitch + 2 * std::ptrdiff_t(x));
    return true;
  }
  bool Visible(const Pixel& p) const { return p.level != 0; }
  void Convert(const Pixel& p, std::uint8_t* level, std::uint16_t* colour) const {
    *level = p.level < 32 ? p.level : 32;
    *colour = p.colour;
  }
};

}  // namespace zarns::sprite
