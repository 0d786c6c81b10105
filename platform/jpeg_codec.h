// JPEG decoding and encoding over libjpeg, shared by the imaging kit and the
// bitmap loaders. A decoding error never ends the process: libjpeg's fatal
// errors jump back here and become a status; its warnings are not printed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zarns::jpeg {

enum class Status {
  kOk,
  kBadData,      // not a JPEG, corrupt, or larger than the decoder accepts
  kUnsupported,  // four-component (CMYK or YCCK) pictures
  kRefused,      // the sink declined the picture
};

// Decoded pixel layout: blue, green, red bytes, or native-endian RGB565 words
// holding the top 5, 6 and 5 bits of each channel.
enum class Output { kBgr24, kRgb565 };

// Receives a picture row by row, top row first.
class RowSink {
 public:
  // Called once the header is known; false stops the decode with kRefused.
  virtual bool Begin(std::uint32_t width, std::uint32_t height) = 0;
  // Where row y goes: room for width pixels of the output layout.
  virtual std::uint8_t* Row(std::uint32_t y) = 0;
  // Row y has been written.
  virtual void EndRow(std::uint32_t y) { (void)y; }

 protected:
  ~RowSink() = default;
};

// The decoder's size limit: pictures of more pixels are refused as kBadData
// before anything is allocated for them.
std::uint64_t MaxPixels();
// Test and fuzzing seam: a smaller (or restored) limit.
void SetMaxPixels(std::uint64_t pixels);

// Decodes size bytes at data. Data that ends early is finished with an
// end-of-image marker, as a stream cut short on disk is shown as far as it goes.
Status DecodeMemory(const std::uint8_t* data, std::size_t size, Output output, RowSink* sink);
// The same from an open file, read from its current position.
Status DecodeFile(std::FILE* file, Output output, RowSink* sink);

// Blue, green, red, pad pixels (libjpeg's padded output) to RGB565 words of
// their top 5, 6 and 5 bits: the SSE2 form and its scalar reference.
void PackRgb565(const std::uint8_t* bgrx, std::uint32_t width, std::uint16_t* out);
void PackRgb565Scalar(const std::uint8_t* bgrx, std::uint32_t width, std::uint16_t* out);

// Hands out the picture to encode, row by row, top row first.
class RowSource {
 public:
  // Row y as width pixels of blue, green, red bytes.
  virtual const std::uint8_t* Row(std::uint32_t y) = 0;

 protected:
  ~RowSource() = default;
};

// Encodes a width x height picture at quality 0..100 (0 counts as 1) into a
// new buffer from malloc that the caller releases with free. False (nothing
// to release) on any failure.
bool Encode(std::uint32_t width, std::uint32_t height, int quality, RowSource* source,
            std::uint8_t** out, std::size_t* outSize);

}  // namespace zarns::jpeg
