// The RGB565 bitmap (or 8-bit palette-index bitmap): the engine's picture in
// memory, the destination of every immediate draw, and the owner of the
// process-wide style table through which bitmap-like sources are drawn.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/export.h"
#include "zarns/object.h"
#include "zarns/records.h"
#include "zarns/result_codes.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

class CxImage;
class VAlphaBitmap;

// A bitmap either owns its pixel block (and, when paletted, its palette block)
// or borrows them: a view into another bitmap, or a header over caller memory.
//
// Copying is a transfer, like auto_ptr: copy construction and assignment (and
// their move forms, which do the same) take over the source's pixel and
// palette ownership; the source keeps its record and stays usable as a view
// for as long as the target lives. Containers that copy bitmaps therefore
// shuffle ownership between their elements.
//
// The view, CreateEx and assignment forms here are the plain bitmap's. Called
// through a VBitmap& on an alpha bitmap they reach the alpha bitmap's own
// forms (view and assignment from another alpha bitmap) or are refused with
// bTYP, leaving it unchanged (nothing moves on a refused assignment); on a
// canvas, whose backing is fixed, they give eERR and change nothing.
//
// Draw styles of a bitmap drawn as a source (the shared table, also used by a
// canvas, its blocks and their views). d is the destination pixel, s the
// source pixel, both RGB565; fields are red 5, green 6, blue 5 bits. Either
// side paletted (8-bit): the style draws nothing and returns 0.
//
//  no  constant           destination pixel becomes
//   0  kStyleBlit         s
//   1  kStyleAdditive     d + s per field, capped at the field's maximum; a
//                         field that overflows also adds 1 to the field above
//                         (blue into green, green into red)
//   2  kStyleSubtract     d - s per field, floored at 0; a field that goes
//                         below 0 also takes 1 from the field above
//   3  kStyleTrans        a mix by the level L = the low 16 bits of the user
//                         data, out of 256 (0 keeps d, 256 gives s; above 256
//                         counts as 256): with t = (256 - L) >> 3, green and
//                         blue become s + floor((d - s) * t / 32); red
//                         likewise, but computed on the whole pixels shifted
//                         right by 5, so it can come out one step higher
//   4  kStyleMask         s, except where s is the colour key 0xF81F: d stays
//   5  kStyleBack         d stays; the source pixel becomes d (the source
//                         takes a copy of what lies under it)
//   7  kStyleMaskTrans    kStyleTrans, except where s is the colour key: d stays
//  15  kStyleMaskDepth    s (as kStyleBlit)
//  16  kStyleGray         the grey of s, d not read: v = floor(r * 19660 /
//                         65536) + floor(g * 19660 / 65536) + floor(b * 6553 /
//                         65536) (about 0.3 r + 0.3 g + 0.1 b of the fields);
//                         red v, green 2v, blue v
//  17  kStyleHighlight    s brightened to P percent, P = the low byte of the
//                         user data (100 keeps s, 0 gives black), d not read:
//                         with k = floor(P * 8192 / 100) each 8-bit channel
//                         (red r << 3, green g << 2, blue b << 3) becomes
//                         min(255, floor(c * k / 8192)), its low bits dropped
//  18  kStyleGreen        s & 0x07E0 (the green field alone)
//
// Styles 6 and 8 to 14 have no routine: Draw gives bUBT. The user data is the
// source's (set with operator()(DWORD)); styles other than 3, 7 and 17 do not
// read it. RegisterDrawFunc replaces an entry for every bitmap.
class ZARNS_API VBitmap : public VObject {
 public:
  // Entries of the shared style table: styles 0 to 18.
  static constexpr DWORD kStyleCount = 19;
  static constexpr DWORD kStyleBlit = 0;
  static constexpr DWORD kStyleAdditive = 1;
  static constexpr DWORD kStyleSubtract = 2;
  static constexpr DWORD kStyleTrans = 3;
  static constexpr DWORD kStyleMask = 4;
  static constexpr DWORD kStyleBack = 5;
  static constexpr DWORD kStyleMaskTrans = 7;
  static constexpr DWORD kStyleMaskDepth = 15;
  static constexpr DWORD kStyleGray = 16;
  static constexpr DWORD kStyleHighlight = 17;
  static constexpr DWORD kStyleGreen = 18;

