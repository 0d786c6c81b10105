// Layout and ownership helpers shared by the bitmap family (plain and alpha
// bitmaps): the padded layout of an allocating Create, a record's create and
// view steps, and which blocks a record owns.
#pragma once
#include <algorithm>
#include <climits>
#include <cstdint>

#include "engine/checkptr_internal.h"
#include "zarns/memory.h"
#include "zarns/object.h"
#include "zarns/records.h"

namespace zarns::bmp {

// An owned palette: 256 RGB565 entries.
constexpr std::int64_t kPaletteBytes = 512;

// Bytes per row of the allocating layout: rows padded to 8 bytes (16-bit) or
// 4 bytes (8-bit).
inline std::int64_t PaddedPitch(std::int64_t w, bool paletted) {
  return paletted ? ((w + 3) & ~std::int64_t(3)) : ((2 * w + 7) & ~std::int64_t(7));
}

// Pitch and block size of the allocating layout: padded rows plus 7 or 3
// spare bytes. Computed in 64 bits; false for negative sizes or anything a
// 32-bit offset cannot reach.
inline bool PaddedLayout(int w, int h, bool paletted, std::int32_t* pitch, std::int64_t* bytes) {
  if (w < 0 || h < 0) return false;
  const std::int64_t p = PaddedPitch(w, paletted);
  const std::int64_t total = p * h + (paletted ? 3 : 7);
  if (p > INT32_MAX || total > INT32_MAX) return false;
  *pitch = std::int32_t(p);
  *bytes = total;
  return true;
}

// The record `slot` holds, or a new zeroed one stored there; null (the slot
// left empty) when out of memory.
template <class Record>
Record* RecordIn(VObjStruct*& slot) {
  if (!slot) slot = new Record();  // the record's own noexcept operator new
  return static_cast<Record*>(slot);
}

// Lays r out for a create step: w x h at `pitch`, hot spot (0, 0), and no
// pixels or palette yet. The user data stays.
inline void ResetLayout(VBmpStruct* r, int w, int h, std::int32_t pitch) {
  r->x = 0;
  r->y = 0;
  r->w = w;
  r->h = h;
  r->pitch = pitch;
  r->bits = nullptr;
  r->palette = nullptr;
}

// Gives r a new registered palette of its own; false when out of memory.
inline bool AllocOwnPalette(VBmpStruct* r) {
  r->ownedPalette = static_cast<WORD*>(CheckedAlloc(kPaletteBytes));
  r->palette = r->ownedPalette;
  return r->ownedPalette != nullptr;
}

// The part of a view of s's rectangle (x, y, w, h) that does not depend on
// the pixel layout: a part cut off on the left or top becomes the hot spot,
// the size is clipped to s, and pitch, palette and user data are s's. *col
// and *row get the first column and row of s the view shows. False, leaving
// *view untouched, when the rectangle misses s or s has no pixels.
inline bool ClipView(const VBmpStruct* s, int x, int y, int w, int h, VBmpStruct* view, std::int64_t* col,
                     std::int64_t* row) {
  if (!s || !s->bits || x >= s->w || y >= s->h) return false;
  std::int64_t vx = x, vy = y, vw = w, vh = h, hx = 0, hy = 0;
  if (vx < 0) {
    vw += vx;
    hx = vx;
    vx = 0;
  }
  if (vy < 0) {
    vh += vy;
    hy = vy;
    vy = 0;
  }
  if (vw <= 0 || vh <= 0) return false;
  view->x = std::int32_t(hx);
  view->y = std::int32_t(hy);
  view->w = std::int32_t(std::min<std::int64_t>(vw, s->w - vx));
  view->h = std::int32_t(std::min<std::int64_t>(vh, s->h - vy));
  view->pitch = s->pitch;
  view->palette = s->palette;
  view->userData = s->userData;
  *col = vx;
  *row = vy;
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

// Releases r's pixel owner and owned palette, except those passed to keep,
// and clears both fields.
inline void ReleaseOwned(VBmpStruct* r, const MemoryOwner* keepOwner = nullptr, const WORD* keepPalette = nullptr) {
  if (r->owner != keepOwner) ReleaseOwner(r->owner);
  if (r->ownedPalette != keepPalette) CheckedFree(r->ownedPalette);
  r->owner = nullptr;
  r->ownedPalette = nullptr;
}

// r (not s) takes on what s describes, plain bitmap fields only: s's own
// pixel owner and palette move to r and s keeps pointers only; where s owns
// none but shows r's own (s is a view of r, a crop in place) r keeps those;
// the rest of what r owned is released.
inline void TakeOver(VBmpStruct* r, VBmpStruct* s) {
  MemoryOwner* owner = s->owner ? s->owner : (InOwnBlock(r, s->bits) ? r->owner : nullptr);
  WORD* palette = s->ownedPalette ? s->ownedPalette
                                  : ((s->palette && s->palette == r->ownedPalette) ? r->ownedPalette : nullptr);
  ReleaseOwned(r, owner, palette);
  *r = *s;
  r->owner = owner;
  r->ownedPalette = palette;
  s->owner = nullptr;
  s->ownedPalette = nullptr;
}

// A copy of r in a frame heap that owns nothing: the drawable keeps its blocks.
template <class Record>
Record* DuplicateUnowned(const Record& r, VObjectHeap* heap) {
  Record* copy = DuplicateRecord(r, heap);
  if (copy) {
    copy->owner = nullptr;
    copy->ownedPalette = nullptr;
  }
  return copy;
}

// The alpha bitmap's frame copy: owns neither blocks nor the alpha plane.
inline VAlphaBmpStruct* DuplicateAlphaUnowned(const VAlphaBmpStruct& r, VObjectHeap* heap) {
  VAlphaBmpStruct* copy = DuplicateUnowned(r, heap);
  if (copy) copy->ownedAlpha = nullptr;  // the plane stays with the drawable too
  return copy;
}

}  // namespace zarns::bmp
