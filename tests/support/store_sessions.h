// A store writer's session folders, seen from a test: the folders named as
// a session's is (".zarns-store-" and six letters or digits) in the working
// folder, one planted as a killed writer leaves it, and whether anything is
// at a name.
#pragma once
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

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

// A dead session's folder as a writer killed in its session leaves it:
// marked, with a copy. Its name: ".zarns-store-p" and n in five digits.
inline void PlantDeadSession(const TempDir& dir, int n) {
  char name[32];
  std::snprintf(name, sizeof name, ".zarns-store-p%05d", n);
  dir.Mkdir(name);
  dir.Write(std::string(name) + "/zarns-session", kSessionMark);
  dir.Write(std::string(name) + "/s", "a dead session's copy");
}

}  // namespace zarns::test
