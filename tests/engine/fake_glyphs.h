// A glyph source of fixed metrics for the glyph cache's tests: ascent 12,
// cell height 16, widest glyph 8. Every glyph is a 5 x 7 box of full ink
// with its origin at (1, 9) and an advance of 8; a space has no ink. Code 7
// has no glyph; codes can be told to fail their read or to answer a short
// size; 'W' is 13 x 7, wider than the rest. Bitmap text draws the box into
// the DC's pixels, three rows below the cell's top.
#pragma once
#include <cstring>
#include <vector>

#include "engine/glyph_source.h"

namespace zarns::test {

struct FakeGlyphs {
  static inline int sizeQueries = 0;
  static inline unsigned failRead = 0;   // a code whose read fails after its size query
  static inline unsigned shortSize = 0;  // a code whose size query answers too few bytes
  static inline std::vector<unsigned> requested;

  static BOOL Metrics(HDC, TEXTMETRICA* tm) {
    *tm = TEXTMETRICA{};
    tm->tmAscent = 12;
    tm->tmDescent = 4;
    tm->tmHeight = 16;
    tm->tmMaxCharWidth = 8;
    return TRUE;
  }

  static unsigned BoxWidth(unsigned ch) { return ch == 'W' ? 13 : 5; }

  static DWORD Outline(HDC, UINT ch, UINT, GLYPHMETRICS* gm, DWORD size, void* buffer, const MAT2*) {
    if (ch == 7) return GDI_ERROR;
    *gm = GLYPHMETRICS{1, 1, {0, 0}, 8, 0};
    if (ch == ' ') return 0;
    gm->gmBlackBoxX = BoxWidth(ch);
    gm->gmBlackBoxY = 7;
    gm->gmptGlyphOrigin = POINT{1, 9};
    const DWORD stride = (gm->gmBlackBoxX + 3) & ~3u;
    const DWORD need = stride * 7;
    if (size == 0 || !buffer) {
      ++sizeQueries;
      requested.push_back(ch);
      return ch == shortSize ? need - 1 : need;
    }
    if (ch == failRead || size < need) return GDI_ERROR;
    auto* out = static_cast<BYTE*>(buffer);
    for (DWORD r = 0; r < 7; ++r)
      for (DWORD c = 0; c < stride; ++c) out[r * stride + c] = c < gm->gmBlackBoxX ? 16 : 0;
    return need;
  }

  static int Draw(HDC hdc, const char* text, int n, RECT*, UINT) {
    const DcSurface* s = GetDCSurface(hdc);
    if (!s || !s->row0) return 0;
    for (int y = 0; y < s->height && y < 16; ++y) {
      auto* row = reinterpret_cast<WORD*>(s->Row(y));
      for (int x = 0; x < s->width && x < 8; ++x) {
        const bool ink = n > 0 && text[0] != ' ' && y >= 3 && y < 10 && x >= 1 && x < 6;
        row[x] = ink ? 0xFFFF : 0;
      }
    }
    return 16;
  }

  static BOOL Extent(HDC, const char*, int, SIZE* size) {
    *size = SIZE{8, 16};
    return TRUE;
  }

  static constexpr GlyphSource kSource{&Metrics, &Outline, &Draw, &Extent};
};

// Installs the fake for a test's lifetime.
class FakeGlyphScope {
 public:
  FakeGlyphScope() {
    FakeGlyphs::sizeQueries = 0;
    FakeGlyphs::failRead = 0;
    FakeGlyphs::shortSize = 0;
    FakeGlyphs::requested.clear();
    SetGlyphSource(&FakeGlyphs::kSource);
  }
  ~FakeGlyphScope() { SetGlyphSource(nullptr); }
  FakeGlyphScope(const FakeGlyphScope&) = delete;
  FakeGlyphScope& operator=(const FakeGlyphScope&) = delete;
};

}  // namespace zarns::test
