// The presenter's block converters per display format, a whole frame through
// VSurface, and lines and boxes: a long line clipped to a block (the walk
// starts where the block does) and box styles over a 640 x 480 bitmap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/surface_internal.h"
#include "platform/ddraw.h"
#include "platform/user.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/linebox.h"
#include "zarns/surface.h"

namespace {

void Converter(benchmark::State& state, BlockConverter convert, int bytes) {
  std::vector<std::uint16_t> src(40 * 30);
  std::mt19937 rng(1);
  for (auto& p : src) p = std::uint16_t(rng());
  std::vector<std::uint8_t> dst(size_t(30) * (40 * bytes + 16));
  for (auto _ : state) {
    convert(reinterpret_cast<const std::uint8_t*>(src.data()), 80, dst.data(), 16);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * 1200);
}
BENCHMARK_CAPTURE(Converter, rgb565, zarns::ConvertBlock565, 2);
BENCHMARK_CAPTURE(Converter, rgb555, zarns::ConvertBlock555, 2);
BENCHMARK_CAPTURE(Converter, rgb24, zarns::ConvertBlock24, 3);
BENCHMARK_CAPTURE(Converter, rgb32, zarns::ConvertBlock32, 4);

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

// One 640 x 480 frame, every block dirty, presented to a headless window.
void PresentFullFrame(benchmark::State& state) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "BenchPresent";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(0, "BenchPresent", "b", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr,
                              nullptr, nullptr, nullptr);
  VCanvas canvas(640, 480);
  VSurface surface;
  if (!hwnd || surface.Create(hwnd, canvas) != 0) {
    state.SkipWithError("no presenter");
    return;
  }
  std::uint16_t colour = 1;
  for (auto _ : state) {
    canvas.Change();
    canvas.Clear(VPixel::FromRaw(colour++));
    surface.Blit2Screen(0, 0);
  }
  state.SetItemsProcessed(state.iterations() * 640 * 480);
  DestroyWindow(hwnd);
}
BENCHMARK(PresentFullFrame);

// A line of about 20000 pixels of which one 40 x 30 block sees a few dozen.
void LongLineIntoOneBlock(benchmark::State& state) {
  VBitmap block(40, 30);
  VLine line(20000, 7000, VPixel::FromRaw(0xFFFF));
  const int style = int(state.range(0));
  for (auto _ : state) {
    block(-10000, -3490);  // the pen far away: the walk crosses the block midway
    benchmark::DoNotOptimize(block.Draw(line, DWORD(style)));
  }
}
BENCHMARK(LongLineIntoOneBlock)->Arg(0)->Arg(3)->Arg(5);

void BoxOverBitmap(benchmark::State& state) {
  VBitmap b(640, 480);
  b.Clear(VPixel::FromRaw(0x1234));
  VBox box(640, 480, VPixel::FromRaw(0xABCD));
  box(128);
  const DWORD style = DWORD(state.range(0));
  for (auto _ : state) {
    b(0, 0);
    benchmark::DoNotOptimize(b.Draw(box, style));
  }
  state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(BoxOverBitmap)->Arg(0)->Arg(3)->Arg(5)->Arg(6);

}  // namespace
