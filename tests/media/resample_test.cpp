// Resampling, valid area and palette reduction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "engine/pixel565.h"
#include "platform/cximage.h"
#include "platform/le_bytes.h"
#include "support/bitmap_fixture.h"
#include "support/picture_bytes.h"
#include "zarns/alphabitmap.h"
#include "zarns/itbmp.h"

namespace {

using zarns::px::Pack565;

std::uint16_t Px(const VBitmap& b, int x, int y) { return b[y][x]; }
int Level(const VAlphaBitmap& b, int x, int y) { return b.ChannelLine(y)[x]; }
void Set(VAlphaBitmap& b, int x, int y, std::uint16_t p, int level) {
  b[y][x] = VPixel::FromRaw(p);
  b.ChannelLine(y)[x] = BYTE(level);
}
// A w x h alpha bitmap with pixel (x, y) = Pack565(x, y, x + y) at level 32.
void Ramp(VAlphaBitmap& b, int w, int h) {
  ASSERT_EQ(b.Create(w, h, 0), 0u);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) Set(b, x, y, Pack565(x, y, x + y), 32);
}
bool SamePicture(const VAlphaBitmap& a, const VAlphaBitmap& b) {
  if (a.GetW() != b.GetW() || a.GetH() != b.GetH()) return false;
  for (int y = 0; y < a.GetH(); ++y)
    for (int x = 0; x < a.GetW(); ++x)
      if (Px(a, x, y) != Px(b, x, y) || Level(a, x, y) != Level(b, x, y)) return false;
  return true;
}

class Resample : public zarns::test::BitmapFixture {};

TEST_F(Resample, BilinearHalvesTowardsATransparentNeighbour) {
  VAlphaBitmap src(2, 1);
  Set(src, 0, 0, 0xFFFF, 32);
  Set(src, 1, 0, 0x0000, 0);
  VAlphaBitmap dst;
  dst.ResizeFrom(&src, 2, 2, 1);
  ASSERT_EQ(dst.GetW(), 4);
  ASSERT_EQ(dst.GetH(), 2);
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(Px(dst, 0, y), 0xFFFF);
    // Target column 1 falls halfway between the two source pixels. White's 31, 63 and 31 halve
    // with truncation to 15, 31 and 15, and level 32 halves to 16.
    EXPECT_EQ(Px(dst, 1, y), Pack565(15, 31, 15)) << "channels halved, truncated";
    EXPECT_EQ(Level(dst, 1, y), 16);
    EXPECT_EQ(Px(dst, 3, y), 0);
    EXPECT_EQ(Level(dst, 3, y), 0);
  }
}

TEST_F(Resample, BilinearCasesAndTheGreenLimit) {
  VAlphaBitmap src(2, 2);
  Set(src, 0, 0, Pack565(10, 20, 30), 32);
  Set(src, 1, 0, Pack565(20, 41, 10), 16);
  Set(src, 0, 1, Pack565(0, 63, 0), 2);
  Set(src, 1, 1, Pack565(0, 63, 0), 2);
  VAlphaBitmap dst;
  dst.ResizeFrom(&src, 2, 1, 1);
  ASSERT_EQ(dst.GetW(), 4);
  // Levels 32 and 16 average to 24. Red is (10+20)/2 = 15, green is (20+41)/2 = 30 after
  // truncation, and blue is (30+10)/2 = 20.
  EXPECT_EQ(Px(dst, 1, 0), Pack565(15, 30, 20)) << "both visible: weighted sums";
  EXPECT_EQ(Level(dst, 1, 0), 24);
  // Both pixels are full green at level 2, so the green of 63 is held to 2 * 2 = 4.
  EXPECT_EQ(Px(dst, 1, 1), Pack565(0, 4, 0)) << "green at most twice the level";
  EXPECT_EQ(Level(dst, 1, 1), 2);

  // Vertically: rows 0 and 1 of column 0 mixed half and half.
  VAlphaBitmap tall;
  tall.ResizeFrom(&src, 1, 2, 1);
  ASSERT_EQ(tall.GetH(), 4);
  EXPECT_EQ(Level(tall, 0, 1), 17);
  // Red is (10+0)/2 = 5 and blue is (30+0)/2 = 15. Green averages to (20+63)/2 = 41 but is held to
  // twice the level 17, which is 34.
  EXPECT_EQ(Px(tall, 0, 1), Pack565(5, std::min(41, 34), 15));

  // Nearest: every target pixel is its source pixel.
  VAlphaBitmap ramp, near;
  Ramp(ramp, 3, 2);
  near.ResizeFrom(&ramp, 2, 1.5f, 0);
  ASSERT_EQ(near.GetW(), 6);
  ASSERT_EQ(near.GetH(), 3);
  // Nearest reads source x / 2 and y / 1.5, truncated, so target (5, 2) reads (2, 1) and target
  // (3, 1) reads (1, 0).
  EXPECT_EQ(Px(near, 5, 2), Pack565(2, 1, 3));
  EXPECT_EQ(Px(near, 3, 1), Pack565(1, 0, 1));
}

