/*
 * Tests the built-in font of 7-by-12 glyphs and text drawing into 16-bit bitmaps. Glyph indexes
 * builtinFont as twelve one-byte rows per code from 33. The first test checks the font's layout
 * rules. Expected rebuilds the same rows into an oracle image, and ExpectPixels compares it with
 * the bitmap pixel by pixel to check pen advance, unprintable bytes, clipping at extreme pens,
 * recorded VText objects drawn relative to their position, and refusal to draw. The check-pointer
 * table is reset before and after each test.
 */
#include "engine/vtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/checkptr_internal.h"
#include "memmgr.h"
#include "zarns/bitmap.h"

namespace {

// Codes start at 33 ('!'), so 'A' (65) begins at byte (65 - 33) * 12 = 384.
const BYTE* Glyph(int code) { return builtinFont + (code - 33) * 12; }

TEST(FixedFont, GlyphsFollowTheDesignRules) {
  const BYTE a[12] = {0x00, 0x08, 0x14, 0x14, 0x14, 0x22, 0x3E, 0x22, 0x41, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(Glyph('A'), a, 12), 0);
  for (int code = 33; code <= 127; ++code) {
    SCOPED_TRACE(code);
    const BYTE* g = Glyph(code);
    int ink = 0, first = 12, last = -1;
    for (int r = 0; r < 12; ++r) {
      // Column c is bit 0x40 >> c, so seven columns use bits 0x40 to 0x01 and bit 0x80 must stay
      // clear.
      EXPECT_EQ(g[r] & 0x80, 0);
      if (g[r]) {
        ++ink;
        first = std::min(first, r);
        last = r;
      }
    }
    EXPECT_GT(ink, 0) << "every printable code has ink";
    EXPECT_EQ(g[11], 0) << "the line gap";
    EXPECT_EQ(g[0], 0);
    const bool capitalOrDigit = (code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9');
    if (capitalOrDigit) {
      EXPECT_EQ(first, 1);
      EXPECT_EQ(last, 8);
    }
    if (code >= 'a' && code <= 'z') {
      EXPECT_GE(first, 1);
      // Exactly the letters g, j, p, q and y reach row 10.
      EXPECT_EQ(std::string("gjpqy").find(char(code)) != std::string::npos, last == 10) << "descenders";
      // Letters with ascenders and the dotted i and j are excluded; every other lower-case letter
      // starts at row 3.
      if (std::string("bdfhklt").find(char(code)) == std::string::npos &&
          std::string("ij").find(char(code)) == std::string::npos) {
        EXPECT_EQ(first, 3) << "x-height letters rise from row 3";
      }
    }
  }
  const BYTE* underscore = Glyph('_');
  for (int r = 0; r < 12; ++r) EXPECT_EQ(underscore[r] != 0, r == 9);
  // Code 127 is the last glyph in the table.
  const BYTE* del = Glyph(127);
  for (int r = 1; r <= 8; ++r) {
    const BYTE expected = (r == 1 || r == 8) ? 0x3E : 0x22;
    EXPECT_EQ(del[r], expected) << "a hollow rectangle, row " << r;
  }
}

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override { zarns::ResetCheckPtrTableForTest(); }
  void TearDown() override { zarns::ResetCheckPtrTableForTest(); }

  // What the destination should hold after drawing text at (x, y) over a
  // background: ink where a glyph bit is set and inside, the background elsewhere.
  static std::vector<WORD> Expected(int w, int h, int x, int y, const char* text, WORD ink, WORD background) {
    std::vector<WORD> out(size_t(w) * h, background);
    for (int i = 0; text[i]; ++i) {
      // Reading the byte as signed makes 0x80 and above negative, so they are skipped like codes
      // below 33, while i still moves later glyphs 7 pixels on.
      const int code = static_cast<signed char>(text[i]);
      if (code < 33) continue;
      for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 7; ++c) {
          const int px = x + 7 * i + c, py = y + r;
          // Pixels outside the w-by-h area are dropped, which is how the oracle clips.
          if (px >= 0 && px < w && py >= 0 && py < h && (Glyph(code)[r] & (0x40 >> c))) out[size_t(py) * w + px] = ink;
        }
    }
    return out;
  }
  static void ExpectPixels(VBitmap& b, const std::vector<WORD>& expected) {
    for (int y = 0; y < b.GetH(); ++y)
      for (int x = 0; x < b.GetW(); ++x)
        ASSERT_EQ(WORD(b[y][x]), expected[size_t(y) * b.GetW() + x]) << x << "," << y;
  }
};

