// The animation packer: walk order and directions, output names and header
// copies, cropping, the repack rule, every frame kind read back, failures.
#include "zarns/anim_pack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/pixel565.h"
#include "media/frame_packer.h"
#include "support/anim_file.h"
#include "support/bitmap_fixture.h"
#include "support/image_tools.h"
#include "support/picture_bytes.h"
#include "support/temp_dir.h"
#include "zarns/alphabitmap.h"
#include "zarns/animation.h"
#include "zarns/bitmap.h"

namespace {

using zarns::test::AnimBytes;
using zarns::test::ParseAnim;
using zarns::test::ParsedAnim;
using zarns::test::ReadBytes;
using zarns::test::TempDir;

struct Px {
  VPixel colour;
  int level;
};
using Painter = std::function<Px(int x, int y)>;

// A w x h TGA written by the library's saver.
void WriteTga(const std::string& path, int w, int h, const Painter& paint) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  VAlphaBitmap b;
  ASSERT_EQ(b.Create(w, h, 0), 0u);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Px p = paint(x, y);
      b[y][x] = p.colour;
      b.ChannelLine(y)[x] = BYTE(p.level);
    }
  ASSERT_EQ(b.SaveTGA(path.c_str()), 0u);
}

Painter Solid(int level = 32) {
  return [level](int, int) { return Px{VPixel(0x40, 0x80, 0xC0), level}; };
}

// Visible only inside the box (x0, y0)..(x1, y1), inclusive.
Painter Box(int x0, int y0, int x1, int y1) {
  return [=](int x, int y) {
    const bool in = x >= x0 && x <= x1 && y >= y0 && y <= y1;
    return Px{in ? VPixel(std::uint16_t(x * 97 + y * 31), 0) : VPixel(), in ? 8 + (x + y) % 25 : 0};
  };
}

// Smooth colours with soft levels: packs well.
Painter Smooth() {
  return [](int x, int y) { return Px{VPixel(x * 4, y * 4, 128), 32}; };
}

// A soft disc: levels fall off toward the edge, colours (premultiplied by
// their level) vary smoothly.
Painter Disc(int side) {
  return [side](int x, int y) {
    const int c = side / 2, d2 = (x - c) * (x - c) + (y - c) * (y - c), r2 = c * c;
    const int level = d2 >= r2 ? 0 : std::min(32, (r2 - d2) * 64 / r2);
    return Px{VPixel(x * 4 * level / 32, y * 4 * level / 32, 96 * level / 32), level};
  };
}

// Noise: packs badly.
Painter Noise(unsigned seed) {
  return [seed](int x, int y) mutable {
    unsigned v = (unsigned(x) * 7919u + unsigned(y) * 104729u + seed) * 2654435761u;
    v ^= v >> 13;
    return Px{VPixel(std::uint16_t(v), 0), int(1 + (v >> 20) % 32)};
  };
}

// A 32-bit uncompressed TGA of straight (not premultiplied) colours, rows
// top to bottom, as painting programs write them.
struct Rgba {
  int r, g, b, a;
};
void WriteStraightTga(const std::string& path, int w, int h, const std::vector<Rgba>& pixels) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  AnimBytes bgra;
  for (const Rgba& p : pixels) bgra.insert(bgra.end(), {BYTE(p.b), BYTE(p.g), BYTE(p.r), BYTE(p.a)});
  // Uncompressed true colour, 8 alpha bits, top row first.
  const AnimBytes b = zarns::test::TgaFile(2, 32, 0x28, w, h, bgra);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

ParsedAnim ReadAnim(const std::string& path) { return ParseAnim(ReadBytes(path)); }

// The picture LoadTGA(flag 1) makes of the file, for comparing stored
// frames: every pack mode reads its TGA as straight colours.
struct Loaded {
  VAlphaBitmap b;
  explicit Loaded(const std::string& path) {
    const AnimBytes bytes = ReadBytes(path);
    EXPECT_EQ(b.LoadTGA(bytes.data(), bytes.size(), 1), 0u);
  }
};

class AnimPack : public zarns::test::BitmapFixture {
 protected:
  TempDir dir;
};

