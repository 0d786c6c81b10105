// Sprite loading from TGA bytes of a known length: any input either loads a
// sprite whose runs all lie inside the picture and inside its registered
// block, or is refused with bTYP (mNEW only when memory runs out).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "sprite/effect_blits.h"
#include "zarns/checkptr.h"
#include "zarns/itbmp.h"
#include "zarns/records.h"
#include "zarns/result_codes.h"

using zarns::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VItbmp sprite;
  const DWORD result = sprite.LoadTGA(size ? data : nullptr, size, int(size & 1));
  if (result != 0) {
    Check(result == bTYP || result == mNEW);
    Check(!sprite.IsValid());
    return 0;
  }
  const VItbmpStruct* rec = sprite.GetItbmpStruct();
  Check(rec && rec->w > 0 && rec->h > 0 && rec->dataSize % 3 == 0);
  Check(rec->dataSize == 0 || ZCheckPtrTable::IsValid(rec->data, rec->dataSize));
  const std::int64_t n = rec->dataSize / 3;
  std::int64_t seen = 0;
  for (int y = 0; y < rec->h; ++y) {
    const VItbmpRow& row = rec->rows[y];
    if (!row.alpha) {
      Check(row.first == 1 && row.last == 0 && !row.pixels);
      continue;
    }
    Check(row.first <= row.last && row.last < rec->w);
    const std::int64_t len = row.last - row.first + 1;
    Check(row.alpha >= rec->data && row.alpha + len <= rec->data + n);
    const auto* colours = reinterpret_cast<const std::uint8_t*>(row.pixels);
    Check(colours >= rec->data + n && colours + 2 * len <= rec->data + rec->dataSize);
    for (std::int64_t i = 0; i < len; ++i) Check(row.alpha[i] <= 32);
    seen += len;
  }
  Check(seen == n);

  // Draw it once through a blend mode onto a small bitmap.
  std::uint16_t pixels[16 * 16] = {};
  VBmpStruct dst{};
  dst.w = 16;
  dst.h = 16;
  dst.pitch = 32;
  dst.bits = pixels;
  sprite.SetUserData(0x0007FFFF);
  Check(itbmp_opengl_blit(reinterpret_cast<std::uintptr_t>(&dst), reinterpret_cast<std::uintptr_t>(rec)) == 0);
  return 0;
}
