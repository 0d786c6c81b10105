// Recording the library's own drawables: bitmaps, alpha bitmaps and sprites
// are read without their virtual functions, which must give what the
// virtuals give; a class derived from them keeps its overrides.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "engine/checkptr_internal.h"
#include "support/alloc_sweep.h"
#include "zarns/alphabitmap.h"
#include "zarns/canvas.h"
#include "zarns/checkptr.h"
#include "zarns/itbmp.h"

namespace {

class CanvasRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { zarns::ResetCheckPtrTableForTest(); }
  void TearDown() override { zarns::ResetCheckPtrTableForTest(); }
};

// A second handle on another object's record, of a class derived from the
// object's own without overriding anything: the canvas takes it the general
// way (virtual calls), so it shows what the direct reading must match.
template <class T>
class Alias : public T {
 public:
  explicit Alias(const T& of) { this->SetData(of.GetData()); }
  ~Alias() override { this->SetData(nullptr); }  // the record stays with its owner
};

void Noise(VBitmap& b, std::mt19937& rng) {
  const VBmpStruct* r = b.GetBmpStruct();
  for (int y = 0; y < r->h; ++y) {
    auto* row = reinterpret_cast<WORD*>(static_cast<std::uint8_t*>(r->bits) + std::ptrdiff_t(y) * r->pitch);
    for (int x = 0; x < r->w; ++x) row[x] = x % 5 == y % 3 ? kColorKey : WORD(rng());
  }
}

struct Objects {
  VBitmap tile{37, 23, 0};
  VBitmap empty;  // no record
  VAlphaBitmap alpha{61, 45, 0};
  VItbmp sprite;
  VItbmp emptySprite;

  Objects() {
    std::mt19937 rng(16);
    Noise(tile, rng);
    Noise(alpha, rng);
    for (int y = 0; y < alpha.GetH(); ++y)
      for (int x = 0; x < alpha.GetW(); ++x) alpha.ChannelLine(y)[x] = BYTE(rng() % 33);
    EXPECT_EQ(sprite.LoadVAlphaBitmap(alpha), 0u);
    tile.SetPos(3, -2);
    alpha.SetPos(-5, 7);
    sprite.SetPos(11, 4);
  }
};

// Everything a source holds, the record copy's bytes included (the copy's
// x, y are set at replay, so they are left out).
struct Recorded {
  DWORD result;
  std::vector<std::pair<int, int>> blocks;  // physical, per command, newest block first
  std::vector<DrawRoutine> routines;
  std::vector<std::int64_t> rel;
  std::vector<std::uint8_t> copy;

  bool operator==(const Recorded&) const = default;
};

Recorded Record(VCanvas& c, const VObject& obj, DWORD style, size_t recordBytes) {
  Recorded out;
  out.result = c.Draw(obj, style);
  for (int i = 0; i < c.Rows(); ++i)
    for (int j = 0; j < c.Cols(); ++j)
      for (const VCanvasNode* n = c.Block(i, j).head; n; n = n->next) {
        out.blocks.emplace_back(i, j);
        out.routines.push_back(n->source->routine);
        out.rel.push_back(n->source->relX);
        out.rel.push_back(n->source->relY);
        out.rel.push_back(n->source->sequence);
        if (out.copy.empty() && !n->source->fill) {
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(n->source->param);
          out.copy.assign(bytes + sizeof(VObjStruct), bytes + recordBytes);
        }
      }
  return out;
}

TEST_F(CanvasRecordTest, LibraryDrawablesRecordAsTheirVirtualsSay) {
  Objects o;
  const Alias<VBitmap> tile(o.tile), empty(o.empty);
  const Alias<VAlphaBitmap> alpha(o.alpha);
  const Alias<VItbmp> sprite(o.sprite), emptySprite(o.emptySprite);
  struct Case {
    const char* name;
    const VObject& direct;
    const VObject& general;
    size_t recordBytes;
  };
  const Case objects[] = {
      {"bitmap", o.tile, tile, sizeof(VBmpStruct)},
      {"no record", o.empty, empty, 0},
      {"alpha", o.alpha, alpha, sizeof(VAlphaBmpStruct)},
      {"sprite", o.sprite, sprite, sizeof(VItbmpStruct)},
      {"empty sprite", o.emptySprite, emptySprite, 0},
  };
  // Styles with and without a routine in each table (the alpha bitmap falls
  // back to the shared one); pens inside, across the ring seam, half out and
  // wholly out.
  const DWORD styles[] = {0, 1, 3, 4, 6, 8, 17, 19, 20, 0xFFFFFFFFu};
  const VPointEx<int> pens[] = {{0, 0}, {39, 29}, {615, 470}, {-20, -10}, {700, 0}, {0, -60}};
  for (const Case& k : objects)
    for (const DWORD style : styles)
      for (const VPointEx<int> pen : pens)
        for (const VCanvas::ChangeMode mode : {VCanvas::kUnChange, VCanvas::kChange, VCanvas::kSelfChange}) {
          SCOPED_TRACE(testing::Message() << k.name << " style " << style << " pen " << pen.x << "," << pen.y
                                          << " mode " << mode);
          VCanvas a(640, 480), b(640, 480);
          for (VCanvas* c : {&a, &b}) {
            c->MoveTo(100, 50);
            c->MoveTo(-230, 95);  // turns the ring
            c->Clear(VPixel(0x123456));
            if (mode == VCanvas::kChange) c->Change();
            if (mode == VCanvas::kSelfChange) c->SelfChange();
            c->ViewPort(pen);
          }
          const Recorded direct = Record(a, k.direct, style, k.recordBytes);
          const Recorded general = Record(b, k.general, style, k.recordBytes);
          EXPECT_EQ(direct, general);
          EXPECT_EQ(a.GetChangeMode(), b.GetChangeMode());
          for (int i = 0; i < a.Rows(); ++i)
            for (int j = 0; j < a.Cols(); ++j) {
              const VCanvasBlock &x = a.Block(i, j), &y = b.Block(i, j);
              ASSERT_EQ(x.count, y.count);
              ASSERT_EQ(x.prevCount, y.prevCount);
              ASSERT_EQ(x.otherStyle, y.otherStyle);
              ASSERT_EQ(x.selfNode != nullptr, y.selfNode != nullptr);
            }
        }
}

