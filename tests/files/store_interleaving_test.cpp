// Every interleaving of the store writer's protocol at its named steps, from
// a table made of the steps themselves: each library actor (a writer's open,
// a close, a close giving the name back to an update, a writer's and a
// start's put-back of what a writer killed between its exchanges left) has
// its steps recorded once, and is then held at each of them while something
// else happens there: an update renamed in or copied over the name in place,
// a backup by links, a chmod, a kill, a second writer or a start (also after
// an update came in). Two closes meet at every pair of their steps. After
// each case one rule is checked (BrokenRules): the name holds the newest
// store, a close is turned away only for a reason, no session folder
// outlives the next writer, and a start reads only what it may.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "files/dbfs_internal.h"
#include "support/call_elsewhere.h"
#include "support/child_process.h"
#include "support/dbfs_fixture.h"
#include "support/log_capture.h"
#include "support/store_sessions.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"

using zarns::test::CallElsewhere;
using zarns::test::DescribeStatus;
using zarns::test::InChild;
using zarns::test::InTempDir;
using zarns::test::LogCapture;
using zarns::test::ReadFile;
using zarns::test::ReadStored;
using zarns::test::SessionFolders;
using zarns::test::TempDir;

namespace {

using Step = std::pair<std::string, int>;  // a step's name, and which taking of it (from 1)

constexpr char kName[] = "client.dbfs";
// Steps where a call waits (bounded) for something another call holds: the
// other goes first then.
const std::vector<std::string> kBlocking{"exchange lock busy", "dead folder busy"};
// Steps after which another file has the name.
const std::vector<std::string> kNameTaking{"exchange", "exchange back", "dead session: put back", "rename"};

// ---- What happened, in one order ----
//
// who: "update" (what: the store that came in, "old" for the original),
// "kill" (a writer killed between its exchanges), or an actor ("A", "B",
// "S", "final"): "begin", each step it took (after any hold there, so right
// before what it does), "closed <result>", "open failed <result>", "read
// <what>", "killed".
struct Event {
  std::string who, what;
};

std::mutex g_eventsMutex;
std::vector<Event> g_events;
thread_local const char* t_who = nullptr;

// An action an actor takes itself at one of its steps (before any hold
// there).
struct AtStep {
  Step at;
  std::function<void()> act;
};

// Per thread: the steps taken so far, the actor's own actions, and where it
// is killed (in a forked child).
thread_local std::vector<std::string> t_steps;
thread_local std::vector<AtStep> t_plans;
thread_local Step t_kill;

// Runs a call as actor who, from its first step on.
int As(const char* who, std::vector<AtStep> plans, const std::function<int()>& call) {
  t_who = who;
  t_steps.clear();
  t_plans = std::move(plans);
  const int r = call();
  t_who = nullptr;
  t_plans.clear();
  return r;
}

void Note(const std::string& who, const std::string& what) {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  g_events.push_back({who, what});
}

std::vector<Event> Events() {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  return g_events;
}

void OnStep(const char* step) {
  t_steps.emplace_back(step);
  const Step now{step, int(std::count(t_steps.begin(), t_steps.end(), t_steps.back()))};
  for (AtStep& plan : t_plans)
    if (plan.at == now && plan.act) std::exchange(plan.act, {})();
  if (now == t_kill) ::kill(::getpid(), SIGKILL);
  CallElsewhere::NoteStep(step);
  if (t_who) Note(t_who, step);
}

// ---- The stores ----

// What a store holds, told by its files: "f" (an update's "updateN", the
// original's "old"), then "+" and the tag of each session that wrote "h"
// on it (the last one), and " over the killed copy" when it is, or was made
// from, the copy of a killed writer (it wrote "g"): "killed copy" alone.
// "refused" when a read-only open refuses it.
std::string What(const char* store) {
  dbfs_store s;
  if (dbfs_open_store(&s, store, 0, kDbfsReadOnly) != 0) return "refused";
  int f = 0, h = 0, g = 0;
  const std::string fText = ReadStored(&s, "f", &f), hText = ReadStored(&s, "h", &h);
  ReadStored(&s, "g", &g);
  dbfs_close(&s);
  if (g == 0 && h != 0) return "killed copy";
  return (f == 0 ? fText : "no f") + (h == 0 ? "+" + hText : "") + (g == 0 ? " over the killed copy" : "");
}

// The original and three updates, made once (a store's check is slow) and
// copied in for each case.
const TempDir& Templates() {
  static const TempDir* dir = [] {
    auto* d = new TempDir;
    zarns::test::ScopedCwd in(d->path());
    zarns::test::MakeStoreWithFile(kName, "old");
    for (int n = 0; n < 3; ++n) zarns::test::MakeStoreWithFile("update" + std::to_string(n) + ".dbfs", "update" + std::to_string(n));
    return d;
  }();
  return *dir;
}

std::string Update(int n) { return std::string(kName) + ".new" + std::to_string(n); }

// A fresh case: nothing but the original store at the name and the updates
// beside it, and nothing happened yet.
void Fresh() {
  const TempDir& t = Templates();
  for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
  std::filesystem::copy_file(t / kName, kName);
  for (int n = 0; n < 3; ++n) std::filesystem::copy_file(t / ("update" + std::to_string(n) + ".dbfs"), Update(n));
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  g_events.assign(1, Event{"update", "old"});
}

// ---- What happens from outside ----

void RenameIn(int n) {
  EXPECT_EQ(::rename(Update(n).c_str(), kName), 0);
  Note("update", "update" + std::to_string(n));
}

// An update written over the file at the name in place, at the same size
// (no truncation), with a modification time of its own (a second past the
// old one: a coarse file system clock could otherwise give it the old time).
void CopyIn(int n) {
  const std::string bytes = ReadFile(Update(n));
  const int fd = ::open(kName, O_WRONLY | O_CLOEXEC);
  struct stat st{};
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(std::size_t(st.st_size), bytes.size()) << "an update of the store's size";
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  EXPECT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  Note("update", "update" + std::to_string(n));
}

// ---- The actors ----

// A writer session of the store as t_who: opens, writes key = its name,
// closes. beforeClose runs right before the close.
int Session(const std::function<void()>& beforeClose = {}, const char* key = "h") {
  Note(t_who, "begin");
  dbfs_store s;
  const int opened = dbfs_open_store(&s, kName, 0, 0);
  if (opened != 0) {
    Note(t_who, "open failed " + std::to_string(opened));
    return opened;
  }
  const int wrote = dbfs_write_file(&s, key, t_who, std::uint32_t(std::strlen(t_who)), 0);
  if (beforeClose) beforeClose();
  const int closed = dbfs_close(&s);
  Note(t_who, "closed " + std::to_string(wrote != 0 ? wrote : closed));
  return wrote != 0 ? wrote : closed;
}

// A start: a read-only open that reads the store.
int Start() {
  Note(t_who, "begin");
  Note(t_who, "read " + What(kName));
  return 0;
}

// A writer killed between its close's exchanges (its copy, "g" = "lost", at
// the name) while update 0 came in, which lies in its folder now.
void AfterAKill() {
  EXPECT_NE(zarns::test::KillBetweenTheExchanges(kName, Update(0)), "");
  Note("update", "update0");
  Note("kill", "writer");
}


struct Actor {
  const char* name;
  void (*prepare)();
  // Its run; mark() is called right before its close.
  int (*run)(const std::function<void()>& mark);
  // The steps it is held at, of all it took; closeFrom: the first step of
  // the close.
  std::vector<Step> (*held)(const std::vector<Step>& all, std::size_t closeFrom);
  // Where update 0 is renamed in (none: empty): a close meets it right
  // after it looked at the name.
  Step updateAt = {};

