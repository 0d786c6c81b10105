// SingleBitmaps, one animation frame holding one picture, and BitmapDatas,
// the reference-counted buffer holder offered to hosts.
#include <climits>

#include "zarns/alphabitmap.h"
#include "zarns/animation.h"
#include "zarns/bitmap.h"
#include "zarns/checkptr.h"
#include "zarns/itbmp.h"
#include "zarns/memory.h"

// Deletes all three pictures; deleting a null pointer does nothing, so any mix of them may be set.
SingleBitmaps::~SingleBitmaps() {
  delete alpha_;
  delete sprite_;
  delete bitmap_;
}

// Sprite first, then alpha picture, then plain bitmap; SetPos and SetUserData follow the same
// order, so they act on the picture returned here.
VObject* SingleBitmaps::GetBmp() const {
  if (sprite_) return sprite_;
  if (alpha_) return alpha_;
  return bitmap_;
}

bool SingleBitmaps::IsValid() const {
  const VObject* picture = GetBmp();
  return picture && picture->IsValid();
}

// Only a sprite or an alpha picture can be hit. For an alpha picture, a point outside its sides or
// a missing level plane misses, and otherwise the level at the point is compared with the
// threshold. A plain bitmap on its own never hits.
bool SingleBitmaps::PtInThis(POINT pt, int level) const {
  if (sprite_) return sprite_->PtInThis(pt, level);
  if (!alpha_) return false;
  const VAlphaBmpStruct* r = alpha_->GetAlphaBmpStruct();
  if (!r || !r->alpha || pt.x < 0 || pt.y < 0 || pt.x >= r->w || pt.y >= r->h) return false;
  return alpha_->ChannelLine(pt.y)[pt.x] >= level;
}

void SingleBitmaps::SetUserData(DWORD v) {
  if (sprite_)
    sprite_->SetUserDataLow8(v);
  else if (alpha_)
    alpha_->SetUserData(v);
  else if (bitmap_)
    bitmap_->SetUserData(v);
}

// Only a sprite takes a colour type; on other pictures this does nothing.
void SingleBitmaps::SetColorType(DWORD v) {
  if (sprite_) sprite_->SetColorType(v);
}

void SingleBitmaps::SetPos(int px, int py) {
  if (VObject* picture = GetBmp()) picture->SetPos(px, py);
}

// Sums in 64 bits so that large pictures cannot wrap, then clamps the total to INT_MAX.
int SingleBitmaps::GetSize() const {
  std::int64_t size = sizeof(SingleBitmaps);
  if (alpha_) size += alpha_->GetSize();
  if (sprite_) size += sprite_->GetSize();
  if (bitmap_) size += bitmap_->GetSize();
  return size > INT_MAX ? INT_MAX : int(size);
}

// A plain bitmap on its own copies nothing.
void SingleBitmaps::CopyTo(VAlphaBitmap* dst, float sx, float sy) const {
  if (!dst) return;
  if (sprite_)
    sprite_->CopyTo(dst, sx, sy);
  else if (alpha_)
    dst->CloneTGA(alpha_, sx, sy);
}

// Unlike CopyTo, the alpha picture is taken before the sprite here.
void SingleBitmaps::ResizeTo(VAlphaBitmap* dst, float sx, float sy) const {
  if (!dst) return;
  if (alpha_)
    dst->ResizeFrom(alpha_, sx, sy, 1);
  else if (sprite_)
    dst->ResizeFrom(sprite_, sx, sy, true, 1);
}

BitmapDatas::~BitmapDatas() {
  refCount_ = 0;
  CheckedFree(index_);
  CheckedFree(channel_);
  index_ = channel_ = nullptr;
}

// Copies the count and the buffer pointers as they are, without raising the count, so both objects
// then refer to the same buffers.
BitmapDatas& BitmapDatas::operator=(const BitmapDatas& other) {
  refCount_ = other.refCount_;
  index_ = other.index_;
  channel_ = other.channel_;
  deleteOnRelease_ = other.deleteOnRelease_;
  return *this;
}

void* BitmapDatas::operator new(std::size_t size) noexcept { return VNew(size); }
void BitmapDatas::operator delete(void* block) noexcept { VDelete(block); }

// Deletes the object only when the count reaches zero and deleteOnRelease_ is set; otherwise it
// returns the count that is left.
int BitmapDatas::Release() {
  const int count = --refCount_;
  if (count == 0 && deleteOnRelease_) {
    delete this;
    return 0;
  }
  return count;
}

void BitmapDatas::LoadData(void* /*data*/) {}
void BitmapDatas::LoadData(void* /*data*/, unsigned char* /*channel*/) {}
