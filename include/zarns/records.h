// Plain records of bitmaps and alpha bitmaps: what draw routines read and
// what a canvas copies into its per-frame arena.
#pragma once
#include <cstdint>

#include "zarns/export.h"
#include "zarns/memory.h"
#include "zarns/object.h"

ZARNS_API_BEGIN

struct ZARNS_API VBmpStruct : VObjStruct {
  std::int32_t w;
  std::int32_t h;
  std::int32_t pitch;     // bytes per row
  void* bits;             // row 0
  MemoryOwner* owner;     // null for a view or caller memory
  WORD* palette;          // 256 RGB565 entries; non-null marks an 8-bit bitmap
  WORD* ownedPalette;     // the 512-byte palette this record owns, if any
  DWORD userData;         // parameter of the draw routines

  static void* operator new(size_t size) noexcept { return VNew(size); }
  static void operator delete(void* block) noexcept { VDelete(block); }
  static void* operator new(size_t size, VObjectHeap* heap) noexcept {
    return VObjStruct::operator new(size, heap);
  }
  static void operator delete(void*, VObjectHeap*) noexcept {}
};

struct ZARNS_API VAlphaBmpStruct : VBmpStruct {
  BYTE* alpha;        // one level (0..32) per pixel
  BYTE* ownedAlpha;   // the plane this record owns, if any
};

static_assert(sizeof(VBmpStruct) == 64);
static_assert(sizeof(VAlphaBmpStruct) == 80);
static_assert(sizeof(VAlphaBmpStruct) <= kSlotSize);

// A 16-bit record: draw routines refuse paletted records on either side.
inline bool Is16(const VBmpStruct* r) { return r && r->palette == nullptr; }

ZARNS_API_END
