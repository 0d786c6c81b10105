/*
 * Tests how VBitmap creates, crops, hands over and draws bitmaps. Each test builds bitmaps in a
 * BitmapFixture. It then checks the record's fields, the blocks registered in ZCheckPtrTable and
 * the memmgr allocation counts. Failure injection (FailureScope with FailNth or FailAll, or a
 * FailurePoint in the sweep) makes chosen allocations fail, and the tests check that nothing is
 * half made. Many tests close an inner scope before ExpectBalanced, so every bitmap is destroyed
 * first. Counts are only read after memmgr::ResetStats or the fixture's own reset.
 */
#include "zarns/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "engine/checkptr_internal.h"
#include "memmgr.h"
#include "platform/gdi.h"
#include "support/alloc_sweep.h"
#include "support/bitmap_fixture.h"
#include "support/log_capture.h"
#include "zarns/checkptr.h"

namespace {

using BitmapTest = zarns::test::BitmapFixture;

// Index bytes of a paletted bitmap: 16 * row + column.
void FillIndices(VBitmap& b) {
  // The row pointer is typed as pixels, so it is cast to bytes to write one index per column. For
  // example, (2, 3) holds 3 * 16 + 2 = 50, which the crop checks further down rely on.
  for (int y = 0; y < b.GetH(); ++y)
    for (int x = 0; x < b.GetW(); ++x) reinterpret_cast<std::uint8_t*>(b[y])[x] = std::uint8_t(16 * y + x);
}

// Each pixel gets a distinct raw value for widths up to 64. For example, base 0x0400 at (6, 7)
// gives 0x0400 + 7 * 64 + 6.
void Fill(VBitmap& b, WORD base) {
  for (int y = 0; y < b.GetH(); ++y)
    for (int x = 0; x < b.GetW(); ++x) b[y][x] = VPixel::FromRaw(WORD(base + y * 64 + x));
}

// Pointers are compared as integers so that byte offsets into a block can be added and checked.
std::uintptr_t Addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A 5-wide 16-bit row takes 10 bytes, padded to a pitch of 16. The pixel block is 16 * 3 + 7 = 55
// bytes. A paletted row of 5 index bytes pads to 8, and its block is 8 * 3 + 3 = 27 bytes.
TEST_F(BitmapTest, AllocatingCreateSizesAndRegistersItsBlocks) {
  {
    VBitmap b(5, 3, 0);
    const VBmpStruct* r = b.GetBmpStruct();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pitch, 16);
    EXPECT_EQ(ZCheckPtrTable::IsValid(r->bits, 55), 1);
    EXPECT_EQ(ZCheckPtrTable::IsValid(r->bits, 56), 0) << "the block is exactly pitch * h + 7";
    EXPECT_EQ(r->palette, nullptr);
    EXPECT_NE(r->owner, nullptr);
    EXPECT_EQ(b.GetSize(), 111);
    EXPECT_EQ(r->x, 0);
    EXPECT_EQ(r->y, 0);

    VBitmap p(5, 3, 1);
    const VBmpStruct* q = p.GetBmpStruct();
    EXPECT_EQ(q->pitch, 8);
    EXPECT_EQ(ZCheckPtrTable::IsValid(q->bits, 27), 1);
    EXPECT_EQ(ZCheckPtrTable::IsValid(q->bits, 28), 0);
    ASSERT_NE(q->palette, nullptr);
    EXPECT_EQ(q->palette, q->ownedPalette);
    // The palette block is 512 bytes, which holds the 256 WORD entries that FillAll writes.
    EXPECT_EQ(ZCheckPtrTable::IsValid(q->palette, 512), 1);
    EXPECT_EQ(p.GetSize(), 111) << "the palette is not counted";
    EXPECT_EQ(memmgr::GetStats().allocations, 7u) << "two records, two owners, two pixel blocks, one palette";
  }
  ExpectBalanced();
}

TEST_F(BitmapTest, RecreateKeepsTheRecordAndUserDataAndReleasesTheOldBlocks) {
  {
    VBitmap b(8, 8, 1);
    b.SetUserData(77);
    VBmpStruct* first = b.GetBmpStruct();
    first->x = 5;
    // The same object is turned from 8x8 paletted into 3x2 16-bit. The record and its userData
    // survive, the hot spot is reset, and only the new pixel block stays registered.
    ASSERT_EQ(b.Create(3, 2, 0), 0u);
    EXPECT_EQ(b.GetBmpStruct(), first);
    EXPECT_EQ(first->userData, 77u);
    EXPECT_EQ(first->x, 0);
    EXPECT_EQ(first->palette, nullptr);
    EXPECT_EQ(ZCheckPtrTable::Count(), 1) << "old pixel and palette blocks are gone";
  }
  ExpectBalanced();
}

