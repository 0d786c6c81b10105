// The check of a store file before Berkeley DB opens it: the walk over its
// pages and their links (dbfs_pagewalk.cpp), and for a store without page
// checksums also Berkeley DB's own verifier, which looks at what a page's
// bytes mean where no checksum vouches for them; it only ever sees pages the
// walk found plausible.
//
// A file found sound gets a stamp beside it, "<name>.ok", holding its inode
// number, size and modification and change times; while the stamp matches,
// the file is not checked again. The change time cannot be set back, so any
// change to the file (or a new file under the name) calls for a new check. A stamp is
// written so that a kill at any step leaves none, the old one or the new one
// (WriteStamp). Damage a disk does without changing the file's times is not
// looked for again: with checksums Berkeley DB still refuses a page whose sum
// is wrong when it reads it.
#include "files/dbfs_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/dbfs_internal.h"
#include "files/dbfs_pagewalk.h"
#include "platform/file_io.h"
#include "zarns/dailylog.h"

namespace zarns::dbfs {
namespace {

namespace fio = zarns::fio;

constexpr std::uint32_t kVerifyCache = 4u << 20;
constexpr std::int64_t kDefaultMarginNs = 2'000'000'000;
// A stamp is one fixed-length record (version 3): the header, then inode,
// size, modification and change times, every number as wide as its largest
// value. It records no device number: mounted again, a file system shows
// its files with another one. Versions 1 (of varying length) and 2 were
// written before and are still read; the device number they begin with is
// never compared.
constexpr char kStampHeader[] = "zarns file store checked, version 3\n";
constexpr char kStampHeader2[] = "zarns file store checked, version 2\n";
constexpr char kStampHeader1[] = "zarns file store checked, version 1\n";
constexpr std::size_t kStampHeaderLength = sizeof kStampHeader - 1;
static_assert(sizeof kStampHeader == sizeof kStampHeader1 && sizeof kStampHeader == sizeof kStampHeader2);
constexpr std::size_t kStampLength = kStampHeaderLength + 2 * 21 + 2 * 31;

std::atomic<std::uint64_t> g_walks{0};
std::atomic<std::int64_t> g_marginNs{kDefaultMarginNs};
std::atomic<void (*)(const char*, int)> g_afterWalk{nullptr};

void SilentError(const DB_ENV*, const char*, const char*) {}
void SilentMessage(const DB_ENV*, const char*) {}

// What Berkeley DB's verifier made of a file.
enum class Verdict { kSound, kDamaged, kNotChecked };

// Berkeley DB's verifier, in an environment of its own; *error receives the
// database's code when the verdict is not sound.
Verdict VerifyStructure(const char* name, int* error) {
  DB_ENV* env = nullptr;
  int r = db_env_create(&env, 0);
  *error = r;
  if (r != 0) return Verdict::kNotChecked;
  bool verified = false;
  env->set_errcall(env, &SilentError);
  env->set_msgcall(env, &SilentMessage);
  env->set_alloc(env, &Malloc, &Realloc, &Free);
  env->set_cachesize(env, 0, kVerifyCache, 1);
  r = env->open(env, "./", DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0);
  if (r == 0) {
    DB* db = nullptr;
    r = db_create(&db, env, 0);
    // Key order is not checked: a case-insensitive store keeps its own, and
    // a key out of order reads as missing, never as another file's bytes.
    // (The handle is gone after verify, whatever its result.)
    if (r == 0) {
      r = db->verify(db, name, nullptr, nullptr, DB_NOORDERCHK);
      verified = true;
    }
    // A verifier that met a fatal error leaves the environment panicked;
    // its close must still free everything.
    env->set_flags(env, DB_PANIC_ENVIRONMENT, 0);
  }
  env->close(env, 0);
  *error = r;
  if (r == 0) return Verdict::kSound;
  // The verifier's own run out of resources says nothing about the file;
  // neither does an environment that could not be set up.
  const bool resource =
      r == ENOMEM || r == ENOSPC || r == EIO || r == EACCES || r == EMFILE || r == ENFILE || r == EROFS || r == EDQUOT;
  return verified && !resource ? Verdict::kDamaged : Verdict::kNotChecked;
}

// The same bytes, as far as a file's identity, size and modification time
// tell: what a look at a file open through one descriptor must not see
// change. (Its change time also moves when only its names or links change,
// as a writer's commit does to the store it replaces.)
bool SameContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool SameChangeTime(const struct stat& a, const struct stat& b) {
  return a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The stamp of a file as it is, in a version's layout: its length, or 0
// when it does not fit. (An earlier version's begins with a device number:
// dev, the one the stamp read holds.)
int StampText(const struct stat& st, int version, unsigned long long dev, char* text, std::size_t capacity) {
  const long long size = st.st_size, mtime = st.st_mtim.tv_sec, ctime = st.st_ctim.tv_sec;
  const unsigned long long ino = st.st_ino;
  int n = 0;
  if (version == 3)
    n = std::snprintf(text, capacity, "%s%20llu %20lld %20lld.%09ld %20lld.%09ld\n", kStampHeader, ino, size, mtime,
                      st.st_mtim.tv_nsec, ctime, st.st_ctim.tv_nsec);
  else
    n = std::snprintf(text, capacity,
                      version == 1 ? "%s%llu %llu %lld %lld.%09ld %lld.%09ld\n"
                                   : "%s%20llu %20llu %20lld %20lld.%09ld %20lld.%09ld\n",
                      version == 1 ? kStampHeader1 : kStampHeader2, dev, ino, size, mtime, st.st_mtim.tv_nsec, ctime,
                      st.st_ctim.tv_nsec);
  return n > 0 && std::size_t(n) < capacity ? n : 0;
}

struct StampPath {
  char path[kDbfsKeyBuffer + 16];
  explicit StampPath(const char* name) { std::snprintf(path, sizeof path, "%s.ok", name); }
};

bool StampMatches(const char* name, const struct stat& st) {
  char got[256];
  // Never waits and never reads what is no file (a FIFO under the name).
  const int fd = ::open(StampPath(name).path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat held;
  if (fd < 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::int64_t read = fio::ReadAt(fd, got, sizeof got - 1, 0);
  ::close(fd);
  if (read < std::int64_t(kStampHeaderLength)) return false;
  got[read] = '\0';
  unsigned long long dev = 0;
  const int version = std::memcmp(got, kStampHeader, kStampHeaderLength) == 0    ? 3
                      : std::memcmp(got, kStampHeader2, kStampHeaderLength) == 0 ? 2
                      : std::memcmp(got, kStampHeader1, kStampHeaderLength) == 0 ? 1
                                                                                 : 0;
  if (version == 0 || (version < 3 && std::sscanf(got + kStampHeaderLength, "%llu", &dev) != 1)) return false;
  char want[256];
  const int n = StampText(st, version, dev, want, sizeof want);
  return n != 0 && read == n && std::memcmp(got, want, std::size_t(n)) == 0;
}

// How a new stamp's write ended.
enum class NewStamp { kMade, kTaken, kFailed };

// Where the file system makes no nameless files: the stamp is made empty
// under its name and written in one call. (A kill between the two leaves an
// empty file, which is no stamp.)
NewStamp MakeNamedStamp(const char* path, const char* text, std::size_t n) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return errno == EEXIST ? NewStamp::kTaken : NewStamp::kFailed;
  StoreStep("stamp: fill");
  const bool ok = fio::WriteFullAt(fd, text, n, 0);
  ::close(fd);
  return ok ? NewStamp::kMade : NewStamp::kFailed;
}

// A new stamp is written whole into a nameless file in the store's folder,
// then given its name, which it never takes from another file: whatever
// step a kill hits, the name holds a whole stamp or nothing.
NewStamp MakeStamp(const char* path, const char* text, std::size_t n) {
  const int fd = FileSystemLacks(kLackTmpfile)
                     ? -1
                     : ::open(FolderOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  char self[32];
  if (fd >= 0) StoreFdPath(fd, self, sizeof self);
  if (fd < 0 || ::access(self, F_OK) != 0) {
    const bool unsupported =
        fd >= 0 || FileSystemLacks(kLackTmpfile) || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
    if (fd >= 0) ::close(fd);
    return unsupported ? MakeNamedStamp(path, text, n) : NewStamp::kFailed;
  }
  StoreStep("stamp: write");
  bool ok = fio::WriteFullAt(fd, text, n, 0);
  if (ok) StoreStep("stamp: name");
  ok = ok && ::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
  const int e = errno;
  ::close(fd);
  if (ok) return NewStamp::kMade;
  return e == EEXIST ? NewStamp::kTaken : NewStamp::kFailed;
}

// A stamp already at the name (one of either version, recognised by its
// header) is rewritten in place, the record over the old one in one call
// and never emptied first: a kill leaves the old stamp, the new one, or the
// new one followed by the end of a longer one, each still known by its
// header. Any other file at that name is left alone. False when nothing is
// at the name.
bool RewriteStamp(const char* path, const char* text, std::size_t n) {
  const int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno != ENOENT;
  char header[kStampHeaderLength];
  struct stat held;
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && fio::ReadFullAt(fd, header, kStampHeaderLength, 0) &&
      (std::memcmp(header, kStampHeader, kStampHeaderLength) == 0 ||
       std::memcmp(header, kStampHeader2, kStampHeaderLength) == 0 ||
       std::memcmp(header, kStampHeader1, kStampHeaderLength) == 0)) {
    StoreStep("stamp: rewrite");
    if (fio::WriteFullAt(fd, text, n, 0) && held.st_size > std::int64_t(n)) {
      StoreStep("stamp: cut");
      (void)::ftruncate(fd, std::int64_t(n));
    }
  }
  ::close(fd);
  return true;
}

// A folder that cannot be written keeps no stamp: its stores are walked at
// every open. The stamp is written only as a new file or over a stamp: any
// other file under its name (another store "x.dbfs.ok", or an empty file
// someone made there) is left alone.
void WriteStamp(const char* name, const struct stat& st) {
  char text[256];
  const int n = StampText(st, 3, 0, text, sizeof text);
  if (std::size_t(n) != kStampLength) return;
  const StampPath stamp(name);
  if (!RewriteStamp(stamp.path, text, kStampLength) && MakeStamp(stamp.path, text, kStampLength) == NewStamp::kTaken)
    RewriteStamp(stamp.path, text, kStampLength);
}

// A file changed within the last moments may change again within the same
// tick of the file system's clock, which would leave its times as they were:
// such a file is checked again next time instead of being stamped.
bool SettledLongEnough(const struct stat& st) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t nowNs = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  // The later of the two times: some file systems keep no change time of
  // their own.
  const timespec& t = st.st_ctim.tv_sec > st.st_mtim.tv_sec ||
                              (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec >= st.st_mtim.tv_nsec)
                          ? st.st_ctim
                          : st.st_mtim;
  const std::int64_t changedNs = std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  return nowNs - changedNs >= g_marginNs.load(std::memory_order_relaxed);
}

}  // namespace

int OpenStoreFile(const char* name, int* result) {
  // Never waits: a FIFO at the name would block an open without O_NONBLOCK.
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *result = errno == ENOENT ? 0 : kDbfsErrOpenConfig;  // a missing file: the open decides
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *result = kDbfsErrOpenConfig;
    return -1;
  }
  *result = 0;
  return fd;
}

void StoreFdPath(int fd, char* out, std::size_t capacity) { std::snprintf(out, capacity, "/proc/self/fd/%d", fd); }

namespace {
thread_local const char* t_refusalOutcome = nullptr;
}  // namespace

RefusalOutcome::RefusalOutcome(const char* text) : previous_(t_refusalOutcome) { t_refusalOutcome = text; }
RefusalOutcome::~RefusalOutcome() { t_refusalOutcome = previous_; }
const char* RefusalOutcome::Current() { return t_refusalOutcome ? t_refusalOutcome : " and is not used"; }

int CheckStoreFd(int fd, const char* name) {
  struct stat before;
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return kDbfsErrOpenConfig;
  if (before.st_size == 0 || StampMatches(name, before)) return 0;  // an empty file: the open decides
  // A file that changes while it is looked at was seen partly old, partly
  // new: whatever the look found says nothing. It is looked at once more;
  // one that changes again is refused for now.
  bool summed = false;
  Finding found;
  int r = 0, error = 0;
  struct stat after;
  for (int look = 1;; ++look) {
    g_walks.fetch_add(1, std::memory_order_relaxed);
    summed = false;
    found = Finding{};
    r = WalkStorePages(fd, std::uint64_t(before.st_size), &summed, &found);
    error = r;
    // With checksums every page is as its writer wrote it and the walk has
    // followed every link: the verifier would find nothing more that matters.
    if (r == 0 && !summed) {
      char path[32];
      StoreFdPath(fd, path, sizeof path);
      const Verdict v = VerifyStructure(path, &error);
      if (v == Verdict::kDamaged) r = kDbfsErrDamaged;
      if (v == Verdict::kNotChecked) r = kDbfsErrNoMemory;
    }
    if (auto* hook = g_afterWalk.load(std::memory_order_relaxed)) hook(name, look);
    if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode)) return kDbfsErrOpenConfig;
    if (SameContent(before, after)) break;
    if (look == 2) {
      WriteDailyLog("file store %s changed while it was checked%s", name, RefusalOutcome::Current());
      return kDbfsErrOpenConfig;
    }
    before = after;
  }
  if (r != 0 && r != kDbfsErrDamaged) {
    WriteDailyLog("file store %s could not be checked (error %d)%s", name, error, RefusalOutcome::Current());
    return kDbfsErrOpenConfig;
  }
  if (r == kDbfsErrDamaged) {
    if (!found.what)
      WriteDailyLog("file store %s is damaged (found by Berkeley DB's verifier)%s", name, RefusalOutcome::Current());
    else if (found.page == kWholeFile)
      WriteDailyLog("file store %s is damaged (%s)%s", name, found.what, RefusalOutcome::Current());
    else
      WriteDailyLog("file store %s is damaged (%s at page %llu)%s", name, found.what,
                    static_cast<unsigned long long>(found.page), RefusalOutcome::Current());
    return r;
  }
  // A stamp vouches for the file as it was while it was looked at: one whose
  // change time moved meanwhile is looked at again next time.
  if (r == 0 && SameChangeTime(before, after) && SettledLongEnough(after)) WriteStamp(name, after);
  return r;
}

int CheckStoreFile(const char* name) {
  int r = 0;
  const int fd = OpenStoreFile(name, &r);
  if (fd < 0) return r;
  r = CheckStoreFd(fd, name);
  ::close(fd);
  return r;
}

void StampStoreFd(int fd, const char* name) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) WriteStamp(name, st);
}

std::uint64_t StoreWalksForTest() { return g_walks.load(std::memory_order_relaxed); }

void SetStampMarginForTest(std::int64_t nanoseconds) {
  g_marginNs.store(nanoseconds < 0 ? kDefaultMarginNs : nanoseconds, std::memory_order_relaxed);
}

int VerifierForTest(int fd) {
  char path[32];
  StoreFdPath(fd, path, sizeof path);
  int error = 0;
  return VerifyStructure(path, &error) == Verdict::kSound ? 0 : kDbfsErrDamaged;
}

void SetAfterWalkHookForTest(void (*hook)(const char* name, int look)) {
  g_afterWalk.store(hook, std::memory_order_relaxed);
}

void StampStoreForTest(const char* name) {
  struct stat st;
  if (::stat(name, &st) == 0) WriteStamp(name, st);
}

}  // namespace zarns::dbfs
