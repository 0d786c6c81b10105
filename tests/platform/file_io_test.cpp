#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file-size limit for the process, with SIGXFSZ ignored so that a write
// past it fails with EFBIG; both restored on scope exit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : oldHandler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit tight = old_;
    tight.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &tight);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

}  // namespace

TEST(FileIo, TempFileReplacesTheTargetOnlyWhenWhole) {
  const std::string fresh(5000, 'n');
  struct Case {
    const char* what;
    bool replaced;
    std::function<bool(fio::TempFile&, const std::string& path)> run;  // the Commit's result, or false
  } cases[] = {
      {"committed", true,
       [&](fio::TempFile& f, const std::string&) { return f.Write(fresh.data(), 3000) && f.Write(fresh.data(), 2000) && f.Commit(); }},
      {"discarded", false,
       [&](fio::TempFile& f, const std::string&) {
         f.Write(fresh.data(), fresh.size());
         f.Discard();
         return f.Commit();
       }},
      {"dropped by a new Open", false,
       [&](fio::TempFile& f, const std::string& path) {
         f.Write(fresh.data(), fresh.size());
         EXPECT_TRUE(f.Open(path + ".other"));
         return false;
       }},
      {"a write fails", false,
       [&](fio::TempFile& f, const std::string&) {
         fio::FailTempFileStepForTest(2);
         const bool first = f.Write(fresh.data(), 10);
         const bool second = f.Write(fresh.data(), 10);
         EXPECT_TRUE(first);
         EXPECT_FALSE(second);
         EXPECT_FALSE(f.Write(fresh.data(), 10)) << "a failure sticks";
         return f.Commit();
       }},
      {"a patch fails", false,
       [&](fio::TempFile& f, const std::string&) {
         fio::FailTempFileStepForTest(2);
         f.Write(fresh.data(), fresh.size());
         EXPECT_FALSE(f.WriteAt("x", 1, 0));
         return f.Commit();
       }},
      {"the close fails", false,
       [&](fio::TempFile& f, const std::string&) {
         f.Write(fresh.data(), fresh.size());
         fio::FailTempFileStepForTest(1);
         return f.Commit();
       }},
      {"the disk fills up", false,
       [&](fio::TempFile& f, const std::string&) {
         FileSizeLimit limit(4096);
         return f.Write(fresh.data(), fresh.size()) && f.Commit();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool existing : {true, false}) {
      TempDir t;
      const std::string path = t / "f.bin";
      if (existing) t.Write("f.bin", "old contents");
      {
        fio::TempFile f;
        ASSERT_TRUE(f.Open(path));
        EXPECT_TRUE(f.IsOpen());
        EXPECT_EQ(c.run(f, path), c.replaced);
        EXPECT_FALSE(fio::TempFileFailurePendingForTest());
        fio::FailTempFileStepForTest(0);
      }
      if (c.replaced) {
        EXPECT_EQ(Slurp(path), fresh);
        EXPECT_EQ(Names(t.path()), std::vector<std::string>{"f.bin"});
      } else if (existing) {
        EXPECT_EQ(Slurp(path), "old contents");
        EXPECT_EQ(Names(t.path()), std::vector<std::string>{"f.bin"}) << "no temporary file is left";
      } else {
        EXPECT_EQ(Names(t.path()), std::vector<std::string>{});
      }
    }
  }
}

TEST(FileIo, TempFileTargets) {
  TempDir t;
  t.Write("Data/Old.BIN", "old");
  t.Write("real.bin", "real");
  t.Mkdir("dir");
  ASSERT_EQ(::symlink("real.bin", (t / "link.bin").c_str()), 0);
  ASSERT_EQ(::symlink("made-through-link.bin", (t / "dangling.bin").c_str()), 0);
  // Bits no umask gives a new file, so only the carry-over can set them.
  ASSERT_EQ(::chmod((t / "Data/Old.BIN").c_str(), 0604), 0);

  // An existing file and a new file's folder are found ignoring case; the
  // old file's permission bits carry over.
  EXPECT_TRUE(fio::ReplaceFileContents(t / "data/old.bin", "new", 3));
  EXPECT_TRUE(fio::ReplaceFileContents(t / "DATA/added.bin", "add", 3));
  EXPECT_EQ(Names(t / "Data"), (std::vector<std::string>{"Old.BIN", "added.bin"}));
  EXPECT_EQ(Slurp(t / "Data/Old.BIN"), "new");
  struct stat st;
  ASSERT_EQ(::stat((t / "Data/Old.BIN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  // A link stays a link; the file it names is replaced, or made when the
  // link names a file that is not there yet.
  EXPECT_TRUE(fio::ReplaceFileContents(t / "link.bin", "through", 7));
  EXPECT_TRUE(std::filesystem::is_symlink(t / "link.bin"));
  EXPECT_EQ(Slurp(t / "real.bin"), "through");
  EXPECT_TRUE(fio::ReplaceFileContents(t / "dangling.bin", "made", 4));
  EXPECT_TRUE(std::filesystem::is_symlink(t / "dangling.bin"));
  EXPECT_EQ(Slurp(t / "made-through-link.bin"), "made");
  ASSERT_EQ(::unlink((t / "made-through-link.bin").c_str()), 0);
  ASSERT_EQ(::unlink((t / "dangling.bin").c_str()), 0);

  // A name as long as the file system takes: the temporary file's own name
  // stays short.
  const std::string longName(250, 'n');
  EXPECT_TRUE(fio::ReplaceFileContents(t / ("dir/" + longName), "long", 4));
  EXPECT_EQ(Slurp(t / ("dir/" + longName)), "long");
  ASSERT_EQ(::unlink((t / ("dir/" + longName)).c_str()), 0);

  // Directories and devices are never replaced, and nothing is made beside them.
  fio::TempFile f;
  errno = 0;
  EXPECT_FALSE(f.Open(t / "dir"));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(f.Open("/dev/null"));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(f.Commit());
  EXPECT_FALSE(fio::ReplaceFileContents(t / "no/such/folder/x", "x", 1));
  EXPECT_EQ(Names(t.path()), (std::vector<std::string>{"Data", "dir", "link.bin", "real.bin"}));
  EXPECT_TRUE(std::filesystem::is_empty(t / "dir"));
}