// Sizes that cannot be made give bCRT, no record and no allocation, also when
// the bitmap had a record before.
TEST_F(BitmapTest, ImpossibleSizesAreRefusedWithoutAllocating) {
  struct Case {
    int w, h, paletted;
  } cases[] = {{-1, 3, 0}, {3, -1, 0}, {-1, 3, 1}, {40000, 60000, 0}, {70000, 40000, 1},
               {INT32_MAX, 1, 0}, {INT32_MAX, 0, 0}, {1073741821, 1, 0}};
  // Each size is tried on a fresh bitmap, on one that already has a record, and through the
  // caller-memory form. Stats are reset per case, so the zero-allocation check covers only the
  // fresh call.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " paletted " << c.paletted);
    memmgr::ResetStats();
    VBitmap fresh;
    EXPECT_EQ(fresh.Create(c.w, c.h, c.paletted), bCRT);
    EXPECT_FALSE(fresh.IsValid());
    EXPECT_EQ(memmgr::GetStats().allocations, 0u);

    VBitmap existing(4, 4, 0);
    EXPECT_EQ(existing.Create(c.w, c.h, c.paletted), bCRT);
    EXPECT_FALSE(existing.IsValid());
    std::vector<std::uint8_t> mem(64);
    VBitmap over;
    EXPECT_EQ(over.Create(c.w, c.h, mem.data(), c.paletted), bCRT);
    EXPECT_FALSE(over.IsValid());
  }
  ExpectBalanced();
  // With zero rows, the block is 0 * pitch + 7 bytes.
  VBitmap empty(0, 0, 0);  // zero sizes stay allowed: a 7-byte block
  ASSERT_TRUE(empty.IsValid());
  EXPECT_EQ(ZCheckPtrTable::IsValid(empty.GetBmpStruct()->bits, 7), 1);
}

// Every allocation of an allocating Create failing in turn: bCRT, no record,
// and every block of the call released and unregistered.
TEST_F(BitmapTest, EveryFailedAllocationReleasesEverythingOfTheCall) {
  for (int paletted = 0; paletted <= 1; ++paletted) {
    const int steps = paletted ? 4 : 3;  // record, pixels, [palette,] owner
    for (int n = 1; n <= steps; ++n) {
      for (bool recreate : {false, true}) {
        SCOPED_TRACE(testing::Message() << "paletted " << paletted << " failing #" << n << " recreate " << recreate);
        // Both the registry and the stats are reset on every pass, so Count and the balance check
        // see only this pass.
        zarns::ResetCheckPtrTableForTest();
        memmgr::ResetStats();
        {
          VBitmap b;
          if (recreate) {
            ASSERT_EQ(b.Create(2, 2, 1), 0u);
          }
          memmgr::FailureScope scope;
          // A re-create reuses its record, so the record is never the failing call.
          memmgr::FailNth(recreate ? (n == steps ? 0 : n) : n);
          // The last step of a re-create has nothing to fail and is skipped. continue leaves the
          // block, so ExpectBalanced is not run for that pass.
          if (recreate && n == steps) continue;
          EXPECT_EQ(b.Create(5, 3, paletted), bCRT);
          EXPECT_FALSE(b.IsValid());
          EXPECT_EQ(ZCheckPtrTable::Count(), 0);
        }
        ExpectBalanced();
      }
    }
  }
}

