// A first program: a tiled world scrolling under a 320 x 240 view, a soft
// sprite and two lines of text recorded on the block canvas each frame; the
// last frame is written as a PNG. Runs without a display.
//
//   first [OUT.png]
#include <png.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/font.h"
#include "zarns/gdi.h"
#include "zarns/itbmp.h"

int main(int argc, char** argv) {
  const char* out = argc > 1 ? argv[1] : "first.png";
  constexpr int kW = 320, kH = 240, kTile = 32;
  VCanvas canvas(kW, kH);
  if (!canvas.IsValid()) return 1;
  canvas.Reset(60);  // SleepFrame paces to 60 frames a second

  // The ground: one tile, a checker of two greens.
  VBitmap tile(kTile, kTile);
  for (int y = 0; y < kTile; ++y)
    for (int x = 0; x < kTile; ++x)
      tile[y][x] = (x / 16 + y / 16) % 2 ? VPixel(40, 120, 40) : VPixel(60, 150, 60);

  // A sprite: a disc with a soft edge, from straight B,G,R,A rows.
  std::vector<unsigned char> bgra(48 * 48 * 4);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) {
      const double edge = 23.5 - std::hypot(x - 23.5, y - 23.5);
      unsigned char* p = &bgra[size_t(y * 48 + x) * 4];
      p[0] = 40, p[1] = 140, p[2] = 250;
      p[3] = edge <= 0 ? 0 : edge >= 4 ? 255 : (unsigned char)(edge * 64);
    }
  VAlphaBitmap disc;
  VItbmp ball;
  if (disc.CreateFromArray(bgra.data(), 48, 48, 48 * 4) != 0 || ball.LoadVAlphaBitmap(disc) != 0) return 1;

  // A title in a system font, prepared once.
  HFONT face = zarns::CreateFontA(-20, 0, 0, 0, zarns::FW_BOLD, 0, 0, 0, zarns::ANSI_CHARSET, 0, 0, 0, 0,
                                  "DejaVu Sans");
  VFont font;
  VFontString title;
  if (face && font.Create(face, 1, 64) == 0 && title.Create(&font, "Hello, zarns")) title.SetColor(VPixel(255, 255, 255));

  char line[32];
  for (int f = 0; f < 60; ++f) {
    // The view moves over the world; the blocks that scroll in are marked.
    const int camX = 3 * f, camY = f;
    canvas.MoveTo(camX, camY);

    // Front to back: what is recorded first ends on top. What moves against
    // the world, or changes, is recorded in Change mode.
    canvas.Change();
    canvas.ViewPort(10, 8);
    title.Draw(canvas, 0);  // grey glyphs blended by coverage
    std::snprintf(line, sizeof line, "frame %d", f);
    canvas.ViewPort(10, kH - 14);
    canvas.Draw(line, VPixel(255, 255, 0));  // the built-in fixed font
    canvas.ViewPort(kW / 2 - 24 + f, kH / 2 - 24);
    canvas.Draw(ball, VItbmp::kStyleAlpha);  // blended by its own levels

    // The ground stays put in the world: UnChange.
    canvas.UnChange();
    for (int y = camY / kTile * kTile; y < camY + kH; y += kTile)
      for (int x = camX / kTile * kTile; x < camX + kW; x += kTile) {
        canvas.SetPos(x, y);
        canvas.Draw(tile, VBitmap::kStyleBlit);  // a plain copy
      }
    canvas.Clear(VPixel(0, 0, 0));  // behind everything recorded before it

    canvas.SleepFrame();  // wait for the frame period
    canvas.Update();      // replay the blocks that changed
    canvas.NextFrame();   // start recording the next frame
  }

  title.Destroy();
  font.Destroy();
  if (face) zarns::DeleteObject(face);

  std::vector<unsigned char> pixels(size_t(kW) * kH * 3);
  canvas.BlitToBuffer(pixels.data(), kW, kH, kW * 3, 3, false);  // B,G,R rows, top first
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kW;
  image.height = kH;
  image.format = PNG_FORMAT_BGR;
  if (!png_image_write_to_file(&image, out, 0, pixels.data(), kW * 3, nullptr)) {
    std::fprintf(stderr, "first: cannot write %s: %s\n", out, image.message);
    return 1;
  }
  std::printf("wrote %s\n", out);
  return 0;
}
