#include "sprite/effect_blits.h"

#include <algorithm>
#include <utility>

#include "engine/pixel565.h"
#include "sprite/frame.h"
#include "sprite/itbmp_blit.h"
#include "sprite/lanes.h"
#include "sprite/pixel_ops.h"
#include "zarns/itbmp.h"
#include "zarns/records.h"

namespace {

using namespace zarns;
using namespace zarns::sprite;

const VBmpStruct* Dst(std::uintptr_t w) { return reinterpret_cast<const VBmpStruct*>(w); }
const VItbmpStruct* Src(std::uintptr_t w) { return reinterpret_cast<const VItbmpStruct*>(w); }

// Gray: head pixels take the 8-bit grey through gray_pixel; groups take the
// 5-bit grey of three truncated fixed-point products (green doubled) and add
// it to the destination scaled by (32 - a) / 32 as plain 16-bit sums.
struct GrayMode {
  bool Head(std::uint16_t& d, std::uint32_t a, std::uint16_t s) const {
    if (a == 0) return false;
    d = gray_pixel(d, s, px::Alpha8(a));
    return true;
  }
  static bool SkipGroup(std::uint32_t levels) { return levels == 0; }
  // A level-32 lane scales the destination to 0, so one lane rule covers the
  // all-opaque groups too.
  void Group(std::uint16_t d[4], std::uint32_t, const std::uint8_t a[4], const std::uint16_t s[4]) const {
    for (int i = 0; i < 4; ++i) d[i] = std::uint16_t(px::ScaleByLevel(d[i], 32u - a[i]) + px::Gray565(s[i]));
  }
  __m128i GroupsV(__m128i d, __m128i a, __m128i s) const {
    const __m128i g = _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epu16(Red5(s), Set16(0x4CCC)),
                                                  _mm_mulhi_epu16(Green6(s), Set16(0x4CCC))),
                                    _mm_mulhi_epu16(Blue5(s), Set16(0x1999)));
    const __m128i grey = Or3(_mm_slli_epi16(g, 11), _mm_slli_epi16(g, 6), g);
    return _mm_add_epi16(ScaleByLevelV(d, _mm_sub_epi16(Set16(32), a)), grey);
  }
};

// Green: only the source's green field over the scaled destination; heads and
// groups agree (a level-32 pixel scales the destination to 0).
struct GreenMode {
  static std::uint16_t Blend(std::uint16_t d, std::uint32_t a, std::uint16_t s) {
    return std::uint16_t(px::ScaleByLevel(d, 32u - a) + px::Green565(s));
  }
  bool Head(std::uint16_t& d, std::uint32_t a, std::uint16_t s) const {
    if (a == 0) return false;
    d = Blend(d, a, s);
    return true;
  }
  static bool SkipGroup(std::uint32_t levels) { return levels == 0; }
  void Group(std::uint16_t d[4], std::uint32_t, const std::uint8_t a[4], const std::uint16_t s[4]) const {
    for (int i = 0; i < 4; ++i) d[i] = Blend(d[i], a[i], s[i]);
  }
  __m128i GroupsV(__m128i d, __m128i a, __m128i s) const {
    return _mm_add_epi16(ScaleByLevelV(d, _mm_sub_epi16(Set16(32), a)), _mm_and_si128(s, Set16(0x07E0)));
  }
};

// Blend-factor codes, as numerators over 32.
enum Factor { kZero = 0, kOne = 1, kSrcAlpha = 2, kOneMinusSrcAlpha = 3 };

template <int F>
constexpr std::uint32_t FactorOf(std::uint32_t a) {
  if constexpr (F == kZero) return 0;
  if constexpr (F == kOne) return 32;
  if constexpr (F == kSrcAlpha) return a;
  return 32u - a;
}

// out = saturate(source term x Fs + destination term x Fd) per 8-bit channel,
// the source term being the colour modulated by (Rc, Gc, Bc). Head pixels
// shift the sum once; groups shift each product on its own. Every pixel of
// the visible run is written, level 0 included.
template <int Fs, int Fd>
struct OpenglMode {
  std::uint32_t rc, gc, bc;

