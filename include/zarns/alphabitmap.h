// The alpha bitmap: a bitmap whose record carries, beside the pixels, a plane
// of one level per pixel (0 transparent .. 32 opaque). Two layouts:
//  - 16-bit: RGB565 pixels premultiplied by their level; level rows are
//    pitch / 2 bytes apart.
//  - 8-bit: index bytes into a 256-entry palette of straight colours; level
//    rows are pitch bytes apart, like the index rows.
// As a source it draws through its own style table, whose empty entries fall
// back to the shared bitmap table; as a destination it is a plain bitmap
// (only Combine merges planes).
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/bitmap.h"
#include "zarns/export.h"
#include "zarns/records.h"

ZARNS_API_BEGIN

class VItbmp;

// Ownership: a record owns at most its pixel block (through `owner`), its
// level plane (`ownedAlpha`) and its palette (`ownedPalette`), each
// registered from allocation to release. Copying is a transfer, as for
// VBitmap: the target takes over all three blocks and the source keeps
// pointers only, usable as a view while the target lives.
//
// Draw styles of an alpha bitmap drawn as a source (its own table; the names
// are VBitmap's, the same numbers). d is the destination pixel; s the source
// pixel, premultiplied by its level a (0 transparent .. 32 opaque; a stored
// level above 32 counts as 32). "d over s" is floor(each field of d * (32 -
// a) / 32) + s as one 16-bit sum: a = 32 gives s, a = 0 keeps d (the stored
// colour of a level-0 pixel is 0; a non-zero one is added when a pixel of its
// group of four is visible). "d toward c by f" (f 0..32) makes green and blue
// floor((d * (32 - f) + c * f) / 32); red is computed on the whole 16-bit
// pixel and can come out one step higher. A paletted destination is never
// drawn into.
//
//  no  constant                destination pixel becomes
//   0  kStyleAlpha             d over s
//      (kStyleBlit)
//   1  kStyleAdditive          as VBitmap's: on the pixels, levels not read
//   2  kStyleSubtract          as VBitmap's: on the pixels, levels not read
//   3  kStyleTrans             d toward s by f = min(32, L >> 3), L = the low
//                              16 bits of the user data (out of 256), only
//                              where a is 32: every other pixel stays
//   4  kStyleMask              as kStyleAlpha
//   5  kStyleBack              as VBitmap's: the source's pixels take d
//   6  (no name)               as kStyleAlpha
//   7  kStyleMaskTrans         as kStyleTrans
//   8  kStyleTransfull         d toward s by f = min(32, ((a * L) mod 65536)
//                              >> 8), L as for kStyleTrans: every pixel moves
//                              by its level times L / 256; level 0 keeps d
//  15  kStyleMaskDepth         as VBitmap's: s, levels not read
//  16  kStyleGray              d over the grey of s (VBitmap's kStyleGray
//                              grey of the stored colour)
//  17  kStyleHighlight         each 8-bit channel min(255, floor(d * (32 - a)
//                              / 32) + floor(s * k / 8192)), k = floor(P *
//                              8192 / 100), P = the low byte of the user data
//  18  kStyleGreen             d over (s & 0x07E0)
//
// Styles 9 to 14 have no routine (bUBT). A paletted (8-bit) source has
// straight palette colours c: 0, 4 and 6 give d toward c by a; 3, 7 and 8
// give d toward c by min(32, L >> 3) where a is 32; 16 and 18 d toward the
// grey or the green of c by a; 17 is 16-bit 17 with c scaled by a / 32; 1, 2,
// 5 and 15 draw nothing.
class ZARNS_API VAlphaBitmap : public VBitmap {
 public:
  // The alpha blend of style 0 and the style only alpha bitmaps have; the
  // other names are VBitmap's.
  static constexpr DWORD kStyleAlpha = 0;
  static constexpr DWORD kStyleTransfull = 8;

  VAlphaBitmap();
  // The results of these Create calls are dropped; a failed one leaves the
  // bitmap without a record. VAlphaBitmap(w, h) clears neither its pixels nor
  // its levels (see Create).
  VAlphaBitmap(int w, int h, int paletted = 0);
  VAlphaBitmap(int w, int h, void* mem, int paletted);
  VAlphaBitmap(const VAlphaBitmap& src, int x, int y, int w, int h);
  VAlphaBitmap(const VAlphaBitmap& src);
  VAlphaBitmap& operator=(const VAlphaBitmap& src);
  ~VAlphaBitmap() override;

