// The sprite class: creation, views, copies, recolouring, flips, hit tests.
#include <gtest/gtest.h>

#include <climits>

#include "memmgr.h"
#include "sprite/itbmp_blit.h"
#include "sprite_fixture.h"

namespace {

using zarns::test::BuildSprite;
using zarns::test::GuardedDest;
using zarns::test::RunColour;
using zarns::test::RunSpec;
using Pixels = std::vector<std::uint16_t>;

// Byte length of a row table for h rows, which is the range a row table is registered under in
// ZCheckPtrTable. The product is taken in 64 bits so a large h cannot overflow int.
std::int64_t RowTableSize(int h) { return std::int64_t(h) * std::int64_t(sizeof(VItbmpRow)); }

// Every row's run drawn in the alpha mode onto a black w x h destination.
Pixels Render(const VItbmp& s, int w, int h) {
  GuardedDest d(w, h);
  // The sprite is drawn at its record's hot spot. The guard check that follows makes any write
  // outside the w x h area fail the test, not just a wrong pixel.
  EXPECT_EQ(d.Draw(safe_itbmp_alpha_blit, s, s.GetItbmpStruct()->x, s.GetItbmpStruct()->y), 0u);
  EXPECT_TRUE(d.GuardsIntact());
  return d.Pixels();
}

// A w x h sprite whose row k runs from column k % 3 over (w - k % 3 - 1)
// pixels of distinct colours at levels cycling 32, 16, 0 (level 0 colour 0).
void BuildPattern(VItbmp& s, int w, int h, DWORD userData = 255) {
  std::vector<RunSpec> rows;
  for (int k = 0; k < h; ++k) {
    RunSpec r;
    r.first = k % 3;
    // Column w - 1 is never covered. For w = 8, row 1 covers columns 1 to 6 with levels 16, 0, 32,
    // 16, 0, 32.
    for (int i = r.first; i < w - 1; ++i) {
      const std::uint8_t a = std::uint8_t(i % 3 == 0 ? 32 : i % 3 == 1 ? 16 : 0);
      r.levels.push_back(a);
      // Level-32 colours depend on the row as well as the column, so rows 0 and 3, which start at
      // the same column, still differ. For k = 1 and i = 3 the colour is 0x0841 * 2 + 3 = 0x1085.
      r.colours.push_back(a == 0 ? 0 : std::uint16_t(a == 32 ? 0x0841 * (k + 1) + i : 0x0821 + i));
    }
    rows.push_back(r);
  }
  BuildSprite(s, w, rows, userData);
}

TEST(VItbmp, CreateGivesEmptyRegisteredRows) {
  VItbmp s;
  ASSERT_EQ(s.Create(10, 5), 0u);
  const VItbmpStruct* r = s.GetItbmpStruct();
  ASSERT_NE(r, nullptr);
  // A new record starts with userData 255, owns its row table and shares no data block. Every row
  // is all zeros, and PtInThis finds no pixel in it.
  EXPECT_EQ(r->userData, 255u);
  EXPECT_EQ(r->ownsRows, 1);
  EXPECT_EQ(r->sharesData, 0);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(r->rows[k].first, 0);
    EXPECT_EQ(r->rows[k].last, 0);
    EXPECT_EQ(r->rows[k].pixels, nullptr);
    EXPECT_EQ(r->rows[k].alpha, nullptr);
  }
  EXPECT_FALSE(s.PtInThis(POINT{0, 0}, 0));
  // No data block exists yet, so the size is only the object, the record and five row records.
  EXPECT_EQ(s.GetSize(), int(sizeof(VItbmp) + sizeof(VItbmpStruct) + 5 * sizeof(VItbmpRow)));
  // The row table is registered under exactly its own byte length.
  EXPECT_EQ(ZCheckPtrTable::IsValid(r->rows, RowTableSize(5)), 1);

  // Re-creating reuses the record: userData stays, the hot spot goes back to 0.
  s.SetUserData(0x1234);
  s.SetPos(3, 4);
  const void* oldRows = r->rows;
  ASSERT_EQ(s.Create(3, 2), 0u);
  EXPECT_EQ(s.GetItbmpStruct(), r);
  EXPECT_EQ(r->userData, 0x1234u);
  EXPECT_EQ(s.GetX(), 0);
  EXPECT_EQ(s.GetY(), 0);
  EXPECT_EQ(s.GetW(), 3);
  EXPECT_EQ(s.GetH(), 2);
  // The row table may be reallocated. If it moved, the old address must no longer be registered.
  if (oldRows != r->rows) {
    EXPECT_EQ(ZCheckPtrTable::IsValid(oldRows, 1), 0);
  }
}

