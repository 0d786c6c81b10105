// Animations: frames grouped by direction (all frames of direction 0, then
// direction 1, ...), read from the packed animation file (".zarns"):
//
//   56-byte header, all little-endian:
//     0 u32 magic 1234567890   4 u32 0   8 u16 56   10 u16 encrypt mode
//    12 u16 pack mode (0 raw, 1 packed Zarn, 2 palette)
//    14 u16 format (100 colour only, 200 with levels)   16 8 bytes 0
//    24 u16 basic x   26 u16 basic y   28 4 bytes 0   32 u16 play rate
//    34 u16 directions   36 u16 120   38 u16 key frame   40 u16 frames
//    42 u16 width   44 u16 height   46 u16 0   48 u32 retrorse   52 u32 0
//   then per frame a 16-byte record {u16 x, y, w, h; u32 0; u32 size} and
//   its data:
//     0/100  h rows of w RGB565 pixels                      (2wh bytes)
//     0/200  h rows of w premultiplied pixels, h rows of w levels (3wh)
//     1/200  a packed Zarn image                           (size bytes)
//     2/200  512-byte palette, h rows of pitch indices, h rows of pitch
//            levels, pitch = (w + 3) & ~3                   (size bytes)
//   A fully transparent frame has no data: a raw record with w or h 0, a
//   packed record with size 0, a palette record with size 0 or w or h 0
//   (the packer writes size, w and h 0).
//   A packed image carries its own sides, so its record's w and h are not
//   read.
//
// SingleBitmaps is one frame, AlphaBitmaps the animation, BitmapDatas a
// small reference-counted holder offered to hosts.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/export.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

class VObject;
class VBitmap;
class VAlphaBitmap;
class VItbmp;

// How the frames of a packed animation are stored.
enum ePackMode : int {
  kPackRaw = 0,      // RGB565 rows (and level rows with format 200)
  kPackZarn = 1,     // one packed Zarn image per frame
  kPackPalette = 2,  // a palette with index and level rows per frame
};

// One frame: its offset (where its picture sits within the source picture)
// and at most one owned picture. Frames own their bitmaps and are not copied.
class ZARNS_API SingleBitmaps {
 public:
  SingleBitmaps() = default;
  ~SingleBitmaps();
  SingleBitmaps(const SingleBitmaps&) = delete;
  SingleBitmaps& operator=(const SingleBitmaps&) = delete;

  // The sprite if held, else the alpha bitmap, else the bitmap; null when
  // the frame has no picture.
  VObject* GetBmp() const;
  VAlphaBitmap* GetAlphaBitmap() const { return alpha_; }
  VItbmp* GetItbmp() const { return sprite_; }
  VBitmap* GetBitmap() const { return bitmap_; }
  // IsValid of the picture GetBmp returns; false without one.
  bool IsValid() const;
  // pt from the picture's top-left: with a sprite, inside a run at a level
  // of at least level; with an alpha bitmap, inside it at such a level
  // (16-bit or paletted alike); otherwise false.
  bool PtInThis(POINT pt, int level) const;
  // A sprite takes v's low byte as its level; the bitmaps take v as their
  // user data.
  void SetUserData(DWORD v);
  // The sprite's colour type; nothing for the bitmaps.
  void SetColorType(DWORD v);
  // The hot spot of the picture GetBmp returns (nothing without a record).
  void SetPos(int x, int y);
  // sizeof(SingleBitmaps) plus the GetSize of each picture held.
  int GetSize() const;
  // Scaled copies into dst (nothing for a null dst): CopyTo renders a
  // sprite (VItbmp::CopyTo) or clones an alpha bitmap (CloneTGA); ResizeTo
  // resamples an alpha bitmap or else a sprite bilinearly (ResizeFrom).
  void CopyTo(VAlphaBitmap* dst, float sx, float sy) const;
  void ResizeTo(VAlphaBitmap* dst, float sx, float sy) const;

  // The frame's offset.
  std::int32_t x = 0;
  std::int32_t y = 0;

 private:
  friend class AlphaBitmaps;
  VAlphaBitmap* alpha_ = nullptr;
  VItbmp* sprite_ = nullptr;
  VBitmap* bitmap_ = nullptr;
};

// An animation read from a packed animation file. By default frames are
// decoded on first use from a private copy of the file, which is released
// once every frame has been decoded. Objects own their frames, basic points
// and copy, and are not copied.
class ZARNS_API AlphaBitmaps {
 public:
  // Frame filter: the high 16 bits of LoadFile's flags.
  enum : std::uint32_t {
    kDropEven = 1,  // drop the frames at even positions within a direction
    kDropOdd = 2,   // drop the frames at odd positions (with kDropEven: keep all)
    kDropLast = 4,  // drop the last frame of each direction
  };

