// The decoders of packed animation frames: packed Zarn images (turned or
// mirrored around the direction's anchor when asked) and palette frames.
#include "media/animation_format.h"
#include "media/zimg_memory.h"
#include "zarns/alphabitmap.h"
#include "zarns/animation.h"
#include "zarns/itbmp.h"
#include "zarns/zimg.h"

namespace an = zarns::anim;

namespace {

constexpr int kMirror = 10001;
constexpr int kFlip = 10002;
constexpr int kMirrorFlip = 10003;

}  // namespace

void AlphaBitmaps::LoadPalettePackTGAOneFrame(const BYTE* record, std::int64_t left, int slot) {
  if (!BeginFrame(record, left, slot, kPackPalette)) return;
  const an::FrameRecord r = an::ReadRecord(record);
  const std::uint64_t need = an::kPaletteBytes + 2 * std::uint64_t(an::PalettePitch(r.w)) * r.h;
  if (r.size > std::uint64_t(left) - an::kRecordSize || r.size < need) return;
  auto* bitmap = new VAlphaBitmap();
  if (!bitmap) return Starved(slot);
  frames_[slot].alpha_ = bitmap;
  decoded_[slot] = 1;
  if (bitmap->Create(r.w, r.h, 1) != 0) return Starved(slot);
  bitmap->LoadPaletteAlpha(const_cast<BYTE*>(record + an::kRecordSize), r.size);
}

void AlphaBitmaps::LoadJpegPackTGAOneFrame(const BYTE* record, std::int64_t left, int slot, bool asSprite) {
  if (!BeginFrame(record, left, slot, kPackZarn)) return;
  const an::FrameRecord r = an::ReadRecord(record);
  if (r.size > an::kMaxPackedFrame || r.size > std::uint64_t(left) - an::kRecordSize) return;
  SingleBitmaps& frame = frames_[slot];

  // The anchor, in the frame's own coordinates, stays in place under a turn.
  const int dir = DirectionOf(slot);
  VPointEx<int> offset(GetOffsetX(dir, 2) - frame.x, GetOffsetY(dir, 2) - frame.y);

  VItbmp* sprite = nullptr;
  VAlphaBitmap* bitmap = nullptr;
  if (asSprite) {
    sprite = new VItbmp();
    if (!sprite) return Starved(slot);
    frame.sprite_ = sprite;
  } else {
    bitmap = new VAlphaBitmap();
    if (!bitmap) return Starved(slot);
    frame.alpha_ = bitmap;
  }
  decoded_[slot] = 1;

  // A picture that cannot be read stays empty; one that could not get
  // memory is read again later.
  zarns::media::ClearZImgOutOfMemory();
  ZImg image;
  if (!image.ReadZarnMem(record + an::kRecordSize, r.size))
    return zarns::media::ZImgOutOfMemory() ? Starved(slot) : void();
  VRect placed{};
  bool moved = false;
  switch (rotate_) {
    case 0:
      break;
    case kMirror:
      moved = image.Flip(true, false, &offset, &placed);
      break;
    case kFlip:
      moved = image.Flip(false, true, &offset, &placed);
      break;
    case kMirrorFlip:
      moved = image.Flip(true, true, &offset, &placed);
      break;
    default:
      moved = image.Rotate(rotate_, &offset, &placed);
      break;
  }
  if (!moved && zarns::media::ZImgOutOfMemory()) return Starved(slot);
  const DWORD loaded = sprite ? sprite->LoadCxImageAlpha(image.GetImage(), image.GetAlpha())
                              : bitmap->LoadCxImageAlpha(image.GetImage(), image.GetAlpha());
  // A picture read with its plane loads unless memory runs out.
  if (loaded != 0 && image.GetAlpha()) return Starved(slot);
  if (moved) {
    frame.x += placed.x + offset.x;
    frame.y += placed.y + offset.y;
  }
}
