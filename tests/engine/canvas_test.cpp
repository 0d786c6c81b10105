#include "zarns/canvas.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "engine/checkptr_internal.h"
#include "memmgr.h"
#include "platform/gdi.h"
#include "support/alloc_sweep.h"
#include "support/log_capture.h"
#include "zarns/alphabitmap.h"
#include "zarns/checkptr.h"
#include "zarns/linebox.h"

namespace {

class CanvasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zarns::ResetCheckPtrTableForTest();
    memmgr::ResetStats();
  }
  void TearDown() override { zarns::ResetCheckPtrTableForTest(); }

  zarns::test::LogCapture log;
};

// Sets every block's prevCount to 1 so that marks (0) stand out.
void PresetCounts(VCanvas& c) {
  for (int i = 0; i < c.Rows(); ++i)
    for (int j = 0; j < c.Cols(); ++j) c.Block(i, j).prevCount = 1;
}

// Physical (row, column) pairs whose prevCount is 0.
std::vector<std::pair<int, int>> Marked(const VCanvas& c) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < c.Rows(); ++i)
    for (int j = 0; j < c.Cols(); ++j)
      if (c.Block(i, j).prevCount == 0) out.emplace_back(i, j);
  return out;
}

std::vector<std::pair<int, int>> RowsAndColumns(const VCanvas& c, std::vector<int> rows, std::vector<int> cols) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < c.Rows(); ++i)
    for (int j = 0; j < c.Cols(); ++j) {
      bool hit = false;
      for (int r : rows) hit |= r == i;
      for (int k : cols) hit |= k == j;
      if (hit) out.emplace_back(i, j);
    }
  return out;
}

struct DcDeleter {
  void operator()(HDC dc) const { zarns::DeleteDC(dc); }
};
using DcPtrFree = std::unique_ptr<HDC__, DcDeleter>;

int CommandCount(const VCanvasBlock& b) {
  int n = 0;
  for (const VCanvasNode* node = b.head; node; node = node->next) ++n;
  return n;
}

TEST_F(CanvasTest, ConstructionCutsTheBackingIntoBlockViews) {
  VCanvas c(640, 480);
  ASSERT_TRUE(c.IsValid());
  const VBmpStruct* backing = c.GetBmpStruct();
  EXPECT_EQ(backing->w, 680);
  EXPECT_EQ(backing->h, 510);
  EXPECT_EQ(c.Rows(), 17);
  EXPECT_EQ(c.Cols(), 17);
  EXPECT_EQ(c.GetW(), 640);
  EXPECT_EQ(c.GetH(), 480);
  for (int i : {0, 5, 16})
    for (int j : {0, 7, 16}) {
      const VCanvasBlock& b = c.Block(i, j);
      const VBmpStruct* r = b.GetBmpStruct();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->w, 40);
      EXPECT_EQ(r->h, 30);
      EXPECT_EQ(r->pitch, backing->pitch);
      EXPECT_EQ(r->bits, static_cast<std::uint8_t*>(backing->bits) + 30 * i * backing->pitch + 80 * j);
      EXPECT_EQ(b.backingX, 40 * j);
      EXPECT_EQ(b.head, nullptr);
      EXPECT_FALSE(b.IsDirty());
    }
  // A 1 x 1 canvas still has two block columns and two rows.
  VCanvas tiny(1, 1);
  EXPECT_EQ(tiny.Cols(), 2);
  EXPECT_EQ(tiny.Rows(), 2);
}

TEST_F(CanvasTest, BackingCannotBeReplacedAndCanvasIsNotCopyable) {
  static_assert(!std::is_copy_constructible_v<VCanvas>);
  static_assert(!std::is_copy_assignable_v<VCanvas>);
  VCanvas c(80, 60);
  const VBmpStruct before = *c.GetBmpStruct();
  EXPECT_EQ(c.Create(10, 10, 0), eERR);
  EXPECT_EQ(c.Create(10, 10, nullptr, 0), eERR);
  EXPECT_EQ(c.CreateEx(10, 10, nullptr, 0), eERR);
  c.Destroy();
  VBitmap& asBitmap = c;
  EXPECT_EQ(asBitmap.Create(10, 10, 0), eERR);
  asBitmap.Destroy();
  // The plain bitmap's own forms, reached through the reference, refuse too.
  VBitmap other(8, 8);
  EXPECT_EQ(asBitmap.Create(other, 0, 0, 4, 4), eERR);
  EXPECT_EQ(asBitmap.CreateEx(10, 10, nullptr, 0), eERR);
  asBitmap = other;
  asBitmap = std::move(other);
  EXPECT_NE(other.GetBmpStruct()->owner, nullptr) << "nothing moved";
  ASSERT_NE(c.GetBmpStruct(), nullptr);
  EXPECT_EQ(c.GetBmpStruct()->bits, before.bits);
  EXPECT_EQ(ZCheckPtrTable::IsValid(before.bits, std::int64_t(before.pitch) * before.h), 1);
  EXPECT_EQ(std::memcmp(c.GetBmpStruct(), &before, sizeof before), 0);
  // The blocks still show the backing.
  c.Change();
  c.Clear(VPixel::FromRaw(0x1234));
  c.Update();
  EXPECT_EQ(c[0][0].value, 0x1234);
}

