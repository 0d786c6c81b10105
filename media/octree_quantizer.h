// An octree colour quantiser: counts the 15-bit colours of an RGB565 buffer
// or a 24-bit kit picture in an octree of depth five, merges the least used
// branches until fewer than 256 colours remain, and maps every pixel to a
// palette index. A self-contained tool: nothing else in the library uses it.
#pragma once
#include <cstdint>

#include "zarns/memory.h"
#include "zarns/win32_types.h"

class CxImage;

struct ZOctreeNode {
  ZOctreeNode* parent = nullptr;
  ZOctreeNode* children[8] = {};
  std::int32_t pixelCount = 0;  // pixels counted here (leaves) or merged in
  std::int32_t redSum = 0;      // 5-bit component sums; averages once the palette is built
  std::int32_t greenSum = 0;
  std::int32_t blueSum = 0;
  std::int32_t paletteIndex = 0;

  // Frees the eight subtrees, nulls the child pointers and clears parent.
  void FreeChildren();
  bool IsLeaf() const;
  // Adds each child's count and sums to this node's.
  void MergeChildren();
  // At least one child, and every child a leaf.
  bool HasOnlyLeafChildren() const;

  // Nodes come from the host allocator; a failed allocation gives null.
  static void* operator new(size_t size) noexcept { return VNew(size); }
  static void operator delete(void* block) noexcept { VDelete(block); }
};

// One quantiser serves one picture: the tree is not reset between calls.
// The palette (256 RGB565 entries) and the index buffer outlive it and belong
// to the caller, also when the quantiser allocated them (with MemAllocate;
// release them with MemFree).
class ZOctreeQuantizer {
 public:
  ZOctreeQuantizer();
  // For the 24-bit path: indices receives one byte per pixel, the picture's
  // top row first, rows indexPitch bytes apart; palette may be null.
  ZOctreeQuantizer(BYTE* indices, WORD* palette, int indexPitch);
  ~ZOctreeQuantizer();
  ZOctreeQuantizer(const ZOctreeQuantizer&) = delete;
  ZOctreeQuantizer& operator=(const ZOctreeQuantizer&) = delete;

  // 16-bit path: width x height pixels, rows pitch bytes apart; indices is
  // then a new buffer of width x height bytes.
  void Quantize(const WORD* pixels, int width, int height, int pitch);
  // 24-bit path: only a 24-bit picture is counted and mapped.
  // Either way an empty picture, another depth or a failed allocation gives
  // an all-zero palette with paletteCount 0 (and no mapping).
  void Quantize(CxImage* image);

  WORD* palette = nullptr;
  BYTE* indices = nullptr;
  std::int32_t paletteCount = 0;
  std::int32_t leafCount = 0;
  std::int32_t indexPitch = 0;

 private:
  struct Colour {
    std::uint32_t r, g, b;  // 5-bit components
  };
  void CountColors(Colour c);
  void Reduce();
  void CollectReducible(ZOctreeNode* node);
  bool Append(ZOctreeNode* node);
  void BuildPalette();
  void AssignPaletteIndex(ZOctreeNode* node);
  BYTE MapIndex(Colour c) const;

  ZOctreeNode* root_ = nullptr;
  ZOctreeNode** reducible_ = nullptr;  // kept in descending order of pixelCount while reducing
  int reducibleCount_ = 0;
  int reducibleCapacity_ = 0;
  bool failed_ = false;  // a node could not be allocated: the picture is abandoned
};
