// Scalar reference kernels of the 16-bit bitmap draw styles and their
// validating wrappers. Each kernel is the shared placement frame plus a
// per-pixel rule; every result is exact per pixel, independent of grouping.
#include "engine/blit16.h"

#include <cstring>

#include <emmintrin.h>

#include "engine/blit16_rows.h"
#include "engine/blit_frame.h"
#include "engine/pixel565.h"
#include "engine/checkptr_internal.h"
#include "engine/draw_split.h"
#include "zarns/checkptr.h"
#include "zarns/records.h"

namespace {

using zarns::blit::Clip;
using zarns::blit::Load16;
using zarns::blit::Store16;

const VBmpStruct* Rec(std::uintptr_t word) { return reinterpret_cast<const VBmpStruct*>(word); }

// Places src on dst and hands the overlap to rect(dstRow0, dstPitch,
// srcRow0, srcPitch, n, rows, src). Either side paletted: nothing (16-bit
// writes would overrun 8-bit rows).
template <class RectOp>
DWORD Run(std::uintptr_t dstWord, std::uintptr_t srcWord, RectOp&& rect) {
  const VBmpStruct* dst = Rec(dstWord);
  const VBmpStruct* src = Rec(srcWord);
  if (!Is16(dst) || !Is16(src)) return 0;
  Clip c;
  if (!zarns::blit::Place(*dst, *src, &c) || !dst->bits || !src->bits) return 0;
  rect(zarns::blit::PixelAt(*dst, c.dstX, c.dstY, 2), std::ptrdiff_t(dst->pitch),
       zarns::blit::PixelAt(*src, c.srcX, c.srcY, 2), std::ptrdiff_t(src->pitch), c.w, c.h, *src);
  return 0;
}

// A kernel body that runs one of the fast rectangles with the source's parameter.
template <zarns::blit16::RectFn zarns::blit16::FastRects::*kRect, std::uint32_t (*kParam)(const VBmpStruct&)>
DWORD RunRect(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src,
             [](std::uint8_t* d, std::ptrdiff_t dp, std::uint8_t* s, std::ptrdiff_t sp, int n, int rows,
                const VBmpStruct& r) { (zarns::blit16::Rects().*kRect)(d, dp, s, sp, n, rows, kParam(r)); });
}
std::uint32_t NoParam(const VBmpStruct&) { return 0; }
std::uint32_t TransParam(const VBmpStruct& r) { return zarns::px::TransWeight(r.userData & 0xFFFFu); }
std::uint32_t HighlightParam(const VBmpStruct& r) { return zarns::px::HighlightFactor(r.userData & 0xFFu); }

// memmove semantics: a bitmap drawn onto itself or its own view gives some
// mix of old and new pixels, never a write outside the overlap. Rows of up
// to 128 bytes (small sprites, canvas blocks) are copied inline, every load
// of a row before any of its stores, which keeps those semantics without a
// library call.
template <std::size_t kBytes>
struct Chunk {
  unsigned char b[kBytes];
};
template <std::size_t kBytes>
inline Chunk<kBytes> Take(const std::uint8_t* p) {
  Chunk<kBytes> c;
  std::memcpy(&c, p, kBytes);
  return c;
}
template <std::size_t kBytes>
inline void Put(std::uint8_t* p, const Chunk<kBytes>& c) {
  std::memcpy(p, &c, kBytes);
}
// Two chunks of kBytes (up to 8) cover kBytes to 2 x kBytes bytes (they may overlap).
template <std::size_t kBytes>
inline void CopyTwo(std::uint8_t* d, const std::uint8_t* s, std::size_t bytes) {
  const auto a = Take<kBytes>(s), b = Take<kBytes>(s + bytes - kBytes);
  Put(d, a);
  Put(d + bytes - kBytes, b);
}
inline __m128i Load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Four chunks of 16 from the start and four ending at the end cover 64 to
// 128 bytes; two and two 32 to 64; one and one 16 to 32.
inline void Copy64To128(std::uint8_t* d, const std::uint8_t* s, std::size_t bytes) {
  const std::uint8_t* e = s + bytes - 64;
  const __m128i a0 = Load(s), a1 = Load(s + 16), a2 = Load(s + 32), a3 = Load(s + 48);
  const __m128i b0 = Load(e), b1 = Load(e + 16), b2 = Load(e + 32), b3 = Load(e + 48);
  std::uint8_t* f = d + bytes - 64;
  Store(d, a0);
  Store(d + 16, a1);
  Store(d + 32, a2);
  Store(d + 48, a3);
  Store(f, b0);
  Store(f + 16, b1);
  Store(f + 32, b2);
  Store(f + 48, b3);
}
inline void Copy32To64(std::uint8_t* d, const std::uint8_t* s, std::size_t bytes) {
  const __m128i a0 = Load(s), a1 = Load(s + 16), b0 = Load(s + bytes - 32), b1 = Load(s + bytes - 16);
  Store(d, a0);
  Store(d + 16, a1);
  Store(d + bytes - 32, b0);
  Store(d + bytes - 16, b1);
}
inline void Copy16To32(std::uint8_t* d, const std::uint8_t* s, std::size_t bytes) {
  const __m128i a = Load(s), b = Load(s + bytes - 16);
  Store(d, a);
  Store(d + bytes - 16, b);
}
[[gnu::always_inline]] inline void CopyRow(std::uint8_t* d, const std::uint8_t* s, std::size_t bytes) {
  if (bytes > 128) {
    std::memmove(d, s, bytes);
  } else if (bytes > 64) {
    Copy64To128(d, s, bytes);
  } else if (bytes > 32) {
    Copy32To64(d, s, bytes);
  } else if (bytes >= 16) {
    Copy16To32(d, s, bytes);
  } else if (bytes >= 8) {
    CopyTwo<8>(d, s, bytes);
  } else if (bytes >= 4) {
    CopyTwo<4>(d, s, bytes);
  } else {
    Put(d, Take<2>(s));
  }
}
inline void CopyRect(std::uint8_t* d, std::ptrdiff_t dp, const std::uint8_t* s, std::ptrdiff_t sp, int n, int rows) {
  const std::size_t bytes = std::size_t(n) * 2;
  for (int j = 0;;) {
    CopyRow(d, s, bytes);
    if (++j == rows) break;
    d += dp;
    s += sp;
  }
}

