// A small DirectDraw: one object per caller, a clipper bound to a window, the
// primary surface and off-screen surfaces in memory. The primary is the
// display: a copy to it lands in the client pixels of the clipper's window,
// converted from the primary's format. HRESULT values are DirectDraw's.
// Tests choose the display's pixel format and inject lost surfaces, failing
// locks and failing calls.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/gdi.h"
#include "zarns/win32_types.h"

namespace zarns::dd {

constexpr HRESULT MakeDdError(int code) { return HRESULT(0x88760000u + std::uint32_t(code)); }
constexpr HRESULT DD_OK = 0;
constexpr HRESULT DDERR_GENERIC = HRESULT(0x80004005u);
constexpr HRESULT DDERR_UNSUPPORTED = HRESULT(0x80004001u);
constexpr HRESULT DDERR_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT DDERR_INVALIDPARAMS = HRESULT(0x80070057u);
constexpr HRESULT DDERR_INVALIDOBJECT = MakeDdError(130);
constexpr HRESULT DDERR_INVALIDRECT = MakeDdError(150);
constexpr HRESULT DDERR_NOEXCLUSIVEMODE = MakeDdError(225);
constexpr HRESULT DDERR_SURFACEBUSY = MakeDdError(430);
constexpr HRESULT DDERR_SURFACELOST = MakeDdError(450);
constexpr HRESULT DDERR_EXCLUSIVEMODEALREADYSET = MakeDdError(581);

constexpr DWORD DDSCL_FULLSCREEN = 0x00000001;
constexpr DWORD DDSCL_NORMAL = 0x00000008;
constexpr DWORD DDSCL_EXCLUSIVE = 0x00000010;

constexpr DWORD DDSD_CAPS = 0x00000001;
constexpr DWORD DDSD_HEIGHT = 0x00000002;
constexpr DWORD DDSD_WIDTH = 0x00000004;
constexpr DWORD DDSD_PITCH = 0x00000008;
constexpr DWORD DDSD_PIXELFORMAT = 0x00001000;

constexpr DWORD DDSCAPS_OFFSCREENPLAIN = 0x00000040;
constexpr DWORD DDSCAPS_PRIMARYSURFACE = 0x00000200;
constexpr DWORD DDSCAPS_SYSTEMMEMORY = 0x00000800;
constexpr DWORD DDSCAPS_VIDEOMEMORY = 0x00004000;

constexpr DWORD DDPF_RGB = 0x00000040;
constexpr DWORD DDLOCK_WAIT = 0x00000001;
constexpr DWORD DDBLT_WAIT = 0x01000000;
constexpr DWORD DDBLTFAST_WAIT = 0x00000010;

struct DDPIXELFORMAT {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwFourCC;
  DWORD dwRGBBitCount;
  DWORD dwRBitMask;
  DWORD dwGBitMask;
  DWORD dwBBitMask;
  DWORD dwRGBAlphaBitMask;
};

struct DDSCAPS {
  DWORD dwCaps;
};

struct DDSURFACEDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwHeight;
  DWORD dwWidth;
  LONG lPitch;
  void* lpSurface;
  DDPIXELFORMAT ddpfPixelFormat;
  DDSCAPS ddsCaps;
};

class IDirectDraw;
struct DdAccess;  // the layer's own construction and fault injection

class IDirectDrawClipper {
 public:
  HRESULT SetHWnd(DWORD flags, HWND hwnd);
  HRESULT GetHWnd(HWND* hwnd) const;
  ULONG AddRef();
  ULONG Release();

 private:
  friend struct DdAccess;
  IDirectDrawClipper() = default;
  ~IDirectDrawClipper() = default;
  ULONG refs_ = 1;
  HWND hwnd_ = nullptr;
};