  std::vector<AtStep> Plans() const {
    if (updateAt.first.empty()) return {};
    return {{updateAt, [] { RenameIn(0); }}};
  }
};

std::vector<Step> Before(const std::vector<Step>& all, std::size_t i) { return {all.begin(), all.begin() + long(i)}; }
std::vector<Step> From(const std::vector<Step>& all, std::size_t i) { return {all.begin() + long(i), all.end()}; }
std::vector<Step> FromExchange(const std::vector<Step>& all, std::size_t) {
  return From(all, std::size_t(std::find(all.begin(), all.end(), Step{"exchange", 1}) - all.begin()));
}
std::vector<Step> DeadSessionSteps(const std::vector<Step>& all, std::size_t) {
  std::vector<Step> out;
  for (const Step& s : all)
    if (s.first.rfind("dead session:", 0) == 0) out.push_back(s);
  return out;
}
int WriterRun(const std::function<void()>& mark) { return Session(mark); }

const Actor kActors[] = {
    {"open", [] {}, WriterRun, Before},
    {"close", [] {}, WriterRun, From},
    {"give-back", [] {}, WriterRun, FromExchange, {"exchange", 1}},
    {"writer put-back", AfterAKill, WriterRun, DeadSessionSteps},
    {"start put-back", AfterAKill, [](const std::function<void()>&) { return Start(); }, DeadSessionSteps},
};

// Every step an actor takes alone, numbered; and where its close begins.
struct Recorded {
  std::vector<Step> all;
  std::size_t closeFrom = 0;
};

Recorded Record(const Actor& actor, std::vector<AtStep> plans) {
  Fresh();
  actor.prepare();
  Recorded out;
  As("A", std::move(plans), [&] { return actor.run([&] { out.closeFrom = t_steps.size(); }); });
  for (std::size_t i = 0; i < t_steps.size(); ++i)
    out.all.emplace_back(t_steps[i], int(std::count(t_steps.begin(), t_steps.begin() + long(i) + 1, t_steps[i])));
  return out;
}

// ---- The rule ----

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// What the case broke, checked against what happened (events, in order),
// what the name holds after a final writer session, and the session folders
// left then. Empty when it kept the rule:
//   1. the name holds the newest of the updates and of the sessions whose
//      close returned 0 (or that a kill stopped after an exchange that
//      committed it), newest by its update's coming in or its exchange; a
//      session made of what was newest when it copied the store;
//   2. a close gives kDbfsErrBusy only when, during its session, another
//      file took the name (an update, another actor's exchange) or a kill
//      had left work to do;
//   3. no session folder outlives the final writer, whose session succeeds;
//   4. a start reads only the original, an update, a session whose close
//      returned 0, or (documented) the copy of a close between its exchange
//      and its give-back, or of a killed writer before its put-back.
std::vector<std::string> BrokenRules(const std::vector<Event>& events, const std::string& atName,
                                     const std::vector<std::string>& folders) {
  std::vector<std::string> broken;
  std::map<std::string, std::size_t> begin, end;
  std::map<std::string, std::string> result;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.what == "begin") begin[e.who] = i;
    if (StartsWith(e.what, "closed ") || StartsWith(e.what, "open failed ") || e.what == "killed") {
      end[e.who] = i;
      result[e.who] = e.what;
    }
  }
  const auto isActor = [](const Event& e) { return e.who != "update" && e.who != "kill"; };
  // Another file took the name after from and before to (not by who).
  const auto taken = [&](std::size_t from, std::size_t to, const std::string& who) {
    for (std::size_t i = from + 1; i < to && i < events.size(); ++i) {
      const Event& e = events[i];
      if (e.who == "update" ||
          (isActor(e) && e.who != who && std::find(kNameTaking.begin(), kNameTaking.end(), e.what) != kNameTaking.end()))
        return true;
    }
    return false;
  };
  // A killed writer's folder was left at i (no put-back had removed it).
  const auto killLeft = [&](std::size_t i) {
    bool left = false;
    for (std::size_t j = 0; j < i && j < events.size(); ++j) {
      if (events[j].who == "kill" || events[j].what == "killed") left = true;
      if (events[j].what == "dead session: remove folder") left = false;
    }
    return left;
  };
  // 1. (What a session was made of: what "f" the newest then had.)
  std::string newest;
  std::map<std::string, std::string> madeOf;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.who == "update") newest = e.what;
    if (!isActor(e) || e.who == "final") continue;
    if (e.what == "make copy") madeOf[e.who] = newest.substr(0, newest.find('+'));
    if (e.what != "exchange" || !result.count(e.who)) continue;
    const std::string& r = result[e.who];
    if (r == "closed 0" || (r == "killed" && !taken(begin[e.who], i, e.who))) newest = madeOf[e.who] + "+" + e.who;
  }
  if (atName != newest) broken.push_back("1: the name holds " + atName + ", the newest is " + newest);
  // 2.
  for (const auto& [who, r] : result) {
    if (r != "closed " + std::to_string(kDbfsErrBusy)) continue;
    if (!taken(begin[who], end[who], who) && !killLeft(end[who]))
      broken.push_back("2: " + who + "'s close gave kDbfsErrBusy, and nothing took the name");
  }
  // 3.
  if (result["final"] != "closed 0") broken.push_back("3: the final writer's session: " + result["final"]);
  if (!folders.empty()) broken.push_back("3: " + std::to_string(folders.size()) + " session folder(s) left");
  // 4.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (!StartsWith(e.what, "read ")) continue;
    const std::string read = e.what.substr(5);
    const std::size_t plus = read.find('+');
    // (A start binds the file it reads at its open, after its "begin": a
    // killed writer's folder then may be gone by the time it notes its read.)
    const bool killedThen = killLeft(i) || (begin.count(e.who) && killLeft(begin[e.who] + 1));
    bool may = read == "refused" || read == "old" || StartsWith(read, "update") || (read == "killed copy" && killedThen);
    if (plus != std::string::npos && read.find(' ') == std::string::npos) {
      const std::string who = read.substr(plus + 1);
      bool exchanged = false;
      for (std::size_t j = begin[who]; j < i; ++j) exchanged = exchanged || (events[j].who == who && events[j].what == "exchange");
      may = result[who] == "closed 0" || (exchanged && (!end.count(who) || end[who] > i));
    }
    if (!may) broken.push_back("4: " + e.who + " read " + read);
  }
  return broken;
}

