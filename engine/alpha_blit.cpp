#include "engine/alpha_blit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <type_traits>

#include "engine/blit_frame.h"
#include "engine/pixel565.h"
#include "engine/checkptr_internal.h"
#include "engine/draw_split.h"
#include "zarns/checkptr.h"

namespace {

using namespace zarns::px;

using zarns::blit::Load16;
using zarns::blit::Store16;

// Source colours of one drawn row: stored premultiplied pixels, or straight
// colours looked up through a 256-entry table by index byte.
struct Pixels16 {
  const BYTE* row;
  WORD operator()(int i) const { return Load16(row + 2 * i); }
  Pixels16 From(int i) const { return {row + 2 * i}; }
#if defined(__SSE2__)
  __m128i Eight(int i) const { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * i)); }
  __m128i Four(int i) const { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 2 * i)); }
#endif
};
struct Indexed8 {
  const BYTE* row;
  const BYTE* table;  // 256 little-endian words, any alignment
  WORD operator()(int i) const { return Load16(table + 2 * std::size_t(row[i])); }
  Indexed8 From(int i) const { return {row + i, table}; }
#if defined(__SSE2__)
  // The colours go straight into lanes: eight 2-byte stores read back as
  // one 16-byte load would stall on store forwarding.
  __m128i Eight(int i) const {
    const auto c = [&](int k) { return short((*this)(i + k)); };
    return _mm_setr_epi16(c(0), c(1), c(2), c(3), c(4), c(5), c(6), c(7));
  }
  __m128i Four(int i) const {
    const auto c = [&](int k) { return short((*this)(i + k)); };
    return _mm_setr_epi16(c(0), c(1), c(2), c(3), 0, 0, 0, 0);
  }
#endif
};

// Whether the kernels may take their vector paths (tests compare both).
std::atomic<bool> g_vectorPaths{true};

// Draws one row of n pixels in groups of four from the span's first column.
// A group whose levels are all 0 is left alone; one whose levels are all
// opaque takes the op's opaque result (equal to its formula at level 32, just
// cheaper); others go pixel by pixel. Only the n pixels of the span are read
// and written; a last partial group decides on its own pixels' levels.
template <class Op, class Src>
void DrawRow(BYTE* d, const Src& src, const BYTE* levels, int n, const Op& op) {
  for (int g = 0; g < n; g += 4) {
    const int count = std::min(4, n - g);
    if (count == 4) {
      // Whole groups: one word decides the common all-0 and all-32 cases.
      std::uint32_t word;
      std::memcpy(&word, levels + g, 4);
      if (word == 0) continue;
      if (Op::kOpaqueShortcut && word == 0x20202020u) {
        for (int i = 0; i < 4; ++i) {
          BYTE* dp = d + 2 * (g + i);
          Store16(dp, op.Opaque(Load16(dp), src(g + i)));
        }
        continue;
      }
    }
    std::uint32_t a[4];
    bool allZero = true, allOpaque = true;
    for (int i = 0; i < count; ++i) {
      const std::uint32_t raw = levels[g + i];
      allZero = allZero && raw == 0;
      allOpaque = allOpaque && raw >= 32;
      a[i] = ClampLevel(raw);
    }
    if (allZero) continue;
    for (int i = 0; i < count; ++i) {
      BYTE* dp = d + 2 * (g + i);
      const WORD s = src(g + i);
      Store16(dp, allOpaque && Op::kOpaqueShortcut ? op.Opaque(Load16(dp), s)
                                                     : op(Load16(dp), s, a[i]));
    }
  }
}

#if defined(__SSE2__)
// Fields of eight pixels, each weakened by its lane's m / 32, floored.
inline __m128i ScaleFields(__m128i p, __m128i m) {
  const __m128i six = _mm_set1_epi16(63), five = _mm_set1_epi16(31);
  const __m128i r = _mm_srli_epi16(_mm_mullo_epi16(_mm_srli_epi16(p, 11), m), 5);
  const __m128i g = _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(p, 5), six), m), 5);
  const __m128i b = _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(p, five), m), 5);
  return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(r, 11), _mm_slli_epi16(g, 5)), b);
}

