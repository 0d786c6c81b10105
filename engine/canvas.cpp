// Block canvas: construction, pen and scroll, recording and end of frame.
#include "zarns/canvas.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <typeinfo>

#include "engine/bitmap_layout.h"
#include "engine/canvas_internal.h"
#include "engine/vtext.h"
#include "memmgr/memmgr.h"
#include "sprite/itbmp_blit.h"
#include "zarns/alphabitmap.h"
#include "zarns/itbmp.h"

using zarns::canvas::Clamp32;
using zarns::canvas::FloorDiv;
using zarns::canvas::FloorMod;

// Per-frame text storage: chunks kept for the canvas's life and refilled
// each frame, so steady frames allocate nothing.
struct VCanvasState::TextChunk {
  TextChunk* next;
  size_t capacity;
  size_t used;
  char data[1];
};

namespace {

constexpr size_t kTextChunkBytes = 4096;

void FreeTexts(VCanvasState* s) {
  for (VCanvasState::TextChunk* c = s->texts; c;) {
    VCanvasState::TextChunk* next = c->next;
    MemFree(c);
    c = next;
  }
  s->texts = s->textCurrent = nullptr;
}

}  // namespace

VCanvasBlock::~VCanvasBlock() = default;

VCanvas::VCanvas(int w, int h)
    : VBitmap(int((std::int64_t(std::max(w, 0)) + 79) / 40 * 40), int((std::int64_t(std::max(h, 0)) + 59) / 30 * 30), 0) {
  VBmpStruct* backing = GetBmpStruct();
  if (!backing || w < 0 || h < 0) {
    VBitmap::Destroy();
    return;
  }
  cols_ = backing->w / kCanvasBlockW;
  rows_ = backing->h / kCanvasBlockH;

  void* stateBlock = MemAllocate(sizeof(VCanvasState));
  const size_t count = size_t(rows_) * size_t(cols_);
  // One block more than the grid: the sink the recording's branch-free path
  // writes the commands of blocks a draw does not cover into.
  void* blockArray = MemAllocate((count + 1) * sizeof(VCanvasBlock));
  if (!stateBlock || !blockArray) {
    MemFree(stateBlock);
    MemFree(blockArray);
    rows_ = cols_ = 0;
    VBitmap::Destroy();
    return;
  }
  state_ = ::new (stateBlock) VCanvasState{};
  state_->overlays = nullptr;
  state_->viewW = w;
  state_->viewH = h;
  state_->texts = state_->textCurrent = nullptr;
  state_->tally = nullptr;
  state_->tallyCapacity = 0;

  blocks_ = static_cast<VCanvasBlock*>(blockArray);
  bool ok = true;
  for (int i = 0; i < rows_; ++i) {
    for (int j = 0; j < cols_; ++j) {
      VCanvasBlock* b = ::new (&blocks_[i * cols_ + j]) VCanvasBlock();
      b->VBitmap::Create(*this, kCanvasBlockW * j, kCanvasBlockH * i, kCanvasBlockW, kCanvasBlockH);
      b->backingX = kCanvasBlockW * j;
      if (!b->GetBmpStruct()) ok = false;
    }
  }
  ::new (&blocks_[count]) VCanvasBlock();
  if (!ok) {
    for (size_t k = 0; k <= count; ++k) blocks_[k].~VCanvasBlock();
    MemFree(blocks_);
    blocks_ = nullptr;
    state_->~VCanvasState();
    MemFree(state_);
    state_ = nullptr;
    rows_ = cols_ = 0;
    VBitmap::Destroy();
  }
}

VCanvas::~VCanvas() {
  if (state_) {
    FreeTexts(state_);
    MemFree(state_->tally);
    state_->~VCanvasState();
    MemFree(state_);
    state_ = nullptr;
  }
  if (blocks_) {
    for (int k = 0; k <= rows_ * cols_; ++k) blocks_[k].~VCanvasBlock();
    MemFree(blocks_);
    blocks_ = nullptr;
  }
  // ~VBitmap releases the backing last.
}

