// ZImg: the picture holder and the packed Zarn image it reads and writes, and
// the flips and turns of its decoded picture.
#include "zarns/zimg.h"

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "media/zimg_memory.h"
#include "memmgr/memmgr.h"
#include "platform/cximage.h"
#include "platform/jpeg_codec.h"
#include "platform/le_bytes.h"
#include "platform/rotate_rect.h"
#include "zarns/zfile.h"

namespace {

thread_local bool t_outOfMemory = false;

// Every block of the holder comes from here, so that a refusal is known.
void* Allocate(std::size_t size) {
  void* block = MemAllocate(size);
  if (!block) t_outOfMemory = true;
  return block;
}

constexpr std::uint64_t kMaxFullSide = 65535;
constexpr DWORD kZlibLevel = 6;

// Kit pictures live in blocks of the host allocator.
CxImage* NewKitImage() {
  void* block = Allocate(sizeof(CxImage));
  return block ? new (block) CxImage(0) : nullptr;
}
void DeleteKitImage(CxImage* image) {
  if (!image) return;
  image->~CxImage();
  MemFree(image);
}

// A kit picture owned for the length of one call.
class TempImage {
 public:
  TempImage() : image_(NewKitImage()) {}
  ~TempImage() { DeleteKitImage(image_); }
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;
  CxImage* get() const { return image_; }
  CxImage* operator->() const { return image_; }
  explicit operator bool() const { return image_ != nullptr; }

 private:
  CxImage* image_;
};

// A buffer from the kit's encoder, released with free.
struct EncodedJpeg {
  BYTE* bytes = nullptr;
  std::int32_t size = 0;
  ~EncodedJpeg() { std::free(bytes); }
};

bool EncodeAt(CxImage* image, DWORD q, EncodedJpeg* out) {
  image->SetJpegQuality(BYTE(q % 101));
  return image->Encode(out->bytes, out->size, CxImage::kFormatJpg) && out->size > 0;
}

// Inflates n bytes into a plane of exactly `room` bytes already set to 255:
// a shorter stream leaves the rest opaque, a longer or corrupt one fails.
bool InflateAlpha(BYTE* plane, std::uint64_t room, const std::uint8_t* src, std::uint64_t n) {
  if (n == 0) return true;
  uLongf len = uLongf(room);
  return uncompress(plane, &len, src, uLong(n)) == Z_OK;
}

}  // namespace

void GetAlphaBoundingBox(const unsigned char* plane, int width, int height, int* minX, int* maxX, int* minY,
                         int* maxY) {
  if (!plane || width <= 0 || height <= 0) return;
  *minX = width, *maxX = 0, *minY = height, *maxY = 0;
  for (int i = 0; i < height; ++i) {
    const unsigned char* row = plane + std::size_t(i) * std::size_t(width);
    for (int j = 0; j < width; ++j) {
      if (!row[j]) continue;
      if (j < *minX) *minX = j;
      if (j > *maxX) *maxX = j;
      if (i < *minY) *minY = i;
      if (i > *maxY) *maxY = i;
    }
  }
}

ZImg::~ZImg() { Destroy(); }

void ZImg::Destroy() {
  MemFree(alpha_);
  MemFree(raw_);
  DeleteKitImage(image_);
  alpha_ = raw_ = nullptr;
  image_ = nullptr;
  size_ = 0;
  type_ = kEmpty;
}

bool ZImg::NewImage() {
  DeleteKitImage(image_);
  image_ = NewKitImage();
  return image_ != nullptr;
}

int ZImg::ReadBmpMem(const void* data, DWORD size) {
  Destroy();
  if (!data) return 0;
  raw_ = static_cast<BYTE*>(Allocate(size));
  if (!raw_) return 0;
  std::memcpy(raw_, data, size);
  size_ = size;
  type_ = kBmp;
  return 1;
}