// Eight pixels (two groups) at a time, per lane as the scalar rule. A group
// that Op::Skip names (no level that changes a pixel) keeps its pixels; with
// kOpaqueShortcut a group of only opaque levels stores the source (such ops
// have Opaque(d, s) == s). Only the span's pixels are read and written.
template <class Op, class Src>
[[gnu::always_inline]] inline void DrawRowVector(BYTE* d, const Src& src, const BYTE* levels, int n, const Op& op) {
  const __m128i zero = _mm_setzero_si128(), opaque = _mm_set1_epi8(32);
  int g = 0;
  for (; g + 8 <= n; g += 8) {
    // One word decides the common case of eight levels that change nothing.
    std::uint64_t both;
    std::memcpy(&both, levels + g, 8);
    if (Op::Skip(both)) continue;
    const std::uint32_t lo = std::uint32_t(both), hi = std::uint32_t(both >> 32);
    const bool skipLo = Op::Skip(lo), skipHi = Op::Skip(hi);
    auto* dp = reinterpret_cast<__m128i*>(d + 2 * g);
    const __m128i s = src.Eight(g);
    if (Op::kOpaqueShortcut && lo == 0x20202020u && hi == 0x20202020u) {
      _mm_storeu_si128(dp, s);
      continue;
    }
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(levels + g));
    const __m128i a = _mm_unpacklo_epi8(_mm_min_epu8(raw, opaque), zero);
    const __m128i dv = _mm_loadu_si128(dp);
    const int keepLo = skipLo ? -1 : 0, keepHi = skipHi ? -1 : 0;
    const __m128i keep = _mm_set_epi32(keepHi, keepHi, keepLo, keepLo);
    const __m128i r = op.Eight(dv, s, a);
    _mm_storeu_si128(dp, _mm_or_si128(_mm_and_si128(keep, dv), _mm_andnot_si128(keep, r)));
  }
  // One more whole group in the low lanes (rows cut at canvas block edges
  // often end in one); the rest starts on a group boundary, so the groups
  // stay where they were.
  if (g + 4 <= n) {
    std::uint32_t word;
    std::memcpy(&word, levels + g, 4);
    if (!Op::Skip(word)) {
      auto* dp = reinterpret_cast<__m128i*>(d + 2 * g);
      const __m128i s = src.Four(g);
      if (Op::kOpaqueShortcut && word == 0x20202020u) {
        _mm_storel_epi64(dp, s);
      } else {
        const __m128i a = _mm_unpacklo_epi8(_mm_min_epu8(_mm_cvtsi32_si128(int(word)), opaque), zero);
        _mm_storel_epi64(dp, op.Eight(_mm_loadl_epi64(dp), s, a));
      }
    }
    g += 4;
  }
  if (g < n) DrawRow(d + 2 * g, src.From(g), levels + g, n - g, op);
}

// MoveToward lane by lane, each lane moved by its own factor f (0..32);
// 16-bit lanes give the red term's modulo for free.
inline __m128i MoveTowardEight(__m128i d, __m128i s, __m128i f) {
  const __m128i six = _mm_set1_epi16(63), five = _mm_set1_epi16(31);
  const __m128i w = _mm_sub_epi16(_mm_set1_epi16(32), f);
  const __m128i red = _mm_srli_epi16(
      _mm_add_epi16(d, _mm_mullo_epi16(_mm_sub_epi16(_mm_srli_epi16(s, 5), _mm_srli_epi16(d, 5)), f)), 11);
  const __m128i gd = _mm_and_si128(_mm_srli_epi16(d, 5), six), gs = _mm_and_si128(_mm_srli_epi16(s, 5), six);
  const __m128i g = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(w, gd), _mm_mullo_epi16(f, gs)), 5);
  const __m128i bd = _mm_and_si128(d, five), bs = _mm_and_si128(s, five);
  const __m128i b = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(w, bd), _mm_mullo_epi16(f, bs)), 5);
  return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(red, 11), _mm_slli_epi16(g, 5)), b);
}
#endif

