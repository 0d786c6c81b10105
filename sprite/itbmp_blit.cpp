#include "sprite/itbmp_blit.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "engine/pixel565.h"
#include "sprite/effect_blits.h"
#include "sprite/frame.h"
#include "sprite/lanes.h"
#include "sprite/pixel_ops.h"
#include "engine/checkptr_internal.h"
#include "engine/draw_split.h"
#include "zarns/checkptr.h"
#include "zarns/records.h"

namespace zarns::sprite {
namespace {

// Selector value of the generic routines: no remap, and the single pixels use
// the unremapped helpers (lerp_pixel, highlight_pixel).
constexpr std::uint32_t kGeneric = 0x100;

constexpr std::uint32_t RoutineSelector(std::uint32_t type) {
  const std::uint32_t sel = px::SelectorOfType(type);
  return sel == 0 ? kGeneric : sel;
}

template <std::uint32_t Sel>
constexpr std::uint16_t RemapFull(std::uint16_t s) {
  if constexpr (Sel == kGeneric) return s;
  else return px::RemapFull(s, Sel);
}

// ---- SSE2 lane forms of the group steps: the same 16-bit operations per lane ----


// RemapFull on eight colours, the selector fixed at compile time. Always
// inlined: a call per pair of groups (which -O2 made) halves the speed.
template <std::uint32_t Sel>
[[gnu::always_inline]] inline __m128i RemapFullV(__m128i p) {
  if constexpr (Sel == kGeneric) {
    return p;
  } else {
    const __m128i r5 = Red5(p), g6 = Green6(p), b5 = Blue5(p), zero = _mm_setzero_si128();
    auto five = [&](std::uint32_t code) {
      return code == px::kSrcRed ? r5 : code == px::kSrcGreen ? _mm_srli_epi16(g6, 1) : code == px::kSrcBlue ? b5 : zero;
    };
    auto six = [&](std::uint32_t code) {
      return code == px::kSrcRed    ? _mm_slli_epi16(r5, 1)
             : code == px::kSrcGreen ? g6
             : code == px::kSrcBlue  ? _mm_slli_epi16(b5, 1)
                                     : zero;
    };
    __m128i r = five(px::SelRed(Sel)), g = six(px::SelGreen(Sel)), b = five(px::SelBlue(Sel));
    if constexpr (px::SelHalved(Sel) == px::kHalveRed) r = _mm_srli_epi16(r, 1);
    if constexpr (px::SelHalved(Sel) == px::kHalveGreen) g = _mm_srli_epi16(g, 1);
    if constexpr (px::SelHalved(Sel) == px::kHalveBlue) b = _mm_srli_epi16(b, 1);
    return Or3(_mm_slli_epi16(r, 11), _mm_slli_epi16(g, 5), b);
  }
}

// MoveToward per lane in its 16-bit form: red stepped with the bits below it,
// green and blue on their own fields, products and sums modulo 65536.
inline __m128i MoveTowardV(__m128i d, __m128i t, __m128i f) {
  const __m128i red = _mm_and_si128(
      _mm_add_epi16(d, _mm_mullo_epi16(f, _mm_sub_epi16(_mm_srli_epi16(t, 5), _mm_srli_epi16(d, 5)))), Set16(0xF800));
  auto field = [&](int mask) {
    const __m128i m = Set16(mask), df = _mm_and_si128(d, m);
    const __m128i step = _mm_srli_epi16(_mm_mullo_epi16(f, _mm_sub_epi16(_mm_and_si128(t, m), df)), 5);
    return _mm_and_si128(_mm_add_epi16(df, step), m);
  };
  return Or3(red, field(0x07E0), field(0x001F));
}

// Alpha mode: d scaled by (32 - a)/32 plus the colour, one wrapping 16-bit add.
template <std::uint32_t Sel>
struct AlphaMode {
  explicit AlphaMode(DWORD) {}
  bool Head(std::uint16_t& d, std::uint32_t a, std::uint16_t s) const {
    if (a == 0) return false;
    std::uint16_t t = s;
    if constexpr (Sel != kGeneric) t = px::RemapHead(s, Sel);
    d = std::uint16_t(px::ScaleByLevel(d, (32u - a) & 0xFFu) + t);
    return true;
  }
  static bool SkipGroup(std::uint32_t levels) { return levels == 0; }
  void Group(std::uint16_t d[4], std::uint32_t levels, const std::uint8_t a[4], const std::uint16_t s[4]) const {
    if (levels == 0x20202020u) {
      for (int i = 0; i < 4; ++i) d[i] = RemapFull<Sel>(s[i]);
      return;
    }
    // Level-0 lanes still add their colour: deliberate, shown by colours
    // copied from alpha bitmaps.
    for (int i = 0; i < 4; ++i)
      d[i] = std::uint16_t(px::ScaleByLevel(d[i], (32u - a[i]) & 0xFFu) + RemapFull<Sel>(s[i]));
  }
  // The same lanes eight at a time; a pair of all-opaque groups takes the
  // colours without reading the destination (VectorGroups).
  static constexpr bool kOpaqueTakesColour = true;
  __m128i GroupsV(__m128i d, __m128i a, __m128i s) const {
    const __m128i m = _mm_and_si128(_mm_sub_epi16(Set16(32), a), Set16(0xFF));
    return _mm_add_epi16(ScaleByLevelV(d, m), RemapFullV<Sel>(s));
  }
  __m128i OpaqueV(__m128i s) const { return RemapFullV<Sel>(s); }
};

// Trans mode: only level-32 pixels move toward the colour by the sprite level.
template <std::uint32_t Sel>
struct TransMode {
  std::uint32_t level;
  explicit TransMode(DWORD userData) : level(userData & 0xFFu) {}
  bool Head(std::uint16_t& d, std::uint32_t a, std::uint16_t s) const {
    if (a != 32 || level == 0) return false;
    if constexpr (Sel == kGeneric) d = lerp_pixel(d, s, level);
    else d = ct_lerp_pixel(d, s, level, Sel);
    return true;
  }
  // Bit 0x20 is set only in level 32.
  static bool SkipGroup(std::uint32_t levels) { return (levels & 0x20202020u) == 0; }
  void Group(std::uint16_t d[4], std::uint32_t, const std::uint8_t a[4], const std::uint16_t s[4]) const {
    // A lane with factor 0 keeps its pixel.
    const std::uint32_t f = level >> 3;
    for (int i = 0; i < 4; ++i) d[i] = px::MoveToward(d[i], RemapFull<Sel>(s[i]), a[i] == 32 ? f : 0u);
  }
  __m128i GroupsV(__m128i d, __m128i a, __m128i s) const {
    const __m128i f = _mm_and_si128(_mm_cmpeq_epi16(a, Set16(32)), Set16(int(level >> 3)));
    return MoveTowardV(d, RemapFullV<Sel>(s), f);
  }
};

// Transfull mode: every pixel moves by its level times the sprite level.
template <std::uint32_t Sel>
struct TransfullMode {
  std::uint32_t level;
  explicit TransfullMode(DWORD userData) : level(userData & 0xFFu) {}
  bool Head(std::uint16_t& d, std::uint32_t a, std::uint16_t s) const {
    const std::uint32_t v = ((a * level) >> 5) & 0xFFu;
    if (v == 0) return false;
    if constexpr (Sel == kGeneric) d = lerp_pixel(d, s, v);
    else d = ct_lerp_pixel(d, s, v, Sel);
    return true;
  }
  static bool SkipGroup(std::uint32_t levels) { return levels == 0; }
  void Group(std::uint16_t d[4], std::uint32_t, const std::uint8_t a[4], const std::uint16_t s[4]) const {
    for (int i = 0; i < 4; ++i) d[i] = px::MoveToward(d[i], RemapFull<Sel>(s[i]), (a[i] * level) >> 8);
  }
  __m128i GroupsV(__m128i d, __m128i a, __m128i s) const {
    const __m128i f = _mm_srli_epi16(_mm_mullo_epi16(a, Set16(int(level))), 8);
    return MoveTowardV(d, RemapFullV<Sel>(s), f);
  }
};

// Highlight mode: the colour brightened by the level in percent over the
// destination weighted down by the pixel's level.
template <std::uint32_t Sel>
struct HighlightMode {
  std::uint32_t level;
  std::uint32_t k;  // groups: brightness in 8192ths, the level limited to 200
  explicit HighlightMode(DWORD userData)
      : level(userData & 0xFFu), k(px::HighlightFactor(std::min(level, 200u))) {}
  bool Head(std::uint16_t& d, std::uint32_t a, std::uint16_t s) const {
    if (a == 0) return false;
    if constexpr (Sel == kGeneric) d = highlight_pixel(d, s, px::Alpha8(a), level);
    else d = ct_highlight_pixel(d, s, px::Alpha8(a), level, Sel);
    return true;
  }
  static bool SkipGroup(std::uint32_t levels) { return levels == 0; }
  // A level-32 lane (and so a group of four) gets the brightened colour alone.
  void Group(std::uint16_t d[4], std::uint32_t, const std::uint8_t a[4], const std::uint16_t s[4]) const {
    for (int i = 0; i < 4; ++i) d[i] = px::HighlightOver(d[i], RemapFull<Sel>(s[i]), a[i], k);
  }
  // floor(c8 k / 8192) is the signed high half of (c8 << 3) * k: both stay
  // positive (c8 << 3 <= 2040, k <= 16384).
  __m128i GroupsV(__m128i d, __m128i a, __m128i s) const {
    const __m128i t = RemapFullV<Sel>(s), kv = Set16(int(k)), f = _mm_and_si128(_mm_sub_epi16(Set16(32), a), Set16(0xFF));
    auto channel = [&](__m128i c8x8, __m128i dfield, int shareShift) {
      const __m128i bright = _mm_mulhi_epi16(c8x8, kv);
      const __m128i share = _mm_srli_epi16(_mm_mullo_epi16(dfield, f), shareShift);
      return _mm_min_epi16(_mm_add_epi16(bright, share), Set16(255));
    };
    const __m128i r8 = channel(_mm_slli_epi16(Red5(t), 6), Red5(d), 2);
    const __m128i g8 = channel(_mm_slli_epi16(Green6(t), 5), Green6(d), 3);
    const __m128i b8 = channel(_mm_slli_epi16(Blue5(t), 6), Blue5(d), 2);
    return Or3(_mm_slli_epi16(_mm_srli_epi16(r8, 3), 11), _mm_slli_epi16(_mm_srli_epi16(g8, 2), 5),
               _mm_srli_epi16(b8, 3));
  }
};

template <template <std::uint32_t> class Mode, std::uint32_t Sel>
DWORD Blit(std::uintptr_t dst, std::uintptr_t src) {
  const auto* s = reinterpret_cast<const VItbmpStruct*>(src);
  return SpriteFrame(reinterpret_cast<const VBmpStruct*>(dst), s, Mode<Sel>(s->userData));
}

// One mode's hundred entries, each colour type's selector compiled into its routine.
template <template <std::uint32_t> class Mode, std::size_t... Type>
constexpr std::array<DrawRoutine, sizeof...(Type)> Family(std::index_sequence<Type...>) {
  return {{&Blit<Mode, RoutineSelector(Type)>...}};
}

template <template <std::uint32_t> class Mode>
constexpr DrawRoutine GenericRoutine() {
  return &Blit<Mode, kGeneric>;
}

constexpr std::array<DrawRoutine, kItbmpModeCount * kColorTypeCount> BuildColorTypeTable() {
  constexpr auto types = std::make_index_sequence<kColorTypeCount>();
  const std::array<DrawRoutine, kColorTypeCount> modes[kItbmpModeCount] = {
      Family<AlphaMode>(types), Family<TransMode>(types), Family<TransfullMode>(types),
      Family<HighlightMode>(types)};
  std::array<DrawRoutine, kItbmpModeCount * kColorTypeCount> table{};
  for (int m = 0; m < kItbmpModeCount; ++m)
    for (int t = 0; t < kColorTypeCount; ++t) table[m * kColorTypeCount + t] = modes[m][t];
  return table;
}

DWORD Dispatch(int mode, std::uintptr_t dst, std::uintptr_t src) {
  const auto* s = reinterpret_cast<const VItbmpStruct*>(src);
  std::uint32_t type = (s->userData >> 8) & 0xFFu;
  if (type >= kColorTypeCount) type = 0;
  const DrawRoutine routine = itbmp_color_type_blits[mode * kColorTypeCount + type];
  return routine ? routine(dst, src) : eERR;
}

}  // namespace

namespace {
std::atomic<bool> g_vectorPaths{true};
}  // namespace

bool SpriteVectorPaths() { return g_vectorPaths.load(std::memory_order_relaxed); }
void SetSpriteVectorPathsForTest(bool on) { g_vectorPaths.store(on, std::memory_order_relaxed); }

bool AdmitSprite(std::uintptr_t dst, std::uintptr_t src, const char* name) {
  const auto* d = reinterpret_cast<const VBmpStruct*>(dst);
  const auto* s = reinterpret_cast<const VItbmpStruct*>(src);
  if (!d || !s) return false;
  // 16-bit writes into 8-bit rows would run past them: refused before any check.
  if (!Is16(d)) return false;
  if (s->dataSize <= 0) return false;
  if (!zarns::SourceReadable(s->rows, std::int64_t(s->h) * std::int64_t(sizeof(VItbmpRow))) ||
      !zarns::SourceReadable(s->data, s->dataSize)) {
    ZCheckPtrTable::Report(".\\qvitbmp", name);
    return false;
  }
  return true;
}

DWORD CheckedSpriteDraw(std::uintptr_t dst, std::uintptr_t src, const char* name, DrawRoutine draw) {
  return AdmitSprite(dst, src, name) ? draw(dst, src) : 0;
}

}  // namespace zarns::sprite

