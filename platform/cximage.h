// The imaging kit's picture container: rows of pixels kept bottom-up (stored
// row 0 is the picture's bottom row), 24-bit rows as blue, green, red bytes,
// each row padded to a multiple of 4 bytes, plus an optional alpha plane of
// width x height bytes in the same bottom-up order with no row padding.
// Planes come from malloc, as the kit's own buffers do; new pixels are zero.
//
// Codecs: BMP, JPEG, PNG and TGA are decoded from memory (every decoded
// picture is 24-bit, with an alpha plane when the file carries alpha); JPEG
// and PNG are encoded into a malloc buffer that the caller frees. A failed
// decode leaves the container empty; decoding never reads past the bytes
// given and never ends the process. BMP: 1-, 4-, 8-, 16-, 24- and 32-bit
// rows (16 and 32 with channel masks), RLE8 and RLE4 data, colour tables of
// four-byte entries or of three-byte ones after the 12-byte core header.
// TGA: colour-mapped, true-colour (15 to 32 bits) and grey pictures,
// uncompressed or run-length coded, stored from any of the four corners.
#pragma once
#include <cstdint>

#include "zarns/win32_types.h"

class CxImage {
 public:
  // The largest width or height the container accepts.
  static constexpr DWORD kMaxSide = 65535;
  // File types of Decode and Encode.
  static constexpr DWORD kFormatBmp = 1;
  static constexpr DWORD kFormatJpg = 3;
  static constexpr DWORD kFormatPng = 4;
  static constexpr DWORD kFormatTga = 7;

  CxImage() = default;
  // An empty picture; the type names the format it is meant for and changes nothing.
  explicit CxImage(DWORD type) : type_(type) {}
  // Same as Create(width, height, bpp); check IsValid afterwards.
  CxImage(DWORD width, DWORD height, DWORD bpp);
  virtual ~CxImage();
  CxImage(const CxImage&) = delete;
  CxImage& operator=(const CxImage&) = delete;

  // Replaces the picture by a zero-filled one of width x height pixels at bpp
  // bits per pixel (1, 4, 8, 24 or 32) and drops the alpha plane; pictures of
  // 8 bits or fewer get a palette of black entries. Returns the pixel block,
  // or null (the container is then empty) for a zero or too large size, an
  // unsupported depth or a failed allocation.
  void* Create(DWORD width, DWORD height, DWORD bpp = 24, DWORD type = 0);
  // Releases the pixels, the palette and the alpha plane.
  bool Destroy();
  // Nothing to do: a container holds one picture.
  void DestroyFrames() {}
  bool IsValid() const { return bits_ != nullptr; }
  DWORD GetType() const { return type_; }

  DWORD GetWidth() const { return width_; }
  DWORD GetHeight() const { return height_; }
  WORD GetBpp() const { return bpp_; }
  // Bytes from one stored row to the next.
  DWORD GetEffWidth() const { return stride_; }
  // Stored row `row` (0 is the bottom row), or null for a row outside the
  // picture or an empty container.
  BYTE* GetBits(DWORD row = 0) const;

  // Palette of pictures of 8 bits or fewer: black for an index past it.
  RGBQUAD GetPaletteColor(BYTE index) const;
  // False when the picture has no such entry.
  bool SetPaletteColor(BYTE index, RGBQUAD color);

  // A 24-bit picture from rows bytesPerLine apart of blue, green, red bytes
  // (bpp 24) or blue, green, red, unused bytes (bpp 32). Array row i becomes
  // stored row i, or with flip stored row height - 1 - i. False, leaving the
  // container empty, for null data, a zero size, rows shorter than the
  // pixels, or another depth.
  bool CreateFromArray(const BYTE* array, DWORD width, DWORD height, DWORD bpp, DWORD bytesPerLine, bool flip);

  // The alpha plane: AlphaCreate makes a fully opaque one (255) when there is
  // none and reports whether one exists afterwards.
  bool AlphaCreate();
  void AlphaDelete();
  bool AlphaIsValid() const { return alpha_ != nullptr; }
  // Address of the alpha byte of pixel (x, y) in stored order, or null when
  // there is no plane or the pixel lies outside.
  BYTE* AlphaGetPointer(DWORD x = 0, DWORD y = 0) const;
  // Sets the plane from width x height bytes in stored order, creating it
  // when missing. False for null, a size other than width x height, an empty
  // picture or a failed allocation.
  bool AlphaCopy(const BYTE* plane, DWORD size);

  // Replaces the content by the picture in size bytes of the given format
  // (kFormatBmp, kFormatJpg, kFormatPng or kFormatTga). False, leaving the
  // container empty, for anything it cannot decode.
  bool Decode(const BYTE* buffer, DWORD size, DWORD type);
  // Encodes a 24-bit picture as JPEG (at the quality set) or PNG (with the
  // alpha plane when there is one) into a new malloc buffer: buffer must come
  // in null. False, with buffer still null, on failure.
  bool Encode(BYTE*& buffer, std::int32_t& size, DWORD type);
  void SetJpegQuality(BYTE quality) { quality_ = quality; }
  BYTE GetJpegQuality() const { return quality_; }

  // Left-to-right mirror and top-to-bottom flip of a 24-bit picture, with its
  // alpha plane when alpha is set. The first argument (a selection in the
  // original kit) is not used. False for an empty or other-depth picture.
  bool Mirror(bool selection = false, bool alpha = true);
  bool Flip(bool selection = false, bool alpha = true);
  // Turns a 24-bit picture by angle degrees, clockwise as displayed for
  // positive angles, in place. The picture grows to the turned rectangle;
  // multiples of 90 degrees turn exactly (with optimizeRightAngles), other
  // angles sample bilinearly (interpolation 2; any other value samples the
  // nearest pixel). Uncovered pixels get colour 0 and, with an alpha plane,
  // alpha 0. dst, the overflow method, the replacement colour and
  // keepOriginalSize are not supported beyond their defaults (null, 2,
  // null, false): other values give false. False also for an empty picture.
  bool Rotate2(float angle, CxImage* dst = nullptr, int interpolation = 2, int overflow = 2,
               RGBQUAD* replacement = nullptr, bool optimizeRightAngles = true, bool keepOriginalSize = false);

  // Test seam: the largest pixel or alpha plane any picture asked for since
  // the last reset (the planes come from malloc, which keeps no count).
  static std::uint64_t LargestPlaneForTest();
  static void ResetLargestPlaneForTest();

 private:
  // Takes over other's planes, leaving it empty.
  void Adopt(CxImage& other);
  bool DecodeBmp(const BYTE* data, DWORD size);
  bool DecodeJpg(const BYTE* data, DWORD size);
  bool DecodePng(const BYTE* data, DWORD size);
  bool DecodeTga(const BYTE* data, DWORD size);
  bool EncodeJpg(BYTE*& buffer, std::int32_t& size);
  bool EncodePng(BYTE*& buffer, std::int32_t& size);

  BYTE* bits_ = nullptr;
  BYTE* alpha_ = nullptr;
  RGBQUAD* palette_ = nullptr;
  DWORD width_ = 0;
  DWORD height_ = 0;
  DWORD stride_ = 0;
  WORD bpp_ = 0;
  DWORD type_ = 0;
  BYTE quality_ = 90;
};
