// What a store writer killed in its session or its commit leaves beside the
// store, and who puts it right: the next writer, or a start that reads the
// store, puts back a file a killed commit had moved out of the store's name
// (only at that store's name, only while the name still leads to the killed
// session's copy, known by a link and never by a number alone) and removes
// what is the dead session's own; a folder that is not this user's own and
// closed to others, that holds a note for another name or files no session
// makes, or a file that took the name while it was given back, stays as it
// is. Kills happen at named steps (support/store_steps.h).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "memmgr.h"
#include "support/child_process.h"
#include "support/dbfs_fixture.h"
#include "support/log_capture.h"
#include "support/store_sessions.h"
#include "support/store_steps.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"
#include "zarns/lifecycle.h"

using zarns::test::CopyOver;
using zarns::test::DescribeStatus;
using zarns::test::ExitedCleanly;
using zarns::test::Exists;
using zarns::test::InChild;
using zarns::test::InTempDir;
using zarns::test::KillBetweenTheExchanges;
using zarns::test::LogCapture;
using zarns::test::MakeSessionFolder;
using zarns::test::MakeStoreWithFile;
using zarns::test::SessionFolders;
using zarns::test::StepPlan;
using zarns::test::StoreSteps;
using zarns::test::StoredFile;
using zarns::test::TempDir;
using zarns::test::WritableStore;

namespace {

class StoreRecovery : public InTempDir {
 protected:
  ~StoreRecovery() override { zarns::dbfs::SetCoarseTimesForTest(false); }
};

constexpr uid_t kNobody = 65534;

const std::string kPutBack = ": the file a killed writer had moved aside is back at its name";

// A writer of name that writes "h" = "next" and closes: 0, or where it failed.
int NextWriter(const std::string& name) {
  dbfs_store s;
  if (dbfs_open_store(&s, name.c_str(), 0, kDbfsCreate) != 0) return 2;
  if (dbfs_write_file(&s, "h", "next", 4, 0) != 0) return 3;
  return dbfs_close(&s) == 0 ? 0 : 4;
}

// The daily-log line of a start or writer that finds the killed session's
// copy at the name rewritten in place since the kill (dead: its folder).
std::string RewrittenSinceTheKill(const std::string& dead) {
  return "file store client.dbfs: a killed writer had moved the store file aside, and the store was rewritten in "
         "place since: the file moved aside goes with the session folder " +
         dead;
}

// The next writer of client.dbfs works on the update ("f" = "update"; the
// killed session's "g" is gone), and no session folder is left.
void ExpectTheNextWriterWorksOnTheUpdate() {
  EXPECT_EQ(NextWriter("client.dbfs"), 0);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

// A commit note as a writer writes it.
std::string Note(const struct stat& named, const struct stat& copy, const std::string& base) {
  char text[512];
  std::snprintf(text, sizeof text, "zarns file store writer commit, version 1\n%llu %llu %llu %llu %zu\n%s",
                static_cast<unsigned long long>(named.st_dev), static_cast<unsigned long long>(named.st_ino),
                static_cast<unsigned long long>(copy.st_dev), static_cast<unsigned long long>(copy.st_ino),
                base.size(), base.c_str());
  return text;
}

// A writer's commit note as a writer before sums wrote it ("version 2"):
// each file's device number (dev), then its numbers but the sum (the fifth
// and the tenth of the eleven).
std::string WithoutSums(const std::string& note, dev_t dev) {
  const std::size_t header = note.find('\n'), line = note.find('\n', header + 1);
  EXPECT_EQ(note.substr(0, header), "zarns file store writer commit, version 4");
  std::istringstream in(note.substr(header + 1, line - header - 1));
  std::string numbers;
  int i = 0;
  for (std::string n; in >> n; ++i) {
    if (i == 0 || i == 5) numbers += (numbers.empty() ? "" : " ") + std::to_string(dev);
    if (i != 4 && i != 9) numbers += " " + n;
  }
  EXPECT_EQ(i, 11);
  return "zarns file store writer commit, version 2\n" + numbers + note.substr(line);
}

struct stat StatOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Killed between the close's two exchanges: the next writer puts the update
// back before it locks the store, and works on it. (Also for a name that
// begins with a space.)
TEST_F(StoreRecovery, AKillBetweenTheExchangesLeavesTheUpdateInPlace) {
  for (const std::string name : {"client.dbfs", " spaced.dbfs"}) {
    SCOPED_TRACE("'" + name + "'");
    const std::string fresh = name + ".new";
    MakeStoreWithFile(name, "old");
    MakeStoreWithFile(fresh, "update");
    ASSERT_NE(KillBetweenTheExchanges(name, fresh), "");

    LogCapture log;
    {
      WritableStore next(name.c_str(), 0, 0);
      ASSERT_EQ(next.result(), 0);
      ASSERT_EQ(next.Write("h", "next"), 0);
    }
    EXPECT_EQ(StoredFile(name, "f"), "update");
    EXPECT_EQ(StoredFile(name, "h"), "next");
    EXPECT_EQ(StoredFile(name, "g"), "missing " + std::to_string(kDbfsErrNotFound));
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store " + name + kPutBack});
  }
}

// A start after such a kill reads the update, not the killed session's copy:
// it puts the update back first, as a writer would. A process that may not
// write beside the store (a root test drops to "nobody" in a child) leaves
// the folder alone and reads the store as the killed writer left it.
TEST_F(StoreRecovery, AStartPutsBackWhatAKilledWriterMovedAside) {
  MakeStoreWithFile("client.dbfs", "old");
  MakeStoreWithFile("client.dbfs.new", "update");
  const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
  ASSERT_NE(dead, "");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod("client.dbfs", 0644), 0);
    const int status = InChild(
        [] {
          if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 2;
          if (StoredFile("client.dbfs", "g") != "lost") return 3;
          return StoredFile("client.dbfs", "f") == "old" ? 0 : 4;
        },
        20);
    EXPECT_TRUE(ExitedCleanly(status)) << "read as the killed writer left it: " << DescribeStatus(status);
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{dead});
  }
  LogCapture log;
  const int started = InChild(
      [] {
        if (zfInitGraph() != 1) return 2;
        void* data = nullptr;
        std::uint32_t size = 0;
        if (dbfs_load_zfile("f", &data, &size) != 1) return 3;
        const bool update = std::string(static_cast<char*>(data), size) == "update";
        MemFree(data);
        const bool lost = dbfs_load_zfile("g", nullptr, nullptr) == 1;
        zfShutdownGraph();
        return update && !lost ? 0 : 4;
      },
      20);
  EXPECT_TRUE(ExitedCleanly(started)) << DescribeStatus(started);
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store client.dbfs" + kPutBack});
}

