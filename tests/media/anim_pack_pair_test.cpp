// The animation and its header copy (".zarns" and ".hi") as one pair: a
// disk that fills up at any write keeps the old pair byte for byte and fails
// the pack; a pack killed at any step never leaves a copy that describes
// another animation than the one beside it; a copy taken away for an
// animation that then cannot go in comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/frame_packer.h"
#include "platform/file_io.h"
#include "support/bitmap_fixture.h"
#include "support/child_process.h"
#include "support/dir_names.h"
#include "support/image_tools.h"
#include "support/picture_bytes.h"
#include "support/temp_dir.h"
#include "zarns/anim_pack.h"

namespace {

namespace fio = zarns::fio;
using zarns::test::DirNames;
using zarns::test::ReadBytes;
using zarns::test::TempDir;
using Bytes = std::vector<std::uint8_t>;

const std::vector<std::string> kPair = {"walk.hi", "walk.zarns"};

// A w x h frame of straight colours, smooth, with alphas of every kind.
void WriteFrame(const TempDir& dir, const std::string& rel, int w, int h, int seed) {
  Bytes bgra;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bgra.insert(bgra.end(), {std::uint8_t(seed + 4 * x), std::uint8_t(6 * y), std::uint8_t(200 - 3 * x),
                               std::uint8_t((x * 23 + y * 11 + seed) % 256)});
  const Bytes tga = zarns::test::TgaFile(2, 32, 0x28, w, h, bgra);
  dir.Write(rel, std::string(tga.begin(), tga.end()));
}

struct Pair {
  Bytes zarns, hi;
  bool operator==(const Pair& o) const { return zarns == o.zarns && hi == o.hi; }
};

class AnimPackPair : public zarns::test::BitmapFixture {
 protected:
  void SetUp() override {
    BitmapFixture::SetUp();
    // The old animation: one frame, one direction. The new one: three
    // frames in two directions, 24 x 20, so that packed Zarn frames pay.
    WriteFrame(dir, "old/1.tga", 5, 4, 1);
    for (const char* f : {"new/a/1.tga", "new/a/2.tga", "new/b/1.tga"}) WriteFrame(dir, f, 24, 20, f[4]);
    dir.Mkdir("out");
    for (ePackMode mode : {kPackRaw, kPackZarn, kPackPalette}) {
      ASSERT_EQ(Pack("old", mode), 1);
      olds[mode] = Now();
      ASSERT_EQ(Pack("new", mode), 2);
      news[mode] = Now();
      ASSERT_EQ(news[mode].hi.size(), 56u);
      ASSERT_EQ(ReadBytes(dir / "out/walk.zarns")[12], mode) << "not repacked raw";
    }
    Clear();
  }
  void TearDown() override {
    fio::FailTempFileStepForTest(0);
    fio::SetTempFileHookForTest(nullptr);
    fio::ForceNamedTempFileForTest(false);
    SetPackStepHookForTest(nullptr);
  }

  int Pack(const char* tree, ePackMode mode) {
    return PackedTga((dir / "out/walk").c_str(), (dir / tree).c_str(), 3, 4, 10, 0, kEncryptNone, mode, 90,
                     DWORD(-1));
  }
  Pair Now() const { return {ReadBytes(dir / "out/walk.zarns"), ReadBytes(dir / "out/walk.hi")}; }
  void Clear() const {
    std::filesystem::remove_all(dir / "out");
    dir.Mkdir("out");
  }
  void Put(const Pair& p) const {
    Clear();
    dir.Write("out/walk.zarns", std::string(p.zarns.begin(), p.zarns.end()));
    dir.Write("out/walk.hi", std::string(p.hi.begin(), p.hi.end()));
  }

