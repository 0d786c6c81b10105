// A small game-like host: a scrolling world of tiles, keyed sprites, soft
// alpha orbs, lights, shadows, a HUD panel declared opaque, a nested
// minimap canvas and debug text, recorded on a block canvas every frame,
// paced, and sent to a memory device context through Blit2DC.
//
// It also takes the game's own road to its data. At start it makes the data
// a tool chain would: TGA frames of a walking figure (one folder per
// direction) packed into a ".zarns" animation with PackedTga, tree pictures
// as TGA files, and a map file (trees, obstacle grid) written with MapFile;
// it puts them in a file store "client.dbfs" with the store writer. Then it
// starts the library (zfInitGraph) over that store, loads the animation and
// the map from it, and hands the map's trees and the walking figure to the
// map-picture manager, which draws them on the canvas every frame. The
// figure stays at the centre of the view (its feet at w/2, h/2), standing
// on a plate at frame 0. At the end it shuts the library down
// (zfNotifyGraphShutdown, zfShutdownGraph) and checks that the stores are
// closed and the graph lock is off.
//
//   host [--frames N] [--fps N] [--size WxH] [--out FILE.png|FILE.bmp]
//        [--shots DIR --every K] [--quiet] [--window [--ddraw] [--check]]
//        [--data DIR] [--pack raw|zarn|palette]
//
// Per frame it prints the blocks replayed and the time spent; with --out the
// last frame is written as PNG or BMP, with --shots every K-th frame as PNG.
// --data builds the game data in DIR and keeps it (by default it goes to a
// temporary folder that is removed at the end); --pack chooses how the
// animation's frames are stored (default zarn: packed Zarn images).
//
// With --window the frames appear in a window on the display (through
// Blit2DC on the window's DC, or through the DirectDraw presenter with
// --ddraw): arrow keys move the walker, Escape or closing the window ends
// the loop, and --frames then stops after N frames (0: until closed).
// --check compares the screen under the window with the canvas after the
// last frame (exit code 3 when they differ). Without a display the host
// stays headless and works as without --window. Exit code 4: the game data
// could not be made or loaded, or the shutdown was not clean.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zarns/alphabitmap.h"
#include "zarns/anim_pack.h"
#include "zarns/animation.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/dbfs.h"
#include "zarns/font.h"
#include "zarns/gdi.h"
#include "zarns/lifecycle.h"
#include "zarns/mapfile.h"
#include "zarns/mappic.h"
#include "zarns/surface.h"
#include "zarns/window.h"
#include "zarns/zfile.h"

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

// Ground tile kind of grid cell (row i, column j).
int GroundKind(int i, int j) {
  const double v = std::sin(j * 0.35) + std::cos(i * 0.45) + 0.3 * std::sin((i + j) * 1.3);
  return v > 1.2 ? 2 : v > 0.8 ? 1 : (Hash(std::uint32_t(i * 977 + j)) % 9 == 0 ? 3 : 0);
}

// The static part of the world, front to back: trees, lights, then ground.
// The trees come from the map file; the main view gets them from the
// map-picture manager, the minimap from here.
struct World {
  std::vector<std::unique_ptr<VBitmap>> tiles, lights;
  std::vector<Thing> things;  // lights, then trees
  std::vector<int> ground;    // tile kind per grid cell
  size_t lightCount = 0;

