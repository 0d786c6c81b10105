/*
 * Exercises a GDI-style text layer: fonts made with CreateFontA and selected into memory DCs,
 * glyph bitmaps and metrics from GetGlyphOutlineA, extents and DrawTextA output in bitmaps, and
 * code-page conversion. FontDC ties one font to one DC for a test and frees them in an order that
 * lets the font be deleted. Most checks compare one call's numbers against another's, such as
 * metrics against glyph boxes, or extents against summed advances and painted pixels.
 */
#include "platform/gdi_font.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "platform/codepage.h"

namespace zarns {
namespace {

// Each FIXED is {fract, value}, so the diagonal holds 1.0 and the off-diagonal 0: an untransformed
// glyph.
constexpr MAT2 kIdentity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};

// A DC with a font selected, released in order.
struct FontDC {
  // Creation is not checked here; callers assert font is non-null, and a failed DC leaves nothing
  // selected.
  FontDC(int height, DWORD charset, const char* face) {
    font = CreateFontA(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, charset, 0, 0, 0, 0, face);
    dc = CreateCompatibleDC(nullptr);
    if (font && dc) SelectObject(dc, font);
  }
  // The DC goes first so the font is no longer selected when DeleteObject runs; a selected font
  // refuses deletion.
  ~FontDC() {
    DeleteDC(dc);
    DeleteObject(font);
  }
  FontDC(const FontDC&) = delete;
  FontDC& operator=(const FontDC&) = delete;
  HFONT font;
  HDC dc;
};

TEXTMETRICA Metrics(HDC dc) {
  TEXTMETRICA tm{};
  EXPECT_TRUE(GetTextMetricsA(dc, &tm));
  return tm;
}

TEST(GdiFont, HeightsAndMetricsAgree) {
  for (int height : {-16, -11, 20, 31}) {
    FontDC f(height, ANSI_CHARSET, "DejaVu Sans");
    ASSERT_NE(f.font, nullptr);
    TEXTMETRICA tm = Metrics(f.dc);
    EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent) << height;
    if (height > 0) {
      // Heights above zero ask for the cell, heights below ask for the em, so the cell may exceed
      // the request.
      EXPECT_EQ(tm.tmHeight, height) << "a positive height is the cell";
    } else {
      EXPECT_GE(tm.tmHeight, -height) << "a negative height is the em";
    }
    EXPECT_GT(tm.tmMaxCharWidth, 0);
    EXPECT_GE(tm.tmMaxCharWidth, tm.tmAveCharWidth);

    // Every glyph's ink lies inside the cell and its advance within the widest.
    for (unsigned ch : {'A', 'g', 'W', '|', 'j'}) {
      GLYPHMETRICS gm{};
      DWORD size = GetGlyphOutlineA(f.dc, ch, GGO_GRAY4_BITMAP, &gm, 0, nullptr, &kIdentity);
      ASSERT_NE(size, GDI_ERROR) << ch;
      // Gray4 rows are padded to four bytes: a 5-pixel-wide box has a stride of 8, so 5 rows take
      // 40 bytes.
      EXPECT_EQ(size, ((gm.gmBlackBoxX + 3) & ~3u) * gm.gmBlackBoxY) << ch;
      // One pixel of slack on each side allows for rounding between glyph and font metrics.
      EXPECT_LE(gm.gmptGlyphOrigin.y, tm.tmAscent + 1) << ch;
      EXPECT_GE(gm.gmptGlyphOrigin.y - LONG(gm.gmBlackBoxY), -tm.tmDescent - 1) << ch;
      EXPECT_LE(gm.gmCellIncX, tm.tmMaxCharWidth) << ch;
    }
  }
  FontDC none(0, DEFAULT_CHARSET, "");
  // Height 0 with an empty face yields the 16-pixel default.
  EXPECT_EQ(Metrics(none.dc).tmHeight, 16);
  // Heights of magnitude 16385 and above, in either sign, are rejected outright.
  for (int silly : {INT_MIN, -16385, 16385, INT_MAX})
    EXPECT_EQ(CreateFontA(silly, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "DejaVu Sans"), nullptr);
}

