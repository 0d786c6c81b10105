// The block canvas: a frame recorded per 40 x 30 block and replayed only
// where it changed, a ring of blocks that scrolls without moving pixels,
// overlay rectangles that drop what lies behind them, frame pacing and
// output to a device context or a buffer.
#pragma once
#include <cstdint>

#include "zarns/bitmap.h"
#include "zarns/export.h"
#include "zarns/memory.h"
#include "zarns/object.h"
#include "zarns/records.h"
#include "zarns/result_codes.h"
#include "zarns/timer.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

constexpr int kCanvasBlockW = 40;
constexpr int kCanvasBlockH = 30;

// One recorded draw (or fill), shared by its commands in every block it
// covers. The update checks it once per frame (while the pointer registry
// stays unchanged) instead of once per block, and works each block's
// position out from where the object lay and the ring stood when recorded
// (CommandPos), so a command itself holds only its list link.
struct ZARNS_API VCanvasSource {
  DrawRoutine routine;
  std::uintptr_t param;      // the draw's record copy, or a fill's 16-bit colour
  std::int64_t relX, relY;   // the object's top-left relative to the canvas origin
  const void* split;         // the routine's check and draw halves; null: call the routine
  std::uint64_t generation;  // registry generation of `admitted`; 0: not checked yet
  std::uint32_t sequence;    // recording order in the frame, from 0
  std::int32_t ringCol, ringRow;  // the ring when recorded
  std::uint8_t fill;         // routine(block record, colour), no position
  std::uint8_t resolved;     // split looked up
  std::uint8_t admitted;
};

// One recorded command: its source drawn into the block whose list holds it.
// For a drawable the replay sets the shared record copy's x, y to the
// command's position (CommandPos) before the call.
struct ZARNS_API VCanvasNode {
  VCanvasNode* next;
  VCanvasSource* source;
};

// One opaque overlay rectangle in world coordinates.
struct ZARNS_API VCanvasOverlay {
  VRect rect;
  VCanvasOverlay* next;
};

// A pool of fixed entries in chunks of 128, rewound each frame; chunks are
// kept until the pool dies, so a steady frame allocates nothing.
template <class Entry>
class ZARNS_API VCanvasPool {
 public:
  static constexpr int kChunkEntries = 128;
  struct ZARNS_API Chunk {
    Entry entries[kChunkEntries];
    Chunk* next;
    int used;
  };

  VCanvasPool() : current_(&first_) {
    first_.next = nullptr;
    first_.used = 0;
  }
  ~VCanvasPool();
  VCanvasPool(const VCanvasPool&) = delete;
  VCanvasPool& operator=(const VCanvasPool&) = delete;

  // The next entry, or null when a new chunk cannot be had.
  Entry* Alloc() {
    if (current_->used < kChunkEntries) return &current_->entries[current_->used++];
    return Grow();
  }
  void Rewind() {
    first_.used = 0;
    current_ = &first_;
  }
  // For a caller taking many entries in a row: the current chunk's free
  // entries [return, *end); Settle(the first not taken) when done.
  Entry* Span(Entry** end) {
    *end = current_->entries + kChunkEntries;
    return current_->entries + current_->used;
  }
  // The current chunk is used up: the next one's entries, or null (the
  // current chunk stays full) when a new chunk cannot be had.
  Entry* NextSpan(Entry** end);
  void Settle(Entry* next) { current_->used = int(next - current_->entries); }

 private:
  Entry* Grow();
  Chunk first_;
  Chunk* current_;
};