TEST(VItbmp, CreateRefusesBadSizes) {
  struct {
    int w, h;
    DWORD result;
  } cases[] = {{0, 5, mNEW},     {5, 0, mNEW},     {-1, 5, mNEW},     {5, -1, mNEW},   {65536, 1, mNEW},
               {INT_MIN, 1, mNEW}, {1, INT_MAX, mNEW}, {65535, 1, 0u}, {1, 1, 0u}};
  // Widths up to 65535 are accepted and 65536 is not. Zero, negative and extreme sizes all give
  // mNEW.
  for (auto c : cases) {
    VItbmp s;
    // Starting from a valid record shows that a refused size drops the record the sprite had
    // instead of keeping it.
    ASSERT_EQ(s.Create(2, 2), 0u);
    const int ranges = ZCheckPtrTable::Count();
    EXPECT_EQ(s.Create(c.w, c.h), c.result) << c.w << "x" << c.h;
    EXPECT_EQ(s.IsValid(), c.result == 0) << c.w << "x" << c.h;
    if (c.result) {
      EXPECT_EQ(ZCheckPtrTable::Count(), ranges - 1);  // the old row table went
    }
  }
}

TEST(VItbmp, AllocationFailuresLeaveNoRecord) {
  memmgr::FailureScope scope;
  for (int nth : {1, 2}) {
    VItbmp s;
    const int ranges = ZCheckPtrTable::Count();
    memmgr::FailNth(std::uint64_t(nth));  // the record, then the row table
    EXPECT_EQ(s.Create(4, 4), mNEW) << nth;
    EXPECT_FALSE(s.IsValid());
    // The registered count returning to its start shows that nothing allocated before the failure
    // stayed behind.
    EXPECT_EQ(ZCheckPtrTable::Count(), ranges);
    memmgr::ClearFailures();
  }
  VItbmp s;
  ASSERT_EQ(s.Create(4, 4), 0u);
  memmgr::FailNth(1);  // reused record, row table fails
  EXPECT_EQ(s.Create(4, 4), mNEW);
  EXPECT_FALSE(s.IsValid());
  memmgr::ClearFailures();

  // A copy that cannot get its record, row table or data block ends without
  // a record, and nothing of the old picture stays registered.
  VItbmp src;
  BuildPattern(src, 8, 4);
  const int srcRanges = ZCheckPtrTable::Count();
  for (int nth : {1, 2, 3}) {
    VItbmp dst;
    BuildPattern(dst, 6, 3);
    memmgr::FailNth(std::uint64_t(nth));
    dst = src;
    memmgr::ClearFailures();
    EXPECT_FALSE(dst.IsValid()) << nth;
    // Only src's ranges remain, so dst's own old record, row table and block were released even
    // though the copy failed.
    EXPECT_EQ(ZCheckPtrTable::Count(), srcRanges) << nth;
  }

  // A view whose row table cannot be had.
  VItbmp view;
  // A view takes a record and a row table but no data block, so the second allocation is the row
  // table.
  memmgr::FailNth(2);
  EXPECT_EQ(view.Create(src, 0, 0, 4, 4), mNEW);
  EXPECT_FALSE(view.IsValid());
}

