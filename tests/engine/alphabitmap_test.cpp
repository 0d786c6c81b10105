/*
 * Google Test checks for VAlphaBitmap, a bitmap whose 8-bit paletted or 16-bit pixels come with a
 * separate plane of per-pixel levels running from 0 to 32. The tests cover converting
 * 8-bit-per-channel input to a pixel and a level, the layout of the allocating and caller-memory
 * create forms, registration of owned blocks in ZCheckPtrTable, clipped views, transfer of
 * ownership on copy and assignment, and drawing through the bitmap style table, Combine and a
 * recording canvas. The memmgr statistics and the check-pointer table are global, so tests reset
 * them before counting allocations or registered blocks. Failure paths are driven by memmgr
 * failure injection, one chosen allocation at a time or all at once.
 */
#include "zarns/alphabitmap.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "engine/alpha_blit.h"
#include "engine/checkptr_internal.h"
#include "memmgr.h"
#include "support/alloc_sweep.h"
#include "support/bitmap_fixture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "engine/pixel565.h"
#include "zarns/canvas.h"
#include "zarns/checkptr.h"

namespace {

// The one fixture shared by every TEST_F here; it adds only a fake clock to BitmapFixture.
class AlphaBitmapTest : public zarns::test::BitmapFixture {
 protected:
  zarns::test::FakeClock clock;
};

// True when the check-pointer table accepts the n bytes starting at p; tests find a block's exact
// end by checking that n passes and n + 1 fails.
bool Registered(const void* p, std::int64_t n) { return ZCheckPtrTable::IsValid(p, n) != 0; }

// Each row gives the input channels, the alpha, and the flag for straight (1) or premultiplied (0)
// input, then the expected pixel and the level written back through the alpha pointer. The levels
// agree with alpha * 32 / 255 rounded down: 128 gives 16, 254 gives 31, 255 gives 32 and 7 gives
// 0.
TEST(AlphaConvertPixel, BothInputKindsAtTheEdgeAlphas) {
  struct {
    int r, g, b, alpha, straight;
    WORD pixel;
    int level;
  } cases[] = {
      {200, 100, 50, 128, 1, 0x6183, 16}, {255, 255, 255, 128, 1, 0x8410, 16},
      {255, 255, 255, 254, 1, 0xF79E, 31}, {255, 255, 255, 255, 1, 0xFFFF, 32},
      {255, 255, 255, 7, 1, 0x0000, 0},    {255, 255, 255, 0, 1, 0x0000, 0},
      {255, 255, 255, 15, 1, 0x0020, 1},  // straight input is weighted twice: darker
      {90, 120, 10, 100, 0, 0x5301, 12},  // premultiplied: green above alpha capped first
      {128, 128, 128, 128, 0, 0x8410, 16}, {254, 254, 254, 254, 0, 0xFFDF, 31},
      {255, 255, 255, 255, 0, 0xFFFF, 32}, {0x12, 0x34, 0x56, 255, 0, 0x11AA, 32},
      {7, 7, 7, 7, 0, 0x0000, 0},          {99, 99, 99, 0, 0, 0x0000, 0},
  };
  for (auto& c : cases) {
    // ConvertPixel reads the alpha through this pointer and replaces it with the level, so each
    // case needs its own copy.
    unsigned char a = static_cast<unsigned char>(c.alpha);
    EXPECT_EQ(WORD(VAlphaBitmap::ConvertPixel(c.r, c.g, c.b, &a, c.straight)), c.pixel)
        << c.r << "," << c.g << "," << c.b << " @" << c.alpha << " straight " << c.straight;
    EXPECT_EQ(a, c.level) << c.alpha;
  }
}

// The allocating form always makes pixels and a plane and adds a 256-entry palette only when
// paletted, each registered, so the table's count is 2 or 3.
TEST_F(AlphaBitmapTest, AllocatingCreateLaysOutAndRegistersThreeBlocks) {
  {
    VAlphaBitmap b(5, 3, 0);
    const VAlphaBmpStruct* r = b.GetAlphaBmpStruct();
    ASSERT_NE(r, nullptr);
    // Five 16-bit pixels need 10 bytes, which become a pitch of 16; the width-5 paletted case
    // below gets 8 and width 3 at 16 bits later gets 8, so these strides land on multiples of 8.
    EXPECT_EQ(r->pitch, 16);
    EXPECT_EQ(r->palette, nullptr);
    // The plane is owned here, so ownedAlpha and alpha are the same block.
    EXPECT_EQ(r->ownedAlpha, r->alpha);
    EXPECT_TRUE(Registered(r->bits, 55));
    EXPECT_FALSE(Registered(r->bits, 56));
    EXPECT_TRUE(Registered(r->alpha, 27));
    EXPECT_FALSE(Registered(r->alpha, 28));
    // Plane rows are pitch / 2 = 8 bytes for 16-bit pixels, so row 2 starts 16 bytes in.
    EXPECT_EQ(b.ChannelLine(2), r->alpha + 16);
    EXPECT_EQ(r->userData, 0u);
    EXPECT_EQ(ZCheckPtrTable::Count(), 2);
  }
  {
    VAlphaBitmap b(5, 3, 1);
    const VAlphaBmpStruct* r = b.GetAlphaBmpStruct();
    ASSERT_NE(r, nullptr);
    // Paletted pixels take one byte each and plane rows use the full pitch of 8, so row 2 is again
    // 16 bytes in.
    EXPECT_EQ(r->pitch, 8);
    EXPECT_TRUE(Registered(r->bits, 27));
    EXPECT_FALSE(Registered(r->bits, 28));
    EXPECT_TRUE(Registered(r->alpha, 27));
    EXPECT_FALSE(Registered(r->alpha, 28));
    // 512 bytes is 256 WORD palette entries.
    EXPECT_TRUE(Registered(r->palette, 512));
    EXPECT_FALSE(Registered(r->palette, 513));
    EXPECT_EQ(r->palette, r->ownedPalette);
    EXPECT_EQ(b.ChannelLine(2), r->alpha + 16);
    EXPECT_EQ(ZCheckPtrTable::Count(), 3);
  }
  ExpectBalanced();
}

// Re-creating keeps the same record object and its user data while the old pixel, plane and
// palette blocks are released.
TEST_F(AlphaBitmapTest, RecreateKeepsRecordAndUserDataAndFreesTheOldBlocks) {
  VAlphaBitmap b(4, 4, 1);
  const VAlphaBmpStruct* r = b.GetAlphaBmpStruct();
  b.SetUserData(77);
  BYTE* oldPlane = r->alpha;
  ASSERT_EQ(b.Create(6, 2, 0), 0u);
  // Same pointer: the record is reused rather than allocated again.
  EXPECT_EQ(b.GetAlphaBmpStruct(), r);
  EXPECT_EQ(r->userData, 77u);
  EXPECT_EQ(r->palette, nullptr);
  // The old plane is unregistered, and with no palette in the new shape only pixels and plane
  // remain.
  EXPECT_FALSE(Registered(oldPlane, 1));
  EXPECT_EQ(ZCheckPtrTable::Count(), 2);
  b.Destroy();
  EXPECT_FALSE(b.IsValid());
  ExpectBalanced();
}

// Negative sizes and sizes whose byte counts overflow fail with bCRT in all three create forms,
// paletted or not, before any allocation and even when the caller supplies memory.
TEST_F(AlphaBitmapTest, ImpossibleSizesGiveBcrtAndNoRecordInEveryForm) {
  const struct {
    int w, h;
  } sizes[] = {{-1, 4}, {4, -1}, {70000, 70000}, {INT_MAX, 1}, {INT_MAX, 0}, {INT_MAX / 2, 2}};
  // Only 64 bytes, far short of any of these sizes.
  static BYTE mem[64];
  for (auto s : sizes) {
    for (int paletted = 0; paletted <= 1; ++paletted) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " paletted " << paletted);
      // Each bitmap starts valid, so the IsValid checks show that a failed create also drops the
      // earlier record.
      VAlphaBitmap a(2, 2, paletted), b(2, 2, paletted), c(2, 2, paletted);
      // Reset after the constructors so the zero-allocation check covers only the failing Create
      // calls.
      memmgr::ResetStats();
      EXPECT_EQ(a.Create(s.w, s.h, paletted), bCRT);
      EXPECT_EQ(b.Create(s.w, s.h, mem, paletted), bCRT);
      EXPECT_EQ(c.CreateEx(s.w, s.h, mem, mem, paletted), bCRT);
      EXPECT_FALSE(a.IsValid());
      EXPECT_FALSE(b.IsValid());
      EXPECT_FALSE(c.IsValid());
      EXPECT_EQ(memmgr::GetStats().allocations, 0u);
      // Zero here means the blocks of the 2 x 2 bitmaps were released as well.
      EXPECT_EQ(ZCheckPtrTable::Count(), 0);
    }
  }
  VAlphaBitmap empty;
  // A 0 x 0 size is not an error.
  EXPECT_EQ(empty.Create(0, 0, 0), 0u) << "an empty bitmap is fine";
}

