// AlphaBitmaps: the packed animation file's header, the frame filter and key
// frame, basic points, loading every frame at once or each on first use from
// a private copy, and the raw frame decoders.
#include <climits>
#include <cstring>
#include <new>

#include "media/animation_format.h"
#include "memmgr/memmgr.h"
#include "zarns/alphabitmap.h"
#include "zarns/animation.h"
#include "zarns/bitmap.h"
#include "zarns/itbmp.h"

namespace an = zarns::anim;
using zarns::le::Load16;
using zarns::le::Load32;

namespace {

// Basic points come from a host array of i32 words, possibly unaligned.
std::int32_t Word(const std::int32_t* data, std::size_t i) {
  // Copies the word out byte by byte, so an unaligned pointer into the host array is never read
  // directly as an int32.
  std::int32_t v;
  std::memcpy(&v, data + i, sizeof v);
  return v;
}

// Passed as the word count when the caller gives none, so reading basic points is bounded only by
// the counts found in the data itself.
constexpr std::size_t kUnbounded = SIZE_MAX;
// Upper bound on a block's point count in ReadSingleBasicPoint; a larger or negative count ends
// all reading of blocks.
constexpr std::int32_t kMaxPointCount = 65535;

}  // namespace

AlphaBitmaps::~AlphaBitmaps() {
  ReleaseFrames();
  ReleaseCopy();
  CleanBasicPoint();
}

void AlphaBitmaps::ReleaseFrames() {
  // Each SingleBitmaps was placement-constructed in the one block, so its destructor runs here;
  // offsets_ and decoded_ live inside that same block and are only nulled, never freed on their
  // own.
  for (int j = 0; frames_ && j < slots_; ++j) frames_[j].~SingleBitmaps();
  MemFree(frames_);
  frames_ = nullptr;
  offsets_ = nullptr;
  decoded_ = nullptr;
  slots_ = 0;
}

void AlphaBitmaps::ReleaseCopy() {
  MemFree(copy_);
  copy_ = nullptr;
  copyLength_ = 0;
}

DWORD AlphaBitmaps::LoadFile(const void* data, int length, const void* basicPoints, const char* name, int rotate,
                             DWORD flags, bool asSprite) {
  // Supplies no word count, so every basic-point read relies on the counts inside the data.
  return LoadFile(data, length, static_cast<const std::int32_t*>(basicPoints), kUnbounded, name, rotate, flags,
                  asSprite);
}

