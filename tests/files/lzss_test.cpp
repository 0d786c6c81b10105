#include "zarns/lzss.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "memmgr.h"
#include "files/lzss_reference.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(std::uint8_t(x));
  return b;
}
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The store's instance allocates elsewhere; the stream must not care.
LzssAllocator MallocAllocator() {
  return LzssAllocator{[](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); }};
}

struct Coder {
  lzss_coder c;
  explicit Coder(LzssAllocator a = LzssHostAllocator()) { EXPECT_EQ(lzss_init(&c, nullptr, nullptr, a), 1); }
  ~Coder() { lzss_release(&c); }
};

Bytes Encode(const Bytes& in, LzssAllocator a = LzssHostAllocator()) {
  Coder k(a);
  Bytes out(in.size() * 9 / 8 + 16);
  int n = lzss_encode_stream(&k.c, in.data(), int(in.size()), out.data(), int(out.size()));
  EXPECT_GE(n, 0);
  out.resize(size_t(std::max(n, 0)));
  return out;
}

Bytes Decode(const Bytes& in, size_t cap, LzssAllocator a = LzssHostAllocator()) {
  Coder k(a);
  Bytes out(cap);
  int n = lzss_decode_stream(&k.c, in.data(), int(in.size()), out.data(), int(out.size()));
  EXPECT_GE(n, 0);
  out.resize(size_t(std::max(n, 0)));
  return out;
}

Bytes Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = std::uint8_t(rng());
  return b;
}

Bytes Text(size_t n) {
  static const char* words[] = {"sword ", "of ", "the ", "Quenvale ", "knight\n", "mana ", "42 "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return S(s);
}

}  // namespace

TEST(Lzss, ExactEncodings) {
  struct Case {
    Bytes in;
    Bytes out;
  } cases[] = {
      {{}, {}},
      {S("A"), B({0x01, 0x41})},
      {S("abc"), B({0x07, 0x61, 0x62, 0x63})},
      {S(std::string(18, ' ')), B({0x00, 0xDC, 0xFF})},
      {S("   "), B({0x00, 0xDC, 0xF0})},  // reproducible: the look-ahead starts as spaces
      {S("abcdefgh"), B({0xFF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68})},
      {S("abcdefghi"), B({0xFF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x01, 0x69})},
      {S(std::string(30, 'a')), B({0x01, 0x61, 0xEE, 0xFF, 0xFA, 0xF8})},
      {S("Hello, Hello, Hello, Hello!"),
       B({0xBF, 0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x2C, 0xED, 0xFF, 0x6C, 0x03, 0x6F, 0x21})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.out) << std::string(c.in.begin(), c.in.end());
    EXPECT_EQ(Decode(c.out, c.in.size() + 8), c.in);
  }
}

TEST(Lzss, RoundTripsAcrossSizesKindsAndInstances) {
  const size_t sizes[] = {0, 1, 17, 18, 19, 35, 4095, 4096, 4097, 100000};
  for (size_t n : sizes) {
    std::vector<Bytes> inputs = {Random(n, unsigned(n)), Bytes(n, 0x5A), Text(n)};
    Bytes ramp(n);
    for (size_t i = 0; i < n; ++i) ramp[i] = std::uint8_t(i);  // long monotonic runs
    inputs.push_back(ramp);
    for (const Bytes& in : inputs) {
      Bytes coded = Encode(in);
      EXPECT_EQ(Decode(coded, n + 1), in) << n;
      EXPECT_EQ(Decode(coded, n + 1, MallocAllocator()), in) << n;
      EXPECT_EQ(Encode(in, MallocAllocator()), coded) << n;
      EXPECT_LE(coded.size(), LzssMaxExpansion(coded.size()));
      EXPECT_LE(in.size(), LzssMaxExpansion(coded.size()));
    }
  }
}

TEST(Lzss, ReusedCoderStartsEveryRunAfresh) {
  Coder k;
  Bytes a = Random(5000, 1), b = S("abc");
  Bytes out(6000);
  ASSERT_GT(lzss_encode_stream(&k.c, a.data(), int(a.size()), out.data(), int(out.size())), 0);
  int n = lzss_encode_stream(&k.c, b.data(), int(b.size()), out.data(), int(out.size()));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), B({0x07, 0x61, 0x62, 0x63}));
}

