/*
 * Reduces a picture to at most 256 colours with an octree five levels deep, keyed by one bit of
 * each 5-bit red, green and blue component per level, so a depth-five leaf stands for a single
 * 15-bit colour and holds its pixel count and component sums. Quantize counts every pixel with
 * CountColors, Reduce collapses the least used nodes whose children are all leaves until fewer
 * than 256 leaves remain, BuildPalette averages each leaf into an RGB565 entry, and MapIndex
 * follows each pixel's path to its leaf's index. The shared flag failed_, set when a node or the
 * candidate array cannot be allocated, stops counting, leaves the palette all zero and skips the
 * mapping.
 */
#include "media/octree_quantizer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "memmgr/memmgr.h"
#include "platform/cximage.h"

// Depth-first: each child's subtree is released before the child, so no node outlives its parent.
void ZOctreeNode::FreeChildren() {
  for (ZOctreeNode*& child : children) {
    if (!child) continue;
    child->FreeChildren();
    delete child;
    child = nullptr;
  }
  parent = nullptr;
}

bool ZOctreeNode::IsLeaf() const {
  // True when all eight pointers are null; the root of a picture with no pixels is therefore a
  // leaf.
  return std::all_of(std::begin(children), std::end(children), [](const ZOctreeNode* c) { return !c; });
}

// Adds to the node's existing totals without freeing the children; an interior node starts at
// zero, so after this call it holds exactly its children's totals.
void ZOctreeNode::MergeChildren() {
  for (const ZOctreeNode* child : children) {
    if (!child) continue;
    pixelCount += child->pixelCount;
    redSum += child->redSum;
    greenSum += child->greenSum;
    blueSum += child->blueSum;
  }
}

// any stays false for a node with no children, so a leaf is never a reduction candidate.
bool ZOctreeNode::HasOnlyLeafChildren() const {
  bool any = false;
  for (const ZOctreeNode* child : children) {
    if (!child) continue;
    if (!child->IsLeaf()) return false;
    any = true;
  }
  return any;
}

// The node operator new returns null on failure, so root_ may be null; both Quantize overloads
// check it.
ZOctreeQuantizer::ZOctreeQuantizer() : root_(new ZOctreeNode) {}

ZOctreeQuantizer::ZOctreeQuantizer(BYTE* indices_, WORD* palette_, int indexPitch_)
    : palette(palette_), indices(indices_), indexPitch(indexPitch_), root_(new ZOctreeNode) {}

// Only the tree and the candidate array are freed here; palette and indices stay with the caller.
ZOctreeQuantizer::~ZOctreeQuantizer() {
  if (root_) {
    root_->FreeChildren();
    delete root_;
  }
  MemFree(reducible_);
}

namespace {

// Child index at level l (4 under the root, 0 at the deepest): bit l of red,
// green and blue.
int ChildIndex(std::uint32_t r, std::uint32_t g, std::uint32_t b, int l) {
  // Example at l = 4 with r = 0b10110, g = 0b00001, b = 0b11111: bits 1, 0, 1 give child 5.
  return int(((r >> l) & 1) << 2 | ((g >> l) & 1) << 1 | ((b >> l) & 1));
}

}  // namespace

// Five steps from the root, creating missing nodes, reach the depth-five node of this exact
// colour.
void ZOctreeQuantizer::CountColors(Colour c) {
  if (failed_) return;
  ZOctreeNode* node = root_;
  for (int l = 4; l >= 0; --l) {
    ZOctreeNode*& child = node->children[ChildIndex(c.r, c.g, c.b, l)];
    if (!child) {
      child = new ZOctreeNode;
      if (!child) {
        failed_ = true;
        return;
      }
      child->parent = node;
    }
    node = child;
  }
  // A new leaf still has count 0, so leafCount counts distinct colours, not pixels.
  if (node->pixelCount == 0) ++leafCount;
  node->redSum += std::int32_t(c.r);
  node->greenSum += std::int32_t(c.g);
  node->blueSum += std::int32_t(c.b);
  ++node->pixelCount;
}

