// What a store writer's close never undoes or writes through: an update
// renamed into the store's name during a session (also a second one while
// the close gives the name back), an update written over the store in
// place, a store its owner made read-only, a link planted at its copy's
// name, a store another writer's close replaced before this one locked it;
// and a start beside a committing writer is not refused. Steps of a session
// are reached through the step seam (support/store_steps.h).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/dbfs_internal.h"
#include "files/dbfs_verify.h"
#include "support/child_process.h"
#include "support/dbfs_fixture.h"
#include "support/log_capture.h"
#include "support/store_sessions.h"
#include "support/store_steps.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"

using zarns::test::CopyOver;
using zarns::test::DescribeStatus;
using zarns::test::ExitedCleanly;
using zarns::test::Exists;
using zarns::test::InChild;
using zarns::test::InTempDir;
using zarns::test::LogCapture;
using zarns::test::MakeStoreWithFile;
using zarns::test::ReadStored;
using zarns::test::RunVerify;
using zarns::test::SessionFolders;
using zarns::test::StepPlan;
using zarns::test::StoreSteps;
using zarns::test::StoredFile;
using zarns::test::TempDir;
using zarns::test::WritableStore;

namespace {

class StoreWriterGuards : public InTempDir {
 protected:
  ~StoreWriterGuards() override {
    zarns::dbfs::SetFileSystemLacksForTest(0);
    zarns::dbfs::SetCoarseTimesForTest(false);
    zarns::dbfs::SetStampMarginForTest(-1);
  }
};

void InstallUpdate() { ASSERT_EQ(::rename("client.dbfs.new", "client.dbfs"), 0); }
void RemoveStore() { ASSERT_EQ(::unlink("client.dbfs"), 0); }
// As `cp client.dbfs.new client.dbfs` does it (support/store_sessions.h).
void RewriteInPlace() { CopyOver("client.dbfs.new", "client.dbfs"); }
// The same within the second of the store's modification time, as large as
// the store: only the nanoseconds tell.
void RewriteInPlaceWithinTheSecond() {
  ASSERT_EQ(zarns::test::ReadFile("client.dbfs").size(), zarns::test::ReadFile("client.dbfs.new").size());
  CopyOver("client.dbfs.new", "client.dbfs", true);
}
// The same, with the modification time set back as it was (the size is the
// same): only the change time tells.
void RewriteInPlaceKeepingTimes() {
  struct stat st;
  ASSERT_EQ(::stat("client.dbfs", &st), 0);
  RewriteInPlace();
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, "client.dbfs", times, 0), 0);
}

