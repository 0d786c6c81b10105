// The octree colour quantiser.
#include "media/octree_quantizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "memmgr/memmgr.h"
#include "platform/cximage.h"

namespace {

// The caller owns what the quantiser hands out.
struct Results {
  explicit Results(ZOctreeQuantizer& q) : q(q) {}
  // Runs once the test body ends and frees the palette and index buffers the quantiser still
  // holds. Tests that hand the quantiser their own index buffer set q.indices to nullptr first, so
  // that buffer never reaches MemFree.
  ~Results() {
    MemFree(q.palette);
    MemFree(q.indices);
  }
  ZOctreeQuantizer& q;
};

TEST(OctreeQuantizer, TwoColoursGiveTwoLeavesInDepthFirstOrder) {
  const std::vector<WORD> pixels = {0xFFFF, 0x0000, 0xFFFF, 0x0000, 0xFFFF, 0xFFFF};  // 3 x 2, pitch 6
  ZOctreeQuantizer q;
  Results r(q);
  q.Quantize(pixels.data(), 3, 2, 6);
  EXPECT_EQ(q.leafCount, 2);
  ASSERT_EQ(q.paletteCount, 2);
  EXPECT_EQ(q.palette[0], 0x0000);
  // White keeps every bit but the lowest green one: 0xFFFF with bit 5 (0x0020) cleared is 0xFFDF.
  // Black, the first leaf in depth-first order, takes index 0.
  EXPECT_EQ(q.palette[1], 0xFFDF);
  for (int i = 2; i < 256; ++i) ASSERT_EQ(q.palette[i], 0);
  EXPECT_EQ(std::vector<BYTE>(q.indices, q.indices + 6), (std::vector<BYTE>{1, 0, 1, 0, 1, 1}));
}

TEST(OctreeQuantizer, TheLowestGreenBitIsDropped) {
  const std::vector<WORD> pixels = {0x07E0, 0x07C0, 0x07E0, 0x07C0};  // rows of 1 in a pitch of 4 bytes
  ZOctreeQuantizer q;
  Results r(q);
  // With width 1 and a 4-byte pitch, only pixels[0] and pixels[2] are read, and both are 0x07E0.
  // The 0x07C0 words are row padding, so the single entry is 0x07E0 with bit 5 cleared.
  q.Quantize(pixels.data(), 1, 2, 4);
  EXPECT_EQ(q.leafCount, 1);
  EXPECT_EQ(q.paletteCount, 1);
  EXPECT_EQ(q.palette[0], 0x07C0);
}

std::vector<WORD> DistinctColours(int n) {
  std::vector<WORD> v;
  for (int i = 0; i < n; ++i) {
    const int c = i * 97 % 32768;  // distinct 15-bit colours
    // Red goes to bits 11 to 15, the five green bits to bits 6 to 10 and blue to bits 0 to 4,
    // which leaves bit 5 clear. No two colours can then merge when that bit is dropped. For i = 1,
    // c = 97 gives green 3 and blue 1, so the pixel is 0x00C1.
    v.push_back(WORD((c >> 10) << 11 | ((c >> 5) & 31) << 6 | (c & 31)));
  }
  return v;
}

TEST(OctreeQuantizer, ReducesOnlyFrom256Leaves) {
  for (int n : {255, 256, 1000}) {
    SCOPED_TRACE(n);
    const std::vector<WORD> pixels = DistinctColours(n);
    ZOctreeQuantizer q;
    Results r(q);
    q.Quantize(pixels.data(), n, 1, 2 * n);
    // 255 distinct colours stay under the limit, so each one becomes its own leaf and entry. 256
    // and 1000 colours must be cut to at most 255 leaves, with one entry per leaf.
    if (n == 255) {
      EXPECT_EQ(q.leafCount, 255);
      EXPECT_EQ(q.paletteCount, 255);
      std::set<WORD> entries(q.palette, q.palette + 255);
      EXPECT_EQ(entries, std::set<WORD>(pixels.begin(), pixels.end())) << "unreduced leaves keep their colours";
    } else {
      EXPECT_LE(q.leafCount, 255);
      EXPECT_EQ(q.paletteCount, q.leafCount);
    }
    EXPECT_EQ(q.palette[255], 0);
    for (int i = 0; i < n; ++i) ASSERT_LT(q.indices[i], q.paletteCount);
  }
}

TEST(OctreeQuantizer, RandomPicturesMapEveryPixelToItsLeaf) {
  std::mt19937 rng(7);
  std::vector<WORD> pixels(64 * 48);
  for (WORD& p : pixels) p = WORD(rng());
  ZOctreeQuantizer q;
  Results r(q);
  q.Quantize(pixels.data(), 64, 48, 128);
  ASSERT_GT(q.paletteCount, 0);
  ASSERT_LE(q.paletteCount, 255);
  // A pixel's entry shares the top bits its leaf stands for: at least the
  // top bit of each component.
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    ASSERT_LT(q.indices[i], q.paletteCount);
    const WORD e = q.palette[q.indices[i]], p = pixels[i];
    // Bits 15, 10 and 4 are the top bits of red, green and blue.
    EXPECT_EQ(e >> 15, p >> 15);
    EXPECT_EQ((e >> 10) & 1, (p >> 10) & 1);
    EXPECT_EQ((e >> 4) & 1, (p >> 4) & 1);
  }
}

