// Fonts for the GDI layer: FreeType renders, fontconfig finds the face.
#include "platform/gdi_font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "memmgr/memmgr.h"
#include "platform/codepage.h"

// A logical font: one FreeType face at one pixel size.
struct HFONT__ : zarns::GdiObject {
  FT_Face face;
  FT_F26Dot6 em26;  // em in 26.6 pixels
  int ascent;
  int descent;
  int maxWidth;
  int aveWidth;
  int weight;
  int charset;
  int codePage;
  bool italic;
  bool embolden;  // bold asked of a face without a bold style
  bool slant;     // italic asked of a face without an italic style
};

namespace zarns {
namespace {

// Fonts above this many pixels are refused: their glyph maps would not fit
// the 32-bit sizes of the glyph calls.
constexpr int kMaxPixelHeight = 16384;

// FreeType's library object and faces are not thread-safe: every use of
// them holds this lock.
std::mutex g_ftLock;
FT_Library g_ft = nullptr;

bool FreeTypeReady() {
  if (!g_ft && FT_Init_FreeType(&g_ft) != 0) g_ft = nullptr;
  return g_ft != nullptr;
}

bool IsDoubleByteCodePage(int codePage) {
  return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
}

// The next character code of text[at..n): a lead byte above 0x80 with a
// non-zero trail byte is one code in a double-byte code page. Returns the
// bytes taken (0 at the end).
int NextCode(const char* text, int at, int n, int codePage, unsigned* code) {
  if (at >= n) return 0;
  const unsigned char b = static_cast<unsigned char>(text[at]);
  if (b > 0x80 && IsDoubleByteCodePage(codePage) && at + 1 < n && text[at + 1] != 0) {
    *code = b * 256u + static_cast<unsigned char>(text[at + 1]);
    return 2;
  }
  *code = b;
  return 1;
}

const char* LanguageOf(int codePage) {
  switch (codePage) {
    case 932: return "ja";
    case 936: return "zh-cn";
    case 949: return "ko";
    case 950: return "zh-tw";
    default: return nullptr;
  }
}

// The library's own fontconfig configuration, loaded on first use and
// released at exit (the process-wide default one is never released).
// Lookups after the release find no face.
std::mutex g_fcLock;
FcConfig* g_fcConfig = nullptr;
bool g_fcLoaded = false;

void ReleaseFontConfig() {
  std::lock_guard<std::mutex> hold(g_fcLock);
  if (g_fcConfig) FcConfigDestroy(g_fcConfig);
  g_fcConfig = nullptr;
}

// Finds a font file through fontconfig. False when nothing matches.
bool MatchFace(const char* familyUtf8, double pixels, bool bold, bool italic, const char* lang,
               char* path, size_t pathCap, int* index, int* foundWeight, int* foundSlant) {
  std::lock_guard<std::mutex> hold(g_fcLock);
  if (!g_fcLoaded) {
    g_fcLoaded = true;
    g_fcConfig = FcInitLoadConfigAndFonts();
    if (g_fcConfig) std::atexit(&ReleaseFontConfig);
  }
  if (!g_fcConfig) return false;
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return false;
  if (familyUtf8 && *familyUtf8)
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(familyUtf8));
  FcPatternAddDouble(pattern, FC_PIXEL_SIZE, pixels);
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  if (lang) FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(lang));
  FcConfigSubstitute(g_fcConfig, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(g_fcConfig, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return false;
  FcChar8* file = nullptr;
  bool ok = FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file &&
            std::strlen(reinterpret_cast<const char*>(file)) < pathCap;
  if (ok) {
    std::strcpy(path, reinterpret_cast<const char*>(file));
    if (FcPatternGetInteger(match, FC_INDEX, 0, index) != FcResultMatch) *index = 0;
    if (FcPatternGetInteger(match, FC_WEIGHT, 0, foundWeight) != FcResultMatch) *foundWeight = FC_WEIGHT_REGULAR;
    if (FcPatternGetInteger(match, FC_SLANT, 0, foundSlant) != FcResultMatch) *foundSlant = FC_SLANT_ROMAN;
  }
  FcPatternDestroy(match);
  return ok;
}

void DestroyFont(GdiObject* self) {
  auto* font = static_cast<HFONT__*>(self);
  {
    std::lock_guard<std::mutex> hold(g_ftLock);
    FT_Done_Face(font->face);
  }
  font->~HFONT__();
  MemFree(font);
}

// The font a DC draws text with when none is selected. Never deleted.
HFONT StockFont() {
  static HFONT stock = [] {
    HFONT f = CreateFontA(16, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "");
    if (f) f->refs = 1 << 30;
    return f;
  }();
  return stock;
}

HFONT TextFont(HDC hdc) { return hdc->state.font ? hdc->state.font : StockFont(); }

// Loads and renders one glyph of the font (caller holds g_ftLock), as a
// monochrome or an 8-bit grey bitmap. A
// character the face lacks gives false when strict, else the face's
// default glyph.
bool LoadGlyph(HFONT f, unsigned code, bool mono, bool strict, const FT_Matrix* transform) {
  char32_t u;
  FT_UInt index = 0;
  if (CodeToUnicode(code, f->codePage, &u)) index = FT_Get_Char_Index(f->face, u);
  if (index == 0 && strict) return false;
  FT_Set_Transform(f->face, const_cast<FT_Matrix*>(transform), nullptr);
  // One hinting for every mode, so advances do not depend on how the ink is
  // rendered: extents, outlines and drawn text agree.
  FT_Error err = FT_Load_Glyph(f->face, index, FT_LOAD_TARGET_NORMAL);
  if (!err) {
    FT_GlyphSlot slot = f->face->glyph;
    if (f->embolden) FT_GlyphSlot_Embolden(slot);
    if (f->slant) FT_GlyphSlot_Oblique(slot);
    err = FT_Render_Glyph(slot, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL);
  }
  FT_Set_Transform(f->face, nullptr, nullptr);
  return err == 0;
}

int Advance(FT_GlyphSlot slot) { return int((slot->advance.x + 32) >> 6); }

// Width of a run of text in the font's monochrome rendering.
int MeasureRun(HFONT f, const char* text, int n) {
  int width = 0;
  unsigned code;
  for (int at = 0, k; (k = NextCode(text, at, n, f->codePage, &code)) > 0; at += k)
    if (LoadGlyph(f, code, true, false, nullptr)) width += Advance(f->face->glyph);
  return width;
}

// Calls line(start, length) for each line of text[0..n): lines end at '\n'
// (a '\r' before it is dropped) unless single; stops when line returns false.
template <class Line>
void ForEachLine(const char* text, int n, bool single, Line&& line) {
  for (int start = 0; start <= n;) {
    int end = start;
    while (end < n && (single || text[end] != '\n')) ++end;
    int len = end - start;
    if (!single && len > 0 && text[start + len - 1] == '\r') --len;
    if (!line(start, len) || end >= n) return;
    start = end + 1;
  }
}

struct Box {
  int left, top, right, bottom;
  bool Empty() const { return left >= right || top >= bottom; }
  Box Cut(const Box& o) const {
    return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  }
};

std::uint32_t RgbOf(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

void FillBox(const DcSurface& s, const Box& b, std::uint32_t rgb) {
  const int bytes = s.format.bpp / 8;
  for (int y = b.top; y < b.bottom; ++y)
    for (int x = b.left; x < b.right; ++x) WritePixelRgb(s.format, s.Row(y) + std::ptrdiff_t(x) * bytes, rgb);
}

// Sets the ink pixels of the rendered monochrome glyph with its top-left at
// (x, y), inside clip.
void DrawInk(const DcSurface& s, const FT_Bitmap& bm, int x, int y, const Box& clip, std::uint32_t rgb) {
  const int bytes = s.format.bpp / 8;
  for (unsigned r = 0; r < bm.rows; ++r) {
    const int dy = y + int(r);
    if (dy < clip.top || dy >= clip.bottom) continue;
    const unsigned char* row = bm.buffer + std::ptrdiff_t(r) * bm.pitch;
    for (unsigned c = 0; c < bm.width; ++c) {
      const int dx = x + int(c);
      if (dx < clip.left || dx >= clip.right) continue;
      if (row[c >> 3] & (0x80 >> (c & 7))) WritePixelRgb(s.format, s.Row(dy) + std::ptrdiff_t(dx) * bytes, rgb);
    }
  }
}

}  // namespace

HFONT CreateFontA(int height, int /*width*/, int /*escapement*/, int /*orientation*/, int weight,
                  DWORD italic, DWORD /*underline*/, DWORD /*strikeOut*/, DWORD charSet,
                  DWORD /*outPrecision*/, DWORD /*clipPrecision*/, DWORD /*quality*/,
                  DWORD /*pitchAndFamily*/, const char* faceName) {
  if (height < -kMaxPixelHeight || height > kMaxPixelHeight) return nullptr;
  const int codePage = CodePageOfCharset(int(charSet));
  char family[256] = "";
  if (faceName && !CodePageToUtf8(faceName, std::strlen(faceName), codePage, family, sizeof family))
    family[0] = '\0';
  const bool bold = weight >= 600;
  const int pixels = height == 0 ? 16 : std::abs(height);
  char path[4096];
  int index = 0, foundWeight = 0, foundSlant = 0;
  if (!MatchFace(family, pixels, bold, italic != 0, LanguageOf(codePage), path, sizeof path, &index,
                 &foundWeight, &foundSlant))
    return nullptr;

  std::lock_guard<std::mutex> hold(g_ftLock);
  if (!FreeTypeReady()) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(g_ft, path, index, &face) != 0) return nullptr;
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
    FT_Done_Face(face);
    return nullptr;
  }
  const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  double up = face->ascender, down = -double(face->descender);
  if (os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
    up = os2->usWinAscent;
    down = os2->usWinDescent;
  }
  if (up + down <= 0) {
    up = face->units_per_EM;
    down = 0;
  }
  const double cell = height == 0 ? 16.0 : 0.0;
  double em;
  if (height < 0) em = -double(height);
  else em = (height > 0 ? double(height) : cell) * face->units_per_EM / (up + down);
  const FT_F26Dot6 em26 = std::max<FT_F26Dot6>(64, FT_F26Dot6(std::lround(em * 64)));
  if (FT_Set_Char_Size(face, 0, em26, 72, 72) != 0) {
    FT_Done_Face(face);
    return nullptr;
  }
  void* block = MemAllocate(sizeof(HFONT__));
  if (!block) {
    FT_Done_Face(face);
    return nullptr;
  }
  auto* f = ::new (block) HFONT__{};
  f->kind = GdiKind::kFont;
  f->refs = 0;
  f->destroy = &DestroyFont;
  f->face = face;
  f->em26 = em26;
  const double scale = double(em26) / 64.0 / face->units_per_EM;
  f->ascent = int(std::lround(up * scale));
  f->descent = int(std::lround(down * scale));
  if (height > 0) f->descent = height - f->ascent;  // the cell asked for, exactly
  if (height == 0) f->descent = 16 - f->ascent;
  f->maxWidth = int(std::ceil(face->max_advance_width * scale));
  f->aveWidth = os2 && os2->version != 0xFFFF && os2->xAvgCharWidth > 0
                    ? int(std::lround(os2->xAvgCharWidth * scale))
                    : std::max(1, f->maxWidth / 2);
  f->weight = weight == FW_DONTCARE ? FW_NORMAL : weight;
  f->charset = int(charSet);
  f->codePage = codePage;
  f->italic = italic != 0;
  f->embolden = bold && foundWeight < FC_WEIGHT_DEMIBOLD;
  f->slant = italic != 0 && foundSlant == FC_SLANT_ROMAN;
  return f;
}

