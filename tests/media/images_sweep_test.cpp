// Allocation-failure sweeps over the image readers and writers: TGA, BMP,
// JPEG and packed Zarn data into bitmaps and alpha bitmaps, the kit-picture,
// array and YUV loaders, and the ZImg holder's reads, writes, flips and
// turns. Every failure point gives the documented failure (a loader's code
// with no record left behind, the bitmaps starting without one; a holder
// empty after a read, unchanged after a write, flip or turn), or exactly the
// full result. Fixtures are made with the library's own writers. (The TGA
// and BMP savers take their buffers from the runtime, as the imaging kit
// does, and ask nothing of the host allocator.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "memmgr.h"
#include "platform/cximage.h"
#include "support/alloc_sweep.h"
#include "support/bitmap_fixture.h"
#include "support/image_tools.h"
#include "support/temp_dir.h"
#include "zarns/alphabitmap.h"
#include "zarns/result_codes.h"
#include "zarns/zimg.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zarns::test::FailurePoint;
using zarns::test::ImageOf;
using zarns::test::Picture;
using zarns::test::PictureOf;
using zarns::test::ReadBytes;
using zarns::test::SweepAllocationFailures;


// A 16-bit alpha bitmap with varied colours and levels 1 to 32, transparent
// in a two-pixel border (a packed Zarn image of it keeps only the box).
void Paint(VAlphaBitmap* b, int w, int h, int seed) {
  // Create comes first so the writes below land in the bitmap's own pixel and level rows; on a
  // nonzero code the ASSERT returns from Paint alone.
  ASSERT_EQ(b->Create(w, h), 0u);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      (*b)[y][x] = VPixel::FromRaw(std::uint16_t((x * 2113 + y * 397 + seed * 7919) & 0xFFFF));
      const bool border = x < 2 || y < 2 || x >= w - 2 || y >= h - 2;
      // Inner levels run from 1 to 32. For x = 2, y = 2, seed = 5, (2 + 6 + 5) % 32 = 13 gives
      // level 14; the two-pixel border gets 0.
      b->ChannelLine(y)[x] = border ? 0 : std::uint8_t(1 + (x + 3 * y + seed) % 32);
    }
}

// Each test gets fresh fixture bytes from SetUp. SweepLoader arms the failure point only around
// the load call, so building the empty bitmap never fails.
class ImagesSweep : public zarns::test::BitmapFixture {
 protected:
  void SetUp() override {
    BitmapFixture::SetUp();
    VAlphaBitmap picture;
    Paint(&picture, 23, 17, 5);
    // The path returned by Write names the file that SaveTGA and Save then fill; the saved bytes
    // are read back at 591 and 592.
    ASSERT_EQ(picture.SaveTGA(dir.Write("p.tga", "").c_str()), 0u);
    ASSERT_EQ(picture.Save(dir.Write("p.bmp", "").c_str()), 0u);
    tga = ReadBytes(dir / "p.tga");
    bmp = ReadBytes(dir / "p.bmp");
    ZImg z;
    // The order matters here. JPEG and the type-3 Zarn both come from the BMP read, and only after
    // that does the undecoded TGA read replace the holder's contents to give type 6.
    ASSERT_EQ(z.ReadBmpMem(bmp.data(), DWORD(bmp.size())), 1);
    ASSERT_EQ(z.WriteJpgFile((dir / "p.jpg").c_str(), 85), 1);
    jpeg = ReadBytes(dir / "p.jpg");
    zarn3 = Zarn(z);
    ASSERT_EQ(z.ReadTgaMem(tga.data(), DWORD(tga.size()), false), 1);
    zarn6 = Zarn(z);
    ASSERT_FALSE(jpeg.empty());
    // The first byte of a Zarn buffer carries its type, which shows the two reads gave different
    // kinds.
    ASSERT_EQ(zarn3[0], 3);
    ASSERT_EQ(zarn6[0], 6);
    dir.Write("z.zarn", std::string(zarn6.begin(), zarn6.end()));
  }