  template <bool kSplitShift>
  std::uint16_t Blend(std::uint16_t d, std::uint32_t a, std::uint16_t s) const {
    const std::uint32_t fs = FactorOf<Fs>(a), fd = FactorOf<Fd>(a);
    auto mix = [fs, fd](std::uint32_t sv, std::uint32_t dv) {
      const std::uint32_t v = kSplitShift ? ((sv * fs) >> 5) + ((dv * fd) >> 5) : (sv * fs + dv * fd) >> 5;
      return std::min(255u, v);
    };
    return px::Pack8(mix((px::R5(s) * rc) >> 2, px::R8(d)), mix((px::G6(s) * gc) >> 4, px::G8(d)),
                     mix((px::B5(s) * bc) >> 2, px::B8(d)));
  }
  bool Head(std::uint16_t& d, std::uint32_t a, std::uint16_t s) const {
    d = Blend<false>(d, a, s);
    return true;
  }
  static bool SkipGroup(std::uint32_t) { return false; }
  void Group(std::uint16_t d[4], std::uint32_t, const std::uint8_t a[4], const std::uint16_t s[4]) const {
    for (int i = 0; i < 4; ++i) d[i] = Blend<true>(d[i], a[i], s[i]);
  }
  // The same per lane; every product stays below 8192, so 16-bit lanes hold it.
  __m128i GroupsV(__m128i d, __m128i a, __m128i s) const {
    auto factor = [&a](int code) {
      return code == kZero ? _mm_setzero_si128()
             : code == kOne ? Set16(32)
             : code == kSrcAlpha ? a
                                 : _mm_sub_epi16(Set16(32), a);
    };
    const __m128i fs = factor(Fs), fd = factor(Fd);
    auto mix = [&](__m128i sv, __m128i dv) {
      const __m128i v = _mm_add_epi16(_mm_srli_epi16(_mm_mullo_epi16(sv, fs), 5), _mm_srli_epi16(_mm_mullo_epi16(dv, fd), 5));
      return _mm_min_epi16(v, Set16(255));
    };
    const __m128i r = mix(_mm_srli_epi16(_mm_mullo_epi16(Red5(s), Set16(int(rc))), 2),
                          _mm_and_si128(_mm_srli_epi16(d, 8), Set16(0xF8)));
    const __m128i g = mix(_mm_srli_epi16(_mm_mullo_epi16(Green6(s), Set16(int(gc))), 4),
                          _mm_and_si128(_mm_srli_epi16(d, 3), Set16(0xFC)));
    const __m128i b = mix(_mm_srli_epi16(_mm_mullo_epi16(Blue5(s), Set16(int(bc))), 2), _mm_slli_epi16(Blue5(d), 3));
    return Or3(_mm_slli_epi16(_mm_and_si128(r, Set16(0xF8)), 8), _mm_slli_epi16(_mm_and_si128(g, Set16(0xFC)), 3),
               _mm_srli_epi16(b, 3));
  }
};

template <int M>
DWORD OpenglBlit(std::uintptr_t dst, std::uintptr_t src) {
  const VItbmpStruct* s = Src(src);
  const OpenglMode<M / 4, M % 4> mode{(s->userData >> 11) & 0x1Fu, (s->userData >> 5) & 0x3Fu, s->userData & 0x1Fu};
  return SpriteFrame(Dst(dst), s, mode);
}

template <std::size_t... M>
constexpr std::array<DrawRoutine, 16> MakeOpenglTable(std::index_sequence<M...>) {
  return {&OpenglBlit<int(M)>...};
}

// A one-pixel rule applied to every pixel of the run: the frame's groups are
// drawn lane by lane with the same rule as its head pixels. Every rule here
// leaves a level-0 pixel alone, so an all-transparent group is skipped whole.
template <class Rule>
struct EveryPixel {
  Rule rule;
  bool Head(std::uint16_t& d, std::uint32_t a, std::uint16_t s) const { return rule(d, a, s); }
  static bool SkipGroup(std::uint32_t levels) { return levels == 0; }
  void Group(std::uint16_t d[4], std::uint32_t, const std::uint8_t a[4], const std::uint16_t s[4]) const {
    for (int i = 0; i < 4; ++i) rule(d[i], a[i], s[i]);
  }
};
template <class Rule>
DWORD DrawEveryPixel(std::uintptr_t dst, std::uintptr_t src, Rule rule) {
  return SpriteFrame(Dst(dst), Src(src), EveryPixel<Rule>{rule});
}

