/*
 * Builds and reads ".pak" archives: a 16-byte header holding a magic value and the root
 * catalogue's size in bytes, then the root catalogue of fixed-size entry records, with each
 * directory's catalogue and each file's bytes laid out after it depth first. fm_pack drives
 * Packer, which reserves a zeroed catalogue, writes every member behind it and then patches the
 * real records back in. fm_unpack either reads loose files (read mode 1, set through fm_ctl) or
 * splits the path into a pack file and an inner path, walks the catalogues with FindEntry and
 * returns the member raw or LZSS-decoded. fm_list_dir and fm_match give directory listings in the
 * same record layout.
 */
#include "zarns/pak.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "files/pak_internal.h"
#include "memmgr.h"
#include "platform/file_io.h"
#include "platform/le_bytes.h"
#include "zarns/lzss.h"

namespace fio = zarns::fio;
namespace le = zarns::le;

namespace {

// Read mode shared by fm_ctl and fm_unpack; only the value 1 selects loose files, and any other
// value reads packs.
std::atomic<int> g_readMode{0};

// Offsets are stored in 32-bit fields, so the archive must stay within this many bytes; Append
// refuses any write past it.
constexpr std::uint64_t kMaxArchive = 0xFFFFFFFFull;
constexpr std::int64_t kMaxMember = 0x7FFFFFFF;  // sizes travel as i32
constexpr size_t kMaxPackPath = 256;             // dir + name limits of the packer
// Longest path component FindEntry compares; longer components are cut to this length before the
// lookup.
constexpr size_t kMaxComponent = 47;

bool IsSep(char c) { return c == '/' || c == '\\'; }

struct Entry {
  std::uint32_t flags, offset, stored, unpacked;
  char name[kPakNameField];
};

// Writes the four fields little-endian at 0, 4, 8 and 12 and the name at kPakNameOffset; the
// memset zeroes whatever lies between them.
void StoreEntry(unsigned char* rec, const Entry& e) {
  std::memset(rec, 0, kPakEntrySize);
  le::Store32(rec, e.flags);
  le::Store32(rec + 4, e.offset);
  le::Store32(rec + 8, e.stored);
  le::Store32(rec + 12, e.unpacked);
  std::memcpy(rec + kPakNameOffset, e.name, kPakNameField);
}

Entry LoadEntry(const unsigned char* rec) {
  Entry e;
  e.flags = le::Load32(rec);
  e.offset = le::Load32(rec + 4);
  e.stored = le::Load32(rec + 8);
  e.unpacked = le::Load32(rec + 12);
  std::memcpy(e.name, rec + kPakNameOffset, kPakNameField);
  e.name[kPakNameField - 1] = 0;  // names from a file may lack their terminator
  return e;
}

// A name fits only if there is room left for its terminator in the name field.
bool FitsName(const std::string& name) { return name.size() < size_t(kPakNameField); }

// ---------------------------------------------------------------- listing

int ListToBlock(const std::vector<fio::DirEntry>& entries, unsigned char** list, int* count) {
  // One record per entry, with only flags, stored size (clamped to 32 bits) and name filled in,
  // while offset and unpacked stay 0. The caller must already have dropped names that fail
  // FitsName, because the whole name plus its terminator is copied.
  auto* block = static_cast<unsigned char*>(MemAllocate(entries.size() * kPakEntrySize));
  if (!block) return 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry e{};
    e.flags = entries[i].isDir ? kPakDirFlag : 0;
    e.stored = std::uint32_t(std::min<std::uint64_t>(entries[i].size, 0xFFFFFFFFu));
    std::memcpy(e.name, entries[i].name.c_str(), entries[i].name.size() + 1);
    StoreEntry(block + i * kPakEntrySize, e);
  }
  // When no list is wanted the block is still built and then freed, so an allocation failure still
  // returns 0 and the count is still reported.
  if (list)
    *list = block;
  else
    MemFree(block);
  if (count) *count = int(entries.size());
  return 1;
}

// ---------------------------------------------------------------- packing

class Packer {
 public:
  // out is the archive being written; skip names the files never to pack
  // into it (the old archive, the temporary file it is written to).
  Packer(fio::TempFile* out, std::vector<std::pair<dev_t, ino_t>> skip) : out_(out), skip_(std::move(skip)) {}
  bool failed() const { return failed_; }
  void Fail() { failed_ = true; }