// A target without a record whose new record cannot be allocated: the view
// reports bCRT, the assignment leaves the source owning everything, and
// SubBitmap gives null whether the object or its record fails.
TEST_F(BitmapTest, FailedRecordForAViewOrAnAssignmentMovesNothing) {
  {
    VBitmap a(4, 4, 1);
    VBitmap view, target;
    {
      memmgr::FailureScope scope;
      memmgr::FailAll(true);
      EXPECT_EQ(view.Create(a, 0, 0, 2, 2), bCRT);
      // Assignment returns no code, so its failure is seen only through the target's validity and
      // the source's owner fields.
      target = a;
    }
    EXPECT_FALSE(view.IsValid());
    EXPECT_FALSE(target.IsValid());
    EXPECT_NE(a.GetBmpStruct()->owner, nullptr);
    EXPECT_NE(a.GetBmpStruct()->ownedPalette, nullptr);
    VBitmap* sub;
    {
      memmgr::FailureScope scope;
      // The first allocation of SubBitmap is the new object itself.
      memmgr::FailNth(1);
      sub = a.SubBitmap(0, 0, 1, 1);
    }
    EXPECT_EQ(sub, nullptr);
    {
      memmgr::FailureScope scope;
      memmgr::FailNth(2);  // the object, then its record
      sub = a.SubBitmap(0, 0, 1, 1);
    }
    EXPECT_EQ(sub, nullptr) << "a view without a record is no view";
  }
  ExpectBalanced();
}

TEST_F(BitmapTest, CallerMemoryIsNeitherAllocatedNorRegistered) {
  // This holds two rows of pitch 8 plus a 512-byte palette. The palette starts right after the
  // pixels at mem + 8 * 2, with no spare bytes between them.
  alignas(8) std::uint8_t mem[8 * 2 + 512] = {};
  memmgr::ResetStats();
  {
    VBitmap b(5, 2, mem, 1);
    const VBmpStruct* r = b.GetBmpStruct();
    EXPECT_EQ(r->pitch, 8);
    EXPECT_EQ(Addr(r->palette), Addr(mem + 16)) << "the palette follows the pixels";
    EXPECT_EQ(r->owner, nullptr);
    EXPECT_EQ(r->ownedPalette, nullptr);
    EXPECT_EQ(ZCheckPtrTable::Count(), 0);

    // With null memory there are neither pixels nor a palette. Clear still returns 0, and every
    // point is uncovered.
    VBitmap n(5, 2, nullptr, 1);
    EXPECT_EQ(n.GetBmpStruct()->palette, nullptr) << "no memory, no palette";
    EXPECT_EQ(n.Clear(VPixel::FromRaw(1)), 0u);
    EXPECT_FALSE(n.IsCover({0, 0}));
  }
  // The two records are the only allocations; caller memory is never allocated or registered.
  EXPECT_EQ(memmgr::GetStats().allocations, 2u) << "the records only";
  ExpectBalanced();
}

TEST_F(BitmapTest, CreateExUsesUnpaddedRowsAndOwnsItsPalette) {
  std::vector<std::uint8_t> mem(64);
  {
    VBitmap b;
    ASSERT_EQ(b.CreateEx(5, 3, mem.data(), 0), 0u);
    // CreateEx does not pad rows: 5 pixels take 10 bytes, and 5 indices take 5.
    EXPECT_EQ(b.GetBmpStruct()->pitch, 10);
    EXPECT_EQ(b.GetBmpStruct()->palette, nullptr);
    ASSERT_EQ(b.CreateEx(5, 3, mem.data(), 1), 0u);
    EXPECT_EQ(b.GetBmpStruct()->pitch, 5);
    EXPECT_NE(b.GetBmpStruct()->ownedPalette, nullptr);
    EXPECT_EQ(b.GetBmpStruct()->palette, b.GetBmpStruct()->ownedPalette);
    EXPECT_EQ(ZCheckPtrTable::IsValid(b.GetBmpStruct()->palette, 512), 1);

    memmgr::FailureScope scope;
    memmgr::FailNth(1);
    // A failed allocation makes the whole call return bCRT and drops the record, as the next line
    // checks.
    EXPECT_EQ(b.CreateEx(5, 3, mem.data(), 1), bCRT);
    EXPECT_FALSE(b.IsValid());
    EXPECT_EQ(b.CreateEx(-1, 3, mem.data(), 0), bCRT);
  }
  ExpectBalanced();
}

