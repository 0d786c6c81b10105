// Bitmap loaders: BMP, JPEG, GDI bitmaps, YUV frames, raw arrays, kit pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/pixel565.h"
#include "memmgr/memmgr.h"
#include "platform/cximage.h"
#include "platform/le_bytes.h"
#include "support/bitmap_fixture.h"
#include "support/image_tools.h"
#include "support/picture_bytes.h"
#include "support/temp_dir.h"
#include "zarns/alphabitmap.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zarns::px::Pack8;

// A packed Zarn image of type 3 around n JPEG bytes.
Bytes ZarnOf(const std::uint8_t* jpeg, std::size_t n) {
  // The packed layout is an 8-byte header and then the JPEG bytes. Byte 0 holds the type, bytes 1
  // to 3 stay zero and bytes 4 to 7 hold n little-endian. For n = 100 the result is 108 bytes with
  // z[4] = 100.
  Bytes z(8 + n, 0);
  z[0] = 3;
  zarns::le::Store32(&z[4], std::uint32_t(n));
  std::memcpy(&z[8], jpeg, n);
  return z;
}

// Indexing is row first, so callers pass x then y and this swaps them into b[y][x]. The raw 16-bit
// value comes back, so comparisons are exact.
std::uint16_t Px(const VBitmap& b, int x, int y) { return b[y][x]; }

// A BMP of w x h at bpp bits: info header 40 bytes, colour table of `colours`
// entries (index i: blue i, green 2i, red 3i), rows from `row(k)` (stored row k).
template <class RowFn>
Bytes Bmp(int w, int h, int bpp, int colours, RowFn row, std::uint32_t compression = 0) {
  Bytes table;
  // Each table entry is four bytes in blue, green, red, reserved order. Index 5 becomes (5, 10,
  // 15, 0), which reads back as Pack8(15, 10, 5) with red first.
  for (int i = 0; i < colours; ++i)
    table.insert(table.end(), {std::uint8_t(i), std::uint8_t(2 * i), std::uint8_t(3 * i), 0});
  std::vector<Bytes> rows;
  // A negative h asks for a top-down file, but the row count is its magnitude: h = -2 still builds
  // two rows. row(k) supplies stored row k whichever way the file runs.
  for (int k = 0; k < (h < 0 ? -h : h); ++k) rows.push_back(row(k));
  return zarns::test::BmpFile(
      {.w = w, .h = h, .bpp = bpp, .compression = compression, .coloursUsed = std::uint32_t(colours), .fileSize = 0},
      table, zarns::test::BmpRows(w, bpp, rows));
}

class BitmapLoaders : public zarns::test::BitmapFixture {};

TEST_F(BitmapLoaders, BmpRowsLandUprightWhicheverWayTheyAreStored) {
  // 3 x 2, 24-bit, bottom row first: stored row k pixel x = (b, g, r) = (k, x, 100 + 10k + x).
  auto rows = [](int k) {
    Bytes r;
    // Each pixel is written as blue 8k, green 8x, red 100 + 10k. Stored row 0 is (0, 8x, 100) and
    // stored row 1 is (8, 8x, 110). VPixel below takes red first, the reverse of this byte order.
    for (int x = 0; x < 3; ++x) r.insert(r.end(), {std::uint8_t(8 * k), std::uint8_t(8 * x), std::uint8_t(100 + 10 * k)});
    return r;
  };
  // A positive height makes a bottom-up file, so stored row 0 must land in bitmap row 1.
  const Bytes up = Bmp(3, 2, 24, 0, rows);
  VBitmap b;
  ASSERT_EQ(b.Load(up.data(), up.size()), 0u);
  ASSERT_EQ(b.GetW(), 3);
  ASSERT_EQ(b.GetH(), 2);
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(Px(b, x, 1), VPixel(100, 8 * x, 0)) << "the first stored row is the bottom row";
    EXPECT_EQ(Px(b, x, 0), VPixel(110, 8 * x, 8));
  }
  // Top row first: loaded the same way, twice, and the data is left alone.
  Bytes down = Bmp(3, -2, 24, 0, rows);
  const Bytes copy = down;
  for (int pass = 0; pass < 2; ++pass) {
    VBitmap d;
    // This overload gets no length. Stored row 0 is now the top row, so pixel (0, 0) is red 100,
    // green 0, blue 0.
    ASSERT_EQ(d.Load(down.data()), 0u);
    EXPECT_EQ(Px(d, 0, 0), VPixel(100, 0, 0));
    EXPECT_EQ(Px(d, 0, 1), VPixel(110, 0, 8));
    // Comparing with the copy shows the rows are read without being rearranged in the caller's
    // buffer. That is why both passes give the same pixels.
    EXPECT_EQ(down, copy);
  }
  // An existing record keeps its size and takes the top-left part.
  VBitmap small(2, 1);
  // The 2 x 1 record is not resized and receives the file's top row cut to two columns. Pixel (1,
  // 0) is stored row 1, column 1: blue 8, green 8, red 110.
  ASSERT_EQ(small.Load(up.data(), up.size()), 0u);
  EXPECT_EQ(small.GetW(), 2);
  EXPECT_EQ(Px(small, 1, 0), VPixel(110, 8, 8));
}

