// The library beside its peers on the same content, and the ratios that tell
// how close each operation is to what it should cost.
//
// Content: a 256 x 256 RGB565 picture whose disc holds the colours, the 31%
// outside it the colour key (plain bitmaps) or level 0 with a soft edge
// (alpha bitmaps, sprites); drawn onto 640 x 480 at 64 positions inside and
// 64 partly outside, and as 32 x 32 pieces at 256 positions. Peers: SDL2
// (surfaces, colour key, blend modes) and, when built with it, pixman
// (premultiplied a8r8g8b8 OVER and ADD onto r5g6b5). The block canvas runs a
// small scene steady, fully redrawn and drawn straight onto a bitmap.
//
// Every benchmark of one operation does the same work, so the ratio of their
// times is the ratio of their speeds. After the runs the program prints each
// ratio and one line "time <name> <ns>" per benchmark for bench/peers.sh,
// which compares the two build types.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(ZARNS_PEERS_SDL2)
#include <SDL.h>
#endif
#if defined(ZARNS_PEERS_PIXMAN)
#include <pixman.h>
#endif

#include "engine/pixel565.h"
#include "sprite/itbmp_blit.h"
#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/itbmp.h"

namespace {

constexpr int kW = 640, kH = 480, kBig = 256, kSmall = 32;
constexpr WORD kKey = 0xF81F;

struct Pos {
  int x, y;
};

// One picture in every form the operations need.
struct Content {
  int size;
  std::vector<WORD> colour;  // straight colours, never the key
  std::vector<BYTE> level;   // 0..32
  std::unique_ptr<VBitmap> keyed, plain;
  std::unique_ptr<VAlphaBitmap> alpha;
  std::unique_ptr<VItbmp> sprite;

  explicit Content(int n) : size(n), colour(size_t(n) * n), level(size_t(n) * n) {
    std::mt19937 rng(11);
    const double c = (n - 1) / 2.0, radius = n * 120.0 / 256.0, edge = n >= 64 ? 6.0 : 2.0;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double dist = std::sqrt((x - c) * (x - c) + (y - c) * (y - c));
        const double l = std::clamp((radius - dist) * 32.0 / edge, 0.0, 32.0);
        WORD v = WORD(((x * 31 / n) << 11) | ((y * 63 / n) << 5) | ((x + y + int(rng() % 5)) * 31 / (2 * n + 4)));
        if (v == kKey) v ^= 1;
        colour[size_t(y) * n + x] = v;
        level[size_t(y) * n + x] = BYTE(dist <= radius ? std::max(1.0, std::floor(l)) : 0.0);
      }
    keyed = std::make_unique<VBitmap>(n, n, 0);
    plain = std::make_unique<VBitmap>(n, n, 0);
    alpha = std::make_unique<VAlphaBitmap>(n, n, 0);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const WORD v = colour[size_t(y) * n + x];
        const BYTE a = level[size_t(y) * n + x];
        (*keyed)[y][x] = VPixel::FromRaw(a ? v : kKey);
        (*plain)[y][x] = VPixel::FromRaw(v);
        (*alpha)[y][x] = VPixel::FromRaw(zarns::px::ScaleByLevel(v, a));
        alpha->ChannelLine(y)[x] = a;
      }
    sprite = std::make_unique<VItbmp>();
    sprite->LoadVAlphaBitmap(*alpha);
  }
  // Straight 8-bit colours with alpha, for SDL2 (straight) and pixman
  // (premultiplied, in 8 bits per channel).
  std::vector<std::uint32_t> Argb(bool premultiplied) const {
    std::vector<std::uint32_t> out(colour.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const std::uint32_t a8 = level[i] >= 32 ? 255 : level[i] * 8;
      std::uint32_t r = zarns::px::R8(colour[i]), g = zarns::px::G8(colour[i]), b = zarns::px::B8(colour[i]);
      if (premultiplied) {
        r = r * a8 / 255;
        g = g * a8 / 255;
        b = b * a8 / 255;
      }
      out[i] = a8 << 24 | r << 16 | g << 8 | b;
    }
    return out;
  }
};