TEST_F(BitmapTest, ViewsClipToTheParentAndMoveTheHotSpot) {
  VBitmap parent(20, 20, 0);
  VBitmap paletted(20, 20, 1);
  const auto* p = parent.GetBmpStruct();
  struct Case {
    int x, y, w, h;
    int ew, eh, hx, hy;
    std::ptrdiff_t offset;  // bytes from the parent's bits; -1 for an empty view
  } cases[] = {
      {-3, -2, 10, 10, 7, 8, -3, -2, 0},
      {15, 0, 10, 10, 5, 10, 0, 0, 30},
      {3, 4, 2, 2, 2, 2, 0, 0, 4 * p->pitch + 6},
      {20, 0, 5, 5, 0, 0, 0, 0, -1},
      {0, 20, 5, 5, 0, 0, 0, 0, -1},
      {-10, 0, 10, 5, 0, 0, 0, 0, -1},
      {0, 0, 0, 5, 0, 0, 0, 0, -1},
      {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 0, 0, 0, 0, -1},
      {2, 2, INT32_MAX, INT32_MAX, 18, 18, 0, 0, 2 * p->pitch + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.w << "," << c.h);
    VBitmap v(parent, c.x, c.y, c.w, c.h);
    const VBmpStruct* r = v.GetBmpStruct();
    ASSERT_NE(r, nullptr) << "an empty view still has a record";
    EXPECT_EQ(r->w, c.ew);
    EXPECT_EQ(r->h, c.eh);
    EXPECT_EQ(r->owner, nullptr);
    if (c.offset < 0) {
      EXPECT_EQ(r->bits, nullptr);
      EXPECT_EQ(r->palette, nullptr);
    } else {
      EXPECT_EQ(r->x, c.hx);
      EXPECT_EQ(r->y, c.hy);
      EXPECT_EQ(r->pitch, p->pitch);
      EXPECT_EQ(Addr(r->bits), Addr(p->bits) + c.offset);
    }
  }
  // This four-argument call makes a view. An index is one byte, so column 3 is 3 bytes in. The
  // view shares the palette without owning it.
  VBitmap pv = paletted(3, 0, 4, 4);
  EXPECT_EQ(Addr(pv.GetBmpStruct()->bits), Addr(paletted.GetBmpStruct()->bits) + 3);
  EXPECT_EQ(pv.GetBmpStruct()->palette, paletted.GetBmpStruct()->palette);
  EXPECT_EQ(pv.GetBmpStruct()->ownedPalette, nullptr);
  VBitmap none;
  // A view of a bitmap with no record is still valid, with width 0.
  VBitmap fromNone(none, 0, 0, 5, 5);
  ASSERT_TRUE(fromNone.IsValid());
  EXPECT_EQ(fromNone.GetW(), 0);
}

// A view of the rectangle (-3, -2, 10, 10), drawn at a pen, lands its pixels
// exactly where that rectangle of the parent would: the parent's (0, 0) at
// pen + (3, 2).
TEST_F(BitmapTest, ClippedViewDrawsLikeItsPartOfTheParent) {
  VBitmap parent(20, 20, 0);
  Fill(parent, 0x1000);
  VBitmap view(parent, -3, -2, 10, 10);
  VBitmap whole(40, 40, 0), part(40, 40, 0);
  whole.Clear(VPixel::FromRaw(0xAAAA));
  part.Clear(VPixel::FromRaw(0xAAAA));
  whole(9, 9).Draw(parent, 0);
  // The view's hot spot is (-3, -2), so drawing it at (6, 7) puts its first pixel at (9, 9). That
  // is where whole put the parent's (0, 0). Both cover the 7x8 area x 9..15, y 9..16.
  part(6, 7).Draw(view, 0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const WORD expected = (x >= 9 && x < 16 && y >= 9 && y < 17) ? WORD(whole[y][x]) : 0xAAAA;
      ASSERT_EQ(WORD(part[y][x]), expected) << x << "," << y;
    }
}

TEST_F(BitmapTest, AssignmentMovesOwnershipAndTheSourceStaysAView) {
  {
    VBitmap a(6, 4, 1);
    FillIndices(a);
    const VBmpStruct before = *a.GetBmpStruct();
    VBitmap b;
    // The target gets a new record that takes over owner and ownedPalette. The source keeps bits
    // and palette, so it goes on showing the same pixels.
    b = a;
    const VBmpStruct* ra = a.GetBmpStruct();
    const VBmpStruct* rb = b.GetBmpStruct();
    ASSERT_NE(ra, rb);
    EXPECT_EQ(ra->owner, nullptr);
    EXPECT_EQ(ra->ownedPalette, nullptr);
    EXPECT_EQ(ra->bits, before.bits) << "a still shows the same pixels";
    EXPECT_EQ(ra->palette, before.palette);
    EXPECT_EQ(rb->owner, before.owner);
    EXPECT_EQ(rb->ownedPalette, before.ownedPalette);
    EXPECT_EQ(rb->bits, before.bits);

    const auto beforeDestroy = memmgr::GetStats();
    a.Destroy();
    EXPECT_EQ(memmgr::GetStats().frees - beforeDestroy.frees, 1u) << "only a's record";
    // The pixel and palette blocks are still registered, now owned by b.
    EXPECT_EQ(ZCheckPtrTable::Count(), 2);
    VBitmap c(b);  // the copy constructor moves too
    EXPECT_EQ(b.GetBmpStruct()->owner, nullptr);
    // The move constructor behaves like the copy constructor: c keeps a record but no longer owns
    // anything.
    VBitmap d(std::move(c));
    EXPECT_EQ(c.GetBmpStruct()->owner, nullptr);
    EXPECT_NE(d.GetBmpStruct()->owner, nullptr);
  }
  ExpectBalanced();
}

