// The walk over a store file's pages. Berkeley DB trusts the pages it reads:
// a page zeroed or overwritten, a file cut short or links between pages that
// go round send it past its buffers or round a loop of pages for ever.
//
// The file is read once, front to back, in big chunks. Each page must carry
// its own number, a known type and an item table that lies on the page, meta
// pages their magic, version and page size, and in a store written with page
// checksums every page its checksum (a checksum shows that a page is as its
// writer wrote it, not that the writer linked it soundly). Of each page only
// a small record stays in memory: type, level, its chain links, and the pages
// its items point at (children, overflow records, off-page duplicates).
//
// Then the links are followed in memory, from the file's header through the
// table of databases to every database's tree or hash buckets: each page is
// reached at most once (an overflow record as often as its own count of
// references says), every link stays in the file and meets a page of the
// type and level it expects, and the leaves of each tree are chained in the
// tree's own order, so no chain goes round or strays into another tree. The
// free list is followed the same way.
#include "files/dbfs_pagewalk.h"

#include <algorithm>
#include <cstring>

#include "files/dbfs_internal.h"
#include "files/dbfs_verify.h"
#include "platform/file_io.h"
#include "platform/le_bytes.h"

namespace zarns::dbfs {
namespace {

namespace fio = zarns::fio;
namespace le = zarns::le;

// Page types the store's databases are made of (B-tree and hash, with
// overflow pages and off-page duplicates).
enum PageType : std::uint8_t {
  kFreePage = 0,
  kOldHashPage = 2,
  kInternalPage = 3,
  kLeafPage = 5,
  kOverflowPage = 7,
  kHashMeta = 8,
  kBtreeMeta = 9,
  kDuplicatePage = 12,
  kHashPage = 13,
  kZeroedPage = 0xFF,  // (records only: a page never written)
};
// Item types of B-tree pages and of hash pages.
constexpr std::uint8_t kKeyData = 1, kDuplicateTree = 2, kOverflowItem = 3;
constexpr std::uint8_t kHashData = 1, kHashDuplicates = 2, kHashOverflow = 3, kHashDuplicateTree = 4;
constexpr std::uint32_t kBtreeMagic = 0x053162;
constexpr std::uint32_t kHashMagic = 0x061561;
// Meta flags: the table keeps duplicates (sorted); page 0 names the file's
// tables. Any other flag (record numbers, compression...) makes a table the
// store never holds: Berkeley DB would read its pages by other rules.
constexpr std::uint32_t kBtreeDups = 0x01, kBtreeSubdbs = 0x20, kBtreeSorted = 0x40;
constexpr std::uint32_t kHashDups = 0x01, kHashSubdbs = 0x02, kHashSorted = 0x04;
// A meta page uses (and sums) its first 512 bytes only.
constexpr std::uint32_t kMetaSize = 512;
constexpr std::uint32_t kMetaSumAt = 492;
constexpr std::uint32_t kPageSumAt = 28;
constexpr std::uint8_t kMetaSummed = 1;  // meta flag: the pages carry checksums
constexpr int kLeafLevel = 1;

constexpr std::size_t kChunk = std::size_t(1) << 20;

struct HashMeta {
  std::uint64_t page;
  std::uint32_t maxBucket, highMask, lowMask, keys, charKey;
  std::uint32_t spares[32];
};

// Record flags: the table keeps duplicates (meta pages); the page holds
// duplicates on the page (data pages).
constexpr std::uint8_t kDupsAllowed = 1, kOnPageDups = 2;

// What stays of a page after the read.
struct PageRecord {
  std::uint32_t prev, next;
  // Overflow page: its bytes, and on a chain's first page after the walk the
  // chain's length. B-tree meta: the root. Hash meta: its HashMeta. (Page 0
  // keeps the first free page in next.)
  std::uint32_t aux;
  std::uint32_t linksEnd;  // page p's links: [linksEnd of p - 1, linksEnd of p)
  std::uint16_t entries;   // overflow page: the chain's count of references
  std::uint8_t type, level, flags;
  std::uint16_t uses;  // times the link walk reached the page
};

enum class LinkKind : std::uint8_t { kChild, kOverflow, kDuplicates };
struct Link {
  std::uint32_t page, length;  // length: of an overflow record
  LinkKind kind;
};

bool SumMatches(const unsigned char* p, std::uint32_t length, std::uint32_t sumAt) {
  return PageSum(p, length, sumAt) == le::Load32(p + sumAt);
}

// Berkeley DB's default hash of a key (which bucket of "config" holds it).
std::uint32_t KeyHash(const char* key) {
  std::uint32_t h = 0;
  for (; *key; ++key) h = (h ^ std::uint8_t(*key)) * 16777619u;
  return h;
}

bool AllZero(const unsigned char* p, std::uint32_t length) {
  for (std::uint32_t i = 0; i < length; ++i)
    if (p[i]) return false;
  return true;
}

std::uint32_t Header(bool summed) { return summed ? 32 : 26; }

// A data page's table of item offsets lies between its header and its
// items, and each item ends on the page (a hash item ends where the one
// before it in the table begins); an overflow page holds no more than fits
// after its header. (Berkeley DB's verifier keeps memory it took for a page
// whose table points outside it.) A 64 KiB page without items stores its
// item start 65536 as 0.
bool LayoutFits(const unsigned char* p, std::uint32_t pageSize, std::uint8_t type, bool summed) {
  const std::uint32_t header = Header(summed);
  const std::uint32_t entries = le::Load16(p + 20);
  std::uint32_t itemsAt = le::Load16(p + 22);
  if (type == kFreePage) return true;
  if (type == kOverflowPage) return header + itemsAt <= pageSize;
  if (itemsAt == 0 && pageSize == 65536) itemsAt = 65536;
  if (header + 2 * entries > itemsAt || itemsAt > pageSize) return false;
  const bool hash = type == kHashPage || type == kOldHashPage;
  std::uint32_t end = pageSize;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t at = le::Load16(p + header + 2 * i);
    const bool leaf = type == kLeafPage || type == kDuplicatePage;
    const std::uint32_t least = type == kInternalPage ? 12 : leaf ? 3 : 1;
    if (at < itemsAt || at + least > pageSize) return false;
    std::uint32_t size = 0;
    if (type == kInternalPage)
      size = 12 + le::Load16(p + at);  // length, type, pad, child page, record count, key
    else if (leaf)
      size = (p[at + 2] & 0x7F) == kKeyData ? 3 + le::Load16(p + at) : 12;  // bytes, or a reference
    if (at + size > pageSize) return false;
    if (hash) {
      if (at >= end) return false;
      end = at;
    }
  }
  return true;
}

// On-page duplicates of a hash item: lengths before and after each datum.
bool DuplicatesFit(const unsigned char* p, std::uint32_t at, std::uint32_t end) {
  for (std::uint32_t i = at + 1; i < end;) {
    if (i + 2 > end) return false;
    const std::uint32_t n = le::Load16(p + i);
    if (i + 4 + n > end || le::Load16(p + i + 2 + n) != n) return false;
    i += 4 + n;
  }
  return true;
}

// A list that grows through the store's allocator (what the walk gathers
// grows with the file: links, zeroed pages, hash tables). Add fails when
// memory runs out.
template <typename T>
class GrowingList {
 public:
  GrowingList() = default;
  GrowingList(const GrowingList&) = delete;
  GrowingList& operator=(const GrowingList&) = delete;
  ~GrowingList() { Free(items_); }
  bool Add(const T& item) {
    if (count_ == capacity_) {
      const std::size_t grown = capacity_ ? capacity_ * 2 : 4096 / sizeof(T) + 1;
      if (grown > 0xFFFFFFFFu) return false;
      auto* more = static_cast<T*>(Realloc(items_, grown * sizeof(T)));
      if (!more) return false;
      items_ = more;
      capacity_ = grown;
    }
    items_[count_++] = item;
    return true;
  }
  std::uint32_t count() const { return std::uint32_t(count_); }
  const T* data() const { return items_; }
  const T& operator[](std::size_t i) const { return items_[i]; }

