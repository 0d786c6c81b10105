// The run-length sprite: one run of visible pixels per row, each pixel a
// premultiplied RGB565 colour with its own level 0 (transparent) to 32
// (opaque). Sprites are only drawn as sources, through DrawFunc.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/export.h"
#include "zarns/object.h"
#include "zarns/result_codes.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

// One row's run: columns first..last inclusive (empty when last < first).
// Colours start right after the data block's levels, so `pixels` may be at an
// odd address: read and write them with memcpy, never through the pointer.
// A row whose alpha or pixels is null draws and reads as empty.
struct ZARNS_API VItbmpRow {
  WORD first;
  WORD last;
  VPixel* pixels;
  BYTE* alpha;
};

struct ZARNS_API VItbmpStruct : VObjStruct {
  BYTE ownsRows;     // 1: frees its row table on release; 0: an arena copy
  BYTE sharesData;   // 1: the data block belongs to another sprite
  std::int32_t w;
  std::int32_t h;
  VItbmpRow* rows;   // h rows
  BYTE* data;        // all levels of all runs, then all colours (3 bytes a pixel)
  std::int32_t dataSize;
  DWORD userData;    // byte 0 level, byte 1 colour type, byte 2 blend mode; 255 when new

  // Frees what the record owns (rows unless an arena copy, data unless shared),
  // unregistering each block first.
  void Release();

  static void* operator new(size_t size) noexcept { return VNew(size); }
  static void operator delete(void* block) noexcept { VDelete(block); }
  static void* operator new(size_t size, VObjectHeap* heap) noexcept {
    return VObjStruct::operator new(size, heap);
  }
  static void operator delete(void*, VObjectHeap*) noexcept {}
};

static_assert(sizeof(VItbmpRow) == 24);
static_assert(sizeof(VItbmpStruct) <= kSlotSize);

class CxImage;
class VAlphaBitmap;

// Draw styles of a sprite (its own table). d is the destination pixel, s the
// run pixel's colour (premultiplied) and a its level 0..32. The user data is
// read by bytes: byte 0 the level L (0..255), byte 1 the colour type, byte 2
// the blend mode; a new sprite has 255 (L 255, colour type 0). Channels are
// 8-bit (red r << 3, green g << 2, blue b << 3 of the fields) and are packed
// back with their low bits dropped. a8 is a on the 0..255 scale: 255 for 32,
// else 8a + 7.
//
//  no  constant           destination pixel becomes (0 < a unless said)
//   0  kStyleAlpha        floor(each field of d * (32 - a) / 32) + s, one
//                         16-bit sum; level 0 keeps d
//   3  kStyleTrans        only where a is 32: each channel d + trunc((s - d)
//                         * L / 255) (L 255 gives s, 0 keeps d); every pixel
//                         below 32 stays, so a soft-edged sprite with no
//                         opaque pixel draws nothing (and returns 0)
//   4  kStyleMask         as kStyleAlpha (the levels are the mask)
//   7  kStyleMaskTrans    as kStyleTrans
//   8  kStyleTransfull    each channel d + trunc((s - d) * v / 255) with
//                         v = (a * L) >> 5: every pixel moves by its level
//                         times L / 255; v = 0 keeps d
//  16  kStyleGray         each channel min(255, trunc(d * (255 - a8) / 255)
//                         + floor((3 r + 6 g + b) / 10)) of s's channels
//  17  kStyleHighlight    each channel min(255, trunc(d * (255 - a8) / 255)
//                         + trunc(s * L / 100)): L is a percentage (100 keeps
//                         the colour, 0 adds nothing, 200 doubles it)
//  18  kStyleGreen        floor(each field of d * (32 - a) / 32) + (s &
//                         0x07E0)
//  19  kStyleOpengl       every run pixel, level 0 included: each channel
//                         min(255, (m * Fs + d * Fd) >> 5), Fs and Fd in
//                         32nds from byte 2 (0..15; above counts as 0): Fs
//                         by byte 2 / 4, Fd by byte 2 % 4, as 0 zero, 1 one
//                         (32), 2 a, 3 32 - a. m is s modulated by the low
//                         16 bits of the user data as an RGB565 colour
//                         (fields R, G, B): red (s.r * R) >> 2, green
//                         (s.g * G) >> 4, blue (s.b * B) >> 2 (fields of s)
//
// Styles 1, 2, 5, 6, 9 to 15 have no routine (bUBT). The rules above are
// those of the single pixels: the leftmost (n mod 4) pixels of each visible
// run of n. The rest go in groups of four by faster arithmetic that can land
// a step apart: trans and transfull move by (L >> 3) and (a * L) >> 8 in
// 32nds, highlight takes L at most 200, gray uses VBitmap's grey.
// A colour type of 1 to 99 other than 57 remaps s's channels (one taken from
// another, one halved) for styles 0, 3, 4, 7, 8 and 17; then the trans,
// transfull and highlight mixes floor over 256 in place of truncating over
// 255. Nothing is drawn into a paletted destination or from a sprite without
// data (0); a sprite whose top-left lies beyond the destination's right or
// bottom edge gives eERR.
class ZARNS_API VItbmp : public VObject {
 public:
  // Number of entries of the style table; styles at or above it have no routine.
  static constexpr DWORD kStyleCount = 20;
  static constexpr DWORD kStyleAlpha = 0;
  static constexpr DWORD kStyleTrans = 3;
  static constexpr DWORD kStyleMask = 4;
  static constexpr DWORD kStyleMaskTrans = 7;
  static constexpr DWORD kStyleTransfull = 8;
  static constexpr DWORD kStyleGray = 16;
  static constexpr DWORD kStyleHighlight = 17;
  static constexpr DWORD kStyleGreen = 18;
  static constexpr DWORD kStyleOpengl = 19;
  // Widest sprite: columns are 16-bit.
  static constexpr int kMaxWidth = 65535;