// When another file has taken the store's name since such a kill (or the
// store was removed), the file the killed writer moved aside is superseded:
// the next writer never swaps the name out (a kill there would end the
// child), removes the dead session's folder and says so, and works on what
// is at the name now.
TEST_F(StoreRecovery, ANameThatMovedOnSinceTheKillSupersedesTheFileMovedAside) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "the store removed since" : "another store renamed in since");
    std::remove("client.dbfs");
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile("client.dbfs.new", "update");
    MakeStoreWithFile("third.dbfs", "third");
    const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
    ASSERT_NE(dead, "");
    if (removed) {
      ASSERT_EQ(::unlink("client.dbfs"), 0);
    } else {
      ASSERT_EQ(::rename("third.dbfs", "client.dbfs"), 0);
    }
    LogCapture log;
    const int status = InChild(
        [] {
          StoreSteps steps(StepPlan{"dead session: put back", 1, {}});
          return NextWriter("client.dbfs");
        },
        20);
    ASSERT_TRUE(ExitedCleanly(status)) << DescribeStatus(status);
    EXPECT_EQ(StoredFile("client.dbfs", "f"), removed ? "missing " + std::to_string(kDbfsErrNotFound) : "third");
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store client.dbfs: a killed writer had moved the store "
                                                       "file aside, and the store was " +
                                                       std::string(removed ? "removed" : "replaced") +
                                                       " since: the file moved aside goes with the session folder " +
                                                       dead});
    std::remove("third.dbfs");
  }
}

// The killed session's copy is known by the link its folder holds, never by
// its inode number: once the copy lost the name, a file that got its number
// (as a file system hands freed numbers out again; here the note is given
// the number of the file now at the name) is not taken for it, and the
// newest store stays at the name.
TEST_F(StoreRecovery, AReusedNumberIsNeverTakenForTheKilledSessionsCopy) {
  MakeStoreWithFile("client.dbfs", "old");
  MakeStoreWithFile("client.dbfs.new", "update");
  MakeStoreWithFile("third.dbfs", "third");
  const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
  ASSERT_NE(dead, "");
  ASSERT_EQ(::rename("third.dbfs", "client.dbfs"), 0);
  const struct stat none{};
  ASSERT_EQ(::unlink((dead + "/zarns-commit").c_str()), 0);
  dir.Write(dead + "/zarns-commit", Note(none, StatOf("client.dbfs"), "client.dbfs"));
  ASSERT_EQ(NextWriter("client.dbfs"), 0);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "third");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

// The put-back looks at what its exchange brought back: a file renamed into
// the name right before it is newer than the update, and takes the name as
// its rename alone would have; so does the killed session's copy written
// over in place right before it (as `cp` does: a copy rewritten can only
// have been written while it held the name). The update goes, and so does
// the folder. A file renamed in right after the put-back is newer still:
// the writer works on the file at the name when it is done, not on the one
// it put back, and its close commits.
TEST_F(StoreRecovery, AFileThatComesInDuringAPutBackTakesTheName) {
  struct Row {
    const char* what;
    const char* step;  // the third store comes in right before it
    bool inPlace;      // written over the file at the name, else renamed in
  } rows[] = {
      {"renamed in", "dead session: put back", false},
      {"written in place", "dead session: put back", true},
      {"renamed in right after the put-back", "dead session: remove files", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zarns::test::StoreAndUpdate();
    MakeStoreWithFile("third.dbfs", "third");
    const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
    ASSERT_NE(dead, "");
    LogCapture log;
    {
      const bool inPlace = row.inPlace;
      StoreSteps steps(StepPlan{row.step, 1, [inPlace] {
                                  if (inPlace) return CopyOver("third.dbfs", "client.dbfs");
                                  ASSERT_EQ(::rename("third.dbfs", "client.dbfs"), 0);
                                }});
      ASSERT_EQ(NextWriter("client.dbfs"), 0);
    }
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "third");
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
    EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store client.dbfs" + kPutBack});
    std::remove("third.dbfs");
  }
}

// After such a kill an updater writes a newer store over the name in place
// (`cp newer.dbfs client.dbfs`), into the killed session's copy: that is
// the latest file, and it keeps the name, also when it is as large as the
// copy and written within the second of the copy's modification time (its
// nanoseconds tell). The next start reads it and lets the older update go
// with the folder, saying so.
TEST_F(StoreRecovery, AnUpdateWrittenOverTheNameAfterAKillKeepsIt) {
  for (const bool sameSecond : {false, true}) {
    SCOPED_TRACE(sameSecond ? "within the copy's second" : "a second later");
    zarns::test::StoreAndUpdate();
    MakeStoreWithFile("newer.dbfs", "newer");
    const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
    ASSERT_NE(dead, "");
    ASSERT_EQ(dir.Read("newer.dbfs").size(), dir.Read("client.dbfs").size()) << "as large as the copy";
    CopyOver("newer.dbfs", "client.dbfs", sameSecond);
    LogCapture log;
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "newer");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{RewrittenSinceTheKill(dead)});
    ASSERT_EQ(NextWriter("client.dbfs"), 0);
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "newer");
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
    std::remove("newer.dbfs");
  }
}

// The same where the file system's times are coarse (FAT: 2 s, no
// nanoseconds), with an update of the copy's size copied in within the tick
// of the copy's sync: its size and modification time are as the killed
// commit's note has them, and the next writer tells it from the copy by the
// sum of its bytes that the note holds. It keeps the update, as where times
// are fine, which tell without a read (also by an earlier writer's note,
// which holds no sums).
TEST_F(StoreRecovery, AnUpdateCopiedOverTheNameWithinATickAfterAKillKeepsIt) {
  struct Row {
    const char* what;
    bool coarse;
    bool noteWithoutSums;  // the note as an earlier writer wrote it ("version 2")
  } rows[] = {
      {"coarse times", true, false},
      {"fine times", false, false},
      {"fine times, a note without sums", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool coarse = row.coarse;
    zarns::test::StoreAndUpdate();
    std::remove("newer.dbfs");
    MakeStoreWithFile("newer.dbfs", "newer");
    zarns::dbfs::SetCoarseTimesForTest(coarse);
    const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
    ASSERT_NE(dead, "");
    if (row.noteWithoutSums) {
      const std::string note = dead + "/zarns-commit";
      dir.Write(note, WithoutSums(dir.Read(note), StatOf("client.dbfs").st_dev));
    }
    ASSERT_EQ(dir.Read("client.dbfs").size(), dir.Read("newer.dbfs").size()) << "the copy and the update, one size";
    zarns::test::CopyInPlaceWithinTheTick("newer.dbfs", "client.dbfs");
    LogCapture log;
    int next;
    std::vector<std::string> sums;
    {
      StoreSteps steps;
      next = NextWriter("client.dbfs");
      sums = zarns::test::SumSteps(steps.seen());
    }
    zarns::dbfs::SetCoarseTimesForTest(false);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "newer");
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{RewrittenSinceTheKill(dead)});
    if (coarse)
      EXPECT_NE(std::find(sums.begin(), sums.end(), "sum noted"), sums.end()) << "what the name holds, summed";
    else
      EXPECT_EQ(sums, std::vector<std::string>{}) << "nothing summed";
  }
}

