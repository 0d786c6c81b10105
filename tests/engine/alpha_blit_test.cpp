// Alpha draw styles: single-pixel results against the formulas, group
// shortcuts, placement and clipping with canary-filled destinations, and the
// wrappers' registry check.
#include "engine/alpha_blit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/checkptr_internal.h"
#include "engine/pixel565.h"
#include "support/alpha_test_support.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

using zarns::test::AlphaSource;
using zarns::test::Canvas16;
namespace px = zarns::px;

// move(D, S, f) in its closed form: red gains floor(E / 64) from the lower
// fields of both pixels. An oracle written apart from the 16-bit trick.
WORD MoveClosedForm(WORD d, WORD s, unsigned f) {
  // The green fields are mixed at a scale of 32 (at most 32 * 63 = 2016), and that sum is kept
  // whole so that its low bits, plus the destination's blue, can carry into red below.
  const unsigned g = ((32 - f) * px::G6(d) + f * px::G6(s));
  const unsigned e = g + px::B5(d);
  // Red gains floor(e / 64). Example: d = 0xFFFF, s = 0, f = 16 gives g = 1008 and e = 1039, so
  // red = (496 + 16) / 32 = 16, green 31 and blue 15, which is 0x83EF. For d = 0, s = 0xFFFF, e /
  // 64 = 15, red is 15, and the result is 0x7BEF.
  const unsigned red = ((32 - f) * px::R5(d) + f * px::R5(s) + e / 64) / 32;
  const unsigned blue = ((32 - f) * px::B5(d) + f * px::B5(s)) / 32;
  return WORD((red << 11) | ((g / 32) << 5) | blue);
}

// Checks the shared pixel helpers on fixed pairs: MoveToward, the grey level, the highlight
// factor, HighlightOver and ScaleByLevel, with the ends f = 0 and f = 32 included.
TEST(AlphaPixelRules, MoveGreyHighlightScale) {
  struct {
    WORD d, s;
    unsigned f;
    WORD expect;
  } moves[] = {{0x0000, 0xFFFF, 16, 0x7BEF}, {0xFFFF, 0x0000, 16, 0x83EF},
               {0x0000, 0xFFFF, 31, 0xF7BE}, {0x1234, 0xABCD, 32, 0xABCD},
               {0x1234, 0xABCD, 0, 0x1234},  {0xFFFF, 0x0000, 31, 0x0820}};
  // The hex output names the failing pair; f is not printed because each pair appears with a
  // distinct f here.
  for (auto c : moves) EXPECT_EQ(px::MoveToward(c.d, c.s, c.f), c.expect) << std::hex << c.d << " " << c.s;

  // The 16-bit trick agrees with the closed form everywhere and never spills.
  std::mt19937 rng(7);
  // Factors are drawn from 0..32 inclusive (rng() % 33), so both end cases are included among the
  // 200000 random triples.
  for (int i = 0; i < 200000; ++i) {
    const WORD d = WORD(rng()), s = WORD(rng());
    const unsigned f = rng() % 33;
    ASSERT_EQ(px::MoveToward(d, s, f), MoveClosedForm(d, s, f)) << d << " " << s << " " << f;
  }

  struct {
    WORD p;
    unsigned g;
  } greys[] = {{0xFFFF, 30}, {0xF800, 9}, {0x07E0, 18}, {0x001F, 3}, {0xF81F, 12}, {0x0000, 0}};
  for (auto c : greys) EXPECT_EQ(px::GrayLevel(c.p), c.g) << std::hex << c.p;
  // 0xF79E has red 30, green 60 and blue 30: white's grey level of 30 in the 5-bit fields and
  // twice that in the 6-bit green field.
  EXPECT_EQ(px::Gray565(0xFFFF), 0xF79E);

  const unsigned k100 = px::HighlightFactor(100), k200 = px::HighlightFactor(200);
  // A level of 100 maps to 8192; the highlight rule further down derives its factor the same way,
  // as low byte * 8192 / 100.
  EXPECT_EQ(k100, 8192u);
  // At factor 200 an opaque mid-grey source over any destination saturates every field to white.
  EXPECT_EQ(px::HighlightOver(0x1234, 0x8410, 32, k200), 0xFFFF);
  EXPECT_EQ(px::HighlightOver(0xFFFF, 0x0000, 16, k100), 0x7BEF);
  EXPECT_EQ(px::HighlightOver(0x0000, 0xBEEF, 32, k100), 0xBEEF);
  // Level 0 leaves the destination as it is, even with factor 0.
  EXPECT_EQ(px::HighlightOver(0x4321, 0xFFFF, 0, 0), 0x4321);

  // Each field times 16, shifted right by 5: 31 becomes 15, 63 becomes 31 and 31 becomes 15,
  // giving 0x7BEF.
  EXPECT_EQ(px::ScaleByLevel(0xFFFF, 16), 0x7BEF);
  EXPECT_EQ(px::ScaleByLevel(0xFFFF, 0), 0x0000);
  EXPECT_EQ(px::ScaleByLevel(0xABCD, 32), 0xABCD);
}

