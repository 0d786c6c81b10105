/*
 * Exercises CBrowseDir and CStatDir by walking small trees built in a temporary folder. Recorder
 * overrides the two callbacks and writes each one as a line, "F path" or "D path < parent", so a
 * whole walk can be compared in order with an expected list. SetStartDir comes first: it stores
 * the canonical start folder with one trailing '/', and every reported path in the expectations is
 * built on that string. The tests cover pattern and skip rules, stopping from OnFile, CStatDir's
 * ordered map and folder count, and folders that cannot be read or that link back into the tree.
 */
#include "zarns/dirwalk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

using zarns::test::ScopedCwd;
using zarns::test::TempDir;

namespace {

// Records every call as text.
class Recorder : public CBrowseDir {
 public:
  std::vector<std::string> calls;
  // Because OnFile compares stopAfter with the number of file calls so far, the default of -1
  // never stops the walk.
  int stopAfter = -1;  // OnFile returns false on this call (0 = first)

 protected:
  // The count of file calls is calls.size() minus the directory lines; with stopAfter = 0 the
  // first file makes it 1, 1 <= 0 fails, and the walk is told to stop.
  bool OnFile(const char* path) override {
    calls.push_back(std::string("F ") + path);
    return stopAfter < 0 || int(calls.size()) - dirs_ <= stopAfter;
  }
  // A start folder has no parent, so it is printed as "null"; dirs_ is counted here so that OnFile
  // can leave directory lines out of its count.
  void OnDir(const char* path, const char* parent) override {
    ++dirs_;
    calls.push_back(std::string("D ") + path + " < " + (parent ? parent : "null"));
  }

 private:
  int dirs_ = 0;
};

// The expected strings use the resolved path because GetStartDir returns the canonical folder, not
// the spelling passed in.
std::string Real(const std::string& p) { return std::filesystem::canonical(p).string(); }

}  // namespace

TEST(DirWalk, CallOrderPatternAndSvn) {
  TempDir t;
  t.Write("top/b.tga", "");
  t.Write("top/a.TGA", "");
  t.Write("top/notes.txt", "");
  t.Write("top/s/c.tga", "");
  t.Write("top/.svn/x.tga", "");
  t.Write("top/.SVN/y.tga", "");
  t.Mkdir("top/d.tga");  // a directory matching the pattern is not a file
  Recorder r;
  ASSERT_TRUE(r.SetStartDir((t / "top").c_str()));
  const std::string s = Real(t / "top") + "/";
  EXPECT_STREQ(r.GetStartDir(), s.c_str());
  ASSERT_TRUE(r.Walk("*.tga"));
  // The expected list shows the start folder first, then its matching files with the pattern
  // matched regardless of case (a.TGA), then each subfolder followed by its own contents. ".svn"
  // is left out while ".SVN" is walked, notes.txt does not match, and d.tga is reported only as a
  // folder.
  std::vector<std::string> want = {
      "D " + s + " < null",
      "F " + s + "a.TGA",
      "F " + s + "b.tga",
      "D " + s + ".SVN/ < " + s,
      "F " + s + ".SVN/y.tga",
      "D " + s + "d.tga/ < " + s,
      "D " + s + "s/ < " + s,
      "F " + s + "s/c.tga",
  };
  EXPECT_EQ(r.calls, want);

  // A trailing separator is kept single; "*.*" takes every file.
  Recorder all;
  ASSERT_TRUE(all.SetStartDir((t / "top/s/").c_str()));
  EXPECT_STREQ(all.GetStartDir(), (s + "s/").c_str());
  ASSERT_TRUE(all.Walk("*.*"));
  // The folder s holds only c.tga, so the two calls are its own folder line and that one file.
  EXPECT_EQ(all.calls.size(), 2u);
  // A regular file and a missing path are both refused as start folders.
  EXPECT_FALSE(all.SetStartDir((t / "top/b.tga").c_str()));
  EXPECT_FALSE(all.SetStartDir((t / "none").c_str()));
}