 private:
  T* items_ = nullptr;
  std::size_t count_ = 0, capacity_ = 0;
};

// The links a data page's items hold, appended to links (the layout already
// found to fit); null, or what is wrong with the items.
class LinkList {
 public:
  bool Add(std::uint32_t page, std::uint32_t length, LinkKind kind) { return list_.Add(Link{page, length, kind}); }
  std::uint32_t count() const { return list_.count(); }
  const Link* data() const { return list_.data(); }

 private:
  GrowingList<Link> list_;
};

const char kNoMemory[] = "(no memory)";

const char* CollectLinks(const unsigned char* p, std::uint32_t pageSize, std::uint8_t type, bool summed,
                         PageRecord* record, LinkList* links) {
  const std::uint32_t header = Header(summed);
  const std::uint32_t entries = le::Load16(p + 20);
  const bool hash = type == kHashPage || type == kOldHashPage;
  if ((type == kLeafPage || hash) && entries % 2 != 0) return "key without its data";
  std::uint32_t end = pageSize;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t at = le::Load16(p + header + 2 * i);
    const bool key = (type == kLeafPage || hash) && i % 2 == 0;
    bool added = true;
    if (hash) {
      const std::uint32_t length = end - at;
      end = at;
      const std::uint8_t t = p[at];
      if (t == kHashOverflow) {
        if (length < 12) return "item cut short";
        added = links->Add(le::Load32(p + at + 4), le::Load32(p + at + 8), LinkKind::kOverflow);
      } else if (key ? t != kHashData : t == kHashDuplicateTree) {
        if (key) return "unknown item type";
        if (length < 8) return "item cut short";
        added = links->Add(le::Load32(p + at + 4), 0, LinkKind::kDuplicates);
      } else if (t == kHashDuplicates) {
        if (!DuplicatesFit(p, at, at + length)) return "duplicates off their item";
        record->flags |= kOnPageDups;
      } else if (t != kHashData) {
        return "unknown item type";
      }
    } else if (type == kInternalPage) {
      const std::uint8_t t = p[at + 2] & 0x7F;
      added = links->Add(le::Load32(p + at + 4), 0, LinkKind::kChild);
      if (t == kOverflowItem) {
        if (le::Load16(p + at) < 12) return "item cut short";
        added = added && links->Add(le::Load32(p + at + 16), le::Load32(p + at + 20), LinkKind::kOverflow);
      } else if (t != kKeyData) {
        return "unknown item type";
      }
    } else {
      // A key shared by the pairs that follow it: duplicates on the page.
      if (key && i >= 2 && at == le::Load16(p + header + 2 * (i - 2))) {
        record->flags |= kOnPageDups;
        continue;
      }
      const std::uint8_t t = p[at + 2] & 0x7F;
      if (t == kOverflowItem) {
        added = links->Add(le::Load32(p + at + 4), le::Load32(p + at + 8), LinkKind::kOverflow);
      } else if (t == kDuplicateTree && type == kLeafPage && !key) {
        added = links->Add(le::Load32(p + at + 4), 0, LinkKind::kDuplicates);
      } else if (t != kKeyData) {
        return "unknown item type";
      }
    }
    if (!added) return kNoMemory;
  }
  return nullptr;
}

