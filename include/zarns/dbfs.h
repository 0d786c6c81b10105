// The file store ("dbfs"): a tree of files, each a path and its bytes, kept in
// Berkeley DB databases inside one ".dbfs" file, optionally packed with LZSS
// or bzip2. The library opens "client.dbfs" and, when present, "char.dbfs"
// read-only at start; the write side serves tools that build stores.
//
// Databases of one store, in a private environment whose home is the working
// directory:
//   "config"  hash: "format" -> the format word (u32, little-endian)
//   "file"    B-tree: file key or directory key -> dbfs_record_header + body
//   "path_i"  B-tree, sorted duplicates: parent key -> primary key
//   "time_i"  B-tree, sorted duplicates: the 4 mtime bytes -> primary key
//             (only with format bit 3)
// Keys: '/' then the path's components joined by '/'. '\\' separates like
// '/'; empty and "." components are dropped and ".." removes the previous one.
// A file key has no trailing '/', a directory key ends in '/', the root's
// directory key is "/". Keys hold at most 254 characters.
//
// Results: 0 or a negative code (the table below). A store that met a fatal
// database error answers -3 from then on, until it is closed.
//
// Store names follow the library's path rule: '\\' separates like '/', an
// existing folder or store file is found ignoring ASCII case, and a new store
// keeps its name as given inside the folder found.
//
// Every store is opened through the one descriptor that was checked: a file
// renamed into the store's name later is never the one read or copied.
//
// A store opened for writing is never changed in place. A writer holds an
// flock on the store file for the session's life (a second writer gets
// kDbfsErrBusy) and works on a copy in a private folder of the session
// beside the store, ".zarns-store-XXXXXX" (6 letters or digits; no store can
// have such a name), made 0700, locked and marked inside ("zarns-session"):
// the copy, or the new store, is the file "s" in it. dbfs_close syncs the
// copy and puts it in the store's place: a new store only while the name is
// still free; an existing one by exchanging it with what is at the name
// (renameat2 RENAME_EXCHANGE), while the store file is as the session copied
// it (its size and modification time; where times are coarse, a whole
// number of milliseconds as FAT and exFAT keep them, also its bytes, summed
// as the session copies the file and read again by the close). It looks at
// what came back, and at what holds the name then: a file that took the name
// during the session (or was written over the store in place) is later than
// the session's copy, and one that took it while the name was being given
// back is later still; the latest gets the name and those before it go, as
// the renames alone would have left it (see dbfs_close). On a file system
// without that exchange, or without hard links, the close looks at the name
// and then renames, and a file renamed in between those two steps is
// replaced. The close then removes the session's folder, writes the store's
// stamp "<name>.ok" and syncs the folder. A session that dies or fails
// leaves the store as its last close made it.
//
// Of the library's own processes, one changes what is at a store's name
// only under the lock of the file there, of the file it puts there, and of
// the store's exchange lock, a file of the library's own beside the store
// (".zarns-lock-<name>", made on first use, never removed); a close's
// give-back of an update renamed in during it is the one exception. The
// rule in full stands beside ExchangeLock in files/dbfs_session_folder.h.
//
// What a killed writer leaves is put right by the next writer of the store,
// or by the next read-only open of it when the store file has more than one
// link; a read-only open never waits, and never turns a writer away where
// no session was killed. A writer killed between its close's exchanges
// leaves the store's name at its copy and, in its folder, the file that had
// taken the name: that goes back while the name still leads to the dead
// session's copy as it was synced (known by a second link the folder
// holds), and goes with the folder once a later file has taken the name,
// the copy was written over in place, or the store was removed (the daily
// log says which). A writer never starts a session on a killed session's
// copy: where such a folder is another user's, or one it cannot open, it
// answers kDbfsErrBusy and the daily log names the folder and who can put
// it right. Only folders of this process's user, whose lock is free, are
// touched, and only when they are closed to everyone else or lie in a store
// folder no one else may write.
//
// An updater installs a new store by rename, never by copying over the
// store in place (a game reading the store meanwhile reads a mix of both
// versions without an error):
//   1. write client.dbfs.new (with the writer, say) and fsync it;
//   2. rename client.dbfs.new over client.dbfs;
//   3. fsync the folder;
//   4. remove client.dbfs.new.ok, the stamp the writer made for the new file;
//   5. when the updater runs again after it was killed, it removes the
//      client.dbfs.new and client.dbfs.new.ok of its killed run before it
//      writes them anew (the next writer of a store in that folder removes
//      the session folder a writer killed while making client.dbfs.new left).
//
// Besides those folders, a writer writes beside a store only its stamp
// "<name>.ok" (a file it made itself or one that already holds a stamp) and
// its exchange lock ".zarns-lock-<name>". Nothing else is removed,
// truncated, renamed or written: "<name>.new", "<name>.shadow",
// "__db.<name>" and every other name holding ".dbfs" are stores of their
// own, and a link at any name is never written through. A store file the
// process may not write (its owner made it read-only) is not opened for
// writing: kDbfsErrOpenConfig (root may write any file). New stores get
// Berkeley DB's file mode, 0660 less the process's umask; a rewritten store
// keeps its permission bits (not its owner, nor other hard links: the store
// becomes a file of its own, and one behind a symbolic link a plain file).
//
// An existing store file is looked over page by page before it is opened,
// and again only once it has changed (the stamp "<name>.ok" beside it
// records the file found sound by inode, size and times, and a writer's
// close stamps the store it made); a damaged file is refused with
// kDbfsErrDamaged. A store file name of more than 252 characters leaves no
// room for "<name>.ok": such a store is checked at every open.
//
// Under a file-size limit (RLIMIT_FSIZE) the host must ignore SIGXFSZ to get
// kDbfsErrDisk: the library changes no signal handling, and the signal's
// default action ends the process.
//
// Stores written here are Berkeley DB 5.3 files. Hosts allocate dbfs_store
// themselves: its layout is part of the binary interface of libzarns.so.0,
// and changes only with the soname.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zarns/export.h"
#include "zarns/zfile.h"

