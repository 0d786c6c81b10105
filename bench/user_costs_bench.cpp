// What a user pays for the safety around files, through the public calls
// only (so the same file builds against earlier versions of the library and
// the two can be compared in one run): a start over a 64 MiB store after
// the store changed and with it unchanged (also among 2,000 other files),
// writer sessions in a row on that store, a 192 KiB bitmap save, a 4 KiB
// file save and a small animation pack. Wall time. And a lone writer's
// opens beside processes that start over and over.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zarns/anim_pack.h"
#include "zarns/bitmap.h"
#include "zarns/dbfs.h"
#include "zarns/lifecycle.h"
#include "zarns/zfile.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own for the run's files, made once.
const std::string& Folder() {
  static const std::string folder = [] {
    char tmpl[] = "/var/tmp/zarns-costs-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    return std::string(made);
  }();
  return folder;
}

// client.dbfs in Folder(): game-like files of 1 to 200 KB, about 64 MiB.
void BuildStore() {
  static bool built = false;
  if (built) return;
  built = true;
  if (::chdir(Folder().c_str()) != 0) std::abort();
  dbfs_store s;
  if (dbfs_open_store(&s, "client.dbfs", kDbfsFormatPack, kDbfsCreate) != 0) std::abort();
  std::mt19937 rng(5);
  std::string body;
  std::uint64_t total = 0;
  for (int i = 0; total < (std::uint64_t(64) << 20); ++i) {
    body.resize(1024 + rng() % (199 * 1024));
    for (std::size_t k = 0; k + 4 <= body.size(); k += 4) {
      const std::uint32_t v = rng() & 0x0F0F0F0F;
      std::memcpy(&body[k], &v, 4);
    }
    const std::string path = "data/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin";
    if (dbfs_write_file(&s, path.c_str(), body.data(), std::uint32_t(body.size()), 0) != 0) std::abort();
    total += body.size();
  }
  if (dbfs_close(&s) != 0) std::abort();
}

// The first start after the store changed: its stamp is gone, as after an
// update that replaced the file.
void StartAfterChange(benchmark::State& state) {
  BuildStore();
  for (auto _ : state) {
    state.PauseTiming();
    std::remove("client.dbfs.ok");
    state.ResumeTiming();
    if (zfInitGraph() != 1) state.SkipWithError("start refused");
    zfShutdownGraph();
  }
}
BENCHMARK(StartAfterChange)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Other files beside the store, as a game's folder holds them: n in all.
void FilesBeside(int n) {
  for (int i = 0; i < n; ++i) {
    const std::string name = "beside" + std::to_string(i) + ".dat";
    if (!fs::exists(name)) std::ofstream(name) << i;
  }
  for (int i = n;; ++i)
    if (!fs::remove("beside" + std::to_string(i) + ".dat")) break;
}

// A later start: the store as the previous start found it, with 0 or 2,000
// other files in its folder (a start looks through the folder for what a
// killed writer left).
void StartUnchanged(benchmark::State& state) {
  BuildStore();
  FilesBeside(int(state.range(0)));
  if (zfInitGraph() == 1) zfShutdownGraph();
  for (auto _ : state) {
    if (zfInitGraph() != 1) state.SkipWithError("start refused");
    zfShutdownGraph();
  }
  FilesBeside(0);
}
BENCHMARK(StartUnchanged)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writer sessions in a row: open, one 100-byte write, close.
void WriterSessionsInARow(benchmark::State& state) {
  BuildStore();
  const std::string bytes(100, 'x');
  int n = 0;
  for (auto _ : state) {
    dbfs_store s;
    if (dbfs_open_store(&s, "client.dbfs", 0, 0) != 0) {
      state.SkipWithError("open refused");
      break;
    }
    const std::string path = "data/new/f" + std::to_string(n++) + ".txt";
    dbfs_write_file(&s, path.c_str(), bytes.data(), std::uint32_t(bytes.size()), 0);
    if (dbfs_close(&s) != 0) state.SkipWithError("close failed");
  }
}
BENCHMARK(WriterSessionsInARow)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

