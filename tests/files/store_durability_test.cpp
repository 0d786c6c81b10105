// What a store survives: a writer killed at any point of its sessions, a disk
// that refuses the writes, and what dead sessions and dead creates leave
// beside it; a second writer is turned away; store names are found like
// every other path of the library. Writers and readers that may die, crash or
// hang run in forked children, readers under an alarm (a limit of the
// harness, not a timed assertion).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "memmgr.h"
#include "support/dbfs_fixture.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"
#include "zarns/lifecycle.h"

using zarns::test::InTempDir;
using zarns::test::List;
using zarns::test::ReadStored;
using zarns::test::RunVerify;
using zarns::test::WritableStore;

namespace {

class StoreDurability : public InTempDir {};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs body in a forked child that the alarm ends after `seconds`; the status
// waitpid gives. The child uses nothing of the test framework.
int InChild(const std::function<int()>& body, unsigned seconds) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return WTERMSIG(status) == SIGALRM ? std::string("hung (ended by the alarm)")
                                       : "crashed with signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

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

int Trials() {
  // More under a manual setting, e.g. ZARNS_STORE_KILL_TRIALS=500.
  const char* more = std::getenv("ZARNS_STORE_KILL_TRIALS");
  return more ? std::atoi(more) : 16;
}

// A writer that runs `count` sessions from `first` on (unless it is killed):
// each writes its files and rewrites "common", then closes, and sends its
// number down the pipe once the close returned 0. A failure is sent as its
// (negative) code and ends the writer with 1.
[[noreturn]] void WriterSessions(int fd, int first, int count, std::uint32_t format, std::uint32_t options) {
  for (int s = first; s - first < count; ++s) {
    dbfs_store st;
    int r = dbfs_open_store(&st, "client.dbfs", format, options);
    for (int i = 0; i < kFilesPerSession && r == 0; ++i) {
      const std::string b = Bytes(s, i);
      r = dbfs_write_file(&st, SessionFile(s, i).c_str(), b.data(), std::uint32_t(b.size()), 0);
    }
    if (r == 0) {
      const std::string b = Bytes(s, kCommon);
      r = dbfs_write_file(&st, "common", b.data(), std::uint32_t(b.size()), 0);
    }
    const int closed = dbfs_close(&st);
    const int report = r != 0 ? r : closed != 0 ? closed : s;
    if (::write(fd, &report, sizeof report) != sizeof report || report < 0) ::_exit(1);
  }
  ::_exit(0);
}

// The reader's verdict on the store after a kill, `last` being the last
// session whose close was reported: 0 when sound, else what is wrong.
int CheckAfterKill(int last) {
  dbfs_store st;
  const int opened = dbfs_open_store(&st, "client.dbfs", 0, kDbfsReadOnly);
  if (opened != 0) return last < 0 && !Exists("client.dbfs") ? 0 : 10;  // no close made it yet
  int r = 0;
  for (int s = 0; s <= last; ++s)
    for (int i = 0; i < kFilesPerSession; ++i)
      if (ReadStored(&st, SessionFile(s, i), &r) != Bytes(s, i) || r != 0) return 11;
  // The session after it may have closed before the kill reached the report:
  // then all of it is there, else none.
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
  return 0;
}

}  // namespace

