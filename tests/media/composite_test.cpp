// Compositing: blends and stamps by level, placement and clipping, grey
// copies, MixColor, refusals, and the cross-fade through the weight masks
// (made here as TGA files), with tiling and the unload of the masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/library.h"
#include "memmgr/memmgr.h"
#include "support/picture_bytes.h"
#include "support/temp_dir.h"
#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"

namespace {

using zarns::test::ScopedCwd;
using zarns::test::TempDir;

constexpr WORD Pix(unsigned r, unsigned g, unsigned b) { return WORD(r << 11 | g << 5 | b); }
std::array<unsigned, 3> Fields(WORD p) { return {unsigned(p >> 11) & 31u, unsigned(p >> 5) & 63u, p & 31u}; }

WORD At(const VBitmap& b, int x, int y) { return WORD(b[y][x]); }

// A w x h bitmap whose pixel at (c, r) is (c << 8) | r, so reads show where they came from.
template <class T = VBitmap>
void FillCoords(T& b) {
  for (int r = 0; r < b.GetH(); ++r)
    for (int c = 0; c < b.GetW(); ++c) b[r][c] = VPixel::FromRaw(WORD(c << 8 | r));
}

void SetLevels(VAlphaBitmap& b, BYTE level) { b.ClearChannel(level); }

TEST(Composite, BlendByLevelTable) {
  struct Case {
    BYTE level;
    WORD dst, src, blended, blanked;
  };
  const WORD white = Pix(31, 63, 31), black = 0, grey = Pix(10, 20, 30);
  const Case cases[] = {
      {16, black, white, Pix(15, 31, 15), Pix(15, 31, 15)},
      {32, black, white, white, 0},
      {40, grey, white, white, 0},  // above the model: counts as 32
      {0, grey, white, grey, grey},
      {8, grey, white, Pix((10 * 24 + 31 * 8) >> 5, (20 * 24 + 63 * 8) >> 5, (30 * 24 + 31 * 8) >> 5),
       Pix(15, 30, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.level));
    VAlphaBitmap src(1, 1);
    src[0][0] = VPixel::FromRaw(c.src);
    src.ClearChannel(c.level);
    VBitmap a(1, 1), b(1, 1);
    a[0][0] = b[0][0] = VPixel::FromRaw(c.dst);
    a.AddTGAToBmp(0, 0, &src);
    b.AddBlankToBmpWhenTGAAlphaIs1(0, 0, &src);
    EXPECT_EQ(At(a, 0, 0), c.blended);
    EXPECT_EQ(At(b, 0, 0), c.blanked);
  }
}

TEST(Composite, WholeSourcePlacementAndClipping) {
  VBitmap src(10, 8);
  FillCoords(src);
  struct Case {
    int x, y;
    int firstCol, firstRow;  // source pixel landing on the destination's (x', y') below
    int dx, dy;
    int cols, rows;  // size of the changed area
  };
  const Case cases[] = {
      {-3, 0, 3, 0, 0, 0, 7, 8},  {0, -2, 0, 2, 0, 0, 10, 6},  {5, 4, 0, 0, 5, 4, 10, 8},
      {14, 10, 0, 0, 14, 10, 6, 6},  // cut at the right and bottom edges
      {-9, -7, 9, 7, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    VBitmap dst(20, 16);
    dst.Clear(VPixel::FromRaw(0xFFFF));
    dst.AddBmp(c.x, c.y, &src, 10, 8);
    int changed = 0;
    for (int r = 0; r < 16; ++r)
      for (int col = 0; col < 20; ++col) changed += At(dst, col, r) != 0xFFFF;
    EXPECT_EQ(changed, c.cols * c.rows);
    EXPECT_EQ(At(dst, c.dx, c.dy), WORD(c.firstCol << 8 | c.firstRow));
    EXPECT_EQ(At(dst, c.dx + c.cols - 1, c.dy + c.rows - 1),
              WORD((c.firstCol + c.cols - 1) << 8 | (c.firstRow + c.rows - 1)));
  }
  // Wholly outside: nothing, whichever form.
  VAlphaBitmap asrc(10, 8);
  FillCoords(asrc);
  SetLevels(asrc, 32);
  for (auto [x, y] : {std::pair{20, 0}, {0, 16}, {-10, 0}, {0, -8}, {INT32_MIN, INT32_MIN}, {INT32_MAX, 0}}) {
    VAlphaBitmap dst(20, 16);
    dst.Clear(VPixel::FromRaw(0xFFFF));
    dst.ClearChannel(5);
    dst.AddBmp(x, y, &src, 10, 8);
    dst.AddTGAToBmp(x, y, &asrc);
    dst.AddBlankToBmpWhenTGAAlphaIs1(x, y, &asrc);
    dst.AddTGA(x, y, &asrc, 10, 8);
    for (int r = 0; r < 16; ++r)
      for (int col = 0; col < 20; ++col) {
        ASSERT_EQ(At(dst, col, r), 0xFFFF);
        ASSERT_EQ(dst.ChannelLine(r)[col], 5);
      }
  }
}

TEST(Composite, StampTakesPixelAndLevelWhereTheSourceShows) {
  VAlphaBitmap src(3, 1), dst(4, 1);
  src[0][0] = VPixel::FromRaw(0x1111);
  src[0][1] = VPixel::FromRaw(0x2222);
  src[0][2] = VPixel::FromRaw(0x3333);
  const BYTE levels[3] = {0, 17, 32};
  for (int c = 0; c < 3; ++c) src.ChannelLine(0)[c] = levels[c];
  dst.Clear(VPixel::FromRaw(0xAAAA));
  dst.ClearChannel(9);
  dst.AddTGA(1, 0, &src, 3, 1);
  EXPECT_EQ(At(dst, 1, 0), 0xAAAA);
  EXPECT_EQ(dst.ChannelLine(0)[1], 9);
  EXPECT_EQ(At(dst, 2, 0), 0x2222);
  EXPECT_EQ(dst.ChannelLine(0)[2], 17);
  EXPECT_EQ(At(dst, 3, 0), 0x3333);
  EXPECT_EQ(dst.ChannelLine(0)[3], 32);
}

TEST(Composite, RefusedBitmapsChangeNothing) {
  VBitmap plain(4, 4), paletted(4, 4, 1), empty;
  VAlphaBitmap alpha(4, 4), alphaPaletted(4, 4, 1), alphaEmpty;
  plain.Clear(VPixel::FromRaw(0x1234));
  alpha.Clear(VPixel::FromRaw(0x1234));
  alpha.ClearChannel(32);
  VBitmap* sources[] = {nullptr, &paletted, &empty, &alphaPaletted, &alphaEmpty};
  for (VBitmap* s : sources) {
    plain.AddBmp(0, 0, s, 4, 4);
    plain.AddBmp(0, 0, s, 0, 0, 4, 4, &alpha);
    auto* as = static_cast<VAlphaBitmap*>(s == &paletted || s == &empty ? nullptr : s);
    plain.AddTGAToBmp(0, 0, as);
    plain.AddBlankToBmpWhenTGAAlphaIs1(0, 0, as);
    alpha.AddTGA(0, 0, as, 4, 4);
    alpha.AddTGA(0, 0, as, 0, 0, 4, 4, nullptr);
    alpha.Gray(as);
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(At(plain, c, r), 0x1234);
      EXPECT_EQ(At(alpha, c, r), 0x1234);
    }
  // Paletted or empty destinations are left alone too.
  for (VBitmap* d : {static_cast<VBitmap*>(&paletted), &empty}) {
    d->AddBmp(0, 0, &plain, 4, 4);
    d->AddTGAToBmp(0, 0, &alpha);
    d->MixColor(0);
  }
  alphaPaletted.AddTGA(0, 0, &alpha, 4, 4);
  alphaEmpty.AddTGA(0, 0, &alpha, 4, 4);
  EXPECT_EQ(paletted.GetBmpStruct()->palette != nullptr, true);
  EXPECT_FALSE(empty.IsValid());
}

TEST(Composite, GrayTableCopiesLevelsAndReadsASnapshotOfItself) {
  const std::pair<WORD, WORD> table[] = {{Pix(31, 63, 31), Pix(31, 62, 31)},
                                         {Pix(31, 0, 0), Pix(9, 18, 9)},
                                         {Pix(0, 63, 0), Pix(18, 37, 18)},
                                         {Pix(0, 0, 31), Pix(3, 6, 3)}};
  VAlphaBitmap src(4, 1);
  for (int c = 0; c < 4; ++c) {
    src[0][c] = VPixel::FromRaw(table[c].first);
    src.ChannelLine(0)[c] = BYTE(c * 10);
  }
  VAlphaBitmap dst(1, 1);
  dst.Gray(&src);
  ASSERT_EQ(dst.GetW(), 4);
  ASSERT_EQ(dst.GetH(), 1);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(At(dst, c, 0), table[c].second) << c;
    EXPECT_EQ(dst.ChannelLine(0)[c], c * 10);
  }
  // Of itself, and of a view of itself: the re-creation releases the pixels
  // read, so a copy is read (ASan would see the use after free).
  src.Gray(&src);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(At(src, c, 0), table[c].second) << c;
  VAlphaBitmap big(6, 3);
  big.Clear(VPixel::FromRaw(Pix(31, 0, 0)));
  big.ClearChannel(20);
  VAlphaBitmap view(big, 1, 1, 3, 2);
  big.Gray(&view);
  EXPECT_EQ(big.GetW(), 3);
  EXPECT_EQ(big.GetH(), 2);
  EXPECT_EQ(At(big, 2, 1), Pix(9, 18, 9));
  EXPECT_EQ(big.ChannelLine(1)[2], 20);

  // Out of memory: nothing (the copy) or nothing more (the re-creation).
  memmgr::FailureScope guard;
  for (int nth : {1, 2}) {
    VAlphaBitmap d(2, 2);
    d.Clear(VPixel::FromRaw(0x0F0F));
    memmgr::FailNth(std::uint64_t(nth));
    d.Gray(&dst);
    memmgr::ClearFailures();
    if (nth == 1) {
      EXPECT_EQ(At(d, 0, 0), 0x0F0F);
    }
  }
}

TEST(Composite, MixColorFillsOnlyTheBitmapsOwnPixels) {
  VBitmap parent(6, 4);
  parent.Clear(VPixel::FromRaw(0x1234));
  VBitmap view(parent, 1, 1, 3, 2);
  view.MixColor(0x123456);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 6; ++c) {
      const bool inside = c >= 1 && c <= 3 && r >= 1 && r <= 2;
      EXPECT_EQ(At(parent, c, r), inside ? 0xC8C8 : 0x1234) << c << "," << r;
    }
  EXPECT_EQ(Fields(0xC8C8), (std::array<unsigned, 3>{25, 6, 8}));
  parent.MixColor(0);
  EXPECT_EQ(At(parent, 0, 0), 0xC8C8);
}

