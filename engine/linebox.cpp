// Lines and boxes. Every line style shares one walk, computed in closed form
// so a clipped draw visits only the pixels inside the destination and the
// walk does not depend on where the destination lies (canvas blocks join).
#include "zarns/linebox.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "engine/pixel565.h"
#include "zarns/records.h"

namespace {

using std::int64_t;

// --- the line walk ------------------------------------------------------------

// Offset along the minor axis of pixel k of a walk of `major` steps that moves
// `minor` times: floor((2 minor k + major) / (2 major)).
int64_t MinorOffset(int64_t k, int64_t major, int64_t minor) {
  if (major == 0) return 0;
  return (2 * minor * k + major) / (2 * major);
}

// The walk of a line whose bounding box starts at (x0, y0): pixel k of n.
struct Walk {
  int64_t x0, ys;  // start column, start row
  int64_t w, h;
  int64_t dy;      // +1 down, -1 up
  bool flat;       // w >= h: one column per pixel
  int64_t n;       // number of pixels

  Walk(const VLineStruct& r, int64_t boxX, int64_t boxY, bool withEnd) {
    w = r.w;
    h = r.h;
    bool down = r.direction == 1 || w == 0;
    x0 = boxX;
    ys = down ? boxY : boxY + h;
    dy = down ? 1 : -1;
    flat = w >= h;
    n = std::max(w, h) + (withEnd ? 1 : 0);
  }
  int64_t X(int64_t k) const { return flat ? x0 + k : x0 + MinorOffset(k, h, w); }
  int64_t Y(int64_t k) const { return flat ? ys + dy * MinorOffset(k, w, h) : ys + dy * k; }