// Everything a wrapper does before its kernel: an 8-bit source is never read
// as 16-bit pixels (its buffer is not invalid, so nothing is logged); a
// source not inside one live block is logged and reported.
bool Admit(std::uintptr_t dst, std::uintptr_t src, const char* name) {
  const VBmpStruct* s = Rec(src);
  if (!s || !dst || s->palette) return false;
  const std::int64_t n = (std::int64_t(s->h) - 1) * s->pitch + 2 * std::int64_t(s->w);
  if (!zarns::SourceReadable(s->bits, n)) {
    ZCheckPtrTable::Report(".\\blit", name);
    return false;
  }
  return true;
}

inline DWORD CheckedDraw(std::uintptr_t dst, std::uintptr_t src, DrawRoutine kernel, const char* name) {
  return Admit(dst, src, name) ? kernel(dst, src) : 0;
}

}  // namespace

DWORD blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::ptrdiff_t dp, std::uint8_t* s, std::ptrdiff_t sp, int n, int rows,
                          const VBmpStruct&) { CopyRect(d, dp, s, sp, n, rows); });
}

DWORD mask_depth_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) { return blit16_kernel(dst, src); }

using zarns::blit16::FastRects;
DWORD additive_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return RunRect<&FastRects::additive, NoParam>(dst, src);
}
DWORD subtract_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return RunRect<&FastRects::subtract, NoParam>(dst, src);
}
DWORD trans_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return RunRect<&FastRects::trans, TransParam>(dst, src);
}
DWORD mask_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return RunRect<&FastRects::mask, NoParam>(dst, src);
}
DWORD mask_trans_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return RunRect<&FastRects::maskTrans, TransParam>(dst, src);
}

// The overlap of both rectangles runs the other way: the source takes the
// destination's pixels and the destination stays as it is.
DWORD back_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::ptrdiff_t dp, std::uint8_t* s, std::ptrdiff_t sp, int n, int rows,
                          const VBmpStruct&) { CopyRect(s, sp, d, dp, n, rows); });
}

DWORD blit16_as_gray_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return RunRect<&FastRects::gray, NoParam>(dst, src);
}
DWORD blit16_as_highlight_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return RunRect<&FastRects::highlight, HighlightParam>(dst, src);
}

DWORD blit16_as_green_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::ptrdiff_t dp, std::uint8_t* s, std::ptrdiff_t sp, int n, int rows,
                          const VBmpStruct&) {
    for (int j = 0; j < rows; ++j)
      zarns::blit::MapRow16(d + j * dp, s + j * sp, n, [](std::uint16_t v, std::uint16_t) { return zarns::px::Green565(v); });
  });
}

