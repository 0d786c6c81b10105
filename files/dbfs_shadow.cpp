// How a store is bound to the file that was checked, and how a store opened
// for writing keeps what its last close made safe.
//
// Every store file is opened once, checked through that descriptor, and
// Berkeley DB opens it again only as "/proc/self/fd/N": a file renamed into
// the store's name after the check is never the one used.
//
// A writer takes an flock on the store file itself (and checks that the name
// still leads to the locked file), so one writer works on a store at a time,
// and puts right what dead sessions left at the name before it starts. Its
// session works on a copy in a private folder of its own beside the store
// (dbfs_session_folder.cpp). The close syncs the copy and, under the
// name's lock rule (stated beside ExchangeLock in dbfs_session_folder.h),
// while the store file is as the session copied it (its size and
// modification time: a link, a chmod or an indexer's attribute changes only
// the change time; where the file system's times are coarse, also what it
// holds), exchanges the copy with the file at the store's name. It looks at
// what came back: the file the session copied, unchanged, or else a later
// file, which gets the name back at once and is kept, as its rename alone
// would have made it (that give-back is the rule's one exception). The
// store file is never written in place, so a session killed at any point
// leaves it as it was; what a killed session left is put right by the next
// writer, or by a start, of that store (dbfs_dead_sessions.cpp). Besides
// the store, its stamp "<name>.ok", its exchange lock ".zarns-lock-<name>"
// and the writer's own session folders, nothing is removed, truncated,
// renamed or written.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "files/dbfs_internal.h"
#include "files/dbfs_session_folder.h"
#include "files/dbfs_verify.h"
#include "platform/file_io.h"
#include "zarns/dailylog.h"

