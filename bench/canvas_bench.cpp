// A full frame on the block canvas: 800 x 600, a few hundred bitmaps and
// alpha bitmaps, recorded, replayed where dirty and sent to a 32-bit memory
// DC. Steady (nothing changes), scrolling (edges replayed) and fully dirty.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "platform/gdi.h"
#include "zarns/alphabitmap.h"
#include "zarns/canvas.h"

namespace {

// Parallel vectors indexed by object: every third object is an alpha bitmap drawn with style 0,
// the rest alternate between styles 0 and 3.
struct Scene {
  std::vector<std::unique_ptr<VBitmap>> objects;
  std::vector<int> x, y;
  std::vector<DWORD> style;

  Scene() {
    std::mt19937 rng(1);
    for (int i = 0; i < 400; ++i) {
      // Widths run 16 to 111 and heights 16 to 95 pixels.
      const int w = 16 + int(rng() % 96), h = 16 + int(rng() % 80);
      if (i % 3 == 0) {
        auto a = std::make_unique<VAlphaBitmap>(w, h, 0);
        for (int r = 0; r < h; ++r)
          for (int c = 0; c < w; ++c) {
            (*a)[r][c] = VPixel::FromRaw(WORD(rng()));
            // Alpha levels run 0 to 32.
            a->ChannelLine(r)[c] = BYTE(rng() % 33);
          }
        objects.push_back(std::move(a));
        style.push_back(0);
      } else {
        auto b = std::make_unique<VBitmap>(w, h, 0);
        for (int r = 0; r < h; ++r)
          for (int c = 0; c < w; ++c) (*b)[r][c] = VPixel::FromRaw(WORD(rng()));
        b->SetUserData(128);
        objects.push_back(std::move(b));
        style.push_back(i % 3 == 1 ? 0 : 3);
      }
      // Positions spread over 1600 x 1200, twice the 800 x 600 view in each direction, so many
      // objects lie outside any one view.
      x.push_back(int(rng() % 1600));
      y.push_back(int(rng() % 1200));
    }
  }

  void Record(VCanvas& c) const {
    for (size_t i = 0; i < objects.size(); ++i) {
      c.SetPos(x[i], y[i]);
      c.Draw(*objects[i], style[i]);
    }
    c.Clear(VPixel::FromRaw(0x2104));
  }
};

// Counts blocks flagged dirty after recording, which BM_CanvasFrame treats as the blocks replayed
// that frame.
int Dirty(const VCanvas& c) {
  int n = 0;
  for (int i = 0; i < c.Rows(); ++i)
    for (int j = 0; j < c.Cols(); ++j) n += c.Block(i, j).IsDirty();
  return n;
}

enum Mode { kSteady, kScrolling, kAllDirty };

void BM_CanvasFrame(benchmark::State& state) {
  const Mode mode = Mode(state.range(0));
  static const Scene scene;
  VCanvas canvas(800, 600);
  HDC dc = zarns::CreateMemoryDC(800, 600, 32);
  int frame = 0;
  double replayed = 0;
  auto run = [&] {
    int wx = 200, wy = 150;
    if (mode == kScrolling) {
      // The view moves 3 right and 2 down per frame and wraps every 200 frames: frame 250 gives wx
      // = 350, wy = 250.
      wx += 3 * (frame % 200);
      wy += 2 * (frame % 200);
    }
    canvas.MoveTo(wx, wy);
    canvas.UnChange();
    // UnChange sets the default mode for the recording; only the all-dirty mode follows it with
    // Change.
    if (mode == kAllDirty) canvas.Change();
    scene.Record(canvas);
    replayed += Dirty(canvas);
    canvas.Blit2DC(dc, 0, 0);
    ++frame;
  };
  run();  // grows the pools and fills the blocks
  // Resetting the tallies keeps the warm-up frame out of the per-frame average.
  replayed = 0;
  frame = 0;
  for (auto _ : state) run();
  // Average dirty blocks per timed frame; max(frame, 1) avoids dividing by zero when no iteration
  // ran.
  state.counters["replayed_blocks"] = benchmark::Counter(replayed / std::max(frame, 1));
  state.counters["blocks"] = canvas.Rows() * canvas.Cols();
  zarns::DeleteDC(dc);
}
BENCHMARK(BM_CanvasFrame)->Arg(kSteady)->Arg(kScrolling)->Arg(kAllDirty)->ArgName("mode")->Unit(benchmark::kMicrosecond);

// Converting the view into a 32-bit buffer.
void BM_CanvasBlitToBuffer(benchmark::State& state) {
  VCanvas canvas(800, 600);
  canvas.MoveTo(-17, 23);
  std::vector<unsigned char> buf(size_t(800) * 600 * 4);
  for (auto _ : state) {
    // A pitch of 800 * 4 bytes equals the width times 4 bytes per pixel, so the rows lie back to
    // back in buf.
    canvas.BlitToBuffer(buf.data(), 800, 600, 800 * 4, 4, true);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_CanvasBlitToBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace
