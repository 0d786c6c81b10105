// The presenter's DirectDraw state. Everything a frame needs (surface
// description, block converter, row remainder) lives here, per presenter.
#pragma once
#include <cstdint>

#include "platform/ddraw.h"
#include "zarns/surface.h"

// Converts one 40 x 30 block of RGB565 rows (srcPitch bytes apart) into the
// display format at dst, whose rows are 40 pixels plus rowRemainder bytes apart.
using BlockConverter = void (*)(const std::uint8_t* src, std::int32_t srcPitch, std::uint8_t* dst,
                                std::int32_t rowRemainder);

struct VSurfaceState {
  zarns::dd::IDirectDraw* dd = nullptr;
  zarns::dd::IDirectDrawClipper* clipper = nullptr;
  zarns::dd::IDirectDrawSurface* primary = nullptr;
  zarns::dd::IDirectDrawSurface* left = nullptr;   // block columns 0 .. half - 1
  zarns::dd::IDirectDrawSurface* right = nullptr;  // block columns half .. cols - 1
  zarns::dd::IDirectDrawSurface* full = nullptr;   // assembly for stretched output
  std::int32_t bytesPerPixel = 2;
  std::uint8_t windowed = 1;
  LONG savedStyle = 0;
  RECT savedRect{};
  zarns::dd::DDSURFACEDESC desc{};
  BlockConverter convert = nullptr;
  std::int32_t rowRemainder = 0;
  // A frame failed for a reason other than a lost surface: its dirty blocks
  // never reached the surfaces, so the next good frame converts every block.
  bool refreshAll = false;
};

namespace zarns {
// The four converters, for tests and benchmarks.
void ConvertBlock565(const std::uint8_t* src, std::int32_t srcPitch, std::uint8_t* dst, std::int32_t rowRemainder);
void ConvertBlock555(const std::uint8_t* src, std::int32_t srcPitch, std::uint8_t* dst, std::int32_t rowRemainder);
void ConvertBlock24(const std::uint8_t* src, std::int32_t srcPitch, std::uint8_t* dst, std::int32_t rowRemainder);
void ConvertBlock32(const std::uint8_t* src, std::int32_t srcPitch, std::uint8_t* dst, std::int32_t rowRemainder);
}  // namespace zarns
