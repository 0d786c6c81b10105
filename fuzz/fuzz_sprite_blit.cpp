// Sprite geometry, placement and user data from the input: every draw mode
// must stay inside the destination (sized exactly, so any overrun is seen),
// and views, copies, flips, recolouring, stretching and scaling must stay
// inside their blocks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "zarns/alphabitmap.h"
#include "zarns/checkptr.h"
#include "zarns/itbmp.h"
#include "zarns/records.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint32_t Take(int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v |= std::uint32_t(n ? *p : 0) << (8 * i);
      if (n) ++p, --n;
    }
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const int w = int(in.Take(1) % 80) + 1, h = int(in.Take(1) % 40) + 1;
  VItbmp s;
  if (s.Create(w, h) != 0) return 0;
  VItbmpStruct* r = s.GetItbmpStruct();
  // Runs first, so the block can be sized; a zero length leaves the row as Create made it.
  std::vector<int> first(static_cast<std::size_t>(h)), len(static_cast<std::size_t>(h));
  std::int64_t n = 0;
  for (int k = 0; k < h; ++k) {
    first[std::size_t(k)] = int(in.Take(1)) % w;
    len[std::size_t(k)] = int(in.Take(1)) % (w - first[std::size_t(k)] + 1);
    n += len[std::size_t(k)];
  }
  if (n > 0) {
    auto* block = static_cast<BYTE*>(CheckedAlloc(3 * n));
    if (!block) return 0;
    r->data = block;
    r->dataSize = int(3 * n);
    for (std::int64_t i = 0; i < 3 * n; ++i) block[i] = std::uint8_t(in.Take(1));
    std::int64_t at = 0;
    for (int k = 0; k < h; ++k) {
      if (!len[std::size_t(k)]) continue;
      VItbmpRow& row = r->rows[k];
      row.first = WORD(first[std::size_t(k)]);
      row.last = WORD(first[std::size_t(k)] + len[std::size_t(k)] - 1);
      row.alpha = block + at;
      row.pixels = reinterpret_cast<VPixel*>(block + n + 2 * at);
      at += len[std::size_t(k)];
    }
  }
  r->userData = in.Take(4);
  r->x = std::int16_t(in.Take(2));
  r->y = std::int16_t(in.Take(2));

  const int dw = int(in.Take(1) % 90) + 1, dh = int(in.Take(1) % 50) + 1;
  const int pitch = ((2 * dw + 7) & ~7) + 2 * int(in.Take(1) % 3);
  std::vector<std::uint8_t> pixels(std::size_t(pitch) * std::size_t(dh));
  VBmpStruct dst{};
  dst.w = dw;
  dst.h = dh;
  dst.pitch = pitch;
  dst.bits = pixels.data();
  dst.x = std::int16_t(in.Take(2));
  dst.y = std::int16_t(in.Take(2));
  for (DWORD style = 0; style < VItbmp::kStyleCount; ++style)
    if (DrawRoutine routine = s.DrawFunc(style))
      routine(reinterpret_cast<std::uintptr_t>(&dst), reinterpret_cast<std::uintptr_t>(r));

  VItbmp view, copy;
  view.Create(s, int(std::int8_t(in.Take(1))), int(std::int8_t(in.Take(1))), int(in.Take(1)), int(in.Take(1)));
  copy = view;
  copy.FlipHorizontal();
  copy.FlipVerticle();
  copy.Clear(VPixel::FromRaw(WORD(in.Take(2))));
  if (copy.IsValid()) {
    DrawRoutine routine = copy.DrawFunc(in.Take(1) % VItbmp::kStyleCount);
    if (routine) routine(reinterpret_cast<std::uintptr_t>(&dst), reinterpret_cast<std::uintptr_t>(copy.GetItbmpStruct()));
  }
  // Stretching and scaling read the runs too: a few small sizes from the input.
  if (VItbmp* stretched = s.GetRepeatExBmp(int(in.Take(1) % 100) + 1, int(in.Take(1) % 60) + 1,
                                           int(in.Take(1) % 40), int(in.Take(1) % 20))) {
    stretched->FlipHorizontal();
    delete stretched;
  }
  VAlphaBitmap scaled;
  s.CopyTo(&scaled, float(in.Take(1) % 16 + 1) / 8.0f, float(in.Take(1) % 16 + 1) / 8.0f);
  s = copy;
  return 0;
}
