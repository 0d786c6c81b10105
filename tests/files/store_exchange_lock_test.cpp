// The store's exchange lock, which every close and every put-back of what a
// killed writer left takes over its look at the store's name, is a file of
// the library's own beside the store, ".zarns-lock-<store name>": made on
// first use, never removed, one per store name. So a lock a host or another
// program holds on the store's folder turns no close or put-back away, and
// neither does another store's close held inside its own lock. A lock file
// that cannot be opened (a folder, a link or a FIFO at its name, a store
// folder the writer may no longer write into) is a configuration error at
// once (kDbfsErrOpenConfig, and a daily-log line that names it), never
// waited for: only a lock another process of ours holds is.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "files/dbfs_internal.h"
#include "files/dbfs_session_folder.h"
#include "support/call_elsewhere.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/store_sessions.h"
#include "support/store_steps.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"

using zarns::test::CallElsewhere;
using zarns::test::DescribeStatus;
using zarns::test::ExitedCleanly;
using zarns::test::InChild;
using zarns::test::InTempDir;
using zarns::test::KillBetweenTheExchanges;
using zarns::test::LogCapture;
using zarns::test::MakeStoreWithFile;
using zarns::test::SessionFolders;
using zarns::test::StoredFile;
using zarns::test::StoreSteps;

namespace {

constexpr char kLock[] = ".zarns-lock-client.dbfs";

// A writer of name that writes "h" = text and closes: 0, or the first failure.
int WriteAndClose(const char* name, const char* text) {
  dbfs_store s;
  int r = dbfs_open_store(&s, name, 0, kDbfsCreate);
  if (r != 0) return r;
  r = dbfs_write_file(&s, "h", text, std::uint32_t(std::strlen(text)), 0);
  const int closed = dbfs_close(&s);
  return r != 0 ? r : closed;
}

bool Took(const std::vector<std::string>& steps, const char* step) {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

// An empty regular file (the lock, as the library makes it).
bool IsEmptyFile(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

class StoreExchangeLock : public InTempDir {
 protected:
  // No waiting: a close that found its lock held would give kDbfsErrBusy at once.
  StoreExchangeLock() { zarns::dbfs::SetDeadFolderWaitForTest(0); }
  ~StoreExchangeLock() override { zarns::dbfs::SetDeadFolderWaitForTest(-1); }
};

// A lock on the store's folder, held by the test itself (a host's own
// single-instance lock on its data folder) or by another process (`flock
// <folder> <command>`): a writer session's close commits, and the next
// writer puts back what a writer killed between its exchanges left; neither
// waits for anything. The exchange lock is the library's own file, left in
// place for the next close.
TEST_F(StoreExchangeLock, ALockOnTheStoresFolderTurnsNoCloseAway) {
  for (const bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "another process holds the folder" : "the test holds the folder");
    zarns::test::StoreAndUpdate();
    ASSERT_NE(KillBetweenTheExchanges("client.dbfs", "client.dbfs.new"), "");
    int held = -1, go[2] = {-1, -1}, ready[2] = {-1, -1};
    if (!otherProcess) {
      held = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    } else {
      ASSERT_EQ(::pipe(go), 0);
      ASSERT_EQ(::pipe(ready), 0);
      const int status = InChild(
          [&] {
            // The grandchild holds the lock until the test lets it go (or
            // its alarm ends it); the child returns at once.
            if (::fork() != 0) return 0;
            ::alarm(20);
            const int fd = ::open(".", O_RDONLY | O_DIRECTORY);
            char c = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            ::write(ready[1], &c, 1);
            ::read(go[0], &c, 1);
            ::_exit(0);
          },
          20);
      ASSERT_TRUE(ExitedCleanly(status)) << DescribeStatus(status);
      char c = 0;
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
      ASSERT_EQ(c, 'y') << "the other process holds the folder";
      ::close(ready[1]);
      ::close(go[0]);
    }
    const int probe = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the folder is held";
    ::close(probe);
    LogCapture log;
    std::vector<std::string> seen;
    {
      StoreSteps steps;
      EXPECT_EQ(WriteAndClose("client.dbfs", "next"), 0) << "the put-back at the open, and the close";
      EXPECT_EQ(WriteAndClose("client.dbfs", "then"), 0) << "a close of its own";
      seen = steps.seen();
    }
    EXPECT_TRUE(Took(seen, "dead session: put back"));
    EXPECT_FALSE(Took(seen, "exchange lock busy")) << "nothing waited for";
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
    EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "then");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store client.dbfs: the file a killed writer had moved "
                                                       "aside is back at its name"});
    EXPECT_TRUE(IsEmptyFile(kLock)) << "the library's own lock stays";
    if (held >= 0) ::close(held);
    if (otherProcess) {
      ::close(go[1]);  // the holder reads the end of the pipe and ends
      ::close(ready[0]);
    }
  }
}

