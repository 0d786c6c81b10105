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
// Every put-back keeps the name's lock rule (stated beside ExchangeLock in
// dbfs_session_folder.h), without its exception. So a writer takes its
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
  // (A lock that fails for any other reason than being held stays failed.)
  auto take = [fd] {
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return r == 0 ? 0 : errno;
  };
  int error = take();
  if (error == 0) return true;
  if (wait && error == EWOULDBLOCK) {
    StoreStep(busyStep);
    const std::int64_t until = NowMs() + LockWaitMs();
    while (error == EWOULDBLOCK && NowMs() < until) {
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
      error = take();
    }
    if (error == 0) return true;
  }
  errno = error;
  return false;
}

int LockWaitMs() { return g_waitMs.load(std::memory_order_relaxed); }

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

// How recovering one folder ended. kNeedsHand: the put-back failed in a way
// no later open can change (the store's folder may not be written: a
// read-only mount, a folder this user may not write into; or the store's
// exchange lock cannot be opened).
enum class Recovered { kGone, kLeft, kFailed, kNeedsHand };

bool NeedsHand(int error) { return error == EROFS || error == EACCES || error == EPERM; }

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

// Puts the newest file of a dead commit of this store at its name, under
// the store's exchange lock (a writer waits for it within the bound; a
// start leaves the work to its holder), and removes the folder once the
// name holds the newest file.
Recovered PutRight(int folderFd, const char* folder, int dirFd, const char* name, StoreAt& at, Recovery how) {
  // (why: what follows "could not be put back".)
  auto failed = [&](const std::string& why, bool needsHand) {
    if (how.writer)
      WriteDailyLog("file store %s: the file a killed writer had moved aside into %s could not be put back%s", name,
                    folder, why.c_str());
    return needsHand ? Recovered::kNeedsHand : Recovered::kFailed;
  };
  const ExchangeLock exchanges(folderFd, at.base, how.writer);
  if (!exchanges.held()) {
    if (!how.writer) return Recovered::kLeft;
    return failed(": " + exchanges.Why(), exchanges.notAFile() || NeedsHand(exchanges.error()));
  }
  FolderState first{};
  bool put = false;
  switch (PutNewest(dirFd, at, kPutBack, HeldFile::kNotPut, &first, &put)) {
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
      RemoveDeadFolder(folderFd, folder, dirFd);
      return Recovered::kGone;
    case Settled::kUnclear:
      LogLeft(how, name, folder, "holds a file that took the store's name while it was being given back");
      return Recovered::kLeft;
    case Settled::kNameMoved:
      return failed(": another file took the store's name meanwhile", false);
    case Settled::kFailed: {
      const int error = errno;
      return failed(error == EWOULDBLOCK ? std::string(": another process holds it")
                                         : " (" + std::string(std::strerror(error)) + ")",
                    NeedsHand(error));
    }
  }
  return Recovered::kLeft;
}

// A dead session's folder (held at dirFd, locked, its mark whole, trusted,
// read as dead): put right and removed, or left as it is.
Recovered RecoverFolder(int folderFd, const char* folder, int dirFd, const DeadFolder& dead, const char* name,
                        StoreAt* at, Recovery how) {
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
  if (!OfThisStore(dead, at)) {
    // Another store's: its own writer or start puts it right.
    if (!how.writer) return Recovered::kLeft;
    return nothingLater ? gone() : left("holds a file a killed writer of another store moved aside");
  }
  if (old) return nothingLater ? gone() : left("was left by an earlier version's writer, killed while it committed");
  return PutRight(folderFd, folder, dirFd, name, *at, how);
}

// One look through a store's folder for dead sessions' folders.
struct Sweep {
  int folderFd;
  const char* name;
  StoreAt* at;
  Recovery how;
  struct stat storeFolder;
  // A writer holds the store file's lock throughout; a start takes it once
  // it holds a folder to put right, and leaves everything when it cannot.
  bool storeHeld;
  bool leave = false;
  int result = 0;
  std::vector<Unseen> unseen;

  // A store folder that may not be written stays so: that is the answer.
  void Refuse(int code) {
    if (result != kDbfsErrOpenConfig) result = code;
  }
};

// The folder at entry, open to be searched: its descriptor, or -1 with
// errno set. (A folder it may read but not search hides its links as well.)
int OpenSearchable(int folderFd, const char* entry) {
  const int dirFd = ::openat(folderFd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0 || ::faccessat(dirFd, ".", X_OK, AT_EACCESS) == 0) return dirFd;
  const int error = errno;
  ::close(dirFd);
  errno = error;
  return -1;
}

