// The shared blitter frame: edge results, clipping, row walk, the head/group
// split, and every table routine against a reference model.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <set>

#include "engine/pixel565.h"
#include "sprite/itbmp_blit.h"
#include "sprite_fixture.h"

namespace {

using zarns::test::BuildSprite;
using zarns::test::GuardedDest;
using zarns::test::RunSpec;
namespace px = zarns::px;

// A run of n fully opaque pixels (level 32) of one colour starting at column first; levels run
// 0..32 throughout these tests.
RunSpec Opaque(int first, int n, std::uint16_t c) {
  return RunSpec{first, std::vector<std::uint8_t>(size_t(n), 32), std::vector<std::uint16_t>(size_t(n), c)};
}

// A 4 x 3 sprite on a 10 x 8 destination: every case lies wholly outside, so nothing is drawn and
// only the result differs. eERR comes only when the origin is strictly past the right or bottom
// edge (x 11, y 9); exactly at the edge, or any distance left or above, returns 0, even at
// INT_MIN.
TEST(SpriteFrame, EdgeResults) {
  VItbmp s;
  BuildSprite(s, 4, {Opaque(0, 4, 0xFFFF), Opaque(0, 4, 0xFFFF), Opaque(0, 4, 0xFFFF)});
  struct {
    int penX, penY;
    DWORD result;
  } cases[] = {
      {10, 0, 0},  {11, 0, eERR},  {0, 8, 0},    {0, 9, eERR},     {-4, 0, 0},
      {0, -3, 0},  {-100, 9, eERR}, {11, -50, eERR}, {INT_MAX, 0, eERR}, {INT_MIN, INT_MIN, 0},
  };
  for (auto c : cases) {
    GuardedDest d(10, 8, 0x1234);
    EXPECT_EQ(d.Draw(itbmp_alpha_blit, s, c.penX, c.penY), c.result) << c.penX << "," << c.penY;
    EXPECT_EQ(d.Pixels(), std::vector<std::uint16_t>(80, 0x1234)) << c.penX << "," << c.penY;
    EXPECT_TRUE(d.GuardsIntact());
  }
  // The hot spot moves the sprite the other way; extreme values do not overflow.
  s.GetItbmpStruct()->x = INT_MIN;
  GuardedDest d(10, 8);
  // Hot spot INT_MIN with pen INT_MAX puts the origin far past the right edge; the result must be
  // eERR rather than a wrapped, on-screen position.
  EXPECT_EQ(d.Draw(itbmp_alpha_blit, s, INT_MAX, 0), eERR);
  // A hot spot equal to the pen places the sprite's top-left at (0, 0): left = penX - x = 0, top =
  // penY - y = 0.
  s.GetItbmpStruct()->x = 2;
  s.GetItbmpStruct()->y = 1;
  EXPECT_EQ(d.Draw(itbmp_alpha_blit, s, 2, 1), 0u);
  EXPECT_EQ(d.at(0, 0), 0xFFFF);
  // Column 4 is one past the sprite's width of 4 and keeps the destination's zero.
  EXPECT_EQ(d.at(4, 0), 0x0000);
}

// Row 1 as Create leaves it, row 2 as loaders mark empty, and row 3 with levels but null colours
// all draw nothing, yet the walk still advances a destination row for each, so row 4 lands on
// destination row 4 (its run at column 1 giving 0x1234, 0x5555, 0x5555).
TEST(SpriteFrame, RowsWithoutDataAreSkippedInPlace) {
  VItbmp s;
  RunSpec created;         // {0, 0, null, null}
  RunSpec empty;           // {1, 0, null, null}
  empty.empty = true;
  BuildSprite(s, 3, {Opaque(0, 3, 0xAAAA), created, empty, Opaque(0, 3, 0x7777), Opaque(1, 2, 0x5555)});
  s.GetItbmpStruct()->rows[3].pixels = nullptr;  // levels without colours: empty too
  GuardedDest d(3, 5, 0x1234);
  EXPECT_EQ(d.Draw(itbmp_alpha_blit, s), 0u);
  EXPECT_EQ(d.Pixels(), (std::vector<std::uint16_t>{0xAAAA, 0xAAAA, 0xAAAA, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234,
                                                    0x1234, 0x1234, 0x1234, 0x1234, 0x1234, 0x5555, 0x5555}));
}

// Five pixels of 0x07E0 with type 8 in bits 8 and up of the flags. The leftmost n mod 4 visible
// pixels are heads, the rest whole groups: pen 0 shows 5 (1 head), pen -1 shows 4 (no heads), pen
// -2 shows 3 (all heads).
TEST(SpriteFrame, LeftClipMovesTheSplit) {
  // Alpha type 8: heads drop green's low bit (0x07C0), groups keep it (0x07E0).
  VItbmp s;
  BuildSprite(s, 5, {Opaque(0, 5, 0x07E0)}, DWORD(8) << 8);
  struct {
    int penX;
    std::vector<std::uint16_t> want;
  } cases[] = {{0, {0x07C0, 0x07E0, 0x07E0, 0x07E0, 0x07E0, 0, 0}},
               {-1, {0x07E0, 0x07E0, 0x07E0, 0x07E0, 0, 0, 0}},
               {-2, {0x07C0, 0x07C0, 0x07C0, 0, 0, 0, 0}},
               {3, {0, 0, 0, 0x07C0, 0x07C0, 0x07C0, 0x07C0}}};  // right clip: 4 visible, all heads? no: one group
  // Pen 3 on a 7-wide destination shows columns 3..6: four pixels, 4 mod 4 is 0 heads, so all four
  // take the group path and keep 0x07E0.
  cases[3].want = {0, 0, 0, 0x07E0, 0x07E0, 0x07E0, 0x07E0};
  for (auto& c : cases) {
    GuardedDest d(7, 1);
    EXPECT_EQ(d.Draw(itbmp_alpha_blit, s, c.penX, 0), 0u);
    EXPECT_EQ(d.Pixels(), c.want) << c.penX;
    EXPECT_TRUE(d.GuardsIntact());
  }
}

// With a palette on the record, each mode's generic table entry and its style-table entry (0, 3,
// 8, 17) return 0 without touching a pixel or the guards.
TEST(SpriteFrame, PalettedDestinationIsNeverWritten) {
  VItbmp s;
  BuildSprite(s, 4, {Opaque(0, 4, 0xFFFF)});
  WORD palette[256] = {};
  for (int mode = 0; mode < 4; ++mode) {
    GuardedDest d(4, 1, 0x1234);
    d.rec.palette = palette;
    EXPECT_EQ(d.Draw(itbmp_color_type_blits[mode * 100], s), 0u);
    EXPECT_EQ(d.Draw(itbmp_style_table[mode == 0 ? 0 : mode == 1 ? 3 : mode == 2 ? 8 : 17], s), 0u);
    EXPECT_EQ(d.Pixels(), std::vector<std::uint16_t>(4, 0x1234));
    EXPECT_TRUE(d.GuardsIntact());
  }
}

// ---- Reference model, written per pixel from the documented formulas ----

struct Rgb8 {
  // Channels on the 0..255 scale, before packing to 5-6-5; values can exceed 255 when scaled by a
  // level above 100.
  int r, g, b;
};

// Channel source code: 3 red, 2 green, 1 blue, 0 a zero channel.
int Pick8(int code, std::uint16_t p) {
  return code == 3 ? int(px::R8(p)) : code == 2 ? int(px::G8(p)) : code == 1 ? int(px::B8(p)) : 0;
}

// The colour-type rule on 8-bit values (before packing); sel 0 is no remap.
Rgb8 RemapRef8(std::uint16_t p, int sel, int scaleLevel = -1) {
  // With a level, each picked channel is multiplied by level/100 in integers: 200 at level 150
  // gives 300, which callers clamp.
  auto scaled = [&](int code) {
    int v = Pick8(code, p);
    return scaleLevel < 0 ? v : v * scaleLevel / 100;
  };
  if (sel == 0) return {scaled(3), scaled(2), scaled(1)};
  // Bits 5-4, 3-2 and 1-0 name the sources of red, green and blue; bits 7-6 halve red (3), green
  // (2) or blue (1). For 0xD6 (11 01 01 10) red comes from blue halved, green from blue, blue from
  // green.
  Rgb8 o{scaled((sel >> 4) & 3), scaled((sel >> 2) & 3), scaled(sel & 3)};
  switch (sel >> 6) {
    case 3: o.r >>= 1; break;
    case 2: o.g >>= 1; break;
    case 1: o.b >>= 1; break;
  }
  return o;
}

// Packs by truncation: the low 3, 2 and 3 bits of red, green and blue are dropped.
std::uint16_t Pack8Ref(int r, int g, int b) { return std::uint16_t(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)); }