TEST(OctreeQuantizer, KitPicturesAreMappedTopRowFirst) {
  CxImage img(2, 2, 24);
  BYTE* top = img.GetBits(1);
  top[0] = 0, top[1] = 255, top[2] = 0;  // blue 0, green 255, red 0
  BYTE out[2 * 5];
  std::fill(std::begin(out), std::end(out), 0xEE);
  // Indices go into out at 5 bytes per row. With no palette buffer given, the quantiser makes its
  // own palette, which Results frees.
  ZOctreeQuantizer q(out, nullptr, 5);
  Results r(q);
  q.Quantize(&img);
  ASSERT_EQ(q.paletteCount, 2);
  EXPECT_EQ(q.palette[0], 0x0000);
  EXPECT_EQ(q.palette[1], 0x07C0);
  // The top row (kit row 1, pure green) comes out first as 1, 0, and each row's last three bytes
  // keep their 0xEE.
  EXPECT_EQ((std::vector<BYTE>(out, out + 10)), (std::vector<BYTE>{1, 0, 0xEE, 0xEE, 0xEE, 0, 0, 0xEE, 0xEE, 0xEE}));
  q.indices = nullptr;  // the caller's buffer
}

TEST(OctreeQuantizer, EmptyOrOtherPicturesGiveAnEmptyPalette) {
  {
    ZOctreeQuantizer q;
    Results r(q);
    q.Quantize(static_cast<const WORD*>(nullptr), 0, 0, 0);
    EXPECT_EQ(q.paletteCount, 0);
    ASSERT_NE(q.palette, nullptr);
    EXPECT_EQ(q.palette[0], 0);
    EXPECT_EQ(q.indices, nullptr);
  }
  CxImage grey(4, 4, 8), empty;
  for (CxImage* img : {&grey, &empty, static_cast<CxImage*>(nullptr)}) {
    BYTE out[16] = {};
    ZOctreeQuantizer q(out, nullptr, 4);
    Results r(q);
    q.Quantize(img);
    EXPECT_EQ(q.paletteCount, 0);
    q.indices = nullptr;
  }
}

TEST(OctreeQuantizer, FailedAllocationsAbandonThePicture) {
  const std::vector<WORD> pixels = DistinctColours(300);
  for (std::uint64_t n : {2u, 50u, 400u}) {
    SCOPED_TRACE(n);
    memmgr::ResetStats();
    {
      ZOctreeQuantizer q;
      Results r(q);
      memmgr::FailureScope scope;
      memmgr::FailNth(n);
      q.Quantize(pixels.data(), 300, 1, 600);
      EXPECT_LE(q.paletteCount, 255);
    }
    const auto s = memmgr::GetStats();
    // Whichever allocation is made to fail, everything allocated since ResetStats has been freed
    // once the scope closes.
    EXPECT_EQ(s.allocations, s.frees);
  }
}

}  // namespace