  AlphaBitmaps() = default;
  virtual ~AlphaBitmaps();
  AlphaBitmaps(const AlphaBitmaps&) = delete;
  AlphaBitmaps& operator=(const AlphaBitmaps&) = delete;

  // Reads the file in data (length bytes). Neither data nor basicPoints is
  // needed after the call: frames decoded now copy their pixels, and frames
  // decoded on demand (see SetLoadAll) come from the object's own copy of
  // the file, so the caller may free or reuse both buffers at once. flags: the
  // high 16 bits are the frame filter, the low 16 bits, when not 0, the play
  // rate. rotate transforms packed frames: 10001 mirror left to right, 10002
  // flip top to bottom, 10003 both, 0 nothing, other values a turn by that
  // many degrees clockwise. asSprite makes packed frames sprites. name is
  // not used.
  //
  // basicPoints is null (every direction's basic point is the header's) or
  // i32 words: either D followed by D pairs {x, y} for the anchor set 2, or
  // three blocks {set 0..2, count n, n pairs, one unread word}. A block with
  // another set index is one word long; this form, which cannot know the
  // buffer's length, stops at a count outside 0..65535.
  //
  // 0, or fRED for data shorter than the header, a wrong magic or reserved
  // word, a filter that keeps fewer than 0 frames, memory that runs out, or
  // (loading all frames now) a pack mode and format that cannot be read.
  // Bad frame data never fails the load: such a frame stays without pixels.
  // The load releases the previous frames and basic points first; a header
  // that is refused stores nothing else. Past the header the load stores,
  // in order, sizes, frame and direction counts, header basic point,
  // retrorse, kept count, key frame, play rate and basic points before it
  // takes any memory for frames, and a later failure leaves those as stored
  // (the basic points excepted when memory for them ran out):
  // a filter that keeps fewer than 0 frames leaves that count in
  // GetMaxFrame() (below 0) with no frames.
  virtual DWORD LoadFile(const void* data, int length, const void* basicPoints, const char* name, int rotate,
                         DWORD flags, bool asSprite);
  // The same with the basic points' length in words: nothing past it is read.
  DWORD LoadFile(const void* data, int length, const std::int32_t* basicPoints, std::size_t basicPointWords,
                 const char* name, int rotate, DWORD flags, bool asSprite);
  // Frame i (0 to GetMaxFrame() - 1), decoded now if needed, or null.
  virtual SingleBitmaps* GetSingleBitmaps(int i);
  // Memory held: the object, each frame and its pictures, the basic-point
  // sets and, while frames are decoded on demand, the file copy.
  virtual int GetSize() const;

  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  int GetDirs() const { return dirs_; }
  int GetPlayRate() const { return playRate_; }
  DWORD IsRetrorse() const { return retrorse_; }
  ePackMode GetPackMode() const { return ePackMode(packMode_); }
  void SetPlayRate(DWORD rate) { playRate_ = std::int32_t(rate); }
  // SetLoadAll(1) before LoadFile decodes every frame at load and keeps no copy.
  void SetLoadAll(int v) { lazy_ = v == 0; }
  int IsLoadAll() const { return lazy_ ? 0 : 1; }
  // Frames kept by the filter.
  int GetMaxFrame() const { return kept_; }
  // Kept frames per direction (0 without directions).
  int GetDirFrame() const;
  int GetKeyFrame() const { return keyFrame_; }
  // The key frame's index among all kept frames for direction dir.
  int GetKeyFrame(int dir) const;
  // k when 0 <= k < GetDirFrame(), else GetDirFrame() - 1.
  void SetKeyFrame(int k);
  // Basic points: sets 0 to 2, each one point per direction; set 2 is the
  // anchor that packed frames turn around. A load without basic-point data
  // puts the header's point (the basicX, basicY that PackedTga stores) in
  // set 2 for every direction and leaves sets 0 and 1 absent; with data,
  // the D-first form fills set 2 and the block form the sets its blocks
  // name. GetOffsetX/Y(dir, set) give the point's coordinate, or -1 when dir
  // or set is out of range, the set is absent, or the data never assigned
  // that direction's point in it (an unassigned point reads (-1, -1)).
  int GetOffsetX(int dir, int set) const;
  int GetOffsetY(int dir, int set) const;
  // Sets one coordinate (allocating the set); nothing out of range.
  void SetBasicPointX(int dir, int set, int v);
  void SetBasicPointY(int dir, int set, int v);
  // Reads nothing; 0.
  int LoadDataFromeDirectory(const char* dir);

 protected:
  // Whether file frame i stays under the filter (perDir: file frames per
  // direction).
  int FrameIsNeed(int perDir, int i) const;
  // Forgets the sets without releasing them.
  void InitBasicPoint();
  void CleanBasicPoint();
  // Basic points from words words of data (null: the header's point).
  void ReadBasicPoint(const std::int32_t* data, std::size_t words);
  // One {set, n, pairs, unread} block at pos; the position after it.
  std::size_t ReadSingleBasicPoint(const std::int32_t* data, std::size_t words, std::size_t pos);
  // Decodes frame i from the copy on demand; with prefetch, a request for a
  // decoded frame decodes the first frame not yet decoded.
  void LoadFrame(int i, bool prefetch);

