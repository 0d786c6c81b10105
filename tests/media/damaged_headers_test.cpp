// Headers that announce more picture than their data holds are refused
// before anything is allocated for the picture, on every loader road that
// reads TGA or BMP data (plain, scaled and with an alpha copy, and sprites),
// while data that holds exactly what its header says still loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "memmgr.h"
#include "platform/cximage.h"
#include "support/picture_bytes.h"
#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/itbmp.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Anything a damaged header makes a loader ask for stays below this; the
// pictures the headers below announce need hundreds of kilobytes at least.
constexpr std::size_t kSmallBlock = 64 * 1024;

// A TGA of `bytes` bytes of pixel data after the header: whole pixels when
// uncompressed, and for run-length coding the densest packets there are,
// runs of 128 pixels (1 + bpp bytes each), the last one cut where the bytes end.
Bytes Tga(int type, int bpp, int w, int h, std::size_t bytes) {
  Bytes b = zarns::test::TgaFile(type, bpp, bpp == 32 ? 8 : 0, w, h, {});
  const std::size_t pixel = std::size_t(bpp / 8);
  const std::uint8_t colour[4] = {0x20, 0x40, 0x80, 0xFF};
  while (bytes > 0) {
    if (type == 10) {
      b.push_back(0xFF);
      --bytes;
    }
    for (std::size_t i = 0; i < pixel && bytes > 0; ++i, --bytes) b.push_back(colour[i]);
  }
  return b;
}

struct Road {
  const char* name;
  DWORD refused;  // the road's code for data that ends early
  std::function<DWORD(const Bytes&)> load;
};

std::vector<Road> TgaRoads() {
  static std::vector<unsigned char> alphaCopy(4000 * 3000);  // the caller's, as large as the header says
  auto alphaBitmap = [](auto&& load) {
    return [load](const Bytes& d) {
      VAlphaBitmap b(2, 2);
      const DWORD rc = load(b, d);
      if (rc != 0) {
        EXPECT_EQ(b.GetData(), nullptr) << "the bitmap is destroyed";
      }
      return rc;
    };
  };
  return {
      {"VAlphaBitmap::LoadTGA", fRED,
       alphaBitmap([](VAlphaBitmap& b, const Bytes& d) { return b.LoadTGA(d.data(), d.size(), 1); })},
      {"VAlphaBitmap::LoadTGA scaled down", fRED,
       alphaBitmap([](VAlphaBitmap& b, const Bytes& d) { return b.LoadTGA(d.data(), d.size(), 0.5f); })},
      {"VAlphaBitmap::LoadTGA scaled up", fRED,
       alphaBitmap([](VAlphaBitmap& b, const Bytes& d) { return b.LoadTGA(d.data(), d.size(), 2.0f); })},
      {"VAlphaBitmap::LoadTGAAlpha", fRED,
       alphaBitmap([](VAlphaBitmap& b, const Bytes& d) { return b.LoadTGAAlpha(d.data(), d.size(), alphaCopy.data()); })},
      {"VItbmp::LoadTGA", bTYP,
       [](const Bytes& d) {
         VItbmp s;
         const DWORD rc = s.LoadTGA(d.data(), d.size(), 1);
         if (rc != 0) {
           EXPECT_FALSE(s.IsValid());
         }
         return rc;
       }},
  };
}

TEST(DamagedHeaders, TgaDataTooShortForItsHeaderAllocatesNothingForThePicture) {
  const struct Kind {
    int type, bpp;
    std::size_t whole;  // bytes of a 256 x 256 picture at its densest
  } kinds[] = {
      {2, 24, 3 * 65536}, {2, 32, 4 * 65536}, {10, 24, 4 * 512}, {10, 32, 5 * 512},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(testing::Message() << "type " << k.type << ", " << k.bpp << " bits");
    const struct {
      const char* what;
      Bytes data;
      bool loads;
    } files[] = {
        {"exactly enough", Tga(k.type, k.bpp, 256, 256, k.whole), true},
        {"one byte short", Tga(k.type, k.bpp, 256, 256, k.whole - 1), false},
        {"4000 x 3000 announced, 4 KB given", Tga(k.type, k.bpp, 4000, 3000, 4096), false},
    };
    for (const auto& f : files) {
      for (const Road& road : TgaRoads()) {
        SCOPED_TRACE(testing::Message() << road.name << ", " << f.what);
        memmgr::ResetStats();
        const DWORD rc = road.load(f.data);
        if (f.loads) {
          EXPECT_EQ(rc, 0u);
        } else {
          EXPECT_EQ(rc, road.refused);
          EXPECT_LT(memmgr::GetStats().largestRequest, kSmallBlock);
        }
      }
    }
  }
}

