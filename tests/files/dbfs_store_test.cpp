// The file store: stores built by the writer in every format read back byte
// for byte, whole and by range; listings, stat, the format word, damaged
// records and stores, and the fatal-error state. Every store a test writes is
// checked with db5.3_verify and the in-process order walk.
#include <bzlib.h>
#include <db.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "memmgr.h"
#include "support/dbfs_fixture.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "zarns/dbfs.h"
#include "zarns/lzss.h"

using zarns::test::GameText;
using zarns::test::InTempDir;
using zarns::test::List;
using zarns::test::RandomBytes;
using zarns::test::ReadStored;
using zarns::test::RecordHeader;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;
using zarns::test::WritableStore;

namespace {

// Store tests write their files under InTempDir's dir.
class Store : public InTempDir {};

// Stats a file, records a failure under the file's path, and returns a zeroed header in that case.
dbfs_record_header Header(dbfs_store* s, const char* path) {
  dbfs_record_header h{};
  EXPECT_EQ(dbfs_stat_file(s, path, &h), 0) << path;
  return h;
}

}  // namespace

// For each format word and option set, the writer builds a store that is closed when its scope
// ends, and the store is reopened read-only. The format word and the presence of the time index
// must match, every file must read back unchanged, and the packing rules must hold.
TEST_F(Store, EveryFormatReadsBackByteForByte) {
  struct Format {
    const char* what;
    std::uint32_t format;
    std::uint32_t options;
    std::uint32_t packFlag;
  } formats[] = {
      {"raw", 0, kDbfsCreate, 0},
      {"lzss", kDbfsFormatPack, kDbfsCreate, kDbfsLzss},
      {"bzip2", kDbfsFormatPack | kDbfsFormatBzip2, kDbfsCreate, kDbfsBzip2},
      {"case-insensitive lzss", kDbfsFormatNoCase | kDbfsFormatPack, kDbfsCreate, kDbfsLzss},
      {"time index, transactional", kDbfsFormatTimeIndex | kDbfsFormatPack, kDbfsCreate | kDbfsTransactional,
       kDbfsLzss},
      {"case-insensitive bzip2, transactional", kDbfsFormatNoCase | kDbfsFormatPack | kDbfsFormatBzip2,
       kDbfsCreate | kDbfsTransactional, kDbfsBzip2},
  };
  // The files are empty, one byte, four bytes, a highly compressible 1000 bytes, 5000 random bytes
  // that cannot shrink, a large text, and a file that is half random and half zeros.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"data/empty.bin", ""},
      {"data/one.bin", "x"},
      {"data/four.bin", "abcd"},
      {"data/aaaa.txt", std::string(1000, 'A')},
      {"data/noise.bin", RandomBytes(5000, 1)},
      {"data/script/quest.txt", GameText(150000, 2)},
      {"data/map/0001.map", RandomBytes(70000, 3) + std::string(70000, '\0')},
  };
  int n = 0;
  for (const auto& f : formats) {
    const std::string name = "s" + std::to_string(n++) + ".dbfs";
    {
      WritableStore s(name.c_str(), f.format, f.options);
      ASSERT_EQ(s.result(), 0) << f.what;
      for (const auto& [path, bytes] : files) ASSERT_EQ(s.Write(path, bytes), 0) << f.what << " " << path;
    }
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, name.c_str(), 0, kDbfsReadOnly), 0) << f.what;
    EXPECT_EQ(s.format, f.format);
    EXPECT_EQ(s.timeIndex != nullptr, (f.format & kDbfsFormatTimeIndex) != 0);
    for (const auto& [path, bytes] : files) {
      int r;
      const std::string got = ReadStored(&s, path, &r);
      EXPECT_EQ(r, 0) << f.what << " " << path;
      EXPECT_TRUE(got == bytes) << f.what << " " << path;
    }
    // Packing: only when it shrinks to 80 % or less; 1 to 4 bytes never; an
    // empty file LZSS-coded with an empty body, never bzip2-coded.
    EXPECT_EQ(Header(&s, "data/aaaa.txt").flags, kDbfsFile | f.packFlag) << f.what;
    // With packing, the 1000 'A' bytes must take at most 800 stored bytes, the 80 % limit.
    // Unpacked, they take all 1000.
    EXPECT_LE(Header(&s, "data/aaaa.txt").storedSize, f.packFlag ? 800u : 1000u);
    EXPECT_EQ(Header(&s, "data/four.bin").flags, kDbfsFile) << f.what;
    EXPECT_EQ(Header(&s, "data/noise.bin").flags, kDbfsFile) << f.what;
    EXPECT_EQ(Header(&s, "data/noise.bin").storedSize, 5000u);
    // An empty file carries the LZSS flag only in LZSS stores. In bzip2 and raw stores it has the
    // plain file flag.
    EXPECT_EQ(Header(&s, "data/empty.bin").flags, kDbfsFile | (f.packFlag == kDbfsLzss ? kDbfsLzss : 0)) << f.what;
    EXPECT_EQ(Header(&s, "data/empty.bin").storedSize, 0u);
    // A ranged read of an uncoded file.
    void* part = nullptr;
    std::uint32_t len = 100;
    // Asking for 100 bytes at offset 4950 of the 5000-byte file returns its last 50.
    ASSERT_EQ(dbfs_read_range(&s, "data/noise.bin", &part, &len, 4950), 0) << f.what;
    EXPECT_EQ(std::string(static_cast<char*>(part), len), files[4].second.substr(4950));
    dbfs_free(&s, part);
    dbfs_close(&s);
  }
}

