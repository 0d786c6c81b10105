// Scalar reference kernels of the 16-bit bitmap draw styles and their
// validating wrappers. Each kernel is the shared placement frame plus a
// per-pixel rule; every result is exact per pixel, independent of grouping.
#include "engine/blit16.h"

#include <cstring>

#include "engine/blit16_rows.h"
#include "engine/blit_frame.h"
#include "engine/pixel565.h"
#include "engine/checkptr_internal.h"
#include "zarns/checkptr.h"
#include "zarns/records.h"

namespace {

using zarns::blit::Clip;
using zarns::blit::Load16;
using zarns::blit::Store16;

const VBmpStruct* Rec(std::uintptr_t word) { return reinterpret_cast<const VBmpStruct*>(word); }

// Places src on dst and runs row(dstRow, srcRow, n, src) over the overlap.
// Either side paletted: nothing (16-bit writes would overrun 8-bit rows).
template <class Row>
DWORD Run(std::uintptr_t dstWord, std::uintptr_t srcWord, Row&& row) {
  const VBmpStruct* dst = Rec(dstWord);
  const VBmpStruct* src = Rec(srcWord);
  if (!Is16(dst) || !Is16(src)) return 0;
  Clip c;
  if (!zarns::blit::Place(*dst, *src, &c) || !dst->bits || !src->bits) return 0;
  zarns::blit::ForEachRow(c, *dst, 2, *src, 2,
                          [&](std::uint8_t* d, std::uint8_t* s, int n, int) { row(d, s, n, *src); });
  return 0;
}

// memmove semantics: a bitmap drawn onto itself or its own view gives some
// mix of old and new pixels, never a write outside the overlap. Rows of up
// to 64 bytes (the common small sprite) are copied inline, every load before
// any store, which keeps those semantics without a library call.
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
// Two chunks of kBytes cover 1 to 2 x kBytes bytes (they may overlap).
template <std::size_t kBytes>
inline void CopyTwo(std::uint8_t* d, const std::uint8_t* s, std::size_t bytes) {
  const auto a = Take<kBytes>(s), b = Take<kBytes>(s + bytes - kBytes);
  Put(d, a);
  Put(d + bytes - kBytes, b);
}
inline void CopyRow(std::uint8_t* d, const std::uint8_t* s, int n) {
  const std::size_t bytes = std::size_t(n) * 2;
  if (bytes > 64) {
    std::memmove(d, s, bytes);
  } else if (bytes > 32) {
    const auto a = Take<16>(s), b = Take<16>(s + 16), c = Take<16>(s + bytes - 32), e = Take<16>(s + bytes - 16);
    Put(d, a);
    Put(d + 16, b);
    Put(d + bytes - 32, c);
    Put(d + bytes - 16, e);
  } else if (bytes >= 16) {
    CopyTwo<16>(d, s, bytes);
  } else if (bytes >= 8) {
    CopyTwo<8>(d, s, bytes);
  } else if (bytes >= 4) {
    CopyTwo<4>(d, s, bytes);
  } else {
    Put(d, Take<2>(s));
  }
}

DWORD CheckedDraw(std::uintptr_t dst, std::uintptr_t src, DrawRoutine kernel, const char* name) {
  const VBmpStruct* s = Rec(src);
  if (!s || !dst) return 0;
  // An 8-bit source is never read as 16-bit pixels; its buffer is not
  // invalid, so nothing is logged.
  if (s->palette) return 0;
  const std::int64_t n = (std::int64_t(s->h) - 1) * s->pitch + 2 * std::int64_t(s->w);
  if (!zarns::SourceReadable(s->bits, n)) {
    ZCheckPtrTable::Report(".\\blit", name);
    return 0;
  }
  return kernel(dst, src);
}

}  // namespace

DWORD blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::uint8_t* s, int n, const VBmpStruct&) { CopyRow(d, s, n); });
}

DWORD mask_depth_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) { return blit16_kernel(dst, src); }

DWORD additive_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::uint8_t* s, int n, const VBmpStruct&) {
    zarns::blit16::Rows().additive(d, s, n, 0);
  });
}

DWORD subtract_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::uint8_t* s, int n, const VBmpStruct&) {
    zarns::blit16::Rows().subtract(d, s, n, 0);
  });
}

DWORD trans_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::uint8_t* s, int n, const VBmpStruct& r) {
    zarns::blit16::Rows().trans(d, s, n, zarns::px::TransWeight(r.userData & 0xFFFFu));
  });
}

DWORD mask_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::uint8_t* s, int n, const VBmpStruct&) {
    zarns::blit16::Rows().mask(d, s, n, 0);
  });
}

DWORD mask_trans_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::uint8_t* s, int n, const VBmpStruct& r) {
    zarns::blit16::Rows().maskTrans(d, s, n, zarns::px::TransWeight(r.userData & 0xFFFFu));
  });
}

// The overlap of both rectangles runs the other way: the source takes the
// destination's pixels and the destination stays as it is.
DWORD back_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::uint8_t* s, int n, const VBmpStruct&) { CopyRow(s, d, n); });
}

DWORD blit16_as_gray_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::uint8_t* s, int n, const VBmpStruct&) {
    zarns::blit16::Rows().gray(d, s, n, 0);
  });
}

DWORD blit16_as_highlight_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::uint8_t* s, int n, const VBmpStruct& r) {
    zarns::blit16::Rows().highlight(d, s, n, zarns::px::HighlightFactor(r.userData & 0xFFu));
  });
}

DWORD blit16_as_green_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Run(dst, src, [](std::uint8_t* d, std::uint8_t* s, int n, const VBmpStruct&) {
    zarns::blit::MapRow16(d, s, n, [](std::uint16_t sp, std::uint16_t) { return zarns::px::Green565(sp); });
  });
}

DWORD clear16_kernel(std::uintptr_t record, std::uintptr_t color) {
  const VBmpStruct* r = Rec(record);
  if (!Is16(r) || !r->bits || r->w <= 0 || r->h <= 0) return 0;
  const std::uint16_t c = std::uint16_t(color & 0xFFFFu);
  for (int y = 0; y < r->h; ++y) {
    std::uint8_t* row = zarns::blit::PixelAt(*r, 0, y, 2);
    for (int x = 0; x < r->w; ++x) Store16(row + 2 * x, c);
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
