// LZSS coding beside zlib (levels 1 and 6) on game-like binary and text,
// ".vdf" member lookup and load, and packing and unpacking a tree of a few
// thousand files. Ratios are reported as counters (stored / original).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "files/pack_table.h"
#include "memmgr.h"
#include "tests/support/vdf_writer.h"
#include "files/lzss_reference.h"
#include "zarns/lzss.h"
#include "zarns/pak.h"
#include "zarns/vfile.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Sprite-like RGB565 rows: transparent runs, gradients and noise, plus
// little-endian record tables, as picture and map files hold them.
const Bytes& GameBinary() {
  // Built once on first use and kept for the process, so every benchmark that asks gets the same
  // bytes.
  static const Bytes data = [] {
    std::mt19937 rng(11);
    Bytes b;
    // 4u << 20 is 4194304 bytes; the loop stops after the first row that passes it, so the data is
    // slightly larger.
    while (b.size() < (4u << 20)) {
      // Row widths run 64 to 255 pixels.
      const int w = 64 + int(rng() % 192);
      std::uint16_t base = std::uint16_t(rng());
      for (int x = 0; x < w; ++x) {
        // The first and last fifth of each row are 0xF81F; for w = 100 that is x < 20 or x > 80,
        // and the rest is a ramp from base with 0 to 3 of noise.
        std::uint16_t px = (x < w / 5 || x > 4 * w / 5) ? 0xF81F : std::uint16_t(base + x * 33 + (rng() % 4));
        b.push_back(std::uint8_t(px));
        b.push_back(std::uint8_t(px >> 8));
      }
      // About one row in 8 is followed by 16 four-byte values below 4096, 64 bytes in
      // little-endian order.
      if (rng() % 8 == 0)
        for (int i = 0; i < 16; ++i) {
          std::uint32_t v = std::uint32_t(rng() % 4096);
          for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(v >> (8 * k)));
        }
    }
    return b;
  }();
  return data;
}

const Bytes& GameText() {
  static const Bytes data = [] {
    static const char* words[] = {"quest", "the", "of", "sword", "Quenvale", "npc_id=", "gold", "\r\n",
                                  "level", "shield", "map", "=", "1024", "dragon", ",", "potion"};
    std::mt19937 rng(12);
    std::string s;
    while (s.size() < (4u << 20)) {
      // Each pick is one of the 16 words followed by a space, so short words and separators repeat
      // heavily.
      s += words[rng() % 16];
      s += ' ';
    }
    return Bytes(s.begin(), s.end());
  }();
  return data;
}

// 0 selects the binary input; any other value selects the text.
const Bytes& Input(int which) { return which == 0 ? GameBinary() : GameText(); }

void LzssEncode(benchmark::State& state) {
  const Bytes& in = Input(int(state.range(0)));
  // Sized a little above the input so output that grows past the input still fits.
  Bytes out(in.size() * 9 / 8 + 16);
  lzss_coder c;
  lzss_init(&c, nullptr, nullptr);
  int n = 0;
  // n keeps the last coded length for the ratio; with 1 MiB coded from 4 MiB the counter reads
  // 0.25.
  for (auto _ : state) n = lzss_encode_stream(&c, in.data(), int(in.size()), out.data(), int(out.size()));
  lzss_release(&c);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
  state.counters["ratio"] = double(n) / double(in.size());
}

// The first encoder (the model the library's must match byte for byte),
// beside it for the speed-up.
void LzssEncodeReference(benchmark::State& state) {
  const Bytes& in = Input(int(state.range(0)));
  // The reference coder is created once, before the loop, so only Encode is timed.
  auto reference = std::make_unique<zarns::test::ReferenceLzss>();
  std::size_t n = 0;
  for (auto _ : state) n = reference->Encode(in.data(), in.size()).size();
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
  state.counters["ratio"] = double(n) / double(in.size());
}

