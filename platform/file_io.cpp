#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace zarns::fio {

namespace {

// Test seam: where positional reads stop, as if every file had shrunk to that
// length after its size was taken; negative when off.
std::atomic<std::int64_t> g_readEnd{-1};

// Test seam: countdown to the TempFile step that fails; 0 when disarmed.
std::atomic<std::uint64_t> g_tempFailCountdown{0};

bool InjectedTempFailure() {
  std::uint64_t n = g_tempFailCountdown.load(std::memory_order_relaxed);
  while (n != 0) {
    if (g_tempFailCountdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
      if (n != 1) return false;
      errno = ENOSPC;
      return true;
    }
  }
  return false;
}

std::string Slashes(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The name in dir that equals component ignoring case, first in byte order.
bool FindIgnoringCase(const std::string& dir, std::string_view component, std::string& found) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool hit = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!EqualsIgnoreCase(name, component)) continue;
    if (!hit || name < std::string_view(found)) found.assign(name);
    hit = true;
  }
  ::closedir(d);
  return hit;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::string ResolvePath(std::string_view path) {
  std::string exact = Slashes(path);
  if (exact.empty() || Exists(exact)) return exact;

  // Rebuild component by component; an exact component wins over a folded one.
  std::string built;  // empty (relative start) or ending in '/'
  size_t i = 0;
  if (exact[0] == '/') {
    built = "/";
    i = 1;
  }
  for (;;) {
    size_t end = exact.find('/', i);
    const bool last = end == std::string::npos;
    if (last) end = exact.size();
    std::string comp = exact.substr(i, end - i);
    std::string candidate = built + comp;
    if (!comp.empty() && comp != "." && comp != ".." && !Exists(candidate)) {
      std::string found;
      if (!FindIgnoringCase(built.empty() ? "." : built, comp, found)) return exact;
      candidate = built + found;
    }
    built = std::move(candidate);
    if (last) break;
    built += '/';
    i = end + 1;
  }
  return built;
}

int OpenRegularFile(std::string_view path) {
  std::string resolved = ResolvePath(path);
  if (resolved.empty()) return -1;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int CreateFileForWrite(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void CloseFile(int fd) {
  if (fd >= 0) ::close(fd);
}

std::int64_t FileSize(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  return std::int64_t(st.st_size);
}

bool ReadFull(int fd, void* buffer, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

std::int64_t ReadAt(int fd, void* buffer, std::size_t n, std::uint64_t offset) {
  if (offset > std::uint64_t(INT64_MAX)) return -1;
  const std::int64_t end = g_readEnd.load(std::memory_order_relaxed);
  if (end >= 0) n = offset >= std::uint64_t(end) ? 0 : std::min<std::uint64_t>(n, std::uint64_t(end) - offset);
  auto* p = static_cast<unsigned char*>(buffer);
  std::int64_t total = 0;
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, off_t(offset + std::uint64_t(total)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    p += got;
    n -= size_t(got);
    total += got;
  }
  return total;
}

void SetReadEndForTest(std::int64_t end) { g_readEnd.store(end, std::memory_order_relaxed); }

bool ReadFullAt(int fd, void* buffer, std::size_t n, std::uint64_t offset) {
  return ReadAt(fd, buffer, n, offset) == std::int64_t(n);
}

bool WriteFull(int fd, const void* buffer, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

std::string WriteTarget(std::string_view path) {
  std::string target = ResolvePath(path);
  if (target.empty() || Exists(target)) return target;
  // A new file: resolve its folder, keep the name as given.
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos || slash == 0) return target;
  return ResolvePath(target.substr(0, slash)) + target.substr(slash);
}

namespace {

// The file a path names, its symbolic links followed (a relative link from
// the link's folder), also when that file does not exist yet. A loop of
// links is left as a link, which the caller's stat then refuses.
std::string FollowLinks(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat link;
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    char to[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), to, sizeof to);
    if (n <= 0 || std::size_t(n) >= sizeof to) return path;
    const std::string next(to, std::size_t(n));
    path = next[0] == '/' ? next : path.substr(0, path.rfind('/') + 1) + next;
  }
  return path;
}

}  // namespace

bool TempFile::Open(std::string_view path) {
  Discard();
  // Replacing a symbolic link would cut it: the file it names is replaced.
  std::string target = FollowLinks(WriteTarget(path));
  if (target.empty() || target.back() == '/') {
    errno = target.empty() ? ENOENT : EISDIR;
    return false;
  }
  bool existing = false;
  mode_t mode = 0666;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return false;
    }
    existing = true;
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return false;  // a loop of links, a folder that cannot be searched
  }
  // A short name of its own in the target's folder: a name beside the
  // target's could pass the longest name the file system takes.
  const std::string folder = target.substr(0, target.rfind('/') + 1);
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder + ".zarns-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
    // Created no wider than the old file, then given its bits exactly (best
    // effort: some file systems have none to set).
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  if (existing) (void)::fchmod(fd, mode);
  fd_ = fd;
  failed_ = false;
  temp_ = std::move(temp);
  target_ = std::move(target);
  return true;
}

