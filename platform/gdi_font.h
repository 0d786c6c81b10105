// The font part of GDI, backed by FreeType with fontconfig face lookup:
// logical fonts, text metrics, glyph coverage maps, text extents and text
// output into a DC's pixels. The calls a host needs (create, metrics,
// extents) are in zarns/gdi.h. Text is in the font's code page (the charset's,
// or the ANSI code page, CP936 by default); a lead byte above 0x80 followed
// by a non-zero byte is one double-byte character in the CJK code pages.
#pragma once
#include <cstdint>

#include "platform/gdi.h"
#include "zarns/win32_types.h"

namespace zarns {

struct FIXED {
  WORD fract;
  std::int16_t value;
};

struct MAT2 {
  FIXED eM11;
  FIXED eM12;
  FIXED eM21;
  FIXED eM22;
};

struct GLYPHMETRICS {
  UINT gmBlackBoxX;
  UINT gmBlackBoxY;
  POINT gmptGlyphOrigin;  // pen to the ink's left edge; baseline to the ink's top (up)
  std::int16_t gmCellIncX;
  std::int16_t gmCellIncY;
};

constexpr UINT GGO_METRICS = 0;
constexpr UINT GGO_BITMAP = 1;
constexpr UINT GGO_GRAY2_BITMAP = 4;
constexpr UINT GGO_GRAY4_BITMAP = 5;
constexpr UINT GGO_GRAY8_BITMAP = 6;
constexpr DWORD GDI_ERROR = 0xFFFFFFFF;

constexpr UINT DT_LEFT = 0x0;
constexpr UINT DT_TOP = 0x0;
constexpr UINT DT_CENTER = 0x1;
constexpr UINT DT_RIGHT = 0x2;
constexpr UINT DT_VCENTER = 0x4;
constexpr UINT DT_BOTTOM = 0x8;
constexpr UINT DT_SINGLELINE = 0x20;
constexpr UINT DT_NOCLIP = 0x100;
constexpr UINT DT_CALCRECT = 0x400;
constexpr UINT DT_NOPREFIX = 0x800;




// The glyph of one character code of the selected font: GGO_METRICS, or a
// bitmap (GGO_BITMAP one bit per pixel; GGO_GRAY2/4/8 one byte per pixel of
// levels 0..4/16/64), rows top-down, each padded to 4 bytes. With size 0 or
// no buffer it returns the bytes needed; otherwise the bytes written.
// GDI_ERROR for a character the face lacks, a code the code page lacks, a
// short buffer, or a DC without a selected font (the system font has no
// outlines).
DWORD GetGlyphOutlineA(HDC hdc, UINT ch, UINT format, GLYPHMETRICS* gm, DWORD size, void* buffer,
                       const MAT2* mat);


// Draws text in rect (n -1: up to the terminator), line by line at '\n'
// unless DT_SINGLELINE, aligned as the flags say, clipped to rect (unless
// DT_NOCLIP), the DC's clip and its surface. The ink is monochrome in the
// text colour; in OPAQUE mode each line's cell is first filled with the
// background colour. DT_CALCRECT only measures into rect. Returns the height
// of the text, 0 on failure.
int DrawTextA(HDC hdc, const char* text, int n, RECT* rect, UINT format);

// Set a DC's text state; each returns the previous value (CLR_INVALID or 0
// for a null DC).
COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF SetBkColor(HDC hdc, COLORREF color);
int SetBkMode(HDC hdc, int mode);

}  // namespace zarns
