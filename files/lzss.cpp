#include "zarns/lzss.h"

#include <cstring>

#include "memmgr.h"

namespace {

constexpr int N = kLzssRingSize;
constexpr int F = kLzssMaxMatch;
constexpr int kNil = kLzssNil;
constexpr int kRingBytes = N + F - 1;
constexpr int kMask = N - 1;
constexpr int kTopsSize = 256 * 256;
constexpr int kTopsFrom = 4096;  // input bytes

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
  Left(c->links, kNil) = Right(c->links, kNil) = kNil;
  for (int i = 0; i < N; ++i) c->dad[i] = kNil;
}

inline std::uint64_t Word(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bytes 1 to 8 or 9 to 16 of a string as a number that orders as the bytes
// do (byte 0 chose the tree and is equal).
inline std::uint64_t BigWord(const std::uint8_t* p) { return __builtin_bswap64(Word(p)); }

// The walk can start below the root. Every node whose string starts with
// the same two bytes as the key shares the key's first two bytes and no
// other does, and in a binary search tree the nodes of such a range hang
// below the shallowest of them, which lies on the path to any string of the
// range. The walk from the root to it meets only nodes with a common start
// of one byte, and the first of those (the tree's top) can matter only as a
// match of one byte, which is never used. So `tops` (the encoder's, 65536
// entries) holds for every pair of first bytes the shallowest node of its
// range (low half) and how many nodes the range holds (high half; the node
// is meaningless at 0), and the walk starts there with one byte matched.
// The table is kept exact through every insert, replacement and removal,
// and emptied again at the end of each run.
constexpr std::uint32_t kOneMore = 1u << 16;
inline int TopOf(std::uint32_t entry) { return int(entry & 0xFFFF); }

// An insert walks the string at r down its first byte's tree and finds the
// first node on the way with the longest common start seen (a longer one
// replaces it, an equal one does not), left in matchPos and matchLen. An
// identical string (all F bytes) is replaced by r.
//
// The turns of the walk follow the text and cannot be predicted, so a step
// holds no branch but the exits: the order of key and node comes from
// big-endian words, the common length from the leading zero bytes of their
// difference, the turn and the best match are selects. Each step's compare
// waits for the node's bytes: so while one node is compared, both
// children's bytes are already being read. Every read stays inside the ring
// and its mirror: a missing child (kNil = N) reads the mirror.
//
// A walk is a chain of dependent reads; two walks in different trees are
// independent, so the encoder steps two side by side where it can (a walk
// is stepped from outside, its state in a Walk).
struct Walk {
  std::uint64_t k1, k2, a1, a2;
  unsigned k17;
  int r, p, matchLen, matchPos;
  std::uint32_t* top;
};

// Sets up the walk of r; true when it is already done (r is the only node
// of its tree).
template <bool kTops>
[[gnu::always_inline]] inline bool Begin(lzss_coder* c, Walk& w, int r) {
  static_assert(F == 18, "two words and one byte after the first");
  std::uint16_t* links = c->links;
  const std::uint8_t* ring = c->ring;
  const std::uint8_t* key = &ring[r];
  w.k1 = BigWord(key + 1);
  w.k2 = BigWord(key + 9);
  w.k17 = key[17];
  w.r = r;
  w.matchLen = 0;
  w.matchPos = c->matchPos;
  Left(links, r) = Right(links, r) = kNil;
  int p;
  if (kTops) w.top = &c->tops[key[0] << 8 | key[1]];
  if (kTops && *w.top >= kOneMore) {
    p = TopOf(*w.top);
    *w.top += kOneMore;
    w.matchLen = 1;
  } else {
    if (kTops) *w.top = kOneMore | std::uint32_t(r);
    // A root (N + 1 + byte) is left by its right side only.
    p = N + 1 + key[0];
    if (Right(links, p) == kNil) {
      Right(links, p) = std::uint16_t(r);
      c->dad[r] = std::uint16_t(p);
      return true;
    }
    p = Right(links, p);
  }
  w.p = p;
  w.a1 = BigWord(ring + p + 1);
  w.a2 = BigWord(ring + p + 9);
  return false;
}

// One step of the walk; true when it is done: r hangs as a leaf, or has
// taken the place of its identical string.
template <bool kTops>
[[gnu::always_inline]] inline bool Step(lzss_coder* c, Walk& w) {
  std::uint16_t* links = c->links;
  std::uint16_t* dad = c->dad;
  const std::uint8_t* ring = c->ring;
  const int p = w.p;
  std::uint32_t pair;
  std::memcpy(&pair, links + 2 * p, 4);
  const int left = int(pair & 0xFFFF), right = int(pair >> 16);
  const std::uint64_t l1 = BigWord(ring + left + 1), l2 = BigWord(ring + left + 9);
  const std::uint64_t r1 = BigWord(ring + right + 1), r2 = BigWord(ring + right + 9);
  const std::uint64_t x1 = w.k1 ^ w.a1, x2 = w.k2 ^ w.a2;
  bool greater = (w.k1 > w.a1) | ((x1 == 0) & (w.k2 > w.a2));
  // Common length: 1 + the equal leading bytes of each word in turn.
  const int n1 = __builtin_clzll(x1 | 1) >> 3, n2 = __builtin_clzll(x2 | 1) >> 3;
  int length = 1 + n1 + (-int(x1 == 0) & (1 + n2));
  if ((x1 | x2) == 0) {
    // Bytes 1 to 16 agree: byte 17 decides.
    const unsigned a17 = ring[p + 17];
    if (w.k17 == a17) {
      w.matchLen = F;
      w.matchPos = p;
      // Full match: r replaces the older identical string p, in its place.
      // p leaves the tree (its removal later finds it gone): one node fewer.
      const int r = w.r;
      if (kTops) *w.top = TopOf(*w.top) == p ? *w.top - kOneMore + std::uint32_t(r - p) : *w.top - kOneMore;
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
      return true;
    }
    greater = w.k17 > a17;
    length = 17;
  }
  const bool better = length > w.matchLen;
  w.matchLen = better ? length : w.matchLen;
  w.matchPos = better ? p : w.matchPos;
  // The turn follows the text: masks, not branches.
  const std::uint64_t turn = std::uint64_t(0) - std::uint64_t(greater);
  const int next = int((std::uint64_t(right) & turn) | (std::uint64_t(left) & ~turn));
  if (next == kNil) {
    links[2 * p + int(greater)] = std::uint16_t(w.r);
    dad[w.r] = std::uint16_t(p);
    return true;
  }
  w.p = next;
  w.a1 = (r1 & turn) | (l1 & ~turn);
  w.a2 = (r2 & turn) | (l2 & ~turn);
  return false;
}

// Inserts r alone.
template <bool kTops>
void InsertNode(lzss_coder* c, int r) {
  Walk w;
  if (!Begin<kTops>(c, w, r))
    while (!Step<kTops>(c, w)) {
    }
  c->matchLen = w.matchLen;
  c->matchPos = w.matchPos;
}

// Inserts a and then b, whose first bytes (and so their trees) differ: the
// two walks step side by side. The match left is b's.
template <bool kTops>
void InsertTwo(lzss_coder* c, int a, int b) {
  Walk wa, wb;
  bool doneA = Begin<kTops>(c, wa, a), doneB = Begin<kTops>(c, wb, b);
  while (!doneA && !doneB) {
    doneA = Step<kTops>(c, wa);
    doneB = Step<kTops>(c, wb);
  }
  while (!doneA) doneA = Step<kTops>(c, wa);
  while (!doneB) doneB = Step<kTops>(c, wb);
  c->matchLen = wb.matchLen;
  c->matchPos = wb.matchPos;
}

// Removes node p; the node that takes its place is q: its only child, or
// with two children the greatest of the left ones (q), lifted from the
// right edge of p's left subtree.
template <bool kTops>
void DeleteNode(lzss_coder* c, int p) {
  std::uint16_t* links = c->links;
  std::uint16_t* dad = c->dad;
  const std::uint8_t* ring = c->ring;
  auto lson = [links](int i) -> std::uint16_t& { return Left(links, i); };
  auto rson = [links](int i) -> std::uint16_t& { return Right(links, i); };
  const int parent = dad[p];
  if (parent == kNil) return;
  std::uint32_t* tops = kTops ? c->tops + (ring[p] << 8) : nullptr;
  // Which case comes follows the text: selects stand for the branches
  // where they can. A missing node (kNil) may take the writes of a case
  // that does not apply: its parent slot is scratch, its links are written
  // back unchanged (kNil).
  const int left = lson(p), right = rson(p);
  const bool two = (left != kNil) & (right != kNil);
  int q = left != kNil ? left : right;
  if (two & (rson(left) != kNil)) {
    do q = rson(q);
    while (rson(q) != kNil);
    if (kTops && ring[q + 1] != ring[p + 1]) {
      // q rises above the edge nodes between p and it: if one of them was
      // the shallowest of q's range, q is now.
      std::uint32_t& qTop = tops[ring[q + 1]];
      for (int n = dad[q]; n != p; n = dad[n])
        if (n == TopOf(qTop)) {
          qTop += std::uint32_t(q - n);
          break;
        }
    }
    rson(dad[q]) = lson(q);
    dad[lson(q)] = dad[q];
    lson(q) = std::uint16_t(left);
    dad[left] = std::uint16_t(q);
  }
  rson(q) = two ? std::uint16_t(right) : rson(q);
  dad[two ? right : kNil] = std::uint16_t(q);
  dad[q] = std::uint16_t(parent);
  links[2 * parent + int(rson(parent) == p)] = std::uint16_t(q);
  dad[p] = kNil;
  if (kTops) {
    // p's range now hangs below q, in p's place: its shallowest node is the
    // first on the way down from q that starts with p's two bytes.
    const unsigned b1 = ring[p + 1];
    const std::uint32_t entry = tops[b1] - kOneMore;
    if (entry < kOneMore) {
      tops[b1] = 0;  // the range is empty
    } else if (TopOf(entry) == p) {
      int n = q;
      while (n != kNil && ring[n + 1] != b1) n = ring[n + 1] < b1 ? rson(n) : lson(n);
      tops[b1] = (entry & ~0xFFFFu) | std::uint32_t(n);
    } else {
      tops[b1] = entry;
    }
  }
}

template <bool kFiles, bool kTops>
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
  for (int i = 1; i <= F; ++i) InsertNode<kTops>(c, r - i);
  InsertNode<kTops>(c, r);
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
      DeleteNode<kTops>(c, s);
      ring[s] = std::uint8_t(byte);
      if (s < F - 1) ring[s + N] = std::uint8_t(byte);
      s = (s + 1) & kMask;
      r = (r + 1) & kMask;
      // The next position's removal may come before r's insert when its
      // node is in another tree than r's (or already gone): then r and the
      // next position, when in different trees, are inserted side by side.
      const int r2 = (r + 1) & kMask;
      if (i + 1 < last && ring[r] != ring[r2] && (c->dad[s] == kNil || ring[s] != ring[r]) &&
          GetByte<kFiles>(c, &byte)) {
        DeleteNode<kTops>(c, s);
        ring[s] = std::uint8_t(byte);
        if (s < F - 1) ring[s + N] = std::uint8_t(byte);
        s = (s + 1) & kMask;
        InsertTwo<kTops>(c, r, r2);
        r = r2;
        ++i;
      } else {
        InsertNode<kTops>(c, r);
      }
    }
    // Input ended: drain the look-ahead.
    for (; i < last; ++i) {
      DeleteNode<kTops>(c, s);
      s = (s + 1) & kMask;
      r = (r + 1) & kMask;
      if (--len > 0) InsertNode<kTops>(c, r);
    }
  } while (len > 0);
  if (groupLen > 1)
    for (int i = 0; i < groupLen; ++i) PutByte<kFiles>(c, group[i]);
  // Leave the table empty for the next run: only the pairs of the nodes
  // still in the trees are set.
  if (kTops)
    for (int p = 0; p < N; ++p)
      if (c->dad[p] != kNil) c->tops[ring[p] << 8 | ring[p + 1]] = 0;
}

