// Library start and stop with the file stores: region files, store choice
// and plain-file fallback behind ZFile, ZFile::Read and ZDir views, the
// shutdown flag and the process locks, and stops racing with reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files/dbfs_glue.h"
#include "files/dbfs_internal.h"
#include "memmgr.h"
#include "support/dbfs_fixture.h"
#include "support/held_lock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"
#include "zarns/lifecycle.h"
#include "zarns/zfile.h"

using zarns::test::CallElsewhere;
using zarns::test::HeldElsewhere;
using zarns::test::InTempDir;
using zarns::test::kLongestWait;
using zarns::test::ScopedCwd;
using zarns::test::TakeElsewhere;
using zarns::test::TempDir;
using zarns::test::WritableStore;
using Files = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a store file in the working directory with the given format and writes each path into it.
// An ASSERT failure returns from this helper only, and gtest still records it against the test.
// The WritableStore goes out of scope when the helper returns, which is before any start later in
// the test opens the file.
void BuildStore(const char* name, const Files& files, std::uint32_t format = kDbfsFormatPack) {
  WritableStore s(name, format);
  ASSERT_EQ(s.result(), 0) << name;
  for (const auto& [path, bytes] : files) ASSERT_EQ(s.Write(path, bytes), 0) << path;
}

// A nonzero Open result counts as success. The content is copied by GetSize, so embedded zero
// bytes survive. A failure yields "<failed>", which no stored or plain content in these tests
// equals. The raw result is also handed back through `result`, which is how a caller tells an
// empty stored file (result 1, empty string) from a failed open.
std::string Opened(const char* path, int* result = nullptr) {
  ZFile f;
  const int r = f.Open(path);
  if (result) *result = r;
  return r ? std::string(static_cast<const char*>(f.GetBuffer()), f.GetSize()) : std::string("<failed>");
}

// Stale region files: tests write each of these as "stale" and then count how many a start or a
// stop leaves behind.
const char* const kRegionFiles[] = {"__db.001", "__db.002", "__db.003", "__db.004", "__db.005"};

void MakeRegionFiles(const TempDir& dir) {
  for (const char* f : kRegionFiles) dir.Write(f, "stale");
}

// Counts the region files still present, from 0 to 5; each exists() adds 1 or 0.
int RegionFilesLeft(const TempDir& dir) {
  int n = 0;
  for (const char* f : kRegionFiles) n += std::filesystem::exists(dir / f);
  return n;
}

// Collects the names a view reports, in order.
std::vector<std::string> g_seen;
// The "f " or "d " prefix lets one ordered vector record both callbacks and how they interleave.
void SeeFile(const char* name) { g_seen.push_back(std::string("f ") + name); }
void SeeDir(const char* name) { g_seen.push_back(std::string("d ") + name); }

// Lists `path` into g_seen and returns a copy of it. With `withDirs` false, no directory callback
// is passed, and the expectations below show the view then reports the files inside subdirectories
// instead of the directories. g_seen is a shared global, so only one View may run at a time.
std::vector<std::string> View(const char* path, bool withDirs) {
  g_seen.clear();
  ZDir().ViewDir(path, reinterpret_cast<void*>(&SeeFile), withDirs ? reinterpret_cast<void*>(&SeeDir) : nullptr);
  return g_seen;
}

// The shutdown flag is cleared only by a start: one over a store of its own.
void ClearShutdownFlag() {
  // A clear flag needs nothing. Otherwise a full start and stop run over an empty client.dbfs in a
  // fresh directory, so the test's own directory is left as it was. `in` is destroyed before
  // `elsewhere`, so the working directory changes back before that directory goes.
  if (!zfIsGraphShutdown()) return;
  TempDir elsewhere;
  ScopedCwd in(elsewhere.path());
  BuildStore("client.dbfs", {});
  EXPECT_EQ(zfInitGraph(), 1);
  zfShutdownGraph();
}

// Every test leaves the library as loading it does: stores stopped, every
// lock off and free, the shutdown flag clear, the stop's waits and the step
// hook as built.
class StoreLifecycle : public InTempDir {
 protected:
  // Runs in this order: releases, then stops, then the flag. The stores are stopped before
  // ClearShutdownFlag, so its start begins from stopped stores and its own stop leaves them
  // stopped again. The four rounds cover up to four nested takes of each lock left by a test that
  // stopped part way.
  ~StoreLifecycle() override {
    // Takes a failed check left on this thread; a release by a thread that
    // holds no take is ignored, so spare ones cost nothing.
    for (int i = 0; i < 4; ++i) {
      zfReleaseGraphMutex();
      zfReleasePhotoDownLoadMutex();
      zfReleasePhotoUpLoadMutex();
    }
    zfShutdownGraph();
    zfShutDownPhotoDownLoadMutex();
    zfShutDownPhotoUpLoadMutex();
    ClearShutdownFlag();
    // Puts back the stop's waits, which AStopThatGivesUpLeavesTheStoreOpenForItsReader shortens to
    // (3, 20).
    zarns::dbfs::SetStopWaitForTest(50, 100);
    zarns::dbfs::SetStepHookForTest(nullptr);
  }
};