  static Bytes Zarn(ZImg& z) {
    // The size is passed both ways. In, it is the 64 KiB capacity; out, it is the byte count
    // written, and the buffer is cut to that.
    Bytes out(1 << 16);
    DWORD size = DWORD(out.size());
    EXPECT_EQ(z.WriteZarnMem(out.data(), &size, nullptr, 85), 1);
    out.resize(size);
    return out;
  }

  // A loader into a fresh bitmap: its code from codes and no record, or the
  // full picture.
  template <class Bitmap, class Load>
  void SweepLoader(const char* name, Load load, std::vector<DWORD> codes) {
    SCOPED_TRACE(name);
    // Each run returns either nullopt for a refused load or the whole picture, and the sweep holds
    // every successful run to one result.
    SweepAllocationFailures([&](FailurePoint& point) -> std::optional<Picture> {
      Bitmap b;
      point.Arm();
      const DWORD r = load(b);
      point.Disarm();
      if (r != 0) {
        // Any of the listed codes is accepted; the code is printed in hex when it is not.
        EXPECT_NE(std::find(codes.begin(), codes.end(), r), codes.end()) << std::hex << r;
        // A failed load must leave the bitmap without a record, as in a freshly constructed one.
        EXPECT_EQ(b.GetBmpStruct(), nullptr);
        return std::nullopt;
      }
      return PictureOf(b);
    });
  }

  zarns::test::TempDir dir;
  Bytes tga, bmp, jpeg, zarn3, zarn6;
};

TEST_F(ImagesSweep, ReadersIntoFreshBitmaps) {
  const std::vector<DWORD> created = {bCRT};
  SweepLoader<VAlphaBitmap>("TGA", [&](VAlphaBitmap& b) { return b.LoadTGA(tga.data(), tga.size(), 1); }, created);
  SweepLoader<VAlphaBitmap>("TGA halved",
                            [&](VAlphaBitmap& b) { return b.LoadTGA(tga.data(), tga.size(), 0.5f); }, created);
  SweepLoader<VAlphaBitmap>("TGA doubled",
                            [&](VAlphaBitmap& b) { return b.LoadTGA(tga.data(), tga.size(), 2.0f); }, created);
  // The alpha copy has one byte per pixel of the 23 x 17 picture.
  std::vector<std::uint8_t> alpha(23 * 17);
  SweepLoader<VAlphaBitmap>("TGA with alpha copy",
                            [&](VAlphaBitmap& b) { return b.LoadTGAAlpha(tga.data(), tga.size(), alpha.data()); },
                            created);
  SweepLoader<VBitmap>("BMP", [&](VBitmap& b) { return b.Load(bmp.data(), bmp.size()); }, created);
  SweepLoader<VAlphaBitmap>("BMP into an alpha bitmap", [&](VAlphaBitmap& b) { return b.Load(bmp.data(), bmp.size()); },
                            created);
  SweepLoader<VBitmap>("BMP scaled", [&](VBitmap& b) { return b.ZoomLoad(bmp.data(), bmp.size(), 0.5f); }, created);
  SweepLoader<VBitmap>("JPEG file", [&](VBitmap& b) { return b.Load((dir / "p.jpg").c_str()); }, created);
  SweepLoader<VBitmap>("Zarn JPEG",
                       [&](VBitmap& b) { return b.LoadZarnsByJpeglib(zarn3.data(), DWORD(zarn3.size())); }, created);
  SweepLoader<VAlphaBitmap>(
      "Zarn JPEG into an alpha bitmap",
      [&](VAlphaBitmap& b) { return b.LoadZarnsByJpeglib(zarn3.data(), DWORD(zarn3.size())); }, created);
}

