#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/dir_names.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fio = zarns::fio;
using zarns::test::DirNames;
using zarns::test::InChild;
using zarns::test::NamesBesides;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;

TEST(FileIo, ResolvesPathsLikeWindows) {
  TempDir t;
  t.Write("Data/Image/Hero.TGA", "x");
  t.Write("data/image/hero.tga", "y");  // an exact match wins over a folded one
  t.Write("Maps/One.map", "z");
  ScopedCwd cwd(t.path());
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"data/image/hero.tga", "data/image/hero.tga"},
      {"Data\\Image\\Hero.TGA", "Data/Image/Hero.TGA"},
      {"maps\\one.MAP", "Maps/One.map"},
      {"MAPS/./ONE.map", "Maps/./One.map"},
      {"maps/missing.map", "maps/missing.map"},  // nothing found: converted text back
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fio::ResolvePath(c.in), c.out) << c.in;
  std::string abs = fio::ResolvePath(t.path() + "/MAPS/one.map");
  EXPECT_EQ(abs, t.path() + "/Maps/One.map");
}

TEST(FileIo, OpensRegularFilesOnly) {
  TempDir t;
  t.Write("f.bin", "abcdef");
  t.Mkdir("dir");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fio::OpenRegularFile(t / "dir"), -1);
  EXPECT_EQ(fio::OpenRegularFile(t / "fifo"), -1);  // and does not block
  EXPECT_EQ(fio::OpenRegularFile(t / "none"), -1);
  int fd = fio::OpenRegularFile(t / "F.BIN");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fio::FileSize(fd), 6);
  char buf[8] = {};
  EXPECT_TRUE(fio::ReadFullAt(fd, buf, 3, 2));
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_EQ(fio::ReadAt(fd, buf, 8, 4), 2);  // short only at the end
  EXPECT_FALSE(fio::ReadFullAt(fd, buf, 3, 4));
  EXPECT_TRUE(fio::ReadFull(fd, buf, 6));
  EXPECT_FALSE(fio::ReadFull(fd, buf, 1));
  EXPECT_EQ(fio::ReadAt(fd, buf, 4, 100), 0);
  fio::CloseFile(fd);
}

TEST(FileIo, WritesAndPatches) {
  TempDir t;
  const std::string path = t.Write("out", "");
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fio::WriteFull(fd, "0123456789", 10));
  EXPECT_TRUE(fio::WriteFullAt(fd, "AB", 2, 3));
  fio::CloseFile(fd);
  fd = fio::OpenRegularFile(t / "out");
  char buf[10];
  ASSERT_TRUE(fio::ReadFull(fd, buf, 10));
  EXPECT_EQ(std::string(buf, 10), "012AB56789");
  fio::CloseFile(fd);
}

