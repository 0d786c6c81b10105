// Block canvas: replay, frame pacing and output of the visible area.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/canvas_internal.h"
#include "engine/checkptr_internal.h"
#include "engine/draw_split.h"
#include "engine/pixel565.h"
#include "memmgr/memmgr.h"
#include "platform/clock.h"
#include "platform/gdi.h"
#include "zarns/canvas.h"

int VCanvas::RingPieces(VCanvasPiece pieces[4], int w, int h) const {
  if (!state_ || w <= 0 || h <= 0) return 0;
  const VCanvasState& s = *state_;
  const int firstW = std::min(w, (cols_ - ringCol_) * kCanvasBlockW - s.fineX);
  const int firstH = std::min(h, (rows_ - ringRow_) * kCanvasBlockH - s.fineY);
  const int sx0 = s.fineX + kCanvasBlockW * ringCol_;
  const int sy0 = s.fineY + kCanvasBlockH * ringRow_;
  int n = 0;
  if (firstW > 0 && firstH > 0) pieces[n++] = {sx0, sy0, firstW, firstH, 0, 0};
  if (firstH > 0 && firstW < w) pieces[n++] = {0, sy0, w - firstW, firstH, firstW, 0};
  if (firstH < h && firstW > 0) pieces[n++] = {sx0, 0, firstW, h - firstH, 0, firstH};
  if (firstH < h && firstW < w) pieces[n++] = {0, 0, w - firstW, h - firstH, firstW, firstH};
  return n;
}

int VCanvas::RingPieces(VCanvasPiece pieces[4]) const {
  return state_ ? RingPieces(pieces, state_->viewW, state_->viewH) : 0;
}

namespace {

// Where a block lies in the grid: stored row i, column j.
struct Cell {
  int i, j, rows, cols;
  // The next block in storage order.
  void Step() {
    if (++j == cols) {
      j = 0;
      ++i;
    }
  }
};

// The fields of a command the replay reads.
inline const VCanvasNode* NextOf(const VCanvasNode* n) { return n->next; }
inline VCanvasSource* SourceOf(const VCanvasNode* n) { return n->source; }
inline DrawRoutine RoutineOf(const VCanvasNode* n) { return n->source->routine; }
inline std::uintptr_t ParamOf(const VCanvasNode* n) { return n->source->param; }

// The routine's check and draw halves, looked up once per source.
inline const zarns::DrawSplit* SplitOf(const VCanvasNode* n, VCanvasSource* source) {
  if (!source->resolved) {
    source->split = zarns::FindDrawSplit(RoutineOf(n));
    source->resolved = 1;
  }
  return static_cast<const zarns::DrawSplit*>(source->split);
}

// A command's position in its block (see CommandPos).
inline std::int32_t XOf(const VCanvasNode* n, const Cell& at) {
  return zarns::canvas::CommandX(*n->source, at.j, at.cols);
}
inline std::int32_t YOf(const VCanvasNode* n, const Cell& at) {
  return zarns::canvas::CommandY(*n->source, at.i, at.rows);
}

// Replays one command into the block at `at`. A library wrapper's check runs
// on the first replay of its source in this update and again only when the
// pointer registry changed since (a routine could have released a block);
// its verdict serves the other blocks, which then get the routine behind the
// wrapper.
inline void Replay(const VCanvasNode* n, std::uintptr_t dst, const Cell& at) {
  VCanvasSource* source = n->source;
  if (source->fill) {
    source->routine(dst, source->param);
    return;
  }
  auto* copy = reinterpret_cast<VObjStruct*>(source->param);
  copy->x = XOf(n, at);
  copy->y = YOf(n, at);
  const zarns::DrawSplit* split = SplitOf(n, source);
  if (!split) {
    source->routine(dst, source->param);
    return;
  }
  const std::uint64_t generation = zarns::g_checkPtrGeneration.load(std::memory_order_acquire);
  if (source->generation != generation) {
    source->admitted = split->admit(dst, source->param, split->name) ? 1 : 0;
    source->generation = generation;
  }
  if (source->admitted) split->draw(dst, source->param);
}

}  // namespace

// The command a block's replay starts from; null: the block is unchanged.
inline const VCanvasNode* ReplayStart(const VCanvasBlock& b) {
  return std::uint32_t(b.prevCount) != b.count ? b.head : b.selfNode;
}

