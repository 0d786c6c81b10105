/*
 * Maps names to 32-bit ids, keeps ".vdf" packs open in the shared pack table, and implements
 * VFile. A VFile either holds a whole file in a NUL-terminated buffer (Load, LoadJpeg) or reads a
 * window of an open handle (Open, Read). A path is tried as a loose file first; otherwise its
 * first component names a pack chain, and the rest is hashed into a member id and looked up in the
 * pack directories. Positions are absolute on the handle: base_ is where the file or member
 * starts, and pos_ - base_ is what Tell reports.
 */
#include "zarns/vfile.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "files/pack_table.h"
#include "files/vfile_names.h"
#include "memmgr.h"
#include "platform/file_io.h"
#include "platform/le_bytes.h"
#include "zarns/memory.h"
#include "zarns/result_codes.h"
#include "zarns/sixbit.h"
#include "zarns/strhash.h"

namespace fio = zarns::fio;

namespace zarns::vdf {

namespace {
// Ids ignore case and treat '/' and '\\' alike, so "Data/A.TXT" and "data\\a.txt" hash the same.
std::uint32_t HashFolded(std::string name) {
  for (char& c : name) c = c == '/' ? '\\' : fio::AsciiLower(c);
  return VString2ID(name.c_str());
}
}  // namespace

std::uint32_t NameToID(std::string_view name) { return HashFolded(std::string(name)); }

// The member id comes from everything after the first '/'; a path without one gives 0.
std::uint32_t MemberNameID(std::string_view path) {
  const size_t slash = path.find('/');
  return slash == std::string_view::npos ? 0 : NameToID(path.substr(slash + 1));
}

// For "maps/town.bin", the name hashed is "maps.vdf" when n is 0 and "maps.vd3" when n is 3, the
// digit replacing the last letter. An empty path or one starting with '/' gives 0, and a path
// without '/' is hashed whole.
std::uint32_t PackNameID(std::string_view path, int n) {
  if (path.empty() || path[0] == '/') return 0;
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return HashFolded(std::string(path));
  std::string name(path.substr(0, slash));
  name += ".vdf";
  if (n > 0) name.back() = char('0' + n);
  return HashFolded(std::move(name));
}

}  // namespace zarns::vdf