std::uint16_t TRef(std::uint16_t s, int sel) {
  // Selector 0 returns the 5-6-5 source as is, without an expand and repack.
  if (sel == 0) return s;
  Rgb8 t = RemapRef8(s, sel);
  return Pack8Ref(t.r, t.g, t.b);
}

// Field 0 is red (5 bits), 1 green (6 bits), 2 blue (5 bits).
int F(std::uint16_t p, int which) { return which == 0 ? p >> 11 : which == 1 ? (p >> 5) & 63 : p & 31; }

// Scales each field by f/32 with truncation: f 32 keeps, f 0 clears, f 16 halves (red 31 becomes
// 15).
std::uint16_t ScaleRef(std::uint16_t d, int f) {
  return std::uint16_t(((F(d, 0) * f / 32) << 11) | ((F(d, 1) * f / 32) << 5) | (F(d, 2) * f / 32));
}

// The trans/transfull group step on the fields.
std::uint16_t StepRef(std::uint16_t d, std::uint16_t t, int f) {
  // Green and blue blend destination and source with weights (32 - f)/32 and f/32, floored.
  const int g = int(std::floor((F(d, 1) * (32 - f) + F(t, 1) * f) / 32.0));
  const int b = int(std::floor((F(d, 2) * (32 - f) + F(t, 2) * f) / 32.0));
  // Red is floored from one sum that also holds green's blend and the destination's blue below it,
  // so those lower terms can carry one into red when red's blend is just under a whole step. With
  // f 0 the lower terms stay under 2048 and the destination comes back unchanged.
  const int r = int(std::floor(
      (64 * (F(d, 0) * (32 - f) + F(t, 0) * f) + F(d, 1) * (32 - f) + F(t, 1) * f + F(d, 2)) / 2048.0));
  return std::uint16_t((r << 11) | (g << 5) | b);
}

