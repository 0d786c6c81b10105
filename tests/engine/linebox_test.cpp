// Lines and boxes: the documented walks, random lines against the step-by-step
// walk, Affect against a brute-force walk (and block copies that join), the
// exact alpha and blend arithmetic, and the box styles.
#include "zarns/linebox.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/pixel565.h"
#include "memmgr/memmgr.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/result_codes.h"

namespace {

// Each owns its record: a copy would free it twice.
static_assert(!std::is_copy_constructible_v<VLine> && !std::is_copy_constructible_v<VBox>);

using Points = std::set<std::pair<int, int>>;

// The walk exactly as the step-by-step description gives it (error term).
Points ReferenceWalk(int dx, int dy, int px, int py, bool withEnd) {
  // The bounding box is |dx| × |dy|; a negative delta moves its left or top edge back from the pen
  // by that amount.
  int w = std::abs(dx), h = std::abs(dy);
  int hx = dx < 0 ? w : 0, hy = dy < 0 ? h : 0;
  // direction is true when both deltas share a sign: the walk then runs down from the top;
  // otherwise it starts at the bottom and climbs, except that a vertical line always runs down.
  bool direction = (dx >= 0) == (dy >= 0);
  int x0 = px - hx, y0 = py - hy, y1 = y0 + h;
  Points out;
  bool vertical = w == 0 && h > 0;
  int x = x0, y = (direction || vertical) ? y0 : y1;
  int step = (direction || vertical) ? 1 : -1;
  // Worked case dx −3, dy 2 from (10, 10): box from (7, 10), start (7, 12), e 1; steps give (7,
  // 12), (8, 11) with e −1, then (9, 11) with e 3, and with the end (10, 10).
  if (w >= h) {
    // Error terms are 64-bit so 2h − 2w cannot overflow for deltas near INT_MAX.
    long long e = 2LL * h - w;
    // withEnd adds the final pixel, so a zero-length line gives nothing without it and one pixel
    // with it.
    for (int k = 0; k < w + (withEnd ? 1 : 0); ++k) {
      out.insert({x, y});
      ++x;
      if (e >= 0) {
        y += step;
        e += 2LL * h - 2LL * w;
      } else {
        e += 2LL * h;
      }
    }
  } else {
    long long e = 2LL * w - h;
    for (int k = 0; k < h + (withEnd ? 1 : 0); ++k) {
      out.insert({x, y});
      y += step;
      if (e >= 0) {
        ++x;
        e += 2LL * w - 2LL * h;
      } else {
        e += 2LL * w;
      }
    }
  }
  return out;
}

Points Changed(const VBitmap& b, WORD background) {
  Points out;
  for (int y = 0; y < b.GetH(); ++y)
    for (int x = 0; x < b.GetW(); ++x)
      if (b[y][x].value != background) out.insert({x, y});
  return out;
}

// Keeps only the points inside a w × h bitmap.
Points Clip(const Points& p, int w, int h) {
  Points out;
  for (auto [x, y] : p)
    if (x >= 0 && x < w && y >= 0 && y < h) out.insert({x, y});
  return out;
}

// b(px, py) sets the pen, and style 5 also draws the end point; each expected set is checked
// against the bitmap and against ReferenceWalk clipped to 24 × 16.
TEST(Line, DocumentedWalks) {
  struct Case {
    int dx, dy, px, py;
    DWORD style;
    Points expected;
  } cases[] = {
      {5, 0, 10, 10, 0, {{10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}}},
      {5, 0, 10, 10, 5, {{10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}, {15, 10}}},
      {-3, 2, 10, 10, 0, {{7, 12}, {8, 11}, {9, 11}}},
      {-3, 2, 10, 10, 5, {{7, 12}, {8, 11}, {9, 11}, {10, 10}}},
      {0, 0, 10, 10, 0, {}},
      {0, 0, 10, 10, 5, {{10, 10}}},
      {0, -4, 5, 10, 0, {{5, 6}, {5, 7}, {5, 8}, {5, 9}}},
      {0, 4, 5, 10, 0, {{5, 10}, {5, 11}, {5, 12}, {5, 13}}},
      // A style-5 line whose end lies beyond the destination stops at its edge.
      {30, 0, 20, 3, 5, {{20, 3}, {21, 3}, {22, 3}, {23, 3}}},
      // Wholly outside: nothing.
      {5, 5, 40, 40, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " style " << c.style);
    VBitmap b(24, 16);
    b.Clear(VPixel::FromRaw(0));
    VLine line(c.dx, c.dy, VPixel::FromRaw(0xFFFF));
    b(c.px, c.py);
    EXPECT_EQ(b.Draw(line, c.style), 0u);
    EXPECT_EQ(Changed(b, 0), c.expected);
    EXPECT_EQ(Clip(ReferenceWalk(c.dx, c.dy, c.px, c.py, c.style == 5), 24, 16), c.expected);
  }
}

// Over 3000 random lines in styles 0..6: style 4 XORs the colour in, style 3 blends with weight
// user >> 3 through SpreadBlend565, the rest write the colour, and only style 5 adds the end
// point. Pens reach far outside the 64 × 48 bitmap so clipping is exercised.
TEST(Line, RandomLinesMatchTheStepwiseWalkInEveryStyle) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> d(-300, 300), pen(-200, 260);
  VBitmap b(64, 48), expect(64, 48);
  for (int trial = 0; trial < 3000; ++trial) {
    int dx = d(rng), dy = d(rng), px = pen(rng), py = pen(rng);
    if (trial % 3 == 0) dy = dy / 20;  // plenty of flat lines
    if (trial % 5 == 0) dx = 0;
    DWORD style = std::uint32_t(rng() % 7);
    DWORD user = rng() % 300;
    WORD colour = WORD(rng()), back = WORD(rng());
    b.Clear(VPixel::FromRaw(back));
    expect.Clear(VPixel::FromRaw(back));
    VLine line(dx, dy, VPixel::FromRaw(colour));
    line(user);
    b(px, py);
    ASSERT_EQ(b.Draw(line, style), 0u);
    for (auto [x, y] : Clip(ReferenceWalk(dx, dy, px, py, style == 5), 64, 48)) {
      WORD& p = expect[y][x].value;
      if (style == 4) p = WORD(p ^ colour);
      else if (style == 3) p = zarns::px::SpreadBlend565(p, colour, std::int32_t(user) >> 3);
      else p = colour;
    }
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x)
        ASSERT_EQ(b[y][x].value, expect[y][x].value)
            << "VLine(" << dx << "," << dy << ") at " << px << "," << py << " style " << style
            << " pixel " << x << "," << y;
  }
}

