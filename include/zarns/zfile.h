// Whole-file reads and directory views over the library's file stores.
//
// ZFile holds one whole file in memory: Open reads it from the file stores
// when they are ready and hold the path, else from the plain file system, and
// unwraps "zre" data. Create and Write save a buffer to a plain file; Read
// copies a byte range of a stored file. ZDir lists a directory of the stores.
//
// The "zre" wrapper: the signature "zre\0", a little-endian u32 key word, then
// the payload. When the wrapped data holds at least 28 bytes, its first 20
// payload bytes are stored as five little-endian words XORed with the key word.
// The key travels in the file: this hides data from a casual look, nothing more.
#pragma once
#include <cstdint>

#include "zarns/export.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

// Called by ZDir::ViewDir with the name of one entry.
using ViewDirCallback = void (*)(const char* name);

class ZARNS_API ZFile {
 public:
  ZFile();
  ~ZFile();
  // Copies hold data of their own (never two owners of one block); a copy that
  // cannot get memory is empty.
  ZFile(const ZFile& other);
  ZFile& operator=(const ZFile& other);

  // Releases the data and empties the object.
  void Close();
  // The whole file: from the stores when they deliver the path, else the plain
  // file (an empty plain file does not open). "zre" data of at least 8 bytes
  // is unwrapped. The data is always followed by one zero byte that the size
  // does not count. 1 loaded, 0 failed (the object is then empty).
  int Open(const char* path);
  // A new block of size bytes (not initialised, followed by a zero byte) for
  // the caller to fill through GetBuffer. 0 when it cannot be had or the size
  // does not fit 32 bits; the object is then empty.
  int Create(std::uint64_t size);
  // Saves the data to a plain file. The bytes go to a temporary file in the
  // same folder that then replaces the target, so a failed write leaves the old
  // file as it was. 1 when every byte was written, else 0.
  int Write(const char* path) const;
  // Copies min(length, file size - offset) bytes of the stored file at path to
  // buffer (nothing at or past the end, or without a buffer). Stores only; uses
  // nothing of this object. 1 read, 0 when the stores are not ready, the read
  // failed or the offset is 2^31 or more.
  int Read(const char* path, void* buffer, std::uint64_t length, std::uint64_t offset);

  void* GetBuffer() const { return data_; }
  operator void*() const { return data_; }
  DWORD GetSize() const { return size_; }
  int IsEncrypt() const { return encrypt_; }

 protected:
  // The plain file into a new block (size and allocation set, data pointer not).
  int OpenFromRaw(const char* path);
  // The stores alone: no plain file, no unwrapping.
  int OpenFromPak(const char* path);

 private:
  void* allocation_;
  std::int32_t encrypt_;
  unsigned char* data_;
  std::uint32_t size_;
};

class ZARNS_API ZDir {
 public:
  // Walks a directory of the stores: fileCallback and dirCallback are
  // ViewDirCallback functions passed untyped. Each file's name goes to the
  // first; each directory's to the second, or, when it is null, the walk
  // descends into the directory instead. Entries of "char.dbfs" come before
  // those of "client.dbfs" for the directories they share.
  void ViewDir(const char* path, void* fileCallback, void* dirCallback);
};

ZARNS_API_END