DWORD VCanvas::Create(int, int, void*, int) { return eERR; }
DWORD VCanvas::Create(int, int, int) { return eERR; }
DWORD VCanvas::CreateEx(int, int, void*, int) { return eERR; }
void VCanvas::Destroy() {}

int VCanvas::GetW() const { return state_ ? state_->viewW : 0; }
int VCanvas::GetH() const { return state_ ? state_->viewH : 0; }

void VCanvas::Reset(int fps) {
  framePeriod_ = fps ? 10000 / fps : 0;
  timer_.Reset(0);
}

void VCanvas::Laptop(bool on) {
  if (state_) state_->laptop = on ? 1 : 0;
}

bool VCanvas::IsMoved() const { return state_ && state_->moved; }

std::int64_t VCanvas::OriginX() const { return state_ ? std::int64_t(state_->worldX) - state_->fineX : 0; }
std::int64_t VCanvas::OriginY() const { return state_ ? std::int64_t(state_->worldY) - state_->fineY : 0; }

VCanvasBlock& VCanvas::LogicalBlock(int r, int c) const {
  int i = ringRow_ + r;
  if (i >= rows_) i -= rows_;
  int j = ringCol_ + c;
  if (j >= cols_) j -= cols_;
  return Block(i, j);
}

VCanvas& VCanvas::SetPos(int x, int y) {
  if (data_ && state_) {
    data_->x = Clamp32(std::int64_t(state_->fineX) + x - state_->worldX);
    data_->y = Clamp32(std::int64_t(state_->fineY) + y - state_->worldY);
  }
  return *this;
}

VCanvas& VCanvas::AddPos(int dx, int dy) {
  if (data_) {
    data_->x = Clamp32(std::int64_t(data_->x) + dx);
    data_->y = Clamp32(std::int64_t(data_->y) + dy);
  }
  return *this;
}

int VCanvas::GetX() const { return Clamp32(OriginX() + (data_ ? data_->x : 0)); }
int VCanvas::GetY() const { return Clamp32(OriginY() + (data_ ? data_->y : 0)); }

VPointEx<int> VCanvas::GetViewPort(int x, int y) const {
  if (!state_) return {x, y};
  return {Clamp32(std::int64_t(x) + state_->worldX), Clamp32(std::int64_t(y) + state_->worldY)};
}

VPointEx<int> VCanvas::GetAntiViewPoint(int x, int y) const {
  if (!state_) return {x, y};
  return {Clamp32(std::int64_t(x) - state_->worldX), Clamp32(std::int64_t(y) - state_->worldY)};
}

void VCanvas::MarkAll() {
  for (int k = 0; k < rows_ * cols_; ++k) blocks_[k].prevCount = 0;
}