// An updater renames its new store into the name while a writer session is
// open, or just before the close's exchange, or writes it over the store
// file in place (also between the close's look at the file and its
// exchange; also within the second of its modification time): the close
// keeps the update, says so with kDbfsErrBusy and a daily-log line, and
// drops the session; what came before the close is seen at its look, and
// the name is never exchanged away from it. Where the file system cannot
// exchange, the close looks before it renames. A store removed during the
// session stays removed.
TEST_F(StoreWriterGuards, AnUpdateRenamedInDuringASessionIsKept) {
  const std::string replaced =
      "file store client.dbfs was replaced during a writer session: the file now at its name is kept and the "
      "session's changes are dropped";
  const std::string removed =
      "file store client.dbfs was removed during a writer session: the session's changes are dropped";
  const std::string rewritten =
      "file store client.dbfs was rewritten in place during a writer session: it is kept and the session's changes "
      "are dropped";
  struct Round {
    const char* what;
    bool oldFileSystem;
    const char* atStep;  // null: before the close
    void (*act)();
    const std::string& says;
  } rounds[] = {
      {"renamed in before the close", false, nullptr, &InstallUpdate, replaced},
      {"renamed in right before the exchange", false, "exchange", &InstallUpdate, replaced},
      {"renamed in before the close, a file system that cannot exchange", true, nullptr, &InstallUpdate, replaced},
      {"removed right before the exchange", false, "exchange", &RemoveStore, removed},
      {"removed before the close, a file system that cannot exchange", true, nullptr, &RemoveStore, removed},
      {"rewritten in place before the close", false, nullptr, &RewriteInPlace, rewritten},
      {"rewritten in place right before the exchange", false, "exchange", &RewriteInPlace, rewritten},
      {"rewritten in place after the close looked at it", false, "link copy", &RewriteInPlace, rewritten},
      {"rewritten in place within the second before the close", false, nullptr, &RewriteInPlaceWithinTheSecond,
       rewritten},
      {"rewritten in place within the second after the close looked at it", false, "link copy",
       &RewriteInPlaceWithinTheSecond, rewritten},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    std::remove("client.dbfs");
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile("client.dbfs.new", "update");
    const bool update = round.act != &RemoveStore;
    const std::string kept = dir.Read("client.dbfs.new");
    LogCapture log;
    zarns::dbfs::SetOldFileSystemForTest(round.oldFileSystem);
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, "client.dbfs", 0, 0), 0);
    ASSERT_EQ(dbfs_write_file(&s, "g", "session", 7, 0), 0);
    int closed;
    std::ptrdiff_t exchanges;
    {
      StoreSteps steps(round.atStep ? StepPlan{round.atStep, 1, round.act} : StepPlan{});
      if (!round.atStep) round.act();
      closed = dbfs_close(&s);
      exchanges = std::count(steps.seen().begin(), steps.seen().end(), "exchange");
    }
    if (!round.atStep) {
      EXPECT_EQ(exchanges, 0) << "the name never left the update";
    }
    zarns::dbfs::SetOldFileSystemForTest(false);
    EXPECT_EQ(closed, kDbfsErrBusy);
    if (update) {
      EXPECT_TRUE(dir.Read("client.dbfs") == kept) << "the update, byte for byte";
      EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
    } else {
      EXPECT_FALSE(Exists("client.dbfs"));
    }
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{round.says});
  }
}

// Where the file system's times are coarse (FAT: 2 s, no nanoseconds; exFAT:
// 10 ms, whose times mostly carry nanoseconds), an update of the store's
// size copied over it in place within the tick of its last write leaves its
// size and modification time as the session copied it: the close reads it
// again, and its bytes, summed, tell it from the store; so do those of one
// copied in after the close looked, which its exchange brings back. The
// close keeps the update, as on a file system with fine times, whose times
// tell without a read.
TEST_F(StoreWriterGuards, AnUpdateCopiedInPlaceWithinATickIsKept) {
  using zarns::dbfs::kExfatTickNs;
  using zarns::dbfs::kFatTickNs;
  const std::vector<std::string> rewritten{
      "file store client.dbfs was rewritten in place during a writer session: it is kept and the session's changes "
      "are dropped"};
  struct Round {
    const char* what;
    std::int64_t tick;   // the times' tick, as the writer sees them; 0: fine times
    const char* atStep;  // null: before the close
    const char* tells;   // the step whose sum tells (coarse times)
  } rounds[] = {
      {"FAT times, copied in before the close", kFatTickNs, nullptr, "sum store"},
      {"FAT times, copied in after the close looked at it", kFatTickNs, "link copy", "sum noted"},
      {"exFAT times, copied in before the close", kExfatTickNs, nullptr, "sum store"},
      {"exFAT times, copied in after the close looked at it", kExfatTickNs, "link copy", "sum noted"},
      {"fine times, copied in before the close", 0, nullptr, nullptr},
      {"fine times, copied in after the close looked at it", 0, "link copy", nullptr},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    zarns::test::StoreAndUpdate();
    ASSERT_EQ(dir.Read("client.dbfs").size(), dir.Read("client.dbfs.new").size()) << "two stores of one size";
    // A time within a second, as exFAT keeps most: 0.37 s (and a nanosecond,
    // which its 10 ms tick hides).
    struct stat st;
    ASSERT_EQ(::stat("client.dbfs", &st), 0);
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec, 370'000'001}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "client.dbfs", times, 0), 0);
    const std::string kept = dir.Read("client.dbfs.new");
    auto copyIn = [] { zarns::test::CopyInPlaceWithinTheTick("client.dbfs.new", "client.dbfs"); };
    LogCapture log;
    zarns::dbfs::SetCoarseTimesForTest(round.tick != 0, round.tick);
    int closed;
    std::vector<std::string> sums;
    {
      StoreSteps steps(round.atStep ? StepPlan{round.atStep, 1, copyIn} : StepPlan{});
      dbfs_store s;
      ASSERT_EQ(dbfs_open_store(&s, "client.dbfs", 0, 0), 0);
      ASSERT_EQ(dbfs_write_file(&s, "g", "session", 7, 0), 0);
      if (!round.atStep) copyIn();
      closed = dbfs_close(&s);
      sums = zarns::test::SumSteps(steps.seen());
    }
    zarns::dbfs::SetCoarseTimesForTest(false);
    EXPECT_EQ(closed, kDbfsErrBusy);
    EXPECT_TRUE(dir.Read("client.dbfs") == kept) << "the update, byte for byte";
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(), rewritten);
    if (round.tick != 0) {
      EXPECT_NE(std::find(sums.begin(), sums.end(), "sum checked"), sums.end()) << "summed as it was copied";
      EXPECT_NE(std::find(sums.begin(), sums.end(), round.tells), sums.end()) << "read again";
    } else {
      EXPECT_EQ(sums, std::vector<std::string>{}) << "nothing summed, nothing read again";
    }
  }
}

