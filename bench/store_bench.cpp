// The file store against plain files: ZFile::Open of 2000 game-like files of
// 1 to 200 KB (most of them small) from a store of raw, LZSS or bzip2 records,
// from 1 and 8 threads, beside reading the same bytes as plain files (and, for
// the packed kinds, the packed bytes as plain files plus their decode); the
// writer building a store; and what a writer's session costs on a large store
// (it works on a copy of the store and puts it in place, synced, at close),
// also on 64 and 256 MiB stores beside the copy and sync alone.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <db.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "memmgr.h"
#include "zarns/dbfs.h"
#include "zarns/lifecycle.h"
#include "zarns/lzss.h"
#include "zarns/zfile.h"

namespace {

constexpr int kFiles = 2000;
enum Kind { kRaw, kLzss, kBzip2 };
const char* const kKindNames[] = {"raw", "lzss", "bzip2"};
const std::uint32_t kFormats[] = {0, kDbfsFormatPack, kDbfsFormatPack | kDbfsFormatBzip2};

// Sprite rows (transparent runs, gradients, a little noise) or script text.
std::string GameFile(std::mt19937& rng, size_t n) {
  std::string s;
  s.reserve(n);
  if (rng() % 3 == 0) {
    static const char* words[] = {"quest", "the", "of", "sword", "npc_id=", "gold", "\r\n", "level",
                                  "map", "=", "1024", "dragon", ",", "potion", "frame", "alpha"};
    while (s.size() < n) {
      s += words[rng() % 16];
      s += ' ';
    }
  } else {
    while (s.size() < n) {
      const int w = 64 + int(rng() % 192);
      const std::uint16_t base = std::uint16_t(rng());
      for (int x = 0; x < w; ++x) {
        const std::uint16_t px =
            (x < w / 5 || x > 4 * w / 5) ? 0xF81F : std::uint16_t(base + x * 33 + (rng() % 4));
        s += char(px);
        s += char(px >> 8);
      }
    }
  }
  s.resize(n);
  return s;
}

struct Corpus {
  std::string root;
  std::vector<std::string> paths;  // "data/..." inside each folder
  std::vector<std::string> files;
  std::vector<std::uint32_t> packedFlags[3], origSizes[3];  // per kind, per file

