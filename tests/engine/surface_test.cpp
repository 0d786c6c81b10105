// The DirectDraw presenter against the in-process DirectDraw: converters for
// each display format, result codes, stretch, the split of ring pieces
// between the two surfaces, lost surfaces and failed frames, display
// switching, the screen grab, and two presenters side by side.
#include "zarns/surface.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "engine/surface_internal.h"
#include "platform/ddraw.h"
#include "platform/gdi.h"
#include "platform/gdi_font.h"
#include "platform/user.h"
#include "memmgr.h"
#include "support/alloc_sweep.h"
#include "support/log_capture.h"
#include "zarns/linebox.h"

namespace {

using namespace zarns::dd;

// Two presenters naming one state would release it twice.
static_assert(!std::is_copy_constructible_v<VSurface> && !std::is_copy_assignable_v<VSurface>);

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

class Presenter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both emulations are reset before the class is registered and the window is made, so each
    // test starts from fresh user and DirectDraw state with no surfaces, faults or recorded calls
    // left over.
    zarns::user::ResetForTest();
    zarns::dd::ResetForTest();
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "Present";
    RegisterClassA(&wc);
    hwnd = CreateWindowExA(0, "Present", "p", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 50, 240,
                           140, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
  }
  void TearDown() override {
    // TearDown resets in the reverse order of SetUp, dropping any surfaces and windows a test left
    // behind.
    zarns::dd::ResetForTest();
    zarns::user::ResetForTest();
  }

  // Random pixels straight into the canvas's backing.
  static void Scribble(VCanvas& c, unsigned seed) {
    // Each row is found through the backing's pitch rather than w * 2, because rows may be padded.
    // The same seed always gives the same pixels, so a test can repeat a picture.
    std::mt19937 rng(seed);
    const VBmpStruct* b = c.GetBmpStruct();
    for (int y = 0; y < b->h; ++y)
      for (int x = 0; x < b->w; ++x)
        reinterpret_cast<WORD*>(static_cast<std::uint8_t*>(b->bits) + std::ptrdiff_t(y) * b->pitch)[x] =
            WORD(rng());
  }

  // A frame that reaches every block: a fill and random boxes, in Change mode.
  static void Paint(VCanvas& c, unsigned seed) {
    // Box sizes run 1..60 by 1..40 and origins start up to 20 pixels left of and 10 above the
    // canvas, so some boxes are clipped at the edges. With a 120-wide canvas, x falls in -20..99.
    // Clear runs last, after the twelve boxes.
    std::mt19937 rng(seed);
    c.Change();
    VBox box(0, 0);
    for (int i = 0; i < 12; ++i) {
      box.Size(int(rng() % 60) + 1, int(rng() % 40) + 1).Color(VPixel::FromRaw(WORD(rng())));
      c.ViewPort(int(rng() % unsigned(c.GetW())) - 20, int(rng() % unsigned(c.GetH())) - 10);
      c.Draw(box, 0);
    }
    c.Clear(VPixel::FromRaw(WORD(rng())));
  }

  // The canvas's visible pixels as 0x00RRGGBB.
  static std::vector<std::uint32_t> Visible(const VCanvas& c) {
    // BlitToBuffer writes 4 bytes per pixel with a pitch of w * 4. Byte 2 is taken as red, byte 1
    // as green and byte 0 as blue when each pixel is packed.
    const int w = c.GetW(), h = c.GetH();
    std::vector<unsigned char> buf(size_t(w) * h * 4);
    c.BlitToBuffer(buf.data(), w, h, DWORD(w * 4), 4, false);
    std::vector<std::uint32_t> out(size_t(w) * h);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = (std::uint32_t(buf[i * 4 + 2]) << 16) | (std::uint32_t(buf[i * 4 + 1]) << 8) | buf[i * 4];
    return out;
  }

  // The window's client pixels at (x, y), w x h.
  std::vector<std::uint32_t> Shown(int x, int y, int w, int h) const {
    zarns::user::WindowPixels px;
    // Rows are indexed with the window's own width as stride, so the requested rectangle must lie
    // inside the client pixels.
    EXPECT_TRUE(zarns::user::GetWindowPixels(hwnd, &px));
    std::vector<std::uint32_t> out;
    for (int r = y; r < y + h; ++r)
      for (int c = x; c < x + w; ++c) out.push_back(px.pixels[r * px.width + c]);
    return out;
  }

