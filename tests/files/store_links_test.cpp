// The store check follows the links between a store's pages: damage that
// leaves every page's checksum right (a page rewritten whole, or a writer
// that linked its pages wrongly) but breaks a link is refused, each kind by
// the check that sees it, named in the daily log; sound stores of every shape
// Berkeley DB makes (small pages, long keys, duplicate trees, free pages) are
// accepted. Also: the fast page checksum against the byte-by-byte one, and
// what is no regular file at a store's name or at its stamp's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "files/dbfs_pages.h"
#include "files/dbfs_verify.h"
#include "platform/le_bytes.h"
#include "support/child_process.h"
#include "support/dbfs_fixture.h"
#include "support/log_capture.h"
#include "support/store_image.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "zarns/dbfs.h"

using zarns::test::DescribeStatus;
using zarns::test::InChild;
using zarns::test::Image;
using zarns::test::InTempDir;
using zarns::test::LogCapture;
using zarns::test::RandomBytes;
using zarns::test::WritableStore;
using zarns::test::WriterImage;
namespace le = zarns::le;
namespace pages = zarns::dbfs::pages;

namespace {

class PageSum : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!zarns::dbfs::UsePageSumAvx2ForTest(GetParam()) && GetParam()) GTEST_SKIP() << "no AVX2 on this CPU";
  }
  void TearDown() override { zarns::dbfs::UsePageSumAvx2ForTest(true); }
};