// Every allocation of an allocating Create failing in turn: bCRT, no record,
// and every block of the call released and unregistered.
TEST_F(AlphaBitmapTest, EveryFailedAllocationReleasesEverythingOfTheCall) {
  for (int paletted = 0; paletted <= 1; ++paletted) {
    const int steps = paletted ? 5 : 4;  // record, pixels, plane, [palette,] owner
    for (int n = 1; n <= steps; ++n) {
      for (bool recreate : {false, true}) {
        if (recreate && n == steps) continue;  // a re-create makes no record
        SCOPED_TRACE(testing::Message() << "paletted " << paletted << " failing #" << n << " recreate "
                                        << recreate);
        // Both global tallies start from zero on each pass so Count reflects this pass only.
        zarns::ResetCheckPtrTableForTest();
        memmgr::ResetStats();
        {
          VAlphaBitmap b;
          if (recreate) {
            // The 2 x 2 paletted bitmap gives the failing Create an existing record and blocks to
            // release.
            ASSERT_EQ(b.Create(2, 2, 1), 0u);
          }
          memmgr::FailureScope scope;
          memmgr::FailNth(n);
          EXPECT_EQ(b.Create(5, 3, paletted), bCRT);
          EXPECT_FALSE(b.IsValid());
          // Nothing stays registered, neither the partial new blocks nor the old ones.
          EXPECT_EQ(ZCheckPtrTable::Count(), 0);
        }
        ExpectBalanced();
      }
    }
  }
  // CreateFromArray reports a failed create as eERR.
  const BYTE px[4] = {1, 2, 3, 255};
  // With an allocating Create failing on its second allocation, CreateFromArray returns eERR
  // rather than the bCRT that Create reports.
  VAlphaBitmap b;
  memmgr::FailureScope scope;
  memmgr::FailNth(2);
  EXPECT_EQ(b.CreateFromArray(px, 1, 1, 4), eERR);
  EXPECT_FALSE(b.IsValid());
}

TEST_F(AlphaBitmapTest, CallerMemoryLayouts) {
  // Room for a 5 x 3 paletted layout: pixels 8 x 3 = 24 bytes, plane 24 bytes, then a 512-byte
  // palette, 560 bytes in all.
  alignas(8) BYTE mem[2 * 8 * 3 + 512] = {};
  memmgr::ResetStats();
  {
    VAlphaBitmap b(5, 3, mem, 1);
    const VAlphaBmpStruct* r = b.GetAlphaBmpStruct();
    EXPECT_EQ(r->bits, mem);
    // In caller memory the blocks are packed back to back, plane at 24 and palette at 48, and
    // nothing is owned.
    EXPECT_EQ(r->alpha, mem + 24);
    EXPECT_EQ(reinterpret_cast<BYTE*>(r->palette), mem + 48);
    EXPECT_EQ(r->owner, nullptr);
    EXPECT_EQ(r->ownedAlpha, nullptr);
    EXPECT_EQ(r->ownedPalette, nullptr);
    // Re-create 3 x 2 at 16 bits in the same memory: pitch 8, so pixels take 16 bytes and the
    // plane starts at 16.
    ASSERT_EQ(b.Create(3, 2, mem, 0), 0u);
    EXPECT_EQ(r->pitch, 8);
    EXPECT_EQ(r->alpha, mem + 16);
    EXPECT_EQ(r->palette, nullptr);
    // Plane rows are pitch / 2 = 4 bytes, so row 1 begins at 16 + 4 = 20.
    EXPECT_EQ(b.ChannelLine(1), mem + 20);
    // A null buffer still succeeds and leaves no plane and no palette, with nothing allocated or
    // registered.
    ASSERT_EQ(b.Create(3, 2, nullptr, 1), 0u);
    EXPECT_EQ(r->alpha, nullptr);
    EXPECT_EQ(r->palette, nullptr);
    EXPECT_EQ(ZCheckPtrTable::Count(), 0);
  }
  {
    BYTE channel[16];
    VAlphaBitmap b;
    // CreateEx takes pixel and plane memory separately; the palette is still allocated, owned and
    // registered.
    ASSERT_EQ(b.CreateEx(5, 3, mem, channel, 1), 0u);
    const VAlphaBmpStruct* r = b.GetAlphaBmpStruct();
    EXPECT_EQ(r->pitch, 8);
    EXPECT_EQ(r->alpha, channel);
    EXPECT_EQ(r->palette, r->ownedPalette);
    EXPECT_TRUE(Registered(r->palette, 512));
    ASSERT_EQ(b.CreateEx(5, 3, mem, channel, 0), 0u);
    // Switching to 16 bits doubles the pitch to 16 and releases the owned palette, so nothing
    // stays registered.
    EXPECT_EQ(r->pitch, 16);
    EXPECT_EQ(r->palette, nullptr);
    EXPECT_EQ(ZCheckPtrTable::Count(), 0);
    memmgr::FailureScope scope;
    memmgr::FailNth(1);
    // The record already exists, yet failing this call's first allocation makes the paletted
    // CreateEx return bCRT and drop the record.
    EXPECT_EQ(b.CreateEx(5, 3, mem, channel, 1), bCRT);
    EXPECT_FALSE(b.IsValid());
  }
  ExpectBalanced();
}

