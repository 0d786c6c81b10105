// Store keys: normalisation at the buffer limits, directory keys and the
// case-insensitive key order (which is on disk).
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "zarns/dbfs.h"

namespace {

// One normalisation case: the input path, the expected return code and the expected key, which is
// empty when the code is an error.
struct KeyCase {
  const char* path;
  int result;
  const char* key;
};

// The buffer is 8 bytes larger than kDbfsKeyBuffer, so a capacity below the real size can be
// tested without overrun. On an error the returned key is "", which matches the empty key column
// of failing cases.
std::string Key(const std::string& path, int* result, bool dir = false, int capacity = kDbfsKeyBuffer) {
  char key[kDbfsKeyBuffer + 8];
  *result = dir ? dbfs_normalize_dir_path(path.c_str(), key, capacity) : dbfs_normalize_path(path.c_str(), key, capacity);
  return *result == 0 ? std::string(key) : std::string();
}

}  // namespace

// A file key gets one leading '/', and backslashes become '/'. Repeated slashes, "." and ".." are
// resolved, and a trailing '/' is dropped, but case is kept. "", "/" and "./." give the empty key,
// and climbing above the root fails.
TEST(DbfsKeys, FileKeys) {
  const KeyCase cases[] = {
      {"data/a.tga", 0, "/data/a.tga"},
      {"/data//a.tga", 0, "/data/a.tga"},
      {"data\\Char\\x.tga", 0, "/data/Char/x.tga"},
      {"data/./x/../y/", 0, "/data/y"},
      {"a/b/../../c", 0, "/c"},
      {"...", 0, "/..."},
      {".hidden/.x", 0, "/.hidden/.x"},
      {"", 0, ""},
      {"/", 0, ""},
      {"./.", 0, ""},
      {"x/../..", kDbfsErrAboveRoot, ""},
      {"..", kDbfsErrAboveRoot, ""},
  };
  for (const auto& c : cases) {
    int r;
    EXPECT_EQ(Key(c.path, &r), c.key) << c.path;
    EXPECT_EQ(r, c.result) << c.path;
  }
  int r;
  // A capacity of 1 cannot hold the key "/a".
  Key("a", &r, false, 1);
  EXPECT_EQ(r, kDbfsErrKeyLength);
}

TEST(DbfsKeys, DirectoryKeys) {
  const KeyCase cases[] = {
      {"data/sub", 0, "/data/sub/"},
      {"data/sub/", 0, "/data/sub/"},
      {"Data\\Sub\\", 0, "/Data/Sub/"},
      {"", 0, "/"},
      {"/", 0, "/"},
      {"a/../..", kDbfsErrAboveRoot, ""},
  };
  for (const auto& c : cases) {
    int r;
    EXPECT_EQ(Key(c.path, &r, true), c.key) << c.path;
    EXPECT_EQ(r, c.result) << c.path;
  }
}

// 253 characters plus the added '/' make 254, the largest key. A 254-character name would need 255
// and fails.
TEST(DbfsKeys, KeysHoldAtMost254Characters) {
  int r;
  EXPECT_EQ(Key(std::string(253, 'a'), &r).size(), 254u);
  EXPECT_EQ(r, 0);
  Key(std::string(254, 'a'), &r);
  EXPECT_EQ(r, kDbfsErrKeyLength);
  Key(std::string(255, 'a'), &r);
  EXPECT_EQ(r, kDbfsErrKeyLength) << "a 255-character path without a leading '/'";
  EXPECT_EQ(Key("/" + std::string(253, 'a'), &r).size(), 254u);
  // A long path whose key fits is fine; the limit is on the key.
  EXPECT_EQ(Key(std::string(300, '/') + "x", &r), "/x");
  // Components later removed by ".." still have to fit while they stand.
  Key(std::string(254, 'a') + "/../b", &r);
  EXPECT_EQ(r, kDbfsErrKeyLength);
  // Directory keys: the same 254 characters, the last one the '/'.
  EXPECT_EQ(Key(std::string(252, 'd'), &r, true).size(), 254u);
  // A directory key adds both a leading and a trailing '/', so 252 characters fit and 253 do not.
  Key(std::string(253, 'd'), &r, true);
  EXPECT_EQ(r, kDbfsErrKeyLength);
}

// The comparison returns a negative, zero or positive value. The lambda reduces it to -1, 0 or 1
// so that only its sign is compared.
TEST(DbfsKeys, CaseInsensitiveOrderFoldsAsciiOnlyOnUnsignedBytes) {
  auto cmp = [](const std::string& a, const std::string& b) {
    const int d = dbfs_compare_name(a.data(), a.size(), b.data(), b.size());
    return d < 0 ? -1 : d > 0 ? 1 : 0;
  };
  EXPECT_EQ(cmp("/Data/X", "/data/x"), 0);
  EXPECT_EQ(cmp("/a", "/B"), -1);
  EXPECT_EQ(cmp("/a", "/ab"), -1) << "the shorter key first";
  EXPECT_EQ(cmp("_", "a"), -1) << "'_' (0x5F) before folded letters";
  EXPECT_EQ(cmp("_", "A"), -1) << "'A' folds to 'a' (0x61), after '_'";
  EXPECT_EQ(cmp("\xC4", "\xE4"), -1) << "bytes above 0x7F are not folded";
  EXPECT_EQ(cmp("z", "\x80"), -1) << "bytes compare unsigned";
  // The process locale does not change the order.
  const char* old = std::setlocale(LC_CTYPE, nullptr);
  // The locale name is copied because setlocale may overwrite the string it returned. The saved
  // locale is restored at the end.
  const std::string saved = old ? old : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") || std::setlocale(LC_CTYPE, "en_US.ISO-8859-1")) {
    EXPECT_EQ(cmp("\xC4", "\xE4"), -1);
    EXPECT_EQ(cmp("Z", "z"), 0);
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}