// The lock held by another process of ours (here the test, through a
// description of its own) beyond the wait: the close drops its session
// with kDbfsErrBusy, and a writer's open after a kill leaves the update in
// the dead session's folder with kDbfsErrBusy; each waited for the lock
// first, and the daily log says who held what. Once it is free, both work.
TEST_F(StoreExchangeLock, ALockAnotherProcessHoldsIsWaitedForThenBusy) {
  zarns::test::StoreAndUpdate();
  ASSERT_EQ(WriteAndClose("client.dbfs", "first"), 0) << "a close makes the lock";
  ASSERT_TRUE(IsEmptyFile(kLock));
  const std::string busy =
      std::string("another writer or reader of this store held its exchange lock ") + kLock;
  const int held = ::open(kLock, O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  {
    LogCapture log;
    StoreSteps steps;
    EXPECT_EQ(WriteAndClose("client.dbfs", "next"), kDbfsErrBusy);
    EXPECT_TRUE(Took(steps.seen(), "exchange lock busy")) << "it waited for the lock";
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "first");
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"file store client.dbfs: " + busy + ": the session's changes are dropped"});
  }
  ::close(held);
  const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
  ASSERT_NE(dead, "");
  const int again = ::open(kLock, O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
  {
    LogCapture log;
    StoreSteps steps;
    EXPECT_EQ(WriteAndClose("client.dbfs", "next"), kDbfsErrBusy);
    EXPECT_TRUE(Took(steps.seen(), "exchange lock busy")) << "it waited for the lock";
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{dead}) << "the update stays in its folder";
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store client.dbfs: the file a killed writer had moved "
                                                       "aside into " + dead + " could not be put back: " + busy});
  }
  ::close(again);
  EXPECT_EQ(WriteAndClose("client.dbfs", "next"), 0);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

// What a lock file that cannot be opened leaves: at the close, the session
// is dropped with kDbfsErrOpenConfig and one daily-log line naming the lock,
// and the store is as it was; at a writer's open after a writer was killed
// between its exchanges, the update stays in the dead session's folder
// (kDbfsErrOpenConfig, the line names the lock) until the lock can be
// opened, and then goes back. Nothing is waited for, and whatever is at the
// lock's name stays as it was (a link is never followed).
TEST_F(StoreExchangeLock, ALockThatCannotBeOpenedIsAConfigurationError) {
  struct Row {
    const char* what;
    std::function<void()> plant;
    std::function<void()> unchanged;  // checks that what was planted stays
  } const rows[] = {
      {"a folder at the lock's name", [] { ASSERT_EQ(::mkdir(kLock, 0700), 0); },
       [] {
         struct stat st;
         EXPECT_TRUE(::lstat(kLock, &st) == 0 && S_ISDIR(st.st_mode));
       }},
      {"a link at the lock's name to nothing", [] { ASSERT_EQ(::symlink("elsewhere", kLock), 0); },
       [] { EXPECT_FALSE(zarns::test::Exists("elsewhere")) << "nothing made through the link"; }},
      {"a link at the lock's name to a file",
       [this] {
         dir.Write("target", "not a lock");
         ASSERT_EQ(::symlink("target", kLock), 0);
       },
       [] { EXPECT_EQ(zarns::test::ReadFile("target"), "not a lock"); }},
      {"a FIFO at the lock's name", [] { ASSERT_EQ(::mkfifo(kLock, 0600), 0); },
       [] {
         struct stat st;
         EXPECT_TRUE(::lstat(kLock, &st) == 0 && S_ISFIFO(st.st_mode));
       }},
  };
  const std::string line = std::string("file store client.dbfs: its exchange lock ") + kLock + " is not a regular file";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zarns::test::StoreAndUpdate();
    for (const char* planted : {kLock, "elsewhere", "target"}) std::filesystem::remove_all(planted);
    row.plant();
    {
      LogCapture log;
      StoreSteps steps;
      EXPECT_EQ(WriteAndClose("client.dbfs", "next"), kDbfsErrOpenConfig);
      EXPECT_FALSE(Took(steps.seen(), "exchange lock busy")) << "nothing waited for";
      EXPECT_EQ(StoredFile("client.dbfs", "f"), "old");
      EXPECT_EQ(StoredFile("client.dbfs", "h"), "missing " + std::to_string(kDbfsErrNotFound));
      EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
      EXPECT_EQ(log.Messages(), std::vector<std::string>{line + ": the session's changes are dropped"});
      row.unchanged();
    }
    // A killed close's update, with the lock's name taken after the kill.
    std::filesystem::remove_all(kLock);
    const std::string update = dir.Read("client.dbfs.new");
    const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
    ASSERT_NE(dead, "");
    std::filesystem::remove_all(kLock);
    row.plant();
    {
      LogCapture log;
      StoreSteps steps;
      EXPECT_EQ(WriteAndClose("client.dbfs", "next"), kDbfsErrOpenConfig);
      EXPECT_FALSE(Took(steps.seen(), "exchange lock busy")) << "nothing waited for";
      EXPECT_EQ(SessionFolders(), std::vector<std::string>{dead}) << "the update stays in its folder";
      EXPECT_TRUE(dir.Read(dead + "/s") == update) << "the update, byte for byte";
      EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store client.dbfs: the file a killed writer had moved "
                                                         "aside into " + dead + " could not be put back: " +
                                                         line.substr(std::strlen("file store client.dbfs: "))});
      row.unchanged();
    }
    std::filesystem::remove_all(kLock);
    EXPECT_EQ(WriteAndClose("client.dbfs", "next"), 0) << "once the lock can be made";
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  }
}

