// The JPEG of a packed Zarn image in memory, with its length given: any input
// decodes into the bitmap (clipped to an existing one) or is refused with
// bFIL or bTYP; a libjpeg error never ends the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/cximage.h"
#include "platform/jpeg_codec.h"
#include "zarns/alphabitmap.h"
#include "zarns/result_codes.h"

using zarns::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarns::jpeg::SetMaxPixels(1u << 20);
  // The input is the JPEG; the packed image's 8-byte head is put in front.
  std::vector<std::uint8_t> zarn(8 + size);
  zarn[0] = 3;
  const std::uint32_t n = std::uint32_t(size);
  std::memcpy(&zarn[4], &n, 4);
  if (size) std::memcpy(&zarn[8], data, size);

  VAlphaBitmap fresh;
  const DWORD rc = fresh.LoadZarnsByJpeglib(zarn.data(), DWORD(zarn.size()));
  Check(rc == 0 || rc == bFIL || rc == bTYP || rc == bCRT);
  if (rc == 0) {
    for (int y = 0; y < fresh.GetH(); ++y)
      for (int x = 0; x < fresh.GetW(); ++x) Check(fresh.ChannelLine(y)[x] == 32);
  } else {
    Check(!fresh.IsValid());
  }
  VBitmap small(7, 3);
  small.LoadZarnsByJpeglib(zarn.data(), DWORD(zarn.size()));
  Check(small.GetW() == 7 && small.GetH() == 3);

  CxImage kit;
  if (kit.Decode(data, DWORD(size), CxImage::kFormatJpg)) Check(kit.GetBpp() == 24);
  return 0;
}