TEST_F(AnimPack, FramesFollowTheWalkAndSubDirectoriesAreDirections) {
  // Frames are told apart by their widths.
  WriteTga(dir / "tree/a/2.tga", 2, 1, Solid());
  WriteTga(dir / "tree/a/1.TGA", 1, 1, Solid());
  WriteTga(dir / "tree/f.tga", 3, 1, Solid());
  WriteTga(dir / "tree/g/1.tga", 4, 1, Solid());
  dir.Write("tree/g/notes.txt", "not a frame");
  const std::string out = dir / "out/walk";
  std::filesystem::create_directories(dir / "out");

  auto widths = [](const ParsedAnim& p) {
    std::vector<int> w;
    for (const auto& r : p.records) w.push_back(r.w);
    return w;
  };
  ASSERT_EQ(PackedTga(out.c_str(), (dir / "tree").c_str(), 1, 2, 3, 1, kEncryptNone, kPackRaw, 75, 0), 2);
  ParsedAnim p = ReadAnim(out + ".zarns");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.magic, 1234567890u);
  EXPECT_EQ(widths(p), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(p.header.dirs, 2);
  EXPECT_EQ(p.header.frames, 4);
  EXPECT_EQ(p.header.width, 4);  // the last frame packed
  EXPECT_EQ(p.header.height, 1);
  EXPECT_EQ(p.header.basicX, 1);
  EXPECT_EQ(p.header.basicY, 2);
  EXPECT_EQ(p.header.playRate, 3);
  EXPECT_EQ(p.header.retrorse, 1u);
  EXPECT_EQ(p.header.format, 200);

  // An empty sub-directory still counts; the separator ranks as '\\', so
  // "a0" comes before "a"; nested directories count too.
  std::filesystem::remove_all(dir / "tree/g");
  std::filesystem::create_directories(dir / "tree/g");
  WriteTga(dir / "tree/a0/x.tga", 5, 1, Solid());
  WriteTga(dir / "tree/a/deep/x.tga", 6, 1, Solid());
  ASSERT_EQ(PackedTga(out.c_str(), (dir / "tree").c_str(), 0, 0, 1, 0, kEncryptNone, kPackRaw, 75, 0), 4);
  EXPECT_EQ(widths(ReadAnim(out + ".zarns")), (std::vector<int>{5, 1, 2, 6, 3}));

  // No sub-directory: one direction.
  WriteTga(dir / "flat/1.tga", 1, 1, Solid());
  EXPECT_EQ(PackedTga(out.c_str(), (dir / "flat").c_str(), 0, 0, 1, 0, kEncryptNone, kPackRaw, 75, 0), 1);
}

TEST_F(AnimPack, OutputNamesAndHeaderCopiesLandWhereAsked) {
  WriteTga(dir / "frames/1.tga", 2, 2, Solid());
  zarns::test::ScopedCwd cwd(dir.path());
  ASSERT_EQ(PackedTga("walk", "frames", 0, 0, 1, 0, kEncryptNone, kPackRaw, 75, 0), 1);
  const AnimBytes file = ReadBytes(dir / "walk.zarns");
  const AnimBytes copy = ReadBytes(dir / "walk.hi");
  ASSERT_EQ(copy.size(), 56u);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), file.begin()));

  ASSERT_EQ(PackedTga("named.zarns", "frames", 0, 0, 1, 0, kEncryptNone, kPackRaw, 75, 0), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "named.zarns"));
  EXPECT_FALSE(std::filesystem::exists(dir / "named.zarns.zarns"));
  EXPECT_FALSE(std::filesystem::exists(dir / "named.hi"));
  EXPECT_FALSE(std::filesystem::exists(dir / "named.zarns.hi"));

  // Windows separators in the caller's paths.
  std::filesystem::create_directories(dir / "sub");
  ASSERT_EQ(PackedTga("sub\\w", "frames", 0, 0, 1, 0, kEncryptNone, kPackRaw, 75, 0), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "sub/w.zarns"));
  EXPECT_TRUE(std::filesystem::exists(dir / "sub/w.hi"));
}

TEST_F(AnimPack, FramesAreCroppedToTheirVisibleArea) {
  WriteTga(dir / "f/1.tga", 10, 8, Box(2, 3, 6, 4));
  WriteTga(dir / "f/2.tga", 7, 5, Solid(0));  // fully transparent
  const std::string out = dir / "crop.zarns";
  for (ePackMode mode : {kPackRaw, kPackZarn, kPackPalette}) {
    SCOPED_TRACE(testing::Message() << "pack mode " << mode);
    ASSERT_EQ(PackedTga(out.c_str(), (dir / "f").c_str(), 0, 0, 1, 0, kEncryptNone, mode, 90, 0), 1);
    const ParsedAnim p = ReadAnim(out);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[0].x, 2);
    EXPECT_EQ(p.records[0].y, 3);
    EXPECT_EQ(p.records[0].w, 5);
    EXPECT_EQ(p.records[0].h, 2);
    const auto& empty = p.records[1];
    EXPECT_EQ(std::vector<int>({empty.x, empty.y, empty.w, empty.h, int(empty.reserved), int(empty.size)}),
              std::vector<int>({7, 5, 0, 0, 0, 0}));
    EXPECT_TRUE(empty.data.empty());
  }
}

