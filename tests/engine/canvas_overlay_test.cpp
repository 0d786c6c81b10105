/*
 * Tests the overlay rectangles of a 640 x 480 canvas with blocks of 40 x 30. SetOvlRect adds a
 * rectangle to a linked list in the canvas state, adds to the count of the blocks it touches and
 * flags some blocks as under the overlay. List, Same and Inside read that list and compare
 * rectangles. The cases cover touch counts, merging, rectangles held inside others, rectangles off
 * the view or empty, objects and fills behind flagged blocks, and a random run that checks the
 * list's invariants frame by frame.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/checkptr_internal.h"
#include "support/log_capture.h"
#include "zarns/canvas.h"

namespace {

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override { zarns::ResetCheckPtrTableForTest(); }
  void TearDown() override { zarns::ResetCheckPtrTableForTest(); }
  zarns::test::LogCapture log;
};

// Copies the rectangles in list order, following next from the state's head.
std::vector<VRect> List(const VCanvas& c) {
  std::vector<VRect> out;
  for (const VCanvasOverlay* o = c.State()->overlays; o; o = o->next) out.push_back(o->rect);
  return out;
}

bool Same(const VRect& a, const VRect& b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; }

// Edges may coincide, so two equal rectangles are each inside the other.
bool Inside(const VRect& in, const VRect& out) {
  return in.x >= out.x && in.y >= out.y && in.x + in.w <= out.x + out.w && in.y + in.h <= out.y + out.h;
}

TEST_F(OverlayTest, TouchFlagAndListOfOneRectangle) {
  struct Case {
    VRect r;
    std::vector<std::pair<int, int>> touched;  // (row, column)
    std::vector<std::pair<int, int>> flagged;
  };
  // The aligned rectangle covers exactly block (1, 1), yet the expected touches also take in its
  // right and lower neighbours, and no block is flagged.
  std::vector<Case> cases = {
      // One grid-aligned block touches four and flags none.
      {{40, 30, 40, 30}, {{1, 1}, {1, 2}, {2, 1}, {2, 2}}, {}},
      // 200 x 150 flags rows 0-3 by columns 0-3.
      {{0, 0, 200, 150}, {}, {}},
  };
  // The touched set is the 6 x 6 blocks of rows and columns 0 to 5; the flagged set below is the 4
  // x 4 of 0 to 3.
  for (int r = 0; r <= 5; ++r)
    for (int c = 0; c <= 5; ++c) cases[1].touched.emplace_back(r, c);
  for (int r = 0; r <= 3; ++r)
    for (int c = 0; c <= 3; ++c) cases[1].flagged.emplace_back(r, c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.r.w);
    VCanvas c(640, 480);
    c.SetOvlRect(k.r);
    for (int i = 0; i < c.Rows(); ++i)
      for (int j = 0; j < c.Cols(); ++j) {
        bool touched = false, flagged = false;
        for (auto p : k.touched) touched |= p == std::make_pair(i, j);
        for (auto p : k.flagged) flagged |= p == std::make_pair(i, j);
        // Each touch adds 0x20000 to count, so one touch reads 0x20000 and two read 0x40000.
        EXPECT_EQ(c.Block(i, j).count, touched ? 0x20000u : 0u) << i << "," << j;
        EXPECT_EQ(c.Block(i, j).underOverlay, flagged ? 1 : 0) << i << "," << j;
      }
    ASSERT_EQ(List(c).size(), 1u);
    EXPECT_TRUE(Same(List(c)[0], k.r));
  }
}

TEST_F(OverlayTest, ContainedMergedAndInvisibleRectangles) {
  {
    SCOPED_TRACE("merge of two overlapping rectangles");
    VCanvas c(640, 480);
    c.SetOvlRect(VRect{90, 0, 100, 100});
    // Both rectangles share y and height and overlap in 90..100, so the list keeps their union, x
    // 0 to 190; the pen stays at 0, 0.
    c.SetOvlRect(VRect{0, 0, 100, 100});
    ASSERT_EQ(List(c).size(), 1u);
    EXPECT_TRUE(Same(List(c)[0], VRect{0, 0, 190, 100}));
    EXPECT_EQ(c.GetX(), 0);
    EXPECT_EQ(c.GetY(), 0);
  }
  {
    SCOPED_TRACE("a rectangle inside an earlier one");
    VCanvas c(640, 480);
    c.SetOvlRect(VRect{0, 0, 200, 200});
    c.SetOvlRect(VRect{10, 10, 50, 50});
    ASSERT_EQ(List(c).size(), 1u);
    EXPECT_TRUE(Same(List(c)[0], VRect{0, 0, 200, 200}));
    // Blocks under both rectangles have two touches, even though the list keeps only the outer
    // one; block (3, 2) lies under the outer only.
    EXPECT_EQ(c.Block(0, 0).count, 0x40000u);
    EXPECT_EQ(c.Block(2, 1).count, 0x40000u);
    EXPECT_EQ(c.Block(3, 2).count, 0x20000u);
  }
  {
    SCOPED_TRACE("outside the view, or empty");
    VCanvas c(640, 480);
    // The view now spans world 100..739 by 100..579. The first rectangle ends at its left edge,
    // the second starts at its right edge, and the last two are empty, so nothing is listed or
    // counted.
    c.MoveTo(100, 100);
    c.SetOvlRect(VRect{0, 0, 100, 100});
    c.SetOvlRect(VRect{740, 100, 10, 10});
    c.SetOvlRect(VRect{200, 200, 0, 10});
    c.SetOvlRect(VRect{200, 200, 10, -1});
    EXPECT_TRUE(List(c).empty());
    for (int i = 0; i < c.Rows(); ++i)
      for (int j = 0; j < c.Cols(); ++j) EXPECT_EQ(c.Block(i, j).count, 0u);
  }
}

TEST_F(OverlayTest, ObjectsBehindAnOverlayAreDropped) {
  VCanvas c(640, 480);
  c.SetOvlRect(VRect{0, 0, 200, 150});
  VBitmap small(10, 10, 0), wide(20, 10, 0);
  // The small object lies wholly within 0..200 by 0..150 and is dropped. The wide one spans x
  // 190..210, crossing the right edge, so it is recorded in blocks (0, 4) and (0, 5).
  c.SetPos(50, 40);
  EXPECT_EQ(c.Draw(small, 0), 0u);
  c.SetPos(190, 10);
  EXPECT_EQ(c.Draw(wide, 0), 0u);
  int commands = 0;
  for (int i = 0; i < c.Rows(); ++i)
    for (int j = 0; j < c.Cols(); ++j)
      for (const VCanvasNode* n = c.Block(i, j).head; n; n = n->next) {
        ++commands;
        EXPECT_TRUE(i == 0 && (j == 4 || j == 5)) << i << "," << j;
      }
  EXPECT_EQ(commands, 2);
  // A fill skips the flagged blocks; the frame's end clears flags and list.
  c.Clear(VPixel::FromRaw(1));
  EXPECT_EQ(c.Block(1, 1).head, nullptr);
  EXPECT_NE(c.Block(4, 4).head, nullptr);
  c.NextFrame();
  EXPECT_TRUE(List(c).empty());
  EXPECT_EQ(c.Block(1, 1).underOverlay, 0);
  // The frame's touch count is now in prevCount.
  EXPECT_EQ(c.Block(1, 1).prevCount, 0x20000);
}

TEST_F(OverlayTest, RandomOverlaysKeepTheListConsistent) {
  VCanvas c(640, 480);
  std::mt19937 rng(77);
  for (int frame = 0; frame < 20; ++frame) {
    SCOPED_TRACE(frame);
    c.MoveTo(int(rng() % 200) - 100, int(rng() % 200) - 100);
    std::vector<VRect> declared;
    for (int i = 0; i < 50; ++i) {
      // Coordinates on a coarse grid make shared edges and merges common.
      const VRect r{c.State()->worldX + int(rng() % 16) * 40 - 40, c.State()->worldY + int(rng() % 16) * 30 - 30,
                    10 + int(rng() % 8) * 20, 10 + int(rng() % 8) * 15};
      c.SetOvlRect(r);
      declared.push_back(r);
    }
    const std::vector<VRect> list = List(c);
    ASSERT_FALSE(list.empty());
    // No listed rectangle lies inside another.
    for (size_t a = 0; a < list.size(); ++a)
      for (size_t b = 0; b < list.size(); ++b) {
        if (a != b) {
          EXPECT_FALSE(Inside(list[a], list[b]));
        }
      }
    // Every flagged block lies inside one listed rectangle.
    const int ox = c.State()->worldX - c.State()->fineX, oy = c.State()->worldY - c.State()->fineY;
    for (int r = 0; r < c.Rows(); ++r)
      for (int col = 0; col < c.Cols(); ++col) {
        if (!c.LogicalBlock(r, col).underOverlay) continue;
        const VRect block{ox + 40 * col, oy + 30 * r, 40, 30};
        bool covered = false;
        for (const VRect& l : list) covered |= Inside(block, l);
        EXPECT_TRUE(covered) << r << "," << col;
      }
    // Every visible declared rectangle is covered by the listed ones.
    const VRect view{c.State()->worldX, c.State()->worldY, 640, 480};
    for (const VRect& d : declared) {
      // Rectangles that miss the view are never listed, so they are skipped.
      if (d.x >= view.x + view.w || d.x + d.w <= view.x || d.y >= view.y + view.h || d.y + d.h <= view.y) continue;
      // Samples every seventh pixel in each direction.
      for (int py = d.y; py < d.y + d.h; py += 7)
        for (int px = d.x; px < d.x + d.w; px += 7) {
          bool covered = false;
          for (const VRect& l : list) covered |= px >= l.x && py >= l.y && px < l.x + l.w && py < l.y + l.h;
          ASSERT_TRUE(covered) << px << "," << py;
        }
    }
    // Ends the frame, which empties the list before the next frame's rectangles.
    c.NextFrame();
  }
}

}  // namespace