TEST(VItbmp, ViewsClipAndMoveTheHotSpot) {
  VItbmp src;
  BuildPattern(src, 20, 20, 0x00030380);
  // The hot spot is the requested corner minus the clipped corner. A 10 x 10 request at (-3, -2)
  // clips to a 7 x 8 view with hot spot (-3, -2). A request at (15, 15) clips to 5 x 5 at the
  // source's edge with hot spot (0, 0).
  struct {
    int x, y, w, h;
    bool valid;
    int vw, vh, hx, hy;
  } cases[] = {{-3, -2, 10, 10, true, 7, 8, -3, -2}, {20, 0, 5, 5, false, 0, 0, 0, 0},
               {0, 20, 5, 5, false, 0, 0, 0, 0},     {5, 5, 0, 3, false, 0, 0, 0, 0},
               {-10, 0, 10, 5, false, 0, 0, 0, 0},   {15, 15, 10, 10, true, 5, 5, 0, 0},
               {INT_MIN, INT_MIN, INT_MAX, INT_MAX, false, 0, 0, 0, 0}};
  for (auto c : cases) {
    VItbmp v;
    BuildPattern(v, 3, 3);  // a record that the view request replaces
    // Create returns 0 even when the rectangle misses the source. A miss shows only as the view
    // having no record, which also drops the 3 x 3 record v had.
    EXPECT_EQ(v.Create(src, c.x, c.y, c.w, c.h), 0u);
    ASSERT_EQ(v.IsValid(), c.valid) << c.x << "," << c.y;
    if (!c.valid) continue;
    const VItbmpStruct* r = v.GetItbmpStruct();
    EXPECT_EQ(r->w, c.vw);
    EXPECT_EQ(r->h, c.vh);
    EXPECT_EQ(r->x, c.hx);
    EXPECT_EQ(r->y, c.hy);
    // The view borrows the source's block and takes the source's userData instead of starting at
    // 255.
    EXPECT_EQ(r->sharesData, 1);
    EXPECT_EQ(r->data, src.GetItbmpStruct()->data);
    EXPECT_EQ(r->userData, 0x00030380u);
  }
  VItbmp none, v;
  // A source without a record gives 0 and a view without a record.
  EXPECT_EQ(v.Create(none, 0, 0, 5, 5), 0u);
  EXPECT_FALSE(v.IsValid());
}

TEST(VItbmp, ViewRowsPointIntoTheSourceRun) {
  VItbmp src;
  std::vector<std::uint8_t> levels(19, 32);
  std::vector<std::uint16_t> colours(19);
  for (int i = 0; i < 19; ++i) colours[size_t(i)] = std::uint16_t(100 + i);
  RunSpec empty;
  empty.empty = true;
  BuildSprite(src, 40,
              {RunSpec{2, {levels.begin(), levels.begin() + 7}, {colours.begin(), colours.begin() + 7}},
               RunSpec{12, levels, colours}, RunSpec{0, {32, 32, 32}, {1, 2, 3}}, RunSpec{15, {32}, {9}}, empty,
               RunSpec{}});
  VItbmp v;
  // The view covers source columns 5 to 14. Row 0 runs over 2 to 8, so the view keeps 5 to 8 as
  // its columns 0 to 3 after skipping 3 pixels. Row 1 runs over 12 to 30 and keeps 12 to 14 as
  // columns 7 to 9 with no skip. Rows 2 (0 to 2) and 3 (15) miss and become empty.
  ASSERT_EQ(v.Create(src, 5, 0, 10, 6), 0u);
  const VItbmpRow* in = src.GetItbmpStruct()->rows;
  const VItbmpRow* out = v.GetItbmpStruct()->rows;
  struct {
    int first, last, skip;  // skip < 0: empty
  } want[] = {{0, 3, 3}, {7, 9, 0}, {1, 0, -1}, {1, 0, -1}, {1, 0, -1}, {1, 0, -1}};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(out[k].first, want[k].first) << k;
    EXPECT_EQ(out[k].last, want[k].last) << k;
    if (want[k].skip < 0) {
      EXPECT_EQ(out[k].alpha, nullptr);
      EXPECT_EQ(out[k].pixels, nullptr);
    } else {
      EXPECT_EQ(out[k].alpha, in[k].alpha + want[k].skip);
      // Colours take two bytes per pixel and levels one, so a skip of n moves the colour pointer
      // by 2n bytes and the level pointer by n.
      EXPECT_EQ(reinterpret_cast<const unsigned char*>(out[k].pixels),
                reinterpret_cast<const unsigned char*>(in[k].pixels) + 2 * want[k].skip);
    }
  }
  // The view draws what the source draws in that rectangle.
  GuardedDest whole(40, 6), part(10, 6);
  // Drawing the whole source at x = -5 lines its column 5 up with the view's column 0.
  EXPECT_EQ(whole.Draw(safe_itbmp_alpha_blit, src, -5, 0), 0u);
  EXPECT_EQ(part.Draw(safe_itbmp_alpha_blit, v), 0u);
  EXPECT_EQ(part.Pixels(), Render(v, 10, 6));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) EXPECT_EQ(part.at(x, y), whole.at(x, y)) << x << "," << y;

  // Releasing the view leaves the source's block alone; a view of itself changes nothing.
  const VItbmpStruct* before = v.GetItbmpStruct();
  EXPECT_EQ(v.Create(v, 0, 0, 2, 2), 0u);
  EXPECT_EQ(v.GetItbmpStruct(), before);
  EXPECT_EQ(v.GetW(), 10);
  v.Destroy();
  EXPECT_EQ(ZCheckPtrTable::IsValid(src.GetItbmpStruct()->data, src.GetItbmpStruct()->dataSize), 1);
}