TEST_F(Resample, RefusedResizesChangeNothing) {
  VAlphaBitmap src, dst;
  Ramp(src, 4, 4);
  Ramp(dst, 3, 3);
  struct Case {
    float sx, sy;
    int mode;
  };
  // These are all refused and leave the 3 x 3 target alone: sides under one pixel (4 x 0.00009 or
  // 4 x 0.2), scales that are not finite or are negative, a mode other than 0 and 1, and a
  // 20000-fold scale.
  for (const Case& c : {Case{0.00009f, 1, 0}, Case{1, 0.00009f, 0}, Case{0.2f, 1, 0}, Case{NAN, 1, 0},
                        Case{INFINITY, 1, 1}, Case{-1, 1, 0}, Case{1, 1, 2}, Case{20000, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.sx << " " << c.sy << " mode " << c.mode);
    dst.ResizeFrom(&src, c.sx, c.sy, c.mode);
    EXPECT_EQ(dst.GetW(), 3);
  }
  dst.ResizeFrom(static_cast<VAlphaBitmap*>(nullptr), 1, 1, 0);
  VAlphaBitmap empty, indexed(2, 2, 1);
  dst.ResizeFrom(&empty, 1, 1, 0);
  dst.ResizeFrom(&indexed, 1, 1, 0);
  EXPECT_EQ(dst.GetW(), 3);
}

TEST_F(Resample, ASourceThatIsTheTargetIsReadFromACopy) {
  VAlphaBitmap a, b;
  Ramp(a, 5, 3);
  Ramp(b, 5, 3);
  VAlphaBitmap expected;
  expected.ResizeFrom(&b, 1.5f, 2, 1);
  a.ResizeFrom(&a, 1.5f, 2, 1);
  EXPECT_TRUE(SamePicture(a, expected));

  Ramp(a, 5, 3);
  expected.CloneTGA(&b, 2, 0.5f);
  a.CloneTGA(&a, 2, 0.5f);
  EXPECT_TRUE(SamePicture(a, expected));

  // A view of the target is read from a copy too.
  Ramp(a, 5, 3);
  VAlphaBitmap view(a, 1, 0, 2, 2);
  // Target pixels past the view's 2 x 2 are held to its last column and row. So target (4, 2)
  // takes view pixel (1, 1), which is a's (2, 1).
  a.CopyTGA(&view, 0.5f, 0.5f);
  EXPECT_EQ(Px(a, 4, 2), Pack565(2, 1, 3)) << "source (1, 1) of the view, read before any write";
  EXPECT_EQ(Px(a, 0, 0), Pack565(1, 0, 1));

  VBitmap plain(4, 2), plainExpected;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) plain[y][x] = VPixel::FromRaw(std::uint16_t(x + 10 * y));
  VBitmap other(4, 2);
  // Four 16-bit pixels are 8 bytes, so other is a row-by-row copy of plain.
  for (int y = 0; y < 2; ++y) std::memcpy(other[y], plain[y], 8);
  plainExpected.CloneBmp(&other, 2);
  plain.CloneBmp(&plain, 2);
  ASSERT_EQ(plain.GetW(), 8);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(Px(plain, x, y), Px(plainExpected, x, y));
}

