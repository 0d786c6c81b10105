// What a store writer never undoes or writes through: an update renamed
// into the store's name during a session (also when the writer is killed
// between its close's two exchanges), a store its owner made read-only, a
// link planted at its copy's name, a store another writer's close replaced
// before this one locked it, and what is not a dead session's in a folder
// named as one; and it removes what killed sessions left half made. Steps of
// a session are reached through the step seam (support/store_steps.h).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "files/dbfs_internal.h"
#include "support/child_process.h"
#include "support/dbfs_fixture.h"
#include "support/log_capture.h"
#include "support/store_sessions.h"
#include "support/store_steps.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"

using zarns::test::DescribeStatus;
using zarns::test::ExitedCleanly;
using zarns::test::Exists;
using zarns::test::InChild;
using zarns::test::InTempDir;
using zarns::test::LogCapture;
using zarns::test::ReadStored;
using zarns::test::RunVerify;
using zarns::test::SessionFolders;
using zarns::test::StepPlan;
using zarns::test::StoreSteps;
using zarns::test::TempDir;
using zarns::test::WritableStore;

namespace {

class StoreWriterGuards : public InTempDir {
 protected:
  ~StoreWriterGuards() override { zarns::dbfs::SetOldFileSystemForTest(false); }
};

// A store holding the file "f".
void BuildStore(const char* name, const std::string& content) {
  WritableStore s(name, 0);
  ASSERT_EQ(s.result(), 0) << name;
  ASSERT_EQ(s.Write("f", content), 0);
}

// File "path" of a store as read back: its bytes, or "missing <code>".
std::string Stored(const char* store, const char* path) {
  dbfs_store s;
  const int opened = dbfs_open_store(&s, store, 0, kDbfsReadOnly);
  if (opened != 0) return "store refused " + std::to_string(opened);
  int r = 0;
  const std::string got = ReadStored(&s, path, &r);
  dbfs_close(&s);
  return r == 0 ? got : "missing " + std::to_string(r);
}

void InstallUpdate() { ASSERT_EQ(::rename("client.dbfs.new", "client.dbfs"), 0); }
void RemoveStore() { ASSERT_EQ(::unlink("client.dbfs"), 0); }

// An updater renames its new store into the name while a writer session is
// open, or just before the close's exchange: the close keeps the update,
// says so with kDbfsErrBusy and a daily-log line, and drops the session.
// Where the file system cannot exchange, the close looks before it renames.
// A store removed during the session stays removed.
TEST_F(StoreWriterGuards, AnUpdateRenamedInDuringASessionIsKept) {
  const std::string replaced =
      "file store client.dbfs was replaced during a writer session: the file now at its name is kept and the "
      "session's changes are dropped";
  const std::string removed =
      "file store client.dbfs was removed during a writer session: the session's changes are dropped";
  struct Round {
    const char* what;
    bool oldFileSystem;
    const char* atStep;  // null: before the close
    void (*act)();
  } rounds[] = {
      {"renamed in before the close", false, nullptr, &InstallUpdate},
      {"renamed in right before the exchange", false, "exchange", &InstallUpdate},
      {"renamed in before the close, a file system that cannot exchange", true, nullptr, &InstallUpdate},
      {"removed right before the exchange", false, "exchange", &RemoveStore},
      {"removed before the close, a file system that cannot exchange", true, nullptr, &RemoveStore},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    std::remove("client.dbfs");
    BuildStore("client.dbfs", "old");
    BuildStore("client.dbfs.new", "update");
    const bool update = round.act == &InstallUpdate;
    const std::string kept = dir.Read("client.dbfs.new");
    LogCapture log;
    zarns::dbfs::SetOldFileSystemForTest(round.oldFileSystem);
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, "client.dbfs", 0, 0), 0);
    ASSERT_EQ(dbfs_write_file(&s, "g", "session", 7, 0), 0);
    int closed;
    {
      StoreSteps steps(round.atStep ? StepPlan{round.atStep, 1, round.act} : StepPlan{});
      if (!round.atStep) round.act();
      closed = dbfs_close(&s);
    }
    zarns::dbfs::SetOldFileSystemForTest(false);
    EXPECT_EQ(closed, kDbfsErrBusy);
    if (update) {
      EXPECT_TRUE(dir.Read("client.dbfs") == kept) << "the update, byte for byte";
    } else {
      EXPECT_FALSE(Exists("client.dbfs"));
    }
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{update ? replaced : removed});
  }
}

