// ZImg: one picture held for conversion, either as the raw bytes of a BMP or
// TGA file or decoded by the imaging kit with a separate alpha plane; and the
// packed Zarn image, the library's own compact picture format:
//
//   u32 type (3, 4 or 6; readers look at byte 0 only), u32 L, L bytes of JPEG,
//   type 4: then an optional zlib stream of the whole alpha plane;
//   type 6: the JPEG holds only the box of non-zero alpha; then u32 full
//           width, u32 full height, u32 box left column, u32 box bottom row
//           (rows counted from the bottom), then the optional zlib stream of
//           the whole alpha plane.
//
// Alpha planes are width x height bytes (0 transparent .. 255 opaque), rows
// without gaps, the picture's bottom row first, as the kit keeps its rows.
// Without an alpha stream every pixel is opaque.
#pragma once
#include <cstdint>

#include "zarns/export.h"
#include "zarns/object.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

class CxImage;

// Bounding box of the non-zero bytes of a width x height plane: minX and
// minY lowered, maxX and maxY raised to every such byte's column and row,
// from width, 0, height, 0. A null plane or a width or height of 0 or less
// leaves the four outputs as they were.
void GetAlphaBoundingBox(const unsigned char* plane, int width, int height, int* minX, int* maxX, int* minY,
                         int* maxY);

// All reads and writes return 1 for success and 0 for failure. Every read
// first empties the holder, so a failed read leaves it empty.
class ZARNS_API ZImg {
 public:
  // What the holder has.
  enum : int {
    kEmpty = 0,
    kBmp = 1,        // BMP bytes, or a decoded JPEG without raw bytes
    kTga = 2,        // TGA bytes (and, when asked, the decoded picture)
    kJpegAlpha = 5,  // a decoded JPEG with an alpha plane
  };

  ZImg() = default;
  ~ZImg();
  // Holders own their buffers and picture: they are not copied.
  ZImg(const ZImg&) = delete;
  ZImg& operator=(const ZImg&) = delete;

  // Releases everything: empty, data size 0.
  void Destroy();
  // Length of the raw bytes, or of the JPEG a ReadJpgMem decoded.
  DWORD GetSize() const { return size_; }
  void* GetBuffer() const { return raw_; }
  operator void*() const { return raw_; }
  void* GetAlpha() const { return alpha_; }
  CxImage* GetImage() const { return image_; }
  int GetType() const { return type_; }

  // Keeps a copy of the bytes (BMP: holder type 1; TGA: type 2, with decode
  // also decoded into a kit picture, which is empty when the bytes do not
  // decode). Fails only for null data or when memory runs out.
  int ReadBmpMem(const void* data, DWORD size);
  int ReadTgaMem(const void* data, DWORD size, bool decode);
  // Decodes a JPEG: holder type 1 with a picture, no raw bytes, data size = size.
  int ReadJpgMem(const void* data, DWORD size);
  // Reads a packed Zarn image. Type 3 takes every byte after the first eight
  // as its JPEG (holder type 1); types 4 and 6 give holder type 5 with an
  // alpha plane. Fails for data shorter than 8 bytes, a JPEG length past the
  // data, a JPEG that does not decode, a type-6 block past the data, a full
  // size of 0 or above 65535 a side, a box outside the full picture, an alpha
  // stream that is corrupt or inflates to more than the plane, and a picture
  // beyond the kit's size limit.
  int ReadZarnMem(const void* data, DWORD size);

