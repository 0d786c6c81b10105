// Depth-first directory walks of the plain file system. The walk uses full
// paths and never changes the process's working directory; paths use '/' and
// directory paths end in '/'. Files of a directory come before its
// sub-directories, each in byte order of their names; ".svn" (exact case) is
// skipped with everything below it, as is a directory that cannot be opened
// (after OnDir) and a directory already on the current path (symlink loops).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zarns/export.h"

ZARNS_API_BEGIN

class ZARNS_API CBrowseDir {
 public:
  CBrowseDir();
  virtual ~CBrowseDir();

  // Makes dir, made absolute, the start directory; false when it is not a
  // directory that can be opened.
  bool SetStartDir(const char* dir);
  const char* GetStartDir() const { return startDir_.c_str(); }

  // OnDir(start, null), then the walk; false when an OnFile call stopped it.
  bool Walk(const char* pattern);
  // Walks dir (ending in '/') and, recursively, its sub-directories.
  bool WalkDir(const char* dir, const char* pattern);

 protected:
  // Called for each file whose name matches the Windows-style pattern; false
  // stops the whole walk.
  virtual bool OnFile(const char* path);
  // Called for each directory the walk enters; parent is null for the start.
  virtual void OnDir(const char* path, const char* parent);

 private:
  bool WalkTree(const std::string& dir, const char* pattern);

  std::string startDir_;
  std::vector<std::pair<dev_t, ino_t>> onPath_;  // directories being walked
};

// Orders paths byte by byte with '/' ranked as '\\', so collected paths keep
// the order they had with Windows separators ("walk2/..." before "walk/...").
struct ZARNS_API BackslashPathLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Collects the paths of matching files, ordered, and counts directories.
class ZARNS_API CStatDir : public CBrowseDir {
 public:
  CStatDir() = default;

  // Number of sub-directories visited (directories entered less the start).
  int GetDirCount() const { return dirCount_ - 1; }
  const std::map<std::string, std::int32_t, BackslashPathLess>& Paths() const { return paths_; }

 protected:
  bool OnFile(const char* path) override;
  void OnDir(const char* path, const char* parent) override;

 private:
  std::int32_t tag_ = 0;
  std::int32_t dirCount_ = 0;
  std::map<std::string, std::int32_t, BackslashPathLess> paths_;
};

ZARNS_API_END
