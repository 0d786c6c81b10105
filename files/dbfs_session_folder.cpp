// A store writer's private session folders.
//
// A session works in a folder of its own beside the store,
// ".zarns-store-XXXXXX" (no store can have such a name: every name holding
// ".dbfs" is a store name), made 0700, locked for the session's life and
// marked inside ("zarns-session"). It holds the session's copy "s"; at the
// commit, a second link to that copy ("copy") and a note ("zarns-commit")
// naming the store and what was at its name; and when the commit's exchange
// brought back a file other than the one the session copied, a second link
// to that file ("moved") before it is exchanged back.
//
// What is on the disk is outside input, these folders and notes included. A
// dead session's folder is acted on only when it is this user's own, closed
// to everyone else, its lock free and its mark whole. A file is known for the
// session's copy only by the link the folder holds to it: an inode number
// alone may since have been handed to another file. A file goes back only to
// the name of the store being opened, and only while that name leads to the
// dead session's copy; whatever every exchange brings back is looked at.
#include "files/dbfs_session_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "files/dbfs_internal.h"
#include "platform/file_io.h"
#include "zarns/dailylog.h"

namespace zarns::dbfs {

namespace {

constexpr char kSessionPrefix[] = ".zarns-store-";
constexpr std::size_t kSessionPrefixLength = sizeof kSessionPrefix - 1;
constexpr std::size_t kSessionTagLength = 6;
constexpr char kMarkName[] = "zarns-session";
constexpr char kMark[] = "zarns file store writer session, version 1\n";
constexpr std::size_t kMarkLength = sizeof kMark - 1;
// The note a commit writes before it exchanges the copy with the store file.
constexpr char kNoteName[] = "zarns-commit";
constexpr char kNoteHeader[] = "zarns file store writer commit, version 1\n";
// Second links the folder holds: to the session's copy, and to a file the
// commit's exchange moved out of the store's name and gives back.
constexpr char kCopyLinkName[] = "copy";
constexpr char kMovedName[] = "moved";

bool IsSessionName(const char* name) {
  if (std::strncmp(name, kSessionPrefix, kSessionPrefixLength) != 0) return false;
  const char* tag = name + kSessionPrefixLength;
  for (std::size_t i = 0; i < kSessionTagLength; ++i)
    if (!((tag[i] >= '0' && tag[i] <= '9') || (tag[i] >= 'a' && tag[i] <= 'z'))) return false;
  return tag[kSessionTagLength] == '\0';
}

// As the writer makes them: a folder of this process's user that no one
// else may open (another user may plant a folder by that name in a shared
// folder, but cannot give it to us).
bool OwnAndClosed(int dirFd) {
  struct stat st;
  return ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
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

// What a folder holds besides its mark, by the names a session gives.
struct Entries {
  bool listed = false;
  bool other = false;  // a name no session gives
  int count = 0;       // entries besides the mark
};

Entries ReadEntries(int dirFd) {
  Entries out;
  DIR* list = zarns::fio::OpenFolderListing(dirFd);
  if (!list) return out;
  out.listed = true;
  while (const dirent* e = ::readdir(list)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || std::strcmp(n, kMarkName) == 0) continue;
    ++out.count;
    out.other = out.other || (std::strcmp(n, kCopyName) != 0 && std::strcmp(n, kNoteName) != 0 &&
                              std::strcmp(n, kCopyLinkName) != 0 && std::strcmp(n, kMovedName) != 0);
  }
  ::closedir(list);
  return out;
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

// Removes a session's folder (held at dirFd, its lock taken) and what it
// holds, in an order that leaves, at every kill, a folder still known for
// the session's: the copy first (a folder without it holds nothing to put
// back), the links, the note, the mark last. everything: also names no
// session gives (the live session's own folder, which no one else can write).
void RemoveSessionFolder(int folderFd, const char* name, int dirFd, const RemovalSteps& steps, bool everything) {
  StoreStep(steps.files);
  for (const char* file : {kCopyName, kMovedName, kCopyLinkName}) ::unlinkat(dirFd, file, 0);
  if (everything) {
    if (DIR* list = zarns::fio::OpenFolderListing(dirFd)) {
      while (const dirent* e = ::readdir(list))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            std::strcmp(e->d_name, kMarkName) != 0 && std::strcmp(e->d_name, kNoteName) != 0)
          ::unlinkat(dirFd, e->d_name, 0);
      ::closedir(list);
    }
  }
  ::unlinkat(dirFd, kNoteName, 0);
  StoreStep(steps.mark);
  ::unlinkat(dirFd, kMarkName, 0);
  StoreStep(steps.folder);
  ::unlinkat(folderFd, name, AT_REMOVEDIR);
}

// ---- The commit's note ----

// The store's name in its folder, what was at the name when the commit began
// (the file the session copied, or a symbolic link that led to it) and the
// copy. The session holds both open while it exchanges, so a number in the
// note names that file for as long as it can come back by the exchange.
struct CommitNote {
  struct stat named, copy;
  char base[NAME_MAX + 1];
};

enum class Note { kNone, kWhole, kOther };

// The note of the folder at dirFd: none (also an empty one: its session died
// before it wrote a byte, long before any exchange), whole, or anything
// else.
Note ReadNote(int dirFd, CommitNote* note) {
  const int fd = ::openat(dirFd, kNoteName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Note::kNone : Note::kOther;
  char text[sizeof kNoteHeader + 128 + NAME_MAX + 1];
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const std::int64_t got = regular ? zarns::fio::ReadAt(fd, text, sizeof text - 1, 0) : -1;
  ::close(fd);
  if (got == 0) return Note::kNone;
  constexpr std::size_t kHeader = sizeof kNoteHeader - 1;
  if (got < std::int64_t(kHeader) || std::memcmp(text, kNoteHeader, kHeader) != 0) return Note::kOther;
  text[got] = '\0';
  unsigned long long d1, i1, d2, i2;
  std::size_t length;
  int used = 0;
  // (The name follows the line's end as it is: it may begin with a space.)
  if (std::sscanf(text + kHeader, "%llu %llu %llu %llu %zu%n", &d1, &i1, &d2, &i2, &length, &used) != 5 ||
      text[kHeader + std::size_t(used)] != '\n')
    return Note::kOther;
  const char* base = text + kHeader + std::size_t(used) + 1;
  if (length == 0 || length > NAME_MAX || std::size_t(got) != kHeader + std::size_t(used) + 1 + length ||
      std::memchr(base, '/', length) || std::memchr(base, '\0', length))
    return Note::kOther;
  *note = CommitNote{};
  note->named.st_dev = dev_t(d1);
  note->named.st_ino = ino_t(i1);
  note->copy.st_dev = dev_t(d2);
  note->copy.st_ino = ino_t(i2);
  std::memcpy(note->base, base, length);
  note->base[length] = '\0';
  return std::strcmp(note->base, ".") != 0 && std::strcmp(note->base, "..") != 0 ? Note::kWhole : Note::kOther;
}

// A name in the folder at dirFd, without following a link: false when nothing is there.
bool Look(int dirFd, const char* name, struct stat* st) { return ::fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) == 0; }

// ---- Dead sessions ----

void LogLeft(const char* name, const char* folder, const char* why) {
  WriteDailyLog("file store %s: the writer's session folder %s %s: it is left as it is", name, folder, why);
}

// A start says nothing of folders it leaves alone: the next writer does.
void LogLeft(Recovery who, const char* name, const char* folder, const char* why) {
  if (who == Recovery::kWriter) LogLeft(name, folder, why);
}

// A dead session's folder (held at dirFd, locked, its mark whole, this
// user's own): put right and removed, or left as it is.
void RecoverFolder(int folderFd, const char* folder, int dirFd, const char* name, const char* base, Recovery who) {
  const Entries entries = ReadEntries(dirFd);
  if (!entries.listed) return;
  if (entries.other) return LogLeft(who, name, folder, "holds files no writer session makes");
  CommitNote note;
  const Note found = ReadNote(dirFd, &note);
  if (found == Note::kOther) return LogLeft(who, name, folder, "holds a commit note no writer wrote");
  struct stat s, copy, moved;
  const bool hasS = Look(dirFd, kCopyName, &s), hasCopy = Look(dirFd, kCopyLinkName, &copy),
             hasMoved = Look(dirFd, kMovedName, &moved);
  if (found == Note::kNone) {
    // Nothing was exchanged: "s" is the session's own copy, or its new store.
    if (who == Recovery::kReader) return;
    if (hasMoved || (hasS && hasCopy && !SameInode(s, copy)))
      return LogLeft(who, name, folder, "holds a file that is not its copy");
    return RemoveSessionFolder(folderFd, folder, dirFd, kDeadRemoval, false);
  }
  const bool thisStore = std::strcmp(note.base, base) == 0;
  // The session's own files only: no "s" (the commit renamed it, or the
  // folder was being removed), the copy (nothing was exchanged, or it came
  // back), or, before anything was given back, the file the session had
  // checked (the commit was done). A folder of an earlier version holds no
  // link to its copy: its number in the note stands in.
  const bool own = !hasS || (hasCopy ? SameInode(s, copy) : SameInode(s, note.copy)) ||
                   (!hasMoved && SameInode(s, note.named));
  if (own) {
    if (who == Recovery::kWriter || thisStore) RemoveSessionFolder(folderFd, folder, dirFd, kDeadRemoval, false);
    return;
  }
  // "s" holds a file that had a store's name: it goes back only to the name
  // of the store being opened, by that store's writer or reader.
  if (!thisStore) return LogLeft(who, name, folder, "holds a file a killed writer of another store moved aside");
  if (hasMoved && !SameInode(s, moved))
    return LogLeft(who, name, folder, "holds a file that took the store's name while it was being given back");
  if (!hasCopy)
    return LogLeft(who, name, folder, "was left by an earlier version's writer, killed while it committed");
  struct stat named;
  if (!Holds(folderFd, base, copy)) {
    // The name has moved on since the kill (or the store was removed): the
    // file in the folder is superseded by what came later.
    const bool removed = !Look(folderFd, base, &named) && errno == ENOENT;
    WriteDailyLog("file store %s: a killed writer had moved the store file aside, and the store was %s since: the "
                  "file moved aside goes with the session folder %s",
                  name, removed ? "removed" : "replaced", folder);
    return RemoveSessionFolder(folderFd, folder, dirFd, kDeadRemoval, false);
  }
  switch (GiveNameBack(dirFd, folderFd, base, true)) {
    case GiveBack::kDone:
      WriteDailyLog("file store %s: the file a killed writer had moved aside is back at its name", name);
      return RemoveSessionFolder(folderFd, folder, dirFd, kDeadRemoval, false);
    case GiveBack::kNotTried:
      WriteDailyLog("file store %s: the file a killed writer had moved aside into %s could not be put back (%s): "
                    "the store is read as that writer left it",
                    name, folder, std::strerror(errno));
      return;
    case GiveBack::kOtherCame:
      return LogLeft(name, folder, "holds a file that took the store's name while it was being given back");
  }
}

}  // namespace

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool Holds(int dirFd, const char* name, const struct stat& want) {
  struct stat st;
  return Look(dirFd, name, &st) && SameInode(st, want);
}

int Exchange(int sessionFd, int folderFd, const char* base) {
  if (OldFileSystemForTest()) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(sessionFd, kCopyName, folderFd, base, RENAME_EXCHANGE);
}

bool HoldCopy(int sessionFd) {
  StoreStep("link copy");
  return ::linkat(sessionFd, kCopyName, sessionFd, kCopyLinkName, 0) == 0;
}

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
  StoreStep("note");
  const int fd = ::openat(sessionFd, kNoteName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = zarns::fio::WriteFullAt(fd, text, std::size_t(n), 0);
  const int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

GiveBack GiveNameBack(int sessionFd, int folderFd, const char* base, bool dead) {
  struct stat copy, moved;
  if (!Look(sessionFd, kCopyLinkName, &copy)) return GiveBack::kNotTried;
  // Held by a second link, the file keeps its number while the folder
  // lasts: a kill after the exchange still tells it from a later one. (A
  // link that cannot be made does not stop the name going back.)
  if (!Look(sessionFd, kMovedName, &moved)) {
    StoreStep(dead ? "dead session: link moved" : "link moved");
    (void)::linkat(sessionFd, kCopyName, sessionFd, kMovedName, 0);
  }
  StoreStep(dead ? "dead session: put back" : "exchange back");
  if (Exchange(sessionFd, folderFd, base) != 0) return GiveBack::kNotTried;
  return Holds(sessionFd, kCopyName, copy) ? GiveBack::kDone : GiveBack::kOtherCame;
}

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
      RemoveSessionFolder(folderFd, name, dirFd, kOwnRemoval, true);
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

void RemoveOwnSessionFolder(int folderFd, const char* name, int dirFd) {
  RemoveSessionFolder(folderFd, name, dirFd, kOwnRemoval, true);
}

void RecoverDeadSessions(int folderFd, const char* name, const char* base, Recovery who) {
  DIR* list = zarns::fio::OpenFolderListing(folderFd);
  if (!list) return;
  while (const dirent* e = ::readdir(list)) {
    if (!IsSessionName(e->d_name)) continue;
    const int dirFd = ::openat(folderFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) continue;
    if (!OwnAndClosed(dirFd)) {
      LogLeft(who, name, e->d_name, "is not this user's own, or is open to others");
    } else if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0) {
      const Mark mark = ReadMark(dirFd);
      if (mark == Mark::kWhole) {
        RecoverFolder(folderFd, e->d_name, dirFd, name, base, who);
      } else if (const Entries entries = ReadEntries(dirFd);
                 who == Recovery::kWriter && mark != Mark::kOther && entries.listed && entries.count == 0) {
        // Left empty, or with a mark cut short, by a session killed while
        // making it: removing it cannot lose anything.
        RemoveSessionFolder(folderFd, e->d_name, dirFd, kDeadRemoval, false);
      }
    }
    ::close(dirFd);
  }
  ::closedir(list);
}

}  // namespace zarns::dbfs
