// The imaging kit's codecs against files and decodes made by ImageMagick and
// libjpeg's own tools, and its malformed-input behaviour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cximage.h"
#include "platform/jpeg_codec.h"
#include "support/image_tools.h"
#include "support/temp_dir.h"

namespace {

using zarns::test::LoadPnm;
using zarns::test::MakeTestPicture;
using zarns::test::ReadBytes;
using zarns::test::RgbaPicture;
using zarns::test::RunTool;

bool DecodeFile(CxImage* img, const std::string& path, DWORD type) {
  const std::vector<std::uint8_t> bytes = ReadBytes(path);
  return img->Decode(bytes.data(), DWORD(bytes.size()), type);
}

// Picture row y (top first) of the kit image matches the reference within tol;
// the alpha plane too when the reference has alpha.
void ExpectSamePicture(const CxImage& img, const RgbaPicture& ref, int tol, bool alpha) {
  ASSERT_EQ(img.GetWidth(), DWORD(ref.w));
  ASSERT_EQ(img.GetHeight(), DWORD(ref.h));
  ASSERT_EQ(img.GetBpp(), 24);
  EXPECT_EQ(img.AlphaIsValid(), alpha);
  int worst = 0;
  for (int y = 0; y < ref.h; ++y) {
    const BYTE* row = img.GetBits(DWORD(ref.h - 1 - y));
    for (int x = 0; x < ref.w; ++x) {
      const std::uint8_t* r = ref.At(x, y);
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(row[3 * x + c]) - int(r[2 - c])));
      if (alpha) {
        EXPECT_EQ(*img.AlphaGetPointer(DWORD(x), DWORD(ref.h - 1 - y)), r[3]) << x << "," << y;
      }
    }
  }
  EXPECT_LE(worst, tol);
}

TEST(CxImageCodecs, DecodesWhatImageMagickWrites) {
  ZARNS_REQUIRE_TOOL("convert");
  zarns::test::TempDir dir;
  MakeTestPicture(dir / "rgb.pam", 13, 7, false);
  MakeTestPicture(dir / "rgba.pam", 13, 7, true);
  struct Case {
    const char* name;
    const char* source;
    const char* options;
    DWORD type;
    bool alpha;
    int tol = 0;  // 5- and 6-bit fields are widened to 8 bits by slightly different rules
  };
  const Case cases[] = {
      {"a.bmp", "rgb.pam", "-type truecolor", CxImage::kFormatBmp, false},
      {"b.bmp", "rgb.pam", "-colors 16 -type palette -compress none", CxImage::kFormatBmp, false},
      {"c.bmp", "rgb.pam", "-type palette -compress none", CxImage::kFormatBmp, false},
      {"d.bmp", "rgb.pam", "-define bmp:subtype=RGB565", CxImage::kFormatBmp, false, 1},
      {"e.bmp", "rgb.pam", "-define bmp:subtype=RGB555", CxImage::kFormatBmp, false, 1},
      {"f.bmp", "rgba.pam", "-define bmp:format=bmp4", CxImage::kFormatBmp, true},
      {"g.tga", "rgb.pam", "", CxImage::kFormatTga, false},
      {"h.tga", "rgba.pam", "-compress RLE", CxImage::kFormatTga, true},
      {"i.tga", "rgba.pam", "-orient TopLeft", CxImage::kFormatTga, true},
      {"j.png", "rgba.pam", "", CxImage::kFormatPng, true},
      {"k.png", "rgb.pam", "", CxImage::kFormatPng, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.options);
    const std::string file = dir / c.name;
    ASSERT_TRUE(RunTool("convert", dir / c.source + " " + c.options + " " + file));
    // The reference is ImageMagick's own reading of the file it wrote, turned
    // upright by the file's orientation (its TGA reader keeps that apart).
    ASSERT_TRUE(RunTool("convert", file + " -auto-orient -depth 8 " + (c.alpha ? "pam:" : "ppm:") + file + ".ref"));
    RgbaPicture ref;
    ASSERT_TRUE(LoadPnm(file + ".ref", &ref));
    CxImage img;
    ASSERT_TRUE(DecodeFile(&img, file, c.type));
    ExpectSamePicture(img, ref, c.tol, c.alpha);
  }
}

TEST(CxImageCodecs, JpegDecodesExactlyAsDjpegAndGreyBecomesColour) {
  ZARNS_REQUIRE_TOOL("cjpeg");
  ZARNS_REQUIRE_TOOL("djpeg");
  zarns::test::TempDir dir;
  MakeTestPicture(dir / "rgb.pam", 37, 21, false);
  ASSERT_TRUE(RunTool("convert", dir / "rgb.pam" + " " + dir / "rgb.ppm"));
  for (const char* options : {"-quality 85", "-quality 40 -sample 1x1", "-progressive", "-grayscale"}) {
    SCOPED_TRACE(options);
    const std::string jpg = dir / "a.jpg";
    ASSERT_TRUE(RunTool("cjpeg", std::string(options) + " -outfile " + jpg + " " + dir / "rgb.ppm"));
    ASSERT_TRUE(RunTool("djpeg", "-ppm -outfile " + dir / "ref.pnm" + " " + jpg));
    RgbaPicture ref;
    ASSERT_TRUE(LoadPnm(dir / "ref.pnm", &ref));
    CxImage img;
    ASSERT_TRUE(DecodeFile(&img, jpg, CxImage::kFormatJpg));
    ExpectSamePicture(img, ref, 0, false);
  }
}

