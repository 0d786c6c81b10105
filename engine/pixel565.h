// RGB565 helpers shared by every routine that computes on pixels.
#pragma once
#include <algorithm>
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

// Saturating channel sums with the carry of the channel below (blue into
// green, green into red): what three saturating 16-bit adds of the pixels
// shifted by 11, 5 and 0 give.
constexpr std::uint16_t AddCarry565(std::uint16_t s, std::uint16_t d) {
  const std::uint32_t bsum = B5(s) + B5(d);
  const std::uint32_t gsum = G6(s) + G6(d) + (bsum > 31 ? 1u : 0u);
  const std::uint32_t rsum = R5(s) + R5(d) + (gsum > 63 ? 1u : 0u);
  return Pack565(rsum > 31 ? 31u : rsum, gsum > 63 ? 63u : gsum, bsum > 31 ? 31u : bsum);
}

// d minus s per channel, floored at 0, with the borrow of the channel below.
constexpr std::uint16_t SubBorrow565(std::uint16_t s, std::uint16_t d) {
  const std::int32_t b = std::int32_t(B5(d)) - std::int32_t(B5(s));
  const std::int32_t g = std::int32_t(G6(d)) - std::int32_t(G6(s)) - (b < 0 ? 1 : 0);
  const std::int32_t r = std::int32_t(R5(d)) - std::int32_t(R5(s)) - (g < 0 ? 1 : 0);
  return Pack565(std::uint32_t(r < 0 ? 0 : r), std::uint32_t(g < 0 ? 0 : g), std::uint32_t(b < 0 ? 0 : b));
}

// The destination's weight in 32nds for a trans level: 32 for level 0, 0 from
// 249 up. Levels above 256 draw as 256 (the modular formula would give
// weights up to 8191 and garbage colours).
constexpr std::uint32_t TransWeight(std::uint32_t level) {
  const std::uint32_t l = level > 256 ? 256 : level;
  return ((256u - l) & 0xFFFFu) >> 3;
}

// Mixes s and d with destination weight t (0..32) in 16-bit modular
// arithmetic. Green and blue come to s + floor((d - s) * t / 32); red is taken
// from the pixels shifted by 5, so the green and blue bits of both pixels take
// part in it (it can differ by one from a per-channel mix). Kept bit-exact.
constexpr std::uint16_t Trans565(std::uint16_t s, std::uint16_t d, std::uint32_t t) {
  const std::uint32_t red = ((((std::uint32_t(d >> 5) - std::uint32_t(s >> 5)) * t + s) & 0xFFFFu) >> 11);
  const std::uint32_t green =
      (((((std::uint32_t(d & 0x07E0u) - (s & 0x07E0u)) * t) & 0xFFFFu) >> 5) + (s & 0x07E0u)) & 0x07E0u;
  const std::uint32_t blue =
      (((((std::uint32_t(d & 0x001Fu) - (s & 0x001Fu)) * t) & 0xFFFFu) >> 5) + (s & 0x001Fu)) & 0x001Fu;
  return std::uint16_t((red << 11) | green | blue);
}

// Grey level 0..30: 0.3 r5 + 0.3 g6 + 0.1 b5 in 16-bit fixed point, each term
// truncated by itself.
constexpr std::uint32_t GrayLevel(std::uint16_t p) {
  return ((R5(p) * 19660u) >> 16) + ((G6(p) * 19660u) >> 16) + ((B5(p) * 6553u) >> 16);
}
// The grey pixel: the level as red and blue, twice the level as green.
constexpr std::uint16_t Gray565(std::uint16_t p) {
  const std::uint32_t v = GrayLevel(p);
  return std::uint16_t((v << 11) | (v << 6) | v);
}

// Brightness factor for a percentage: 8192 is 100 percent (floor).
constexpr std::uint32_t HighlightFactor(std::uint32_t percent) { return percent * 8192u / 100u; }
// Each channel scaled to 8 bits and by the factor (floor), capped at 255.
constexpr std::uint16_t Highlight565(std::uint16_t p, std::uint32_t factor) {
  std::uint32_t r8 = (R5(p) * 64u * factor) >> 16;
  std::uint32_t g8 = (G6(p) * 32u * factor) >> 16;
  std::uint32_t b8 = (B5(p) * 64u * factor) >> 16;
  if (r8 > 255) r8 = 255;
  if (g8 > 255) g8 = 255;
  if (b8 > 255) b8 = 255;
  return std::uint16_t(((r8 >> 3) << 11) | ((g8 >> 2) << 5) | (b8 >> 3));
}

// Only the green field.
constexpr std::uint16_t Green565(std::uint16_t p) { return std::uint16_t(p & 0x07E0u); }

// Alpha levels run 0..32; anything larger read from a plane or user data
// counts as opaque.
constexpr std::uint32_t ClampLevel(std::uint32_t a) { return a > 32u ? 32u : a; }