class AlphaStyles : public ::testing::Test {
 protected:
  // The pointer registry is emptied before and after each test, so sources registered by one test
  // cannot make another's check pass.
  void SetUp() override { zarns::ResetCheckPtrTableForTest(); }
  void TearDown() override { zarns::ResetCheckPtrTableForTest(); }
};

// One source pixel of colour S and level a over one destination pixel D.
WORD DrawOne(DrawRoutine routine, bool paletted, WORD d, WORD s, BYTE a, DWORD userData) {
  // The wrapper must find the source in the registry, and the AlphaSource helper registers it on
  // construction.
  AlphaSource src(1, 1, paletted);
  src.Set(0, 0, s, a);
  src.rec().userData = userData;
  Canvas16 dst(1, 1, d);
  // Every drawing routine here returns 0, so a routine that returns anything else fails the test.
  EXPECT_EQ(routine(dst.word(), src.word()), 0u);
  return dst.At(0, 0);
}

// Each case names the source layout or layouts it holds for, and the expected values follow the
// formulas checked in the test above.
TEST_F(AlphaStyles, SinglePixelsMatchTheFormulas) {
  enum Layout { k16, k8, kBoth };
  struct Case {
    const char* what;
    DrawRoutine routine;
    Layout layout;
    WORD d, s;
    BYTE a;
    DWORD userData;
    WORD expect;
  } cases[] = {
      {"blit16 white under half white", safe_alpha_blit, k16, 0xFFFF, 0x8410, 16, 0, 0xFFFF},
      {"blit16 black under half white", safe_alpha_blit, k16, 0x0000, 0x8410, 16, 0, 0x8410},
      {"blit16 opaque", safe_alpha_blit, k16, 0x1234, 0xBEEF, 32, 0, 0xBEEF},
      {"blit16 level above 32 is opaque", safe_alpha_blit, k16, 0x1234, 0xBEEF, 40, 0, 0xBEEF},
      {"blit8 move 16", safe_alpha_blit, k8, 0x0000, 0xFFFF, 16, 0, 0x7BEF},
      {"blit8 move 16 down", safe_alpha_blit, k8, 0xFFFF, 0x0000, 16, 0, 0x83EF},
      {"blit8 move 31", safe_alpha_blit, k8, 0x0000, 0xFFFF, 31, 0, 0xF7BE},
      {"blit8 opaque", safe_alpha_blit, k8, 0x1234, 0xABCD, 32, 0, 0xABCD},
      {"blit8 level above 32 is opaque", safe_alpha_blit, k8, 0x1234, 0xABCD, 200, 0, 0xABCD},
      {"style 6 is style 0", safe_alpha_blit16_gray, kBoth, 0x0000, 0x8410, 32, 0, 0x8410},
      {"style 6 on 8-bit moves", safe_alpha_blit16_gray, k8, 0x0000, 0xFFFF, 16, 0, 0x7BEF},
      {"gray opaque", safe_alpha_blit_as_gray, kBoth, 0x1234, 0xFFFF, 32, 0, 0xF79E},
      {"gray16 half", safe_alpha_blit_as_gray, k16, 0xFFFF, 0x8410, 16, 0, 0x7BEF + 0x738E},
      {"gray8 half", safe_alpha_blit_as_gray, k8, 0x0000, 0xFFFF, 16, 0, 0x7BCF},
      {"green opaque", safe_alpha_blit_as_green, kBoth, 0x1234, 0xFFFF, 32, 0, 0x07E0},
      {"green16 half", safe_alpha_blit_as_green, k16, 0xFFFF, 0x8410, 16, 0, 0x7FEF},
      {"green8 half", safe_alpha_blit_as_green, k8, 0x0000, 0xFFFF, 16, 0, 0x03E0},
      {"highlight 200 saturates", safe_alpha_blit_as_highlight, kBoth, 0x1234, 0x8410, 32, 200, 0xFFFF},
      {"highlight 100 at 16 over white", safe_alpha_blit_as_highlight, kBoth, 0xFFFF, 0x0000, 16, 100,
       0x7BEF},
      {"highlight 100 opaque is S", safe_alpha_blit_as_highlight, kBoth, 0x0000, 0xBEEF, 32, 100, 0xBEEF},
      {"highlight reads the low byte", safe_alpha_blit_as_highlight, kBoth, 0x0000, 0xBEEF, 32, 0x300 | 100,
       0xBEEF},
      {"highlight 50 halves", safe_alpha_blit_as_highlight, kBoth, 0x0000, 0xFFFF, 32, 50, 0x7BEF},
      {"highlight8 weights the colour", safe_alpha_blit_as_highlight, k8, 0x0000, 0xFFFF, 16, 100, 0x7BEF},
      {"trans 128 opaque halfway", safe_alpha_trans_blit, kBoth, 0xFFFF, 0x0000, 32, 128, 0x83EF},
      {"trans ignores level 31", safe_alpha_trans_blit, kBoth, 0xFFFF, 0x0000, 31, 128, 0xFFFF},
      {"trans 0 changes nothing", safe_alpha_trans_blit, kBoth, 0xFFFF, 0x0000, 32, 0, 0xFFFF},
      {"trans reads the low 16 bits", safe_alpha_trans_blit, kBoth, 0xFFFF, 0x0000, 32, 0x10080, 0x83EF},
      {"trans factor clamps to 32", safe_alpha_trans_blit, kBoth, 0xFFFF, 0x1234, 32, 4000, 0x1234},
      {"trans level above 32 is opaque", safe_alpha_trans_blit, kBoth, 0xFFFF, 0x0000, 99, 128, 0x83EF},
      {"transfull 255 at 32", safe_alpha_transfull_blit, k16, 0xFFFF, 0x0000, 32, 255, 0x0820},
      {"transfull 255 at 16", safe_alpha_transfull_blit, k16, 0xFFFF, 0x0000, 16, 255, 0x8C30},
      {"transfull 0 changes nothing", safe_alpha_transfull_blit, k16, 0xFFFF, 0x0000, 32, 0, 0xFFFF},
      {"transfull factor clamps to 32", safe_alpha_transfull_blit, k16, 0xFFFF, 0x1234, 32, 300, 0x1234},
      {"transfull8 is trans at 32", safe_alpha_transfull_blit, k8, 0xFFFF, 0x0000, 32, 255, 0x0820},
      {"transfull8 is trans below 32", safe_alpha_transfull_blit, k8, 0xFFFF, 0x0000, 16, 255, 0xFFFF},
  };
  for (const Case& c : cases) {
    for (bool paletted : {false, true}) {
      // k16 cases run only on 16-bit sources and k8 cases only on paletted ones; kBoth cases run
      // on both.
      if ((c.layout == k16 && paletted) || (c.layout == k8 && !paletted)) continue;
      EXPECT_EQ(DrawOne(c.routine, paletted, c.d, c.s, c.a, c.userData), c.expect)
          << c.what << (paletted ? " (8-bit)" : " (16-bit)");
    }
  }
}

