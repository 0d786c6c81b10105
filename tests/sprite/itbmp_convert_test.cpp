#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "memmgr/memmgr.h"
#include "platform/cximage.h"
#include "sprite_fixture.h"
#include "zarns/alphabitmap.h"
#include "zarns/checkptr.h"
#include "zarns/itbmp.h"
#include "zarns/result_codes.h"

namespace {

using zarns::test::BuildSprite;
using zarns::test::ReadRuns;
using zarns::test::RunSpec;

const RunSpec kEmpty{0, {}, {}, true};  // the row {1, 0, null, null}

// ---------------------------------------------------------------------------
// Imaging-kit pictures with an alpha plane.

TEST(ItbmpLoadCxImageAlpha, RowsComeUprightAndRunsFollowTheAlphaPlane) {
  // 4 x 3 picture; stored row 0 is the bottom row.
  CxImage image(4, 3, 24);
  const std::uint8_t bgr[3][4][3] = {
      {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}},  // stored row 0: picture's bottom
      {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {100, 110, 120}},
      {{200, 100, 50}, {0, 0, 0}, {10, 120, 90}, {255, 255, 255}},  // stored row 2: picture's top
  };
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) image.GetBits(DWORD(y))[3 * x + c] = bgr[y][x][c];
  const std::vector<std::uint8_t> alpha = {
      255, 255, 255, 255,  // bottom: all opaque
      0,   7,   7,   0,    // middle: nothing above 7
      128, 3,   100, 8,    // top: runs 0..3 with a hidden pixel inside
  };
  const std::vector<std::uint8_t> alphaCopy = alpha;

  VItbmp sprite;
  ASSERT_EQ(sprite.LoadCxImageAlpha(&image, const_cast<std::uint8_t*>(alpha.data())), 0u);
  // Premultiplied conversion (flag 0), red, green, blue: (50, 100, 200) at 128
  // gives 50, 100, 128; (90, 120, 10) at 100 gives 86, 96, 9; white at 8 gives 8s.
  const std::vector<RunSpec> expected = {
      RunSpec{0, {16, 0, 12, 1}, {0x3330, 0x0000, 0x5301, 0x0841}},
      kEmpty,
      RunSpec{0, {32, 32, 32, 32}, {0xF800, 0x07E0, 0x001F, 0xFFFF}},
  };
  EXPECT_EQ(ReadRuns(sprite), expected);
  EXPECT_EQ(sprite.GetItbmpStruct()->dataSize, 24);
  EXPECT_EQ(alpha, alphaCopy) << "the caller's plane is not changed";
}

TEST(ItbmpLoadCxImageAlpha, PaddedRowsAreSteppedByTheirStride) {
  // 3 pixels of 3 bytes: each stored row is padded from 9 to 12 bytes.
  CxImage image(3, 2, 24);
  ASSERT_EQ(image.GetEffWidth(), 12u);
  for (int x = 0; x < 3; ++x) {
    std::memcpy(image.GetBits(0) + 3 * x, "\x00\x00\xFF", 3);  // bottom row red
    std::memcpy(image.GetBits(1) + 3 * x, "\xFF\x00\x00", 3);  // top row blue
  }
  std::memset(image.GetBits(0) + 9, 0xAA, 3);  // padding must not be read as a pixel
  std::memset(image.GetBits(1) + 9, 0xAA, 3);
  const std::vector<std::uint8_t> alpha = {0, 255, 255, 255, 255, 0};  // bottom 1..2, top 0..1

  VItbmp sprite;
  ASSERT_EQ(sprite.LoadCxImageAlpha(&image, const_cast<std::uint8_t*>(alpha.data())), 0u);
  EXPECT_EQ(ReadRuns(sprite), (std::vector<RunSpec>{RunSpec{0, {32, 32}, {0x001F, 0x001F}},
                                                    RunSpec{1, {32, 32}, {0xF800, 0xF800}}}));
}

TEST(ItbmpLoadCxImageAlpha, RefusesMissingInputsAndOtherDepths) {
  std::uint8_t alpha[16] = {};
  CxImage rgb(2, 2, 24), grey(2, 2, 8), empty;
  VItbmp sprite;
  EXPECT_EQ(sprite.LoadCxImageAlpha(nullptr, alpha), fRED);
  EXPECT_EQ(sprite.LoadCxImageAlpha(&rgb, nullptr), fRED);
  EXPECT_EQ(sprite.LoadCxImageAlpha(&grey, alpha), fRED);
  EXPECT_EQ(sprite.LoadCxImageAlpha(&empty, alpha), fRED);
  EXPECT_EQ(sprite.LoadCxImageAlpha(&rgb, alpha), 0u) << "a transparent picture loads";
  EXPECT_EQ(sprite.GetItbmpStruct()->dataSize, 0);
  EXPECT_EQ(sprite.GetItbmpStruct()->data, nullptr);
}

