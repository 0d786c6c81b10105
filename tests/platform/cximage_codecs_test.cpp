// The imaging kit's codecs against files and decodes made by ImageMagick,
// GraphicsMagick, netpbm, Pillow and libjpeg's own tools, and its
// malformed-input behaviour.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/cximage.h"
#include "platform/jpeg_codec.h"
#include "support/image_tools.h"
#include "support/picture_bytes.h"
#include "support/temp_dir.h"
#include "support/tool_pictures.h"
#include "zarns/bitmap.h"
#include "zarns/result_codes.h"

namespace {

using zarns::test::BmpFile;
using zarns::test::BmpRows;
using zarns::test::LoadPnm;
using zarns::test::MakeTestPicture;
using zarns::test::ReadBytes;
using zarns::test::RgbaPicture;
using zarns::test::RunTool;
using zarns::test::TgaFile;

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

TEST(CxImageCodecs, MalformedInputLeavesTheContainerEmpty) {
  const std::vector<std::uint8_t> bmp =
      BmpFile({.w = 2, .h = 1, .fileSize = 0}, {}, BmpRows(2, 24, {std::vector<std::uint8_t>(6, 0)}));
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
      {"bmp run-length at 24 bits", bmpWith(30, 1), CxImage::kFormatBmp},
      {"bmp header size past the end", bmpWith(14, 0x1000), CxImage::kFormatBmp},
      {"tga truncated", TgaFile(2, 32, 8, 2, 2, {1, 2, 3, 4, 5}), CxImage::kFormatTga},
      {"tga 16-bit cut short", TgaFile(2, 16, 0, 1, 1, {1}), CxImage::kFormatTga},
      {"tga colour-mapped without a map", TgaFile(1, 8, 0, 1, 1, {1}), CxImage::kFormatTga},
      {"tga zero width", TgaFile(2, 24, 0, 0, 1, {}), CxImage::kFormatTga},
      {"tga run past the data", TgaFile(10, 24, 0, 4, 1, {0x83}), CxImage::kFormatTga},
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
  const std::vector<std::uint8_t> rle = TgaFile(10, 24, 0, 3, 2, {0x83, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9});
  CxImage img;
  ASSERT_TRUE(img.Decode(rle.data(), DWORD(rle.size()), CxImage::kFormatTga));
  const BYTE bottom[] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
  const BYTE top[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(std::memcmp(img.GetBits(0), bottom, 9), 0);
  EXPECT_EQ(std::memcmp(img.GetBits(1), top, 9), 0);

  // A true-colour file may still carry a colour map, which comes before the pixels.
  const std::vector<std::uint8_t> mapped = TgaFile(2, 24, 0x20, 1, 1, {10, 20, 30}, {0, 24, {9, 9, 9, 9, 9, 9}});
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

namespace {

using Bytes = std::vector<std::uint8_t>;
using zarns::test::FileForm;

// The files outside tools write by default for palettes, grey pictures, 16-bit
// colour and the four TGA origins: each must decode exactly as the tool that
// made it (or another tool) decodes it. im: ImageMagick; gm: GraphicsMagick;
// nb, nt: netpbm; pl, pp: Pillow. A tolerance of -1 skips that reference
// (the tool misreads the form or cannot read it).
TEST(CxImageCodecs, DecodesTheDefaultFormsOfOutsideTools) {
  ZARNS_REQUIRE_TOOL("convert");
  ZARNS_REQUIRE_TOOL("gm");
  ZARNS_REQUIRE_TOOL("ppmtobmp");
  ZARNS_REQUIRE_TOOL("pamtotga");
  ZARNS_REQUIRE_PILLOW();
  zarns::test::TempDir dir;
  zarns::test::WriteSourcePictures(dir);
  const std::string d = dir.path() + "/";
  ASSERT_TRUE(zarns::test::ImageMagickWrites(
      dir, {"@pal.ppm -type palette -write @im8.bmp -write BMP2:@im_os2.bmp -write @im1.tga -compress RLE "
            "-write @im9.tga -orient TopRight -write @imtr9.tga",
            "@pal12.ppm -type palette -write BMP2:@im_os2_4.bmp -compress RLE -write @im8r.bmp",
            "@grey.pgm -write @g.png -write @im3.tga -compress RLE -write @im11.tga", "@g.png -write @img.bmp",
            "@rgba.pam -orient TopRight -write @imtr.tga -orient BottomRight -write @imbr.tga",
            "@rgba.pam -depth 5 -compress RLE -write @im16a.tga", "@rgba.pam -alpha off -depth 5 -write @im16.tga"}));
  ASSERT_TRUE(RunTool("gm", "convert " + d + "pal.ppm -type palette " + d + "gm8.bmp"));
  ASSERT_TRUE(RunTool("sh", "-c 'cd " + d + " && ppmtobmp -os2 pal12.ppm > nb4.bmp && ppmtobmp -os2 pal.ppm > nb8.bmp" +
                                " && pamtotga -cmap16 pal.ppm > nt16.tga && pamtotga -cmap -norle pal.ppm > nt1.tga" +
                                " && pamtotga grey.pgm > ntg.tga && pamtotga -rgb pal.ppm > ntrgb.tga'"));
  struct Case {
    const char* file;
    const char* form;
    int imTol, pilTol;
    bool alpha;
  };
  const Case cases[] = {
      {"im8.bmp", "bmp 124 8 c1", 0, 0, false},      // 39 colours: RLE8
      {"im8r.bmp", "bmp 124 8 c1", 0, 0, false},     // 12 colours, -compress RLE: still RLE8
      {"img.bmp", "bmp 108 8 c1", 0, 0, false},      // from a grey PNG: RLE8
      {"gm8.bmp", "bmp 40 8 c1", 0, 0, false},       // GraphicsMagick's palette: RLE8
      {"im_os2.bmp", "bmp 12 8 c0", 0, 0, false},    // BMP2: core header, three-byte table
      {"im_os2_4.bmp", "bmp 12 4 c0", 0, 0, false},
      {"nb8.bmp", "bmp 12 8 c0", 0, 0, false},
      {"nb4.bmp", "bmp 12 4 c0", 0, 0, false},
      {"im1.tga", "tga 1 8 m24 d00", 0, 0, false},
      {"im9.tga", "tga 9 8 m24 d00", 0, 0, false},
      {"imtr9.tga", "tga 9 8 m24 d30", 0, 0, false},  // top right
      {"im3.tga", "tga 3 8 m0 d00", 0, 0, false},
      {"im11.tga", "tga 11 8 m0 d00", 0, 0, false},
      {"imtr.tga", "tga 2 32 m0 d38", 0, 0, true},    // top right
      {"imbr.tga", "tga 2 32 m0 d18", 0, 0, true},    // bottom right
      {"im16.tga", "tga 2 16 m0 d00", 0, 0, false},
      {"im16a.tga", "tga 10 16 m0 d01", 0, -1, true}, // Pillow ignores the alpha bit
      {"nt16.tga", "tga 9 8 m15 d00", 0, -1, false},  // Pillow cannot read 15-bit entries
      {"nt1.tga", "tga 1 8 m24 d00", 0, 0, false},    // with an ID field
      {"ntg.tga", "tga 11 8 m0 d00", 0, 0, false},
      {"ntrgb.tga", "tga 10 24 m0 d00", 0, 0, false},
      {"pl3.tga", "tga 3 8 m0 d00", 0, 0, false},     // with a TGA 2.0 footer
      {"pl11.tga", "tga 11 8 m0 d00", 0, 0, false},
      {"pp1.tga", "tga 1 8 m24 d00", 0, 0, false},
      {"pp9.tga", "tga 9 8 m24 d00", 0, 0, false},
      {"pla.tga", "tga 3 16 m0 d08", -1, 0, true},    // ImageMagick misreads grey with alpha
      {"prgba.tga", "tga 10 32 m0 d28", 0, 0, true},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(c.file);
  ASSERT_TRUE(zarns::test::PillowWritesAndDecodes(dir, files));
  ASSERT_TRUE(zarns::test::ImageMagickDecodes(dir, files));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = ReadBytes(dir / c.file);
    EXPECT_EQ(FileForm(bytes), c.form) << "the tool no longer writes the form this case covers";
    CxImage img;
    ASSERT_TRUE(img.Decode(bytes.data(), DWORD(bytes.size()), c.file[std::strlen(c.file) - 1] == 'p'
                                                                   ? CxImage::kFormatBmp
                                                                   : CxImage::kFormatTga));
    for (const auto& [suffix, tol] : {std::pair<std::string, int>{".im", c.imTol}, {".pil", c.pilTol}}) {
      if (tol < 0) continue;
      SCOPED_TRACE(suffix);
      RgbaPicture ref;
      ASSERT_TRUE(LoadPnm(dir / c.file + suffix, &ref));
      zarns::test::ExpectKitShows(img, ref, tol, c.alpha);
    }
  }
}

// A BMP with a 40-byte header: compression 1 (RLE8) or 2 (RLE4); the table's
// entries are given as blue, green, red.
Bytes RleBmp(int w, int h, int bpp, int compression, const std::vector<std::array<std::uint8_t, 3>>& table,
             const Bytes& data) {
  Bytes entries;
  for (const auto& e : table) entries.insert(entries.end(), {e[0], e[1], e[2], 0});
  return BmpFile({.w = w,
                  .h = h,
                  .bpp = bpp,
                  .compression = std::uint32_t(compression),
                  .imageSize = std::uint32_t(data.size()),
                  .xPerMetre = 2835,
                  .yPerMetre = 2835,
                  .coloursUsed = std::uint32_t(table.size())},
                 entries, data);
}

const std::vector<std::array<std::uint8_t, 3>> kTable = {
    {10, 20, 30}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {120, 120, 0}, {0, 120, 120}, {60, 60, 60}, {250, 0, 250},
};

// Run-length BMPs with every escape (runs, odd literals with their pad byte,
// deltas, early ends of line and of bitmap) and TGAs of the rarer forms and
// origins, made by hand: each decodes exactly as ImageMagick (and Pillow,
// where it reads the form right) decodes it. Pixels a BMP stream skips show
// the table's first entry, as in both tools.
TEST(CxImageCodecs, HandMadeFormsDecodeAsOutsideToolsDoThem) {
  ZARNS_REQUIRE_TOOL("convert");
  ZARNS_REQUIRE_PILLOW();
  struct Case {
    const char* file;
    Bytes bytes;
    // Pillow misreads deltas, odd RLE4 literals, early ends, 15-bit pixels,
    // 15-bit and 32-bit maps and 16-bit alpha.
    bool pillow;
    bool alpha;
  };
  const Case cases[] = {
      {"escapes8.bmp",
       RleBmp(7, 5, 8, 1, kTable,
              {3, 1, 0, 3, 2, 3, 4, 0, 1, 5, 0, 0,  // run, odd literal and its pad, run; end of line
               2, 2, 0, 2, 3, 1,                    // run of 2, then a delta 3 right and 1 up
               2, 3, 0, 0,                          // the rest of that row
               0, 4, 5, 4, 3, 2, 0, 0,              // a short row
               7, 3, 0, 1}),
       false, false},
      // ImageMagick wants two bytes more after an early end.
      {"early8.bmp", RleBmp(5, 4, 8, 1, kTable, {5, 2, 0, 0, 0, 3, 1, 2, 3, 0, 0, 1, 0, 0}), false, false},
      {"escapes4.bmp",
       RleBmp(9, 4, 4, 2, kTable,
              {5, 0x12, 0, 3, 0x34, 0x50, 1, 0x60, 0, 0,    // odd run, odd literal in two bytes, run of 1
               0, 5, 0x12, 0x34, 0x50, 0, 0, 2, 2, 1,       // literal of 5 with its pad; delta
               2, 0x77, 0, 0, 3, 0x45, 0, 0, 0, 1}),        // the last end of line ends the picture
       false, false},
      {"plain4.bmp",
       RleBmp(9, 3, 4, 2, kTable,
              {9, 0x12, 0, 0, 0, 4, 0x34, 0x56, 5, 0x70, 0, 0, 3, 0x11, 0, 6, 0x23, 0x45, 0x67, 0, 0, 1}),
       true, false},
      {"depth15.tga", TgaFile(2, 15, 0x20, 3, 2, {0, 0x7C, 0xE0, 0x03, 0x1F, 0, 0xFF, 0x7F, 0x21, 0x04, 0x08, 0xA1}),
       false, false},
      {"map16.tga", TgaFile(1, 8, 0, 4, 1, {2, 3, 4, 0}, {2, 16, {0, 0x7C, 0xE0, 0x83, 0x1F, 0}}), true, false},
      {"map32rtl.tga",
       TgaFile(9, 8, 0x18, 5, 2, {0x82, 1, 0x01, 2, 3, 0x81, 2, 0x02, 1, 3, 2},
               {1, 32, {10, 20, 30, 255, 40, 50, 60, 0, 70, 80, 90, 128}}),
       false, true},
      {"alpha16tr.tga",
       TgaFile(10, 16, 0x31, 3, 2, {0x81, 0x1F, 0x80, 0x03, 0x00, 0x7C, 0xFF, 0xFF, 0xE0, 0x03, 0xE0, 0x83}), false,
       true},
      {"rtl32.tga", TgaFile(2, 32, 0x18, 2, 1, {0, 0, 255, 255, 255, 0, 0, 0}), true, true},
      {"greyrtl.tga", TgaFile(11, 8, 0x10, 6, 2, {0x85, 40, 0x05, 0, 50, 100, 150, 200, 250}), true, false},
  };
  zarns::test::TempDir dir;
  std::vector<std::string> files;
  for (const Case& c : cases) {
    dir.Write(c.file, std::string(c.bytes.begin(), c.bytes.end()));
    files.push_back(c.file);
  }
  ASSERT_TRUE(zarns::test::ImageMagickDecodes(dir, files));
  ASSERT_TRUE(zarns::test::PillowWritesAndDecodes(dir, files));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CxImage img;
    ASSERT_TRUE(img.Decode(c.bytes.data(), DWORD(c.bytes.size()), c.file[std::strlen(c.file) - 1] == 'p'
                                                                       ? CxImage::kFormatBmp
                                                                       : CxImage::kFormatTga));
    RgbaPicture ref;
    ASSERT_TRUE(LoadPnm(dir / c.file + ".im", &ref));
    zarns::test::ExpectKitShows(img, ref, 0, c.alpha);
    if (c.pillow) {
      SCOPED_TRACE("Pillow");
      ASSERT_TRUE(LoadPnm(dir / c.file + ".pil", &ref));
      zarns::test::ExpectKitShows(img, ref, 0, c.alpha);
    }
  }
  // The 2 x 1 picture stored right to left: the red opaque pixel stored
  // first is the right one.
  CxImage img;
  ASSERT_TRUE(img.Decode(cases[8].bytes.data(), DWORD(cases[8].bytes.size()), CxImage::kFormatTga));
  EXPECT_EQ(Bytes(img.GetBits(0), img.GetBits(0) + 6), (Bytes{255, 0, 0, 0, 0, 255}));
  EXPECT_EQ(Bytes(img.AlphaGetPointer(), img.AlphaGetPointer() + 2), (Bytes{0, 255}));
}

// Index rows of a decoded 8-bit run-length BMP whose table maps index i to
// blue i: stored rows in file order (bottom first), 255 for a pixel of another colour.
std::vector<Bytes> IndexRows(const CxImage& img) {
  std::vector<Bytes> rows;
  for (DWORD y = 0; y < img.GetHeight(); ++y) {
    Bytes row;
    for (DWORD x = 0; x < img.GetWidth(); ++x) {
      const BYTE* p = img.GetBits(y) + 3 * x;
      row.push_back(p[1] == 100 && p[2] == 7 ? p[0] : 255);
    }
    rows.push_back(row);
  }
  return rows;
}

// Damaged run-length streams: runs and literals past the row end are clipped
// to the row, a move past the last row ends the picture with the rows so far,
// and a stream that ends inside a packet, or before its last row is filled
// without an end-of-bitmap code, is refused. Skipped pixels keep index 0.
TEST(CxImageCodecs, DamagedRunLengthStreamsAreClippedEndedOrRefused) {
  std::vector<std::array<std::uint8_t, 3>> table;
  for (int i = 0; i < 8; ++i) table.push_back({std::uint8_t(i), 100, 7});
  struct Case {
    const char* what;
    int bpp;
    Bytes data;
    std::vector<Bytes> rows;  // empty: refused
  };
  const Case cases[] = {
      {"run past the row", 8, {6, 1, 0, 0, 4, 2, 0, 1}, {{1, 1, 1, 1}, {2, 2, 2, 2}}},
      {"literal past the row, then more of it", 8, {0, 6, 1, 2, 3, 4, 5, 6, 2, 7, 0, 0, 0, 3, 3, 3, 3, 0, 0, 1},
       {{1, 2, 3, 4}, {3, 3, 3, 0}}},
      {"delta past the last row", 8, {4, 5, 0, 2, 1, 9, 7, 7}, {{5, 5, 5, 5}, {0, 0, 0, 0}}},
      {"delta past the row end", 8, {2, 5, 0, 2, 200, 0, 3, 6, 0, 0, 4, 1, 0, 1}, {{5, 5, 0, 0}, {1, 1, 1, 1}}},
      {"end of line past the last row", 8, {4, 1, 0, 0, 4, 2, 0, 0, 0, 0, 0, 0, 3, 3}, {{1, 1, 1, 1}, {2, 2, 2, 2}}},
      {"no end of bitmap after the last pixel", 8, {4, 1, 0, 0, 4, 2}, {{1, 1, 1, 1}, {2, 2, 2, 2}}},
      {"index past the table", 8, {4, 9, 0, 0, 4, 2, 0, 1}, {{255, 255, 255, 255}, {2, 2, 2, 2}}},
      {"rle4 literal past the row", 4, {0, 7, 0x12, 0x34, 0x56, 0x70, 0, 0, 4, 0x77, 0, 1},
       {{1, 2, 3, 4}, {7, 7, 7, 7}}},
      {"ends before the last row", 8, {4, 1, 0, 0, 2, 2}, {}},
      {"ends inside a literal", 8, {0, 5, 1, 2, 3}, {}},
      {"ends inside a delta", 8, {0, 2, 1}, {}},
      {"ends inside a run", 8, {4}, {}},
      {"ends inside an rle4 literal", 4, {0, 5, 0x12, 0x34}, {}},
      {"no data", 8, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bmp = RleBmp(4, 2, c.bpp, c.bpp == 8 ? 1 : 2, table, c.data);
    CxImage img(3, 3, 24);
    const bool ok = img.Decode(bmp.data(), DWORD(bmp.size()), CxImage::kFormatBmp);
    EXPECT_EQ(ok, !c.rows.empty());
    if (ok) {
      EXPECT_EQ(IndexRows(img), c.rows);
    } else {
      EXPECT_FALSE(img.IsValid());
    }
  }
  // RLE8 codes 8-bit indices and RLE4 4-bit ones only.
  for (const auto& [bpp, compression] : {std::pair{4, 1}, {8, 2}, {24, 1}, {1, 2}}) {
    const Bytes bmp = RleBmp(4, 2, bpp, compression, table, {8, 1, 0, 1});
    CxImage img;
    EXPECT_FALSE(img.Decode(bmp.data(), DWORD(bmp.size()), CxImage::kFormatBmp)) << bpp << " " << compression;
  }
  // A top-down run-length picture: the first stored row is the top one.
  Bytes topDown = RleBmp(4, 2, 8, 1, table, {4, 1, 0, 0, 4, 2, 0, 1});
  topDown[22] = 0xFE, topDown[23] = topDown[24] = topDown[25] = 0xFF;
  CxImage img;
  ASSERT_TRUE(img.Decode(topDown.data(), DWORD(topDown.size()), CxImage::kFormatBmp));
  EXPECT_EQ(IndexRows(img), (std::vector<Bytes>{{2, 2, 2, 2}, {1, 1, 1, 1}}));
}

// The kit reads more than the bitmap loader: VBitmap::Load still refuses
// run-length data and three-byte colour tables, leaving its bitmap unchanged.
TEST(CxImageCodecs, TheBitmapLoaderKeepsItsNarrowerRule) {
  const Bytes rle = RleBmp(4, 2, 8, 1, kTable, {8, 1, 0, 1});
  const Bytes core =
      BmpFile({.headerSize = 12, .w = 2, .h = 1, .bpp = 8, .fileSize = 0}, {1, 2, 3, 4, 5, 6}, {0, 1, 0, 0});
  for (const Bytes* bmp : {&rle, static_cast<const Bytes*>(&core)}) {
    CxImage img;
    EXPECT_TRUE(img.Decode(bmp->data(), DWORD(bmp->size()), CxImage::kFormatBmp));
    VBitmap bitmap;
    EXPECT_EQ(bitmap.Load(bmp->data(), bmp->size()), bTYP);
    EXPECT_FALSE(bitmap.IsValid());
  }
  CxImage img;
  ASSERT_TRUE(img.Decode(core.data(), DWORD(core.size()), CxImage::kFormatBmp));
  EXPECT_EQ(Bytes(img.GetBits(0), img.GetBits(0) + 6), (Bytes{1, 2, 3, 4, 5, 6}))
      << "entries 0 and 1, three bytes each";
}

// TGA forms the kit refuses, and the edges of colour maps and 16-bit pixels.
TEST(CxImageCodecs, TgaColourMapAndSixteenBitEdges) {
  Bytes cutMap = TgaFile(1, 8, 0, 1, 1, {}, {0, 24, {1, 2, 3, 4, 5, 6}});
  cutMap.resize(18 + 5);
  struct Refused {
    const char* what;
    Bytes bytes;
  };
  const Refused refused[] = {
      {"colour-mapped without a map", TgaFile(1, 8, 0, 1, 1, {0})},
      {"map past the data", cutMap},
      {"24-bit indices", TgaFile(1, 24, 0, 1, 1, {0, 0, 0}, {0, 24, {1, 2, 3}})},
      {"8-bit map entries", TgaFile(1, 8, 0, 1, 1, {0}, {0, 8, {1}})},
      {"grey at 24 bits", TgaFile(3, 24, 0, 1, 1, {1, 2, 3})},
      {"interleaved 16-bit", TgaFile(2, 16, 0x40, 1, 1, {0, 0})},
      {"interleaved grey", TgaFile(3, 8, 0x80, 1, 1, {0})},
      {"type 4", TgaFile(4, 8, 0, 1, 1, {0})},
      {"type 12", TgaFile(12, 8, 0, 1, 1, {0})},
      {"type 17", TgaFile(17, 8, 0, 1, 1, {0}, {0, 24, {1, 2, 3}})},
      {"run-length grey cut short", TgaFile(11, 8, 0, 4, 1, {0x83})},
      {"16-bit pixels cut short", TgaFile(2, 16, 0, 2, 1, {1, 2, 3})},
      {"run-length indices cut short", TgaFile(9, 8, 0, 3, 1, {0x02, 0, 0}, {0, 24, {1, 2, 3}})},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.what);
    CxImage img(2, 2, 24);
    EXPECT_FALSE(img.Decode(c.bytes.data(), DWORD(c.bytes.size()), CxImage::kFormatTga));
    EXPECT_FALSE(img.IsValid());
  }

  // Indices outside a 32-bit map read as zeros: black and transparent.
  const Bytes outside = TgaFile(1, 8, 0x20, 3, 1, {0, 1, 2}, {1, 32, {9, 8, 7, 200}});
  CxImage img;
  ASSERT_TRUE(img.Decode(outside.data(), DWORD(outside.size()), CxImage::kFormatTga));
  EXPECT_EQ(Bytes(img.GetBits(0), img.GetBits(0) + 9), (Bytes{0, 0, 0, 9, 8, 7, 0, 0, 0}));
  EXPECT_EQ(Bytes(img.AlphaGetPointer(), img.AlphaGetPointer() + 3), (Bytes{0, 200, 0}));
  // 16-bit indices reach a map whose first index is past 255.
  const Bytes wide = TgaFile(1, 16, 0x20, 2, 1, {0x2D, 0x01, 0x2C, 0x01}, {300, 24, {1, 2, 3, 4, 5, 6}});
  ASSERT_TRUE(img.Decode(wide.data(), DWORD(wide.size()), CxImage::kFormatTga));
  EXPECT_EQ(Bytes(img.GetBits(0), img.GetBits(0) + 6), (Bytes{4, 5, 6, 1, 2, 3}));
  EXPECT_FALSE(img.AlphaIsValid());
  // Bit 15 of a 16-bit pixel is alpha only when the descriptor declares an
  // alpha bit; 5-bit fields widen truncated (16 -> 131).
  for (const int desc : {0x00, 0x01}) {
    const Bytes t = TgaFile(2, 16, desc, 2, 1, {0x00, 0x40, 0x10, 0x80});
    ASSERT_TRUE(img.Decode(t.data(), DWORD(t.size()), CxImage::kFormatTga));
    EXPECT_EQ(Bytes(img.GetBits(0), img.GetBits(0) + 6), (Bytes{0, 0, 131, 131, 0, 0}));
    ASSERT_EQ(img.AlphaIsValid(), desc == 1);
    if (desc) {
      EXPECT_EQ(Bytes(img.AlphaGetPointer(), img.AlphaGetPointer() + 2), (Bytes{0, 255}));
    }
  }
}

}  // namespace