// What changes only the store file's change time during a session (a hard
// link to it made and removed again, as a backup by links does; a chmod to
// its own mode; an extended attribute an indexer writes) writes nothing:
// the close commits, with no daily-log line. So does an in-place rewrite
// that keeps the file's size and sets its modification time back, which
// neither the close nor a start can tell from no write at all.
TEST_F(StoreWriterGuards, WhatChangesOnlyTheChangeTimeKeepsTheSession) {
  struct Round {
    const char* what;
    bool (*act)();
  } rounds[] = {
      {"a hard link made and removed",
       [] { return ::link("client.dbfs", "backup.dbfs") == 0 && ::unlink("backup.dbfs") == 0; }},
      {"a hard link made and kept", [] { return ::link("client.dbfs", "backup.dbfs") == 0; }},
      {"chmod to its own mode",
       [] {
         struct stat st;
         return ::stat("client.dbfs", &st) == 0 && ::chmod("client.dbfs", st.st_mode & 07777) == 0;
       }},
      {"an extended attribute written",
       [] { return ::setxattr("client.dbfs", "user.indexed", "1", 1, 0) == 0 || errno == ENOTSUP; }},
      {"rewritten in place keeping its size and times",
       [] {
         RewriteInPlaceKeepingTimes();
         return !::testing::Test::HasFatalFailure();
       }},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    std::remove("client.dbfs");
    std::remove("backup.dbfs");
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile("client.dbfs.new", "update");
    ASSERT_EQ(dir.Read("client.dbfs").size(), dir.Read("client.dbfs.new").size()) << "two stores of one size";
    LogCapture log;
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, "client.dbfs", 0, 0), 0);
    ASSERT_EQ(dbfs_write_file(&s, "g", "session", 7, 0), 0);
    ASSERT_TRUE(round.act());
    EXPECT_EQ(dbfs_close(&s), 0);
    EXPECT_EQ(StoredFile("client.dbfs", "g"), "session");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{});
  }
  std::remove("backup.dbfs");
}