DWORD AlphaBitmaps::LoadFile(const void* data, int length, const std::int32_t* basicPoints,
                             std::size_t basicPointWords, const char* name, int rotate, DWORD flags,
                             bool asSprite) {
  // Every earlier frame, basic point and copy is dropped first, so a failed load never leaves an
  // older file's data in place.
  ReleaseFrames();
  CleanBasicPoint();
  // A copy of an earlier file must never serve this one's frames.
  ReleaseCopy();
  const auto* file = static_cast<const BYTE*>(data);
  if (!file || length < int(an::kHeaderSize) || Load32(file + an::kAtMagic) != an::kMagic ||
      Load32(file + an::kAtReserved) != 0)
    return fRED;

  // The high 16 bits of flags select the frame filter; the low 16 bits, if nonzero, override the
  // file's play rate further down.
  filter_ = std::uint16_t(flags >> 16);
  width_ = Load16(file + an::kAtWidth);
  height_ = Load16(file + an::kAtHeight);
  frameCount_ = Load16(file + an::kAtFrames);
  dirs_ = Load16(file + an::kAtDirs);
  basicX_ = Load16(file + an::kAtBasicX);
  basicY_ = Load16(file + an::kAtBasicY);
  retrorse_ = Load32(file + an::kAtRetrorse);
  rotate_ = rotate;

  const int frames = frameCount_, dirs = dirs_;
  // Nothing is dropped when there is no filter, no directions, or both halves are asked to go
  // (that would remove every frame, so it is treated as keep all).
  const bool keepAll = filter_ == 0 || dirs == 0 || (filter_ & (kDropEven | kDropOdd)) == (kDropEven | kDropOdd);
  int kept;
  if (keepAll) {
    kept = frames;
  } else if (filter_ == kDropLast) {
    kept = frames - dirs;
  } else {
    // Example with 24 frames over 4 directions (6 per direction): dropping even positions gives
    // q=6 and keeps 4*3=12; adding kDropLast gives q=5 and keeps 4*2=8 (positions 1 and 3); with 7
    // per direction and kDropOdd, q=7 is odd, so 4*3+4=16 are kept (positions 0, 2, 4 and 6).
    const int q = frames / dirs - ((filter_ & kDropLast) ? 1 : 0);
    kept = dirs * (q / 2);
    if ((q & 1) && (filter_ & kDropOdd)) kept += dirs;
  }
  kept_ = kept;

  // The key frame is a position within one direction and is remapped to its index among the kept
  // positions. With 6 per direction and kDropEven, key 3 becomes 1 (kept 1,3,5) and key 4 becomes
  // 1 too; with kDropOdd, key 4 becomes 2 (kept 0,2,4).
  int key = Load16(file + an::kAtKeyFrame);
  if (!keepAll) {
    const int perDir = frames / dirs;
    if (filter_ & (kDropEven | kDropOdd)) {
      // One of the two halves is kept: positions are halved.
      if (key == perDir - 1 && (filter_ & kDropLast)) --key;
      if (key & 1)
        key /= 2;
      else
        key = (filter_ & kDropOdd) ? key / 2 : key / 2 - 1;
    } else if ((filter_ & kDropLast) && key == perDir - 1) {
      // Only the last position goes: the key frame moves off it.
      key = perDir - 2;
    }
  }
  keyFrame_ = key;

  // When frames are dropped the rate is doubled (a stored 10 becomes 20); a nonzero low half of
  // flags replaces it entirely.
  playRate_ = Load16(file + an::kAtPlayRate) * (kept != frames ? 2 : 1);
  if (flags & 0xFFFF) playRate_ = std::int32_t(flags & 0xFFFF);

  starved_ = false;
  // A null host array means zero words; BasicSet raises starved_ if it cannot allocate a point
  // set.
  ReadBasicPoint(basicPoints, basicPoints ? basicPointWords : 0);
  // Frames are placed by the basic points: without them the load fails.
  if (starved_) {
    CleanBasicPoint();
    return fRED;
  }

  // A filter that keeps fewer than 0 frames (filter 4 with fewer frames than
  // directions) fails here, where the frames would be allocated: what the
  // steps before stored stays, as after any later failure.
  if (kept < 0) return fRED;
  if (kept > 0) {
    // One block: the frames, each slot's record offset, each slot's state.
    static_assert(sizeof(SingleBitmaps) % alignof(std::int64_t) == 0);
    // Layout of the block: kept SingleBitmaps, then kept int64 record offsets, then kept one-byte
    // states. The static_assert keeps the offsets aligned right after the frames.
    const std::size_t bytes = std::size_t(kept) * (sizeof(SingleBitmaps) + sizeof(std::int64_t) + 1);
    void* block = MemAllocate(bytes);
    if (!block) return fRED;
    frames_ = static_cast<SingleBitmaps*>(block);
    for (int j = 0; j < kept; ++j) new (frames_ + j) SingleBitmaps();
    offsets_ = reinterpret_cast<std::int64_t*>(frames_ + kept);
    decoded_ = reinterpret_cast<BYTE*>(offsets_ + kept);
    // An offset of -1 marks a slot with no located record; LoadFrame never decodes such a slot.
    for (int j = 0; j < kept; ++j) offsets_[j] = -1;
    std::memset(decoded_, 0, std::size_t(kept));
    slots_ = kept;
  }
  packMode_ = Load16(file + an::kAtPackMode);
  asSprite_ = asSprite;

  // In lazy mode the whole file is copied and frames are decoded only when asked for, so the
  // caller's buffer need not outlive this call.
  if (lazy_) {
    if (kept == 0) return 0;  // nothing will ever be decoded
    copy_ = static_cast<BYTE*>(MemAllocate(std::size_t(length)));
    if (!copy_) {
      ReleaseFrames();
      return fRED;
    }
    std::memcpy(copy_, file, std::size_t(length));
    copyLength_ = length;
    // Where each slot's record lies, found once; an encoding that cannot be
    // read leaves every slot without one.
    const int format = Load16(file + an::kAtFormat);
    // Offsets are stored relative to copy_, so they remain valid for as long as the copy does.
    if (an::Readable(packMode_, format))
      ForEachKept(copy_ + an::kHeaderSize, copyLength_ - std::int64_t(an::kHeaderSize), format,
                  [this](const BYTE* record, std::int64_t, int slot) {
                    offsets_[slot] = record - copy_;
                  });
    return 0;
  }

  // Eager mode: only these four pack mode and format pairs are decoded; any other pair fails the
  // load after the frame slots were already allocated.
  const int format = Load16(file + an::kAtFormat);
  const BYTE* body = file + an::kHeaderSize;
  const std::int64_t bodyLength = std::int64_t(length) - std::int64_t(an::kHeaderSize);
  if (packMode_ == kPackRaw && format == an::kFormatColour)
    LoadNonePackBMP(body, bodyLength);
  else if (packMode_ == kPackRaw && format == an::kFormatAlpha)
    LoadNonePackTGA(body, bodyLength);
  else if (packMode_ == kPackZarn && format == an::kFormatAlpha)
    LoadJpegPackTGA(body, bodyLength, name, asSprite);
  else if (packMode_ == kPackPalette && format == an::kFormatAlpha)
    LoadPalettePackTGA(body, bodyLength, name);
  else
    return fRED;
  // Starved sets this when a frame's bitmap could not be made; every frame is then dropped, while
  // the basic points read earlier remain.
  if (starved_) {
    ReleaseFrames();
    return fRED;
  }
  return 0;
}