bool TempFile::Write(const void* data, std::size_t n) {
  if (fd_ < 0 || failed_) return false;
  if (InjectedTempFailure() || !WriteFull(fd_, data, n)) failed_ = true;
  return !failed_;
}

bool TempFile::WriteAt(const void* data, std::size_t n, std::uint64_t offset) {
  if (fd_ < 0 || failed_) return false;
  if (InjectedTempFailure() || !WriteFullAt(fd_, data, n, offset)) failed_ = true;
  return !failed_;
}

bool TempFile::Finish() {
  if (finished_) return true;
  if (fd_ < 0) return false;
  bool ok = !failed_ && !InjectedTempFailure();
  // close() can report a deferred write error.
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  if (!ok) {
    ::unlink(temp_.c_str());
    temp_.clear();
    target_.clear();
    return false;
  }
  finished_ = true;
  return true;
}

bool TempFile::Commit() {
  if (!Finish()) return false;
  finished_ = false;
  const bool ok = ::rename(temp_.c_str(), target_.c_str()) == 0;
  if (!ok) ::unlink(temp_.c_str());
  temp_.clear();
  target_.clear();
  return ok;
}

void TempFile::Discard() {
  if (fd_ < 0 && !finished_) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  finished_ = false;
  ::unlink(temp_.c_str());
  temp_.clear();
  target_.clear();
}

void FailTempFileStepForTest(std::uint64_t n) { g_tempFailCountdown.store(n, std::memory_order_relaxed); }

bool TempFileFailurePendingForTest() { return g_tempFailCountdown.load(std::memory_order_relaxed) != 0; }

bool ReplaceFileContents(std::string_view path, const void* data, std::size_t n) {
  TempFile file;
  return file.Open(path) && file.Write(data, n) && file.Commit();
}

bool WriteFullAt(int fd, const void* buffer, std::size_t n, std::uint64_t offset) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (n > 0) {
    ssize_t put = ::pwrite(fd, p, n, off_t(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
    offset += std::uint64_t(put);
  }
  return true;
}

bool ListDir(const std::string& dir, std::vector<DirEntry>& out) {
  out.clear();
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  std::string prefix = dir.empty() ? std::string() : dir;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), false, 0, 0, 0};
    std::string full = prefix + entry.name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 || ::lstat(full.c_str(), &st) == 0) {
      entry.isDir = S_ISDIR(st.st_mode);
      entry.size = entry.isDir ? 0 : std::uint64_t(st.st_size);
      entry.dev = st.st_dev;
      entry.ino = st.st_ino;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") pattern = "*";
  // Iterative match with one backtrack point: the last '*' seen.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string AbsolutePath(std::string_view path) {
  std::string s = Slashes(path);
  if (s.empty() || s[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return std::string();
    s = std::string(cwd) + "/" + s;
  }
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    size_t end = s.find('/', i);
    if (end == std::string::npos) end = s.size();
    std::string_view comp(s.data() + i, end - i);
    if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!comp.empty() && comp != ".") {
      parts.push_back(comp);
    }
    i = end + 1;
  }
  std::string out;
  for (auto comp : parts) {
    out += '/';
    out += comp;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace zarns::fio
