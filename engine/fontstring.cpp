// Prepared strings: glyphs made once and refetched after a pause.
#include <cstring>
#include <new>

#include "engine/canvas_internal.h"
#include "engine/text_codes.h"
#include "platform/clock.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/font.h"
#include "zarns/memory.h"

namespace {

// The string's glyphs are refetched when it was not drawn for longer than
// this, the time after which the font may reuse their slots.
constexpr DWORD kRefetchAfterMs = 1000;

// 8-bit channels from a pixel, low bits replicated (r5 x 8 + (r5 & 7) ...).
DWORD ColorOf(VPixel p) {
  const DWORD r5 = (p.value >> 11) & 31, g6 = (p.value >> 5) & 63, b5 = p.value & 31;
  return ((r5 * 8 + (r5 & 7)) << 16) | ((g6 * 4 + (g6 & 3)) << 8) | (b5 * 8 + (b5 & 7));
}

// The next code of 32 or above at *p (the codes a string keeps a glyph
// for), moving *p past it; 0 at the end of the text.
unsigned NextKeptCode(const char** p) {
  unsigned code;
  for (int k; (k = zarns::NextTextCode(*p, &code)) > 0;) {
    *p += k;
    if (code >= 32) return code;
  }
  return 0;
}

}  // namespace

VFontString::VFontString(VFont* font_, const char* text_) { Create(font_, text_); }

VFontString::~VFontString() { Destroy(); }

void VFontString::Destroy() {
  if (chars) {
    for (DWORD i = 0; i < count; ++i) chars[i].~VChar();
    VDelete(chars);
  }
  VDelete(text);
  chars = nullptr;
  text = nullptr;
  font = nullptr;
  count = 0;
  h = 0;
  w = 0;
  color = 0;
}

bool VFontString::Create(VFont* font_, const char* text_) {
  // A font never created has no glyphs to give: refused like a null one.
  if (!font_ || !font_->IsCreated() || !text_) return false;
  Destroy();
  font = font_;
  h = font_->GetHeight();
  if (!*text_) return true;

  // Copy code by code: a lone lead byte at the end is not kept.
  size_t bytes = 0;
  DWORD codes = 0;
  unsigned code;
  for (int k; (k = zarns::NextTextCode(text_ + bytes, &code)) > 0; bytes += size_t(k))
    if (code >= 32) ++codes;
  text = static_cast<char*>(VNew(bytes + 1));
  if (!text) return false;
  std::memcpy(text, text_, bytes);
  text[bytes] = '\0';
  count = codes;
  if (count == 0) return true;

  chars = static_cast<VChar*>(VNew(sizeof(VChar) * size_t(count)));
  if (!chars) {
    Destroy();
    return false;
  }
  for (DWORD i = 0; i < count; ++i) ::new (&chars[i]) VChar();
  LoadVChars();
  return true;
}

void VFontString::LoadVChars() {
  if (count == 0 || !chars || !text || !font) return;
  lastDraw = zarns::TickCount();
  w = 0;
  const VPixel ink(color);
  const char* p = text;
  for (DWORD i = 0; i < count; ++i) {
    const unsigned code = NextKeptCode(&p);
    if (code == 0) break;
    int advance;
    if (chars[i].Create(*font, code, ink, 255) == 0)
      w += chars[i].GetWidth();
    else if (font->MeasureAdvance(code, &advance))
      w += advance;  // a glyph missing for want of memory still takes its place
  }
}

void VFontString::SetColor(VPixel c) {
  if (count == 0 || !chars) return;
  color = ColorOf(c);
  for (DWORD i = 0; i < count; ++i) chars[i].SetColor(c);
}

void VFontString::Draw(VBitmap& dst, DWORD style) {
  if (count == 0 || !chars || !font) return;
  if (!font->IsOutline() && style != 2) style = 1;
  const DWORD now = zarns::TickCount();
  if (DWORD(now - lastDraw) > kRefetchAfterMs) LoadVChars();
  lastDraw = now;
  // The pen walks in 64 bits: a long line near the integer limit stays defined.
  std::int64_t penX = dst.GetX();
  const int penY = dst.GetY();
  const char* p = text;
  for (DWORD i = 0; i < count; ++i) {
    const VChar& glyph = chars[i];
    const unsigned code = NextKeptCode(&p);
    if (!glyph.IsValid()) {
      // A glyph that could not be made for want of memory still takes its
      // place, so the rest of the line lands where it belongs.
      int advance;
      if (font->MeasureAdvance(code, &advance)) penX += advance;
      continue;
    }
    dst.SetPos(zarns::canvas::Clamp32(penX), penY);
    dst.Draw(glyph, style);
    penX += glyph.GetWidth();
    if (glyph.GetDataId() < font->GetCount()) font->SetAccessTime(glyph.GetDataId(), now);
  }
}

void VFontString::Draw(VCanvas& dst, DWORD style) { Draw(static_cast<VBitmap&>(dst), style); }

int VFontString::CompareCStr(const char* s) const {
  const bool mineEmpty = !text || !*text;
  if (mineEmpty && (!s || !*s)) return 0;
  if (!text || !s) return -1;
  const unsigned char* a = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(s);
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}