TEST(VItbmp, CopiesOwnANewBlock) {
  VItbmp src;
  BuildPattern(src, 12, 6, 128);
  src.SetPos(4, 4);
  VItbmp copy;
  copy = src;
  const VItbmpStruct* c = copy.GetItbmpStruct();
  ASSERT_NE(c, nullptr);
  // Copying into a sprite without a record gives a fresh record, with hot spot 0, 0 and userData
  // 255 rather than the source's 4, 4 and 128.
  EXPECT_EQ(c->x, 0);
  EXPECT_EQ(c->y, 0);
  EXPECT_EQ(c->userData, 255u);
  EXPECT_EQ(c->sharesData, 0);
  EXPECT_NE(c->data, src.GetItbmpStruct()->data);
  EXPECT_EQ(ZCheckPtrTable::IsValid(c->data, c->dataSize), 1);
  // Every row's level pointer lies inside the copy's own block, so no row points into the source's
  // block.
  for (int k = 0; k < 6; ++k) {
    ASSERT_GE(c->rows[k].alpha, c->data);
    ASSERT_LT(c->rows[k].alpha, c->data + c->dataSize);
  }
  // The hot spot goes back to 0, 0 so that Render draws the source where it draws the copy.
  src.SetPos(0, 0);
  const Pixels picture = Render(src, 12, 6);
  EXPECT_EQ(Render(copy, 12, 6), picture);

  // A copy into a sprite with a record keeps that record's userData.
  VItbmp other;
  BuildPattern(other, 3, 3, 0x00AA0055);
  other = src;
  EXPECT_EQ(other.GetItbmpStruct()->userData, 0x00AA0055u);
  EXPECT_EQ(Render(other, 12, 6), picture);

  // Copy construction, self-assignment and assignment from its own view.
  VItbmp constructed(src);
  EXPECT_EQ(Render(constructed, 12, 6), picture);
  VItbmp& alias = src;
  // Self-assignment and, below, assignment from a view of src both read from the very block the
  // target owns. The picture must come through unchanged.
  src = alias;
  EXPECT_EQ(Render(src, 12, 6), picture);
  VItbmp view;
  ASSERT_EQ(view.Create(src, 2, 1, 6, 3), 0u);
  view.SetPos(0, 0);
  const Pixels viewPicture = Render(view, 6, 3);
  // After this, src ends 6 wide and holds the view's picture, even though the view read from src's
  // own block.
  src = view;
  EXPECT_EQ(src.GetW(), 6);
  EXPECT_EQ(Render(src, 6, 3), viewPicture);

  // Rows as Create leaves them copy as empty rows; a source without a record empties the target.
  VItbmp bare, bareCopy;
  ASSERT_EQ(bare.Create(4, 2), 0u);
  bareCopy = bare;
  // A row as Create leaves it is {0, 0, null, null}, and its copy comes out in the empty form {1,
  // 0, null, null}.
  EXPECT_EQ(bareCopy.GetItbmpStruct()->rows[0].alpha, nullptr);
  EXPECT_EQ(bareCopy.GetItbmpStruct()->rows[0].last, 0);
  EXPECT_EQ(bareCopy.GetItbmpStruct()->rows[0].first, 1);
  VItbmp none;
  bareCopy = none;
  EXPECT_FALSE(bareCopy.IsValid());
}

TEST(VItbmp, ClearRecoloursByLevel) {
  VItbmp s;
  BuildSprite(s, 4, {RunSpec{0, {16, 32, 0, 8}, {0x1111, 0x2222, 0x0000, 0x3333}}}, 0x00004680);
  // Each colour becomes the given colour scaled by its level out of 32, with fractions dropped per
  // channel. Level 16 of white gives 15, 31, 15 = 0x7BEF, level 8 gives 7, 15, 7 = 0x39E7, and
  // level 0 gives 0.
  s.Clear(VPixel::FromRaw(0xFFFF));
  EXPECT_EQ(RunColour(s, 0, 0), 0x7BEF);
  EXPECT_EQ(RunColour(s, 0, 1), 0xFFFF);
  EXPECT_EQ(RunColour(s, 0, 2), 0x0000);
  EXPECT_EQ(RunColour(s, 0, 3), 0x39E7);
  EXPECT_EQ(s.GetItbmpStruct()->userData, 0x00000080u);  // colour type 0, level kept

  VItbmp view;
  ASSERT_EQ(view.Create(s, 0, 0, 4, 1), 0u);
  // Clearing the view leaves the source's colours as they were. Unlike the Clear above, it keeps
  // the view's colour type 70 in bits 8 to 15.
  view.SetColorType(70);
  view.Clear(VPixel::FromRaw(0x0000));
  EXPECT_EQ(RunColour(s, 0, 1), 0xFFFF);
  EXPECT_EQ((view.GetItbmpStruct()->userData >> 8) & 0xFF, 70u);
}