using zarns::sprite::CheckedSpriteDraw;

// Constant-initialised: usable from any static initialiser.
constinit const std::array<DrawRoutine, kItbmpModeCount * kColorTypeCount> itbmp_color_type_blits =
    zarns::sprite::BuildColorTypeTable();

constinit const DrawRoutine itbmp_alpha_blit_ct0 = zarns::sprite::GenericRoutine<zarns::sprite::AlphaMode>();
constinit const DrawRoutine itbmp_trans_blit_ct0 = zarns::sprite::GenericRoutine<zarns::sprite::TransMode>();
constinit const DrawRoutine itbmp_transfull_blit_ct0 =
    zarns::sprite::GenericRoutine<zarns::sprite::TransfullMode>();
constinit const DrawRoutine itbmp_highlight_blit_ct0 =
    zarns::sprite::GenericRoutine<zarns::sprite::HighlightMode>();

DWORD itbmp_alpha_blit(std::uintptr_t dst, std::uintptr_t src) { return zarns::sprite::Dispatch(0, dst, src); }
DWORD itbmp_trans_blit(std::uintptr_t dst, std::uintptr_t src) { return zarns::sprite::Dispatch(1, dst, src); }
DWORD itbmp_transfull_blit(std::uintptr_t dst, std::uintptr_t src) { return zarns::sprite::Dispatch(2, dst, src); }
DWORD itbmp_highlight_blit(std::uintptr_t dst, std::uintptr_t src) { return zarns::sprite::Dispatch(3, dst, src); }