// An empty bitmap still reports 74, and the 10 x 10 total is the same for either pixel depth.
TEST_F(AlphaBitmapTest, GetSizeCountsThePlaneForEitherLayout) {
  EXPECT_EQ(VAlphaBitmap(10, 10, 0).GetSize(), 434);
  EXPECT_EQ(VAlphaBitmap(10, 10, 1).GetSize(), 434);
  EXPECT_EQ(VAlphaBitmap(5, 3, 1).GetSize(), 146);
  EXPECT_EQ(VAlphaBitmap().GetSize(), 74);
}

// Views over a 20 x 20 source: the requested rectangle is clipped to the source, a negative origin
// becomes the view's hot spot, and the view borrows every block.
TEST_F(AlphaBitmapTest, ViewsClipMoveTheHotSpotAndOwnNothing) {
  for (int paletted = 0; paletted <= 1; ++paletted) {
    VAlphaBitmap src(20, 20, paletted);
    src.SetUserData(42);
    const VAlphaBmpStruct* s = src.GetAlphaBmpStruct();
    // Bytes per pixel; the plane has one byte per pixel, so its offsets divide the pixel offsets
    // by k.
    const int k = paletted ? 1 : 2;
    struct {
      int x, y, w, h;
      int vw, vh, hx, hy;
      int col, row;  // first source pixel shown
    } cases[] = {
        {-3, -2, 10, 10, 7, 8, -3, -2, 0, 0}, {15, 0, 10, 10, 5, 10, 0, 0, 15, 0},
        {3, 2, 4, 4, 4, 4, 0, 0, 3, 2},       {19, 19, 5, 5, 1, 1, 0, 0, 19, 19},
        {20, 0, 5, 5, 0, 0, 0, 0, -1, -1},    {-10, 0, 10, 5, 0, 0, 0, 0, -1, -1},
        {0, 20, 5, 5, 0, 0, 0, 0, -1, -1},    {2, 2, 0, 5, 0, 0, 0, 0, -1, -1},
    };
    // For example {-3, -2, 10, 10} clips to 7 x 8 starting at source pixel (0, 0) with hot spot
    // (-3, -2), while {15, 0, 10, 10} keeps only the 5 columns from column 15.
    for (auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "paletted " << paletted << " view " << c.x << "," << c.y);
      VAlphaBitmap v(src, c.x, c.y, c.w, c.h);
      const VAlphaBmpStruct* r = v.GetAlphaBmpStruct();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->w, c.vw);
      EXPECT_EQ(r->h, c.vh);
      EXPECT_EQ(r->x, c.hx);
      EXPECT_EQ(r->y, c.hy);
      EXPECT_EQ(r->owner, nullptr);
      EXPECT_EQ(r->ownedAlpha, nullptr);
      EXPECT_EQ(r->ownedPalette, nullptr);
      // Rectangles that miss the source or have zero width give an empty view with null blocks,
      // not a failure.
      if (c.col < 0) {
        EXPECT_EQ(r->bits, nullptr);
        EXPECT_EQ(r->alpha, nullptr);
        EXPECT_EQ(r->palette, nullptr);
        continue;
      }
      // Pixel pointer: row * pitch plus k bytes per column into the source's own block.
      EXPECT_EQ(r->bits, static_cast<BYTE*>(s->bits) + c.row * s->pitch + k * c.col);
      // Plane pointer: plane rows are pitch / k bytes, then one byte per column, so row 2, column
      // 3 is 2 * pitch + 3 when paletted.
      EXPECT_EQ(r->alpha, s->alpha + c.row * s->pitch / k + c.col);
      EXPECT_EQ(r->palette, s->palette);
      EXPECT_EQ(r->pitch, s->pitch);
      EXPECT_EQ(r->userData, 42u);
      EXPECT_EQ(v.ChannelLine(1), src.ChannelLine(c.row + 1) + c.col);
    }
    // SubBitmap: null for empty requests, otherwise a view the caller deletes.
    EXPECT_EQ(src.SubBitmap(0, 0, 0, 5), nullptr);
    EXPECT_EQ(src.SubBitmap(0, 0, 5, 0), nullptr);
    EXPECT_EQ(src.SubBitmap(20, 0, 5, 5), nullptr);
    EXPECT_EQ(src.SubBitmap(0, 20, 5, 5), nullptr);
    // Clipping 2 columns off the left of width 6 leaves 4 with hot spot x at -2; the first plane
    // row is the source's row 3.
    VBitmap* sub = src.SubBitmap(-2, 3, 6, 6);
    ASSERT_NE(sub, nullptr);
    // SubBitmap returns a VBitmap pointer, but the object is an alpha bitmap.
    auto* alphaSub = dynamic_cast<VAlphaBitmap*>(sub);
    ASSERT_NE(alphaSub, nullptr);
    EXPECT_EQ(alphaSub->GetW(), 4);
    EXPECT_EQ(alphaSub->GetX(), -2);
    EXPECT_EQ(alphaSub->ChannelLine(0), src.ChannelLine(3));
    delete sub;
    // The call operator gives a view by value with the same rectangle arguments.
    const VAlphaBitmap byValue = src(1, 1, 3, 3);
    EXPECT_EQ(byValue.ChannelLine(0), src.ChannelLine(1) + 1);
  }
  ExpectBalanced();
}

