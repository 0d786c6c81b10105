// ZImg and the packed Zarn image.
#include "zarns/zimg.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "memmgr/memmgr.h"
#include "platform/cximage.h"
#include "platform/le_bytes.h"
#include "support/image_tools.h"
#include "support/picture_bytes.h"
#include "support/temp_dir.h"
#include "support/tool_pictures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zarns::test::TgaFile;

// Appends v low byte first, so 0x104 becomes 04 01 00 00; every header and block word these tests
// build or patch uses this order.
void Put32(Bytes* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(std::uint8_t(v >> (8 * i)));
}

// A JPEG of a w x h picture of one colour, encoded by the kit.
Bytes Jpeg(DWORD w, DWORD h, BYTE grey = 128) {
  // A 24-bit picture whose rows are each filled with one grey byte; memset covers exactly 3 * w
  // bytes per row, so no padding byte is touched.
  CxImage img(w, h, 24);
  for (DWORD y = 0; y < h; ++y) std::memset(img.GetBits(y), grey, 3 * w);
  BYTE* out = nullptr;
  std::int32_t size = 0;
  // Encode hands back a buffer it allocated; its bytes are copied into the vector before the
  // buffer is released with std::free.
  EXPECT_TRUE(img.Encode(out, size, CxImage::kFormatJpg));
  Bytes jpeg(out, out + size);
  std::free(out);
  return jpeg;
}

// compressBound gives the worst-case size, compress2 writes a zlib stream at level 6 and lowers
// len to the bytes it actually used, and the resize trims the rest.
Bytes Deflate(const Bytes& plane) {
  uLongf len = compressBound(uLong(plane.size()));
  Bytes out(len);
  EXPECT_EQ(compress2(out.data(), &len, plane.data(), uLong(plane.size()), 6), Z_OK);
  out.resize(len);
  return out;
}

// [type][L][jpeg][block][stream]
Bytes Zarn(std::uint32_t type, const Bytes& jpeg, const std::vector<std::uint32_t>& block, const Bytes& stream,
           std::uint32_t length = UINT32_MAX) {
  // UINT32_MAX as length means the JPEG's real size, so that value cannot be written as an
  // explicit length; any other length lets a case lie about the JPEG size. Block words follow the
  // JPEG, four bytes each, then the stream as given.
  Bytes z;
  Put32(&z, type);
  Put32(&z, length == UINT32_MAX ? std::uint32_t(jpeg.size()) : length);
  z.insert(z.end(), jpeg.begin(), jpeg.end());
  for (std::uint32_t v : block) Put32(&z, v);
  z.insert(z.end(), stream.begin(), stream.end());
  return z;
}

// A 32-bit TGA (bottom row first) from straight colours and a bottom-up plane.
Bytes Tga32(int w, int h, const Bytes& plane, bool withAlpha = true) {
  // Pixels run in file order, bottom row first, matching plane's order; the colour bytes change
  // with the index so the picture is not one colour. A 24-bit file drops the plane entirely.
  Bytes pixels;
  for (int i = 0; i < w * h; ++i) {
    pixels.insert(pixels.end(), {std::uint8_t(i * 5), std::uint8_t(i * 3), std::uint8_t(200)});
    if (withAlpha) pixels.push_back(plane[i]);
  }
  // Image type 2 is uncompressed true colour; the descriptor holds 8 alpha bits or none, and its
  // origin bits are zero, so rows are stored bottom first.
  return TgaFile(2, withAlpha ? 32 : 24, withAlpha ? 8 : 0, w, h, pixels);
}

// ok is WriteZarnMem's own result; bytes is trimmed to the size it reported, or empty on failure.
struct Written {
  Bytes bytes;
  int ok;
};
// The buffer runs 16 bytes past the capacity, filled with 0xA5, and those guard bytes are checked
// after the call, so a write beyond the stated size is caught even when the call succeeds.
Written WriteZarn(ZImg& z, DWORD capacity, unsigned char* alpha = nullptr, DWORD q = 80) {
  Bytes out(capacity + 16, 0xA5);
  // size goes in as the capacity and comes back as the bytes written.
  DWORD size = capacity;
  const int ok = z.WriteZarnMem(out.data(), &size, alpha, q);
  for (std::size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5) << "written past the capacity";
  out.resize(ok ? size : 0);
  return {out, ok};
}

// The state a failed read or Destroy must leave: no type, no size and no buffer, alpha plane or
// kit picture.
void ExpectEmpty(const ZImg& z) {
  EXPECT_EQ(z.GetType(), ZImg::kEmpty);
  EXPECT_EQ(z.GetSize(), 0u);
  EXPECT_EQ(z.GetBuffer(), nullptr);
  EXPECT_EQ(z.GetAlpha(), nullptr);
  EXPECT_EQ(z.GetImage(), nullptr);
}

// Rectangles are placed relative to the anchor. Flipping 10 x 20 across x about (3, 4) mirrors the
// anchor to column 10 - 3, so x = -7 while y stays -4; flipping across y gives y = -(20 - 4) =
// -16.
TEST(ZImgPlacement, FlipAndRotateRectangles) {
  VRect r{};
  ZImg::CalcFlipRect(10, 20, true, false, VPointEx<int>(3, 4), r);
  EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h}), (std::vector<int>{-7, -4, 10, 20}));
  ZImg::CalcFlipRect(10, 20, false, true, VPointEx<int>(3, 4), r);
  EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h}), (std::vector<int>{-3, -16, 10, 20}));

  // Each case gives the expected x, y, w and h. Quarter turns swap width and height (90 about (3,
  // 4): x = -(20 - 4) = -16, y = -3); 450 and -270 act like 90, and 360 like no turn. At 45
  // degrees the bounding box is 10 cos 45 + 20 sin 45, about 21, each way.
  struct Case {
    int angle, ax, ay;
    std::vector<int> rect;
  };
  const Case cases[] = {
      {90, 0, 0, {-20, 0, 20, 10}},   {45, 5, 10, {-10, -10, 21, 21}}, {-90, 0, 0, {0, -10, 20, 10}},
      {90, 3, 4, {-16, -3, 20, 10}},  {180, 3, 4, {-7, -16, 10, 20}},  {270, 3, 4, {-4, -7, 20, 10}},
      {-180, 7, 1, {-3, -19, 10, 20}}, {450, 3, 4, {-16, -3, 20, 10}}, {-270, 3, 4, {-16, -3, 20, 10}},
      {360, 3, 4, {-3, -4, 10, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.angle << " about " << c.ax << "," << c.ay);
    ZImg::CalcRotateRect(10, 20, c.angle, VPointEx<int>(c.ax, c.ay), r);
    EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h}), c.rect);
  }
  // An angle of exactly 0 leaves r as it was, unlike 360, which rewrites it with the unturned
  // rectangle.
  r = VRect{1, 2, 3, 4};
  ZImg::CalcRotateRect(10, 20, 0, VPointEx<int>(3, 4), r);
  EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h}), (std::vector<int>{1, 2, 3, 4}));
}

