// Allocation-failure sweeps over the operations that make new pixels from
// old: nearest and bilinear resampling, clones, palette reduction, grey
// copies, the octree quantiser, and compositing (with the cross-fade masks
// loaded on first use). These report nothing: a failure point must leave the
// target as it was, without a record where the operation re-creates it, or
// give exactly the full result.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/library.h"
#include "media/octree_quantizer.h"
#include "memmgr.h"
#include "platform/cximage.h"
#include "support/alloc_sweep.h"
#include "support/bitmap_fixture.h"
#include "support/temp_dir.h"
#include "zarns/alphabitmap.h"
#include "zarns/itbmp.h"

namespace {

using zarns::test::FailurePoint;
using zarns::test::ImageOf;
using zarns::test::Picture;
using zarns::test::PictureOf;
using zarns::test::SweepAllocationFailures;

void Paint(VBitmap* b, int w, int h, int seed) {
  ASSERT_EQ(b->Create(w, h), 0u);
  auto* a = dynamic_cast<VAlphaBitmap*>(b);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      (*b)[y][x] = VPixel::FromRaw(std::uint16_t((x * 2113 + y * 397 + seed * 7919) & 0xFFFF));
      if (a) a->ChannelLine(y)[x] = std::uint8_t((x + 3 * y + seed) % 33);
    }
}

class PixelsSweep : public zarns::test::BitmapFixture {
 protected:
  // An operation on a target made afresh each run: its picture after the
  // operation, which must be the full run's, the picture before, or (for
  // operations that re-create the target) no record at all.
  template <class Target, class Prepare, class Op>
  void SweepOn(const char* name, Prepare prepare, Op op, bool recreates) {
    SCOPED_TRACE(name);
    Picture before;
    SweepAllocationFailures(
        [&](FailurePoint& point) -> std::optional<Picture> {
          Target t;
          prepare(t);
          before = PictureOf(t);
          point.Arm();
          op(t);
          point.Disarm();
          return PictureOf(t);
        },
        [&](const Picture& full, const Picture& got) {
          return got == full || got == before || (recreates && got == Picture{});
        });
  }
};

TEST_F(PixelsSweep, ResamplingAndClones) {
  VAlphaBitmap alpha;
  Paint(&alpha, 21, 13, 1);
  VBitmap plain;
  Paint(&plain, 21, 13, 2);
  VItbmp sprite;
  ASSERT_EQ(sprite.LoadVAlphaBitmap(alpha), 0u);
  const auto empty = [](auto&) {};
  const auto sized = [](auto& t) { Paint(&t, 9, 7, 3); };
  SweepOn<VBitmap>("CopyBmp", sized, [&](VBitmap& t) { t.CopyBmp(&plain, 0.4f, 0.6f); }, false);
  SweepOn<VBitmap>("CopyBmp from a view of itself", sized,
                   [&](VBitmap& t) {
                     VBitmap view = t(1, 1, 5, 4);
                     t.CopyBmp(&view, 1.7f, 1.5f);
                   },
                   false);
  SweepOn<VBitmap>("CloneBmp", empty, [&](VBitmap& t) { t.CloneBmp(&plain, 1.5f); }, true);
  SweepOn<VBitmap>("CloneBmp of itself", sized, [&](VBitmap& t) { t.CloneBmp(&t, 2.0f); }, true);
  SweepOn<VAlphaBitmap>("CopyTGA", sized, [&](VAlphaBitmap& t) { t.CopyTGA(&alpha, 0.5f, 0.5f); }, false);
  SweepOn<VAlphaBitmap>("CloneTGA", empty, [&](VAlphaBitmap& t) { t.CloneTGA(&alpha, 1.3f, 0.7f); }, true);
  SweepOn<VAlphaBitmap>("CloneTGA of itself", sized, [&](VAlphaBitmap& t) { t.CloneTGA(&t, 2.0f, 2.0f); }, true);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    SweepOn<VAlphaBitmap>("ResizeFrom", empty, [&](VAlphaBitmap& t) { t.ResizeFrom(&alpha, 1.6f, 0.8f, mode); },
                          true);
    SweepOn<VAlphaBitmap>("ResizeFrom itself", sized,
                          [&](VAlphaBitmap& t) { t.ResizeFrom(&t, 0.5f, 1.5f, mode); }, true);
    SweepOn<VAlphaBitmap>("ResizeFrom a sprite", sized,
                          [&](VAlphaBitmap& t) { t.ResizeFrom(&sprite, 1.25f, 1.25f, true, mode); }, true);
  }
}

