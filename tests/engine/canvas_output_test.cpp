// Replay and output of the block canvas: the pixels it produces are compared
// with drawing the same objects directly on a bitmap.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/checkptr_internal.h"
#include "memmgr.h"
#include "platform/clock.h"
#include "platform/gdi.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/release_victim.h"
#include "zarns/alphabitmap.h"
#include "zarns/canvas.h"

namespace {

class CanvasOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { zarns::ResetCheckPtrTableForTest(); }
  void TearDown() override { zarns::ResetCheckPtrTableForTest(); }
  zarns::test::LogCapture log;
};

struct DcDeleter {
  void operator()(HDC dc) const { zarns::DeleteDC(dc); }
};
using DcPtr = std::unique_ptr<HDC__, DcDeleter>;

WORD DcAt(HDC dc, int x, int y) {
  WORD v;
  std::memcpy(&v, zarns::GetDCSurface(dc)->Row(y) + 2 * x, 2);
  return v;
}

void FillDc(HDC dc, WORD value) {
  const zarns::DcSurface* s = zarns::GetDCSurface(dc);
  for (int y = 0; y < s->height; ++y)
    for (int x = 0; x < s->width; ++x) std::memcpy(s->Row(y) + 2 * x, &value, 2);
}

void Noise(VBitmap& b, std::mt19937& rng, bool withKey) {
  for (int y = 0; y < b.GetH(); ++y)
    for (int x = 0; x < b.GetW(); ++x) {
      WORD v = WORD(rng());
      if (withKey && rng() % 4 == 0) v = kColorKey;
      b[y][x] = VPixel::FromRaw(v);
    }
}

// A world of objects placed in world coordinates, submitted front to back.
struct Placed {
  VBitmap* object;
  int x, y;
  DWORD style;
};

struct World {
  std::vector<std::unique_ptr<VBitmap>> owned;
  std::vector<Placed> placed;
  WORD background = 0x18E3;

  void Add(std::unique_ptr<VBitmap> b, int x, int y, DWORD style) {
    placed.push_back({b.get(), x, y, style});
    owned.push_back(std::move(b));
  }

  static World Make(int count, std::uint32_t seed) {
    World w;
    std::mt19937 rng(seed);
    const DWORD styles[] = {0, 1, 2, 3, 4, 7, 16, 17};
    for (int i = 0; i < count; ++i) {
      const int bw = 5 + int(rng() % 90), bh = 5 + int(rng() % 70);
      const int x = int(rng() % 900) - 200, y = int(rng() % 700) - 200;
      if (i % 5 == 4) {
        auto a = std::make_unique<VAlphaBitmap>(bw, bh, 0);
        Noise(*a, rng, false);
        for (int r = 0; r < bh; ++r)
          for (int c = 0; c < bw; ++c) a->ChannelLine(r)[c] = BYTE(rng() % 33);
        w.Add(std::move(a), x, y, (i / 5) % 2 ? 3 : 0);
      } else {
        auto b = std::make_unique<VBitmap>(bw, bh, 0);
        const DWORD style = styles[rng() % 8];
        Noise(*b, rng, style == 4 || style == 7);
        b->SetUserData(rng() % 33);
        w.Add(std::move(b), x, y, style);
      }
    }
    return w;
  }

  // The view at world position (wx, wy), drawn directly: the object
  // submitted last is painted first.
  VBitmap Reference(int wx, int wy, int vw, int vh) const {
    VBitmap ref(vw, vh, 0);
    ref.Clear(VPixel::FromRaw(background));
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      ref(it->x - wx, it->y - wy);
      ref.Draw(*it->object, it->style);
    }
    return ref;
  }

  void Record(VCanvas& c) const {
    for (const Placed& p : placed) {
      c.SetPos(p.x, p.y);
      EXPECT_EQ(c.Draw(*p.object, p.style), 0u);
    }
    c.Clear(VPixel::FromRaw(background));
  }
};

