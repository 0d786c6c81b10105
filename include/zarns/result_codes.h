// Result codes: 0 is success, anything else is four characters packed with the
// first character in the high byte (bCRT is 'b','C','R','T'). The first letter
// names the family: b bitmaps and drawing, c text, d DirectDraw, e general,
// f files and packs, g GDI output, m memory.
#pragma once
#include "zarns/export.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

constexpr DWORD kResultOk = 0;     // success
constexpr DWORD bCRT = 0x62435254;  // allocating a bitmap's pixel, alpha or palette block failed
constexpr DWORD bFIL = 0x6246494C;  // image data missing or without a valid header
constexpr DWORD bNUL = 0x624E554C;  // the object (or text) to work on has no record
constexpr DWORD bTYP = 0x62545950;  // unsupported bit depth or image type, or the bitmap's kind refuses it
constexpr DWORD bUBT = 0x62554254;  // no draw routine for the style
constexpr DWORD cCRT = 0x63435254;  // creating a glyph failed: the font has no such glyph, or no memory
constexpr DWORD cFNT = 0x63464E54;  // creating a font failed: bad cache size, no device context or memory
constexpr DWORD dCRT = 0x64435254;  // DirectDraw surfaces or cooperative level failed
constexpr DWORD dDRW = 0x64445257;  // no DirectDraw object: the surface was not created
constexpr DWORD eERR = 0x65455252;  // general failure
constexpr DWORD fDAH = 0x66444148;  // bad pack header or directory
constexpr DWORD fDAT = 0x66444154;  // pack cannot be opened, or all pack slots in use
constexpr DWORD fOPN = 0x664F504E;  // file or pack member not found, or not opened
constexpr DWORD fRED = 0x66524544;  // read failed, missing input, or unrecognised header
constexpr DWORD gBLT = 0x67424C54;  // the GDI transfer failed, or a paletted bitmap or one without pixels
constexpr DWORD mNEW = 0x6D4E4557;  // memory allocation failed

// Builds a code from its four characters, for checks in tests and tables.
constexpr DWORD MakeResultCode(char a, char b, char c, char d) {
  return (DWORD(BYTE(a)) << 24) | (DWORD(BYTE(b)) << 16) | (DWORD(BYTE(c)) << 8) | DWORD(BYTE(d));
}
static_assert(MakeResultCode('b', 'C', 'R', 'T') == bCRT);
static_assert(MakeResultCode('m', 'N', 'E', 'W') == mNEW);

ZARNS_API_END
