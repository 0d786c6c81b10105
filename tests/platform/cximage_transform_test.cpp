// The imaging kit's mirror, flip and rotation, and pictures built from arrays.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/cximage.h"

namespace {

// A w x h picture whose pixel at picture (x, y) (y = 0 the top row) holds
// blue x, green y, red 7, with alpha 10 * x + y.
void Fill(CxImage* img, DWORD w, DWORD h, bool alpha) {
  // Every picture here is 24-bit, so one pixel is three bytes: blue, green, red.
  ASSERT_NE(img->Create(w, h, 24), nullptr);
  if (alpha) {
    ASSERT_TRUE(img->AlphaCreate());
  }
  for (DWORD y = 0; y < h; ++y) {
    for (DWORD x = 0; x < w; ++x) {
      // Picture row y is stored row h - 1 - y: stored rows run bottom-up, so picture row 0 is the
      // last stored row.
      BYTE* p = img->GetBits(h - 1 - y) + 3 * x;
      p[0] = BYTE(x), p[1] = BYTE(y), p[2] = 7;
      if (alpha) *img->AlphaGetPointer(x, h - 1 - y) = BYTE(10 * x + y);
    }
  }
}

// Picture (x, y) of img holds the source pixel (sx, sy) as Fill made it.
void ExpectFrom(const CxImage& img, DWORD x, DWORD y, DWORD sx, DWORD sy) {
  // Red is not checked; only blue, green and alpha identify the source pixel.
  const BYTE* p = img.GetBits(img.GetHeight() - 1 - y) + 3 * x;
  EXPECT_EQ(p[0], sx) << "at " << x << "," << y;
  EXPECT_EQ(p[1], sy) << "at " << x << "," << y;
  if (img.AlphaIsValid()) {
    EXPECT_EQ(*img.AlphaGetPointer(x, img.GetHeight() - 1 - y), 10 * sx + sy);
  }
}

TEST(CxImageTransform, MirrorAndFlipMovePixelsAndAlpha) {
  CxImage img;
  Fill(&img, 3, 2, true);
  // With these arguments the columns swap: picture (x, y) holds source (2 - x, y) in a 3-wide
  // picture.
  ASSERT_TRUE(img.Mirror(false, true));
  for (DWORD y = 0; y < 2; ++y)
    for (DWORD x = 0; x < 3; ++x) ExpectFrom(img, x, y, 2 - x, y);
  // The flip acts on the mirrored picture, so the two together give source (2 - x, 1 - y).
  ASSERT_TRUE(img.Flip(false, true));
  for (DWORD y = 0; y < 2; ++y)
    for (DWORD x = 0; x < 3; ++x) ExpectFrom(img, x, y, 2 - x, 1 - y);
  CxImage empty;
  EXPECT_FALSE(empty.Mirror());
  EXPECT_FALSE(empty.Flip());
}

TEST(CxImageTransform, RightAnglesTurnClockwiseExactly) {
  struct Case {
    float angle;
    DWORD w, h;
  };
  // Every angle reduces to a quarter turn: -270 and 450 act as 90, and -90 as 270; odd quarters
  // swap 3 x 2 into 2 x 3.
  for (const Case& c : {Case{90, 2, 3}, Case{-270, 2, 3}, Case{180, 3, 2}, Case{270, 2, 3}, Case{-90, 2, 3},
                        Case{450, 2, 3}}) {
    SCOPED_TRACE(c.angle);
    CxImage img;
    Fill(&img, 3, 2, true);
    ASSERT_TRUE(img.Rotate2(c.angle, nullptr, 2, 2, nullptr, true, false));
    ASSERT_EQ(img.GetWidth(), c.w);
    ASSERT_EQ(img.GetHeight(), c.h);
    // The +4 keeps negative angles positive: -270 gives -3, then (-3 + 4) % 4 = 1.
    const int q = ((int(c.angle) / 90) % 4 + 4) % 4;
    for (DWORD y = 0; y < c.h; ++y)
      for (DWORD x = 0; x < c.w; ++x) {
        // Worked example: output (1, 0) takes source (0, 1 - 1) = (0, 0), so the top-left goes to
        // the top-right.
        if (q == 1) ExpectFrom(img, x, y, y, 1 - x);  // the top-left goes to the top-right
        if (q == 2) ExpectFrom(img, x, y, 2 - x, 1 - y);
        // Three quarters: output (x, y) takes source (2 - y, x), so output (0, 0) comes from
        // source (2, 0).
        if (q == 3) ExpectFrom(img, x, y, 2 - y, x);
      }
  }
  CxImage img;
  Fill(&img, 3, 2, false);
  // A full turn leaves each pixel at its old place.
  ASSERT_TRUE(img.Rotate2(360));
  ExpectFrom(img, 2, 1, 2, 1);
}

TEST(CxImageTransform, OtherAnglesGrowThePictureAndClearTheCorners) {
  CxImage img;
  Fill(&img, 10, 20, true);
  ASSERT_TRUE(img.Rotate2(45));
  // The 10 x 20 picture turned 45 degrees needs (10 + 20) * 0.7071, about 21.2, on each side.
  EXPECT_EQ(img.GetWidth(), 21u);
  EXPECT_EQ(img.GetHeight(), 21u);
  // The four corners of the turned square lie outside the turned picture.
  for (DWORD x : {0u, 20u})
    for (DWORD y : {0u, 20u}) {
      EXPECT_EQ(*img.AlphaGetPointer(x, y), 0);
      // GetBits(y)[3 * x + 2] is the red byte of stored row y.
      EXPECT_EQ(img.GetBits(y)[3 * x + 2], 0) << "uncovered colour is 0";
    }
  // The centre of a turned picture is its old centre: red stays 7.
  EXPECT_EQ(img.GetBits(10)[3 * 10 + 2], 7);

  CxImage other;
  Fill(&other, 4, 4, false);
  // Each of these argument sets makes Rotate2 refuse, as does an empty picture.
  EXPECT_FALSE(other.Rotate2(30, &img));
  EXPECT_FALSE(other.Rotate2(30, nullptr, 2, 1));
  EXPECT_FALSE(other.Rotate2(30, nullptr, 2, 2, nullptr, true, true));
  CxImage empty;
  EXPECT_FALSE(empty.Rotate2(30));
}

TEST(CxImageTransform, CreateFromArrayKeepsOrFlipsRowOrder) {
  // Each source row is 8 bytes: two 24-bit pixels, or two 32-bit pixels, then padding.
  const BYTE rows[2][8] = {{1, 2, 3, 4, 5, 6, 0, 0}, {7, 8, 9, 10, 11, 12, 0, 0}};
  CxImage img;
  ASSERT_TRUE(img.CreateFromArray(&rows[0][0], 2, 2, 24, 8, false));
  EXPECT_EQ(std::memcmp(img.GetBits(0), rows[0], 6), 0);
  ASSERT_TRUE(img.CreateFromArray(&rows[0][0], 2, 2, 24, 8, true));
  // With the last argument true, array row 0 lands in stored row 1, reversing the row order.
  EXPECT_EQ(std::memcmp(img.GetBits(1), rows[0], 6), 0);
  ASSERT_TRUE(img.CreateFromArray(&rows[0][0], 2, 2, 32, 8, false));
  // From 32-bit input, the fourth byte of each pixel is dropped: {1, 2, 3, 4} becomes {1, 2, 3}.
  const BYTE quads[] = {1, 2, 3, 5, 6, 0};
  EXPECT_EQ(std::memcmp(img.GetBits(0), quads, 6), 0);

  EXPECT_FALSE(img.CreateFromArray(nullptr, 2, 2, 24, 8, false));
  EXPECT_FALSE(img.CreateFromArray(&rows[0][0], 2, 2, 16, 8, false));
  // Three 24-bit pixels need 9 bytes, more than the 8-byte source stride.
  EXPECT_FALSE(img.CreateFromArray(&rows[0][0], 3, 2, 24, 8, false)) << "rows shorter than the pixels";
  EXPECT_FALSE(img.CreateFromArray(&rows[0][0], 0, 2, 24, 8, false));
  EXPECT_FALSE(img.IsValid());
}

TEST(CxImageTransform, AlphaCopyNeedsTheExactPlaneSize) {
  CxImage img(3, 2, 24);
  const BYTE plane[6] = {1, 2, 3, 4, 5, 6};
  // The plane must be exactly width * height = 6 bytes; a failed copy creates no plane.
  EXPECT_FALSE(img.AlphaCopy(plane, 5));
  EXPECT_FALSE(img.AlphaCopy(nullptr, 6));
  EXPECT_FALSE(img.AlphaIsValid());
  ASSERT_TRUE(img.AlphaCopy(plane, 6));
  EXPECT_EQ(*img.AlphaGetPointer(2, 1), 6);
  EXPECT_EQ(img.GetPaletteColor(0).rgbRed, 0) << "no palette at 24 bits";

  CxImage indexed(4, 1, 8);
  // RGBQUAD lists blue, green, red, reserved, so red here is 3.
  ASSERT_TRUE(indexed.SetPaletteColor(3, RGBQUAD{1, 2, 3, 0}));
  EXPECT_EQ(indexed.GetPaletteColor(3).rgbRed, 3);
  CxImage nibbles(4, 1, 4);
  // A 4-bit palette has 16 entries, so index 16 is out of range.
  EXPECT_FALSE(nibbles.SetPaletteColor(16, RGBQUAD{1, 2, 3, 0}));
}

}  // namespace
