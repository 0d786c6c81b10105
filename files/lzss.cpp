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
inline bool GetByte(lzss_coder* c, int* byte) {
  if (c->inFile) {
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

inline void PutByte(lzss_coder* c, int byte) {
  if (c->outFile)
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

void InitTree(lzss_coder* c) {
  for (int i = N + 1; i <= N + 256; ++i) c->rson[i] = kNil;
  for (int i = 0; i < N; ++i) c->dad[i] = kNil;
}

void InsertNode(lzss_coder* c, int r) {
  std::int32_t* lson = c->lson;
  std::int32_t* rson = c->rson;
  std::int32_t* dad = c->dad;
  const std::uint8_t* ring = c->ring;
  const std::uint8_t* key = &ring[r];
  int cmp = 1;
  int p = N + 1 + key[0];
  rson[r] = lson[r] = kNil;
  c->matchLen = 0;
  for (;;) {
    if (cmp >= 0) {
      if (rson[p] == kNil) {
        rson[p] = r;
        dad[r] = p;
        return;
      }
      p = rson[p];
    } else {
      if (lson[p] == kNil) {
        lson[p] = r;
        dad[r] = p;
        return;
      }
      p = lson[p];
    }
    int i = 1;
    for (; i < F; ++i)
      if ((cmp = int(key[i]) - int(ring[p + i])) != 0) break;
    if (i > c->matchLen) {
      c->matchPos = p;
      c->matchLen = i;
      if (i >= F) break;
    }
  }
  // Full match: r replaces the older identical string p.
  dad[r] = dad[p];
  lson[r] = lson[p];
  rson[r] = rson[p];
  dad[lson[p]] = r;
  dad[rson[p]] = r;
  if (rson[dad[p]] == p)
    rson[dad[p]] = r;
  else
    lson[dad[p]] = r;
  dad[p] = kNil;
}

void DeleteNode(lzss_coder* c, int p) {
  std::int32_t* lson = c->lson;
  std::int32_t* rson = c->rson;
  std::int32_t* dad = c->dad;
  if (dad[p] == kNil) return;
  int q;
  if (rson[p] == kNil) {
    q = lson[p];
  } else if (lson[p] == kNil) {
    q = rson[p];
  } else {
    q = lson[p];
    if (rson[q] != kNil) {
      do q = rson[q];
      while (rson[q] != kNil);
      rson[dad[q]] = lson[q];
      dad[lson[q]] = dad[q];
      lson[q] = lson[p];
      dad[lson[p]] = q;
    }
    rson[q] = rson[p];
    dad[rson[p]] = q;
  }
  dad[q] = dad[p];
  if (rson[dad[p]] == p)
    rson[dad[p]] = q;
  else
    lson[dad[p]] = q;
  dad[p] = kNil;
}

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
  while (len < F && GetByte(c, &byte)) ring[r + len++] = std::uint8_t(byte);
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
      for (int i = 0; i < groupLen; ++i) PutByte(c, group[i]);
      group[0] = 0;
      groupLen = 1;
      mask = 1;
    }
    const int last = c->matchLen;
    int i = 0;
    for (; i < last && GetByte(c, &byte); ++i) {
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
    for (int i = 0; i < groupLen; ++i) PutByte(c, group[i]);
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
  coder->lson = static_cast<std::int32_t*>(allocator.alloc(sizeof(std::int32_t) * (N + 1)));
  coder->rson = static_cast<std::int32_t*>(allocator.alloc(sizeof(std::int32_t) * (N + 257)));
  coder->dad = static_cast<std::int32_t*>(allocator.alloc(sizeof(std::int32_t) * (N + 1)));
  if (coder->ring && coder->lson && coder->rson && coder->dad) return 1;
  lzss_release(coder);
  return 0;
}

void lzss_release(lzss_coder* coder) {
  if (!coder->allocator.release) return;
  void* blocks[] = {coder->ring, coder->lson, coder->rson, coder->dad};
  for (void* b : blocks)
    if (b) coder->allocator.release(b);
  coder->ring = nullptr;
  coder->lson = coder->rson = coder->dad = nullptr;
}

int lzss_encode_stream(lzss_coder* coder, const void* in, int inLen, void* out, int outCap) {
  return Run(coder, &Encode, in, inLen, out, outCap);
}

int lzss_decode_stream(lzss_coder* coder, const void* in, int inLen, void* out, int outCap) {
  return Run(coder, &Decode, in, inLen, out, outCap);
}