ZARNS_API_BEGIN

typedef struct __db_env DB_ENV;
typedef struct __db DB;

// Record flags.
constexpr std::uint32_t kDbfsFile = 1;
constexpr std::uint32_t kDbfsDirectory = 2;
constexpr std::uint32_t kDbfsLzss = 4;
constexpr std::uint32_t kDbfsBzip2 = 8;

// Format word bits, kept per store.
constexpr std::uint32_t kDbfsFormatNoCase = 1;    // names compare ignoring ASCII case
constexpr std::uint32_t kDbfsFormatNoParents = 2; // the writer makes no parent directories
constexpr std::uint32_t kDbfsFormatPack = 4;      // the writer packs bodies
constexpr std::uint32_t kDbfsFormatTimeIndex = 8; // the store keeps "time_i"
constexpr std::uint32_t kDbfsFormatBzip2 = 16;    // pack with bzip2, not LZSS

// Open options (not stored).
constexpr std::uint32_t kDbfsCreate = 1;
constexpr std::uint32_t kDbfsAnyFormat = 2;       // accept a stored format that differs
constexpr std::uint32_t kDbfsReadOnly = 4;
constexpr std::uint32_t kDbfsTransactional = 8;

// Key buffer size of every operation.
constexpr int kDbfsKeyBuffer = 256;
// Largest file a record holds.
constexpr std::uint64_t kDbfsMaxFileSize = 0x80000000u;

