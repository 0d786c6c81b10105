// A store writer's private session folders (dbfs_session_folder.cpp): making
// one, the commit's exchange with the store's name, giving the name back to
// a file that took it, and what killed sessions left behind.
#pragma once
#include <sys/stat.h>

#include <cstddef>

namespace zarns::dbfs {

// The session's copy of the store (or the new store) inside its folder.
inline constexpr char kCopyName[] = "s";

// A new private folder for a session beside the store (0700, locked for the
// session's life, marked inside): its descriptor, or -1 with errno set.
// *name receives its name.
int MakeSessionFolder(int folderFd, char* name, std::size_t capacity);
// Removes the live session's folder held at dirFd and all it holds.
void RemoveOwnSessionFolder(int folderFd, const char* name, int dirFd);

// Before the commit's exchange: a second link to the copy inside the folder
// (its inode number can then never be handed to another file while the
// folder lasts), then the note that names the store and what was at its
// name. False with errno set; EPERM or EOPNOTSUPP: the file system makes no
// hard links.
bool HoldCopy(int sessionFd);
bool WriteNote(int sessionFd, const struct stat& named, const struct stat& copy, const char* base);

// Exchanges the session folder's copy with the store's name: 0, or -1 with
// errno set (EINVAL where the file system cannot exchange).
int Exchange(int sessionFd, int folderFd, const char* base);
// What is at a name in a folder is the file `want` (an lstat, so a link is
// never taken for its target).
bool Holds(int dirFd, const char* name, const struct stat& want);
bool SameInode(const struct stat& a, const struct stat& b);

// How giving the store's name back to the file in the session folder ended.
enum class GiveBack {
  kDone,       // the file has its name back, the session's copy is in the folder
  kNotTried,   // the exchange failed: nothing moved
  kOtherCame,  // the exchange brought back yet another file, renamed into the
               // name meanwhile: the folder holds it
};
// The file in the session folder (where the commit's exchange put it) had
// the store's name, and the name leads to the session's copy: the file is
// held by a second link ("moved") and exchanged back. dead: a dead
// session's folder (its steps are named so).
GiveBack GiveNameBack(int sessionFd, int folderFd, const char* base, bool dead);

// Who looks at what dead sessions left.
enum class Recovery {
  kWriter,  // also removes dead sessions' folders of any store in the folder
  kReader,  // only puts back files at this store's name
};
// The folders of dead sessions beside the store `name` (its last component:
// base) in the folder at folderFd. Only folders of this process's user that
// no one else may open, whose lock is free, are touched: a file one of them
// moved aside goes back at the store's name when that still leads to the
// dead session's copy; folders holding only the session's own files go
// (with a writer). Anything else stays as it is, with a daily-log line.
void RecoverDeadSessions(int folderFd, const char* name, const char* base, Recovery who);

}  // namespace zarns::dbfs
