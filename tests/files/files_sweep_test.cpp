// Allocation-failure sweeps over the file subsystem's main operations: packs
// opened and members loaded or streamed through VFile, and ".pak" archives
// packed and unpacked. Each failure point gives the documented error (and no
// data handed out), or exactly the whole result.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "files/pack_table.h"
#include "memmgr.h"
#include "support/alloc_sweep.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "support/vdf_writer.h"
#include "zarns/pak.h"
#include "zarns/result_codes.h"
#include "zarns/vfile.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using zarns::test::FailurePoint;
using zarns::test::InTempDir;
using zarns::test::Member;
using zarns::test::RandomBytes;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;
using zarns::test::VdfImage;

class FilesSweep : public InTempDir {
 protected:
  FilesSweep() { ClosePackTable(); }
  ~FilesSweep() override { ClosePackTable(); }
};

TEST_F(FilesSweep, PacksOpenedAndMembersLoadedOrStreamed) {
  const std::string big = RandomBytes(3000, 3);
  dir.Write("data.vdf", VdfImage({Member("data/a.txt", "first member"), Member("data/b.bin", big)}));
  dir.Write("data/loose.txt", "a loose file");
  // Open the pack and load a member and a loose file.
  auto steps = zarns::test::SweepAllocationFailures([&](FailurePoint& point) -> std::optional<std::string> {
    VFile f;
    std::string got;
    point.Arm();
    DWORD r = VFile::OpenDataFile("data.vdf");
    if (r == 0) r = f.Load("data/b.bin");
    if (r == 0) got = std::string(static_cast<const char*>(f.GetPtr()), f.GetSize());
    if (r == 0) r = f.Load("data/loose.txt");
    if (r == 0) got += std::string(static_cast<const char*>(f.GetPtr()), f.GetSize());
    point.Disarm();
    ClosePackTable();
    if (r != 0) {
      EXPECT_TRUE(r == fDAH || r == mNEW) << std::hex << r;
      EXPECT_EQ(f.GetPtr(), nullptr);
      return std::nullopt;
    }
    return got;
  });
  EXPECT_GE(steps, 4u);

  // Stream a member in pieces from an open pack (this may need no memory).
  ASSERT_EQ(VFile::OpenDataFile("data.vdf"), 0u);
  zarns::test::SweepAllocationFailures([&](FailurePoint& point) -> std::optional<std::string> {
    VFile f;
    std::string got;
    point.Arm();
    DWORD r = f.Open("data/b.bin");
    char piece[700];
    for (int n = 0; r == 0 && !f.IsEnd();) {
      r = f.Read(piece, sizeof piece, &n);
      got.append(piece, size_t(n));
    }
    f.Close();
    point.Disarm();
    if (r != 0) {
      EXPECT_EQ(r, mNEW);
      return std::nullopt;
    }
    return got;
  });
}

// Packing a tree: an error (0) or an archive from which every file unpacks
// as it was. Unpacking: 0 and nothing handed out, or the whole file.
TEST_F(FilesSweep, ArchivesPackedAndUnpacked) {
  std::map<std::string, std::string> files = {
      {"tree/text.txt", std::string(2000, 't') + "end"},
      {"tree/noise.bin", RandomBytes(1500, 8)},
      {"tree/sub/deeper/small.dat", "small"},
      {"tree/sub/empty.dat", ""},
  };
  for (const auto& [path, bytes] : files) dir.Write(path, bytes);
  const auto unpack = [](const std::string& path) -> std::optional<std::string> {
    void* out = nullptr;
    int size = -1;
    CaptureStderr();
    const int r = fm_unpack(path.c_str(), &out, &size, nullptr);
    GetCapturedStderr();
    if (r != 1) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(out, nullptr);
      return std::nullopt;
    }
    std::string bytes(static_cast<const char*>(out), size_t(size));
    MemFree(out);
    return bytes;
  };
  const auto contents = [&]() {
    std::map<std::string, std::string> got;
    for (const auto& [path, bytes] : files) {
      if (bytes.empty()) continue;  // a vacant member unpacks to nothing
      got[path] = unpack(path).value_or("<missing>");
    }
    return got;
  };
  auto steps = zarns::test::SweepAllocationFailures([&](FailurePoint& point) -> std::optional<std::map<std::string, std::string>> {
    std::remove("tree.pak");
    CaptureStdout();
    CaptureStderr();
    point.Arm();
    const int r = fm_pack("tree", "tree.pak");
    point.Disarm();
    GetCapturedStderr();
    GetCapturedStdout();
    if (r != 1) {
      EXPECT_EQ(r, 0);
      return std::nullopt;
    }
    return contents();
  });
  EXPECT_GE(steps, 3u);

  CaptureStdout();
  ASSERT_EQ(fm_pack("tree", "tree.pak"), 1);
  GetCapturedStdout();
  for (const auto& file : files) {
    // A plain name, not a structured binding: clang 14 cannot capture those.
    const std::string& path = file.first;
    if (file.second.empty()) continue;
    SCOPED_TRACE(path);
    steps = zarns::test::SweepAllocationFailures([&](FailurePoint& point) -> std::optional<std::string> {
      point.Arm();
      std::optional<std::string> got = unpack(path);
      point.Disarm();
      return got;
    });
    EXPECT_GE(steps, 1u);
  }
}

}  // namespace