TEST_F(Store, WholeReadErrors) {
  {
    WritableStore s("e.dbfs", 0);
    ASSERT_EQ(s.Write("dir/file.txt", "content"), 0);
  }
  dbfs_store s;
  // Opening "e" finds "e.dbfs", and the store's name holds the full file name.
  ASSERT_EQ(dbfs_open_store(&s, "e", 0, kDbfsReadOnly), 0) << "\".dbfs\" is appended";
  EXPECT_STREQ(s.name, "e.dbfs");
  int r;
  ReadStored(&s, "dir", &r);
  EXPECT_EQ(r, kDbfsErrNotFound) << "a directory";
  ReadStored(&s, "dir/", &r);
  EXPECT_EQ(r, kDbfsErrNotFound);
  ReadStored(&s, "missing.txt", &r);
  EXPECT_EQ(r, kDbfsErrNotFound);
  ReadStored(&s, "a/../../b", &r);
  EXPECT_EQ(r, kDbfsErrAboveRoot);
  ReadStored(&s, std::string(255, 'x'), &r);
  EXPECT_EQ(r, kDbfsErrKeyLength);
  EXPECT_EQ(ReadStored(&s, "\\dir\\.\\file.txt", &r), "content");
  EXPECT_EQ(r, 0);
  std::uint32_t size = 0;
  // With no data out, the call still reports the file's size.
  EXPECT_EQ(dbfs_read_file(&s, "dir/file.txt", nullptr, &size), 0) << "without a data out";
  EXPECT_EQ(size, 7u);
  dbfs_close(&s);
  EXPECT_EQ(s.file, nullptr) << "close clears the handles";
  EXPECT_EQ(dbfs_close(&s), 0) << "a second close is harmless";
}