TEST(GdiFont, Gray4GlyphsSizeQueryThenRead) {
  FontDC f(-24, ANSI_CHARSET, "DejaVu Sans");
  ASSERT_NE(f.font, nullptr);
  GLYPHMETRICS gm{};
  const DWORD size = GetGlyphOutlineA(f.dc, 'O', GGO_GRAY4_BITMAP, &gm, 0, nullptr, &kIdentity);
  ASSERT_NE(size, GDI_ERROR);
  ASSERT_GT(size, 0u);
  // Four sentinel bytes past the reported size catch any write beyond it.
  std::vector<std::uint8_t> buf(size + 4, 0xEE);
  EXPECT_EQ(GetGlyphOutlineA(f.dc, 'O', GGO_GRAY4_BITMAP, &gm, size, buf.data(), &kIdentity), size);
  int full = 0, partial = 0;
  const unsigned stride = (gm.gmBlackBoxX + 3) & ~3u;
  for (unsigned r = 0; r < gm.gmBlackBoxY; ++r)
    for (unsigned c = 0; c < stride; ++c) {
      const std::uint8_t v = buf[r * stride + c];
      // Gray4 levels run 0 to 16, so 16 marks fully covered pixels and 1 to 15 marks edges.
      ASSERT_LE(v, 16);
      if (c >= gm.gmBlackBoxX) {
        EXPECT_EQ(v, 0) << "padding is blank";
      }
      full += v == 16;
      partial += v > 0 && v < 16;
    }
  EXPECT_GT(full, 0);
  EXPECT_GT(partial, 0) << "grey edges";
  EXPECT_EQ(buf[size], 0xEE) << "nothing written past the size";
  // A buffer one byte short of the size is an error, not a partial copy.
  EXPECT_EQ(GetGlyphOutlineA(f.dc, 'O', GGO_GRAY4_BITMAP, &gm, size - 1, buf.data(), &kIdentity), GDI_ERROR);

  GLYPHMETRICS space{};
  // A blank glyph reports size 0 yet still advances the pen.
  EXPECT_EQ(GetGlyphOutlineA(f.dc, ' ', GGO_GRAY4_BITMAP, &space, 0, nullptr, &kIdentity), 0u);
  EXPECT_GT(space.gmCellIncX, 0);
}

TEST(GdiFont, MissingGlyphsAndFontsAreErrors) {
  FontDC latin(-16, GB2312_CHARSET, "DejaVu Sans");
  ASSERT_NE(latin.font, nullptr);
  GLYPHMETRICS gm{};
  struct Case {
    HDC dc;
    UINT code;
    UINT format;
  };
  HDC bare = CreateCompatibleDC(nullptr);
  // Each case must fail the size query with GDI_ERROR rather than return an empty glyph.
  const Case cases[] = {
      {latin.dc, 0xD6D0, GGO_GRAY4_BITMAP},  // a CJK character DejaVu lacks
      {latin.dc, 0xFF20, GGO_GRAY4_BITMAP},  // not a GBK character
      {bare, 'A', GGO_GRAY4_BITMAP},         // the default font has no outlines
      {latin.dc, 'A', 3},                    // an outline format we do not serve
      {nullptr, 'A', GGO_GRAY4_BITMAP},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetGlyphOutlineA(c.dc, c.code, c.format, &gm, 0, nullptr, &kIdentity), GDI_ERROR) << std::hex << c.code;
  DeleteDC(bare);
}

TEST(GdiFont, DoubleByteTextFindsACjkFace) {
  // The face is absent, so the charset alone must pick a face that has the double-byte glyph.
  FontDC f(-20, GB2312_CHARSET, "\xcb\xce\xcc\xe5");  // "SimSun" in GBK: absent, so a zh-cn face
  ASSERT_NE(f.font, nullptr);
  TEXTMETRICA tm = Metrics(f.dc);
  GLYPHMETRICS gm{};
  const DWORD size = GetGlyphOutlineA(f.dc, 0xD6D0, GGO_GRAY4_BITMAP, &gm, 0, nullptr, &kIdentity);
  ASSERT_NE(size, GDI_ERROR);
  EXPECT_GT(size, 0u);
  // For a 20-pixel em the advance is at least 18.
  EXPECT_GE(gm.gmCellIncX, 18);
  EXPECT_LE(gm.gmCellIncX, tm.tmMaxCharWidth);
  SIZE ext{};
  ASSERT_TRUE(GetTextExtentPointA(f.dc, "\xd6\xd0\xce\xc4", 4, &ext));
  EXPECT_EQ(ext.cy, tm.tmHeight);
  // Four bytes make two double-byte characters, each at least 18 wide.
  EXPECT_GE(ext.cx, 2 * 18);
}

TEST(GdiFont, ExtentIsTheSumOfAdvances) {
  FontDC f(-16, ANSI_CHARSET, "DejaVu Sans");
  ASSERT_NE(f.font, nullptr);
  int sum = 0;
  for (char ch : {'H', 'e', 'l', 'l', 'o', ' '}) {
    GLYPHMETRICS gm{};
    ASSERT_NE(GetGlyphOutlineA(f.dc, UINT(ch), GGO_METRICS, &gm, 0, nullptr, &kIdentity), GDI_ERROR);
    sum += gm.gmCellIncX;
  }
  SIZE ext{};
  ASSERT_TRUE(GetTextExtentPointA(f.dc, "Hello ", 6, &ext));
  // The extent equals the plain sum of advances, with no kerning or overhang added.
  EXPECT_EQ(ext.cx, sum);
  EXPECT_EQ(ext.cy, Metrics(f.dc).tmHeight);
}

