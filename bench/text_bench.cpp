// Text: a cached glyph fetch, the three glyph routines on a 16-pixel glyph,
// and a whole line through VFont::Draw and a prepared VFontString, with a
// DejaVu face.
#include <benchmark/benchmark.h>

#include "platform/gdi_font.h"
#include "zarns/bitmap.h"
#include "zarns/font.h"

namespace {

constexpr char kLine[] = "The quick brown fox jumps over the lazy dog 0123456789";

// One font, the VFont made from it and a 640 x 48 target, built once and shared by every benchmark
// here; the target is cleared only at construction, so draws pile up on it.
struct Setup {
  Setup() {
    font = zarns::CreateFontA(-16, 0, 0, 0, zarns::FW_NORMAL, 0, 0, 0, zarns::ANSI_CHARSET, 0, 0, 0, 0,
                              "DejaVu Sans");
    grey.Create(font, 1, 256);
    dst.Create(640, 48);
    dst.Clear(VPixel::FromRaw(0x0010));
  }
  HFONT font;
  VFont grey;
  VBitmap dst;
};

Setup& Shared() {
  // Each benchmark calls this before its timed loop, so the font's creation is never timed.
  static Setup s;
  return s;
}

void BM_GetCharHit(benchmark::State& state) {
  VFont& f = Shared().grey;
  // This untimed fetch comes first, so every timed call asks for a glyph already fetched.
  f.GetChar('g', nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(f.GetChar('g', nullptr));
}
BENCHMARK(BM_GetCharHit);

void BM_GlyphKernel(benchmark::State& state) {
  Setup& s = Shared();
  const DWORD style = DWORD(state.range(0));
  VChar glyph(s.grey, 'W', VPixel::FromRaw(0xFFFF), 128);
  s.dst.SetPos(20, 10);
  // Args 0, 1 and 2 pick the routine; it is looked up once and then called directly with the two
  // struct addresses, bypassing VFont::Draw.
  const DrawRoutine routine = glyph.DrawFunc(style);
  const auto dst = reinterpret_cast<std::uintptr_t>(s.dst.GetBmpStruct());
  const auto src = reinterpret_cast<std::uintptr_t>(glyph.GetCharStruct());
  for (auto _ : state) benchmark::DoNotOptimize(routine(dst, src));
}
BENCHMARK(BM_GlyphKernel)->Arg(0)->Arg(1)->Arg(2);

void BM_FontDrawLine(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    // Set in every iteration so each draw starts from (4, 4), whatever the previous draw left.
    s.dst.SetPos(4, 4);
    s.grey.Draw(s.dst, kLine, VPixel::FromRaw(0xFFFF), 0, 255);
  }
}
BENCHMARK(BM_FontDrawLine);

void BM_FontStringDrawLine(benchmark::State& state) {
  Setup& s = Shared();
  // The string is prepared once, outside the loop, so only its Draw is timed, unlike the
  // VFont::Draw benchmark above.
  VFontString line(&s.grey, kLine);
  line.SetColor(VPixel::FromRaw(0xFFFF));
  for (auto _ : state) {
    s.dst.SetPos(4, 4);
    line.Draw(s.dst, 0);
  }
}
BENCHMARK(BM_FontStringDrawLine);

}  // namespace
