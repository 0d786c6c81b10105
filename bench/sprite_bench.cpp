// Sprite draw modes through their style-table wrappers (registry check
// included): the generic routine and a remapping colour type, a 64 x 64 and a
// 256 x 256 sprite onto a 640 x 480 bitmap, and the 64 x 64 sprite recorded
// and replayed on a canvas every frame (rows cut at 40-pixel block edges).
// The bitmap cases also run with the scalar group steps ("reference").
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "engine/pixel565.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/checkptr.h"
#include "sprite/itbmp_blit.h"
#include "zarns/itbmp.h"

namespace {

// A round sprite: opaque inside, a soft edge of falling levels, colour 0 at
// level 0, built the way the loaders lay out the data block.
void BuildDisc(VItbmp& s, int size, DWORD userData) {
  s.Create(size, size);
  VItbmpStruct* r = s.GetItbmpStruct();
  std::mt19937 rng(7);
  const double c = (size - 1) / 2.0;
  std::int64_t n = 0;
  int first[256], last[256];
  for (int y = 0; y < size; ++y) {
    first[y] = size;
    last[y] = -1;
    for (int x = 0; x < size; ++x)
      if ((x - c) * (x - c) + (y - c) * (y - c) <= c * c) {
        first[y] = std::min(first[y], x);
        last[y] = x;
      }
    if (last[y] >= first[y]) n += last[y] - first[y] + 1;
  }
  auto* block = static_cast<BYTE*>(CheckedAlloc(3 * n));
  r->data = block;
  r->dataSize = int(3 * n);
  r->userData = userData;
  std::int64_t at = 0;
  for (int y = 0; y < size; ++y) {
    VItbmpRow& row = r->rows[y];
    if (last[y] < first[y]) {
      row = VItbmpRow{1, 0, nullptr, nullptr};
      continue;
    }
    row.first = WORD(first[y]);
    row.last = WORD(last[y]);
    row.alpha = block + at;
    row.pixels = reinterpret_cast<VPixel*>(block + n + 2 * at);
    for (int x = first[y]; x <= last[y]; ++x, ++at) {
      const int edge = std::min(x - first[y], last[y] - x);
      const BYTE a = BYTE(edge >= 4 ? 32 : edge * 8);
      const WORD colour = zarns::px::ScaleByLevel(WORD(rng()), a);
      block[at] = a;
      std::memcpy(block + n + 2 * at, &colour, 2);
    }
  }
}

void OntoBitmap(benchmark::State& state, DWORD style, DWORD userData, int size, bool reference) {
  zarns::sprite::SetSpriteVectorPathsForTest(!reference);
  VItbmp sprite;
  BuildDisc(sprite, size, userData);
  VBitmap dst(640, 480, 0);
  dst.Clear(VPixel::FromRaw(0x8410));
  dst.SetPos(100, 50);
  for (auto _ : state) {
    benchmark::DoNotOptimize(dst.Draw(sprite, style));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(size) * size);
  zarns::sprite::SetSpriteVectorPathsForTest(true);
}

void CanvasReplay(benchmark::State& state, DWORD style, DWORD type) {
  VItbmp sprite;
  BuildDisc(sprite, 64, 180 | type << 8);
  VCanvas canvas(640, 480);
  for (auto _ : state) {
    canvas.Change();
    canvas.ViewPort(300, 200);
    canvas.Draw(sprite, style);
    canvas.Update();
    canvas.NextFrame();
  }
  state.SetItemsProcessed(state.iterations() * 64 * 64);
}

const bool kRegistered = [] {
  const struct {
    DWORD style;
    const char* name;
  } modes[] = {{0, "alpha"}, {3, "trans"}, {8, "transfull"}, {17, "highlight"}};
  for (auto& m : modes)
    for (DWORD type : {0u, 70u}) {
      const std::string base = std::string("Sprite/") + m.name + "/type" + std::to_string(type);
      for (int size : {64, 256}) {
        const std::string name = base + "/" + std::to_string(size) + "/bitmap";
        benchmark::RegisterBenchmark(name.c_str(), OntoBitmap, m.style, 180 | type << 8, size, false);
        // The scalar group steps, the reference of the SSE2 ones.
        benchmark::RegisterBenchmark((name + "/reference").c_str(), OntoBitmap, m.style, 180 | type << 8, size,
                                       true);
      }
      benchmark::RegisterBenchmark((base + "/64/canvas").c_str(), CanvasReplay, m.style, type);
    }
  // The recolouring modes: gray and green ignore the user data; opengl runs
  // a mode with level-free factors (5) and one that shifts twice (11).
  const struct {
    DWORD style;
    const char* name;
    DWORD userData;
  } effects[] = {{16, "gray", 0}, {18, "green", 0}, {19, "opengl5", 0x0005FFFF}, {19, "opengl11", 0x000BFFFF}};
  for (auto& e : effects)
    for (int size : {64, 256})
      benchmark::RegisterBenchmark((std::string("Sprite/") + e.name + "/" + std::to_string(size) + "/bitmap").c_str(),
                                   OntoBitmap, e.style, e.userData, size, false);
  return true;
}();

}  // namespace