  // VObject overrides.
  DrawRoutine DrawFunc(DWORD style) const override;
  VObjStruct* Duplicate(VObjectHeap* heap) const override;
  // Inside the bitmap (relative to the hot spot) and a level other than 0.
  bool IsCover(VPointEx<int> point) const override;

  // VBitmap overrides, in slot order.
  // Over one caller block: pixel rows, then the level plane, then (8-bit)
  // the palette. Nothing is allocated or registered.
  DWORD Create(int w, int h, void* mem, int paletted) override;
  // Allocating: registered pixel block, level plane and (8-bit) palette.
  // None of them is cleared: pixels and levels hold whatever the memory
  // held, so fill both before the first draw (Clear and ClearChannel for a
  // 16-bit one).
  // Keeps an existing record (and its user data). w < 0, h < 0, a block above
  // INT32_MAX bytes or a failed allocation gives bCRT and no record.
  DWORD Create(int w, int h, int paletted = 0) override;
  // A new view, which the caller deletes; null for an empty request
  // (w <= 0, h <= 0, x >= width, y >= height) or when out of memory.
  VBitmap* SubBitmap(int x, int y, int w, int h) const override;
  void Destroy() override;
  // S + S / 2 + 74 with S = h * ((2w + 7) & ~7), whatever the layout; 74
  // without a record.
  int GetSize() const override;

  // Pixels at mem and levels at channel, both the caller's; an 8-bit one gets
  // an owned, registered (uninitialised) palette, bCRT when it cannot.
  DWORD CreateEx(int w, int h, void* mem, unsigned char* channel, int paletted);
  // A view of src's rectangle, clipped to src; a part cut off on the left or
  // top becomes the hot spot. Outside src gives an empty view.
  DWORD Create(const VAlphaBitmap& src, int x, int y, int w, int h);
  // A new 16-bit bitmap from rows of blue, green, red, alpha bytes (straight
  // colours), row r at data + r * stride; eERR when it cannot be created.
  DWORD CreateFromArray(const unsigned char* data, int w, int h, int stride);

  // Draws src onto this bitmap as style 0 and merges src's levels into this
  // plane over the overlap: 32 - (32 - a)(32 - b) / 32, floored (the "over"
  // level; 0 on either side leaves the other). bNUL when either has no
  // record, bTYP when this bitmap is paletted. A refused source is neither
  // drawn nor merged.
  DWORD Combine(const VAlphaBitmap& src);

