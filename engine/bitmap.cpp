#include "zarns/bitmap.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "engine/bitmap_layout.h"
#include "engine/blit16.h"
#include "engine/blit_frame.h"
#include "engine/vtext.h"
#include "platform/gdi.h"
#include "zarns/alphabitmap.h"
#include "zarns/canvas.h"
#include "zarns/memory.h"

namespace {

using zarns::bmp::kPaletteBytes;
using zarns::bmp::ReleaseOwned;
using zarns::bmp::TakeOver;

// The shared style table. Entries are atomic so that RegisterDrawFunc on one
// thread while another draws is not a data race; relaxed order is enough
// because each entry is a self-contained routine address.
constinit std::atomic<DrawRoutine> g_styles[VBitmap::kStyleCount] = {
    &safe_blit16,             // 0 blit
    &safe_additive_blit16,    // 1 additive
    &safe_subtract_blit16,    // 2 subtract
    &safe_trans_blit16,       // 3 trans
    &safe_mask_blit16,        // 4 mask
    &safe_back_blit16,        // 5 back
    nullptr,                  // 6
    &safe_mask_trans_blit16,  // 7 mask trans
    nullptr,                  // 8
    nullptr,                  // 9
    nullptr,                  // 10
    nullptr,                  // 11
    nullptr,                  // 12
    nullptr,                  // 13
    nullptr,                  // 14
    &safe_mask_depth_blit16,  // 15 mask depth
    &safe_blit16_as_gray,     // 16 as gray
    &safe_blit16_as_highlight,  // 17 as highlight
    &safe_blit16_as_green,    // 18 as green
};

// The view, CreateEx and assignment forms below fill a plain bitmap's record.
// Reached through a VBitmap&, an alpha bitmap has a larger record whose level
// plane they would leave behind, and a canvas's record is the backing its
// blocks show: those two take their own forms or refuse.
VAlphaBitmap* AsAlpha(VBitmap* b) { return dynamic_cast<VAlphaBitmap*>(b); }
bool IsCanvas(VBitmap* b) { return dynamic_cast<VCanvas*>(b) != nullptr; }

}  // namespace

VBitmap::VBitmap() = default;
VBitmap::VBitmap(int w, int h, int paletted) { Create(w, h, paletted); }
VBitmap::VBitmap(int w, int h, void* mem, int paletted) { Create(w, h, mem, paletted); }
VBitmap::VBitmap(const VBitmap& src, int x, int y, int w, int h) { Create(src, x, y, w, h); }
VBitmap::VBitmap(const VBitmap& src) : VObject() { AssignFrom(src); }
VBitmap::VBitmap(VBitmap&& src) noexcept : VObject() { AssignFrom(src); }

VBitmap& VBitmap::operator=(const VBitmap& src) {
  AssignFrom(src);
  return *this;
}
VBitmap& VBitmap::operator=(VBitmap&& src) noexcept {
  AssignFrom(src);
  return *this;
}

VBitmap::~VBitmap() { VBitmap::Destroy(); }

int VBitmap::GetW() const { return data_ ? GetBmpStruct()->w : 0; }
int VBitmap::GetH() const { return data_ ? GetBmpStruct()->h : 0; }

DrawRoutine VBitmap::DrawFunc(DWORD style) const { return StyleTableEntry(style); }

DrawRoutine VBitmap::StyleTableEntry(DWORD style) {
  return style < kStyleCount ? g_styles[style].load(std::memory_order_relaxed) : nullptr;
}

void VBitmap::RegisterDrawFunc(DrawRoutine routine, DWORD style) {
  if (style < kStyleCount) g_styles[style].store(routine, std::memory_order_relaxed);
}

DrawRoutine VBitmap::ClearFunc() { return &clear16_kernel; }

VObjStruct* VBitmap::Duplicate(VObjectHeap* heap) const {
  const VBmpStruct* r = GetBmpStruct();
  return r ? zarns::bmp::DuplicateUnowned(*r, heap) : nullptr;
}

void VBitmap::SetUserData(DWORD data) const {
  if (VBmpStruct* r = GetBmpStruct()) r->userData = data;
}

bool VBitmap::IsCover(VPointEx<int> point) const {
  if (!VObject::IsCover(point)) return false;
  const VBmpStruct* r = GetBmpStruct();
  if (!r->bits) return false;
  // Inside the bounding box, so both fit an int.
  const int col = int(std::int64_t(point.x) + r->x);
  const int row = int(std::int64_t(point.y) + r->y);
  if (r->palette) {
    const std::uint8_t index = *zarns::blit::PixelAt(*r, col, row, 1);
    return r->palette[index] != kColorKey;
  }
  return zarns::blit::Load16(zarns::blit::PixelAt(*r, col, row, 2)) != kColorKey;
}