TEST_F(Resample, SpritesResizeWithTheirColourType) {
  VAlphaBitmap pic(3, 2);
  pic.ClearChannel(0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) pic[y][x] = VPixel::FromRaw(0);
  Set(pic, 1, 0, Pack565(20, 40, 10), 32);
  Set(pic, 2, 0, Pack565(4, 8, 12), 16);
  Set(pic, 0, 1, Pack565(31, 0, 8), 32);
  VItbmp sprite;
  ASSERT_EQ(sprite.LoadVAlphaBitmap(pic), 0u);

  VAlphaBitmap out;
  out.ResizeFrom(&sprite, 1, 1, false, 0);
  EXPECT_TRUE(SamePicture(out, pic)) << "outside the runs: colour 0, level 0";

  sprite.SetColorType(57);
  out.ResizeFrom(&sprite, 1, 1, true, 0);
  EXPECT_TRUE(SamePicture(out, pic)) << "colour type 57 changes nothing";

  sprite.SetColorType(64);  // red and green from blue, blue from green, red halved
  out.ResizeFrom(&sprite, 1, 1, true, 0);
  const std::uint16_t p = Pack565(20, 40, 10);
  // Blue 10 and green 40 scale to b8 = 80 and g8 = 160, so the remapped pixel is VPixel(40, 80,
  // 160).
  const int b8 = zarns::px::B5(p) * 8, g8 = zarns::px::G6(p) * 4;
  EXPECT_EQ(Px(out, 1, 0), VPixel(b8 / 2, b8, g8));
  EXPECT_EQ(Level(out, 1, 0), 32);
  EXPECT_EQ(Px(out, 0, 0), 0);
  out.ResizeFrom(&sprite, 1, 1, false, 0);
  EXPECT_EQ(Px(out, 1, 0), p) << "without remap the colour type is ignored";

  // Bilinear across a run's start: half of the first run pixel.
  sprite.SetColorType(0);
  out.ResizeFrom(&sprite, 2, 1, false, 1);
  // Target column 1 lies halfway between source (0, 0) and the run's first pixel. Source (0, 0) is
  // outside the runs, with colour 0 and level 0, so colour (20, 40, 10) and level 32 both halve.
  EXPECT_EQ(Level(out, 1, 0), 16);
  EXPECT_EQ(Px(out, 1, 0), Pack565(10, 20, 5));
  VItbmp none;
  out.ResizeFrom(&none, 1, 1, false, 0);
  // An empty sprite is refused, so out keeps the 6-pixel width from the doubling above.
  EXPECT_EQ(out.GetW(), 6);
}