namespace zarns::dbfs {

namespace {

constexpr std::size_t kCopyChunk = std::size_t(1) << 20;

std::atomic<void (*)(const char*)> g_afterCheck{nullptr};
std::atomic<void (*)(const char*)> g_step{nullptr};
std::atomic<unsigned> g_lacks{0};
std::atomic<const char*> g_failStep{nullptr};
std::atomic<int> g_failError{0};
std::atomic<int (*)(int)> g_sync{nullptr};
std::atomic<std::int64_t> g_timeTickNs{0};

// The last component of a path.
const char* BaseOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void CloseFd(std::int32_t* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// "/proc/self/fd/<fd>" followed by tail, when the process can name its
// descriptors so (else false).
bool ProcPath(int fd, const char* tail, char* out, std::size_t capacity) {
  char folder[32];
  StoreFdPath(fd, folder, sizeof folder);
  if (::access(folder, F_OK) != 0) return false;
  const int n = std::snprintf(out, capacity, "%s%s", folder, tail);
  return n > 0 && std::size_t(n) < capacity;
}

int DiskOr(int error, int code) {
  if (IsDiskError(error)) return kDbfsErrDisk;
  return error == ENAMETOOLONG ? kDbfsErrName : code;
}

void AfterCheck(const char* name) {
  if (auto* hook = g_afterCheck.load(std::memory_order_relaxed)) hook(name);
}

// ---- The copy ----

// Reads the size bytes of in through a buffer: into out (unless it is -1)
// and into sum (when given).
bool ReadThrough(int in, int out, std::uint64_t size, ContentSum* sum) {
  auto* buffer = static_cast<char*>(Malloc(kCopyChunk));
  if (!buffer) return false;
  bool ok = true;
  for (std::uint64_t at = 0; ok && at < size;) {
    const std::size_t want = std::size_t(size - at < kCopyChunk ? size - at : kCopyChunk);
    // errno is the failing call's; a file that ended early or a write that
    // took nothing leaves it 0, and counts as the disk's failure.
    errno = 0;
    ok = zarns::fio::ReadFullAt(in, buffer, want, at) && (out < 0 || zarns::fio::WriteFullAt(out, buffer, want, at));
    if (ok && sum) sum->Add(buffer, want);
    if (!ok && errno == 0) errno = EIO;
    at += want;
  }
  const int e = errno;
  Free(buffer);
  errno = e;
  return ok;
}

// Copies the size bytes of in into the empty file out: in the file system
// where it can share the blocks or copy them itself, else through a buffer
// (always when what it copies is summed on the way: sum).
// Never asks for more than the file holds (a file exactly as large as the
// process may write would have the last call refused).
bool CopyAll(int in, int out, std::uint64_t size, ContentSum* sum) {
  if (size == 0) return true;
  if (!sum && ::ioctl(out, FICLONE, in) == 0) return true;
  loff_t inAt = 0, outAt = 0;
  while (!sum && std::uint64_t(inAt) < size) {
    const ssize_t n = ::copy_file_range(in, &inAt, out, &outAt, std::size_t(size - std::uint64_t(inAt)), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {  // the file was cut short meanwhile
      errno = EIO;
      return false;
    }
    if (inAt == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    return false;
  }
  if (std::uint64_t(inAt) == size) return true;
  return ReadThrough(in, out, size, sum);
}

// Each take of the store file's lock that finds the name moved on meanwhile
// (a close or an updater put another file there) tries again with the file
// now at the name; a name that moves on this often in a row is busy.
constexpr int kLockTries = 16;
// A writer's put-back of what dead sessions left gives the name another
// file, and an updater may rename one in meanwhile: the lock is taken and
// the dead sessions looked at again, this often, until the name stays put.
constexpr int kSettleRounds = 4;

// Where the sessions of the file read at a store's name were made: beside
// the file a symbolic link at the name leads to (beside the name, when it
// is no link). file: that file's path; st: an lstat of what is there, when
// found (one lstat for a name that is no link).
struct SessionsPlace {
  std::string file;
  bool throughLink;
  bool found;
  struct stat st;
};

SessionsPlace FindSessions(const char* name) {
  SessionsPlace at{name, false, false, {}};
  if (::lstat(name, &at.st) != 0) return at;
  at.throughLink = S_ISLNK(at.st.st_mode);
  if (at.throughLink) at.file = fio::FollowLinks(name);
  at.found = !at.throughLink || ::lstat(at.file.c_str(), &at.st) == 0;
  return at;
}

// Takes the store file's lock: its descriptor (-1 and *result 0 when nothing
// is at the name). The lock counts only while the name still leads to the
// locked file: a writer's close may have put another file in its place.
int LockStoreFile(const dbfs_store* store, int* result) {
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    const int fd = OpenStoreFile(store->name, result);
    if (fd < 0) return -1;
    StoreStep("lock store");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      *result = kDbfsErrBusy;
      return -1;
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::fstatat(store->folderFd, BaseOf(store->name), &named, 0) == 0 &&
        SameInode(held, named))
      return fd;
    ::close(fd);
  }
  *result = kDbfsErrBusy;
  return -1;
}

// The store file's lock, with what dead sessions left at the store's name
// put right first (a put-back gives the name another file, held locked in
// its turn): its descriptor (-1 and *result 0 when nothing is at the name),
// or -1 with *result kDbfsErrBusy or the lock's error. Dead sessions of the
// file read are found where they were made: beside the file a symbolic link
// at the name leads to; the writer's other leftovers beside the name go too.
int LockSettledStoreFile(dbfs_store* store, int* result) {
  const SessionsPlace sessions = FindSessions(store->name);
  const std::string& target = sessions.file;
  const char* base = BaseOf(store->name);
  for (int attempt = 0; attempt < kSettleRounds; ++attempt) {
    int fd = LockStoreFile(store, result);
    if (*result != 0) return -1;
    StoreStep("dead sessions");
    if (!sessions.throughLink) {
      StoreAt at{store->folderFd, base, store->name, fd};
      *result = RecoverDeadSessions(store->folderFd, store->name, &at, kWriterSweep);
      fd = at.fileFd;
    } else {
      const int targetFolder = ::open(FolderOf(target.c_str()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (targetFolder >= 0 && fd >= 0) {
        StoreAt at{targetFolder, BaseOf(target.c_str()), target.c_str(), fd};
        *result = RecoverDeadSessions(targetFolder, target.c_str(), &at, kWriterSettle);
        fd = at.fileFd;
      }
      if (targetFolder >= 0) ::close(targetFolder);
      if (*result == 0) RecoverDeadSessions(store->folderFd, store->name, nullptr, kWriterSweep);
    }
    if (*result != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    struct stat st;
    if (fd >= 0 ? NameLeadsTo(store->folderFd, base, fd) : ::fstatat(store->folderFd, base, &st, 0) != 0 && errno == ENOENT)
      return fd;
    if (fd >= 0) ::close(fd);
  }
  *result = kDbfsErrBusy;
  return -1;
}

// A start puts back what a killed commit left aside at the store's name,
// where it may, and has nothing it must do: it never waits, and takes the
// store file's lock only once it holds a dead session's folder of its own
// store that links the file (RecoverDeadSessions), so that a writer opening
// meanwhile is turned away only where a session was killed. That folder
// holds a second link to the file at the name, so only a store file with
// more than one link calls for a look.
void SettleForStart(const char* name) {
  // (One lstat in the common case: a plain store file with one link.)
  const SessionsPlace sessions = FindSessions(name);
  if (!sessions.found || !S_ISREG(sessions.st.st_mode) || sessions.st.st_nlink < 2) return;
  const char* target = sessions.file.c_str();
  const int folderFd = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return;
  const char* base = BaseOf(target);
  StoreAt at{folderFd, base, target, ::openat(folderFd, base, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (at.fileFd >= 0) {
    StoreStep("dead sessions");
    RecoverDeadSessions(folderFd, target, &at, kStart);
    ::close(at.fileFd);
  }
  ::close(folderFd);
}

// A store file its owner made read-only is not rewritten, as an open for
// writing would refuse it (root may write any file, as with every open).
bool MayWrite(const dbfs_store* store) {
  char path[32];
  if (ProcPath(store->fileFd, "", path, sizeof path)) return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
  return ::faccessat(store->folderFd, BaseOf(store->name), W_OK, AT_EACCESS) == 0;
}

int Sync(int fd, const char* step) {
  StoreStep(step);
  auto* sync = g_sync.load(std::memory_order_relaxed);
  return sync ? sync(fd) : ::fsync(fd);
}

// The folder held at fd as a path, for the daily log (its name when opened
// if the process cannot name its descriptors).
std::string FolderPath(int fd, const char* name) {
  char proc[32], path[PATH_MAX];
  StoreFdPath(fd, proc, sizeof proc);
  const ssize_t n = ::readlink(proc, path, sizeof path - 1);
  return n > 0 ? std::string(path, std::size_t(n)) : FolderOf(name);
}

// Why the close keeps the file at the store's name.
enum class Kept { kOther, kRewritten };

// The close keeps what is at the store's name (or its absence).
int KeepOtherFile(const dbfs_store* store, Kept why = Kept::kOther) {
  struct stat st;
  if (why == Kept::kRewritten)
    WriteDailyLog("file store %s was rewritten in place during a writer session: it is kept and the session's "
                  "changes are dropped",
                  store->name);
  else if (::fstatat(store->folderFd, BaseOf(store->name), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    WriteDailyLog("file store %s was removed during a writer session: the session's changes are dropped",
                  store->name);
  else
    WriteDailyLog("file store %s was replaced during a writer session: the file now at its name is kept and the "
                  "session's changes are dropped",
                  store->name);
  return kDbfsErrBusy;
}

// The sum of the store file's bytes the session took as it copied them
// (where its times are coarse; else 0).
std::uint64_t CopiedSum(const dbfs_store* store) { return std::uint64_t(store->copiedAs[3]); }

// A close that could not take the store's exchange lock drops the session:
// kDbfsErrBusy while another process held it beyond the wait; else its file
// could not be made or opened: kDbfsErrDisk for the disk's failure, else
// kDbfsErrOpenConfig (opening again cannot help).
int LockRefused(const dbfs_store* store, const ExchangeLock& lock) {
  WriteDailyLog("file store %s: %s: the session's changes are dropped", store->name, lock.Why().c_str());
  if (lock.busy()) return kDbfsErrBusy;
  return lock.notAFile() ? kDbfsErrOpenConfig : DiskOr(lock.error(), kDbfsErrOpenConfig);
}

// The store file held at fd has the size and modification time the session
// copied it with: an update written over it in place shows there, but for
// one of the same size within a tick of coarse times, which the file's
// bytes, read again and summed, tell from the store. (Its change time moves
// also when only its links, mode or attributes change, and the commit's own
// exchange moves it.)
bool AsCopied(const dbfs_store* store, int fd) {
  struct stat st;
  const std::int64_t* was = store->copiedAs;
  std::uint64_t sum;
  return ::fstat(fd, &st) == 0 && SizeAndTimeOf(st) == SizeAndTime{was[0], was[1], was[2]} &&
         SumIfCoarse(fd, st, "sum store", &sum) && sum == CopiedSum(store);
}

// A file system that cannot exchange (nor link): the look made before, then
// a rename. (A file renamed into the name between the two is replaced.)
int RenameOver(dbfs_store* store) {
  StoreStep("rename");
  return ::renameat(store->sessionFd, kCopyName, store->folderFd, BaseOf(store->name)) == 0
             ? 0
             : DiskOr(errno, kDbfsErrDisk);
}

// The copy takes the store's name by an exchange with what is there, named
// (the checked file, or a symbolic link to it, held open by the caller so
// that its number stays its own); what comes back, and what holds the name
// then, are judged as a dead session's folder would be, and a later file
// gets the name back. *keepFolder: the session's folder holds a file that
// must stay.
int ExchangeIn(dbfs_store* store, const struct stat& named, bool* keepFolder) {
  const char* base = BaseOf(store->name);
  struct stat copy, checked;
  if (::fstat(store->copyFd, &copy) != 0 || ::fstat(store->fileFd, &checked) != 0)
    return DiskOr(errno, kDbfsErrDisk);
  if (!HoldCopy(store->sessionFd)) {
    if (errno == EPERM || errno == EOPNOTSUPP) return RenameOver(store);  // no hard links here (vfat)
    return DiskOr(errno, kDbfsErrDisk);
  }
  // The checked file as the session copied it (a symbolic link as it is:
  // its file stays where it is, whatever was written into it).
  struct stat was = named;
  std::uint64_t wasSum = 0, copySum = 0;
  if (S_ISREG(named.st_mode)) {
    was.st_size = store->copiedAs[0];
    was.st_mtim = timespec{time_t(store->copiedAs[1]), long(store->copiedAs[2])};
    wasSum = CopiedSum(store);
  }
  if (!SumIfCoarse(store->copyFd, copy, "sum copy", &copySum) ||
      !WriteNote(store->sessionFd, was, wasSum, copy, copySum, base))
    return DiskOr(errno, kDbfsErrDisk);
  if (!StepAllowed("exchange") || Exchange(store->sessionFd, store->folderFd, base) != 0) {
    if (errno == ENOENT) return KeepOtherFile(store);
    if (errno != EINVAL && errno != ENOSYS) return DiskOr(errno, kDbfsErrDisk);
    return RenameOver(store);
  }
  struct stat back;
  const bool checkedCameBack = ::fstatat(store->sessionFd, kCopyName, &back, AT_SYMLINK_NOFOLLOW) == 0 &&
                               SameInode(back, checked);
  StoreAt at{store->folderFd, base, store->name, store->copyFd};
  FolderState first{};
  bool put = false;
  const Settled settled = PutNewest(store->sessionFd, at, kGiveBack, HeldFile::kPut, &first, &put);
  store->copyFd = at.fileFd;  // the copy, or the file last given the name
  if (Judge(first) == Verdict::kCommitted) return 0;
  switch (settled) {
    case Settled::kDone:
      return KeepOtherFile(store, checkedCameBack && S_ISREG(named.st_mode) ? Kept::kRewritten : Kept::kOther);
    case Settled::kUnclear:
      *keepFolder = true;
      WriteDailyLog("file store %s was replaced more than once while a writer session gave its name back: the file "
                    "now at its name and %s/s are both kept, and the session's changes are dropped",
                    store->name, store->sessionName);
      return kDbfsErrBusy;
    case Settled::kFailed:
    case Settled::kNameMoved:
      *keepFolder = true;
      WriteDailyLog("file store %s was replaced during a writer session and could not be given its name back: it "
                    "is kept as %s/s until the next writer or reader of that store puts it back",
                    store->name, store->sessionName);
      return kDbfsErrBusy;
  }
  return kDbfsErrBusy;
}

// A new store linked in at its name is held from then on through that name,
// so that nothing stays open through "s", which goes next (a FUSE file
// system would keep it as ".fuse_hidden...", and the session's folder with
// it). Its lock is made shared and the file opened at the name takes a
// share too, which keeps other writers, starts and put-backs off as the
// whole lock did (each asks for it whole); the stamp is then written
// through the file at the name, known for the copy by its inode. A change
// of a lock's kind may let it go for a moment, and another process may take
// it then: so neither take waits, and where either fails, or the name no
// longer shows the copy (renamed over right after the link: the last rename
// wins), the copy is let go instead and nothing is stamped, which costs the
// next open only a full check.
void HoldThroughName(dbfs_store* store, const char* base) {
  const int named = ::openat(store->folderFd, base, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat at, copy;
  if (named >= 0 && ::fstat(named, &at) == 0 && ::fstat(store->copyFd, &copy) == 0 && SameInode(at, copy) &&
      ::flock(store->copyFd, LOCK_SH | LOCK_NB) == 0 && ::flock(named, LOCK_SH | LOCK_NB) == 0) {
    ::close(store->copyFd);
    store->copyFd = named;
    return;
  }
  if (named >= 0) ::close(named);
  CloseFd(&store->copyFd);
}

// Puts the session's copy in the store's place. A new store takes the name
// only while it is free (another writer may have made a store meanwhile);
// an existing one only while the name still leads to the file the session
// copied, as it was copied. *keepFolder: the session's folder holds another
// file and must stay.
int PlaceCopy(dbfs_store* store, bool* keepFolder) {
  const char* base = BaseOf(store->name);
  if (store->fileFd < 0) {
    if (!StepAllowed("rename")) return DiskOr(errno, kDbfsErrDisk);
    if (RenameNoReplace(store->sessionFd, kCopyName, store->folderFd, base) == 0) return 0;
    if (errno == EEXIST) return kDbfsErrBusy;
    if (errno != EINVAL && errno != ENOSYS) return DiskOr(errno, kDbfsErrDisk);
    // A file system without that rename: a link fails as well when the name is taken.
    if (Link(store->sessionFd, kCopyName, store->folderFd, base) == 0) {
      HoldThroughName(store, base);
      ::unlinkat(store->sessionFd, kCopyName, 0);
      return 0;
    }
    if (errno == EEXIST) return kDbfsErrBusy;
    if (errno != EPERM && errno != EOPNOTSUPP) return DiskOr(errno, kDbfsErrDisk);
    // Nor hard links (vfat): the look, then a rename, under the exchange
    // lock, so that no other process of ours puts a file there between
    // the two. (A file an updater renames in between them is replaced.)
    const ExchangeLock exchanges(store->folderFd, base, true);
    if (!exchanges.held()) return LockRefused(store, exchanges);
    struct stat st;
    if (::fstatat(store->folderFd, base, &st, AT_SYMLINK_NOFOLLOW) == 0) return kDbfsErrBusy;
    if (errno != ENOENT) return DiskOr(errno, kDbfsErrDisk);
    return ::renameat(store->sessionFd, kCopyName, store->folderFd, base) == 0 ? 0 : DiskOr(errno, kDbfsErrDisk);
  }
  // From the look to the last give-back, no other process of ours changes
  // the name (ExchangeLock).
  const ExchangeLock exchanges(store->folderFd, base, true);
  if (!exchanges.held()) return LockRefused(store, exchanges);
  // What is at the name (a symbolic link is not followed: it is replaced)
  // must lead to the checked file, as it was copied.
  struct stat checked, named;
  if (::fstat(store->fileFd, &checked) != 0) return DiskOr(errno, kDbfsErrDisk);
  if (::fstatat(store->folderFd, base, &named, AT_SYMLINK_NOFOLLOW) != 0) return KeepOtherFile(store);
  struct stat led = named;
  int link = -1;
  if (S_ISLNK(named.st_mode)) {
    struct stat held;
    link = ::openat(store->folderFd, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link < 0 || ::fstat(link, &held) != 0 || !SameInode(held, named) ||
        ::fstatat(store->folderFd, base, &led, 0) != 0)
      led = {};
  }
  const int r = !SameInode(led, checked)          ? KeepOtherFile(store)
                : !AsCopied(store, store->fileFd) ? KeepOtherFile(store, Kept::kRewritten)
                                                  : ExchangeIn(store, named, keepFolder);
  if (link >= 0) ::close(link);
  return r;
}

// Ends the session: its files are let go, then its folder goes (unless it
// must stay; a FUSE file system keeps a removed file that is still open, and
// the folder with it), then its locks.
void EndSession(dbfs_store* store, bool removeFolder) {
  CloseFd(&store->copyFd);
  CloseFd(&store->fileFd);
  if (store->sessionFd >= 0 && removeFolder)
    RemoveOwnSessionFolder(store->folderFd, store->sessionName, store->sessionFd);
  CloseFd(&store->sessionFd);
  CloseFd(&store->folderFd);
  store->working[0] = store->sessionName[0] = '\0';
}

}  // namespace

int ResolveStoreName(dbfs_store* store, const char* given) {
  char named[kDbfsKeyBuffer + 6];
  const std::size_t length = std::strlen(given);
  if (length >= kDbfsKeyBuffer) return kDbfsErrName;
  std::memcpy(named, given, length + 1);
  if (!std::strstr(named, ".dbfs")) std::memcpy(named + length, ".dbfs", 6);
  const std::string found = fio::WriteTarget(named);
  if (found.size() >= sizeof store->name || std::strlen(BaseOf(found.c_str())) > NAME_MAX) return kDbfsErrName;
  std::memcpy(store->name, found.c_str(), found.size() + 1);
  return 0;
}

bool IsWriting(const dbfs_store* store) { return store->sessionFd >= 0; }

const char* WorkingFile(const dbfs_store* store) { return store->working; }

bool IsDiskError(int dbResult) {
  return dbResult == ENOSPC || dbResult == EFBIG || dbResult == EDQUOT || dbResult == EIO;
}

int BindStoreFile(dbfs_store* store, bool* checkRefused) {
  if (checkRefused) *checkRefused = false;
  // A writer killed between its commit's exchanges left the store's
  // name at its copy, and the file that had the name in its folder: that
  // goes back first, as the next writer would put it.
  SettleForStart(store->name);
  int r = 0;
  const int fd = OpenStoreFile(store->name, &r);
  std::snprintf(store->working, sizeof store->working, "%s", store->name);
  if (fd < 0) return r;  // nothing there: the open decides
  // An empty file is no store (a writer that may create makes one there).
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    ::close(fd);
    return kDbfsErrOpenConfig;
  }
  if ((r = CheckStoreFd(fd, store->name)) != 0) {
    if (checkRefused) *checkRefused = true;
    ::close(fd);
    return r;
  }
  AfterCheck(store->name);
  store->fileFd = fd;
  ProcPath(fd, "", store->working, sizeof store->working);
  return 0;
}

void ReleaseStoreFile(dbfs_store* store) { CloseFd(&store->fileFd); }

int BeginSession(dbfs_store* store, bool* fresh) {
  // The folder is held and the session's files named through it: Berkeley
  // DB opens a file again by its name when it first writes a page, and the
  // close renames it, whatever the working folder is by then.
  store->folderFd = ::open(FolderOf(store->name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (store->folderFd < 0) return DiskOr(errno, kDbfsErrOpenConfig);
  int r = 0;
  store->fileFd = LockSettledStoreFile(store, &r);
  struct stat st{};
  if (store->fileFd >= 0 && (::fstat(store->fileFd, &st) != 0 || !MayWrite(store))) r = kDbfsErrOpenConfig;
  // No store yet, or an empty file: made new when the caller asked for that.
  *fresh = r == 0 && (store->fileFd < 0 || st.st_size == 0);
  if (*fresh && !(store->options & kDbfsCreate)) r = kDbfsErrOpenConfig;
  // Checked under the lock, so no other writer's close replaces the file
  // between the check and the copy.
  if (r == 0 && !*fresh) r = CheckStoreFd(store->fileFd, store->name);
  if (r == 0 && store->fileFd >= 0) AfterCheck(store->name);
  const char* session = store->sessionName;
  if (r == 0) {
    store->sessionFd = MakeSessionFolder(store->folderFd, store->sessionName, sizeof store->sessionName);
    if (store->sessionFd < 0) r = DiskOr(errno, kDbfsErrOpenConfig);
  }
  if (r == 0 && !ProcPath(store->sessionFd, "/s", store->working, sizeof store->working))
    std::snprintf(store->working, sizeof store->working, "%s/%s/%s", FolderOf(store->name).c_str(), session,
                  kCopyName);
  if (r == 0 && !*fresh) {
    // A file of its own that no other name shares, filled from the checked
    // descriptor (never from the name, which may lead elsewhere by now).
    // Where the file's times are too coarse to show a rewrite within their
    // tick, what it holds is summed as it is copied, for the close to read
    // it again.
    const SizeAndTime was = SizeAndTimeOf(st);
    ContentSum sum;
    StoreStep("make copy");
    store->copyFd = ::openat(store->sessionFd, kCopyName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (store->copyFd >= 0) StoreStep("fill copy");
    if (store->copyFd >= 0 && CoarseTimes(was)) StoreStep("sum checked");
    if (store->copyFd < 0 ||
        !CopyAll(store->fileFd, store->copyFd, std::uint64_t(st.st_size), CoarseTimes(was) ? &sum : nullptr))
      r = DiskOr(errno, kDbfsErrDisk);
    // What the close compares with: the size and modification time from
    // before the copy (a write while copying shows), and the sum of what
    // was copied.
    if (r == 0) {
      const std::int64_t copied[] = {was.size, was.sec, was.nsec,
                                     CoarseTimes(was) ? std::int64_t(sum.Value()) : std::int64_t(0), 0};
      std::memcpy(store->copiedAs, copied, sizeof copied);
    }
  }
  if (r != 0) DropSession(store);
  return r;
}

int CommitSession(dbfs_store* store) {
  int r = 0;
  // A new store's file is Berkeley DB's: held from here on (its lock keeps
  // other writers away once it has the store's name).
  if (store->copyFd < 0) {
    StoreStep("hold new store");
    store->copyFd = ::openat(store->sessionFd, kCopyName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (store->copyFd < 0) r = kDbfsErrDisk;
  } else {
    // The copy takes the file's permissions along to the store's place.
    struct stat st;
    if (::fstat(store->fileFd, &st) == 0) ::fchmod(store->copyFd, st.st_mode & 07777);
  }
  if (r == 0 && ::flock(store->copyFd, LOCK_EX | LOCK_NB) != 0) r = kDbfsErrBusy;
  if (r == 0 && Sync(store->copyFd, "sync copy") != 0) r = DiskOr(errno, kDbfsErrDisk);
  struct stat synced;
  if (r == 0 && ::fstat(store->copyFd, &synced) != 0) r = DiskOr(errno, kDbfsErrDisk);
  bool keepFolder = false;
  if (r == 0) r = PlaceCopy(store, &keepFolder);
  if (r != 0) {
    EndSession(store, !keepFolder);
    return r;
  }
  // The file the copy replaced (in the session's folder now) is let go
  // before the folder is removed; the copy at the store's name stays held.
  // The folder goes before the stamp is written: the second link to the
  // copy in it is gone then, and with it the last change to the store's
  // change time.
  CloseFd(&store->fileFd);
  RemoveOwnSessionFolder(store->folderFd, store->sessionName, store->sessionFd);
  CloseFd(&store->sessionFd);
  // Every page of it is the session's own, unless it was written over in
  // place since the exchange: no need to check it again. The stamp is named
  // through the folder (the working folder may have changed).
  char stamp[kDbfsKeyBuffer + 16 - 3];
  char base[kDbfsKeyBuffer + 8];
  std::snprintf(base, sizeof base, "/%s", BaseOf(store->name));
  struct stat now;
  if (::fstat(store->copyFd, &now) == 0 && SizeAndTimeOf(now) == SizeAndTimeOf(synced) &&
      ProcPath(store->folderFd, base, stamp, sizeof stamp))
    StampStoreFd(store->copyFd, stamp);
  // The rename is done; only a power loss before the folder reaches the
  // disk could still undo it, and nothing is left to do about that but say
  // so.
  if (Sync(store->folderFd, "sync folder") != 0)
    fio::LogFolderSyncFailure(FolderPath(store->folderFd, store->name).c_str(), errno);
  EndSession(store, false);
  return 0;
}

void DropSession(dbfs_store* store) { EndSession(store, true); }

std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, std::size_t(slash - path));
}

void StoreStep(const char* step) {
  if (auto* hook = g_step.load(std::memory_order_relaxed)) hook(step);
}

bool StepAllowed(const char* step) {
  StoreStep(step);
  const char* failing = g_failStep.load(std::memory_order_relaxed);
  if (!failing || std::strcmp(failing, step) != 0 || !g_failStep.compare_exchange_strong(failing, nullptr))
    return true;
  errno = g_failError.load(std::memory_order_relaxed);
  return false;
}

namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full, kP3 = 0x165667B19E3779F9ull,
                        kP4 = 0x85EBCA77C2B2AE63ull;

std::uint64_t Rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
std::uint64_t Round(std::uint64_t lane, std::uint64_t word) { return Rotl(lane + word * kP2, 31) * kP1; }

}  // namespace

// Four lanes of eight bytes each take a 32-byte stripe; the last piece's
// tail is padded with zeros (the length, summed in, tells it apart).
ContentSum::ContentSum() : lanes_{kP1 + kP2, kP2, 0, 0 - kP1} {}

void ContentSum::Add(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  length_ += length;
  while (length > 0) {
    unsigned char tail[32] = {};
    const unsigned char* stripe = p;
    const std::size_t n = length < sizeof tail ? length : sizeof tail;
    if (n < sizeof tail) stripe = static_cast<const unsigned char*>(std::memcpy(tail, p, n));
    for (int i = 0; i < 4; ++i) {
      std::uint64_t word;
      std::memcpy(&word, stripe + 8 * i, 8);
      lanes_[i] = Round(lanes_[i], word);
    }
    p += n;
    length -= n;
  }
}

std::uint64_t ContentSum::Value() const {
  std::uint64_t h = Rotl(lanes_[0], 1) + Rotl(lanes_[1], 7) + Rotl(lanes_[2], 12) + Rotl(lanes_[3], 18);
  for (const std::uint64_t lane : lanes_) h = (h ^ Round(0, lane)) * kP1 + kP4;
  h += length_;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  return h ^ (h >> 32);
}

SizeAndTime SizeAndTimeOf(const struct stat& st) {
  SizeAndTime t{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  if (const std::int64_t tick = g_timeTickNs.load(std::memory_order_relaxed)) {  // as FAT or exFAT keeps it
    constexpr std::int64_t kSecond = 1'000'000'000;
    const std::int64_t ns = t.sec * kSecond + t.nsec;
    const std::int64_t kept = ns - ((ns % tick) + tick) % tick;
    t.sec = kept / kSecond - (kept % kSecond < 0 ? 1 : 0);
    t.nsec = kept - t.sec * kSecond;
  }
  return t;
}

bool SumIfCoarse(int fd, const struct stat& st, const char* step, std::uint64_t* sum) {
  *sum = 0;
  if (!S_ISREG(st.st_mode) || !CoarseTimes(SizeAndTimeOf(st))) return true;
  StoreStep(step);
  ContentSum content;
  if (!ReadThrough(fd, -1, std::uint64_t(st.st_size), &content)) return false;
  *sum = content.Value();
  return true;
}

bool FileSystemLacks(unsigned what) { return (g_lacks.load(std::memory_order_relaxed) & what) != 0; }

void SetAfterCheckHookForTest(void (*hook)(const char* name)) { g_afterCheck.store(hook, std::memory_order_relaxed); }

void SetStepHookForTest(void (*hook)(const char* step)) { g_step.store(hook, std::memory_order_relaxed); }

void SetFileSystemLacksForTest(unsigned lacks) { g_lacks.store(lacks, std::memory_order_relaxed); }

void SetOldFileSystemForTest(bool on) { SetFileSystemLacksForTest(on ? kLackExchange | kLackTmpfile : 0); }

void FailStepForTest(const char* step, int error) {
  g_failError.store(error, std::memory_order_relaxed);
  g_failStep.store(step, std::memory_order_relaxed);
}

void SetCoarseTimesForTest(bool on, std::int64_t tickNs) {
  g_timeTickNs.store(on ? tickNs : 0, std::memory_order_relaxed);
}

void SetSyncForTest(int (*sync)(int fd)) { g_sync.store(sync, std::memory_order_relaxed); }

}  // namespace zarns::dbfs