  // Writes at the archive's end and advances end_. The 4 GiB message and the write-error message
  // are each printed once, however many writes fail.
  bool Append(const void* bytes, size_t n) {
    if (end_ + n > kMaxArchive) {
      if (!tooBig_) std::fprintf(stderr, "Archive would reach 4 GiB, data left out.\n");
      tooBig_ = true;
      failed_ = true;
      return false;
    }
    if (!out_->Write(bytes, n)) {
      WriteFailed();
      return false;
    }
    end_ += n;
    return true;
  }
  // Overwrites bytes already written (the placeholder catalogue or header) without moving end_.
  bool PatchAt(const void* bytes, size_t n, std::uint64_t at) {
    if (out_->WriteAt(bytes, n, at)) return true;
    WriteFailed();
    return false;
  }
  void WriteFailed() {
    if (!writeError_) std::fprintf(stderr, "Failed to write the archive.\n");
    writeError_ = true;
    failed_ = true;
  }

  // fsDir is the real folder, shown the text the messages use; both end in '/'.
  std::uint32_t WriteCatalog(const std::string& fsDir, const std::string& shown) {
    // Returns the catalogue's size in bytes, which the caller stores as the directory entry's
    // stored and unpacked size, or as the header's root size. It returns 0 when the directory
    // cannot be listed or its catalogue cannot be reserved.
    std::vector<fio::DirEntry> listed;
    if (!fio::ListDir(fsDir, listed)) {
      std::fprintf(stderr, "Cannot list directory %s, skipped.\n", shown.c_str());
      failed_ = true;
      return 0;
    }
    std::vector<fio::DirEntry> kept;
    for (auto& e : listed) {
      // Files are matched by device and inode rather than by name, so another name for the same
      // file is caught as well.
      if (!e.isDir && Skipped(e)) continue;  // the archive itself
      if (!FitsName(e.name)) {
        std::fprintf(stderr, "Name too long (43 characters at most), skipped: %s%s\n", shown.c_str(),
                     e.name.c_str());
        failed_ = true;
        continue;
      }
      // Both names are kept. Lookups compare without case and take the first match in catalogue
      // order, so the later entry cannot be reached by name.
      for (const auto& k : kept)
        if (fio::EqualsIgnoreCase(k.name, e.name))
          std::fprintf(stderr, "%s%s differs from %s only in case and cannot be found by name.\n",
                       shown.c_str(), e.name.c_str(), k.name.c_str());
      kept.push_back(std::move(e));
    }

    // A zeroed catalogue is reserved first. Members are then written after it, their offsets
    // becoming known only as each one is appended, and the real records are patched in at the end.
    const size_t bytes = kept.size() * kPakEntrySize;
    std::vector<unsigned char> catalog(bytes, 0);
    const std::uint64_t catalogAt = end_;
    if (!Append(catalog.data(), bytes)) return 0;
    const size_t depth = onPath_.size();
    struct stat self;
    // This directory's identity stays on onPath_ while its subtree is packed and is dropped by the
    // resize below, so OnPath sees exactly the directories above the current one. If stat fails,
    // nothing is pushed.
    if (::stat(fsDir.c_str(), &self) == 0) onPath_.emplace_back(self.st_dev, self.st_ino);
    for (size_t i = 0; i < kept.size(); ++i) {
      const auto& item = kept[i];
      Entry e{};
      e.flags = item.isDir ? kPakDirFlag : 0;
      // Each member starts at the archive's current end; for a directory, this is where its own
      // catalogue will be reserved.
      e.offset = std::uint32_t(end_);
      std::memcpy(e.name, item.name.c_str(), item.name.size() + 1);
      // A skipped directory is still listed and still flagged as a directory, but its stored and
      // unpacked sizes stay 0.
      if (item.isDir) {
        if (OnPath(item)) {
          std::fprintf(stderr, "Directory %s%s leads back into the tree, skipped.\n", shown.c_str(),
                       item.name.c_str());
          failed_ = true;
        } else if (shown.size() + item.name.size() + 1 >= kMaxPackPath) {
          std::fprintf(stderr, "Path too long, skipped: %s%s\n", shown.c_str(), item.name.c_str());
          failed_ = true;
        } else {
          e.stored = e.unpacked = WriteCatalog(fsDir + item.name + '/', shown + item.name + '/');
        }
        std::printf("Generate dir %s\tsize %d\n", shown.c_str(), int(e.stored));
      } else {
        e.stored = CompressFile(&e.flags, fsDir, shown, item.name, &e.unpacked);
        // An empty file prints 100% instead of dividing by zero.
        const long long ratio = e.unpacked < 1 ? 100 : (long long)e.stored * 100 / e.unpacked;
        std::printf("Compressed %s/%s\tsize %d -> %d  (%lld%%)\n", shown.c_str(), item.name.c_str(),
                    int(e.unpacked), int(e.stored), ratio);
      }
      StoreEntry(&catalog[i * kPakEntrySize], e);
    }
    onPath_.resize(depth);
    // The size is returned even if this patch fails; the failure is recorded in failed_ through
    // WriteFailed.
    PatchAt(catalog.data(), bytes, catalogAt);
    std::printf("Catalog %s is done\n", shown.c_str());
    return std::uint32_t(bytes);
  }

