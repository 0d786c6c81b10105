#include "platform/cximage.h"

#include <cstdlib>
#include <cstring>

CxImage::CxImage(DWORD width, DWORD height, DWORD bpp) { Create(width, height, bpp); }

CxImage::~CxImage() { Destroy(); }

void* CxImage::Create(DWORD width, DWORD height, DWORD bpp) {
  Destroy();
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return nullptr;
  // Rows padded to whole 32-bit words, as device-independent bitmaps keep them.
  const std::uint64_t stride = (std::uint64_t(width) * bpp + 31) / 32 * 4;
  const std::uint64_t size = stride * height;
  void* block = std::calloc(size, 1);
  if (!block) return nullptr;
  bits_ = static_cast<BYTE*>(block);
  width_ = width;
  height_ = height;
  stride_ = DWORD(stride);
  bpp_ = WORD(bpp);
  return bits_;
}

void CxImage::Destroy() {
  AlphaDelete();
  std::free(bits_);
  bits_ = nullptr;
  width_ = height_ = stride_ = 0;
  bpp_ = 0;
}

BYTE* CxImage::GetBits(DWORD row) const {
  if (!bits_ || row >= height_) return nullptr;
  return bits_ + std::size_t(row) * stride_;
}

bool CxImage::AlphaCreate() {
  if (alpha_) return true;
  if (!bits_) return false;
  const std::size_t size = std::size_t(width_) * height_;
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
