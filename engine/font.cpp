// The glyph cache of one font.
#include <climits>
#include <cstring>
#include <new>

#include "engine/canvas_internal.h"
#include "engine/glyph_source.h"
#include "engine/text_codes.h"
#include "memmgr/memmgr.h"
#include "platform/clock.h"
#include "platform/gdi.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/checkptr.h"
#include "zarns/font.h"
#include "zarns/memory.h"

namespace {

using zarns::canvas::Clamp32;

// The identity transform handed to every outline query, so glyphs come unscaled and unrotated.
constexpr zarns::MAT2 kIdentity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};
// Bytes behind every coverage map, so readers of whole groups of four stay inside.
constexpr std::int64_t kSpareBytes = 8;
// A glyph not fetched or drawn for longer than this may give up its slot.
constexpr DWORD kReuseAfterMs = 1000;

}  // namespace

// A glyph just rendered, before Store copies it into a cache slot; its coverage lives in the
// scratch block and lasts only until the next Scratch call.
struct VFont::Glyph {
  std::int32_t w, h, advance, x, y;
  const BYTE* coverage;  // w * h bytes (in the font's scratch block), or null when empty
};

// cacheSize 0 is the "not created" state that Destroy, GetChar and Create all test.
VFont::VFont()
    : cacheSize(0), count(0), charIndex(nullptr), fontData(nullptr), hdc(nullptr), dib(nullptr),
      dibBits(nullptr), ascent(0), height(0), lockStamp(0), clock(0), outline(0), dibWidth(0),
      scratch(nullptr), scratchSize(0) {}

VFont::VFont(HFONT font, int outline_, int cacheSize_) : VFont() { Create(font, outline_, cacheSize_); }

VFont::~VFont() { Destroy(); }

// Copying transfers ownership: the source's handles and buffers move here and the source is left
// not created.
VFont::VFont(const VFont& src) : VFont() { TakeFrom(const_cast<VFont&>(src)); }

VFont& VFont::operator=(const VFont& src) {
  if (this != &src) {
    Destroy();
    TakeFrom(const_cast<VFont&>(src));
  }
  return *this;
}

// A byte copy of every member; rebuilding the source as empty keeps the two objects from freeing
// the same blocks.
void VFont::TakeFrom(VFont& src) {
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&src), sizeof(VFont));
  ::new (static_cast<void*>(&src)) VFont();  // the source is left not created
}

// Returns 0 on success and cFNT on failure, after which the object is not created. Outline fonts
// only need the DC and the two arrays; bitmap fonts also get a 16-bit DIB that text is drawn into,
// white on black, to be read back pixel by pixel.
DWORD VFont::Create(HFONT font, int outline_, int cacheSize_) {
  if (cacheSize) Destroy();
  if (cacheSize_ <= 0 || cacheSize_ > kMaxCacheSize) return cFNT;
  const zarns::GlyphSource& source = zarns::CurrentGlyphSource();
  hdc = zarns::CreateCompatibleDC(nullptr);
  if (!hdc) return cFNT;
  if (font) zarns::SelectObject(hdc, font);
  charIndex = static_cast<VFontIndex*>(CheckedAlloc(std::int64_t(cacheSize_) * sizeof(VFontIndex)));
  fontData = static_cast<VFontData*>(CheckedAlloc(std::int64_t(cacheSize_) * sizeof(VFontData)));
  zarns::TEXTMETRICA tm{};
  bool ok = charIndex && fontData && source.getTextMetrics(hdc, &tm);
  if (ok && !outline_) {
    // The DIB width is the widest character rounded up to four: 13 becomes 16.
    dibWidth = (tm.tmMaxCharWidth + 3) & ~3;
    struct {
      BITMAPINFOHEADER header;
      DWORD masks[3];
    } bmi{{40, dibWidth, -tm.tmHeight, 1, 16, BI_BITFIELDS, 0, 0, 0, 0, 0}, {0xF800, 0x07E0, 0x001F}};
    void* bits = nullptr;
    dib = tm.tmHeight > 0 && dibWidth > 0
              ? zarns::CreateDIBSection(hdc, reinterpret_cast<const BITMAPINFO*>(&bmi), zarns::DIB_RGB_COLORS,
                                        &bits, nullptr, 0)
              : nullptr;
    ok = dib && bits && zarns::SelectObject(hdc, dib);
    dibBits = static_cast<WORD*>(bits);
    if (ok) {
      zarns::SetTextColor(hdc, 0xFFFFFF);
      zarns::SetBkColor(hdc, 0);
    }
  }
  if (!ok) {
    CheckedFree(charIndex);
    CheckedFree(fontData);
    zarns::DeleteDC(hdc);
    zarns::DeleteObject(dib);
    ::new (static_cast<void*>(this)) VFont();
    return cFNT;
  }
  // cacheSize is set last of the members the state test reads, so a failed Create never leaves a
  // half-made font that looks created.
  ascent = tm.tmAscent;
  height = tm.tmHeight;
  cacheSize = cacheSize_;
  count = 0;
  lockStamp = 0;
  clock = 0;
  outline = outline_;
  return 0;
}