  HWND hwnd = nullptr;
};

// The display format is set before each Create because Create reads it to pick the converter. Each
// expected byte list is one little-endian pixel: 0xFFFF under 555 loses its top bit to give
// 0x7FFF, 565 passes 0xF81F through, and 24 and 32 bits expand 0xF81F to red 0xF8, green 0, blue
// 0xF8. The case 0x07E0 shows green alone landing in byte 1 as 0xFC.
TEST_F(Presenter, ConvertersWriteEachDisplayFormat) {
  struct Case {
    zarns::PixelFormat format;
    WORD pixel;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {zarns::kFormat555, 0xFFFF, {0xFF, 0x7F}},
      {zarns::kFormat565, 0xF81F, {0x1F, 0xF8}},
      {zarns::kFormat24, 0xF81F, {0xF8, 0x00, 0xF8}},
      {zarns::kFormat32, 0xF81F, {0xF8, 0x00, 0xF8, 0x00}},
      {zarns::kFormat32, 0x07E0, {0x00, 0xFC, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.bpp);
    zarns::dd::SetDisplayFormat(c.format);
    VCanvas canvas(120, 60);
    VSurface s;
    ASSERT_EQ(s.Create(hwnd, canvas), 0u);
    // Bytes per pixel follow bpp / 8, giving 2 for both 16-bit formats, 3 for 24 and 4 for 32.
    EXPECT_EQ(s.State()->bytesPerPixel, c.format.bpp / 8);
    canvas.Change();
    canvas.Clear(VPixel::FromRaw(c.pixel));
    ASSERT_EQ(s.Blit2Screen(0, 0), 0u);
    const IDirectDrawSurface* left = s.State()->left;
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(left->Bits()[i], c.bytes[i]) << i;
    // Row 29 and column 39 form the far corner of the first 40 x 30 block, so the whole block is
    // checked, not just its first pixel.
    const std::uint8_t* lastRow = left->Bits() + std::ptrdiff_t(29) * left->Pitch() + 39 * c.bytes.size();
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(lastRow[i], c.bytes[i]);
  }
}

// The 32-bit block converter on random pixels: each one shifted into its
// bytes, the row remainder left alone.
TEST(PresenterConverters, Block32ShiftsEveryPixelAndKeepsTheRowRemainder) {
  std::mt19937 rng(32);
  // Each source row holds 40 pixels of 2 bytes plus 6 padding bytes, making 86. Each destination
  // row holds 160 converted bytes plus 12 more, making 172. The 0x5A fill shows any write past
  // byte 160 of a row.
  constexpr int kPitch = 2 * 40 + 6, kRemainder = 12;
  std::vector<std::uint8_t> src(size_t(kPitch) * 30);
  for (auto& b : src) b = std::uint8_t(rng());
  std::vector<std::uint8_t> dst(size_t(40 * 4 + kRemainder) * 30, 0x5A);
  zarns::ConvertBlock32(src.data(), kPitch, dst.data(), kRemainder);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      std::uint16_t p;
      std::memcpy(&p, &src[size_t(y * kPitch + 2 * x)], 2);
      std::uint32_t v;
      std::memcpy(&v, &dst[size_t(y * (40 * 4 + kRemainder) + 4 * x)], 4);
      // The 565 fields move to the top of their bytes. For p = 0xF81F, red gives 0xF80000, green
      // gives 0 and blue gives 0xF8, so v is 0xF800F8.
      ASSERT_EQ(v, ((p & 0xF800u) << 8) | ((p & 0x07E0u) << 5) | ((p & 0x001Fu) << 3)) << x << "," << y;
    }
    for (int k = 0; k < kRemainder; ++k) ASSERT_EQ(dst[size_t(y * (40 * 4 + kRemainder) + 160 + k)], 0x5A);
  }
}

