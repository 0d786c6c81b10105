// How a store opened for writing keeps what its last close made safe: the
// session works on a copy of the store file in the same folder ("<name>.shadow",
// held with an flock for the session's life), and the close syncs that copy
// and renames it over the file. The file itself is never written in place, so
// a session killed at any point, or one whose writes the disk refused, leaves
// it as it was. Also the store name rule (found like every path of the
// library) and the removal of what dead sessions and dead creates left.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "files/dbfs_internal.h"
#include "files/dbfs_verify.h"
#include "platform/file_io.h"

namespace zarns::dbfs {

namespace {

constexpr char kShadowSuffix[] = ".shadow";
constexpr char kFreshSuffix[] = ".new";
// Berkeley DB makes a new file under "__db.<name>" in the file's folder and
// renames it when done; a create that died leaves it, and every later create
// of that name would wait for it forever.
constexpr char kDbTempPrefix[] = "__db.";
constexpr std::size_t kCopyChunk = std::size_t(1) << 20;

// The folder of a path ("." for a bare name).
std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, std::size_t(slash - path));
}

// The last component of a path.
const char* BaseOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The shadow's descriptor with its lock taken; -1 with errno set, EWOULDBLOCK
// when a live writer holds it.
int TakeShadow(int folder, const char* shadow) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Never through a link: one planted at the shadow's name would have the
    // writer overwrite the file it names.
    const int fd = ::openat(folder, shadow, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    // The lock counts only while the name still leads to the locked file: a
    // writer's close may have put that file in the store's place meanwhile.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::fstatat(folder, shadow, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
  errno = EWOULDBLOCK;
  return -1;
}

// Under the shadow's lock no other writer of this store lives: whatever a
// dead one left beside the store goes.
void RemoveLeftovers(const dbfs_store* store) {
  const std::string base = BaseOf(store->name);
  const std::string temp = kDbTempPrefix + base;
  ::unlinkat(store->folderFd, temp.c_str(), 0);
  ::unlinkat(store->folderFd, (temp + kFreshSuffix).c_str(), 0);
  ::unlinkat(store->folderFd, (base + kFreshSuffix).c_str(), 0);
}

int DiskOr(int code) { return IsDiskError(errno) ? kDbfsErrDisk : code; }

// Copies all of in into out (both at offset 0): in the file system where it
// can share the blocks or copy them itself, else through a buffer.
bool CopyAll(int in, int out) {
  if (::ioctl(out, FICLONE, in) == 0) return true;
  loff_t inAt = 0, outAt = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, &inAt, out, &outAt, kCopyChunk * 64, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (inAt == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    return false;
  }
  auto* buffer = static_cast<char*>(Malloc(kCopyChunk));
  if (!buffer) return false;
  bool ok = true;
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(in, buffer, kCopyChunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = ::pwrite(out, buffer + done, std::size_t(got - done), at + done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) ok = false;
      done += put > 0 ? put : 0;
    }
    if (!ok) break;
    at += got;
  }
  const int e = errno;
  Free(buffer);
  errno = e;
  return ok;
}

}  // namespace

int ResolveStoreName(dbfs_store* store, const char* given) {
  char named[kDbfsKeyBuffer + 6];
  const std::size_t length = std::strlen(given);
  if (length >= kDbfsKeyBuffer) return kDbfsErrName;
  std::memcpy(named, given, length + 1);
  if (!std::strstr(named, ".dbfs")) std::memcpy(named + length, ".dbfs", 6);
  const std::string found = fio::WriteTarget(named);
  if (found.size() >= sizeof store->name) return kDbfsErrName;
  std::memcpy(store->name, found.c_str(), found.size() + 1);
  return 0;
}

bool IsWriting(const dbfs_store* store) { return store->shadowFd >= 0; }

const char* WorkingFile(const dbfs_store* store) { return IsWriting(store) ? store->shadow : store->name; }

bool IsDiskError(int dbResult) {
  return dbResult == ENOSPC || dbResult == EFBIG || dbResult == EDQUOT || dbResult == EIO;
}