// ---- The masked forms ----

// Weights by mask row: 0 and 4..7 take the source (31, 0), 1 keeps the
// destination (0, 31), 2 the mean (10, 10), 3 has both at 0.
constexpr unsigned kA[8] = {31, 0, 10, 0, 31, 31, 31, 31};
constexpr unsigned kB[8] = {0, 31, 10, 0, 0, 0, 0, 0};

// An uncompressed 32-bit TGA, bottom row first, opaque, red = weight << 3.
std::string MaskTga(const unsigned (&weight)[8]) {
  std::vector<std::uint8_t> pixels;
  for (int stored = 0; stored < 8; ++stored)
    for (int c = 0; c < 8; ++c) pixels.insert(pixels.end(), {0, 0, std::uint8_t(weight[7 - stored] << 3), 0xFF});
  const std::vector<std::uint8_t> t = zarns::test::TgaFile(2, 32, 8, 8, 8, pixels);
  return std::string(t.begin(), t.end());
}

class MaskedComposite : public ::testing::Test {
 protected:
  MaskedComposite() : cwd_(dir_.path()) {
    dir_.Write("data/Alpha/Sour_alpha1.tga", MaskTga(kA));
    dir_.Write("data/Alpha/Dec_alpha1.tga", MaskTga(kB));
  }
  TempDir dir_;
  ScopedCwd cwd_;
  VAlphaBitmap on_;  // any non-null mask switches the fade on
};

