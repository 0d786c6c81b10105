// The draws the canvas replays once over a run of neighbouring blocks: drawn
// onto one wide destination they give, pixel for pixel, what they give drawn
// block by block into 40-column views of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/draw_split.h"
#include "support/alpha_test_support.h"
#include "zarns/alphabitmap.h"
#include "zarns/itbmp.h"

namespace {

using zarns::test::AlphaSource;

constexpr int kBlockW = 40;
constexpr int kBlocks = 5;
constexpr int kRows = 30;

// A destination of five blocks side by side, random pixels, rows padded.
struct Strip {
  static constexpr int kStride = kBlocks * kBlockW + 3;
  std::vector<WORD> px = std::vector<WORD>(size_t(kStride) * kRows);

  explicit Strip(std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (WORD& p : px) p = WORD(rng());
  }
  // Blocks [first, first + n) as one view.
  VBmpStruct View(int first, int n) {
    VBmpStruct r{};
    r.w = kBlockW * n;
    r.h = kRows;
    r.pitch = kStride * 2;
    r.bits = px.data() + kBlockW * first;
    return r;
  }
};

void Draw(const zarns::DrawSplit& split, VBmpStruct view, AlphaSource& src, std::int64_t left, int top) {
  // The source's top-left at (left, top) of the view: its hot spot is the
  // view's origin relative to it.
  src.rec().x = std::int32_t(-left);
  src.rec().y = -top;
  split.draw(reinterpret_cast<std::uintptr_t>(&view), src.word());
}

void RandomContent(AlphaSource& src, std::mt19937& rng) {
  const VAlphaBmpStruct& r = src.rec();
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x) {
      const int pick = int(rng() % 8);
      // Keyed pixels, whole groups of level 0 and 32, and colours under
      // level 0 that are not 0 (a group's levels decide together).
      const WORD colour = pick == 0 ? WORD(0xF81F) : WORD(rng());
      const BYTE level = BYTE(pick < 2 ? 0 : pick < 4 ? 32 : rng() % 41);
      src.Set(x, y, colour, level, BYTE(rng()));
    }
  for (int y = 0; y < r.h; ++y)
    for (int x = int(rng() % 4); x + 4 <= r.w; x += 8)
      for (int k = 0; k < 4; ++k) src.Level(x + k, y) = (x & 8) ? 32 : 0;
}

std::vector<const zarns::DrawSplit*> Exact(std::span<const zarns::DrawSplit> family) {
  std::vector<const zarns::DrawSplit*> out;
  for (const zarns::DrawSplit& s : family)
    if (s.spanAlign) out.push_back(&s);
  return out;
}