// An update written over the store in place after the close looked at the
// store file and before its exchange: the exchange brings it back, and a
// writer killed before it could give it back leaves it in its folder. The
// next writer knows it from the checked file by its size and modification
// time, and puts it back; and once the close has linked it as a file to
// give back, also when its times were set back since.
TEST_F(StoreRecovery, AnUpdateWrittenInPlaceBeforeAKilledExchangeIsKept) {
  struct Row {
    const char* what;
    bool setBack;  // its modification time set back to the checked file's
    const char* killAt;
  } rows[] = {
      {"killed before the close linked it", false, "link moved"},
      {"its times set back, killed while it was given back", true, "exchange back"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zarns::test::StoreAndUpdate();
    ASSERT_EQ(dir.Read("client.dbfs").size(), dir.Read("client.dbfs.new").size()) << "two stores of one size";
    const struct stat checked = StatOf("client.dbfs");
    const int status = InChild(
        [&] {
          dbfs_store s;
          if (dbfs_open_store(&s, "client.dbfs", 0, 0) != 0 || dbfs_write_file(&s, "g", "lost", 4, 0) != 0) return 2;
          StoreSteps steps(StepPlan{"link copy", 1, [&] {
                                      CopyOver("client.dbfs.new", "client.dbfs");
                                      if (!row.setBack) {
                                        zarns::test::PlannedStep() = StepPlan{row.killAt, 1, {}};
                                        return;
                                      }
                                      zarns::test::PlannedStep() = StepPlan{"link moved", 1, [&] {
                                        const std::string aside = SessionFolders().at(0) + "/s";
                                        const timespec times[2] = {checked.st_atim, checked.st_mtim};
                                        ::utimensat(AT_FDCWD, aside.c_str(), times, AT_SYMLINK_NOFOLLOW);
                                        zarns::test::PlannedStep() = StepPlan{row.killAt, 1, {}};
                                      }};
                                    }});
          dbfs_close(&s);
          return 3;
        },
        20);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << DescribeStatus(status);
    ASSERT_EQ(SessionFolders().size(), 1u);
    ExpectTheNextWriterWorksOnTheUpdate();
  }
}

// A close whose give-back fails (the disk refuses the exchange), or a
// writer whose put-back of what a killed close left fails (the disk refuses
// it, or another process holds the update's lock): the update stays whole
// in the session's folder, which stays; the close, or the writer's open,
// gives kDbfsErrBusy and says where, and no writer works on the file it
// could not replace. The next writer puts the update back.
TEST_F(StoreRecovery, AGiveBackThatFailsKeepsTheUpdateInItsFolder) {
  struct Row {
    const char* what;
    bool putBack;         // else the close's own give-back
    const char* failAt;   // the step whose call the disk refuses; null: none
    bool updateLocked;    // the update's lock held by another open of it
    const char* why;      // (a put-back) the error the daily log names; null: the update is held
  } rows[] = {
      {"the close's give-back refused", false, "exchange back", false, nullptr},
      {"a writer's put-back refused", true, "dead session: put back", false, "Input/output error"},
      {"a writer's put-back of an update another process holds", true, nullptr, true, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zarns::test::StoreAndUpdate();
    const std::string update = dir.Read("client.dbfs.new");
    int busy;  // what the close or the open gave
    std::string dead;
    LogCapture log;
    if (!row.putBack) {
      dbfs_store s;
      ASSERT_EQ(dbfs_open_store(&s, "client.dbfs", 0, 0), 0);
      ASSERT_EQ(dbfs_write_file(&s, "g", "lost", 4, 0), 0);
      StoreSteps steps(StepPlan{"exchange", 1, [&] {
                                  ASSERT_EQ(::rename("client.dbfs.new", "client.dbfs"), 0);
                                  zarns::dbfs::FailStepForTest(row.failAt, EIO);
                                }});
      busy = dbfs_close(&s);
    } else {
      dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
      ASSERT_NE(dead, "");
      if (row.failAt) zarns::dbfs::FailStepForTest(row.failAt, EIO);
      int held = -1;
      if (row.updateLocked) {
        held = ::open((dead + "/s").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
      }
      dbfs_store s;
      busy = dbfs_open_store(&s, "client.dbfs", 0, 0);
      if (held >= 0) ::close(held);
      if (busy == 0) dbfs_close(&s);
    }
    zarns::dbfs::FailStepForTest(nullptr, 0);
    EXPECT_EQ(busy, kDbfsErrBusy);
    const std::vector<std::string> kept = SessionFolders();
    ASSERT_EQ(kept.size(), 1u);
    if (row.putBack) {
      EXPECT_EQ(kept[0], dead) << "the killed session's folder, as it was";
    }
    EXPECT_TRUE(dir.Read(kept[0] + "/s") == update) << "the update, byte for byte";
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{
                  row.putBack ? "file store client.dbfs: the file a killed writer had moved aside into " + kept[0] +
                                    " could not be put back" +
                                    (row.why ? " (" + std::string(row.why) + ")" : ": another process holds it")
                              : "file store client.dbfs was replaced during a writer session and could not be given "
                                "its name back: it is kept as " +
                                    kept[0] + "/s until the next writer or reader of that store puts it back"});
    ExpectTheNextWriterWorksOnTheUpdate();
  }
}

// A store folder that only this user may write (mounts such as vfat with
// dmask, bindfs -p or CIFS dir_mode show every folder with one mode, here
// 0755): a session folder in it that shows 0755 cannot have been made by
// anyone else, so it is the writer's own to put right and remove, and a
// start's too.
TEST_F(StoreRecovery, FoldersInAStoreFolderOnlyThisUserWritesAreItsOwn) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (const bool start : {false, true}) {
    SCOPED_TRACE(start ? "a start" : "a writer");
    std::remove("client.dbfs");
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile("client.dbfs.new", "update");
    const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
    ASSERT_NE(dead, "");
    ASSERT_EQ(::chmod(dead.c_str(), 0755), 0);
    zarns::test::PlantDeadSession(dir, 0);
    ASSERT_EQ(::chmod(".zarns-store-p00000", 0755), 0);
    if (start) {
      EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
      EXPECT_EQ(SessionFolders(), std::vector<std::string>{".zarns-store-p00000"}) << "a start removes no other";
    }
    ASSERT_EQ(NextWriter("client.dbfs"), 0);
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  }
}

// A writer's open: its result (a session it opened is closed at once).
int WriterOpens(const std::string& name) {
  dbfs_store s;
  const int r = dbfs_open_store(&s, name.c_str(), 0, 0);
  if (r == 0) dbfs_close(&s);
  return r;
}

// The daily-log line of a writer turned away by a session folder it may not
// put right (why), whose owner (ownerMay) could.
std::string Refused(const std::string& folder, uid_t owner, const std::string& why, bool ownerMay) {
  std::string who = "uid " + std::to_string(owner);
  if (const passwd* user = ::getpwuid(owner)) who += std::string(", ") + user->pw_name;
  return "file store client.dbfs: the writer's session folder " + folder + " (owner " + who + ") " + why +
         " and may hold what a killed writer of this store left, which this user may not put right: the store is "
         "not opened for writing until " +
         (ownerMay ? "its owner opens it for writing once, or " : "") +
         "an administrator makes the folder this user's own and closed to others (chown, chmod 0700) or puts it "
         "right by hand";
}

// A writer killed between its close's exchanges left its folder, which this
// user may not put right: another user's (a store folder shared by a group;
// a root test gives it to "nobody"), or one open to others in a store
// folder open to others (a mount that shows every mode as 0777). A start
// reads the killed session's copy and moves nothing; a writer never starts
// a session on that copy: it answers kDbfsErrBusy and says in the daily log
// whose the folder is and what puts it right. Once an administrator has
// done that, the next writer puts the update back.
TEST_F(StoreRecovery, AKilledCommitThisUserMayNotPutRightStopsTheWriter) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    bool others;  // another user's (root only); else open to others
  } cases[] = {{"another user's folder", true}, {"a folder open to others on a mount open to all", false}};
  for (const Case& c : cases) {
    if (c.others && !root) continue;
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.others ? 0755 : 0777), 0);
    for (const std::string& folder : SessionFolders()) std::filesystem::remove_all(folder);
    std::remove("client.dbfs");
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile("client.dbfs.new", "update");
    const std::string update = dir.Read("client.dbfs.new");
    const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
    ASSERT_NE(dead, "");
    if (c.others) {
      ASSERT_EQ(::chown(dead.c_str(), kNobody, kNobody), 0);
    } else {
      ASSERT_EQ(::chmod(dead.c_str(), 0777), 0);
    }
    {
      LogCapture log;
      EXPECT_EQ(StoredFile("client.dbfs", "g"), "lost") << "a start reads the killed session's copy";
      EXPECT_EQ(WriterOpens("client.dbfs"), kDbfsErrBusy);
      EXPECT_EQ(log.Messages(),
                std::vector<std::string>{c.others ? Refused(dead, kNobody, "is another user's", true)
                                                  : Refused(dead, ::geteuid(), "is open to others", false)});
    }
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{dead});
    EXPECT_TRUE(dir.Read(dead + "/s") == update) << "the update stays in the folder, byte for byte";
    EXPECT_TRUE(zarns::test::SameFileAt("client.dbfs", dead + "/copy")) << "the killed session's copy at the name";
    if (c.others) {
      ASSERT_EQ(::chown(dead.c_str(), 0, 0), 0);
    } else {
      ASSERT_EQ(::chmod(dead.c_str(), 0700), 0);
    }
    ExpectTheNextWriterWorksOnTheUpdate();
  }
}

