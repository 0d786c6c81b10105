// What a user pays for the safety around files, through the public calls
// only (so the same file builds against earlier versions of the library and
// the two can be compared in one run): a start over a 64 MiB store after
// the store changed and with it unchanged (also among 2,000 other files),
// writer sessions in a row on that store and on a small one, a writer open
// refused with kDbfsErrBusy, a 192 KiB bitmap save, a 4 KiB file save and a
// small animation pack. Wall time. And a lone writer's opens beside
// processes that start over and over, and a client's saves, retried on
// kDbfsErrBusy, beside a process that saves every 100 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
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

// A folder of its own for the run's files, made once and removed at exit.
const std::string& Folder() {
  static const std::string folder = [] {
    char tmpl[] = "/var/tmp/zarns-costs-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    return std::string(made);
  }();
  static struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      if (::chdir("/") == 0) fs::remove_all(folder, ec);
    }
  } cleanup;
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

// Makes Folder()/sub the working folder, with a small store of one file
// there by the name store.
void EnterWithSmallStore(const char* sub, const char* store) {
  const std::string folder = Folder() + "/" + sub;
  fs::create_directories(folder);
  if (::chdir(folder.c_str()) != 0) std::abort();
  dbfs_store s;
  if (dbfs_open_store(&s, store, 0, kDbfsCreate) != 0) std::abort();
  dbfs_write_file(&s, "f", "start", 5, 0);
  if (dbfs_close(&s) != 0) std::abort();
}

// Sessions in a row on store: open, one 100-byte write, close. The file
// written is prefix followed by the session's number, modulo cycle when
// cycle is above 0 (so the store stays small), else a new file each time.
void SessionsInARow(benchmark::State& state, const char* store, const char* prefix, int cycle) {
  const std::string bytes(100, 'x');
  int n = 0;
  for (auto _ : state) {
    dbfs_store s;
    if (dbfs_open_store(&s, store, 0, 0) != 0) {
      state.SkipWithError("open refused");
      break;
    }
    const int k = n++;
    const std::string path = prefix + std::to_string(cycle > 0 ? k % cycle : k) + ".txt";
    dbfs_write_file(&s, path.c_str(), bytes.data(), std::uint32_t(bytes.size()), 0);
    if (dbfs_close(&s) != 0) state.SkipWithError("close failed");
  }
}