// The per-canvas state: overlay list, pools, scroll position and the
// per-frame arena of record copies.
struct ZARNS_API VCanvasState {
  VCanvasOverlay* overlays;  // newest first
  VCanvasPool<VCanvasNode> nodes;
  VCanvasPool<VCanvasSource> sources;
  VCanvasPool<VCanvasOverlay> overlayPool;
  std::int32_t fineX, fineY;    // world position floor-mod (40, 30)
  std::int32_t worldX, worldY;  // world point at the visible top-left
  std::int32_t viewW, viewH;
  std::uint8_t moved;
  std::uint8_t laptop;
  VObjectHeap heap;
  std::int16_t lateness;  // pacing carry, tenths of a millisecond
  std::uint32_t sequence;  // the next source's sequence number
  // Per-frame copies of recorded text, so callers may pass temporary strings.
  struct TextChunk;
  TextChunk* texts;
  TextChunk* textCurrent;
  // The update's count of each source's blocks, by sequence number; kept for
  // the canvas's life.
  struct Tally;
  Tally* tally;
  std::uint32_t tallyCapacity;
};

// One 40 x 30 block: a view of the backing plus this frame's command list.
class ZARNS_API VCanvasBlock : public VBitmap {
 public:
  VCanvasBlock() = default;
  ~VCanvasBlock() override;

  std::int32_t prevCount = 0;  // last frame's count; 0 forces a replay
  // +1 per command, +0x20000 per overlay touch. Unsigned: wraps harmlessly.
  std::uint32_t count = 0;
  std::int32_t backingX = 0;
  std::uint8_t otherStyle = 0;    // a command of a style other than 0 and 4
  std::uint8_t underOverlay = 0;  // wholly inside an overlay of this frame
  VCanvasNode* head = nullptr;      // newest first
  VCanvasNode* selfNode = nullptr;  // SelfChange replay start

  // Replayed and sent this frame.
  bool IsDirty() const { return std::uint32_t(prevCount) != count || selfNode != nullptr; }
};

// A rectangle of the backing and where it shows in the visible area.
struct ZARNS_API VCanvasPiece {
  int x, y, w, h;  // in the backing
  int offX, offY;  // in the visible area
};

// Draw styles. A canvas is the destination: Draw(obj, style) records obj's
// routine for the style from obj's own table (VBitmap, VAlphaBitmap, VItbmp,
// VLine, VBox, VChar) and Update runs it on each block, with the effect that
// table gives. The style number matters to the canvas itself only here:
//
//  no  constant (VBitmap's)   in the canvas
//   0  kStyleBlit             keeps SelfChange; Draw(VCanvas&, 0) also marks
//                             the drawn canvas's area opaque (SetOvlRect)
//   4  kStyleMask             keeps SelfChange
//   other                     switches SelfChange to Change for this and
//                             every later draw
//
// Drawn as a source (Draw(VCanvas&, style), or its blocks), a canvas uses the
// shared bitmap table with its own user data.
class ZARNS_API VCanvas : public VBitmap, public memory<VCanvas, 1> {
 public:
  using memory<VCanvas, 1>::operator new;
  using memory<VCanvas, 1>::operator delete;

  enum ChangeMode : std::int32_t { kUnChange = 0, kChange = 1, kSelfChange = 2 };

  // A canvas showing w x h; its backing is ((w+79)/40*40) x ((h+59)/30*30).
  // When memory runs out the canvas has no record (IsValid() is false) and
  // every operation does nothing.
  VCanvas(int w, int h);
  ~VCanvas() override;
  VCanvas(const VCanvas&) = delete;
  VCanvas& operator=(const VCanvas&) = delete;

  // The backing is fixed for the canvas's life: these return eERR / do
  // nothing, so the blocks never point into freed pixels.
  DWORD Create(int w, int h, void* mem, int paletted) override;
  DWORD Create(int w, int h, int paletted = 0) override;
  DWORD CreateEx(int w, int h, void* mem, int paletted);
  void Destroy() override;

  int GetW() const override;  // visible width
  int GetH() const override;