// Whether the walk (with its end point) has a pixel in the block whose
// top-left is (bx, by) on the destination.
bool WalkTouches(int dx, int dy, int px, int py, int bx, int by) {
  // Blocks are 40 × 30, the block size a canvas uses for DrawEx.
  for (auto [x, y] : ReferenceWalk(dx, dy, px, py, true))
    if (x >= bx && x < bx + 40 && y >= by && y < by + 30) return true;
  return false;
}

// Affect takes the bounding box's top-left relative to the block (pen minus the record's x, y,
// minus the block origin) and must be true exactly when the walk has a pixel in the block, not
// whenever the box overlaps it.
TEST(Line, AffectAnswersExactlyForTheWalk) {
  struct Case {
    int dx, dy, px, py, col, row;
  } known[] = {
      {224, 12, 288, 146, 8, 5},  // the walk puts (354..359, 150) in this block
      {9, 77, 235, 348, 6, 12},
      {92, -182, 132, 115, 4, 2},
  };
  for (const Case& c : known) {
    VLine line(c.dx, c.dy);
    const VLineStruct* r = line.GetLineStruct();
    int x = c.px - r->x - c.col * 40, y = c.py - r->y - c.row * 30;
    EXPECT_TRUE(WalkTouches(c.dx, c.dy, c.px, c.py, c.col * 40, c.row * 30));
    EXPECT_TRUE(line.Affect(x, y)) << c.dx << "," << c.dy;
  }
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> d(-300, 300), pen(0, 400);
  int touched = 0, skipped = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    int dx = d(rng), dy = d(rng), px = pen(rng), py = pen(rng);
    if (dx == 0 || dy == 0) continue;
    VLine line(dx, dy);
    const VLineStruct* r = line.GetLineStruct();
    int left = px - r->x, top = py - r->y;
    // Every block the bounding box covers.
    for (int by = (top >= 0 ? top / 30 : -1) * 30; by <= top + r->h; by += 30)
      for (int bx = (left >= 0 ? left / 40 : -1) * 40; bx <= left + r->w; bx += 40) {
        bool touches = WalkTouches(dx, dy, px, py, bx, by);
        ASSERT_EQ(line.Affect(left - bx, top - by), touches)
            << "VLine(" << dx << "," << dy << ") at " << px << "," << py << " block " << bx << "," << by;
        (touches ? touched : skipped)++;
      }
  }
  EXPECT_GT(skipped, 1000);  // the cull does cull
  EXPECT_GT(touched, 1000);
}