// Two stores renamed into the name during one close, the second while the
// close gives the name back to the first (a second update; or a backup by
// links of the store the session copied, restored over the name): as the
// two renames alone would have it, the second holds the name and the first
// is gone; the session's folder goes, and the close gives kDbfsErrBusy with
// one daily-log line. A host killed right after that finds nothing to move
// by hand.
TEST_F(StoreWriterGuards, ASecondUpdateWhileTheNameIsGivenBackTakesIt) {
  struct Round {
    const char* what;
    const char* second;  // renamed in while the name is given back
    const char* holds;   // its file "f"
    bool inPlace;        // written over the file at the name instead (as
                         // `cp` does): the session's copy, which the give-back
                         // then moves aside, rewritten
    bool firstALink;     // the first update a symbolic link to a store, as an
                         // updater that switches a link installs it
  } rounds[] = {
      {"a second update", "second.dbfs", "second", false, false},
      {"the store restored from a backup by links", "backup.dbfs", "old", false, false},
      {"a second update written in place", "second.dbfs", "second", true, false},
      {"a second update after a link to the first", "second.dbfs", "second", false, true},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    for (const char* file : {"client.dbfs", "backup.dbfs", "second.dbfs", "update.dbfs"}) std::remove(file);
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile(round.firstALink ? "update.dbfs" : "client.dbfs.new", "update");
    if (round.firstALink) {
      ASSERT_EQ(::symlink("update.dbfs", "client.dbfs.new"), 0);
    }
    MakeStoreWithFile("second.dbfs", "second");
    ASSERT_EQ(::link("client.dbfs", "backup.dbfs"), 0);
    const std::string second = dir.Read(round.second);
    LogCapture log;
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, "client.dbfs", 0, 0), 0);
    ASSERT_EQ(dbfs_write_file(&s, "g", "session", 7, 0), 0);
    int closed;
    {
      const std::string from = round.second;
      const bool inPlace = round.inPlace;
      StoreSteps steps(std::vector<StepPlan>{{"exchange", 1, [] { InstallUpdate(); }},
                                             {"exchange back", 1, [from, inPlace] {
                                                if (inPlace) return CopyOver(from, "client.dbfs");
                                                ASSERT_EQ(::rename(from.c_str(), "client.dbfs"), 0);
                                              }}});
      closed = dbfs_close(&s);
    }
    EXPECT_EQ(closed, kDbfsErrBusy);
    EXPECT_TRUE(dir.Read("client.dbfs") == second) << "the second store has the name";
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"file store client.dbfs was replaced during a writer session: the file now at "
                                       "its name is kept and the session's changes are dropped"});
    {
      WritableStore next("client.dbfs", 0, 0);
      ASSERT_EQ(next.result(), 0);
      ASSERT_EQ(next.Write("h", "next"), 0);
    }
    EXPECT_EQ(StoredFile("client.dbfs", "f"), round.holds);
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  }
  for (const char* file : {"backup.dbfs", "update.dbfs"}) std::remove(file);
}