TEST_F(AnimPack, RawFramesReadBackExactly) {
  WriteTga(dir / "t/a/1.tga", 9, 7, Box(1, 1, 7, 5));
  WriteTga(dir / "t/a/2.tga", 9, 7, Noise(3));
  WriteTga(dir / "t/b/1.tga", 9, 7, Box(0, 2, 8, 6));
  const std::string out = dir / "raw.zarns";
  ASSERT_EQ(PackedTga(out.c_str(), (dir / "t").c_str(), 4, 5, 6, 0, kEncryptNone, kPackRaw, 0, 1), 2);
  const char* sources[] = {"t/a/1.tga", "t/a/2.tga", "t/b/1.tga"};
  const AnimBytes file = ReadBytes(out);
  AlphaBitmaps a;
  ASSERT_EQ(a.LoadFile(file.data(), int(file.size()), nullptr, "", 0, 0, false), 0u);
  EXPECT_EQ(a.GetDirFrame(), 1);
  EXPECT_EQ(a.GetKeyFrame(), 1);
  ASSERT_EQ(a.GetMaxFrame(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(sources[i]);
    Loaded want(dir / sources[i]);
    SingleBitmaps* f = a.GetSingleBitmaps(i);
    ASSERT_TRUE(f->IsValid());
    const VAlphaBitmap& got = *f->GetAlphaBitmap();
    for (int y = 0; y < want.b.GetH(); ++y)
      for (int x = 0; x < want.b.GetW(); ++x) {
        const int gx = x - f->x, gy = y - f->y;
        const bool inside = gx >= 0 && gy >= 0 && gx < got.GetW() && gy < got.GetH();
        const int level = inside ? got.ChannelLine(gy)[gx] : 0;
        ASSERT_EQ(level, want.b.ChannelLine(y)[x]) << x << "," << y;
        if (level) {
          ASSERT_EQ(std::uint16_t(got[gy][gx]), std::uint16_t(want.b[y][x])) << x << "," << y;
        }
      }
  }
}

TEST_F(AnimPack, PackedFramesStayPackedOnlyWhenTheyPay) {
  WriteTga(dir / "smooth/a/1.tga", 64, 48, Smooth());
  WriteTga(dir / "smooth/b/1.tga", 60, 60, Disc(60));
  const std::string out = dir / "smooth.zarns";
  ASSERT_EQ(PackedTga(out.c_str(), (dir / "smooth").c_str(), 0, 0, 1, 0, kEncryptNone, kPackZarn, 90, 0), 2);
  const AnimBytes file = ReadBytes(out);
  const ParsedAnim p = ParseAnim(file);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.header.packMode, 1);
  AlphaBitmaps a;
  ASSERT_EQ(a.LoadFile(file.data(), int(file.size()), nullptr, "", 0, 0, false), 0u);
  const char* sources[] = {"smooth/a/1.tga", "smooth/b/1.tga"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(sources[i]);
    Loaded want(dir / sources[i]);
    SingleBitmaps* f = a.GetSingleBitmaps(i);
    ASSERT_TRUE(f->IsValid());
    const VAlphaBitmap& got = *f->GetAlphaBitmap();
    for (int y = 0; y < got.GetH(); ++y)
      for (int x = 0; x < got.GetW(); ++x) {
        const int level = got.ChannelLine(y)[x];
        ASSERT_EQ(level, want.b.ChannelLine(y + f->y)[x + f->x]);
        const std::uint16_t g = got[y][x], w = want.b[y + f->y][x + f->x];
        EXPECT_NEAR(g >> 11, w >> 11, 3);
        EXPECT_NEAR((g >> 5) & 63, (w >> 5) & 63, 6);
      }
  }

  // Tiny noisy frames do not pack (a JPEG's headers alone outweigh them):
  // the file comes out raw.
  WriteTga(dir / "noise/a/1.tga", 8, 6, Noise(1));
  WriteTga(dir / "noise/b/1.tga", 8, 6, Noise(2));
  const std::string noisy = dir / "noise.zarns";
  ASSERT_EQ(PackedTga(noisy.c_str(), (dir / "noise").c_str(), 0, 0, 1, 0, kEncryptNone, kPackZarn, 100, 0), 2);
  const ParsedAnim n = ReadAnim(noisy);
  ASSERT_TRUE(n.ok);
  EXPECT_EQ(n.header.packMode, 0);
  ASSERT_EQ(n.records.size(), 2u);
  EXPECT_EQ(n.records[0].data.size(), 3u * 8 * 6);
  EXPECT_EQ(n.header.dirs, 2);
}

