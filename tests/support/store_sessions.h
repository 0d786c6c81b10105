// A store writer's session folders, seen from a test: the folders named as
// a session's is (".zarns-store-" and six letters or digits) in the working
// folder, one planted as a killed writer leaves it, one left by a writer
// killed between its commit's two exchanges, whether anything is at a name,
// and small stores of one file.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/dbfs_fixture.h"
#include "support/store_steps.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"

namespace zarns::test {

constexpr char kSessionMark[] = "zarns file store writer session, version 1\n";

// Session-named folders in the working folder, whatever they hold, sorted.
inline std::vector<std::string> SessionFolders() {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    const std::string name = e.path().filename().string();
    if (name.size() != 19 || name.rfind(".zarns-store-", 0) != 0 || !e.is_directory()) continue;
    if (std::all_of(name.begin() + 13, name.end(), [](char c) { return std::isdigit(c) || std::islower(c); }))
      found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Something (a file, a folder, a link) is at path; a link is not followed.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder named as a session's, made as a writer makes its own: this
// user's, closed to everyone else (0700). Its path.
inline std::string MakeSessionFolder(const TempDir& dir, const std::string& name) {
  const std::string path = dir.Mkdir(name);
  ::chmod(path.c_str(), 0700);
  return path;
}

// A dead session's folder as a writer killed in its session leaves it:
// marked, with a copy. Its name: ".zarns-store-p" and n in five digits.
inline void PlantDeadSession(const TempDir& dir, int n) {
  char name[32];
  std::snprintf(name, sizeof name, ".zarns-store-p%05d", n);
  MakeSessionFolder(dir, name);
  dir.Write(std::string(name) + "/zarns-session", kSessionMark);
  dir.Write(std::string(name) + "/s", "a dead session's copy");
}

// As `cp from to` does it: to's own file, from's bytes, and a modification
// time of its own: a second past the old one (a coarse file system clock
// could otherwise give the write the old time), or (sameSecond) within the
// old one's second, its nanoseconds other, as a quick write on a fine clock.
inline void CopyOver(const std::string& from, const std::string& to, bool sameSecond = false) {
  struct stat st;
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  const std::string bytes = ReadFile(from);
  std::ofstream(to, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  const timespec mtime = sameSecond ? timespec{st.st_mtim.tv_sec, (st.st_mtim.tv_nsec + 500'000'000) % 1'000'000'000}
                                    : timespec{st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec};
  const timespec times[2] = {st.st_atim, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

// A store holding the file "f".
inline void MakeStoreWithFile(const std::string& name, const std::string& content) {
  WritableStore s(name.c_str(), 0);
  ASSERT_EQ(s.result(), 0) << name;
  ASSERT_EQ(s.Write("f", content), 0);
}

// A fresh start for a round of a test: no session folders, "client.dbfs"
// holding "f" = "old", and an update "client.dbfs.new" holding "update".
inline void StoreAndUpdate() {
  for (const std::string& folder : SessionFolders()) std::filesystem::remove_all(folder);
  std::remove("client.dbfs");
  MakeStoreWithFile("client.dbfs", "old");
  MakeStoreWithFile("client.dbfs.new", "update");
}

// File "path" of a store as a read-only open reads it: its bytes, or
// "missing <code>" (or "store refused <code>").
inline std::string StoredFile(const std::string& store, const char* path) {
  dbfs_store s;
  const int opened = dbfs_open_store(&s, store.c_str(), 0, kDbfsReadOnly);
  if (opened != 0) return "store refused " + std::to_string(opened);
  int r = 0;
  const std::string got = ReadStored(&s, path, &r);
  dbfs_close(&s);
  return r == 0 ? got : "missing " + std::to_string(r);
}

// The same file is at both paths (links are not followed).
inline bool SameFileAt(const std::string& a, const std::string& b) {
  struct stat x, y;
  return ::lstat(a.c_str(), &x) == 0 && ::lstat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// As `cp from to` does it within the tick of to's last write: to's own file,
// from's bytes, and a modification time one nanosecond off (so in the same
// tick of FAT's 2 s and exFAT's 10 ms times), which only a file system with
// fine times tells from to's.
inline void CopyInPlaceWithinTheTick(const std::string& from, const std::string& to) {
  struct stat st;
  ASSERT_EQ(::stat(to.c_str(), &st), 0) << to;
  const std::string bytes = ReadFile(from);
  std::ofstream(to, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec ^ 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0) << to;
}

// The steps seen that sum what a file holds ("sum checked", "sum store",
// "sum copy", "sum noted": only where its times are coarse).
inline std::vector<std::string> SumSteps(const std::vector<std::string>& seen) {
  std::vector<std::string> sums;
  for (const std::string& step : seen)
    if (step.rfind("sum ", 0) == 0) sums.push_back(step);
  return sums;
}

// Kills a writer of name, which writes "g" = "lost", between its close's two
// exchanges, while the store fresh is renamed into the name: the session's
// copy then has the name, and fresh's file lies in the dead session's
// folder, which is returned (empty when that did not come to pass).
inline std::string KillBetweenTheExchanges(const std::string& name, const std::string& fresh) {
  const std::string update = ReadFile(fresh);
  const int status = InChild(
      [&] {
        dbfs_store s;
        if (dbfs_open_store(&s, name.c_str(), 0, 0) != 0 || dbfs_write_file(&s, "g", "lost", 4, 0) != 0) return 2;
        StoreSteps steps(StepPlan{"exchange", 1, [&] {
                                    ::rename(fresh.c_str(), name.c_str());
                                    PlannedStep() = StepPlan{"exchange back", 1, {}};
                                  }});
        dbfs_close(&s);
        return 3;
      },
      20);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << DescribeStatus(status);
  const std::vector<std::string> dead = SessionFolders();
  EXPECT_EQ(dead.size(), 1u);
  if (dead.size() != 1) return "";
  EXPECT_TRUE(!update.empty() && ReadFile(dead[0] + "/s") == update) << "the update lies in the dead session's folder";
  EXPECT_TRUE(SameFileAt(name, dead[0] + "/copy")) << "and the session's copy has the store's name";
  return dead[0];
}

}  // namespace zarns::test