 private:
  // Appends one file's bytes and returns how many were stored. It sets *unpacked to the bytes read
  // and adds kPakRawFlag to *flags when they are kept uncompressed; every failure returns 0 and
  // sets failed_.
  std::uint32_t CompressFile(std::uint32_t* flags, const std::string& fsDir, const std::string& shown,
                             const std::string& name, std::uint32_t* unpacked) {
    *unpacked = 0;
    // No '/' follows a file name, so unlike the directory check there is no +1 here.
    if (shown.size() + name.size() >= kMaxPackPath) {
      std::fprintf(stderr, "Path too long, skipped: %s%s\n", shown.c_str(), name.c_str());
      failed_ = true;
      // The entry keeps the file's real size with no stored bytes, so that
      // unpacking it reports an error instead of delivering an empty file.
      const int fd = fio::OpenRegularFile(fsDir + name);
      const std::int64_t n = fio::FileSize(fd);
      fio::CloseFile(fd);
      if (n > 0) *unpacked = std::uint32_t(std::min<std::int64_t>(n, kMaxMember));
      return 0;
    }
    const int in = fio::OpenRegularFile(fsDir + name);
    if (in < 0) {
      std::fprintf(stderr, "Cannot open %s%s, skipped.\n", shown.c_str(), name.c_str());
      failed_ = true;
      return 0;
    }
    const std::int64_t n = fio::FileSize(in);
    // Sizes above kMaxMember cannot travel in the int32 sizes, and a negative size means FileSize
    // failed.
    if (n < 0 || n > kMaxMember) {
      std::fprintf(stderr, "%s%s is 2 GiB or larger, skipped.\n", shown.c_str(), name.c_str());
      fio::CloseFile(in);
      failed_ = true;
      return 0;
    }
    // The encoder gets room for 80% of the input; for a 1000-byte file that is 800 bytes.
    const std::int64_t cap = n * 8 / 10;
    auto* raw = static_cast<unsigned char*>(MemAllocate(size_t(n)));
    auto* coded = static_cast<unsigned char*>(MemAllocate(size_t(cap)));
    std::int64_t got = -1;
    if (raw && coded) got = fio::ReadAt(in, raw, size_t(n), 0);
    fio::CloseFile(in);
    std::uint32_t stored = 0;
    if (got < 0) {
      std::fprintf(stderr, "Cannot read %s%s, skipped.\n", shown.c_str(), name.c_str());
      failed_ = true;
    } else {
      // The entry describes the bytes actually read, even if the file changed.
      *unpacked = std::uint32_t(got);
      // Recomputed from the bytes actually read, so the limit follows got rather than the size
      // measured earlier.
      const int capNow = int(got * 8 / 10);
      int result = 0;
      lzss_coder coder;
      if (lzss_init(&coder, nullptr, nullptr)) {
        result = lzss_encode_stream(&coder, raw, int(got), coded, capNow);
        lzss_release(&coder);
      }
      // A result that is not positive, including the case where lzss_init fails, falls back to raw
      // storage with kPakRawFlag, so fm_unpack copies those bytes as they are.
      if (result > 0) {
        // If Append fails, stored stays 0 while *unpacked keeps the size that was read.
        if (Append(coded, size_t(result))) stored = std::uint32_t(result);
      } else {
        *flags |= kPakRawFlag;
        if (Append(raw, size_t(got))) stored = std::uint32_t(got);
      }
    }
    MemFree(raw);
    MemFree(coded);
    return stored;
  }