DWORD safe_itbmp_alpha_blit(std::uintptr_t dst, std::uintptr_t src) {
  return CheckedSpriteDraw(dst, src, "safe_itbmp_alpha_blit", itbmp_alpha_blit);
}
DWORD safe_itbmp_trans_blit(std::uintptr_t dst, std::uintptr_t src) {
  return CheckedSpriteDraw(dst, src, "safe_itbmp_trans_blit", itbmp_trans_blit);
}
DWORD safe_itbmp_transfull_blit(std::uintptr_t dst, std::uintptr_t src) {
  return CheckedSpriteDraw(dst, src, "safe_itbmp_transfull_blit", itbmp_transfull_blit);
}
DWORD safe_itbmp_highlight_blit(std::uintptr_t dst, std::uintptr_t src) {
  return CheckedSpriteDraw(dst, src, "safe_itbmp_highlight_blit", itbmp_highlight_blit);
}

namespace {
constexpr std::array<DrawRoutine, VItbmp::kStyleCount> BuildStyleTable() {
  std::array<DrawRoutine, VItbmp::kStyleCount> t{};
  t[0] = &safe_itbmp_alpha_blit;
  t[3] = &safe_itbmp_trans_blit;
  t[4] = &safe_itbmp_alpha_blit;
  t[7] = &safe_itbmp_trans_blit;
  t[8] = &safe_itbmp_transfull_blit;
  t[16] = &safe_itbmp_gray_blit;
  t[17] = &safe_itbmp_highlight_blit;
  t[18] = &safe_itbmp_green_blit;
  t[19] = &safe_itbmp_opengl_blit;
  return t;
}
}  // namespace

