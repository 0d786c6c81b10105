#include "zarns/alphabitmap.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/alpha_blit.h"
#include "engine/bitmap_layout.h"
#include "engine/pixel565.h"
#include "zarns/checkptr.h"
#include "zarns/memory.h"

namespace {

using zarns::bmp::kPaletteBytes;

// The alpha bitmap's own style table, fixed at build time. Empty entries fall
// back to the shared bitmap table (registered routines included).
constexpr DrawRoutine kAlphaStyles[VBitmap::kStyleCount] = {
    &safe_alpha_blit,               // 0 alpha blit
    nullptr,                        // 1
    nullptr,                        // 2
    &safe_alpha_trans_blit,         // 3 alpha trans
    &safe_alpha_blit,               // 4 alpha blit
    nullptr,                        // 5
    &safe_alpha_blit16_gray,        // 6 (draws as style 0)
    &safe_alpha_trans_blit,         // 7 alpha trans
    &safe_alpha_transfull_blit,     // 8 transfull
    nullptr,                        // 9
    nullptr,                        // 10
    nullptr,                        // 11
    nullptr,                        // 12
    nullptr,                        // 13
    nullptr,                        // 14
    nullptr,                        // 15
    &safe_alpha_blit_as_gray,       // 16 as gray
    &safe_alpha_blit_as_highlight,  // 17 as highlight
    &safe_alpha_blit_as_green,      // 18 as green
};

// Bytes from one level row to the next.
std::int64_t LevelPitch(const VAlphaBmpStruct* r) { return r->palette ? r->pitch : r->pitch / 2; }

// True when p lies in the level plane r owns (a view of r, or of its view).
bool InOwnPlane(const VAlphaBmpStruct* r, const void* p) {
  return r->ownedAlpha &&
         zarns::bmp::InBlock(r->ownedAlpha, r->alpha, std::int64_t(std::max(r->h, 0)) * std::max<std::int64_t>(LevelPitch(r), 0) + 4,
                             p);
}

// Releases the three owned blocks (plane, pixels through the owner, palette)
// and clears the ownership fields.
void ReleaseOwned(VAlphaBmpStruct* r) {
  CheckedFree(r->ownedAlpha);
  r->ownedAlpha = nullptr;
  zarns::bmp::ReleaseOwned(r);
}

// r (not s) takes on what s describes, as a plain bitmap does, and the level
// plane moves by the same rule as the pixels and the palette: s's own plane
// moves to r, r keeps its own where s shows it, otherwise it is released.
void TakeOver(VAlphaBmpStruct* r, VAlphaBmpStruct* s) {
  BYTE* plane = s->ownedAlpha ? s->ownedAlpha : (InOwnPlane(r, s->alpha) ? r->ownedAlpha : nullptr);
  if (r->ownedAlpha != plane) CheckedFree(r->ownedAlpha);
  zarns::bmp::TakeOver(r, s);
  r->alpha = s->alpha;
  r->ownedAlpha = plane;
  s->ownedAlpha = nullptr;
}

}  // namespace

VAlphaBitmap::VAlphaBitmap() = default;
VAlphaBitmap::VAlphaBitmap(int w, int h, int paletted) { Create(w, h, paletted); }
VAlphaBitmap::VAlphaBitmap(int w, int h, void* mem, int paletted) { Create(w, h, mem, paletted); }
VAlphaBitmap::VAlphaBitmap(const VAlphaBitmap& src, int x, int y, int w, int h) { Create(src, x, y, w, h); }
VAlphaBitmap::VAlphaBitmap(const VAlphaBitmap& src) : VBitmap() { *this = src; }

// The base destructor then finds no record.
VAlphaBitmap::~VAlphaBitmap() { VAlphaBitmap::Destroy(); }

VAlphaBmpStruct* VAlphaBitmap::Relayout(int w, int h, int paletted, std::int64_t* pixelBytes) {
  std::int32_t pitch;
  if (!zarns::bmp::PaddedLayout(w, h, paletted != 0, &pitch, pixelBytes)) {
    Destroy();
    return nullptr;
  }
  VAlphaBmpStruct* r = zarns::bmp::RecordIn<VAlphaBmpStruct>(data_);
  if (!r) return nullptr;
  ReleaseOwned(r);
  zarns::bmp::ResetLayout(r, w, h, pitch);
  r->alpha = nullptr;
  return r;
}

void VAlphaBitmap::Destroy() {
  VAlphaBmpStruct* r = GetAlphaBmpStruct();
  if (!r) return;
  ReleaseOwned(r);
  delete r;
  data_ = nullptr;
}

