/*
 * Checks the effect draw routines (gray, green and the blend-factor opengl routine) and the plain
 * blits, which apply one per-pixel rule to every pixel. Hand-traced worked values pin single
 * pixels on three paths: a lone head pixel, a group of four, and a group whose other three lanes
 * are transparent. Scalar reference rules, run through ReferenceDraw's own clipping and head/group
 * split, are compared with each routine over seeded random sprites, pens and clips, once with the
 * SSE2 group steps and once with the scalar ones. Other tests cover edge results, rows without
 * alpha, 8-bit targets, agreement with the mode routines' head paths, and the style-table
 * wrappers' registry checks.
 */
#include "sprite/effect_blits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sprite/itbmp_blit.h"
#include "sprite_fixture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "zarns/itbmp.h"
#include "zarns/records.h"
#include "zarns/result_codes.h"

namespace {


using zarns::test::BuildSprite;
using zarns::test::GuardedDest;
using zarns::test::RunSpec;

// ---------------------------------------------------------------------------
// Worked values. Each case draws one pixel as a head pixel (a run of one), as
// a pixel of a group of four equal pixels, and as the first pixel of a mixed
// group whose other three pixels are transparent.

enum Path { kHead, kGroup, kMixed };
// Label for a path in failure messages.
const char* PathName(Path p) { return p == kHead ? "head" : p == kGroup ? "group" : "mixed group"; }

// Draws one pixel of src at level onto a 4 x 1 target filled with dst and returns the new value of
// its first pixel. kHead builds a run of one, so the whole visible span is a head (1 % 4 = 1).
// kGroup builds four equal pixels, which form a single group (4 % 4 = 0 heads). kMixed builds a
// group whose lanes 1..3 are level 0. When others is given, it receives pixels 1..3, which checks
// what the group path writes for transparent lanes.
std::uint16_t DrawOne(DrawRoutine routine, DWORD userData, std::uint16_t dst, std::uint16_t src, int level, Path path,
                      std::vector<std::uint16_t>* others = nullptr) {
  VItbmp sprite;
  RunSpec run;
  if (path == kHead) run = RunSpec{0, {std::uint8_t(level)}, {src}};
  if (path == kGroup) run = RunSpec{0, std::vector<std::uint8_t>(4, std::uint8_t(level)), std::vector<std::uint16_t>(4, src)};
  if (path == kMixed) run = RunSpec{0, {std::uint8_t(level), 0, 0, 0}, {src, 0, 0, 0}};
  BuildSprite(sprite, int(run.levels.size()), {run});
  sprite.SetUserData(userData);
  GuardedDest t(4, 1, dst);
  EXPECT_EQ(t.Draw(routine, sprite), 0u);
  // Every draw must leave the guard words around the target intact.
  EXPECT_TRUE(t.GuardsIntact());
  if (others) *others = {t.at(1, 0), t.at(2, 0), t.at(3, 0)};
  return t.at(0, 0);
}

// One hand-traced case: a routine and its user data, the destination and source pixels, the level,
// the paths it applies to, and the expected pixel.
struct Worked {
  const char* what;
  DrawRoutine routine;
  DWORD userData;
  std::uint16_t dst, src;
  int level;
  std::vector<Path> paths;
  std::uint16_t expected;
};

TEST(SpriteEffectModes, WorkedValues) {
  const std::vector<Path> all = {kHead, kGroup, kMixed};
  // Example for "gray black at 16 over white", head path: Alpha8(16) = 135, so keep = 120. Red is
  // 248 * 120 / 255 = 116, giving 14 after packing; green is 252 * 120 / 255 = 118, giving 29; the
  // grey is 0. The packed result is 0x73AE. On the group path Weaken gives 15, 31, 15, which is
  // 0x7BEF.
  const Worked cases[] = {
      // Gray: 8-bit grey in head pixels, 5-bit grey (green doubled) in groups.
      {"gray opaque white", itbmp_gray_blit, 0, 0x1234, 0xFFFF, 32, {kHead}, 0xFFDF},
      {"gray opaque white", itbmp_gray_blit, 0, 0x1234, 0xFFFF, 32, {kGroup, kMixed}, 0xF79E},
      {"gray integer grey of 0x0061", itbmp_gray_blit, 0, 0x0000, 0x0061, 32, {kHead}, 0x0841},
      {"gray black at 16 over white", itbmp_gray_blit, 0, 0xFFFF, 0x0000, 16, {kHead}, 0x73AE},
      {"gray black at 16 over white", itbmp_gray_blit, 0, 0xFFFF, 0x0000, 16, {kGroup, kMixed}, 0x7BEF},
      {"gray level 31 drops the destination", itbmp_gray_blit, 0, 0xFFFF, 0xFFDF, 31, {kHead}, 0xFFDF},
      {"gray level 31 keeps 1/32 in groups", itbmp_gray_blit, 0, 0xFFFF, 0xFFDF, 31, {kGroup, kMixed}, 0xF7BE},
      {"gray level 0", itbmp_gray_blit, 0, 0x1234, 0x0000, 0, all, 0x1234},
      {"gray ignores user data", itbmp_gray_blit, 0xFFFFFFFF, 0xFFFF, 0x0000, 16, {kHead}, 0x73AE},
      // Green: the source's green field over the scaled destination.
      {"green 0x0400 at 16 over white", itbmp_green_blit, 0, 0xFFFF, 0x0400, 16, all, 0x7FEF},
      {"green opaque white", itbmp_green_blit, 0, 0x1234, 0xFFFF, 32, all, 0x07E0},
      {"green level 0", itbmp_green_blit, 0, 0x1234, 0x0000, 0, all, 0x1234},
      {"green ignores user data", itbmp_green_blit, 0x00131313, 0xFFFF, 0x0400, 16, all, 0x7FEF},
      // Opengl: byte 2 picks the factors, the low 16 bits modulate the source.
      {"opengl mode 0 blacks out", itbmp_opengl_blit, 0x000000FF, 0xFFFF, 0xFFFF, 32, all, 0x0000},
      {"opengl mode 0 blacks out level 0", itbmp_opengl_blit, 0x000000FF, 0xFFFF, 0x0000, 0, all, 0x0000},
      {"opengl mode 16 is mode 0", itbmp_opengl_blit, 0x0010FFFF, 0xFFFF, 0xFFFF, 32, all, 0x0000},
      {"opengl mode 1 keeps", itbmp_opengl_blit, 0x0001FFFF, 0x1234, 0xFFFF, 32, all, 0x1234},
      {"opengl mode 2 level 0", itbmp_opengl_blit, 0x0002FFFF, 0xFFFF, 0x0000, 0, all, 0x0000},
      {"opengl mode 2 level 16", itbmp_opengl_blit, 0x0002FFFF, 0xFFFF, 0x0000, 16, all, 0x7BEF},
      {"opengl mode 2 level 32", itbmp_opengl_blit, 0x0002FFFF, 0x1234, 0x0000, 32, all, 0x1234},
      {"opengl mode 4 white modulation", itbmp_opengl_blit, 0x0004FFFF, 0x1234, 0xFFFF, 32, all, 0xF7DE},
      {"opengl mode 4 modulation 0x00FF", itbmp_opengl_blit, 0x000400FF, 0x1234, 0xFFFF, 32, all, 0x00DE},
      {"opengl mode 5 saturates", itbmp_opengl_blit, 0x0005FFFF, 0xFFFF, 0xFFFF, 32, all, 0xFFFF},
      {"opengl mode 7 black at 16 over white", itbmp_opengl_blit, 0x0007FFFF, 0xFFFF, 0x0000, 16, all, 0x7BEF},
      {"opengl mode 11 one shift", itbmp_opengl_blit, 0x000BFFFF, 0x8800, 0x1000, 2, {kHead}, 0x8000},
      {"opengl mode 11 two shifts", itbmp_opengl_blit, 0x000BFFFF, 0x8800, 0x1000, 2, {kGroup, kMixed}, 0x7800},
      // Plain blits: one rule for every pixel.
      {"trans plain 128 white over black", itbmp_trans_blit_plain, 128, 0x0000, 0xFFFF, 32, all, 0x7BEF},
      {"trans plain 255 copies", itbmp_trans_blit_plain, 255, 0x1234, 0x9ABC, 32, all, 0x9ABC},
      {"trans plain level 0 draws nothing", itbmp_trans_blit_plain, 0, 0x1234, 0xFFFF, 32, all, 0x1234},
      {"trans plain leaves level 31", itbmp_trans_blit_plain, 255, 0x1234, 0xFFDF, 31, all, 0x1234},
      {"alpha plain opaque", itbmp_alpha_blit_plain, 0, 0x1234, 0x9ABC, 32, all, 0x9ABC},
      {"alpha plain level 16", itbmp_alpha_blit_plain, 0, 0xFFFF, 0x0000, 16, all, 0x7BEF},
      {"alpha plain level 0", itbmp_alpha_blit_plain, 0, 0x1234, 0x0000, 0, all, 0x1234},
      {"highlight plain 255 of 128", itbmp_highlight_blit_plain, 255, 0x0000, 0x8410, 32, all, 0xFFFF},
      {"highlight plain level 31 drops", itbmp_highlight_blit_plain, 100, 0xFFFF, 0x0000, 31, all, 0x0000},
      {"highlight plain level 0", itbmp_highlight_blit_plain, 255, 0x1234, 0x0000, 0, all, 0x1234},
      {"gray plain is the head rule", itbmp_gray_blit_plain, 0, 0x1234, 0xFFFF, 32, all, 0xFFDF},
      {"gray plain level 31 drops", itbmp_gray_blit_plain, 0, 0xFFFF, 0x0000, 31, all, 0x0000},
      {"selector 0x39 drops green's low bit", itbmp_selector_blit_plain, 0x3900, 0x1234, 0xFFFF, 32, all, 0xFFDF},
      {"selector 0x1B red from blue", itbmp_selector_blit_plain, 0x1B00, 0x1234, 0x001F, 32, all, 0xF800},
      {"selector 0x1B blue from red", itbmp_selector_blit_plain, 0x1B00, 0x1234, 0xF800, 32, all, 0x001F},
      {"selector 0x1B green from green", itbmp_selector_blit_plain, 0x1B00, 0x1234, 0x07E0, 32, all, 0x07C0},
      {"selector 0xF9 halves red", itbmp_selector_blit_plain, 0xF900, 0x1234, 0xFFFF, 32, all, 0x7FDF},
      {"selector 0x79 halves blue", itbmp_selector_blit_plain, 0x7900, 0x1234, 0xFFFF, 32, all, 0xFFCF},
      {"selector 0xB9 halves green", itbmp_selector_blit_plain, 0xB900, 0x1234, 0xFFFF, 32, all, 0xFBFF},
      {"selector 0 silhouette", itbmp_selector_blit_plain, 0x0000, 0xFFFF, 0x0000, 16, all, 0x7BEF},
      {"selector 0 opaque is black", itbmp_selector_blit_plain, 0x0000, 0xFFFF, 0xFFFF, 32, all, 0x0000},
      {"selector level 0", itbmp_selector_blit_plain, 0x1B00, 0x1234, 0x0000, 0, all, 0x1234},
  };
  // Each case runs on every path it lists, so a rule shared by heads and groups is checked on all
  // three.
  for (const Worked& c : cases) {
    for (Path path : c.paths) {
      std::vector<std::uint16_t> others;
      const std::uint16_t got = DrawOne(c.routine, c.userData, c.dst, c.src, c.level, path, &others);
      EXPECT_EQ(got, c.expected) << c.what << ", " << PathName(path) << ": got 0x" << std::hex << got;
      // Only the opengl routine writes level-0 lanes, since its factors apply even at level 0, so
      // its mixed-group lanes are not expected to stay at dst.
      if (path == kMixed && c.routine != itbmp_opengl_blit) {
        EXPECT_EQ(others, std::vector<std::uint16_t>(3, c.dst)) << c.what << ": transparent lanes of a mixed group";
      }
    }
  }
}

TEST(SpriteEffectModes, OpenglWritesTransparentRunPixelsByDestinationFactor) {
  // Modes whose destination factor is ZERO or SRC_ALPHA paint the level-0
  // pixels of the run black; ONE and ONE_MINUS_SRC_ALPHA leave them.
  for (int m = 0; m < 16; ++m) {
    for (Path path : {kHead, kGroup}) {
      // The source is black and the level is 0, so only the destination factor decides the result.
      // In kPairs the even modes have ZERO or SRC_ALPHA as the destination factor, and both are 0
      // when a = 0.
      const std::uint16_t got = DrawOne(itbmp_opengl_blit, DWORD(m) << 16 | 0xFFFF, 0x5555, 0x0000, 0, path);
      const bool blackens = m % 2 == 0;
      EXPECT_EQ(got, blackens ? 0x0000 : 0x5555) << "mode " << m << ", " << PathName(path);
    }
  }
}

// ---------------------------------------------------------------------------
// Scalar references written from the per-pixel rules, run through a frame of
// their own (per destination pixel) and compared with the routines over random
// sprites, placements and clips.

struct Ref {
  // Returns the new destination pixel; `word` is the group's level word (head pixels: unused).
  std::uint16_t (*pixel)(std::uint16_t d, int a, std::uint16_t s, bool head, std::uint32_t word, DWORD userData);
};

// Channel helpers: the 5- and 6-bit fields are widened by multiplying, not by replicating bits, so
// white becomes 248, 252, 248.
int R5(std::uint16_t p) { return p >> 11; }
int G6(std::uint16_t p) { return (p >> 5) & 63; }
int B5(std::uint16_t p) { return p & 31; }
int R8(std::uint16_t p) { return R5(p) * 8; }
int G8(std::uint16_t p) { return G6(p) * 4; }
int B8(std::uint16_t p) { return B5(p) * 8; }
// Pack8 truncates when narrowing, so 250 becomes 31 in the red field and 62 in the green field.
std::uint16_t Pack8(int r, int g, int b) { return std::uint16_t((r / 8) << 11 | (g / 4) << 5 | (b / 8)); }
// Maps levels 1..31 onto 15..255 in steps of 8, with 32 mapped to 255 exactly; level 16 gives 135.
int Alpha8(int a) { return a == 32 ? 255 : 8 * a + 7; }
// Scales each field of d by (32 - a) / 32 with truncation, e.g. white at a = 16 becomes 15, 31,
// 15, which is 0x7BEF.
std::uint16_t Weaken(std::uint16_t d, int a) {
  return std::uint16_t((R5(d) * (32 - a) / 32) << 11 | (G6(d) * (32 - a) / 32) << 5 | (B5(d) * (32 - a) / 32));
}
int Sat(int v) { return std::min(255, v); }

// Head-pixel gray: an 8-bit weighted grey (3:6:1 out of 10) added to the destination kept at 255 -
// Alpha8(a). Each channel saturates at 255. For white the grey is 2504 / 10 = 250, which packs to
// 0xFFDF.
std::uint16_t GrayHeadRule(std::uint16_t d, int a, std::uint16_t s) {
  if (a == 0) return d;
  const int keep = 255 - Alpha8(a);
  const int g = (3 * R8(s) + 6 * G8(s) + B8(s)) / 10;
  return Pack8(Sat(R8(d) * keep / 255 + g), Sat(G8(d) * keep / 255 + g), Sat(B8(d) * keep / 255 + g));
}
std::uint16_t RefGray(std::uint16_t d, int a, std::uint16_t s, bool head, std::uint32_t word, DWORD) {
  if (head) return GrayHeadRule(d, a, s);
  if (word == 0) return d;
  // Group gray works in 5-bit fixed point. For white: 31 * 0x4CCC >> 16 = 9, 63 * 0x4CCC >> 16 =
  // 18 and 31 * 0x1999 >> 16 = 3, so g = 30. It goes into green shifted by 6 (doubled), giving
  // 0xF79E.
  const int g = (R5(s) * 0x4CCC >> 16) + (G6(s) * 0x4CCC >> 16) + (B5(s) * 0x1999 >> 16);
  const int grey = g << 11 | g << 6 | g;
  // A group whose four levels are all 32 replaces the destination, even if it holds partly
  // transparent neighbours elsewhere. Only the all-zero and all-32 words are special-cased.
  if (word == 0x20202020) return std::uint16_t(grey);
  return std::uint16_t(Weaken(d, a) + grey);
}
std::uint16_t RefGreen(std::uint16_t d, int a, std::uint16_t s, bool head, std::uint32_t word, DWORD) {
  // Heads test their own level, groups the whole level word, so a level-0 pixel inside a partly
  // visible group still gets Weaken(d, 0) + green.
  if (head ? a == 0 : word == 0) return d;
  if (head ? a == 32 : word == 0x20202020) return std::uint16_t(s & 0x07E0);
  return std::uint16_t(Weaken(d, a) + (s & 0x07E0));
}

// Factor pairs of the sixteen modes, written out.
enum F { Zero, One, SrcA, InvSrcA };
// Mode m is (source factor, destination factor), indexed in order from {ZERO, ZERO} to
// {ONE_MINUS_SRC_ALPHA, ONE_MINUS_SRC_ALPHA}.
const F kPairs[16][2] = {{Zero, Zero}, {Zero, One}, {Zero, SrcA}, {Zero, InvSrcA}, {One, Zero},  {One, One},
                         {One, SrcA},  {One, InvSrcA}, {SrcA, Zero}, {SrcA, One},  {SrcA, SrcA}, {SrcA, InvSrcA},
                         {InvSrcA, Zero}, {InvSrcA, One}, {InvSrcA, SrcA}, {InvSrcA, InvSrcA}};
// Factor numerators out of 32 for level a.
int Num(F f, int a) { return f == Zero ? 0 : f == One ? 32 : f == SrcA ? a : 32 - a; }
std::uint16_t RefOpengl(std::uint16_t d, int a, std::uint16_t s, bool head, std::uint32_t, DWORD u) {
  // Any mode byte of 16 or more acts as mode 0, and the top byte of the user data is never read.
  int m = int(u >> 16 & 0xFF);
  if (m >= 16) m = 0;
  const int fs = Num(kPairs[m][0], a), fd = Num(kPairs[m][1], a);
  const int rc = int(u >> 11 & 31), gc = int(u >> 5 & 63), bc = int(u & 31);
  // The source is modulated by the low 16 bits of the user data read as a 565 colour. With 0xFFFF:
  // 31 * 31 / 4 = 240, 63 * 63 / 16 = 248, and 240 for blue, which packs to 0xF7DE in mode 4.
  const int sv[3] = {R5(s) * rc / 4, G6(s) * gc / 16, B5(s) * bc / 4};
  const int dv[3] = {R8(d), G8(d), B8(d)};
  int out[3];
  // Heads divide the sum by 32; groups divide each term. Mode 11 at a = 2 with red 15 and 136: (30
  // + 4080) / 32 = 128 packs to 0x8000, but 0 + 127 packs to 0x7800.
  for (int c = 0; c < 3; ++c) out[c] = Sat(head ? (sv[c] * fs + dv[c] * fd) / 32 : sv[c] * fs / 32 + dv[c] * fd / 32);
  return Pack8(out[0], out[1], out[2]);
}

std::uint16_t RefTransPlain(std::uint16_t d, int a, std::uint16_t s, bool, std::uint32_t, DWORD u) {
  const int l = int(u & 0xFF);
  // Only fully opaque pixels are drawn; 0 in the low byte draws nothing and 255 copies the source.
  if (a != 32 || l == 0) return d;
  if (l == 255) return s;
  auto step = [l](int d8, int s8) { return d8 + (s8 - d8) * l / 255; };  // C++ division truncates
  return Pack8(step(R8(d), R8(s)), step(G8(d), G8(s)), step(B8(d), B8(s)));
}
std::uint16_t RefAlphaPlain(std::uint16_t d, int a, std::uint16_t s, bool, std::uint32_t, DWORD) {
  if (a == 0) return d;
  return a == 32 ? s : std::uint16_t(Weaken(d, a) + s);
}
std::uint16_t RefHighlightPlain(std::uint16_t d, int a, std::uint16_t s, bool, std::uint32_t, DWORD u) {
  if (a == 0) return d;
  const int keep = 255 - Alpha8(a), l = int(u & 0xFF);
  // The source is scaled by l / 100, so values above 100 brighten before the channel saturates at
  // 255.
  return Pack8(Sat(R8(d) * keep / 255 + R8(s) * l / 100), Sat(G8(d) * keep / 255 + G8(s) * l / 100),
               Sat(B8(d) * keep / 255 + B8(s) * l / 100));
}
std::uint16_t RefGrayPlain(std::uint16_t d, int a, std::uint16_t s, bool, std::uint32_t, DWORD) {
  return GrayHeadRule(d, a, s);
}
std::uint16_t RefSelectorPlain(std::uint16_t d, int a, std::uint16_t s, bool, std::uint32_t, DWORD u) {
  if (a == 0) return d;
  const int sel = int(u >> 8 & 0xFF);
  // Each 2-bit selector field picks zero, blue, green halved to 5 bits, or red. Bits 4-5 choose
  // red, 2-3 green and 0-1 blue; for 0x1B red takes blue and blue takes red.
  const int value[4] = {0, B5(s), G6(s) >> 1, R5(s)};
  int r = value[sel >> 4 & 3], g = value[sel >> 2 & 3], b = value[sel & 3];
  // The top two bits: 3 halves red, 1 halves blue, and 2 leaves green at 5 bits. Any other value
  // doubles green back into the 6-bit field, so 0x07E0 through 0x1B becomes 0x07C0.
  const int halved = sel >> 6;
  if (halved == 3) r >>= 1;
  if (halved == 1) b >>= 1;
  g = halved == 2 ? g : g * 2;
  return std::uint16_t(Weaken(d, a) + (r << 11 | g << 5 | b));
}

// Draws `rows` (sprite w x h, hot spot hx, hy) onto `t` at pen (px, py) with
// the reference rule, pixel by pixel. Returns the frame's result.
DWORD ReferenceDraw(GuardedDest& t, int tw, int th, int px, int py, int w, int h, int hx, int hy, const std::vector<RunSpec>& rows,
                    DWORD userData, const Ref& ref) {
  // Top-left is the pen minus the hot spot. Only a start strictly beyond the right or bottom edge
  // is eERR; exactly on the edge draws nothing and returns 0.
  const int top = py - hy, left = px - hx;
  if (top > th || left > tw) return eERR;
  for (int i = 0; i < h; ++i) {
    const int y = top + i;
    const RunSpec& r = rows[std::size_t(i)];
    if (y < 0 || y >= th || r.levels.empty()) continue;
    const int last = r.first + int(r.levels.size()) - 1;
    // The visible span is clipped to the run, to x >= 0 (j >= -left), to the target's right edge
    // and to the sprite width.
    const int lo = std::max({r.first, -left, 0}), hi = std::min({last, tw - 1 - left, w - 1});
    if (lo > hi) continue;
    // The leftover span % 4 pixels at the left end are heads, and the rest form groups of four
    // from lo + heads. A span of 7 gives 3 heads and one group.
    const int heads = (hi - lo + 1) % 4;
    for (int j = lo; j <= hi; ++j) {
      const bool head = j - lo < heads;
      // g0 is the first column of j's group, and the group's word packs its four levels with the
      // leftmost in the low byte.
      const int g0 = lo + heads + (j - lo - heads) / 4 * 4;
      std::uint32_t word = 0;
      if (!head)
        for (int k = 0; k < 4; ++k) word |= std::uint32_t(r.levels[std::size_t(g0 + k - r.first)]) << (8 * k);
      const std::size_t at = std::size_t(j - r.first);
      t.at(left + j, y) = ref.pixel(t.at(left + j, y), r.levels[at], r.colours[at], head, word, userData);
    }
  }
  return 0;
}

// Chooses the group steps for the scope of a test, then restores the default.
struct VectorPaths {
  // The destructor always restores the vector paths, whatever was chosen. Copying is deleted so
  // that each scope restores them only once.
  explicit VectorPaths(bool on) { zarns::sprite::SetSpriteVectorPathsForTest(on); }
  ~VectorPaths() { zarns::sprite::SetSpriteVectorPathsForTest(true); }
  VectorPaths(const VectorPaths&) = delete;
  VectorPaths& operator=(const VectorPaths&) = delete;
};

// A routine, its scalar reference, and the user-data values to run it with.
struct RoutineCase {
  const char* name;
  DrawRoutine routine;
  Ref ref;
  std::vector<DWORD> userData;
};

TEST(SpriteEffectModes, MatchScalarReferencesOverRandomSpritesAndClips) {
  std::vector<DWORD> openglData;
  // Modes 0..17 with four modulations; 16 and 17 test the out-of-range fallback, and 17 also sets
  // the unread top byte.
  for (DWORD m = 0; m < 18; ++m)
    for (DWORD mod : {0xFFFFu, 0x00FFu, 0x8410u, 0x1234u}) openglData.push_back(m << 16 | mod | (m == 17 ? 0xAB000000u : 0));
  const std::vector<RoutineCase> routines = {
      {"gray", itbmp_gray_blit, {RefGray}, {0, 0xFFFFFFFF}},
      {"green", itbmp_green_blit, {RefGreen}, {0, 0x00FF00FF}},
      {"opengl", itbmp_opengl_blit, {RefOpengl}, openglData},
      {"trans plain", itbmp_trans_blit_plain, {RefTransPlain}, {0, 1, 31, 128, 254, 255, 0xFFFFFF80}},
      {"alpha plain", itbmp_alpha_blit_plain, {RefAlphaPlain}, {0}},
      {"highlight plain", itbmp_highlight_blit_plain, {RefHighlightPlain}, {0, 50, 100, 101, 200, 255}},
      {"gray plain", itbmp_gray_blit_plain, {RefGrayPlain}, {0}},
      {"selector plain", itbmp_selector_blit_plain, {RefSelectorPlain}, {0x0000, 0x3900, 0x1B00, 0xF900, 0x7900, 0xB900, 0x9A00, 0xFF00, 0x4000}},
  };
  // A fixed seed makes every round reproducible from the failure message.
  std::mt19937 rng(2024);
  // The SSE2 group steps and the scalar ones both answer to the reference.
  for (const bool vector : {true, false}) {
    const VectorPaths paths(vector);
    const char* path = vector ? " (SSE2 groups)" : " (scalar groups)";
    for (const RoutineCase& rc : routines) {
      for (DWORD userData : rc.userData) {
        for (int round = 0; round < 25; ++round) {
          const int w = 1 + int(rng() % 23), h = 1 + int(rng() % 7);
          const std::vector<RunSpec> rows = zarns::test::RandomRuns(rng, w, h);
          VItbmp sprite;
          BuildSprite(sprite, w, rows);
          sprite.SetUserData(userData);
          // Hot spots from -2 to 2 move the sprite relative to the pen, including past its
          // top-left corner.
          const int hx = int(rng() % 5) - 2, hy = int(rng() % 5) - 2;
          sprite.GetItbmpStruct()->x = hx;
          sprite.GetItbmpStruct()->y = hy;
          const int tw = 1 + int(rng() % 20), th = 1 + int(rng() % 8);
          // Pens range from w to the left of the target to a little past its right edge (and the
          // same vertically), so the cases include full misses, partial clips and edge results.
          const int px = int(rng() % unsigned(tw + w + 2)) - w, py = int(rng() % unsigned(th + h + 2)) - h;

          GuardedDest expected(tw, th), got(tw, th);
          for (int y = 0; y < th; ++y)
            for (int x = 0; x < tw; ++x) expected.at(x, y) = got.at(x, y) = std::uint16_t(rng());
          const DWORD want = ReferenceDraw(expected, tw, th, px, py, w, h, hx, hy, rows, userData, rc.ref);
          // The result code must match as well, including eERR for off-target pens.
          ASSERT_EQ(got.Draw(rc.routine, sprite, px, py), want) << rc.name << path;
          ASSERT_TRUE(got.GuardsIntact()) << rc.name << path;
          ASSERT_EQ(got.Pixels(), expected.Pixels())
              << rc.name << path << " userData 0x" << std::hex << userData << std::dec << " round " << round
              << " sprite " << w << "x" << h << " at " << px << "," << py;
        }
      }
    }
  }
}

TEST(SpriteEffectModes, EdgesRowsWithoutAlphaAndPalettedTargets) {
  const DrawRoutine all[] = {itbmp_gray_blit,         itbmp_green_blit,          itbmp_opengl_blit,
                             itbmp_trans_blit_plain,  itbmp_alpha_blit_plain,    itbmp_highlight_blit_plain,
                             itbmp_gray_blit_plain,   itbmp_selector_blit_plain};
  // The 2 x 2 sprite has an empty top row and an opaque white bottom row.
  VItbmp sprite;
  // Row 0 has no alpha data (the row Create leaves); row 1 is opaque white.
  BuildSprite(sprite, 2, {RunSpec{}, RunSpec{0, {32, 32}, {0xFFFF, 0xFFFF}}});
  // Opengl mode 4 with white modulation, so the bottom row visibly changes pixels for every
  // routine.
  sprite.SetUserData(0x0004FFFF);
  for (DrawRoutine routine : all) {
    GuardedDest t(3, 3, 0x1111);
    const std::vector<std::uint16_t> before = t.Pixels();
    // Top-left exactly on the right or bottom edge: nothing visible, result 0;
    // one pixel further: eERR.
    EXPECT_EQ(t.Draw(routine, sprite, 3, 0), 0u);
    // With the 3 x 3 target, a column or row of 4 is past the edge and gives eERR, while 3 is
    // exactly on the edge.
    EXPECT_EQ(t.Draw(routine, sprite, 4, 0), eERR);
    EXPECT_EQ(t.Draw(routine, sprite, 0, 4), eERR);
    EXPECT_EQ(t.Draw(routine, sprite, 0, 3), 0u);
    EXPECT_EQ(t.Pixels(), before);

    EXPECT_EQ(t.Draw(routine, sprite, 0, 0), 0u);
    EXPECT_EQ(t.at(0, 0), 0x1111) << "a row without alpha data is skipped";
    EXPECT_NE(t.at(0, 1), 0x1111) << "the row below it still draws on its own row";
    EXPECT_EQ(t.at(2, 1), 0x1111) << "right of the run";
    EXPECT_TRUE(t.GuardsIntact());

    GuardedDest paletted(3, 3, 0x1111);
    WORD palette[256] = {};
    paletted.rec.palette = palette;
    EXPECT_EQ(paletted.Draw(routine, sprite), 0u);
    // A non-null palette marks the rows as 8-bit, and every routine leaves them untouched.
    EXPECT_EQ(paletted.Pixels(), std::vector<std::uint16_t>(9, 0x1111)) << "16-bit routines never draw into 8-bit rows";
    EXPECT_TRUE(paletted.GuardsIntact());
  }
}

// The plain blits are the head-pixel rules applied everywhere: on sprites
// whose visible runs are at most three pixels (all head pixels) they agree
// with the mode routines, and the plain alpha blit agrees with the alpha
// mode's generic routine on any sprite.
TEST(SpriteEffectModes, PlainBlitsAgreeWithTheModesHeadPaths) {
  struct Pair {
    const char* name;
    DrawRoutine plain, mode;
    DWORD userData;
    // shortRunsOnly marks pairs that agree only when every visible pixel is a head pixel.
    bool shortRunsOnly;
  };
  std::vector<Pair> pairs = {
      {"alpha", itbmp_alpha_blit_plain, itbmp_alpha_blit_ct0, 0x00FF, false},
      {"gray", itbmp_gray_blit_plain, itbmp_gray_blit, 0, true},
  };
  for (DWORD level : {1u, 100u, 128u, 255u}) {
    pairs.push_back({"trans", itbmp_trans_blit_plain, itbmp_trans_blit_ct0, level, true});
  }
  for (DWORD level : {0u, 50u, 100u, 180u, 255u}) {
    pairs.push_back({"highlight", itbmp_highlight_blit_plain, itbmp_highlight_blit_ct0, level, true});
  }
  // A selector byte of 1..56 or 58..63 is also that colour type's selector.
  for (DWORD type = 1; type < 64; ++type) {
    if (type == 57) continue;
    // The low byte 0x80 does not reach the selector, which reads bits 8..15 only.
    pairs.push_back({"selector", itbmp_selector_blit_plain, itbmp_color_type_blits[type], type << 8 | 0x80, true});
  }
  std::mt19937 rng(99);
  for (const Pair& p : pairs) {
    for (int round = 0; round < 12; ++round) {
      const int w = 1 + int(rng() % 16), h = 1 + int(rng() % 6);
      std::vector<RunSpec> rows = zarns::test::RandomRuns(rng, w, h);
      if (p.shortRunsOnly) {
        for (RunSpec& r : rows) {
          if (r.levels.size() > 3) {
            // Runs are cut to one to three pixels, so any visible span is under four and heads =
            // span.
            r.levels.resize(1 + rng() % 3);
            r.colours.resize(r.levels.size());
          }
        }
      }
      VItbmp sprite;
      BuildSprite(sprite, w, rows, p.userData);
      const int tw = 1 + int(rng() % 18), th = 1 + int(rng() % 8);
      // Pens range from -w + 1 to tw - 1.
      const int px = int(rng() % unsigned(tw + w)) - w + 1, py = int(rng() % unsigned(th + h)) - h + 1;
      GuardedDest a(tw, th), b(tw, th);
      for (int y = 0; y < th; ++y)
        for (int x = 0; x < tw; ++x) a.at(x, y) = b.at(x, y) = std::uint16_t(rng());
      // The two routines must agree on the result code, whatever it is.
      ASSERT_EQ(a.Draw(p.plain, sprite, px, py), b.Draw(p.mode, sprite, px, py));
      ASSERT_EQ(a.Pixels(), b.Pixels()) << p.name << " userData 0x" << std::hex << p.userData;
    }
  }
}

TEST(SpriteEffectModes, StyleEntriesCheckTheSpriteBeforeDrawing) {
  zarns::test::FakeClock clock;
  zarns::test::LogCapture log;
  const struct {
    DWORD style;
    const char* name;
    DrawRoutine routine;
  } entries[] = {{16, "safe_itbmp_gray_blit", itbmp_gray_blit},
                 {18, "safe_itbmp_green_blit", itbmp_green_blit},
                 {19, "safe_itbmp_opengl_blit", itbmp_opengl_blit}};
  std::vector<std::string> want;
  for (const auto& e : entries) {
    // Each pass logs again, so the clock is moved first.
    clock.Advance(1001);  // past the registry's once-a-second limit
    VItbmp s;
    BuildSprite(s, 5, {RunSpec{0, {32, 16, 32, 32, 32}, {0xFFFF, 0x0400, 0x1234, 0xFFFF, 0x0841}}}, 0x0007F00F);
    const DrawRoutine wrapper = s.DrawFunc(e.style);
    ASSERT_NE(wrapper, nullptr) << e.style;
    GuardedDest viaStyle(5, 1, 0x5555), direct(5, 1, 0x5555);
    EXPECT_EQ(viaStyle.Draw(wrapper, s), 0u);
    EXPECT_EQ(direct.Draw(e.routine, s), 0u);
    EXPECT_EQ(viaStyle.Pixels(), direct.Pixels()) << e.name;
    EXPECT_NE(viaStyle.Pixels(), std::vector<std::uint16_t>(5, 0x5555)) << e.name;

    // A freed data block is caught by the registry and named in the log.
    VItbmpStruct* r = s.GetItbmpStruct();
    // Only the data block is removed, and the row table stays registered, so each wrapper checks
    // the data block.
    ZCheckPtrTable::Remove(r->data);
    GuardedDest refused(5, 1, 0x5555);
    EXPECT_EQ(refused.Draw(wrapper, s), 0u);
    EXPECT_EQ(refused.Pixels(), std::vector<std::uint16_t>(5, 0x5555)) << e.name;
    want.push_back("Check Ptr: Ptr[" + std::to_string(std::intptr_t(r->data)) + "], size(" + std::to_string(r->dataSize) +
                   ") is invalid, total ptr size is " + std::to_string(ZCheckPtrTable::Count()) + "!");
    want.push_back(std::string("invalid ptr.  file(.\\qvitbmp) func(") + e.name + ")");
    // Re-registered at its real size so the sprite's release later matches.
    ZCheckPtrTable::Add(r->data, r->dataSize);

    // No data block: nothing is checked, logged or drawn.
    VItbmp empty;
    ASSERT_EQ(empty.Create(3, 1), 0u);
    // The wrapper returns 0 without a registry check, so want gains no lines for the empty sprite.
    EXPECT_EQ(refused.Draw(wrapper, empty), 0u);
  }
  EXPECT_EQ(log.Messages(), want);
}

}  // namespace
