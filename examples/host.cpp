// A small game-like host: a scrolling world of tiles, keyed sprites, soft
// alpha orbs, lights, shadows, a HUD panel declared opaque, a nested
// minimap canvas and debug text, recorded on a block canvas every frame,
// paced, and sent to a memory device context through Blit2DC.
//
//   host [--frames N] [--fps N] [--size WxH] [--out FILE.png|FILE.bmp]
//        [--shots DIR --every K] [--quiet]
//
// Per frame it prints the blocks replayed and the time spent; with --out the
// last frame is written as PNG or BMP, with --shots every K-th frame as PNG.
#include <png.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gdi.h"
#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"

namespace {

constexpr int kWorldW = 2400;
constexpr int kWorldH = 1500;
constexpr int kTileW = 80;
constexpr int kTileH = 60;

std::uint32_t Hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

VPixel Rgb(int r, int g, int b) {
  auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
  return VPixel(clamp(r), clamp(g), clamp(b));
}

// Ground tiles: grass, sand, water and stone, with a little texture.
std::unique_ptr<VBitmap> MakeTile(int kind) {
  auto t = std::make_unique<VBitmap>(kTileW, kTileH, 0);
  static const int base[4][3] = {{70, 140, 60}, {200, 180, 120}, {40, 90, 170}, {120, 120, 125}};
  for (int y = 0; y < kTileH; ++y)
    for (int x = 0; x < kTileW; ++x) {
      const int n = int(Hash(std::uint32_t(kind * 7919 + y * 131 + x)) % 25) - 12;
      int wave = 0;
      if (kind == 2) wave = int(12 * std::sin((x + 2 * y) * 0.15));
      (*t)[y][x] = Rgb(base[kind][0] + n + wave, base[kind][1] + n + wave, base[kind][2] + n + wave);
    }
  return t;
}

// A tree seen from above: round canopy, the rest is the colour key (style 4).
std::unique_ptr<VBitmap> MakeTree(int r) {
  auto t = std::make_unique<VBitmap>(2 * r, 2 * r, 0);
  for (int y = 0; y < 2 * r; ++y)
    for (int x = 0; x < 2 * r; ++x) {
      const double dx = x - r + 0.5, dy = y - r + 0.5, d = std::sqrt(dx * dx + dy * dy) / r;
      if (d > 1.0) {
        (*t)[y][x] = VPixel::FromRaw(kColorKey);
      } else {
        const int shade = int(60 * (1.0 - d)) + int(Hash(std::uint32_t(x * 31 + y)) % 20);
        (*t)[y][x] = Rgb(20 + shade / 2, 80 + shade, 30 + shade / 3);
      }
    }
  return t;
}

// A glowing orb with a soft edge: straight colours with falling alpha.
std::unique_ptr<VAlphaBitmap> MakeOrb(int r, int red, int green, int blue) {
  const int d = 2 * r;
  std::vector<unsigned char> bgra(size_t(d) * d * 4);
  for (int y = 0; y < d; ++y)
    for (int x = 0; x < d; ++x) {
      const double dx = x - r + 0.5, dy = y - r + 0.5, t = std::sqrt(dx * dx + dy * dy) / r;
      const double a = t >= 1.0 ? 0.0 : std::pow(1.0 - t, 0.7);
      const double core = t < 0.35 ? 1.0 - t / 0.35 : 0.0;
      unsigned char* p = &bgra[(size_t(y) * d + x) * 4];
      p[0] = (unsigned char)std::min(255.0, blue + 255 * core * 0.6);
      p[1] = (unsigned char)std::min(255.0, green + 255 * core * 0.6);
      p[2] = (unsigned char)std::min(255.0, red + 255 * core * 0.6);
      p[3] = (unsigned char)(255 * a);
    }
  auto orb = std::make_unique<VAlphaBitmap>();
  orb->CreateFromArray(bgra.data(), d, d, d * 4);
  return orb;
}

// Additive light: a warm radial gradient, black (adds nothing) outside.
std::unique_ptr<VBitmap> MakeLight(int r) {
  auto l = std::make_unique<VBitmap>(2 * r, 2 * r, 0);
  for (int y = 0; y < 2 * r; ++y)
    for (int x = 0; x < 2 * r; ++x) {
      const double dx = x - r + 0.5, dy = y - r + 0.5, t = std::sqrt(dx * dx + dy * dy) / r;
      const double k = t >= 1.0 ? 0.0 : (1.0 - t) * (1.0 - t);
      (*l)[y][x] = Rgb(int(110 * k), int(80 * k), int(30 * k));
    }
  return l;
}

std::unique_ptr<VBitmap> MakePanel(int w, int h) {
  auto p = std::make_unique<VBitmap>(w, h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool border = x < 2 || y < 2 || x >= w - 2 || y >= h - 2;
      (*p)[y][x] = border ? Rgb(200, 170, 90) : Rgb(30 + y / 3, 28 + y / 3, 45 + y / 2);
    }
  return p;
}

struct Thing {
  VBitmap* picture;
  int x, y;
  DWORD style;
};

// The static part of the world, front to back: trees, lights, then ground.
struct World {
  std::vector<std::unique_ptr<VBitmap>> tiles, trees, lights;
  std::vector<Thing> things;  // trees and lights
  std::vector<int> ground;    // tile kind per grid cell

