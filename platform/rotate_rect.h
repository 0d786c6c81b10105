// Where a picture lands when it is turned about an anchor: the one rule the
// kit's rotation and ZImg's placement share, so the turned picture's size
// and its reported rectangle always agree.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zarns::kit {

struct TurnedRect {
  double minX, minY;  // top-left of the turned corners, relative to the anchor
  std::int64_t w, h;  // size of the turned picture in whole pixels
};

// Whole turns of 90 degrees, or -1 for any other angle.
inline int QuarterTurns(double degrees) {
  const double q = degrees / 90.0;
  if (!std::isfinite(q) || q != std::floor(q)) return -1;
  return int(std::fmod(std::fmod(q, 4.0) + 4.0, 4.0));
}

// Turns the corners of a w x h picture (y downward) whose anchor is at
// (ax, ay) by degrees, clockwise as displayed for positive angles. Right
// angles are exact; other angles are computed in double precision, and the
// size is the turned extent rounded half up.
inline TurnedRect Turn(double w, double h, double degrees, double ax, double ay) {
  double c, s;
  switch (QuarterTurns(degrees)) {
    case 0: c = 1, s = 0; break;
    case 1: c = 0, s = 1; break;
    case 2: c = -1, s = 0; break;
    case 3: c = 0, s = -1; break;
    default: {
      const double t = std::acos(0.0) * degrees / 90.0;
      c = std::cos(t);
      s = std::sin(t);
    }
  }
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  for (double x : {-ax, w - ax}) {
    for (double y : {-ay, h - ay}) {
      const double tx = x * c - y * s;
      const double ty = x * s + y * c;
      minX = std::min(minX, tx);
      maxX = std::max(maxX, tx);
      minY = std::min(minY, ty);
      maxY = std::max(maxY, ty);
    }
  }
  return TurnedRect{minX, minY, std::int64_t(std::floor(maxX + 0.5 - minX)),
                    std::int64_t(std::floor(maxY + 0.5 - minY))};
}

}  // namespace zarns::kit
