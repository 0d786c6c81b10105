// Packed Zarn images of a known length: any input either reads into a holder
// whose picture and alpha plane agree in size (and then flips and turns), or
// is refused with the holder left empty.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "platform/cximage.h"
#include "platform/jpeg_codec.h"
#include "zarns/zimg.h"

using zarns::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Pictures past a few megapixels only cost time.
  zarns::jpeg::SetMaxPixels(1u << 22);
  ZImg z;
  if (!z.ReadZarnMem(data, DWORD(size))) {
    Check(z.GetType() == ZImg::kEmpty && !z.GetImage() && !z.GetAlpha() && z.GetSize() == 0);
    return 0;
  }
  const CxImage* img = z.GetImage();
  Check(img && img->GetBpp() == 24 && img->GetWidth() > 0 && img->GetHeight() > 0);
  Check((z.GetAlpha() != nullptr) == (z.GetType() == ZImg::kJpegAlpha));
  const std::uint8_t* plane = static_cast<const std::uint8_t*>(z.GetAlpha());
  unsigned sum = 0;
  if (plane)
    for (std::size_t i = 0; i < std::size_t(img->GetWidth()) * img->GetHeight(); ++i) sum += plane[i];
  (void)sum;
  if (img->GetWidth() <= 64 && img->GetHeight() <= 64) {
    VRect r{};
    Check(z.Flip(true, true, nullptr, &r));
    Check(z.Rotate(int(size % 360) + 1, nullptr, &r));
    Check(z.GetImage()->GetWidth() == DWORD(r.w) && z.GetImage()->GetHeight() == DWORD(r.h));
  }
  return 0;
}