// Compares the DC rectangle at (ox, oy) with ref; the margin keeps `outside`.
::testing::AssertionResult SameAsReference(HDC dc, int ox, int oy, const VBitmap& ref, WORD outside) {
  const zarns::DcSurface* s = zarns::GetDCSurface(dc);
  for (int y = 0; y < s->height; ++y)
    for (int x = 0; x < s->width; ++x) {
      const bool in = x >= ox && y >= oy && x < ox + ref.GetW() && y < oy + ref.GetH();
      const WORD want = in ? WORD(ref[y - oy][x - ox]) : outside;
      if (DcAt(dc, x, y) != want) {
        return ::testing::AssertionFailure() << "at " << x << "," << y << ": " << std::hex << DcAt(dc, x, y)
                                             << " want " << want;
      }
    }
  return ::testing::AssertionSuccess();
}

TEST_F(CanvasOutputTest, ScrolledFramesMatchDirectDrawing) {
  const int vw = 200, vh = 150;
  World world = World::Make(60, 17);
  VCanvas c(vw, vh);
  DcPtr dc(zarns::CreateMemoryDC(vw + 20, vh + 20, 16));
  FillDc(dc.get(), 0xBEEF);
  struct Step {
    int x, y;
    bool unchange;  // reset the mode after the move, as a map manager does
  };
  const Step steps[] = {
      {0, 0, false},    {0, 0, true},      {3, 0, true},       {43, 0, true},      {83, 31, false},
      {-50, -35, true}, {-51, -36, true},  {1000, 700, true},  {920, 760, true},   {920, 760, true},
      {885, 725, true}, {1000, -300, true}, {-999, -999, false}, {-1000, -1000, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << "world " << st.x << "," << st.y);
    c.MoveTo(st.x, st.y);
    if (st.unchange) c.UnChange();
    world.Record(c);
    c.Blit2DC(dc.get(), 10, 10);
    EXPECT_TRUE(SameAsReference(dc.get(), 10, 10, world.Reference(st.x, st.y, vw, vh), 0xBEEF));
  }
}

TEST_F(CanvasOutputTest, AScrollBetweenRecordAndUpdateKeepsWhatWasRecorded) {
  const int vw = 200, vh = 150;
  World world = World::Make(40, 29);
  struct Step {
    int x0, y0, x1, y1;
  };
  const Step steps[] = {
      {0, 0, 40, 30},      {0, 0, -80, -60},   {200, 150, 240, 180},  // whole blocks, across the seam
      {37, -11, 45, -3},   {37, -11, 1000, 1000},                     // within a block; beyond the grid
      {163, 71, 3, 131},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << st.x0 << "," << st.y0 << " -> " << st.x1 << "," << st.y1);
    VCanvas still(vw, vh), moved(vw, vh);
    still.MoveTo(st.x0, st.y0);
    moved.MoveTo(st.x0, st.y0);
    world.Record(still);
    world.Record(moved);
    moved.MoveTo(st.x1, st.y1);
    still.Update();
    moved.Update();
    // The same blocks replay the same commands: the backings are equal.
    const VBmpStruct* a = still.GetBmpStruct();
    const VBmpStruct* b = moved.GetBmpStruct();
    ASSERT_EQ(a->h, b->h);
    for (int y = 0; y < a->h; ++y) {
      ASSERT_EQ(std::memcmp(static_cast<const char*>(a->bits) + std::ptrdiff_t(y) * a->pitch,
                            static_cast<const char*>(b->bits) + std::ptrdiff_t(y) * b->pitch, size_t(a->w) * 2),
                0)
          << "row " << y;
    }
  }
}