// A session folder the writer cannot even open (another user's, closed to
// others) may link the store file only while that file has more links than
// the writer can see: then the writer answers kDbfsErrBusy, else it leaves
// the folder and works; either way the daily log names the folder. Root
// opens every folder, so a root test runs the writer in a child that drops
// to "nobody" (the store and its folder given to it) beside a folder of
// root's; any other user runs it beside a folder of its own made 0000.
TEST_F(StoreRecovery, AFolderTheWriterCannotOpenStopsItOnlyWhereItMayLinkTheStore) {
  const bool root = ::geteuid() == 0;
  const std::string shut = ".zarns-store-shut00";
  const std::string cannot = "could not be opened (" + std::string(std::strerror(EACCES)) + ")";
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "it links the store file" : "the store file has one link");
    std::filesystem::remove_all(shut);
    std::remove("client.dbfs");
    MakeStoreWithFile("client.dbfs", "old");
    MakeSessionFolder(dir, shut);
    dir.Write(shut + "/zarns-session", zarns::test::kSessionMark);
    if (linked) {
      ASSERT_EQ(::link("client.dbfs", (shut + "/copy").c_str()), 0);
    }
    if (root) {
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().filename() == shut) continue;
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
      }
    } else {
      ASSERT_EQ(::chmod(shut.c_str(), 0), 0);
    }
    LogCapture log;
    ASSERT_EQ(::chmod(log.dir().c_str(), 0777), 0);
    const int status = InChild(
        [&] {
          if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 10;
          const int r = WriterOpens("client.dbfs");
          return r == 0 ? 0 : r == kDbfsErrBusy ? 1 : 2;
        },
        20);
    if (!root) ::chmod(shut.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status)) << DescribeStatus(status);
    EXPECT_EQ(WEXITSTATUS(status), linked ? 1 : 0);
    const uid_t owner = root ? 0 : ::geteuid();
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{linked ? Refused(shut, owner, cannot, root)
                                              : "file store client.dbfs: the writer's session folder " + shut + " " +
                                                    cannot + ": it is left as it is"});
    EXPECT_TRUE(Exists(shut + "/zarns-session"));
    if (linked) {
      EXPECT_TRUE(zarns::test::SameFileAt("client.dbfs", shut + "/copy")) << "nothing moved";
    }
  }
}

