#include "zarns/object.h"

#include <cassert>

void* VObjStruct::operator new(size_t size, VObjectHeap* heap) noexcept {
  assert(size <= kSlotSize);
  (void)size;
  return heap ? heap->Alloc() : nullptr;
}

void VObjStruct::operator delete(void*, VObjectHeap*) noexcept {}

VObject::~VObject() = default;

bool VObject::Affect(int, int) const { return true; }

void VObject::SetUserData(DWORD) const {}

bool VObject::IsCover(VPointEx<int> point) const {
  const int hx = GetX();
  const int hy = GetY();
  const std::int64_t px = std::int64_t(point.x) + hx;
  const std::int64_t py = std::int64_t(point.y) + hy;
  return px >= 0 && px < GetW() && py >= 0 && py < GetH();
}
