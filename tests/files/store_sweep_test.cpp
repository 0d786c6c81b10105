// Allocation-failure sweeps over the file store: stores opened and read in
// every coding (whole, by range, listed, stat), the writer's operations, the
// library's start and stop, and ZFile and ZDir over the stores. The store's
// hooks allocate through the host allocator here, as after the library's
// start. A failure point gives an error (for a write: the store stays sound
// and the same write then succeeds) or exactly the full result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "files/dbfs_glue.h"
#include "files/dbfs_verify.h"
#include "memmgr.h"
#include "support/alloc_sweep.h"
#include "support/dbfs_fixture.h"
#include "support/image_tools.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "zarns/dbfs.h"
#include "zarns/lifecycle.h"
#include "zarns/zfile.h"

namespace {

using zarns::test::CheckStoreOrder;
using zarns::test::FailurePoint;
using zarns::test::GameText;
using zarns::test::InTempDir;
using zarns::test::ScopedCwd;
using zarns::test::SweepAllocationFailures;
using zarns::test::TempDir;
using zarns::test::WritableStore;
using Files = std::map<std::string, std::string>;

void* HostMalloc(std::size_t size) { return MemAllocate(size); }
void* HostRealloc(void* block, std::size_t size) { return block ? MemReallocate(block, size) : MemAllocate(size); }
void HostFree(void* block) { MemFree(block); }

// Keys long enough that a listing's key item must grow as it goes.
const Files kFiles = {
    {"a.txt", "short"},
    {"data/map/level_one_with_a_rather_long_name.map", GameText(3000, 1)},
    {"data/map/b.bin", GameText(900, 2)},
    {"data/map/deeper/and_deeper/still_a_longer_name_than_any_before.txt", GameText(5000, 3)},
    {"data/empty.dat", ""},
    {"data/char/hero.tga", GameText(1200, 4)},
};

void BuildStore(const char* name, const Files& files, std::uint32_t format) {
  WritableStore s(name, format);
  ASSERT_EQ(s.result(), 0) << name;
  for (const auto& [path, bytes] : files) ASSERT_EQ(s.Write(path, bytes), 0) << path;
}

// What a store holds: every key reached by listing from the root, with its
// kind and, for a file, its bytes (coding bits left out: a writer that could
// not get its coder stores the bytes as they are). Each failing step is
// recorded in the text.
std::string Contents(dbfs_store* s, const std::string& dir = "/") {
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  auto add = [](void* arg, const char* name, const dbfs_record_header* h) {
    static_cast<decltype(entries)*>(arg)->emplace_back(name, h->flags);
    return 0;
  };
  std::string out;
  const int r = dbfs_list_dir(s, dir.c_str(), add, &entries);
  if (r != 0) out += "list " + dir + " -> " + std::to_string(r) + "\n";
  for (const auto& [name, flags] : entries) {
    if (flags & kDbfsDirectory) {
      out += "d " + name + "\n" + Contents(s, name);
    } else {
      int got = 0;
      const std::string bytes = zarns::test::ReadStored(s, name, &got);
      out += "f " + name + " " + (got == 0 ? bytes : "<" + std::to_string(got) + ">") + "\n";
    }
  }
  return out;
}

class StoreSweep : public InTempDir {
 protected:
  StoreSweep() { dbfs_set_allocator(&HostMalloc, &HostRealloc, &HostFree); }
  ~StoreSweep() override {
    zfShutdownGraph();
    dbfs_set_allocator(&std::malloc, &std::realloc, &std::free);
  }
};

TEST_F(StoreSweep, OpenedAndReadInEveryCoding) {
  const std::uint32_t formats[] = {0, kDbfsFormatPack, kDbfsFormatPack | kDbfsFormatBzip2,
                                   kDbfsFormatNoCase | kDbfsFormatTimeIndex | kDbfsFormatPack};
  for (const std::uint32_t format : formats) {
    SCOPED_TRACE("format " + std::to_string(format));
    std::remove("s.dbfs");
    BuildStore("s.dbfs", kFiles, format);
    const auto steps = SweepAllocationFailures([&](FailurePoint& point) -> std::optional<std::string> {
      dbfs_store s;
      point.Arm();
      int r = dbfs_open_store(&s, "s.dbfs", 0, kDbfsReadOnly);
      if (r != 0) {
        point.Disarm();
        return std::nullopt;
      }
      std::string got = Contents(&s);
      void* range = nullptr;
      std::uint32_t length = 100;
      r = dbfs_read_range(&s, "data/map/b.bin", &range, &length, 50);
      got += "range " + std::to_string(r) + " " + (r == 0 ? std::string(static_cast<char*>(range), length) : "");
      dbfs_free(&s, range);
      dbfs_stat_info info{};
      r = dbfs_stat(&s, "data/map/b.bin", &info);
      got += "\nstat " + std::to_string(r) + " " + std::to_string(info.size);
      point.Disarm();
      dbfs_close(&s);
      // Each read reports running out of memory with its own code (bzip2's
      // own allocations: as a failed decoding, a listing's as no memory);
      // the store is not marked failed by it.
      for (const char* code : {"<-10017>", "<-10020>", "<-10019>", "<-10021>", " -> -10017\n", "range -10022"}) {
        if (got.find(code) != std::string::npos) return std::nullopt;
      }
      return got;
    });
    EXPECT_GE(steps, kFiles.size());
  }
}

// The check of a store whose grown hash tables leave many pages zero and
// hold many values on overflow pages keeps what it gathers in lists that
// grow: running out of memory there means the store could not be checked,
// never that it is damaged or sound.
TEST_F(StoreSweep, CheckOfGrownHashTables) {
  std::string dump;
  for (int t = 0; t < 5; ++t) {
    dump += "VERSION=3\nformat=print\ntype=hash\ndatabase=h" + std::to_string(t) +
            "\ndb_pagesize=512\nchksum=1\nHEADER=END\n";
    for (int i = 0; i < (t == 0 ? 3000 : 40); ++i)
      dump += " key" + std::to_string(i) + "\n " + (i % 3 ? "v" : std::string(600, 'v')) + "\n";
    dump += "DATA=END\n";
  }
  dir.Write("dump.txt", dump);
  ASSERT_EQ(std::system("db5.3_load -f dump.txt h.dbfs"), 0);
  zarns::dbfs::SetStampMarginForTest(INT64_MAX);  // every check walks
  const auto steps = SweepAllocationFailures([&](FailurePoint& point) -> std::optional<int> {
    point.Arm();
    const int r = zarns::dbfs::CheckStoreFile("h.dbfs");
    point.Disarm();
    if (r == kDbfsErrOpenConfig) return std::nullopt;
    return r;
  });
  zarns::dbfs::SetStampMarginForTest(-1);
  EXPECT_GE(steps, 5u);
}

// Each writer operation from a fresh store; after an error the store is sound
// and the operation, done again, gives the full result.
TEST_F(StoreSweep, WriterOperations) {
  struct Case {
    const char* name;
    std::uint32_t format;
    std::uint32_t options;
    std::function<int(dbfs_store*)> op;
  };
  const std::string big = GameText(6000, 9);
  const Case cases[] = {
      {"plain write with parents", 0, kDbfsCreate,
       [&](dbfs_store* s) { return dbfs_write_file(s, "new/dir/file_with_a_long_name.txt", big.data(), 6000, 1); }},
      {"lzss write", kDbfsFormatPack, kDbfsCreate,
       [&](dbfs_store* s) { return dbfs_write_file(s, "data/map/b.bin", big.data(), 6000, 2); }},
      {"bzip2 write", kDbfsFormatPack | kDbfsFormatBzip2, kDbfsCreate,
       [&](dbfs_store* s) { return dbfs_write_file(s, "x/y.txt", big.data(), 6000, 0); }},
      {"rewrite in another case", kDbfsFormatNoCase | kDbfsFormatPack, kDbfsCreate,
       [&](dbfs_store* s) { return dbfs_write_file(s, "DATA/MAP/B.BIN", big.data(), 3000, 0); }},
      {"transactional write", kDbfsFormatPack, kDbfsCreate | kDbfsTransactional,
       [&](dbfs_store* s) { return dbfs_write_file(s, "data/map/new.txt", big.data(), 6000, 1); }},
      {"range write", 0, kDbfsCreate,
       [&](dbfs_store* s) { return dbfs_write_range(s, "data/map/b.bin", "XYZ", 3, 899, 2); }},
      {"make dir", 0, kDbfsCreate, [&](dbfs_store* s) { return dbfs_make_dir(s, "one/two/three"); }},
      {"remove", 0, kDbfsCreate, [&](dbfs_store* s) { return dbfs_remove(s, "data/map/b.bin"); }},
      {"remove tree", 0, kDbfsCreate, [&](dbfs_store* s) { return dbfs_remove_tree(s, "data/map"); }},
      {"remove tree, no case", kDbfsFormatNoCase | kDbfsFormatTimeIndex, kDbfsCreate,
       [&](dbfs_store* s) { return dbfs_remove_tree(s, "Data"); }},
      {"remove tree, transactional", 0, kDbfsCreate | kDbfsTransactional,
       [&](dbfs_store* s) { return dbfs_remove_tree(s, "data"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto steps = SweepAllocationFailures([&](FailurePoint& point) -> std::optional<std::string> {
      std::remove("w.dbfs");
      BuildStore("w.dbfs", kFiles, c.format);
      WritableStore s("w.dbfs", c.format, c.options);
      if (s.result() != 0) {
        ADD_FAILURE() << "open " << s.result();
        return std::nullopt;
      }
      point.Arm();
      int r = c.op(s.get());
      point.Disarm();
      if (r != 0) {
        EXPECT_TRUE(r == kDbfsErrTooLarge || r == kDbfsErrDelete || r == kDbfsErrPut || r == kDbfsErrPutDir ||
                    r == kDbfsErrPutRange || r == kDbfsErrPutHeader)
            << r;
        EXPECT_EQ(s->failed.load(), 0);
        r = c.op(s.get());
        EXPECT_EQ(r, 0) << "again after the error";
      }
      std::string got = Contents(s.get());
      s.Close();
      EXPECT_EQ(CheckStoreOrder("w.dbfs"), "");
      return got;
    });
    EXPECT_GE(steps, 0u);
  }
}

// Start, whole and ranged reads through ZFile, views through ZDir, stop. A
// view cannot report a listing that ran out of memory: it may then miss
// entries, but reports nothing that is not there, in the same order.
struct Session {
  std::string read;
  std::vector<std::string> seen;
  bool operator==(const Session&) const = default;
};

std::vector<std::string>* g_seen;
void SeeFile(const char* name) { g_seen->push_back(std::string("f ") + name); }
void SeeDir(const char* name) { g_seen->push_back(std::string("d ") + name); }

bool InOrderWithin(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t at = 0;
  for (const auto& entry : part) {
    while (at < whole.size() && whole[at] != entry) ++at;
    if (at++ == whole.size()) return false;
  }
  return true;
}

TEST_F(StoreSweep, StartReadViewStop) {
  // Ranged reads take uncoded files only.
  BuildStore("client.dbfs", kFiles, kDbfsFormatNoCase);
  BuildStore("char.dbfs", {{"data/char/other.txt", GameText(700, 5)}}, kDbfsFormatPack | kDbfsFormatBzip2);
  const auto steps = SweepAllocationFailures(
      [&](FailurePoint& point) -> std::optional<Session> {
        Session got;
        g_seen = &got.seen;
        point.Arm();
        if (!zfInitGraph()) {
          point.Disarm();
          EXPECT_EQ(zfIsDbfsInit(), 0);
          return std::nullopt;
        }
        bool ok = true;
        for (const char* path : {"data\\map\\level_one_with_a_rather_long_name.map", "data/char/other.txt"}) {
          ZFile f;
          ok = ok && f.Open(path);
          if (ok) got.read += std::string(static_cast<char*>(f.GetBuffer()), f.GetSize());
        }
        char part[64] = {};
        ok = ok && ZFile().Read("data/map/b.bin", part, sizeof part, 10);
        got.read.append(part, sizeof part);
        ZDir().ViewDir("/", reinterpret_cast<void*>(&SeeFile), nullptr);
        ZDir().ViewDir("data", reinterpret_cast<void*>(&SeeFile), reinterpret_cast<void*>(&SeeDir));
        zfShutdownGraph();
        point.Disarm();
        EXPECT_EQ(zfIsDbfsInit(), 0);
        if (!point.injected()) {
          EXPECT_EQ(got.seen.size(), 11u);
        }
        if (!ok) return std::nullopt;
        return got;
      },
      [](const Session& full, const Session& got) {
        return got.read == full.read && InOrderWithin(got.seen, full.seen);
      });
  EXPECT_GE(steps, 3u);
}

// ZFile without the stores: plain files (a "zre" one unwrapped), copies and
// writes. A failure gives 0 and an empty object (an empty copy), with the
// file on disk as it was.
TEST_F(StoreSweep, PlainFilesCopiesAndWrites) {
  std::string zre("zre\0\x11\x22\x33\x44", 8);
  zre += GameText(300, 7);
  dir.Write("wrapped.bin", zre);
  dir.Write("plain.txt", GameText(500, 8));
  struct Outcome {
    std::string wrapped, plain, copy, written;
    bool operator==(const Outcome&) const = default;
  };
  const auto text = [](const ZFile& f) { return std::string(static_cast<char*>(f.GetBuffer()), f.GetSize()); };
  SweepAllocationFailures([&](FailurePoint& point) -> std::optional<Outcome> {
    dir.Write("out.bin", "old");
    Outcome got;
    ZFile a, b, made;
    point.Arm();
    const bool opened = a.Open("wrapped.bin") && b.Open("plain.txt");
    ZFile copy(b);
    const bool created = made.Create(5);
    if (created) std::memcpy(made.GetBuffer(), "fresh", 5);
    const bool written = created && made.Write("out.bin");
    point.Disarm();
    EXPECT_EQ(copy.GetSize() == 0, copy.GetBuffer() == nullptr);
    if (!opened || !created || !written || (b.GetSize() && !copy.GetSize())) {
      if (!opened) {
        EXPECT_TRUE(a.GetBuffer() == nullptr || b.GetBuffer() == nullptr);
      }
      const auto now = zarns::test::ReadBytes(dir / "out.bin");
      EXPECT_EQ(std::string(now.begin(), now.end()), written ? "fresh" : "old");
      return std::nullopt;
    }
    got.wrapped = text(a) + std::to_string(a.IsEncrypt());
    got.plain = text(b);
    got.copy = text(copy);
    const auto bytes = zarns::test::ReadBytes(dir / "out.bin");
    got.written.assign(bytes.begin(), bytes.end());
    return got;
  });
}

}  // namespace