TEST(ItbmpLoadCxImageAlpha, FailedBlockGivesMnewAndNoRecord) {
  CxImage image(3, 3, 24);
  std::vector<std::uint8_t> alpha(9, 255);
  const int registered = ZCheckPtrTable::Count();
  const int failed = zarns::test::FailAllocationsInTurn([&](int nth) {
    VItbmp sprite;
    const DWORD result = sprite.LoadCxImageAlpha(&image, alpha.data());
    if (result == 0) return true;
    // A failed Create reports a read failure, a failed block an allocation failure.
    EXPECT_TRUE(result == fRED || result == mNEW) << nth;
    EXPECT_FALSE(sprite.IsValid());
    return false;
  });
  EXPECT_GE(failed, 2) << "the row table and the block were both failed once";
  EXPECT_EQ(ZCheckPtrTable::Count(), registered);
}

// ---------------------------------------------------------------------------
// Nine-slice stretching.

// A w x h sprite whose rows are full and whose pixel (x, y) has colour
// 0x0800 * y + x + 1 at level 32: a result column or row shows its source.
void Numbered(VItbmp& s, int w, int h) {
  std::vector<RunSpec> rows;
  for (int y = 0; y < h; ++y) {
    RunSpec r = RunSpec{0, std::vector<std::uint8_t>(std::size_t(w), 32), {}};
    for (int x = 0; x < w; ++x) r.colours.push_back(std::uint16_t(0x0800 * y + x + 1));
    rows.push_back(r);
  }
  BuildSprite(s, w, rows);
}
int SourceColumn(std::uint16_t c) { return (c & 0x7FF) - 1; }
int SourceRow(std::uint16_t c) { return c >> 11; }

std::vector<int> Columns(const VItbmp& s, int y) {
  std::vector<int> out;
  const std::vector<RunSpec> runs = ReadRuns(s);
  for (std::uint16_t c : runs[std::size_t(y)].colours) out.push_back(SourceColumn(c));
  return out;
}

struct WidthCase {
  int nw;
  std::vector<int> columns;
};

TEST(ItbmpGetRepeatExBmp, WidthTilesTheMiddleBetweenBorders) {
  VItbmp src;
  Numbered(src, 10, 3);
  src.SetUserData(0x12345678);
  src.GetItbmpStruct()->x = 4;
  const WidthCase cases[] = {
      {16, {0, 1, 2, 3, 4, 5, 6, 7, 2, 3, 4, 5, 6, 7, 8, 9}},
      {13, {0, 1, 2, 3, 4, 5, 6, 7, 2, 3, 4, 8, 9}},
      {7, {0, 1, 2, 3, 4, 8, 9}},
      {4, {0, 1, 8, 9}},  // only the borders
      {25, {0, 1, 2, 3, 4, 5, 6, 7, 2, 3, 4, 5, 6, 7, 2, 3, 4, 5, 6, 7, 2, 3, 4, 8, 9}},
  };
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.nw);
    VItbmp* out = src.GetRepeatExBmp(c.nw, 3, 2, 0);
    ASSERT_NE(out, nullptr);
    const VItbmpStruct* rec = out->GetItbmpStruct();
    EXPECT_EQ(rec->w, c.nw);
    EXPECT_EQ(rec->h, 3);
    EXPECT_EQ(rec->x, 0);
    EXPECT_EQ(rec->userData, 255u) << "nothing of the source's user data is carried";
    for (int y = 0; y < 3; ++y) {
      EXPECT_EQ(Columns(*out, y), c.columns);
      const std::vector<RunSpec> runs = ReadRuns(*out);
      for (std::uint16_t colour : runs[std::size_t(y)].colours) EXPECT_EQ(SourceRow(colour), y);
    }
    EXPECT_EQ(rec->dataSize, 3 * 3 * c.nw);
    EXPECT_TRUE(ZCheckPtrTable::IsValid(rec->data, rec->dataSize));
    delete out;
  }
}

