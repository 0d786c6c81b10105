// The map-picture manager on several threads: the render thread drawing while
// the host files and deletes, an operation that holds the table lock keeping
// every other out, two managers whose call-outs cross, and a stress of the
// library starting, notified and stopping under both. Threads reach the
// states a test needs by handshakes; the lock's test seam tells when a thread
// has entered an operation, or found the lock taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/mappic_seam.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/mappic_fixture.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/lifecycle.h"
#include "zarns/mappic.h"

namespace {

using zarns::test::GraphLockOn;
using zarns::test::NewPic;
using zarns::test::Objects;
using zarns::test::RecordingCanvas;

TEST(MapPicMgrThreads, HostFilesPicturesWhileTheRenderThreadDraws) {
  GraphLockOn lock;
  ZMapPicMgr mgr;
  // Bitmaps of tracked pictures outlive every frame.
  std::vector<VBitmap*> shared;
  for (int i = 0; i < 8; ++i) {
    shared.push_back(new VBitmap(12, 10));
    shared.back()->Clear(VPixel::FromRaw(WORD(0x1111 * (i + 1))));
  }
  std::atomic<bool> stop{false};
  std::thread render([&] {
    VCanvas canvas(160, 120);
    int frame = 0;
    while (!stop.load()) {
      canvas.MoveTo(frame % 40, 0);
      mgr.Draw(&canvas, kOwnPicStyle);
      canvas.Update();
      canvas.NextFrame();
      ++frame;
    }
  });
  std::thread host([&] {
    for (int i = 0; i < 400; ++i) {
      const int group = i % 5;
      if (i % 3 == 2) {
        auto* own = new VBitmap(6, 6);
        own->Clear(VPixel::FromRaw(0x07E0));
        mgr.AddMapPic(NewPic(group, DWORD(i), 0, MapPic::kOwned, own, i % 150, i % 110));
      } else {
        mgr.AddMapPic(NewPic(group, DWORD(i), 0, MapPic::kTracked, shared[i % 8], i % 150, i % 110));
      }
      // Only tracked pictures are deleted while frames run: their bitmaps outlive the frames.
      if (i % 7 == 6 && (i - 1) % 3 != 2) mgr.DeleteMapPic((i - 1) % 5, DWORD(i - 1), 0, 1);
      if (i % 50 == 49) mgr.DeleteAllMapPic(MapPic::kTracked);
      // The host moves a picture it handed over under the lock.
      if (mgr.TakeMutex(0)) {
        auto g = mgr.Groups().find(group);
        if (g != mgr.Groups().end() && !g->second->pics.empty()) g->second->pics.begin()->second->x += 1;
        mgr.ReleaseMutex();
      }
    }
  });
  host.join();
  stop = true;
  render.join();
  std::size_t filed = 0;
  for (auto& [g, cont] : mgr.Groups()) filed += cont->pics.size();
  EXPECT_GT(filed, 0u);
  mgr.Clear();
  for (VBitmap* b : shared) delete b;
}

// Names the test's own threads for the watch below; others are not noted.
thread_local const char* t_role = nullptr;

// Notes what the table lock's observer sees on the named threads, in order,
// and parks the thread named "first" once it has entered an operation (and
// holds the lock) until Release.
class LockWatch : public zarns::mappic::LockObserver {
 public:
  LockWatch() { zarns::mappic::SetLockObserverForTest(this); }
  ~LockWatch() { zarns::mappic::SetLockObserverForTest(nullptr); }
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

  void Waiting() override { Note("waits"); }
  void Entered() override {
    Note("enters");
    if (t_role == std::string("first")) {
      std::unique_lock hold(mutex_);
      changed_.wait(hold, [&] { return released_; });
    }
  }
  void Leaving() override { Note("leaves"); }

