// Who may change what is at a store's name after a writer was killed
// between its close's two exchanges: only a process that holds the lock of
// the file at the name. A start that puts the killed session's update back
// holds it, so a writer meanwhile is turned away instead of working on the
// killed session's copy; a writer that holds it waits (bounded) for a dead
// folder another process looks at, and puts the update back itself; a start
// that finds it held leaves the work to its holder. A start stays out of
// writers' way: it takes the store file's lock only once it holds a killed
// session's folder of its store, and never waits. Each look at the name
// that an exchange or a rename acts on (a close's, to its last give-back; a
// put-back's; a new store's where the file system cannot rename without
// replacing) is made under the exchange lock, so no two interleave. One
// process is held at a named step while another runs
// (support/call_elsewhere.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/dbfs_internal.h"
#include "files/dbfs_session_folder.h"
#include "support/call_elsewhere.h"
#include "support/dbfs_fixture.h"
#include "support/log_capture.h"
#include "support/store_sessions.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"

using zarns::test::CallElsewhere;
using zarns::test::InTempDir;
using zarns::test::KillBetweenTheExchanges;
using zarns::test::LogCapture;
using zarns::test::MakeStoreWithFile;
using zarns::test::SessionFolders;
using zarns::test::StoredFile;

namespace {

class StoreNameThreads : public InTempDir {
 protected:
  StoreNameThreads() { zarns::dbfs::SetStepHookForTest(&CallElsewhere::NoteStep); }
  ~StoreNameThreads() override {
    zarns::dbfs::SetStepHookForTest(nullptr);
    zarns::dbfs::SetDeadFolderWaitForTest(-1);
    zarns::dbfs::SetFileSystemLacksForTest(0);
    zarns::dbfs::SetCoarseTimesForTest(false);
  }

  // client.dbfs as a writer killed between its close's exchanges leaves it:
  // its copy (with "g" = "lost") at the name, the update in its folder.
  void KillAWriterMeetingAnUpdate() {
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile("client.dbfs.new", "update");
    ASSERT_NE(KillBetweenTheExchanges("client.dbfs", "client.dbfs.new"), "");
  }
};

// A writer of name that writes "h" = text and closes: 0, or the first failure.
int WriteAndClose(const char* name, const char* text) {
  dbfs_store s;
  int r = dbfs_open_store(&s, name, 0, kDbfsCreate);
  if (r != 0) return r;
  r = dbfs_write_file(&s, "h", text, std::uint32_t(std::strlen(text)), 0);
  const int closed = dbfs_close(&s);
  return r != 0 ? r : closed;
}

const std::string kPutBack = "file store client.dbfs: the file a killed writer had moved aside is back at its name";

// A start held right before it puts the update back holds the killed copy's
// lock: a writer opening then is turned away (kDbfsErrBusy) rather than
// starting a session on that copy, whose close would end in the dead folder.
// Once the start is done, a writer works on the update.
TEST_F(StoreNameThreads, AStartPuttingBackHoldsTheStoreAgainstAWriter) {
  KillAWriterMeetingAnUpdate();
  LogCapture log;
  CallElsewhere start([] { return StoredFile("client.dbfs", "f") == "update" ? 0 : 1; }, "dead session: put back");
  ASSERT_TRUE(start.Reached("dead session: put back"));
  {
    CallElsewhere writer([] { return WriteAndClose("client.dbfs", "meanwhile"); });
    EXPECT_EQ(writer.Get(), kDbfsErrBusy);
    const std::vector<std::string> steps = writer.Steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "dead sessions"), 0) << "turned away at the store's lock";
  }
  start.Go();
  EXPECT_EQ(start.Get(), 0) << "the start read the update";
  EXPECT_EQ(WriteAndClose("client.dbfs", "next"), 0);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  EXPECT_EQ(log.Messages(), std::vector<std::string>{kPutBack});
}

// A writer that puts back what a killed close moved aside holds the file it
// put at the name, locked, for its whole session: a second writer opening
// meanwhile is turned away (kDbfsErrBusy) rather than working on that file
// beside it. The first writer's close then commits on the update.
TEST_F(StoreNameThreads, AWriterHoldsTheFileItPutBack) {
  KillAWriterMeetingAnUpdate();
  LogCapture log;
  CallElsewhere first([] { return WriteAndClose("client.dbfs", "first"); }, "make copy");
  ASSERT_TRUE(first.Reached("make copy"));
  {
    CallElsewhere second([] { return WriteAndClose("client.dbfs", "second"); });
    EXPECT_EQ(second.Get(), kDbfsErrBusy);
  }
  first.Go();
  EXPECT_EQ(first.Get(), 0);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "first");
  EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  EXPECT_EQ(log.Messages(), std::vector<std::string>{kPutBack});
}

