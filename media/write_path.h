// Where a saver writes: the caller's path found the way Windows would find
// it, the existing folder (and file) matched ignoring case.
#pragma once
#include <sys/stat.h>

#include <string>

#include "platform/file_io.h"

namespace zarns::media {

inline std::string WritePath(const char* path) {
  const std::string resolved = zarns::fio::ResolvePath(path);
  struct stat st;
  if (::stat(resolved.c_str(), &st) == 0) return resolved;
  // A new file: find its folder, keep its name.
  const std::size_t slash = resolved.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return resolved;
  return zarns::fio::ResolvePath(resolved.substr(0, slash)) + resolved.substr(slash);
}

}  // namespace zarns::media