TEST(VItbmp, FlipHorizontalMirrorsEachRunOnce) {
  VItbmp s;
  // The run covers columns 2 to 4 of a 10-wide row. Mirroring gives columns 9 - 4 = 5 to 9 - 2 =
  // 7, with levels and colours in reverse order.
  BuildSprite(s, 10, {RunSpec{2, {32, 16, 8}, {0x1111, 0x2222, 0x3333}}});
  s.FlipHorizontal();
  const VItbmpRow& row = s.GetItbmpStruct()->rows[0];
  EXPECT_EQ(row.first, 5);
  EXPECT_EQ(row.last, 7);
  EXPECT_EQ(row.alpha[0], 8);
  EXPECT_EQ(row.alpha[2], 32);
  EXPECT_EQ(RunColour(s, 0, 0), 0x3333);
  EXPECT_EQ(RunColour(s, 0, 2), 0x1111);

  // Rows sharing one run (a stretched sprite repeats rows): every row is
  // mirrored, whether or not the flip gets its scratch memory.
  for (bool scratchFails : {false, true}) {
    VItbmp t;
    BuildPattern(t, 9, 5);
    VItbmpRow* rows = t.GetItbmpStruct()->rows;
    // Rows 2 and 4 now share row 1's run, and row 3 shares row 0's. A shared run reversed once per
    // row record would end up reversed twice, that is unflipped.
    rows[2] = rows[1];
    rows[4] = rows[1];
    rows[3] = rows[0];
    const Pixels before = Render(t, 9, 5);
    // FailAll makes every allocation fail, so the flip must still mirror shared runs without its
    // scratch memory.
    if (scratchFails) memmgr::FailAll(true);
    t.FlipHorizontal();
    memmgr::ClearFailures();
    const Pixels after = Render(t, 9, 5);
    // Column x after the flip must equal column 8 - x before, which mirrors about the full 9-pixel
    // width.
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 9; ++x)
        EXPECT_EQ(after[size_t(y * 9 + x)], before[size_t(y * 9 + 8 - x)]) << x << "," << y << " " << scratchFails;
  }

  // A stretched sprite repeats row records over shared runs; so does its copy.
  VItbmp tall;
  BuildPattern(tall, 9, 8);
  VItbmp* stretched = tall.GetRepeatExBmp(9, 12, 0, 2);
  ASSERT_NE(stretched, nullptr);
  VItbmp copied;
  copied = *stretched;
  for (VItbmp* t : {stretched, &copied}) {
    const Pixels before = Render(*t, 9, 12);
    t->FlipHorizontal();
    const Pixels after = Render(*t, 9, 12);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 9; ++x) EXPECT_EQ(after[size_t(y * 9 + x)], before[size_t(y * 9 + 8 - x)]) << x << "," << y;
  }
  // The stretched sprite comes back on the heap and is deleted here.
  delete stretched;

  // A view never reverses the pixels of the sprite it looks into.
  VItbmp src, view;
  BuildPattern(src, 9, 4);
  const Pixels srcPicture = Render(src, 9, 4);
  ASSERT_EQ(view.Create(src, 0, 0, 9, 4), 0u);
  // Flipping the view changes neither the source's picture nor the view's own, so both still draw
  // the original.
  view.FlipHorizontal();
  EXPECT_EQ(Render(src, 9, 4), srcPicture);
  EXPECT_EQ(Render(view, 9, 4), srcPicture);
}

TEST(VItbmp, FlipVerticleSwapsRowRecords) {
  // Heights 1 and 3 have a middle row that stays in place, while heights 2 and 6 swap every row.
  for (int h : {1, 2, 3, 6}) {
    VItbmp s;
    BuildPattern(s, 7, h);
    const Pixels before = Render(s, 7, h);
    s.FlipVerticle();
    const Pixels after = Render(s, 7, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < 7; ++x) EXPECT_EQ(after[size_t(y * 7 + x)], before[size_t((h - 1 - y) * 7 + x)]) << h;
  }
}