TEST_F(CanvasTest, HeapAllocationUsesTheCanvasOperatorsAndFailsSoftly) {
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    VCanvas* none = new VCanvas(80, 60);
    EXPECT_EQ(none, nullptr);
  }
  memmgr::ResetStats();
  VCanvas* c = new VCanvas(80, 60);
  ASSERT_NE(c, nullptr);
  EXPECT_GT(memmgr::GetStats().allocations, 0u);
  delete c;
  const auto s = memmgr::GetStats();
  EXPECT_EQ(s.allocations, s.frees);
  EXPECT_EQ(ZCheckPtrTable::Count(), 0);

  // Any failed allocation while building leaves a canvas without a record
  // whose operations do nothing.
  for (std::uint64_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    memmgr::ResetStats();
    memmgr::FailureScope scope;
    memmgr::FailNth(n);
    {
      VCanvas partial(80, 60);
      if (!partial.IsValid()) {
        VBitmap obj(10, 10, 0);
        EXPECT_NE(partial.Draw(obj, 0), 0u);
        partial.MoveTo(100, 100);
        partial.Update();
        partial.NextFrame();
        EXPECT_EQ(partial.GetW(), 0);
      }
    }
    memmgr::ClearFailures();
    const auto st = memmgr::GetStats();
    EXPECT_EQ(st.allocations, st.frees);
  }
  EXPECT_EQ(ZCheckPtrTable::Count(), 0);
}

