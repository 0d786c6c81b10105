// Pixel results of the alpha, trans, transfull and highlight modes: head
// pixels and groups against hand-computed values.
#include <gtest/gtest.h>

#include <vector>

#include "sprite/itbmp_blit.h"
#include "sprite_fixture.h"

namespace {

using zarns::test::BuildSprite;
using zarns::test::GuardedDest;
using zarns::test::RunSpec;
using Pixels = std::vector<std::uint16_t>;

enum Mode { kAlpha = 0, kTrans = 1, kTransfull = 2, kHighlight = 3 };

// One row of run pixels drawn from column 0 onto a destination of the same
// width filled with `under`; returns the destination row.
Pixels DrawRow(Mode mode, int type, DWORD level, const std::vector<std::uint8_t>& levels, const Pixels& colours,
               std::uint16_t under) {
  VItbmp s;
  BuildSprite(s, int(levels.size()), {RunSpec{0, levels, colours}}, level | DWORD(type) << 8);
  GuardedDest d(int(levels.size()), 1, under);
  EXPECT_EQ(d.Draw(itbmp_color_type_blits[mode * 100 + type], s), 0u);
  EXPECT_TRUE(d.GuardsIntact());
  return d.Pixels();
}

Pixels Same(int n, std::uint16_t v) { return Pixels(size_t(n), v); }
std::vector<std::uint8_t> Levels(int n, std::uint8_t a) { return std::vector<std::uint8_t>(size_t(n), a); }

// A run of 5: one head pixel, then one group, all of one level and colour.
struct HeadGroupCase {
  Mode mode;
  int type;
  DWORD level;
  std::uint8_t a;
  std::uint16_t src, under, head, group;
};

TEST(SpriteModes, HeadPixelAndGroupOfOneColour) {
  const HeadGroupCase cases[] = {
      // alpha: one 16-bit add, carries between fields
      {kAlpha, 0, 0, 16, 0x8410, 0xFFFF, 0xFFFF, 0xFFFF},
      {kAlpha, 0, 0, 1, 0x0000, 0xFFFF, 0xF7BE, 0xF7BE},
      {kAlpha, 0, 0, 16, 0x0011, 0x001F, 0x0020, 0x0020},
      {kAlpha, 0, 0, 1, 0x1000, 0xF800, 0x0000, 0x0000},
      {kAlpha, 1, 0, 16, 0x8410, 0xFFFF, 0x7BFF, 0x7BFF},
      {kAlpha, 8, 0, 32, 0x07E0, 0x0000, 0x07C0, 0x07E0},  // green's low bit only in heads
      {kAlpha, 57, 0, 32, 0x07E0, 0x0000, 0x07E0, 0x07E0},
      {kAlpha, 70, 0, 32, 0xFFFF, 0x0000, 0xFBFF, 0xFBFF},
      {kAlpha, 72, 0, 32, 0xFFFF, 0x0000, 0x7FDF, 0x7FDF},
      // trans
      {kTrans, 0, 128, 32, 0xFFFF, 0x0000, 0x7BEF, 0x7BEF},
      {kTrans, 0, 7, 32, 0xFFFF, 0x0000, 0x0020, 0x0000},
      {kTrans, 1, 255, 32, 0xFFFF, 0x1234, 0x001E, 0x001E},
      {kTrans, 0, 1, 32, 0x0000, 0xFFFF, 0xFFFF, 0xFFFF},
      {kTrans, 1, 1, 32, 0x0000, 0xFFFF, 0xF7DE, 0xFFFF},
      {kTrans, 0, 8, 32, 0x0000, 0xFFFF, 0xF7BE, 0xFFBE},
      {kTrans, 68, 255, 32, 0xFFFF, 0x0000, 0x7FDE, 0x7FBE},
      {kTrans, 70, 255, 32, 0xFFFF, 0x0000, 0xF3FF, 0xF3DE},
      {kTrans, 72, 255, 32, 0xFFFF, 0x0000, 0x7FBE, 0x7F9E},
      {kTrans, 0, 0, 32, 0xFFFF, 0x1234, 0x1234, 0x1234},
      {kTrans, 0, 255, 31, 0xFFFF, 0x1234, 0x1234, 0x1234},
      // transfull
      {kTransfull, 0, 255, 32, 0xFFFF, 0x0000, 0xFFFF, 0xF7BE},
      {kTransfull, 0, 255, 32, 0x0000, 0xFFFF, 0x0000, 0x0820},
      {kTransfull, 70, 255, 32, 0x07E0, 0x0000, 0x03FF, 0x03DE},
      {kTransfull, 72, 255, 32, 0x001F, 0x0000, 0x781E, 0x701E},
      {kTransfull, 1, 255, 32, 0xFFFF, 0x0000, 0x001E, 0x001E},
      {kTransfull, 0, 255, 1, 0xFFFF, 0x0000, 0x0020, 0x0000},
      {kTransfull, 0, 0, 32, 0xFFFF, 0x1234, 0x1234, 0x1234},
      // highlight (S = 0x4208: fields 8, 16, 8)
      {kHighlight, 0, 250, 32, 0x4208, 0x0000, 0xA514, 0x8410},
      {kHighlight, 0, 100, 32, 0x4208, 0x1234, 0x4208, 0x4208},
      {kHighlight, 0, 0, 16, 0x4208, 0xFFFF, 0x73AE, 0x7BEF},
      {kHighlight, 0, 255, 32, 0x4000, 0x0000, 0xA000, 0x8000},  // red 64: head 163, group 128
      {kHighlight, 0, 101, 32, 0xF800, 0x0000, 0xF800, 0xF800},
      {kHighlight, 32, 150, 32, 0x0160, 0x0000, 0x4000, 0x3800},  // G6 11: head red 8, group 7
      {kHighlight, 0, 150, 0, 0x0000, 0x1234, 0x1234, 0x1234},
  };
  for (const auto& c : cases) {
    const Pixels got = DrawRow(c.mode, c.type, c.level, Levels(5, c.a), Same(5, c.src), c.under);
    const Pixels want = {c.head, c.group, c.group, c.group, c.group};
    EXPECT_EQ(got, want) << "mode " << c.mode << " type " << c.type << " level " << c.level << " a "
                         << int(c.a) << " src " << std::hex << c.src;
  }
}

TEST(SpriteModes, GroupWordsDecidePerGroup) {
  // Alpha: level-0 pixels with a colour are added in a mixed group only.
  EXPECT_EQ(DrawRow(kAlpha, 0, 0, {0, 0, 0, 0}, Same(4, 0x0841), 0x1234), Same(4, 0x1234));
  EXPECT_EQ(DrawRow(kAlpha, 0, 0, {0, 32, 0, 16}, Same(4, 0x0841), 0x1234),
            (Pixels{0x1A75, 0x0841, 0x1A75, 0x114B}));
  EXPECT_EQ(DrawRow(kAlpha, 0, 0, {0}, {0x0841}, 0x1234), Pixels{0x1234});
  // Highlight: a group of level-0 pixels is left alone whatever its colours.
  EXPECT_EQ(DrawRow(kHighlight, 0, 200, {0, 0, 0, 0}, Same(4, 0x0841), 0x1234), Same(4, 0x1234));
  // Transfull: lanes of level 0 keep their pixel inside a drawn group.
  EXPECT_EQ(DrawRow(kTransfull, 0, 255, {0, 32, 0, 32}, {0, 0xFFFF, 0, 0xFFFF}, 0x0000),
            (Pixels{0x0000, 0xF7BE, 0x0000, 0xF7BE}));
  // Group by group, also when the SSE2 step takes two groups at once.
  for (bool vector : {true, false}) {
    zarns::sprite::SetSpriteVectorPathsForTest(vector);
    Pixels left = Same(4, 0x1234), right = Same(4, 0x0841);
    left.insert(left.end(), right.begin(), right.end());
    EXPECT_EQ(DrawRow(kAlpha, 0, 0, {0, 0, 0, 0, 32, 32, 32, 32}, Same(8, 0x0841), 0x1234), left) << vector;
    Pixels flipped(left.rbegin(), left.rend());
    EXPECT_EQ(DrawRow(kAlpha, 0, 0, {32, 32, 32, 32, 0, 0, 0, 0}, Same(8, 0x0841), 0x1234), flipped) << vector;
    EXPECT_EQ(DrawRow(kHighlight, 0, 100, Levels(12, 0), Same(12, 0x0841), 0x1234), Same(12, 0x1234)) << vector;
  }
  zarns::sprite::SetSpriteVectorPathsForTest(true);
  // Trans: only level 32 counts, in heads and in groups.
  EXPECT_EQ(DrawRow(kTrans, 0, 255, {32, 31, 0, 32, 16, 0, 33}, Same(7, 0xFFFF), 0x0000),
            (Pixels{0xFFFF, 0, 0, 0xF7BE, 0, 0, 0}));
  EXPECT_EQ(DrawRow(kTrans, 0, 255, Levels(7, 32), Same(7, 0xFFFF), 0x1234),
            (Pixels{0xFFFF, 0xFFFF, 0xFFFF, 0xFFBE, 0xFFBE, 0xFFBE, 0xFFBE}));
  EXPECT_EQ(DrawRow(kTrans, 0, 255, Levels(6, 32), Same(6, 0xFFFF), 0x0000),
            (Pixels{0xFFFF, 0xFFFF, 0xF7BE, 0xF7BE, 0xF7BE, 0xF7BE}));
}

TEST(SpriteModes, RunLengthDecidesHeadsAndGroups) {
  // Alpha type 8, 0x07E0 at level 32: 0x07C0 marks a head pixel, 0x07E0 a group pixel.
  struct {
    int n;
    Pixels want;
  } cases[] = {{1, {0x07C0}},
               {3, Same(3, 0x07C0)},
               {4, Same(4, 0x07E0)},
               {5, {0x07C0, 0x07E0, 0x07E0, 0x07E0, 0x07E0}},
               {9, {0x07C0, 0x07E0, 0x07E0, 0x07E0, 0x07E0, 0x07E0, 0x07E0, 0x07E0, 0x07E0}}};
  for (auto& c : cases) EXPECT_EQ(DrawRow(kAlpha, 8, 0, Levels(c.n, 32), Same(c.n, 0x07E0), 0), c.want) << c.n;
}

TEST(SpriteModes, HighlightGroupFactors) {
  // Opaque white-ish red field 31 (c8 248) at levels across both regimes:
  // k = floor((L' - 100 or L') * 8192 / 100), bright = floor(c8 k / 8192) (+ c8).
  struct {
    DWORD level;
    std::uint32_t r8;
  } cases[] = {{99, 245}, {101, 250}, {150, 255}, {200, 255}, {50, 124}, {0, 0}};
  for (auto c : cases) {
    const Pixels got = DrawRow(kHighlight, 0, c.level, Levels(4, 32), Same(4, 0xF800), 0);
    EXPECT_EQ(got[0], std::uint16_t((c.r8 << 8) & 0xF800)) << c.level;
  }
}

}  // namespace
