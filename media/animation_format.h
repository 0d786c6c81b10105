// The packed animation file's layout, shared by its reader (AlphaBitmaps)
// and its writer (the frame packer): header offsets, the frame record and
// the size of each record with its data.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/le_bytes.h"

namespace zarns::anim {

constexpr std::uint32_t kMagic = 1234567890;
constexpr std::size_t kHeaderSize = 56;
constexpr std::size_t kRecordSize = 16;
constexpr int kFormatColour = 100;  // RGB565 only
constexpr int kFormatAlpha = 200;   // with levels
constexpr std::uint32_t kMaxPackedFrame = 0x100000;
constexpr std::size_t kPaletteBytes = 512;
constexpr int kMaxSide = 65535;  // record fields are 16-bit

// Header field offsets.
enum : std::size_t {
  kAtMagic = 0,
  kAtReserved = 4,
  kAtHeaderSize = 8,
  kAtEncryptMode = 10,
  kAtPackMode = 12,
  kAtFormat = 14,
  kAtBasicX = 24,
  kAtBasicY = 26,
  kAtPlayRate = 32,
  kAtDirs = 34,
  kAt120 = 36,
  kAtKeyFrame = 38,
  kAtFrames = 40,
  kAtWidth = 42,
  kAtHeight = 44,
  kAtRetrorse = 48,
};

struct FrameRecord {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  std::uint32_t size = 0;
};

inline FrameRecord ReadRecord(const std::uint8_t* p) {
  FrameRecord r;
  r.x = le::Load16(p);
  r.y = le::Load16(p + 2);
  r.w = le::Load16(p + 4);
  r.h = le::Load16(p + 6);
  r.size = le::Load32(p + 12);
  return r;
}

inline void WriteRecord(std::uint8_t* p, const FrameRecord& r) {
  le::Store16(p, r.x);
  le::Store16(p + 2, r.y);
  le::Store16(p + 4, r.w);
  le::Store16(p + 6, r.h);
  le::Store32(p + 8, 0);
  le::Store32(p + 12, r.size);
}

inline int PalettePitch(int w) { return (w + 3) & ~3; }

// Encodings the reader knows: raw with format 100 or 200, packed Zarn and
// palette frames with format 200.
inline bool Readable(int packMode, int format) {
  if (packMode == 0) return format == kFormatColour || format == kFormatAlpha;
  return (packMode == 1 || packMode == 2) && format == kFormatAlpha;
}

// A frame without a picture, told by its data as each encoding lays it out:
// raw frames hold w x h pixels, so an area of 0; packed and palette frames
// hold size bytes, so a size of 0 (a packed image carries its own sides,
// while a palette frame's rows also need w and h).
inline bool Transparent(int packMode, const FrameRecord& r) {
  const bool noArea = r.w == 0 || r.h == 0;
  if (packMode == 1) return r.size == 0;
  if (packMode == 2) return r.size == 0 || noArea;
  return noArea;
}

// Bytes of data after a record, in 64 bits (never wraps).
inline std::uint64_t DataBytes(int packMode, int format, const FrameRecord& r) {
  const std::uint64_t area = std::uint64_t(r.w) * r.h;
  if (packMode == 0) return (format == kFormatColour ? 2 : 3) * area;
  return r.size;
}

}  // namespace zarns::anim
