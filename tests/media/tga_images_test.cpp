// TGA readers and writer of alpha bitmaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/pixel565.h"
#include "media/tga_encoder.h"
#include "memmgr/memmgr.h"
#include "support/bitmap_fixture.h"
#include "support/image_tools.h"
#include "support/picture_bytes.h"
#include "support/temp_dir.h"
#include "zarns/alphabitmap.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zarns::test::TgaFile;

// n 32-bit pixels b, g, r, a counting up from seed.
Bytes Pixels32(int n, int seed) {
  // Each pixel adds four bytes, and the uint8_t casts wrap v * 3 and v * 7 modulo 256. With seed
  // 10 the first pixel is 10, 30, 70, 255 and the second is 11, 33, 77, 255, which are the colours
  // RowOrderFollowsTheDescriptor checks through Pack8(70, 30, 10) and Pack8(77, 33, 11).
  Bytes p;
  for (int i = 0; i < n; ++i) {
    const int v = seed + i;
    p.insert(p.end(), {std::uint8_t(v), std::uint8_t(v * 3), std::uint8_t(v * 7), 255});
  }
  return p;
}

// The bitmap is indexed row first, so both helpers take x, y and swap them. Px reads the raw
// 16-bit colour and Level reads the alpha channel byte of the same pixel.
std::uint16_t Px(const VAlphaBitmap& b, int x, int y) { return b[y][x]; }
int Level(const VAlphaBitmap& b, int x, int y) { return b.ChannelLine(y)[x]; }

// SaverRefusals reads the log member, which comes from BitmapFixture.
class TgaImages : public zarns::test::BitmapFixture {};

TEST_F(TgaImages, SavedBytesFollowTheWideningAndAlphaRules) {
  // The first two pixels share a colour and differ only in level, 32 against 31. The rule checked
  // at the end of RoundTripsWithImageMagick turns these into alpha 255 and 31 * 8 = 248.
  VAlphaBitmap b(3, 1);
  b[0][0] = VPixel::FromRaw(0x0821), b.ChannelLine(0)[0] = 32;
  b[0][1] = VPixel::FromRaw(0x0821), b.ChannelLine(0)[1] = 31;
  b[0][2] = VPixel::FromRaw(0x0000), b.ChannelLine(0)[2] = 0;
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  // The encoder allocates the buffer and hands it to the caller, who releases it with std::free.
  ASSERT_EQ(zarns::tga::EncodeAlphaBitmap(b, &bytes, &size), 0u);
  const Bytes expected = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 0, 32, 8,
                          0x0F, 0x07, 0x0F, 0xFF, 0x0F, 0x07, 0x0F, 0xF8, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(bytes, bytes + size), expected);
  std::free(bytes);

  zarns::test::TempDir dir;
  ASSERT_EQ(b.SaveTGA((dir / "a.tga").c_str()), 0u);
  EXPECT_EQ(zarns::test::ReadBytes(dir / "a.tga"), expected) << "the file holds the same bytes";
  dir.Mkdir("Out");
  // The path uses backslashes and a lower-case "out" for the folder made as "Out". The file must
  // still land in Out/b.tga with the same bytes.
  ASSERT_EQ(b.SaveTGA((dir.path() + "\\out\\b.tga").c_str()), 0u);
  EXPECT_EQ(zarns::test::ReadBytes(dir / "Out/b.tga"), expected) << "a Windows path finds its folder";
}

TEST_F(TgaImages, SaverRefusals) {
  zarns::test::TempDir dir;
  const std::string path = dir / "x.tga";
  EXPECT_EQ(VAlphaBitmap().SaveTGA(path.c_str()), bNUL);
  EXPECT_EQ(VAlphaBitmap(2, 2, 1).SaveTGA(path.c_str()), bTYP) << "a paletted bitmap";
  EXPECT_EQ(VAlphaBitmap(65536, 1).SaveTGA(path.c_str()), bTYP) << "wider than the format";
  VAlphaBitmap ok(1, 1);
  EXPECT_EQ(ok.SaveTGA((dir / "no/such/dir.tga").c_str()), fOPN);
  // Only the missing-folder refusal is expected to log, with errno 2. The /dev/full save comes
  // after this read, so its log is not checked.
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Can't open the file:" + dir / "no/such/dir.tga" + ", errno:2"), std::string::npos);
  // A device is not a file to replace (failed writes: savers_test.cpp).
  EXPECT_EQ(ok.SaveTGA("/dev/full"), fOPN);
}

