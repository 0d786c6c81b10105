// Device contexts over pixel buffers, their clip stack and DIB output.
#include "platform/gdi.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "engine/pixel565.h"
#include "memmgr/memmgr.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarns {
namespace {

// Any 24- or 32-bit layout is accepted, whatever its masks; a 16-bit one needs all three masks set
// and inside the low 16 bits. Every other depth, 8 included, cannot be drawn into.
bool IsTargetFormat(const PixelFormat& f) {
  if (f.bpp == 24 || f.bpp == 32) return true;
  return f.bpp == 16 && f.redMask && f.greenMask && f.blueMask &&
         ((f.redMask | f.greenMask | f.blueMask) >> 16) == 0;
}

// Bytes of one row of a DIB: rows are padded to 4 bytes.
std::int64_t DibStride(std::int64_t width, int bpp) { return ((width * bpp + 31) / 32) * 4; }

// Black text on an opaque white background in MM_TEXT with no clip. Every field not set here,
// bitmap and font among them, starts zeroed.
DcState DefaultState() {
  DcState s{};
  s.clipped = false;
  s.textColor = RGB(0, 0, 0);
  s.bkColor = RGB(255, 255, 255);
  s.bkMode = OPAQUE;
  s.mapMode = MM_TEXT;
  return s;
}

// The DC is built in place in MemAllocate memory, so DeleteDC must run its destructor and then
// MemFree it. Null when the allocation fails.
HDC NewDC(DcKind kind) {
  void* block = MemAllocate(sizeof(HDC__));
  if (!block) return nullptr;
  HDC dc = ::new (block) HDC__{};
  dc->kind = kind;
  dc->state = DefaultState();
  return dc;
}

// What a new memory DC holds until a bitmap is selected: no pixels. Never freed.
HBITMAP__ g_stockBitmap = [] {
  HBITMAP__ b{};
  b.kind = GdiKind::kBitmap;
  // A count no DC can bring to zero, so DeleteObject, which refuses any object whose count is
  // above zero, never frees it.
  b.refs = 1 << 30;
  return b;
}();

// What SelectObject hands back for "no font selected", so that selecting
// the previous font back releases the caller's font. Selecting it leaves the
// DC without a font (state.font null); it is never freed.
GdiObject g_stockFont{GdiKind::kFont, 1 << 30, nullptr};

// Stock objects are shared by every DC and never counted (nor freed).
void Ref(GdiObject* o) {
  // The new object is counted before the old one is released (see SelectObject), so selecting the
  // object already selected keeps its count unchanged.
  if (o && o != &g_stockBitmap && o != &g_stockFont) ++o->refs;
}
void Unref(GdiObject* o) {
  if (o && o != &g_stockBitmap && o != &g_stockFont) --o->refs;
}
// Lets a font's count go through Ref and Unref; a null font stays null and is skipped.
GdiObject* AsObject(HFONT f) { return reinterpret_cast<GdiObject*>(f); }

// Pixel memory is freed only when the bitmap allocated it, then the block itself.
void DestroyBitmap(GdiObject* self) {
  auto* bmp = static_cast<HBITMAP__*>(self);
  if (bmp->ownsMemory) MemFree(bmp->memory);
  MemFree(bmp);
}

// Zero-filled pixels, each row padded as in a DIB. For example, width 3 at 24 bits gives (72 + 31)
// / 32 * 4 = 12 bytes, 9 of pixels and 3 of padding. Null for a size that is not positive, a
// format IsTargetFormat refuses, more than INT32_MAX bytes in all, or a failed allocation.
HBITMAP NewBitmap(int w, int h, const PixelFormat& format, bool topDown) {
  if (w <= 0 || h <= 0 || !IsTargetFormat(format)) return nullptr;
  const std::int64_t stride = DibStride(w, format.bpp);
  const std::int64_t size = stride * h;
  if (size > INT32_MAX) return nullptr;
  void* pixels = MemAllocate(size_t(size));
  if (!pixels) return nullptr;
  void* block = MemAllocate(sizeof(HBITMAP__));
  if (!block) {
    MemFree(pixels);
    return nullptr;
  }
  std::memset(pixels, 0, size_t(size));
  HBITMAP bmp = ::new (block) HBITMAP__{};
  bmp->kind = GdiKind::kBitmap;
  bmp->destroy = DestroyBitmap;
  bmp->memory = pixels;
  bmp->ownsMemory = true;
  auto* base = static_cast<std::uint8_t*>(pixels);
  bmp->surface.width = w;
  bmp->surface.height = h;
  bmp->surface.format = format;
  // row0 is always the top image row and rowStep the signed distance to the next row down.
  // Bottom-up storage starts at the last stored row and steps backwards.
  if (topDown) {
    bmp->surface.row0 = base;
    bmp->surface.rowStep = stride;
  } else {
    bmp->surface.row0 = base + (h - 1) * stride;
    bmp->surface.rowStep = -stride;
  }
  return bmp;
}

// Falls back to 32-bit 0x00RRGGBB for a null DC or one whose surface format cannot be drawn into.
PixelFormat FormatOf(HDC hdc) { return hdc && IsTargetFormat(hdc->surface.format) ? hdc->surface.format : kFormat32; }

// A memory DC takes its surface from the restored bitmap. The stock bitmap has no pixels, so the
// DC's remembered format stands in. A surface DC keeps its surface, and only its state changes.
void ApplyState(HDC dc, const DcState& s) {
  if (dc->kind == DcKind::kMemory) {
    if (s.bitmap) {
      dc->surface = s.bitmap->surface;
      if (!dc->surface.row0) dc->surface.format = dc->format;
    }
  }
  dc->state = s;
}

// r ∩ the DC's clip rectangle (when it has one), never inverted.
RECT ClipTo(RECT r, const DcState& s) {
  // Only the clip narrows r; the surface bounds are added by VisibleRect. For example, r
  // {0,0,100,50} with clip {10,20,40,30} gives {10,20,40,30}.
  if (s.clipped) {
    r.left = std::max(r.left, s.clip.left);
    r.top = std::max(r.top, s.clip.top);
    r.right = std::min(r.right, s.clip.right);
    r.bottom = std::min(r.bottom, s.clip.bottom);
  }
  // Disjoint rectangles collapse to zero width or height rather than inverting. For example, left
  // 200 with right 100 becomes left 200, right 200.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// The visible rectangle of a DC: clip ∩ surface, possibly empty.
RECT VisibleRect(HDC dc) {
  // A DC without pixels has a 0 by 0 visible area, so every pixel test against it fails.
  const bool pixels = dc->surface.row0 != nullptr;
  return ClipTo(RECT{0, 0, pixels ? dc->surface.width : 0, pixels ? dc->surface.height : 0}, dc->state);
}

// Value of one mask field scaled to 8 bits by shifting (no bit replication).
std::uint32_t Field8(std::uint32_t value, DWORD mask) {
  // The field is moved down to bit 0, then scaled to 8 bits. For example, 0xFFFF under 565 red
  // mask 0xF800 (shift 11, width 5) gives 31 << 3 = 248, not 255. Green 0x07E0 gives 63 << 2 =
  // 252.
  if (!mask) return 0;
  const int shift = std::countr_zero(mask);
  const int width = std::popcount(mask);
  std::uint32_t v = (value & mask) >> shift;
  return width >= 8 ? v >> (width - 8) : v << (8 - width);
}

std::uint32_t Pack8Fields(std::uint32_t rgb, const PixelFormat& f) {
  // The inverse of Field8: an 8-bit channel is cut or widened to the mask's width and placed at
  // its shift. For example, 255 into 0xF800 gives 31 << 11.
  auto put = [](std::uint32_t c8, DWORD mask) -> std::uint32_t {
    if (!mask) return 0;
    const int shift = std::countr_zero(mask);
    const int width = std::popcount(mask);
    std::uint32_t v = width >= 8 ? c8 << (width - 8) : c8 >> (8 - width);
    return (v << shift) & mask;
  };
  return put((rgb >> 16) & 0xFF, f.redMask) | put((rgb >> 8) & 0xFF, f.greenMask) | put(rgb & 0xFF, f.blueMask);
}

// How the pixels of a DIB are read.
struct DibSource {
  // Bytes per pixel are bpp / 8, except that 8 bits index the colour table.
  int bpp;
  PixelFormat format;      // masks for 16 and 32 bits
  const RGBQUAD* colors;   // 8 bits
  int colorCount;
  bool is565;
};

// Width must be positive, and the sign of a nonzero height gives the row order. Bitfields allow
// only 16 or 32 bits with three nonzero masks, and 16-bit masks must fit in 16 bits. BI_RGB allows
// 8, 16 (read as 555), 24 or 32 bits; anything else is refused.
bool ParseDib(const BITMAPINFO* bmi, DibSource* src) {
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  // The info header and its longer versions; masks follow the first 40
  // bytes in all of them, the colour table follows the whole header.
  const bool knownSize = h.biSize == 40 || h.biSize == 52 || h.biSize == 56 || h.biSize == 108 || h.biSize == 124;
  if (!knownSize || h.biWidth <= 0 || h.biHeight == 0 || h.biPlanes != 1) return false;
  src->bpp = h.biBitCount;
  src->colors = nullptr;
  src->colorCount = 0;
  src->is565 = false;
  if (h.biCompression == BI_BITFIELDS) {
    if (h.biBitCount != 16 && h.biBitCount != 32) return false;
    DWORD masks[3];
    // The masks are read just past the 40-byte header for every accepted header size. memcpy
    // avoids an unaligned DWORD load.
    std::memcpy(masks, reinterpret_cast<const std::uint8_t*>(bmi) + sizeof(BITMAPINFOHEADER), sizeof masks);
    if (!masks[0] || !masks[1] || !masks[2]) return false;
    if (h.biBitCount == 16 && ((masks[0] | masks[1] | masks[2]) >> 16)) return false;
    src->format = PixelFormat{h.biBitCount, masks[0], masks[1], masks[2]};
    // Only this exact mask set takes the fast row conversion in SetDIBitsToDevice.
    src->is565 = h.biBitCount == 16 && masks[0] == 0xF800 && masks[1] == 0x07E0 && masks[2] == 0x001F;
    return true;
  }
  if (h.biCompression != BI_RGB) return false;
  switch (h.biBitCount) {
    case 8:
      src->colors = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const std::uint8_t*>(bmi) + h.biSize);
      // For example, biClrUsed 0 gives 256, 16 gives 16, and 300 gives 256.
      src->colorCount = h.biClrUsed && h.biClrUsed < 256 ? int(h.biClrUsed) : 256;
      src->format = PixelFormat{8, 0, 0, 0};
      return true;
    case 16:
      src->format = kFormat555;
      return true;
    case 24:
      src->format = kFormat24;
      return true;
    case 32:
      src->format = kFormat32;
      return true;
    default:
      return false;
  }
}

// Gives 0x00RRGGBB. A palette index past the table reads as black.
std::uint32_t ReadDibPixel(const DibSource& src, const std::uint8_t* row, int x) {
  if (src.bpp == 8) {
    const int i = row[x];
    if (i >= src.colorCount) return 0;
    const RGBQUAD& q = src.colors[i];
    return (std::uint32_t(q.rgbRed) << 16) | (std::uint32_t(q.rgbGreen) << 8) | q.rgbBlue;
  }
  return ReadPixelRgb(src.format, row + std::ptrdiff_t(x) * (src.bpp / 8));
}

}  // namespace

