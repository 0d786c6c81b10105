// The sprite's style table as its header gives it, constant by constant: a
// sprite loaded from a three-pixel alpha bitmap (every pixel a single pixel
// of its run) is drawn once and the middle pixel is checked against the
// header's formula, written out here on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/bitmap_fixture.h"
#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/itbmp.h"
#include "zarns/result_codes.h"

namespace {

using Word = std::uint16_t;

struct Channels {
  int r, g, b;
};
Channels Fields(Word p) { return {p >> 11, (p >> 5) & 63, p & 31}; }
Word Pack(int r, int g, int b) { return Word((r << 11) | (g << 5) | b); }
Channels Eight(Word p) {
  const Channels f = Fields(p);
  return {f.r << 3, f.g << 2, f.b << 3};
}
Word Pack8(int r, int g, int b) { return Pack(r >> 3, g >> 2, b >> 3); }
int Alpha8(int a) { return a == 32 ? 255 : 8 * a + 7; }

template <class F>
Word PerChannel(Word d, Word s, F f) {
  const Channels x = Eight(d), y = Eight(s);
  return Pack8(f(x.r, y.r), f(x.g, y.g), f(x.b, y.b));
}
// floor(each field of d * (32 - a) / 32) + t, one 16-bit sum.
Word Over(Word d, Word t, int a) {
  const Channels f = Fields(d);
  return Word(Pack(f.r * (32 - a) / 32, f.g * (32 - a) / 32, f.b * (32 - a) / 32) + t);
}
// d + trunc((s - d) * v / 255) per channel (C++ division truncates).
Word Lerp255(Word d, Word s, int v) {
  return PerChannel(d, s, [v](int dc, int sc) { return dc + (sc - dc) * v / 255; });
}

Word Expected(DWORD style, Word s, Word d, int a, DWORD user) {
  const int level = int(user & 0xFF);
  switch (style) {
    case VItbmp::kStyleAlpha:
    case VItbmp::kStyleMask:
      return a == 0 ? d : Over(d, s, a);
    case VItbmp::kStyleTrans:
    case VItbmp::kStyleMaskTrans:
      return a == 32 && level != 0 ? Lerp255(d, s, level) : d;
    case VItbmp::kStyleTransfull: {
      const int v = (a * level) >> 5;
      return v == 0 ? d : Lerp255(d, s, v);
    }
    case VItbmp::kStyleGray: {
      if (a == 0) return d;
      const Channels c = Eight(s);
      const int grey = (3 * c.r + 6 * c.g + c.b) / 10;
      return PerChannel(d, s, [&](int dc, int) { return std::min(255, dc * (255 - Alpha8(a)) / 255 + grey); });
    }
    case VItbmp::kStyleHighlight:
      if (a == 0) return d;
      return PerChannel(
          d, s, [&](int dc, int sc) { return std::min(255, dc * (255 - Alpha8(a)) / 255 + sc * level / 100); });
    case VItbmp::kStyleGreen:
      return a == 0 ? d : Over(d, Word(s & 0x07E0), a);
    case VItbmp::kStyleOpengl: {
      int mode = int((user >> 16) & 0xFF);
      if (mode >= 16) mode = 0;
      auto factor = [a](int code) { return code == 0 ? 0 : code == 1 ? 32 : code == 2 ? a : 32 - a; };
      const int fs = factor(mode / 4), fd = factor(mode % 4);
      const Channels m = Fields(Word(user & 0xFFFF)), sf = Fields(s), dc = Eight(d);
      auto out = [&](int mc, int dv) { return std::min(255, (mc * fs + dv * fd) >> 5); };
      return Pack8(out((sf.r * m.r) >> 2, dc.r), out((sf.g * m.g) >> 4, dc.g), out((sf.b * m.b) >> 2, dc.b));
    }
    default:
      ADD_FAILURE() << "no formula for style " << style;
      return 0;
  }
}

std::string Hex(DWORD v) {
  char b[16];
  std::snprintf(b, sizeof b, "%#x", unsigned(v));
  return b;
}

// A 3 x 1 sprite: levels {1, a, 1} (a visible pixel on each side keeps the
// middle inside the run even at level 0), colours premultiplied as loaders
// store them.
void MakeSprite(VItbmp& sprite, Word colour, int a) {
  VAlphaBitmap src(3, 1);
  const int levels[3] = {1, a, 1};
  for (int x = 0; x < 3; ++x) {
    const Channels f = Fields(colour);
    src[0][x] = VPixel::FromRaw(Pack(f.r * levels[x] / 32, f.g * levels[x] / 32, f.b * levels[x] / 32));
    src.ChannelLine(0)[x] = BYTE(levels[x]);
  }
  ASSERT_EQ(sprite.LoadVAlphaBitmap(src), 0u);
  ASSERT_EQ(sprite.GetW(), 3);
}

class SpriteStyleTableTest : public zarns::test::BitmapFixture {};

TEST_F(SpriteStyleTableTest, EveryNamedStyleDoesWhatTheTableSays) {
  // Byte 3 is never read; bytes 1 and 2 stay 0 (colour type 0, blend mode 0)
  // except for the opengl mode, which reads the low 16 bits and byte 2.
  const std::vector<DWORD> levels = {0, 1, 50, 100, 128, 200, 254, 255, 0xFF000080};
  const std::vector<DWORD> opengl = {0x0000FFFF, 0x00018410, 0x0006F81F, 0x000BFFFF, 0x000E7BEF, 0x000F07E0,
                                     0x0010FFFF, 0xFF05FFFF};
  struct Case {
    const char* name;
    DWORD style;
    const std::vector<DWORD>* users;
  };
  const Case cases[] = {
      {"kStyleAlpha", VItbmp::kStyleAlpha, &levels},     {"kStyleTrans", VItbmp::kStyleTrans, &levels},
      {"kStyleMask", VItbmp::kStyleMask, &levels},       {"kStyleMaskTrans", VItbmp::kStyleMaskTrans, &levels},
      {"kStyleTransfull", VItbmp::kStyleTransfull, &levels}, {"kStyleGray", VItbmp::kStyleGray, &levels},
      {"kStyleHighlight", VItbmp::kStyleHighlight, &levels}, {"kStyleGreen", VItbmp::kStyleGreen, &levels},
      {"kStyleOpengl", VItbmp::kStyleOpengl, &opengl},
  };
  for (const Case& c : cases) {
    for (int a : {0, 1, 16, 31, 32}) {
      for (Word colour : {Word(0x8A52), Word(0xFFFF), Word(0x07FF)}) {
        for (Word d : {Word(0x34C7), Word(0x0000), Word(0xFFDF)}) {
          for (DWORD user : *c.users) {
            VItbmp sprite;
            MakeSprite(sprite, colour, a);
            const Channels f = Fields(colour);
            const Word s = Pack(f.r * a / 32, f.g * a / 32, f.b * a / 32);
            VBitmap dst(3, 1);
            for (int x = 0; x < 3; ++x) dst[0][x] = VPixel::FromRaw(d);
            sprite.SetUserData(user);
            EXPECT_EQ(dst(0, 0).Draw(sprite, c.style), 0u);
            EXPECT_EQ(dst[0][1], Expected(c.style, s, d, a, user))
                << c.name << " a " << a << " s " << Hex(s) << " d " << Hex(d) << " user " << Hex(user);
          }
        }
      }
    }
  }
}

// Trans changes only opaque pixels: a soft-edged sprite without one draws
// nothing, and says so with 0.
TEST_F(SpriteStyleTableTest, TransLeavesASoftSpriteAlone) {
  VAlphaBitmap src(4, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      src[y][x] = VPixel::FromRaw(0x4208);
      src.ChannelLine(y)[x] = BYTE(8 + 6 * x);  // 8 .. 26, never 32
    }
  }
  VItbmp sprite;
  ASSERT_EQ(sprite.LoadVAlphaBitmap(src), 0u);
  for (DWORD style : {VItbmp::kStyleTrans, VItbmp::kStyleMaskTrans}) {
    VBitmap dst(4, 4);
    dst.Clear(VPixel::FromRaw(0x1234));
    EXPECT_EQ(dst.Draw(sprite, style), 0u);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(dst[y][x], 0x1234) << style;
    // Other styles do draw it.
    EXPECT_EQ(dst.Draw(sprite, VItbmp::kStyleAlpha), 0u);
    EXPECT_NE(dst[0][0], 0x1234);
  }
}