TEST_F(Presenter, RefreshConvertsTheWholeBackingIntoBothHalves) {
  for (zarns::PixelFormat f : {zarns::kFormat555, zarns::kFormat565, zarns::kFormat24, zarns::kFormat32}) {
    SCOPED_TRACE(f.bpp);
    zarns::dd::SetDisplayFormat(f);
    VCanvas canvas(170, 80);  // 6 x 4 blocks... or an odd count: see below
    Scribble(canvas, unsigned(f.bpp));
    VSurface s;
    ASSERT_EQ(s.Create(hwnd, canvas), 0u);  // Create ends with a full Refresh
    // The first Cols() / 2 block columns belong to the left surface and the rest to the right. If
    // Cols() were 5, half would be 2, pixels bx < 80 would go left, and bx = 100 would land at x
    // 20 of the right surface.
    const int cols = canvas.Cols(), half = cols / 2, bpp = f.bpp / 8;
    const VBmpStruct* backing = canvas.GetBmpStruct();
    // The loops cover Rows() * 30 by Cols() * 40 pixels, the whole block grid of the backing,
    // which can be larger than the canvas's 170 x 80.
    for (int i = 0; i < canvas.Rows() * 30; ++i)
      for (int bx = 0; bx < cols * 40; ++bx) {
        const IDirectDrawSurface* surface = bx < 40 * half ? s.State()->left : s.State()->right;
        const int sx = bx < 40 * half ? bx : bx - 40 * half;
        WORD p = reinterpret_cast<const WORD*>(static_cast<const std::uint8_t*>(backing->bits) +
                                               std::ptrdiff_t(i) * backing->pitch)[bx];
        // For 555, red and green shift down one bit and blue stays, so 0xFFFF becomes 0x7FFF. The
        // 565 format is unchanged, and 24 and 32 bits share the 8-bit expansion. For 24 bits only
        // 3 bytes are copied into the zeroed got, so the top byte stays 0 on a little-endian host.
        std::uint32_t expect = f.bpp == 16 ? (f.greenMask == 0x03E0 ? (((p >> 1) & 0xFFE0u) | (p & 0x1Fu)) : p)
                                           : (((p & 0xF800u) << 8) | ((p & 0x07E0u) << 5) | ((p & 0x1Fu) << 3));
        std::uint32_t got = 0;
        std::memcpy(&got, surface->Bits() + std::ptrdiff_t(i) * surface->Pitch() + sx * bpp, size_t(bpp));
        ASSERT_EQ(got, expect) << bx << "," << i;
      }
  }
}

TEST_F(Presenter, ResultCodes) {
  VCanvas canvas(120, 60);
  {
    VSurface s;
    // A second Create on a live presenter is refused with its own code, not treated as a rebuild.
    EXPECT_EQ(s.Create(hwnd, canvas), 0u);
    EXPECT_EQ(s.Create(hwnd, canvas), kSurfaceCreated);
  }
  {
    VSurface s;
    EXPECT_EQ(s.Create(hwnd, nullptr), kSurfaceNoCanvas);
  }
  struct Case {
    zarns::PixelFormat format;
    DWORD result;
  } formats[] = {
      {{8, 0, 0, 0}, kSurfaceBadDepth},
      {{16, 0x0F00, 0x00F0, 0x000F}, kSurfaceBad16},
      {{15, 0x7C00, 0x03E0, 0x001F}, kSurfaceBadDepth},
  };
  for (const Case& c : formats) {
    zarns::dd::SetDisplayFormat(c.format);
    VSurface s;
    EXPECT_EQ(s.Create(hwnd, canvas), c.result);
    EXPECT_EQ(s.State()->primary, nullptr);
  }
  // The reset clears the format set by the loop, so the faults below fail against the default
  // display.
  zarns::dd::ResetForTest();
  zarns::dd::GetFaults().failDirectDrawCreate = true;
  {
    VSurface s;
    EXPECT_EQ(s.Create(hwnd, canvas), kSurfaceNoDirectDraw);
  }
  zarns::dd::ResetForTest();
  // The third surface creation fails. The primary survives in the state, while left, right and
  // full are all null afterwards.
  zarns::dd::GetFaults().createFailAt = 3;  // primary, left, then right fails
  zarns::dd::GetFaults().createError = DDERR_OUTOFMEMORY;
  {
    VSurface s;
    EXPECT_EQ(s.Create(hwnd, canvas), DWORD(DDERR_OUTOFMEMORY));
    EXPECT_NE(s.State()->primary, nullptr);
    EXPECT_EQ(s.State()->left, nullptr);
    EXPECT_EQ(s.State()->right, nullptr);
    EXPECT_EQ(s.State()->full, nullptr);
  }
}