// The plane is 6 x 4 with non-zero bytes at column 2 row 1 and column 4 row 2, so the box spans
// columns 2-4 and rows 1-2.
TEST(ZImgBoundingBox, CoversTheNonZeroBytes) {
  Bytes plane(6 * 4, 0);
  plane[1 * 6 + 2] = 9, plane[2 * 6 + 4] = 1;
  int minX = -1, maxX = -1, minY = -1, maxY = -1;
  GetAlphaBoundingBox(plane.data(), 6, 4, &minX, &maxX, &minY, &maxY);
  EXPECT_EQ((std::vector<int>{minX, maxX, minY, maxY}), (std::vector<int>{2, 4, 1, 2}));
  // An all-zero plane leaves min at the full width and height and max at 0, so min exceeds max and
  // marks an empty box.
  GetAlphaBoundingBox(Bytes(24, 0).data(), 6, 4, &minX, &maxX, &minY, &maxY);
  EXPECT_EQ((std::vector<int>{minX, maxX, minY, maxY}), (std::vector<int>{6, 0, 4, 0}));
  // A null plane or a zero width must leave all four outputs untouched, which the 7s reveal.
  minX = maxX = minY = maxY = 7;
  GetAlphaBoundingBox(nullptr, 6, 4, &minX, &maxX, &minY, &maxY);
  GetAlphaBoundingBox(plane.data(), 0, 4, &minX, &maxX, &minY, &maxY);
  EXPECT_EQ((std::vector<int>{minX, maxX, minY, maxY}), (std::vector<int>{7, 7, 7, 7}));
}

// A 32 x 24 picture made by ImageMagick whose opaque pixels form a 5 x 4 box
// at column 7, row 3 from the top: written as type 6 and read back whole.
TEST(ZImgZarn, BoxFormRoundTripsAnImageMagickTga) {
  ZARNS_REQUIRE_TOOL("convert");
  zarns::test::TempDir dir;
  // A PAM of RGB_ALPHA tuples, top row first; only the 5 x 4 box has alpha 255, and the colour
  // bytes vary with x and y so the box JPEG has content to compare.
  std::string pam = "P7\nWIDTH 32\nHEIGHT 24\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) {
      const bool in = x >= 7 && x < 12 && y >= 3 && y < 7;
      pam += {char(x * 8), char(y * 10), char(90), char(in ? 255 : 0)};
    }
  dir.Write("box.pam", pam);
  // The -orient TopLeft option makes the TGA record a top-left origin, so the reader must turn it
  // into kit rows that count from the bottom.
  ASSERT_TRUE(zarns::test::RunTool("convert", dir / "box.pam" + " -orient TopLeft " + dir / "box.tga"));
  const Bytes tga = zarns::test::ReadBytes(dir / "box.tga");

  ZImg z;
  ASSERT_EQ(z.ReadTgaMem(tga.data(), DWORD(tga.size()), false), 1);
  const Written w = WriteZarn(z, 65536);
  ASSERT_EQ(w.ok, 1);
  const Bytes& out = w.bytes;
  // Byte 0 carries the type and bytes 1-3 stay zero, so the first word reads as plain 6.
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[1] | out[2] | out[3], 0);
  const std::uint32_t L = zarns::le::Load32(&out[4]);
  // For type 6 the four block words sit right after the JPEG, whose length is the word at offset
  // 4: full width, full height, box x and box y.
  const std::uint8_t* block = &out[8 + L];
  EXPECT_EQ(zarns::le::Load32(block), 32u);
  EXPECT_EQ(zarns::le::Load32(block + 4), 24u);
  EXPECT_EQ(zarns::le::Load32(block + 8), 7u);
  EXPECT_EQ(zarns::le::Load32(block + 12), 17u) << "box rows 3-6 from the top are kit rows 17-20";
  CxImage boxJpeg;
  // Only the box is stored as JPEG, so it decodes to 5 x 4 rather than 32 x 24.
  ASSERT_TRUE(boxJpeg.Decode(&out[8], L, CxImage::kFormatJpg));
  EXPECT_EQ(boxJpeg.GetWidth(), 5u);
  EXPECT_EQ(boxJpeg.GetHeight(), 4u);
  EXPECT_EQ(z.GetType(), ZImg::kTga) << "writing leaves the holder";

  ZImg back;
  ASSERT_EQ(back.ReadZarnMem(out.data(), DWORD(out.size())), 1);
  EXPECT_EQ(back.GetType(), ZImg::kJpegAlpha);
  const CxImage* img = back.GetImage();
  ASSERT_EQ(img->GetWidth(), 32u);
  ASSERT_EQ(img->GetHeight(), 24u);
  const auto* plane = static_cast<const BYTE*>(back.GetAlpha());
  // Plane rows and kit rows run bottom first, so kit row r is row 23 - r from the top; inside the
  // box each pixel must equal the box JPEG's pixel shifted back by (7, 17).
  for (DWORD row = 0; row < 24; ++row)
    for (DWORD x = 0; x < 32; ++x) {
      const int y = 23 - int(row);  // from the top
      const bool in = x >= 7 && x < 12 && y >= 3 && y < 7;
      ASSERT_EQ(plane[row * 32 + x], in ? 255 : 0) << x << "," << y;
      const BYTE* px = img->GetBits(row) + 3 * x;
      if (in) {
        ASSERT_EQ(std::memcmp(px, boxJpeg.GetBits(row - 17) + 3 * (x - 7), 3), 0);
      } else {
        ASSERT_EQ(px[0] | px[1] | px[2], 0) << "outside the box the picture is colour 0";
      }
    }
}