TEST(Line, BlockCopiesAtBlockPensJoinWithoutGaps) {
  // What a canvas does with DrawEx: the line drawn into each 40 x 30 block for
  // which Affect answers true, at the block-relative pen, equals one draw.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-150, 150), pen(-20, 180);
  VBitmap whole(160, 120), blocks(160, 120);
  for (int trial = 0; trial < 400; ++trial) {
    int dx = d(rng), dy = d(rng), px = pen(rng), py = pen(rng);
    DWORD style = trial % 2 ? 5 : 0;
    VLine line(dx, dy, VPixel::FromRaw(0x07E0));
    whole.Clear(VPixel::FromRaw(0));
    blocks.Clear(VPixel::FromRaw(0));
    whole(px, py);
    whole.Draw(line, style);
    const VLineStruct* r = line.GetLineStruct();
    for (int by = 0; by < 120; by += 30)
      for (int bx = 0; bx < 160; bx += 40) {
        if (!line.Affect(px - r->x - bx, py - r->y - by)) continue;
        // A view onto one 40 × 30 block, with the pen given relative to the view.
        VBitmap view(blocks, bx, by, 40, 30);
        view(px - bx, py - by);
        view.Draw(line, style);
      }
    ASSERT_EQ(Changed(blocks, 0), Changed(whole, 0)) << dx << "," << dy << " at " << px << "," << py;
  }
}

// Each line is recorded once with Draw and once with DrawEx; after Update and BlitTo the shown
// image must equal a direct draw over a bitmap cleared to 0x1111, although the canvas Clear is
// issued after the line. User values reach 263, so style 3 also meets weight 32.
TEST(Line, CanvasDrawAndDrawExEqualAnImmediateDraw) {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> d(-260, 260), pen(-60, 260);
  VCanvas canvas(200, 150);
  ASSERT_TRUE(canvas.IsValid());
  VBitmap direct(200, 150), shown(200, 150);
  for (int trial = 0; trial < 300; ++trial) {
    int dx = d(rng), dy = d(rng), px = pen(rng), py = pen(rng);
    DWORD style = std::uint32_t(rng() % 6);
    VLine line(dx, dy, VPixel::FromRaw(WORD(rng() | 1)));
    line(std::uint32_t(rng() % 264));
    for (bool ex : {false, true}) {
      canvas.Change();
      canvas.ViewPort(px, py);
      ASSERT_EQ(ex ? canvas.DrawEx(line, style) : canvas.Draw(line, style), 0u);
      canvas.Clear(VPixel::FromRaw(0x1111));
      canvas.Update();
      shown(0, 0);
      canvas.BlitTo(shown);
      canvas.NextFrame();
      direct.Clear(VPixel::FromRaw(0x1111));
      direct(px, py);
      direct.Draw(line, style);
      for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x)
          ASSERT_EQ(shown[y][x].value, direct[y][x].value)
              << (ex ? "DrawEx" : "Draw") << " VLine(" << dx << "," << dy << ") at " << px << ","
              << py << " style " << style << " pixel " << x << "," << y;
    }
  }
}

