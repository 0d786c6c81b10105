// The one blitter frame every sprite mode walks: placement, the edge returns,
// row and column clipping, then per row the visible run split into its
// leftmost (n mod 4) head pixels, drawn singly, and n div 4 groups of four.
// A mode only supplies the arithmetic of a head pixel and of a group:
//
//   bool Head(std::uint16_t& d, std::uint32_t level, std::uint16_t s) const;
//       false leaves the destination pixel unwritten.
//   static bool SkipGroup(std::uint32_t levels);
//       true leaves the group alone: neither colours nor destination are read.
//   void Group(std::uint16_t d[4], std::uint32_t levels, const std::uint8_t a[4],
//              const std::uint16_t s[4]) const;
//       levels is the little-endian word of the four levels (leftmost lowest).
//
// A mode may add an SSE2 form of its group step, run on two groups at once
// (eight 16-bit lanes, the first group in the low half) with the same lane
// arithmetic as Group:
//
//   __m128i GroupsV(__m128i d, __m128i levels, __m128i s) const;
//
//   static constexpr bool kOpaqueTakesColour; __m128i OpaqueV(__m128i s) const;
//       optional: the group step's result when all eight levels are 32,
//       which then needs no destination.
//
// Groups that SkipGroup names are not stored (the step may load them: they
// lie inside the visible run). Head pixels always stay scalar.
//
// Colours sit at any byte address (they follow the levels in the data
// block), so every pixel access goes through memcpy or unaligned loads.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#include "zarns/itbmp.h"
#include "zarns/records.h"
#include "zarns/result_codes.h"

namespace zarns::sprite {

inline std::uint16_t Load16(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// The four levels as one little-endian word, leftmost lowest (x86-64 is
// little-endian, so this is one load).
inline std::uint32_t LevelWord(const std::uint8_t* a) {
  std::uint32_t w;
  std::memcpy(&w, a, 4);
  return w;
}

// Whether modes with an SSE2 group step use it (tests compare both paths).
bool SpriteVectorPaths();

template <class Mode>
concept HasVectorGroups = requires(const Mode& m, __m128i v) { m.GroupsV(v, v, v); };
// A mode whose all-opaque groups are just the (remapped) colours: two such
// groups are stored without reading the destination.
template <class Mode>
concept HasOpaqueColour = requires(const Mode& m, __m128i v) {
  requires Mode::kOpaqueTakesColour;
  m.OpaqueV(v);
};

// `count` consecutive groups through the mode's SSE2 step, two at a time,
// then a last single one in the low half.
template <class Mode>
void VectorGroups(const Mode& mode, const std::uint8_t* a, const unsigned char* s, unsigned char* d,
                  std::int64_t count) {
  const __m128i zero = _mm_setzero_si128();
  for (; count >= 2; count -= 2, a += 8, s += 16, d += 16) {
    const std::uint32_t w0 = LevelWord(a), w1 = LevelWord(a + 4);
    const bool skip0 = Mode::SkipGroup(w0), skip1 = Mode::SkipGroup(w1);
    if (skip0 && skip1) continue;
    if constexpr (HasOpaqueColour<Mode>) {
      if ((w0 & w1) == 0x20202020u && (w0 | w1) == 0x20202020u) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                         mode.OpaqueV(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))));
        continue;
      }
    }
    const __m128i levels = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)), zero);
    const __m128i out = mode.GroupsV(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d)), levels,
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    if (!skip0 && !skip1) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), out);
    } else if (!skip0) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), out);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 8), _mm_srli_si128(out, 8));
    }
  }
  if (count == 1 && !Mode::SkipGroup(LevelWord(a))) {
    std::uint32_t word;
    std::memcpy(&word, a, 4);
    const __m128i levels = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(word)), zero);
    const __m128i out = mode.GroupsV(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), levels,
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), out);
  }
}

