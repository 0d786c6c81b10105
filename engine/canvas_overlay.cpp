// Block canvas: opaque overlay rectangles and one canvas drawn onto another.
#include <algorithm>

#include "engine/canvas_internal.h"
#include "zarns/canvas.h"

using zarns::canvas::Clamp32;
using zarns::canvas::Contains;

// Moves the pen to the rectangle's corner before the size overload reads it, so the pen is left at
// that corner after the call.
void VCanvas::SetOvlRect(const VRect& r) {
  SetPos(r.x, r.y);
  SetOvlRect(r.w, r.h);
}

// The rectangle sits at the canvas origin plus the pen, in world coordinates, and is dropped when
// it falls wholly outside the view from worldX, worldY to worldX + viewW, worldY + viewH.
void VCanvas::SetOvlRect(int w, int h) {
  if (!state_ || w <= 0 || h <= 0) return;  // an empty rectangle hides nothing
  VCanvasState& s = *state_;
  const std::int64_t penX = data_->x;
  const std::int64_t penY = data_->y;
  const std::int64_t nx = OriginX() + penX;
  const std::int64_t ny = OriginY() + penY;
  if (nx >= std::int64_t(s.worldX) + s.viewW || nx + w <= s.worldX || ny >= std::int64_t(s.worldY) + s.viewH ||
      ny + h <= s.worldY) {
    return;
  }

  // Touch every block the rectangle reaches, its far edges included.
  const std::int64_t tc0 = std::max<std::int64_t>(0, penX / kCanvasBlockW);
  const std::int64_t tc1 = std::min<std::int64_t>(cols_ - 1, (penX + w) / kCanvasBlockW);
  const std::int64_t tr0 = std::max<std::int64_t>(0, penY / kCanvasBlockH);
  const std::int64_t tr1 = std::min<std::int64_t>(rows_ - 1, (penY + h) / kCanvasBlockH);
  for (std::int64_t r = tr0; r <= tr1; ++r) {
    for (std::int64_t c = tc0; c <= tc1; ++c) LogicalBlock(int(r), int(c)).count += 0x20000;
  }

  const VRect n{Clamp32(nx), Clamp32(ny), w, h};
  // Older rectangles that the new one fully covers are unlinked, and the walk stops with nothing
  // added when an older rectangle already covers the new one.
  VCanvasOverlay** link = &s.overlays;
  for (VCanvasOverlay* o = s.overlays; o; o = o->next) {
    if (Contains(o->rect, n.x, n.y, n.w, n.h)) return;
    if (Contains(n, o->rect.x, o->rect.y, o->rect.w, o->rect.h)) {
      *link = o->next;  // o keeps its next: a merge walk may still stand on it
    } else {
      link = &o->next;
    }
  }
  // When the pool yields no node nothing is recorded, yet the block counts raised above stay
  // raised.
  VCanvasOverlay* node = s.overlayPool.Alloc();
  if (!node) return;
  node->rect = n;
  // The node goes to the head, so the merge walk from node->next meets only older rectangles.
  node->next = s.overlays;
  s.overlays = node;

  // Flag the blocks lying wholly inside (a conservative range: the last
  // block row and column are never flagged).
  const std::int64_t fr0 = std::max<std::int64_t>(0, (penY + 29) / kCanvasBlockH);
  const std::int64_t fr1 = std::min<std::int64_t>(rows_ - 1, (penY + h - 29) / kCanvasBlockH);
  const std::int64_t fc0 = std::max<std::int64_t>(0, (penX + 39) / kCanvasBlockW);
  const std::int64_t fc1 = std::min<std::int64_t>(cols_ - 1, (penX + w - 39) / kCanvasBlockW);
  // Both loops stop before fr1 and fc1, which is what keeps the last row and column unflagged.
  for (std::int64_t r = fr0; r < fr1; ++r) {
    for (std::int64_t c = fc0; c < fc1; ++c) LogicalBlock(int(r), int(c)).underOverlay = 1;
  }

  // Merge with older overlapping rectangles through the bands of their union.
  const std::int64_t nRight = std::int64_t(n.x) + n.w;
  const std::int64_t nBottom = std::int64_t(n.y) + n.h;
  auto holds = [](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) { return a0 <= b0 && a1 >= b1; };
  // For an older rectangle that overlaps, each axis on which neither spans the other adds a band
  // through a recursive call; for n = (0,0,10,10) and j = (5,5,10,10) this adds (0,5) sized 15x5
  // and (5,0) sized 5x15.
  for (VCanvasOverlay* j = node->next; j; j = j->next) {
    const std::int64_t jx = j->rect.x, jy = j->rect.y;
    const std::int64_t jRight = jx + j->rect.w, jBottom = jy + j->rect.h;
    if (!(n.x < jRight && nRight > jx && n.y < jBottom && nBottom > jy)) continue;
    if (!holds(n.x, nRight, jx, jRight) && !holds(jx, jRight, n.x, nRight)) {
      const std::int64_t bx = std::min<std::int64_t>(n.x, jx), by = std::max<std::int64_t>(n.y, jy);
      // The recursive call goes through SetPos, so the pen is left at the last band's corner.
      SetPos(Clamp32(bx), Clamp32(by));
      SetOvlRect(Clamp32(std::max(nRight, jRight) - bx), Clamp32(std::min(nBottom, jBottom) - by));
    }
    if (!holds(n.y, nBottom, jy, jBottom) && !holds(jy, jBottom, n.y, nBottom)) {
      const std::int64_t bx = std::max<std::int64_t>(n.x, jx), by = std::min<std::int64_t>(n.y, jy);
      SetPos(Clamp32(bx), Clamp32(by));
      SetOvlRect(Clamp32(std::min(nRight, jRight) - bx), Clamp32(std::max(nBottom, jBottom) - by));
    }
  }
}

