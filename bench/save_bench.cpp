// What a save through the temporary-file helper costs at 4 KiB, 1 MiB and
// 16 MiB, in wall time: as the savers do it (the file synced before its
// rename and the folder after), the same without the syncs, the named
// temporary file used where the file system has no nameless ones, and the
// older path kept here only as a reference (a named file written, closed and
// renamed, no sync, no lock, no look for dead savers' files). The folder is
// made under /var/tmp, which is on a disk where /tmp may be in memory. Also
// what looking for dead savers' files costs in a folder of many files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace {

namespace fio = zarns::fio;

class BenchFolder {
 public:
  BenchFolder() {
    char tmpl[] = "/var/tmp/zarns-save-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~BenchFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::vector<unsigned char>& Data(std::size_t n) {
  static std::vector<unsigned char> data;
  if (data.size() < n) {
    data.resize(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
  }
  return data;
}

int NoSync(int) { return 0; }

// The reference: what a save did before it synced or locked anything.
bool RenameOnly(const std::string& target, const void* data, std::size_t n) {
  const std::string temp = target.substr(0, target.rfind('/') + 1) + ".zarns-bench.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = fio::WriteFull(fd, data, n) && ::close(fd) == 0;
  if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

enum Way { kSynced, kUnsynced, kNamedSynced, kRenameOnly };

void Save(benchmark::State& state, Way way) {
  const std::size_t n = std::size_t(state.range(0));
  const auto& data = Data(n);
  BenchFolder folder;
  const std::string target = folder.path() + "/picture.bmp";
  fio::SetTempFileSyncForTest(way == kUnsynced ? NoSync : nullptr);
  fio::ForceNamedTempFileForTest(way == kNamedSynced);
  for (auto _ : state) {
    const bool ok = way == kRenameOnly ? RenameOnly(target, data.data(), n)
                                       : fio::ReplaceFileContents(target, data.data(), n);
    if (!ok) {
      state.SkipWithError("the save failed");
      break;
    }
  }
  fio::SetTempFileSyncForTest(nullptr);
  fio::ForceNamedTempFileForTest(false);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}

void SaveSynced(benchmark::State& state) { Save(state, kSynced); }
void SaveUnsynced(benchmark::State& state) { Save(state, kUnsynced); }
void SaveNamedSynced(benchmark::State& state) { Save(state, kNamedSynced); }
void SaveRenameOnly(benchmark::State& state) { Save(state, kRenameOnly); }

// What the look for dead savers' files adds: a 4 KiB save, unsynced, into a
// folder that holds n other files.
void SaveBesideFiles(benchmark::State& state) {
  const auto& data = Data(4096);
  BenchFolder folder;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    const int fd = ::open((folder.path() + "/frame" + std::to_string(i) + ".tga").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) ::close(fd);
  }
  const std::string target = folder.path() + "/picture.bmp";
  fio::SetTempFileSyncForTest(NoSync);
  for (auto _ : state)
    if (!fio::ReplaceFileContents(target, data.data(), 4096)) {
      state.SkipWithError("the save failed");
      break;
    }
  fio::SetTempFileSyncForTest(nullptr);
}
BENCHMARK(SaveBesideFiles)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

#define SAVE_SIZES(f) \
  BENCHMARK(f)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()
SAVE_SIZES(SaveSynced);
SAVE_SIZES(SaveUnsynced);
SAVE_SIZES(SaveNamedSynced);
SAVE_SIZES(SaveRenameOnly);

}  // namespace