TEST(Lzss, FileModesMatchMemoryMode) {
  Bytes in = Text(20000);
  Bytes coded = Encode(in);

  std::FILE* src = std::tmpfile();
  std::FILE* dst = std::tmpfile();
  ASSERT_TRUE(src && dst);
  std::fwrite(in.data(), 1, in.size(), src);
  std::fwrite("tail", 1, 4, src);  // bytes past the limit are not read
  std::rewind(src);
  lzss_coder c;
  ASSERT_EQ(lzss_init(&c, src, dst), 1);
  EXPECT_EQ(lzss_encode_stream(&c, nullptr, int(in.size()), nullptr, 0), int(coded.size()));
  lzss_release(&c);
  std::rewind(dst);
  Bytes fileCoded(coded.size() + 8);
  EXPECT_EQ(std::fread(fileCoded.data(), 1, fileCoded.size(), dst), coded.size());
  fileCoded.resize(coded.size());
  EXPECT_EQ(fileCoded, coded);

  // Decode from a file to memory, once limited and once to the end (-1).
  std::rewind(dst);
  ASSERT_EQ(lzss_init(&c, dst, nullptr), 1);
  Bytes out(in.size());
  EXPECT_EQ(lzss_decode_stream(&c, nullptr, -1, out.data(), int(out.size())), int(in.size()));
  EXPECT_EQ(out, in);
  std::rewind(dst);
  int partial = lzss_decode_stream(&c, nullptr, 100, out.data(), int(out.size()));
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, int(in.size()));
  lzss_release(&c);
  std::fclose(src);
  std::fclose(dst);
}