// Result codes.
constexpr int kDbfsErrHook = -1;          // a null allocator hook; stat: neither file nor directory
constexpr int kDbfsErrArgument = -2;
constexpr int kDbfsErrFailed = -3;        // the store met DB_RUNRECOVERY (now or before)
// A store name (as given) of 256 characters or more, or a file name longer
// than 250 characters plus the ".dbfs" added (255 in all).
constexpr int kDbfsErrName = -101;
constexpr int kDbfsErrOpenFile = -102;
constexpr int kDbfsErrOpenPathIndex = -103;
constexpr int kDbfsErrOpenTimeIndex = -104;
constexpr int kDbfsErrAssociate = -105;
// The store cannot be opened: no store at the name (and no create, or read
// only), a folder or anything else that is no regular file at the name (a
// FIFO is refused at once, never waited on), an empty file, a missing parent
// folder, a folder the writer cannot write into (a read-only mount too, also
// where a killed writer's update waits there to be put back), a store file
// the process may not write opened for writing (its owner made it
// read-only; the file stays byte for byte), or Berkeley DB refused it.
constexpr int kDbfsErrOpenConfig = -107;
constexpr int kDbfsErrKeyLength = -108;   // the key does not fit the key buffer
constexpr int kDbfsErrAboveRoot = -109;   // ".." above the root
constexpr int kDbfsErrNotFound = -110;    // missing, not a file, or a header read failed
constexpr int kDbfsErrNoDirRecord = -111;
constexpr int kDbfsErrExists = -112;
constexpr int kDbfsErrBadHeader = -113;
constexpr int kDbfsErrTooLarge = -114;
constexpr int kDbfsErrMakeRoot = -117;
constexpr int kDbfsErrRemoveRoot = -118;
constexpr int kDbfsErrPacked = -119;      // range access to a packed record
constexpr int kDbfsErrFormat = -120;      // stored format word differs from the requested one
// Another writer has the store open (or made it meanwhile), another process
// is putting right what a killed writer left at its name, or the store file
// is still linked (or, by a folder this process cannot open, may be) by a
// killed writer's folder that could not be put right (daily log);
// or, from a close, another file took the store's name during the session,
// or the store file was rewritten in place, or removed: that stays, and the
// session's changes are dropped.
constexpr int kDbfsErrBusy = -121;
constexpr int kDbfsErrDamaged = -122;     // the store file is damaged: refused before use (daily log)
constexpr int kDbfsErrEnvCreate = -10001;
constexpr int kDbfsErrCacheSize = -10003;
constexpr int kDbfsErrConfigHandle = -10004;
constexpr int kDbfsErrFileHandle = -10005;
constexpr int kDbfsErrPathHandle = -10006;
constexpr int kDbfsErrEnvOpen = -10007;
constexpr int kDbfsErrTimeHandle = -10009;
constexpr int kDbfsErrCompactFile = -10014;
constexpr int kDbfsErrCompactPath = -10015;
constexpr int kDbfsErrCompactTime = -10016;
constexpr int kDbfsErrNoMemory = -10017;
constexpr int kDbfsErrReadBody = -10018;
constexpr int kDbfsErrCoder = -10019;
constexpr int kDbfsErrNoDecodeMemory = -10020;
constexpr int kDbfsErrDecode = -10021;    // decoding failed or gave another size
constexpr int kDbfsErrNoRangeMemory = -10022;
constexpr int kDbfsErrReadRange = -10023;
constexpr int kDbfsErrPut = -10025;
constexpr int kDbfsErrPutRange = -10026;
constexpr int kDbfsErrPutHeader = -10027;
constexpr int kDbfsErrDelete = -10028;
constexpr int kDbfsErrDirHeader = -10029;
constexpr int kDbfsErrPutDir = -10030;
constexpr int kDbfsErrFileCursor = -10031;
constexpr int kDbfsErrPathCursor = -10032;
constexpr int kDbfsErrTruncate = -10034;
constexpr int kDbfsErrStat = -10035;
// The session's changes could not reach the disk (full disk, file size limit,
// I/O error): from a write, a range write, a close, or an open for writing
// that could not copy the store. The store file stays as its last close made
// it; after a write gave this, the session is lost (the store answers -3 and
// its close discards the session). Creating a store that does not fit: the
// open gives this.
constexpr int kDbfsErrDisk = -10036;

// The 20 bytes at the start of every "file" record (little-endian on disk).
struct ZARNS_API dbfs_record_header {
  std::uint32_t flags;  // kDbfsFile or kDbfsDirectory, plus a coding bit
  std::uint32_t ctime;  // seconds since 1970 UTC, low 32 bits
  std::uint32_t mtime;
  std::uint32_t origSize;
  std::uint32_t storedSize;
};
constexpr int kDbfsHeaderSize = 20;