// Four updates race one close's give-back: the first is renamed in right
// before its exchange, the second, third and fourth each right before one
// of the exchanges that give the name back. The close then finds the third
// at the name and the fourth in its folder, neither linked: which came last
// is not known, so both are kept (the first two were each replaced by a
// later rename); the close gives kDbfsErrBusy and says where. The next
// writer works on the file at the name, and leaves the folder as it is,
// saying so.
TEST_F(StoreWriterGuards, UpdatesThatKeepComingWhileTheNameIsGivenBackAreKept) {
  const std::string updates[] = {"client.dbfs.new", "second.dbfs", "third.dbfs", "fourth.dbfs"};
  MakeStoreWithFile("client.dbfs", "old");
  for (const std::string& update : updates) MakeStoreWithFile(update, update.substr(0, update.find('.')));
  const std::string third = dir.Read("third.dbfs"), fourth = dir.Read("fourth.dbfs");
  LogCapture log;
  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, "client.dbfs", 0, 0), 0);
  ASSERT_EQ(dbfs_write_file(&s, "g", "session", 7, 0), 0);
  int closed;
  {
    auto renameIn = [](const std::string& update) {
      return [update] { ASSERT_EQ(::rename(update.c_str(), "client.dbfs"), 0); };
    };
    StoreSteps steps(std::vector<StepPlan>{{"exchange", 1, renameIn(updates[0])},
                                           {"exchange back", 1, renameIn(updates[1])},
                                           {"exchange back", 2, renameIn(updates[2])},
                                           {"exchange back", 3, renameIn(updates[3])}});
    closed = dbfs_close(&s);
  }
  EXPECT_EQ(closed, kDbfsErrBusy);
  EXPECT_TRUE(dir.Read("client.dbfs") == third) << "the third update has the name";
  const std::vector<std::string> kept = SessionFolders();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(dir.Read(kept[0] + "/s") == fourth) << "the fourth is kept in the session's folder";
  const std::string keptBoth = "file store client.dbfs was replaced more than once while a writer session gave its "
                               "name back: the file now at its name and " +
                               kept[0] + "/s are both kept, and the session's changes are dropped";
  EXPECT_EQ(log.Messages(), std::vector<std::string>{keptBoth});
  {
    WritableStore next("client.dbfs", 0, 0);
    ASSERT_EQ(next.result(), 0);
    ASSERT_EQ(next.Write("h", "next"), 0);
  }
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "third");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(SessionFolders(), kept);
  EXPECT_TRUE(dir.Read(kept[0] + "/s") == fourth);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{keptBoth, "file store client.dbfs: the writer's session folder " +
                                                                    kept[0] +
                                                                    " holds a file that took the store's name while "
                                                                    "it was being given back: it is left as it is"}));
}

// An update written over the store in place right after the close's
// exchange (as `cp` would) is the latest file and keeps the name; the close
// committed (0), but it does not stamp a file it did not write: the next
// start checks the store instead of trusting it.
TEST_F(StoreWriterGuards, AStoreWrittenOverRightAfterTheCommitIsNotStamped) {
  MakeStoreWithFile("client.dbfs", "old");
  MakeStoreWithFile("client.dbfs.new", "update");
  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, "client.dbfs", 0, 0), 0);
  ASSERT_EQ(dbfs_write_file(&s, "g", "session", 7, 0), 0);
  int closed;
  {
    StoreSteps steps(StepPlan{"remove files", 1, [] { RewriteInPlace(); }});
    closed = dbfs_close(&s);
  }
  EXPECT_EQ(closed, 0);
  const std::uint64_t walks = zarns::dbfs::StoreWalksForTest();
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
  EXPECT_EQ(zarns::dbfs::StoreWalksForTest() - walks, 1u) << "checked, not taken on trust";
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

// Where the file system lacks calls the close relies on (vfat through FUSE
// has neither RENAME_NOREPLACE nor hard links, nor the exchange), a new store
// is still made (the look, then a rename) and an existing one rewritten, and
// no session folder is left.
TEST_F(StoreWriterGuards, FileSystemsWithoutSomeCallsStillCommit) {
  using zarns::dbfs::kLackExchange;
  using zarns::dbfs::kLackHardLinks;
  using zarns::dbfs::kLackNoReplace;
  using zarns::dbfs::kLackTmpfile;
  struct Round {
    const char* what;
    unsigned lacks;
  } rounds[] = {
      {"no RENAME_NOREPLACE", kLackNoReplace},
      {"no hard links", kLackHardLinks},
      {"neither", kLackNoReplace | kLackHardLinks},
      {"none of them, nor the exchange and O_TMPFILE (vfat)",
       kLackNoReplace | kLackHardLinks | kLackExchange | kLackTmpfile},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    std::remove("n.dbfs");
    std::remove("n.dbfs.ok");
    zarns::dbfs::SetFileSystemLacksForTest(round.lacks);
    dbfs_store first, second;
    ASSERT_EQ(dbfs_open_store(&first, "n.dbfs", 0, kDbfsCreate), 0);
    ASSERT_EQ(dbfs_write_file(&first, "f", "first", 5, 0), 0);
    const int made = dbfs_close(&first);
    ASSERT_EQ(dbfs_open_store(&second, "n.dbfs", 0, 0), 0);
    ASSERT_EQ(dbfs_write_file(&second, "g", "second", 6, 0), 0);
    const int rewritten = dbfs_close(&second);
    zarns::dbfs::SetFileSystemLacksForTest(0);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(rewritten, 0);
    EXPECT_EQ(StoredFile("n.dbfs", "f"), "first");
    EXPECT_EQ(StoredFile("n.dbfs", "g"), "second");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  }
}

