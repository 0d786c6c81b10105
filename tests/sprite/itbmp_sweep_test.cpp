// Allocation-failure sweeps over the sprite's creation, views, copies, loaders
// and converters: each failure point gives the operation's error and a sprite
// without a record (or a null result), or exactly the whole result.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/cximage.h"
#include "sprite_fixture.h"
#include "support/alloc_sweep.h"
#include "support/picture_bytes.h"
#include "zarns/alphabitmap.h"
#include "zarns/itbmp.h"
#include "zarns/result_codes.h"

namespace {

using zarns::test::FailurePoint;
using zarns::test::ReadRuns;
using zarns::test::RunSpec;

// What a sprite holds: size, hot spot, user data and every run.
struct SpriteShape {
  int w = 0, h = 0, x = 0, y = 0;
  DWORD userData = 0;
  std::vector<RunSpec> runs;
  bool operator==(const SpriteShape&) const = default;
};

SpriteShape ShapeOf(const VItbmp& s) {
  const VItbmpStruct* r = s.GetItbmpStruct();
  EXPECT_NE(r, nullptr);
  if (!r) return {};
  return SpriteShape{r->w, r->h, r->x, r->y, r->userData, ReadRuns(s)};
}

// The operation's error: the code it documents, and no record left.
std::optional<SpriteShape> Refused(const VItbmp& s, DWORD result, DWORD error) {
  EXPECT_EQ(result, error);
  EXPECT_FALSE(s.IsValid());
  return std::nullopt;
}

// A 5 x 4 sprite with runs of different lengths and an empty row.
void Sample(VItbmp& s) {
  zarns::test::BuildSprite(s, 5, {RunSpec{1, {32, 20, 8}, {0xF800, 0x07E0, 0x001F}}, RunSpec{0, {}, {}, true},
                                  RunSpec{0, {32, 32, 32, 32, 32}, {1, 2, 3, 4, 5}}, RunSpec{3, {16, 32}, {0x1234, 0x4321}}});
}

// An uncompressed 32-bit TGA, top-down, w x h with some transparent pixels.
std::vector<std::uint8_t> Tga(int w, int h) {
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint8_t a = (x + y) % 3 == 0 ? 0 : std::uint8_t(60 * (x + 1));
      pixels.insert(pixels.end(), {std::uint8_t(x * 40), std::uint8_t(y * 50), std::uint8_t(200 - x), a});
    }
  return zarns::test::TgaFile(2, 32, 0x28, w, h, pixels);  // top-down, 8 alpha bits
}

TEST(ItbmpSweep, CreateViewsAndCopies) {
  struct Case {
    const char* name;
    std::function<std::optional<SpriteShape>(FailurePoint&)> run;
  } cases[] = {
      {"create", [](FailurePoint& point) {
         VItbmp s;
         point.Arm();
         const DWORD r = s.Create(7, 9);
         point.Disarm();
         return r != 0 ? Refused(s, r, mNEW) : std::optional(ShapeOf(s));
       }},
      {"view", [](FailurePoint& point) -> std::optional<SpriteShape> {
         VItbmp src, view;
         Sample(src);
         point.Arm();
         const DWORD r = view.Create(src, 1, -1, 3, 4);
         point.Disarm();
         return r != 0 ? Refused(view, r, mNEW) : std::optional(ShapeOf(view));
       }},
      {"copy over an old picture", [](FailurePoint& point) -> std::optional<SpriteShape> {
         VItbmp src, target;
         Sample(src);
         EXPECT_EQ(target.Create(2, 2), 0u);
         target.SetUserData(77);
         point.Arm();
         target = src;
         point.Disarm();
         if (!target.IsValid()) return std::nullopt;
         return ShapeOf(target);
       }},
      {"nine-slice stretch", [](FailurePoint& point) -> std::optional<SpriteShape> {
         VItbmp src;
         Sample(src);
         point.Arm();
         VItbmp* grown = src.GetRepeatExBmp(11, 9, 1, 1);
         point.Disarm();
         if (!grown) return std::nullopt;
         SpriteShape shape = ShapeOf(*grown);
         delete grown;
         return shape;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(zarns::test::SweepAllocationFailures(c.run), 0u);
  }
}

TEST(ItbmpSweep, LoadersAndConverters) {
  const std::vector<std::uint8_t> tga = Tga(6, 4);
  struct Case {
    const char* name;
    std::function<std::optional<SpriteShape>(FailurePoint&)> run;
  } cases[] = {
      {"TGA", [&](FailurePoint& point) {
         VItbmp s;
         point.Arm();
         const DWORD r = s.LoadTGA(tga.data(), tga.size(), 0);
         point.Disarm();
         return r != 0 ? Refused(s, r, mNEW) : std::optional(ShapeOf(s));
       }},
      {"kit picture", [](FailurePoint& point) -> std::optional<SpriteShape> {
         CxImage image(5, 3, 24);
         for (DWORD y = 0; y < 3; ++y)
           for (int i = 0; i < 15; ++i) image.GetBits(y)[i] = std::uint8_t(y * 30 + i * 7);
         std::vector<std::uint8_t> alpha(15);
         for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = std::uint8_t(i % 4 == 0 ? 0 : 40 * i);
         VItbmp s;
         point.Arm();
         const DWORD r = s.LoadCxImageAlpha(&image, alpha.data());
         point.Disarm();
         if (r != 0) {
           // A row table that cannot be had fails the Create step (fRED).
           EXPECT_TRUE(r == mNEW || r == fRED) << r;
           EXPECT_FALSE(s.IsValid());
           return std::nullopt;
         }
         return ShapeOf(s);
       }},
      {"alpha bitmap", [](FailurePoint& point) -> std::optional<SpriteShape> {
         VAlphaBitmap src(6, 3, 0);
         src.Clear(VPixel::FromRaw(0x1234));
         src.ClearChannel(0);
         for (int x = 1; x < 5; ++x) src.ChannelLine(x % 3)[x] = BYTE(8 * x);
         VItbmp s;
         point.Arm();
         const DWORD r = s.LoadVAlphaBitmap(src);
         point.Disarm();
         if (r != 0) {
           EXPECT_TRUE(r == mNEW || r == eERR) << r;  // eERR: the Create step
           EXPECT_FALSE(s.IsValid());
           return std::nullopt;
         }
         return ShapeOf(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(zarns::test::SweepAllocationFailures(c.run), 0u);
  }

  // Back to an alpha bitmap, scaled: nothing (the target without a record),
  // or the whole picture.
  struct Picture {
    zarns::test::BitmapImage image;
    std::vector<std::uint8_t> levels;
    bool operator==(const Picture&) const = default;
  };
  const auto steps = zarns::test::SweepAllocationFailures([](FailurePoint& point) -> std::optional<Picture> {
    VItbmp s;
    Sample(s);
    VAlphaBitmap target;
    point.Arm();
    s.CopyTo(&target, 1.5f, 2.0f);
    point.Disarm();
    if (!target.IsValid()) return std::nullopt;
    Picture p{zarns::test::ImageOf(target), {}};
    for (int y = 0; y < target.GetH(); ++y)
      for (int x = 0; x < target.GetW(); ++x) p.levels.push_back(target.ChannelLine(y)[x]);
    return p;
  });
  EXPECT_GT(steps, 0u);
}

}  // namespace