namespace {

std::atomic<bool> g_mergedReplay{true};
std::atomic<std::uint64_t> g_mergedDraws{0};

// Marks a replayed block with a dotted top-left edge.
void MarkReplayed(const VBmpStruct* rec) {
  auto* row0 = reinterpret_cast<WORD*>(rec->bits);
  for (int x = 0; x < rec->w; x += 2) row0[x] = 0xF81F;
  for (int y = 0; y < rec->h; y += 2) {
    reinterpret_cast<WORD*>(static_cast<std::uint8_t*>(rec->bits) + std::ptrdiff_t(y) * rec->pitch)[0] = 0xF81F;
  }
}

// One block's commands in order, from start.
void ReplayBlock(VCanvasBlock& b, const Cell& at, const VCanvasNode* start, bool mark) {
  VBmpStruct* rec = b.GetBmpStruct();
  rec->x = 0;
  rec->y = 0;
  const auto dst = reinterpret_cast<std::uintptr_t>(rec);
  if (start->next) __builtin_prefetch(start->next);
  for (const VCanvasNode* n = start; n; n = n->next) {
    if (const VCanvasNode* m = n->next) {
      __builtin_prefetch(m->next);
      __builtin_prefetch(m->source);
    }
    Replay(n, dst, at);
  }
  if (mark) MarkReplayed(rec);
}

// Whether block edges, a multiple of 40 columns from a clip-exact draw's
// first column in a block where it is placed at x, miss its column groups
// (the draw's groups start at the first column drawn).
inline bool OffGroups(const zarns::DrawSplit& split, std::int64_t x) {
  return std::max<std::int64_t>(0, -x) % split.spanAlign != 0;
}

// The bytes a bitmap record's rows span.
struct ByteRange {
  std::uintptr_t lo, hi;
  bool Overlaps(const ByteRange& o) const { return lo < o.hi && o.lo < hi; }
};
ByteRange RowsOf(const VBmpStruct& r) {
  const auto bits = reinterpret_cast<std::uintptr_t>(r.bits);
  if (!bits || r.h <= 0) return {0, 0};
  const std::int64_t span = std::int64_t(r.h - 1) * r.pitch;
  const std::int64_t row = std::int64_t(std::max(r.w, 0)) * 2 + 8;  // generous: 8-bit rows are shorter
  const std::uintptr_t first = bits + std::uintptr_t(std::min<std::int64_t>(span, 0));
  return {first, first + std::uintptr_t(std::abs(span) + row)};
}

}  // namespace

// One source's replayed commands in an update: how many, and the logical
// rows and columns of their blocks.
struct VCanvasState::Tally {
  VCanvasSource* source;
  std::int32_t hits, r0, r1, c0, c1;
};

