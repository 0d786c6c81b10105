/*
 * An image owning a pixel plane with rows padded to 32-bit words, a palette for depths up to 8 and
 * an optional unpadded alpha plane of one byte a pixel, all from the C heap. Create is the one
 * place the plane and palette are allocated, and it runs Destroy first, so each rebuild frees the
 * previous buffers; CreateFromArray and Decode start from an empty object, and Destroy releases
 * all three. A process-wide record of the largest plane or alpha size requested serves tests.
 */
#include "platform/cximage.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<std::uint64_t> g_largestPlane{0};
// Plane sizes are noted before allocating, so a request calloc refuses is still recorded.
void NotePlane(std::uint64_t size) {
  std::uint64_t seen = g_largestPlane.load(std::memory_order_relaxed);
  while (size > seen && !g_largestPlane.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
}  // namespace

std::uint64_t CxImage::LargestPlaneForTest() { return g_largestPlane.load(std::memory_order_relaxed); }
void CxImage::ResetLargestPlaneForTest() { g_largestPlane.store(0, std::memory_order_relaxed); }

CxImage::CxImage(DWORD width, DWORD height, DWORD bpp) { Create(width, height, bpp); }

CxImage::~CxImage() { Destroy(); }

// Returns the pixel plane or null; after any failure the object is empty, since Destroy ran first,
// though type_ is already set.
void* CxImage::Create(DWORD width, DWORD height, DWORD bpp, DWORD type) {
  Destroy();
  type_ = type;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return nullptr;
  // Rows padded to whole 32-bit words, as device-independent bitmaps keep them.
  const std::uint64_t stride = (std::uint64_t(width) * bpp + 31) / 32 * 4;
  const std::uint64_t size = stride * height;
  NotePlane(size);
  // calloc zeroes the plane, so a new image is black and every palette entry zero.
  void* block = std::calloc(size, 1);
  if (!block) return nullptr;
  if (bpp <= 8) {
    palette_ = static_cast<RGBQUAD*>(std::calloc(std::size_t(1) << bpp, sizeof(RGBQUAD)));
    if (!palette_) {
      // Freeing the plane here keeps the object empty, because no member was set yet.
      std::free(block);
      return nullptr;
    }
  }
  bits_ = static_cast<BYTE*>(block);
  width_ = width;
  height_ = height;
  stride_ = DWORD(stride);
  bpp_ = WORD(bpp);
  return bits_;
}

bool CxImage::Destroy() {
  AlphaDelete();
  std::free(bits_);
  std::free(palette_);
  bits_ = nullptr;
  palette_ = nullptr;
  width_ = height_ = stride_ = 0;
  bpp_ = 0;
  return true;
}

// Takes other's buffers and sizes but not its type_; other's pointers are nulled before its
// Destroy so the buffers are not freed twice.
void CxImage::Adopt(CxImage& other) {
  Destroy();
  bits_ = other.bits_;
  alpha_ = other.alpha_;
  palette_ = other.palette_;
  width_ = other.width_;
  height_ = other.height_;
  stride_ = other.stride_;
  bpp_ = other.bpp_;
  other.bits_ = other.alpha_ = nullptr;
  other.palette_ = nullptr;
  other.Destroy();
}

// Rows count in storage order; a row past the last gives null.
BYTE* CxImage::GetBits(DWORD row) const {
  if (!bits_ || row >= height_) return nullptr;
  return bits_ + std::size_t(row) * stride_;
}

RGBQUAD CxImage::GetPaletteColor(BYTE index) const {
  // A 4-bit image accepts indices 0 to 15; images without a palette return zero.
  if (!palette_ || index >= (1u << bpp_)) return RGBQUAD{0, 0, 0, 0};
  return palette_[index];
}

bool CxImage::SetPaletteColor(BYTE index, RGBQUAD color) {
  if (!palette_ || index >= (1u << bpp_)) return false;
  palette_[index] = color;
  return true;
}

bool CxImage::CreateFromArray(const BYTE* array, DWORD width, DWORD height, DWORD bpp, DWORD bytesPerLine,
                              bool flip) {
  // Bytes per source pixel, 3 or 4; 32-bit sources keep their first three bytes and drop the
  // fourth.
  const DWORD in = bpp / 8;
  if (!array || (bpp != 24 && bpp != 32) || std::uint64_t(bytesPerLine) < std::uint64_t(width) * in ||
      !Create(width, height, 24)) {
    Destroy();
    return false;
  }
  for (DWORD i = 0; i < height; ++i) {
    const BYTE* src = array + std::size_t(i) * bytesPerLine;
    // With flip, source row i lands in stored row height - 1 - i.
    BYTE* dst = GetBits(flip ? height - 1 - i : i);
    if (in == 3) {
      std::memcpy(dst, src, std::size_t(width) * 3);
    } else {
      for (DWORD x = 0; x < width; ++x) std::memcpy(dst + 3 * std::size_t(x), src + 4 * std::size_t(x), 3);
    }
  }
  return true;
}

// Calling again keeps the existing plane; a new plane starts fully opaque at 255.
bool CxImage::AlphaCreate() {
  if (alpha_) return true;
  if (!bits_) return false;
  const std::size_t size = std::size_t(width_) * height_;
  NotePlane(size);
  alpha_ = static_cast<BYTE*>(std::malloc(size));
  if (!alpha_) return false;
  std::memset(alpha_, 255, size);
  return true;
}

void CxImage::AlphaDelete() {
  std::free(alpha_);
  alpha_ = nullptr;
}

BYTE* CxImage::AlphaGetPointer(DWORD x, DWORD y) const {
  if (!alpha_ || x >= width_ || y >= height_) return nullptr;
  return alpha_ + std::size_t(y) * width_ + x;
}

bool CxImage::AlphaCopy(const BYTE* plane, DWORD size) {
  // The plane must be exactly width times height bytes, compared in 64 bits.
  if (!plane || !bits_ || std::uint64_t(size) != std::uint64_t(width_) * height_) return false;
  if (!AlphaCreate()) return false;
  std::memcpy(alpha_, plane, size);
  return true;
}

// Previous contents are dropped first, and a failed decode leaves the object empty.
bool CxImage::Decode(const BYTE* buffer, DWORD size, DWORD type) {
  Destroy();
  if (!buffer || size == 0) return false;
  bool ok = false;
  switch (type) {
    case kFormatBmp: ok = DecodeBmp(buffer, size); break;
    case kFormatJpg: ok = DecodeJpg(buffer, size); break;
    case kFormatPng: ok = DecodePng(buffer, size); break;
    case kFormatTga: ok = DecodeTga(buffer, size); break;
    default: break;
  }
  if (!ok) Destroy();
  return ok;
}

bool CxImage::Encode(BYTE*& buffer, std::int32_t& size, DWORD type) {
  // buffer must come in null to receive the output, and only 24-bit images encode, as JPEG or PNG.
  if (buffer || !bits_ || bpp_ != 24) return false;
  switch (type) {
    case kFormatJpg: return EncodeJpg(buffer, size);
    case kFormatPng: return EncodePng(buffer, size);
    default: return false;
  }
}