void VCanvas::MoveTo(int x, int y) {
  if (!state_) return;
  VCanvasState& s = *state_;
  if (x == s.worldX && y == s.worldY) {
    s.moved = 0;
    changeMode_ = kUnChange;
    return;
  }
  s.moved = 1;
  const std::int64_t oldOriginX = OriginX();
  const std::int64_t oldOriginY = OriginY();
  const std::int64_t fineX = FloorMod(x, kCanvasBlockW);
  const std::int64_t fineY = FloorMod(y, kCanvasBlockH);
  const std::int64_t dc = FloorDiv(x - fineX - oldOriginX, kCanvasBlockW);
  const std::int64_t dr = FloorDiv(y - fineY - oldOriginY, kCanvasBlockH);
  s.fineX = std::int32_t(fineX);
  s.fineY = std::int32_t(fineY);
  s.worldX = x;
  s.worldY = y;
  if (dc == 0 && dr == 0) return;
  if (dc >= cols_ || -dc >= cols_ || dr >= rows_ || -dr >= rows_) {
    MarkAll();
    return;
  }
  auto wrapCol = [&](std::int64_t j) { return int(FloorMod(j, cols_)); };
  auto wrapRow = [&](std::int64_t i) { return int(FloorMod(i, rows_)); };
  auto markCol = [&](int j) {
    for (int i = 0; i < rows_; ++i) Block(i, j).prevCount = 0;
  };
  auto markRow = [&](int i) {
    for (int j = 0; j < cols_; ++j) Block(i, j).prevCount = 0;
  };
  // The old seam, then what scrolls in.
  markCol(wrapCol(ringCol_ - 1));
  markCol(ringCol_);
  markRow(wrapRow(ringRow_ - 1));
  markRow(ringRow_);
  if (dr > 0) {
    for (std::int64_t i = ringRow_; i < ringRow_ + dr; ++i) markRow(wrapRow(i));
  } else {
    for (std::int64_t i = ringRow_ + dr; i < ringRow_; ++i) markRow(wrapRow(i));
  }
  if (dc > 0) {
    for (std::int64_t j = ringCol_; j < ringCol_ + dc; ++j) markCol(wrapCol(j));
  } else {
    for (std::int64_t j = ringCol_ + dc; j < ringCol_; ++j) markCol(wrapCol(j));
  }
  ringCol_ += int(dc);
  if (ringCol_ >= cols_) ringCol_ -= cols_;
  else if (ringCol_ < 0) ringCol_ += cols_;
  ringRow_ += int(dr);
  if (ringRow_ >= rows_) ringRow_ -= rows_;
  else if (ringRow_ < 0) ringRow_ += rows_;
  changeMode_ = kChange;
}

void VCanvas::Move(int dx, int dy) {
  if (!state_) return;
  MoveTo(Clamp32(std::int64_t(state_->worldX) + dx), Clamp32(std::int64_t(state_->worldY) + dy));
}