  // Frame period 10000 / fps tenths of a millisecond (0: no pacing).
  void Reset(int fps);
  // On: SleepFrame waits for the frame period by polling the clock without
  // sleeping (finer pacing, a busy core); off (the default): it sleeps 5 ms
  // between polls.
  void Laptop(bool on);
  VCanvas& UnChange() { changeMode_ = kUnChange; return *this; }
  VCanvas& Change() { changeMode_ = kChange; return *this; }
  VCanvas& SelfChange() { changeMode_ = kSelfChange; return *this; }
  bool IsChanged() const { return changeMode_ != kUnChange; }
  // Whether this frame's MoveTo changed the world position (false after a
  // MoveTo to the same point and after NextFrame).
  bool IsMoved() const;
  // Toggles the replay marks, a debugging aid (off at construction): while
  // on, Update dots the top row and the left column of every block it
  // replays in magenta (0xF81F, every other pixel), so the blocks a frame
  // redrew show in its output.
  void SwitchCanvasChangeShow() { showChanges_ ^= 1; }

  const VCanvas& operator()(DWORD userData) const {
    SetUserData(userData);
    return *this;
  }
  // Pen from world coordinates.
  VCanvas& SetPos(int x, int y);
  VCanvas& SetPos(VPointEx<int> p) { return SetPos(p.x, p.y); }
  VCanvas& operator()(int x, int y) { return SetPos(x, y); }
  VCanvas& operator()(VPointEx<int> p) { return SetPos(p.x, p.y); }
  // Pen from view coordinates.
  VCanvas& ViewPort(int x, int y) {
    if (data_ && state_) {
      data_->x = ClampPen(std::int64_t(x) + state_->fineX);
      data_->y = ClampPen(std::int64_t(y) + state_->fineY);
    }
    return *this;
  }
  VCanvas& ViewPort(VPointEx<int> p) { return ViewPort(p.x, p.y); }
  VCanvas& AddPos(int dx, int dy);
  VCanvas& AddPos(VPointEx<int> p) { return AddPos(p.x, p.y); }
  // Pen in world coordinates.
  int GetX() const;
  int GetY() const;
  VPointEx<int> GetViewPort(int x, int y) const;
  VPointEx<int> GetViewPort(VPointEx<int> p) const { return GetViewPort(p.x, p.y); }
  VPointEx<int> GetAntiViewPoint(int x, int y) const;

  // Scrolls to world position (x, y): a shift by whole blocks turns the ring
  // and marks the seam and the blocks scrolled in.
  void MoveTo(int x, int y);
  void MoveTo(VPointEx<int> p) { MoveTo(p.x, p.y); }
  void Move(int dx, int dy);
  void Move(VPointEx<int> p) { Move(p.x, p.y); }

  // Records obj at the pen into every block it covers: bNUL without a
  // record, bUBT without a routine for the style, mNEW when the frame's
  // pools cannot grow (blocks already reached keep the command), else 0.
  DWORD Draw(const VObject& obj, DWORD style) override;
  // As Draw, asking obj's Affect for each block.
  DWORD DrawEx(const VObject& obj, DWORD style);
  // Debug text in the fixed font at the pen; the text is copied.
  DWORD Draw(const char* text, VPixel color);
  // Records src's visible area at the pen (src is replayed and its frame
  // ended). The change mode is left as the last source block set it: set
  // the mode again before further draws that depend on it.
  DWORD Draw(VCanvas& src, DWORD style);
  // A fill of every block not under an overlay, behind everything recorded
  // before it: record it last (recorded first, it covers the frame).
  DWORD Clear(VPixel color);
  // Drops this frame's recording and forces a full replay next frame.
  void Clear();
  void SkipFrame() { Clear(); }
  void NextFrame();

  // Declares (pen, w, h) opaque: later objects wholly inside are dropped.
  void SetOvlRect(int w, int h);
  void SetOvlRect(const VRect& r);

