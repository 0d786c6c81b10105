// A small game-like host: a scrolling world of tiles, keyed sprites, soft
// alpha orbs, lights, shadows, a HUD panel declared opaque, a nested
// minimap canvas and debug text, recorded on a block canvas every frame,
// paced, and sent to a memory device context through Blit2DC.
//
//   host [--frames N] [--fps N] [--size WxH] [--out FILE.png|FILE.bmp]
//        [--shots DIR --every K] [--quiet] [--window [--ddraw] [--check]]
//
// Per frame it prints the blocks replayed and the time spent; with --out the
// last frame is written as PNG or BMP, with --shots every K-th frame as PNG.
//
// With --window the frames appear in a window on the display (through
// Blit2DC on the window's DC, or through the DirectDraw presenter with
// --ddraw): arrow keys scroll the world, Escape or closing the window ends
// the loop, and --frames then stops after N frames (0: until closed).
// --check compares the screen under the window with the canvas after the
// last frame (exit code 3 when they differ). Without a display the host
// stays headless and works as without --window.
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/font.h"
#include "zarns/gdi.h"
#include "zarns/surface.h"
#include "zarns/window.h"

#ifdef ZARNS_HOST_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

// The display libraries keep process-lifetime allocations of their own.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libX11\nleak:libSDL2\nleak:libdbus\nleak:libxcb\nleak:libXcursor\nleak:libXi\n";
}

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

// Calls f(x, y, t) for every pixel of a 2r x 2r square, t being the
// distance from its centre in radii.
template <class F>
void ForDisc(int r, F f) {
  for (int y = 0; y < 2 * r; ++y)
    for (int x = 0; x < 2 * r; ++x) {
      const double dx = x - r + 0.5, dy = y - r + 0.5;
      f(x, y, std::sqrt(dx * dx + dy * dy) / r);
    }
}

// A tree seen from above: round canopy, the rest is the colour key (style 4).
std::unique_ptr<VBitmap> MakeTree(int r) {
  auto t = std::make_unique<VBitmap>(2 * r, 2 * r, 0);
  ForDisc(r, [&](int x, int y, double d) {
    if (d > 1.0) {
      (*t)[y][x] = VPixel::FromRaw(kColorKey);
    } else {
      const int shade = int(60 * (1.0 - d)) + int(Hash(std::uint32_t(x * 31 + y)) % 20);
      (*t)[y][x] = Rgb(20 + shade / 2, 80 + shade, 30 + shade / 3);
    }
  });
  return t;
}

// A glowing orb with a soft edge: straight colours with falling alpha.
std::unique_ptr<VAlphaBitmap> MakeOrb(int r, int red, int green, int blue) {
  const int d = 2 * r;
  std::vector<unsigned char> bgra(size_t(d) * d * 4);
  ForDisc(r, [&](int x, int y, double t) {
    const double a = t >= 1.0 ? 0.0 : std::pow(1.0 - t, 0.7);
    const double core = t < 0.35 ? 1.0 - t / 0.35 : 0.0;
    unsigned char* p = &bgra[(size_t(y) * d + x) * 4];
    p[0] = (unsigned char)std::min(255.0, blue + 255 * core * 0.6);
    p[1] = (unsigned char)std::min(255.0, green + 255 * core * 0.6);
    p[2] = (unsigned char)std::min(255.0, red + 255 * core * 0.6);
    p[3] = (unsigned char)(255 * a);
  });
  auto orb = std::make_unique<VAlphaBitmap>();
  orb->CreateFromArray(bgra.data(), d, d, d * 4);
  return orb;
}

