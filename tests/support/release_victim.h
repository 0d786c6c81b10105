// A host draw routine for canvas tests: replayed, it releases a chosen
// bitmap's pixels from the pointer registry, as a host freeing a picture in
// the middle of a frame would.
#pragma once
#include <cstdint>

#include "zarns/bitmap.h"
#include "zarns/checkptr.h"

namespace zarns::test {

inline VBitmap* g_victim = nullptr;

inline DWORD ReleaseVictim(std::uintptr_t, std::uintptr_t) {
  ZCheckPtrTable::Remove(g_victim->GetBmpStruct()->bits);
  return 0;
}

}  // namespace zarns::test
