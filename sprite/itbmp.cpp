/*
 * Manages a sprite record reached through Rec(): its size, a hot spot, a table of h row records
 * and a data block holding each row's levels and 16-bit colours, plus userData, whose byte 0 is a
 * level and byte 1 a colour type. Create(w, h) makes an empty owned table, and later code fills
 * the block. Create(src, ...) builds a clipped view whose rows point into the source's block, and
 * sharesData stops that block being freed twice. Assignment copies the block and rebases each row
 * into the copy. The ownsRows and sharesData flags decide what Release frees, so code that builds
 * records must set them consistently.
 */
#include "zarns/itbmp.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/pixel565.h"
#include "memmgr.h"
#include "sprite/itbmp_blit.h"
#include "sprite/run_builder.h"
#include "zarns/checkptr.h"

namespace {

// Upper bound in bytes for the row table allocated by Create, checked in 64 bits before the
// narrowing allocation.
constexpr std::int64_t kMaxBlock = INT32_MAX;

using zarns::sprite::RowHasRun;
using zarns::sprite::RunLength;
using zarns::sprite::SetEmptyRow;

// Byte offset of p inside [base, base + size) when n bytes from it fit, else -1.
std::int64_t OffsetIn(const void* p, const BYTE* base, std::int64_t size, std::int64_t n) {
  const auto q = reinterpret_cast<std::uintptr_t>(p);
  const auto b = reinterpret_cast<std::uintptr_t>(base);
  // The checks run in an order that never wraps: q - b is formed only once q >= b. Example: size
  // 100, offset 90 and n 20 leave 10 bytes, fewer than 20, so the result is -1.
  if (!base || q < b || q - b >= std::uint64_t(size) || std::uint64_t(size) - (q - b) < std::uint64_t(n))
    return -1;
  return std::int64_t(q - b);
}

// Reverses n levels and n colours (colours at any byte address) in place.
void ReverseRun(BYTE* alpha, unsigned char* pixels, std::int64_t n) {
  std::reverse(alpha, alpha + n);
  for (std::int64_t i = 0, j = n - 1; i < j; ++i, --j) {
    unsigned char a[2], b[2];
    std::memcpy(a, pixels + 2 * i, 2);
    std::memcpy(b, pixels + 2 * j, 2);
    std::memcpy(pixels + 2 * i, b, 2);
    std::memcpy(pixels + 2 * j, a, 2);
  }
}

}  // namespace

void VItbmpStruct::Release() {
  // Records with ownsRows other than 1, such as the frame copies made by ArenaCopy, free nothing.
  if (ownsRows != 1) return;
  if (rows) {
    CheckedFree(rows);
    rows = nullptr;
  }
  // A view made by Create(src, ...) points into its source's block, so it frees only its own row
  // table.
  if (sharesData != 1 && data) {
    CheckedFree(data);
    data = nullptr;
    dataSize = 0;
  }
}

VItbmp::VItbmp(const VItbmp& src) : VObject() { *this = src; }

VItbmp::~VItbmp() { Destroy(); }

void VItbmp::Destroy() {
  if (VItbmpStruct* r = Rec()) {
    r->Release();
    delete r;
    data_ = nullptr;
  }
}

int VItbmp::GetW() const { return Rec() ? Rec()->w : 0; }
int VItbmp::GetH() const { return Rec() ? Rec()->h : 0; }

// Styles at or past kStyleCount give null, and so do table slots that have no routine.
DrawRoutine VItbmp::DrawFunc(DWORD style) const {
  return style < kStyleCount ? itbmp_style_table[style] : nullptr;
}

VObjStruct* VItbmp::Duplicate(VObjectHeap* heap) const {
  const VItbmpStruct* r = Rec();
  if (!r) return nullptr;
  return ArenaCopy(*r, heap);
}

void VItbmp::SetUserData(DWORD v) const {
  if (Rec()) Rec()->userData = v;
}
void VItbmp::SetUserDataLow8(DWORD v) const {
  // Keeps the colour type in byte 1 and replaces only the level byte that the trans, transfull and
  // highlight modes read.
  if (Rec()) Rec()->userData = (Rec()->userData & ~0xFFu) | (v & 0xFFu);
}
void VItbmp::SetColorType(DWORD v) const {
  // Only the low byte of v is used. Example: v = 0x1234 stores 0x34 in bits 8..15.
  if (Rec()) Rec()->userData = (Rec()->userData & ~0xFF00u) | ((v & 0xFFu) << 8);
}

int VItbmp::GetSize() const {
  std::int64_t size = sizeof(VItbmp);
  if (const VItbmpStruct* r = Rec()) {
    size += sizeof(VItbmpStruct);
    if (r->ownsRows == 1) {
      // The table and block are counted only for records that own rows, and the 64-bit sum is
      // capped at INT32_MAX below.
      if (r->rows) size += std::int64_t(r->h) * std::int64_t(sizeof(VItbmpRow));
      if (r->data) size += r->dataSize;
    }
  }
  return int(std::min<std::int64_t>(size, INT32_MAX));
}