SingleBitmaps* AlphaBitmaps::GetSingleBitmaps(int i) {
  if (!frames_ || i < 0 || i >= slots_) return nullptr;
  // In lazy mode this decodes frame i, or, if it is already decoded, the first frame that is not;
  // the slot is returned even when decoding left it empty.
  LoadFrame(i, true);
  return frames_ + i;
}

int AlphaBitmaps::GetSize() const {
  std::int64_t size = sizeof(*this);
  for (int j = 0; frames_ && j < slots_; ++j) size += frames_[j].GetSize();
  for (const std::int32_t* set : basic_)
    if (set) size += std::int64_t(dirs_) * 8;
  if (lazy_ && copy_) size += copyLength_;
  // The total is clamped so a very large size still fits the int result.
  return size > INT_MAX ? INT_MAX : int(size);
}

// Kept frames per direction; for example, 12 kept over 4 directions gives 3.
int AlphaBitmaps::GetDirFrame() const { return dirs_ ? kept_ / dirs_ : 0; }

// Example: 12 kept over 4 directions and key frame 1 give slot 2*3+1=7 for direction 2.
int AlphaBitmaps::GetKeyFrame(int dir) const { return dirs_ ? dir * (kept_ / dirs_) + keyFrame_ : keyFrame_; }

void AlphaBitmaps::SetKeyFrame(int k) {
  const int perDir = GetDirFrame();
  // Any out-of-range k selects the last position; with no frames per direction this stores -1.
  keyFrame_ = (k >= 0 && k < perDir) ? k : perDir - 1;
}

int AlphaBitmaps::GetOffsetX(int dir, int set) const {
  // A missing set, a bad set index or a bad direction all yield -1, the same value an unset point
  // holds.
  if (set < 0 || set > 2 || !basic_[set] || dir < 0 || dir >= dirs_) return -1;
  return basic_[set][2 * dir];
}

int AlphaBitmaps::GetOffsetY(int dir, int set) const {
  if (set < 0 || set > 2 || !basic_[set] || dir < 0 || dir >= dirs_) return -1;
  return basic_[set][2 * dir + 1];
}

void AlphaBitmaps::SetBasicPointX(int dir, int set, int v) {
  if (dir < 0 || dir >= dirs_ || set < 0 || set > 2) return;
  // BasicSet creates the set on first write, every other point then reading -1; if allocation
  // fails the write is dropped and starved_ is set.
  if (std::int32_t* points = BasicSet(set)) points[2 * dir] = v;
}