TEST(DirWalk, FalseFromOnFileStopsEveryLevel) {
  TempDir t;
  t.Write("r/a/deep/1.tga", "");
  t.Write("r/a/deep/2.tga", "");
  t.Write("r/b/3.tga", "");
  Recorder r;
  r.stopAfter = 0;
  ASSERT_TRUE(r.SetStartDir((t / "r").c_str()));
  // Walk passes OnFile's false back up to its caller; the checks below show that the rejected file
  // is the last call, so b/3.tga and deep/2.tga are never reached.
  EXPECT_FALSE(r.Walk("*"));
  ASSERT_FALSE(r.calls.empty());
  EXPECT_EQ(r.calls.back().substr(0, 2), "F ");
  EXPECT_NE(r.calls.back().find("deep/1.tga"), std::string::npos);
}

TEST(DirWalk, StatDirOrdersLikeWindowsAndCounts) {
  TempDir t;
  t.Write("r/walk/1.tga", "");
  t.Write("r/walk2/2.tga", "");
  t.Write("r/B.tga", "");
  t.Write("r/a.tga", "");
  t.Mkdir("r/empty");
  CStatDir st;
  ASSERT_TRUE(st.SetStartDir((t / "r").c_str()));
  ASSERT_TRUE(st.Walk("*.tga"));
  const std::string s = Real(t / "r") + "/";
  std::vector<std::string> got;
  // Paths() iterates in BackslashPathLess order, and each tag stays 0 for files found by a walk.
  for (const auto& [path, tag] : st.Paths()) {
    got.push_back(path.substr(s.size()));
    EXPECT_EQ(tag, 0);
  }
  // Plain byte order would put "walk/" first because '/' (0x2F) sorts below '2' (0x32). The
  // expected order puts "walk2/2.tga" before "walk/1.tga", which follows if '/' is compared as
  // '\\' (0x5C). "B.tga" comes before "a.tga" because uppercase bytes sort lower.
  std::vector<std::string> want = {"B.tga", "a.tga", "walk2/2.tga", "walk/1.tga"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(st.GetDirCount(), 3);
  // A second walk adds to the same map and count.
  ASSERT_TRUE(st.Walk("*.tga"));
  EXPECT_EQ(st.Paths().size(), 4u);
  EXPECT_EQ(st.GetDirCount(), 7);

  CStatDir empty;
  ASSERT_TRUE(empty.SetStartDir((t / "r/empty").c_str()));
  ASSERT_TRUE(empty.Walk("*.tga"));
  EXPECT_TRUE(empty.Paths().empty());
  // A start folder with nothing inside counts no folders.
  EXPECT_EQ(empty.GetDirCount(), 0);

  BackslashPathLess less;
  // The comparison tells '/' and '\\' apart: the two strings are not equivalent keys.
  EXPECT_TRUE(less("a/b", "a\\b") != less("a\\b", "a/b"));  // distinct, ordered one way
}

TEST(DirWalk, UnreadableDirsAndLinkLoopsEndAndCwdStays) {
  TempDir t;
  t.Write("r/locked/secret.tga", "");
  t.Write("r/open/x.tga", "");
  // Both links lead back into the tree, so following them without a check would never end.
  ASSERT_EQ(::symlink("..", (t / "r/open/up").c_str()), 0);
  ASSERT_EQ(::symlink(".", (t / "r/self").c_str()), 0);
  ASSERT_EQ(::chmod((t / "r/locked").c_str(), 0), 0);
  // The child started below drops to an unprivileged user, and it needs to be able to enter the
  // temporary folder.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  ScopedCwd cwd(t.path());
  const std::string s = Real(t / "r") + "/";

  // The walk itself; true when it reported exactly open/x.tga and left the
  // working directory alone.
  auto walk = [&]() {
    const auto before = std::filesystem::current_path();
    Recorder r;
    if (!r.SetStartDir("r") || !r.Walk("*")) return false;
    std::vector<std::string> files;
    for (const auto& c : r.calls)
      if (c[0] == 'F') files.push_back(c.substr(2 + s.size()));
    return std::filesystem::current_path() == before && files == std::vector<std::string>{"open/x.tga"};
  };
  // Root can read the mode-0 folder, so the walk runs in a forked child that switches to an
  // unprivileged user.
  if (::geteuid() != 0) {
    EXPECT_TRUE(walk());
  } else {
    // root reads any folder: walk as an unprivileged user in a child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is set before the user, because once the user ID has been dropped, setgid is no
      // longer permitted. Exit code 3 means the privileges could not be dropped, and 1 means the
      // walk check failed.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(walk() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ::chmod((t / "r/locked").c_str(), 0755);
}