// ---- The cases ----

enum class Outside { kRename, kCopy, kLinks, kChmod, kKill, kWriter, kStart, kRenameThenWriter, kRenameThenStart };
const char* const kOutsideNames[] = {"an update renamed in", "an update copied in place", "a backup by links",
                                     "a chmod to its own mode", "a kill", "a writer session", "a start",
                                     "an update renamed in, then a writer session",
                                     "an update renamed in, then a start"};

std::string Describe(const Step& s) { return s.first + " (" + std::to_string(s.second) + ")"; }

// Where a held call got to; when it waits for something `other` holds, the
// other goes first (to its end). "" when it returned.
std::string Reach(CallElsewhere& call, CallElsewhere* other) {
  std::string got = call.ReachedAny(kBlocking);
  if (other && std::find(kBlocking.begin(), kBlocking.end(), got) != kBlocking.end()) {
    other->Go();
    other->Get();
    got = call.ReachedAny({});
  }
  return got;
}

// A second actor's whole run while A is held.
void RunBeside(CallElsewhere& a, const char* who, bool writer) {
  CallElsewhere b([who, writer] { return As(who, {}, [writer] { return writer ? Session() : Start(); }); });
  Reach(b, &a);
  b.Get();
}

class StoreInterleavingThreads : public InTempDir, public ::testing::WithParamInterface<const char*> {
 protected:
  StoreInterleavingThreads() { zarns::dbfs::SetStepHookForTest(&OnStep); }
  ~StoreInterleavingThreads() override { zarns::dbfs::SetStepHookForTest(nullptr); }