  World() {
    for (int k = 0; k < 4; ++k) tiles.push_back(MakeTile(k));
    for (int r : {18, 26, 34}) trees.push_back(MakeTree(r));
    lights.push_back(MakeLight(50));
    const int cols = kWorldW / kTileW, rows = kWorldH / kTileH;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) {
        const double v = std::sin(j * 0.35) + std::cos(i * 0.45) + 0.3 * std::sin((i + j) * 1.3);
        ground.push_back(v > 1.2 ? 2 : v > 0.8 ? 1 : (Hash(std::uint32_t(i * 977 + j)) % 9 == 0 ? 3 : 0));
      }
    for (int n = 0; n < 220; ++n) {
      const std::uint32_t h = Hash(std::uint32_t(n) * 2654435761U);
      things.push_back({trees[h % 3].get(), int(h % kWorldW), int((h >> 12) % kWorldH), 4});
    }
    for (int n = 0; n < 40; ++n) {
      const std::uint32_t h = Hash(std::uint32_t(n + 1000) * 40503U);
      things.push_back({lights[0].get(), int(h % kWorldW), int((h >> 11) % kWorldH), 1});
    }
  }

  // Records what lies near (wx, wy, w, h); the canvas drops the rest anyway.
  void Record(VCanvas& c, int wx, int wy, int w, int h) const {
    for (const Thing& t : things) {
      if (t.x + 120 < wx || t.y + 120 < wy || t.x > wx + w || t.y > wy + h) continue;
      c.SetPos(t.x, t.y);
      c.Draw(*t.picture, t.style);
    }
    const int cols = kWorldW / kTileW;
    const int j0 = std::max(0, wx / kTileW - 1), i0 = std::max(0, wy / kTileH - 1);
    for (int i = i0; i <= (wy + h) / kTileH && i < kWorldH / kTileH; ++i)
      for (int j = j0; j <= (wx + w) / kTileW && j < cols; ++j) {
        c.SetPos(j * kTileW, i * kTileH);
        c.Draw(*tiles[ground[size_t(i) * cols + j]], 0);
      }
  }
};

bool WritePng(const char* path, const std::vector<unsigned char>& rgb, int w, int h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(w);
  image.height = png_uint_32(h);
  image.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&image, path, 0, rgb.data(), w * 3, nullptr) != 0;
}

bool WriteBmp(const char* path, const std::vector<unsigned char>& rgb, int w, int h) {
  const int stride = (w * 3 + 3) & ~3;
  BITMAPFILEHEADER fh{};
  BITMAPINFOHEADER ih{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof ih;
  fh.bfSize = fh.bfOffBits + DWORD(stride) * DWORD(h);
  ih.biSize = sizeof ih;
  ih.biWidth = w;
  ih.biHeight = h;  // bottom-up
  ih.biPlanes = 1;
  ih.biBitCount = 24;
  ih.biCompression = BI_RGB;
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(&fh, sizeof fh, 1, f) == 1 && std::fwrite(&ih, sizeof ih, 1, f) == 1;
  std::vector<unsigned char> row(size_t(stride), 0);
  for (int y = h - 1; ok && y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = &rgb[(size_t(y) * w + x) * 3];
      row[size_t(x) * 3] = p[2];
      row[size_t(x) * 3 + 1] = p[1];
      row[size_t(x) * 3 + 2] = p[0];
    }
    ok = std::fwrite(row.data(), row.size(), 1, f) == 1;
  }
  return std::fclose(f) == 0 && ok;
}

