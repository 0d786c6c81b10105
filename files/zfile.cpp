// ZFile: one whole file in memory, from the file stores or the plain file
// system, with "zre" data unwrapped; ZDir: the stores' directory view.
#include "zarns/zfile.h"

#include <cstring>

#include "memmgr.h"
#include "platform/file_io.h"
#include "platform/le_bytes.h"
#include "zarns/dbfs.h"

namespace fio = zarns::fio;

namespace {

// The four-byte "zre" tag followed by a 32-bit little-endian key; Open moves data_ past these 8
// bytes.
constexpr std::uint32_t kZreHeader = 8;
constexpr std::uint32_t kZreScrambled = 28;  // header + the five scrambled words
// The size field is 32 bits and the block holds one more byte.
constexpr std::uint64_t kMaxSize = 0xFFFFFFFEull;

// The full 8-byte header is required, so a 4 to 7 byte file starting with the tag is kept as plain
// data rather than trimmed to a wrapped size.
bool IsZre(const unsigned char* data, std::uint32_t size) {
  return size >= kZreHeader && std::memcmp(data, "zre\0", 4) == 0;
}

}  // namespace

ZFile::ZFile() : allocation_(nullptr), encrypt_(0), data_(nullptr), size_(0) {}

ZFile::~ZFile() { Close(); }

ZFile::ZFile(const ZFile& other) : ZFile() { *this = other; }

// Copies the whole block, including any zre header before data_, so data_ keeps its offset in the
// copy. For example, a 40-byte zre file gives offset 8, size_ 32 and 41 bytes copied. A failed
// allocation leaves this object closed.
ZFile& ZFile::operator=(const ZFile& other) {
  if (this == &other) return *this;
  Close();
  if (!other.allocation_) return *this;
  // The block: any header before the data, the data and its zero byte.
  const std::size_t offset = std::size_t(other.data_ - static_cast<unsigned char*>(other.allocation_));
  const std::size_t bytes = offset + other.size_ + 1;
  allocation_ = MemAllocate(bytes);
  if (!allocation_) return *this;
  std::memcpy(allocation_, other.allocation_, bytes);
  data_ = static_cast<unsigned char*>(allocation_) + offset;
  size_ = other.size_;
  encrypt_ = other.encrypt_;
  return *this;
}

void ZFile::Close() {
  MemFree(allocation_);
  allocation_ = nullptr;
  encrypt_ = 0;
  data_ = nullptr;
  size_ = 0;
}

// Tries the stores first, then the plain file system. It returns 1 with data_ at the block start,
// or 8 bytes past it for zre data.
int ZFile::Open(const char* path) {
  Close();
  if (!path) return 0;
  if (!dbfs_load_zfile(path, &allocation_, &size_) && !OpenFromRaw(path)) return 0;
  data_ = static_cast<unsigned char*>(allocation_);
  if (!IsZre(data_, size_)) return 1;
  // Only a file of at least 28 bytes gets the words at 8, 12, 16, 20 and 24 XORed with the key. A
  // shorter zre file is still trimmed and marked, with its bytes left as they are.
  if (size_ >= kZreScrambled) {
    const std::uint32_t key = zarns::le::Load32(data_ + 4);
    for (std::uint32_t at = kZreHeader; at < kZreScrambled; at += 4)
      zarns::le::Store32(data_ + at, zarns::le::Load32(data_ + at) ^ key);
  }
  // IsZre guaranteed at least 8 bytes, so this cannot wrap.
  size_ -= kZreHeader;
  data_ += kZreHeader;
  encrypt_ = 1;
  return 1;
}

// Empty files and files over kMaxSize are refused. The extra byte after the data is set to zero.
int ZFile::OpenFromRaw(const char* path) {
  Close();
  if (!path) return 0;
  const int fd = fio::OpenRegularFile(path);
  if (fd < 0) return 0;
  const std::int64_t size = fio::FileSize(fd);
  if (size <= 0 || std::uint64_t(size) > kMaxSize) {
    fio::CloseFile(fd);
    return 0;
  }
  auto* block = static_cast<unsigned char*>(MemAllocate(std::size_t(size) + 1));
  if (!block) {
    fio::CloseFile(fd);
    return 0;
  }
  const bool ok = fio::ReadFullAt(fd, block, std::size_t(size), 0);
  fio::CloseFile(fd);
  if (!ok) {
    MemFree(block);
    return 0;
  }
  block[size] = 0;
  allocation_ = block;
  size_ = std::uint32_t(size);
  return 1;
}

int ZFile::OpenFromPak(const char* path) {
  Close();
  return path ? dbfs_load_zfile(path, &allocation_, &size_) : 0;
}

// Capping at kMaxSize keeps size + 1 within 32 bits.
int ZFile::Create(std::uint64_t size) {
  Close();
  if (size > kMaxSize) return 0;
  auto* block = static_cast<unsigned char*>(MemAllocate(std::size_t(size) + 1));
  if (!block) return 0;
  block[size] = 0;
  allocation_ = data_ = block;
  size_ = std::uint32_t(size);
  return 1;
}

// Writes only the bytes after any zre header, so a zre file written back comes out unwrapped and
// unscrambled.
int ZFile::Write(const char* path) const {
  if (!path) return 0;
  return fio::ReplaceFileContents(path, data_, size_) ? 1 : 0;
}

// Lengths above 32 bits are clamped to 0xFFFFFFFF, and offsets at or past kDbfsMaxFileSize are
// refused before they are narrowed.
int ZFile::Read(const char* path, void* buffer, std::uint64_t length, std::uint64_t offset) {
  if (!path || offset >= kDbfsMaxFileSize) return 0;
  std::uint32_t wanted = length > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(length);
  return dbfs_read(path, buffer, &wanted, std::uint32_t(offset));
}

// Both pointers are cast to ViewDirCallback, so the caller must pass functions of that type.
void ZDir::ViewDir(const char* path, void* fileCallback, void* dirCallback) {
  dbfs_view_dir(path, reinterpret_cast<ViewDirCallback>(fileCallback),
                reinterpret_cast<ViewDirCallback>(dirCallback));
}