TEST_F(CanvasOutputTest, SteadyFramesSendOnlyDirtyBlocksInsideTheView) {
  const int vw = 200, vh = 150;
  World world = World::Make(20, 3);
  VCanvas c(vw, vh);
  DcPtr dc(zarns::CreateMemoryDC(vw + 100, vh + 100, 16));
  c.MoveTo(5, 7);
  world.Record(c);
  c.Blit2DC(dc.get(), 30, 20);

  // Nothing changed: nothing is sent.
  FillDc(dc.get(), 0xBEEF);
  c.MoveTo(5, 7);
  world.Record(c);
  c.Update();
  c.Blit(dc.get(), 30, 20);
  c.NextFrame();
  for (int y = 0; y < vh + 100; ++y)
    for (int x = 0; x < vw + 100; ++x) ASSERT_EQ(DcAt(dc.get(), x, y), 0xBEEF);

  // One more object in Change mode: only its blocks, cut at the view, and the
  // host's own saved DC state survives.
  VBitmap extra(10, 10, 0);
  extra.Clear(VPixel::FromRaw(0xFFFF));
  const int hostId = zarns::SaveDC(dc.get());
  zarns::IntersectClipRect(dc.get(), 0, 0, 1000, 1000);
  const int innerId = zarns::SaveDC(dc.get());
  c.MoveTo(5, 7);
  c.ViewPort(195, 60);  // reaches past the view's right edge
  c.Change();
  c.Draw(extra, 0);
  c.UnChange();
  world.Record(c);
  c.Update();
  c.Blit(dc.get(), 30, 20);
  c.NextFrame();
  EXPECT_EQ(DcAt(dc.get(), 30 + 195, 20 + 60), 0xFFFF);
  EXPECT_EQ(DcAt(dc.get(), 30 + 200, 20 + 60), 0xBEEF) << "cut at the view";
  EXPECT_EQ(DcAt(dc.get(), 30, 20), 0xBEEF) << "an unchanged block";
  int sent = 0;
  for (int y = 0; y < vh + 100; ++y)
    for (int x = 0; x < vw + 100; ++x) sent += DcAt(dc.get(), x, y) != 0xBEEF;
  // The object's block (fine (5, 7): logical (200, 67) is block column 5,
  // row 2) shows only its visible 5 x 30 part.
  EXPECT_EQ(sent, 5 * 30);
  EXPECT_FALSE(zarns::RestoreDC(dc.get(), innerId + 1)) << "the canvas popped only its own state";
  EXPECT_TRUE(zarns::RestoreDC(dc.get(), innerId));
  EXPECT_TRUE(zarns::RestoreDC(dc.get(), hostId));
}

TEST_F(CanvasOutputTest, WithoutASavedStateTheWholeViewIsSent) {
  const int vw = 100, vh = 70;
  World world = World::Make(10, 12);
  VCanvas c(vw, vh);
  c.MoveTo(9, 9);
  world.Record(c);
  c.Update();
  c.NextFrame();
  DcPtr dc(zarns::CreateMemoryDC(vw + 40, vh + 40, 16));
  FillDc(dc.get(), 0xBEEF);
  c.MoveTo(9, 9);
  world.Record(c);  // nothing dirty
  c.Update();
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);  // SaveDC cannot grow its stack
    c.Blit(dc.get(), 20, 20);
  }
  c.NextFrame();
  EXPECT_TRUE(SameAsReference(dc.get(), 20, 20, world.Reference(9, 9, vw, vh), 0xBEEF));
}

TEST_F(CanvasOutputTest, AMoveWithinTheGridSendsTheWholeViewUnclipped) {
  const int vw = 120, vh = 90;
  World world = World::Make(15, 8);
  VCanvas c(vw, vh);
  DcPtr dc(zarns::CreateMemoryDC(vw, vh, 16));
  c.MoveTo(0, 0);
  world.Record(c);
  c.Blit2DC(dc.get(), 0, 0);
  FillDc(dc.get(), 0xBEEF);
  c.MoveTo(3, 0);
  c.UnChange();
  world.Record(c);
  c.Update();
  // No block was replayed, yet the whole area goes out.
  for (int i = 0; i < c.Rows(); ++i)
    for (int j = 0; j < c.Cols(); ++j) EXPECT_FALSE(c.Block(i, j).IsDirty());
  c.Blit(dc.get(), 0, 0);
  c.NextFrame();
  EXPECT_TRUE(SameAsReference(dc.get(), 0, 0, world.Reference(3, 0, vw, vh), 0));
}

