// VSurface presents one VCanvas in a window through DirectDraw: it keeps the
// canvas's backing converted to the display's format in two off-screen
// surfaces (only dirty blocks are converted each frame), copies the visible
// area to the window, optionally stretched, restores lost surfaces, switches
// between the desktop placement and a borderless full-screen window, and
// grabs the window into the clipboard.
#pragma once
#include <cstdint>

#include "zarns/canvas.h"
#include "zarns/export.h"
#include "zarns/result_codes.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

// Results of Create and CreateSurface besides 0, dDRW, dCRT and DirectDraw's own errors.
constexpr DWORD kSurfaceBadDepth = 0x8000;       // a display of other than 16, 24 or 32 bits
constexpr DWORD kSurfaceBad16 = 0x80000;         // 16 bits, neither 5-6-5 nor 5-5-5
constexpr DWORD kSurfaceNoCanvas = 0x100000;
constexpr DWORD kSurfaceCreated = 0x200000;      // Create on a presenter that has DirectDraw
constexpr DWORD kSurfaceNoDirectDraw = 0x400000; // DirectDrawCreate failed

struct VSurfaceState;

class ZARNS_API VSurface {
 public:
  VSurface();
  ~VSurface();
  // One presenter owns its DirectDraw objects: copies would release them twice.
  VSurface(const VSurface&) = delete;
  VSurface& operator=(const VSurface&) = delete;

  DWORD Create(HWND hwnd, VCanvas& canvas);
  DWORD Create(HWND hwnd, VCanvas* canvas);
  // Presents one frame with the visible top-left at client point (x, y),
  // stretched by (sx, sy) when either differs from 1; always ends the
  // canvas's frame once the canvas has been updated.
  DWORD Blit2Screen(int x = 0, int y = 0, float sx = 1.0f, float sy = 1.0f);
  DWORD Blit2ScreenCore(int x, int y, float sx, float sy);
  // A borderless w x h window at (0, 0) with exclusive access to the display.
  DWORD SetDisplay(int w, int h);
  // Back to the desktop placement saved by Create or the first SetDisplay.
  DWORD RestoreDesktop();
  void SaveCurrentPos();
  // The window's screen area with the caption written on it, left on the
  // clipboard, which owns it: do not delete the handle. Null on any failure.
  HBITMAP SaveBmp(const char* caption);
  // Releases everything as the destructor does and starts afresh; the window
  // and the canvas stay, and Create may run again.
  void Release();

  HWND GetHwnd() const { return hwnd; }
  const VSurfaceState* State() const { return state; }

 protected:
  DWORD CreateSurface();
  void Refresh();
  DWORD RestoreSurface();

 private:
  bool ConvertBlocks(bool all, std::int32_t* error);
  std::int32_t CopyPieces(int x, int y, bool stretch);

  HWND hwnd;
  VSurfaceState* state;
  VCanvas* canvas;
};

ZARNS_API_END