const Content& Big() {
  static const Content c(kBig);
  return c;
}
const Content& Small() {
  static const Content c(kSmall);
  return c;
}

// 64 positions wholly inside and 64 partly outside for the big picture;
// 256 for the small one.
const std::vector<Pos>& BigPositions() {
  static const std::vector<Pos> p = [] {
    std::vector<Pos> out;
    std::mt19937 rng(3);
    for (int i = 0; i < 64; ++i) out.push_back({int(rng() % (kW - kBig + 1)), int(rng() % (kH - kBig + 1))});
    while (out.size() < 128) {
      const int x = int(rng() % (kW + kBig)) - kBig + 1, y = int(rng() % (kH + kBig)) - kBig + 1;
      if (x < 0 || y < 0 || x + kBig > kW || y + kBig > kH) out.push_back({x, y});
    }
    return out;
  }();
  return p;
}
const std::vector<Pos>& SmallPositions() {
  static const std::vector<Pos> p = [] {
    std::vector<Pos> out;
    std::mt19937 rng(5);
    for (int i = 0; i < 256; ++i) out.push_back({int(rng() % (kW - kSmall + 1)), int(rng() % (kH - kSmall + 1))});
    return out;
  }();
  return p;
}

// Destination pixels one pass over the positions covers.
std::int64_t Covered(const std::vector<Pos>& ps, int n) {
  std::int64_t sum = 0;
  for (const Pos& p : ps) {
    const int w = std::min(p.x + n, kW) - std::max(p.x, 0), h = std::min(p.y + n, kH) - std::max(p.y, 0);
    if (w > 0 && h > 0) sum += std::int64_t(w) * h;
  }
  return sum;
}

VBitmap& Screen() {
  static VBitmap b(kW, kH, 0);
  return b;
}

void Finish(benchmark::State& state, std::int64_t pixels) { state.SetItemsProcessed(state.iterations() * pixels); }

// ---- the library ----

// One pass of an operation is a function of its own, so that instruction
// counts (valgrind --tool=callgrind --toggle-collect='*Pass*') see exactly
// the measured work.
[[gnu::noinline]] void ZarnsPass(VBitmap& dst, const VObject* src, DWORD style, const std::vector<Pos>& ps) {
  for (const Pos& p : ps) {
    dst.SetPos(p.x, p.y);
    dst.Draw(*src, style);
  }
}

void Zarns(benchmark::State& state, const VObject* src, DWORD style, bool small) {
  VBitmap& dst = Screen();
  dst.Clear(VPixel::FromRaw(0x4208));
  const auto& ps = small ? SmallPositions() : BigPositions();
  for (auto _ : state) {
    ZarnsPass(dst, src, style, ps);
    benchmark::ClobberMemory();
  }
  Finish(state, Covered(ps, small ? kSmall : kBig));
}

// The floor of a small copy: memcpy of the same clipped rows.
void RowMemcpy(benchmark::State& state) {
  VBmpStruct* d = Screen().GetBmpStruct();
  const VBmpStruct* s = Small().plain->GetBmpStruct();
  const auto& ps = SmallPositions();
  for (auto _ : state) {
    for (const Pos& p : ps) {
      for (int y = 0; y < kSmall; ++y)
        std::memcpy(static_cast<BYTE*>(d->bits) + std::ptrdiff_t(p.y + y) * d->pitch + 2 * p.x,
                    static_cast<const BYTE*>(s->bits) + std::ptrdiff_t(y) * s->pitch, 2 * kSmall);
    }
    benchmark::ClobberMemory();
  }
  Finish(state, Covered(ps, kSmall));
}

// ---- SDL2 ----
#if defined(ZARNS_PEERS_SDL2)
using SurfacePtr = std::unique_ptr<SDL_Surface, void (*)(SDL_Surface*)>;