TEST_F(AnimPack, PaletteFramesReadBackAndRepeatByteForByte) {
  // Few colours, so the palette holds them all: levels exact, and the
  // palette's straight colours weighted by their level give the picture's
  // premultiplied colours within the palette's 12-bit rounding.
  WriteTga(dir / "pal/a/1.tga", 7, 5, [](int x, int y) {
    return Px{VPixel(x < 3 ? 0xF800 : 0x07E0, 0), (x + y) % 3 ? 32 : 16};
  });
  WriteTga(dir / "pal/b/1.tga", 9, 6, Box(1, 2, 5, 4));
  const std::string out = dir / "pal.zarns";
  ASSERT_EQ(PackedTga(out.c_str(), (dir / "pal").c_str(), 0, 0, 1, 0, kEncryptNone, kPackPalette, 0, 0), 2);
  const AnimBytes file = ReadBytes(out);
  const ParsedAnim p = ParseAnim(file);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.header.packMode, 2);
  ASSERT_EQ(p.records.size(), 2u);
  // 5 x 3 with pitch 8: the padding columns are zero.
  const auto& r = p.records[1];
  EXPECT_EQ(r.w, 5);
  EXPECT_EQ(r.size, 512u + 2 * 8 * 3);
  for (int row = 0; row < 6; ++row)
    for (int col = 5; col < 8; ++col) EXPECT_EQ(r.data[512 + 8 * row + col], 0) << row << "," << col;

  AlphaBitmaps a;
  ASSERT_EQ(a.LoadFile(file.data(), int(file.size()), nullptr, "", 0, 0, true), 0u);
  SingleBitmaps* f = a.GetSingleBitmaps(0);
  ASSERT_TRUE(f->IsValid());
  const VAlphaBitmap& got = *f->GetAlphaBitmap();
  Loaded want(dir / "pal/a/1.tga");
  const VAlphaBmpStruct* g = got.GetAlphaBmpStruct();
  ASSERT_NE(g->palette, nullptr);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      ASSERT_EQ(got.ChannelLine(y)[x], want.b.ChannelLine(y)[x]);
      const std::uint16_t c = zarns::px::ScaleByLevel(g->palette[static_cast<const BYTE*>(g->bits)[g->pitch * y + x]],
                                                      got.ChannelLine(y)[x]);
      const std::uint16_t w = want.b[y][x];
      EXPECT_NEAR(c >> 11, w >> 11, 1);
      EXPECT_NEAR((c >> 5) & 63, (w >> 5) & 63, 3);
      EXPECT_NEAR(c & 31, w & 31, 1);
    }

  ASSERT_EQ(PackedTga((dir / "again").c_str(), (dir / "pal").c_str(), 0, 0, 1, 0, kEncryptNone, kPackPalette, 0, 0),
            2);
  EXPECT_EQ(ReadBytes(dir / "again.zarns"), file);
}

TEST_F(AnimPack, PaletteFramesDrawAsRawFramesDo) {
  // A soft-edged picture: white and a colour at falling alphas, a row of
  // colours at half alpha and one at three quarters; the first and last rows
  // are invisible (the top one with a colour in its invisible pixels).
  const int alphas[] = {255, 254, 200, 160, 128, 96, 64, 32, 16, 8};
  const Rgba colours[] = {{255, 0, 0, 0},   {0, 255, 0, 0},     {0, 0, 255, 0},   {255, 255, 0, 0},
                          {0, 255, 255, 0}, {255, 0, 255, 0},   {128, 128, 128, 0}, {255, 128, 0, 0},
                          {40, 200, 120, 0}, {90, 60, 250, 0}};
  std::vector<Rgba> pixels;
  for (int x = 0; x < 10; ++x) pixels.push_back({255, 0, 0, 0});
  for (int x = 0; x < 10; ++x) pixels.push_back({255, 255, 255, alphas[x]});
  for (int x = 0; x < 10; ++x) pixels.push_back({200, 100, 50, alphas[x]});
  for (int x = 0; x < 10; ++x) pixels.push_back({colours[x].r, colours[x].g, colours[x].b, 128});
  for (int x = 0; x < 10; ++x) pixels.push_back({colours[x].r, colours[x].g, colours[x].b, 192});
  for (int x = 0; x < 10; ++x) pixels.push_back({0, 0, 0, 0});
  WriteStraightTga(dir / "soft/1.tga", 10, 6, pixels);

  auto frameOf = [&](ePackMode mode, AlphaBitmaps* a) {
    const std::string out = dir / (mode == kPackRaw ? "raw.zarns" : "pal.zarns");
    EXPECT_EQ(PackedTga(out.c_str(), (dir / "soft").c_str(), 0, 0, 1, 0, kEncryptNone, mode, 0, 0), 1);
    const AnimBytes file = ReadBytes(out);
    a->SetLoadAll(1);
    EXPECT_EQ(a->LoadFile(file.data(), int(file.size()), nullptr, "", 0, 0, false), 0u);
    return a->GetSingleBitmaps(0);
  };
  AlphaBitmaps rawAnim, palAnim;
  SingleBitmaps* raw = frameOf(kPackRaw, &rawAnim);
  SingleBitmaps* pal = frameOf(kPackPalette, &palAnim);
  ASSERT_TRUE(raw && raw->IsValid() && pal && pal->IsValid());
  ASSERT_NE(pal->GetAlphaBitmap()->GetAlphaBmpStruct()->palette, nullptr);
  EXPECT_EQ(std::vector<int>({pal->x, pal->y}), std::vector<int>({raw->x, raw->y}));

  auto draw = [](SingleBitmaps* f, std::uint16_t fill, VBitmap* canvas) {
    ASSERT_EQ(canvas->Create(10, 6, 0), 0u);
    canvas->Clear(VPixel::FromRaw(fill));
    canvas->SetPos(f->x, f->y);
    ASSERT_EQ(canvas->Draw(*f->GetAlphaBitmap(), 0), 0u);
  };
  // Tolerance: the palette keeps 4 bits a channel (its entries drop the
  // lowest bit of red and blue and the two lowest of green: up to 1, 1 and 3
  // steps at full level, fewer at lower levels), and the colour brought back
  // over its level is off by at most half a step once weighted again; the
  // blend toward a palette colour floors once where the raw frame floors the
  // destination's share and adds its colour, and red's blend may come out
  // one step high. So red and blue within 2, green within 4 (all reached
  // here); the old premultiplied palettes miss by up to half the colour
  // (8, 16 and 8 steps for white at alpha 128).
  for (std::uint16_t fill : {0x0000, 0xFFFF, 0x4A69}) {
    SCOPED_TRACE(testing::Message() << "over " << std::hex << fill);
    VBitmap want, got;
    draw(raw, fill, &want);
    draw(pal, fill, &got);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 10; ++x) {
        const std::uint16_t w = want[y][x], g = got[y][x];
        EXPECT_NEAR(int(g >> 11), int(w >> 11), 2) << x << "," << y << ": " << std::hex << g << " for " << w;
        EXPECT_NEAR(int((g >> 5) & 63), int((w >> 5) & 63), 4) << x << "," << y;
        EXPECT_NEAR(int(g & 31), int(w & 31), 2) << x << "," << y;
      }
    if (fill == 0) {
      EXPECT_EQ(std::uint16_t(want[1][4]), 0x8410);  // white at alpha 128
    }
  }
}