namespace {

constexpr size_t kPathBuffer = 260;
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFEull;  // size + 1 must still fit a u32

// False when the formatted path does not fit: a cut name is never opened.
bool FormatPath(char (&path)[kPathBuffer], const char* format, va_list ap) {
  if (!format) return false;
  // vsnprintf returns the full length it needed, so a value at or above the buffer size means the
  // path was cut.
  const int n = std::vsnprintf(path, sizeof path, format, ap);
  return n >= 0 && size_t(n) < sizeof path;
}

PackSlot* FindSlot(std::uint32_t packId) {
  PackSlot* table = PackTable();
  // The scan stops at the first free slot, so it relies on open slots coming first in the table.
  for (int i = 0; i < kPackSlotCount && table[i].handle >= 0; ++i)
    if (table[i].packId == packId) return &table[i];
  return nullptr;
}

const PackDirEntry* FindPackEntry(const PackSlot& slot, std::uint32_t id) {
  // Binary search, so each directory must be sorted by ascending id. The signed 64-bit bounds make
  // an empty directory (hi of -1) end at once.
  std::int64_t lo = 0, hi = std::int64_t(slot.memberCount) - 1;
  while (lo <= hi) {
    const std::int64_t mid = (lo + hi) / 2;
    const PackDirEntry& e = slot.directory[mid];
    if (e.id == id) return &e;
    if (e.id < id)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

// The pack chain: "x.vdf", then "x.vd1" .. "x.vd9" while each is open and
// lacks the member.
bool FindMember(const char* path, PackSlot** slotOut, const PackDirEntry** entryOut) {
  const std::uint32_t member = zarns::vdf::MemberNameID(path);
  // For "maps/town.bin" the order is "maps.vdf", then "maps.vd1" and so on; the first pack of the
  // chain that is not open ends the search.
  for (int n = 0; n <= 9; ++n) {
    PackSlot* slot = FindSlot(zarns::vdf::PackNameID(path, n));
    if (!slot) return false;
    if (const PackDirEntry* e = FindPackEntry(*slot, member)) {
      *slotOut = slot;
      *entryOut = e;
      return true;
    }
  }
  return false;
}

bool MemberFits(const PackSlot& slot, const PackDirEntry& e) {
  const std::int64_t fileSize = fio::FileSize(slot.handle);
  // The member's bytes must lie within the pack file as it is now.
  return fileSize >= 0 && std::uint64_t(e.offset) + e.size <= std::uint64_t(fileSize);
}

// Fills a free slot from a pack whose 12-byte header holds the "PFDV" tag, the member count and
// the directory offset; count 16-byte little-endian entries are read at that offset and converted
// in place. Returns fDAT when the file cannot be opened and fDAH for any bad header or directory,
// and the slot is filled only on success.
DWORD OpenPackSlot(PackSlot& slot, const char* name, std::uint32_t id) {
  const int fd = fio::OpenRegularFile(name);
  if (fd < 0) return fDAT;
  unsigned char header[12];
  if (!fio::ReadFullAt(fd, header, sizeof header, 0) || std::memcmp(header, "PFDV", 4) != 0) {
    fio::CloseFile(fd);
    return fDAH;
  }
  const std::uint32_t count = zarns::le::Load32(header + 4);
  const std::uint32_t dirOffset = zarns::le::Load32(header + 8);
  const std::uint64_t dirBytes = std::uint64_t(count) * sizeof(PackDirEntry);
  const std::int64_t fileSize = fio::FileSize(fd);
  // The directory must lie inside the file before anything is allocated for it.
  if (count > std::uint32_t(INT32_MAX) || fileSize < 0 ||
      std::uint64_t(dirOffset) + dirBytes > std::uint64_t(fileSize)) {
    fio::CloseFile(fd);
    return fDAH;
  }
  auto* dir = static_cast<PackDirEntry*>(CheckedAlloc(std::int64_t(dirBytes)));
  if (!dir || !fio::ReadFullAt(fd, dir, size_t(dirBytes), dirOffset)) {
    CheckedFree(dir);
    fio::CloseFile(fd);
    return fDAH;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&dir[i]);
    dir[i] = PackDirEntry{zarns::le::Load32(raw), zarns::le::Load32(raw + 4), zarns::le::Load32(raw + 8),
                          zarns::le::Load32(raw + 12)};
  }
  slot.handle = fd;
  slot.directory = dir;
  slot.packId = id;
  slot.memberCount = std::int32_t(count);
  return 0;
}

}  // namespace

// A pack already open under the same id is not opened again and reports success; when every slot
// is taken, the result is fDAT.
DWORD VFile::OpenDataFile(const char* name) {
  if (!name) return fDAT;
  const std::uint32_t id = zarns::vdf::NameToID(name);
  if (FindSlot(id)) return 0;
  PackSlot* table = PackTable();
  for (int i = 0; i < kPackSlotCount; ++i)
    if (table[i].handle < 0) return OpenPackSlot(table[i], name, id);
  return fDAT;
}

VFile::VFile() : data_(nullptr), base_(0), handle_(-1), size_(0), dataLen_(0), ownsHandle_(false), pos_(0) {}

VFile::VFile(const VFile& other) : VFile() { CopyFrom(other); }

// Releasing first lets CopyFrom start from an empty object.
VFile& VFile::operator=(const VFile& other) {
  if (this != &other) {
    Close();
    FreeData();
    CopyFrom(other);
  }
  return *this;
}

VFile::~VFile() {
  Close();
  FreeData();
}

// Buffers are copied byte for byte. An owned handle is duplicated with close-on-exec so that each
// copy closes its own, while a borrowed pack handle is copied as a plain number.
void VFile::CopyFrom(const VFile& other) {
  base_ = other.base_;
  size_ = other.size_;
  pos_ = other.pos_;
  if (other.data_) {
    data_ = static_cast<unsigned char*>(CheckedAlloc(other.dataLen_));
    if (data_) {
      std::memcpy(data_, other.data_, other.dataLen_);
      dataLen_ = other.dataLen_;
    }
  }
  if (other.ownsHandle_) {
    handle_ = ::fcntl(other.handle_, F_DUPFD_CLOEXEC, 0);
    ownsHandle_ = handle_ >= 0;
  } else {
    handle_ = other.handle_;
  }
  // A copy that could not get the data, or the file it stands on, has no size.
  if ((other.data_ && !data_) || (!data_ && other.ownsHandle_ && !ownsHandle_)) size_ = 0;
}

void VFile::FreeData() {
  CheckedFree(data_);
  data_ = nullptr;
  dataLen_ = 0;
}

// Only an owned handle is closed; a borrowed pack handle is left alone, since ClosePackSlot closes
// it.
void VFile::DropOwnHandle() {
  if (ownsHandle_) {
    fio::CloseFile(handle_);
    handle_ = -1;
  }
  ownsHandle_ = false;
}

DWORD VFile::LoadFormatted(bool fromPacks, const char* format, va_list ap) {
  char path[kPathBuffer];
  return FormatPath(path, format, ap) ? LoadPath(path, fromPacks) : fOPN;
}

DWORD VFile::Load(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const DWORD result = LoadFormatted(true, format, ap);
  va_end(ap);
  return result;
}

DWORD VFile::LoadJpeg(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const DWORD result = LoadFormatted(false, format, ap);
  va_end(ap);
  return result;
}

// Loose files are read whole, while pack members are stored six-bit encoded and decoded into
// data_. Either way data_ has a NUL after size_ bytes, and size_ stays 0 until the data is
// complete.
DWORD VFile::LoadPath(const char* path, bool fromPacks) {
  const int fd = fio::OpenRegularFile(path);
  if (fd >= 0) {
    DropOwnHandle();
    FreeData();
    base_ = 0;
    const std::int64_t fileSize = fio::FileSize(fd);
    size_ = 0;  // no size without data
    // kMaxFileSize leaves room for the terminator in the 32-bit dataLen_.
    if (fileSize < 0 || std::uint64_t(fileSize) > kMaxFileSize) {
      fio::CloseFile(fd);
      return fRED;
    }
    data_ = static_cast<unsigned char*>(CheckedAlloc(fileSize + 1));
    if (!data_) {
      fio::CloseFile(fd);
      return mNEW;
    }
    dataLen_ = std::uint32_t(fileSize) + 1;
    const bool ok = fio::ReadFullAt(fd, data_, size_t(fileSize), 0);
    fio::CloseFile(fd);
    if (!ok) {
      FreeData();
      return fRED;
    }
    size_ = std::uint32_t(fileSize);
    data_[size_] = 0;
    return 0;
  }
  if (!fromPacks) return fOPN;

  PackSlot* slot;
  const PackDirEntry* e;
  if (!FindMember(path, &slot, &e)) return fOPN;
  DropOwnHandle();
  FreeData();
  base_ = e->offset;
  size_ = 0;  // set once the data is there
  // pos_ is placed at the member's end before the checks, and stays there even when they fail.
  pos_ = std::int64_t(e->offset) + e->size;
  if (!MemberFits(*slot, *e) || e->size > kMaxFileSize) return fRED;
  auto* stored = static_cast<char*>(MemAllocate(e->size));
  if (!stored) return mNEW;
  if (!fio::ReadFullAt(slot->handle, stored, e->size, e->offset)) {
    MemFree(stored);
    return fRED;
  }
  // Decode6BitInto turns, for example, 7 stored characters into 5 bytes.
  const size_t decoded = SixBitDecodedLength(e->size);
  data_ = static_cast<unsigned char*>(CheckedAlloc(std::int64_t(decoded) + 1));
  if (!data_) {
    MemFree(stored);
    return mNEW;
  }
  Decode6BitInto(stored, e->size, data_);
  MemFree(stored);
  data_[decoded] = 0;
  dataLen_ = std::uint32_t(decoded + 1);
  size_ = std::uint32_t(decoded);
  return 0;
}

DWORD VFile::Open(const char* path) {
  const DWORD result = OpenPath(path);
  if (result != 0) {
    // A failed open leaves nothing positioned and no size.
    DropOwnHandle();
    handle_ = -1;
    base_ = 0;
    pos_ = 0;
    size_ = 0;
  }
  return result;
}

DWORD VFile::OpenPath(const char* path) {
  if (!path) return fOPN;
  const int fd = fio::OpenRegularFile(path);
  if (fd >= 0) {
    const std::int64_t fileSize = fio::FileSize(fd);
    // size_ is 32-bit, so larger files are refused.
    if (fileSize < 0 || std::uint64_t(fileSize) > 0xFFFFFFFFull) {
      fio::CloseFile(fd);
      return fOPN;  // a size this object cannot describe
    }
    DropOwnHandle();
    handle_ = fd;
    ownsHandle_ = true;
    base_ = 0;
    size_ = std::uint32_t(fileSize);
    pos_ = 0;
    return 0;
  }
  PackSlot* slot;
  const PackDirEntry* e;
  if (!FindMember(path, &slot, &e)) return fOPN;
  if (!MemberFits(*slot, *e)) return fRED;
  DropOwnHandle();
  // The member is read through the pack's handle without owning it, and base_ and pos_ start at
  // its offset.
  handle_ = slot->handle;
  base_ = e->offset;
  size_ = e->size;
  pos_ = e->offset;
  return 0;
}

namespace {

// Reads n bytes (nothing when n <= 0) at pos on handle and moves pos past them.
DWORD ReadOn(int handle, std::int64_t& pos, void* buffer, std::int64_t n, int* got) {
  if (n <= 0) return 0;
  if (handle < 0 || !buffer) return fRED;
  // pos and got follow r, so a short read advances only as far as it actually got.
  const std::int64_t r = fio::ReadAt(handle, buffer, size_t(n), std::uint64_t(pos));
  if (r < 0) return fRED;
  pos += r;
  if (got) *got = int(r);
  return 0;
}

}  // namespace

// position counts from the member's start, and count is clamped to what is left: with size 100,
// position 90 and count 20, 10 bytes are read. A position at or past the end reads nothing but
// still moves pos_.
DWORD VFile::Read(void* buffer, int count, int position, int* got) {
  if (got) *got = 0;
  if (position < 0) return fRED;
  pos_ = std::int64_t(base_) + position;
  return ReadOn(handle_, pos_, buffer, std::min<std::int64_t>(count, std::int64_t(size_) - position), got);
}

// Reads on from pos_. count is clamped to what remains of the file only when got is given;
// otherwise it is passed as is.
DWORD VFile::Read(void* buffer, int count, int* got) {
  std::int64_t n = count;
  if (got) {
    *got = 0;
    n = std::min<std::int64_t>(n, std::int64_t(base_) + size_ - pos_);
  }
  return ReadOn(handle_, pos_, buffer, n, got);
}

DWORD VFile::Tell() const { return DWORD(pos_ - base_); }

void VFile::Skip(int distance) {
  // A move that would put the absolute position below zero is ignored.
  if (pos_ + distance >= 0) pos_ += distance;
}

bool VFile::IsEnd() const { return DWORD(pos_ - base_) >= size_; }

// data_ and size_ are left as they are; the buffer is freed only through FreeData, which the
// loads, the assignment and the destructor call.
void VFile::Close() {
  DropOwnHandle();
  handle_ = -1;
  base_ = 0;
  pos_ = 0;
}