  bool Skipped(const fio::DirEntry& e) const {
    return std::find(skip_.begin(), skip_.end(), std::make_pair(e.dev, e.ino)) != skip_.end();
  }

  // A directory already being packed further up (a link back up the tree).
  bool OnPath(const fio::DirEntry& e) const {
    return std::find(onPath_.begin(), onPath_.end(), std::make_pair(e.dev, e.ino)) != onPath_.end();
  }

  fio::TempFile* out_;
  std::vector<std::pair<dev_t, ino_t>> skip_;
  // Bytes written so far with Append, which is also the offset of the next member.
  std::uint64_t end_ = 0;
  // Device and inode of each directory currently being packed, outermost first.
  std::vector<std::pair<dev_t, ino_t>> onPath_;
  // failed_ marks any skipped or failed item; writeError_ and tooBig_ only stop their messages
  // from repeating.
  bool failed_ = false;
  bool writeError_ = false;
  bool tooBig_ = false;
};

// ---------------------------------------------------------------- reading

int OpenPack(const char* path, const char** rest) {
  while (IsSep(*path)) ++path;
  // Tries each prefix that ends before a separator, shortest first. For "data/sub/a.tga" it opens
  // "data.pak", else "data/sub.pak"; the first that opens wins and *rest points just after that
  // separator. A path with no separator opens nothing.
  for (const char* s = path; *s; ++s) {
    if (!IsSep(*s)) continue;
    const std::string prefix(path, s);
    // Keeping the prefix under 252 characters leaves room for ".pak" while the name stays below
    // kMaxPackPath.
    if (prefix.size() >= 252) {
      std::fprintf(stderr, "Bad pack file name, too long (%s).\n", path);
      return -1;
    }
    const int fd = fio::OpenRegularFile(prefix + ".pak");
    if (fd >= 0) {
      *rest = s + 1;
      return fd;
    }
  }
  std::fprintf(stderr, "No specific pack file or path (%s).\n", path);
  return -1;
}

// Resolves rest one component at a time. The header's second word gives the root catalogue's size
// in bytes, and that catalogue starts right after the 16-byte header; each directory hit supplies
// the next catalogue's size (stored) and offset. On success, *found holds the final entry.
bool FindEntry(int fd, const char* rest, Entry* found) {
  unsigned char header[16];
  if (!fio::ReadFullAt(fd, header, sizeof header, 0)) return false;
  std::uint64_t count = le::Load32(header + 4) / kPakEntrySize;
  std::uint64_t at = 16;
  const char* r = rest;
  // Catalogues are read a chunk at a time, entries taken in order; running
  // into the end of the file before a hit is a short read.
  constexpr std::uint64_t kChunk = 1024;
  std::vector<unsigned char> chunk;
  for (;;) {
    const char* end = r;
    while (*end && !IsSep(*end)) ++end;
    // Components are compared without case and cut to kMaxComponent characters.
    const std::string component(r, std::min<size_t>(size_t(end - r), kMaxComponent));
    bool hit = false;
    for (std::uint64_t i = 0; i < count && !hit; i += kChunk) {
      const std::uint64_t n = std::min(kChunk, count - i);
      chunk.resize(size_t(n * kPakEntrySize));
      const std::int64_t got = fio::ReadAt(fd, chunk.data(), chunk.size(), at + i * kPakEntrySize);
      if (got < 0) return false;
      // Only whole records count; a partial record at the end of the file is ignored.
      const std::uint64_t whole = std::uint64_t(got) / kPakEntrySize;
      for (std::uint64_t k = 0; k < whole && !hit; ++k) {
        *found = LoadEntry(&chunk[size_t(k * kPakEntrySize)]);
        hit = fio::EqualsIgnoreCase(found->name, component);
      }
      if (!hit && whole < n) return false;  // the file ended inside the catalogue
    }
    if (!hit) {
      std::fprintf(stderr, "File not found: %s\n", rest);
      return false;
    }
    // The last component may be a file or a directory; only the inner components must be
    // directories.
    if (!*end) return true;
    if (!(found->flags & kPakDirFlag)) {
      std::fprintf(stderr, "Bad path: %s\n", rest);
      return false;
    }
    count = found->stored / kPakEntrySize;
    at = found->offset;
    r = end + 1;
  }
}

