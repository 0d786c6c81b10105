/*
 * Exercises the glyph cache behind VFont against the fixed fake glyph source and a fake clock that
 * starts at tick 10000. A fetch hits a slot found through an index sorted by code. On a miss it
 * fills a free slot, or reuses the lowest-stamped unlocked slot idle for more than 1000 ticks, or
 * grows the arrays. The tests trace slot ids, per-access stamps and buffer sizes through each of
 * these paths. Other tests fail single allocations or glyph reads and check that nothing leaks and
 * no partial entry is left.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/checkptr_internal.h"
#include "fake_glyphs.h"
#include "memmgr.h"
#include "support/fake_clock.h"
#include "zarns/checkptr.h"
#include "zarns/font.h"

namespace {

using zarns::test::FakeClock;
using zarns::test::FakeGlyphScope;
using zarns::test::FakeGlyphs;

// One index entry as the tests compare it: glyph code, access stamp and slot id.
struct Entry {
  std::uint32_t code;
  std::int64_t stamp;
  int dataId;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> Index(const VFont& f) {
  std::vector<Entry> out;
  for (int i = 0; i < f.GetCount(); ++i) out.push_back({f.GetIndex()[i].code, f.GetIndex()[i].stamp, f.GetIndex()[i].dataId});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "(" << e.code << ", " << e.stamp << ", " << e.dataId << ")";
}

class FontCache : public testing::Test {
 protected:
  FakeGlyphScope glyphs;
  FakeClock clock{10000};
};

TEST_F(FontCache, OutlineGlyphMetricsAndBuffers) {
  VFont font(nullptr, 1, 4);
  ASSERT_TRUE(font.IsCreated());
  EXPECT_EQ(font.GetHeight(), 16);
  EXPECT_EQ(font.BestStyle(), 0u);
  WORD id = 99;
  const VFontData* a = font.GetChar('A', &id);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(a->w, 8);
  EXPECT_EQ(a->h, 7);
  EXPECT_EQ(a->x, -1);
  EXPECT_EQ(a->y, -3);
  EXPECT_EQ(a->advance, 8);
  // The 5-wide box's rows are padded to 8, so w is 8 and the buffer is 8 * 7 + 8 = 64 bytes. y is
  // -3 because origin row 9 sits 3 rows above the ascent of 12.
  EXPECT_EQ(a->bufferSize, 64);
  EXPECT_EQ(a->lastUse, 10000u);
  EXPECT_TRUE(ZCheckPtrTable::IsValid(a->coverage, 64));
  EXPECT_EQ(a->coverage[0], 16);
  EXPECT_EQ(a->coverage[5], 0) << "row padding";

  const VFontData* space = font.GetChar(' ', &id);
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(space->w, 0);
  EXPECT_EQ(space->h, 0);
  EXPECT_EQ(space->advance, 8);

  clock.Advance(50);
  EXPECT_EQ(font.GetChar('A', &id), font.GetSlot(0)) << "a hit";
  EXPECT_EQ(FakeGlyphs::sizeQueries, 1) << "a hit renders nothing";
  EXPECT_EQ(font.GetSlot(0)->lastUse, 10050u);
  // Stamps count accesses: A got 1, the space got 2, and this hit on A got 3.
  EXPECT_EQ(Index(font), (std::vector<Entry>{{' ', 2, 1}, {'A', 3, 0}}));
  font.SetAccessTime(0, 7);
  font.SetAccessTime(5, 7);  // beyond count: nothing
  EXPECT_EQ(font.GetSlot(0)->lastUse, 7u);
}

TEST_F(FontCache, FullCacheReusesIdleSlotsWrapSafelyOrGrows) {
  struct Case {
    DWORD start;
    DWORD later;
    bool reuse;
  };
  // Reuse needs more than 1000 ticks since the last fetch, so 1000 makes the cache grow and 1001
  // frees slot 0. Starting from 0xFFFFFE00, 1500 ticks pass zero yet still measure as 1500, so the
  // slot is reused.
  const Case cases[] = {
      {10000, 2000, true},        {10000, 500, false},       {10000, 1000, false}, {10000, 1001, true},
      {100, 500, false},          // near tick 0: glyphs fetched this moment are not idle
      {0xFFFFFE00u, 500, false},  // the tick wraps between the fetches
      {0xFFFFFE00u, 1500, true},
  };
  for (const Case& c : cases) {
    clock.SetTick(c.start);
    VFont font(nullptr, 1, 2);
    font.GetChar(10, nullptr);
    font.GetChar(40, nullptr);
    clock.Advance(c.later);
    WORD id = 99;
    ASSERT_NE(font.GetChar(30, &id), nullptr);
    if (c.reuse) {
      EXPECT_EQ(id, 0) << c.start << "+" << c.later;
      // Code 10 held stamp 1 in slot 0. Removing it lowers 40's stamp from 2 to 1, and 30 takes
      // stamp 2, so the clock ends at 2.
      EXPECT_EQ(Index(font), (std::vector<Entry>{{30, 2, 0}, {40, 1, 1}}));
      EXPECT_EQ(font.GetClock(), 2);
      EXPECT_EQ(font.GetCount(), 2);
      EXPECT_EQ(font.GetCacheSize(), 2);
    } else {
      EXPECT_EQ(id, 2) << c.start << "+" << c.later;
      EXPECT_EQ(font.GetCacheSize(), 4);
      EXPECT_EQ(Index(font), (std::vector<Entry>{{10, 1, 0}, {30, 3, 2}, {40, 2, 1}}));
    }
  }
}

TEST_F(FontCache, ReuseKeepsTheIndexSortedWhicheverSideTheVictimIs) {
  VFont font(nullptr, 1, 3);
  for (unsigned code : {50u, 20u, 80u}) font.GetChar(code, nullptr);
  font.GetChar(80, nullptr);
  font.GetChar(50, nullptr);  // 20 is now the least recently used
  clock.Advance(5000);
  WORD id = 0;
  // After the hits the stamps are 50:5, 20:2 and 80:4, so 20, in slot 1, is the victim.
  font.GetChar(90, &id);  // victim below the insertion point
  EXPECT_EQ(id, 1);
  EXPECT_EQ(Index(font), (std::vector<Entry>{{50, 3, 0}, {80, 2, 2}, {90, 4, 1}})) << "stamps lowered by the victim's 2";
  clock.Advance(5000);
  font.GetChar(10, &id);  // victim 80 above the insertion point
  EXPECT_EQ(id, 2);
  // The victim 80 held stamp 2, so 50 drops from 3 to 1, 90 drops from 4 to 2, and 10 takes 3.
  EXPECT_EQ(Index(font), (std::vector<Entry>{{10, 3, 2}, {50, 1, 0}, {90, 2, 1}}));
}

TEST_F(FontCache, GrowthDoublesThenAddsAndKeepsCoverage) {
  VFont font(nullptr, 1, 2);
  const BYTE* first = font.GetChar(100, nullptr)->coverage;
  std::vector<int> sizes;
  int last = font.GetCacheSize();
  for (unsigned code = 101; code < 101 + 3100; ++code) {
    ASSERT_NE(font.GetChar(code, nullptr), nullptr);
    if (font.GetCacheSize() != last) sizes.push_back(last = font.GetCacheSize());
    // Slot 0's coverage must keep its address through every growth.
    ASSERT_EQ(font.GetSlot(0)->coverage, first);
  }
  // Sizes double up to 2048, then grow by 1024 at a time, and 3101 glyphs need 4096 slots. The
  // clock never advances, so no slot is idle and every miss grows the cache.
  EXPECT_EQ(sizes, (std::vector<int>{4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3072, 4096}));
  EXPECT_TRUE(ZCheckPtrTable::IsValid(font.GetIndex(), std::int64_t(sizeof(VFontIndex)) * font.GetCacheSize()));
}

TEST_F(FontCache, LockedGlyphsAreNotReused) {
  VFont font(nullptr, 1, 2);
  WORD id;
  font.GetChar('A', &id);
  font.Lock();
  font.GetChar('B', &id);
  clock.Advance(5000);
  ASSERT_NE(font.GetChar('C', &id), nullptr);
  // C reuses A's slot, because A was fetched before Lock and is idle after 5000 ticks.
  EXPECT_EQ(id, 0) << "A was fetched before the lock";
  ASSERT_NE(font.GetChar('D', &id), nullptr);
  EXPECT_EQ(font.GetCacheSize(), 4) << "B and C are protected";
  EXPECT_EQ(id, 2);
  font.Unlock();
  font.GetChar('E', &id);
  EXPECT_EQ(id, 3);
  clock.Advance(2000);
  font.GetChar('F', &id);
  // The slots now hold C, B, D and E. All are idle after 2000 more ticks, and B has the oldest
  // stamp.
  EXPECT_EQ(id, 1) << "B, the oldest, goes first once unlocked";
  EXPECT_EQ(font.GetCount(), 4);
}

TEST_F(FontCache, GrowthStopsAtTheSlotLimit) {
  VFont font(nullptr, 1, VFont::kMaxCacheSize);
  ASSERT_TRUE(font.IsCreated());
  font.Lock();
  for (unsigned code = 1000; code < 1000 + VFont::kMaxCacheSize; ++code)
    ASSERT_NE(font.GetChar(code, nullptr), nullptr);
  EXPECT_EQ(font.GetChar(1, nullptr), nullptr) << "full at the limit with nothing to reuse";
  EXPECT_EQ(font.GetCount(), VFont::kMaxCacheSize);
  WORD id = 0;
  // With every slot locked a miss fails, yet a hit on a cached code still answers. 65535 is the
  // highest id a WORD holds.
  ASSERT_NE(font.GetChar(1000 + 65535, &id), nullptr);
  EXPECT_EQ(id, 65535);
}

TEST_F(FontCache, FailedGlyphsLeaveNoEntry) {
  VFont font(nullptr, 1, 2);
  font.GetChar('A', nullptr);
  FakeGlyphs::failRead = 'R';
  FakeGlyphs::shortSize = 'S';
  // Code 7 fails its size query, tried twice so a cached failure would show. R fails its read, and
  // S reports one byte short, so its read fails the size check.
  for (unsigned code : {7u, 7u, unsigned('R'), unsigned('S')}) {
    EXPECT_EQ(font.GetChar(code, nullptr), nullptr) << code;
    EXPECT_EQ(font.GetCount(), 1);
    EXPECT_EQ(Index(font).size(), 1u);
  }
  FakeGlyphs::failRead = 0;
  const VFontData* r = font.GetChar('R', nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->w, 8);

  // Out of memory: for a fresh slot's buffer, for the larger arrays, and for
  // a reused slot's larger buffer (which keeps its old one).
  clock.Advance(5000);
  VFont full(nullptr, 1, 1);
  const VFontData* a = full.GetChar('A', nullptr);
  ASSERT_NE(a, nullptr);
  const BYTE* old = a->coverage;
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    // A was just fetched and is not idle, so the one-slot cache must grow, and that allocation
    // fails.
    EXPECT_EQ(full.GetChar('B', nullptr), nullptr) << "growth fails";
    clock.Advance(5000);
    // A is now idle and its slot is chosen, but W needs 16 * 7 + 8 = 120 bytes, more than the 64
    // held. That allocation fails, so A stays.
    EXPECT_EQ(full.GetChar('W', nullptr), nullptr) << "the wider buffer fails";
  }
  EXPECT_EQ(full.GetCount(), 1);
  EXPECT_EQ(full.GetCacheSize(), 1);
  EXPECT_EQ(Index(full)[0].code, unsigned('A'));
  EXPECT_EQ(full.GetSlot(0)->coverage, old);
  EXPECT_TRUE(ZCheckPtrTable::IsValid(old, 64));
  EXPECT_EQ(full.GetSlot(0)->w, 8);
  const VFontData* w = full.GetChar('W', nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->w, 16);
  EXPECT_EQ(w->bufferSize, 16 * 7 + 8);
  // Once allocation works, W takes the slot and the old 64-byte buffer is freed.
  EXPECT_FALSE(ZCheckPtrTable::IsValid(old, 1)) << "the old buffer is gone";
}

TEST_F(FontCache, CreateRefusesAndReleasesOnFailure) {
  VFont font;
  EXPECT_EQ(font.GetChar('A', nullptr), nullptr) << "not created";
  for (int size : {0, -1, VFont::kMaxCacheSize + 1}) {
    EXPECT_EQ(font.Create(nullptr, 1, size), cFNT) << size;
    EXPECT_FALSE(font.IsCreated());
  }
  const int ranges = ZCheckPtrTable::Count();
  for (int outline : {1, 0}) {
    // Fails each of the first 8 allocations in turn, in both modes. A create that still succeeds
    // never reached that allocation and is destroyed. Either way, allocations and frees must
    // balance and no range may stay registered.
    for (int nth = 1; nth <= 8; ++nth) {
      memmgr::ResetStats();
      DWORD result;
      {
        memmgr::FailureScope scope;
        memmgr::FailNth(nth);
        result = font.Create(nullptr, outline, 4);
      }
      if (result == 0) {
        font.Destroy();
      } else {
        EXPECT_EQ(result, cFNT);
        EXPECT_FALSE(font.IsCreated());
      }
      const memmgr::Stats stats = memmgr::GetStats();
      EXPECT_EQ(stats.allocations, stats.frees) << "outline " << outline << " failing call " << nth;
      EXPECT_EQ(ZCheckPtrTable::Count(), ranges);
    }
  }
}

TEST_F(FontCache, DestroyAndTransferReleaseEverythingOnce) {
  const int ranges = ZCheckPtrTable::Count();
  memmgr::ResetStats();
  {
    VFont a(nullptr, 1, 2);
    for (unsigned code = 'a'; code <= 'j'; ++code) a.GetChar(code, nullptr);
    VFont b;
    // Assignment and copy construction both transfer the cache, leaving the source uncreated.
    b = a;
    EXPECT_FALSE(a.IsCreated());
    EXPECT_EQ(a.GetChar('a', nullptr), nullptr);
    EXPECT_EQ(b.GetCount(), 10);
    EXPECT_NE(b.GetChar('a', nullptr), nullptr);
    VFont c(b);
    EXPECT_FALSE(b.IsCreated());
    EXPECT_EQ(c.GetCount(), 10);
    c.Destroy();
    c.Destroy();
    EXPECT_EQ(ZCheckPtrTable::Count(), ranges);
  }
  const memmgr::Stats stats = memmgr::GetStats();
  EXPECT_EQ(stats.allocations, stats.frees);
}

TEST_F(FontCache, BitmapGlyphsAreTrimmedHardCoverage) {
  VFont font(nullptr, 0, 4);
  ASSERT_TRUE(font.IsCreated());
  EXPECT_EQ(font.BestStyle(), 1u);
  const VFontData* g = font.GetChar('A', nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->w, 8);
  // The fake draws ink on rows 3 to 9 of a 16-row cell. Trimming the 3 blank rows above leaves 13
  // rows with y -3, and w takes the 8-wide cell.
  EXPECT_EQ(g->h, 13) << "the three blank rows above the ink are trimmed";
  EXPECT_EQ(g->y, -3);
  EXPECT_EQ(g->x, 0);
  EXPECT_EQ(g->advance, 8);
  EXPECT_EQ(g->bufferSize, 8 * 13 + 8);
  for (int r = 0; r < g->h; ++r)
    for (int c = 0; c < g->w; ++c)
      EXPECT_EQ(g->coverage[r * 8 + c], (r < 7 && c >= 1 && c < 6) ? 16 : 0) << r << "," << c;
  const VFontData* space = font.GetChar(' ', nullptr);
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->h, 0) << "no ink: every row trimmed";
  EXPECT_EQ(space->advance, 8);
}

}  // namespace