TEST_F(BitmapLoaders, BmpDepthsAndColourTable) {
  // 8-bit: indices 0, 5 and 200 with a table of 6 entries; 200 shows black.
  const Bytes eight = Bmp(3, 1, 8, 6, [](int) { return Bytes{0, 5, 200}; });
  VBitmap b;
  ASSERT_EQ(b.Load(eight.data(), eight.size()), 0u);
  EXPECT_EQ(Px(b, 0, 0), 0);
  EXPECT_EQ(Px(b, 1, 0), Pack8(15, 10, 5));
  EXPECT_EQ(Px(b, 2, 0), 0) << "an index past the table";
  // 16-bit words stand as RGB565; with masks they are converted.
  const Bytes sixteen = Bmp(2, 1, 16, 0, [](int) { return Bytes{0x21, 0x08, 0xFF, 0x7F}; });
  ASSERT_EQ(b.Load(sixteen.data(), sixteen.size()), 0u);
  EXPECT_EQ(Px(b, 0, 0), 0x0821);
  EXPECT_EQ(Px(b, 1, 0), 0x7FFF);
  // Compression 3 with three table slots reserves 12 bytes after the 54 bytes of headers. The next
  // line fills them with 5-5-5 red, green and blue masks.
  Bytes masked = Bmp(2, 1, 16, 3, [](int) { return Bytes{0x21, 0x04, 0xFF, 0x7F}; }, 3);
  zarns::le::Store32(&masked[54], 0x7C00), zarns::le::Store32(&masked[58], 0x03E0), zarns::le::Store32(&masked[62], 0x001F);
  // Under these masks, 0x0421 splits into red 1, green 1, blue 1. Green widens to 2 in the 6-bit
  // field, giving 0x0841. 0x7FFF gives red 31, green 62, blue 31, that is 0xFFDF, because the
  // widened green keeps a zero low bit.
  ASSERT_EQ(b.Load(masked.data(), masked.size()), 0u);
  EXPECT_EQ(Px(b, 0, 0), 0x0841) << "x-5-5-5: red and green moved up";
  EXPECT_EQ(Px(b, 1, 0), 0xFFDF);
  // 32-bit: blue, green, red, unused.
  const Bytes wide = Bmp(1, 1, 32, 0, [](int) { return Bytes{10, 20, 250, 99}; });
  ASSERT_EQ(b.Load(wide.data(), wide.size()), 0u);
  EXPECT_EQ(Px(b, 0, 0), Pack8(250, 20, 10));

  // Taller than the bitmap: the top rows fit, the rest of the file is passed over.
  const Bytes tall = Bmp(1, 4, 16, 0, [](int k) { return Bytes{std::uint8_t(k), 0}; });
  VBitmap two(1, 2);
  // The 1 x 2 record keeps its size, receives those top rows and skips stored rows 0 and 1.
  ASSERT_EQ(two.Load(tall.data(), tall.size()), 0u);
  EXPECT_EQ(Px(two, 0, 0), 3);
  EXPECT_EQ(Px(two, 0, 1), 2);
}