// Serves fm_unpack in read mode 1 from the file system instead of packs. A directory yields an
// fm_list_dir listing with flags 1 and a size of count times the record size; a regular file of up
// to kMaxMember bytes yields its contents with flags 0. With out null, only size and flags are
// filled.
int ReadLoose(const char* path, void** out, int* size, std::int32_t* flags) {
  while (IsSep(*path)) ++path;
  const std::string resolved = fio::ResolvePath(path);
  struct stat st;
  if (resolved.empty() || ::stat(resolved.c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    unsigned char* list = nullptr;
    int count = 0;
    if (!fm_list_dir(resolved.c_str(), out ? &list : nullptr, &count)) return 0;
    if (out) *out = list;
    if (size) *size = count * kPakEntrySize;
    if (flags) *flags = 1;
    return 1;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxMember) return 0;
  // Without out, the size comes from stat. With out, the size is taken again from the open file,
  // and that many bytes must be read in full.
  std::int64_t length = st.st_size;
  if (out) {
    const int fd = fio::OpenRegularFile(resolved);
    if (fd < 0) return 0;
    length = fio::FileSize(fd);
    void* block = length >= 0 && length <= kMaxMember ? MemAllocate(size_t(length)) : nullptr;
    const bool ok = block && fio::ReadFullAt(fd, block, size_t(length), 0);
    fio::CloseFile(fd);
    if (!ok) {
      MemFree(block);
      return 0;
    }
    *out = block;
  }
  if (size) *size = int(length);
  if (flags) *flags = 0;
  return 1;
}

// Starts the archive's temporary file. skip gets what the packer must leave
// out when the archive lies inside the tree it packs: the old archive (a
// link's file too) and the temporary file itself, which may have a name.
bool OpenArchive(const char* archive, fio::TempFile* out, std::vector<std::pair<dev_t, ino_t>>* skip) {
  struct stat st;
  // Recorded before the temporary file is opened; if there is no old archive, nothing is added.
  if (::stat(fio::WriteTarget(archive).c_str(), &st) == 0) skip->emplace_back(st.st_dev, st.st_ino);
  if (!out->Open(archive)) return false;
  dev_t dev;
  ino_t ino;
  if (out->Identity(&dev, &ino)) skip->emplace_back(dev, ino);
  return true;
}

}  // namespace

// Wildcard match by dynamic programming over (pattern position, name
// position), in time pattern length x name length and without recursion.
// The rules are those of a walk that tries the rest of the pattern after a
// '*' at each later name position (never at the name's end), where every try
// starts with the test that "." and ".." never match.
int fm_match(const char* pattern, const char* name) {
  // A null pattern or name never matches, and a name that is itself "." or ".." fails before any
  // work is done.
  if (!pattern || !name) return 0;
  const size_t P = std::strlen(pattern), N = std::strlen(name);
  // A try at name position j: the rest of the name is "." or "..".
  auto dots = [&](size_t j) {
    const size_t left = N - j;
    return (left == 1 && name[j] == '.') || (left == 2 && name[j] == '.' && name[j + 1] == '.');
  };
  if (dots(0)) return 0;
  // walk[i][j]: the walk from pattern position i and name position j matches.
  // Rows i + 1 and i + 2 give row i, so three rows suffice.
  std::vector<unsigned char> row0(N + 1), row1(N + 1, 0), row2(N + 1, 0);
  // i runs from P down to 0. Before each pass row1 holds row i + 1 and row2 holds row i + 2; the
  // swaps below rotate them, reusing the oldest as the next row0.
  for (size_t i = P + 1; i-- > 0;) {
    for (size_t j = 0; j <= N; ++j) {
      unsigned char m;
      if (i == P) {
        // With the pattern used up, a match happens only at the name's end.
        m = j == N;
      } else if (pattern[i] == '*') {
        m = 0;  // set in the sweep below
      } else if (j == N) {
        m = 0;
      } else if (pattern[i] == '\\') {
        // A backslash takes the next pattern character literally and consumes two pattern
        // positions, hence row2; a trailing backslash matches nothing.
        m = i + 1 < P && pattern[i + 1] == name[j] && row2[j + 1];
      } else {
        // '?' accepts any single character.
        m = (pattern[i] == '?' || pattern[i] == name[j]) && row1[j + 1];
      }
      row0[j] = m;
    }
    if (i < P && pattern[i] == '*') {
      if (i + 1 == P) {
        // A final '*' matches any rest of the name, the empty rest included.
        std::fill(row0.begin(), row0.end(), 1);
      } else {
        // Any try k in [j, N) of the rest that passes the dots test.
        unsigned char any = 0;
        // A '*' with more pattern after it tries that rest only before the name's end, so it
        // cannot match at N. Sweeping j downwards, row0[j] turns true once some k ≥ j has row1[k]
        // true and a rest of name that is not "." or "..". For example, with "a*b" against "ab",
        // the row for "b" is true at 1, so the '*' row is true at 1 and 0, and 'a' then matches at
        // 0.
        row0[N] = 0;
        for (size_t j = N; j-- > 0;) {
          any |= row1[j] && !dots(j);
          row0[j] = any;
        }
      }
    }
    row2.swap(row1);
    row1.swap(row0);
  }
  // After the last swap, row1 holds row 0.
  return row1[0];
}

