// The BMP header as the bitmap loaders read it, with their error codes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/bmp_format.h"
#include "zarns/bitmap.h"

namespace zarns::media {

// 0 with info filled; bTYP for a kind of BMP not read, bFIL for a damaged or
// short header.
inline DWORD ReadBmpInfo(const void* data, std::size_t size, zarns::bmpfile::Info* info) {
  using zarns::bmpfile::Parse;
  switch (zarns::bmpfile::ReadInfo(static_cast<const std::uint8_t*>(data), size, info)) {
    case Parse::kOk: return 0;
    case Parse::kUnsupported: return bTYP;
    default: return bFIL;
  }
}

}  // namespace zarns::media