TEST_F(Presenter, BlitBeforeCreateDoesNothingAndAfterReleaseEndsTheFrame) {
  VCanvas canvas(120, 60);
  VBox box(10, 10, VPixel::FromRaw(0xFFFF));
  VSurface s;
  canvas(0, 0);
  canvas.Draw(box, 0);
  // Before Create the frame is neither presented nor ended, so the drawn box still counts in block
  // 0,0.
  EXPECT_EQ(s.Blit2Screen(0, 0), 0u);
  EXPECT_GT(canvas.Block(0, 0).count, 0u);  // neither updated nor ended
  ASSERT_EQ(s.Create(hwnd, canvas), 0u);
  s.Release();
  EXPECT_EQ(s.State()->dd, nullptr);
  // After Release, Blit2Screen answers dCRT but still ends the canvas frame, and SetDisplay
  // answers dDRW.
  EXPECT_EQ(s.Blit2Screen(0, 0), dCRT);
  EXPECT_EQ(canvas.Block(0, 0).count, 0u);  // the frame was ended
  EXPECT_EQ(s.SetDisplay(320, 200), dDRW);
  EXPECT_EQ(s.RestoreDesktop(), 0u);
  EXPECT_EQ(s.Create(hwnd, canvas), 0u);  // a released presenter starts again
  EXPECT_EQ(s.Blit2Screen(0, 0), 0u);
}

TEST_F(Presenter, FramesReachTheWindowAtEveryScrollPosition) {
  // An odd column count: the left surface has 20 unused pixel columns.
  VCanvas canvas(150, 70);
  // The test relies on an odd column count, so the left surface holds fewer used pixel columns
  // than its width.
  ASSERT_EQ(canvas.Cols() % 2, 1);
  VSurface s;
  ASSERT_EQ(s.Create(hwnd, canvas), 0u);
  // The split is the first ring column owned by the right surface; ring pieces at or past it come
  // from the right one.
  const int split = 40 * (canvas.Cols() / 2);
  std::mt19937 rng(11);
  bool sawRightOnly = false, sawStraddle = false;
  for (int frame = 0; frame < 40; ++frame) {
    // Scroll positions range over x -100..299 and y -80..219, so the ring wraps at different
    // points from frame to frame.
    canvas.MoveTo(int(rng() % 400) - 100, int(rng() % 300) - 80);
    Paint(canvas, unsigned(frame));
    zarns::dd::ResetCalls();
    ASSERT_EQ(s.Blit2Screen(3, 4), 0u);
    EXPECT_EQ(Shown(3, 4, canvas.GetW(), canvas.GetH()), Visible(canvas)) << frame;
    // RingPieces fills at most four pieces and returns how many it wrote.
    VCanvasPiece pieces[4];
    int n = canvas.RingPieces(pieces);
    for (int k = 0; k < n; ++k) {
      if (pieces[k].x >= split) sawRightOnly = true;
      if (pieces[k].x < split && pieces[k].x + pieces[k].w > split) sawStraddle = true;
    }
    // Unscaled frames copy straight to the primary with the slower copy, and a copy from the left
    // surface never reads past the split. A piece that straddles the split must therefore be cut
    // into two copies.
    for (const CopyRecord& c : zarns::dd::GetCalls().copies) {
      EXPECT_FALSE(c.fast);
      EXPECT_EQ(c.dst, s.State()->primary);
      if (c.src == s.State()->left) {
        EXPECT_LE(c.srcRect.right, split);
      }
    }
  }
  // These flags prove the random scrolls produced both a piece lying wholly on the right and one
  // crossing the split.
  EXPECT_TRUE(sawRightOnly);
  EXPECT_TRUE(sawStraddle);
}