TEST_F(MaskedComposite, WeightsFromTheRedFieldAndRegionCutToTheMasks) {
  VBitmap src(30, 30), dst(30, 30);
  src.Clear(VPixel::FromRaw(Pix(31, 63, 31)));
  dst.Clear(VPixel::FromRaw(Pix(0, 1, 2)));
  dst.AddBmp(0, 0, &src, 0, 0, 20, 20, nullptr);
  EXPECT_EQ(At(dst, 0, 0), Pix(0, 1, 2));

  dst.AddBmp(3, 2, &src, 0, 0, 20, 20, &on_);
  int changed = 0;
  for (int r = 0; r < 30; ++r)
    for (int c = 0; c < 30; ++c) changed += At(dst, c, r) != Pix(0, 1, 2);
  EXPECT_EQ(changed, 8 * 6);  // 8 x 8 at (3, 2), less the two rows that keep the destination
  EXPECT_EQ(At(dst, 3, 2), Pix(31, 63, 31));      // a = 31, b = 0
  EXPECT_EQ(At(dst, 10, 3), Pix(0, 1, 2));        // a = 0, b = 31
  EXPECT_EQ(At(dst, 4, 4), Pix(15, 32, 16));      // a = b: truncated mean
  EXPECT_EQ(At(dst, 5, 5), Pix(0, 1, 2));         // a = b = 0: kept
  EXPECT_EQ(At(dst, 10, 9), Pix(31, 63, 31));
  EXPECT_EQ(At(dst, 11, 9), Pix(0, 1, 2));        // beyond the masks' width
  EXPECT_EQ(At(dst, 10, 10), Pix(0, 1, 2));       // beyond their height
}

