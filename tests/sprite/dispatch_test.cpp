// The style table, the validating wrappers and the colour-type dispatchers.
#include <gtest/gtest.h>

#include <string>

#include "sprite/itbmp_blit.h"
#include "sprite_fixture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

using zarns::test::BuildSprite;
using zarns::test::FakeClock;
using zarns::test::GuardedDest;
using zarns::test::LogCapture;
using zarns::test::RunSpec;

// One run starting at column 0 of n pixels, all at the full level 32 and colour c.
RunSpec Opaque(int n, std::uint16_t c) {
  return RunSpec{0, std::vector<std::uint8_t>(size_t(n), 32), std::vector<std::uint16_t>(size_t(n), c)};
}

TEST(SpriteStyles, StyleTable) {
  VItbmp s;
  // Styles with no routine in the table give nullptr rather than a fallback routine.
  for (DWORD style : {1u, 2u, 5u, 6u, 9u, 10u, 15u, 20u, 21u, 1000u}) EXPECT_EQ(s.DrawFunc(style), nullptr) << style;
  EXPECT_EQ(s.DrawFunc(0), &safe_itbmp_alpha_blit);
  EXPECT_EQ(s.DrawFunc(4), &safe_itbmp_alpha_blit);
  EXPECT_EQ(s.DrawFunc(3), &safe_itbmp_trans_blit);
  EXPECT_EQ(s.DrawFunc(7), &safe_itbmp_trans_blit);
  EXPECT_EQ(s.DrawFunc(8), &safe_itbmp_transfull_blit);
  EXPECT_EQ(s.DrawFunc(17), &safe_itbmp_highlight_blit);
}

// For each wrapper one block is taken out of the registry: the row table for the trans and
// highlight wrappers, the data block for the others. The draw still returns 0 but leaves the
// guarded destination unchanged and adds exactly two log lines.
TEST(SpriteStyles, WrappersReportUnregisteredBlocksAndDrawNothing) {
  FakeClock clock;
  LogCapture log;
  struct {
    DWORD style;
    const char* name;
    bool breakRows;
  } cases[] = {{0, "safe_itbmp_alpha_blit", false},
               {3, "safe_itbmp_trans_blit", true},
               {8, "safe_itbmp_transfull_blit", false},
               {17, "safe_itbmp_highlight_blit", true}};
  std::vector<std::string> want;
  for (auto c : cases) {
    VItbmp s;
    BuildSprite(s, 4, {Opaque(4, 0xFFFF), Opaque(4, 0xFFFF)}, 100);
    VItbmpStruct* r = s.GetItbmpStruct();
    void* block = c.breakRows ? static_cast<void*>(r->rows) : static_cast<void*>(r->data);
    // The row table of this two-row sprite is registered as two VItbmpRow records, so its size is
    // 2 * sizeof(VItbmpRow).
    const std::int64_t size = c.breakRows ? 2 * std::int64_t(sizeof(VItbmpRow)) : r->dataSize;
    ZCheckPtrTable::Remove(block);
    GuardedDest d(4, 2, 0x1234);
    EXPECT_EQ(d.Draw(s.DrawFunc(c.style), s), 0u);
    EXPECT_EQ(d.Pixels(), std::vector<std::uint16_t>(8, 0x1234)) << c.name;
    // The expected count is read after Remove, matching what the registry reports while the block
    // is missing.
    want.push_back("Check Ptr: Ptr[" + std::to_string(std::intptr_t(block)) + "], size(" + std::to_string(size) +
                   ") is invalid, total ptr size is " + std::to_string(ZCheckPtrTable::Count()) + "!");
    want.push_back(std::string("invalid ptr.  file(.\\qvitbmp) func(") + c.name + ")");
    ZCheckPtrTable::Add(block, size);  // released normally below
    // Registered again: the same draw goes through.
    EXPECT_EQ(d.Draw(s.DrawFunc(c.style), s), 0u);
    // Once the block is back, the same draw must change the destination.
    EXPECT_NE(d.at(0, 0), 0x1234) << c.name;
    clock.Advance(1001);  // past the registry's once-a-second limit
  }
  EXPECT_EQ(log.Messages(), want);
}