TEST_F(BitmapLoaders, MalformedBmpIsRefusedWithoutTouchingMemoryOutsideIt) {
  auto row24 = [](int) { return Bytes{1, 2, 3}; };
  const Bytes good = Bmp(1, 1, 24, 0, row24);
  // Copies the good file, writes a 32-bit little-endian value at offset at, and cuts the copy to
  // keep bytes when keep is non-zero.
  auto with = [&](std::size_t at, std::uint32_t v, std::size_t keep = 0) {
    Bytes b = good;
    zarns::le::Store32(&b[at], v);
    if (keep) b.resize(keep);
    return b;
  };
  struct Case {
    const char* what;
    Bytes data;
    DWORD result;
  };
  Bytes garbage(64, 0x37);
  garbage[0] = 'B', garbage[1] = 'M';
  // Offsets follow the BMP layout: 10 is the data offset, 14 the info header size, 18 the width,
  // 22 the height and 30 the compression. Damaged structure gives bFIL. Run-length compression and
  // 4-bit or 1-bit depths give bTYP.
  const Case cases[] = {
      {"not BM", with(0, 0x4D43), bFIL},
      {"garbage after BM", garbage, bFIL},
      {"offset past the end", with(10, 4000), bFIL},
      {"rows cut short", with(0, 0x4D42, 56), bFIL},
      {"width 0", with(18, 0), bFIL},
      {"negative width", with(18, 0xFFFFFFFF), bFIL},
      {"height 0", with(22, 0), bFIL},
      {"height INT_MIN", with(22, 0x80000000u), bFIL},
      {"width 65536", with(18, 65536), bFIL},
      {"header past the end", with(14, 4000), bFIL},
      {"run-length", with(30, 1), bTYP},
      {"4-bit", Bmp(2, 1, 4, 2, [](int) { return Bytes{0x01}; }), bTYP},
      {"1-bit", Bmp(2, 1, 1, 2, [](int) { return Bytes{0x80}; }), bTYP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VBitmap b;
    EXPECT_EQ(b.Load(c.data.data(), c.data.size()), c.result);
    // Whatever the refusal, the fresh record must stay invalid.
    EXPECT_FALSE(b.IsValid());
  }
  VBitmap b;
  EXPECT_EQ(b.Load(static_cast<void*>(nullptr)), bFIL);
  VBitmap indexed(1, 1, 1);
  // The same good file is refused with bTYP by a record built with a third argument of 1.
  EXPECT_EQ(indexed.Load(good.data(), good.size()), bTYP) << "a paletted record takes no 16-bit pixels";
  // A new alpha bitmap is opaque.
  VAlphaBitmap a;
  ASSERT_EQ(a.Load(good.data(), good.size()), 0u);
  // In the alpha channel, full opacity is the level 32, so a loaded pixel of a new alpha bitmap
  // reads 32.
  EXPECT_EQ(a.ChannelLine(0)[0], 32);
}

TEST_F(BitmapLoaders, BmpFilesFromImageMagick) {
  ZARNS_REQUIRE_TOOL("convert");
  zarns::test::TempDir dir;
  // A width of 13 forces row padding: 39 bytes at 24 bits round up to 40, and 26 bytes at 16 bits
  // round up to 28.
  zarns::test::MakeTestPicture(dir / "a.pam", 13, 5, false);
  for (const char* options : {"-type truecolor", "-type palette -compress none", "-define bmp:subtype=RGB565",
                              "-define bmp:subtype=ARGB8888", "-define bmp:subtype=RGB555"}) {
    SCOPED_TRACE(options);
    ASSERT_TRUE(zarns::test::RunTool("convert", dir / "a.pam" + " " + options + " " + dir / "a.bmp"));
    // The reference is ImageMagick's own reading of the same BMP, so this loader is compared with
    // another reader of that file.
    ASSERT_TRUE(zarns::test::RunTool("convert", dir / "a.bmp" + " -depth 8 ppm:" + dir / "ref.ppm"));
    zarns::test::RgbaPicture ref;
    ASSERT_TRUE(zarns::test::LoadPnm(dir / "ref.ppm", &ref));
    const Bytes file = zarns::test::ReadBytes(dir / "a.bmp");
    VBitmap b;
    ASSERT_EQ(b.Load(file.data(), file.size()), 0u);
    ASSERT_EQ(b.GetW(), 13);
    ASSERT_EQ(b.GetH(), 5);
    const bool is555 = std::string(options).find("RGB555") != std::string::npos;
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 13; ++x) {
        const std::uint8_t* p = ref.At(x, y);
        if (is555) continue;
        // Palette, RGB565 and 8-bit-per-channel files must match exactly once packed to RGB565.
        ASSERT_EQ(Px(b, x, y), Pack8(p[0], p[1], p[2])) << x << "," << y;
      }
    if (is555) {
      // Masks tell the layout whatever the compression field says.
      const std::uint32_t compression = zarns::le::Load32(&file[30]);
      const std::uint8_t* p = ref.At(12, 4);
      // The first stored row is y = 4, so pixel (12, 4) sits 24 bytes past the data offset read
      // from byte 10.
      const std::uint32_t stored = zarns::le::Load16(&file[zarns::le::Load32(&file[10]) + 2 * 12]);  // bottom row
      EXPECT_EQ(Px(b, 12, 4), compression == 3 ? Pack8(p[0], p[1] & 0xF8, p[2]) : stored)
          << "plain 16-bit words stand as RGB565";
    }
  }
}

// Decodes a JPEG file with djpeg into RGB565 rows, the reference both loaders must match.
bool DjpegPixels(const zarns::test::TempDir& dir, const std::string& jpg, zarns::test::RgbaPicture* ref) {
  // Each call overwrites ref.pnm in dir and reads it back. It returns false if either step fails.
  return zarns::test::RunTool("djpeg", "-ppm -outfile " + dir / "ref.pnm" + " " + jpg) &&
         zarns::test::LoadPnm(dir / "ref.pnm", ref);
}

TEST_F(BitmapLoaders, JpegFromFileAndFromMemoryMatchDjpeg) {
  ZARNS_REQUIRE_TOOL("cjpeg");
  ZARNS_REQUIRE_TOOL("djpeg");
  zarns::test::TempDir dir;
  zarns::test::MakeTestPicture(dir / "a.pam", 8, 8, false);
  ASSERT_TRUE(zarns::test::RunTool("convert", dir / "a.pam" + " " + dir / "a.ppm"));
  // cjpeg's files, and one written by ImageMagick.
  for (const char* options : {"-quality 90", "-grayscale", "-progressive -quality 30", "convert"}) {
    SCOPED_TRACE(options);
    const std::string jpg = dir / "a.jpg";
    if (std::string(options) == "convert") {
      ASSERT_TRUE(zarns::test::RunTool("convert", dir / "a.pam" + " -quality 70 " + jpg));
    } else {
      ASSERT_TRUE(zarns::test::RunTool("cjpeg", std::string(options) + " -outfile " + jpg + " " + dir / "a.ppm"));
    }
    zarns::test::RgbaPicture ref;
    ASSERT_TRUE(DjpegPixels(dir, jpg, &ref));
    const Bytes jpeg = zarns::test::ReadBytes(jpg);
    Bytes zarn = ZarnOf(jpeg.data(), jpeg.size());

    VBitmap fromFile, fromMemory, bounded;
    ASSERT_EQ(fromFile.Load(jpg.c_str()), 0u);
    // One call passes 0 as the length and the other the exact buffer size. Both memory calls and
    // the file loader must give identical pixels.
    ASSERT_EQ(fromMemory.LoadZarnsByJpeglib(zarn.data(), 0), 0u);
    ASSERT_EQ(bounded.LoadZarnsByJpeglib(zarn.data(), DWORD(zarn.size())), 0u);
    for (const VBitmap* b : {&fromFile, &fromMemory, &bounded}) {
      ASSERT_EQ(b->GetW(), 8);
      ASSERT_EQ(b->GetH(), 8);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          const std::uint8_t* p = ref.At(x, y);
          // Equality is exact, so every loader must agree with djpeg's decode to the bit once
          // packed to RGB565.
          ASSERT_EQ(Px(*b, x, y), Pack8(p[0], p[1], p[2])) << x << "," << y;
        }
    }
  }
}

