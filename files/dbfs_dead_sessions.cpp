// What killed writer sessions leave beside a store, and who puts it right.
//
// What is on the disk is outside input, these folders and notes included. A
// dead session's folder is acted on only when it is this user's own and
// either closed to everyone else (0700, as the writer makes it) or in a store
// folder that only this user may write (on a mount that shows every folder
// with one mode, nobody else can have made it there); when its lock is free;
// and when its mark is whole (a folder holding nothing but a mark cut short
// goes too). A file is known for one of the session's only by the link the
// folder holds to it: an inode number alone may since have been handed to
// another file.
//
// A process changes what is at a store's name only while it holds the lock
// of the file at that name (taken, then confirmed that the name still leads
// there) and the lock of the file it puts there. So a writer takes its
// store file's lock first, and before it starts its session puts right
// every dead session's folder that still links that file, waiting (bounded)
// for one that another process holds; then it removes the other dead
// folders beside the store that hold nothing anyone could want. It never
// starts a session on a killed session's copy: a folder that may hold a
// commit of its store and that it may not put right (not trusted, or not
// even open to it while the file has more links than it can see) turns it
// away, and the daily log says whose the folder is. A start
// has nothing it must do, and stays out of writers' way: it looks only when
// the store file has more than one link (a killed commit's copy has two: a
// backup's hard link, or a live close, makes two as well), acts only on
// folders of its own store that link that file, takes a folder's lock only
// at once (its holder does the work otherwise), and only then the store
// file's lock, at once too (else it lets go and leaves the work to the
// lock's holder), so a writer is never turned away by a start unless a
// session was killed. Either way it reads what the name leads to. Dead folders
// are found where the sessions of the file read were made: beside the file
// a symbolic link at the store's name leads to.
//
// The daily log: whoever puts a file at the store's name, or removes a file
// that had it, says so; a folder left as it is is told by writers only (a
// start leaves the telling to the next writer).
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/dbfs_internal.h"
#include "files/dbfs_session_folder.h"
#include "platform/file_io.h"
#include "zarns/dailylog.h"

namespace zarns::dbfs {

namespace {

constexpr int kDefaultWaitMs = 5000;
std::atomic<int> g_waitMs{kDefaultWaitMs};

// A folder (st) that user may act on, in the store's folder (storeFolder):
// the user's own, closed to others or in a store folder that only the user
// may write.
bool TrustedBy(uid_t user, const struct stat& st, const struct stat& storeFolder) {
  return S_ISDIR(st.st_mode) && st.st_uid == user &&
         ((st.st_mode & 077) == 0 || (storeFolder.st_uid == user && (storeFolder.st_mode & 022) == 0));
}

bool Trusted(int dirFd, const struct stat& storeFolder) {
  struct stat st;
  return ::fstat(dirFd, &st) == 0 && TrustedBy(::geteuid(), st, storeFolder);
}

std::int64_t NowMs() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

}  // namespace

bool LockWithinBound(int fd, bool wait, const char* busyStep) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (!wait) return false;
  StoreStep(busyStep);
  const std::int64_t until = NowMs() + g_waitMs.load(std::memory_order_relaxed);
  for (;;) {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (NowMs() >= until) return false;
  }
}

namespace {

// The folder's lock: at once, or (wait) within the bound; another process
// holds a dead folder only while it looks at it or puts it right.
bool Lock(int dirFd, bool wait) { return LockWithinBound(dirFd, wait, "dead folder busy"); }

void LogLeft(Recovery how, const char* name, const char* folder, const char* why) {
  if (how.writer)
    WriteDailyLog("file store %s: the writer's session folder %s %s: it is left as it is", name, folder, why);
}

// A session folder (st) that may hold a commit of this store, which this
// process may not put right (why): the writer is turned away, and the daily
// log says whose the folder is and who can put it right.
void LogRefused(const char* name, const char* folder, const struct stat& st, const struct stat& storeFolder,
                const char* why) {
  char owner[128];
  struct passwd entry, *found = nullptr;
  char names[1024];
  if (::getpwuid_r(st.st_uid, &entry, names, sizeof names, &found) == 0 && found)
    std::snprintf(owner, sizeof owner, "uid %u, %s", unsigned(st.st_uid), found->pw_name);
  else
    std::snprintf(owner, sizeof owner, "uid %u", unsigned(st.st_uid));
  const bool ownerMay = st.st_uid != ::geteuid() && TrustedBy(st.st_uid, st, storeFolder);
  WriteDailyLog("file store %s: the writer's session folder %s (owner %s) %s and may hold what a killed writer of "
                "this store left, which this user may not put right: the store is not opened for writing until %san "
                "administrator makes the folder this user's own and closed to others (chown, chmod 0700) or puts "
                "it right by hand",
                name, folder, owner, why, ownerMay ? "its owner opens it for writing once, or " : "");
}

// The links to file this process can see in the folder at dirFd (sessions:
// and in the session folders in it that it may open).
nlink_t LinksSeen(int dirFd, const struct stat& file, bool sessions) {
  DIR* list = zarns::fio::OpenFolderListing(dirFd);
  if (!list) return 0;
  nlink_t seen = 0;
  while (const dirent* e = ::readdir(list)) {
    if (NameIs(dirFd, e->d_name, file)) {
      ++seen;
    } else if (sessions && IsSessionName(e->d_name)) {
      const int inner = ::openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0) continue;
      seen += LinksSeen(inner, file, false);
      ::close(inner);
    }
  }
  ::closedir(list);
  return seen;
}

