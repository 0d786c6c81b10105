// Why a ZImg call failed, for callers that must tell a picture they cannot
// read from one they could not get memory for (the holder's own results are
// only 1 and 0).
#pragma once

namespace zarns::media {

// Whether a ZImg call on this thread was refused a block by the host
// allocator since the last ClearZImgOutOfMemory.
bool ZImgOutOfMemory();
void ClearZImgOutOfMemory();

}  // namespace zarns::media
