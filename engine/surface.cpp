// The DirectDraw presenter.
#include "zarns/surface.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/surface_internal.h"
#include "platform/gdi.h"
#include "platform/gdi_font.h"
#include "platform/user.h"
#include "zarns/dailylog.h"
#include "zarns/memory.h"

using namespace zarns::dd;

namespace zarns {
namespace {

// Walks kCanvasBlockH source rows, srcPitch bytes apart, and turns each of their kCanvasBlockW
// RGB565 pixels into kBytes bytes through Pixel. The memcpy reads and writes put no alignment
// demand on either buffer.
template <int kBytes, std::uint32_t (*Pixel)(std::uint16_t)>
void ConvertBlock(const std::uint8_t* src, std::int32_t srcPitch, std::uint8_t* dst, std::int32_t rowRemainder) {
  for (int row = 0; row < kCanvasBlockH; ++row) {
    const std::uint8_t* s = src + std::ptrdiff_t(row) * srcPitch;
    for (int i = 0; i < kCanvasBlockW; ++i) {
      std::uint16_t p;
      std::memcpy(&p, s + 2 * i, 2);
      const std::uint32_t v = Pixel(p);
      // With kBytes 3 the top byte of v is dropped; To888 always leaves it zero, so nothing is
      // lost.
      std::memcpy(dst + i * kBytes, &v, kBytes);  // little-endian: the low bytes first
    }
    // kCanvasBlockW * kBytes + rowRemainder is the destination pitch: ConvertColumns sets
    // rowRemainder to lPitch minus one block row's bytes at the surface's own depth.
    dst += kCanvasBlockW * kBytes + rowRemainder;
  }
}

// Red and green down one bit; green loses its lowest bit.
constexpr std::uint32_t To555(std::uint16_t p) { return ((p >> 1) & 0xFFE0u) | (p & 0x001Fu); }
// Channels shifted into bytes, not scaled: the low bits stay 0.
constexpr std::uint32_t To888(std::uint16_t p) {
  // White 0xFFFF traced: 0xF80000 | 0x00FC00 | 0x0000F8 = 0xF8FCF8, so full channels become 0xF8
  // and 0xFC, not 0xFF.
  return ((p & 0xF800u) << 8) | ((p & 0x07E0u) << 5) | ((p & 0x001Fu) << 3);
}

// Takes the pointer by reference so the caller's field is cleared; a null pointer is simply left
// null, so calling it twice releases once.
template <class T>
void ReleaseIf(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Storage comes from VNew and the state is built in it with placement new; when VNew fails the
// result is null, which Create turns into kSurfaceNoDirectDraw.
VSurfaceState* NewState() {
  void* block = VNew(sizeof(VSurfaceState));
  return block ? ::new (block) VSurfaceState() : nullptr;
}

// Pairs with NewState: after the interfaces go, the destructor is run by hand and the storage goes
// back through VDelete, never through delete.
void FreeState(VSurfaceState* s) {
  if (!s) return;
  // The order the presenter always released its interfaces in.
  ReleaseIf(s->clipper);
  ReleaseIf(s->left);
  ReleaseIf(s->right);
  ReleaseIf(s->full);
  ReleaseIf(s->primary);
  ReleaseIf(s->dd);
  s->~VSurfaceState();
  VDelete(s);
}

// The far edge of a stretched extent, in double so that a huge or infinite
// scale gives the screen's limit rather than an out-of-range conversion.
int ScaledEdge(int origin, int extent, float scale) {
  // Example: origin 100, extent 640, scale 1.5 gives 100 + 960 = 1060; trunc drops the fraction,
  // so extent 641 at scale 0.5 adds 320.
  const double edge = double(origin) + std::trunc(double(extent) * double(scale));
  if (edge >= double(INT_MAX)) return INT_MAX;
  if (edge <= double(INT_MIN)) return INT_MIN;
  return int(edge);
}

// The caption face "SimSun" as stored in code page 936.
constexpr char kCaptionFace[] = "\xCB\xCE\xCC\xE5";

}  // namespace

void ConvertBlock565(const std::uint8_t* s, std::int32_t p, std::uint8_t* d, std::int32_t r) {
  // The canvas's own format: rows copied.
  for (int row = 0; row < kCanvasBlockH; ++row, s += p, d += kCanvasBlockW * 2 + r) std::memcpy(d, s, kCanvasBlockW * 2);
}
// These plain functions give each template instance the BlockConverter signature, so CreateSurface
// can store one in the state.
void ConvertBlock555(const std::uint8_t* s, std::int32_t p, std::uint8_t* d, std::int32_t r) {
  ConvertBlock<2, To555>(s, p, d, r);
}
void ConvertBlock24(const std::uint8_t* s, std::int32_t p, std::uint8_t* d, std::int32_t r) {
  ConvertBlock<3, To888>(s, p, d, r);
}
void ConvertBlock32(const std::uint8_t* s, std::int32_t p, std::uint8_t* d, std::int32_t r) {
  // The display's own format: the vector row conversion (To888 per pixel).
  for (int row = 0; row < kCanvasBlockH; ++row, s += p, d += kCanvasBlockW * 4 + r) Convert565To8888(d, s, kCanvasBlockW);
}

}  // namespace zarns

// state is null when allocation fails; Create then returns kSurfaceNoDirectDraw and Refresh does
// nothing.
VSurface::VSurface() : hwnd(nullptr), state(zarns::NewState()), canvas(nullptr) {}

VSurface::~VSurface() { zarns::FreeState(state); }

// Drops the DirectDraw objects and starts a fresh default state, window placement and windowed
// flag included, so a later Create builds everything again instead of stopping at its
// kSurfaceCreated check.
void VSurface::Release() {
  zarns::FreeState(state);
  state = zarns::NewState();
}

DWORD VSurface::Create(HWND window, VCanvas& c) { return Create(window, &c); }

DWORD VSurface::Create(HWND window, VCanvas* c) {
  if (!state) return kSurfaceNoDirectDraw;
  // A second call while DirectDraw is live returns here, leaving hwnd and canvas as the first call
  // set them.
  if (state->dd) return kSurfaceCreated;
  if (DirectDrawCreate(nullptr, &state->dd, nullptr) != DD_OK) {
    // Cleared so that a later Create tries DirectDrawCreate again.
    state->dd = nullptr;
    return kSurfaceNoDirectDraw;
  }
  // Failures of the cooperative level and the clipper show later, if at all.
  state->dd->SetCooperativeLevel(window, DDSCL_NORMAL);
  // Without a clipper, state->clipper stays null and CreateSurface attaches null to the primary.
  if (state->dd->CreateClipper(0, &state->clipper, nullptr) == DD_OK) state->clipper->SetHWnd(0, window);
  hwnd = window;
  canvas = c;
  // The placement RestoreDesktop puts back after full-screen mode.
  state->savedStyle = GetWindowLongA(window, GWL_STYLE);
  GetWindowRect(window, &state->savedRect);
  return CreateSurface();
}

// Rebuilds the primary and the three offscreen surfaces and picks the block converter; Create,
// SetDisplay, RestoreDesktop, RestoreSurface and Blit2ScreenCore all call it, so it first releases
// whatever surfaces exist.
DWORD VSurface::CreateSurface() {
  if (!canvas || !canvas->IsValid()) return kSurfaceNoCanvas;
  if (!state || !state->dd) return dDRW;
  VSurfaceState& s = *state;
  s.desc = DDSURFACEDESC{};
  s.desc.dwSize = sizeof(DDSURFACEDESC);
  s.desc.dwFlags = DDSD_CAPS;
  s.desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  zarns::ReleaseIf(s.primary);
  zarns::ReleaseIf(s.left);
  zarns::ReleaseIf(s.right);
  zarns::ReleaseIf(s.full);
  HRESULT hr = s.dd->CreateSurface(&s.desc, &s.primary, nullptr);
  if (hr != DD_OK) {
    s.primary = nullptr;
    return DWORD(hr);
  }
  s.primary->SetClipper(s.clipper);
  DDPIXELFORMAT pf{};
  pf.dwSize = sizeof pf;
  s.primary->GetPixelFormat(&pf);
  // 16, 24 and 32 bits give 2, 3 and 4 bytes, matching the kBytes of the converter chosen below;
  // ConvertColumns uses it for its pitch arithmetic.
  s.bytesPerPixel = std::int32_t(pf.dwRGBBitCount / 8);
  // A 16-bit display is told apart by its green mask: 0x03E0 is five green bits (555), 0x07E0 six
  // (565); any other 16-bit layout is refused and the primary released.
  if (pf.dwRGBBitCount == 16 && pf.dwGBitMask == 0x03E0) {
    s.convert = zarns::ConvertBlock555;
  } else if (pf.dwRGBBitCount == 16 && pf.dwGBitMask == 0x07E0) {
    s.convert = zarns::ConvertBlock565;
  } else if (pf.dwRGBBitCount == 16) {
    zarns::ReleaseIf(s.primary);
    return kSurfaceBad16;
  } else if (pf.dwRGBBitCount == 24) {
    s.convert = zarns::ConvertBlock24;
  } else if (pf.dwRGBBitCount == 32) {
    s.convert = zarns::ConvertBlock32;
  } else {
    zarns::ReleaseIf(s.primary);
    return kSurfaceBadDepth;
  }
  // Example with kCanvasBlockW 40 and 4 block columns: half is 2, left and right are 80 pixels
  // wide and full, their sum, 160; every surface is rows * kCanvasBlockH lines high.
  const int cols = canvas->Cols(), rows = canvas->Rows(), half = cols / 2;
  // With an odd column count the last 20 pixel columns of `left` stay unused.
  const DWORD widths[3] = {DWORD(cols * kCanvasBlockW / 2), DWORD((cols - half) * kCanvasBlockW), 0};
  IDirectDrawSurface** targets[3] = {&s.left, &s.right, &s.full};
  for (int i = 0; i < 3; ++i) {
    DDSURFACEDESC d{};
    d.dwSize = sizeof d;
    d.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH;
    // Video memory only: if any of the three cannot be created, all three are released and the
    // HRESULT returned, so left is null and Blit2ScreenCore tries the build again on its next
    // frame.
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
    d.dwHeight = DWORD(rows * kCanvasBlockH);
    d.dwWidth = i == 2 ? widths[0] + widths[1] : widths[i];
    hr = s.dd->CreateSurface(&d, targets[i], nullptr);
    if (hr != DD_OK) {
      zarns::ReleaseIf(s.left);
      zarns::ReleaseIf(s.right);
      zarns::ReleaseIf(s.full);
      return DWORD(hr);
    }
  }
  // Fills left and right with every block so the new surfaces match the canvas; full gets its
  // contents from CopyPieces when a frame is stretched.
  Refresh();
  return 0;
}

// Converts the blocks of physical columns [from, to) (dirty ones, or all) into
// surface, whose x 0 is column `from`. The DirectDraw result, DD_OK on success.
static HRESULT ConvertColumns(VSurfaceState& s, VCanvas& canvas, IDirectDrawSurface* surface, int from,
                              int to, bool all) {
  // A missing surface counts as success, so Refresh before the surfaces exist converts nothing.
  if (!surface) return DD_OK;
  DDSURFACEDESC d{};
  d.dwSize = sizeof d;
  // A failed lock, such as DDERR_SURFACELOST, is handed to the caller untouched; Blit2ScreenCore
  // restores surfaces on that code.
  HRESULT hr = surface->Lock(nullptr, &d, DDLOCK_WAIT, nullptr);
  if (hr != DD_OK) return hr;
  // Bytes between the end of one block row and the next surface line: pitch 256 at 4 bytes per
  // pixel with kCanvasBlockW 40 leaves 96.
  s.rowRemainder = d.lPitch - kCanvasBlockW * s.bytesPerPixel;
  auto* base = static_cast<std::uint8_t*>(d.lpSurface);
  for (int i = 0; i < canvas.Rows(); ++i)
    for (int j = from; j < to; ++j) {
      VCanvasBlock& b = canvas.Block(i, j);
      if (!all && !b.IsDirty()) continue;
      const VBmpStruct* r = b.GetBmpStruct();
      // Block (i, j) starts i * kCanvasBlockH lines down and j - from blocks across, so the right
      // surface's first column, j = half, lands at x 0.
      std::uint8_t* dst = base + std::ptrdiff_t(i) * kCanvasBlockH * d.lPitch +
                          std::ptrdiff_t(j - from) * kCanvasBlockW * s.bytesPerPixel;
      s.convert(static_cast<const std::uint8_t*>(r->bits), r->pitch, dst, s.rowRemainder);
    }
  // The Unlock result becomes the function's result.
  return surface->Unlock(nullptr);
}

// Converts every block regardless of its dirty flag and ignores the DirectDraw results.
void VSurface::Refresh() {
  if (!state || !canvas || !state->convert) return;
  const int half = canvas->Cols() / 2;
  ConvertColumns(*state, *canvas, state->left, 0, half, true);
  ConvertColumns(*state, *canvas, state->right, half, canvas->Cols(), true);
}

// Relies on state and canvas being present, as Blit2ScreenCore checks; the right half is skipped
// once the left one fails, and *error gets the first failing HRESULT.
bool VSurface::ConvertBlocks(bool all, std::int32_t* error) {
  const int half = canvas->Cols() / 2;
  HRESULT hr = ConvertColumns(*state, *canvas, state->left, 0, half, all);
  if (hr == DD_OK) hr = ConvertColumns(*state, *canvas, state->right, half, canvas->Cols(), all);
  *error = hr;
  return hr == DD_OK;
}

// Blits the pieces RingPieces reports (room for four here) from the two half surfaces, each piece
// given by its source rectangle in canvas pixels and its destination offset offX, offY. split is
// the pixel x where right begins, so a piece crossing it becomes two parts.
std::int32_t VSurface::CopyPieces(int x, int y, bool stretch) {
  VSurfaceState& s = *state;
  const int split = kCanvasBlockW * (canvas->Cols() / 2);
  VCanvasPiece pieces[4];
  const int n = canvas->RingPieces(pieces);
  for (int k = 0; k < n; ++k) {
    const VCanvasPiece& p = pieces[k];
    struct Part {
      IDirectDrawSurface* surface;
      RECT src;
      int offset;
    } parts[2];
    int count = 0;
    if (p.x < split) {
      // Example: split 80, piece x 60 width 40: the left part is x 60 to 80 of left; the right
      // part is x 0 to 20 of right, offset 20 so it lands beside the left one.
      const int w = std::min(p.x + p.w, split) - p.x;
      if (w > 0) parts[count++] = Part{s.left, RECT{p.x, p.y, p.x + w, p.y + p.h}, 0};
    }
    if (p.x + p.w > split) {
      const int rx = std::max(p.x, split);
      const int w = p.x + p.w - rx;
      // The right part follows the left part of the same piece.
      parts[count++] = Part{s.right, RECT{rx - split, p.y, rx - split + w, p.y + p.h}, rx - p.x};
    }
    for (int i = 0; i < count; ++i) {
      Part& part = parts[i];
      const int w = part.src.right - part.src.left, h = part.src.bottom - part.src.top;
      HRESULT hr;
      // Stretched frames are assembled in full at the pieces' own offsets, without the window
      // origin, for the single scaling Blt later; unstretched ones go straight to the primary at
      // screen position and the same size through Blt, which honours the clipper.
      if (stretch) {
        hr = s.full->BltFast(DWORD(p.offX + part.offset), DWORD(p.offY), part.surface, &part.src, DDBLTFAST_WAIT);
      } else {
        RECT dst{x + p.offX + part.offset, y + p.offY, x + p.offX + part.offset + w, y + p.offY + h};
        hr = s.primary->Blt(&dst, part.surface, &part.src, DDBLT_WAIT, nullptr);
      }
      // The first failing blit ends the frame; Blit2ScreenCore treats DDERR_SURFACELOST apart from
      // other codes.
      if (hr != DD_OK) return hr;
    }
  }
  return DD_OK;
}

DWORD VSurface::Blit2Screen(int x, int y, float sx, float sy) { return Blit2ScreenCore(x, y, sx, sy); }

// One frame: update the canvas, make sure surfaces exist, convert dirty blocks, copy pieces,
// stretch if asked, and advance the canvas frame at the end. The result is 0 unless building or
// restoring surfaces was needed and reported a failure.
DWORD VSurface::Blit2ScreenCore(int x, int y, float sx, float sy) {
  if (!canvas) return 0;
  canvas->Update();
  // No left surface means the last build failed or never ran; NextFrame runs first, so the frame
  // advances even when the rebuild fails and dCRT is returned.
  if (!state || !state->left) {
    canvas->NextFrame();
    if (!state || CreateSurface() != 0) return dCRT;
  }
  VSurfaceState& s = *state;
  POINT origin{0, 0};
  // The primary covers the whole screen, so client coordinates are moved to screen ones.
  ClientToScreen(hwnd, &origin);
  x += origin.x;
  y += origin.y;
  // Comparisons, so a NaN scale does not stretch.
  const bool stretch = sx < 1 || sy < 1 || sx > 1 || sy > 1;
  DWORD result = 0;
  std::int32_t hr = DD_OK;
  // CopyPieces runs only after conversion succeeded; hr ends up with whichever step failed.
  if (ConvertBlocks(s.refreshAll, &hr) && (hr = CopyPieces(x, y, stretch)) == DD_OK) {
    s.refreshAll = false;
    if (stretch) {
      const int vw = canvas->GetW(), vh = canvas->GetH();
      RECT src{0, 0, vw, vh};
      // Example: x 100, canvas width 640, sx 1.5 gives a right edge of 1060.
      RECT dst{x, y, zarns::ScaledEdge(x, vw, sx), zarns::ScaledEdge(y, vh, sy)};
      s.primary->Blt(&dst, s.full, &src, DDBLT_WAIT, nullptr);  // its result is not the frame's
    }
  } else if (hr == DDERR_SURFACELOST) {
    // A restore reconverts every block through Refresh and a rebuild does so in CreateSurface, so
    // refreshAll is left as it was.
    result = RestoreSurface();
  } else {
    s.refreshAll = true;
  }
  canvas->NextFrame();
  return result;
}

// Restores each lost surface in turn; the first Restore that fails abandons the rest and rebuilds
// all of them through CreateSurface, whose result is returned. Restored surfaces come back with
// undefined contents, which Refresh reconverts.
DWORD VSurface::RestoreSurface() {
  if (!state) return dDRW;
  bool restored = false;
  for (IDirectDrawSurface* surface : {state->primary, state->full, state->left, state->right}) {
    if (!surface || surface->IsLost() != DDERR_SURFACELOST) continue;
    if (surface->Restore() != DD_OK) return CreateSurface();
    restored = true;
  }
  if (restored) Refresh();
  return 0;
}

// Turns the window into a popup at 0,0 of size w x h and takes exclusive full-screen cooperation;
// nothing here sets a display mode.
DWORD VSurface::SetDisplay(int w, int h) {
  if (!state || !state->dd) return dDRW;
  // Only the desktop placement is worth returning to: a second switch keeps it.
  if (state->windowed) {
    state->savedStyle = GetWindowLongA(hwnd, GWL_STYLE);
    GetWindowRect(hwnd, &state->savedRect);
  }
  SetWindowLongA(hwnd, GWL_STYLE, LONG(WS_POPUP));
  MoveWindow(hwnd, 0, 0, w, h, TRUE);
  UpdateWindow(hwnd);
  // The window is activated only if it already had the focus.
  ShowWindow(hwnd, GetFocus() == hwnd ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
  // On failure the window stays a popup and windowed keeps its value.
  HRESULT hr = state->dd->SetCooperativeLevel(hwnd, DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN);
  if (hr != DD_OK) {
    WriteDailyLog("fail to SetCooperativeLevel in %s, err(%x)", "VSurface::SetDisplay", unsigned(hr));
    return dCRT;
  }
  // Cleared only after exclusive mode was granted; RestoreDesktop reads it to decide whether to go
  // back to normal cooperation.
  state->windowed = 0;
  return CreateSurface();
}

// Undoes SetDisplay: normal cooperation (only logged if refused), the saved style and rectangle,
// then new surfaces; windowed is set whatever CreateSurface returns.
DWORD VSurface::RestoreDesktop() {
  if (!state || !state->dd) return 0;
  if (!state->windowed) {
    HRESULT hr = state->dd->SetCooperativeLevel(hwnd, DDSCL_NORMAL);
    if (hr != DD_OK)
      WriteDailyLog("fail to SetCooperativeLevel in %s, err(%x)", "VSurface::RestoreDesktop", unsigned(hr));
  }
  SetWindowLongA(hwnd, GWL_STYLE, state->savedStyle);
  const RECT& r = state->savedRect;
  MoveWindow(hwnd, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
  DWORD result = CreateSurface();
  UpdateWindow(hwnd);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  state->windowed = 1;
  return result;
}

// The rectangle recorded here is where RestoreDesktop moves the window.
void VSurface::SaveCurrentPos() {
  if (state) GetWindowRect(hwnd, &state->savedRect);
}

// Copies the window's screen area below its caption into a new bitmap, writes caption centred
// across its top and places the bitmap on the clipboard. Once SetClipboardData succeeds the system
// owns the bitmap, so the caller must not delete the returned handle; every failure path deletes
// it and returns nullptr.
HBITMAP VSurface::SaveBmp(const char* caption) {
  if (!caption || !state) return nullptr;
  // A full-screen popup has no caption bar, so nothing is skipped there.
  const int c = state->windowed ? GetSystemMetrics(SM_CYCAPTION) : 0;
  RECT r;
  if (!GetWindowRect(hwnd, &r)) return nullptr;
  const int rw = r.right - r.left, rh = r.bottom - r.top;
  if (rw <= 0 || rh - c <= 0) return nullptr;  // a minimised window has nothing to grab
  // The font is sized against an 800-pixel width: a 1600-pixel window gives scale 2, a font 28
  // high and 14 wide.
  const float scale = float(rw) / 800.0f;
  HDC screen = zarns::user::CreateScreenDC();
  // Each step runs only if the one before succeeded, and ok stays false if any of them failed.
  HDC mem = screen ? zarns::CreateCompatibleDC(screen) : nullptr;
  HBITMAP bitmap = mem ? zarns::CreateCompatibleBitmap(screen, rw, rh - c) : nullptr;
  HGDIOBJ oldBitmap = bitmap ? zarns::SelectObject(mem, bitmap) : nullptr;
  // The window rectangle is in screen coordinates, so the grab comes from the screen DC, starting
  // c lines below the window's top.
  bool ok = oldBitmap && zarns::BitBlt(mem, 0, 0, rw, rh - c, screen, r.left, r.top + c, zarns::SRCCOPY);
  HFONT font = nullptr;
  if (ok) {
    font = zarns::CreateFontA(int(14.0f * scale), int(7.0f * scale), 0, 0, 100, 0, 0, 0,
                                    zarns::DEFAULT_CHARSET, 0, 0, 0, 0, zarns::kCaptionFace);
    HGDIOBJ oldFont = font ? zarns::SelectObject(mem, font) : nullptr;
    // Opaque black behind green text (COLORREF is 0x00BBGGRR), drawn within the band y 2 to 30.
    zarns::SetBkMode(mem, zarns::OPAQUE);
    zarns::SetBkColor(mem, 0);
    zarns::SetTextColor(mem, 0x0000FF00);
    RECT text{0, 2, rw, 30};
    zarns::DrawTextA(mem, caption, -1, &text, zarns::DT_CENTER);
    if (oldFont) zarns::SelectObject(mem, oldFont);
  }
  // The bitmap is deselected before its DC is deleted, so it outlives the DC.
  if (oldBitmap) zarns::SelectObject(mem, oldBitmap);
  if (mem) zarns::DeleteDC(mem);
  if (screen) zarns::DeleteDC(screen);
  // Deleted once no DC holds it (a DC without a font before has none to put back).
  if (font) zarns::DeleteObject(font);
  if (!ok) {
    if (bitmap) zarns::DeleteObject(bitmap);
    return nullptr;
  }
  if (!OpenClipboard(hwnd)) {
    zarns::DeleteObject(bitmap);
    return nullptr;
  }
  // EmptyClipboard also makes hwnd the clipboard owner before the bitmap is set.
  EmptyClipboard();
  HANDLE placed = SetClipboardData(CF_BITMAP, bitmap);
  CloseClipboard();
  if (!placed) {
    zarns::DeleteObject(bitmap);
    return nullptr;
  }
  return bitmap;
}