TEST(ZImgZarn, TypeFourWhenThereIsNoSmallerBox) {
  struct Case {
    const char* what;
    // Each case expects type 4, a single full-size JPEG with no block, even where the opaque bytes
    // fill one column; for type 4 anything after the JPEG is the alpha stream.
    Bytes plane;   // 4 x 3, bottom row first
    bool withAlpha;
    bool stream;   // an alpha stream follows the JPEG
  };
  const Bytes full(12, 255), none(12, 0);
  Bytes column(12, 0), scattered(12, 0);
  // Indices 1, 5 and 9 are column 1 of each of the three rows, a box 1 wide and 3 high.
  column[1] = column[5] = column[9] = 200;  // one column wide
  scattered[0] = 1, scattered[11] = 1;      // box = the whole picture
  const Case cases[] = {
      {"24-bit", full, false, false},
      {"fully transparent", none, true, true},
      {"opaque", full, true, true},
      {"one column", column, true, true},
      {"corners", scattered, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes tga = Tga32(4, 3, c.plane, c.withAlpha);
    ZImg z;
    ASSERT_EQ(z.ReadTgaMem(tga.data(), DWORD(tga.size()), false), 1);
    const Written w = WriteZarn(z, 4096);
    ASSERT_EQ(w.ok, 1);
    EXPECT_EQ(w.bytes[0], 4);
    const std::uint32_t L = zarns::le::Load32(&w.bytes[4]);
    // Only the 24-bit file omits the stream; a fully opaque or fully clear 32-bit plane is still
    // streamed.
    EXPECT_EQ(w.bytes.size() > 8 + L, c.stream);
    ZImg back;
    ASSERT_EQ(back.ReadZarnMem(w.bytes.data(), DWORD(w.bytes.size())), 1);
    ASSERT_NE(back.GetAlpha(), nullptr);
    // With no stream, the plane read back is all 255.
    EXPECT_EQ(Bytes(static_cast<BYTE*>(back.GetAlpha()), static_cast<BYTE*>(back.GetAlpha()) + 12),
              c.withAlpha ? c.plane : full);
  }
}

TEST(ZImgZarn, CallersPlaneReplacesTheTgaAlpha) {
  // The TGA carries no alpha; the plane passed to WriteZarnMem supplies it instead.
  const Bytes tga = Tga32(4, 3, Bytes(12, 255), false);
  Bytes plane(12, 0);
  // Indices 5, 6, 9 and 10 are columns 1-2 of rows 1 and 2 in a 4-wide plane, which lets the
  // writer choose type 6.
  plane[5] = plane[6] = plane[9] = plane[10] = 77;  // a 2 x 2 box at (1, 1)
  ZImg z;
  ASSERT_EQ(z.ReadTgaMem(tga.data(), DWORD(tga.size()), false), 1);
  const Written w = WriteZarn(z, 4096, plane.data());
  ASSERT_EQ(w.ok, 1);
  EXPECT_EQ(w.bytes[0], 6);
  ZImg back;
  ASSERT_EQ(back.ReadZarnMem(w.bytes.data(), DWORD(w.bytes.size())), 1);
  EXPECT_EQ(Bytes(static_cast<BYTE*>(back.GetAlpha()), static_cast<BYTE*>(back.GetAlpha()) + 12), plane);
}

TEST(ZImgZarn, QualityIsTakenModulo101AndTypeThreeComesFromBmpBytes) {
  ZARNS_REQUIRE_TOOL("convert");
  zarns::test::TempDir dir;
  zarns::test::MakeTestPicture(dir / "a.pam", 24, 16, false);
  ASSERT_TRUE(zarns::test::RunTool("convert", dir / "a.pam" + " -type truecolor " + dir / "a.bmp"));
  const Bytes bmp = zarns::test::ReadBytes(dir / "a.bmp");
  ZImg z;
  ASSERT_EQ(z.ReadBmpMem(bmp.data(), DWORD(bmp.size())), 1);
  // Qualities are compared by output bytes: 0 and 101 must match, as must 74 and 175 (175 - 101 =
  // 74), while 50 must differ from 74.
  auto at = [&](DWORD q) { return WriteZarn(z, 65536, nullptr, q); };
  const Written q0 = at(0), q101 = at(101), q74 = at(74), q175 = at(175), q50 = at(50);
  ASSERT_EQ(q0.ok & q101.ok & q74.ok & q175.ok & q50.ok, 1);
  EXPECT_EQ(q0.bytes, q101.bytes);
  EXPECT_EQ(q74.bytes, q175.bytes);
  EXPECT_NE(q74.bytes, q50.bytes);
  EXPECT_EQ(q50.bytes[0], 3);
  // Type 3 is the bare header and JPEG: the length word plus 8 is the whole output, with no block
  // and no stream.
  EXPECT_EQ(zarns::le::Load32(&q50.bytes[4]) + 8, q50.bytes.size());

  ZImg back;
  ASSERT_EQ(back.ReadZarnMem(q50.bytes.data(), DWORD(q50.bytes.size())), 1);
  EXPECT_EQ(back.GetType(), ZImg::kBmp);
  // After reading type 3, the holder's size is the JPEG's length alone, without the 8 header
  // bytes.
  EXPECT_EQ(back.GetSize(), q50.bytes.size() - 8);
  EXPECT_EQ(back.GetImage()->GetWidth(), 24u);
  EXPECT_EQ(back.GetAlpha(), nullptr);
  // Neither a decoded JPEG nor a type-5 holder can be written again.
  EXPECT_EQ(WriteZarn(back, 65536).ok, 0);
  Bytes raw(64);
  DWORD n = 0;
  // n is 0 here, and the holder reports a size without keeping its raw BMP bytes, so this call
  // returns 0.
  EXPECT_EQ(back.WriteBmpMem(raw.data(), &n), 0) << "a data size but no raw bytes";

  // A wrong length word does not matter to type 3; byte 0 alone tells the type.
  Bytes odd = q50.bytes;
  // The length word becomes 7 and the type word 0x103; a type-3 read succeeds anyway, since it
  // takes the JPEG from the bytes after the header.
  zarns::le::Store32(&odd[4], 7);
  zarns::le::Store32(&odd[0], 0x103);
  EXPECT_EQ(back.ReadZarnMem(odd.data(), DWORD(odd.size())), 1);
  // Low bytes 5, 2 and 0 are rejected types, and each failed read must also drop the picture
  // loaded just before.
  for (std::uint32_t word : {5u, 2u, 0u}) {
    zarns::le::Store32(&odd[0], word);
    EXPECT_EQ(back.ReadZarnMem(odd.data(), DWORD(odd.size())), 0) << word;
    ExpectEmpty(back);
  }
  // 0x104 is type 4, which does consult the length word: 7 bytes hold no JPEG...
  zarns::le::Store32(&odd[0], 0x104);
  EXPECT_EQ(back.ReadZarnMem(odd.data(), DWORD(odd.size())), 0);
  ExpectEmpty(back);
  // ...and with the right length the bytes read as type 4 with no alpha stream.
  zarns::le::Store32(&odd[4], zarns::le::Load32(&q50.bytes[4]));
  ASSERT_EQ(back.ReadZarnMem(odd.data(), DWORD(odd.size())), 1);
  EXPECT_EQ(back.GetType(), ZImg::kJpegAlpha);
  ASSERT_EQ(back.GetImage()->GetWidth(), 24u);
  // With the true length and nothing after the JPEG, type 4 gives a fully opaque plane of 24 x 16
  // bytes.
  const auto* opaque = static_cast<const BYTE*>(back.GetAlpha());
  EXPECT_EQ(Bytes(opaque, opaque + 24 * 16), Bytes(24 * 16, 255));
  // A capacity one byte short fails and writes nothing past it.
  EXPECT_EQ(WriteZarn(z, DWORD(q50.bytes.size() - 1), nullptr, 50).ok, 0);
  EXPECT_EQ(WriteZarn(z, DWORD(q50.bytes.size()), nullptr, 50).ok, 1);
}

// A TGA stored right to left (descriptor bit 4) is read, cropped and packed
// as it shows: the alpha plane and the type-6 box are not mirrored.
TEST(ZImgZarn, RightToLeftTgasKeepTheirAlphaAndBoxInPlace) {
  // 2 x 1, stored [red opaque, blue clear]: blue clear shows left, red opaque right.
  const Bytes two = TgaFile(2, 32, 0x18, 2, 1, {0, 0, 255, 255, 255, 0, 0, 0});
  ZImg z;
  ASSERT_EQ(z.ReadTgaMem(two.data(), DWORD(two.size()), true), 1);
  const CxImage* img = z.GetImage();
  ASSERT_TRUE(img->IsValid());
  // Kit row 0 holds pixels in shown order, blue then red, and the alpha plane follows them: 0 for
  // blue, 255 for red.
  EXPECT_EQ(Bytes(img->GetBits(0), img->GetBits(0) + 6), (Bytes{255, 0, 0, 0, 0, 255}));
  EXPECT_EQ(Bytes(img->AlphaGetPointer(), img->AlphaGetPointer() + 2), (Bytes{0, 255}));
  const Written w = WriteZarn(z, 4096);
  ASSERT_EQ(w.ok, 1);
  EXPECT_EQ(w.bytes[0], 4) << "a box one row high";
  ZImg back;
  ASSERT_EQ(back.ReadZarnMem(w.bytes.data(), DWORD(w.bytes.size())), 1);
  const auto* a = static_cast<const BYTE*>(back.GetAlpha());
  EXPECT_EQ(Bytes(a, a + 2), (Bytes{0, 255}));

  // 6 x 4 with an opaque 2 x 2 box stored at columns 1-2 of the first two
  // stored rows: where it shows follows both origin bits.
  struct Case {
    int desc;
    std::uint32_t boxX, boxY;  // boxY counts kit rows, from the bottom
  };
  for (const Case& c : {Case{0x08, 1, 0}, Case{0x18, 3, 0}, Case{0x28, 1, 2}, Case{0x38, 3, 2}}) {
    SCOPED_TRACE(c.desc);
    Bytes pixels;
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 6; ++j) {
        const bool in = k < 2 && (j == 1 || j == 2);
        pixels.insert(pixels.end(), {std::uint8_t(j * 40), std::uint8_t(k * 60), 200, std::uint8_t(in ? 255 : 0)});
      }
    const Bytes t = TgaFile(2, 32, c.desc, 6, 4, pixels);
    // z is reused; each read replaces what the previous case left in it.
    ASSERT_EQ(z.ReadTgaMem(t.data(), DWORD(t.size()), false), 1);
    const Written six = WriteZarn(z, 4096);
    ASSERT_EQ(six.ok, 1);
    ASSERT_EQ(six.bytes[0], 6);
    const std::uint8_t* block = &six.bytes[8 + zarns::le::Load32(&six.bytes[4])];
    EXPECT_EQ(zarns::le::Load32(block), 6u);
    EXPECT_EQ(zarns::le::Load32(block + 4), 4u);
    EXPECT_EQ(zarns::le::Load32(block + 8), c.boxX);
    EXPECT_EQ(zarns::le::Load32(block + 12), c.boxY);
    ASSERT_EQ(back.ReadZarnMem(six.bytes.data(), DWORD(six.bytes.size())), 1);
    const auto* plane = static_cast<const BYTE*>(back.GetAlpha());
    for (std::uint32_t row = 0; row < 4; ++row)
      for (std::uint32_t x = 0; x < 6; ++x) {
        // The subtractions are unsigned, so a row or column before the box wraps to a huge value
        // and fails the < 2 test; one comparison checks both ends of the range.
        const bool in = row - c.boxY < 2 && x - c.boxX < 2;
        EXPECT_EQ(plane[row * 6 + x], in ? 255 : 0) << x << "," << row;
      }
  }
}