TEST_F(BitmapLoaders, JpegFailuresAreReportedAndClipped) {
  // A row is 16 pixels of 3 bytes, 48 bytes, filled with y * 20 + i truncated to a byte.
  CxImage img(16, 12, 24);
  for (DWORD y = 0; y < 12; ++y)
    for (DWORD i = 0; i < 48; ++i) img.GetBits(y)[i] = BYTE(y * 20 + i);
  BYTE* out = nullptr;
  std::int32_t n = 0;
  // Encode allocates the JPEG into out and sets n. The bytes are copied into the packed image
  // before out is released with std::free.
  ASSERT_TRUE(img.Encode(out, n, CxImage::kFormatJpg));
  Bytes zarn = ZarnOf(out, std::size_t(n));
  std::free(out);

  VBitmap whole;
  ASSERT_EQ(whole.LoadZarnsByJpeglib(zarn.data(), DWORD(zarn.size())), 0u);
  // A smaller existing record takes the top-left part.
  VBitmap small(5, 3);
  ASSERT_EQ(small.LoadZarnsByJpeglib(zarn.data(), DWORD(zarn.size())), 0u);
  EXPECT_EQ(small.GetW(), 5);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(Px(small, x, y), Px(whole, x, y));
  // A length word past the data is bounded by a known length.
  Bytes forged = zarn;
  zarns::le::Store32(&forged[4], 0x7FFFFFFF);
  VBitmap b;
  // The header claims 0x7FFFFFFF bytes, yet decoding succeeds because the buffer size passed in
  // bounds the read.
  EXPECT_EQ(b.LoadZarnsByJpeglib(forged.data(), DWORD(forged.size())), 0u);
  // An alpha bitmap this call creates is opaque.
  VAlphaBitmap a;
  ASSERT_EQ(a.LoadZarnsByJpeglib(zarn.data(), DWORD(zarn.size())), 0u);
  // Row 11, column 15 is the bottom-right corner of the 16 x 12 picture.
  EXPECT_EQ(a.ChannelLine(11)[15], 32);
  EXPECT_EQ(a.LoadZarnsByIJL(zarn.data(), 0), 0u);

  Bytes garbage(64, 0x44);
  // Garbage, and a length of 5 shorter than the 8-byte header, give bFIL. A null pointer gives
  // fRED instead.
  EXPECT_EQ(b.LoadZarnsByJpeglib(garbage.data(), DWORD(garbage.size())), bFIL);
  EXPECT_EQ(b.LoadZarnsByJpeglib(nullptr, 0), fRED);
  EXPECT_EQ(b.LoadZarnsByJpeglib(zarn.data(), 5), bFIL);
  VBitmap fresh;
  EXPECT_EQ(fresh.LoadZarnsByJpeglib(garbage.data(), DWORD(garbage.size())), bFIL);
  EXPECT_FALSE(fresh.IsValid());
  // Cut anywhere, the data decodes or is refused; nothing is read past it.
  for (std::size_t cut = 8; cut < zarn.size(); cut += 53) {
    Bytes part(zarn.begin(), zarn.begin() + cut);
    VBitmap c;
    const DWORD rc = c.LoadZarnsByJpeglib(part.data(), DWORD(part.size()));
    EXPECT_TRUE(rc == 0 || rc == bFIL) << cut;
  }
  VBitmap indexed(4, 4, 1);
  EXPECT_EQ(indexed.LoadZarnsByJpeglib(zarn.data(), DWORD(zarn.size())), bTYP);

  zarns::test::TempDir dir;
  EXPECT_EQ(b.Load((dir / "missing.jpg").c_str()), fOPN);
  // A missing file and a directory both give fOPN.
  EXPECT_EQ(b.Load(dir.path().c_str()), fOPN) << "a folder is no file";
  // Paths are found the way Windows finds them.
  dir.Write("Pics/a.jpg", std::string(zarn.begin() + 8, zarn.end()));
  VBitmap found;
  EXPECT_EQ(found.Load((dir.path() + "\\PICS\\A.JPG").c_str()), 0u);
  EXPECT_EQ(found.GetW(), 16);
  const std::string bad = dir.Write("bad.jpg", std::string(64, 'x'));
  // A readable file that is not a JPEG gives bFIL rather than fOPN.
  EXPECT_EQ(b.Load(bad.c_str()), bFIL);
}