// The negative height makes the DIB top-down. The three masks are exactly the set ParseDib marks
// as 565.
Dib565 MakeDib565(int width, int rows) {
  Dib565 dib{};
  dib.header.biSize = sizeof(BITMAPINFOHEADER);
  dib.header.biWidth = width;
  dib.header.biHeight = -rows;
  dib.header.biPlanes = 1;
  dib.header.biBitCount = 16;
  dib.header.biCompression = BI_BITFIELDS;
  dib.masks[0] = 0xF800;
  dib.masks[1] = 0x07E0;
  dib.masks[2] = 0x001F;
  return dib;
}

// Gives 0x00RRGGBB. 24-bit pixels are stored B, G, R and ignore masks; 16 and 32 bits go through
// the masks; any other depth reads 0.
std::uint32_t ReadPixelRgb(const PixelFormat& f, const std::uint8_t* p) {
  switch (f.bpp) {
    case 16: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return (Field8(v, f.redMask) << 16) | (Field8(v, f.greenMask) << 8) | Field8(v, f.blueMask);
    }
    case 24:
      return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
    case 32: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return (Field8(v, f.redMask) << 16) | (Field8(v, f.greenMask) << 8) | Field8(v, f.blueMask);
    }
    default:
      return 0;
  }
}

// The inverse of ReadPixelRgb. An unknown depth writes nothing.
void WritePixelRgb(const PixelFormat& f, std::uint8_t* p, std::uint32_t rgb) {
  switch (f.bpp) {
    case 16: {
      const auto v = std::uint16_t(Pack8Fields(rgb, f));
      std::memcpy(p, &v, 2);
      break;
    }
    case 24:
      p[0] = BYTE(rgb);
      p[1] = BYTE(rgb >> 8);
      p[2] = BYTE(rgb >> 16);
      break;
    case 32: {
      const std::uint32_t v = Pack8Fields(rgb, f);
      std::memcpy(p, &v, 4);
      break;
    }
    default:
      break;
  }
}