DWORD VCanvas::Draw(VCanvas& src, DWORD style) {
  // Missing state on either canvas returns early, choosing the code by whether the source has
  // state.
  if (!state_ || !src.state_) return src.state_ ? mNEW : bNUL;
  if (&src == this) return eERR;  // would end its own frame while recording it
  src.Update();
  const std::int32_t penX = data_->x;
  const std::int32_t penY = data_->y;
  const VCanvasState& ss = *src.state_;
  DWORD result = 0;
  // Only the first nonzero result from the part draws is kept and returned.
  auto keep = [&result](DWORD r) {
    if (!result) result = r;
  };

  // A moved source, or a mode already set to kChange, draws the whole view as up to four pieces;
  // otherwise each block is drawn separately.
  if (ss.moved) changeMode_ = kChange;
  if (changeMode_ == kChange) {
    // The source's pieces, sized by its own view.
    VCanvasPiece pieces[4];
    const int n = src.RingPieces(pieces);
    for (int i = 0; i < n; ++i) {
      const VCanvasPiece& p = pieces[i];
      VBitmap view(src, p.x, p.y, p.w, p.h);
      data_->x = Clamp32(std::int64_t(penX) + p.offX);
      data_->y = Clamp32(std::int64_t(penY) + p.offY);
      keep(Draw(view, style));
    }
  } else {
    const DWORD userData = src.GetBmpStruct()->userData;
    // The source's visible area in its logical coordinates.
    const int visX0 = ss.fineX, visY0 = ss.fineY;
    const int visX1 = ss.fineX + ss.viewW, visY1 = ss.fineY + ss.viewH;
    for (int r = 0; r < src.rows_; ++r) {
      for (int c = 0; c < src.cols_; ++c) {
        VCanvasBlock& b = src.LogicalBlock(r, c);
        // changeMode_ is set per block from its dirty flag before that block's draw.
        changeMode_ = b.IsDirty() ? kChange : kUnChange;
        const int bx = kCanvasBlockW * c, by = kCanvasBlockH * r;
        const int x0 = std::max(bx, visX0), y0 = std::max(by, visY0);
        const int x1 = std::min(bx + kCanvasBlockW, visX1), y1 = std::min(by + kCanvasBlockH, visY1);
        if (x1 <= x0 || y1 <= y0) continue;
        // With fineX = 10, block column 0 is clipped to start at x0 = 10 and is drawn at penX + 0.
        data_->x = Clamp32(std::int64_t(penX) + x0 - ss.fineX);
        data_->y = Clamp32(std::int64_t(penY) + y0 - ss.fineY);
        if (x1 - x0 == kCanvasBlockW && y1 - y0 == kCanvasBlockH) {
          b.SetUserData(userData);
          keep(Draw(b, style));
        } else {
          // Partial blocks are drawn through a view offset inside the block.
          VBitmap view(b, x0 - bx, y0 - by, x1 - x0, y1 - y0);
          view.SetUserData(userData);
          keep(Draw(view, style));
        }
      }
    }
  }
  src.NextFrame();
  // The pen is restored so that style 0 registers the source's full size at the original position.
  data_->x = penX;
  data_->y = penY;
  if (style == 0) SetOvlRect(src.GetW(), src.GetH());
  return result;
}
