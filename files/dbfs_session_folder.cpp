// A store writer's private session folders.
//
// A session works in a folder of its own beside the store,
// ".zarns-store-XXXXXX" (no store can have such a name: every name holding
// ".dbfs" is a store name), made 0700, locked for the session's life and
// marked inside ("zarns-session"). It holds the session's copy "s" (for a
// new store, what Berkeley DB makes of it, through "__db.s" or, in a
// transactional store, a name like "80000001.9fa8b4f8"). A commit (under
// the name's lock rule, stated beside ExchangeLock in
// dbfs_session_folder.h) adds a second link to the copy ("copy") and a note
// ("zarns-commit") naming the store, what was at its name and the copy, each
// with its size and modification time (and, where those times are coarse, a
// sum of its bytes), then exchanges the copy with the name. A later file is
// judged by what it holds: the copy counts as the session's only while it is
// as synced, and "s" as the checked file only while it is as checked.
//
// Every change at the name is "the last rename wins": a file that took the
// name during the session (or was written over it in place) is newer than
// the session's copy, and one that took it while the name was being given
// back is newer still; each goes to the name and the one it displaced goes,
// as a rename over it would have removed it. Before each file goes back it
// gets a second link ("moved", then "later"), so that a kill after the
// exchange still tells it from one that came after it.
//
// A commit of an existing store, what a kill right after each step leaves
// (N: the file at the store's name; C: the file the session checked; K its
// copy; U a file that took the name during the session, or C written over;
// V one that took it while U was given back), the same in the code's terms
// (FolderState: which file "s" and the name hold, as Which; how late each
// took the name, as Lateness), and what recovery does (Judge's Verdict):
//
//   step           the folder holds              N  s, name              lateness of s, name       recovery
//   make folder..  nothing, or a mark cut short  C  (no note)                                      the folder goes
//   make copy..    s = K, no note                C  (no note)                                      the folder goes
//   link copy      s = copy = K, no note         C  (no note)                                      the folder goes
//   note           s = copy = K, note            C  kCopy, kChecked      kCopy, kLatest            kNothingNew: the folder goes
//   exchange       s = C as checked, copy = K    K  kChecked, kCopy      (CommitMade)              kCommitted: the folder goes
//                  s = U, copy = K               K  kOther, kCopy        kUnlinked > kCopy         kPutBack: U is put back
//   link moved     s = moved = U, copy = K       K  kMoved, kCopy        kMoved > kCopy            kPutBack: U is put back
//   exchange back  s = K, moved = U              U  kCopy, kMoved        kCopy, kMoved             kNothingNew: the folder goes
//                  s = V, moved = U              U  kOther, kMoved       kUnlinked > kMoved        kPutBack: V is put back
//                  s = K written over, moved = U U  kCopyRewritten, ..   kCopyRewritten > kMoved   kPutBack: K is put back
//   link later     s = later = V, moved = U      U  kLater, kMoved       kLater > kMoved           kPutBack: V is put back
//   exchange back  s = moved = U, later = V      V  kMoved, kLater       kMoved < kLater           kNameLater: the folder goes
//   remove files   "s" goes first, then          -  kAbsent, ..          kNothingLater, ..         kNothingNew: the folder goes
//   .. folder      Berkeley DB's files, the links, the note, the mark
//
// A file at the name that is none of the folder's files (kOther), K written
// over (kCopyRewritten), C restored (kChecked) or nothing at all (kAbsent)
// came after every exchange the session made (kLatest): it stays
// (kNameLater), and the folder goes with what it holds. K written over can
// only have been written while it held the name, so in "s" it is the latest
// file of all. LatenessOf and Judge hold this table; PutNewest acts on it,
// for the live close and for a dead session alike.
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

