// Little-endian loads and stores for stored formats; records are often
// unaligned, so they are assembled byte by byte.
#pragma once
#include <cstdint>

namespace zarns::le {

inline std::uint32_t Load32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}
inline void Store32(void* p, std::uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = std::uint8_t(v);
  b[1] = std::uint8_t(v >> 8);
  b[2] = std::uint8_t(v >> 16);
  b[3] = std::uint8_t(v >> 24);
}
inline std::uint16_t Load16(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::uint16_t(b[0] | b[1] << 8);
}
inline void Store16(void* p, std::uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = std::uint8_t(v);
  b[1] = std::uint8_t(v >> 8);
}

}  // namespace zarns::le