// Style 3 blends by user >> 3 out of 32: 255 gives 31, so white over black stops at floor(c·31/32)
// per field, 30, 61, 30, which packs as 0xF7BE; 256 through 263 all give 32, the colour itself.
TEST(Line, AlphaArithmetic) {
  struct Case {
    DWORD user;
    WORD d, c, expected;
  } cases[] = {
      {255, 0x0000, 0xFFFF, 0xF7BE},  // weight 31 never reaches the colour
      {0, 0x1234, 0xFFFF, 0x1234},
      {256, 0x1234, 0xFFFF, 0xFFFF},
      {263, 0x0000, 0xF800, 0xF800},
  };
  VBitmap b(4, 1);
  for (const Case& c : cases) {
    b.Clear(VPixel::FromRaw(c.d));
    VLine line(3, 0, VPixel::FromRaw(c.c));
    b(0, 0);
    b.Draw(line(c.user), 3);
    EXPECT_EQ(b[0][0].value, c.expected) << c.user;
    EXPECT_EQ(b[0][3].value, c.d);  // the end is left out
  }
  // For weights 0..32 each field is d + floor((c - d) a / 32).
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    WORD d = WORD(rng()), c = WORD(rng());
    std::int32_t a = std::int32_t(rng() % 33);
    WORD got = zarns::px::SpreadBlend565(d, c, a);
    auto field = [&](int shift, int mask) {
      int dv = (d >> shift) & mask, cv = (c >> shift) & mask;
      // / truncates toward zero, so a negative product with a remainder is one too high and is
      // stepped down to its floor.
      int v = dv + (cv - dv) * a / 32 - (((cv - dv) * a) % 32 < 0 ? 1 : 0);
      return v;
    };
    ASSERT_EQ((got >> 11) & 31, field(11, 31));
    ASSERT_EQ((got >> 5) & 63, field(5, 63));
    ASSERT_EQ(got & 31, field(0, 31));
  }
}

