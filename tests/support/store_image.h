// A store file's bytes read and changed as pages, through the layout the
// store check itself reads (files/dbfs_pages.h): tests that damage a store
// find its tables, trees, buckets and overflow records here and make a
// changed page's checksum right again. Also the writer's store such tests
// start from.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "files/dbfs_pages.h"
#include "files/dbfs_verify.h"
#include "platform/le_bytes.h"
#include "support/dbfs_fixture.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "zarns/dbfs.h"

namespace zarns::test {

namespace pages = zarns::dbfs::pages;

// A store image read as pages.
struct Image {
  std::string bytes;
  std::uint32_t pageSize() const {
    return pages::meta::PageSize::Get(reinterpret_cast<const unsigned char*>(bytes.data()));
  }
  std::uint32_t pages() const { return std::uint32_t(bytes.size() / pageSize()); }
  unsigned char* page(std::uint32_t n) { return reinterpret_cast<unsigned char*>(bytes.data()) + n * pageSize(); }
  std::uint8_t type(std::uint32_t n) { return pages::header::Type::Get(page(n)); }
  std::uint32_t next(std::uint32_t n) { return pages::header::Next::Get(page(n)); }
  std::uint16_t entries(std::uint32_t n) { return pages::header::Entries::Get(page(n)); }
  bool summed() { return (pages::meta::MetaFlags::Get(page(0)) & pages::meta::kSummed) != 0; }
  // Item i of page n.
  unsigned char* item(std::uint32_t n, std::uint32_t i) { return page(n) + pages::ItemOffset(page(n), summed(), i); }
  // Makes page n's checksum right again.
  void Resum(std::uint32_t n) {
    const bool meta = type(n) == pages::kHashMeta || type(n) == pages::kBtreeMeta;
    const std::uint32_t sumAt = meta ? pages::meta::Sum::at : pages::header::Sum::at;
    zarns::le::Store32(page(n) + sumAt, zarns::dbfs::PageSum(page(n), meta ? pages::meta::kSize : pageSize(), sumAt));
  }
  // The meta page of a table, found through the table of databases.
  std::uint32_t Table(const std::string& name) {
    const std::uint32_t master = pages::btree_meta::Root::Get(page(0));
    for (std::uint32_t i = 0; i + 1 < entries(master); i += 2) {
      const unsigned char* key = item(master, i);
      const unsigned char* data = item(master, i + 1) + pages::leaf_item::kBytesAt;
      if (pages::leaf_item::Length::Get(key) == name.size() &&
          std::string(reinterpret_cast<const char*>(key + pages::leaf_item::kBytesAt), name.size()) == name)
        return std::uint32_t(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
    }
    ADD_FAILURE() << "no table " << name;
    return 0;
  }
  std::uint32_t Root(const std::string& name) { return pages::btree_meta::Root::Get(page(Table(name))); }
  // The child that item i of internal page n points at.
  std::uint32_t child(std::uint32_t n, std::uint32_t i) { return pages::internal_item::Child::Get(item(n, i)); }
  void setChild(std::uint32_t n, std::uint32_t i, std::uint32_t to) {
    pages::internal_item::Child::Set(item(n, i), to);
  }
  std::uint32_t FirstLeaf(const std::string& name) {
    std::uint32_t n = Root(name);
    while (type(n) == pages::kInternalPage) n = child(n, 0);
    return n;
  }
  // The first overflow record of at least `pages` pages: its head.
  std::uint32_t LongOverflow(std::uint32_t least) {
    for (std::uint32_t n = 1; n < pages(); ++n) {
      if (type(n) != pages::kOverflowPage || pages::header::Prev::Get(page(n)) != 0) continue;
      std::uint32_t length = 1;
      for (std::uint32_t p = next(n); p != 0 && length < least; p = next(p)) ++length;
      if (length >= least) return n;
    }
    ADD_FAILURE() << "no overflow record of " << least << " pages";
    return 1;
  }
  // The items of a leaf of "file" that hold overflow records: page and item.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> OverflowItems() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
    for (std::uint32_t n = FirstLeaf("file"); n != 0; n = next(n))
      for (std::uint32_t i = 1; i < entries(n); i += 2)
        if ((pages::leaf_item::Type::Get(item(n, i)) & pages::kItemTypeMask) == pages::kOverflowItem)
          found.emplace_back(n, i);
    return found;
  }
  // The page of the "config" table's bucket that holds the format word.
  std::uint32_t FormatBucketPage() {
    const unsigned char* m = page(Table("config"));
    const std::uint32_t bucket =
        pages::BucketOf(pages::KeyHash("format", 6), pages::hash_meta::MaxBucket::Get(m),
                        pages::hash_meta::HighMask::Get(m), pages::hash_meta::LowMask::Get(m));
    return bucket + pages::hash_meta::Spare(m, pages::BucketRange(bucket));
  }
  // The first hash page whose bucket goes on into a second page.
  std::uint32_t ChainedBucket() {
    for (std::uint32_t n = 1; n < pages(); ++n)
      if (type(n) == pages::kHashPage && next(n) != 0) return n;
    ADD_FAILURE() << "no hash bucket of two pages";
    return 1;
  }
};

// A writer's store whose "file" tree has internal pages above its leaves,
// and overflow records of many pages; with `freed`, a second session has
// removed half of its files, leaving free pages.
inline std::string WriterImage(std::uint32_t format = kDbfsFormatPack, std::uint32_t options = kDbfsCreate,
                               bool freed = false) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  {
    WritableStore s("s.dbfs", format, options);
    EXPECT_EQ(s.result(), 0);
    EXPECT_EQ(s.Write("data/map/big.map", RandomBytes(40000, 1)), 0);
    for (int i = 0; i < 300; ++i)
      EXPECT_EQ(s.Write("data/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin",
                        RandomBytes(100 + 7 * i, unsigned(i))),
                0);
  }
  if (freed) {
    WritableStore s("s.dbfs", format, options);
    for (int i = 0; i < 300; i += 2)
      EXPECT_EQ(dbfs_remove(s.get(), ("data/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin").c_str()),
                0);
  }
  return dir.Read("s.dbfs");
}

}  // namespace zarns::test