struct Over16;
#if defined(__x86_64__)
void DrawOver16Wide(const zarns::blit::Clip& c, const VBmpStruct& dst, const VAlphaBmpStruct& src);

bool CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// The narrowest draw the 256-bit path takes: rows of a few turns only would
// spend the gain on the switch of register width.
constexpr int kWideRow = 64;

// Whether the 256-bit paths may be taken where the CPU has them.
std::atomic<bool> g_widePaths{true};

bool WidePaths() {
#if defined(__x86_64__)
  return CpuHasAvx2() && g_widePaths.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

// One row on the fastest path the op has.
template <class Op, class Src>
void DrawRowFast(BYTE* d, const Src& src, const BYTE* levels, int n, const Op& op) {
#if defined(__SSE2__)
  if constexpr (Op::kVector) {
    DrawRowVector(d, src, levels, n, op);
    return;
  }
#endif
  DrawRow(d, src, levels, n, op);
}

// The kernel frame: places and clips the source on the shared frame, then
// draws each row. A 16-bit source's level lies at half its pixel's byte
// offset into the plane (rows pitch / 2 apart); an 8-bit source's index byte
// and level share an offset. For 8-bit sources `table` is the palette or a
// per-call table derived from it. A paletted destination is never drawn into.
// A kernel drawn on a source of the other layout draws nothing.
template <bool kPaletted, class Op>
DWORD Frame(std::uintptr_t dstWord, std::uintptr_t srcWord, const BYTE* table, const Op& op) {
  auto* d = reinterpret_cast<const VBmpStruct*>(dstWord);
  auto* s = reinterpret_cast<const VAlphaBmpStruct*>(srcWord);
  zarns::blit::Clip c;
  if (!d || !s || !Is16(d) || !d->bits || !s->bits || !s->alpha) return 0;
  if (!zarns::blit::Place(*d, *s, &c)) return 0;
  if ((s->palette != nullptr) != kPaletted || (kPaletted && !table)) return 0;
  const bool fast = g_vectorPaths.load(std::memory_order_relaxed);
#if defined(__x86_64__)
  if constexpr (!kPaletted && std::is_same_v<Op, Over16>) {
    if (fast && c.w >= kWideRow && WidePaths()) {
      DrawOver16Wide(c, *d, *s);
      return 0;
    }
  }
#endif
  zarns::blit::ForEachRow(c, *d, 2, *s, kPaletted ? 1 : 2, [&](BYTE* dst, const BYTE* src, int n, int row) {
    const BYTE* levels = kPaletted ? s->alpha + std::int64_t(row) * s->pitch + c.srcX
                                   : s->alpha + std::int64_t(row) * s->pitch / 2 + c.srcX;
    if constexpr (kPaletted) {
      if (fast)
        DrawRowFast(dst, Indexed8{src, table}, levels, n, op);
      else
        DrawRow(dst, Indexed8{src, table}, levels, n, op);
    } else {
      if (fast)
        DrawRowFast(dst, Pixels16{src}, levels, n, op);
      else
        DrawRow(dst, Pixels16{src}, levels, n, op);
    }
  });
  return 0;
}
template <class Op>
DWORD Frame16(std::uintptr_t dst, std::uintptr_t src, const Op& op) {
  return Frame<false>(dst, src, nullptr, op);
}
template <class Op>
DWORD Frame8(std::uintptr_t dst, std::uintptr_t src, const BYTE* table, const Op& op) {
  return Frame<true>(dst, src, table, op);
}

const BYTE* PaletteOf(std::uintptr_t srcWord) {
  auto* s = reinterpret_cast<const VAlphaBmpStruct*>(srcWord);
  return s ? reinterpret_cast<const BYTE*>(s->palette) : nullptr;
}
DWORD UserDataOf(std::uintptr_t srcWord) {
  auto* s = reinterpret_cast<const VAlphaBmpStruct*>(srcWord);
  return s ? s->userData : 0;
}

// Per-pixel rules. op(d, s, a) is the formula for level a; Opaque(d, s) its
// value at level 32 where kOpaqueShortcut says a group of opaque pixels may
// take it.

// Premultiplied source over the weakened destination; the 16-bit sum does not
// saturate (premultiplied colours leave room for it).
struct Over16 {
  static constexpr bool kOpaqueShortcut = true;
  static constexpr bool kVector = true;
  WORD operator()(WORD d, WORD s, std::uint32_t a) const { return WORD(ScaleByLevel(d, 32 - a) + s); }
  WORD Opaque(WORD, WORD s) const { return s; }
  template <class Word>
  static bool Skip(Word levels) {
    return levels == 0;
  }
#if defined(__SSE2__)
  static __m128i Eight(__m128i d, __m128i s, __m128i a) {
    return _mm_add_epi16(ScaleFields(d, _mm_sub_epi16(_mm_set1_epi16(32), a)), s);
  }
#endif
};

#if defined(__x86_64__)
// The plain alpha blend of stored pixels sixteen at a time (four groups) on
// CPUs with AVX2, lane for lane as the SSE2 path; the rest of the row (under
// sixteen pixels, starting on a group boundary) goes to that path.
__attribute__((target("avx2"), always_inline)) inline void DrawRowOver16Wide(BYTE* d, const BYTE* src,
                                                                            const BYTE* levels, int n) {
  const __m256i six = _mm256_set1_epi16(63), five = _mm256_set1_epi16(31), full = _mm256_set1_epi16(32);
  const __m128i opaque = _mm_set1_epi8(32);
  int g = 0;
  for (; g + 16 <= n; g += 16) {
    const __m128i lv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + g));
    if (_mm_testz_si128(lv, lv)) continue;
    auto* dp = reinterpret_cast<__m256i*>(d + 2 * g);
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * g));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(lv, opaque)) == 0xFFFF) {
      _mm256_storeu_si256(dp, s);
      continue;
    }
    const __m256i m = _mm256_sub_epi16(full, _mm256_cvtepu8_epi16(_mm_min_epu8(lv, opaque)));
    const __m256i dv = _mm256_loadu_si256(dp);
    // ScaleFields on sixteen lanes, then the colour added.
    const __m256i r = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_srli_epi16(dv, 11), m), 5);
    const __m256i gr = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(_mm256_srli_epi16(dv, 5), six), m), 5);
    const __m256i b = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(dv, five), m), 5);
    const __m256i out = _mm256_add_epi16(
        _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(r, 11), _mm256_slli_epi16(gr, 5)), b), s);
    // Groups whose four levels are all 0 keep their pixels.
    const __m256i kept = _mm256_cvtepi32_epi64(_mm_cmpeq_epi32(lv, _mm_setzero_si128()));
    _mm256_storeu_si256(dp, _mm256_blendv_epi8(out, dv, kept));
  }
  if (g < n) DrawRowVector(d + 2 * g, Pixels16{src + 2 * g}, levels + g, n - g, Over16{});
}

