// The animation packer: FramePacker writes frame records (raw, packed Zarn,
// palette, raw colour-only) cropped to each picture's visible area and the
// header last; PackedTga, ChangeBitmap and ChangeTGA drive it.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/pixel565.h"
#include "media/animation_format.h"
#include "media/frame_packer.h"
#include "media/tga_encoder.h"
#include "memmgr/memmgr.h"
#include "platform/file_io.h"
#include "zarns/alphabitmap.h"
#include "zarns/anim_pack.h"
#include "zarns/bitmap.h"
#include "zarns/dirwalk.h"
#include "zarns/vfile.h"
#include "zarns/zimg.h"

namespace an = zarns::anim;
namespace fio = zarns::fio;
using zarns::le::Store16;
using zarns::le::Store32;

namespace {

constexpr char kExtension[] = ".zarns";
constexpr char kHeaderCopy[] = ".hi";
constexpr int kCountsAt120 = 120;

std::atomic<void (*)(PackStep)> g_stepHook{nullptr};

void Reached(PackStep step) {
  if (auto hook = g_stepHook.load(std::memory_order_relaxed)) hook(step);
}

bool EndsWithIgnoreCase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && fio::EqualsIgnoreCase(s.substr(s.size() - tail.size()), tail);
}

// A block of the host allocator for one frame's bytes.
class FrameBytes {
 public:
  explicit FrameBytes(std::uint64_t n)
      : data_(n <= SIZE_MAX ? static_cast<std::uint8_t*>(MemAllocate(std::size_t(n))) : nullptr),
        size_(std::size_t(n)) {}
  ~FrameBytes() { MemFree(data_); }
  FrameBytes(const FrameBytes&) = delete;
  FrameBytes& operator=(const FrameBytes&) = delete;
  std::uint8_t* get() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

// The whole file at path as an alpha bitmap (LoadTGA's flag 1).
bool ReadTga(const char* path, VAlphaBitmap* out) {
  if (!path) return false;
  VFile file;
  if (file.Load("%s", path) != 0) return false;
  return out->LoadTGA(file.GetPtr(), std::size_t(file.GetSize()), 1) == 0 && out->GetAlphaBmpStruct();
}

// The smallest rectangle of non-zero levels; w and h 0 (at the picture's
// far corner) for a picture without any.
an::FrameRecord ValidArea(VAlphaBitmap& picture) {
  int left = 0, top = 0, right = 0, bottom = 0;
  picture.DefineValidArea(&left, &top, &right, &bottom);
  an::FrameRecord r;
  r.x = std::uint16_t(left);
  r.y = std::uint16_t(top);
  r.w = std::uint16_t(std::max(0, right - left + 1));
  r.h = std::uint16_t(std::max(0, bottom - top + 1));
  return r;
}

// The header copy of the animation being replaced. It goes aside before the
// new animation takes the old one's place, so that a pack ended at any point
// leaves the old pair, the old animation without a copy, the new animation
// without a copy, or the new pair, never a copy of another animation. Aside
// means renamed, in its folder, to a saver's temporary name under the flock
// a live saver holds: putting it back is a rename (nothing a full disk can
// refuse; mode and inode kept). One that a killed pack left aside is not put
// back: the next save into that folder removes it as a dead saver's file,
// and the old animation stays without a copy until it is packed again.
class AsideCopy {
 public:
  AsideCopy() = default;
  ~AsideCopy() {
    if (!aside_.empty()) PutBack();
    if (fd_ >= 0) ::close(fd_);
    if (folder_ >= 0) ::close(folder_);
  }
  AsideCopy(const AsideCopy&) = delete;
  AsideCopy& operator=(const AsideCopy&) = delete;