  World() {
    for (int k = 0; k < 4; ++k) tiles.push_back(MakeTile(k));
    lights.push_back(MakeLight(50));
    const int cols = kWorldW / kTileW, rows = kWorldH / kTileH;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) ground.push_back(GroundKind(i, j));
    for (int n = 0; n < 40; ++n) {
      const std::uint32_t h = Hash(std::uint32_t(n + 1000) * 40503U);
      things.push_back({lights[0].get(), int(h % kWorldW), int((h >> 11) % kWorldH), 1});
    }
    lightCount = things.size();
  }

  // A tree centred on (x, y); the world does not own the picture.
  void AddTree(VBitmap* picture, int x, int y) {
    things.push_back({picture, x - picture->GetW() / 2, y - picture->GetH() / 2, VAlphaBitmap::kStyleAlpha});
  }

  // Records what lies near (wx, wy, w, h); the canvas drops the rest anyway.
  void Record(VCanvas& c, int wx, int wy, int w, int h, bool withTrees) const {
    for (size_t n = withTrees ? things.size() : lightCount; n-- > 0;) {
      const Thing& t = things[n];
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

// ---- The game's data, made the way its tools would make it ----

// A picture with straight (not premultiplied) alpha, as a paint program
// keeps one: B, G, R, A bytes per pixel, top row first.
struct Art {
  int w, h;
  std::vector<unsigned char> bgra;
  Art(int width, int height) : w(width), h(height), bgra(size_t(width) * height * 4, 0) {}

  // Paints an ellipse centred on (cx, cy) over what is there, its edge
  // smoothed over about one pixel.
  void Ellipse(double cx, double cy, double rx, double ry, int r, int g, int b) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
        const double t = std::sqrt(dx * dx + dy * dy);
        const double a = std::clamp((1.0 - t) * std::min(rx, ry) + 0.5, 0.0, 1.0);
        if (a > 0) Over(x, y, r, g, b, a);
      }
  }
  void Over(int x, int y, int r, int g, int b, double a) {
    unsigned char* p = &bgra[(size_t(y) * w + x) * 4];
    const double da = p[3] / 255.0, oa = a + da * (1 - a);
    const int src[3] = {b, g, r};
    for (int c = 0; c < 3; ++c) p[c] = (unsigned char)std::lround((src[c] * a + p[c] * da * (1 - a)) / oa);
    p[3] = (unsigned char)std::lround(255 * oa);
  }
};

// An uncompressed 32-bit TGA, bottom row first.
bool WriteTga(const std::filesystem::path& path, const Art& art) {
  unsigned char header[18] = {0, 0, 2};
  header[12] = (unsigned char)art.w;
  header[13] = (unsigned char)(art.w >> 8);
  header[14] = (unsigned char)art.h;
  header[15] = (unsigned char)(art.h >> 8);
  header[16] = 32;
  header[17] = 8;  // 8 alpha bits
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(header, sizeof header, 1, f) == 1;
  for (int y = art.h - 1; ok && y >= 0; --y) ok = std::fwrite(&art.bgra[size_t(y) * art.w * 4], size_t(art.w) * 4, 1, f) == 1;
  return std::fclose(f) == 0 && ok;
}

// The walking figure: 48 x 64 frames, its feet at (24, 60), eight frames per
// direction. Its red tunic covers (24, 38) in every frame.
constexpr int kWalkerW = 48, kWalkerH = 64, kWalkerFeetX = 24, kWalkerFeetY = 60, kWalkerSteps = 8;
const char* const kWalkerDirections[] = {"0_down", "1_left", "2_right", "3_up"};

Art WalkerFrame(int direction, int step) {
  Art a(kWalkerW, kWalkerH);
  const double phase = step * 2 * M_PI / kWalkerSteps;
  const double swing = 5 * std::sin(phase), bob = 2 * std::fabs(std::sin(phase));
  const bool sideways = direction == 1 || direction == 2;
  for (int leg : {-1, 1}) {
    const double lx = sideways ? 24 + leg * swing : 24 + leg * 6;
    const double ly = sideways ? 53 : 53 - (leg * swing > 0 ? leg * swing * 0.6 : 0);
    a.Ellipse(lx, ly, 4.5, 7.5, 40, 40, 90);
  }
  a.Ellipse(24, 36 - bob, 13, 15, 200, 40, 40);  // tunic
  a.Ellipse(24, 16 - bob, 9.5, 9.5, 240, 200, 160);  // head
  const double eyeY = 16 - bob;
  switch (direction) {
    case 0: a.Ellipse(20, eyeY, 1.6, 2, 20, 20, 30); a.Ellipse(28, eyeY, 1.6, 2, 20, 20, 30); break;
    case 1: a.Ellipse(18.5, eyeY, 1.6, 2, 20, 20, 30); break;
    case 2: a.Ellipse(29.5, eyeY, 1.6, 2, 20, 20, 30); break;
    default: a.Ellipse(24, 15 - bob, 9, 8.5, 110, 60, 25); break;  // the back of the head
  }
  return a;
}

