// Damaged store files: cut, flipped, zeroed and noise pages in stores from
// the library's writer (page checksums, plain and transactional) and from
// db5.3_load (no checksums). Each case runs in a child process with a time
// limit; the library's start and a read-only open either refuse the store
// (with a line in the daily log) or read every file back intact. Also: the
// stamp that spares an unchanged store a second walk, and refused starts that
// leave no memory behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "files/dbfs_pages.h"
#include "files/dbfs_verify.h"
#include "memmgr.h"
#include "support/child_process.h"
#include "support/dbfs_fixture.h"
#include "support/log_capture.h"
#include "support/store_steps.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "zarns/dbfs.h"
#include "zarns/lifecycle.h"
#include "zarns/zfile.h"

using zarns::test::GameText;
using zarns::test::InTempDir;
using zarns::test::LogCapture;
using zarns::test::RandomBytes;
using zarns::test::TempDir;
using zarns::test::WritableStore;
using Files = std::map<std::string, std::string>;
namespace pages = zarns::dbfs::pages;

namespace {

// Leaf pages with many entries, overflow pages, packed and plain records.
Files TreeFiles() {
  Files files = {
      {"data/a.txt", "short"},
      {"data/map/big.map", RandomBytes(30000, 1)},
      {"data/map/small.map", RandomBytes(3000, 2)},
      {"data/char/hero.tga", RandomBytes(5000, 3)},
      {"data/script/quest.txt", GameText(20000, 4)},
  };
  for (int i = 0; i < 30; ++i)
    files["data/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin"] = RandomBytes(200 + 23 * i, 10 + i);
  return files;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void BuildStore(const std::string& name, const Files& files, std::uint32_t format,
                std::uint32_t options = kDbfsCreate) {
  WritableStore s(name.c_str(), format, options);
  ASSERT_EQ(s.result(), 0) << name;
  for (const auto& [path, bytes] : files) ASSERT_EQ(s.Write(path, bytes), 0) << path;
}

enum class Kind { kWriter, kTransactional, kLoaded };

// A store image of the kind: from the writer, or dumped from a writer's
// store and loaded back by db5.3_load without page checksums.
std::string MakeImage(Kind kind, const Files& files) {
  TempDir dir;
  zarns::test::ScopedCwd cwd(dir.path());
  switch (kind) {
    case Kind::kWriter:
      BuildStore("s.dbfs", files, kDbfsFormatPack);
      break;
    case Kind::kTransactional:
      BuildStore("s.dbfs", files, kDbfsFormatNoCase | kDbfsFormatTimeIndex | kDbfsFormatPack,
                 kDbfsCreate | kDbfsTransactional);
      break;
    case Kind::kLoaded:
      BuildStore("w.dbfs", files, 0);
      EXPECT_EQ(std::system("db5.3_dump w.dbfs | grep -v '^chksum=1$' > dump.txt && db5.3_load -f dump.txt s.dbfs"), 0);
      break;
  }
  return ReadFile(dir / "s.dbfs");
}

const unsigned char* Bytes(const std::string& image, size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(image.data()) + at;
}
unsigned char* Bytes(std::string& image, size_t at = 0) { return reinterpret_cast<unsigned char*>(image.data()) + at; }
std::uint32_t PageSize(const std::string& image) { return pages::meta::PageSize::Get(Bytes(image)); }
size_t Pages(const std::string& image) { return image.size() / PageSize(image); }
std::uint8_t PageType(const std::string& image, size_t page) {
  return pages::header::Type::Get(Bytes(image, page * PageSize(image)));
}

// The first page of a type after the meta pages at the start.
size_t FirstPageOf(const std::string& image, std::uint8_t type) {
  for (size_t p = 2; p < Pages(image); ++p)
    if (PageType(image, p) == type) return p;
  ADD_FAILURE() << "no page of type " << int(type);
  return 1;
}

struct Damage {
  const char* what;
  std::string (*apply)(const std::string& image);
  // Cannot be told from the writer's own bytes in a store without checksums.
  bool unseenWithoutChecksums;
};

std::string ZeroPage(std::string image, size_t page) {
  std::fill_n(image.begin() + std::ptrdiff_t(page * PageSize(image)), PageSize(image), '\0');
  return image;
}
// Noise over a page; with a type, the page keeps its own number and claims
// that type.
std::string NoisePage(std::string image, size_t page, int type) {
  const size_t at = page * PageSize(image);
  const std::uint32_t number = pages::header::Number::Get(Bytes(image, at));
  const std::string noise = RandomBytes(PageSize(image), unsigned(page));
  image.replace(at, noise.size(), noise);
  if (type >= 0) {
    pages::header::Number::Set(Bytes(image, at), number);
    pages::header::Type::Set(Bytes(image, at), std::uint8_t(type));
  }
  return image;
}
// Two leaf pages of a chain pointed at each other, a loop a cursor would go
// round for ever. In a store with checksums the changed page gets its sum
// made right: a checksum shows a page is as written, not that it links soundly.
std::string LoopLeafChain(std::string image) {
  const size_t size = PageSize(image);
  for (size_t p = 1; p < Pages(image); ++p) {
    const size_t at = p * size;
    const std::uint32_t next = pages::header::Next::Get(Bytes(image, at));
    if (PageType(image, p) != pages::kLeafPage || next == 0 || next >= Pages(image)) continue;
    unsigned char* page = Bytes(image, next * size);
    pages::header::Next::Set(page, std::uint32_t(p));
    if (pages::meta::MetaFlags::Get(Bytes(image)) & pages::meta::kSummed)
      pages::header::Sum::Set(page, zarns::dbfs::PageSum(page, std::uint32_t(size), pages::header::Sum::at));
    return image;
  }
  ADD_FAILURE() << "no leaf chain";
  return image;
}
std::string Flip(std::string image, size_t at) {
  image[at] = char(image[at] ^ 0x5A);
  return image;
}

const Damage kDamages[] = {
    {"cut at a page boundary", [](const std::string& i) { return i.substr(0, i.size() - PageSize(i)); }, false},
    {"cut inside a page", [](const std::string& i) { return i.substr(0, i.size() - PageSize(i) / 2); }, false},
    {"bytes flipped in a middle page",
     [](const std::string& i) {
       const size_t at = Pages(i) / 2 * PageSize(i);
       return Flip(Flip(Flip(i, at + 300), at + 1000), at + 1700);
     },
     true},
    {"entry count of a leaf page flipped",
     [](const std::string& i) {
       return Flip(i, FirstPageOf(i, pages::kLeafPage) * PageSize(i) + pages::header::Entries::at);
     },
     false},
    {"zeroed page at the start", [](const std::string& i) { return ZeroPage(i, 1); }, false},
    {"zeroed page in the middle", [](const std::string& i) { return ZeroPage(i, Pages(i) / 2); }, false},
    {"zeroed page at the end", [](const std::string& i) { return ZeroPage(i, Pages(i) - 1); }, false},
    {"noise page", [](const std::string& i) { return NoisePage(i, Pages(i) / 3, -1); }, false},
    {"noise page with its number, typed as a B-tree meta page",
     [](const std::string& i) { return NoisePage(i, Pages(i) / 3, pages::kBtreeMeta); }, false},
    {"noise page with its number, typed as a hash meta page",
     [](const std::string& i) { return NoisePage(i, Pages(i) / 3 + 1, pages::kHashMeta); }, false},
    {"noise page with its number, typed as a leaf page",
     [](const std::string& i) { return NoisePage(i, Pages(i) / 3 + 2, pages::kLeafPage); }, false},
    {"leaf chain looped, checksums made right", [](const std::string& i) { return LoopLeafChain(i); }, false},
    {"header page's magic flipped", [](const std::string& i) { return Flip(i, pages::meta::Magic::at + 1); }, false},
    {"header page's fields overwritten",
     [](const std::string& i) {
       std::string d = i;
       const std::string noise = RandomBytes(400, 7);
       d.replace(pages::hash_meta::MaxBucket::at, noise.size(), noise);  // past the fields every meta page shares
       return d;
     },
     false},
};

// What a child reports in its exit status.
enum Outcome {
  kRefused = 10,         // the open and the start both refused, with the damage code
  kIntact = 11,          // both accepted; every file read back intact, the view lists the tree
  kWrongBytes = 12,      // a read returned other bytes as success
  kNotIntact = 13,       // accepted, but a file did not read back or the view missed entries
  kDisagree = 14,        // the open and the start came to different answers
  kWriterAccepted = 15,  // the writer opened a store the reader refused
  kNoLooseFile = 16,     // after a refused start, ZFile did not read the loose file
};

std::set<std::string>* g_viewed;
void SeeFile(const char* name) { g_viewed->insert(name); }

// In the child: open, start, read and view everything.
int Examine(const Files& files) {
  dbfs_store s;
  const int opened = dbfs_open_store(&s, "client.dbfs", 0, kDbfsReadOnly);
  if (opened == 0) dbfs_close(&s);
  const int started = zfInitGraph();
  if (!started) {
    if (opened != kDbfsErrDamaged) return kDisagree;
    const std::string before = ReadFile("client.dbfs");
    if (dbfs_open_store(&s, "client.dbfs", 0, kDbfsCreate) != kDbfsErrDamaged || ReadFile("client.dbfs") != before)
      return kWriterAccepted;
    ZFile f;
    if (!f.Open("data/a.txt") || std::string(static_cast<const char*>(f.GetBuffer()), f.GetSize()) != "loose")
      return kNoLooseFile;
    return kRefused;
  }
  int outcome = opened == 0 ? kIntact : kDisagree;
  for (const auto& [path, bytes] : files) {
    ZFile f;
    if (!f.Open(path.c_str())) {
      outcome = std::max(outcome, int(kNotIntact));
    } else if (std::string(static_cast<const char*>(f.GetBuffer()), f.GetSize()) != bytes) {
      return kWrongBytes;
    }
  }
  const std::string& big = files.at("data/map/big.map");
  std::string part(100, '\0');
  if (!ZFile().Read("data/map/big.map", part.data(), 100, 29950))
    outcome = std::max(outcome, int(kNotIntact));
  else if (part.substr(0, 50) != big.substr(29950))
    return kWrongBytes;
  std::set<std::string> viewed, wanted;
  g_viewed = &viewed;
  ZDir().ViewDir("/", reinterpret_cast<void*>(&SeeFile), nullptr);
  for (const auto& [path, bytes] : files) wanted.insert("/" + path);
  if (viewed != wanted) outcome = std::max(outcome, int(kNotIntact));
  zfShutdownGraph();
  return outcome;
}

// Runs Examine in a child that gets 10 seconds: the child's outcome, or -1
// with *how when it died by a signal (SIGALRM: it hung).
int RunChild(const std::string& folder, const Files& files, std::string* how) {
  const int status = zarns::test::InChild(
      [&] { return ::chdir(folder.c_str()) != 0 ? 1 : Examine(files); }, 10);
  if (WIFSIGNALED(status)) {
    *how = zarns::test::DescribeStatus(status);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DamagedStore : public ::testing::TestWithParam<Kind> {};

TEST_P(DamagedStore, IsRefusedOrReadsBackIntact) {
  const Kind kind = GetParam();
  const bool summed = kind != Kind::kLoaded;
  const Files files = TreeFiles();
  const std::string image = MakeImage(kind, files);
  ASSERT_GT(Pages(image), 20u);
  LogCapture log;
  TempDir dir;
  int n = 0;
  // The sound store first: it must be accepted.
  struct Case {
    const char* what;
    std::string bytes;
    bool unseen;
  };
  std::vector<Case> cases = {{"no damage", image, false}};
  for (const Damage& d : kDamages) cases.push_back({d.what, d.apply(image), d.unseenWithoutChecksums && !summed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "case" + std::to_string(n++);
    const std::string folder = dir.Mkdir(name);
    WriteFile(folder + "/client.dbfs", c.bytes);
    dir.Write(name + "/data/a.txt", "loose");  // what ZFile reads when the store is refused
    const size_t linesBefore = log.Messages().size();
    std::string how;
    const int outcome = RunChild(folder, files, &how);
    ASSERT_NE(outcome, -1) << how;
    if (c.bytes == image) {
      EXPECT_EQ(outcome, kIntact);
      continue;
    }
    if (c.unseen) {
      // Without checksums a flipped byte of a record's data is the record's
      // data: nothing to assert beyond the child living and ending.
      EXPECT_TRUE(outcome == kRefused || outcome == kIntact || outcome == kWrongBytes || outcome == kNotIntact)
          << outcome;
      continue;
    }
    if (summed) {
      EXPECT_EQ(outcome, kRefused);
    } else {
      EXPECT_TRUE(outcome == kRefused || outcome == kIntact) << outcome;
    }
    if (outcome == kRefused) {
      const auto messages = log.Messages();
      ASSERT_GT(messages.size(), linesBefore) << "the refusal is logged";
      EXPECT_NE(messages.back().find("file store client.dbfs is damaged"), std::string::npos) << messages.back();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DamagedStore, ::testing::Values(Kind::kWriter, Kind::kTransactional, Kind::kLoaded),
                         [](const auto& info) {
                           return std::string(info.param == Kind::kWriter          ? "Writer"
                                              : info.param == Kind::kTransactional ? "Transactional"
                                                                                   : "Loaded");
                         });

class StoreStamp : public InTempDir {
 protected:
  StoreStamp() { zarns::dbfs::SetStampMarginForTest(0); }
  ~StoreStamp() override {
    zfShutdownGraph();
    zarns::dbfs::SetStampMarginForTest(-1);
    zarns::dbfs::SetOldFileSystemForTest(false);
  }
  // Walks made by one start (and stop).
  std::uint64_t WalksOfAStart() {
    const std::uint64_t before = zarns::dbfs::StoreWalksForTest();
    EXPECT_EQ(zfInitGraph(), 1);
    zfShutdownGraph();
    return zarns::dbfs::StoreWalksForTest() - before;
  }
};

TEST_F(StoreStamp, AnUnchangedStoreIsWalkedOnceAndAChangedOneAgain) {
  BuildStore("client.dbfs", TreeFiles(), kDbfsFormatPack);
  std::filesystem::remove(dir / "client.dbfs.ok");  // (the fixture's own check of the store left one)
  EXPECT_EQ(WalksOfAStart(), 1u) << "new to this machine";
  EXPECT_TRUE(std::filesystem::exists(dir / "client.dbfs.ok"));
  EXPECT_EQ(WalksOfAStart(), 0u) << "unchanged since";
  EXPECT_EQ(WalksOfAStart(), 0u);

  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, "client.dbfs", 0, kDbfsCreate), 0);
  ASSERT_EQ(dbfs_write_file(&s, "data/new.bin", "new", 3, 1), 0);
  dbfs_close(&s);
  EXPECT_EQ(WalksOfAStart(), 0u) << "grown by the writer, which stamped what it committed";

  // A new file under the name, as an updater puts one there.
  const std::string bytes = ReadFile("client.dbfs");
  WriteFile("client.dbfs.new", bytes);
  std::filesystem::rename(dir / "client.dbfs.new", dir / "client.dbfs");
  EXPECT_EQ(WalksOfAStart(), 1u) << "replaced";
  EXPECT_EQ(WalksOfAStart(), 0u);

  struct stat st;
  ASSERT_EQ(::stat("client.dbfs", &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, "client.dbfs", times, 0), 0);
  EXPECT_EQ(WalksOfAStart(), 1u) << "same size, other times";

  // Where no stamp can be written, every start walks.
  std::filesystem::remove(dir / "client.dbfs.ok");
  std::filesystem::create_directory(dir / "client.dbfs.ok");
  EXPECT_EQ(WalksOfAStart(), 1u);
  EXPECT_EQ(WalksOfAStart(), 1u);
}

// A writer checks the store itself, once, under its lock, and stamps it; its
// working copy and a new store's first file are neither checked nor stamped.
// A file under the stamp's name that is no stamp is left as it is.
TEST_F(StoreStamp, AWriterChecksTheStoreOnceAndNotItsCopy) {
  std::uint64_t before = zarns::dbfs::StoreWalksForTest();
  BuildStore("a.dbfs", TreeFiles(), kDbfsFormatPack);
  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, "fresh.dbfs", 0, kDbfsCreate), 0);
  ASSERT_EQ(dbfs_write_file(&s, "x", "x", 1, 0), 0);
  ASSERT_EQ(dbfs_close(&s), 0);
  const std::uint64_t fixtureWalks = zarns::dbfs::StoreWalksForTest() - before;

  std::filesystem::remove(dir / "a.dbfs.ok");
  before = zarns::dbfs::StoreWalksForTest();
  ASSERT_EQ(dbfs_open_store(&s, "a.dbfs", 0, kDbfsCreate), 0);
  EXPECT_EQ(zarns::dbfs::StoreWalksForTest() - before, 1u) << "the store, not its copy";
  ASSERT_EQ(dbfs_close(&s), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "a.dbfs.ok"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".shadow"), std::string::npos) << entry.path();

  // Creating stores checked only what the fixture reads back read-only.
  EXPECT_LE(fixtureWalks, 2u);

  WriteFile(dir / "b.dbfs.ok", "not a stamp");
  BuildStore("b.dbfs", TreeFiles(), kDbfsFormatPack);
  ASSERT_EQ(dbfs_open_store(&s, "b.dbfs", 0, kDbfsReadOnly), 0);
  dbfs_close(&s);
  EXPECT_EQ(ReadFile(dir / "b.dbfs.ok"), "not a stamp");
}

// An empty file at the stamp's name is someone else's (any name holding
// ".dbfs" may be a store): a check never writes into it, so the store is
// walked at every start.
TEST_F(StoreStamp, AnEmptyFileAtTheStampsNameIsLeftAlone) {
  BuildStore("client.dbfs", TreeFiles(), kDbfsFormatPack);
  std::filesystem::remove(dir / "client.dbfs.ok");
  WriteFile(dir / "client.dbfs.ok", "");
  struct stat st;
  ASSERT_EQ(::stat("client.dbfs.ok", &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 100;
  ASSERT_EQ(::utimensat(AT_FDCWD, "client.dbfs.ok", times, 0), 0);
  ASSERT_EQ(::stat("client.dbfs.ok", &st), 0);

  EXPECT_EQ(WalksOfAStart(), 1u);
  EXPECT_EQ(WalksOfAStart(), 1u) << "no stamp was kept";
  struct stat after;
  ASSERT_EQ(::stat("client.dbfs.ok", &after), 0);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(after.st_ino, st.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_sec, st.st_ctim.tv_sec) << "not even truncated";
  EXPECT_EQ(after.st_ctim.tv_nsec, st.st_ctim.tv_nsec);
}

// A store that changes while it is checked is checked again; one that
// changes again while that second check runs is refused, never passed on a
// view of two versions. A change of its links alone (a second name made and
// removed, as a writer's commit moves the store it replaces out of the name
// and then removes it) is no change of its bytes: it passes at once, and is
// only not stamped. (The hook acts at the end of each look: a write gives
// the file other times, as a write would.)
enum class Change { kNone, kWrite, kLink, kUnlink };
const Change* g_changes = nullptr;
void ChangeAtLook(const char* name, int look) {
  static long written = 1'000'000;
  const std::string held = std::string(name) + ".held";
  switch (g_changes[look - 1]) {
    case Change::kNone:
      break;
    case Change::kWrite: {
      const timespec times[2] = {{0, UTIME_OMIT}, {++written, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, name, times, 0), 0);
      break;
    }
    case Change::kLink:
      ASSERT_EQ(::link(name, held.c_str()), 0);
      break;
    case Change::kUnlink:
      ASSERT_EQ(::unlink(held.c_str()), 0);
      break;
  }
}

TEST_F(StoreStamp, AStoreChangedWhileCheckedIsCheckedAgainOrRefused) {
  BuildStore("client.dbfs", TreeFiles(), kDbfsFormatPack);
  LogCapture log;
  zarns::dbfs::SetAfterWalkHookForTest(&ChangeAtLook);
  struct Unhook {
    ~Unhook() { zarns::dbfs::SetAfterWalkHookForTest(nullptr); }
  } unhook;
  using C = Change;
  const struct {
    const char* what;
    Change changes[2];
    int result;
    std::uint64_t walks;
    bool stamped;
  } kCases[] = {
      {"left alone", {C::kNone, C::kNone}, 0, 1, true},
      {"written during the first look", {C::kWrite, C::kNone}, 0, 2, true},
      {"written during both looks", {C::kWrite, C::kWrite}, kDbfsErrOpenConfig, 2, false},
      {"linked and unlinked", {C::kLink, C::kUnlink}, 0, 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir / "client.dbfs.ok");
    g_changes = c.changes;
    const size_t messages = log.Messages().size();
    const std::uint64_t before = zarns::dbfs::StoreWalksForTest();
    EXPECT_EQ(zarns::dbfs::CheckStoreFile("client.dbfs"), c.result);
    EXPECT_EQ(zarns::dbfs::StoreWalksForTest() - before, c.walks);
    EXPECT_EQ(std::filesystem::exists(dir / "client.dbfs.ok"), c.stamped);
    if (c.result == 0) {
      EXPECT_EQ(log.Messages().size(), messages);
    } else {
      ASSERT_EQ(log.Messages().size(), messages + 1);
      EXPECT_NE(log.Messages().back().find("file store client.dbfs changed while it was checked"), std::string::npos)
          << log.Messages().back();
    }
    std::filesystem::remove(dir / "client.dbfs.held");
  }
}

// A store the writer has just committed is stamped at once: it made every
// page of the file, so no settling is waited for and nothing is walked.
TEST_F(StoreStamp, AStoreStampedByItsWriterIsNotWalkedAgain) {
  zarns::dbfs::SetStampMarginForTest(3600'000'000'000);
  BuildStore("client.dbfs", TreeFiles(), kDbfsFormatPack);
  std::filesystem::remove(dir / "client.dbfs.ok");
  const int fd = ::open("client.dbfs", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  zarns::dbfs::StampStoreFd(fd, "client.dbfs");
  ::close(fd);
  EXPECT_TRUE(std::filesystem::exists(dir / "client.dbfs.ok"));
  EXPECT_EQ(WalksOfAStart(), 0u);
}

TEST_F(StoreStamp, AFileJustChangedIsNotStamped) {
  zarns::dbfs::SetStampMarginForTest(3600'000'000'000);
  BuildStore("client.dbfs", TreeFiles(), kDbfsFormatPack);
  WriteFile("client.dbfs", ReadFile("client.dbfs"));  // rewritten in place by another program
  std::filesystem::remove(dir / "client.dbfs.ok");     // (the writer's stamp, stale now)
  EXPECT_EQ(WalksOfAStart(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "client.dbfs.ok"));
  EXPECT_EQ(WalksOfAStart(), 1u);
}

// A stamp as version 1 wrote it (of varying length) for the file at name.
std::string VersionOneStamp(const char* name) {
  struct stat st;
  EXPECT_EQ(::stat(name, &st), 0);
  char text[256];
  std::snprintf(text, sizeof text, "zarns file store checked, version 1\n%llu %llu %lld %lld.%09ld %lld.%09ld\n",
                static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return text;
}

// A stamp is written whole before it has a name, or over a stamp in one
// call: whatever step of the write a kill hits, the name holds nothing, the
// old stamp or the new one, each known for a stamp. The next check then
// writes the stamp, and the start after it walks nothing. Also where the file
// system makes no nameless files (then the stamp is made under its name and
// filled in one call).
TEST_F(StoreStamp, AStampKilledAtAnyStepOfItsWriteIsNeverDisowned) {
  BuildStore("client.dbfs", TreeFiles(), kDbfsFormatPack);
  BuildStore("other.dbfs", TreeFiles(), 0);
  const std::string otherStamp = ReadFile(dir / "other.dbfs.ok");
  struct Case {
    const char* what;
    std::string before;  // the stamp's bytes before the write; empty: none
    std::vector<const char*> steps;
    bool oldFileSystem;
  } cases[] = {
      {"no stamp yet", "", {"stamp: write", "stamp: name"}, false},
      {"a stamp of another file", otherStamp, {"stamp: rewrite"}, false},
      {"a longer stamp", otherStamp + std::string(300, '.'), {"stamp: rewrite", "stamp: cut"}, false},
      {"a version 1 stamp of another file", VersionOneStamp("other.dbfs"), {"stamp: rewrite"}, false},
      {"no stamp yet, no nameless files", "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zarns::dbfs::SetOldFileSystemForTest(c.oldFileSystem);
    std::vector<const char*> kills = c.steps;
    kills.push_back(nullptr);  // and a write that is not killed
    for (const char* step : kills) {
      SCOPED_TRACE(step ? step : "not killed");
      std::filesystem::remove(dir / "client.dbfs.ok");
      if (!c.before.empty()) WriteFile(dir / "client.dbfs.ok", c.before);
      const int status = zarns::test::InChild(
          [step] {
            zarns::test::StoreSteps steps(zarns::test::StepPlan{step ? step : "", 1, {}});
            return zarns::dbfs::CheckStoreFile("client.dbfs");
          },
          20);
      if (step) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << zarns::test::DescribeStatus(status);
      } else {
        EXPECT_TRUE(zarns::test::ExitedCleanly(status)) << zarns::test::DescribeStatus(status);
      }
      EXPECT_LE(WalksOfAStart(), 1u);
      EXPECT_EQ(WalksOfAStart(), 0u) << "the stamp matches";
    }
    zarns::dbfs::SetOldFileSystemForTest(false);
  }
}

// A stamp version 1 wrote for the file as it is still spares the walk.
TEST_F(StoreStamp, AVersionOneStampStillCounts) {
  BuildStore("client.dbfs", TreeFiles(), kDbfsFormatPack);
  WriteFile(dir / "client.dbfs.ok", VersionOneStamp("client.dbfs"));
  EXPECT_EQ(WalksOfAStart(), 0u);
}

// A store whose databases were made without page checksums (as db5.3_load
// makes them) and that has no format word yet: the writer, asked for a
// format with the time index, adds "time_i" in the file's page layout.
class StoreChecksums : public InTempDir {};

TEST_F(StoreChecksums, ADatabaseAddedToAStoreWithoutChecksumsKeepsNone) {
  DB_ENV* env = nullptr;
  ASSERT_EQ(db_env_create(&env, 0), 0);
  ASSERT_EQ(env->open(env, "./", DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0), 0);
  for (const char* name : {"config", "file", "path_i"}) {
    DB* db = nullptr;
    ASSERT_EQ(db_create(&db, env, 0), 0);
    const bool index = std::strcmp(name, "path_i") == 0, config = std::strcmp(name, "config") == 0;
    if (index) db->set_flags(db, DB_DUPSORT);
    EXPECT_EQ(db->open(db, nullptr, "plain.dbfs", name, config ? DB_HASH : DB_BTREE, DB_CREATE, 0), 0) << name;
    db->close(db, 0);
  }
  env->close(env, 0);
  {
    WritableStore s("plain.dbfs", kDbfsFormatTimeIndex);  // (its close runs db5.3_verify)
    ASSERT_EQ(s.result(), 0);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(s.Write("data/f" + std::to_string(i), GameText(300, unsigned(i))), 0);
  }
  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, "plain.dbfs", 0, kDbfsReadOnly), 0);
  EXPECT_NE(s.timeIndex, nullptr);
  int r;
  EXPECT_EQ(zarns::test::ReadStored(&s, "data/f7", &r), GameText(300, 7));
  EXPECT_EQ(r, 0);
  dbfs_close(&s);
}

// Bytes of the heap in use (glibc); the sanitizer build checks leaks itself.
size_t HeapInUse() { return mallinfo2().uordblks; }

class RefusedStart : public InTempDir {
 protected:
  ~RefusedStart() override {
    zfShutdownGraph();
    zarns::dbfs::SetStampMarginForTest(-1);
  }
  // Starts refused three times: the host allocator gets back every block, and
  // nothing is left on the heap (or, in the sanitizer build, unreachable).
  void ExpectNothingKept() {
    EXPECT_EQ(zfInitGraph(), 0);  // the first refusal sets up what stays for good (the log's folder name)
    memmgr::ResetStats();
    const size_t heap = HeapInUse();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(zfInitGraph(), 0);
    EXPECT_EQ(memmgr::GetStats().allocations, memmgr::GetStats().frees);
    EXPECT_GT(memmgr::GetStats().allocations, 0u) << "the hooks are the host allocator";
#if defined(__SANITIZE_ADDRESS__)
    (void)heap;  // the leak check below sees more than the heap's size
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
    EXPECT_LT(HeapInUse(), heap + 64 * 1024);
#endif
  }
  LogCapture log;
};

TEST_F(RefusedStart, ADamagedStoreLeavesNothingBehind) {
  BuildStore("client.dbfs", TreeFiles(), kDbfsFormatPack);
  WriteFile("client.dbfs", ZeroPage(ReadFile("client.dbfs"), 6));
  ExpectNothingKept();
}

// Damage a stamp cannot see (the disk changed the bytes, not the file): the
// store's own checks meet it at the open, with the environment panicked.
TEST_F(RefusedStart, DamageBehindAStampLeavesNothingBehind) {
  BuildStore("client.dbfs", TreeFiles(), kDbfsFormatPack);
  const std::string image = ReadFile("client.dbfs");
  size_t page = 0;
  while (page < Pages(image) && PageType(image, page) != pages::kHashMeta) ++page;  // the "config" table
  WriteFile("client.dbfs", Flip(image, page * PageSize(image) + 100));
  zarns::dbfs::StampStoreForTest("client.dbfs");
  const std::uint64_t walks = zarns::dbfs::StoreWalksForTest();
  ExpectNothingKept();
  EXPECT_EQ(zarns::dbfs::StoreWalksForTest(), walks) << "the stamp was trusted";
}

}  // namespace
