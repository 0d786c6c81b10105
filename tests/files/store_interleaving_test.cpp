// Every interleaving of the store writer's protocol at its named steps, made
// of the steps themselves. Each library actor (a writer's open, a close, a
// close giving the name back to an update, a writer's and a start's put-back
// of what a writer killed between its exchanges left) is held at each step
// it takes while something else happens there: an update renamed in or
// copied over the name in place, a backup by links, a chmod, a kill, a
// second writer or a start (also after an update came in). Two closes meet
// at every pair of steps where both can be held: after an update came in at
// a step of the first, and while the first gives the name back to it.
//
// A case is a script: each call moved to a step where it is held, or to its
// end, and what happens from outside in between. Where a call can be held
// next is rehearsed first (the script so far, then that call let go): the
// steps it takes there, up to any wait for a lock the other call holds (a
// busy step). A call that goes on to such a wait is scripted to wait: the
// other ends first, then it runs, and the case is counted as excluded by the
// lock, not as an interleaving tried. Each case asserts that every call got
// to every hold of its script and waited exactly where the script says; then
// one rule is checked (BrokenRules): the name holds the newest store, a close
// is turned away only for a reason, no session folder outlives the next
// writer, and a start reads only what it may.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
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
// Steps where a call begins to wait (bounded) for a lock another call holds.
const std::vector<std::string> kBlocking{"exchange lock busy", "dead folder busy"};
// Steps after which another file has the name.
const std::vector<std::string> kNameTaking{"exchange", "exchange back", "dead session: put back", "rename"};

bool IsBlocking(const std::string& step) { return std::find(kBlocking.begin(), kBlocking.end(), step) != kBlocking.end(); }
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
std::string StepText(const Step& s) { return s.first + " (" + std::to_string(s.second) + ")"; }

std::vector<Step> Numbered(const std::vector<std::string>& steps) {
  std::vector<Step> out;
  std::map<std::string, int> seen;
  for (const std::string& s : steps) out.emplace_back(s, ++seen[s]);
  return out;
}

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

// ---- Waits ----
//
// A call that finds a lock held (its busy step) is kept there, before it
// starts waiting, until the test has let the call holding the lock run to
// its end: whatever that call does after it lets go, the waiting one takes
// the lock only then, in every run.
struct Waiters {
  std::mutex m;
  std::condition_variable cv;
  bool letOn = false;
};
Waiters g_waiters;

void LetWaitersOn(bool on) {
  std::lock_guard<std::mutex> lock(g_waiters.m);
  g_waiters.letOn = on;
  g_waiters.cv.notify_all();
}

void AwaitTheHolderEnded() {
  std::unique_lock<std::mutex> lock(g_waiters.m);
  if (!g_waiters.cv.wait_for(lock, zarns::test::kLongestWait, [] { return g_waiters.letOn; }))
    ADD_FAILURE() << (t_who ? t_who : "a call") << " waited for a lock and was never let on";
}