  TempDir dir;
  Pair olds[3], news[3];
};

TEST_F(AnimPackPair, ADiskThatFillsUpAtAnyWriteKeepsTheOldPair) {
  for (ePackMode mode : {kPackRaw, kPackZarn, kPackPalette}) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(testing::Message() << "pack mode " << mode << (existing ? ", over an old pair" : ", no old pair"));
      int failures = 0;
      for (std::uint64_t step = 1;; ++step) {
        ASSERT_LT(step, 40u);
        SCOPED_TRACE(testing::Message() << "failing step " << step);
        if (existing)
          Put(olds[mode]);
        else
          Clear();
        fio::FailTempFileStepForTest(step);
        const int got = Pack("new", mode);
        const bool failed = !fio::TempFileFailurePendingForTest();
        fio::FailTempFileStepForTest(0);
        if (!failed) {
          EXPECT_EQ(got, 2);
          EXPECT_TRUE(Now() == news[mode]);
          EXPECT_EQ(DirNames(dir / "out"), kPair) << "the old copy set aside is gone";
          break;
        }
        ++failures;
        EXPECT_EQ(got, 0) << "a write that failed fails the pack";
        if (existing) {
          EXPECT_EQ(DirNames(dir / "out"), kPair);
          EXPECT_TRUE(Now() == olds[mode]) << "the old pair, byte for byte";
        } else {
          EXPECT_EQ(DirNames(dir / "out"), std::vector<std::string>{});
        }
      }
      // The placeholder, 3 frames, the header, the sync of the animation,
      // the copy's write and its sync: the copy's steps fail the pack too.
      EXPECT_GE(failures, 8);
    }
  }
}

// The step at which the child ends itself, counted over the packer's steps
// and those of its temporary files.
int g_killAt = 0;
int g_steps = 0;
void CountOrKill() {
  if (++g_steps == g_killAt) ::raise(SIGKILL);
}
void AtPackStep(PackStep) { CountOrKill(); }
void AtFileStep(fio::TempFileStep) { CountOrKill(); }
void KillAt(int step) {
  g_steps = 0;
  g_killAt = step;
  SetPackStepHookForTest(AtPackStep);
  fio::SetTempFileHookForTest(AtFileStep);
}