// Writer sessions in a row: open, one 100-byte write, close.
void WriterSessionsInARow(benchmark::State& state) {
  BuildStore();
  SessionsInARow(state, "client.dbfs", "data/new/f", 0);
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
  EnterWithSmallStore("beside-starts", "small.dbfs");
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

// ---- Saves retried on kDbfsErrBusy beside a sibling that saves ----
//
// What the advice for a writer refused with kDbfsErrBusy (-121) gives a
// host: a sibling process saves the same small store (open, a small write,
// close) every 100 ms on the clock; the measured client makes 100 saves,
// 20 to 80 ms apart (seeded: its first tries fall anywhere in the sibling's
// period, and a few of them into its session), and retries a save refused
// at the open or the close every P ms until it gets in or G ms have passed
// since its first try. A retry period in step with the sibling's finds it
// in its session again and again; one out of step, or a random one, does
// not.

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void SleepMs(double ms) {
  if (ms <= 0) return;
  const auto ns = std::int64_t(ms * 1e6);
  timespec t{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One save: open for writing, one small file, close. What refused it (the
// open's or the close's result), else 0.
int SaveOnce(const char* store, const char* path, const std::string& body) {
  dbfs_store s;
  const int opened = dbfs_open_store(&s, store, 0, 0);
  if (opened != 0) return opened;
  const int wrote = dbfs_write_file(&s, path, body.data(), std::uint32_t(body.size()), 0);
  const int closed = dbfs_close(&s);
  return closed != 0 ? closed : wrote;
}

// What the sibling did, sent back through a pipe when it stops.
struct SiblingReport {
  double saves = 0, refused = 0, failed = 0, medianSessionMs = 0;
};

// The sibling: a save every 100 ms until the end of the stop pipe closes; a
// refused save waits for its next turn.
[[noreturn]] void SiblingSaves(const char* store, int stopFd, int reportFd) {
  const std::string body(64, 's');
  SiblingReport report;
  std::vector<double> sessions;
  auto next = Clock::now();
  for (;;) {
    const int waitMs = std::max(0, int(std::ceil(Ms(next - Clock::now()))));
    pollfd p{stopFd, POLLIN, 0};
    const int woke = ::poll(&p, 1, waitMs);
    if (woke < 0 && errno == EINTR) continue;
    if (woke != 0) break;  // the end closed (or the pipe failed): the run is over
    next += std::chrono::milliseconds(100);
    const auto began = Clock::now();
    const int rc = SaveOnce(store, "sibling.txt", body);
    if (rc == 0) {
      report.saves += 1;
      sessions.push_back(Ms(Clock::now() - began));
    } else {
      (rc == kDbfsErrBusy ? report.refused : report.failed) += 1;
    }
  }
  report.medianSessionMs = Median(sessions);
  if (::write(reportFd, &report, sizeof report) != ssize_t(sizeof report)) ::_exit(1);
  ::_exit(0);
}

// The sibling process, stopped and reaped whichever way the benchmark leaves.
class Sibling {
 public:
  explicit Sibling(const char* store) {
    int stop[2], report[2];
    if (::pipe(stop) != 0 || ::pipe(report) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(stop[1]);
      ::close(report[0]);
      SiblingSaves(store, stop[0], report[1]);
    }
    ::close(stop[0]);
    ::close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
  }
  ~Sibling() { Stop(); }
  Sibling(const Sibling&) = delete;
  Sibling& operator=(const Sibling&) = delete;

  SiblingReport Stop() {
    SiblingReport got;
    if (pid_ <= 0) return got;
    ::close(stop_);
    if (::read(report_, &got, sizeof got) != ssize_t(sizeof got)) got = SiblingReport{};
    ::close(report_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return got;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1, report_ = -1;
};

// args: P (ms between tries), 1 = each period drawn at random between P/2
// and 3P/2 (0: exactly P), G (ms after its first try that a save gives up).
// Counters: the client's saves, those whose first try was refused, those
// that got in and that gave up, how long a save that got in waited (from its
// first try to the start of the try that got in: longest, and the median of
// those refused at first), its tries, its own sessions' median, and the
// sibling's saves, refused and median session (and failed, other than
// refused, when any did). No save starts after 30 s.
void SaveBesideASibling(benchmark::State& state) {
  const double period = double(state.range(0));
  const bool jitter = state.range(1) != 0;
  const double giveUpMs = double(state.range(2));
  EnterWithSmallStore("beside-sibling", "save.dbfs");
  constexpr int kSaves = 100;
  const std::string body(100, 'c');
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> gap(20, 80), spread(0.5, 1.5);
  std::int64_t in = 0, gaveUp = 0, tries = 0, saves = 0, firstRefused = 0;
  std::vector<double> waits, refusedWaits, sessions;
  SiblingReport sibling;
  bool failed = false;
  for (auto _ : state) {
    Sibling other("save.dbfs");
    const auto runStart = Clock::now();
    for (int k = 0; k < kSaves && !failed && Ms(Clock::now() - runStart) < 30'000; ++k) {
      SleepMs(gap(rng));  // the game plays between saves
      ++saves;
      const auto first = Clock::now();
      for (bool refused = false;; refused = true) {
        ++tries;
        const auto began = Clock::now();
        char path[16];
        std::snprintf(path, sizeof path, "client%d.txt", k % 4);
        const int rc = SaveOnce("save.dbfs", path, body);
        if (rc == 0) {
          ++in;
          waits.push_back(Ms(began - first));
          if (refused) refusedWaits.push_back(Ms(began - first));
          sessions.push_back(Ms(Clock::now() - began));
          break;
        }
        if (rc != kDbfsErrBusy) {
          state.SkipWithError("save failed");
          failed = true;
          break;
        }
        if (!refused) ++firstRefused;
        const double pause = jitter ? period * spread(rng) : period;
        if (Ms(Clock::now() - first) + pause > giveUpMs) {
          ++gaveUp;
          break;
        }
        SleepMs(pause);
      }
    }
    sibling = other.Stop();
  }
  state.counters["in"] = double(in);
  state.counters["gave_up"] = double(gaveUp);
  state.counters["saves"] = double(saves);
  state.counters["first_refused"] = double(firstRefused);
  state.counters["tries"] = double(tries);
  state.counters["wait_max_ms"] = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
  state.counters["wait_med_refused_ms"] = Median(refusedWaits);
  state.counters["session_ms"] = Median(sessions);
  state.counters["sib_saves"] = sibling.saves;
  state.counters["sib_refused"] = sibling.refused;
  if (sibling.failed > 0) state.counters["sib_failed"] = sibling.failed;
  state.counters["sib_session_ms"] = sibling.medianSessionMs;
  if (::chdir(Folder().c_str()) != 0) std::abort();
}
BENCHMARK(SaveBesideASibling)
    ->Args({20, 0, 3000})
    ->Args({50, 0, 3000})
    ->Args({100, 0, 3000})
    ->Args({1000, 0, 3000})
    ->Args({1000, 1, 3000})
    ->Args({50, 1, 3000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A writer session on a small store (a few KB), sessions in a row: open,
// one 100-byte write, close. How long a session of the library holds a
// small store (WriterSessionsInARow: a 64 MiB one).
void SmallStoreWriterSession(benchmark::State& state) {
  EnterWithSmallStore("small-sessions", "small.dbfs");
  SessionsInARow(state, "small.dbfs", "f", 8);
  if (::chdir(Folder().c_str()) != 0) std::abort();
}
BENCHMARK(SmallStoreWriterSession)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a try refused with kDbfsErrBusy costs: a writer open of a small
// store that another session (here of the same process) holds.
void RefusedWriterOpen(benchmark::State& state) {
  EnterWithSmallStore("small-sessions", "held.dbfs");
  dbfs_store holder;
  if (dbfs_open_store(&holder, "held.dbfs", 0, 0) != 0) std::abort();
  for (auto _ : state) {
    dbfs_store s;
    if (dbfs_open_store(&s, "held.dbfs", 0, 0) != kDbfsErrBusy) {
      state.SkipWithError("open not refused");
      break;
    }
  }
  dbfs_close(&holder);
  if (::chdir(Folder().c_str()) != 0) std::abort();
}
BENCHMARK(RefusedWriterOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
