// The map-picture manager on one thread: submission order, change modes,
// styles, ownership, the delete rules, the graph lock, the shutdown notice and
// what a delete after it keeps for the canvas. The threaded tests are in
// mappic_threads_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "memmgr/memmgr.h"
#include "support/child_process.h"
#include "support/held_lock.h"
#include "support/log_capture.h"
#include "support/mappic_fixture.h"
#include "zarns/alphabitmap.h"
#include "zarns/canvas.h"
#include "zarns/lifecycle.h"
#include "zarns/mappic.h"

namespace {

using zarns::test::CountedBitmap;
using zarns::test::GraphLockOn;
using zarns::test::NewPic;
using zarns::test::Objects;
using zarns::test::RecordingBitmap;
using zarns::test::RecordingCanvas;
using Call = zarns::test::PicCall;

// Updates the canvas and returns what it shows.
std::unique_ptr<VBitmap> Shot(VCanvas& canvas) {
  canvas.Update();
  auto shot = std::make_unique<VBitmap>(canvas.GetW(), canvas.GetH());
  shot->SetPos(0, 0);
  canvas.BlitTo(*shot);
  return shot;
}

// What the manager's pictures alone show on a canvas of that size, over black.
std::unique_ptr<VBitmap> Frame(ZMapPicMgr& mgr, int w, int h) {
  VCanvas canvas(w, h);
  mgr.Draw(&canvas, kOwnPicStyle);
  canvas.Clear(VPixel::FromRaw(0));  // the backdrop is submitted last
  return Shot(canvas);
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

// Which of two overlapping owning pictures ends in front, on a real canvas
// and painted onto a bitmap: the higher group on both; inside a group the
// lower key on the canvas (submitted first, painted last) and the higher key
// on a bitmap (painted in key order).
TEST(MapPicMgr, DepthOnTheCanvasAndOnABitmap) {
  GraphLockOn lock;
  struct Case {
    const char* what;
    int redGroup;
    ZMapKey redKey;
    int blueGroup;
    ZMapKey blueKey;
    WORD onCanvas, onBitmap;
  };
  constexpr WORD kRed = 0xF800, kBlue = 0x001F;
  const Case cases[] = {
      {"red in the higher group", 1, {9, 9}, 0, {0, 0}, kRed, kRed},
      {"red in group 0, blue in group -1", 0, {5, 0}, -1, {0, 0}, kRed, kRed},
      {"one group, red the lower key", 3, {1, 2}, 3, {1, 5}, kRed, kBlue},
      {"one group, red the lower first word", 3, {1, 5}, 3, {0xFFFFFFFF, 0}, kRed, kBlue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZMapPicMgr mgr;
    for (auto [group, key, colour] : {std::tuple{c.redGroup, c.redKey, kRed}, {c.blueGroup, c.blueKey, kBlue}}) {
      auto* bitmap = new VBitmap(4, 4);
      bitmap->Clear(VPixel::FromRaw(colour));
      ASSERT_EQ(mgr.AddMapPic(NewPic(group, key.first, key.second, MapPic::kOwned, bitmap, 10, 10)), 1);
    }
    EXPECT_EQ(WORD((*Frame(mgr, 80, 60))[11][11]), c.onCanvas);
    VBitmap flat(20, 20);
    flat.Clear(VPixel::FromRaw(0));
    flat.SetPos(0, 0);
    mgr.Draw(&flat, 0, 0, 0);
    EXPECT_EQ(WORD(flat[11][11]), c.onBitmap);
  }
}

// The move the header describes: the bitmap taken out of the owning picture
// under the host's lock, the picture deleted, a new one filed at the new depth
// with that bitmap. The bitmap lives on and is drawn in front.
TEST(MapPicMgr, MovingAnOwningPictureToAnotherDepthKeepsItsBitmap) {
  GraphLockOn lock;
  int deaths = 0;
  ZMapPicMgr mgr;
  auto* red = new CountedBitmap(&deaths);
  red->Clear(VPixel::FromRaw(0xF800));
  auto* blue = new CountedBitmap(&deaths);
  blue->Clear(VPixel::FromRaw(0x001F));
  MapPic* moving = NewPic(0, 5, 0, MapPic::kOwned, red, 10, 10);
  ASSERT_EQ(mgr.AddMapPic(moving), 1);
  ASSERT_EQ(mgr.AddMapPic(NewPic(1, 0, 0, MapPic::kOwned, blue, 10, 10)), 1);
  EXPECT_EQ(WORD((*Frame(mgr, 40, 30))[11][11]), 0x001F);
  ASSERT_EQ(mgr.TakeMutex(0), 1);
  moving->bitmap = nullptr;
  EXPECT_EQ(mgr.DeleteMapPic(0, 5, 0, 1), 1);
  EXPECT_EQ(mgr.AddMapPic(NewPic(2, 5, 0, MapPic::kOwned, red, 10, 10)), 1);
  mgr.ReleaseMutex();
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(WORD((*Frame(mgr, 40, 30))[11][11]), 0xF800);
  mgr.Clear();
  EXPECT_EQ(deaths, 2);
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

// A bitmap that paints itself blue and counts its death when destroyed, so
// a replay of pixels freed too early shows even without a sanitizer.
struct ScribbledOnDeath : VBitmap {
  ScribbledOnDeath(int* deaths, WORD colour) : VBitmap(4, 4), deaths_(deaths) { Clear(VPixel::FromRaw(colour)); }
  ~ScribbledOnDeath() override {
    Clear(VPixel::FromRaw(0x001F));
    ++*deaths_;
  }
  int* deaths_;
};

// A draw recorded before the notice is replayed by the canvas's update after
// it, so an owning picture deleted after the notice leaves its group (and is
// not drawn again) but keeps its bitmap until the manager is cleared or
// destroyed. Before the notice a delete destroys the bitmap at once.
TEST(MapPicMgr, AnOwningPictureDeletedAfterTheNoticeKeepsItsPixelsForTheReplay) {
  GraphLockOn lock;
  zarns::test::LogCapture log;
  int deaths = 0, gone = 0;
  {
    ZMapPicMgr mgr;
    MapPic* red = NewPic(0, 0, 0, MapPic::kOwned, new ScribbledOnDeath(&deaths, 0xF800), 50, 40);
    MapPic* green = NewPic(0, 1, 0, MapPic::kOwned, new ScribbledOnDeath(&gone, 0x07E0), 70, 40);
    ASSERT_EQ(mgr.AddMapPic(red), 1);
    ASSERT_EQ(mgr.AddMapPic(green), 1);
    EXPECT_EQ(mgr.DeleteMapPic(0, 1, 0, 1), 1);
    EXPECT_EQ(gone, 1) << "before the notice the bitmap goes at once";
    VCanvas canvas(120, 90);
    canvas.MoveTo(10, 10);
    mgr.Draw(&canvas, kOwnPicStyle);
    canvas.Clear(VPixel::FromRaw(0));  // the backdrop is submitted last
    zfNotifyGraphShutdown();
    EXPECT_EQ(mgr.DeleteMapPic(0, 0, 0, 1), 1);
    EXPECT_TRUE(mgr.Groups().empty());
    EXPECT_EQ(deaths, 0) << "the bitmap of a picture deleted after the notice is kept";
    // World (50, 40) is view (40, 30): the draw recorded before the notice
    // still reads the red pixels.
    auto shot = Shot(canvas);
    for (int y = 28; y < 36; ++y)
      for (int x = 38; x < 46; ++x) {
        const bool inside = x >= 40 && x < 44 && y >= 30 && y < 34;
        EXPECT_EQ(WORD((*shot)[y][x]), inside ? 0xF800 : 0) << x << "," << y;
      }
    // The next frame draws nothing: the picture is out of its group.
    canvas.NextFrame();
    mgr.Draw(&canvas, kOwnPicStyle);
    canvas.Clear(VPixel::FromRaw(0));
    EXPECT_EQ(WORD((*Shot(canvas))[31][41]), 0);
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1) << "the manager's destructor frees what it kept";

  // Clear frees them too, and a bitmap whose destructor calls back into the
  // manager is refused there as inside an operation.
  static int calledBack;
  calledBack = 99;
  struct CallsBack : VBitmap {
    explicit CallsBack(ZMapPicMgr* m) : VBitmap(2, 2), mgr(m) {}
    ~CallsBack() override { calledBack = mgr->DeleteMapPic(3, 3, 3, 1); }
    ZMapPicMgr* mgr;
  };
  ZMapPicMgr mgr;
  ASSERT_EQ(mgr.AddMapPic(NewPic(3, 3, 3, MapPic::kOwned, new CallsBack(&mgr))), 1);
  ASSERT_EQ(mgr.AddMapPic(NewPic(3, 4, 4, MapPic::kOwned, new ScribbledOnDeath(&deaths, 0))), 1);
  EXPECT_EQ(mgr.DeleteMapPic(3, 3, 3, 1), 1);
  EXPECT_EQ(mgr.DeleteMapPic(3, 4, 4, 1), 1);
  EXPECT_EQ(calledBack, 99);
  EXPECT_EQ(deaths, 1);
  mgr.Clear();
  EXPECT_EQ(calledBack, -1);
  EXPECT_EQ(deaths, 2);
  EXPECT_NE(log.Messages().back().find("called from inside an operation of the same manager"), std::string::npos);
}

// Without memory to keep it, a picture deleted after the notice still
// leaves its group (the delete gives 1) and its pixels are never freed:
// logged, and left for the host.
TEST(MapPicMgr, AnOwningPictureThatCannotBeKeptAfterTheNoticeIsNeverFreed) {
  GraphLockOn lock;
  zarns::test::LogCapture log;
  int deaths = 0;
  MapPic* red = NewPic(0, 0, 0, MapPic::kOwned, new ScribbledOnDeath(&deaths, 0xF800));
  {
    ZMapPicMgr mgr;
    ASSERT_EQ(mgr.AddMapPic(red), 1);
    zfNotifyGraphShutdown();
    {
      const memmgr::FailureScope scope;
      const std::uint64_t failures = memmgr::GetStats().failures;
      memmgr::FailNth(1);
      EXPECT_EQ(mgr.DeleteMapPic(0, 0, 0, 1), 1);
      EXPECT_EQ(memmgr::GetStats().failures, failures + 1) << "the keeping took memory";
    }
    EXPECT_TRUE(mgr.Groups().empty());
    EXPECT_EQ(deaths, 0);
    ASSERT_FALSE(log.Messages().empty());
    EXPECT_NE(log.Messages().back().find("left unfreed"), std::string::npos) << log.Messages().back();
  }
  ASSERT_EQ(deaths, 0) << "neither the delete nor the manager's end frees it";
  delete red;  // the test's own clean-up, for the leak check
  EXPECT_EQ(deaths, 1);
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

// Run in a child that an alarm ends: another thread's take blocks for good
// when an operation left a take behind, which ends the child as hung.
TEST(MapPicMgr, OperationsLeaveTheLockAsTheyFoundIt) {
  GraphLockOn lock;
  const int status = zarns::test::InChild(
      [] {
        ZMapPicMgr mgr;
        VBitmap bmp(2, 2);
        auto otherThreadTakes = [] {
          int got = 0;
          std::thread([&got] {
            got = zfTakeGraphMutex();
            if (got) zfReleaseGraphMutex();
          }).join();
          return got == 1;
        };
        // The host holds the lock around its own calls (it is recursive).
        if (mgr.TakeMutex(0) != 1) return 1;
        if (mgr.AddMapPic(NewPic(0, 0, 0, MapPic::kTracked, &bmp)) != 1) return 2;
        MapPic* refused = NewPic(0, 0, 0, MapPic::kTracked, &bmp);
        if (mgr.AddMapPic(refused) != 0) return 3;
        delete refused;
        RecordingCanvas canvas;
        mgr.Draw(&canvas, 0);
        mgr.DeleteMapPic(0, 9, 9, 0);
        mgr.DeleteAllMapPic(5);
        mgr.ReleaseMutex();
        if (!otherThreadTakes()) return 4;
        if (mgr.DeleteMapPic(0, 0, 0, 1) != 1) return 5;
        if (!otherThreadTakes()) return 6;
        return 0;
      },
      20);
  EXPECT_TRUE(zarns::test::ExitedCleanly(status)) << zarns::test::DescribeStatus(status);
}

}  // namespace