  VBitmap();
  // The results of these Create calls are not reported; a failed one leaves
  // the bitmap without a record. VBitmap(w, h) does not clear its pixels
  // (see Create).
  VBitmap(int w, int h, int paletted = 0);
  VBitmap(int w, int h, void* mem, int paletted);
  VBitmap(const VBitmap& src, int x, int y, int w, int h);
  VBitmap(const VBitmap& src);
  VBitmap(VBitmap&& src) noexcept;
  VBitmap& operator=(const VBitmap& src);
  VBitmap& operator=(VBitmap&& src) noexcept;
  ~VBitmap() override;

  // VObject overrides.
  int GetW() const override;
  int GetH() const override;
  DrawRoutine DrawFunc(DWORD style) const override;
  VObjStruct* Duplicate(VObjectHeap* heap) const override;
  void SetUserData(DWORD data) const override;
  bool IsCover(VPointEx<int> point) const override;

  // Virtual operations of the bitmap family, in this order.
  // Over caller memory: nothing is allocated or registered for the pixels.
  virtual DWORD Create(int w, int h, void* mem, int paletted);
  // Allocating: registered pixel block (and palette block when paletted).
  // The new pixels (and palette) are not cleared: they hold whatever the
  // memory held, so fill them before the first draw (Clear fills a 16-bit
  // bitmap).
  // w < 0, h < 0, a block above INT32_MAX bytes or any failed allocation gives
  // bCRT and leaves the bitmap without a record.
  virtual DWORD Create(int w, int h, int paletted = 0);
  // A new bitmap holding a view of this one; null when out of memory.
  virtual VBitmap* SubBitmap(int x, int y, int w, int h) const;
  virtual void Destroy();
  // Draws src in the given style at this bitmap's pen: bUBT when src has no
  // routine for the style, 0 when either side has no record, otherwise the
  // routine's result.
  virtual DWORD Draw(const VObject& src, DWORD style);
  // ((2w + 7) & ~7) * h + 63 whatever the pixel format.
  virtual int GetSize() const;

  // A view of src's rectangle (x, y, w, h), clipped to src. A part cut off on
  // the left or top becomes the view's hot spot, so drawn at a pen the view's
  // pixels land where they would as part of the whole rectangle. Outside src,
  // or a src without pixels, gives an empty view (w = h = 0, no bits).
  DWORD Create(const VBitmap& src, int x, int y, int w, int h);
  // Over caller memory with unpadded rows (pitch w when paletted, 2w
  // otherwise); a paletted one gets an owned, registered palette.
  DWORD CreateEx(int w, int h, void* mem, int paletted);

  // The built-in fixed font at the pen, in one colour; nothing without a record.
  DWORD Draw(const char* text, VPixel color);
  // Fills w x h with c (nothing for a paletted bitmap); 0.
  DWORD Clear(VPixel c);

  // Compositing: immediate, without styles or canvas, this bitmap being the
  // destination. Every bitmap involved must be a 16-bit one with a record and
  // pixels (and, for an alpha source, a level plane); anything else changes
  // nothing. Source and destination pixels are RGB565, levels 0 to 32.
  //
  // Copies the whole source with its top-left at (x, y), clipped to this
  // bitmap (w and h are not used: the whole source is copied).
  void AddBmp(int x, int y, VBitmap* src, int w, int h);
  // Blends the whole source at (x, y) by its levels: each field becomes
  // (d * (32 - a) + s * a) >> 5 with the stored (premultiplied) source
  // colour; level 0 leaves the pixel, levels above 32 count as 32.
  void AddTGAToBmp(int x, int y, VAlphaBitmap* src);
  // As AddTGAToBmp, except that under source levels of 32 and above the
  // pixel becomes 0 (black).
  void AddBlankToBmpWhenTGAAlphaIs1(int x, int y, VAlphaBitmap* src);
  // Cross-fades a region of the source, tiled, into this bitmap through the
  // two weight masks "data\Alpha\Sour_alpha1.tga" (source weight a) and
  // "data\Alpha\Dec_alpha1.tga" (destination weight b), loaded on the first
  // call and kept until the library unloads; a and b are the red fields of
  // the mask pixels at the region's (column, row). The region (top-left on
  // (x, y), w x h, reading source column (sx + k) mod width of row
  // (sy + i) mod height, non-negative) is cut to this bitmap and to the masks'
  // size; each field becomes (d * b + s * a) / (a + b), and a = b = 0 keeps
  // the destination. The mask argument only switches the fade on: null
  // changes nothing. Missing mask files leave empty masks: nothing changes.
  void AddBmp(int x, int y, VBitmap* src, int sx, int sy, int w, int h, VAlphaBitmap* mask);
  // Every byte of the pixel rows (w pixels each) becomes 200, whatever the
  // argument.
  void MixColor(DWORD color);

