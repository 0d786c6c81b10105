// The map-picture manager: submission order, change modes, styles, ownership,
// the delete rules, the graph lock and the shutdown notice, and a host thread
// filing pictures while the render thread draws.
// The store header first: its stat record has members that <sys/stat.h> defines as macros.
#include "zarns/dbfs.h"
#include "zarns/mappic.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memmgr/memmgr.h"
#include "support/held_lock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zarns/alphabitmap.h"
#include "zarns/canvas.h"
#include "zarns/lifecycle.h"

namespace {

using zarns::test::ScopedCwd;
using zarns::test::TempDir;

// Starts the library over an empty store so that the graph lock is on.
class GraphLockOn {
 public:
  GraphLockOn() : cwd_(dir_.path()) {
    // The store is made in a child process that stays quiet: creating one
    // takes Berkeley DB's own (uninstrumented) locks in an order that
    // ThreadSanitizer reports, which is none of the code under test. Opening
    // it read-only below reports nothing.
    const pid_t pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      dbfs_store store;
      const int made = dbfs_open_store(&store, "client.dbfs", 0, kDbfsCreate);
      dbfs_close(&store);
      _exit(made == 0 ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(zfInitGraph(), 1);
  }
  ~GraphLockOn() {
    zfNotifyGraphShutdown();
    zfShutdownGraph();
  }
  // A stop without the notice leaves the library as loading it does: flag
  // clear, graph lock off, no store.
  static void StopWithoutNotice() { zfShutdownGraph(); }

 private:
  TempDir dir_;
  ScopedCwd cwd_;
};

// One submission to a canvas or one paint onto a bitmap.
struct Call {
  const VObject* object;
  int hotX, hotY;  // the record's hot spot at the call
  int penX, penY;
  DWORD style;
  int mode;  // canvas change mode (-1 for a bitmap)
  bool operator==(const Call&) const = default;
};

class RecordingCanvas : public VCanvas {
 public:
  RecordingCanvas() : VCanvas(200, 150) {}
  DWORD Draw(const VObject& obj, DWORD style) override {
    calls.push_back({&obj, obj.GetX(), obj.GetY(), GetX(), GetY(), style, GetChangeMode()});
    return 0;
  }
  std::vector<Call> calls;
};

class RecordingBitmap : public VBitmap {
 public:
  RecordingBitmap() : VBitmap(8, 8) {}
  DWORD Draw(const VObject& obj, DWORD style) override {
    calls.push_back({&obj, obj.GetX(), obj.GetY(), GetX(), GetY(), style, -1});
    return 0;
  }
  std::vector<Call> calls;
};

// A bitmap that counts its destructions.
struct CountedBitmap : VBitmap {
  explicit CountedBitmap(int* deaths) : VBitmap(4, 4), deaths_(deaths) {}
  ~CountedBitmap() override { ++*deaths_; }
  int* deaths_;
};

MapPic* NewPic(int group, DWORD first, DWORD second, DWORD kind, VBitmap* bitmap, int x = 0, int y = 0,
               DWORD style = 0) {
  MapPic* p = new MapPic;
  p->group = group;
  p->key = ZMapKey(first, second);
  p->kind = kind;
  p->bitmap = bitmap;
  p->x = x;
  p->y = y;
  p->style = style;
  return p;
}

std::vector<const VObject*> Objects(const std::vector<Call>& calls) {
  std::vector<const VObject*> o;
  for (const Call& c : calls) o.push_back(c.object);
  return o;
}

TEST(MapPicMgr, CanvasGetsGroupsHighToLowAndKeysAscending) {
  GraphLockOn lock;
  ZMapPicMgr mgr;
  VBitmap g5(2, 2), g0(2, 2), gm1(2, 2), k15(2, 2), kff(2, 2), k12(2, 2);
  for (auto [group, bmp] : {std::pair{5, &g5}, {-1, &gm1}, {0, &g0}})
    ASSERT_EQ(mgr.AddMapPic(NewPic(group, 0, 0, MapPic::kTracked, bmp)), 1);
  mgr.AddMapPic(NewPic(2, 1, 5, MapPic::kTracked, &k15));
  mgr.AddMapPic(NewPic(2, 0xFFFFFFFF, 0, MapPic::kTracked, &kff));
  mgr.AddMapPic(NewPic(2, 1, 2, MapPic::kTracked, &k12));
  RecordingCanvas canvas;
  mgr.Draw(&canvas, kOwnPicStyle);
  EXPECT_EQ(Objects(canvas.calls),
            (std::vector<const VObject*>{&g5, &k12, &k15, &kff, &g0, &gm1}));

  // Onto a bitmap only owning pictures are painted, groups ascending.
  ZMapPicMgr owned;
  auto* b5 = new VBitmap(2, 2);
  auto* b0 = new VBitmap(2, 2);
  auto* bm1 = new VBitmap(2, 2);
  for (auto [group, bmp] : {std::pair{5, b5}, {-1, bm1}, {0, b0}})
    owned.AddMapPic(NewPic(group, 0, 0, MapPic::kOwned, bmp));
  owned.AddMapPic(NewPic(0, 1, 0, MapPic::kTracked, &g0));
  RecordingBitmap dest;
  owned.Draw(&dest, 0, 0, 7);
  EXPECT_EQ(Objects(dest.calls), (std::vector<const VObject*>{bm1, b0, b5}));
}

TEST(MapPicMgr, PenHotSpotAndStyleOfEachDraw) {
  GraphLockOn lock;
  ZMapPicMgr mgr;
  VBitmap shared(4, 4);
  auto* own = new VBitmap(4, 4);
  MapPic* a = NewPic(0, 1, 0, MapPic::kTracked, &shared, 100, 50, 3);
  a->hotX = 2, a->hotY = 3;
  MapPic* b = NewPic(0, 2, 0, MapPic::kTracked, &shared, -7, 9, 3);
  b->hotX = -1, b->hotY = 5;
  MapPic* c = NewPic(1, 0, 0, MapPic::kOwned, own, 30, 40, 16);
  c->hotX = 4, c->hotY = 6;
  for (MapPic* p : {a, b, c}) mgr.AddMapPic(p);

  RecordingCanvas canvas;
  mgr.Draw(&canvas, kOwnPicStyle);
  // One bitmap, two hot spots: each submission sees its own.
  const std::vector<Call> own_style = {{own, 4, 6, 30, 40, 16, VCanvas::kUnChange},
                                       {&shared, 2, 3, 100, 50, 3, VCanvas::kChange},
                                       {&shared, -1, 5, -7, 9, 3, VCanvas::kChange}};
  EXPECT_EQ(canvas.calls, own_style);
  canvas.calls.clear();
  mgr.Draw(&canvas, 0);
  ASSERT_EQ(canvas.calls.size(), 3u);
  for (const Call& call : canvas.calls) EXPECT_EQ(call.style, 0u);

  // Onto a bitmap: the pen stands for world (vx, vy), so the top-left lands at
  // pen + (x - vx - hotX, y - vy - hotY); the style argument is ignored.
  RecordingBitmap dest;
  dest.SetPos(0, 0);
  mgr.Draw(&dest, 10, 20, 0);
  ASSERT_EQ(dest.calls.size(), 1u);
  EXPECT_EQ(dest.calls[0], (Call{own, 4 - 30 + 10, 6 - 40 + 20, 0, 0, 16, -1}));
}

TEST(MapPicMgr, ChangeModesFollowKindAndLastDraw) {
  RecordingCanvas canvas;
  VBitmap bmp(4, 4), other(4, 4);
  MapPic tracked;
  tracked.kind = MapPic::kTracked;
  tracked.bitmap = &bmp;
  auto modeOf = [&](MapPic& p) {
    canvas.calls.clear();
    p.Draw(&canvas, kOwnPicStyle);
    return canvas.calls.empty() ? canvas.GetChangeMode() + 100 : canvas.calls[0].mode;
  };
  EXPECT_EQ(modeOf(tracked), VCanvas::kChange);
  EXPECT_EQ(modeOf(tracked), VCanvas::kUnChange);
  tracked.hotY = 1;
  EXPECT_EQ(modeOf(tracked), VCanvas::kChange);
  EXPECT_EQ(modeOf(tracked), VCanvas::kUnChange);
  for (auto change : std::vector<std::function<void()>>{[&] { tracked.x = 5; }, [&] { tracked.y = 5; },
                                                         [&] { tracked.hotX = 5; },
                                                         [&] { tracked.bitmap = &other; }}) {
    change();
    EXPECT_EQ(modeOf(tracked), VCanvas::kChange);
    EXPECT_EQ(modeOf(tracked), VCanvas::kUnChange);
  }
  // Without a bitmap the mode is still set and the last draw recorded.
  tracked.bitmap = nullptr;
  EXPECT_EQ(modeOf(tracked), VCanvas::kChange + 100);
  EXPECT_EQ(tracked.lastBitmap, nullptr);
  EXPECT_EQ(modeOf(tracked), VCanvas::kUnChange + 100);
  tracked.bitmap = &other;
  EXPECT_EQ(modeOf(tracked), VCanvas::kChange);

  MapPic owning;
  owning.kind = MapPic::kOwned;
  owning.bitmap = &bmp;
  canvas.Change();
  EXPECT_EQ(modeOf(owning), VCanvas::kUnChange);
  owning.bitmap = nullptr;  // never deletes a bitmap it does not hold
  MapPic odd;
  odd.kind = 3;
  odd.bitmap = &bmp;
  canvas.SelfChange();
  EXPECT_EQ(modeOf(odd), VCanvas::kSelfChange);
  canvas.Change();
  EXPECT_EQ(modeOf(odd), VCanvas::kChange);
  odd.bitmap = nullptr;

  Picture plain;
  plain.bitmap = &bmp;
  plain.x = 3, plain.y = 4, plain.hotX = 1, plain.hotY = 2, plain.style = 5;
  canvas.UnChange();
  canvas.calls.clear();
  plain.Draw(&canvas);
  EXPECT_EQ(canvas.calls, (std::vector<Call>{{&bmp, 1, 2, 3, 4, 5, VCanvas::kChange}}));
  plain.Draw(nullptr);
  tracked.Draw(static_cast<VCanvas*>(nullptr), 0);
  tracked.bitmap = nullptr;
}

TEST(MapPicMgr, OwningPicturesLandOnTheRealCanvasAndBitmap) {
  GraphLockOn lock;
  ZMapPicMgr mgr;
  auto* red = new VBitmap(4, 4);
  red->Clear(VPixel::FromRaw(0xF800));
  MapPic* p = NewPic(0, 0, 0, MapPic::kOwned, red, 50, 40);
  p->hotX = 2, p->hotY = 1;
  mgr.AddMapPic(p);
  VCanvas canvas(120, 90);
  canvas.MoveTo(10, 10);
  mgr.Draw(&canvas, kOwnPicStyle);
  canvas.Clear(VPixel::FromRaw(0));  // the backdrop is submitted last
  canvas.Update();
  VBitmap shot(120, 90);
  shot.SetPos(0, 0);
  canvas.BlitTo(shot);
  // World (48, 39) to (51, 42) is view (38, 29) to (41, 32).
  for (int y = 27; y < 35; ++y)
    for (int x = 36; x < 44; ++x) {
      const bool inside = x >= 38 && x <= 41 && y >= 29 && y <= 32;
      EXPECT_EQ(WORD(shot[y][x]), inside ? 0xF800 : 0) << x << "," << y;
    }

  VBitmap flat(20, 20);
  flat.Clear(VPixel::FromRaw(0));
  flat.SetPos(0, 0);
  mgr.Draw(&flat, 40, 30, 0);  // top-left at (50 - 40 - 2, 40 - 30 - 1) = (8, 9)
  EXPECT_EQ(WORD(flat[9][8]), 0xF800);
  EXPECT_EQ(WORD(flat[12][11]), 0xF800);
  EXPECT_EQ(WORD(flat[8][8]), 0);
  EXPECT_EQ(WORD(flat[9][7]), 0);
}

// A call back into the manager from inside one of its operations is refused
// and logged: a bitmap whose destruction deletes its own picture again, a
// canvas whose Draw deletes, adds and draws. Nothing is freed twice and no
// walk steps on from a freed entry.
TEST(MapPicMgr, CallsFromInsideAnOperationAreRefused) {
  GraphLockOn lock;
  zarns::test::LogCapture log;
  ZMapPicMgr mgr;
  static int deletedResult = 99;
  struct Reentrant : VBitmap {
    explicit Reentrant(ZMapPicMgr* m) : VBitmap(2, 2), mgr(m) {}
    ~Reentrant() override { deletedResult = mgr->DeleteMapPic(0, 1, 0, 1); }
    ZMapPicMgr* mgr;
  };
  ASSERT_EQ(mgr.AddMapPic(NewPic(0, 1, 0, MapPic::kOwned, new Reentrant(&mgr))), 1);
  EXPECT_EQ(mgr.DeleteMapPic(0, 1, 0, 1), 1);
  EXPECT_EQ(deletedResult, -1) << "the delete from the bitmap's destructor";
  EXPECT_TRUE(mgr.Groups().empty());

  VBitmap a(2, 2), b(2, 2);
  ASSERT_EQ(mgr.AddMapPic(NewPic(0, 1, 0, MapPic::kTracked, &a)), 1);
  ASSERT_EQ(mgr.AddMapPic(NewPic(0, 2, 0, MapPic::kTracked, &b)), 1);
  struct MeddlingCanvas : RecordingCanvas {
    ZMapPicMgr* mgr = nullptr;
    std::vector<int> results;
    DWORD Draw(const VObject& obj, DWORD style) override {
      results.push_back(mgr->DeleteMapPic(0, 2, 0, 1));
      MapPic* extra = NewPic(0, 3, 0, MapPic::kTracked, nullptr);
      const int added = mgr->AddMapPic(extra);
      if (!added) delete extra;
      results.push_back(added);
      results.push_back(mgr->DeleteAllMapPic(MapPic::kTracked));
      RecordingCanvas inner;
      mgr->Draw(&inner, 0);
      results.push_back(int(inner.calls.size()));
      return RecordingCanvas::Draw(obj, style);
    }
  } canvas;
  canvas.mgr = &mgr;
  mgr.Draw(&canvas, 0);
  EXPECT_EQ(canvas.calls.size(), 2u) << "both pictures drawn, none deleted under the walk";
  EXPECT_EQ(canvas.results, (std::vector<int>{-1, 0, -1, 0, -1, 0, -1, 0}));
  EXPECT_EQ(mgr.Groups().at(0)->pics.size(), 2u);
  EXPECT_EQ(log.Messages().size(), 1u + 6u) << "each refused add or delete is logged";
}

TEST(MapPicMgr, DuplicateKeyIsRefusedAndStaysTheCallers) {
  GraphLockOn lock;
  zarns::test::LogCapture log;
  ZMapPicMgr mgr;
  int deaths = 0;
  auto* firstBmp = new CountedBitmap(&deaths);
  MapPic* first = NewPic(4, 1, 1, MapPic::kOwned, firstBmp);
  EXPECT_EQ(mgr.AddMapPic(first), 1);
  MapPic* second = NewPic(4, 1, 1, MapPic::kOwned, new CountedBitmap(&deaths));
  EXPECT_EQ(mgr.AddMapPic(second), 0);
  EXPECT_EQ(mgr.Groups().at(4)->pics.at(ZMapKey(1, 1)), first);
  EXPECT_EQ(deaths, 0);
  delete second;  // still ours
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(mgr.AddMapPic(nullptr), 0);
  ASSERT_FALSE(log.Messages().empty());
  EXPECT_NE(log.Messages().back().find("group 4 already holds key (1, 1)"), std::string::npos);

  // No memory for a new group's container: refused, nothing filed.
  MapPic* third = NewPic(9, 0, 0, MapPic::kTracked, nullptr);
  {
    memmgr::FailureScope guard;
    memmgr::FailAll(true);
    EXPECT_EQ(mgr.AddMapPic(third), 0);
  }
  EXPECT_EQ(mgr.Groups().count(9), 0u);
  EXPECT_EQ(mgr.AddMapPic(third), 1);
}

TEST(MapPicMgr, DeleteRules) {
  GraphLockOn lock;
  int deaths = 0;
  auto fill = [&](ZMapPicMgr& mgr) {
    for (int g : {3, 7}) mgr.AddMapPic(NewPic(g, 1, 2, MapPic::kOwned, new CountedBitmap(&deaths)));
    mgr.AddMapPic(NewPic(7, 5, 5, MapPic::kOwned, new CountedBitmap(&deaths)));
  };
  {
    ZMapPicMgr mgr;
    fill(mgr);
    EXPECT_EQ(mgr.DeleteMapPic(99, 1, 2, 0), 1);  // the lowest group holding the key; its emptied container goes
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(mgr.Groups().count(3), 0u);
    EXPECT_EQ(mgr.Groups().at(7)->pics.size(), 2u);
    EXPECT_EQ(mgr.DeleteMapPic(0, 8, 8, 0), 0);  // nowhere: nothing
    EXPECT_EQ(mgr.Groups().at(7)->pics.size(), 2u);
  }
  EXPECT_EQ(deaths, 3);  // the manager's destructor frees the rest
  deaths = 0;
  {
    ZMapPicMgr mgr;
    fill(mgr);
    EXPECT_EQ(mgr.DeleteMapPic(7, 1, 2, 1), 1);
    EXPECT_EQ(mgr.Groups().at(3)->pics.size(), 1u);
    EXPECT_EQ(mgr.Groups().at(7)->pics.size(), 1u);
    EXPECT_EQ(mgr.DeleteMapPic(7, 1, 2, 1), 0);  // gone already, the container still holds (5, 5)
    EXPECT_EQ(mgr.Groups().count(7), 1u);
    // A container emptied by the host directly goes on a mode-1 delete of any key.
    ZMapPicCont* seven = mgr.Groups().at(7);
    EXPECT_EQ(seven->DeleteAllMapPic(MapPic::kOwned), 1);
    EXPECT_EQ(seven->DeleteAllMapPic(MapPic::kOwned), 0);
    EXPECT_EQ(mgr.Groups().count(7), 1u);
    EXPECT_EQ(mgr.DeleteMapPic(7, 42, 42, 1), 0);
    EXPECT_EQ(mgr.Groups().count(7), 0u);
    // The last picture of a group takes the group along; adding makes a new one.
    EXPECT_EQ(mgr.DeleteMapPic(3, 1, 2, 1), 1);
    EXPECT_TRUE(mgr.Groups().empty());
    mgr.AddMapPic(NewPic(3, 1, 2, MapPic::kTracked, nullptr));
    EXPECT_EQ(mgr.Groups().at(3)->pics.size(), 1u);
    EXPECT_EQ(deaths, 3);
  }
}

TEST(MapPicMgr, DeleteAllByKindKeepsOtherKindsAndTrackedBitmaps) {
  GraphLockOn lock;
  int deaths = 0;
  CountedBitmap kept(&deaths);
  ZMapPicMgr mgr;
  mgr.AddMapPic(NewPic(1, 0, 0, MapPic::kTracked, &kept));
  mgr.AddMapPic(NewPic(1, 1, 0, MapPic::kOwned, new CountedBitmap(&deaths)));
  mgr.AddMapPic(NewPic(2, 0, 0, MapPic::kTracked, &kept));
  mgr.AddMapPic(NewPic(4, 0, 0, MapPic::kOwned, new CountedBitmap(&deaths)));
  mgr.Groups().at(4)->DeleteAllMapPic(MapPic::kOwned);  // left empty by the host
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(mgr.DeleteAllMapPic(MapPic::kTracked), 1);
  EXPECT_EQ(deaths, 1);  // tracked pictures never delete their bitmaps
  EXPECT_EQ(mgr.Groups().count(2), 0u);
  ASSERT_EQ(mgr.Groups().count(1), 1u);
  EXPECT_EQ(mgr.Groups().at(1)->pics.size(), 1u);
  EXPECT_EQ(mgr.Groups().count(4), 1u);  // already empty: stays
  EXPECT_EQ(mgr.DeleteAllMapPic(MapPic::kOwned), 1);
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(mgr.Groups().count(1), 0u);
  EXPECT_EQ(mgr.DeleteAllMapPic(MapPic::kOwned), 0);  // none left
  EXPECT_EQ(mgr.Groups().count(4), 1u);
}

TEST(MapPicMgr, AfterTheShutdownNoticeNothingLocksOrDraws) {
  GraphLockOn lock;
  zarns::test::LogCapture log;
  ZMapPicMgr mgr;
  VBitmap bmp(2, 2);
  auto* owned = new VBitmap(2, 2);
  mgr.AddMapPic(NewPic(0, 0, 0, MapPic::kTracked, &bmp));
  mgr.AddMapPic(NewPic(1, 0, 0, MapPic::kOwned, owned));
  // Another thread holds the lock from before the notice: an operation that
  // tried to take it would wait forever.
  zarns::test::HeldElsewhere holder(zfTakeGraphMutex, zfReleaseGraphMutex);
  ASSERT_EQ(holder.taken(), 1);
  zfNotifyGraphShutdown();
  EXPECT_EQ(mgr.TakeMutex(7), 7);
  EXPECT_EQ(mgr.TakeMutex(0), 0);
  mgr.ReleaseMutex();  // unmatched: ignored
  EXPECT_EQ(mgr.AddMapPic(NewPic(0, 1, 0, MapPic::kTracked, &bmp)), 1);
  EXPECT_EQ(mgr.Groups().at(0)->pics.size(), 2u);
  EXPECT_EQ(mgr.DeleteMapPic(0, 0, 0, 1), 1);
  EXPECT_EQ(mgr.DeleteMapPic(0, 0, 0, 1), 0);  // gone already
  EXPECT_EQ(mgr.Groups().at(0)->pics.size(), 1u);
  EXPECT_TRUE(log.Messages().empty());
  // Drawing does nothing, onto a canvas or a bitmap.
  RecordingCanvas canvas;
  mgr.Draw(&canvas, 0);
  EXPECT_TRUE(canvas.calls.empty());
  RecordingBitmap dest;
  mgr.Draw(&dest, 0, 0, 0);
  EXPECT_TRUE(dest.calls.empty());
  // Deleting by kind is refused, said so in the result and the log.
  EXPECT_EQ(mgr.DeleteAllMapPic(MapPic::kTracked), -1);
  EXPECT_EQ(mgr.DeleteAllMapPic(MapPic::kOwned), -1);
  EXPECT_EQ(mgr.Groups().at(0)->pics.size(), 1u);
  EXPECT_EQ(mgr.Groups().at(1)->pics.size(), 1u);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"DeleteAllMapPic: the library is shutting down; pictures of kind 2 not deleted",
                                      "DeleteAllMapPic: the library is shutting down; pictures of kind 1 not deleted"}));
}