// For every bitmap and alpha-bitmap routine flagged clip-exact, with 16-bit
// and 8-bit sources, several user data levels and random placements that
// start and end inside blocks, left and above the strip, or beyond it: the
// canvas's schedule (the first block drawn alone unless the first column
// drawn lies on a multiple of the routine's columns, the rest as one view)
// equals drawing each block on its own.
TEST(ClipExactDraws, OneWideDrawEqualsTheBlockByBlockDraws) {
  struct Family {
    const char* what;
    std::vector<const zarns::DrawSplit*> splits;
  } families[] = {{"bitmap", Exact(zarns::Blit16Splits())}, {"alpha bitmap", Exact(zarns::AlphaSplits())}};
  // Every routine of both families but the back copy.
  ASSERT_EQ(families[0].splits.size(), zarns::Blit16Splits().size() - 1);
  ASSERT_EQ(families[1].splits.size(), zarns::AlphaSplits().size());

  const DWORD userData[] = {0, 77, 128, 255, 256, 300, 0x0001FF40u, 0xFFFFFFFFu};
  std::mt19937 rng(1606);
  int wide = 0;
  for (const Family& family : families) {
    for (const zarns::DrawSplit* split : family.splits) {
      for (bool paletted : {false, true}) {
        for (DWORD ud : userData) {
          for (int trial = 0; trial < 6; ++trial) {
            const int w = 1 + int(rng() % 150), h = 1 + int(rng() % 45);
            AlphaSource src(w, h, paletted);
            RandomContent(src, rng);
            src.rec().userData = ud;
            const std::int64_t left = std::int64_t(rng() % (w + kBlocks * kBlockW + 8)) - w - 4;
            const int top = int(rng() % (h + kRows + 4)) - h - 2;
            SCOPED_TRACE(::testing::Message() << family.what << " " << split->name << (paletted ? " 8-bit" : " 16-bit")
                                              << " userData " << ud << " " << w << "x" << h << " at " << left << ","
                                              << top);
            const std::uint32_t seed = rng();
            Strip blocks(seed), merged(seed);
            for (int b = 0; b < kBlocks; ++b) Draw(*split, blocks.View(b, 1), src, left - kBlockW * b, top);

            // The blocks the source covers, as the canvas records them.
            const std::int64_t first = std::clamp<std::int64_t>(left / kBlockW, 0, kBlocks);
            const std::int64_t last = std::min<std::int64_t>(kBlocks - 1, (left + w - 1) / kBlockW);
            std::int64_t from = first;
            if (left + w > 0 && first <= last) {
              if (std::max<std::int64_t>(0, left - kBlockW * first) % split->spanAlign != 0) {
                Draw(*split, merged.View(int(first), 1), src, left - kBlockW * first, top);
                ++from;
              }
              if (from <= last) {
                Draw(*split, merged.View(int(from), int(last - from + 1)), src, left - kBlockW * from, top);
                wide += last > from;
              }
            }
            ASSERT_EQ(merged.px, blocks.px);
          }
        }
      }
    }
  }
  EXPECT_GT(wide, 400);  // most placements span blocks
}

// A destination of blocks in a grid, random pixels, rows padded.
struct Grid {
  static constexpr int kCols = 3, kRowsOfBlocks = 4, kBlockH = 30;
  static constexpr int kStride = kCols * kBlockW + 5;
  std::vector<WORD> px = std::vector<WORD>(size_t(kStride) * kRowsOfBlocks * kBlockH);

  explicit Grid(std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (WORD& p : px) p = WORD(rng());
  }
  // Blocks [col, col + n) x [row, row + m) as one view.
  VBmpStruct View(int col, int row, int n, int m) {
    VBmpStruct r{};
    r.w = kBlockW * n;
    r.h = kBlockH * m;
    r.pitch = kStride * 2;
    r.bits = px.data() + std::ptrdiff_t(kStride) * kBlockH * row + kBlockW * col;
    return r;
  }
};