TEST_F(AnimPack, PackedZarnFramesTakeTheirColoursAsStraight) {
  // Blue 200 at alpha 144, as a painting program writes it: over black it
  // shows 200 x 144 / 255, about 113 (blue 14 of 31). Taken as
  // premultiplied it drew 144 (blue 18).
  WriteStraightTga(dir / "blue.tga", 8, 8, std::vector<Rgba>(64, Rgba{0, 0, 200, 144}));
  for (ePackMode mode : {kPackRaw, kPackZarn, kPackPalette}) {
    SCOPED_TRACE(testing::Message() << "pack mode " << mode);
    // The packer itself: a pack of one small frame would come out raw.
    FramePacker packer;
    packer.SetPackMode(mode);
    ASSERT_EQ(packer.Open((dir / "blue").c_str(), ".zarns"), 1);
    ASSERT_EQ(packer.AddFrame((dir / "blue.tga").c_str(), 100), 1);
    ASSERT_EQ(packer.WriteHeader(1, 0, 0, 1, 0, 0, false), 1);
    const AnimBytes file = ReadBytes(dir / "blue.zarns");
    ASSERT_EQ(ParseAnim(file).header.packMode, mode);
    AlphaBitmaps a;
    ASSERT_EQ(a.LoadFile(file.data(), int(file.size()), nullptr, "", 0, 0, false), 0u);
    SingleBitmaps* f = a.GetSingleBitmaps(0);
    ASSERT_TRUE(f && f->IsValid());
    VBitmap canvas;
    ASSERT_EQ(canvas.Create(8, 8, 0), 0u);
    canvas.Clear(VPixel::FromRaw(0));
    ASSERT_EQ(canvas.Draw(*f->GetAlphaBitmap(), 0), 0u);
    // Palette entries keep 4 bits of blue: one step off at most.
    const int slack = mode == kPackPalette ? 1 : 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_NEAR(std::uint16_t(canvas[y][x]), 14, slack) << x << "," << y;
  }
}