// As an ordinary user (a root test drops to "nobody" in a child): the lock
// needs nothing but to search and write the store's folder, so a close
// whose folder may no longer be read commits; one whose folder may no
// longer be written, before any lock file was made there, is dropped with
// kDbfsErrOpenConfig and a line that says why, and the store stays.
TEST_F(StoreExchangeLock, AFolderThatMayNotBeWrittenIsAConfigurationErrorAndOneNotReadIsNone) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* what;
    mode_t mode;  // the store folder's mode while the session runs
    int closed;
    const char* line;  // the daily log's one line; null: none
  } rows[] = {
      {"a store folder that may not be read", 0300, 0, nullptr},
      {"a store folder that may not be written", 0500, kDbfsErrOpenConfig,
       "file store own/client.dbfs: its exchange lock .zarns-lock-client.dbfs could not be opened (Permission "
       "denied): the session's changes are dropped"},
  };
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all("own");
    dir.Mkdir("own");
    MakeStoreWithFile("own/client.dbfs", "old");
    ASSERT_FALSE(zarns::test::Exists("own/.zarns-lock-client.dbfs")) << "no close made it yet";
    if (root) {
      ASSERT_EQ(::chown("own", kNobody, kNobody), 0);
      ASSERT_EQ(::chown("own/client.dbfs", kNobody, kNobody), 0);
    }
    LogCapture log;
    ASSERT_EQ(::chmod(log.dir().c_str(), 0777), 0) << "the daily log, written by the user the child becomes";
    const int status = InChild(
        [&] {
          if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 2;
          dbfs_store s;
          if (dbfs_open_store(&s, "own/client.dbfs", 0, 0) != 0) return 3;
          if (dbfs_write_file(&s, "h", "next", 4, 0) != 0) return 4;
          if (::chmod("own", row.mode) != 0) return 5;
          const int closed = dbfs_close(&s);
          ::chmod("own", 0755);
          return closed == row.closed ? 0 : 6;
        },
        20);
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeStatus(status);
    EXPECT_EQ(StoredFile("own/client.dbfs", "h"),
              row.closed == 0 ? "next" : "missing " + std::to_string(kDbfsErrNotFound));
    EXPECT_EQ(StoredFile("own/client.dbfs", "f"), "old");
    EXPECT_EQ(log.Messages(), row.line ? std::vector<std::string>{row.line} : std::vector<std::string>{});
  }
}

// Two stores in one folder: a close of a.dbfs held inside its exchange lock
// (it has looked at the name and not yet exchanged) keeps no close of
// b.dbfs waiting; then a.dbfs's close commits too.
class StoreExchangeLockThreads : public InTempDir {
 protected:
  StoreExchangeLockThreads() {
    zarns::dbfs::SetStepHookForTest(&CallElsewhere::NoteStep);
    zarns::dbfs::SetDeadFolderWaitForTest(0);
  }
  ~StoreExchangeLockThreads() override {
    zarns::dbfs::SetStepHookForTest(nullptr);
    zarns::dbfs::SetDeadFolderWaitForTest(-1);
  }
};

TEST_F(StoreExchangeLockThreads, AnotherStoresCloseInsideItsLockKeepsNoCloseWaiting) {
  MakeStoreWithFile("a.dbfs", "a");
  MakeStoreWithFile("b.dbfs", "b");
  CallElsewhere a([] { return WriteAndClose("a.dbfs", "A"); }, "exchange");
  ASSERT_TRUE(a.Reached("exchange")) << "a.dbfs's close, inside its lock";
  CallElsewhere b([] { return WriteAndClose("b.dbfs", "B"); });
  EXPECT_EQ(b.Get(), 0);
  EXPECT_FALSE(Took(b.Steps(), "exchange lock busy")) << "b.dbfs's close waited for nothing";
  a.Go();
  EXPECT_EQ(a.Get(), 0);
  EXPECT_EQ(StoredFile("a.dbfs", "h"), "A");
  EXPECT_EQ(StoredFile("b.dbfs", "h"), "B");
  EXPECT_TRUE(IsEmptyFile(".zarns-lock-a.dbfs"));
  EXPECT_TRUE(IsEmptyFile(".zarns-lock-b.dbfs"));
}

}  // namespace
