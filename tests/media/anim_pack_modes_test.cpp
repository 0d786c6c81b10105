// One source, every pack mode: soft-edged pictures with straight colours, as
// image tools write them, draw alike whether packed raw, as packed Zarn
// images or as palette frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/anim_file.h"
#include "support/bitmap_fixture.h"
#include "support/image_tools.h"
#include "support/temp_dir.h"
#include "zarns/alphabitmap.h"
#include "zarns/anim_pack.h"
#include "zarns/animation.h"
#include "zarns/bitmap.h"

namespace {

using zarns::test::AnimBytes;
using zarns::test::ReadBytes;
using zarns::test::TempDir;

constexpr int kW = 96, kH = 80;

class AnimPackModes : public zarns::test::BitmapFixture {
 protected:
  // A figure drawn by ImageMagick: a soft-edged ellipse whose straight
  // colour runs from blue 200 at the top to orange at the bottom, the
  // invisible pixels still holding their colour. Marked top row first, as
  // ImageMagick 6.9 writes its rows (unmarked, the file reads upside down).
  bool WriteFigure(const std::string& path) {
    return zarns::test::RunTool(
        "convert", "-size 96x80 'gradient:rgb(0,0,200)-rgb(220,120,40)' '(' -size 96x80 xc:black -fill white "
                   "-draw 'ellipse 48,40 34,28 0,360' -blur 0x5 ')' -alpha off -compose CopyOpacity -composite "
                   "-depth 8 -orient TopLeft TGA:" + path);
  }

  // The one frame of the tree packed in mode, drawn over fill.
  void Draw(ePackMode mode, std::uint16_t fill, VBitmap* canvas) {
    const std::string out = dir / ("m" + std::to_string(int(mode)) + ".zarns");
    ASSERT_EQ(PackedTga(out.c_str(), (dir / "fig").c_str(), 0, 0, 1, 0, kEncryptNone, mode, 95, 0), 1);
    const AnimBytes file = ReadBytes(out);
    ASSERT_GE(file.size(), 56u);
    ASSERT_EQ(file[12], int(mode)) << "stored in the mode asked for";
    AlphaBitmaps anim;
    anim.SetLoadAll(1);
    ASSERT_EQ(anim.LoadFile(file.data(), int(file.size()), nullptr, "", 0, 0, false), 0u);
    SingleBitmaps* f = anim.GetSingleBitmaps(0);
    ASSERT_TRUE(f && f->IsValid());
    ASSERT_EQ(canvas->Create(kW, kH, 0), 0u);
    canvas->Clear(VPixel::FromRaw(fill));
    canvas->SetPos(f->x, f->y);
    ASSERT_EQ(canvas->Draw(*f->GetAlphaBitmap(), 0), 0u);
  }

  TempDir dir;
};

struct Gap {
  int worst[3] = {0, 0, 0};  // largest difference per channel, in 565 steps
  double bias[3] = {0, 0, 0};  // mean signed difference per channel
};

Gap Compare(const VBitmap& got, const VBitmap& want) {
  Gap g;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const std::uint16_t a = got[y][x], b = want[y][x];
      const int d[3] = {int(a >> 11) - int(b >> 11), int((a >> 5) & 63) - int((b >> 5) & 63),
                        int(a & 31) - int(b & 31)};
      for (int c = 0; c < 3; ++c) {
        g.worst[c] = std::max(g.worst[c], std::abs(d[c]));
        g.bias[c] += double(d[c]) / (kW * kH);
      }
    }
  return g;
}

TEST_F(AnimPackModes, StraightSoftEdgesDrawAlikeInEveryMode) {
  ZARNS_REQUIRE_TOOL("convert");
  dir.Mkdir("fig");
  ASSERT_TRUE(WriteFigure(dir / "fig/1.tga"));

  for (std::uint16_t fill : {0x0000, 0x8410}) {
    SCOPED_TRACE(testing::Message() << "over " << std::hex << fill);
    VBitmap raw, zarn, palette;
    ASSERT_NO_FATAL_FAILURE(Draw(kPackRaw, fill, &raw));
    ASSERT_NO_FATAL_FAILURE(Draw(kPackZarn, fill, &zarn));
    ASSERT_NO_FATAL_FAILURE(Draw(kPackPalette, fill, &palette));

    // Packed Zarn frames against raw ones: JPEG loss at quality 95 on this
    // smooth figure, measured at 2 steps at most in every channel and a
    // mean of +0.2 step (the TGA the packer codes holds each field at the
    // top of its 8-bit range, so a JPEG error upward shows as the next
    // step). Taking the straight colours as premultiplied drew soft edges
    // light: 8, 15 and 9 steps off at worst, +1.6, +2.5 and +1.8 on average.
    const Gap z = Compare(zarn, raw);
    for (int c = 0; c < 3; ++c) {
      EXPECT_LE(z.worst[c], 2) << "channel " << c;
      EXPECT_LT(std::abs(z.bias[c]), 0.5) << "channel " << c;
    }

    // Palette frames: the palette's 4 bits a channel (see the palette test
    // beside the packer's tests), red and blue within 2, green within 4.
    const Gap p = Compare(palette, raw);
    EXPECT_LE(p.worst[0], 2);
    EXPECT_LE(p.worst[1], 4);
    EXPECT_LE(p.worst[2], 2);
  }
}

}  // namespace
