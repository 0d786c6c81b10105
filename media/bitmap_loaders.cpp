// Filling 16-bit bitmaps from other pictures in memory: BMP files, GDI
// bitmaps, planar YUV 4:2:0 frames, raw pixel arrays and imaging-kit pictures.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "engine/pixel565.h"
#include "media/load_target.h"
#include "media/bmp_info.h"
#include "platform/bmp_format.h"
#include "platform/cximage.h"

using zarns::media::Row16;
using zarns::px::Pack8;

namespace {

// One field of a stored pixel (selected by mask) scaled to `bits` bits: wider
// fields lose their low bits, narrower ones gain zero bits below.
std::uint32_t Field(std::uint32_t pixel, std::uint32_t mask, int bits) {
  // Zero mask gives 0. Example: the green mask 0x07E0 gives shift 5, field 0x3F and width 6, so
  // the value passes unchanged at 6 bits; the red 8-bit mask 0xFF0000 at 5 bits keeps the top 5 of
  // its 8 bits.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const std::uint32_t field = mask >> shift;
  const int width = std::countr_one(field);
  const std::uint32_t v = (pixel >> shift) & field;
  return width >= bits ? v >> (width - bits) : v << (bits - width);
}

// Masks are taken in the order red, green, blue.
std::uint16_t Masked565(std::uint32_t pixel, const std::uint32_t masks[3]) {
  return zarns::px::Pack565(Field(pixel, masks[0], 5), Field(pixel, masks[1], 6), Field(pixel, masks[2], 5));
}

}  // namespace

// No size is known here, so the header reader gets no bound.
DWORD VBitmap::Load(void* data) { return Load(data, std::numeric_limits<std::size_t>::max()); }

// Header errors pass through as they are; only 8, 16, 24 and 32 bits per pixel go on, and the
// loops cover the t.w by t.h area that PrepareTarget returns.
DWORD VBitmap::Load(const void* data, std::size_t size) {
  using namespace zarns::bmpfile;
  Info info;
  if (const DWORD rc = zarns::media::ReadBmpInfo(data, size, &info)) return rc;
  const std::uint32_t bpp = info.bitsPerPixel;
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return bTYP;
  zarns::media::Target t;
  if (const DWORD rc = zarns::media::PrepareTarget(this, int(info.width), int(info.height), &t)) return rc;

  // Indices past the colour table show black.
  std::uint16_t palette[256] = {};
  for (std::uint32_t i = 0; i < info.colorCount; ++i) {
    const std::uint8_t* e = info.colorTable + 4 * std::size_t(i);
    // BMP colour table entries are stored blue, green, red, then a spare byte.
    palette[i] = Pack8(e[2], e[1], e[0]);
  }
  // The mask path is skipped for uncompressed files and for masks that are exactly 5-6-5.
  const bool plain565 = bpp == 16 && (info.compression == 0 || (info.masks[0] == 0xF800 && info.masks[1] == 0x07E0 &&
                                                                 info.masks[2] == 0x001F));
  for (int y = 0; y < t.h; ++y) {
    const std::uint8_t* src = info.PictureRow(std::uint32_t(y));
    std::uint16_t* dst = Row16(*this, y);
    for (int x = 0; x < t.w; ++x) {
      switch (bpp) {
        case 8: dst[x] = palette[src[x]]; break;
        // Plain 16-bit words are taken as RGB565 as they stand.
        case 16: dst[x] = plain565 ? std::uint16_t(Pixel16(src, x)) : Masked565(Pixel16(src, x), info.masks); break;
        // 24-bit BMP pixels are stored blue, green, red.
        case 24: dst[x] = Pack8(src[3 * x + 2], src[3 * x + 1], src[3 * x]); break;
        // Only 32 bits is left by now, and it always goes through the masks.
        default: dst[x] = Masked565(Pixel32(src, x), info.masks); break;
      }
    }
  }
  return 0;
}

DWORD VBitmap::Load(const BITMAP& picture, int format) {
  if (!picture.bmBits || picture.bmWidth <= 0 || picture.bmHeight <= 0) return bFIL;
  const int bpp = picture.bmBitsPixel;
  if (bpp != 16 && bpp != 24 && bpp != 32) return bTYP;
  // A 16-bit layout other than 5-6-5 and x-5-5-5 has nothing to copy.
  if (bpp == 16 && format != 565 && format != 555) return bTYP;
  // The row step is rounded down to a whole pixel for 16 and 32 bits. A step shorter than a row is
  // refused; for example, width 10 at 24 bits needs at least 30 bytes.
  const std::int64_t step = bpp == 16 ? picture.bmWidthBytes & ~1 : bpp == 32 ? picture.bmWidthBytes & ~3
                                                                               : picture.bmWidthBytes;
  if (step < std::int64_t(picture.bmWidth) * (bpp / 8)) return bFIL;
  const int w = picture.bmWidth, h = picture.bmHeight;
  const VBmpStruct* r = GetBmpStruct();
  // Reuses the existing 16-bit record when its sides match, so its pixels are overwritten in
  // place.
  if (!r || r->w != w || r->h != h || r->palette) {
    if (zarns::media::CreateOpaque(this, w, h)) return bFIL;
  }
  const auto* bits = static_cast<const std::uint8_t*>(picture.bmBits);
  for (int i = 0; i < h; ++i) {
    const std::uint8_t* src = bits + std::size_t(i) * std::size_t(step);
    std::uint16_t* dst = Row16(*this, h - 1 - i);  // stored rows run bottom-up
    for (int x = 0; x < w; ++x) {
      if (bpp == 16) {
        // Words are read little-endian.
        const std::uint16_t v = std::uint16_t(src[2 * x] | src[2 * x + 1] << 8);
        // x1-5-5-5: red up one bit, green's five bits on top of six.
        dst[x] = format == 565 ? v : std::uint16_t(((v & 0x7C00u) << 1) | ((v & 0x03E0u) << 1) | (v & 0x001Fu));
      } else {
        const std::uint8_t* p = src + std::size_t(x) * (bpp / 8);
        // Pixels are blue, green, red; the fourth byte of a 32-bit pixel is ignored.
        dst[x] = Pack8(p[2], p[1], p[0]);
      }
    }
  }
  return 0;
}