// The DC's pixels as R,G,B rows.
std::vector<unsigned char> DcToRgb(HDC dc) {
  const zarns::DcSurface* s = zarns::GetDCSurface(dc);
  std::vector<unsigned char> rgb(size_t(s->width) * s->height * 3);
  for (int y = 0; y < s->height; ++y)
    for (int x = 0; x < s->width; ++x) {
      const std::uint32_t v = zarns::ReadPixelRgb(s->format, s->Row(y) + x * (s->format.bpp / 8));
      unsigned char* p = &rgb[(size_t(y) * s->width + x) * 3];
      p[0] = (unsigned char)(v >> 16);
      p[1] = (unsigned char)(v >> 8);
      p[2] = (unsigned char)v;
    }
  return rgb;
}

bool WriteFrame(const std::string& path, HDC dc) {
  const zarns::DcSurface* s = zarns::GetDCSurface(dc);
  const std::vector<unsigned char> rgb = DcToRgb(dc);
  const bool bmp = path.size() > 4 && (path.compare(path.size() - 4, 4, ".bmp") == 0 ||
                                       path.compare(path.size() - 4, 4, ".BMP") == 0);
  const bool ok = bmp ? WriteBmp(path.c_str(), rgb, s->width, s->height) : WritePng(path.c_str(), rgb, s->width, s->height);
  if (!ok) std::fprintf(stderr, "host: cannot write %s\n", path.c_str());
  return ok;
}

int DirtyBlocks(const VCanvas& c) {
  int n = 0;
  for (int i = 0; i < c.Rows(); ++i)
    for (int j = 0; j < c.Cols(); ++j) n += c.Block(i, j).IsDirty();
  return n;
}