  // The range of k whose major coordinate lies in [lo, hi); empty when first > last.
  void MajorRange(int64_t lo, int64_t hi, int64_t* first, int64_t* last) const {
    int64_t a, b;
    if (flat) {
      a = lo - x0;
      b = hi - 1 - x0;
    } else if (dy > 0) {
      a = lo - ys;
      b = hi - 1 - ys;
    } else {
      a = ys - (hi - 1);
      b = ys - lo;
    }
    *first = std::max<int64_t>(a, 0);
    *last = std::min<int64_t>(b, n - 1);
  }
};

// Pixel operations of the line styles.
struct Solid {
  static void Apply(WORD& d, WORD c, std::int32_t) { d = c; }
};
struct Xor {
  static void Apply(WORD& d, WORD c, std::int32_t) { d = WORD(d ^ c); }
};
struct Alpha {
  static void Apply(WORD& d, WORD c, std::int32_t a) { d = zarns::px::SpreadBlend565(d, c, a); }
};

enum class Shape { kHorizontal, kVertical, kGeneral };

template <class Op, Shape shape, bool withEnd>
DWORD LineRoutine(std::uintptr_t dstWord, std::uintptr_t srcWord) {
  const auto* dst = reinterpret_cast<const VBmpStruct*>(dstWord);
  const auto* src = reinterpret_cast<const VLineStruct*>(srcWord);
  if (!dst || !src || !Is16(dst) || !dst->bits) return 0;
  const int64_t dw = dst->w, dh = dst->h;
  const std::int32_t a = std::int32_t(src->user) >> 3;  // arithmetic: negative weights stay negative
  const WORD c = src->colour.value;
  Walk walk(*src, int64_t(dst->x) - src->x, int64_t(dst->y) - src->y, withEnd);
  auto row = [&](int64_t y) {
    return reinterpret_cast<WORD*>(static_cast<std::uint8_t*>(dst->bits) + y * dst->pitch);
  };
  if (shape == Shape::kHorizontal) {
    const int64_t y = walk.ys;
    if (y < 0 || y >= dh) return 0;
    WORD* p = row(y);
    for (int64_t x = std::max<int64_t>(walk.x0, 0); x < std::min(walk.x0 + walk.n, dw); ++x) Op::Apply(p[x], c, a);
    return 0;
  }
  if (shape == Shape::kVertical) {
    const int64_t x = walk.x0;
    if (x < 0 || x >= dw) return 0;
    for (int64_t y = std::max<int64_t>(walk.ys, 0); y < std::min(walk.ys + walk.n, dh); ++y) Op::Apply(row(y)[x], c, a);
    return 0;
  }
  // Only the pixels whose major coordinate lies inside the destination are visited.
  int64_t first, last;
  walk.MajorRange(0, walk.flat ? dw : dh, &first, &last);
  for (int64_t k = first; k <= last; ++k) {
    const int64_t x = walk.X(k), y = walk.Y(k);
    if (x >= 0 && x < dw && y >= 0 && y < dh) Op::Apply(row(y)[x], c, a);
  }
  return 0;
}

template <class Op, bool withEnd = false>
struct LineFamily {
  static constexpr DrawRoutine kShapes[3] = {LineRoutine<Op, Shape::kHorizontal, withEnd>,
                                             LineRoutine<Op, Shape::kVertical, withEnd>,
                                             LineRoutine<Op, Shape::kGeneral, withEnd>};
};

// --- boxes --------------------------------------------------------------------

struct Fill {
  static bool Skip(DWORD) { return false; }
  static WORD Apply(WORD, WORD c, std::uint32_t, std::uint32_t) { return c; }
};
struct Blend {
  static bool Skip(DWORD user) { return user == 0; }
  static WORD Apply(WORD d, WORD c, std::uint32_t a, std::uint32_t b) {
    const std::uint32_t sum = std::uint32_t(zarns::px::Scale16(d, b)) + zarns::px::Scale16(c, a);
    return WORD(std::min<std::uint32_t>(sum, 0xFFFF));  // one saturating 16-bit add
  }
};
struct Grey {
  static bool Skip(DWORD) { return false; }
  static WORD Apply(WORD d, WORD, std::uint32_t, std::uint32_t) { return zarns::px::LumaGray565(d); }
};
struct Halve {
  static bool Skip(DWORD) { return false; }
  static WORD Apply(WORD d, WORD, std::uint32_t, std::uint32_t) { return zarns::px::Halve565(d); }
};

template <class Op>
DWORD BoxRoutine(std::uintptr_t dstWord, std::uintptr_t srcWord) {
  const auto* dst = reinterpret_cast<const VBmpStruct*>(dstWord);
  const auto* src = reinterpret_cast<const VBoxStruct*>(srcWord);
  if (!dst || !src || !Is16(dst) || !dst->bits || Op::Skip(src->user)) return 0;
  const int64_t left = int64_t(dst->x) - src->x, top = int64_t(dst->y) - src->y;
  const int64_t x0 = std::max<int64_t>(left, 0), x1 = std::min<int64_t>(left + src->w, dst->w);
  const int64_t y0 = std::max<int64_t>(top, 0), y1 = std::min<int64_t>(top + src->h, dst->h);
  if (x0 >= x1 || y0 >= y1) return 0;
  const std::uint32_t a = (src->user & 0xFFFFu) >> 3;
  const std::uint32_t b = a > 32 ? 0 : 32 - a;
  const WORD c = src->colour.value;
  for (int64_t y = y0; y < y1; ++y) {
    WORD* p = reinterpret_cast<WORD*>(static_cast<std::uint8_t*>(dst->bits) + y * dst->pitch);
    for (int64_t x = x0; x < x1; ++x) p[x] = Op::Apply(p[x], c, a, b);
  }
  return 0;
}

constexpr DrawRoutine kBoxStyles[7] = {
    BoxRoutine<Fill>, nullptr, nullptr, BoxRoutine<Blend>, nullptr, BoxRoutine<Grey>, BoxRoutine<Halve>,
};

// abs() of INT_MIN is undefined: such a length is taken as INT_MAX.
std::int32_t Length(int d) { return d == INT_MIN ? INT_MAX : std::abs(d); }

// Pixels a line of the given length covers along one axis, its end included;
// the longest line reports INT_MAX rather than overflowing.
int Span(int length) { return length < INT_MAX ? length + 1 : INT_MAX; }

}  // namespace

// --- VLine --------------------------------------------------------------------

VLine::VLine() : VLine(0, 0, VPixel()) {}

VLine::VLine(int dx, int dy, VPixel colour) {
  auto* r = static_cast<VLineStruct*>(VNew(sizeof(VLineStruct)));
  if (!r) return;
  *r = VLineStruct{};
  r->colour = colour;
  r->user = 0;  // an alpha line leaves pixels alone until a weight is set
  data_ = r;
  Size(dx, dy);
}