// From pen (1, 0) the 5 × 3 box covers columns 1..5 and rows 0..2. Style 3 at user 128 is weight
// 16: white over black gives floor(31·16/32) = 15, then 31 and 15, packed as 0x7BEF.
TEST(Box, StylesOnWhiteAndOnColours) {
  struct Case {
    DWORD style;
    DWORD user;
    WORD d, c, expected;
  } cases[] = {
      {0, 0, 0x1234, 0xABCD, 0xABCD},
      {3, 128, 0xFFFF, 0x0000, 0x7BEF},
      {3, 256, 0x1234, 0xABCD, 0xABCD},
      {3, 0, 0x1234, 0xABCD, 0x1234},
      {3, 0x10000, 0x1234, 0xABCD, 0x1234},  // low half 0: weight 0, but the word is not 0
      {5, 0, 0xFFFF, 0x0000, 0xFFDF},
      {5, 0, 0x0000, 0xFFFF, 0x0000},
      {6, 0, 0xFFFF, 0x0000, 0x7BEF},
  };
  VBitmap b(8, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "style " << c.style << " user " << c.user);
    b.Clear(VPixel::FromRaw(c.d));
    VBox box(5, 3, VPixel::FromRaw(c.c));
    b(1, 0);
    EXPECT_EQ(b.Draw(box(c.user), c.style), 0u);
    EXPECT_EQ(b[0][1].value, c.expected);
    EXPECT_EQ(b[2][5].value, c.expected);
    EXPECT_EQ(b[0][0].value, c.d);  // left of the box
    EXPECT_EQ(b[0][6].value, c.d);  // a 5-wide box leaves its sixth column alone
    EXPECT_EQ(b[3][1].value, c.d);  // below it
  }
  // Blend weights 0..32: per field floor(d (32 - a) / 32) + floor(c a / 32).
  std::mt19937 rng(3);
  VBitmap one(1, 1);
  // The box blend floors each weighted half on its own, unlike SpreadBlend565 on lines, which
  // floors the weighted difference; weights 1..32 come from user a << 3.
  for (int i = 0; i < 5000; ++i) {
    WORD d = WORD(rng()), c = WORD(rng());
    DWORD a = 1 + rng() % 32;
    one.Clear(VPixel::FromRaw(d));
    VBox box(1, 1, VPixel::FromRaw(c));
    one(0, 0);
    one.Draw(box(a << 3), 3);
    WORD got = one[0][0].value;
    auto field = [&](int shift, unsigned mask) {
      return ((d >> shift) & mask) * (32 - a) / 32 + ((c >> shift) & mask) * a / 32;
    };
    ASSERT_EQ(unsigned((got >> 11) & 31), field(11, 31));
    ASSERT_EQ(unsigned((got >> 5) & 63), field(5, 63));
    ASSERT_EQ(unsigned(got & 31), field(0, 31));
  }
}

// A 20 × 20 box from (−3, −2) covers all 60 pixels of the 10 × 6 bitmap, and styles with no box
// routine return bUBT. The constructor turns width −5 into 0 while Size stores −5 as given;
// neither draws in any style.
TEST(Box, ClippingEmptySizesAndStylesWithoutRoutine) {
  VBitmap b(10, 6);
  b.Clear(VPixel::FromRaw(0));
  VBox box(20, 20, VPixel::FromRaw(0xFFFF));
  b(-3, -2);
  b.Draw(box, 0);
  EXPECT_EQ(Changed(b, 0).size(), 60u);  // clipped to the whole bitmap
  for (DWORD style : {1u, 2u, 4u, 7u, 100u}) EXPECT_EQ(b.Draw(box, style), bUBT) << style;

  b.Clear(VPixel::FromRaw(0));
  VBox negative(-5, 10, VPixel::FromRaw(0xFFFF));
  EXPECT_EQ(negative.GetW(), 0);
  negative.Size(-5, 10);
  EXPECT_EQ(negative.GetW(), -5);
  b(2, 2);
  for (DWORD style : {0u, 3u, 5u, 6u}) b.Draw(negative(256), style);
  EXPECT_TRUE(Changed(b, 0).empty());
}