// A session folder this process could not look into.
struct Unseen {
  std::string name;
  struct stat st;
  int error;
};

// kReadOnly: the put-back failed as the store's folder may not be written
// (a read-only mount, or a folder this user may not write into), which no
// later open can change.
enum class Recovered { kGone, kLeft, kFailed, kReadOnly };

// The folder holds a commit of the store at (its note names that store).
bool OfThisStore(const DeadFolder& dead, const StoreAt* at) {
  const char* base = NamedStore(dead);
  return at && base && std::strcmp(base, at->base) == 0;
}

// A start takes the store file's lock only once it holds a folder to put
// right: at once, and only while the name still leads to the locked file.
bool LockStoreAtOnce(const StoreAt& at) {
  StoreStep("dead session: lock store");
  return ::flock(at.fileFd, LOCK_EX | LOCK_NB) == 0 && NameLeadsTo(at.folderFd, at.base, at.fileFd);
}

// A dead session's folder (held at dirFd, locked, its mark whole, trusted,
// read as dead): put right and removed, or left as it is.
Recovered RecoverFolder(int folderFd, const char* folder, int dirFd, const DeadFolder& dead, const char* name,
                        StoreAt* at, Recovery how) {
  const bool thisStore = OfThisStore(dead, at);
  auto left = [&](const char* why) {
    LogLeft(how, name, folder, why);
    return Recovered::kLeft;
  };
  auto gone = [&] {
    RemoveDeadFolder(folderFd, folder, dirFd);
    return Recovered::kGone;
  };
  if (std::holds_alternative<dead::Unlisted>(dead)) return Recovered::kLeft;
  if (std::holds_alternative<dead::StrangeFile>(dead)) return left("holds files no writer session makes");
  if (std::holds_alternative<dead::StrangeNote>(dead)) return left("holds a commit note no writer wrote");
  if (const auto* none = std::get_if<dead::NoNote>(&dead)) {
    // Nothing was exchanged: a start has nothing to put back.
    if (!how.writer) return Recovered::kLeft;
    return none->copyIsS ? gone() : left("holds a file that is not its copy");
  }
  // An earlier writer linked no copy: its note's numbers stand in for
  // knowing its files.
  const auto* old = std::get_if<dead::OldCommit>(&dead);
  const auto* commit = std::get_if<dead::Commit>(&dead);
  const bool nothingLater = old ? old->ownByNumber : NothingLater(commit->state);
  if (!thisStore) {
    // Another store's: its own writer or start puts it right.
    if (!how.writer) return Recovered::kLeft;
    return nothingLater ? gone() : left("holds a file a killed writer of another store moved aside");
  }
  if (old) return nothingLater ? gone() : left("was left by an earlier version's writer, killed while it committed");
  // A writer waits (bounded) for a close or another put-back at the name;
  // a start leaves the work to whoever holds it.
  const ExchangeLock exchanges(folderFd, how.writer);
  if (!exchanges.held()) {
    if (!how.writer) return Recovered::kLeft;
    WriteDailyLog("file store %s: the file a killed writer had moved aside into %s could not be put back (%s)", name,
                  folder, std::strerror(errno));
    return Recovered::kFailed;
  }
  FolderState first{};
  bool put = false;
  switch (PutNewest(dirFd, *at, kPutBack, PutLock::kFileLocked, &first, &put)) {
    case Settled::kDone:
      if (put) {
        WriteDailyLog("file store %s: the file a killed writer had moved aside is back at its name", name);
      } else if (!NothingLater(first)) {
        // The name has moved on since the kill: the file in the folder is
        // superseded by what came later.
        WriteDailyLog("file store %s: a killed writer had moved the store file aside, and the store was %s since: "
                      "the file moved aside goes with the session folder %s",
                      name,
                      first.name == Which::kAbsent          ? "removed"
                      : first.name == Which::kCopyRewritten ? "rewritten in place"
                                                            : "replaced",
                      folder);
      }
      return gone();
    case Settled::kUnclear:
      return left("holds a file that took the store's name while it was being given back");
    case Settled::kNameMoved:
      errno = EBUSY;
      [[fallthrough]];
    case Settled::kFailed: {
      const int error = errno;
      if (how.writer)
        WriteDailyLog("file store %s: the file a killed writer had moved aside into %s could not be put back (%s)",
                      name, folder, std::strerror(error));
      return error == EROFS || error == EACCES || error == EPERM ? Recovered::kReadOnly : Recovered::kFailed;
    }
  }
  return Recovered::kLeft;
}

}  // namespace