// The 32-bit 0x00RRGGBB layout that Convert565To8888 writes.
bool IsFormat8888(const PixelFormat& f) {
  return f.bpp == 32 && f.redMask == 0xFF0000 && f.greenMask == 0xFF00 && f.blueMask == 0xFF;
}

void Convert565To8888(std::uint8_t* dst, const std::uint8_t* src, int n, bool vector) {
  int i = 0;
#if defined(__SSE2__)
  // Eight pixels a turn: red in one 16-bit lane, green and blue packed in
  // another, the two interleaved into 32-bit pixels.
  if (vector) {
    // Per 16-bit pixel p: red (p >> 8) & 0xF8, green (p >> 3) & 0xFC, blue (p << 3) & 0xF8. This
    // is the same shift-only scaling as Field8, so 0xFFFF gives 0x00F8FCF8.
    const __m128i redMask = _mm_set1_epi16(0xF8), greenMask = _mm_set1_epi16(0xFC);
    for (; i + 8 <= n; i += 8) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
      const __m128i r = _mm_and_si128(_mm_srli_epi16(p, 8), redMask);
      const __m128i g = _mm_and_si128(_mm_srli_epi16(p, 3), greenMask);
      const __m128i b = _mm_and_si128(_mm_slli_epi16(p, 3), redMask);
      // Green in the high byte and blue in the low byte of one lane. Interleaving it with the red
      // lane, whose high byte is zero, gives little-endian B, G, R, 0, that is 0x00RRGGBB.
      const __m128i gb = _mm_or_si128(_mm_slli_epi16(g, 8), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_unpacklo_epi16(gb, r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i + 16), _mm_unpackhi_epi16(gb, r));
    }
  }