// For VLine(−7, 3) the record's x 7 is the offset from the pen back to the box's left, direction
// is 0 as the signs differ, w and h keep the magnitudes 7 and 3, and GetW and GetH count the end
// point. Duplicate returns null without a heap.
TEST(LineBox, RecordsDuplicatesAndMissingRecords) {
  VLine line(-7, 3, VPixel::FromRaw(0x1234));
  line(99);
  const VLineStruct* r = line.GetLineStruct();
  EXPECT_EQ(r->x, 7);
  EXPECT_EQ(r->y, 0);
  EXPECT_EQ(r->direction, 0);
  EXPECT_EQ(line.GetW(), 8);
  EXPECT_EQ(line.GetH(), 4);
  VObjectHeap heap;
  auto* copy = static_cast<VLineStruct*>(line.Duplicate(&heap));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->w, 7);
  EXPECT_EQ(copy->h, 3);
  EXPECT_EQ(copy->colour.value, 0x1234);
  EXPECT_EQ(copy->user, 99u);
  VBox box(4, 5, VPixel::FromRaw(0x4321));
  auto* bcopy = static_cast<VBoxStruct*>(box(17).Duplicate(&heap));
  ASSERT_NE(bcopy, nullptr);
  EXPECT_EQ(bcopy->w, 4);
  EXPECT_EQ(bcopy->user, 17u);
  EXPECT_EQ(line.Duplicate(nullptr), nullptr);

  // Lengths of INT_MIN are clamped rather than overflowing.
  VLine huge(INT_MIN, INT_MIN, VPixel::FromRaw(0xFFFF));
  EXPECT_EQ(huge.GetLineStruct()->w, INT_MAX);
  EXPECT_EQ(huge.GetW(), INT_MAX) << "the span with its end point stops at the limit";
  EXPECT_EQ(huge.GetH(), INT_MAX);
  // Both deltas are negative, so the style-5 walk ends at the pen (4, 4) and only the diagonal
  // from (0, 0) falls on the 8 × 8 bitmap.
  VBitmap b(8, 8);
  b.Clear(VPixel::FromRaw(0));
  b(4, 4);
  b.Draw(huge, 5);
  EXPECT_EQ(Changed(b, 0), (Points{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  // Recorded on a canvas (which asks its extent) it draws the same pixels.
  VCanvas canvas(40, 30);
  ASSERT_TRUE(canvas.IsValid());
  canvas.ViewPort(4, 4);
  ASSERT_EQ(canvas.Draw(huge, 5), 0u);
  canvas.Clear(VPixel::FromRaw(0));
  VBitmap shown(40, 30);
  shown.Clear(VPixel::FromRaw(0));
  canvas.Update();
  canvas.BlitTo(shown);
  canvas.NextFrame();
  EXPECT_EQ(Changed(shown, 0), (Points{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));

  // A new line or box starts with user data 0: alpha and blend draw nothing.
  VLine alpha(5, 0, VPixel::FromRaw(0xFFFF));
  VBox blend(5, 5, VPixel::FromRaw(0xFFFF));
  b.Clear(VPixel::FromRaw(0));
  b(0, 0);
  b.Draw(alpha, 3);
  b.Draw(blend, 3);
  EXPECT_TRUE(Changed(b, 0).empty());

  // With every allocation failing no record is made; afterwards the chained setters change
  // nothing, Duplicate and Affect answer null and false, GetW stays 0, and drawing returns 0.
  memmgr::FailureScope scope;
  memmgr::FailAll(true);
  VLine noLine(3, 3);
  VBox noBox(3, 3);
  memmgr::ClearFailures();
  EXPECT_FALSE(noLine.IsValid());
  EXPECT_FALSE(noBox.IsValid());
  noLine.Size(1, 1).Color(VPixel::FromRaw(1))(5);
  noBox.Size(1, 1).Color(VPixel::FromRaw(1))(5);
  EXPECT_EQ(noLine.Duplicate(&heap), nullptr);
  EXPECT_EQ(noBox.Duplicate(&heap), nullptr);
  EXPECT_FALSE(noLine.Affect(0, 0));
  EXPECT_EQ(noLine.GetW(), 0);
  EXPECT_EQ(b.Draw(noLine, 0), 0u);
  EXPECT_EQ(b.Draw(noBox, 0), 0u);
}

// Lines and boxes report success on a paletted bitmap but change none of its 64 bytes.
TEST(LineBox, PalettedDestinationIsLeftAlone) {
  VBitmap pal(8, 8, 1);
  ASSERT_TRUE(pal.IsValid());
  auto* bits = static_cast<std::uint8_t*>(pal.GetBmpStruct()->bits);
  std::vector<std::uint8_t> before(bits, bits + 64);
  VLine line(7, 7, VPixel::FromRaw(0xFFFF));
  VBox box(8, 8, VPixel::FromRaw(0xFFFF));
  pal(0, 0);
  EXPECT_EQ(pal.Draw(line, 5), 0u);
  EXPECT_EQ(pal.Draw(box, 0), 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(bits, bits + 64), before);
}

}  // namespace