// Every routine flagged row-exact (bitmaps, alpha bitmaps, sprites), with
// random placements reaching above, below and beside the grid: one draw over
// a column of blocks, and for clip-exact routines one draw over the whole
// grid (its first column alone when it is off the routine's columns), equal
// the block-by-block draws.
TEST(ClipExactDraws, TallAndWholeGridDrawsEqualTheBlockByBlockDraws) {
  std::vector<const zarns::DrawSplit*> splits;
  for (auto family : {zarns::Blit16Splits(), zarns::AlphaSplits(), zarns::SpriteSplits()})
    for (const zarns::DrawSplit& s : family)
      if (s.rowExact) splits.push_back(&s);
  ASSERT_EQ(splits.size(), zarns::Blit16Splits().size() - 1 + zarns::AlphaSplits().size() + zarns::SpriteSplits().size());

  std::mt19937 rng(3003);
  int tall = 0, whole = 0;
  for (const zarns::DrawSplit* split : splits) {
    const bool isSprite = split->spanAlign == 0;
    for (int trial = 0; trial < 24; ++trial) {
      const int w = 1 + int(rng() % 130), h = 1 + int(rng() % 140);
      const bool paletted = !isSprite && trial % 2;
      AlphaSource src(w, h, paletted);
      RandomContent(src, rng);
      src.rec().userData = trial % 3 ? DWORD(rng() % 300) : 255;
      // A sprite of the same pixels, its runs made by the loader.
      VAlphaBitmap picture(w, h, 0);
      VItbmp sprite;
      if (isSprite) {
        const VBmpStruct* to = picture.GetBmpStruct();
        for (int y = 0; y < h; ++y) {
          std::memcpy(static_cast<BYTE*>(to->bits) + std::ptrdiff_t(y) * to->pitch,
                      static_cast<const BYTE*>(src.rec().bits) + std::ptrdiff_t(y) * src.rec().pitch, size_t(2 * w));
          for (int x = 0; x < w; ++x) picture.ChannelLine(y)[x] = src.Level(x, y);
        }
        ASSERT_EQ(sprite.LoadVAlphaBitmap(picture), 0u);
        sprite.SetUserData(src.rec().userData);
      }
      VObjStruct* rec = isSprite ? sprite.GetObjStruct() : &src.rec();
      const std::int64_t left = std::int64_t(rng() % (w + Grid::kCols * kBlockW + 8)) - w - 4;
      const std::int64_t top = std::int64_t(rng() % (h + Grid::kRowsOfBlocks * Grid::kBlockH + 8)) - h - 4;
      SCOPED_TRACE(::testing::Message() << split->name << (paletted ? " 8-bit " : " 16-bit ") << w << "x" << h
                                        << " at " << left << "," << top);
      auto draw = [&](VBmpStruct view, int col, int row) {
        rec->x = std::int32_t(std::int64_t(kBlockW) * col - left);
        rec->y = std::int32_t(std::int64_t(Grid::kBlockH) * row - top);
        split->draw(reinterpret_cast<std::uintptr_t>(&view), reinterpret_cast<std::uintptr_t>(rec));
      };
      const std::uint32_t seed = rng();
      Grid blocks(seed), columns(seed), grid(seed);
      for (int r = 0; r < Grid::kRowsOfBlocks; ++r)
        for (int c = 0; c < Grid::kCols; ++c) draw(blocks.View(c, r, 1, 1), c, r);
      for (int c = 0; c < Grid::kCols; ++c) draw(columns.View(c, 0, 1, Grid::kRowsOfBlocks), c, 0);
      ASSERT_EQ(columns.px, blocks.px);
      ++tall;
      if (isSprite) continue;
      // From the first block the source reaches, as the canvas records it.
      const int first = int(std::clamp<std::int64_t>(left / kBlockW, 0, Grid::kCols));
      int from = first;
      if (first < Grid::kCols && std::max<std::int64_t>(0, left - std::int64_t(kBlockW) * first) % split->spanAlign != 0) {
        draw(grid.View(first, 0, 1, Grid::kRowsOfBlocks), first, 0);
        ++from;
      }
      if (from < Grid::kCols) draw(grid.View(from, 0, Grid::kCols - from, Grid::kRowsOfBlocks), from, 0);
      ASSERT_EQ(grid.px, blocks.px);
      ++whole;
    }
  }
  EXPECT_GT(tall, 500);
  EXPECT_GT(whole, 400);
}

// Routines whose pixels depend on the clip or that write their source are
// never merged: sprites (a run's leading pixels form their own group) and
// the back copy.
TEST(ClipExactDraws, SpritesAndTheBackCopyStayPerBlock) {
  for (const zarns::DrawSplit& s : zarns::SpriteSplits()) {
    EXPECT_EQ(s.spanAlign, 0) << s.name;
    EXPECT_FALSE(s.writesSource) << s.name;
  }
  int writers = 0;
  for (auto family : {zarns::Blit16Splits(), zarns::AlphaSplits()})
    for (const zarns::DrawSplit& s : family) {
      writers += s.writesSource;
      if (s.writesSource) {
        EXPECT_EQ(s.spanAlign, 0) << s.name;
      }
    }
  EXPECT_EQ(writers, 1);
}

}  // namespace
