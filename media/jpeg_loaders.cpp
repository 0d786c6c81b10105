// JPEG pictures into bitmaps: a JPEG file, and the JPEG part of a packed Zarn
// image held in memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/load_target.h"
#include "platform/file_io.h"
#include "platform/jpeg_codec.h"
#include "platform/le_bytes.h"

namespace {

using zarns::jpeg::Status;

// Decoded RGB565 rows go straight into the bitmap's rows when they fit there,
// else through a scratch row of which the part that fits is kept.
class BitmapSink final : public zarns::jpeg::RowSink {
 public:
  explicit BitmapSink(VBitmap* bmp) : bmp_(bmp) {}
  ~BitmapSink() { std::free(scratch_); }
  BitmapSink(const BitmapSink&) = delete;
  BitmapSink& operator=(const BitmapSink&) = delete;

  bool Begin(std::uint32_t width, std::uint32_t height) override {
    if (width > 65535 || height > 65535) {
      code_ = bFIL;
      return false;
    }
    width_ = int(width);
    code_ = zarns::media::PrepareTarget(bmp_, int(width), int(height), &target_);
    if (code_) return false;
    if (target_.w < width_ || target_.h < int(height)) {
      scratch_ = static_cast<std::uint8_t*>(std::malloc(std::size_t(width) * 2));
      if (!scratch_) {
        code_ = mNEW;
        return false;
      }
    }
    return true;
  }
  std::uint8_t* Row(std::uint32_t y) override {
    if (int(y) < target_.h && target_.w == width_) return reinterpret_cast<std::uint8_t*>((*bmp_)[int(y)]);
    // Rows below the bitmap are decoded into the scratch row and dropped.
    return scratch_;
  }
  void EndRow(std::uint32_t y) override {
    if (int(y) < target_.h && target_.w < width_) std::memcpy((*bmp_)[int(y)], scratch_, std::size_t(target_.w) * 2);
  }

  // The result for a decode status; a failed decode leaves no record this
  // call made.
  DWORD Finish(Status status) {
    if (status != Status::kOk && target_.created) bmp_->Destroy();
    switch (status) {
      case Status::kOk: return 0;
      case Status::kUnsupported: return bTYP;
      case Status::kRefused: return code_;
      default: return bFIL;
    }
  }

 private:
  VBitmap* bmp_;
  zarns::media::Target target_;
  int width_ = 0;
  std::uint8_t* scratch_ = nullptr;
  DWORD code_ = 0;
};

}  // namespace

DWORD VBitmap::Load(const char* path) {
  // Found the way Windows would find it; a directory is no file.
  const int fd = path ? zarns::fio::OpenRegularFile(path) : -1;
  std::FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!file) {
    if (fd >= 0) zarns::fio::CloseFile(fd);
    std::fprintf(stderr, "can't open %s\n", path ? path : "");
    return fOPN;
  }
  BitmapSink sink(this);
  const Status status = zarns::jpeg::DecodeFile(file, zarns::jpeg::Output::kRgb565, &sink);
  std::fclose(file);
  return sink.Finish(status);
}

DWORD VBitmap::LoadZarnsByJpeglib(void* data, DWORD length) {
  if (!data) return fRED;
  if (length > 0 && length < 8) return bFIL;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t jpegLength = zarns::le::Load32(bytes + 4);
  // A known length bounds the JPEG to the data.
  if (length >= 8 && jpegLength > length - 8) jpegLength = length - 8;
  BitmapSink sink(this);
  return sink.Finish(zarns::jpeg::DecodeMemory(bytes + 8, jpegLength, zarns::jpeg::Output::kRgb565, &sink));
}

DWORD VBitmap::LoadZarnsByIJL(void*, DWORD) { return 0; }

DWORD VAlphaBitmap::LoadZarnsByJpeglib(void* data, DWORD length) { return VBitmap::LoadZarnsByJpeglib(data, length); }

DWORD VAlphaBitmap::LoadZarnsByIJL(void*, DWORD) { return 0; }