// DrawFunc looks for the alpha bitmap's own routine first; styles 0, 3, 4, 6, 7, 8 and 16 to 18
// are its own, and other slots fall back to VBitmap's shared table.
TEST_F(AlphaBitmapTest, StyleTableWithFallbackToTheBitmapTable) {
  const VAlphaBitmap b(2, 2, 0);
  const struct {
    DWORD style;
    DrawRoutine expect;
  } own[] = {{0, safe_alpha_blit},
             {4, safe_alpha_blit},
             {3, safe_alpha_trans_blit},
             {7, safe_alpha_trans_blit},
             {6, safe_alpha_blit16_gray},
             {8, safe_alpha_transfull_blit},
             {16, safe_alpha_blit_as_gray},
             {17, safe_alpha_blit_as_highlight},
             {18, safe_alpha_blit_as_green}};
  for (auto& c : own) EXPECT_EQ(b.DrawFunc(c.style), c.expect) << c.style;
  // Styles 1, 2, 5 and 15 have no alpha routine and return whatever the bitmap table holds there,
  // which is non-null.
  for (DWORD style : {1u, 2u, 5u, 15u}) {
    EXPECT_NE(b.DrawFunc(style), nullptr) << style;
    EXPECT_EQ(b.DrawFunc(style), VBitmap::StyleTableEntry(style)) << style;
  }
  // Out of range, or empty in both tables, gives null.
  EXPECT_EQ(b.DrawFunc(19), nullptr);
  EXPECT_EQ(b.DrawFunc(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(b.DrawFunc(9), nullptr);

  // Routines registered for bitmaps reach alpha bitmaps through the empty
  // entries only.
  auto mine = [](std::uintptr_t, std::uintptr_t) -> DWORD { return 0x1234; };
  // The shared table is global, so style 0 is saved here and restored at the end.
  const DrawRoutine saved0 = VBitmap::StyleTableEntry(0);
  VBitmap::RegisterDrawFunc(mine, 9);
  // Registering over style 0 changes the bitmap table only; the alpha bitmap keeps safe_alpha_blit
  // there.
  VBitmap::RegisterDrawFunc(mine, 0);
  EXPECT_EQ(b.DrawFunc(9), DrawRoutine(mine));
  EXPECT_EQ(b.DrawFunc(0), DrawRoutine(safe_alpha_blit));
  VBitmap dst(2, 2, 0);
  // Draw calls the routine found for the style and returns its result.
  EXPECT_EQ(dst.Draw(b, 9), 0x1234u);
  VBitmap::RegisterDrawFunc(nullptr, 9);
  VBitmap::RegisterDrawFunc(saved0, 0);
  // With style 9 cleared again Draw finds no routine and reports bUBT.
  EXPECT_EQ(dst.Draw(b, 9), bUBT);
}

// Duplicate copies the record into the given heap with the same block pointers and user data but
// no ownership, so the copy frees nothing.
TEST_F(AlphaBitmapTest, DuplicateCopiesTheRecordOwningNothing) {
  VAlphaBitmap b(3, 3, 1);
  b.SetUserData(9);
  VObjectHeap heap;
  auto* copy = static_cast<VAlphaBmpStruct*>(b.Duplicate(&heap));
  ASSERT_NE(copy, nullptr);
  const VAlphaBmpStruct* r = b.GetAlphaBmpStruct();
  EXPECT_EQ(copy->bits, r->bits);
  EXPECT_EQ(copy->alpha, r->alpha);
  EXPECT_EQ(copy->palette, r->palette);
  EXPECT_EQ(copy->pitch, r->pitch);
  EXPECT_EQ(copy->w, 3);
  EXPECT_EQ(copy->userData, 9u);
  EXPECT_EQ(copy->owner, nullptr);
  EXPECT_EQ(copy->ownedAlpha, nullptr);
  EXPECT_EQ(copy->ownedPalette, nullptr);
  // No record or no heap yields null.
  EXPECT_EQ(VAlphaBitmap().Duplicate(&heap), nullptr);
  EXPECT_EQ(b.Duplicate(nullptr), nullptr);
}

// IsCover maps a point through the hot spot and tests the plane level there; ClearChannel writes
// only the first w bytes of each plane row.
TEST_F(AlphaBitmapTest, IsCoverAndChannelAccess) {
  for (int paletted = 0; paletted <= 1; ++paletted) {
    VAlphaBitmap b(6, 3, paletted);
    const VAlphaBmpStruct* r = b.GetAlphaBmpStruct();
    // Plane padding beyond the width must survive ClearChannel.
    const std::int64_t planeRow = paletted ? r->pitch : r->pitch / 2;
    // Fill whole plane rows, padding included, with a marker value.
    std::memset(r->alpha, 0xEE, size_t(planeRow * 3));
    b.ClearChannel(0x100);  // the low byte: 0
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 6; ++x) ASSERT_EQ(b.ChannelLine(y)[x], 0);
      for (int x = 6; x < planeRow; ++x) ASSERT_EQ(b.ChannelLine(y)[x], 0xEE);
    }
    // The only nonzero level is at pixel (4, 1).
    b.ChannelLine(1)[4] = 1;
    b.SetPos(2, 1);  // hot spot: point (p.x, p.y) is pixel (p.x + 2, p.y + 1)
    // (2, 0) plus hot spot (2, 1) is (4, 1), which is covered; its neighbours and points outside
    // the bitmap are not.
    EXPECT_TRUE(b.IsCover({2, 0}));
    EXPECT_FALSE(b.IsCover({1, 0}));
    EXPECT_FALSE(b.IsCover({3, 0}));
    EXPECT_FALSE(b.IsCover({10, 0}));
    EXPECT_FALSE(b.IsCover({-3, 0}));
  }
  // With no record the line is null and ClearChannel does nothing.
  EXPECT_EQ(VAlphaBitmap().ChannelLine(0), nullptr);
  VAlphaBitmap none;
  none.ClearChannel(3);  // no record: nothing
}

// Copy assignment and copy construction move ownership of pixels, plane and palette to the target;
// the source keeps its pointers but owns none of them.
TEST_F(AlphaBitmapTest, AssignmentMovesAllThreeBlocks) {
  for (int paletted = 0; paletted <= 1; ++paletted) {
    SCOPED_TRACE(paletted);
    memmgr::ResetStats();
    {
      auto* a = new VAlphaBitmap(4, 2, paletted);
      a->ClearChannel(32);
      const VAlphaBmpStruct* ar = a->GetAlphaBmpStruct();
      void* bits = ar->bits;
      BYTE* plane = ar->alpha;
      WORD* palette = ar->palette;
      VAlphaBitmap b;
      // b had no record, so assignment makes one and takes over a's owner and owned blocks.
      b = *a;
      const VAlphaBmpStruct* br = b.GetAlphaBmpStruct();
      EXPECT_EQ(br->bits, bits);
      EXPECT_EQ(br->ownedAlpha, plane);
      EXPECT_EQ(br->ownedPalette, palette);
      EXPECT_NE(br->owner, nullptr);
      EXPECT_EQ(ar->owner, nullptr);
      EXPECT_EQ(ar->ownedAlpha, nullptr);
      EXPECT_EQ(ar->ownedPalette, nullptr);
      EXPECT_EQ(ar->alpha, plane) << "the source keeps pointers";
      // The source goes first: the target's blocks live on.
      delete a;
      // Deleting a leaves the plane registered because b owns it now.
      EXPECT_TRUE(Registered(plane, 1));
      b.ClearChannel(16);
      EXPECT_TRUE(b.IsCover({0, 0}));
      VBitmap dst(4, 2, 0);
      dst.Clear(VPixel::FromRaw(0));
      // b still draws in style 0 with the blocks it took over.
      EXPECT_EQ(dst.Draw(b, 0), 0u);
      // Copy construction is the same transfer.
      VAlphaBitmap c(b);
      EXPECT_EQ(b.GetAlphaBmpStruct()->ownedAlpha, nullptr);
      EXPECT_EQ(c.GetAlphaBmpStruct()->ownedAlpha, plane);
      // Assigning a bitmap without a record leaves no record.
      VAlphaBitmap d(2, 2, 0);
      // Assigning from an empty bitmap releases d's blocks and leaves it with no record.
      d = VAlphaBitmap();
      EXPECT_FALSE(d.IsValid());
    }
    ExpectBalanced();
  }
}

