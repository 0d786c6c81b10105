// The check a store file gets before it is first opened on a machine (and
// after every change), against what reading the file costs anyway: the
// check of a store with page checksums (the walk over its pages and their
// links), of one without (the walk and Berkeley DB's verifier), the verifier
// alone on that store, and one sequential read of each file with read() in
// 1 MiB chunks (the file in the page cache); and the stamp test that replaces
// the check while the file is unchanged. All in wall time. Stores of 64 MiB
// by default; with ZARNS_BENCH_1GIB=1 also of 1 GiB (built once, in a minute
// or so, and needing 2 GiB in /tmp).
#include <benchmark/benchmark.h>
#include <db.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "files/dbfs_verify.h"
#include "zarns/dbfs.h"

namespace {

// Game-like files of 1 to 200 KB until the store holds about bytes.
void Fill(dbfs_store* s, std::uint64_t bytes) {
  std::mt19937 rng(5);
  std::string body;
  std::uint64_t total = 0;
  for (int i = 0; total < bytes; ++i) {
    body.resize(1024 + rng() % (199 * 1024));
    for (size_t k = 0; k + 4 <= body.size(); k += 4) {
      const std::uint32_t v = rng() & 0x0F0F0F0F;  // half-random: LZSS gains a little
      std::memcpy(&body[k], &v, 4);
    }
    const std::string path = "data/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin";
    if (dbfs_write_file(s, path.c_str(), body.data(), std::uint32_t(body.size()), 0) != 0) std::abort();
    total += body.size();
  }
}

// The writer's store carries page checksums; a store whose databases were
// made beforehand without them (as db5.3_load makes them) keeps none.
void Build(const std::string& name, std::uint64_t bytes, bool summed) {
  if (!summed) {
    DB_ENV* env = nullptr;
    if (db_env_create(&env, 0) != 0 || env->open(env, "./", DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0) != 0)
      std::abort();
    const char* names[] = {"config", "file", "path_i"};
    for (int i = 0; i < 3; ++i) {
      DB* db = nullptr;
      if (db_create(&db, env, 0) != 0) std::abort();
      if (i == 2) db->set_flags(db, DB_DUPSORT);
      if (db->open(db, nullptr, name.c_str(), names[i], i == 0 ? DB_HASH : DB_BTREE, DB_CREATE, 0) != 0) std::abort();
      db->close(db, 0);
    }
    env->close(env, 0);
  }
  dbfs_store s;
  dbfs_open_params p{name.c_str(), kDbfsFormatPack, kDbfsCreate, 64 << 20, 0};
  if (dbfs_open(&s, &p) != 0) std::abort();
  Fill(&s, bytes);
  dbfs_close(&s);
}

struct Folder {
  std::string root;
  Folder() {
    char tmpl[] = "/tmp/zarns-verify-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// The benchmarks work in the stores' folder and give the working folder back.
class InFolder {
 public:
  InFolder() : old_(std::filesystem::current_path()) {
    static Folder folder;
    std::filesystem::current_path(folder.root);
  }
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// The store of a size and kind, built on first use.
const char* Store(std::uint64_t megabytes, bool summed) {
  static std::string names[2][2];
  std::string& name = names[megabytes > 64][summed];
  if (name.empty()) {
    name = std::to_string(megabytes) + (summed ? "-summed" : "-plain") + ".dbfs";
    Build(name, megabytes << 20, summed);
  }
  return name.c_str();
}

// The bytes of the file each iteration went over, and what was measured.
void Report(benchmark::State& state, const char* name, const char* label) {
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(std::filesystem::file_size(name)));
  state.SetLabel(label);
}

// Arguments of each: store size in MiB, checksums (1) or not (0).
void StoreCheck(benchmark::State& state) {
  InFolder in;
  const char* name = Store(std::uint64_t(state.range(0)), state.range(1) != 0);
  std::filesystem::remove(std::string(name) + ".ok");
  zarns::dbfs::SetStampMarginForTest(INT64_MAX);  // never stamped: every check walks
  for (auto _ : state)
    if (zarns::dbfs::CheckStoreFile(name) != 0) state.SkipWithError("refused");
  zarns::dbfs::SetStampMarginForTest(-1);
  Report(state, name, state.range(1) ? "pages and links (page checksums)" : "pages, links and verifier (no checksums)");
}

void StoreVerifierAlone(benchmark::State& state) {
  InFolder in;
  const char* name = Store(std::uint64_t(state.range(0)), state.range(1) != 0);
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  for (auto _ : state)
    if (zarns::dbfs::VerifierForTest(fd) != 0) state.SkipWithError("refused");
  ::close(fd);
  Report(state, name, "Berkeley DB's verifier alone");
}

// The reference: the same file read front to back, as `cat` reads it.
void StoreSequentialRead(benchmark::State& state) {
  InFolder in;
  const char* name = Store(std::uint64_t(state.range(0)), state.range(1) != 0);
  std::string buffer(1 << 20, '\0');
  for (auto _ : state) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    std::int64_t total = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += got;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  Report(state, name, "read() in 1 MiB chunks");
}

void StoreStampMatches(benchmark::State& state) {
  InFolder in;
  const char* name = Store(64, true);
  zarns::dbfs::SetStampMarginForTest(0);
  if (zarns::dbfs::CheckStoreFile(name) != 0) state.SkipWithError("refused");
  const std::uint64_t walks = zarns::dbfs::StoreWalksForTest();
  for (auto _ : state)
    if (zarns::dbfs::CheckStoreFile(name) != 0) state.SkipWithError("refused");
  if (zarns::dbfs::StoreWalksForTest() != walks) state.SkipWithError("walked again");
  zarns::dbfs::SetStampMarginForTest(-1);
  std::filesystem::remove(std::string(name) + ".ok");
}

// The page checksum over 1 MiB of 2 KiB pages: the fast sum (0) and the
// byte-by-byte reference (1).
void StorePageSum(benchmark::State& state) {
  std::string pages(1 << 20, '\0');
  std::mt19937 rng(9);
  for (char& c : pages) c = char(rng());
  const auto* p = reinterpret_cast<const unsigned char*>(pages.data());
  auto sum = state.range(0) ? &zarns::dbfs::PageSumReference : &zarns::dbfs::PageSum;
  for (auto _ : state) {
    std::uint32_t all = 0;
    for (std::size_t at = 0; at < pages.size(); at += 2048) all += sum(p + at, 2048, 28);
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pages.size()));
  state.SetLabel(state.range(0) ? "byte by byte (reference)" : "fast");
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("StorePageSum", StorePageSum)->Arg(0)->Arg(1)->UseRealTime();
  const char* big = std::getenv("ZARNS_BENCH_1GIB");
  std::vector<std::int64_t> sizes = {64};
  if (big && std::strcmp(big, "1") == 0) sizes.push_back(1024);
  for (std::int64_t mib : sizes) {
    for (std::int64_t summed : {1, 0}) {
      benchmark::RegisterBenchmark("StoreSequentialRead", StoreSequentialRead)
          ->Args({mib, summed})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark("StoreCheck", StoreCheck)
          ->Args({mib, summed})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark("StoreVerifierAlone", StoreVerifierAlone)
        ->Args({mib, 0})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(mib > 64 ? 2 : 5)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("StoreStampMatches", StoreStampMatches)->Unit(benchmark::kMicrosecond)->UseRealTime();
  return true;
}();

}  // namespace
