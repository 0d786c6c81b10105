// Private copies of bitmaps for operations whose source may share pixels with
// the bitmap they change (the bitmap itself, or a view of it), and the factor
// checks the resamplers share.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "zarns/alphabitmap.h"

namespace zarns::media {

// Bytes [first, last) a record's rows span.
inline void RowSpan(const VBmpStruct* r, std::uintptr_t* first, std::uintptr_t* last) {
  const std::int64_t rowBytes = r->palette ? r->w : 2 * std::int64_t(r->w);
  const auto base = reinterpret_cast<std::uintptr_t>(r->bits);
  const std::int64_t lastRow = std::int64_t(r->pitch) * (r->h > 0 ? r->h - 1 : 0);
  *first = base + std::uintptr_t(std::min<std::int64_t>(0, lastRow));
  *last = base + std::uintptr_t(std::max<std::int64_t>(0, lastRow)) + std::uintptr_t(rowBytes);
}

// Whether two records' pixel rows share any byte.
inline bool SharePixels(const VBmpStruct* a, const VBmpStruct* b) {
  if (!a || !b || !a->bits || !b->bits) return false;
  std::uintptr_t a0, a1, b0, b1;
  RowSpan(a, &a0, &a1);
  RowSpan(b, &b0, &b1);
  return a0 < b1 && b0 < a1;
}

// A private copy of src's pixels, palette and (alpha bitmaps) levels; false
// when src has no record or memory runs out.
inline bool CopyOf(const VBitmap& src, VBitmap* copy) {
  const VBmpStruct* r = src.GetBmpStruct();
  if (!r || copy->Create(r->w, r->h, r->palette ? 1 : 0) != 0) return false;
  const std::size_t rowBytes = r->palette ? std::size_t(r->w) : 2 * std::size_t(r->w);
  for (int y = 0; y < r->h; ++y) std::memcpy((*copy)[y], src[y], rowBytes);
  if (r->palette) std::memcpy(copy->GetBmpStruct()->palette, r->palette, 512);
  auto* alphaSrc = dynamic_cast<const VAlphaBitmap*>(&src);
  auto* alphaCopy = dynamic_cast<VAlphaBitmap*>(copy);
  if (alphaSrc && alphaCopy) {
    for (int y = 0; y < r->h; ++y) std::memcpy(alphaCopy->ChannelLine(y), alphaSrc->ChannelLine(y), std::size_t(r->w));
  }
  return true;
}

// A finite positive factor.
inline bool GoodFactor(float f) { return std::isfinite(f) && f > 0; }

// trunc(side x factor), the product taken exactly; -1 when above 65535.
inline int ScaledSide(int side, float factor) {
  const double v = std::trunc(double(side) * double(factor));
  return v > 65535 ? -1 : int(v);
}

}  // namespace zarns::media