int ZImg::ReadTgaMem(const void* data, DWORD size, bool decode) {
  if (!ReadBmpMem(data, size)) return 0;
  type_ = kTga;
  if (!decode) return 1;
  if (!NewImage()) {
    Destroy();
    return 0;
  }
  // Whatever the outcome: an undecodable file leaves an empty picture.
  image_->Decode(raw_, size_, CxImage::kFormatTga);
  return 1;
}

int ZImg::ReadJpgMem(const void* data, DWORD size) {
  Destroy();
  if (!data || !NewImage() || !image_->Decode(static_cast<const BYTE*>(data), size, CxImage::kFormatJpg)) {
    Destroy();
    return 0;
  }
  size_ = size;
  type_ = kBmp;
  return 1;
}

int ZImg::ReadZarnMem(const void* data, DWORD size) {
  Destroy();
  if (!data || size < 8) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  switch (bytes[0]) {
    case 3:
      // The length word is not consulted: the JPEG is the rest of the data.
      return ReadJpgMem(bytes + 8, size - 8);
    case 4:
      return ReadJpgAlphaMem(data, size);
    case 6:
      return ReadJpgAlphaMemEx(data, size);
    default:
      return 0;
  }
}

int ZImg::ReadJpgAlphaMem(const void* data, DWORD size) {
  Destroy();
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint64_t jpegLength = zarns::le::Load32(bytes + 4);
  if (jpegLength > std::uint64_t(size) - 8 || !NewImage() ||
      !image_->Decode(bytes + 8, DWORD(jpegLength), CxImage::kFormatJpg)) {
    Destroy();
    return 0;
  }
  const std::uint64_t room = std::uint64_t(image_->GetWidth()) * image_->GetHeight();
  alpha_ = static_cast<BYTE*>(Allocate(room));
  if (!alpha_) {
    Destroy();
    return 0;
  }
  std::memset(alpha_, 255, room);
  if (!InflateAlpha(alpha_, room, bytes + 8 + jpegLength, size - 8 - jpegLength)) {
    Destroy();
    return 0;
  }
  type_ = kJpegAlpha;
  return 1;
}

int ZImg::ReadJpgAlphaMemEx(const void* data, DWORD size) {
  Destroy();
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint64_t jpegLength = zarns::le::Load32(bytes + 4);
  // The JPEG and the 16-byte block after it lie inside the data.
  if (jpegLength > std::uint64_t(size) - 8 || std::uint64_t(size) - 8 - jpegLength < 16) return 0;
  TempImage box;
  if (!box || !box->Decode(bytes + 8, DWORD(jpegLength), CxImage::kFormatJpg)) return 0;
  const std::uint8_t* block = bytes + 8 + jpegLength;
  const std::uint64_t fw = zarns::le::Load32(block), fh = zarns::le::Load32(block + 4);
  const std::uint64_t bx = zarns::le::Load32(block + 8), by = zarns::le::Load32(block + 12);
  const std::uint64_t bw = box->GetWidth(), bh = box->GetHeight();
  if (fw == 0 || fh == 0 || fw > kMaxFullSide || fh > kMaxFullSide || fw * fh > zarns::jpeg::MaxPixels() ||
      bx + bw > fw || by + bh > fh || box->GetBpp() != 24)
    return 0;
  // The picture outside the box stays colour 0 (the kit clears new pictures).
  if (!NewImage() || !image_->Create(DWORD(fw), DWORD(fh), 24)) {
    Destroy();
    return 0;
  }
  for (std::uint64_t i = 0; i < bh; ++i) {
    const BYTE* from = box->GetBits(DWORD(i));
    BYTE* to = image_->GetBits(DWORD(by + i));
    if (!from || !to) {
      Destroy();
      return 0;
    }
    std::memcpy(to + 3 * bx, from, std::size_t(3 * bw));
  }
  const std::uint64_t room = fw * fh;
  alpha_ = static_cast<BYTE*>(Allocate(room));
  if (!alpha_) {
    Destroy();
    return 0;
  }
  std::memset(alpha_, 255, room);
  if (!InflateAlpha(alpha_, room, block + 16, size - 24 - jpegLength)) {
    Destroy();
    return 0;
  }
  type_ = kJpegAlpha;
  return 1;
}

