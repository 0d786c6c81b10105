// Pieces the store's reader, writer and library glue share: the allocation
// hooks, Berkeley DB item set-up, header coding, the key helpers and the
// hooked bzip2 calls.
#pragma once
#include <db.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zarns/dbfs.h"
#include "zarns/lzss.h"

namespace zarns::dbfs {

// The current hooks (the runtime's until zfInitGraph).
void* Malloc(std::size_t size);
void* Realloc(void* block, std::size_t size);
void Free(void* block);
// The store instance of the LZSS coder allocates through the hooks.
LzssAllocator CoderAllocator();

// One bzip2 stream into dest through the hooks. *destLength holds the
// capacity and receives the length; the libbz2 result code (BZ_OK when the
// stream ended within the capacity).
int BzDecompress(void* dest, unsigned* destLength, const void* source, unsigned sourceLength);
// blockSize100k 5, work factor 0 (the library's default). BZ_OK or an error,
// BZ_OUTBUFF_FULL when the output does not fit.
int BzCompress(void* dest, unsigned* destLength, const void* source, unsigned sourceLength);

// A key item: user memory, so that a get under DB_THREAD never allocates.
// A get may write the key as stored (another spelling in a case-insensitive
// store) back into it.
inline DBT KeyItem(const char* key, std::size_t length) {
  DBT k;
  std::memset(&k, 0, sizeof k);
  k.data = const_cast<char*>(key);
  k.size = k.ulen = std::uint32_t(length);
  k.flags = DB_DBT_USERMEM;
  return k;
}
// A data item that reads or writes length bytes at offset of a record.
inline DBT PartItem(void* buffer, std::uint32_t length, std::uint32_t offset) {
  DBT d;
  std::memset(&d, 0, sizeof d);
  d.data = buffer;
  d.ulen = d.dlen = d.size = length;
  d.doff = offset;
  d.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
  return d;
}
// An item the database fills in a block of the hooks, reused across gets.
inline DBT GrowItem() {
  DBT d;
  std::memset(&d, 0, sizeof d);
  d.flags = DB_DBT_REALLOC;
  return d;
}
// A cursor get or pget whose growing items (GrowItem) keep their blocks when
// the call fails: Berkeley DB stores a failed realloc's null into the item,
// and the block it held would be lost. Release the items' blocks with Free.
int CursorGet(DBC* cursor, DBT* key, DBT* data, std::uint32_t flags);
int CursorPget(DBC* cursor, DBT* key, DBT* primaryKey, DBT* data, std::uint32_t flags);

void DecodeHeader(const unsigned char* raw, dbfs_record_header* header);
void EncodeHeader(const dbfs_record_header& header, unsigned char* raw);

// Marks the store failed when the database asked for recovery; then -3
// (kDbfsErrDisk for a writer whose environment panicked on a full disk),
// else code.
int Fail(dbfs_store* store, int dbResult, int code);
// The environment's event callback (app_private: the store): remembers what
// made it panic, for Fail.
void OnDatabaseEvent(DB_ENV* env, std::uint32_t event, void* info);
// The 20-byte header of a record: the database's result; *got (when given)
// receives the number of header bytes the record held, missing ones read as 0.
int GetHeader(dbfs_store* store, DB_TXN* txn, const char* key, std::size_t keyLength,
              dbfs_record_header* header, std::uint32_t* got = nullptr);

// Key order of the store: case-insensitive with format bit 0, else bytes.
int CompareKeys(const dbfs_store* store, const void* a, std::size_t aLength, const void* b,
                std::size_t bLength);
// Length of the parent key of a key (the whole key when it has none).
std::size_t ParentKeyLength(const char* key, std::size_t length);

std::uint32_t Now();
// The in-memory log of transactional stores opened from now on (0: the
// default, which takes a change of a 64 MiB file).
std::uint32_t LogBufferSize();
void SetLogBufferForTest(std::uint32_t bytes);
bool IsTransactional(const dbfs_store* store);

// Binding a store to its file and opening for writing (dbfs_shadow.cpp).
// Every store is opened through the one descriptor that was checked; a
// writer works on a copy of the store in a private folder of its session
// beside the file and puts it in the file's place at close.
//
// The store's file name: given plus ".dbfs" when it lacks it, found the way
// every path of the library is found. 0 or kDbfsErrName (also for a last
// component longer than a file name can be).
int ResolveStoreName(dbfs_store* store, const char* given);
bool IsWriting(const dbfs_store* store);
// The file Berkeley DB opens (dbfs_store::working).
const char* WorkingFile(const dbfs_store* store);
// A reader: opens the store file once, checks it (CheckStoreFd) and names it
// for Berkeley DB through that descriptor (kept in fileFd). 0 (also when
// nothing is at the name: the open decides), kDbfsErrOpenConfig or
// kDbfsErrDamaged. *checkRefused (when given): the check refused the file
// (and said so in the daily log).
int BindStoreFile(dbfs_store* store, bool* checkRefused);
// dbfs_open; *checkRefused (when given) as in BindStoreFile.
int OpenReporting(dbfs_store* store, dbfs_open_params* params, bool* checkRefused);
// Closes what BindStoreFile held.
void ReleaseStoreFile(dbfs_store* store);
// A writer: takes the store file's lock (kDbfsErrBusy when a live writer
// holds it), puts right what dead sessions left at the store's name (see
// dbfs_dead_sessions.cpp) and removes their other leftovers, refuses a store
// file the process may not write, checks the file, makes the session's
// private folder and copies the checked file into it. *fresh: there is no
// store yet (or an empty file): Berkeley DB makes it in the session's
// folder. 0, kDbfsErrBusy, kDbfsErrName, kDbfsErrOpenConfig (no store and no
// create, not a regular file, a read-only store file, a missing or read-only
// folder), kDbfsErrDamaged or kDbfsErrDisk; on failure nothing is held.
int BeginSession(dbfs_store* store, bool* fresh);
// Syncs the copy and puts it in the store's place: a new store only while
// no file has taken the name meanwhile, an existing one only while the name
// still leads to the file the session copied, as it was copied; a file that
// took the name during the session or the close keeps it (kDbfsErrBusy, and
// a new store's case aside, a daily-log line). Stamps the store as checked
// and syncs the folder; the session ends either way. 0, kDbfsErrBusy or
// kDbfsErrDisk (the store file as it was).
int CommitSession(dbfs_store* store);
// Ends the session without a change: its folder goes, its locks are let go.
void DropSession(dbfs_store* store);
// A database result that says the disk did not take a write.
bool IsDiskError(int dbResult);

// A named step of a writer's session, of a stamp's write, of the stop's
// wait for reads ("stop waits") or of a take that finds a process lock held
// ("lock busy"): calls the test hook, if any, with the step's name right
// before the step is taken.
void StoreStep(const char* step);
// The folder of a path ("." for a bare name).
std::string FolderOf(const char* path);
// StoreStep, then false with errno set when a test has the call right after
// that step fail (FailStepForTest).
bool StepAllowed(const char* step);

// A file's size and modification time as the writer compares them: what a
// close takes for "the store file as the session copied it", a commit's
// note records, and a put-back takes for "as noted".
struct SizeAndTime {
  std::int64_t size, sec, nsec;
  bool operator==(const SizeAndTime&) const = default;
};
SizeAndTime SizeAndTimeOf(const struct stat& st);
// Times too coarse to show a rewrite within their tick: a modification time
// that is a whole number of milliseconds. That is every time of a file
// system that keeps milliseconds or less (FAT keeps 2 s, exFAT 10 ms, HFS+
// and ext4 with small inodes 1 s, sshfs 1 s), whatever its type. There the
// writer judges a file by what it holds as well; a file system with finer
// times gives one write in a million such a time, which merely costs a read.
inline bool CoarseTimes(const SizeAndTime& t) { return t.nsec % 1'000'000 == 0; }
// What a file holds, summed as it is read (64 bits): every piece added but
// the last a multiple of 32 bytes long.
class ContentSum {
 public:
  ContentSum();
  void Add(const void* bytes, std::size_t length);
  std::uint64_t Value() const;

