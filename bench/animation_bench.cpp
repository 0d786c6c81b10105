// Animations: a 200-frame animation (8 directions of 25 frames, 96 x 96
// soft discs) loaded all at once, loaded on demand with every frame drawn
// once, and the packer building it from 200 TGA files. Frames are packed
// Zarn images (arg 1) or raw (arg 0); loads make alpha bitmaps or, with the
// second arg, sprites.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "zarns/alphabitmap.h"
#include "zarns/anim_pack.h"
#include "zarns/animation.h"
#include "zarns/bitmap.h"

namespace {

// kDirs * kPerDir is the 200 that every benchmark reports as items per iteration, and the
// frames/<d>/NN.tga layout the constructor writes follows the same two counts.
constexpr int kDirs = 8;
constexpr int kPerDir = 25;
constexpr int kSide = 96;

// The 200 source frames, written once per process into a temporary folder.
class Frames {
 public:
  // mkdtemp fills in the XXXXXX of tmpl in place and returns it, so root_ holds the real folder
  // name that every later path is built on.
  Frames() {
    char tmpl[] = "/tmp/zarns-anim-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = root_ + "/frames/" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int i = 0; i < kPerDir; ++i) {
        VAlphaBitmap b(kSide, kSide, 0);
        // c is the centre, 47.5 for a side of 96; the radius shrinks by 0 to 4 as i cycles mod 5,
        // so frame 7 has r = 47.5 - 2 = 45.5.
        const double c = (kSide - 1) / 2.0, r = c - (i % 5);
        for (int y = 0; y < kSide; ++y)
          for (int x = 0; x < kSide; ++x) {
            const double dist = std::hypot(x - c, y - c);
            // Opacity rises 4 levels per pixel inward from the rim and caps at 32, so a pixel 2
            // pixels inside gets 8 and anything 8 or more inside is fully opaque; outside the disc
            // it is 0.
            const int level = dist > r ? 0 : std::min(32, int((r - dist) * 4));
            // The colour depends on position, direction and frame index, so frames of different
            // directions and indices carry different pictures.
            b[y][x] = VPixel(x * 2 + d * 8, y * 2 + i, 128);
            b.ChannelLine(y)[x] = BYTE(level);
          }
        char name[16];
        // "/%02d.tga" gives names such as "/07.tga", 8 bytes with the terminator, well inside the
        // 16-byte buffer.
        std::snprintf(name, sizeof name, "/%02d.tga", i);
        b.SaveTGA((dir + name).c_str());
      }
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor; the packed
  // outputs under root_ go with the frames.
  ~Frames() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Dir() const { return root_ + "/frames"; }
  std::string Out(int packMode) const { return root_ + "/anim" + std::to_string(packMode); }

  // The packed file of a pack mode, made on first use.
  const std::vector<std::uint8_t>& File(int packMode) {
    // files_ has two slots, so packMode must be 0 or 1; an empty vector means that mode has not
    // been packed yet.
    std::vector<std::uint8_t>& bytes = files_[packMode];
    if (bytes.empty()) {
      // Packs the frames folder to the base name Out(packMode); the bytes are then read whole from
      // that name with ".zarns" added.
      PackedTga(Out(packMode).c_str(), Dir().c_str(), 48, 90, 10, 0, kEncryptNone, ePackMode(packMode), 80, 0);
      const int fd = zarns::fio::OpenRegularFile(Out(packMode) + ".zarns");
      // The buffer is sized to the file first so ReadFull can fill it in one call.
      bytes.resize(std::size_t(zarns::fio::FileSize(fd)));
      zarns::fio::ReadFull(fd, bytes.data(), bytes.size());
      zarns::fio::CloseFile(fd);
    }
    return bytes;
  }

 private:
  std::string root_;
  std::vector<std::uint8_t> files_[2];
};

// The function-local static writes the frames on first call and its destructor removes the folder
// at program exit.
Frames& Source() {
  static Frames frames;
  return frames;
}

void LoadAll(benchmark::State& state) {
  const std::vector<std::uint8_t>& file = Source().File(int(state.range(0)));
  for (auto _ : state) {
    // A fresh AlphaBitmaps each iteration makes every load start from empty, so the whole load is
    // inside the timing.
    AlphaBitmaps a;
    a.SetLoadAll(1);
    a.LoadFile(file.data(), int(file.size()), nullptr, "", 0, 0, state.range(1) != 0);
    // Fetching the last frame keeps the load from being discarded as unused.
    benchmark::DoNotOptimize(a.GetSingleBitmaps(a.GetMaxFrame() - 1));
  }
  state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}

void LoadOnDemandAndDrawEach(benchmark::State& state) {
  const std::vector<std::uint8_t>& file = Source().File(int(state.range(0)));
  VBitmap screen(256, 256, 0);
  for (auto _ : state) {
    AlphaBitmaps a;
    a.LoadFile(file.data(), int(file.size()), nullptr, "", 0, 0, state.range(1) != 0);
    for (int i = 0; i < a.GetMaxFrame(); ++i) {
      SingleBitmaps* f = a.GetSingleBitmaps(i);
      // Frames whose GetBmp returns null are skipped; the others are drawn at their own x, y
      // offsets on the 256 x 256 screen.
      if (VObject* picture = f->GetBmp()) screen(f->x, f->y).Draw(*picture, 0);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}

// Writes to Out(9) so the timed packing never overwrites the cached files of modes 0 and 1 that
// File serves.
void Pack(benchmark::State& state) {
  Frames& source = Source();
  for (auto _ : state)
    benchmark::DoNotOptimize(PackedTga(source.Out(9).c_str(), source.Dir().c_str(), 48, 90, 10, 0, kEncryptNone,
                                       ePackMode(state.range(0)), 80, 0));
  state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}

BENCHMARK(LoadAll)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"packed", "sprite"})->Unit(benchmark::kMillisecond);
BENCHMARK(LoadOnDemandAndDrawEach)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"packed", "sprite"})
    ->Unit(benchmark::kMillisecond);
// Mode 2 appears only here, since File holds just modes 0 and 1.
BENCHMARK(Pack)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode")->Unit(benchmark::kMillisecond);

}  // namespace