// A whole folder held locked (linked: it links the file at the store's
// name): recovered, or, for a start, left to whoever holds the store.
void ActOnDeadFolder(Sweep& sweep, const char* entry, int dirFd, bool linked) {
  const Recovery how = sweep.how;
  const Mark mark = ReadMark(dirFd);
  if (mark == Mark::kWhole) {
    const DeadFolder dead = ReadDeadFolder(sweep.folderFd, dirFd);
    if (!how.writer && !OfThisStore(dead, sweep.at)) return;  // a start acts on its own store's commits only
    if (!sweep.storeHeld && !(sweep.storeHeld = LockStoreAtOnce(*sweep.at))) {
      sweep.leave = true;  // its holder does the work
      return;
    }
    const Recovered done = RecoverFolder(sweep.folderFd, entry, dirFd, dead, sweep.name, sweep.at, how);
    if (linked && how.writer && done == Recovered::kFailed) sweep.Refuse(kDbfsErrBusy);
    if (linked && how.writer && done == Recovered::kNeedsHand) sweep.Refuse(kDbfsErrOpenConfig);
  } else if (how.writer && mark != Mark::kOther && HoldsOnlyMark(dirFd)) {
    // Left empty, or with a mark cut short, by a session killed while
    // making it: removing it cannot lose anything.
    RemoveDeadFolder(sweep.folderFd, entry, dirFd);
  }
}

// One folder named as a session's: looked at, when it is one this process
// may act on and its session is gone.
void LookAt(Sweep& sweep, const char* entry) {
  const Recovery how = sweep.how;
  const int dirFd = OpenSearchable(sweep.folderFd, entry);
  if (dirFd < 0) {
    Unseen folder{entry, {}, errno};
    // (Gone meanwhile, or no folder: it links nothing.)
    if (how.writer && folder.error != ENOENT &&
        ::fstatat(sweep.folderFd, entry, &folder.st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(folder.st.st_mode))
      sweep.unseen.push_back(std::move(folder));
    return;
  }
  StoreAt* at = sweep.at;
  struct stat held, self;
  const bool linked = at && at->fileFd >= 0 && ::fstat(at->fileFd, &held) == 0 && FolderLinks(dirFd, held);
  if (!how.sweep && !linked) {
    // Not this store file's: another store's writer looks at it.
  } else if (!Trusted(dirFd, sweep.storeFolder)) {
    if (linked && how.writer && ::fstat(dirFd, &self) == 0) {
      LogRefused(sweep.name, entry, self, sweep.storeFolder,
                 self.st_uid != ::geteuid() ? "is another user's" : "is open to others");
      sweep.Refuse(kDbfsErrBusy);
    } else {
      LogLeft(how, sweep.name, entry, "is not this user's own, or is open to others");
    }
  } else if (!Lock(dirFd, linked && how.writer)) {  // (a start never waits: the holder does the work)
    if (linked && how.writer) sweep.Refuse(kDbfsErrBusy);
  } else if (::fstat(dirFd, &self) == 0 && NameIs(sweep.folderFd, entry, self)) {  // (not removed meanwhile)
    StoreStep("dead session: look");
    ActOnDeadFolder(sweep, entry, dirFd, linked);
  }
  ::close(dirFd);
}

// The folders this process could not look into: one may link the file at
// the name only while that file has more links than this process can see;
// then the writer is turned away.
void TellUnseen(Sweep& sweep) {
  const StoreAt* at = sweep.at;
  struct stat held;
  const bool hidden = !sweep.unseen.empty() && at && at->fileFd >= 0 && ::fstat(at->fileFd, &held) == 0 &&
                      held.st_nlink > LinksSeen(sweep.folderFd, held, true);
  for (const Unseen& folder : sweep.unseen) {
    char why[128];
    std::snprintf(why, sizeof why, "could not be opened (%s)", std::strerror(folder.error));
    if (hidden) {
      LogRefused(sweep.name, folder.name.c_str(), folder.st, sweep.storeFolder, why);
      sweep.Refuse(kDbfsErrBusy);
    } else {
      LogLeft(sweep.how, sweep.name, folder.name.c_str(), why);
    }
  }
}

}  // namespace

int RecoverDeadSessions(int folderFd, const char* name, StoreAt* at, Recovery how) {
  DIR* list = zarns::fio::OpenFolderListing(folderFd);
  if (!list) return 0;
  Sweep sweep{folderFd, name, at, how, {}, how.writer, false, 0, {}};
  ::fstat(folderFd, &sweep.storeFolder);
  for (const dirent* e; !sweep.leave && (e = ::readdir(list));)
    if (IsSessionName(e->d_name)) LookAt(sweep, e->d_name);
  ::closedir(list);
  TellUnseen(sweep);
  return sweep.result;
}

void SetDeadFolderWaitForTest(int milliseconds) {
  g_waitMs.store(milliseconds < 0 ? kDefaultWaitMs : milliseconds, std::memory_order_relaxed);
}

}  // namespace zarns::dbfs