std::uint16_t LerpRef(std::uint16_t d, std::uint16_t s, int f, int sel) {
  Rgb8 t = sel ? RemapRef8(s, sel) : Rgb8{int(px::R8(s)), int(px::G8(s)), int(px::B8(s))};
  // Without a remap, factor 255 returns the source exactly.
  if (sel == 0 && f == 255) return s;
  auto one = [&](int d8, int t8) {
    // Remapped colours divide by 256 and floor, plain ones divide by 255 and truncate toward zero:
    // 0 to 255 at factor 128 gives 127 remapped but 128 plain.
    const double q = double(t8 - d8) * f / (sel ? 256.0 : 255.0);
    return d8 + int(sel ? std::floor(q) : std::trunc(q));
  };
  return Pack8Ref(one(int(px::R8(d)), t.r), one(int(px::G8(d)), t.g), one(int(px::B8(d)), t.b));
}

std::uint16_t HighlightHeadRef(std::uint16_t d, std::uint16_t s, int a, int L, int sel) {
  // Level 32 maps to 255, others to 8a + 7, so 31 also gives 255 and 0 gives 7.
  const int alpha8 = a == 32 ? 255 : 8 * a + 7;
  Rgb8 u = RemapRef8(s, sel, L);
  auto one = [&](int d8, int u8) {
    // The destination keeps its share (255 - alpha8), divided by 256 or 255 as in LerpRef, and the
    // level-scaled source is added with a clamp at 255.
    const int keep = int(std::floor(double(d8) * (255 - alpha8) / (sel ? 256.0 : 255.0)));
    return std::min(255, keep + u8);
  };
  return Pack8Ref(one(int(px::R8(d)), u.r), one(int(px::G8(d)), u.g), one(int(px::B8(d)), u.b));
}