TEST_F(AnimPack, AnimationsNeedNotTheirBufferAfterTheLoad) {
  // Every frame kind, loaded at once and on demand from a buffer (and basic
  // points) that is overwritten and freed right after the call, draws as a
  // load from a buffer that stays.
  WriteTga(dir / "t/a/1.tga", 64, 48, Smooth());
  WriteTga(dir / "t/b/1.tga", 60, 60, Disc(60));
  for (ePackMode mode : {kPackRaw, kPackZarn, kPackPalette}) {
    const std::string out = dir / "t.zarns";
    ASSERT_EQ(PackedTga(out.c_str(), (dir / "t").c_str(), 0, 0, 1, 0, kEncryptNone, mode, 90, 0), 2);
    const AnimBytes file = ReadBytes(out);
    ASSERT_EQ(ParseAnim(file).header.packMode, mode);
    const std::vector<std::int32_t> points = {2, 30, 40, 20, 10};
    for (bool lazy : {false, true}) {
      SCOPED_TRACE(testing::Message() << "pack mode " << mode << (lazy ? ", on demand" : ", at once"));
      AlphaBitmaps kept, freed;
      kept.SetLoadAll(lazy ? 0 : 1);
      freed.SetLoadAll(lazy ? 0 : 1);
      ASSERT_EQ(kept.LoadFile(file.data(), int(file.size()), points.data(), points.size(), "", 0, 0, false), 0u);
      {
        auto* bytes = new AnimBytes(file);
        auto* words = new std::vector<std::int32_t>(points);
        ASSERT_EQ(freed.LoadFile(bytes->data(), int(bytes->size()), words->data(), words->size(), "", 0, 0, false),
                  0u);
        std::fill(bytes->begin(), bytes->end(), 0xEE);
        std::fill(words->begin(), words->end(), -7);
        delete bytes;
        delete words;
      }
      EXPECT_EQ(freed.GetOffsetX(1, 2), 20);
      EXPECT_EQ(freed.GetOffsetY(1, 2), 10);
      for (int i = 0; i < 2; ++i) {
        SingleBitmaps* want = kept.GetSingleBitmaps(i);
        SingleBitmaps* got = freed.GetSingleBitmaps(i);
        ASSERT_TRUE(want && want->IsValid() && got && got->IsValid()) << i;
        VBitmap a, b;
        for (VBitmap* canvas : {&a, &b}) {
          ASSERT_EQ(canvas->Create(64, 64, 0), 0u);
          canvas->Clear(VPixel::FromRaw(0x4A69));
        }
        a.SetPos(want->x, want->y);
        b.SetPos(got->x, got->y);
        ASSERT_EQ(a.Draw(*want->GetAlphaBitmap(), 0), 0u);
        ASSERT_EQ(b.Draw(*got->GetAlphaBitmap(), 0), 0u);
        for (int y = 0; y < 64; ++y)
          for (int x = 0; x < 64; ++x)
            ASSERT_EQ(std::uint16_t(b[y][x]), std::uint16_t(a[y][x])) << i << ": " << x << "," << y;
      }
    }
  }
}

TEST_F(AnimPack, TinyFramesFitTheirPackedImage) {
  // A 2 x 2 frame: its TGA is 34 bytes, its packed image several hundred.
  WriteTga(dir / "tiny/1.tga", 2, 2, Solid());
  FramePacker packer;
  packer.SetPackMode(kPackZarn);
  ASSERT_EQ(packer.Open((dir / "tiny").c_str(), ".zarns"), 1);
  ASSERT_EQ(packer.AddFrame((dir / "tiny/1.tga").c_str(), 75), 1);
  EXPECT_EQ(packer.GetRawTotal(), 34u);
  EXPECT_GT(packer.GetPackedTotal(), 34u);
  EXPECT_EQ(packer.GetCount(), 1);
}

TEST_F(AnimPack, KeyFrameDefaultsToTheLastOfADirection) {
  for (int d = 0; d < 4; ++d)
    for (int i = 0; i < 3; ++i) WriteTga(dir / ("k/" + std::to_string(d) + "/" + std::to_string(i) + ".tga"), 1, 1, Solid());
  const std::string out = dir / "k.zarns";
  ASSERT_EQ(PackedTga(out.c_str(), (dir / "k").c_str(), 0, 0, 1, 0, kEncryptNone, kPackRaw, 0, DWORD(-1)), 4);
  EXPECT_EQ(ReadAnim(out).header.keyFrame, 2);
  std::filesystem::create_directories(dir / "none");
  ASSERT_EQ(PackedTga(out.c_str(), (dir / "none").c_str(), 0, 0, 1, 0, kEncryptNone, kPackRaw, 0, DWORD(-1)), 1);
  const ParsedAnim p = ReadAnim(out);
  EXPECT_EQ(p.header.keyFrame, 0);
  EXPECT_EQ(p.header.frames, 0);
}

TEST_F(AnimPack, ChangeTgaMakesAOneFrameAnimation) {
  WriteTga(dir / "hero.tga", 5, 4, Box(1, 1, 3, 2));
  ASSERT_EQ(ChangeTGA((dir / "hero").c_str()), 1);
  const ParsedAnim p = ReadAnim(dir / "hero.zarns");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.header.packMode, 0);
  EXPECT_EQ(p.header.format, 200);
  EXPECT_EQ(p.header.dirs, 1);
  EXPECT_EQ(p.header.frames, 1);
  EXPECT_EQ(p.header.playRate, 1);
  EXPECT_EQ(p.header.keyFrame, 1);
  EXPECT_EQ(p.header.width, 5);
  ASSERT_EQ(p.records.size(), 1u);
  EXPECT_EQ(p.records[0].w, 3);
  EXPECT_FALSE(std::filesystem::exists(dir / "hero.hi"));
}

