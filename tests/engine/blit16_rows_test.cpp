#include "engine/blit16_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/pixel565.h"
#include "zarns/object.h"

namespace {

using zarns::blit16::RowFn;

struct Pair {
  const char* name;
  RowFn reference;
  RowFn fast;
  std::vector<std::uint32_t> params;
};

std::vector<Pair> Pairs() {
  std::vector<std::uint32_t> weights, factors;
  for (std::uint32_t t = 0; t <= 32; ++t) weights.push_back(t);
  for (std::uint32_t b = 0; b <= 255; ++b) factors.push_back(zarns::px::HighlightFactor(b));
  return {
      {"additive", zarns::blit16::AdditiveRow, zarns::blit16::AdditiveRowSse2, {0}},
      {"subtract", zarns::blit16::SubtractRow, zarns::blit16::SubtractRowSse2, {0}},
      {"trans", zarns::blit16::TransRow, zarns::blit16::TransRowSse2, weights},
      {"gray", zarns::blit16::GrayRow, zarns::blit16::GrayRowSse2, {0}},
      {"highlight", zarns::blit16::HighlightRow, zarns::blit16::HighlightRowSse2, factors},
      {"mask", zarns::blit16::MaskRow, zarns::blit16::MaskRowSse2, {0}},
      {"mask trans", zarns::blit16::MaskTransRow, zarns::blit16::MaskTransRowSse2, weights},
  };
}

// Source pixels: about a third colour key, in runs from one pixel to past a
// group of eight, so that groups of only key, without key and mixed occur.
// `from` is the byte offset at which pixels start.
void FillKeyedSource(std::vector<std::uint8_t>& src, size_t from, std::mt19937& rng) {
  for (auto& x : src) x = std::uint8_t(rng());
  for (size_t i = from; i + 1 < src.size();) {
    const bool key = rng() % 3 == 0;
    for (size_t run = 1 + rng() % 12; run > 0 && i + 1 < src.size(); --run, i += 2) {
      const std::uint16_t v = key ? kColorKey : std::uint16_t(rng());
      src[i] = std::uint8_t(v);
      src[i + 1] = std::uint8_t(v >> 8);
    }
  }
}

// The fast rows equal the scalar reference pixel for pixel, for every width
// from 1 to 9 (and longer rows with remainders), every start column 0 to 3,
// odd byte addresses, and write nothing past the row.
TEST(Blit16Rows, FastPathsEqualTheScalarReference) {
  std::mt19937 rng(7);
  const int widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 20, 33, 64};
  for (const Pair& p : Pairs()) {
    for (std::uint32_t param : p.params) {
      for (int width : widths) {
        for (int start = 0; start <= 3; ++start) {
          for (int odd = 0; odd <= 1; ++odd) {
            const size_t bytes = size_t(2 * (start + width + 4) + 1);
            std::vector<std::uint8_t> src(bytes), a(bytes), b(bytes);
            FillKeyedSource(src, size_t(odd), rng);
            for (auto& x : a) x = std::uint8_t(rng());
            b = a;
            const size_t at = size_t(2 * start + odd);
            p.reference(a.data() + at, src.data() + at, width, param);
            p.fast(b.data() + at, src.data() + at, width, param);
            ASSERT_EQ(a, b) << p.name << " param " << param << " width " << width << " start " << start
                            << " odd " << odd;
          }
        }
      }
    }
  }
}

// Every source value against random destinations in one long row each.
TEST(Blit16Rows, FastPathsEqualTheReferenceOverAllSourceValues) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> src(2 * 65536), d0(2 * 65536);
  for (int i = 0; i < 65536; ++i) {
    src[2 * i] = std::uint8_t(i);
    src[2 * i + 1] = std::uint8_t(i >> 8);
  }
  for (const Pair& p : Pairs()) {
    for (size_t k = 0; k < p.params.size(); k += p.params.size() > 40 ? 17 : 1) {
      for (auto& x : d0) x = std::uint8_t(rng());
      std::vector<std::uint8_t> a = d0, b = d0;
      p.reference(a.data(), src.data(), 65536, p.params[k]);
      p.fast(b.data(), src.data(), 65536, p.params[k]);
      ASSERT_EQ(a, b) << p.name << " param " << p.params[k];
    }
  }
}

}  // namespace
