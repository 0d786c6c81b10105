/*
 * Converts bytes to text and back at six bits per character: every three bytes become four
 * characters from a fixed alphabet in which one character is swapped for another. Convert6Bit
 * sizes, allocates and NUL-terminates the result. The Into functions write without bounds checks,
 * so callers size out from SixBitEncodedLength or SixBitDecodedLength.
 */
#include "zarns/sixbit.h"

#include <cstdint>

#include "memmgr.h"

namespace {

inline char ToChar(unsigned v) {
  const char c = char(kSixBitAlphabetStart + (v & 63));
  return c == kSixBitReplaced ? kSixBitReplacement : c;
}

inline unsigned FromChar(char c) {
  if (c == kSixBitReplacement) c = kSixBitReplaced;
  // The & 63 folds any character, even one outside the alphabet, into a six-bit value.
  return unsigned(static_cast<unsigned char>(c) - kSixBitAlphabetStart) & 63;
}

}  // namespace

void Encode6BitInto(const void* bytes, std::size_t n, char* out) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    *out++ = ToChar(b[i] >> 2);
    *out++ = ToChar(((b[i] & 3u) << 4) | (b[i + 1] >> 4));
    *out++ = ToChar(((b[i + 1] & 15u) << 2) | (b[i + 2] >> 6));
    *out++ = ToChar(b[i + 2] & 63u);
  }
  // Leftover bytes: one becomes two characters and two become three, so 5 bytes encode to 7
  // characters.
  if (n - i == 1) {
    *out++ = ToChar(b[i] >> 2);
    *out++ = ToChar((b[i] & 3u) << 4);
  } else if (n - i == 2) {
    *out++ = ToChar(b[i] >> 2);
    *out++ = ToChar(((b[i] & 3u) << 4) | (b[i + 1] >> 4));
    *out++ = ToChar((b[i + 1] & 15u) << 2);
  }
}

void Decode6BitInto(const char* text, std::size_t L, void* out) {
  auto* o = static_cast<unsigned char*>(out);
  std::size_t i = 0;
  for (; i + 4 <= L; i += 4) {
    const unsigned x0 = FromChar(text[i]), x1 = FromChar(text[i + 1]);
    const unsigned x2 = FromChar(text[i + 2]), x3 = FromChar(text[i + 3]);
    *o++ = std::uint8_t((x0 << 2) | (x1 >> 4));
    *o++ = std::uint8_t(((x1 & 15) << 4) | (x2 >> 2));
    *o++ = std::uint8_t(((x2 & 3) << 6) | x3);
  }
  // Tails of two or three characters give one or two bytes; a lone leftover character yields
  // nothing.
  if (L - i >= 2) {
    const unsigned x0 = FromChar(text[i]), x1 = FromChar(text[i + 1]);
    *o++ = std::uint8_t((x0 << 2) | (x1 >> 4));
    if (L - i == 3) *o++ = std::uint8_t(((x1 & 15) << 4) | (FromChar(text[i + 2]) >> 2));
  }
}

void* Convert6Bit(const void* bytes, int length, int* outLength, int direction) {
  // A nonzero direction encodes and zero decodes. Negative lengths, or null input with a positive
  // length, return null.
  if (length < 0 || (length > 0 && !bytes)) return nullptr;
  const std::size_t n = std::size_t(length);
  const std::size_t out = direction ? SixBitEncodedLength(n) : SixBitDecodedLength(n);
  if (out > std::size_t(INT32_MAX)) return nullptr;  // the length must fit its int
  auto* block = static_cast<char*>(MemAllocate(out + 1));
  if (!block) return nullptr;
  if (direction)
    Encode6BitInto(bytes, n, block);
  else
    Decode6BitInto(static_cast<const char*>(bytes), n, block);
  block[out] = 0;
  if (outLength) *outLength = int(out);
  return block;
}