// Some file system is holding path open through a descriptor of this process.
bool HeldOpen(const std::string& path) {
  struct stat want;
  if (::lstat(path.c_str(), &want) != 0) return false;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st;
    if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
  }
  return false;
}

// The descriptors of this process opened through a name inside folder (as
// /proc shows them, also when that name is gone since): a FUSE file system
// keeps the file that name had as ".fuse_hidden..." in folder.
std::vector<std::string> OpenedInside(const std::string& folder) {
  const std::string inside = std::filesystem::canonical(folder).string() + "/";
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(e.path().c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, std::size_t(n)).rfind(inside, 0) == 0) found.emplace_back(target, std::size_t(n));
  }
  return found;
}

// A session lets go of the file its folder holds before it removes the
// folder (a FUSE file system keeps a removed file that is still open as
// ".fuse_hidden...", and the folder with it): after a commit (the replaced
// store), a close that gives the name back (the session's copy), a session
// dropped at its open (the copy), a put-back of what a killed writer left
// (the killed session's copy), and a new store made where the file system
// lacks RENAME_NOREPLACE (bindfs: linked in, its name in the folder removed).
// A commit and a put-back still hold the store's lock meanwhile (no other
// writer gets in), and a commit stamps its store.
TEST_F(StoreWriterGuards, ASessionLetsGoOfItsFilesBeforeItsFolderGoes) {
  struct Round {
    const char* what;
    const char* step;
    unsigned lacks;
    const char* store;  // the store held meanwhile and stamped; null: none
  } rounds[] = {
      {"a commit", "remove files", 0, "client.dbfs"},
      {"a close that gives the name back", "remove files", 0, nullptr},
      {"a session dropped at its open", "remove files", 0, nullptr},
      {"a put-back", "dead session: remove files", 0, "client.dbfs"},
      {"a new store, no RENAME_NOREPLACE", "remove files", zarns::dbfs::kLackNoReplace, "new.dbfs"},
  };
  zarns::dbfs::SetStampMarginForTest(0);
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    zarns::test::StoreAndUpdate();
    for (const char* file : {"new.dbfs", "new.dbfs.ok", "client.dbfs.ok"}) std::remove(file);
    const std::string what = round.what;
    if (what == "a put-back") {
      ASSERT_NE(zarns::test::KillBetweenTheExchanges("client.dbfs", "client.dbfs.new"), "");
    }
    int checked = 0;
    std::vector<std::string> held;
    bool lockFree = false;
    zarns::dbfs::SetFileSystemLacksForTest(round.lacks);
    {
      StoreSteps steps(StepPlan{round.step, 1, [&] {
                                  for (const std::string& folder : SessionFolders()) {
                                    ++checked;
                                    if (HeldOpen(folder + "/s")) held.push_back(folder + "/s");
                                    for (const std::string& path : OpenedInside(folder)) held.push_back(path);
                                  }
                                  if (round.store) {
                                    const int fd = ::open(round.store, O_RDONLY | O_CLOEXEC);
                                    lockFree = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
                                    if (fd >= 0) ::close(fd);
                                  }
                                }});
      dbfs_store s;
      if (what == "a new store, no RENAME_NOREPLACE") {
        ASSERT_EQ(dbfs_open_store(&s, "new.dbfs", 0, kDbfsCreate), 0);
        ASSERT_EQ(dbfs_write_file(&s, "n", "new", 3, 0), 0);
        EXPECT_EQ(dbfs_close(&s), 0);
      } else if (what == "a session dropped at its open") {
        EXPECT_EQ(dbfs_open_store(&s, "client.dbfs", kDbfsFormatPack, 0), kDbfsErrFormat);
      } else {
        ASSERT_EQ(dbfs_open_store(&s, "client.dbfs", 0, 0), 0);
        ASSERT_EQ(dbfs_write_file(&s, "g", "session", 7, 0), 0);
        if (what == "a close that gives the name back") InstallUpdate();
        EXPECT_EQ(dbfs_close(&s), what == "a close that gives the name back" ? kDbfsErrBusy : 0);
      }
    }
    zarns::dbfs::SetFileSystemLacksForTest(0);
    EXPECT_GT(checked, 0) << "the folder's removal was reached";
    EXPECT_EQ(held, std::vector<std::string>{});
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    if (round.store) {
      EXPECT_FALSE(lockFree) << "the store stays locked meanwhile";
      EXPECT_TRUE(Exists(std::string(round.store) + ".ok")) << "and is stamped";
    }
  }
  zarns::dbfs::SetStampMarginForTest(-1);
}

