// Reading BMP files held in memory: the file and information headers checked
// against the bytes actually given, the colour table, channel masks and the
// stored rows. Shared by the imaging kit's BMP codec and the bitmap loaders,
// which differ only in how they turn stored pixels into their own.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zarns::bmpfile {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kMaxSide = 65535;

enum class Parse {
  kOk,
  kBadHeader,    // no "BM", a header, table or rows outside the data, or an impossible size
  kUnsupported,  // run-length compression, or a depth no reader here knows
};

struct Info {
  std::uint32_t width;
  std::uint32_t height;
  bool topDown;                // negative height: the first stored row is the top row
  std::uint32_t bitsPerPixel;  // 1, 4, 8, 16, 24 or 32
  std::uint32_t compression;   // 0 plain, 3 channel masks
  std::uint32_t headerSize;    // size of the information header
  // Red, green, blue and alpha masks of 16- and 32-bit pixels: the stored
  // ones with masks, else the plain layout's (x1-5-5-5 and x8-8-8-8).
  std::uint32_t masks[4];
  const std::uint8_t* colorTable;  // blue, green, red, reserved entries; null when none
  std::uint32_t colorCount;        // entries present in the data, at most 256
  const std::uint8_t* pixels;      // first stored row
  std::size_t stride;              // bytes per stored row (padded to 4)

  // Stored row k (0 is the first one in the data).
  const std::uint8_t* StoredRow(std::uint32_t k) const { return pixels + std::size_t(k) * stride; }
  // The stored row that holds picture row y (0 is the top row).
  const std::uint8_t* PictureRow(std::uint32_t y) const {
    return StoredRow(topDown ? y : height - 1 - y);
  }
};

// Parses size bytes at data; every part the Info points at lies inside them.
Parse ReadInfo(const std::uint8_t* data, std::size_t size, Info* info);

// An 8-bit value of the channel a mask selects from a stored pixel, the
// field widened to 8 bits; 0 for an empty mask.
std::uint8_t MaskedChannel(std::uint32_t pixel, std::uint32_t mask);

// Stored bytes: little-endian 16- and 32-bit pixels.
inline std::uint32_t Pixel16(const std::uint8_t* row, std::uint32_t x) {
  return std::uint32_t(row[2 * x]) | std::uint32_t(row[2 * x + 1]) << 8;
}
inline std::uint32_t Pixel32(const std::uint8_t* row, std::uint32_t x) {
  const std::uint8_t* p = row + 4 * std::size_t(x);
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
// Index of pixel x in a 1-, 4- or 8-bit row.
inline std::uint32_t Index(const std::uint8_t* row, std::uint32_t x, std::uint32_t bits) {
  if (bits == 8) return row[x];
  if (bits == 4) return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0x0Fu;
  return (row[x / 8] >> (7 - x % 8)) & 1u;
}

}  // namespace zarns::bmpfile