TEST(ItbmpGetRepeatExBmp, HeightRepeatsMiddleRowRecords) {
  VItbmp src;
  Numbered(src, 3, 8);
  struct Case {
    int nh;
    std::vector<int> rows;
  };
  const Case cases[] = {
      {12, {0, 1, 2, 3, 4, 5, 2, 3, 4, 5, 6, 7}},
      {6, {0, 1, 2, 3, 6, 7}},
      {4, {0, 1, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nh);
    VItbmp* out = src.GetRepeatExBmp(3, c.nh, 0, 2);
    ASSERT_NE(out, nullptr);
    const std::vector<RunSpec> runs = ReadRuns(*out);
    ASSERT_EQ(runs.size(), c.rows.size());
    for (std::size_t y = 0; y < runs.size(); ++y) {
      EXPECT_EQ(SourceRow(runs[y].colours[0]), c.rows[y]) << "row " << y;
      EXPECT_EQ(Columns(*out, int(y)), (std::vector<int>{0, 1, 2}));
    }
    const int stored = std::min(8, c.nh);  // repeated rows share their record's data
    EXPECT_EQ(out->GetItbmpStruct()->dataSize, 3 * 3 * stored);
    delete out;
  }
}

TEST(ItbmpGetRepeatExBmp, BothStagesAndRunTrimming) {
  // Row 0: a run 1..8 with transparent ends inside; row 1 empty; row 2 null alpha.
  VItbmp src;
  const RunSpec nullRow{};  // the row Create leaves: no alpha data
  BuildSprite(src, 10,
              {RunSpec{1, {0, 0, 32, 32, 32, 32, 32, 0}, {0, 0, 3, 4, 5, 6, 7, 0}}, kEmpty, nullRow,
               RunSpec{0, std::vector<std::uint8_t>(10, 32), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}});
  VItbmp* out = src.GetRepeatExBmp(13, 6, 2, 1);
  ASSERT_NE(out, nullptr);
  const std::vector<RunSpec> runs = ReadRuns(*out);
  ASSERT_EQ(runs.size(), 6u);
  // Width stage: columns 2..7 stay, the second tile puts source 2..4 (levels
  // 0, 32, 32) at 8..10; the transparent ends are trimmed, the inner one kept.
  EXPECT_EQ(runs[0], (RunSpec{3, {32, 32, 32, 32, 32, 0, 32, 32}, {3, 4, 5, 6, 7, 0, 3, 4}}));
  // Height stage (by 1, middle rows 1..2 repeated): rows 1, 2, 1, 2 are empty.
  for (int y = 1; y <= 4; ++y) EXPECT_TRUE(runs[std::size_t(y)].levels.empty()) << y;
  EXPECT_EQ(runs[5].levels.size(), 13u);
  EXPECT_EQ(runs[5].colours.front(), 1);
  EXPECT_EQ(runs[5].colours.back(), 10);
  delete out;
}

TEST(ItbmpGetRepeatExBmp, BadRequestsGiveNullAndLeakNothing) {
  VItbmp src, none;
  Numbered(src, 10, 8);
  const int registered = ZCheckPtrTable::Count();
  struct Case {
    int nw, nh, bx, by;
  };
  const Case bad[] = {
      {0, 8, 2, 2},    {10, 0, 2, 2},  {-5, 8, 2, 2},  {12, 8, 5, 0},  {12, 8, 6, 0},  {10, 12, 0, 4},
      {12, 8, -1, 0},  {10, 12, 0, -1}, {3, 8, 2, 0},  {10, 3, 0, 2},  {12, 8, -1000000000, 0},
      {10, 12, 0, 1 << 30},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(src.GetRepeatExBmp(c.nw, c.nh, c.bx, c.by), nullptr) << c.nw << "x" << c.nh << " borders " << c.bx << "," << c.by;
  }
  EXPECT_EQ(none.GetRepeatExBmp(4, 4, 0, 0), nullptr);
  EXPECT_EQ(ZCheckPtrTable::Count(), registered);

  // Borders too wide for a width change still allow a pure height change.
  VItbmp* tall = src.GetRepeatExBmp(10, 9, 5, 1);
  ASSERT_NE(tall, nullptr);
  EXPECT_EQ(tall->GetItbmpStruct()->h, 9);
  delete tall;
}

TEST(ItbmpGetRepeatExBmp, SameSizeIsACopyAndFailuresLeaveNothing) {
  VItbmp src;
  Numbered(src, 6, 5);
  src.SetUserData(77);
  VItbmp* copy = src.GetRepeatExBmp(6, 5, 1, 1);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ReadRuns(*copy), ReadRuns(src));
  EXPECT_NE(copy->GetItbmpStruct()->data, src.GetItbmpStruct()->data);
  EXPECT_EQ(copy->GetItbmpStruct()->userData, 255u);
  delete copy;

  const int registered = ZCheckPtrTable::Count();
  const struct {
    int nw, nh;
  } shapes[] = {{6, 5}, {9, 5}, {6, 9}, {9, 9}, {4, 3}};
  for (const auto& shape : shapes) {
    const int failed = zarns::test::FailAllocationsInTurn([&](int) {
      VItbmp* out = src.GetRepeatExBmp(shape.nw, shape.nh, 1, 1);
      if (!out) return false;
      EXPECT_EQ(out->GetItbmpStruct()->w, shape.nw);
      delete out;
      return true;
    });
    EXPECT_GT(failed, 0) << "some allocation was failed for " << shape.nw << "x" << shape.nh;
    EXPECT_EQ(ZCheckPtrTable::Count(), registered);
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Alpha bitmaps in and out.

std::uint16_t PixelAt(const VAlphaBitmap& b, int x, int y) {
  const VAlphaBmpStruct* r = b.GetAlphaBmpStruct();
  std::uint16_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(r->bits) + std::ptrdiff_t(y) * r->pitch + 2 * x, 2);
  return v;
}
void SetPixel(VAlphaBitmap& b, int x, int y, std::uint16_t v, std::uint8_t level) {
  const VAlphaBmpStruct* r = b.GetAlphaBmpStruct();
  std::memcpy(static_cast<unsigned char*>(r->bits) + std::ptrdiff_t(y) * r->pitch + 2 * x, &v, 2);
  b.ChannelLine(y)[x] = level;
}

TEST(ItbmpLoadVAlphaBitmap, RunsFollowNonZeroLevelsAndCopyPixels) {
  VAlphaBitmap src(5, 3);
  ASSERT_TRUE(src.IsValid());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) SetPixel(src, x, y, 0, 0);
  SetPixel(src, 1, 0, 0x1111, 5);
  SetPixel(src, 2, 0, 0x0ABC, 0);  // a level-0 pixel inside the run is copied as it is
  SetPixel(src, 3, 0, 0x2222, 32);
  SetPixel(src, 4, 2, 0xFFFF, 32);
  VItbmp sprite;
  ASSERT_EQ(sprite.Create(2, 2), 0u);
  sprite.SetUserData(7);
  sprite.GetItbmpStruct()->x = 3;
  ASSERT_EQ(sprite.LoadVAlphaBitmap(src), 0u);
  EXPECT_EQ(ReadRuns(sprite), (std::vector<RunSpec>{RunSpec{1, {5, 0, 32}, {0x1111, 0x0ABC, 0x2222}}, kEmpty,
                                                    RunSpec{4, {32}, {0xFFFF}}}));
  const VItbmpStruct* rec = sprite.GetItbmpStruct();
  EXPECT_EQ(rec->userData, 255u) << "a new record";
  EXPECT_EQ(rec->x, 0);
  EXPECT_EQ(rec->dataSize, 12);

  // A view of the bitmap reads through its own offsets.
  VAlphaBitmap view(src, 2, 0, 3, 3);
  ASSERT_EQ(sprite.LoadVAlphaBitmap(view), 0u);
  EXPECT_EQ(ReadRuns(sprite), (std::vector<RunSpec>{RunSpec{1, {32}, {0x2222}}, kEmpty,
                                                    RunSpec{2, {32}, {0xFFFF}}}));
}