  // Sets aside the file a new copy at path would replace. True when it is
  // aside or was never there; false when it cannot be moved.
  bool Take(const std::string& path) { return TakeFile(fio::WriteTarget(path), false); }
  // Sets aside the file at path only when it is a header copy: a regular
  // file of the header's size that starts with its magic. Any other file
  // there (a link, a folder, a file of other bytes, one that cannot be read
  // to tell) stays, and gives true as nothing to set aside.
  bool TakeHeaderCopy(const std::string& path) {
    const std::string target = fio::WriteTarget(path);
    struct stat named;
    if (::lstat(target.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return true;
    return TakeFile(target, true);
  }
  // Renames the copy set aside back to its name.
  void PutBack() {
    if (!aside_.empty()) (void)::renameat(folder_, aside_.c_str(), folder_, base_.c_str());
    aside_.clear();
  }
  // Removes the copy set aside: its animation is gone.
  void Drop() {
    if (!aside_.empty()) (void)::unlinkat(folder_, aside_.c_str(), 0);
    aside_.clear();
  }

 private:
  bool TakeFile(const std::string& target, bool onlyHeaderCopy) {
    char real[PATH_MAX];
    if (!::realpath(target.c_str(), real)) return errno == ENOENT;
    const std::string full(real);
    const std::size_t slash = full.rfind('/');
    const std::string folder = slash == 0 ? "/" : full.substr(0, slash);
    base_ = full.substr(slash + 1);
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return false;
    fd_ = ::openat(folder_, base_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return errno == ENOENT || onlyHeaderCopy;
    struct stat held;
    if (::fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode)) return onlyHeaderCopy;
    if (onlyHeaderCopy && !IsHeaderCopy(held)) return true;
    // Locked before it has the temporary name, so no other saver's cleanup
    // takes it for a dead one's (a lock held elsewhere keeps it as well).
    (void)::flock(fd_, LOCK_EX | LOCK_NB);
    for (int attempt = 0; attempt < 100 && aside_.empty(); ++attempt) {
      std::string name = AsideName();
      if (MoveNoReplace(base_, name))
        aside_ = std::move(name);
      else if (errno != EEXIST)
        return errno == ENOENT;
    }
    if (aside_.empty()) return false;
    // The name may have changed hands since the open: only the file that
    // was looked at stays aside.
    struct stat moved;
    if (::fstatat(folder_, aside_.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_dev != held.st_dev ||
        moved.st_ino != held.st_ino) {
      PutBack();
      return false;
    }
    return true;
  }
  // The open file is the header's size and starts with its magic.
  bool IsHeaderCopy(const struct stat& held) const {
    std::uint8_t magic[4];
    return held.st_size == off_t(an::kHeaderSize) && fio::ReadFullAt(fd_, magic, sizeof magic, an::kAtMagic) &&
           zarns::le::Load32(magic) == an::kMagic;
  }
  // A saver's temporary name, ".zarns-<pid>-<n>.tmp" (its own counter: a
  // name taken already is skipped).
  static std::string AsideName() {
    static std::atomic<unsigned> counter{0};
    return ".zarns-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
  }
  // Renames from to a name nothing has; where the file system cannot rename
  // so, a link and an unlink do it.
  bool MoveNoReplace(const std::string& from, const std::string& to) const {
    if (::renameat2(folder_, from.c_str(), folder_, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::linkat(folder_, from.c_str(), folder_, to.c_str(), 0) != 0) return false;
    if (::unlinkat(folder_, from.c_str(), 0) == 0) return true;
    const int e = errno;
    (void)::unlinkat(folder_, to.c_str(), 0);
    errno = e;
    return false;
  }

  int folder_ = -1;
  int fd_ = -1;  // the copy, held under an flock while aside
  std::string base_;
  std::string aside_;  // its temporary name; empty while not aside
};

// Palette colours are drawn weighted by their level (an 8-bit alpha bitmap
// moves the destination toward the straight colour), while the pictures
// read here hold colours already premultiplied by it: each pixel goes back
// to its straight colour in place, so a palette frame draws as the raw
// frame does.
void StraightenColours(VAlphaBitmap* area) {
  for (int y = 0; y < area->GetH(); ++y) {
    VPixel* row = (*area)[y];
    const BYTE* levels = area->ChannelLine(y);
    for (int x = 0; x < area->GetW(); ++x)
      row[x] = VPixel::FromRaw(zarns::px::UnscaleByLevel(row[x], zarns::px::ClampLevel(levels[x])));
  }
}

}  // namespace

int FramePacker::Open(const char* path, const char* ext) {
  width_ = height_ = count_ = 0;
  rawTotal_ = packedTotal_ = 0;
  Close();
  if (!path || !*path || !ext) return 0;
  path_ = fio::AbsolutePath(path);
  if (path_.empty()) return 0;
  outputPath_ = EndsWithIgnoreCase(path_, ext) ? path_ : path_ + ext;
  if (!out_.Open(outputPath_)) return 0;
  const std::uint8_t zeros[an::kHeaderSize] = {};
  if (!Append(zeros, sizeof zeros)) {
    Close();
    return 0;
  }
  return 1;
}

void FramePacker::Close() { out_.Discard(); }

bool FramePacker::Append(const void* bytes, std::size_t n) {
  if (!out_.Write(bytes, n)) return false;
  Reached(PackStep::kWritten);
  return true;
}

int FramePacker::AppendFrame(const void* bytes, std::size_t n) {
  if (!Append(bytes, n)) return 0;
  ++count_;
  return 1;
}

// A picture with nothing visible still takes a frame: its record alone.
int FramePacker::AppendEmptyFrame(const an::FrameRecord& r) {
  std::uint8_t record[an::kRecordSize];
  an::WriteRecord(record, r);
  return AppendFrame(record, sizeof record);
}

int FramePacker::WriteHeader(int dirs, int basicX, int basicY, int playRate, int retrorse, DWORD keyFrame,
                             bool withCopy) {
  if (!out_.IsOpen()) return 0;
  int key = std::int32_t(keyFrame);
  if (key < 0) key = std::max(0, dirs > 0 ? count_ / dirs - 1 : 0);

  std::uint8_t h[an::kHeaderSize] = {};
  Store32(h + an::kAtMagic, an::kMagic);
  Store16(h + an::kAtHeaderSize, std::uint16_t(an::kHeaderSize));
  Store16(h + an::kAtEncryptMode, std::uint16_t(encryptMode_));
  Store16(h + an::kAtPackMode, std::uint16_t(packMode_));
  Store16(h + an::kAtFormat, std::uint16_t(format_));
  Store16(h + an::kAtBasicX, std::uint16_t(basicX));
  Store16(h + an::kAtBasicY, std::uint16_t(basicY));
  Store16(h + an::kAtPlayRate, std::uint16_t(playRate));
  Store16(h + an::kAtDirs, std::uint16_t(dirs));
  Store16(h + an::kAt120, kCountsAt120);
  Store16(h + an::kAtKeyFrame, std::uint16_t(key));
  Store16(h + an::kAtFrames, std::uint16_t(count_));
  Store16(h + an::kAtWidth, std::uint16_t(width_));
  Store16(h + an::kAtHeight, std::uint16_t(height_));
  Store32(h + an::kAtRetrorse, std::uint32_t(retrorse));

  // Both files are whole before either replaces anything: a disk that
  // fills up costs neither old file.
  out_.WriteAt(h, sizeof h, 0);
  width_ = height_ = count_ = 0;
  // The copy's name beside the animation is walk.hi for walk and walk.zarns
  // alike; a path given with the extension gets no copy.
  const bool withExtension = EndsWithIgnoreCase(path_, kExtension);
  const bool copied = withCopy && !withExtension;
  const std::string copyPath = path_.substr(0, path_.size() - (withExtension ? sizeof kExtension - 1 : 0)) + kHeaderCopy;
  fio::TempFile copy;
  if (!out_.Finish() || (copied && !(copy.Open(copyPath) && copy.Write(h, sizeof h) && copy.Finish()))) {
    out_.Discard();
    return 0;
  }
  Reached(PackStep::kFinished);
  // An old copy goes aside also when no new one comes: left beside the new
  // animation it would describe another. Without a new copy only a header
  // copy goes; any other file of that name is someone else's.
  AsideCopy old;
  if (!(copied ? old.Take(copyPath) : old.TakeHeaderCopy(copyPath))) {
    out_.Discard();
    return 0;
  }
  Reached(PackStep::kCopyRemoved);
  if (!out_.Commit()) {
    old.PutBack();
    return 0;
  }
  Reached(PackStep::kAnimation);
  // Only a rename that fails now, after everything was written, leaves the
  // new animation without its copy.
  const bool placed = !copied || copy.Commit();
  old.Drop();
  return placed ? 1 : 0;
}

int FramePacker::AddTgaFrame(const char* path) {
  VAlphaBitmap picture;
  if (!ReadTga(path, &picture)) return 0;
  width_ = picture.GetW();
  height_ = picture.GetH();
  const an::FrameRecord r = ValidArea(picture);
  format_ = an::kFormatAlpha;

  const std::size_t w = r.w, h = r.h;
  FrameBytes bytes(an::kRecordSize + 3 * std::uint64_t(w) * h);
  if (!bytes.get()) return 0;
  an::WriteRecord(bytes.get(), r);
  std::uint8_t* pixels = bytes.get() + an::kRecordSize;
  std::uint8_t* levels = pixels + 2 * w * h;
  for (std::size_t row = 0; row < h; ++row) {
    const VPixel* from = picture[int(r.y + row)] + r.x;
    for (std::size_t col = 0; col < w; ++col) Store16(pixels + 2 * (w * row + col), from[col]);
    std::memcpy(levels + w * row, picture.ChannelLine(int(r.y + row)) + r.x, w);
  }
  return AppendFrame(bytes.get(), bytes.size());
}

int FramePacker::AddZarnFrame(const char* path, DWORD quality) {
  VAlphaBitmap picture;
  if (!ReadTga(path, &picture)) return 0;
  width_ = picture.GetW();
  height_ = picture.GetH();
  an::FrameRecord r = ValidArea(picture);
  if (r.w == 0 || r.h == 0) return AppendEmptyFrame(r);
  VAlphaBitmap area;
  if (area.Create(picture, r.x, r.y, r.w, r.h) != 0) return 0;
  format_ = an::kFormatAlpha;

  // The visible area as the TGA bytes the saver writes, then packed.
  std::uint8_t* tga = nullptr;
  std::size_t tgaSize = 0;
  if (zarns::tga::EncodeAlphaBitmap(area, &tga, &tgaSize) != 0) return 0;
  ZImg image;
  const int read = tgaSize <= UINT32_MAX ? image.ReadTgaMem(tga, DWORD(tgaSize), false) : 0;
  std::free(tga);
  if (!read) return 0;
  rawTotal_ += tgaSize;

  // Room for a packed image larger than its TGA (a JPEG's own headers take
  // hundreds of bytes); the packed size stays bounded by the record's u32.
  const std::uint64_t room = std::min<std::uint64_t>(std::max<std::uint64_t>(2 * std::uint64_t(tgaSize), tgaSize + 4096),
                                                     UINT32_MAX);
  FrameBytes bytes(an::kRecordSize + room);
  if (!bytes.get()) return 0;
  DWORD packed = DWORD(room);
  if (!image.WriteZarnMem(bytes.get() + an::kRecordSize, &packed, nullptr, quality)) return 0;
  packedTotal_ += packed;
  r.size = packed;
  an::WriteRecord(bytes.get(), r);
  return AppendFrame(bytes.get(), an::kRecordSize + packed);
}

int FramePacker::AddPaletteFrame(const char* path, int /*n*/) {
  VAlphaBitmap picture;
  if (!ReadTga(path, &picture)) return 0;
  width_ = picture.GetW();
  height_ = picture.GetH();
  an::FrameRecord r = ValidArea(picture);
  format_ = an::kFormatAlpha;
  if (r.w == 0 || r.h == 0) return AppendEmptyFrame(r);
  VAlphaBitmap area;
  if (area.Create(picture, r.x, r.y, r.w, r.h) != 0) return 0;
  StraightenColours(&area);
  VAlphaBitmap reduced;
  reduced.Palette(&area);
  const VAlphaBmpStruct* p = reduced.GetAlphaBmpStruct();
  if (!p || !p->palette || !p->bits || !p->alpha || p->w != r.w || p->h != r.h) return 0;

  const std::size_t w = r.w, h = r.h, pitch = std::size_t(an::PalettePitch(r.w));
  const std::uint64_t size = an::kPaletteBytes + 2 * std::uint64_t(pitch) * h;
  if (size > UINT32_MAX) return 0;
  r.size = std::uint32_t(size);
  FrameBytes bytes(an::kRecordSize + size);
  if (!bytes.get()) return 0;
  std::memset(bytes.get(), 0, bytes.size());  // the padding columns stay 0
  an::WriteRecord(bytes.get(), r);
  std::uint8_t* out = bytes.get() + an::kRecordSize;
  for (std::size_t k = 0; k < 256; ++k) Store16(out + 2 * k, p->palette[k]);
  std::uint8_t* indices = out + an::kPaletteBytes;
  std::uint8_t* levels = indices + pitch * h;
  for (std::size_t row = 0; row < h; ++row) {
    std::memcpy(indices + pitch * row, static_cast<const std::uint8_t*>(p->bits) + std::size_t(p->pitch) * row, w);
    std::memcpy(levels + pitch * row, reduced.ChannelLine(int(row)), w);
  }
  return AppendFrame(bytes.get(), bytes.size());
}

int FramePacker::AddBmpFrame(const char* path) {
  if (!path) return 0;
  VFile file;
  if (file.Load("%s", path) != 0) return 0;
  VBitmap picture;
  if (picture.Load(file.GetPtr(), std::size_t(file.GetSize())) != 0) return 0;
  const VBmpStruct* b = picture.GetBmpStruct();
  if (!b || b->palette || b->w > an::kMaxSide || b->h > an::kMaxSide) return 0;
  width_ = b->w;
  height_ = b->h;
  format_ = an::kFormatColour;

  an::FrameRecord r;
  r.w = std::uint16_t(b->w);
  r.h = std::uint16_t(b->h);
  const std::size_t w = r.w, h = r.h;
  FrameBytes bytes(an::kRecordSize + 2 * std::uint64_t(w) * h);
  if (!bytes.get()) return 0;
  an::WriteRecord(bytes.get(), r);
  std::uint8_t* pixels = bytes.get() + an::kRecordSize;
  for (std::size_t row = 0; row < h; ++row) {
    const VPixel* from = picture[int(row)];
    for (std::size_t col = 0; col < w; ++col) Store16(pixels + 2 * (w * row + col), from[col]);
  }
  return AppendFrame(bytes.get(), bytes.size());
}

int FramePacker::AddFrame(const char* path, DWORD quality) {
  switch (packMode_) {
    case kPackRaw:
      return AddTgaFrame(path);
    case kPackZarn:
      return AddZarnFrame(path, quality);
    case kPackPalette:
      return AddPaletteFrame(path, 0);
    default:
      return 1;
  }
}

int PackedTga(const char* out, const char* dir, int basicX, int basicY, int playRate, int retrorse,
              eEncryptMode encryptMode, ePackMode packMode, DWORD quality, DWORD keyFrame) {
  if (!out || !dir) return 0;
  if (packMode != kPackRaw && packMode != kPackZarn && packMode != kPackPalette) return 0;
  // Both paths are fixed now, so the output and its header copy land where
  // the caller asked whatever happens to the working directory later.
  const std::string output = fio::AbsolutePath(out);
  const std::string start = fio::AbsolutePath(fio::ResolvePath(dir));
  FramePacker packer;
  if (output.empty() || !packer.Open(output.c_str(), kExtension)) return 0;
  packer.SetPackMode(packMode);
  packer.SetEncryptMode(encryptMode);

  CStatDir walk;
  if (start.empty() || !walk.SetStartDir(start.c_str())) return 0;
  walk.Walk("*.tga");
  for (const auto& [path, tag] : walk.Paths())
    if (!packer.AddFrame(path.c_str(), quality)) return 0;
  const int dirs = std::max(1, walk.GetDirCount());

  if (packMode == kPackZarn && double(packer.GetPackedTotal()) > 0.8 * double(packer.GetRawTotal())) {
    // Packing did not pay: the same frames again, raw.
    if (!packer.Open(output.c_str(), kExtension)) return 0;
    packer.SetPackMode(kPackRaw);
    for (const auto& [path, tag] : walk.Paths())
      if (!packer.AddTgaFrame(path.c_str())) return 0;
  }
  return packer.WriteHeader(dirs, basicX, basicY, playRate, retrorse, keyFrame, true) ? dirs : 0;
}

namespace {

// One source picture, name + ext, into a one-frame animation in name +
// ".zarns": one direction, play rate 1, key frame 1, no header copy. The old
// file stays unless the frame went in.
template <class AddFrame>
int ConvertOne(const char* name, const char* ext, AddFrame add) {
  if (!name) return 0;
  FramePacker packer;
  packer.SetPackMode(kPackRaw);
  if (!packer.Open(name, kExtension) || !add(packer, (std::string(name) + ext).c_str())) return 0;
  return packer.WriteHeader(1, 0, 0, 1, 0, 1, false);
}

}  // namespace

int ChangeBitmap(const char* name) {
  return ConvertOne(name, ".bmp", [](FramePacker& p, const char* source) { return p.AddBmpFrame(source); });
}

int ChangeTGA(const char* name) {
  return ConvertOne(name, ".tga", [](FramePacker& p, const char* source) { return p.AddFrame(source, 75); });
}

void SetPackStepHookForTest(void (*hook)(PackStep)) { g_stepHook.store(hook, std::memory_order_relaxed); }
