// Drawable glyphs and their three draw routines.
#include <cstring>

#include "engine/blit_frame.h"
#include "engine/checkptr_internal.h"
#include "zarns/checkptr.h"
#include "zarns/font.h"

namespace {

// Blends colour c over destination d at effective coverage e (0..16). Red is
// computed on whole pixels shifted right by 4, so green and blue bits take
// part in its rounding (it can come out one above the per-channel rule);
// green and blue round toward minus infinity (arithmetic shifts).
inline std::uint16_t Blend(std::uint16_t d, std::uint16_t c, int e) {
  const int t = 16 - e;
  const int red = (((int(d >> 4) - int(c >> 4)) * t + int(c)) >> 11) & 0x1F;
  const int dg = (d >> 5) & 0x3F, cg = (c >> 5) & 0x3F;
  const int db = d & 0x1F, cb = c & 0x1F;
  const int green = cg + (((dg - cg) * t) >> 4);
  const int blue = cb + (((db - cb) * t) >> 4);
  return std::uint16_t((red << 11) | (green << 5) | blue);
}

// Per-pixel rules of the three styles: the new value of destination pixel d
// for coverage v.
struct BlendByCoverage {
  static std::uint16_t Apply(std::uint16_t d, std::uint16_t c, int v, int) {
    return v == 0 ? d : v >= 16 ? c : Blend(d, c, v);
  }
};
struct Hard {
  static std::uint16_t Apply(std::uint16_t d, std::uint16_t c, int v, int) { return v >= 4 ? c : d; }
};
struct BlendAtLevel {
  static std::uint16_t Apply(std::uint16_t d, std::uint16_t c, int v, int level) {
    return v == 0 ? d : level >= 16 ? c : level == 0 ? d : Blend(d, c, level);
  }
};

// The frame every glyph routine shares: placement at the pen minus the hot
// spot, clipping to the destination, the registry check of the coverage.
template <class Rule>
DWORD DrawGlyph(std::uintptr_t dstWord, std::uintptr_t srcWord) {
  const auto* dst = reinterpret_cast<const VBmpStruct*>(dstWord);
  const auto* g = reinterpret_cast<const VCharStruct*>(srcWord);
  if (!dst || !g || !Is16(dst) || g->h <= 0 || g->w <= 0 || !g->data) return 0;
  // A glyph kept past its slot's reuse can point at a freed buffer.
  if (!zarns::SourceReadable(g->data, std::int64_t(g->w) * g->h)) return 0;
  VBmpStruct box{};
  box.x = g->x;
  box.y = g->y;
  box.w = g->w;
  box.h = g->h;
  zarns::blit::Clip clip;
  if (!zarns::blit::Place(*dst, box, &clip)) return 0;
  const std::uint16_t c = g->color.value;
  for (int r = 0; r < clip.h; ++r) {
    const BYTE* cov = g->data + std::ptrdiff_t(clip.srcY + r) * g->w + clip.srcX;
    std::uint8_t* out = zarns::blit::PixelAt(*dst, clip.dstX, clip.dstY + r, 2);
    for (int j = 0; j < clip.w; ++j) {
      const std::uint16_t d = zarns::blit::Load16(out + 2 * j);
      const std::uint16_t v = Rule::Apply(d, c, cov[j], g->level);
      if (v != d) zarns::blit::Store16(out + 2 * j, v);
    }
  }
  return 0;
}

constexpr DrawRoutine kGlyphStyles[VChar::kStyleCount] = {&glyph_blend_kernel, &glyph_hard_kernel,
                                                           &glyph_alpha_blend_kernel};

}  // namespace

DWORD glyph_blend_kernel(std::uintptr_t dst, std::uintptr_t src) { return DrawGlyph<BlendByCoverage>(dst, src); }
DWORD glyph_hard_kernel(std::uintptr_t dst, std::uintptr_t src) { return DrawGlyph<Hard>(dst, src); }
DWORD glyph_alpha_blend_kernel(std::uintptr_t dst, std::uintptr_t src) { return DrawGlyph<BlendAtLevel>(dst, src); }

VChar::VChar(VFont& font, unsigned code, VPixel color, BYTE alpha) { Create(font, code, color, alpha); }

VChar::VChar(const VChar& other) : VObject() { *this = other; }

VChar& VChar::operator=(const VChar& other) {
  if (this == &other) return *this;
  Destroy();
  if (const VCharStruct* r = other.GetCharStruct()) {
    auto* copy = new VCharStruct(*r);
    SetData(copy);  // null when out of memory: the copy has no record
  }
  return *this;
}

VChar::~VChar() { Destroy(); }

void VChar::Destroy() {
  delete GetCharStruct();
  data_ = nullptr;
}

DWORD VChar::Create(VFont& font, unsigned code, VPixel color, BYTE alpha) {
  WORD id = 0;
  const VFontData* glyph = font.GetChar(code, &id);
  Destroy();
  if (!glyph) return cCRT;
  auto* r = new VCharStruct();
  if (!r) return cCRT;
  r->x = glyph->x;
  r->y = glyph->y;
  r->w = glyph->w;
  r->h = glyph->h;
  r->data = glyph->coverage;
  r->color = color;
  r->advance = std::int16_t(glyph->advance);
  r->level = BYTE(alpha * 16 / 255);
  r->dataId = id;
  SetData(r);
  return 0;
}

void VChar::SetColor(VPixel color) {
  if (data_) GetCharStruct()->color = color;
}

void VChar::SetUserData(BYTE alpha) {
  if (data_) GetCharStruct()->level = BYTE(alpha * 16 / 255);
}

DrawRoutine VChar::DrawFunc(DWORD style) const { return style < kStyleCount ? kGlyphStyles[style] : nullptr; }

VObjStruct* VChar::Duplicate(VObjectHeap* heap) const {
  const VCharStruct* r = GetCharStruct();
  if (!r) return nullptr;
  VCharStruct* copy = DuplicateRecord(*r, heap);
  if (copy) copy->advance = 0;  // the canvas sets the position; the advance is not the copy's
  return copy;
}
