#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "zarns/dailylog.h"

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

namespace {

// A saver's temporary files: ".zarns-<pid>-<n>.tmp", short whatever the
// target's name, so it never passes the longest name the file system takes.
constexpr std::string_view kTempPrefix = ".zarns-";
constexpr std::string_view kTempSuffix = ".tmp";

std::atomic<void (*)(TempFileStep)> g_tempHook{nullptr};
std::atomic<int (*)(int)> g_tempSync{nullptr};
std::atomic<bool> g_forceNamed{false};

void Step(TempFileStep step) {
  if (auto* hook = g_tempHook.load(std::memory_order_relaxed)) hook(step);
}

int Sync(int fd) {
  auto* sync = g_tempSync.load(std::memory_order_relaxed);
  return sync ? sync(fd) : ::fsync(fd);
}

// Exactly the form NextTempName makes: a user's ".zarns-notes.tmp" is not ours.
bool IsTempName(std::string_view name) {
  if (name.size() <= kTempPrefix.size() + kTempSuffix.size() || name.substr(0, kTempPrefix.size()) != kTempPrefix ||
      name.substr(name.size() - kTempSuffix.size()) != kTempSuffix)
    return false;
  const std::string_view mid = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  const std::size_t dash = mid.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == mid.size()) return false;
  for (std::size_t i = 0; i < mid.size(); ++i)
    if (i != dash && (mid[i] < '0' || mid[i] > '9')) return false;
  return true;
}

std::string NextTempName() {
  static std::atomic<unsigned> counter{0};
  return std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + std::string(kTempSuffix);
}

// The name through which a nameless file's descriptor can be linked.
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Removes the temporary files dead savers left in folder. A live saver holds
// an flock on its temporary file for its whole life, so one whose lock can
// be taken has no writer left. All under the folder's exclusive lock, which
// a saver making a named file holds shared until that file is locked: a file
// just made and not locked yet is never taken for a dead saver's. Where the
// file system has no such locks nothing is removed.
// True when the folder was looked through.
bool RemoveDeadTempFiles(int folder) {
  if (::flock(folder, LOCK_EX | LOCK_NB) != 0) return false;  // a saver is making its file: the next save looks
  DIR* d = OpenFolderListing(folder);
  while (d) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    if (!IsTempName(e->d_name)) continue;
    // Only a regular file with no other name: a hard link is someone's file too.
    struct stat first;
    if (::fstatat(folder, e->d_name, &first, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(first.st_mode) ||
        first.st_nlink != 1)
      continue;
    const int fd = ::openat(folder, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // The lock counts only while the name still leads to the locked file.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(folder, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      ::unlinkat(folder, e->d_name, 0);
    ::close(fd);
  }
  if (d) ::closedir(d);
  ::flock(folder, LOCK_UN);
  return true;
}

// The folders this process has looked through for dead savers' files. A
// nameless temporary file leaves a name only when its save is killed between
// naming and rename, so one look per folder and process is enough; listing
// the folder at every save would make a save's cost grow with the folder.
// A forked child is another process: it starts with none looked through.
std::mutex g_lookedMutex;
std::set<std::pair<dev_t, ino_t>> g_looked;
pid_t g_lookedBy = 0;

std::set<std::pair<dev_t, ino_t>>& LookedSet() {
  if (g_lookedBy != ::getpid()) {
    g_looked.clear();
    g_lookedBy = ::getpid();
  }
  return g_looked;
}

bool Looked(const struct stat& folder) {
  std::lock_guard<std::mutex> lock(g_lookedMutex);
  return LookedSet().count({folder.st_dev, folder.st_ino}) != 0;
}

void RememberLooked(const struct stat& folder) {
  std::lock_guard<std::mutex> lock(g_lookedMutex);
  LookedSet().insert({folder.st_dev, folder.st_ino});
}

// A new temporary file in folder, locked for its saver's life: nameless
// where the file system allows (name left empty), else under a fresh short
// name. -1 with errno set.
int CreateTemp(int folder, mode_t mode, std::string& name) {
  name.clear();
  if (!g_forceNamed.load(std::memory_order_relaxed)) {
    const int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      Step(TempFileStep::kMade);
      // Locked before it can have a name. Commit names it through /proc.
      struct stat st;
      if (::flock(fd, LOCK_EX) == 0 && ::lstat(ProcFdPath(fd).c_str(), &st) == 0) return fd;
      ::close(fd);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return -1;
    }
  }
  // A named file is locked under the folder's shared lock (see RemoveDeadTempFiles).
  while (::flock(folder, LOCK_SH) != 0 && errno == EINTR) {
  }
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    name = NextTempName();
    fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  const int e = errno;
  if (fd >= 0) {
    Step(TempFileStep::kMade);
    (void)::flock(fd, LOCK_EX | LOCK_NB);  // new: nobody else can hold it
  }
  ::flock(folder, LOCK_UN);
  if (fd < 0) name.clear();
  errno = e;
  return fd;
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
  const std::size_t slash = target.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Held for the save's life: the working folder may change meanwhile, and
  // the target is checked in the very folder the rename then uses.
  const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  auto fail = [folder] {
    const int e = errno;
    ::close(folder);
    errno = e;
    return false;
  };
  bool existing = false;
  mode_t mode = 0666;
  struct stat st;
  if (::fstatat(folder, base.c_str(), &st, 0) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return fail();
    }
    // A file its owner made read-only is refused as an open for writing
    // would refuse it, though the folder would let a rename replace it.
    if (::faccessat(folder, base.c_str(), W_OK, AT_EACCESS) != 0) return fail();
    existing = true;
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return fail();  // a loop of links
  }
  struct stat folderId;
  const bool known = ::fstat(folder, &folderId) == 0;
  bool looked = false;
  if (known && !Looked(folderId) && RemoveDeadTempFiles(folder)) {
    RememberLooked(folderId);
    looked = true;
  }
  std::string name;
  // Created no wider than the old file, then given its bits exactly (best
  // effort: some file systems have none to set).
  const int fd = CreateTemp(folder, mode & 0777, name);
  if (fd < 0) return fail();
  // A named file, from the start, leaves a name at any kill: such a folder is
  // looked through at every save. Our own file is locked, so it stays.
  if (!name.empty() && !looked) RemoveDeadTempFiles(folder);
  if (existing) (void)::fchmod(fd, mode);
  fd_ = fd;
  folder_ = folder;
  folderPath_ = AbsolutePath(folderPath);
  failed_ = false;
  finished_ = false;
  name_ = std::move(name);
  base_ = std::move(base);
  Step(TempFileStep::kCreated);
  return true;
}