// The plain bitmap's view, CreateEx and assignment reached through a VBitmap&
// never leave an alpha bitmap with another bitmap's pixels over its old plane:
// they take the alpha bitmap's own forms or refuse.
TEST_F(AlphaBitmapTest, PlainFormsThroughABitmapReferenceKeepPixelsAndLevelsTogether) {
  memmgr::ResetStats();
  {
    VAlphaBitmap src(6, 4);
    VBitmap plain(6, 4);
    ASSERT_TRUE(src.IsValid() && plain.IsValid());
    for (bool hadRecord : {false, true}) {
      SCOPED_TRACE(hadRecord);
      VAlphaBitmap target, direct;
      if (hadRecord) {
        ASSERT_EQ(target.Create(3, 3), 0u);
      }
      VBitmap& asBitmap = target;
      // Called through VBitmap&, the view form still reaches the alpha bitmap's version: bits and
      // plane match a direct call, and any old owned plane is released.
      ASSERT_EQ(asBitmap.Create(src, 1, 2, 4, 2), 0u);
      ASSERT_EQ(direct.Create(src, 1, 2, 4, 2), 0u);
      const VAlphaBmpStruct* t = target.GetAlphaBmpStruct();
      const VAlphaBmpStruct* d = direct.GetAlphaBmpStruct();
      EXPECT_EQ(t->bits, d->bits);
      EXPECT_EQ(t->alpha, d->alpha) << "the levels of the same pixels";
      EXPECT_EQ(t->w, 4);
      EXPECT_EQ(t->h, 2);
      EXPECT_EQ(t->owner, nullptr);
      EXPECT_EQ(t->ownedAlpha, nullptr) << "the old plane went with the old pixels";
    }

    VAlphaBitmap kept(3, 3);
    const VAlphaBmpStruct before = *kept.GetAlphaBmpStruct();
    VBitmap& asBitmap = kept;
    std::vector<std::uint8_t> mem(64);
    // A plain source has no plane, so the view is refused with bTYP; so is the plain caller-memory
    // CreateEx.
    EXPECT_EQ(asBitmap.Create(plain, 0, 0, 2, 2), bTYP) << "a plain bitmap has no levels to view";
    EXPECT_EQ(asBitmap.CreateEx(2, 2, mem.data(), 0), bTYP);
    // Assigning a plain bitmap, by copy or by move, is ignored: the record bytes stay identical
    // and plain keeps its owner.
    asBitmap = plain;
    asBitmap = std::move(plain);
    EXPECT_EQ(std::memcmp(kept.GetAlphaBmpStruct(), &before, sizeof before), 0);
    EXPECT_NE(plain.GetBmpStruct()->owner, nullptr) << "nothing moved";

    // Assignment from an alpha bitmap moves all three blocks.
    BYTE* plane = src.GetAlphaBmpStruct()->ownedAlpha;
    // An alpha source assigned through the base reference moves all three blocks and frees the
    // target's old plane.
    asBitmap = src;
    EXPECT_EQ(kept.GetAlphaBmpStruct()->ownedAlpha, plane);
    EXPECT_EQ(kept.GetAlphaBmpStruct()->alpha, plane);
    EXPECT_EQ(src.GetAlphaBmpStruct()->ownedAlpha, nullptr);
    EXPECT_FALSE(Registered(before.ownedAlpha, 1)) << "the target's old plane is released";
  }
  ExpectBalanced();
}

// When the target that took the blocks dies first it frees them; the source still points at them
// but owns nothing, so destroying it frees only its record.
TEST_F(AlphaBitmapTest, TargetDestroyedFirstFreesBlocksOnce) {
  memmgr::ResetStats();
  VAlphaBitmap a(4, 2, 1);
  const VAlphaBmpStruct* ar = a.GetAlphaBmpStruct();
  const void* bits = ar->bits;
  const BYTE* plane = ar->alpha;
  const WORD* palette = ar->palette;
  {
    VAlphaBitmap b;
    // b takes ownership and frees the blocks when this scope ends.
    b = a;
  }
  EXPECT_FALSE(Registered(bits, 1));
  EXPECT_FALSE(Registered(plane, 1));
  EXPECT_FALSE(Registered(palette, 1));
  // The source now borrows freed blocks and draws nothing.
  clock.Advance(5000);
  {
    VBitmap dst(4, 2, 0);
    // Draw returns 0 even though the source's blocks are no longer registered.
    EXPECT_EQ(dst.Draw(a, 0), 0u);
  }
  const auto before = memmgr::GetStats();
  a.Destroy();
  EXPECT_EQ(memmgr::GetStats().frees - before.frees, 1u) << "only a's record";
  ExpectBalanced();
}

// Self-assignment and views taken from itself must not release the blocks the new state points
// into.
TEST_F(AlphaBitmapTest, SelfAssignmentAndSelfViewsKeepTheBlocksAlive) {
  for (int paletted = 0; paletted <= 1; ++paletted) {
    SCOPED_TRACE(paletted);
    memmgr::ResetStats();
    {
      VAlphaBitmap a(8, 6, paletted);
      a.ClearChannel(7);
      const VAlphaBmpStruct* r = a.GetAlphaBmpStruct();
      BYTE* plane = r->alpha;
      VAlphaBitmap& same = a;
      // Self-assignment leaves ownership where it was.
      a = same;
      EXPECT_EQ(a.GetAlphaBmpStruct()->ownedAlpha, plane);

      // A view of itself is a crop in place that keeps its blocks.
      ASSERT_EQ(a.Create(a, 2, 1, 4, 4), 0u);
      EXPECT_EQ(a.GetW(), 4);
      // Both depths give 8-byte plane rows at width 8 (pitch / 2 of 16, or the paletted pitch of
      // 8), so row 1, column 2 is plane + 8 + 2.
      EXPECT_EQ(a.ChannelLine(0), plane + (paletted ? 8 : 8) + 2);
      EXPECT_EQ(a.ChannelLine(0)[0], 7);
      EXPECT_TRUE(Registered(plane, 1));
      // And of its own view.
      VAlphaBitmap v(a, 1, 1, 2, 2);
      // Cropping again to a view of the view keeps pointing into the original plane.
      ASSERT_EQ(a.Create(v, 0, 0, 2, 2), 0u);
      EXPECT_EQ(a.ChannelLine(0), v.ChannelLine(0));
      EXPECT_EQ(a.ChannelLine(0)[1], 7);
      // Assigning its own view keeps them too.
      VAlphaBitmap w(a, 1, 0, 1, 1);
      // Assigning a view of itself shrinks it to 1 x 1 yet keeps every block, so the count stays
      // at 2 or 3.
      a = w;
      EXPECT_EQ(a.GetW(), 1);
      EXPECT_EQ(a.ChannelLine(0)[0], 7);
      EXPECT_TRUE(Registered(plane, 1));
      EXPECT_EQ(ZCheckPtrTable::Count(), paletted ? 3 : 2);
    }
    ExpectBalanced();
  }
}

