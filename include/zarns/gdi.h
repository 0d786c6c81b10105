// The device contexts and fonts a host uses: memory DCs to send canvas frames
// to and read back, the pixels behind a DC, and logical fonts (create,
// select, measure, delete) for VFont. Only MM_TEXT units exist: one logical
// unit is one device pixel, y grows downward.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/export.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

namespace zarns {

// Format of a target's pixels. bpp 16 uses the three masks (5-6-5 or
// 5-5-5); 24 is B,G,R bytes; 32 is B,G,R,X bytes (masks 0xFF0000/0xFF00/0xFF).
struct ZARNS_API PixelFormat {
  int bpp;
  DWORD redMask;
  DWORD greenMask;
  DWORD blueMask;
};

constexpr PixelFormat kFormat565{16, 0xF800, 0x07E0, 0x001F};
constexpr PixelFormat kFormat555{16, 0x7C00, 0x03E0, 0x001F};
constexpr PixelFormat kFormat24{24, 0xFF0000, 0x00FF00, 0x0000FF};
constexpr PixelFormat kFormat32{32, 0xFF0000, 0x00FF00, 0x0000FF};

// The pixels a DC draws into. rowStep is the byte distance from one displayed
// row to the next: negative for bottom-up storage.
struct ZARNS_API DcSurface {
  std::uint8_t* row0;  // first displayed row (top), null for an empty surface
  std::ptrdiff_t rowStep;
  int width;
  int height;
  PixelFormat format;

  std::uint8_t* Row(int y) const { return row0 + std::ptrdiff_t(y) * rowStep; }
};

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) { return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16); }
constexpr BYTE GetRValue(COLORREF c) { return BYTE(c); }
constexpr BYTE GetGValue(COLORREF c) { return BYTE(c >> 8); }
constexpr BYTE GetBValue(COLORREF c) { return BYTE(c >> 16); }
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

// A memory DC with its own w x h top-down bitmap of 16 (5-6-5), 24 or 32
// bits, cleared to 0. Null for other depths, w or h <= 0, or no memory.
HDC CreateMemoryDC(int w, int h, int bpp);
// The pixels a DC draws into, or null.
const DcSurface* GetDCSurface(HDC hdc);
// Frees a DC; its saved states go with it, selected objects stay alive.
BOOL DeleteDC(HDC hdc);
// Selects a bitmap (memory DCs only) or a font into the DC; returns the
// previous object of that kind, or null on failure. A new memory DC holds a
// stock empty bitmap; without a font the answer is a stock font handle which,
// selected back, leaves the DC without a font.
// Stock objects are never deleted.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
// Frees an object that no DC or saved state holds. FALSE otherwise.
BOOL DeleteObject(HGDIOBJ object);

// Single pixels as COLORREF (0x00BBGGRR); CLR_INVALID outside the clip.
COLORREF GetPixel(HDC hdc, int x, int y);
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);

// One pixel of a surface as 0x00RRGGBB. RGB565 channels widen by shifting
// (0xFFFF gives F8 FC F8, no bit replication).
std::uint32_t ReadPixelRgb(const PixelFormat& format, const std::uint8_t* p);

// Fonts.
struct ZARNS_API TEXTMETRICA {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  BYTE tmFirstChar;
  BYTE tmLastChar;
  BYTE tmDefaultChar;
  BYTE tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  BYTE tmPitchAndFamily;
  BYTE tmCharSet;
};

constexpr int FW_DONTCARE = 0;
constexpr int FW_NORMAL = 400;
constexpr int FW_BOLD = 700;

constexpr DWORD ANSI_CHARSET = 0;
constexpr DWORD DEFAULT_CHARSET = 1;
constexpr DWORD SHIFTJIS_CHARSET = 128;
constexpr DWORD HANGUL_CHARSET = 129;
constexpr DWORD GB2312_CHARSET = 134;
constexpr DWORD CHINESEBIG5_CHARSET = 136;

// A logical font. height < 0: an em of -height pixels; > 0: a cell (ascent
// plus descent) of height pixels; 0: a 16-pixel cell. weight >= 600 is bold;
// a face without a bold or italic style is emboldened or slanted. The face is
// found by fontconfig from faceName (in the charset's code page) and the
// charset's language. Null when no face can be loaded or |height| is above
// 16384. Release with DeleteObject.
HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight,
                  DWORD italic, DWORD underline, DWORD strikeOut, DWORD charSet,
                  DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, const char* faceName);

// Metrics of the DC's font (without one, a 16-pixel default face, like
// GDI's system font).
BOOL GetTextMetricsA(HDC hdc, TEXTMETRICA* tm);

// Width of the n bytes of text (sum of advances) and the font's cell height.
BOOL GetTextExtentPointA(HDC hdc, const char* text, int n, SIZE* size);

}  // namespace zarns

ZARNS_API_END