// A ranged read is cut to what is left: offset 50 asking 100 of 120 bytes gives 70. An offset at
// or past the end, up to 0x7FFFFFFF, gives length 0 and a null pointer. An offset of 0x80000000 is
// an argument error.
TEST_F(Store, RangedReads) {
  const std::string bytes = RandomBytes(120, 9);
  {
    WritableStore s("r.dbfs", kDbfsFormatPack);
    ASSERT_EQ(s.Write("f.bin", bytes), 0);
    ASSERT_EQ(s.Write("packed.txt", std::string(500, 'p')), 0);
  }
  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, "r.dbfs", 0, kDbfsReadOnly), 0);
  struct Case {
    std::uint32_t offset, want;
    int result;
    std::uint32_t got;
  } cases[] = {
      {50, 100, 0, 70}, {0, 120, 0, 120}, {0, 1000, 0, 120}, {119, 5, 0, 1},
      {120, 10, 0, 0},  {4000, 1, 0, 0},  {0x7FFFFFFF, 1, 0, 0}, {0x80000000u, 1, kDbfsErrArgument, 1},
  };
  for (const auto& c : cases) {
    // The pointer starts as 1, so a zero-length read must visibly overwrite it with null.
    void* data = reinterpret_cast<void*>(1);
    std::uint32_t len = c.want;
    EXPECT_EQ(dbfs_read_range(&s, "f.bin", &data, &len, c.offset), c.result) << c.offset;
    if (c.result != 0) continue;
    EXPECT_EQ(len, c.got) << c.offset;
    if (c.got == 0) {
      EXPECT_EQ(data, nullptr);
    } else {
      EXPECT_EQ(std::string(static_cast<char*>(data), len), bytes.substr(c.offset, c.got));
    }
    dbfs_free(&s, data);
  }
  void* data = nullptr;
  std::uint32_t len = 10;
  // Packed files refuse ranged reads. A null data or length out is an argument error, and the root
  // key is not a file.
  EXPECT_EQ(dbfs_read_range(&s, "packed.txt", &data, &len, 0), kDbfsErrPacked);
  EXPECT_EQ(dbfs_read_range(&s, "f.bin", nullptr, &len, 0), kDbfsErrArgument);
  EXPECT_EQ(dbfs_read_range(&s, "f.bin", &data, nullptr, 0), kDbfsErrArgument);
  EXPECT_EQ(dbfs_read_range(&s, "missing", &data, &len, 0), kDbfsErrNotFound);
  EXPECT_EQ(dbfs_read_range(&s, "/", &data, &len, 0), kDbfsErrNotFound);
  dbfs_close(&s);
}

TEST_F(Store, ListingsAndStat) {
  {
    WritableStore s("l.dbfs", 0);
    ASSERT_EQ(s.Write("a/b/c.txt", "c"), 0);
    ASSERT_EQ(s.Write("a/x.txt", "x"), 0);
    ASSERT_EQ(s.Write("a/B.txt", "B"), 0);
    ASSERT_EQ(dbfs_make_dir(s.get(), "a/empty"), 0);
    ASSERT_EQ(s.Write("top.txt", "t"), 0);
  }
  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, "l.dbfs", 0, kDbfsReadOnly), 0);
  int r;
  // The root lists the directory "/a/" with its trailing '/' beside the file. Entries under a
  // follow byte order, so 'B' (0x42) sorts before 'b'.
  EXPECT_EQ(List(&s, "/", &r), (std::vector<std::string>{"/a/", "/top.txt"}));
  EXPECT_EQ(r, 0);
  // Entries by primary key in byte order: 'B' before 'b'.
  EXPECT_EQ(List(&s, "a", &r), (std::vector<std::string>{"/a/B.txt", "/a/b/", "/a/empty/", "/a/x.txt"}));
  EXPECT_EQ(List(&s, "\\a\\", &r), List(&s, "a", &r));
  EXPECT_TRUE(List(&s, "a/empty", &r).empty());
  EXPECT_EQ(r, 0) << "an existing directory without entries";
  List(&s, "nothing", &r);
  EXPECT_EQ(r, kDbfsErrNotFound);
  List(&s, "a/x.txt", &r);
  EXPECT_EQ(r, kDbfsErrNotFound) << "a file is no directory";
  List(&s, "a/../..", &r);
  EXPECT_EQ(r, kDbfsErrAboveRoot);
  // A callback result of -1 ends the listing.
  int calls = 0;
  // The callback counts its calls and returns -1 on the second. The listing stops there, and
  // dbfs_list_dir still returns 0.
  EXPECT_EQ(dbfs_list_dir(&s, "a", [](void* n, const char*, const dbfs_record_header*) { return ++*static_cast<int*>(n) == 2 ? -1 : 0; }, &calls), 0);
  EXPECT_EQ(calls, 2);

  dbfs_stat_info st;
  // A file reports mode 0 with its size and equal, non-zero times. A directory, and the root given
  // as "", report mode 0x4000. A missing path gives kDbfsErrHook.
  ASSERT_EQ(dbfs_stat(&s, "a/b/c.txt", &st), 0);
  EXPECT_EQ(st.mode, 0u);
  EXPECT_EQ(st.size, 1);
  EXPECT_GT(st.mtime, 0);
  EXPECT_EQ(st.atime, st.mtime);
  ASSERT_EQ(dbfs_stat(&s, "a/b", &st), 0);
  EXPECT_EQ(st.mode, 0x4000u);
  ASSERT_EQ(dbfs_stat(&s, "", &st), 0);
  EXPECT_EQ(st.mode, 0x4000u) << "the root";
  EXPECT_EQ(dbfs_stat(&s, "zz", &st), kDbfsErrHook);
  dbfs_record_header h;
  EXPECT_EQ(dbfs_stat_dir(&s, "a", &h), 0);
  EXPECT_EQ(h.flags, kDbfsDirectory);
  EXPECT_EQ(dbfs_stat_file(&s, "a", &h), kDbfsErrNotFound);
  dbfs_close(&s);

  // The root of a freshly created store lists nothing and returns 0.
  WritableStore empty("empty.dbfs", 0);
  EXPECT_TRUE(List(empty.get(), "/", &r).empty());
  EXPECT_EQ(r, 0) << "the root of an empty store";
}