TEST(MapPicMgr, BeforeTheStartAndAfterTheStopTheManagerRefuses) {
  zarns::test::LogCapture log;
  VBitmap bmp(2, 2);
  RecordingCanvas canvas;
  RecordingBitmap dest;
  // Every manager operation refuses on a library that is not started; a
  // refused picture stays the caller's, and the tables are untouched.
  auto refusesAll = [&](ZMapPicMgr& mgr, std::size_t held) {
    const std::size_t before = log.Messages().size();
    int deaths = 0;
    MapPic* p = NewPic(3, 4, 5, MapPic::kOwned, new CountedBitmap(&deaths));
    EXPECT_EQ(mgr.AddMapPic(p), 0);
    EXPECT_EQ(deaths, 0);
    delete p;
    EXPECT_EQ(mgr.DeleteMapPic(0, 0, 0, 1), -1);
    EXPECT_EQ(mgr.DeleteMapPic(0, 0, 0, 0), -1);
    EXPECT_EQ(mgr.DeleteAllMapPic(MapPic::kTracked), -1);
    canvas.calls.clear();
    mgr.Draw(&canvas, 0);
    EXPECT_TRUE(canvas.calls.empty());
    mgr.Draw(&dest, 0, 0, 0);
    EXPECT_TRUE(dest.calls.empty());
    EXPECT_EQ(mgr.TakeMutex(1) == 1, zfIsGraphShutdown() != 0);
    std::size_t count = 0;
    for (auto& [g, cont] : mgr.Groups()) count += cont->pics.size();
    EXPECT_EQ(count, held);
    const auto m = log.Messages();
    EXPECT_EQ(m.size(), before + 4);
    EXPECT_EQ(std::vector<std::string>(m.begin() + std::ptrdiff_t(before), m.end()),
              (std::vector<std::string>{
                  "AddMapPic: the library is not started; picture of group 3, key (4, 5) not filed",
                  "DeleteMapPic: the library is not started; key (0, 0) of group 0, mode 1 not deleted",
                  "DeleteMapPic: the library is not started; key (0, 0) of group 0, mode 0 not deleted",
                  "DeleteAllMapPic: the library is not started; pictures of kind 2 not deleted"}));
  };
  ZMapPicMgr mgr;
  {
    // As loaded (a stop without the notice leaves that state).
    GraphLockOn lock;
    EXPECT_EQ(mgr.AddMapPic(NewPic(0, 0, 0, MapPic::kTracked, &bmp)), 1);
    GraphLockOn::StopWithoutNotice();
    ASSERT_EQ(zfIsGraphShutdown(), 0);
    refusesAll(mgr, 1);
  }
  // Stopped after the notice.
  ASSERT_EQ(zfIsGraphShutdown(), 1);
  refusesAll(mgr, 1);
  EXPECT_EQ(mgr.Groups().at(0)->pics.size(), 1u);
  mgr.Clear();
}