// Each field of p weakened by m/32 on its own, floored (m in 0..32).
constexpr std::uint16_t ScaleByLevel(std::uint16_t p, std::uint32_t m) {
  return Pack565(R5(p) * m / 32u, G6(p) * m / 32u, B5(p) * m / 32u);
}

// The straight colour of a pixel ScaleByLevel made with level m: each field
// f becomes ceil(32 f / m), capped at the field's top, the least value that
// ScaleByLevel takes back to f. Level 0 gives 0, level 32 and above p.
constexpr std::uint16_t UnscaleByLevel(std::uint16_t p, std::uint32_t m) {
  if (m == 0) return 0;
  if (m >= 32) return p;
  auto up = [m](std::uint32_t f, std::uint32_t top) { return std::min(top, (f * 32u + m - 1) / m); };
  return Pack565(up(R5(p), 31), up(G6(p), 63), up(B5(p), 31));
}

// Moves d toward s by f/32 (f in 0..32). Green and blue are floored blends of
// their own fields; red is taken from the 16-bit word d + ((s >> 5) - (d >> 5)) * f
// modulo 65536, so the lower fields' bits can lift it by one step. That is
// the library's stored arithmetic, kept bit for bit.
constexpr std::uint16_t MoveToward(std::uint16_t d, std::uint16_t s, std::uint32_t f) {
  const std::uint32_t red =
      ((std::uint32_t(d) + (std::uint32_t(s >> 5) - std::uint32_t(d >> 5)) * f) & 0xFFFFu) >> 11;
  const std::uint32_t g = ((32u - f) * G6(d) + f * G6(s)) / 32u;
  const std::uint32_t b = ((32u - f) * B5(d) + f * B5(s)) / 32u;
  return Pack565(red, g, b);
}