TEST_F(AnimPack, ChangeBitmapMakesAColourOnlyFrame) {
  ZARNS_REQUIRE_TOOL("convert");
  ASSERT_TRUE(zarns::test::RunTool("convert", "-size 5x3 xc:'#FF8040' BMP3:" + (dir / "hero.bmp")));
  ASSERT_EQ(ChangeBitmap((dir / "hero").c_str()), 1);
  const AnimBytes file = ReadBytes(dir / "hero.zarns");
  const ParsedAnim p = ParseAnim(file);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.header.packMode, 0);
  EXPECT_EQ(p.header.format, 100);
  EXPECT_EQ(p.header.dirs, 1);
  EXPECT_EQ(p.header.frames, 1);
  EXPECT_EQ(p.header.playRate, 1);
  EXPECT_EQ(p.header.keyFrame, 1);
  EXPECT_EQ(p.header.width, 5);
  EXPECT_EQ(p.header.height, 3);
  ASSERT_EQ(p.records.size(), 1u);
  EXPECT_EQ(std::vector<int>({p.records[0].x, p.records[0].y, p.records[0].w, p.records[0].h}),
            std::vector<int>({0, 0, 5, 3}));

  AlphaBitmaps a;
  ASSERT_EQ(a.LoadFile(file.data(), int(file.size()), nullptr, "", 0, 0, false), 0u);
  SingleBitmaps* f = a.GetSingleBitmaps(0);
  ASSERT_TRUE(f->GetBitmap() && f->IsValid());
  EXPECT_EQ(f->GetBmp(), f->GetBitmap());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(std::uint16_t((*f->GetBitmap())[y][x]), 0xFC08);
}

