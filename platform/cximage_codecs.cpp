// The imaging kit's codecs: BMP, JPEG, PNG and TGA into 24-bit pictures with
// an optional alpha plane, JPEG and PNG out of them.
#include <png.h>

#include <cstdlib>
#include <cstring>

#include "media/tga_decoder.h"
#include "platform/bmp_format.h"
#include "platform/cximage.h"
#include "platform/jpeg_codec.h"

namespace {

// Every decoder shares one size limit: a forged header cannot make the kit
// allocate or decode more than this.
bool SizeAllowed(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= CxImage::kMaxSide && height <= CxImage::kMaxSide &&
         width * height <= zarns::jpeg::MaxPixels();
}

// Decoded JPEG rows land straight in the picture, top row in the last stored row.
class KitSink final : public zarns::jpeg::RowSink {
 public:
  explicit KitSink(CxImage* image) : image_(image) {}
  bool Begin(std::uint32_t width, std::uint32_t height) override {
    return image_->Create(width, height, 24) != nullptr;
  }
  std::uint8_t* Row(std::uint32_t y) override { return image_->GetBits(image_->GetHeight() - 1 - y); }

 private:
  CxImage* image_;
};

class KitSource final : public zarns::jpeg::RowSource {
 public:
  explicit KitSource(const CxImage* image) : image_(image) {}
  const std::uint8_t* Row(std::uint32_t y) override { return image_->GetBits(image_->GetHeight() - 1 - y); }

 private:
  const CxImage* image_;
};

}  // namespace

bool CxImage::DecodeJpg(const BYTE* data, DWORD size) {
  KitSink sink(this);
  return zarns::jpeg::DecodeMemory(data, size, zarns::jpeg::Output::kBgr24, &sink) == zarns::jpeg::Status::kOk;
}

bool CxImage::EncodeJpg(BYTE*& buffer, std::int32_t& size) {
  KitSource source(this);
  std::uint8_t* out = nullptr;
  std::size_t outSize = 0;
  if (!zarns::jpeg::Encode(width_, height_, quality_ > 100 ? 100 : quality_, &source, &out, &outSize)) return false;
  if (outSize > std::size_t(INT32_MAX)) {
    std::free(out);
    return false;
  }
  buffer = out;
  size = std::int32_t(outSize);
  return true;
}

bool CxImage::DecodeBmp(const BYTE* data, DWORD size) {
  using namespace zarns::bmpfile;
  Info info;
  if (ReadInfo(data, size, &info, Forms::kAll) != Parse::kOk) return false;
  if (!SizeAllowed(info.width, info.height)) return false;
  // Run-length data is first expanded to one index a pixel, stored rows in
  // file order; pixels it skips keep index 0 and so show the first entry.
  // No size of the data bounds the picture (a stream may end early), so a
  // stream is checked whole before the picture is allocated.
  std::uint8_t* indices = nullptr;
  if (info.RunLength()) {
    indices = static_cast<std::uint8_t*>(std::calloc(std::size_t(info.width) * info.height, 1));
    if (!indices || !ExpandRunLength(info, indices)) {
      std::free(indices);
      return false;
    }
  }
  const bool alpha = info.bitsPerPixel == 32 && info.masks[3] != 0;
  if (!Create(info.width, info.height, 24) || (alpha && !AlphaCreate())) {
    std::free(indices);
    return false;
  }
  for (DWORD y = 0; y < height_; ++y) {
    const DWORD stored = height_ - 1 - y;
    const DWORD k = info.topDown ? y : stored;  // the row's place in the file
    const std::uint8_t* src = indices ? indices + std::size_t(k) * width_ : info.StoredRow(k);
    BYTE* dst = GetBits(stored);
    BYTE* a = alpha ? AlphaGetPointer(0, stored) : nullptr;
    for (DWORD x = 0; x < width_; ++x) {
      BYTE* p = dst + 3 * std::size_t(x);
      switch (indices ? 8 : info.bitsPerPixel) {
        case 24:
          std::memcpy(p, src + 3 * std::size_t(x), 3);
          break;
        case 16:
        case 32: {
          const std::uint32_t v = info.bitsPerPixel == 16 ? Pixel16(src, x) : Pixel32(src, x);
          p[0] = MaskedChannel(v, info.masks[2]);
          p[1] = MaskedChannel(v, info.masks[1]);
          p[2] = MaskedChannel(v, info.masks[0]);
          if (a) a[x] = MaskedChannel(v, info.masks[3]);
          break;
        }
        default: {
          const std::uint32_t index = indices ? src[x] : Index(src, x, info.bitsPerPixel);
          // Indices past the table show black.
          if (index < info.colorCount) std::memcpy(p, info.colorTable + std::size_t(info.entrySize) * index, 3);
          break;
        }
      }
    }
  }
  std::free(indices);
  return true;
}