  // Writes a packed Zarn image at quality q % 101: holder type 1 (BMP bytes)
  // gives type 3; holder type 2 (TGA bytes) gives type 6 when the alpha plane
  // (alpha when not null, a full-size plane in kit row order, else the TGA's
  // own) has a box of non-zero alpha of at least 2 x 2 pixels smaller than
  // the picture, else type 4. *size is the capacity of dst on entry and the
  // bytes written on return; a result that does not fit fails, and nothing is
  // ever written past dst + capacity. The holder does not change.
  int WriteZarnMem(void* dst, DWORD* size, unsigned char* alpha, DWORD q);
  // Copy the raw bytes to dst and their length to *size: fails for a TGA
  // (BMP) holder, or a holder with a data size but no raw bytes. These forms
  // trust dst to hold GetSize() bytes; the capacity forms fail instead when
  // it does not.
  int WriteBmpMem(void* dst, DWORD* size);
  int WriteTgaMem(void* dst, DWORD* size);
  int WriteBmpMem(void* dst, DWORD capacity, DWORD* size);
  int WriteTgaMem(void* dst, DWORD capacity, DWORD* size);

  // The File forms read the whole file with ZFile::Open (the stores first,
  // then the plain file) and hand it to the Mem form; ReadTgaFile does not
  // decode.
  int ReadBmpFile(const char* path);
  int ReadTgaFile(const char* path);
  int ReadJpgFile(const char* path);
  int ReadZarnFile(const char* path);
  // Save the raw bytes with ZFile::Create and ZFile::Write, refused as the Mem
  // forms are.
  int WriteBmpFile(const char* path);
  int WriteTgaFile(const char* path);
  // The raw BMP bytes as a bare JPEG file (no Zarn header) at quality q % 101.
  int WriteJpgFile(const char* path, DWORD q);
  // A packed Zarn image of the holder (type 3 from BMP bytes, 4 or 6 from TGA
  // bytes with the TGA's own alpha) saved as a file. The result must fit in
  // the larger of the raw data size and 2048 bytes.
  int WriteZarnFile(const char* path, DWORD q);

  // Mirrors (left to right) and/or flips (top to bottom) the decoded picture
  // and its alpha plane; with rect, reports where the result goes relative
  // to the anchor point (CalcFlipRect; anchor (0, 0) when point is null).
  // False without a picture, with neither set, or when a step fails.
  bool Flip(bool mirror, bool flip, const VPointEx<int>* point, VRect* rect);
  // Turns the decoded picture and its alpha plane by angle degrees, clockwise
  // as displayed, the picture growing to hold the result; uncovered pixels
  // are transparent. False without a picture, for angle 0 or a failed turn.
  bool Rotate(int angle, const VPointEx<int>* point, VRect* rect);
  // Placement of a w x h picture after a flip, relative to an anchor p in
  // picture coordinates: the result's top-left lies at p + (rect.x, rect.y).
  static void CalcFlipRect(int w, int h, bool mirror, bool flip, const VPointEx<int>& p, VRect& rect);
  // The same after a turn by angle degrees (angle 0 leaves rect alone): the
  // turned corners' top-left truncated toward zero, and the size the turned
  // picture has. Right angles are exact.
  static void CalcRotateRect(int w, int h, int angle, const VPointEx<int>& p, VRect& rect);

 protected:
  int ReadJpgAlphaMem(const void* data, DWORD size);
  int ReadJpgAlphaMemEx(const void* data, DWORD size);
  // Type 3 (withHeader != 0) or a bare JPEG of the raw BMP bytes.
  int WriteJpgMem(void* dst, DWORD* size, DWORD q, int withHeader);
  int WriteJpgAlphaMem(void* dst, DWORD* size, unsigned char* alpha, DWORD q);

 private:
  // A new empty kit picture in the holder; false when memory runs out.
  bool NewImage();
  int WriteRaw(void* dst, std::uint64_t capacity, DWORD* size, int refused);
  // Saves what write(buffer, &size) produces in a buffer of capacity bytes.
  template <class Writer>
  int SaveThrough(const char* path, std::uint64_t capacity, Writer write);

  BYTE* alpha_ = nullptr;
  BYTE* raw_ = nullptr;
  DWORD size_ = 0;
  int type_ = kEmpty;
  CxImage* image_ = nullptr;
};

ZARNS_API_END
