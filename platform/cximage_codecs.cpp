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
  if (ReadInfo(data, size, &info) != Parse::kOk) return false;
  if (!SizeAllowed(info.width, info.height) || !Create(info.width, info.height, 24)) return false;
  const bool alpha = info.bitsPerPixel == 32 && info.masks[3] != 0;
  if (alpha && !AlphaCreate()) return false;
  for (DWORD y = 0; y < height_; ++y) {
    const std::uint8_t* src = info.PictureRow(y);
    const DWORD stored = height_ - 1 - y;
    BYTE* dst = GetBits(stored);
    BYTE* a = alpha ? AlphaGetPointer(0, stored) : nullptr;
    for (DWORD x = 0; x < width_; ++x) {
      BYTE* p = dst + 3 * std::size_t(x);
      switch (info.bitsPerPixel) {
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
          const std::uint32_t index = Index(src, x, info.bitsPerPixel);
          // Indices past the table show black.
          if (index < info.colorCount) std::memcpy(p, info.colorTable + 4 * std::size_t(index), 3);
          break;
        }
      }
    }
  }
  return true;
}

bool CxImage::DecodeTga(const BYTE* data, DWORD size) {
  using namespace zarns::tga;
  Header header;
  if (!ReadHeader(data, size, &header)) return false;
  const bool trueColour = header.imageType == 2 || header.imageType == 10;
  const bool deep = header.bitsPerPixel == 32 && (header.descriptor & 0xC0u) == 0;
  if (!trueColour || (!deep && header.bitsPerPixel != 24)) return false;
  if (!SizeAllowed(header.width, header.height) || !Create(header.width, header.height, 24)) return false;
  if (deep && !AlphaCreate()) return false;
  const std::uint32_t bytesPerPixel = deep ? 4 : 3;
  PixelDecoder decoder(data, size, header, bytesPerPixel, header.imageType == 10, false);
  for (DWORD k = 0; k < height_; ++k) {
    // Stored rows run bottom-up like the kit's unless the top-down bit is set.
    const DWORD row = header.TopDown() ? height_ - 1 - k : k;
    BYTE* dst = GetBits(row);
    BYTE* a = deep ? AlphaGetPointer(0, row) : nullptr;
    for (DWORD x = 0; x < width_; ++x) {
      std::uint8_t bgra[4] = {0, 0, 0, 255};
      if (!decoder.Next(bgra)) return false;
      std::memcpy(dst + 3 * std::size_t(x), bgra, 3);
      if (a) a[x] = bgra[3];
    }
  }
  return true;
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
