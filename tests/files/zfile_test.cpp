// ZFile over plain files (the stores are not started here): whole reads, the
// "zre" wrapper at its size limits, Create and Write, copies, and the
// store-only ranged read.
#include "zarns/zfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "memmgr.h"
#include "platform/le_bytes.h"
#include "support/temp_dir.h"

using zarns::test::InTempDir;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;

namespace {

// The four little-endian bytes of v, used to build the "zre" header's key word.
std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  zarns::le::Store32(s.data(), v);
  return s;
}

// A wrapped file: "zre\0", the key word, and the payload with its first five
// words scrambled when the whole file holds at least 28 bytes.
std::string Wrap(const std::string& payload, std::uint32_t key) {
  std::string file = std::string("zre", 4) + Le32(key) + payload;
  // Offsets 8 to 24 are the payload's first five words. A 27-byte file carries only 19 payload
  // bytes, and none of them are scrambled, not even its four whole words.
  if (file.size() >= 28)
    for (size_t at = 8; at < 28; at += 4)
      zarns::le::Store32(&file[at], zarns::le::Load32(&file[at]) ^ key);
  return file;
}

// The bytes vary with position, so any word left scrambled or shifted shows up in the comparison.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + 3);
  return s;
}

std::string Bytes(const ZFile& f) { return std::string(static_cast<const char*>(f.GetBuffer()), f.GetSize()); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ZFileTest : public InTempDir {};

}  // namespace

// The wrapper is recognized only with all four signature bytes "zre\0" and a whole 8-byte header.
// Open then returns the payload without the header and reports IsEncrypt as 1; otherwise the file
// comes back exactly as it is on disk.
TEST_F(ZFileTest, PlainFilesAndTheZreWrapper) {
  const std::uint32_t key = 0xA5C3F00Fu;
  struct Case {
    const char* what;
    std::string file;
    std::string data;  // what Open must deliver
    int encrypt;
  } cases[] = {
      {"plain bytes", "abc", "abc", 0},
      {"header only", Wrap("", key), "", 1},
      {"27 bytes: not scrambled", std::string("zre", 4) + Le32(key) + Payload(19), Payload(19), 1},
      {"28 bytes: all 20 unscrambled", Wrap(Payload(20), key), Payload(20), 1},
      {"1000 bytes", Wrap(Payload(992), key), Payload(992), 1},
      {"fourth signature byte differs", std::string("zre\1", 4) + Le32(key) + Payload(30),
       std::string("zre\1", 4) + Le32(key) + Payload(30), 0},
      {"first byte differs", "Zre" + std::string(1, '\0') + Payload(30), "Zre" + std::string(1, '\0') + Payload(30),
       0},
      {"the three bytes zre", "zre", "zre", 0},
      {"signature without a whole header", std::string("zre\0ab", 6), std::string("zre\0ab", 6), 0},
  };
  for (const auto& c : cases) {
    dir.Write("f.bin", c.file);
    ZFile f;
    ASSERT_EQ(f.Open("f.bin"), 1) << c.what;
    EXPECT_EQ(Bytes(f), c.data) << c.what;
    EXPECT_EQ(f.IsEncrypt(), c.encrypt) << c.what;
    EXPECT_EQ(static_cast<const char*>(f.GetBuffer())[f.GetSize()], '\0') << c.what << ": zero byte after the data";
    // A ZFile converts to void* and yields the same pointer as GetBuffer.
    EXPECT_EQ(static_cast<void*>(f), f.GetBuffer());
  }
}

TEST_F(ZFileTest, FilesThatDoNotOpenLeaveTheObjectEmpty) {
  dir.Write("empty.bin", "");
  dir.Mkdir("folder");
  for (const char* path : {"empty.bin", "missing.bin", "folder", static_cast<const char*>(nullptr)}) {
    ZFile f;
    dir.Write("old.bin", "old data");
    ASSERT_EQ(f.Open("old.bin"), 1);
    memmgr::ResetStats();
    EXPECT_EQ(f.Open(path), 0) << (path ? path : "null");
    // The single free is the old buffer, released before the open fails.
    EXPECT_EQ(memmgr::GetStats().frees, 1u) << "the old data is released first";
    EXPECT_EQ(f.GetBuffer(), nullptr);
    EXPECT_EQ(f.GetSize(), 0u);
    EXPECT_EQ(f.IsEncrypt(), 0);
  }
}

TEST_F(ZFileTest, WindowsStylePathsFindTheFile) {
  dir.Write("data/Maps/a.MAP", "map bytes");
  ZFile f;
  // Backslashes and differing case are resolved against the files on disk.
  ASSERT_EQ(f.Open("Data\\maps\\A.map"), 1);
  EXPECT_EQ(Bytes(f), "map bytes");
}