TEST_F(Store, FormatWordAndOpenFailures) {
  {
    WritableStore s("f.dbfs", kDbfsFormatPack);
    ASSERT_EQ(s.result(), 0);
  }
  dbfs_store s;
  // Asking for the case-insensitive word on a store that holds only the pack word fails with
  // kDbfsErrFormat. kDbfsAnyFormat accepts the stored word and writes it back into p.format, along
  // with the cache and page sizes in use.
  dbfs_open_params p{"f.dbfs", kDbfsFormatNoCase, kDbfsReadOnly, 0, 0};
  EXPECT_EQ(dbfs_open(&s, &p), kDbfsErrFormat);
  EXPECT_EQ(s.env, nullptr) << "a failed open leaves nothing open";
  p.options = kDbfsReadOnly | kDbfsAnyFormat;
  ASSERT_EQ(dbfs_open(&s, &p), 0);
  EXPECT_EQ(p.format, kDbfsFormatPack) << "the word in use is handed back";
  EXPECT_EQ(p.cacheSize, 0x400000);
  EXPECT_EQ(p.pageSize, 2048u);
  dbfs_close(&s);
  EXPECT_EQ(dbfs_open_store(&s, "f.dbfs", kDbfsFormatPack, kDbfsReadOnly), 0);
  dbfs_close(&s);

  // A missing store opened read-only fails and creates no file. A 256-character name, a null name
  // and a null allocator function each give their own code.
  EXPECT_EQ(dbfs_open_store(&s, "missing.dbfs", 0, kDbfsReadOnly), kDbfsErrOpenConfig);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.dbfs")) << "a read-only open creates nothing";
  EXPECT_EQ(dbfs_open_store(&s, std::string(256, 'n').c_str(), 0, kDbfsCreate), kDbfsErrName);
  EXPECT_EQ(dbfs_open_store(&s, nullptr, 0, kDbfsReadOnly), kDbfsErrArgument);
  EXPECT_EQ(dbfs_set_allocator(nullptr, &std::realloc, &std::free), kDbfsErrHook);

  // A store without the format key: format 0, nothing written when read-only.
  {
    WritableStore w("nofmt.dbfs", kDbfsFormatPack);
    char key[] = "format";
    DBT k;
    std::memset(&k, 0, sizeof k);
    k.data = key;
    k.size = 6;
    // Removes the "format" record straight from the config database, leaving a store with no
    // format word.
    ASSERT_EQ(w->config->del(w->config, nullptr, &k, 0), 0);
  }
  ASSERT_EQ(dbfs_open_store(&s, "nofmt.dbfs", 0, kDbfsReadOnly), 0);
  EXPECT_EQ(s.format, 0u);
  dbfs_close(&s);
  // A store without the word takes the requested one for the session only, as the reopen after it
  // shows.
  ASSERT_EQ(dbfs_open_store(&s, "nofmt.dbfs", kDbfsFormatNoCase, kDbfsReadOnly), 0);
  EXPECT_EQ(s.format, kDbfsFormatNoCase) << "the requested word is used";
  dbfs_close(&s);
  ASSERT_EQ(dbfs_open_store(&s, "nofmt.dbfs", 0, kDbfsReadOnly), 0);
  EXPECT_EQ(s.format, 0u) << "and was not written";
  dbfs_close(&s);
}