SurfacePtr Surface565(const VBitmap* from, int w, int h) {
  SurfacePtr s(SDL_CreateRGBSurfaceWithFormat(0, w, h, 16, SDL_PIXELFORMAT_RGB565), SDL_FreeSurface);
  if (from)
    for (int y = 0; y < h; ++y)
      std::memcpy(static_cast<BYTE*>(s->pixels) + std::ptrdiff_t(y) * s->pitch, &(*from)[y][0], size_t(2 * w));
  return s;
}
SurfacePtr SurfaceArgb(const Content& c) {
  SurfacePtr s(SDL_CreateRGBSurfaceWithFormat(0, c.size, c.size, 32, SDL_PIXELFORMAT_ARGB8888), SDL_FreeSurface);
  const auto argb = c.Argb(false);
  for (int y = 0; y < c.size; ++y)
    std::memcpy(static_cast<BYTE*>(s->pixels) + std::ptrdiff_t(y) * s->pitch, &argb[size_t(y) * c.size],
                size_t(4 * c.size));
  return s;
}

void Sdl(benchmark::State& state, SDL_Surface* src, bool small) {
  SurfacePtr dst = Surface565(&Screen(), kW, kH);
  const auto& ps = small ? SmallPositions() : BigPositions();
  const int n = small ? kSmall : kBig;
  for (auto _ : state) {
    for (const Pos& p : ps) {
      SDL_Rect r{p.x, p.y, n, n};
      SDL_BlitSurface(src, nullptr, dst.get(), &r);
    }
    benchmark::ClobberMemory();
  }
  Finish(state, Covered(ps, n));
}
#endif

// ---- pixman ----
#if defined(ZARNS_PEERS_PIXMAN)
struct PixmanImage {
  std::vector<std::uint32_t> store;
  pixman_image_t* image = nullptr;
  ~PixmanImage() {
    if (image) pixman_image_unref(image);
  }
};

void Pixman(benchmark::State& state, pixman_op_t op, pixman_image_t* src, bool small) {
  VBmpStruct* d = Screen().GetBmpStruct();
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_r5g6b5, kW, kH, static_cast<std::uint32_t*>(d->bits), d->pitch);
  const auto& ps = small ? SmallPositions() : BigPositions();
  const int n = small ? kSmall : kBig;
  for (auto _ : state) {
    for (const Pos& p : ps) pixman_image_composite32(op, src, nullptr, dst, 0, 0, 0, 0, p.x, p.y, n, n);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(dst);
  Finish(state, Covered(ps, n));
}
#endif

// ---- the block canvas ----

// A small game scene, listed front to back as a canvas wants it: 32 x 32
// sprites, a few keyed and alpha pictures, small opaque tiles, and the
// background, which the canvas paints first.
struct SceneItem {
  const VObject* object;
  DWORD style;
  Pos at;
};
std::vector<SceneItem> Scene() {
  std::vector<SceneItem> items;
  const auto& small = SmallPositions();
  for (int i = 0; i < 128; ++i) items.push_back({Small().sprite.get(), 0, small[size_t(i)]});
  const auto& big = BigPositions();
  for (int i = 0; i < 4; ++i) items.push_back({Big().keyed.get(), 4, big[size_t(i)]});
  for (int i = 4; i < 8; ++i) items.push_back({Big().alpha.get(), 0, big[size_t(i)]});
  for (int i = 128; i < 256; ++i) items.push_back({Small().plain.get(), 0, small[size_t(i)]});
  static VBitmap background(kW, kH, 0);
  items.push_back({&background, 0, {0, 0}});
  return items;
}

enum class CanvasRun { kSteady, kFull, kDirect };

[[gnu::always_inline]] inline void CanvasFrameBody(VCanvas& canvas, VBitmap& direct,
                                                   const std::vector<SceneItem>& scene, CanvasRun run) {
  if (run == CanvasRun::kDirect) {
    for (auto it = scene.rbegin(); it != scene.rend(); ++it) {
      direct.SetPos(it->at.x, it->at.y);
      direct.Draw(*it->object, it->style);
    }
    return;
  }
  canvas.MoveTo(0, 0);
  if (run == CanvasRun::kFull) canvas.Change();
  else canvas.UnChange();
  for (const SceneItem& it : scene) {
    canvas.ViewPort(it.at.x, it.at.y);
    canvas.Draw(*it.object, it.style);
  }
  canvas.Update();
  canvas.NextFrame();
}
[[gnu::noinline]] void CanvasPass(VCanvas& canvas, VBitmap& direct, const std::vector<SceneItem>& scene,
                                  CanvasRun run) {
  CanvasFrameBody(canvas, direct, scene, run);
}