// Lists path itself when it names something that exists; otherwise it lists the parent, filtered
// by the last component used as a pattern.
int fm_list_dir(const char* path, unsigned char** list, int* count) {
  const std::string given = path ? path : "";
  std::string work;
  bool cut = false;
  size_t slash = std::string::npos;
  // Empty and one-character paths are used as they are, with "" meaning the current directory.
  if (given.size() < 2) {
    work = given.empty() ? "." : given;
  } else {
    // Paths are cut to 305 characters first.
    work = given.substr(0, 305);
    slash = work.rfind('/');
    if (slash != std::string::npos) {
      const std::string tail = work.substr(slash + 1);
      // A trailing "/" or "/." is dropped, so "textures/" and "textures/." both list "textures".
      // Such a path never becomes a pattern, so if it does not exist the call fails.
      if (tail.empty() || tail == ".") {
        work.resize(slash);
        cut = true;
      }
    }
  }
  std::string_view dir = work, pattern;
  struct stat st;
  if (work.empty() || ::stat(work.c_str(), &st) != 0) {
    if (cut) return 0;
    if (slash != std::string::npos && slash > 0) {
      pattern = dir.substr(slash + 1);
      dir = dir.substr(0, slash);
    } else {
      pattern = work;
      dir = ".";
    }
  }
  std::vector<fio::DirEntry> entries;
  if (!fio::ListDir(std::string(dir), entries)) return 0;
  const std::string patternText(pattern);
  std::vector<fio::DirEntry> kept;
  for (auto& e : entries)
    if (FitsName(e.name) && (pattern.empty() || fm_match(patternText.c_str(), e.name.c_str())))
      kept.push_back(std::move(e));
  return ListToBlock(kept, list, count);
}