 private:
  std::uint64_t lanes_[4];
  std::uint64_t length_ = 0;
};
// The sum of what the regular file at fd (st: its fstat) holds, where its
// times are coarse (step: the named step taken before the read); else 0
// without a read. False with errno set when it cannot be read whole.
bool SumIfCoarse(int fd, const struct stat& st, const char* step, std::uint64_t* sum);

// What a test may have the store's file system lack (SetFileSystemLacksForTest).
enum : unsigned {
  kLackExchange = 1,   // RENAME_EXCHANGE (EINVAL)
  kLackTmpfile = 2,    // O_TMPFILE
  kLackNoReplace = 4,  // RENAME_NOREPLACE (EINVAL)
  kLackHardLinks = 8,  // link() (EPERM), as vfat
};
bool FileSystemLacks(unsigned what);

// Test seams: a call right after a store file was checked and before
// anything reads it for use (the name as given to the check); a call with
// the name of each step of a writer's session and of a stamp's write (see
// StoreStep's callers: "lock store", "make folder", "sync copy", "exchange",
// "stamp: name", ...), so a test can act or end the process at a named step.
// Null: none. SetFileSystemLacksForTest: the store's file system calls act
// as where the file system lacks those (0: it lacks none);
// SetOldFileSystemForTest(true) is kLackExchange | kLackTmpfile. The call
// right after the next step of that name (StepAllowed) fails with error,
// once (null: none).
void SetAfterCheckHookForTest(void (*hook)(const char* name));
void SetStepHookForTest(void (*hook)(const char* step));
void SetFileSystemLacksForTest(unsigned lacks);
void SetOldFileSystemForTest(bool on);
void FailStepForTest(const char* step, int error);
// SetCoarseTimesForTest(true): the writer sees every file's modification
// time as FAT keeps it (rounded down to 2 s, no nanoseconds), or with
// another tick (exFAT: 10 ms), wherever it compares sizes and times
// (SizeAndTimeOf).
inline constexpr std::int64_t kFatTickNs = 2'000'000'000;
inline constexpr std::int64_t kExfatTickNs = 10'000'000;
void SetCoarseTimesForTest(bool on, std::int64_t tickNs = kFatTickNs);
// Every sync a writer's commit makes goes through sync (null: fsync) with
// the descriptor it syncs: the copy, then the store's folder.
void SetSyncForTest(int (*sync)(int fd));
}  // namespace zarns::dbfs
