// TGA pictures of alpha bitmaps: the readers (plain, scaled, and with a copy
// of the stored alpha), the in-memory writer and the file saver.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/pixel565.h"
#include "media/tga_decoder.h"
#include "media/tga_encoder.h"
#include "platform/file_io.h"
#include "platform/le_bytes.h"
#include "zarns/alphabitmap.h"
#include "zarns/dailylog.h"

namespace {

using zarns::tga::Header;
using zarns::tga::PixelDecoder;

constexpr std::size_t kUnknownSize = std::numeric_limits<std::size_t>::max();
constexpr std::int64_t kMaxSide = 65535;

struct Kind {
  std::uint32_t bytesPerPixel;  // 3 or 4
  bool runLength;
};

// The readers' acceptance rule: types 2 and 10 at 32 bits with descriptor
// bits 6-7 clear, or at 24 bits. fRED for data without a whole header.
DWORD Accept(const void* data, std::size_t size, Header* header, Kind* kind) {
  if (!zarns::tga::ReadHeader(static_cast<const std::uint8_t*>(data), size, header)) return fRED;
  const bool trueColour = header->imageType == 2 || header->imageType == 10;
  if (!trueColour) return bTYP;
  if (header->bitsPerPixel == 32 && (header->descriptor & 0xC0u) == 0) {
    *kind = Kind{4, header->imageType == 10};
  } else if (header->bitsPerPixel == 24) {
    *kind = Kind{3, header->imageType == 10};
  } else {
    return bTYP;
  }
  return 0;
}

// Accept, then the bound on what the data can hold: a header that announces
// more pixels than the bytes could give is refused before anything is
// allocated for them, with the bitmap destroyed as for data that ends early.
DWORD AcceptData(VAlphaBitmap* bmp, const void* data, std::size_t size, Header* header, Kind* kind) {
  if (const DWORD rc = Accept(data, size, header, kind)) return rc;
  if (!zarns::tga::CanHoldPixels(*header, size, kind->bytesPerPixel, kind->runLength)) {
    bmp->Destroy();
    return fRED;
  }
  return 0;
}

// How stored pixels become colours and levels.
struct Rules {
  bool straight;          // 32-bit colours are straight rather than premultiplied
  bool keyed;             // 24-bit: the first pixel's colour is transparent
  unsigned char* alpha;   // 32-bit: stored alpha copied here (bottom row first), or null
};

// The bitmap row stored row k lands in.
int RowOf(const Header& h, std::uint32_t k) { return h.TopDown() ? int(k) : int(h.height) - 1 - int(k); }

class Converter {
 public:
  Converter(const Kind& kind, const Rules& rules) : kind_(kind), rules_(rules) {}
  // One stored pixel (blue, green, red, alpha) as colour and level.
  void Convert(const std::uint8_t bgra[4], std::uint16_t* colour, std::uint8_t* level) {
    if (kind_.bytesPerPixel == 3) {
      if (rules_.keyed) {
        if (!haveKey_) {
          std::memcpy(key_, bgra, 3);
          haveKey_ = true;
        }
        if (std::memcmp(key_, bgra, 3) == 0) {
          *colour = 0;
          *level = 0;
          return;
        }
      }
      *colour = zarns::px::Pack8(bgra[2], bgra[1], bgra[0]);
      *level = 32;
      return;
    }
    std::uint8_t a = bgra[3];
    *colour = zarns::px::ConvertPixel(bgra[2], bgra[1], bgra[0], &a, rules_.straight);
    *level = a;
  }