// A killed commit's folder this user may read but not search (0400: its
// names can be listed, but none looked at or opened) hides its links to the
// store file as a folder it cannot open does: the writer never starts a
// session on the killed session's copy at the name, but answers
// kDbfsErrBusy and names the folder in the daily log. Once the folder may
// be searched again, the next writer puts the update back and works on it.
// Root searches every folder, so a root test runs the writers in children
// dropped to "nobody", the store's folder and all in it given to it.
TEST_F(StoreRecovery, AKilledCommitsFolderTheWriterMayNotSearchStopsIt) {
  const bool root = ::geteuid() == 0;
  MakeStoreWithFile("client.dbfs", "old");
  MakeStoreWithFile("client.dbfs.new", "update");
  const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
  ASSERT_NE(dead, "");
  if (root) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
  ASSERT_EQ(::chmod(dead.c_str(), 0400), 0);
  LogCapture log;
  ASSERT_EQ(::chmod(log.dir().c_str(), 0777), 0);
  // A writer of client.dbfs as the folder's owner, which writes "h" = "next"
  // and closes: exit 0; 1: its open gave kDbfsErrBusy; 2: anything else.
  const auto writer = [root] {
    return InChild(
        [root] {
          if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 10;
          dbfs_store s;
          const int opened = dbfs_open_store(&s, "client.dbfs", 0, 0);
          if (opened != 0) return opened == kDbfsErrBusy ? 1 : 2;
          const bool wrote = dbfs_write_file(&s, "h", "next", 4, 0) == 0;
          return dbfs_close(&s) == 0 && wrote ? 0 : 2;
        },
        20);
  };
  const int refused = writer();
  ASSERT_TRUE(WIFEXITED(refused)) << DescribeStatus(refused);
  EXPECT_EQ(WEXITSTATUS(refused), 1) << "exit 0: it opened the killed session's copy";
  ASSERT_EQ(::chmod(dead.c_str(), 0700), 0);
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{dead});
  EXPECT_TRUE(zarns::test::SameFileAt("client.dbfs", dead + "/copy")) << "nothing moved";
  const int next = writer();
  EXPECT_TRUE(ExitedCleanly(next)) << DescribeStatus(next);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{Refused(dead, root ? kNobody : ::geteuid(),
                                              "could not be opened (" + std::string(std::strerror(EACCES)) + ")",
                                              false),
                                      "file store client.dbfs" + kPutBack}));
}

// A store removed after its writer was killed between its close's
// exchanges: the update the killed close had moved aside came before the
// removal, and goes with it. A start finds nothing to read and moves
// nothing. The next writer of the store, whether it makes it anew
// (kDbfsCreate) or is told it is missing (kDbfsErrOpenConfig), removes the
// dead session's folder and says that the store was removed since; the
// store it makes is its own, which starts and writers after it keep; and
// nothing else beside the store changes.
TEST_F(StoreRecovery, AStoreRemovedAfterAKillTakesTheUpdateAsideWithIt) {
  MakeStoreWithFile("char.dbfs", "char");
  dir.Write("save.dat", "mine");
  const std::string charStore = dir.Read("char.dbfs");
  const std::string missing = "missing " + std::to_string(kDbfsErrNotFound);
  for (const bool create : {true, false}) {
    SCOPED_TRACE(create ? "a writer that makes the store" : "a writer that does not make a missing store");
    for (const std::string& folder : SessionFolders()) std::filesystem::remove_all(folder);
    std::remove("client.dbfs");
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile("client.dbfs.new", "update");
    const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
    ASSERT_NE(dead, "");
    ASSERT_EQ(::unlink("client.dbfs"), 0);
    LogCapture log;
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "store refused " + std::to_string(kDbfsErrOpenConfig));
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{dead}) << "a start moves nothing";
    EXPECT_EQ(log.Messages(), std::vector<std::string>{});
    if (create) {
      EXPECT_EQ(NextWriter("client.dbfs"), 0);
    } else {
      EXPECT_EQ(WriterOpens("client.dbfs"), kDbfsErrOpenConfig);
      EXPECT_FALSE(Exists("client.dbfs")) << "no store made";
    }
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store client.dbfs: a killed writer had moved the store "
                                                       "file aside, and the store was removed since: the file moved "
                                                       "aside goes with the session folder " +
                                                       dead});
    if (create) {
      EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
      EXPECT_EQ(StoredFile("client.dbfs", "f"), missing);
      EXPECT_EQ(StoredFile("client.dbfs", "g"), missing);
      WritableStore later("client.dbfs", 0, 0);
      ASSERT_EQ(later.result(), 0);
      EXPECT_EQ(later.Write("i", "later"), 0);
      later.Close();
      EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
      EXPECT_EQ(StoredFile("client.dbfs", "i"), "later");
    }
    EXPECT_TRUE(dir.Read("char.dbfs") == charStore) << "another store beside it, byte for byte";
    EXPECT_EQ(dir.Read("save.dat"), "mine");
  }
}

// A writer's put-back of a killed commit's update that fails because the
// store's folder may not be written (a read-only mount, EROFS; a folder this
// user may not write into, EACCES or EPERM) answers kDbfsErrOpenConfig, as
// that folder does without a dead session, and not kDbfsErrBusy, which
// would have the host open again in vain; any other failure stays
// kDbfsErrBusy (the next open puts the update back). The failure comes
// through the named-step seam (FailStepForTest): root may write into any
// folder, and a read-only mount needs a mount namespace (see the next test).
TEST_F(StoreRecovery, APutBackTheFolderRefusesIsAConfigurationError) {
  const struct {
    int error;
    int opened;
  } cases[] = {{EROFS, kDbfsErrOpenConfig}, {EACCES, kDbfsErrOpenConfig}, {EPERM, kDbfsErrOpenConfig},
               {EIO, kDbfsErrBusy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    for (const std::string& folder : SessionFolders()) std::filesystem::remove_all(folder);
    std::remove("client.dbfs");
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile("client.dbfs.new", "update");
    const std::string dead = KillBetweenTheExchanges("client.dbfs", "client.dbfs.new");
    ASSERT_NE(dead, "");
    LogCapture log;
    zarns::dbfs::FailStepForTest("dead session: put back", c.error);
    const int opened = WriterOpens("client.dbfs");
    zarns::dbfs::FailStepForTest(nullptr, 0);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store client.dbfs: the file a killed writer had moved "
                                                       "aside into " +
                                                       dead + " could not be put back (" + std::strerror(c.error) +
                                                       ")"});
    EXPECT_TRUE(zarns::test::SameFileAt("client.dbfs", dead + "/copy")) << "nothing moved";
    ASSERT_EQ(NextWriter("client.dbfs"), 0);
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  }
}