struct Options {
  int frames = 300;
  int fps = 60;
  int w = 640, h = 480;
  std::string out, shots;
  int every = 50;
  bool quiet = false;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "host: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "--frames" && (v = next("--frames"))) {
      o->frames = std::atoi(v);
    } else if (a == "--fps" && (v = next("--fps"))) {
      o->fps = std::atoi(v);
    } else if (a == "--size" && (v = next("--size"))) {
      if (std::sscanf(v, "%dx%d", &o->w, &o->h) != 2) return false;
    } else if (a == "--out" && (v = next("--out"))) {
      o->out = v;
    } else if (a == "--shots" && (v = next("--shots"))) {
      o->shots = v;
    } else if (a == "--every" && (v = next("--every"))) {
      o->every = std::atoi(v);
    } else if (a == "--quiet") {
      o->quiet = true;
    } else {
      return false;
    }
  }
  return o->frames > 0 && o->fps >= 0 && o->w > 0 && o->h > 0 && o->w <= 4096 && o->h <= 4096 && o->every > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!Parse(argc, argv, &opt)) {
    std::fprintf(stderr,
                 "usage: host [--frames N] [--fps N] [--size WxH] [--out FILE.png|FILE.bmp] "
                 "[--shots DIR --every K] [--quiet]\n");
    return 2;
  }
  const World world;
  VCanvas canvas(opt.w, opt.h);
  VCanvas minimap(160, 100);
  HDC dc = zarns::CreateMemoryDC(opt.w, opt.h, 32);
  if (!canvas.IsValid() || !minimap.IsValid() || !dc) {
    std::fprintf(stderr, "host: out of memory\n");
    return 1;
  }
  canvas.Reset(opt.fps);
  std::vector<std::unique_ptr<VAlphaBitmap>> orbs;
  orbs.push_back(MakeOrb(22, 90, 160, 255));
  orbs.push_back(MakeOrb(16, 255, 120, 60));
  orbs.push_back(MakeOrb(12, 200, 255, 120));
  auto panel = MakePanel(236, 64);
  // A soft shadow: an ellipse drawn half-transparent, the key outside.
  auto shadow = std::make_unique<VBitmap>(40, 16, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 40; ++x) {
      const double dx = (x - 19.5) / 20, dy = (y - 7.5) / 8;
      (*shadow)[y][x] = VPixel::FromRaw(dx * dx + dy * dy <= 1.0 ? 0 : kColorKey);
    }
  shadow->SetUserData(110);  // level, of 256
  auto frameBox = MakePanel(168, 108);

  const int blocks = canvas.Rows() * canvas.Cols();
  double totalMs = 0;
  long totalReplayed = 0;
  char line[96];
  for (int f = 0; f < opt.frames; ++f) {
    const auto t0 = std::chrono::steady_clock::now();
    // The camera glides across the world; a map manager's way: scrolling
    // turns the ring, the static world is recorded unchanged.
    const double s = f * 0.012;
    const int camX = int((kWorldW - opt.w) * (0.5 + 0.45 * std::sin(s)));
    const int camY = int((kWorldH - opt.h) * (0.5 + 0.45 * std::sin(s * 1.7 + 0.6)));
    canvas.MoveTo(camX, camY);
    canvas.UnChange();

    // Front to back. HUD text and panel first, declared opaque. Whatever
    // stays put in the view moves across the world's blocks: Change mode.
    canvas.Change();
    canvas.ViewPort(16, 14);
    std::snprintf(line, sizeof line, "zarns host  frame %d", f);
    canvas.Draw(line, VPixel::FromRaw(0xFFE0));
    canvas.ViewPort(16, 30);
    std::snprintf(line, sizeof line, "world %d,%d", camX, camY);
    canvas.Draw(line, VPixel::FromRaw(0xFFFF));
    canvas.ViewPort(16, 46);
    std::snprintf(line, sizeof line, "replayed %d of %d blocks", DirtyBlocks(canvas), blocks);
    canvas.Draw(line, VPixel::FromRaw(0x07FF));
    canvas.ViewPort(8, 8);
    canvas.Draw(*panel, 0);
    canvas.SetOvlRect(panel->GetW(), panel->GetH());

    // The minimap: its own canvas scrolling another part of the world,
    // nested in grey at the bottom right inside a frame.
    const int mx = camX - 400 + int(200 * std::sin(s * 2.3)), my = camY - 200;
    minimap.MoveTo(mx, my);
    minimap.UnChange();
    world.Record(minimap, mx, my, 160, 100);
    minimap.Clear(VPixel::FromRaw(0));
    canvas.ViewPort(opt.w - 172, opt.h - 112);
    canvas.Change();
    canvas.Draw(minimap, 16);
    canvas.SetOvlRect(minimap.GetW(), minimap.GetH());
    canvas.Change();
    canvas.ViewPort(opt.w - 176, opt.h - 116);
    canvas.Draw(*frameBox, 0);

    // Moving orbs and their shadows change every frame.
    canvas.Change();
    for (int k = 0; k < 24; ++k) {
      const double a = f * 0.03 + k * 0.7;
      const int ox = camX + opt.w / 2 + int((180 + 12 * k) * std::cos(a + k)) - 20;
      const int oy = camY + opt.h / 2 + int((120 + 7 * k) * std::sin(a * 1.3 + k)) - 20;
      canvas.SetPos(ox, oy);
      canvas.Draw(*orbs[size_t(k) % orbs.size()], k % 4 == 3 ? 3 : 0);
      canvas.SetPos(ox + 4, oy + 40);
      canvas.Draw(*shadow, 7);
    }
    canvas.UnChange();

    world.Record(canvas, camX, camY, opt.w, opt.h);
    canvas.Clear(VPixel::FromRaw(0));

    const int replayed = DirtyBlocks(canvas);
    const auto t1 = std::chrono::steady_clock::now();
    canvas.Blit2DC(dc, 0, 0);
    const auto t2 = std::chrono::steady_clock::now();
    const double recordMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double frameMs = std::chrono::duration<double, std::milli>(t2 - t0).count();
    totalMs += frameMs;
    totalReplayed += replayed;
    if (!opt.quiet) {
      std::printf("frame %4d  replayed %3d/%d blocks  record %.2f ms  frame %.2f ms\n", f, replayed, blocks,
                  recordMs, frameMs);
    }
    if (!opt.shots.empty() && f % opt.every == 0) {
      WriteFrame(opt.shots + "/frame_" + std::to_string(f) + ".png", dc);
    }
  }
  std::printf("%d frames, %.1f blocks replayed and %.2f ms per frame on average\n", opt.frames,
              double(totalReplayed) / opt.frames, totalMs / opt.frames);
  int rc = 0;
  if (!opt.out.empty()) {
    if (WriteFrame(opt.out, dc)) {
      std::printf("wrote %s\n", opt.out.c_str());
    } else {
      rc = 1;
    }
  }
  zarns::DeleteDC(dc);
  return rc;
}