namespace {

// Counts a command of source in the block at logical row r, column c.
inline void Count(VCanvasState::Tally* tally, VCanvasSource* source, std::int32_t r, std::int32_t c) {
  VCanvasState::Tally& t = tally[source->sequence];
  if (t.hits++ == 0) {
    t.source = source;
    t.r0 = t.r1 = r;
    t.c0 = t.c1 = c;
    return;
  }
  t.r0 = std::min(t.r0, r);
  t.r1 = std::max(t.r1, r);
  t.c0 = std::min(t.c0, c);
  t.c1 = std::max(t.c1, c);
}

// Whether every command of a block from start writes and reads only the
// block and its source (library draws with a split, fills); on the way,
// admits the sources of the draws as the replay would, in the order the
// replay of block after block meets them, and counts each command in tally
// (when given) at the block's logical row r, column c.
bool PrepareBlock(VCanvasBlock& b, const Cell& at, const VCanvasNode* start, const ByteRange& canvas,
                  DrawRoutine fill, std::uint64_t generation, VCanvasState::Tally* tally = nullptr, int r = 0,
                  int c = 0) {
  VBmpStruct* rec = b.GetBmpStruct();
  rec->x = 0;
  rec->y = 0;
  const auto dst = reinterpret_cast<std::uintptr_t>(rec);
  for (const VCanvasNode* n = start; n; n = NextOf(n)) {
    if (const VCanvasNode* next = NextOf(n)) __builtin_prefetch(next);
    VCanvasSource* source = SourceOf(n);
    if (tally) Count(tally, source, r, c);
    if (source->fill) {
      if (RoutineOf(n) != fill) return false;
      continue;
    }
    const zarns::DrawSplit* split = SplitOf(n, source);
    if (!split || split->writesSource) return false;
    if (split->spanAlign && RowsOf(*reinterpret_cast<const VBmpStruct*>(ParamOf(n))).Overlaps(canvas)) return false;
    if (source->generation != generation) {
      auto* copy = reinterpret_cast<VObjStruct*>(ParamOf(n));
      copy->x = XOf(n, at);
      copy->y = YOf(n, at);
      source->admitted = split->admit(dst, ParamOf(n), split->name) ? 1 : 0;
      source->generation = generation;
    }
  }
  return true;
}

// Blocks of one stored row are disjoint pixels, so any schedule that keeps
// each block's commands in order paints the same pixels as replaying block
// after block, as long as every command writes and reads only its own block
// and its source. Such a run of blocks is a segment: each block keeps a
// cursor in its list, and a clip-exact library draw found at the cursors of
// neighbouring blocks is drawn once over their union (its source and
// destination rows then run 40 * n pixels long, not 40). A block whose list
// holds anything else (a host routine, which may change any pixel or release
// any source; text, boxes and lines; a draw that writes its source or reads
// the canvas itself) is replayed on its own between segments.
class Segment {
 public:
  static constexpr int kMaxBlocks = 64;
  static constexpr int kMaxScan = 64;

  // The run starts at stored block (i, j) of a rows x cols grid.
  Segment(VCanvasBlock* row, Cell at, std::uint64_t generation) : row_(row), at_(at), generation_(generation) {}

  // Takes the next block of the row; `prepared`: PrepareBlock has passed it.
  // False: the block must be replayed alone.
  bool Add(const VCanvasNode* start, bool prepared, const ByteRange& canvas, DrawRoutine fill) {
    if (start && !prepared && !PrepareBlock(row_[count_], CellOf(count_), start, canvas, fill, generation_)) {
      return false;
    }
    cursor_[count_++] = start;
    return true;
  }
  int Count() const { return count_; }
  bool Full() const { return count_ == kMaxBlocks; }

  // Replays the segment; returns the draws made over several blocks.
  int Replay(bool mark) {
    for (int k = 0; k < count_; ++k) Advance(k, nullptr);
    if (mark) {
      for (int k = 0; k < count_; ++k)
        if (ReplayStart(row_[k])) MarkReplayed(row_[k].GetBmpStruct());
    }
    return merged_;
  }
 private:
  // A draw that may be merged: clip-exact and admitted.
  const zarns::DrawSplit* Mergeable(const VCanvasNode* n) const {
    const VCanvasSource* source = SourceOf(n);
    if (source->fill || !source->resolved || !source->admitted || source->generation != generation_) return nullptr;
    const auto* split = static_cast<const zarns::DrawSplit*>(source->split);
    return split && split->spanAlign ? split : nullptr;
  }

  // Replays block k's commands up to (not including) stop.
  void Advance(int k, const VCanvasNode* stop) {
    const auto dst = reinterpret_cast<std::uintptr_t>(row_[k].GetBmpStruct());
    const Cell at = CellOf(k);
    while (cursor_[k] != stop) {
      const VCanvasNode* n = cursor_[k];
      if (const VCanvasNode* next = NextOf(n)) __builtin_prefetch(next);
      int end = k + 1;
      const zarns::DrawSplit* split = Mergeable(n);
      if (split && end < count_) end = Extend(k, n, split);
      if (end - k >= 2) {
        VBmpStruct wide = *row_[k].GetBmpStruct();
        wide.w = kCanvasBlockW * (end - k);
        auto* copy = reinterpret_cast<VObjStruct*>(ParamOf(n));
        copy->x = XOf(n, at);
        copy->y = YOf(n, at);
        split->draw(reinterpret_cast<std::uintptr_t>(&wide), ParamOf(n));
        ++merged_;
        for (int t = k; t < end; ++t) cursor_[t] = NextOf(cursor_[t]);
      } else {
        ::Replay(n, dst, at);
        cursor_[k] = NextOf(n);
      }
    }
  }

