// Hand-laid alpha-bitmap source records over registered blocks and plain
// 16-bit destinations with canary padding, for the alpha draw-style tests.
#pragma once
#include <cstring>
#include <vector>

#include "zarns/memory.h"
#include "zarns/records.h"

namespace zarns::test {

// A source record laid out like the alpha bitmap's own blocks (registered,
// with the spare bytes), colours and levels set per pixel.
class AlphaSource {
 public:
  AlphaSource(int w, int h, bool paletted) {
    rec_ = VAlphaBmpStruct{};
    rec_.w = w;
    rec_.h = h;
    rec_.pitch = paletted ? (w + 3) & ~3 : (2 * w + 7) & ~7;
    const std::int64_t pixels = std::int64_t(rec_.pitch) * h + (paletted ? 3 : 7);
    const std::int64_t levels = paletted ? pixels : std::int64_t(rec_.pitch) * h / 2 + 3;
    rec_.bits = CheckedAlloc(pixels);
    rec_.alpha = static_cast<BYTE*>(CheckedAlloc(levels));
    std::memset(rec_.bits, 0, size_t(pixels));
    std::memset(rec_.alpha, 0, size_t(levels));
    if (paletted) {
      rec_.palette = static_cast<WORD*>(CheckedAlloc(512));
      std::memset(rec_.palette, 0, 512);
    }
  }
  ~AlphaSource() {
    CheckedFree(rec_.bits);
    CheckedFree(rec_.alpha);
    CheckedFree(rec_.palette);
  }
  AlphaSource(const AlphaSource&) = delete;
  AlphaSource& operator=(const AlphaSource&) = delete;

  bool paletted() const { return rec_.palette != nullptr; }
  BYTE& Level(int x, int y) {
    return rec_.alpha[paletted() ? y * rec_.pitch + x : y * rec_.pitch / 2 + x];
  }
  // 16-bit: the stored pixel. 8-bit: palette entry `index` gets the colour.
  void Set(int x, int y, WORD colour, BYTE level, BYTE index = 1) {
    auto* row = static_cast<BYTE*>(rec_.bits) + std::int64_t(y) * rec_.pitch;
    if (paletted()) {
      row[x] = index;
      rec_.palette[index] = colour;
    } else {
      std::memcpy(row + 2 * x, &colour, 2);
    }
    Level(x, y) = level;
  }
  void Fill(WORD colour, BYTE level) {
    for (int y = 0; y < rec_.h; ++y)
      for (int x = 0; x < rec_.w; ++x) Set(x, y, colour, level);
  }
  VAlphaBmpStruct& rec() { return rec_; }
  std::uintptr_t word() { return reinterpret_cast<std::uintptr_t>(&rec_); }

 private:
  VAlphaBmpStruct rec_;
};

// A 16-bit destination over a vector, rows padded by `pad` canary pixels.
class Canvas16 {
 public:
  static constexpr WORD kCanary = 0xA5C3;
  Canvas16(int w, int h, WORD fill, int pad = 3) : stride_(w + pad), px_(size_t(stride_) * h, kCanary) {
    rec_ = VBmpStruct{};
    rec_.w = w;
    rec_.h = h;
    rec_.pitch = stride_ * 2;
    rec_.bits = px_.data();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) At(x, y) = fill;
  }
  WORD& At(int x, int y) { return px_[size_t(y) * stride_ + x]; }
  const std::vector<WORD>& raw() const { return px_; }
  VBmpStruct& rec() { return rec_; }
  std::uintptr_t word() { return reinterpret_cast<std::uintptr_t>(&rec_); }
  int stride() const { return stride_; }

 private:
  int stride_;
  std::vector<WORD> px_;
  VBmpStruct rec_;
};

}  // namespace zarns::test
