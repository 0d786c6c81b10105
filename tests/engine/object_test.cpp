/*
 * Tests VPixel's packing into 16-bit 5-6-5 words, and VObject's base behaviour through a minimal
 * Box subclass. The Box checks cover the hot-spot cover test, accessors with and without a record,
 * copies sharing one record, and duplication into a heap slot. It also checks that a DrawRoutine
 * takes destination and source as pointer-sized words.
 */
#include "zarns/object.h"

#include <gtest/gtest.h>

#include "zarns/records.h"

namespace {

TEST(VPixel, Conversions) {
  struct {
    DWORD rgb;
    WORD expect;
  } fromRgb[] = {{0xFF00FF, 0xF81F}, {0xFFFFFF, 0xFFFF}, {0x070307, 0x0000}, {0x123456, 0x11AA}};
  // Each byte keeps its top bits: 0x123456 gives red 0x12>>3=2, green 0x34>>2=13 and blue
  // 0x56>>3=10, which pack to 0x11AA.
  for (auto c : fromRgb) EXPECT_EQ(WORD(VPixel(c.rgb)), c.expect) << std::hex << c.rgb;

  struct {
    int r, g, b;
    WORD expect;
  } fromInts[] = {{255, 0, 255, 0xF81F}, {8, 4, 8, 0x0821}, {264, 0, 0, 0x0800},
                  {0, 256, 0, 0x0000},   {-8, 0, 0, 0xF800}, {255, 255, 255, 0xFFFF}};
  // Out-of-range ints are expected to wrap inside their field, not clamp. 264>>3 is 33, leaving
  // red 1 (0x0800); 256>>2 is 64, leaving green 0; -8 gives red 31.
  for (auto c : fromInts)
    EXPECT_EQ(WORD(VPixel(c.r, c.g, c.b)), c.expect) << c.r << "," << c.g << "," << c.b;
}

// A fixed 10x5 size. Duplicate copies the attached record into the heap, or returns null when
// there is none.
struct Box : VObject {
  explicit Box(VObjStruct* r) { SetData(r); }
  Box() = default;
  int GetW() const override { return 10; }
  int GetH() const override { return 5; }
  DrawRoutine DrawFunc(DWORD) const override { return nullptr; }
  VObjStruct* Duplicate(VObjectHeap* heap) const override {
    return data_ ? DuplicateRecord(*data_, heap) : nullptr;
  }
};

// The record's position acts as the hot spot. With (3,2), points from x=-3 to 6 and y=-2 to 2 are
// covered, so (7,0), (0,3) and (-4,0) fall outside. With no record the box starts at (0,0).
TEST(VObject, BaseIsCoverUsesTheHotSpot) {
  VObjStruct rec{3, 2};
  Box b(&rec);
  struct {
    int x, y;
    bool covered;
  } cases[] = {{-3, -2, true}, {6, 2, true}, {7, 0, false}, {0, 3, false}, {-4, 0, false}};
  for (auto c : cases) EXPECT_EQ(b.IsCover(VPointEx<int>(c.x, c.y)), c.covered) << c.x << "," << c.y;
  Box none;
  EXPECT_TRUE(none.IsCover(VPointEx<int>(0, 0)));
  EXPECT_FALSE(none.IsCover(VPointEx<int>(10, 0)));
  // The base Affect answers true even for a point far outside the box.
  EXPECT_TRUE(b.Affect(100, 100));
}

TEST(VObject, AccessorsWithoutARecordAndSharedRecords) {
  Box none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.GetX(), 0);
  EXPECT_EQ(none.GetY(), 0);
  // Without a record the setters do nothing and the getters stay at 0.
  none.SetPos(5, 6).AddPos(1, 1);
  EXPECT_EQ(none.GetX(), 0);

  VObjStruct rec{1, 2};
  Box a(&rec);
  // The copy shares the record pointer, so (7,8) moved by (-2,2) shows in a and rec as (5,10).
  Box copy(a);
  copy.SetPos(VPointEx<int>(7, 8));
  EXPECT_EQ(a.GetX(), 7);
  EXPECT_EQ(a.GetY(), 8);
  copy.AddPos(-2, 2);
  EXPECT_EQ(rec.x, 5);
  EXPECT_EQ(rec.y, 10);
  EXPECT_EQ(a.GetObjStruct(), &rec);
}

TEST(VObject, DuplicateCopiesIntoOneArenaSlot) {
  VObjectHeap heap;
  VObjStruct rec{4, 9};
  Box a(&rec);
  // The copy lands in a heap slot of its own, distinct from the original record.
  VObjStruct* d = a.Duplicate(&heap);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, &rec);
  EXPECT_EQ(d->x, 4);
  EXPECT_EQ(d->y, 9);
  EXPECT_EQ(Box().Duplicate(&heap), nullptr);
}

TEST(DrawRoutine, RecordWordsRoundTrip) {
  // The routine's words must be able to carry a whole pointer.
  static_assert(sizeof(std::uintptr_t) == sizeof(void*));
  DrawRoutine r = [](std::uintptr_t dst, std::uintptr_t src) -> DWORD {
    reinterpret_cast<VBmpStruct*>(dst)->userData = reinterpret_cast<VBmpStruct*>(src)->userData;
    return 0;
  };
  VBmpStruct d{}, s{};
  s.userData = 0xABCDEF01;
  EXPECT_EQ(r(reinterpret_cast<std::uintptr_t>(&d), reinterpret_cast<std::uintptr_t>(&s)), 0u);
  EXPECT_EQ(d.userData, 0xABCDEF01u);
}

}  // namespace