// A writer of char.dbfs, beside client.dbfs, holds the dead folder while it
// looks at it: a writer of client.dbfs, which holds its store file's lock,
// waits for the folder (bounded) and then puts the update back itself
// before its session; it never works on the killed session's copy. With no
// time to wait it turns away with kDbfsErrBusy and leaves everything as it
// was.
TEST_F(StoreNameThreads, AWriterWaitsForADeadFolderAnotherWriterLooksAt) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waits" : "no time to wait");
    std::remove("client.dbfs");
    KillAWriterMeetingAnUpdate();
    MakeStoreWithFile("char.dbfs", "char");
    const std::vector<std::string> dead = SessionFolders();
    zarns::dbfs::SetDeadFolderWaitForTest(wait ? -1 : 0);
    LogCapture log;
    CallElsewhere other([] { return WriteAndClose("char.dbfs", "char's"); }, "dead session: look");
    ASSERT_TRUE(other.Reached("dead session: look"));
    CallElsewhere client([] { return WriteAndClose("client.dbfs", "next"); });
    EXPECT_TRUE(client.Reached("dead folder busy"));
    if (!wait) {
      EXPECT_EQ(client.Get(), kDbfsErrBusy);
      EXPECT_EQ(SessionFolders(), dead) << "nothing moved";
      EXPECT_EQ(StoredFile("client.dbfs", "g"), "lost");
    }
    other.Go();
    EXPECT_EQ(other.Get(), 0);
    if (!wait) {
      EXPECT_EQ(WriteAndClose("client.dbfs", "next"), 0);
    } else {
      EXPECT_EQ(client.Get(), 0);
    }
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
    EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
    EXPECT_EQ(StoredFile("char.dbfs", "h"), "char's");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    const std::vector<std::string> lines = log.Messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kPutBack), 1);
  }
}

// A writer that holds its store file's lock, stopped before it puts right
// what dead sessions left: a start finds the lock held, leaves the work to
// the writer and reads what the name leads to (the killed session's copy),
// moving nothing. The writer then puts the update back and works on it.
TEST_F(StoreNameThreads, AStartLeavesTheWorkToAWriterThatHoldsTheStore) {
  KillAWriterMeetingAnUpdate();
  const std::vector<std::string> dead = SessionFolders();
  LogCapture log;
  CallElsewhere writer([] { return WriteAndClose("client.dbfs", "next"); }, "dead sessions");
  ASSERT_TRUE(writer.Reached("dead sessions"));
  EXPECT_EQ(StoredFile("client.dbfs", "g"), "lost");
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "old");
  EXPECT_EQ(SessionFolders(), dead);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{});
  writer.Go();
  EXPECT_EQ(writer.Get(), 0);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(StoredFile("client.dbfs", "g"), "missing " + std::to_string(kDbfsErrNotFound));
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  EXPECT_EQ(log.Messages(), std::vector<std::string>{kPutBack});
}

// Two closes at one name: writer A has looked at the store file and holds
// the exchange lock when an update is renamed in and writer B, which opened
// the update, reaches its close. B waits for the lock; A's exchange meets
// the update, gives it back and drops A's session; then B commits on the
// update: the name holds the update with B's changes. With no time to wait,
// B drops its session at once and A still gives the update back. Neither
// close ever exchanges a file the other put at the name.
TEST_F(StoreNameThreads, TwoClosesAtOneNameTakeTurns) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "B waits" : "no time to wait");
    std::remove("client.dbfs");
    MakeStoreWithFile("client.dbfs", "old");
    MakeStoreWithFile("client.dbfs.new", "update");
    zarns::dbfs::SetDeadFolderWaitForTest(wait ? -1 : 0);
    LogCapture log;
    CallElsewhere a([] { return WriteAndClose("client.dbfs", "A"); }, "link copy");
    ASSERT_TRUE(a.Reached("link copy"));
    ASSERT_EQ(std::rename("client.dbfs.new", "client.dbfs"), 0);
    CallElsewhere b([] { return WriteAndClose("client.dbfs", "B"); });
    EXPECT_TRUE(b.Reached("exchange lock busy"));
    if (!wait) {
      EXPECT_EQ(b.Get(), kDbfsErrBusy);
    }
    a.Go();
    EXPECT_EQ(a.Get(), kDbfsErrBusy);
    EXPECT_EQ(b.Get(), wait ? 0 : kDbfsErrBusy);
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
    EXPECT_EQ(StoredFile("client.dbfs", "h"), wait ? "B" : "missing " + std::to_string(kDbfsErrNotFound));
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
    EXPECT_EQ(log.Messages().size(), wait ? 1u : 2u) << "A's close says it dropped its session; B's too, if it did";
  }
}

