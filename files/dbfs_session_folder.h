// A store writer's private session folders (dbfs_session_folder.cpp): making
// and removing one, the commit's note and exchange, judging what a folder
// and the store's name hold, and putting the newest file at the name; what
// killed sessions left is found and put right by dbfs_dead_sessions.cpp.
#pragma once
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace zarns::dbfs {

// The session's copy of the store (or the new store) inside its folder.
inline constexpr char kCopyName[] = "s";

// A new private folder for a session beside the store (0700, locked for the
// session's life, marked inside): its descriptor, or -1 with errno set.
// *name receives its name.
int MakeSessionFolder(int folderFd, char* name, std::size_t capacity);
// Removes the live session's folder held at dirFd and all it holds.
void RemoveOwnSessionFolder(int folderFd, const char* name, int dirFd);

// A store's name as the process acting on it sees it.
struct StoreAt {
  int folderFd;      // the folder holding the name
  const char* base;  // the name in it
  const char* name;  // the store, as the daily log names it
  // The file at the name as this process has it open (a writer and a
  // put-back have it locked; a start only once it has a folder to put
  // right; a live close's give-back may not, see ExchangeLock); -1: none.
  // Owned: each file this process puts at the name takes its place, and
  // the one it replaced is let go.
  int fileFd;
};

// Three looks at a name, each by inode:
// the name leads to the file open at fd (stat: a symbolic link at the name
// followed, as an open of the name would);
bool NameLeadsTo(int folderFd, const char* base, int fd);
// the name itself is the file `want` (lstat: a link is never taken for its
// target);
bool NameIs(int dirFd, const char* name, const struct stat& want);
// one of the session folder's names ("s" or a second link) is the file.
bool FolderLinks(int dirFd, const struct stat& file);
bool SameInode(const struct stat& a, const struct stat& b);

// The commit, before its exchange: a second link to the copy inside the
// folder (its inode number can then never be handed to another file while
// the folder lasts), then the note. named: what is at the store's name (the
// checked file, or a symbolic link to it), with the size and modification
// time the session copied it with; copy: the copy after its sync; each with
// the sum of its bytes where its times are coarse (SumIfCoarse), else 0.
// The note records no device number: a file system mounted again (after a
// restart that numbers disks otherwise) shows its files with another one.
// False with errno set; EPERM or EOPNOTSUPP: the file system makes no hard
// links.
bool HoldCopy(int sessionFd);
bool WriteNote(int sessionFd, const struct stat& named, std::uint64_t namedSum, const struct stat& copy,
               std::uint64_t copySum, const char* base);

// Exchanges the session folder's copy with the store's name: 0, or -1 with
// errno set (EINVAL where the file system cannot exchange).
int Exchange(int sessionFd, int folderFd, const char* base);
// The file system primitives a commit falls back through: a rename that
// never replaces (EINVAL where there is none), a hard link (EPERM where
// there are none).
int RenameNoReplace(int fromFd, const char* from, int toFd, const char* to);
int Link(int fromFd, const char* from, int toFd, const char* to);

// What a commit's exchange left: what its folder and the store's name hold.
enum class Which {
  kAbsent,
  kCopy,           // the session's copy, as synced
  kCopyRewritten,  // the session's copy, written since (a later file)
  kMoved,          // a file the exchange brought back, then given back
  kLater,          // a file that took the name while it was given back
  kChecked,        // the file the session checked, as it was checked
  kOther,          // any other file
};
struct FolderState {
  Which name, s;
  bool moved, later;  // the folder holds those links
};

// How late a file took the store's name, against the others the session
// met, earliest first (Lateness): in "s", or at the name.
enum class Lateness {
  kNothingLater,    // in "s": nothing, or the checked file of a commit that was made
  kCopy,            // the session's copy, as synced
  kMoved,           // the file the commit's exchange brought back ("moved")
  kLater,           // one that took the name while that was given back ("later")
  kUnlinked,        // in "s": any other file, which took the name and came
                    // back with an exchange before it was linked
  kCopyRewritten,   // in "s": the copy written over in place, which can only
                    // have happened while it held the name
  kLatest,          // at the name: none of the folder's files (another file,
                    // nothing, the checked file restored) or the copy written
                    // over: it came after every exchange the session made
};
enum class Side { kS, kName };
Lateness LatenessOf(const FolderState& f, Side side);

// What a folder's files call for, against the store's name (the table in
// dbfs_session_folder.cpp, as a rule).
enum class Verdict {
  kCommitted,   // "s" is the checked file as checked, nothing was moved
                // aside: the commit was made (CommitMade)
  kNothingNew,  // "s" is gone, or is the session's copy as synced
  kNameLater,   // the name holds a file that came after the one in "s"
  kPutBack,     // "s" holds a later file than the name: it goes back
  kUnclear,     // the name and "s" each hold a file that came in while the
                // name was given back, and which came last is not known
};
bool CommitMade(const FolderState& f);
Verdict Judge(const FolderState& f);

// How putting the newest file at the store's name ended.
enum class Settled {
  kDone,       // the name holds the newest file: the folder's files can go
  kUnclear,    // as Verdict::kUnclear
  kFailed,     // an exchange failed (errno) or the file to put was held by
               // another process: nothing more moved
  kNameMoved,  // the name no longer is the file this process has open at it
};

// The steps of putting a file back at the name: a live close's give-back,
// or a dead session's put-back.
struct PutSteps {
  const char* linkMoved;
  const char* linkLater;
  const char* exchange;
};
inline constexpr PutSteps kGiveBack{"link moved", "link later", "exchange back"};
inline constexpr PutSteps kPutBack{"dead session: link moved", "dead session: link later", "dead session: put back"};

// Whether a file another process holds (has locked) may be put at the name.
enum class HeldFile {
  // A dead session's put-back: the file put at the name becomes the store
  // file this process holds (a writer works on it), so it is locked first,
  // and left where it is when another process holds it.
  kNotPut,
  // A live close's give-back: the exception to the name's lock rule (see
  // ExchangeLock).
  kPut,
};

// Judges the session folder at dirFd against the store's name, and while
// "s" holds a later file than the name, exchanges it in (at most a few
// rounds), under the exchange lock the caller holds. *first (when given):
// the state first found; *put: an exchange was made.
Settled PutNewest(int dirFd, StoreAt& at, const PutSteps& steps, HeldFile held, FolderState* first, bool* put);

// The name's lock rule (every other comment points here).
//
// Of the library's own processes (writers and starts; an updater takes no
// lock and only renames), one changes what is at a store's name only while
// it holds the lock of the file at that name (taken, then confirmed that
// the name still leads there), the lock of the file it puts there, and this
// lock, the store's exchange lock, over the look at the name that its
// exchange acts on: a close holds it from its look to its last give-back, a
// dead session's put-back from its judgement to its exchange. So no two of
// them interleave, and a file one of them put at the name is never
// exchanged away on a look made before it came. Before each exchange the
// name is confirmed, by inode, to hold the file this process holds there;
// an update an updater renames in between that and the exchange comes
// back with the exchange, and is judged (and given back) after it. A new
// store takes a free name by a rename that never replaces, or a link;
// where the file system has neither, by a look and a rename under this
// lock.
//
// The one exception is a live close's give-back (HeldFile::kPut). The files
// it gives back came in by an updater's rename, which takes no lock, and a
// writer may have opened and locked one since. The give-back puts such a
// file back at the name without its lock, and in a later round (when
// another update came in while the name was given back) moves one it gave
// back itself out of the name again, also without its lock: what it
// confirms at the name before each exchange is the close's own copy or a
// file the close itself put there. A writer that opened the file given
// back finds it at the name as it copied it and commits; one that opened a
// file a later round moved aside finds a later file at the name and is
// refused (kDbfsErrBusy), as after any rename over its store: the last
// rename wins.
//
// The lock is an flock of a file of the library's own beside the store,
// ".zarns-lock-<store name>" (the name cut to a file name's length), made
// on first use and never removed: no host or other program has a reason to
// lock it, and the stores of one folder do not wait for each other.
// wait: within the bound (the lock is held for a moment only), else only
// at once.
class ExchangeLock {
 public:
  ExchangeLock(int folderFd, const char* base, bool wait);
  ~ExchangeLock();
  ExchangeLock(const ExchangeLock&) = delete;
  ExchangeLock& operator=(const ExchangeLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Not held: another process held it beyond the wait (or, without a wait,
  // at once); else its file could not be made or opened (error()).
  bool busy() const { return fd_ < 0 && error_ == EWOULDBLOCK; }
  int error() const { return error_; }
  // Its name holds something that is no regular file (a folder, a link).
  bool notAFile() const { return notAFile_; }
  // Why it is not held, for the daily log.
  std::string Why() const;

 private:
  int fd_ = -1;
  int error_ = 0;
  bool notAFile_ = false;
  char name_[NAME_MAX + 1] = {};
  int waitedMs_ = 0;
};

// A dead session's folder: whole, locked, this user's own (see
// dbfs_dead_sessions.cpp). What its files call for, and the removal.
namespace dead {
struct Unlisted {};     // the folder could not be read
struct StrangeFile {};  // it holds a name no session makes
struct StrangeNote {};  // its note is no writer's
// No note: nothing was exchanged. copyIsS: "s" is the session's copy, or
// either is missing.
struct NoNote {
  bool copyIsS;
};
// A whole note naming the store base; state: the folder's files against
// that store's name in the store's folder.
struct Commit {
  char base[NAME_MAX + 1];
  FolderState state;
};
// A note an earlier writer wrote, without a link to its copy: its numbers
// stand in. ownByNumber: "s" is missing, or is the copy, or (nothing was
// moved aside) the checked file, by the note's inode numbers.
struct OldCommit {
  char base[NAME_MAX + 1];
  bool ownByNumber;
};
}  // namespace dead
using DeadFolder =
    std::variant<dead::Unlisted, dead::StrangeFile, dead::StrangeNote, dead::NoNote, dead::Commit, dead::OldCommit>;
// The store a dead folder's note names; null when it has no whole note.
const char* NamedStore(const DeadFolder& folder);
DeadFolder ReadDeadFolder(int folderFd, int dirFd);
void RemoveDeadFolder(int folderFd, const char* name, int dirFd);

// The mark in a folder named as a session's.
enum class Mark { kNone, kPart, kWhole, kOther };
Mark ReadMark(int dirFd);
// The folder at dirFd holds nothing but a mark.
bool HoldsOnlyMark(int dirFd);
// A name as the writer gives its session folders.
bool IsSessionName(const char* name);
// The folder holds no file later than the session's copy: "s" is gone, is
// the copy as synced, or is the checked file of a commit that was made.
bool NothingLater(const FolderState& state);

// ---- Dead sessions (dbfs_dead_sessions.cpp) ----

// Who looks at what dead sessions left, and how.
struct Recovery {
  bool sweep;   // every folder beside the store, not only those that link
                // the file at its name
  bool writer;  // a writer (else a start, which never waits): waits for
                // folders that link its file, returns kDbfsErrBusy where it
                // cannot put them right, and tells the daily log of folders
                // it leaves
};
inline constexpr Recovery kWriterSweep{true, true};
inline constexpr Recovery kWriterSettle{false, true};
inline constexpr Recovery kStart{false, false};

// The folders of dead sessions in the folder at folderFd (the store's name
// for the daily log: name). at (may be null): the store whose name is in
// that folder, with the file at its name held by this process (a writer:
// locked; a start locks it, at once, only once it holds a folder of that
// store to put right): a dead session of that store that left a newer file
// aside puts it at the name (at->fileFd then holds it, locked). 0, or (a writer
// only) kDbfsErrBusy when a folder that links the file at the name (or may:
// one it cannot open) stayed held by another process beyond the wait, or
// could not be put right, or kDbfsErrOpenConfig when the put-back failed as
// the folder may not be written (EROFS, EACCES, EPERM) or the store's
// exchange lock cannot be opened (ExchangeLock: opening again cannot help).
int RecoverDeadSessions(int folderFd, const char* name, StoreAt* at, Recovery how);

// An flock of fd: at once, or (wait) within the bound that a writer waits
// for a lock another process holds only for a moment (its busy step is
// named first). Only a lock another process holds is waited for: false at
// once with errno set for any other failure, EWOULDBLOCK when still held.
bool LockWithinBound(int fd, bool wait, const char* busyStep);
// The bound, in milliseconds.
int LockWaitMs();

// Test seam: how long a writer or a close waits for a dead session's folder
// or the exchange lock that another process holds (negative: the default,
// 5 s).
void SetDeadFolderWaitForTest(int milliseconds);

}  // namespace zarns::dbfs