  // The final writer, then the rule.
  void Judge(const std::string& what) {
    As("final", {}, [] { return Session({}, "z"); });
    const std::vector<std::string> broken = BrokenRules(Events(), What(kName), SessionFolders());
    ++cases;
    if (broken.empty()) return;
    ++failed;
    std::string all;
    for (const std::string& b : broken) all += "\n  " + b;
    ADD_FAILURE() << what << all;
  }

  // Actor A held at a step while something happens there.
  void Case(const Actor& actor, const Recorded& rec, std::size_t index, Outside outside) {
    const Step& step = rec.all[index];
    const std::string what =
        std::string(actor.name) + " held at " + Describe(step) + ": " + kOutsideNames[int(outside)];
    Fresh();
    actor.prepare();
    if (outside == Outside::kKill) {
      const int status = InChild(
          [&] {
            t_kill = step;
            return As("A", actor.Plans(), [&] { return actor.run([] {}); });
          },
          20);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << ": " << DescribeStatus(status);
      // What it did before, as its recording took it.
      Note("A", "begin");
      for (std::size_t i = 0; i <= index; ++i) {
        if (rec.all[i] == actor.updateAt) Note("update", "update0");
        if (i < index) Note("A", rec.all[i].first);
      }
      Note("A", "killed");
      Judge(what);
      return;
    }
    CallElsewhere a([&actor] { return As("A", actor.Plans(), [&] { return actor.run([] {}); }); }, step.first,
                    step.second);
    if (Reach(a, nullptr) != step.first) {
      ADD_FAILURE() << what << ": A did not get there";
      return;
    }
    switch (outside) {
      case Outside::kRename:
        RenameIn(1);
        break;
      case Outside::kCopy:
        CopyIn(1);
        break;
      case Outside::kLinks:
        EXPECT_EQ(::link(kName, "backup"), 0);
        EXPECT_EQ(::unlink("backup"), 0);
        break;
      case Outside::kChmod: {
        struct stat st{};
        EXPECT_EQ(::stat(kName, &st), 0);
        EXPECT_EQ(::chmod(kName, st.st_mode & 07777), 0);
        break;
      }
      case Outside::kRenameThenWriter:
      case Outside::kRenameThenStart:
        RenameIn(1);
        [[fallthrough]];
      case Outside::kWriter:
      case Outside::kStart:
        RunBeside(a, outside == Outside::kWriter || outside == Outside::kRenameThenWriter ? "B" : "S",
                  outside == Outside::kWriter || outside == Outside::kRenameThenWriter);
        break;
      case Outside::kKill:
        break;
    }
    a.Go();
    a.Get();
    Judge(what);
  }

