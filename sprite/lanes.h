// SSE2 helpers for the sprite group steps: eight RGB565 pixels in 16-bit lanes.
#pragma once
#include <emmintrin.h>

namespace zarns::sprite {

inline __m128i Set16(int v) { return _mm_set1_epi16(short(v)); }
inline __m128i Or3(__m128i a, __m128i b, __m128i c) { return _mm_or_si128(_mm_or_si128(a, b), c); }
inline __m128i Red5(__m128i p) { return _mm_srli_epi16(p, 11); }
inline __m128i Green6(__m128i p) { return _mm_and_si128(_mm_srli_epi16(p, 5), Set16(63)); }
inline __m128i Blue5(__m128i p) { return _mm_and_si128(p, Set16(31)); }

// px::ScaleByLevel per lane: each field times m (0..32), shifted right by 5.
inline __m128i ScaleByLevelV(__m128i p, __m128i m) {
  const __m128i r = _mm_srli_epi16(_mm_mullo_epi16(Red5(p), m), 5);
  const __m128i g = _mm_srli_epi16(_mm_mullo_epi16(Green6(p), m), 5);
  const __m128i b = _mm_srli_epi16(_mm_mullo_epi16(Blue5(p), m), 5);
  return Or3(_mm_slli_epi16(r, 11), _mm_slli_epi16(g, 5), b);
}

}  // namespace zarns::sprite