void AlphaBitmaps::SetBasicPointY(int dir, int set, int v) {
  if (dir < 0 || dir >= dirs_ || set < 0 || set > 2) return;
  if (std::int32_t* points = BasicSet(set)) points[2 * dir + 1] = v;
}

int AlphaBitmaps::LoadDataFromeDirectory(const char* /*dir*/) { return 0; }

int AlphaBitmaps::FrameIsNeed(int perDir, int i) const {
  // Without filtering every frame is needed. Example: 6 per direction, i=9 is position 3, dropped
  // only under kDropOdd.
  if (kept_ == frameCount_ || dirs_ == 0 || perDir <= 0) return 1;
  const int position = i % perDir;
  if ((filter_ & kDropEven) && position % 2 == 0) return 0;
  if ((filter_ & kDropOdd) && position % 2 == 1) return 0;
  if ((filter_ & kDropLast) && position == perDir - 1) return 0;
  return 1;
}

void AlphaBitmaps::InitBasicPoint() {
  // Only nulls the pointers and frees nothing.
  for (std::int32_t*& set : basic_) set = nullptr;
}

void AlphaBitmaps::CleanBasicPoint() {
  for (std::int32_t*& set : basic_) {
    MemFree(set);
    set = nullptr;
  }
}

std::int32_t* AlphaBitmaps::BasicSet(int set) {
  // A set is allocated on first use as dirs_ pairs filled with -1; with no directions nothing is
  // allocated and the current pointer, null, is returned.
  if (!basic_[set] && dirs_ > 0) {
    auto* points = static_cast<std::int32_t*>(MemAllocate(std::size_t(dirs_) * 2 * sizeof(std::int32_t)));
    if (!points) {
      starved_ = true;
      return nullptr;
    }
    for (int k = 0; k < 2 * dirs_; ++k) points[k] = -1;
    basic_[set] = points;
  }
  return basic_[set];
}

void AlphaBitmaps::ReadBasicPoint(const std::int32_t* data, std::size_t words) {
  // Without host data, the header's single basic point fills set 2 for every direction.
  if (!data) {
    if (std::int32_t* points = BasicSet(2))
      for (int d = 0; d < dirs_; ++d) {
        points[2 * d] = basicX_;
        points[2 * d + 1] = basicY_;
      }
    return;
  }
  // A first word equal to the direction count selects a flat list of pairs for set 2, e.g. {2, x0,
  // y0, x1, y1} for 2 directions; this wins over the block layout whenever the first word matches.
  // Pairs cut off by the word count stay at -1.
  if (words >= 1 && Word(data, 0) == dirs_) {
    std::int32_t* points = BasicSet(2);
    for (int d = 0; points && d < dirs_ && std::size_t(2 + 2 * d) < words; ++d) {
      points[2 * d] = Word(data, std::size_t(1 + 2 * d));
      points[2 * d + 1] = Word(data, std::size_t(2 + 2 * d));
    }
    return;
  }
  std::size_t pos = 0;
  // Up to three blocks are read in sequence; once a block returns words, the calls after it return
  // at once.
  for (int block = 0; block < 3; ++block) pos = ReadSingleBasicPoint(data, words, pos);
}

std::size_t AlphaBitmaps::ReadSingleBasicPoint(const std::int32_t* data, std::size_t words, std::size_t pos) {
  // A block is a set index, a count, then count x,y pairs; the next block is taken to begin one
  // word past the last pair, e.g. a block at 0 with count 2 leads to 7.
  if (pos >= words) return words;
  const std::int32_t set = Word(data, pos);
  // An out-of-range set index skips just that one word.
  if (set < 0 || set > 2) return pos + 1;
  if (pos + 1 >= words) return words;
  const std::int32_t count = Word(data, pos + 1);
  // No block holds more points than a file has directions: such a count
  // means the data is not what it claims, so reading stops.
  if (count < 0 || count > kMaxPointCount) return words;
  // Points past the direction count are not stored but are still skipped by the returned position.
  for (int d = 0; d < count && d < dirs_; ++d) {
    const std::size_t at = pos + 2 + 2 * std::size_t(d);
    if (at + 1 >= words) break;
    std::int32_t* points = BasicSet(set);
    if (!points) break;
    points[2 * d] = Word(data, at);
    points[2 * d + 1] = Word(data, at + 1);
  }
  return pos + 3 + 2 * std::size_t(count);
}