DWORD VAlphaBitmap::Create(int w, int h, int paletted) {
  std::int64_t pixelBytes;
  VAlphaBmpStruct* r = Relayout(w, h, paletted, &pixelBytes);
  if (!r) return bCRT;
  const std::int64_t planeBytes = paletted ? pixelBytes : std::int64_t(r->pitch) * h / 2 + 3;
  void* pixels = CheckedAlloc(pixelBytes);
  BYTE* plane = pixels ? static_cast<BYTE*>(CheckedAlloc(planeBytes)) : nullptr;
  WORD* palette = (plane && paletted) ? static_cast<WORD*>(CheckedAlloc(kPaletteBytes)) : nullptr;
  MemoryOwner* owner = (plane && (!paletted || palette)) ? NewPixelOwner(pixels) : nullptr;
  if (!owner) {
    CheckedFree(palette);
    CheckedFree(plane);
    CheckedFree(pixels);
    Destroy();
    return bCRT;
  }
  r->bits = pixels;
  r->owner = owner;
  r->alpha = r->ownedAlpha = plane;
  r->palette = r->ownedPalette = palette;
  return 0;
}

DWORD VAlphaBitmap::Create(int w, int h, void* mem, int paletted) {
  std::int64_t pixelBytes;
  VAlphaBmpStruct* r = Relayout(w, h, paletted, &pixelBytes);
  if (!r) return bCRT;
  auto* base = static_cast<BYTE*>(mem);
  const std::int64_t rows = std::int64_t(r->pitch) * h;
  r->bits = mem;
  // With no memory there is no plane or palette either.
  r->alpha = base ? base + rows : nullptr;
  r->palette = (base && paletted) ? reinterpret_cast<WORD*>(base + 2 * rows) : nullptr;
  return 0;
}

DWORD VAlphaBitmap::CreateEx(int w, int h, void* mem, unsigned char* channel, int paletted) {
  std::int64_t pixelBytes;
  VAlphaBmpStruct* r = Relayout(w, h, paletted, &pixelBytes);
  if (!r) return bCRT;
  if (paletted && !zarns::bmp::AllocOwnPalette(r)) {
    Destroy();
    return bCRT;
  }
  r->bits = mem;
  r->alpha = channel;
  return 0;
}

DWORD VAlphaBitmap::Create(const VAlphaBitmap& src, int x, int y, int w, int h) {
  // The view is worked out from src before anything of this bitmap is
  // released, so a view of itself (or of its own view) is read intact.
  const VAlphaBmpStruct* s = src.GetAlphaBmpStruct();
  VAlphaBmpStruct view{};
  std::int64_t col, row;
  if (zarns::bmp::ClipView(s, x, y, w, h, &view, &col, &row)) {
    // Pixels and levels start at the same pixel: levels are one byte a
    // pixel, with rows pitch / 2 (16-bit) or pitch (8-bit) bytes apart.
    const std::int64_t k = s->palette ? 1 : 2;
    const std::int64_t levelOffset = (std::int64_t(s->pitch) * row) / k + col;
    view.bits = static_cast<BYTE*>(s->bits) + levelOffset * k;
    view.alpha = s->alpha ? s->alpha + levelOffset : nullptr;
  }
  VAlphaBmpStruct* r = zarns::bmp::RecordIn<VAlphaBmpStruct>(data_);
  if (!r) return bCRT;
  // Blocks of this bitmap that the view shows stay alive, owned by the view
  // (a crop in place); everything else it owned is released.
  TakeOver(r, &view);
  return 0;
}

VAlphaBitmap& VAlphaBitmap::operator=(const VAlphaBitmap& src) {
  if (&src == this) return *this;
  VAlphaBmpStruct* s = src.GetAlphaBmpStruct();
  if (s == GetAlphaBmpStruct()) return *this;  // two handles on one record: nothing moves
  if (!s) {
    Destroy();
    return *this;
  }
  VAlphaBmpStruct* r = zarns::bmp::RecordIn<VAlphaBmpStruct>(data_);
  if (!r) return *this;  // no record; src keeps what it owns
  // The target takes all three of src's blocks. Where src owns none but
  // shows blocks of the target (assigning a view of itself), those stay.
  TakeOver(r, s);
  return *this;
}

VBitmap* VAlphaBitmap::SubBitmap(int x, int y, int w, int h) const {
  if (w <= 0 || h <= 0 || x >= GetW() || y >= GetH()) return nullptr;
  VAlphaBitmap* view = new VAlphaBitmap(*this, x, y, w, h);
  if (view && !view->IsValid()) {
    delete view;
    return nullptr;
  }
  return view;
}

DrawRoutine VAlphaBitmap::DrawFunc(DWORD style) const {
  if (style < kStyleCount && kAlphaStyles[style]) return kAlphaStyles[style];
  return StyleTableEntry(style);
}