DWORD VBitmap::Create(int w, int h, void* mem, int paletted) {
  std::int32_t pitch;
  std::int64_t bytes;
  VBmpStruct* r = RecordForLayout(w, h, paletted, &pitch, &bytes);
  if (!r) return bCRT;
  r->bits = mem;
  // The palette follows the pixels in the caller's memory; with no memory
  // there is no palette either (a non-null palette is the 8-bit mark).
  r->palette = (paletted && mem)
                   ? reinterpret_cast<WORD*>(static_cast<std::uint8_t*>(mem) + std::int64_t(pitch) * h)
                   : nullptr;
  return 0;
}

DWORD VBitmap::Create(int w, int h, int paletted) {
  std::int32_t pitch;
  std::int64_t bytes;
  VBmpStruct* r = RecordForLayout(w, h, paletted, &pitch, &bytes);
  if (!r) return bCRT;
  void* block = CheckedAlloc(bytes);
  WORD* palette = (block && paletted) ? static_cast<WORD*>(CheckedAlloc(kPaletteBytes)) : nullptr;
  MemoryOwner* owner = (block && (!paletted || palette)) ? NewPixelOwner(block) : nullptr;
  if (!owner) {
    CheckedFree(palette);
    CheckedFree(block);
    Destroy();
    return bCRT;
  }
  r->bits = block;
  r->owner = owner;
  r->ownedPalette = palette;
  r->palette = palette;
  return 0;
}

DWORD VBitmap::CreateEx(int w, int h, void* mem, int paletted) {
  if (AsAlpha(this)) return bTYP;  // its own CreateEx takes the levels too
  if (IsCanvas(this)) return eERR;
  const std::int64_t pitch = paletted ? std::int64_t(w) : 2 * std::int64_t(w);
  if (w < 0 || h < 0 || pitch * h > INT32_MAX) {
    Destroy();
    return bCRT;
  }
  VBmpStruct* r = RecordForCreate();
  if (!r) return bCRT;
  zarns::bmp::ResetLayout(r, w, h, std::int32_t(pitch));
  if (paletted && !zarns::bmp::AllocOwnPalette(r)) {
    Destroy();
    return bCRT;
  }
  r->bits = mem;
  return 0;
}

DWORD VBitmap::Create(const VBitmap& src, int x, int y, int w, int h) {
  if (VAlphaBitmap* alpha = AsAlpha(this)) {
    // Only an alpha bitmap has levels for an alpha view to show.
    const auto* alphaSrc = dynamic_cast<const VAlphaBitmap*>(&src);
    return alphaSrc ? alpha->Create(*alphaSrc, x, y, w, h) : bTYP;
  }
  if (IsCanvas(this)) return eERR;
  // The view is worked out from src before anything of this bitmap is
  // released, so a view of itself (or of its own view) is read intact.
  const VBmpStruct* s = src.GetBmpStruct();
  VBmpStruct view{};
  std::int64_t col, row;
  if (zarns::bmp::ClipView(s, x, y, w, h, &view, &col, &row)) {
    view.bits = static_cast<std::uint8_t*>(s->bits) + row * s->pitch + col * (s->palette ? 1 : 2);
  }
  VBmpStruct* r = zarns::bmp::RecordIn<VBmpStruct>(data_);
  if (!r) return bCRT;
  // A view of this bitmap (or of a view of it) keeps the block it shows
  // alive: the result is a crop in place.
  TakeOver(r, &view);
  return 0;
}

void VBitmap::AssignFrom(const VBitmap& src) {
  if (&src == this) return;
  if (VAlphaBitmap* alpha = AsAlpha(this)) {
    // A plain source has no levels to hand over: nothing moves.
    if (const auto* alphaSrc = dynamic_cast<const VAlphaBitmap*>(&src)) *alpha = *alphaSrc;
    return;
  }
  if (IsCanvas(this)) return;
  VBmpStruct* s = src.GetBmpStruct();
  if (s == GetBmpStruct()) return;  // two handles on one record: nothing to move
  if (!s) {
    Destroy();
    return;
  }
  VBmpStruct* r = zarns::bmp::RecordIn<VBmpStruct>(data_);
  if (!r) return;  // no record; src keeps what it owns
  TakeOver(r, s);
}

VBmpStruct* VBitmap::RecordForCreate() {
  VBmpStruct* r = zarns::bmp::RecordIn<VBmpStruct>(data_);
  if (r) ReleaseOwned(r);
  return r;
}

