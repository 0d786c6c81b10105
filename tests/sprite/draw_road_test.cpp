// Sprites drawn the way hosts draw them: onto a VBitmap and through a canvas.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/pixel565.h"
#include "sprite/itbmp_blit.h"
#include "sprite_fixture.h"
#include "support/log_capture.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"

namespace {

using zarns::test::BuildSprite;
using zarns::test::GuardedDest;
using zarns::test::RunSpec;

// A 9 x 5 sprite of premultiplied colours at mixed levels (colour 0 at level
// 0), with runs of every length class and an empty row.
void BuildMixed(VItbmp& s, DWORD userData) {
  std::vector<RunSpec> rows;
  for (int k = 0; k < 5; ++k) {
    RunSpec r;
    r.first = k;
    for (int i = k; i < 9; ++i) {
      const std::uint8_t a = std::uint8_t((i * 7 + k * 3) % 33);
      r.levels.push_back(a);
      r.colours.push_back(zarns::px::ScaleByLevel(std::uint16_t(0x9E37 * (i + 1) + k), a));
    }
    rows.push_back(r);
  }
  rows[3] = RunSpec{};
  rows[3].empty = true;
  BuildSprite(s, 9, rows, userData);
}

TEST(SpriteDrawRoad, VBitmapDrawRunsTheStyleRoutineAtThePen) {
  zarns::test::LogCapture log;
  VItbmp s;
  BuildMixed(s, 180 | 70 << 8);
  s.SetPos(2, 1);
  for (DWORD style : {0u, 3u, 4u, 7u, 8u, 17u}) {
    VBitmap b(16, 8, 0);
    GuardedDest want(16, 8, 0x1234);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) b[y][x] = VPixel::FromRaw(0x1234);
    b.SetPos(-1, 4);
    EXPECT_EQ(b.Draw(s, style), 0u) << style;
    EXPECT_EQ(want.Draw(s.DrawFunc(style), s, -1, 4), 0u);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) ASSERT_EQ(WORD(b[y][x]), want.at(x, y)) << style << " " << x << "," << y;
    // Beyond the bottom edge the frame's eERR comes back to the host.
    b.SetPos(0, 10);
    EXPECT_EQ(b.Draw(s, style), eERR);
  }
  VBitmap b(16, 8, 0);
  EXPECT_EQ(b.Draw(s, 1), bUBT);
  EXPECT_EQ(b.Draw(VItbmp(), 0), 0u);

  // An 8-bit bitmap is never written by a sprite.
  VBitmap paletted(16, 8, 1);
  ASSERT_TRUE(paletted.IsValid());
  ASSERT_NE(paletted.GetBmpStruct()->palette, nullptr);
  const auto* bits = static_cast<const unsigned char*>(paletted.GetBmpStruct()->bits);
  const std::vector<unsigned char> before(bits, bits + paletted.GetBmpStruct()->pitch * 8);
  EXPECT_EQ(paletted.Draw(s, 0), 0u);
  EXPECT_EQ(std::vector<unsigned char>(bits, bits + paletted.GetBmpStruct()->pitch * 8), before);
}

TEST(SpriteDrawRoad, CanvasReplaysSpritesAcrossBlocks) {
  zarns::test::LogCapture log;
  // The alpha mode's generic routine computes heads and groups alike, so the
  // block boundaries (which move the head/group split) cannot show.
  VItbmp s;
  BuildMixed(s, 255);
  VCanvas c(80, 60);
  ASSERT_TRUE(c.IsValid());
  c.ViewPort(35, 26);
  ASSERT_EQ(c.Draw(s, 0), 0u);
  c.Clear(VPixel::FromRaw(0x0841));
  c.Update();

  GuardedDest want(80, 60, 0x0841);
  EXPECT_EQ(want.Draw(safe_itbmp_alpha_blit, s, 35, 26), 0u);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 80; ++x) ASSERT_EQ(WORD(c[y][x]), want.at(x, y)) << x << "," << y;
  c.NextFrame();
}

TEST(SpriteDrawRoad, CanvasBlocksEachDrawTheirOwnClip) {
  // Every 40 x 30 block replays the sprite clipped to itself, so the
  // head/group split restarts at each block edge: the expectation draws the
  // sprite once per block into a view of that block.
  zarns::test::LogCapture log;
  for (DWORD style : {3u, 8u, 17u}) {
    VItbmp s;
    BuildMixed(s, 180 | 72 << 8);
    for (int k = 0; k < 5; ++k)
      if (s.GetItbmpStruct()->rows[k].alpha)
        std::memset(s.GetItbmpStruct()->rows[k].alpha, 32, 2);  // some opaque pixels for the trans mode
    VCanvas c(80, 60);
    ASSERT_TRUE(c.IsValid());
    c.ViewPort(37, 27);
    ASSERT_EQ(c.Draw(s, style), 0u);
    c.Clear(VPixel::FromRaw(0x0841));
    c.Update();

    GuardedDest want(80, 60, 0x0841);
    for (int by = 0; by < 60; by += 30)
      for (int bx = 0; bx < 80; bx += 40) {
        VBmpStruct block = want.rec;
        block.w = 40;
        block.h = 30;
        block.bits = &want.at(bx, by);
        block.x = 37 - bx;
        block.y = 27 - by;
        const DWORD rc = s.DrawFunc(style)(reinterpret_cast<std::uintptr_t>(&block),
                                           reinterpret_cast<std::uintptr_t>(s.GetItbmpStruct()));
        EXPECT_TRUE(rc == 0 || rc == eERR);
      }
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 80; ++x) ASSERT_EQ(WORD(c[y][x]), want.at(x, y)) << style << " " << x << "," << y;
    c.NextFrame();
  }
}

}  // namespace