TEST_F(BitmapTest, SelfAssignmentAndSelfViewsKeepThePixelsAlive) {
  {
    VBitmap b(10, 10, 1);
    FillIndices(b);
    const VBmpStruct* before = b.GetBmpStruct();
    VBitmap& alias = b;
    // Assigning a bitmap to itself changes neither the record nor the ownership.
    b = alias;
    EXPECT_EQ(b.GetBmpStruct(), before);
    EXPECT_NE(b.GetBmpStruct()->owner, nullptr);

    // A crop of itself, then of its own view.
    ASSERT_EQ(b.Create(b, 2, 3, 5, 5), 0u);
    EXPECT_NE(b.GetBmpStruct()->owner, nullptr);
    EXPECT_NE(b.GetBmpStruct()->ownedPalette, nullptr);
    EXPECT_EQ(b.GetW(), 5);
    // The crop starts at (2, 3), so its first index is 3 * 16 + 2.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(b[0])[0], std::uint8_t(3 * 16 + 2));
    VBitmap v(b, 1, 1, 3, 3);
    ASSERT_EQ(b.Create(v, 1, 0, 2, 2), 0u);
    // v starts at (1, 1) of a crop at (2, 3), which is (3, 4) of the original. Cropping v at (1,
    // 0) gives (4, 4), that is 4 * 16 + 4.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(b[0])[0], std::uint8_t(4 * 16 + 4));
    EXPECT_EQ(ZCheckPtrTable::Count(), 2) << "pixel and palette blocks still owned";

    // Assigning a view of itself.
    VBitmap w(b, 0, 1, 2, 1);
    b = w;
    EXPECT_NE(b.GetBmpStruct()->owner, nullptr);
    // b now starts at (4, 4) of the original. w at (0, 1) is (4, 5), which holds 5 * 16 + 4.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(b[0])[0], std::uint8_t(5 * 16 + 4));

    // A source without a record leaves the target without one.
    VBitmap none;
    b = none;
    EXPECT_FALSE(b.IsValid());
    // The blocks are released along with ownership, so nothing is left registered.
    EXPECT_EQ(ZCheckPtrTable::Count(), 0);
  }
  ExpectBalanced();
}

// A view made before the bitmap was cropped in place still shows the
// bitmap's own block: viewing it keeps the block.
TEST_F(BitmapTest, AnOlderViewOfACroppedBitmapKeepsTheBlock) {
  {
    VBitmap b(10, 10, 0);
    Fill(b, 0x0400);
    VBitmap old(b, 5, 6, 5, 4);
    ASSERT_EQ(b.Create(b, 0, 0, 2, 2), 0u);
    // The old view at (5, 6), cropped at (1, 1), is (6, 7) of the original. b keeps ownership
    // because the pixels still lie in its own block.
    ASSERT_EQ(b.Create(old, 1, 1, 2, 2), 0u);
    EXPECT_NE(b.GetBmpStruct()->owner, nullptr);
    EXPECT_EQ(ZCheckPtrTable::Count(), 1);
    EXPECT_EQ(WORD(b[0][0]), WORD(0x0400 + 7 * 64 + 6));
    VBitmap again(b, 0, 0, 1, 1);
    b = again;
    EXPECT_EQ(WORD(b[0][0]), WORD(0x0400 + 7 * 64 + 6));
    EXPECT_EQ(ZCheckPtrTable::Count(), 1);
  }
  ExpectBalanced();
}