TEST_F(CanvasRecordTest, BothWaysReplayTheSamePixels) {
  Objects o;
  const Alias<VBitmap> tile(o.tile);
  const Alias<VAlphaBitmap> alpha(o.alpha);
  const Alias<VItbmp> sprite(o.sprite);
  VCanvas a(200, 150), b(200, 150);
  const std::pair<const VObject*, const VObject*> scene[] = {
      {&o.sprite, &sprite}, {&o.alpha, &alpha}, {&o.tile, &tile}, {&o.sprite, &sprite}, {&o.tile, &tile}};
  std::mt19937 rng(7);
  for (int frame = 0; frame < 4; ++frame) {
    for (const auto& [direct, general] : scene) {
      const int x = int(rng() % 260) - 30, y = int(rng() % 200) - 25;
      // Not style 5: it copies the destination into the source object,
      // which both canvases share.
      const DWORD styles[] = {0, 1, 2, 3, 4, 7, 8};
      const DWORD style = styles[rng() % 7];
      a.ViewPort(x, y);
      b.ViewPort(x, y);
      ASSERT_EQ(a.Draw(*direct, style), b.Draw(*general, style));
    }
    a.Clear(VPixel(0x808080));
    b.Clear(VPixel(0x808080));
    a.Update();
    b.Update();
    const VBmpStruct* ra = a.GetBmpStruct();
    for (int y = 0; y < ra->h; ++y)
      ASSERT_EQ(std::memcmp(a[y], b[y], size_t(ra->w) * 2), 0) << "frame " << frame << " row " << y;
    a.NextFrame();
    b.NextFrame();
  }
}

// Enough draws of the directly read kinds that every frame pool (sources,
// record copies, commands) needs chunks beyond its first: a refused chunk
// ends the frame with mNEW, and a frame that got all it asked for replays
// exactly as without failures.
TEST_F(CanvasRecordTest, AllocationSweepGrowsThePoolsOfDirectDraws) {
  Objects o;
  const auto steps = zarns::test::SweepAllocationFailures([&](zarns::test::FailurePoint& point)
                                                              -> std::optional<zarns::test::BitmapImage> {
    VCanvas c(320, 240);
    EXPECT_TRUE(c.IsValid());
    bool refused = false;
    point.Arm();
    const auto record = [&](DWORD result) {
      if (result == mNEW) {
        refused = true;
      } else {
        EXPECT_EQ(result, 0u);
      }
    };
    // One frame: the first replays every block.
    for (int k = 0; k < 300; ++k) {
      const VObject* objects[] = {&o.sprite, &o.tile, &o.alpha};
      c.ViewPort((k * 37) % 330 - 10, (k * 53) % 250 - 10);
      record(c.Draw(*objects[k % 3], k % 2 ? 4 : 0));
    }
    record(c.Clear(VPixel(0x204060)));  // the backing starts uninitialised
    c.Update();
    point.Disarm();
    if (refused) return std::nullopt;
    return zarns::test::ImageOf(c);
  });
  EXPECT_GE(steps, 3u) << "sources, record copies and commands grow";
}

// A bitmap whose class changes what it reports: the canvas must ask it.
class Reporting : public VBitmap {
 public:
  Reporting() : VBitmap(10, 10, 0) {}
  int GetW() const override { return ++asked, 85; }
  int GetH() const override { return ++asked, 31; }
  DrawRoutine DrawFunc(DWORD style) const override {
    ++asked;
    return style == 2 ? &Marker : nullptr;
  }
  VObjStruct* Duplicate(VObjectHeap* heap) const override {
    ++asked;
    VObjStruct* copy = VBitmap::Duplicate(heap);
    if (copy) static_cast<VBmpStruct*>(copy)->userData = 0xC0FFEE;
    return copy;
  }
  static DWORD Marker(std::uintptr_t, std::uintptr_t) { return 0; }
  mutable int asked = 0;
};

TEST_F(CanvasRecordTest, ADerivedClassKeepsItsOverrides) {
  VCanvas c(640, 480);
  Reporting r;
  EXPECT_EQ(c.Draw(r, 0), bUBT);  // refused by its DrawFunc, though VBitmap's table has style 0
  c.ViewPort(0, 0);
  EXPECT_EQ(c.Draw(r, 2), 0u);
  EXPECT_EQ(r.asked, 5);
  // 85 x 31 from (0, 0): three columns, two rows.
  int commands = 0;
  for (int i = 0; i < c.Rows(); ++i)
    for (int j = 0; j < c.Cols(); ++j)
      for (const VCanvasNode* n = c.Block(i, j).head; n; n = n->next) {
        ++commands;
        EXPECT_LT(i, 2);
        EXPECT_LT(j, 3);
        EXPECT_EQ(n->source->routine, &Reporting::Marker);
        EXPECT_EQ(reinterpret_cast<const VBmpStruct*>(n->source->param)->userData, 0xC0FFEEu);
      }
  EXPECT_EQ(commands, 6);
}


}  // namespace
