// Debug text in the built-in fixed font: 7 x 12 cells for the codes 33 to
// 127, one solid colour, transparent background. VText is the drawable a
// canvas records for text; it is internal to the library.
#pragma once
#include <cstdint>

#include "zarns/object.h"
#include "zarns/records.h"

// 95 glyphs of 12 row bytes, codes 33 to 127; bit 6 is the leftmost column.
extern const BYTE builtinFont[95 * 12];

struct VTextStruct : VObjStruct {
  const char* text;  // the caller's text, not copied
  VPixel color;
  std::int32_t w;    // 7 x the bytes of the text
};
static_assert(sizeof(VTextStruct) == 24);

// Plots the glyph of code (33..127) at the destination's pen in the low 16
// bits of its userData, clipped to it; other codes draw nothing.
void draw_builtin_glyph(VBmpStruct* dst, int code);
// Draw routine of VText: sets dst's userData to the text colour (it keeps
// it) and draws the text with its top-left at pen minus hot spot. Returns 0.
DWORD TextDrawFunc(std::uintptr_t dst, std::uintptr_t src);

namespace zarns {
// Draws text with its top-left at (x, y) in colour: each byte of 33 or more
// read as a signed byte is plotted, and every byte advances 7 pixels. An
// 8-bit destination is not drawn into.
void DrawFixedText(const VBmpStruct& dst, std::int64_t x, std::int64_t y, const char* text, WORD color);
}  // namespace zarns

class VText : public VObject {
 public:
  // The record points at text (not copied); without memory there is no
  // record and IsValid is false.
  explicit VText(const char* text);
  ~VText() override;
  VText(const VText&) = delete;
  VText& operator=(const VText&) = delete;

  int GetW() const override;
  int GetH() const override { return 12; }
  DrawRoutine DrawFunc(DWORD) const override { return &TextDrawFunc; }
  VObjStruct* Duplicate(VObjectHeap* heap) const override;

  VTextStruct* GetTextStruct() const { return static_cast<VTextStruct*>(data_); }
};