struct ZARNS_API dbfs_open_params {
  const char* name;      // ".dbfs" is appended when the name lacks it
  std::uint32_t format;  // requested format word; receives the word in use
  std::uint32_t options;
  std::int32_t cacheSize;  // 0 or less: 4 MiB
  std::uint32_t pageSize;  // 0: 2048
};

// One store. Closed (all handles null) until dbfs_open succeeds.
struct ZARNS_API dbfs_store {
  std::atomic<std::int32_t> failed{0};
  std::uint32_t format = 0;
  std::uint32_t options = 0;
  std::atomic<std::int32_t> writeCount{0};  // changes since the last checkpoint
  DB_ENV* env = nullptr;
  DB* file = nullptr;
  DB* pathIndex = nullptr;
  DB* timeIndex = nullptr;
  DB* config = nullptr;
  char name[kDbfsKeyBuffer + 6] = {};  // the store file, as found
  // What Berkeley DB opens: the store file as checked ("/proc/self/fd/N" of
  // fileFd) for a reader, the session's copy for a writer.
  char working[kDbfsKeyBuffer + 48] = {};
  // The store file as it was checked, held open while the store is (a
  // writer's lock on it keeps other writers away); -1 when there was none.
  std::int32_t fileFd = -1;
  // A writer's session: the store's folder, the session's private folder
  // (held locked; -1 when read-only or closed) and its copy of the store.
  std::int32_t folderFd = -1;
  std::int32_t sessionFd = -1;
  std::int32_t copyFd = -1;
  char sessionName[24] = {};
  // The store file as the session copied it: its size, its modification
  // time (seconds, nanoseconds), and where its times are coarse (a whole
  // number of milliseconds, as FAT and exFAT keep them) the sum of its bytes
  // taken while they were copied (else 0); the last word is unused. A close
  // that finds its size or modification time otherwise, or, where they are
  // coarse, its bytes read again summing to another sum, keeps it (an update
  // written over it in place).
  std::int64_t copiedAs[5] = {};
};

// What dbfs_stat fills: the directory bit 0x4000 in mode (0 for a file),
// the file's size and its times.
struct ZARNS_API dbfs_stat_info {
  std::uint32_t mode;
  std::int64_t size;
  std::int64_t atime;
  std::int64_t mtime;
  std::int64_t ctime;
};

// A listing callback: (arg, entry key, entry header); -1 ends the listing.
using dbfs_list_callback = int (*)(void* arg, const char* name, const dbfs_record_header* header);

// Allocation hooks of the store, Berkeley DB, the store's LZSS coder and
// bzip2: the runtime's at load, the host allocator after zfInitGraph. -1 and
// no change when a hook is null.
int dbfs_set_allocator(void* (*mallocHook)(std::size_t), void* (*reallocHook)(void*, std::size_t),
                       void (*freeHook)(void*));

// Keys. Each returns 0, kDbfsErrKeyLength or kDbfsErrAboveRoot.
int dbfs_normalize_path(const char* path, char* key, int capacity);
int dbfs_normalize_dir_path(const char* path, char* key, int capacity);
// Key order of a case-insensitive store: ASCII letters folded, unsigned bytes.
int dbfs_compare_name(const void* a, std::size_t aLength, const void* b, std::size_t bLength);

