// Every saver keeps the old file until the new one is whole: a write that
// fails at any step (each write and the sync, in turn) leaves the old file
// byte for byte, or no file where there was none, reports the saver's
// failure and leaves no temporary file; the save that gets through writes
// what a save into a fresh folder writes. A saver killed at any step leaves
// nothing that outlives it, and a file its owner made read-only is refused.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "support/child_process.h"
#include "support/dir_names.h"
#include "support/image_tools.h"
#include "support/temp_dir.h"
#include "zarns/alphabitmap.h"
#include "zarns/anim_pack.h"
#include "zarns/bitmap.h"
#include "zarns/mapfile.h"
#include "zarns/zfile.h"

namespace {

namespace fio = zarns::fio;
using zarns::test::DirNames;
using zarns::test::InChild;
using zarns::test::ReadBytes;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;

using Bytes = std::vector<std::uint8_t>;


Bytes OldBytes(const std::string& name) {
  const std::string text = "old contents of " + name;
  return Bytes(text.begin(), text.end());
}

struct Saver {
  const char* name;
  std::vector<std::string> outputs;  // what a save writes into its folder, sorted
  long ok, failed;                   // the saver's results
  long refused;                      // its result when it may not write the file
  std::function<long(const std::string& folder)> save;
  std::string mayGo = {};  // an output a killed save may have removed (never a wrong one left)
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
        {"VBitmap::Save", {"pic.bmp"}, 0, long(eERR), long(fOPN),
         [this](const std::string& f) { return long(colour.Save((f + "/pic.bmp").c_str())); }},
        {"VBitmap::SaveBmpByBlock", {"block.bmp"}, 0, long(eERR), long(fOPN),
         [this](const std::string& f) { return long(colour.SaveBmpByBlock((f + "/block.bmp").c_str(), 1, 1, 3, 9)); }},
        {"VAlphaBitmap::SaveTGA", {"pic.tga"}, 0, long(eERR), long(fOPN),
         [this](const std::string& f) { return long(alpha.SaveTGA((f + "/pic.tga").c_str())); }},
        {"MapFile::SaveMap", {"m.map"}, 1, 0, 0,
         [this](const std::string& f) { return long(map.SaveMap((f + "/m.map").c_str())); }},
        {"ZFile::Write", {"z.bin"}, 1, 0, 0,
         [](const std::string& f) {
           ZFile z;
           if (!z.Create(3000)) return -1L;
           for (int i = 0; i < 3000; ++i) static_cast<std::uint8_t*>(z.GetBuffer())[i] = std::uint8_t(i * 7);
           return long(z.Write((f + "/z.bin").c_str()));
         }},
        // The helper itself, written in pieces and patched; -1 when the
        // open is refused as a read-only file is.
        {"TempFile", {"t.bin"}, 1, 0, -1,
         [](const std::string& f) {
           fio::TempFile t;
           if (!t.Open(f + "/t.bin")) return errno == EACCES ? -1L : -2L;
           const std::string text(5000, 't');
           return long(t.Write(text.data(), 3000) && t.Write(text.data(), 2000) && t.WriteAt("head", 4, 0) &&
                       t.Commit());
         }},
        // The animation and its header copy: either failing fails the pack,
        // which then replaces neither.
        {"PackedTga", {"anim.hi", "anim.zarns"}, 2, 0, 0,
         [this](const std::string& f) {
           ScopedCwd keep(sources.path());  // the walk moves the working folder
           return long(PackedTga((f + "/anim").c_str(), sources.path().c_str(), 3, 4, 10, 0, kEncryptNone, kPackRaw,
                                 0, DWORD(-1)));
         },
         "anim.hi"},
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
    ASSERT_EQ(DirNames(fresh.path()), s.outputs);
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

        std::vector<std::string> present = DirNames(dir.path());
        if (!failed) {
          // Every step got through: the whole new files.
          EXPECT_EQ(got, s.ok);
          ASSERT_EQ(present, s.outputs);
          for (std::size_t i = 0; i < s.outputs.size(); ++i) EXPECT_EQ(ReadBytes(dir / s.outputs[i]), wanted[i]);
          break;
        }
        ++failures;
        EXPECT_EQ(got, s.failed);
        // Every file is wholly old (or absent); nothing else is left.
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
        EXPECT_EQ(replaced, 0) << "a failed save replaces nothing";
        for (const std::string& name : present)
          EXPECT_TRUE(std::find(s.outputs.begin(), s.outputs.end(), name) != s.outputs.end())
              << "left behind: " << name;
      }
      // At least a write and the sync failed, in every saver.
      EXPECT_GE(failures, 2);
    }
  }
}

