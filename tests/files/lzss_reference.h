// The LZSS encoder as first written (a byte-by-byte compare over a binary
// tree of 32-bit links), kept as the model the library's encoder must match
// byte for byte. Memory to memory only.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "zarns/lzss.h"

namespace zarns::test {

// A reference LZSS encoder: a ring of N bytes, a look-ahead of F bytes, and a binary search tree
// of ring positions keyed on the F bytes that start at each position.
class ReferenceLzss {
 public:
  // All state is reset on each call, so one object can encode many inputs. The ring starts as
  // spaces, so early references can point at bytes that were never written.
  std::vector<std::uint8_t> Encode(const std::uint8_t* in, std::size_t size) {
    out_.clear();
    in_ = in;
    size_ = size;
    at_ = 0;
    std::memset(ring_, ' ', sizeof ring_);
    // rson_[N+1..N+256] are 256 tree roots, one for each possible first byte; dad_ == kNil marks a
    // position as not in any tree.
    for (int i = N + 1; i <= N + 256; ++i) rson_[i] = kNil;
    for (int i = 0; i < N; ++i) dad_[i] = kNil;
    std::uint8_t group[17];
    group[0] = 0;
    int groupLen = 1;
    std::uint8_t mask = 1;
    // s is the oldest ring position and r is the start of the look-ahead, which occupies the last
    // F bytes of the ring.
    int s = 0, r = N - F;
    int len = 0, byte;
    while (len < F && Get(&byte)) ring_[r + len++] = std::uint8_t(byte);
    if (len == 0) return out_;
    // The F all-space strings before r are inserted so that input starting with spaces can match
    // them at once.
    for (int i = 1; i <= F; ++i) Insert(r - i);
    Insert(r);
    do {
      if (matchLen_ > len) matchLen_ = len;
      // A match no longer than kLzssThreshold is written as a literal, and its flag bit is set to
      // 1.
      if (matchLen_ <= kLzssThreshold) {
        matchLen_ = 1;
        group[0] |= mask;
        group[groupLen++] = ring_[r];
      } else {
        group[groupLen++] = std::uint8_t(matchPos_);
        // The second byte holds bits 8 to 11 of the position in its high nibble and the length
        // minus (kLzssThreshold + 1) in its low nibble.
        group[groupLen++] = std::uint8_t(((matchPos_ >> 4) & 0xF0) | (matchLen_ - (kLzssThreshold + 1)));
      }
      mask = std::uint8_t(mask << 1);
      // After eight items the group is full: one flag byte plus at most 16 bytes, hence group[17].
      if (mask == 0) {
        out_.insert(out_.end(), group, group + groupLen);
        group[0] = 0;
        groupLen = 1;
        mask = 1;
      }
      const int last = matchLen_;
      int i = 0;
      for (; i < last && Get(&byte); ++i) {
        Delete(s);
        ring_[s] = std::uint8_t(byte);
        // The first F-1 bytes are copied again past N, so Insert can compare ring_[p + i] without
        // wrapping.
        if (s < F - 1) ring_[s + N] = std::uint8_t(byte);
        s = (s + 1) & (N - 1);
        r = (r + 1) & (N - 1);
        Insert(r);
      }
      // Once the input ends, the window keeps sliding and len shrinks until the look-ahead is
      // empty.
      for (; i < last; ++i) {
        Delete(s);
        s = (s + 1) & (N - 1);
        r = (r + 1) & (N - 1);
        if (--len > 0) Insert(r);
      }
    } while (len > 0);
    if (groupLen > 1) out_.insert(out_.end(), group, group + groupLen);
    return out_;
  }

 private:
  static constexpr int N = kLzssRingSize, F = kLzssMaxMatch, kNil = kLzssNil;

  bool Get(int* byte) {
    if (at_ >= size_) return false;
    *byte = in_[at_++];
    return true;
  }

  void Insert(int r) {
    const std::uint8_t* key = &ring_[r];
    int cmp = 1;
    int p = N + 1 + key[0];
    rson_[r] = lson_[r] = kNil;
    matchLen_ = 0;
    for (;;) {
      if (cmp >= 0) {
        if (rson_[p] == kNil) {
          rson_[p] = r;
          dad_[r] = p;
          return;
        }
        p = rson_[p];
      } else {
        if (lson_[p] == kNil) {
          lson_[p] = r;
          dad_[r] = p;
          return;
        }
        p = lson_[p];
      }
      int i = 1;
      for (; i < F; ++i)
        if ((cmp = int(key[i]) - int(ring_[p + i])) != 0) break;
      if (i > matchLen_) {
        matchPos_ = p;
        matchLen_ = i;
        // On a match of the full F bytes, the older node p is replaced in the tree by r, as the
        // lines below show.
        if (i >= F) break;
      }
    }
    dad_[r] = dad_[p];
    lson_[r] = lson_[p];
    rson_[r] = rson_[p];
    dad_[lson_[p]] = r;
    dad_[rson_[p]] = r;
    if (rson_[dad_[p]] == p)
      rson_[dad_[p]] = r;
    else
      lson_[dad_[p]] = r;
    dad_[p] = kNil;
  }

  void Delete(int p) {
    if (dad_[p] == kNil) return;
    int q;
    if (rson_[p] == kNil) {
      q = lson_[p];
    } else if (lson_[p] == kNil) {
      q = rson_[p];
    } else {
      // With two children, p is replaced by the rightmost node of its left subtree.
      q = lson_[p];
      if (rson_[q] != kNil) {
        do q = rson_[q];
        while (rson_[q] != kNil);
        rson_[dad_[q]] = lson_[q];
        dad_[lson_[q]] = dad_[q];
        lson_[q] = lson_[p];
        dad_[lson_[p]] = q;
      }
      rson_[q] = rson_[p];
      dad_[rson_[p]] = q;
    }
    dad_[q] = dad_[p];
    if (rson_[dad_[p]] == p)
      rson_[dad_[p]] = q;
    else
      lson_[dad_[p]] = q;
    dad_[p] = kNil;
  }

  std::uint8_t ring_[N + F - 1];
  int lson_[N + 1], rson_[N + 257], dad_[N + 1];
  int matchPos_ = 0, matchLen_ = 0;
  const std::uint8_t* in_ = nullptr;
  std::size_t size_ = 0, at_ = 0;
  std::vector<std::uint8_t> out_;
};

}  // namespace zarns::test