// Per-layout equivalences the table states: style 8 on 8-bit sources is
// style 3, style 6 is style 0 in both layouts. Checked on random pictures.
TEST_F(AlphaStyles, StyleEquivalencesOnRandomPictures) {
  std::mt19937 rng(11);
  for (bool paletted : {false, true}) {
    AlphaSource src(13, 5, paletted);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 13; ++x) {
        const BYTE a = BYTE(rng() % 34);
        // 16-bit colours are stored premultiplied by their level, as the 16-bit rule D * (32 - a)
        // / 32 + S expects. Paletted sources take the raw random colour and a random index byte.
        // Levels range over 0..33.
        src.Set(x, y, paletted ? WORD(rng()) : px::ScaleByLevel(WORD(rng()), a), a, BYTE(rng()));
      }
    src.rec().userData = 200;
    auto run = [&](DrawRoutine r) {
      // Reseeding gives every routine an identical destination, so the raw outputs can be compared
      // directly.
      std::mt19937 drng(99);  // the same destination for each routine
      Canvas16 dst(11, 4, 0);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 11; ++x) dst.At(x, y) = WORD(drng());
      // The pen at (2, 1) makes the 13x5 source overhang the 11x4 destination on the right and at
      // the bottom, so clipping is part of the comparison.
      dst.rec().x = 2;
      dst.rec().y = 1;
      r(dst.word(), src.word());
      return dst.raw();
    };
    EXPECT_EQ(run(safe_alpha_blit16_gray), run(safe_alpha_blit)) << paletted;
    if (paletted) {
      // Only the paletted case is compared, because on 16-bit sources transfull scales its factor
      // by the pixel level (see the rule below), while trans does not.
      EXPECT_EQ(run(safe_alpha_transfull_blit), run(safe_alpha_trans_blit));
    }
  }
}

