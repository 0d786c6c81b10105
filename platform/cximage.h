// The imaging kit's picture container: rows of pixels kept bottom-up (stored
// row 0 is the picture's bottom row), 24-bit rows as blue, green, red bytes,
// each row padded to a multiple of 4 bytes, plus an optional alpha plane of
// width x height bytes in the same bottom-up order with no row padding.
// Planes come from malloc, as the kit's own buffers do; new pixels are zero.
#pragma once
#include <cstdint>

#include "zarns/win32_types.h"

class CxImage {
 public:
  // The largest width or height the container accepts.
  static constexpr DWORD kMaxSide = 65535;

  CxImage() = default;
  // Same as Create(width, height, bpp); check IsValid afterwards.
  CxImage(DWORD width, DWORD height, DWORD bpp);
  ~CxImage();
  CxImage(const CxImage&) = delete;
  CxImage& operator=(const CxImage&) = delete;

  // Replaces the picture by a zero-filled one of width x height pixels at bpp
  // bits per pixel (1, 4, 8, 24 or 32) and drops the alpha plane. Returns the
  // pixel block, or null (the container is then empty) for a zero or too
  // large size, an unsupported depth or a failed allocation.
  void* Create(DWORD width, DWORD height, DWORD bpp);
  // Releases the pixels and the alpha plane.
  void Destroy();
  bool IsValid() const { return bits_ != nullptr; }

  DWORD GetWidth() const { return width_; }
  DWORD GetHeight() const { return height_; }
  WORD GetBpp() const { return bpp_; }
  // Bytes from one stored row to the next.
  DWORD GetEffWidth() const { return stride_; }
  // Stored row `row` (0 is the bottom row), or null for a row outside the
  // picture or an empty container.
  BYTE* GetBits(DWORD row = 0) const;

  // The alpha plane: AlphaCreate makes a fully opaque one (255) when there is
  // none and reports whether one exists afterwards.
  bool AlphaCreate();
  void AlphaDelete();
  bool AlphaIsValid() const { return alpha_ != nullptr; }
  // Address of the alpha byte of pixel (x, y) in stored order, or null when
  // there is no plane or the pixel lies outside.
  BYTE* AlphaGetPointer(DWORD x = 0, DWORD y = 0) const;

 private:
  BYTE* bits_ = nullptr;
  BYTE* alpha_ = nullptr;
  DWORD width_ = 0;
  DWORD height_ = 0;
  DWORD stride_ = 0;
  WORD bpp_ = 0;
};