TEST_F(TextTest, DrawsAtThePenAdvancingSevenPerByteAndRestoresThePen) {
  VBitmap b(40, 30, 0);
  b.Clear(VPixel::FromRaw(0x1234));
  // Sets the pen to (2, 3); after drawing, the pen is back there and userData holds the ink
  // colour.
  b(2, 3);
  EXPECT_EQ(b.Draw("A A", VPixel::FromRaw(0xFFFF)), 0u);
  ExpectPixels(b, Expected(40, 30, 2, 3, "A A", 0xFFFF, 0x1234));
  // The space covers x 9 to 15 (2 + 7 to 2 + 13), rows 3 to 14.
  for (int x = 9; x < 16; ++x)
    for (int y = 3; y < 15; ++y) ASSERT_EQ(WORD(b[y][x]), 0x1234) << "the space cell stays";
  EXPECT_EQ(b.GetX(), 2);
  EXPECT_EQ(b.GetY(), 3);
  EXPECT_EQ(b.GetBmpStruct()->userData, 0xFFFFu);
  VText t("A A");
  // The width is 7 per byte (3 × 7 = 21), and the height is one glyph row of 12.
  EXPECT_EQ(t.GetW(), 21);
  EXPECT_EQ(t.GetH(), 12);
}

// Bytes below 33 and from 0x80 up (negative as signed bytes) leave their
// cells alone and still move later glyphs on.
TEST_F(TextTest, UnprintableBytesOnlyAdvance) {
  const char text[] = {'A', char(0x80), '\t', char(0xB0), ' ', char(0xFF), 'B', 0};
  VBitmap b(60, 14, 0);
  b.Clear(VPixel::FromRaw(0x0101));
  b(0, 1);
  b.Draw(text, VPixel::FromRaw(0xF00F));
  ExpectPixels(b, Expected(60, 14, 0, 1, "A     B", 0xF00F, 0x0101));
  // Seven bytes, printable or not, give 7 × 7 = 49.
  EXPECT_EQ(VText(text).GetW(), 49);
}

TEST_F(TextTest, GlyphsAreClippedToTheDestination) {
  struct Pen {
    int x, y;
  } pens[] = {{-3, -5}, {38, 25}, {40, 0}, {0, 30}, {-21, 0}, {-20, -11}, {35, 18}, {INT32_MIN, 0}, {INT32_MAX, 5}};
  for (const Pen& pen : pens) {
    SCOPED_TRACE(testing::Message() << pen.x << "," << pen.y);
    VBitmap b(40, 30, 0);
    b.Clear(VPixel::FromRaw(0x2222));
    b(pen.x, pen.y);
    b.Draw("W@g_", VPixel::FromRaw(0x07E0));
    // Only pens whose cells reach the bitmap can draw; compare with the oracle
    // computed in 64 bits by clamping the far pens to an equivalent offset.
    const int ex = pen.x < -100 ? -1000 : pen.x > 100 ? 1000 : pen.x;
    ExpectPixels(b, Expected(40, 30, ex, pen.y, "W@g_", 0x07E0, 0x2222));
    // The pen is restored even when every glyph was clipped away.
    EXPECT_EQ(b.GetX(), pen.x);
  }
}