bool TempFile::Write(const void* data, std::size_t n) {
  if (fd_ < 0 || failed_) return false;
  Step(TempFileStep::kWrite);
  if (InjectedTempFailure() || !WriteFull(fd_, data, n)) failed_ = true;
  return !failed_;
}

bool TempFile::WriteAt(const void* data, std::size_t n, std::uint64_t offset) {
  if (fd_ < 0 || failed_) return false;
  Step(TempFileStep::kWrite);
  if (InjectedTempFailure() || !WriteFullAt(fd_, data, n, offset)) failed_ = true;
  return !failed_;
}

bool TempFile::Finish() {
  if (finished_) return true;
  if (fd_ < 0) return false;
  bool ok = !failed_ && !InjectedTempFailure();
  if (ok) {
    Step(TempFileStep::kSyncFile);
    // The data reaches the disk before any rename can depend on it; the
    // sync also reports a write the disk refused late.
    ok = Sync(fd_) == 0;
  }
  if (!ok) {
    Discard();
    return false;
  }
  finished_ = true;
  return true;
}

// Links the nameless file under a short name of its own: linkat cannot
// replace a file, so the rename then puts it over the target.
bool TempFile::GiveName() {
  const std::string from = ProcFdPath(fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = NextTempName();
    if (::linkat(AT_FDCWD, from.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool TempFile::Commit() {
  if (!Finish()) return false;
  bool ok = !name_.empty() || GiveName();
  if (ok) {
    Step(TempFileStep::kNamed);
    ok = ::renameat(folder_, name_.c_str(), folder_, base_.c_str()) == 0;
  }
  if (ok) {
    name_.clear();  // now the target's: not to be removed
    Step(TempFileStep::kSyncFolder);
    // The rename is done whatever this says: only a power loss before the
    // folder reaches the disk could still undo it, and nothing is left to do
    // about that but say so.
    if (Sync(folder_) != 0) LogFolderSyncFailure(folderPath_.c_str(), errno);
  }
  Discard();
  return ok;
}

bool TempFile::Identity(dev_t* dev, ino_t* ino) const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

void TempFile::Discard() {
  if (fd_ < 0) return;
  const int e = errno;
  // Removed while its lock is held, so no other save takes a new file of the
  // same name for it.
  if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  ::close(fd_);
  ::close(folder_);
  fd_ = folder_ = -1;
  failed_ = finished_ = false;
  name_.clear();
  base_.clear();
  folderPath_.clear();
  errno = e;
}

namespace {

// strerror_r's text whichever of its two forms the C library declares.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) { return result == 0 ? buffer : "unknown error"; }
[[maybe_unused]] const char* ErrorText(const char* text, const char*) { return text; }

}  // namespace

void LogFolderSyncFailure(const char* folder, int error) {
  char buffer[128] = {};
  const char* text = ErrorText(::strerror_r(error, buffer, sizeof buffer), buffer);
  WriteDailyLog("folder %s not synced after a rename (%s): the new file is in place, but a power loss may still "
                "undo the rename",
                folder ? folder : "", text);
}

void FailTempFileStepForTest(std::uint64_t n) { g_tempFailCountdown.store(n, std::memory_order_relaxed); }

bool TempFileFailurePendingForTest() { return g_tempFailCountdown.load(std::memory_order_relaxed) != 0; }

void SetTempFileHookForTest(void (*hook)(TempFileStep)) { g_tempHook.store(hook, std::memory_order_relaxed); }

void SetTempFileSyncForTest(int (*sync)(int fd)) { g_tempSync.store(sync, std::memory_order_relaxed); }

void ForceNamedTempFileForTest(bool on) { g_forceNamed.store(on, std::memory_order_relaxed); }

void ForgetLookedFoldersForTest() {
  std::lock_guard<std::mutex> lock(g_lookedMutex);
  g_looked.clear();
}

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

DIR* OpenFolderListing(int folderFd) {
  const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!list && listFd >= 0) ::close(listFd);
  return list;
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