// Every style over a random picture placed at many offsets: each destination
// pixel under the source gets the style's formula of the source pixel above
// it, every other pixel (row padding included) keeps its canary.
TEST_F(AlphaStyles, PlacementAndClippingTouchOnlyTheOverlap) {
  // Each routine is paired with a scalar rule; the rule is given the destination pixel, the stored
  // source colour, the level, the layout and userData.
  struct Style {
    DrawRoutine routine;
    WORD (*rule)(WORD d, WORD s, unsigned a, bool paletted, DWORD userData);
  };
  // Paletted sources move toward the colour by the level. 16-bit sources add their premultiplied
  // colour to the destination scaled by 32 - a.
  auto over = [](WORD d, WORD s, unsigned a, bool p, DWORD) {
    return p ? px::MoveToward(d, s, a) : WORD(px::ScaleByLevel(d, 32 - a) + s);
  };
  auto grey = [](WORD d, WORD s, unsigned a, bool p, DWORD) {
    return p ? px::MoveToward(d, px::Gray565(s), a) : WORD(px::ScaleByLevel(d, 32 - a) + px::Gray565(s));
  };
  auto green = [](WORD d, WORD s, unsigned a, bool p, DWORD) {
    return p ? px::MoveToward(d, s & 0x07E0, a) : WORD(px::ScaleByLevel(d, 32 - a) + (s & 0x07E0));
  };
  auto highlight = [](WORD d, WORD s, unsigned a, bool p, DWORD u) {
    // Only userData's low byte counts: 200 gives 200 * 8192 / 100 = 16384.
    const unsigned k = (u & 0xFF) * 8192 / 100;
    // Paletted colours are scaled by the level first, which makes them premultiplied like the
    // 16-bit ones before HighlightOver mixes them.
    return px::HighlightOver(d, p ? px::ScaleByLevel(s, a) : s, a, k);
  };
  auto trans = [](WORD d, WORD s, unsigned a, bool, DWORD u) {
    // Only fully opaque pixels change. The factor is the low 16 bits shifted right by 3, so 128
    // gives 16 and 255 gives 31. None of the userData values used here exceeds the clamp at 32.
    return a == 32 ? px::MoveToward(d, s, (u & 0xFFFF) >> 3) : d;
  };
  auto transfull = [](WORD d, WORD s, unsigned a, bool p, DWORD u) {
    if (p) return a == 32 ? px::MoveToward(d, s, (u & 0xFFFF) >> 3) : d;
    // On 16-bit sources the factor is a * u >> 8. For a = 32 and u = 255 that is 8160 >> 8 = 31,
    // matching the table's 0x0820; for a = 16 it is 15.
    return px::MoveToward(d, s, (a * (u & 0xFFFF)) >> 8);
  };
  const Style styles[] = {{safe_alpha_blit, over},
                          {safe_alpha_blit16_gray, over},
                          {safe_alpha_blit_as_gray, grey},
                          {safe_alpha_blit_as_green, green},
                          {safe_alpha_blit_as_highlight, highlight},
                          {safe_alpha_trans_blit, trans},
                          {safe_alpha_transfull_blit, transfull}};
  // A 9x4 source on a 12x7 destination. The offsets below move it from fully inside to fully
  // outside on every side.
  const int sw = 9, sh = 4, dw = 12, dh = 7;
  // Pen positions (the source's hot spot stays 0): inside, partly out on each
  // side and corner, exactly at the far edges, wholly out on each side.
  const int offsets[][2] = {{1, 1}, {0, 0}, {3, 3},  {-4, 2},  {8, 2},   {2, -2}, {2, 5},  {-5, -3},
                            {7, 5}, {12, 1}, {1, 7}, {-9, 1},  {1, -4},  {-8, -3}, {11, 6}, {-20, 40}};
  std::mt19937 rng(3);
  for (bool paletted : {false, true}) {
    AlphaSource src(sw, sh, paletted);
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) {
        // Every level, with whole groups of 0 and of 32 along the way.
        const BYTE a = BYTE(x < 4 && y == 0 ? 0 : x < 4 && y == 1 ? 32 : rng() % 33);
        const WORD c = WORD(rng());
        src.Set(x, y, paletted ? c : px::ScaleByLevel(c, a), a, BYTE(y * sw + x));
      }
    for (const Style& style : styles) {
      for (DWORD userData : {DWORD(128), DWORD(255), DWORD(200)}) {
        src.rec().userData = userData;
        for (auto& o : offsets) {
          Canvas16 dst(dw, dh, 0);
          for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x) dst.At(x, y) = WORD(rng());
          // The canaries are kept, padding included, so untouched pixels can be compared with
          // their old values.
          const std::vector<WORD> before = dst.raw();
          dst.rec().x = o[0];
          dst.rec().y = o[1];
          ASSERT_EQ(style.routine(dst.word(), src.word()), 0u);
          for (int y = 0; y < dh; ++y) {
            // The loop runs to the stride rather than dw, so a write into row padding is caught as
            // well.
            for (int x = 0; x < dst.stride(); ++x) {
              const WORD old = before[size_t(y) * dst.stride() + x];
              const int cx = x - o[0], cy = y - o[1];
              WORD expect = old;
              // A pixel is under the source only when it lies inside the destination width and its
              // source coordinates fall inside the source.
              if (x < dw && cx >= 0 && cx < sw && cy >= 0 && cy < sh) {
                const auto* row = static_cast<const BYTE*>(src.rec().bits) + cy * src.rec().pitch;
                WORD s;
                // The stored colour is read back: through the palette by index byte, or as two
                // bytes copied with memcpy, so no aligned WORD access is needed.
                if (paletted)
                  s = src.rec().palette[row[cx]];
                else
                  std::memcpy(&s, row + 2 * cx, 2);
                expect = style.rule(old, s, src.Level(cx, cy), paletted, userData);
              }
              ASSERT_EQ(dst.raw()[size_t(y) * dst.stride() + x], expect)
                  << "style " << (&style - styles) << " pen " << o[0] << "," << o[1] << " at " << x << ","
                  << y << (paletted ? " 8-bit" : " 16-bit");
            }
          }
        }
      }
    }
  }
}

