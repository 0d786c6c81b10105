// A small GDI: device contexts that are pixel buffers (memory DCs, DIB
// sections, a window's surface) with a clip-rectangle stack, and the few
// calls the library draws through; the part a host calls is zarns/gdi.h.
//
// Extension points: every GDI object begins with GdiObject (fonts and other
// object kinds live in their own files and derive from it); a DC's target is
// a DcSurface that a window layer may point at its own pixels with
// CreateSurfaceDC / SetDCSurface.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/gdi.h"
#include "zarns/win32_types.h"

namespace zarns {

// Kinds of GDI objects; SelectObject and DeleteObject dispatch on them.
enum class GdiKind : std::uint32_t { kBitmap = 1, kFont = 2, kBrush = 3, kPen = 4 };

struct GdiObject {
  GdiKind kind;
  // Selections in DCs and in saved DC states; DeleteObject refuses while > 0.
  int refs;
  // Frees the object and everything it owns (null: MemFree of the object).
  void (*destroy)(GdiObject* self);
};



// Everything SaveDC saves and RestoreDC brings back.
struct DcState {
  RECT clip;        // meaningful when clipped
  bool clipped;     // false: the whole surface
  HBITMAP bitmap;   // selected bitmap of a memory DC
  HFONT font;       // selected font (null until a font layer selects one)
  COLORREF textColor;
  COLORREF bkColor;
  int bkMode;       // OPAQUE or TRANSPARENT
  int mapMode;      // MM_TEXT only
};

enum class DcKind : std::uint32_t { kMemory = 1, kSurface = 2 };

}  // namespace zarns

// The handle types of win32_types.h, completed here (global, like them).

// HBITMAP: a DIB section or a compatible bitmap.
struct HBITMAP__ : zarns::GdiObject {
  zarns::DcSurface surface;
  void* memory;  // the pixel block as it lies in memory (bottom row first when bottom-up)
  bool ownsMemory;
};

// HDC: one struct holds all of a DC's state, so the font and window layers
// extend it here.
struct HDC__ {
  zarns::DcKind kind;
  zarns::DcState state;
  zarns::DcSurface surface;  // memory DC: the selected bitmap's; surface DC: set by its owner
  zarns::DcState* saved;     // saved states, oldest first; SaveDC's id n is saved[n-1]
  int savedCount;
  int savedCapacity;
  zarns::PixelFormat format;  // memory DC: its format while no bitmap with pixels is selected
  HBITMAP ownBitmap;  // bitmap made by CreateMemoryDC, freed by DeleteDC
  HWND window;        // the window whose surface this is (window layer's use)
  void* user;         // free for the layer that made the DC
};

namespace zarns {

constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
constexpr int PLANES = 14;

constexpr UINT DIB_RGB_COLORS = 0;
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
constexpr int MM_TEXT = 1;

constexpr int ERROR = 0;
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;

constexpr DWORD SRCCOPY = 0x00CC0020;



// A DC drawing into pixels owned by the caller (a window surface).
HDC CreateSurfaceDC(const DcSurface& surface);
// Points a surface DC at new pixels (after a window resize). FALSE for a memory DC.
BOOL SetDCSurface(HDC hdc, const DcSurface& surface);
// A memory DC without pixels until a bitmap is selected; its format follows
// hdc (or 32 bits for null).
HDC CreateCompatibleDC(HDC hdc);

// A DIB section of 16 (BI_RGB 5-5-5 or BI_BITFIELDS), 24 or 32 bits,
// top-down when biHeight < 0. *bits receives the pixel block (first row in
// memory first), zeroed. section and offset must be null and 0.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* bmi, UINT usage, void** bits, HANDLE section,
                         DWORD offset);
// A top-down bitmap in hdc's format (32 bits for null), zeroed.
HBITMAP CreateCompatibleBitmap(HDC hdc, int w, int h);

int GetDeviceCaps(HDC hdc, int index);

// Pushes the DC's state; returns its id (1 for the first save), 0 on failure.
int SaveDC(HDC hdc);
// id > 0: brings back saved state id and drops it and every newer one;
// id < 0: the same for the state -id saves back (-1 = the newest).
BOOL RestoreDC(HDC hdc, int id);
// clip = clip ∩ [left, right) x [top, bottom). Returns NULLREGION,
// SIMPLEREGION, or ERROR.
int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom);
// Drops the clip rectangle (SelectClipRgn(hdc, NULL)).
int ResetClip(HDC hdc);
// The visible part of the DC: clip ∩ surface. Returns the region type.
int GetClipBox(HDC hdc, RECT* box);

// The header of top-down 16-bit 5-6-5 rows (BI_BITFIELDS), as the library
// sends them: width pixels per row (rows padded to 4 bytes), rows rows.
struct Dib565 {
  BITMAPINFOHEADER header;
  DWORD masks[3];
  const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(this); }
};
Dib565 MakeDib565(int width, int rows);

// Copies DIB pixels to the device, clipped by the DC's clip and surface.
// Sources: 16 bits (BI_BITFIELDS masks, or BI_RGB 5-5-5), 24, 32 and 8 bits
// (BI_RGB with a colour table), top-down (biHeight < 0) or bottom-up. bits
// holds scan lines startScan .. startScan+lines-1; the source rectangle is
// (xSrc, ySrc, w, h) in DIB coordinates (ySrc from the bottom for bottom-up
// DIBs). No pixel left of xSrc or outside the DIB is read. Returns the number
// of scan lines given on success, 0 on failure.
int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc,
                      UINT startScan, UINT lines, const void* bits, const BITMAPINFO* bmi,
                      UINT colorUse);

// SRCCOPY between DCs of any supported formats, clipped by the destination's
// clip and both surfaces.
BOOL BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int xSrc, int ySrc, DWORD rop);


// Pixel conversion shared by the GDI and the window layer (ReadPixelRgb is
// in zarns/gdi.h).
void WritePixelRgb(const PixelFormat& format, std::uint8_t* p, std::uint32_t rgb);
// Converts n RGB565 pixels at src (any address) into a row of the target format.
void ConvertRow565(const PixelFormat& format, std::uint8_t* dst, const std::uint8_t* src, int n);
// 32-bit 0x00RRGGBB (the spare byte ignored).
bool IsFormat8888(const PixelFormat& format);
// n RGB565 pixels at src (any address) as 32-bit 0x00RRGGBB at dst, the low
// channel bits zero; `vector` false: the scalar reference alone.
void Convert565To8888(std::uint8_t* dst, const std::uint8_t* src, int n, bool vector = true);

}  // namespace zarns