TEST_F(TgaImages, RowOrderFollowsTheDescriptorAndRefusalsKeepTheBitmap) {
  const Bytes pixels = Pixels32(4, 10);  // 2 x 2
  struct Case {
    int type, bpp, descriptor;
    DWORD result;
    int firstStoredRow;  // bitmap row of the first stored row
  };
  // Descriptor 0x28 sets the top-first bit, so the first stored row is bitmap row 0. Descriptor
  // 0x08 stores the bottom row first, so it lands in row 1. Other descriptor bits, 16-bit pixels
  // and image types 1, 3 and 9 are all refused with bTYP.
  const Case cases[] = {
      {2, 32, 0x28, 0, 0},    {2, 32, 0x08, 0, 1},     {2, 32, 0x48, bTYP, -1}, {2, 32, 0x88, bTYP, -1},
      {2, 16, 0x00, bTYP, -1}, {9, 24, 0x00, bTYP, -1}, {3, 24, 0x00, bTYP, -1}, {1, 32, 0x08, bTYP, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " bpp " << c.bpp << " desc " << c.descriptor);
    VAlphaBitmap b(5, 5);
    // The record pointer is kept to show that a refused load neither frees nor replaces the old 5
    // x 5 bitmap.
    const void* record = b.GetData();
    const Bytes file = TgaFile(c.type, c.bpp, c.descriptor, 2, 2, pixels);
    ASSERT_EQ(b.LoadTGA(file.data(), file.size(), 1), c.result);
    if (c.result != 0) {
      EXPECT_EQ(b.GetData(), record);
      EXPECT_EQ(b.GetW(), 5);
      continue;
    }
    ASSERT_EQ(b.GetW(), 2);
    // The first stored pixel has seed 10, so it holds 10, 30, 70 in b, g, r order and alpha 255,
    // which gives level 32.
    EXPECT_EQ(Px(b, 0, c.firstStoredRow), zarns::px::Pack8(70, 30, 10));
    EXPECT_EQ(Px(b, 1, c.firstStoredRow), zarns::px::Pack8(77, 33, 11));
    EXPECT_EQ(Level(b, 0, c.firstStoredRow), 32);
  }
}

TEST_F(TgaImages, RunsCrossRowEndsAndAlphaDecidesTheConversion) {
  // 3 x 2, bottom row first: a run of 4 (alpha 0, colour not 0), then a raw
  // packet of 2: alpha 255 and alpha 100.
  const Bytes file = TgaFile(10, 32, 8, 3, 2, {0x83, 9, 9, 9, 0, 0x01, 10, 20, 30, 255, 200, 100, 50, 100});
  for (int flag : {0, 1}) {
    VAlphaBitmap b;
    ASSERT_EQ(b.LoadTGA(file.data(), file.size(), flag), 0u);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(Px(b, x, 1), 0) << "alpha 0 gives colour 0";
    EXPECT_EQ(Px(b, 0, 0), 0);
    EXPECT_EQ(Level(b, 0, 0), 0) << "the run goes on in the next stored row";
    EXPECT_EQ(Px(b, 1, 0), zarns::px::Pack8(30, 20, 10));
    EXPECT_EQ(Level(b, 1, 0), 32);
    std::uint8_t a = 100;
    EXPECT_EQ(Px(b, 2, 0), zarns::px::ConvertPixel(50, 100, 200, &a, flag != 0));
    // Alpha 100 stores level 12 under either flag; only the colour conversion depends on the flag.
    EXPECT_EQ(Level(b, 2, 0), 12);
  }
  // With flag 0 the colour is capped by the alpha, with 1 it is scaled twice.
  VAlphaBitmap p, s;
  // These calls use the overload that takes no length.
  ASSERT_EQ(p.LoadTGA(file.data(), 0), 0u);
  ASSERT_EQ(s.LoadTGA(file.data(), 1), 0u);
  EXPECT_NE(Px(p, 2, 0), Px(s, 2, 0));
}

