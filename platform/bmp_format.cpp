#include "platform/bmp_format.h"

#include <algorithm>
#include <bit>

#include "platform/le_bytes.h"

namespace zarns::bmpfile {

Parse ReadInfo(const std::uint8_t* data, std::size_t size, Info* info, Forms forms) {
  *info = Info{};
  const bool all = forms == Forms::kAll;
  if (!data || size < kFileHeaderSize + 4 || le::Load16(data) != 0x4D42) return Parse::kBadHeader;
  const std::uint32_t offBits = le::Load32(data + 10);
  const std::uint32_t headerSize = le::Load32(data + 14);
  // The 12-byte core header and the 40-byte one with its later extensions.
  if (headerSize != 12 && headerSize < 40) return Parse::kBadHeader;
  if (size - kFileHeaderSize < headerSize) return Parse::kBadHeader;
  const std::uint8_t* h = data + kFileHeaderSize;
  std::int64_t width, height;
  std::uint32_t entrySize = 4;
  if (headerSize == 12) {
    width = le::Load16(h + 4);
    height = le::Load16(h + 6);
    info->bitsPerPixel = le::Load16(h + 10);
    entrySize = 3;
  } else {
    width = std::int32_t(le::Load32(h + 4));
    height = std::int32_t(le::Load32(h + 8));
    info->bitsPerPixel = le::Load16(h + 14);
    info->compression = le::Load32(h + 16);
  }
  if (width <= 0 || height == 0) return Parse::kBadHeader;
  info->topDown = height < 0;
  if (height < 0) height = -height;
  if (width > kMaxSide || height > kMaxSide) return Parse::kBadHeader;
  info->width = std::uint32_t(width);
  info->height = std::uint32_t(height);
  info->headerSize = headerSize;

  const std::uint32_t bpp = info->bitsPerPixel;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return Parse::kUnsupported;
  const bool masked = info->compression == 3;
  // RLE8 codes 8-bit indices and RLE4 4-bit ones, nothing else.
  const bool runLength = all && ((info->compression == 1 && bpp == 8) || (info->compression == 2 && bpp == 4));
  if (info->compression != 0 && !runLength && !(masked && (bpp == 16 || bpp == 32))) return Parse::kUnsupported;

  // Masks follow a header too short to hold them (ahead of any colour table)
  // or sit inside a longer one.
  std::size_t tableStart = kFileHeaderSize + headerSize;
  if (bpp == 16) {
    info->masks[0] = 0x7C00;
    info->masks[1] = 0x03E0;
    info->masks[2] = 0x001F;
  } else if (bpp == 32) {
    info->masks[0] = 0x00FF0000;
    info->masks[1] = 0x0000FF00;
    info->masks[2] = 0x000000FF;
  }
  if (masked) {
    const std::uint8_t* m = h + 40;
    if (headerSize < 52) {
      if (size - tableStart < 12) return Parse::kBadHeader;
      m = data + tableStart;
      tableStart += 12;
    }
    info->masks[0] = le::Load32(m);
    info->masks[1] = le::Load32(m + 4);
    info->masks[2] = le::Load32(m + 8);
    info->masks[3] = headerSize >= 56 ? le::Load32(m + 12) : 0;
  } else if (bpp == 32 && headerSize >= 56) {
    info->masks[3] = le::Load32(h + 52);
  }

  info->entrySize = entrySize;
  if (bpp <= 8) {
    std::uint64_t count = headerSize >= 40 ? le::Load32(h + 32) : 0;
    if (count == 0 || count > (1u << bpp)) count = 1u << bpp;
    const std::uint64_t room = size > tableStart ? (size - tableStart) / entrySize : 0;
    if (count > room) count = room;
    // The core header gives no count: its table runs up to the pixels.
    if (all && entrySize == 3 && offBits >= tableStart && count > (offBits - tableStart) / entrySize)
      count = (offBits - tableStart) / entrySize;
    info->colorTable = count ? data + tableStart : nullptr;
    info->colorCount = std::uint32_t(count);
    // Readers of the plain forms take four-byte entries only.
    if (!all && entrySize == 3 && count) return Parse::kUnsupported;
  }

  info->stride = std::size_t((std::uint64_t(info->width) * bpp + 31) / 32 * 4);
  // Run-length data is checked as it is read; plain rows must all be there.
  const std::uint64_t rows = runLength ? 0 : std::uint64_t(info->stride) * info->height;
  if (offBits < kFileHeaderSize + 12 || offBits > size || size - offBits < rows) return Parse::kBadHeader;
  info->pixels = data + offBits;
  info->dataSize = size - offBits;
  return Parse::kOk;
}

bool ExpandRunLength(const Info& info, std::uint8_t* out) {
  const std::uint8_t* p = info.pixels;
  const std::size_t n = info.dataSize;
  const std::uint32_t w = info.width, h = info.height;
  const bool four = info.compression == 2;
  std::size_t pos = 0;
  std::uint32_t x = 0, y = 0;  // x never passes w, so no count of packets can wrap it
  // Index i of a run or literal: RLE4 alternates the high and low nibble.
  auto nibble = [](std::uint8_t byte, std::uint32_t i) { return std::uint8_t(i & 1 ? byte & 0x0F : byte >> 4); };
  auto put = [&](std::uint8_t index) {
    if (x < w) out[std::size_t(y) * w + x++] = index;
  };
  while (y < h) {
    if (n - pos < 2) return y == h - 1 && x == w;
    const std::uint8_t count = p[pos], code = p[pos + 1];
    pos += 2;
    if (count) {
      for (std::uint32_t i = 0; i < count && x < w; ++i) put(four ? nibble(code, i) : code);
      continue;
    }
    switch (code) {
      case 0:  // end of line
        x = 0;
        ++y;
        break;
      case 1:  // end of bitmap
        return true;
      case 2:  // delta: right and up (towards later stored rows)
        if (n - pos < 2) return false;
        x = std::min<std::uint32_t>(w, x + p[pos]);
        y += p[pos + 1];
        pos += 2;
        break;
      default: {  // literal of `code` indices, padded to a whole 16-bit word
        const std::size_t bytes = four ? (std::size_t(code) + 1) / 2 : code;
        if (n - pos < bytes) return false;
        for (std::uint32_t i = 0; i < code && x < w; ++i) put(four ? nibble(p[pos + i / 2], i) : p[pos + i]);
        pos += std::min(n - pos, bytes + (bytes & 1));
        break;
      }
    }
  }
  return true;
}

std::uint8_t MaskedChannel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const std::uint32_t field = mask >> shift;
  const int bits = std::countr_one(field);
  const std::uint32_t value = (pixel >> shift) & field;
  if (bits >= 8) return std::uint8_t(value >> (bits - 8));
  const std::uint32_t top = (1u << bits) - 1;
  return std::uint8_t((value * 255u + top / 2) / top);
}

}  // namespace zarns::bmpfile
