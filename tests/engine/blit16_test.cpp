#include "engine/blit16.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/checkptr_internal.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "zarns/bitmap.h"
#include "zarns/checkptr.h"

namespace {

std::uintptr_t W(const void* record) { return reinterpret_cast<std::uintptr_t>(record); }
std::uintptr_t W(const VBitmap& b) { return W(b.GetBmpStruct()); }

// Reference rules written from the formulas, independently of the library's
// pixel helpers: additive and subtract as the three saturating 16-bit
// operations, trans green and blue as the floor mix.
std::uint32_t SatAdd16(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t v = (a & 0xFFFF) + (b & 0xFFFF);
  return v > 0xFFFF ? 0xFFFF : v;
}
std::uint32_t SatSub16(std::uint32_t a, std::uint32_t b) {
  a &= 0xFFFF;
  b &= 0xFFFF;
  return a >= b ? a - b : 0;
}
WORD RefAdditive(WORD s, WORD d) {
  return WORD((SatAdd16(s, d) & 0xF800) | ((SatAdd16(s << 5, d << 5) >> 5) & 0x07E0) |
              ((SatAdd16(s << 11, d << 11) >> 11) & 0x1F));
}
WORD RefSubtract(WORD s, WORD d) {
  return WORD((SatSub16(d, s) & 0xF800) | ((SatSub16(d << 5, s << 5) >> 5) & 0x07E0) |
              ((SatSub16(d << 11, s << 11) >> 11) & 0x1F));
}
int FloorDiv32(int v) { return v >= 0 ? v / 32 : -((-v + 31) / 32); }
WORD RefTrans(WORD s, WORD d, int level) {
  if (level > 256) level = 256;
  const int t = ((256 - level) & 0xFFFF) >> 3;
  const int red = int(((((unsigned(d >> 5) - unsigned(s >> 5)) * unsigned(t)) + s) & 0xFFFF) >> 11);
  const int gs = (s >> 5) & 63, gd = (d >> 5) & 63, bs = s & 31, bd = d & 31;
  const int g = gs + FloorDiv32((gd - gs) * t);
  const int b = bs + FloorDiv32((bd - bs) * t);
  return WORD((red << 11) | (g << 5) | b);
}
WORD RefGray(WORD s) {
  const int v = ((s >> 11) * 19660 >> 16) + (((s >> 5) & 63) * 19660 >> 16) + ((s & 31) * 6553 >> 16);
  return WORD((v << 11) | (v << 6) | v);
}
WORD RefHighlight(WORD s, int percent) {
  const std::int64_t f = std::int64_t(percent) * 8192 / 100;
  auto ch = [&](std::int64_t c, int scale) { return int(std::min<std::int64_t>(255, c * scale * f / 65536)); };
  const int r8 = ch(s >> 11, 64), g8 = ch((s >> 5) & 63, 32), b8 = ch(s & 31, 64);
  return WORD(((r8 >> 3) << 11) | ((g8 >> 2) << 5) | (b8 >> 3));
}

struct StyleCase {
  const char* name;
  DWORD style;
  DrawRoutine kernel;
  // Expected destination pixel for source s over destination d with the
  // source's userData p.
  WORD (*expect)(WORD s, WORD d, DWORD p);
};

const StyleCase kStyles[] = {
    {"blit", 0, blit16_kernel, [](WORD s, WORD, DWORD) { return s; }},
    {"additive", 1, additive_blit16_kernel, [](WORD s, WORD d, DWORD) { return RefAdditive(s, d); }},
    {"subtract", 2, subtract_blit16_kernel, [](WORD s, WORD d, DWORD) { return RefSubtract(s, d); }},
    {"trans", 3, trans_blit16_kernel, [](WORD s, WORD d, DWORD p) { return RefTrans(s, d, int(p & 0xFFFF)); }},
    {"mask", 4, mask_blit16_kernel, [](WORD s, WORD d, DWORD) { return s == kColorKey ? d : s; }},
    {"mask trans", 7, mask_trans_blit16_kernel,
     [](WORD s, WORD d, DWORD p) { return s == kColorKey ? d : RefTrans(s, d, int(p & 0xFFFF)); }},
    {"mask depth", 15, mask_depth_blit16_kernel, [](WORD s, WORD, DWORD) { return s; }},
    {"as gray", 16, blit16_as_gray_kernel, [](WORD s, WORD, DWORD) { return RefGray(s); }},
    {"as highlight", 17, blit16_as_highlight_kernel,
     [](WORD s, WORD, DWORD p) { return RefHighlight(s, int(p & 0xFF)); }},
    {"as green", 18, blit16_as_green_kernel, [](WORD s, WORD, DWORD) { return WORD(s & 0x07E0); }},
};

// One source pixel onto one destination pixel through the style table.
WORD DrawOne(DWORD style, WORD s, WORD d, DWORD param = 0) {
  VBitmap src(1, 1, 0), dst(1, 1, 0);
  src[0][0] = VPixel::FromRaw(s);
  dst[0][0] = VPixel::FromRaw(d);
  src.SetUserData(param);
  EXPECT_EQ(dst.Draw(src, style), 0u);
  return dst[0][0];
}

class Blit16Test : public ::testing::Test {
 protected:
  void SetUp() override { zarns::ResetCheckPtrTableForTest(); }
  void TearDown() override { zarns::ResetCheckPtrTableForTest(); }
  zarns::test::LogCapture log;
};

TEST_F(Blit16Test, SinglePixelRules) {
  struct Case {
    DWORD style;
    WORD s, d;
    DWORD param;
    WORD expected;
  } cases[] = {
      {1, 0x001F, 0x0001, 0, 0x003F},    // blue carries into green
      {1, 0x07E0, 0x0020, 0, 0x0FE0},    // green saturates and carries into red
      {1, 0x07FF, 0x0001, 0, 0x0FFF},    // carry chain blue -> green -> red, blue saturated
      {1, 0xFFFF, 0x1234, 0, 0xFFFF},
      {1, 0xF800, 0x0800, 0, 0xF800},    // red saturates alone
      {2, 0x0001, 0x0020, 0, 0x0000},    // blue borrow takes green's 1
      {2, 0x0020, 0x0800, 0, 0x0000},    // green borrow takes red's 1
      {2, 0x0000, 0xBEEF, 0, 0xBEEF},
      {2, 0x0800, 0x07FF, 0, 0x07FF},    // red floored at 0, the others kept
      {3, 0x0000, 0xFFFF, 128, 0x7BEF},  // red 15, green 31, blue 15
      {3, 0x07FF, 0x0800, 128, 0x0BEF},  // cross bits raise red (a per-channel mix gives 0x03EF)
      {3, 0x1234, 0xFEDC, 0, 0xFEDC},
      {3, 0x1234, 0xFEDC, 249, 0x1234},
      {3, 0x1234, 0xFEDC, 255, 0x1234},
      {3, 0x1234, 0xFEDC, 256, 0x1234},
      {3, 0x1234, 0xFEDC, 257, 0x1234},  // levels above 256 draw as 256
      {3, 0x1234, 0xFEDC, 0xFFFF, 0x1234},
      {3, 0x1234, 0xFEDC, 0x10000, 0xFEDC},  // only the low 16 bits are the level
      {4, 0xF81F, 0x5555, 0, 0x5555},
      {4, 0xF81E, 0x5555, 0, 0xF81E},
      {7, 0xF81F, 0x5555, 256, 0x5555},
      {7, 0x0000, 0xFFFF, 128, 0x7BEF},
      {0, 0xF81F, 0x5555, 0, 0xF81F},
      {15, 0xF81F, 0x5555, 0, 0xF81F},
      {16, 0xFFFF, 0x5555, 0, 0xF79E},
      {16, 0xF81F, 0x5555, 0, 0x630C},
      {16, 0x0000, 0x5555, 0, 0x0000},
      {17, 0x8410, 0, 200, 0xFFFF},
      {17, 0x8410, 0, 50, 0x4208},
      {17, 0x8410, 0, 100 + 256, 0x8410},  // only the low 8 bits are the percentage
      {17, 0xABCD, 0, 100, 0xABCD},
      {17, 0xABCD, 0, 0, 0x0000},
      {18, 0xABCD, 0x5555, 0, 0x03C0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DrawOne(c.style, c.s, c.d, c.param), c.expected)
        << "style " << c.style << " S " << std::hex << c.s << " D " << c.d << " param " << std::dec << c.param;
  }
}

// Every source value against destinations of edge and random values, one
// kernel call per 256 x 256 block of pixels; trans at every level 0..256,
// highlight at every percentage.
TEST_F(Blit16Test, EveryStyleMatchesItsFormulaOverAllSources) {
  VBitmap src(256, 256, 0), dst(256, 256, 0);
  for (int i = 0; i < 65536; ++i) src[i >> 8][i & 255] = VPixel::FromRaw(WORD(i));
  std::mt19937 rng(1234);
  const WORD fixed[] = {0x0000, 0xFFFF, 0xF81F, 0x07E0, 0x0821, 0x001F, 0xF800, 0x7BEF, 0x8410};
  for (const StyleCase& sc : kStyles) {
    std::vector<DWORD> params = {0};
    if (sc.style == 3 || sc.style == 7)
      for (DWORD l = 1; l <= 257; ++l) params.push_back(l);
    if (sc.style == 17)
      for (DWORD b = 1; b <= 255; ++b) params.push_back(b);
    const int rounds = params.size() > 1 ? 1 : int(std::size(fixed)) + 4;
    for (DWORD p : params) {
      for (int round = 0; round < rounds; ++round) {
        std::vector<WORD> before(65536);
        for (int i = 0; i < 65536; ++i)
          before[i] = round < int(std::size(fixed)) && params.size() == 1 ? fixed[round] : WORD(rng());
        for (int i = 0; i < 65536; ++i) dst[i >> 8][i & 255] = VPixel::FromRaw(before[i]);
        src.SetUserData(p);
        ASSERT_EQ(sc.kernel(W(dst), W(src)), 0u);
        for (int i = 0; i < 65536; ++i) {
          const WORD expected = sc.expect(WORD(i), before[i], p);
          if (WORD(dst[i >> 8][i & 255]) != expected) {
            FAIL() << sc.name << " param " << p << " S " << std::hex << i << " D " << before[i] << " got "
                   << WORD(dst[i >> 8][i & 255]) << " want " << expected;
          }
        }
      }
    }
  }
}

// Results do not depend on where a row starts or how long it is (every
// length of the short-row copies and of the groups of eight and four).
TEST_F(Blit16Test, ResultsDoNotDependOnRowStartOrWidth) {
  std::mt19937 rng(99);
  constexpr int kW = 48, kN = 3 * kW;
  VBitmap src(kW, 3, 0), dst(kW, 3, 0);
  const int widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 20, 24, 31, 32, 33, 40};
  for (const StyleCase& sc : kStyles) {
    for (int width : widths) {
      for (int start = 0; start <= 3; ++start) {
        std::vector<WORD> s(kN), d(kN);
        for (int i = 0; i < kN; ++i) {
          s[i] = (rng() & 7) == 0 ? kColorKey : WORD(rng());
          d[i] = WORD(rng());
          src[i / kW][i % kW] = VPixel::FromRaw(s[i]);
          dst[i / kW][i % kW] = VPixel::FromRaw(d[i]);
        }
        const DWORD p = rng() % 300;
        VBitmap view(src, start, 0, width, 3);
        view.SetUserData(p);
        view.GetBmpStruct()->x = 0;
        dst.GetBmpStruct()->x = start + 1;  // and land one column further right
        ASSERT_EQ(sc.kernel(W(dst), W(view)), 0u);
        for (int i = 0; i < kN; ++i) {
          const int x = i % kW;
          const int sx = x - 1;  // source column under x
          const bool covered = sx >= start && sx < start + width;
          const WORD expected = covered ? sc.expect(s[(i / kW) * kW + sx], d[i], p) : d[i];
          ASSERT_EQ(WORD(dst[i / kW][x]), expected) << sc.name << " width " << width << " start " << start;
        }
      }
    }
  }
}