#endif
  // Finishes the n mod 8 leftover pixels, or every pixel when vector is false or SSE2 is absent.
  for (; i < n; ++i) {
    std::uint16_t p;
    std::memcpy(&p, src + 2 * i, 2);
    const std::uint32_t v = (px::R8(p) << 16) | (px::G8(p) << 8) | px::B8(p);
    std::memcpy(dst + 4 * i, &v, 4);
  }
}

// Three cases: a 565 target is copied byte for byte, 0x00RRGGBB takes the vector converter, and 24
// bits are written B, G, R directly. Every other layout goes pixel by pixel through WritePixelRgb.
void ConvertRow565(const PixelFormat& f, std::uint8_t* dst, const std::uint8_t* src, int n) {
  if (f.bpp == 16 && f.redMask == 0xF800 && f.greenMask == 0x07E0 && f.blueMask == 0x001F) {
    std::memcpy(dst, src, size_t(n) * 2);
    return;
  }
  if (IsFormat8888(f)) {
    Convert565To8888(dst, src, n);
    return;
  }
  const int step = f.bpp / 8;
  for (int i = 0; i < n; ++i) {
    std::uint16_t p;
    std::memcpy(&p, src + 2 * i, 2);
    if (f.bpp == 24) {
      dst[3 * i] = BYTE(px::B8(p));
      dst[3 * i + 1] = BYTE(px::G8(p));
      dst[3 * i + 2] = BYTE(px::R8(p));
    } else {
      WritePixelRgb(f, dst + i * step, (px::R8(p) << 16) | (px::G8(p) << 8) | px::B8(p));
    }
  }
}

