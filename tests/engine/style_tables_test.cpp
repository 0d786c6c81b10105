// The style tables in the public headers, walked constant by constant: each
// named style is drawn once onto one pixel, and the result is checked against
// the formula the header gives, written out here on its own (no library
// pixel helper takes part).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fake_glyphs.h"
#include "support/bitmap_fixture.h"
#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/font.h"
#include "zarns/linebox.h"
#include "zarns/result_codes.h"

namespace {

using Word = std::uint16_t;

// ---- the header formulas, from their text ----------------------------------

struct Fields {
  // Ints so that intermediate sums may go negative or out of range before clamping.
  int r, g, b;
};
// Red is the top 5 bits, green the middle 6 and blue the low 5; 0x8A52 splits into 17, 18 and 18.
Fields Split(Word p) { return {p >> 11, (p >> 5) & 63, p & 31}; }
// No masking: an out-of-range field spills into its neighbour, so every formula keeps fields in
// range before packing.
Word Pack(int r, int g, int b) { return Word((r << 11) | (g << 5) | b); }
// 8-bit channels: the fields shifted up, packed back with the low bits dropped.
Fields Eight(Word p) {
  const Fields f = Split(p);
  return {f.r << 3, f.g << 2, f.b << 3};
}
// Drops the low bits Eight added, so Eight followed by Pack8 returns any pixel unchanged.
Word Pack8(int r, int g, int b) { return Pack(r >> 3, g >> 2, b >> 3); }
// Rounds toward minus infinity, unlike C++ division: FloorDiv(-5, 32) is -1 where -5/32 is 0. The
// mixes need this for fields that fall.
int FloorDiv(int n, int d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }

// Carries pass upward as in a whole-word add, then each field is clamped. Blues 31+1 make 32,
// which adds one to green, and blue then clamps at 31.
Word Additive(Word s, Word d) {
  const Fields a = Split(s), b = Split(d);
  const int blue = a.b + b.b;
  const int green = a.g + b.g + (blue > 31);
  const int red = a.r + b.r + (green > 63);
  return Pack(std::min(red, 31), std::min(green, 63), std::min(blue, 31));
}
// Destination minus source with borrows passing upward; each field is then floored at 0.
Word Subtract(Word s, Word d) {
  const Fields a = Split(s), b = Split(d);
  const int blue = b.b - a.b;
  const int green = b.g - a.g - (blue < 0);
  const int red = b.r - a.r - (green < 0);
  return Pack(std::max(red, 0), std::max(green, 0), std::max(blue, 0));
}
// s + floor((d - s) * t / 32) per field (red may come out one higher).
Word TransMix(Word s, Word d, int t) {
  const Fields a = Split(s), b = Split(d);
  return Pack(a.r + FloorDiv((b.r - a.r) * t, 32), a.g + FloorDiv((b.g - a.g) * t, 32),
              a.b + FloorDiv((b.b - a.b) * t, 32));
}
// The low 16 bits of user, capped at 256, weight the source. 0x80 gives t=(256-128)>>3=16,
// halfway; 0 gives t=32, the destination; 300 caps to 256, t=0, the source. High bits are ignored,
// so 0x12340080 acts as 0x80.
Word BitmapTrans(Word s, Word d, DWORD user) {
  const int level = int(std::min<DWORD>(user & 0xFFFF, 256));
  return TransMix(s, d, (256 - level) >> 3);
}
// Weights near 0.3, 0.3 and 0.1, each product shifted on its own. 0xFFFF gives 9+18+3=30 and packs
// as (30, 60, 30), with green doubled for its wider field.
Word Grey(Word s) {
  const Fields f = Split(s);
  const int v = (f.r * 19660 >> 16) + (f.g * 19660 >> 16) + (f.b * 6553 >> 16);
  return Pack(v, 2 * v, v);
}
// The low byte of user is a percentage, with 100 mapping to k=8192. 150 gives k=12288, which is
// 1.5 times each 8-bit channel, capped at 255; 0xFFFF0064 has low byte 100 and leaves s unchanged.
Word Highlight(Word s, DWORD user) {
  const int k = int(user & 0xFF) * 8192 / 100;
  const Fields c = Eight(s);
  auto ch = [k](int v) { return std::min(255, v * k / 8192); };
  return Pack8(ch(c.r), ch(c.g), ch(c.b));
}
// floor(each field of d * (32 - a) / 32) + s as one 16-bit sum.
Word Over(Word d, Word s, int a) {
  const Fields f = Split(d);
  // With a=16, a red destination field of 31 becomes 15 before s is added; no clamp follows the
  // add.
  return Word(Pack(f.r * (32 - a) / 32, f.g * (32 - a) / 32, f.b * (32 - a) / 32) + s);
}
// d toward c by f: floor((d * (32 - f) + c * f) / 32) per field (red may come
// out one higher).
Word Toward(Word d, Word c, int f) {
  const Fields a = Split(d), b = Split(c);
  // f=32 yields c and f=0 yields d. The weighted sums are floored per field.
  return Pack((a.r * (32 - f) + b.r * f) / 32, (a.g * (32 - f) + b.g * f) / 32, (a.b * (32 - f) + b.b * f) / 32);
}
// Scales each field by a/32, rounding down, which is how the premultiplied sources are built.
Word ScaleFields(Word p, int a) {
  const Fields f = Split(p);
  return Pack(f.r * a / 32, f.g * a / 32, f.b * a / 32);
}
// The destination's 8-bit channels are scaled by (32-a)/32, plus the source highlighted by percent
// k; each sum is capped at 255.
Word AlphaHighlight(Word d, Word s, int a, DWORD user) {
  const int k = int(user & 0xFF) * 8192 / 100;
  const Fields dc = Eight(d), sc = Eight(s);
  auto ch = [&](int dv, int sv) { return std::min(255, dv * (32 - a) / 32 + sv * k / 8192); };
  return Pack8(ch(dc.r, sc.r), ch(dc.g, sc.g), ch(dc.b, sc.b));
}

// Green and blue exactly; red as the per-field rule or one step above it,
// as the headers say of the mixes computed on whole pixels.
void ExpectMix(Word got, Word want, bool redMayRise, const std::string& what) {
  SCOPED_TRACE(what);
  const Fields g = Split(got), w = Split(want);
  EXPECT_EQ(g.g, w.g);
  EXPECT_EQ(g.b, w.b);
  // Only red gets the one-step allowance; green and blue must match exactly.
  if (redMayRise) {
    EXPECT_TRUE(g.r == w.r || g.r == w.r + 1) << "red " << g.r << " want " << w.r << " or one more";
  } else {
    EXPECT_EQ(g.r, w.r);
  }
}

std::string Hex(DWORD v) {
  char b[16];
  // "%#x" prints zero as a bare 0, without the prefix.
  std::snprintf(b, sizeof b, "%#x", unsigned(v));
  return b;
}

// Pixel pairs with every field moving both ways.
constexpr Word kSources[] = {0x8A52, 0xFFFF, 0x07FF, 0xF81E, 0x0821};
constexpr Word kDests[] = {0x34C7, 0x0000, 0xF800, 0xFFDF};

// The fixture's own setup runs around every test here.
class StyleTablesTest : public zarns::test::BitmapFixture {};

// ---- VBitmap ---------------------------------------------------------------

struct BitmapCase {
  const char* name;
  DWORD style;
  std::vector<DWORD> users;
  std::function<Word(Word s, Word d, DWORD user)> expect;
  // Set for the mixes computed on whole pixels, where red may land one above the per-field result.
  bool redMayRise = false;
};

TEST_F(StyleTablesTest, BitmapStylesDoWhatTheTableSays) {
  // Styles that ignore user data are tried with no bits and with every bit set.
  const std::vector<DWORD> any = {0, 0xFFFFFFFF};
  // Levels below, at and above 256, plus one with high bits set that must act as 0x80.
  const std::vector<DWORD> levels = {0, 0x40, 0x80, 0xC8, 0xF9, 0x100, 0x12C, 0x12340080};
  const std::vector<BitmapCase> cases = {
      {"kStyleBlit", VBitmap::kStyleBlit, any, [](Word s, Word, DWORD) { return s; }},
      {"kStyleAdditive", VBitmap::kStyleAdditive, any, [](Word s, Word d, DWORD) { return Additive(s, d); }},
      {"kStyleSubtract", VBitmap::kStyleSubtract, any, [](Word s, Word d, DWORD) { return Subtract(s, d); }},
      {"kStyleTrans", VBitmap::kStyleTrans, levels, BitmapTrans, true},
      {"kStyleMask", VBitmap::kStyleMask, any, [](Word s, Word, DWORD) { return s; }},
      {"kStyleMaskTrans", VBitmap::kStyleMaskTrans, levels, BitmapTrans, true},
      {"kStyleMaskDepth", VBitmap::kStyleMaskDepth, any, [](Word s, Word, DWORD) { return s; }},
      {"kStyleGray", VBitmap::kStyleGray, any, [](Word s, Word, DWORD) { return Grey(s); }},
      {"kStyleHighlight", VBitmap::kStyleHighlight, {0, 50, 100, 150, 255, 0xFFFF0064},
       [](Word s, Word, DWORD u) { return Highlight(s, u); }},
      {"kStyleGreen", VBitmap::kStyleGreen, any, [](Word s, Word, DWORD) { return Word(s & 0x07E0); }},
  };
  // Every style meets 5 sources, 4 destinations and each user value, on fresh 1x1 bitmaps each
  // time.
  for (const BitmapCase& c : cases) {
    for (Word s : kSources) {
      for (Word d : kDests) {
        for (DWORD user : c.users) {
          VBitmap src(1, 1), dst(1, 1);
          src[0][0] = VPixel::FromRaw(s);
          dst[0][0] = VPixel::FromRaw(d);
          // The expectation receives the same user value the source is drawn with.
          EXPECT_EQ(dst(0, 0).Draw(src(user), c.style), 0u);
          ExpectMix(dst[0][0], c.expect(s, d, user), c.redMayRise,
                    std::string(c.name) + " s " + Hex(s) + " d " + Hex(d) + " user " + Hex(user));
        }
      }
    }
  }
}

// What the table says each style leaves alone, and the styles without a routine.
TEST_F(StyleTablesTest, BitmapStylesLeaveWhatTheTableSays) {
  // Both mask styles skip a kColorKey source pixel, whatever the user value.
  for (DWORD style : {VBitmap::kStyleMask, VBitmap::kStyleMaskTrans}) {
    VBitmap src(1, 1), dst(1, 1);
    src[0][0] = VPixel::FromRaw(kColorKey);
    dst[0][0] = VPixel::FromRaw(0x1234);
    EXPECT_EQ(dst.Draw(src(0x80), style), 0u);
    EXPECT_EQ(dst[0][0], 0x1234) << "style " << style;
  }
  {  // Back: the destination stays, the source takes it.
    VBitmap src(1, 1), dst(1, 1);
    src[0][0] = VPixel::FromRaw(0x8A52);
    dst[0][0] = VPixel::FromRaw(0x34C7);
    EXPECT_EQ(dst.Draw(src, VBitmap::kStyleBack), 0u);
    EXPECT_EQ(dst[0][0], 0x34C7);
    EXPECT_EQ(src[0][0], 0x34C7);
  }
  {  // Paletted on either side: nothing drawn.
    // The third constructor argument of 1 makes the 8-bit bitmaps.
    VBitmap src(1, 1), dst8(1, 1, 1), src8(1, 1, 1), dst(1, 1);
    src[0][0] = VPixel::FromRaw(0x8A52);
    dst[0][0] = VPixel::FromRaw(0x34C7);
    *reinterpret_cast<BYTE*>(dst8.GetBmpStruct()->bits) = 7;
    EXPECT_EQ(dst8.Draw(src, VBitmap::kStyleBlit), 0u);
    EXPECT_EQ(*reinterpret_cast<BYTE*>(dst8.GetBmpStruct()->bits), 7);
    EXPECT_EQ(dst.Draw(src8, VBitmap::kStyleBlit), 0u);
    EXPECT_EQ(dst[0][0], 0x34C7);
  }
  VBitmap src(1, 1), dst(1, 1);
  // Style numbers with no routine in the bitmap table return bUBT instead of 0.
  for (DWORD style : {6u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 19u}) EXPECT_EQ(dst.Draw(src, style), bUBT) << style;
}

// ---- VAlphaBitmap ----------------------------------------------------------

struct AlphaCase {
  const char* name;
  DWORD style;
  std::vector<DWORD> users;
  std::function<Word(Word s, Word d, int a, DWORD user)> expect;
  // Same allowance as BitmapCase; expect also receives the source level a.
  bool redMayRise = false;
};

// Below full level, the destination is kept. At full level the weight is the low 16 bits of user
// shifted down by 3, capped at 32: 0x80 gives 16, halfway, while 0x200 gives 64, capped to 32, the
// source.
Word AlphaTrans(Word s, Word d, int a, DWORD user) {
  return a >= 32 ? Toward(d, s, std::min<int>(32, int((user & 0xFFFF) >> 3))) : d;
}

TEST_F(StyleTablesTest, AlphaBitmapStylesDoWhatTheTableSays) {
  const std::vector<DWORD> any = {0, 0xFFFFFFFF};
  // 0xFFFF and 0x200 both cap at full weight; 0x12340080 must act as 0x80.
  const std::vector<DWORD> levels = {0, 0x40, 0x80, 0x100, 0x200, 0x12340080, 0xFFFF};
  // Level 0 keeps the destination, and levels above 32 count as 32, so 40 behaves like 32.
  auto over = [](Word s, Word d, int a, DWORD) { return a == 0 ? d : Over(d, s, std::min(a, 32)); };
  const std::vector<AlphaCase> cases = {
      {"kStyleAlpha", VAlphaBitmap::kStyleAlpha, any, over},
      {"kStyleBlit", VAlphaBitmap::kStyleBlit, any, over},
      {"kStyleMask", VAlphaBitmap::kStyleMask, any, over},
      {"6", 6, any, over},
      {"kStyleAdditive", VAlphaBitmap::kStyleAdditive, any, [](Word s, Word d, int, DWORD) { return Additive(s, d); }},
      {"kStyleSubtract", VAlphaBitmap::kStyleSubtract, any, [](Word s, Word d, int, DWORD) { return Subtract(s, d); }},
      {"kStyleMaskDepth", VAlphaBitmap::kStyleMaskDepth, any, [](Word s, Word, int, DWORD) { return s; }},
      {"kStyleTrans", VAlphaBitmap::kStyleTrans, levels, AlphaTrans, true},
      {"kStyleMaskTrans", VAlphaBitmap::kStyleMaskTrans, levels, AlphaTrans, true},
      {"kStyleTransfull", VAlphaBitmap::kStyleTransfull, levels,
       [](Word s, Word d, int a, DWORD user) {
         // The product is masked to 16 bits before the shift. a=32 with user 0x80 gives
         // 4096>>8=16; a=32 with 0xFFFF gives 65504, then 255, capped to 32.
         const DWORD f = std::min<DWORD>(32, ((DWORD(std::min(a, 32)) * (user & 0xFFFF)) & 0xFFFF) >> 8);
         return Toward(d, s, int(f));
       },
       true},
      {"kStyleGray", VAlphaBitmap::kStyleGray, any,
       [](Word s, Word d, int a, DWORD) { return a == 0 ? d : Over(d, Grey(s), std::min(a, 32)); }},
      {"kStyleHighlight", VAlphaBitmap::kStyleHighlight, {0, 50, 100, 200, 0xFFFF0064},
       [](Word s, Word d, int a, DWORD u) { return a == 0 ? d : AlphaHighlight(d, s, std::min(a, 32), u); }},
      {"kStyleGreen", VAlphaBitmap::kStyleGreen, any,
       [](Word s, Word d, int a, DWORD) { return a == 0 ? d : Over(d, Word(s & 0x07E0), std::min(a, 32)); }},
  };
  for (const AlphaCase& c : cases) {
    // Level 40 lies above the full level of 32 and must behave like it.
    for (int a : {0, 1, 16, 31, 32, 40}) {
      for (Word d : kDests) {
        for (DWORD user : c.users) {
          // A premultiplied colour, as the loaders store it (0 at level 0).
          const Word s = ScaleFields(0x8A52 ^ Word(a * 0x0841), std::min(a, 32));
          VAlphaBitmap src(1, 1);
          VBitmap dst(1, 1);
          src[0][0] = VPixel::FromRaw(s);
          src.ChannelLine(0)[0] = BYTE(a);
          dst[0][0] = VPixel::FromRaw(d);
          EXPECT_EQ(dst.Draw(src(user), c.style), 0u);
          ExpectMix(dst[0][0], c.expect(s, d, a, user), c.redMayRise,
                    std::string(c.name) + " a " + std::to_string(a) + " d " + Hex(d) + " user " + Hex(user));
        }
      }
    }
  }
}

// Level 0 keeps the destination even under a colour that is not 0; styles
// 9 to 14 have no routine; a paletted destination is never drawn into.
TEST_F(StyleTablesTest, AlphaBitmapStylesLeaveWhatTheTableSays) {
  // The source colour is nonzero at level 0, so a style that ignored the level would change the
  // destination.
  VAlphaBitmap src(1, 1);
  VBitmap dst(1, 1);
  src[0][0] = VPixel::FromRaw(0x8A52);
  src.ChannelLine(0)[0] = 0;
  dst[0][0] = VPixel::FromRaw(0x34C7);
  for (DWORD style : {VAlphaBitmap::kStyleAlpha, VAlphaBitmap::kStyleMask, 6u, VAlphaBitmap::kStyleGray,
                      VAlphaBitmap::kStyleHighlight, VAlphaBitmap::kStyleGreen, VAlphaBitmap::kStyleTransfull}) {
    EXPECT_EQ(dst.Draw(src(0x100), style), 0u);
    EXPECT_EQ(dst[0][0], 0x34C7) << "style " << style;
  }
  // Styles 9 to 14 have no routine in the alpha table and return bUBT.
  for (DWORD style = 9; style <= 14; ++style) EXPECT_EQ(dst.Draw(src, style), bUBT) << style;
  VBitmap dst8(1, 1, 1);
  *reinterpret_cast<BYTE*>(dst8.GetBmpStruct()->bits) = 7;
  // Even a full-level source leaves the paletted destination's byte at 7.
  src.ChannelLine(0)[0] = 32;
  EXPECT_EQ(dst8.Draw(src, VAlphaBitmap::kStyleAlpha), 0u);
  EXPECT_EQ(*reinterpret_cast<BYTE*>(dst8.GetBmpStruct()->bits), 7);
}

// An 8-bit alpha bitmap: straight palette colours, moved toward by level.
TEST_F(StyleTablesTest, PalettedAlphaBitmapStylesDoWhatTheTableSays) {
  // A straight, not premultiplied, palette colour; the expectations premultiply it only for
  // Highlight.
  const Word c = 0x8A52;
  struct Case {
    DWORD style;
    std::function<Word(Word d, int a, DWORD user)> expect;
  };
  const std::vector<Case> cases = {
      {VAlphaBitmap::kStyleAlpha, [c](Word d, int a, DWORD) { return Toward(d, c, a); }},
      {VAlphaBitmap::kStyleMask, [c](Word d, int a, DWORD) { return Toward(d, c, a); }},
      {6, [c](Word d, int a, DWORD) { return Toward(d, c, a); }},
      {VAlphaBitmap::kStyleTrans, [c](Word d, int a, DWORD u) { return AlphaTrans(c, d, a, u); }},
      {VAlphaBitmap::kStyleMaskTrans, [c](Word d, int a, DWORD u) { return AlphaTrans(c, d, a, u); }},
      {VAlphaBitmap::kStyleTransfull, [c](Word d, int a, DWORD u) { return AlphaTrans(c, d, a, u); }},
      {VAlphaBitmap::kStyleGray, [c](Word d, int a, DWORD) { return Toward(d, Grey(c), a); }},
      {VAlphaBitmap::kStyleGreen, [c](Word d, int a, DWORD) { return Toward(d, Word(c & 0x07E0), a); }},
      {VAlphaBitmap::kStyleHighlight,
       [c](Word d, int a, DWORD u) { return AlphaHighlight(d, ScaleFields(c, a), a, u); }},
      {VAlphaBitmap::kStyleAdditive, [](Word d, int, DWORD) { return d; }},
      {VAlphaBitmap::kStyleSubtract, [](Word d, int, DWORD) { return d; }},
      {VAlphaBitmap::kStyleBack, [](Word d, int, DWORD) { return d; }},
      {VAlphaBitmap::kStyleMaskDepth, [](Word d, int, DWORD) { return d; }},
  };
  for (const Case& k : cases) {
    for (int a : {1, 16, 32}) {
      for (DWORD user : {DWORD(0x80), DWORD(150)}) {
        // The third argument gives the bitmap a palette, which the assert confirms before it is
        // written.
        VAlphaBitmap src(1, 1, 1);
        VBitmap dst(1, 1);
        ASSERT_NE(src.GetBmpStruct()->palette, nullptr);
        *reinterpret_cast<BYTE*>(src.GetBmpStruct()->bits) = 3;
        src.GetBmpStruct()->palette[3] = c;
        src.ChannelLine(0)[0] = BYTE(a);
        dst[0][0] = VPixel::FromRaw(0x34C7);
        EXPECT_EQ(dst.Draw(src(user), k.style), 0u);
        // Every expectation starts from 0x34C7 and lets red rise one step.
        ExpectMix(dst[0][0], k.expect(0x34C7, a, user), true,
                  "style " + std::to_string(k.style) + " a " + std::to_string(a) + " user " + Hex(user));
      }
    }
  }
}

// ---- VLine and VBox --------------------------------------------------------

TEST_F(StyleTablesTest, LineStylesDoWhatTheTableSays) {
  const Word c = 0x8A52;
  struct Case {
    const char* name;
    DWORD style;
    DWORD user;
    Word start;  // expected first pixel, from d = 0x34C7
    bool endDrawn;
  };
  const Word d = 0x34C7;
  // Weight w/32 toward c, floored per field the same way TransMix is.
  auto blend = [&](int w) {
    const Fields a = Split(d), b = Split(c);
    return Pack(a.r + FloorDiv((b.r - a.r) * w, 32), a.g + FloorDiv((b.g - a.g) * w, 32),
                a.b + FloorDiv((b.b - a.b) * w, 32));
  };
  // The weight is user>>3: 0x40 gives 8, 0x80 gives 16 and 0xC8 (200) gives 25, while 0x100 gives
  // full c.
  const Case cases[] = {
      {"kStyleSolid", VLine::kStyleSolid, 0, c, false},
      {"kStyleSolidWithEnd", VLine::kStyleSolidWithEnd, 0, c, true},
      {"kStyleXor", VLine::kStyleXor, 0, Word(d ^ c), false},
      {"kStyleAlpha 0", VLine::kStyleAlpha, 0, d, false},
      {"kStyleAlpha 0x40", VLine::kStyleAlpha, 0x40, blend(8), false},
      {"kStyleAlpha 0x80", VLine::kStyleAlpha, 0x80, blend(16), false},
      {"kStyleAlpha 0xC8", VLine::kStyleAlpha, 0xC8, blend(25), false},
      {"kStyleAlpha 0x100", VLine::kStyleAlpha, 0x100, c, false},
      {"unnamed 9", 9, 0, c, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The line starts at the pen's pixel; only kStyleSolidWithEnd also paints its end pixel.
    VLine line(1, 0, VPixel::FromRaw(c));  // from the pen one pixel right
    VBitmap dst(2, 1);
    dst[0][0] = VPixel::FromRaw(d);
    dst[0][1] = VPixel::FromRaw(d);
    EXPECT_EQ(dst(0, 0).Draw(line(k.user), k.style), 0u);
    EXPECT_EQ(dst[0][0], k.start);
    EXPECT_EQ(dst[0][1], k.endDrawn ? c : d);
  }
}

TEST_F(StyleTablesTest, BoxStylesDoWhatTheTableSays) {
  const Word c = 0x8A52;
  struct Case {
    const char* name;
    DWORD style;
    std::vector<DWORD> users;
    std::function<Word(Word d, DWORD user)> expect;
  };
  // Each term is floored on its own before the add, unlike Toward, which floors the sum. 0x80
  // gives a=16; only the low 16 bits of user count.
  auto blend = [c](Word d, DWORD user) {
    const int a = int((user & 0xFFFF) >> 3);
    const Fields x = Split(d), y = Split(c);
    return user == 0 ? d
                     : Pack(x.r * (32 - a) / 32 + y.r * a / 32, x.g * (32 - a) / 32 + y.g * a / 32,
                            x.b * (32 - a) / 32 + y.b * a / 32);
  };
  // 0xF8 gives 31, just short of full, and 0x100 gives 32, which is c exactly.
  const std::vector<Case> cases = {
      {"kStyleFill", VBox::kStyleFill, {0, 0x80}, [c](Word, DWORD) { return c; }},
      {"kStyleBlend", VBox::kStyleBlend, {0, 0x40, 0x80, 0xF8, 0x100, 0xABCD0080}, blend},
      {"kStyleGray", VBox::kStyleGray, {0},
       [](Word d, DWORD) {
         const Fields f = Split(d);
         // 0xFFDF splits into 31, 62 and 31: 1178+2294+496 = 3968, >>7 = 31, which packs back to
         // 0xFFDF.
         const int v = (38 * f.r + 37 * f.g + 16 * f.b) >> 7;
         return Pack(v, 2 * v, v);
       }},
      {"kStyleHalve", VBox::kStyleHalve, {0},
       [](Word d, DWORD) {
         const Fields f = Split(d);
         return Pack(f.r / 2, f.g / 2, f.b / 2);
       }},
  };
  for (const Case& k : cases) {
    for (Word d : kDests) {
      for (DWORD user : k.users) {
        VBox box(1, 1, VPixel::FromRaw(c));
        VBitmap dst(1, 1);
        dst[0][0] = VPixel::FromRaw(d);
        EXPECT_EQ(dst(0, 0).Draw(box(user), k.style), 0u);
        EXPECT_EQ(dst[0][0], k.expect(d, user)) << k.name << " d " << Hex(d) << " user " << Hex(user);
      }
    }
  }
  VBox box(1, 1);
  VBitmap dst(1, 1);
  // Box style numbers with no routine return bUBT.
  for (DWORD style : {1u, 2u, 4u, 7u, 8u}) EXPECT_EQ(dst.Draw(box, style), bUBT) << style;
}

// ---- VChar ------------------------------------------------------------------

// c + floor((d - c) * (16 - e) / 16) per field (red may come out one higher).
Word GlyphBlend(Word d, Word c, int e) {
  const Fields x = Split(d), y = Split(c);
  // e is the weight toward c out of 16, so t is what the destination keeps.
  const int t = 16 - e;
  return Pack(y.r + FloorDiv((x.r - y.r) * t, 16), y.g + FloorDiv((x.g - y.g) * t, 16),
              y.b + FloorDiv((x.b - y.b) * t, 16));
}

TEST_F(StyleTablesTest, GlyphStylesDoWhatTheTableSays) {
  zarns::test::FakeGlyphScope glyphs;
  VFont font(nullptr, 1, 8);
  const Word c = 0x8A52;
  struct Case {
    const char* name;
    DWORD style;
    std::function<Word(Word d, int v, int level)> expect;
  };
  // Blend weights by coverage; Hard paints full c from coverage 4 up; AlphaBlend weights by the
  // glyph's level instead, and skips uncovered pixels.
  const Case cases[] = {
      {"kStyleBlend", VChar::kStyleBlend,
       [c](Word d, int v, int) { return v == 0 ? d : v >= 16 ? c : GlyphBlend(d, c, v); }},
      {"kStyleHard", VChar::kStyleHard, [c](Word d, int v, int) { return v >= 4 ? c : d; }},
      {"kStyleAlphaBlend", VChar::kStyleAlphaBlend,
       [c](Word d, int v, int l) { return v == 0 || l == 0 ? d : l >= 16 ? c : GlyphBlend(d, c, l); }},
  };
  for (const Case& k : cases) {
    for (int v : {0, 1, 3, 4, 9, 15, 16, 20}) {
      // The level is alpha*16/255: 16 gives 1, 128 gives 8, 200 gives 12 and 255 gives 16.
      for (int alpha : {0, 16, 128, 200, 255}) {
        for (Word d : kDests) {
          VChar glyph(font, 'a', VPixel::FromRaw(c), 255);
          glyph.SetUserData(BYTE(alpha));
          VCharStruct* r = glyph.GetCharStruct();
          ASSERT_NE(r, nullptr);
          r->data[0] = BYTE(v);  // the coverage under the glyph's top-left pixel
          VBitmap dst(24, 24);
          dst.Clear(VPixel::FromRaw(d));
          // The test expects the glyph's first pixel at the pen position minus the record's x and
          // y offsets.
          const int x = 12 - r->x, y = 12 - r->y;
          ASSERT_TRUE(x >= 0 && x < 24 && y >= 0 && y < 24);
          EXPECT_EQ(dst(12, 12).Draw(glyph, k.style), 0u);
          ExpectMix(dst[y][x], k.expect(d, v, alpha * 16 / 255), true,
                    std::string(k.name) + " v " + std::to_string(v) + " alpha " + std::to_string(alpha) + " d " +
                        Hex(d));
        }
      }
    }
  }
  VChar glyph(font, 'a', VPixel::FromRaw(c), 255);
  VBitmap dst(24, 24);
  // Glyph style numbers with no routine return bUBT.
  for (DWORD style : {3u, 4u, 19u}) EXPECT_EQ(dst.Draw(glyph, style), bUBT) << style;
}

// ---- VCanvas ---------------------------------------------------------------

// A recorded draw has the source table's effect once the canvas updates.
TEST_F(StyleTablesTest, CanvasReplaysTheBitmapStyles) {
  const Word s = 0x8A52, d = 0x34C7;
  struct Case {
    DWORD style;
    DWORD user;
    Word want;
    bool redMayRise;
  };
  // The canvas's styles must give the same results as the bitmap formulas for one source and
  // destination pair.
  const Case cases[] = {
      {VCanvas::kStyleBlit, 0, s, false},
      {VCanvas::kStyleAdditive, 0, Additive(s, d), false},
      {VCanvas::kStyleSubtract, 0, Subtract(s, d), false},
      {VCanvas::kStyleTrans, 0x80, BitmapTrans(s, d, 0x80), true},
      {VCanvas::kStyleMask, 0, s, false},
      {VCanvas::kStyleMaskTrans, 0x40, BitmapTrans(s, d, 0x40), true},
      {VCanvas::kStyleMaskDepth, 0, s, false},
      {VCanvas::kStyleGray, 0, Grey(s), false},
      {VCanvas::kStyleHighlight, 150, Highlight(s, 150), false},
      {VCanvas::kStyleGreen, 0, Word(s & 0x07E0), false},
  };
  for (const Case& k : cases) {
    VCanvas canvas(40, 30);
    ASSERT_TRUE(canvas.IsValid());
    VBitmap src(1, 1), under(1, 1);
    src[0][0] = VPixel::FromRaw(s);
    under[0][0] = VPixel::FromRaw(d);
    // Recorded first, painted last: the styled pixel lands on `under`.
    EXPECT_EQ(canvas(5, 5).Draw(src(k.user), k.style), 0u);
    EXPECT_EQ(canvas(5, 5).Draw(under, VCanvas::kStyleBlit), 0u);
    canvas.Update();
    ExpectMix(canvas[5][5], k.want, k.redMayRise, "style " + std::to_string(k.style));
  }
  {  // Back: at the update the source takes the canvas's pixel.
    VCanvas canvas(40, 30);
    VBitmap src(1, 1), under(1, 1);
    src[0][0] = VPixel::FromRaw(s);
    under[0][0] = VPixel::FromRaw(d);
    EXPECT_EQ(canvas(5, 5).Draw(src, VCanvas::kStyleBack), 0u);
    EXPECT_EQ(canvas(5, 5).Draw(under, VCanvas::kStyleBlit), 0u);
    canvas.Update();
    EXPECT_EQ(canvas[5][5], d);
    // The source bitmap itself is overwritten with the canvas pixel when the canvas updates.
    EXPECT_EQ(src[0][0], d);
  }
}

// Styles 0 and 4 keep SelfChange; any other style turns it into Change.
TEST_F(StyleTablesTest, CanvasStyleSetsTheChangeMode) {
  VBitmap src(1, 1);
  for (DWORD style : {VCanvas::kStyleBlit, VCanvas::kStyleMask, VCanvas::kStyleTrans, VCanvas::kStyleGray}) {
    VCanvas canvas(40, 30);
    // Starts in SelfChange so that a draw's switch to Change can be seen.
    canvas.SelfChange();
    EXPECT_EQ(canvas(1, 1).Draw(src, style), 0u);
    const bool keeps = style == VCanvas::kStyleBlit || style == VCanvas::kStyleMask;
    EXPECT_EQ(canvas.GetChangeMode(), keeps ? VCanvas::kSelfChange : VCanvas::kChange) << style;
    // The mode stays for later draws.
    EXPECT_EQ(canvas(2, 2).Draw(src, VCanvas::kStyleBlit), 0u);
    EXPECT_EQ(canvas.GetChangeMode(), keeps ? VCanvas::kSelfChange : VCanvas::kChange) << style;
  }
}

// A canvas drawn on another with style 0 hides what is later recorded under it.
TEST_F(StyleTablesTest, CanvasDrawnWithStyleBlitIsOpaque) {
  for (DWORD style : {VCanvas::kStyleBlit, VCanvas::kStyleMask}) {
    VCanvas dst(80, 60), src(40, 30);
    VBitmap small(2, 2);
    EXPECT_EQ(dst(0, 0).Draw(src, style), 0u);
    // The record count of the logical block at (0,0) is compared across the later draw. Under
    // kStyleBlit it must not grow; under kStyleMask it grows by one.
    const std::uint32_t before = dst.LogicalBlock(0, 0).count;
    EXPECT_EQ(dst(10, 10).Draw(small, VCanvas::kStyleBlit), 0u);
    EXPECT_EQ(dst.LogicalBlock(0, 0).count, style == VCanvas::kStyleBlit ? before : before + 1) << style;
  }
}

}  // namespace