// Every row of a placed draw, in one call (rows stepped as ForEachRow does).
__attribute__((target("avx2"))) void DrawOver16Wide(const zarns::blit::Clip& c, const VBmpStruct& dst,
                                                    const VAlphaBmpStruct& src) {
  BYTE* d = zarns::blit::PixelAt(dst, c.dstX, c.dstY, 2);
  const BYTE* s = zarns::blit::PixelAt(src, c.srcX, c.srcY, 2);
  for (int j = 0; j < c.h; ++j) {
    DrawRowOver16Wide(d, s, src.alpha + std::int64_t(c.srcY + j) * src.pitch / 2 + c.srcX, c.w);
    if (j + 1 < c.h) {  // no address past the last row is formed
      d += dst.pitch;
      s += src.pitch;
    }
  }
}
#endif
struct GreyOver16 {
  static constexpr bool kVector = false;
  static constexpr bool kOpaqueShortcut = true;
  WORD operator()(WORD d, WORD s, std::uint32_t a) const {
    return WORD(ScaleByLevel(d, 32 - a) + Gray565(s));
  }
  WORD Opaque(WORD, WORD s) const { return Gray565(s); }
};
struct GreenOver16 {
  static constexpr bool kVector = false;
  static constexpr bool kOpaqueShortcut = true;
  WORD operator()(WORD d, WORD s, std::uint32_t a) const {
    return WORD(ScaleByLevel(d, 32 - a) + (s & 0x07E0));
  }
  WORD Opaque(WORD, WORD s) const { return WORD(s & 0x07E0); }
};
struct Highlight16 {
  static constexpr bool kVector = false;
  static constexpr bool kOpaqueShortcut = true;
  std::uint32_t k;
  WORD operator()(WORD d, WORD s, std::uint32_t a) const { return HighlightOver(d, s, a, k); }
  WORD Opaque(WORD d, WORD s) const { return HighlightOver(d, s, 32, k); }
};
// Straight source colour: move the destination toward it by the level.
struct Toward8 {
  static constexpr bool kOpaqueShortcut = true;
  static constexpr bool kVector = true;
  WORD operator()(WORD d, WORD c, std::uint32_t a) const { return MoveToward(d, c, a); }
  WORD Opaque(WORD, WORD c) const { return c; }
  template <class Word>
  static bool Skip(Word levels) {
    return levels == 0;
  }
#if defined(__SSE2__)
  static __m128i Eight(__m128i d, __m128i s, __m128i f) { return MoveTowardEight(d, s, f); }
#endif
};
struct Highlight8 {
  static constexpr bool kVector = false;
  static constexpr bool kOpaqueShortcut = true;
  std::uint32_t k;
  WORD operator()(WORD d, WORD c, std::uint32_t a) const {
    return HighlightOver(d, ScaleByLevel(c, a), a, k);
  }
  WORD Opaque(WORD d, WORD c) const { return HighlightOver(d, c, 32, k); }
};
// Only fully opaque pixels move, by the fixed factor t: the level 32 is the
// key that selects a lane, so a group without it stays as it was.
struct OpaqueOnlyToward {
  static constexpr bool kVector = true;
  static constexpr bool kOpaqueShortcut = false;
  std::uint32_t t;
  WORD operator()(WORD d, WORD s, std::uint32_t a) const { return a == 32 ? MoveToward(d, s, t) : d; }
  WORD Opaque(WORD d, WORD) const { return d; }
  // Levels of 32 and above have one of the bits 0xE0 set.
  template <class Word>
  static bool Skip(Word levels) {
    return (levels & Word(0xE0E0E0E0E0E0E0E0ull)) == 0;
  }
#if defined(__SSE2__)
  __m128i Eight(__m128i d, __m128i s, __m128i a) const {
    const __m128i moved = MoveTowardEight(d, s, _mm_set1_epi16(short(t)));
    const __m128i take = _mm_cmpeq_epi16(a, _mm_set1_epi16(32));
    return _mm_or_si128(_mm_and_si128(take, moved), _mm_andnot_si128(take, d));
  }
#endif
};
// Every pixel moves by its own level times L / 256 (the 16-bit product of the
// stored arithmetic, kept).
struct LevelScaledToward16 {
  static constexpr bool kVector = false;
  static constexpr bool kOpaqueShortcut = false;
  std::uint32_t L;
  WORD operator()(WORD d, WORD s, std::uint32_t a) const {
    return MoveToward(d, s, ClampLevel(((a * L) & 0xFFFFu) >> 8));
  }
  WORD Opaque(WORD d, WORD) const { return d; }
};

