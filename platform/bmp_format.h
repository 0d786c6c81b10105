// Reading BMP files held in memory: the file and information headers checked
// against the bytes actually given, the colour table, channel masks, the
// stored rows and run-length coded (RLE8, RLE4) data. Shared by the imaging
// kit's BMP codec, which reads every form here, and the bitmap loaders, which
// read only uncompressed rows with four-byte colour tables.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zarns::bmpfile {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kMaxSide = 65535;

enum class Parse {
  kOk,
  kBadHeader,    // no "BM", a header, table or rows outside the data, or an impossible size
  kUnsupported,  // a compression, depth or table form the caller does not read
};

// The forms a caller reads.
enum class Forms {
  kPlain,  // uncompressed rows (with channel masks); four-byte colour tables only
  kAll,    // also RLE8 and RLE4 data and the three-byte tables of the 12-byte core header
};

struct Info {
  std::uint32_t width;
  std::uint32_t height;
  bool topDown;                // negative height: the first stored row is the top row
  std::uint32_t bitsPerPixel;  // 1, 4, 8, 16, 24 or 32
  std::uint32_t compression;   // 0 plain, 1 RLE8, 2 RLE4, 3 channel masks
  std::uint32_t headerSize;    // size of the information header
  // Red, green, blue and alpha masks of 16- and 32-bit pixels: the stored
  // ones with masks, else the plain layout's (x1-5-5-5 and x8-8-8-8).
  std::uint32_t masks[4];
  const std::uint8_t* colorTable;  // blue, green, red (, reserved) entries; null when none
  std::uint32_t colorCount;        // entries present in the data, at most 256
  std::uint32_t entrySize;         // bytes per table entry: 4, or 3 after the core header
  const std::uint8_t* pixels;      // first stored row, or the run-length data
  std::size_t stride;              // bytes per stored row (padded to 4); rows of plain data only
  std::size_t dataSize;            // bytes from pixels to the end of the data

  bool RunLength() const { return compression == 1 || compression == 2; }

  // Stored row k (0 is the first one in the data).
  const std::uint8_t* StoredRow(std::uint32_t k) const { return pixels + std::size_t(k) * stride; }
  // The stored row that holds picture row y (0 is the top row).
  const std::uint8_t* PictureRow(std::uint32_t y) const {
    return StoredRow(topDown ? y : height - 1 - y);
  }
};

// Parses size bytes at data; every part the Info points at lies inside them
// (for run-length data, its first byte; the stream is checked as it is read).
// Without forms, only the plain forms (Forms::kPlain) are read.
Parse ReadInfo(const std::uint8_t* data, std::size_t size, Info* info, Forms forms = Forms::kPlain);

// Expands run-length coded data (RLE8, or RLE4 with two indices a byte, high
// nibble first) into width x height index bytes at out, stored row k at
// out + k * width (the first stored row first). out must come in zeroed:
// pixels the stream skips with a delta, an end of line or an early end of
// bitmap keep index 0. Runs and literals reaching past the end of a row are
// clipped to it (a literal's bytes are still consumed); a delta or end of
// line that moves past the last row ends the picture as the end-of-bitmap
// code does. False when the data ends inside a packet, or ends without an
// end-of-bitmap code before the last row is filled.
bool ExpandRunLength(const Info& info, std::uint8_t* out);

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