// A meta page (the first kMetaSize bytes): null when sound, else what is not.
const char* MetaProblem(const unsigned char* p, std::uint32_t pageSize, bool summed) {
  const std::uint8_t type = p[25];
  const std::uint32_t magic = le::Load32(p + 12), version = le::Load32(p + 16);
  if (type == kBtreeMeta ? magic != kBtreeMagic || version < 8 || version > 9
                         : magic != kHashMagic || version < 7 || version > 9)
    return "meta page of unknown kind";
  if (le::Load32(p + 20) != pageSize) return "meta page of another page size";
  if (p[24] != 0) return "encrypted meta page";
  if (((p[26] & kMetaSummed) != 0) != summed) return "checksums on some pages only";
  if (summed && !SumMatches(p, kMetaSize, kMetaSumAt)) return "wrong meta page checksum";
  const std::uint32_t known =
      type == kBtreeMeta ? kBtreeDups | kBtreeSubdbs | kBtreeSorted : kHashDups | kHashSubdbs | kHashSorted;
  if ((le::Load32(p + 48) & ~known) != 0) return "table of a kind the store never holds";
  if (type == kBtreeMeta) {
    // Berkeley DB divides the page by the least keys a page holds.
    const std::uint32_t minKeys = le::Load32(p + 76);
    if (minKeys < 2 || minKeys > (pageSize - Header(summed)) / 32) return "meta page with impossible fields";
  } else {
    // Every bucket a key can hash to is one of the table's.
    const std::uint32_t high = le::Load32(p + 76), low = le::Load32(p + 80), maxBucket = le::Load32(p + 72);
    if ((high & (high + 1)) != 0 || low != high >> 1 || maxBucket > high || maxBucket < low)
      return "meta page with impossible fields";
  }
  return nullptr;
}

