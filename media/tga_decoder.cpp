/*
 * Reads the TGA header and yields pixels one at a time from uncompressed or run-length data.
 * CanHoldPixels checks the announced pixel count against the byte count before callers allocate.
 * PixelDecoder keeps its read position, the pixels left and the current packet between Next calls,
 * and reads only through Take. Once a read fails, the decoder stays failed.
 */
#include "media/tga_decoder.h"

#include <cstdint>
#include <cstring>

namespace zarns::tga {

bool ReadHeader(const std::uint8_t* data, std::size_t size, Header* header) {
  if (!data || size < kHeaderSize) return false;
  header->idLength = data[0];
  header->colorMapType = data[1];
  // The 16-bit fields are little-endian, and bytes 8 to 11 are skipped.
  header->colorMapFirst = std::uint32_t(data[3]) | (std::uint32_t(data[4]) << 8);
  header->colorMapLength = std::uint32_t(data[5]) | (std::uint32_t(data[6]) << 8);
  header->colorMapBits = data[7];
  header->imageType = data[2];
  header->width = std::uint32_t(data[12]) | (std::uint32_t(data[13]) << 8);
  header->height = std::uint32_t(data[14]) | (std::uint32_t(data[15]) << 8);
  header->bitsPerPixel = data[16];
  header->descriptor = data[17];
  return true;
}

bool CanHoldPixels(const Header& header, std::size_t size, std::uint32_t bytesPerPixel, bool runLength) {
  const std::uint64_t pixels = std::uint64_t(header.width) * header.height;
  // Zero pixels need no bytes, so this returns true before the bytesPerPixel check.
  if (size == SIZE_MAX || pixels == 0) return true;
  const std::size_t offset = header.PixelOffset();
  const std::uint64_t bytes = size > offset ? size - offset : 0;
  if (bytesPerPixel == 0) return false;
  // For run-length data, 256 pixels of 4 bytes need (256 x 5 + 127) / 128 = 10 bytes, which is two
  // full run packets.
  if (!runLength) return bytes / bytesPerPixel >= pixels;
  // bytes x 128 / (1 + bpp) >= pixels, turned round so that nothing can
  // overflow (pixels is below 2^32).
  return bytes >= (pixels * (1 + std::uint64_t(bytesPerPixel)) + 127) / 128;
}

PixelDecoder::PixelDecoder(const std::uint8_t* data, std::size_t size, const Header& header,
                           std::uint32_t bytesPerPixel, bool runLength, bool strict)
    : data_(data),
      size_(size),
      pos_(header.PixelOffset()),
      bpp_(bytesPerPixel),
      runLength_(runLength),
      strict_(strict),
      failed_(false),
      left_(std::uint64_t(header.width) * header.height),
      packetLeft_(0),
      repeat_(false),
      repeated_{0, 0, 0, 0} {}

// Hands out the next n bytes; positions are compared as counts, so a caller
// that gives no real size (SIZE_MAX) cannot wrap a pointer.
bool PixelDecoder::Take(std::size_t n, const std::uint8_t** out) {
  // Testing pos_ > size_ first keeps size_ - pos_ from wrapping when the pixel offset lies past
  // the end of the data.
  if (pos_ > size_ || size_ - pos_ < n) return false;
  *out = data_ + pos_;
  pos_ += n;
  return true;
}

bool PixelDecoder::Fail() {
  failed_ = true;
  return false;
}

bool PixelDecoder::Next(std::uint8_t bgra[4]) {
  if (failed_ || left_ == 0) return false;
  const std::uint8_t* p = nullptr;
  if (!runLength_) {
    if (!Take(bpp_, &p)) return Fail();
    std::memcpy(bgra, p, bpp_);
    --left_;
    return true;
  }
  if (packetLeft_ == 0) {
    if (!Take(1, &p)) return Fail();
    // The low seven bits give 1 to 128 pixels and the high bit marks a run. For example, 0x83 is
    // four copies of one pixel, and 0x02 is three literal pixels.
    packetLeft_ = (*p & 0x7Fu) + 1;
    repeat_ = (*p & 0x80u) != 0;
    // A lenient decoder keeps an overlong packet. Once left_ reaches zero, the check at the start
    // of Next stops it.
    if (strict_ && packetLeft_ > left_) return Fail();
    if (repeat_) {
      if (!Take(bpp_, &p)) return Fail();
      std::memcpy(repeated_, p, bpp_);
    }
  }
  if (repeat_) {
    std::memcpy(bgra, repeated_, bpp_);
  } else {
    if (!Take(bpp_, &p)) return Fail();
    std::memcpy(bgra, p, bpp_);
  }
  --packetLeft_;
  --left_;
  return true;
}

}  // namespace zarns::tga