// A lone writer beside four processes that start over and over (a
// read-only open and close of the same store, in a loop), nothing killed,
// the store backed up by a hard link (so that every start looks for what a
// killed writer may have left): the writer's opens refused ("refused" must
// stay 0), and its sessions. Pinned to one core with the starts (taskset),
// the scheduler interleaves them everywhere; run it for a minute with
// --benchmark_min_time=60.
void WriterBesideStarts(benchmark::State& state) {
  const std::string folder = Folder() + "/beside-starts";
  fs::create_directories(folder);
  if (::chdir(folder.c_str()) != 0) std::abort();
  {
    dbfs_store s;
    if (dbfs_open_store(&s, "small.dbfs", 0, kDbfsCreate) != 0) std::abort();
    dbfs_write_file(&s, "f", "start", 5, 0);
    if (dbfs_close(&s) != 0) std::abort();
  }
  int stop[2];
  if (::pipe(stop) != 0) std::abort();
  std::vector<pid_t> starts;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(stop[1]);
      ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
      char byte;
      while (::read(stop[0], &byte, 1) < 0) {  // until the writer's end of the pipe closes
        dbfs_store s;
        if (dbfs_open_store(&s, "small.dbfs", 0, kDbfsReadOnly) == 0) dbfs_close(&s);
      }
      ::_exit(0);
    }
    starts.push_back(pid);
  }
  ::close(stop[0]);
  std::int64_t refused = 0, sessions = 0;
  for (auto _ : state) {
    std::remove("backup.dbfs");
    ::link("small.dbfs", "backup.dbfs");
    dbfs_store s;
    const int opened = dbfs_open_store(&s, "small.dbfs", 0, 0);
    if (opened == kDbfsErrBusy) {
      ++refused;
      continue;
    }
    if (opened != 0) {
      state.SkipWithError("open failed");
      break;
    }
    dbfs_write_file(&s, "h", "session", 7, 0);
    if (dbfs_close(&s) == 0) ++sessions;
  }
  ::close(stop[1]);
  for (const pid_t pid : starts) ::waitpid(pid, nullptr, 0);
  state.counters["refused"] = double(refused);
  state.counters["sessions"] = double(sessions);
  if (::chdir(Folder().c_str()) != 0) std::abort();
}
BENCHMARK(WriterBesideStarts)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 256 x 256 bitmap saved as a 24-bit BMP over its previous save.
void SaveBitmap(benchmark::State& state) {
  if (::chdir(Folder().c_str()) != 0) std::abort();
  VBitmap b;
  if (b.Create(256, 256, 0) != 0) std::abort();
  for (auto _ : state)
    if (b.Save("picture.bmp") != 0) state.SkipWithError("save failed");
}
BENCHMARK(SaveBitmap)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 4 KiB file saved over its previous save.
void SaveSmallFile(benchmark::State& state) {
  if (::chdir(Folder().c_str()) != 0) std::abort();
  ZFile f;
  if (f.Create(4096) != 1) std::abort();
  for (auto _ : state)
    if (f.Write("small.bin") != 1) state.SkipWithError("save failed");
}
BENCHMARK(SaveSmallFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight 48 x 64 frames packed as raw frames into an animation and its copy.
void PackSmallAnimation(benchmark::State& state) {
  const std::string frames = Folder() + "/frames";
  if (!fs::exists(frames)) {
    fs::create_directories(frames);
    for (int i = 0; i < 8; ++i) {
      unsigned char header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 48, 0, 64, 0, 32, 8};
      std::ofstream out(frames + "/walk_" + std::to_string(i) + ".tga", std::ios::binary);
      out.write(reinterpret_cast<const char*>(header), sizeof header);
      for (int p = 0; p < 48 * 64; ++p) {
        const unsigned char px[4] = {std::uint8_t(p), std::uint8_t(i * 30), 200, std::uint8_t(p % 3 ? 255 : 100)};
        out.write(reinterpret_cast<const char*>(px), 4);
      }
    }
  }
  const std::string out = Folder() + "/walker";
  for (auto _ : state)
    if (PackedTga(out.c_str(), frames.c_str(), 24, 60, 3, 0, kEncryptNone, kPackRaw, 85, DWORD(-1)) != 1)
      state.SkipWithError("pack failed");
}
BENCHMARK(PackSmallAnimation)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