HashMeta ReadHashMeta(const unsigned char* p, std::uint64_t page) {
  HashMeta m;
  m.page = page;
  m.maxBucket = le::Load32(p + 72);
  m.highMask = le::Load32(p + 76);
  m.lowMask = le::Load32(p + 80);
  m.keys = le::Load32(p + 88);
  m.charKey = le::Load32(p + 92);
  for (int i = 0; i < 32; ++i) m.spares[i] = le::Load32(p + 96 + 4 * i);
  return m;
}

// The page that holds a bucket of a hash table (off the file: ~0).
std::uint64_t BucketPage(const HashMeta& m, std::uint64_t bucket) {
  int spare = 0;  // ceil(log2(bucket + 1))
  while ((std::uint64_t(1) << spare) < bucket + 1) ++spare;
  return spare < 32 ? bucket + m.spares[spare] : ~std::uint64_t(0);
}

// A zeroed page is an empty hash bucket that was never written, or damage.
// The bucket that holds the format word must have been written, unless the
// table says it holds no key at all. When Berkeley DB doubles a table it
// takes pages for every bucket of the new range at once and writes only
// those in use: the pages of buckets above the last one, up to the end of
// its range, may stay zero. Every loop here is bounded by the number of
// pages.
const char* ZeroPageProblem(std::uint64_t page, const HashMeta* metas, std::uint32_t metaCount,
                            std::uint64_t pages) {
  for (std::uint32_t t = 0; t < metaCount; ++t) {
    const HashMeta& m = metas[t];
    if (m.maxBucket >= pages) continue;
    // The hash is Berkeley DB's default one when it gives the check key's value.
    const bool knownHash = m.charKey == KeyHash("%$sniglet^&");
    std::uint32_t formatBucket = KeyHash("format") & m.highMask;
    if (formatBucket > m.maxBucket) formatBucket &= m.lowMask;
    // Buckets 2^(k-1) to 2^k - 1 lie at bucket + spares[k] (bucket 0 at
    // spares[0]); the range that holds the last bucket is the last one.
    int last = 0;
    while ((std::uint64_t(1) << last) < std::uint64_t(m.maxBucket) + 1) ++last;
    for (int k = 0; k <= last && k < 32; ++k) {
      const std::uint64_t least = k == 0 ? 0 : std::uint64_t(1) << (k - 1), most = (std::uint64_t(1) << k) - 1;
      if (page < m.spares[k]) continue;
      const std::uint64_t bucket = page - m.spares[k];
      if (bucket < least || bucket > most) continue;
      if (bucket > m.maxBucket) return nullptr;  // taken with its range, not in use yet
      if (m.keys == 0 || (knownHash && bucket != formatBucket)) return nullptr;
      return "zeroed hash bucket";
    }
  }
  return "zeroed";
}

// The checks of one page read whole (not a meta page, not zeroed): null
// when it is sound, else what is not.
const char* DataPageProblem(const unsigned char* p, std::uint32_t pageSize, bool summed) {
  const std::uint8_t type = p[25];
  if (type != kFreePage && type != kOldHashPage && type != kInternalPage && type != kLeafPage &&
      type != kOverflowPage && type != kDuplicatePage && type != kHashPage)
    return "unknown page type";
  if (summed && !SumMatches(p, pageSize, kPageSumAt)) return "wrong checksum";
  if (!LayoutFits(p, pageSize, type, summed)) return "item table off the page";
  return nullptr;
}

// The second half: the links, followed in memory.
class LinkWalk {
 public:
  LinkWalk(int fd, std::uint32_t pageSize, bool summed, std::uint64_t pages, PageRecord* records, const Link* links,
           const HashMeta* hashMetas, Finding* found)
      : fd_(fd),
        pageSize_(pageSize),
        summed_(summed),
        pages_(pages),
        records_(records),
        links_(links),
        hashMetas_(hashMetas),
        found_(found) {}

  bool Run() {
    records_[0].uses = 1;
    const PageRecord& head = records_[0];
    const bool ok =
        head.type == kBtreeMeta && (head.flags & kMaster) ? Tree(0, head.aux, kLeafPage, false, true) : Table(0);
    return ok && FreeList();
  }

  // Record flag of page 0: it names the file's tables.
  static constexpr std::uint8_t kMaster = 4;