// A bitmap copied onto itself one pixel left or right moves each row as
// memmove would, whatever the row length: every length the inline short-row
// copies take (up to 64 pixels) and a few the library call takes.
TEST_F(Blit16Test, CopyOntoItselfMovesRowsLikeMemmove) {
  std::mt19937 rng(5);
  for (int width = 1; width <= 72; ++width) {
    for (int shift : {-1, 1}) {
      VBitmap b(width + 1, 2, 0);
      std::vector<WORD> row(size_t(width) + 1);
      for (auto& v : row) v = WORD(rng());
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x <= width; ++x) b[y][x] = VPixel::FromRaw(row[size_t(x)]);
      VBitmap view(b, shift < 0 ? 1 : 0, 0, width, 2);
      view.GetBmpStruct()->x = 0;
      b.GetBmpStruct()->x = shift < 0 ? 0 : 1;
      b.GetBmpStruct()->y = 0;
      ASSERT_EQ(blit16_kernel(W(b), W(view)), 0u);
      std::vector<WORD> expected = row;
      std::memmove(expected.data() + (shift < 0 ? 0 : 1), row.data() + (shift < 0 ? 1 : 0), size_t(width) * 2);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x <= width; ++x)
          ASSERT_EQ(WORD(b[y][x]), expected[size_t(x)]) << "width " << width << " shift " << shift;
    }
  }
}