TEST_F(Presenter, StretchAssemblesInFullAndScalesOnce) {
  VCanvas canvas(120, 60);
  VSurface s;
  ASSERT_EQ(s.Create(hwnd, canvas), 0u);
  Paint(canvas, 5);
  zarns::dd::ResetCalls();
  // With a horizontal scale of 2, every piece is fast-copied into full first, and only the final
  // copy scales full onto the primary.
  ASSERT_EQ(s.Blit2Screen(0, 0, 2.0f, 1.0f), 0u);
  const auto& copies = zarns::dd::GetCalls().copies;
  ASSERT_FALSE(copies.empty());
  for (size_t i = 0; i + 1 < copies.size(); ++i) {
    EXPECT_TRUE(copies[i].fast);
    EXPECT_EQ(copies[i].dst, s.State()->full);
  }
  const CopyRecord& last = copies.back();
  EXPECT_EQ(last.src, s.State()->full);
  EXPECT_EQ(last.dst, s.State()->primary);
  POINT o{0, 0};
  ClientToScreen(hwnd, &o);
  // The scaled rectangle starts at the client origin in screen coordinates and spans 2 * W by H.
  EXPECT_EQ(last.dstRect.left, o.x);
  EXPECT_EQ(last.dstRect.right - last.dstRect.left, 2 * canvas.GetW());
  EXPECT_EQ(last.dstRect.bottom - last.dstRect.top, canvas.GetH());
  // Each window column 2i and 2i+1 shows canvas column i.
  std::vector<std::uint32_t> visible = Visible(canvas);
  std::vector<std::uint32_t> shown = Shown(0, 0, 2 * canvas.GetW(), canvas.GetH());
  for (int y = 0; y < canvas.GetH(); ++y)
    for (int x = 0; x < 2 * canvas.GetW(); ++x)
      ASSERT_EQ(shown[size_t(y) * 2 * canvas.GetW() + x], visible[size_t(y) * canvas.GetW() + x / 2]);

  // Scales past the screen's range stop the far edge at the integer limit.
  struct Huge {
    float sx, sy;
    LONG right, bottom;
  };
  // A scale of 1e30 or infinity pushes the far edge past the int range, so it stops at INT_MAX
  // while the other axis keeps its normal extent, o + 2 * size.
  for (const Huge& h : {Huge{1e30f, 2.0f, LONG(INT_MAX), LONG(o.y + 2 * canvas.GetH())},
                        Huge{2.0f, INFINITY, LONG(o.x + 2 * canvas.GetW()), LONG(INT_MAX)}}) {
    zarns::dd::ResetCalls();
    ASSERT_EQ(s.Blit2Screen(0, 0, h.sx, h.sy), 0u);
    const CopyRecord& scaled = zarns::dd::GetCalls().copies.back();
    EXPECT_EQ(scaled.src, s.State()->full);
    EXPECT_EQ(scaled.dstRect.right, h.right) << h.sx;
    EXPECT_EQ(scaled.dstRect.bottom, h.bottom) << h.sy;
  }

  // Scale 1 (and NaN) copies straight to the primary and leaves `full` alone.
  for (float scale : {1.0f, std::nanf("")}) {
    zarns::dd::ResetCalls();
    ASSERT_EQ(s.Blit2Screen(0, 0, scale, scale), 0u);
    for (const CopyRecord& c : zarns::dd::GetCalls().copies) {
      EXPECT_EQ(c.dst, s.State()->primary);
      EXPECT_NE(c.src, s.State()->full);
    }
  }
}

TEST_F(Presenter, LostSurfacesAreRestoredAndReconverted) {
  zarns::dd::SetDisplayFormat(zarns::kFormat565);
  VCanvas canvas(120, 60);
  VSurface s;
  ASSERT_EQ(s.Create(hwnd, canvas), 0u);
  Scribble(canvas, 1);
  // One lock fails with a lost surface. The presenter restores once, refreshes every block and
  // still ends the frame.
  zarns::dd::GetFaults().lockError = DDERR_SURFACELOST;
  zarns::dd::GetFaults().lockFailures = 1;
  VBox box(5, 5, VPixel::FromRaw(0x1234));
  canvas(0, 0);
  canvas.Draw(box, 0);
  zarns::dd::ResetCalls();
  EXPECT_EQ(s.Blit2Screen(0, 0), 0u);
  EXPECT_EQ(zarns::dd::GetCalls().restore, 1);
  EXPECT_EQ(canvas.Block(0, 0).count, 0u);  // NextFrame ran
  // Restore dropped the surface's contents; Refresh put every block back.
  EXPECT_EQ(s.State()->left->Bits()[0], 0x34);
  EXPECT_EQ(s.State()->left->Bits()[1], 0x12);
  EXPECT_EQ(s.Blit2Screen(0, 0), 0u);
  EXPECT_EQ(Shown(0, 0, canvas.GetW(), canvas.GetH()), Visible(canvas));

  // When a surface cannot be restored, the surfaces are made anew.
  zarns::dd::LoseAllSurfaces();
  zarns::dd::GetFaults().failRestore = true;
  zarns::dd::ResetCalls();
  EXPECT_EQ(s.Blit2Screen(0, 0), 0u);
  // Four creations rebuild all four surfaces: primary, left, right and full.
  EXPECT_EQ(zarns::dd::GetCalls().createSurface, 4);
  EXPECT_EQ(s.State()->left->IsLost(), DD_OK);
}

