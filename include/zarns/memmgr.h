// The host allocator: every block the library allocates comes from here, and
// blocks the library hands to the host (fm_unpack's, for one) go back here.
// It lives in its own small library, libmemmgr, which a game may replace with
// its own allocator of the same three calls.
#pragma once
#include <cstddef>

#include "zarns/export.h"

ZARNS_API_BEGIN

extern "C" {
// Returns a block or null. MemAllocate(0) gives a unique non-null block.
void* MemAllocate(size_t size);
// Releases a block from MemAllocate or MemReallocate; null is ignored.
void MemFree(void* block);
// Resizes a block; null block behaves as MemAllocate. On failure the old block stays valid.
void* MemReallocate(void* block, size_t size);
}

ZARNS_API_END