TEST_F(ZFileTest, CreateThenWriteSavesExactlyTheBuffer) {
  ZFile f;
  ASSERT_EQ(f.Create(5), 1);
  std::memcpy(f.GetBuffer(), "hello", 5);
  EXPECT_EQ(f.GetSize(), 5u);
  EXPECT_EQ(f.IsEncrypt(), 0);
  ASSERT_EQ(f.Write("out.bin"), 1);
  EXPECT_EQ(ReadAll(dir / "out.bin"), "hello");

  dir.Write("sub/old.bin", "a much longer old content");
  ASSERT_EQ(f.Write("SUB\\old.bin"), 1) << "an existing file is found ignoring case and replaced";
  EXPECT_EQ(ReadAll(dir / "sub/old.bin"), "hello");

  ZFile empty;
  ASSERT_EQ(empty.Create(0), 1);
  // A zero-byte buffer still writes, creating an empty file.
  ASSERT_EQ(empty.Write("zero.bin"), 1);
  EXPECT_EQ(std::filesystem::file_size(dir / "zero.bin"), 0u);
}

TEST_F(ZFileTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  ZFile f;
  ASSERT_EQ(f.Create(3), 1);
  std::memcpy(f.GetBuffer(), "new", 3);
  // The directory stands where the file would go, so the write fails and the directory survives.
  dir.Mkdir("target/inner");  // a directory in the way: the final rename fails
  EXPECT_EQ(f.Write("target"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target/inner"));
  EXPECT_EQ(f.Write("no/such/folder/x.bin"), 0);
  int entries = 0;
  // Every entry other than target would be a temporary file left behind by one of the failed
  // writes.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() != "target";
  EXPECT_EQ(entries, 0) << "no temporary file is left behind";
}

TEST_F(ZFileTest, CreateRefusesSizesBeyond32BitsAndOutOfMemory) {
  ZFile f;
  ASSERT_EQ(f.Create(4), 1);
  // 0xFFFFFFFF is refused just like 2^40, and the refused Create drops the buffer from Create(4).
  EXPECT_EQ(f.Create(0xFFFFFFFFull), 0);
  EXPECT_EQ(f.GetBuffer(), nullptr);
  EXPECT_EQ(f.Create(1ull << 40), 0);
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    EXPECT_EQ(f.Create(16), 0);
  }
  EXPECT_EQ(f.GetBuffer(), nullptr);
  EXPECT_EQ(f.GetSize(), 0u);
}

TEST_F(ZFileTest, CopiesOwnTheirDataAndKeepTheUnwrappedView) {
  dir.Write("w.bin", Wrap(Payload(40), 7));
  ZFile a;
  ASSERT_EQ(a.Open("w.bin"), 1);
  {
    ZFile b(a);
    EXPECT_NE(b.GetBuffer(), a.GetBuffer());
    EXPECT_EQ(Bytes(b), Payload(40));
    EXPECT_EQ(b.IsEncrypt(), 1);
    // The copy keeps the payload view of the wrapped file, its trailing zero byte and its
    // IsEncrypt flag.
    EXPECT_EQ(static_cast<const char*>(b.GetBuffer())[40], '\0');
    ZFile c;
    ASSERT_EQ(c.Create(3), 1);
    c = a;
    EXPECT_EQ(Bytes(c), Payload(40));
    // Self-assignment must keep the data.
    c = c;
    EXPECT_EQ(Bytes(c), Payload(40));
  }
  EXPECT_EQ(Bytes(a), Payload(40)) << "destroying the copies leaves the original intact";
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    ZFile d(a);
    EXPECT_EQ(d.GetBuffer(), nullptr);
    EXPECT_EQ(d.GetSize(), 0u);
  }
  ZFile empty, e;
  // Assigning an empty object leaves the target without a buffer.
  e = empty;
  EXPECT_EQ(e.GetBuffer(), nullptr);
}

TEST_F(ZFileTest, ReadAndViewDirNeedTheStores) {
  dir.Write("plain.bin", "plain");
  ZFile f;
  char buffer[8] = {};
  EXPECT_EQ(f.Read("plain.bin", buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(buffer[0], 0);
  int calls = 0;
  // The callback is a capture-less lambda turned into a plain function pointer by unary +, so it
  // reaches the counter through a static rather than a capture.
  static int* counter;
  counter = &calls;
  // Without the stores started, neither Read nor ViewDir delivers anything: the buffer stays zero
  // and the callback never runs.
  ZDir().ViewDir("/", reinterpret_cast<void*>(+[](const char*) { ++*counter; }), nullptr);
  EXPECT_EQ(calls, 0);
}