TEST(FileIo, ListsSortedWithKinds) {
  TempDir t;
  t.Write("b.txt", "12345");
  t.Write("B.txt", "1");
  t.Write("a/x", "");
  t.Mkdir("c");
  std::vector<fio::DirEntry> list;
  ASSERT_TRUE(fio::ListDir(t.path(), list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "B.txt");
  EXPECT_EQ(list[1].name, "a");
  EXPECT_TRUE(list[1].isDir);
  EXPECT_EQ(list[2].name, "b.txt");
  EXPECT_EQ(list[2].size, 5u);
  EXPECT_FALSE(list[2].isDir);
  EXPECT_EQ(list[3].name, "c");
  EXPECT_FALSE(fio::ListDir(t / "missing", list));
}

TEST(FileIo, WildcardMatchesLikeWindows) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README", true}, {"*.*", "a.b", true},   {"*", "", true},
      {"*.tga", "X.TGA", true}, {"*.tga", "a.tg", false}, {"*.tga", "a.tga.bak", false},
      {"a?c", "ABC", true},     {"a?c", "ac", false},    {"*a*b", "xxaxxb", true},
      {"*a*b", "xxaxxbc", false}, {"", "", true},        {"", "a", false},
      {"**", "abc", true},      {"?", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fio::WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(FileIo, AbsolutePathIsLexical) {
  TempDir t;
  ScopedCwd cwd(t.path());
  char real[4096];
  ASSERT_NE(::getcwd(real, sizeof real), nullptr);
  std::string base = real;
  EXPECT_EQ(fio::AbsolutePath("a/b/../c"), base + "/a/c");
  EXPECT_EQ(fio::AbsolutePath("a\\.\\b\\"), base + "/a/b");
  EXPECT_EQ(fio::AbsolutePath("/x/../../y"), "/y");
  EXPECT_EQ(fio::AbsolutePath("/"), "/");
}

namespace {

// A file-size limit for the process, with SIGXFSZ ignored so that a write
// past it fails with EFBIG; both restored on scope exit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : oldHandler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit tight = old_;
    tight.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &tight);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

}  // namespace

TEST(FileIo, TempFileReplacesTheTargetOnlyWhenWhole) {
  const std::string fresh(5000, 'n');
  struct Case {
    const char* what;
    bool replaced;
    std::function<bool(fio::TempFile&, const std::string& path)> run;  // the Commit's result, or false
  } cases[] = {
      {"committed", true,
       [&](fio::TempFile& f, const std::string&) { return f.Write(fresh.data(), 3000) && f.Write(fresh.data(), 2000) && f.Commit(); }},
      {"discarded", false,
       [&](fio::TempFile& f, const std::string&) {
         f.Write(fresh.data(), fresh.size());
         f.Discard();
         return f.Commit();
       }},
      {"dropped by a new Open", false,
       [&](fio::TempFile& f, const std::string& path) {
         f.Write(fresh.data(), fresh.size());
         EXPECT_TRUE(f.Open(path + ".other"));
         return false;
       }},
      {"a write fails", false,
       [&](fio::TempFile& f, const std::string&) {
         fio::FailTempFileStepForTest(2);
         const bool first = f.Write(fresh.data(), 10);
         const bool second = f.Write(fresh.data(), 10);
         EXPECT_TRUE(first);
         EXPECT_FALSE(second);
         EXPECT_FALSE(f.Write(fresh.data(), 10)) << "a failure sticks";
         return f.Commit();
       }},
      {"a patch fails", false,
       [&](fio::TempFile& f, const std::string&) {
         fio::FailTempFileStepForTest(2);
         f.Write(fresh.data(), fresh.size());
         EXPECT_FALSE(f.WriteAt("x", 1, 0));
         return f.Commit();
       }},
      {"the sync fails", false,
       [&](fio::TempFile& f, const std::string&) {
         f.Write(fresh.data(), fresh.size());
         fio::FailTempFileStepForTest(1);
         return f.Commit();
       }},
      {"the disk fills up", false,
       [&](fio::TempFile& f, const std::string&) {
         FileSizeLimit limit(4096);
         return f.Write(fresh.data(), fresh.size()) && f.Commit();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool existing : {true, false}) {
      TempDir t;
      const std::string path = t / "f.bin";
      if (existing) t.Write("f.bin", "old contents");
      {
        fio::TempFile f;
        ASSERT_TRUE(f.Open(path));
        EXPECT_TRUE(f.IsOpen());
        EXPECT_EQ(c.run(f, path), c.replaced);
        EXPECT_FALSE(fio::TempFileFailurePendingForTest());
        fio::FailTempFileStepForTest(0);
      }
      if (c.replaced) {
        EXPECT_EQ(t.Read("f.bin"), fresh);
        EXPECT_EQ(DirNames(t.path()), std::vector<std::string>{"f.bin"});
      } else if (existing) {
        EXPECT_EQ(t.Read("f.bin"), "old contents");
        EXPECT_EQ(DirNames(t.path()), std::vector<std::string>{"f.bin"}) << "no temporary file is left";
      } else {
        EXPECT_EQ(DirNames(t.path()), std::vector<std::string>{});
      }
    }
  }
}

TEST(FileIo, TempFileTargets) {
  TempDir t;
  t.Write("Data/Old.BIN", "old");
  t.Write("real.bin", "real");
  t.Mkdir("dir");
  ASSERT_EQ(::symlink("real.bin", (t / "link.bin").c_str()), 0);
  ASSERT_EQ(::symlink("made-through-link.bin", (t / "dangling.bin").c_str()), 0);
  // Bits no umask gives a new file, so only the carry-over can set them.
  ASSERT_EQ(::chmod((t / "Data/Old.BIN").c_str(), 0604), 0);

  // An existing file and a new file's folder are found ignoring case; the
  // old file's permission bits carry over.
  EXPECT_TRUE(fio::ReplaceFileContents(t / "data/old.bin", "new", 3));
  EXPECT_TRUE(fio::ReplaceFileContents(t / "DATA/added.bin", "add", 3));
  EXPECT_EQ(DirNames(t / "Data"), (std::vector<std::string>{"Old.BIN", "added.bin"}));
  EXPECT_EQ(t.Read("Data/Old.BIN"), "new");
  struct stat st;
  ASSERT_EQ(::stat((t / "Data/Old.BIN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  // A link stays a link; the file it names is replaced, or made when the
  // link names a file that is not there yet.
  EXPECT_TRUE(fio::ReplaceFileContents(t / "link.bin", "through", 7));
  EXPECT_TRUE(std::filesystem::is_symlink(t / "link.bin"));
  EXPECT_EQ(t.Read("real.bin"), "through");
  EXPECT_TRUE(fio::ReplaceFileContents(t / "dangling.bin", "made", 4));
  EXPECT_TRUE(std::filesystem::is_symlink(t / "dangling.bin"));
  EXPECT_EQ(t.Read("made-through-link.bin"), "made");
  ASSERT_EQ(::unlink((t / "made-through-link.bin").c_str()), 0);
  ASSERT_EQ(::unlink((t / "dangling.bin").c_str()), 0);

  // A name as long as the file system takes: the temporary file's own name
  // stays short.
  const std::string longName(250, 'n');
  EXPECT_TRUE(fio::ReplaceFileContents(t / ("dir/" + longName), "long", 4));
  EXPECT_EQ(t.Read("dir/" + longName), "long");
  ASSERT_EQ(::unlink((t / ("dir/" + longName)).c_str()), 0);

  // Directories and devices are never replaced, and nothing is made beside them.
  fio::TempFile f;
  errno = 0;
  EXPECT_FALSE(f.Open(t / "dir"));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(f.Open("/dev/null"));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(f.Commit());
  EXPECT_FALSE(fio::ReplaceFileContents(t / "no/such/folder/x", "x", 1));
  EXPECT_EQ(DirNames(t.path()), (std::vector<std::string>{"Data", "dir", "link.bin", "real.bin"}));
  EXPECT_TRUE(std::filesystem::is_empty(t / "dir"));
}

namespace {

// What each sync of a save saw: the file synced and the target's bytes then.
struct SyncSeen {
  ino_t ino;
  std::string target;
};
std::vector<SyncSeen> g_syncs;
std::string g_syncTarget;
const TempDir* g_syncDir = nullptr;  // the folder of g_syncTarget, "f.bin"
bool g_failFileSync = false;

int RecordSync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  g_syncs.push_back({st.st_ino, g_syncDir->Read("f.bin")});
  if (g_failFileSync && S_ISREG(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int FailFolderSync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return ::fsync(fd);
  errno = EIO;
  return -1;
}

}  // namespace

// The finished temporary file reaches the disk before it is renamed over
// the old file, and the folder after the rename; a sync the disk refuses
// fails the save and keeps the old file.
TEST(FileIo, TempFileSyncsTheFileBeforeItsRenameAndTheFolderAfter) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary file" : "nameless temporary file");
    TempDir t;
    g_syncTarget = t.Write("f.bin", "old");
    g_syncDir = &t;
    g_syncs.clear();
    g_failFileSync = false;
    fio::ForceNamedTempFileForTest(named);
    fio::SetTempFileSyncForTest(RecordSync);
    const bool saved = fio::ReplaceFileContents(g_syncTarget, "new", 3);
    fio::SetTempFileSyncForTest(nullptr);
    ASSERT_TRUE(saved);
    struct stat file, folder;
    ASSERT_EQ(::stat(g_syncTarget.c_str(), &file), 0);
    ASSERT_EQ(::stat(t.path().c_str(), &folder), 0);
    ASSERT_EQ(g_syncs.size(), 2u);
    EXPECT_EQ(g_syncs[0].ino, file.st_ino) << "the new file is synced";
    EXPECT_EQ(g_syncs[0].target, "old") << "before its rename";
    EXPECT_EQ(g_syncs[1].ino, folder.st_ino) << "the folder is synced";
    EXPECT_EQ(g_syncs[1].target, "new") << "after the rename";

    g_syncs.clear();
    g_failFileSync = true;
    fio::SetTempFileSyncForTest(RecordSync);
    fio::TempFile f;
    ASSERT_TRUE(f.Open(g_syncTarget));
    EXPECT_TRUE(f.Write("newer", 5));
    EXPECT_FALSE(f.Finish());
    EXPECT_FALSE(f.Commit());
    fio::SetTempFileSyncForTest(nullptr);
    fio::ForceNamedTempFileForTest(false);
    g_failFileSync = false;
    EXPECT_EQ(g_syncs.size(), 1u);
    EXPECT_EQ(t.Read("f.bin"), "new");
    EXPECT_EQ(DirNames(t.path()), std::vector<std::string>{"f.bin"});
  }
}

// A folder sync that fails after the rename cannot take the rename back: the
// save succeeds with the new file in place, and the daily log gets one line
// that names the folder and the error.
TEST(FileIo, AFolderSyncThatFailsAfterTheRenameIsLogged) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary file" : "nameless temporary file");
    zarns::test::LogCapture log;
    TempDir t;
    t.Write("f.bin", "old");
    fio::ForceNamedTempFileForTest(named);
    fio::SetTempFileSyncForTest(FailFolderSync);
    const bool saved = fio::ReplaceFileContents(t / "f.bin", "new", 3);
    fio::SetTempFileSyncForTest(nullptr);
    fio::ForceNamedTempFileForTest(false);
    EXPECT_TRUE(saved);
    EXPECT_EQ(t.Read("f.bin"), "new");
    EXPECT_EQ(DirNames(t.path()), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"folder " + t.path() +
                                                       " not synced after a rename (Input/output error): the new "
                                                       "file is in place, but a power loss may still undo the rename"});
    // A sync that succeeds says nothing.
    EXPECT_TRUE(fio::ReplaceFileContents(t / "f.bin", "newer", 5));
    EXPECT_EQ(log.Messages().size(), 1u);
  }
}

namespace {

// A saver in a child that stops at its n-th step of a kind: it says so
// through one pipe and goes on when the other brings a byte.
fio::TempFileStep g_holdAt;
int g_holdCount = 0;
int g_reached = -1, g_goOn = -1;

void HoldAtStep(fio::TempFileStep step) {
  if (step != g_holdAt || --g_holdCount != 0) return;
  char c = 1;
  if (::write(g_reached, &c, 1) != 1 || ::read(g_goOn, &c, 1) != 1) ::_exit(5);
}

}  // namespace

// A temporary file whose saver still lives is never taken for a dead one's:
// another save into the folder runs while the saver is stopped, and the
// saver then puts its file in place.
TEST(FileIo, ALiveSaversTemporaryFileIsNeverRemoved) {
  struct Case {
    const char* what;
    bool named;
    fio::TempFileStep at;
    int count;
  } cases[] = {
      // Made, not locked yet: the folder's shared lock keeps it.
      {"named from the start, made and not yet locked", true, fio::TempFileStep::kMade, 1},
      {"named from the start, between two writes", true, fio::TempFileStep::kWrite, 2},
      {"nameless, between its name and its rename", false, fio::TempFileStep::kNamed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string target = t.Write("f.bin", "old");
    int reached[2], goOn[2];
    ASSERT_EQ(::pipe(reached), 0);
    ASSERT_EQ(::pipe(goOn), 0);
    fio::ForceNamedTempFileForTest(c.named);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      g_holdAt = c.at;
      g_holdCount = c.count;
      g_reached = reached[1];
      g_goOn = goOn[0];
      ::close(reached[0]);
      ::close(goOn[1]);
      fio::SetTempFileHookForTest(HoldAtStep);
      fio::TempFile f;
      ::_exit(f.Open(target) && f.Write("live ", 5) && f.Write("writer", 6) && f.Commit() ? 0 : 6);
    }
    // The child's ends closed here: a child that leaves early ends the read.
    ::close(reached[1]);
    ::close(goOn[0]);
    fio::ForceNamedTempFileForTest(false);
    char c1 = 0;
    const bool stopped = ::read(reached[0], &c1, 1) == 1;
    if (!stopped) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ::close(reached[0]);
      ::close(goOn[1]);
      FAIL() << "the saver left before its stop: " << zarns::test::DescribeStatus(status);
    }
    const std::vector<std::string> temps = NamesBesides(t.path(), {"f.bin"});
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_TRUE(zarns::test::TempNameOf(pid, temps[0])) << temps[0];
    // Both kinds of save look for dead savers' files here.
    for (const bool named : {false, true}) {
      fio::ForgetLookedFoldersForTest();
      fio::ForceNamedTempFileForTest(named);
      EXPECT_TRUE(fio::ReplaceFileContents(t / "other.bin", "other", 5));
      fio::ForceNamedTempFileForTest(false);
    }
    EXPECT_EQ(NamesBesides(t.path(), {"f.bin", "other.bin"}), temps) << "the live saver's file stays";
    ASSERT_EQ(::write(goOn[1], &c1, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(t.Read("f.bin"), "live writer");
    EXPECT_EQ(DirNames(t.path()), (std::vector<std::string>{"f.bin", "other.bin"}));
    for (int fd : {reached[0], goOn[1]}) ::close(fd);
  }
}

namespace {

void KillAtFirstWrite(fio::TempFileStep step) {
  if (step == fio::TempFileStep::kWrite) ::raise(SIGKILL);
}

}  // namespace

// Where a save had to name its temporary file from the start, a save killed
// leaves it; the next save into that folder removes it, and nothing else:
// only a regular file, with one link and nobody's lock, whose name has
// exactly the savers' form ".zarns-<digits>-<digits>.tmp" (the table);
// not a folder, nor what a link of such a name points to, nor a hard link.
TEST(FileIo, TheNextSaveRemovesWhatADeadSaverLeft) {
  const struct {
    const char* name;
    bool removed;
  } names[] = {
      {".zarns-7-8.tmp", true},      {".zarns-123456-0.tmp", true}, {".zarns-notes.tmp", false},
      {".zarns-notes", false},       {".zarns-1-x.tmp", false},     {".zarns-x-1.tmp", false},
      {".zarns-+1-2.tmp", false},    {".zarns--1.tmp", false},      {".zarns-1-.tmp", false},
      {".zarns-12.tmp", false},      {".zarns-1-2-3.tmp", false},   {".zarns-.tmp", false},
      {".zarns-1-2.tmp.bak", false}, {".zarns-1-2.TMP", false},     {".ZARNS-1-2.tmp", false},
      {"zarns-1-2.tmp", false},      {"a.zarns-1-2.tmp", false},    {"a.tmp", false},
  };
  TempDir t;
  const std::string target = t.Write("f.bin", "old");
  for (const auto& n : names) t.Write(n.name, "kept");
  t.Write("victim", "kept");
  t.Write("linked", "kept");
  ASSERT_EQ(::link((t / "linked").c_str(), (t / ".zarns-1-1.tmp").c_str()), 0);
  t.Mkdir(".zarns-3-3.tmp");
  ASSERT_EQ(::symlink("victim", (t / ".zarns-2-2.tmp").c_str()), 0);
  const std::vector<std::string> planted = DirNames(t.path());
  // Each killed save removes what the one before it left (so one is left at
  // a time), then leaves its own.
  for (int killed = 0; killed < 3; ++killed) {
    pid_t child = 0;
    const int status = InChild(
        [&] {
          fio::ForceNamedTempFileForTest(true);
          fio::SetTempFileHookForTest(KillAtFirstWrite);
          fio::ReplaceFileContents(target, "new", 3);
          return 0;
        },
        60, &child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const std::vector<std::string> now = NamesBesides(t.path(), planted);
    ASSERT_EQ(now.size(), 1u) << testing::PrintToString(now);
    EXPECT_TRUE(zarns::test::TempNameOf(child, now[0])) << now[0];
  }
  EXPECT_EQ(t.Read("f.bin"), "old");

  // A save of another file, nameless, by another process clears the last.
  const int status = InChild([&] { return fio::ReplaceFileContents(t / "g.bin", "g", 1) ? 0 : 1; }, 60);
  EXPECT_TRUE(zarns::test::ExitedCleanly(status)) << zarns::test::DescribeStatus(status);
  EXPECT_EQ(NamesBesides(t.path(), planted), std::vector<std::string>{"g.bin"}) << "the last leftover is gone";
  for (const auto& n : names) {
    if (n.removed) {
      EXPECT_FALSE(std::filesystem::exists(t / n.name)) << n.name;
    } else {
      EXPECT_EQ(t.Read(n.name), "kept") << n.name;
    }
  }
  EXPECT_EQ(t.Read("victim"), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(t / ".zarns-2-2.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(t / ".zarns-3-3.tmp"));
  EXPECT_EQ(t.Read(".zarns-1-1.tmp"), "kept");
  EXPECT_EQ(t.Read("f.bin"), "old");
}

// A folder is looked through once per process: a nameless save does not
// list it again (a save's cost does not grow with the folder), while a save
// that names its file, or another process's first save, still clears what a
// dead saver left.
TEST(FileIo, ADeadSaversFileIsLookedForOncePerProcessAndFolder) {
  TempDir t;
  const std::string target = t.Write("f.bin", "old");
  auto killedSave = [&] {
    const int status = InChild(
        [&] {
          fio::ForceNamedTempFileForTest(true);
          fio::SetTempFileHookForTest(KillAtFirstWrite);
          fio::ReplaceFileContents(target, "new", 3);
          return 0;
        },
        60);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_EQ(NamesBesides(t.path(), {"f.bin"}).size(), 1u);
  };
  fio::ForgetLookedFoldersForTest();
  EXPECT_TRUE(fio::ReplaceFileContents(target, "first", 5));
  killedSave();
  EXPECT_TRUE(fio::ReplaceFileContents(target, "second", 6));
  EXPECT_EQ(NamesBesides(t.path(), {"f.bin"}).size(), 1u) << "this process has looked here already";

  fio::ForceNamedTempFileForTest(true);
  EXPECT_TRUE(fio::ReplaceFileContents(target, "named", 5));
  fio::ForceNamedTempFileForTest(false);
  EXPECT_EQ(DirNames(t.path()), std::vector<std::string>{"f.bin"}) << "a named save looks every time";

  killedSave();
  const int status = InChild([&] { return fio::ReplaceFileContents(target, "child", 5) ? 0 : 1; }, 60);
  EXPECT_TRUE(zarns::test::ExitedCleanly(status)) << zarns::test::DescribeStatus(status);
  EXPECT_EQ(DirNames(t.path()), std::vector<std::string>{"f.bin"}) << "another process looks";

  killedSave();
  fio::ForgetLookedFoldersForTest();
  EXPECT_TRUE(fio::ReplaceFileContents(target, "again", 5));
  EXPECT_EQ(DirNames(t.path()), std::vector<std::string>{"f.bin"}) << "forgotten: looked again";
  EXPECT_EQ(t.Read("f.bin"), "again");
}