TEST_F(BitmapTest, AViewOfAnotherBitmapReleasesWhatTheTargetOwned) {
  {
    VBitmap a(4, 4, 0), b(4, 4, 0);
    // Becoming a view of a releases b's own pixel block, leaving only a's registered.
    ASSERT_EQ(b.Create(a, 0, 0, 2, 2), 0u);
    EXPECT_EQ(b.GetBmpStruct()->owner, nullptr);
    EXPECT_EQ(ZCheckPtrTable::Count(), 1);
    VBitmap* sub = a.SubBitmap(1, 1, 2, 2);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->GetW(), 2);
    // SubBitmap returns a heap object that the caller deletes.
    delete sub;
  }
  ExpectBalanced();
}

DWORD g_calls = 0;
std::uintptr_t g_dst = 0, g_src = 0;
// The routine records both arguments and returns a marker value, so a test can see whether Draw
// called it and with which records.
DWORD Recording(std::uintptr_t dst, std::uintptr_t src) {
  ++g_calls;
  g_dst = dst;
  g_src = src;
  return 0x1234;
}

TEST_F(BitmapTest, StyleTableDispatchAndRegistration) {
  VBitmap dst(4, 4, 0), src(2, 2, 0), none;
  for (DWORD style : {6u, 8u, 14u, 19u, 0xFFFFFFFFu}) {
    EXPECT_EQ(src.DrawFunc(style), nullptr) << style;
    // These styles have no routine, so Draw returns bUBT.
    EXPECT_EQ(dst.Draw(src, style), bUBT) << style;
  }
  for (DWORD style : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 15u, 16u, 17u, 18u}) EXPECT_NE(src.DrawFunc(style), nullptr);
  EXPECT_NE(VBitmap::ClearFunc(), nullptr);

  const DrawRoutine saved = VBitmap::StyleTableEntry(6);
  // Slot 6 is empty by default, so the routine can be installed there without hiding a built-in
  // style.
  VBitmap::RegisterDrawFunc(&Recording, 6);
  VBitmap::RegisterDrawFunc(&Recording, 19);  // ignored
  EXPECT_EQ(VBitmap::StyleTableEntry(19), nullptr);
  g_calls = 0;
  EXPECT_EQ(dst.Draw(src, 6), 0x1234u);
  EXPECT_EQ(g_calls, 1u);
  EXPECT_EQ(g_dst, Addr(dst.GetBmpStruct()));
  EXPECT_EQ(g_src, Addr(src.GetBmpStruct()));
  // A side with no record returns 0 without calling the routine, as the unchanged call count
  // shows.
  EXPECT_EQ(dst.Draw(none, 6), 0u) << "no record on the source side";
  EXPECT_EQ(none.Draw(src, 6), 0u) << "no record on the destination side";
  // Style 19 is still refused with a recordless destination, so the style check comes before the
  // record check.
  EXPECT_EQ(none.Draw(src, 6 + 13), bUBT);
  EXPECT_EQ(g_calls, 1u);
  // The table is shared by every test, so the saved entry must be put back.
  VBitmap::RegisterDrawFunc(saved, 6);
  EXPECT_EQ(dst.Draw(src, 6), bUBT);
}

TEST_F(BitmapTest, IsCoverRejectsTheKeyInBothFormats) {
  VBitmap b(3, 2, 0);
  b.Clear(VPixel::FromRaw(0x1234));
  b[1][2] = VPixel::FromRaw(kColorKey);
  b(1, 0);  // hot spot (1, 0)
  // Points are relative to the hot spot (1, 0). {-1, 0} is pixel (0, 0), {1, 1} is the key pixel
  // (2, 1), and {2, 0} is column 3, past the width of 3.
  EXPECT_TRUE(b.IsCover({-1, 0}));
  EXPECT_FALSE(b.IsCover({1, 1}));
  EXPECT_TRUE(b.IsCover({0, 1}));
  EXPECT_FALSE(b.IsCover({2, 0})) << "outside";

  VBitmap p(3, 2, 1);
  p.GetBmpStruct()->palette[0] = 0;
  p.GetBmpStruct()->palette[9] = kColorKey;
  auto* row = reinterpret_cast<std::uint8_t*>(p[1]);
  row[0] = 0;
  row[1] = 9;
  EXPECT_TRUE(p.IsCover({0, 1}));
  // For an index, the key is compared against the palette colour it selects, not against the index
  // byte.
  EXPECT_FALSE(p.IsCover({1, 1})) << "the palette colour of the index is the key";
}

