// Draw routines of the alpha bitmap's style table: validating wrappers (the
// table entries), dispatchers by source layout and the per-layout kernels.
// Every routine takes (destination record, source record) and returns 0.
#pragma once
#include <cstdint>

#include "zarns/records.h"
#include "zarns/win32_types.h"

// Validating wrappers: refuse (log and draw nothing) a source whose pixels,
// levels or palette are not inside live registered blocks.
DWORD safe_alpha_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_alpha_trans_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_alpha_blit16_gray(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_alpha_transfull_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_alpha_blit_as_gray(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_alpha_blit_as_highlight(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_alpha_blit_as_green(std::uintptr_t dst, std::uintptr_t src);

// Dispatchers: the 16-bit kernel when the source has no palette, else the 8-bit one.
DWORD alpha_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_trans_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_transfull_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_blit_as_gray(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_blit_as_highlight(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_blit_as_green(std::uintptr_t dst, std::uintptr_t src);

// Kernels. A paletted destination is never drawn into.
DWORD alpha_blit16_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_blit16_as_gray_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_blit16_as_green_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_blit16_as_highlight_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_trans_blit16_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_transfull_blit16_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_blit8_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_blit8_as_gray_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_blit8_as_green_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_blit8_as_highlight_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD alpha_trans_blit8_kernel(std::uintptr_t dst, std::uintptr_t src);

namespace zarns {

// The wrappers' registry check: the pixel bytes of every row, the levels
// under them (half the pixel bytes for 16-bit, as many for 8-bit) and, for
// 8-bit sources, the 512-byte palette. A failed check is logged by the registry.
bool AlphaSourceReadable(const VAlphaBmpStruct* src);

// Test and benchmark seam: false sends every kernel down its scalar
// reference path (the default is the fastest path each kernel has).
void SetAlphaVectorPathsForTest(bool on);
// With vector paths on: false keeps to the 128-bit paths where a kernel also
// has a 256-bit one (taken when the CPU has AVX2).
void SetAlphaWidePathsForTest(bool on);
bool AlphaWidePathsAvailable();

}  // namespace zarns
