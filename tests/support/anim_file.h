// Packed animation files written and read by hand in tests, independent of
// the library's own reader and packer: a builder for crafted files and a
// parser that splits a file into its header fields and frame records.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/le_bytes.h"

namespace zarns::test {

using AnimBytes = std::vector<std::uint8_t>;

struct AnimHeader {
  std::uint16_t encrypt = 0, packMode = 0, format = 100, basicX = 0, basicY = 0, playRate = 0, dirs = 1,
                keyFrame = 0, frames = 0, width = 0, height = 0;
  std::uint32_t retrorse = 0;
};

inline void PutLe(AnimBytes* b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b->push_back(std::uint8_t(v >> (8 * i)));
}

inline AnimBytes AnimHeaderBytes(const AnimHeader& h) {
  AnimBytes b;
  PutLe(&b, 1234567890, 4);
  PutLe(&b, 0, 4);
  PutLe(&b, 56, 2);
  PutLe(&b, h.encrypt, 2);
  PutLe(&b, h.packMode, 2);
  PutLe(&b, h.format, 2);
  PutLe(&b, 0, 8);
  PutLe(&b, h.basicX, 2);
  PutLe(&b, h.basicY, 2);
  PutLe(&b, 0, 4);
  PutLe(&b, h.playRate, 2);
  PutLe(&b, h.dirs, 2);
  PutLe(&b, 120, 2);
  PutLe(&b, h.keyFrame, 2);
  PutLe(&b, h.frames, 2);
  PutLe(&b, h.width, 2);
  PutLe(&b, h.height, 2);
  PutLe(&b, 0, 2);
  PutLe(&b, h.retrorse, 4);
  PutLe(&b, 0, 4);
  return b;
}

inline void AppendRecord(AnimBytes* b, int x, int y, int w, int h, std::uint32_t size, const AnimBytes& data = {}) {
  PutLe(b, std::uint16_t(x), 2);
  PutLe(b, std::uint16_t(y), 2);
  PutLe(b, std::uint16_t(w), 2);
  PutLe(b, std::uint16_t(h), 2);
  PutLe(b, 0, 4);
  PutLe(b, size, 4);
  b->insert(b->end(), data.begin(), data.end());
}

// A raw colour-only (0/100) record of w x h pixels all of one value.
inline void AppendRaw16(AnimBytes* b, int w, int h, std::uint16_t pixel) {
  AnimBytes data;
  for (int i = 0; i < w * h; ++i) PutLe(&data, pixel, 2);
  AppendRecord(b, 0, 0, w, h, 0, data);
}

// A file as the packer lays it out: header fields and the records in order.
struct ParsedRecord {
  std::uint16_t x, y, w, h;
  std::uint32_t reserved, size;
  AnimBytes data;
};
struct ParsedAnim {
  bool ok = false;
  std::uint32_t magic = 0;
  AnimHeader header;
  std::vector<ParsedRecord> records;
};

// Splits bytes into header and records; ok is false when a record runs past
// the end or bytes remain that belong to no record.
inline ParsedAnim ParseAnim(const AnimBytes& b) {
  ParsedAnim p;
  if (b.size() < 56) return p;
  const std::uint8_t* d = b.data();
  p.magic = le::Load32(d);
  AnimHeader& h = p.header;
  h.encrypt = le::Load16(d + 10);
  h.packMode = le::Load16(d + 12);
  h.format = le::Load16(d + 14);
  h.basicX = le::Load16(d + 24);
  h.basicY = le::Load16(d + 26);
  h.playRate = le::Load16(d + 32);
  h.dirs = le::Load16(d + 34);
  h.keyFrame = le::Load16(d + 38);
  h.frames = le::Load16(d + 40);
  h.width = le::Load16(d + 42);
  h.height = le::Load16(d + 44);
  h.retrorse = le::Load32(d + 48);
  std::size_t pos = 56;
  while (pos < b.size()) {
    if (b.size() - pos < 16) return p;
    ParsedRecord r;
    r.x = le::Load16(d + pos);
    r.y = le::Load16(d + pos + 2);
    r.w = le::Load16(d + pos + 4);
    r.h = le::Load16(d + pos + 6);
    r.reserved = le::Load32(d + pos + 8);
    r.size = le::Load32(d + pos + 12);
    std::size_t n = r.size;
    if (h.packMode == 0) n = std::size_t(r.w) * r.h * (h.format == 100 ? 2 : 3);
    pos += 16;
    if (b.size() - pos < n) return p;
    r.data.assign(b.begin() + std::ptrdiff_t(pos), b.begin() + std::ptrdiff_t(pos + n));
    pos += n;
    p.records.push_back(std::move(r));
  }
  p.ok = true;
  return p;
}

}  // namespace zarns::test