AlphaBitmaps::OneFrame AlphaBitmaps::DecoderFor(int packMode, int format) {
  // Unreadable pairs get no decoder; raw mode picks by format, and any other readable mode besides
  // kPackZarn goes to the palette decoder.
  if (!an::Readable(packMode, format)) return nullptr;
  switch (packMode) {
    case kPackRaw:
      return format == an::kFormatColour ? &AlphaBitmaps::LoadNonePackBMPOneFrame
                                         : &AlphaBitmaps::LoadNonePackTGAOneFrame;
    case kPackZarn:
      return &AlphaBitmaps::LoadZarnFrame;
    default:
      return &AlphaBitmaps::LoadPalettePackTGAOneFrame;
  }
}

void AlphaBitmaps::LoadZarnFrame(const BYTE* record, std::int64_t left, int slot) {
  // Fits the shared decoder signature by using the asSprite_ recorded at load time.
  LoadJpegPackTGAOneFrame(record, left, slot, asSprite_);
}

template <class Visit>
void AlphaBitmaps::ForEachKept(const BYTE* data, std::int64_t length, int format, Visit visit) {
  const int perDir = dirs_ ? frameCount_ / dirs_ : 0;
  std::int64_t pos = 0;
  for (int i = 0, j = 0; j < slots_ && i < frameCount_ && pos < length; ++i) {
    const std::int64_t left = length - pos;
    if (FrameIsNeed(perDir, i)) visit(data + pos, left, j++);
    if (left < std::int64_t(an::kRecordSize)) break;
    const std::uint64_t step = an::kRecordSize + an::DataBytes(packMode_, format, an::ReadRecord(data + pos));
    if (step >= std::uint64_t(left)) break;
    pos += std::int64_t(step);
  }
}

void AlphaBitmaps::DecodeAll(const BYTE* data, std::int64_t length, int format, OneFrame decode) {
  // Binds a member decoder so every kept record is decoded straight from the caller's data.
  ForEachKept(data, length, format,
              [this, decode](const BYTE* record, std::int64_t left, int slot) { (this->*decode)(record, left, slot); });
}

void AlphaBitmaps::LoadNonePackBMP(const BYTE* data, std::int64_t length) {
  DecodeAll(data, length, an::kFormatColour, &AlphaBitmaps::LoadNonePackBMPOneFrame);
}

void AlphaBitmaps::LoadNonePackTGA(const BYTE* data, std::int64_t length) {
  DecodeAll(data, length, an::kFormatAlpha, &AlphaBitmaps::LoadNonePackTGAOneFrame);
}

void AlphaBitmaps::LoadJpegPackTGA(const BYTE* data, std::int64_t length, const char* /*name*/, bool asSprite) {
  // The name is ignored; the sprite choice is stored for LoadZarnFrame.
  asSprite_ = asSprite;
  DecodeAll(data, length, an::kFormatAlpha, &AlphaBitmaps::LoadZarnFrame);
}

void AlphaBitmaps::LoadPalettePackTGA(const BYTE* data, std::int64_t length, const char* /*name*/) {
  DecodeAll(data, length, an::kFormatAlpha, &AlphaBitmaps::LoadPalettePackTGAOneFrame);
}

void AlphaBitmaps::LoadFrame(int i, bool prefetch) {
  // Does nothing outside lazy mode, after the copy was released, or for a slot out of range.
  if (!lazy_ || !copy_ || !frames_ || i < 0 || i >= slots_) return;
  if (decoded_[i]) {
    // Frame i is ready: decode at most the first frame that is not, and
    // once every frame is decoded the copy is no longer needed.
    for (int j = 0; j < slots_; ++j) {
      if (decoded_[j]) continue;
      if (!prefetch) return;
      // The nested call has prefetch false and j not yet decoded, so it decodes j; the next
      // undecoded frame then ends the loop, so each call decodes at most one extra frame.
      LoadFrame(j, false);
      if (!decoded_[j]) return;
      prefetch = false;
    }
    // Reached only when every slot reports decoded.
    ReleaseCopy();
    return;
  }
  const OneFrame decode = DecoderFor(packMode_, Load16(copy_ + an::kAtFormat));
  const std::int64_t at = offsets_[i];
  // The remaining byte count is taken from the record's position to the end of the copy.
  if (decode && at >= 0) (this->*decode)(copy_ + at, copyLength_ - at, i);
}

