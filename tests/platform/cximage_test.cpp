/*
 * Checks the image container's memory rules. Create allocates zero-filled rows whose stride is
 * padded to a multiple of four bytes, and a refused shape leaves the container empty. The alpha
 * plane is an unpadded, opaque plane kept beside the pixels and dropped whenever Create runs
 * again, whether it succeeds or fails.
 */
#include "platform/cximage.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Shape {
  // stride is the expected GetEffWidth: the row's byte count rounded up to four.
  DWORD w, h, bpp, stride;
};

TEST(CxImage, CreateGivesZeroFilledPaddedBottomUpRows) {
  // Worked strides: 1 pixel at 24 bits is 3 bytes, padded to 4; 3 pixels give 9, padded to 12; 5
  // at 8 bits give 5, padded to 8; 9 at 1 bit give 2 bytes, padded to 4.
  const Shape shapes[] = {
      {1, 1, 24, 4}, {3, 2, 24, 12}, {4, 3, 24, 12}, {5, 1, 8, 8}, {7, 2, 32, 28}, {9, 1, 1, 4},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "@" << s.bpp);
    CxImage img;
    ASSERT_NE(img.Create(s.w, s.h, s.bpp), nullptr);
    EXPECT_TRUE(img.IsValid());
    EXPECT_EQ(img.GetWidth(), s.w);
    EXPECT_EQ(img.GetHeight(), s.h);
    EXPECT_EQ(img.GetBpp(), s.bpp);
    EXPECT_EQ(img.GetEffWidth(), s.stride);
    for (DWORD y = 0; y < s.h; ++y) {
      BYTE* row = img.GetBits(y);
      ASSERT_NE(row, nullptr);
      // Rows are contiguous, each one stride after the one below it, starting from GetBits(0).
      EXPECT_EQ(row, img.GetBits(0) + std::size_t(y) * s.stride);
      for (DWORD i = 0; i < s.stride; ++i) EXPECT_EQ(row[i], 0) << "row " << y << " byte " << i;
    }
    EXPECT_EQ(img.GetBits(s.h), nullptr) << "a row outside the picture";
    // The largest row index must be refused, not wrapped into range.
    EXPECT_EQ(img.GetBits(0xFFFFFFFFu), nullptr);
  }
}

TEST(CxImage, RefusesBadShapesAndLeavesTheContainerEmpty) {
  // Zero sizes, 65536 on either side, and 16, 0 or 48 bits are all refused; the stride column is
  // unused here.
  const Shape bad[] = {{0, 4, 24, 0}, {4, 0, 24, 0}, {65536, 1, 24, 0}, {1, 65536, 24, 0},
                       {4, 4, 16, 0}, {4, 4, 0, 0},  {4, 4, 48, 0}};
  for (const Shape& s : bad) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "@" << s.bpp);
    // A valid picture with alpha is created first, so the checks below show that a failed Create
    // clears earlier state.
    CxImage img(2, 2, 24);
    ASSERT_TRUE(img.AlphaCreate());
    EXPECT_EQ(img.Create(s.w, s.h, s.bpp), nullptr);
    EXPECT_FALSE(img.IsValid());
    EXPECT_FALSE(img.AlphaIsValid()) << "the old picture's alpha plane goes with it";
    EXPECT_EQ(img.GetWidth(), 0u);
    EXPECT_EQ(img.GetHeight(), 0u);
    EXPECT_EQ(img.GetBpp(), 0);
    EXPECT_EQ(img.GetBits(0), nullptr);
  }
}

TEST(CxImage, AlphaPlaneIsUnpaddedOpaqueAndBoundsChecked) {
  CxImage img;
  EXPECT_FALSE(img.AlphaCreate()) << "no plane without a picture";
  ASSERT_NE(img.Create(3, 2, 24), nullptr);
  // Before AlphaCreate there is no plane, so the default lookup gives null.
  EXPECT_EQ(img.AlphaGetPointer(), nullptr);
  ASSERT_TRUE(img.AlphaCreate());
  BYTE* plane = img.AlphaGetPointer(0, 0);
  ASSERT_NE(plane, nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(plane[i], 255);
  // Offset is y * width + x, so (2, 1) in a 3-wide plane is 1 * 3 + 2 = 5.
  EXPECT_EQ(img.AlphaGetPointer(2, 1), plane + 5) << "stride is exactly the width";
  EXPECT_EQ(img.AlphaGetPointer(3, 0), nullptr);
  EXPECT_EQ(img.AlphaGetPointer(0, 2), nullptr);
  // Byte 4 is (1, 1); it keeping 7 below shows AlphaCreate does not refill an existing plane with
  // 255.
  plane[4] = 7;
  EXPECT_TRUE(img.AlphaCreate()) << "an existing plane is kept";
  EXPECT_EQ(*img.AlphaGetPointer(1, 1), 7);
  img.AlphaDelete();
  EXPECT_FALSE(img.AlphaIsValid());
  EXPECT_NE(img.GetBits(1), nullptr) << "pixels stay";
}

TEST(CxImage, RecreatingReplacesPixelsAndDropsAlpha) {
  CxImage img(2, 2, 24);
  img.GetBits(1)[0] = 0xAB;
  ASSERT_TRUE(img.AlphaCreate());
  // The new 5-pixel rows are 15 bytes padded to 16; none keeps the 0xAB written at old row 1.
  ASSERT_NE(img.Create(5, 3, 24), nullptr);
  EXPECT_FALSE(img.AlphaIsValid());
  for (DWORD y = 0; y < 3; ++y)
    for (DWORD i = 0; i < img.GetEffWidth(); ++i) EXPECT_EQ(img.GetBits(y)[i], 0);
  img.Destroy();
  EXPECT_FALSE(img.IsValid());
  EXPECT_EQ(img.GetBits(0), nullptr);
}

}  // namespace