TEST_F(AnimPack, ConvertersThatCannotReadTheirSourceKeepTheOldFile) {
  // A good one-frame animation under every name first.
  WriteTga(dir / "good.tga", 5, 4, Box(1, 1, 3, 2));
  ASSERT_EQ(ChangeTGA((dir / "good").c_str()), 1);
  const AnimBytes good = ReadBytes(dir / "good.zarns");
  ASSERT_EQ(ParseAnim(good).header.frames, 1);
  dir.Write("junk.tga", "not a picture at all");
  dir.Write("junk.bmp", "BM but nothing else");
  dir.Mkdir("folder.tga");
  dir.Mkdir("folder.bmp");
  const struct {
    const char* name;
    int (*convert)(const char*);
  } cases[] = {
      {"missing", ChangeTGA}, {"junk", ChangeTGA}, {"folder", ChangeTGA},
      {"missing", ChangeBitmap}, {"junk", ChangeBitmap}, {"folder", ChangeBitmap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << (c.convert == ChangeTGA ? " tga" : " bmp"));
    const std::string out = dir / (std::string(c.name) + ".zarns");
    std::filesystem::remove(out);
    EXPECT_EQ(c.convert((dir / c.name).c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(out)) << "no frameless animation is made";
    dir.Write(std::string(c.name) + ".zarns", std::string(good.begin(), good.end()));
    EXPECT_EQ(c.convert((dir / c.name).c_str()), 0);
    EXPECT_EQ(ReadBytes(out), good) << "the good animation stays byte for byte";
  }
  EXPECT_EQ(ChangeTGA(nullptr), 0);
  EXPECT_EQ(ChangeBitmap(nullptr), 0);
}

TEST_F(AnimPack, FailuresReturnZeroAndCountOnlyWrittenFrames) {
  WriteTga(dir / "good/1.tga", 4, 4, Solid());
  dir.Write("bad/1.tga", "not a tga at all");
  const std::string out = dir / "fail.zarns";
  EXPECT_EQ(PackedTga(out.c_str(), (dir / "bad").c_str(), 0, 0, 1, 0, kEncryptNone, kPackRaw, 0, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(out)) << "an unfinished pack leaves no file";
  dir.Write("fail.zarns", "an older animation");
  EXPECT_EQ(PackedTga(out.c_str(), (dir / "bad").c_str(), 0, 0, 1, 0, kEncryptNone, kPackRaw, 0, 0), 0);
  const AnimBytes kept = ReadBytes(out);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "an older animation") << "or the old file as it was";
  EXPECT_EQ(PackedTga(out.c_str(), (dir / "missing").c_str(), 0, 0, 1, 0, kEncryptNone, kPackRaw, 0, 0), 0);
  EXPECT_EQ(PackedTga((dir / "no/such/folder/x").c_str(), (dir / "good").c_str(), 0, 0, 1, 0, kEncryptNone,
                      kPackRaw, 0, 0),
            0);
  EXPECT_EQ(PackedTga(nullptr, "x", 0, 0, 1, 0, kEncryptNone, kPackRaw, 0, 0), 0);
  EXPECT_EQ(PackedTga("x", nullptr, 0, 0, 1, 0, kEncryptNone, kPackRaw, 0, 0), 0);

  // Pack modes beyond 2 add nothing and report success.
  FramePacker packer;
  packer.SetPackMode(3);
  ASSERT_EQ(packer.Open(out.c_str(), ".zarns"), 1);
  EXPECT_EQ(packer.AddFrame((dir / "good/1.tga").c_str(), 0), 1);
  EXPECT_EQ(packer.GetCount(), 0);
  EXPECT_EQ(packer.WriteHeader(1, 0, 0, 1, 0, 0, false), 1);
  EXPECT_EQ(packer.WriteHeader(1, 0, 0, 1, 0, 0, false), 0);  // closed by the first
  EXPECT_EQ(ReadBytes(out).size(), 56u);

  // A disk that fills up: the first frame fits, the second does not and
  // is not counted; the file at the output path is never touched.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  packer.SetPackMode(kPackRaw);
  ASSERT_EQ(packer.Open(out.c_str(), ".zarns"), 1);
  ASSERT_EQ(packer.AddFrame((dir / "good/1.tga").c_str(), 0), 1);
  rlimit tight = old;
  tight.rlim_cur = 56 + 16 + 48 + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  EXPECT_EQ(packer.AddFrame((dir / "good/1.tga").c_str(), 0), 0);
  EXPECT_EQ(packer.GetCount(), 1);
  EXPECT_EQ(ReadBytes(out).size(), 56u);
  EXPECT_EQ(packer.Open((dir / "full").c_str(), ".zarns"), 1);  // 56 bytes still fit
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(packer.Open("/dev/full", ""), 0) << "a device is not a file to replace";
}

TEST_F(AnimPack, PalettesPackedEarlierReadAsStored) {
  // A palette frame as the packer wrote it before its palettes held straight
  // colours: 4 x 2, white at alphas 255, 128, 64 and 32, (200, 100, 50) at
  // 128 and 255, red at 192, one transparent pixel; entries premultiplied.
  zarns::test::AnimHeader h;
  h.packMode = 2, h.format = 200, h.playRate = 1, h.dirs = 1, h.frames = 1, h.width = 4, h.height = 2;
  AnimBytes file = zarns::test::AnimHeaderBytes(h);
  const std::uint16_t entries[] = {0x0000, 0xC000, 0x6182, 0x2104, 0xC306, 0x4208, 0x8410, 0xF79E};
  AnimBytes data(512, 0);
  for (int k = 0; k < 8; ++k) data[2 * k] = BYTE(entries[k]), data[2 * k + 1] = BYTE(entries[k] >> 8);
  data.insert(data.end(), {7, 6, 5, 2, 4, 1, 3, 0});
  data.insert(data.end(), {32, 16, 8, 16, 32, 24, 4, 0});
  zarns::test::AppendRecord(&file, 0, 0, 4, 2, std::uint32_t(data.size()), data);

  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "on demand" : "at once");
    AlphaBitmaps a;
    a.SetLoadAll(lazy ? 0 : 1);
    ASSERT_EQ(a.LoadFile(file.data(), int(file.size()), nullptr, "", 0, 0, false), 0u);
    SingleBitmaps* f = a.GetSingleBitmaps(0);
    ASSERT_TRUE(f && f->IsValid());
    const VAlphaBmpStruct* r = f->GetAlphaBitmap()->GetAlphaBmpStruct();
    ASSERT_NE(r->palette, nullptr);
    for (int k = 0; k < 256; ++k) ASSERT_EQ(r->palette[k], data[2 * k] | data[2 * k + 1] << 8) << k;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(static_cast<const BYTE*>(r->bits)[r->pitch * y + x], data[512 + 4 * y + x]);
        EXPECT_EQ(f->GetAlphaBitmap()->ChannelLine(y)[x], data[520 + 4 * y + x]);
      }
    // And they draw as they always did: white at alpha 128 comes out at
    // half of 0x8410 over black.
    VBitmap canvas;
    ASSERT_EQ(canvas.Create(4, 2, 0), 0u);
    canvas.Clear(VPixel::FromRaw(0));
    ASSERT_EQ(canvas.Draw(*f->GetAlphaBitmap(), 0), 0u);
    EXPECT_EQ(std::uint16_t(canvas[0][1]), 0x4208);
    EXPECT_EQ(std::uint16_t(canvas[0][0]), 0xF79E);
  }
}

}  // namespace