// `count` consecutive groups through the mode's scalar step.
template <class Mode>
inline void ScalarGroups(const Mode& mode, const std::uint8_t* a, const unsigned char* s, unsigned char* d,
                         std::int64_t count) {
  for (; count > 0; --count, a += 4, s += 8, d += 8) {
    const std::uint32_t levels = LevelWord(a);
    if (Mode::SkipGroup(levels)) continue;
    std::uint16_t dp[4], sp[4];
    std::memcpy(dp, d, 8);
    std::memcpy(sp, s, 8);
    mode.Group(dp, levels, a, sp);
    std::memcpy(d, dp, 8);
  }
}
// The same out of line, for modes that have vector groups: the reference
// path stays out of the row loop, which then compiles alike at every
// optimisation level (-O3 vectorised this loop inline, and the larger row
// loop it made ran slower than the -O2 one where it happened to land).
template <class Mode>
[[gnu::noinline]] void ScalarGroupsApart(const Mode& mode, const std::uint8_t* a, const unsigned char* s,
                                         unsigned char* d, std::int64_t count) {
  ScalarGroups(mode, a, s, d, count);
}

template <class Mode>
DWORD SpriteFrame(const VBmpStruct* dst, const VItbmpStruct* src, const Mode& mode) {
  // 64-bit placement: hostile pens and hot spots cannot overflow.
  const std::int64_t top = std::int64_t(dst->y) - src->y;
  const std::int64_t left = std::int64_t(dst->x) - src->x;
  if (top > dst->h) return eERR;
  if (left > dst->w) return eERR;
  // 16-bit routines never touch an 8-bit destination.
  if (dst->palette) return 0;

  const std::int64_t skip = std::max<std::int64_t>(0, -top);
  const std::int64_t dstTop = std::max<std::int64_t>(0, top);
  const std::int64_t count = std::min<std::int64_t>(src->h - skip, dst->h - dstTop);
  if (count <= 0) return 0;
  const std::int64_t clipLeft = std::max<std::int64_t>(0, -left);
  const std::int64_t dstLeft = std::max<std::int64_t>(0, left);
  const std::int64_t visW = std::min<std::int64_t>(src->w - clipLeft, dst->w - dstLeft);
  if (visW <= 0 || !src->rows) return 0;
  const std::int64_t visRight = clipLeft + visW - 1;

  // The pitch halved with its sign kept, then doubled: the pitch itself for
  // every even pitch.
  const std::ptrdiff_t step = 2 * (std::ptrdiff_t(dst->pitch) >> 1);
  bool vector = false;
  if constexpr (HasVectorGroups<Mode>) vector = SpriteVectorPaths();
  unsigned char* rowStart =
      static_cast<unsigned char*>(dst->bits) + std::ptrdiff_t(dstTop) * dst->pitch + std::ptrdiff_t(dstLeft) * 2;
  const VItbmpRow* row = src->rows + skip;

  for (std::int64_t k = 0; k < count; ++k, ++row, rowStart += step) {
    if (!row->alpha || !row->pixels) continue;
    const std::int64_t lo = std::max<std::int64_t>(row->first, clipLeft);
    const std::int64_t hi = std::min<std::int64_t>(row->last, visRight);
    if (lo > hi) continue;
    const std::int64_t n = hi - lo + 1;
    const std::uint8_t* a = row->alpha + (lo - row->first);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(row->pixels) + 2 * (lo - row->first);
    unsigned char* d = rowStart + 2 * (lo - clipLeft);

    for (std::int64_t i = n % 4; i > 0; --i, ++a, s += 2, d += 2) {
      std::uint16_t px = Load16(d);
      if (mode.Head(px, *a, Load16(s))) Store16(d, px);
    }
    if constexpr (HasVectorGroups<Mode>) {
      if (vector)
        VectorGroups(mode, a, s, d, n / 4);
      else
        ScalarGroupsApart(mode, a, s, d, n / 4);
    } else {
      ScalarGroups(mode, a, s, d, n / 4);
    }
  }
  return 0;
}

}  // namespace zarns::sprite