  Corpus() {
    char tmpl[] = "/tmp/zarns-store-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::mt19937 rng(21);
    for (int i = 0; i < kFiles; ++i) {
      // Log-uniform sizes between 1 and 200 KB.
      const double u = double(rng()) / double(rng.max());
      const size_t n = size_t(1024.0 * std::exp(u * std::log(200.0)));
      paths.push_back("data/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin");
      files.push_back(GameFile(rng, n));
    }
    for (int k = kRaw; k <= kBzip2; ++k) {
      std::filesystem::create_directories(Folder(Kind(k)));
      Build(Folder(Kind(k)) + "/client.dbfs", kFormats[k]);
      WritePlainCopies(Kind(k));
    }
  }
  ~Corpus() {
    zfShutdownGraph();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string Folder(Kind k) const { return root + "/" + kKindNames[k]; }

  void Build(const std::string& name, std::uint32_t format) const {
    dbfs_store s;
    if (dbfs_open_store(&s, name.c_str(), format, kDbfsCreate) != 0) std::abort();
    for (size_t i = 0; i < files.size(); ++i)
      dbfs_write_file(&s, paths[i].c_str(), files[i].data(), std::uint32_t(files[i].size()), 0);
    dbfs_close(&s);
  }

  // Beside each store, its files as plain files holding the stored bodies:
  // the bytes themselves for raw records, the packed bytes for the others.
  void WritePlainCopies(Kind k) {
    dbfs_store s;
    if (dbfs_open_store(&s, (Folder(k) + "/client.dbfs").c_str(), 0, kDbfsReadOnly) != 0) std::abort();
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string full = Folder(k) + "/" + paths[i];
      std::filesystem::create_directories(std::filesystem::path(full).parent_path());
      dbfs_record_header h;
      dbfs_stat_file(&s, paths[i].c_str(), &h);
      packedFlags[k].push_back(h.flags);
      origSizes[k].push_back(h.origSize);
      const std::string key = "/" + paths[i];
      std::string body(h.storedSize, '\0');
      DBT kd, dd;
      std::memset(&kd, 0, sizeof kd);
      std::memset(&dd, 0, sizeof dd);
      kd.data = const_cast<char*>(key.data());
      kd.size = kd.ulen = std::uint32_t(key.size());
      kd.flags = DB_DBT_USERMEM;
      dd.data = body.data();
      dd.ulen = dd.dlen = h.storedSize;
      dd.doff = kDbfsHeaderSize;
      dd.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
      if (h.storedSize > 0 && s.file->get(s.file, nullptr, &kd, &dd, 0) != 0) std::abort();
      std::ofstream(full, std::ios::binary) << body;
    }
    dbfs_close(&s);
  }
};

Corpus& Files() {
  static Corpus* corpus = new Corpus;  // removed at exit by its destructor below
  static struct Cleanup {
    ~Cleanup() { delete corpus; }
  } cleanup;
  return *corpus;
}

// Which store is open (-1: none, plain files only) and in which folder.
int g_current = -2;

void Use(int kind, bool storeReady) {
  Corpus& c = Files();
  const int want = storeReady ? kind : -1 - kind;
  if (g_current == want) return;
  zfShutdownGraph();
  if (::chdir(c.Folder(Kind(kind)).c_str()) != 0) std::abort();
  if (storeReady && zfInitGraph() != 1) std::abort();
  g_current = want;
}

// ZFile::Open of every file in turn from a store (arg 1), or of the same
// bytes as plain files (arg 0, the raw folder's copies).
void StoreRead(benchmark::State& state) {
  const bool fromStore = state.range(1) != 0;
  const int kind = fromStore ? int(state.range(0)) : kRaw;
  if (state.thread_index() == 0) Use(kind, fromStore);
  Corpus& c = Files();
  std::uint64_t bytes = 0;
  size_t i = size_t(state.thread_index()) * 97;
  for (auto _ : state) {
    ZFile f;
    if (!f.Open(c.paths[i % kFiles].c_str())) state.SkipWithError("read failed");
    bytes += f.GetSize();
    ++i;
  }
  state.SetBytesProcessed(std::int64_t(bytes));
  state.SetLabel(fromStore ? std::string(kKindNames[kind]) + " store" : "plain files");
}

// The packed bodies read as plain files and decoded: what the store's read
// costs beyond the database.
void PlainReadAndDecode(benchmark::State& state) {
  const int kind = int(state.range(0));
  if (state.thread_index() == 0) Use(kind, false);
  Corpus& c = Files();
  std::uint64_t bytes = 0;
  size_t i = size_t(state.thread_index()) * 97;
  lzss_coder coder;
  if (!lzss_init(&coder, nullptr, nullptr)) std::abort();
  for (auto _ : state) {
    const size_t n = i++ % kFiles;
    ZFile f;
    if (!f.Open(c.paths[n].c_str())) state.SkipWithError("read failed");
    const std::uint32_t flags = c.packedFlags[kind][n], orig = c.origSizes[kind][n];
    auto* out = static_cast<char*>(MemAllocate(orig + 1));
    if (flags & kDbfsLzss) {
      lzss_decode_stream(&coder, f.GetBuffer(), int(f.GetSize()), out, int(orig));
    } else if (flags & kDbfsBzip2) {
      unsigned len = orig;
      BZ2_bzBuffToBuffDecompress(out, &len, static_cast<char*>(f.GetBuffer()), f.GetSize(), 0, 0);
    } else {
      std::memcpy(out, f.GetBuffer(), orig);
    }
    benchmark::DoNotOptimize(out);
    MemFree(out);
    bytes += orig;
  }
  lzss_release(&coder);
  state.SetBytesProcessed(std::int64_t(bytes));
}

// The writer building a store of the first 300 files.
void WriterBuild(benchmark::State& state) {
  const int kind = int(state.range(0));
  Corpus& c = Files();
  std::vector<std::string> files;
  std::uint64_t total = 0;
  for (int i = 0; i < 300; ++i) {
    files.push_back(c.files[size_t(i)]);
    total += files.back().size();
  }
  const std::string name = c.root + "/build.dbfs";
  for (auto _ : state) {
    std::filesystem::remove(name);
    dbfs_store s;
    if (dbfs_open_store(&s, name.c_str(), kFormats[kind], kDbfsCreate) != 0) std::abort();
    for (int i = 0; i < 300; ++i)
      dbfs_write_file(&s, c.paths[size_t(i)].c_str(), files[size_t(i)].data(), std::uint32_t(files[size_t(i)].size()), 0);
    dbfs_close(&s);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(total));
  state.SetLabel(kKindNames[kind]);
}

// A copy of the raw corpus store (2000 files) that the session benchmarks
// open for writing.
const std::string& LargeStore() {
  static const std::string name = [] {
    Corpus& c = Files();
    const std::string large = c.root + "/large.dbfs";
    std::filesystem::copy_file(c.Folder(kRaw) + "/client.dbfs", large);
    return large;
  }();
  return name;
}

// Open for writing and close, nothing changed: the copy, the sync and the
// rename of the whole store (the check is paid once: each close stamps the
// store it made) (arg 1: transactional,
// whose close also rewrites every page's log number).
void WriterOpenClose(benchmark::State& state) {
  const std::string& name = LargeStore();
  const std::uint32_t options = kDbfsCreate | (state.range(0) ? kDbfsTransactional : 0u);
  for (auto _ : state) {
    dbfs_store s;
    if (dbfs_open_store(&s, name.c_str(), 0, options) != 0) std::abort();
    if (dbfs_close(&s) != 0) std::abort();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(std::filesystem::file_size(name)));
  state.SetLabel(std::to_string(std::filesystem::file_size(name) >> 20) + " MiB store" +
                 (state.range(0) ? ", transactional" : ""));
}

// A session that replaces 20 files of the large store.
void WriterSession(benchmark::State& state) {
  const std::string& name = LargeStore();
  Corpus& c = Files();
  const std::uint32_t options = kDbfsCreate | (state.range(0) ? kDbfsTransactional : 0u);
  size_t next = 0;
  for (auto _ : state) {
    dbfs_store s;
    if (dbfs_open_store(&s, name.c_str(), 0, options) != 0) std::abort();
    for (int i = 0; i < 20; ++i, next = (next + 97) % kFiles)
      dbfs_write_file(&s, c.paths[next].c_str(), c.files[next].data(), std::uint32_t(c.files[next].size()), 0);
    if (dbfs_close(&s) != 0) std::abort();
  }
  state.SetLabel(state.range(0) ? "transactional" : "plain");
}

}  // namespace