// The DC owns a zeroed top-down bitmap and holds one reference to it through its state. DeleteDC
// drops that reference before deleting it. Null for any depth other than 16, 24 or 32.
HDC CreateMemoryDC(int w, int h, int bpp) {
  PixelFormat format;
  switch (bpp) {
    case 16: format = kFormat565; break;
    case 24: format = kFormat24; break;
    case 32: format = kFormat32; break;
    default: return nullptr;
  }
  HBITMAP bmp = NewBitmap(w, h, format, true);
  if (!bmp) return nullptr;
  HDC dc = NewDC(DcKind::kMemory);
  if (!dc) {
    DestroyBitmap(bmp);
    return nullptr;
  }
  dc->ownBitmap = bmp;
  dc->format = format;
  Ref(bmp);
  dc->state.bitmap = bmp;
  dc->surface = bmp->surface;
  return dc;
}

// Its surface changes only through SetDCSurface; SelectObject refuses bitmaps for this kind.
HDC CreateSurfaceDC(const DcSurface& surface) {
  HDC dc = NewDC(DcKind::kSurface);
  if (dc) dc->surface = surface;
  return dc;
}

// A memory DC's surface always follows its selected bitmap, so it is refused here.
BOOL SetDCSurface(HDC hdc, const DcSurface& surface) {
  if (!hdc || hdc->kind != DcKind::kSurface) return FALSE;
  hdc->surface = surface;
  return TRUE;
}

// Points into the DC, so it is valid until DeleteDC.
const DcSurface* GetDCSurface(HDC hdc) { return hdc ? &hdc->surface : nullptr; }

// Starts on the stock bitmap with no pixels; drawing does nothing until a bitmap is selected. The
// remembered format, 32-bit for a null or unusable hdc, is used whenever no pixels are selected.
HDC CreateCompatibleDC(HDC hdc) {
  HDC dc = NewDC(DcKind::kMemory);
  if (!dc) return nullptr;
  dc->state.bitmap = &g_stockBitmap;
  dc->format = FormatOf(hdc);
  dc->surface = DcSurface{nullptr, 0, 0, 0, dc->format};
  return dc;
}

// Every reference the current and saved states hold is dropped first. Otherwise the DC's own
// bitmap would still be counted and DeleteObject would refuse it. DeleteObject also refuses it
// when it is still selected into another DC.
BOOL DeleteDC(HDC hdc) {
  if (!hdc) return FALSE;
  for (int i = 0; i < hdc->savedCount; ++i) {
    Unref(hdc->saved[i].bitmap);
    Unref(AsObject(hdc->saved[i].font));
  }
  MemFree(hdc->saved);
  Unref(hdc->state.bitmap);
  Unref(AsObject(hdc->state.font));
  if (hdc->ownBitmap) DeleteObject(hdc->ownBitmap);
  hdc->~HDC__();
  MemFree(hdc);
  return TRUE;
}

// Only DIB_RGB_COLORS without a section or offset, and no 8-bit DIBs. INT32_MIN is refused because
// negating it overflows. On success *bits is the bitmap's pixel memory; on any failure it is null.
HBITMAP CreateDIBSection(HDC, const BITMAPINFO* bmi, UINT usage, void** bits, HANDLE section,
                         DWORD offset) {
  if (bits) *bits = nullptr;
  if (!bmi || usage != DIB_RGB_COLORS || section || offset) return nullptr;
  DibSource src;
  if (!ParseDib(bmi, &src) || src.bpp == 8) return nullptr;
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  if (h.biHeight == INT32_MIN) return nullptr;
  HBITMAP bmp = NewBitmap(h.biWidth, h.biHeight < 0 ? -h.biHeight : h.biHeight, src.format, h.biHeight < 0);
  if (bmp && bits) *bits = bmp->memory;
  return bmp;
}