// Trans factor from user data: the low 16 bits / 8, at most 32.
std::uint32_t TransFactor(std::uintptr_t src) { return ClampLevel((UserDataOf(src) & 0xFFFFu) >> 3); }
std::uint32_t HighlightK(std::uintptr_t src) { return HighlightFactor(UserDataOf(src) & 0xFFu); }

// The 8-bit gray and green kernels draw through a per-call table derived
// from the palette; the source's palette is not changed.
template <WORD (*Derive)(WORD)>
DWORD DerivedTable8(std::uintptr_t dst, std::uintptr_t src) {
  const BYTE* palette = PaletteOf(src);
  if (!palette) return 0;
  BYTE table[512];
  for (int i = 0; i < 256; ++i) Store16(table + 2 * i, Derive(Load16(palette + 2 * i)));
  return Frame8(dst, src, table, Toward8{});
}
WORD GreyOf(WORD p) { return Gray565(p); }
WORD GreenOf(WORD p) { return WORD(p & 0x07E0); }

bool IsPaletted(std::uintptr_t src) {
  auto* s = reinterpret_cast<const VAlphaBmpStruct*>(src);
  return s && s->palette != nullptr;
}

bool Admit(std::uintptr_t dst, std::uintptr_t src, const char* name) {
  if (!dst || !src) return false;
  if (!zarns::AlphaSourceReadable(reinterpret_cast<const VAlphaBmpStruct*>(src))) {
    ZCheckPtrTable::Report(".\\achannel", name);
    return false;
  }
  return true;
}