  // The end of the run of blocks from k whose cursors can be brought to n's
  // draw: each neighbour's list holds it, placed one block further on, and
  // the commands before it there are replayed first.
  int Extend(int k, const VCanvasNode* n, const zarns::DrawSplit* split) {
    const std::int64_t x0 = XOf(n, CellOf(k));
    const std::int32_t y0 = YOf(n, CellOf(k));
    if (OffGroups(*split, x0)) return k + 1;
    const std::int64_t right = std::int64_t(reinterpret_cast<const VBmpStruct*>(ParamOf(n))->w) - x0;
    const VCanvasSource* source = SourceOf(n);
    int m = k + 1;
    while (m < count_ && right > std::int64_t(kCanvasBlockW) * (m - k)) {
      const VCanvasNode* found = cursor_[m];
      // Lists are short; a long one is not searched far (it only costs the
      // merge).
      for (int steps = 0; found && SourceOf(found) != source; ++steps)
        found = steps < kMaxScan ? NextOf(found) : nullptr;
      if (!found || XOf(found, CellOf(m)) != x0 + std::int64_t(kCanvasBlockW) * (m - k) ||
          YOf(found, CellOf(m)) != y0) {
        break;
      }
      Advance(m, found);
      ++m;
    }
    return m;
  }

  Cell CellOf(int k) const { return {at_.i, at_.j + k, at_.rows, at_.cols}; }

  VCanvasBlock* row_;
  Cell at_;
  std::uint64_t generation_;
  int count_ = 0;
  int merged_ = 0;
  const VCanvasNode* cursor_[kMaxBlocks];
};

// The update's tally of sources, cleared for the frame's sequence numbers;
// null when it cannot be had (the update then replays segment by segment).
VCanvasState::Tally* TallyFor(VCanvasState& st) {
  const std::uint32_t n = st.sequence;
  if (n > st.tallyCapacity) {
    const std::uint32_t capacity = std::max<std::uint32_t>(n, 2 * st.tallyCapacity);
    auto* fresh = static_cast<VCanvasState::Tally*>(MemAllocate(sizeof(VCanvasState::Tally) * size_t(capacity)));
    if (!fresh) return nullptr;
    MemFree(st.tally);
    st.tally = fresh;
    st.tallyCapacity = capacity;
  }
  for (std::uint32_t k = 0; k < n; ++k) st.tally[k].hits = 0;
  return st.tally;
}

// Every list holds its sources newest first, and a block replays a tail of
// its list. When each source's replayed commands fill a rectangle of blocks
// (no overlay, Affect, self-change start or unchanged block left a hole in
// it), drawing source after source, newest first, each once over its
// rectangle, paints every replayed block with the draws of its own replay in
// the same order, and no other block: clip-exact draws take their rectangle
// at once (per piece of the ring), a row-exact draw that is not clip-exact
// one column of blocks at a time, fills the rectangle.
class WholeFrame {
 public:
  WholeFrame(const VCanvas& canvas, const VCanvasState::Tally* tally, std::uint32_t sources)
      : canvas_(canvas), tally_(tally), sources_(sources), rows_(canvas.Rows()), cols_(canvas.Cols()) {
    // The blocks' records differ only in where their pixels start; theirs
    // lie apart in memory and out of the cache by the time they are drawn.
    block_ = *canvas.Block(0, 0).GetBmpStruct();
    block_.x = block_.y = 0;
    bits_ = static_cast<std::uint8_t*>(block_.bits);
  }

  // Whether each source's commands cover its rectangle.
  bool Fits() const {
    for (std::uint32_t k = 0; k < sources_; ++k) {
      const VCanvasState::Tally& t = tally_[k];
      if (t.hits != 0 && std::int64_t(t.hits) != (std::int64_t(t.r1) - t.r0 + 1) * (std::int64_t(t.c1) - t.c0 + 1)) {
        return false;
      }
    }
    return true;
  }

  // Draws the sources oldest last; returns the draws made over several blocks.
  int Replay() {
    for (std::uint32_t k = sources_; k-- > 0;) {
      if (tally_[k].hits) Draw(tally_[k]);
    }
    return merged_;
  }

