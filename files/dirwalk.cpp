/*
 * Walks a directory tree depth first and reports it through overridable callbacks. Walk reports
 * the start directory through OnDir and then descends. Each level first reports its matching files
 * through OnFile, then each subdirectory through OnDir before walking into it, and everything
 * stops once OnFile returns false. onPath_ holds the device and inode of each directory on the
 * current descent, so a link back up the tree is not followed. CStatDir gathers file paths with
 * its tag and counts directories.
 */
#include "zarns/dirwalk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "platform/file_io.h"

namespace fio = zarns::fio;

CBrowseDir::CBrowseDir() : startDir_("./") {}
CBrowseDir::~CBrowseDir() = default;

bool CBrowseDir::OnFile(const char*) { return true; }
void CBrowseDir::OnDir(const char*, const char*) {}

// Accepted only if the resolved absolute path can be opened as a directory. It is stored with a
// trailing '/'.
bool CBrowseDir::SetStartDir(const char* dir) {
  if (!dir) return false;
  std::string abs = fio::AbsolutePath(fio::ResolvePath(dir));
  if (abs.empty() || abs.size() >= PATH_MAX) return false;
  DIR* d = ::opendir(abs.c_str());
  if (!d) return false;
  ::closedir(d);
  if (abs.back() != '/') abs += '/';
  startDir_ = std::move(abs);
  return true;
}

bool CBrowseDir::Walk(const char* pattern) {
  OnDir(startDir_.c_str(), nullptr);
  return WalkDir(startDir_.c_str(), pattern);
}

bool CBrowseDir::WalkDir(const char* dir, const char* pattern) {
  if (!dir) return true;
  std::string d = dir;
  if (d.empty() || d.back() != '/') d += '/';
  onPath_.clear();
  return WalkTree(d, pattern ? pattern : "*");
}

bool CBrowseDir::WalkTree(const std::string& dir, const char* pattern) {
  std::vector<fio::DirEntry> entries;
  // A directory that cannot be listed is skipped: nothing is ever reported
  // under its name.
  if (!fio::ListDir(dir, entries)) return true;
  struct stat self;
  if (::stat(dir.c_str(), &self) != 0) return true;
  // Pushed here and popped at the end, so onPath_ always mirrors the current descent.
  onPath_.emplace_back(self.st_dev, self.st_ino);

  bool go = true;
  for (const auto& e : entries) {
    if (e.isDir || !fio::WildcardMatch(pattern, e.name)) continue;
    const std::string path = dir + e.name;
    if (path.size() >= PATH_MAX) continue;
    if (!OnFile(path.c_str())) {
      go = false;
      break;
    }
  }
  for (size_t i = 0; go && i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Subdirectories named ".svn" are never entered.
    if (!e.isDir || e.name == ".svn") continue;
    const std::string sub = dir + e.name + '/';
    if (sub.size() >= PATH_MAX) continue;
    if (std::find(onPath_.begin(), onPath_.end(), std::make_pair(e.dev, e.ino)) != onPath_.end())
      continue;  // a link back up the tree
    OnDir(sub.c_str(), dir.c_str());
    go = WalkTree(sub, pattern);
  }
  onPath_.pop_back();
  return go;
}

// Orders as though every '/' were '\\'. "a/b" and "a\\b" tie until the final compare, where '/'
// sorts before '\\', so "a/b" comes first.
bool BackslashPathLess::operator()(const std::string& a, const std::string& b) const {
  auto rank = [](char c) { return static_cast<unsigned char>(c == '/' ? '\\' : c); };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (rank(a[i]) != rank(b[i])) return rank(a[i]) < rank(b[i]);
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // paths equal but for '/' against '\\' stay distinct
}

bool CStatDir::OnFile(const char* path) {
  paths_.emplace(path, tag_);
  return true;
}

void CStatDir::OnDir(const char*, const char*) { ++dirCount_; }