namespace {

// What the kit reads of a TGA: colour-mapped (types 1 and 9) with 8- or
// 16-bit indices into a map of 15-, 16-, 24- or 32-bit entries, true-colour
// (2 and 10) at 15, 16, 24 or 32 bits, grey (3 and 11) at 8 bits or 16 (grey
// then alpha). A picture gets an alpha plane at 32 bits (pixels or map
// entries), for 16-bit grey, and for 16-bit true-colour whose descriptor
// declares an alpha bit (bit 15 set is opaque).
struct TgaLayout {
  std::uint32_t kind;   // 1 colour-mapped, 2 true-colour, 3 grey
  std::uint32_t bytes;  // stored bytes a pixel
  bool alpha;
};

bool TgaLayoutOf(const zarns::tga::Header& h, TgaLayout* out) {
  const std::uint32_t kind = h.imageType & 7u, bpp = h.bitsPerPixel;
  if ((h.imageType & ~8u) != kind || kind < 1 || kind > 3) return false;
  // Interleaved rows are not read; 24-bit true-colour is read whatever those
  // bits say, as the library's own TGA loaders read it.
  const bool interleaved = (h.descriptor & 0xC0u) != 0;
  if (interleaved && !(kind == 2 && bpp == 24)) return false;
  switch (kind) {
    case 1: {
      const std::uint32_t entry = h.colorMapBits;
      if (h.colorMapType != 1 || (bpp != 8 && bpp != 16)) return false;
      if (entry != 15 && entry != 16 && entry != 24 && entry != 32) return false;
      *out = TgaLayout{1, bpp / 8, entry == 32};
      return true;
    }
    case 2:
      if (bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32) return false;
      *out = TgaLayout{2, (bpp + 7) / 8, bpp == 32 || (bpp == 16 && h.AlphaBits() != 0)};
      return true;
    default:
      if (bpp != 8 && bpp != 16) return false;
      *out = TgaLayout{3, bpp / 8, bpp == 16};
      return true;
  }
}

// A 15- or 16-bit pixel or map entry (x-5-5-5, red highest) as blue, green,
// red and alpha; bit 15 is the alpha bit when alphaBit is set. 5-bit fields
// widen as v x 255 / 31 truncated, as ImageMagick and Pillow read them.
void Bgra16(const std::uint8_t* p, bool alphaBit, std::uint8_t bgra[4]) {
  const std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
  auto widen = [](std::uint32_t field) { return std::uint8_t((field & 0x1Fu) * 255u / 31u); };
  bgra[0] = widen(v);
  bgra[1] = widen(v >> 5);
  bgra[2] = widen(v >> 10);
  bgra[3] = !alphaBit || (v & 0x8000u) ? 255 : 0;
}

// The colour map as blue, green, red, alpha for every index an 8- or 16-bit
// pixel can hold: entry e answers index first + e, and an index outside the
// map reads as zeros (black, and transparent when the map has alpha). Null
// when the map does not lie inside the data or memory runs out.
std::uint8_t* ReadColourMap(const std::uint8_t* data, std::size_t size, const zarns::tga::Header& h,
                            std::uint32_t indexBytes) {
  const std::size_t entryBytes = (h.colorMapBits + 7) / 8;
  const std::size_t start = zarns::tga::kHeaderSize + h.idLength;
  const std::size_t length = std::size_t(h.colorMapLength) * entryBytes;
  if (start > size || size - start < length) return nullptr;
  const std::size_t indices = std::size_t(1) << (8 * indexBytes);
  auto* table = static_cast<std::uint8_t*>(std::calloc(indices, 4));
  if (!table) return nullptr;
  for (std::size_t e = 0; e < h.colorMapLength && h.colorMapFirst + e < indices; ++e) {
    const std::uint8_t* p = data + start + e * entryBytes;
    std::uint8_t* bgra = table + 4 * (h.colorMapFirst + e);
    if (entryBytes == 2) {
      Bgra16(p, false, bgra);
    } else {
      std::memcpy(bgra, p, entryBytes);
      if (entryBytes == 3) bgra[3] = 255;
    }
  }
  return table;
}

}  // namespace