  // Sends the record's rows to a device context (16-bit bitmaps only): the
  // record's pixels taken as columns xSrc onward of rows starting xSrc pixels
  // further left; 0, or gBLT when the transfer fails.
  DWORD Blit2DC(HDC hdc, int x, int y, int xSrc = 0) const;
  // Sends the rectangle (xSrc, ySrc, w, h) to hdc at (x, y).
  DWORD Blit2DC(HDC hdc, int x, int y, int xSrc, int ySrc, int w, int h) const;

  // Loaders. Each produces 16-bit RGB565 pixels, the top 5, 6 and 5 bits of
  // 8-bit channels. Unless said otherwise a loader creates the bitmap (through
  // the virtual Create, so an alpha bitmap gets a plane, set opaque) only when
  // it has no record; an existing record keeps its size and receives the
  // top-left part of the picture that fits it, and a paletted one is refused
  // with bTYP. A picture that does not decode leaves a record this call made
  // destroyed.
  //
  // A JPEG file: 0; fOPN when it cannot be opened ("can't open %s" on
  // standard error); bFIL when it does not decode; bTYP for four-component
  // (CMYK) pictures; bCRT when the bitmap cannot be created. Grey pictures
  // load as colour.
  DWORD Load(const char* path);
  // The JPEG of a packed Zarn image at data: its length word at data + 4,
  // its bytes from data + 8. A length of 8 or more bounds the JPEG to the
  // data; 0 trusts the length word. fRED for null data; bFIL for a length
  // below 8 or a JPEG that does not decode; otherwise as Load(path).
  DWORD LoadZarnsByJpeglib(void* data, DWORD length);
  // Does nothing; 0.
  DWORD LoadZarnsByIJL(void* data, DWORD length);
  // A BMP file in memory: 8-bit with a colour table, 16-bit (stored words
  // taken as RGB565, or through the file's channel masks), 24-bit and 32-bit;
  // uncompressed or with channel masks. Picture row y goes to bitmap row y,
  // whichever way the file stores its rows; the data is never written. bFIL
  // for null data, no "BM", a width <= 0 or height 0, a side above 65535, or
  // headers, colour table or rows outside the data; bTYP for other depths
  // and run-length compression. The one-argument form trusts the caller to
  // hand every byte the header announces.
  DWORD Load(void* data);
  DWORD Load(const void* data, std::size_t size);
  // A GDI bitmap (16-bit as 565 or 555 by format, 24- or 32-bit); re-creates
  // the bitmap unless it is a 16-bit one of the picture's size. bFIL for no
  // bits, a size <= 0, rows shorter than their pixels or a failed Create;
  // bTYP for another depth or a 16-bit format other than 565 and 555.
  DWORD Load(const BITMAP& picture, int format);
  // Planar YUV 4:2:0 (planes and pitches Y, U, V). Width is taken from its low
  // 16 bits rounded down to a multiple of 4, height likewise to even. The
  // bitmap is created when it has no record, is paletted, or is narrower or
  // lower than the frame; an existing record keeps its pitch and takes the
  // frame's width and height. fRED for a null array or plane; eERR for a
  // width below 4, a height below 2 or a pitch shorter than its row; Create's
  // code when it fails.
  DWORD LoadYuv420(unsigned char** planes, int* pitches, DWORD width, DWORD height);
  // Re-creates the bitmap at width x height from rows of 16-bit pixels
  // (packed, pitch not used) or 24-bit blue, green, red pixels pitch bytes
  // apart. bTYP for null data, other bits or rows the kit refuses (the bitmap
  // is then left without a record).
  DWORD CreateFromArray(unsigned char* data, int width, int height, int bits, int pitch);
  // A kit picture: 8-bit through its palette, 24-bit; a 16-bit one writes no
  // pixel and any other depth makes every pixel white. bFIL for null.
  DWORD LoadCxImage(CxImage* image);

