// The imaging kit's geometric transforms of 24-bit pictures and their alpha
// planes: mirror, flip and rotation.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/cximage.h"
#include "platform/jpeg_codec.h"
#include "platform/rotate_rect.h"

// Works on stored rows in any order, since a mirror keeps each row in place; a non-null bits_
// means Create accepted a width of at least 1, so width_ - 1 cannot wrap.
bool CxImage::Mirror(bool, bool alpha) {
  if (!bits_ || bpp_ != 24) return false;
  for (DWORD y = 0; y < height_; ++y) {
    BYTE* row = GetBits(y);
    // Swaps pixels from both ends towards the middle: for width 5 it swaps columns 0 and 4, then 1
    // and 3, and column 2 stays; for width 1 the loop does not run.
    for (DWORD l = 0, r = width_ - 1; l < r; ++l, --r) {
      BYTE t[3];
      std::memcpy(t, row + 3 * std::size_t(l), 3);
      std::memcpy(row + 3 * std::size_t(l), row + 3 * std::size_t(r), 3);
      std::memcpy(row + 3 * std::size_t(r), t, 3);
    }
    // The alpha plane has no row padding, so the same pairwise swap runs over width_ bytes of the
    // row.
    if (alpha && alpha_) {
      BYTE* a = AlphaGetPointer(0, y);
      for (DWORD l = 0, r = width_ - 1; l < r; ++l, --r) std::swap(a[l], a[r]);
    }
  }
  return true;
}

bool CxImage::Flip(bool, bool alpha) {
  if (!bits_ || bpp_ != 24) return false;
  // Swaps whole stored rows from the outside in, padding included; with an odd height the middle
  // row stays.
  for (DWORD lo = 0, hi = height_ - 1; lo < hi; ++lo, --hi) {
    std::swap_ranges(GetBits(lo), GetBits(lo) + stride_, GetBits(hi));
    if (alpha && alpha_) std::swap_ranges(AlphaGetPointer(0, lo), AlphaGetPointer(0, lo) + width_, AlphaGetPointer(0, hi));
  }
  return true;
}

namespace {

// Pixel access in picture coordinates (y = 0 is the top row).
struct View {
  // Maps top-down picture coordinates onto the bottom-up storage; Pixel checks no bounds, so
  // callers either test Inside or stay within w x h.
  const CxImage* image;
  std::int64_t w, h;
  BYTE* Pixel(std::int64_t x, std::int64_t y) const {
    return image->GetBits(DWORD(h - 1 - y)) + 3 * x;
  }
  BYTE* Alpha(std::int64_t x, std::int64_t y) const { return image->AlphaGetPointer(DWORD(x), DWORD(h - 1 - y)); }
  bool Inside(std::int64_t x, std::int64_t y) const { return x >= 0 && y >= 0 && x < w && y < h; }
};

}  // namespace