// A start that finds the store file with a second link and nothing killed
// (a backup made by a hard link) has nothing to do: held while it looks
// through the store's folder, it holds no lock, and a writer opening then
// works and closes as if the start were not there. The start then reads
// what the writer's close put at the name; the backup keeps the old store.
TEST_F(StoreNameThreads, AStartWithNothingKilledNeverTurnsAWriterAway) {
  MakeStoreWithFile("client.dbfs", "old");
  dir.Mkdir("backup");
  ASSERT_EQ(::link("client.dbfs", "backup/client.dbfs"), 0);
  LogCapture log;
  CallElsewhere start([] { return StoredFile("client.dbfs", "h") == "meanwhile" ? 0 : 1; }, "dead sessions");
  ASSERT_TRUE(start.Reached("dead sessions"));
  EXPECT_EQ(WriteAndClose("client.dbfs", "meanwhile"), 0);
  start.Go();
  EXPECT_EQ(start.Get(), 0) << "the start read the writer's store";
  const std::vector<std::string> steps = start.Steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "dead session: lock store"), 0);
  EXPECT_EQ(StoredFile("backup/client.dbfs", "f"), "old");
  EXPECT_EQ(StoredFile("backup/client.dbfs", "h"), "missing " + std::to_string(kDbfsErrNotFound));
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "old");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  EXPECT_EQ(log.Messages(), std::vector<std::string>{});
}

// A writer of char.dbfs holds client.dbfs's dead folder while it looks at
// it: a start of client.dbfs does not wait for the folder (nor take its
// store file's lock), and reads the killed session's copy at once. A writer
// of client.dbfs then finds the store file's lock free, waits for the
// folder itself and puts the update back.
TEST_F(StoreNameThreads, AStartNeverWaitsForADeadFolderAnotherProcessHolds) {
  KillAWriterMeetingAnUpdate();
  MakeStoreWithFile("char.dbfs", "char");
  LogCapture log;
  CallElsewhere other([] { return WriteAndClose("char.dbfs", "char's"); }, "dead session: look");
  ASSERT_TRUE(other.Reached("dead session: look"));
  {
    CallElsewhere start([] { return StoredFile("client.dbfs", "g") == "lost" ? 0 : 1; }, "dead folder busy");
    EXPECT_EQ(start.Get(), 0) << "the start read the killed session's copy without waiting";
    const std::vector<std::string> steps = start.Steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "dead folder busy"), 0);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "dead session: lock store"), 0);
  }
  CallElsewhere client([] { return WriteAndClose("client.dbfs", "next"); });
  EXPECT_TRUE(client.Reached("dead folder busy")) << "the writer has the store file's lock and waits for the folder";
  other.Go();
  EXPECT_EQ(other.Get(), 0);
  EXPECT_EQ(client.Get(), 0);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  const std::vector<std::string> lines = log.Messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kPutBack), 1);
}

// A start takes the dead folder's lock first and the store file's lock
// after it, both at once: held between the two, it holds the folder; a
// writer then takes the store file's lock, so the start lets go of the
// folder, moves nothing and reads the killed session's copy, and the
// writer puts the update back.
TEST_F(StoreNameThreads, AStartThatFindsTheStoreHeldLetsGoOfTheFolder) {
  KillAWriterMeetingAnUpdate();
  const std::vector<std::string> dead = SessionFolders();
  LogCapture log;
  CallElsewhere start([] { return StoredFile("client.dbfs", "g") == "lost" ? 0 : 1; }, "dead session: lock store");
  ASSERT_TRUE(start.Reached("dead session: lock store"));
  CallElsewhere writer([] { return WriteAndClose("client.dbfs", "next"); }, "dead sessions");
  ASSERT_TRUE(writer.Reached("dead sessions")) << "the store file's lock was free";
  start.Go();
  EXPECT_EQ(start.Get(), 0);
  const std::vector<std::string> steps = start.Steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "dead session: put back"), 0);
  EXPECT_EQ(SessionFolders(), dead);
  writer.Go();
  EXPECT_EQ(writer.Get(), 0);
  const std::vector<std::string> wrote = writer.Steps();
  EXPECT_EQ(std::count(wrote.begin(), wrote.end(), "dead folder busy"), 0) << "the folder was let go";
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  EXPECT_EQ(log.Messages(), std::vector<std::string>{kPutBack});
}

