// The store writer: parent directories, write modes, range writes, directory
// creation, removals (also in transactional and case-insensitive stores),
// emptying, compaction, size limits and the transactional checkpoints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "files/dbfs_internal.h"
#include "memmgr.h"
#include "support/dbfs_fixture.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "zarns/dbfs.h"

using zarns::test::InTempDir;
using zarns::test::List;
using zarns::test::RandomBytes;
using zarns::test::ReadStored;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;
using zarns::test::WritableStore;

namespace {

// Tests for the store writer, each of which builds a store file in the current directory through
// WritableStore, changes it through the dbfs calls and checks the result with the Listed and
// Exists helpers, ReadStored or the stat calls. Several tests close the store by leaving a block
// scope and open the same file again, so the checks after reopening see only what reached the
// file. Two tests change process-wide settings: one swaps the allocator for memmgr's counting one,
// the other shrinks the log buffer; each sets them back before it ends. The Writer fixture adds
// nothing to InTempDir.
class Writer : public InTempDir {};

using Names = std::vector<std::string>;

// Lists a path and flags a nonzero result, tagged with the path; the names are returned even when
// listing failed.
Names Listed(dbfs_store* s, const char* path) {
  int r;
  Names n = List(s, path, &r);
  EXPECT_EQ(r, 0) << path;
  return n;
}

// Picks the stat call by the key's last character: "/a/" is checked as a directory record with
// dbfs_stat_dir, "/huge" as a file with dbfs_stat_file.
bool Exists(dbfs_store* s, const char* key) {
  dbfs_record_header h;
  const std::string k(key);
  return k.back() == '/' ? dbfs_stat_dir(s, key, &h) == 0 : dbfs_stat_file(s, key, &h) == 0;
}

}  // namespace

TEST_F(Writer, ParentDirectoriesAreMadeUnlessTheFormatSaysNot) {
  {
    // Format 0 makes each missing parent directory; the keys come back with a leading slash, and
    // directories also with a trailing one.
    WritableStore s("p.dbfs", 0);
    ASSERT_EQ(s.Write("a/b/c.txt", "c"), 0);
    EXPECT_TRUE(Exists(s.get(), "/a/"));
    EXPECT_TRUE(Exists(s.get(), "/a/b/"));
    EXPECT_EQ(Listed(s.get(), "/"), Names{"/a/"});
    EXPECT_EQ(Listed(s.get(), "a"), Names{"/a/b/"});
    EXPECT_EQ(Listed(s.get(), "a/b"), Names{"/a/b/c.txt"});
    // Backslashes separate components too, so "a\\b\\d.txt" lands next to c.txt under "/a/b/".
    ASSERT_EQ(s.Write("a\\b\\d.txt", "d"), 0) << "existing parents are fine";
    EXPECT_EQ(Listed(s.get(), "a/b"), (Names{"/a/b/c.txt", "/a/b/d.txt"}));
  }
  // With kDbfsFormatNoParents no directory record is written, so the root lists nothing.
  WritableStore s("q.dbfs", kDbfsFormatNoParents);
  ASSERT_EQ(s.Write("a/b/c.txt", "c"), 0);
  EXPECT_FALSE(Exists(s.get(), "/a/"));
  EXPECT_TRUE(Listed(s.get(), "/").empty());
  EXPECT_EQ(Listed(s.get(), "a/b"), Names{"/a/b/c.txt"}) << "the index still finds the entry";
}