// Opening for writing (without kDbfsReadOnly) also answers kDbfsErrBusy when
// another writer has the store open or another process holds its file's
// lock (a start putting right what a killed writer left, for a moment),
// kDbfsErrOpenConfig for a store file the
// process may not write (read-only to its owner; root writes any), and
// kDbfsErrDisk when the store cannot be copied for the session (it needs
// room for a second copy beside it).
// kDbfsErrArgument, with the store left as it was, when store still holds an
// open writing session (close it first).
int dbfs_open(dbfs_store* store, dbfs_open_params* params);
int dbfs_open_store(dbfs_store* store, const char* name, std::uint32_t format, std::uint32_t options);
// Closes every handle; a read-only store: always 0. A store opened for
// writing then puts the session's copy, synced to the disk, in its file's
// place. What the close returns, what is then at the store's name, and what
// a host does:
//   0                the session's store, its bytes on the disk (the folder
//                    is synced after; when that sync fails the close still
//                    gives 0 and the daily log names the folder and the
//                    error: a power loss may then still bring the old store
//                    back, whole). A file renamed or copied over it after the
//                    exchange holds the name then, as it would after any
//                    rename. Carry on.
//   kDbfsErrBusy     the latest file that took the name during the session
//                    or the close (an update renamed in, an update written
//                    over the store in place, another writer's new store; of
//                    two renamed in, the second), or nothing when the store
//                    was removed: that is kept, what came before it goes,
//                    and the session's changes are dropped (daily log). Open
//                    again and write again.
//   kDbfsErrBusy,    the session's copy, and the update that took the name
//   give-back failed during the session in the session's folder ("<folder>/s",
//                    named in the daily log): the disk refused to give the
//                    name back. The next open of the store puts the update
//                    back; open again and write again.
//   kDbfsErrDisk     the store as its last close made it: the session's
//                    changes could not reach the disk (kDbfsErrFailed after
//                    a fatal error). Make room, open again, write again.
// Before anything at the name changed, the close may also give
// kDbfsErrBusy when another writer or reader of the store held its
// exchange lock for more than 5 s (each holds it for a moment), and
// kDbfsErrOpenConfig when the lock's file cannot be made or opened (a
// folder or a link at ".zarns-lock-<name>", a store folder that may no
// longer be written): the daily log says which; the store is as its last
// close made it.
int dbfs_close(dbfs_store* store);

// The whole file, decoded, in a block of the malloc hook followed by one zero
// byte that the size does not count (released when data is null).
int dbfs_read_file(dbfs_store* store, const char* path, void** data, std::uint32_t* size);
// Up to *length bytes at offset of an uncoded file; *length receives the count
// and *data a block of it (null at or past the end).
int dbfs_read_range(dbfs_store* store, const char* path, void** data, std::uint32_t* length,
                    std::uint32_t offset);
// Each entry of a directory, in the index's order: 0 (also when the callback
// ended it with -1), kDbfsErrNotFound for a missing directory (or a failed
// read of the index), kDbfsErrNoMemory when Berkeley DB ran out of memory
// part way (the entries so far were reported).
int dbfs_list_dir(dbfs_store* store, const char* path, dbfs_list_callback callback, void* arg);
int dbfs_stat_file(dbfs_store* store, const char* path, dbfs_record_header* header);
int dbfs_stat_dir(dbfs_store* store, const char* path, dbfs_record_header* header);
int dbfs_stat(dbfs_store* store, const char* path, dbfs_stat_info* info);
// Releases a block the store handed out; 0.
int dbfs_free(dbfs_store* store, void* block);

// Write side. Modes of dbfs_write_file: 1 create (-112 when the key exists),
// 2 replace (-110 when it is missing), 3 or 0 either; any other mode is
// kDbfsErrArgument.
int dbfs_write_file(dbfs_store* store, const char* path, const void* data, std::uint32_t length,
                    int mode);
// length bytes at offset into an existing uncoded file (mode 0 or 2).
int dbfs_write_range(dbfs_store* store, const char* path, const void* data, std::uint32_t length,
                     std::uint32_t offset, int mode);
int dbfs_make_dir(dbfs_store* store, const char* path);
int dbfs_remove(dbfs_store* store, const char* path);
int dbfs_remove_tree(dbfs_store* store, const char* path);
int dbfs_truncate(dbfs_store* store);
int dbfs_compact(dbfs_store* store);

// The library's stores (opened by zfInitGraph). Each returns 1 or 0, and 0 at
// once while the stores are not ready. Paths use '/' or '\\'; "data/char/..."
// is read from "char.dbfs" when it is open, everything else from
// "client.dbfs". A path whose key does not fit is not in the stores.
int dbfs_load_zfile(const char* path, void** data, std::uint32_t* size);
int dbfs_read(const char* path, void* buffer, std::uint32_t* length, std::uint32_t offset);
// A view that a store error cuts short says so, and why, in the daily log
// ("file store listing of <path> stopped part way (no memory, error
// -10017)"); the start logs one line for each store it
// refuses ("char.dbfs" refused: the start fails).
int dbfs_view_dir(const char* path, ViewDirCallback fileCallback, ViewDirCallback dirCallback);

ZARNS_API_END