bool VItbmp::PtInThis(POINT p, int min) const {
  const VItbmpStruct* r = Rec();
  if (!r || !r->rows) return false;
  if (p.y < 0 || p.y >= r->h || p.x < 0 || p.x >= r->w) return false;
  const VItbmpRow& row = r->rows[p.y];
  if (!row.alpha || !row.pixels || p.x < row.first || p.x > row.last) return false;
  // The level is indexed from the run start. Example: first 3, last 7 and p.x 5 read alpha[2].
  return int(row.alpha[p.x - row.first]) >= min;
}

DWORD VItbmp::Create(int w, int h) {
  const std::int64_t tableSize = std::int64_t(h) * std::int64_t(sizeof(VItbmpRow));
  // A size that is invalid also drops any existing record, so a failure never leaves stale rows
  // behind.
  if (w <= 0 || h <= 0 || w > kMaxWidth || tableSize > kMaxBlock) {
    Destroy();
    return mNEW;
  }
  VItbmpStruct* r = Rec();
  // The new record starts with userData 255, and a reused record keeps its own userData.
  DWORD userData = 255;
  if (r) {
    r->Release();
    userData = r->userData;
  } else {
    if (!(r = new VItbmpStruct)) return mNEW;
    *r = VItbmpStruct{};
    data_ = r;
  }
  auto* rows = static_cast<VItbmpRow*>(CheckedAlloc(tableSize));
  if (!rows) {
    Destroy();
    return mNEW;
  }
  std::memset(static_cast<void*>(rows), 0, size_t(tableSize));
  // Hot spot (0, 0), owned rows, no data block yet.
  *r = VItbmpStruct{{0, 0}, 1, 0, w, h, rows, nullptr, 0, userData};
  return 0;
}

DWORD VItbmp::Create(const VItbmp& src, int x, int y, int w, int h) {
  if (&src == this) return 0;
  // The old record is dropped first, so every early return of 0 leaves this sprite empty.
  Destroy();
  const VItbmpStruct* s = src.Rec();
  if (!s) return 0;
  if (x >= s->w || y >= s->h) return 0;
  std::int64_t vx = x, vy = y, vw = w, vh = h, ox = 0, oy = 0;
  if (vx < 0) {
    // A negative origin becomes the hot spot offset. Example: x -3 and w 10 give ox -3, vw 7 and
    // vx 0.
    ox = vx;
    vw += vx;
    vx = 0;
  }
  if (vy < 0) {
    oy = vy;
    vh += vy;
    vy = 0;
  }
  vw = std::min<std::int64_t>(vw, s->w - vx);
  vh = std::min<std::int64_t>(vh, s->h - vy);
  if (vw <= 0 || vh <= 0) return 0;
  if (const DWORD rc = Create(int(vw), int(vh))) return rc;

  VItbmpStruct* r = Rec();
  r->sharesData = 1;
  r->data = s->data;
  r->dataSize = s->dataSize;
  r->userData = s->userData;
  r->x = int(ox);
  r->y = int(oy);
  const std::int64_t right = vx + vw - 1;
  for (std::int64_t k = 0; k < vh; ++k) {
    VItbmpRow& out = r->rows[k];
    const VItbmpRow* in = s->rows ? &s->rows[vy + k] : nullptr;
    if (!in || !RowHasRun(*in) || in->last < vx || in->first > right) {
      SetEmptyRow(out);
      continue;
    }
    // Skip trims the part of the run left of the window. Example: first 2 and vx 5 give skip 3 and
    // out.first 0, while first 8 gives skip 0 and out.first 3.
    const std::int64_t skip = std::max<std::int64_t>(0, vx - in->first);
    out.first = WORD(in->first + skip - vx);
    out.last = WORD(std::min<std::int64_t>(in->last, right) - vx);
    out.alpha = in->alpha + skip;
    out.pixels = reinterpret_cast<VPixel*>(reinterpret_cast<unsigned char*>(in->pixels) + 2 * skip);
  }
  return 0;
}

