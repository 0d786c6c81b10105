#include "zarns/object.h"

// The size is not looked at: a slot is a slot. Record types copied into slots
// are checked to fit at compile time, beside each copy (DuplicateRecord).
void* VObjStruct::operator new(size_t, VObjectHeap* heap) noexcept { return heap ? heap->Alloc() : nullptr; }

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
