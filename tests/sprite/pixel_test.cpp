// Colour-type remaps and the single-pixel blends, against hand-computed values.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/pixel565.h"
#include "sprite/pixel_ops.h"

namespace {

using namespace zarns;

// Each type from 64 to 99 decodes to a selector whose red, green and blue sources and halved
// channel must match its row; other types map to themselves or to 0.
TEST(ColorTypeRule, EverySelectorOfTheListDecodesAsDocumented) {
  // Source codes in order 0 to 3, the values the Sel accessors return.
  enum { Z, B, G, R };
  // Halved-channel codes follow the same order, with 0 meaning no channel is halved.
  enum { None, HB, HG, HR };
  struct Row {
    int type;
    int red, green, blue, halved;
  } rows[] = {
      {64, B, B, G, HR}, {65, B, B, G, HG}, {66, B, B, R, HR}, {67, B, B, R, HG}, {68, B, G, B, HR},
      {69, B, G, B, HB}, {70, B, G, G, HG}, {71, B, G, G, HB}, {72, B, R, B, HR}, {73, B, R, B, HB},
      {74, B, R, R, HG}, {75, B, R, R, HB}, {76, G, B, B, HG}, {77, G, B, B, HB}, {78, G, B, G, HR},
      {79, G, B, G, HB}, {80, G, G, B, HR}, {81, G, G, B, HG}, {82, G, G, R, HR}, {83, G, G, R, HG},
      {84, G, R, G, HR}, {85, G, R, G, HB}, {86, G, R, R, HG}, {87, G, R, R, HB}, {88, R, B, B, HG},
      {89, R, B, B, HB}, {90, R, B, R, HR}, {91, R, B, R, HB}, {92, R, G, G, HG}, {93, R, G, G, HB},
      {94, R, G, R, HR}, {95, R, G, R, HB}, {96, R, R, B, HR}, {97, R, R, B, HG}, {98, R, R, G, HR},
      {99, R, R, G, HG}};
  for (auto r : rows) {
    const std::uint32_t sel = px::SelectorOfType(r.type);
    EXPECT_EQ(px::SelRed(sel), std::uint32_t(r.red)) << r.type;
    EXPECT_EQ(px::SelGreen(sel), std::uint32_t(r.green)) << r.type;
    EXPECT_EQ(px::SelBlue(sel), std::uint32_t(r.blue)) << r.type;
    EXPECT_EQ(px::SelHalved(sel), std::uint32_t(r.halved)) << r.type;
  }
  // Types 1 to 63 other than 57 keep their own value as the selector, while 0, 57, 100 and 255
  // give selector 0.
  struct {
    std::uint32_t type, sel;
  } direct[] = {{0, 0}, {57, 0}, {100, 0}, {255, 0}, {1, 1}, {8, 8}, {56, 56}, {58, 58}, {63, 63}};
  for (auto d : direct) EXPECT_EQ(px::SelectorOfType(d.type), d.sel) << d.type;
}

// For types 8, 42 and 71 the head form differs from the full form only in green's lowest bit
// (0x20), for example 0x0580 against 0x05A0.
TEST(ColorTypeRule, HeadAndFullFormsOfOneColour) {
  // S = 0xA5A9: R5 20, G6 45, B5 9.
  struct {
    std::uint32_t type;
    std::uint16_t head, full;
  } cases[] = {{0, 0xA5A9, 0xA5A9},  {57, 0xA5A9, 0xA5A9}, {1, 0x0009, 0x0009},  {8, 0x0580, 0x05A0},
               {12, 0x0500, 0x0500}, {42, 0xB596, 0xB5B6}, {63, 0xA514, 0xA514}, {64, 0x2256, 0x2256},
               {70, 0x4AD6, 0x4AD6}, {71, 0x4D8B, 0x4DAB}, {72, 0x2509, 0x2509}, {99, 0xA296, 0xA296}};
  for (auto c : cases) {
    const std::uint32_t sel = px::SelectorOfType(c.type);
    EXPECT_EQ(px::RemapHead(0xA5A9, sel), c.head) << c.type;
    EXPECT_EQ(px::RemapFull(0xA5A9, sel), c.full) << c.type;
  }
  EXPECT_EQ(px::RemapFull(0x9A20, px::SelectorOfType(70)), 0x0108);
}

// For every type from 1 to 99 except 57, the full remap must equal widening to eight bits,
// remapping and packing back.
TEST(ColorTypeRule, FullFormEqualsTheEightBitRulePackedForEveryColour) {
  for (std::uint32_t type = 1; type < 100; ++type) {
    if (type == 57) continue;
    const std::uint32_t sel = px::SelectorOfType(type);
    // A step of 7 is coprime with 32 and 64, so the sample still covers every blue field value.
    for (std::uint32_t p = 0; p < 65536; p += 7) {
      const auto c = px::Remap8(px::R8(p), px::G8(p), px::B8(p), sel);
      ASSERT_EQ(px::RemapFull(std::uint16_t(p), sel), px::Pack8(c.r, c.g, c.b)) << type << " " << p;
    }
  }
}

TEST(PixelHelpers, LerpAndHighlightValues) {
  using namespace zarns::sprite;
  // 248 * 254 / 255 truncates to 247, which packs to field 30, so red and blue each lose a step.
  EXPECT_EQ(lerp_pixel(0x0000, 0xFFFF, 254), 0xF7DE);
  EXPECT_EQ(lerp_pixel(0xFFFF, 0x0000, 1), 0xFFFF);  // truncation toward the destination
  EXPECT_EQ(ct_lerp_pixel(0x0000, 0xF800, 255, 0x3F), 0xF7BE);
  EXPECT_EQ(ct_lerp_pixel(0xFFFF, 0x0000, 1, 0x39), 0xF7DE);  // floor: always one step
  // The endpoints hold for any colours: weight 255 yields the source, and weight 0 yields the
  // destination in every helper shown.
  for (std::uint16_t d : {0x0000, 0x1234, 0xFFFF, 0x8410}) {
    for (std::uint16_t s : {0x0000, 0xA5A9, 0xFFFF}) {
      EXPECT_EQ(lerp_pixel(d, s, 255), s);
      EXPECT_EQ(lerp_pixel(d, s, 0), d);
      EXPECT_EQ(highlight_pixel(d, s, 255, 100), s);
      for (std::uint32_t level : {0u, 100u, 255u}) EXPECT_EQ(highlight_pixel(d, s, 0, level), d);
      EXPECT_EQ(gray_pixel(d, s, 0), d);
    }
  }
  EXPECT_EQ(ct_highlight_pixel(0x0000, 0xFFFF, 255, 100, 0x39), 0xFFFF);
  EXPECT_EQ(ct_highlight_pixel(0x0000, 0xFFFF, 255, 100, 0xF9), 0x7FFF);  // halved after scaling
  // Level 0 over white at level 16 (alpha8 135): floor(d8 * 120 / 255).
  EXPECT_EQ(highlight_pixel(0xFFFF, 0x4208, px::Alpha8(16), 0), px::Pack8(116, 118, 116));
  // Level 101: 248 -> floor(248 * 101 / 100) = 250.
  EXPECT_EQ(highlight_pixel(0x0000, 0xF800, 255, 101), px::Pack8(250, 0, 0));
  // White greys to floor(0.3*248 + 0.6*252 + 0.1*248) = 250 per channel, and packing gives green
  // field 62, hence 0xFFDF.
  EXPECT_EQ(gray_pixel(0x0000, 0xFFFF, 255), 0xFFDF);
}

// Levels 1 to 31 widen as 8 * level + 7, so 31 already reaches 255, the same as 32.
TEST(PixelHelpers, Alpha8Scale) {
  struct {
    std::uint32_t level, alpha8;
  } cases[] = {{1, 15}, {16, 135}, {30, 247}, {31, 255}, {32, 255}};
  for (auto c : cases) EXPECT_EQ(px::Alpha8(c.level), c.alpha8) << c.level;
  EXPECT_EQ(px::ScaleByLevel(0xFFFF, 32), 0xFFFF);
  EXPECT_EQ(px::ScaleByLevel(0xFFFF, 0), 0x0000);
  // Each field scales by level / 32 and is floored: 31 * 31 / 32 = 30 and 63 * 31 / 32 = 61 give
  // 0xF7BE.
  EXPECT_EQ(px::ScaleByLevel(0xFFFF, 31), 0xF7BE);
}

// Checks all 65536 colours, using the weights as stored in float, widened to double before the sum
// is truncated.
TEST(PixelHelpers, IntegerGreyEqualsSinglePrecisionWeightsTruncated) {
  for (std::uint32_t p = 0; p < 65536; ++p) {
    const double g = double(0.3f) * px::R8(p) + double(0.6f) * px::G8(p) + double(0.1f) * px::B8(p);
    ASSERT_EQ(sprite::Grey8(std::uint16_t(p)), std::uint32_t(std::trunc(g))) << p;
  }
}

}  // namespace
