// The drawable object model: pixel and point types, the record every
// drawable's state begins with, the handle base class and the draw routine.
#pragma once
#include <emmintrin.h>

#include <cstdint>
#include <new>
#include <type_traits>

#include "zarns/export.h"
#include "zarns/memory.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

// A draw routine takes the destination record and the source record (or, for
// the clear routine and fill nodes, a colour) as pointer-sized words and
// returns a result code: 0 also when nothing needed drawing.
using DrawRoutine = DWORD (*)(std::uintptr_t dst, std::uintptr_t src);

// One RGB565 pixel.
struct ZARNS_API VPixel {
  WORD value;

  VPixel() : value(0) {}
  constexpr explicit VPixel(WORD v, int /*raw*/) : value(v) {}
  // From 0x00RRGGBB: the top 5, 6 and 5 bits of red, green and blue.
  constexpr explicit VPixel(DWORD rgb)
      : value(WORD(((rgb >> 8) & 0xF800u) | ((rgb >> 5) & 0x07E0u) | ((rgb >> 3) & 0x001Fu))) {}
  // From 8-bit channels. Red is not masked: a red above 255 loses its high bits
  // in the 16-bit result. Computed unsigned so any input gives defined bits.
  constexpr VPixel(int r, int g, int b)
      : value(WORD(((std::uint32_t(r) >> 3) << 11) | (((std::uint32_t(g) >> 2) & 63u) << 5) |
                   ((std::uint32_t(b) >> 3) & 31u))) {}

  static constexpr VPixel FromRaw(WORD v) { return VPixel(v, 0); }
  constexpr operator WORD() const { return value; }
};
static_assert(sizeof(VPixel) == 2);

// The colour key of plain bitmaps.
constexpr WORD kColorKey = 0xF81F;

template <class T>
struct ZARNS_API VPointEx {
  T x;
  T y;
  VPointEx() : x(), y() {}
  constexpr VPointEx(T x_, T y_) : x(x_), y(y_) {}
};

struct ZARNS_API VRect {
  std::int32_t x;
  std::int32_t y;
  std::int32_t w;
  std::int32_t h;
};

// First two fields of every drawable's record: hot spot of a source, pen of a destination.
struct ZARNS_API VObjStruct {
  std::int32_t x;
  std::int32_t y;

  // One arena slot whatever the size asked for (the size is ignored); the
  // record types copied into slots are checked to fit at compile time.
  static void* operator new(size_t size, VObjectHeap* heap) noexcept;
  static void operator delete(void* slot, VObjectHeap* heap) noexcept;
};

// Copies a record into one arena slot (null when the heap has none). Every
// record type copied this way must fit a slot.
template <class Record>
Record* DuplicateRecord(const Record& record, VObjectHeap* heap) {
  static_assert(sizeof(Record) <= kSlotSize, "record does not fit an arena slot");
  static_assert(alignof(Record) <= 16);
  if (!heap) return nullptr;
  void* slot = heap->Alloc();
  if (!slot) return nullptr;
  if constexpr (std::is_trivially_copyable_v<Record> && sizeof(Record) % 16 == 0) {
    // Whole 16-byte moves: inlined into a busy caller, a plain record copy
    // may be compiled to a string move, whose start-up costs more than the
    // copy itself.
    Record* copy = ::new (slot) Record;
    const auto* from = reinterpret_cast<const unsigned char*>(&record);
    auto* to = reinterpret_cast<unsigned char*>(copy);
#pragma GCC unroll 8
    for (size_t k = 0; k < sizeof(Record); k += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k)));
    }
    return copy;
  } else {
    return ::new (slot) Record(record);
  }
}

// Base of every drawable: a handle on a record owned by the subclass.
class ZARNS_API VObject : public memory<VObject, 1> {
 public:
  VObject() : data_(nullptr) {}
  VObject(const VObject& other) : memory<VObject, 1>(), data_(other.data_) {}
  VObject& operator=(const VObject& other) {
    data_ = other.data_;
    return *this;
  }
  virtual ~VObject();

  virtual bool IsValid() const { return data_ != nullptr; }
  virtual int GetW() const = 0;
  virtual int GetH() const = 0;
  virtual DrawRoutine DrawFunc(DWORD style) const = 0;
  virtual VObjStruct* Duplicate(VObjectHeap* heap) const = 0;
  virtual bool Affect(int x, int y) const;
  virtual void SetUserData(DWORD data) const;
  virtual bool IsCover(VPointEx<int> point) const;

  // Sets the record pointer; the old record is neither freed nor read.
  void SetData(void* record) { data_ = static_cast<VObjStruct*>(record); }
  void* GetData() const { return data_; }
  VObjStruct* GetObjStruct() const { return data_; }

  int GetX() const { return data_ ? data_->x : 0; }
  int GetY() const { return data_ ? data_->y : 0; }
  VObject& SetPos(int x, int y) {
    if (data_) {
      data_->x = x;
      data_->y = y;
    }
    return *this;
  }
  VObject& SetPos(const VPointEx<int>& p) { return SetPos(p.x, p.y); }
  VObject& AddPos(int dx, int dy) {
    if (data_) {
      data_->x += dx;
      data_->y += dy;
    }
    return *this;
  }
  VObject& AddPos(const VPointEx<int>& p) { return AddPos(p.x, p.y); }

 protected:
  VObjStruct* data_;
};

ZARNS_API_END
