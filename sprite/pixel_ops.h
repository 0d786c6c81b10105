// Single-pixel blends of the sprite modes. They work on 8-bit channel values
// (R8 = R5 << 3, G8 = G6 << 2, B8 = B5 << 3) and pack by dropping the low
// bits. Rounding differs on purpose between them: the "ct_" forms floor
// (arithmetic shift of a signed product), the others truncate toward zero.
#pragma once
#include <algorithm>
#include <cstdint>

#include "engine/pixel565.h"

namespace zarns::sprite {

// d + trunc((s - d) * f / 255) per channel; f = 255 gives s itself.
constexpr std::uint16_t lerp_pixel(std::uint16_t d, std::uint16_t s, std::uint32_t f) {
  if (f == 255) return s;
  auto step = [f](std::uint32_t d8, std::uint32_t s8) {
    return std::uint32_t(int(d8) + (int(s8) - int(d8)) * int(f) / 255);  // truncates
  };
  return px::Pack8(step(px::R8(d), px::R8(s)), step(px::G8(d), px::G8(s)), step(px::B8(d), px::B8(s)));
}

// d + floor((t - d) * f / 256) per channel toward the remapped 8-bit target t
// (halved after widening). No special case for 255: t is never reached exactly.
constexpr std::uint16_t ct_lerp_pixel(std::uint16_t d, std::uint16_t s, std::uint32_t f, std::uint32_t sel) {
  const px::Channels8 t = px::Remap8(px::R8(s), px::G8(s), px::B8(s), sel);
  auto step = [f](std::uint32_t d8, std::uint32_t t8) {
    return std::uint32_t(int(d8) + (((int(t8) - int(d8)) * int(f)) >> 8));  // floor
  };
  return px::Pack8(step(px::R8(d), t.r), step(px::G8(d), t.g), step(px::B8(d), t.b));
}

// min(255, trunc(d * (255 - alpha8) / 255) + trunc(s * level / 100)) per
// channel; alpha8 = 0 gives d. The level is not limited.
constexpr std::uint16_t highlight_pixel(std::uint16_t d, std::uint16_t s, std::uint32_t alpha8,
                                        std::uint32_t level) {
  if (alpha8 == 0) return d;
  const std::uint32_t keep = 255u - (alpha8 & 0xFFu);
  auto mix = [keep, level](std::uint32_t d8, std::uint32_t s8) {
    return std::min(255u, d8 * keep / 255u + s8 * level / 100u);
  };
  return px::Pack8(mix(px::R8(d), px::R8(s)), mix(px::G8(d), px::G8(s)), mix(px::B8(d), px::B8(s)));
}

// The source's 8-bit channels are scaled by level / 100 first (truncating),
// then remapped, the halved output shifted after the scaling; each output is
// min(255, floor(d * (255 - alpha8) / 256) + that value). No alpha8 = 0 case.
constexpr std::uint16_t ct_highlight_pixel(std::uint16_t d, std::uint16_t s, std::uint32_t alpha8,
                                           std::uint32_t level, std::uint32_t sel) {
  const std::uint32_t keep = 255u - (alpha8 & 0xFFu);
  const px::Channels8 q =
      px::Remap8(px::R8(s) * level / 100u, px::G8(s) * level / 100u, px::B8(s) * level / 100u, sel);
  auto mix = [keep](std::uint32_t d8, std::uint32_t q8) { return std::min(255u, ((d8 * keep) >> 8) + q8); };
  return px::Pack8(mix(px::R8(d), q.r), mix(px::G8(d), q.g), mix(px::B8(d), q.b));
}

// The grey of a colour on 8-bit values, integer only: floor((3R + 6G + B) / 10)
// equals the weighted sum with single-precision 0.3, 0.6, 0.1 truncated, for
// every colour (floating weights in double would differ for some colours).
constexpr std::uint32_t Grey8(std::uint16_t s) {
  return (3u * px::R8(s) + 6u * px::G8(s) + px::B8(s)) / 10u;
}

// min(255, trunc(d * (255 - alpha8) / 255) + grey(s)) per channel; alpha8 = 0 gives d.
constexpr std::uint16_t gray_pixel(std::uint16_t d, std::uint16_t s, std::uint32_t alpha8) {
  if (alpha8 == 0) return d;
  const std::uint32_t keep = 255u - (alpha8 & 0xFFu);
  const std::uint32_t g = Grey8(s);
  auto mix = [keep, g](std::uint32_t d8) { return std::min(255u, d8 * keep / 255u + g); };
  return px::Pack8(mix(px::R8(d)), mix(px::G8(d)), mix(px::B8(d)));
}

}  // namespace zarns::sprite