TEST_F(BitmapLoaders, CmykJpegIsRefused) {
  ZARNS_REQUIRE_TOOL("convert");
  zarns::test::TempDir dir;
  zarns::test::MakeTestPicture(dir / "a.pam", 8, 8, false);
  ASSERT_TRUE(zarns::test::RunTool("convert", dir / "a.pam" + " -colorspace CMYK " + dir / "c.jpg"));
  VBitmap b;
  EXPECT_EQ(b.Load((dir / "c.jpg").c_str()), bTYP);
  EXPECT_FALSE(b.IsValid());
}

TEST_F(BitmapLoaders, GdiBitmapsOfEachDepth) {
  std::uint16_t words[2 * 2] = {0x7C00, 0x03E0, 0x001F, 0x7FFF};  // bottom row first
  // Fields follow the Windows BITMAP layout: type 0, width 2, height 2, 4 bytes per row, one
  // plane, 16 bits. The second argument of Load selects the word format: 555 converts, 565 copies
  // and 444 is refused.
  BITMAP pic{0, 2, 2, 4, 1, 16, words};
  VBitmap b;
  ASSERT_EQ(b.Load(pic, 555), 0u);
  // Rows are bottom first, so words 0 and 1 form bitmap row 1. 0x7C00 is red 31, packed as 0xF800,
  // and 0x03E0 is green 31, widened to 62 as 0x07C0.
  EXPECT_EQ(Px(b, 0, 1), 0xF800);
  EXPECT_EQ(Px(b, 1, 1), 0x07C0);
  EXPECT_EQ(Px(b, 0, 0), 0x001F);
  EXPECT_EQ(Px(b, 1, 0), 0xFFDF);
  ASSERT_EQ(b.Load(pic, 565), 0u);
  EXPECT_EQ(Px(b, 0, 1), 0x7C00);
  EXPECT_EQ(b.Load(pic, 444), bTYP);

  std::uint8_t rgb[2 * 8] = {10, 20, 30, 40, 50, 60, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0};
  // 24-bit rows take 8 bytes, 6 of pixels and 2 of padding. Stored row 0 is bitmap row 1, and its
  // second pixel is blue 40, green 50, red 60.
  BITMAP pic24{0, 2, 2, 8, 1, 24, rgb};
  ASSERT_EQ(b.Load(pic24, 0), 0u);
  EXPECT_EQ(Px(b, 1, 1), Pack8(60, 50, 40));
  std::uint8_t quads[8] = {10, 20, 30, 99, 40, 50, 60, 99};
  BITMAP pic32{0, 1, 2, 4, 1, 32, quads};
  // Stored row 1, bytes 40, 50, 60, becomes bitmap row 0, and the fourth byte is ignored. Unlike a
  // BMP load into an existing record, the 2 x 2 record is re-created at the picture's size.
  ASSERT_EQ(b.Load(pic32, 0), 0u);
  EXPECT_EQ(b.GetW(), 1) << "re-created at the picture's size";
  EXPECT_EQ(Px(b, 0, 0), Pack8(60, 50, 40));

  // No bits gives bFIL and 8 bits gives bTYP. Four 16-bit pixels need 8 bytes in a 4-byte stride,
  // which gives bFIL.
  BITMAP none{0, 2, 2, 4, 1, 16, nullptr};
  EXPECT_EQ(b.Load(none, 565), bFIL);
  BITMAP eight{0, 2, 2, 4, 1, 8, words};
  EXPECT_EQ(b.Load(eight, 565), bTYP);
  BITMAP shortRows{0, 4, 2, 4, 1, 16, words};
  EXPECT_EQ(b.Load(shortRows, 565), bFIL);
}