TEST_F(MaskedComposite, SourceTilesWithANonNegativeModulo) {
  VBitmap src(4, 3);
  FillCoords(src);
  struct Case {
    int x, y, sx, sy, w, h;
    int dx, dy;          // a destination pixel
    int srcCol, srcRow;  // the source pixel it shows (-1: untouched)
  };
  const Case cases[] = {
      {0, 0, 0, 0, 8, 8, 5, 4, 1, 1},      // region column 5 reads column 1, row 4 reads row 1
      {0, 0, -1, -2, 8, 8, 0, 0, 3, 1},    // negative offsets wrap from the end
      {-2, 0, 0, 0, 8, 8, 0, 0, 2, 0},     // a negative x moves into the source
      {-2, 0, 0, 0, 8, 8, 6, 0, -1, -1},   // ... and shortens the region
      {0, -3, 0, 0, 8, 8, 0, 0, 0, 0},     // a negative y moves rows (3 mod 3 = 0)
      {26, 0, 0, 0, 8, 8, 29, 0, 3, 0},    // cut at the destination's right edge
      {0, 0, 0x7FFFFFFF, 0x7FFFFFFF, 8, 8, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " from " << c.sx << "," << c.sy);
    VBitmap dst(30, 30);
    dst.Clear(VPixel::FromRaw(0xFFFF));
    dst.AddBmp(c.x, c.y, &src, c.sx, c.sy, c.w, c.h, &on_);
    EXPECT_EQ(At(dst, c.dx, c.dy), c.srcCol < 0 ? 0xFFFF : WORD(c.srcCol << 8 | c.srcRow));
  }
}