int RecoverDeadSessions(int folderFd, const char* name, StoreAt* at, Recovery how) {
  DIR* list = zarns::fio::OpenFolderListing(folderFd);
  if (!list) return 0;
  struct stat storeFolder{};
  ::fstat(folderFd, &storeFolder);
  // A writer holds the store file's lock throughout; a start takes it once
  // it holds a folder to put right, and leaves everything when it cannot.
  bool storeHeld = how.writer;
  bool leave = false;
  int result = 0;
  // A store folder that may not be written stays so: that is the answer.
  auto refuse = [&result](int code) {
    if (result != kDbfsErrOpenConfig) result = code;
  };
  std::vector<Unseen> unseen;
  for (const dirent* e; !leave && (e = ::readdir(list));) {
    if (!IsSessionName(e->d_name)) continue;
    int dirFd = ::openat(folderFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // (A folder it may read but not search hides its links as well.)
    if (dirFd >= 0 && ::faccessat(dirFd, ".", X_OK, AT_EACCESS) != 0) {
      const int error = errno;
      ::close(dirFd);
      dirFd = -1;
      errno = error;
    }
    if (dirFd < 0) {
      Unseen folder{e->d_name, {}, errno};
      // (Gone meanwhile, or no folder: it links nothing.)
      if (how.writer && errno != ENOENT && ::fstatat(folderFd, e->d_name, &folder.st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(folder.st.st_mode))
        unseen.push_back(std::move(folder));
      continue;
    }
    struct stat held, self;
    const bool linked = at && at->fileFd >= 0 && ::fstat(at->fileFd, &held) == 0 && FolderLinks(dirFd, held);
    if (!how.sweep && !linked) {
      ::close(dirFd);
      continue;
    }
    if (!Trusted(dirFd, storeFolder)) {
      if (linked && how.writer && ::fstat(dirFd, &self) == 0) {
        LogRefused(name, e->d_name, self, storeFolder,
                   self.st_uid != ::geteuid() ? "is another user's" : "is open to others");
        refuse(kDbfsErrBusy);
      } else {
        LogLeft(how, name, e->d_name, "is not this user's own, or is open to others");
      }
    } else if (!Lock(dirFd, linked && how.writer)) {  // (a start never waits: the holder does the work)
      if (linked && how.writer) refuse(kDbfsErrBusy);
    } else if (::fstat(dirFd, &self) == 0 && NameIs(folderFd, e->d_name, self)) {  // (not removed meanwhile)
      StoreStep("dead session: look");
      const Mark mark = ReadMark(dirFd);
      if (mark == Mark::kWhole) {
        const DeadFolder dead = ReadDeadFolder(folderFd, dirFd);
        if (!how.writer && !OfThisStore(dead, at)) {
          // A start acts on its own store's commits only.
        } else if (!storeHeld && !(storeHeld = LockStoreAtOnce(*at))) {
          leave = true;  // its holder does the work
        } else {
          const Recovered done = RecoverFolder(folderFd, e->d_name, dirFd, dead, name, at, how);
          if (linked && how.writer && done == Recovered::kFailed) refuse(kDbfsErrBusy);
          if (linked && how.writer && done == Recovered::kReadOnly) refuse(kDbfsErrOpenConfig);
        }
      } else if (how.writer && mark != Mark::kOther && HoldsOnlyMark(dirFd)) {
        // Left empty, or with a mark cut short, by a session killed while
        // making it: removing it cannot lose anything.
        RemoveDeadFolder(folderFd, e->d_name, dirFd);
      }
    }
    ::close(dirFd);
  }
  ::closedir(list);
  // A folder this process cannot look into can link the file at the name
  // only while the file has more links than this process can see.
  struct stat held;
  const bool hidden = !unseen.empty() && at && at->fileFd >= 0 && ::fstat(at->fileFd, &held) == 0 &&
                      held.st_nlink > LinksSeen(folderFd, held, true);
  for (const Unseen& folder : unseen) {
    char why[128];
    std::snprintf(why, sizeof why, "could not be opened (%s)", std::strerror(folder.error));
    if (hidden) {
      LogRefused(name, folder.name.c_str(), folder.st, storeFolder, why);
      refuse(kDbfsErrBusy);
    } else {
      LogLeft(how, name, folder.name.c_str(), why);
    }
  }
  return result;
}

void SetDeadFolderWaitForTest(int milliseconds) {
  g_waitMs.store(milliseconds < 0 ? kDefaultWaitMs : milliseconds, std::memory_order_relaxed);
}

}  // namespace zarns::dbfs