TEST(CxImageCodecs, EncodedJpegAndPngDecodeBack) {
  CxImage img(40, 30, 24);
  for (DWORD y = 0; y < 30; ++y)
    for (DWORD x = 0; x < 40; ++x) {
      BYTE* p = img.GetBits(y) + 3 * x;
      p[0] = BYTE(x * 6), p[1] = BYTE(y * 8), p[2] = BYTE(128);
    }
  ASSERT_TRUE(img.AlphaCreate());
  for (DWORD i = 0; i < 40 * 30; ++i) img.AlphaGetPointer()[i] = BYTE(i * 7);

  BYTE* png = nullptr;
  std::int32_t pngSize = 0;
  ASSERT_TRUE(img.Encode(png, pngSize, CxImage::kFormatPng));
  CxImage back;
  ASSERT_TRUE(back.Decode(png, DWORD(pngSize), CxImage::kFormatPng));
  std::free(png);
  ASSERT_TRUE(back.AlphaIsValid());
  for (DWORD y = 0; y < 30; ++y) EXPECT_EQ(std::memcmp(back.GetBits(y), img.GetBits(y), 120), 0) << y;
  EXPECT_EQ(std::memcmp(back.AlphaGetPointer(), img.AlphaGetPointer(), 1200), 0);

  std::vector<std::int32_t> sizes;
  for (int q : {10, 60, 100}) {
    img.SetJpegQuality(BYTE(q));
    BYTE* jpg = nullptr;
    std::int32_t size = 0;
    ASSERT_TRUE(img.Encode(jpg, size, CxImage::kFormatJpg));
    ASSERT_TRUE(back.Decode(jpg, DWORD(size), CxImage::kFormatJpg));
    std::free(jpg);
    sizes.push_back(size);
    EXPECT_FALSE(back.AlphaIsValid()) << "a JPEG carries no alpha";
    if (q == 100) {
      int worst = 0;
      for (DWORD y = 0; y < 30; ++y)
        for (DWORD i = 0; i < 120; ++i) worst = std::max(worst, std::abs(back.GetBits(y)[i] - img.GetBits(y)[i]));
      EXPECT_LE(worst, 6) << "bottom-up rows come back where they were";
    }
  }
  EXPECT_LT(sizes[0], sizes[1]);
  EXPECT_LT(sizes[1], sizes[2]);

  BYTE* taken = reinterpret_cast<BYTE*>(&sizes);
  std::int32_t size = 0;
  EXPECT_FALSE(img.Encode(taken, size, CxImage::kFormatJpg)) << "the buffer must come in null";
  BYTE* none = nullptr;
  EXPECT_FALSE(img.Encode(none, size, CxImage::kFormatBmp));
  CxImage empty;
  EXPECT_FALSE(empty.Encode(none, size, CxImage::kFormatJpg));
  EXPECT_EQ(none, nullptr);
}

TEST(CxImageCodecs, CmykJpegIsRefused) {
  ZARNS_REQUIRE_TOOL("convert");
  zarns::test::TempDir dir;
  MakeTestPicture(dir / "rgb.pam", 8, 8, false);
  ASSERT_TRUE(RunTool("convert", dir / "rgb.pam" + " -colorspace CMYK " + dir / "c.jpg"));
  CxImage img(2, 2, 24);
  EXPECT_FALSE(DecodeFile(&img, dir / "c.jpg", CxImage::kFormatJpg));
  EXPECT_FALSE(img.IsValid());
}

std::vector<std::uint8_t> TinyTga(std::uint8_t type, std::uint8_t bpp, std::uint8_t desc, std::uint16_t w,
                                  std::uint16_t h, std::vector<std::uint8_t> pixels) {
  std::vector<std::uint8_t> t(18 + pixels.size(), 0);
  t[2] = type, t[12] = std::uint8_t(w), t[13] = std::uint8_t(w >> 8);
  t[14] = std::uint8_t(h), t[15] = std::uint8_t(h >> 8), t[16] = bpp, t[17] = desc;
  for (std::size_t i = 0; i < pixels.size(); ++i) t[18 + i] = pixels[i];
  return t;
}