VBmpStruct* VBitmap::RecordForLayout(int w, int h, int paletted, std::int32_t* pitch, std::int64_t* bytes) {
  if (!zarns::bmp::PaddedLayout(w, h, paletted != 0, pitch, bytes)) {
    Destroy();
    return nullptr;
  }
  VBmpStruct* r = RecordForCreate();
  if (r) zarns::bmp::ResetLayout(r, w, h, *pitch);
  return r;
}

VBitmap* VBitmap::SubBitmap(int x, int y, int w, int h) const {
  VBitmap* view = new VBitmap(*this, x, y, w, h);
  // A view whose record could not be had is no view: the caller gets null.
  if (view && !view->IsValid()) {
    delete view;
    return nullptr;
  }
  return view;
}

void VBitmap::Destroy() {
  VBmpStruct* r = GetBmpStruct();
  if (!r) return;
  ReleaseOwned(r);
  VDelete(r);  // records are plain data from VNew
  data_ = nullptr;
}

DWORD VBitmap::Draw(const VObject& src, DWORD style) {
  const DrawRoutine routine = src.DrawFunc(style);
  if (!routine) return bUBT;
  if (!data_ || !src.GetData()) return 0;
  return routine(reinterpret_cast<std::uintptr_t>(data_), reinterpret_cast<std::uintptr_t>(src.GetData()));
}

int VBitmap::GetSize() const {
  const std::int64_t size = zarns::bmp::PaddedPitch(GetW(), false) * GetH() + 63;
  return int(std::min<std::int64_t>(size, INT_MAX));
}

DWORD VBitmap::Clear(VPixel c) {
  if (!data_) return 0;
  return clear16_kernel(reinterpret_cast<std::uintptr_t>(data_), c.value);
}

DWORD VBitmap::Draw(const char* text, VPixel color) {
  VBmpStruct* r = GetBmpStruct();
  if (!r) return 0;
  SetUserData(color.value);  // through the virtual slot; the glyphs are drawn in what it stored
  zarns::DrawFixedText(*r, r->x, r->y, text, WORD(r->userData));
  return 0;
}

namespace {

// The header every output call sends: 16 bits per pixel, 5-6-5 masks, rows
// top-down. Built per call rather than patched in a process-wide header, so
// output from two threads cannot mix up each other's sizes.
DWORD SendRows(HDC hdc, int x, int y, int w, int rows, int xSrc, const VBmpStruct& r, std::uintptr_t bits) {
  const zarns::Dib565 dib = zarns::MakeDib565(r.pitch >> 1, rows);
  const int sent = zarns::SetDIBitsToDevice(hdc, x, y, DWORD(w), DWORD(rows), xSrc, 0, 0, UINT(rows),
                                            reinterpret_cast<const void*>(bits), dib.Info(), zarns::DIB_RGB_COLORS);
  return sent ? 0 : gBLT;
}

}  // namespace

// The record's pixels are columns xSrc onward of rows that start xSrc pixels
// further left (a canvas block passes its column in the backing, so whole
// backing rows are described and only the block's columns are read).
DWORD VBitmap::Blit2DC(HDC hdc, int x, int y, int xSrc) const {
  const VBmpStruct* r = GetBmpStruct();
  if (!r) return 0;
  // An 8-bit bitmap's rows are half as long as 16-bit rows: sending them
  // would read past its block.
  if (r->palette || !r->bits) return gBLT;
  const std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(r->bits) - 2 * std::uintptr_t(std::int64_t(xSrc));
  return SendRows(hdc, x, y, r->w, r->h, xSrc, *r, bits);
}

DWORD VBitmap::Blit2DC(HDC hdc, int x, int y, int xSrc, int ySrc, int w, int h) const {
  const VBmpStruct* r = GetBmpStruct();
  if (!r) return 0;
  if (r->palette || !r->bits) return gBLT;
  // Only the bitmap's own pixels are sent: the rectangle is clipped to it
  // (the destination moves with a cut left or top edge); nothing is left to
  // send when it misses the bitmap.
  const std::int64_t x0 = std::max<std::int64_t>(xSrc, 0);
  const std::int64_t y0 = std::max<std::int64_t>(ySrc, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(xSrc) + w, r->w);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(ySrc) + h, r->h);
  if (x1 <= x0 || y1 <= y0) return 0;
  const std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(zarns::blit::PixelAt(*r, 0, int(y0), 2));
  return SendRows(hdc, int(x + (x0 - xSrc)), int(y + (y0 - ySrc)), int(x1 - x0), int(y1 - y0), int(x0), *r, bits);
}