// Kills a writer of name between its close's two exchanges, while the store
// fresh is renamed into the name: the session's copy then has the name, and
// fresh's file lies in the dead session's folder, which is returned (empty
// when that did not come to pass).
std::string KillBetweenTheExchanges(const TempDir& dir, const std::string& name, const std::string& fresh) {
  const std::string update = dir.Read(fresh);
  const int status = InChild(
      [&] {
        dbfs_store s;
        if (dbfs_open_store(&s, name.c_str(), 0, 0) != 0 || dbfs_write_file(&s, "g", "lost", 4, 0) != 0) return 2;
        StoreSteps steps(StepPlan{"exchange", 1, [&] {
                                    ::rename(fresh.c_str(), name.c_str());
                                    zarns::test::PlannedStep() = StepPlan{"exchange back", 1, {}};
                                  }});
        dbfs_close(&s);
        return 3;
      },
      20);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << DescribeStatus(status);
  const std::vector<std::string> dead = SessionFolders();
  EXPECT_EQ(dead.size(), 1u);
  if (dead.size() != 1) return "";
  EXPECT_TRUE(dir.Read(dead[0] + "/s") == update) << "the update lies in the dead session's folder";
  EXPECT_EQ(Stored(name.c_str(), "g"), "lost") << "and the session's copy has the store's name";
  return dead[0];
}

// Killed between the close's two exchanges: the next writer puts the update
// back before it locks the store, and works on it. (Also for a name that
// begins with a space.)
TEST_F(StoreWriterGuards, AKillBetweenTheExchangesLeavesTheUpdateInPlace) {
  for (const std::string name : {"client.dbfs", " spaced.dbfs"}) {
    SCOPED_TRACE("'" + name + "'");
    const std::string fresh = name + ".new";
    BuildStore(name.c_str(), "old");
    BuildStore(fresh.c_str(), "update");
    ASSERT_NE(KillBetweenTheExchanges(dir, name, fresh), "");

    LogCapture log;
    {
      WritableStore next(name.c_str(), 0, 0);
      ASSERT_EQ(next.result(), 0);
      ASSERT_EQ(next.Write("h", "next"), 0);
    }
    EXPECT_EQ(Stored(name.c_str(), "f"), "update");
    EXPECT_EQ(Stored(name.c_str(), "h"), "next");
    EXPECT_EQ(Stored(name.c_str(), "g"), "missing " + std::to_string(kDbfsErrNotFound));
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store " + name +
                                                       ": the file a killed writer had moved aside is back at its "
                                                       "name"});
  }
}

// When yet another file has taken the store's name since such a kill, the
// next writer leaves that name alone (it never swaps it out, even for a
// moment: a kill there could not be put right) and works on that file; the
// dead session's folder keeps the update.
TEST_F(StoreWriterGuards, ANameThatMovedOnSinceTheKillIsNeverSwappedOut) {
  BuildStore("client.dbfs", "old");
  BuildStore("client.dbfs.new", "update");
  BuildStore("third.dbfs", "third");
  const std::string dead = KillBetweenTheExchanges(dir, "client.dbfs", "client.dbfs.new");
  ASSERT_NE(dead, "");
  const std::string update = dir.Read(dead + "/s");
  ASSERT_EQ(::rename("third.dbfs", "client.dbfs"), 0);

  const int status = InChild(
      [] {
        // Killed if the cleaner swaps the name out and finds the wrong file.
        StoreSteps steps(StepPlan{"dead session: exchange back", 1, {}});
        WritableStore next("client.dbfs", 0, 0);
        if (next.result() != 0 || next.Write("h", "next") != 0) return 2;
        return 0;
      },
      20);
  ASSERT_TRUE(ExitedCleanly(status)) << DescribeStatus(status);
  EXPECT_EQ(Stored("client.dbfs", "f"), "third");
  EXPECT_EQ(Stored("client.dbfs", "h"), "next");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{dead});
  EXPECT_TRUE(dir.Read(dead + "/s") == update) << "the update stays where the killed writer left it";
}

