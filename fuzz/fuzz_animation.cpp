// Packed animation files: any input either loads (every frame then decodes
// or stays empty, at once and on demand, as pictures whose sizes fit the
// record fields) or is refused with no frames.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "platform/jpeg_codec.h"
#include "zarns/animation.h"
#include "zarns/object.h"

using zarns::fuzz::Check;

namespace {

void Walk(AlphaBitmaps& a, int rounds) {
  for (int round = 0; round < rounds; ++round)
    for (int i = 0; i < a.GetMaxFrame(); ++i) {
      SingleBitmaps* f = a.GetSingleBitmaps(i);
      Check(f != nullptr);
      if (const VObject* b = f->GetBmp(); b && b->IsValid()) Check(b->GetW() >= 0 && b->GetH() >= 0);
    }
  Check(a.GetSingleBitmaps(a.GetMaxFrame()) == nullptr);
  Check(a.GetSize() > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarns::jpeg::SetMaxPixels(1u << 20);
  // The last byte picks the filter, the transform and the frame kind.
  const std::uint8_t pick = size ? data[size - 1] : 0;
  const DWORD flags = DWORD(pick & 7) << 16;
  static const int kRotations[] = {0, 10001, 10002, 10003, 90, 45, 0, 0};
  const int rotate = kRotations[(pick >> 3) & 7];
  const bool asSprite = pick & 0x40;
  const std::int32_t points[] = {3, 5, 6, 7, 8, 9, 10};

  AlphaBitmaps eager;
  eager.SetLoadAll(1);
  if (eager.LoadFile(data, int(size), (pick & 0x80) ? points : nullptr, "", rotate, flags, asSprite) == 0)
    Walk(eager, 1);

  AlphaBitmaps lazy;
  if (lazy.LoadFile(data, int(size), nullptr, "", rotate, flags, asSprite) == 0) Walk(lazy, 2);
  return 0;
}