TEST_F(Resample, NearestCopiesRepeatTheLastRowAndColumn) {
  VAlphaBitmap src, dst(5, 5);
  Ramp(src, 3, 3);
  dst.CopyTGA(&src, 1, 1);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) {
      // At scale 1 into a larger target, source column 2 and row 2 repeat for every position past
      // them.
      EXPECT_EQ(Px(dst, x, y), Pack565(std::min(x, 2), std::min(y, 2), std::min(x, 2) + std::min(y, 2)));
      EXPECT_EQ(Level(dst, x, y), 32);
    }
  Set(dst, 0, 0, 0x1234, 7);
  // Zero, negative and NaN scales are refused, so the marker at (0, 0) survives.
  for (float bad : {0.0f, -1.0f, NAN}) dst.CopyTGA(&src, bad, 1);
  EXPECT_EQ(Px(dst, 0, 0), 0x1234);

  // Paletted: palette and indices, and only into a paletted bitmap.
  VAlphaBitmap idx(2, 1, 1), idxDst(4, 1, 1), plain(4, 1);
  idx.GetBmpStruct()->palette[9] = 0xABCD;
  static_cast<std::uint8_t*>(idx.GetBmpStruct()->bits)[1] = 9;
  idx.ChannelLine(0)[1] = 20;
  // At scale 2, target columns 2 and 3 both read source column 1 and take index 9 and level 20.
  // The palette entry is copied across too.
  idxDst.CopyTGA(&idx, 2, 2);
  EXPECT_EQ(idxDst.GetBmpStruct()->palette[9], 0xABCD);
  EXPECT_EQ(static_cast<std::uint8_t*>(idxDst.GetBmpStruct()->bits)[3], 9);
  EXPECT_EQ(Level(idxDst, 2, 0), 20);
  plain.ClearChannel(3);
  plain.CopyTGA(&idx, 2, 2);
  EXPECT_EQ(Level(plain, 2, 0), 3) << "depths differ: nothing";
  VAlphaBitmap cloned;
  cloned.CloneTGA(&idx, 1.5f, 3);
  ASSERT_EQ(cloned.GetW(), 3);
  ASSERT_EQ(cloned.GetH(), 3);
  EXPECT_NE(cloned.GetBmpStruct()->palette, nullptr);

  VBitmap a(2, 2), b(3, 3);
  a[1][1] = VPixel::FromRaw(77);
  b.CopyBmp(&a, 1.5f);
  // Target (2, 2) reads source (2 / 1.5, 2 / 1.5), which truncates to (1, 1).
  EXPECT_EQ(Px(b, 2, 2), 77);
  VBitmap c;
  c.CloneBmp(&a, 0.5f);
  EXPECT_EQ(c.GetW(), 1);
  c.CloneBmp(&a, 0);
  c.CloneBmp(&a, 1e6f);
  // Scales 0 and 1e6 are refused, so c keeps the 1 x 1 record from the 0.5 clone.
  EXPECT_EQ(c.GetW(), 1);
}

// A bottom-up BMP of w x h at 8, 16 or 24 bits whose picture pixel (x, y)
// (y from the top) carries the value 16 * y + x.
std::vector<std::uint8_t> RampBmp(int w, int h, int bpp) {
  std::vector<std::uint8_t> table;
  // A BMP palette entry is blue, green, red and a spare byte, so index i is blue i and red 255 -
  // i, as RampValue(8, i) packs it.
  for (int i = 0; bpp == 8 && i < 256; ++i) table.insert(table.end(), {std::uint8_t(i), 0, std::uint8_t(255 - i), 0});
  std::vector<std::vector<std::uint8_t>> rows(std::size_t(h), std::vector<std::uint8_t>(std::size_t(w) * bpp / 8, 0));
  for (int k = 0; k < h; ++k) {
    std::uint8_t* row = rows[std::size_t(k)].data();
    for (int x = 0; x < w; ++x) {
      // Stored row k is picture row h - 1 - k because the file is bottom-up.
      const int v = 16 * (h - 1 - k) + x;
      if (bpp == 8) row[x] = std::uint8_t(v);
      if (bpp == 16) zarns::le::Store16(row + 2 * x, std::uint16_t(v));
      // 24-bit pixels are stored blue, green, red, so this writes blue v and red 7, matching
      // RampValue(24, v).
      if (bpp == 24) row[3 * x] = std::uint8_t(v), row[3 * x + 2] = 7;
    }
  }
  // Planes 0: the loaders take the file regardless.
  return zarns::test::BmpFile({.w = w, .h = h, .planes = 0, .bpp = bpp, .fileSize = 0}, table,
                              zarns::test::BmpRows(w, bpp, rows));
}