TEST_F(PixelsSweep, PaletteReductionAndGrey) {
  VAlphaBitmap alpha;
  Paint(&alpha, 40, 30, 4);
  const auto empty = [](auto&) {};
  const auto sized = [](auto& t) { Paint(&t, 9, 7, 3); };
  SweepOn<VAlphaBitmap>("Palette", empty, [&](VAlphaBitmap& t) { t.Palette(&alpha); }, true);
  SweepOn<VAlphaBitmap>("Palette over a 16-bit bitmap", sized, [&](VAlphaBitmap& t) { t.Palette(&alpha); }, true);
  SweepOn<VAlphaBitmap>("Gray", sized, [&](VAlphaBitmap& t) { t.Gray(&alpha); }, true);
  SweepOn<VAlphaBitmap>("Gray of itself", sized, [&](VAlphaBitmap& t) { t.Gray(&t); }, true);
}

// The quantiser's outcome: the full palette and indices, or an all-zero
// palette (when it could be had) with no colours and no mapping.
struct Quantised {
  std::vector<std::uint16_t> palette;
  std::vector<std::uint8_t> indices;
  int count = 0;
  bool operator==(const Quantised&) const = default;
};

TEST_F(PixelsSweep, OctreeQuantiser) {
  VBitmap source;
  Paint(&source, 37, 29, 6);
  const VBmpStruct* r = source.GetBmpStruct();
  // No colours and an all-zero palette (when it could be had), the indices
  // as they were before.
  const auto failed = [](const Quantised& q, const std::vector<std::uint8_t>& indices) {
    for (std::uint16_t p : q.palette)
      if (p) return false;
    return q.count == 0 && q.indices == indices;
  };
  SweepAllocationFailures(
      [&](FailurePoint& point) -> std::optional<Quantised> {
        Quantised q;
        {
          point.Arm();
          ZOctreeQuantizer z;
          z.Quantize(static_cast<const WORD*>(r->bits), r->w, r->h, r->pitch);
          point.Disarm();
          if (z.palette) q.palette.assign(z.palette, z.palette + 256);
          if (z.indices) q.indices.assign(z.indices, z.indices + r->w * r->h);
          q.count = z.paletteCount;
          MemFree(z.palette);
          MemFree(z.indices);
        }
        return q;
      },
      [&](const Quantised& full, const Quantised& got) { return got == full || failed(got, {}); });

  // The 24-bit form into the caller's buffers.
  CxImage kit(37, 29, 24);
  for (DWORD y = 0; y < 29; ++y)
    for (DWORD x = 0; x < 37 * 3; ++x) kit.GetBits(y)[x] = BYTE(x * 7 + y * 13);
  SweepAllocationFailures(
      [&](FailurePoint& point) -> std::optional<Quantised> {
        Quantised q;
        q.palette.assign(256, 0xABCD);
        q.indices.assign(37 * 29, 0xEE);
        point.Arm();
        {
          ZOctreeQuantizer z(q.indices.data(), q.palette.data(), 37);
          z.Quantize(&kit);
          q.count = z.paletteCount;
        }
        point.Disarm();
        return q;
      },
      [&](const Quantised& full, const Quantised& got) {
        return got == full || failed(got, std::vector<std::uint8_t>(37 * 29, 0xEE));
      });
}