// Where a test's hook kills a saver: the steps of a whole save, recorded in
// the test, then counted in a child that dies at one of them.
std::vector<fio::TempFileStep>* g_recorded = nullptr;
std::size_t g_killAt = 0, g_seen = 0;

void RecordStep(fio::TempFileStep step) { g_recorded->push_back(step); }
void KillAtStep(fio::TempFileStep) {
  if (++g_seen == g_killAt) ::raise(SIGKILL);
}

// A saver killed at each step in turn (the temporary file made, each write,
// the sync, the short name, the folder sync) in a child: before its rename the folder holds
// exactly what it held, old bytes included; a nameless temporary file dies
// with the saver. What a kill can leave (a file killed between its name and
// its rename, or every named file where the file system has no nameless
// ones) the next save into the folder removes.
TEST_F(Savers, AKilledSaveLeavesNothingThatOutlivesIt) {
  for (const Saver& s : All()) {
    SCOPED_TRACE(s.name);
    std::vector<fio::TempFileStep> steps;
    std::vector<Bytes> wanted;
    {
      TempDir fresh;
      g_recorded = &steps;
      fio::SetTempFileHookForTest(RecordStep);
      const long got = s.save(fresh.path());
      fio::SetTempFileHookForTest(nullptr);
      ASSERT_EQ(got, s.ok);
      for (const std::string& out : s.outputs) wanted.push_back(ReadBytes(fresh / out));
    }
    const auto firstRename = std::size_t(
        std::find(steps.begin(), steps.end(), fio::TempFileStep::kSyncFolder) - steps.begin());
    ASSERT_EQ(steps.back(), fio::TempFileStep::kSyncFolder) << "a save ends with its rename";

    for (const bool named : {false, true}) {
      SCOPED_TRACE(named ? "named temporary files" : "nameless temporary files");
      for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "over an old file" : "no old file");
        TempDir dir;
        for (std::size_t k = 1; k <= steps.size(); ++k) {
          SCOPED_TRACE(testing::Message() << "killed at step " << k << " of " << steps.size());
          for (const std::string& out : s.outputs) {
            std::filesystem::remove(dir / out);
            if (existing) {
              const Bytes old = OldBytes(out);
              dir.Write(out, std::string(old.begin(), old.end()));
            }
          }
          const std::vector<std::string> before = DirNames(dir.path());
          fio::ForceNamedTempFileForTest(named);
          pid_t child = 0;
          const int status = InChild(
              [&] {
                g_killAt = k;
                g_seen = 0;
                fio::SetTempFileHookForTest(KillAtStep);
                s.save(dir.path());
                return 0;
              },
              60, &child);
          ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

          // What the folder held and the outputs, and what else the kill left.
          std::vector<std::string> known = before;
          known.insert(known.end(), s.outputs.begin(), s.outputs.end());
          const std::vector<std::string> temps = zarns::test::NamesBesides(dir.path(), known);
          std::vector<std::string> others;
          for (const std::string& name : DirNames(dir.path()))
            if (std::find(temps.begin(), temps.end(), name) == temps.end()) others.push_back(name);
          for (const std::string& name : temps) EXPECT_TRUE(zarns::test::TempNameOf(child, name)) << name;
          const std::size_t at = k - 1;
          // Named files: one is left by every save made and not renamed yet.
          const auto upTo = steps.begin() + std::ptrdiff_t(k);
          const bool leftover = named ? std::count(steps.begin(), upTo, fio::TempFileStep::kMade) >
                                            std::count(steps.begin(), upTo, fio::TempFileStep::kSyncFolder)
                                      : steps[at] == fio::TempFileStep::kNamed;
          // A saver that sets an old file aside (mayGo) holds it under a
          // temporary name from when every new file is whole to the end.
          const auto lastSync = std::find(steps.rbegin(), steps.rend(), fio::TempFileStep::kSyncFile);
          const bool aside = existing && !s.mayGo.empty() && lastSync != steps.rend() &&
                             at > std::size_t(steps.rend() - lastSync - 1);
          EXPECT_EQ(!temps.empty(), leftover || aside) << testing::PrintToString(temps);
          // Nothing new but the outputs, and nothing lost but what may go;
          // before the first rename, no output new either.
          const bool renamed = at >= firstRename;
          const std::vector<std::string>& allowed = renamed ? s.outputs : before;
          for (const std::string& name : others)
            EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), name) != allowed.end()) << name;
          for (const std::string& name : before) {
            if (name != s.mayGo) {
              EXPECT_TRUE(std::find(others.begin(), others.end(), name) != others.end()) << "lost: " << name;
            }
          }
          if (existing && !renamed) {
            for (const std::string& out : s.outputs) {
              if (out != s.mayGo || std::filesystem::exists(dir / out)) {
                EXPECT_EQ(ReadBytes(dir / out), OldBytes(out)) << out;
              }
            }
          }

          // The next save into the folder, by another process, clears what
          // the killed one left.
          const int saved = InChild([&] { return s.save(dir.path()) == s.ok ? 0 : 1; }, 60);
          fio::ForceNamedTempFileForTest(false);
          EXPECT_TRUE(zarns::test::ExitedCleanly(saved)) << zarns::test::DescribeStatus(saved);
          ASSERT_EQ(DirNames(dir.path()), s.outputs);
          for (std::size_t i = 0; i < s.outputs.size(); ++i) EXPECT_EQ(ReadBytes(dir / s.outputs[i]), wanted[i]);
        }
      }
    }
  }
}

