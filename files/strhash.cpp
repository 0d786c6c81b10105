#include "zarns/strhash.h"

namespace {

constexpr std::uint32_t kStepBase = 0x267B0B11;

struct HashState {
  std::uint32_t x = 0x37A8470E;
  std::uint32_t y = 0x7758B42B;
  std::uint32_t k = 0xF4FA8928;

  void Mix(std::uint32_t w) {
    k = (k << 1) | (k >> 31);
    const std::uint32_t z = kStepBase ^ k;
    x ^= w;
    y ^= w;
    // x: product folded to 32 bits with an end-around carry.
    const std::uint32_t m1 = ((z + y) | 0x02040801u) & 0xBFEF7FDFu;
    std::uint64_t p = std::uint64_t(x) * m1;
    std::uint32_t lo = std::uint32_t(p), hi = std::uint32_t(p >> 32);
    std::uint64_t s = std::uint64_t(lo) + hi + (hi != 0);
    const std::uint32_t newX = std::uint32_t(s) + std::uint32_t(s >> 32);
    // y: uses x as it was before the multiply above.
    const std::uint32_t m2 = ((z + x) | 0x00804021u) & 0x7DFEFBFFu;
    p = std::uint64_t(y) * m2;
    lo = std::uint32_t(p);
    hi = std::uint32_t(p >> 32);
    s = std::uint64_t(lo) + std::uint32_t(hi + hi) + (hi >> 31);
    std::uint32_t newY = std::uint32_t(s);
    if (s >> 32) newY += 2;
    x = newX;
    y = newY;
  }
};

std::uint64_t StringHash64(const char* text) {
  HashState h;
  const auto* b = reinterpret_cast<const unsigned char*>(text ? text : "");
  // Bytes are gathered one at a time so nothing past the terminator is read.
  for (;;) {
    std::uint32_t w = 0;
    int n = 0;
    while (n < 4 && b[n]) {
      w |= std::uint32_t(b[n]) << (8 * n);
      ++n;
    }
    if (n > 0) h.Mix(w);
    if (n < 4) break;
    b += 4;
  }
  h.Mix(0x9BE74448u);
  h.Mix(0x66F42C48u);
  return (std::uint64_t(h.x) << 32) | (h.x ^ h.y);
}

}  // namespace

std::uint32_t VString2ID(const char* text) { return std::uint32_t(StringHash64(text)); }

std::int64_t VString2LID(const char* text) { return std::int64_t(StringHash64(text)); }
