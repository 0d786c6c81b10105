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

// A saver's temporary file: exactly ".zarns-<digits>-<digits>.tmp".
inline bool IsTempName(const std::string& name) {
  const std::string prefix = ".zarns-", suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t dash = mid.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == mid.size()) return false;
  for (std::size_t i = 0; i < mid.size(); ++i)
    if (i != dash && (mid[i] < '0' || mid[i] > '9')) return false;
  return true;
}

}  // namespace zarns::test
