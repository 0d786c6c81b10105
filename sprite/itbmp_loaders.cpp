// Building sprites from TGA data, imaging-kit pictures and alpha bitmaps, and
// turning them back into scaled alpha bitmaps and nine-slice stretched sprites.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/pixel565.h"
#include "media/tga_decoder.h"
#include "memmgr/memmgr.h"
#include "platform/cximage.h"
#include "sprite/frame.h"
#include "sprite/run_builder.h"
#include "zarns/alphabitmap.h"
#include "zarns/checkptr.h"
#include "zarns/itbmp.h"

using zarns::sprite::BuildResult;
using zarns::sprite::BuildRuns;
using zarns::sprite::Load16;
using zarns::sprite::PlaneSource;
using zarns::sprite::RowHasRun;
using zarns::sprite::RunLength;
using zarns::sprite::SetEmptyRow;
using zarns::sprite::Store16;

namespace {

// TGA pixels straight from the decoder, in stored row order.
struct TgaSource {
  struct Pixel {
    std::uint8_t bgra[4];
  };
  static constexpr bool kSequential = true;

  const std::uint8_t* data;
  std::size_t size;
  zarns::tga::Header header;
  std::uint32_t bytesPerPixel;
  bool runLength;
  bool strict;
  bool straight;
  zarns::tga::PixelDecoder decoder{nullptr, 0, header, 3, false, false};

  void Rewind() { decoder = zarns::tga::PixelDecoder(data, size, header, bytesPerPixel, runLength, strict); }
  int RowOf(int k) const { return header.TopDown() ? k : int(header.height) - 1 - k; }
  bool Next(int, int, Pixel& p) {
    p.bgra[3] = 255;  // 24-bit pixels are opaque
    return decoder.Next(p.bgra);
  }
  bool Visible(const Pixel& p) const { return bytesPerPixel == 3 || p.bgra[3] > 7; }
  void Convert(const Pixel& p, std::uint8_t* level, std::uint16_t* colour) const {
    *level = p.bgra[3];
    *colour = zarns::px::ConvertPixel(p.bgra[2], p.bgra[1], p.bgra[0], level, straight);
  }
};

// A 24-bit kit picture (bottom-up rows of blue, green, red) with its alpha
// plane of width x height bytes in the same order; visited top row first.
struct KitSource {
  struct Pixel {
    std::uint8_t b, g, r, a;
  };
  static constexpr bool kSequential = false;

  const std::uint8_t* bits;  // stored row 0
  std::size_t stride;        // bytes from one stored row to the next
  const std::uint8_t* alpha;
  int w, h;

  void Rewind() {}
  int RowOf(int k) const { return k; }
  bool Next(int k, int x, Pixel& p) const {
    const std::size_t stored = std::size_t(h - 1 - k);
    const std::uint8_t* bgr = bits + stored * stride + 3 * std::size_t(x);
    p = Pixel{bgr[0], bgr[1], bgr[2], alpha[stored * std::size_t(w) + std::size_t(x)]};
    return true;
  }
  bool Visible(const Pixel& p) const { return p.a > 7; }
  void Convert(const Pixel& p, std::uint8_t* level, std::uint16_t* colour) const {
    *level = p.a;
    *colour = zarns::px::ConvertPixel(p.r, p.g, p.b, level, false);
  }
};

}  // namespace

DWORD VItbmp::LoadTGA(const void* data, int flag) {
  // The caller vouches for the data; the decoder still stops at the last pixel.
  return LoadTgaData(data, std::numeric_limits<std::size_t>::max(), flag, false);
}

DWORD VItbmp::LoadTGA(const void* data, std::size_t size, int flag) { return LoadTgaData(data, size, flag, true); }

DWORD VItbmp::LoadTgaData(const void* data, std::size_t size, int flag, bool strict) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  zarns::tga::Header header{};
  if (!zarns::tga::ReadHeader(bytes, size, &header)) return bTYP;
  const bool trueColour = header.imageType == 2 || header.imageType == 10;
  std::uint32_t bytesPerPixel = 0;
  bool runLength = false;
  if (trueColour && header.bitsPerPixel == 32 && (header.descriptor & 0xC0u) == 0) {
    bytesPerPixel = 4;
    runLength = header.imageType == 10;
  } else if (header.bitsPerPixel == 24) {
    bytesPerPixel = 3;
    runLength = header.imageType != 2;
  } else {
    return bTYP;
  }
  if (header.width == 0 || header.height == 0) return bTYP;
  // Nothing is allocated for pixels the data could not hold.
  if (!zarns::tga::CanHoldPixels(header, size, bytesPerPixel, runLength)) {
    Destroy();
    return bTYP;
  }
  if (Create(int(header.width), int(header.height)) != 0) return mNEW;

  TgaSource source{bytes, size, header, bytesPerPixel, runLength, strict, flag != 0};
  switch (BuildRuns(Rec(), source)) {
    case BuildResult::kOk:
      return 0;
    case BuildResult::kBadData:
      Destroy();
      return bTYP;
    case BuildResult::kNoMemory:
      break;
  }
  Destroy();
  return mNEW;
}