  // Returns once one of the events has been noted.
  void AwaitAny(std::initializer_list<std::string> events) {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [&] {
      return std::any_of(events.begin(), events.end(),
                         [&](const std::string& e) { return std::count(events_.begin(), events_.end(), e) > 0; });
    });
  }
  void Release() {
    std::lock_guard hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard hold(mutex_);
    return events_;
  }

 private:
  void Note(const char* what) {
    if (!t_role) return;
    std::lock_guard hold(mutex_);
    events_.push_back(std::string(t_role) + " " + what);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool released_ = false;
};

// One thread is parked inside an operation, holding the manager's table
// lock; a second thread's operation after the shutdown notice (so without
// the graph lock) must find the lock taken and wait, and enter only after the
// first has left. Without the table lock the second enters at once, and the
// order of the notes shows it.
TEST(MapPicMgrThreads, AnOperationAfterTheNoticeWaitsForTheOneInsideTheTables) {
  struct Scene {
    ZMapPicMgr mgr;
    VBitmap front{2, 2}, a{2, 2}, b{2, 2}, c{2, 2};
    RecordingCanvas canvas;
    int Add(DWORD first) {
      MapPic* p = NewPic(1, first, 0, MapPic::kTracked, &c);
      const int r = mgr.AddMapPic(p);
      if (r != 1) delete p;
      return r;
    }
    int Draw() {
      mgr.Draw(&canvas, kOwnPicStyle);
      return int(canvas.calls.size());
    }
  };
  using Op = std::function<int(Scene&)>;
  struct Case {
    const char* name;
    bool firstBeforeNotice;
    Op first, second;
    int firstResult, secondResult;
    std::vector<std::pair<int, DWORD>> filed;  // (group, key first) held at the end
  };
  const Op draw = [](Scene& s) { return s.Draw(); };
  const Op addKey2 = [](Scene& s) { return s.Add(2); };
  const Op addKey1 = [](Scene& s) { return s.Add(1); };
  const Op deleteKey1 = [](Scene& s) { return s.mgr.DeleteMapPic(1, 1, 0, 1); };
  const Op deleteKey2 = [](Scene& s) { return s.mgr.DeleteMapPic(1, 2, 0, 1); };
  const Op deleteTracked = [](Scene& s) { return s.mgr.DeleteAllMapPic(MapPic::kTracked); };
  const std::vector<Case> cases = {
      {"a draw begun before the notice, then an add", true, draw, addKey2, 3, 1, {{1, 0}, {1, 1}, {1, 2}, {9, 0}}},
      {"a draw begun before the notice, then a delete", true, draw, deleteKey1, 3, 1, {{1, 0}, {9, 0}}},
      {"a delete by kind begun before the notice, then an add", true, deleteTracked, addKey2, 1, 1, {{1, 2}}},
      {"an add after the notice, then a delete of it", false, addKey2, deleteKey2, 1, 1, {{1, 0}, {1, 1}, {9, 0}}},
      {"a delete after the notice, then an add of its key", false, deleteKey1, addKey1, 1, 1, {{1, 0}, {1, 1}, {9, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphLockOn lock;
    Scene scene;
    ASSERT_EQ(scene.mgr.AddMapPic(NewPic(9, 0, 0, MapPic::kTracked, &scene.front)), 1);
    ASSERT_EQ(scene.mgr.AddMapPic(NewPic(1, 0, 0, MapPic::kTracked, &scene.a)), 1);
    ASSERT_EQ(scene.mgr.AddMapPic(NewPic(1, 1, 0, MapPic::kTracked, &scene.b)), 1);
    LockWatch watch;
    if (!c.firstBeforeNotice) zfNotifyGraphShutdown();
    int firstResult = -9, secondResult = -9;
    std::thread first([&] {
      t_role = "first";
      firstResult = c.first(scene);
    });
    watch.AwaitAny({"first enters"});
    if (c.firstBeforeNotice) zfNotifyGraphShutdown();
    std::thread second([&] {
      t_role = "second";
      secondResult = c.second(scene);
    });
    watch.AwaitAny({"second waits", "second enters"});
    watch.Release();
    first.join();
    second.join();
    EXPECT_EQ(watch.Events(), (std::vector<std::string>{"first enters", "second waits", "first leaves",
                                                        "second enters", "second leaves"}));
    EXPECT_EQ(firstResult, c.firstResult);
    EXPECT_EQ(secondResult, c.secondResult);
    std::vector<std::pair<int, DWORD>> filed;
    for (auto& [group, cont] : scene.mgr.Groups())
      for (auto& [key, pic] : cont->pics) filed.emplace_back(group, key.first);
    EXPECT_EQ(filed, c.filed);
    if (!scene.canvas.calls.empty()) {
      // A draw submits the pictures it began with.
      EXPECT_EQ(Objects(scene.canvas.calls), (std::vector<const VObject*>{&scene.front, &scene.a, &scene.b}));
    }
  }
}

// Flags two threads set and wait for.
class Meeting {
 public:
  void Set(bool Meeting::*flag) {
    std::lock_guard hold(mutex_);
    this->*flag = true;
    changed_.notify_all();
  }
  void Await(const std::function<bool()>& ready) {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, ready);
  }
  bool drawOut = false;    // manager a's draw is in the canvas's Draw
  bool deleteOut = false;  // manager b's delete is in a bitmap's destructor
  bool deleteDone = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Two managers whose call-outs cross: a's draw, begun before the notice, is
// in the canvas's Draw when b's delete after the notice runs; the canvas
// calls into b and the deleted bitmap's destructor (if it runs then) calls
// into a, each once the other has got that far. Run in a child: 0 when every
// call returned what it should; a deadlock is ended by the alarm.
int CrossCallOuts() {
  Meeting meet;
  int fromCanvas = -9, fromDestructor = -9, deleted = -9;
  ZMapPicMgr a;
  {
    ZMapPicMgr b;
    struct CallingBitmap : VBitmap {
      CallingBitmap(Meeting* m, ZMapPicMgr* target, int* result) : VBitmap(2, 2), meet(m), a(target), r(result) {}
      ~CallingBitmap() override {
        meet->Set(&Meeting::deleteOut);
        meet->Await([this] { return meet->drawOut; });
        MapPic* p = NewPic(5, 0, 0, MapPic::kTracked, nullptr);
        if ((*r = a->AddMapPic(p)) != 1) delete p;
      }
      Meeting* meet;
      ZMapPicMgr* a;
      int* r;
    };
    struct CallingCanvas : VCanvas {
      CallingCanvas(Meeting* m, ZMapPicMgr* target, int* result) : VCanvas(64, 48), meet(m), b(target), r(result) {}
      DWORD Draw(const VObject&, DWORD) override {
        meet->Set(&Meeting::drawOut);
        meet->Await([this] { return meet->deleteOut || meet->deleteDone; });
        MapPic* p = NewPic(6, 0, 0, MapPic::kTracked, nullptr);
        if ((*r = b->AddMapPic(p)) != 1) delete p;
        return 0;
      }
      Meeting* meet;
      ZMapPicMgr* b;
      int* r;
    } canvas(&meet, &b, &fromCanvas);
    VBitmap tile(2, 2);
    if (a.AddMapPic(NewPic(0, 0, 0, MapPic::kTracked, &tile)) != 1) return 10;
    if (b.AddMapPic(NewPic(0, 0, 0, MapPic::kOwned, new CallingBitmap(&meet, &a, &fromDestructor))) != 1) return 11;
    std::thread draw([&] { a.Draw(&canvas, kOwnPicStyle); });
    meet.Await([&] { return meet.drawOut; });
    zfNotifyGraphShutdown();
    std::thread remove([&] {
      deleted = b.DeleteMapPic(0, 0, 0, 1);
      meet.Set(&Meeting::deleteDone);
    });
    draw.join();
    remove.join();
  }
  // b's picture is gone, the canvas's call into b filed its picture, and the
  // destructor (run when b went) filed one in a.
  if (deleted != 1) return 2;
  if (fromCanvas != 1) return 3;
  if (fromDestructor != 1) return 4;
  return 0;
}

TEST(MapPicMgrThreads, CrossingCallOutsOfTwoManagersDoNotDeadlock) {
  GraphLockOn lock;
  const int status = zarns::test::InChild(CrossCallOuts, 20);
  EXPECT_TRUE(zarns::test::ExitedCleanly(status)) << zarns::test::DescribeStatus(status);
}

// The library's life stepped by one thread through started, notified and
// stopped phases. The other threads take each phase in turn, in the order of
// their ranks, and confirm it before the next may take it; the phase changes
// once all have. So each runs its checks of a phase while the library is in
// it, whatever the scheduler does; between the checks the threads run freely
// across the changes.
class LifePhases {
 public:
  enum Phase { kStarted, kNotified, kStopped, kDone };
  explicit LifePhases(int others) : others_(others) {}

  // The life thread: the library is now in `phase`; returns once every
  // other thread has confirmed it (at once for kDone).
  void Enter(Phase phase) {
    std::unique_lock hold(mutex_);
    phase_ = phase;
    ++generation_;
    confirmed_ = 0;
    changed_.notify_all();
    if (phase != kDone) changed_.wait(hold, [&] { return confirmed_ == others_; });
  }
  // The thread of that rank (0, 1...): the phase entered since `seen` once
  // the threads of lower rank have confirmed it (and seen moves on); when
  // there is none yet, waits for it or returns none.
  std::optional<Phase> Next(int& seen, int rank, bool wait) {
    std::unique_lock hold(mutex_);
    auto ready = [&] { return seen != generation_ && (phase_ == kDone || confirmed_ == rank); };
    if (wait) changed_.wait(hold, ready);
    if (!ready()) return std::nullopt;
    seen = generation_;
    return phase_;
  }
  void Confirm() {
    std::lock_guard hold(mutex_);
    ++confirmed_;
    changed_.notify_all();
  }

 private:
  const int others_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = kStarted;
  int generation_ = 0;
  int confirmed_ = 0;
};

// The render thread draws (holding the host's lock from Draw to the canvas's
// update), the host files and deletes, and a third thread starts, notifies
// and stops the library over and over. In every phase the host files and
// deletes an owning picture of its own, and the render thread draws a frame
// that shows the owning picture the host filed for the round, which the host
// deletes after the notice while that frame is still to be updated; their
// results must be the phase's. Every other result must agree with what the
// host's own record says the manager holds, every refusal must be in the
// log, and in the end the manager holds exactly that record. Whether the
// table lock works shows in the test above; ThreadSanitizer, which runs this
// test in CI, checks the rest of the locking, and that no bitmap is freed
// under the replay of a frame that drew it.
TEST(MapPicMgrThreads, DrawFileAndDeleteWhileTheLibraryStartsAndStops) {
  GraphLockOn lock;
  zarns::test::LogCapture log;
  ZMapPicMgr mgr;
  std::vector<VBitmap*> shared;  // tracked pictures' bitmaps outlive every frame
  for (int i = 0; i < 4; ++i) {
    shared.push_back(new VBitmap(6, 6));
    shared.back()->Clear(VPixel::FromRaw(WORD(0x2222 * (i + 1))));
  }
  constexpr int kRounds = 30;
  enum Rank { kHost, kRender };
  LifePhases life(2);
  int startedPhases = 0, notifiedPhases = 0, stoppedPhases = 0;
  std::thread lifeThread([&] {
    for (int r = 0; r < kRounds; ++r) {
      life.Enter(LifePhases::kStarted);
      ++startedPhases;
      // One stop in three comes without the notice: that leaves the library
      // as loading it does, not yet started.
      if (r % 3 != 1) {
        zfNotifyGraphShutdown();
        life.Enter(LifePhases::kNotified);
        ++notifiedPhases;
      }
      zfShutdownGraph();
      life.Enter(LifePhases::kStopped);
      ++stoppedPhases;
      EXPECT_EQ(zfInitGraph(), 1);
    }
    life.Enter(LifePhases::kDone);
  });
  // Each thread works a while in each phase, the phase's changes coming
  // meanwhile, and then waits for the next: with one core the threads would
  // otherwise spend most of their time slices on work nobody waits for.
  constexpr int kFramesPerPhase = 4, kOpsPerPhase = 24;
  std::map<LifePhases::Phase, int> drawnFrames;  // frames drawn under the host's lock, by phase
  std::thread render([&] {
    VCanvas canvas(160, 120);
    int seen = 0;
    for (int frames = 0;; ++frames) {
      const std::optional<LifePhases::Phase> phase = life.Next(seen, kRender, frames >= kFramesPerPhase);
      if (phase == LifePhases::kDone) break;
      if (phase) frames = 0;
      const int locked = mgr.TakeMutex(0);
      if (locked) mgr.Draw(&canvas, kOwnPicStyle);
      // Confirmed before the update: the next phase may begin while this
      // frame is still to be replayed.
      if (phase) {
        drawnFrames[*phase] += locked;
        life.Confirm();
      }
      canvas.Update();
      canvas.NextFrame();
      if (locked) mgr.ReleaseMutex();
    }
  });

  using Slot = std::pair<int, ZMapKey>;  // group, key
  std::map<Slot, DWORD> held;            // what the results say the manager holds, with kinds
  int refused = 0, keyHeld = 0, removedByPhase = 0;
  std::map<std::string, int> wrong;  // results that disagree with the record, by what went wrong
  auto newBitmap = [](int i) {
    auto* own = new VBitmap(6, 6);
    own->Clear(VPixel::FromRaw(WORD(0x0841 * (i % 31))));
    return own;
  };
  // Each phase files and deletes an owning picture of its own (group 4). A
  // started phase also files the round's picture (group 5), which the render
  // thread then draws and the notified phase deletes, or else the next
  // started phase. Their keys are above those the other operations use.
  int round = 0;
  bool roundPicFiled = false;
  auto expect = [&](int result, int wanted, const char* what) {
    if (result != wanted) ++wrong[what];
  };
  auto phaseCheck = [&](LifePhases::Phase phase, int n) {
    const bool works = phase != LifePhases::kStopped;
    MapPic* p = NewPic(4, DWORD(2000 + n), 0, MapPic::kOwned, newBitmap(n), n % 160, n % 120);
    const int added = mgr.AddMapPic(p);
    if (added != 1) delete p;
    expect(added, works ? 1 : 0, "a phase's own add");
    const int deleted = mgr.DeleteMapPic(4, DWORD(2000 + n), 0, 1);
    expect(deleted, works ? 1 : -1, "a phase's own delete");
    removedByPhase += deleted == 1;
    if (!works) {
      refused += 2;
      return;
    }
    if (roundPicFiled) {
      const int roundDeleted = mgr.DeleteMapPic(5, DWORD(1000 + round), 0, 1);
      expect(roundDeleted, 1, "the delete of the round's picture");
      removedByPhase += roundDeleted == 1;
      roundPicFiled = false;
    }
    if (phase == LifePhases::kStarted) {
      MapPic* q = NewPic(5, DWORD(1000 + ++round), 0, MapPic::kOwned, newBitmap(n), 20, 20);
      roundPicFiled = mgr.AddMapPic(q) == 1;
      if (!roundPicFiled) delete q;
      expect(roundPicFiled, 1, "the add of the round's picture");
    }
  };
  std::thread host([&] {
    std::mt19937 rng(5);
    int seen = 0, phases = 0;
    for (int n = 0, ops = 0;; ++n, ++ops) {
      if (const std::optional<LifePhases::Phase> phase = life.Next(seen, kHost, ops >= kOpsPerPhase)) {
        if (*phase == LifePhases::kDone) break;
        phaseCheck(*phase, phases++);
        life.Confirm();
        ops = 0;
        continue;
      }
      const int op = int(rng() % 10), group = int(rng() % 4);
      const ZMapKey key(DWORD(rng() % 12), 0);
      if (op < 5) {
        const int k = int(rng() % 8);
        const DWORD kind = k < 5 ? DWORD(MapPic::kTracked) : k < 7 ? DWORD(MapPic::kOwned) : 3u;
        VBitmap* bitmap = kind == MapPic::kOwned ? newBitmap(n) : shared[rng() % 4];
        MapPic* p = NewPic(group, key.first, key.second, kind, bitmap, int(rng() % 160), int(rng() % 120));
        if (mgr.AddMapPic(p) == 1) {
          if (!held.emplace(Slot{group, key}, kind).second) ++wrong["a second picture filed under one key"];
        } else {
          delete p;  // not filed: still ours
          // A key already held may also meet a library that is not started.
          ++(held.count(Slot{group, key}) ? keyHeld : refused);
        }
      } else if (op < 9) {
        const DWORD mode = rng() % 2;
        // The picture the delete is for: the group's, or the lowest group's holding the key.
        auto target = held.end();
        for (auto it = held.begin(); it != held.end(); ++it)
          if (it->first.second == key && (mode != 1 || it->first.first == group)) {
            target = it;
            break;
          }
        const int r = mgr.DeleteMapPic(group, key.first, key.second, mode);
        if (r == -1) {
          ++refused;
        } else if (r == 1 && target != held.end()) {
          held.erase(target);
        } else if (r == 0 && target == held.end()) {
        } else {
          ++wrong[r == 0 ? "a delete of a filed picture not done" : "a delete of nothing reported done"];
        }
      } else {
        bool any = false;
        for (auto& [slot, kind] : held) any = any || kind == MapPic::kTracked;
        const int r = mgr.DeleteAllMapPic(MapPic::kTracked);
        if (r == -1) {
          ++refused;
        } else if (r == int(any)) {
          std::erase_if(held, [](const auto& e) { return e.second == MapPic::kTracked; });
        } else {
          ++wrong["a delete by kind reported wrongly"];
        }
      }
    }
  });
  lifeThread.join();
  host.join();
  render.join();

  EXPECT_EQ(wrong, (std::map<std::string, int>{}));
  EXPECT_EQ(startedPhases, kRounds);
  // Every phase's own picture and every round's picture went.
  EXPECT_EQ(removedByPhase, startedPhases + notifiedPhases + kRounds);
  EXPECT_FALSE(roundPicFiled);
  // Each started phase drew a frame; no other did (the host's take is refused).
  EXPECT_EQ(drawnFrames, (std::map<LifePhases::Phase, int>{
                             {LifePhases::kStarted, startedPhases}, {LifePhases::kNotified, 0}, {LifePhases::kStopped, 0}}));
  std::map<Slot, DWORD> filed;
  for (auto& [group, cont] : mgr.Groups()) {
    EXPECT_FALSE(cont->pics.empty()) << "group " << group;
    for (auto& [key, pic] : cont->pics) filed.emplace(Slot{group, key}, pic->kind);
  }
  EXPECT_EQ(filed, held);
  int refusalLines = 0, duplicateLines = 0;
  for (const std::string& m : log.Messages()) {
    refusalLines += m.find("not started") != std::string::npos || m.find("shutting down") != std::string::npos;
    duplicateLines += m.find("already holds") != std::string::npos;
  }
  EXPECT_EQ(refusalLines + duplicateLines, refused + keyHeld);
  EXPECT_LE(duplicateLines, keyHeld);
  EXPECT_EQ(stoppedPhases, kRounds);
  mgr.Clear();
  for (VBitmap* b : shared) delete b;
}

}  // namespace