// A tree seen from above: a round canopy with a soft edge.
Art TreeArt(int r) {
  Art a(2 * r, 2 * r);
  a.Ellipse(r, r, r, r, 15, 60, 25);
  a.Ellipse(r * 0.9, r * 0.9, r * 0.8, r * 0.8, 30, 105, 40);
  a.Ellipse(r * 0.75, r * 0.75, r * 0.45, r * 0.45, 60, 150, 60);
  for (int y = 0; y < 2 * r; ++y)
    for (int x = 0; x < 2 * r; ++x) {
      unsigned char* p = &a.bgra[(size_t(y) * a.w + x) * 4];
      const int shade = int(Hash(std::uint32_t(x * 31 + y)) % 36) - 18;
      p[1] = (unsigned char)std::clamp(p[1] + shade, 0, 255);
    }
  return a;
}

// The plate the walker starts on: lilac stone with a darker rim.
constexpr int kPlateRadiusX = 56, kPlateRadiusY = 20;
Art PlateArt() {
  Art a(2 * kPlateRadiusX, 2 * kPlateRadiusY);
  a.Ellipse(kPlateRadiusX, kPlateRadiusY, kPlateRadiusX, kPlateRadiusY, 90, 50, 120);
  a.Ellipse(kPlateRadiusX, kPlateRadiusY, kPlateRadiusX - 4, kPlateRadiusY - 4, 170, 90, 210);
  return a;
}
constexpr int kTreeRadii[] = {18, 26, 34};
constexpr int kPlatePicture = 3;  // picture index of the plate in the map's tree records

// Where the walker stands in frame f: it glides across the world; the
// arrow keys push it by (dx, dy).
void WalkerAt(const VCanvas& c, int f, int dx, int dy, int* x, int* y) {
  const double s = f * 0.012;
  *x = int((kWorldW - c.GetW()) * (0.5 + 0.45 * std::sin(s))) + c.GetW() / 2 + dx;
  *y = int((kWorldH - c.GetH()) * (0.5 + 0.45 * std::sin(s * 1.7 + 0.6))) + c.GetH() / 2 + dy;
}

// The files the game reads, keyed by their path in the store.
const char* const kStoreFiles[][2] = {
    {"anim/walker.zarns", "work/walker.zarns"}, {"maps/meadow.map", "work/meadow.map"},
    {"pics/tree0.tga", "work/tree0.tga"},       {"pics/tree1.tga", "work/tree1.tga"},
    {"pics/tree2.tga", "work/tree2.tga"},       {"pics/plate.tga", "work/plate.tga"},
};