TEST_F(MaskedComposite, AlphaFormFadesWithoutLevelsOrStampsWithoutTiling) {
  VAlphaBitmap src(4, 3);
  FillCoords(src);
  src.ClearChannel(32);
  src.ChannelLine(0)[3] = 0;  // a hole

  VAlphaBitmap faded(10, 10);
  faded.Clear(VPixel::FromRaw(0xFFFF));
  faded.ClearChannel(7);
  faded.AddTGA(0, 0, &src, 0, 0, 8, 8, &on_);
  EXPECT_EQ(At(faded, 5, 4), WORD(1 << 8 | 1));
  EXPECT_EQ(At(faded, 3, 0), WORD(3 << 8 | 0));  // the level is not consulted
  EXPECT_EQ(faded.ChannelLine(4)[5], 7);         // nor changed

  VAlphaBitmap stamped(10, 10);
  stamped.Clear(VPixel::FromRaw(0xFFFF));
  stamped.ClearChannel(7);
  stamped.AddTGA(1, 0, &src, 2, 0, 8, 8, nullptr);  // columns 2 and 3 only
  EXPECT_EQ(At(stamped, 1, 4), WORD(2 << 8 | 1));   // rows wrap
  EXPECT_EQ(stamped.ChannelLine(4)[1], 32);
  EXPECT_EQ(At(stamped, 2, 4), WORD(3 << 8 | 1));
  EXPECT_EQ(At(stamped, 2, 0), 0xFFFF);  // level 0 in the source: untouched
  EXPECT_EQ(stamped.ChannelLine(0)[2], 7);
  EXPECT_EQ(At(stamped, 3, 4), 0xFFFF);  // past the source's width: skipped
  stamped.AddTGA(0, 0, &src, -1, 0, 8, 8, nullptr);  // column -1 skipped
  EXPECT_EQ(At(stamped, 0, 1), 0xFFFF);
  EXPECT_EQ(At(stamped, 1, 1), WORD(0 << 8 | 1));
}

TEST_F(MaskedComposite, MasksAreReleasedAtUnloadAndMissingFilesChangeNothing) {
  VBitmap src(4, 4), dst(8, 8);
  src.Clear(VPixel::FromRaw(0x0F0F));
  dst.Clear(VPixel::FromRaw(0));
  dst.AddBmp(0, 0, &src, 0, 0, 8, 8, &on_);
  EXPECT_EQ(At(dst, 0, 0), 0x0F0F);

  std::vector<std::string> steps;
  static std::vector<std::string>* seen;
  seen = &steps;
  zarns::SetUnloadTraceForTest([](const char* step) { seen->push_back(step); });
  zarns::ReleaseLibraryStatics();
  zarns::SetUnloadTraceForTest(nullptr);
  zarns::BuildLibraryStatics();
  EXPECT_GE(std::count(steps.begin(), steps.end(), "first-use static"), 1);

  // Loaded again on the next call, now from nothing: empty masks, no change.
  std::filesystem::remove_all(dir_ / "data");
  dst.Clear(VPixel::FromRaw(0));
  dst.AddBmp(0, 0, &src, 0, 0, 8, 8, &on_);
  EXPECT_EQ(At(dst, 0, 0), 0);
  VAlphaBitmap adst(8, 8), asrc(4, 4);
  adst.Clear(VPixel::FromRaw(0));
  asrc.Clear(VPixel::FromRaw(0x0F0F));
  asrc.ClearChannel(32);
  adst.AddTGA(0, 0, &asrc, 0, 0, 8, 8, nullptr);
  EXPECT_EQ(At(adst, 0, 0), 0);
}

}  // namespace