// The threads of these tests are followed by the library's named steps.
class StoreLifecycleThreads : public StoreLifecycle {
 protected:
  // With this hook set, the library's named steps such as "lock busy" and "stop waits" reach
  // CallElsewhere, TakeElsewhere and HeldElsewhere, which wait on them or record them.
  StoreLifecycleThreads() { zarns::dbfs::SetStepHookForTest(&CallElsewhere::NoteStep); }
};

// A view on another thread, held in its listing's first callback ("listed")
// until Go; each callback is the step "listed".
void NoteListed(const char*) { CallElsewhere::NoteStep("listed"); }
// The lambda keeps only the `path` pointer, so the caller must pass a string that outlives the
// thread; every caller passes a literal. It returns 1 so that Get shows the view ran to its end.
CallElsewhere HeldView(const char* path) {
  return CallElsewhere(
      [path] {
        ZDir().ViewDir(path, reinterpret_cast<void*>(&NoteListed), nullptr);
        return 1;
      },
      "listed");
}

}  // namespace

// Region files go at every start, including one that fails for want of client.dbfs. A start while
// the stores are already running keeps the five newly made files (count 5), and only the following
// stop removes them.
TEST_F(StoreLifecycle, RegionFilesGoAtStartWhateverItsResultAndAtStop) {
  MakeRegionFiles(dir);
  EXPECT_EQ(zfInitGraph(), 0) << "no client.dbfs";
  EXPECT_EQ(RegionFilesLeft(dir), 0);
  EXPECT_EQ(zfIsDbfsInit(), 0);

  BuildStore("client.dbfs", {{"a.txt", "a"}});
  MakeRegionFiles(dir);
  ASSERT_EQ(zfInitGraph(), 1);
  EXPECT_EQ(RegionFilesLeft(dir), 0);
  EXPECT_EQ(zfIsDbfsInit(), 1);
  MakeRegionFiles(dir);
  EXPECT_EQ(zfInitGraph(), 1) << "a second start reopens nothing";
  EXPECT_EQ(RegionFilesLeft(dir), 5);
  zfShutdownGraph();
  EXPECT_EQ(RegionFilesLeft(dir), 0);
  EXPECT_EQ(zfIsDbfsInit(), 0);
}

// With no store started, Open falls back to plain files, the graph lock take returns 0, and
// ZFile::Read returns 0 because it reads only from stores.
TEST_F(StoreLifecycle, WithoutAStorePlainFilesStillOpenAndTheGraphLockStaysOff) {
  dir.Write("data/a.txt", "plain");
  ASSERT_EQ(zfInitGraph(), 0);
  EXPECT_EQ(Opened("data/a.txt"), "plain");
  EXPECT_EQ(zfTakeGraphMutex(), 0);
  ZFile f;
  char b[4];
  EXPECT_EQ(f.Read("data/a.txt", b, 4, 0), 0);
  zfShutdownGraph();  // harmless without a start
  zfShutdownGraph();

  // A char.dbfs that cannot be opened fails the whole start, even though client.dbfs is sound.
  // Reads of keys that exist only in client.dbfs then fail, because no plain a.txt exists.
  dir.Write("char.dbfs", "not a store");
  BuildStore("client.dbfs", {{"a.txt", "a"}});
  EXPECT_EQ(zfInitGraph(), 0) << "char.dbfs exists but cannot be opened";
  EXPECT_EQ(zfIsDbfsInit(), 0);
  EXPECT_EQ(Opened("a.txt"), "<failed>") << "client.dbfs was closed again";
}

