// The names in a folder, sorted, and those a save or a writer left behind.
#pragma once
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace zarns::test {

// The names of the entries of dir (not "." or ".."), in byte order; hidden
// names included.
inline std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The names in dir other than those in known: what a save or a kill left
// beside the files a test put there.
inline std::vector<std::string> NamesBesides(const std::string& dir, const std::vector<std::string>& known) {
  std::vector<std::string> left;
  for (const std::string& name : DirNames(dir))
    if (std::find(known.begin(), known.end(), name) == known.end()) left.push_back(name);
  return left;
}

// A hidden temporary name that process pid gave a file: ".zarns-<pid>-",
// then anything, then ".tmp".
inline bool TempNameOf(pid_t pid, const std::string& name) {
  const std::string head = ".zarns-" + std::to_string(pid) + "-", tail = ".tmp";
  return name.size() > head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace zarns::test