// What a user met: a save under a file-size limit is killed by SIGXFSZ in
// its first write past the limit, and leaves the folder as it was.
TEST_F(Savers, ASaveKilledByTheFileSizeLimitLeavesTheFolderAsItWas) {
  for (const Saver& s : All()) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    for (const std::string& out : s.outputs) {
      const Bytes old = OldBytes(out);
      dir.Write(out, std::string(old.begin(), old.end()));
    }
    const std::vector<std::string> before = DirNames(dir.path());
    const int status = InChild(
        [&] {
          const rlimit tight{16, 16};
          ::signal(SIGXFSZ, SIG_DFL);
          if (::setrlimit(RLIMIT_FSIZE, &tight) != 0) return 2;
          s.save(dir.path());
          return 0;
        },
        60);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    EXPECT_EQ(DirNames(dir.path()), before);
    for (const std::string& out : s.outputs) EXPECT_EQ(ReadBytes(dir / out), OldBytes(out)) << out;
  }
}

// As an ordinary user (a root test drops to "nobody" in a child), a saver
// refuses a file its owner made read-only, with its open-failure code, and
// leaves it as it was; the same user's writable file is replaced.
TEST_F(Savers, AReadOnlyFileIsRefused) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  const std::vector<Saver> savers = All();
  std::vector<std::vector<Bytes>> wanted;
  for (const Saver& s : savers) {
    TempDir fresh;
    ASSERT_EQ(s.save(fresh.path()), s.ok) << s.name;
    wanted.emplace_back();
    for (const std::string& out : s.outputs) wanted.back().push_back(ReadBytes(fresh / out));
  }
  TempDir dir;
  const mode_t modes[] = {0444, 0644};
  auto folderOf = [&](std::size_t i, mode_t mode) { return dir / (std::to_string(i) + (mode == 0444 ? "-ro" : "-rw")); };
  auto own = [&](const std::string& path) { return !root || ::chown(path.c_str(), kNobody, kNobody) == 0; };
  // The packer's sources are read by the child too.
  for (const auto& e : std::filesystem::recursive_directory_iterator(sources.path()))
    ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644), 0);
  ASSERT_EQ(::chmod(sources.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (std::size_t i = 0; i < savers.size(); ++i)
    for (const mode_t mode : modes) {
      const std::string folder = folderOf(i, mode);
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      ASSERT_TRUE(own(folder));
      for (const std::string& out : savers[i].outputs) {
        const Bytes old = OldBytes(out);
        const std::string path = dir.Write(folder.substr(dir.path().size() + 1) + "/" + out, std::string(old.begin(), old.end()));
        ASSERT_TRUE(own(path));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      }
    }

  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const int status = InChild(
      [&] {
        ::close(results[0]);
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 2;
        for (std::size_t i = 0; i < savers.size(); ++i)
          for (const mode_t mode : modes) {
            const long got = savers[i].save(folderOf(i, mode));
            if (::write(results[1], &got, sizeof got) != sizeof got) return 3;
          }
        return 0;
      },
      60);
  ::close(results[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  for (std::size_t i = 0; i < savers.size(); ++i) {
    const Saver& s = savers[i];
    SCOPED_TRACE(s.name);
    for (const mode_t mode : modes) {
      long got = 0;
      ASSERT_EQ(::read(results[0], &got, sizeof got), ssize_t(sizeof got));
      const std::string folder = folderOf(i, mode);
      EXPECT_EQ(DirNames(folder), s.outputs);
      if (mode == 0444) {
        EXPECT_EQ(got, s.refused) << "read-only";
        for (const std::string& out : s.outputs) {
          EXPECT_EQ(ReadBytes(folder + "/" + out), OldBytes(out)) << out;
          struct stat st;
          ASSERT_EQ(::stat((folder + "/" + out).c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0444u);
        }
      } else {
        EXPECT_EQ(got, s.ok) << "writable";
        for (std::size_t o = 0; o < s.outputs.size(); ++o)
          EXPECT_EQ(ReadBytes(folder + "/" + s.outputs[o]), wanted[i][o]) << s.outputs[o];
      }
    }
  }
  ::close(results[0]);
}

}  // namespace