TEST_F(Presenter, AFailedFrameIsRepairedByTheNextGoodOne) {
  VCanvas canvas(120, 60);
  VSurface s;
  ASSERT_EQ(s.Create(hwnd, canvas), 0u);
  VBox box(10, 10, VPixel::FromRaw(0xF800));
  canvas(5, 5);
  canvas.Draw(box, 0);
  // A busy lock fails just once. The frame answers 0 and ends, so the box blocks are no longer
  // dirty until the box is drawn again.
  zarns::dd::GetFaults().lockError = DDERR_SURFACEBUSY;
  zarns::dd::GetFaults().lockFailures = 1;
  EXPECT_EQ(s.Blit2Screen(0, 0), 0u);  // other failures answer 0
  // The box stays on the canvas but its blocks are clean now.
  canvas(5, 5);
  canvas.Draw(box, 0);
  EXPECT_EQ(s.Blit2Screen(0, 0), 0u);
  EXPECT_EQ(Shown(0, 0, canvas.GetW(), canvas.GetH()), Visible(canvas));
  // Pure red 0xF800 reaches the window as 0xF80000.
  EXPECT_EQ(Shown(5, 5, 1, 1)[0], 0xF80000u);
}

TEST_F(Presenter, DisplaySwitchingKeepsTheDesktopPlacement) {
  // The capture collects log messages so the failure text can be checked at the end.
  zarns::test::LogCapture log;
  VCanvas canvas(120, 60);
  VSurface s;
  ASSERT_EQ(s.Create(hwnd, canvas), 0u);
  RECT desk;
  GetWindowRect(hwnd, &desk);
  const LONG deskStyle = GetWindowLongA(hwnd, GWL_STYLE);

  // Windowed: the cooperative level is left alone, the rest is restored.
  zarns::dd::ResetCalls();
  // Moving the window first shows that RestoreDesktop puts back the placement recorded at Create.
  // In windowed mode it leaves the cooperative level alone but still recreates all four surfaces.
  MoveWindow(hwnd, 7, 8, 100, 100, TRUE);
  EXPECT_EQ(s.RestoreDesktop(), 0u);
  EXPECT_EQ(zarns::dd::GetCalls().cooperativeLevel, 0);
  EXPECT_EQ(zarns::dd::GetCalls().createSurface, 4);
  RECT r;
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.left, desk.left);
  EXPECT_EQ(r.bottom, desk.bottom);

  // Full screen takes exclusive mode, a popup style and a window at 0..640, and clears windowed.
  ASSERT_EQ(s.SetDisplay(640, 480), 0u);
  EXPECT_EQ(zarns::dd::GetCalls().lastLevel, DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN);
  EXPECT_EQ(GetWindowLongA(hwnd, GWL_STYLE) & LONG(WS_POPUP), LONG(WS_POPUP));
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.right, 640);
  EXPECT_EQ(s.State()->windowed, 0);
  // A second SetDisplay while full-screen must not replace the saved desktop placement. The
  // restore below has to return to the rectangle read before the first switch.
  ASSERT_EQ(s.SetDisplay(800, 600), 0u);  // a change of size while full-screen
  EXPECT_EQ(s.RestoreDesktop(), 0u);
  EXPECT_EQ(zarns::dd::GetCalls().lastLevel, DDSCL_NORMAL);
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.left, desk.left);
  EXPECT_EQ(r.top, desk.top);
  EXPECT_EQ(r.right, desk.right);
  EXPECT_EQ(r.bottom, desk.bottom);
  // The style is compared without WS_VISIBLE, which may differ after the switch.
  EXPECT_EQ(GetWindowLongA(hwnd, GWL_STYLE) & ~LONG(WS_VISIBLE), deskStyle & ~LONG(WS_VISIBLE));
  EXPECT_EQ(s.State()->windowed, 1);
  EXPECT_EQ(s.Blit2Screen(0, 0), 0u);

  // When exclusive mode fails, SetDisplay answers dCRT, the window keeps the popup style, and the
  // error code is logged in hex.
  zarns::dd::GetFaults().exclusiveError = DDERR_EXCLUSIVEMODEALREADYSET;
  EXPECT_EQ(s.SetDisplay(640, 480), dCRT);
  EXPECT_EQ(GetWindowLongA(hwnd, GWL_STYLE) & LONG(WS_POPUP), LONG(WS_POPUP));
  std::vector<std::string> msgs = log.Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "fail to SetCooperativeLevel in VSurface::SetDisplay, err(88760245)");
}