// Groups of four start at the span's first column; a group whose levels are
// all 0 is left alone even where a (non-premultiplied) colour is stored,
// while a level-0 pixel in a mixed group gets the 16-bit sum D + S. A last
// partial group is decided on its own in-span pixels only.
TEST_F(AlphaStyles, GroupShortcutsFollowTheSpan) {
  // The source colour is 0x0001 over black. A drawn pixel therefore reads 1 both at level 16 (0
  // scaled, plus 1) and at level 0 inside a mixed group (D + S = 1). A pixel of a skipped group
  // stays 0.
  struct {
    int w;
    BYTE levels[8];
    int penX;  // destination column of the source's column 0
    WORD expect[8];
  } cases[] = {
      {8, {0, 0, 0, 0, 0, 16, 0, 0}, 0, {0, 0, 0, 0, 1, 1, 1, 1}},
      {6, {0, 0, 0, 0, 0, 16}, 0, {0, 0, 0, 0, 1, 1, 0, 0}},
      {5, {16, 0, 0, 0, 0}, 0, {1, 1, 1, 1, 0, 0, 0, 0}},
      // Clipped one column on the left: the groups start at source column 1.
      {8, {16, 0, 0, 0, 0, 0, 0, 0}, -1, {0, 0, 0, 0, 0, 0, 0, 0}},
      // (Groups aligned to source column 0 would have drawn columns 3 to 6.)
      {8, {0, 0, 0, 0, 16, 0, 0, 0}, -1, {1, 1, 1, 1, 0, 0, 0, 0}},
  };
  // Case 2: the partial group of columns 4 and 5 holds a 16, so both read 1, and columns 6 and 7
  // lie past the source. Case 3: the lone level-0 column 4 forms a group of its own and stays 0.
  for (auto& c : cases) {
    AlphaSource src(c.w, 1, false);
    for (int x = 0; x < c.w; ++x) src.Set(x, 0, 0x0001, c.levels[x]);
    Canvas16 dst(8, 1, 0x0000, 0);
    dst.rec().x = c.penX;
    // With the pen at -1, source column 1 lands on destination column 0, and the last destination
    // column has no source pixel above it.
    safe_alpha_blit(dst.word(), src.word());
    for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.At(x, 0), c.expect[x]) << "w " << c.w << " col " << x;
  }
}