 private:
  Kind kind_;
  Rules rules_;
  bool haveKey_ = false;
  std::uint8_t key_[3] = {0, 0, 0};
};

// Reads every pixel into the bitmap, re-created at the picture's size.
DWORD ReadWhole(VAlphaBitmap* bmp, const void* data, std::size_t size, const Header& h, const Kind& kind,
                const Rules& rules) {
  bmp->Destroy();
  if (const DWORD rc = bmp->Create(int(h.width), int(h.height), 0)) return rc;
  PixelDecoder decoder(static_cast<const std::uint8_t*>(data), size, h, kind.bytesPerPixel, kind.runLength, false);
  Converter convert(kind, rules);
  const bool copyAlpha = rules.alpha && kind.bytesPerPixel == 4;
  for (std::uint32_t k = 0; k < h.height; ++k) {
    const int row = RowOf(h, k);
    VPixel* pixels = (*bmp)[row];
    BYTE* levels = bmp->ChannelLine(row);
    unsigned char* alpha = copyAlpha ? rules.alpha + std::size_t(h.height - 1 - row) * h.width : nullptr;
    for (std::uint32_t x = 0; x < h.width; ++x) {
      std::uint8_t bgra[4] = {0, 0, 0, 255};
      if (!decoder.Next(bgra)) {
        bmp->Destroy();
        return fRED;
      }
      std::uint16_t colour;
      convert.Convert(bgra, &colour, &levels[x]);
      pixels[x] = VPixel::FromRaw(colour);
      if (alpha) alpha[x] = bgra[3];
    }
  }
  return 0;
}

DWORD LoadPlain(VAlphaBitmap* bmp, const void* data, std::size_t size, int flag) {
  if (!data) return fRED;
  Header h;
  Kind kind;
  if (const DWORD rc = AcceptData(bmp, data, size, &h, &kind)) return rc;
  return ReadWhole(bmp, data, size, h, kind, Rules{flag != 0, false, nullptr});
}

DWORD LoadWithAlpha(VAlphaBitmap* bmp, const void* data, std::size_t size, unsigned char* alpha) {
  if (!data || !alpha) return fRED;
  Header h;
  Kind kind;
  if (const DWORD rc = AcceptData(bmp, data, size, &h, &kind)) return rc;
  // Uncompressed colours count as straight, run-length coded ones as premultiplied.
  return ReadWhole(bmp, data, size, h, kind, Rules{!kind.runLength, kind.bytesPerPixel == 3 && kind.runLength, alpha});
}

DWORD LoadScaled(VAlphaBitmap* bmp, const void* data, std::size_t size, float factor) {
  if (!data) return fRED;
  Header h;
  Kind kind;
  if (const DWORD rc = AcceptData(bmp, data, size, &h, &kind)) return rc;
  if (kind.bytesPerPixel == 3) return ReadWhole(bmp, data, size, h, kind, Rules{false, true, nullptr});
  const Rules rules{!kind.runLength, false, nullptr};
  const double f = factor;
  if (!std::isfinite(f) || f <= 0) return bTYP;
  // Products are taken exactly and truncated.
  const double newW = std::trunc(double(h.width) * f), newH = std::trunc(f * double(h.height));
  if (newW > kMaxSide || newH > kMaxSide) return bTYP;
  const int tw = int(newW), th = int(newH);

  if (f > 1) {
    // Growing: every target pixel takes the nearest source pixel.
    VAlphaBitmap whole;
    if (const DWORD rc = ReadWhole(&whole, data, size, h, kind, rules)) {
      bmp->Destroy();
      return rc;
    }
    bmp->Destroy();
    if (const DWORD rc = bmp->Create(tw, th, 0)) return rc;
    for (int i = 0; i < th; ++i) {
      const int sy = std::min(int(h.height) - 1, int(double(i) / f));
      const VPixel* src = whole[sy];
      const BYTE* srcLevels = whole.ChannelLine(sy);
      VPixel* dst = (*bmp)[i];
      BYTE* dstLevels = bmp->ChannelLine(i);
      for (int j = 0; j < tw; ++j) {
        const int sx = std::min(int(h.width) - 1, int(double(j) / f));
        dst[j] = src[sx];
        dstLevels[j] = srcLevels[sx];
      }
    }
    return 0;
  }

  bmp->Destroy();
  if (const DWORD rc = bmp->Create(tw, th, 0)) return rc;
  PixelDecoder decoder(static_cast<const std::uint8_t*>(data), size, h, 4, kind.runLength, false);
  Converter convert(kind, rules);
  for (std::uint32_t k = 0; k < h.height; ++k) {
    // Source row r goes to target row trunc(r * factor); rows past the
    // target are still read.
    const double target = std::trunc(double(RowOf(h, k)) * f);
    const bool keep = target < th;
    VPixel* pixels = keep ? (*bmp)[int(target)] : nullptr;
    BYTE* levels = keep ? bmp->ChannelLine(int(target)) : nullptr;
    int next = 0;  // next target column
    for (std::uint32_t j = 0; j < h.width; ++j) {
      std::uint8_t bgra[4];
      if (!decoder.Next(bgra)) {
        bmp->Destroy();
        return fRED;
      }
      // Column 0 takes source column 0; column i the first later source
      // column j with trunc(j * factor) >= i.
      if (!keep || next >= tw || (next > 0 && std::trunc(double(j) * f) < next)) continue;
      std::uint16_t colour;
      convert.Convert(bgra, &colour, &levels[next]);
      pixels[next] = VPixel::FromRaw(colour);
      ++next;
    }
  }
  return 0;
}

// TGA's widening of a 5- or 6-bit field: ones shifted in below, 0 kept.
std::uint8_t Widen(std::uint32_t v, int bits) {
  if (v == 0) return 0;
  return std::uint8_t((v << (8 - bits)) | ((1u << (8 - bits)) - 1));
}

}  // namespace