void OnStep(const char* step) {
  t_steps.emplace_back(step);
  const Step now{step, int(std::count(t_steps.begin(), t_steps.end(), t_steps.back()))};
  for (AtStep& plan : t_plans)
    if (plan.at == now && plan.act) std::exchange(plan.act, {})();
  if (now == t_kill) ::kill(::getpid(), SIGKILL);
  CallElsewhere::NoteStep(step);
  if (t_who) Note(t_who, step);
  if (IsBlocking(step)) AwaitTheHolderEnded();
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
// beside it, nothing happened yet, and no call let on from a wait.
void Fresh() {
  const TempDir& t = Templates();
  for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
  std::filesystem::copy_file(t / kName, kName);
  for (int n = 0; n < 3; ++n) std::filesystem::copy_file(t / ("update" + std::to_string(n) + ".dbfs"), Update(n));
  LetWaitersOn(false);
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

enum class Outside { kRename, kCopy, kLinks, kChmod };
const char* const kOutsideNames[] = {"an update renamed in", "an update copied in place", "a backup by links",
                                     "a chmod to its own mode"};

void Happen(Outside outside) {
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
  }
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
    if (StartsWith(s.first, "dead session:")) out.push_back(s);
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
const Actor& kClose = kActors[1];

// ---- The rule ----

// What the case broke, checked against what happened (events, in order),
// what the name holds after a final writer session, and the session folders
// left then. Empty when it kept the rule:
//   1. the name holds the newest of the updates and of the sessions whose
//      close returned 0 (or that a kill stopped after an exchange that
//      committed it), newest by its update's coming in or its exchange; a
//      session made of what was newest when it copied the store;
//   2. a close gives kDbfsErrBusy only when, during its session, another
//      file took the name (an update, another actor's exchange that stayed)
//      or a kill had left work to do. An exchange that its own give-back
//      undid (the name given back with nothing else taking it in between)
//      is no reason: from before that exchange to after its give-back the
//      exchange lock keeps every other close from looking at the name;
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
  const auto takesName = [&](const Event& e) {
    return e.who == "update" ||
           (isActor(e) && std::find(kNameTaking.begin(), kNameTaking.end(), e.what) != kNameTaking.end());
  };
  // The events of exchanges that their own give-back undid: the exchange,
  // and its give-back's up to the last, with no other taking between.
  std::vector<bool> undone(events.size(), false);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!isActor(events[i]) || events[i].what != "exchange") continue;
    const std::string& who = events[i].who;
    std::size_t last = i;
    for (std::size_t j = i + 1; j < events.size(); ++j)
      if (events[j].who == who && events[j].what == "exchange back") last = j;
    bool untouched = last > i;
    for (std::size_t j = i + 1; untouched && j < last; ++j) untouched = events[j].who == who || !takesName(events[j]);
    for (std::size_t j = i; untouched && j <= last; ++j)
      if (events[j].who == who && takesName(events[j])) undone[j] = true;
  }
  // Another file took the name after from and before to (not by who).
  const auto taken = [&](std::size_t from, std::size_t to, const std::string& who) {
    for (std::size_t i = from + 1; i < to && i < events.size(); ++i)
      if (events[i].who != who && takesName(events[i]) && !undone[i]) return true;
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

// ---- Scripts ----

// A call moved on: A (0, the actor) or B (1, a writer or a start).
struct Move {
  int who;
  Step to;              // where it is held next; no name: it runs to its end
  std::string waitsAt;  // the busy step where it finds the other's lock held
                        // (the other then runs to its end first)
};
using Item = std::variant<Move, Outside>;

// What a case does, in order.
struct Script {
  const Actor* actor;
  bool secondWrites;     // B: a writer session, else a start
  const char* names[2];  // how the case's name calls A and B
  std::string title;
  std::vector<Item> items;

  Script Then(Item item) const {
    Script s = *this;
    s.items.push_back(std::move(item));
    return s;
  }
  bool Excluded() const {
    return std::any_of(items.begin(), items.end(), [](const Item& i) {
      return std::holds_alternative<Move>(i) && !std::get<Move>(i).waitsAt.empty();
    });
  }
  std::string Describe() const {
    std::string out;
    bool started[2] = {false, false};
    for (const Item& item : items) {
      out += out.empty() ? "" : ", ";
      if (const auto* o = std::get_if<Outside>(&item)) {
        out += kOutsideNames[int(*o)];
        continue;
      }
      const Move& m = std::get<Move>(item);
      const std::string who = names[m.who];
      if (!m.to.first.empty()) out += who + (started[m.who] ? " on to " : " at ") + StepText(m.to);
      else out += who + (started[m.who] ? " to its end" : " runs");
      if (!m.waitsAt.empty()) out += std::string(" (waits at ") + m.waitsAt + " until " + names[1 - m.who] + " ended)";
      started[m.who] = true;
    }
    return title + out;
  }
};

Script Alone(const Actor& actor) { return {&actor, true, {actor.name, "a writer session"}, "", {}}; }
Script TwoCloses() { return {&kClose, true, {"A", "B"}, "two closes: ", {}}; }
Move HeldAt(int who, const Step& at) { return {who, at, ""}; }
Move ToItsEnd(int who, std::string waitsAt = "") { return {who, {}, std::move(waitsAt)}; }

// How a call went on when it was let go, the other held where it was: each
// step it took, from its start; where it was let go; where it found the
// other's lock held (waitedAt: the busy step; steps.size() when nowhere);
// and where its close began.
struct Rehearsal {
  std::vector<Step> steps;
  std::size_t from = 0, waitedAt = 0, closeFrom = 0;

  std::string Waited() const { return waitedAt < steps.size() ? steps[waitedAt].first : ""; }
  // Where it can be held next: each step it took on its way before any wait.
  std::vector<Step> Ahead() const { return {steps.begin() + long(from), steps.begin() + long(waitedAt)}; }
  // Of those, its close's.
  std::vector<Step> CloseAhead() const {
    return {steps.begin() + long(std::max(from, std::min(closeFrom, waitedAt))), steps.begin() + long(waitedAt)};
  }
};

std::function<int()> Body(const Script& s, int who, const std::shared_ptr<std::size_t>& closeFrom) {
  const auto mark = [closeFrom] { *closeFrom = t_steps.size(); };
  if (who == 0) {
    const Actor* actor = s.actor;
    return [actor, mark] { return As("A", actor->Plans(), [&] { return actor->run(mark); }); };
  }
  if (s.secondWrites) return [mark] { return As("B", {}, [&] { return Session(mark); }); };
  return [] { return As("S", {}, [] { return Start(); }); };
}

// Plays a script from a fresh case: what went otherwise than it says (empty
// when nothing). Rehearsing (rehearsal given), its last move, to an end, is
// played as it comes and recorded there.
std::string Play(const Script& s, Rehearsal* rehearsal) {
  Fresh();
  s.actor->prepare();
  std::unique_ptr<CallElsewhere> calls[2];
  // (Where a close began; past every step while it has not.)
  const std::shared_ptr<std::size_t> closeFrom[2] = {std::make_shared<std::size_t>(std::size_t(-1)),
                                                    std::make_shared<std::size_t>(std::size_t(-1))};
  std::string trouble;
  const auto fail = [&trouble](const std::string& what) { trouble += (trouble.empty() ? "" : "; ") + what; };
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    if (const auto* o = std::get_if<Outside>(&s.items[i])) {
      Happen(*o);
      continue;
    }
    const Move& m = std::get<Move>(s.items[i]);
    const bool asItComes = rehearsal && i + 1 == s.items.size();
    std::unique_ptr<CallElsewhere>& call = calls[m.who];
    std::unique_ptr<CallElsewhere>& other = calls[1 - m.who];
    const std::string who = s.names[m.who], otherName = s.names[1 - m.who];
    std::size_t from = 0;
    if (!call) {
      call = std::make_unique<CallElsewhere>(Body(s, m.who, closeFrom[m.who]), m.to.first, m.to.second);
    } else {
      from = call->Steps().size();
      call->HoldAt(m.to.first, m.to.second);
    }
    std::string got = call->ReachedAny(kBlocking);
    std::string waited;
    if (IsBlocking(got)) {
      waited = got;
      if (!other) {
        fail(who + " waited at " + got + " with no other call");
      } else {
        other->Go();
        if (other->Get() == CallElsewhere::kStillRunning) fail(otherName + " did not end while " + who + " waited");
      }
      LetWaitersOn(true);
      got = call->ReachedAny({});
    }
    if (!asItComes && waited != m.waitsAt)
      fail(waited.empty() ? who + " did not wait at " + m.waitsAt
                          : who + " waited at " + waited + (m.waitsAt.empty() ? "" : ", not at " + m.waitsAt));
    if (got != m.to.first) fail(who + (m.to.first.empty() ? " did not end" : " did not get to " + StepText(m.to)));
    if (m.to.first.empty() && call->Get() == CallElsewhere::kStillRunning) fail(who + " still runs");
    if (asItComes) {
      rehearsal->steps = Numbered(call->Steps());
      rehearsal->from = from;
      rehearsal->closeFrom = *closeFrom[m.who];
      rehearsal->waitedAt = from;
      while (rehearsal->waitedAt < rehearsal->steps.size() && !IsBlocking(rehearsal->steps[rehearsal->waitedAt].first))
        ++rehearsal->waitedAt;
    }
  }
  LetWaitersOn(true);  // (a call a rehearsal left held ends on its own)
  return trouble;
}