class IDirectDrawSurface {
 public:
  HRESULT Lock(RECT* rect, DDSURFACEDESC* desc, DWORD flags, HANDLE event);
  HRESULT Unlock(void* rect);
  // Copies src's rectangle onto this surface's, scaling nearest-neighbour when
  // the sizes differ. On the primary, dst is in screen coordinates and the
  // attached clipper keeps the copy inside its window's client area. Without
  // a clipper the copy lands on the screen unclipped; this layer shows the
  // screen only through windows, so it goes to the client area of the window
  // the DirectDraw object's cooperative level names.
  HRESULT Blt(RECT* dst, IDirectDrawSurface* src, RECT* srcRect, DWORD flags, void* fx);
  // Unscaled copy to (x, y), no clipper; fails when it does not fit.
  HRESULT BltFast(DWORD x, DWORD y, IDirectDrawSurface* src, RECT* srcRect, DWORD flags);
  HRESULT GetPixelFormat(DDPIXELFORMAT* pf) const;
  HRESULT SetClipper(IDirectDrawClipper* clipper);
  HRESULT IsLost() const;
  HRESULT Restore();
  ULONG AddRef();
  ULONG Release();

  // Inspection for tests and the presenter's own checks.
  bool IsPrimary() const { return primary_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Pitch() const { return pitch_; }
  const std::uint8_t* Bits() const { return bits_; }
  const PixelFormat& Format() const { return format_; }

 private:
  friend struct DdAccess;
  friend class IDirectDraw;
  IDirectDrawSurface() = default;
  ~IDirectDrawSurface();
  ULONG refs_ = 1;
  bool primary_ = false;
  bool lost_ = false;
  bool locked_ = false;
  int width_ = 0, height_ = 0, pitch_ = 0;
  PixelFormat format_{};
  std::uint8_t* bits_ = nullptr;
  IDirectDrawClipper* clipper_ = nullptr;
  const IDirectDraw* owner_ = nullptr;  // of a primary, while the object lives
};

class IDirectDraw {
 public:
  HRESULT SetCooperativeLevel(HWND hwnd, DWORD flags);
  HRESULT CreateClipper(DWORD flags, IDirectDrawClipper** out, void* outer);
  HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** out, void* outer);
  ULONG AddRef();
  ULONG Release();

 private:
  friend struct DdAccess;
  friend class IDirectDrawSurface;
  IDirectDraw() = default;
  ~IDirectDraw();
  ULONG refs_ = 1;
  DWORD level_ = DDSCL_NORMAL;
  HWND levelWindow_ = nullptr;
};

HRESULT DirectDrawCreate(void* guid, IDirectDraw** out, void* outer);

// --- test seams ----------------------------------------------------------------

// The display's pixel format, as the primary reports it (32 bits by default).
// Any depth and masks may be chosen, unsupported ones included.
void SetDisplayFormat(const PixelFormat& format);
PixelFormat DisplayFormat();

// One recorded copy.
struct CopyRecord {
  const IDirectDrawSurface* dst;
  const IDirectDrawSurface* src;
  RECT dstRect;  // Blt: the destination rectangle; BltFast: (x, y, x + w, y + h)
  RECT srcRect;
  bool fast;
};
struct Calls {
  int cooperativeLevel;
  DWORD lastLevel;
  int createSurface;
  int lock;
  int restore;
  std::vector<CopyRecord> copies;
};
Calls& GetCalls();
void ResetCalls();

struct Faults {
  HRESULT lockError = DD_OK;      // the next lockFailures Locks of off-screen surfaces fail
  int lockFailures = 0;
  HRESULT createError = DD_OK;    // CreateSurface number createFailAt (1 = next) fails
  int createFailAt = 0;
  bool failRestore = false;       // Restore answers DDERR_GENERIC
  bool failDirectDrawCreate = false;
  HRESULT exclusiveError = DD_OK; // SetCooperativeLevel with DDSCL_EXCLUSIVE fails
};
Faults& GetFaults();
// Marks every live surface lost, as a mode switch by another program would.
void LoseAllSurfaces();
// Back to defaults: 32-bit display, no faults, no calls recorded.
void ResetForTest();

}  // namespace zarns::dd