// A plain file of a reference picture (rows top first): a 24-bit BMP, or a
// TGA stored top row first, 32-bit with the reference's alpha or 24-bit.
Bytes PlainBmp(const zarns::test::RgbaPicture& p) {
  // Rows are pushed from the bottom of the reference up, the order a BMP stores them, with bytes
  // reordered as blue, green, red.
  std::vector<Bytes> rows;
  for (int y = p.h - 1; y >= 0; --y) {
    Bytes& row = rows.emplace_back();
    for (int x = 0; x < p.w; ++x) row.insert(row.end(), {p.At(x, y)[2], p.At(x, y)[1], p.At(x, y)[0]});
  }
  return zarns::test::BmpFile({.w = p.w, .h = p.h}, {}, zarns::test::BmpRows(p.w, 24, rows));
}
Bytes PlainTga(const zarns::test::RgbaPicture& p, bool alpha) {
  Bytes pixels;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const std::uint8_t* q = p.At(x, y);
      pixels.insert(pixels.end(), {q[2], q[1], q[0]});
      if (alpha) pixels.push_back(q[3]);
    }
  // Descriptor 0x28 is 8 alpha bits with a top-left origin and 0x20 the same origin without alpha,
  // matching the rows written top first.
  return TgaFile(2, alpha ? 32 : 24, alpha ? 0x28 : 0x20, p.w, p.h, pixels);
}