inline DWORD Checked(std::uintptr_t dst, std::uintptr_t src, DrawRoutine routine, const char* name) {
  return Admit(dst, src, name) ? routine(dst, src) : 0;
}

}  // namespace

namespace zarns {

void SetAlphaVectorPathsForTest(bool on) { g_vectorPaths.store(on, std::memory_order_relaxed); }
void SetAlphaWidePathsForTest(bool on) { g_widePaths.store(on, std::memory_order_relaxed); }
bool AlphaWidePathsAvailable() {
#if defined(__x86_64__)
  return CpuHasAvx2();
#else
  return false;
#endif
}

bool AlphaSourceReadable(const VAlphaBmpStruct* s) {
  if (!s) return false;
  const std::int64_t rowBytes = s->palette ? std::int64_t(s->w) : 2 * std::int64_t(s->w);
  const std::int64_t n = (std::int64_t(s->h) - 1) * s->pitch + rowBytes;
  if (!zarns::SourceReadable(s->bits, n)) return false;
  if (s->palette) return zarns::SourceReadable(s->alpha, n) && zarns::SourceReadable(s->palette, 512);
  return zarns::SourceReadable(s->alpha, n / 2);
}

}  // namespace zarns

DWORD alpha_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) { return Frame16(dst, src, Over16{}); }
DWORD alpha_blit16_as_gray_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Frame16(dst, src, GreyOver16{});
}
DWORD alpha_blit16_as_green_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Frame16(dst, src, GreenOver16{});
}
DWORD alpha_blit16_as_highlight_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Frame16(dst, src, Highlight16{HighlightK(src)});
}
DWORD alpha_trans_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Frame16(dst, src, OpaqueOnlyToward{TransFactor(src)});
}
DWORD alpha_transfull_blit16_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Frame16(dst, src, LevelScaledToward16{UserDataOf(src) & 0xFFFFu});
}
DWORD alpha_blit8_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Frame8(dst, src, PaletteOf(src), Toward8{});
}
DWORD alpha_blit8_as_gray_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return DerivedTable8<GreyOf>(dst, src);
}
DWORD alpha_blit8_as_green_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return DerivedTable8<GreenOf>(dst, src);
}
DWORD alpha_blit8_as_highlight_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Frame8(dst, src, PaletteOf(src), Highlight8{HighlightK(src)});
}
DWORD alpha_trans_blit8_kernel(std::uintptr_t dst, std::uintptr_t src) {
  return Frame8(dst, src, PaletteOf(src), OpaqueOnlyToward{TransFactor(src)});
}

