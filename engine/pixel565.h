// RGB565 helpers shared by every routine that computes on pixels.
#pragma once
#include <cstdint>

namespace zarns::px {

// 5-, 6- and 5-bit fields.
constexpr std::uint32_t R5(std::uint16_t p) { return (p >> 11) & 0x1Fu; }
constexpr std::uint32_t G6(std::uint16_t p) { return (p >> 5) & 0x3Fu; }
constexpr std::uint32_t B5(std::uint16_t p) { return p & 0x1Fu; }
constexpr std::uint16_t Pack565(std::uint32_t r5, std::uint32_t g6, std::uint32_t b5) {
  return std::uint16_t((r5 << 11) | (g6 << 5) | b5);
}

// 8-bit channel values with the low bits zero: R8 = (p >> 8) & 0xF8 ...
constexpr std::uint32_t R8(std::uint16_t p) { return (p >> 8) & 0xF8u; }
constexpr std::uint32_t G8(std::uint16_t p) { return (p >> 3) & 0xFCu; }
constexpr std::uint32_t B8(std::uint16_t p) { return (p & 0x1Fu) << 3; }
// Packs 8-bit channels, dropping the low 3, 2 and 3 bits.
constexpr std::uint16_t Pack8(std::uint32_t r8, std::uint32_t g8, std::uint32_t b8) {
  return std::uint16_t(((r8 & 0xF8u) << 8) | ((g8 & 0xFCu) << 3) | (b8 >> 3));
}

}  // namespace zarns::px