// A plane may hold values above 32 (ClearChannel takes any byte); the sprite
// stores them as opaque, so every mode draws them as it draws level 32.
TEST(ItbmpLoadVAlphaBitmap, LevelsAboveOpaqueAreStoredAsOpaque) {
  VAlphaBitmap loud(4, 2), opaque(4, 2);
  ASSERT_TRUE(loud.IsValid() && opaque.IsValid());
  loud.ClearChannel(200);
  opaque.ClearChannel(32);
  const std::uint8_t loudLevels[4] = {33, 255, 31, 0}, opaqueLevels[4] = {32, 32, 31, 0};
  for (int x = 0; x < 4; ++x) {
    SetPixel(loud, x, 0, std::uint16_t(0x1234 * (x + 1)), loudLevels[x]);
    SetPixel(opaque, x, 0, std::uint16_t(0x1234 * (x + 1)), opaqueLevels[x]);
    SetPixel(loud, x, 1, 0xFFFF, 200);
    SetPixel(opaque, x, 1, 0xFFFF, 32);
  }
  VItbmp a, b;
  ASSERT_EQ(a.LoadVAlphaBitmap(loud), 0u);
  ASSERT_EQ(b.LoadVAlphaBitmap(opaque), 0u);
  EXPECT_EQ(ReadRuns(a), (std::vector<RunSpec>{RunSpec{0, {32, 32, 31}, {0x1234, 0x2468, 0x369C}},
                                               RunSpec{0, {32, 32, 32, 32}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}}}));
  EXPECT_EQ(ReadRuns(a), ReadRuns(b));
  for (DWORD style : {0u, 3u, 8u, 17u}) {
    VBitmap da(6, 4), db(6, 4);
    da.Clear(VPixel::FromRaw(0x4208));
    db.Clear(VPixel::FromRaw(0x4208));
    da.SetPos(1, 1);
    db.SetPos(1, 1);
    da.Draw(a, style);
    db.Draw(b, style);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) ASSERT_EQ(da[y][x].value, db[y][x].value) << "style " << style << " at " << x << "," << y;
  }
}

