// Finding the two halves of a validating wrapper by its address.
#include "engine/draw_split.h"

namespace zarns {

const DrawSplit* FindDrawSplit(DrawRoutine routine) {
  if (!routine) return nullptr;
  for (auto family : {Blit16Splits(), AlphaSplits(), SpriteSplits()})
    for (const DrawSplit& s : family)
      if (s.wrapper == routine) return &s;
  return nullptr;
}

}  // namespace zarns
