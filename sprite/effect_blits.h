// The sprite modes that recolour the picture (gray, green, the sixteen
// blend-factor pairs of the opengl mode) and the plain-integer blits that
// draw every run pixel through a one-pixel rule. All of them walk the one
// sprite blitter frame; each is a DrawRoutine (destination VBmpStruct, source
// VItbmpStruct) returning 0, or eERR from the frame's edge test.
#pragma once
#include <array>
#include <cstdint>

#include "zarns/object.h"

// Style-table entries 16, 18 and 19: the shared validating wrapper, then the mode.
DWORD safe_itbmp_gray_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_itbmp_green_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD safe_itbmp_opengl_blit(std::uintptr_t dst, std::uintptr_t src);

DWORD itbmp_gray_blit(std::uintptr_t dst, std::uintptr_t src);
DWORD itbmp_green_blit(std::uintptr_t dst, std::uintptr_t src);

// Mode m = source factor x 4 + destination factor, factors ZERO, ONE,
// SRC_ALPHA, ONE_MINUS_SRC_ALPHA; the low 16 bits of userData modulate the source.
extern const std::array<DrawRoutine, 16> itbmp_opengl_blits;
// Picks the entry by byte 2 of userData (16 and above count as 0).
DWORD itbmp_opengl_blit(std::uintptr_t dst, std::uintptr_t src);

// No table holds these; they apply the single-pixel rules of the modes to
// every pixel of a run, without the head/group split.
DWORD itbmp_trans_blit_plain(std::uintptr_t dst, std::uintptr_t src);
DWORD itbmp_alpha_blit_plain(std::uintptr_t dst, std::uintptr_t src);
DWORD itbmp_highlight_blit_plain(std::uintptr_t dst, std::uintptr_t src);
DWORD itbmp_gray_blit_plain(std::uintptr_t dst, std::uintptr_t src);
DWORD itbmp_selector_blit_plain(std::uintptr_t dst, std::uintptr_t src);