TEST_F(CanvasOutputTest, RingPiecesCoverTheView) {
  struct Case {
    int worldX, worldY;
    int pieces;
  };
  const Case cases[] = {{0, 0, 1}, {3 * 40 + 5, 2 * 30 + 7, 4}, {40, 30, 1}, {80, 0, 2}, {0, 60, 2}, {-1, -1, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.worldX << "," << k.worldY);
    VCanvas c(640, 480);
    c.MoveTo(k.worldX, k.worldY);
    VCanvasPiece p[4];
    const int n = c.RingPieces(p);
    ASSERT_EQ(n, k.pieces);
    int area = 0;
    for (int i = 0; i < n; ++i) {
      area += p[i].w * p[i].h;
      EXPECT_GE(p[i].x, 0);
      EXPECT_LE(p[i].x + p[i].w, 680);
      EXPECT_LE(p[i].y + p[i].h, 510);
    }
    EXPECT_EQ(area, 640 * 480);
    if (n == 4) {
      EXPECT_EQ(p[0].w + p[1].w, 640);
      EXPECT_EQ(p[0].h + p[2].h, 480);
      EXPECT_EQ(p[3].offX, p[0].w);
      EXPECT_EQ(p[3].offY, p[0].h);
    }
  }
}

TEST_F(CanvasOutputTest, BlitToCopiesTheViewIntoABitmap) {
  const int vw = 120, vh = 90;
  World world = World::Make(15, 21);
  VCanvas c(vw, vh);
  c.MoveTo(-75, 44);
  world.Record(c);
  c.Update();
  VBitmap out(vw + 4, vh + 4, 0);
  out.Clear(VPixel::FromRaw(0));
  out(2, 2);
  c.BlitTo(out);
  EXPECT_EQ(out.GetX(), 2);
  const VBitmap ref = world.Reference(-75, 44, vw, vh);
  for (int y = 0; y < vh; ++y)
    for (int x = 0; x < vw; ++x) ASSERT_EQ(WORD(out[y + 2][x + 2]), WORD(ref[y][x])) << x << "," << y;
  EXPECT_EQ(WORD(out[0][0]), 0);

  // A pen near the integer limit: the later pieces stop at it, far off the bitmap.
  out.Clear(VPixel::FromRaw(0));
  out(INT_MAX - 10, INT_MAX - 10);
  c.BlitTo(out);
  EXPECT_EQ(out.GetX(), INT_MAX - 10);
  for (int y = 0; y < vh + 4; ++y)
    for (int x = 0; x < vw + 4; ++x) ASSERT_EQ(WORD(out[y][x]), 0) << x << "," << y;
}

TEST_F(CanvasOutputTest, BlitToBufferConvertsFlipsAndStaysInBounds) {
  VCanvas c(80, 60);  // backing 120 x 90
  c.MoveTo(-41, -31);  // ring wraps in both directions
  // Recording keeps the pixels' address: one bitmap per colour.
  VBitmap pixels[4] = {VBitmap(1, 1, 0), VBitmap(1, 1, 0), VBitmap(1, 1, 0), VBitmap(1, 1, 0)};
  const WORD colours[] = {0x001F, 0xFFFF, 0xF800, 0x07E0};
  for (int i = 0; i < 4; ++i) {
    pixels[i][0][0] = VPixel::FromRaw(colours[i]);
    c.ViewPort(i, 0);
    c.Draw(pixels[i], 0);
  }
  c.Clear(VPixel::FromRaw(0));
  c.Update();
  struct Case {
    int bpp;
    bool flip;
  } cases[] = {{3, false}, {4, false}, {3, true}, {4, true}};
  const unsigned char expect[4][3] = {{0xF8, 0, 0}, {0xF8, 0xFC, 0xF8}, {0, 0, 0xF8}, {0, 0xFC, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bpp * 10 + k.flip);
    const DWORD pitch = DWORD(80 * k.bpp + 4);
    std::vector<unsigned char> buf(pitch * 60, 0x55);
    c.BlitToBuffer(buf.data(), 80, 60, pitch, k.bpp, k.flip);
    const unsigned char* row0 = buf.data() + (k.flip ? 59 * pitch : 0);
    for (int i = 0; i < 4; ++i) {
      for (int b = 0; b < 3; ++b) EXPECT_EQ(row0[i * k.bpp + b], expect[i][b]) << i << "/" << b;
      if (k.bpp == 4) {
        EXPECT_EQ(row0[i * 4 + 3], 0xFF);
      }
    }
    EXPECT_EQ(row0[80 * k.bpp], 0x55) << "the row's padding is not written";
  }
  // Nothing for a null buffer, 2 bytes per pixel, or empty sizes; sizes
  // past the backing are cut to it.
  std::vector<unsigned char> big(size_t(300) * 4 * 200, 0x55);
  c.BlitToBuffer(nullptr, 80, 60, 320, 4, false);
  c.BlitToBuffer(big.data(), 80, 60, 320, 2, false);
  c.BlitToBuffer(big.data(), 0, 60, 320, 4, false);
  c.BlitToBuffer(big.data(), 80, -1, 320, 4, false);
  EXPECT_EQ(big[0], 0x55);
  c.BlitToBuffer(big.data(), 300, 200, 1200, 4, false);
  EXPECT_EQ(big[3], 0xFF);
  EXPECT_EQ(big[119 * 4 + 3], 0xFF);
  EXPECT_EQ(big[120 * 4 + 3], 0x55) << "no column past the backing";
  EXPECT_EQ(big[size_t(90) * 1200 + 3], 0x55) << "no row past the backing";
}

