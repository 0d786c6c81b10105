#include "engine/blit16_rows.h"

#include "engine/blit_frame.h"
#include "engine/pixel565.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarns::blit16 {
namespace {

// The rectangle form of a row routine, its body inlined into the row loop.
// No address past the last row is formed.
template <RowFn Row>
[[gnu::flatten]] void Rect(std::uint8_t* d, std::ptrdiff_t dPitch, const std::uint8_t* s, std::ptrdiff_t sPitch,
                           int n, int rows, std::uint32_t param) {
  for (int j = 0;;) {
    Row(d, s, n, param);
    if (++j == rows) break;
    d += dPitch;
    s += sPitch;
  }
}

}  // namespace

void AdditiveRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t) {
  blit::MapRow16(d, s, n, px::AddCarry565);
}
void SubtractRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t) {
  blit::MapRow16(d, s, n, px::SubBorrow565);
}
void TransRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t t) {
  blit::MapRow16(d, s, n, [t](std::uint16_t sp, std::uint16_t dp) { return px::Trans565(sp, dp, t); });
}
void GrayRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t) {
  blit::MapRow16(d, s, n, [](std::uint16_t sp, std::uint16_t) { return px::Gray565(sp); });
}
void HighlightRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t factor) {
  blit::MapRow16(d, s, n, [factor](std::uint16_t sp, std::uint16_t) { return px::Highlight565(sp, factor); });
}
void MaskRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t) {
  for (int i = 0; i < n; ++i) {
    const std::uint16_t sp = blit::Load16(s + 2 * i);
    if (sp != kColorKey) blit::Store16(d + 2 * i, sp);
  }
}
void MaskTransRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t t) {
  for (int i = 0; i < n; ++i) {
    const std::uint16_t sp = blit::Load16(s + 2 * i);
    if (sp != kColorKey) blit::Store16(d + 2 * i, px::Trans565(sp, blit::Load16(d + 2 * i), t));
  }
}

#if defined(__SSE2__)
namespace {

// Runs op on groups of eight pixels (unaligned loads and stores of exactly
// the row's pixels), two groups a turn, one after the other as a loop of
// single groups would (a loop of one group runs up to an eighth slower on
// some processors depending only on where it lands in memory), then the
// scalar row on the remainder.
template <class Op>
inline void Groups(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t param, Op op, RowFn tail) {
  const auto group = [&](int i) {
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 2 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), op(sv, dv));
  };
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    group(i);
    group(i + 8);
  }
  if (i + 8 <= n) {
    group(i);
    i += 8;
  }
  if (i < n) tail(d + 2 * i, s + 2 * i, n - i, param);
}

inline __m128i Splat(int v) { return _mm_set1_epi16(short(v)); }

// A saturating 16-bit op on the pixels shifted by 0, 5 and 11, which puts
// red, green and blue in turn at the top of the lane: each channel saturates
// there, with the carry or borrow of the channels below it.
template <class Sat>
inline __m128i SaturatedChannels(__m128i sv, __m128i dv, Sat sat) {
  const __m128i r = _mm_and_si128(sat(sv, dv), Splat(0xF800));
  const __m128i g = _mm_and_si128(_mm_srli_epi16(sat(_mm_slli_epi16(sv, 5), _mm_slli_epi16(dv, 5)), 5), Splat(0x07E0));
  const __m128i b = _mm_srli_epi16(sat(_mm_slli_epi16(sv, 11), _mm_slli_epi16(dv, 11)), 11);
  return _mm_or_si128(_mm_or_si128(r, g), b);
}

}  // namespace

// S + D per channel.
void AdditiveRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t p) {
  Groups(d, s, n, p, [](__m128i sv, __m128i dv) {
    return SaturatedChannels(sv, dv, [](__m128i a, __m128i b) { return _mm_adds_epu16(a, b); });
  }, AdditiveRow);
}

// D - S per channel.
void SubtractRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t p) {
  Groups(d, s, n, p, [](__m128i sv, __m128i dv) {
    return SaturatedChannels(sv, dv, [](__m128i a, __m128i b) { return _mm_subs_epu16(b, a); });
  }, SubtractRow);
}

// The modular trans formulas lane by lane: products mod 65536 are pmullw.
inline __m128i TransEight(__m128i sv, __m128i dv, __m128i tv) {
  const __m128i red = _mm_srli_epi16(
      _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(_mm_srli_epi16(dv, 5), _mm_srli_epi16(sv, 5)), tv), sv), 11);
  const __m128i gm = Splat(0x07E0), bm = Splat(0x001F);
  const __m128i sg = _mm_and_si128(sv, gm), sb = _mm_and_si128(sv, bm);
  const __m128i green = _mm_and_si128(
      _mm_add_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_sub_epi16(_mm_and_si128(dv, gm), sg), tv), 5), sg), gm);
  const __m128i blue = _mm_and_si128(
      _mm_add_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_sub_epi16(_mm_and_si128(dv, bm), sb), tv), 5), sb), bm);
  return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(red, 11), green), blue);
}

