#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace fio = zarns::fio;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;

TEST(FileIo, ResolvesPathsLikeWindows) {
  TempDir t;
  t.Write("Data/Image/Hero.TGA", "x");
  t.Write("data/image/hero.tga", "y");  // an exact match wins over a folded one
  t.Write("Maps/One.map", "z");
  ScopedCwd cwd(t.path());
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"data/image/hero.tga", "data/image/hero.tga"},
      {"Data\\Image\\Hero.TGA", "Data/Image/Hero.TGA"},
      {"maps\\one.MAP", "Maps/One.map"},
      {"MAPS/./ONE.map", "Maps/./One.map"},
      {"maps/missing.map", "maps/missing.map"},  // nothing found: converted text back
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fio::ResolvePath(c.in), c.out) << c.in;
  std::string abs = fio::ResolvePath(t.path() + "/MAPS/one.map");
  EXPECT_EQ(abs, t.path() + "/Maps/One.map");
}

TEST(FileIo, OpensRegularFilesOnly) {
  TempDir t;
  t.Write("f.bin", "abcdef");
  t.Mkdir("dir");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fio::OpenRegularFile(t / "dir"), -1);
  EXPECT_EQ(fio::OpenRegularFile(t / "fifo"), -1);  // and does not block
  EXPECT_EQ(fio::OpenRegularFile(t / "none"), -1);
  int fd = fio::OpenRegularFile(t / "F.BIN");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fio::FileSize(fd), 6);
  char buf[8] = {};
  EXPECT_TRUE(fio::ReadFullAt(fd, buf, 3, 2));
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_EQ(fio::ReadAt(fd, buf, 8, 4), 2);  // short only at the end
  EXPECT_FALSE(fio::ReadFullAt(fd, buf, 3, 4));
  EXPECT_TRUE(fio::ReadFull(fd, buf, 6));
  EXPECT_FALSE(fio::ReadFull(fd, buf, 1));
  EXPECT_EQ(fio::ReadAt(fd, buf, 4, 100), 0);
  fio::CloseFile(fd);
}

TEST(FileIo, WritesAndPatches) {
  TempDir t;
  int fd = fio::CreateFileForWrite((t / "out").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fio::WriteFull(fd, "0123456789", 10));
  EXPECT_TRUE(fio::WriteFullAt(fd, "AB", 2, 3));
  fio::CloseFile(fd);
  fd = fio::OpenRegularFile(t / "out");
  char buf[10];
  ASSERT_TRUE(fio::ReadFull(fd, buf, 10));
  EXPECT_EQ(std::string(buf, 10), "012AB56789");
  fio::CloseFile(fd);
  // Truncates an existing file.
  fd = fio::CreateFileForWrite((t / "out").c_str());
  EXPECT_EQ(fio::FileSize(fd), 0);
  fio::CloseFile(fd);
}

TEST(FileIo, ListsSortedWithKinds) {
  TempDir t;
  t.Write("b.txt", "12345");
  t.Write("B.txt", "1");
  t.Write("a/x", "");
  t.Mkdir("c");
  std::vector<fio::DirEntry> list;
  ASSERT_TRUE(fio::ListDir(t.path(), list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "B.txt");
  EXPECT_EQ(list[1].name, "a");
  EXPECT_TRUE(list[1].isDir);
  EXPECT_EQ(list[2].name, "b.txt");
  EXPECT_EQ(list[2].size, 5u);
  EXPECT_FALSE(list[2].isDir);
  EXPECT_EQ(list[3].name, "c");
  EXPECT_FALSE(fio::ListDir(t / "missing", list));
}

TEST(FileIo, WildcardMatchesLikeWindows) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README", true}, {"*.*", "a.b", true},   {"*", "", true},
      {"*.tga", "X.TGA", true}, {"*.tga", "a.tg", false}, {"*.tga", "a.tga.bak", false},
      {"a?c", "ABC", true},     {"a?c", "ac", false},    {"*a*b", "xxaxxb", true},
      {"*a*b", "xxaxxbc", false}, {"", "", true},        {"", "a", false},
      {"**", "abc", true},      {"?", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fio::WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(FileIo, AbsolutePathIsLexical) {
  TempDir t;
  ScopedCwd cwd(t.path());
  char real[4096];
  ASSERT_NE(::getcwd(real, sizeof real), nullptr);
  std::string base = real;
  EXPECT_EQ(fio::AbsolutePath("a/b/../c"), base + "/a/c");
  EXPECT_EQ(fio::AbsolutePath("a\\.\\b\\"), base + "/a/b");
  EXPECT_EQ(fio::AbsolutePath("/x/../../y"), "/y");
  EXPECT_EQ(fio::AbsolutePath("/"), "/");
}