std::uint16_t RampValue(int bpp, int v) {
  if (bpp == 8) return zarns::px::Pack8(255 - v, 0, v);
  if (bpp == 16) return std::uint16_t(v);
  return zarns::px::Pack8(7, 0, v);
}

TEST_F(Resample, ZoomLoadSubsamplesEveryDepth) {
  for (int bpp : {8, 16, 24}) {
    SCOPED_TRACE(bpp);
    const auto file = RampBmp(8, 6, bpp);
    VBitmap b;
    ASSERT_EQ(b.ZoomLoad(file.data(), file.size(), 0.5f), 0u);
    ASSERT_EQ(b.GetW(), 4);
    ASSERT_EQ(b.GetH(), 3);
    // Every second stored row (from the bottom) and column.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(Px(b, x, y), RampValue(bpp, 16 * (5 - 2 * (2 - y)) + 2 * x)) << x << "," << y;

    // Growing samples the nearest pixel and writes every row.
    VBitmap big;
    ASSERT_EQ(big.ZoomLoad(file.data(), file.size(), 2), 0u);
    ASSERT_EQ(big.GetH(), 12);
    // Column 3 reads picture column 1. Rows 11 and 10 both read picture row 5, and so on up to
    // rows 1 and 0, which read picture row 0.
    for (int y = 0; y < 12; ++y) EXPECT_EQ(Px(big, 3, y), RampValue(bpp, 16 * (5 - (11 - y) / 2) + 1)) << y;

    // A larger existing record reads nothing past the file.
    VBitmap wide(50, 50);
    ASSERT_EQ(wide.ZoomLoad(file.data(), file.size(), 0.25f), 0u);
    EXPECT_EQ(wide.GetW(), 50);
  }
  const auto file = RampBmp(8, 6, 24);
  auto topDown = file;
  // Bytes 22 to 25 hold the BMP info header's signed height. A value of -6 marks a top-down file,
  // which is rejected with bTYP.
  zarns::le::Store32(&topDown[22], std::uint32_t(-6));
  VBitmap b;
  EXPECT_EQ(b.ZoomLoad(topDown.data(), topDown.size(), 0.5f), bTYP);
  for (float bad : {0.0f, -0.5f, NAN}) EXPECT_EQ(b.ZoomLoad(file.data(), file.size(), bad), eERR);
  EXPECT_EQ(b.ZoomLoad(file.data(), file.size() - 1, 0.5f), bFIL);
  EXPECT_EQ(b.ZoomLoad(nullptr, 0.5f), bFIL);
  EXPECT_FALSE(b.IsValid());
}

TEST_F(Resample, ValidAreaAndDepth) {
  VAlphaBitmap b(6, 8);
  b.ClearChannel(0);
  int l = -1, t = -1, r = -1, bo = -1;
  b.DefineValidArea(&l, &t, &r, &bo);
  // With every level at 0 the area is empty: left and top come back as the width and height (6,
  // 8), and right and bottom as 0.
  EXPECT_EQ((std::vector<int>{l, t, r, bo}), (std::vector<int>{6, 8, 0, 0}));
  EXPECT_EQ(b.GetAreaDepth(0, 6, 0, 0), 0);
  b.ChannelLine(5)[2] = 32;
  b.ChannelLine(3)[4] = 1;
  b.ChannelLine(7)[1] = 31;
  b.DefineValidArea(&l, &t, &r, &bo);
  // Any nonzero level counts. The level-1 pixel at (4, 3) sets top 3 and right 4, and the level-31
  // pixel at (1, 7) sets left 1 and bottom 7.
  EXPECT_EQ((std::vector<int>{l, t, r, bo}), (std::vector<int>{1, 3, 4, 7}));
  // Only the level-32 pixel at row 5 gives this depth, even though rows 3 and 7 hold levels 1 and
  // 31.
  EXPECT_EQ(b.GetAreaDepth(0, 6, 0, 0), 5);
  EXPECT_EQ(b.GetAreaDepth(3, 6, 1, 0), 1) << "no opaque pixel in the columns: top";
  EXPECT_EQ(b.GetAreaDepth(-5, 1000, -3, 1000), 5) << "edges are clamped";
  EXPECT_EQ(b.GetAreaDepth(0, 6, 0, 5), 0) << "bottom is exclusive";

  VAlphaBitmap empty(0, 0);
  empty.DefineValidArea(&l, &t, &r, &bo);
  EXPECT_EQ((std::vector<int>{l, t, r, bo}), (std::vector<int>{0, 0, 0, 0}));
  VAlphaBitmap none;
  l = t = 9;
  none.DefineValidArea(&l, &t, &r, &bo);
  // With no record at all, left and top keep the 9 set just before.
  EXPECT_EQ((std::vector<int>{l, t, r, bo}), (std::vector<int>{9, 9, 0, 0}));
}