  // Two closes: A held at a1, an update renamed in, B (which opened it)
  // run to b1; then one moved on to its second step (a2, b2) and the other,
  // then each let go, in the order given.
  void PairCase(const Step& a1, const Step& b1, const Step& a2, const Step& b2, bool bMovesFirst, bool bEndsFirst) {
    const std::string what = "two closes: A at " + Describe(a1) + ", an update renamed in, B at " + Describe(b1) +
                             "; then " + (bMovesFirst ? "B to " + Describe(b2) + ", A to " + Describe(a2)
                                                      : "A to " + Describe(a2) + ", B to " + Describe(b2)) +
                             "; " + (bEndsFirst ? "B" : "A") + " ends first";
    Fresh();
    CallElsewhere a([] { return As("A", {}, [] { return Session(); }); }, a1.first, a1.second);
    if (Reach(a, nullptr) != a1.first) {
      ADD_FAILURE() << what << ": A did not get there";
      return;
    }
    RenameIn(1);
    CallElsewhere b([] { return As("B", {}, [] { return Session(); }); }, b1.first, b1.second);
    Reach(b, &a);
    struct Held {
      CallElsewhere& call;
      CallElsewhere& other;
      Step at;
    } A{a, b, a1}, B{b, a, b1};
    auto move = [](Held& h, const Step& to) {
      if (to == h.at) return;
      h.at = to;
      h.call.HoldAt(to.first, to.second);
      Reach(h.call, &h.other);
    };
    Held& first = bMovesFirst ? B : A;
    Held& second = bMovesFirst ? A : B;
    move(first, bMovesFirst ? b2 : a2);
    move(second, bMovesFirst ? a2 : b2);
    for (Held* h : {bEndsFirst ? &B : &A, bEndsFirst ? &A : &B}) {
      h->call.Go();
      Reach(h->call, &h->other);
      h->call.Get();
    }
    Judge(what);
  }

  LogCapture log;
  int cases = 0, failed = 0;
};

TEST_P(StoreInterleavingThreads, EveryStepMeetsEveryOtherActorAndKeepsTheRule) {
  const std::string shard = GetParam();
  static std::map<std::string, Recorded> recorded;  // (each program records an actor once)
  const auto steps = [&](const Actor& actor, std::vector<AtStep> plans = {}) {
    const std::string key = actor.name + std::to_string(plans.size());
    if (!recorded.count(key)) recorded[key] = Record(actor, std::move(plans));
    return recorded[key];
  };
  if (StartsWith(shard, "two closes")) {
    const Actor& close = kActors[1];
    // A close alone, and one that meets two updates (one right after it
    // looked at the name, one while it gives the name back): every step a
    // close can take.
    const Recorded alone = steps(close);
    const Recorded meeting = steps(close, {{{"exchange", 1}, [] { RenameIn(1); }},
                                           {{"exchange back", 1}, [] { RenameIn(2); }}});
    const std::vector<Step> aloneSteps = From(alone.all, alone.closeFrom);
    const std::vector<Step> all = From(meeting.all, meeting.closeFrom);
    const std::vector<Step> exchanged = FromExchange(all, 0);
    ASSERT_GT(exchanged.size(), 4u) << "the give-back's steps";
    if (shard == "two closes, an update at a step") {
      for (const Step& a : aloneSteps)
        for (const Step& b : all)
          for (const bool bEndsFirst : {false, true}) PairCase(a, b, a, b, false, bEndsFirst);
    } else {
      for (const Step& a : exchanged)
        for (const Step& b : exchanged)
          for (const bool bMovesFirst : {false, true})
            for (const bool bEndsFirst : {false, true})
              PairCase(exchanged.front(), exchanged.front(), a, b, bMovesFirst, bEndsFirst);
    }
  } else {
    const Actor& actor = *std::find_if(std::begin(kActors), std::end(kActors),
                                       [&](const Actor& a) { return shard == a.name; });
    const Recorded rec = steps(actor, actor.Plans());
    const std::vector<Step> held = actor.held(rec.all, rec.closeFrom);
    ASSERT_FALSE(held.empty());
    for (const Step& step : held) {
      const std::size_t index = std::size_t(std::find(rec.all.begin(), rec.all.end(), step) - rec.all.begin());
      for (int o = 0; o <= int(Outside::kRenameThenStart); ++o) Case(actor, rec, index, Outside(o));
    }
  }
  std::printf("%s: %d cases, %d broke the rule\n", shard.c_str(), cases, failed);
}

INSTANTIATE_TEST_SUITE_P(StoreActors, StoreInterleavingThreads,
                         ::testing::Values("open", "close", "give-back", "writer put-back", "start put-back",
                                           "two closes, an update at a step", "two closes, both looked"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