int ZImg::WriteZarnMem(void* dst, DWORD* size, unsigned char* alpha, DWORD q) {
  if (type_ == kBmp) return WriteJpgMem(dst, size, q, 1);
  if (type_ == kTga) return WriteJpgAlphaMem(dst, size, alpha, q);
  return 0;
}

int ZImg::WriteJpgMem(void* dst, DWORD* size, DWORD q, int withHeader) {
  // Only raw BMP bytes can be encoded again.
  if (!dst || !size || type_ != kBmp || !raw_) return 0;
  TempImage image;
  EncodedJpeg jpeg;
  if (!image || !image->Decode(raw_, size_, CxImage::kFormatBmp) || !EncodeAt(image.get(), q, &jpeg)) return 0;
  const std::uint64_t header = withHeader ? 8 : 0;
  if (header + std::uint64_t(jpeg.size) > *size) return 0;
  auto* out = static_cast<std::uint8_t*>(dst);
  if (withHeader) {
    zarns::le::Store32(out, 3);
    zarns::le::Store32(out + 4, DWORD(jpeg.size));
  }
  std::memcpy(out + header, jpeg.bytes, std::size_t(jpeg.size));
  *size = DWORD(header + std::uint64_t(jpeg.size));
  return 1;
}

int ZImg::WriteJpgAlphaMem(void* dst, DWORD* size, unsigned char* alpha, DWORD q) {
  if (!dst || !size || type_ != kTga || !raw_) return 0;
  TempImage image;
  if (!image || !image->Decode(raw_, size_, CxImage::kFormatTga)) return 0;
  const int fw = int(image->GetWidth()), fh = int(image->GetHeight());
  const BYTE* plane = alpha ? alpha : image->AlphaGetPointer(0, 0);
  int minX = 0, maxX = 0, minY = 0, maxY = 0;
  GetAlphaBoundingBox(plane, fw, fh, &minX, &maxX, &minY, &maxY);
  const int boxW = maxX - minX + 1, boxH = maxY - minY + 1;
  const bool cropped =
      plane && image->GetBpp() == 24 && minX < maxX && minY < maxY && (boxW < fw || boxH < fh);

  TempImage box;
  CxImage* encoded = image.get();
  if (cropped) {
    if (!box || !box->Create(DWORD(boxW), DWORD(boxH), 24)) return 0;
    for (int i = 0; i < boxH; ++i) {
      const BYTE* from = image->GetBits(DWORD(minY + i));
      if (!from) return 0;
      std::memcpy(box->GetBits(DWORD(i)), from + 3 * std::size_t(minX), 3 * std::size_t(boxW));
    }
    encoded = box.get();
  }
  EncodedJpeg jpeg;
  if (!EncodeAt(encoded, q, &jpeg)) return 0;

  const std::uint64_t capacity = *size;
  const std::uint64_t head = 8 + std::uint64_t(jpeg.size) + (cropped ? 16 : 0);
  if (head > capacity) return 0;
  auto* out = static_cast<std::uint8_t*>(dst);
  zarns::le::Store32(out, cropped ? 6 : 4);
  zarns::le::Store32(out + 4, DWORD(jpeg.size));
  std::memcpy(out + 8, jpeg.bytes, std::size_t(jpeg.size));
  if (cropped) {
    std::uint8_t* block = out + 8 + jpeg.size;
    zarns::le::Store32(block, DWORD(fw));
    zarns::le::Store32(block + 4, DWORD(fh));
    zarns::le::Store32(block + 8, DWORD(minX));
    zarns::le::Store32(block + 12, DWORD(minY));
  }
  std::uint64_t total = head;
  if (plane) {
    // The whole plane whatever the box, into the room that is left.
    uLongf packed = uLongf(capacity - head);
    if (compress2(out + head, &packed, plane, uLong(std::uint64_t(fw) * std::uint64_t(fh)), int(kZlibLevel)) != Z_OK)
      return 0;
    total += packed;
  }
  *size = DWORD(total);
  return 1;
}

