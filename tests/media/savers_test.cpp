// Every saver keeps the old file until the new one is whole: a write that
// fails at any step (each write and the close, in turn) leaves the old file
// byte for byte, or no file where there was none, reports the saver's
// failure and leaves no temporary file; the save that gets through writes
// what a save into a fresh folder writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "support/image_tools.h"
#include "support/temp_dir.h"
#include "zarns/alphabitmap.h"
#include "zarns/anim_pack.h"
#include "zarns/bitmap.h"
#include "zarns/mapfile.h"

namespace {

namespace fio = zarns::fio;
using zarns::test::ReadBytes;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;

using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Bytes OldBytes(const std::string& name) {
  const std::string text = "old contents of " + name;
  return Bytes(text.begin(), text.end());
}

struct Saver {
  const char* name;
  std::vector<std::string> outputs;  // what a save writes into its folder, sorted
  long ok, failed;                   // the saver's results
  std::function<long(const std::string& folder)> save;
};

class Savers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(colour.Create(5, 3, 0), 0u);
    ASSERT_EQ(alpha.Create(5, 3, 0), 0u);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        colour[y][x] = VPixel::FromRaw(std::uint16_t(0x1234 * (x + 1) + 0x0801 * y));
        alpha[y][x] = VPixel::FromRaw(std::uint16_t(0x0841 * (x + y)));
        alpha.ChannelLine(y)[x] = BYTE(8 * (x + y));
      }
    // Two directions of frames, written before any failure is armed.
    for (const char* frame : {"a/1.tga", "a/2.tga", "b/1.tga"}) {
      std::filesystem::create_directories(std::filesystem::path(sources / frame).parent_path());
      ASSERT_EQ(alpha.SaveTGA((sources / frame).c_str()), 0u);
    }
    map.NewObstacles(100, 50);
    map.AddObstacles(2, 1, 2, 2, 9);
    map.AddTrees(1, 2, 3, 5);
    map.AddDepths(7, 0, 50);
    map.AddDepths(7, 1, 3);
  }
  void TearDown() override { fio::FailTempFileStepForTest(0); }

  std::vector<Saver> All() {
    return {
        {"VBitmap::Save", {"pic.bmp"}, 0, long(eERR),
         [this](const std::string& f) { return long(colour.Save((f + "/pic.bmp").c_str())); }},
        {"VBitmap::SaveBmpByBlock", {"block.bmp"}, 0, long(eERR),
         [this](const std::string& f) { return long(colour.SaveBmpByBlock((f + "/block.bmp").c_str(), 1, 1, 3, 9)); }},
        {"VAlphaBitmap::SaveTGA", {"pic.tga"}, 0, long(eERR),
         [this](const std::string& f) { return long(alpha.SaveTGA((f + "/pic.tga").c_str())); }},
        {"MapFile::SaveMap", {"m.map"}, 1, 0,
         [this](const std::string& f) { return long(map.SaveMap((f + "/m.map").c_str())); }},
        // The animation and then its header copy; a copy that fails does not
        // fail the pack.
        {"PackedTga", {"anim.hi", "anim.zarns"}, 2, 0,
         [this](const std::string& f) {
           ScopedCwd keep(sources.path());  // the walk moves the working folder
           return long(PackedTga((f + "/anim").c_str(), sources.path().c_str(), 3, 4, 10, 0, kEncryptNone, kPackRaw,
                                 0, DWORD(-1)));
         }},
    };
  }

  VBitmap colour;
  VAlphaBitmap alpha;
  MapFile map;
  TempDir sources;
};

TEST_F(Savers, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  for (const Saver& s : All()) {
    SCOPED_TRACE(s.name);
    TempDir fresh;
    ASSERT_EQ(s.save(fresh.path()), s.ok);
    ASSERT_EQ(Names(fresh.path()), s.outputs);
    std::vector<Bytes> wanted;
    for (const std::string& out : s.outputs) wanted.push_back(ReadBytes(fresh / out));

    for (const bool existing : {true, false}) {
      SCOPED_TRACE(existing ? "over an old file" : "no old file");
      TempDir dir;
      int failures = 0;
      for (std::uint64_t step = 1;; ++step) {
        ASSERT_LT(step, 50u);
        SCOPED_TRACE(testing::Message() << "failing step " << step);
        for (const std::string& out : s.outputs) {
          std::filesystem::remove(dir / out);
          if (existing) {
            const Bytes old = OldBytes(out);
            dir.Write(out, std::string(old.begin(), old.end()));
          }
        }
        fio::FailTempFileStepForTest(step);
        const long got = s.save(dir.path());
        const bool failed = !fio::TempFileFailurePendingForTest();
        fio::FailTempFileStepForTest(0);

        std::vector<std::string> present = Names(dir.path());
        if (!failed) {
          // Every step got through: the whole new files.
          EXPECT_EQ(got, s.ok);
          ASSERT_EQ(present, s.outputs);
          for (std::size_t i = 0; i < s.outputs.size(); ++i) EXPECT_EQ(ReadBytes(dir / s.outputs[i]), wanted[i]);
          break;
        }
        ++failures;
        // Only a saver with a second, optional file may succeed past a failure.
        if (s.outputs.size() == 1) {
          EXPECT_EQ(got, s.failed);
        } else {
          EXPECT_TRUE(got == s.failed || got == s.ok) << got;
        }
        // Each file is wholly old (or absent) or wholly new; nothing else is left.
        int replaced = 0;
        for (std::size_t i = 0; i < s.outputs.size(); ++i) {
          const std::string& out = s.outputs[i];
          const bool there = std::filesystem::exists(dir / out);
          if (there && ReadBytes(dir / out) == wanted[i]) {
            ++replaced;
            continue;
          }
          if (existing) {
            EXPECT_EQ(ReadBytes(dir / out), OldBytes(out)) << out;
          } else {
            EXPECT_FALSE(there) << out;
          }
        }
        if (got == s.failed) EXPECT_EQ(replaced, 0) << "a failed save replaces nothing";
        else EXPECT_EQ(replaced, 1) << "only the main file is in place";
        for (const std::string& name : present)
          EXPECT_TRUE(std::find(s.outputs.begin(), s.outputs.end(), name) != s.outputs.end())
              << "left behind: " << name;
      }
      // At least a write and the close failed, in every saver.
      EXPECT_GE(failures, 2);
    }
  }
}

}  // namespace