std::uint16_t HighlightGroupRef(std::uint16_t d, std::uint16_t s, int a, int L, int sel, bool opaqueWord) {
  // Levels above 200 act as 200. k is the part of the level past a whole hundred in 8192ths: level
  // 150 gives k 4096, so a channel becomes half of itself plus itself, clamped at 255.
  const int lc = std::min(L, 200);
  const int k = (lc >= 100 ? lc - 100 : lc) * 8192 / 100;
  const std::uint16_t t = TRef(s, sel);
  int out[3];
  const int c8[3] = {F(t, 0) << 3, F(t, 1) << 2, F(t, 2) << 3};
  const int d8[3] = {F(d, 0) << 3, F(d, 1) << 2, F(d, 2) << 3};
  for (int i = 0; i < 3; ++i) {
    int bright = c8[i] * k / 8192;
    if (lc >= 100) bright = std::min(255, bright + c8[i]);
    // A group whose four levels are all 32 drops the destination; otherwise the destination adds
    // in at (32 - a)/32, clamped.
    out[i] = opaqueWord ? bright : std::min(255, bright + d8[i] * (32 - a) / 32);
  }
  return Pack8Ref(out[0], out[1], out[2]);
}

// What one pixel becomes, given its path and its group's level word.
std::uint16_t PixelRef(int mode, int type, int L, bool head, std::uint32_t word, int a, std::uint16_t s,
                       std::uint16_t d) {
  // Modes follow the table's hundreds: 0 alpha, 1 trans, 2 transfull, 3 highlight, as the ct0
  // entries checked in TableLayout show.
  const int sel = int(px::SelectorOfType(std::uint32_t(type)));
  switch (mode) {
    case 0: {
      // A head is skipped on its own level, a group pixel only when all four of its group's levels
      // are 0; a level-0 pixel in a live group still adds its colour.
      if (head ? a == 0 : word == 0) return d;
      std::uint16_t t = TRef(s, sel);
      // Single pixels take green from green (unhalved) without its lowest bit.
      if (head && sel && ((sel >> 2) & 3) == 2 && (sel >> 6) != 2) t = std::uint16_t(t & ~0x20);
      // Colours are premultiplied, so a group of four opaque pixels writes the remapped colour,
      // and others add it to the destination scaled by 32 - a.
      if (!head && word == 0x20202020u) return t;
      return std::uint16_t(ScaleRef(d, 32 - a) + t);
    }
    case 1:
      // Trans heads draw only when opaque and the sprite level is nonzero, lerping by that level
      // (0..255).
      if (head) return (a != 32 || L == 0) ? d : LerpRef(d, s, L, sel);
      // Levels stop at 32, so bit 0x20 of a byte is set only at level 32: the group is drawn when
      // any pixel is opaque, and its non-opaque pixels step by 0, which leaves them unchanged.
      if ((word & 0x20202020u) == 0) return d;
      return StepRef(d, TRef(s, sel), a == 32 ? L >> 3 : 0);
    case 2:
      // Transfull heads lerp by a*L/32 and groups step by a*L/256: level 32 at L 255 gives 255 and
      // 31.
      if (head) return (a * L) >> 5 == 0 ? d : LerpRef(d, s, (a * L) >> 5, sel);
      if (word == 0) return d;
      return StepRef(d, TRef(s, sel), (a * L) >> 8);
    default:
      if (head) return a == 0 ? d : HighlightHeadRef(d, s, a, L, sel);
      if (word == 0) return d;
      return HighlightGroupRef(d, s, a, L, sel, word == 0x20202020u);
  }
}

// The model's copy of one sprite row; null marks a row built without data, drawn as nothing.
struct RowData {
  int first = 0;
  std::vector<std::uint8_t> a;
  std::vector<std::uint16_t> c;
  bool null = false;
};

// Run on both group paths: the SSE2 steps and the scalar ones.
class SpriteFramePaths : public ::testing::TestWithParam<bool> {
 protected:
  // The switch chooses the SSE2 or scalar group steps; TearDown restores the vector paths so later
  // tests see them.
  void SetUp() override { zarns::sprite::SetSpriteVectorPathsForTest(GetParam()); }
  void TearDown() override { zarns::sprite::SetSpriteVectorPathsForTest(true); }
};

