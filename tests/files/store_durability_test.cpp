// What a store survives: a writer killed at every named step of its
// sessions, a disk that refuses the writes, and what dead sessions and dead
// creates leave beside it; a second writer is turned away; store names are
// found like every other path of the library. Writers and readers that may
// die, crash or hang run in forked children, readers under an alarm (a limit
// of the harness, not a timed assertion); kills happen at named steps
// (support/store_steps.h), never after a sleep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "memmgr.h"
#include "files/dbfs_internal.h"
#include "files/dbfs_verify.h"
#include "support/child_process.h"
#include "support/dbfs_fixture.h"
#include "support/log_capture.h"
#include "support/store_sessions.h"
#include "support/store_steps.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"
#include "zarns/lifecycle.h"

using zarns::test::DescribeStatus;
using zarns::test::ExitedCleanly;
using zarns::test::Exists;
using zarns::test::InChild;
using zarns::test::InTempDir;
using zarns::test::List;
using zarns::test::LogCapture;
using zarns::test::PlantDeadSession;
using zarns::test::ReadStored;
using zarns::test::RunVerify;
using zarns::test::SessionFolders;
using zarns::test::StepPlan;
using zarns::test::StoreSteps;
using zarns::test::WritableStore;

namespace {

class StoreDurability : public InTempDir {};

// The bytes of file i of writer session s: 0.5 to 9.5 KB that do not pack.
std::string Bytes(int session, int i) {
  std::mt19937 rng(unsigned(session * 1000 + i));
  std::string s(size_t(500 + (session * 7919 + i * 104729) % 9000), '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

std::string SessionFile(int session, int i) { return "s" + std::to_string(session) + "/f" + std::to_string(i); }

constexpr int kFilesPerSession = 4;
constexpr int kCommon = 99;  // the file every session rewrites

// One writer session: writes session s's files and rewrites "common", then
// closes. 0, or the first failure's code.
int Session(int s, std::uint32_t format, std::uint32_t options) {
  dbfs_store st;
  int r = dbfs_open_store(&st, "client.dbfs", format, options);
  if (r != 0) return r;
  for (int i = 0; i < kFilesPerSession && r == 0; ++i) {
    const std::string b = Bytes(s, i);
    r = dbfs_write_file(&st, SessionFile(s, i).c_str(), b.data(), std::uint32_t(b.size()), 0);
  }
  if (r == 0) {
    const std::string b = Bytes(s, kCommon);
    r = dbfs_write_file(&st, "common", b.data(), std::uint32_t(b.size()), 0);
  }
  const int closed = dbfs_close(&st);
  return r != 0 ? r : closed;
}

// The reader's verdict on the store after a kill, `last` being the last
// session known to be in it: 0 when sound without the session after it, 1
// when sound with all of that session, else what is wrong.
int CheckAfterKill(int last) {
  dbfs_store st;
  const int opened = dbfs_open_store(&st, "client.dbfs", 0, kDbfsReadOnly);
  if (opened != 0) return last < 0 && !Exists("client.dbfs") ? 0 : 10;  // no close made it yet
  int r = 0;
  for (int s = 0; s <= last; ++s)
    for (int i = 0; i < kFilesPerSession; ++i)
      if (ReadStored(&st, SessionFile(s, i), &r) != Bytes(s, i) || r != 0) return 11;
  // The session the kill hit may have reached the store before it: then all
  // of it is there, else none.
  int present = 0;
  for (int i = 0; i < kFilesPerSession; ++i) {
    const std::string got = ReadStored(&st, SessionFile(last + 1, i), &r);
    if (r == 0 && got != Bytes(last + 1, i)) return 12;
    present += r == 0;
  }
  if (present != 0 && present != kFilesPerSession) return 13;
  const int newest = present ? last + 1 : last;
  if (newest >= 0 && (ReadStored(&st, "common", &r) != Bytes(newest, kCommon) || r != 0)) return 14;
  // Nothing else: one directory per session and "common".
  const std::vector<std::string> listed = List(&st, "/", &r);
  if (r != 0 || listed.size() != size_t(newest + 1) + (newest >= 0 ? 1 : 0)) return 15;
  dbfs_close(&st);
  return present ? 1 : 0;
}

}  // namespace

// A writer is killed at every named step of a session, one step per run: on
// a store with sessions before it and on a new store, plain and
// transactional, each run beginning with a dead session's folder to remove.
// Whatever a session had made safe (its close returned, or its copy took the
// store's name before the kill) stays; the next writer succeeds and leaves
// no session folder behind; the store passes db5.3_verify, the library's
// start reads it, and its stamp matches: a second start walks nothing.
TEST_F(StoreDurability, AKilledWriterNeverCostsWhatAnEarlierCloseMadeSafe) {
  struct Variant {
    const char* what;
    std::uint32_t format, options;
    bool fresh;  // every run makes the store anew
  } variants[] = {
      {"plain", 0, kDbfsCreate, false},
      {"transactional", kDbfsFormatNoCase | kDbfsFormatTimeIndex, kDbfsCreate | kDbfsTransactional, false},
      {"plain, a new store", 0, kDbfsCreate, true},
      {"transactional, a new store", kDbfsFormatNoCase | kDbfsFormatTimeIndex, kDbfsCreate | kDbfsTransactional,
       true},
  };
  int planted = 0;
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    std::remove("client.dbfs");
    std::remove("client.dbfs.ok");
    int last = -1;  // the last session known to be in the store
    if (!v.fresh) {
      ASSERT_EQ(Session(0, v.format, v.options), 0);
      last = 0;
    }
    std::vector<std::pair<std::string, int>> steps;
    {
      PlantDeadSession(dir, planted++);
      StoreSteps record;
      ASSERT_EQ(Session(last + 1, v.format, v.options), 0);
      steps = record.Numbered();
    }
    ++last;
    for (const auto& [step, occurrence] : steps) {
      const std::string at = step + " (" + std::to_string(occurrence) + ")";
      PlantDeadSession(dir, planted++);
      if (v.fresh) {
        std::remove("client.dbfs");
        std::remove("client.dbfs.ok");
        last = -1;
      }
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::alarm(20);  // a session that hangs fails the test instead of stopping it
        StoreSteps kill(StepPlan{step, occurrence, {}});
        ::_exit(Session(last + 1, v.format, v.options) == 0 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "not killed at " << at << ": " << DescribeStatus(status);
      const int found = InChild([last] { return CheckAfterKill(last); }, 10);
      ASSERT_TRUE(WIFEXITED(found) && WEXITSTATUS(found) <= 1)
          << "killed at " << at << ", last session " << last << ": reader " << DescribeStatus(found);
      if (WEXITSTATUS(found) == 1) ++last;  // later kills must keep it too
    }
    // A session that is left alone closes over whatever the kills left.
    const int status =
        InChild([&] { return Session(last + 1, v.format, v.options) == 0 ? CheckAfterKill(last + 1) : 20; }, 20);
    EXPECT_TRUE(ExitedCleanly(status)) << "a session after the kills: " << DescribeStatus(status);
    ++last;
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(RunVerify("client.dbfs", (v.format & kDbfsFormatNoCase) != 0), "");
    // The library's start reads the store.
    const int started = InChild(
        [&] {
          void* data = nullptr;
          std::uint32_t size = 0;
          if (zfInitGraph() != 1 || dbfs_load_zfile("common", &data, &size) != 1) return 2;
          const bool same = std::string(static_cast<char*>(data), size) == Bytes(last, kCommon);
          MemFree(data);
          zfShutdownGraph();
          return same ? 0 : 3;
        },
        10);
    EXPECT_TRUE(ExitedCleanly(started)) << "the library's start: " << DescribeStatus(started);
    const std::uint64_t walks = zarns::dbfs::StoreWalksForTest();
    EXPECT_EQ(zfInitGraph(), 1);
    zfShutdownGraph();
    EXPECT_EQ(zarns::dbfs::StoreWalksForTest(), walks) << "the stamp the last close wrote matches";
  }
}

TEST_F(StoreDurability, AFullDiskIsReportedAndTheStoreStaysAsItsLastCloseMadeIt) {
  struct Case {
    const char* what;
    std::uint32_t options;
    std::int64_t room;  // bytes a file may grow beyond the store's size (RLIMIT_FSIZE)
    std::int32_t cache;
    int files;  // written one after the other, 16 KB each
  } cases[] = {
      // The copy the session works on does not fit: the open says so.
      {"no room for the copy", kDbfsCreate, -1, 0, 0},
      // The session's pages fit the cache but not the disk: the close says so.
      {"no room for the pages", kDbfsCreate, 8192, 0, 20},
      {"no room for the pages, transactional", kDbfsCreate | kDbfsTransactional, 8192, 0, 20},
      // More than the cache: a write meets the full disk (Berkeley DB first
      // tries for about four seconds to write its pages out).
      {"a write meets the full disk", kDbfsCreate, 8192, 256 << 10, 40},
  };
  const std::string keep(3000, 'k');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove("f.dbfs");
    {
      WritableStore s("f.dbfs", kDbfsFormatTimeIndex);
      for (int i = 0; i < 8; ++i) ASSERT_EQ(s.Write("keep/" + std::to_string(i), keep + char('0' + i)), 0);
    }
    struct stat st;
    ASSERT_EQ(::stat("f.dbfs", &st), 0);
    const int status = InChild(
        [&] {
          ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit then fail with EFBIG
          const rlimit limit{rlim_t(st.st_size + c.room), RLIM_INFINITY};
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
          dbfs_store s;
          dbfs_open_params params{"f.dbfs", 0, c.options, c.cache, 0};
          const int opened = dbfs_open(&s, &params);
          if (c.files == 0) return opened == kDbfsErrDisk ? 0 : 3;
          if (opened != 0) return 4;
          const std::string body(16000, 'w');
          int failedWrite = 0;
          for (int i = 0; i < c.files && failedWrite == 0; ++i)
            failedWrite = dbfs_write_file(&s, ("new/" + std::to_string(i)).c_str(), body.data(), 16000, 0);
          if (failedWrite != 0 && failedWrite != kDbfsErrDisk) return 5;
          // After that, the session is lost: the store says so at once.
          if (failedWrite != 0 && dbfs_write_file(&s, "after", "a", 1, 0) != kDbfsErrFailed) return 6;
          const int closed = dbfs_close(&s);
          if (failedWrite == 0) return closed == kDbfsErrDisk ? 0 : 7;
          return closed == kDbfsErrFailed ? 0 : 8;
        },
        30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
    EXPECT_TRUE(SessionFolders().empty()) << "the session's copy is gone";
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, "f.dbfs", 0, kDbfsReadOnly), 0);
    int r;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ReadStored(&s, "keep/" + std::to_string(i), &r), keep + char('0' + i));
    ReadStored(&s, "new/0", &r);
    EXPECT_EQ(r, kDbfsErrNotFound);
    dbfs_close(&s);
    EXPECT_EQ(RunVerify("f.dbfs", false), "");
  }
}

