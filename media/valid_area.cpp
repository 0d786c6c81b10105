// The visible area of an alpha bitmap: the box of its non-zero levels, and
// the lowest row of a column range that holds an opaque pixel.
#include <algorithm>

#include "zarns/alphabitmap.h"

void VAlphaBitmap::DefineValidArea(int* left, int* top, int* right, int* bottom) {
  if (!left || !top || !right || !bottom) return;
  *right = 0;
  *bottom = 0;
  const VAlphaBmpStruct* r = GetAlphaBmpStruct();
  if (!r) return;
  *left = r->w;
  *top = r->h;
  if (!r->alpha) return;
  for (int y = 0; y < r->h; ++y) {
    const BYTE* levels = ChannelLine(y);
    for (int x = 0; x < r->w; ++x) {
      if (!levels[x]) continue;
      *left = std::min(*left, x);
      *right = std::max(*right, x);
      *top = std::min(*top, y);
      *bottom = std::max(*bottom, y);
    }
  }
}

int VAlphaBitmap::GetAreaDepth(int left, int right, int top, int bottom) {
  const VAlphaBmpStruct* r = GetAlphaBmpStruct();
  if (!r || !r->alpha) return top;
  if (bottom == 0) bottom = r->h;
  // Every edge inside the bitmap.
  left = std::clamp(left, 0, r->w);
  right = std::clamp(right, 0, r->w);
  top = std::clamp(top, 0, r->h);
  bottom = std::clamp(bottom, 0, r->h);
  int depth = top;
  for (int y = top; y < bottom; ++y) {
    const BYTE* levels = ChannelLine(y);
    if (std::any_of(levels + left, levels + std::max(left, right), [](BYTE l) { return l == 32; })) depth = y;
  }
  return depth;
}