// The imaging kit's planes come from malloc: its own count of the largest
// plane asked for shows what a damaged header made it take.
TEST(DamagedHeaders, TheKitRefusesBeforeTakingThePicture) {
  for (const auto& [type, bpp, whole] : {std::tuple{2, 24, 3 * 65536}, {2, 32, 4 * 65536}, {10, 24, 4 * 512},
                                         {10, 32, 5 * 512}}) {
    SCOPED_TRACE(testing::Message() << "type " << type << ", " << bpp << " bits");
    CxImage img;
    const Bytes enough = Tga(type, bpp, 256, 256, std::size_t(whole));
    EXPECT_TRUE(img.Decode(enough.data(), DWORD(enough.size()), CxImage::kFormatTga));
    for (const Bytes& damaged : {Tga(type, bpp, 256, 256, std::size_t(whole) - 1), Tga(type, bpp, 4000, 3000, 4096)}) {
      CxImage::ResetLargestPlaneForTest();
      EXPECT_FALSE(img.Decode(damaged.data(), DWORD(damaged.size()), CxImage::kFormatTga));
      EXPECT_EQ(CxImage::LargestPlaneForTest(), 0u);
    }
  }
  // A run-length BMP announcing 16384 x 16384 whose stream breaks off: the
  // stream is refused before any plane of the picture is taken.
  // RLE8 after a table of 256 black entries: a run, an end of line, a cut-off run.
  const Bytes bmp = zarns::test::BmpFile({.w = 16384, .h = 16384, .bpp = 8, .compression = 1, .fileSize = 0},
                                         Bytes(1024, 0), {4, 7, 0, 0, 2, 9});
  CxImage img;
  CxImage::ResetLargestPlaneForTest();
  EXPECT_FALSE(img.Decode(bmp.data(), DWORD(bmp.size()), CxImage::kFormatBmp));
  EXPECT_EQ(CxImage::LargestPlaneForTest(), 0u);
}

TEST(DamagedHeaders, BmpDataTooShortForItsHeaderAllocatesNothingForThePicture) {
  // 4 KB of filler where 4000 x 3000 pixels belong; the filler also stands
  // in the file size, the reserved field and the info header's last 20 bytes.
  Bytes bmp = zarns::test::BmpFile({.w = 4000, .h = 3000}, {}, Bytes(4096, 0x55));
  std::fill(bmp.begin() + 2, bmp.begin() + 10, 0x55);
  std::fill(bmp.begin() + 34, bmp.begin() + 54, 0x55);
  const struct {
    const char* name;
    std::function<DWORD(VBitmap&)> load;
  } roads[] = {
      {"VBitmap::Load", [&](VBitmap& b) { return b.Load(bmp.data(), bmp.size()); }},
      {"VBitmap::ZoomLoad scaled down", [&](VBitmap& b) { return b.ZoomLoad(bmp.data(), bmp.size(), 0.5f); }},
      {"VBitmap::ZoomLoad scaled up", [&](VBitmap& b) { return b.ZoomLoad(bmp.data(), bmp.size(), 2.0f); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    VBitmap b;
    memmgr::ResetStats();
    EXPECT_EQ(road.load(b), bFIL);
    EXPECT_LT(memmgr::GetStats().largestRequest, kSmallBlock);
    EXPECT_EQ(b.GetData(), nullptr);
  }
}

}  // namespace
