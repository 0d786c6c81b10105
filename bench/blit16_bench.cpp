// The 16-bit bitmap draw styles on a 40 x 30 canvas block and a 640 x 480
// bitmap: the scalar reference kernels, and style 0 through its validating
// wrapper to show the registry check's share.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "engine/blit16.h"
#include "zarns/bitmap.h"

namespace {

struct StyleKernel {
  DWORD style;
  DrawRoutine kernel;
};

const StyleKernel kKernels[] = {
    {0, blit16_kernel},           {1, additive_blit16_kernel},   {2, subtract_blit16_kernel},
    {3, trans_blit16_kernel},     {4, mask_blit16_kernel},       {7, mask_trans_blit16_kernel},
    {16, blit16_as_gray_kernel},  {17, blit16_as_highlight_kernel}, {18, blit16_as_green_kernel},
};

void FillRandom(VBitmap& b, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < b.GetH(); ++y)
    for (int x = 0; x < b.GetW(); ++x) b[y][x] = VPixel::FromRaw(WORD((rng() & 15) == 0 ? kColorKey : rng()));
}

void BM_Style(benchmark::State& state) {
  const StyleKernel& k = kKernels[state.range(0)];
  const int w = int(state.range(1)), h = int(state.range(2));
  VBitmap dst(w, h, 0), src(w, h, 0);
  FillRandom(dst, 1);
  FillRandom(src, 2);
  src.SetUserData(k.style == 17 ? 150 : 128);
  const auto d = reinterpret_cast<std::uintptr_t>(dst.GetBmpStruct());
  const auto s = reinterpret_cast<std::uintptr_t>(src.GetBmpStruct());
  for (auto _ : state) {
    benchmark::DoNotOptimize(k.kernel(d, s));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * w * h);
  state.SetLabel("style " + std::to_string(k.style));
}

void StyleArgs(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < int(std::size(kKernels)); ++i) {
    b->Args({i, 40, 30});
    b->Args({i, 640, 480});
  }
}
BENCHMARK(BM_Style)->Apply(StyleArgs);

void BM_CheckedBlit(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  VBitmap dst(w, h, 0), src(w, h, 0);
  FillRandom(src, 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(dst.Draw(src, 0));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * w * h);
}
BENCHMARK(BM_CheckedBlit)->Args({40, 30})->Args({640, 480});

}  // namespace