// A 7 x 5 source placed in, across and beyond every edge of a 20 x 20
// destination whose whole block (row pads and spare bytes too) holds a
// canary: only the overlap changes, in every style.
TEST_F(Blit16Test, ClippingTouchesOnlyTheOverlap) {
  struct Pen {
    int x, y;
  } pens[] = {{6, 7},   {-3, 5},  {16, 5},  {5, -2},  {5, 17},   {-4, -3},  {17, -3},
              {-4, 18}, {17, 18}, {20, 0},  {-7, 0},  {0, 20},   {0, -5},   {19, 19},
              {-6, -4}, {0, 0},   {13, 15}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}};
  VBitmap dst(20, 20, 0), src(7, 5, 0);
  const VBmpStruct* d = dst.GetBmpStruct();
  const int blockBytes = d->pitch * 20 + 7;
  auto* bytes = static_cast<std::uint8_t*>(d->bits);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) src[y][x] = VPixel::FromRaw(WORD(0x0841 * (y + 1) + x));
  for (const StyleCase& sc : kStyles) {
    for (const Pen& pen : pens) {
      std::memset(bytes, 0xA5, size_t(blockBytes));
      dst(pen.x, pen.y);
      src.SetUserData(100);
      ASSERT_EQ(sc.kernel(W(dst), W(src)), 0u);
      for (int i = 0; i < blockBytes; ++i) {
        const int y = i / d->pitch, x = (i % d->pitch) / 2;
        const std::int64_t sx = std::int64_t(x) - pen.x, sy = std::int64_t(y) - pen.y;
        const bool overlap = y < 20 && x < 20 && sx >= 0 && sx < 7 && sy >= 0 && sy < 5;
        if (!overlap) {
          ASSERT_EQ(bytes[i], 0xA5) << sc.name << " pen " << pen.x << "," << pen.y << " byte " << i;
        } else if (i % 2 == 0) {
          const WORD got = dst[y][x];
          ASSERT_EQ(got, sc.expect(src[int(sy)][int(sx)], 0xA5A5, 100))
              << sc.name << " pen " << pen.x << "," << pen.y << " at " << x << "," << y;
        }
      }
    }
  }
  // A destination of width or height 0 is never written.
  std::memset(bytes, 0xA5, size_t(blockBytes));
  dst(0, 0);
  for (int dim = 0; dim < 2; ++dim) {
    VBmpStruct zero = *d;
    (dim ? zero.h : zero.w) = 0;
    for (const StyleCase& sc : kStyles) EXPECT_EQ(sc.kernel(W(&zero), W(src)), 0u);
    EXPECT_EQ(clear16_kernel(W(&zero), 0x1234), 0u);
  }
  for (int i = 0; i < blockBytes; ++i) ASSERT_EQ(bytes[i], 0xA5);
}