TEST_F(CanvasTest, MoveToMarksTheSeamAndWhatScrollsIn) {
  struct Case {
    const char* name;
    int fromX, fromY, toX, toY;
    int fineX, fineY, ringCol, ringRow;
    int modeAfter;  // with Change-mode 2 set before
    std::vector<int> rows, cols;  // physical rows / columns expected marked (all: -1)
    bool moved;
  };
  // 640 x 480: 17 x 17 blocks.
  const std::vector<Case> cases = {
      {"same place", 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, false},
      {"within grid", 0, 0, 10, 5, 10, 5, 0, 0, 2, {}, {}, true},
      {"up-left by one pixel", 0, 0, -1, -1, 39, 29, 16, 16, 1, {16, 0}, {16, 0}, true},
      {"right by one block", 0, 0, 45, 0, 5, 0, 1, 0, 1, {16, 0}, {16, 0}, true},
      {"right by three, down by two", 0, 0, 120, 60, 0, 0, 3, 2, 1, {16, 0, 1}, {16, 0, 1, 2}, true},
      {"left by two from the middle", 400, 0, 320, 0, 0, 0, 8, 0, 1, {16, 0}, {9, 10, 8}, true},
      {"jump by the ring", 0, 0, 680, 0, 0, 0, 0, 0, 2, {-1}, {}, true},
      {"jump to the most negative", 0, 0, INT_MIN, INT_MIN, 32, 22, 0, 0, 2, {-1}, {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    VCanvas c(640, 480);
    c.MoveTo(k.fromX, k.fromY);
    const int ringColBefore = c.RingCol();
    c.NextFrame();
    PresetCounts(c);
    c.SelfChange();
    c.MoveTo(k.toX, k.toY);
    EXPECT_EQ(c.State()->fineX, k.fineX);
    EXPECT_EQ(c.State()->fineY, k.fineY);
    EXPECT_EQ(c.State()->worldX, k.toX);
    EXPECT_EQ(c.State()->worldY, k.toY);
    if (k.fromX == 400) {
      EXPECT_EQ(ringColBefore, 10);
    }
    EXPECT_EQ(c.RingCol(), k.ringCol);
    EXPECT_EQ(c.RingRow(), k.ringRow);
    EXPECT_EQ(c.GetChangeMode(), k.modeAfter);
    EXPECT_EQ(c.IsMoved(), k.moved);
    if (!k.rows.empty() && k.rows[0] == -1) {
      EXPECT_EQ(Marked(c).size(), size_t(17 * 17));
    } else {
      EXPECT_EQ(Marked(c), RowsAndColumns(c, k.rows, k.cols));
    }
  }
}

TEST_F(CanvasTest, PenConversionsUseWorldAndViewCoordinates) {
  VCanvas c(200, 100);
  c.MoveTo(-45, 70);  // fine (35, 10), origin (-80, 60)
  c.SetPos(-40, 80);
  EXPECT_EQ(c.GetBmpStruct()->x, 35 + 5);
  EXPECT_EQ(c.GetBmpStruct()->y, 10 + 10);
  EXPECT_EQ(c.GetX(), -40);
  EXPECT_EQ(c.GetY(), 80);
  c.ViewPort(3, 4);
  EXPECT_EQ(c.GetX(), -45 + 3);
  EXPECT_EQ(c.GetY(), 70 + 4);
  c.AddPos(10, -10);
  EXPECT_EQ(c.GetX(), -32);
  EXPECT_EQ(c.GetY(), 64);
  EXPECT_EQ(c.GetViewPort(1, 2).x, -44);
  EXPECT_EQ(c.GetAntiViewPoint(-44, 72).y, 2);
  // Far-away world points clamp instead of wrapping.
  c.MoveTo(INT_MAX, INT_MAX);
  c.SetPos(INT_MIN, INT_MIN);
  EXPECT_EQ(c.GetBmpStruct()->x, INT_MIN);
  VBitmap obj(10, 10, 0);
  EXPECT_EQ(c.Draw(obj, 0), 0u);
  EXPECT_EQ(c.Block(0, 0).head, nullptr);
}

// An object of any size whose record is a bitmap's, with a chosen Affect.
class Probe : public VBitmap {
 public:
  Probe(int w, int h) : VBitmap(w, h, 0) {}
  bool Affect(int x, int y) const override {
    asked.emplace_back(x, y);
    return !(x == -40 && y == 0);  // refuses the block right of its first
  }
  mutable std::vector<std::pair<int, int>> asked;
};

TEST_F(CanvasTest, RecordingCoversBlocksWithBlockRelativeHotSpots) {
  struct Case {
    int penX, penY, hotX, hotY, w, h;
    int blocks;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 40, 30, 1},     {1, 0, 0, 0, 40, 30, 2},      {0, 1, 0, 0, 40, 30, 2},
      {45, 35, 5, 5, 40, 30, 1},   {39, 29, 0, 0, 2, 2, 4},      {-39, -29, 0, 0, 40, 30, 1},
      {-40, 0, 0, 0, 40, 30, 0},   {650, 480, 0, 0, 100, 100, 1}, {680, 0, 0, 0, 10, 10, 0},
      {100, 100, 0, 0, 0, 10, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.penX << "," << k.penY << " " << k.w << "x" << k.h);
    VCanvas c(640, 480);
    c.MoveTo(7, 11);  // the pen is logical: world position does not matter here
    VBitmap obj(k.w, k.h, 0);
    obj.SetPos(k.hotX, k.hotY);
    c.ViewPort(k.penX - 7, k.penY - 11);
    EXPECT_EQ(c.Draw(obj, 0), 0u);
    int recorded = 0;
    for (int r = 0; r < c.Rows(); ++r)
      for (int col = 0; col < c.Cols(); ++col) {
        const VCanvasBlock& b = c.LogicalBlock(r, col);
        if (!b.head) continue;
        ++recorded;
        EXPECT_EQ(b.count, 1u);
        const auto* copy = reinterpret_cast<const VBmpStruct*>(b.head->source->param);
        const VPointEx<int> at = c.CommandPos(b, *b.head);
        EXPECT_EQ(at.x, -(k.penX - k.hotX - 40 * col));
        EXPECT_EQ(at.y, -(k.penY - k.hotY - 30 * r));
        EXPECT_EQ(copy->bits, obj.GetBmpStruct()->bits);
        EXPECT_EQ(b.head->source->routine, VBitmap::StyleTableEntry(0));
      }
    EXPECT_EQ(recorded, k.blocks);
  }
}

// A bitmap reporting any size, so coverage and positions can be tried at
// the limits of 32-bit coordinates (the draws themselves use its 10 x 10).
class Sized : public VBitmap {
 public:
  Sized(int w, int h) : VBitmap(10, 10, 0), w_(w), h_(h) {}
  int GetW() const override { return w_; }
  int GetH() const override { return h_; }

 private:
  int w_, h_;
};

TEST_F(CanvasTest, CommandsCoverTheirBlocksWhereverTheRingStands) {
  struct Case {
    int worldX, worldY;  // a move from (0, 0) by less than the grid turns the ring
    int penX, penY, hotX, hotY, w, h;
  };
  const Case cases[] = {
      {0, 0, 35, 25, 0, 0, 10, 10},         // 2 x 2 blocks
      {200, 150, 35, 25, 0, 0, 10, 10},     // the same across the ring's seam
      {200, 150, 0, 0, 0, 0, 40, 30},       // one block
      {200, 150, 30, 3, 0, 0, 20, 20},      // two side by side, split by the seam
      {200, 150, 3, 20, 0, 0, 20, 20},      // two stacked, split by the seam
      {163, 71, -5, -5, 0, 0, 250, 200},    // the whole grid, both seams, fine offsets
      {120, 60, 50, 40, 45, 40, 90, 70},    // hot spot inside the object
      {80, 30, 7, 9, INT_MAX - 1000, INT_MAX - 2000, INT_MAX, INT_MAX},  // near the 32-bit limits
      {80, 30, 45, 9, 0, 0, -10, 10},       // negative sizes ending a block back cover nothing
      {80, 30, 7, 35, 0, 0, 10, -10},
  };
  const VCanvas::ChangeMode modes[] = {VCanvas::kUnChange, VCanvas::kChange, VCanvas::kSelfChange};
  for (const Case& k : cases) {
    for (VCanvas::ChangeMode mode : modes) {
      SCOPED_TRACE(testing::Message() << "world " << k.worldX << "," << k.worldY << " pen " << k.penX << ","
                                      << k.penY << " " << k.w << "x" << k.h << " mode " << mode);
      VCanvas c(200, 150);  // 6 x 6 blocks
      c.MoveTo(k.worldX, k.worldY);
      c.NextFrame();
      PresetCounts(c);
      if (mode == VCanvas::kChange) c.Change();
      if (mode == VCanvas::kSelfChange) c.SelfChange();
      if (mode == VCanvas::kUnChange) c.UnChange();
      Sized obj(k.w, k.h);
      obj.SetPos(k.hotX, k.hotY);
      c.ViewPort(k.penX, k.penY);
      // The object's top-left relative to the logical grid.
      const std::int64_t relX = std::int64_t(k.penX) + ((k.worldX % 40) + 40) % 40 - k.hotX;
      const std::int64_t relY = std::int64_t(k.penY) + ((k.worldY % 30) + 30) % 30 - k.hotY;
      EXPECT_EQ(c.Draw(obj, 0), 0u);
      std::vector<std::pair<int, int>> positions;  // per stored block, in stored order
      int covered = 0;
      for (int r = 0; r < c.Rows(); ++r)
        for (int col = 0; col < c.Cols(); ++col) {
          const VCanvasBlock& b = c.LogicalBlock(r, col);
          const bool in = k.w > 0 && k.h > 0 && relX < 40 * (col + 1) && relX + k.w > 40 * col &&
                          relY < 30 * (r + 1) && relY + k.h > 30 * r;
          ASSERT_EQ(CommandCount(b), in ? 1 : 0) << r << "," << col;
          EXPECT_EQ(b.count, in ? 1u : 0u);
          EXPECT_EQ(b.prevCount, in && mode == VCanvas::kChange ? 0 : 1);
          EXPECT_EQ(b.selfNode, in && mode == VCanvas::kSelfChange ? b.head : nullptr);
          if (!in) continue;
          ++covered;
          const std::int64_t x = 40 * std::int64_t(col) - relX, y = 30 * std::int64_t(r) - relY;
          const VPointEx<int> at = c.CommandPos(b, *b.head);
          EXPECT_EQ(at.x, x);
          EXPECT_EQ(at.y, y);
        }
      if (k.w > 0 && k.h > 0) {
        EXPECT_GT(covered, 0);
      }
      // The positions were fixed when recorded: a scroll before the update
      // moves the ring, not them.
      for (int i = 0; i < c.Rows(); ++i) {
        for (int j = 0; j < c.Cols(); ++j) {
          if (const VCanvasNode* n = c.Block(i, j).head) {
            const VPointEx<int> at = c.CommandPos(c.Block(i, j), *n);
            positions.emplace_back(at.x, at.y);
          }
        }
      }
      c.Move(-40, 30);
      size_t next = 0;
      for (int i = 0; i < c.Rows(); ++i) {
        for (int j = 0; j < c.Cols(); ++j) {
          if (const VCanvasNode* n = c.Block(i, j).head) {
            const VPointEx<int> at = c.CommandPos(c.Block(i, j), *n);
            ASSERT_LT(next, positions.size());
            EXPECT_EQ(std::make_pair(at.x, at.y), positions[next++]);
          }
        }
      }
      EXPECT_EQ(next, positions.size());
    }
  }
}

TEST_F(CanvasTest, SourcesAreNumberedInRecordingOrder) {
  VCanvas c(200, 150);
  c.MoveTo(200, 150);
  VBitmap big(150, 100, 0), small(10, 10, 0), late(30, 30, 0);
  c.ViewPort(0, 0);
  ASSERT_EQ(c.Draw(big, 0), 0u);
  c.ViewPort(35, 25);
  ASSERT_EQ(c.Draw(small, 3), 0u);
  ASSERT_EQ(c.Draw("hi", VPixel::FromRaw(1)), 0u);
  ASSERT_EQ(c.Clear(VPixel::FromRaw(0x4321)), 0u);
  c.ViewPort(60, 50);
  ASSERT_EQ(c.Draw(late, 0), 0u);
  // Every list runs newest first; the numbers follow the recording.
  std::vector<const VCanvasSource*> bySequence(5, nullptr);
  for (int i = 0; i < c.Rows(); ++i)
    for (int j = 0; j < c.Cols(); ++j) {
      std::uint32_t below = UINT32_MAX;
      for (const VCanvasNode* n = c.Block(i, j).head; n; n = n->next) {
        ASSERT_NE(n->source, nullptr);
        ASSERT_LT(n->source->sequence, 5u);
        EXPECT_LT(n->source->sequence, below);
        below = n->source->sequence;
        const VCanvasSource*& seen = bySequence[n->source->sequence];
        EXPECT_TRUE(seen == nullptr || seen == n->source) << "one source per sequence number";
        seen = n->source;
      }
    }
  for (const VCanvasSource* s : bySequence) ASSERT_NE(s, nullptr);
  auto bits = [](const VCanvasSource* s) { return reinterpret_cast<const VBmpStruct*>(s->param)->bits; };
  EXPECT_EQ(bits(bySequence[0]), big.GetBmpStruct()->bits);
  EXPECT_EQ(bits(bySequence[1]), small.GetBmpStruct()->bits);
  EXPECT_EQ(bySequence[2]->fill, 0);
  EXPECT_EQ(bySequence[3]->fill, 1);
  EXPECT_EQ(bySequence[3]->param, 0x4321u);
  EXPECT_EQ(bySequence[3]->routine, VBitmap::ClearFunc());
  EXPECT_EQ(bits(bySequence[4]), late.GetBmpStruct()->bits);
  // Numbering starts again with each frame.
  c.NextFrame();
  c.ViewPort(0, 0);
  ASSERT_EQ(c.Draw(small, 0), 0u);
  const VCanvasBlock& first = c.LogicalBlock(0, 0);
  ASSERT_NE(first.head, nullptr);
  EXPECT_EQ(first.head->source->sequence, 0u);
}

TEST_F(CanvasTest, RecordingResultsAndNewestFirstLists) {
  VCanvas c(200, 100);
  VBitmap none;
  VBitmap a(10, 10, 0), b(10, 10, 0);
  EXPECT_EQ(c.Draw(none, 0), bNUL);
  EXPECT_EQ(c.DrawEx(none, 0), bNUL);
  EXPECT_EQ(c.Draw(a, 6), bUBT);
  EXPECT_EQ(c.DrawEx(a, 19), bUBT);
  c.ViewPort(5, 5);
  EXPECT_EQ(c.Draw(a, 0), 0u);
  EXPECT_EQ(c.Draw(b, 1), 0u);
  const VCanvasBlock& blk = c.Block(0, 0);
  ASSERT_EQ(CommandCount(blk), 2);
  EXPECT_EQ(reinterpret_cast<const VBmpStruct*>(blk.head->source->param)->bits, b.GetBmpStruct()->bits);
  EXPECT_EQ(reinterpret_cast<const VBmpStruct*>(blk.head->next->source->param)->bits, a.GetBmpStruct()->bits);
  EXPECT_EQ(blk.otherStyle, 1);
  EXPECT_EQ(blk.count, 2u);
}

TEST_F(CanvasTest, DrawExAsksEachBlock) {
  VCanvas c(200, 100);
  Probe p(80, 10);
  c.ViewPort(0, 0);
  EXPECT_EQ(c.DrawEx(p, 0), 0u);
  EXPECT_EQ((p.asked), (std::vector<std::pair<int, int>>{{0, 0}, {-40, 0}}));
  EXPECT_EQ(c.Block(0, 0).count, 1u);
  EXPECT_EQ(c.Block(0, 1).count, 0u);
  p.asked.clear();
  EXPECT_EQ(c.Draw(p, 0), 0u);
  EXPECT_TRUE(p.asked.empty());
  EXPECT_EQ(c.Block(0, 1).count, 1u);
}

// Draw routine that logs which source it was called with.
std::vector<std::uintptr_t>* g_trace = nullptr;
DWORD TraceRoutine(std::uintptr_t, std::uintptr_t src) {
  g_trace->push_back(reinterpret_cast<const VBmpStruct*>(src)->userData);
  return 0;
}

TEST_F(CanvasTest, ChangeModesDecideWhatReplays) {
  std::vector<std::uintptr_t> trace;
  g_trace = &trace;
  const DrawRoutine builtin = VBitmap::StyleTableEntry(0);
  const DrawRoutine builtin3 = VBitmap::StyleTableEntry(3);
  VBitmap::RegisterDrawFunc(TraceRoutine, 0);
  VBitmap o1(10, 10, 0), o2(10, 10, 0), o3(10, 10, 0);
  o1(1);
  o2(2);
  o3(3);
  VCanvas c(80, 60);
  auto frame = [&](auto record) {
    c.ViewPort(0, 0);
    record();
    trace.clear();
    c.Update();
    c.NextFrame();
    return trace;
  };
  // Frame 1: new content replays whole (newest first).
  auto both = [&] {
    c.Draw(o1, 0);
    c.Draw(o2, 0);
  };
  EXPECT_EQ(frame(both), (std::vector<std::uintptr_t>{2, 1}));
  // Same tally, UnChange: nothing.
  EXPECT_EQ(frame(both), (std::vector<std::uintptr_t>{}));
  // SelfChange: replay from the newest self-change command onward.
  EXPECT_EQ(frame([&] {
              c.Draw(o1, 0);
              c.SelfChange();
              c.Draw(o2, 0);
              c.UnChange();
            }),
            (std::vector<std::uintptr_t>{2, 1}));
  EXPECT_EQ(frame([&] {
              c.SelfChange();
              c.Draw(o1, 0);
              c.UnChange();
              c.Draw(o2, 0);
            }),
            (std::vector<std::uintptr_t>{1}));
  // Change: the whole block.
  EXPECT_EQ(frame([&] {
              c.Draw(o1, 0);
              c.Change();
              c.Draw(o2, 0);
              c.UnChange();
            }),
            (std::vector<std::uintptr_t>{2, 1}));
  // A style other than 0/4 in SelfChange turns the canvas to Change for good.
  VBitmap::RegisterDrawFunc(TraceRoutine, 3);
  c.SelfChange();
  EXPECT_EQ(frame([&] {
              c.Draw(o1, 0);
              c.Draw(o3, 3);
              c.Draw(o2, 0);
            }),
            (std::vector<std::uintptr_t>{2, 3, 1}));
  EXPECT_EQ(c.GetChangeMode(), VCanvas::kChange);
  VBitmap::RegisterDrawFunc(builtin, 0);
  VBitmap::RegisterDrawFunc(builtin3, 3);
  g_trace = nullptr;
}

TEST_F(CanvasTest, SelfChangeBlockWithOtherStyleReplaysWhole) {
  std::vector<std::uintptr_t> trace;
  g_trace = &trace;
  const DrawRoutine builtin0 = VBitmap::StyleTableEntry(0);
  const DrawRoutine builtin1 = VBitmap::StyleTableEntry(1);
  VBitmap::RegisterDrawFunc(TraceRoutine, 0);
  VBitmap::RegisterDrawFunc(TraceRoutine, 1);
  VBitmap o1(10, 10, 0), o2(10, 10, 0);
  o1(1);
  o2(2);
  VCanvas c(80, 60);
  c.ViewPort(0, 0);
  c.Draw(o1, 1);  // UnChange: otherStyle only
  c.SelfChange();
  c.Draw(o2, 0);  // block has otherStyle: marked, not selfNode
  EXPECT_EQ(c.Block(0, 0).selfNode, nullptr);
  EXPECT_EQ(c.Block(0, 0).prevCount, 0);
  EXPECT_EQ(c.GetChangeMode(), VCanvas::kSelfChange);
  c.Update();
  EXPECT_EQ(trace, (std::vector<std::uintptr_t>{2, 1}));
  VBitmap::RegisterDrawFunc(builtin0, 0);
  VBitmap::RegisterDrawFunc(builtin1, 1);
  g_trace = nullptr;
}

TEST_F(CanvasTest, FillAndEndOfFrame) {
  VCanvas c(80, 60);  // 3 x 3 blocks
  c.NextFrame();
  PresetCounts(c);
  c.Clear(VPixel::FromRaw(0x1234));
  for (int k = 0; k < 9; ++k) {
    const VCanvasBlock& b = c.Block(k / 3, k % 3);
    EXPECT_EQ(b.count, 1u);
    EXPECT_EQ(b.prevCount, 1) << "UnChange marks nothing";
    ASSERT_NE(b.head, nullptr);
    EXPECT_EQ(b.head->source->routine, VBitmap::ClearFunc());
    EXPECT_EQ(b.head->source->param, 0x1234u);
    EXPECT_EQ(b.head->source->fill, 1);
  }
  c.Change();
  c.Clear(VPixel::FromRaw(0x1234));
  EXPECT_EQ(Marked(c).size(), 9u);

  // Clear() keeps moved; NextFrame() clears it.
  c.MoveTo(5, 0);
  c.Clear();
  EXPECT_TRUE(c.IsMoved());
  EXPECT_EQ(c.Block(1, 1).count, 0u);
  EXPECT_EQ(c.Block(1, 1).head, nullptr);
  EXPECT_EQ(Marked(c).size(), 9u);
  c.NextFrame();
  EXPECT_FALSE(c.IsMoved());

  // The fill replays into every block, behind the objects.
  c.UnChange();
  VBitmap dot(1, 1, 0);
  dot[0][0] = VPixel::FromRaw(0xFFFF);
  c.ViewPort(0, 0);
  c.Draw(dot, 0);
  c.Clear(VPixel::FromRaw(0x0841));
  c.Update();
  c.Update2DC(nullptr, 0, 0);  // no DC: nothing happens
  EXPECT_EQ(WORD(c[0][5]), 0xFFFF);
  EXPECT_EQ(WORD(c[0][6]), 0x0841);
  EXPECT_EQ(WORD(c[59][79]), 0x0841);
}

TEST_F(CanvasTest, ShowChangesMarksReplayedBlocks) {
  VCanvas c(80, 60);
  EXPECT_EQ(c.ShowChanges(), 0);
  c.SwitchCanvasChangeShow();
  EXPECT_EQ(c.ShowChanges(), 1);
  VBitmap dot(1, 1, 0);
  dot[0][0] = VPixel::FromRaw(0x1111);
  c.ViewPort(45, 35);  // block (1, 1) only
  c.Draw(dot, 0);
  c.Update();
  EXPECT_EQ(WORD(c[30][40]), 0xF81F);
  EXPECT_EQ(WORD(c[30][42]), 0xF81F);
  EXPECT_EQ(WORD(c[32][40]), 0xF81F);
  EXPECT_EQ(WORD(c[35][45]), 0x1111);
  c.SwitchCanvasChangeShow();
  EXPECT_EQ(c.ShowChanges(), 0);
}

TEST_F(CanvasTest, FailedPoolGrowthStopsTheObjectWithMNew) {
  VCanvas c(640, 480);  // 289 blocks: one object reaches them all
  VBitmap big(680, 510, 0);
  c.ViewPort(0, 0);
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    EXPECT_EQ(c.Draw(big, 0), mNEW);
  }
  // The in-state node chunk served the first blocks (one record copy serves
  // them all); each has one whole command and a matching tally.
  int recorded = 0;
  for (int i = 0; i < c.Rows(); ++i)
    for (int j = 0; j < c.Cols(); ++j) {
      const VCanvasBlock& b = c.Block(i, j);
      EXPECT_EQ(b.count, std::uint32_t(CommandCount(b)));
      recorded += CommandCount(b);
    }
  EXPECT_EQ(recorded, VCanvasPool<VCanvasNode>::kChunkEntries);
  c.Update();  // replays what was recorded

  // A fill needs nodes only: the in-state chunk holds all 128 of its entries.
  VCanvas fresh(640, 480);
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    EXPECT_EQ(fresh.Clear(VPixel::FromRaw(7)), mNEW);
  }
  int filled = 0;
  for (int i = 0; i < fresh.Rows(); ++i)
    for (int j = 0; j < fresh.Cols(); ++j) {
      EXPECT_EQ(fresh.Block(i, j).count, std::uint32_t(CommandCount(fresh.Block(i, j))));
      filled += CommandCount(fresh.Block(i, j));
    }
  EXPECT_EQ(filled, VCanvasPool<VCanvasNode>::kChunkEntries);
  c.NextFrame();

  // Growth works again once memory is back; the same frame again needs none.
  EXPECT_EQ(c.Draw(big, 0), 0u);
  EXPECT_EQ(c.Clear(VPixel::FromRaw(1)), 0u);
  c.NextFrame();
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    EXPECT_EQ(c.Draw(big, 0), 0u);
    EXPECT_EQ(c.Clear(VPixel::FromRaw(1)), 0u);
  }
}

