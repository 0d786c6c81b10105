// Block canvas: replay, frame pacing and output of the visible area.
#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/canvas_internal.h"
#include "engine/checkptr_internal.h"
#include "engine/draw_split.h"
#include "engine/pixel565.h"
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

// Replays one command into stored block (i, j). A library wrapper's check
// runs on the first replay of its source in this update and again only when
// the pointer registry changed since (a routine could have released a
// block); its verdict serves the other blocks, which then get the routine
// behind the wrapper.
inline void Replay(const VCanvasNode* n, std::uintptr_t dst, int i, int j, int rows, int cols) {
  VCanvasSource* source = n->source;
  if (source->fill) {
    source->routine(dst, source->param);
    return;
  }
  auto* copy = reinterpret_cast<VObjStruct*>(source->param);
  copy->x = zarns::canvas::CommandX(*source, j, cols);
  copy->y = zarns::canvas::CommandY(*source, i, rows);
  if (!source->resolved) {
    source->split = zarns::FindDrawSplit(source->routine);
    source->resolved = 1;
  }
  const auto* split = static_cast<const zarns::DrawSplit*>(source->split);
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

void VCanvas::Update() {
  if (!state_) return;
  const int count = rows_ * cols_;
  for (int k = 0; k < count; ++k) {
    VCanvasBlock& b = blocks_[k];
    const VCanvasNode* start = ReplayStart(b);
    if (!start) continue;
    // The lists thread through a frame's worth of nodes that the kernels push
    // out of the cache: each command's node is asked for while an earlier
    // one draws (the next block's first while this block starts).
    if (k + 1 < count) {
      if (const VCanvasNode* first = ReplayStart(blocks_[k + 1])) __builtin_prefetch(first);
    }
    if (start->next) __builtin_prefetch(start->next);
    const int i = k / cols_, j = k - i * cols_;
    VBmpStruct* rec = b.GetBmpStruct();
    rec->x = 0;
    rec->y = 0;
    const auto dst = reinterpret_cast<std::uintptr_t>(rec);
    for (const VCanvasNode* n = start; n; n = n->next) {
      if (const VCanvasNode* m = n->next) {
        __builtin_prefetch(m->next);
        __builtin_prefetch(m->source);
      }
      Replay(n, dst, i, j, rows_, cols_);
    }
    if (showChanges_) {
      // Marks replayed blocks with a dotted top-left edge.
      auto* row0 = reinterpret_cast<WORD*>(rec->bits);
      for (int x = 0; x < rec->w; x += 2) row0[x] = 0xF81F;
      for (int y = 0; y < rec->h; y += 2) {
        reinterpret_cast<WORD*>(static_cast<std::uint8_t*>(rec->bits) + std::ptrdiff_t(y) * rec->pitch)[0] = 0xF81F;
      }
    }
  }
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