// Additive light: a warm radial gradient, black (adds nothing) outside.
std::unique_ptr<VBitmap> MakeLight(int r) {
  auto l = std::make_unique<VBitmap>(2 * r, 2 * r, 0);
  ForDisc(r, [&](int x, int y, double t) {
    const double k = t >= 1.0 ? 0.0 : (1.0 - t) * (1.0 - t);
    (*l)[y][x] = Rgb(int(110 * k), int(80 * k), int(30 * k));
  });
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
  bool window = false;
  bool ddraw = false;
  bool check = false;
  bool framesGiven = false;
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
      o->framesGiven = true;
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
    } else if (a == "--window") {
      o->window = true;
    } else if (a == "--ddraw") {
      o->ddraw = true;
    } else if (a == "--check") {
      o->check = true;
    } else {
      return false;
    }
  }
  if (o->window && !o->framesGiven) o->frames = 0;  // until the window closes
  return (o->frames > 0 || (o->window && o->frames == 0)) && o->fps >= 0 && o->w > 0 && o->h > 0 && o->w <= 4096 && o->h <= 4096 && o->every > 0;
}

// Everything one frame draws, recorded on the canvas front to back.
struct Scene {
  const Options& opt;
  World world;
  VCanvas canvas;
  VCanvas minimap;
  std::vector<std::unique_ptr<VAlphaBitmap>> orbs;
  std::unique_ptr<VBitmap> panel, shadow, frameBox;
  int blocks = 0;
  int scrollX = 0, scrollY = 0;  // moved by the arrow keys in a window
  // A title in a system font (a CJK face for the double-byte part).
  HFONT titleFace = nullptr;
  VFont titleFont;
  VFontString title;

  explicit Scene(const Options& o) : opt(o), canvas(o.w, o.h), minimap(160, 100) {
    canvas.Reset(opt.fps);
    orbs.push_back(MakeOrb(22, 90, 160, 255));
    orbs.push_back(MakeOrb(16, 255, 120, 60));
    orbs.push_back(MakeOrb(12, 200, 255, 120));
    panel = MakePanel(236, 64);
    // A soft shadow: an ellipse drawn half-transparent, the key outside.
    shadow = std::make_unique<VBitmap>(40, 16, 0);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 40; ++x) {
        const double dx = (x - 19.5) / 20, dy = (y - 7.5) / 8;
        (*shadow)[y][x] = VPixel::FromRaw(dx * dx + dy * dy <= 1.0 ? 0 : kColorKey);
      }
    shadow->SetUserData(110);  // level, of 256
    frameBox = MakePanel(168, 108);
    blocks = canvas.Rows() * canvas.Cols();
    titleFace = zarns::CreateFontA(-18, 0, 0, 0, zarns::FW_BOLD, 0, 0, 0, zarns::GB2312_CHARSET, 0, 0, 0, 0, "");
    if (titleFace && titleFont.Create(titleFace, 1, 128) == 0) {
      title.Create(&titleFont, "Quenvale \xd6\xd0\xce\xc4 zarns");  // "zhong wen" in GBK
      title.SetColor(VPixel::FromRaw(0xFFE0));
    }
  }
  ~Scene() {
    title.Destroy();
    titleFont.Destroy();  // lets go of the face before it is deleted
    if (titleFace) zarns::DeleteObject(titleFace);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  bool Valid() const { return canvas.IsValid() && minimap.IsValid(); }

  // Records frame f; returns the number of blocks that will replay.
  int Record(int f) {
    char line[96];
    // The camera glides across the world; a map manager's way: scrolling
    // turns the ring, the static world is recorded unchanged.
    const double s = f * 0.012;
    const int camX = int((kWorldW - opt.w) * (0.5 + 0.45 * std::sin(s))) + scrollX;
    const int camY = int((kWorldH - opt.h) * (0.5 + 0.45 * std::sin(s * 1.7 + 0.6))) + scrollY;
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
    canvas.ViewPort(opt.w - title.GetW() - 12, 10);
    title.Draw(canvas, 0);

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
    return DirtyBlocks(canvas);
  }
};

// Frame statistics, printed per frame and at the end.
struct Stats {
  double totalMs = 0;
  long totalReplayed = 0;
  int frames = 0;

