// Row routines of the 16-bit styles that have a fast path: the scalar
// reference and an SSE2 version that must give the same pixels. Each reads
// n source pixels and n destination pixels and writes n destination pixels,
// nothing beyond; rows may start at any address.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/win32_types.h"

namespace zarns::blit16 {

// param: the destination weight t (0..32) for trans, the highlight factor
// (HighlightFactor of the percentage) for highlight, unused otherwise.
using RowFn = void (*)(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t param);

void AdditiveRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t);
void SubtractRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t);
void TransRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t t);
void GrayRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t);
void HighlightRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t factor);
// Colour key (0xF81F): a key source pixel leaves its destination pixel as it
// was; others are copied (mask) or mixed by the weight t (mask trans).
void MaskRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t);
void MaskTransRow(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t t);

// SSE2: eight pixels at a time, the row's remainder by the scalar rule.
void AdditiveRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t);
void SubtractRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t);
void TransRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t t);
void GrayRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t);
void HighlightRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t factor);
// The key rows compare eight pixels with the key and select: a group of only
// key pixels is not touched, one without any is stored without reading the
// destination, and a mixed one writes its key lanes back unchanged.
void MaskRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t);
void MaskTransRowSse2(std::uint8_t* d, const std::uint8_t* s, int n, std::uint32_t t);

// A rectangle of `rows` rows of n pixels, row after row at the two pitches:
// what a kernel calls once per draw, the row loop and row body compiled as
// one (small blocks have short rows, where a call per row shows).
using RectFn = void (*)(std::uint8_t* d, std::ptrdiff_t dPitch, const std::uint8_t* s, std::ptrdiff_t sPitch,
                        int n, int rows, std::uint32_t param);

// What the kernels run: rectangles of the fastest rows the processor has.
struct FastRects {
  RectFn additive, subtract, trans, gray, highlight, mask, maskTrans;
};
const FastRects& Rects();

}  // namespace zarns::blit16
