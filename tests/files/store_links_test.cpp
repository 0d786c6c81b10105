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
#include <random>
#include <string>
#include <vector>

#include "files/dbfs_verify.h"
#include "platform/le_bytes.h"
#include "support/child_process.h"
#include "support/dbfs_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "zarns/dbfs.h"

using zarns::test::DescribeStatus;
using zarns::test::InChild;
using zarns::test::InTempDir;
using zarns::test::LogCapture;
using zarns::test::RandomBytes;
using zarns::test::WritableStore;
namespace le = zarns::le;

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

// A store image read as pages.
struct Image {
  std::string bytes;
  std::uint32_t pageSize() const { return le::Load32(bytes.data() + 20); }
  std::uint32_t pages() const { return std::uint32_t(bytes.size() / pageSize()); }
  unsigned char* page(std::uint32_t n) { return reinterpret_cast<unsigned char*>(bytes.data()) + n * pageSize(); }
  std::uint8_t type(std::uint32_t n) { return page(n)[25]; }
  std::uint8_t level(std::uint32_t n) { return page(n)[24]; }
  std::uint32_t next(std::uint32_t n) { return le::Load32(page(n) + 16); }
  std::uint16_t entries(std::uint32_t n) { return le::Load16(page(n) + 20); }
  bool summed() const { return (bytes[26] & 1) != 0; }
  // Where item i of page n lies.
  std::uint32_t itemAt(std::uint32_t n, std::uint32_t i) { return le::Load16(page(n) + (summed() ? 32 : 26) + 2 * i); }
  void setItemAt(std::uint32_t n, std::uint32_t i, std::uint16_t at) {
    le::Store16(page(n) + (summed() ? 32 : 26) + 2 * i, at);
  }
  // Makes page n's checksum right again.
  void Resum(std::uint32_t n) {
    const bool meta = type(n) == 8 || type(n) == 9;
    const std::uint32_t sumAt = meta ? 492 : 28;
    le::Store32(page(n) + sumAt, zarns::dbfs::PageSum(page(n), meta ? 512 : pageSize(), sumAt));
  }
  // The meta page of a table, found through the table of databases.
  std::uint32_t Table(const std::string& name) {
    const std::uint32_t master = le::Load32(page(0) + 88);
    for (std::uint32_t i = 0; i + 1 < entries(master); i += 2) {
      const unsigned char* key = page(master) + itemAt(master, i);
      const unsigned char* data = page(master) + itemAt(master, i + 1);
      if (le::Load16(key) == name.size() && std::string(reinterpret_cast<const char*>(key + 3), name.size()) == name)
        return std::uint32_t(data[3]) << 24 | data[4] << 16 | data[5] << 8 | data[6];
    }
    ADD_FAILURE() << "no table " << name;
    return 0;
  }
  std::uint32_t Root(const std::string& name) { return le::Load32(page(Table(name)) + 88); }
  // The child that item i of internal page n points at.
  std::uint32_t child(std::uint32_t n, std::uint32_t i) { return le::Load32(page(n) + itemAt(n, i) + 4); }
  void setChild(std::uint32_t n, std::uint32_t i, std::uint32_t to) { le::Store32(page(n) + itemAt(n, i) + 4, to); }
  std::uint32_t FirstLeaf(const std::string& name) {
    std::uint32_t n = Root(name);
    while (type(n) == 3) n = child(n, 0);
    return n;
  }
  // The first overflow record of at least `pages` pages: its head.
  std::uint32_t LongOverflow(std::uint32_t least) {
    for (std::uint32_t n = 1; n < pages(); ++n) {
      if (type(n) != 7 || le::Load32(page(n) + 12) != 0) continue;
      std::uint32_t length = 1;
      for (std::uint32_t p = next(n); p != 0 && length < least; p = next(p)) ++length;
      if (length >= least) return n;
    }
    ADD_FAILURE() << "no overflow record of " << least << " pages";
    return 1;
  }
};

// A writer's store whose "file" tree has internal pages above its leaves,
// and overflow records of many pages.
std::string WriterImage() {
  zarns::test::TempDir dir;
  zarns::test::ScopedCwd cwd(dir.path());
  {
    WritableStore s("s.dbfs", kDbfsFormatPack);
    EXPECT_EQ(s.result(), 0);
    EXPECT_EQ(s.Write("data/map/big.map", RandomBytes(40000, 1)), 0);
    for (int i = 0; i < 300; ++i)
      EXPECT_EQ(s.Write("data/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin",
                        RandomBytes(100 + 7 * i, unsigned(i))),
                0);
  }
  return dir.Read("s.dbfs");
}

struct LinkDamage {
  const char* what;
  const char* finding;  // what the daily log line names
  void (*apply)(Image& image);
  bool verifierSees = true;  // db5.3_verify refuses it too
};