// Makes the game's data in the working directory: TGA frames in frames/,
// the packed animation, pictures and map in work/, and the store
// client.dbfs holding the files the game reads. startX/startY: where the
// walker starts (the plate goes there). Prints what it made.
bool MakeGameData(ePackMode pack, int startX, int startY) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories("work", ec);
  int frames = 0;
  for (int d = 0; d < 4; ++d) {
    const fs::path folder = fs::path("frames") / kWalkerDirections[d];
    fs::create_directories(folder, ec);
    for (int k = 0; k < kWalkerSteps; ++k, ++frames)
      if (!WriteTga(folder / ("walk_" + std::to_string(k) + ".tga"), WalkerFrame(d, k))) return false;
  }
  // One direction per folder, frames in path order; play rate 3 (a step
  // every third frame), key frame -1: the last of each direction.
  const int directions = PackedTga("work/walker", "frames", kWalkerFeetX, kWalkerFeetY, 3, 0, kEncryptNone,
                                   pack, 85, DWORD(-1));
  if (directions != 4) {
    std::fprintf(stderr, "host: PackedTga made %d directions\n", directions);
    return false;
  }

  for (int k = 0; k < 3; ++k)
    if (!WriteTga("work/tree" + std::to_string(k) + ".tga", TreeArt(kTreeRadii[k]))) return false;
  if (!WriteTga("work/plate.tga", PlateArt())) return false;

  // The map: water is an obstacle; trees are records (x, y, picture, -, 0).
  MapFile map;
  map.SetMapID(1);
  map.SetHeaderPath("maps\\meadow");
  map.NewObstacles(kWorldW, kWorldH);
  for (int r = 0; r < map.GetRow(); ++r)
    for (int c = 0; c < map.GetColumn(); ++c)
      if (GroundKind((r * kMapCellPixels + 12) / kTileH, (c * kMapCellPixels + 12) / kTileW) == 2)
        map.AddObstacles(c, r, 1, 1, 1);
  for (int n = 0; n < 220; ++n) {
    const std::uint32_t h = Hash(std::uint32_t(n) * 2654435761U);
    const int x = int(h % kWorldW), y = int((h >> 12) % kWorldH);
    if (std::abs(x - startX) < 120 && std::abs(y - startY) < 100) continue;  // a clearing at the start
    map.AddTrees(x, y, int(h % 3), 0);
  }
  map.AddTrees(startX, startY, kPlatePicture, 0);
  map.SaveMap("work/meadow.map");
  if (!fs::exists("work/meadow.map")) return false;

  fs::remove("client.dbfs", ec);
  dbfs_store store;
  if (dbfs_open_store(&store, "client", kDbfsFormatPack, kDbfsCreate) != 0) return false;
  bool ok = true;
  for (const auto& file : kStoreFiles) {
    ZFile bytes;
    ok = ok && bytes.Open(file[1]) &&
         dbfs_write_file(&store, file[0], bytes.GetBuffer(), bytes.GetSize(), 0) == 0;
  }
  dbfs_close(&store);
  if (ok)
    std::printf("data: %d TGA frames packed into work/walker.zarns (%d directions), map work/meadow.map, "
                "%zu files in client.dbfs\n",
                frames, directions, std::size(kStoreFiles));
  return ok;
}

// The game's side of a level: started over the store, the animation and
// the map loaded from it, their pictures filed with the map-picture manager.
struct Level {
  AlphaBitmaps walker;
  MapFile map;
  ZMapPicMgr pictures;
  std::vector<std::unique_ptr<VAlphaBitmap>> art;  // one per picture index, for the minimap
  MapPic* hero = nullptr;  // filed with the manager, which owns it
  int dirFrames = 0;
  bool started = false;

  Level() = default;
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  ~Level() { Shutdown(); }

  // A picture of the store as an alpha bitmap (straight colours).
  static VAlphaBitmap* LoadPicture(const char* path) {
    ZFile file;
    if (!file.Open(path)) return nullptr;
    VAlphaBitmap* b = new VAlphaBitmap;
    if (b && b->LoadTGA(file.GetBuffer(), std::size_t(file.GetSize()), 1) != 0) {
      delete b;
      b = nullptr;
    }
    return b;
  }

