// The check of a store file before Berkeley DB opens it: the walk over its
// pages and their links (dbfs_pagewalk.cpp), and for a store without page
// checksums also Berkeley DB's own verifier, which looks at what a page's
// bytes mean where no checksum vouches for them; it only ever sees pages the
// walk found plausible.
//
// A file found sound gets a stamp beside it, "<name>.ok", holding its device,
// inode, size and change times; while the stamp matches, the file is not
// checked again. The change time cannot be set back, so any change to the
// file (or a new file under the name) calls for a new check. Damage a disk
// does without changing the file's times is not looked for again: with
// checksums Berkeley DB still refuses a page whose sum is wrong when it reads
// it.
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
constexpr const char kStampHeader[] = "zarns file store checked, version 1\n";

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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The stamp of a file as it is: its length, or 0 when it does not fit.
int StampText(const struct stat& st, char* text, std::size_t capacity) {
  const int n = std::snprintf(text, capacity, "%s%llu %llu %lld %lld.%09ld %lld.%09ld\n", kStampHeader,
                              static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                              static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                              st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return n > 0 && std::size_t(n) < capacity ? n : 0;
}

struct StampPath {
  char path[kDbfsKeyBuffer + 16];
  explicit StampPath(const char* name) { std::snprintf(path, sizeof path, "%s.ok", name); }
};

bool StampMatches(const char* name, const struct stat& st) {
  char want[256], got[256];
  const int n = StampText(st, want, sizeof want);
  // Never waits and never reads what is no file (a FIFO under the name).
  const int fd = ::open(StampPath(name).path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat held;
  if (n == 0 || fd < 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::int64_t read = fio::ReadAt(fd, got, sizeof got, 0);
  ::close(fd);
  return read == n && std::memcmp(got, want, std::size_t(n)) == 0;
}

// A folder that cannot be written keeps no stamp: its stores are walked at
// every open. A stamp cut short by a crash does not match. The stamp is
// written only into a file made for it here or one that already holds a
// stamp: any other file under its name (another store "x.dbfs.ok", or an
// empty file someone made there) is left alone.
void WriteStamp(const char* name, const struct stat& st) {
  char text[256];
  const int n = StampText(st, text, sizeof text);
  if (n == 0) return;
  const StampPath stamp(name);
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  bool fresh = true;
  int fd = ::open(stamp.path, kFlags | O_CREAT | O_EXCL, 0644);
  if (fd < 0 && errno == EEXIST) {
    fresh = false;
    fd = ::open(stamp.path, kFlags);
  }
  if (fd < 0) return;
  constexpr std::size_t kHeaderLength = sizeof kStampHeader - 1;
  char header[kHeaderLength];
  struct stat held;
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) ||
      (!fresh &&
       (!fio::ReadFullAt(fd, header, kHeaderLength, 0) || std::memcmp(header, kStampHeader, kHeaderLength) != 0))) {
    ::close(fd);
    return;
  }
  // A write that failed half way leaves an empty file, which matches no
  // store. Emptied through the descriptor: the name may be another file's
  // by the time it is closed.
  const bool ok = ::ftruncate(fd, 0) == 0 && fio::WriteFullAt(fd, text, std::size_t(n), 0);
  if (!ok) (void)::ftruncate(fd, 0);
  ::close(fd);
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
    if (SameFile(before, after)) break;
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
  if (r == 0 && SettledLongEnough(after)) WriteStamp(name, after);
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