// Closes that meet at the name on a file system without RENAME_NOREPLACE and
// hard links (vfat), where a close looks at the name and then renames, and
// a new store is made so too: each looks and renames under the exchange
// lock, so neither renames over a store the other put at the name after its
// look. A writer of the store, held between its close's look and its rename
// (the store file removed by the user right after that look): a writer
// making the store anew waits for it, then finds its store at the name and
// gives kDbfsErrBusy, and the store keeps the first writer's changes. Two
// writers making the store, held at the exchange lock and let go together:
// one makes it and the other gives kDbfsErrBusy, whichever comes first.
TEST_F(StoreNameThreads, OnVfatANewStoreNeverRenamesOverAStoreThatCameAfterItsLook) {
  zarns::dbfs::SetFileSystemLacksForTest(zarns::dbfs::kLackNoReplace | zarns::dbfs::kLackHardLinks);
  {
    SCOPED_TRACE("a close of the store held between its look and its rename");
    MakeStoreWithFile("client.dbfs", "old");
    CallElsewhere closing([] { return WriteAndClose("client.dbfs", "closing"); }, "rename");
    ASSERT_TRUE(closing.Reached("rename"));
    ASSERT_EQ(::unlink("client.dbfs"), 0);
    CallElsewhere making([] { return WriteAndClose("client.dbfs", "made"); });
    EXPECT_TRUE(making.Reached("exchange lock busy")) << "the new store's look waits for the close's rename";
    closing.Go();
    EXPECT_EQ(closing.Get(), 0);
    EXPECT_EQ(making.Get(), kDbfsErrBusy) << "another writer's store took the name before its look";
    EXPECT_EQ(StoredFile("client.dbfs", "f"), "old");
    EXPECT_EQ(StoredFile("client.dbfs", "h"), "closing");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("two new stores let go together at the exchange lock");
    ASSERT_EQ(::unlink("client.dbfs"), 0);
    CallElsewhere a([] { return WriteAndClose("client.dbfs", "A"); }, "exchange lock");
    CallElsewhere b([] { return WriteAndClose("client.dbfs", "B"); }, "exchange lock");
    ASSERT_TRUE(a.Reached("exchange lock"));
    ASSERT_TRUE(b.Reached("exchange lock"));
    a.Go();
    b.Go();
    const int ra = a.Get(), rb = b.Get();
    EXPECT_TRUE((ra == 0 && rb == kDbfsErrBusy) || (ra == kDbfsErrBusy && rb == 0)) << ra << ", " << rb;
    EXPECT_EQ(StoredFile("client.dbfs", "h"), ra == 0 ? "A" : "B");
    EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  }
}

// The one exception to the exchange lock, seen from the writer it is for:
// an update renamed in between close A's look and its exchange, which
// writer B opened. B's close comes while A's exchange has the update aside:
// B waits for the exchange lock until A has given the update back (A holds
// it from its look to its last give-back), and then commits on it. The name
// holds the update with B's changes; A gives kDbfsErrBusy.
TEST_F(StoreNameThreads, AWriterOfAnUpdateAClosesExchangeMovedAsideCommitsOnIt) {
  MakeStoreWithFile("client.dbfs", "old");
  MakeStoreWithFile("client.dbfs.new", "update");
  LogCapture log;
  CallElsewhere a([] { return WriteAndClose("client.dbfs", "A"); }, "exchange");
  ASSERT_TRUE(a.Reached("exchange"));
  ASSERT_EQ(std::rename("client.dbfs.new", "client.dbfs"), 0);
  CallElsewhere b([] { return WriteAndClose("client.dbfs", "B"); }, "exchange lock");
  ASSERT_TRUE(b.Reached("exchange lock"));
  a.HoldAt("link moved", 1);
  ASSERT_EQ(a.ReachedAny({}), "link moved") << "A's exchange has moved the update aside";
  b.HoldAt("exchange lock busy", 1);
  EXPECT_EQ(b.ReachedAny({}), "exchange lock busy") << "B waits while A has not given the update back";
  a.Go();
  EXPECT_EQ(a.Get(), kDbfsErrBusy);
  b.Go();
  EXPECT_EQ(b.Get(), 0) << "B commits on the update it opened";
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "update");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "B");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store client.dbfs was replaced during a writer session: "
                                                     "the file now at its name is kept and the session's changes "
                                                     "are dropped"});
}