INSTANTIATE_TEST_SUITE_P(GroupPaths, SpriteFramePaths, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Vector" : "Scalar"; });

// Each of the 400 table entries (four modes of 100 types) draws 12 random sprites onto random
// backgrounds and must match PixelRef pixel for pixel; the fixed seed makes a failure repeat.
TEST_P(SpriteFramePaths, EveryTableRoutineMatchesTheReferenceModel) {
  std::mt19937 rng(20261214);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int entry = 0; entry < 400; ++entry) {
    const int mode = entry / 100, type = entry % 100;
    for (int iter = 0; iter < 12; ++iter) {
      const int sw = rnd(1, 40), sh = rnd(1, 8);
      std::vector<RowData> rows;
      rows.resize(size_t(sh));
      std::vector<RunSpec> runs;
      for (auto& r : rows) {
        RunSpec run;
        // One row in eight is a row as Create leaves it, which the model skips.
        if (rnd(0, 7) == 0) {
          r.null = true;
        } else {
          r.first = rnd(0, sw - 1);
          // The run fits the width: it starts at first and has 1..sw - first pixels.
          const int n = rnd(1, sw - r.first);
          for (int i = 0; i < n; ++i) {
            // Mostly the extremes, which exercise the group words; sometimes a
            // level-0 pixel that still has a colour.
            const int pick = rnd(0, 5);
            const int a = pick < 2 ? 32 : pick == 2 ? 0 : rnd(0, 32);
            std::uint16_t c = std::uint16_t(rnd(0, 65535));
            // Colours are premultiplied by their level; a level-0 colour is zeroed except one time
            // in four.
            c = a == 0 ? (rnd(0, 3) == 0 ? c : 0) : px::ScaleByLevel(c, std::uint32_t(a));
            r.a.push_back(std::uint8_t(a));
            r.c.push_back(c);
          }
          run = RunSpec{r.first, r.a, r.c};
        }
        runs.push_back(run);
      }
      // One sprite level in four is 255 or 100; the rest are uniform over 0..255.
      const int L = rnd(0, 3) == 0 ? (rnd(0, 1) ? 255 : 100) : rnd(0, 255);
      VItbmp s;
      // Flags word: sprite level in the low byte, colour type from bit 8.
      BuildSprite(s, sw, runs, DWORD(L) | DWORD(type) << 8);
      s.GetItbmpStruct()->x = rnd(-3, 3);
      s.GetItbmpStruct()->y = rnd(-3, 3);
      const int dw = rnd(1, 30), dh = rnd(1, 8);
      GuardedDest d(dw, dh);
      std::vector<std::uint16_t> want((size_t(dw * dh)));
      for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) want[size_t(y * dw + x)] = d.at(x, y) = std::uint16_t(rnd(0, 65535));
      const int penX = rnd(-sw, dw), penY = rnd(-sh, dh);
      const int left = penX - s.GetItbmpStruct()->x, top = penY - s.GetItbmpStruct()->y;

      DWORD expect = 0;
      // Same rule as EdgeResults: only an origin strictly past the right or bottom edge is an
      // error, and then nothing is drawn.
      if (top > dh || left > dw) {
        expect = eERR;
      } else {
        for (int k = 0; k < sh; ++k) {
          const int dy = top + k;
          const RowData& r = rows[size_t(k)];
          if (dy < 0 || dy >= dh || r.null) continue;
          // Visible columns of the run, then its leftmost n mod 4 are heads.
          const int lo = std::max(r.first, -left), hi = std::min(r.first + int(r.a.size()) - 1, dw - 1 - left);
          if (lo > hi) continue;
          const int n = hi - lo + 1, heads = n % 4;
          for (int j = lo; j <= hi; ++j) {
            const int i = j - r.first, pos = j - lo;
            std::uint32_t word = 0;
            if (pos >= heads) {
              // g0 is the run index where this pixel's group starts, groups counted from the first
              // non-head position; the word holds its four levels, first pixel in the low byte.
              const int g0 = i - (pos - heads) % 4;
              for (int q = 0; q < 4; ++q) word |= std::uint32_t(r.a[size_t(g0 + q)]) << (8 * q);
            }
            std::uint16_t& px = want[size_t(dy * dw + left + j)];
            px = PixelRef(mode, type, L, pos < heads, word, r.a[size_t(i)], r.c[size_t(i)], px);
          }
        }
      }
      ASSERT_EQ(d.Draw(itbmp_color_type_blits[size_t(entry)], s, penX, penY), expect) << entry;
      ASSERT_EQ(d.Pixels(), want) << "entry " << entry << " iteration " << iter;
      ASSERT_TRUE(d.GuardsIntact()) << entry;
    }
  }
}

