// Scaling bitmaps, alpha bitmaps and sprites into bitmaps: nearest copies and
// clones, the bilinear ResizeFrom, and BMP files loaded at a reduced size.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/pixel565.h"
#include "media/bitmap_copy.h"
#include "media/bmp_info.h"
#include "platform/bmp_format.h"
#include "zarns/itbmp.h"

using zarns::media::CopyOf;
using zarns::media::GoodFactor;
using zarns::media::ScaledSide;
using zarns::media::SharePixels;

namespace {

// Source index of target index t at scale f: trunc(t / f) in double,
// clamped to the source's last index.
int Nearest(int t, float f, int count) {
  // Example: t = 5 at f = 2 gives trunc(2.5) = 2; t = 3 at f = 0.5 gives 6, then clamped to count
  // - 1 if past the end.
  const double v = std::trunc(double(t) / double(f));
  return v >= count ? count - 1 : int(v);
}

// Indices of the source columns every target column samples.
struct ColumnMap {
  // At least one int is requested so an empty width still yields a buffer; a null at means the
  // allocation failed and the copy is skipped.
  explicit ColumnMap(int n) : at(static_cast<int*>(std::malloc(sizeof(int) * std::size_t(n > 0 ? n : 1)))) {}
  ~ColumnMap() { std::free(at); }
  ColumnMap(const ColumnMap&) = delete;
  ColumnMap& operator=(const ColumnMap&) = delete;
  int* at;
};

// Fills the target at its existing size, sampling each target pixel from the Nearest source row
// and column; the column indices are computed once and reused for every row.
void NearestCopy(const VBitmap& src, VBitmap* dst, float sx, float sy, bool levels) {
  const VBmpStruct* s = src.GetBmpStruct();
  const VBmpStruct* d = dst->GetBmpStruct();
  // An empty source leaves the target untouched.
  if (s->w <= 0 || s->h <= 0) return;
  ColumnMap cols(d->w);
  if (!cols.at) return;
  for (int j = 0; j < d->w; ++j) cols.at[j] = Nearest(j, sx, s->w);
  // A paletted source copies one index byte per pixel, otherwise one 16-bit pixel; callers make
  // sure the target has the same layout.
  const bool indexed = s->palette != nullptr;
  // With levels set both bitmaps are treated as alpha bitmaps and the level line is sampled with
  // the same indices.
  auto* srcAlpha = levels ? static_cast<const VAlphaBitmap*>(&src) : nullptr;
  auto* dstAlpha = levels ? static_cast<VAlphaBitmap*>(dst) : nullptr;
  for (int i = 0; i < d->h; ++i) {
    const int row = Nearest(i, sy, s->h);
    if (indexed) {
      const auto* from = reinterpret_cast<const std::uint8_t*>(src[row]);
      auto* to = reinterpret_cast<std::uint8_t*>((*dst)[i]);
      for (int j = 0; j < d->w; ++j) to[j] = from[cols.at[j]];
    } else {
      const VPixel* from = src[row];
      VPixel* to = (*dst)[i];
      for (int j = 0; j < d->w; ++j) to[j] = from[cols.at[j]];
    }
    if (levels) {
      const BYTE* from = srcAlpha->ChannelLine(row);
      BYTE* to = dstAlpha->ChannelLine(i);
      for (int j = 0; j < d->w; ++j) to[j] = from[cols.at[j]];
    }
  }
}

}  // namespace

// The target keeps its size; both bitmaps must be unpaletted 16-bit.
void VBitmap::CopyBmp(VBitmap* source, float sx, float sy) {
  if (!source || !GoodFactor(sx) || !GoodFactor(sy)) return;
  const VBmpStruct* s = source->GetBmpStruct();
  const VBmpStruct* d = GetBmpStruct();
  if (!s || !d || s->palette || d->palette) return;
  // When both share pixel storage, a separate copy is sampled so writes into this bitmap cannot
  // change pixels still to be read.
  if (SharePixels(s, d)) {
    VBitmap copy;
    if (CopyOf(*source, &copy)) NearestCopy(copy, this, sx, sy, false);
    return;
  }
  NearestCopy(*source, this, sx, sy, false);
}

void VBitmap::CopyBmp(VBitmap* source, float factor) { CopyBmp(source, factor, factor); }