// Capacity starts at 256 and doubles; on a failed reallocation the array and its count are left as
// they were.
bool ZOctreeQuantizer::Append(ZOctreeNode* node) {
  if (reducibleCount_ == reducibleCapacity_) {
    const int capacity = reducibleCapacity_ ? 2 * reducibleCapacity_ : 256;
    void* grown = MemReallocate(reducible_, sizeof(ZOctreeNode*) * std::size_t(capacity));
    if (!grown) return false;
    reducible_ = static_cast<ZOctreeNode**>(grown);
    reducibleCapacity_ = capacity;
  }
  reducible_[reducibleCount_++] = node;
  return true;
}

// Descends only until a node whose children are all leaves; that node takes their totals and
// becomes a candidate, and nothing below it is visited.
void ZOctreeQuantizer::CollectReducible(ZOctreeNode* node) {
  if (node->HasOnlyLeafChildren()) {
    node->MergeChildren();
    if (!Append(node)) failed_ = true;
    return;
  }
  for (ZOctreeNode* child : node->children)
    if (child) CollectReducible(child);
}

// Nothing happens with fewer than 256 distinct colours. Sorting descending puts the least used
// candidate last, where the loop takes it.
void ZOctreeQuantizer::Reduce() {
  if (leafCount < 256 || failed_) return;
  CollectReducible(root_);
  if (failed_) return;
  std::sort(reducible_, reducible_ + reducibleCount_,
            [](const ZOctreeNode* a, const ZOctreeNode* b) { return a->pixelCount > b->pixelCount; });
  while (reducibleCount_ > 0) {
    // The least used candidate becomes a leaf.
    ZOctreeNode* node = reducible_[reducibleCount_ - 1];
    // Collapsing a candidate removes its leaf children and makes it one leaf: with leafCount 257
    // and two children, 257 - 2 + 1 = 256, still too many, so the loop goes on.
    for (ZOctreeNode*& child : node->children) {
      if (!child) continue;
      child->FreeChildren();
      delete child;
      child = nullptr;
      --leafCount;
    }
    ++leafCount;
    if (leafCount < 256) return;
    --reducibleCount_;
    ZOctreeNode* parent = node->parent;
    // The parent becomes a candidate only once every child of it is a leaf, with its totals merged
    // in.
    if (parent && parent->HasOnlyLeafChildren()) {
      parent->MergeChildren();
      // After the last entry whose count is at least the parent's.
      int at = reducibleCount_;
      while (at > 0 && reducible_[at - 1]->pixelCount < parent->pixelCount) --at;
      // Append grows the array and bumps the count; memmove then shifts the entries from at onward
      // one slot right. Example: counts 90, 40, 10 and a parent of 40 give at = 2, so the parent
      // goes between 40 and 10.
      if (!Append(parent)) {
        failed_ = true;
        return;
      }
      std::memmove(reducible_ + at + 1, reducible_ + at, sizeof(ZOctreeNode*) * std::size_t(reducibleCount_ - 1 - at));
      reducible_[at] = parent;
    }
  }
}

// Visits leaves in child-index order, so palette entries follow the colour bits from the root
// down.
void ZOctreeQuantizer::AssignPaletteIndex(ZOctreeNode* node) {
  if (!node->IsLeaf()) {
    for (ZOctreeNode* child : node->children)
      if (child) AssignPaletteIndex(child);
    return;
  }
  // A leaf that counted nothing (the root of an empty picture) has no colour.
  if (node->pixelCount == 0 || paletteCount >= 256) return;
  // The sums are replaced by integer averages here.
  node->redSum /= node->pixelCount;
  node->greenSum /= node->pixelCount;
  node->blueSum /= node->pixelCount;
  // Example: averages 31, 16, 8 give 31 << 11 | 16 << 6 | 8 = 64520; green fills bits 6 to 10 and
  // bit 5 stays zero.
  palette[paletteCount] = WORD(node->redSum << 11 | node->greenSum << 6 | node->blueSum);
  node->paletteIndex = paletteCount++;
}

void ZOctreeQuantizer::BuildPalette() {
  // Allocated only when the caller gave no palette; the caller then owns it.
  if (!palette) palette = static_cast<WORD*>(MemAllocate(256 * sizeof(WORD)));
  // Reset before the null check, so a failed allocation reports no colours.
  paletteCount = 0;
  if (!palette) return;
  // Entries not reached by a leaf stay zero.
  std::memset(palette, 0, 256 * sizeof(WORD));
  if (!failed_ && root_) AssignPaletteIndex(root_);
}

