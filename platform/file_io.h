// File helpers the library's readers and writers share: regular-file opens,
// full and positional reads and writes, sorted directory listings, Windows
// wildcard matching and Windows-style path resolution.
#pragma once
#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarns::fio {

// A path as Windows would find it: '\\' becomes '/', the exact path is tried
// first, then each component is matched ignoring ASCII case. When nothing
// matches, the converted path is returned so that the caller's open fails.
std::string ResolvePath(std::string_view path);

// Opens a regular file read-only (after ResolvePath). -1 when the file is
// missing or is not a regular file: a directory, FIFO or device is no file.
int OpenRegularFile(std::string_view path);
void CloseFile(int fd);

// Size of an open file, or -1.
std::int64_t FileSize(int fd);

// Reads until n bytes arrived; false on an error or when the file ends first.
bool ReadFull(int fd, void* buffer, std::size_t n);
// Reads up to n bytes at offset; the number read (short only at end of file), or -1 on error.
std::int64_t ReadAt(int fd, void* buffer, std::size_t n, std::uint64_t offset);
// Test seam: positional reads end at byte `end` of every file, as if each had
// shrunk to that length after its size was taken (FileSize still answers the
// real size); a negative end switches this off.
void SetReadEndForTest(std::int64_t end);
// ReadAt that must deliver all n bytes.
bool ReadFullAt(int fd, void* buffer, std::size_t n, std::uint64_t offset);
bool WriteFull(int fd, const void* buffer, std::size_t n);
bool WriteFullAt(int fd, const void* buffer, std::size_t n, std::uint64_t offset);

// Where a writer puts path: an existing file or folder found ignoring case
// (ResolvePath); a new file keeps its name in its folder found that way.
std::string WriteTarget(std::string_view path);
// The file a path names, its symbolic links followed (a relative link from
// the link's folder), also when that file does not exist yet. A loop of
// links is left as a link, which the caller's stat then refuses.
std::string FollowLinks(std::string path);

// A file written beside its target and put in its place only when whole, so
// a failed save never costs the old file. Open creates a new temporary file
// in the target's folder; Write and WriteAt fill it; Finish syncs it to the
// disk; Commit gives it a short name, renames it over the target and syncs
// the folder. A failed write is remembered and fails the Commit. Whatever is
// not committed (Discard, a new Open, destruction) is removed, and the target
// stays byte for byte as it was.
//
// A save killed at any point leaves nothing that outlives it: the temporary
// file has no name until it is complete (O_TMPFILE), so the kernel frees it
// with the process. Where the file system refuses nameless files it is a
// hidden ".zarns-*.tmp" from the start; such a file, like one killed between
// getting its name and the rename, is held under an flock for its writer's
// life. The first Open of each process into a folder, and every Open that
// makes a named file, removes those whose lock it can take (their writer is
// dead); only regular files of exactly that form with one link are removed.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { Discard(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Starts replacing path (WriteTarget), discarding a replacement in
  // progress. False, with errno set, when the temporary file cannot be
  // created, the caller may not write the target (EACCES: a read-only file
  // stays refused, as an open for writing would refuse it), or the target
  // exists but is not a regular file (a directory or a device is never
  // replaced). A symbolic link's file is replaced (made, for a link to a file
  // that does not exist yet), and an existing file's permission bits carry
  // over; its owner, ACLs and other hard links do not.
  bool Open(std::string_view path);
  bool IsOpen() const { return fd_ >= 0; }
  bool Write(const void* data, std::size_t n);
  bool WriteAt(const void* data, std::size_t n, std::uint64_t offset);
  // Completes the temporary file without putting it in place: everything a
  // full disk can refuse happens here, and its data reaches the disk (fsync)
  // before anything can be renamed over the old file. False when a write or
  // the sync failed; the temporary file is then removed. Commit calls it
  // when it was not called before.
  bool Finish();
  // Finishes the temporary file, renames it over the target and syncs the
  // folder, so the rename survives a power loss. False when nothing is open
  // or any write, the sync or the rename failed; the temporary file is then
  // removed and the target is as it was. True once the rename is done: the
  // new file is in place, whole and on the disk. A folder sync that fails
  // after the rename still gives true (the rename cannot be taken back),
  // with a line in the daily log (LogFolderSyncFailure): only then may a
  // power loss still bring the old file back, whole.
  bool Commit();
  void Discard();
  // The temporary file's identity (device and inode), so that a walk of its
  // folder can tell it from other files; false when nothing is open.
  bool Identity(dev_t* dev, ino_t* ino) const;

 private:
  bool GiveName();

  int fd_ = -1;      // the temporary file, held under an flock
  int folder_ = -1;  // the target's folder
  std::string folderPath_;  // and its path, for the daily log
  bool failed_ = false;
  bool finished_ = false;
  std::string name_;  // the temporary file's name in the folder; empty while it has none
  std::string base_;  // the target's name in the folder
};