TEST_F(TgaImages, ScaledFormSamplesStoredRowsAndColumns) {
  // 5 x 3 bottom row first; pixel value 10 * stored row + column.
  Bytes pixels;
  for (int k = 0; k < 3; ++k)
    for (int x = 0; x < 5; ++x) pixels.insert(pixels.end(), {std::uint8_t(10 * k + x), 0, 0, 255});
  const Bytes file = TgaFile(2, 32, 8, 5, 3, pixels);
  VAlphaBitmap b;
  // A factor of 0.5 truncates 5 x 3 to 2 x 1. The single target row samples the top source row,
  // which is stored row 2.
  ASSERT_EQ(b.LoadTGA(file.data(), file.size(), 0.5f), 0u);
  ASSERT_EQ(b.GetW(), 2);
  ASSERT_EQ(b.GetH(), 1);
  // Source row 0 is stored row 2: columns 0 and 2, five pixels a row.
  EXPECT_EQ(Px(b, 0, 0), zarns::px::Pack8(0, 0, 20));
  EXPECT_EQ(Px(b, 1, 0), zarns::px::Pack8(0, 0, 22));

  // Above 1 every target pixel is the nearest source pixel.
  ASSERT_EQ(b.LoadTGA(file.data(), file.size(), 2.0f), 0u);
  ASSERT_EQ(b.GetW(), 10);
  ASSERT_EQ(b.GetH(), 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) {
      ASSERT_EQ(Px(b, x, y), zarns::px::Pack8(0, 0, 10 * (2 - y / 2) + x / 2)) << x << "," << y;
      ASSERT_EQ(Level(b, x, y), 32);
    }

  // Zero, negative, NaN, infinite and oversized factors are all refused with bTYP, and the 10 x 6
  // bitmap stays as it was.
  for (float bad : {0.0f, -1.0f, NAN, INFINITY, 20000.0f}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(b.LoadTGA(file.data(), file.size(), bad), bTYP);
    EXPECT_EQ(b.GetW(), 10) << "the bitmap is left as it was";
  }
  EXPECT_EQ(b.LoadTGA(static_cast<const void*>(nullptr), 0.5f), fRED);

  // 24-bit pictures ignore the factor and key out their first pixel's colour.
  const Bytes keyed = TgaFile(2, 24, 0, 3, 1, {1, 2, 3, 4, 5, 6, 1, 2, 3});
  ASSERT_EQ(b.LoadTGA(keyed.data(), keyed.size(), 0.25f), 0u);
  ASSERT_EQ(b.GetW(), 3);
  EXPECT_EQ(Level(b, 0, 0), 0);
  EXPECT_EQ(Level(b, 1, 0), 32);
  EXPECT_EQ(Level(b, 2, 0), 0);
  EXPECT_EQ(Px(b, 2, 0), 0);
}

