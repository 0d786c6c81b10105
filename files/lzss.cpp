#include "zarns/lzss.h"

#include <cstring>

#include "memmgr.h"

namespace {

constexpr int N = kLzssRingSize;
constexpr int F = kLzssMaxMatch;
constexpr int kNil = kLzssNil;
constexpr int kRingBytes = N + F - 1;
constexpr int kMask = N - 1;

void* HostAlloc(std::size_t size) { return MemAllocate(size); }
void HostFree(void* block) { MemFree(block); }

// Byte source and sink of one run; memory reads stay inside inLimit.
// kFiles: whether either side may be a file; the memory-only coder is
// compiled without those branches.
template <bool kFiles = true>
inline bool GetByte(lzss_coder* c, int* byte) {
  if (kFiles && c->inFile) {
    if (c->inLimit != -1) {
      if (c->inCount >= c->inLimit) return false;
      ++c->inCount;
    }
    int ch = std::getc(c->inFile);
    if (ch == EOF) return false;
    *byte = ch;
    return true;
  }
  if (c->inCount >= c->inLimit) return false;
  ++c->inCount;
  *byte = *c->inPtr++;
  return true;
}

template <bool kFiles = true>
inline void PutByte(lzss_coder* c, int byte) {
  if (kFiles && c->outFile)
    std::putc(byte, c->outFile);
  else if (c->outCount < c->outCap)
    *c->outPtr++ = std::uint8_t(byte);
  // A damaged stream may decode to more than an int can count: the count
  // stops at INT32_MAX instead of overflowing.
  if (c->outCount < INT32_MAX) ++c->outCount;
}

// Every run starts from a ring of spaces, including the look-ahead area and
// the mirror: encoder output is then reproducible, and a reference into
// not-yet-written positions yields spaces, never stale memory.
void ResetRing(lzss_coder* c) { std::memset(c->ring, ' ', kRingBytes); }

// The search tree's links: node i's left and right child sit side by side,
// so one read brings both.
inline std::uint16_t& Left(std::uint16_t* links, int i) { return links[2 * i]; }
inline std::uint16_t& Right(std::uint16_t* links, int i) { return links[2 * i + 1]; }

void InitTree(lzss_coder* c) {
  for (int i = N + 1; i <= N + 256; ++i) Right(c->links, i) = kNil;
  for (int i = 0; i < N; ++i) c->dad[i] = kNil;
}

inline std::uint64_t Word(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Where the F-byte key first differs from a node's string, given bytes 1 to
// 16 of both as two little-endian words each (byte 0 is equal: it chose the
// tree) and their bytes 17: the length of the common start (1 to F, F when
// all agree) and whether the key's byte there is the greater. The byte
// loop's answers eight bytes a step: the lowest differing byte of a
// little-endian word is the first, and byte-swapped words order as the
// bytes do.
struct Mismatch {
  int length;
  bool greater;
};
inline Mismatch Compare(std::uint64_t k1, std::uint64_t k2, std::uint8_t k17, std::uint64_t a1, std::uint64_t a2,
                        std::uint8_t a17) {
  static_assert(F == 18, "two words and one byte after the first");
  if (const std::uint64_t d = k1 ^ a1)
    return {1 + __builtin_ctzll(d) / 8, __builtin_bswap64(k1) > __builtin_bswap64(a1)};
  if (const std::uint64_t d = k2 ^ a2)
    return {9 + __builtin_ctzll(d) / 8, __builtin_bswap64(k2) > __builtin_bswap64(a2)};
  if (k17 != a17) return {17, k17 > a17};
  return {F, false};
}

// Inserts the string at r into its first byte's tree and leaves in matchPos
// and matchLen the first node on the way down with the longest common start
// seen (a longer one replaces it, an equal one does not). An identical
// string (all F bytes) is replaced by r.
//
// The turns of the walk follow the text and cannot be predicted, and each
// step's compare waits for the node's bytes: so while one node is compared,
// both children's bytes are already being read, and the turn is a select.
// Every read stays inside the ring and its mirror: a missing child (kNil =
// N) reads the mirror.
void InsertNode(lzss_coder* c, int r) {
  std::uint16_t* links = c->links;
  std::uint16_t* dad = c->dad;
  const std::uint8_t* ring = c->ring;
  const std::uint8_t* key = &ring[r];
  const std::uint64_t k1 = Word(key + 1), k2 = Word(key + 9);
  const std::uint8_t k17 = key[17];
  Left(links, r) = Right(links, r) = kNil;
  // A root (N + 1 + byte) is left by its right side only.
  int p = N + 1 + key[0];
  if (Right(links, p) == kNil) {
    Right(links, p) = std::uint16_t(r);
    dad[r] = std::uint16_t(p);
    c->matchLen = 0;
    return;
  }
  p = Right(links, p);
  std::uint64_t a1 = Word(ring + p + 1), a2 = Word(ring + p + 9);
  int matchLen = 0, matchPos = c->matchPos;
  for (;;) {
    const int left = Left(links, p), right = Right(links, p);
    const std::uint64_t l1 = Word(ring + left + 1), l2 = Word(ring + left + 9);
    const std::uint64_t r1 = Word(ring + right + 1), r2 = Word(ring + right + 9);
    const Mismatch m = Compare(k1, k2, k17, a1, a2, ring[p + 17]);
    if (m.length > matchLen) {
      matchPos = p;
      matchLen = m.length;
      if (m.length >= F) break;
    }
    // The turn follows the text: masks, not branches.
    const std::uint64_t turn = std::uint64_t(0) - std::uint64_t(m.greater);
    const int next = int((std::uint64_t(right) & turn) | (std::uint64_t(left) & ~turn));
    if (next == kNil) {
      links[2 * p + int(turn & 1)] = std::uint16_t(r);
      dad[r] = std::uint16_t(p);
      c->matchLen = matchLen;
      c->matchPos = matchPos;
      return;
    }
    p = next;
    a1 = (r1 & turn) | (l1 & ~turn);
    a2 = (r2 & turn) | (l2 & ~turn);
  }
  c->matchLen = matchLen;
  c->matchPos = matchPos;
  // Full match: r replaces the older identical string p.
  dad[r] = dad[p];
  Left(links, r) = Left(links, p);
  Right(links, r) = Right(links, p);
  dad[Left(links, p)] = std::uint16_t(r);
  dad[Right(links, p)] = std::uint16_t(r);
  if (Right(links, dad[p]) == p)
    Right(links, dad[p]) = std::uint16_t(r);
  else
    Left(links, dad[p]) = std::uint16_t(r);
  dad[p] = kNil;
}

void DeleteNode(lzss_coder* c, int p) {
  std::uint16_t* links = c->links;
  std::uint16_t* dad = c->dad;
  auto lson = [links](int i) -> std::uint16_t& { return Left(links, i); };
  auto rson = [links](int i) -> std::uint16_t& { return Right(links, i); };
  if (dad[p] == kNil) return;
  int q;
  if (rson(p) == kNil) {
    q = lson(p);
  } else if (lson(p) == kNil) {
    q = rson(p);
  } else {
    q = lson(p);
    if (rson(q) != kNil) {
      do q = rson(q);
      while (rson(q) != kNil);
      rson(dad[q]) = lson(q);
      dad[lson(q)] = dad[q];
      lson(q) = lson(p);
      dad[lson(p)] = std::uint16_t(q);
    }
    rson(q) = rson(p);
    dad[rson(p)] = std::uint16_t(q);
  }
  dad[q] = dad[p];
  if (rson(dad[p]) == p)
    rson(dad[p]) = std::uint16_t(q);
  else
    lson(dad[p]) = std::uint16_t(q);
  dad[p] = kNil;
}

template <bool kFiles>
void Encode(lzss_coder* c) {
  std::uint8_t* ring = c->ring;
  InitTree(c);
  ResetRing(c);
  std::uint8_t group[17];
  group[0] = 0;
  int groupLen = 1;
  std::uint8_t mask = 1;
  int s = 0, r = kLzssStart;
  int len = 0, byte;
  while (len < F && GetByte<kFiles>(c, &byte)) ring[r + len++] = std::uint8_t(byte);
  if (len == 0) return;
  for (int i = 1; i <= F; ++i) InsertNode(c, r - i);
  InsertNode(c, r);
  do {
    if (c->matchLen > len) c->matchLen = len;
    if (c->matchLen <= kLzssThreshold) {
      c->matchLen = 1;
      group[0] |= mask;
      group[groupLen++] = ring[r];
    } else {
      group[groupLen++] = std::uint8_t(c->matchPos);
      group[groupLen++] =
          std::uint8_t(((c->matchPos >> 4) & 0xF0) | (c->matchLen - (kLzssThreshold + 1)));
    }
    mask = std::uint8_t(mask << 1);
    if (mask == 0) {
      for (int i = 0; i < groupLen; ++i) PutByte<kFiles>(c, group[i]);
      group[0] = 0;
      groupLen = 1;
      mask = 1;
    }
    const int last = c->matchLen;
    int i = 0;
    for (; i < last && GetByte<kFiles>(c, &byte); ++i) {
      DeleteNode(c, s);
      ring[s] = std::uint8_t(byte);
      if (s < F - 1) ring[s + N] = std::uint8_t(byte);
      s = (s + 1) & kMask;
      r = (r + 1) & kMask;
      InsertNode(c, r);
    }
    // Input ended: drain the look-ahead.
    for (; i < last; ++i) {
      DeleteNode(c, s);
      s = (s + 1) & kMask;
      r = (r + 1) & kMask;
      if (--len > 0) InsertNode(c, r);
    }
  } while (len > 0);
  if (groupLen > 1)
    for (int i = 0; i < groupLen; ++i) PutByte<kFiles>(c, group[i]);
}

// Memory to memory, the common case, without the file branches.
void EncodeAny(lzss_coder* c) {
  if (c->inFile || c->outFile)
    Encode<true>(c);
  else
    Encode<false>(c);
}

void Decode(lzss_coder* c) {
  std::uint8_t* ring = c->ring;
  ResetRing(c);
  int r = kLzssStart;
  unsigned flags = 0;
  int byte, b1;
  for (;;) {
    flags >>= 1;
    if ((flags & 0x100) == 0) {
      if (!GetByte(c, &byte)) break;
      flags = unsigned(byte) | 0xFF00u;
    }
    if (flags & 1) {
      if (!GetByte(c, &byte)) break;
      PutByte(c, byte);
      ring[r] = std::uint8_t(byte);
      r = (r + 1) & kMask;
    } else {
      if (!GetByte(c, &byte) || !GetByte(c, &b1)) break;
      const int pos = byte | ((b1 & 0xF0) << 4);
      const int count = (b1 & 0x0F) + kLzssThreshold + 1;
      for (int k = 0; k < count; ++k) {
        const std::uint8_t ch = ring[(pos + k) & kMask];
        PutByte(c, ch);
        ring[r] = ch;
        r = (r + 1) & kMask;
      }
    }
  }
}

int Run(lzss_coder* c, void (*body)(lzss_coder*), const void* in, int inLen, void* out, int outCap) {
  c->inPtr = static_cast<const std::uint8_t*>(in);
  c->inLimit = inLen;
  if (!c->inFile && (inLen < 0 || !in)) c->inLimit = 0;
  if (c->inFile && inLen < -1) c->inLimit = 0;
  c->outPtr = static_cast<std::uint8_t*>(out);
  c->outCap = (out && outCap > 0) ? outCap : 0;
  c->inCount = c->outCount = 0;
  if (!c->ring) return c->outFile ? 0 : -1;
  body(c);
  // A negative capacity is exceeded by any output, even none.
  if (!c->outFile && (outCap < 0 || c->outCount > c->outCap)) return -1;
  return c->outCount;
}

}  // namespace

LzssAllocator LzssHostAllocator() { return LzssAllocator{&HostAlloc, &HostFree}; }

int lzss_init(lzss_coder* coder, std::FILE* inFile, std::FILE* outFile, LzssAllocator allocator) {
  std::memset(coder, 0, sizeof *coder);
  coder->inFile = inFile;
  coder->outFile = outFile;
  coder->allocator = allocator;
  coder->ring = static_cast<std::uint8_t*>(allocator.alloc(kRingBytes));
  coder->links = static_cast<std::uint16_t*>(allocator.alloc(sizeof(std::uint16_t) * 2 * (N + 257)));
  coder->dad = static_cast<std::uint16_t*>(allocator.alloc(sizeof(std::uint16_t) * (N + 1)));
  if (coder->ring && coder->links && coder->dad) return 1;
  lzss_release(coder);
  return 0;
}

void lzss_release(lzss_coder* coder) {
  if (!coder->allocator.release) return;
  void* blocks[] = {coder->ring, coder->links, coder->dad};
  for (void* b : blocks)
    if (b) coder->allocator.release(b);
  coder->ring = nullptr;
  coder->links = nullptr;
  coder->dad = nullptr;
}

int lzss_encode_stream(lzss_coder* coder, const void* in, int inLen, void* out, int outCap) {
  return Run(coder, &EncodeAny, in, inLen, out, outCap);
}

int lzss_decode_stream(lzss_coder* coder, const void* in, int inLen, void* out, int outCap) {
  return Run(coder, &Decode, in, inLen, out, outCap);
}