// Always top-down in the DC's format (see FormatOf).
HBITMAP CreateCompatibleBitmap(HDC hdc, int w, int h) { return NewBitmap(w, h, FormatOf(hdc), true); }

// Returns the previously selected object so the caller can select it back; null when the object
// cannot be selected here.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  if (!hdc || !object) return nullptr;
  auto* o = static_cast<GdiObject*>(object);
  switch (o->kind) {
    case GdiKind::kBitmap: {
      // Only memory DCs take bitmaps.
      if (hdc->kind != DcKind::kMemory) return nullptr;
      HBITMAP bmp = static_cast<HBITMAP>(o);
      HBITMAP old = hdc->state.bitmap;
      Ref(bmp);
      Unref(old);
      hdc->state.bitmap = bmp;
      hdc->surface = bmp->surface;
      if (!hdc->surface.row0) hdc->surface.format = hdc->format;
      hdc->state.clipped = false;  // a new bitmap starts without a clip, as in GDI
      return old;
    }
    case GdiKind::kFont: {
      // Selecting the stock font leaves no font. Returning the stock font rather than null for
      // "none before" keeps a null return meaning failure.
      HFONT font = o == &g_stockFont ? nullptr : reinterpret_cast<HFONT>(o);
      HFONT old = hdc->state.font;
      Ref(o);
      Unref(AsObject(old));
      hdc->state.font = font;
      return old ? static_cast<HGDIOBJ>(old) : static_cast<HGDIOBJ>(&g_stockFont);
    }
    default:
      return nullptr;
  }
}

// Refused while any DC state or saved state still counts the object; stock objects are always
// refused. An object without destroy is freed with MemFree alone.
BOOL DeleteObject(HGDIOBJ object) {
  if (!object) return FALSE;
  auto* o = static_cast<GdiObject*>(object);
  if (o->refs > 0) return FALSE;
  if (o->destroy) {
    o->destroy(o);
  } else {
    MemFree(o);
  }
  return TRUE;
}

// Read from the current surface, so a memory DC on the stock bitmap reports 0 by 0 at its
// remembered depth.
int GetDeviceCaps(HDC hdc, int index) {
  if (!hdc) return 0;
  switch (index) {
    case HORZRES: return hdc->surface.width;
    case VERTRES: return hdc->surface.height;
    case BITSPIXEL: return hdc->surface.format.bpp;
    case PLANES: return 1;
    default: return 0;
  }
}

// Capacity grows 4, 8, 16 and so on. The copy takes its own reference to the bitmap and font, so
// neither can be deleted while a saved state names it. Returns the new depth as a 1-based id, or 0
// when growing fails.
int SaveDC(HDC hdc) {
  if (!hdc) return 0;
  if (hdc->savedCount == hdc->savedCapacity) {
    const int capacity = hdc->savedCapacity ? hdc->savedCapacity * 2 : 4;
    void* grown = MemReallocate(hdc->saved, size_t(capacity) * sizeof(DcState));
    if (!grown) return 0;
    hdc->saved = static_cast<DcState*>(grown);
    hdc->savedCapacity = capacity;
  }
  hdc->saved[hdc->savedCount++] = hdc->state;
  Ref(hdc->state.bitmap);
  Ref(AsObject(hdc->state.font));
  return hdc->savedCount;
}

// A positive id is absolute and a negative one counts back from the newest. For example, with 3
// saved states, -1 gives index 2 and 2 gives index 1. The restored state and every newer one leave
// the stack.
BOOL RestoreDC(HDC hdc, int id) {
  if (!hdc || id == 0) return FALSE;
  const int index = id > 0 ? id - 1 : hdc->savedCount + id;
  if (index < 0 || index >= hdc->savedCount) return FALSE;
  const DcState restored = hdc->saved[index];
  Unref(hdc->state.bitmap);
  Unref(AsObject(hdc->state.font));
  // The restored state's references move back to the DC; newer ones are dropped.
  for (int i = index + 1; i < hdc->savedCount; ++i) {
    Unref(hdc->saved[i].bitmap);
    Unref(AsObject(hdc->saved[i].font));
  }
  hdc->savedCount = index;
  ApplyState(hdc, restored);
  return TRUE;
}