bool CxImage::Rotate2(float angle, CxImage* dst, int interpolation, int overflow, RGBQUAD* replacement,
                      bool optimizeRightAngles, bool keepOriginalSize) {
  // Options without support are refused before anything changes.
  if (dst || overflow != 2 || replacement || keepOriginalSize) return false;
  if (!bits_ || bpp_ != 24 || !std::isfinite(angle)) return false;
  // A negative value forces the sampled path, even for an angle that is a whole number of quarter
  // turns.
  const int quarters = optimizeRightAngles ? zarns::kit::QuarterTurns(angle) : -1;
  if (quarters == 0) return true;
  const View src{this, width_, height_};
  const zarns::kit::TurnedRect rect = zarns::kit::Turn(double(width_), double(height_), angle, 0, 0);
  // Quarter turns take their size from the source, swapped for 1 and 3, instead of from the turned
  // rectangle.
  const std::int64_t nw = quarters == 1 || quarters == 3 ? height_ : quarters == 2 ? width_ : rect.w;
  const std::int64_t nh = quarters == 1 || quarters == 3 ? width_ : quarters == 2 ? height_ : rect.h;
  if (nw <= 0 || nh <= 0 || nw > kMaxSide || nh > kMaxSide ||
      std::uint64_t(nw) * std::uint64_t(nh) > zarns::jpeg::MaxPixels())
    return false;
  // The result is built in a separate picture and only adopted at the end, so any failure leaves
  // this picture as it was.
  CxImage out;
  if (!out.Create(DWORD(nw), DWORD(nh), 24)) return false;
  const bool alpha = alpha_ != nullptr;
  if (alpha) {
    if (!out.AlphaCreate()) return false;
    // AlphaCreate fills with 255; zeroing the plane makes every pixel that nothing covers
    // transparent.
    std::memset(out.alpha_, 0, std::size_t(nw) * std::size_t(nh));
  }
  const View to{&out, nw, nh};

  if (quarters > 0) {
    for (std::int64_t y = 0; y < nh; ++y) {
      for (std::int64_t x = 0; x < nw; ++x) {
        std::int64_t sx, sy;
        // Quarter 1: target (x, y) reads source (y, h - 1 - x). For a 4 x 2 source, target (0, 0)
        // reads source (0, 1), the bottom-left pixel, which is clockwise.
        if (quarters == 1) {
          sx = y, sy = height_ - 1 - x;
        } else if (quarters == 2) {
          sx = width_ - 1 - x, sy = height_ - 1 - y;
        } else {
          sx = width_ - 1 - y, sy = x;
        }
        std::memcpy(to.Pixel(x, y), src.Pixel(sx, sy), 3);
        if (alpha) *to.Alpha(x, y) = *src.Alpha(sx, sy);
      }
    }
    Adopt(out);
    return true;
  }

  // Each target pixel centre, turned back into the source; samples outside
  // the source count as colour 0 and alpha 0.
  const double t = std::acos(0.0) * double(angle) / 90.0;
  const double c = std::cos(t), s = std::sin(t);
  for (std::int64_t y = 0; y < nh; ++y) {
    for (std::int64_t x = 0; x < nw; ++x) {
      const double px = rect.minX + double(x) + 0.5, py = rect.minY + double(y) + 0.5;
      // Turns the target pixel centre back by -t into source coordinates, offset by the turned
      // rectangle's corner.
      const double sx = px * c + py * s, sy = -px * s + py * c;
      BYTE* outPixel = to.Pixel(x, y);
      BYTE* outAlpha = alpha ? to.Alpha(x, y) : nullptr;
      // Flooring picks the source pixel whose cell contains the point.
      if (interpolation != 2) {
        const auto nx = std::int64_t(std::floor(sx)), ny = std::int64_t(std::floor(sy));
        if (!src.Inside(nx, ny)) continue;
        std::memcpy(outPixel, src.Pixel(nx, ny), 3);
        if (outAlpha) *outAlpha = *src.Alpha(nx, ny);
        continue;
      }
      // The half-pixel shift puts integer coordinates on pixel centres, so du and dv weight the
      // right and lower neighbours.
      const double u = sx - 0.5, v = sy - 0.5;
      const double fu = std::floor(u), fv = std::floor(v);
      const auto x0 = std::int64_t(fu), y0 = std::int64_t(fv);
      const double du = u - fu, dv = v - fv;
      double sum[4] = {0, 0, 0, 0};
      bool any = false;
      // Bit 0 of k selects the right neighbour and bit 1 the lower one. With du 0.25 and dv 0.5
      // the weights are 0.375, 0.125, 0.375 and 0.125. Weights of neighbours outside the source
      // are not redistributed, so edges blend towards 0.
      for (int k = 0; k < 4; ++k) {
        const std::int64_t qx = x0 + (k & 1), qy = y0 + (k >> 1);
        if (!src.Inside(qx, qy)) continue;
        const double wgt = ((k & 1) ? du : 1 - du) * ((k >> 1) ? dv : 1 - dv);
        const BYTE* p = src.Pixel(qx, qy);
        for (int ch = 0; ch < 3; ++ch) sum[ch] += wgt * p[ch];
        if (alpha) sum[3] += wgt * *src.Alpha(qx, qy);
        any = true;
      }
      if (!any) continue;
      // Adding 0.5 rounds to the nearest value, and the cap keeps it within a byte.
      for (int ch = 0; ch < 3; ++ch) outPixel[ch] = BYTE(std::min(255.0, sum[ch] + 0.5));
      if (outAlpha) *outAlpha = BYTE(std::min(255.0, sum[3] + 0.5));
    }
  }
  Adopt(out);
  return true;
}