TEST_F(Presenter, SaveBmpLeavesTheGrabOnTheClipboard) {
  VCanvas canvas(120, 60);
  VSurface s;
  ASSERT_EQ(s.Create(hwnd, canvas), 0u);
  // A null name gives no grab.
  EXPECT_EQ(s.SaveBmp(nullptr), nullptr);
  Paint(canvas, 3);
  ASSERT_EQ(s.Blit2Screen(0, 0), 0u);
  HBITMAP grab = s.SaveBmp("shot");
  ASSERT_NE(grab, nullptr);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(GetClipboardData(CF_BITMAP), static_cast<HANDLE>(grab));
  CloseClipboard();
  // Windowed, the grab starts below the caption bar: the client area. Below
  // the caption's text band it holds the presented pixels.
  RECT r;
  GetWindowRect(hwnd, &r);
  // The grab is the window's width, with its height less the caption. Rows from 30 down are
  // compared, past the caption's text band.
  EXPECT_EQ(grab->surface.width, r.right - r.left);
  EXPECT_EQ(grab->surface.height, r.bottom - r.top - GetSystemMetrics(SM_CYCAPTION));
  std::vector<std::uint32_t> visible = Visible(canvas);
  for (int y = 30; y < canvas.GetH(); ++y)
    for (int x = 0; x < canvas.GetW(); ++x)
      ASSERT_EQ(zarns::ReadPixelRgb(grab->surface.format, grab->surface.Row(y) + x * (grab->surface.format.bpp / 8)),
                visible[size_t(y) * canvas.GetW() + x]);
  // A window no taller than its caption has nothing to grab.
  MoveWindow(hwnd, 0, 0, 200, GetSystemMetrics(SM_CYCAPTION), TRUE);
  EXPECT_EQ(s.SaveBmp("shot"), nullptr);
}

TEST_F(Presenter, TwoPresentersKeepTheirOwnConverters) {
  VCanvas a(120, 60), b(120, 60);
  HWND second = CreateWindowExA(0, "Present", "q", WS_POPUP | WS_VISIBLE, 400, 300, 200, 100, nullptr,
                                nullptr, nullptr, nullptr);
  VSurface sa, sb;
  // The format changes between the two Creates. Each presenter keeps the converter chosen at its
  // own Create, so sa writes 555 while sb writes 32-bit.
  zarns::dd::SetDisplayFormat(zarns::kFormat555);
  ASSERT_EQ(sa.Create(hwnd, a), 0u);
  zarns::dd::SetDisplayFormat(zarns::kFormat32);
  ASSERT_EQ(sb.Create(second, b), 0u);
  for (VCanvas* c : {&a, &b}) {
    c->Change();
    c->Clear(VPixel::FromRaw(0xFFFF));
  }
  ASSERT_EQ(sa.Blit2Screen(0, 0), 0u);
  ASSERT_EQ(sb.Blit2Screen(0, 0), 0u);
  EXPECT_EQ(sa.State()->left->Bits()[1], 0x7F);  // 0x7FFF
  EXPECT_EQ(sb.State()->left->Bits()[3], 0x00);  // F8 FC F8 00
  EXPECT_EQ(sb.State()->left->Bits()[1], 0xFC);
}