namespace zarns::dbfs {

namespace {

constexpr char kSessionPrefix[] = ".zarns-store-";
constexpr std::size_t kSessionPrefixLength = sizeof kSessionPrefix - 1;
constexpr std::size_t kSessionTagLength = 6;
constexpr char kMarkName[] = "zarns-session";
constexpr char kMark[] = "zarns file store writer session, version 1\n";
constexpr std::size_t kMarkLength = sizeof kMark - 1;
// Second links the folder holds: to the session's copy, to the file the
// commit's exchange brought back, and to one that took the name while that
// was given back.
constexpr char kCopyLinkName[] = "copy";
constexpr char kMovedName[] = "moved";
constexpr char kLaterName[] = "later";
// The store's exchange lock beside it (ExchangeLock).
constexpr char kLockPrefix[] = ".zarns-lock-";

// Berkeley DB makes a new store under a name of its own and renames it:
// "__db.s", or in a transactional store "<transaction>.<random>" in hex.
bool IsBerkeleyTemp(const char* name) {
  if (std::strcmp(name, "__db.s") == 0) return true;
  const char* dot = std::strchr(name, '.');
  auto hex = [](const char* from, const char* to) {
    if (to - from < 1 || to - from > 8) return false;
    for (const char* p = from; p < to; ++p)
      if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    return true;
  };
  return dot && hex(name, dot) && hex(dot + 1, dot + std::strlen(dot));
}

bool IsSessionFile(const char* name) {
  for (const char* own : {kCopyName, kCopyLinkName, kMovedName, kLaterName})
    if (std::strcmp(name, own) == 0) return true;
  return IsBerkeleyTemp(name);
}

// A name in the folder at dirFd, without following a link: false when nothing is there.
bool Look(int dirFd, const char* name, struct stat* st) { return ::fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) == 0; }

// ---- The commit's note ----
//
// A header line, a line of eleven numbers, then the store's name as it
// stands (it may begin with a space):
//   <ino> <size> <mtime s> <mtime ns> <sum>   what was at the store's name
//   <ino> <size> <mtime s> <mtime ns> <sum>   the copy, after its sync
//   <length of the name>
// The sum of what a regular file holds is taken where its times are coarse
// (SumIfCoarse), else 0. No device number is recorded: mounted again, a file
// system shows its files with another one, and the session's folder lies on
// the store name's file system, so an inode number there is one of that
// file system's. Earlier writers' notes also hold each file's device number,
// which is never compared: "version 3" with the sums, "version 2" without
// them, "version 1" device and inode numbers and the length only; their
// files are judged by what they record.
constexpr char kNoteName[] = "zarns-commit";
constexpr char kNoteHeader[] = "zarns file store writer commit, version 4\n";
constexpr char kNoteHeader3[] = "zarns file store writer commit, version 3\n";
constexpr char kNoteHeader2[] = "zarns file store writer commit, version 2\n";
constexpr char kNoteHeader1[] = "zarns file store writer commit, version 1\n";
constexpr std::size_t kNoteHeaderLength = sizeof kNoteHeader - 1;
static_assert(sizeof kNoteHeader == sizeof kNoteHeader1 && sizeof kNoteHeader == sizeof kNoteHeader2 &&
              sizeof kNoteHeader == sizeof kNoteHeader3);
// (Macros so that both the write and the read are checked against them.)
#define NOTE_NUMBERS "%llu %lld %lld %ld %llu %llu %lld %lld %ld %llu %zu"
#define NOTE_NUMBERS_3 "%llu %llu %lld %lld %ld %llu %llu %llu %lld %lld %ld %llu %zu"
#define NOTE_NUMBERS_2 "%llu %llu %lld %lld %ld %llu %llu %lld %lld %ld %zu"
#define NOTE_NUMBERS_1 "%llu %llu %llu %llu %zu"
// One buffer for writing and reading: the header, at most thirteen numbers
// of at most 20 digits and a sign, their spaces, and the name.
constexpr std::size_t kNoteCapacity = kNoteHeaderLength + 13 * 22 + NAME_MAX + 1;

// A file as the note records it.
struct NoteFile {
  ino_t ino;
  off_t size;
  timespec mtime;
  std::uint64_t sum;
};

struct CommitNote {
  NoteFile named, copy;
  bool sized;   // sizes and times recorded (not a version 1 note)
  bool summed;  // and sums (not a version 2 note)
  char base[NAME_MAX + 1];
};

// The file st is the one the note records, as far as a number tells: by
// its inode number (the folder and the name are on one file system).
bool IsFile(const struct stat& st, const NoteFile& f) { return st.st_ino == f.ino; }

// The file st at name in the folder at dirFd holds what the note recorded
// of f: its size and modification time, and where those times are coarse,
// what it holds, summed (one that cannot be read is judged by its size and
// time, as an earlier note's). An earlier note tells what it records.
bool HoldsAsNoted(int dirFd, const char* name, const struct stat& st, const NoteFile& f, const CommitNote& note) {
  if (!note.sized) return true;
  if (!(SizeAndTimeOf(st) == SizeAndTime{f.size, f.mtime.tv_sec, f.mtime.tv_nsec})) return false;
  if (!note.summed || !S_ISREG(st.st_mode) || !CoarseTimes(SizeAndTimeOf(st))) return true;
  const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat held;
  std::uint64_t sum = 0;
  const bool read = fd >= 0 && ::fstat(fd, &held) == 0 && SameInode(held, st) &&
                    SumIfCoarse(fd, held, "sum noted", &sum);
  if (fd >= 0) ::close(fd);
  return !read || sum == f.sum;
}

enum class Note { kNone, kWhole, kOther };

// The note of the folder at dirFd: none (also an empty one: its session died
// before it wrote a byte, long before any exchange), whole, or anything else.
Note ReadNote(int dirFd, CommitNote* note) {
  const int fd = ::openat(dirFd, kNoteName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Note::kNone : Note::kOther;
  char text[kNoteCapacity + 1];
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const std::int64_t got = regular ? zarns::fio::ReadAt(fd, text, kNoteCapacity + 1, 0) : -1;
  ::close(fd);
  if (got == 0) return Note::kNone;
  if (got < std::int64_t(kNoteHeaderLength) || got > std::int64_t(kNoteCapacity)) return Note::kOther;
  text[got] = '\0';
  *note = CommitNote{};
  unsigned long long i1 = 0, i2 = 0, device = 0;  // (an earlier note's device numbers, never compared)
  long long s1 = 0, t1 = 0, s2 = 0, t2 = 0;
  long n1 = 0, n2 = 0;
  std::size_t length;
  unsigned long long sum1 = 0, sum2 = 0;
  int used = -1;
  const char* numbers = text + kNoteHeaderLength;
  if (std::memcmp(text, kNoteHeader, kNoteHeaderLength) == 0) {
    note->sized = note->summed = true;
    if (std::sscanf(numbers, NOTE_NUMBERS "%n", &i1, &s1, &t1, &n1, &sum1, &i2, &s2, &t2, &n2, &sum2, &length, &used) !=
        11)
      return Note::kOther;
  } else if (std::memcmp(text, kNoteHeader3, kNoteHeaderLength) == 0) {
    note->sized = note->summed = true;
    if (std::sscanf(numbers, NOTE_NUMBERS_3 "%n", &device, &i1, &s1, &t1, &n1, &sum1, &device, &i2, &s2, &t2, &n2,
                    &sum2, &length, &used) != 13)
      return Note::kOther;
  } else if (std::memcmp(text, kNoteHeader2, kNoteHeaderLength) == 0) {
    note->sized = true;
    if (std::sscanf(numbers, NOTE_NUMBERS_2 "%n", &device, &i1, &s1, &t1, &n1, &device, &i2, &s2, &t2, &n2, &length,
                    &used) != 11)
      return Note::kOther;
  } else if (std::memcmp(text, kNoteHeader1, kNoteHeaderLength) == 0) {
    if (std::sscanf(numbers, NOTE_NUMBERS_1 "%n", &device, &i1, &device, &i2, &length, &used) != 5)
      return Note::kOther;
  } else {
    return Note::kOther;
  }
  // (The name follows the line's end as it stands: it may begin with a space.)
  if (used < 0 || numbers[used] != '\n') return Note::kOther;
  const char* base = numbers + used + 1;
  const std::size_t at = std::size_t(base - text);
  if (length == 0 || length > NAME_MAX || std::size_t(got) != at + length || std::memchr(base, '/', length) ||
      std::memchr(base, '\0', length))
    return Note::kOther;
  note->named = NoteFile{ino_t(i1), off_t(s1), timespec{time_t(t1), n1}, sum1};
  note->copy = NoteFile{ino_t(i2), off_t(s2), timespec{time_t(t2), n2}, sum2};
  std::memcpy(note->base, base, length);
  note->base[length] = '\0';
  return std::strcmp(note->base, ".") != 0 && std::strcmp(note->base, "..") != 0 ? Note::kWhole : Note::kOther;
}

// ---- Judging a folder against the store's name ----

// The folder's second links.
struct Links {
  bool copy, moved, later;
  struct stat copySt, movedSt, laterSt;
};

Links ReadLinks(int dirFd) {
  Links l{};
  l.copy = Look(dirFd, kCopyLinkName, &l.copySt);
  l.moved = Look(dirFd, kMovedName, &l.movedSt);
  l.later = Look(dirFd, kLaterName, &l.laterSt);
  return l;
}

// What is at name in the folder at dirFd (st; null: nothing). The folder's
// own files are known by its links to them; the checked file, which it has
// none to before the exchange, by its inode number and what the note says
// it held.
Which Identify(int dirFd, const char* name, const struct stat* st, const Links& l, const CommitNote& note) {
  if (!st) return Which::kAbsent;
  if (l.later && SameInode(*st, l.laterSt)) return Which::kLater;
  if (l.moved && SameInode(*st, l.movedSt)) return Which::kMoved;
  if (l.copy && SameInode(*st, l.copySt))
    return HoldsAsNoted(dirFd, name, *st, note.copy, note) ? Which::kCopy : Which::kCopyRewritten;
  if (IsFile(*st, note.named) && HoldsAsNoted(dirFd, name, *st, note.named, note)) return Which::kChecked;
  return Which::kOther;
}

FolderState StateOf(int dirFd, int folderFd, const char* base, const CommitNote& note) {
  const Links l = ReadLinks(dirFd);
  struct stat s, n;
  const bool hasS = Look(dirFd, kCopyName, &s), hasN = Look(folderFd, base, &n);
  return FolderState{Identify(folderFd, base, hasN ? &n : nullptr, l, note),
                     Identify(dirFd, kCopyName, hasS ? &s : nullptr, l, note), l.moved, l.later};
}

}  // namespace

bool CommitMade(const FolderState& f) { return f.s == Which::kChecked && !f.moved; }

Lateness LatenessOf(const FolderState& f, Side side) {
  const bool inS = side == Side::kS;
  switch (inS ? f.s : f.name) {
    case Which::kCopy:
      return Lateness::kCopy;
    case Which::kMoved:
      return Lateness::kMoved;
    case Which::kLater:
      return Lateness::kLater;
    case Which::kAbsent:
      return inS ? Lateness::kNothingLater : Lateness::kLatest;
    case Which::kChecked:
      // Before any give-back the commit was made; after one, the checked
      // file came in again (a backup restored) like any other file.
      return !inS ? Lateness::kLatest : CommitMade(f) ? Lateness::kNothingLater : Lateness::kUnlinked;
    case Which::kOther:
      return inS ? Lateness::kUnlinked : Lateness::kLatest;
    case Which::kCopyRewritten:
      return inS ? Lateness::kCopyRewritten : Lateness::kLatest;
  }
  return Lateness::kLatest;
}

// The table above, as a rule.
Verdict Judge(const FolderState& f) {
  if (CommitMade(f)) return Verdict::kCommitted;
  const Lateness s = LatenessOf(f, Side::kS), name = LatenessOf(f, Side::kName);
  if (s <= Lateness::kCopy) return Verdict::kNothingNew;
  if (s > name) return Verdict::kPutBack;
  // Two files, neither linked: after a third round nobody knows which came last.
  if (name == Lateness::kLatest && f.s == Which::kOther && f.later) return Verdict::kUnclear;
  return Verdict::kNameLater;
}

namespace {

// ---- Removal ----

// The steps of removing a session's folder: the session's own, or a dead one's.
struct RemovalSteps {
  const char* files;
  const char* links;
  const char* mark;
  const char* folder;
};
constexpr RemovalSteps kOwnRemoval{"remove files", "remove links", "remove mark", "remove folder"};
constexpr RemovalSteps kDeadRemoval{"dead session: remove files", "dead session: remove links",
                                    "dead session: remove mark", "dead session: remove folder"};

// Removes a session's folder (held at dirFd, its lock taken) and what it
// holds, in an order that leaves, at every kill, a folder still judged
// removable: "s" first (a folder without it holds nothing to put back), then
// Berkeley DB's files, the links, the note, the mark last. everything: also
// names no session gives (the live session's own folder, which no one else
// can write).
void RemoveSessionFolder(int folderFd, const char* name, int dirFd, const RemovalSteps& steps, bool everything) {
  StoreStep(steps.files);
  ::unlinkat(dirFd, kCopyName, 0);
  if (DIR* list = zarns::fio::OpenFolderListing(dirFd)) {
    while (const dirent* e = ::readdir(list)) {
      const char* n = e->d_name;
      if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || std::strcmp(n, kMarkName) == 0 ||
          std::strcmp(n, kNoteName) == 0 || std::strcmp(n, kCopyLinkName) == 0 || std::strcmp(n, kMovedName) == 0 ||
          std::strcmp(n, kLaterName) == 0)
        continue;
      if (everything || IsBerkeleyTemp(n)) ::unlinkat(dirFd, n, 0);
    }
    ::closedir(list);
  }
  StoreStep(steps.links);
  for (const char* link : {kMovedName, kLaterName, kCopyLinkName}) ::unlinkat(dirFd, link, 0);
  ::unlinkat(dirFd, kNoteName, 0);
  StoreStep(steps.mark);
  ::unlinkat(dirFd, kMarkName, 0);
  StoreStep(steps.folder);
  ::unlinkat(folderFd, name, AT_REMOVEDIR);
}

// ---- Putting the newest file at the name ----

// A close's give-back or a put-back ends within a few rounds unless other
// files keep taking the name; then what came last is not known.
constexpr int kMostRounds = 8;

}  // namespace

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool NameIs(int dirFd, const char* name, const struct stat& want) {
  struct stat st;
  return Look(dirFd, name, &st) && SameInode(st, want);
}

