// The JPEG codec's RGB565 packing: the SSE2 form against its scalar reference.
#include "platform/jpeg_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Each width gets fresh random input; the widths cover zero, one, and counts just below, at and
// above small powers of two, so any split into whole blocks plus a leftover tail is exercised.
TEST(JpegCodec, PackedRowsEqualTheScalarReference) {
  std::mt19937 rng(3);
  for (std::uint32_t width : {0u, 1u, 7u, 8u, 9u, 16u, 33u, 1023u}) {
    SCOPED_TRACE(width);
    // Four input bytes per pixel plus one spare; both outputs get one extra slot prefilled with
    // 0xAAAA, which must survive the call.
    std::vector<std::uint8_t> in(4 * std::size_t(width) + 1);
    for (auto& b : in) b = std::uint8_t(rng());
    std::vector<std::uint16_t> fast(width + 1, 0xAAAA), slow(width + 1, 0xAAAA);
    zarns::jpeg::PackRgb565(in.data(), width, fast.data());
    zarns::jpeg::PackRgb565Scalar(in.data(), width, slow.data());
    EXPECT_EQ(fast, slow);
    EXPECT_EQ(fast[width], 0xAAAA) << "nothing written past the row";
  }
  const std::uint8_t extremes[32] = {0, 0, 0, 0, 255, 255, 255, 255, 7, 3, 7, 0, 8, 4, 8, 0,
                                     255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0x81, 0x42, 0x18, 9};
  // A fixed eight-pixel input with exact expected words checks the fast path on its own, not only
  // its agreement with the scalar one.
  std::uint16_t out[8];
  zarns::jpeg::PackRgb565(extremes, 8, out);
  EXPECT_EQ((std::vector<std::uint16_t>(out, out + 8)),
            (std::vector<std::uint16_t>{0x0000, 0xFFFF, 0x0000, 0x0821, 0x001F, 0x07E0, 0xF800, 0x1A10}));
}

}  // namespace
