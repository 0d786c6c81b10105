// The on-disk layout of a store file's pages, as Berkeley DB writes them:
// every page's header, meta pages (B-tree and hash), and the items of data
// pages. The store check reads pages through these names alone, and the
// tests that damage stores write through them, so a field read at the wrong
// place shows in one spot.
#pragma once
#include <cstdint>
#include <type_traits>

#include "platform/le_bytes.h"

namespace zarns::dbfs::pages {

// A little-endian field of type T at byte At of a page or an item.
template <typename T, std::uint32_t At>
struct Field {
  static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                std::is_same_v<T, std::uint32_t>);
  static constexpr std::uint32_t at = At;
  static constexpr std::uint32_t end = At + sizeof(T);
  static T Get(const unsigned char* base) {
    if constexpr (sizeof(T) == 1) return base[At];
    if constexpr (sizeof(T) == 2) return le::Load16(base + At);
    if constexpr (sizeof(T) == 4) return le::Load32(base + At);
  }
  static void Set(unsigned char* base, T value) {
    if constexpr (sizeof(T) == 1) base[At] = value;
    if constexpr (sizeof(T) == 2) le::Store16(base + At, value);
    if constexpr (sizeof(T) == 4) le::Store32(base + At, value);
  }
};

// Page types of the databases a store holds (B-tree and hash, with overflow
// pages and off-page duplicates: sorted ones in a B-tree of duplicate pages,
// unsorted ones in a tree of record-number pages).
enum PageType : std::uint8_t {
  kFreePage = 0,
  kOldHashPage = 2,
  kInternalPage = 3,
  kRecnoInternalPage = 4,
  kLeafPage = 5,
  kRecnoLeafPage = 6,
  kOverflowPage = 7,
  kHashMeta = 8,
  kBtreeMeta = 9,
  kDuplicatePage = 12,
  kHashPage = 13,
};

// Every page's header. The table of item offsets (u16 each) follows it.
namespace header {
// The log sequence number (file, offset): both 0 on a page no log touched.
using LsnFile = Field<std::uint32_t, 0>;
using LsnOffset = Field<std::uint32_t, 4>;
using Number = Field<std::uint32_t, 8>;  // the page's own number
using Prev = Field<std::uint32_t, 12>;
using Next = Field<std::uint32_t, 16>;
using Entries = Field<std::uint16_t, 20>;
// Where the items begin; on an overflow page the bytes it holds.
using ItemsStart = Field<std::uint16_t, 22>;
using Level = Field<std::uint8_t, 24>;  // B-tree pages: 1 for a leaf
// The root internal page of a tree that counts its records (off-page
// duplicates) keeps the tree's count where other pages link back.
using TreeRecords = Prev;
using Type = Field<std::uint8_t, 25>;
// With page checksums the header is longer and holds the sum.
constexpr std::uint32_t kSize = 26, kSummedSize = 32;
using Sum = Field<std::uint32_t, 28>;
}  // namespace header

inline std::uint32_t HeaderSize(bool summed) { return summed ? header::kSummedSize : header::kSize; }
// Where item i of a data page lies.
inline std::uint32_t ItemOffset(const unsigned char* p, bool summed, std::uint32_t i) {
  return le::Load16(p + HeaderSize(summed) + 2 * i);
}
inline void SetItemOffset(unsigned char* p, bool summed, std::uint32_t i, std::uint16_t at) {
  le::Store16(p + HeaderSize(summed) + 2 * i, at);
}

// The first bytes of every meta page (the only ones it uses and sums).
namespace meta {
constexpr std::uint32_t kSize = 512;
using Number = header::Number;
using Magic = Field<std::uint32_t, 12>;
using Version = Field<std::uint32_t, 16>;
using PageSize = Field<std::uint32_t, 20>;
using Encryption = Field<std::uint8_t, 24>;
using Type = header::Type;
using MetaFlags = Field<std::uint8_t, 26>;
using FirstFree = Field<std::uint32_t, 28>;  // page 0: the head of the free list
using LastPage = Field<std::uint32_t, 32>;   // page 0: the file's last page
using Partitions = Field<std::uint32_t, 36>; // read only with a partition flag
using Flags = Field<std::uint32_t, 48>;
using Sum = Field<std::uint32_t, 492>;
// MetaFlags: the pages carry checksums; the table is split in partitions
// (by key ranges, or by a function).
constexpr std::uint8_t kSummed = 1, kPartitionRanges = 2, kPartitionFunction = 4;
}  // namespace meta