// Data slots 0 to count - 1 are exactly the ones in use, since a new slot is always taken at index
// count, so only those hold coverage buffers.
void VFont::Destroy() {
  if (!cacheSize) return;
  for (int i = 0; i < count; ++i) CheckedFree(fontData[i].coverage);
  CheckedFree(charIndex);
  CheckedFree(fontData);
  zarns::DeleteDC(hdc);  // first: the DIB section is free to go once no DC holds it
  if (dib) zarns::DeleteObject(dib);
  MemFree(scratch);
  ::new (static_cast<void*>(this)) VFont();
}

// Binary search over the first count index entries, kept sorted by code. A miss returns the
// insertion point complemented: searching 66 in {32, 65, 97} ends with low 2 and returns ~2 (-3),
// which GetChar turns back into 2.
int VFont::SearchChar(unsigned code) const {
  int low = 0, high = count - 1;
  while (low <= high) {
    const int middle = (low + high) / 2;
    if (charIndex[middle].code == code) return middle;
    if (code < charIndex[middle].code) high = middle - 1;
    else low = middle + 1;
  }
  return ~low;
}

// On failure the old arrays stay in place. Entries past the old size are left uninitialised;
// GetChar zeroes a fresh slot before using it.
bool VFont::ExpandCacheSize(int size) {
  auto* index = static_cast<VFontIndex*>(CheckedAlloc(std::int64_t(size) * sizeof(VFontIndex)));
  auto* data = static_cast<VFontData*>(CheckedAlloc(std::int64_t(size) * sizeof(VFontData)));
  if (!index || !data) {
    CheckedFree(index);
    CheckedFree(data);
    return false;
  }
  std::memcpy(index, charIndex, size_t(cacheSize) * sizeof(VFontIndex));
  std::memcpy(data, fontData, size_t(cacheSize) * sizeof(VFontData));
  CheckedFree(charIndex);
  CheckedFree(fontData);
  charIndex = index;
  fontData = data;
  cacheSize = size;
  return true;
}

// Returns an index into charIndex, not a slot id: the least recently fetched glyph among those
// idle past kReuseAfterMs, or -1. After renormalisation 1 is the lowest stamp, so finding it ends
// the search. Because best has the lowest stamp, if it is at or above lockStamp every other
// candidate is too, and nothing is given up.
int VFont::FindVictim(DWORD now) const {
  int best = -1;
  for (int i = 0; i < count; ++i) {
    // Wrap-safe: the distance back to the last use, whatever the tick's value.
    if (DWORD(now - fontData[charIndex[i].dataId].lastUse) <= kReuseAfterMs) continue;
    if (best < 0 || charIndex[i].stamp < charIndex[best].stamp) best = i;
    if (charIndex[best].stamp == 1) break;
  }
  if (best >= 0 && lockStamp != 0 && charIndex[best].stamp >= lockStamp) return -1;
  return best;
}