TEST(MapPicMgr, OperationsLeaveTheLockAsTheyFoundIt) {
  GraphLockOn lock;
  ZMapPicMgr mgr;
  VBitmap bmp(2, 2);
  auto otherThreadCanTake = [] {
    auto f = std::async(std::launch::async, [] {
      const int got = zfTakeGraphMutex();
      if (got) zfReleaseGraphMutex();
      return got;
    });
    return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready && f.get() == 1;
  };
  // The host holds the lock around its own calls (it is recursive).
  ASSERT_EQ(mgr.TakeMutex(0), 1);
  mgr.AddMapPic(NewPic(0, 0, 0, MapPic::kTracked, &bmp));
  MapPic* refused = NewPic(0, 0, 0, MapPic::kTracked, &bmp);
  EXPECT_EQ(mgr.AddMapPic(refused), 0);
  delete refused;
  RecordingCanvas canvas;
  mgr.Draw(&canvas, 0);
  mgr.DeleteMapPic(0, 9, 9, 0);
  mgr.DeleteAllMapPic(5);
  mgr.ReleaseMutex();
  EXPECT_TRUE(otherThreadCanTake());
  mgr.DeleteMapPic(0, 0, 0, 1);
  EXPECT_TRUE(otherThreadCanTake());
}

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