DWORD VItbmp::LoadCxImageAlpha(CxImage* image, void* alpha) {
  if (!image || !alpha || image->GetBpp() != 24) return fRED;
  const DWORD w = image->GetWidth(), h = image->GetHeight();
  if (w == 0 || h == 0 || w > DWORD(kMaxWidth) || h > DWORD(kMaxWidth)) return fRED;
  const std::uint8_t* bits = image->GetBits(0);
  if (!bits || Create(int(w), int(h)) != 0) return fRED;
  KitSource source{bits, image->GetEffWidth(), static_cast<const std::uint8_t*>(alpha), int(w), int(h)};
  if (BuildRuns(Rec(), source) == BuildResult::kOk) return 0;
  Destroy();
  return mNEW;
}

namespace {

// Copies src's run into row `to` of a record whose block is being filled at
// the two cursors; rows without data become empty.
void CopyRun(const VItbmpRow& src, VItbmpRow& to, std::uint8_t*& levels, unsigned char*& colours) {
  if (!RowHasRun(src)) {
    SetEmptyRow(to);
    return;
  }
  const std::size_t len = std::size_t(RunLength(src));
  to = VItbmpRow{src.first, src.last, reinterpret_cast<VPixel*>(colours), levels};
  std::memcpy(levels, src.alpha, len);
  std::memcpy(colours, src.pixels, 2 * len);
  levels += len;
  colours += 2 * len;
}

}  // namespace

// Width stage of GetRepeatExBmp: borders of bx columns stay at the edges, the
// source middle is tiled (or cut) into the space between them.
VItbmp* VItbmp::RepeatColumns(int nw, int bx) const {
  const VItbmpStruct* rec = Rec();
  const int w = rec->w, h = rec->h;
  VItbmp* out = new VItbmp;
  if (!out) return nullptr;
  const std::int64_t cells = std::int64_t(nw) * h;
  if (out->Create(nw, h) != 0 || 3 * cells > zarns::sprite::kMaxDataSize) {
    delete out;
    return nullptr;
  }
  // Scratch picture: nw x h colours, then nw x h levels, all zero.
  auto* scratch = static_cast<unsigned char*>(MemAllocate(std::size_t(3 * cells)));
  if (!scratch) {
    delete out;
    return nullptr;
  }
  std::memset(scratch, 0, std::size_t(3 * cells));
  unsigned char* colourPlane = scratch;
  std::uint8_t* levelPlane = scratch + 2 * cells;

  const int mid = std::min(w, nw) - 2 * bx;  // source columns bx .. bx + mid - 1
  const int rs = w - bx;                     // first column of the source's right border
  const int rd = nw - bx;                    // first column of the result's right border
  for (int y = 0; y < h; ++y) {
    const VItbmpRow& row = rec->rows[y];
    if (!RowHasRun(row)) continue;
    unsigned char* colourRow = colourPlane + 2 * std::int64_t(y) * nw;
    std::uint8_t* levelRow = levelPlane + std::int64_t(y) * nw;
    auto put = [&](int column, int c) {
      levelRow[column] = row.alpha[c - row.first];
      std::memcpy(colourRow + 2 * column, reinterpret_cast<const unsigned char*>(row.pixels) + 2 * (c - row.first), 2);
    };
    const int last = std::min<int>(row.last, w - 1);
    for (int c = row.first; c <= last; ++c) {
      if (c < bx) put(c, c);
      if (c >= rs) put(rd + (c - rs), c);
      if (mid > 0 && c >= bx && c < bx + mid) {
        for (int tile = bx; tile < rd; tile += mid) {
          if (tile + (c - bx) >= rd) break;
          put(tile + (c - bx), c);
        }
      }
    }
  }
  PlaneSource source{levelPlane, nw, colourPlane, 2 * std::ptrdiff_t(nw)};
  const BuildResult built = BuildRuns(out->Rec(), source);
  MemFree(scratch);
  if (built != BuildResult::kOk) {
    delete out;
    return nullptr;
  }
  return out;
}