TEST_F(StoreLifecycle, ReadsComeFromTheRightStoreOrTheirPlainFile) {
  // The store holds both "data/char" and "Data/Char" keys, so the checks below show which spelling
  // the routing chose.
  BuildStore("client.dbfs", {{"data/char/x.txt", "client char"},
                             {"Data/Char/x.txt", "client Char"},
                             {"data/a.txt", "client a"},
                             {"data/zre.bin", std::string("zre\0\0\0\0\0payload", 15)},
                             {"data/range.bin", "0123456789"}});
  dir.Write("data/a.txt", "plain a");
  dir.Write("data/only.txt", "plain only");
  ASSERT_EQ(zfInitGraph(), 1);
  EXPECT_EQ(Opened("data/char/x.txt"), "client char") << "without char.dbfs";
  EXPECT_EQ(Opened("data\\a.txt"), "client a");
  EXPECT_EQ(Opened("data/only.txt"), "plain only") << "a key the store lacks";
  ZFile z;
  // The stored bytes are "zre" plus five zero bytes and then "payload", 15 in all. Open reports
  // the file as encrypted and exposes only the seven bytes after those first eight.
  ASSERT_EQ(z.Open("data/zre.bin"), 1);
  EXPECT_EQ(z.IsEncrypt(), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(z.GetBuffer()), z.GetSize()), "payload");
  EXPECT_EQ(static_cast<const char*>(z.GetBuffer())[z.GetSize()], '\0') << "store data ends in a zero byte too";

  // A path whose key does not fit the store goes to the plain file, whole.
  const std::string longPath = "data/" + std::string(200, 'd') + "/" + std::string(100, 'f');
  dir.Write(longPath, "long plain");
  EXPECT_EQ(Opened(longPath.c_str()), "long plain");

  char buffer[16] = {};
  // The store reads copy what lies at the offset. Four bytes at offset 3 of "0123456789" give
  // "3456". Asking 100 bytes at offset 8 copies only the two that remain, "89". An offset equal to
  // the size, 10, still returns 1 and copies nothing.
  EXPECT_EQ(z.Read("data/range.bin", buffer, 4, 3), 1);
  EXPECT_EQ(std::string(buffer), "3456");
  EXPECT_EQ(z.Read("data/range.bin", buffer, 100, 8), 1);
  EXPECT_EQ(std::string(buffer, 2), "89");
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(z.Read("data/range.bin", buffer, 4, 10), 1) << "at the end: nothing copied";
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(z.Read("data/range.bin", nullptr, 4, 0), 1);
  // An offset of 2^32 narrowed to 32 bits would become 0 and succeed. A return of 0 shows the
  // offset is range-checked at full width first.
  EXPECT_EQ(z.Read("data/range.bin", buffer, 4, 1ull << 32), 0) << "offsets are checked before narrowing";
  EXPECT_EQ(z.Read("data/only.txt", buffer, 4, 0), 0) << "stores only";
  zfShutdownGraph();
  // After the stop, Open reads the plain data/a.txt again instead of the client store's copy.
  EXPECT_EQ(Opened("data/a.txt"), "plain a") << "stores not ready";

  // With char.dbfs present, paths under "data/char" come from it once backslashes, "./" and
  // doubled slashes are normalised. "Data\\Char" differs only in case, so it still goes to
  // client.dbfs, as do all other paths.
  BuildStore("char.dbfs", {{"data/char/x.txt", "char x"}});
  ASSERT_EQ(zfInitGraph(), 1);
  EXPECT_EQ(Opened("data/char/x.txt"), "char x");
  EXPECT_EQ(Opened("data\\char\\x.txt"), "char x");
  EXPECT_EQ(Opened("./data//char/x.txt"), "char x") << "chosen after normalising";
  EXPECT_EQ(Opened("Data\\Char\\x.txt"), "client Char") << "the prefix is case-sensitive";
  EXPECT_EQ(Opened("data/a.txt"), "client a");
}