  bool Load(World& world) {
    if (!zfInitGraph()) {
      std::fprintf(stderr, "host: the library cannot start over client.dbfs\n");
      return false;
    }
    started = true;
    ZFile anim;
    if (!anim.Open("anim/walker.zarns") ||
        walker.LoadFile(anim.GetBuffer(), int(anim.GetSize()), nullptr, "walker", 0, 0, false) != 0 ||
        walker.GetDirs() != 4) {
      std::fprintf(stderr, "host: cannot load anim/walker.zarns\n");
      return false;
    }
    dirFrames = walker.GetDirFrame();
    if (!map.OpenMap("maps/meadow.map")) {
      std::fprintf(stderr, "host: cannot load maps/meadow.map\n");
      return false;
    }
    map.ReadTrees();
    static const char* const names[] = {"pics/tree0.tga", "pics/tree1.tga", "pics/tree2.tga", "pics/plate.tga"};
    for (const char* name : names) {
      art.emplace_back(LoadPicture(name));
      if (!art.back()) {
        std::fprintf(stderr, "host: cannot load %s\n", name);
        return false;
      }
    }

    // Trees in group 2 (over the walker), the walker in 1, the plate in 0.
    // Inside a group the lowest key is in front: trees further down the
    // map get lower keys.
    int filed = 0;
    for (size_t i = 0; i < map.GetTreeCount(); ++i) {
      int x = 0, y = 0, picture = -1, unused = 0, unused5 = 0;
      map.GetTree(int(i), x, y, picture, unused, unused5);
      if (picture < 0 || picture >= int(art.size())) continue;
      MapPic* p = new MapPic;
      VAlphaBitmap* own = LoadPicture(names[picture]);
      if (!p || !own) {
        delete own;
        delete p;
        return false;
      }
      p->group = picture == kPlatePicture ? 0 : 2;
      p->key = ZMapKey(DWORD(kWorldH - y), DWORD(i));
      p->kind = MapPic::kOwned;  // the manager deletes its bitmap
      p->bitmap = own;
      p->x = x;
      p->y = y;
      p->hotX = own->GetW() / 2;
      p->hotY = own->GetH() / 2;
      p->style = VAlphaBitmap::kStyleAlpha;
      if (!pictures.AddMapPic(p)) {
        delete p;  // refused: still ours
        continue;
      }
      ++filed;
      if (picture != kPlatePicture) world.AddTree(art[size_t(picture)].get(), x, y);
    }
    hero = new MapPic;
    if (!hero) return false;
    hero->group = 1;
    hero->kind = MapPic::kTracked;  // its bitmaps stay the animation's
    hero->style = VAlphaBitmap::kStyleAlpha;
    if (!pictures.AddMapPic(hero)) {
      delete hero;
      hero = nullptr;
      return false;
    }
    ++filed;
    std::printf("loaded from the store: walker %d directions x %d frames, meadow %dx%d cells with %zu trees, "
                "%d map pictures\n",
                walker.GetDirs(), dirFrames, map.GetColumn(), map.GetRow(), map.GetTreeCount() - 1, filed);
    return true;
  }

  // Moves the walker to (x, y), facing the way it goes, on step f.
  void Walk(int f, int x, int y, int vx, int vy) {
    const int direction = std::abs(vx) > std::abs(vy) ? (vx < 0 ? 1 : 2) : (vy < 0 ? 3 : 0);
    const int rate = std::max(1, walker.GetPlayRate());
    SingleBitmaps* frame = dirFrames ? walker.GetSingleBitmaps(direction * dirFrames + (f / rate) % dirFrames) : nullptr;
    VBitmap* picture = nullptr;
    if (frame) picture = frame->GetAlphaBitmap() ? frame->GetAlphaBitmap() : frame->GetBitmap();
    // The host changes a picture it handed over under the graph lock.
    if (!hero || !pictures.TakeMutex(0)) return;
    hero->bitmap = picture;
    hero->x = x;
    hero->y = y;
    if (frame) {
      // The frame's picture is cut from the full frame at (frame->x, frame->y).
      hero->hotX = walker.GetOffsetX(direction, 2) - frame->x;
      hero->hotY = walker.GetOffsetY(direction, 2) - frame->y;
    }
    pictures.ReleaseMutex();
  }

