// The DirectDraw layer over memory surfaces and the windowing layer's pixels.
#include "platform/ddraw.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "memmgr/memmgr.h"
#include "platform/user.h"

namespace zarns::dd {
namespace {

// Process-wide state: the format new surfaces get, call counters, injected faults, and every
// surface that has not yet been destroyed.
struct Globals {
  PixelFormat display = kFormat32;
  Calls calls{};
  Faults faults{};
  std::vector<IDirectDrawSurface*> live;
};

Globals& G() {
  // Placement-new into static storage with no destructor call, so surfaces destroyed during exit
  // still find the live list.
  alignas(Globals) static unsigned char storage[sizeof(Globals)];
  static Globals* g = ::new (storage) Globals;
  return *g;
}


// Formats of 8 bits or fewer take one byte; 16, 24 and 32 bits take 2, 3 and 4.
int BytesPerPixel(const PixelFormat& f) { return f.bpp <= 8 ? 1 : f.bpp / 8; }

// Non-empty and inside w x h, with right and bottom exclusive.
bool ValidRect(const RECT& r, int w, int h) {
  return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && r.right <= w &&
         r.bottom <= h;
}

// Only depth and colour masks count; equal formats let rows be copied as raw bytes.
bool SameFormat(const PixelFormat& a, const PixelFormat& b) {
  return a.bpp == b.bpp && a.redMask == b.redMask && a.greenMask == b.greenMask &&
         a.blueMask == b.blueMask;
}

}  // namespace

// Objects come from the host allocator; failure is a null object.
struct DdAccess {
  // Objects are made in MemAllocate blocks and must be ended with Unmake (destructor and then
  // MemFree), never with delete.
  template <class T>
  static T* Make() {
    void* block = MemAllocate(sizeof(T));
    return block ? ::new (block) T() : nullptr;
  }
  template <class T>
  static void Unmake(T* object) {
    object->~T();
    MemFree(object);
  }
  static void Lose(IDirectDrawSurface* s) { s->lost_ = true; }
};

// --- clipper --------------------------------------------------------------------

HRESULT IDirectDrawClipper::SetHWnd(DWORD, HWND hwnd) {
  hwnd_ = hwnd;
  return DD_OK;
}
HRESULT IDirectDrawClipper::GetHWnd(HWND* hwnd) const {
  if (!hwnd) return DDERR_INVALIDPARAMS;
  *hwnd = hwnd_;
  return DD_OK;
}
ULONG IDirectDrawClipper::AddRef() { return ++refs_; }
// Destroys the clipper when the count reaches zero and returns the count left.
ULONG IDirectDrawClipper::Release() {
  ULONG left = --refs_;
  if (left == 0) DdAccess::Unmake(this);
  return left;
}

// --- surfaces -------------------------------------------------------------------

IDirectDrawSurface::~IDirectDrawSurface() {
  // Unregisters the surface so LoseAllSurfaces and ~IDirectDraw never touch it again, drops the
  // reference SetClipper took, and frees the pixels, which are null for a primary.
  auto& live = G().live;
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  if (clipper_) clipper_->Release();
  MemFree(bits_);
}

ULONG IDirectDrawSurface::AddRef() { return ++refs_; }
ULONG IDirectDrawSurface::Release() {
  ULONG left = --refs_;
  if (left == 0) DdAccess::Unmake(this);
  return left;
}

HRESULT IDirectDrawSurface::Lock(RECT* rect, DDSURFACEDESC* desc, DWORD, HANDLE) {
  // Counted before any check, so failed locks are counted too.
  ++G().calls.lock;
  if (!desc || rect) return DDERR_INVALIDPARAMS;  // whole-surface locks only
  if (primary_ || !bits_) return DDERR_UNSUPPORTED;
  Faults& f = G().faults;
  // Each injected failure uses up one count; an injected SURFACELOST also marks the surface lost,
  // so later calls keep failing until Restore.
  if (f.lockFailures > 0) {
    --f.lockFailures;
    if (f.lockError == DDERR_SURFACELOST) lost_ = true;
    return f.lockError;
  }
  if (lost_) return DDERR_SURFACELOST;
  if (locked_) return DDERR_SURFACEBUSY;
  locked_ = true;
  desc->dwFlags = DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_PIXELFORMAT | DDSD_CAPS;
  desc->dwWidth = DWORD(width_);
  desc->dwHeight = DWORD(height_);
  // The pitch can exceed width times bytes per pixel because of CreateSurface's 16-byte row
  // padding.
  desc->lPitch = pitch_;
  desc->lpSurface = bits_;
  GetPixelFormat(&desc->ddpfPixelFormat);
  desc->ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
  return DD_OK;
}

HRESULT IDirectDrawSurface::Unlock(void*) {
  // Unlocking a surface that is not locked fails.
  if (!locked_) return DDERR_GENERIC;
  locked_ = false;
  return DD_OK;
}

HRESULT IDirectDrawSurface::Blt(RECT* dst, IDirectDrawSurface* src, RECT* srcRect, DWORD, void*) {
  if (!src) return DDERR_INVALIDPARAMS;  // colour fills are not offered
  if (!src->bits_) return DDERR_UNSUPPORTED;  // the primary shows pixels but keeps none to copy
  if (lost_ || src->lost_) return DDERR_SURFACELOST;
  if (locked_ || src->locked_) return DDERR_SURFACEBUSY;
  // A null source rectangle means the whole source surface.
  RECT s = srcRect ? *srcRect : RECT{0, 0, src->width_, src->height_};
  if (!ValidRect(s, src->width_, src->height_)) return DDERR_INVALIDRECT;
  RECT d = dst ? *dst : RECT{0, 0, width_, height_};
  // At this point the destination only has to be non-empty: a primary is clipped to its window
  // below, and an off-screen target must lie fully inside.
  if (d.left >= d.right || d.top >= d.bottom) return DDERR_INVALIDRECT;
  // Recorded before drawing, so a copy to a primary that has no window is still recorded.
  G().calls.copies.push_back(CopyRecord{this, src, d, s, false});

  // Where the pixels go, and the part of d that may be written.
  RECT clip{0, 0, width_, height_};
  user::WindowPixels window{};
  HWND hwnd = nullptr;
  if (primary_) {
    // The clipper's window wins; otherwise the window given to the owner's SetCooperativeLevel is
    // used.
    if (clipper_)
      clipper_->GetHWnd(&hwnd);
    else if (owner_)
      hwnd = owner_->levelWindow_;
    if (!hwnd || !user::GetWindowPixels(hwnd, &window)) return DD_OK;  // no window to show it in
    POINT o{0, 0};
    ClientToScreen(hwnd, &o);
    // For a primary, d is in screen coordinates; clip is the window's client area on screen, and y
    // - clip.top is the window row.
    clip = RECT{o.x, o.y, o.x + window.width, o.y + window.height};
  } else if (!ValidRect(d, width_, height_)) {
    return DDERR_INVALIDRECT;  // off-screen copies are not clipped
  }
  const std::int64_t dw = std::int64_t(d.right) - d.left, dh = std::int64_t(d.bottom) - d.top;
  const std::int64_t sw = s.right - s.left, sh = s.bottom - s.top;
  const int sb = BytesPerPixel(src->format_), db = BytesPerPixel(format_);
  const bool unscaled = dw == sw && dh == sh;
  // Byte copies only happen off-screen, at equal formats and without scaling.
  const bool raw = !primary_ && SameFormat(format_, src->format_) && unscaled;
  // A frame shown 1:1 from the display format: the window takes the pixels
  // with their spare byte cleared, as the pixel-by-pixel path gives them.
  const bool show8888 = primary_ && unscaled && IsFormat8888(src->format_);
  for (std::int64_t y = std::max<std::int64_t>(d.top, clip.top); y < std::min<std::int64_t>(d.bottom, clip.bottom); ++y) {
    // Floors the source row: a 2-row source stretched over 4 rows gives offsets 0*2/4, 1*2/4,
    // 2*2/4 and 3*2/4, which are rows 0, 0, 1 and 1.
    const std::int64_t sy = s.top + (y - d.top) * sh / dh;
    const std::uint8_t* srow = src->bits_ + sy * src->pitch_;
    const std::int64_t x0 = std::max<std::int64_t>(d.left, clip.left), x1 = std::min<std::int64_t>(d.right, clip.right);
    if (x0 >= x1) continue;
    if (raw) {
      // Off-screen, clip is the surface itself and d already lies inside it, so x0 and x1 are d's
      // own edges.
      std::memcpy(bits_ + y * pitch_ + x0 * db, srow + (s.left + (x0 - d.left)) * sb, size_t(x1 - x0) * size_t(db));
      continue;
    }
    if (show8888) {
      std::uint32_t* out = window.pixels + (y - clip.top) * window.width + (x0 - clip.left);
      const std::uint8_t* in = srow + (s.left + (x0 - d.left)) * 4;
      for (std::int64_t i = 0; i < x1 - x0; ++i) {
        std::uint32_t v;
        std::memcpy(&v, in + 4 * i, 4);
        out[i] = v & 0xFFFFFFu;
      }
      continue;
    }
    for (std::int64_t x = x0; x < x1; ++x) {
      // Nearest source pixel, by flooring; 1:1 without the division.
      const std::int64_t sx = unscaled ? s.left + (x - d.left) : s.left + (x - d.left) * sw / dw;
      const std::uint32_t rgb = ReadPixelRgb(src->format_, srow + sx * sb);
      if (primary_)
        window.pixels[(y - clip.top) * window.width + (x - clip.left)] = rgb;
      else
        WritePixelRgb(format_, bits_ + y * pitch_ + x * db, rgb);
    }
  }
  // Tells the windowing layer to redraw only when a window was drawn into.
  if (hwnd) user::MarkWindowChanged(hwnd);
  return DD_OK;
}

// Unscaled copy to (x, y) between off-screen surfaces, without clipping: the source rectangle must
// fit whole.
HRESULT IDirectDrawSurface::BltFast(DWORD x, DWORD y, IDirectDrawSurface* src, RECT* srcRect, DWORD) {
  if (!src || primary_) return DDERR_INVALIDPARAMS;
  if (!src->bits_) return DDERR_UNSUPPORTED;
  if (lost_ || src->lost_) return DDERR_SURFACELOST;
  if (locked_ || src->locked_) return DDERR_SURFACEBUSY;
  RECT s = srcRect ? *srcRect : RECT{0, 0, src->width_, src->height_};
  if (!ValidRect(s, src->width_, src->height_)) return DDERR_INVALIDRECT;
  RECT d{LONG(x), LONG(y), LONG(x + DWORD(s.right - s.left)), LONG(y + DWORD(s.bottom - s.top))};
  // Refuses an origin past the surface before ValidRect checks that the whole rectangle fits.
  if (x > DWORD(width_) || y > DWORD(height_) || !ValidRect(d, width_, height_)) return DDERR_INVALIDRECT;
  G().calls.copies.push_back(CopyRecord{this, src, d, s, true});
  const int sb = BytesPerPixel(src->format_), db = BytesPerPixel(format_);
  const bool raw = SameFormat(format_, src->format_);
  for (LONG row = 0; row < s.bottom - s.top; ++row) {
    const std::uint8_t* sp = src->bits_ + std::int64_t(s.top + row) * src->pitch_ + std::int64_t(s.left) * sb;
    std::uint8_t* dp = bits_ + std::int64_t(d.top + row) * pitch_ + std::int64_t(d.left) * db;
    if (raw) {
      std::memcpy(dp, sp, size_t(s.right - s.left) * size_t(db));
    } else {
      // Formats differ: every pixel goes through RGB conversion.
      for (LONG i = 0; i < s.right - s.left; ++i) WritePixelRgb(format_, dp + i * db, ReadPixelRgb(src->format_, sp + i * sb));
    }
  }
  return DD_OK;
}

// Always reports plain RGB with no alpha mask, whatever the depth.
HRESULT IDirectDrawSurface::GetPixelFormat(DDPIXELFORMAT* pf) const {
  if (!pf) return DDERR_INVALIDPARAMS;
  pf->dwFlags = DDPF_RGB;
  pf->dwFourCC = 0;
  pf->dwRGBBitCount = DWORD(format_.bpp);
  pf->dwRBitMask = format_.redMask;
  pf->dwGBitMask = format_.greenMask;
  pf->dwBBitMask = format_.blueMask;
  pf->dwRGBAlphaBitMask = 0;
  return DD_OK;
}

HRESULT IDirectDrawSurface::SetClipper(IDirectDrawClipper* clipper) {
  // Taking the new reference before releasing the old one keeps a clipper that is set again from
  // being destroyed in between.
  if (clipper) clipper->AddRef();
  if (clipper_) clipper_->Release();
  clipper_ = clipper;
  return DD_OK;
}

HRESULT IDirectDrawSurface::IsLost() const { return lost_ ? DDERR_SURFACELOST : DD_OK; }

HRESULT IDirectDrawSurface::Restore() {
  ++G().calls.restore;
  // An injected failure leaves the surface lost.
  if (G().faults.failRestore) return DDERR_GENERIC;
  // Pixels are cleared only when the surface was lost.
  if (lost_ && bits_) std::memset(bits_, 0, size_t(pitch_) * size_t(height_));  // contents are gone
  lost_ = false;
  return DD_OK;
}

// --- the DirectDraw object ------------------------------------------------------------

HRESULT IDirectDraw::SetCooperativeLevel(HWND hwnd, DWORD flags) {
  Calls& c = G().calls;
  ++c.cooperativeLevel;
  // Counted and recorded even when the call then fails.
  c.lastLevel = flags;
  // Only exclusive requests see the injected error; level and window then stay unchanged.
  if ((flags & DDSCL_EXCLUSIVE) && G().faults.exclusiveError != DD_OK) return G().faults.exclusiveError;
  level_ = flags;
  levelWindow_ = hwnd;
  return DD_OK;
}

HRESULT IDirectDraw::CreateClipper(DWORD, IDirectDrawClipper** out, void*) {
  if (!out) return DDERR_INVALIDPARAMS;
  *out = DdAccess::Make<IDirectDrawClipper>();
  return *out ? DD_OK : DDERR_OUTOFMEMORY;
}

HRESULT IDirectDraw::CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** out, void*) {
  if (!out) return DDERR_INVALIDPARAMS;
  *out = nullptr;
  if (!desc || !(desc->dwFlags & DDSD_CAPS)) return DDERR_INVALIDPARAMS;
  Globals& g = G();
  ++g.calls.createSurface;
  // Counts down and fails exactly the call where it reaches zero: 2 lets the next call through and
  // fails the one after, then stays off.
  if (g.faults.createFailAt > 0 && --g.faults.createFailAt == 0) return g.faults.createError;
  const bool primary = (desc->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE) != 0;
  int w, h;
  if (primary) {
    // A primary takes the screen size and gets no pixel block of its own.
    user::ScreenSize(&w, &h);
  } else {
    if ((desc->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT)) != (DDSD_WIDTH | DDSD_HEIGHT)) return DDERR_INVALIDPARAMS;
    // Off-screen sides must be from 1 to 16384.
    if (desc->dwWidth == 0 || desc->dwHeight == 0 || desc->dwWidth > 16384 || desc->dwHeight > 16384)
      return DDERR_INVALIDPARAMS;
    w = int(desc->dwWidth);
    h = int(desc->dwHeight);
  }
  IDirectDrawSurface* s = DdAccess::Make<IDirectDrawSurface>();
  if (!s) return DDERR_OUTOFMEMORY;
  s->primary_ = primary;
  // Blt's window fallback follows owner_; ~IDirectDraw clears it.
  if (primary) s->owner_ = this;
  s->width_ = w;
  s->height_ = h;
  s->format_ = g.display;
  if (!primary) {
    // Rows padded to 16 bytes, so a row usually ends before the pitch does.
    s->pitch_ = (w * BytesPerPixel(g.display) + 15) & ~15;
    s->bits_ = static_cast<std::uint8_t*>(MemAllocate(size_t(s->pitch_) * size_t(h)));
    if (!s->bits_) {
      DdAccess::Unmake(s);
      return DDERR_OUTOFMEMORY;
    }
    std::memset(s->bits_, 0, size_t(s->pitch_) * size_t(h));
  }
  // Registered so LoseAllSurfaces and ~IDirectDraw can reach it.
  g.live.push_back(s);
  *out = s;
  return DD_OK;
}