// Setting a palette on the destination marks it as paletted. Every style must then return 0 and
// leave its pixels untouched, whichever layout the source has.
TEST_F(AlphaStyles, NoStyleDrawsIntoAPalettedDestination) {
  const DrawRoutine all[] = {safe_alpha_blit,          safe_alpha_trans_blit,     safe_alpha_blit16_gray,
                             safe_alpha_transfull_blit, safe_alpha_blit_as_gray,  safe_alpha_blit_as_highlight,
                             safe_alpha_blit_as_green};
  WORD palette[256] = {};
  for (bool paletted : {false, true}) {
    AlphaSource src(4, 2, paletted);
    src.Fill(0xFFFF, 32);
    Canvas16 dst(4, 2, 0x1111);
    dst.rec().palette = palette;
    const std::vector<WORD> before = dst.raw();
    for (DrawRoutine r : all) {
      EXPECT_EQ(r(dst.word(), src.word()), 0u);
      EXPECT_EQ(dst.raw(), before);
    }
  }
}

TEST_F(AlphaStyles, EmptyOrDegenerateSourcesDrawNothing) {
  Canvas16 dst(4, 4, 0x1111);
  const std::vector<WORD> before = dst.raw();
  // Zero and negative widths and heights are tried, in both dimensions.
  for (auto wh : {std::pair{0, 3}, std::pair{3, 0}, std::pair{-2, 3}}) {
    AlphaSource src(3, 3, false);
    src.Fill(0xFFFF, 32);
    src.rec().w = wh.first;
    src.rec().h = wh.second;
    // The kernels are called directly, so the zero-size handling is tested without the wrappers'
    // registry check in front of it.
    EXPECT_EQ(alpha_blit16_kernel(dst.word(), src.word()), 0u);
    EXPECT_EQ(alpha_blit8_kernel(dst.word(), src.word()), 0u);  // no palette: nothing
    EXPECT_EQ(dst.raw(), before);
  }
  // A handle of 0 on either side draws nothing and still returns 0.
  EXPECT_EQ(safe_alpha_blit(dst.word(), 0), 0u);
  EXPECT_EQ(safe_alpha_blit(0, dst.word()), 0u);
}

class AlphaWrapperChecks : public AlphaStyles {
 protected:
  // Captures the wrappers' log lines. The fake clock lets the test control when repeated refusals
  // are logged.
  zarns::test::LogCapture log;
  zarns::test::FakeClock clock;
};