TEST_F(AlphaBitmapTest, AViewOfAnotherBitmapReleasesWhatTheTargetOwned) {
  VAlphaBitmap other(4, 4, 0);
  {
    VAlphaBitmap a(4, 4, 1);
    // 2 blocks for other plus 3 for paletted a; viewing other frees a's own 3, leaving other's 2.
    ASSERT_EQ(ZCheckPtrTable::Count(), 5);
    ASSERT_EQ(a.Create(other, 1, 1, 2, 2), 0u);
    EXPECT_EQ(ZCheckPtrTable::Count(), 2);
  }
  other.Destroy();
  ExpectBalanced();
}

// With every allocation failing the assignment cannot give b a record, so ownership stays with a,
// and a view also comes out invalid.
TEST_F(AlphaBitmapTest, RecordAllocationFailureOnAssignmentKeepsTheSourceOwning) {
  VAlphaBitmap a(3, 3, 0);
  VAlphaBitmap b;
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    b = a;
    VAlphaBitmap view(a, 0, 0, 2, 2);
    EXPECT_FALSE(view.IsValid());
  }
  EXPECT_FALSE(b.IsValid());
  EXPECT_NE(a.GetAlphaBmpStruct()->owner, nullptr);
  EXPECT_NE(a.GetAlphaBmpStruct()->ownedAlpha, nullptr);
}

// CreateFromArray reads rows of 4-byte pixels at a caller stride, converting them as straight
// input without writing to the array.
TEST_F(AlphaBitmapTest, CreateFromArrayConvertsStraightRowsAndLeavesTheInputAlone) {
  // 3 x 2 pixels, rows 16 bytes apart (4 bytes of padding each).
  std::vector<BYTE> data = {
      50,  100, 200, 128, 255, 255, 255, 255, 9, 9, 9, 0,   0xAA, 0xAA, 0xAA, 0xAA,
      255, 255, 255, 7,   255, 255, 255, 254, 0, 0, 0, 255, 0xAA, 0xAA, 0xAA, 0xAA,
  };
  const std::vector<BYTE> original = data;
  VAlphaBitmap b;
  // Stride 16 skips the 4 padding bytes after each 3-pixel row.
  ASSERT_EQ(b.CreateFromArray(data.data(), 3, 2, 16), 0u);
  EXPECT_EQ(data, original);
  ASSERT_EQ(b.GetW(), 3);
  EXPECT_EQ(b.GetAlphaBmpStruct()->palette, nullptr);
  // Bytes are taken in blue, green, red, alpha order: the first pixel's 50, 100, 200, 128 matches
  // ConvertPixel(200, 100, 50, 128) with straight input, 0x6183 at level 16.
  const WORD pixels[2][3] = {{0x6183, 0xFFFF, 0x0000}, {0x0000, 0xF79E, 0x0000}};
  const BYTE levels[2][3] = {{16, 32, 0}, {0, 31, 32}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(WORD(b[y][x]), pixels[y][x]) << x << "," << y;
      EXPECT_EQ(b.ChannelLine(y)[x], levels[y][x]) << x << "," << y;
    }
  // A negative width or null data fails with eERR.
  EXPECT_EQ(b.CreateFromArray(data.data(), -1, 2, 16), eERR);
  EXPECT_EQ(VAlphaBitmap().CreateFromArray(nullptr, 2, 2, 8), eERR);
}

// Combine: a style-0 draw, then the level union over the overlap.
TEST_F(AlphaBitmapTest, CombineDrawsAndMergesLevelsOverTheOverlap) {
  // Each row gives the destination level, the source level and the merged level. The table matches
  // a + b - a * b / 32 rounded down and capped at 32: 16 and 16 give 16 + 16 - 8 = 24, and 40 and
  // 0 give 32.
  struct {
    BYTE mine, theirs, expect;
  } unions[] = {{0, 0, 0},   {0, 17, 17}, {23, 0, 23}, {16, 16, 24}, {8, 8, 14},
                {32, 5, 32}, {31, 1, 32}, {1, 1, 2},   {40, 0, 32}, {0, 200, 32}};
  for (auto& u : unions) {
    // Both pixels are black, so only the levels differ between cases.
    VAlphaBitmap dst(1, 1, 0), src(1, 1, 0);
    dst[0][0] = VPixel::FromRaw(0);
    src[0][0] = VPixel::FromRaw(0);
    dst.ChannelLine(0)[0] = u.mine;
    src.ChannelLine(0)[0] = u.theirs;
    EXPECT_EQ(dst.Combine(src), 0u);
    EXPECT_EQ(dst.ChannelLine(0)[0], u.expect) << int(u.mine) << " + " << int(u.theirs);
  }

  // Placement by hot spots: src's (0,0) lands on dst's (dx, dy) = dst hot
  // spot minus src hot spot; only the overlap changes.
  for (int paletted = 0; paletted <= 1; ++paletted) {
    // dst gets level 8 and a dim pixel, src full level 32 and white, either as 16-bit pixels or
    // through palette entry 0 with every index byte 0.
    VAlphaBitmap dst(6, 5, 0), src(4, 3, paletted);
    dst.ClearChannel(8);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) dst[y][x] = VPixel::FromRaw(0x0841);
    src.ClearChannel(32);
    if (paletted) {
      src.GetAlphaBmpStruct()->palette[0] = 0xFFFF;
      for (int y = 0; y < 3; ++y) std::memset(reinterpret_cast<BYTE*>(src[y]), 0, 4);
    } else {
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) src[y][x] = VPixel::FromRaw(0xFFFF);
    }
    dst.SetPos(3, 1);
    src.SetPos(0, 2);  // dx 3, dy -1: source rows 1-2 on dst rows 0-1, columns 0-2 on 3-5
    EXPECT_EQ(dst.Combine(src), 0u);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) {
        // Only the 2 x 3 overlap takes the source's white and level 32; every other cell keeps
        // level 8 and 0x0841.
        const bool inside = y <= 1 && x >= 3;
        EXPECT_EQ(dst.ChannelLine(y)[x], inside ? 32 : 8) << x << "," << y;
        EXPECT_EQ(WORD(dst[y][x]), inside ? 0xFFFF : 0x0841) << x << "," << y;
      }
  }
}