TEST_F(StoreLifecycle, ZFileReadsEveryKindOfStoreByteForByte) {
  Files files = {{"data/empty.bin", ""}, {"data/small.bin", "abc"}};
  // The fixed seed makes the noise identical on every run. The random bytes barely compress, while
  // the repeated text compresses well, so both paths of a packing or bzip2 store get exercised.
  std::mt19937 rng(4);
  std::string noise(40000, '\0'), text;
  for (auto& c : noise) c = char(rng());
  while (text.size() < 60000) text += "frame alpha sprite " + std::to_string(rng() % 100) + "\n";
  files["data/noise.bin"] = noise;
  files["data/Script.TXT"] = text;
  struct Variant {
    std::uint32_t format, options;
  } variants[] = {
      {0, kDbfsCreate},
      {kDbfsFormatPack, kDbfsCreate | kDbfsTransactional},
      {kDbfsFormatPack | kDbfsFormatBzip2 | kDbfsFormatNoCase, kDbfsCreate},
      {kDbfsFormatPack | kDbfsFormatNoCase | kDbfsFormatTimeIndex, kDbfsCreate | kDbfsTransactional},
  };
  for (const auto& v : variants) {
    // Each variant builds its store from scratch. The inner block closes the WritableStore before
    // zfInitGraph opens the same file.
    std::filesystem::remove(dir / "client.dbfs");
    {
      WritableStore s("client.dbfs", v.format, v.options);
      ASSERT_EQ(s.result(), 0);
      for (const auto& [path, bytes] : files) ASSERT_EQ(s.Write(path, bytes), 0) << path;
    }
    ASSERT_EQ(zfInitGraph(), 1) << v.format;
    for (const auto& [path, bytes] : files) {
      int r;
      EXPECT_TRUE(Opened(path.c_str(), &r) == bytes) << v.format << " " << path;
      EXPECT_EQ(r, 1) << "an empty stored file opens too";
    }
    // Only a no-case store matches "DATA/script.txt" against the stored "data/Script.TXT".
    if (v.format & kDbfsFormatNoCase) {
      EXPECT_TRUE(Opened("DATA/script.txt") == text);
    }
    std::string part(100, '\0');
    ZFile f;
    // Reading 100 bytes at offset 39950 of a 40000-byte file copies the last 50 bytes, so only the
    // first 50 bytes of `part` are compared.
    EXPECT_EQ(f.Read("data/noise.bin", part.data(), 100, 39950), 1);
    EXPECT_EQ(part.substr(0, 50), noise.substr(39950));
    zfShutdownGraph();
  }
}

// Both stores hold "data/char/c.txt". That key and the "data/char/" directory are therefore
// reported twice: char.dbfs entries come first, then the client.dbfs entries. Names come back with
// a leading slash, and directories also carry a trailing slash.
TEST_F(StoreLifecycle, ViewDirListsCharEntriesFirstAndDescendsInPlace) {
  BuildStore("client.dbfs", {{"data/a.txt", ""}, {"data/sub/b.txt", ""}, {"data/char/c.txt", ""}, {"top.txt", ""}});
  BuildStore("char.dbfs", {{"data/char/c.txt", ""}, {"data/char/d.txt", ""}});
  ASSERT_EQ(zfInitGraph(), 1);
  using V = std::vector<std::string>;
  EXPECT_EQ(View("data/", true), (V{"d /data/char/", "f /data/a.txt", "d /data/char/", "d /data/sub/"}));
  EXPECT_EQ(View("data", true), View("data/", true));
  // Without a directory callback, each subdirectory's files appear where that directory would have
  // been listed, in the same store order.
  EXPECT_EQ(View("data\\", false), (V{"f /data/char/c.txt", "f /data/char/d.txt", "f /data/a.txt",
                                      "f /data/char/c.txt", "f /data/sub/b.txt"}));
  EXPECT_EQ(View("data/char", true), (V{"f /data/char/c.txt", "f /data/char/d.txt", "f /data/char/c.txt"}));
  EXPECT_EQ(View("data/sub", true), (V{"f /data/sub/b.txt"})) << "only client.dbfs";
  // The root lists "data/" once from each store and then client.dbfs's top.txt. A missing path or
  // an over-long one lists nothing.
  EXPECT_EQ(View("/", true), (V{"d /data/", "d /data/", "f /top.txt"}));
  EXPECT_TRUE(View("missing", true).empty());
  EXPECT_TRUE(View(std::string(300, 'x').c_str(), true).empty());
}