TEST_F(CanvasTest, TextIsCopiedAndDrawsLikeBitmapText) {
  VCanvas c(200, 100);
  char buf[32];
  std::strcpy(buf, "Hello, 42!");
  c.MoveTo(-7, 3);
  c.ViewPort(13, 20);
  EXPECT_EQ(c.Draw(buf, VPixel::FromRaw(0xFFE0)), 0u);
  std::memset(buf, 'X', 10);  // the caller reuses its buffer before Update
  std::string longText(5000, 'W');
  c.ViewPort(-4000, 60);  // only its end is visible
  EXPECT_EQ(c.Draw(longText.c_str(), VPixel::FromRaw(0x07E0)), 0u);
  EXPECT_EQ(c.Draw(nullptr, VPixel::FromRaw(0)), bNUL);
  c.Clear(VPixel::FromRaw(0));
  c.Update();

  VBitmap ref(200, 100, 0);
  ref.Clear(VPixel::FromRaw(0));
  ref(13, 20);
  ref.Draw("Hello, 42!", VPixel::FromRaw(0xFFE0));
  ref(-4000, 60);
  ref.Draw(longText.c_str(), VPixel::FromRaw(0x07E0));
  DcPtrFree dc(zarns::CreateMemoryDC(200, 100, 16));
  c.Update2DC(dc.get(), 0, 0);
  int ink = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) {
      WORD v;
      std::memcpy(&v, zarns::GetDCSurface(dc.get())->Row(y) + 2 * x, 2);
      ASSERT_EQ(v, WORD(ref[y][x])) << x << "," << y;
      ink += v != 0;
    }
  EXPECT_GT(ink, 100);
}

