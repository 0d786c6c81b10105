// Pieces the store's reader, writer and library glue share: the allocation
// hooks, Berkeley DB item set-up, header coding, the key helpers and the
// hooked bzip2 calls.
#pragma once
#include <db.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Marks the store failed when the database asked for recovery; then -3,
// else code.
int Fail(dbfs_store* store, int dbResult, int code);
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

// Opening for writing (dbfs_shadow.cpp). A writer works on a copy of the
// store file beside it and puts it in the file's place at close.
//
// The store's file name: given plus ".dbfs" when it lacks it, found the way
// every path of the library is found. 0 or kDbfsErrName.
int ResolveStoreName(dbfs_store* store, const char* given);
bool IsWriting(const dbfs_store* store);
// The file Berkeley DB opens: the shadow of a writer, else the store file.
const char* WorkingFile(const dbfs_store* store);
// Takes the shadow (kDbfsErrBusy when a live writer holds it), removes what
// dead sessions and creates left, looks the store file over (CheckStoreFile)
// and copies it into the shadow. *fresh: there is no store file yet (then the
// shadow is empty, to be filled with FillShadow). 0, kDbfsErrBusy,
// kDbfsErrOpenConfig (no store and no create, or not a regular file, or a
// link at the shadow's name), kDbfsErrDamaged or kDbfsErrDisk; on failure
// nothing is held.
int BeginShadow(dbfs_store* store, bool* fresh);
// Where a new store is made before it is copied into the shadow (Berkeley
// DB creates files only under names that do not exist yet), named like the
// shadow.
void FreshName(const dbfs_store* store, char* out, std::size_t capacity);
// Copies a file into the shadow: 0 or kDbfsErrDisk.
int FillShadow(dbfs_store* store, const char* source);
// Syncs the shadow, renames it over the store file and syncs the folder (in
// the folder found at open, whatever the working folder is now); the lock is
// let go either way. 0 or kDbfsErrDisk (the store file as it was).
int CommitShadow(dbfs_store* store);
// Removes the shadow and lets its lock go.
void DropShadow(dbfs_store* store);
// A database result that says the disk did not take a write.
bool IsDiskError(int dbResult);

}  // namespace zarns::dbfs