TEST_F(TgaImages, AlphaCopyIsBottomRowFirstAndFlagsFollowTheCoding) {
  // 2 x 2 top row first: alphas 10, 20 (top), 30, 40 (bottom).
  const Bytes raw = TgaFile(2, 32, 0x28, 2, 2, {200, 100, 50, 10, 1, 1, 1, 20, 2, 2, 2, 30, 3, 3, 3, 40});
  Bytes copy(4, 0xEE);
  VAlphaBitmap b;
  ASSERT_EQ(b.LoadTGAAlpha(raw.data(), raw.size(), copy.data()), 0u);
  EXPECT_EQ(copy, (Bytes{30, 40, 10, 20}));
  std::uint8_t a = 10;
  // Pixel (0, 0) is the top-left pixel, stored as b, g, r = 200, 100, 50, which is why
  // ConvertPixel gets 50, 100, 200.
  EXPECT_EQ(Px(b, 0, 0), zarns::px::ConvertPixel(50, 100, 200, &a, true)) << "uncompressed: straight";

  const Bytes rle = TgaFile(10, 32, 0x08, 1, 1, {0x00, 200, 100, 50, 10});
  ASSERT_EQ(b.LoadTGAAlpha(rle.data(), rle.size(), copy.data()), 0u);
  a = 10;
  EXPECT_EQ(Px(b, 0, 0), zarns::px::ConvertPixel(50, 100, 200, &a, false)) << "run-length coded: premultiplied";
  EXPECT_EQ(copy[0], 10);

  // 24-bit run-length coded: the first pixel is the key; the copy is untouched.
  const Bytes keyed = TgaFile(10, 24, 0, 3, 1, {0x80, 7, 8, 9, 0x01, 1, 1, 1, 7, 8, 9});
  Bytes untouched(3, 0xEE);
  ASSERT_EQ(b.LoadTGAAlpha(keyed.data(), keyed.size(), untouched.data()), 0u);
  EXPECT_EQ(untouched, Bytes(3, 0xEE));
  EXPECT_EQ(Level(b, 0, 0), 0);
  EXPECT_EQ(Level(b, 1, 0), 32);
  EXPECT_EQ(Level(b, 2, 0), 0);
  // Uncompressed 24-bit pictures are all opaque.
  const Bytes plain = TgaFile(2, 24, 0, 2, 1, {7, 8, 9, 7, 8, 9});
  ASSERT_EQ(b.LoadTGAAlpha(plain.data(), plain.size(), untouched.data()), 0u);
  EXPECT_EQ(Level(b, 0, 0), 32);
  EXPECT_EQ(Level(b, 1, 0), 32);

  // A null copy buffer and null data are both refused with fRED.
  EXPECT_EQ(b.LoadTGAAlpha(plain.data(), nullptr), fRED);
  EXPECT_EQ(b.LoadTGAAlpha(nullptr, untouched.data()), fRED);
}

TEST_F(TgaImages, TruncatedAndOverlongDataNeverReadOrWritePastTheirEnds) {
  VAlphaBitmap b(4, 4);
  // A header alone is too short to hold its pixels.
  const Bytes header = TgaFile(2, 32, 8, 2, 2, {});
  // The header is 18 bytes, so passing 17 cuts it short. That is refused before the bitmap is
  // touched, and the width stays 4.
  EXPECT_EQ(b.LoadTGA(header.data(), 17, 1), fRED);
  EXPECT_EQ(b.GetW(), 4) << "a cut header leaves the bitmap";
  // The three cuts are 3 of 4 raw pixels, an RLE raw packet that lacks its bytes, and a 24-bit raw
  // packet of 6 pixels that holds one. Unlike the cut header, each of these drops the old record.
  for (const Bytes& cut :
       {TgaFile(2, 32, 8, 2, 2, Pixels32(3, 0)), TgaFile(10, 32, 8, 2, 2, {0x81, 1, 2, 3, 4, 0x01, 1}),
        TgaFile(10, 24, 8, 2, 1, {0x05, 1, 2, 3})}) {
    EXPECT_EQ(b.LoadTGA(cut.data(), cut.size(), 1), fRED);
    EXPECT_FALSE(b.IsValid()) << "data cut inside the pixels leaves no record";
  }
  // A run longer than the picture stops at the last pixel.
  const Bytes longRun = TgaFile(10, 32, 8, 2, 1, {0xFF, 1, 2, 3, 255});
  ASSERT_EQ(b.LoadTGA(longRun.data(), longRun.size(), 1), 0u);
  EXPECT_EQ(Px(b, 1, 0), zarns::px::Pack8(3, 2, 1));
  Bytes copy(2, 0);
  ASSERT_EQ(b.LoadTGAAlpha(longRun.data(), longRun.size(), copy.data()), 0u);
  EXPECT_EQ(copy, (Bytes{255, 255}));
  EXPECT_EQ(b.LoadTGA(static_cast<const void*>(nullptr), 1), fRED);
}

TEST_F(TgaImages, AColourMapAndAnIdFieldAreSkipped) {
  // An ID of two bytes and three 16-bit colour-map entries before the pixel.
  const Bytes file = TgaFile(2, 24, 0, 1, 1, {10, 20, 30}, {0, 16, {1, 1, 1, 1, 1, 1}}, {0xEE, 0xEE});
  VAlphaBitmap b;
  ASSERT_EQ(b.LoadTGA(file.data(), file.size(), 1), 0u);
  EXPECT_EQ(Px(b, 0, 0), zarns::px::Pack8(30, 20, 10));
}