bool VCanvas::InsideOverlay(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const {
  for (const VCanvasOverlay* o = state_->overlays; o; o = o->next) {
    if (zarns::canvas::Contains(o->rect, x, y, w, h)) return true;
  }
  return false;
}

// What one draw covers: the object's top-left relative to the origin and
// the logical blocks it reaches.
struct VCanvas::Covered {
  DrawRoutine routine;
  std::int64_t relX, relY;
  std::int64_t c0, c1, r0, r1;
  bool other;      // a style other than 0 and 4
  bool askAffect;  // DrawEx
};

namespace {

// How Record reads an object. Any: through the virtual functions, for every
// class. The others: the library's own drawables, taken only when the
// object's class is exactly theirs (a class derived from them may override
// any virtual), read directly with the same results.
struct AnyKind {
  static bool Valid(const VObject& obj) { return obj.IsValid(); }
  static DrawRoutine Routine(const VObject& obj, DWORD style) { return obj.DrawFunc(style); }
  static int W(const VObject& obj) { return obj.GetW(); }
  static int H(const VObject& obj) { return obj.GetH(); }
  static VObjStruct* Copy(const VObject& obj, VObjectHeap* heap) { return obj.Duplicate(heap); }
};

struct BitmapKind {
  static const VBmpStruct* Rec(const VObject& obj) { return static_cast<const VBmpStruct*>(obj.GetObjStruct()); }
  static bool Valid(const VObject& obj) { return obj.GetObjStruct() != nullptr; }
  static DrawRoutine Routine(const VObject&, DWORD style) { return VBitmap::StyleTableEntry(style); }
  static int W(const VObject& obj) { return Rec(obj)->w; }
  static int H(const VObject& obj) { return Rec(obj)->h; }
  static VObjStruct* Copy(const VObject& obj, VObjectHeap* heap) {
    return zarns::bmp::DuplicateUnowned(*Rec(obj), heap);
  }
};

struct AlphaBitmapKind : BitmapKind {
  static DrawRoutine Routine(const VObject& obj, DWORD style) {
    return static_cast<const VAlphaBitmap&>(obj).VAlphaBitmap::DrawFunc(style);
  }
  static VObjStruct* Copy(const VObject& obj, VObjectHeap* heap) {
    return zarns::bmp::DuplicateAlphaUnowned(*static_cast<const VAlphaBmpStruct*>(obj.GetObjStruct()), heap);
  }
};

struct ItbmpKind {
  static const VItbmpStruct* Rec(const VObject& obj) { return static_cast<const VItbmpStruct*>(obj.GetObjStruct()); }
  static bool Valid(const VObject& obj) { return obj.GetObjStruct() != nullptr; }
  static DrawRoutine Routine(const VObject&, DWORD style) {
    return style < VItbmp::kStyleCount ? itbmp_style_table[style] : nullptr;
  }
  static int W(const VObject& obj) { return Rec(obj)->w; }
  static int H(const VObject& obj) { return Rec(obj)->h; }
  static VObjStruct* Copy(const VObject& obj, VObjectHeap* heap) { return ArenaCopy(*Rec(obj), heap); }
};

}  // namespace

// Links a command of source for b at node.
template <std::int32_t kMode>
[[gnu::always_inline]] inline void PushCommand(VCanvasBlock* b, VCanvasNode* node, VCanvasSource* source, bool other) {
  node->next = b->head;
  node->source = source;
  b->head = node;
  b->count += 1;
  if constexpr (kMode == VCanvas::kSelfChange) {
    // Recording a style other than 0 and 4 left SelfChange already.
    if (b->otherStyle) {
      b->prevCount = 0;
    } else {
      b->selfNode = node;
    }
  } else {
    if (other) b->otherStyle = 1;
    if constexpr (kMode == VCanvas::kChange) b->prevCount = 0;
  }
}

// A draw covering at most 2 x 2 blocks (most sprites), when the node pool's
// current chunk has room: four pushes without a branch on the shape, the
// blocks not covered replaced by the sink (its commands are overwritten and
// never replayed). Anything else goes to RecordBlocks.
template <std::int32_t kMode>
[[gnu::always_inline]] inline DWORD VCanvas::RecordAll(const VObject& obj, const Covered& at, VCanvasSource* source) {
  VCanvasState& st = *state_;
  VCanvasNode* end;
  VCanvasNode* next = st.nodes.Span(&end);
  if (at.c1 - at.c0 > 1 || at.r1 - at.r0 > 1 || end - next < 4) return RecordBlocks<false, kMode>(obj, at, source);
  const int cols = cols_, rows = rows_;
  VCanvasBlock* const blocks = blocks_;
  int j0 = ringCol_ + int(at.c0);
  if (j0 >= cols) j0 -= cols;
  int i = ringRow_ + int(at.r0);
  if (i >= rows) i -= rows;
  const std::ptrdiff_t sink = std::ptrdiff_t(rows) * cols;
  const bool wide = at.c1 != at.c0, tall = at.r1 != at.r0;
  const int j1 = j0 + 1 == cols ? 0 : j0 + 1;
  const int i1 = i + 1 == rows ? 0 : i + 1;
  const std::ptrdiff_t row0 = std::ptrdiff_t(i) * cols, row1 = std::ptrdiff_t(i1) * cols;
  // Block indices picked by masks, not branches: whether a sprite spans two
  // columns follows its position, which a branch would mispredict.
  const std::ptrdiff_t wideMask = -std::ptrdiff_t(wide), tallMask = -std::ptrdiff_t(tall);
  const std::ptrdiff_t k1 = sink + ((row0 + j1 - sink) & wideMask);
  const std::ptrdiff_t k2 = sink + ((row1 + j0 - sink) & tallMask);
  const std::ptrdiff_t k3 = sink + ((row1 + j1 - sink) & wideMask & tallMask);
  const bool other = at.other;
  PushCommand<kMode>(blocks + row0 + j0, next, source, other);
  ++next;
  PushCommand<kMode>(blocks + k1, next, source, other);
  next += wide;
  PushCommand<kMode>(blocks + k2, next, source, other);
  next += tall;
  PushCommand<kMode>(blocks + k3, next, source, other);
  next += wide & tall;
  st.nodes.Settle(next);
  return 0;
}

template <class Kind>
[[gnu::always_inline]] inline DWORD VCanvas::Record(const VObject& obj, DWORD style, bool askAffect) {
  if (!Kind::Valid(obj)) return bNUL;
  const DrawRoutine routine = Kind::Routine(obj, style);
  if (!routine) return bUBT;
  if (!state_) return mNEW;  // the canvas itself could not be built
  const VObjStruct* rec = obj.GetObjStruct();
  Covered at;
  at.routine = routine;
  // Object top-left relative to the origin.
  at.relX = std::int64_t(data_->x) - (rec ? rec->x : 0);
  at.relY = std::int64_t(data_->y) - (rec ? rec->y : 0);
  const std::int64_t w = Kind::W(obj);
  if (w == 0) return 0;
  const std::int64_t h = Kind::H(obj);
  const VBmpStruct* backing = GetBmpStruct();
  if (at.relX >= backing->w || at.relX + w <= 0 || at.relY >= backing->h || at.relY + h <= 0) return 0;
  if (state_->overlays && InsideOverlay(OriginX() + at.relX, OriginY() + at.relY, w, h)) return 0;

  // Truncating division, negative quotients clamped to 0.
  at.c0 = std::max<std::int64_t>(0, at.relX / kCanvasBlockW);
  at.c1 = std::min<std::int64_t>(cols_ - 1, (at.relX + w - 1) / kCanvasBlockW);
  at.r0 = std::max<std::int64_t>(0, at.relY / kCanvasBlockH);
  at.r1 = std::min<std::int64_t>(rows_ - 1, (at.relY + h - 1) / kCanvasBlockH);
  at.other = style != 0 && style != 4;
  at.askAffect = askAffect;
  if (at.other && changeMode_ == kSelfChange) changeMode_ = kChange;
  // A negative size ending a block before it starts covers nothing.
  if (at.r0 > at.r1 || at.c0 > at.c1) return 0;
  // Without overlays or Affect every covered block takes the command, so
  // the source is made here; otherwise at the first block that takes one.
  if (askAffect || state_->overlays) {
    switch (changeMode_) {
      case kChange: return RecordBlocks<true, kChange>(obj, at, nullptr);
      case kSelfChange: return RecordBlocks<true, kSelfChange>(obj, at, nullptr);
      default: return RecordBlocks<true, kUnChange>(obj, at, nullptr);
    }
  }
  VCanvasSource* source = NewSource<Kind>(obj, at);
  if (!source) return mNEW;
  switch (changeMode_) {
    case kChange: return RecordAll<kChange>(obj, at, source);
    case kSelfChange: return RecordAll<kSelfChange>(obj, at, source);
    default: return RecordAll<kUnChange>(obj, at, source);
  }
}

// The draw's source, with its record copy; null when the frame's storage
// cannot grow.
template <class Kind>
inline VCanvasSource* VCanvas::NewSource(const VObject& obj, const Covered& at) {
  VCanvasState& st = *state_;
  VCanvasSource* source = st.sources.Alloc();
  if (!source) return nullptr;
  VObjStruct* copy = Kind::Copy(obj, &st.heap);
  if (!copy) return nullptr;
  source->routine = at.routine;
  source->param = reinterpret_cast<std::uintptr_t>(copy);
  source->relX = at.relX;
  source->relY = at.relY;
  source->split = nullptr;
  source->generation = 0;
  source->sequence = st.sequence++;
  source->ringCol = ringCol_;
  source->ringRow = ringRow_;
  source->fill = 0;
  source->resolved = 0;
  source->admitted = 0;
  return source;
}

// Adds one command per covered block, newest first. The blocks of a logical
// row are one stored row, the columns wrapping at most once. kChecked: some
// blocks may be skipped (overlays, Affect), so the source is made at the
// first block reached; otherwise it is made first. Nodes are taken from the
// pool's current chunk through a local cursor.
template <bool kChecked, std::int32_t kMode>
DWORD VCanvas::RecordBlocks(const VObject& obj, const Covered& at, VCanvasSource* source) {
  VCanvasState& st = *state_;
  const int cols = cols_, rows = rows_;
  VCanvasBlock* const blocks = blocks_;
  const bool other = at.other;
  VCanvasNode* end;
  VCanvasNode* next = st.nodes.Span(&end);
  auto push = [&](VCanvasBlock* b) { PushCommand<kMode>(b, next, source, other); };
  // The covered columns are at most two runs of stored columns.
  int j0 = ringCol_ + int(at.c0);
  if (j0 >= cols) j0 -= cols;
  int i = ringRow_ + int(at.r0);
  if (i >= rows) i -= rows;

  const int columns = int(at.c1 - at.c0) + 1;
  const int run0 = std::min(columns, cols - j0);
  for (std::int64_t r = at.r0; r <= at.r1; ++r) {
    VCanvasBlock* row = blocks + std::ptrdiff_t(i) * cols;
    if (++i == rows) i = 0;
    for (int part = 0; part < 2; ++part) {
      VCanvasBlock* b = part == 0 ? row + j0 : row;
      VCanvasBlock* const stop = b + (part == 0 ? run0 : columns - run0);
      std::int64_t c = at.c0 + (part == 0 ? 0 : run0);  // logical column of b
      for (; b != stop; ++b, ++c) {
        if constexpr (kChecked) {
          if (b->underOverlay) continue;
          if (at.askAffect &&
              !obj.Affect(Clamp32(at.relX - kCanvasBlockW * c), Clamp32(at.relY - kCanvasBlockH * r))) {
            continue;
          }
        }
        if (next == end) {
          next = st.nodes.NextSpan(&end);
          if (!next) return mNEW;
        }
        if constexpr (kChecked) {
          if (!source) {
            source = NewSource<AnyKind>(obj, at);
            if (!source) {
              st.nodes.Settle(next);
              return mNEW;
            }
          }
        }
        push(b);
        ++next;
      }
    }
  }
  st.nodes.Settle(next);
  return 0;
}

VPointEx<int> VCanvas::CommandPos(const VCanvasBlock& b, const VCanvasNode& n) const {
  const std::ptrdiff_t k = &b - blocks_;
  const int i = int(k / cols_), j = int(k % cols_);
  return {zarns::canvas::CommandX(*n.source, j, cols_), zarns::canvas::CommandY(*n.source, i, rows_)};
}

DWORD VCanvas::Draw(const VObject& obj, DWORD style) {
  // The library's drawables by their exact class: an address compare on the
  // type record (a class derived from one of them, or one the type record
  // of which is found elsewhere, takes the general way).
  const std::type_info* type = &typeid(obj);
  if (type == &typeid(VItbmp)) return Record<ItbmpKind>(obj, style, false);
  if (type == &typeid(VBitmap)) return Record<BitmapKind>(obj, style, false);
  if (type == &typeid(VAlphaBitmap)) return Record<AlphaBitmapKind>(obj, style, false);
  return Record<AnyKind>(obj, style, false);
}
DWORD VCanvas::DrawEx(const VObject& obj, DWORD style) { return Record<AnyKind>(obj, style, true); }

const char* VCanvas::CopyText(const char* text) {
  const size_t n = std::strlen(text) + 1;
  VCanvasState& s = *state_;
  VCanvasState::TextChunk* c = s.textCurrent;
  // Move on to a kept chunk with room, or add one after the current chunk.
  while (c && c->capacity - c->used < n) {
    c = c->next;
    if (c) c->used = 0;
  }
  if (!c) {
    const size_t capacity = std::max(kTextChunkBytes, n);
    auto* fresh = static_cast<VCanvasState::TextChunk*>(MemAllocate(offsetof(VCanvasState::TextChunk, data) + capacity));
    if (!fresh) return nullptr;
    fresh->capacity = capacity;
    fresh->used = 0;
    if (s.textCurrent) {
      fresh->next = s.textCurrent->next;
      s.textCurrent->next = fresh;
    } else {
      fresh->next = nullptr;
      s.texts = fresh;
    }
    c = fresh;
  }
  s.textCurrent = c;
  char* out = c->data + c->used;
  std::memcpy(out, text, n);
  c->used += n;
  return out;
}

DWORD VCanvas::Clear(VPixel color) {
  if (!state_) return mNEW;
  VCanvasState& st = *state_;
  VCanvasSource* source = st.sources.Alloc();
  if (!source) return mNEW;
  *source = VCanvasSource{};
  source->routine = VBitmap::ClearFunc();
  source->param = std::uintptr_t(WORD(color));
  source->sequence = st.sequence++;
  source->fill = 1;
  DWORD result = 0;
  for (int k = 0; k < rows_ * cols_; ++k) {
    VCanvasBlock& b = blocks_[k];
    if (b.underOverlay) continue;
    VCanvasNode* node = st.nodes.Alloc();
    if (!node) {
      result = mNEW;
      break;
    }
    node->next = b.head;
    node->source = source;
    b.head = node;
    b.count += 1;
  }
  if (changeMode_ != kUnChange) MarkAll();
  return result;
}

namespace {

void RewindFrame(VCanvasState& s) {
  s.overlays = nullptr;
  s.nodes.Rewind();
  s.sources.Rewind();
  s.overlayPool.Rewind();
  s.heap.Rewind();
  s.sequence = 0;
  s.textCurrent = s.texts;
  if (s.texts) s.texts->used = 0;
}

}  // namespace

void VCanvas::Clear() {
  if (!state_) return;
  for (int k = 0; k < rows_ * cols_; ++k) {
    VCanvasBlock& b = blocks_[k];
    b.prevCount = 0;
    b.count = 0;
    b.selfNode = b.head = nullptr;
    b.otherStyle = b.underOverlay = 0;
  }
  RewindFrame(*state_);
}

void VCanvas::NextFrame() {
  if (!state_) return;
  for (int k = 0; k < rows_ * cols_; ++k) {
    VCanvasBlock& b = blocks_[k];
    b.prevCount = std::int32_t(b.count);
    b.count = 0;
    b.selfNode = b.head = nullptr;
    b.otherStyle = b.underOverlay = 0;
  }
  state_->moved = 0;
  RewindFrame(*state_);
}

namespace {

// The text object a canvas records: like VText, but over a record on the
// stack, so recording text allocates nothing once the frame storage grew.
class FrameText : public VObject {
 public:
  explicit FrameText(VTextStruct* record) { data_ = record; }
  ~FrameText() override { data_ = nullptr; }
  int GetW() const override { return static_cast<const VTextStruct*>(data_)->w; }
  int GetH() const override { return 12; }
  DrawRoutine DrawFunc(DWORD) const override { return &TextDrawFunc; }
  VObjStruct* Duplicate(VObjectHeap* heap) const override {
    return DuplicateRecord(*static_cast<const VTextStruct*>(data_), heap);
  }
};

}  // namespace

DWORD VCanvas::Draw(const char* text, VPixel color) {
  if (!text) return bNUL;
  if (!state_) return mNEW;
  // A copy in this frame's storage: the caller's buffer may be gone by Update.
  const char* copy = CopyText(text);
  if (!copy) return mNEW;
  VTextStruct record{};
  record.text = copy;
  record.color = color;
  record.w = std::int32_t(std::min<std::int64_t>(std::int64_t(std::strlen(copy)) * 7, INT32_MAX));
  FrameText object(&record);
  return Draw(object, 0);
}
