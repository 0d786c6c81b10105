// The DirectDraw layer: nearest-neighbour stretching, copies to the primary
// clipped to the clipper's window, unscaled copies and their bounds, locks,
// lost surfaces and the reported pixel formats.
#include "platform/ddraw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/user.h"

namespace {

using namespace zarns::dd;

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

class DirectDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    zarns::user::ResetForTest();
    ResetForTest();
    ASSERT_EQ(DirectDrawCreate(nullptr, &dd, nullptr), DD_OK);
  }
  void TearDown() override {
    for (IDirectDrawSurface* s : made) s->Release();
    dd->Release();
    ResetForTest();
    zarns::user::ResetForTest();
  }
  IDirectDrawSurface* Offscreen(int w, int h) {
    DDSURFACEDESC d{};
    d.dwSize = sizeof d;
    d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    d.dwWidth = DWORD(w);
    d.dwHeight = DWORD(h);
    IDirectDrawSurface* s = nullptr;
    EXPECT_EQ(dd->CreateSurface(&d, &s, nullptr), DD_OK);
    if (s) made.push_back(s);
    return s;
  }
  // Fills a 32-bit surface with pixel value x + 100 * y.
  static void Number(IDirectDrawSurface* s) {
    DDSURFACEDESC d{};
    ASSERT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
    for (DWORD y = 0; y < d.dwHeight; ++y)
      for (DWORD x = 0; x < d.dwWidth; ++x) {
        std::uint32_t v = x + 100 * y;
        std::memcpy(static_cast<std::uint8_t*>(d.lpSurface) + y * DWORD(d.lPitch) + x * 4, &v, 4);
      }
    s->Unlock(nullptr);
  }
  static std::uint32_t At(const IDirectDrawSurface* s, int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, s->Bits() + std::ptrdiff_t(y) * s->Pitch() + x * 4, 4);
    return v & 0xFFFFFF;
  }
  IDirectDraw* dd = nullptr;
  std::vector<IDirectDrawSurface*> made;
};

TEST_F(DirectDraw, StretchTakesTheNearestSourcePixelByFlooring) {
  IDirectDrawSurface* src = Offscreen(6, 4);
  IDirectDrawSurface* dst = Offscreen(20, 20);
  Number(src);
  struct Case {
    RECT s, d;
  } cases[] = {
      {{0, 0, 6, 4}, {0, 0, 4, 3}},    // shrink 3:2 and 4:3
      {{1, 1, 4, 3}, {2, 5, 11, 11}},  // grow 3x and 3x
      {{0, 0, 6, 4}, {0, 0, 6, 4}},    // same size: a plain copy
  };
  for (const Case& c : cases) {
    RECT s = c.s, d = c.d;
    ASSERT_EQ(dst->Blt(&d, src, &s, DDBLT_WAIT, nullptr), DD_OK);
    const int sw = s.right - s.left, sh = s.bottom - s.top, dw = d.right - d.left, dh = d.bottom - d.top;
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x)
        ASSERT_EQ(At(dst, d.left + x, d.top + y),
                  std::uint32_t(s.left + x * sw / dw + 100 * (s.top + y * sh / dh)))
            << x << "," << y;
  }
  RECT outside{15, 15, 25, 25};
  EXPECT_EQ(dst->Blt(&outside, src, nullptr, DDBLT_WAIT, nullptr), DDERR_INVALIDRECT);
  RECT badSource{0, 0, 7, 4};
  EXPECT_EQ(dst->Blt(nullptr, src, &badSource, DDBLT_WAIT, nullptr), DDERR_INVALIDRECT);
}

