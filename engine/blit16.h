// The 16-bit bitmap draw routines: validating wrappers (what the style table
// holds) and the pixel kernels they call. Every routine is a DrawRoutine:
// (destination record, source record) as VBmpStruct addresses, result 0.
#pragma once
#include <cstdint>

#include "zarns/object.h"

// Wrappers: refuse a paletted source, then a source whose pixels are not in
// one live registered block (logged, naming the wrapper), then draw.
DWORD safe_blit16(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_additive_blit16(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_subtract_blit16(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_trans_blit16(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_mask_blit16(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_back_blit16(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_mask_trans_blit16(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_mask_depth_blit16(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_blit16_as_gray(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_blit16_as_highlight(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_blit16_as_green(std::uintptr_t dst, std::uintptr_t src);

// Kernels: no registry check. Both records must be 16-bit (a paletted record
// on either side draws nothing); only the clipped pixels are read and written.
DWORD blit16_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD additive_blit16_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD subtract_blit16_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD trans_blit16_kernel(std::uintptr_t dst, std::uintptr_t src);  // level: low 16 bits of src userData
DWORD mask_blit16_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD back_blit16_kernel(std::uintptr_t dst, std::uintptr_t src);  // copies dst pixels into src
DWORD mask_trans_blit16_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD mask_depth_blit16_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD blit16_as_gray_kernel(std::uintptr_t dst, std::uintptr_t src);
DWORD blit16_as_highlight_kernel(std::uintptr_t dst, std::uintptr_t src);  // percent: low 8 bits of userData
DWORD blit16_as_green_kernel(std::uintptr_t dst, std::uintptr_t src);
// (record, colour in the low 16 bits): fills w x h at bits, ignoring the pen.
DWORD clear16_kernel(std::uintptr_t record, std::uintptr_t color);
