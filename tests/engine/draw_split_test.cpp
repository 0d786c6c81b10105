/*
 * Checks, for the bitmap, alpha bitmap and sprite sources, that every non-null routine DrawFunc
 * returns for styles 0 to 19 has a split registered under it. Each split is run twice. On a real
 * record, admit followed by draw must leave the same pixels as the wrapper does on an identical
 * target. On a copied record that points at an unregistered buffer, both admit and the wrapper
 * must refuse, each logging a line that names the split. Noise, alpha and user data all come from
 * one seeded generator, so every run sees the same inputs.
 */
#include "engine/draw_split.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/checkptr_internal.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/itbmp.h"

namespace {

// Draw routines take their records as integers, so pointers are passed through this cast.
std::uintptr_t W(const void* record) { return reinterpret_cast<std::uintptr_t>(record); }

void Noise(VBitmap& b, std::mt19937& rng) {
  for (int y = 0; y < b.GetH(); ++y)
    for (int x = 0; x < b.GetW(); ++x) b[y][x] = VPixel::FromRaw(WORD(rng() % 4 == 0 ? kColorKey : rng()));
}

// Every routine a style table hands out is a wrapper the canvas can split:
// the split's draw half gives the wrapper's pixels, and its check half
// refuses what the wrapper refuses, logging the wrapper's own name.
TEST(DrawSplits, EveryStyleWrapperSplitsIntoItsCheckAndItsRoutine) {
  zarns::test::LogCapture log;
  zarns::test::FakeClock clock;
  std::mt19937 rng(12);
  VBitmap plain(23, 9, 0);
  Noise(plain, rng);
  VAlphaBitmap alpha(23, 9, 0);
  Noise(alpha, rng);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 23; ++x) alpha.ChannelLine(y)[x] = BYTE(rng() % 4 == 0 ? 32 : rng() % 33);
  VItbmp sprite;
  ASSERT_EQ(sprite.LoadVAlphaBitmap(alpha), 0u);
  // Copies of each record whose first checked buffer the registry does not hold.
  alignas(8) static unsigned char unregistered[4096];
  VBmpStruct plainGone = *plain.GetBmpStruct();
  plainGone.bits = unregistered;
  VAlphaBmpStruct alphaGone = *alpha.GetAlphaBmpStruct();
  alphaGone.bits = unregistered;
  VItbmpStruct spriteGone = *sprite.GetItbmpStruct();
  spriteGone.rows = reinterpret_cast<VItbmpRow*>(unregistered);

  struct Source {
    const char* what;
    const VObject* object;
    const void* gone;
  } sources[] = {
      {"bitmap", &plain, &plainGone},
      {"alpha bitmap", &alpha, &alphaGone},
      {"sprite", &sprite, &spriteGone},
  };
  int splits = 0;
  for (const Source& src : sources) {
    for (DWORD style = 0; style < 20; ++style) {
      const DrawRoutine wrapper = src.object->DrawFunc(style);
      if (!wrapper) continue;
      SCOPED_TRACE(std::string(src.what) + " style " + std::to_string(style));
      const zarns::DrawSplit* split = zarns::FindDrawSplit(wrapper);
      ASSERT_NE(split, nullptr);
      EXPECT_EQ(split->wrapper, wrapper);
      ++splits;
      // Each style gets a fresh random user value, so a split that reads it differently from its
      // wrapper shows up in the pixel comparison.
      const_cast<VObject*>(src.object)->SetUserData(DWORD(rng()));

      VBitmap a(30, 14, 0), b(30, 14, 0);
      Noise(a, rng);
      for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 30; ++x) b[y][x] = a[y][x];
      a.SetPos(5, 3);
      b.SetPos(5, 3);
      const std::uintptr_t record = W(src.object->GetData());
      // a and b start identical at the same position, so the wrapper on a and admit-then-draw on b
      // must leave them equal pixel for pixel.
      EXPECT_EQ(wrapper(W(a.GetData()), record), 0u);
      ASSERT_TRUE(split->admit(W(b.GetData()), record, split->name));
      EXPECT_EQ(split->draw(W(b.GetData()), record), 0u);
      for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 30; ++x) ASSERT_EQ(WORD(a[y][x]), WORD(b[y][x])) << x << "," << y;

      const std::string named = std::string(") func(") + split->name + ")";
      clock.Advance(1001);
      EXPECT_FALSE(split->admit(W(b.GetData()), W(src.gone), split->name));
      clock.Advance(1001);
      EXPECT_EQ(wrapper(W(a.GetData()), W(src.gone)), 0u);
      const auto lines = log.Messages();
      ASSERT_GE(lines.size(), 4u);
      // The check half's refusal line sits three from the end and the wrapper's refusal line is
      // last; both must name the split.
      EXPECT_NE(lines[lines.size() - 3].find(named), std::string::npos) << lines[lines.size() - 3];
      EXPECT_NE(lines.back().find(named), std::string::npos) << lines.back();
    }
  }
  // Expects at least 11 + 7 + 8 = 26 split wrappers over the three sources.
  EXPECT_GE(splits, 11 + 7 + 8);
  // Fills and routines that check inside have none.
  EXPECT_EQ(zarns::FindDrawSplit(VBitmap::ClearFunc()), nullptr);
  EXPECT_EQ(zarns::FindDrawSplit(nullptr), nullptr);
}

}  // namespace