TEST_F(CanvasTest, SteadyFramesAllocateNothing) {
  VCanvas c(640, 480);
  std::vector<VBitmap> objects;
  objects.reserve(300);
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) objects.emplace_back(20 + int(rng() % 60), 20 + int(rng() % 60), 0);
  char label[32];
  int k = 0;
  auto frame = [&] {
    ++k;
    c.MoveTo(k % 2 * 43, k % 2 * 31);
    std::mt19937 pos(9);
    for (VBitmap& o : objects) {
      c.ViewPort(int(pos() % 700) - 30, int(pos() % 500) - 30);
      c.Draw(o, pos() % 2 ? 0 : 3);
    }
    for (int i = 0; i < 40; ++i) {
      std::snprintf(label, sizeof label, "object %d", i);
      c.ViewPort(10, 12 * i);
      c.Draw(label, VPixel::FromRaw(0xFFFF));
    }
    c.SetOvlRect(VRect{c.State()->worldX + 100, c.State()->worldY + 100, 200, 100});
    c.Clear(VPixel::FromRaw(0));
    c.Update();
    c.NextFrame();
  };
  frame();
  frame();
  memmgr::ResetStats();
  frame();
  frame();
  EXPECT_EQ(memmgr::GetStats().allocations, 0u);
}

// Pixel (x, y) of b set to x * kx + y * ky.
void Ramp(VBitmap& b, int kx, int ky) {
  for (int y = 0; y < b.GetH(); ++y)
    for (int x = 0; x < b.GetW(); ++x) b[y][x] = VPixel::FromRaw(WORD(x * kx + y * ky));
}