// Real LZSS and bzip2 bodies of 300 'z' bytes are built first. The records are then assembled by
// hand with RecordHeader(flags, original size, stored size), and each one gets its own code, or
// the text when the record is sound.
TEST_F(Store, DamagedRecordsGiveTheirCodes) {
  lzss_coder coder;
  ASSERT_TRUE(lzss_init(&coder, nullptr, nullptr));
  const std::string text(300, 'z');
  std::string lzss(400, '\0');
  // The encoder's return value is the encoded length, and the string is cut to it.
  lzss.resize(size_t(lzss_encode_stream(&coder, text.data(), int(text.size()), lzss.data(), 400)));
  lzss_release(&coder);
  std::string bz(600, '\0');
  unsigned bzLen = 600;
  // The arguments are block size 5, verbosity 0 and the default work factor 0. bzLen comes back as
  // the compressed length.
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(bz.data(), &bzLen, const_cast<char*>(text.data()), 300, 5, 0, 0), BZ_OK);
  bz.resize(bzLen);
  const std::uint32_t L = std::uint32_t(lzss.size()), B = bzLen;
  struct Case {
    const char* key;
    std::string record;
    int result;
  } cases[] = {
      {"/short", RecordHeader(kDbfsFile, 0, 0).substr(0, 19), kDbfsErrBadHeader},
      {"/stored-above-orig", RecordHeader(kDbfsFile, 3, 4) + "abcd", kDbfsErrBadHeader},
      {"/orig-above-2g", RecordHeader(kDbfsFile, 0x80000001u, 0), kDbfsErrBadHeader},
      {"/raw-sizes-differ", RecordHeader(kDbfsFile, 5, 4) + "abcd", kDbfsErrBadHeader},
      {"/body-shorter", RecordHeader(kDbfsFile, 10, 10) + "abc", kDbfsErrBadHeader},
      {"/not-a-file", RecordHeader(kDbfsDirectory, 0, 0), kDbfsErrNotFound},
      {"/lzss-short", RecordHeader(kDbfsFile | kDbfsLzss, 301, L) + lzss, kDbfsErrDecode},
      {"/lzss-long", RecordHeader(kDbfsFile | kDbfsLzss, 299, L) + lzss, kDbfsErrDecode},
      {"/lzss-ok", RecordHeader(kDbfsFile | kDbfsLzss, 300, L) + lzss, 0},
      {"/bzip2-short", RecordHeader(kDbfsFile | kDbfsBzip2, 301, B) + bz, kDbfsErrDecode},
      {"/bzip2-long", RecordHeader(kDbfsFile | kDbfsBzip2, 299, B) + bz, kDbfsErrDecode},
      {"/bzip2-cut", RecordHeader(kDbfsFile | kDbfsBzip2, 300, B - 5) + bz.substr(0, B - 5), kDbfsErrDecode},
      {"/bzip2-garbage", RecordHeader(kDbfsFile | kDbfsBzip2, 300, 40) + RandomBytes(40, 4), kDbfsErrDecode},
      {"/bzip2-ok", RecordHeader(kDbfsFile | kDbfsBzip2, 300, B) + bz, 0},
      {"/both-bits-lzss-wins", RecordHeader(kDbfsFile | kDbfsLzss | kDbfsBzip2, 300, L) + lzss, 0},
  };
  WritableStore s("d.dbfs", 0);
  for (const auto& c : cases) ASSERT_EQ(s.PutRaw(c.key, c.record), 0) << c.key;
  for (const auto& c : cases) {
    int r;
    const std::string got = ReadStored(s.get(), c.key, &r);
    EXPECT_EQ(r, c.result) << c.key;
    if (c.result == 0) {
      EXPECT_EQ(got, text) << c.key;
    }
  }
  // A header that claims more than its LZSS body can hold is refused before
  // a block of the claimed size is asked for.
  ASSERT_EQ(s.PutRaw("/lzss-impossible", RecordHeader(kDbfsFile | kDbfsLzss, 0x7FFFFFFF, 17) + std::string(17, '\xFF')), 0);
  // The counting allocator is switched in for this read only, so zero allocations proves that the
  // claim of 0x7FFFFFFF bytes from a 17-byte body was refused before any block was requested. The
  // standard allocator is restored right after.
  dbfs_set_allocator(&MemAllocate, &MemReallocate, &MemFree);
  memmgr::ResetStats();
  int r;
  ReadStored(s.get(), "/lzss-impossible", &r);
  EXPECT_EQ(r, kDbfsErrDecode);
  EXPECT_EQ(memmgr::GetStats().allocations, 0u);
  dbfs_set_allocator(&std::malloc, &std::realloc, &std::free);
  // Ranged reads check the header the same way.
  void* data;
  std::uint32_t len = 4;
  EXPECT_EQ(dbfs_read_range(s.get(), "/short", &data, &len, 0), kDbfsErrBadHeader);
  EXPECT_EQ(dbfs_read_range(s.get(), "/raw-sizes-differ", &data, &len, 0), kDbfsErrBadHeader);
  EXPECT_EQ(dbfs_read_range(s.get(), "/body-shorter", &data, &len, 5), kDbfsErrBadHeader);
  EXPECT_EQ(dbfs_read_range(s.get(), "/bzip2-ok", &data, &len, 0), kDbfsErrPacked);
  EXPECT_EQ(dbfs_read_range(s.get(), "/not-a-file", &data, &len, 0), kDbfsErrNotFound);
}

