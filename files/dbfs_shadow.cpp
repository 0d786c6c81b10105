// How a store is bound to the file that was checked, and how a store opened
// for writing keeps what its last close made safe.
//
// Every store file is opened once, checked through that descriptor, and
// Berkeley DB opens it again only as "/proc/self/fd/N": a file renamed into
// the store's name after the check is never the one used.
//
// A writer takes an flock on the store file itself (and checks that the name
// still leads to the locked file), so one writer works on a store at a time.
// Its session works in a private folder of its own beside the store
// (".zarns-store-XXXXXX": no store can have such a name, since every name
// holding ".dbfs" is a store name), locked for the session's life and marked
// inside: the copy of the checked file, or the new store Berkeley DB makes.
// The close syncs the copy and exchanges it with the file at the store's
// name; when what comes back is not the file the session copied (an updater
// renamed another file into the name meanwhile), it exchanges them back at
// once and keeps that file. A note in the folder, written before the
// exchange, tells the session's own files from such a file, so the folder of
// a session killed between the two exchanges is put right by the next
// writer. The store file is never written in place, so a session killed at
// any point leaves it as it was; the next writer in that folder removes the
// folders of dead sessions (their lock free, and marked, or left empty or
// with a mark cut short by a session killed while making them). Nothing
// else beside the store is removed, truncated, renamed or written.
#include <dirent.h>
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
#include "files/dbfs_verify.h"
#include "platform/file_io.h"
#include "zarns/dailylog.h"