void CanvasFrame(benchmark::State& state, CanvasRun run) {
  const std::vector<SceneItem> scene = Scene();
  VCanvas canvas(kW, kH);
  VBitmap& direct = Screen();
  CanvasFrameBody(canvas, direct, scene, run);  // the first frame replays every block
  for (auto _ : state) {
    CanvasPass(canvas, direct, scene, run);
    benchmark::ClobberMemory();
  }
  Finish(state, std::int64_t(kW) * kH);
}

// ---- registration and the ratio table ----

struct Ratio {
  const char* what;
  const char* fast;
  const char* slow;
  const char* aim;
};
const Ratio kRatios[] = {
    {"colour key (style 4) vs SDL2 colour key", "key/zarns", "key/sdl2", ">= 2.0"},
    {"copy 32x32 (style 0) vs per-row memcpy", "copy32/zarns", "copy32/memcpy", ">= 0.90"},
    {"additive (style 1) vs pixman ADD", "add/zarns", "add/pixman", ""},
    {"additive (style 1) vs SDL2 ADD", "add/zarns", "add/sdl2", ""},
    {"trans 50% (style 3) vs SDL2 alpha-mod", "trans/zarns", "trans/sdl2", ""},
    {"alpha bitmap vs pixman OVER", "alpha/zarns", "alpha/pixman", ""},
    {"alpha bitmap vs SDL2 ARGB blend", "alpha/zarns", "alpha/sdl2", ""},
    {"sprite alpha vs pixman OVER", "sprite_alpha/zarns", "sprite_alpha/pixman", ">= 4.0"},
    {"sprite trans vs SDL2 ARGB alpha-mod", "sprite_trans/zarns", "sprite_trans/sdl2", ""},
    {"32x32 sprite alpha vs pixman OVER", "sprite32/zarns", "sprite32/pixman", ""},
};
// Ratios of times within the library (smaller is better).
const Ratio kCosts[] = {
    {"canvas steady frame / full redraw", "canvas/steady", "canvas/full", "<= 0.03"},
    {"canvas full redraw / direct drawing", "canvas/full", "canvas/direct", "<= 1.20"},
};