BOOL GetTextMetricsA(HDC hdc, TEXTMETRICA* tm) {
  if (!hdc || !tm) return FALSE;
  HFONT f = TextFont(hdc);
  if (!f) return FALSE;
  *tm = TEXTMETRICA{};
  tm->tmAscent = f->ascent;
  tm->tmDescent = f->descent;
  tm->tmHeight = f->ascent + f->descent;
  tm->tmInternalLeading = std::max<LONG>(0, tm->tmHeight - LONG((f->em26 + 32) >> 6));
  tm->tmAveCharWidth = f->aveWidth;
  tm->tmMaxCharWidth = f->maxWidth;
  tm->tmWeight = f->weight;
  tm->tmDigitizedAspectX = 96;
  tm->tmDigitizedAspectY = 96;
  tm->tmFirstChar = 0x20;
  tm->tmLastChar = 0xFF;
  tm->tmDefaultChar = '?';
  tm->tmBreakChar = ' ';
  tm->tmItalic = f->italic ? 1 : 0;
  tm->tmPitchAndFamily = 0x06;  // variable pitch, TrueType
  tm->tmCharSet = BYTE(f->charset);
  return TRUE;
}

DWORD GetGlyphOutlineA(HDC hdc, UINT ch, UINT format, GLYPHMETRICS* gm, DWORD size, void* buffer,
                       const MAT2* mat) {
  if (!hdc || !gm || !hdc->state.font) return GDI_ERROR;
  int levels;
  switch (format) {
    case GGO_METRICS: levels = 0; break;
    case GGO_BITMAP: levels = 1; break;
    case GGO_GRAY2_BITMAP: levels = 4; break;
    case GGO_GRAY4_BITMAP: levels = 16; break;
    case GGO_GRAY8_BITMAP: levels = 64; break;
    default: return GDI_ERROR;
  }
  HFONT f = hdc->state.font;
  FT_Matrix m{0x10000, 0, 0, 0x10000};
  if (mat) {
    auto fx = [](FIXED v) { return FT_Fixed(v.value) * 65536 + v.fract; };
    // GDI's matrix maps (x, y) with y up, as FreeType's does.
    m = FT_Matrix{fx(mat->eM11), fx(mat->eM21), fx(mat->eM12), fx(mat->eM22)};
  }
  std::lock_guard<std::mutex> hold(g_ftLock);
  if (!LoadGlyph(f, ch, levels == 1, true, &m)) return GDI_ERROR;
  const FT_GlyphSlot slot = f->face->glyph;
  const FT_Bitmap& bm = slot->bitmap;
  const bool blank = bm.width == 0 || bm.rows == 0;
  // A glyph without ink still reports a one-pixel box, as GDI does.
  gm->gmBlackBoxX = blank ? 1 : bm.width;
  gm->gmBlackBoxY = blank ? 1 : bm.rows;
  gm->gmptGlyphOrigin = POINT{slot->bitmap_left, slot->bitmap_top};
  gm->gmCellIncX = std::int16_t(Advance(slot));
  gm->gmCellIncY = 0;
  if (levels == 0) return 0;
  if (blank) return 0;
  const std::uint64_t stride = levels == 1 ? (std::uint64_t(bm.width) + 31) / 32 * 4 : (std::uint64_t(bm.width) + 3) & ~3ull;
  const std::uint64_t need = stride * bm.rows;
  if (need > 0x7FFFFFFF) return GDI_ERROR;
  if (size == 0 || !buffer) return DWORD(need);
  if (size < need) return GDI_ERROR;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::memset(out, 0, size_t(need));
  for (unsigned r = 0; r < bm.rows; ++r) {
    const unsigned char* src = bm.buffer + std::ptrdiff_t(r) * bm.pitch;
    std::uint8_t* dst = out + r * stride;
    if (levels == 1) {
      std::memcpy(dst, src, (bm.width + 7) / 8);
    } else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
      for (unsigned c = 0; c < bm.width; ++c) dst[c] = std::uint8_t((src[c] * unsigned(levels) + 127) / 255);
    } else {  // a monochrome embedded bitmap
      for (unsigned c = 0; c < bm.width; ++c) dst[c] = (src[c >> 3] & (0x80 >> (c & 7))) ? std::uint8_t(levels) : 0;
    }
  }
  return DWORD(need);
}

