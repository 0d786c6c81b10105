// Writing bitmaps as 24-bit BMP files, whole or a block of them.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/pixel565.h"
#include "platform/file_io.h"
#include "platform/le_bytes.h"
#include "zarns/bitmap.h"

namespace {

// BMP's widening: the top bits repeated below.
std::uint8_t Widen5(std::uint32_t v) { return std::uint8_t((v << 3) | (v & 7)); }
std::uint8_t Widen6(std::uint32_t g) { return std::uint8_t((g << 2) | (g & 3)); }

DWORD SaveBlock(const VBitmap& bmp, const char* path, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  const VBmpStruct* r = bmp.GetBmpStruct();
  if (!r) return bNUL;
  // Clip the block to the bitmap on every side.
  if (x < 0) w += x, x = 0;
  if (y < 0) h += y, y = 0;
  w = std::min<std::int64_t>(w, r->w - x);
  h = std::min<std::int64_t>(h, r->h - y);
  if (w <= 0 || h <= 0) return eERR;
  const std::uint64_t stride = (3 * std::uint64_t(w) + 3) & ~std::uint64_t(3);
  const std::uint64_t total = 54 + stride * std::uint64_t(h);
  if (total > UINT32_MAX) return eERR;
  auto* out = static_cast<std::uint8_t*>(std::calloc(std::size_t(total), 1));
  if (!out) return mNEW;
  out[0] = 'B', out[1] = 'M';
  zarns::le::Store32(out + 2, std::uint32_t(total));
  zarns::le::Store32(out + 10, 54);
  zarns::le::Store32(out + 14, 40);
  zarns::le::Store32(out + 18, std::uint32_t(w));
  zarns::le::Store32(out + 22, std::uint32_t(h));
  zarns::le::Store16(out + 26, 1);
  zarns::le::Store16(out + 28, 24);
  zarns::le::Store32(out + 38, 72);
  zarns::le::Store32(out + 42, 72);
  std::uint8_t* p = out + 54;
  // The block's last row first.
  for (std::int64_t row = y + h - 1; row >= y; --row, p += stride) {
    const auto* line = reinterpret_cast<const std::uint8_t*>(bmp[int(row)]);
    for (std::int64_t i = 0; i < w; ++i) {
      const std::int64_t col = x + i;
      // A paletted bitmap is written through its palette.
      const std::uint16_t v =
          r->palette ? r->palette[line[col]] : std::uint16_t(line[2 * col] | line[2 * col + 1] << 8);
      p[3 * i] = Widen5(zarns::px::B5(v));
      p[3 * i + 1] = Widen6(zarns::px::G6(v));
      p[3 * i + 2] = Widen5(zarns::px::R5(v));
    }
  }
  // The old file stays until the new one is whole.
  zarns::fio::TempFile file;
  if (!path || !file.Open(path)) {
    std::free(out);
    return fOPN;
  }
  const bool saved = file.Write(out, std::size_t(total)) && file.Commit();
  std::free(out);
  return saved ? 0 : eERR;
}

}  // namespace

DWORD VBitmap::Save(const char* path) const { return SaveBlock(*this, path, 0, 0, GetW(), GetH()); }

DWORD VBitmap::SaveBmpByBlock(const char* path, int x, int y, int width, int height) const {
  return SaveBlock(*this, path, x, y, width, height);
}
