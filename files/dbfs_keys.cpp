// Store keys: path normalisation, directory and parent keys, and the key
// order of case-insensitive stores (which is on disk, so it is fixed: ASCII
// letters folded, bytes unsigned, whatever the process locale).
#include <cstring>

#include "files/dbfs_internal.h"

namespace {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }
inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

}  // namespace

int dbfs_normalize_path(const char* path, char* key, int capacity) {
  if (!key || capacity < 2) return kDbfsErrKeyLength;
  if (!path) path = "";
  std::size_t length = 0;  // characters of the key so far
  key[0] = '\0';
  const char* p = path;
  while (*p) {
    while (IsSeparator(*p)) ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && !IsSeparator(*p)) ++p;
    const std::size_t n = std::size_t(p - start);
    if (n == 1 && start[0] == '.') continue;
    if (n == 2 && start[0] == '.' && start[1] == '.') {
      if (length == 0) return kDbfsErrAboveRoot;
      while (length > 0 && key[length - 1] != '/') --length;
      --length;  // the '/' that began the removed component
      key[length] = '\0';
      continue;
    }
    // '/', the component and the character that ends it must leave one byte free.
    if (length + 1 + n + 1 >= std::size_t(capacity)) return kDbfsErrKeyLength;
    key[length++] = '/';
    std::memcpy(key + length, start, n);
    length += n;
    key[length] = '\0';
  }
  return 0;
}

int dbfs_normalize_dir_path(const char* path, char* key, int capacity) {
  if (!key || capacity < 3) return kDbfsErrKeyLength;
  const int r = dbfs_normalize_path(path, key, capacity - 1);
  if (r != 0) return r;
  const std::size_t length = std::strlen(key);
  key[length] = '/';
  key[length + 1] = '\0';
  return 0;
}

int dbfs_compare_name(const void* a, std::size_t aLength, const void* b, std::size_t bLength) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  const std::size_t n = aLength < bLength ? aLength : bLength;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = int(Fold(x[i])) - int(Fold(y[i]));
    if (d != 0) return d;
  }
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

namespace zarns::dbfs {

int CompareKeys(const dbfs_store* store, const void* a, std::size_t aLength, const void* b,
                std::size_t bLength) {
  if (store->format & kDbfsFormatNoCase) return dbfs_compare_name(a, aLength, b, bLength);
  const int d = std::memcmp(a, b, aLength < bLength ? aLength : bLength);
  if (d != 0) return d;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

std::size_t ParentKeyLength(const char* key, std::size_t length) {
  if (length < 2 || length > 255 || key[0] != '/') return length;
  // The last '/' before the last character.
  std::size_t i = length - 1;
  while (i > 0 && key[i - 1] != '/') --i;
  return i;
}

}  // namespace zarns::dbfs