VLine::~VLine() { VDelete(data_); }

VLine& VLine::Size(int dx, int dy) {
  VLineStruct* r = GetLineStruct();
  if (!r) return *this;
  r->w = Length(dx);
  r->h = Length(dy);
  r->x = dx < 0 ? r->w : 0;
  r->y = dy < 0 ? r->h : 0;
  r->direction = (dx >= 0) == (dy >= 0) ? 1 : 0;
  return *this;
}

VLine& VLine::Color(VPixel colour) {
  if (VLineStruct* r = GetLineStruct()) r->colour = colour;
  return *this;
}

void VLine::SetUserData(DWORD data) const {
  if (VLineStruct* r = GetLineStruct()) r->user = data;
}

int VLine::GetW() const {
  const VLineStruct* r = GetLineStruct();
  return r ? Span(r->w) : 0;
}

int VLine::GetH() const {
  const VLineStruct* r = GetLineStruct();
  return r ? Span(Length(r->h)) : 0;
}

DrawRoutine VLine::DrawFunc(DWORD style) const {
  const VLineStruct* r = GetLineStruct();
  const int shape = !r || r->h == 0 ? 0 : r->w == 0 ? 1 : 2;
  switch (style) {
    case 3: return LineFamily<Alpha>::kShapes[shape];
    case 4: return LineFamily<Xor>::kShapes[shape];
    case 5: return LineFamily<Solid, true>::kShapes[shape];
    default: return LineFamily<Solid>::kShapes[shape];
  }
}

VObjStruct* VLine::Duplicate(VObjectHeap* heap) const {
  const VLineStruct* r = GetLineStruct();
  return r ? DuplicateRecord(*r, heap) : nullptr;
}

bool VLine::Affect(int x, int y) const {
  const VLineStruct* r = GetLineStruct();
  if (!r) return false;
  if (r->w == 0 || r->h == 0) return true;
  // The walk with its end point (style 5 draws it), relative to the block.
  Walk walk(*r, x, y, true);
  int64_t first, last;
  walk.MajorRange(0, walk.flat ? 40 : 30, &first, &last);
  if (first > last) return false;
  // Along the major axis the pixels are consecutive and the minor coordinate
  // is monotone, so the first and last pixel in range bound all the others.
  if (walk.flat) {
    const int64_t a = walk.Y(first), b = walk.Y(last);
    return std::min(a, b) < 30 && std::max(a, b) >= 0;
  }
  const int64_t a = walk.X(first), b = walk.X(last);
  return std::min(a, b) < 40 && std::max(a, b) >= 0;
}

// --- VBox ---------------------------------------------------------------------

VBox::VBox() : VBox(0, 0, VPixel()) {}

VBox::VBox(int w, int h, VPixel colour) {
  auto* r = static_cast<VBoxStruct*>(VNew(sizeof(VBoxStruct)));
  if (!r) return;
  *r = VBoxStruct{};
  r->w = std::max(w, 0);
  r->h = std::max(h, 0);
  r->user = 0;  // a blend box draws nothing until a weight is set
  r->colour = colour;
  data_ = r;
}

VBox::~VBox() { VDelete(data_); }

VBox& VBox::Size(int w, int h) {
  if (VBoxStruct* r = GetBoxStruct()) {
    r->w = w;
    r->h = h;
  }
  return *this;
}

VBox& VBox::Color(VPixel colour) {
  if (VBoxStruct* r = GetBoxStruct()) r->colour = colour;
  return *this;
}

void VBox::SetUserData(DWORD data) const {
  if (VBoxStruct* r = GetBoxStruct()) r->user = data;
}

int VBox::GetW() const { return GetBoxStruct() ? GetBoxStruct()->w : 0; }
int VBox::GetH() const { return GetBoxStruct() ? GetBoxStruct()->h : 0; }

DrawRoutine VBox::DrawFunc(DWORD style) const { return style < 7 ? kBoxStyles[style] : nullptr; }

VObjStruct* VBox::Duplicate(VObjectHeap* heap) const {
  const VBoxStruct* r = GetBoxStruct();
  return r ? DuplicateRecord(*r, heap) : nullptr;
}
