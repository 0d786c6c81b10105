// One file for the engine: a loose file of the file system or a member of a
// ".vdf" pack. Packs are opened once with OpenDataFile (at most 32) and stay
// open until the library unloads.
//
// ".vdf": "PFDV", u32 member count, u32 directory offset; the directory holds
// 16-byte entries {id, offset, stored size, reserved} sorted by id. A pack's id
// is VString2ID of its name lowercased (ASCII) with '/' as '\\'; a member's id
// is the same of the path after its first '/'. Members are stored in the 6-bit
// text coding (zarns/sixbit.h): Load undoes it, Open/Read give stored bytes.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "zarns/export.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

class ZARNS_API VFile {
 public:
  // 0 (also when the name is open already), fDAT (cannot open, all slots in
  // use) or fDAH (bad header, or a directory that does not fit the file).
  static DWORD OpenDataFile(const char* name);

  VFile();
  // Copies are deep: own data and an own handle of their own; a pack's handle
  // is shared and never closed by a member.
  VFile(const VFile& other);
  VFile& operator=(const VFile& other);
  virtual ~VFile();

  // The whole file: the loose file when it exists, else the pack member,
  // decoded. 0, fOPN (not found, or the formatted path does not fit 259
  // characters), fRED (cannot read, or a member that runs past its pack) or
  // mNEW. The data is size + 1 bytes, zero-terminated.
  DWORD Load(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A loose file only, as stored.
  DWORD LoadJpeg(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Positions the object on a loose file or a member for Read. 0, fOPN, or fRED
  // for a member that runs past its pack.
  DWORD Open(const char* path);

  // Reads at a position relative to the file or member, at most to its end.
  // A count <= 0 reads nothing; a negative position is fRED.
  DWORD Read(void* buffer, int count, int position, int* got);
  // Reads at the current position. With got, at most to the end of the file or
  // member; without got the count is used as given (it may run on into the
  // pack's following bytes).
  DWORD Read(void* buffer, int count, int* got);
  DWORD Tell() const;
  // Moves the position; a move below the file's start is ignored.
  void Skip(int distance);
  bool IsEnd() const;
  // Ends positioning: an own handle is closed, a pack's is left to the pack.
  // The data stays.
  void Close();

  void* GetPtr() const { return data_; }
  operator void*() const { return data_; }
  // No bound check; null when nothing is loaded.
  void* GetPtr(int offset) const { return data_ ? data_ + offset : nullptr; }
  DWORD GetSize() const { return size_; }

 private:
  DWORD LoadFormatted(bool fromPacks, const char* format, va_list ap);
  DWORD LoadPath(const char* path, bool fromPacks);
  DWORD OpenPath(const char* path);
  void FreeData();
  void DropOwnHandle();
  void CopyFrom(const VFile& other);

  unsigned char* data_;
  std::uint32_t base_;
  int handle_;
  std::uint32_t size_;
  std::uint32_t dataLen_;  // bytes of data_, registered for all of them
  bool ownsHandle_;        // explicit: never inferred from base_
  std::int64_t pos_;       // this object's own file position
};

ZARNS_API_END