// Files in the forms ImageMagick writes by default (RLE8 palettes and grey,
// the OS/2 colour table, colour-mapped and grey run-length TGAs, 16-bit TGAs
// with an alpha bit, right-to-left origins) read and pack exactly as plain
// files holding ImageMagick's own decode of them.
TEST(ZImgZarn, ReadsAndPacksWhatOutsideToolsWrite) {
  // Each file ImageMagick writes is also decoded by ImageMagick to a .im picture; a plain BMP or
  // TGA rebuilt from that decode must pack to exactly the same bytes at quality 70 as the original
  // file.
  ZARNS_REQUIRE_TOOL("convert");
  zarns::test::TempDir dir;
  zarns::test::WriteSourcePictures(dir);
  ASSERT_TRUE(zarns::test::ImageMagickWrites(
      dir, {"@pal.ppm -type palette -write @p8.bmp -write BMP2:@os2.bmp -compress RLE -write @p9.tga",
            "@grey.pgm -write @g.png -compress RLE -write @g11.tga", "@g.png -write @g8.bmp",
            "@rgba.pam -depth 5 -compress RLE -write @a16.tga",
            "@rgba.pam -orient TopRight -write @tr.tga -orient BottomRight -write @br.tga"}));
  struct Case {
    const char* file;
    const char* form;
    bool alpha;
    int zarnType;
  };
  const Case cases[] = {
      {"p8.bmp", "bmp 124 8 c1", false, 3},      {"os2.bmp", "bmp 12 8 c0", false, 3},
      {"g8.bmp", "bmp 108 8 c1", false, 3},      {"p9.tga", "tga 9 8 m24 d00", false, 4},
      {"g11.tga", "tga 11 8 m0 d00", false, 4},  {"a16.tga", "tga 10 16 m0 d01", true, 6},
      {"tr.tga", "tga 2 32 m0 d38", true, 6},    {"br.tga", "tga 2 32 m0 d18", true, 6},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(c.file);
  ASSERT_TRUE(zarns::test::ImageMagickDecodes(dir, files));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = zarns::test::ReadBytes(dir / c.file);
    // FileForm summarises header fields, confirming the tool really produced the intended variant
    // before its packing is compared.
    EXPECT_EQ(zarns::test::FileForm(bytes), c.form);
    zarns::test::RgbaPicture ref;
    ASSERT_TRUE(zarns::test::LoadPnm(dir / c.file + ".im", &ref));
    const bool bmp = c.zarnType == 3;
    ZImg z, plain;
    const Bytes same = bmp ? PlainBmp(ref) : PlainTga(ref, c.alpha);
    if (bmp) {
      ASSERT_EQ(z.ReadBmpMem(bytes.data(), DWORD(bytes.size())), 1);
      ASSERT_EQ(plain.ReadBmpMem(same.data(), DWORD(same.size())), 1);
    } else {
      ASSERT_EQ(z.ReadTgaMem(bytes.data(), DWORD(bytes.size()), true), 1);
      // For TGAs the decoded kit picture is also checked against the reference, alpha included
      // where the file has it.
      zarns::test::ExpectKitShows(*z.GetImage(), ref, 0, c.alpha);
      ASSERT_EQ(plain.ReadTgaMem(same.data(), DWORD(same.size()), false), 1);
    }
    const Written got = WriteZarn(z, 65536, nullptr, 70), want = WriteZarn(plain, 65536, nullptr, 70);
    ASSERT_EQ(got.ok, 1);
    ASSERT_EQ(want.ok, 1);
    EXPECT_EQ(got.bytes[0], c.zarnType);
    EXPECT_EQ(got.bytes, want.bytes);
  }
}