TEST_F(BitmapTest, ClearFillsOnlyTheBitmapsPixels) {
  VBitmap b(5, 3, 0);
  auto* bits = static_cast<std::uint8_t*>(b.GetBmpStruct()->bits);
  // This covers the whole block: 3 rows of pitch 16 plus the 7 spare bytes.
  std::memset(bits, 0xCD, 16 * 3 + 7);
  b(9, 9);
  EXPECT_EQ(b.Clear(VPixel::FromRaw(0x1357)), 0u);
  for (int i = 0; i < 16 * 3 + 7; ++i) {
    const int col = (i % 16) / 2;
    const bool inside = i < 48 && col < 5;
    // Only the first 10 bytes of each row are pixels. 0x1357 is stored little-endian (0x57 then
    // 0x13), and the row padding and spare bytes keep 0xCD. The hot spot does not move the fill.
    const std::uint8_t expected = inside ? ((i % 2) ? 0x13 : 0x57) : 0xCD;
    ASSERT_EQ(bits[i], expected) << i;
  }
  VBitmap p(5, 3, 1);
  auto* pbits = static_cast<std::uint8_t*>(p.GetBmpStruct()->bits);
  std::memset(pbits, 0xCD, 27);
  EXPECT_EQ(p.Clear(VPixel::FromRaw(0x1357)), 0u);
  for (int i = 0; i < 27; ++i) ASSERT_EQ(pbits[i], 0xCD) << "a paletted bitmap is not cleared";
  VBitmap none;
  EXPECT_EQ(none.Clear(VPixel::FromRaw(1)), 0u);
}

TEST_F(BitmapTest, DuplicateCopiesThePlainFieldsOwningNothing) {
  VBitmap b(5, 3, 1);
  b.SetUserData(42);
  VObjectHeap heap;
  // The copy is made in the given heap. It shares bits and palette but owns neither.
  auto* copy = static_cast<VBmpStruct*>(b.Duplicate(&heap));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->w, 5);
  EXPECT_EQ(copy->bits, b.GetBmpStruct()->bits);
  EXPECT_EQ(copy->palette, b.GetBmpStruct()->palette);
  EXPECT_EQ(copy->userData, 42u);
  EXPECT_EQ(copy->owner, nullptr);
  EXPECT_EQ(copy->ownedPalette, nullptr);
  EXPECT_EQ(VBitmap().Duplicate(&heap), nullptr);
  EXPECT_EQ(b.Duplicate(nullptr), nullptr);
}

// Output to a 16-bit memory device context: both forms land the right pixels
// and nothing else; a block-like view passes its column in the parent.
TEST_F(BitmapTest, Blit2DCSendsRowsToADeviceContext) {
  HDC dc = zarns::CreateMemoryDC(12, 8, 16);
  ASSERT_NE(dc, nullptr);
  const zarns::DcSurface* surface = zarns::GetDCSurface(dc);
  // Reads the WORD at column x of a DC row. memcpy avoids an unaligned read.
  auto at = [&](int x, int y) {
    WORD v;
    std::memcpy(&v, surface->Row(y) + 2 * x, 2);
    return v;
  };
  VBitmap b(6, 4, 0);
  Fill(b, 0x0100);
  EXPECT_EQ(b.Blit2DC(dc, 1, 2), 0u);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) {
      const bool inside = x >= 1 && x < 7 && y >= 2 && y < 6;
      ASSERT_EQ(at(x, y), inside ? WORD(b[y - 2][x - 1]) : 0) << x << "," << y;
    }

  VBitmap block(b, 2, 1, 3, 2);  // columns 2..4 of rows 1..2
  // The view's first pixel is b[1][2], so the DC gets b[1][2] at (8, 0) and b[2][4] at (10, 1).
  EXPECT_EQ(block.Blit2DC(dc, 8, 0, 2), 0u);
  EXPECT_EQ(at(8, 0), WORD(b[1][2]));
  EXPECT_EQ(at(10, 1), WORD(b[2][4]));
  EXPECT_EQ(at(11, 0), 0) << "only the view's width";

  // Pixels of row 2 of the bitmap, starting at column 3, land on DC row 7.
  EXPECT_EQ(b.Blit2DC(dc, 0, 7, 3, 2, 2, 5), 0u) << "rows past the bitmap are not sent";
  EXPECT_EQ(at(0, 7), WORD(b[2][3]));
  EXPECT_EQ(at(1, 7), WORD(b[2][4]));

  VBitmap none, paletted(4, 4, 1);
  EXPECT_EQ(none.Blit2DC(dc, 0, 0), 0u);
  // Only 16-bit bitmaps can be sent to the DC; a paletted one gives gBLT.
  EXPECT_EQ(paletted.Blit2DC(dc, 0, 0), gBLT);
  EXPECT_EQ(b.Blit2DC(dc, 0, 0, 0, 4, 1, 1), 0u) << "nothing left after clipping";
  zarns::DeleteDC(dc);
}

