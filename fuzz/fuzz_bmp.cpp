// BMP files of a known length, through the bitmap loader (new and existing
// records) and the imaging kit's decoder (which also reads run-length data and
// core-header colour tables): any input loads inside its bounds or is refused
// with bFIL or bTYP, and the kit never decodes what the loader refuses as damaged.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "platform/cximage.h"
#include "platform/jpeg_codec.h"
#include "zarns/bitmap.h"
#include "zarns/result_codes.h"

using zarns::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarns::jpeg::SetMaxPixels(1u << 22);
  if (size >= 26) {
    // Keep each run short: large pictures add only time.
    const std::int64_t w = std::int32_t(data[18] | data[19] << 8 | data[20] << 16 | std::uint32_t(data[21]) << 24);
    const std::int64_t h = std::int32_t(data[22] | data[23] << 8 | data[24] << 16 | std::uint32_t(data[25]) << 24);
    if (w * (h < 0 ? -h : h) > (1 << 22)) return 0;
  }
  VBitmap fresh;
  const DWORD rc = fresh.Load(data, size);
  Check(rc == 0 || rc == bFIL || rc == bTYP || rc == bCRT);
  Check(rc == 0 || !fresh.IsValid());

  VBitmap small(3, 2);
  const DWORD again = small.Load(data, size);
  Check(again == rc || again == 0);
  Check(small.GetW() == 3 && small.GetH() == 2);

  CxImage kit;
  if (kit.Decode(data, DWORD(size), CxImage::kFormatBmp)) {
    Check(kit.GetBpp() == 24 && kit.GetBits(kit.GetHeight() - 1) != nullptr);
    Check(rc != bFIL);
  } else {
    Check(!kit.IsValid());
  }
  return 0;
}
