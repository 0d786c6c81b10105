// Compositing of 16-bit bitmaps in memory: pasting, blending and stamping by
// level, cross-fading through a pair of weight masks, grey copies and the
// fill of MixColor. Every blend works on the three RGB565 fields separately
// with unsigned arithmetic; positions are computed in 64 bits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "engine/library.h"
#include "memmgr.h"
#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/result_codes.h"
#include "zarns/vfile.h"

namespace {

using i64 = std::int64_t;

// A 16-bit picture as the loops read and write it.
struct Plane {
  WORD* bits = nullptr;
  i64 pitch = 0;  // in pixels
  BYTE* alpha = nullptr;
  i64 alphaPitch = 0;  // in bytes
  i64 w = 0, h = 0;

  WORD* Row(i64 y) const { return bits + y * pitch; }
  BYTE* Levels(i64 y) const { return alpha + y * alphaPitch; }
};

// A 16-bit record with pixels; false for null, record-less, paletted or empty bitmaps.
bool PlaneOf(const VBitmap* b, Plane* out) {
  if (!b) return false;
  const VBmpStruct* r = b->GetBmpStruct();
  if (!Is16(r) || !r->bits || r->w <= 0 || r->h <= 0 || r->pitch < 2 * r->w) return false;
  out->bits = static_cast<WORD*>(r->bits);
  out->pitch = r->pitch / 2;
  out->w = r->w;
  out->h = r->h;
  return true;
}

// As PlaneOf, also requiring the level plane.
bool AlphaPlaneOf(const VAlphaBitmap* b, Plane* out) {
  if (!PlaneOf(b, out)) return false;
  const VAlphaBmpStruct* r = b->GetAlphaBmpStruct();
  if (!r->alpha) return false;
  out->alpha = r->alpha;
  out->alphaPitch = r->pitch / 2;  // a 16-bit plane's rows are pitch / 2 bytes apart
  return true;
}

i64 Mod(i64 a, i64 m) {
  const i64 r = a % m;
  return r < 0 ? r + m : r;
}

// (d * (32 - a) + s * a) >> 5 on each field; a in 0..32.
WORD BlendByLevel(WORD d, WORD s, std::uint32_t a) {
  const std::uint32_t na = 32 - a;
  const std::uint32_t r = (((d >> 11) & 31u) * na + ((s >> 11) & 31u) * a) >> 5;
  const std::uint32_t g = (((d >> 5) & 63u) * na + ((s >> 5) & 63u) * a) >> 5;
  const std::uint32_t b = ((d & 31u) * na + (s & 31u) * a) >> 5;
  return WORD(r << 11 | g << 5 | b);
}

// (d * b + s * a) / (a + b) on each field, truncated; a + b = 0 keeps d.
WORD CrossFade(WORD d, WORD s, std::uint32_t a, std::uint32_t b) {
  const std::uint32_t sum = a + b;
  if (sum == 0) return d;
  const std::uint32_t r = (((d >> 11) & 31u) * b + ((s >> 11) & 31u) * a) / sum;
  const std::uint32_t g = (((d >> 5) & 63u) * b + ((s >> 5) & 63u) * a) / sum;
  const std::uint32_t bl = ((d & 31u) * b + (s & 31u) * a) / sum;
  return WORD(r << 11 | g << 5 | bl);
}

// Visits the overlap of a whole source placed with its top-left on (x, y):
// fn(destination row, source row, destination column, source column, count).
template <class Fn>
void ForEachPlacedRow(const Plane& dst, const Plane& src, i64 x, i64 y, Fn fn) {
  const i64 c0 = std::max<i64>(0, -x), r0 = std::max<i64>(0, -y);
  const i64 c1 = std::min(src.w, dst.w - x), r1 = std::min(src.h, dst.h - y);
  if (c0 >= c1) return;
  for (i64 r = r0; r < r1; ++r) fn(y + r, r, x + c0, c0, c1 - c0);
}

// Calls fn(destination pixel, source pixel, source level) for each pixel of
// the alpha bitmap src placed at (x, y) on dst that lands inside dst.
template <class Fn>
void ForEachLevelledPixel(const VBitmap* dst, const VAlphaBitmap* src, i64 x, i64 y, Fn fn) {
  Plane d, s;
  if (!PlaneOf(dst, &d) || !AlphaPlaneOf(src, &s)) return;
  ForEachPlacedRow(d, s, x, y, [&](i64 dr, i64 sr, i64 dc, i64 sc, i64 n) {
    WORD* out = d.Row(dr) + dc;
    const WORD* in = s.Row(sr) + sc;
    const BYTE* lv = s.Levels(sr) + sc;
    for (i64 k = 0; k < n; ++k) fn(out[k], in[k], lv[k]);
  });
}

// The two weight masks of one masked operation: made empty at its first call,
// loaded once, released when the library unloads (and made again if the
// operation runs after a new load).
class MaskPair {
 public:
  constexpr MaskPair() = default;