  // TGA pictures in memory: 24- or 32-bit true colour, uncompressed (type 2)
  // or run-length coded (type 10); a 32-bit one needs descriptor bits 6-7
  // clear. The readers destroy the bitmap and re-create it as a 16-bit alpha
  // bitmap; the length-taking forms read no byte past size, the others trust
  // the caller to hand every byte the header announces. A run that goes past
  // the last pixel is cut there. Results: fRED for null data (or a null alpha
  // copy) or data shorter than its header (bitmap unchanged) or its pixels
  // (bitmap destroyed; when the length shows that the data cannot hold the
  // pixels the header announces, nothing is allocated for them); bTYP for
  // another kind of TGA (bitmap unchanged); the code of Create when it fails
  // (no record).
  //
  // flag != 0 takes 32-bit colours as straight, 0 as premultiplied by their
  // alpha; 24-bit pixels are opaque. Straight colours darken within each
  // step of eight alpha values (see ConvertPixel), which shows as a fine
  // grid on smooth soft edges: a host whose pictures have such edges
  // premultiplies the colours itself (c * A / 255) and passes 0.
  DWORD LoadTGA(const void* data, int flag);
  DWORD LoadTGA(const void* data, std::size_t size, int flag);
  // 32-bit pictures scaled by factor (sizes and rows truncated from products
  // taken exactly); below 1 the picture is sampled row by row as stored, a
  // later stored row winning a target row; above 1 each target pixel takes
  // the nearest source pixel. Uncompressed colours count as straight,
  // run-length coded ones as premultiplied. 24-bit pictures load at their own
  // size with their first pixel's colour as transparent key. bTYP also for a
  // 32-bit picture with a factor that is not finite and positive or a
  // scaled side above 65535.
  DWORD LoadTGA(const void* data, float factor);
  DWORD LoadTGA(const void* data, std::size_t size, float factor);
  // As LoadTGA, also copying each 32-bit pixel's stored alpha into alpha:
  // width x height bytes, rows without gaps, the bitmap's bottom row first.
  // 32-bit uncompressed colours count as straight, run-length coded ones as
  // premultiplied; 24-bit run-length coded pictures take their first pixel's
  // colour as transparent key and leave alpha untouched.
  DWORD LoadTGAAlpha(const void* data, unsigned char* alpha);
  DWORD LoadTGAAlpha(const void* data, std::size_t size, unsigned char* alpha);
  // Writes an uncompressed 32-bit TGA of this 16-bit bitmap, bottom row first,
  // colours as held (premultiplied): the file loads back as it was with
  // LoadTGA flag 0, while outside viewers and PackedTga, which take TGA
  // colours as straight, show its soft edges darker. The file is written
  // beside path and replaces it only when whole: a failed save leaves the
  // old file byte for byte. 0; bNUL without a record; bTYP for a paletted
  // bitmap or a side above 65535; fOPN when the file cannot be created
  // (logged; also for a path naming a directory or a device); mNEW when
  // memory runs out; eERR when writing fails.
  DWORD SaveTGA(const char* path) const;
  // Reads nothing, writes nothing; always 0.
  int GetTGADepth(const void* data, int* depth);

  // The bitmap loaders of VBitmap, run on this alpha bitmap: colours only;
  // a plane this call creates is set opaque.
  DWORD LoadZarnsByJpeglib(void* data, DWORD length);
  DWORD LoadZarnsByIJL(void* data, DWORD length);
  using VBitmap::CreateFromArray;
  // A 24-bit kit picture and its alpha plane (width x height bytes, bottom-up
  // like the picture's rows): each pixel through ConvertPixel as
  // premultiplied. Creates the bitmap when it has no record; an existing one
  // receives what fits. fRED for a null argument, another depth, a failed
  // Create; bTYP for a paletted record.
  DWORD LoadCxImageAlpha(CxImage* image, void* alpha);
  // A palette frame into this 8-bit alpha bitmap: 512 bytes of RGB565
  // palette, then pitch x height index bytes, then pitch x height levels.
  // eERR without a record; bTYP for a 16-bit record; fRED for null data or a
  // length other than 0 (not known) that is shorter than the frame.
  DWORD LoadPaletteAlpha(void* data, DWORD length);
  // Levels from a plane of width x height 8-bit alphas, bottom row first: 0
  // gives level 0 and colour 0, 255 level 32, others alpha >> 3. fRED for
  // null; bTYP for a paletted record; nothing without a record.
  DWORD LoadAlpha(void* alpha);

  // Resampling, with the rules of VBitmap's (factors, sizes, shared pixels).
  //
  // Nearest-sample scaling of pixels and levels into this bitmap at its
  // present size; a paletted source copies its palette and indices into a
  // paletted bitmap. Sources and targets of different depths are refused.
  void CopyTGA(VAlphaBitmap* source, float sx, float sy);
  // Re-creates this bitmap at trunc(source size x factors) (paletted like the
  // source), then CopyTGA.
  void CloneTGA(VAlphaBitmap* source, float sx, float sy);
  // Re-creates this bitmap as a 16-bit one of trunc(source size x factors)
  // and fills it: mode 0 nearest, mode 1 bilinear on premultiplied colours
  // and levels. Refused (nothing changes): null or invalid sources, paletted
  // sources, factors below 0.0001 or not finite, other modes, a new side of
  // 0 or above 65535.
  void ResizeFrom(VAlphaBitmap* source, float sx, float sy, int mode);
  // The same from a sprite; with remap the sprite's colour type recolours
  // every non-zero result pixel.
  void ResizeFrom(VItbmp* sprite, float sx, float sy, bool remap, int mode);