// Every pixel (or index) and palette entry set, so a snapshot reads no
// uninitialised memory.
void FillAll(VBitmap& b, WORD base) {
  const VBmpStruct* r = b.GetBmpStruct();
  // A bitmap without a record or pixels is left as it is.
  if (!r || !r->bits) return;
  if (r->palette) {
    FillIndices(b);
    // All 256 entries are written, not just the indices in use, so ImageOf reads no uninitialised
    // palette.
    for (int i = 0; i < 256; ++i) r->palette[i] = WORD(base + 3 * i);
  } else {
    Fill(b, base);
  }
}

// Creating, viewing and copying bitmaps: each failure point gives the
// creation error and no record (or a null view), or the whole result.
TEST_F(BitmapTest, AllocationSweepCreatesViewsAndCopies) {
  using zarns::test::BitmapImage;
  using zarns::test::FailurePoint;
  using zarns::test::ImageOf;
  using Op = std::function<std::optional<BitmapImage>(FailurePoint&)>;
  // A failed creation must say bCRT and leave no record.
  const auto created = [](VBitmap& b, DWORD r) -> std::optional<BitmapImage> {
    // A nonzero result must be bCRT with no record. A success is filled and snapshotted, so
    // results can be compared across failure points.
    if (r != 0) {
      EXPECT_EQ(r, bCRT);
      EXPECT_FALSE(b.IsValid());
      return std::nullopt;
    }
    FillAll(b, 0x0841);
    return ImageOf(b);
  };
  struct Case {
    const char* name;
    Op run;
  } cases[] = {
      {"create", [&](FailurePoint& point) {
         VBitmap b;
         point.Arm();
         const DWORD r = b.Create(7, 5, 0);
         point.Disarm();
         return created(b, r);
       }},
      {"create paletted over an old bitmap", [&](FailurePoint& point) {
         VBitmap b(3, 3, 0);
         b.SetUserData(9);
         point.Arm();
         const DWORD r = b.Create(7, 5, 1);
         point.Disarm();
         return created(b, r);
       }},
      {"paletted over caller memory", [&](FailurePoint& point) {
         std::vector<std::uint8_t> mem(4 * 3);
         VBitmap b;
         point.Arm();
         const DWORD r = b.CreateEx(4, 3, mem.data(), 1);
         point.Disarm();
         return created(b, r);
       }},
      {"view", [&](FailurePoint& point) -> std::optional<BitmapImage> {
         VBitmap src(8, 6, 1);
         FillAll(src, 0x1000);
         VBitmap v;
         point.Arm();
         const DWORD r = v.Create(src, -1, 2, 5, 3);
         point.Disarm();
         if (r != 0) {
           EXPECT_EQ(r, bCRT);
           EXPECT_FALSE(v.IsValid());
           return std::nullopt;
         }
         return ImageOf(v);
       }},
      {"sub bitmap", [&](FailurePoint& point) -> std::optional<BitmapImage> {
         VBitmap src(8, 6, 0);
         FillAll(src, 0x2000);
         point.Arm();
         // A height of 9 from row 1 of a 6-row source is clipped to 5.
         VBitmap* sub = src.SubBitmap(1, 1, 4, 9);
         point.Disarm();
         if (!sub) return std::nullopt;
         EXPECT_TRUE(sub->IsValid());
         BitmapImage image = ImageOf(*sub);
         delete sub;
         return image;
       }},
      {"assignment to a bitmap without a record", [&](FailurePoint& point) -> std::optional<BitmapImage> {
         VBitmap src(6, 2, 1);
         FillAll(src, 0x3000);
         VBitmap target;
         point.Arm();
         target = src;
         point.Disarm();
         if (!target.IsValid()) {
           EXPECT_NE(src.GetBmpStruct()->owner, nullptr) << "the source keeps its blocks";
           return std::nullopt;
         }
         EXPECT_EQ(src.GetBmpStruct()->owner, nullptr);
         return ImageOf(target);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sweep's result must be positive.
    EXPECT_GT(zarns::test::SweepAllocationFailures(c.run), 0u);
  }
  ExpectBalanced();
}

}  // namespace