TEST_F(Store, ARecordUnderItsOwnDirectoryKeyIsSkipped) {
  WritableStore s("self.dbfs", 0);
  // A directory record stored under the root's own key is skipped, so the root lists only f.txt.
  ASSERT_EQ(s.PutRaw("/", RecordHeader(kDbfsDirectory, 0, 0)), 0);
  ASSERT_EQ(s.Write("f.txt", "f"), 0);
  int r;
  EXPECT_EQ(List(s.get(), "/", &r), (std::vector<std::string>{"/f.txt"}));
  EXPECT_EQ(r, 0);
}

TEST_F(Store, AStoreThatMetAFatalErrorAnswersMinus3FromThenOn) {
  WritableStore s("p.dbfs", 0);
  ASSERT_EQ(s.Write("a.txt", "a"), 0);
  // Setting the Berkeley DB panic flag makes the store's next operation fail. The store then marks
  // itself failed, and every later read, list, stat, write, remove, mkdir and truncate returns
  // kDbfsErrFailed.
  ASSERT_EQ(s->env->set_flags(s->env, DB_PANIC_ENVIRONMENT, 1), 0);
  int r;
  ReadStored(s.get(), "a.txt", &r);
  EXPECT_EQ(r, kDbfsErrFailed);
  EXPECT_EQ(s->failed.load(), 1);
  void* data;
  std::uint32_t len = 1;
  dbfs_record_header h;
  dbfs_stat_info st;
  EXPECT_EQ(dbfs_read_range(s.get(), "a.txt", &data, &len, 0), kDbfsErrFailed);
  EXPECT_EQ(dbfs_list_dir(s.get(), "/", &zarns::test::Listing::Add, nullptr), kDbfsErrFailed);
  EXPECT_EQ(dbfs_stat_file(s.get(), "a.txt", &h), kDbfsErrFailed);
  EXPECT_EQ(dbfs_stat(s.get(), "a.txt", &st), kDbfsErrFailed);
  EXPECT_EQ(s.Write("b.txt", "b"), kDbfsErrFailed);
  EXPECT_EQ(dbfs_remove(s.get(), "a.txt"), kDbfsErrFailed);
  EXPECT_EQ(dbfs_make_dir(s.get(), "d"), kDbfsErrFailed);
  EXPECT_EQ(dbfs_truncate(s.get()), kDbfsErrFailed);
}

