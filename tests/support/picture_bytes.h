// TGA and BMP files assembled byte by byte, for loader tests that need forms
// or damage no saver writes: a TGA header with its ID field and colour map
// before the given pixel bytes, and a BMP file header and info header (12 or
// 40 bytes) before the given colour table and pixel data. Every field is
// stored little-endian. A test that wants a damaged file builds the sound one
// here and damages it itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zarns::test {

inline void AppendLe(std::vector<std::uint8_t>* b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b->push_back(std::uint8_t(v >> (8 * i)));
}

// A TGA colour map: the index of its first entry, bits per entry (0: no map)
// and the entries as stored; the header counts whole entries.
struct TgaColourMap {
  int first = 0;
  int bits = 0;
  std::vector<std::uint8_t> entries = {};
};

// A TGA of the given type (1 colour-mapped, 2 true colour, 3 grey; +8 run-length
// coded), pixel depth and descriptor (alpha bits, bit 4 right to left, bit 5
// top row first), followed by the ID field, the map and `pixels` as given.
inline std::vector<std::uint8_t> TgaFile(int type, int bpp, int descriptor, int w, int h,
                                         const std::vector<std::uint8_t>& pixels, const TgaColourMap& map = {},
                                         const std::vector<std::uint8_t>& id = {}) {
  const int entryBytes = (map.bits + 7) / 8;
  std::vector<std::uint8_t> t = {std::uint8_t(id.size()), std::uint8_t(map.bits ? 1 : 0), std::uint8_t(type)};
  AppendLe(&t, std::uint32_t(map.first), 2);
  AppendLe(&t, entryBytes ? std::uint32_t(map.entries.size()) / std::uint32_t(entryBytes) : 0, 2);
  t.push_back(std::uint8_t(map.bits));
  AppendLe(&t, 0, 4);  // the picture's x and y origin
  AppendLe(&t, std::uint32_t(w), 2);
  AppendLe(&t, std::uint32_t(h), 2);
  t.insert(t.end(), {std::uint8_t(bpp), std::uint8_t(descriptor)});
  t.insert(t.end(), id.begin(), id.end());
  t.insert(t.end(), map.entries.begin(), map.entries.end());
  t.insert(t.end(), pixels.begin(), pixels.end());
  return t;
}

// The header fields of a BMP. Many writers leave the sizes, resolutions and
// colour counts 0, and tests keep whichever form they were written with.
struct BmpForm {
  int headerSize = 40;  // 12 (OS/2: 16-bit sizes, three-byte table entries) or 40
  int w = 0;
  int h = 0;  // negative: the top row is stored first
  int planes = 1;
  int bpp = 24;
  std::uint32_t compression = 0;  // 1 RLE8, 2 RLE4, 3 bit fields (the masks stand in the table)
  std::uint32_t imageSize = 0;
  std::uint32_t xPerMetre = 0, yPerMetre = 0;
  std::uint32_t coloursUsed = 0;  // 0: as many as the depth allows
  std::uint32_t coloursImportant = 0;
  std::optional<std::uint32_t> fileSize = std::nullopt;  // unset: the file's real size
};

// Bytes of one stored row: pixels padded to a multiple of four bytes.
inline std::size_t BmpStride(int w, int bpp) { return (std::size_t(w) * std::size_t(bpp) + 31) / 32 * 4; }

// Stored rows (in file order) each made BmpStride long: padded with zeros.
inline std::vector<std::uint8_t> BmpRows(int w, int bpp, const std::vector<std::vector<std::uint8_t>>& stored) {
  std::vector<std::uint8_t> data;
  for (std::vector<std::uint8_t> row : stored) {
    row.resize(BmpStride(w, bpp), 0);
    data.insert(data.end(), row.begin(), row.end());
  }
  return data;
}

// A BMP: file header, info header, `table` (colour entries as stored) and
// `data` (padded rows or a run-length stream) as given; the pixel data starts
// right after the table.
inline std::vector<std::uint8_t> BmpFile(const BmpForm& f, const std::vector<std::uint8_t>& table,
                                         const std::vector<std::uint8_t>& data) {
  const std::uint32_t offBits = 14 + std::uint32_t(f.headerSize) + std::uint32_t(table.size());
  std::vector<std::uint8_t> b = {'B', 'M'};
  AppendLe(&b, f.fileSize.value_or(offBits + std::uint32_t(data.size())), 4);
  AppendLe(&b, 0, 4);  // reserved
  AppendLe(&b, offBits, 4);
  AppendLe(&b, std::uint32_t(f.headerSize), 4);
  const int sizeBytes = f.headerSize == 12 ? 2 : 4;
  AppendLe(&b, std::uint32_t(f.w), sizeBytes);
  AppendLe(&b, std::uint32_t(f.h), sizeBytes);
  AppendLe(&b, std::uint32_t(f.planes), 2);
  AppendLe(&b, std::uint32_t(f.bpp), 2);
  if (f.headerSize != 12) {
    for (std::uint32_t v : {f.compression, f.imageSize, f.xPerMetre, f.yPerMetre, f.coloursUsed, f.coloursImportant})
      AppendLe(&b, v, 4);
  }
  b.insert(b.end(), table.begin(), table.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace zarns::test