// A script played with its last move as it comes; each script once in a
// program.
Rehearsal Rehearse(const Script& s) {
  static std::map<std::string, Rehearsal> rehearsed;
  const std::string key = std::string(s.actor->name) + (s.secondWrites ? "" : " with a start") + ": " + s.Describe();
  const auto found = rehearsed.find(key);
  if (found != rehearsed.end()) return found->second;
  Rehearsal r;
  const std::string trouble = Play(s, &r);
  if (!trouble.empty()) ADD_FAILURE() << "rehearsing " << key << ": " << trouble;
  return rehearsed[key] = r;
}

// ---- The cases ----

// Where a second call comes in, beside an actor held at a step.
struct Second {
  const char* name;
  bool writes, afterAnUpdate;
};
const Second kSeconds[] = {{"a writer session", true, false},
                           {"a start", false, false},
                           {"a writer session", true, true},
                           {"a start", false, true}};

class StoreInterleavingThreads : public InTempDir, public ::testing::WithParamInterface<const char*> {
 protected:
  StoreInterleavingThreads() { zarns::dbfs::SetStepHookForTest(&OnStep); }
  ~StoreInterleavingThreads() override { zarns::dbfs::SetStepHookForTest(nullptr); }

  // The final writer, then the rule.
  void Judge(const std::string& what) {
    LetWaitersOn(true);
    As("final", {}, [] { return Session({}, "z"); });
    const std::vector<std::string> broken = BrokenRules(Events(), What(kName), SessionFolders());
    if (broken.empty()) return;
    ++broke;
    std::string all;
    for (const std::string& b : broken) all += "\n  " + b;
    ADD_FAILURE() << what << all;
  }