// What a writer killed in its session leaves (its private folder) goes with
// the next writer in that folder; files at names near the store's, which
// may be stores of their own or anyone's files, are never touched, and a
// create never waits on them.
TEST_F(StoreDurability, DeadSessionsAreRemovedAndNearbyNamesNeverTouched) {
  const char* nearby[] = {"__db.n.dbfs", "__db.n.dbfs.new", "n.dbfs.new", "n.dbfs.shadow", ".zarns-store-other",
                          ".zarns-store-abc123"};  // the last: a session's name, but no mark inside
  for (const char* name : nearby) dir.Write(name, std::string("left by someone else: ") + name);
  ::unlink(".zarns-store-abc123");
  dir.Write(".zarns-store-abc123/s", "not a session's");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a new store" : "an existing store");
    // A session killed while it works: its folder stays behind.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(20);  // ended by the test long before; a hang ends here
      dbfs_store s;
      int r = dbfs_open_store(&s, "n.dbfs", 0, kDbfsCreate);
      if (r == 0) r = dbfs_write_file(&s, "lost", "lost", 4, 0);
      (void)!::write(fds[1], &r, sizeof r);
      ::pause();
      ::_exit(0);
    }
    // (A child that dies before it writes closes the pipe: the read ends.)
    ::close(fds[1]);
    int opened = -1;
    const ssize_t got = ::read(fds[0], &opened, sizeof opened);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    ASSERT_EQ(got, ssize_t(sizeof opened));
    ASSERT_EQ(opened, 0);
    const std::vector<std::string> folders = SessionFolders();
    ASSERT_EQ(folders.size(), 2u) << "the dead session's folder beside the one that is no session's";
    const std::string dead = folders[0] == ".zarns-store-abc123" ? folders[1] : folders[0];
    EXPECT_TRUE(Exists(dead + "/zarns-session"));

    const std::string content = "round " + std::to_string(round);
    const int status = InChild(
        [&] {
          dbfs_store s;
          if (dbfs_open_store(&s, "n.dbfs", 0, kDbfsCreate) != 0) return 2;
          if (dbfs_write_file(&s, "f", content.data(), std::uint32_t(content.size()), 0) != 0) return 3;
          return dbfs_close(&s) == 0 ? 0 : 4;
        },
        10);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{".zarns-store-abc123"});
    for (const char* name : nearby) {
      const std::string path = std::string(name) == ".zarns-store-abc123" ? std::string(name) + "/s" : name;
      EXPECT_EQ(dir.Read(path), std::string(std::string(name) == ".zarns-store-abc123" ? "not a session's"
                                                                                       : "left by someone else: " +
                                                                                             std::string(name)))
          << name;
    }
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, "n.dbfs", 0, kDbfsReadOnly), 0);
    int r;
    EXPECT_EQ(ReadStored(&s, "f", &r), content);
    ReadStored(&s, "lost", &r);
    EXPECT_EQ(r, kDbfsErrNotFound) << "the dead session's write";
    dbfs_close(&s);
  }
}