BOOL GetTextExtentPointA(HDC hdc, const char* text, int n, SIZE* size) {
  if (!hdc || !size || n < 0 || (!text && n > 0)) return FALSE;
  HFONT f = TextFont(hdc);
  if (!f) return FALSE;
  std::lock_guard<std::mutex> hold(g_ftLock);
  size->cx = MeasureRun(f, text, n);
  size->cy = f->ascent + f->descent;
  return TRUE;
}

int DrawTextA(HDC hdc, const char* text, int n, RECT* rect, UINT format) {
  if (!hdc || !rect || (!text && n != 0)) return 0;
  if (n < 0) n = int(std::strlen(text));
  HFONT f = TextFont(hdc);
  if (!f) return 0;
  // Without DT_NOPREFIX a single '&' is dropped and "&&" stands for '&'.
  char* own = nullptr;
  if (!(format & DT_NOPREFIX) && n > 0 && std::memchr(text, '&', size_t(n))) {
    own = static_cast<char*>(MemAllocate(size_t(n) + 1));
    if (!own) return 0;
    int k = 0;
    for (int i = 0; i < n; ++i) {
      if (text[i] == '&') {
        if (i + 1 < n && text[i + 1] == '&') own[k++] = text[++i];
        continue;
      }
      own[k++] = text[i];
    }
    text = own;
    n = k;
  }
  const int lineHeight = f->ascent + f->descent;
  const bool single = (format & DT_SINGLELINE) != 0;

  std::lock_guard<std::mutex> hold(g_ftLock);
  // First pass: line count and widest line.
  int lines = 0, widest = 0;
  ForEachLine(text, n, single, [&](int start, int len) {
    widest = std::max(widest, MeasureRun(f, text + start, len));
    ++lines;
    return true;
  });
  const int total = lines * lineHeight;
  if (format & DT_CALCRECT) {
    rect->right = rect->left + widest;
    rect->bottom = rect->top + total;
    MemFree(own);
    return total;
  }
  const DcSurface& s = hdc->surface;
  Box clip{0, 0, s.width, s.height};
  if (hdc->state.clipped)
    clip = clip.Cut({hdc->state.clip.left, hdc->state.clip.top, hdc->state.clip.right, hdc->state.clip.bottom});
  if (!(format & DT_NOCLIP)) clip = clip.Cut({rect->left, rect->top, rect->right, rect->bottom});
  if (!s.row0 || (s.format.bpp != 16 && s.format.bpp != 24 && s.format.bpp != 32)) clip = Box{0, 0, 0, 0};

  int y = rect->top;
  if (single && (format & DT_VCENTER)) y = rect->top + (rect->bottom - rect->top - lineHeight) / 2;
  if (single && (format & DT_BOTTOM)) y = rect->bottom - lineHeight;
  const std::uint32_t ink = RgbOf(hdc->state.textColor);
  const std::uint32_t paper = RgbOf(hdc->state.bkColor);
  ForEachLine(text, n, single, [&](int start, int len) {
    if (clip.Empty()) return false;
    const int width = MeasureRun(f, text + start, len);
    int x = rect->left;
    if (format & DT_CENTER) x = rect->left + (rect->right - rect->left - width) / 2;
    else if (format & DT_RIGHT) x = rect->right - width;
    if (hdc->state.bkMode == OPAQUE) FillBox(s, Box{x, y, x + width, y + lineHeight}.Cut(clip), paper);
    unsigned code;
    for (int at = 0, k; (k = NextCode(text + start, at, len, f->codePage, &code)) > 0; at += k) {
      if (!LoadGlyph(f, code, true, false, nullptr)) continue;
      const FT_GlyphSlot slot = f->face->glyph;
      if (slot->bitmap.pixel_mode == FT_PIXEL_MODE_MONO)
        DrawInk(s, slot->bitmap, x + slot->bitmap_left, y + f->ascent - slot->bitmap_top, clip, ink);
      x += Advance(slot);
    }
    y += lineHeight;
    return true;
  });
  MemFree(own);
  return total;
}

COLORREF SetTextColor(HDC hdc, COLORREF color) {
  if (!hdc) return CLR_INVALID;
  COLORREF old = hdc->state.textColor;
  hdc->state.textColor = color;
  return old;
}

COLORREF SetBkColor(HDC hdc, COLORREF color) {
  if (!hdc) return CLR_INVALID;
  COLORREF old = hdc->state.bkColor;
  hdc->state.bkColor = color;
  return old;
}

int SetBkMode(HDC hdc, int mode) {
  if (!hdc || (mode != OPAQUE && mode != TRANSPARENT)) return 0;
  int old = hdc->state.bkMode;
  hdc->state.bkMode = mode;
  return old;
}

}  // namespace zarns
