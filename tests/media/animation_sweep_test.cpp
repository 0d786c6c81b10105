// Allocation-failure sweeps over animations: files made by the packer in
// each pack mode, loaded with every frame at once (fRED or every frame
// exactly) or frame by frame on demand (a frame that ran out of memory may
// come back empty, but is decoded in full on a later request), and the
// packer and the one-picture converters themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "memmgr.h"
#include "support/alloc_sweep.h"
#include "support/bitmap_fixture.h"
#include "support/image_tools.h"
#include "support/temp_dir.h"
#include "zarns/alphabitmap.h"
#include "zarns/anim_pack.h"
#include "zarns/animation.h"
#include "zarns/itbmp.h"
#include "zarns/result_codes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zarns::test::FailurePoint;
using zarns::test::ImageOf;
using zarns::test::LevelsOf;
using zarns::test::ReadBytes;
using zarns::test::SweepAllocationFailures;

// One frame as drawn: its offset and its picture (a sprite rendered into an
// alpha bitmap), empty without one.
struct Frame {
  int x = 0, y = 0;
  zarns::test::BitmapImage image;
  std::vector<std::uint8_t> levels;
  bool operator==(const Frame&) const = default;
  bool Empty() const { return image == zarns::test::BitmapImage{}; }
};

Frame FrameOf(SingleBitmaps* f) {
  Frame out;
  if (!f) return out;
  out.x = f->x, out.y = f->y;
  VAlphaBitmap rendered;
  const VAlphaBitmap* a = f->GetAlphaBitmap();
  if (f->GetItbmp() && f->GetItbmp()->IsValid()) {
    f->CopyTo(&rendered, 1.0f, 1.0f);
    a = &rendered;
  }
  const VBitmap* b = a ? a : f->GetBitmap();
  if (!b || !b->GetBmpStruct()) return out;
  out.image = ImageOf(*b);
  if (a) out.levels = LevelsOf(*a);
  return out;
}

std::vector<Frame> FramesOf(AlphaBitmaps& anim) {
  std::vector<Frame> frames;
  for (int i = 0; i < anim.GetMaxFrame(); ++i) frames.push_back(FrameOf(anim.GetSingleBitmaps(i)));
  return frames;
}

void WriteFrame(const std::string& path, int w, int h, int seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  VAlphaBitmap b;
  ASSERT_EQ(b.Create(w, h, 0), 0u);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Smooth colours inside a transparent border: packs well.
      const bool in = x > 1 && y > 2 && x < w - 2 && y < h - 1;
      b[y][x] = in ? VPixel(x * 4 + seed, y * 4, 100 + seed) : VPixel();
      b.ChannelLine(y)[x] = in ? 32 : 0;
    }
  ASSERT_EQ(b.SaveTGA(path.c_str()), 0u);
}

class AnimationSweep : public zarns::test::BitmapFixture {
 protected:
  AnimationSweep() : cwd(dir.path()) {
    for (int d = 0; d < 2; ++d)
      for (int f = 0; f < 3; ++f)
        WriteFrame(dir / ("frames/dir" + std::to_string(d) + "/f" + std::to_string(f) + ".tga"), 40 + f, 36, d * 3 + f);
  }
  Bytes Packed(ePackMode mode) {
    const std::string out = "anim" + std::to_string(int(mode));
    EXPECT_EQ(PackedTga(out.c_str(), "frames", 5, 6, 4, 0, kEncryptNone, mode, 90, 1), 2);
    Bytes file = ReadBytes(dir / (out + ".zarns"));
    EXPECT_EQ(file.size() > 12 ? file[12] : -1, int(mode));
    return file;
  }
  zarns::test::TempDir dir;
  zarns::test::ScopedCwd cwd;
};

struct LoadCase {
  const char* name;
  ePackMode mode;
  int rotate;
  bool asSprite;
};
const LoadCase kLoadCases[] = {
    {"raw", kPackRaw, 0, false},
    {"packed Zarn", kPackZarn, 0, false},
    {"packed Zarn, mirrored, as sprites", kPackZarn, 10001, true},
    {"packed Zarn, turned", kPackZarn, 90, false},
    {"palette", kPackPalette, 0, false},
};