inline __m128i Select(__m128i mask, __m128i ifSet, __m128i ifClear) {
  return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

// Groups of eight for the key rows: op(sv, dv) lands on the lanes whose
// source is not the key. A group of only key pixels is skipped; with kCopy a
// group without key pixels stores its source without reading the
// destination. Four leftover pixels take one half group, the last three the
// scalar row.
template <bool kCopy, class Op>
inline void KeyedGroups(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t param, Op op, RowFn tail) {
  const __m128i key = Splat(kColorKey);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    const __m128i k = _mm_cmpeq_epi16(sv, key);
    const int bits = _mm_movemask_epi8(k);
    if (bits == 0xFFFF) continue;
    auto* dp = reinterpret_cast<__m128i*>(d + 2 * i);
    if (kCopy && bits == 0) {
      _mm_storeu_si128(dp, sv);
      continue;
    }
    const __m128i dv = _mm_loadu_si128(dp);
    _mm_storeu_si128(dp, Select(k, dv, op(sv, dv)));
  }
  if (i + 4 <= n) {
    const __m128i sv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 2 * i));
    const __m128i k = _mm_cmpeq_epi16(sv, key);
    if ((_mm_movemask_epi8(k) & 0xFF) != 0xFF) {
      auto* dp = reinterpret_cast<__m128i*>(d + 2 * i);
      const __m128i dv = _mm_loadl_epi64(dp);
      _mm_storel_epi64(dp, Select(k, dv, op(sv, dv)));
    }
    i += 4;
  }
  if (i < n) tail(d + 2 * i, s + 2 * i, n - i, param);
}

// floor(a * b / 65536) is pmulhuw.
void GrayRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t p) {
  Groups(d, s, n, p, [](__m128i sv, __m128i) {
    const __m128i r = _mm_srli_epi16(sv, 11);
    const __m128i g = _mm_and_si128(_mm_srli_epi16(sv, 5), Splat(63));
    const __m128i b = _mm_and_si128(sv, Splat(31));
    const __m128i v = _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epu16(r, Splat(19660)), _mm_mulhi_epu16(g, Splat(19660))),
                                    _mm_mulhi_epu16(b, Splat(6553)));
    return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(v, 11), _mm_slli_epi16(v, 6)), v);
  }, GrayRow);
}

void TransRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t t) {
  const __m128i tv = Splat(int(t));
  Groups(d, s, n, t, [tv](__m128i sv, __m128i dv) { return TransEight(sv, dv, tv); }, TransRow);
}

void MaskRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t p) {
  KeyedGroups<true>(d, s, n, p, [](__m128i sv, __m128i) { return sv; }, MaskRow);
}

void MaskTransRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t t) {
  const __m128i tv = Splat(int(t));
  KeyedGroups<false>(d, s, n, t, [tv](__m128i sv, __m128i dv) { return TransEight(sv, dv, tv); }, MaskTransRow);
}

// Channel x 64 (or 32) and the factor both fit 16 bits, so pmulhuw gives
// the exact floor; the cap at 255 is a signed minimum (values stay small).
void HighlightRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t factor) {
  if (factor > 0xFFFF) {  // beyond any percentage a byte can hold
    HighlightRow(d, s, n, factor);
    return;
  }
  const __m128i f = _mm_set1_epi16(short(std::uint16_t(factor)));
  Groups(d, s, n, factor, [f](__m128i sv, __m128i) {
    const __m128i cap = Splat(255);
    const __m128i r8 = _mm_min_epi16(_mm_mulhi_epu16(_mm_slli_epi16(_mm_srli_epi16(sv, 11), 6), f), cap);
    const __m128i g8 =
        _mm_min_epi16(_mm_mulhi_epu16(_mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(sv, 5), Splat(63)), 5), f), cap);
    const __m128i b8 = _mm_min_epi16(_mm_mulhi_epu16(_mm_slli_epi16(_mm_and_si128(sv, Splat(31)), 6), f), cap);
    return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_srli_epi16(r8, 3), 11), _mm_slli_epi16(_mm_srli_epi16(g8, 2), 5)),
                        _mm_srli_epi16(b8, 3));
  }, HighlightRow);
}

const FastRects& Rects() {
  static constexpr FastRects rects{Rect<AdditiveRowSse2>,  Rect<SubtractRowSse2>, Rect<TransRowSse2>,
                                   Rect<GrayRowSse2>,      Rect<HighlightRowSse2>, Rect<MaskRowSse2>,
                                   Rect<MaskTransRowSse2>};
  return rects;
}
#else
void AdditiveRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t p) { AdditiveRow(d, s, n, p); }
void SubtractRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t p) { SubtractRow(d, s, n, p); }
void TransRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t p) { TransRow(d, s, n, p); }
void GrayRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t p) { GrayRow(d, s, n, p); }
void HighlightRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t p) { HighlightRow(d, s, n, p); }
void MaskRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t p) { MaskRow(d, s, n, p); }
void MaskTransRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t p) { MaskTransRow(d, s, n, p); }

const FastRects& Rects() {
  static constexpr FastRects rects{Rect<AdditiveRow>,  Rect<SubtractRow>, Rect<TransRow>,    Rect<GrayRow>,
                                   Rect<HighlightRow>, Rect<MaskRow>,     Rect<MaskTransRow>};
  return rects;
}
#endif

}  // namespace zarns::blit16
