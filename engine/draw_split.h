// The library's validating draw wrappers in two halves, for a caller that
// replays one source many times in a row (the canvas's update). `admit` does
// all a wrapper does before drawing (its refusals, the registry check, the
// log line and report of a failure under the wrapper's name) and says whether
// to draw; `draw` is the routine the wrapper then calls, so
//
//   wrapper(d, s) == (admit(d, s, name) ? draw(d, s) : 0).
//
// A caller may keep an admitted verdict for further draws of the same source
// record only while the pointer registry's generation is unchanged.
#pragma once
#include <cstdint>
#include <span>

#include "zarns/object.h"

namespace zarns {

struct DrawSplit {
  DrawRoutine wrapper;
  bool (*admit)(std::uintptr_t dst, std::uintptr_t src, const char* name);
  DrawRoutine draw;
  const char* name;
  // Columns of a clip-exact draw: `draw` onto a wide destination gives, pixel
  // for pixel, what it gives onto that destination cut into side-by-side
  // views whose edges lie a multiple of this many columns from the first
  // column drawn. 0: the result depends on the clip in other ways, or the
  // draw writes outside its destination.
  std::uint8_t spanAlign = 0;
  // The draw writes its source (it reads only its destination and source).
  bool writesSource = false;
  // Rows of a clip-exact draw: `draw` onto a tall destination gives, pixel for
  // pixel, what it gives onto that destination cut into views one above
  // another (each row's pixels depend on that row alone).
  bool rowExact = false;
};

// The split of one of the library's wrappers; null for any other routine
// (fills, glyphs and boxes, which check inside, and host routines).
const DrawSplit* FindDrawSplit(DrawRoutine routine);

// Each family's wrappers, defined beside them.
std::span<const DrawSplit> Blit16Splits();
std::span<const DrawSplit> AlphaSplits();
std::span<const DrawSplit> SpriteSplits();

}  // namespace zarns