TEST_F(AnimPackPair, APackKilledAtAnyStepNeverLeavesAWrongCopy) {
  for (const bool named : {false, true}) {
    // Temporary files with a name from the start, as where the file system
    // has no nameless ones, or nameless until they are whole.
    fio::ForceNamedTempFileForTest(named);
    for (ePackMode mode : {kPackRaw, kPackZarn}) {
      SCOPED_TRACE(testing::Message() << "pack mode " << mode << (named ? ", named" : ", nameless")
                                      << " temporary files");
      // How many steps a pack takes: each is a place to end it.
      Put(olds[mode]);
      KillAt(0);
      ASSERT_EQ(Pack("new", mode), 2);
      SetPackStepHookForTest(nullptr);
      fio::SetTempFileHookForTest(nullptr);
      const int steps = g_steps;
      ASSERT_GE(steps, 7);  // the placeholder, 3 frames, and the steps of putting them in place

      int oldAlone = 0, newAlone = 0;
      for (int k = 1; k <= steps; ++k) {
        SCOPED_TRACE(testing::Message() << "killed at step " << k << " of " << steps);
        Put(olds[mode]);
        pid_t child = 0;
        const int status = zarns::test::InChild(
            [&] {
              KillAt(k);
              Pack("new", mode);
              return 3;  // not reached: the hook ends the child
            },
            20, &child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << zarns::test::DescribeStatus(status);
        const Pair now = Now();
        const bool oldAnimation = now.zarns == olds[mode].zarns, newAnimation = now.zarns == news[mode].zarns;
        ASSERT_TRUE(oldAnimation || newAnimation) << "the animation is wholly old or wholly new";
        if (std::filesystem::exists(dir / "out/walk.hi")) {
          EXPECT_TRUE(now.hi == (oldAnimation ? olds[mode].hi : news[mode].hi)) << "a copy of the animation beside it";
        } else {
          ++(oldAnimation ? oldAlone : newAlone);
        }
        // An old copy the kill left set aside has the dead child's temporary
        // name, which a later save into its folder removes (one with a named
        // temporary file looks through the folder every time).
        for (const std::string& name : zarns::test::NamesBesides(dir / "out", kPair)) {
          EXPECT_TRUE(zarns::test::TempNameOf(child, name)) << name;
        }
        fio::ForceNamedTempFileForTest(true);
        ASSERT_EQ(Pack("new", mode), 2);
        fio::ForceNamedTempFileForTest(named);
        EXPECT_EQ(DirNames(dir / "out"), kPair);
      }
      // The kills reached both sides of the new animation's rename while
      // no copy stood.
      EXPECT_GE(oldAlone, 1);
      EXPECT_GE(newAlone, 1);
    }
  }
}

// A copy taken away for an animation that then cannot be renamed into
// place comes back: the target has become a folder by then.
TEST_F(AnimPackPair, ACopyTakenAwayComesBackWhenTheAnimationCannotGoIn) {
  static std::string zarnsPath;
  zarnsPath = dir / "out/walk.zarns";
  Put(olds[kPackRaw]);
  SetPackStepHookForTest([](PackStep step) {
    if (step != PackStep::kCopyRemoved) return;
    std::filesystem::remove(zarnsPath);
    std::filesystem::create_directory(zarnsPath);
  });
  EXPECT_EQ(Pack("new", kPackRaw), 0);
  SetPackStepHookForTest(nullptr);
  EXPECT_EQ(ReadBytes(dir / "out/walk.hi"), olds[kPackRaw].hi);
  EXPECT_TRUE(std::filesystem::is_directory(zarnsPath));
  EXPECT_EQ(DirNames(dir / "out"), kPair);
}

// The same with the disk full by then, or with another save into the folder
// meanwhile (it removes dead savers' temporary files): the old copy comes
// back byte for byte with its permission bits, and nothing is left aside.
TEST_F(AnimPackPair, ACopyTakenAwayComesBackWholeWhateverHappensMeanwhile) {
  static std::string out;
  static bool fullDisk;
  out = dir / "out";
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "a full disk" : "another save into the folder");
    fullDisk = full;
    Put(olds[kPackRaw]);
    ASSERT_EQ(::chmod((dir / "out/walk.hi").c_str(), 0640), 0);
    SetPackStepHookForTest([](PackStep step) {
      if (step != PackStep::kCopyRemoved) return;
      std::filesystem::remove(out + "/walk.zarns");
      std::filesystem::create_directory(out + "/walk.zarns");
      if (fullDisk)
        fio::FailTempFileStepForTest(1);
      else
        ASSERT_TRUE(fio::ReplaceFileContents(out + "/other", "x", 1));
    });
    EXPECT_EQ(Pack("new", kPackRaw), 0);
    SetPackStepHookForTest(nullptr);
    fio::FailTempFileStepForTest(0);
    EXPECT_EQ(ReadBytes(dir / "out/walk.hi"), olds[kPackRaw].hi);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out/walk.hi").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const std::vector<std::string> besideOther = {"other", "walk.hi", "walk.zarns"};
    EXPECT_EQ(DirNames(dir / "out"), full ? kPair : besideOther);
  }
}

TEST_F(AnimPackPair, PackModesBeyondTwoAreRefusedAndKeepTheOldPair) {
  for (int mode : {3, -1, 100}) {
    SCOPED_TRACE(testing::Message() << "pack mode " << mode);
    Put(olds[kPackRaw]);
    EXPECT_EQ(Pack("new", ePackMode(mode)), 0);
    EXPECT_TRUE(Now() == olds[kPackRaw]);
    EXPECT_EQ(DirNames(dir / "out"), kPair);
    Clear();
    EXPECT_EQ(Pack("new", ePackMode(mode)), 0);
    EXPECT_EQ(DirNames(dir / "out"), std::vector<std::string>{});
  }
}

}  // namespace