// Resizes this bitmap to the scaled size of the source and then fills it by CopyBmp.
void VBitmap::CloneBmp(VBitmap* source, float factor) {
  if (!source || !GoodFactor(factor)) return;
  const VBmpStruct* s = source->GetBmpStruct();
  if (!s || s->palette) return;
  const int w = ScaledSide(s->w, factor), h = ScaledSide(s->h, factor);
  // A negative side from ScaledSide means the scaled size is unusable.
  if (w < 0 || h < 0) return;
  VBitmap copy;
  VBitmap* from = source;
  // The copy is made before Create, which may replace storage the source still uses.
  if (SharePixels(s, GetBmpStruct())) {
    if (!CopyOf(*source, &copy)) return;
    from = &copy;
  }
  if (Create(w, h, 0) == 0) CopyBmp(from, factor, factor);
}

void VAlphaBitmap::CopyTGA(VAlphaBitmap* source, float sx, float sy) {
  if (!source || !GoodFactor(sx) || !GoodFactor(sy)) return;
  const VAlphaBmpStruct* s = source->GetAlphaBmpStruct();
  const VAlphaBmpStruct* d = GetAlphaBmpStruct();
  // Both need an alpha channel and must both be paletted or both not.
  if (!s || !d || !s->alpha || !d->alpha || (s->palette == nullptr) != (d->palette == nullptr)) return;
  VAlphaBitmap copy;
  const VAlphaBitmap* from = source;
  if (SharePixels(s, d)) {
    if (!CopyOf(*source, &copy)) return;
    from = &copy;
  }
  // 512 bytes are the 256 16-bit palette entries, read from from so a shared source is still
  // intact.
  if (s->palette) std::memcpy(d->palette, from->GetBmpStruct()->palette, 512);
  NearestCopy(*from, this, sx, sy, true);
}

void VAlphaBitmap::CloneTGA(VAlphaBitmap* source, float sx, float sy) {
  if (!source || !GoodFactor(sx) || !GoodFactor(sy)) return;
  const VAlphaBmpStruct* s = source->GetAlphaBmpStruct();
  if (!s || !s->alpha) return;
  const int w = ScaledSide(s->w, sx), h = ScaledSide(s->h, sy);
  if (w < 0 || h < 0) return;
  VAlphaBitmap copy;
  VAlphaBitmap* from = source;
  if (SharePixels(s, GetBmpStruct())) {
    if (!CopyOf(*source, &copy)) return;
    from = &copy;
  }
  const int paletted = s->palette ? 1 : 0;  // s may be this bitmap's record
  // from already points to a copy when storage is shared, so Destroy cannot take the source's
  // pixels away.
  Destroy();
  if (Create(w, h, paletted) == 0) CopyTGA(from, sx, sy);
}

namespace {

// A premultiplied sample: 5-, 6- and 5-bit fields and a level 0..32.
struct Sample {
  int r, g, b, level;
};

// Red and blue come out 0 to 31, green 0 to 63, the level as given.
Sample FromPixel(std::uint16_t p, int level) {
  return Sample{int(zarns::px::R5(p)), int(zarns::px::G6(p)), int(zarns::px::B5(p)), level};
}

// One stage of the bilinear rule: a weighted by wa, b by wb (floats; the
// sums are taken in double and truncated).
Sample Blend(const Sample& a, const Sample& b, float wa, float wb) {
  // Example with a at level 32 and b at level 0, wa = 0.5: only a counts, so r 10 becomes 5 and
  // level 32 becomes 16.
  const double da = wa, db = wb;
  auto mix = [&](int va, int vb) { return int(db * vb + da * va); };
  if (a.level != 0 && b.level != 0) {
    Sample o{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.level, b.level)};
    // Green runs to 63 against a level of at most 32, so it is held to twice the blended level.
    o.g = std::min(o.g, 2 * o.level);
    return o;
  }
  if (a.level != 0) return Sample{int(da * a.r), int(da * a.g), int(da * a.b), int(da * a.level)};
  if (b.level != 0) return Sample{int(db * b.r), int(db * b.g), int(db * b.b), int(db * b.level)};
  // Both levels zero: a is returned unchanged.
  return a;
}