namespace btree_meta {
constexpr std::uint32_t kMagic = 0x053162;
using MinKeys = Field<std::uint32_t, 76>;
using Root = Field<std::uint32_t, 88>;
// Flags: duplicates, (page 0) the file names its tables, sorted duplicates.
constexpr std::uint32_t kDups = 0x01, kSubdbs = 0x20, kSorted = 0x40;
}  // namespace btree_meta

namespace hash_meta {
constexpr std::uint32_t kMagic = 0x061561;
using MaxBucket = Field<std::uint32_t, 72>;
using HighMask = Field<std::uint32_t, 76>;
using LowMask = Field<std::uint32_t, 80>;
using FillFactor = Field<std::uint32_t, 84>;
// A hint only: Berkeley DB leaves it 0 in transactional environments.
using Keys = Field<std::uint32_t, 88>;
// The table's hash of a check key; Berkeley DB 5.3 reads the table with its
// default hash (KeyHash) whatever this holds.
using CheckHash = Field<std::uint32_t, 92>;
// The page of bucket b of range k (2^(k-1) <= b < 2^k; bucket 0 in range
// 0) is b + spares[k].
constexpr std::uint32_t kSparesAt = 96, kSpares = 32;
inline std::uint32_t Spare(const unsigned char* p, int k) { return le::Load32(p + kSparesAt + 4 * std::uint32_t(k)); }
constexpr std::uint32_t kDups = 0x01, kSubdbs = 0x02, kSorted = 0x04;
}  // namespace hash_meta

// An item of a B-tree leaf, a duplicate page or a record-number leaf: bytes,
// or a reference.
namespace leaf_item {
using Length = Field<std::uint16_t, 0>;  // bytes held
using Type = Field<std::uint8_t, 2>;     // low 7 bits; the top bit marks a deleted item
constexpr std::uint32_t kBytesAt = 3;
constexpr std::uint32_t kReferenceSize = 12;  // an overflow record or a duplicate tree
}  // namespace leaf_item
constexpr std::uint8_t kItemTypeMask = 0x7F;
// Item types of B-tree pages.
constexpr std::uint8_t kKeyData = 1, kDuplicateTree = 2, kOverflowItem = 3;

// A reference item (B-tree leaf, or the key of an internal item): the
// first page of an overflow record and its length, or a duplicate tree's
// root.
namespace reference {
using Page = Field<std::uint32_t, 4>;
using Length = Field<std::uint32_t, 8>;
}  // namespace reference

// An item of an internal page: a child, the records under it (kept in
// off-page duplicate trees) and its key (bytes or a reference).
namespace internal_item {
using KeyLength = Field<std::uint16_t, 0>;
using Type = Field<std::uint8_t, 2>;
using Child = Field<std::uint32_t, 4>;
using Records = Field<std::uint32_t, 8>;
constexpr std::uint32_t kKeyAt = 12;
constexpr std::uint32_t kSize = 12;  // without its key
}  // namespace internal_item

// An item of a record-number internal page: a child and its records.
namespace recno_item {
using Child = Field<std::uint32_t, 0>;
using Records = Field<std::uint32_t, 4>;
constexpr std::uint32_t kSize = 8;
}  // namespace recno_item

// An item of a hash page: its type, then the bytes, or a reference.
namespace hash_item {
using Type = Field<std::uint8_t, 0>;
using Page = Field<std::uint32_t, 4>;
using Length = Field<std::uint32_t, 8>;
constexpr std::uint32_t kOverflowSize = 12, kDuplicateTreeSize = 8;
}  // namespace hash_item
// Item types of hash pages.
constexpr std::uint8_t kHashData = 1, kHashDuplicates = 2, kHashOverflow = 3, kHashDuplicateTree = 4;

// Berkeley DB's default hash of a key.
inline std::uint32_t KeyHash(const void* key, std::uint32_t length) {
  const auto* k = static_cast<const unsigned char*>(key);
  std::uint32_t h = 0;
  for (std::uint32_t i = 0; i < length; ++i) h = (h * 16777619u) ^ k[i];
  return h;
}

// The range of buckets that holds a bucket: ceil(log2(bucket + 1)), so range
// k holds buckets 2^(k-1) to 2^k - 1 (range 0 bucket 0), whose pages lie at
// bucket + spares[k].
inline int BucketRange(std::uint64_t bucket) {
  int k = 0;
  while ((std::uint64_t(1) << k) < bucket + 1) ++k;
  return k;
}

// The bucket of a hash: within the table's high mask, folded back into the
// low half while that bucket does not exist yet.
inline std::uint32_t BucketOf(std::uint32_t hash, std::uint32_t maxBucket, std::uint32_t highMask,
                              std::uint32_t lowMask) {
  const std::uint32_t bucket = hash & highMask;
  return bucket > maxBucket ? bucket & lowMask : bucket;
}

}  // namespace zarns::dbfs::pages