// The fill on views of every width up to three vectors, at even and odd
// addresses: every pixel of the view takes the colour, nothing around it
// changes.
TEST_F(Blit16Test, ClearFillsTheViewAndNothingElse) {
  alignas(16) std::uint8_t bytes[4 * 64];
  for (int w = 1; w <= 26; ++w) {
    for (int offset : {0, 1, 2, 6}) {
      SCOPED_TRACE(::testing::Message() << w << " wide at +" << offset);
      std::memset(bytes, 0xA5, sizeof bytes);
      VBmpStruct r{};
      r.w = w;
      r.h = 3;
      r.pitch = 64;
      r.bits = bytes + 8 + offset;
      EXPECT_EQ(clear16_kernel(W(&r), 0x00012B3Cu), 0u);
      for (int i = 0; i < int(sizeof bytes); ++i) {
        const int at = i - 8 - offset, row = at >= 0 ? at / 64 : -1, col = at - 64 * row;
        const bool inside = at >= 0 && row < 3 && col < 2 * w;
        ASSERT_EQ(bytes[i], inside ? (col % 2 ? 0x2B : 0x3C) : 0xA5) << i;
      }
    }
  }
}

// Hand-made source records of non-positive width or height draw nothing.
TEST_F(Blit16Test, NonPositiveSourceSizesDrawNothing) {
  VBitmap dst(8, 8, 0), src(4, 4, 0);
  dst.Clear(VPixel::FromRaw(0x1111));
  src.Clear(VPixel::FromRaw(0x2222));
  const int sizes[][2] = {{-3, 4}, {4, -3}, {0, 4}, {4, 0}, {INT_MIN, INT_MIN}};
  for (auto& wh : sizes) {
    VBmpStruct r = *src.GetBmpStruct();
    r.w = wh[0];
    r.h = wh[1];
    for (const StyleCase& sc : kStyles) EXPECT_EQ(sc.kernel(W(dst), W(&r)), 0u);
    EXPECT_EQ(back_blit16_kernel(W(dst), W(&r)), 0u);
  }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(WORD(dst[y][x]), 0x1111);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) ASSERT_EQ(WORD(src[y][x]), 0x2222);
}