  // 1 when (x, y) lies on an obstacle cell of the map.
  int Blocked(int x, int y) {
    if (x < 0 || y < 0) return 0;
    return map.IsObstacles(y / kMapCellPixels * map.GetColumn() + x / kMapCellPixels);
  }

  // Stops the library: pictures go, the stores close. True when it ended
  // clean: stores closed, graph lock off, no region files left.
  bool Shutdown() {
    if (!started) return true;
    started = false;
    zfNotifyGraphShutdown();  // from here the manager neither locks nor draws
    pictures.Clear();
    hero = nullptr;
    zfShutdownGraph();
    bool regions = false;
    for (const char* f : {"__db.001", "__db.002", "__db.003", "__db.004", "__db.005"})
      regions = regions || std::filesystem::exists(f);
    return !zfIsDbfsInit() && !zfTakeGraphMutex() && !regions;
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

// The canvas's pixels (the frame last shown) written to path through a
// memory device context of their own.
bool WriteCanvas(VCanvas& canvas, int w, int h, const std::string& path) {
  HDC dc = zarns::CreateMemoryDC(w, h, 32);
  if (!dc) {
    std::fprintf(stderr, "host: out of memory for %s\n", path.c_str());
    return false;
  }
  canvas.Update2DC(dc, 0, 0);
  const bool ok = WriteFrame(path, dc);
  zarns::DeleteDC(dc);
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
  std::string data;  // empty: a temporary folder
  ePackMode pack = kPackZarn;

  // Frame f's shot, when --shots asks for one.
  bool Shoots(int f) const { return !shots.empty() && f % every == 0; }
  std::string ShotPath(int f) const { return shots + "/frame_" + std::to_string(f) + ".png"; }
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
    } else if (a == "--data" && (v = next("--data"))) {
      o->data = v;
    } else if (a == "--pack" && (v = next("--pack"))) {
      const std::string m = v;
      if (m == "raw") o->pack = kPackRaw;
      else if (m == "zarn") o->pack = kPackZarn;
      else if (m == "palette") o->pack = kPackPalette;
      else return false;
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
  Level& level;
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

  Scene(const Options& o, Level& l) : opt(o), level(l), canvas(o.w, o.h), minimap(160, 100) {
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
    // The camera follows the walker across the world; a map manager's way:
    // scrolling turns the ring, the static world is recorded unchanged.
    const double s = f * 0.012;
    int px, py, nx, ny;
    WalkerAt(canvas, f, scrollX, scrollY, &px, &py);
    WalkerAt(canvas, f + 1, scrollX, scrollY, &nx, &ny);
    const int camX = px - opt.w / 2, camY = py - opt.h / 2;
    canvas.MoveTo(camX, camY);
    canvas.UnChange();

    // Front to back. HUD text and panel first, declared opaque. Whatever
    // stays put in the view moves across the world's blocks: Change mode.
    canvas.Change();
    canvas.ViewPort(16, 14);
    std::snprintf(line, sizeof line, "zarns host  frame %d", f);
    canvas.Draw(line, VPixel::FromRaw(0xFFE0));
    canvas.ViewPort(16, 30);
    std::snprintf(line, sizeof line, "world %d,%d%s", camX, camY, level.Blocked(px, py) ? "  wading" : "");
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
    world.Record(minimap, mx, my, 160, 100, true);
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

    // The map's pictures and the walker, through the map-picture manager:
    // it sets the change mode of each picture itself.
    level.Walk(f, px, py, nx - px, ny - py);
    level.pictures.Draw(&canvas, kOwnPicStyle);
    canvas.UnChange();

    world.Record(canvas, camX, camY, opt.w, opt.h, false);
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
    if (opt_.Shoots(frame_) && !WriteCanvas(scene_.canvas, opt_.w, opt_.h, opt_.ShotPath(frame_))) result = 1;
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
  if (!opt.out.empty() && !WriteCanvas(scene.canvas, opt.w, opt.h, opt.out)) rc = rc ? rc : 1;
  return rc;
}

// Makes the game data, loads the level, draws the frames (in a window or to
// a memory DC) and shuts the library down; the exit code.
int Run(Options& opt) {
  Level level;  // outlives the scene, whose last frame may still read its pictures
  Scene scene(opt, level);
  if (!scene.Valid()) {
    std::fprintf(stderr, "host: out of memory\n");
    return 1;
  }
  int startX, startY;
  WalkerAt(scene.canvas, 0, 0, 0, &startX, &startY);
  if (!MakeGameData(opt.pack, startX, startY)) {
    std::fprintf(stderr, "host: cannot make the game data\n");
    return 4;
  }
  if (!level.Load(scene.world)) return 4;

  int rc = 0;
  bool drawn = false;
  if (opt.window) {
    if (zfOpenDisplay()) {
      rc = RunWindowed(scene, opt);
      zfCloseDisplay();
      drawn = true;
    } else {
      std::fprintf(stderr, "host: no display, staying headless\n");
      if (opt.frames == 0) opt.frames = 300;
    }
  }
  if (!drawn) {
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
      if (opt.Shoots(f) && !WriteFrame(opt.ShotPath(f), dc)) rc = 1;
    }
    stats.Print();
    if (!opt.out.empty()) {
      if (WriteFrame(opt.out, dc)) {
        std::printf("wrote %s\n", opt.out.c_str());
      } else {
        rc = 1;
      }
    }
    zarns::DeleteDC(dc);
  }

  if (level.Shutdown()) {
    std::printf("shutdown: clean (stores closed, graph lock off)\n");
  } else {
    std::fprintf(stderr, "host: the library did not shut down cleanly\n");
    if (rc == 0) rc = 4;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  Options opt;
  if (!Parse(argc, argv, &opt)) {
    std::fprintf(stderr,
                 "usage: host [--frames N] [--fps N] [--size WxH] [--out FILE.png|FILE.bmp] "
                 "[--shots DIR --every K] [--quiet] [--window [--ddraw] [--check]] "
                 "[--data DIR] [--pack raw|zarn|palette]\n");
    return 2;
  }
  // The library finds its stores in the working directory: the host works
  // in the data folder, so the paths it was given are fixed first.
  std::error_code ec;
  if (!opt.out.empty()) opt.out = fs::absolute(opt.out, ec).string();
  if (!opt.shots.empty()) {
    opt.shots = fs::absolute(opt.shots, ec).string();
    // The shots' folder is made here, parents too, so a missing one is
    // reported before any frame is drawn.
    fs::create_directories(opt.shots, ec);
    if (ec || !fs::is_directory(opt.shots, ec)) {
      std::fprintf(stderr, "host: cannot make the folder %s%s%s\n", opt.shots.c_str(), ec ? ": " : "",
                   ec ? ec.message().c_str() : "");
      return 1;
    }
  }
  std::string data = opt.data;
  if (data.empty()) {
    std::string name = (fs::temp_directory_path(ec) / "zarns-host-XXXXXX").string();
    if (!mkdtemp(name.data())) {
      std::fprintf(stderr, "host: cannot make a temporary folder\n");
      return 1;
    }
    data = name;
  } else {
    fs::create_directories(data, ec);
  }
  const fs::path home = fs::current_path(ec);
  if (chdir(data.c_str()) != 0) {
    std::fprintf(stderr, "host: cannot work in %s\n", data.c_str());
    return 1;
  }
  const int rc = Run(opt);
  if (chdir(home.c_str()) != 0) std::fprintf(stderr, "host: cannot return to %s\n", home.c_str());
  if (opt.data.empty()) fs::remove_all(data, ec);
  return rc;
}
