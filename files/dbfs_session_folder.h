// A store writer's private session folders (dbfs_session_folder.cpp): making
// and removing one, the commit's note and exchange, judging what a folder
// and the store's name hold, and putting the newest file at the name; what
// killed sessions left is found and put right by dbfs_dead_sessions.cpp.
#pragma once
#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstdint>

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
  // The file at the name, held by this process (locked, but for a live
  // close's give-back, see PutNewest); -1: none. Owned: each file this
  // process puts at the name takes its place, and the one it replaced is
  // let go.
  int fd;
};

// The file held at fd is what the name leads to (a symbolic link at the
// name followed, as an open of the name would).
bool LeadsTo(int folderFd, const char* base, int fd);
// What is at a name in a folder is the file `want` (an lstat, so a link is
// never taken for its target).
bool Holds(int dirFd, const char* name, const struct stat& want);
bool SameInode(const struct stat& a, const struct stat& b);
// The session folder at dirFd holds a link to file (its copy or one of its
// second links).
bool LinksTo(int dirFd, const struct stat& file);

// The commit, before its exchange: a second link to the copy inside the
// folder (its inode number can then never be handed to another file while
// the folder lasts), then the note. named: what is at the store's name (the
// checked file, or a symbolic link to it), with the size and modification
// time the session copied it with; copy: the copy after its sync; each with
// the sum of its bytes where its times are coarse (SumIfCoarse), else 0.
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
enum class Held {
  kAbsent,
  kCopy,           // the session's copy, as synced
  kCopyRewritten,  // the session's copy, written since (a later file)
  kMoved,          // a file the exchange brought back, then given back
  kLater,          // a file that took the name while it was given back
  kChecked,        // the file the session checked, as it was checked
  kOther,          // any other file
};
struct FolderState {
  Held name, s;
  bool moved, later;  // the folder holds those links
};

// How putting the newest file at the store's name ended.
enum class Settled {
  kDone,     // the name holds the newest file: the folder's files can go
  kUnclear,  // the name and "s" each hold a file that came in while the name
             // was given back, and which came last is not known
  kFailed,   // an exchange failed (errno) or the file to put was held by
             // another process: nothing more moved
  kNotHeld,  // the name does not lead to the file this process holds
};
// Judges the session folder at dirFd against the store's name, and while
// "s" holds a newer file than the name, exchanges it in (at most a few
// rounds). dead: a dead session's folder, whose steps are named so and whose
// file to put must be locked by this process; a live close gives back, lock
// or not, the file its own exchange took. *first (when given): the state
// first found; *put: an exchange was made.
Settled PutNewest(int dirFd, StoreAt& at, bool dead, FolderState* first, bool* put);

// A dead session's folder: whole, locked, this user's own (see
// dbfs_dead_sessions.cpp). What its files call for, and the removal.
enum class Contents {
  kNone,         // no note: nothing was exchanged
  kNote,         // a whole note
  kOldNote,      // a note an earlier writer wrote, without a link to its copy
  kStrangeNote,  // a note no writer wrote
  kStrangeFile,  // a name no session makes
  kUnlisted,     // the folder could not be read
};
struct DeadFolder {
  Contents contents;
  char base[NAME_MAX + 1];  // the store the note names
  FolderState state;  // (kNote) against that store's name in folderFd
  bool copyIsS;       // (kNone) "s" is the copy, or either is missing
  bool ownByNumber;   // (kOldNote) "s" is missing, or is the copy or the
                      // checked file by the note's inode numbers
};
DeadFolder ReadDeadFolder(int folderFd, int dirFd);
void RemoveDeadFolder(int folderFd, const char* name, int dirFd);

// The mark in a folder named as a session's.
enum class Mark { kNone, kPart, kWhole, kOther };
Mark ReadMark(int dirFd);
// The folder at dirFd holds nothing but a mark.
bool HoldsOnlyMark(int dirFd);
// A name as the writer gives its session folders.
bool IsSessionName(const char* name);
// The folder's files are all older than what the store's name holds: "s"
// is gone, is the copy, or is the checked file of a commit that was made.
bool NothingLater(const FolderState& state);

// ---- Dead sessions (dbfs_dead_sessions.cpp) ----

// Who looks at what dead sessions left, and how.
struct Recovery {
  bool sweep;   // every folder beside the store, not only those that link
                // the file at its name
  bool writer;  // a writer: waits for folders that link its file, returns
                // kDbfsErrBusy where it cannot put them right, and tells the
                // daily log of folders it leaves
};
inline constexpr Recovery kWriterSweep{true, true};
inline constexpr Recovery kWriterSettle{false, true};
inline constexpr Recovery kStart{false, false};

// The folders of dead sessions in the folder at folderFd (the store's name
// for the daily log: name). at (may be null): the store whose name is in
// that folder, with the file at its name held locked by this process: a
// dead session of that store that left a newer file aside puts it at the
// name (at->fd then holds it, locked). 0, or kDbfsErrBusy (a writer only)
// when a folder that links the file at the name stayed held by another
// process beyond the wait, or could not be put right.
int RecoverDeadSessions(int folderFd, const char* name, StoreAt* at, Recovery how);

// Test seam: how long a writer or a start waits for a dead session's folder
// that another process holds (negative: the default, 5 s).
void SetDeadFolderWaitForTest(int milliseconds);

}  // namespace zarns::dbfs
