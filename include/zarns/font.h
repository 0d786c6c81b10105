// Text drawn with system fonts: the glyph cache of one font (VFont), the
// drawable glyph (VChar) and the prepared string (VFontString).
//
// Text is a zero-terminated byte string in the ANSI code page: a byte above
// 0x80 followed by a non-zero byte is one double-byte code (lead x 256 +
// trail); a lone lead byte at the end is dropped.
#pragma once
#include <cstdint>

#include "zarns/export.h"
#include "zarns/object.h"
#include "zarns/records.h"
#include "zarns/result_codes.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

class VBitmap;
class VCanvas;

// One entry of the cache's code index, kept sorted by code.
struct ZARNS_API VFontIndex {
  std::uint32_t code;
  std::int64_t stamp;    // the fetch clock at the code's last fetch, at least 1
  std::uint16_t dataId;  // the slot holding the glyph
};

// One glyph slot: a coverage map (0 no ink .. 16 full ink) and its metrics.
struct ZARNS_API VFontData {
  std::int32_t w;           // coverage columns, also the bytes between rows
  std::int32_t h;           // coverage rows
  std::int32_t advance;     // pen advance after the glyph
  std::int32_t x;           // hot spot: minus the glyph's left relative to the pen
  std::int32_t y;           // hot spot: minus the glyph's top below the cell's top
  std::int32_t bufferSize;  // bytes allocated for coverage
  BYTE* coverage;           // h rows of w bytes and 8 spare bytes, registered
  DWORD lastUse;            // tick of the glyph's last fetch or draw
};

class ZARNS_API VFont {
 public:
  // Slots a cache may hold: slot numbers are 16 bits.
  static constexpr int kMaxCacheSize = 65536;

  VFont();
  // Create's result is not reported; a failed one leaves the font not created.
  VFont(HFONT font, int outline, int cacheSize);
  ~VFont();
  // Copying transfers: the target takes the cache, device context and DIB
  // section, and the source becomes not created.
  VFont(const VFont& src);
  VFont& operator=(const VFont& src);

  // outline 1: grey glyphs from the font's outlines; 0: hard glyphs drawn as
  // text and read back. The HFONT stays the caller's and must outlive the
  // font. 0, or cFNT (cacheSize <= 0 or above kMaxCacheSize, or a device
  // context, DIB section or cache block that cannot be had; nothing is kept).
  DWORD Create(HFONT font, int outline, int cacheSize);
  void Destroy();

  int GetHeight() const { return height; }
  // 1 for hard glyphs (draw style 1), 0 for grey glyphs (style 0).
  DWORD BestStyle() const { return outline ? 0 : 1; }
  // Glyphs fetched from now until Unlock are never reused; a full cache grows.
  void Lock() { lockStamp = clock + 1; }
  void Unlock() { lockStamp = 0; }

  // The glyph of code, rendered on first use; its slot through dataId. Null
  // when the font is not created, the glyph cannot be rendered or the cache
  // cannot grow. The slot moves when the cache grows (its coverage does
  // not): copy what you need at once, never keep the pointer.
  VFontData* GetChar(unsigned code, WORD* dataId);
  // Marks slot dataId as used at tick (nothing for a slot beyond count).
  void SetAccessTime(WORD dataId, DWORD tick);

  // Sum of the advances of every code of text, control codes included.
  DWORD GetLength(const char* text);
  // Draws text at the destination's pen, one glyph per code above 32, each
  // through the destination's Draw; codes that make a glyph advance the
  // pen, which is left at the last glyph drawn. A hard-glyph font draws with
  // style 1 unless style 2 is asked for.
  void Draw(VBitmap& dst, const char* text, VPixel color, DWORD style, BYTE alpha);
  // On a canvas each glyph becomes one recorded command.
  void Draw(VCanvas& dst, const char* text, VPixel color, DWORD style, BYTE alpha);

  // Inspection.
  bool IsCreated() const { return cacheSize != 0; }
  bool IsOutline() const { return outline != 0; }
  int GetCacheSize() const { return cacheSize; }
  int GetCount() const { return count; }
  const VFontIndex* GetIndex() const { return charIndex; }
  const VFontData* GetSlot(int dataId) const { return dataId >= 0 && dataId < count ? &fontData[dataId] : nullptr; }
  std::int64_t GetClock() const { return clock; }
  std::int64_t GetLockStamp() const { return lockStamp; }

 private:
  friend class VFontString;  // places the glyphs it could not make
  struct Glyph;  // a rendered glyph before it is committed to a slot

  int SearchChar(unsigned code) const;
  bool ExpandCacheSize(int size);
  int FindVictim(DWORD now) const;
  bool Render(unsigned code, Glyph* glyph);
  // The pen advance a glyph of code would have, asked of the glyph source
  // without allocating; false when the source has no glyph for it.
  bool MeasureAdvance(unsigned code, int* advance);
  bool RenderOutline(unsigned code, Glyph* glyph);
  bool RenderBitmap(unsigned code, Glyph* glyph);
  bool Store(VFontData* slot, const Glyph& glyph);
  BYTE* Scratch(std::int64_t bytes);
  void TakeFrom(VFont& src);

  int cacheSize;
  int count;
  VFontIndex* charIndex;
  VFontData* fontData;
  HDC hdc;
  HBITMAP dib;
  WORD* dibBits;
  int ascent;
  int height;
  std::int64_t lockStamp;
  std::int64_t clock;
  int outline;
  int dibWidth;
  BYTE* scratch;  // where a glyph is read before it replaces a slot's
  std::int64_t scratchSize;
};