void Register() {
  const Content& big = Big();
  const Content& small = Small();
  auto add = [](const std::string& name, auto fn, auto... args) {
    benchmark::RegisterBenchmark(name.c_str(), fn, args...)->Unit(benchmark::kMicrosecond);
  };
  add("key/zarns", Zarns, static_cast<const VObject*>(big.keyed.get()), DWORD(4), false);
  add("copy32/zarns", Zarns, static_cast<const VObject*>(small.plain.get()), DWORD(0), true);
  add("copy32/memcpy", RowMemcpy);
  add("add/zarns", Zarns, static_cast<const VObject*>(big.plain.get()), DWORD(1), false);
  big.plain->SetUserData(128);
  add("trans/zarns", Zarns, static_cast<const VObject*>(big.plain.get()), DWORD(3), false);
  add("alpha/zarns", Zarns, static_cast<const VObject*>(big.alpha.get()), DWORD(0), false);
  add("sprite_alpha/zarns", Zarns, static_cast<const VObject*>(big.sprite.get()), DWORD(0), false);
  add("sprite32/zarns", Zarns, static_cast<const VObject*>(small.sprite.get()), DWORD(0), true);
  static VItbmp transSprite;
  transSprite.LoadVAlphaBitmap(*big.alpha);
  transSprite.SetUserData(180);
  add("sprite_trans/zarns", Zarns, static_cast<const VObject*>(&transSprite), DWORD(3), false);
  add("canvas/steady", CanvasFrame, CanvasRun::kSteady);
  add("canvas/full", CanvasFrame, CanvasRun::kFull);
  add("canvas/direct", CanvasFrame, CanvasRun::kDirect);
#if defined(ZARNS_PEERS_SDL2)
  static SurfacePtr keyed = Surface565(big.keyed.get(), kBig, kBig);
  SDL_SetColorKey(keyed.get(), SDL_TRUE, kKey);
  static SurfacePtr additive = Surface565(big.plain.get(), kBig, kBig);
  SDL_SetSurfaceBlendMode(additive.get(), SDL_BLENDMODE_ADD);
  static SurfacePtr trans = Surface565(big.plain.get(), kBig, kBig);
  SDL_SetSurfaceBlendMode(trans.get(), SDL_BLENDMODE_BLEND);
  SDL_SetSurfaceAlphaMod(trans.get(), 128);
  static SurfacePtr argb = SurfaceArgb(big);
  SDL_SetSurfaceBlendMode(argb.get(), SDL_BLENDMODE_BLEND);
  static SurfacePtr argbMod = SurfaceArgb(big);
  SDL_SetSurfaceBlendMode(argbMod.get(), SDL_BLENDMODE_BLEND);
  SDL_SetSurfaceAlphaMod(argbMod.get(), 180);
  add("key/sdl2", Sdl, keyed.get(), false);
  add("add/sdl2", Sdl, additive.get(), false);
  add("trans/sdl2", Sdl, trans.get(), false);
  add("alpha/sdl2", Sdl, argb.get(), false);
  add("sprite_trans/sdl2", Sdl, argbMod.get(), false);
#endif
#if defined(ZARNS_PEERS_PIXMAN)
  auto image = [](const Content& c, bool premultiplied, pixman_format_code_t format) {
    auto* img = new PixmanImage;
    if (format == PIXMAN_a8r8g8b8) {
      img->store = c.Argb(premultiplied);
      img->image = pixman_image_create_bits(format, c.size, c.size, img->store.data(), 4 * c.size);
    } else {
      img->store.resize(size_t(c.size) * c.size / 2);
      std::memcpy(img->store.data(), c.colour.data(), c.colour.size() * 2);
      img->image = pixman_image_create_bits(format, c.size, c.size, img->store.data(), 2 * c.size);
    }
    return img->image;  // kept for the whole run
  };
  add("add/pixman", Pixman, PIXMAN_OP_ADD, image(big, false, PIXMAN_r5g6b5), false);
  pixman_image_t* over = image(big, true, PIXMAN_a8r8g8b8);
  add("alpha/pixman", Pixman, PIXMAN_OP_OVER, over, false);
  add("sprite_alpha/pixman", Pixman, PIXMAN_OP_OVER, over, false);
  add("sprite32/pixman", Pixman, PIXMAN_OP_OVER, image(small, true, PIXMAN_a8r8g8b8), true);
#endif
}

// Keeps each benchmark's processor time per iteration (the median when
// repeated): other work on the machine stretches wall time, not this.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.error_occurred || r.iterations == 0) continue;
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate || !ns.count(name))
        ns[name] = r.cpu_accumulated_time * 1e9 / double(r.iterations);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // --peers_report=FILE: print the ratios of the "time <name> <ns>" lines in
  // FILE (medians gathered by bench/peers.sh) instead of running anything.
  std::map<std::string, double> times;
  bool report = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--peers_report=", 0) != 0) continue;
    report = true;
    if (std::FILE* f = std::fopen(arg.c_str() + 15, "r")) {
      char name[256];
      double t;
      while (std::fscanf(f, "time %255s %lf\n", name, &t) == 2) times[name] = t;
      std::fclose(f);
    }
  }
  Collector collector;
  if (!report) {
    benchmark::Initialize(&argc, argv);
    Register();
    benchmark::RunSpecifiedBenchmarks(&collector);
    times = collector.ns;
  }
  auto show = [&](const Ratio& r, bool speed) {
    const auto f = times.find(r.fast), s = times.find(r.slow);
    if (f == times.end() || s == times.end()) return;
    std::printf("  %-42s %7.2f  %s\n", r.what, speed ? s->second / f->second : f->second / s->second, r.aim);
  };
  std::printf("\nspeed ratios (times faster):\n");
  for (const Ratio& r : kRatios) show(r, true);
  std::printf("cost ratios (time / time):\n");
  for (const Ratio& r : kCosts) show(r, false);
  if (!report) {
    for (const auto& [name, t] : times) std::printf("time %s %.1f\n", name.c_str(), t);
    benchmark::Shutdown();
  }
  return 0;
}