// As an ordinary user (a root test drops to "nobody" in a child), a store
// its owner made read-only is not opened for writing: kDbfsErrOpenConfig,
// and the file stays byte for byte; reading it, and writing the same user's
// writable store beside it, work.
TEST_F(StoreWriterGuards, AReadOnlyStoreIsNotOpenedForWriting) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  dir.Mkdir("own");
  MakeStoreWithFile("own/ro.dbfs", "kept");
  MakeStoreWithFile("own/rw.dbfs", "kept");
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
  EXPECT_EQ(StoredFile("own/rw.dbfs", "g"), "new");
  zarns::test::ScopedCwd in(dir / "own");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

// Links planted at the session copy's name right after the session's
// folder is made, or in place of a new store Berkeley DB has just made
// there: the open (or the close) fails with the disk code, the file the link
// leads to stays byte for byte, and nothing takes the store's name.
TEST_F(StoreWriterGuards, TheSessionsCopyIsNeverOpenedThroughALink) {
  MakeStoreWithFile("l.dbfs", "kept");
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
  MakeStoreWithFile("real.dbfs", "real");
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
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "real");
  EXPECT_EQ(StoredFile("client.dbfs", "g"), "new");
  EXPECT_TRUE(dir.Read("real.dbfs") == real);
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

// Writer B has opened the store file but not yet locked it when writer A's
// close puts A's copy in the file's place: B's lock on the old file counts
// for nothing, so B locks and copies A's store, and A's writes survive B's
// close.
TEST_F(StoreWriterGuards, AWriterLocksTheFileItCopies) {
  MakeStoreWithFile("w.dbfs", "first");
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
  EXPECT_EQ(StoredFile("w.dbfs", "f"), "first");
  EXPECT_EQ(StoredFile("w.dbfs", "a"), "A");
  EXPECT_EQ(StoredFile("w.dbfs", "b"), "B");
  EXPECT_EQ(RunVerify("w.dbfs", false), "");
}