TEST(CxImageCodecs, MalformedInputLeavesTheContainerEmpty) {
  std::vector<std::uint8_t> bmp(54 + 8, 0);
  bmp[0] = 'B', bmp[1] = 'M', bmp[10] = 54, bmp[14] = 40, bmp[18] = 2, bmp[22] = 1, bmp[26] = 1, bmp[28] = 24;
  auto bmpWith = [&](std::size_t at, std::uint32_t v, std::size_t keep = 0) {
    std::vector<std::uint8_t> b = bmp;
    std::memcpy(&b[at], &v, 4);
    if (keep) b.resize(keep);
    return b;
  };
  const std::uint8_t soi[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                              0xFF, 0xDB, 0x00, 0x43, 0x00, 0x12, 0x34};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    DWORD type;
  };
  const Case cases[] = {
      {"bmp without rows", bmpWith(0, 0x4D42, 60), CxImage::kFormatBmp},
      {"bmp offset past the end", bmpWith(10, 1000), CxImage::kFormatBmp},
      {"bmp zero width", bmpWith(18, 0), CxImage::kFormatBmp},
      {"bmp negative width", bmpWith(18, 0xFFFFFFFE), CxImage::kFormatBmp},
      {"bmp huge height", bmpWith(22, 0x7FFFFFFF), CxImage::kFormatBmp},
      {"bmp run-length", bmpWith(30, 1), CxImage::kFormatBmp},
      {"bmp header size past the end", bmpWith(14, 0x1000), CxImage::kFormatBmp},
      {"tga truncated", TinyTga(2, 32, 8, 2, 2, {1, 2, 3, 4, 5}), CxImage::kFormatTga},
      {"tga 16-bit", TinyTga(2, 16, 0, 1, 1, {1, 2}), CxImage::kFormatTga},
      {"tga colour-mapped", TinyTga(1, 24, 0, 1, 1, {1, 2, 3}), CxImage::kFormatTga},
      {"tga zero width", TinyTga(2, 24, 0, 0, 1, {}), CxImage::kFormatTga},
      {"tga run past the data", TinyTga(10, 24, 0, 4, 1, {0x83}), CxImage::kFormatTga},
      {"jpeg cut after the tables", std::vector<std::uint8_t>(std::begin(soi), std::end(soi)), CxImage::kFormatJpg},
      {"jpeg of garbage", std::vector<std::uint8_t>(64, 0x5A), CxImage::kFormatJpg},
      {"png of garbage", {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0}, CxImage::kFormatPng},
      {"unknown type", {1, 2, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CxImage img(3, 3, 24);
    ASSERT_TRUE(img.AlphaCreate());
    EXPECT_FALSE(img.Decode(c.bytes.data(), DWORD(c.bytes.size()), c.type));
    EXPECT_FALSE(img.IsValid());
    EXPECT_FALSE(img.AlphaIsValid());
    EXPECT_EQ(img.GetWidth(), 0u);
  }
  CxImage img;
  EXPECT_FALSE(img.Decode(nullptr, 10, CxImage::kFormatBmp));
}

TEST(CxImageCodecs, TgaRunPacketsCrossRowsAndAColourMapIsSkipped) {
  // 3 x 2, 24-bit run-length coded, bottom row first: a run of 4 then 2 raw.
  const std::vector<std::uint8_t> rle = TinyTga(10, 24, 0, 3, 2, {0x83, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9});
  CxImage img;
  ASSERT_TRUE(img.Decode(rle.data(), DWORD(rle.size()), CxImage::kFormatTga));
  const BYTE bottom[] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
  const BYTE top[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(std::memcmp(img.GetBits(0), bottom, 9), 0);
  EXPECT_EQ(std::memcmp(img.GetBits(1), top, 9), 0);

  // A true-colour file may still carry a colour map, which comes before the pixels.
  std::vector<std::uint8_t> mapped = TinyTga(2, 24, 0x20, 1, 1, {9, 9, 9, 9, 9, 9, 10, 20, 30});
  mapped[1] = 1;   // colour map present
  mapped[5] = 2;   // two entries
  mapped[7] = 24;  // of three bytes
  ASSERT_TRUE(img.Decode(mapped.data(), DWORD(mapped.size()), CxImage::kFormatTga));
  EXPECT_EQ(img.GetBits(0)[0], 10);
  EXPECT_EQ(img.GetBits(0)[2], 30);
}

TEST(CxImageCodecs, JpegSizeLimitIsCheckedBeforeDecoding) {
  CxImage img(40, 30, 24);
  BYTE* jpg = nullptr;
  std::int32_t size = 0;
  ASSERT_TRUE(img.Encode(jpg, size, CxImage::kFormatJpg));
  const std::uint64_t old = zarns::jpeg::MaxPixels();
  zarns::jpeg::SetMaxPixels(40 * 30 - 1);
  EXPECT_FALSE(img.Decode(jpg, DWORD(size), CxImage::kFormatJpg));
  zarns::jpeg::SetMaxPixels(old);
  EXPECT_TRUE(img.Decode(jpg, DWORD(size), CxImage::kFormatJpg));
  // Cut anywhere, a stream still decodes or fails cleanly.
  for (std::int32_t n = 1; n < size; n += 97) {
    CxImage cut;
    if (cut.Decode(jpg, DWORD(n), CxImage::kFormatJpg)) {
      EXPECT_EQ(cut.GetWidth(), 40u);
    }
  }
  std::free(jpg);
}

}  // namespace