TEST_F(TextTest, RecordedTextDrawsAtPenMinusHotSpotAndSetsTheColour) {
  VText t("Hi!");
  ASSERT_TRUE(t.IsValid());
  VTextStruct* r = t.GetTextStruct();
  r->color = VPixel::FromRaw(0xABCD);
  r->x = -4;  // the canvas stores block-relative positions in copies
  r->y = 2;
  VObjectHeap heap;
  auto* copy = static_cast<VTextStruct*>(t.Duplicate(&heap));
  ASSERT_NE(copy, nullptr);
  // The copy keeps the same text pointer, along with the width and the colour set above.
  EXPECT_EQ(copy->text, r->text);
  EXPECT_EQ(copy->w, 21);
  EXPECT_EQ(copy->color.value, 0xABCD);

  VBitmap b(30, 20, 0), direct(30, 20, 0);
  b.Clear(VPixel::FromRaw(0));
  direct.Clear(VPixel::FromRaw(0));
  b(1, 5);
  EXPECT_EQ(t.DrawFunc(9), &TextDrawFunc) << "any style";
  // The record draws at the pen minus its offset: (1 - (-4), 5 - 2) = (5, 3), which matches the
  // direct drawing.
  EXPECT_EQ(b.Draw(t, 9), 0u);
  direct(5, 3).Draw("Hi!", VPixel::FromRaw(0xABCD));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) ASSERT_EQ(WORD(b[y][x]), WORD(direct[y][x])) << x << "," << y;
  EXPECT_EQ(b.GetBmpStruct()->userData, 0xABCDu);
  EXPECT_EQ(b.GetX(), 1);
  EXPECT_EQ(b.GetY(), 5);

  // One glyph through the plotter: the colour is the destination's userData.
  VBitmap g(7, 12, 0);
  g.Clear(VPixel::FromRaw(0));
  // Only the low 16 bits, 0x1F, appear as the colour.
  g.SetUserData(0x10000 | 0x1F);
  draw_builtin_glyph(g.GetBmpStruct(), 127);
  // In glyph 127, row 1 is 0x3E, which sets column 1 (bit 0x20); row 4 is 0x22, which leaves
  // column 2 (bit 0x10) clear.
  EXPECT_EQ(WORD(g[1][1]), 0x1F);
  EXPECT_EQ(WORD(g[4][2]), 0);
  // Codes 32 and 128 lie outside 33 to 127; the test only requires these calls to return.
  draw_builtin_glyph(g.GetBmpStruct(), 32);
  draw_builtin_glyph(g.GetBmpStruct(), 128);
}

TEST_F(TextTest, NothingIsDrawnIntoAnEightBitBitmapOrWithoutARecord) {
  // The third argument 1 gives the eight-bit bitmap; its rows are filled with 0x77 so that any
  // write would show.
  VBitmap p(16, 12, 1);
  auto* bits = static_cast<std::uint8_t*>(p.GetBmpStruct()->bits);
  const int bytes = p.GetBmpStruct()->pitch * 12 + 3;
  std::memset(bits, 0x77, size_t(bytes));
  EXPECT_EQ(p.Draw("MM", VPixel::FromRaw(0xFFFF)), 0u);
  for (int i = 0; i < bytes; ++i) ASSERT_EQ(bits[i], 0x77);
  VBitmap none;
  EXPECT_EQ(none.Draw("MM", VPixel::FromRaw(0xFFFF)), 0u);
  VBitmap b(8, 8, 0);
  // A null text draws nothing and returns 0.
  EXPECT_EQ(b.Draw(nullptr, VPixel::FromRaw(1)), 0u);
}

TEST_F(TextTest, ARecordThatCannotBeAllocatedLeavesNoRecord) {
  memmgr::FailureScope scope;
  memmgr::FailAll(true);
  VText t("abc");
  EXPECT_FALSE(t.IsValid());
  EXPECT_EQ(t.GetW(), 0);
  VObjectHeap heap;
  memmgr::ClearFailures();
  // Once the record failed to allocate, Duplicate still returns null even after failures are
  // cleared, and drawing returns 0.
  EXPECT_EQ(t.Duplicate(&heap), nullptr);
  VBitmap b(8, 8, 0);
  EXPECT_EQ(b.Draw(t, 0), 0u);
}

}  // namespace