// Returns 1 only when nothing was skipped or failed. Skipped items still leave an archive that is
// committed, but the call then returns 0.
int fm_pack(const char* dir, const char* archive) {
  if (!dir || !archive) return 0;
  if (std::strlen(dir) >= 255) {
    std::fprintf(stderr, "Directory name %s is too long.\n", dir);
    return 0;
  }
  std::string shown = dir;
  // Only one trailing '/' is removed before the path is resolved and checked to be a directory;
  // both strings get a single '/' back below.
  if (!shown.empty() && shown.back() == '/') shown.pop_back();
  std::string fsDir = fio::ResolvePath(shown);
  struct stat st;
  if (fsDir.empty() || ::stat(fsDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s is not directory.\n", shown.c_str());
    return 0;
  }
  shown += '/';
  fsDir += '/';
  // The archive is written beside its old self and replaces it only when
  // every byte is down: a pack that fails to write keeps the old archive.
  fio::TempFile out;
  std::vector<std::pair<dev_t, ino_t>> skip;
  if (!OpenArchive(archive, &out, &skip)) {
    std::fprintf(stderr, "Failed to open file to pack directory %s.\n", shown.c_str());
    return 0;
  }
  Packer packer(&out, std::move(skip));
  unsigned char header[16] = {};
  // The header is written zeroed first, so the root catalogue begins at offset 16, where FindEntry
  // looks for it. Once the tree is packed, the header is patched with the magic value and the root
  // catalogue's size.
  if (packer.Append(header, sizeof header)) {
    const std::uint32_t root = packer.WriteCatalog(fsDir, shown);
    le::Store32(header, kPakMagic);
    le::Store32(header + 4, root);
    if (packer.PatchAt(header, sizeof header, 0)) std::printf("Header is written.\n");
  }
  // A write that failed fails the commit too, which keeps the old archive.
  if (!out.Commit()) packer.WriteFailed();
  std::fflush(stdout);
  return packer.failed() ? 0 : 1;
}

int fm_unpack(const char* path, void** out, int* size, std::int32_t* flags) {
  if (!path) return 0;
  // Read mode 1 bypasses packs entirely.
  if (g_readMode.load(std::memory_order_relaxed) == 1) return ReadLoose(path, out, size, flags);
  const char* rest = nullptr;
  const int fd = OpenPack(path, &rest);
  if (fd < 0) return 0;
  Entry e;
  if (!FindEntry(fd, rest, &e)) {
    fio::CloseFile(fd);
    return 0;
  }
  // With out null, only the entry's unpacked size and flags are reported, without checking the
  // stored bytes.
  if (!out) {
    if (size) *size = std::int32_t(e.unpacked);
    if (flags) *flags = std::int32_t(e.flags);
    fio::CloseFile(fd);
    return 1;
  }
  const std::int32_t length = std::int32_t(e.unpacked);
  // Zero sizes are rejected, and so is any unpacked size above INT32_MAX, which turns negative in
  // the cast.
  if (length <= 0) {
    std::fprintf(stderr, "vacant file: %s\n", path);
    fio::CloseFile(fd);
    return 0;
  }
  const std::int64_t fileSize = fio::FileSize(fd);
  // Directory catalogues are stored uncompressed, like raw files, so both are copied straight out
  // using the unpacked size; for a directory, the packer writes the same value as stored and
  // unpacked.
  const bool raw = (e.flags & (kPakDirFlag | kPakRawFlag)) != 0;
  const std::uint64_t span = raw ? std::uint64_t(length) : e.stored;
  // Sizes from the archive are trusted only as far as its bytes reach.
  bool fits = fileSize >= 0 && std::uint64_t(e.offset) + span <= std::uint64_t(fileSize);
  // For a compressed member, the stored range must lie inside the file, and the claimed unpacked
  // size must not exceed what LzssMaxExpansion allows for the stored size; both hold before the
  // output block is allocated.
  if (!raw) fits = fits && e.stored <= std::uint32_t(kMaxMember) && std::uint64_t(length) <= LzssMaxExpansion(e.stored);
  if (!fits) {
    std::fprintf(stderr, "Error occurred when decompress file: %s\n", path);
    fio::CloseFile(fd);
    return 0;
  }
  void* block = MemAllocate(size_t(length));
  if (!block) {
    std::fprintf(stderr, "Can not allocate memory for file: %s\n", path);
    fio::CloseFile(fd);
    return 0;
  }
  bool ok;
  if (raw) {
    ok = fio::ReadFullAt(fd, block, size_t(length), e.offset);
  } else {
    void* stored = MemAllocate(e.stored);
    ok = stored && fio::ReadFullAt(fd, stored, e.stored, e.offset);
    lzss_coder coder;
    if (ok && lzss_init(&coder, nullptr, nullptr)) {
      // The decoder must produce exactly the unpacked size; any other count fails.
      ok = lzss_decode_stream(&coder, stored, int(e.stored), block, length) == length;
      lzss_release(&coder);
    } else {
      ok = false;
    }
    MemFree(stored);
  }
  fio::CloseFile(fd);
  if (!ok) {
    std::fprintf(stderr, "Error occurred when decompress file: %s\n", path);
    MemFree(block);
    return 0;
  }
  *out = block;
  if (size) *size = length;
  if (flags) *flags = std::int32_t(e.flags);
  return 1;
}

// Command 1 sets the read mode to value, and every other command is refused with 0.
int fm_ctl(int command, int value) {
  if (command != 1) return 0;
  g_readMode.store(value, std::memory_order_relaxed);
  return 1;
}