// Follows the same bit path as CountColors but stops at the first leaf, which after reduction may
// sit above depth five and cover every colour merged into it.
BYTE ZOctreeQuantizer::MapIndex(Colour c) const {
  const ZOctreeNode* node = root_;
  for (int l = 4; l >= 0 && !node->IsLeaf(); --l) {
    node = node->children[ChildIndex(c.r, c.g, c.b, l)];
    // A colour that was never counted has no leaf.
    if (!node) return 0;
  }
  return BYTE(node->paletteIndex);
}

void ZOctreeQuantizer::Quantize(const WORD* pixels, int width, int height, int pitch) {
  if (!root_) {
    // No tree (no memory for its root): an all-zero palette, no colours.
    BuildPalette();
    return;
  }
  // A null buffer or an empty size counts nothing, yet the palette is still rebuilt as all zero.
  const bool counted = pixels && width > 0 && height > 0;
  auto row = [&](int y) {
    // The row offset is taken in 64 bits so y * pitch cannot overflow int.
    return reinterpret_cast<const WORD*>(reinterpret_cast<const std::uint8_t*>(pixels) + std::int64_t(y) * pitch);
  };
  // Red is bits 11 to 15, green bits 6 to 10 (its lowest bit, bit 5, is dropped), blue bits 0 to
  // 4; 0xFFFF gives 31, 31, 31.
  auto colour = [](WORD p) { return Colour{std::uint32_t(p >> 11), std::uint32_t((p >> 6) & 31), std::uint32_t(p & 31)}; };
  if (counted) {
    // Counting stops at the end of the row where an allocation failed.
    for (int y = 0; y < height && !failed_; ++y)
      for (int x = 0; x < width; ++x) CountColors(colour(row(y)[x]));
  }
  Reduce();
  BuildPalette();
  if (!counted || failed_ || paletteCount == 0) return;
  // indices is overwritten with a new width x height buffer owned by the caller.
  indices = static_cast<BYTE*>(MemAllocate(std::size_t(width) * std::size_t(height)));
  if (!indices) {
    // Without a mapping the palette means nothing: no colours, as after any
    // failed allocation (a caller may take paletteCount for "mapped").
    std::memset(palette, 0, 256 * sizeof(WORD));
    paletteCount = 0;
    return;
  }
  BYTE* out = indices;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) *out++ = MapIndex(colour(row(y)[x]));
}

void ZOctreeQuantizer::Quantize(CxImage* image) {
  if (!root_) {
    // No tree (no memory for its root): an all-zero palette, no colours.
    BuildPalette();
    return;
  }
  // Only 24-bit pictures with a positive width are counted; a zero height counts nothing.
  const bool counted = image && image->GetBpp() == 24 && image->GetWidth() > 0;
  const DWORD w = counted ? image->GetWidth() : 0, h = counted ? image->GetHeight() : 0;
  // Pixels are stored blue, green, red; each keeps its top five bits, so bytes 0x10, 0x80, 0xFF
  // give red 31, green 16, blue 2.
  auto colour = [](const BYTE* p) { return Colour{std::uint32_t(p[2] >> 3), std::uint32_t(p[1] >> 3), std::uint32_t(p[0] >> 3)}; };
  for (DWORD j = 0; j < h && !failed_; ++j) {
    const BYTE* row = image->GetBits(j);
    for (DWORD x = 0; x < w; ++x) CountColors(colour(row + 3 * std::size_t(x)));
  }
  Reduce();
  BuildPalette();
  // This path maps only into a buffer the caller passed in; it allocates none.
  if (!counted || failed_ || paletteCount == 0 || !indices) return;
  // The picture's top row (the kit's last) first.
  for (DWORD y = 0; y < h; ++y) {
    // Output row y comes from kit row h - 1 - y, and its start is computed in 64 bits.
    const BYTE* row = image->GetBits(h - 1 - y);
    BYTE* out = indices + std::int64_t(y) * indexPitch;
    for (DWORD x = 0; x < w; ++x) out[x] = MapIndex(colour(row + 3 * std::size_t(x)));
  }
}