// Links planted at names a writer once used or may use are never followed
// or written through: a symbolic link or a hard link at the old copy's name,
// a hard link inside a dead session's folder. The files they name stay as
// they were, and the writer works on a file of its own.
TEST_F(StoreDurability, LinksAtNamesAWriterMeetsAreNeverWrittenThrough) {
  {
    WritableStore w("l.dbfs", 0);
    ASSERT_EQ(w.Write("f", "kept"), 0);
  }
  dir.Write("victim.txt", "not to be touched");
  dir.Write("other.txt", "nor this");
  ASSERT_EQ(::symlink("victim.txt", (dir / "l.dbfs.shadow").c_str()), 0);
  ASSERT_EQ(::link((dir / "other.txt").c_str(), (dir / "l.dbfs.new").c_str()), 0);
  // A dead session's folder with another file linked in as its copy.
  zarns::test::MakeSessionFolder(dir, ".zarns-store-dead00");
  dir.Write(".zarns-store-dead00/zarns-session", zarns::test::kSessionMark);
  ASSERT_EQ(::link((dir / "other.txt").c_str(), (dir / ".zarns-store-dead00/s").c_str()), 0);
  {
    WritableStore w("l.dbfs", 0, 0);
    ASSERT_EQ(w.result(), 0);
    ASSERT_EQ(w.Write("g", "new"), 0);
  }
  EXPECT_EQ(dir.Read("victim.txt"), "not to be touched");
  EXPECT_EQ(dir.Read("other.txt"), "nor this");
  EXPECT_EQ(dir.Read("l.dbfs.new"), "nor this");
  struct stat other, store;
  ASSERT_EQ(::stat("other.txt", &other), 0);
  ASSERT_EQ(::stat("l.dbfs", &store), 0);
  EXPECT_EQ(other.st_nlink, 2u) << "the link at l.dbfs.new stays; the one in the dead folder went with it";
  EXPECT_EQ(store.st_nlink, 1u) << "the store shares its file with no other name";
  EXPECT_NE(store.st_ino, other.st_ino);
  EXPECT_FALSE(Exists(".zarns-store-dead00"));
  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, "l.dbfs", 0, kDbfsReadOnly), 0);
  int r;
  EXPECT_EQ(ReadStored(&s, "f", &r), "kept");
  EXPECT_EQ(ReadStored(&s, "g", &r), "new");
  dbfs_close(&s);
}