TEST(ItbmpLoadVAlphaBitmap, RefusesEmptyAndPalettedSources) {
  VAlphaBitmap none, paletted(4, 4, 1);
  VItbmp sprite;
  ASSERT_EQ(sprite.Create(3, 3), 0u);
  EXPECT_EQ(sprite.LoadVAlphaBitmap(none), eERR);
  EXPECT_TRUE(sprite.IsValid()) << "refused before the old picture is dropped";
  EXPECT_EQ(sprite.LoadVAlphaBitmap(paletted), eERR);
  EXPECT_TRUE(sprite.IsValid());
}

// A sprite whose pixel colours name their source column and row.
void Grid(VItbmp& s, int w, int h, int first, int last) {
  std::vector<RunSpec> rows;
  for (int y = 0; y < h; ++y) {
    RunSpec r = RunSpec{first, {}, {}};
    for (int x = first; x <= last; ++x) {
      r.levels.push_back(std::uint8_t(1 + (x + y) % 32));
      r.colours.push_back(std::uint16_t((y + 1) << 8 | (x + 1)));
    }
    rows.push_back(y == 1 ? kEmpty : r);
  }
  BuildSprite(s, w, rows);
}

struct ScaleCase {
  float sx, sy;
  int tw, th;
  std::vector<int> columns;  // source column of each target column, -1 outside the run
  std::vector<int> rows;     // source row of each target row
};

TEST(ItbmpCopyTo, NearestNeighbourFromTheTopLeft) {
  VItbmp sprite;
  Grid(sprite, 9, 4, 1, 7);  // row 1 empty, runs 1..7
  const ScaleCase cases[] = {
      {1.0f, 1.0f, 9, 4, {-1, 1, 2, 3, 4, 5, 6, 7, -1}, {0, 1, 2, 3}},
      {2.0f, 2.0f, 18, 8, {-1, -1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, -1, -1}, {0, 0, 1, 1, 2, 2, 3, 3}},
      {0.5f, 0.5f, 4, 2, {-1, 2, 4, 6}, {0, 2}},
      // 1/3 in single precision, divided in double: column 3j - 1 is taken.
      {1.0f / 3.0f, 1.0f, 3, 4, {-1, 2, 5}, {0, 1, 2, 3}},
      // 9 x 0.7f is 6.2999..., 4 x 0.7f is 2.7999...: truncated in double.
      {0.7f, 0.7f, 6, 2, {-1, 1, 2, 4, 5, 7}, {0, 1}},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sx << " x " << c.sy);
    VAlphaBitmap target;
    sprite.CopyTo(&target, c.sx, c.sy);
    const VAlphaBmpStruct* t = target.GetAlphaBmpStruct();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->w, c.tw);
    ASSERT_EQ(t->h, c.th);
    EXPECT_EQ(t->palette, nullptr);
    for (int i = 0; i < c.th; ++i) {
      for (int j = 0; j < c.tw; ++j) {
        const int r = c.rows[std::size_t(i)], col = c.columns[std::size_t(j)];
        const bool inside = col >= 0 && r != 1;
        const std::uint16_t colour = inside ? std::uint16_t((r + 1) << 8 | (col + 1)) : 0;
        const int level = inside ? 1 + (col + r) % 32 : 0;
        EXPECT_EQ(PixelAt(target, j, i), colour) << "target " << j << "," << i;
        EXPECT_EQ(target.ChannelLine(i)[j], level) << "target " << j << "," << i;
      }
    }
  }
  // The worked case: a 3 x 2 sprite doubled copies source (0, 0) into four pixels.
  VItbmp small;
  BuildSprite(small, 3, {RunSpec{0, {32, 16, 8}, {0xF800, 0x0400, 0x0041}}, RunSpec{0, {32, 32, 32}, {1, 2, 3}}});
  VAlphaBitmap doubled;
  small.CopyTo(&doubled, 2.0f, 2.0f);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(PixelAt(doubled, x, y), 0xF800);
}

