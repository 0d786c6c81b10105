// The rule the picture loaders share for the bitmap they fill: create it
// (through the virtual Create) when it has no record, otherwise fill the
// record as it is, clipped to its size; a paletted record takes no 16-bit
// pixels.
#pragma once
#include <algorithm>
#include <cstdint>

#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"

namespace zarns::media {

// Creates the bitmap as a 16-bit w x h one; an alpha bitmap's new plane is
// set opaque, so nothing uninitialised is ever drawn.
inline DWORD CreateOpaque(VBitmap* bmp, int w, int h) {
  if (const DWORD rc = bmp->Create(w, h, 0)) return rc;
  if (auto* alpha = dynamic_cast<VAlphaBitmap*>(bmp)) alpha->ClearChannel(32);
  return 0;
}

struct Target {
  int w = 0, h = 0;      // the part of the picture that is written
  bool created = false;  // this call made the record
};

// Target rule of the loaders that create only when there is no record.
// 0, the code of Create, or bTYP for a paletted record.
inline DWORD PrepareTarget(VBitmap* bmp, int w, int h, Target* t) {
  const VBmpStruct* r = bmp->GetBmpStruct();
  if (!r) {
    if (const DWORD rc = CreateOpaque(bmp, w, h)) return rc;
    *t = Target{w, h, true};
    return 0;
  }
  if (r->palette) return bTYP;
  *t = Target{std::min(w, r->w), std::min(h, r->h), false};
  return 0;
}

// Row y of a 16-bit record.
inline std::uint16_t* Row16(const VBitmap& bmp, int y) { return reinterpret_cast<std::uint16_t*>(bmp[y]); }

}  // namespace zarns::media