// Fills dst (already w x h, 16-bit) from a sampler of source pixels.
template <class At>
void Resize(VAlphaBitmap* dst, int srcW, int srcH, float sx, float sy, int mode, At at) {
  // Target row i samples source position i / sy, column j position j / sx; mode 0 takes the floor
  // pixel, mode 1 blends across columns p and q and then down rows r and v.
  const int w = dst->GetW(), h = dst->GetH();
  for (int i = 0; i < h; ++i) {
    // Positions are rounded to single precision.
    const float m = float(double(i) / double(sy));
    // Clamping makes the two rows equal at the bottom edge, and then no vertical blend is done.
    const int r = std::min(int(std::floor(m)), srcH - 1), v = std::min(int(std::ceil(m)), srcH - 1);
    VPixel* out = (*dst)[i];
    BYTE* levels = dst->ChannelLine(i);
    for (int j = 0; j < w; ++j) {
      const float wpos = float(double(j) / double(sx));
      // Example with sx = 2 and srcW = 4: j = 3 gives position 1.5, p = 1, q = 2 and weights 0.5
      // each; j = 7 gives 3.5, where q clamps to 3 = p and the pixel is taken unblended.
      const int p = std::min(int(std::floor(wpos)), srcW - 1), q = std::min(int(std::ceil(wpos)), srcW - 1);
      Sample s;
      if (mode == 0) {
        s = at(p, r);
      } else {
        const float wa = float(q) - wpos, wb = 1.0f - wa;
        auto across = [&](int row) { return p == q ? at(p, row) : Blend(at(p, row), at(q, row), wa, wb); };
        s = across(r);
        if (v != r) {
          const float va = float(v) - m;
          s = Blend(s, across(v), va, 1.0f - va);
        }
      }
      out[j] = VPixel::FromRaw(zarns::px::Pack565(std::uint32_t(s.r), std::uint32_t(s.g), std::uint32_t(s.b)));
      levels[j] = BYTE(s.level);
    }
  }
}

// The checks both forms share: a valid mode, factors and a non-empty result.
bool ResizeSize(int srcW, int srcH, float sx, float sy, int mode, int* w, int* h) {
  // Only modes 0 and 1 are accepted, factors must be finite and at least 0.0001, and both scaled
  // sides must be positive.
  if (mode != 0 && mode != 1) return false;
  if (!std::isfinite(sx) || !std::isfinite(sy) || sx < 0.0001f || sy < 0.0001f) return false;
  *w = ScaledSide(srcW, sx);
  *h = ScaledSide(srcH, sy);
  return *w > 0 && *h > 0;
}

}  // namespace

// The source must be 16-bit with an alpha channel.
void VAlphaBitmap::ResizeFrom(VAlphaBitmap* source, float sx, float sy, int mode) {
  if (!source || !source->IsValid()) return;
  const VAlphaBmpStruct* s = source->GetAlphaBmpStruct();
  if (s->palette || !s->alpha || !s->bits) return;
  int w, h;
  if (!ResizeSize(s->w, s->h, sx, sy, mode, &w, &h)) return;
  VAlphaBitmap copy;
  const VAlphaBitmap* from = source;
  // Destroy and Create below would release storage the source shares, so the copy is sampled
  // instead.
  if (SharePixels(s, GetBmpStruct())) {
    if (!CopyOf(*source, &copy)) return;
    from = &copy;
  }
  Destroy();
  if (Create(w, h, 0) != 0) return;
  Resize(this, from->GetW(), from->GetH(), sx, sy, mode,
         [from](int x, int y) { return FromPixel((*from)[y][x], from->ChannelLine(y)[x]); });
}