IDirectDraw::~IDirectDraw() {
  // Primaries that outlive this object lose their owner pointer instead of keeping a dangling one.
  for (IDirectDrawSurface* s : G().live)
    if (s->owner_ == this) s->owner_ = nullptr;
}

ULONG IDirectDraw::AddRef() { return ++refs_; }
ULONG IDirectDraw::Release() {
  ULONG left = --refs_;
  if (left == 0) DdAccess::Unmake(this);
  return left;
}

HRESULT DirectDrawCreate(void*, IDirectDraw** out, void*) {
  if (!out) return DDERR_INVALIDPARAMS;
  *out = nullptr;
  if (G().faults.failDirectDrawCreate) return DDERR_GENERIC;
  *out = DdAccess::Make<IDirectDraw>();
  return *out ? DD_OK : DDERR_OUTOFMEMORY;
}

// --- test seams -------------------------------------------------------------------

void SetDisplayFormat(const PixelFormat& format) { G().display = format; }
PixelFormat DisplayFormat() { return G().display; }
Calls& GetCalls() { return G().calls; }
void ResetCalls() { G().calls = Calls{}; }
Faults& GetFaults() { return G().faults; }
// Marks every live surface lost; each one stays lost until its Restore succeeds.
void LoseAllSurfaces() {
  for (IDirectDrawSurface* s : G().live) DdAccess::Lose(s);
}
// Restores the default display format, clears faults and counters, and leaves live surfaces as
// they are.
void ResetForTest() {
  G().display = kFormat32;
  G().faults = Faults{};
  ResetCalls();
}

}  // namespace zarns::dd