TEST_F(AlphaWrapperChecks, RefusedSourcesDrawNothingAndNameTheWrapper) {
  struct {
    DrawRoutine routine;
    const char* name;
  } wrappers[] = {{safe_alpha_blit, "safe_alpha_blit"},
                  {safe_alpha_trans_blit, "safe_alpha_trans_blit"},
                  {safe_alpha_blit16_gray, "safe_alpha_blit16_gray"},
                  {safe_alpha_transfull_blit, "safe_alpha_transfull_blit"},
                  {safe_alpha_blit_as_gray, "safe_alpha_blit_as_gray"},
                  {safe_alpha_blit_as_highlight, "safe_alpha_blit_as_highlight"},
                  {safe_alpha_blit_as_green, "safe_alpha_blit_as_green"}};
  // A source laid over memory the registry never saw.
  std::vector<BYTE> pixels(64, 0xFF), levels(64, 32);
  VAlphaBmpStruct rec{};
  rec.w = 4;
  rec.h = 2;
  rec.pitch = 8;
  rec.bits = pixels.data();
  rec.alpha = levels.data();
  rec.userData = 255;
  Canvas16 dst(4, 2, 0x1234);
  const std::vector<WORD> before = dst.raw();
  size_t lines = 0;
  // Each wrapper is called twice within the same clock second, yet it must add exactly two log
  // lines, so the second refusal is not logged.
  for (auto& w : wrappers) {
    EXPECT_EQ(w.routine(dst.word(), reinterpret_cast<std::uintptr_t>(&rec)), 0u);
    EXPECT_EQ(w.routine(dst.word(), reinterpret_cast<std::uintptr_t>(&rec)), 0u);  // within the second
    EXPECT_EQ(dst.raw(), before) << w.name;
    auto messages = log.Messages();
    ASSERT_EQ(messages.size(), lines + 2) << w.name;
    // The first line only has to start with the registry's fixed prefix; the second must name the
    // exact wrapper in its func(...) part.
    EXPECT_EQ(messages[lines].rfind("Check Ptr: Ptr[", 0), 0u) << messages[lines];
    EXPECT_EQ(messages[lines + 1], std::string("invalid ptr.  file(.\\achannel) func(") + w.name + ")");
    lines += 2;
    // Moving the clock past the second lets the next wrapper's refusal be logged afresh.
    clock.Advance(1001);
  }
}

// What the check covers: all pixel bytes; for 16-bit half of them as levels;
// for 8-bit as many levels as index bytes and the whole palette.
TEST_F(AlphaWrapperChecks, CheckCoversPixelsLevelsAndPalette) {
  for (bool paletted : {false, true}) {
    const int w = 5, h = 3;
    const int pitch = paletted ? 8 : 16;
    // n counts the bytes from the first pixel to the end of the last row's pixels. Example: 16-bit
    // gives 2 * 16 + 10 = 42 bytes and 21 levels; 8-bit gives 2 * 8 + 5 = 21 bytes and 21 levels.
    const std::int64_t n = std::int64_t(h - 1) * pitch + (paletted ? w : 2 * w);
    const std::int64_t levelBytes = paletted ? n : n / 2;
    struct {
      std::int64_t pixels, levels, palette;
      bool drawn;
    } cases[] = {{n, levelBytes, 512, true},
                 {n - 1, levelBytes, 512, false},
                 {n, levelBytes - 1, 512, false},
                 {n, paletted ? n / 2 : levelBytes, 512, !paletted},
                 {n, levelBytes, 511, !paletted}};
    for (auto& c : cases) {
      BYTE* pixels = static_cast<BYTE*>(CheckedAlloc(c.pixels));
      BYTE* levels = static_cast<BYTE*>(CheckedAlloc(c.levels));
      WORD* palette = static_cast<WORD*>(CheckedAlloc(c.palette));
      std::memset(pixels, 0, size_t(c.pixels));
      std::memset(levels, 32, size_t(c.levels));
      // Pixels are zero, levels 32 and palette entries 0xFFFF, so a drawn pixel is opaque and
      // always differs from 0x1234: black on 16-bit sources, white on paletted ones.
      std::memset(palette, 0xFF, size_t(c.palette));
      VAlphaBmpStruct rec{};
      rec.w = w;
      rec.h = h;
      rec.pitch = pitch;
      rec.bits = pixels;
      rec.alpha = levels;
      rec.palette = paletted ? palette : nullptr;
      Canvas16 dst(1, 1, 0x1234);
      safe_alpha_blit(dst.word(), reinterpret_cast<std::uintptr_t>(&rec));
      EXPECT_EQ(dst.At(0, 0) != 0x1234, c.drawn)
          << (paletted ? "8-bit " : "16-bit ") << c.pixels << " " << c.levels << " " << c.palette;
      CheckedFree(pixels);
      CheckedFree(levels);
      CheckedFree(palette);
      // The clock is moved on between cases, as between the wrappers above.
      clock.Advance(1001);
    }
  }
}

}  // namespace