// On a real read-only mount, where the test may make one (a child that
// unshares its mounts binds the store's folder read-only over itself), the
// writer's open answers kDbfsErrOpenConfig with a killed commit beside the
// store and without one, and moves nothing. Skipped where no mount
// namespace may be made (not root, say).
TEST_F(StoreRecovery, AReadOnlyMountIsAConfigurationErrorWithADeadSessionOrWithout) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "a killed commit beside the store" : "no dead session");
    for (const std::string& folder : SessionFolders()) std::filesystem::remove_all(folder);
    std::remove("client.dbfs");
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile("client.dbfs.new", "update");
    std::vector<std::string> dead;
    if (killed) {
      ASSERT_NE(KillBetweenTheExchanges("client.dbfs", "client.dbfs.new"), "");
      dead = SessionFolders();
    }
    const std::string folder = dir.path();
    LogCapture log;
    constexpr int kNoMount = 20;
    const int status = InChild(
        [&] {
          if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
              ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
              ::chdir(folder.c_str()) != 0)
            return kNoMount;
          const int r = WriterOpens("client.dbfs");
          return r == kDbfsErrOpenConfig ? 0 : r == kDbfsErrBusy ? 1 : 2;
        },
        20);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "no read-only mount can be made here";
    EXPECT_TRUE(ExitedCleanly(status)) << "exit 1: kDbfsErrBusy; " << DescribeStatus(status);
    EXPECT_EQ(SessionFolders(), dead);
    if (killed) {
      EXPECT_TRUE(zarns::test::SameFileAt("client.dbfs", dead[0] + "/copy")) << "nothing moved";
    } else {
      EXPECT_EQ(StoredFile("client.dbfs", "f"), "old");
    }
  }
}

// The game reads its store through a symbolic link to the store an updater
// writes; a writer of that store is killed between its close's exchanges.
// The start reading through the link puts the update back beside the file
// the link leads to, where the session was made; so does a writer through
// the link (whose close then puts a plain file in the link's place).
TEST_F(StoreRecovery, AStoreReadThroughASymbolicLinkGetsTheUpdateBack) {
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "a writer through the link" : "a start through the link");
    std::filesystem::remove_all(dir / "stores");
    std::filesystem::remove_all(dir / "game");
    dir.Mkdir("stores");
    dir.Mkdir("game");
    ASSERT_EQ(::symlink("../stores/client.dbfs", "game/client.dbfs"), 0);
    {
      zarns::test::ScopedCwd in(dir / "stores");
      MakeStoreWithFile("client.dbfs", "old");
      MakeStoreWithFile("client.dbfs.new", "update");
      ASSERT_NE(KillBetweenTheExchanges("client.dbfs", "client.dbfs.new"), "");
    }
    if (writer) {
      ASSERT_EQ(NextWriter("game/client.dbfs"), 0);
      EXPECT_EQ(StoredFile("game/client.dbfs", "h"), "next");
    }
    EXPECT_EQ(StoredFile("game/client.dbfs", "f"), "update");
    EXPECT_EQ(StoredFile("stores/client.dbfs", "f"), "update");
    EXPECT_EQ(StoredFile("stores/client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
    zarns::test::ScopedCwd in(dir / "stores");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  }
}

// A start looks only at folders of its own store that link the file at its
// name and hold a whole note: a folder with another store's note, and one
// without a note, both linking the store file (as their copy, which a
// writer removes them with), stay as they are; the next writer removes both.
TEST_F(StoreRecovery, AStartActsOnlyOnItsOwnStoresCommits) {
  MakeStoreWithFile("client.dbfs", "old");
  const struct stat store = StatOf("client.dbfs");
  const std::vector<std::string> both{".zarns-store-char00", ".zarns-store-nonote"};
  for (const std::string& folder : both) {
    MakeSessionFolder(dir, folder);
    dir.Write(folder + "/zarns-session", zarns::test::kSessionMark);
    ASSERT_EQ(::link("client.dbfs", (folder + "/s").c_str()), 0);
    ASSERT_EQ(::link("client.dbfs", (folder + "/copy").c_str()), 0);
  }
  dir.Write(".zarns-store-char00/zarns-commit", Note(store, store, "char.dbfs"));
  LogCapture log;
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "old");
  EXPECT_EQ(SessionFolders(), both);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{});
  ASSERT_EQ(NextWriter("client.dbfs"), 0);
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "old");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
}