  // Plays a case and judges it: excluded by the lock when one of its calls
  // waits for the other's.
  void Case(const Script& s) {
    const std::string what = s.Describe();
    const std::string trouble = Play(s, nullptr);
    ++(s.Excluded() ? excluded : tried);
    if (!trouble.empty()) {
      ++offScript;
      ADD_FAILURE() << what << ": " << trouble;
    }
    Judge(what);
  }

  // Both calls held, `last` the one held last, whose going on from there
  // was rehearsed (r): each runs to its end first in turn.
  void Ends(const Script& s, int last, const Rehearsal& r) {
    const int other = 1 - last;
    Case(s.Then(ToItsEnd(last, r.Waited())).Then(ToItsEnd(other)));
    const Rehearsal o = Rehearse(s.Then(ToItsEnd(other)));
    Case(s.Then(ToItsEnd(other, o.Waited())).Then(ToItsEnd(last)));
  }

  // The actor killed at a step, in a forked child; then what it did before,
  // as its rehearsal took it.
  void Killed(const Actor& actor, const Rehearsal& alone, const Step& step) {
    const std::string what = std::string(actor.name) + " killed at " + StepText(step);
    Fresh();
    actor.prepare();
    const int status = InChild(
        [&] {
          t_kill = step;
          return As("A", actor.Plans(), [&] { return actor.run([] {}); });
        },
        20);
    ++tried;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      ++offScript;
      ADD_FAILURE() << what << ": " << DescribeStatus(status);
    }
    Note("A", "begin");
    for (const Step& s : alone.steps) {
      if (s == actor.updateAt) Note("update", "update0");
      if (s == step) break;
      Note("A", s.first);
    }
    Note("A", "killed");
    Judge(what);
  }

  // The actor held at each of its steps while each outside action, a kill
  // and each second call happens there.
  void OneActor(const Actor& actor) {
    const Rehearsal alone = Rehearse(Alone(actor).Then(ToItsEnd(0)));
    const std::vector<Step> held = actor.held(alone.steps, alone.closeFrom);
    ASSERT_FALSE(held.empty());
    for (const Step& step : held) {
      const Script at = Alone(actor).Then(HeldAt(0, step));
      for (const Outside o : {Outside::kRename, Outside::kCopy, Outside::kLinks, Outside::kChmod})
        Case(at.Then(o).Then(ToItsEnd(0)));
      Killed(actor, alone, step);
      for (const Second& second : kSeconds) {
        Script beside = at;
        beside.secondWrites = second.writes;
        beside.names[1] = second.name;
        if (second.afterAnUpdate) beside = beside.Then(Outside::kRename);
        const Rehearsal r = Rehearse(beside.Then(ToItsEnd(1)));
        Case(beside.Then(ToItsEnd(1, r.Waited())).Then(ToItsEnd(0)));
      }
    }
  }

  // A held at each step of its close, an update renamed in, and B, a
  // writer of that update, at each step of its close it gets to there.
  void AnUpdateAtAStep() {
    const Rehearsal a = Rehearse(TwoCloses().Then(ToItsEnd(0)));
    ASSERT_GT(a.CloseAhead().size(), 4u);
    for (const Step& atA : a.CloseAhead()) {
      const Script updated = TwoCloses().Then(HeldAt(0, atA)).Then(Outside::kRename);
      const Rehearsal b = Rehearse(updated.Then(ToItsEnd(1)));
      const std::vector<Step> steps = b.CloseAhead();
      // (Where B waits before its close, the lock rules out every hold of it.)
      if (steps.empty()) Case(updated.Then(ToItsEnd(1, b.Waited())).Then(ToItsEnd(0)));
      for (const Step& atB : steps) Ends(updated.Then(HeldAt(1, atB)), 1, b);
    }
  }

  // A held after it looked at the name (at its exchange), an update renamed
  // in, which A's exchange then moves aside and its give-back puts back;
  // B, a writer of that update: B at each step it gets to, then A at its
  // exchange and each step after (inside its give-back and beyond), or A
  // there first, then B at each step it gets to.
  void OneGivesBack() {
    const Step exchange{"exchange", 1};
    const Script looked = TwoCloses().Then(HeldAt(0, exchange)).Then(Outside::kRename);
    const Rehearsal b = Rehearse(looked.Then(ToItsEnd(1)));
    ASSERT_FALSE(b.Ahead().empty());
    for (const Step& atB : b.Ahead()) {
      const Script opened = looked.Then(HeldAt(1, atB));
      const Rehearsal a = Rehearse(opened.Then(ToItsEnd(0)));
      ASSERT_GT(a.Ahead().size(), 2u) << "the give-back's steps";
      Ends(opened, 0, a);
      for (const Step& atA : a.Ahead()) Ends(opened.Then(HeldAt(0, atA)), 0, a);
    }
    const Rehearsal a = Rehearse(looked.Then(ToItsEnd(0)));
    for (const Step& atA : a.Ahead()) {
      const Script on = looked.Then(HeldAt(0, atA));
      const Rehearsal late = Rehearse(on.Then(ToItsEnd(1)));
      if (late.Ahead().empty()) Case(on.Then(ToItsEnd(1, late.Waited())).Then(ToItsEnd(0)));
      for (const Step& atB : late.Ahead()) Ends(on.Then(HeldAt(1, atB)), 1, late);
    }
  }

  // Both closes looked at the name (held at their exchange), the update
  // renamed in between. Where B gets there beside A, each goes on to each
  // step of its exchange and give-back in turn, the other held there, then
  // both end in either order; where B waits for the lock on its way, the
  // lock rules the pairing out, and that is its one case.
  void BothLooked() {
    const Step exchange{"exchange", 1};
    const Script looked = TwoCloses().Then(HeldAt(0, exchange)).Then(Outside::kRename);
    const Rehearsal b = Rehearse(looked.Then(ToItsEnd(1)));
    const std::vector<Step> ahead = b.Ahead();
    if (std::find(ahead.begin(), ahead.end(), exchange) == ahead.end()) {
      Case(looked.Then(ToItsEnd(1, b.Waited())).Then(ToItsEnd(0)));
      return;
    }
    const Script both = looked.Then(HeldAt(1, exchange));
    for (const int first : {0, 1}) {
      const Rehearsal r = Rehearse(both.Then(ToItsEnd(first)));
      for (const Step& at : r.Ahead()) {
        const Script moved = both.Then(HeldAt(first, at));
        const Rehearsal then = Rehearse(moved.Then(ToItsEnd(1 - first)));
        for (const Step& to : then.Ahead()) Ends(moved.Then(HeldAt(1 - first, to)), 1 - first, then);
      }
    }
  }

  LogCapture log;
  int tried = 0, excluded = 0, broke = 0, offScript = 0;
};

TEST_P(StoreInterleavingThreads, EveryStepMeetsEveryOtherActorAndKeepsTheRule) {
  const std::string shard = GetParam();
  if (shard == "two closes, an update at a step") {
    AnUpdateAtAStep();
  } else if (shard == "two closes, one gives back") {
    OneGivesBack();
  } else if (shard == "two closes, both looked") {
    BothLooked();
  } else {
    OneActor(*std::find_if(std::begin(kActors), std::end(kActors), [&](const Actor& a) { return shard == a.name; }));
  }
  std::printf("%s: %d cases run as named, %d excluded by the lock, %d broke the rule", shard.c_str(), tried, excluded,
              broke);
  if (offScript != 0) std::printf(", %d did not run as named", offScript);
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(StoreActors, StoreInterleavingThreads,
                         ::testing::Values("open", "close", "give-back", "writer put-back", "start put-back",
                                           "two closes, an update at a step", "two closes, one gives back",
                                           "two closes, both looked"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