TEST_F(BitmapLoaders, YuvFramesConvertWithTheIntegerRule) {
  // Every sample is 128, which converts to (127, 127, 128). Packed, that is red 15, green 31, blue
  // 16, or 0x7BF0.
  std::vector<std::uint8_t> y(8 * 6, 128), u(4 * 3, 128), v(4 * 3, 128);
  unsigned char* planes[3] = {y.data(), u.data(), v.data()};
  int pitches[3] = {8, 4, 4};
  VBitmap b;
  // A 6 x 5 request comes out 4 x 4. Later, 8 x 2 and 4 x 2 keep their size, while 3 x 2 and 4 x 1
  // give eERR.
  ASSERT_EQ(b.LoadYuv420(planes, pitches, 6, 5), 0u);
  EXPECT_EQ(b.GetW(), 4);
  EXPECT_EQ(b.GetH(), 4);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(Px(b, c, r), 0x7BF0);  // (127, 127, 128)

  // Extremes saturate; chroma serves 2 x 2 pixels.
  y.assign(y.size(), 255);
  // Chroma pair 0 serves columns 0 and 1 of rows 0 and 1, and pair 1 serves columns 2 and 3.
  u[0] = 255, v[0] = 0, u[1] = 0, v[1] = 255;
  ASSERT_EQ(b.LoadYuv420(planes, pitches, 8, 2), 0u);
  // With Y = 255, the left pixel works out to red 74, with green and blue clipped at 255. The
  // right one is red 255, green 207, blue 27.
  const std::uint16_t left = VPixel(std::min(255, (64 * 255 - 11530) >> 6), 255, 255);
  const std::uint16_t right = VPixel(255, std::min(255, (64 * 255 + 8703 - 46 * 255) >> 6), std::min(255, (64 * 255 - 14573) >> 6));
  EXPECT_EQ(Px(b, 0, 0), left);
  EXPECT_EQ(Px(b, 1, 1), left);
  EXPECT_EQ(Px(b, 2, 1), right);

  // A larger record keeps its pitch and takes the frame's size.
  VBitmap big(10, 10);
  const int pitch = big.GetBmpStruct()->pitch;
  // The 10 x 10 record keeps its row stride while its width drops to the frame's 4.
  ASSERT_EQ(big.LoadYuv420(planes, pitches, 4, 2), 0u);
  EXPECT_EQ(big.GetW(), 4);
  EXPECT_EQ(big.GetBmpStruct()->pitch, pitch);

  // A null plane array or a null plane gives fRED. Sizes too small, or a luma pitch of 2 for 4
  // columns, give eERR.
  EXPECT_EQ(b.LoadYuv420(nullptr, pitches, 4, 2), fRED);
  unsigned char* missing[3] = {y.data(), nullptr, v.data()};
  EXPECT_EQ(b.LoadYuv420(missing, pitches, 4, 2), fRED);
  EXPECT_EQ(b.LoadYuv420(planes, pitches, 3, 2), eERR);
  EXPECT_EQ(b.LoadYuv420(planes, pitches, 4, 1), eERR);
  int narrow[3] = {2, 4, 4};
  EXPECT_EQ(b.LoadYuv420(planes, narrow, 4, 2), eERR);
}

TEST_F(BitmapLoaders, ArraysAndKitPictures) {
  std::uint16_t words[] = {1, 2, 3, 4, 5, 6};
  VBitmap b(9, 9);
  // Even with 999 as the last argument, the 16-bit rows are read packed: row 1 starts at the
  // fourth word, value 4.
  ASSERT_EQ(b.CreateFromArray(reinterpret_cast<unsigned char*>(words), 3, 2, 16, 999), 0u);
  EXPECT_EQ(b.GetW(), 3);
  EXPECT_EQ(Px(b, 0, 1), 4) << "rows are packed";
  std::uint8_t bgr[2][8] = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
  // These 24-bit rows are 8 bytes apart, read top down in blue, green, red order. Row 0, pixel 1
  // is bytes 4, 5, 6.
  ASSERT_EQ(b.CreateFromArray(&bgr[0][0], 2, 2, 24, 8), 0u);
  EXPECT_EQ(Px(b, 1, 0), Pack8(6, 5, 4)) << "array row 0 is bitmap row 0";
  EXPECT_EQ(Px(b, 0, 1), Pack8(9, 8, 7));
  // 32 bits, null data, and a 3-pixel row of 9 bytes in an 8-byte stride all give bTYP. The
  // failure leaves the record invalid.
  EXPECT_EQ(b.CreateFromArray(&bgr[0][0], 2, 2, 32, 8), bTYP);
  EXPECT_EQ(b.CreateFromArray(nullptr, 2, 2, 16, 8), bTYP);
  EXPECT_EQ(b.CreateFromArray(&bgr[0][0], 3, 2, 24, 8), bTYP) << "rows shorter than the pixels";
  EXPECT_FALSE(b.IsValid());

  CxImage nibbles(3, 2, 4);
  ASSERT_EQ(b.LoadCxImage(&nibbles), 0u);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(Px(b, x, y), 0xFFFF);
  CxImage indexed(2, 2, 8);
  indexed.SetPaletteColor(7, RGBQUAD{10, 20, 30, 0});
  indexed.GetBits(1)[1] = 7;  // top row
  VBitmap c;
  ASSERT_EQ(c.LoadCxImage(&indexed), 0u);
  EXPECT_EQ(Px(c, 1, 0), Pack8(30, 20, 10));
  // The picture stores rows bottom up, so GetBits(1) is bitmap row 0. The other row keeps index 0,
  // which converts to 0.
  EXPECT_EQ(Px(c, 1, 1), 0);
  EXPECT_EQ(c.LoadCxImage(nullptr), bFIL);
}