// Damaged images are made from a 200-file packed store: cut to one page, cut in the middle, empty,
// and with pages overwritten by noise. Opening and reading every file must give codes of 0 or
// below and must return.
TEST_F(Store, DamagedStoreFilesNeverCrash) {
  {
    WritableStore s("good.dbfs", kDbfsFormatPack);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(s.Write("data/f" + std::to_string(i), GameText(3000, unsigned(i))), 0);
  }
  std::ifstream in(dir / "good.dbfs", std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(image.size(), 100000u);
  // Opens a damaged image and reads everything: codes, never a crash or a hang.
  auto tryImage = [&](const std::string& bytes, const std::string& what) {
    {
      std::ofstream(dir / "bad.dbfs", std::ios::binary | std::ios::trunc) << bytes;
    }
    dbfs_store s;
    const int r = dbfs_open_store(&s, "bad.dbfs", 0, kDbfsReadOnly);
    if (r != 0) {
      EXPECT_LT(r, 0) << what;
      return;
    }
    for (int i = 0; i < 200; ++i) {
      int rr;
      ReadStored(&s, "data/f" + std::to_string(i), &rr);
      EXPECT_LE(rr, 0) << what;
    }
    int lr;
    List(&s, "data", &lr);
    EXPECT_LE(lr, 0) << what;
    dbfs_close(&s);
  };
  tryImage(image.substr(0, 2048), "cut to a page");
  tryImage(image.substr(0, image.size() / 2 + 100), "cut in the middle");
  tryImage("", "empty");
  // Pages overwritten with noise. Variant 217 of this sequence sends an
  // unchecked reader into an endless walk; the page checksums stop it.
  std::mt19937 rng(8);
  // All 218 variants draw from the generator so that the sequence stays fixed, but only variants 0
  // to 11 and 217 are opened.
  for (int k = 0; k <= 217; ++k) {
    std::string hit = image;
    // Picks one whole 2048-byte page of the image and writes 2048 random bytes at random offsets
    // inside it.
    const size_t page = rng() % (image.size() / 2048);
    for (int b = 0; b < 2048; ++b) hit[page * 2048 + rng() % 2048] = char(rng());
    if (k < 12 || k == 217) tryImage(hit, "damaged page " + std::to_string(page) + ", variant " + std::to_string(k));
  }
}

// Hosts allocate the store's structs themselves, so their layout is part of
// the library's binary interface: it stays as it is while the soname
// (libzarns.so.0) does, and a change to it comes with a new soname.
TEST(StoreLayout, ThePublicStructsKeepTheirLayout) {
  // These are the sizes and field offsets that hosts compile against. Any change to them trips
  // these asserts at build time.
  static_assert(sizeof(dbfs_store) == 704 && alignof(dbfs_store) == 8);
  static_assert(offsetof(dbfs_store, failed) == 0 && offsetof(dbfs_store, format) == 4 &&
                offsetof(dbfs_store, options) == 8 && offsetof(dbfs_store, writeCount) == 12 &&
                offsetof(dbfs_store, env) == 16 && offsetof(dbfs_store, file) == 24 &&
                offsetof(dbfs_store, pathIndex) == 32 && offsetof(dbfs_store, timeIndex) == 40 &&
                offsetof(dbfs_store, config) == 48 && offsetof(dbfs_store, name) == 56 &&
                offsetof(dbfs_store, working) == 318 && offsetof(dbfs_store, fileFd) == 624 &&
                offsetof(dbfs_store, folderFd) == 628 && offsetof(dbfs_store, sessionFd) == 632 &&
                offsetof(dbfs_store, copyFd) == 636 && offsetof(dbfs_store, sessionName) == 640 &&
                offsetof(dbfs_store, copiedAs) == 664);
  static_assert(sizeof(dbfs_open_params) == 24 && offsetof(dbfs_open_params, format) == 8 &&
                offsetof(dbfs_open_params, options) == 12 && offsetof(dbfs_open_params, cacheSize) == 16 &&
                offsetof(dbfs_open_params, pageSize) == 20);
  // The 20-byte record header is also why a 19-byte record is refused as a bad header.
  static_assert(sizeof(dbfs_record_header) == 20 && sizeof(dbfs_stat_info) == 40);
  // The layout above is the one of this soname.
  EXPECT_EQ(ZARNS_SOVERSION, 0);
}