  // Inclusive box of the pixels with a non-zero level. right and bottom are
  // set to 0 first; without a record nothing else happens; without visible
  // pixels left = width and top = height.
  void DefineValidArea(int* left, int* top, int* right, int* bottom);
  // The last row in [top, bottom) with a level-32 pixel in columns
  // [left, right), or top when there is none; bottom 0 means the height, and
  // every edge is clamped to the bitmap.
  int GetAreaDepth(int left, int right, int top, int bottom);

  // Reduces a 16-bit source to this 8-bit alpha bitmap with a palette of the
  // 256 most used 12-bit colours (the others mapped to the nearest of them);
  // levels are copied. This bitmap is re-created when it has no record or
  // one of another size or depth. A null, empty or paletted source: nothing.
  void Palette(VAlphaBitmap* source);
  // The same from a 24-bit kit picture and its alpha plane (bottom row first):
  // levels 32 for alpha 255, alpha >> 3 otherwise. 0; fRED for a null
  // argument or another depth; Create's code.
  DWORD LoadCxImageAlphaEx(CxImage* image, void* alpha);

  VAlphaBmpStruct* GetAlphaBmpStruct() const { return static_cast<VAlphaBmpStruct*>(data_); }
  // Levels of row y (not checked); null without a record or plane.
  BYTE* ChannelLine(int y) const;
  // Sets every level to the low byte of level; nothing without a record.
  void ClearChannel(int level);

  // Compositing onto this alpha bitmap (see VBitmap::AddBmp for the rules
  // every form shares).
  //
  // Stamps the whole source at (x, y): where the source level is not 0 the
  // pixel and the level become the source's; elsewhere both stay (w and h are
  // not used).
  void AddTGA(int x, int y, VAlphaBitmap* src, int w, int h);
  // With a mask: the cross-fade of the masked VBitmap::AddBmp, with its own
  // pair of masks; levels are not changed. Without: over the same region
  // (cut to the masks' size too), stamps source column sx + k, not tiled:
  // columns outside the source are skipped.
  void AddTGA(int x, int y, VAlphaBitmap* src, int sx, int sy, int w, int h, VAlphaBitmap* mask);
  // Re-creates this bitmap as a 16-bit alpha bitmap of src's size holding
  // src in grey: v = (3 * red + 3 * green + blue) / 5 truncated, giving the
  // fields (v >> 1, v, v >> 1), with src's levels. src may be this bitmap or
  // share its pixels (a copy of it is read). Nothing for a null source or when
  // memory is short, and nothing more when the re-creation fails.
  void Gray(VAlphaBitmap* src);

  using VBitmap::operator();
  // SetUserData, for writing the level inside a draw call.
  const VAlphaBitmap& operator()(int value) const {
    SetUserData(DWORD(value));
    return *this;
  }
  // A new view by value.
  VAlphaBitmap operator()(int x, int y, int w, int h) const { return VAlphaBitmap(*this, x, y, w, h); }

  // The one conversion of an 8-bit colour with 8-bit alpha: returns the
  // premultiplied pixel and replaces *a by the level. Alpha 0 gives pixel 0;
  // 255 gives level 32 and the colour's top bits; any other alpha A gives
  // level A >> 3 and, with e = A & ~7, each channel c becomes
  // ((e * c / A) * e) / 255 for straight input (straight != 0) or
  // e * min(c, A) / A for premultiplied input.
  // Straight input is scaled by e / A once more than premultiplied input:
  // across each step of eight alpha values the colour darkens by up to e / A
  // (8/15 at alpha 15, 128/135 at alpha 135) and then jumps back at the next
  // step, a fine grid on smooth gradients. Hosts with smooth soft edges
  // premultiply the colours themselves and pass straight = 0.
  static VPixel ConvertPixel(int r, int g, int b, unsigned char* a, int straight);

 private:
  // The record (kept, with its user data, or a new zeroed one) emptied of
  // what it owned and laid out for w x h with hot spot (0, 0) and no blocks;
  // *pixelBytes is the allocating layout's pixel block. Null (and no record)
  // for an impossible size or when out of memory.
  VAlphaBmpStruct* Relayout(int w, int h, int paletted, std::int64_t* pixelBytes);
};

ZARNS_API_END
