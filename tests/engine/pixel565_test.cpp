#include "engine/pixel565.h"

#include <gtest/gtest.h>

namespace {

using namespace zarns::px;

struct ConvertCase {
  int r, g, b, alpha;
  bool straight;
  std::uint16_t pixel;
  int level;
};

TEST(ConvertPixel, WorkedValues) {
  const ConvertCase cases[] = {
      {200, 100, 50, 128, true, 0x6183, 16},   // straight input is weighted twice
      {90, 120, 10, 100, false, 0x5301, 12},   // premultiplied input is capped at alpha
      {255, 255, 255, 255, false, 0xFFFF, 32}, // opaque keeps the colour's top bits
      {255, 255, 255, 255, true, 0xFFFF, 32},
      {0x12, 0x34, 0x56, 255, false, 0x11AA, 32},
      {255, 255, 255, 0, true, 0x0000, 0},     // transparent is black
      {255, 255, 255, 7, false, 0x0000, 0},    // below one level: nothing survives
      {255, 255, 255, 8, false, 0x0841, 1},
      {255, 255, 255, 254, true, 0xF79E, 31},  // 241 per channel,
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b << " a=" << c.alpha);
    std::uint8_t a = std::uint8_t(c.alpha);
    EXPECT_EQ(ConvertPixel(std::uint8_t(c.r), std::uint8_t(c.g), std::uint8_t(c.b), &a, c.straight),
              c.pixel);
    EXPECT_EQ(a, c.level);
  }
}

// Draw routines add premultiplied colours without per-field saturation, so
// every converted colour must stay within its level: red and blue at most the
// level, green at most twice it.
TEST(ConvertPixel, ColourNeverExceedsItsLevel) {
  for (int straight = 0; straight < 2; ++straight) {
    for (int alpha = 0; alpha < 256; ++alpha) {
      for (int c = 0; c < 256; c += 5) {
        std::uint8_t a = std::uint8_t(alpha);
        const std::uint16_t p = ConvertPixel(std::uint8_t(c), std::uint8_t(255 - c), std::uint8_t(c),
                                             &a, straight != 0);
        ASSERT_LE(a, 32);
        ASSERT_LE(R5(p), a) << "alpha " << alpha << " c " << c;
        ASSERT_LE(G6(p), 2u * a) << "alpha " << alpha << " c " << c;
        ASSERT_LE(B5(p), a) << "alpha " << alpha << " c " << c;
        if (a == 0) {
          ASSERT_EQ(p, 0) << "level 0 must be colour 0";
        }
      }
    }
  }
}

}  // namespace

// Taking a premultiplied pixel back to its straight colour gives the least
// colour that the level scales back to the same pixel (where no field is
// capped), and never a brighter field than the top.
TEST(UnscaleByLevel, IsTheLeastColourThatScalesBackToThePixel) {
  int checked = 0;
  for (std::uint32_t m = 1; m < 32; ++m) {
    for (std::uint32_t v = 0; v < 0x10000; ++v) {
      const std::uint16_t p = ScaleByLevel(std::uint16_t(v), m);  // a pixel the level can hold
      const std::uint16_t s = UnscaleByLevel(p, m);
      ASSERT_EQ(ScaleByLevel(s, m), p) << "level " << m << ", pixel " << v;
      ASSERT_TRUE(R5(s) <= R5(std::uint16_t(v)) && G6(s) <= G6(std::uint16_t(v)) && B5(s) <= B5(std::uint16_t(v)))
          << "level " << m << ", pixel " << v << ": not the least";
      ++checked;
    }
  }
  EXPECT_EQ(checked, 31 * 65536);
  EXPECT_EQ(UnscaleByLevel(0xFFFF, 0), 0);
  EXPECT_EQ(UnscaleByLevel(0x1234, 32), 0x1234);
}