DWORD clear16_kernel(std::uintptr_t record, std::uintptr_t color) {
  const VBmpStruct* r = Rec(record);
  if (!Is16(r) || !r->bits || r->w <= 0 || r->h <= 0) return 0;
  const std::uint16_t c = std::uint16_t(color & 0xFFFFu);
  const __m128i eight = _mm_set1_epi16(std::int16_t(c));
  for (int y = 0; y < r->h; ++y) {
    std::uint8_t* row = zarns::blit::PixelAt(*r, 0, y, 2);
    int x = 0;
    for (; x + 8 <= r->w; x += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * x), eight);
    for (; x < r->w; ++x) Store16(row + 2 * x, c);
  }
  return 0;
}

DWORD safe_blit16(std::uintptr_t d, std::uintptr_t s) { return CheckedDraw(d, s, blit16_kernel, "safe_blit16"); }
DWORD safe_additive_blit16(std::uintptr_t d, std::uintptr_t s) {
  return CheckedDraw(d, s, additive_blit16_kernel, "safe_additive_blit16");
}
DWORD safe_subtract_blit16(std::uintptr_t d, std::uintptr_t s) {
  return CheckedDraw(d, s, subtract_blit16_kernel, "safe_subtract_blit16");
}
DWORD safe_trans_blit16(std::uintptr_t d, std::uintptr_t s) {
  return CheckedDraw(d, s, trans_blit16_kernel, "safe_trans_blit16");
}
DWORD safe_mask_blit16(std::uintptr_t d, std::uintptr_t s) {
  return CheckedDraw(d, s, mask_blit16_kernel, "safe_mask_blit16");
}
DWORD safe_back_blit16(std::uintptr_t d, std::uintptr_t s) {
  return CheckedDraw(d, s, back_blit16_kernel, "safe_back_blit16");
}
DWORD safe_mask_trans_blit16(std::uintptr_t d, std::uintptr_t s) {
  return CheckedDraw(d, s, mask_trans_blit16_kernel, "safe_mask_trans_blit16");
}
DWORD safe_mask_depth_blit16(std::uintptr_t d, std::uintptr_t s) {
  return CheckedDraw(d, s, mask_depth_blit16_kernel, "safe_mask_depth_blit16");
}
DWORD safe_blit16_as_gray(std::uintptr_t d, std::uintptr_t s) {
  return CheckedDraw(d, s, blit16_as_gray_kernel, "safe_blit16_as_gray");
}
DWORD safe_blit16_as_highlight(std::uintptr_t d, std::uintptr_t s) {
  return CheckedDraw(d, s, blit16_as_highlight_kernel, "safe_blit16_as_highlight");
}
DWORD safe_blit16_as_green(std::uintptr_t d, std::uintptr_t s) {
  return CheckedDraw(d, s, blit16_as_green_kernel, "safe_blit16_as_green");
}

namespace zarns {
std::span<const DrawSplit> Blit16Splits() {
  // Each pixel's result depends on its own source and destination pixels
  // alone, so any clip gives the same pixels; the back copy writes its source.
  constexpr bool kRows = true;
  static constexpr DrawSplit kSplits[] = {
      {safe_blit16, Admit, blit16_kernel, "safe_blit16", 1, false, kRows},
      {safe_additive_blit16, Admit, additive_blit16_kernel, "safe_additive_blit16", 1, false, kRows},
      {safe_subtract_blit16, Admit, subtract_blit16_kernel, "safe_subtract_blit16", 1, false, kRows},
      {safe_trans_blit16, Admit, trans_blit16_kernel, "safe_trans_blit16", 1, false, kRows},
      {safe_mask_blit16, Admit, mask_blit16_kernel, "safe_mask_blit16", 1, false, kRows},
      {safe_back_blit16, Admit, back_blit16_kernel, "safe_back_blit16", 0, true},
      {safe_mask_trans_blit16, Admit, mask_trans_blit16_kernel, "safe_mask_trans_blit16", 1, false, kRows},
      {safe_mask_depth_blit16, Admit, mask_depth_blit16_kernel, "safe_mask_depth_blit16", 1, false, kRows},
      {safe_blit16_as_gray, Admit, blit16_as_gray_kernel, "safe_blit16_as_gray", 1, false, kRows},
      {safe_blit16_as_highlight, Admit, blit16_as_highlight_kernel, "safe_blit16_as_highlight", 1, false, kRows},
      {safe_blit16_as_green, Admit, blit16_as_green_kernel, "safe_blit16_as_green", 1, false, kRows},
  };
  return kSplits;
}
}  // namespace zarns