// Each release and each switch of a lock shows in what another thread's
// take then does: find the lock held and wait ("lock busy"), enter, or
// return 0 at once. A take started only after the release under test finds
// the lock held exactly when the release left it held.
TEST_F(StoreLifecycleThreads, ShutdownFlagAndLocks) {
  EXPECT_EQ(zfIsGraphShutdown(), 0) << "as loaded";
  BuildStore("client.dbfs", {{"a", "a"}});
  ASSERT_EQ(zfInitGraph(), 1);
  ASSERT_EQ(zfTakeGraphMutex(), 1);
  // The lock counts nested takes by its holder. After two takes and one release it is still held,
  // so the other thread waits until the second release.
  ASSERT_EQ(zfTakeGraphMutex(), 1) << "a holder may take it again";
  zfReleaseGraphMutex();
  {
    TakeElsewhere other(zfTakeGraphMutex, zfReleaseGraphMutex);
    EXPECT_TRUE(other.Reached("lock busy")) << "held until every take is released";
    zfReleaseGraphMutex();
    EXPECT_EQ(other.Get(), 1) << "free after the last release";
  }
  {
    HeldElsewhere holder(zfTakeGraphMutex, zfReleaseGraphMutex);
    ASSERT_EQ(holder.taken(), 1);
    zfReleaseGraphMutex();  // not this thread's take
    TakeElsewhere other(zfTakeGraphMutex, zfReleaseGraphMutex);
    EXPECT_TRUE(other.Reached("lock busy")) << "a release by a thread that holds no take is ignored";
    holder.Release();
    EXPECT_EQ(other.Get(), 1);
  }
  // After the notice, new takes return 0, yet store reads keep working. Only zfShutdownGraph stops
  // the stores, and only a later start clears the flag.
  zfNotifyGraphShutdown();
  EXPECT_EQ(zfIsGraphShutdown(), 1);
  EXPECT_EQ(zfTakeGraphMutex(), 0);
  EXPECT_EQ(Opened("a"), "a") << "store reads go on until the stop";
  zfShutdownGraph();
  EXPECT_EQ(zfIsGraphShutdown(), 1) << "the stop leaves the flag";
  ASSERT_EQ(zfInitGraph(), 1);
  EXPECT_EQ(zfIsGraphShutdown(), 0) << "a start clears it";
  zfShutdownGraph();
  EXPECT_EQ(zfTakeGraphMutex(), 0) << "the lock is off after the stop";

  // The photo locks are separate from the graph lock and from each other. Freeing the upload lock
  // lets `up` in, while a second download take still waits until the download release.
  EXPECT_EQ(zfTakePhotoDownLoadMutex(), 0) << "off until its init";
  EXPECT_EQ(zfTakePhotoUpLoadMutex(), 0) << "off until its init";
  zfInitPhotoDownLoadMutex();
  zfInitPhotoUpLoadMutex();
  EXPECT_EQ(zfTakePhotoDownLoadMutex(), 1);
  EXPECT_EQ(zfTakePhotoUpLoadMutex(), 1);
  {
    TakeElsewhere down(zfTakePhotoDownLoadMutex, zfReleasePhotoDownLoadMutex);
    TakeElsewhere up(zfTakePhotoUpLoadMutex, zfReleasePhotoUpLoadMutex);
    EXPECT_TRUE(down.Reached("lock busy"));
    EXPECT_TRUE(up.Reached("lock busy"));
    zfReleasePhotoUpLoadMutex();
    EXPECT_EQ(up.Get(), 1);
    TakeElsewhere downAgain(zfTakePhotoDownLoadMutex, zfReleasePhotoDownLoadMutex);
    EXPECT_TRUE(downAgain.Reached("lock busy")) << "each photo lock is a lock of its own";
    zfReleasePhotoDownLoadMutex();
    EXPECT_EQ(down.Get(), 1);
    EXPECT_EQ(downAgain.Get(), 1);
  }
  // A release without a take is ignored: the lock stays free, and a take
  // still holds other threads off until its release.
  zfReleasePhotoDownLoadMutex();
  EXPECT_EQ(TakeElsewhere(zfTakePhotoDownLoadMutex, zfReleasePhotoDownLoadMutex).Get(), 1);
  EXPECT_EQ(zfTakePhotoDownLoadMutex(), 1);
  {
    TakeElsewhere down(zfTakePhotoDownLoadMutex, zfReleasePhotoDownLoadMutex);
    EXPECT_TRUE(down.Reached("lock busy"));
    zfReleasePhotoDownLoadMutex();
    EXPECT_EQ(down.Get(), 1);
  }

  // The photo takes fail while the graph shutdown flag is set. The zfInitGraph that follows clears
  // the flag, so the photo locks work again until their own shut-downs.
  zfNotifyGraphShutdown();
  EXPECT_EQ(zfTakePhotoDownLoadMutex(), 0) << "the photo takes test the graph flag";
  EXPECT_EQ(zfTakePhotoUpLoadMutex(), 0);
  ASSERT_EQ(zfInitGraph(), 1);
  zfShutDownPhotoUpLoadMutex();
  EXPECT_EQ(zfTakePhotoUpLoadMutex(), 0) << "off after its shut-down";
  EXPECT_EQ(zfTakePhotoDownLoadMutex(), 1) << "the other photo lock stays on";
  // This release comes before the other thread's take; otherwise that take would wait on this
  // thread's hold.
  zfReleasePhotoDownLoadMutex();
  EXPECT_EQ(TakeElsewhere(zfTakePhotoDownLoadMutex, zfReleasePhotoDownLoadMutex).Get(), 1);
  zfShutDownPhotoDownLoadMutex();
  EXPECT_EQ(zfTakePhotoDownLoadMutex(), 0) << "off after its shut-down";
  // After its shut-down, the lock turns away takes from every thread, not only from the thread
  // that shut it down.
  EXPECT_EQ(TakeElsewhere(zfTakePhotoDownLoadMutex, zfReleasePhotoDownLoadMutex).Get(), 0);
}

