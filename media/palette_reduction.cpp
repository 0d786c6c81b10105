// Reducing a picture to an 8-bit alpha bitmap: a palette of the 256 most used
// 12-bit colours (4 bits a channel), every other colour mapped to the nearest
// of them.
#include <cstring>

#include "engine/pixel565.h"
#include "media/bitmap_copy.h"
#include "platform/cximage.h"

namespace {

constexpr int kKeys = 4096;

// Bin key: blue4 << 8 | green4 << 4 | red4.
std::uint32_t KeyOf565(std::uint16_t p) {
  return ((zarns::px::B5(p) >> 1) << 8) | ((zarns::px::G6(p) >> 2) << 4) | (zarns::px::R5(p) >> 1);
}
std::uint32_t KeyOf888(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return (b >> 4) << 8 | (g >> 4) << 4 | r >> 4; }

struct Reduction {
  std::uint16_t palette[256];
  std::uint8_t indexOfKey[kKeys];
};

// Palette and key map from a histogram of keys.
void Reduce(const std::uint32_t (&histogram)[kKeys], Reduction* out) {
  std::uint32_t counts[kKeys];
  std::uint16_t keys[kKeys];
  int n = 0;
  for (int key = 0; key < kKeys; ++key) {
    if (!histogram[key]) continue;
    counts[n] = histogram[key];
    keys[n++] = std::uint16_t(key);
  }
  // Largest count first, by this exact exchange order: later equal counts do
  // not move, so the order (which reaches stored frames) is reproducible.
  for (int p = 0; p + 1 < n; ++p) {
    for (int k = p + 1; k < n; ++k) {
      if (counts[k] > counts[p]) {
        std::swap(counts[k], counts[p]);
        std::swap(keys[k], keys[p]);
      }
    }
  }
  int colour[256][3];
  for (int k = 0; k < 256; ++k) {
    const std::uint32_t key = k < n ? keys[k] : 0;
    const std::uint32_t r4 = key & 15, g4 = (key >> 4) & 15, b4 = key >> 8;
    out->palette[k] = std::uint16_t(r4 << 12 | g4 << 7 | b4 << 1);
    colour[k][0] = int(r4 << 4), colour[k][1] = int(g4 << 4), colour[k][2] = int(b4 << 4);
    if (k < n) out->indexOfKey[keys[k]] = std::uint8_t(k);
  }
  for (int p = 256; p < n; ++p) {
    const int r = int(keys[p] & 15) << 4, g = int((keys[p] >> 4) & 15) << 4, b = int(keys[p] >> 8) << 4;
    int best = 1000000000, index = 0;
    // Strictly closer only: the lowest index wins a tie.
    for (int e = 0; e < 256; ++e) {
      const int dr = r - colour[e][0], dg = g - colour[e][1], db = b - colour[e][2];
      const int d = dr * dr + dg * dg + db * db;
      if (d < best) best = d, index = e;
    }
    out->indexOfKey[keys[p]] = std::uint8_t(index);
  }
}

// Makes bmp an 8-bit alpha bitmap of w x h unless it already is one.
DWORD PalettedTarget(VAlphaBitmap* bmp, int w, int h) {
  const VAlphaBmpStruct* r = bmp->GetAlphaBmpStruct();
  if (r && r->w == w && r->h == h && r->palette && r->alpha) return 0;
  return bmp->Create(w, h, 1);
}

}  // namespace

void VAlphaBitmap::Palette(VAlphaBitmap* source) {
  if (!source) return;
  const VAlphaBmpStruct* s = source->GetAlphaBmpStruct();
  if (!s || s->palette || !s->alpha || !s->bits) return;
  VAlphaBitmap copy;
  const VAlphaBitmap* from = source;
  if (zarns::media::SharePixels(s, GetBmpStruct())) {
    if (!zarns::media::CopyOf(*source, &copy)) return;
    from = &copy;
  }
  const int w = s->w, h = s->h;
  if (PalettedTarget(this, w, h) != 0) return;
  std::uint32_t histogram[kKeys] = {};
  for (int y = 0; y < h; ++y) {
    const VPixel* row = (*from)[y];
    for (int x = 0; x < w; ++x) ++histogram[KeyOf565(row[x])];
  }
  Reduction red;
  Reduce(histogram, &red);
  std::memcpy(GetBmpStruct()->palette, red.palette, sizeof red.palette);
  for (int y = 0; y < h; ++y) {
    const VPixel* row = (*from)[y];
    auto* indices = reinterpret_cast<std::uint8_t*>((*this)[y]);
    for (int x = 0; x < w; ++x) indices[x] = red.indexOfKey[KeyOf565(row[x])];
    std::memcpy(ChannelLine(y), from->ChannelLine(y), std::size_t(w));
  }
}

DWORD VAlphaBitmap::LoadCxImageAlphaEx(CxImage* image, void* alpha) {
  if (!image || !alpha || image->GetBpp() != 24) return fRED;
  const int w = int(image->GetWidth()), h = int(image->GetHeight());
  if (const DWORD rc = PalettedTarget(this, w, h)) return rc;
  std::uint32_t histogram[kKeys] = {};
  for (int j = 0; j < h; ++j) {
    const BYTE* row = image->GetBits(DWORD(j));
    for (int x = 0; x < w; ++x) ++histogram[KeyOf888(row[3 * x + 2], row[3 * x + 1], row[3 * x])];
  }
  Reduction red;
  Reduce(histogram, &red);
  std::memcpy(GetBmpStruct()->palette, red.palette, sizeof red.palette);
  const auto* plane = static_cast<const std::uint8_t*>(alpha);
  for (int j = 0; j < h; ++j) {
    // Kit rows and plane rows run bottom-up.
    const BYTE* row = image->GetBits(DWORD(j));
    const std::uint8_t* a = plane + std::size_t(j) * std::size_t(w);
    auto* indices = reinterpret_cast<std::uint8_t*>((*this)[h - 1 - j]);
    BYTE* levels = ChannelLine(h - 1 - j);
    for (int x = 0; x < w; ++x) {
      indices[x] = red.indexOfKey[KeyOf888(row[3 * x + 2], row[3 * x + 1], row[3 * x])];
      levels[x] = a[x] == 255 ? 32 : BYTE(a[x] >> 3);
    }
  }
  return 0;
}