// d weighted down by level a plus s brightened by k, per channel on an 8-bit
// scale, each saturated at 255 (floored products). a = 32 gives the plain
// brightened s, whatever d is.
constexpr std::uint16_t HighlightOver(std::uint16_t d, std::uint16_t s, std::uint32_t a,
                                      std::uint32_t k) {
  const std::uint32_t w = 32u - a;
  std::uint32_t r = R5(d) * w / 4u + R5(s) * k / 1024u;
  std::uint32_t g = G6(d) * w / 8u + G6(s) * k / 2048u;
  std::uint32_t b = B5(d) * w / 4u + B5(s) * k / 1024u;
  if (r > 255u) r = 255u;
  if (g > 255u) g = 255u;
  if (b > 255u) b = 255u;
  return std::uint16_t(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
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

namespace zarns::px {

// A pixel spread over 32 bits with a gap above each field: red and blue stay
// in the low half, green moves to the high half.
constexpr std::uint32_t Spread565(std::uint16_t p) {
  return (std::uint32_t(p) | (std::uint32_t(p) << 16)) & 0x07E0F81Fu;
}
// d moved toward c by a/32 on the spread form: ((c' - d') * a mod 2^32) >> 5
// (logical) + d'. For a in 0..32 each field is d + floor((c - d) * a / 32);
// other weights follow the same formula.
constexpr std::uint16_t SpreadBlend565(std::uint16_t d, std::uint16_t c, std::int32_t a) {
  const std::uint32_t dd = Spread565(d);
  const std::uint32_t r = ((((Spread565(c) - dd) * std::uint32_t(a)) >> 5) + dd) & 0x07E0F81Fu;
  return std::uint16_t((r >> 16) | r);
}

// Each field times f over 32 with the products kept to 16 bits, as the box
// blend computes them: red and green shifted down by 5 first, then masked.
constexpr std::uint16_t Scale16(std::uint16_t p, std::uint32_t f) {
  const std::uint32_t r = std::uint16_t(((p & 0xF800u) >> 5) * f) & 0xF800u;
  const std::uint32_t g = std::uint16_t(((p & 0x07E0u) >> 5) * f) & 0x07E0u;
  const std::uint32_t b = std::uint16_t((p & 0x001Fu) * f) >> 5;
  return std::uint16_t(r | g | b);
}
// Grey of the weights 38 red, 37 green, 16 blue (level 0..31) as red g,
// green 2g, blue g.
constexpr std::uint16_t LumaGray565(std::uint16_t p) {
  return std::uint16_t(((G6(p) * 37u + R5(p) * 38u + B5(p) * 16u) >> 7) * 0x0841u);
}
// Every field halved, truncated.
constexpr std::uint16_t Halve565(std::uint16_t p) { return std::uint16_t((p >> 1) & 0x7BEFu); }

}  // namespace zarns::px

namespace zarns::px {

// A sprite level (0..32) on the 0..255 scale: 255 at 32, 8a + 7 below
// (so 31 also reaches 255). Kept to a byte as the blenders take it.
constexpr std::uint32_t Alpha8(std::uint32_t level) {
  return level == 32 ? 255u : ((level * 8u + 7u) & 0xFFu);
}

// Colour-type selectors. A selector byte names the source channel of each
// output (bits 5-4 red, 3-2 green, 1-0 blue; 0 none, 1 blue, 2 green, 3 red)
// and the output that is halved (bits 7-6; 0 none, 1 blue, 2 green, 3 red).
// Types 1..63 use the type number itself; 64..99 use this list.
inline constexpr std::uint8_t kColorTypeSelectors[36] = {
    0xD6, 0x96, 0xD7, 0x97, 0xD9, 0x59, 0x9A, 0x5A, 0xDD, 0x5D, 0x9F, 0x5F,
    0xA5, 0x65, 0xE6, 0x66, 0xE9, 0xA9, 0xEB, 0xAB, 0xEE, 0x6E, 0xAF, 0x6F,
    0xB5, 0x75, 0xF7, 0x77, 0xBA, 0x7A, 0xFB, 0x7B, 0xFD, 0xBD, 0xFE, 0xBE};

// The selector of a colour type; 0 (no remap) for types 0 and 57 and for 100 and above.
constexpr std::uint32_t SelectorOfType(std::uint32_t type) {
  if (type == 0 || type == 57 || type >= 100) return 0;
  return type < 64 ? type : kColorTypeSelectors[type - 64];
}

enum : std::uint32_t { kSrcNone = 0, kSrcBlue = 1, kSrcGreen = 2, kSrcRed = 3 };
enum : std::uint32_t { kHalveNone = 0, kHalveBlue = 1, kHalveGreen = 2, kHalveRed = 3 };
constexpr std::uint32_t SelHalved(std::uint32_t sel) { return (sel >> 6) & 3u; }
constexpr std::uint32_t SelRed(std::uint32_t sel) { return (sel >> 4) & 3u; }
constexpr std::uint32_t SelGreen(std::uint32_t sel) { return (sel >> 2) & 3u; }
constexpr std::uint32_t SelBlue(std::uint32_t sel) { return sel & 3u; }

// The value of the source channel a 2-bit code names, or 0 for none.
constexpr std::uint32_t Pick(std::uint32_t code, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return code == kSrcRed ? r : code == kSrcGreen ? g : code == kSrcBlue ? b : 0u;
}

// The colour-type remap on the 5- and 6-bit fields (the full form): a red or
// blue output takes R5, G6 >> 1 or B5, the green output R5 << 1, G6 or
// B5 << 1; the halved output is then shifted right once. Selector 0 and 0x39
// give p unchanged. Equals remapping the 8-bit values and packing.
constexpr std::uint16_t RemapFull(std::uint16_t p, std::uint32_t sel) {
  const std::uint32_t r5 = R5(p), g6 = G6(p), b5 = B5(p);
  std::uint32_t r = Pick(SelRed(sel), r5, g6 >> 1, b5);
  std::uint32_t g = Pick(SelGreen(sel), r5 << 1, g6, b5 << 1);
  std::uint32_t b = Pick(SelBlue(sel), r5, g6 >> 1, b5);
  switch (SelHalved(sel)) {
    case kHalveRed: r >>= 1; break;
    case kHalveGreen: g >>= 1; break;
    case kHalveBlue: b >>= 1; break;
    default: break;
  }
  return sel == 0 ? p : Pack565(r, g, b);
}

// The form the alpha mode's single pixels use: like RemapFull, but an
// unhalved green output taken from source green loses its lowest bit.
constexpr std::uint16_t RemapHead(std::uint16_t p, std::uint32_t sel) {
  const std::uint16_t t = RemapFull(p, sel);
  if (sel == 0 || SelHalved(sel) == kHalveGreen || SelGreen(sel) != kSrcGreen) return t;
  return std::uint16_t(t & ~0x0020u);
}

// The remap on 8-bit channel values, unpacked, the halved output shifted
// right once. The values are taken as
// given, so a caller may scale them first.
struct Channels8 {
  std::uint32_t r, g, b;
};
constexpr Channels8 Remap8(std::uint32_t r8, std::uint32_t g8, std::uint32_t b8, std::uint32_t sel) {
  Channels8 o{Pick(SelRed(sel), r8, g8, b8), Pick(SelGreen(sel), r8, g8, b8), Pick(SelBlue(sel), r8, g8, b8)};
  switch (SelHalved(sel)) {
    case kHalveRed: o.r >>= 1; break;
    case kHalveGreen: o.g >>= 1; break;
    case kHalveBlue: o.b >>= 1; break;
    default: break;
  }
  return o;
}

}  // namespace zarns::px
