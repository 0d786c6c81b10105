// Windows-shaped types used by the public API, defined from their documented
// meaning for LP64 Linux. Never use long for a 32-bit quantity here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/export.h"

ZARNS_API_BEGIN

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using BOOL = std::int32_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using HRESULT = std::int32_t;
using COLORREF = std::uint32_t;
// Pointer-sized message parameters and results.
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

using HANDLE = void*;
// Each handle kind points to its own incomplete struct, so handles of different kinds do not
// convert into one another without a cast.
struct HWND__;
using HWND = HWND__*;
struct HDC__;
using HDC = HDC__*;
struct HFONT__;
using HFONT = HFONT__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
// HGDIOBJ is a plain void pointer, so any of the typed handles converts to it implicitly.
struct HGDIOBJ__;
using HGDIOBJ = void*;
struct HICON__;
using HICON = HICON__*;
struct HCURSOR__;
using HCURSOR = HCURSOR__*;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HMENU__;
using HMENU = HMENU__*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits set: -1 widened to pointer size, a value apart from null. Being inline, it is one
// object across translation units.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

struct ZARNS_API RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct ZARNS_API POINT {
  LONG x;
  LONG y;
};

struct ZARNS_API SIZE {
  LONG cx;
  LONG cy;
};

struct ZARNS_API RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

#pragma pack(push, 2)
// Packed to 2 so bfSize sits at offset 2 rather than 4, giving 2+4+2+2+4 = 14 bytes, the header's
// size on disk.
struct ZARNS_API BITMAPFILEHEADER {
  WORD bfType;
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14);

// No packing needed: 4+4+4+2+2 plus six 4-byte fields is 40 bytes.
struct ZARNS_API BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

// The colour table is declared with one entry, so sizeof(BITMAPINFO) is 44.
struct ZARNS_API BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_RLE8 = 1;
constexpr DWORD BI_RLE4 = 2;
constexpr DWORD BI_BITFIELDS = 3;

// A GDI bitmap as GetObject describes it: rows bottom row first,
// bmWidthBytes apart.
struct ZARNS_API BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  void* bmBits;
};

struct ZARNS_API MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

// long is 8 bytes on LP64, so these fixed widths are checked here.
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WORD) == 2 && sizeof(BYTE) == 1);

ZARNS_API_END