// Building a canvas: each failure point leaves a canvas without a record
// (IsValid false, every operation a no-op), or the whole canvas.
TEST_F(CanvasTest, AllocationSweepConstruction) {
  using zarns::test::FailurePoint;
  const auto steps = zarns::test::SweepAllocationFailures([](FailurePoint& point) -> std::optional<zarns::test::BitmapImage> {
    point.Arm();
    VCanvas c(150, 70);
    point.Disarm();
    c.ViewPort(0, 0);
    VBox box(200, 100, VPixel::FromRaw(0x1234));
    if (!c.IsValid()) {
      EXPECT_EQ(c.Draw(box, 0), mNEW) << "nothing to record into";
      c.Update();
      return std::nullopt;
    }
    EXPECT_EQ(c.Draw(box, 0), 0u);
    c.Update();
    return zarns::test::ImageOf(c);
  });
  EXPECT_GT(steps, 10u);
}

// Recording and replaying two frames with every kind of engine drawable, on a
// canvas large enough that the node pool, the record heap and the text store
// all grow: a frame whose recording was refused (mNEW) may show part of
// itself, but a frame recorded in full shows exactly what it would have
// without any failure before it.
TEST_F(CanvasTest, AllocationSweepRecordAndReplay) {
  using zarns::test::FailurePoint;
  const auto steps = zarns::test::SweepAllocationFailures([](FailurePoint& point) -> std::optional<zarns::test::BitmapImage> {
    VCanvas c(440, 300);  // 12 x 11 blocks
    EXPECT_TRUE(c.IsValid());
    VBitmap big(440, 300, 0);
    Ramp(big, 97, 13);
    VAlphaBitmap glass(45, 35, 0);
    glass.Clear(VPixel::FromRaw(0x4208));
    glass.ClearChannel(12);
    VBox box(60, 40, VPixel::FromRaw(0xF800));
    VLine line(90, 50, VPixel::FromRaw(0x07E0));
    bool refused = false;
    const auto record = [&](DWORD result) {
      if (result == mNEW) {
        refused = true;
      } else {
        EXPECT_EQ(result, 0u);
      }
    };
    point.Arm();
    for (int frame = 0; frame < 2; ++frame) {
      refused = false;
      c.MoveTo(frame * 40, frame * 30);  // the second frame scrolls by one block
      c.Change();
      c.SetPos(frame * 40 + 33, 41);
      record(c.Draw("front text", VPixel::FromRaw(0xFFFF)));
      c.SetPos(frame * 40 + 10, 20);
      record(c.Draw(box, 0));
      c.SetPos(frame * 40 + 200, 120);
      record(c.Draw(line, 0));
      c.SetPos(frame * 40 + 300, 200);
      record(c.Draw(glass, 0));
      c.SetPos(frame * 40 + 5, frame * 30 + 3);
      record(c.Draw(big, 3));
      record(c.Clear(VPixel::FromRaw(0x0010)));
      c.Update();
      if (frame == 0) c.NextFrame();
    }
    point.Disarm();
    if (refused) return std::nullopt;
    return zarns::test::ImageOf(c);
  });
  EXPECT_GE(steps, 3u) << "the pools and the text store grow";
}