TEST(ItbmpCopyTo, ColourTypesRemapTheColours) {
  struct Case {
    int type;
    std::uint16_t in, out;
  };
  const Case cases[] = {
      {0, 0x9A20, 0x9A20},   {57, 0x9A20, 0x9A20}, {150, 0x9A20, 0x9A20}, {255, 0x1234, 0x1234},
      {70, 0x9A20, 0x0108},  // red from blue, green from green halved, blue from green
      {0x1B, 0xF800, 0x001F}, {0x1B, 0x07E0, 0x07E0},  // the full form keeps green whole
      {0x3F, 0x8000, 0x8410}, {64, 0x0821, 0x0040},  // 0xD6: red from blue halved, green from blue, blue from green
  };
  for (const Case& c : cases) {
    VItbmp sprite;
    BuildSprite(sprite, 1, {RunSpec{0, {32}, {c.in}}});
    sprite.SetColorType(DWORD(c.type));
    VAlphaBitmap target;
    sprite.CopyTo(&target, 1.0f, 1.0f);
    ASSERT_TRUE(target.IsValid());
    EXPECT_EQ(PixelAt(target, 0, 0), c.out) << "type " << c.type;
    EXPECT_EQ(target.ChannelLine(0)[0], 32);
  }
}

TEST(ItbmpCopyTo, BadFactorsAndMissingPartsLeaveTheTargetAlone) {
  VItbmp sprite, none;
  Grid(sprite, 4, 3, 0, 3);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float bad[][2] = {{0.0f, 1.0f}, {1.0f, 0.0f}, {-1.0f, 1.0f}, {1.0f, -0.5f}, {nan, 1.0f},
                          {1.0f, nan},  {inf, 1.0f},  {1.0f, inf},   {1e30f, 1.0f}, {1.0f, 1e9f}};
  for (const auto& f : bad) {
    VAlphaBitmap target(2, 2);
    const VAlphaBmpStruct* before = target.GetAlphaBmpStruct();
    sprite.CopyTo(&target, f[0], f[1]);
    EXPECT_EQ(target.GetAlphaBmpStruct(), before) << f[0] << " x " << f[1];
    EXPECT_EQ(target.GetAlphaBmpStruct()->w, 2);
  }
  sprite.CopyTo(nullptr, 1.0f, 1.0f);
  // A factor too small for one pixel is not refused: the target becomes empty.
  VAlphaBitmap thin(2, 2);
  sprite.CopyTo(&thin, 0.1f, 1.0f);
  ASSERT_TRUE(thin.IsValid());
  EXPECT_EQ(thin.GetAlphaBmpStruct()->w, 0);
  EXPECT_EQ(thin.GetAlphaBmpStruct()->h, 3);
  VAlphaBitmap target(2, 2);
  none.CopyTo(&target, 1.0f, 1.0f);
  EXPECT_EQ(target.GetAlphaBmpStruct()->w, 2);
}

// Round trip: a sprite copied out at scale 1 and loaded back is the same
// picture, its runs trimmed to the visible pixels.
TEST(ItbmpCopyTo, RoundTripThroughAnAlphaBitmap) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    const int w = 1 + int(rng() % 12), h = 1 + int(rng() % 6);
    std::vector<RunSpec> rows = zarns::test::RandomRuns(rng, w, h);
    for (RunSpec& r : rows) {
      if (r.levels.empty()) r.empty = true;  // loaders only make empty rows
      if (!r.levels.empty()) r.levels.front() = r.levels.back() = 32;  // visible ends
      if (!r.colours.empty()) r.colours.front() = r.colours.back() = 0x0841;
    }
    VItbmp sprite, back;
    BuildSprite(sprite, w, rows);
    VAlphaBitmap bitmap;
    sprite.CopyTo(&bitmap, 1.0f, 1.0f);
    ASSERT_EQ(back.LoadVAlphaBitmap(bitmap), 0u);
    EXPECT_EQ(ReadRuns(back), rows);
  }
}

}  // namespace