// One block shared by all renders; it only grows, its contents are not kept across growth, and on
// failure the old block stays and null is returned.
BYTE* VFont::Scratch(std::int64_t bytes) {
  if (bytes <= scratchSize) return scratch;
  void* block = MemAllocate(size_t(bytes));
  if (!block) return nullptr;
  MemFree(scratch);
  scratch = static_cast<BYTE*>(block);
  scratchSize = bytes;
  return scratch;
}

// Two queries: the first, with no buffer, gives the metrics and byte count; the second fills the
// buffer. GGO_GRAY4_BITMAP rows hold one 0..16 level per byte and are padded to four bytes, which
// is why the width is rounded up the same way (a box 5 wide gives w 8).
bool VFont::RenderOutline(unsigned code, Glyph* g) {
  const zarns::GlyphSource& source = zarns::CurrentGlyphSource();
  zarns::GLYPHMETRICS gm{};
  const DWORD size = source.getGlyphOutline(hdc, code, zarns::GGO_GRAY4_BITMAP, &gm, 0, nullptr, &kIdentity);
  if (size == zarns::GDI_ERROR) return false;
  g->advance = gm.gmCellIncX;
  // The draw places a glyph at the pen minus (x, y): with ascent 12 and an origin 10 above the
  // baseline, y is -2 and the glyph's top lands 2 rows below the pen's row.
  g->x = -gm.gmptGlyphOrigin.x;
  g->y = gm.gmptGlyphOrigin.y - ascent;
  g->coverage = nullptr;
  if (size == 0) {  // no ink, such as a space
    g->w = g->h = 0;
    return true;
  }
  const std::int64_t w = (std::int64_t(gm.gmBlackBoxX) + 3) & ~std::int64_t(3);
  const std::int64_t h = gm.gmBlackBoxY;
  // A layer that answers fewer bytes than the box needs would leave rows unread.
  if (w > INT32_MAX || h > INT32_MAX || std::int64_t(size) < w * h || w * h > INT32_MAX - kSpareBytes)
    return false;
  BYTE* buffer = Scratch(size);
  if (!buffer) return false;
  if (source.getGlyphOutline(hdc, code, zarns::GGO_GRAY4_BITMAP, &gm, size, buffer, &kIdentity) == zarns::GDI_ERROR)
    return false;
  g->w = std::int32_t(w);
  g->h = std::int32_t(h);
  g->coverage = buffer;
  return true;
}

// Draws the code into the DIB, keeps the measured extent clamped to the DIB, trims blank rows
// above the ink, and turns every lit pixel into full coverage 16.
bool VFont::RenderBitmap(unsigned code, Glyph* g) {
  const zarns::GlyphSource& source = zarns::CurrentGlyphSource();
  char bytes[3];
  int n = 0;
  // Lead bytes go first: code 0x82A0 becomes the bytes 0x82, 0xA0 with n 2.
  if (code >= 0x10000) bytes[n++] = char(code >> 16);
  if (code >= 0x100) bytes[n++] = char(code >> 8);
  bytes[n++] = char(code);
  RECT rect{0, 0, dibWidth, height};
  source.drawText(hdc, bytes, n, &rect, zarns::DT_NOPREFIX);
  SIZE extent{};
  if (!source.getTextExtentPoint(hdc, bytes, n, &extent)) return false;
  // An extent of 20 on a 16-wide DIB gives w 16; a negative one gives 0.
  const int w = extent.cx < dibWidth ? (extent.cx > 0 ? extent.cx : 0) : dibWidth;
  const int limit = extent.cy < height ? (extent.cy > 0 ? extent.cy : 0) : height;
  // The first row with ink among the first w columns; blank rows above it are trimmed.
  int top = 0;
  for (; top < limit; ++top) {
    const WORD* row = dibBits + std::ptrdiff_t(top) * dibWidth;
    bool ink = false;
    for (int j = 0; j < w && !ink; ++j) ink = row[j] != 0;
    if (ink) break;
  }
  const int h = limit - top;
  BYTE* buffer = Scratch(std::int64_t(w) * h);
  // A zero-sized glyph may meet a null scratch block, since Scratch(0) returns whatever block
  // exists.
  if (!buffer && w * h > 0) return false;
  for (int r = 0; r < h; ++r) {
    const WORD* row = dibBits + std::ptrdiff_t(top + r) * dibWidth;
    for (int j = 0; j < w; ++j) buffer[r * w + j] = row[j] ? 16 : 0;
  }
  g->w = w;
  g->h = h;
  g->advance = w;
  g->x = 0;
  // Trimmed rows move the hot spot instead, so the ink still lands top rows below the pen.
  g->y = -top;
  g->coverage = w * h > 0 ? buffer : nullptr;
  return true;
}