TEST_F(BitmapLoaders, KitPictureWithAlpha) {
  CxImage img(3, 2, 24);
  BYTE* top = img.GetBits(1);
  top[0] = 200, top[1] = 100, top[2] = 50;   // blue, green, red
  top[3] = 9, top[4] = 9, top[5] = 9;
  // Plane bytes 0 to 2 cover bitmap row 1, and bytes 3 to 5 give the top row alpha 100, 255 and 0.
  const std::uint8_t plane[6] = {0, 0, 0, 100, 255, 0};  // bottom row first
  VAlphaBitmap a;
  ASSERT_EQ(a.LoadCxImageAlpha(&img, const_cast<std::uint8_t*>(plane)), 0u);
  std::uint8_t level = 100;
  // Partial alpha passes through ConvertPixel with level 100, and the channel stores 100 >> 3 =
  // 12. Alpha 255 leaves the colour as Pack8(9, 9, 9) with channel 32.
  EXPECT_EQ(Px(a, 0, 0), zarns::px::ConvertPixel(50, 100, 200, &level, false));
  EXPECT_EQ(a.ChannelLine(0)[0], 12);
  EXPECT_EQ(Px(a, 1, 0), Pack8(9, 9, 9));
  EXPECT_EQ(a.ChannelLine(0)[1], 32);
  EXPECT_EQ(a.ChannelLine(1)[0], 0);

  CxImage grey(2, 2, 8);
  // A picture without 24-bit pixels, a null picture or a null plane gives fRED. A paletted record
  // gives bTYP.
  EXPECT_EQ(a.LoadCxImageAlpha(&grey, const_cast<std::uint8_t*>(plane)), fRED);
  EXPECT_EQ(a.LoadCxImageAlpha(nullptr, const_cast<std::uint8_t*>(plane)), fRED);
  EXPECT_EQ(a.LoadCxImageAlpha(&img, nullptr), fRED);
  VAlphaBitmap indexed(3, 2, 1);
  EXPECT_EQ(indexed.LoadCxImageAlpha(&img, const_cast<std::uint8_t*>(plane)), bTYP);
  memmgr::FailureScope scope;
  // With every allocation failing, a new alpha bitmap cannot get storage, and the load gives fRED.
  memmgr::FailAll(true);
  VAlphaBitmap none;
  EXPECT_EQ(none.LoadCxImageAlpha(&img, const_cast<std::uint8_t*>(plane)), fRED);
}

TEST_F(BitmapLoaders, PaletteFramesAndAlphaPlanes) {
  VAlphaBitmap frame(3, 2, 1);
  const int pitch = frame.GetBmpStruct()->pitch;
  ASSERT_EQ(pitch, 4);
  // The layout is a 512-byte palette, two pixel rows of pitch bytes, then two alpha rows: 528
  // bytes. Filling with i % 251 makes small offset slips show.
  Bytes data(512 + 2 * pitch * 2);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i % 251);
  ASSERT_EQ(frame.LoadPaletteAlpha(data.data(), DWORD(data.size())), 0u);
  EXPECT_EQ(std::memcmp(frame.GetBmpStruct()->palette, data.data(), 512), 0);
  // Rows run top down: pixel row 1 starts at byte 516, and alpha row 1, column 2 is byte 512 + 8 +
  // 4 + 2 = 526.
  EXPECT_EQ(frame[1][0].value & 0xFF, data[512 + pitch]);
  EXPECT_EQ(frame.ChannelLine(1)[2], data[512 + 2 * pitch + pitch + 2]);
  // One byte short or a null buffer gives fRED. An empty record gives eERR, and a non-paletted one
  // gives bTYP.
  EXPECT_EQ(frame.LoadPaletteAlpha(data.data(), DWORD(data.size() - 1)), fRED);
  EXPECT_EQ(frame.LoadPaletteAlpha(nullptr, 0), fRED);
  EXPECT_EQ(VAlphaBitmap().LoadPaletteAlpha(data.data(), 0), eERR);
  EXPECT_EQ(VAlphaBitmap(3, 2).LoadPaletteAlpha(data.data(), 0), bTYP);

  VAlphaBitmap a(2, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) a[y][x] = VPixel::FromRaw(0x1234);
  std::uint8_t plane[4] = {0, 255, 100, 7};  // bottom row first
  // The plane is bottom first: 0 and 255 land in row 1, and 100 and 7 land in row 0. Alpha 100
  // stores 12 and 255 stores 32.
  ASSERT_EQ(a.LoadAlpha(plane), 0u);
  EXPECT_EQ(a.ChannelLine(1)[0], 0);
  EXPECT_EQ(Px(a, 0, 1), 0) << "alpha 0 clears the colour";
  EXPECT_EQ(a.ChannelLine(1)[1], 32);
  EXPECT_EQ(a.ChannelLine(0)[0], 12);
  EXPECT_EQ(a.ChannelLine(0)[1], 0);
  EXPECT_EQ(Px(a, 1, 0), 0x1234) << "7 >> 3 is 0, but only alpha 0 clears the colour";
  EXPECT_EQ(a.LoadAlpha(nullptr), fRED);
  EXPECT_EQ(VAlphaBitmap(2, 2, 1).LoadAlpha(plane), bTYP);
}