// A canvas that holds its first submission until a callback returns, and
// records what it was given.
class GatedCanvas : public VCanvas {
 public:
  GatedCanvas() : VCanvas(64, 48) {}
  DWORD Draw(const VObject& obj, DWORD) override {
    if (submitted.empty()) {
      inside.set_value();
      hold();
    }
    submitted.push_back(&obj);
    return 0;
  }
  std::function<void()> hold;
  std::promise<void> inside;
  std::vector<const VObject*> submitted;
};

TEST(MapPicMgrThreads, ADrawBegunBeforeTheNoticeEndsBeforeALaterAddOrDelete) {
  GraphLockOn lock;
  ZMapPicMgr mgr;
  VBitmap front(2, 2), a(2, 2), b(2, 2), c(2, 2);
  ASSERT_EQ(mgr.AddMapPic(NewPic(9, 0, 0, MapPic::kTracked, &front)), 1);
  ASSERT_EQ(mgr.AddMapPic(NewPic(1, 0, 0, MapPic::kTracked, &a)), 1);
  ASSERT_EQ(mgr.AddMapPic(NewPic(1, 1, 0, MapPic::kTracked, &b)), 1);
  std::atomic<bool> asked{false}, finished{false}, finishedDuringDraw{false};
  GatedCanvas canvas;
  // Holds the draw at group 9 until the host has asked, then gives the
  // host's calls time to finish (they must not) while group 1 is still to come.
  canvas.hold = [&] {
    for (int i = 0; i < 5000 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 100 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finishedDuringDraw = finished.load();
  };
  auto inside = canvas.inside.get_future();
  std::thread render([&] { mgr.Draw(&canvas, kOwnPicStyle); });
  inside.wait();
  zfNotifyGraphShutdown();
  int added = -9, deleted = -9;
  std::thread host([&] {
    asked = true;
    added = mgr.AddMapPic(NewPic(1, 2, 0, MapPic::kTracked, &c));
    deleted = mgr.DeleteMapPic(1, 1, 0, 1);
    finished = true;
  });
  render.join();
  host.join();
  EXPECT_FALSE(finishedDuringDraw);
  // The draw submitted the pictures it began with, and both calls then took effect.
  EXPECT_EQ(canvas.submitted, (std::vector<const VObject*>{&front, &a, &b}));
  EXPECT_EQ(added, 1);
  EXPECT_EQ(deleted, 1);
  ASSERT_EQ(mgr.Groups().count(1), 1u);
  const auto& group1 = mgr.Groups().at(1)->pics;
  EXPECT_EQ(group1.size(), 2u);
  EXPECT_EQ(group1.count(ZMapKey(2, 0)), 1u);
  EXPECT_EQ(group1.count(ZMapKey(1, 0)), 0u);
}

// The render thread draws, the host files and deletes, and a third thread
// starts, notifies and stops the library over and over. Every result must
// agree with what the host's own record says the manager holds, every refusal
// must be in the log, and in the end the manager holds exactly that record.
// Only the host changes pictures, so these checks hold with any locking: the
// locking itself is checked by ThreadSanitizer, which runs this test in CI
// (and by the test above, which orders one draw against a later delete).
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
  std::atomic<bool> done{false};
  std::thread life([&] {
    std::mt19937 rng(11);
    auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500)); };
    for (int r = 0; r < kRounds; ++r) {
      pause();
      // Every third stop comes without the notice: that leaves the library
      // as loading it does, not yet started.
      if (r % 3 != 2) {
        zfNotifyGraphShutdown();
        pause();
      }
      zfShutdownGraph();
      pause();
      EXPECT_EQ(zfInitGraph(), 1);
    }
    done = true;
  });
  std::thread render([&] {
    VCanvas canvas(160, 120);
    while (!done) {
      mgr.Draw(&canvas, kOwnPicStyle);
      canvas.Update();
      canvas.NextFrame();
    }
  });

  using Slot = std::pair<int, ZMapKey>;  // group, key
  std::map<Slot, DWORD> held;            // what the results say the manager holds, with kinds
  int refused = 0, keyHeld = 0, removed = 0;
  std::map<std::string, int> wrong;  // results that disagree with the record, by what went wrong
  std::thread host([&] {
    std::mt19937 rng(5);
    while (!done) {
      const int op = int(rng() % 10), group = int(rng() % 4);
      const ZMapKey key(DWORD(rng() % 12), 0);
      if (op < 5) {
        const DWORD kind = rng() % 4 ? DWORD(MapPic::kTracked) : 3u;
        MapPic* p = NewPic(group, key.first, key.second, kind, shared[rng() % 4], int(rng() % 160), int(rng() % 120));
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
          ++removed;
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
  life.join();
  host.join();
  render.join();

  EXPECT_EQ(wrong, (std::map<std::string, int>{}));
  EXPECT_GT(removed, 0);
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
  mgr.Clear();
  for (VBitmap* b : shared) delete b;
}

}  // namespace