// The advance Render would give, found without rendering or caching; callers use it when a glyph
// could not be had.
bool VFont::MeasureAdvance(unsigned code, int* advance) {
  const zarns::GlyphSource& source = zarns::CurrentGlyphSource();
  std::int32_t value;
  if (outline) {
    zarns::GLYPHMETRICS gm{};
    if (source.getGlyphOutline(hdc, code, zarns::GGO_GRAY4_BITMAP, &gm, 0, nullptr, &kIdentity) == zarns::GDI_ERROR)
      return false;
    value = gm.gmCellIncX;
  } else {
    char bytes[3];
    int n = 0;
    if (code >= 0x10000) bytes[n++] = char(code >> 16);
    if (code >= 0x100) bytes[n++] = char(code >> 8);
    bytes[n++] = char(code);
    SIZE extent{};
    if (!source.getTextExtentPoint(hdc, bytes, n, &extent)) return false;
    value = extent.cx < dibWidth ? (extent.cx > 0 ? extent.cx : 0) : dibWidth;
  }
  *advance = std::int16_t(value);  // as a glyph record keeps it
  return true;
}

bool VFont::Render(unsigned code, Glyph* glyph) {
  return outline ? RenderOutline(code, glyph) : RenderBitmap(code, glyph);
}

// Reallocates only when the slot's buffer is too small, so a reused slot keeps a larger one: an 8
// by 10 glyph needs 88 bytes and fits a slot already holding 120. The zeroed spare bytes are what
// readers of groups of four rely on.
bool VFont::Store(VFontData* slot, const Glyph& g) {
  const std::int64_t need = std::int64_t(g.w) * g.h + kSpareBytes;
  if (!slot->coverage || slot->bufferSize < need) {
    // The new block first: on failure the slot keeps the buffer it had.
    BYTE* block = static_cast<BYTE*>(CheckedAlloc(need));
    if (!block) return false;
    CheckedFree(slot->coverage);
    slot->coverage = block;
    slot->bufferSize = std::int32_t(need);
  }
  if (g.coverage) std::memcpy(slot->coverage, g.coverage, size_t(g.w) * size_t(g.h));
  std::memset(slot->coverage + std::int64_t(g.w) * g.h, 0, size_t(kSpareBytes));
  slot->w = g.w;
  slot->h = g.h;
  slot->advance = g.advance;
  slot->x = g.x;
  slot->y = g.y;
  return true;
}

