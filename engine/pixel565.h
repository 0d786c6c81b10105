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

namespace zarns::px {

// The conversion of an 8-bit colour with 8-bit alpha into a premultiplied
// pixel and a level (0..32), shared by alpha bitmaps and sprites. *alpha is
// replaced by the level. Alpha 0 gives pixel 0; 255 gives level 32 and the
// colour's top bits; any other alpha a gives level a >> 3 and, with
// e = a & ~7, each channel c becomes e * min(c, a) / a for premultiplied
// input or (e * c / a) * e / 255 for straight input (integer divisions).
inline std::uint16_t ConvertPixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t* alpha,
                                  bool straight) {
  const std::uint32_t a = *alpha;
  if (a == 0) return 0;
  if (a == 255) {
    *alpha = 32;
    return Pack8(r, g, b);
  }
  *alpha = std::uint8_t(a >> 3);
  const std::uint32_t e = a & ~7u;
  auto channel = [&](std::uint32_t c) -> std::uint32_t {
    return straight ? (e * c / a) * e / 255u : e * (c < a ? c : a) / a;
  };
  return Pack8(channel(r), channel(g), channel(b));
}

}  // namespace zarns::px