TEST_F(BitmapLoaders, SavedBmpBytesAndBlocks) {
  zarns::test::TempDir dir;
  VBitmap one(1, 1);
  one[0][0] = VPixel::FromRaw(0x0821);
  ASSERT_EQ(one.Save((dir / "one.bmp").c_str()), 0u);
  const Bytes file = zarns::test::ReadBytes(dir / "one.bmp");
  // 58 bytes are a 14-byte file header, a 40-byte info header, 3 pixel bytes and 1 byte of row
  // padding.
  ASSERT_EQ(file.size(), 58u);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  const std::vector<std::uint32_t> fields = {zarns::le::Load32(&file[2]),  zarns::le::Load32(&file[10]),
                                             zarns::le::Load32(&file[14]), zarns::le::Load32(&file[18]),
                                             zarns::le::Load32(&file[22]), zarns::le::Load16(&file[26]),
                                             zarns::le::Load16(&file[28]), zarns::le::Load32(&file[30]),
                                             zarns::le::Load32(&file[34]), zarns::le::Load32(&file[38]),
                                             zarns::le::Load32(&file[42]), zarns::le::Load32(&file[46]),
                                             zarns::le::Load32(&file[50])};
  // In order: file size, data offset, header size, width, height, planes, bits, no compression,
  // image size 0, resolution 72 by 72, and no colours used or important.
  EXPECT_EQ(fields, (std::vector<std::uint32_t>{58, 54, 40, 1, 1, 1, 24, 0, 0, 72, 72, 0, 0}));
  // 0x0821 is red 1, green 1, blue 1. Each field shifts up and repeats its low bits, giving 9 for
  // 5-bit fields and 5 for green, stored blue, green, red.
  EXPECT_EQ((Bytes{file[54], file[55], file[56]}), (Bytes{0x09, 0x05, 0x09}));

  // Blocks are clipped on every side; the rows come back through our own reader.
  VBitmap b(4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) b[y][x] = VPixel::FromRaw(std::uint16_t(0x0841 * (x + 4 * y)));
  struct Case {
    int x, y, w, h, ox, oy, ow, oh;
  };
  // A block running off the right and bottom shrinks to 2 x 2 at (2, 1). One starting at (-1, -2)
  // keeps columns 0 to 1 and rows 0 to 1.
  for (const Case& c : {Case{2, 1, 5, 5, 2, 1, 2, 2}, Case{-1, -2, 3, 4, 0, 0, 2, 2}, Case{0, 0, 4, 3, 0, 0, 4, 3}}) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    ASSERT_EQ(b.SaveBmpByBlock((dir / "block.bmp").c_str(), c.x, c.y, c.w, c.h), 0u);
    const Bytes bytes = zarns::test::ReadBytes(dir / "block.bmp");
    VBitmap back;
    ASSERT_EQ(back.Load(bytes.data(), bytes.size()), 0u);
    ASSERT_EQ(back.GetW(), c.ow);
    ASSERT_EQ(back.GetH(), c.oh);
    for (int y = 0; y < c.oh; ++y)
      for (int x = 0; x < c.ow; ++x) {
        // Widening then dropping the low bits gives the pixel back.
        EXPECT_EQ(Px(back, x, y), Px(b, c.ox + x, c.oy + y));
      }
  }
  // A block starting past the right edge, one ending left of column 0, and a zero width give eERR.
  EXPECT_EQ(b.SaveBmpByBlock((dir / "e.bmp").c_str(), 4, 0, 2, 2), eERR);
  EXPECT_EQ(b.SaveBmpByBlock((dir / "e.bmp").c_str(), -3, 0, 2, 2), eERR);
  EXPECT_EQ(b.SaveBmpByBlock((dir / "e.bmp").c_str(), 0, 0, 0, 2), eERR);
  EXPECT_EQ(VBitmap().Save((dir / "e.bmp").c_str()), bNUL);
  EXPECT_EQ(b.Save((dir / "no/such/dir.bmp").c_str()), fOPN);

  // A paletted bitmap goes out through its palette.
  VBitmap p(2, 1, 1);
  // Both pixels use palette index 3, so the file holds 9, 5, 9 twice. The fourth byte checked is
  // the second pixel's blue.
  p.GetBmpStruct()->palette[3] = 0x0821;
  static_cast<std::uint8_t*>(p.GetBmpStruct()->bits)[0] = 3;
  static_cast<std::uint8_t*>(p.GetBmpStruct()->bits)[1] = 3;
  ASSERT_EQ(p.Save((dir / "p.bmp").c_str()), 0u);
  const Bytes pb = zarns::test::ReadBytes(dir / "p.bmp");
  EXPECT_EQ((Bytes{pb[54], pb[55], pb[56], pb[57]}), (Bytes{0x09, 0x05, 0x09, 0x09}));
}

TEST_F(BitmapLoaders, ImageMagickReadsTheSavedBmp) {
  ZARNS_REQUIRE_TOOL("convert");
  zarns::test::TempDir dir;
  VBitmap b(5, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) b[y][x] = VPixel(40 * x, 60 * y, 255 - 30 * x);
  ASSERT_EQ(b.Save((dir / "s.bmp").c_str()), 0u);
  ASSERT_TRUE(zarns::test::RunTool("convert", dir / "s.bmp" + " -depth 8 ppm:" + dir / "s.ppm"));
  zarns::test::RgbaPicture ref;
  ASSERT_TRUE(zarns::test::LoadPnm(dir / "s.ppm", &ref));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      const std::uint16_t v = Px(b, x, y);
      const std::uint8_t* p = ref.At(x, y);
      // ImageMagick must read each saved field widened by repeating its low bits. Blue is not
      // checked.
      EXPECT_EQ(p[0], (zarns::px::R5(v) << 3) | (zarns::px::R5(v) & 7));
      EXPECT_EQ(p[1], (zarns::px::G6(v) << 2) | (zarns::px::G6(v) & 3));
    }
}

}  // namespace