int ZImg::WriteRaw(void* dst, std::uint64_t capacity, DWORD* size, int refused) {
  if (!size || type_ == refused) return 0;
  // A decoded JPEG keeps its length but no bytes to hand out.
  if (size_ > 0 && (!raw_ || !dst || size_ > capacity)) return 0;
  if (size_ > 0) std::memcpy(dst, raw_, size_);
  *size = size_;
  return 1;
}

int ZImg::WriteBmpMem(void* dst, DWORD* size) { return WriteRaw(dst, UINT64_MAX, size, kTga); }
int ZImg::WriteTgaMem(void* dst, DWORD* size) { return WriteRaw(dst, UINT64_MAX, size, kBmp); }
int ZImg::WriteBmpMem(void* dst, DWORD capacity, DWORD* size) { return WriteRaw(dst, capacity, size, kTga); }
int ZImg::WriteTgaMem(void* dst, DWORD capacity, DWORD* size) { return WriteRaw(dst, capacity, size, kBmp); }

namespace {

// Puts the holder's alpha plane into the kit picture before a transform.
bool LendAlpha(CxImage* image, const BYTE* alpha) {
  if (!alpha) return true;
  const std::uint64_t n = std::uint64_t(image->GetWidth()) * image->GetHeight();
  return n <= UINT32_MAX && image->AlphaCopy(alpha, DWORD(n));
}

// Copies the picture's plane into block, which holds n bytes; false when
// the picture has no plane of that size.
bool CopyAlphaInto(const CxImage* image, BYTE* block, std::uint64_t n) {
  const BYTE* plane = image->AlphaGetPointer(0, 0);
  if (!plane || std::uint64_t(image->GetWidth()) * image->GetHeight() != n) return false;
  std::memcpy(block, plane, std::size_t(n));
  return true;
}

}  // namespace

// The holder's plane always has the picture's size: a flip copies the
// flipped plane back into it, a turn into a block taken before the picture
// turns, so that a turn without memory for it leaves the holder as it was.
bool ZImg::Flip(bool mirror, bool flip, const VPointEx<int>* point, VRect* rect) {
  if (!image_ || (!mirror && !flip)) return false;
  const int w = int(image_->GetWidth()), h = int(image_->GetHeight());
  if (!LendAlpha(image_, alpha_)) return false;
  bool ok = true;
  if (mirror && !image_->Mirror(false, true)) ok = false;
  if (flip && !image_->Flip(false, true)) ok = false;
  if (alpha_ && !CopyAlphaInto(image_, alpha_, std::uint64_t(w) * std::uint64_t(h))) ok = false;
  if (rect) CalcFlipRect(w, h, mirror, flip, point ? *point : VPointEx<int>(0, 0), *rect);
  return ok;
}

bool ZImg::Rotate(int angle, const VPointEx<int>* point, VRect* rect) {
  if (!image_ || angle == 0) return false;
  const int w = int(image_->GetWidth()), h = int(image_->GetHeight());
  BYTE* turned = nullptr;
  std::uint64_t n = 0;
  if (alpha_) {
    // The size the kit gives the turned picture.
    const zarns::kit::TurnedRect size = zarns::kit::Turn(w, h, angle, 0, 0);
    if (size.w <= 0 || size.h <= 0 || size.w > 65535 || size.h > 65535) return false;
    n = std::uint64_t(size.w) * std::uint64_t(size.h);
    turned = static_cast<BYTE*>(Allocate(std::size_t(n)));
    if (!turned) return false;
  }
  if (!LendAlpha(image_, alpha_) || !image_->Rotate2(float(angle), nullptr, 2, 2, nullptr, true, false)) {
    MemFree(turned);
    return false;
  }
  bool ok = true;
  if (alpha_) {
    if (CopyAlphaInto(image_, turned, n)) {
      MemFree(alpha_);
      alpha_ = turned;
    } else {
      // Not the size foreseen: the holder keeps no plane rather than one of
      // another size.
      MemFree(turned);
      MemFree(alpha_);
      alpha_ = nullptr;
      ok = false;
    }
  }
  if (rect) CalcRotateRect(w, h, angle, point ? *point : VPointEx<int>(0, 0), *rect);
  return ok;
}

