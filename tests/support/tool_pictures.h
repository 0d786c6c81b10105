// BMP and TGA files in the forms outside tools write by default (ImageMagick,
// GraphicsMagick, netpbm, Pillow), the tools' own decodes of them, and a
// pixel-for-pixel comparison of a kit picture with such a decode. Tests skip
// when a tool is missing.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cximage.h"
#include "support/image_tools.h"
#include "support/temp_dir.h"

namespace zarns::test {

// The source pictures, written into dir:
//   pal.ppm    29 x 11, 39 colours in short horizontal runs
//   pal12.ppm  29 x 11, 12 colours in the same pattern
//   grey.pgm   29 x 11, grey levels in runs
//   rgba.pam   13 x 7, every pixel different, alpha 0, 255 and in between
inline void WriteSourcePictures(const TempDir& dir) {
  const int w = 29, h = 11;
  auto index = [](int x, int y, int n) { return ((x / 3) * 7 + (y / 2) * 3 + (x % 5 == 0 ? y : 0)) % n; };
  for (int n : {40, 12}) {
    std::string ppm = "P6\n29 11\n255\n";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int i = index(x, y, n);
        ppm += {char(i * 53 % 256), char((i * 97 + 40) % 256), char((i * 29 + 200) % 256)};
      }
    dir.Write(n == 40 ? "pal.ppm" : "pal12.ppm", ppm);
  }
  std::string pgm = "P5\n29 11\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pgm += char(((x / 4) * 23 + y * 9) % 256);
  dir.Write("grey.pgm", pgm);
  MakeTestPicture(dir / "rgba.pam", 13, 7, true);
}

// A short summary of a BMP or TGA file's form, so that a test can check that a
// tool still writes the form the test is meant to cover:
//   "bmp <header size> <bits> c<compression>"  (compression 0 for the 12-byte header)
//   "tga <type> <bits> m<map entry bits> d<descriptor in hex>"
inline std::string FileForm(const std::vector<std::uint8_t>& b) {
  char text[64] = "short";
  auto u16 = [&](std::size_t at) { return unsigned(b[at] | b[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return unsigned(u16(at) | u16(at + 2) << 16); };
  if (b.size() >= 34 && b[0] == 'B' && b[1] == 'M') {
    const unsigned header = u32(14);
    if (header == 12) {
      std::snprintf(text, sizeof text, "bmp 12 %u c0", u16(24));
    } else {
      std::snprintf(text, sizeof text, "bmp %u %u c%u", header, u16(28), u32(30));
    }
  } else if (b.size() >= 18) {
    std::snprintf(text, sizeof text, "tga %u %u m%u d%02x", b[2], b[16], b[1] ? b[7] : 0u, b[17]);
  }
  return text;
}

// One ImageMagick run of the groups in turn, each group's settings kept
// inside it; "@" in a group stands for dir and '/'.
inline bool ImageMagickWrites(const TempDir& dir, const std::vector<std::string>& groups) {
  std::string args = "-respect-parentheses";
  for (std::string g : groups) {
    for (std::size_t at = g.find('@'); at != std::string::npos; at = g.find('@', at))
      g.replace(at, 1, dir.path() + "/");
    args += (args.size() > 20 ? " +delete '(' " : " '(' ") + g + " ')'";
  }
  return RunTool("convert", args + " null:");
}

// ImageMagick's own decode of each file, turned upright by the orientation it
// reads from the file, written beside it as <file>.im (PAM) in one run.
inline bool ImageMagickDecodes(const TempDir& dir, const std::vector<std::string>& files) {
  std::string args;
  for (const std::string& f : files) args += dir / f + " ";
  return RunTool("convert", args + "-auto-orient -depth 8 -set filename:f %f +adjoin 'PAM:" + dir.path() +
                                "/%[filename:f].im'");
}

// Pillow writes its own TGAs from the sources, when dir has them (pl3 grey, pl11 grey run-length
// coded, pp1 colour-mapped, pp9 colour-mapped run-length coded, pla grey with
// alpha, prgba 32-bit run-length coded top row first) and decodes each given
// file into <file>.pil (an RGBA PAM); a file Pillow cannot read gets none.
inline bool PillowWritesAndDecodes(const TempDir& dir, const std::vector<std::string>& files) {
  static const char kScript[] = R"(import os, sys
from PIL import Image
d = sys.argv[1]
def pam(path):
    head, body = open(path, 'rb').read().split(b'ENDHDR\n', 1)
    f = dict(l.split(b' ', 1) for l in head.split(b'\n')[1:] if b' ' in l)
    return Image.frombytes('RGBA', (int(f[b'WIDTH']), int(f[b'HEIGHT'])), body)
if os.path.exists(d + '/grey.pgm'):
    grey = Image.open(d + '/grey.pgm')
    pal = Image.open(d + '/pal.ppm').quantize(colors=64, dither=Image.Dither.NONE)
    rgba = pam(d + '/rgba.pam')
    grey.save(d + '/pl3.tga')
    grey.save(d + '/pl11.tga', compression='tga_rle')
    pal.save(d + '/pp1.tga')
    pal.save(d + '/pp9.tga', compression='tga_rle')
    Image.merge('LA', (grey.crop((0, 0, 13, 7)), rgba.getchannel('A'))).save(d + '/pla.tga')
    rgba.save(d + '/prgba.tga', compression='tga_rle', orientation=1)
for name in sys.argv[2:]:
    try:
        im = Image.open(d + '/' + name).convert('RGBA')
    except Exception:
        continue
    with open(d + '/' + name + '.pil', 'wb') as out:
        out.write(b'P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n' % im.size)
        out.write(im.tobytes())
)";
  const std::string script = dir.Write("pil.py", kScript);
  std::string args = script + " " + dir.path();
  for (const std::string& f : files) args += " " + f;
  return RunTool("python3", args);
}

inline bool HavePillow() { return !ToolPath("python3").empty() && RunTool("python3", "-c 'import PIL'"); }

#define ZARNS_REQUIRE_PILLOW()                                                  \
  do {                                                                          \
    if (!::zarns::test::HavePillow()) GTEST_SKIP() << "Pillow is not installed"; \
  } while (0)

// The kit picture shows ref (rows top first): colours within tol; with
// alpha, an alpha plane equal to the reference's, else no alpha plane.
inline void ExpectKitShows(const CxImage& img, const RgbaPicture& ref, int tol, bool alpha) {
  ASSERT_EQ(img.GetWidth(), DWORD(ref.w));
  ASSERT_EQ(img.GetHeight(), DWORD(ref.h));
  ASSERT_EQ(img.GetBpp(), 24);
  ASSERT_EQ(img.AlphaIsValid(), alpha);
  int worst = 0, wrongAlpha = 0;
  for (int y = 0; y < ref.h; ++y) {
    const BYTE* row = img.GetBits(DWORD(ref.h - 1 - y));
    for (int x = 0; x < ref.w; ++x) {
      const std::uint8_t* r = ref.At(x, y);
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(row[3 * x + c]) - int(r[2 - c])));
      if (alpha && *img.AlphaGetPointer(DWORD(x), DWORD(ref.h - 1 - y)) != r[3]) ++wrongAlpha;
    }
  }
  EXPECT_LE(worst, tol) << "largest colour difference";
  EXPECT_EQ(wrongAlpha, 0) << "pixels whose alpha differs";
}

}  // namespace zarns::test