TEST_P(PageSum, TheFastSumIsTheByteByByteSum) {
  std::mt19937 rng(27);
  std::vector<std::uint32_t> lengths;
  for (std::uint32_t n = 512; n <= 65536; n *= 2) lengths.push_back(n);
  for (int i = 0; i < 40; ++i) lengths.push_back(1 + rng() % 70000);  // any length, blocks and a tail
  for (std::uint32_t length : lengths) {
    for (int round = 0; round < 3; ++round) {
      const std::string page = round == 0 ? std::string(length, '\xFF') : RandomBytes(length, rng());
      const auto* p = reinterpret_cast<const unsigned char*>(page.data());
      for (std::uint32_t sumAt : {0u, 28u, 492u, length / 2, length >= 4 ? length - 4 : 0u, length - 1}) {
        ASSERT_EQ(zarns::dbfs::PageSum(p, length, sumAt), zarns::dbfs::PageSumReference(p, length, sumAt))
            << "length " << length << ", sum at " << sumAt << ", round " << round;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, PageSum, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Avx2" : "Sse2"); });

// A store Berkeley DB's loader made with page checksums, whose "config"
// table keeps several keys to a bucket on 512-byte pages: buckets of more
// than one page.
std::string ChainedHashImage() {
  zarns::test::TempDir dir;
  zarns::test::ScopedCwd cwd(dir.path());
  std::string dump =
      "VERSION=3\nformat=print\ntype=hash\ndatabase=config\ndb_pagesize=512\nchksum=1\nh_ffactor=64\n"
      "HEADER=END\n format\n xxxx\n";
  for (int i = 0; i < 60; ++i) dump += " key" + std::to_string(i) + "\n " + std::string(90, char('a' + i % 26)) + "\n";
  dump += "DATA=END\n";
  dir.Write("dump.txt", dump);
  EXPECT_EQ(std::system("db5.3_load -f dump.txt s.dbfs"), 0);
  return dir.Read("s.dbfs");
}

enum class Source { kWriter, kTransactional, kFreed, kChainedHash };

std::string ImageOf(Source source) {
  switch (source) {
    case Source::kWriter:
      return WriterImage();
    case Source::kTransactional:
      return WriterImage(kDbfsFormatNoCase | kDbfsFormatTimeIndex | kDbfsFormatPack,
                         kDbfsCreate | kDbfsTransactional);
    case Source::kFreed:
      return WriterImage(kDbfsFormatPack, kDbfsCreate, true);
    case Source::kChainedHash:
      return ChainedHashImage();
  }
  return {};
}

struct LinkDamage {
  const char* what;
  const char* finding;  // what the daily log line names
  void (*apply)(Image& image);
  bool verifierSees = true;  // db5.3_verify refuses it too
  Source source = Source::kWriter;
};

const LinkDamage kLinkDamages[] = {
    {"an item offset off the page", "item table off the page",
     [](Image& i) {
       const std::uint32_t n = i.FirstLeaf("path_i");
       pages::SetItemOffset(i.page(n), i.summed(), 1, std::uint16_t(i.pageSize() - 2));
       i.Resum(n);
     }},
    {"a leaf chain looped", "leaf chain out of the tree's order",
     [](Image& i) {
       const std::uint32_t n = i.FirstLeaf("file"), second = i.next(n);
       ASSERT_NE(second, 0u);
       pages::header::Next::Set(i.page(second), n);
       i.Resum(second);
     }},
    {"a child pointer to another table's meta page", "child of the wrong type or level",
     [](Image& i) {
       const std::uint32_t root = i.Root("file");
       ASSERT_EQ(i.type(root), pages::kInternalPage);
       i.setChild(root, 1, i.Table("path_i"));
       i.Resum(root);
     }},
    {"two child pointers to one page", "page reached twice",
     [](Image& i) {
       const std::uint32_t root = i.Root("file");
       ASSERT_EQ(i.type(root), pages::kInternalPage);
       i.setChild(root, 1, i.child(root, 0));
       i.Resum(root);
     }},
    {"an overflow chain looped back to its first page", "page reached twice",
     [](Image& i) {
       const std::uint32_t head = i.LongOverflow(3);
       const std::uint32_t third = i.next(i.next(head));
       pages::header::Next::Set(i.page(third), head);
       i.Resum(third);
     }},
    {"an overflow chain running off the file", "link off the file",
     [](Image& i) {
       const std::uint32_t head = i.LongOverflow(3);
       pages::header::Next::Set(i.page(i.next(head)), i.pages() + 10);
       i.Resum(i.next(head));
     }},
    {"an overflow chain cut short", "overflow chain shorter than its record",
     [](Image& i) {
       const std::uint32_t head = i.LongOverflow(3);
       pages::header::Next::Set(i.page(i.next(head)), 0);
       i.Resum(i.next(head));
     }},
    {"a table marked as compressed", "table of a kind the store never holds",
     [](Image& i) {
       const std::uint32_t meta = i.Table("file");
       pages::meta::Flags::Set(i.page(meta), pages::meta::Flags::Get(i.page(meta)) | 0x80);
       i.Resum(meta);
     },
     false},
    // Berkeley DB then opens no table of the file, though its verifier
    // passes it (and first takes memory by the count of partitions).
    {"the file's table of databases split in partitions", "table of a kind the store never holds",
     [](Image& i) {
       pages::meta::MetaFlags::Set(i.page(0), pages::meta::MetaFlags::Get(i.page(0)) | pages::meta::kPartitionFunction);
       pages::meta::Partitions::Set(i.page(0), 2);
       i.Resum(0);
     },
     false},
    {"a free list into a tree", "page reached twice",
     [](Image& i) {
       pages::meta::FirstFree::Set(i.page(0), i.Root("path_i"));
       i.Resum(0);
     }},
    // An overflow record counts the items that share it: a second item on a
    // record counted once is a page reached twice.
    {"an overflow record shared beyond its count", "page reached twice",
     [](Image& i) {
       const auto items = i.OverflowItems();
       ASSERT_GE(items.size(), 2u);
       const unsigned char* first = i.item(items[0].first, items[0].second);
       ASSERT_EQ(pages::header::Entries::Get(i.page(pages::reference::Page::Get(first))), 1u) << "counted once";
       unsigned char* second = i.item(items[1].first, items[1].second);
       pages::reference::Page::Set(second, pages::reference::Page::Get(first));
       pages::reference::Length::Set(second, pages::reference::Length::Get(first));
       i.Resum(items[1].first);
     }},
    // An item that names the second page of a record, with the length of
    // the rest of it: the chain is whole from there, but not a record's.
    {"an overflow record entered in its middle", "overflow record entered in the middle",
     [](Image& i) {
       for (const auto& [n, at] : i.OverflowItems()) {
         unsigned char* ref = i.item(n, at);
         const std::uint32_t head = pages::reference::Page::Get(ref), second = i.next(head);
         if (second == 0) continue;
         pages::reference::Page::Set(ref, second);
         pages::reference::Length::Set(
             ref, pages::reference::Length::Get(ref) - pages::header::ItemsStart::Get(i.page(head)));
         i.Resum(n);
         return;
       }
       FAIL() << "no record of two pages";
     }},
    {"a free list through a page in use", "free list through a page in use",
     [](Image& i) {
       const std::uint32_t free = pages::meta::FirstFree::Get(i.page(0));
       ASSERT_NE(free, 0u) << "no free pages";
       ASSERT_EQ(i.type(free), pages::kFreePage);
       pages::header::Type::Set(i.page(free), pages::kLeafPage);
       pages::header::Level::Set(i.page(free), 1);
       i.Resum(free);
     },
     true, Source::kFreed},
    {"hash masks that do not fit the table", "meta page with impossible fields",
     [](Image& i) {
       const std::uint32_t meta = i.Table("config");
       pages::hash_meta::HighMask::Set(i.page(meta), pages::hash_meta::HighMask::Get(i.page(meta)) * 2 + 2);
       i.Resum(meta);
     }},
    {"a hash bucket's second page linked back to another", "hash bucket chain broken",
     [](Image& i) {
       const std::uint32_t second = i.next(i.ChainedBucket());
       pages::header::Prev::Set(i.page(second), 0);
       i.Resum(second);
     },
     true, Source::kChainedHash},
    // The bucket that held the format word, zeroed as a page never written:
    // the store would open as format 0. Berkeley DB reads it as an empty
    // bucket.
    {"the format word's bucket zeroed", "zeroed hash bucket",
     [](Image& i) {
       const std::uint32_t n = i.FormatBucketPage();
       ASSERT_EQ(i.type(n), pages::kHashPage);
       std::fill_n(i.page(n), i.pageSize(), 0);
     },
     false},
    {"the format word's bucket zeroed, transactional store", "zeroed hash bucket",
     [](Image& i) {
       const std::uint32_t n = i.FormatBucketPage();
       ASSERT_EQ(i.type(n), pages::kHashPage);
       ASSERT_EQ(pages::hash_meta::Keys::Get(i.page(i.Table("config"))), 0u) << "no key count to go by";
       std::fill_n(i.page(n), i.pageSize(), 0);
     },
     false, Source::kTransactional},
};

class StoreLinks : public InTempDir {
 protected:
  StoreLinks() { zarns::dbfs::SetStampMarginForTest(INT64_MAX); }  // every check walks
  ~StoreLinks() override { zarns::dbfs::SetStampMarginForTest(-1); }

  int CheckInChild(const std::string& name) { return zarns::test::CheckStoreInChild(name); }
  LogCapture log;
};

TEST_F(StoreLinks, BrokenLinksWithRightChecksumsAreRefused) {
  std::map<Source, std::string> sound;
  for (const LinkDamage& d : kLinkDamages) {
    if (sound.count(d.source)) continue;
    sound[d.source] = ImageOf(d.source);
    ASSERT_TRUE(Image{sound[d.source]}.summed());
    const std::string name = "sound" + std::to_string(int(d.source)) + ".dbfs";
    dir.Write(name, sound[d.source]);
    EXPECT_EQ(CheckInChild(name), 0) << name;
  }
  int n = 0;
  for (const LinkDamage& d : kLinkDamages) {
    SCOPED_TRACE(d.what);
    Image image{sound[d.source]};
    d.apply(image);
    ASSERT_NE(image.bytes, sound[d.source]);
    const std::string name = "case" + std::to_string(n++) + ".dbfs";
    dir.Write(name, image.bytes);
    const bool noCase = d.source == Source::kTransactional;
    if (d.verifierSees) {
      EXPECT_NE(zarns::test::RunVerify(name, noCase), "") << "Berkeley DB's verifier sees it too";
    } else {
      EXPECT_EQ(zarns::test::RunVerify(name, noCase), "") << "Berkeley DB's verifier takes it";
    }
    const size_t before = log.Messages().size();
    EXPECT_EQ(CheckInChild(name), kDbfsErrDamaged);
    const auto messages = log.Messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_NE(messages.back().find(name + " is damaged (" + d.finding), std::string::npos) << messages.back();
  }
}

// Stores as Berkeley DB's own loader makes them, with and without checksums:
// 512-byte pages, keys long enough to live on overflow pages (also in
// internal pages), duplicates on the page and in trees of their own.
std::string LoaderDump(bool summed) {
  std::mt19937 rng(3);
  std::string out;
  auto section = [&](const char* name, const char* type, const char* extra) {
    out += std::string("VERSION=3\nformat=print\ntype=") + type + "\ndatabase=" + name + "\ndb_pagesize=512\n" +
           (summed ? "chksum=1\n" : "") + extra + "HEADER=END\n";
  };
  section("config", "hash", "");
  out += " format\n xxxx\nDATA=END\n";
  section("file", "btree", "");
  for (int i = 0; i < 300; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%04d", i);
    out += " " + std::string(key) + std::string(100 + rng() % 150, 'x') + "\n " + std::string(1 + rng() % 2000, 'd') +
           "\n";
  }
  out += "DATA=END\n";
  section("path_i", "btree", "duplicates=1\ndupsort=1\n");
  for (int k = 0; k < 6; ++k)
    for (int i = 0; i < (k == 5 ? 3 : 120); ++i) {  // the last key's few duplicates stay on its page
      char data[16];
      std::snprintf(data, sizeof data, "v%05d", i);
      out += " p" + std::to_string(k) + std::string(k * 40, 'y') + "\n " + data + std::string(rng() % 150, 'z') + "\n";
    }
  out += "DATA=END\n";
  return out;
}

// Hash tables as the loader grows them: each doubling takes pages for every
// bucket of the new range but writes only the buckets in use, so the pages
// of buckets above the last one in use stay zero. With `sizing` (header
// lines such as h_nelem), the table takes its buckets at once and writes
// only those a key goes to, also below the last one; the first table is
// the store's "config", its format word in one of them.
std::string HashDump(int tables, int keys, const std::string& sizing = "") {
  std::string out;
  for (int t = 0; t < tables; ++t) {
    out += "VERSION=3\nformat=print\ntype=hash\ndatabase=" + (t == 0 ? std::string("config") : "h" + std::to_string(t)) +
           "\ndb_pagesize=512\n" + sizing + "HEADER=END\n";
    if (t == 0) out += " format\n xxxx\n";
    for (int i = 0; i < keys; ++i) out += " key" + std::to_string(i) + "\n value" + std::to_string(i) + "\n";
    out += "DATA=END\n";
  }
  return out;
}

TEST_F(StoreLinks, SoundStoresOfEveryShapeAreAccepted) {
  const struct {
    const char* name;
    int tables, keys;
    const char* sizing;
    int unwritten;  // at least so many pages never written
  } kHashStores[] = {
      {"hash300.dbfs", 1, 300, "", 1},
      {"hash3000.dbfs", 1, 3000, "", 65},
      {"hash5x.dbfs", 5, 40, "", 0},
      // Pre-sized: 16 buckets taken at once, the one of "format" written.
      {"sized.dbfs", 1, 0, "h_ffactor=4\nh_nelem=64\n", 14},
      {"sizedsum.dbfs", 2, 3, "h_ffactor=4\nh_nelem=64\nchksum=1\n", 12},
  };
  for (const auto& h : kHashStores) {
    SCOPED_TRACE(h.name);
    dir.Write("dump.txt", HashDump(h.tables, h.keys, h.sizing));
    ASSERT_EQ(std::system((std::string("db5.3_load -f dump.txt ") + h.name).c_str()), 0);
    ASSERT_EQ(zarns::test::RunVerify(h.name, false), "");
    Image image{dir.Read(h.name)};
    int unwritten = 0;
    for (std::uint32_t n = 1; n < image.pages(); ++n) unwritten += pages::header::Number::Get(image.page(n)) != n;
    EXPECT_GE(unwritten, h.unwritten) << "buckets never written";
    EXPECT_EQ(CheckInChild(h.name), 0) << (log.Messages().empty() ? "" : log.Messages().back());
  }
  for (bool summed : {true, false}) {
    SCOPED_TRACE(summed ? "checksums" : "no checksums");
    const std::string name = summed ? "summed.dbfs" : "plain.dbfs";
    dir.Write("dump.txt", LoaderDump(summed));
    ASSERT_EQ(std::system(("db5.3_load -f dump.txt " + name).c_str()), 0);
    ASSERT_EQ(zarns::test::RunVerify(name, false), "");
    Image image{dir.Read(name)};
    int internal = 0, duplicateTrees = 0, overflow = 0;
    for (std::uint32_t n = 1; n < image.pages(); ++n) {
      internal += image.type(n) == 3;
      duplicateTrees += image.type(n) == 12;
      overflow += image.type(n) == 7;
    }
    EXPECT_GT(internal, 0);
    EXPECT_GT(duplicateTrees, 0);
    EXPECT_GT(overflow, 0);
    EXPECT_EQ(CheckInChild(name), 0) << (log.Messages().empty() ? "" : log.Messages().back());
  }
  // A writer's store after files were replaced and removed: free pages.
  {
    WritableStore s("w.dbfs", 0);
    ASSERT_EQ(s.result(), 0);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(s.Write("f" + std::to_string(i), RandomBytes(5000, unsigned(i))), 0);
  }
  {
    WritableStore s("w.dbfs", 0);
    ASSERT_EQ(s.result(), 0);
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(i % 2 ? s.Write("f" + std::to_string(i), "short", 2)
                      : dbfs_remove(s.get(), ("f" + std::to_string(i)).c_str()),
                0);
  }
  Image written{dir.Read("w.dbfs")};
  ASSERT_NE(le::Load32(written.page(0) + 28), 0u) << "no free pages";
  EXPECT_EQ(CheckInChild("w.dbfs"), 0) << (log.Messages().empty() ? "" : log.Messages().back());
}

// What is no regular file at a store's name is refused at once; at the
// stamp's name it is never read or waited on, and the store is checked.
TEST_F(StoreLinks, AFifoAtTheStoreOrItsStampNeverBlocks) {
  ASSERT_EQ(::mkfifo("fifo.dbfs", 0644), 0);
  EXPECT_EQ(CheckInChild("fifo.dbfs"), kDbfsErrOpenConfig);

  dir.Write("s.dbfs", WriterImage());
  ASSERT_EQ(::mkfifo("s.dbfs.ok", 0644), 0);
  zarns::dbfs::SetStampMarginForTest(0);
  const int status = InChild(
      [] {
        const std::uint64_t walks = zarns::dbfs::StoreWalksForTest();
        if (zarns::dbfs::CheckStoreFile("s.dbfs") != 0) return 1;
        return zarns::dbfs::StoreWalksForTest() == walks + 1 ? 0 : 2;
      },
      10);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  struct stat st;
  ASSERT_EQ(::lstat("s.dbfs.ok", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the stamp is never written into what is no file";
}

}  // namespace