TEST(VItbmp, PtInThisTestsTheRunAndLevel) {
  VItbmp s;
  BuildSprite(s, 6, {RunSpec{1, {0, 16, 32}, {0, 0x1111, 0x2222}}, RunSpec{}});
  s.SetPos(3, 3);  // the hot spot does not matter
  // The run covers columns 1 to 3 at levels 0, 16 and 32. A point counts when it lies in the run
  // and its level is at least min. So the level-0 column 1 counts for min 0 or -5 but not for 1.
  // Columns 0 and 4, the row with no run, and points off the 6 x 2 sprite never count.
  struct {
    int x, y, min;
    bool inside;
  } cases[] = {{1, 0, 0, true},  {1, 0, 1, false}, {1, 0, -5, true}, {2, 0, 16, true}, {2, 0, 17, false},
               {3, 0, 32, true}, {0, 0, 0, false}, {4, 0, 0, false}, {1, 1, 0, false}, {-1, 0, 0, false},
               {1, -1, 0, false}, {6, 0, 0, false}, {1, 2, 0, false}};
  for (auto c : cases) EXPECT_EQ(s.PtInThis(POINT{c.x, c.y}, c.min), c.inside) << c.x << "," << c.y << " " << c.min;
  EXPECT_FALSE(VItbmp().PtInThis(POINT{0, 0}, 0));
}

TEST(VItbmp, WithoutARecord) {
  const VItbmp s;
  EXPECT_EQ(s.GetW(), 0);
  EXPECT_EQ(s.GetH(), 0);
  // These setters are called on a const sprite with no record, and GetSize then counts only the
  // object.
  s.SetUserData(1);
  s.SetUserDataLow8(2);
  s.SetColorType(3);
  EXPECT_EQ(s.GetSize(), int(sizeof(VItbmp)));
  VObjectHeap heap;
  EXPECT_EQ(s.Duplicate(&heap), nullptr);
  VItbmp t;
  t.Clear(VPixel::FromRaw(0xFFFF));
  t.FlipHorizontal();
  t.FlipVerticle();
  t.Destroy();
  EXPECT_FALSE(t.IsValid());
}

TEST(VItbmp, UserDataBytesSizeAndArenaCopies) {
  VItbmp s;
  BuildPattern(s, 8, 3);
  s.SetUserData(0xAABBCCDD);
  // Only 0xFF of 0x1FF reaches the low byte, and only 0x46 of 0x246 reaches bits 8 to 15, so
  // 0xAABBCCDD becomes 0xAABB46FF.
  s.SetUserDataLow8(0x1FF);
  s.SetColorType(0x246);
  EXPECT_EQ(s.GetItbmpStruct()->userData, 0xAABB46FFu);
  const int dataSize = s.GetItbmpStruct()->dataSize;
  // Once BuildPattern has filled the data block, the size includes it.
  EXPECT_EQ(s.GetSize(), int(sizeof(VItbmp) + sizeof(VItbmpStruct) + 3 * sizeof(VItbmpRow)) + dataSize);

  VItbmp view;
  ASSERT_EQ(view.Create(s, 0, 0, 4, 2), 0u);
  // A view counts its own 2 row records plus the whole of the source's block, which it shares.
  EXPECT_EQ(view.GetSize(), int(sizeof(VItbmp) + sizeof(VItbmpStruct) + 2 * sizeof(VItbmpRow)) + dataSize);

  VObjectHeap heap;
  s.SetPos(2, 1);
  // Duplicate builds a record in the heap that borrows the sprite's rows and block. It owns
  // neither, and it carries the hot spot and userData along.
  auto* copy = static_cast<VItbmpStruct*>(s.Duplicate(&heap));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ownsRows, 0);
  EXPECT_EQ(copy->sharesData, 1);
  EXPECT_EQ(copy->rows, s.GetItbmpStruct()->rows);
  EXPECT_EQ(copy->data, s.GetItbmpStruct()->data);
  EXPECT_EQ(copy->x, 2);
  EXPECT_EQ(copy->userData, 0xAABB46FFu);
  copy->Release();  // owns nothing: frees nothing
  // The row table is still registered after Release, so releasing the heap copy freed nothing of
  // the sprite's.
  EXPECT_EQ(ZCheckPtrTable::IsValid(s.GetItbmpStruct()->rows, RowTableSize(3)), 1);
  // Without a heap, Duplicate gives null.
  EXPECT_EQ(s.Duplicate(nullptr), nullptr);
}

}  // namespace