// As an ordinary user (a root test drops to "nobody" in a child), a store
// its owner made read-only is not opened for writing: kDbfsErrOpenConfig,
// and the file stays byte for byte; reading it, and writing the same user's
// writable store beside it, work.
TEST_F(StoreWriterGuards, AReadOnlyStoreIsNotOpenedForWriting) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  dir.Mkdir("own");
  BuildStore("own/ro.dbfs", "kept");
  BuildStore("own/rw.dbfs", "kept");
  for (const char* path : {"own", "own/ro.dbfs", "own/rw.dbfs"}) {
    if (root) {
      ASSERT_EQ(::chown(path, kNobody, kNobody), 0) << path;
    }
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod("own", 0755), 0);
  ASSERT_EQ(::chmod("own/ro.dbfs", 0444), 0);
  ASSERT_EQ(::chmod("own/rw.dbfs", 0644), 0);
  const std::string before = dir.Read("own/ro.dbfs");
  const int status = InChild(
      [&] {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 2;
        dbfs_store s;
        if (dbfs_open_store(&s, "own/ro.dbfs", 0, 0) != kDbfsErrOpenConfig) return 3;
        if (dbfs_open_store(&s, "own/ro.dbfs", 0, kDbfsCreate) != kDbfsErrOpenConfig) return 4;
        if (dbfs_open_store(&s, "own/ro.dbfs", 0, kDbfsReadOnly) != 0) return 5;
        dbfs_close(&s);
        if (dbfs_open_store(&s, "own/rw.dbfs", 0, 0) != 0) return 6;
        if (dbfs_write_file(&s, "g", "new", 3, 0) != 0) return 7;
        return dbfs_close(&s) == 0 ? 0 : 8;
      },
      20);
  EXPECT_TRUE(ExitedCleanly(status)) << DescribeStatus(status);
  EXPECT_TRUE(dir.Read("own/ro.dbfs") == before);
  struct stat st;
  ASSERT_EQ(::stat("own/ro.dbfs", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(Stored("own/rw.dbfs", "g"), "new");
  zarns::test::ScopedCwd in(dir / "own");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

// Links planted at the session copy's name right after the session's
// folder is made, or in place of a new store Berkeley DB has just made
// there: the open (or the close) fails with the disk code, the file the link
// leads to stays byte for byte, and nothing takes the store's name.
TEST_F(StoreWriterGuards, TheSessionsCopyIsNeverOpenedThroughALink) {
  BuildStore("l.dbfs", "kept");
  dir.Write("victim.txt", "not to be touched");
  const std::string victim = dir / "victim.txt";
  struct Round {
    const char* what;
    bool hard;
    bool fresh;
    const char* step;
  } rounds[] = {
      {"a hard link at the copy's name", true, false, "make copy"},
      {"a symbolic link at the copy's name", false, false, "make copy"},
      {"a symbolic link in place of a new store", false, true, "hold new store"},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    const char* store = round.fresh ? "n.dbfs" : "l.dbfs";
    const std::string before = round.fresh ? "" : dir.Read(store);
    bool planted = false;
    auto plant = [&] {
      const std::vector<std::string> folders = SessionFolders();
      if (folders.size() != 1) return;
      const std::string copy = folders[0] + "/s";
      ::unlink(copy.c_str());
      planted = (round.hard ? ::link(victim.c_str(), copy.c_str()) : ::symlink(victim.c_str(), copy.c_str())) == 0;
    };
    int result;
    {
      StoreSteps steps(StepPlan{round.step, 1, plant});
      dbfs_store s;
      result = dbfs_open_store(&s, store, 0, kDbfsCreate);
      if (round.fresh && result == 0) {
        EXPECT_EQ(dbfs_write_file(&s, "f", "new", 3, 0), 0);
        result = dbfs_close(&s);
      }
    }
    ASSERT_TRUE(planted);
    EXPECT_EQ(result, kDbfsErrDisk);
    EXPECT_EQ(dir.Read("victim.txt"), "not to be touched");
    struct stat st;
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the planted link went with the session's folder";
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    if (round.fresh) {
      EXPECT_FALSE(Exists(store));
    } else {
      EXPECT_TRUE(dir.Read(store) == before);
    }
  }
}

// A store behind a symbolic link is written like any other: the close puts
// a plain file in the link's place, and the file the link led to stays as
// it was.
TEST_F(StoreWriterGuards, AStoreBehindASymbolicLinkBecomesAPlainFile) {
  BuildStore("real.dbfs", "real");
  const std::string real = dir.Read("real.dbfs");
  ASSERT_EQ(::symlink("real.dbfs", "client.dbfs"), 0);
  {
    WritableStore w("client.dbfs", 0, 0);
    ASSERT_EQ(w.result(), 0);
    ASSERT_EQ(w.Write("g", "new"), 0);
  }
  struct stat st;
  ASSERT_EQ(::lstat("client.dbfs", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Stored("client.dbfs", "f"), "real");
  EXPECT_EQ(Stored("client.dbfs", "g"), "new");
  EXPECT_TRUE(dir.Read("real.dbfs") == real);
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

// Writer B has opened the store file but not yet locked it when writer A's
// close puts A's copy in the file's place: B's lock on the old file counts
// for nothing, so B locks and copies A's store, and A's writes survive B's
// close.
TEST_F(StoreWriterGuards, AWriterLocksTheFileItCopies) {
  BuildStore("w.dbfs", "first");
  dbfs_store a, b;
  ASSERT_EQ(dbfs_open_store(&a, "w.dbfs", 0, 0), 0);
  ASSERT_EQ(dbfs_write_file(&a, "a", "A", 1, 0), 0);
  int closedA = 1;
  {
    StoreSteps steps(StepPlan{"lock store", 1, [&] { closedA = dbfs_close(&a); }});
    ASSERT_EQ(dbfs_open_store(&b, "w.dbfs", 0, 0), 0);
  }
  EXPECT_EQ(closedA, 0);
  ASSERT_EQ(dbfs_write_file(&b, "b", "B", 1, 0), 0);
  EXPECT_EQ(dbfs_close(&b), 0);
  EXPECT_EQ(Stored("w.dbfs", "f"), "first");
  EXPECT_EQ(Stored("w.dbfs", "a"), "A");
  EXPECT_EQ(Stored("w.dbfs", "b"), "B");
  EXPECT_EQ(RunVerify("w.dbfs", false), "");
}

// Folders named as a session's whose lock is free: those a session left
// (marked), and those a session killed while making them left (empty, or
// holding only a mark that is empty or cut short), go with the next writer;
// anything else stays as it is, and so does a folder whose maker holds its
// lock.
TEST_F(StoreWriterGuards, LeftoversOfKilledSessionsGoAndNothingElse) {
  const std::string whole = zarns::test::kSessionMark, longer = whole + "and more";
  struct Folder {
    const char* name;
    const char* mark;   // the mark file's text; null: none
    const char* other;  // another file in it; null: none
    bool held;          // its lock is taken
    bool removed;
  } folders[] = {
      {".zarns-store-empty0", nullptr, nullptr, false, true},
      {".zarns-store-mark00", "", nullptr, false, true},
      {".zarns-store-mark01", "zarns file store wri", nullptr, false, true},
      {".zarns-store-whole0", whole.c_str(), "s", false, true},
      {".zarns-store-part00", "zarns file", "x", false, false},
      {".zarns-store-nomrk0", nullptr, "x", false, false},
      {".zarns-store-wrong0", "zarns file store writer session, version 9\n", nullptr, false, false},
      {".zarns-store-long00", longer.c_str(), nullptr, false, false},
      {".zarns-store-held00", nullptr, nullptr, true, false},
      {".zarns-store-abc", nullptr, nullptr, false, false},
      {".zarns-store-ABCDEF", nullptr, nullptr, false, false},
  };
  int held = -1;
  for (const Folder& f : folders) {
    dir.Mkdir(f.name);
    if (f.mark) dir.Write(std::string(f.name) + "/zarns-session", f.mark);
    if (f.other) dir.Write(std::string(f.name) + "/" + f.other, "someone's");
    if (f.held) {
      held = ::open(f.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
  }
  BuildStore("x.dbfs", "x");
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Exists(f.name), !f.removed);
    if (f.removed) continue;
    if (f.mark) {
      EXPECT_EQ(dir.Read(std::string(f.name) + "/zarns-session"), f.mark);
    }
    if (f.other) {
      EXPECT_EQ(dir.Read(std::string(f.name) + "/" + f.other), "someone's");
    }
  }
  ::close(held);
  BuildStore("y.dbfs", "y");
  EXPECT_FALSE(Exists(".zarns-store-held00")) << "its maker is gone";
}

// Writer A has made its session's folder and not yet locked it when writer
// B, of another store in the same folder, takes the empty folder for a dead
// session's and removes it: A then makes another, and both sessions close.
TEST_F(StoreWriterGuards, AFolderTakenBeforeItIsLockedIsMadeAgain) {
  BuildStore("a.dbfs", "a");
  BuildStore("b.dbfs", "b");
  dbfs_store a, b;
  int openedB = 1;
  std::vector<std::string> before, after;
  {
    StoreSteps steps(StepPlan{"lock folder", 1, [&] {
                                before = SessionFolders();
                                openedB = dbfs_open_store(&b, "b.dbfs", 0, 0);
                                after = SessionFolders();
                              }});
    ASSERT_EQ(dbfs_open_store(&a, "a.dbfs", 0, 0), 0);
  }
  ASSERT_EQ(openedB, 0);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]) << "B removed A's empty folder and made its own";
  ASSERT_EQ(dbfs_write_file(&a, "g", "A", 1, 0), 0);
  ASSERT_EQ(dbfs_write_file(&b, "g", "B", 1, 0), 0);
  EXPECT_EQ(dbfs_close(&a), 0);
  EXPECT_EQ(dbfs_close(&b), 0);
  EXPECT_EQ(Stored("a.dbfs", "g"), "A");
  EXPECT_EQ(Stored("b.dbfs", "g"), "B");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

}  // namespace
