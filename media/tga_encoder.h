// Writing alpha bitmaps as TGA bytes in memory: the bytes SaveTGA puts in a
// file, for callers that keep them in memory instead.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/win32_types.h"

class VAlphaBitmap;

namespace zarns::tga {

// An uncompressed 32-bit TGA of a 16-bit alpha bitmap (18-byte header, rows
// bottom row first, blue, green, red, alpha bytes) in a new malloc block that
// the caller releases with free. 0; bNUL without a record; bTYP for a
// paletted bitmap or a side above 65535; mNEW when the block cannot be had.
DWORD EncodeAlphaBitmap(const VAlphaBitmap& bitmap, std::uint8_t** bytes, std::size_t* size);

}  // namespace zarns::tga