BENCHMARK(StoreRead)
    ->Args({kRaw, 0})
    ->Args({kRaw, 1})
    ->Args({kLzss, 1})
    ->Args({kBzip2, 1})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(PlainReadAndDecode)->Arg(kLzss)->Arg(kBzip2)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(WriterBuild)->Arg(kRaw)->Arg(kLzss)->Arg(kBzip2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(WriterOpenClose)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(WriterSession)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

namespace {

// ---- A writer session on a large store, beside what it needs anyway ----
//
// A session (open, one 100-byte write, close) copies the store and syncs the
// copy; the first session on a store new to the machine also checks it, a
// session after a session finds the stamp its predecessor's close wrote.

// A store of about `mebibytes` MiB (1 MiB files that do not pack), made once.
const std::string& SizedStore(int mebibytes) {
  static std::string names[2];
  std::string& name = names[mebibytes > 64 ? 1 : 0];
  if (!name.empty()) return name;
  Corpus& c = Files();
  name = c.root + "/sized" + std::to_string(mebibytes) + ".dbfs";
  std::mt19937 rng{unsigned(mebibytes)};
  std::string body(1 << 20, '\0');
  dbfs_store s;
  if (dbfs_open_store(&s, name.c_str(), 0, kDbfsCreate) != 0) std::abort();
  for (int i = 0; i < mebibytes; ++i) {
    for (auto& ch : body) ch = char(rng());
    if (dbfs_write_file(&s, ("f" + std::to_string(i)).c_str(), body.data(), std::uint32_t(body.size()), 0) != 0)
      std::abort();
  }
  if (dbfs_close(&s) != 0) std::abort();
  return name;
}

// args: store MiB, 0 = the first session (no stamp: the store is checked)
// or 1 = a session right after a session.
void WriterSessionOnLargeStore(benchmark::State& state) {
  const std::string& name = SizedStore(int(state.range(0)));
  const bool afterASession = state.range(1) != 0;
  const std::string payload(100, 'p');
  int n = 0;
  for (auto _ : state) {
    if (!afterASession) {
      state.PauseTiming();
      std::filesystem::remove(name + ".ok");
      state.ResumeTiming();
    }
    dbfs_store s;
    if (dbfs_open_store(&s, name.c_str(), 0, 0) != 0) std::abort();
    const std::string path = "small" + std::to_string(n++ % 8);
    if (dbfs_write_file(&s, path.c_str(), payload.data(), std::uint32_t(payload.size()), 0) != 0) std::abort();
    if (dbfs_close(&s) != 0) std::abort();
  }
  state.SetLabel(std::to_string(std::filesystem::file_size(name) >> 20) + " MiB store, " +
                 (afterASession ? "a session after a session" : "first session (checked)"));
}

// Copies the file at in into a new file out, whole.
void CopyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) std::abort();
  const std::uint64_t size = std::filesystem::file_size(from);
  loff_t inAt = 0, outAt = 0;
  while (std::uint64_t(inAt) < size)
    if (::copy_file_range(in, &inAt, out, &outAt, size_t(size - std::uint64_t(inAt)), 0) <= 0) std::abort();
  ::close(in);
  if (::fsync(out) != 0) std::abort();
  ::close(out);
}

// What every session needs anyway: a copy of the same file beside it,
// synced (arg 1: and renamed over a file as large, which the file system
// then frees, as a session's close frees the store's old version).
void CopyAndSyncAlone(benchmark::State& state) {
  const std::string& name = SizedStore(int(state.range(0)));
  const bool replace = state.range(1) != 0;
  const std::string copy = name + "-copy", old = name + "-old";
  for (auto _ : state) {
    if (replace) {
      state.PauseTiming();
      CopyFile(name, old);
      state.ResumeTiming();
    }
    CopyFile(name, copy);
    if (replace && ::rename(copy.c_str(), old.c_str()) != 0) std::abort();
    state.PauseTiming();
    std::filesystem::remove(replace ? old : copy);
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(std::filesystem::file_size(name) >> 20) + " MiB, copy + fsync" +
                 (replace ? " + rename over the old file" : ""));
}

}  // namespace

BENCHMARK(WriterSessionOnLargeStore)
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(CopyAndSyncAlone)->Args({64, 0})->Args({64, 1})->Args({256, 0})->Args({256, 1})->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