bool CxImage::DecodeTga(const BYTE* data, DWORD size) {
  using namespace zarns::tga;
  Header header;
  TgaLayout layout;
  if (!ReadHeader(data, size, &header) || !TgaLayoutOf(header, &layout)) return false;
  // A header that claims more pixels than its data could hold is refused
  // before the picture is allocated.
  if (!SizeAllowed(header.width, header.height) ||
      !CanHoldPixels(header, size, layout.bytes, (header.imageType & 8u) != 0))
    return false;
  std::uint8_t* map = layout.kind == 1 ? ReadColourMap(data, size, header, layout.bytes) : nullptr;
  if (layout.kind == 1 && !map) return false;
  bool ok = Create(header.width, header.height, 24) && (!layout.alpha || AlphaCreate());
  PixelDecoder decoder(data, size, header, layout.bytes, (header.imageType & 8u) != 0, false);
  for (DWORD k = 0; ok && k < height_; ++k) {
    // Stored rows run bottom-up like the kit's unless the top-down bit is
    // set, and columns left to right unless the right-to-left bit is.
    const DWORD row = header.TopDown() ? height_ - 1 - k : k;
    BYTE* dst = GetBits(row);
    BYTE* a = layout.alpha ? AlphaGetPointer(0, row) : nullptr;
    for (DWORD j = 0; j < width_; ++j) {
      std::uint8_t raw[4] = {0, 0, 0, 255};
      if (!decoder.Next(raw)) {
        ok = false;
        break;
      }
      std::uint8_t bgra[4] = {raw[0], raw[1], raw[2], raw[3]};
      if (layout.kind == 1) {
        const std::size_t index = layout.bytes == 2 ? std::size_t(raw[0]) | std::size_t(raw[1]) << 8 : raw[0];
        std::memcpy(bgra, map + 4 * index, 4);
      } else if (layout.kind == 3) {
        bgra[0] = bgra[1] = bgra[2] = raw[0];
        bgra[3] = layout.bytes == 2 ? raw[1] : 255;
      } else if (layout.bytes == 2) {
        Bgra16(raw, layout.alpha, bgra);
      }
      const DWORD x = header.RightToLeft() ? width_ - 1 - j : j;
      std::memcpy(dst + 3 * std::size_t(x), bgra, 3);
      if (a) a[x] = bgra[3];
    }
  }
  std::free(map);
  return ok;
}

bool CxImage::DecodePng(const BYTE* data, DWORD size) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data, size)) return false;
  if (!SizeAllowed(png.width, png.height)) {
    png_image_free(&png);
    return false;
  }
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  png.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  const std::size_t channels = alpha ? 4 : 3;
  const std::size_t rowBytes = std::size_t(png.width) * channels;
  auto* pixels = static_cast<std::uint8_t*>(std::malloc(rowBytes * png.height));
  if (!pixels) {
    png_image_free(&png);
    return false;
  }
  bool ok = png_image_finish_read(&png, nullptr, pixels, 0, nullptr) != 0 &&
            Create(png.width, png.height, 24) && (!alpha || AlphaCreate());
  for (DWORD y = 0; ok && y < height_; ++y) {
    const std::uint8_t* src = pixels + std::size_t(y) * rowBytes;
    const DWORD stored = height_ - 1 - y;
    BYTE* dst = GetBits(stored);
    BYTE* a = alpha ? AlphaGetPointer(0, stored) : nullptr;
    for (DWORD x = 0; x < width_; ++x) {
      std::memcpy(dst + 3 * std::size_t(x), src + channels * x, 3);
      if (a) a[x] = src[channels * x + 3];
    }
  }
  png_image_free(&png);
  std::free(pixels);
  return ok;
}

bool CxImage::EncodePng(BYTE*& buffer, std::int32_t& size) {
  const bool alpha = alpha_ != nullptr;
  const std::size_t channels = alpha ? 4 : 3;
  const std::size_t rowBytes = std::size_t(width_) * channels;
  auto* pixels = static_cast<std::uint8_t*>(std::malloc(rowBytes * height_));
  if (!pixels) return false;
  for (DWORD y = 0; y < height_; ++y) {
    const DWORD stored = height_ - 1 - y;
    const BYTE* src = GetBits(stored);
    const BYTE* a = alpha ? AlphaGetPointer(0, stored) : nullptr;
    std::uint8_t* dst = pixels + std::size_t(y) * rowBytes;
    for (DWORD x = 0; x < width_; ++x) {
      std::memcpy(dst + channels * x, src + 3 * std::size_t(x), 3);
      if (a) dst[channels * x + 3] = a[x];
    }
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = width_;
  png.height = height_;
  png.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  png_alloc_size_t needed = 0;
  bool ok = png_image_write_to_memory(&png, nullptr, &needed, 0, pixels, 0, nullptr) && needed > 0 &&
            needed <= png_alloc_size_t(INT32_MAX);
  BYTE* out = ok ? static_cast<BYTE*>(std::malloc(needed)) : nullptr;
  ok = out && png_image_write_to_memory(&png, out, &needed, 0, pixels, 0, nullptr);
  png_image_free(&png);
  std::free(pixels);
  if (!ok) {
    std::free(out);
    return false;
  }
  buffer = out;
  size = std::int32_t(needed);
  return true;
}