VItbmp& VItbmp::operator=(const VItbmp& src) {
  if (&src == this) return *this;
  const VItbmpStruct* s = src.Rec();
  if (!s) {
    Destroy();
    return *this;
  }
  // Built aside first: src may be this sprite's own view.
  VItbmp copy;
  // The new record is built in a temporary, and any failure leaves this sprite destroyed.
  if (copy.Create(s->w, s->h) != 0) {
    Destroy();
    return *this;
  }
  VItbmpStruct* c = copy.Rec();
  if (s->data && s->dataSize > 0) {
    auto* block = static_cast<BYTE*>(CheckedAlloc(s->dataSize));
    if (!block) {
      Destroy();
      return *this;
    }
    std::memcpy(block, s->data, size_t(s->dataSize));
    c->data = block;
    c->dataSize = s->dataSize;
  }
  for (std::int32_t k = 0; k < s->h; ++k) {
    VItbmpRow& out = c->rows[k];
    const VItbmpRow* in = s->rows ? &s->rows[k] : nullptr;
    const std::int64_t n = in ? RunLength(*in) : 0;
    // Offsets are measured from the source block so the same runs can be found at those offsets in
    // the new block.
    const std::int64_t a = n > 0 ? OffsetIn(in->alpha, s->data, s->dataSize, n) : -1;
    const std::int64_t p = a >= 0 ? OffsetIn(in->pixels, s->data, s->dataSize, 2 * n) : -1;
    // Rows outside the block (or without data) cannot be rebased: they become empty.
    if (!c->data || p < 0) {
      SetEmptyRow(out);
      continue;
    }
    out.first = in->first;
    out.last = in->last;
    out.alpha = c->data + a;
    out.pixels = reinterpret_cast<VPixel*>(c->data + p);
  }
  // The target keeps its own userData, or 255 if it had none, and does not take src's.
  const DWORD userData = Rec() ? Rec()->userData : 255u;
  c->userData = userData;
  // The old record moves into copy and is freed by copy's destructor.
  std::swap(data_, copy.data_);
  return *this;
}

void VItbmp::Clear(VPixel c) {
  VItbmpStruct* r = Rec();
  // A view would write into its source's colours, so it is left unchanged.
  if (!r || r->sharesData == 1) return;
  // Colour type 0 means the blit routines apply no remap to the new colours.
  SetColorType(0);
  if (!r->rows || r->h <= 0) return;
  for (std::int32_t k = 0; k < r->h; ++k) {
    const VItbmpRow& row = r->rows[k];
    auto* px = reinterpret_cast<unsigned char*>(row.pixels);
    for (std::int64_t i = 0, n = RunLength(row); i < n; ++i)
      zarns::sprite::Store16(px + 2 * i, zarns::px::ScaleByLevel(c, row.alpha[i]));
  }
}

void VItbmp::FlipHorizontal() {
  VItbmpStruct* r = Rec();
  if (!r || r->sharesData == 1 || !r->rows) return;
  const std::int32_t h = r->h;
  // Rows may share one run (a stretched sprite repeats rows): each distinct
  // run is reversed once. Runs are found by sorting row indices by their level
  // pointer; without memory for that, earlier rows are searched instead.
  auto* order = static_cast<std::int32_t*>(MemAllocate(sizeof(std::int32_t) * size_t(std::max(h, 1))));
  std::int32_t valid = 0;
  for (std::int32_t k = 0; k < h; ++k) {
    VItbmpRow& row = r->rows[k];
    if (!RowHasRun(row)) continue;
    if (order) {
      order[valid++] = k;
    } else {
      bool seen = false;
      for (std::int32_t j = 0; j < k && !seen; ++j) seen = RowHasRun(r->rows[j]) && r->rows[j].alpha == row.alpha;
      if (!seen)
        ReverseRun(row.alpha, reinterpret_cast<unsigned char*>(row.pixels), RunLength(row));
    }
  }
  if (order) {
    const VItbmpRow* rows = r->rows;
    std::sort(order, order + valid, [rows](std::int32_t a, std::int32_t b) {
      return std::less<const BYTE*>()(rows[a].alpha, rows[b].alpha);
    });
    for (std::int32_t i = 0; i < valid; ++i) {
      const VItbmpRow& row = rows[order[i]];
      // After the sort, rows that share a run sit next to each other, so only the first of each is
      // reversed.
      if (i > 0 && rows[order[i - 1]].alpha == row.alpha) continue;
      ReverseRun(row.alpha, reinterpret_cast<unsigned char*>(row.pixels), RunLength(row));
    }
    MemFree(order);
  }
  // The column bounds are mirrored. Example: w 10, first 2 and last 5 give first 4 and last 7.
  for (std::int32_t k = 0; k < h; ++k) {
    VItbmpRow& row = r->rows[k];
    if (!RowHasRun(row)) continue;
    const WORD first = row.first;
    row.first = WORD(r->w - 1 - row.last);
    row.last = WORD(r->w - 1 - first);
  }
}

void VItbmp::FlipVerticle() {
  VItbmpStruct* r = Rec();
  if (!r || !r->rows || r->h < 2) return;
  // Only row records are swapped and no colours are written, so unlike the other edits this also
  // works on views.
  for (std::int32_t k = 0; k < r->h / 2; ++k) std::swap(r->rows[k], r->rows[r->h - 1 - k]);
}