// Compositing. The masked forms (and the unmasked region form of AddTGA)
// load their weight masks on first use: a first use that ran out of memory
// must not leave them empty for good, so each run starts and ends with the
// masks unloaded and checks a second, unfailed use.
class CompositeSweep : public PixelsSweep {
 protected:
  CompositeSweep() : cwd(dir.path()) {
    zarns::ReleaseLibraryStatics();  // masks an earlier test in this process loaded
    zarns::BuildLibraryStatics();
    VAlphaBitmap mask;
    Paint(&mask, 16, 16, 8);
    dir.Mkdir("data/Alpha");
    EXPECT_EQ(mask.SaveTGA((dir / "data/Alpha/Sour_alpha1.tga").c_str()), 0u);
    Paint(&mask, 16, 16, 9);
    EXPECT_EQ(mask.SaveTGA((dir / "data/Alpha/Dec_alpha1.tga").c_str()), 0u);
  }
  ~CompositeSweep() override {
    zarns::ReleaseLibraryStatics();
    zarns::BuildLibraryStatics();
  }
  zarns::test::TempDir dir;
  zarns::test::ScopedCwd cwd;
};

TEST_F(CompositeSweep, PastesBlendsStampsAndFades) {
  VAlphaBitmap src;
  Paint(&src, 11, 9, 5);
  const auto sized = [](auto& t) { Paint(&t, 20, 14, 3); };
  SweepOn<VBitmap>("AddBmp", sized, [&](VBitmap& t) { t.AddBmp(3, -2, &src, 0, 0); }, false);
  SweepOn<VBitmap>("AddTGAToBmp", sized, [&](VBitmap& t) { t.AddTGAToBmp(12, 8, &src); }, false);
  SweepOn<VBitmap>("AddBlankToBmpWhenTGAAlphaIs1", sized,
                   [&](VBitmap& t) { t.AddBlankToBmpWhenTGAAlphaIs1(-3, 2, &src); }, false);
  SweepOn<VAlphaBitmap>("AddTGA", sized, [&](VAlphaBitmap& t) { t.AddTGA(2, 2, &src, 0, 0); }, false);

  struct Twice {
    Picture first, second;
    bool operator==(const Twice&) const = default;
  };
  const auto fade = [&](const char* name, auto op) {
    SCOPED_TRACE(name);
    Picture before;
    SweepAllocationFailures(
        [&](FailurePoint& point) -> std::optional<Twice> {
          zarns::ReleaseLibraryStatics();
          zarns::BuildLibraryStatics();
          VAlphaBitmap t;
          sized(t);
          before = PictureOf(t);
          point.Arm();
          op(t);
          point.Disarm();
          Twice got{PictureOf(t), {}};
          VAlphaBitmap again;
          sized(again);
          op(again);
          got.second = PictureOf(again);
          zarns::ReleaseLibraryStatics();
          zarns::BuildLibraryStatics();
          return got;
        },
        [&](const Twice& full, const Twice& got) {
          return got.second == full.second && (got.first == full.first || got.first == before);
        });
    VAlphaBitmap t;
    sized(t);
    op(t);
    EXPECT_NE(PictureOf(t), before) << "the operation changes nothing";
    zarns::ReleaseLibraryStatics();
    zarns::BuildLibraryStatics();
  };
  fade("masked AddBmp", [&](VAlphaBitmap& t) { t.AddBmp(2, 1, &src, 3, 4, 15, 12, &src); });
  fade("masked AddTGA", [&](VAlphaBitmap& t) { t.AddTGA(2, 1, &src, 3, 4, 15, 12, &src); });
  // The unmasked region form is cut to the masks' size too.
  fade("AddTGA region", [&](VAlphaBitmap& t) { t.AddTGA(1, 1, &src, 2, 3, 9, 7, nullptr); });
}

}  // namespace
