// The two geometric drawables: VLine, a one-pixel line from the pen by
// (dx, dy), and VBox, a w x h rectangle whose top-left is the pen. Their
// routines draw into 16-bit destinations without a registry check and return 0.
#pragma once
#include <cstdint>

#include "zarns/export.h"
#include "zarns/object.h"

ZARNS_API_BEGIN

struct ZARNS_API VLineStruct : VObjStruct {
  std::int32_t w;         // |dx|
  std::int32_t h;         // |dy|
  std::uint8_t direction; // 1: falls from top-left to bottom-right; 0: rises
  VPixel colour;
  DWORD user;             // alpha style: the blend weight times 8
};
static_assert(sizeof(VLineStruct) == 24);

struct ZARNS_API VBoxStruct : VObjStruct {
  std::int32_t w;
  std::int32_t h;
  DWORD user;             // blend style: the weight times 8
  VPixel colour;
};
static_assert(sizeof(VBoxStruct) == 24);

// The hot spot is the start point, so the pen is where the line begins.
//
// Draw styles; d is a destination pixel on the walk, c the line's colour.
// Every style has a routine (never bUBT).
//
//  no  constant             destination pixel becomes
//   0  kStyleSolid          c; the walk stops before its end point (so does
//                           any style not named here)
//   3  kStyleAlpha          each field d + floor((c - d) * w / 32), w = the
//                           user data >> 3 (user data 0..256 gives w 0..32;
//                           0, the default, keeps d)
//   4  kStyleXor            d ^ c
//   5  kStyleSolidWithEnd   c, both end points drawn
class ZARNS_API VLine : public VObject {
 public:
  static constexpr DWORD kStyleSolid = 0;
  static constexpr DWORD kStyleAlpha = 3;
  static constexpr DWORD kStyleXor = 4;
  static constexpr DWORD kStyleSolidWithEnd = 5;

  VLine();
  VLine(int dx, int dy, VPixel colour = VPixel());
  ~VLine() override;
  VLine(const VLine&) = delete;
  VLine& operator=(const VLine&) = delete;

  int GetW() const override;
  int GetH() const override;
  DrawRoutine DrawFunc(DWORD style) const override;
  VObjStruct* Duplicate(VObjectHeap* heap) const override;
  // Whether the walk has a pixel in the 40 x 30 block whose top-left is
  // (-x, -y) from the line's bounding-box top-left.
  bool Affect(int x, int y) const override;
  void SetUserData(DWORD data) const override;

  VLine& Size(int dx, int dy);
  VLine& Color(VPixel colour);
  const VLine& operator()(DWORD data) const {
    SetUserData(data);
    return *this;
  }
  VLineStruct* GetLineStruct() const { return static_cast<VLineStruct*>(data_); }
};

// Draw styles; d is a destination pixel inside the box, c the box's colour.
//
//  no  constant        destination pixel becomes
//   0  kStyleFill      c
//   3  kStyleBlend     floor(each field of d * (32 - a) / 32) + floor(each
//                      field of c * a / 32), a = (the low 16 bits of the
//                      user data) >> 3 (0..256 gives a 0..32); user data 0,
//                      the default, draws nothing
//   5  kStyleGray      the grey of d, c not used: v = (38 r + 37 g + 16 b)
//                      >> 7 of d's fields; red v, green 2v, blue v
//   6  kStyleHalve     each field of d halved (floor), c not used
//
// Styles 1, 2, 4 and 7 and above have no routine (bUBT).
class ZARNS_API VBox : public VObject {
 public:
  static constexpr DWORD kStyleFill = 0;
  static constexpr DWORD kStyleBlend = 3;
  static constexpr DWORD kStyleGray = 5;
  static constexpr DWORD kStyleHalve = 6;

  VBox();
  // A negative width or height is stored as 0.
  VBox(int w, int h, VPixel colour = VPixel());
  ~VBox() override;
  VBox(const VBox&) = delete;
  VBox& operator=(const VBox&) = delete;

  int GetW() const override;
  int GetH() const override;
  DrawRoutine DrawFunc(DWORD style) const override;
  VObjStruct* Duplicate(VObjectHeap* heap) const override;
  void SetUserData(DWORD data) const override;

  // Stores w and h as given, negative values included (they draw nothing).
  VBox& Size(int w, int h);
  VBox& Color(VPixel colour);
  const VBox& operator()(DWORD data) const {
    SetUserData(data);
    return *this;
  }
  VBoxStruct* GetBoxStruct() const { return static_cast<VBoxStruct*>(data_); }
};

ZARNS_API_END