// Writer A has made its session's folder and not yet locked it when writer
// B, of another store in the same folder, takes the empty folder for a dead
// session's and removes it: A then makes another, and both sessions close.
TEST_F(StoreWriterGuards, AFolderTakenBeforeItIsLockedIsMadeAgain) {
  MakeStoreWithFile("a.dbfs", "a");
  MakeStoreWithFile("b.dbfs", "b");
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
  EXPECT_EQ(StoredFile("a.dbfs", "g"), "A");
  EXPECT_EQ(StoredFile("b.dbfs", "g"), "B");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

// A start and a writer's commit, each held at named points: the commit at
// its exchange and at the removal of its session folder, the start's check
// at the end of each look at the store.
struct CommitBeside {
  std::mutex m;
  std::condition_variable changed;
  std::string writerAt;  // the step the writer waits at ("" while it runs)
  bool closed = false;
  int released = 0;  // the writer's waits let go so far

  // Waits (bounded: a test that would hang fails instead) until done holds.
  template <class Done>
  void Await(std::unique_lock<std::mutex>& lock, Done done, const char* what) {
    if (!changed.wait_for(lock, std::chrono::seconds(20), done)) ADD_FAILURE() << "waited in vain for " << what;
  }
};
CommitBeside* g_beside = nullptr;
thread_local bool t_writer = false;  // the writer's thread (steps of others pass)

void WriterStep(const char* step) {
  if (!t_writer) return;
  CommitBeside& b = *g_beside;
  const std::string name = step;
  if (name != "exchange" && name != "remove files") return;
  std::unique_lock lock(b.m);
  const int waits = name == "exchange" ? 1 : 2;
  b.writerAt = name;
  b.changed.notify_all();
  b.Await(lock, [&] { return b.released >= waits; }, step);
  b.writerAt.clear();
}

// Look 1 ends: the writer exchanges (the store the start holds leaves the
// name). Look 2 ends: the writer removes its folder (and with it that store).
void LookEnds(const char*, int look) {
  CommitBeside& b = *g_beside;
  std::unique_lock lock(b.m);
  b.released = look;
  b.changed.notify_all();
  if (look == 1) b.Await(lock, [&] { return b.writerAt == "remove files"; }, "the exchange");
  if (look == 2) b.Await(lock, [&] { return b.closed; }, "the close");
}

class StoreCommitThreads : public InTempDir {};

// A start whose check of the store spans a writer's commit (its first look
// the exchange that moves the store out of the name, its second the removal
// of the folder that unlinks it) read nothing but the store that was
// committed before: it is not refused. Only the store's links changed.
TEST_F(StoreCommitThreads, AStartBesideACommittingWriterIsNotRefused) {
  MakeStoreWithFile("client.dbfs", "old");
  CommitBeside beside;
  g_beside = &beside;
  LogCapture log;
  dbfs_store w;
  ASSERT_EQ(dbfs_open_store(&w, "client.dbfs", 0, 0), 0);
  ASSERT_EQ(dbfs_write_file(&w, "g", "new", 3, 0), 0);
  ASSERT_EQ(::unlink("client.dbfs.ok"), 0);  // the start looks at the store
  zarns::dbfs::SetStepHookForTest(&WriterStep);
  int closedW = 1;
  std::thread writer([&] {
    t_writer = true;
    closedW = dbfs_close(&w);
    std::lock_guard lock(beside.m);
    beside.closed = true;
    beside.changed.notify_all();
  });
  {
    std::unique_lock lock(beside.m);
    beside.Await(lock, [&] { return beside.writerAt == "exchange"; }, "the writer at its exchange");
  }
  zarns::dbfs::SetAfterWalkHookForTest(&LookEnds);
  const std::uint64_t walks = zarns::dbfs::StoreWalksForTest();
  dbfs_store r;
  const int opened = dbfs_open_store(&r, "client.dbfs", 0, kDbfsReadOnly);
  zarns::dbfs::SetAfterWalkHookForTest(nullptr);
  {
    std::lock_guard lock(beside.m);
    beside.released = 2;
    beside.changed.notify_all();
  }
  writer.join();
  zarns::dbfs::SetStepHookForTest(nullptr);
  g_beside = nullptr;
  EXPECT_EQ(closedW, 0);
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(zarns::dbfs::StoreWalksForTest() - walks, 1u);
  int got;
  EXPECT_EQ(ReadStored(&r, "f", &got), "old");
  EXPECT_EQ(ReadStored(&r, "g", &got), "");
  EXPECT_EQ(got, kDbfsErrNotFound);
  dbfs_close(&r);
  EXPECT_EQ(StoredFile("client.dbfs", "g"), "new");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{});
}

}  // namespace