  VItbmp() = default;
  // Copies the picture like operator=.
  VItbmp(const VItbmp& src);
  ~VItbmp() override;
  // A deep copy of src's picture into a fresh row table and data block, built
  // before this sprite's own is released (self-assignment and assignment from a
  // view of this sprite are safe). The hot spot becomes (0, 0); userData stays
  // this sprite's (255 for a new record). When an allocation fails, or src has
  // no record, this sprite is left without a record.
  VItbmp& operator=(const VItbmp& src);

  void Destroy();

  int GetW() const override;
  int GetH() const override;
  DrawRoutine DrawFunc(DWORD style) const override;
  // An arena copy that owns nothing and points at this sprite's rows and data.
  VObjStruct* Duplicate(VObjectHeap* heap) const override;
  void SetUserData(DWORD v) const override;
  void SetUserDataLow8(DWORD v) const;
  void SetColorType(DWORD v) const;

  VItbmpStruct* GetItbmpStruct() const { return static_cast<VItbmpStruct*>(data_); }
  // Bytes held: the object, its record, and (when it owns rows) the row table
  // and the data block it refers to.
  int GetSize() const;
  // p from the top-left pixel: inside a run with a level of at least min
  // (signed compare, so min <= 0 accepts level 0).
  bool PtInThis(POINT p, int min) const;

  // A picture of h rows {0, 0, null, null} and no data block. The record is
  // reused (userData kept) when there is one. w <= 0, h <= 0, w > 65535 or a
  // row table too big to allocate give mNEW and no record.
  DWORD Create(int w, int h);
  // A view of src's rectangle (x, y, w, h): its own rows pointing into src's
  // data; the part above or left of src shrinks the view and becomes its hot
  // spot. A request that selects nothing gives 0 and no record. A view of the
  // sprite itself gives 0 and changes nothing.
  DWORD Create(const VItbmp& src, int x, int y, int w, int h);

  // Recolours every run pixel with c scaled by its level; the colour type
  // becomes 0. A view is left alone.
  void Clear(VPixel c);
  // Mirrors left to right, reversing each distinct run once (rows may share
  // data). A view is left alone: it would reverse another sprite's pixels.
  void FlipHorizontal();
  // Mirrors top to bottom by swapping row records.
  void FlipVerticle();

  // Loaders. Each builds the runs (first to last visible column of a row) and
  // one registered block of levels then colours; a wholly transparent picture
  // gets no block (dataSize 0). The hot spot becomes (0, 0).
  //
  // From a 16-bit alpha bitmap, visible where the level is not 0, levels and
  // colours copied as they are; the record is new (userData 255). eERR for a
  // source without a record, plane or pixels, or a paletted one; mNEW when
  // the block cannot be had (the sprite is then destroyed).
  DWORD LoadVAlphaBitmap(const VAlphaBitmap& src);
  // From a 24-bit kit picture and its alpha plane (width x height bytes,
  // bottom-up like the picture's rows), visible where alpha > 7, colours
  // converted as premultiplied. fRED for a null argument, another depth or a
  // failed Create; mNEW when the block cannot be had (the sprite is destroyed).
  DWORD LoadCxImageAlpha(CxImage* image, void* alpha);
  // From a TGA file of `size` bytes: types 2 and 10 at 32 bits (visible where
  // alpha > 7), 24 bits (whole rows, opaque; any type but 2 read as run-length
  // coded). flag != 0 takes the colours as straight. bTYP for another kind, a
  // width or height of 0, truncated data or a packet running past the last
  // pixel (the sprite is then destroyed; data that cannot hold the pixels
  // its header announces is refused before anything is allocated for them);
  // mNEW when memory runs out.
  DWORD LoadTGA(const void* data, std::size_t size, int flag);
  // The same for a caller that vouches for its data: no length is known, and
  // decoding still stops at the last pixel.
  DWORD LoadTGA(const void* data, int flag);

  // Renders the sprite into target, re-created as a 16-bit alpha bitmap of
  // trunc(w * sx) x trunc(h * sy) (products in double), nearest-neighbour from
  // the top-left, colours remapped by the colour type. Nothing happens for a
  // null target, a sprite without a record, or a factor that is not positive,
  // is NaN or gives a size beyond 32 bits.
  void CopyTo(VAlphaBitmap* target, float sx, float sy) const;
  // A new nw x nh sprite (the caller deletes it) keeping bx columns and by
  // rows of border at each edge and repeating (or cutting) the middle between
  // them. Null for sizes <= 0, negative borders, borders that do not fit the
  // source or the result along a changed side, or when memory runs out.
  VItbmp* GetRepeatExBmp(int nw, int nh, int bx, int by) const;

 private:
  VItbmpStruct* Rec() const { return static_cast<VItbmpStruct*>(data_); }
  DWORD LoadTgaData(const void* data, std::size_t size, int flag, bool strict);
  VItbmp* RepeatColumns(int nw, int bx) const;
};

ZARNS_API_END