// Every store the start refuses gets one daily-log line; a refused
// "char.dbfs" fails the whole start, and its line says so. A missing
// "client.dbfs" (nothing to refuse) and a missing "char.dbfs" say nothing.
TEST_F(StoreLifecycle, EveryRefusedStoreGetsItsOneLine) {
  struct Case {
    const char* what;
    const char* client;  // "sound", "empty", "folder" or null (missing)
    const char* chr;
    int started;
    const char* line;  // the part of the one line, or null for no line
  } cases[] = {
      {"empty client.dbfs", "empty", nullptr, 0, "file store client.dbfs is empty (error -107)"},
      {"a folder as client.dbfs", "folder", nullptr, 0, "file store client.dbfs is a folder"},
      {"an empty char.dbfs", "sound", "empty", 0, "file store char.dbfs is empty (error -107)"},
      {"a folder as char.dbfs", "sound", "folder", 0, "file store char.dbfs is a folder"},
      {"a damaged char.dbfs", "sound", "damaged", 0, "file store char.dbfs is damaged"},
      {"no client.dbfs", nullptr, nullptr, 0, nullptr},
      {"no char.dbfs", "sound", nullptr, 1, nullptr},
  };
  // One sound store is built once and copied in for each case that names "sound".
  BuildStore("sound.dbfs", {{"a.txt", "a"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"client.dbfs", "char.dbfs"}) {
      // remove_all also clears a folder left by an earlier case. Any ".ok" file beside each store
      // name is removed as well, so no case starts with files left by the one before it.
      std::filesystem::remove_all(dir / name);
      std::filesystem::remove(dir / (std::string(name) + ".ok"));
    }
    auto make = [&](const char* name, const char* kind) {
      if (!kind) return;
      const std::string k = kind;
      if (k == "sound") std::filesystem::copy_file(dir / "sound.dbfs", dir / name);
      if (k == "empty") dir.Write(name, "");
      if (k == "folder") dir.Mkdir(name);
      if (k == "damaged") dir.Write(name, std::string(4096, 'x'));
    };
    make("client.dbfs", c.client);
    make("char.dbfs", c.chr);
    zarns::test::LogCapture log;
    EXPECT_EQ(zfInitGraph(), c.started);
    // The stop also runs inside the capture, so a line logged by the stop would count against the
    // one-line rule.
    zfShutdownGraph();
    const auto lines = log.Messages();
    if (!c.line) {
      // gtest streams the message only when the check fails, so front() is called only when lines
      // is not empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    // Only cases that expect a line get here, so the "char" filter picks the refused char.dbfs
    // cases, whose line must also say that the start failed.
    if (std::string(c.what).find("char") != std::string::npos) {
      EXPECT_NE(lines[0].find("the library does not start"), std::string::npos) << lines[0];
    }
  }
}

// A view that a failed allocation inside Berkeley DB cuts short says so in
// the daily log (the caller cannot tell a part of a listing from the whole).
TEST_F(StoreLifecycle, AViewCutShortSaysSo) {
  Files files;
  // Forty one-byte files spread over d0 to d3, ten in each. A full flat view lists all 40.
  for (int i = 0; i < 40; ++i) files["data/d" + std::to_string(i % 4) + "/f" + std::to_string(i)] = "x";
  BuildStore("client.dbfs", files);
  ASSERT_EQ(zfInitGraph(), 1);
  const std::vector<std::string> full = View("data", false);
  ASSERT_EQ(full.size(), 40u);
  int cut = 0;
  // Fails the nth allocation, for n from 1 to 200, during one view each. A view whose listing
  // matches the full one was not cut and is skipped. Each cut view must log exactly one line with
  // the stated reason.
  for (std::uint64_t n = 1; n <= 200; ++n) {
    zarns::test::LogCapture log;
    std::vector<std::string> got;
    {
      memmgr::FailureScope scope;
      memmgr::FailNth(n);
      got = View("data", false);
    }
    if (got == full) continue;
    ++cut;
    const auto lines = log.Messages();
    ASSERT_EQ(lines.size(), 1u) << "allocation " << n << " failed and " << got.size() << " of 40 were listed";
    EXPECT_NE(lines[0].find("listing of data stopped part way (no memory, error -10017)"), std::string::npos)
        << lines[0];
  }
  EXPECT_GT(cut, 0) << "no allocation of the view failed it";
}

TEST_F(StoreLifecycle, NothingGoesToStandardError) {
  {
    WritableStore s("client.dbfs", kDbfsFormatPack);
    ASSERT_EQ(s.Write("a.txt", "a"), 0);
    // The key "format" is six bytes without its terminating zero, which is the size given. The key
    // is deleted straight from the store's config database, and the start at 448 must still
    // succeed without it.
    char key[] = "format";
    DBT k;
    std::memset(&k, 0, sizeof k);
    k.data = key;
    k.size = 6;
    ASSERT_EQ(s->config->del(s->config, nullptr, &k, 0), 0);
  }
  // Flushing before the redirect keeps earlier buffered output out of the capture. `saved` keeps
  // the real stderr so it can be put back at the end.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const std::string capture = dir / "stderr.txt";
  const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ASSERT_EQ(zfInitGraph(), 1);
  EXPECT_EQ(Opened("a.txt"), "a");
  Opened("missing.txt");
  zfShutdownGraph();
  // Three more starts follow, each expected to stay silent: one with no client.dbfs, one with 4096
  // bytes of garbage as the store, and one over a store with six bytes overwritten in the middle.
  std::filesystem::rename(dir / "client.dbfs", dir / "gone.dbfs");
  EXPECT_EQ(zfInitGraph(), 0);
  dir.Write("client.dbfs", std::string(4096, 'x'));
  EXPECT_EQ(zfInitGraph(), 0);
  // A store with a damaged page: the database reports a checksum failure.
  Files many;
  for (int i = 0; i < 100; ++i) many["d/" + std::to_string(i)] = std::string(3000, char('a' + i % 26));
  std::filesystem::remove(dir / "client.dbfs");
  BuildStore("client.dbfs", many, 0);
  {
    std::fstream f(dir / "client.dbfs", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40 * 2048 + 700);
    f.write("damage", 6);
  }
  // If the damaged store still starts, all 100 keys are read so that the damaged part is reached,
  // and any message it caused would show up in the capture.
  if (zfInitGraph()) {
    for (int i = 0; i < 100; ++i) Opened(("d/" + std::to_string(i)).c_str());
    zfShutdownGraph();
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(capture);
  // The captured stderr must be empty after every case above.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

// The takes run on other threads: a take that waited after all fails the
// test when its wait runs out instead of hanging it.
TEST_F(StoreLifecycleThreads, TakesAfterTheNoticeReturnAtOnceWhileAnotherThreadHoldsTheLock) {
  BuildStore("client.dbfs", {{"a", "a"}});
  ASSERT_EQ(zfInitGraph(), 1);
  zfInitPhotoDownLoadMutex();
  zfInitPhotoUpLoadMutex();
  struct Lock {
    int (*take)();
    void (*release)();
  } locks[] = {{zfTakeGraphMutex, zfReleaseGraphMutex},
               {zfTakePhotoDownLoadMutex, zfReleasePhotoDownLoadMutex},
               {zfTakePhotoUpLoadMutex, zfReleasePhotoUpLoadMutex}};
  {
    // Each lock is held by another thread, and this thread's release of the graph lock is ignored.
    // Once the notice is given, each take must return 0 without ever reaching "lock busy".
    HeldElsewhere graph(locks[0].take, locks[0].release);
    HeldElsewhere down(locks[1].take, locks[1].release);
    HeldElsewhere up(locks[2].take, locks[2].release);
    ASSERT_EQ(graph.taken(), 1);
    ASSERT_EQ(down.taken(), 1);
    ASSERT_EQ(up.taken(), 1);
    zfReleaseGraphMutex();  // not the holder's: ignored
    zfNotifyGraphShutdown();
    for (const Lock& l : locks) {
      TakeElsewhere take(l.take, l.release);
      EXPECT_EQ(take.Get(), 0);
      EXPECT_FALSE(take.Reached("lock busy")) << "the flag is tested before the lock";
    }
  }
  // The restart clears the flag. The holders ended with the block, so every lock is free to take
  // again.
  ASSERT_EQ(zfInitGraph(), 1);
  for (const Lock& l : locks) EXPECT_EQ(TakeElsewhere(l.take, l.release).Get(), 1) << "free again once the holders left";
}

// The stop, held at its wait while a view is held in its listing, has
// already turned new reads away; once the view has ended, the stop's next
// look at the count ends its wait.
TEST_F(StoreLifecycleThreads, StopWaitsForAViewInFlight) {
  BuildStore("client.dbfs", {{"d/a", "a"}});
  ASSERT_EQ(zfInitGraph(), 1);
  // The view is held inside its first callback, so it counts as a reader while the stop starts.
  CallElsewhere view = HeldView("d");
  ASSERT_TRUE(view.Reached("listed"));
  CallElsewhere stop(
      [] {
        zfShutdownGraph();
        return 1;
      },
      "stop waits");
  // While the stop is held at its wait, zfIsDbfsInit already reports 0 and an Open fails, because
  // the plain file d/a does not exist.
  ASSERT_TRUE(stop.Reached("stop waits")) << "the stop waits for the view";
  EXPECT_EQ(zfIsDbfsInit(), 0) << "but new reads already fail";
  EXPECT_EQ(Opened("d/a"), "<failed>");
  view.Go();
  EXPECT_EQ(view.Get(), 1);
  // The reader count drops to 0 once the view has ended, so after Go the stop has to look only
  // once more.
  EXPECT_EQ(zarns::dbfs::ReadersForTest(), 0);
  stop.Go();
  EXPECT_EQ(stop.Get(), 1);
  EXPECT_EQ(stop.Steps(), std::vector<std::string>{"stop waits"}) << "one wait after the view ended, no more";
}

TEST_F(StoreLifecycleThreads, AStopThatGivesUpLeavesTheStoreOpenForItsReader) {
  BuildStore("client.dbfs", {{"d/a", "a"}, {"d/b", "b"}});
  ASSERT_EQ(zfInitGraph(), 1);
  // Short waits make the stop give up while the view is still held.
  zarns::dbfs::SetStopWaitForTest(3, 20);
  CallElsewhere view = HeldView("d");
  ASSERT_TRUE(view.Reached("listed"));
  zfShutdownGraph();  // gives up after its waits
  EXPECT_EQ(zfIsDbfsInit(), 0);
  // The stop gave up, and the held view still counts as one reader. The store it reads is not
  // closed under it.
  EXPECT_EQ(zarns::dbfs::ReadersForTest(), 1);
  ASSERT_EQ(zfInitGraph(), 1) << "a new start opens new stores";
  EXPECT_EQ(Opened("d/b"), "b");
  view.Go();
  EXPECT_EQ(view.Get(), 1);
  // Two entries, d/a and d/b, give two "listed" steps. The old view finishes on the old store even
  // after the new start.
  EXPECT_EQ(view.Steps().size(), 2u) << "the old view lists on, on the store left open";
  EXPECT_EQ(zarns::dbfs::ReadersForTest(), 0);
  zfShutdownGraph();
}

TEST_F(StoreLifecycleThreads, EightReadersLoseNoReadWhileTheStoresStop) {
  Files files;
  for (int i = 0; i < 40; ++i) {
    const std::string path = "data/f" + std::to_string(i) + ".txt";
    // Stored and plain contents always differ, so each read can be classed without doubt. For
    // example, file 2 holds "stored 2" plus 74 's' in the store and "plain 2" as a plain file.
    files[path] = "stored " + std::to_string(i) + std::string(size_t(i) * 37, 's');
    dir.Write(path, "plain " + std::to_string(i));
  }
  BuildStore("client.dbfs", files);
  ASSERT_EQ(zfInitGraph(), 1);
  std::atomic<int> fromStore{0}, fromPlain{0}, lost{0};
  std::atomic<bool> stopped{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      int afterStop = 0;
      for (int n = 0; afterStop < 20; ++n) {
        if (stopped) ++afterStop;
        const int i = (n * 7 + t) % 40;
        const std::string path = "data/f" + std::to_string(i) + ".txt";
        int r;
        const std::string got = Opened(path.c_str(), &r);
        if (r && got == files.at(path))
          ++fromStore;
        else if (r && got == "plain " + std::to_string(i))
          ++fromPlain;
        else
          ++lost;
      }
    });
  // Waits for 400 store reads, or up to kLongestWait, before stopping, so the stop lands in the
  // middle of the reading.
  const auto until = Clock::now() + kLongestWait;
  while (fromStore < 400 && Clock::now() < until) std::this_thread::yield();
  zfShutdownGraph();
  // `stopped` is set only after zfShutdownGraph returns, so each of the 20 later reads per thread
  // is a plain read. That gives at least 8 × 20 = 160 plain reads.
  stopped = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_GE(fromStore.load(), 400);
  EXPECT_GE(fromPlain.load(), 8 * 20);
  EXPECT_EQ(zarns::dbfs::ReadersForTest(), 0);
}