// Modes as the results show: 2 needs an existing key, 1 a new one, and 0 and 3 succeed in both
// cases; anything outside 0..3 is refused.
TEST_F(Writer, WriteModes) {
  WritableStore s("m.dbfs", kDbfsFormatPack);
  int r;
  EXPECT_EQ(s.Write("f", "one", 2), kDbfsErrNotFound) << "replace needs the key";
  EXPECT_EQ(s.Write("f", "one", 1), 0);
  EXPECT_EQ(s.Write("f", "two", 1), kDbfsErrExists) << "create needs a new key";
  EXPECT_EQ(ReadStored(s.get(), "f", &r), "one");
  EXPECT_EQ(s.Write("f", "three", 2), 0);
  EXPECT_EQ(ReadStored(s.get(), "f", &r), "three");
  EXPECT_EQ(s.Write("f", "four", 0), 0);
  EXPECT_EQ(s.Write("g", "five", 3), 0);
  // 4 | 3 is 7, so the list tests 4, 7 twice, a negative mode and the largest int.
  for (int mode : {4, 4 | 3, 7, -1, 0x7FFFFFFF})
    EXPECT_EQ(s.Write("g", "six", mode), kDbfsErrArgument) << "mode " << mode << " is none of the four";
  EXPECT_EQ(ReadStored(s.get(), "f", &r), "four");
  EXPECT_EQ(ReadStored(s.get(), "g", &r), "five");
  // Arguments the writer refuses before touching the store.
  EXPECT_EQ(dbfs_write_file(s.get(), "h", nullptr, 0, 0), kDbfsErrArgument);
  // "/" and "a/.." both resolve to the root, which cannot hold data.
  EXPECT_EQ(s.Write("/", "root"), kDbfsErrArgument) << "the root is no file";
  EXPECT_EQ(s.Write("a/..", "root"), kDbfsErrArgument);
  // 254 characters plus the leading slash give a 255-character key, one over the limit the next
  // test writes at.
  EXPECT_EQ(s.Write(std::string(254, 'k'), "long"), kDbfsErrKeyLength);
  EXPECT_EQ(s.Write("../x", "x"), kDbfsErrAboveRoot);
  char one = 1;
  // The length check comes before any read, so a pointer to a single byte is enough here, and
  // neither failed call leaves a "/huge" entry.
  EXPECT_EQ(dbfs_write_file(s.get(), "huge", &one, 0x80000001u, 0), kDbfsErrTooLarge)
      << "longer than the readers take";
  EXPECT_EQ(dbfs_write_file(s.get(), "huge", &one, 0xFFFFFFFFu, 0), kDbfsErrTooLarge);
  EXPECT_FALSE(Exists(s.get(), "/huge"));
}

TEST_F(Writer, KeysAtTheLimitCanBeWrittenWithTheirDirectories) {
  WritableStore s("k.dbfs", 0);
  const std::string dir252(252, 'd');  // directory key "/" + 252 + "/" = 254 characters
  EXPECT_EQ(dbfs_make_dir(s.get(), dir252.c_str()), 0);
  int r;
  EXPECT_TRUE(List(s.get(), dir252.c_str(), &r).empty());
  EXPECT_EQ(r, 0) << "a directory the writer makes can be listed";
  // 100 + 1 + 152 = 253 characters, plus the leading slash: 254.
  const std::string file = std::string(100, 'a') + "/" + std::string(152, 'b');  // file key of 254
  EXPECT_EQ(s.Write(file, "x"), 0);
  EXPECT_EQ(ReadStored(s.get(), file, &r), "x");
  EXPECT_EQ(dbfs_make_dir(s.get(), std::string(253, 'd').c_str()), kDbfsErrKeyLength);
}