TEST(GdiFont, DrawTextPaintsTheCellAndInkInsideTheRectangle) {
  FontDC f(-16, ANSI_CHARSET, "DejaVu Sans");
  ASSERT_NE(f.font, nullptr);
  const TEXTMETRICA tm = Metrics(f.dc);
  // Six rows under the cell stay outside the drawing rectangle, so stray painting below it shows
  // up.
  const int w = 64, h = tm.tmHeight + 6;
  struct {
    BITMAPINFOHEADER header;
    DWORD masks[3];
  } bmi{{40, w, -h, 1, 16, BI_BITFIELDS, 0, 0, 0, 0, 0}, {0xF800, 0x07E0, 0x001F}};
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(f.dc, reinterpret_cast<BITMAPINFO*>(&bmi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(dib, nullptr);
  SelectObject(f.dc, dib);
  auto* px = static_cast<std::uint16_t*>(bits);
  // 0x1234 is a sentinel: any pixel still holding it was never painted.
  std::fill(px, px + w * h, std::uint16_t(0x1234));
  // Each setter returns the previous colour, so these also check the defaults of black text on
  // white.
  EXPECT_EQ(SetTextColor(f.dc, 0xFFFFFF), 0u);
  EXPECT_EQ(SetBkColor(f.dc, 0), 0xFFFFFFu);
  SIZE ext{};
  ASSERT_TRUE(GetTextExtentPointA(f.dc, "Ab&", 3, &ext));
  RECT r{0, 0, w, tm.tmHeight};
  // DT_NOPREFIX makes '&' a drawn glyph, so the painted width matches the extent measured above.
  EXPECT_EQ(DrawTextA(f.dc, "Ab&", 3, &r, DT_NOPREFIX), tm.tmHeight);
  int ink = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint16_t v = px[y * w + x];
      // In opaque mode the whole extent-wide cell is painted, background or ink, and nothing else.
      const bool inCell = x < ext.cx && y < tm.tmHeight;
      if (!inCell) {
        ASSERT_EQ(v, 0x1234) << x << "," << y << " outside the cell is untouched";
      } else {
        ASSERT_TRUE(v == 0 || v == 0xFFFF) << "monochrome ink on the background";
        ink += v == 0xFFFF;
      }
    }
  EXPECT_GT(ink, 20);

  // A narrower rectangle clips; transparent mode leaves the paper.
  std::fill(px, px + w * h, std::uint16_t(0x1234));
  SetBkMode(f.dc, TRANSPARENT);
  RECT narrow{0, 0, 5, tm.tmHeight};
  // A length of -1 reads up to the terminating NUL.
  DrawTextA(f.dc, "WWW", -1, &narrow, DT_NOPREFIX);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint16_t v = px[y * w + x];
      if (x >= 5) ASSERT_EQ(v, 0x1234);
      else ASSERT_TRUE(v == 0x1234 || v == 0xFFFF);
    }
  RECT calc{3, 4, 3, 4};
  // DT_CALCRECT only measures: the empty rectangle at (3,4) grows to two lines, so bottom becomes
  // 4 + 2 line heights.
  EXPECT_EQ(DrawTextA(f.dc, "ab\ncd", -1, &calc, DT_CALCRECT), 2 * tm.tmHeight);
  EXPECT_EQ(calc.bottom, 4 + 2 * tm.tmHeight);
  EXPECT_GT(calc.right, 3);

  HDC dc = f.dc;
  EXPECT_FALSE(DeleteObject(f.font)) << "still selected";
  DeleteDC(dc);
  // Clearing dc makes the destructor's DeleteDC a no-op, and its DeleteObject then finds the font
  // unselected.
  f.dc = nullptr;
  EXPECT_TRUE(DeleteObject(dib));
}

