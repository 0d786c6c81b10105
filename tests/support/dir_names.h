// The names in a folder, sorted, and the savers' temporary names: what a
// save or a writer left behind.
#pragma once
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

// A saver's temporary file: ".zarns-<pid>-<n>.tmp".
inline bool IsTempName(const std::string& name) {
  return name.rfind(".zarns-", 0) == 0 && name.size() > 11 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

}  // namespace zarns::test