VObjStruct* VAlphaBitmap::Duplicate(VObjectHeap* heap) const {
  const VAlphaBmpStruct* r = GetAlphaBmpStruct();
  if (!r) return nullptr;
  return zarns::bmp::DuplicateAlphaUnowned(*r, heap);
}

bool VAlphaBitmap::IsCover(VPointEx<int> point) const {
  if (!VObject::IsCover(point)) return false;
  const VAlphaBmpStruct* r = GetAlphaBmpStruct();
  // Inside the bounding box, so both fit an int.
  const BYTE* line = ChannelLine(int(std::int64_t(point.y) + r->y));
  return line && line[std::int64_t(point.x) + r->x] != 0;
}

int VAlphaBitmap::GetSize() const {
  const std::int64_t s = zarns::bmp::PaddedPitch(GetW(), false) * GetH();
  return int(std::min<std::int64_t>(s + s / 2 + 74, INT_MAX));
}

BYTE* VAlphaBitmap::ChannelLine(int y) const {
  const VAlphaBmpStruct* r = GetAlphaBmpStruct();
  if (!r || !r->alpha) return nullptr;
  const std::int64_t offset = r->palette ? std::int64_t(r->pitch) * y : std::int64_t(r->pitch) * y / 2;
  return r->alpha + offset;
}

void VAlphaBitmap::ClearChannel(int level) {
  const VAlphaBmpStruct* r = GetAlphaBmpStruct();
  if (!r || !r->alpha || r->w <= 0) return;
  for (int y = 0; y < r->h; ++y) std::memset(ChannelLine(y), level & 0xFF, size_t(r->w));
}

DWORD VAlphaBitmap::Combine(const VAlphaBitmap& src) {
  VAlphaBmpStruct* r = GetAlphaBmpStruct();
  const VAlphaBmpStruct* s = src.GetAlphaBmpStruct();
  if (!r || !s) return bNUL;
  // The draw writes 16-bit pixels: an 8-bit bitmap's rows are too short.
  if (r->palette) return bTYP;
  // Source pixel (c, row) falls on this bitmap's (c + dx, row + dy).
  const std::int64_t dx = std::int64_t(r->x) - s->x;
  const std::int64_t dy = std::int64_t(r->y) - s->y;
  const std::int64_t row0 = std::max<std::int64_t>(dy, 0), row1 = std::min<std::int64_t>(s->h + dy, r->h);
  const std::int64_t col0 = std::max<std::int64_t>(dx, 0), col1 = std::min<std::int64_t>(s->w + dx, r->w);
  if (row0 >= row1 || col0 >= col1) return 0;
  // The style-0 draw, with its check made here so a refused source is not
  // merged either.
  if (!zarns::AlphaSourceReadable(s)) {
    ZCheckPtrTable::Report(".\\achannel", "safe_alpha_blit");
    return 0;
  }
  alpha_blit(reinterpret_cast<std::uintptr_t>(r), reinterpret_cast<std::uintptr_t>(s));
  if (!r->alpha) return 0;
  for (std::int64_t row = row0; row < row1; ++row) {
    BYTE* mine = ChannelLine(int(row));
    const BYTE* theirs = src.ChannelLine(int(row - dy));
    for (std::int64_t col = col0; col < col1; ++col) {
      const std::uint32_t a = zarns::px::ClampLevel(mine[col]);
      const std::uint32_t b = zarns::px::ClampLevel(theirs[col - dx]);
      mine[col] = BYTE(32 - (32 - a) * (32 - b) / 32);
    }
  }
  return 0;
}

DWORD VAlphaBitmap::CreateFromArray(const unsigned char* data, int w, int h, int stride) {
  if (!data && w > 0 && h > 0) return eERR;
  if (Create(w, h, 0) != 0) return eERR;
  for (int row = 0; row < h; ++row) {
    const unsigned char* in = data + std::int64_t(row) * stride;
    BYTE* levels = ChannelLine(row);
    VPixel* pixels = (*this)[row];
    for (int col = 0; col < w; ++col) {
      const unsigned char* p = in + 4 * std::int64_t(col);
      unsigned char level = p[3];  // the caller's bytes are never written
      const VPixel c = ConvertPixel(p[2], p[1], p[0], &level, 1);
      std::memcpy(&pixels[col], &c, sizeof c);
      levels[col] = level;
    }
  }
  return 0;
}

VPixel VAlphaBitmap::ConvertPixel(int r, int g, int b, unsigned char* a, int straight) {
  return VPixel::FromRaw(zarns::px::ConvertPixel(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b), a, straight != 0));
}