DWORD alpha_blit(std::uintptr_t dst, std::uintptr_t src) {
  return IsPaletted(src) ? alpha_blit8_kernel(dst, src) : alpha_blit16_kernel(dst, src);
}
DWORD alpha_trans_blit(std::uintptr_t dst, std::uintptr_t src) {
  return IsPaletted(src) ? alpha_trans_blit8_kernel(dst, src) : alpha_trans_blit16_kernel(dst, src);
}
// There is no 8-bit transfull kernel: an 8-bit source draws as trans.
DWORD alpha_transfull_blit(std::uintptr_t dst, std::uintptr_t src) {
  return IsPaletted(src) ? alpha_trans_blit8_kernel(dst, src) : alpha_transfull_blit16_kernel(dst, src);
}
DWORD alpha_blit_as_gray(std::uintptr_t dst, std::uintptr_t src) {
  return IsPaletted(src) ? alpha_blit8_as_gray_kernel(dst, src) : alpha_blit16_as_gray_kernel(dst, src);
}
DWORD alpha_blit_as_highlight(std::uintptr_t dst, std::uintptr_t src) {
  return IsPaletted(src) ? alpha_blit8_as_highlight_kernel(dst, src)
                         : alpha_blit16_as_highlight_kernel(dst, src);
}
DWORD alpha_blit_as_green(std::uintptr_t dst, std::uintptr_t src) {
  return IsPaletted(src) ? alpha_blit8_as_green_kernel(dst, src) : alpha_blit16_as_green_kernel(dst, src);
}

DWORD safe_alpha_blit(std::uintptr_t dst, std::uintptr_t src) {
  return Checked(dst, src, alpha_blit, "safe_alpha_blit");
}
DWORD safe_alpha_trans_blit(std::uintptr_t dst, std::uintptr_t src) {
  return Checked(dst, src, alpha_trans_blit, "safe_alpha_trans_blit");
}
// Style 6 draws exactly as style 0 and converts nothing to grey. An 8-bit
// source goes to the 8-bit kernel: the 16-bit one would read its index bytes
// as pixels, twice the bytes the check covered.
DWORD safe_alpha_blit16_gray(std::uintptr_t dst, std::uintptr_t src) {
  return Checked(dst, src, alpha_blit, "safe_alpha_blit16_gray");
}
DWORD safe_alpha_transfull_blit(std::uintptr_t dst, std::uintptr_t src) {
  return Checked(dst, src, alpha_transfull_blit, "safe_alpha_transfull_blit");
}
DWORD safe_alpha_blit_as_gray(std::uintptr_t dst, std::uintptr_t src) {
  return Checked(dst, src, alpha_blit_as_gray, "safe_alpha_blit_as_gray");
}
DWORD safe_alpha_blit_as_highlight(std::uintptr_t dst, std::uintptr_t src) {
  return Checked(dst, src, alpha_blit_as_highlight, "safe_alpha_blit_as_highlight");
}
DWORD safe_alpha_blit_as_green(std::uintptr_t dst, std::uintptr_t src) {
  return Checked(dst, src, alpha_blit_as_green, "safe_alpha_blit_as_green");
}

namespace zarns {
std::span<const DrawSplit> AlphaSplits() {
  // Rows go in groups of four from the first column drawn, and a group's
  // levels decide together: clip-exact at multiples of four columns. Rows
  // do not share groups.
  constexpr bool kRows = true;
  static constexpr DrawSplit kSplits[] = {
      {safe_alpha_blit, Admit, alpha_blit, "safe_alpha_blit", 4, false, kRows},
      {safe_alpha_trans_blit, Admit, alpha_trans_blit, "safe_alpha_trans_blit", 4, false, kRows},
      {safe_alpha_blit16_gray, Admit, alpha_blit, "safe_alpha_blit16_gray", 4, false, kRows},
      {safe_alpha_transfull_blit, Admit, alpha_transfull_blit, "safe_alpha_transfull_blit", 4, false, kRows},
      {safe_alpha_blit_as_gray, Admit, alpha_blit_as_gray, "safe_alpha_blit_as_gray", 4, false, kRows},
      {safe_alpha_blit_as_highlight, Admit, alpha_blit_as_highlight, "safe_alpha_blit_as_highlight", 4, false, kRows},
      {safe_alpha_blit_as_green, Admit, alpha_blit_as_green, "safe_alpha_blit_as_green", 4, false, kRows},
  };
  return kSplits;
}
}  // namespace zarns