 private:
  bool Fail(const char* what, std::uint64_t page) {
    *found_ = Finding{what, page};
    return false;
  }
  const Link* LinksOf(std::uint64_t page) const { return links_ + (page ? records_[page - 1].linksEnd : 0); }
  const Link* LinksEnd(std::uint64_t page) const { return links_ + records_[page].linksEnd; }

  // Takes the first reach of a page from `from`.
  bool Reach(std::uint64_t page, std::uint64_t from) {
    if (page == 0 || page >= pages_) return Fail("link off the file", from);
    if (records_[page].uses != 0) return Fail("page reached twice", page);
    records_[page].uses = 1;
    return true;
  }

  // A database named by the table of databases (or page 0 itself).
  bool Table(std::uint64_t meta) {
    const PageRecord& r = records_[meta];
    if (r.type == kBtreeMeta) return Tree(meta, r.aux, kLeafPage, (r.flags & kDupsAllowed) != 0, false);
    if (r.type == kHashMeta) return Hash(meta);
    return Fail("table of databases names no table", meta);
  }

  // An overflow record of length bytes from `from`: a chain of overflow
  // pages, entered at its head, as long as the record.
  bool Overflow(std::uint32_t head, std::uint32_t length, std::uint64_t from) {
    if (head == 0 || head >= pages_) return Fail("link off the file", from);
    PageRecord& h = records_[head];
    if (h.type != kOverflowPage) return Fail("overflow record on a page of another type", from);
    if (h.uses != 0) {
      // A record some items share (its count says how many).
      if (h.prev != 0 || h.uses >= h.entries || h.aux != length) return Fail("page reached twice", head);
      ++h.uses;
      return true;
    }
    if (h.prev != 0) return Fail("overflow record entered in the middle", from);
    h.uses = 1;
    std::uint64_t total = 0, previous = 0;
    for (std::uint64_t page = head; page != 0; previous = page, page = records_[page].next) {
      if (previous != 0 && !Reach(page, previous)) return false;
      const PageRecord& r = records_[page];
      if (r.type != kOverflowPage || r.prev != previous) return Fail("overflow chain broken", page);
      total += r.aux;
      if (total > length) return Fail("overflow chain longer than its record", page);
    }
    if (total != length) return Fail("overflow chain shorter than its record", head);
    h.aux = length;
    return true;
  }

  // What the items of a leaf or a hash page point at: overflow records and
  // trees of duplicates (in a table that keeps duplicates).
  bool Items(std::uint64_t page, bool dups) {
    if ((records_[page].flags & kOnPageDups) && !dups) return Fail("duplicates in a table without them", page);
    for (const Link* l = LinksOf(page); l != LinksEnd(page); ++l) {
      if (l->kind == LinkKind::kOverflow && !Overflow(l->page, l->length, page)) return false;
      if (l->kind == LinkKind::kDuplicates && (!dups ? Fail("duplicates in a table without them", page)
                                                     : !Tree(page, l->page, kDuplicatePage, false, false)))
        return false;
    }
    return true;
  }

  // A B-tree from its root: each level one below its parent, internal pages
  // above leaves of leafType, the leaves chained in the tree's order. The
  // table of databases (master) names a table in each of its leaves' data.
  bool Tree(std::uint64_t from, std::uint64_t root, std::uint8_t leafType, bool dups, bool master) {
    if (!Reach(root, from)) return false;
    const PageRecord& top = records_[root];
    if (!(top.type == leafType && top.level == kLeafLevel) && !(top.type == kInternalPage && top.level > kLeafLevel))
      return Fail("tree root of the wrong type", root);
    struct Frame {
      std::uint64_t page;
      const Link* at;
    } stack[256];
    int depth = 0;
    stack[0] = Frame{root, LinksOf(root)};
    std::uint64_t lastLeaf = 0;
    while (depth >= 0) {
      Frame& f = stack[depth];
      const PageRecord& r = records_[f.page];
      if (r.type == kInternalPage) {
        if (f.at == LinksOf(f.page) && f.at == LinksEnd(f.page)) return Fail("internal page without children", f.page);
        if (f.at == LinksEnd(f.page)) {
          --depth;
          continue;
        }
        const Link& link = *f.at++;
        if (link.kind == LinkKind::kOverflow) {
          if (!Overflow(link.page, link.length, f.page)) return false;
          continue;
        }
        if (!Reach(link.page, f.page)) return false;
        const PageRecord& c = records_[link.page];
        const bool fits = r.level - 1 == kLeafLevel ? c.type == leafType && c.level == kLeafLevel
                                                    : c.type == kInternalPage && c.level == r.level - 1;
        if (!fits) return Fail("child of the wrong type or level", link.page);
        stack[++depth] = Frame{link.page, LinksOf(link.page)};
        continue;
      }
      if (r.prev != lastLeaf || (lastLeaf != 0 && records_[lastLeaf].next != f.page))
        return Fail("leaf chain out of the tree's order", lastLeaf ? lastLeaf : f.page);
      if (!Items(f.page, dups) || (master && !Tables(f.page))) return false;
      lastLeaf = f.page;
      --depth;
    }
    if (records_[lastLeaf].next != 0) return Fail("leaf chain out of the tree's order", lastLeaf);
    return true;
  }