TEST_F(AnimationSweep, EveryFrameAtLoad) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    const Bytes file = Packed(c.mode);
    const auto steps = SweepAllocationFailures([&](FailurePoint& point) -> std::optional<std::vector<Frame>> {
      AlphaBitmaps anim;
      anim.SetLoadAll(1);
      point.Arm();
      const DWORD r = anim.LoadFile(file.data(), int(file.size()), nullptr, 0, nullptr, c.rotate, 0, c.asSprite);
      point.Disarm();
      if (r != 0) {
        EXPECT_EQ(r, fRED);
        return std::nullopt;
      }
      return FramesOf(anim);
    });
    EXPECT_GE(steps, 7u);
  }
}

// On demand: the first pass over the frames may find some empty (memory ran
// out while decoding them); a second pass, with memory, finds every frame.
struct Passes {
  std::vector<Frame> first, second;
  bool operator==(const Passes&) const = default;
};

TEST_F(AnimationSweep, FramesOnDemand) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    const Bytes file = Packed(c.mode);
    const auto steps = SweepAllocationFailures(
        [&](FailurePoint& point) -> std::optional<Passes> {
          AlphaBitmaps anim;
          point.Arm();
          const DWORD r = anim.LoadFile(file.data(), int(file.size()), nullptr, 0, nullptr, c.rotate, 0, c.asSprite);
          std::vector<SingleBitmaps*> requested;
          for (int i = 0; r == 0 && i < anim.GetMaxFrame(); ++i) requested.push_back(anim.GetSingleBitmaps(i));
          point.Disarm();
          if (r != 0) {
            EXPECT_EQ(r, fRED);
            return std::nullopt;
          }
          Passes got;
          for (SingleBitmaps* f : requested) got.first.push_back(FrameOf(f));
          got.second = FramesOf(anim);
          return got;
        },
        [](const Passes& full, const Passes& got) {
          if (got.second != full.second || got.first.size() != full.first.size()) return false;
          for (std::size_t i = 0; i < got.first.size(); ++i)
            if (got.first[i] != full.first[i] && !got.first[i].Empty()) return false;
          return true;
        });
    EXPECT_GE(steps, 8u);
  }
}

// The packer: 0 or the full output. The converters report nothing: the full
// output, or one without frames.
TEST_F(AnimationSweep, PackerAndConverters) {
  for (const ePackMode mode : {kPackRaw, kPackZarn, kPackPalette}) {
    SCOPED_TRACE(int(mode));
    const auto steps = SweepAllocationFailures([&](FailurePoint& point) -> std::optional<Bytes> {
      std::remove("out.zarns");
      point.Arm();
      const int dirs = PackedTga("out", "frames", 5, 6, 4, 0, kEncryptNone, mode, 90, DWORD(-1));
      point.Disarm();
      if (dirs == 0) return std::nullopt;
      EXPECT_EQ(dirs, 2);
      return ReadBytes(dir / "out.zarns");
    });
    EXPECT_GE(steps, 6u);
  }

  VBitmap picture;
  ASSERT_EQ(picture.Create(9, 7), 0u);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) picture[y][x] = VPixel::FromRaw(std::uint16_t(x * 1000 + y * 77));
  ASSERT_EQ(picture.Save("one.bmp"), 0u);
  WriteFrame(dir / "two.tga", 11, 9, 4);
  // A converter whose frame could not be added says so and leaves no file.
  for (const char* name : {"one", "two"}) {
    SCOPED_TRACE(name);
    const std::string out = std::string(name) + ".zarns";
    SweepAllocationFailures([&](FailurePoint& point) -> std::optional<Bytes> {
      std::remove(out.c_str());
      point.Arm();
      const int r = name[1] == 'n' ? ChangeBitmap(name) : ChangeTGA(name);
      point.Disarm();
      if (r != 1) {
        EXPECT_EQ(r, 0);
        EXPECT_FALSE(std::filesystem::exists(dir / out));
        return std::nullopt;
      }
      return ReadBytes(dir / out);
    });
  }
}

}  // namespace