  // The masks, or null when they cannot be had (no memory).
  const MaskPair* Get() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!source_) Load();
    return source_ ? this : nullptr;
  }
  const VAlphaBitmap& Source() const { return *source_; }
  const VAlphaBitmap& Dest() const { return *dest_; }

 private:
  void Load() {
    source_ = new VAlphaBitmap;
    dest_ = new VAlphaBitmap;
    if (!source_ || !dest_ || !LoadMask("data\\Alpha\\Sour_alpha1.tga", source_) ||
        !LoadMask("data\\Alpha\\Dec_alpha1.tga", dest_)) {
      Release(this);
      return;
    }
    if (!zarns::AtLibraryUnload(&MaskPair::Release, this)) {
      // No room in the unload list: the masks live as long as the process.
    }
  }
  // A missing or unreadable file leaves its mask empty, and the load is not
  // tried again; false when memory ran out, so that the next use tries again
  // rather than going without the mask for good.
  static bool LoadMask(const char* path, VAlphaBitmap* mask) {
    VFile file;
    const DWORD r = file.Load("%s", path);
    if (r != 0) return r != mNEW;
    return mask->LoadTGA(file.GetPtr(), file.GetSize(), 1) != bCRT;
  }
  static void Release(void* self) {
    auto* pair = static_cast<MaskPair*>(self);
    delete pair->source_;
    delete pair->dest_;
    pair->source_ = pair->dest_ = nullptr;
  }

  std::mutex mutex_;
  VAlphaBitmap* source_ = nullptr;
  VAlphaBitmap* dest_ = nullptr;
};

constinit MaskPair g_addBmpMasks;
constinit MaskPair g_addTgaMasks;

// The masked region: (x, y, sx, sy, w, h) after the shift of negative x and y,
// cut to the destination and to both masks. False when nothing is left.
struct Region {
  i64 x, y, sx, sy, w, h;
  Plane ms, md;  // the masks
};
bool CutRegion(const Plane& dst, MaskPair& masks, int x, int y, int sx, int sy, int w, int h, Region* out) {
  Region g{x, y, sx, sy, w, h, {}, {}};
  if (g.x < 0) g.sx -= g.x, g.w += g.x, g.x = 0;
  if (g.y < 0) g.sy -= g.y, g.h += g.y, g.y = 0;
  const MaskPair* m = masks.Get();
  if (!m || !PlaneOf(&m->Source(), &g.ms) || !PlaneOf(&m->Dest(), &g.md)) return false;
  g.w = std::min({g.w, dst.w - g.x, g.ms.w, g.md.w});
  g.h = std::min({g.h, dst.h - g.y, g.ms.h, g.md.h});
  if (g.w <= 0 || g.h <= 0) return false;
  *out = g;
  return true;
}

// The cross-fade of both masked forms: levels are not touched.
void CrossFadeRegion(const Plane& dst, const Plane& src, const Region& g) {
  for (i64 i = 0; i < g.h; ++i) {
    WORD* d = dst.Row(g.y + i) + g.x;
    const WORD* s = src.Row(Mod(g.sy + i, src.h));
    const WORD* wa = g.ms.Row(i);
    const WORD* wb = g.md.Row(i);
    for (i64 k = 0; k < g.w; ++k)
      d[k] = CrossFade(d[k], s[Mod(g.sx + k, src.w)], (wa[k] >> 11) & 31u, (wb[k] >> 11) & 31u);
  }
}

}  // namespace

void VBitmap::AddBmp(int x, int y, VBitmap* src, int /*w*/, int /*h*/) {
  Plane d, s;
  if (!PlaneOf(this, &d) || !PlaneOf(src, &s)) return;
  ForEachPlacedRow(d, s, x, y, [&](i64 dr, i64 sr, i64 dc, i64 sc, i64 n) {
    std::memmove(d.Row(dr) + dc, s.Row(sr) + sc, std::size_t(n) * 2);
  });
}

void VBitmap::AddTGAToBmp(int x, int y, VAlphaBitmap* src) {
  ForEachLevelledPixel(this, src, x, y, [](WORD& out, WORD in, BYTE level) {
    if (level != 0) out = BlendByLevel(out, in, std::min<std::uint32_t>(level, 32));
  });
}