TEST_F(SpriteStyleTableTest, UnnamedStylesHaveNoRoutineAndEdgesReportErrors) {
  VItbmp sprite;
  MakeSprite(sprite, 0x8A52, 32);
  VBitmap dst(3, 1);
  for (DWORD style : {1u, 2u, 5u, 6u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 20u})
    EXPECT_EQ(dst.Draw(sprite, style), bUBT) << style;
  // Top-left beyond the right or the bottom edge.
  EXPECT_EQ(dst(4, 0).Draw(sprite, VItbmp::kStyleAlpha), eERR);
  EXPECT_EQ(dst(0, 2).Draw(sprite, VItbmp::kStyleAlpha), eERR);
  // On the edge itself: nothing to draw, no error.
  EXPECT_EQ(dst(3, 0).Draw(sprite, VItbmp::kStyleAlpha), 0u);
  // A paletted destination is left alone.
  VBitmap dst8(3, 1, 1);
  *reinterpret_cast<BYTE*>(dst8.GetBmpStruct()->bits) = 7;
  EXPECT_EQ(dst8(0, 0).Draw(sprite, VItbmp::kStyleAlpha), 0u);
  EXPECT_EQ(*reinterpret_cast<BYTE*>(dst8.GetBmpStruct()->bits), 7);
}

}  // namespace
