// Alpha bitmap draw styles through their table entries (wrapper check
// included), for a canvas block and a full screen, both source layouts, and
// pictures that are wholly transparent, wholly opaque or mixed, so the
// group shortcuts show in the figures.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "engine/alpha_blit.h"
#include "engine/pixel565.h"
#include "zarns/alphabitmap.h"

namespace {

enum class Fill { kTransparent, kOpaque, kMixed };

void Prepare(VAlphaBitmap& src, Fill fill, bool paletted) {
  std::mt19937 rng(1);
  VAlphaBmpStruct* r = src.GetAlphaBmpStruct();
  if (paletted)
    for (int i = 0; i < 256; ++i) r->palette[i] = WORD(rng());
  for (int y = 0; y < r->h; ++y) {
    BYTE* levels = src.ChannelLine(y);
    auto* row = static_cast<BYTE*>(r->bits) + std::int64_t(y) * r->pitch;
    for (int x = 0; x < r->w; ++x) {
      const BYTE a = fill == Fill::kTransparent ? 0 : fill == Fill::kOpaque ? 32 : BYTE(rng() % 33);
      levels[x] = a;
      if (paletted) {
        row[x] = BYTE(rng());
      } else {
        const WORD c = zarns::px::ScaleByLevel(WORD(rng()), a);
        std::memcpy(row + 2 * x, &c, 2);
      }
    }
  }
  src.SetUserData(fill == Fill::kMixed ? 150 : 100);
}

enum class Path { kReference, kNarrow, kFastest };

void Draw(benchmark::State& state, DWORD style, bool paletted, int w, int h, Fill fill, Path path) {
  zarns::SetAlphaVectorPathsForTest(path != Path::kReference);
  zarns::SetAlphaWidePathsForTest(path == Path::kFastest);
  VAlphaBitmap src(w, h, paletted ? 1 : 0);
  VBitmap dst(w, h, 0);
  Prepare(src, fill, paletted);
  dst.Clear(VPixel::FromRaw(0x8410));
  for (auto _ : state) {
    benchmark::DoNotOptimize(dst.Draw(src, style));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(w) * h);
  zarns::SetAlphaVectorPathsForTest(true);
  zarns::SetAlphaWidePathsForTest(true);
}

const bool kRegistered = [] {
  const struct {
    int w, h;
    const char* name;
  } sizes[] = {{40, 30, "40x30"}, {640, 480, "640x480"}};
  const struct {
    Fill fill;
    const char* name;
  } fills[] = {{Fill::kTransparent, "transparent"}, {Fill::kOpaque, "opaque"}, {Fill::kMixed, "mixed"}};
  for (DWORD style : {0u, 3u, 8u, 16u, 17u})
    for (bool paletted : {false, true})
      for (auto& size : sizes)
        for (auto& fill : fills) {
          const std::string name = "AlphaStyle" + std::to_string(style) + (paletted ? "/8bit/" : "/16bit/") +
                                   size.name + "/" + fill.name;
          benchmark::RegisterBenchmark(name.c_str(), Draw, style, paletted, size.w, size.h, fill.fill, Path::kFastest);
          // The scalar reference beside the styles that have a vector path,
          // and the 128-bit path beside the one with a 256-bit path too.
          if (style == 0 || style == 3 || (style == 16 && paletted))
            benchmark::RegisterBenchmark((name + "/reference").c_str(), Draw, style, paletted, size.w, size.h,
                                         fill.fill, Path::kReference);
          if (style == 0 && !paletted)
            benchmark::RegisterBenchmark((name + "/sse2").c_str(), Draw, style, paletted, size.w, size.h, fill.fill,
                                         Path::kNarrow);
        }
  return true;
}();

}  // namespace