TEST_F(TgaImages, FailedCreateLeavesNoRecord) {
  const Bytes file = TgaFile(2, 32, 8, 2, 2, Pixels32(4, 0));
  VAlphaBitmap b(3, 3);
  // Failing the first allocation makes the load return bCRT, and the 3 x 3 record is gone
  // afterwards as well.
  memmgr::FailureScope scope;
  memmgr::FailNth(1);
  EXPECT_EQ(b.LoadTGA(file.data(), file.size(), 1), bCRT);
  EXPECT_FALSE(b.IsValid());
}

// Files written by ImageMagick: 24- and 32-bit, uncompressed and run-length
// coded, in both row orders; and ImageMagick reads back what SaveTGA wrote.
TEST_F(TgaImages, RoundTripsWithImageMagick) {
  // The test does nothing further when convert is not installed.
  ZARNS_REQUIRE_TOOL("convert");
  zarns::test::TempDir dir;
  zarns::test::MakeTestPicture(dir / "rgb.pam", 11, 6, false);
  zarns::test::MakeTestPicture(dir / "rgba.pam", 11, 6, true);
  for (const char* src : {"rgb.pam", "rgba.pam"})
    for (const char* options : {"", "-compress RLE", "-orient TopLeft", "-compress RLE -orient TopLeft"}) {
      SCOPED_TRACE(std::string(src) + " " + options);
      const std::string tga = dir / "a.tga";
      ASSERT_TRUE(zarns::test::RunTool("convert", dir / src + " " + options + " " + tga));
      // Because -auto-orient is applied, ref.pam is top row first in every case, so it can be
      // compared with bitmap rows directly.
      ASSERT_TRUE(zarns::test::RunTool("convert", tga + " -auto-orient -depth 8 pam:" + dir / "ref.pam"));
      zarns::test::RgbaPicture ref;
      ASSERT_TRUE(zarns::test::LoadPnm(dir / "ref.pam", &ref));
      const Bytes file = zarns::test::ReadBytes(tga);
      VAlphaBitmap b;
      ASSERT_EQ(b.LoadTGA(file.data(), file.size(), 1), 0u);
      ASSERT_EQ(b.GetW(), ref.w);
      for (int y = 0; y < ref.h; ++y)
        for (int x = 0; x < ref.w; ++x) {
          const std::uint8_t* p = ref.At(x, y);
          std::uint8_t a = p[3];
          // ConvertPixel writes the stored level back into a, so the next line compares the
          // bitmap's level with that updated value.
          ASSERT_EQ(Px(b, x, y), zarns::px::ConvertPixel(p[0], p[1], p[2], &a, true)) << x << "," << y;
          ASSERT_EQ(Level(b, x, y), a);
        }

      ASSERT_EQ(b.SaveTGA((dir / "back.tga").c_str()), 0u);
      ASSERT_TRUE(zarns::test::RunTool("convert", dir / "back.tga" + " -auto-orient -depth 8 pam:" + dir / "back.pam"));
      zarns::test::RgbaPicture back;
      ASSERT_TRUE(zarns::test::LoadPnm(dir / "back.pam", &back));
      ASSERT_EQ(back.w, ref.w);
      for (int y = 0; y < ref.h; ++y)
        for (int x = 0; x < ref.w; ++x) {
          const std::uint16_t v = Px(b, x, y);
          const std::uint8_t* p = back.At(x, y);
          // Widen shifts a nonzero field up and fills the freed low bits with ones, while zero
          // stays 0. A 5-bit 1 becomes 8 | 7 = 15 and a 6-bit 1 becomes 4 | 3 = 7. Blue is not
          // compared.
          auto widen = [](std::uint32_t f, int bits) { return f ? (f << (8 - bits)) | ((1u << (8 - bits)) - 1) : 0u; };
          ASSERT_EQ(p[0], widen(zarns::px::R5(v), 5));
          ASSERT_EQ(p[1], widen(zarns::px::G6(v), 6));
          // Level 32 or more reads back as alpha 255, and any lower level reads back as level * 8.
          ASSERT_EQ(p[3], Level(b, x, y) >= 32 ? 255 : Level(b, x, y) * 8);
        }
    }
}

}  // namespace