TEST_F(StoreDurability, ASecondWriterIsTurnedAwayAndReadersSeeTheLastClose) {
  {
    WritableStore s("w.dbfs", 0);
    ASSERT_EQ(s.Write("f", "closed"), 0);
  }
  ASSERT_EQ(::chmod("w.dbfs", 0640), 0);
  dbfs_store writer;
  ASSERT_EQ(dbfs_open_store(&writer, "w.dbfs", 0, kDbfsCreate), 0);
  ASSERT_EQ(dbfs_write_file(&writer, "f", "open", 4, 0), 0);
  dbfs_store second;
  EXPECT_EQ(dbfs_open_store(&second, "w.dbfs", 0, kDbfsCreate), kDbfsErrBusy);
  EXPECT_EQ(SessionFolders().size(), 1u) << "a live writer's session is not removed";
  dbfs_store reader;
  ASSERT_EQ(dbfs_open_store(&reader, "w.dbfs", 0, kDbfsReadOnly), 0);
  int r;
  EXPECT_EQ(ReadStored(&reader, "f", &r), "closed");
  EXPECT_EQ(dbfs_close(&writer), 0);
  EXPECT_EQ(ReadStored(&reader, "f", &r), "closed") << "an open reader keeps what it opened";
  dbfs_close(&reader);
  ASSERT_EQ(dbfs_open_store(&reader, "w.dbfs", 0, kDbfsReadOnly), 0);
  EXPECT_EQ(ReadStored(&reader, "f", &r), "open");
  dbfs_close(&reader);
  EXPECT_TRUE(SessionFolders().empty());
  struct stat st;
  ASSERT_EQ(::stat("w.dbfs", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the store keeps its permissions";
}

TEST_F(StoreDurability, StoreNamesAreFoundLikeEveryOtherPath) {
  dir.Mkdir("Sub");
  {
    WritableStore s("sub\\client", 0);
    ASSERT_EQ(s.result(), 0);
    EXPECT_STREQ(s->name, "Sub/client.dbfs");
    ASSERT_EQ(s.Write("a", "first"), 0);
  }
  EXPECT_TRUE(Exists("Sub/client.dbfs"));
  EXPECT_FALSE(Exists("sub\\client.dbfs"));
  EXPECT_FALSE(Exists("sub"));
  {
    // An existing store is found ignoring case, and a writer replaces it.
    WritableStore s("SUB/Client", 0);
    ASSERT_EQ(s.result(), 0);
    EXPECT_STREQ(s->name, "Sub/client.dbfs");
    ASSERT_EQ(s.Write("a", "second"), 0);
  }
  EXPECT_FALSE(Exists("Sub/Client.dbfs"));
  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, "sub/CLIENT.dbfs", 0, kDbfsReadOnly), 0);
  int r;
  EXPECT_EQ(ReadStored(&s, "a", &r), "second");
  dbfs_close(&s);
  // A folder that is not there is not made.
  EXPECT_EQ(dbfs_open_store(&s, "nowhere\\x", 0, kDbfsCreate), kDbfsErrOpenConfig);
  EXPECT_FALSE(Exists("nowhere"));
  // The library's own store is "client.dbfs" in the working folder, exactly so named.
  ASSERT_EQ(::rename("Sub/client.dbfs", "Client.dbfs"), 0);
  ASSERT_EQ(dbfs_open_store(&s, "client", 0, kDbfsReadOnly), 0);
  EXPECT_STREQ(s.name, "Client.dbfs");
  dbfs_close(&s);
  const int started = InChild([] { return zfInitGraph(); }, 10);
  EXPECT_TRUE(WIFEXITED(started) && WEXITSTATUS(started) == 0) << DescribeStatus(started);
}