TEST_F(Writer, RangeWrites) {
  const std::string base = RandomBytes(100, 1);
  WritableStore s("r.dbfs", kDbfsFormatPack);
  ASSERT_EQ(s.Write("f.bin", base), 0);
  ASSERT_EQ(s.Write("packed.txt", std::string(400, 'p')), 0);
  // Its result is not checked; it only provides a directory for the "d/" case below.
  dbfs_make_dir(s.get(), "d");
  const std::string ten = "0123456789";
  // Writing 10 bytes at offset 95 into a 100-byte file overwrites 5 bytes and extends it to 105.
  ASSERT_EQ(dbfs_write_range(s.get(), "f.bin", ten.data(), 10, 95, 0), 0);
  int r;
  const std::string want = base.substr(0, 95) + ten;
  EXPECT_EQ(ReadStored(s.get(), "f.bin", &r), want);
  void* data = nullptr;
  // len goes in as 200 and comes back as the 105 bytes the file holds.
  std::uint32_t len = 200;
  ASSERT_EQ(dbfs_read_range(s.get(), "f.bin", &data, &len, 0), 0);
  EXPECT_EQ(std::string(static_cast<char*>(data), len), want);
  dbfs_free(s.get(), data);
  // A write past the end leaves zero bytes in the gap.
  ASSERT_EQ(dbfs_write_range(s.get(), "f.bin", "z", 1, 110, 2), 0);
  EXPECT_EQ(ReadStored(s.get(), "f.bin", &r), want + std::string(5, '\0') + "z");

  // The header is taken before the failing cases so that a bytewise compare afterwards shows none
  // of them changed the record.
  dbfs_record_header before, after;
  ASSERT_EQ(dbfs_stat_file(s.get(), "f.bin", &before), 0);
  struct Case {
    const char* path;
    const void* data;
    std::uint32_t length, offset;
    int mode, result;
  } cases[] = {
      {"f.bin", "x", 1, 0xFFFFFFFFu, 0, kDbfsErrArgument},  // would wrap onto the header
      {"f.bin", "x", 1, 0x7FFFFFFFu, 0, kDbfsErrArgument},
      {"f.bin", "x", 0x80000000u, 0, 0, kDbfsErrArgument},
      {"f.bin", "x", 1, 0, 1, kDbfsErrArgument},
      {"f.bin", "x", 1, 0, 3, kDbfsErrArgument},
      {"f.bin", nullptr, 1, 0, 0, kDbfsErrArgument},
      {"missing", "x", 1, 0, 0, kDbfsErrNotFound},
      {"packed.txt", "x", 1, 0, 0, kDbfsErrPacked},
      {"d/", "x", 1, 0, 0, kDbfsErrNotFound},
      {"/", "x", 1, 0, 0, kDbfsErrArgument},
  };
  // Range writes accept modes 0 and 2 only; 1 and 3 fail like bad offsets. A file stored packed
  // refuses range writes, and a directory key is not found as a file.
  for (const auto& c : cases)
    EXPECT_EQ(dbfs_write_range(s.get(), c.path, c.data, c.length, c.offset, c.mode), c.result)
        << c.path << " " << c.offset;
  ASSERT_EQ(dbfs_stat_file(s.get(), "f.bin", &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the header is unchanged";
  EXPECT_EQ(ReadStored(s.get(), "packed.txt", &r), std::string(400, 'p'));
}

TEST_F(Writer, MakeDirAndRemove) {
  {
    WritableStore s("d.dbfs", 0);
    // Missing parents are made along the way, as with file writes.
    EXPECT_EQ(dbfs_make_dir(s.get(), "x/y/z"), 0);
    EXPECT_TRUE(Exists(s.get(), "/x/"));
    EXPECT_TRUE(Exists(s.get(), "/x/y/"));
    // "x/y/z/" names the directory made above, so the call reports kDbfsErrExists.
    EXPECT_EQ(dbfs_make_dir(s.get(), "x/y/z/"), kDbfsErrExists);
    EXPECT_EQ(dbfs_make_dir(s.get(), "x/w"), 0);
    // The root, given as "/" or as an empty path, cannot be made.
    EXPECT_EQ(dbfs_make_dir(s.get(), "/"), kDbfsErrMakeRoot);
    EXPECT_EQ(dbfs_make_dir(s.get(), ""), kDbfsErrMakeRoot);
    // Names come back sorted, so "/x/w/" comes before "/x/y/".
    EXPECT_EQ(Listed(s.get(), "x"), (Names{"/x/w/", "/x/y/"}));

    ASSERT_EQ(s.Write("x/f.txt", "f"), 0);
    EXPECT_EQ(dbfs_remove(s.get(), "x\\f.txt"), 0);
    EXPECT_FALSE(Exists(s.get(), "/x/f.txt"));
    EXPECT_EQ(dbfs_remove(s.get(), "x/f.txt"), kDbfsErrNotFound);
    // dbfs_remove only takes file entries; a directory needs dbfs_remove_tree.
    EXPECT_EQ(dbfs_remove(s.get(), "x/w"), kDbfsErrNotFound) << "a directory record is not removed so";
    EXPECT_EQ(dbfs_remove(s.get(), "../a"), kDbfsErrAboveRoot);
  }
}

// Each variant uses its own file, t0 to t3, so no store is reused. "ab/x.txt" and "a.txt" start
// with the same byte as the removed tree, and their survival shows the removal works by path
// component, not by byte prefix.
TEST_F(Writer, RemoveTreeTakesTheWholeSubtreeAndNothingElse) {
  struct Variant {
    const char* what;
    std::uint32_t format, options;
  } variants[] = {
      {"plain", 0, kDbfsCreate},
      {"transactional", kDbfsFormatTimeIndex, kDbfsCreate | kDbfsTransactional},
      {"case-insensitive", kDbfsFormatNoCase, kDbfsCreate},
      {"case-insensitive, transactional", kDbfsFormatNoCase, kDbfsCreate | kDbfsTransactional},
  };
  int n = 0;
  for (const auto& v : variants) {
    const std::string name = "t" + std::to_string(n++) + ".dbfs";
    {
      WritableStore s(name.c_str(), v.format, v.options);
      ASSERT_EQ(s.result(), 0) << v.what;
      for (const char* p : {"a/b/c.txt", "a/x.txt", "a/b/d/e/f.txt", "ab/x.txt", "a.txt", "b/y.txt"})
        ASSERT_EQ(s.Write(p, p), 0) << v.what << p;
      // An empty directory inside the tree checks that directories without files are removed too.
      ASSERT_EQ(dbfs_make_dir(s.get(), "a/empty"), 0);
      EXPECT_EQ(dbfs_remove_tree(s.get(), "a"), 0) << v.what;
      for (const char* gone : {"/a/", "/a/b/", "/a/b/c.txt", "/a/x.txt", "/a/b/d/", "/a/b/d/e/f.txt", "/a/empty/"})
        EXPECT_FALSE(Exists(s.get(), gone)) << v.what << gone;
      for (const char* kept : {"/ab/", "/ab/x.txt", "/a.txt", "/b/", "/b/y.txt"})
        EXPECT_TRUE(Exists(s.get(), kept)) << v.what << kept;
      // "/a.txt" sorts before "/ab/" because '.' is below 'b'.
      EXPECT_EQ(Listed(s.get(), "/"), (Names{"/a.txt", "/ab/", "/b/"})) << v.what;
      // A second removal finds no directory record; a file path gets the same code.
      EXPECT_EQ(dbfs_remove_tree(s.get(), "a"), kDbfsErrNoDirRecord) << v.what;
      EXPECT_EQ(dbfs_remove_tree(s.get(), "/"), kDbfsErrRemoveRoot) << v.what;
      EXPECT_EQ(dbfs_remove_tree(s.get(), "b/y.txt"), kDbfsErrNoDirRecord) << v.what << ": a file";
    }
  }
}

TEST_F(Writer, CaseInsensitiveStoresKeepOneEntryPerName) {
  for (std::uint32_t options : {kDbfsCreate, kDbfsCreate | kDbfsTransactional}) {
    const char* name = options & kDbfsTransactional ? "ct.dbfs" : "c.dbfs";
    {
      // Pack is combined with NoCase, and each case runs once plainly and once transactionally.
      WritableStore s(name, kDbfsFormatNoCase | kDbfsFormatPack, options);
      ASSERT_EQ(s.Write("Data/Hero.TGA", "first"), 0);
      // The differently cased key replaces the first entry instead of adding a second.
      ASSERT_EQ(s.Write("data/hero.tga", "second"), 0);
      ASSERT_EQ(s.Write("DATA/other.tga", "other"), 0);
      ASSERT_EQ(s.Write("data/HERO.tga", "third", 2), 0);
      // Mode 1 refuses because the name already exists in another case.
      EXPECT_EQ(s.Write("data/hero.TGA", "x", 1), kDbfsErrExists);
      int r;
      EXPECT_EQ(ReadStored(s.get(), "DATA/HERO.TGA", &r), "third");
      // "/DATA/..." sorts before "/data/..." because 'D' is below 'd'.
      EXPECT_EQ(Listed(s.get(), "data"), (Names{"/DATA/other.tga", "/data/HERO.tga"}))
          << "one entry each, under the latest spelling, in byte order";
      // The directory keeps "Data", the spelling of the write that created it; later writes found
      // it already present.
      EXPECT_EQ(Listed(s.get(), "/"), Names{"/Data/"});
      ASSERT_EQ(dbfs_remove(s.get(), "dAtA/hErO.tGa"), 0);
      EXPECT_EQ(Listed(s.get(), "DATA"), Names{"/DATA/other.tga"});
      ASSERT_EQ(s.Write("data/X/1", "1"), 0);
      ASSERT_EQ(s.Write("Data/x/2", "2"), 0);
      EXPECT_EQ(dbfs_remove_tree(s.get(), "DATA/x"), 0);
      EXPECT_EQ(Listed(s.get(), "data"), Names{"/DATA/other.tga"});
      // Names above 0x7F keep their case and their order.
      ASSERT_EQ(s.Write("data/\xC4", "upper"), 0);
      ASSERT_EQ(s.Write("data/\xE4", "lower"), 0);
      EXPECT_EQ(ReadStored(s.get(), "data/\xC4", &r), "upper");
    }
  }
}

namespace {

std::int64_t FileSize(const std::string& name) {
  struct stat st;
  // -1 when stat fails.
  return ::stat(name.c_str(), &st) == 0 ? std::int64_t(st.st_size) : -1;
}

std::uint32_t FreePages(dbfs_store* s) {
  DB_BTREE_STAT* stat = nullptr;
  if (s->file->stat(s->file, nullptr, &stat, 0) != 0) return ~0u;
  const std::uint32_t pages = stat->bt_free;
  dbfs_free(s, stat);
  return pages;
}

}  // namespace

TEST_F(Writer, TruncateAndCompact) {
  for (std::uint32_t format : {0u, kDbfsFormatTimeIndex | kDbfsFormatPack}) {
    const std::string name = "tc" + std::to_string(format) + ".dbfs";
    // Odd numbers below 150 are kept: 75 of 300 entries. Removing everything from 150 up frees the
    // file's last pages, and removing the even ones below frees pages spread over the file.
    const auto kept = [](int i) { return i % 2 == 1 && i < 150; };
    {
      WritableStore s(name.c_str(), format);
      for (int i = 0; i < 300; ++i) ASSERT_EQ(s.Write("d/" + std::to_string(i), RandomBytes(3000, unsigned(i))), 0);
      // Pages freed all over the file, and the last ones of it.
      for (int i = 0; i < 300; ++i) {
        if (!kept(i)) {
          ASSERT_EQ(dbfs_remove(s.get(), ("d/" + std::to_string(i)).c_str()), 0);
        }
      }
    }
    // Measured after the first store is closed, so its pages are on disk.
    const std::int64_t before = FileSize(name);
    {
      WritableStore s(name.c_str(), format);
      const std::uint32_t freeBefore = FreePages(s.get());
      EXPECT_EQ(dbfs_compact(s.get()), 0);
      EXPECT_LT(FreePages(s.get()), freeBefore) << "free pages at the end go back to the file system";
      int r;
      for (int i = 0; i < 300; ++i) {
        const std::string got = ReadStored(s.get(), "d/" + std::to_string(i), &r);
        if (kept(i))
          EXPECT_TRUE(r == 0 && got == RandomBytes(3000, unsigned(i))) << i;
        else
          EXPECT_EQ(r, kDbfsErrNotFound) << i;
      }
    }
    // 16 * 2048 = 32768 bytes less than before compaction.
    EXPECT_LT(FileSize(name), before - 16 * 2048) << "the file shrank";
    {
      WritableStore s(name.c_str(), format);
      // Runs on a third opening; the store stays usable for writes afterwards.
      EXPECT_EQ(dbfs_truncate(s.get()), 0);
      EXPECT_TRUE(Listed(s.get(), "/").empty());
      int r;
      ReadStored(s.get(), "d/1", &r);
      EXPECT_EQ(r, kDbfsErrNotFound);
      ASSERT_EQ(s.Write("after.txt", "a"), 0);
    }
  }
}

TEST_F(Writer, WithoutMemoryTheRecordFailsAndPackingFallsBackToRaw) {
  // The memmgr allocator counts allocations, so FailNth and FailAll can target single ones.
  dbfs_set_allocator(&MemAllocate, &MemReallocate, &MemFree);
  WritableStore s("n.dbfs", kDbfsFormatPack);
  const std::string text(2000, 't');
  {
    memmgr::FailureScope scope;
    memmgr::FailNth(1);  // the record
    // With the first allocation failing, the write reports kDbfsErrTooLarge.
    EXPECT_EQ(s.Write("a", text), kDbfsErrTooLarge);
  }
  {
    memmgr::FailureScope scope;
    memmgr::FailNth(2);  // the coder: stored as it is
    // When the second allocation fails the write still succeeds; the header checks below show the
    // text stored raw: flags are plain kDbfsFile, and storedSize equals the 2000 input bytes.
    EXPECT_EQ(s.Write("b", text), 0);
  }
  dbfs_record_header h;
  ASSERT_EQ(dbfs_stat_file(s.get(), "b", &h), 0);
  EXPECT_EQ(h.flags, kDbfsFile);
  EXPECT_EQ(h.storedSize, 2000u);
  int r;
  EXPECT_EQ(ReadStored(s.get(), "b", &r), text);
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    ReadStored(s.get(), "b", &r);
    EXPECT_EQ(r, kDbfsErrNoMemory);
  }
  // The store is closed while memmgr is still installed, so its memory is freed by the allocator
  // that gave it out.
  s.Close();
  dbfs_set_allocator(&std::malloc, &std::realloc, &std::free);
}

namespace {

// The environment's last checkpoint, and how many pages of its cache wait to
// be written.
DB_LSN LastCheckpoint(dbfs_store* s) {
  // Returns a zeroed LSN if the statistics call fails.
  DB_TXN_STAT* stat = nullptr;
  DB_LSN lsn{};
  if (s->env->txn_stat(s->env, &stat, 0) == 0) lsn = stat->st_last_ckp;
  dbfs_free(s, stat);
  return lsn;
}

std::uint32_t DirtyPages(dbfs_store* s) {
  DB_MPOOL_STAT* stat = nullptr;
  std::uint32_t pages = ~0u;
  if (s->env->memp_stat(s->env, &stat, nullptr, 0) == 0) pages = stat->st_page_dirty;
  dbfs_free(s, stat);
  return pages;
}

}  // namespace

TEST_F(Writer, TransactionalStoresCheckpointAndReopenWithoutTheirLog) {
  const std::string name = "bulk.dbfs";
  {
    WritableStore s(name.c_str(), kDbfsFormatPack | kDbfsFormatTimeIndex, kDbfsCreate | kDbfsTransactional);
    ASSERT_EQ(s.result(), 0);
    DB_LSN last = LastCheckpoint(s.get());
    // writeCount counts changes since the last checkpoint; a drop in it shows a checkpoint
    // happened.
    int count = s->writeCount.load(), checkpoints = 0;
    for (int i = 0; i < 2100; ++i) {
      ASSERT_EQ(s.Write("f/" + std::to_string(i), RandomBytes(8192, unsigned(i))), 0) << i;
      // 2101 changes (the first write also makes "f/"): every 1025th one
      // checkpoints, which writes the whole cache out.
      DB_LSN now = LastCheckpoint(s.get());
      // Only when the counter dropped must the checkpoint LSN have advanced and the cache hold no
      // dirty pages.
      if (s->writeCount.load() < count) {
        ++checkpoints;
        EXPECT_GT(log_compare(&now, &last), 0) << "write " << i << " took a checkpoint";
        EXPECT_EQ(DirtyPages(s.get()), 0u) << i;
      } else {
        // Otherwise the last checkpoint LSN must be the same as after the previous write.
        EXPECT_EQ(log_compare(&now, &last), 0) << "write " << i << " took no checkpoint";
      }
      last = now;
      count = s->writeCount.load();
      EXPECT_LE(count, 1024);
    }
    // The checkpoints come at changes 1025 and 2050 of the 2101.
    EXPECT_EQ(checkpoints, 2);
  }
  // The store is opened read-only with every seventh entry compared, 300 in all.
  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, name.c_str(), 0, kDbfsReadOnly), 0);
  for (int i = 0; i < 2100; i += 7) {
    int r;
    EXPECT_TRUE(ReadStored(&s, "f/" + std::to_string(i), &r) == RandomBytes(8192, unsigned(i))) << i;
    EXPECT_EQ(r, 0);
  }
  dbfs_close(&s);
}