bool FolderLinks(int dirFd, const struct stat& file) {
  for (const char* name : {kCopyName, kCopyLinkName, kMovedName, kLaterName})
    if (NameIs(dirFd, name, file)) return true;
  return false;
}

bool NameLeadsTo(int folderFd, const char* base, int fd) {
  struct stat held, named;
  return fd >= 0 && ::fstat(fd, &held) == 0 && ::fstatat(folderFd, base, &named, 0) == 0 && SameInode(held, named);
}

int Exchange(int sessionFd, int folderFd, const char* base) {
  if (FileSystemLacks(kLackExchange)) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(sessionFd, kCopyName, folderFd, base, RENAME_EXCHANGE);
}

int RenameNoReplace(int fromFd, const char* from, int toFd, const char* to) {
  if (FileSystemLacks(kLackNoReplace)) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(fromFd, from, toFd, to, RENAME_NOREPLACE);
}

int Link(int fromFd, const char* from, int toFd, const char* to) {
  if (FileSystemLacks(kLackHardLinks)) {
    errno = EPERM;
    return -1;
  }
  return ::linkat(fromFd, from, toFd, to, 0);
}

bool HoldCopy(int sessionFd) { return StepAllowed("link copy") && Link(sessionFd, kCopyName, sessionFd, kCopyLinkName) == 0; }