TEST_F(StoreDurability, AKilledWriterNeverCostsWhatAnEarlierCloseMadeSafe) {
  struct Variant {
    const char* what;
    std::uint32_t format, options;
  } variants[] = {
      {"plain", 0, kDbfsCreate},
      {"transactional", kDbfsFormatNoCase | kDbfsFormatTimeIndex, kDbfsCreate | kDbfsTransactional},
  };
  std::mt19937 rng(7);
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    std::remove("client.dbfs");
    int last = -1;  // the last session whose close was reported
    const int trials = Trials();
    for (int t = 0; t < trials; ++t) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        WriterSessions(fds[1], last + 1, 1 << 30, v.format, v.options);
      }
      ::close(fds[1]);
      // Anywhere in its first sessions: opening, writing, closing.
      ::usleep(useconds_t(rng() % 40000));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      int report;
      while (::read(fds[0], &report, sizeof report) == sizeof report) {
        ASSERT_GE(report, 0) << "trial " << t << ": the writer failed with " << report;
        last = report;
      }
      ::close(fds[0]);
      const int status = InChild([last] { return CheckAfterKill(last); }, 10);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "trial " << t << ", last close " << last << ": reader " << Describe(status);
    }
    // A session that is left alone closes over whatever the kills left.
    const int status = InChild(
        [&] {
          int fds[2];
          if (::pipe(fds) != 0) return 2;
          const pid_t pid = ::fork();
          if (pid == 0) WriterSessions(fds[1], last + 1, 1, v.format, v.options);
          int report = -1;
          const bool got = ::read(fds[0], &report, sizeof report) == sizeof report;
          int status = 0;
          ::waitpid(pid, &status, 0);
          return got && report == last + 1 && status == 0 ? CheckAfterKill(last + 1) : 3;
        },
        10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a session after the kills: " << Describe(status);
    EXPECT_FALSE(Exists("client.dbfs.shadow"));
    EXPECT_EQ(RunVerify("client.dbfs", (v.format & kDbfsFormatNoCase) != 0), "");
    // The library's start reads the store.
    const int started = InChild(
        [&] {
          void* data = nullptr;
          std::uint32_t size = 0;
          if (zfInitGraph() != 1 || dbfs_load_zfile("common", &data, &size) != 1) return 2;
          const bool same = std::string(static_cast<char*>(data), size) == Bytes(last + 1, kCommon);
          MemFree(data);
          zfShutdownGraph();
          return same ? 0 : 3;
        },
        10);
    EXPECT_TRUE(WIFEXITED(started) && WEXITSTATUS(started) == 0) << "the library's start: " << Describe(started);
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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
    EXPECT_FALSE(Exists("f.dbfs.shadow")) << "the session's copy is gone";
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

TEST_F(StoreDurability, LeftoversOfDeadSessionsAndCreatesAreRemovedNotWaitedOn) {
  // What a create killed inside Berkeley DB leaves, and a dead session's copy.
  const char* leftovers[] = {"__db.n.dbfs", "__db.n.dbfs.new", "n.dbfs.new", "n.dbfs.shadow"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a new store" : "an existing store");
    for (const char* name : leftovers) dir.Write(name, "left behind");
    const std::string content = "round " + std::to_string(round);
    const int status = InChild(
        [&] {
          dbfs_store s;
          if (dbfs_open_store(&s, "n.dbfs", 0, kDbfsCreate) != 0) return 2;
          if (dbfs_write_file(&s, "f", content.data(), std::uint32_t(content.size()), 0) != 0) return 3;
          return dbfs_close(&s) == 0 ? 0 : 4;
        },
        10);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
    for (const char* name : leftovers) EXPECT_FALSE(Exists(name)) << name;
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, "n.dbfs", 0, kDbfsReadOnly), 0);
    int r;
    EXPECT_EQ(ReadStored(&s, "f", &r), content);
    dbfs_close(&s);
  }
}

// A link planted at the copy's name is never written through: the writer is
// turned away and the file the link names stays as it was.
TEST_F(StoreDurability, ALinkAtTheCopysNameIsNotFollowed) {
  {
    WritableStore w("l.dbfs", 0);
    ASSERT_EQ(w.Write("f", "kept"), 0);
  }
  dir.Write("victim.txt", "not to be touched");
  ASSERT_EQ(::symlink("victim.txt", (dir / "l.dbfs.shadow").c_str()), 0);
  dbfs_store s;
  EXPECT_EQ(dbfs_open_store(&s, "l.dbfs", 0, kDbfsCreate), kDbfsErrOpenConfig);
  EXPECT_EQ(dir.Read("victim.txt"), "not to be touched");
  ASSERT_EQ(dbfs_open_store(&s, "l.dbfs", 0, kDbfsReadOnly), 0);
  int r;
  EXPECT_EQ(ReadStored(&s, "f", &r), "kept");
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
  EXPECT_TRUE(Exists("w.dbfs.shadow")) << "a live writer's copy is not removed";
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
  EXPECT_FALSE(Exists("w.dbfs.shadow"));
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
  EXPECT_TRUE(WIFEXITED(started) && WEXITSTATUS(started) == 0) << Describe(started);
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
    EXPECT_FALSE(Exists("c.dbfs.shadow"));
    EXPECT_FALSE(Exists("elsewhere/c.dbfs"));
    ASSERT_EQ(dbfs_open_store(&s, "c.dbfs", 0, kDbfsReadOnly), 0);
    int r;
    EXPECT_EQ(ReadStored(&s, "f", &r), "kept");
    dbfs_close(&s);
    EXPECT_EQ(RunVerify("c.dbfs", false), "");
  }
}
