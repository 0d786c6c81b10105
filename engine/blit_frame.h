// Placement and clipping shared by every bitmap-to-bitmap draw routine
// (plain and alpha): a source is drawn with its top-left at
// (pen x - hot x, pen y - hot y) of the destination and cut to the part that
// lies inside both bitmaps.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zarns/records.h"

namespace zarns::blit {

// The overlap of a placed source with its destination.
struct Clip {
  int srcX, srcY;  // first source column and row drawn
  int dstX, dstY;  // the destination pixel they land on
  int w, h;        // columns and rows, both > 0 when Place succeeds
};

// Computes the overlap; false when nothing overlaps (including any empty or
// negative size on either side). The placement is done in 64 bits so that
// pens and hot spots near the integer limits cannot overflow.
inline bool Place(const VBmpStruct& dst, const VBmpStruct& src, Clip* clip) {
  if (src.w <= 0 || src.h <= 0 || dst.w <= 0 || dst.h <= 0) return false;
  const std::int64_t ox = std::int64_t(dst.x) - src.x;
  const std::int64_t oy = std::int64_t(dst.y) - src.y;
  const std::int64_t x0 = std::max<std::int64_t>(ox, 0);
  const std::int64_t x1 = std::min<std::int64_t>(ox + src.w, dst.w);
  const std::int64_t y0 = std::max<std::int64_t>(oy, 0);
  const std::int64_t y1 = std::min<std::int64_t>(oy + src.h, dst.h);
  if (x0 >= x1 || y0 >= y1) return false;
  clip->dstX = int(x0);
  clip->dstY = int(y0);
  clip->srcX = int(x0 - ox);
  clip->srcY = int(y0 - oy);
  clip->w = int(x1 - x0);
  clip->h = int(y1 - y0);
  return true;
}

// Address of pixel (x, y) of a record with the given bytes per pixel.
inline std::uint8_t* PixelAt(const VBmpStruct& r, int x, int y, int bytesPerPixel) {
  return static_cast<std::uint8_t*>(r.bits) + static_cast<std::ptrdiff_t>(y) * r.pitch +
         static_cast<std::ptrdiff_t>(x) * bytesPerPixel;
}

// Pixels may sit at any address (caller memory, odd views of 8-bit rows):
// access them bytewise-safe; compilers turn these into plain moves.
inline std::uint16_t Load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// d = f(s, d) for each of the n 16-bit pixels of a row.
template <class F>
inline void MapRow16(std::uint8_t* d, const std::uint8_t* s, int n, F f) {
  for (int i = 0; i < n; ++i) Store16(d + 2 * i, f(Load16(s + 2 * i), Load16(d + 2 * i)));
}

// Calls row(dstRow, srcRow, n, srcRowIndex) for each clipped row, top to
// bottom; n is the clipped width, srcRowIndex the source row drawn (for
// planes beside the pixels, such as an alpha plane). The row addresses are
// stepped by the pitches, not recomputed.
template <class RowOp>
inline void ForEachRow(const Clip& c, const VBmpStruct& dst, int dstBytesPerPixel, const VBmpStruct& src,
                       int srcBytesPerPixel, RowOp&& row) {
  std::uint8_t* d = PixelAt(dst, c.dstX, c.dstY, dstBytesPerPixel);
  std::uint8_t* s = PixelAt(src, c.srcX, c.srcY, srcBytesPerPixel);
  const std::ptrdiff_t dstPitch = dst.pitch, srcPitch = src.pitch;
  for (int j = 0; j < c.h; ++j) {
    row(d, s, c.w, c.srcY + j);
    if (j + 1 < c.h) {  // no address past the last row is formed
      d += dstPitch;
      s += srcPitch;
    }
  }
}

}  // namespace zarns::blit