// The record of a glyph: its coverage (the font's, not owned) and how to ink it.
struct ZARNS_API VCharStruct : VObjStruct {
  std::int32_t w;
  std::int32_t h;
  BYTE* data;
  VPixel color;
  std::int16_t advance;
  BYTE level;  // 0..16, the uniform level of style 2
  WORD dataId;

  static void* operator new(size_t size) noexcept { return VNew(size); }
  static void operator delete(void* block) noexcept { VDelete(block); }
  static void* operator new(size_t size, VObjectHeap* heap) noexcept {
    return VObjStruct::operator new(size, heap);
  }
  static void operator delete(void*, VObjectHeap*) noexcept {}
};
static_assert(sizeof(VCharStruct) == 32);

// The glyph draw routines: blend by coverage (style 0), solid where coverage
// is 4 or more (style 1), blend at the record's uniform level where there is
// ink (style 2). Each checks the coverage with the pointer registry first.
DWORD glyph_blend_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD glyph_hard_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD glyph_alpha_blend_kernel(std::uintptr_t dst, std::uintptr_t src);

// Draw styles of a glyph. d is the destination pixel, c the glyph's colour,
// v the coverage under it (0 no ink .. 16 full ink), l the glyph's level
// (0..16, from SetUserData: alpha * 16 / 255). "Blend by e" makes green and
// blue c + floor((d - c) * (16 - e) / 16); red likewise, computed on the
// whole pixels shifted right by 4, so it can come out one step higher.
//
//  no  constant           destination pixel becomes
//   0  kStyleBlend        v = 0 keeps d; v of 16 or more gives c; else blend by v
//   1  kStyleHard         c where v is 4 or more, else d
//   2  kStyleAlphaBlend   v = 0 keeps d; else l = 0 keeps d, l of 16 gives c,
//                         else blend by l (the same for every inked pixel)
//
// Styles 3 and above have no routine (bUBT). A paletted destination is left
// alone. The generic DWORD user data is not read.
class ZARNS_API VChar : public VObject {
 public:
  static constexpr DWORD kStyleCount = 3;
  static constexpr DWORD kStyleBlend = 0;
  static constexpr DWORD kStyleHard = 1;
  static constexpr DWORD kStyleAlphaBlend = 2;

  VChar() = default;
  VChar(VFont& font, unsigned code, VPixel color, BYTE alpha);
  // Copies are deep: each VChar owns its own record (the coverage stays the font's).
  VChar(const VChar& other);
  VChar& operator=(const VChar& other);
  ~VChar() override;

  // 0, or cCRT when the font gives no glyph or the record cannot be had
  // (the VChar then has no record).
  DWORD Create(VFont& font, unsigned code, VPixel color, BYTE alpha);
  void Destroy();

  VCharStruct* GetCharStruct() const { return static_cast<VCharStruct*>(data_); }
  WORD GetDataId() const { return data_ ? GetCharStruct()->dataId : 0; }
  int GetWidth() const { return data_ ? GetCharStruct()->advance : 0; }
  void SetColor(VPixel color);
  // level := alpha x 16 / 255.
  void SetUserData(BYTE alpha);
  void SetUserData(int alpha) { SetUserData(BYTE(alpha)); }
  // The drawable's generic user word (VObject's): a glyph keeps none, so this
  // does nothing; the alpha level is set through the forms above.
  void SetUserData(DWORD) const override {}

  int GetW() const override { return data_ ? GetCharStruct()->w : 0; }
  int GetH() const override { return data_ ? GetCharStruct()->h : 0; }
  DrawRoutine DrawFunc(DWORD style) const override;
  VObjStruct* Duplicate(VObjectHeap* heap) const override;
};

// A prepared string: one glyph per code of 32 and above, refetched from the
// font when it has not been drawn for more than 1000 ms (so its glyphs are
// never ones whose slots were reused). Not copyable.
class ZARNS_API VFontString {
 public:
  VFontString() = default;
  VFontString(VFont* font, const char* text);
  ~VFontString();
  VFontString(const VFontString&) = delete;
  VFontString& operator=(const VFontString&) = delete;

  // false for a null font or text, a font that is not created, or when
  // memory is short.
  bool Create(VFont* font, const char* text);
  void Destroy();
  // Draws at the destination's pen, leaving it at the last glyph.
  void Draw(VBitmap& dst, DWORD style);
  void Draw(VCanvas& dst, DWORD style);
  // Recolours every glyph (nothing when the string has none).
  void SetColor(VPixel color);
  // -1, 0 or 1 by unsigned bytes; a missing or empty text equals a null or
  // empty s.
  int CompareCStr(const char* s) const;
  int GetW() const { return w; }
  int GetH() const { return h; }

  // Inspection.
  DWORD GetCount() const { return count; }
  const VChar* GetChars() const { return chars; }
  DWORD GetColor() const { return color; }

 protected:
  void LoadVChars();

 private:

  VFont* font = nullptr;
  VChar* chars = nullptr;
  char* text = nullptr;
  DWORD count = 0;
  std::int32_t h = 0;
  std::int32_t w = 0;
  DWORD lastDraw = 0;
  DWORD color = 0;  // 0x00RRGGBB
};

ZARNS_API_END