// Combine refuses a missing record on either side with bNUL and a paletted destination with bTYP,
// and changes nothing for a disjoint or rejected source.
TEST_F(AlphaBitmapTest, CombineRefusals) {
  VAlphaBitmap dst(4, 4, 0), src(2, 2, 0), none;
  src.ClearChannel(32);
  dst.ClearChannel(3);
  EXPECT_EQ(dst.Combine(none), bNUL);
  EXPECT_EQ(none.Combine(src), bNUL);

  // An 8-bit destination would be overrun by 16-bit writes.
  VAlphaBitmap paletted(4, 4, 1);
  paletted.ClearChannel(3);
  std::vector<BYTE> before(paletted.ChannelLine(0), paletted.ChannelLine(0) + 16);
  // The refusal leaves the destination's plane untouched.
  EXPECT_EQ(paletted.Combine(src), bTYP);
  EXPECT_EQ(std::vector<BYTE>(paletted.ChannelLine(0), paletted.ChannelLine(0) + 16), before);

  // Disjoint: nothing changes.
  src.SetPos(10, 0);
  // At hot spot (10, 0) the 2 x 2 source misses the 4 x 4 destination, so the call succeeds
  // without touching it.
  EXPECT_EQ(dst.Combine(src), 0u);
  EXPECT_EQ(dst.ChannelLine(0)[0], 3);

  // A refused source is neither drawn nor merged, and the log names the
  // style-0 wrapper.
  alignas(8) BYTE mem[16 * 2 + 16] = {};
  // A 2 x 2 16-bit layout in caller memory: pitch 8, pixels in the first 16 bytes and the plane
  // from byte 16, filled with full level 32.
  std::memset(mem + 16, 32, 16);
  // Caller memory is never registered, so the style-0 routine rejects this source.
  VAlphaBitmap loose(2, 2, mem, 0);
  for (int y = 0; y < 4; ++y) std::memset(reinterpret_cast<BYTE*>(dst[y]), 0x11, 8);
  // Combine still returns 0; the pixels keep the 0x11 fill and the level stays 3.
  EXPECT_EQ(dst.Combine(loose), 0u);
  EXPECT_EQ(dst.ChannelLine(0)[0], 3);
  EXPECT_EQ(WORD(dst[0][0]), 0x1111);
  const auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "invalid ptr.  file(.\\achannel) func(safe_alpha_blit)");
}

// Through VBitmap::Draw: onto a plain bitmap, never onto a paletted one, and
// the bitmap fallback styles read the record as a plain bitmap.
TEST_F(AlphaBitmapTest, DrawnThroughTheBitmapProtocol) {
  // Pixel 0 has level 16; pixel 1 has level 0 and is black.
  VAlphaBitmap src(2, 1, 0);
  src.ChannelLine(0)[0] = 16;
  src.ChannelLine(0)[1] = 0;
  src[0][0] = VPixel::FromRaw(0x8410);
  src[0][1] = VPixel::FromRaw(0x0000);
  VBitmap dst(2, 1, 0);
  dst[0][0] = VPixel::FromRaw(0xFFFF);
  dst[0][1] = VPixel::FromRaw(0x1234);
  // Style 0 leaves the destination under a level-0 pixel as it was, and over white the level-16
  // pixel still gives white.
  EXPECT_EQ(dst.Draw(src, 0), 0u);
  EXPECT_EQ(WORD(dst[0][0]), 0xFFFF);
  EXPECT_EQ(WORD(dst[0][1]), 0x1234);
  EXPECT_EQ(dst.Draw(src, 1), 0u);  // additive, alpha plane ignored
  EXPECT_EQ(WORD(dst[0][1]), 0x1234);
  dst[0][0] = VPixel::FromRaw(0x0000);
  // Over black the additive style reproduces the source pixel exactly.
  EXPECT_EQ(dst.Draw(src, 1), 0u);
  EXPECT_EQ(WORD(dst[0][0]), 0x8410);

  VBitmap paletted(2, 1, 1);
  std::memset(reinterpret_cast<BYTE*>(paletted[0]), 0x5A, 4);
  // Every style from 0 to 18 leaves the paletted destination's bytes at 0x5A.
  for (DWORD style = 0; style < 19; ++style) paletted.Draw(src, style);
  EXPECT_EQ(std::memcmp(paletted[0], "\x5A\x5A\x5A\x5A", 4), 0);

  // An alpha bitmap is a plain destination too: its plane stays.
  VAlphaBitmap target(2, 1, 0);
  // As a destination the alpha bitmap keeps its plane at 5 while its pixel takes the source's.
  target.ClearChannel(5);
  target[0][0] = VPixel::FromRaw(0);
  EXPECT_EQ(target.Draw(src, 0), 0u);
  EXPECT_EQ(WORD(target[0][0]), 0x8410);
  EXPECT_EQ(target.ChannelLine(0)[0], 5);
  // The result of the one-argument call operator carries 200 as user data.
  EXPECT_EQ(target(200).GetAlphaBmpStruct()->userData, 200u);
}

// Pixels, palette and levels of an alpha bitmap.
struct AlphaImage {
  zarns::test::BitmapImage image;
  // w * h levels in row order, without plane padding.
  std::vector<std::uint8_t> levels;
  bool operator==(const AlphaImage&) const = default;
};

// Pixels come from ImageOf; levels are read row by row over the visible width only.
AlphaImage AlphaImageOf(const VAlphaBitmap& b) {
  AlphaImage out{zarns::test::ImageOf(b), {}};
  for (int y = 0; y < b.GetH(); ++y)
    for (int x = 0; x < b.GetW(); ++x) out.levels.push_back(b.ChannelLine(y)[x]);
  return out;
}

// Sets every pixel, palette entry and level of a fresh alpha bitmap.
void FillAlpha(VAlphaBitmap& b) {
  // Each value depends on x and y, so a misplaced row or column changes the captured image.
  const VAlphaBmpStruct* r = b.GetAlphaBmpStruct();
  for (int y = 0; y < r->h; ++y)
    for (int x = 0; x < r->w; ++x) {
      auto* row = static_cast<std::uint8_t*>(r->bits) + std::int64_t(y) * r->pitch;
      if (r->palette) {
        row[x] = std::uint8_t(x * 7 + y);
      } else {
        const WORD v = WORD(0x0841 * (x + 1) + y);
        std::memcpy(row + 2 * x, &v, 2);
      }
      // The modulo 33 keeps levels within 0 to 32.
      b.ChannelLine(y)[x] = std::uint8_t((x * 5 + y * 3) % 33);
    }
  if (r->palette)
    for (int i = 0; i < 256; ++i) r->palette[i] = WORD(i * 0x0101);
}

