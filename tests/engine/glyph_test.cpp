/*
 * Tests glyph drawing at three levels: the per-style pixel kernels returned by VChar::DrawFunc,
 * VFont measuring and drawing raw text, and VFontString turning text into glyph records it owns.
 * Kernel tests call a routine directly on a VBitmap and a VCharStruct built over coverage from
 * CheckedAlloc, and compare each pixel with Reference, which restates the blend. Text tests run in
 * the GlyphText fixture, whose FakeGlyphScope and FakeClock are constructed before its font, so
 * the codes the font requests and the ticks it sees can be controlled. Probe bitmaps override Draw
 * to record the style, pen and width of every glyph handed to them. Allocation-failure tests use
 * memmgr to fail chosen allocations and check that the glyphs still drawn land where a full draw
 * puts them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "fake_glyphs.h"
#include "memmgr.h"
#include "support/alloc_sweep.h"
#include "support/fake_clock.h"
#include "zarns/bitmap.h"
#include "zarns/checkptr.h"
#include "zarns/font.h"

// A prepared string owns its glyph array and text: a copy would free them twice.
static_assert(!std::is_copy_constructible_v<VFontString> && !std::is_copy_assignable_v<VFontString>);

namespace {

using zarns::test::FakeClock;
using zarns::test::FakeGlyphScope;
using zarns::test::FakeGlyphs;

// A registered coverage block, as the font's are.
struct Coverage {
  // Allocates through CheckedAlloc so the block is registered; the kernels accept only registered
  // coverage, and a stack buffer of the same shape is refused in a later test. The block starts
  // all zero, which is no coverage at any pixel.
  Coverage(int w, int h) : w(w), h(h), bytes(static_cast<BYTE*>(CheckedAlloc(std::int64_t(w) * h + 8))) {
    std::memset(bytes, 0, size_t(w) * h + 8);
  }
  ~Coverage() { CheckedFree(bytes); }
  Coverage(const Coverage&) = delete;
  Coverage& operator=(const Coverage&) = delete;
  // The record borrows bytes rather than copying them, so it must not outlive this Coverage; x and
  // y are subtracted from the pen to place the glyph, and level defaults to 16.
  VCharStruct Record(int x, int y, WORD color, BYTE level = 16) const {
    VCharStruct r{};
    r.x = x;
    r.y = y;
    r.w = w;
    r.h = h;
    r.data = bytes;
    r.color = VPixel::FromRaw(color);
    r.level = level;
    return r;
  }
  int w, h;
  BYTE* bytes;
};

// Kernels take both operands as integer addresses: the destination's bitmap struct and the glyph
// record; the kernel's result is passed back unchanged.
DWORD DrawWith(DrawRoutine routine, VBitmap& dst, const VCharStruct& glyph) {
  return routine(reinterpret_cast<std::uintptr_t>(dst.GetBmpStruct()), reinterpret_cast<std::uintptr_t>(&glyph));
}

// One pixel drawn with one coverage value.
WORD OnePixel(DWORD style, WORD d, WORD c, BYTE coverage, BYTE level = 16) {
  // Starts from raw colour d, draws colour c through a single coverage byte and returns the raw
  // pixel that results.
  VBitmap dst(1, 1);
  dst[0][0] = VPixel::FromRaw(d);
  Coverage cov(1, 1);
  cov.bytes[0] = coverage;
  VChar probe;
  DrawWith(probe.DrawFunc(style), dst, cov.Record(0, 0, c, level));
  return dst[0][0].value;
}

// Worked trace of the first case through Reference: d 0xFFFF, c 0, coverage 8 gives t 8; red
// (4095·8) >> 11 = 15, green 63·8/16 = 31, blue 31·8/16 = 15, packed as 0x7BEF.
TEST(GlyphKernels, PixelRules) {
  struct Case {
    DWORD style;
    WORD d, c;
    BYTE coverage, level;
    WORD want;
  };
  // Style 1 is a threshold: coverage 4 takes the colour, 3 keeps the destination. Style 2 uses the
  // record's level for any non-zero coverage, so coverage 1 and 16 at level 8 give the same half
  // blend, and level 0 leaves the destination.
  const Case cases[] = {
      {0, 0xFFFF, 0x0000, 8, 16, 0x7BEF},  {0, 0x0000, 0xFFFF, 8, 16, 0x83EF},  // red one above
      {0, 0x1234, 0xABCD, 16, 16, 0xABCD}, {0, 0x1234, 0xABCD, 0, 16, 0x1234},
      {1, 0x1234, 0xABCD, 4, 16, 0xABCD},  {1, 0x1234, 0xABCD, 3, 16, 0x1234},
      {1, 0x1234, 0xABCD, 16, 16, 0xABCD}, {2, 0xFFFF, 0x0000, 1, 8, 0x7BEF},
      {2, 0xFFFF, 0x0000, 16, 8, 0x7BEF},  {2, 0xFFFF, 0x0000, 0, 8, 0xFFFF},
      {2, 0x1234, 0xABCD, 5, 16, 0xABCD},  {2, 0x1234, 0xABCD, 5, 0, 0x1234},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OnePixel(c.style, c.d, c.c, c.coverage, c.level), c.want)
        << "style " << c.style << " d " << std::hex << c.d << " c " << c.c << " cov " << std::dec << int(c.coverage);
}

// The documented channel rules, pixel by pixel.
WORD Reference(DWORD style, WORD d, WORD c, int v, int level) {
  // e is the glyph colour's weight out of 16: the coverage byte itself for style 0, the record's
  // level for any covered pixel otherwise.
  int e = style == 0 ? v : (v > 0 ? level : 0);
  if (style == 1) return v >= 4 ? c : d;
  // t is the destination's weight, so each field becomes c + (d − c)·t/16.
  const int t = 16 - e;
  // Rounds toward minus infinity where / rounds toward zero, so negative differences (d below c)
  // round down as well; −504 gives −32, not −31.
  auto floorDiv16 = [](int x) { return x >= 0 ? x / 16 : -((-x + 15) / 16); };
  // Red works on whole words shifted by 4 and keeps bits 11 and up, so the lower fields carry into
  // it: d 0, c 0xFFFF, t 8 gives (−4095·8 + 65535) >> 11 = 32775 >> 11 = 16, one above the 15 of
  // the reverse case.
  const int red = (((int(d) >> 4) - (int(c) >> 4)) * t + int(c)) >> 11;
  const int g = ((c >> 5) & 63) + floorDiv16((((d >> 5) & 63) - ((c >> 5) & 63)) * t);
  const int b = (c & 31) + floorDiv16(((d & 31) - (c & 31)) * t);
  return WORD((red << 11) | (g << 5) | b);
}

// Draws a random glyph of up to 13 × 9 coverage, about a third of it zero, at pens up to about 10
// pixels past each edge of a 23 × 17 bitmap; pixels under the glyph must follow Reference and
// every other pixel must keep its random starting value.
TEST(GlyphKernels, ClippedGlyphsMatchThePixelRules) {
  std::mt19937 rng(8);
  const int W = 23, H = 17;
  for (int round = 0; round < 300; ++round) {
    const DWORD style = rng() % 3;
    const int gw = 1 + int(rng() % 13), gh = 1 + int(rng() % 9);
    Coverage cov(gw, gh);
    // rng() % 17 gives 0..16, the whole coverage range.
    for (int i = 0; i < gw * gh; ++i) cov.bytes[i] = BYTE(rng() % 3 == 0 ? 0 : rng() % 17);
    VBitmap dst(W, H);
    std::vector<WORD> before(W * H);
    for (int i = 0; i < W * H; ++i) dst[i / W][i % W] = VPixel::FromRaw(before[i] = WORD(rng()));
    const int penX = int(rng() % (W + 20)) - 10, penY = int(rng() % (H + 16)) - 8;
    const int hotX = int(rng() % 5) - 2, hotY = int(rng() % 5) - 2;
    dst.SetPos(penX, penY);
    const VCharStruct rec = cov.Record(hotX, hotY, WORD(rng()), BYTE(rng() % 17));
    DrawWith(VChar().DrawFunc(style), dst, rec);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // The glyph's top-left sits at the pen minus the record's x and y: pen x 5 with hotX 2
        // puts glyph column 0 at x 3.
        const int gx = x - (penX - hotX), gy = y - (penY - hotY);
        WORD want = before[y * W + x];
        if (gx >= 0 && gx < gw && gy >= 0 && gy < gh)
          want = Reference(style, want, rec.color.value, cov.bytes[gy * gw + gx], rec.level);
        ASSERT_EQ(dst[y][x].value, want) << "round " << round << " at " << x << "," << y;
      }
  }
}

// A buffer that never went through CheckedAlloc is refused by all three kernels with result 0 and
// no pixel change; a paletted target (third constructor argument 1) keeps its first byte, and
// style 3 has no kernel at all.
TEST(GlyphKernels, UnregisteredCoverageAndPalettedTargetsDrawNothing) {
  VBitmap dst(4, 4);
  dst.Clear(VPixel::FromRaw(0x1111));
  BYTE stray[16 + 8];
  std::memset(stray, 16, sizeof stray);
  VCharStruct rec{};
  rec.w = 4;
  rec.h = 4;
  rec.data = stray;
  rec.color = VPixel::FromRaw(0xFFFF);
  rec.level = 16;
  for (DWORD style = 0; style < 3; ++style) EXPECT_EQ(DrawWith(VChar().DrawFunc(style), dst, rec), 0u);
  EXPECT_EQ(dst[2][2].value, 0x1111);

  VBitmap paletted(4, 4, 1);
  Coverage cov(4, 4);
  std::memset(cov.bytes, 16, 16);
  const BYTE before = *static_cast<BYTE*>(paletted.GetBmpStruct()->bits);
  DrawWith(VChar().DrawFunc(0), paletted, cov.Record(0, 0, 0xFFFF));
  EXPECT_EQ(*static_cast<BYTE*>(paletted.GetBmpStruct()->bits), before);
  EXPECT_EQ(VChar().DrawFunc(3), nullptr);
}

// glyphs and clock are declared before font, so they are built before it and destroyed after it;
// this font's glyphs each advance 8 pixels.
class GlyphText : public testing::Test {
 protected:
  FakeGlyphScope glyphs;
  FakeClock clock{10000};
  VFont font{nullptr, 1, 8};
};

// A fresh font per case means no code is already cached, so every code GetLength needs shows up in
// requested. A lead byte joins the next byte into one code (0xB0A1, 0x8180); a lead byte at the
// end, or a final 0xFF, yields none, while 0x80 alone is a single-byte code. Each code adds 8.
TEST_F(GlyphText, TextSplitsIntoSingleAndDoubleByteCodes) {
  struct Case {
    const char* text;
    std::vector<unsigned> codes;
  };
  const Case cases[] = {{"A\xB0", {0x41}},
                        {"\x80", {0x80}},
                        {"\xB0\xA1", {0xB0A1}},
                        {"a\xB0\xA1z\xFF", {'a', 0xB0A1, 'z'}},
                        {"\x81\x80\x80", {0x8180, 0x80}}};
  for (const Case& c : cases) {
    VFont f(nullptr, 1, 8);
    FakeGlyphs::requested.clear();
    EXPECT_EQ(f.GetLength(c.text), 8 * c.codes.size()) << c.text;
    EXPECT_EQ(FakeGlyphs::requested, c.codes) << c.text;
  }
}

// GetLength counts the tab as an 8-pixel glyph but 0x07, which has no glyph, as nothing. Draw
// moves the pen by each advance and leaves it at the last glyph, so from 10 the three glyphs sit
// at 10, 18 and 26.
TEST_F(GlyphText, FontDrawAdvancesEveryGlyphAndDrawsAbove32) {
  EXPECT_EQ(font.GetLength("a\tb"), 24u);
  EXPECT_EQ(font.GetLength("a\x07"
                           "b"),
            16u)
      << "a code without a glyph adds nothing";
  VBitmap dst(48, 24);
  dst.Clear(VPixel::FromRaw(0));
  dst.SetPos(10, 5);
  font.Draw(dst, "a b", VPixel::FromRaw(0xFFFF), 0, 255);
  EXPECT_EQ(dst.GetX(), 26);
  EXPECT_EQ(dst.GetY(), 5);
  // Glyph boxes: 5 x 7 at (pen x + 1, pen y + 3).
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 48; ++x) {
      // 'a' at pen (10, 5) inks x 11..15, y 8..14; 'b' at pen 26 inks x 27..31; the space inks
      // nothing.
      const bool inked = y >= 8 && y < 15 && ((x >= 11 && x < 16) || (x >= 27 && x < 32));
      ASSERT_EQ(dst[y][x].value, inked ? 0xFFFF : 0) << x << "," << y;
    }
}

// A bitmap that notes the style of every draw it is asked for.
class StyleProbe : public VBitmap {
 public:
  StyleProbe() : VBitmap(32, 32) {}
  // Records the requested style and the pen x before each glyph is drawn, then draws normally.
  DWORD Draw(const VObject& src, DWORD style) override {
    styles.push_back(style);
    positions.push_back(GetX());
    return VBitmap::Draw(src, style);
  }
  std::vector<DWORD> styles;
  std::vector<int> positions;
};

// A font made with second argument 0 draws each glyph with style 1 whatever is asked, except that
// style 2 passes through; each round expects two glyphs from VFont::Draw and two from a
// VFontString. The font made with 1 passes style 0 through.
TEST_F(GlyphText, HardGlyphFontsDrawWithStyleOneUnlessStyleTwo) {
  VFont hard(nullptr, 0, 8);
  ASSERT_TRUE(hard.IsCreated());
  for (DWORD asked : {0u, 1u, 2u}) {
    StyleProbe probe;
    hard.Draw(probe, "ab", VPixel(), asked, 255);
    VFontString s(&hard, "ab");
    s.Draw(probe, asked);
    const DWORD want = asked == 2 ? 2 : 1;
    EXPECT_EQ(probe.styles, (std::vector<DWORD>{want, want, want, want})) << asked;
  }
  StyleProbe grey;
  font.Draw(grey, "a", VPixel(), 0, 255);
  EXPECT_EQ(grey.styles, std::vector<DWORD>{0});
}

// A bitmap that notes the width and pen of every glyph it is asked to draw.
class PlaceProbe : public VBitmap {
 public:
  PlaceProbe() : VBitmap(8, 8) {}
  // Pairs each glyph's width with its pen, so a glyph drawn in another's slot shows when their
  // widths differ.
  DWORD Draw(const VObject& src, DWORD style) override {
    places.emplace_back(src.GetW(), GetX());
    return VBitmap::Draw(src, style);
  }
  std::vector<std::pair<int, int>> places;
};

// Whatever allocation of a draw fails (a glyph's buffer, the cache's growth,
// a glyph record), the glyphs that are drawn sit where the whole line puts
// them: a glyph lost for want of memory still takes its place.
TEST_F(GlyphText, FontDrawKeepsEveryGlyphInPlaceWhenMemoryRunsOut) {
  const char* text = "aWa";  // 'W' is wider, so a glyph drawn in another's place shows
  for (int outline : {1, 0}) {
    std::vector<std::pair<int, int>> full;
    std::uint64_t steps;
    {
      // A clean draw with a one-slot cache counts every allocation the draw makes and records the
      // three placements.
      VFont fresh(nullptr, outline, 1);
      PlaceProbe probe;
      probe.SetPos(4, 0);
      memmgr::ResetStats();
      fresh.Draw(probe, text, VPixel::FromRaw(0xFFFF), 0, 255);
      steps = memmgr::GetStats().allocations;
      full = probe.places;
    }
    ASSERT_EQ(full.size(), 3u);
    ASSERT_GT(steps, 3u);
    // Each allocation index from 1 to that count is failed once on a fresh font and probe; each
    // failure must cost at least one glyph, and every glyph still drawn must match a (width, pen)
    // pair of the clean draw.
    for (std::uint64_t n = 1; n <= steps; ++n) {
      VFont fresh(nullptr, outline, 1);
      PlaceProbe probe;
      probe.SetPos(4, 0);
      {
        memmgr::FailureScope scope;
        memmgr::FailNth(n);
        fresh.Draw(probe, text, VPixel::FromRaw(0xFFFF), 0, 255);
      }
      EXPECT_LT(probe.places.size(), full.size()) << "outline " << outline << ", failing call " << n;
      for (const auto& place : probe.places)
        EXPECT_NE(std::find(full.begin(), full.end(), place), full.end())
            << "outline " << outline << ", failing call " << n << ": width " << place.first << " at "
            << place.second;
    }
  }
}

// From INT_MAX − 10 the pens go to INT_MAX − 2 and then stop at INT_MAX rather than wrap negative,
// both through VFont::Draw and through VFontString::Draw; all three glyphs lie far to the right of
// the 32-pixel probe.
TEST_F(GlyphText, PensNearTheIntegerLimitStopThere) {
  // Advances of 8 from INT_MAX - 10: the third glyph's pen would pass the limit.
  const int start = INT_MAX - 10;
  const std::vector<int> want{start, start + 8, INT_MAX};
  StyleProbe byFont;
  byFont.Clear(VPixel::FromRaw(0));
  byFont.SetPos(start, 0);
  font.Draw(byFont, "abc", VPixel::FromRaw(0xFFFF), 0, 255);
  EXPECT_EQ(byFont.positions, want);
  StyleProbe byString;
  byString.Clear(VPixel::FromRaw(0));
  byString.SetPos(start, 0);
  VFontString s(&font, "abc");
  s.Draw(byString, 0);
  EXPECT_EQ(byString.positions, want);
  for (StyleProbe* p : {&byFont, &byString})
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) ASSERT_EQ((*p)[y][x].value, 0) << "every glyph lies far off the bitmap";
}

// A prepared string drops the tab but still compares against its whole text: "a\tb" is below
// "a\tc" (−1) and above "a\ta" (1), which holds only if the tab is part of what is compared.
TEST_F(GlyphText, FontStringsKeepPrintableGlyphs) {
  VFontString s(&font, "a\tb");
  EXPECT_EQ(s.GetCount(), 2u);
  EXPECT_EQ(s.GetW(), 16);
  EXPECT_EQ(s.GetH(), 16);
  VFontString spaced(&font, "a b\xB0");
  EXPECT_EQ(spaced.GetCount(), 3u) << "a space is kept; the lone lead byte is dropped";
  EXPECT_EQ(spaced.CompareCStr("a b"), 0);

  StyleProbe probe;
  probe.SetPos(3, 4);
  spaced.Draw(probe, 0);
  // From pen 3 the glyphs go at 3, 11 and 19, and Draw leaves the pen on the last of them.
  EXPECT_EQ(probe.positions, (std::vector<int>{3, 11, 19}));
  EXPECT_EQ(probe.GetX(), 19) << "the pen stays at the last glyph";

  // Create refuses a null font, null text and a font never created, even with empty text; empty
  // text on a created font succeeds with no glyphs.
  VFontString empty;
  EXPECT_FALSE(empty.Create(nullptr, "x"));
  EXPECT_FALSE(empty.Create(&font, nullptr));
  VFont notCreated;
  for (const char* text : {"x", ""}) {
    EXPECT_FALSE(empty.Create(&notCreated, text)) << "a font never created gives no glyphs: '" << text << "'";
    EXPECT_EQ(VFontString(&notCreated, text).GetCount(), 0u);
  }
  EXPECT_TRUE(empty.Create(&font, ""));
  empty.SetColor(VPixel::FromRaw(0xFFFF));
  EXPECT_EQ(empty.GetColor(), 0u) << "no glyphs: SetColor does nothing";
  struct Compare {
    const char* s;
    int want;
  };
  // CompareCStr(nullptr) gives 0 for an empty string and −1 for a non-empty one.
  for (const Compare& c : {Compare{"", 0}, Compare{nullptr, 0}, Compare{"a", -1}})
    EXPECT_EQ(empty.CompareCStr(c.s), c.want);
  EXPECT_EQ(s.CompareCStr("a\tc"), -1);
  EXPECT_EQ(s.CompareCStr("a\ta"), 1);
  EXPECT_EQ(s.CompareCStr(nullptr), -1);
  // Create succeeds on a string that already holds glyphs.
  EXPECT_TRUE(VFontString(&font, "\x01\x02").Create(&font, "\x01"));
}

// New glyph records start at colour 0. SetColor stores the raw 16-bit value in each record while
// GetColor returns a wider value converted from it. After the clock moves 2000 ticks and the
// string is drawn, the records must still carry 0x8C71.
TEST_F(GlyphText, FontStringColoursAndAlphaLevels) {
  VFontString s(&font, "ab");
  EXPECT_EQ(s.GetChars()[0].GetCharStruct()->color.value, 0) << "black until SetColor";
  s.SetColor(VPixel::FromRaw(0xF81F));
  EXPECT_EQ(s.GetColor(), 0xFF00FFu);
  s.SetColor(VPixel::FromRaw(0x8C71));
  EXPECT_EQ(s.GetColor(), 0x898F89u) << "low bits replicated";
  EXPECT_EQ(s.GetChars()[1].GetCharStruct()->color.value, 0x8C71);
  clock.Advance(2000);
  VBitmap dst(32, 32);
  s.Draw(dst, 0);
  EXPECT_EQ(s.GetChars()[0].GetCharStruct()->color.value, 0x8C71) << "refetched glyphs keep the colour";

  // SetUserData with a byte alpha sets the level out of 16: 255 → 16, 254 → 15, 128 → 8, 0 → 0;
  // the DWORD overload reached through VObject leaves it at 8.
  VChar c(font, 'a', VPixel(), 255);
  struct Level {
    BYTE alpha;
    BYTE level;
  };
  for (const Level& l : {Level{255, 16}, Level{254, 15}, Level{128, 8}, Level{0, 0}}) {
    c.SetUserData(l.alpha);
    EXPECT_EQ(c.GetCharStruct()->level, l.level) << int(l.alpha);
  }
  c.SetUserData(128);
  EXPECT_EQ(c.GetCharStruct()->level, 8);
  static_cast<const VObject&>(c).SetUserData(DWORD(255));  // the generic word: a glyph keeps none
  EXPECT_EQ(c.GetCharStruct()->level, 8);
}

// Counts GetChar calls through the font's clock as the same string is redrawn. Measured from the
// last fetch, gaps of 0 and 1000 fetch nothing and a gap of 2001 refetches all three glyphs; at
// +3001 the gap is again 1000, at +4002 again 2001. Every draw must equal the first image.
TEST_F(GlyphText, FontStringsRefetchAfterAPauseAndDrawTheSame) {
  VFontString s(&font, "abc");
  VBitmap first(40, 20), second(40, 20);
  first.Clear(VPixel::FromRaw(0x0841));
  second.Clear(VPixel::FromRaw(0x0841));
  struct Step {
    DWORD at;
    std::int64_t fetches;
  };
  // Fetch counts by the font's clock: one tick per GetChar.
  const Step steps[] = {{0, 0}, {1000, 0}, {2001, 3}, {3001, 0}, {4002, 3}};
  const DWORD start = 10000;
  clock.SetTick(start);
  first.SetPos(2, 2);
  s.Draw(first, 0);
  for (const Step& step : steps) {
    clock.SetTick(start + step.at);
    const std::int64_t before = font.GetClock();
    second.SetPos(2, 2);  // each draw leaves the pen at the last glyph
    s.Draw(second, 0);
    EXPECT_EQ(font.GetClock() - before, step.fetches) << "at +" << step.at;
  }
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(first[y][x].value, second[y][x].value);
}

// The one-slot font hands out 'A'; 5000 ticks later, fetching the wider 'W' takes the slot and
// replaces the buffer 'A' pointed at. The held VChar still names the old buffer, so drawing it
// must return 0 and leave (6, 8), inside where 'A' would ink from pen (4, 4), black.
TEST_F(GlyphText, HeldGlyphsOfReusedSlotsAreNotRead) {
  VFont tiny(nullptr, 1, 1);
  VChar held(tiny, 'A', VPixel::FromRaw(0xFFFF), 255);
  ASSERT_TRUE(held.IsValid());
  clock.Advance(5000);
  ASSERT_NE(tiny.GetChar('W', nullptr), nullptr);  // wider: the slot's buffer is replaced
  VBitmap dst(16, 16);
  dst.Clear(VPixel::FromRaw(0));
  dst.SetPos(4, 4);
  EXPECT_EQ(dst.Draw(held, 0), 0u);
  EXPECT_EQ(dst[8][6].value, 0) << "the freed coverage is refused by the registry";
}

// A copy gets its own record but shares the coverage bytes, so recolouring it leaves the source
// alone, and an assigned copy stays valid after the source is destroyed.
TEST_F(GlyphText, GlyphCopiesOwnTheirRecords) {
  VChar a(font, 'a', VPixel::FromRaw(0x1234), 128);
  VChar b(a);
  ASSERT_TRUE(b.IsValid());
  EXPECT_NE(b.GetCharStruct(), a.GetCharStruct());
  EXPECT_EQ(b.GetCharStruct()->data, a.GetCharStruct()->data);
  b.SetColor(VPixel::FromRaw(0x4321));
  EXPECT_EQ(a.GetCharStruct()->color.value, 0x1234);
  VChar c;
  c = a;
  a.Destroy();
  EXPECT_TRUE(c.IsValid());
  EXPECT_EQ(c.GetWidth(), 8);
  EXPECT_EQ(c.GetW(), 8);
  EXPECT_EQ(c.GetH(), 7);

  VObjectHeap heap;
  // Duplicate places a copy of the record in the heap: same width and coverage pointer, level 8
  // from alpha 128, advance 0.
  auto* copy = static_cast<VCharStruct*>(c.Duplicate(&heap));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->w, 8);
  EXPECT_EQ(copy->data, c.GetCharStruct()->data);
  EXPECT_EQ(copy->level, 8);
  EXPECT_EQ(copy->advance, 0);

  // Code 7 has no glyph, so Create returns cCRT and leaves the VChar invalid; with every
  // allocation failing Create also returns cCRT, and a copy of a valid glyph comes out invalid.
  EXPECT_EQ(c.Create(font, 7, VPixel(), 255), cCRT);
  EXPECT_FALSE(c.IsValid());
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    EXPECT_EQ(c.Create(font, 'a', VPixel(), 255), cCRT) << "no record";
    VChar copyOfNothing(b);
    EXPECT_FALSE(copyOfNothing.IsValid());
  }
  VBitmap dst(8, 8);
  // Style 3 has no kernel, so the draw reports bUBT.
  EXPECT_EQ(dst.Draw(b, 3), bUBT);
}

// Text drawn while memory runs short may lack glyphs, but every pixel is the
// whole draw's or the untouched background: nothing lands out of place.
bool FullOrBackground(const zarns::test::BitmapImage& full, const zarns::test::BitmapImage& got, WORD background) {
  // Images of different sizes never match.
  if (got.w != full.w || got.h != full.h || got.pixels.size() != full.pixels.size()) return false;
  for (size_t i = 0; i < got.pixels.size(); ++i)
    if (got.pixels[i] != full.pixels[i] && got.pixels[i] != background) return false;
  return true;
}

// A font made and drawn with, and a prepared string made and drawn, in both
// glyph kinds, from a font with a one-slot cache (so drawing grows it).
TEST_F(GlyphText, AllocationSweepFontsAndStrings) {
  using zarns::test::BitmapImage;
  using zarns::test::FailurePoint;
  // Any pixel still equal to the background counts as a glyph skipped for want of memory.
  constexpr WORD kBackground = 0x0841;
  const char* text = "aW a\tW";
  const auto accept = [](const BitmapImage& full, const BitmapImage& got) {
    return FullOrBackground(full, got, kBackground);
  };
  for (int outline : {1, 0}) {
    SCOPED_TRACE(outline);
    // The failure point is armed around both Create and Draw, so creation can fail too; a failed
    // Create must return cFNT and leave the font uncreated, and gives no image to compare.
    const auto fontDraw = [&](FailurePoint& point) -> std::optional<BitmapImage> {
      VBitmap dst(64, 24);
      dst.Clear(VPixel::FromRaw(kBackground));
      dst.SetPos(3, 2);
      VFont f;
      point.Arm();
      const DWORD r = f.Create(nullptr, outline, 1);
      if (r == 0) f.Draw(dst, text, VPixel::FromRaw(0xFFFF), 0, 255);
      point.Disarm();
      if (r != 0) {
        EXPECT_EQ(r, cFNT);
        EXPECT_FALSE(f.IsCreated());
        return std::nullopt;
      }
      return zarns::test::ImageOf(dst);
    };
    {
      SCOPED_TRACE("font draw");
      EXPECT_GT(zarns::test::SweepAllocationFailures(fontDraw, accept), 5u);
    }

    // The font is made before arming, so only the string's Create and its draw can fail; a string
    // that could not be made gives no image.
    const auto stringDraw = [&](FailurePoint& point) -> std::optional<BitmapImage> {
      VBitmap dst(64, 24);
      dst.Clear(VPixel::FromRaw(kBackground));
      dst.SetPos(3, 2);
      VFont f(nullptr, outline, 1);
      EXPECT_TRUE(f.IsCreated());
      VFontString s;
      point.Arm();
      const bool made = s.Create(&f, text);
      if (made) {
        s.SetColor(VPixel::FromRaw(0xFFFF));
        s.Draw(dst, 0);
      }
      point.Disarm();
      if (!made) return std::nullopt;
      return zarns::test::ImageOf(dst);
    };
    SCOPED_TRACE("prepared string");
    EXPECT_GT(zarns::test::SweepAllocationFailures(stringDraw, accept), 5u);
  }
}

}  // namespace