// A writer killed at every step of a close that meets one update or two
// (the second renamed in while the close gives the name back to the
// first), and the next writer killed at every step of its put-back of the
// update, or of its removal of an update a later store has superseded since
// the kill: the newest store is never lost (it is at the name or in a
// session folder, whole), and once a writer has closed it is at the name
// with that writer's change and no session folder is left.
TEST_F(StoreRecovery, EveryKillWhileGivingTheNameBackKeepsTheNewestStore) {
  struct Stage {
    const char* what;
    bool killTheClose;  // else the next writer's recovery
    int updates;        // renamed in during the close
    bool replaced;      // (recovery) a later store renamed in after the kill
  } stages[] = {
      {"the close, one update", true, 1, false},
      {"the close, two updates", true, 2, false},
      {"the next writer's put-back", false, 1, false},
      {"the next writer's removal of a superseded update", false, 1, true},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.what);
    // The newest store, once the second update has come in (at the close's
    // first give-back: a kill there or before leaves only the first).
    const std::string last = stage.updates == 2 ? "second" : stage.replaced ? "third" : "update";
    bool secondCame = false;
    auto reset = [&] {
      zarns::test::StoreAndUpdate();
      MakeStoreWithFile("second.dbfs", "second");
      MakeStoreWithFile("third.dbfs", "third");
    };
    // A close that meets the updates, with a kill planned (none: it returns).
    auto close = [&](const StepPlan& kill) {
      dbfs_store s;
      if (dbfs_open_store(&s, "client.dbfs", 0, 0) != 0 || dbfs_write_file(&s, "g", "lost", 4, 0) != 0) return 2;
      std::vector<StepPlan> plans{kill, {"exchange", 1, [] { ::rename("client.dbfs.new", "client.dbfs"); }}};
      if (stage.updates == 2) plans.push_back({"exchange back", 1, [] { ::rename("second.dbfs", "client.dbfs"); }});
      StoreSteps steps(plans);
      return dbfs_close(&s) == kDbfsErrBusy ? 0 : 3;
    };
    // What the next writer meets: a kill between the close's exchanges.
    auto killed = [&] {
      if (KillBetweenTheExchanges("client.dbfs", "client.dbfs.new") == "") return false;
      return !stage.replaced || ::rename("third.dbfs", "client.dbfs") == 0;
    };
    // The steps this stage takes, from the close's first exchange on.
    std::vector<std::pair<std::string, int>> steps;
    reset();
    if (stage.killTheClose) {
      StoreSteps record;
      ASSERT_EQ(close(StepPlan{}), 0);
      const auto all = record.Numbered();
      const auto exchange = std::find(all.begin(), all.end(), std::make_pair(std::string("exchange"), 1));
      ASSERT_NE(exchange, all.end());
      steps.assign(exchange + 1, all.end());
    } else {
      ASSERT_TRUE(killed());
      StoreSteps record;
      ASSERT_EQ(NextWriter("client.dbfs"), 0);
      for (const auto& step : record.Numbered())
        if (step.first.rfind("dead session:", 0) == 0 && step.first != "dead session: look") steps.push_back(step);
    }
    ASSERT_FALSE(steps.empty());
    for (const auto& [step, occurrence] : steps) {
      const std::string at = step + " (" + std::to_string(occurrence) + ")";
      SCOPED_TRACE(at);
      reset();
      const std::string newest = stage.updates == 2 && !secondCame ? "update" : last;
      secondCame = secondCame || (step == "exchange back" && occurrence == 1);
      const std::string bytes = dir.Read(newest == "update" ? "client.dbfs.new" : newest + ".dbfs");
      const StepPlan kill{step, occurrence, {}};
      int status;
      if (stage.killTheClose) {
        status = InChild([&] { return close(kill); }, 20);
      } else {
        ASSERT_TRUE(killed());
        status = InChild(
            [&] {
              StoreSteps steps(kill);
              return NextWriter("client.dbfs");
            },
            20);
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: " << DescribeStatus(status);
      bool found = dir.Read("client.dbfs") == bytes;
      for (const std::string& folder : SessionFolders()) found = found || dir.Read(folder + "/s") == bytes;
      EXPECT_TRUE(found) << "the newest store is somewhere, byte for byte";
      const int next = InChild([] { return NextWriter("client.dbfs"); }, 20);
      ASSERT_TRUE(ExitedCleanly(next)) << DescribeStatus(next);
      EXPECT_EQ(StoredFile("client.dbfs", "f"), newest);
      EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
      EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
      EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    }
  }
}

// A close of client.dbfs meets an update at its exchange, and while it
// gives the name back the store is restored from a backup by links (the
// file the session checked, as checked); the writer is killed before it
// gives the name back again. The restored store in the folder came after
// the update: a writer of another store beside it leaves the folder (it is
// client.dbfs's to put right) and says so, and the next writer of
// client.dbfs puts the restored store back and works on it.
TEST_F(StoreRecovery, AStoreRestoredWhileAKilledCloseGaveItsNameBackIsPutBack) {
  MakeStoreWithFile("client.dbfs", "old");
  MakeStoreWithFile("client.dbfs.new", "update");
  MakeStoreWithFile("char.dbfs", "char");
  ASSERT_EQ(::link("client.dbfs", "backup.dbfs"), 0);
  const std::string restored = dir.Read("backup.dbfs");
  const int status = InChild(
      [] {
        dbfs_store s;
        if (dbfs_open_store(&s, "client.dbfs", 0, 0) != 0 || dbfs_write_file(&s, "g", "lost", 4, 0) != 0) return 2;
        StoreSteps steps(std::vector<StepPlan>{{"exchange", 1, [] { ::rename("client.dbfs.new", "client.dbfs"); }},
                                               {"exchange back", 1, [] { ::rename("backup.dbfs", "client.dbfs"); }},
                                               {"link later", 1, {}}});
        dbfs_close(&s);
        return 3;
      },
      20);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << DescribeStatus(status);
  const std::vector<std::string> dead = SessionFolders();
  ASSERT_EQ(dead.size(), 1u);
  ASSERT_TRUE(dir.Read(dead[0] + "/s") == restored) << "the restored store lies in the dead session's folder";
  LogCapture log;
  ASSERT_EQ(NextWriter("char.dbfs"), 0);
  EXPECT_EQ(SessionFolders(), dead);
  EXPECT_TRUE(dir.Read(dead[0] + "/s") == restored);
  ASSERT_EQ(NextWriter("client.dbfs"), 0);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "old");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
  EXPECT_EQ(StoredFile("char.dbfs", "h"), "next");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"file store char.dbfs: the writer's session folder " + dead[0] +
                                                          " holds a file a killed writer of another store moved "
                                                          "aside: it is left as it is",
                                                      "file store client.dbfs" + kPutBack}));
}