const LinkDamage kLinkDamages[] = {
    {"an item offset off the page", "item table off the page",
     [](Image& i) {
       const std::uint32_t n = i.FirstLeaf("path_i");
       i.setItemAt(n, 1, std::uint16_t(i.pageSize() - 2));
       i.Resum(n);
     }},
    {"a leaf chain looped", "leaf chain out of the tree's order",
     [](Image& i) {
       const std::uint32_t n = i.FirstLeaf("file"), second = i.next(n);
       ASSERT_NE(second, 0u);
       le::Store32(i.page(second) + 16, n);
       i.Resum(second);
     }},
    {"a child pointer to another table's meta page", "child of the wrong type or level",
     [](Image& i) {
       const std::uint32_t root = i.Root("file");
       ASSERT_EQ(i.type(root), 3);
       i.setChild(root, 1, i.Table("path_i"));
       i.Resum(root);
     }},
    {"two child pointers to one page", "page reached twice",
     [](Image& i) {
       const std::uint32_t root = i.Root("file");
       ASSERT_EQ(i.type(root), 3);
       i.setChild(root, 1, i.child(root, 0));
       i.Resum(root);
     }},
    {"an overflow chain looped back to its first page", "page reached twice",
     [](Image& i) {
       const std::uint32_t head = i.LongOverflow(3);
       const std::uint32_t third = i.next(i.next(head));
       le::Store32(i.page(third) + 16, head);
       i.Resum(third);
     }},
    {"an overflow chain running off the file", "link off the file",
     [](Image& i) {
       const std::uint32_t head = i.LongOverflow(3);
       le::Store32(i.page(i.next(head)) + 16, i.pages() + 10);
       i.Resum(i.next(head));
     }},
    {"an overflow chain cut short", "overflow chain shorter than its record",
     [](Image& i) {
       const std::uint32_t head = i.LongOverflow(3);
       le::Store32(i.page(i.next(head)) + 16, 0);
       i.Resum(i.next(head));
     }},
    {"a table marked as compressed", "table of a kind the store never holds",
     [](Image& i) {
       const std::uint32_t meta = i.Table("file");
       i.page(meta)[48] |= 0x80;
       i.Resum(meta);
     },
     false},
    {"a free list into a tree", "page reached twice",
     [](Image& i) {
       le::Store32(i.page(0) + 28, i.Root("path_i"));
       i.Resum(0);
     }},
};

class StoreLinks : public InTempDir {
 protected:
  StoreLinks() { zarns::dbfs::SetStampMarginForTest(INT64_MAX); }  // every check walks
  ~StoreLinks() override { zarns::dbfs::SetStampMarginForTest(-1); }

  int CheckInChild(const std::string& name) { return zarns::test::CheckStoreInChild(name); }
  LogCapture log;
};

TEST_F(StoreLinks, BrokenLinksWithRightChecksumsAreRefused) {
  const std::string sound = WriterImage();
  ASSERT_TRUE(Image{sound}.summed());
  dir.Write("sound.dbfs", sound);
  EXPECT_EQ(CheckInChild("sound.dbfs"), 0);
  int n = 0;
  for (const LinkDamage& d : kLinkDamages) {
    SCOPED_TRACE(d.what);
    Image image{sound};
    d.apply(image);
    ASSERT_NE(image.bytes, sound);
    const std::string name = "case" + std::to_string(n++) + ".dbfs";
    dir.Write(name, image.bytes);
    if (d.verifierSees) {
      EXPECT_NE(zarns::test::RunVerify(name, false), "") << "Berkeley DB's verifier sees it too";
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
// of buckets above the last one in use stay zero.
std::string HashDump(int tables, int keys) {
  std::string out;
  for (int t = 0; t < tables; ++t) {
    out += "VERSION=3\nformat=print\ntype=hash\ndatabase=h" + std::to_string(t) + "\ndb_pagesize=512\nHEADER=END\n";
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
  } kHashStores[] = {{"hash300.dbfs", 1, 300}, {"hash3000.dbfs", 1, 3000}, {"hash5x.dbfs", 5, 40}};
  for (const auto& h : kHashStores) {
    SCOPED_TRACE(h.name);
    dir.Write("dump.txt", HashDump(h.tables, h.keys));
    ASSERT_EQ(std::system((std::string("db5.3_load -f dump.txt ") + h.name).c_str()), 0);
    ASSERT_EQ(zarns::test::RunVerify(h.name, false), "");
    Image image{dir.Read(h.name)};
    int zeroed = 0;
    for (std::uint32_t n = 1; n < image.pages(); ++n) zeroed += le::Load32(image.page(n) + 8) != n;
    if (h.keys > 40) {
      EXPECT_GT(zeroed, h.keys > 300 ? 64 : 0) << "a grown table with buckets never written";
    }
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
