// The animation and its header copy (".zarns" and ".hi") as one pair, for
// every call that replaces the animation: PackedTga writing both, and
// ChangeTGA, ChangeBitmap and PackedTga given a ".zarns" name, which write
// no copy and take an old one away with the old animation. A disk that
// fills up at any write keeps the old pair byte for byte and fails the
// call; a call killed at any step never leaves a copy that describes
// another animation than the one beside it; a copy taken away for an
// animation that then cannot go in comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "zarns/bitmap.h"

namespace {

namespace fio = zarns::fio;
using zarns::test::DirNames;
using zarns::test::ReadBytes;
using zarns::test::TempDir;
using Bytes = std::vector<std::uint8_t>;

const std::vector<std::string> kPair = {"walk.hi", "walk.zarns"};
const std::vector<std::string> kAlone = {"walk.zarns"};
// The sources of ChangeTGA and ChangeBitmap, which lie beside their output.
const std::vector<std::string> kSources = {"walk.bmp", "walk.tga"};

// A w x h frame of straight colours, smooth, with alphas of every kind.
Bytes Frame(int w, int h, int seed) {
  Bytes bgra;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bgra.insert(bgra.end(), {std::uint8_t(seed + 4 * x), std::uint8_t(6 * y), std::uint8_t(200 - 3 * x),
                               std::uint8_t((x * 23 + y * 11 + seed) % 256)});
  return zarns::test::TgaFile(2, 32, 0x28, w, h, bgra);
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The two files; an empty hi stands for no copy.
struct Pair {
  Bytes zarns, hi;
  bool operator==(const Pair& o) const { return zarns == o.zarns && hi == o.hi; }
  const std::vector<std::string>& Names() const { return hi.empty() ? kAlone : kPair; }
};

// A call that replaces out/walk.zarns: its result when it gets through, the
// pair it replaces and the pair it makes.
struct Op {
  std::string name;
  std::function<int()> run;
  int ok;
  Pair old, made;
};

class AnimPackPair : public zarns::test::BitmapFixture {
 protected:
  void SetUp() override {
    BitmapFixture::SetUp();
    // The old animation: one frame, one direction. The new one: three
    // frames in two directions, 24 x 20, so that packed Zarn frames pay.
    dir.Write("old/1.tga", Text(Frame(5, 4, 1)));
    for (const char* f : {"new/a/1.tga", "new/a/2.tga", "new/b/1.tga"}) dir.Write(f, Text(Frame(24, 20, f[4])));
    tgaSource = Frame(16, 16, 9);
    VBitmap bmp;
    ASSERT_EQ(bmp.Create(7, 5, 0), 0u);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) bmp[y][x] = VPixel::FromRaw(std::uint16_t(0x1111 * x + 0x0843 * y));
    ASSERT_EQ(bmp.Save((dir / "walk.bmp").c_str()), 0u);
    bmpSource = ReadBytes(dir / "walk.bmp");
    dir.Mkdir("out");

    Pair olds[3];
    for (ePackMode mode : {kPackRaw, kPackZarn, kPackPalette}) {
      ASSERT_EQ(Pack("old", mode), 1);
      olds[mode] = Now();
      ASSERT_EQ(Pack("new", mode), 2);
      const Pair made = Now();
      ASSERT_EQ(made.hi.size(), 56u);
      ASSERT_EQ(made.zarns[12], mode) << "not repacked raw";
      ops.push_back({"PackedTga in pack mode " + std::to_string(mode), [this, mode] { return Pack("new", mode); }, 2,
                     olds[mode], made});
    }
    const std::string walk = dir / "out/walk";
    const Op replacers[] = {
        {"ChangeTGA", [walk] { return ChangeTGA(walk.c_str()); }, 1, olds[kPackRaw], {}},
        {"ChangeBitmap", [walk] { return ChangeBitmap(walk.c_str()); }, 1, olds[kPackRaw], {}},
        {"PackedTga to walk.zarns",
         [this, walk] {
           return PackedTga((walk + ".zarns").c_str(), (dir / "new").c_str(), 3, 4, 10, 0, kEncryptNone, kPackRaw, 90,
                            DWORD(-1));
         },
         2, olds[kPackRaw], {}},
    };
    for (Op op : replacers) {
      Put(op.old);
      ASSERT_EQ(op.run(), op.ok) << op.name;
      op.made = Now();
      ASSERT_TRUE(op.made.hi.empty()) << op.name << " took the old copy away";
      ASSERT_GT(op.made.zarns.size(), 56u);
      ASSERT_NE(op.made.zarns, op.old.zarns);
      ops.push_back(op);
    }
    Clear();
  }
  void TearDown() override {
    fio::FailTempFileStepForTest(0);
    fio::SetTempFileHookForTest(nullptr);
    fio::ForceNamedTempFileForTest(false);
    SetPackStepHookForTest(nullptr);
    BitmapFixture::TearDown();
  }

  int Pack(const char* tree, ePackMode mode) {
    return PackedTga((dir / "out/walk").c_str(), (dir / tree).c_str(), 3, 4, 10, 0, kEncryptNone, mode, 90,
                     DWORD(-1));
  }
  Pair Now() const { return {ReadBytes(dir / "out/walk.zarns"), ReadBytes(dir / "out/walk.hi")}; }
  // The names in out but the sources.
  std::vector<std::string> Left() const { return zarns::test::NamesBesides(dir / "out", kSources); }
  // An empty out but for the sources.
  void Clear() const {
    std::filesystem::remove_all(dir / "out");
    dir.Write("out/walk.tga", Text(tgaSource));
    dir.Write("out/walk.bmp", Text(bmpSource));
  }
  void Put(const Pair& p) const {
    Clear();
    dir.Write("out/walk.zarns", Text(p.zarns));
    if (!p.hi.empty()) dir.Write("out/walk.hi", Text(p.hi));
  }

  TempDir dir;
  Bytes tgaSource, bmpSource;
  std::vector<Op> ops;
};

TEST_F(AnimPackPair, ADiskThatFillsUpAtAnyWriteKeepsTheOldPair) {
  for (const Op& op : ops) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(op.name + (existing ? ", over an old pair" : ", no old pair"));
      int failures = 0;
      for (std::uint64_t step = 1;; ++step) {
        ASSERT_LT(step, 40u);
        SCOPED_TRACE(testing::Message() << "failing step " << step);
        if (existing)
          Put(op.old);
        else
          Clear();
        fio::FailTempFileStepForTest(step);
        const int got = op.run();
        const bool failed = !fio::TempFileFailurePendingForTest();
        fio::FailTempFileStepForTest(0);
        if (!failed) {
          EXPECT_EQ(got, op.ok);
          EXPECT_TRUE(Now() == op.made);
          EXPECT_EQ(Left(), op.made.Names()) << "the old copy set aside is gone";
          break;
        }
        ++failures;
        EXPECT_EQ(got, 0) << "a write that failed fails the call";
        if (existing) {
          EXPECT_EQ(Left(), kPair);
          EXPECT_TRUE(Now() == op.old) << "the old pair, byte for byte";
        } else {
          EXPECT_EQ(Left(), std::vector<std::string>{});
        }
      }
      // The placeholder, a frame, the header and the sync of the animation
      // at least; with a copy, its write and its sync too, which fail the
      // call as well.
      EXPECT_GE(failures, op.made.hi.empty() ? 4 : 8);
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

TEST_F(AnimPackPair, ACallKilledAtAnyStepNeverLeavesAWrongCopy) {
  for (const bool named : {false, true}) {
    // Temporary files with a name from the start, as where the file system
    // has no nameless ones, or nameless until they are whole.
    fio::ForceNamedTempFileForTest(named);
    for (const Op& op : ops) {
      SCOPED_TRACE(op.name + (named ? ", named" : ", nameless") + " temporary files");
      // How many steps the call takes: each is a place to end it.
      Put(op.old);
      KillAt(0);
      ASSERT_EQ(op.run(), op.ok);
      SetPackStepHookForTest(nullptr);
      fio::SetTempFileHookForTest(nullptr);
      const int steps = g_steps;
      ASSERT_GE(steps, 7);  // the placeholder, a frame, and the steps of putting it in place

      int oldAlone = 0, newAlone = 0;
      for (int k = 1; k <= steps; ++k) {
        SCOPED_TRACE(testing::Message() << "killed at step " << k << " of " << steps);
        Put(op.old);
        pid_t child = 0;
        const int status = zarns::test::InChild(
            [&] {
              KillAt(k);
              op.run();
              return 3;  // not reached: the hook ends the child
            },
            20, &child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << zarns::test::DescribeStatus(status);
        const Pair now = Now();
        const bool oldAnimation = now.zarns == op.old.zarns, newAnimation = now.zarns == op.made.zarns;
        ASSERT_TRUE(oldAnimation || newAnimation) << "the animation is wholly old or wholly new";
        if (std::filesystem::exists(dir / "out/walk.hi")) {
          EXPECT_TRUE(now.hi == (oldAnimation ? op.old.hi : op.made.hi)) << "a copy of the animation beside it";
        } else {
          ++(oldAnimation ? oldAlone : newAlone);
        }
        // An old copy the kill left set aside has the dead child's temporary
        // name, which a later save into its folder removes (one with a named
        // temporary file looks through the folder every time).
        std::vector<std::string> known = kPair;
        known.insert(known.end(), kSources.begin(), kSources.end());
        for (const std::string& name : zarns::test::NamesBesides(dir / "out", known)) {
          EXPECT_TRUE(zarns::test::TempNameOf(child, name)) << name;
        }
        fio::ForceNamedTempFileForTest(true);
        ASSERT_EQ(op.run(), op.ok);
        fio::ForceNamedTempFileForTest(named);
        EXPECT_EQ(Left(), op.made.Names());
      }
      // The kills reached both sides of the new animation's rename while
      // no copy stood: the old animation without its copy is one outcome.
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
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    Put(op.old);
    SetPackStepHookForTest([](PackStep step) {
      if (step != PackStep::kCopyRemoved) return;
      std::filesystem::remove(zarnsPath);
      std::filesystem::create_directory(zarnsPath);
    });
    EXPECT_EQ(op.run(), 0);
    SetPackStepHookForTest(nullptr);
    EXPECT_EQ(ReadBytes(dir / "out/walk.hi"), op.old.hi);
    EXPECT_TRUE(std::filesystem::is_directory(zarnsPath));
    EXPECT_EQ(Left(), kPair);
  }
}

// The same with the disk full by then, or with another process's save into
// the folder meanwhile (its first save there removes dead savers' temporary
// files, but not a copy held aside by a live call): the old copy comes back
// byte for byte with its permission bits, and nothing is left aside.
TEST_F(AnimPackPair, ACopyTakenAwayComesBackWholeWhateverHappensMeanwhile) {
  static std::string out;
  static bool fullDisk;
  static int otherSave;
  out = dir / "out";
  for (const Op& op : ops) {
    for (const bool full : {true, false}) {
      SCOPED_TRACE(op.name + (full ? ", a full disk" : ", another process's save into the folder"));
      fullDisk = full;
      otherSave = -1;
      Put(op.old);
      ASSERT_EQ(::chmod((dir / "out/walk.hi").c_str(), 0640), 0);
      SetPackStepHookForTest([](PackStep step) {
        if (step != PackStep::kCopyRemoved) return;
        std::filesystem::remove(out + "/walk.zarns");
        std::filesystem::create_directory(out + "/walk.zarns");
        if (fullDisk)
          fio::FailTempFileStepForTest(1);
        else
          otherSave = zarns::test::InChild([] { return fio::ReplaceFileContents(out + "/other", "x", 1) ? 0 : 1; },
                                           20);
      });
      EXPECT_EQ(op.run(), 0);
      SetPackStepHookForTest(nullptr);
      fio::FailTempFileStepForTest(0);
      if (!full) {
        EXPECT_TRUE(zarns::test::ExitedCleanly(otherSave)) << zarns::test::DescribeStatus(otherSave);
      }
      EXPECT_EQ(ReadBytes(dir / "out/walk.hi"), op.old.hi);
      struct stat st {};
      ASSERT_EQ(::stat((dir / "out/walk.hi").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      const std::vector<std::string> besideOther = {"other", "walk.hi", "walk.zarns"};
      EXPECT_EQ(Left(), full ? kPair : besideOther);
    }
  }
}

// A call that writes no copy takes away only a header copy (56 bytes that
// start with the header's magic) found where PackedTga would have written
// it, as the library finds files; any other file of that name stays as it
// was.
TEST_F(AnimPackPair, OnlyAHeaderCopyIsTakenAway) {
  const Bytes copy = ops.back().old.hi;
  ASSERT_EQ(copy.size(), 56u);
  Bytes longer = copy, shorter = copy, otherMagic = copy;
  longer.push_back(0);
  shorter.pop_back();
  otherMagic[3] ^= 1;
  const struct {
    const char* what;
    std::function<void()> put;  // makes the file
    bool taken;
  } cases[] = {
      {"a header copy", [&] { dir.Write("out/walk.hi", Text(copy)); }, true},
      {"a header copy named WALK.HI", [&] { dir.Write("out/WALK.HI", Text(copy)); }, true},
      {"56 zero bytes", [&] { dir.Write("out/walk.hi", std::string(56, '\0')); }, false},
      {"a copy and a byte more", [&] { dir.Write("out/walk.hi", Text(longer)); }, false},
      {"a copy less its last byte", [&] { dir.Write("out/walk.hi", Text(shorter)); }, false},
      {"56 bytes with another magic", [&] { dir.Write("out/walk.hi", Text(otherMagic)); }, false},
      {"a folder", [&] { dir.Write("out/walk.hi/inside", Text(copy)); }, false},
      {"a link to a header copy",
       [&] {
         dir.Write("out/real.hi", Text(copy));
         ASSERT_EQ(::symlink("real.hi", (dir / "out/walk.hi").c_str()), 0);
       },
       false},
  };
  // Every name in out but the animation and the sources, with what it is.
  auto others = [&] {
    std::vector<std::string> seen;
    for (const std::string& name : Left()) {
      if (name == "walk.zarns") continue;
      const std::filesystem::path p = dir / ("out/" + name);
      if (std::filesystem::is_symlink(p))
        seen.push_back(name + " -> " + std::filesystem::read_symlink(p).string());
      else if (std::filesystem::is_directory(p))
        seen.push_back(name + " holding " + testing::PrintToString(DirNames(p)));
      else
        seen.push_back(name + ": " + testing::PrintToString(ReadBytes(p)));
    }
    return seen;
  };
  for (const Op& op : ops) {
    if (!op.made.hi.empty()) continue;  // PackedTga with a copy replaces whatever is there
    for (const auto& c : cases) {
      SCOPED_TRACE(op.name + ", " + c.what);
      Put({op.old.zarns, {}});
      c.put();
      const std::vector<std::string> before = others();
      ASSERT_FALSE(before.empty());
      EXPECT_EQ(op.run(), op.ok);
      EXPECT_EQ(ReadBytes(dir / "out/walk.zarns"), op.made.zarns);
      EXPECT_EQ(others(), c.taken ? std::vector<std::string>{} : before);
    }
  }
}

TEST_F(AnimPackPair, PackModesBeyondTwoAreRefusedAndKeepTheOldPair) {
  const Pair old = ops.front().old;
  for (int mode : {3, -1, 100}) {
    SCOPED_TRACE(testing::Message() << "pack mode " << mode);
    Put(old);
    EXPECT_EQ(Pack("new", ePackMode(mode)), 0);
    EXPECT_TRUE(Now() == old);
    EXPECT_EQ(Left(), kPair);
    Clear();
    EXPECT_EQ(Pack("new", ePackMode(mode)), 0);
    EXPECT_EQ(Left(), std::vector<std::string>{});
  }
}

}  // namespace
