// Reading TGA pictures held in memory: the header fields, and one pixel
// decoder for uncompressed and run-length coded data (true-colour pixels,
// grey values or colour-map indices, 1 to 4 bytes each) that never reads
// past the bytes it was given and never yields more than the picture's
// width x height pixels.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zarns::tga {

constexpr std::size_t kHeaderSize = 18;

struct Header {
  std::uint32_t idLength;
  std::uint32_t colorMapType;    // 1: a colour map follows the ID field
  std::uint32_t colorMapFirst;   // index of the colour map's first entry
  std::uint32_t colorMapLength;  // entries of the colour map
  std::uint32_t colorMapBits;    // bits per colour-map entry
  // 1 and 9 colour-mapped, 2 and 10 true-colour, 3 and 11 grey; the second
  // of each pair run-length coded.
  std::uint32_t imageType;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bitsPerPixel;
  // Bits 0-3: alpha bits per pixel; bit 4: columns stored right to left;
  // bit 5: rows stored top to bottom; bits 6-7: interleaving.
  std::uint32_t descriptor;

  bool TopDown() const { return (descriptor & 0x20u) != 0; }
  bool RightToLeft() const { return (descriptor & 0x10u) != 0; }
  std::uint32_t AlphaBits() const { return descriptor & 0x0Fu; }
  // Where the pixel data starts: after the header, the ID field and, when
  // there is one, the colour map (which true-colour pictures do not use).
  std::size_t PixelOffset() const {
    const std::size_t map = colorMapType == 1 ? std::size_t(colorMapLength) * ((colorMapBits + 7) / 8) : 0;
    return kHeaderSize + idLength + map;
  }
};

// Reads the header fields byte by byte. False when fewer than 18 bytes are given.
bool ReadHeader(const std::uint8_t* data, std::size_t size, Header* header);

// Whether size bytes of data could hold the width x height pixels the header
// announces, for a check before anything is allocated for them: uncompressed
// pixels take bytesPerPixel bytes each; run-length data gives at most 128
// pixels per 1 + bytesPerPixel bytes (a run packet). SIZE_MAX (no length
// known) bounds nothing.
bool CanHoldPixels(const Header& header, std::size_t size, std::uint32_t bytesPerPixel, bool runLength);

// Pixels one at a time in stored order, as blue, green, red and (32 bits) alpha.
class PixelDecoder {
 public:
  // data/size: the whole file; pixels start at header.PixelOffset(). bytesPerPixel
  // is 1 to 4. A strict decoder refuses a packet that runs past the last pixel;
  // a lenient one stops at the last pixel and ignores the rest of the packet.
  PixelDecoder(const std::uint8_t* data, std::size_t size, const Header& header,
               std::uint32_t bytesPerPixel, bool runLength, bool strict);

  // The next pixel's stored bytes into bgra, as many as a pixel has (alpha
  // untouched for 3-byte pixels). False once
  // width x height pixels have been given, when the data ends early, or for a
  // refused packet; failed() tells the last two apart from the first.
  bool Next(std::uint8_t bgra[4]);
  bool failed() const { return failed_; }

 private:
  bool Take(std::size_t n, const std::uint8_t** out);
  bool Fail();

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_;
  std::uint32_t bpp_;
  bool runLength_;
  bool strict_;
  bool failed_;
  std::uint64_t left_;        // pixels still to give
  std::uint32_t packetLeft_;  // pixels left in the current packet
  bool repeat_;
  std::uint8_t repeated_[4];
};

}  // namespace zarns::tga