namespace zarns::dbfs {

namespace {

constexpr char kSessionPrefix[] = ".zarns-store-";
constexpr std::size_t kSessionPrefixLength = sizeof kSessionPrefix - 1;
constexpr std::size_t kSessionTagLength = 6;
constexpr char kCopyName[] = "s";
constexpr char kMarkName[] = "zarns-session";
constexpr char kMark[] = "zarns file store writer session, version 1\n";
constexpr std::size_t kMarkLength = sizeof kMark - 1;
// The note a commit writes before it exchanges the copy with the store file.
constexpr char kNoteName[] = "zarns-commit";
constexpr char kNoteHeader[] = "zarns file store writer commit, version 1\n";
constexpr std::size_t kCopyChunk = std::size_t(1) << 20;

std::atomic<void (*)(const char*)> g_afterCheck{nullptr};
std::atomic<void (*)(const char*)> g_step{nullptr};
std::atomic<bool> g_oldFileSystem{false};
std::atomic<int (*)(int)> g_sync{nullptr};

// The last component of a path.
const char* BaseOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void CloseFd(std::int32_t* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

// ---- Sessions' private folders ----

bool IsSessionName(const char* name) {
  if (std::strncmp(name, kSessionPrefix, kSessionPrefixLength) != 0) return false;
  const char* tag = name + kSessionPrefixLength;
  for (std::size_t i = 0; i < kSessionTagLength; ++i)
    if (!((tag[i] >= '0' && tag[i] <= '9') || (tag[i] >= 'a' && tag[i] <= 'z'))) return false;
  return tag[kSessionTagLength] == '\0';
}

// What a session's folder holds at its mark's name.
enum class Mark { kNone, kPart, kWhole, kOther };

// The mark in the folder at dirFd: whole, cut short (empty or a prefix of
// it, as a session killed while marking leaves it), none, or something else.
Mark ReadMark(int dirFd) {
  const int fd = ::openat(dirFd, kMarkName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Mark::kNone : Mark::kOther;
  char got[sizeof kMark];
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const ssize_t n = regular ? ::pread(fd, got, sizeof got, 0) : -1;
  ::close(fd);
  if (n < 0 || std::memcmp(got, kMark, std::size_t(n) < kMarkLength ? std::size_t(n) : kMarkLength) != 0)
    return Mark::kOther;
  if (std::size_t(n) == kMarkLength) return Mark::kWhole;
  return std::size_t(n) < kMarkLength ? Mark::kPart : Mark::kOther;
}

// The number of entries of the folder at dirFd besides the mark; -1 when it
// cannot be listed.
int EntriesBesideTheMark(int dirFd) {
  DIR* list = zarns::fio::OpenFolderListing(dirFd);
  if (!list) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(list))
    n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && std::strcmp(e->d_name, kMarkName) != 0;
  ::closedir(list);
  return n;
}

// The steps of removing a session's folder: the session's own, or a dead one's.
struct RemovalSteps {
  const char* files;
  const char* mark;
  const char* folder;
};
constexpr RemovalSteps kOwnRemoval{"remove files", "remove mark", "remove folder"};
constexpr RemovalSteps kDeadRemoval{"dead session: remove files", "dead session: remove mark",
                                    "dead session: remove folder"};

// Removes a session's folder (held at dirFd, its lock taken) and whatever it
// holds: the session's files, then its note, its mark last, so that what a
// kill leaves part way is still known for a session's.
void RemoveSessionFolder(int folderFd, const char* name, int dirFd, const RemovalSteps& steps) {
  StoreStep(steps.files);
  DIR* list = zarns::fio::OpenFolderListing(dirFd);
  if (!list) return;
  while (const dirent* e = ::readdir(list))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
        std::strcmp(e->d_name, kMarkName) != 0 && std::strcmp(e->d_name, kNoteName) != 0)
      ::unlinkat(dirFd, e->d_name, 0);
  ::closedir(list);
  ::unlinkat(dirFd, kNoteName, 0);
  StoreStep(steps.mark);
  ::unlinkat(dirFd, kMarkName, 0);
  StoreStep(steps.folder);
  ::unlinkat(folderFd, name, AT_REMOVEDIR);
}

// ---- The commit's note ----

// Written into the session's folder before the copy is exchanged with the
// file at the store's name: the store's name in its folder, what was at the
// name (the file the session copied, or a symbolic link that led to it) and
// the copy. A file in a dead session's folder that is neither was at the
// store's name when the exchange was made.
struct CommitNote {
  struct stat named, copy;
  char base[NAME_MAX + 1];
};

bool WriteNote(int sessionFd, const struct stat& named, const struct stat& copy, const char* base) {
  char text[sizeof kNoteHeader + 128 + NAME_MAX];
  const int n = std::snprintf(text, sizeof text, "%s%llu %llu %llu %llu %zu\n%s", kNoteHeader,
                              static_cast<unsigned long long>(named.st_dev),
                              static_cast<unsigned long long>(named.st_ino),
                              static_cast<unsigned long long>(copy.st_dev),
                              static_cast<unsigned long long>(copy.st_ino), std::strlen(base), base);
  if (n <= 0 || std::size_t(n) >= sizeof text) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int fd = ::openat(sessionFd, kNoteName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = zarns::fio::WriteFullAt(fd, text, std::size_t(n), 0);
  const int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

// The note of the folder at dirFd: false when there is none, or one cut
// short (its session died before it could exchange anything).
bool ReadNote(int dirFd, CommitNote* note) {
  const int fd = ::openat(dirFd, kNoteName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char text[sizeof kNoteHeader + 128 + NAME_MAX + 1];
  const std::int64_t got = zarns::fio::ReadAt(fd, text, sizeof text - 1, 0);
  ::close(fd);
  constexpr std::size_t kHeader = sizeof kNoteHeader - 1;
  if (got < std::int64_t(kHeader) || std::memcmp(text, kNoteHeader, kHeader) != 0) return false;
  text[got] = '\0';
  unsigned long long d1, i1, d2, i2;
  std::size_t length;
  int used = 0;
  // (The name follows the line's end as it is: it may begin with a space.)
  if (std::sscanf(text + kHeader, "%llu %llu %llu %llu %zu%n", &d1, &i1, &d2, &i2, &length, &used) != 5 ||
      text[kHeader + std::size_t(used)] != '\n')
    return false;
  const char* base = text + kHeader + std::size_t(used) + 1;
  if (length == 0 || length > NAME_MAX || std::size_t(got) != kHeader + std::size_t(used) + 1 + length ||
      std::memchr(base, '/', length) || std::memchr(base, '\0', length))
    return false;
  *note = CommitNote{};
  note->named.st_dev = dev_t(d1);
  note->named.st_ino = ino_t(i1);
  note->copy.st_dev = dev_t(d2);
  note->copy.st_ino = ino_t(i2);
  std::memcpy(note->base, base, length);
  note->base[length] = '\0';
  return std::strcmp(note->base, ".") != 0 && std::strcmp(note->base, "..") != 0;
}

// Exchanges a session folder's "s" with the store's name: 0, or -1 with
// errno set (EINVAL where the file system cannot exchange).
int Exchange(int sessionFd, int folderFd, const char* base) {
  if (g_oldFileSystem.load(std::memory_order_relaxed)) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(sessionFd, kCopyName, folderFd, base, RENAME_EXCHANGE);
}

// What is at a name in a folder is the file `want` (an lstat, so a link is
// never taken for its target).
bool Holds(int dirFd, const char* name, const struct stat& want) {
  struct stat st;
  return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(st, want);
}

// A dead session's folder killed between its commit's two exchanges holds
// the file that had taken the store's name, and the name leads to the
// session's copy: the file goes back to its name while the name still leads
// to that copy. True when everything in the folder is the session's own
// (now), false when the folder must stay as it is.
bool PutBackForeignFile(int folderFd, int dirFd) {
  CommitNote note;
  if (!ReadNote(dirFd, &note)) return true;  // nothing was exchanged
  struct stat held;
  if (::fstatat(dirFd, kCopyName, &held, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (SameInode(held, note.named) || SameInode(held, note.copy)) return true;
  // A name that has moved on since (another file renamed into it) keeps
  // what it holds, and is not even exchanged for a moment.
  if (!Holds(folderFd, note.base, note.copy)) return false;
  StoreStep("dead session: put back");
  if (Exchange(dirFd, folderFd, note.base) != 0) return false;
  if (Holds(dirFd, kCopyName, note.copy)) {
    WriteDailyLog("file store %s: the file a killed writer had moved aside is back at its name", note.base);
    return true;
  }
  // The name moved on between the look and the exchange: it keeps that.
  StoreStep("dead session: exchange back");
  Exchange(dirFd, folderFd, note.base);
  return false;
}

// The folders of dead sessions: their lock free, and marked, or left empty
// or with a mark cut short by a session killed while making them (removing
// such a folder cannot lose anything).
void RemoveDeadSessions(int folderFd) {
  DIR* list = zarns::fio::OpenFolderListing(folderFd);
  if (!list) return;
  while (const dirent* e = ::readdir(list)) {
    if (!IsSessionName(e->d_name)) continue;
    const int dirFd = ::openat(folderFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) continue;
    if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0) {
      const Mark mark = ReadMark(dirFd);
      const bool own = mark == Mark::kWhole ? PutBackForeignFile(folderFd, dirFd)
                                             : mark != Mark::kOther && EntriesBesideTheMark(dirFd) == 0;
      if (own) RemoveSessionFolder(folderFd, e->d_name, dirFd, kDeadRemoval);
    }
    ::close(dirFd);
  }
  ::closedir(list);
}

// A new private folder for this session, locked and marked: its descriptor,
// or -1 with errno set. *name receives its name.
int MakeSessionFolder(int folderFd, char* name, std::size_t capacity) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 64; ++attempt) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long seed = (unsigned long long)now.tv_nsec * 0x9E3779B97F4A7C15ull ^
                              (unsigned long long)::getpid() * 0xC2B2AE3D27D4EB4Full ^
                              counter.fetch_add(1, std::memory_order_relaxed) * 0x165667B19E3779F9ull;
    char tag[kSessionTagLength + 1];
    for (std::size_t i = 0; i < kSessionTagLength; ++i, seed /= 36) tag[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[seed % 36];
    tag[kSessionTagLength] = '\0';
    std::snprintf(name, capacity, "%s%s", kSessionPrefix, tag);
    StoreStep("make folder");
    if (::mkdirat(folderFd, name, 0700) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    const int dirFd = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0 && errno == ENOENT) continue;  // a dead sessions' cleaner took it, still empty
    // Locked before it is marked: a folder found marked with its lock free
    // belongs to a session that died. Until it is locked, another writer
    // may take it for a dead session's and remove it: then it is no longer
    // the folder at its name, and another is made.
    StoreStep("lock folder");
    if (dirFd >= 0 && ::flock(dirFd, LOCK_EX) == 0) {
      struct stat held;
      if (::fstat(dirFd, &held) == 0 && !Holds(folderFd, name, held)) {
        ::close(dirFd);
        continue;
      }
      StoreStep("make mark");
      const int mark = ::openat(dirFd, kMarkName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (mark >= 0) StoreStep("fill mark");
      const bool marked = mark >= 0 && ::write(mark, kMark, kMarkLength) == ssize_t(kMarkLength);
      const int e = errno;
      if (mark >= 0) ::close(mark);
      if (marked) return dirFd;
      errno = e;
    }
    const int e = errno;
    if (dirFd >= 0) {
      RemoveSessionFolder(folderFd, name, dirFd, kOwnRemoval);
      ::close(dirFd);
    } else {
      ::unlinkat(folderFd, name, AT_REMOVEDIR);
    }
    errno = e;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

// ---- The copy ----

// Copies the size bytes of in into the empty file out: in the file system
// where it can share the blocks or copy them itself, else through a buffer.
// Never asks for more than the file holds (a file exactly as large as the
// process may write would have the last call refused).
bool CopyAll(int in, int out, std::uint64_t size) {
  if (size == 0) return true;
  if (::ioctl(out, FICLONE, in) == 0) return true;
  loff_t inAt = 0, outAt = 0;
  while (std::uint64_t(inAt) < size) {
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
  auto* buffer = static_cast<char*>(Malloc(kCopyChunk));
  if (!buffer) return false;
  bool ok = true;
  for (std::uint64_t at = 0; ok && at < size;) {
    const std::size_t want = std::size_t(size - at < kCopyChunk ? size - at : kCopyChunk);
    // errno is the failing call's; a file that ended early or a write that
    // took nothing leaves it 0, and counts as the disk's failure.
    errno = 0;
    ok = zarns::fio::ReadFullAt(in, buffer, want, at) && zarns::fio::WriteFullAt(out, buffer, want, at);
    if (!ok && errno == 0) errno = EIO;
    at += want;
  }
  const int e = errno;
  Free(buffer);
  errno = e;
  return ok;
}

// Takes the store file's lock: its descriptor (-1 and *result 0 when nothing
// is at the name). The lock counts only while the name still leads to the
// locked file: a writer's close may have put another file in its place.
int LockStoreFile(const dbfs_store* store, int* result) {
  for (int attempt = 0; attempt < 16; ++attempt) {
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

// The close keeps another file that took the store's name during the session.
int KeepOtherFile(const dbfs_store* store) {
  struct stat st;
  if (::fstatat(store->folderFd, BaseOf(store->name), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    WriteDailyLog("file store %s was removed during a writer session: the session's changes are dropped",
                  store->name);
  else
    WriteDailyLog("file store %s was replaced during a writer session: the file now at its name is kept and the "
                  "session's changes are dropped",
                  store->name);
  return kDbfsErrBusy;
}

// Puts the session's copy in the store's place. A new store takes the name
// only while it is free (another writer may have made a store meanwhile);
// an existing one only while the name still leads to the file the session
// copied. *keepFolder: the session's folder holds another file that could
// not be given its name back (the next writer does that).
int PlaceCopy(dbfs_store* store, bool* keepFolder) {
  const char* base = BaseOf(store->name);
  if (store->fileFd < 0) {
    StoreStep("rename");
    if (::renameat2(store->sessionFd, kCopyName, store->folderFd, base, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) return kDbfsErrBusy;
    if (errno != EINVAL && errno != ENOSYS) return DiskOr(errno, kDbfsErrDisk);
    // A file system without that rename: a link fails as well when the name is taken.
    if (::linkat(store->sessionFd, kCopyName, store->folderFd, base, 0) != 0)
      return errno == EEXIST ? kDbfsErrBusy : DiskOr(errno, kDbfsErrDisk);
    ::unlinkat(store->sessionFd, kCopyName, 0);
    return 0;
  }
  // What is at the name (a symbolic link is not followed: it is replaced)
  // must lead to the checked file.
  struct stat checked, named, copy;
  if (::fstat(store->fileFd, &checked) != 0 || ::fstat(store->copyFd, &copy) != 0) return DiskOr(errno, kDbfsErrDisk);
  if (::fstatat(store->folderFd, base, &named, AT_SYMLINK_NOFOLLOW) != 0) return KeepOtherFile(store);
  struct stat led = named;
  if (S_ISLNK(named.st_mode) && ::fstatat(store->folderFd, base, &led, 0) != 0) return KeepOtherFile(store);
  if (!SameInode(led, checked)) return KeepOtherFile(store);
  // The copy and what is at the name change places in one step; what came
  // back then shows whether the name still led to the checked file.
  StoreStep("note");
  if (!WriteNote(store->sessionFd, named, copy, base)) return DiskOr(errno, kDbfsErrDisk);
  StoreStep("exchange");
  if (Exchange(store->sessionFd, store->folderFd, base) == 0) {
    if (Holds(store->sessionFd, kCopyName, named)) return 0;
    StoreStep("exchange back");
    if (Exchange(store->sessionFd, store->folderFd, base) == 0) return KeepOtherFile(store);
    *keepFolder = true;
    WriteDailyLog("file store %s was replaced during a writer session and could not be given its name back: it "
                  "is kept as %s/s until the next writer of that folder",
                  store->name, store->sessionName);
    return kDbfsErrBusy;
  }
  if (errno == ENOENT) return KeepOtherFile(store);
  if (errno != EINVAL && errno != ENOSYS) return DiskOr(errno, kDbfsErrDisk);
  // A file system that cannot exchange: the look above, then a rename. (A
  // file renamed into the name between the two is replaced.)
  StoreStep("rename");
  return ::renameat(store->sessionFd, kCopyName, store->folderFd, base) == 0 ? 0 : DiskOr(errno, kDbfsErrDisk);
}

// Ends the session: its folder goes (unless it must stay), its locks are let go.
void EndSession(dbfs_store* store, bool removeFolder) {
  if (store->sessionFd >= 0 && removeFolder)
    RemoveSessionFolder(store->folderFd, store->sessionName, store->sessionFd, kOwnRemoval);
  CloseFd(&store->copyFd);
  CloseFd(&store->sessionFd);
  CloseFd(&store->fileFd);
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
  int r = 0;
  const int fd = OpenStoreFile(store->name, &r);
  std::snprintf(store->working, sizeof store->working, "%s", store->name);
  if (fd < 0) return r;  // nothing there: the open decides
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
  // Before the store is locked: a dead session may have left another file
  // aside that goes back to the store's name.
  RemoveDeadSessions(store->folderFd);
  int r = 0;
  store->fileFd = LockStoreFile(store, &r);
  struct stat st{};
  if (store->fileFd >= 0 && (::fstat(store->fileFd, &st) != 0 || !MayWrite(store))) r = kDbfsErrOpenConfig;
  // No store yet, or an empty file: made new when the caller asked for that.
  *fresh = r == 0 && (store->fileFd < 0 || st.st_size == 0);
  if (*fresh && !(store->options & kDbfsCreate)) r = kDbfsErrOpenConfig;
  // Checked under the lock, so no other writer's close replaces the file
  // between the check and the copy.
  if (r == 0 && !*fresh) r = CheckStoreFd(store->fileFd, store->name);
  if (r == 0 && store->fileFd >= 0) AfterCheck(store->name);
  static_assert(sizeof store->sessionName > kSessionPrefixLength + kSessionTagLength);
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
    StoreStep("make copy");
    store->copyFd = ::openat(store->sessionFd, kCopyName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (store->copyFd >= 0) StoreStep("fill copy");
    if (store->copyFd < 0 || !CopyAll(store->fileFd, store->copyFd, std::uint64_t(st.st_size)))
      r = DiskOr(errno, kDbfsErrDisk);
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
  bool keepFolder = false;
  if (r == 0) r = PlaceCopy(store, &keepFolder);
  if (r == 0) {
    // Every page of it is the session's own: no need to check it again. The
    // stamp is named through the folder (the working folder may have changed).
    char stamp[kDbfsKeyBuffer + 16 - 3];
    char base[kDbfsKeyBuffer + 8];
    std::snprintf(base, sizeof base, "/%s", BaseOf(store->name));
    if (ProcPath(store->folderFd, base, stamp, sizeof stamp)) StampStoreFd(store->copyFd, stamp);
    // The rename is done; only a power loss before the folder reaches the
    // disk could still undo it, and nothing is left to do about that but say
    // so.
    if (Sync(store->folderFd, "sync folder") != 0)
      fio::LogFolderSyncFailure(FolderPath(store->folderFd, store->name).c_str(), errno);
  }
  EndSession(store, !keepFolder);
  return r;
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

bool OldFileSystemForTest() { return g_oldFileSystem.load(std::memory_order_relaxed); }

void SetAfterCheckHookForTest(void (*hook)(const char* name)) { g_afterCheck.store(hook, std::memory_order_relaxed); }

void SetStepHookForTest(void (*hook)(const char* step)) { g_step.store(hook, std::memory_order_relaxed); }

void SetOldFileSystemForTest(bool on) { g_oldFileSystem.store(on, std::memory_order_relaxed); }

void SetSyncForTest(int (*sync)(int fd)) { g_sync.store(sync, std::memory_order_relaxed); }

}  // namespace zarns::dbfs