// Resamples a sprite whose rows each store pixels and levels only for columns first to last.
void VAlphaBitmap::ResizeFrom(VItbmp* sprite, float sx, float sy, bool remap, int mode) {
  if (!sprite || !sprite->IsValid()) return;
  const VItbmpStruct* s = sprite->GetItbmpStruct();
  if (!s->rows) return;
  int w, h;
  if (!ResizeSize(s->w, s->h, sx, sy, mode, &w, &h)) return;
  Destroy();
  if (Create(w, h, 0) != 0) return;
  // Outside its row's run a sprite is colour 0 at level 0.
  Resize(this, s->w, s->h, sx, sy, mode, [s](int x, int y) {
    const VItbmpRow& row = s->rows[y];
    if (!row.alpha || !row.pixels || x < row.first || x > row.last) return Sample{0, 0, 0, 0};
    std::uint16_t colour;
    // The run's pixels are read byte-wise, two bytes for each column past first.
    std::memcpy(&colour, reinterpret_cast<const std::uint8_t*>(row.pixels) + 2 * std::size_t(x - row.first), 2);
    return FromPixel(colour, row.alpha[x - row.first]);
  });
  // The selector comes from bits 8 to 15 of userData; 0, or remap off, leaves the pixels as
  // resampled.
  const std::uint32_t sel = remap ? zarns::px::SelectorOfType((s->userData >> 8) & 0xFF) : 0;
  if (sel == 0) return;
  for (int y = 0; y < h; ++y) {
    VPixel* row = (*this)[y];
    for (int x = 0; x < w; ++x) {
      const std::uint16_t p = row[x];
      // Pixels of value 0 are left as they are.
      if (p == 0) continue;
      const zarns::px::Channels8 c =
          zarns::px::Remap8(zarns::px::R5(p) * 8, zarns::px::G6(p) * 4, zarns::px::B5(p) * 8, sel);
      row[x] = VPixel(int(c.r), int(c.g), int(c.b));
    }
  }
}

DWORD VBitmap::ZoomLoad(void* data, float factor) {
  // The largest size_t is passed as the data length.
  return ZoomLoad(data, std::numeric_limits<std::size_t>::max(), factor);
}

// Only bottom-up 8-, 16- or 24-bit files are read. An existing bitmap keeps its size and only the
// part with stored pixels behind it is written; otherwise one is created at the scaled size.
DWORD VBitmap::ZoomLoad(const void* data, std::size_t size, float factor) {
  using namespace zarns::bmpfile;
  Info info;
  if (const DWORD rc = zarns::media::ReadBmpInfo(data, size, &info)) return rc;
  const std::uint32_t bpp = info.bitsPerPixel;
  if ((bpp != 8 && bpp != 16 && bpp != 24) || info.topDown) return bTYP;
  if (!GoodFactor(factor)) return eERR;
  const int fw = int(info.width), fh = int(info.height);
  if (!GetBmpStruct()) {
    const int w = ScaledSide(fw, factor), h = ScaledSide(fh, factor);
    if (w < 0 || h < 0) return eERR;
    if (const DWORD rc = Create(w, h, 0)) return rc;
  }
  const VBmpStruct* r = GetBmpStruct();
  if (r->palette) return bTYP;
  // Stored index of target index t: every k-th one, or the nearest when growing.
  const double k = factor <= 1 ? std::max(1.0, std::trunc(1.0 / double(factor))) : 0;
  auto source = [&](int t) { return k ? std::int64_t(t * k) : std::int64_t(std::trunc(double(t) / double(factor))); };
  // Only targets with a stored row and column behind them are written.
  int cols = r->w, rows = r->h;
  while (cols > 0 && source(cols - 1) >= fw) --cols;
  while (rows > 0 && source(rows - 1) >= fh) --rows;

  // Colour-table entries are blue, green, red and a fourth byte; indices beyond colorCount map to
  // 0.
  std::uint16_t palette[256] = {};
  for (std::uint32_t i = 0; i < info.colorCount; ++i) {
    const std::uint8_t* e = info.colorTable + 4 * std::size_t(i);
    palette[i] = zarns::px::Pack8(e[2], e[1], e[0]);
  }
  for (int i = 0; i < rows; ++i) {
    // Stored rows run bottom-up: stored row source(i) goes to row rows - 1 - i.
    const std::uint8_t* src = info.StoredRow(std::uint32_t(source(i)));
    auto* dst = reinterpret_cast<std::uint16_t*>((*this)[rows - 1 - i]);
    for (int j = 0; j < cols; ++j) {
      const std::size_t x = std::size_t(source(j));
      // 8-bit pixels go through the table, 16-bit ones through Pixel16, and 24-bit ones are stored
      // blue, green, red at 3 bytes each.
      if (bpp == 8) dst[j] = palette[src[x]];
      else if (bpp == 16) dst[j] = std::uint16_t(Pixel16(src, std::uint32_t(x)));
      else dst[j] = zarns::px::Pack8(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
    }
  }
  return 0;
}