// Creating, viewing and copying alpha bitmaps: each failure point gives the
// operation's error and no record (or a null view), or the whole result.
TEST_F(AlphaBitmapTest, AllocationSweepCreatesViewsAndCopies) {
  using zarns::test::FailurePoint;
  using Op = std::function<std::optional<AlphaImage>(FailurePoint&)>;
  // A nonzero result must be the expected error with no record left; on success the bitmap is
  // filled and captured.
  const auto created = [](VAlphaBitmap& b, DWORD r, DWORD error) -> std::optional<AlphaImage> {
    if (r != 0) {
      EXPECT_EQ(r, error);
      EXPECT_FALSE(b.IsValid());
      return std::nullopt;
    }
    FillAlpha(b);
    return AlphaImageOf(b);
  };
  // 5 x 3 pixels of 4 bytes, matching the stride of 5 * 4 passed below.
  const std::vector<unsigned char> bgra = [] {
    std::vector<unsigned char> v(5 * 3 * 4);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 37);
    return v;
  }();
  struct Case {
    const char* name;
    Op run;
  } cases[] = {
      {"create", [&](FailurePoint& point) {
         VAlphaBitmap b;
         // Arm and Disarm bracket just the call under test, leaving setup and capture outside.
         point.Arm();
         const DWORD r = b.Create(7, 5, 0);
         point.Disarm();
         return created(b, r, bCRT);
       }},
      {"create paletted over an old bitmap", [&](FailurePoint& point) {
         VAlphaBitmap b(3, 3, 0);
         point.Arm();
         const DWORD r = b.Create(6, 4, 1);
         point.Disarm();
         return created(b, r, bCRT);
       }},
      {"paletted over caller memory", [&](FailurePoint& point) {
         std::vector<std::uint8_t> mem(4 * 3), levels(4 * 3);
         VAlphaBitmap b;
         point.Arm();
         const DWORD r = b.CreateEx(4, 3, mem.data(), levels.data(), 1);
         point.Disarm();
         return created(b, r, bCRT);
       }},
      {"from an array", [&](FailurePoint& point) -> std::optional<AlphaImage> {
         VAlphaBitmap b;
         point.Arm();
         const DWORD r = b.CreateFromArray(bgra.data(), 5, 3, 5 * 4);
         point.Disarm();
         if (r != 0) {
           EXPECT_EQ(r, eERR);
           EXPECT_FALSE(b.IsValid());
           return std::nullopt;
         }
         return AlphaImageOf(b);
       }},
      {"view", [&](FailurePoint& point) -> std::optional<AlphaImage> {
         VAlphaBitmap src(8, 6, 0);
         FillAlpha(src);
         VAlphaBitmap v;
         point.Arm();
         const DWORD r = v.Create(src, 2, -1, 4, 4);
         point.Disarm();
         if (r != 0) {
           EXPECT_EQ(r, bCRT);
           EXPECT_FALSE(v.IsValid());
           return std::nullopt;
         }
         return AlphaImageOf(v);
       }},
      {"sub bitmap", [&](FailurePoint& point) -> std::optional<AlphaImage> {
         VAlphaBitmap src(8, 6, 1);
         FillAlpha(src);
         point.Arm();
         // Height 9 from row 1 clips to the 5 rows left in the 6-row source.
         VBitmap* sub = src.SubBitmap(1, 1, 4, 9);
         point.Disarm();
         if (!sub) return std::nullopt;
         AlphaImage image = AlphaImageOf(*static_cast<VAlphaBitmap*>(sub));
         delete sub;
         return image;
       }},
      {"assignment to a bitmap without a record", [&](FailurePoint& point) -> std::optional<AlphaImage> {
         VAlphaBitmap src(6, 2, 0);
         FillAlpha(src);
         VAlphaBitmap target;
         point.Arm();
         target = src;
         point.Disarm();
         // A failed assignment leaves target without a record and the source still owning its
         // blocks.
         if (!target.IsValid()) {
           EXPECT_NE(src.GetAlphaBmpStruct()->ownedAlpha, nullptr) << "the source keeps its blocks";
           return std::nullopt;
         }
         return AlphaImageOf(target);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sweep must find at least one allocation to fail in each operation.
    EXPECT_GT(zarns::test::SweepAllocationFailures(c.run), 0u);
  }
  ExpectBalanced();
}

}  // namespace

// Recorded on a block canvas (a record copy per covered block, each drawn
// block-relative) gives the pixels of a direct draw, in every own style.
TEST_F(AlphaBitmapTest, CanvasReplayMatchesADirectDraw) {
  // A fixed seed makes the random background, palette, pixels and levels repeat from run to run.
  std::mt19937 rng(5);
  VBitmap background(80, 60, 0);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 80; ++x) background[y][x] = VPixel::FromRaw(WORD(rng()));
  for (int paletted = 0; paletted <= 1; ++paletted) {
    VAlphaBitmap src(47, 35, paletted);
    VAlphaBmpStruct* r = src.GetAlphaBmpStruct();
    if (paletted)
      for (int i = 0; i < 256; ++i) r->palette[i] = WORD(rng());
    for (int y = 0; y < 35; ++y)
      for (int x = 0; x < 47; ++x) {
        const BYTE a = BYTE(rng() % 33);
        src.ChannelLine(y)[x] = a;
        if (paletted)
          reinterpret_cast<BYTE*>(src[y])[x] = BYTE(rng());
        else
          src[y][x] = VPixel::FromRaw(zarns::px::ScaleByLevel(WORD(rng()), a));
      }
    src.SetPos(2, 3);
    src.SetUserData(180);
    // One style per own routine from the style table test; 4 and 7 map to the same routines as 0
    // and 3.
    for (DWORD style : {0u, 3u, 6u, 8u, 16u, 17u, 18u}) {
      SCOPED_TRACE(testing::Message() << "paletted " << paletted << " style " << style);
      VCanvas canvas(80, 60);
      // The source is drawn at viewport (21, 17); the direct draw below repeats that offset with
      // direct(21, 17).
      canvas.ViewPort(21, 17);
      ASSERT_EQ(canvas.Draw(src, style), 0u);
      canvas.ViewPort(0, 0);
      ASSERT_EQ(canvas.Draw(background, 0), 0u);  // submitted last, painted first
      canvas.Update();
      VBitmap replayed(80, 60, 0);
      canvas.BlitTo(replayed);

      VBitmap direct(80, 60, 0);
      direct.Draw(background, 0);
      direct(21, 17);
      direct.Draw(src, style);
      bool shows = false;
      // 160 bytes is one row of 80 16-bit pixels; this guards against a match that holds only
      // because the source drew nothing.
      for (int y = 0; y < 60; ++y) shows = shows || std::memcmp(direct[y], background[y], 160) != 0;
      ASSERT_TRUE(shows) << "the source must show";
      // The replay must equal the direct draw byte for byte in every row.
      for (int y = 0; y < 60; ++y)
        ASSERT_EQ(std::memcmp(replayed[y], direct[y], 160), 0) << "row " << y;
    }
  }
}
