// The alpha bitmap's TGA readers on bytes of a known length: any input either
// loads a bitmap of the header's size with levels 0 to 32 (its alpha copy
// filled inside its bounds), or is refused with fRED, bTYP or bCRT. The
// imaging kit's TGA reader on the same bytes either decodes a 24-bit picture
// of the header's size, which small pictures then pack into a Zarn image that
// reads back with the same alpha plane, or leaves its container empty.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/cximage.h"
#include "zarns/alphabitmap.h"
#include "zarns/result_codes.h"
#include "zarns/zimg.h"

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

void CheckKit(const std::uint8_t* data, std::size_t size, int w, int h) {
  CxImage kit;
  if (!kit.Decode(data, DWORD(size), CxImage::kFormatTga)) {
    Check(!kit.IsValid() && !kit.AlphaIsValid());
    return;
  }
  Check(kit.GetBpp() == 24 && kit.GetWidth() == DWORD(w) && kit.GetHeight() == DWORD(h));
  if (w * h > 4096) return;
  ZImg z;
  Check(z.ReadTgaMem(data, DWORD(size), false) == 1);
  std::vector<std::uint8_t> out(65536);
  DWORD n = DWORD(out.size());
  Check(z.WriteZarnMem(out.data(), &n, nullptr, 50) == 1);
  ZImg back;
  Check(back.ReadZarnMem(out.data(), n) == 1);
  const auto* plane = static_cast<const std::uint8_t*>(back.GetAlpha());
  Check(plane != nullptr);
  const std::size_t pixels = std::size_t(w) * h;
  if (kit.AlphaIsValid()) {
    Check(std::memcmp(plane, kit.AlphaGetPointer(), pixels) == 0);
  } else {
    for (std::size_t i = 0; i < pixels; ++i) Check(plane[i] == 255);
  }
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
  CheckKit(data, size, w, h);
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
