// Berkeley DB's page checksum, h = h * 33 + byte over the summed bytes (the
// four bytes of the sum itself read as zero), computed fast enough that
// checking every page of a store costs less than reading it.
//
// The sum is a dot product: byte j of n counts 33^(n-1-j) times (mod 2^32).
// Blocks of 256 bytes are summed against a table of those weights and joined
// by Horner's rule over blocks (the sum of a followed by b is
// sum(a) x 33^|b| + sum(b)). A 32-bit weight is split into two 16-bit halves
// so that SSE2's multiply-and-add of 16-bit pairs does the work: sixteen
// bytes a step, no carried chain (AVX2, where the CPU has it: thirty-two).
// The byte-by-byte loop is the reference.
#include <atomic>
#include <cstdint>

#include "files/dbfs_verify.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zarns::dbfs {
namespace {

constexpr std::uint32_t kBlock = 256;

constexpr std::uint32_t Power33(std::uint64_t n) {
  std::uint32_t result = 1, base = 33;
  for (; n; n >>= 1, base *= base)
    if (n & 1) result *= base;
  return result;
}

constexpr std::int16_t Signed16(std::uint32_t v) { return std::int16_t(v >= 0x8000 ? int(v) - 0x10000 : int(v)); }

// The weights of a block's values, 33^(step x (n-1-t)) for n values of step
// bytes each, as a low half read as signed (what the multiply takes) and a
// high half that carries what that reading took away: w = low + high x 2^16
// (mod 2^32). Single bytes (step 1), or pairs of bytes counted as
// first x 33 + second (step 2: at most 8670, so a pair fits a 16-bit lane).
template <std::uint32_t step>
struct Weights {
  alignas(32) std::int16_t low[kBlock / step];
  alignas(32) std::int16_t high[kBlock / step];
  constexpr Weights() : low(), high() {
    for (std::uint32_t t = 0; t < kBlock / step; ++t) {
      const std::uint32_t w = Power33(step * (kBlock / step - 1 - t)), lo = w & 0xFFFF;
      low[t] = Signed16(lo);
      high[t] = Signed16(((w >> 16) + (lo >= 0x8000 ? 1 : 0)) & 0xFFFF);
    }
  }
};
constexpr Weights<1> kWeights;
constexpr Weights<2> kPairWeights;
constexpr std::uint32_t kBlockPower = Power33(kBlock);

#if defined(__SSE2__)
// The sum of a block's lanes: low + high x 2^16, joined onto h.
inline std::uint32_t JoinBlock(std::uint32_t h, __m128i low, __m128i high) {
  __m128i s = _mm_add_epi32(low, _mm_slli_epi32(high, 16));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return h * kBlockPower + std::uint32_t(_mm_cvtsi128_si32(s));
}
#endif

// The sum of whole blocks at p (blocks of them), joined onto h.
std::uint32_t SumBlocks(std::uint32_t h, const unsigned char* p, std::uint32_t blocks) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (std::uint32_t b = 0; b < blocks; ++b, p += kBlock) {
    __m128i low = zero, high = zero;
    for (std::uint32_t t = 0; t < kBlock; t += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + t));
      const __m128i a = _mm_unpacklo_epi8(bytes, zero), c = _mm_unpackhi_epi8(bytes, zero);
      const auto* wl = reinterpret_cast<const __m128i*>(kWeights.low + t);
      const auto* wh = reinterpret_cast<const __m128i*>(kWeights.high + t);
      low = _mm_add_epi32(low, _mm_add_epi32(_mm_madd_epi16(a, wl[0]), _mm_madd_epi16(c, wl[1])));
      high = _mm_add_epi32(high, _mm_add_epi32(_mm_madd_epi16(a, wh[0]), _mm_madd_epi16(c, wh[1])));
    }
    h = JoinBlock(h, low, high);
  }
#else
  for (std::uint32_t i = 0; i < blocks * kBlock; ++i) h = h * 33 + p[i];
#endif
  return h;
}

#if defined(__x86_64__)
// The same with 256-bit registers where the CPU has AVX2, which also makes
// each pair of bytes one 16-bit value first (multiply-and-add of unsigned
// bytes): thirty-two bytes a step.
__attribute__((target("avx2"))) std::uint32_t SumBlocksAvx2(std::uint32_t h, const unsigned char* p,
                                                            std::uint32_t blocks) {
  const __m256i pair = _mm256_set1_epi16(1 << 8 | 33);  // bytes 33 and 1: first x 33 + second
  for (std::uint32_t b = 0; b < blocks; ++b, p += kBlock) {
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    for (std::uint32_t t = 0; t < kBlock; t += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + t));
      const __m256i pairs = _mm256_maddubs_epi16(bytes, pair);
      low = _mm256_add_epi32(
          low, _mm256_madd_epi16(pairs, _mm256_load_si256(reinterpret_cast<const __m256i*>(kPairWeights.low + t / 2))));
      high = _mm256_add_epi32(
          high,
          _mm256_madd_epi16(pairs, _mm256_load_si256(reinterpret_cast<const __m256i*>(kPairWeights.high + t / 2))));
    }
    h = JoinBlock(h, _mm_add_epi32(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1)),
                  _mm_add_epi32(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1)));
  }
  return h;
}
// (Static initialisers may run before the CPU's features are known.)
const bool kHaveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#else
const bool kHaveAvx2 = false;
std::uint32_t SumBlocksAvx2(std::uint32_t h, const unsigned char*, std::uint32_t) { return h; }
#endif

std::atomic<bool> g_avx2{kHaveAvx2};

}  // namespace

bool UsePageSumAvx2ForTest(bool on) {
  g_avx2.store(on && kHaveAvx2, std::memory_order_relaxed);
  return kHaveAvx2;
}

std::uint32_t PageSum(const unsigned char* p, std::uint32_t length, std::uint32_t sumAt) {
  const std::uint32_t blocks = length / kBlock;
  std::uint32_t h = g_avx2.load(std::memory_order_relaxed) ? SumBlocksAvx2(0, p, blocks) : SumBlocks(0, p, blocks);
  for (std::uint32_t i = blocks * kBlock; i < length; ++i) h = h * 33 + p[i];
  // The sum's own bytes counted as zero.
  if (sumAt < length) {
    const std::uint32_t n = length - sumAt < 4 ? length - sumAt : 4;
    std::uint32_t own = 0;
    for (std::uint32_t i = sumAt; i < sumAt + n; ++i) own = own * 33 + p[i];
    h -= own * Power33(length - sumAt - n);
  }
  return h;
}

std::uint32_t PageSumReference(const unsigned char* p, std::uint32_t length, std::uint32_t sumAt) {
  std::uint32_t h = 0;
  for (std::uint32_t i = 0; i < length; ++i) h = h * 33 + (i >= sumAt && i < sumAt + 4 ? 0u : p[i]);
  return h;
}

}  // namespace zarns::dbfs