TEST_F(DirectDraw, PrimaryCopiesLandInTheClippersWindowOnly) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "DD";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(0, "DD", "", WS_POPUP | WS_VISIBLE, 30, 40, 8, 6, nullptr, nullptr,
                              nullptr, nullptr);
  IDirectDrawClipper* clipper = nullptr;
  ASSERT_EQ(dd->CreateClipper(0, &clipper, nullptr), DD_OK);
  clipper->SetHWnd(0, hwnd);
  DDSURFACEDESC d{};
  d.dwSize = sizeof d;
  d.dwFlags = DDSD_CAPS;
  d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  IDirectDrawSurface* primary = nullptr;
  ASSERT_EQ(dd->CreateSurface(&d, &primary, nullptr), DD_OK);
  made.push_back(primary);
  primary->SetClipper(clipper);
  clipper->Release();  // the surface keeps it
  IDirectDrawSurface* src = Offscreen(10, 10);
  Number(src);
  // A 10 x 10 copy at screen (26, 38): the window's client area starts at (30, 40).
  RECT dst{26, 38, 36, 48};
  ASSERT_EQ(primary->Blt(&dst, src, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  zarns::user::WindowPixels px;
  ASSERT_TRUE(zarns::user::GetWindowPixels(hwnd, &px));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      // Client (x, y) is screen (30 + x, 40 + y), source (4 + x, 2 + y); clipped past x 5.
      std::uint32_t expect = x < 6 ? std::uint32_t((4 + x) + 100 * (2 + y)) : 0u;
      ASSERT_EQ(px.pixels[y * px.width + x], expect) << x << "," << y;
    }
  // The window takes colours only: a source pixel's spare byte is not shown.
  {
    DDSURFACEDESC sd{};
    ASSERT_EQ(src->Lock(nullptr, &sd, DDLOCK_WAIT, nullptr), DD_OK);
    const std::uint32_t marked = 0xAB000000u | 0x123456u;
    std::memcpy(static_cast<std::uint8_t*>(sd.lpSurface) + 3 * DWORD(sd.lPitch) + 5 * 4, &marked, 4);
    src->Unlock(nullptr);
  }
  ASSERT_EQ(primary->Blt(&dst, src, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  ASSERT_TRUE(zarns::user::GetWindowPixels(hwnd, &px));
  EXPECT_EQ(px.pixels[1 * px.width + 1], 0x123456u);  // source (5, 3)
  EXPECT_EQ(px.pixels[1 * px.width + 2], std::uint32_t(6 + 100 * 3));
  EXPECT_EQ(primary->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DDERR_UNSUPPORTED);
  // The primary keeps no pixels of its own, so it is no source for a copy.
  const std::uint32_t before = At(src, 3, 3);
  RECT all{0, 0, 10, 10};
  EXPECT_EQ(src->Blt(&all, primary, nullptr, DDBLT_WAIT, nullptr), DDERR_UNSUPPORTED);
  EXPECT_EQ(src->BltFast(0, 0, primary, &all, DDBLTFAST_WAIT), DDERR_UNSUPPORTED);
  EXPECT_EQ(At(src, 3, 3), before);
}

// Without a clipper a primary copy lands on the screen unclipped: here, in the
// window of the DirectDraw object's cooperative level (and in no other), and
// nowhere once there is no such window or no object.
TEST_F(DirectDraw, PrimaryCopiesWithoutAClipperLandInTheCooperativeWindow) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "DD";
  RegisterClassA(&wc);
  HWND app = CreateWindowExA(0, "DD", "", WS_POPUP | WS_VISIBLE, 30, 40, 8, 6, nullptr, nullptr, nullptr, nullptr);
  HWND other = CreateWindowExA(0, "DD", "", WS_POPUP | WS_VISIBLE, 60, 40, 8, 6, nullptr, nullptr, nullptr, nullptr);
  DDSURFACEDESC d{};
  d.dwSize = sizeof d;
  d.dwFlags = DDSD_CAPS;
  d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  IDirectDrawSurface* primary = nullptr;
  ASSERT_EQ(dd->CreateSurface(&d, &primary, nullptr), DD_OK);
  made.push_back(primary);
  IDirectDrawSurface* src = Offscreen(40, 10);
  Number(src);
  RECT dst{30, 40, 70, 50};  // over both windows
  const auto pixel = [](HWND h, int x, int y) {
    zarns::user::WindowPixels px;
    EXPECT_TRUE(zarns::user::GetWindowPixels(h, &px));
    return px.pixels[y * px.width + x];
  };
  ASSERT_EQ(primary->Blt(&dst, src, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  EXPECT_EQ(pixel(app, 2, 1), 0u) << "no cooperative window yet";
  ASSERT_EQ(dd->SetCooperativeLevel(app, DDSCL_NORMAL), DD_OK);
  ASSERT_EQ(primary->Blt(&dst, src, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  EXPECT_EQ(pixel(app, 2, 1), 2u + 100u);
  EXPECT_EQ(pixel(app, 7, 5), 7u + 500u);
  EXPECT_EQ(pixel(other, 2, 1), 0u);
  // The object goes first: the primary has no window left to show copies in.
  dd->Release();
  ASSERT_EQ(DirectDrawCreate(nullptr, &dd, nullptr), DD_OK);  // for TearDown
  RECT moved{32, 40, 72, 50};
  EXPECT_EQ(primary->Blt(&moved, src, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  EXPECT_EQ(pixel(app, 2, 1), 2u + 100u);
}

TEST_F(DirectDraw, FastCopiesLocksAndLostSurfaces) {
  IDirectDrawSurface* src = Offscreen(4, 4);
  IDirectDrawSurface* dst = Offscreen(8, 8);
  Number(src);
  RECT part{1, 1, 3, 4};
  ASSERT_EQ(dst->BltFast(5, 2, src, &part, DDBLTFAST_WAIT), DD_OK);
  EXPECT_EQ(At(dst, 5, 2), 101u);
  EXPECT_EQ(At(dst, 6, 4), 302u);
  EXPECT_EQ(dst->BltFast(7, 0, src, &part, DDBLTFAST_WAIT), DDERR_INVALIDRECT);  // does not fit

  DDSURFACEDESC d{};
  ASSERT_EQ(dst->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
  EXPECT_EQ(d.lPitch % 16, 0);
  EXPECT_GE(d.lPitch, 8 * 4);
  EXPECT_EQ(dst->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DDERR_SURFACEBUSY);
  EXPECT_EQ(dst->BltFast(0, 0, src, nullptr, DDBLTFAST_WAIT), DDERR_SURFACEBUSY);
  dst->Unlock(nullptr);

  LoseAllSurfaces();
  EXPECT_EQ(dst->IsLost(), DDERR_SURFACELOST);
  EXPECT_EQ(dst->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DDERR_SURFACELOST);
  EXPECT_EQ(dst->BltFast(0, 0, src, nullptr, DDBLTFAST_WAIT), DDERR_SURFACELOST);
  EXPECT_EQ(dst->Restore(), DD_OK);
  EXPECT_EQ(dst->IsLost(), DD_OK);
  EXPECT_EQ(At(dst, 5, 2), 0u);  // a restored surface has lost its contents

  // An injected lost-surface lock marks the surface lost until restored.
  GetFaults().lockError = DDERR_SURFACELOST;
  GetFaults().lockFailures = 1;
  EXPECT_EQ(dst->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DDERR_SURFACELOST);
  EXPECT_EQ(dst->IsLost(), DDERR_SURFACELOST);
}

TEST_F(DirectDraw, SurfacesReportTheDisplayFormat) {
  struct Case {
    zarns::PixelFormat f;
    int bytes;
  } cases[] = {{zarns::kFormat555, 2}, {zarns::kFormat565, 2}, {zarns::kFormat24, 3}, {zarns::kFormat32, 4}};
  for (const Case& c : cases) {
    SetDisplayFormat(c.f);
    IDirectDrawSurface* s = Offscreen(3, 2);
    DDPIXELFORMAT pf{};
    pf.dwSize = sizeof pf;
    ASSERT_EQ(s->GetPixelFormat(&pf), DD_OK);
    EXPECT_EQ(pf.dwRGBBitCount, DWORD(c.f.bpp));
    EXPECT_EQ(pf.dwGBitMask, c.f.greenMask);
    EXPECT_GE(s->Pitch(), 3 * c.bytes);
  }
  // Copies between formats convert through 8-bit channels.
  SetDisplayFormat(zarns::kFormat565);
  IDirectDrawSurface* a = Offscreen(1, 1);
  SetDisplayFormat(zarns::kFormat32);
  IDirectDrawSurface* b = Offscreen(1, 1);
  DDSURFACEDESC d{};
  ASSERT_EQ(a->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
  const std::uint16_t magenta = 0xF81F;
  std::memcpy(d.lpSurface, &magenta, 2);
  a->Unlock(nullptr);
  ASSERT_EQ(b->BltFast(0, 0, a, nullptr, DDBLTFAST_WAIT), DD_OK);
  EXPECT_EQ(At(b, 0, 0), 0xF800F8u);
}

}  // namespace