  // The tables a leaf of the table of databases names: each datum the page
  // number of a meta page (most significant byte first). Read again from
  // the file (a page or two).
  bool Tables(std::uint64_t leaf) {
    auto* p = static_cast<unsigned char*>(Malloc(pageSize_));
    if (!p) return Fail(kNoMemory, leaf);
    const bool read = fio::ReadFullAt(fd_, p, pageSize_, leaf * pageSize_);
    const char* what = !read                                             ? "cannot be read whole"
                       : le::Load32(p + 8) != leaf || p[25] != kLeafPage ? "changed while checked"
                                                                         : DataPageProblem(p, pageSize_, summed_);
    std::uint32_t metas[64];
    std::uint32_t count = 0;
    const std::uint32_t entries = what ? 0 : le::Load16(p + 20);
    for (std::uint32_t i = 1; i < entries && !what; i += 2) {
      const std::uint32_t at = le::Load16(p + Header(summed_) + 2 * i);
      if ((p[at + 2] & 0x7F) != kKeyData || le::Load16(p + at) != 4 || count == 64)
        what = count == 64 ? "too many tables" : "table of databases names no table";
      else
        metas[count++] =
            std::uint32_t(p[at + 3]) << 24 | std::uint32_t(p[at + 4]) << 16 | std::uint32_t(p[at + 5]) << 8 | p[at + 6];
    }
    Free(p);
    if (what) return Fail(what, leaf);
    for (std::uint32_t i = 0; i < count; ++i)
      if (!Reach(metas[i], leaf) || !Table(metas[i])) return false;
    return true;
  }

  // A hash table: every bucket's page, its chain of overflow buckets.
  bool Hash(std::uint64_t meta) {
    const HashMeta& m = hashMetas_[records_[meta].aux];
    const bool dups = (records_[meta].flags & kDupsAllowed) != 0;
    for (std::uint64_t bucket = 0; bucket <= m.maxBucket; ++bucket) {
      const std::uint64_t first = BucketPage(m, bucket);
      if (!Reach(first, meta)) return false;
      if (records_[first].type == kZeroedPage) continue;  // never written (the read allowed it)
      std::uint64_t previous = 0;
      for (std::uint64_t page = first; page != 0; previous = page, page = records_[page].next) {
        if (previous != 0 && !Reach(page, previous)) return false;
        const PageRecord& r = records_[page];
        if ((r.type != kHashPage && r.type != kOldHashPage) || r.prev != previous)
          return Fail("hash bucket chain broken", page);
        if (!Items(page, dups)) return false;
      }
    }
    return true;
  }

  // The pages Berkeley DB hands out again: free pages, each once.
  bool FreeList() {
    std::uint64_t previous = 0;
    for (std::uint64_t page = records_[0].next; page != 0; previous = page, page = records_[page].next) {
      if (!Reach(page, previous)) return false;
      if (records_[page].type != kFreePage) return Fail("free list through a page in use", page);
    }
    return true;
  }

  int fd_;
  std::uint32_t pageSize_;
  bool summed_;
  std::uint64_t pages_;
  PageRecord* records_;
  const Link* links_;
  const HashMeta* hashMetas_;
  Finding* found_;
};

}  // namespace

