// The alpha bitmap's TGA readers on bytes of a known length: any input either
// loads a bitmap of the header's size with levels 0 to 32 (its alpha copy
// filled inside its bounds), or is refused with fRED, bTYP or bCRT.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "zarns/alphabitmap.h"
#include "zarns/result_codes.h"

using zarns::fuzz::Check;

namespace {

void CheckLoaded(const VAlphaBitmap& b, DWORD result, int w, int h) {
  if (result != 0) {
    Check(result == fRED || result == bTYP || result == bCRT);
    return;
  }
  Check(b.GetW() == w && b.GetH() == h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) Check(b.ChannelLine(y)[x] <= 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 18) {
    VAlphaBitmap b;
    Check(b.LoadTGA(data, size, 1) == fRED);
    return 0;
  }
  const int w = data[12] | data[13] << 8, h = data[14] | data[15] << 8;
  // Keep each run short: pictures past a few megapixels add nothing but time.
  if (std::int64_t(w) * h > (1 << 22)) return 0;
  VAlphaBitmap b;
  CheckLoaded(b, b.LoadTGA(data, size, int(size & 1)), w, h);

  std::vector<unsigned char> alpha(std::size_t(w) * h + 1, 0xA5);
  CheckLoaded(b, b.LoadTGAAlpha(data, size, alpha.data()), w, h);
  Check(alpha.back() == 0xA5);

  // The scaled form with a factor taken from the data, large ones included.
  const float factor = float(data[size - 1]) / 64.0f;
  if (double(w) * h * factor * factor > double(1 << 22)) return 0;
  const DWORD scaled = b.LoadTGA(data, size, factor);
  if (data[16] == 32) {
    CheckLoaded(b, scaled, int(std::trunc(double(w) * factor)), int(std::trunc(double(factor) * h)));
  } else {
    CheckLoaded(b, scaled, w, h);
  }
  return 0;
}
