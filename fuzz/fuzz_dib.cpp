// DIB headers and placements of any shape through SetDIBitsToDevice into
// clipped memory DCs: nothing outside the DIB rows given or the DC's pixels
// may be touched.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/gdi.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  size_t n;
  template <class T>
  T Take() {
    T v{};
    const size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  Reader in{data, size};
  // Room for the longest header and a full colour table after it.
  struct {
    BITMAPINFOHEADER bmiHeader;
    std::uint8_t rest[84 + 1024];
  } info{};
  info.bmiHeader = in.Take<BITMAPINFOHEADER>();
  const int restBytes = in.Take<std::uint8_t>() * 4;
  for (int i = 0; i < restBytes && in.n; ++i) info.rest[i] = in.Take<std::uint8_t>();
  const int bpp = (in.Take<std::uint8_t>() % 3 + 2) * 8;
  const auto xDest = in.Take<std::int16_t>(), yDest = in.Take<std::int16_t>();
  const auto w = in.Take<std::uint16_t>(), h = in.Take<std::uint16_t>();
  const auto xSrc = in.Take<std::int16_t>(), ySrc = in.Take<std::int16_t>();
  const auto startScan = in.Take<std::uint16_t>(), lines = in.Take<std::uint16_t>();
  const auto clip = in.Take<std::uint32_t>();

  // The caller's side of the contract: bits hold `lines` rows of the DIB.
  const BITMAPINFOHEADER& hdr = info.bmiHeader;
  if (hdr.biWidth <= 0 || hdr.biBitCount > 32) return 0;
  const std::int64_t stride = ((std::int64_t(hdr.biWidth) * hdr.biBitCount + 31) / 32) * 4;
  const std::int64_t need = stride * lines;
  if (need > (1 << 22)) return 0;
  std::vector<std::uint8_t> bits(size_t(need) + 1);
  std::memcpy(bits.data(), in.p, in.n < bits.size() ? in.n : bits.size());

  HDC dc = zarns::CreateMemoryDC(64, 48, bpp);
  if (!dc) return 0;
  if (clip & 1) zarns::IntersectClipRect(dc, int(clip >> 1 & 63) - 8, int(clip >> 7 & 63) - 8, int(clip >> 13 & 127), int(clip >> 20 & 63));
  zarns::SetDIBitsToDevice(dc, xDest, yDest, w, h, xSrc, ySrc, startScan, lines, bits.data(),
                           reinterpret_cast<const BITMAPINFO*>(&info), zarns::DIB_RGB_COLORS);
  zarns::DeleteDC(dc);
  return 0;
}