VItbmp* VItbmp::GetRepeatExBmp(int nw, int nh, int bx, int by) const {
  const VItbmpStruct* rec = Rec();
  if (nw <= 0 || nh <= 0 || !rec) return nullptr;
  const int w = rec->w, h = rec->h;
  // Borders must fit both the source and the result, or the copies would
  // land outside the result's rows.
  if (bx < 0 || by < 0) return nullptr;
  if (nw != w && (2 * std::int64_t(bx) >= w || 2 * std::int64_t(bx) > nw)) return nullptr;
  if (nh != h && (2 * std::int64_t(by) >= h || 2 * std::int64_t(by) > nh)) return nullptr;

  if (nw == w && nh == h) {
    VItbmp* copy = new VItbmp;
    if (!copy) return nullptr;
    *copy = *this;
    const VItbmpStruct* c = copy->Rec();
    if (!c || (c->dataSize > 0 && !c->data)) {
      delete copy;
      return nullptr;
    }
    return copy;
  }
  if (!rec->rows) return nullptr;

  VItbmp* wide = nullptr;
  if (nw != w) {
    wide = RepeatColumns(nw, bx);
    if (!wide || nh == h) return wide;
  }

  // Height stage: rows 0 .. mid + by - 1 and the bottom border are copied into
  // a new block; the rows between repeat the row record mid rows above them.
  const VItbmpStruct* s = wide ? wide->Rec() : rec;
  const int mid = std::min(h, nh) - 2 * by;
  const int top = mid + by;  // rows copied from the top of s
  const int rd = nh - by;    // first row of the result's bottom border
  VItbmp* out = new VItbmp;
  std::int64_t n = 0;
  for (int y = 0; y < top; ++y) n += RunLength(s->rows[y]);
  for (int y = h - by; y < h; ++y) n += RunLength(s->rows[y]);
  std::uint8_t* block = nullptr;
  bool ok = out && out->Create(nw, nh) == 0 && 3 * n <= zarns::sprite::kMaxDataSize;
  if (ok && n > 0) {
    block = static_cast<std::uint8_t*>(CheckedAlloc(3 * n));
    ok = block != nullptr;
  }
  if (!ok) {
    delete out;
    delete wide;
    return nullptr;
  }
  VItbmpStruct* o = out->Rec();
  o->data = block;
  o->dataSize = std::int32_t(3 * n);
  std::uint8_t* levels = block;
  unsigned char* colours = block + n;
  for (int y = 0; y < top; ++y) CopyRun(s->rows[y], o->rows[y], levels, colours);
  for (int y = top; y < rd; ++y) o->rows[y] = o->rows[y - mid];
  for (int y = rd; y < nh; ++y) CopyRun(s->rows[h - by + (y - rd)], o->rows[y], levels, colours);
  delete wide;
  return out;
}

DWORD VItbmp::LoadVAlphaBitmap(const VAlphaBitmap& src) {
  const VAlphaBmpStruct* s = src.GetAlphaBmpStruct();
  if (!s || s->palette || !s->bits || !s->alpha) return eERR;
  Destroy();
  if (Create(s->w, s->h) != 0) return eERR;
  // Colours are copied as they are, levels clamped to 32.
  PlaneSource source{src.ChannelLine(0), s->pitch / 2, static_cast<const unsigned char*>(s->bits), s->pitch};
  if (BuildRuns(Rec(), source) == BuildResult::kOk) return 0;
  Destroy();
  return mNEW;
}

void VItbmp::CopyTo(VAlphaBitmap* target, float sx, float sy) const {
  const VItbmpStruct* rec = Rec();
  if (!target || !rec) return;
  // Sizes and sample positions are computed in double from the float factors.
  const double fx = sx, fy = sy;
  if (!(fx > 0.0) || !(fy > 0.0)) return;  // also refuses NaN
  const double fw = rec->w * fx, fh = rec->h * fy;
  if (!(fw < 2147483648.0) || !(fh < 2147483648.0)) return;
  if (target->Create(int(fw), int(fh), 0) != 0) return;
  const VAlphaBmpStruct* t = target->GetAlphaBmpStruct();
  if (!t) return;

  const std::uint32_t selector = zarns::px::SelectorOfType((rec->userData >> 8) & 0xFFu);
  for (int i = 0; i < t->h; ++i) {
    auto* colours = static_cast<unsigned char*>(t->bits) + std::ptrdiff_t(i) * t->pitch;
    std::uint8_t* levels = target->ChannelLine(i);
    const int r = std::min(int(i / fy), rec->h - 1);
    const VItbmpRow* row = rec->rows ? &rec->rows[r] : nullptr;
    if (!row || !RowHasRun(*row)) {
      std::memset(colours, 0, 2 * std::size_t(t->w));
      std::memset(levels, 0, std::size_t(t->w));
      continue;
    }
    const auto* runColours = reinterpret_cast<const unsigned char*>(row->pixels);
    for (int j = 0; j < t->w; ++j) {
      const int c = std::min(int(j / fx), rec->w - 1);
      std::uint16_t colour = 0;
      std::uint8_t level = 0;
      if (c >= row->first && c <= row->last) {
        level = row->alpha[c - row->first];
        colour = Load16(runColours + 2 * (c - row->first));
        if (selector != 0) colour = zarns::px::RemapFull(colour, selector);
      }
      Store16(colours + 2 * j, colour);
      levels[j] = level;
    }
  }
}