// The table of range tops is the encoder's alone: taken on the first run
// that is not short, kept with the coder. Without it (short input, no
// memory) the walks start at the roots, to the same output.
bool TakeTops(lzss_coder* c) {
  if (c->tops) return true;
  c->tops = static_cast<std::uint32_t*>(c->allocator.alloc(sizeof(std::uint32_t) * kTopsSize));
  if (!c->tops) return false;
  std::memset(c->tops, 0, sizeof(std::uint32_t) * kTopsSize);
  return true;
}

// Memory to memory, the common case, without the file branches.
void EncodeAny(lzss_coder* c) {
  // Taking the table (256 KiB, zeroed) costs about what encoding a
  // kilobyte does: a short input in a new coder goes without it.
  const bool large = c->inLimit == -1 || c->inLimit >= kTopsFrom;
  const bool tops = c->tops || (large && TakeTops(c));
  if (c->inFile || c->outFile)
    tops ? Encode<true, true>(c) : Encode<true, false>(c);
  else
    tops ? Encode<false, true>(c) : Encode<false, false>(c);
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
  void* blocks[] = {coder->ring, coder->links, coder->dad, coder->tops};
  for (void* b : blocks)
    if (b) coder->allocator.release(b);
  coder->ring = nullptr;
  coder->links = nullptr;
  coder->dad = nullptr;
  coder->tops = nullptr;
}

int lzss_encode_stream(lzss_coder* coder, const void* in, int inLen, void* out, int outCap) {
  return Run(coder, &EncodeAny, in, inLen, out, outCap);
}

int lzss_decode_stream(lzss_coder* coder, const void* in, int inLen, void* out, int outCap) {
  return Run(coder, &Decode, in, inLen, out, outCap);
}