TEST_F(CanvasOutputTest, SevenArgumentBlit2DCClipsToTheBitmap) {
  VBitmap b(6, 4, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) b[y][x] = VPixel::FromRaw(WORD(0x100 * (y + 1) + x + 1));
  struct Case {
    int x, y, xSrc, ySrc, w, h;
    int sentX0, sentY0, sentW, sentH;  // source rectangle that arrives
  };
  const Case cases[] = {
      {2, 2, 0, 0, 6, 4, 0, 0, 6, 4},     {2, 2, 4, 2, 10, 10, 4, 2, 2, 2},  {2, 2, -2, -1, 4, 3, 0, 0, 2, 2},
      {2, 2, 6, 0, 3, 3, 0, 0, 0, 0},     {2, 2, 0, 4, 3, 3, 0, 0, 0, 0},    {2, 2, -5, 0, 5, 3, 0, 0, 0, 0},
      {2, 2, 1, 1, 0, 2, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.xSrc << "," << k.ySrc << " " << k.w << "x" << k.h);
    DcPtr dc(zarns::CreateMemoryDC(16, 12, 16));
    EXPECT_EQ(b.Blit2DC(dc.get(), k.x, k.y, k.xSrc, k.ySrc, k.w, k.h), 0u);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x) {
        const int sx = x - k.x + k.xSrc, sy = y - k.y + k.ySrc;
        const bool in = sx >= k.sentX0 && sy >= k.sentY0 && sx < k.sentX0 + k.sentW && sy < k.sentY0 + k.sentH;
        ASSERT_EQ(DcAt(dc.get(), x, y), in ? WORD(b[sy][sx]) : 0) << x << "," << y;
      }
  }
  VBitmap none;
  EXPECT_EQ(none.Blit2DC(nullptr, 0, 0, 0, 0, 1, 1), 0u);
  EXPECT_EQ(b.Blit2DC(nullptr, 0, 0, 0, 0, 1, 1), gBLT);
}

// Tick source for pacing: every read moves the clock on by 1 ms.
std::atomic<DWORD> g_tick{0};
DWORD AdvancingTick() { return g_tick.fetch_add(1) + 1; }

class PacingTest : public CanvasOutputTest {
 protected:
  void SetUp() override {
    CanvasOutputTest::SetUp();
    g_tick = 100000;
    zarns::SetTickSource(AdvancingTick);
  }
  void TearDown() override {
    zarns::SetTickSource(nullptr);
    CanvasOutputTest::TearDown();
  }
};

