// The 16-bit bitmap draw styles on a 40 x 30 canvas block and a 640 x 480
// bitmap: the scalar reference kernels, and style 0 through its validating
// wrapper to show the registry check's share.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/blit16.h"
#include "engine/blit16_rows.h"
#include "engine/pixel565.h"
#include "zarns/bitmap.h"

namespace {

// Pairs a style number with the kernel that draws it, so the style can be shown in the label while
// the kernel is called directly.
struct StyleKernel {
  DWORD style;
  DrawRoutine kernel;
};

// BM_Style's first argument is an index into this table, not the style number; StyleArgs registers
// every entry at both sizes.
const StyleKernel kKernels[] = {
    {0, blit16_kernel},           {1, additive_blit16_kernel},   {2, subtract_blit16_kernel},
    {3, trans_blit16_kernel},     {4, mask_blit16_kernel},       {7, mask_trans_blit16_kernel},
    {16, blit16_as_gray_kernel},  {17, blit16_as_highlight_kernel}, {18, blit16_as_green_kernel},
};

void FillRandom(VBitmap& b, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // rng() & 15 is 0 one time in 16 on average, so about one pixel in 16 is the colour key and the
  // key-skipping kernels meet scattered holes.
  for (int y = 0; y < b.GetH(); ++y)
    for (int x = 0; x < b.GetW(); ++x) b[y][x] = VPixel::FromRaw(WORD((rng() & 15) == 0 ? kColorKey : rng()));
}

void BM_Style(benchmark::State& state) {
  const StyleKernel& k = kKernels[state.range(0)];
  const int w = int(state.range(1)), h = int(state.range(2));
  VBitmap dst(w, h, 0), src(w, h, 0);
  FillRandom(dst, 1);
  FillRandom(src, 2);
  // Style 17 gets 150, the same value the highlight row below passes through HighlightFactor;
  // every other style gets 128.
  src.SetUserData(k.style == 17 ? 150 : 128);
  // The kernels take the two bitmap structures as integer addresses.
  const auto d = reinterpret_cast<std::uintptr_t>(dst.GetBmpStruct());
  const auto s = reinterpret_cast<std::uintptr_t>(src.GetBmpStruct());
  for (auto _ : state) {
    // Calling the kernel directly leaves out Draw's validation, which BM_CheckedBlit measures with
    // it included.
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

// Each fast row beside its scalar reference, on 640-pixel rows.
struct RowPair {
  const char* name;
  zarns::blit16::RowFn reference, fast;
  std::uint32_t param;
};
const RowPair kRows[] = {
    {"additive", zarns::blit16::AdditiveRow, zarns::blit16::AdditiveRowSse2, 0},
    {"subtract", zarns::blit16::SubtractRow, zarns::blit16::SubtractRowSse2, 0},
    {"trans", zarns::blit16::TransRow, zarns::blit16::TransRowSse2, 16},
    {"gray", zarns::blit16::GrayRow, zarns::blit16::GrayRowSse2, 0},
    {"highlight", zarns::blit16::HighlightRow, zarns::blit16::HighlightRowSse2, zarns::px::HighlightFactor(150)},
    {"mask", zarns::blit16::MaskRow, zarns::blit16::MaskRowSse2, 0},
    {"mask trans", zarns::blit16::MaskTransRow, zarns::blit16::MaskTransRowSse2, 16},
};

void BM_Row(benchmark::State& state) {
  const RowPair& r = kRows[state.range(0)];
  const bool fast = state.range(1) != 0;
  // 1280 bytes hold 640 16-bit pixels, the row length passed to fn.
  std::vector<std::uint8_t> src(1280), dst(1280);
  std::mt19937 rng(5);
  for (auto& b : src) b = std::uint8_t(rng());
  for (auto& b : dst) b = std::uint8_t(rng());
  // A third of the source in key runs, for the key rows.
  for (int i = 0; i < 640; i += 24)
    for (int k = i; k < i + 8; ++k) {
      // Key runs are 8 pixels long every 24 pixels, 8/24 being the third; each pixel is written
      // low byte first.
      src[size_t(2 * k)] = std::uint8_t(kColorKey);
      src[size_t(2 * k + 1)] = std::uint8_t(kColorKey >> 8);
    }
  // range(1) picks the fast row or its scalar reference for the same row kind.
  const zarns::blit16::RowFn fn = fast ? r.fast : r.reference;
  for (auto _ : state) {
    // dst is not refilled between iterations, so the additive and subtract rows work on the
    // previous iteration's output.
    fn(dst.data(), src.data(), 640, r.param);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 640);
  state.SetLabel(std::string(r.name) + (fast ? " sse2" : " scalar"));
}
BENCHMARK(BM_Row)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}});

}  // namespace
