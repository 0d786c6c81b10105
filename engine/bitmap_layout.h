// Layout and ownership helpers shared by the bitmap family (plain and alpha
// bitmaps): the padded layout of an allocating Create, and whether a pointer
// lies in a block a record owns.
#pragma once
#include <algorithm>
#include <climits>
#include <cstdint>

#include "engine/checkptr_internal.h"
#include "zarns/records.h"

namespace zarns::bmp {

// Pitch and block size of the allocating layout: rows padded to 8 bytes
// (16-bit) or 4 bytes (8-bit), plus 7 or 3 spare bytes. Computed in 64 bits;
// false for negative sizes or anything a 32-bit offset cannot reach.
inline bool PaddedLayout(int w, int h, bool paletted, std::int32_t* pitch, std::int64_t* bytes) {
  if (w < 0 || h < 0) return false;
  const std::int64_t p = paletted ? ((std::int64_t(w) + 3) & ~std::int64_t(3))
                                  : ((2 * std::int64_t(w) + 7) & ~std::int64_t(7));
  const std::int64_t total = p * h + (paletted ? 3 : 7);
  if (p > INT32_MAX || total > INT32_MAX) return false;
  *pitch = std::int32_t(p);
  *bytes = total;
  return true;
}

// True when p lies in an owned block that starts at `block` and whose rows
// run from `first` on for `extent` bytes (a record's rows plus the spare
// bytes). A record cropped in place still starts inside its block, so this
// also finds views of views.
inline bool InBlock(const void* block, const void* first, std::int64_t extent, const void* p) {
  if (!block || !first || !p) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return at >= start && at < reinterpret_cast<std::uintptr_t>(first) + std::uint64_t(extent);
}

// True when p lies in the pixel block r owns (a view of r, or of a view of
// r, also one made before r was cropped in place). The block's registered
// range gives its exact end; a block the registry does not hold falls back
// to r's own rows.
inline bool InOwnBlock(const VBmpStruct* r, const void* p) {
  if (!r || !r->owner || !p) return false;
  const int known = CheckPtrRangeContains(r->owner->block, p);
  if (known >= 0) return known == 1;
  return InBlock(r->owner->block, r->bits, std::int64_t(std::max(r->h, 0)) * std::max(r->pitch, 0) + 8, p);
}

}  // namespace zarns::bmp
