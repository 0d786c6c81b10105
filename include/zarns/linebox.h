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

// Styles: 3 alpha blend by the user data (weight = user >> 3, 0..32), 4 XOR,
// 5 solid with both end points, anything else solid without the end where the
// walk stops. The hot spot is the start point, so the pen is where the line begins.
class ZARNS_API VLine : public VObject {
 public:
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

// Styles: 0 fill, 3 blend by the user data, 5 grey, 6 halve; 1, 2, 4 and 7
// and above have no routine.
class ZARNS_API VBox : public VObject {
 public:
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