  // Replays every dirty block into the backing.
  void Update();
  // Waits for the frame period.
  void SleepFrame();
  // Sends the frame to hdc with the visible top-left at (x, y).
  void Blit(HDC hdc, int x, int y);
  // SleepFrame, Update, Blit, NextFrame.
  void Blit2DC(HDC hdc, int x, int y);
  // The whole visible area to hdc; no pacing, replay or end of frame.
  void Update2DC(HDC hdc, int x, int y) const;
  // The whole visible area drawn into dst at its pen, style 0.
  void BlitTo(VBitmap& dst);
  // The visible area (at most w x h) as B,G,R(,0xFF) bytes, rows pitch
  // bytes apart, bottom row first with flip.
  void BlitToBuffer(unsigned char* buf, int w, int h, DWORD pitch, int bytesPerPixel, bool flip) const;

  // Where the visible area (w x h from the visible top-left) lies in the
  // backing: up to four pieces in the order A, B, C, D. Returns the count.
  int RingPieces(VCanvasPiece pieces[4], int w, int h) const;
  int RingPieces(VCanvasPiece pieces[4]) const;

  // Inspection, for presenters and tests.
  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  int RingCol() const { return ringCol_; }
  int RingRow() const { return ringRow_; }
  std::int32_t GetChangeMode() const { return changeMode_; }
  int FramePeriod() const { return framePeriod_; }
  int ShowChanges() const { return showChanges_; }
  // Block of physical row i, column j.
  VCanvasBlock& Block(int i, int j) const { return blocks_[i * cols_ + j]; }
  // Block of logical row r, column c (ring applied).
  VCanvasBlock& LogicalBlock(int r, int c) const;
  VCanvasState* State() const { return state_; }
  // Where a command of b draws its source: the object's top-left relative
  // to the block. Not for fills.
  VPointEx<int> CommandPos(const VCanvasBlock& b, const VCanvasNode& n) const;
  VTimer& Timer() { return timer_; }

 private:
  static std::int32_t ClampPen(std::int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : std::int32_t(v);
  }
  template <class Kind>
  DWORD Record(const VObject& obj, DWORD style, bool askAffect);
  struct Covered;
  template <bool kChecked, std::int32_t kMode>
  DWORD RecordBlocks(const VObject& obj, const Covered& at, VCanvasSource* source);
  template <std::int32_t kMode>
  DWORD RecordAll(const VObject& obj, const Covered& at, VCanvasSource* source);
  template <class Kind>
  VCanvasSource* NewSource(const VObject& obj, const Covered& at);
  void MarkAll();
  bool InsideOverlay(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) const;
  const char* CopyText(const char* text);
  std::int64_t OriginX() const;
  std::int64_t OriginY() const;

  VTimer timer_;
  std::int32_t framePeriod_ = 0;
  std::int32_t changeMode_ = kUnChange;
  VCanvasState* state_ = nullptr;
  VCanvasBlock* blocks_ = nullptr;
  std::int32_t rows_ = 0;
  std::int32_t cols_ = 0;
  std::int32_t ringCol_ = 0;
  std::int32_t ringRow_ = 0;
  std::int32_t showChanges_ = 0;
};

template <class Entry>
VCanvasPool<Entry>::~VCanvasPool() {
  Chunk* c = first_.next;
  while (c) {
    Chunk* next = c->next;
    VMemoryFree(c);
    c = next;
  }
}

template <class Entry>
Entry* VCanvasPool<Entry>::NextSpan(Entry** end) {
  current_->used = kChunkEntries;
  Entry* e = Grow();
  if (!e) return nullptr;
  current_->used = 0;
  *end = current_->entries + kChunkEntries;
  return e;
}

template <class Entry>
Entry* VCanvasPool<Entry>::Grow() {
  if (!current_->next) {
    auto* chunk = static_cast<Chunk*>(VMemoryAlloc(sizeof(Chunk)));
    if (!chunk) return nullptr;
    chunk->next = nullptr;
    chunk->used = 0;
    current_->next = chunk;
  }
  current_ = current_->next;
  current_->used = 0;
  return &current_->entries[current_->used++];
}

ZARNS_API_END