TEST_F(StoreDurability, TheCloseDoesNotDependOnTheWorkingFolder) {
  dir.Mkdir("elsewhere");
  for (std::uint32_t options : {kDbfsCreate, kDbfsCreate | kDbfsTransactional}) {
    SCOPED_TRACE(options);
    std::remove("c.dbfs");
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, "c.dbfs", 0, options), 0);
    ASSERT_EQ(dbfs_write_file(&s, "f", "kept", 4, 0), 0);
    {
      zarns::test::ScopedCwd away(dir / "elsewhere");
      EXPECT_EQ(dbfs_close(&s), 0);
    }
    EXPECT_TRUE(SessionFolders().empty());
    EXPECT_FALSE(Exists("elsewhere/c.dbfs"));
    ASSERT_EQ(dbfs_open_store(&s, "c.dbfs", 0, kDbfsReadOnly), 0);
    int r;
    EXPECT_EQ(ReadStored(&s, "f", &r), "kept");
    dbfs_close(&s);
    EXPECT_EQ(RunVerify("c.dbfs", false), "");
  }
}

// Names as long as the file system takes: written and read back, also by a
// writer; one character more is the name code, for readers and writers. A
// file name of more than 252 characters has no room for its stamp's name:
// such a store is checked at every open.
TEST_F(StoreDurability, StoreNamesAsLongAsAFileNameCanBe) {
  for (size_t length = 247; length <= 251; ++length) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');  // ".dbfs" is added: 252 to 256 characters
    dbfs_store s;
    if (length == 251) {
      EXPECT_EQ(dbfs_open_store(&s, name.c_str(), 0, kDbfsCreate), kDbfsErrName);
      EXPECT_EQ(dbfs_open_store(&s, name.c_str(), 0, kDbfsReadOnly), kDbfsErrName);
      continue;
    }
    for (int session = 0; session < 2; ++session) {
      ASSERT_EQ(dbfs_open_store(&s, name.c_str(), 0, kDbfsCreate), 0) << "session " << session;
      ASSERT_EQ(dbfs_write_file(&s, ("f" + std::to_string(session)).c_str(), "long", 4, 0), 0);
      ASSERT_EQ(dbfs_close(&s), 0);
    }
    const std::uint64_t walks = zarns::dbfs::StoreWalksForTest();
    ASSERT_EQ(dbfs_open_store(&s, name.c_str(), 0, kDbfsReadOnly), 0);
    int r;
    EXPECT_EQ(ReadStored(&s, "f0", &r), "long");
    EXPECT_EQ(ReadStored(&s, "f1", &r), "long");
    dbfs_close(&s);
    EXPECT_EQ(zarns::dbfs::StoreWalksForTest() - walks, length + 5 > 252 ? 1u : 0u) << "stamped by the last close";
    EXPECT_EQ(RunVerify(name + ".dbfs", false), "");
  }
}