TEST_F(Writer, TransactionalStoresTake64MiBFilesAndFailCleanlyBeyondTheirLog) {
  // 64 << 20 = 67,108,864 bytes of random data.
  const std::string big = RandomBytes(64u << 20, 3);
  {
    WritableStore s("big.dbfs", kDbfsFormatNoParents, kDbfsCreate | kDbfsTransactional);
    ASSERT_EQ(s.Write("big", big), 0) << "create";
    // The replacement is one byte shorter, so the read-back tells it apart from the original.
    ASSERT_EQ(s.Write("big", big.substr(1)), 0) << "replace";
  }
  {
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, "big.dbfs", 0, kDbfsReadOnly), 0);
    int r;
    EXPECT_TRUE(ReadStored(&s, "big", &r) == big.substr(1));
    dbfs_close(&s);
  }
  // A change whose log records do not fit the log fails with its code and
  // leaves the store as it was.
  zarns::dbfs::SetLogBufferForTest(1u << 20);
  {
    WritableStore s("small.dbfs", 0, kDbfsCreate | kDbfsTransactional);
    ASSERT_EQ(s.Write("keep", "kept"), 0);
    // A 2 MiB value cannot fit in a 1 MiB log buffer, whether it replaces "keep" or creates "new";
    // both fail with kDbfsErrPut.
    EXPECT_EQ(s.Write("keep", big.substr(0, 2u << 20)), kDbfsErrPut);
    EXPECT_EQ(s.Write("new", big.substr(0, 2u << 20)), kDbfsErrPut);
    int r;
    EXPECT_EQ(ReadStored(s.get(), "keep", &r), "kept");
    // A later small write still succeeds on the same open store.
    EXPECT_EQ(s.Write("after", "fine"), 0);
  }
  // Set back to 0 only after that store is closed.
  zarns::dbfs::SetLogBufferForTest(0);
  dbfs_store s;
  // Reopening read-only shows the failed changes never reached the file.
  ASSERT_EQ(dbfs_open_store(&s, "small.dbfs", 0, kDbfsReadOnly), 0);
  int r;
  EXPECT_EQ(ReadStored(&s, "keep", &r), "kept");
  ReadStored(&s, "new", &r);
  EXPECT_EQ(r, kDbfsErrNotFound);
  dbfs_close(&s);
}