namespace {

// The vector paths (128-bit, and 256-bit where the CPU has them) equal the
// scalar reference pixel for pixel: random colours (premultiplied or not),
// levels 0..40 with whole groups of 0 and 32 mixed in, widths 1 to 20 and
// from the shortest row the 256-bit path takes on, the span starting at
// source columns 0 to 7.
TEST_F(AlphaStyles, VectorPathsEqualTheScalarReference) {
  // The 16-bit list includes transfull, while the 8-bit list has no transfull kernel.
  const DrawRoutine kernels[] = {alpha_blit16_kernel,          alpha_blit16_as_gray_kernel,
                                 alpha_blit16_as_green_kernel, alpha_blit16_as_highlight_kernel,
                                 alpha_trans_blit16_kernel,    alpha_transfull_blit16_kernel,
                                 alpha_blit8_kernel,           alpha_blit8_as_gray_kernel,
                                 alpha_blit8_as_green_kernel,  alpha_blit8_as_highlight_kernel,
                                 alpha_trans_blit8_kernel};
  std::mt19937 rng(2024);
  for (int round = 0; round < 6; ++round) {
    for (bool paletted : {false, true}) {
      for (int w : {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                    15, 16, 17, 18, 19, 20, 63, 64, 65, 71, 72, 79, 80, 81}) {
        // The source is 7 columns wider than the destination, so clipping up to 7 columns still
        // leaves w visible.
        AlphaSource src(w + 7, 3, paletted);
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < w + 7; ++x) {
            const int pick = int(rng() % 8);
            // About a quarter of the levels are 0, a quarter 32, and the rest 0..40, which also
            // tries levels above 32.
            const BYTE a = BYTE(pick < 2 ? 0 : pick < 4 ? 32 : rng() % 41);
            src.Set(x, y, WORD(rng()), a, BYTE(rng()));
          }
        // Runs of equal levels so that whole groups of 0 and 32 occur.
        for (int x = int(rng() % 4); x + 4 <= w + 7; x += 8)
          for (int k = 0; k < 4; ++k) src.Level(x + k, 1) = (x & 8) ? 32 : 0;
        src.rec().userData = DWORD(rng());
        for (int skip = 0; skip < 8; ++skip) {
          for (size_t ki = 0; ki < std::size(kernels); ++ki) {
            const DrawRoutine k = kernels[ki];
            std::vector<WORD> out[3];
            // Path 0 is the scalar reference, 1 is the 128-bit path and 2 the 256-bit path, which
            // is tried only where the CPU offers it.
            const int paths = zarns::AlphaWidePathsAvailable() ? 3 : 2;
            for (int fast = 0; fast < paths; ++fast) {
              zarns::SetAlphaVectorPathsForTest(fast != 0);
              zarns::SetAlphaWidePathsForTest(fast == 2);
              // The destination seed depends only on round and width, so every path starts from
              // the same pixels.
              std::mt19937 drng(round * 1000 + w);
              Canvas16 dst(w, 3, 0);
              for (int y = 0; y < 3; ++y)
                for (int x = 0; x < w; ++x) dst.At(x, y) = WORD(drng());
              // A negative pen clips the first skip source columns, which moves the span's start,
              // and with it the group boundaries, through 0..7.
              dst.rec().x = -skip;
              k(dst.word(), src.word());
              out[fast] = dst.raw();
            }
            // Both vector paths are switched back on so that later tests run with them.
            zarns::SetAlphaVectorPathsForTest(true);
            zarns::SetAlphaWidePathsForTest(true);
            for (int path = 1; path < paths; ++path)
              ASSERT_EQ(out[0], out[path]) << "kernel " << ki << " w " << w << " skip " << skip
                                           << (paletted ? " 8-bit" : " 16-bit") << " path " << path;
          }
        }
      }
    }
  }
}

}  // namespace