// The new clip is the old clip, when there is one, cut by the rectangle, and the surface bounds
// play no part. An empty result stays clipped, so nothing is drawn until ResetClip or a new
// bitmap.
int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom) {
  if (!hdc) return ERROR;
  const RECT r = ClipTo(RECT{left, top, right, bottom}, hdc->state);
  hdc->state.clip = r;
  hdc->state.clipped = true;
  return (r.right > r.left && r.bottom > r.top) ? SIMPLEREGION : NULLREGION;
}

int ResetClip(HDC hdc) {
  if (!hdc) return ERROR;
  hdc->state.clipped = false;
  return SIMPLEREGION;
}

// Reports clip ∩ surface, not the clip alone.
int GetClipBox(HDC hdc, RECT* box) {
  if (!hdc || !box) return ERROR;
  *box = VisibleRect(hdc);
  return (box->right > box->left && box->bottom > box->top) ? SIMPLEREGION : NULLREGION;
}

// bits holds lines scan lines beginning at startScan, each padded as in a DIB. The return is
// always lines once the call is accepted, even when nothing lands on the DC.
int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc,
                      UINT startScan, UINT lines, const void* bits, const BITMAPINFO* bmi,
                      UINT colorUse) {
  if (!hdc || !bits || !bmi || colorUse != DIB_RGB_COLORS || lines == 0) return 0;
  DibSource src;
  if (!ParseDib(bmi, &src)) return 0;
  // A DC without pixels is not refused; its empty visible area simply draws nothing.
  if (hdc->surface.row0 && !IsTargetFormat(hdc->surface.format)) return 0;
  const BITMAPINFOHEADER& hdr = bmi->bmiHeader;
  const bool topDown = hdr.biHeight < 0;
  const std::int64_t dibW = hdr.biWidth;
  const std::int64_t dibH = topDown ? -std::int64_t(hdr.biHeight) : hdr.biHeight;
  const std::int64_t stride = DibStride(dibW, src.bpp);

  // Scan lines present in the buffer, in DIB scan order (top-down: from the
  // top; bottom-up: from the bottom).
  const std::int64_t bandFirst = startScan;
  const std::int64_t bandEnd = std::min<std::int64_t>(std::int64_t(startScan) + lines, dibH);
  const RECT vis = VisibleRect(hdc);

  // Columns: the source rectangle within the DIB, then within the visible area.
  std::int64_t sx0 = std::max<std::int64_t>(xSrc, 0);
  std::int64_t sx1 = std::min<std::int64_t>(std::int64_t(xSrc) + w, dibW);
  // For example, xSrc 5, w 10, DIB width 12, xDest 0, visible 0 to 4: sx0 5, sx1 min(12, 9) = 9,
  // so 4 columns go to x 0.
  sx0 = std::max<std::int64_t>(sx0, std::int64_t(xSrc) + (vis.left - std::int64_t(xDest)));
  sx1 = std::min<std::int64_t>(sx1, std::int64_t(xSrc) + (vis.right - std::int64_t(xDest)));
  if (sx1 <= sx0) return int(lines);
  const int n = int(sx1 - sx0);
  const std::int64_t dx = std::int64_t(xDest) + (sx0 - xSrc);
  const int bytesOut = hdc->surface.format.bpp / 8;

  // Only rows that land inside the visible area are visited.
  const std::int64_t rowBegin = std::max<std::int64_t>(0, std::int64_t(vis.top) - yDest);
  const std::int64_t rowEnd = std::min<std::int64_t>(h, std::int64_t(vis.bottom) - yDest);
  for (std::int64_t row = rowBegin; row < rowEnd; ++row) {
    // Scan line drawn at destination row yDest + row.
    const std::int64_t scan = topDown ? std::int64_t(ySrc) + row : std::int64_t(ySrc) + std::int64_t(h) - 1 - row;
    // Scans not in the supplied band, or before the DIB's first scan, are skipped rather than
    // read.
    if (scan < bandFirst || scan >= bandEnd || scan < 0) continue;
    const std::int64_t dy = std::int64_t(yDest) + row;
    if (dy < vis.top || dy >= vis.bottom) continue;
    // The band buffer starts at startScan, so the offset is taken from there.
    const auto* srcRow = static_cast<const std::uint8_t*>(bits) + (scan - bandFirst) * stride;
    std::uint8_t* out = hdc->surface.Row(int(dy)) + dx * bytesOut;
    if (src.is565) {
      // Read in place: the conversion loads its pixels unaligned.
      ConvertRow565(hdc->surface.format, out, srcRow + sx0 * 2, n);
    } else {
      for (int i = 0; i < n; ++i) {
        WritePixelRgb(hdc->surface.format, out + std::ptrdiff_t(i) * bytesOut, ReadDibPixel(src, srcRow, int(sx0) + i));
      }
    }
  }
  return int(lines);
}