TEST_F(PacingTest, SleepFrameCarriesHalfTheLatenessSaturated) {
  struct Case {
    int clockAtEntry;  // tenths of a millisecond, as the first read will see it
    int latenessBefore;
    std::int16_t latenessAfter;
    int clockAfter;  // the next read after SleepFrame
  };
  // Period 333. Each tick read adds 10 tenths, Reset's read included.
  const Case cases[] = {
      {360, 0, 13, 27 + 10},         // late 27: the clock restarts at late
      {20, 10, -1, -3 + 10},         // waits until 330 (>= 323), late -3
      {15000, 0, 7333, 0 + 10},      // over a second late: restarts at 0
      {70000, 0, 32767, 0 + 10},     // 7 s: saturated, not wrapped
      {-5000, -32768, 16388, 0},     // waits until 33110 (>= 333 + 32768), late 32777
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.clockAtEntry);
    VCanvas c(80, 60);
    c.Reset(30);
    ASSERT_EQ(c.FramePeriod(), 333);
    c.Laptop(true);
    c.State()->lateness = std::int16_t(k.latenessBefore);
    // Reset reads once; the next read (the first in SleepFrame) is 10 later.
    c.Timer().Reset(-(k.clockAtEntry - 10));
    c.SleepFrame();
    EXPECT_EQ(c.State()->lateness, k.latenessAfter);
    if (k.clockAfter) {
      EXPECT_EQ(std::int32_t(c.Timer().GetTime()), k.clockAfter);
    }
  }
  // No period, no pacing: the clock is not even read.
  VCanvas idle(80, 60);
  const DWORD before = g_tick;
  idle.SleepFrame();
  EXPECT_EQ(g_tick.load(), before);
}

TEST_F(CanvasOutputTest, NestedCanvasRecordsItsDirtyBlocksAndItsArea) {
  VCanvas outer(200, 150);
  VCanvas src(80, 60);  // 3 x 3 blocks
  VBitmap dot(4, 4, 0);
  dot.Clear(VPixel::FromRaw(0xF800));
  // Frame 1 of both, so nothing is left marked from construction.
  src.Clear(VPixel::FromRaw(0x001F));
  src.Update();
  src.NextFrame();
  outer.Clear(VPixel::FromRaw(0));
  outer.Update();
  outer.NextFrame();

  src.ViewPort(45, 5);  // block (0, 1) only
  src.Draw(dot, 0);
  src.Clear(VPixel::FromRaw(0x001F));
  src.SetUserData(0);
  outer.UnChange();
  outer.ViewPort(50, 40);
  EXPECT_EQ(outer.Draw(outer, 0), eERR);
  EXPECT_EQ(outer.Draw(src, 0), 0u);
  // src's frame ended, the pen is back, src's area is declared opaque.
  EXPECT_EQ(src.Block(0, 1).head, nullptr);
  EXPECT_EQ(src.Block(0, 1).prevCount, 2);
  EXPECT_EQ(outer.GetX(), 50);
  ASSERT_NE(outer.State()->overlays, nullptr);
  EXPECT_EQ(outer.State()->overlays->rect.x, 50);
  EXPECT_EQ(outer.State()->overlays->rect.y, 40);
  EXPECT_EQ(outer.State()->overlays->rect.w, 80);
  EXPECT_EQ(outer.State()->overlays->rect.h, 60);
  EXPECT_EQ(outer.State()->overlays->next, nullptr);
  // Only the outer blocks that src's dirty block lands in (view (90..129,
  // 40..69)) are forced; the mode is left as the last block set it.
  for (int i = 0; i < outer.Rows(); ++i)
    for (int j = 0; j < outer.Cols(); ++j) {
      const bool hit = (i == 1 || i == 2) && (j == 2 || j == 3);
      EXPECT_EQ(outer.Block(i, j).prevCount == 0, hit) << i << "," << j;
    }
  EXPECT_EQ(outer.GetChangeMode(), VCanvas::kUnChange);
  outer.Clear(VPixel::FromRaw(0));
  outer.Update();
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 80; ++x) {
      const bool red = x >= 45 && x < 49 && y >= 5 && y < 9;
      ASSERT_EQ(WORD(outer[40 + y][50 + x]), red ? 0xF800 : 0x001F) << x << "," << y;
    }
  outer.NextFrame();

  // A moved source is recorded as up to four views, and the outer canvas
  // turns to Change.
  src.MoveTo(-13, 17);
  src.Clear(VPixel::FromRaw(0x001F));
  outer.UnChange();
  outer.ViewPort(0, 0);
  outer.Draw(src, 3);
  EXPECT_EQ(outer.GetChangeMode(), VCanvas::kChange);
  EXPECT_EQ(outer.State()->overlays, nullptr) << "only style 0 declares the area opaque";
  int views = 0;
  for (int i = 0; i < outer.Rows(); ++i)
    for (int j = 0; j < outer.Cols(); ++j)
      for (const VCanvasNode* n = outer.Block(i, j).head; n; n = n->next) ++views;
  EXPECT_GE(views, 4);  // four pieces, each reaching at least one block
}