void ZImg::CalcFlipRect(int w, int h, bool mirror, bool flip, const VPointEx<int>& p, VRect& rect) {
  rect.w = w;
  rect.h = h;
  rect.x = mirror ? p.x - w : -p.x;
  rect.y = flip ? p.y - h : -p.y;
}

void ZImg::CalcRotateRect(int w, int h, int angle, const VPointEx<int>& p, VRect& rect) {
  if (angle == 0) return;
  const zarns::kit::TurnedRect placed = zarns::kit::Turn(w, h, angle, p.x, p.y);
  // The size is the one the kit gives the turned picture, whatever the anchor.
  const zarns::kit::TurnedRect size = zarns::kit::Turn(w, h, angle, 0, 0);
  rect.x = std::int32_t(std::trunc(placed.minX));
  rect.y = std::int32_t(std::trunc(placed.minY));
  rect.w = std::int32_t(size.w);
  rect.h = std::int32_t(size.h);
}

int ZImg::ReadBmpFile(const char* path) {
  Destroy();
  ZFile file;
  return path && file.Open(path) ? ReadBmpMem(file.GetBuffer(), file.GetSize()) : 0;
}

int ZImg::ReadTgaFile(const char* path) {
  Destroy();
  ZFile file;
  return path && file.Open(path) ? ReadTgaMem(file.GetBuffer(), file.GetSize(), false) : 0;
}

int ZImg::ReadJpgFile(const char* path) {
  Destroy();
  ZFile file;
  return path && file.Open(path) ? ReadJpgMem(file.GetBuffer(), file.GetSize()) : 0;
}

int ZImg::ReadZarnFile(const char* path) {
  Destroy();
  ZFile file;
  return path && file.Open(path) ? ReadZarnMem(file.GetBuffer(), file.GetSize()) : 0;
}

template <class Writer>
int ZImg::SaveThrough(const char* path, std::uint64_t capacity, Writer write) {
  if (!path || capacity > UINT32_MAX) return 0;
  // A zero-byte result still needs a block to point at.
  void* buffer = Allocate(std::size_t(capacity ? capacity : 1));
  if (!buffer) return 0;
  DWORD size = DWORD(capacity);
  ZFile file;
  int ok = write(buffer, &size) && file.Create(size);
  if (ok) {
    if (size) std::memcpy(file.GetBuffer(), buffer, size);
    ok = file.Write(path);
  }
  MemFree(buffer);
  return ok;
}

int ZImg::WriteBmpFile(const char* path) {
  return SaveThrough(path, size_, [this](void* dst, DWORD* n) { return WriteBmpMem(dst, *n, n); });
}

int ZImg::WriteTgaFile(const char* path) {
  return SaveThrough(path, size_, [this](void* dst, DWORD* n) { return WriteTgaMem(dst, *n, n); });
}

int ZImg::WriteJpgFile(const char* path, DWORD q) {
  return SaveThrough(path, size_, [this, q](void* dst, DWORD* n) { return WriteJpgMem(dst, n, q, 0); });
}

int ZImg::WriteZarnFile(const char* path, DWORD q) {
  // A packed picture is expected to be smaller than its source, but a JPEG
  // header alone outweighs the smallest sources.
  const std::uint64_t capacity = size_ < 2048 ? 2048 : size_;
  return SaveThrough(path, capacity, [this, q](void* dst, DWORD* n) { return WriteZarnMem(dst, n, nullptr, q); });
}

namespace zarns::media {

bool ZImgOutOfMemory() { return t_outOfMemory; }
void ClearZImgOutOfMemory() { t_outOfMemory = false; }

}  // namespace zarns::media