// Test seam: the n-th TempFile step from now on (1 = the next; a step is a
// Write, a WriteAt or the sync in Finish) fails as on a full disk; 0
// disarms. TempFileFailurePendingForTest tells whether it is still to come.
void FailTempFileStepForTest(std::uint64_t n);
bool TempFileFailurePendingForTest();

// Test seams for what a disk or a kill would show.
enum class TempFileStep {
  kMade,        // Open: the temporary file exists, not locked yet (a named one
                // while the folder is held shared)
  kCreated,     // Open has made and locked the temporary file
  kWrite,       // a Write or WriteAt, before it writes
  kSyncFile,    // Finish, before the temporary file is synced
  kNamed,       // Commit: the whole file has its short name, not yet renamed
  kSyncFolder,  // Commit: renamed over the target, the folder not yet synced
};
// hook (null: none) is called at every step of every TempFile, in order; a
// test's hook may kill the process there.
void SetTempFileHookForTest(void (*hook)(TempFileStep));
// Every sync a TempFile makes goes through sync (null: fsync) with the
// descriptor it syncs: the temporary file in Finish, then the folder after
// the rename.
void SetTempFileSyncForTest(int (*sync)(int fd));
// true: Open creates a named temporary file, as where the file system
// refuses O_TMPFILE.
void ForceNamedTempFileForTest(bool on);
// Forgets which folders this process has looked through for dead savers'
// files, so that the next Open into any folder looks again.
void ForgetLookedFoldersForTest();

// The one daily-log line of a folder sync that failed after a rename:
// "folder <folder> not synced after a rename (<strerror(error)>): the new
// file is in place, but a power loss may still undo the rename".
void LogFolderSyncFailure(const char* folder, int error);

// Writes a whole file through a TempFile: the target changes only when every
// byte is down, and is otherwise left as it was.
bool ReplaceFileContents(std::string_view path, const void* data, std::size_t n);

struct DirEntry {
  std::string name;
  bool isDir;          // follows symbolic links
  std::uint64_t size;  // 0 for a directory
  dev_t dev;
  ino_t ino;
};
// The entries of a directory except "." and "..", sorted by name in byte
// order (so results do not depend on the file system). False when the
// directory cannot be opened.
bool ListDir(const std::string& dir, std::vector<DirEntry>& out);
// A listing of the folder held at folderFd through a descriptor of its own,
// so reading it never moves or closes folderFd; null when it cannot be
// opened. Ended with closedir.
DIR* OpenFolderListing(int folderFd);

// Windows file-name pattern: '*' any run, '?' any one character, ASCII case
// ignored; "*.*" matches every name, also names without a dot.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// ASCII-only case-insensitive equality (the C locale's, whatever the process locale).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Lexical absolute path: '\\' turned into '/', joined to the working
// directory when relative, "." and ".." folded. The path need not exist.
std::string AbsolutePath(std::string_view path);

}  // namespace zarns::fio