  void Add(const Options& opt, int f, int replayed, int blocks, double recordMs, double frameMs) {
    totalMs += frameMs;
    totalReplayed += replayed;
    ++frames;
    if (!opt.quiet)
      std::printf("frame %4d  replayed %3d/%d blocks  record %.2f ms  frame %.2f ms\n", f, replayed, blocks,
                  recordMs, frameMs);
  }
  void Print() const {
    if (frames)
      std::printf("%d frames, %.1f blocks replayed and %.2f ms per frame on average\n", frames,
                  double(totalReplayed) / frames, totalMs / frames);
  }
};

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The canvas's visible pixels as R,G,B rows.
std::vector<unsigned char> CanvasRgb(const VCanvas& c) {
  const int w = c.GetW(), h = c.GetH();
  std::vector<unsigned char> bgr(size_t(w) * h * 3), rgb(bgr.size());
  c.BlitToBuffer(bgr.data(), w, h, DWORD(w * 3), 3, false);
  for (size_t i = 0; i < bgr.size(); i += 3) {
    rgb[i] = bgr[i + 2];
    rgb[i + 1] = bgr[i + 1];
    rgb[i + 2] = bgr[i];
  }
  return rgb;
}

// Compares the screen under the window's client area with the canvas: the
// number of differing pixels, or -1 when the screen cannot be read.
long ScreenDifference(HWND hwnd, const VCanvas& c) {
#ifdef ZARNS_HOST_X11
  Display* x = XOpenDisplay(nullptr);
  if (!x) return -1;
  POINT o{0, 0};
  ClientToScreen(hwnd, &o);
  const int w = c.GetW(), h = c.GetH();
  XImage* img = XGetImage(x, DefaultRootWindow(x), o.x, o.y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  if (!img) {
    XCloseDisplay(x);
    return -1;
  }
  const std::vector<unsigned char> rgb = CanvasRgb(c);
  long differ = 0;
  for (int yy = 0; yy < h; ++yy)
    for (int xx = 0; xx < w; ++xx) {
      const unsigned long p = XGetPixel(img, xx, yy);
      const unsigned char* q = &rgb[(size_t(yy) * w + xx) * 3];
      differ += ((p >> 16) & 0xFF) != q[0] || ((p >> 8) & 0xFF) != q[1] || (p & 0xFF) != q[2];
    }
  XDestroyImage(img);
  XCloseDisplay(x);
  return differ;
#else
  (void)hwnd;
  (void)c;
  return -1;
#endif
}

// The windowed host: the main loop's Idle draws and presents one frame.
class HostApp : public VApplication {
 public:
  HostApp(Scene& scene, const Options& opt) : VApplication(nullptr), scene_(scene), opt_(opt) {}

  const VMessageFunc* GetMessageEntries() const override { return messageEntries; }
  static const VMessageFunc messageEntries[];

  int OnKeyDown(WPARAM vk, LPARAM) {
    switch (int(vk)) {
      case VK_LEFT: scene_.scrollX -= 40; break;
      case VK_RIGHT: scene_.scrollX += 40; break;
      case VK_UP: scene_.scrollY -= 30; break;
      case VK_DOWN: scene_.scrollY += 30; break;
      case VK_ESCAPE: DestroyWindow(GetHandle()); break;
      default: break;
    }
    return 0;
  }

  void AfterCreate() override {
    // The client area shows the canvas exactly.
    RECT r;
    GetWindowRect(GetHandle(), &r);
    MoveWindow(GetHandle(), r.left, r.top, opt_.w, opt_.h + GetSystemMetrics(SM_CYCAPTION), FALSE);
    if (opt_.ddraw && surface_.Create(GetHandle(), scene_.canvas) != 0) {
      std::fprintf(stderr, "host: DirectDraw presenter unavailable, using the window DC\n");
      ddraw_ = false;
    }
  }

  void BeforeExit() override { closing_ = true; }

  void Idle() override {
    if (closing_) return;
    if (opt_.frames > 0 && frame_ >= opt_.frames) {
      Finish();
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int replayed = scene_.Record(frame_);
    const auto t1 = std::chrono::steady_clock::now();
    if (ddraw_) {
      scene_.canvas.SleepFrame();
      surface_.Blit2Screen(0, 0);
    } else {
      scene_.canvas.Blit2DC(GetDC(), 0, 0);
    }
    stats.Add(opt_, frame_, replayed, scene_.blocks, Ms(t0, t1), Ms(t0, std::chrono::steady_clock::now()));
    ++frame_;
  }

  Stats stats;
  int result = 0;

 private:
  void Finish() {
    if (opt_.check) {
      // Let the display show the last frame before reading it back.
      for (int i = 0; i < 10; ++i) {
        MSG m;
        PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // also shows what changed
        usleep(20000);
      }
      const long differ = ScreenDifference(GetHandle(), scene_.canvas);
      if (differ < 0) {
        std::printf("check: the screen cannot be read\n");
      } else {
        std::printf("check: %ld of %d pixels differ between the screen and the canvas\n", differ,
                    scene_.canvas.GetW() * scene_.canvas.GetH());
        if (differ) result = 3;
      }
    }
    Quit();
  }

  Scene& scene_;
  const Options& opt_;
  VSurface surface_;
  bool ddraw_ = opt_.ddraw;
  bool closing_ = false;
  int frame_ = 0;
};

const VMessageFunc HostApp::messageEntries[] = {
    ZARNS_MESSAGE_BASE(VApplication::messageEntries),
    ZARNS_ON_MESSAGE(WM_KEYDOWN, HostApp::OnKeyDown),
    ZARNS_MESSAGE_END(),
};

int RunWindowed(Scene& scene, const Options& opt) {
  HostApp app(scene, opt);
  if (!app.CreateMainWindow()) {
    std::fprintf(stderr, "host: cannot create the window\n");
    return 1;
  }
  app.SetText("zarns host");
  app.Excute();
  app.stats.Print();
  int rc = app.result;
  if (!opt.out.empty()) {
    HDC dc = zarns::CreateMemoryDC(opt.w, opt.h, 32);
    if (dc) {
      scene.canvas.Update2DC(dc, 0, 0);
      if (!WriteFrame(opt.out, dc)) rc = rc ? rc : 1;
      zarns::DeleteDC(dc);
    }
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!Parse(argc, argv, &opt)) {
    std::fprintf(stderr,
                 "usage: host [--frames N] [--fps N] [--size WxH] [--out FILE.png|FILE.bmp] "
                 "[--shots DIR --every K] [--quiet] [--window [--ddraw] [--check]]\n");
    return 2;
  }
  Scene scene(opt);
  if (!scene.Valid()) {
    std::fprintf(stderr, "host: out of memory\n");
    return 1;
  }
  if (opt.window) {
    if (zfOpenDisplay()) {
      const int rc = RunWindowed(scene, opt);
      zfCloseDisplay();
      return rc;
    }
    std::fprintf(stderr, "host: no display, staying headless\n");
    if (opt.frames == 0) opt.frames = 300;
  }
  HDC dc = zarns::CreateMemoryDC(opt.w, opt.h, 32);
  if (!dc) {
    std::fprintf(stderr, "host: out of memory\n");
    return 1;
  }
  Stats stats;
  for (int f = 0; f < opt.frames; ++f) {
    const auto t0 = std::chrono::steady_clock::now();
    const int replayed = scene.Record(f);
    const auto t1 = std::chrono::steady_clock::now();
    scene.canvas.Blit2DC(dc, 0, 0);
    stats.Add(opt, f, replayed, scene.blocks, Ms(t0, t1), Ms(t0, std::chrono::steady_clock::now()));
    if (!opt.shots.empty() && f % opt.every == 0) {
      WriteFrame(opt.shots + "/frame_" + std::to_string(f) + ".png", dc);
    }
  }
  stats.Print();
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