// A presenter made and a frame shown, in a window of its own each time: each
// failure point gives an error code, or exactly the frame.
TEST_F(Presenter, AllocationSweepCreateAndPresent) {
  using zarns::test::FailurePoint;
  // Each run makes its own window and destroys it, so a failed run leaves no window state to the
  // next. The fixture's field is put back after the sweep.
  const HWND main = hwnd;
  const auto steps = zarns::test::SweepAllocationFailures([&](FailurePoint& point) -> std::optional<std::vector<std::uint32_t>> {
    hwnd = CreateWindowExA(0, "Present", "s", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 50, 240, 140, nullptr,
                           nullptr, nullptr, nullptr);
    EXPECT_NE(hwnd, nullptr);
    VCanvas canvas(150, 70);
    EXPECT_TRUE(canvas.IsValid());
    Paint(canvas, 5);
    DWORD r;
    // Only Create, the frame and the presenter's destruction at the end of the inner scope run
    // with the failure point armed.
    point.Arm();
    {
      VSurface s;
      r = s.Create(hwnd, canvas);
      if (r == 0) r = s.Blit2Screen(2, 3);
    }
    point.Disarm();
    std::optional<std::vector<std::uint32_t>> shown;
    // The window is read after Disarm, so reading pixels never meets an injected failure. A run
    // with an error code returns nothing.
    if (r == 0) shown = Shown(2, 3, canvas.GetW(), canvas.GetH());
    DestroyWindow(hwnd);
    return shown;
  });
  hwnd = main;
  // At least four allocation points must be reached, which shows the sweep really exercised Create
  // and the frame.
  EXPECT_GE(steps, 4u);
}

// The screen grab: each failure point (its device contexts, its bitmap) gives
// null and leaves nothing behind, or the whole grab on the clipboard. A
// clipboard someone else holds open gives null too.
TEST_F(Presenter, AllocationSweepSaveBmp) {
  VCanvas canvas(120, 60);
  VSurface s;
  ASSERT_EQ(s.Create(hwnd, canvas), 0u);
  Paint(canvas, 7);
  ASSERT_EQ(s.Blit2Screen(0, 0), 0u);
  {
    // Text on a DC without a font makes the process's stock font, once.
    HDC dc = zarns::CreateCompatibleDC(nullptr);
    RECT r{0, 0, 10, 10};
    zarns::DrawTextA(dc, "x", -1, &r, 0);
    zarns::DeleteDC(dc);
  }
  struct Grab {
    int w, h;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
  };
  // Without its font the caption is drawn in the DC's own: only the caption's
  // band may differ from the whole result.
  const auto accept = [](const Grab& full, const Grab& got) {
    if (got.w != full.w || got.h != full.h) return false;
    // Rows before 30 may differ; every pixel from row 30 on must match the full grab.
    for (size_t i = size_t(30) * size_t(full.w); i < full.pixels.size(); ++i)
      if (got.pixels[i] != full.pixels[i]) return false;
    return true;
  };
  using zarns::test::FailurePoint;
  const auto steps = zarns::test::SweepAllocationFailures([&](FailurePoint& point) -> std::optional<Grab> {
    point.Arm();
    HBITMAP grab = s.SaveBmp("shot");
    point.Disarm();
    // The clipboard is opened after Disarm. A null grab must leave no bitmap on it.
    EXPECT_TRUE(OpenClipboard(nullptr));
    std::optional<Grab> out;
    if (grab) {
      EXPECT_EQ(GetClipboardData(CF_BITMAP), static_cast<HANDLE>(grab));
      const auto& f = grab->surface;
      out = Grab{f.width, f.height, {}};
      for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
          out->pixels.push_back(zarns::ReadPixelRgb(f.format, f.Row(y) + x * (f.format.bpp / 8)));
    } else {
      EXPECT_EQ(GetClipboardData(CF_BITMAP), nullptr);
    }
    EmptyClipboard();  // releases the grab
    CloseClipboard();
    return out;
  }, accept);
  EXPECT_GE(steps, 3u);

  // With the clipboard held, SaveBmp gives null, and allocation and free counts must rise equally,
  // so nothing it made is left behind.
  const auto before = memmgr::GetStats();
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(s.SaveBmp("shot"), nullptr) << "the clipboard is held";
  CloseClipboard();
  const auto after = memmgr::GetStats();
  EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees);
}

}  // namespace