// The 12-bit key of an RGB565 pixel and its palette entry.
std::uint32_t Key(std::uint16_t p) {
  // Keeps the top four bits of each channel: blue in bits 8 to 11, green in bits 4 to 7 and red in
  // bits 0 to 3. Kit colour blue 0xF0, green 0x10, red 0x20 becomes key 0xF12.
  return ((zarns::px::B5(p) >> 1) << 8) | ((zarns::px::G6(p) >> 2) << 4) | (zarns::px::R5(p) >> 1);
}
std::uint16_t EntryOf(std::uint32_t key) {
  // Turns a key back into a 565 entry with the dropped low bits zero. Key 0xF12 gives red 2 << 12,
  // green 1 << 7 and blue 15 << 1, so 0x209E.
  return std::uint16_t((key & 15) << 12 | ((key >> 4) & 15) << 7 | (key >> 8) << 1);
}
std::uint16_t PixelOfKey(std::uint32_t key) {
  // Builds a pixel whose key is exactly key by shifting each four-bit field up to its 565 channel
  // width.
  return Pack565((key & 15) << 1, ((key >> 4) & 15) << 2, (key >> 8) << 1);
}
int IndexAt(const VAlphaBitmap& b, int x, int y) { return reinterpret_cast<const std::uint8_t*>(b[y])[x]; }

TEST_F(Resample, PaletteOrderFollowsTheExchangeSort) {
  // Keys 1 < 2 < 3 with counts 1, 1, 2: order 3, 2, 1 (not 3, 1, 2).
  VAlphaBitmap src(4, 1);
  Set(src, 0, 0, PixelOfKey(1), 32);
  Set(src, 1, 0, PixelOfKey(2), 20);
  // This pixel is transparent but still counts, which gives key 3 its two uses and the first
  // place.
  Set(src, 2, 0, PixelOfKey(3), 0);
  Set(src, 3, 0, PixelOfKey(3), 5);
  VAlphaBitmap dst(4, 1);  // a 16-bit record is made paletted
  dst.Palette(&src);
  const WORD* pal = dst.GetBmpStruct()->palette;
  ASSERT_NE(pal, nullptr);
  EXPECT_EQ(pal[0], EntryOf(3));
  EXPECT_EQ(pal[1], EntryOf(2));
  EXPECT_EQ(pal[2], EntryOf(1));
  EXPECT_EQ(pal[3], 0) << "positions past the keys are black";
  EXPECT_EQ((std::vector<int>{IndexAt(dst, 0, 0), IndexAt(dst, 1, 0), IndexAt(dst, 2, 0), IndexAt(dst, 3, 0)}),
            (std::vector<int>{2, 1, 0, 0}));
  EXPECT_EQ((std::vector<int>{Level(dst, 0, 0), Level(dst, 1, 0), Level(dst, 3, 0)}), (std::vector<int>{32, 20, 5}));
}