TEST(SpriteStyles, RowTableIsCheckedAtItsRealSize) {
  // A registered range of 12 bytes a row (the 32-bit size) is too small.
  FakeClock clock;
  LogCapture log;
  VItbmp s;
  BuildSprite(s, 2, {Opaque(2, 0xFFFF), Opaque(2, 0xFFFF)});
  VItbmpStruct* r = s.GetItbmpStruct();
  ZCheckPtrTable::Remove(r->rows);
  // 24 bytes is smaller than two VItbmpRow records, so the row-table check fails.
  ZCheckPtrTable::Add(r->rows, 2 * 12);
  GuardedDest d(2, 2);
  EXPECT_EQ(d.Draw(safe_itbmp_alpha_blit, s), 0u);
  // The refused draw leaves the pixel at its starting value.
  EXPECT_EQ(d.at(0, 0), 0u);
  EXPECT_EQ(log.Messages().size(), 2u);
  ZCheckPtrTable::Remove(r->rows);
  // Restored at the real size so that releasing the rows later matches the registration.
  ZCheckPtrTable::Add(r->rows, 2 * std::int64_t(sizeof(VItbmpRow)));
}

TEST(SpriteStyles, EmptySpritesAndPalettedDestinationsAreRefusedSilently) {
  FakeClock clock;
  LogCapture log;
  VItbmp s;
  // With dataSize 0 the wrappers return 0 before touching data.
  ASSERT_EQ(s.Create(4, 2), 0u);  // no data block: dataSize 0
  // A non-null data pointer ensures the refusal comes from dataSize 0 and not from a null pointer
  // check; it is reset to nullptr before the sprite is destroyed.
  s.GetItbmpStruct()->data = reinterpret_cast<BYTE*>(std::uintptr_t(16));  // never read
  GuardedDest d(4, 2, 0x1234);
  for (DWORD style : {0u, 3u, 8u, 17u}) EXPECT_EQ(d.Draw(s.DrawFunc(style), s), 0u);
  s.GetItbmpStruct()->data = nullptr;

  // An 8-bit destination is refused before the registry is asked, so even an
  // unregistered sprite logs nothing.
  VItbmp t;
  BuildSprite(t, 4, {Opaque(4, 0xFFFF)});
  ZCheckPtrTable::Remove(t.GetItbmpStruct()->data);
  WORD palette[256] = {};
  // A non-null palette marks the destination as 8-bit.
  d.rec.palette = palette;
  for (DWORD style : {0u, 3u, 8u, 17u}) EXPECT_EQ(d.Draw(t.DrawFunc(style), t), 0u);
  EXPECT_EQ(d.Pixels(), std::vector<std::uint16_t>(8, 0x1234));
  EXPECT_TRUE(log.Messages().empty());
  // The data block is re-registered so the sprite's release matches the registry.
  ZCheckPtrTable::Add(t.GetItbmpStruct()->data, t.GetItbmpStruct()->dataSize);
}

TEST(SpriteStyles, DispatchersPickByColourTypeAndPassResultsBack) {
  // Types 57 and 100..255 draw exactly like type 0 in every mode.
  const DWORD styles[] = {0, 3, 8, 17};
  for (DWORD style : styles) {
    std::vector<std::uint16_t> reference;
    for (DWORD type : {0u, 57u, 100u, 255u, 70u}) {
      VItbmp s;
      BuildSprite(s, 7,
                  {RunSpec{0, {32, 16, 32, 32, 8, 32, 32}, {0xA5A9, 0x4208, 0x07E0, 0xFFFF, 0x1082, 0xF800, 0x001F}}},
                  180 | type << 8);
      GuardedDest d(7, 1, 0x5AA5);
      EXPECT_EQ(d.Draw(s.DrawFunc(style), s), 0u);
      if (type == 0) reference = d.Pixels();
      if (type == 70)
        EXPECT_NE(d.Pixels(), reference) << style;
      else
        EXPECT_EQ(d.Pixels(), reference) << style << " type " << type;
      // The frame's eERR comes back through dispatcher and wrapper unchanged.
      EXPECT_EQ(d.Draw(s.DrawFunc(style), s, 8, 0), eERR);
    }
  }
}

}  // namespace