void LzssDecode(benchmark::State& state) {
  const Bytes& in = Input(int(state.range(0)));
  Bytes coded(in.size() * 9 / 8 + 16), out(in.size());
  lzss_coder c;
  lzss_init(&c, nullptr, nullptr);
  // Coded once before the loop, so the iterations time decoding alone.
  const int n = lzss_encode_stream(&c, in.data(), int(in.size()), coded.data(), int(coded.size()));
  for (auto _ : state)
    benchmark::DoNotOptimize(lzss_decode_stream(&c, coded.data(), n, out.data(), int(out.size())));
  lzss_release(&c);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

void ZlibCompress(benchmark::State& state) {
  const Bytes& in = Input(int(state.range(0)));
  const int level = int(state.range(1));
  // compressBound gives the largest output compress2 can produce for this input length.
  Bytes out(compressBound(uLong(in.size())));
  uLongf n = 0;
  for (auto _ : state) {
    // compress2 overwrites n with the length it produced, so the capacity must be set again before
    // every call.
    n = uLongf(out.size());
    compress2(out.data(), &n, in.data(), uLong(in.size()), level);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
  state.counters["ratio"] = double(n) / double(in.size());
}

void ZlibUncompress(benchmark::State& state) {
  const Bytes& in = Input(int(state.range(0)));
  const int level = int(state.range(1));
  Bytes coded(compressBound(uLong(in.size()))), out(in.size());
  uLongf n = uLongf(coded.size());
  compress2(coded.data(), &n, in.data(), uLong(in.size()), level);
  for (auto _ : state) {
    // uncompress likewise takes the capacity in m and writes back the length it produced.
    uLongf m = uLongf(out.size());
    uncompress(out.data(), &m, coded.data(), n);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

// A folder with a pack of 2000 members and a tree of 3000 small files.
struct Fixture {
  std::string dir;
  std::vector<std::string> members;
  Fixture() {
    char tmpl[] = "/tmp/zarns-bench-XXXXXX";
    // mkdtemp fills in the template in place; dir keeps the resulting name.
    dir = ::mkdtemp(tmpl);
    std::mt19937 rng(3);
    std::vector<zarns::test::VdfMember> list;
    for (int i = 0; i < 2000; ++i) {
      members.push_back("data/img/sprite" + std::to_string(i) + ".tga");
      // Each member holds 2000 to 7999 copies of one letter, the letter cycling through the
      // alphabet by index.
      list.push_back(zarns::test::Member(members.back(), std::string(2000 + rng() % 6000, char('a' + i % 26))));
    }
    // VdfImage turns the member list into the bytes of one pack file.
    std::ofstream(dir + "/data.vdf", std::ios::binary) << zarns::test::VdfImage(list);
    for (int i = 0; i < 3000; ++i) {
      // File i goes into subfolder d(i % 30), 100 files per subfolder.
      std::string sub = dir + "/tree/d" + std::to_string(i % 30);
      std::filesystem::create_directories(sub);
      std::string body(500 + rng() % 3000, '\0');
      // Each byte repeats for 7 positions and the pattern cycles every 350 bytes, so the bodies
      // compress well.
      for (size_t k = 0; k < body.size(); ++k) body[k] = char((k / 7 + i) % 50 + 'A');
      std::ofstream(sub + "/f" + std::to_string(i) + ".dat", std::ios::binary) << body;
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Sends the packer's progress lines to /dev/null for a scope.
class QuietStdout {
 public:
  QuietStdout() {
    // Flushing first sends output already buffered to the real stdout before fd 1 is redirected;
    // saved_ keeps a duplicate to restore later.
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If /dev/null cannot be opened, fd 1 is left as it was.
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  }
  ~QuietStdout() {
    // Flushing here sends text written during the scope to /dev/null before fd 1 is restored.
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  // Copies are deleted so no two objects restore and close the same saved_ descriptor.
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// Built on first use and removed at program exit by its destructor.
Fixture& Files() {
  static Fixture f;
  return f;
}

void PackLookupAndLoad(benchmark::State& state) {
  Fixture& f = Files();
  const auto cwd = std::filesystem::current_path();
  // The pack is opened by a relative name, so the working folder moves to the fixture first and is
  // restored at the end.
  std::filesystem::current_path(f.dir);
  VFile::OpenDataFile("data.vdf");
  size_t i = 0;
  for (auto _ : state) {
    VFile v;
    // Members are taken round-robin, so successive lookups hit different names.
    benchmark::DoNotOptimize(v.Load("%s", f.members[i++ % f.members.size()].c_str()));
  }
  // Pairs with OpenDataFile so later benchmarks do not find the pack still open.
  ClosePackTable();
  std::filesystem::current_path(cwd);
}

void PakPackTree(benchmark::State& state) {
  Fixture& f = Files();
  const std::string tree = f.dir + "/tree", out = f.dir + "/tree.pak";
  QuietStdout quiet;
  // Each iteration packs the whole tree again, overwriting tree.pak; registration fixes this at 3
  // iterations.
  for (auto _ : state) benchmark::DoNotOptimize(fm_pack(tree.c_str(), out.c_str()));
}

void PakUnpackTree(benchmark::State& state) {
  Fixture& f = Files();
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(f.dir);
  {
    QuietStdout quiet;
    // Packed once before timing, in its own scope so the redirection of stdout ends before the
    // loop.
    fm_pack("tree", "tree.pak");
  }
  for (auto _ : state) {
    // Every tenth file, 300 in all, the count reported as items.
    for (int i = 0; i < 3000; i += 10) {
      std::string p = "tree/d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".dat";
      void* out = nullptr;
      fm_unpack(p.c_str(), &out, nullptr, nullptr);
      // Each unpacked buffer is released with MemFree before the next one.
      MemFree(out);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 300);
  std::filesystem::current_path(cwd);
}

}  // namespace

BENCHMARK(LzssEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LzssEncodeReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LzssDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibCompress)->Args({0, 1})->Args({0, 6})->Args({1, 1})->Args({1, 6})->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibUncompress)->Args({0, 1})->Args({0, 6})->Args({1, 1})->Args({1, 6})->Unit(benchmark::kMillisecond);
BENCHMARK(PackLookupAndLoad);
BENCHMARK(PakPackTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PakUnpackTree)->Unit(benchmark::kMillisecond);