 private:
  void Draw(const VCanvasState::Tally& t) {
    VCanvasSource* source = t.source;
    const zarns::DrawSplit* split = nullptr;
    int i0 = canvas_.RingRow() + t.r0;
    if (i0 >= rows_) i0 -= rows_;
    int j0 = canvas_.RingCol() + t.c0;
    if (j0 >= cols_) j0 -= cols_;
    if (!source->fill) {
      split = static_cast<const zarns::DrawSplit*>(source->split);
      // As in a block's replay: checked again only when the registry moved.
      const std::uint64_t generation = zarns::g_checkPtrGeneration.load(std::memory_order_acquire);
      if (source->generation != generation) {
        Place(source, i0, j0);
        source->admitted =
            split->admit(reinterpret_cast<std::uintptr_t>(canvas_.Block(i0, j0).GetBmpStruct()), source->param,
                         split->name)
                ? 1
                : 0;
        source->generation = generation;
      }
      if (!source->admitted) return;
    }
    // The rectangle's stored rows and columns wrap at most once each.
    const int rows = t.r1 - t.r0 + 1, cols = t.c1 - t.c0 + 1;
    const int rowsA = std::min(rows, rows_ - i0), colsA = std::min(cols, cols_ - j0);
    const int rowRuns[2][2] = {{i0, rowsA}, {0, rows - rowsA}};
    const int colRuns[2][2] = {{j0, colsA}, {0, cols - colsA}};
    for (const auto& r : rowRuns) {
      if (r[1] <= 0) continue;
      for (const auto& c : colRuns) {
        if (c[1] > 0) Piece(source, split, r[0], r[1], c[0], c[1]);
      }
    }
  }

  // Stored blocks [i, i + ni) x [j, j + nj), no wrap.
  void Piece(VCanvasSource* source, const zarns::DrawSplit* split, int i, int ni, int j, int nj) {
    if (!split) {
      Rect(source, nullptr, i, ni, j, nj);
      return;
    }
    const bool together = split->rowExact;
    for (int at = i, left = ni; left > 0;) {
      const int band = together ? left : 1;
      if (split->spanAlign) {
        int from = j;
        if (OffGroups(*split, zarns::canvas::CommandX(*source, j, cols_))) {
          Rect(source, split, at, band, j, 1);
          ++from;
        }
        if (from < j + nj) Rect(source, split, at, band, from, j + nj - from);
      } else {
        for (int c = j; c < j + nj; ++c) Rect(source, split, at, band, c, 1);
      }
      at += band;
      left -= band;
    }
  }

  void Place(VCanvasSource* source, int i, int j) const {
    auto* copy = reinterpret_cast<VObjStruct*>(source->param);
    copy->x = zarns::canvas::CommandX(*source, j, cols_);
    copy->y = zarns::canvas::CommandY(*source, i, rows_);
  }

  void Rect(VCanvasSource* source, const zarns::DrawSplit* split, int i, int ni, int j, int nj) {
    VBmpStruct wide = block_;
    wide.bits = bits_ + std::ptrdiff_t(kCanvasBlockH) * i * block_.pitch + std::ptrdiff_t(2 * kCanvasBlockW) * j;
    wide.w = kCanvasBlockW * nj;
    wide.h = kCanvasBlockH * ni;
    const auto dst = reinterpret_cast<std::uintptr_t>(&wide);
    if (split) {
      Place(source, i, j);
      split->draw(dst, source->param);
    } else {
      source->routine(dst, source->param);
    }
    merged_ += ni * nj > 1;
  }

  const VCanvas& canvas_;
  VBmpStruct block_;     // block (0, 0)'s record
  std::uint8_t* bits_;  // its first pixel: the backing's
  const VCanvasState::Tally* tally_;
  std::uint32_t sources_;
  int rows_, cols_;
  int merged_ = 0;
};

std::atomic<std::uint64_t> g_wholeFrames{0};

}  // namespace

namespace zarns::canvas {
void SetMergedReplayForTest(bool on) { g_mergedReplay.store(on, std::memory_order_relaxed); }
std::uint64_t MergedDrawsForTest() { return g_mergedDraws.load(std::memory_order_relaxed); }
std::uint64_t WholeFrameReplaysForTest() { return g_wholeFrames.load(std::memory_order_relaxed); }
}  // namespace zarns::canvas