  // Every frame of one encoding from the data after the header.
  void LoadNonePackBMP(const BYTE* data, std::int64_t length);
  void LoadNonePackTGA(const BYTE* data, std::int64_t length);
  void LoadJpegPackTGA(const BYTE* data, std::int64_t length, const char* name, bool asSprite);
  void LoadPalettePackTGA(const BYTE* data, std::int64_t length, const char* name);
  // One frame: its record, the bytes from the record's start to the end of
  // the data, and its slot.
  void LoadNonePackBMPOneFrame(const BYTE* record, std::int64_t left, int slot);
  void LoadNonePackTGAOneFrame(const BYTE* record, std::int64_t left, int slot);
  void LoadPalettePackTGAOneFrame(const BYTE* record, std::int64_t left, int slot);
  void LoadJpegPackTGAOneFrame(const BYTE* record, std::int64_t left, int slot, bool asSprite);

 private:
  using OneFrame = void (AlphaBitmaps::*)(const BYTE*, std::int64_t, int);
  void ReleaseFrames();
  void ReleaseCopy();
  // The decoder of an encoding, or null when it cannot be read.
  static OneFrame DecoderFor(int packMode, int format);
  // Visits the records in data that the filter keeps, as slots 0, 1, ...:
  // visit(record, bytes from it to the end of data, slot).
  template <class Visit>
  void ForEachKept(const BYTE* data, std::int64_t length, int format, Visit visit);
  void DecodeAll(const BYTE* data, std::int64_t length, int format, OneFrame decode);
  void LoadZarnFrame(const BYTE* record, std::int64_t left, int slot);
  // The slot exists, has not been decoded yet and its record (read as pack
  // mode packMode lays it out) holds a picture; fills in the frame's offset
  // from the record, and marks a frame without a picture decoded.
  bool BeginFrame(const BYTE* record, std::int64_t left, int slot, int packMode);
  // The slot's picture could not be had for lack of memory: it is released
  // and the slot left to decode again on a later request.
  void Starved(int slot);
  std::int32_t* BasicSet(int set);
  // Direction of a kept frame, for its anchor point.
  int DirectionOf(int slot) const;

  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t frameCount_ = 0;  // F: frames in the file
  std::int32_t kept_ = 0;        // K: frames kept by the filter
  std::int32_t dirs_ = 0;        // D
  std::int32_t rotate_ = 0;
  std::int32_t* basic_[3] = {nullptr, nullptr, nullptr};  // D pairs {x, y} each
  std::uint16_t filter_ = 0;
  std::int32_t playRate_ = 0;
  std::int32_t basicX_ = 0;
  std::int32_t basicY_ = 0;
  DWORD retrorse_ = 0;
  std::int32_t keyFrame_ = 0;
  std::int32_t packMode_ = 0;
  SingleBitmaps* frames_ = nullptr;
  std::int32_t slots_ = 0;   // frames allocated (K after a load that got them)
  std::int64_t* offsets_ = nullptr;  // per slot: its record in the copy, or -1
  BYTE* decoded_ = nullptr;  // per slot: decoding is done (a picture or a transparent frame)
  bool starved_ = false;  // the current load ran out of memory (basic points or a frame)
  bool lazy_ = true;
  bool asSprite_ = false;
  BYTE* copy_ = nullptr;
  std::int64_t copyLength_ = 0;
};

// A reference-counted pair of buffers (palette indices and levels) for
// hosts. Nothing in the library fills them. Holders live in host memory;
// one made with the delete-on-release flag destroys itself when its count
// drops to 0, so it must come from new.
class ZARNS_API BitmapDatas {
 public:
  explicit BitmapDatas(int deleteOnRelease = 1) : deleteOnRelease_(deleteOnRelease) {}
  ~BitmapDatas();
  BitmapDatas(const BitmapDatas&) = delete;
  // Copies the count, both buffer pointers and the flag.
  BitmapDatas& operator=(const BitmapDatas& other);

  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* block) noexcept;

  // The new count.
  int AddRef() { return ++refCount_; }
  // The new count; at 0 a holder with the flag destroys itself and gives 0.
  int Release();
  BYTE* GetIndexPtr() const { return index_; }
  BYTE* GetChannelPtr() const { return channel_; }
  // Do nothing.
  void LoadData(void* data);
  void LoadData(void* data, unsigned char* channel);

 private:
  std::int32_t refCount_ = 0;
  BYTE* index_ = nullptr;
  BYTE* channel_ = nullptr;
  std::int32_t deleteOnRelease_;
};

ZARNS_API_END