// Group lanes of the SSE2 and scalar steps over every destination colour,
// every level and a spread of sprite levels: byte-identical destinations.
// Every third run has whole pairs of opaque groups, every third single ones
// beside mixed groups (the steps' all-opaque shortcuts).
TEST(SpriteFrame, VectorGroupsEqualScalarGroupsOnEveryLane) {
  std::mt19937 rng(99);
  const int kLanes = 32;
  const DWORD levels[] = {0, 1, 7, 8, 99, 100, 101, 128, 150, 200, 201, 255};
  for (int mode = 0; mode < 4; ++mode)
    for (int type : {0, 8, 42, 70, 72, 99}) {
      // Each block of 32 lanes gets distinct destination colours, so all 65536 are covered for
      // each mode and type.
      for (int base = 0; base < 65536; base += kLanes) {
        RunSpec run;
        for (int i = 0; i < kLanes; ++i) {
          const int k = base / kLanes;
          int a = (i * 7 + k) % 33;
          // In every third block, 8-aligned stretches of eight opaque lanes make two whole groups;
          // in the next, four-lane stretches make single opaque groups beside mixed ones.
          if (k % 3 == 1 && (i / 8 + k) % 2 == 0) a = 32;
          if (k % 3 == 2 && (i / 4 + k) % 2 == 0) a = 32;
          const std::uint16_t c = std::uint16_t(rng());
          run.levels.push_back(std::uint8_t(a));
          // Now and then a level-0 pixel that keeps its colour.
          run.colours.push_back(a == 0 && (rng() & 3) == 0 ? c : px::ScaleByLevel(c, std::uint32_t(a)));
        }
        VItbmp s;
        // The sprite level cycles through the twelve listed values by block, including those
        // beside 8, 100 and 200.
        BuildSprite(s, kLanes, {run}, levels[(base / kLanes) % 12] | DWORD(type) << 8);
        std::vector<std::uint16_t> out[2];
        // The same sprite is drawn on the scalar path (0) and then the vector path (1) onto the
        // same background.
        for (int vector = 0; vector < 2; ++vector) {
          zarns::sprite::SetSpriteVectorPathsForTest(vector == 1);
          GuardedDest d(kLanes, 1);
          for (int i = 0; i < kLanes; ++i) d.at(i, 0) = std::uint16_t(base + i);
          ASSERT_EQ(d.Draw(itbmp_color_type_blits[size_t(mode * 100 + type)], s), 0u);
          out[vector] = d.Pixels();
        }
        // Restored before the comparison so its failure does not leave the scalar path set.
        zarns::sprite::SetSpriteVectorPathsForTest(true);
        ASSERT_EQ(out[0], out[1]) << "mode " << mode << " type " << type << " base " << base;
      }
    }
}

TEST(SpriteFrame, TableLayout) {
  std::set<DrawRoutine> distinct;
  for (int mode = 0; mode < 4; ++mode) {
    // Type 0 of each mode is its generic routine and type 57 shares it; each other entry is
    // non-null and its own routine.
    const DrawRoutine generic = itbmp_color_type_blits[size_t(mode * 100)];
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(itbmp_color_type_blits[size_t(mode * 100 + 57)], generic);
    distinct.insert(generic);
    for (int t = 1; t < 100; ++t) {
      ASSERT_NE(itbmp_color_type_blits[size_t(mode * 100 + t)], nullptr);
      if (t != 57) distinct.insert(itbmp_color_type_blits[size_t(mode * 100 + t)]);
    }
  }
  // 98 specialised types plus one generic per mode, over four modes, with no routine shared across
  // modes.
  EXPECT_EQ(distinct.size(), 4u * 99u);
  EXPECT_EQ(itbmp_color_type_blits[0], itbmp_alpha_blit_ct0);
  EXPECT_EQ(itbmp_color_type_blits[100], itbmp_trans_blit_ct0);
  EXPECT_EQ(itbmp_color_type_blits[200], itbmp_transfull_blit_ct0);
  EXPECT_EQ(itbmp_color_type_blits[300], itbmp_highlight_blit_ct0);
}

}  // namespace