TEST_F(Blit16Test, BackCopiesTheDestinationIntoTheSourceOverlap) {
  VBitmap dst(10, 8, 0), src(6, 5, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x) dst[y][x] = VPixel::FromRaw(WORD(0x100 * y + x));
  src.Clear(VPixel::FromRaw(0xEEEE));
  const auto* d = dst.GetBmpStruct();
  std::vector<std::uint8_t> dstBefore(static_cast<std::uint8_t*>(d->bits),
                                      static_cast<std::uint8_t*>(d->bits) + d->pitch * 8 + 7);
  dst(7, -2);  // source columns 0..2 over destination 7..9, rows 2..4 over 0..2
  EXPECT_EQ(dst.Draw(src, 5), 0u);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      const bool overlap = x < 3 && y >= 2;
      ASSERT_EQ(WORD(src[y][x]), overlap ? WORD(0x100 * (y - 2) + x + 7) : 0xEEEE) << x << "," << y;
    }
  EXPECT_EQ(std::memcmp(dstBefore.data(), d->bits, dstBefore.size()), 0) << "the destination stays";
}

// A source the registry does not know draws nothing in any style; the log
// holds one failed-check line and one line naming the first wrapper.
TEST_F(Blit16Test, UnregisteredSourceIsRefusedAndLoggedOnce) {
  zarns::test::FakeClock clock;
  alignas(8) std::uint8_t mem[16 * 4 + 7] = {};
  VBitmap src(4, 4, mem, 0), dst(6, 6, 0);
  dst.Clear(VPixel::FromRaw(0x4321));
  std::vector<DWORD> styles = {3};  // first, so it is the one named
  for (const StyleCase& sc : kStyles)
    if (sc.style != 3) styles.push_back(sc.style);
  styles.push_back(5);
  for (DWORD style : styles) EXPECT_EQ(dst.Draw(src, style), 0u) << style;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(WORD(dst[y][x]), 0x4321);
  const auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("Check Ptr: Ptr[", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1], "invalid ptr.  file(.\\blit) func(safe_trans_blit16)");

  // It can be drawn on.
  VBitmap registered(2, 2, 0);
  registered.Clear(VPixel::FromRaw(0x0F0F));
  EXPECT_EQ(src.Draw(registered, 0), 0u);
  EXPECT_EQ(WORD(src[1][1]), 0x0F0F);
}

