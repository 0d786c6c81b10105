// The text calls the glyph cache makes of the platform, behind one seam so
// the cache can run on a fake glyph source of fixed metrics in tests. Device
// contexts and DIB sections are always the platform's.
#pragma once
#include "platform/gdi_font.h"

namespace zarns {

struct GlyphSource {
  BOOL (*getTextMetrics)(HDC hdc, TEXTMETRICA* tm);
  DWORD (*getGlyphOutline)(HDC hdc, UINT ch, UINT format, GLYPHMETRICS* gm, DWORD size, void* buffer,
                           const MAT2* mat);
  int (*drawText)(HDC hdc, const char* text, int n, RECT* rect, UINT format);
  BOOL (*getTextExtentPoint)(HDC hdc, const char* text, int n, SIZE* size);
};

// The source in use: the platform's unless a test replaced it.
const GlyphSource& CurrentGlyphSource();
// Replaces the source (null restores the platform's). The pointed-to table
// must outlive its use.
void SetGlyphSource(const GlyphSource* source);

}  // namespace zarns
