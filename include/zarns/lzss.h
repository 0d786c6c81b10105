// The library's LZSS coder: 4096-byte window, matches of 3 to 18 bytes found
// with binary search trees, one flag byte (least significant bit first, 1 =
// literal) before every eight items. A reference is two bytes b0, b1:
// position b0 | (b1 & 0xF0) << 4, length (b1 & 0x0F) + 3. No header, no end
// marker. Both sides start with the ring full of spaces and write the first
// byte at position 4078.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zarns/export.h"

ZARNS_API_BEGIN

constexpr int kLzssRingSize = 4096;    // N
constexpr int kLzssMaxMatch = 18;      // F
constexpr int kLzssThreshold = 2;      // longer matches become references
constexpr int kLzssNil = kLzssRingSize;
constexpr int kLzssStart = kLzssRingSize - kLzssMaxMatch;  // 4078

// Where a coder's buffers come from. The default is the host allocator.
struct ZARNS_API LzssAllocator {
  void* (*alloc)(std::size_t size);
  void (*release)(void* block);
};
LzssAllocator LzssHostAllocator();

struct ZARNS_API lzss_coder {
  std::uint8_t* ring;  // 4113 bytes: bytes 4096..4112 repeat 0..16
  std::int32_t matchPos;
  std::int32_t matchLen;
  // The encoder's search tree over the window: node i's left and right
  // child at links[2 i] and links[2 i + 1] (4097 + b is the root of byte b's
  // tree), its parent at dad[i]; kLzssNil for none.
  std::uint16_t* links;  // 2 (N + 257)
  std::uint16_t* dad;    // N + 1
  // The encoder's table of where each pair of first bytes starts in the
  // tree and how many nodes start so (256 x 256), taken on the first
  // encoding run of 4 KiB or more (or from a file); null until then.
  std::uint32_t* tops;
  std::FILE* inFile;
  std::FILE* outFile;
  const std::uint8_t* inPtr;
  std::uint8_t* outPtr;
  std::int32_t inLimit;  // with inFile, -1 means up to the end of the file
  std::int32_t outCap;
  std::int32_t inCount;
  std::int32_t outCount;  // counted also past outCap
  LzssAllocator allocator;
};

// Allocates the ring and the tree; 1, or 0 with nothing held when one cannot
// be had. The encoder takes its table on its first run that is not short
// (without it, it is slower, to the same output).
int lzss_init(lzss_coder* coder, std::FILE* inFile, std::FILE* outFile,
              LzssAllocator allocator = LzssHostAllocator());
void lzss_release(lzss_coder* coder);

// One run each. Input comes from inFile when set (limited to inLen bytes unless
// inLen is -1), else from memory (a negative inLen counts as 0). Output goes to
// outFile when set, else to memory, storing at most outCap bytes. The result is
// the number of output bytes, or -1 when memory output exceeded outCap.
int lzss_encode_stream(lzss_coder* coder, const void* in, int inLen, void* out, int outCap);
int lzss_decode_stream(lzss_coder* coder, const void* in, int inLen, void* out, int outCap);

// The most bytes that stored LZSS bytes can decode to: a 17-byte group gives at
// most 8 x 18 bytes.
constexpr std::uint64_t LzssMaxExpansion(std::uint64_t storedBytes) {
  return (storedBytes + 16) / 17 * 144;
}

ZARNS_API_END