bool AlphaBitmaps::BeginFrame(const BYTE* record, std::int64_t left, int slot, int packMode) {
  // Refuses bad slots, slots already decoded and records shorter than the fixed header; the
  // record's x,y are stored before the transparency check.
  if (slot < 0 || slot >= slots_ || decoded_[slot] || left < std::int64_t(an::kRecordSize)) return false;
  const an::FrameRecord r = an::ReadRecord(record);
  frames_[slot].x = r.x;
  frames_[slot].y = r.y;
  if (an::Transparent(packMode, r)) {
    // Fully transparent: nothing to draw, and nothing left to decode.
    decoded_[slot] = 1;
    return false;
  }
  return true;
}

void AlphaBitmaps::Starved(int slot) {
  // Frees whatever bitmaps the slot already holds and marks it undecoded; in eager mode starved_
  // then makes LoadFile drop every frame.
  SingleBitmaps& frame = frames_[slot];
  delete frame.alpha_;
  delete frame.sprite_;
  delete frame.bitmap_;
  frame.alpha_ = nullptr;
  frame.sprite_ = nullptr;
  frame.bitmap_ = nullptr;
  decoded_[slot] = 0;
  starved_ = true;
}

int AlphaBitmaps::DirectionOf(int slot) const {
  const int perDir = GetDirFrame();
  if (perDir <= 0) return 0;
  const int dir = slot / perDir;
  // Example: 3 per direction, slot 7 gives direction 2; larger slots are clamped to the last
  // direction.
  return dir < dirs_ ? dir : dirs_ - 1;
}

void AlphaBitmaps::LoadNonePackTGAOneFrame(const BYTE* record, std::int64_t left, int slot) {
  if (!BeginFrame(record, left, slot, kPackRaw)) return;
  const an::FrameRecord r = an::ReadRecord(record);
  // The raw alpha layout is w*h two-byte pixels followed by w*h one-byte levels.
  const std::size_t w = r.w, h = r.h;
  // Only a frame whose data is all there is decoded.
  if (std::uint64_t(left) - an::kRecordSize < 3 * std::uint64_t(w) * h) return;
  auto* bitmap = new VAlphaBitmap();
  if (!bitmap) return Starved(slot);
  frames_[slot].alpha_ = bitmap;
  // Marked before Create so that a failure goes through Starved, which clears the mark again.
  decoded_[slot] = 1;
  if (bitmap->Create(int(w), int(h), 0) != 0) return Starved(slot);
  const BYTE* pixels = record + an::kRecordSize;
  const BYTE* levels = pixels + 2 * w * h;
  for (std::size_t row = 0; row < h; ++row) {
    std::memcpy((*bitmap)[int(row)], pixels + 2 * w * row, 2 * w);
    std::memcpy(bitmap->ChannelLine(int(row)), levels + w * row, w);
  }
}

void AlphaBitmaps::LoadNonePackBMPOneFrame(const BYTE* record, std::int64_t left, int slot) {
  if (!BeginFrame(record, left, slot, kPackRaw)) return;
  const an::FrameRecord r = an::ReadRecord(record);
  const std::size_t w = r.w, h = r.h;
  // Two bytes per pixel; w=4, h=2 needs 16 data bytes after the record header.
  if (std::uint64_t(left) - an::kRecordSize < 2 * std::uint64_t(w) * h) return;
  auto* bitmap = new VBitmap();
  if (!bitmap) return Starved(slot);
  frames_[slot].bitmap_ = bitmap;
  decoded_[slot] = 1;
  if (bitmap->Create(int(w), int(h), 0) != 0) return Starved(slot);
  const BYTE* pixels = record + an::kRecordSize;
  // Rows are copied in file order, each 2*w bytes, with no alpha plane.
  for (std::size_t row = 0; row < h; ++row) std::memcpy((*bitmap)[int(row)], pixels + 2 * w * row, 2 * w);
}