constinit const std::array<DrawRoutine, VItbmp::kStyleCount> itbmp_style_table = BuildStyleTable();

namespace zarns {
std::span<const DrawSplit> SpriteSplits() {
  using sprite::AdmitSprite;
  // A run's leading pixels form their own group, so the pixels depend on
  // where the clip cuts a row; each row is drawn on its own.
  constexpr bool kRows = true;
  static constexpr DrawSplit kSplits[] = {
      {safe_itbmp_alpha_blit, AdmitSprite, itbmp_alpha_blit, "safe_itbmp_alpha_blit", 0, false, kRows},
      {safe_itbmp_trans_blit, AdmitSprite, itbmp_trans_blit, "safe_itbmp_trans_blit", 0, false, kRows},
      {safe_itbmp_transfull_blit, AdmitSprite, itbmp_transfull_blit, "safe_itbmp_transfull_blit", 0, false, kRows},
      {safe_itbmp_highlight_blit, AdmitSprite, itbmp_highlight_blit, "safe_itbmp_highlight_blit", 0, false, kRows},
      {safe_itbmp_gray_blit, AdmitSprite, itbmp_gray_blit, "safe_itbmp_gray_blit", 0, false, kRows},
      {safe_itbmp_green_blit, AdmitSprite, itbmp_green_blit, "safe_itbmp_green_blit", 0, false, kRows},
      {safe_itbmp_opengl_blit, AdmitSprite, itbmp_opengl_blit, "safe_itbmp_opengl_blit", 0, false, kRows},
  };
  return kSplits;
}
}  // namespace zarns