TEST_F(CanvasOutputTest, NestedCanvasMatchesItsOwnOutputWhenScrolled) {
  VCanvas outer(160, 120);
  VCanvas src(100, 70);
  World world = World::Make(12, 44);
  DcPtr dc(zarns::CreateMemoryDC(160, 120, 16));
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(frame);
    const int wx = frame * 37 - 40, wy = frame * 23 - 20;
    src.MoveTo(wx, wy);
    src.UnChange();
    world.Record(src);
    outer.MoveTo(0, 0);
    outer.UnChange();
    outer.ViewPort(30, 20);
    outer.Draw(src, 0);
    outer.UnChange();
    outer.Clear(VPixel::FromRaw(0));
    outer.Blit2DC(dc.get(), 0, 0);
    const VBitmap ref = world.Reference(wx, wy, 100, 70);
    for (int y = 0; y < 70; ++y)
      for (int x = 0; x < 100; ++x) ASSERT_EQ(DcAt(dc.get(), 30 + x, 20 + y), WORD(ref[y][x])) << x << "," << y;
    EXPECT_EQ(DcAt(dc.get(), 29, 20), 0);
    EXPECT_EQ(DcAt(dc.get(), 130, 89), 0);
  }
}

}  // namespace

namespace {

using zarns::test::g_victim;
using zarns::test::ReleaseVictim;

// The update checks a source once for all its blocks, and again after
// anything that could have released it: a source the registry does not hold
// is refused in every block (one logged check, naming the wrapper), and one
// released by a routine halfway through is refused in the blocks after.
TEST_F(CanvasOutputTest, SourcesAreCheckedOnceAndAgainWhereTheyCouldHaveDied) {
  zarns::test::FakeClock clock;
  VCanvas c(120, 60);  // 4 x 3 blocks of 40 x 30
  VBitmap victim(120, 30, 0), trigger(10, 10, 0);
  victim.Clear(VPixel::FromRaw(0x5555));
  g_victim = &victim;
  alignas(8) static std::uint8_t loose[160 * 40 + 8];
  VBitmap gone(80, 40, loose, 0);
  gone.Clear(VPixel::FromRaw(0x1234));
  VBitmap::RegisterDrawFunc(&ReleaseVictim, 6);

  c.ViewPort(0, 0);
  c.Draw(victim, 0);  // blocks (0, 0) to (0, 2)
  c.ViewPort(45, 5);
  c.Draw(trigger, 6);  // block (0, 1), replayed there before the victim
  c.ViewPort(0, 30);
  c.Draw(gone, 0);  // blocks (1, 0) to (2, 1)
  c.Clear(VPixel::FromRaw(0));
  c.Update();
  VBitmap::RegisterDrawFunc(nullptr, 6);

  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 160; ++x) {
      const WORD want = y < 30 && x < 40 ? 0x5555 : 0;
      ASSERT_EQ(WORD(c[y][x]), want) << x << "," << y;
    }
  const auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("Check Ptr: Ptr[", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1], "invalid ptr.  file(.\\blit) func(safe_blit16)");
}

}  // namespace