TEST(ZImgZarn, CapacityBoundsTheAlphaStreamToo) {
  Bytes plane(64 * 64);
  // i * 131 + (i >> 5) gives the plane little repetition, so the compressed alpha stream takes
  // real room after the JPEG and the cuts below can fall inside it.
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = std::uint8_t(i * 131 + (i >> 5));
  const Bytes tga = Tga32(64, 64, plane);
  ZImg z;
  ASSERT_EQ(z.ReadTgaMem(tga.data(), DWORD(tga.size()), false), 1);
  const Written whole = WriteZarn(z, 1 << 20);
  ASSERT_EQ(whole.ok, 1);
  // Capacities from one byte short down to 0 must each fail, including a cut that leaves room for
  // the JPEG but not the whole stream.
  for (DWORD cut : {DWORD(whole.bytes.size() - 1), DWORD(whole.bytes.size() / 2), 12u, 0u})
    EXPECT_EQ(WriteZarn(z, cut).ok, 0) << cut;
  // A capacity exactly equal to the full size gives identical bytes, so the output does not depend
  // on the spare room.
  EXPECT_EQ(WriteZarn(z, DWORD(whole.bytes.size())).bytes, whole.bytes);
}

TEST(ZImgZarn, AlphaStreamsShortLongAndTrailing) {
  const Bytes jpeg = Jpeg(4, 2);
  Bytes plane(8);
  for (int i = 0; i < 8; ++i) plane[i] = std::uint8_t(10 * i);
  ZImg z;
  // A short stream leaves the rest opaque; bytes after the stream are ignored.
  Bytes shortStream = Deflate(Bytes(plane.begin(), plane.begin() + 5));
  shortStream.insert(shortStream.end(), {1, 2, 3});
  const Bytes four = Zarn(4, jpeg, {}, shortStream);
  ASSERT_EQ(z.ReadZarnMem(four.data(), DWORD(four.size())), 1);
  const auto* a = static_cast<const BYTE*>(z.GetAlpha());
  // The 5 decoded bytes fill the start of the plane and the 3 missing ones stay 255; the trailing
  // bytes change nothing.
  EXPECT_EQ(Bytes(a, a + 8), (Bytes{0, 10, 20, 30, 40, 255, 255, 255}));
  // A stream longer than the plane fails.
  const Bytes tooLong = Zarn(4, jpeg, {}, Deflate(Bytes(9, 1)));
  EXPECT_EQ(z.ReadZarnMem(tooLong.data(), DWORD(tooLong.size())), 0);
  ExpectEmpty(z);
  // Type 6 with no stream: every pixel opaque, box pixels in place.
  const Bytes six = Zarn(6, jpeg, {10, 5, 6, 3}, {});
  ASSERT_EQ(z.ReadZarnMem(six.data(), DWORD(six.size())), 1);
  EXPECT_EQ(z.GetImage()->GetWidth(), 10u);
  a = static_cast<const BYTE*>(z.GetAlpha());
  EXPECT_EQ(Bytes(a, a + 50), Bytes(50, 255));
  // Byte 3 * 6 is the first byte of column 6; in row 3 it comes from the grey JPEG, while row 2
  // lies outside the box and stays colour 0.
  EXPECT_NE(z.GetImage()->GetBits(3)[3 * 6], 0);
  EXPECT_EQ(z.GetImage()->GetBits(2)[3 * 6], 0);
}