TEST_F(Blit16Test, EachWrapperNamesItself) {
  zarns::test::FakeClock clock;
  alignas(8) std::uint8_t mem[32] = {};
  VBitmap src(2, 2, mem, 0), dst(4, 4, 0);
  const std::pair<DWORD, const char*> names[] = {
      {0, "safe_blit16"},          {1, "safe_additive_blit16"},     {2, "safe_subtract_blit16"},
      {3, "safe_trans_blit16"},    {4, "safe_mask_blit16"},         {5, "safe_back_blit16"},
      {7, "safe_mask_trans_blit16"}, {15, "safe_mask_depth_blit16"}, {16, "safe_blit16_as_gray"},
      {17, "safe_blit16_as_highlight"}, {18, "safe_blit16_as_green"}};
  for (auto& [style, name] : names) {
    clock.Advance(1001);
    const size_t before = log.Messages().size();
    EXPECT_EQ(dst.Draw(src, style), 0u);
    const auto messages = log.Messages();
    ASSERT_EQ(messages.size(), before + 2) << name;
    EXPECT_EQ(messages.back(), std::string("invalid ptr.  file(.\\blit) func(") + name + ")");
  }
}

// 8-bit bitmaps are never drawn into and never read as 16-bit pixels, in any
// style or by the clear routine; nothing is logged for an 8-bit source.
TEST_F(Blit16Test, PalettedBitmapsAreNeitherDrawnIntoNorRead) {
  VBitmap pal(6, 3, 1), plain(6, 3, 0);
  auto* pbits = static_cast<std::uint8_t*>(pal.GetBmpStruct()->bits);
  const int pbytes = pal.GetBmpStruct()->pitch * 3 + 3;
  std::memset(pbits, 0x5A, size_t(pbytes));
  plain.Clear(VPixel::FromRaw(0x7777));
  VBitmap small(2, 2, 1);  // passes the size check as 16-bit; still refused
  for (const StyleCase& sc : kStyles) {
    EXPECT_EQ(pal.Draw(plain, sc.style), 0u);
    EXPECT_EQ(plain.Draw(pal, sc.style), 0u);
    EXPECT_EQ(plain.Draw(small, sc.style), 0u);
  }
  EXPECT_EQ(plain.Draw(pal, 5), 0u);
  EXPECT_EQ(pal.Draw(plain, 5), 0u);
  EXPECT_EQ(clear16_kernel(W(pal), 0x1234), 0u);
  for (int i = 0; i < pbytes; ++i) ASSERT_EQ(pbits[i], 0x5A);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(WORD(plain[y][x]), 0x7777);
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
