// Allocation-failure sweeps over map files (open, trees, save) and the
// map-picture manager (filing pictures, drawing them onto a canvas and a
// bitmap, deleting them). A failure point gives the documented failure (0
// with nothing kept, a save that leaves the old file and the object, a
// picture that stays the caller's) or exactly the full result.
// The store header first: its stat record has members that <sys/stat.h> defines as macros.
#include "zarns/dbfs.h"
#include "zarns/mapfile.h"
#include "zarns/mappic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "memmgr.h"
#include "support/alloc_sweep.h"
#include "support/image_tools.h"
#include "support/temp_dir.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/lifecycle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zarns::test::FailurePoint;
using zarns::test::ImageOf;
using zarns::test::ReadBytes;
using zarns::test::SweepAllocationFailures;

// What a map holds, as its queries give it.
struct MapState {
  int id = 0, width = 0, height = 0, rows = 0, columns = 0;
  std::vector<int> cells;
  std::vector<std::vector<int>> trees;
  MapDepthTable depths;
  bool operator==(const MapState&) const = default;
};

MapState StateOf(MapFile& m) {
  MapState s;
  MapFileHeader h;
  m.ReadHeader(h);
  s.id = h.mapId, s.width = h.width, s.height = h.height;
  s.rows = m.GetRow(), s.columns = m.GetColumn();
  for (int i = 0; i < s.rows * s.columns; ++i) s.cells.push_back(m.IsObstacles(i));
  for (std::size_t i = 0; i < m.GetTreeCount(); ++i) {
    int v[5] = {};
    m.GetTree(int(i), v[0], v[1], v[2], v[3], v[4]);
    s.trees.push_back(std::vector<int>(v, v + 5));
  }
  m.GetAllDepths(s.depths);
  return s;
}

class MapsSweep : public ::testing::Test {
 protected:
  MapsSweep() : cwd(dir.path()) {
    MapFile m;
    m.SetMapID(42);
    m.NewObstacles(240, 170);
    m.AddObstacles(3, 2, 2, 2, 7);
    m.AddObstacles(8, 6, 1, 3, 9);
    for (int i = 0; i < 6; ++i) m.AddTrees(i, 10 * i, 100 * i, 1000 * i);
    m.AddDepths(1, 0, 30);
    m.AddDepths(1, 1, 5);
    m.AddDepths(1, 2, 6);
    m.SetHeaderPath("maps/forest");
    m.SaveMap("forest.map");
    file = ReadBytes(dir / "forest.map");
  }
  zarns::test::TempDir dir;
  zarns::test::ScopedCwd cwd;
  Bytes file;
};

TEST_F(MapsSweep, OpenAndReadTrees) {
  ASSERT_GT(file.size(), 284u);
  const auto steps = SweepAllocationFailures(
      [&](FailurePoint& point) -> std::optional<MapState> {
        MapFile m;
        point.Arm();
        const int r = m.OpenMap("forest.map");
        if (r) m.ReadTrees();
        point.Disarm();
        if (!r) {
          EXPECT_EQ(m.GetRow() * m.GetColumn(), 0);
          return std::nullopt;
        }
        return StateOf(m);
      },
      // Trees that could not get memory are left out (documented for
      // AddTrees); the ones read come first, in order.
      [](const MapState& full, const MapState& got) {
        MapState cut = full;
        if (got.trees.size() <= cut.trees.size()) cut.trees.resize(got.trees.size());
        return got == cut;
      });
  EXPECT_GE(steps, 8u);
}

TEST_F(MapsSweep, SaveLeavesTheOldFileOrWritesTheNewOne) {
  SweepAllocationFailures([&](FailurePoint& point) -> std::optional<Bytes> {
    dir.Write("forest.map", std::string(file.begin(), file.end()));
    MapFile m;
    EXPECT_EQ(m.OpenMap("forest.map"), 1);
    m.ReadTrees();
    m.AddTrees(7, 8, 9, 10);
    m.AddObstacles(1, 1, 1, 1, 3);
    const MapState before = StateOf(m);
    point.Arm();
    m.SaveMap("forest.map");
    point.Disarm();
    const Bytes now = ReadBytes(dir / "forest.map");
    if (now == file) {
      EXPECT_EQ(StateOf(m), before);
      EXPECT_EQ(m.GetFileName(), "forest.map");
      return std::nullopt;
    }
    return now;
  });
}

// The manager runs under the graph lock, which the library's start turns on.
class MapPicsSweep : public zarns::test::InTempDir {
 protected:
  MapPicsSweep() {
    dbfs_store store;
    EXPECT_EQ(dbfs_open_store(&store, "client.dbfs", 0, kDbfsCreate), 0);
    dbfs_close(&store);
    EXPECT_EQ(zfInitGraph(), 1);
  }
  ~MapPicsSweep() override {
    zfNotifyGraphShutdown();
    zfShutdownGraph();
  }
};

MapPic* NewPic(int group, DWORD first, DWORD kind, VBitmap* bitmap, int x, int y) {
  MapPic* p = new MapPic;
  if (!p) return nullptr;
  p->group = group;
  p->key = ZMapKey(first, 0);
  p->kind = kind;
  p->bitmap = bitmap;
  p->x = x;
  p->y = y;
  return p;
}

TEST_F(MapPicsSweep, FileDrawAndDelete) {
  VBitmap tracked(6, 5);
  tracked.Clear(VPixel::FromRaw(0x07E0));
  const auto steps = SweepAllocationFailures([&](FailurePoint& point) -> std::optional<zarns::test::BitmapImage> {
    // The pictures are made before the sweep's operation, the last one
    // tracked (its bitmap stays the test's).
    std::vector<MapPic*> pics;
    for (int i = 0; i < 4; ++i) {
      auto* b = new VBitmap(5 + i, 4);
      b->Clear(VPixel::FromRaw(std::uint16_t(0x1111 * (i + 1))));
      pics.push_back(NewPic(i % 3 - 1, DWORD(i), MapPic::kOwned, b, 10 * i, 7 * i));
    }
    pics.push_back(NewPic(5, 9, MapPic::kTracked, &tracked, 3, 30));
    ZMapPicMgr mgr;
    VCanvas canvas(80, 60);
    VBitmap flat(80, 60);
    flat.Clear(VPixel::FromRaw(0));
    flat.SetPos(0, 0);
    point.Arm();
    bool filed = true;
    for (MapPic* p : pics) {
      if (mgr.AddMapPic(p)) continue;
      // Not filed: the picture is still the caller's.
      filed = false;
      delete p;
    }
    mgr.Draw(&canvas, kOwnPicStyle);
    mgr.Draw(&flat, 0, 0, 0);
    mgr.DeleteMapPic(0, 1, 0, 1);
    mgr.DeleteAllMapPic(MapPic::kTracked);
    mgr.Clear();
    point.Disarm();
    if (!filed) return std::nullopt;
    return ImageOf(flat);
  });
  EXPECT_GE(steps, 4u);  // a container for each of the four groups
}

}  // namespace