TEST_F(Resample, PaletteMapsKeysBeyond256ToTheNearestEntry) {
  // 300 keys: key k appears 400 - k times, so the sort keeps ascending keys.
  std::vector<std::uint32_t> keys;
  // 13 is odd, so k * 13 mod 4096 gives 300 distinct 12-bit keys. Falling counts then put keys[0]
  // to keys[255] in the first 256 places.
  for (std::uint32_t k = 0; k < 300; ++k) keys.push_back(k * 13 % 4096);
  int total = 0;
  for (std::uint32_t k = 0; k < 300; ++k) total += 400 - int(k);
  VAlphaBitmap src(total, 1);
  int x = 0;
  std::map<std::uint32_t, int> rank;
  for (std::uint32_t k = 0; k < 300; ++k) {
    rank[keys[k]] = int(k);
    for (int n = 0; n < 400 - int(k); ++n) Set(src, x++, 0, PixelOfKey(keys[k]), 32);
  }
  VAlphaBitmap dst;
  dst.Palette(&src);
  const WORD* pal = dst.GetBmpStruct()->palette;
  for (int i = 0; i < 256; ++i) EXPECT_EQ(pal[i], EntryOf(keys[i]));
  x = 0;
  for (std::uint32_t k = 0; k < 300; ++k) {
    const int index = IndexAt(dst, x, 0);
    x += 400 - int(k);
    if (k < 256) {
      EXPECT_EQ(index, int(k));
      continue;
    }
    // The first entry at the least squared distance on 8-bit colours.
    auto rgb = [](std::uint32_t key) { return std::vector<int>{int(key & 15) << 4, int((key >> 4) & 15) << 4, int(key >> 8) << 4}; };
    int best = -1, bestD = 1 << 30;
    for (int e = 0; e < 256; ++e) {
      const auto a = rgb(keys[k]), b = rgb(keys[e]);
      const int d = (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
      if (d < bestD) bestD = d, best = e;
    }
    EXPECT_EQ(index, best) << "key " << keys[k];
  }
}

TEST_F(Resample, PaletteOfItselfAndFromAKitPicture) {
  VAlphaBitmap a;
  Ramp(a, 5, 4);
  // The 20 ramp pixels have at most 20 keys, so each pixel's entry is exactly its own key's.
  a.Palette(&a);
  ASSERT_NE(a.GetBmpStruct()->palette, nullptr);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(a.GetBmpStruct()->palette[IndexAt(a, x, y)], EntryOf(Key(Pack565(x, y, x + y))));

  CxImage img(2, 2, 24);
  BYTE* bottom = img.GetBits(0);
  bottom[0] = 0xF0, bottom[1] = 0x10, bottom[2] = 0x20;  // blue, green, red
  const std::uint8_t plane[4] = {255, 100, 0, 7};
  VAlphaBitmap k;
  ASSERT_EQ(k.LoadCxImageAlphaEx(&img, const_cast<std::uint8_t*>(plane)), 0u);
  const WORD* pal = k.GetBmpStruct()->palette;
  EXPECT_EQ(pal[IndexAt(k, 0, 1)], EntryOf(0xF << 8 | 0x1 << 4 | 0x2)) << "kit row 0 is the bottom row";
  // The plane follows kit row order too. Its bytes 255 and 100 go to the bottom row as levels 32
  // and 12, and bytes 0 and 7 go to the top row as level 0.
  EXPECT_EQ((std::vector<int>{Level(k, 0, 1), Level(k, 1, 1), Level(k, 0, 0), Level(k, 1, 0)}),
            (std::vector<int>{32, 12, 0, 0}));
  CxImage grey(2, 2, 8);
  EXPECT_EQ(k.LoadCxImageAlphaEx(&grey, const_cast<std::uint8_t*>(plane)), fRED);
  EXPECT_EQ(k.LoadCxImageAlphaEx(nullptr, const_cast<std::uint8_t*>(plane)), fRED);
  EXPECT_EQ(k.LoadCxImageAlphaEx(&img, nullptr), fRED);
}

}  // namespace