// The premultiplied blend D x (32 - a) / 32 + T as one 16-bit addition.
std::uint16_t Over(std::uint16_t d, std::uint32_t a, std::uint16_t t) {
  return std::uint16_t(px::ScaleByLevel(d, 32u - a) + t);
}

}  // namespace

DWORD safe_itbmp_gray_blit(std::uintptr_t dst, std::uintptr_t src) {
  return zarns::sprite::CheckedSpriteDraw(dst, src, "safe_itbmp_gray_blit", itbmp_gray_blit);
}
DWORD safe_itbmp_green_blit(std::uintptr_t dst, std::uintptr_t src) {
  return zarns::sprite::CheckedSpriteDraw(dst, src, "safe_itbmp_green_blit", itbmp_green_blit);
}
DWORD safe_itbmp_opengl_blit(std::uintptr_t dst, std::uintptr_t src) {
  return zarns::sprite::CheckedSpriteDraw(dst, src, "safe_itbmp_opengl_blit", itbmp_opengl_blit);
}

constinit const std::array<DrawRoutine, 16> itbmp_opengl_blits = MakeOpenglTable(std::make_index_sequence<16>{});

DWORD itbmp_gray_blit(std::uintptr_t dst, std::uintptr_t src) { return SpriteFrame(Dst(dst), Src(src), GrayMode{}); }

DWORD itbmp_green_blit(std::uintptr_t dst, std::uintptr_t src) {
  return SpriteFrame(Dst(dst), Src(src), GreenMode{});
}

DWORD itbmp_opengl_blit(std::uintptr_t dst, std::uintptr_t src) {
  std::uint32_t m = (Src(src)->userData >> 16) & 0xFFu;
  if (m >= 16) m = 0;
  const DrawRoutine routine = itbmp_opengl_blits[m];
  return routine ? routine(dst, src) : eERR;
}

DWORD itbmp_trans_blit_plain(std::uintptr_t dst, std::uintptr_t src) {
  const std::uint32_t level = Src(src)->userData & 0xFFu;
  return DrawEveryPixel(dst, src, [level](std::uint16_t& d, std::uint32_t a, std::uint16_t s) {
    if (a != 32 || level == 0) return false;
    d = lerp_pixel(d, s, level);
    return true;
  });
}

DWORD itbmp_alpha_blit_plain(std::uintptr_t dst, std::uintptr_t src) {
  return DrawEveryPixel(dst, src, [](std::uint16_t& d, std::uint32_t a, std::uint16_t s) {
    if (a == 0) return false;
    d = Over(d, a, s);  // a level-32 pixel scales the destination to 0
    return true;
  });
}

DWORD itbmp_highlight_blit_plain(std::uintptr_t dst, std::uintptr_t src) {
  const std::uint32_t level = Src(src)->userData & 0xFFu;
  return DrawEveryPixel(dst, src, [level](std::uint16_t& d, std::uint32_t a, std::uint16_t s) {
    if (a == 0) return false;
    d = highlight_pixel(d, s, px::Alpha8(a), level);
    return true;
  });
}

DWORD itbmp_gray_blit_plain(std::uintptr_t dst, std::uintptr_t src) {
  return DrawEveryPixel(dst, src, [](std::uint16_t& d, std::uint32_t a, std::uint16_t s) {
    if (a == 0) return false;
    d = gray_pixel(d, s, px::Alpha8(a));
    return true;
  });
}

// The selector byte is decoded by its own bits (no type list), and output
// green is always built from a 5-bit value; selector 0 remaps every channel
// to none, a black silhouette.
DWORD itbmp_selector_blit_plain(std::uintptr_t dst, std::uintptr_t src) {
  const std::uint32_t sel = (Src(src)->userData >> 8) & 0xFFu;
  return DrawEveryPixel(dst, src, [sel](std::uint16_t& d, std::uint32_t a, std::uint16_t s) {
    if (a == 0) return false;
    d = Over(d, a, sel == 0 ? std::uint16_t(0) : px::RemapHead(s, sel));
    return true;
  });
}