TEST(Lzss, OverflowCountsButNeverWritesPastCapacity) {
  Bytes in = Random(1000, 3);
  Bytes out(100 + 16, 0xCC);
  Coder k;
  EXPECT_EQ(lzss_encode_stream(&k.c, in.data(), int(in.size()), out.data(), 100), -1);
  for (size_t i = 100; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << i;
  Bytes coded = Encode(in);
  Bytes small(50 + 16, 0xCC);
  EXPECT_EQ(lzss_decode_stream(&k.c, coded.data(), int(coded.size()), small.data(), 50), -1);
  for (size_t i = 50; i < small.size(); ++i) ASSERT_EQ(small[i], 0xCC) << i;
  // A negative capacity is exceeded by any output, even by none.
  Bytes untouched(64, 0xCC);
  for (int cap : {-1, -100, INT32_MIN}) {
    EXPECT_EQ(lzss_encode_stream(&k.c, in.data(), int(in.size()), untouched.data(), cap), -1) << cap;
    EXPECT_EQ(lzss_encode_stream(&k.c, in.data(), 0, untouched.data(), cap), -1) << cap;
    EXPECT_EQ(lzss_decode_stream(&k.c, coded.data(), int(coded.size()), untouched.data(), cap), -1) << cap;
  }
  EXPECT_EQ(untouched, Bytes(64, 0xCC));
}

TEST(Lzss, DamagedAndHostileStreams) {
  Bytes in = S("abcdefghijabcdefghijabcdefghij");
  Bytes coded = Encode(in);
  // Cut after the second flag byte, and in the middle of a reference.
  Bytes afterFlag(coded.begin(), coded.begin() + 10);
  EXPECT_EQ(Decode(afterFlag, 100), Bytes(in.begin(), in.begin() + 8));
  ASSERT_EQ(coded[9] & 0x04, 0);  // third item of the second group is a reference
  Bytes halfRef(coded.begin(), coded.begin() + 13);
  EXPECT_EQ(Decode(halfRef, 100), Bytes(in.begin(), in.begin() + 10));

  // A reference to positions not yet written reads spaces, never old memory.
  EXPECT_EQ(Decode(B({0x00, 0xEE, 0xFF}), 100), Bytes(18, ' '));

  // A negative memory length reads nothing.
  Coder k;
  Bytes out(16, 0xCC);
  EXPECT_EQ(lzss_decode_stream(&k.c, coded.data(), -5, out.data(), 16), 0);
  EXPECT_EQ(lzss_encode_stream(&k.c, in.data(), -1, out.data(), 16), 0);
  EXPECT_EQ(out, Bytes(16, 0xCC));
}

TEST(Lzss, InitFailureReleasesWhatItTook) {
  for (uint64_t nth = 1; nth <= 3; ++nth) {  // ring, tree links, parents
    memmgr::FailureScope scope;
    memmgr::ResetStats();
    memmgr::FailNth(nth);
    lzss_coder c;
    EXPECT_EQ(lzss_init(&c, nullptr, nullptr), 0) << nth;
    auto st = memmgr::GetStats();
    EXPECT_EQ(st.allocations, st.frees) << nth;
    EXPECT_EQ(lzss_encode_stream(&c, "abc", 3, nullptr, 0), -1);
    lzss_release(&c);
  }
}

namespace {

// Inputs of every kind the coder meets: incompressible, text, picture rows
// with key runs and record tables, long runs and short periods, every
// length up to a few groups, and every file of the fuzz corpus.
std::vector<std::pair<std::string, Bytes>> EncoderInputs() {
  std::vector<std::pair<std::string, Bytes>> in;
  in.push_back({"random", Random(1 << 20, 3)});
  in.push_back({"text", Text(1 << 20)});
  std::mt19937 rng(5);
  std::string prose;
  while (prose.size() < (1u << 20)) {
    prose += "The knight " + std::to_string(rng() % 1000) + " rode to ";
    prose += (rng() % 3 == 0) ? "Quenvale" : (rng() % 2 ? "the northern keep" : "a village");
    prose += (rng() % 5 == 0) ? ".\r\n" : ", ";
  }
  in.push_back({"prose", S(prose)});
  Bytes rows;
  while (rows.size() < (1u << 20)) {
    const int w = 40 + int(rng() % 200);
    const std::uint16_t base = std::uint16_t(rng());
    for (int x = 0; x < w; ++x) {
      const std::uint16_t px = (x < w / 4 || x > 3 * w / 4) ? 0xF81F : std::uint16_t(base + x * 17 + rng() % 3);
      rows.push_back(std::uint8_t(px));
      rows.push_back(std::uint8_t(px >> 8));
    }
  }
  in.push_back({"picture rows", rows});
  in.push_back({"zeros", Bytes(100000, 0)});
  Bytes period(50000);
  for (size_t i = 0; i < period.size(); ++i) period[i] = std::uint8_t("abc"[i % 3]);
  in.push_back({"period 3", period});
  Bytes cycle(70000);
  for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = std::uint8_t(i);
  in.push_back({"byte cycle", cycle});
  // Many equal-length ties: a few shared starts, each followed by one of a
  // few different bytes, so most searches meet several nodes with the same
  // common length; and matches of the full length at many distances.
  Bytes ties;
  const std::string starts[] = {"ab", "abc", "quest", "npc_id=12", "0123456789abcdef", "0123456789abcdefg"};
  while (ties.size() < (1u << 19)) {
    const std::string& start = starts[rng() % 6];
    ties.insert(ties.end(), start.begin(), start.end());
    ties.push_back(std::uint8_t("xyz"[rng() % 3]));
  }
  in.push_back({"ties", ties});
  // Periods around the window: the same strings return exactly as they leave
  // it, across the ring's end and its mirror, several times over.
  for (size_t period : {17u, 18u, 19u, 4077u, 4078u, 4095u, 4096u, 4097u, 4113u}) {
    const Bytes unit = Random(period, unsigned(period));
    Bytes b;
    while (b.size() < 5 * 4096 + 123) b.insert(b.end(), unit.begin(), unit.end());
    in.push_back({"period " + std::to_string(period), b});
  }
  for (size_t n = 0; n <= 80; ++n) {
    in.push_back({"random " + std::to_string(n), Random(n, unsigned(n))});
    in.push_back({"spaces " + std::to_string(n), Bytes(n, ' ')});
  }
  for (const auto& dir : std::filesystem::recursive_directory_iterator(ZARNS_FUZZ_CORPUS)) {
    if (!dir.is_regular_file()) continue;
    std::ifstream f(dir.path(), std::ios::binary);
    in.push_back({dir.path().string(), Bytes(std::istreambuf_iterator<char>(f), {})});
  }
  return in;
}

// The encoder writes exactly what the first encoder wrote, for every input.
TEST(Lzss, EncoderMatchesTheFirstEncoderByteForByte) {
  zarns::test::ReferenceLzss reference;
  size_t corpus = 0;
  for (const auto& [name, in] : EncoderInputs()) {
    corpus += name.find("corpus") != std::string::npos;
    const Bytes want = reference.Encode(in.data(), in.size());
    ASSERT_EQ(Encode(in), want) << name << " (" << in.size() << " bytes)";
  }
  EXPECT_GT(corpus, 0u);
}

// Varied inputs drawn with a fixed seed, all through one coder: small
// alphabets (long matches, many ties), words, blocks repeated with a few
// bytes changed, pixel rows and noise, mixed within one input and of sizes
// from nothing to several windows.
TEST(Lzss, EncoderMatchesTheFirstEncoderOnRandomizedInputs) {
  zarns::test::ReferenceLzss reference;
  Coder k;
  std::mt19937 rng(2026);
  auto below = [&rng](unsigned n) { return unsigned(rng() % n); };
  for (int run = 0; run < 400; ++run) {
    const size_t size = below(8) == 0 ? below(40000) : below(3) == 0 ? below(300) : below(9000);
    Bytes in;
    while (in.size() < size) {
      const size_t piece = 1 + below(below(2) ? 64 : 3000);
      switch (below(5)) {
        case 0: {  // a small alphabet
          const unsigned letters = 1 + below(4);
          for (size_t i = 0; i < piece; ++i) in.push_back(std::uint8_t('a' + below(letters)));
          break;
        }
        case 1: {  // words
          static const char* words[] = {"the ", "of ", "sword ", "swords ", "swordsman ", "\r\n", "=", "10"};
          for (const size_t end = in.size() + piece; in.size() < end;) {
            const char* w = words[below(8)];
            in.insert(in.end(), w, w + std::strlen(w));
          }
          break;
        }
        case 2: {  // an earlier stretch again, a few bytes changed
          if (in.empty()) break;
          const size_t from = below(unsigned(in.size())), n = std::min(piece, in.size() - from);
          for (size_t i = 0; i < n; ++i) in.push_back(below(40) == 0 ? std::uint8_t(rng()) : in[from + i]);
          break;
        }
        case 3: {  // 16-bit pixels: key colour and a ramp
          const std::uint16_t base = std::uint16_t(rng());
          for (size_t x = 0; x < piece; ++x) {
            const std::uint16_t px = below(3) == 0 ? 0xF81F : std::uint16_t(base + x * 9);
            in.push_back(std::uint8_t(px));
            in.push_back(std::uint8_t(px >> 8));
          }
          break;
        }
        default:
          for (size_t i = 0; i < piece; ++i) in.push_back(std::uint8_t(rng()));
      }
    }
    in.resize(size);
    Bytes out(in.size() * 9 / 8 + 16);
    const int n = lzss_encode_stream(&k.c, in.data(), int(in.size()), out.data(), int(out.size()));
    ASSERT_GE(n, 0);
    out.resize(size_t(n));
    ASSERT_EQ(out, reference.Encode(in.data(), in.size())) << "run " << run << " (" << size << " bytes)";
  }
}

// The encoder takes a table on its first run that is not short; without it
// (no memory) it writes the same, and takes it on a later run.
TEST(Lzss, EncoderWithoutItsTableWritesTheSame) {
  const Bytes in = Text(50000);
  zarns::test::ReferenceLzss reference;
  const Bytes want = reference.Encode(in.data(), in.size());
  memmgr::FailureScope scope;
  memmgr::ResetStats();
  {
    Coder k;
    Bytes out(in.size() * 9 / 8 + 16);
    memmgr::FailNth(1);
    int n = lzss_encode_stream(&k.c, in.data(), int(in.size()), out.data(), int(out.size()));
    EXPECT_EQ(memmgr::GetStats().failures, 1u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + std::max(n, 0)), want);
    memmgr::ClearFailures();
    n = lzss_encode_stream(&k.c, in.data(), int(in.size()), out.data(), int(out.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + std::max(n, 0)), want);
  }
  const auto st = memmgr::GetStats();
  EXPECT_EQ(st.allocations, st.frees);
  EXPECT_EQ(st.allocations, 4u);  // ring, tree links, parents, then the table
  // A short input does not take it.
  memmgr::ResetStats();
  const Bytes shortIn = S("a short record, a short record");
  EXPECT_EQ(Encode(shortIn), reference.Encode(shortIn.data(), shortIn.size()));
  EXPECT_EQ(memmgr::GetStats().allocations, 3u);
}

}  // namespace
