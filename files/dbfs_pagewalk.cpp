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
// free list is followed the same way. Trees of off-page duplicates must
// count their records right (Berkeley DB finds a duplicate by its number).
// Last, every page must have been reached, as Berkeley DB's verifier holds:
// a page no link reaches was cut off by damage, checksum or not.
//
// Fields are read through their names in dbfs_pages.h.
#include "files/dbfs_pagewalk.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "files/dbfs_internal.h"
#include "files/dbfs_pages.h"
#include "files/dbfs_verify.h"
#include "platform/file_io.h"

namespace zarns::dbfs {
namespace {

namespace fio = zarns::fio;
using namespace pages;

// (Records only: a page Berkeley DB never wrote.)
constexpr std::uint8_t kUnwrittenPage = 0xFF;
constexpr int kLeafLevel = 1;

constexpr std::size_t kChunk = std::size_t(1) << 20;

// The table that holds the store's format word, and the word's key.
constexpr char kFormatTable[] = "config";
constexpr char kFormatKey[] = "format";

struct HashMeta {
  std::uint32_t maxBucket, highMask, lowMask;
  std::uint32_t spares[hash_meta::kSpares];
};

// Record flags: the table keeps duplicates, sorted ones (meta pages); the
// page holds duplicates on the page (data pages); the table holds the format
// word (meta pages, set by the walk).
constexpr std::uint8_t kDupsAllowed = 1, kOnPageDups = 2, kMaster = 4, kHoldsFormat = 8, kSortedDups = 16;

// What stays of a page after the read.
struct PageRecord {
  std::uint32_t prev, next;
  // Overflow page: its bytes, and on a chain's first page after the walk the
  // chain's length. B-tree meta: the root. Hash meta: its HashMeta. (Page 0
  // keeps the first free page in next.)
  std::uint32_t aux;
  std::uint32_t linksEnd;  // page p's links: [linksEnd of p - 1, linksEnd of p)
  std::uint16_t entries;   // overflow page: its count of references
  std::uint8_t type, level, flags;
  std::uint16_t uses;  // times the link walk reached the page
};

// The pages of a kind of tree, and whether it counts the records under each
// child (off-page duplicate trees do: Berkeley DB finds a duplicate by its
// number in them).
struct TreeKind {
  std::uint8_t internal, leaf;
  bool counted;
};
constexpr TreeKind kTableTree{kInternalPage, kLeafPage, false};
constexpr TreeKind kSortedDupTree{kInternalPage, kDuplicatePage, true};
constexpr TreeKind kUnsortedDupTree{kRecnoInternalPage, kRecnoLeafPage, true};

enum class LinkKind : std::uint8_t { kChild, kOverflow, kDuplicates };
struct Link {
  // length: of an overflow record; of a child, the records its parent
  // counts under it (kept in off-page duplicate trees only).
  std::uint32_t page, length;
  LinkKind kind;
};

bool SumMatches(const unsigned char* p, std::uint32_t length, std::uint32_t sumAt) {
  return PageSum(p, length, sumAt) == le::Load32(p + sumAt);
}

// A data page's table of item offsets lies between its header and its
// items, and each item ends on the page (a hash item ends where the one
// before it in the table begins); an overflow page holds no more than fits
// after its header. (Berkeley DB's verifier keeps memory it took for a page
// whose table points outside it.) A 64 KiB page without items stores its
// item start 65536 as 0.
bool LayoutFits(const unsigned char* p, std::uint32_t pageSize, std::uint8_t type, bool summed) {
  const std::uint32_t headerSize = HeaderSize(summed);
  const std::uint32_t entries = header::Entries::Get(p);
  std::uint32_t itemsAt = header::ItemsStart::Get(p);
  if (type == kFreePage) return true;
  if (type == kOverflowPage) return headerSize + itemsAt <= pageSize;
  if (itemsAt == 0 && pageSize == 65536) itemsAt = 65536;
  if (headerSize + 2 * entries > itemsAt || itemsAt > pageSize) return false;
  const bool hash = type == kHashPage || type == kOldHashPage;
  const bool leaf = type == kLeafPage || type == kDuplicatePage || type == kRecnoLeafPage;
  std::uint32_t end = pageSize;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t at = ItemOffset(p, summed, i);
    const std::uint32_t least = type == kInternalPage        ? internal_item::kSize
                                : type == kRecnoInternalPage ? recno_item::kSize
                                : leaf                       ? leaf_item::kBytesAt
                                                             : 1;
    if (at < itemsAt || at + least > pageSize) return false;
    std::uint32_t size = 0;
    if (type == kInternalPage)
      size = internal_item::kSize + internal_item::KeyLength::Get(p + at);
    else if (leaf)
      size = (leaf_item::Type::Get(p + at) & kItemTypeMask) == kKeyData ? leaf_item::kBytesAt + leaf_item::Length::Get(p + at)
                                                                         : leaf_item::kReferenceSize;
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
// grows with the file: links, hash tables). Add fails when memory runs out.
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
  const std::uint32_t entries = header::Entries::Get(p);
  const bool hash = type == kHashPage || type == kOldHashPage;
  if ((type == kLeafPage || hash) && entries % 2 != 0) return "key without its data";
  std::uint32_t end = pageSize;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t at = ItemOffset(p, summed, i);
    const unsigned char* item = p + at;
    const bool key = (type == kLeafPage || hash) && i % 2 == 0;
    bool added = true;
    // Berkeley DB clears a deleted item from a B-tree page before it lets go
    // of the page; a record-number leaf may keep one.
    static_assert(internal_item::Type::at == leaf_item::Type::at);
    if ((type == kInternalPage || type == kLeafPage || type == kDuplicatePage) &&
        (leaf_item::Type::Get(item) & ~kItemTypeMask))
      return "item marked deleted";
    if (hash) {
      const std::uint32_t length = end - at;
      end = at;
      const std::uint8_t t = hash_item::Type::Get(item);
      if (t == kHashOverflow) {
        if (length < hash_item::kOverflowSize) return "item cut short";
        added = links->Add(hash_item::Page::Get(item), hash_item::Length::Get(item), LinkKind::kOverflow);
      } else if (key ? t != kHashData : t == kHashDuplicateTree) {
        if (key) return "unknown item type";
        if (length < hash_item::kDuplicateTreeSize) return "item cut short";
        added = links->Add(hash_item::Page::Get(item), 0, LinkKind::kDuplicates);
      } else if (t == kHashDuplicates) {
        if (!DuplicatesFit(p, at, at + length)) return "duplicates off their item";
        record->flags |= kOnPageDups;
      } else if (t != kHashData) {
        return "unknown item type";
      }
    } else if (type == kRecnoInternalPage) {
      added = links->Add(recno_item::Child::Get(item), recno_item::Records::Get(item), LinkKind::kChild);
    } else if (type == kInternalPage) {
      const std::uint8_t t = internal_item::Type::Get(item) & kItemTypeMask;
      added = links->Add(internal_item::Child::Get(item), internal_item::Records::Get(item), LinkKind::kChild);
      if (t == kOverflowItem) {
        if (internal_item::KeyLength::Get(item) < leaf_item::kReferenceSize) return "item cut short";
        const unsigned char* ref = item + internal_item::kKeyAt;
        added = added && links->Add(reference::Page::Get(ref), reference::Length::Get(ref), LinkKind::kOverflow);
      } else if (t != kKeyData) {
        return "unknown item type";
      }
    } else {
      // A key shared by the pairs that follow it: duplicates on the page.
      if (key && i >= 2 && at == ItemOffset(p, summed, i - 2)) {
        record->flags |= kOnPageDups;
        continue;
      }
      const std::uint8_t t = leaf_item::Type::Get(item) & kItemTypeMask;
      if (t == kOverflowItem) {
        added = links->Add(reference::Page::Get(item), reference::Length::Get(item), LinkKind::kOverflow);
      } else if (t == kDuplicateTree && type == kLeafPage && !key) {
        added = links->Add(reference::Page::Get(item), 0, LinkKind::kDuplicates);
      } else if (t != kKeyData) {
        return "unknown item type";
      }
    }
    if (!added) return kNoMemory;
  }
  return nullptr;
}

// A meta page (its first meta::kSize bytes): null when sound, else what is
// not.
const char* MetaProblem(const unsigned char* p, std::uint32_t pageSize, bool summed) {
  const std::uint8_t type = meta::Type::Get(p);
  const std::uint32_t magic = meta::Magic::Get(p), version = meta::Version::Get(p);
  if (type == kBtreeMeta ? magic != btree_meta::kMagic || version < 8 || version > 9
                         : magic != hash_meta::kMagic || version < 7 || version > 9)
    return "meta page of unknown kind";
  if (meta::PageSize::Get(p) != pageSize) return "meta page of another page size";
  if (meta::Encryption::Get(p) != 0) return "encrypted meta page";
  if (((meta::MetaFlags::Get(p) & meta::kSummed) != 0) != summed) return "checksums on some pages only";
  if (summed && !SumMatches(p, meta::kSize, meta::Sum::at)) return "wrong meta page checksum";
  const std::uint32_t known = type == kBtreeMeta ? btree_meta::kDups | btree_meta::kSubdbs | btree_meta::kSorted
                                                 : hash_meta::kDups | hash_meta::kSubdbs | hash_meta::kSorted;
  // A partitioned table cannot be opened without what split it (and
  // Berkeley DB's verifier takes memory by its count of partitions).
  if ((meta::Flags::Get(p) & ~known) != 0 || (meta::MetaFlags::Get(p) & ~meta::kSummed) != 0)
    return "table of a kind the store never holds";
  if (type == kBtreeMeta) {
    // Berkeley DB divides the page by the least keys a page holds, and takes
    // no more than leave each key and each datum 10 bytes.
    const std::uint32_t minKeys = btree_meta::MinKeys::Get(p);
    if (minKeys < 2 || minKeys > (pageSize - HeaderSize(summed)) / 20) return "meta page with impossible fields";
  } else {
    // Every bucket a key can hash to is one of the table's.
    const std::uint32_t high = hash_meta::HighMask::Get(p), low = hash_meta::LowMask::Get(p),
                        maxBucket = hash_meta::MaxBucket::Get(p);
    if ((high & (high + 1)) != 0 || low != high >> 1 || maxBucket > high || maxBucket < low)
      return "meta page with impossible fields";
  }
  return nullptr;
}

HashMeta ReadHashMeta(const unsigned char* p) {
  HashMeta m;
  m.maxBucket = hash_meta::MaxBucket::Get(p);
  m.highMask = hash_meta::HighMask::Get(p);
  m.lowMask = hash_meta::LowMask::Get(p);
  for (std::uint32_t k = 0; k < hash_meta::kSpares; ++k) m.spares[k] = hash_meta::Spare(p, int(k));
  return m;
}

// The page that holds a bucket of a hash table (off the file: ~0).
std::uint64_t BucketPage(const HashMeta& m, std::uint64_t bucket) {
  const int k = BucketRange(bucket);
  return k < int(hash_meta::kSpares) ? bucket + m.spares[k] : ~std::uint64_t(0);
}

// A page Berkeley DB never wrote (its page number field 0) is an empty hash
// bucket; whether such a page may stand where it does is the link walk's
// call. Berkeley DB reads it as one whatever its links, item count and
// items say, as long as its type is none or a hash page's; with checksums
// it checks the page's sum first, unless type, LSN and page number are all
// 0 (a page never written carries no sum). Null when Berkeley DB takes the
// page for an empty bucket, else what is wrong with it.
const char* UnwrittenPageProblem(const unsigned char* p, std::uint32_t pageSize, bool summed) {
  const std::uint8_t type = header::Type::Get(p);
  if (type != kFreePage && type != kOldHashPage && type != kHashPage) return "wrong page number";
  const bool blank = type == kFreePage && header::LsnFile::Get(p) == 0 && header::LsnOffset::Get(p) == 0;
  if (summed && !blank && !SumMatches(p, pageSize, header::Sum::at)) return "wrong checksum";
  return nullptr;
}

// The checks of one page read whole (not a meta page, not unwritten): null
// when it is sound, else what is not.
const char* DataPageProblem(const unsigned char* p, std::uint32_t pageSize, bool summed) {
  const std::uint8_t type = header::Type::Get(p);
  if (type != kFreePage && type != kOldHashPage && type != kInternalPage && type != kRecnoInternalPage &&
      type != kLeafPage && type != kRecnoLeafPage && type != kOverflowPage && type != kDuplicatePage &&
      type != kHashPage)
    return "unknown page type";
  if (summed && !SumMatches(p, pageSize, header::Sum::at)) return "wrong checksum";
  // (Berkeley DB's verifier takes a level on the pages of trees alone, and
  // on free pages.)
  if ((type == kHashPage || type == kOldHashPage || type == kOverflowPage) && header::Level::Get(p) != 0)
    return "level on a page outside a tree";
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
        head.type == kBtreeMeta && (head.flags & kMaster) ? Tree(0, head.aux, kTableTree, nullptr, true) : Table(0);
    return ok && FreeList() && Unreached();
  }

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
    if (r.type == kBtreeMeta) return Tree(meta, r.aux, kTableTree, Duplicates(r), false);
    if (r.type == kHashMeta) return Hash(meta);
    return Fail("table of databases names no table", meta);
  }

  // The trees a table's duplicates leave their page for (none: the table
  // keeps no duplicates).
  static const TreeKind* Duplicates(const PageRecord& meta) {
    if (!(meta.flags & kDupsAllowed)) return nullptr;
    return meta.flags & kSortedDups ? &kSortedDupTree : &kUnsortedDupTree;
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
  // trees of duplicates (of the kind dups names; none: the table keeps no
  // duplicates).
  bool Items(std::uint64_t page, const TreeKind* dups) {
    if ((records_[page].flags & kOnPageDups) && !dups) return Fail("duplicates in a table without them", page);
    for (const Link* l = LinksOf(page); l != LinksEnd(page); ++l) {
      if (l->kind == LinkKind::kOverflow && !Overflow(l->page, l->length, page)) return false;
      if (l->kind != LinkKind::kDuplicates) continue;
      if (!dups) return Fail("duplicates in a table without them", page);
      if (!Tree(page, l->page, *dups, nullptr, false)) return false;
    }
    return true;
  }

  // A tree of a kind from its root: each level one below its parent,
  // internal pages above leaves, the leaves chained in the tree's order, and
  // in a tree that counts its records every count right (the root's own on
  // an internal root). The table of databases (master) names a table in each
  // of its leaves' data.
  bool Tree(std::uint64_t from, std::uint64_t root, const TreeKind& kind, const TreeKind* dups, bool master) {
    if (!Reach(root, from)) return false;
    const PageRecord& top = records_[root];
    const bool internalRoot = top.type == kind.internal && top.level > kLeafLevel;
    if (!(top.type == kind.leaf && top.level == kLeafLevel) && !internalRoot)
      return Fail("tree root of the wrong type", root);
    // A page on the way down: its next link, the records its parent counts
    // under it and those found under it so far.
    struct Frame {
      std::uint64_t page;
      const Link* at;
      std::uint64_t counted, found;
    } stack[256];
    int depth = 0;
    stack[0] = Frame{root, LinksOf(root), internalRoot ? top.prev : top.entries, 0};
    std::uint64_t lastLeaf = 0;
    while (depth >= 0) {
      Frame& f = stack[depth];
      const PageRecord& r = records_[f.page];
      if (r.type == kind.internal) {
        if (f.at == LinksOf(f.page) && f.at == LinksEnd(f.page)) return Fail("internal page without children", f.page);
        if (f.at != LinksEnd(f.page)) {
          const Link& link = *f.at++;
          if (link.kind == LinkKind::kOverflow) {
            if (!Overflow(link.page, link.length, f.page)) return false;
            continue;
          }
          if (!Reach(link.page, f.page)) return false;
          const PageRecord& c = records_[link.page];
          const bool fits = r.level - 1 == kLeafLevel ? c.type == kind.leaf && c.level == kLeafLevel
                                                      : c.type == kind.internal && c.level == r.level - 1;
          if (!fits) return Fail("child of the wrong type or level", link.page);
          stack[++depth] = Frame{link.page, LinksOf(link.page), link.length, 0};
          continue;
        }
      } else {
        if (r.prev != lastLeaf || (lastLeaf != 0 && records_[lastLeaf].next != f.page))
          return Fail("leaf chain out of the tree's order", lastLeaf ? lastLeaf : f.page);
        if (!Items(f.page, dups) || (master && !Tables(f.page))) return false;
        lastLeaf = f.page;
        f.found = r.entries;  // every item a record, also one marked deleted
      }
      // The page is done: its records as the page above it counts them.
      if (kind.counted && f.found != f.counted) return Fail("wrong record count", depth ? stack[depth - 1].page : root);
      if (--depth >= 0) stack[depth].found += f.found;
    }
    if (records_[lastLeaf].next != 0) return Fail("leaf chain out of the tree's order", lastLeaf);
    return true;
  }

  // The tables a leaf of the table of databases names: each key a table's
  // name, each datum the page number of its meta page (most significant
  // byte first). Read again from the file (a page or two).
  // (The page stays in memory while its tables are walked: one page, however
  // many tables it names.)
  bool Tables(std::uint64_t leaf) {
    const std::unique_ptr<unsigned char, void (*)(void*)> held(static_cast<unsigned char*>(Malloc(pageSize_)), &Free);
    unsigned char* p = held.get();
    if (!p) return Fail(kNoMemory, leaf);
    const bool read = fio::ReadFullAt(fd_, p, pageSize_, leaf * pageSize_);
    const char* what = !read ? "cannot be read whole"
                       : header::Number::Get(p) != leaf || header::Type::Get(p) != kLeafPage
                           ? "changed while checked"
                           : DataPageProblem(p, pageSize_, summed_);
    if (what) return Fail(what, leaf);
    const std::uint32_t entries = header::Entries::Get(p);
    for (std::uint32_t i = 1; i < entries; i += 2) {
      const unsigned char* name = p + ItemOffset(p, summed_, i - 1);
      const unsigned char* data = p + ItemOffset(p, summed_, i);
      if ((leaf_item::Type::Get(data) & kItemTypeMask) != kKeyData || leaf_item::Length::Get(data) != 4)
        return Fail("table of databases names no table", leaf);
      const unsigned char* d = data + leaf_item::kBytesAt;
      const std::uint32_t meta =
          std::uint32_t(d[0]) << 24 | std::uint32_t(d[1]) << 16 | std::uint32_t(d[2]) << 8 | d[3];
      if (!Reach(meta, leaf)) return false;
      // (A name long enough for an overflow record is no name the store uses.)
      if ((leaf_item::Type::Get(name) & kItemTypeMask) == kKeyData &&
          leaf_item::Length::Get(name) == sizeof kFormatTable - 1 &&
          std::memcmp(name + leaf_item::kBytesAt, kFormatTable, sizeof kFormatTable - 1) == 0)
        records_[meta].flags |= kHoldsFormat;
      if (!Table(meta)) return false;
    }
    return true;
  }

  // A hash table: every bucket's page, its chain of overflow buckets; and
  // the pages of the buckets above the last one, to the end of its range.
  bool Hash(std::uint64_t meta) {
    const HashMeta& m = hashMetas_[records_[meta].aux];
    const TreeKind* dups = Duplicates(records_[meta]);
    // The bucket of the format word was written when the word was put.
    // (Berkeley DB reads the table with its default hash whatever check
    // value the meta page holds, and so does the store.)
    const bool holdsFormat = (records_[meta].flags & kHoldsFormat) != 0;
    const std::uint32_t formatBucket =
        BucketOf(KeyHash(kFormatKey, sizeof kFormatKey - 1), m.maxBucket, m.highMask, m.lowMask);
    for (std::uint64_t bucket = 0; bucket <= m.maxBucket; ++bucket) {
      const std::uint64_t first = BucketPage(m, bucket);
      if (!Reach(first, meta)) return false;
      if (records_[first].type == kUnwrittenPage) {
        // An empty bucket Berkeley DB has not written yet.
        if (holdsFormat && bucket == formatBucket) return Fail("zeroed hash bucket", first);
        continue;
      }
      std::uint64_t previous = 0;
      for (std::uint64_t page = first; page != 0; previous = page, page = records_[page].next) {
        if (previous != 0 && !Reach(page, previous)) return false;
        const PageRecord& r = records_[page];
        if ((r.type != kHashPage && r.type != kOldHashPage) || r.prev != previous)
          return Fail("hash bucket chain broken", page);
        if (!Items(page, dups)) return false;
      }
    }
    // When Berkeley DB doubles a table it takes pages for every bucket of
    // the new range at once and writes only those in use: unwritten or
    // empty hash pages above the last bucket stay the table's, a free page
    // there may be handed out again, anything else there is damage. (As
    // many as the buckets in use at most.)
    const int last = BucketRange(m.maxBucket);
    for (std::uint64_t bucket = std::uint64_t(m.maxBucket) + 1;
         last < int(hash_meta::kSpares) && bucket < std::uint64_t(1) << last; ++bucket) {
      const std::uint64_t page = BucketPage(m, bucket);
      if (page >= pages_) continue;  // (nothing there to read)
      PageRecord& r = records_[page];
      const bool empty =
          r.type == kUnwrittenPage || ((r.type == kHashPage || r.type == kOldHashPage) && r.entries == 0);
      if (r.uses == 0 && empty)
        r.uses = 1;
      else if (r.type != kFreePage)
        return Fail("page above the last hash bucket in another use", page);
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

  // Every page must have been reached, as Berkeley DB's verifier holds: in
  // a tree, a bucket's chain or the range of a hash table's buckets, an
  // overflow record (its pages exactly as often as their count of
  // references says) or the free list. A page left out is one damage cut
  // off (a page zeroed, or put back from an older copy of the file), even
  // when its checksum is right.
  bool Unreached() {
    for (std::uint64_t page = 1; page < pages_; ++page) {
      const PageRecord& r = records_[page];
      if (r.uses == 0) return Fail(r.type == kUnwrittenPage ? "zeroed" : "page no link reaches", page);
      if (r.type == kOverflowPage && r.uses != r.entries)
        return Fail("overflow page reached other than its count says", page);
    }
    return true;
  }

 private:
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
  unsigned char first[meta::kSize];
  if (size < meta::kSize || !fio::ReadFullAt(fd, first, meta::kSize, 0)) {
    *found = Finding{"shorter than a page"};
    return kDbfsErrDamaged;
  }
  const std::uint32_t pageSize = meta::PageSize::Get(first);
  const std::uint8_t firstType = meta::Type::Get(first);
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0 ||
      (firstType != kBtreeMeta && firstType != kHashMeta) || meta::Number::Get(first) != 0) {
    *found = Finding{"no meta page at the start"};
    return kDbfsErrDamaged;
  }
  *summed = (meta::MetaFlags::Get(first) & meta::kSummed) != 0;
  if (const char* what = MetaProblem(first, pageSize, *summed)) {
    *found = Finding{what, 0};
    return kDbfsErrDamaged;
  }
  const std::uint64_t pages = size / pageSize;
  if (size % pageSize != 0 || std::uint64_t(meta::LastPage::Get(first)) + 1 != pages) {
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
  GrowingList<HashMeta> hashMetas;
  int result = 0;
  for (std::uint64_t chunkFirst = 0; chunkFirst < pages && result == 0; chunkFirst += chunk / pageSize) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(chunk, (pages - chunkFirst) * pageSize));
    if (!fio::ReadFullAt(fd, buffer, want, chunkFirst * pageSize)) {
      *found = Finding{"cannot be read whole"};
      result = kDbfsErrDamaged;
      break;
    }
    for (std::size_t at = 0; at < want; at += pageSize) {
      const unsigned char* p = buffer + at;
      const std::uint64_t page = chunkFirst + at / pageSize;
      const std::uint8_t type = header::Type::Get(p);
      PageRecord& r = records[page];
      r = PageRecord{};
      r.type = type;
      const char* what = nullptr;
      if (header::Number::Get(p) != page) {
        r.type = kUnwrittenPage;
        if (page == 0 || header::Number::Get(p) != 0)
          what = "wrong page number";
        else
          what = UnwrittenPageProblem(p, pageSize, *summed);
      } else if (type == kBtreeMeta || type == kHashMeta) {
        // Page 0's meta page was looked over before the read began.
        what = page != 0                                    ? MetaProblem(p, pageSize, *summed)
               : std::memcmp(p, first, meta::kSize) != 0 ? "changed while checked"
                                                            : nullptr;
        const std::uint32_t flags = meta::Flags::Get(p);
        if (!what && type == kHashMeta) {
          r.aux = hashMetas.count();
          if (!hashMetas.Add(ReadHashMeta(p))) what = kNoMemory;
          if (flags & hash_meta::kDups) r.flags |= kDupsAllowed;
          if (flags & hash_meta::kSorted) r.flags |= kSortedDups;
        } else if (!what) {
          r.aux = btree_meta::Root::Get(p);
          if (flags & btree_meta::kDups) r.flags |= kDupsAllowed;
          if (flags & btree_meta::kSorted) r.flags |= kSortedDups;
          if (page == 0 && (flags & btree_meta::kSubdbs)) r.flags |= kMaster;
        }
        if (page == 0) r.next = meta::FirstFree::Get(p);  // the free list starts here
      } else if (!(what = DataPageProblem(p, pageSize, *summed))) {
        r.prev = header::Prev::Get(p);
        r.next = header::Next::Get(p);
        r.entries = header::Entries::Get(p);
        r.level = header::Level::Get(p);
        if (type == kOverflowPage)
          r.aux = header::ItemsStart::Get(p);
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
  if (result == 0) {
    LinkWalk walk(fd, pageSize, *summed, pages, records, links.data(), hashMetas.data(), found);
    if (!walk.Run())
      result = found->what == kNoMemory ? kDbfsErrNoMemory : kDbfsErrDamaged;
  }
  Free(records);
  return result;
}

}  // namespace zarns::dbfs