// Folders a writer or a start never acts on, whatever their notes say: one
// of another user (another user may plant one in a shared folder; a root
// test gives it to "nobody"), one open to others (neither links the store
// file: see AKilledCommitThisUserMayNotPutRightStopsTheWriter), notes that
// name another file (also one with a link to it in the folder, and an
// earlier writer's whose "s" is its checked file by number in a folder that
// moved a file aside: it came back after that, and is no leftover), a name
// holding '/', and a killed copy known only by its inode number. Every file
// stays byte for byte, every folder stays, and the writer says why in the
// daily log.
TEST_F(StoreRecovery, PlantedFoldersNeverMoveAFile) {
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);  // a folder others may write into, as /tmp
  MakeStoreWithFile("client.dbfs", "old");
  dir.Write("save.dat", "mine");
  dir.Write("sub/save.dat", "mine too");
  dir.Write(".zarns-store-back00/s", "planted");
  const struct stat store = StatOf("client.dbfs"), save = StatOf("save.dat"), back = StatOf(".zarns-store-back00/s");
  struct Planted {
    const char* name;
    bool others;      // made by another user
    int mode;
    std::string note;
    const char* link;  // a second link at "copy" to this file; null: none
    const char* says;
    const char* moved = nullptr;  // a second link at "moved" to this file
  } planted[] = {
      {".zarns-store-other0", true, 0700, Note(store, store, "client.dbfs"), nullptr,
       "is not this user's own, or is open to others"},
      {".zarns-store-open00", false, 0755, Note(store, store, "client.dbfs"), nullptr,
       "is not this user's own, or is open to others"},
      {".zarns-store-save00", false, 0700, Note(save, save, "save.dat"), nullptr,
       "holds a file a killed writer of another store moved aside"},
      {".zarns-store-save01", false, 0700, Note(save, save, "save.dat"), "save.dat",
       "holds a file a killed writer of another store moved aside"},
      {".zarns-store-back00", false, 0700, Note(back, save, "save.dat"), nullptr,
       "holds a file a killed writer of another store moved aside", "save.dat"},
      {".zarns-store-slash0", false, 0700, Note(save, save, "sub/save.dat"), nullptr,
       "holds a commit note no writer wrote"},
      {".zarns-store-numbr0", false, 0700, Note(store, store, "client.dbfs"), nullptr,
       "was left by an earlier version's writer, killed while it committed"},
  };
  std::vector<std::string> said;
  for (const Planted& p : planted) {
    if (p.others && !root) continue;
    MakeSessionFolder(dir, p.name);
    dir.Write(std::string(p.name) + "/zarns-session", zarns::test::kSessionMark);
    dir.Write(std::string(p.name) + "/zarns-commit", p.note);
    dir.Write(std::string(p.name) + "/s", "planted");
    if (p.link) {
      ASSERT_EQ(::link(p.link, (std::string(p.name) + "/copy").c_str()), 0);
    }
    if (p.moved) {
      ASSERT_EQ(::link(p.moved, (std::string(p.name) + "/moved").c_str()), 0);
    }
    ASSERT_EQ(::chmod(p.name, mode_t(p.mode)), 0);
    if (p.others) {
      for (const char* file : {"", "/zarns-session", "/zarns-commit", "/s"})
        ASSERT_EQ(::lchown((std::string(p.name) + file).c_str(), kNobody, kNobody), 0);
    }
    said.push_back("file store client.dbfs: the writer's session folder " + std::string(p.name) + " " + p.says +
                   ": it is left as it is");
  }
  LogCapture log;
  ASSERT_EQ(StoredFile("client.dbfs", "f"), "old") << "a start moves nothing either";
  EXPECT_EQ(log.Messages(), std::vector<std::string>{}) << "and leaves the telling to the next writer";
  ASSERT_EQ(NextWriter("client.dbfs"), 0);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "old");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(dir.Read("save.dat"), "mine");
  EXPECT_EQ(dir.Read("sub/save.dat"), "mine too");
  for (const Planted& p : planted) {
    if (p.others && !root) continue;
    SCOPED_TRACE(p.name);
    EXPECT_EQ(dir.Read(std::string(p.name) + "/s"), "planted");
  }
  std::vector<std::string> lines = log.Messages();
  std::sort(lines.begin(), lines.end());
  std::sort(said.begin(), said.end());
  EXPECT_EQ(lines, said);
}

// Folders named as a session's whose lock is free, in a folder others may
// write into: those a session left (marked, also with what Berkeley DB
// leaves of a new store it was making), and those a session killed while
// making them left (empty, or holding only a mark that is empty or cut
// short), go with the next writer, when they are this user's own and closed
// to others (0700, as a writer makes them); anything else stays as it is
// (also a marked folder holding a file no session makes, or a copy that is
// not its own), and so does a folder whose maker holds its lock.
TEST_F(StoreRecovery, LeftoversOfKilledSessionsGoAndNothingElse) {
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);  // a folder others may write into, as /tmp
  const std::string whole = zarns::test::kSessionMark, longer = whole + "and more";
  struct Folder {
    const char* name;
    const char* mark;   // the mark file's text; null: none
    const char* other;  // another file in it; null: none
    bool held;          // its lock is taken
    bool removed;
    int mode = 0700;
    bool others = false;       // another user's (root only)
    const char* copy = nullptr;  // a second file "copy" (its own, not a link to "s")
  } folders[] = {
      {".zarns-store-empty0", nullptr, nullptr, false, true},
      {".zarns-store-mark00", "", nullptr, false, true},
      {".zarns-store-mark01", "zarns file store wri", nullptr, false, true},
      {".zarns-store-whole0", whole.c_str(), "s", false, true},
      {".zarns-store-whole1", whole.c_str(), "x", false, false},
      // What Berkeley DB leaves of a new store it was making when its
      // writer was killed: the session's own. Names only like them are not.
      {".zarns-store-bdb000", whole.c_str(), "__db.s", false, true},
      {".zarns-store-bdb001", whole.c_str(), "80000001.9fa8b4f8", false, true},
      {".zarns-store-bdb002", whole.c_str(), "__db.t", false, false},
      {".zarns-store-bdb003", whole.c_str(), "80000001.9fa8b4fg", false, false},
      // No note, and a copy that is not "s": something else was put there.
      {".zarns-store-notcp0", whole.c_str(), "s", false, false, 0700, false, "copy"},
      {".zarns-store-open00", whole.c_str(), "s", false, false, 0750},
      {".zarns-store-open01", nullptr, nullptr, false, false, 0707},
      {".zarns-store-other0", whole.c_str(), "s", false, false, 0700, true},
      {".zarns-store-part00", "zarns file", "x", false, false},
      {".zarns-store-nomrk0", nullptr, "x", false, false},
      {".zarns-store-wrong0", "zarns file store writer session, version 9\n", nullptr, false, false},
      {".zarns-store-long00", longer.c_str(), nullptr, false, false},
      {".zarns-store-held00", nullptr, nullptr, true, false},
      {".zarns-store-abc", nullptr, nullptr, false, false},
      {".zarns-store-ABCDEF", nullptr, nullptr, false, false},
  };
  LogCapture log;
  int held = -1;
  for (const Folder& f : folders) {
    if (f.others && !root) continue;
    MakeSessionFolder(dir, f.name);
    if (f.mark) dir.Write(std::string(f.name) + "/zarns-session", f.mark);
    if (f.other) dir.Write(std::string(f.name) + "/" + f.other, "someone's");
    if (f.copy) dir.Write(std::string(f.name) + "/" + f.copy, "another");
    ASSERT_EQ(::chmod(f.name, mode_t(f.mode)), 0);
    if (f.others) {
      ASSERT_EQ(::chown(f.name, kNobody, kNobody), 0);
    }
    if (f.held) {
      held = ::open(f.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
  }
  MakeStoreWithFile("x.dbfs", "x");
  for (const Folder& f : folders) {
    if (f.others && !root) continue;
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
  MakeStoreWithFile("y.dbfs", "y");
  EXPECT_FALSE(Exists(".zarns-store-held00")) << "its maker is gone";
}

}  // namespace