TEST(ZImgZarn, MalformedImagesLeaveTheHolderEmpty) {
  const Bytes jpeg = Jpeg(4, 2);
  Bytes corrupt = jpeg;
  // Bytes from index 2 on become 0x11, keeping only the JPEG's start-of-image marker.
  for (std::size_t i = 2; i < corrupt.size(); ++i) corrupt[i] = 0x11;
  struct Case {
    const char* what;
    Bytes data;
  };
  // Each case fails one check. With a 4 x 2 JPEG, "box outside" ends at column 5 of 4 and "box
  // above" at row 4 of 3; 0xFFFFFFFE plus width 4 wraps to 2 in 32 bits, below the full width 10,
  // yet the read still refuses it.
  const Case cases[] = {
      {"shorter than 8 bytes", {4, 0, 0, 0, 0, 0, 0}},
      {"length past the data", Zarn(4, jpeg, {}, {}, std::uint32_t(jpeg.size() + 1))},
      {"length far past the data", Zarn(6, jpeg, {4, 2, 0, 0}, {}, 0xFFFFFFF0u)},
      {"type-6 block past the end", Zarn(6, jpeg, {4, 2, 0}, {})},
      {"box outside the picture", Zarn(6, jpeg, {4, 2, 1, 0}, {})},
      {"box above the picture", Zarn(6, jpeg, {4, 3, 0, 2}, {})},
      {"full width 0", Zarn(6, jpeg, {0, 2, 0, 0}, {})},
      {"full width 0xFFFFFFFF", Zarn(6, jpeg, {0xFFFFFFFFu, 2, 0, 0}, {})},
      {"box position wrapping", Zarn(6, jpeg, {10, 10, 0xFFFFFFFEu, 0}, {})},
      {"alpha stream past the plane", Zarn(6, jpeg, {4, 2, 0, 0}, Deflate(Bytes(9, 0)))},
      {"corrupt alpha stream", Zarn(4, jpeg, {}, {0x78, 0x9C, 1, 2, 3})},
      {"corrupt JPEG", Zarn(4, corrupt, {}, {})},
      {"corrupt box JPEG", Zarn(6, corrupt, {8, 8, 0, 0}, {})},
      {"type 3 without a JPEG", {3, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZImg z;
    // Four raw bytes load a BMP holder first, so each failed read is also seen to clear an earlier
    // picture.
    ASSERT_EQ(z.ReadBmpMem(jpeg.data(), 4), 1);
    EXPECT_EQ(z.ReadZarnMem(c.data.data(), DWORD(c.data.size())), 0);
    ExpectEmpty(z);
  }
  ZImg z;
  // A null pointer fails even with a non-zero size.
  EXPECT_EQ(z.ReadZarnMem(nullptr, 100), 0);
}

TEST(ZImgHolder, RawBytesGoBackOutAsTheyCameIn) {
  const Bytes bytes = {1, 2, 3, 4, 5};
  ZImg z;
  // A BMP read keeps the raw bytes as given without decoding them, so five arbitrary bytes are
  // accepted.
  ASSERT_EQ(z.ReadBmpMem(bytes.data(), 5), 1);
  EXPECT_EQ(z.GetType(), ZImg::kBmp);
  EXPECT_EQ(z.GetSize(), 5u);
  // The holder converts to void* as its raw buffer.
  EXPECT_EQ(static_cast<void*>(z), z.GetBuffer());
  Bytes out(5, 0);
  DWORD n = 0;
  ASSERT_EQ(z.WriteBmpMem(out.data(), &n), 1);
  EXPECT_EQ(out, bytes);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(z.WriteTgaMem(out.data(), &n), 0) << "a BMP holder";
  // This overload takes a capacity; 4 is one byte short of 5.
  EXPECT_EQ(z.WriteBmpMem(out.data(), 4u, &n), 0) << "does not fit";
  EXPECT_EQ(z.WriteZarnMem(out.data(), &n, nullptr, 50), 0) << "these bytes are not a BMP";

  // TGA reads likewise keep raw bytes; the kit picture exists but is not valid and has no rows.
  ASSERT_EQ(z.ReadTgaMem(bytes.data(), 5, true), 1) << "an undecodable TGA still reads";
  EXPECT_EQ(z.GetType(), ZImg::kTga);
  ASSERT_NE(z.GetImage(), nullptr);
  EXPECT_FALSE(z.GetImage()->IsValid());
  EXPECT_EQ(z.GetImage()->GetBits(0), nullptr);
  EXPECT_EQ(z.WriteBmpMem(out.data(), &n), 0) << "a TGA holder";
  ASSERT_EQ(z.WriteTgaMem(out.data(), 5u, &n), 1);

  // Empty holders give zero bytes.
  z.Destroy();
  ExpectEmpty(z);
  n = 9;
  // An empty holder reports zero bytes and succeeds even with a null destination.
  EXPECT_EQ(z.WriteBmpMem(nullptr, &n), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(z.WriteZarnMem(out.data(), &n, nullptr, 50), 0);
}

TEST(ZImgHolder, FailedAllocationsLeaveItEmptyAndBalanced) {
  const Bytes jpeg = Jpeg(4, 2);
  const Bytes plane = {0, 1, 2, 3, 4, 5, 6, 7};
  const Bytes four = Zarn(4, jpeg, {}, Deflate(plane));
  // The blocks a read takes from the host allocator when none is refused.
  memmgr::ResetStats();
  std::uint64_t blocks = 0;
  {
    ZImg z;
    ASSERT_EQ(z.ReadZarnMem(four.data(), DWORD(four.size())), 1);
    blocks = memmgr::GetStats().allocations;
  }
  ASSERT_GE(blocks, 2u) << "the kit picture and the alpha plane at least";
  // Refusing any one of them fails the read and leaves the holder empty;
  // refusing a later request changes nothing.
  for (std::uint64_t n = 1; n <= blocks + 1; ++n) {
    SCOPED_TRACE(n);
    memmgr::ResetStats();
    {
      ZImg z;
      memmgr::FailureScope scope;
      memmgr::FailNth(n);
      const int ok = z.ReadZarnMem(four.data(), DWORD(four.size()));
      if (n <= blocks) {
        EXPECT_EQ(ok, 0);
        // Exactly one refusal happens, so the read does not retry or go on allocating after it.
        EXPECT_EQ(memmgr::GetStats().failures, 1u);
        ExpectEmpty(z);
      } else {
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(z.GetType(), ZImg::kJpegAlpha);
        const auto* a = static_cast<const BYTE*>(z.GetAlpha());
        EXPECT_EQ(Bytes(a, a + 8), plane);
      }
    }
    const auto s = memmgr::GetStats();
    // Every block taken, on success or failure and including the holder's own, must be freed by
    // the time the holder is gone.
    EXPECT_EQ(s.allocations, s.frees);
  }
}

TEST(ZImgTransform, FlipAndRotateMoveTheAlphaPlaneAlong) {
  const Bytes jpeg = Jpeg(3, 2);
  // Bottom row first: kit row 0 has 1 2 3 and kit row 1 has 4 5 6.
  const Bytes plane = {1, 2, 3, 4, 5, 6};  // bottom row 1 2 3, top row 4 5 6
  const Bytes four = Zarn(4, jpeg, {}, Deflate(plane));
  ZImg z;
  ASSERT_EQ(z.ReadZarnMem(four.data(), DWORD(four.size())), 1);
  VRect r{};
  // Flip with no axis and Rotate by 0 return false.
  EXPECT_FALSE(z.Flip(false, false, nullptr, &r));
  EXPECT_FALSE(z.Rotate(0, nullptr, &r));
  auto alpha = [&] {
    const auto* a = static_cast<const BYTE*>(z.GetAlpha());
    return Bytes(a, a + 6);
  };
  EXPECT_EQ(alpha(), plane) << "refused calls change nothing";

  ASSERT_TRUE(z.Flip(true, false, nullptr, &r));
  EXPECT_EQ(alpha(), (Bytes{3, 2, 1, 6, 5, 4}));
  // With no anchor the rectangle matches CalcFlipRect about (0, 0): x = -(3 - 0) = -3, y = 0.
  EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h}), (std::vector<int>{-3, 0, 3, 2}));
  // Flipping both axes reverses the columns back and swaps the two rows; a null rectangle is
  // allowed.
  ASSERT_TRUE(z.Flip(true, true, nullptr, nullptr));
  EXPECT_EQ(alpha(), (Bytes{4, 5, 6, 1, 2, 3}));

  const VPointEx<int> anchor(1, 1);
  ASSERT_TRUE(z.Rotate(90, &anchor, &r));
  EXPECT_EQ(z.GetImage()->GetWidth(), 2u);
  EXPECT_EQ(z.GetImage()->GetHeight(), 3u);
  // Displayed (top first) 1 2 3 / 4 5 6 turned clockwise is 4 1 / 5 2 / 6 3.
  EXPECT_EQ(alpha(), (Bytes{6, 3, 5, 2, 4, 1}));
  // The picture is 3 x 2 before the turn, so about (1, 1) the 90-degree rectangle is x = -(2 - 1)
  // = -1, y = -1, size 2 x 3.
  EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h}), (std::vector<int>{-1, -1, 2, 3}));

  ASSERT_TRUE(z.Rotate(30, nullptr, &r));
  // For a non-right angle the picture grows to the computed bounding rectangle.
  EXPECT_EQ(z.GetImage()->GetWidth(), DWORD(r.w));
  EXPECT_EQ(z.GetImage()->GetHeight(), DWORD(r.h));

  // A picture without an alpha plane turns without growing one in the holder.
  ZImg plain;
  ASSERT_EQ(plain.ReadJpgMem(jpeg.data(), DWORD(jpeg.size())), 1);
  ASSERT_TRUE(plain.Rotate(45, nullptr, nullptr));
  // A JPEG read carries no alpha, and turning it leaves GetAlpha null.
  EXPECT_EQ(plain.GetAlpha(), nullptr);
  ZImg empty;
  // Empty holders refuse both transforms.
  EXPECT_FALSE(empty.Flip(true, false, nullptr, nullptr));
  EXPECT_FALSE(empty.Rotate(90, nullptr, nullptr));
}

}  // namespace