  // 24-bit BMP files of the whole bitmap or of a block of it (clipped to the
  // bitmap on every side); a paletted bitmap is written through its palette.
  // The file is written beside path and replaces it only when whole, so a
  // failed save leaves the old file byte for byte. 0; bNUL without a record;
  // eERR for an empty block or a failed write; fOPN when the file cannot be
  // created (or path names a directory or a device); mNEW when memory runs
  // out.
  DWORD Save(const char* path) const;
  DWORD SaveBmpByBlock(const char* path, int x, int y, int width, int height) const;

  // Resampling. Factors that are not finite and positive, and results above
  // 65535 a side, are refused; a source that shares pixels with this bitmap
  // (itself, or a view of it) is read from a copy taken first. Paletted
  // bitmaps take no part (nothing happens).
  //
  // Nearest-sample scaling of source into this bitmap at its present size:
  // target (j, i) takes source (trunc(j / sx), trunc(i / sy)), quotients in
  // double, clamped to the source's last column and row.
  void CopyBmp(VBitmap* source, float sx, float sy);
  void CopyBmp(VBitmap* source, float factor);
  // Re-creates this bitmap at trunc(source size x factor), then CopyBmp.
  void CloneBmp(VBitmap* source, float factor);
  // A bottom-up BMP in memory (8, 16 or 24 bits) loaded scaled: created at
  // trunc(factor x file size) when there is no record, every depth sampled
  // at every k-th stored row and column, k = trunc(1 / factor) (1 for larger
  // factors, which sample the nearest pixel). An existing record keeps its
  // size. 0; bFIL without "BM" or for data the header does not fit; bTYP for
  // other depths, top-down files or a paletted record; eERR for a factor that
  // is not finite and positive or a size above 65535; Create's code.
  DWORD ZoomLoad(void* data, float factor);
  DWORD ZoomLoad(const void* data, std::size_t size, float factor);

  VBmpStruct* GetBmpStruct() const { return static_cast<VBmpStruct*>(data_); }
  // Row y (not checked); null without a record.
  VPixel* operator[](int y) const {
    const VBmpStruct* r = GetBmpStruct();
    if (!r) return nullptr;
    return reinterpret_cast<VPixel*>(static_cast<std::uint8_t*>(r->bits) +
                                     static_cast<std::ptrdiff_t>(y) * r->pitch);
  }
  // SetUserData through the virtual slot.
  const VBitmap& operator()(DWORD data) const {
    SetUserData(data);
    return *this;
  }
  // Sets the pen.
  VBitmap& operator()(int x, int y) {
    SetPos(x, y);
    return *this;
  }
  VBitmap& operator()(VPointEx<int> p) {
    SetPos(p.x, p.y);
    return *this;
  }
  // A new view by value.
  VBitmap operator()(int x, int y, int w, int h) const { return VBitmap(*this, x, y, w, h); }

  // The shared style table (VBitmap, VCanvas, VCanvasBlock, and the fallback
  // of VAlphaBitmap): the entry for style 0 to 18, null otherwise.
  static DrawRoutine StyleTableEntry(DWORD style);
  // Stores a routine for style 0 to 18 for every bitmap; other styles are ignored.
  static void RegisterDrawFunc(DrawRoutine routine, DWORD style);
  // The clear routine: (bitmap record, colour in the low 16 bits).
  static DrawRoutine ClearFunc();

 protected:
  // The two branches of CreateFromArray.
  DWORD CreateFromArrayFor16(unsigned char* data, int width, int height, int pitch);
  DWORD CreateFromArrayFor24(unsigned char* data, int width, int height, int pitch);

 private:
  // Copies src's record into this one, taking over what src owns.
  void AssignFrom(const VBitmap& src);
  // The record a Create form fills: the existing one with what it owned
  // released, or a new zeroed one; null when out of memory.
  VBmpStruct* RecordForCreate();
  // The padded layout of w x h and the record to fill; null, leaving no
  // record, when the size is impossible or memory is short.
  VBmpStruct* RecordForLayout(int w, int h, int paletted, std::int32_t* pitch, std::int64_t* bytes);
};

ZARNS_API_END