void VCanvas::Update() {
  if (!state_) return;
  const bool mark = showChanges_ != 0;
  if (!g_mergedReplay.load(std::memory_order_relaxed)) {
    const int count = rows_ * cols_;
    Cell at{0, 0, rows_, cols_};
    for (int k = 0; k < count; ++k, at.Step()) {
      const VCanvasNode* start = ReplayStart(blocks_[k]);
      if (!start) continue;
      // The lists thread through a frame's worth of nodes that the kernels
      // push out of the cache: the next block's first is asked for early.
      if (k + 1 < count) {
        if (const VCanvasNode* first = ReplayStart(blocks_[k + 1])) __builtin_prefetch(first);
      }
      ReplayBlock(blocks_[k], at, start, mark);
    }
    return;
  }
  const DrawRoutine fill = VBitmap::ClearFunc();
  const ByteRange canvas = RowsOf(*GetBmpStruct());
  // The blocks up to the first that must be replayed alone are prepared in
  // one pass while the frame's commands are still in the cache.
  const int count = rows_ * cols_;
  const std::uint64_t generation = zarns::g_checkPtrGeneration.load(std::memory_order_acquire);
  // Each command replayed is also counted for the whole-frame replay.
  VCanvasState::Tally* tally = nullptr;
  int prepared = 0, dirty = 0;
  for (Cell at{0, 0, rows_, cols_}; prepared < count; ++prepared, at.Step()) {
    const VCanvasNode* start = ReplayStart(blocks_[prepared]);
    if (!start) continue;
    if (dirty++ == 0) tally = TallyFor(*state_);
    if (prepared + 1 < count) {
      if (const VCanvasNode* first = ReplayStart(blocks_[prepared + 1])) __builtin_prefetch(first);
    }
    const int r = at.i >= ringRow_ ? at.i - ringRow_ : at.i - ringRow_ + rows_;
    const int c = at.j >= ringCol_ ? at.j - ringCol_ : at.j - ringCol_ + cols_;
    if (!PrepareBlock(blocks_[prepared], at, start, canvas, fill, generation, tally, r, c)) break;
  }
  if (dirty == 0) return;
  if (tally && prepared == count && generation == zarns::g_checkPtrGeneration.load(std::memory_order_acquire)) {
    WholeFrame whole(*this, tally, state_->sequence);
    if (whole.Fits()) {
      g_mergedDraws.fetch_add(std::uint64_t(whole.Replay()), std::memory_order_relaxed);
      g_wholeFrames.fetch_add(1, std::memory_order_relaxed);
      if (mark) {
        for (int k = 0; k < count; ++k)
          if (ReplayStart(blocks_[k])) MarkReplayed(blocks_[k].GetBmpStruct());
      }
      return;
    }
  }
  int merged = 0;
  for (int i = 0; i < rows_; ++i) {
    VCanvasBlock* row = &Block(i, 0);
    int j = 0;
    while (j < cols_) {
      // Any source could have died in the block replayed alone before.
      Segment segment(row + j, {i, j, rows_, cols_}, zarns::g_checkPtrGeneration.load(std::memory_order_acquire));
      bool alone = false;
      while (j + segment.Count() < cols_ && !segment.Full()) {
        const int k = i * cols_ + j + segment.Count();
        if (!segment.Add(ReplayStart(blocks_[k]), k < prepared, canvas, fill)) {
          alone = true;
          break;
        }
      }
      merged += segment.Replay(mark);
      j += segment.Count();
      if (alone) {
        ReplayBlock(row[j], {i, j, rows_, cols_}, ReplayStart(row[j]), mark);
        ++j;
      }
    }
  }
  g_mergedDraws.fetch_add(std::uint64_t(merged), std::memory_order_relaxed);
}

void VCanvas::SleepFrame() {
  if (framePeriod_ <= 0 || !state_) return;
  VCanvasState& s = *state_;
  // The timer counts in 32 bits; read it signed so a clock held back by
  // Reset reads negative.
  std::int32_t t = std::int32_t(timer_.GetTime());
  while (std::int64_t(t) < std::int64_t(framePeriod_) - s.lateness) {
    if (!s.laptop) zarns::SleepMs(5);
    t = std::int32_t(timer_.GetTime());
  }
  const std::int64_t late = std::int64_t(t) - framePeriod_;
  // Saturated, so a stall of many seconds cannot turn into a long wait.
  const std::int64_t half = std::clamp<std::int64_t>(late / 2, std::numeric_limits<std::int16_t>::min(),
                                                     std::numeric_limits<std::int16_t>::max());
  s.lateness = std::int16_t(half);
  if (late > 10000) {
    timer_.Reset(0);
  } else {
    timer_.Reset(int(std::int64_t(framePeriod_) - t));
  }
}