// Every call advances clock, and a hit takes the new clock as its stamp, so stamps order glyphs by
// last fetch. On a miss the glyph takes a free slot, else the slot of a victim, else a slot gained
// by growth (512 to 1024, 1024 to 2048, 2048 to 3072, capped at kMaxCacheSize). The returned
// pointer lasts only until the next growth moves fontData; the coverage buffers it points to are
// not moved.
VFontData* VFont::GetChar(unsigned code, WORD* dataId) {
  if (!cacheSize) return nullptr;
  ++clock;
  const int found = SearchChar(code);
  if (found >= 0) {
    VFontIndex& entry = charIndex[found];
    entry.stamp = clock;
    VFontData* slot = &fontData[entry.dataId];
    slot->lastUse = zarns::TickCount();
    if (dataId) *dataId = entry.dataId;
    return slot;
  }
  int position = ~found;

  // Where the glyph goes: a fresh slot, a reused one, or a fresh one after growth.
  int victim = -1;
  if (count == cacheSize) {
    victim = FindVictim(zarns::TickCount());
    if (victim < 0) {
      if (cacheSize >= kMaxCacheSize) return nullptr;
      int grown = cacheSize < 1024 ? cacheSize * 2 : cacheSize + 1024;
      if (grown > kMaxCacheSize) grown = kMaxCacheSize;
      if (!ExpandCacheSize(grown)) return nullptr;
    }
  }
  // A victim gives up its data slot; otherwise the next unused slot is count.
  const int slotId = victim >= 0 ? charIndex[victim].dataId : count;
  VFontData* slot = &fontData[slotId];
  if (victim < 0) *slot = VFontData{};  // a slot never used holds no buffer

  // Every fallible step before the index changes: a failed glyph leaves no entry.
  Glyph glyph{};
  if (!Render(code, &glyph) || !Store(slot, glyph)) return nullptr;

  if (victim >= 0) {
    const std::int64_t s = charIndex[victim].stamp;
    // position was found before the victim's entry is removed: with count 4, victim 1 and position
    // 3, the new entry goes at 2 once the entries after the victim shift down.
    std::memmove(&charIndex[victim], &charIndex[victim + 1], size_t(count - 1 - victim) * sizeof(VFontIndex));
    if (victim < position) --position;
    std::memmove(&charIndex[position + 1], &charIndex[position], size_t(count - 1 - position) * sizeof(VFontIndex));
    charIndex[position] = VFontIndex{code, clock, std::uint16_t(slotId)};
    // Renormalise so stamps stay small; the order of uses is kept.
    clock -= s;
    if (lockStamp > 0) lockStamp -= s;
    for (int i = 0; i < count; ++i) {
      charIndex[i].stamp -= s;
      if (charIndex[i].stamp < 1) charIndex[i].stamp = 1;
    }
  } else {
    std::memmove(&charIndex[position + 1], &charIndex[position], size_t(count - position) * sizeof(VFontIndex));
    charIndex[position] = VFontIndex{code, clock, std::uint16_t(slotId)};
    ++count;
  }
  if (dataId) *dataId = std::uint16_t(slotId);
  slot->lastUse = zarns::TickCount();
  return slot;
}

// Lets a prepared string keep its glyphs from reuse; ids at or past count are ignored.
void VFont::SetAccessTime(WORD dataId, DWORD tick) {
  if (dataId < count) fontData[dataId].lastUse = tick;
}

// Advances are sign-extended from 16 bits and summed in a DWORD. A code whose glyph cannot be had
// adds nothing here, unlike Draw, which measures it.
DWORD VFont::GetLength(const char* text) {
  if (!text) return 0;
  DWORD length = 0;
  unsigned code;
  for (int k; (k = zarns::NextTextCode(text, &code)) > 0; text += k) {
    const VFontData* glyph = GetChar(code, nullptr);
    if (glyph) length += DWORD(std::int32_t(std::int16_t(glyph->advance)));
  }
  return length;
}

// Bitmap fonts draw only in style 2 or style 1. Codes up to 32 are not drawn but still move the
// pen, and the pen is clamped to 32 bits for each glyph placed.
void VFont::Draw(VBitmap& dst, const char* text, VPixel color, DWORD style, BYTE alpha) {
  if (!text) return;
  if (!outline && style != 2) style = 1;
  // The pen walks in 64 bits: a long line near the integer limit stays defined.
  std::int64_t penX = dst.GetX();
  const int penY = dst.GetY();
  VChar glyph;
  unsigned code;
  for (int k; (k = zarns::NextTextCode(text, &code)) > 0; text += k) {
    int advance;
    if (glyph.Create(*this, code, color, alpha) == 0) {
      if (code > 32) {
        dst.SetPos(Clamp32(penX), penY);
        dst.Draw(glyph, style);
      }
      advance = glyph.GetWidth();
    } else if (!MeasureAdvance(code, &advance)) {
      continue;  // the font makes no glyph of this code
    }
    // A glyph that could not be had for want of memory still takes its
    // place, so the rest of the line lands where it belongs.
    penX += advance;
  }
}

void VFont::Draw(VCanvas& dst, const char* text, VPixel color, DWORD style, BYTE alpha) {
  Draw(static_cast<VBitmap&>(dst), text, color, style, alpha);
}