DWORD VBitmap::LoadYuv420(unsigned char** planes, int* pitches, DWORD width, DWORD height) {
  if (!planes || !pitches || !planes[0] || !planes[1] || !planes[2]) return fRED;
  // Width is rounded down to a multiple of 4 and height to an even number, so 1283 x 721 becomes
  // 1280 x 720.
  const int w = int(width & 0xFFFFu) & ~3, h = int(height & 0xFFFFu) & ~1;
  if (w == 0 || h == 0) return eERR;
  if (pitches[0] < w || pitches[1] < w / 2 || pitches[2] < w / 2) return eERR;
  VBmpStruct* r = GetBmpStruct();
  // A large enough, unpaletted record is reused and only shrunk to the frame's size.
  if (!r || r->palette || r->w < w || r->h < h) {
    if (const DWORD rc = zarns::media::CreateOpaque(this, w, h)) return rc;
    r = GetBmpStruct();
    if (!r) return mNEW;
  }
  // The record keeps its pitch and takes the frame's size.
  r->w = w;
  r->h = h;
  // 16-bit unsigned arithmetic: each subtraction stops at 0, each result at 255.
  auto clamp = [](int v) { return std::uint32_t(std::min(255, std::max(0, v) >> 6)); };
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* Y = planes[0] + std::size_t(y) * std::size_t(pitches[0]);
    // Chroma planes have half resolution, so they are read at row y / 2 and column x / 2.
    const std::uint8_t* U = planes[1] + std::size_t(y / 2) * std::size_t(pitches[1]);
    const std::uint8_t* V = planes[2] + std::size_t(y / 2) * std::size_t(pitches[2]);
    std::uint16_t* dst = Row16(*this, y);
    for (int x = 0; x < w; ++x) {
      const int luma = 64 * Y[x], u = U[x / 2], v = V[x / 2];
      const std::uint32_t red = clamp(luma + 90 * v - 11530);
      const std::uint32_t green = clamp(luma + 8703 - 22 * u - 46 * v);
      const std::uint32_t blue = clamp(luma + 114 * u - 14573);
      dst[x] = VPixel(int(red), int(green), int(blue));
    }
  }
  return 0;
}

DWORD VBitmap::CreateFromArray(unsigned char* data, int width, int height, int bits, int pitch) {
  // Null data or a depth other than 16 or 24 returns bTYP.
  if (!data || (bits != 16 && bits != 24)) return bTYP;
  return bits == 16 ? CreateFromArrayFor16(data, width, height, pitch)
                    : CreateFromArrayFor24(data, width, height, pitch);
}

DWORD VBitmap::CreateFromArrayFor16(unsigned char* data, int width, int height, int) {
  if (const DWORD rc = zarns::media::CreateOpaque(this, width, height)) return rc;
  // Rows are packed: the pitch is not used.
  for (int y = 0; y < height; ++y)
    std::memcpy(Row16(*this, y), data + std::size_t(y) * 2 * std::size_t(width), 2 * std::size_t(width));
  return 0;
}

DWORD VBitmap::CreateFromArrayFor24(unsigned char* data, int width, int height, int pitch) {
  if (const DWORD rc = zarns::media::CreateOpaque(this, width, height)) return rc;
  CxImage image(0);
  // With the flip, array row i lands in bitmap row i.
  if (pitch < 0 || !image.CreateFromArray(data, DWORD(width), DWORD(height), 24, DWORD(pitch), true)) {
    Destroy();  // no pixels to show
    return bTYP;
  }
  const DWORD rc = LoadCxImage(&image);
  // Frames and image are released whatever LoadCxImage returned.
  image.DestroyFrames();
  image.Destroy();
  return rc;
}

DWORD VBitmap::LoadCxImage(CxImage* image) {
  if (!image) return bFIL;
  const int iw = int(image->GetWidth()), ih = int(image->GetHeight());
  zarns::media::Target t;
  if (const DWORD rc = zarns::media::PrepareTarget(this, iw, ih, &t)) return rc;
  const int bpp = image->GetBpp();
  // For 16-bit pictures the target is prepared and 0 returned, and no pixel is written.
  if (bpp == 16) return 0;
  for (int y = 0; y < t.h; ++y) {
    const BYTE* src = image->GetBits(DWORD(ih - 1 - y));  // kit rows run bottom-up
    std::uint16_t* dst = Row16(*this, y);
    for (int x = 0; x < t.w; ++x) {
      if (bpp == 8) {
        // 8-bit pixels are indexes into the picture's palette.
        const RGBQUAD c = image->GetPaletteColor(src[x]);
        dst[x] = Pack8(c.rgbRed, c.rgbGreen, c.rgbBlue);
      } else if (bpp == 24) {
        dst[x] = Pack8(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
      } else {
        // Any depth other than 8 and 24 fills white.
        dst[x] = 0xFFFF;
      }
    }
  }
  return 0;
}