TEST_F(ImagesSweep, KitArrayYuvAndPaletteLoaders) {
  CxImage kit;
  ASSERT_TRUE(kit.Decode(bmp.data(), DWORD(bmp.size()), CxImage::kFormatBmp));
  ASSERT_EQ(kit.GetBpp(), 24);
  // The values i * 37 wrap modulo 256, which varies the plane's bytes.
  std::vector<std::uint8_t> plane(23 * 17);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = std::uint8_t(i * 37);
  SweepLoader<VBitmap>("kit picture", [&](VBitmap& b) { return b.LoadCxImage(&kit); }, {bCRT});
  // This loader reports its refusals as fRED, where the other kit loaders report bCRT.
  SweepLoader<VAlphaBitmap>("kit picture with alpha",
                            [&](VAlphaBitmap& b) { return b.LoadCxImageAlpha(&kit, plane.data()); }, {fRED});
  SweepLoader<VAlphaBitmap>("kit picture reduced",
                            [&](VAlphaBitmap& b) { return b.LoadCxImageAlphaEx(&kit, plane.data()); }, {bCRT});
  // The pitch is 23 pixels times 3 bytes, so 69 bytes per row.
  std::vector<std::uint8_t> rows(23 * 3 * 17);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 11);
  SweepLoader<VBitmap>("24-bit array", [&](VBitmap& b) { return b.CreateFromArray(rows.data(), 23, 17, 24, 69); },
                       {bTYP, bCRT});
  // The same buffer is read as 16-bit data: 20 pixels times 2 bytes gives a 40-byte pitch, and 40
  // x 17 = 680 bytes stays inside its 1173.
  SweepLoader<VAlphaBitmap>("16-bit array into an alpha bitmap",
                            [&](VAlphaBitmap& b) { return b.CreateFromArray(rows.data(), 20, 17, 16, 40); },
                            {bTYP, bCRT});
  // These are 4:2:0 planes. The 24 x 18 luma has chroma planes at half size in each direction, 12
  // x 9, and the pitches equal the widths.
  std::vector<std::uint8_t> y(24 * 18), u(12 * 9), v(12 * 9);
  for (size_t i = 0; i < y.size(); ++i) y[i] = std::uint8_t(i * 5);
  for (size_t i = 0; i < u.size(); ++i) u[i] = std::uint8_t(90 + i), v[i] = std::uint8_t(200 - i);
  unsigned char* planes[3] = {y.data(), u.data(), v.data()};
  int pitches[3] = {24, 12, 12};
  SweepLoader<VBitmap>("YUV frame", [&](VBitmap& b) { return b.LoadYuv420(planes, pitches, 24, 18); }, {bCRT});
}

// What a holder has: its kind, raw bytes, alpha plane and decoded picture.
struct Holder {
  // The defaulted equality compares every field. A value-initialised Holder is what a failed read
  // must leave behind.
  int type = 0;
  DWORD size = 0;
  Bytes raw, alpha, picture;
  int w = 0, h = 0, bpp = 0;
  bool operator==(const Holder&) const = default;
};

// Raw bytes are copied up to GetSize. Picture rows are copied at their effective width, row
// padding included, and the alpha plane (w * h bytes) is copied only when the decoded picture is
// valid.
Holder HolderOf(const ZImg& z) {
  Holder s;
  s.type = z.GetType();
  s.size = z.GetSize();
  if (z.GetBuffer()) s.raw.assign(static_cast<std::uint8_t*>(z.GetBuffer()), static_cast<std::uint8_t*>(z.GetBuffer()) + z.GetSize());
  if (CxImage* k = z.GetImage(); k && k->IsValid()) {
    s.w = int(k->GetWidth()), s.h = int(k->GetHeight()), s.bpp = k->GetBpp();
    for (DWORD row = 0; row < k->GetHeight(); ++row)
      s.picture.insert(s.picture.end(), k->GetBits(row), k->GetBits(row) + k->GetEffWidth());
    if (z.GetAlpha()) s.alpha.assign(static_cast<std::uint8_t*>(z.GetAlpha()), static_cast<std::uint8_t*>(z.GetAlpha()) + s.w * s.h);
  }
  return s;
}