// Under a file-size limit (SIGXFSZ ignored, as dbfs.h asks of the host): a
// store exactly as large as the limit opens for writing (its copy never asks
// for more), and a new store that does not fit is the disk code.
TEST_F(StoreDurability, AFileSizeLimitIsTheDiskCodeAndAStoreAtTheLimitOpens) {
  {
    WritableStore s("f.dbfs", 0);
    ASSERT_EQ(s.Write("a", std::string(20000, 'a')), 0);
  }
  struct stat st;
  ASSERT_EQ(::stat("f.dbfs", &st), 0);
  const std::string before = dir.Read("f.dbfs");
  const int status = InChild(
      [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{rlim_t(st.st_size), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        dbfs_store s;
        if (dbfs_open_store(&s, "f.dbfs", 0, 0) != 0) return 3;
        if (dbfs_close(&s) != 0) return 4;
        for (const rlim_t room : {rlim_t(1000), rlim_t(4096), rlim_t(8192)}) {
          const rlimit small{room, RLIM_INFINITY};
          if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 5;
          if (dbfs_open_store(&s, "new.dbfs", 0, kDbfsCreate) != kDbfsErrDisk) return 6;
        }
        return 0;
      },
      30);
  EXPECT_TRUE(ExitedCleanly(status)) << DescribeStatus(status);
  EXPECT_EQ(dir.Read("f.dbfs"), before);
  EXPECT_FALSE(Exists("new.dbfs"));
  EXPECT_TRUE(SessionFolders().empty());
}

// What the commit does, in order: the copy reaches the disk before it takes
// the store's name, and the folder after.
TEST_F(StoreDurability, TheCopyIsSyncedBeforeItTakesTheStoresName) {
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "a new store" : "an existing store");
    std::vector<std::string> commit;
    {
      StoreSteps steps;
      dbfs_store s;
      ASSERT_EQ(dbfs_open_store(&s, "o.dbfs", 0, kDbfsCreate), 0);
      ASSERT_EQ(dbfs_write_file(&s, "f", "f", 1, 0), 0);
      ASSERT_EQ(dbfs_close(&s), 0);
      for (const std::string& step : steps.seen())
        if (step == "sync copy" || step == "exchange" || step == "rename" || step == "sync folder")
          commit.push_back(step);
    }
    EXPECT_EQ(commit, (std::vector<std::string>{"sync copy", fresh ? "rename" : "exchange", "sync folder"}));
  }
}

