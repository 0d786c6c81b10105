// The 6-bit text coding of ".vdf" pack members: every 3 bytes become 4
// characters from a run of 64 consecutive character codes, then one character
// of that run is replaced throughout by one from outside it.
//
// Our constants: the run is ';' (0x3B, value 0) to 'z' (0x7A, value 63), so the
// coded text is plain printable ASCII; the backslash (value 33) is replaced by
// '|' so that coded text never holds a path separator or an escape character.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/export.h"

ZARNS_API_BEGIN

constexpr unsigned char kSixBitAlphabetStart = 0x3B;
constexpr char kSixBitReplaced = '\\';
constexpr char kSixBitReplacement = '|';

// Coded length of n bytes: 4 per full group of 3, plus r + 1 for r left over.
constexpr std::size_t SixBitEncodedLength(std::size_t n) {
  return 4 * (n / 3) + (n % 3 ? n % 3 + 1 : 0);
}
// Decoded length of L characters; a last lone character carries no byte.
constexpr std::size_t SixBitDecodedLength(std::size_t L) {
  return 3 * (L / 4) + (L % 4 > 1 ? L % 4 - 1 : 0);
}

// Writes SixBitEncodedLength(n) characters (no terminator).
void Encode6BitInto(const void* bytes, std::size_t n, char* out);
// Writes SixBitDecodedLength(L) bytes. Characters are not validated: one
// outside the alphabet decodes to some byte value.
void Decode6BitInto(const char* text, std::size_t L, void* out);

// Encode6Bit (direction != 0) or Decode6Bit (direction 0) into a new block
// from MemAllocate, one byte longer than its length and zero-terminated; the
// length goes through outLength. Null for a negative length or no memory.
void* Convert6Bit(const void* bytes, int length, int* outLength, int direction);

ZARNS_API_END
