// Sprite draw dispatch: the style table's validating wrappers, the colour-type
// dispatchers and the 400-entry colour-type table (mode x 100 + colour type;
// modes 0 alpha, 1 trans, 2 transfull, 3 highlight).
#pragma once
#include <array>
#include <cstdint>

#include "zarns/itbmp.h"

// Style table of VItbmp; entries without a routine are null.
extern const std::array<DrawRoutine, VItbmp::kStyleCount> itbmp_style_table;

// A frame copy of a sprite's record: owns nothing, points at the sprite's
// rows and data.
inline VItbmpStruct* ArenaCopy(const VItbmpStruct& r, VObjectHeap* heap) {
  VItbmpStruct* copy = DuplicateRecord(r, heap);
  if (!copy) return nullptr;
  copy->ownsRows = 0;
  copy->sharesData = 1;
  return copy;
}

// Validating wrappers: refuse an 8-bit destination, draw nothing for an empty
// sprite, check the row table and data block with the pointer registry (a
// failure is reported with ".\qvitbmp" and the wrapper's name), then dispatch.
DWORD safe_itbmp_alpha_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_itbmp_trans_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_itbmp_transfull_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_itbmp_highlight_blit(std::uintptr_t dst, std::uintptr_t src);

// Dispatchers: colour type from byte 1 of userData (100 and above read as 0).
DWORD itbmp_alpha_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD itbmp_trans_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD itbmp_transfull_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD itbmp_highlight_blit(std::uintptr_t dst, std::uintptr_t src);

inline constexpr int kItbmpModeCount = 4;
inline constexpr int kColorTypeCount = 100;
extern const std::array<DrawRoutine, kItbmpModeCount * kColorTypeCount> itbmp_color_type_blits;

// The generic routines of colour types 0 and 57 (no remap).
extern const DrawRoutine itbmp_alpha_blit_ct0;
extern const DrawRoutine itbmp_trans_blit_ct0;
extern const DrawRoutine itbmp_transfull_blit_ct0;
extern const DrawRoutine itbmp_highlight_blit_ct0;

namespace zarns::sprite {

// What every validating wrapper does before drawing (refusals, the registry
// check, the report of a failure under `name`); true: draw.
bool AdmitSprite(std::uintptr_t dst, std::uintptr_t src, const char* name);
// The body every validating wrapper shares; a new mode's wrapper is one line
// calling this with its own name and routine (and one entry in SpriteSplits).
DWORD CheckedSpriteDraw(std::uintptr_t dst, std::uintptr_t src, const char* name, DrawRoutine draw);

// Off: every group goes through the scalar step (the reference the SSE2
// steps are tested against). On by default.
void SetSpriteVectorPathsForTest(bool on);

}  // namespace zarns::sprite