// A folder sync that fails once the copy has the store's name: the close
// still succeeds (the rename cannot be taken back) and the daily log names
// the folder and the error.
bool g_failFolderSync = false;
int FailFolderSync(int fd) {
  if (!g_failFolderSync) return ::fsync(fd);
  errno = EIO;
  return -1;
}
void FailSyncsFromFolderStep(const char* step) {
  zarns::test::OnStoreStep(step);
  g_failFolderSync = std::string(step) == "sync folder";
}

TEST_F(StoreDurability, AFolderSyncThatFailsAfterTheRenameIsLogged) {
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "a new store" : "an existing store");
    LogCapture log;
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, "y.dbfs", 0, kDbfsCreate), 0);
    ASSERT_EQ(dbfs_write_file(&s, "f", fresh ? "new" : "next", fresh ? 3 : 4, 0), 0);
    zarns::dbfs::SetSyncForTest(&FailFolderSync);
    zarns::dbfs::SetStepHookForTest(&FailSyncsFromFolderStep);
    const int closed = dbfs_close(&s);
    zarns::dbfs::SetStepHookForTest(nullptr);
    zarns::dbfs::SetSyncForTest(nullptr);
    g_failFolderSync = false;
    EXPECT_EQ(closed, 0);
    ASSERT_EQ(dbfs_open_store(&s, "y.dbfs", 0, kDbfsReadOnly), 0);
    int r;
    EXPECT_EQ(ReadStored(&s, "f", &r), fresh ? "new" : "next");
    dbfs_close(&s);
    const auto lines = log.Messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("folder " + std::filesystem::canonical(dir.path()).string() +
                            " not synced after a rename (Input/output error)"),
              std::string::npos)
        << lines[0];
  }
}

// Two sessions that each make the same new store: the first close makes it,
// the second is turned away at its close instead of replacing it.
TEST_F(StoreDurability, TwoCreatesOfOneStoreNeverReplaceEachOther) {
  dbfs_store first, second;
  ASSERT_EQ(dbfs_open_store(&first, "c.dbfs", 0, kDbfsCreate), 0);
  ASSERT_EQ(dbfs_open_store(&second, "c.dbfs", 0, kDbfsCreate), 0) << "no store yet: nothing to lock";
  ASSERT_EQ(dbfs_write_file(&first, "f", "first", 5, 0), 0);
  ASSERT_EQ(dbfs_write_file(&second, "f", "second", 6, 0), 0);
  EXPECT_EQ(dbfs_close(&first), 0);
  EXPECT_EQ(dbfs_close(&second), kDbfsErrBusy);
  EXPECT_TRUE(SessionFolders().empty());
  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, "c.dbfs", 0, kDbfsReadOnly), 0);
  int r;
  EXPECT_EQ(ReadStored(&s, "f", &r), "first");
  dbfs_close(&s);
  EXPECT_EQ(RunVerify("c.dbfs", false), "");
}