int WalkStorePages(int fd, std::uint64_t size, bool* summed, Finding* found) {
  unsigned char meta[kMetaSize];
  if (size < kMetaSize || !fio::ReadFullAt(fd, meta, kMetaSize, 0)) {
    *found = Finding{"shorter than a page"};
    return kDbfsErrDamaged;
  }
  const std::uint32_t pageSize = le::Load32(meta + 20);
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0 ||
      (meta[25] != kBtreeMeta && meta[25] != kHashMeta) || le::Load32(meta + 8) != 0) {
    *found = Finding{"no meta page at the start"};
    return kDbfsErrDamaged;
  }
  *summed = (meta[26] & kMetaSummed) != 0;
  if (const char* what = MetaProblem(meta, pageSize, *summed)) {
    *found = Finding{what, 0};
    return kDbfsErrDamaged;
  }
  const std::uint64_t pages = size / pageSize;
  if (size % pageSize != 0 || std::uint64_t(le::Load32(meta + 32)) + 1 != pages) {
    *found = Finding{"size other than its page count"};
    return kDbfsErrDamaged;
  }

  const std::size_t chunk = kChunk / pageSize * pageSize;
  auto* buffer = static_cast<unsigned char*>(Malloc(chunk));
  auto* records = static_cast<PageRecord*>(Malloc(pages * sizeof(PageRecord)));
  if (!buffer || !records) {
    Free(buffer);
    Free(records);
    return kDbfsErrNoMemory;
  }
  // Each page adds at most one entry to these: they stay within the page
  // count.
  LinkList links;
  GrowingList<std::uint64_t> zeroPages;
  GrowingList<HashMeta> hashMetas;
  int result = 0;
  for (std::uint64_t first = 0; first < pages && result == 0; first += chunk / pageSize) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(chunk, (pages - first) * pageSize));
    if (!fio::ReadFullAt(fd, buffer, want, first * pageSize)) {
      *found = Finding{"cannot be read whole"};
      result = kDbfsErrDamaged;
      break;
    }
    for (std::size_t at = 0; at < want; at += pageSize) {
      const unsigned char* p = buffer + at;
      const std::uint64_t page = first + at / pageSize;
      const std::uint8_t type = p[25];
      PageRecord& r = records[page];
      r = PageRecord{};
      r.type = type;
      const char* what = nullptr;
      if (le::Load32(p + 8) != page) {
        // A page that was never written is zero throughout.
        r.type = kZeroedPage;
        if (page == 0 || !AllZero(p, pageSize))
          what = "wrong page number";
        else if (!zeroPages.Add(page))
          what = kNoMemory;
      } else if (type == kBtreeMeta || type == kHashMeta) {
        // Page 0's meta page was looked over before the read began.
        what = page != 0                              ? MetaProblem(p, pageSize, *summed)
               : std::memcmp(p, meta, kMetaSize) != 0 ? "changed while checked"
                                                      : nullptr;
        const std::uint32_t flags = le::Load32(p + 48);
        if (!what && type == kHashMeta) {
          r.aux = hashMetas.count();
          if (!hashMetas.Add(ReadHashMeta(p, page))) what = kNoMemory;
          if (flags & kHashDups) r.flags |= kDupsAllowed;
        } else if (!what) {
          r.aux = le::Load32(p + 88);
          if (flags & kBtreeDups) r.flags |= kDupsAllowed;
          if (page == 0 && (flags & kBtreeSubdbs)) r.flags |= LinkWalk::kMaster;
        }
        if (page == 0) r.next = le::Load32(p + 28);  // the free list starts here
      } else if (!(what = DataPageProblem(p, pageSize, *summed))) {
        r.prev = le::Load32(p + 12);
        r.next = le::Load32(p + 16);
        r.entries = le::Load16(p + 20);
        r.level = p[24];
        if (type == kOverflowPage)
          r.aux = le::Load16(p + 22);
        else if (type != kFreePage)
          what = CollectLinks(p, pageSize, type, *summed, &r, &links);
      }
      r.linksEnd = links.count();
      if (what) {
        *found = Finding{what, page};
        result = what == kNoMemory ? kDbfsErrNoMemory : kDbfsErrDamaged;
        break;
      }
    }
  }
  Free(buffer);
  for (std::uint32_t i = 0; i < zeroPages.count() && result == 0; ++i) {
    if (const char* what = ZeroPageProblem(zeroPages[i], hashMetas.data(), hashMetas.count(), pages)) {
      *found = Finding{what, zeroPages[i]};
      result = kDbfsErrDamaged;
    }
  }
  if (result == 0 && !LinkWalk(fd, pageSize, *summed, pages, records, links.data(), hashMetas.data(), found).Run())
    result = found->what == kNoMemory ? kDbfsErrNoMemory : kDbfsErrDamaged;
  Free(records);
  return result;
}

}  // namespace zarns::dbfs
