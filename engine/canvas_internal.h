// Integer helpers of the block canvas: world coordinates are 32-bit, but
// their sums and differences are formed in 64 bits.
#pragma once
#include <cstdint>
#include <limits>

#include "zarns/canvas.h"
#include "zarns/object.h"

namespace zarns::canvas {

inline std::int32_t Clamp32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return std::int32_t(v);
}

// Floor division and the matching non-negative remainder (d > 0).
inline std::int64_t FloorDiv(std::int64_t a, std::int64_t d) { return a >= 0 ? a / d : -((-1 - a) / d) - 1; }
inline std::int64_t FloorMod(std::int64_t a, std::int64_t d) { return a - FloorDiv(a, d) * d; }

// (x, y, w, h) lies wholly inside o: the top-left inside, the far edges not beyond.
inline bool Contains(const VRect& o, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  const std::int64_t ox = o.x, oy = o.y, ow = o.w, oh = o.h;
  return x >= ox && y >= oy && x < ox + ow && y < oy + oh && x + w <= ox + ow && y + h <= oy + oh;
}

// A command's position in stored block (i, j): its source's top-left
// relative to the logical block the command was recorded in. A block holds
// a command only when the object reaches it, so the value lies in
// [-39, width - 1] and always fits: no clamp is needed.
inline std::int32_t CommandX(const VCanvasSource& s, int j, int cols) {
  int c = j - s.ringCol;
  if (c < 0) c += cols;
  return std::int32_t(std::int64_t(kCanvasBlockW) * c - s.relX);
}
inline std::int32_t CommandY(const VCanvasSource& s, int i, int rows) {
  int r = i - s.ringRow;
  if (r < 0) r += rows;
  return std::int32_t(std::int64_t(kCanvasBlockH) * r - s.relY);
}

// Test seam: false replays every block on its own, command by command (the
// reference the merged replay of neighbouring blocks is compared with).
void SetMergedReplayForTest(bool on);
// Draws made over several blocks at once since the process started.
std::uint64_t MergedDrawsForTest();
// Updates that drew each source once over all its blocks.
std::uint64_t WholeFrameReplaysForTest();

}  // namespace zarns::canvas