void VBitmap::AddBlankToBmpWhenTGAAlphaIs1(int x, int y, VAlphaBitmap* src) {
  ForEachLevelledPixel(this, src, x, y,
                       [](WORD& out, WORD in, BYTE level) { out = level >= 32 ? 0 : BlendByLevel(out, in, level); });
}

void VBitmap::AddBmp(int x, int y, VBitmap* src, int sx, int sy, int w, int h, VAlphaBitmap* mask) {
  Plane d, s;
  if (!mask || !PlaneOf(this, &d) || !PlaneOf(src, &s)) return;
  Region g;
  if (!CutRegion(d, g_addBmpMasks, x, y, sx, sy, w, h, &g)) return;
  CrossFadeRegion(d, s, g);
}

void VBitmap::MixColor(DWORD /*color*/) {
  Plane d;
  if (!PlaneOf(this, &d)) return;
  for (i64 r = 0; r < d.h; ++r) std::memset(d.Row(r), 200, std::size_t(d.w) * 2);
}

void VAlphaBitmap::AddTGA(int x, int y, VAlphaBitmap* src, int /*w*/, int /*h*/) {
  Plane d, s;
  if (!AlphaPlaneOf(this, &d) || !AlphaPlaneOf(src, &s)) return;
  ForEachPlacedRow(d, s, x, y, [&](i64 dr, i64 sr, i64 dc, i64 sc, i64 n) {
    WORD* out = d.Row(dr) + dc;
    BYTE* outLv = d.Levels(dr) + dc;
    const WORD* in = s.Row(sr) + sc;
    const BYTE* lv = s.Levels(sr) + sc;
    for (i64 k = 0; k < n; ++k)
      if (lv[k] != 0) out[k] = in[k], outLv[k] = lv[k];
  });
}

void VAlphaBitmap::AddTGA(int x, int y, VAlphaBitmap* src, int sx, int sy, int w, int h, VAlphaBitmap* mask) {
  Plane d, s;
  if (mask) {
    if (!PlaneOf(this, &d) || !PlaneOf(src, &s)) return;
    Region g;
    if (CutRegion(d, g_addTgaMasks, x, y, sx, sy, w, h, &g)) CrossFadeRegion(d, s, g);
    return;
  }
  if (!AlphaPlaneOf(this, &d) || !AlphaPlaneOf(src, &s)) return;
  Region g;
  if (!CutRegion(d, g_addTgaMasks, x, y, sx, sy, w, h, &g)) return;
  // Not tiled: only the columns sx + k inside the source.
  const i64 k0 = std::max<i64>(0, -g.sx), k1 = std::min(g.w, s.w - g.sx);
  for (i64 i = 0; i < g.h; ++i) {
    const i64 r = Mod(g.sy + i, s.h);
    WORD* out = d.Row(g.y + i) + g.x;
    BYTE* outLv = d.Levels(g.y + i) + g.x;
    const WORD* in = s.Row(r);
    const BYTE* lv = s.Levels(r);
    for (i64 k = k0; k < k1; ++k)
      if (lv[g.sx + k] != 0) out[k] = in[g.sx + k], outLv[k] = lv[g.sx + k];
  }
}

void VAlphaBitmap::Gray(VAlphaBitmap* src) {
  Plane s;
  if (!AlphaPlaneOf(src, &s)) return;
  // Re-creating this bitmap may release what src reads (src may be this
  // bitmap or a view of it), so the source is copied first.
  const std::size_t n = std::size_t(s.w) * std::size_t(s.h);
  auto* copy = static_cast<std::uint8_t*>(MemAllocate(n * 3));
  if (!copy) return;
  WORD* pixels = reinterpret_cast<WORD*>(copy);
  BYTE* levels = copy + n * 2;
  for (i64 r = 0; r < s.h; ++r) {
    std::memcpy(pixels + r * s.w, s.Row(r), std::size_t(s.w) * 2);
    std::memcpy(levels + r * s.w, s.Levels(r), std::size_t(s.w));
  }
  Plane d;
  if (Create(int(s.w), int(s.h), 0) == 0 && AlphaPlaneOf(this, &d)) {
    for (i64 r = 0; r < s.h; ++r) {
      WORD* out = d.Row(r);
      BYTE* outLv = d.Levels(r);
      for (i64 c = 0; c < s.w; ++c) {
        const WORD p = pixels[r * s.w + c];
        const std::uint32_t v = (3 * ((p >> 11) & 31u) + 3 * ((p >> 5) & 63u) + (p & 31u)) / 5;
        out[c] = WORD((v >> 1) << 11 | v << 5 | (v >> 1));
        outLv[c] = levels[r * s.w + c];
      }
    }
  }
  MemFree(copy);
}