// Frames of bitmaps and fills only, which the update draws object by object
// over all their blocks: when the update's own bookkeeping cannot be had it
// replays block by block, and shows the same pixels.
TEST_F(CanvasTest, AllocationSweepWholeFrameReplay) {
  using zarns::test::FailurePoint;
  const auto steps = zarns::test::SweepAllocationFailures([](FailurePoint& point) -> std::optional<zarns::test::BitmapImage> {
    VCanvas c(440, 300);
    VBitmap big(400, 280, 0);
    Ramp(big, 31, 7);
    VAlphaBitmap glass(95, 65, 0);
    glass.Clear(VPixel::FromRaw(0x4208));
    glass.ClearChannel(20);
    bool refused = false;
    point.Arm();
    for (int frame = 0; frame < 3; ++frame) {
      c.MoveTo(frame * 40, 0);
      c.Change();
      for (int k = 0; k < 40; ++k) {
        c.SetPos(frame * 40 + k * 9, k * 7);
        refused |= c.Draw(glass, 0) == mNEW;
      }
      c.SetPos(frame * 40 + 5, 3);
      refused |= c.Draw(big, 3) == mNEW;
      refused |= c.Clear(VPixel::FromRaw(0x0010)) == mNEW;
      c.Update();
      if (frame < 2) c.NextFrame();
    }
    point.Disarm();
    if (refused) return std::nullopt;
    return zarns::test::ImageOf(c);
  });
  EXPECT_GE(steps, 6u) << "the pools, the record heap and the update's tally grow";
}

}  // namespace