// A start that puts back what a killed close moved aside holds the exchange
// lock from its look at the name to its last exchange. Held right before
// its exchange, an update is renamed in and a writer opens it: the
// writer's close waits for the put-back (never commits while an exchange
// made on an earlier look may still move the name), whose exchange moves
// that update aside; the writer holds it, so it stays aside, and the close
// then finds another file at the name and gives kDbfsErrBusy. The next start
// puts the update back, and the next writer works on it.
TEST_F(StoreNameThreads, AWriterOfAnUpdateWaitsForAStartPuttingBack) {
  MakeStoreWithFile("second.dbfs", "second");
  KillAWriterMeetingAnUpdate();
  const std::string missing = "missing " + std::to_string(kDbfsErrNotFound);
  CallElsewhere start([missing] { return StoredFile("client.dbfs", "g") == missing ? 0 : 1; },
                      "dead session: put back");
  ASSERT_TRUE(start.Reached("dead session: put back"));
  ASSERT_EQ(std::rename("second.dbfs", "client.dbfs"), 0);
  CallElsewhere writer([] { return WriteAndClose("client.dbfs", "B"); }, "sync folder");
  EXPECT_EQ(writer.ReachedAny({"exchange lock busy"}), "exchange lock busy")
      << "the close waits for the put-back (held at \"sync folder\": it committed meanwhile)";
  start.Go();
  EXPECT_EQ(start.Get(), 0) << "the start read no killed session's copy";
  writer.Go();
  EXPECT_EQ(writer.Get(), kDbfsErrBusy) << "the put-back moved its update aside";
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "second");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), missing);
  EXPECT_EQ(WriteAndClose("client.dbfs", "next"), 0);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "second");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(StoredFile("client.dbfs", "g"), missing);
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

// Where the file system's times are coarse (FAT), a close's give-back reads
// what the name holds as it looks at it, to sum it. An update renamed in
// between the close's look and its exchange is to be given back; a second
// update renamed in while the give-back reads the name is newer still, and
// the give-back never exchanges it out for the older one (the name must
// still hold the close's own copy): a start meanwhile reads the second
// update. The close judges again, finds the second update later than all it
// holds, and gives kDbfsErrBusy saying that the store was replaced; its
// folder goes with the first update, and the next writer works on the
// second update.
TEST_F(StoreNameThreads, AGiveBackNeverExchangesOutAnUpdateThatCameDuringItsLook) {
  MakeStoreWithFile("client.dbfs", "old");
  MakeStoreWithFile("client.dbfs.new", "update");
  MakeStoreWithFile("second.dbfs", "second");
  LogCapture log;
  zarns::dbfs::SetCoarseTimesForTest(true);
  CallElsewhere a([] { return WriteAndClose("client.dbfs", "A"); }, "exchange");
  ASSERT_TRUE(a.Reached("exchange"));
  ASSERT_EQ(std::rename("client.dbfs.new", "client.dbfs"), 0);
  a.HoldAt("sum noted", 1);
  ASSERT_EQ(a.ReachedAny({}), "sum noted") << "the give-back reads the close's copy at the name";
  ASSERT_EQ(std::rename("second.dbfs", "client.dbfs"), 0);
  a.HoldAt("link later", 1);  // a second round of the give-back, if any
  a.ReachedAny({});
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "second") << "a start meanwhile reads the newest update";
  a.Go();
  EXPECT_EQ(a.Get(), kDbfsErrBusy);
  zarns::dbfs::SetCoarseTimesForTest(false);
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{}) << "nothing the close holds is later than the name";
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"file store client.dbfs was replaced during a writer session: "
                                                     "the file now at its name is kept and the session's changes "
                                                     "are dropped"});
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "second");
  EXPECT_EQ(WriteAndClose("client.dbfs", "next"), 0);
  EXPECT_EQ(StoredFile("client.dbfs", "f"), "second");
  EXPECT_EQ(StoredFile("client.dbfs", "h"), "next");
  EXPECT_EQ(SessionFolders(), std::vector<std::string>{});
}

}  // namespace
