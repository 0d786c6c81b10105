// Filling alpha bitmaps: a kit picture with its alpha plane, a palette frame
// of the packed animation file, and an alpha plane alone.
#include <cstring>

#include "engine/pixel565.h"
#include "media/load_target.h"
#include "platform/cximage.h"

// Needs a 24-bit picture. A bTYP from PrepareTarget passes through, and any other failure gives
// fRED. Only the target's t.w x t.h pixels are filled.
DWORD VAlphaBitmap::LoadCxImageAlpha(CxImage* image, void* alpha) {
  if (!image || !alpha || image->GetBpp() != 24) return fRED;
  const int iw = int(image->GetWidth()), ih = int(image->GetHeight());
  zarns::media::Target t;
  const DWORD rc = zarns::media::PrepareTarget(this, iw, ih, &t);
  if (rc == bTYP) return bTYP;
  if (rc || !GetBmpStruct() || !GetBmpStruct()->bits) return fRED;
  const auto* plane = static_cast<const std::uint8_t*>(alpha);
  for (int y = 0; y < t.h; ++y) {
    // Kit rows and plane rows run bottom-up.
    const std::size_t row = std::size_t(ih - 1 - y);
    const BYTE* src = image->GetBits(DWORD(row));
    const std::uint8_t* a = plane + row * std::size_t(iw);
    auto* dst = zarns::media::Row16(*this, y);
    BYTE* levels = ChannelLine(y);
    for (int x = 0; x < t.w; ++x) {
      std::uint8_t level = a[x];
      // The triple's bytes go in last to first. ConvertPixel may change level, and the level it
      // leaves is the one stored.
      dst[x] = zarns::px::ConvertPixel(src[3 * x + 2], src[3 * x + 1], src[3 * x], &level, false);
      levels[x] = level;
    }
  }
  return 0;
}

// The data holds 512 palette bytes, then pitch x h index bytes, then as many level bytes: pitch 4
// and h 3 need 536 bytes. A length of 0 skips this check.
DWORD VAlphaBitmap::LoadPaletteAlpha(void* data, DWORD length) {
  const VAlphaBmpStruct* r = GetAlphaBmpStruct();
  if (!r) return eERR;
  if (!r->palette || !r->alpha) return bTYP;
  if (!data) return fRED;
  const std::size_t rows = std::size_t(r->pitch) * std::size_t(r->h);
  if (length != 0 && std::uint64_t(length) < 512 + 2 * std::uint64_t(rows)) return fRED;
  const auto* src = static_cast<const std::uint8_t*>(data);
  std::memcpy(r->palette, src, 512);
  std::memcpy(r->bits, src + 512, rows);
  std::memcpy(r->alpha, src + 512 + rows, rows);
  return 0;
}

DWORD VAlphaBitmap::LoadAlpha(void* alpha) {
  if (!alpha) return fRED;
  const VAlphaBmpStruct* r = GetAlphaBmpStruct();
  if (!r) return 0;
  if (r->palette) return bTYP;
  const auto* plane = static_cast<const std::uint8_t*>(alpha);
  for (int y = 0; y < r->h; ++y) {
    const std::uint8_t* a = plane + std::size_t(r->h - 1 - y) * std::size_t(r->w);
    auto* pixels = zarns::media::Row16(*this, y);
    BYTE* levels = ChannelLine(y);
    for (int x = 0; x < r->w; ++x) {
      // A transparent byte clears both the level and the colour.
      if (a[x] == 0) {
        levels[x] = 0;
        pixels[x] = 0;
      } else {
        // Levels run from 0 to 32: 255 gives 32, other bytes drop three bits (200 gives 25), and
        // the pixel's colour stays.
        levels[x] = a[x] == 255 ? 32 : BYTE(a[x] >> 3);
      }
    }
  }
  return 0;
}