namespace {

TEST(ZImgFiles, PackedImagesGoThroughFiles) {
  ZARNS_REQUIRE_TOOL("convert");
  zarns::test::TempDir dir;
  zarns::test::MakeTestPicture(dir / "a.pam", 40, 30, false);
  ASSERT_TRUE(zarns::test::RunTool("convert", dir / "a.pam" + " -type truecolor " + dir / "a.bmp"));
  ZImg z;
  ASSERT_EQ(z.ReadBmpFile((dir / "a.bmp").c_str()), 1);
  // A file read keeps the whole file as raw bytes, so the size is the file's size.
  EXPECT_EQ(z.GetSize(), zarns::test::ReadBytes(dir / "a.bmp").size());
  ASSERT_EQ(z.WriteBmpFile((dir / "copy.bmp").c_str()), 1);
  EXPECT_EQ(zarns::test::ReadBytes(dir / "copy.bmp"), zarns::test::ReadBytes(dir / "a.bmp"));
  EXPECT_EQ(z.WriteTgaFile((dir / "no.tga").c_str()), 0) << "a BMP holder";

  // Type 3 through a file, and a bare JPEG that other tools read.
  ASSERT_EQ(z.WriteZarnFile((dir / "a.zarn").c_str(), 90), 1);
  ASSERT_EQ(z.WriteJpgFile((dir / "a.jpg").c_str(), 90), 1);
  ZImg back;
  ASSERT_EQ(back.ReadZarnFile((dir / "a.zarn").c_str()), 1);
  EXPECT_EQ(back.GetImage()->GetWidth(), 40u);
  ASSERT_EQ(back.ReadJpgFile((dir / "a.jpg").c_str()), 1);
  EXPECT_EQ(back.GetSize(), zarns::test::ReadBytes(dir / "a.jpg").size());
  const std::vector<std::uint8_t> zarn = zarns::test::ReadBytes(dir / "a.zarn");
  const std::vector<std::uint8_t> jpg = zarns::test::ReadBytes(dir / "a.jpg");
  // A type-3 file is the 8-byte header and the JPEG, so dropping those 8 bytes leaves the JPEG
  // file byte for byte.
  EXPECT_EQ(std::vector<std::uint8_t>(zarn.begin() + 8, zarn.end()), jpg) << "the same JPEG, with and without header";
  EXPECT_TRUE(zarns::test::RunTool("convert", dir / "a.jpg" + " " + dir / "check.ppm"));

  // Types 4 and 6 from TGA files, small ones included.
  for (const Bytes& plane : {Bytes(12, 255), Bytes{0, 0, 0, 0, 0, 9, 9, 0, 0, 9, 9, 0}}) {
    const Bytes tga = Tga32(4, 3, plane);
    const std::string path = dir.Write("small.tga", std::string(tga.begin(), tga.end()));
    ASSERT_EQ(z.ReadTgaFile(path.c_str()), 1);
    // ReadTgaFile leaves no kit picture, yet the Zarn writer still packs it, and the raw bytes go
    // back out unchanged.
    EXPECT_EQ(z.GetImage(), nullptr) << "the file form does not decode";
    ASSERT_EQ(z.WriteZarnFile((dir / "small.zarn").c_str(), 50), 1);
    ASSERT_EQ(back.ReadZarnFile((dir / "small.zarn").c_str()), 1);
    EXPECT_EQ(zarns::test::ReadBytes(dir / "small.zarn")[0], plane[0] ? 4 : 6);
    const auto* a = static_cast<const BYTE*>(back.GetAlpha());
    EXPECT_EQ(Bytes(a, a + 12), plane);
    ASSERT_EQ(z.WriteTgaFile((dir / "again.tga").c_str()), 1);
    EXPECT_EQ(zarns::test::ReadBytes(dir / "again.tga"), tga);
  }
  EXPECT_EQ(back.ReadZarnFile((dir / "missing.zarn").c_str()), 0);
  ExpectEmpty(back);
  EXPECT_EQ(back.ReadBmpFile(nullptr), 0);
  // The write fails when the target folder does not exist.
  EXPECT_EQ(z.WriteZarnFile((dir / "no/such/folder/x.zarn").c_str(), 50), 0);
}

}  // namespace