bool WriteNote(int sessionFd, const struct stat& named, std::uint64_t namedSum, const struct stat& copy,
               std::uint64_t copySum, const char* base) {
  const SizeAndTime n1 = SizeAndTimeOf(named), n2 = SizeAndTimeOf(copy);
  char text[kNoteCapacity];
  const int n = std::snprintf(
      text, sizeof text, "%s" NOTE_NUMBERS "\n%s", kNoteHeader, static_cast<unsigned long long>(named.st_ino),
      static_cast<long long>(n1.size), static_cast<long long>(n1.sec), long(n1.nsec),
      static_cast<unsigned long long>(namedSum), static_cast<unsigned long long>(copy.st_ino),
      static_cast<long long>(n2.size), static_cast<long long>(n2.sec), long(n2.nsec),
      static_cast<unsigned long long>(copySum), std::strlen(base), base);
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

Settled PutNewest(int dirFd, StoreAt& at, const PutSteps& steps, HeldFile held, FolderState* first, bool* put) {
  if (put) *put = false;
  CommitNote note;
  if (ReadNote(dirFd, &note) != Note::kWhole) return Settled::kFailed;
  for (int round = 0; round < kMostRounds; ++round) {
    const FolderState f = StateOf(dirFd, at.folderFd, at.base, note);
    if (round == 0 && first) *first = f;
    const Verdict v = Judge(f);
    if (v != Verdict::kPutBack) return v == Verdict::kUnclear ? Settled::kUnclear : Settled::kDone;
    // The name must still be the file this process holds there. (A live
    // close's give-back judges again: a file that took the name since its
    // judgement came after every file of the folder, and keeps it.)
    struct stat atName;
    if (at.fileFd < 0 || ::fstat(at.fileFd, &atName) != 0 || !NameIs(at.folderFd, at.base, atName)) {
      if (held == HeldFile::kPut) continue;
      return Settled::kNameMoved;
    }
    // A file that came in gets a second link first, so that a kill after
    // the exchange still tells it from one that comes after it. (A link
    // that cannot be made does not stop it going back.)
    if (f.s != Which::kMoved && f.s != Which::kLater && !(f.moved && f.later)) {
      const bool asMoved = !f.moved;
      StoreStep(asMoved ? steps.linkMoved : steps.linkLater);
      (void)Link(dirFd, kCopyName, dirFd, asMoved ? kMovedName : kLaterName);
    }
    // Locked before it takes the name where it must be: no other process of
    // ours starts on it until this one is done. (A symbolic link is held by
    // its own inode, to be known at the name: it cannot be locked, and no
    // writer locks one.)
    int file = ::openat(dirFd, kCopyName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    const bool link = file < 0 && errno == ELOOP;
    if (link) file = ::openat(dirFd, kCopyName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return Settled::kFailed;
    if (!link && ::flock(file, LOCK_EX | LOCK_NB) != 0 && held == HeldFile::kNotPut) {
      ::close(file);
      errno = EWOULDBLOCK;
      return Settled::kFailed;
    }
    if (!StepAllowed(steps.exchange) || Exchange(dirFd, at.folderFd, at.base) != 0) {
      const int e = errno;
      if (file >= 0) ::close(file);
      errno = e;
      return Settled::kFailed;
    }
    if (put) *put = true;
    ::close(at.fileFd);
    at.fileFd = file;
  }
  return Settled::kUnclear;
}

ExchangeLock::ExchangeLock(int folderFd, const char* base, bool wait) {
  // A file of the library's own, one per store name: nothing else has a
  // reason to lock it. (A description of its own: the lock is this one's
  // alone, whatever else of the process has the file open.)
  std::snprintf(name_, sizeof name_, "%s%s", kLockPrefix, base);
  StoreStep("exchange lock");
  fd_ = ::openat(folderFd, name_, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  struct stat st;
  if (fd_ < 0) {
    error_ = errno;
    // (A folder, a link or a socket at its name.)
    notAFile_ = error_ == EISDIR || error_ == ELOOP || error_ == ENXIO;
  } else if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = errno = EINVAL;
    notAFile_ = true;
  } else if (!LockWithinBound(fd_, wait, "exchange lock busy")) {
    error_ = errno;
    waitedMs_ = wait ? LockWaitMs() : 0;
  } else {
    return;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  errno = error_;
}

ExchangeLock::~ExchangeLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ExchangeLock::Why() const {
  char why[NAME_MAX + 160];
  if (busy() && waitedMs_ > 0)
    std::snprintf(why, sizeof why, "another writer or reader of this store held its exchange lock %s for more than %g s",
                  name_, waitedMs_ / 1000.0);
  else if (busy())
    std::snprintf(why, sizeof why, "another writer or reader of this store held its exchange lock %s", name_);
  else if (notAFile_)
    std::snprintf(why, sizeof why, "its exchange lock %s is not a regular file", name_);
  else
    std::snprintf(why, sizeof why, "its exchange lock %s could not be opened (%s)", name_, std::strerror(error_));
  return why;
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
      if (::fstat(dirFd, &held) == 0 && !NameIs(folderFd, name, held)) {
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

void RemoveDeadFolder(int folderFd, const char* name, int dirFd) {
  RemoveSessionFolder(folderFd, name, dirFd, kDeadRemoval, false);
}

bool IsSessionName(const char* name) {
  if (std::strncmp(name, kSessionPrefix, kSessionPrefixLength) != 0) return false;
  const char* tag = name + kSessionPrefixLength;
  for (std::size_t i = 0; i < kSessionTagLength; ++i)
    if (!((tag[i] >= '0' && tag[i] <= '9') || (tag[i] >= 'a' && tag[i] <= 'z'))) return false;
  return tag[kSessionTagLength] == '\0';
}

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

bool HoldsOnlyMark(int dirFd) {
  DIR* list = zarns::fio::OpenFolderListing(dirFd);
  if (!list) return false;
  bool only = true;
  while (const dirent* e = ::readdir(list))
    only = only && (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
                    std::strcmp(e->d_name, kMarkName) == 0);
  ::closedir(list);
  return only;
}

bool NothingLater(const FolderState& state) {
  const Verdict v = Judge(state);
  return v == Verdict::kCommitted || v == Verdict::kNothingNew;
}

DeadFolder ReadDeadFolder(int folderFd, int dirFd) {
  DIR* list = zarns::fio::OpenFolderListing(dirFd);
  if (!list) return dead::Unlisted{};
  bool strange = false;
  while (const dirent* e = ::readdir(list)) {
    const char* n = e->d_name;
    strange = strange || !(std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || std::strcmp(n, kMarkName) == 0 ||
                           std::strcmp(n, kNoteName) == 0 || IsSessionFile(n));
  }
  ::closedir(list);
  if (strange) return dead::StrangeFile{};
  CommitNote note;
  const Note found = ReadNote(dirFd, &note);
  const Links links = ReadLinks(dirFd);
  struct stat s;
  const bool hasS = Look(dirFd, kCopyName, &s);
  // Nothing was exchanged: "s" is the session's own copy, or its new store.
  if (found == Note::kNone)
    return dead::NoNote{!links.moved && !links.later && (!hasS || !links.copy || SameInode(s, links.copySt))};
  if (found == Note::kOther) return dead::StrangeNote{};
  if (!links.copy) {
    dead::OldCommit out{};
    std::memcpy(out.base, note.base, sizeof note.base);
    out.ownByNumber = !hasS || IsFile(s, note.copy) || (!links.moved && IsFile(s, note.named));
    return out;
  }
  dead::Commit out{};
  std::memcpy(out.base, note.base, sizeof note.base);
  out.state = StateOf(dirFd, folderFd, note.base, note);
  return out;
}

const char* NamedStore(const DeadFolder& folder) {
  if (const auto* commit = std::get_if<dead::Commit>(&folder)) return commit->base;
  if (const auto* old = std::get_if<dead::OldCommit>(&folder)) return old->base;
  return nullptr;
}

#undef NOTE_NUMBERS
#undef NOTE_NUMBERS_3
#undef NOTE_NUMBERS_2
#undef NOTE_NUMBERS_1

}  // namespace zarns::dbfs