DWORD VAlphaBitmap::LoadTGA(const void* data, int flag) { return LoadPlain(this, data, kUnknownSize, flag); }
DWORD VAlphaBitmap::LoadTGA(const void* data, std::size_t size, int flag) { return LoadPlain(this, data, size, flag); }
DWORD VAlphaBitmap::LoadTGA(const void* data, float factor) { return LoadScaled(this, data, kUnknownSize, factor); }
DWORD VAlphaBitmap::LoadTGA(const void* data, std::size_t size, float factor) {
  return LoadScaled(this, data, size, factor);
}
DWORD VAlphaBitmap::LoadTGAAlpha(const void* data, unsigned char* alpha) {
  return LoadWithAlpha(this, data, kUnknownSize, alpha);
}
DWORD VAlphaBitmap::LoadTGAAlpha(const void* data, std::size_t size, unsigned char* alpha) {
  return LoadWithAlpha(this, data, size, alpha);
}

int VAlphaBitmap::GetTGADepth(const void*, int*) { return 0; }

DWORD zarns::tga::EncodeAlphaBitmap(const VAlphaBitmap& bitmap, std::uint8_t** bytes, std::size_t* size) {
  const VAlphaBmpStruct* r = bitmap.GetAlphaBmpStruct();
  if (!r) return bNUL;
  if (r->palette || r->w > kMaxSide || r->h > kMaxSide) return bTYP;
  const std::size_t w = std::size_t(r->w), h = std::size_t(r->h);
  const std::size_t total = kHeaderSize + 4 * w * h;
  auto* out = static_cast<std::uint8_t*>(std::malloc(total));
  if (!out) return mNEW;
  std::memset(out, 0, kHeaderSize);
  out[2] = 2;
  zarns::le::Store16(out + 12, std::uint16_t(w));
  zarns::le::Store16(out + 14, std::uint16_t(h));
  out[16] = 32;
  out[17] = 8;  // eight alpha bits, bottom row first
  std::uint8_t* p = out + kHeaderSize;
  for (std::size_t k = 0; k < h; ++k) {
    const int row = int(h - 1 - k);
    const VPixel* pixels = bitmap[row];
    const BYTE* levels = bitmap.ChannelLine(row);
    for (std::size_t x = 0; x < w; ++x, p += 4) {
      const std::uint16_t v = pixels[x];
      p[0] = Widen(zarns::px::B5(v), 5);
      p[1] = Widen(zarns::px::G6(v), 6);
      p[2] = Widen(zarns::px::R5(v), 5);
      p[3] = levels[x] >= 32 ? 255 : std::uint8_t(levels[x] * 8);
    }
  }
  *bytes = out;
  *size = total;
  return 0;
}

DWORD VAlphaBitmap::SaveTGA(const char* path) const {
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (const DWORD rc = zarns::tga::EncodeAlphaBitmap(*this, &bytes, &size)) return rc;
  // The old file stays until the new one is whole.
  zarns::fio::TempFile file;
  if (!path || !file.Open(path)) {
    WriteDailyLog("Can't open the file:%s, errno:%d", path ? path : "", path ? errno : EINVAL);
    std::free(bytes);
    return fOPN;
  }
  const bool saved = file.Write(bytes, size) && file.Commit();
  std::free(bytes);
  return saved ? 0 : eERR;
}