TEST(GdiFont, DrawTextLinesAlignmentAndPrefixes) {
  FontDC f(-14, ANSI_CHARSET, "DejaVu Sans");
  ASSERT_NE(f.font, nullptr);
  const int lh = Metrics(f.dc).tmHeight;
  const int w = 96, h = 3 * lh;
  HBITMAP bmp = CreateCompatibleBitmap(f.dc, w, h);
  ASSERT_NE(bmp, nullptr);
  SelectObject(f.dc, bmp);
  SetBkMode(f.dc, TRANSPARENT);
  SetTextColor(f.dc, 0xFFFFFF);
  const DcSurface* s = GetDCSurface(f.dc);
  auto inkIn = [&](int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += GetPixel(f.dc, x, y) != 0;
    return n;
  };
  auto clear = [&] {
    // Rows are cleared through the surface directly, using its bytes per pixel, instead of
    // painting through GDI.
    for (int y = 0; y < h; ++y) std::memset(s->Row(y), 0, size_t(w) * size_t(s->format.bpp / 8));
  };
  struct Case {
    const char* text;
    UINT format;
    int lines;
  };
  // CRLF counts as one break, and DT_SINGLELINE draws the newline text as one line.
  for (const Case& c : {Case{"ab\r\ncd", 0, 2}, Case{"ab\ncd\nef", 0, 3}, Case{"ab\ncd", DT_SINGLELINE, 1}}) {
    clear();
    RECT r{0, 0, w, h};
    EXPECT_EQ(DrawTextA(f.dc, c.text, -1, &r, c.format), c.lines * lh) << c.text;
    for (int line = 0; line < 3; ++line)
      EXPECT_EQ(inkIn(0, w, line * lh, (line + 1) * lh) > 0, line < c.lines) << c.text << " line " << line;
  }
  clear();
  SIZE ext{};
  GetTextExtentPointA(f.dc, "MM", 2, &ext);
  RECT right{0, 0, w, lh};
  DrawTextA(f.dc, "MM", 2, &right, DT_RIGHT | DT_SINGLELINE);
  // One pixel of margin left of the right-aligned extent tolerates ink that overhangs its advance.
  EXPECT_EQ(inkIn(0, w - ext.cx - 1, 0, lh), 0) << "right-aligned";
  EXPECT_GT(inkIn(w - ext.cx, w, 0, lh), 0);

  RECT a{0, 0, 0, 0}, b{0, 0, 0, 0};
  DrawTextA(f.dc, "A&&B&C", -1, &a, DT_CALCRECT);
  DrawTextA(f.dc, "A&BC", -1, &b, DT_CALCRECT | DT_NOPREFIX);
  // With prefixes on, "A&&B&C" lays out as "A&BC", so both rectangles end at the same right edge.
  EXPECT_EQ(a.right, b.right) << "'&&' is one '&', a lone '&' is dropped";
  DeleteDC(f.dc);
  f.dc = nullptr;
  EXPECT_TRUE(DeleteObject(bmp));
}

TEST(GdiFont, DcsStartWithTheSystemFontAndGiveItBack) {
  HFONT font = CreateFontA(-12, 0, 0, 0, FW_BOLD, 1, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "DejaVu Sans");
  ASSERT_NE(font, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  TEXTMETRICA system = Metrics(dc);
  EXPECT_EQ(system.tmHeight, 16) << "text without a selected font uses the default face";
  // A fresh DC's previous font is the stock one, returned here so it can be put back.
  HGDIOBJ old = SelectObject(dc, font);
  ASSERT_NE(old, nullptr);
  EXPECT_FALSE(DeleteObject(font)) << "selected";
  TEXTMETRICA bold = Metrics(dc);
  EXPECT_EQ(bold.tmWeight, FW_BOLD);
  EXPECT_EQ(bold.tmItalic, 1);
  EXPECT_EQ(SelectObject(dc, old), font);
  EXPECT_TRUE(DeleteObject(font)) << "restored: the font is free";
  // Stock objects refuse deletion even when no DC holds them.
  EXPECT_FALSE(DeleteObject(old)) << "stock objects stay";
  EXPECT_EQ(Metrics(dc).tmHeight, 16);
  GLYPHMETRICS gm{};
  // After restoring, the stock font still has no outlines to render.
  EXPECT_EQ(GetGlyphOutlineA(dc, 'A', GGO_GRAY4_BITMAP, &gm, 0, nullptr, &kIdentity), GDI_ERROR);
  DeleteDC(dc);
}

TEST(CodePage, CodesConvertThroughTheirCodePage) {
  char32_t u = 0;
  EXPECT_TRUE(CodeToUnicode(0xD6D0, 936, &u));
  EXPECT_EQ(u, U'\u4e2d');
  EXPECT_TRUE(CodeToUnicode('A', 936, &u));
  EXPECT_EQ(u, U'A');
  EXPECT_TRUE(CodeToUnicode(0xE9, 1252, &u));
  EXPECT_EQ(u, U'\u00e9');
  EXPECT_FALSE(CodeToUnicode(0xFF20, 936, &u));
  EXPECT_EQ(CodePageOfCharset(int(GB2312_CHARSET)), 936);
  // DEFAULT_CHARSET follows the process's ANSI code page rather than a fixed one.
  EXPECT_EQ(CodePageOfCharset(int(DEFAULT_CHARSET)), AnsiCodePage());
  char utf8[16];
  EXPECT_TRUE(CodePageToUtf8("\xd6\xd0", 2, 936, utf8, sizeof utf8));
  // The output is NUL-terminated, as EXPECT_STREQ requires.
  EXPECT_STREQ(utf8, "\xe4\xb8\xad");
}

}  // namespace
}  // namespace zarns