void VCanvas::Update2DC(HDC hdc, int x, int y) const {
  VCanvasPiece pieces[4];
  const int n = RingPieces(pieces);
  for (int i = 0; i < n; ++i) {
    const VCanvasPiece& p = pieces[i];
    VBitmap::Blit2DC(hdc, x + p.offX, y + p.offY, p.x, p.y, p.w, p.h);
  }
}

void VCanvas::Blit(HDC hdc, int x, int y) {
  if (!state_) return;
  const VCanvasState& s = *state_;
  if (s.moved) {
    Update2DC(hdc, x, y);
    return;
  }
  const int saved = zarns::SaveDC(hdc);
  if (!saved) {
    // Without a saved state the clip cannot be undone: send the whole area,
    // which needs no clip.
    Update2DC(hdc, x, y);
    return;
  }
  zarns::IntersectClipRect(hdc, x, y, x + s.viewW, y + s.viewH);
  for (int r = 0; r < rows_; ++r) {
    for (int c = 0; c < cols_; ++c) {
      const VCanvasBlock& b = LogicalBlock(r, c);
      if (!b.IsDirty()) continue;
      b.VBitmap::Blit2DC(hdc, x - s.fineX + kCanvasBlockW * c, y - s.fineY + kCanvasBlockH * r, b.backingX);
    }
  }
  zarns::RestoreDC(hdc, saved);
}

void VCanvas::Blit2DC(HDC hdc, int x, int y) {
  SleepFrame();
  Update();
  Blit(hdc, x, y);
  NextFrame();
}

void VCanvas::BlitTo(VBitmap& dst) {
  VBmpStruct* rec = dst.GetBmpStruct();
  const int x0 = rec ? rec->x : 0;
  const int y0 = rec ? rec->y : 0;
  VCanvasPiece pieces[4];
  const int n = RingPieces(pieces);
  for (int i = 0; i < n; ++i) {
    const VCanvasPiece& p = pieces[i];
    if (rec) {
      rec->x = zarns::canvas::Clamp32(std::int64_t(x0) + p.offX);
      rec->y = zarns::canvas::Clamp32(std::int64_t(y0) + p.offY);
    }
    VBitmap view(*this, p.x, p.y, p.w, p.h);
    dst.Draw(view, 0);
  }
  if (rec) {
    rec->x = x0;
    rec->y = y0;
  }
}

void VCanvas::BlitToBuffer(unsigned char* buf, int w, int h, DWORD pitch, int bytesPerPixel, bool flip) const {
  if (!buf || (bytesPerPixel != 3 && bytesPerPixel != 4) || w <= 0 || h <= 0 || !state_) return;
  const VBmpStruct* backing = GetBmpStruct();
  // Wider or taller than the backing would read past it.
  w = std::min(w, backing->w);
  h = std::min(h, backing->h);
  VCanvasPiece pieces[4];
  const int n = RingPieces(pieces, w, h);
  for (int i = 0; i < n; ++i) {
    const VCanvasPiece& p = pieces[i];
    for (int row = 0; row < p.h; ++row) {
      const int outRow = p.offY + row;
      unsigned char* out = buf + std::ptrdiff_t(flip ? h - 1 - outRow : outRow) * pitch +
                           std::ptrdiff_t(p.offX) * bytesPerPixel;
      const auto* in = reinterpret_cast<const WORD*>(static_cast<const std::uint8_t*>(backing->bits) +
                                                     std::ptrdiff_t(p.y + row) * backing->pitch) + p.x;
      for (int col = 0; col < p.w; ++col, out += bytesPerPixel) {
        const WORD px = in[col];
        out[0] = std::uint8_t(zarns::px::B8(px));
        out[1] = std::uint8_t(zarns::px::G8(px));
        out[2] = std::uint8_t(zarns::px::R8(px));
        if (bytesPerPixel == 4) out[3] = 0xFF;
      }
    }
  }
}