// Only SRCCOPY. A side without pixels gives TRUE with nothing drawn. Pixels pass through
// 0x00RRGGBB, so any two drawable formats can be mixed.
BOOL BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int xSrc, int ySrc, DWORD rop) {
  if (!dst || !src || rop != SRCCOPY) return FALSE;
  if (!dst->surface.row0 || !src->surface.row0) return TRUE;
  if (!IsTargetFormat(dst->surface.format) || !IsTargetFormat(src->surface.format)) return FALSE;
  const RECT vis = VisibleRect(dst);
  // x - xSrc is where source column 0 lands, so the copy is also limited to the source's width and
  // height. For example, x 10 with xSrc -5 starts at 15. The source DC's clip is not consulted.
  std::int64_t x0 = std::max<std::int64_t>({x, vis.left, std::int64_t(x) - xSrc});
  std::int64_t y0 = std::max<std::int64_t>({y, vis.top, std::int64_t(y) - ySrc});
  std::int64_t x1 = std::min<std::int64_t>({std::int64_t(x) + w, vis.right, std::int64_t(x) - xSrc + src->surface.width});
  std::int64_t y1 = std::min<std::int64_t>({std::int64_t(y) + h, vis.bottom, std::int64_t(y) - ySrc + src->surface.height});
  const int inStep = src->surface.format.bpp / 8;
  const int outStep = dst->surface.format.bpp / 8;
  for (std::int64_t dy = y0; dy < y1; ++dy) {
    const std::uint8_t* in = src->surface.Row(int(dy - y + ySrc));
    std::uint8_t* out = dst->surface.Row(int(dy));
    for (std::int64_t dx = x0; dx < x1; ++dx) {
      WritePixelRgb(dst->surface.format, out + dx * outStep,
                    ReadPixelRgb(src->surface.format, in + (dx - x + xSrc) * inStep));
    }
  }
  return TRUE;
}

// CLR_INVALID outside clip ∩ surface, or for a DC without pixels.
COLORREF GetPixel(HDC hdc, int x, int y) {
  if (!hdc) return CLR_INVALID;
  const RECT vis = VisibleRect(hdc);
  if (x < vis.left || x >= vis.right || y < vis.top || y >= vis.bottom) return CLR_INVALID;
  const std::uint32_t rgb = ReadPixelRgb(hdc->surface.format, hdc->surface.Row(y) + std::ptrdiff_t(x) * (hdc->surface.format.bpp / 8));
  return RGB(BYTE(rgb >> 16), BYTE(rgb >> 8), BYTE(rgb));
}

// Returns the colour actually stored after the format's rounding. For example, white on 565 reads
// back as RGB(248, 252, 248).
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
  if (!hdc) return CLR_INVALID;
  const RECT vis = VisibleRect(hdc);
  if (x < vis.left || x >= vis.right || y < vis.top || y >= vis.bottom) return CLR_INVALID;
  std::uint8_t* p = hdc->surface.Row(y) + std::ptrdiff_t(x) * (hdc->surface.format.bpp / 8);
  WritePixelRgb(hdc->surface.format, p, (std::uint32_t(GetRValue(color)) << 16) | (std::uint32_t(GetGValue(color)) << 8) | GetBValue(color));
  return GetPixel(hdc, x, y);
}

}  // namespace zarns