void FreshName(const dbfs_store* store, char* out, std::size_t capacity) {
  std::snprintf(out, capacity, "%.*s%s%s", int(BaseOf(store->shadow) - store->shadow), store->shadow,
                BaseOf(store->name), kFreshSuffix);
}

int BeginShadow(dbfs_store* store, bool* fresh) {
  // The folder is held and the shadow named through it: Berkeley DB opens a
  // file again by its name when it first writes a page, and the close renames
  // it, whatever the working folder is by then.
  store->folderFd = ::open(FolderOf(store->name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char folder[32];
  std::snprintf(folder, sizeof folder, "/proc/self/fd/%d", store->folderFd);
  if (store->folderFd >= 0 && ::access(folder, F_OK) == 0)
    std::snprintf(store->shadow, sizeof store->shadow, "%s/%s%s", folder, BaseOf(store->name), kShadowSuffix);
  else
    std::snprintf(store->shadow, sizeof store->shadow, "%s%s", store->name, kShadowSuffix);
  const int fd = store->folderFd < 0 ? -1 : TakeShadow(store->folderFd, BaseOf(store->shadow));
  if (fd < 0) {
    const int r = errno == EWOULDBLOCK ? kDbfsErrBusy : DiskOr(kDbfsErrOpenConfig);
    if (store->folderFd >= 0) ::close(store->folderFd);
    store->folderFd = -1;
    store->shadow[0] = '\0';
    return r;
  }
  store->shadowFd = fd;
  RemoveLeftovers(store);
  struct stat st;
  int r = 0;
  if (::fstatat(store->folderFd, BaseOf(store->name), &st, 0) != 0) {
    // No store yet: made new when the caller asked for that.
    r = errno == ENOENT && (store->options & kDbfsCreate) ? 0 : kDbfsErrOpenConfig;
    *fresh = true;
  } else if (!S_ISREG(st.st_mode)) {
    r = kDbfsErrOpenConfig;  // a directory is no store
  } else {
    // Looked over under the lock, so no other writer's close replaces the
    // file between the check and the copy.
    *fresh = false;
    r = CheckStoreFile(store->name);
    if (r == 0) r = FillShadow(store, store->name);
  }
  if (r != 0) DropShadow(store);
  return r;
}

int FillShadow(dbfs_store* store, const char* source) {
  const int in = ::open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return DiskOr(kDbfsErrOpenConfig);
  // The copy takes the file's permissions along to the store's place.
  struct stat st;
  if (::fstat(in, &st) == 0) ::fchmod(store->shadowFd, st.st_mode & 07777);
  const bool ok = ::ftruncate(store->shadowFd, 0) == 0 && CopyAll(in, store->shadowFd);
  const int e = errno;
  ::close(in);
  errno = e;
  return ok ? 0 : kDbfsErrDisk;
}

int CommitShadow(dbfs_store* store) {
  int r = kDbfsErrDisk;
  if (::fsync(store->shadowFd) == 0 &&
      ::renameat(store->folderFd, BaseOf(store->shadow), store->folderFd, BaseOf(store->name)) == 0) {
    r = 0;
    store->shadow[0] = '\0';  // now the store file: not to be removed
    // The rename is done; only a power loss before the folder reaches the
    // disk could still undo it, and nothing better is left to do about that.
    ::fsync(store->folderFd);
  }
  DropShadow(store);
  return r;
}

void DropShadow(dbfs_store* store) {
  if (store->shadowFd < 0) return;
  // Removed while the lock is held, so no other writer is using them (a
  // create that failed inside Berkeley DB may have left its temporary).
  RemoveLeftovers(store);
  if (store->shadow[0]) ::unlinkat(store->folderFd, BaseOf(store->shadow), 0);
  ::close(store->shadowFd);
  ::close(store->folderFd);
  store->shadowFd = store->folderFd = -1;
  store->shadow[0] = '\0';
}

}  // namespace zarns::dbfs
