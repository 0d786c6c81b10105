// Building sprites: a decoded animation frame (kit picture plus alpha plane)
// at 512 x 512, a run-length coded 32-bit TGA at 256 x 256, and nine-slice
// stretching of a 64 x 64 sprite to 256 x 192.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/cximage.h"
#include "zarns/itbmp.h"

namespace {

// A soft disc: alpha falls off toward the edge, colours vary along the rows.
std::uint8_t DiscAlpha(int x, int y, int size) {
  const double c = (size - 1) / 2.0, d = std::hypot(x - c, y - c);
  return d > c ? 0 : std::uint8_t(std::min(255.0, (c - d) * 16));
}

void LoadKitFrame(benchmark::State& state) {
  const int size = 512;
  CxImage image(size, size, 24);
  std::vector<std::uint8_t> alpha(std::size_t(size) * size);
  for (int y = 0; y < size; ++y) {
    std::uint8_t* row = image.GetBits(DWORD(y));
    for (int x = 0; x < size; ++x) {
      row[3 * x] = std::uint8_t(x);
      row[3 * x + 1] = std::uint8_t(y);
      row[3 * x + 2] = std::uint8_t(x ^ y);
      alpha[std::size_t(y) * size + x] = DiscAlpha(x, y, size);
    }
  }
  VItbmp sprite;
  for (auto _ : state) benchmark::DoNotOptimize(sprite.LoadCxImageAlpha(&image, alpha.data()));
  state.SetItemsProcessed(state.iterations() * size * size);
}

void LoadRunLengthTga(benchmark::State& state) {
  const int size = 256;
  std::vector<std::uint8_t> tga(18, 0);
  tga[2] = 10;
  tga[12] = tga[14] = 0;
  tga[13] = tga[15] = 1;  // 256 x 256
  tga[16] = 32;
  tga[17] = 0x28;
  // Runs of 8 equal pixels, as flat areas of game art give.
  for (int i = 0; i < size * size; i += 8) {
    const int x = i % size, y = i / size;
    tga.insert(tga.end(), {0x87, std::uint8_t(x), std::uint8_t(y), 0x80, DiscAlpha(x, y, size)});
  }
  VItbmp sprite;
  for (auto _ : state) benchmark::DoNotOptimize(sprite.LoadTGA(tga.data(), tga.size(), 0));
  state.SetItemsProcessed(state.iterations() * size * size);
}

void NineSlice(benchmark::State& state) {
  const int size = 64;
  std::vector<std::uint8_t> tga(18, 0);
  tga[2] = 2;
  tga[12] = tga[14] = std::uint8_t(size);
  tga[16] = 32;
  tga[17] = 0x28;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) tga.insert(tga.end(), {std::uint8_t(x), std::uint8_t(y), 0x40, DiscAlpha(x, y, size)});
  VItbmp sprite;
  sprite.LoadTGA(tga.data(), tga.size(), 0);
  for (auto _ : state) {
    VItbmp* out = sprite.GetRepeatExBmp(256, 192, 16, 16);
    benchmark::DoNotOptimize(out);
    delete out;
  }
  state.SetItemsProcessed(state.iterations() * 256 * 192);
}

BENCHMARK(LoadKitFrame);
BENCHMARK(LoadRunLengthTga);
BENCHMARK(NineSlice);

}  // namespace