TEST_F(ImagesSweep, ZImgReads) {
  const auto sweep = [&](const char* name, auto read) {
    SCOPED_TRACE(name);
    // A read returns 1 on success; anything else must be exactly 0 with the holder left empty.
    SweepAllocationFailures([&](FailurePoint& point) -> std::optional<Holder> {
      ZImg z;
      point.Arm();
      const int r = read(z);
      point.Disarm();
      if (r != 1) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(HolderOf(z), Holder{});
        return std::nullopt;
      }
      return HolderOf(z);
    });
  };
  sweep("BMP bytes", [&](ZImg& z) { return z.ReadBmpMem(bmp.data(), DWORD(bmp.size())); });
  sweep("TGA bytes, decoded", [&](ZImg& z) { return z.ReadTgaMem(tga.data(), DWORD(tga.size()), true); });
  sweep("JPEG", [&](ZImg& z) { return z.ReadJpgMem(jpeg.data(), DWORD(jpeg.size())); });
  sweep("Zarn type 3", [&](ZImg& z) { return z.ReadZarnMem(zarn3.data(), DWORD(zarn3.size())); });
  sweep("Zarn type 6", [&](ZImg& z) { return z.ReadZarnMem(zarn6.data(), DWORD(zarn6.size())); });
  sweep("Zarn file", [&](ZImg& z) { return z.ReadZarnFile((dir / "z.zarn").c_str()); });
}

TEST_F(ImagesSweep, ZImgWritesFlipsAndTurns) {
  // Writes: the bytes of the full run, or 0; the holder never changes.
  const auto sweepWrite = [&](const char* name, const Bytes& input, bool isTga, auto write) {
    SCOPED_TRACE(name);
    SweepAllocationFailures([&](FailurePoint& point) -> std::optional<Bytes> {
      ZImg z;
      if (isTga) EXPECT_EQ(z.ReadTgaMem(input.data(), DWORD(input.size()), false), 1);
      else EXPECT_EQ(z.ReadBmpMem(input.data(), DWORD(input.size())), 1);
      const Holder before = HolderOf(z);
      // Removing the previous run's output means the bytes read after a file write come from this
      // run alone.
      std::remove((dir / "w.out").c_str());
      point.Arm();
      Bytes out;
      const int r = write(z, &out);
      point.Disarm();
      // A write must not change the holder, whether it succeeds or is refused.
      EXPECT_EQ(HolderOf(z), before);
      if (r != 1) {
        EXPECT_EQ(r, 0);
        return std::nullopt;
      }
      return out;
    });
  };
  const auto toMemory = [](ZImg& z, Bytes* out) {
    out->resize(1 << 16);
    DWORD size = DWORD(out->size());
    const int r = z.WriteZarnMem(out->data(), &size, nullptr, 70);
    out->resize(size);
    return r;
  };
  const auto toFile = [&](auto save) {
    // The saver is captured by copy, since the factory's parameter dies when toFile returns; dir
    // is taken by reference from the test.
    return [&, save](ZImg& z, Bytes* out) {
      const int r = save(z, (dir / "w.out").c_str());
      *out = ReadBytes(dir / "w.out");
      return r;
    };
  };
  sweepWrite("Zarn type 3 in memory", bmp, false, toMemory);
  sweepWrite("Zarn type 6 in memory", tga, true, toMemory);
  sweepWrite("Zarn file", tga, true, toFile([](ZImg& z, const char* p) { return z.WriteZarnFile(p, 60); }));
  sweepWrite("JPEG file", bmp, false, toFile([](ZImg& z, const char* p) { return z.WriteJpgFile(p, 60); }));
  sweepWrite("TGA file", tga, true, toFile([](ZImg& z, const char* p) { return z.WriteTgaFile(p); }));
  sweepWrite("BMP file", bmp, false, toFile([](ZImg& z, const char* p) { return z.WriteBmpFile(p); }));

  // Flips and turns of a picture with an alpha plane: the result, or false
  // with the holder as it was.
  for (int angle : {0, 90, 33}) {
    SCOPED_TRACE(angle);
    SweepAllocationFailures([&](FailurePoint& point) -> std::optional<Holder> {
      ZImg z;
      EXPECT_EQ(z.ReadZarnMem(zarn6.data(), DWORD(zarn6.size())), 1);
      const Holder before = HolderOf(z);
      VPointEx<int> anchor{4, 5};
      VRect rect{};
      point.Arm();
      const bool ok = angle == 0 ? z.Flip(true, true, &anchor, &rect) : z.Rotate(angle, &anchor, &rect);
      point.Disarm();
      if (!ok) {
        EXPECT_EQ(HolderOf(z), before);
        return std::nullopt;
      }
      return HolderOf(z);
    });
  }
}

}  // namespace
