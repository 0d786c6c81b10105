// Map files: the integer helpers, round trips, the depth table's shape, trees,
// obstacles near every edge, the obstacle bitmap and crafted files.
// The store header first: its stat record has members that <sys/stat.h> defines as macros.
#include "zarns/dbfs.h"
#include "zarns/mapfile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "memmgr/memmgr.h"
#include "support/image_tools.h"
#include "support/picture_bytes.h"
#include "support/temp_dir.h"
#include "zarns/lifecycle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zarns::test::ReadBytes;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;

void Put32(Bytes* b, std::int32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(std::uint8_t(std::uint32_t(v) >> (8 * i)));
}
std::int32_t Get32(const Bytes& b, std::size_t at) {
  return std::int32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24);
}
std::vector<std::int32_t> Words(const Bytes& b, std::size_t from) {
  std::vector<std::int32_t> w;
  for (std::size_t at = from; at + 4 <= b.size(); at += 4) w.push_back(Get32(b, at));
  return w;
}

// A hand-made map file: header fields, then body bytes from offset 284.
Bytes MapBytes(std::int32_t id, std::int32_t w, std::int32_t h, std::int32_t treeOff, std::int32_t obstOff,
               const std::vector<std::int32_t>& body, std::uint32_t magic = kMapFileMagic) {
  Bytes b;
  Put32(&b, std::int32_t(magic));
  for (std::int32_t v : {id, w, h, treeOff, obstOff}) Put32(&b, v);
  b.resize(284, 0);
  for (std::int32_t v : body) Put32(&b, v);
  return b;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Exposes the protected obstacle readers.
struct TestMap : MapFile {
  using MapFile::MarkObstaclesFromBmp;
  using MapFile::ReadObstaclesFromBmp;
  using MapFile::ReadObstaclesFromMap;
};

TEST(MapHelpers, Tables) {
  struct Case {
    int a, b, upDiv, align, oneTime;
  };
  const Case cases[] = {
      {48, 24, 2, 48, 72},   {49, 24, 3, 72, 72},   {0, 24, 0, 0, 24},     {-30, 24, 0, 0, 0},
      {50, 24, 3, 72, 72},   {100, 40, 3, 120, 120}, {80, 40, 2, 80, 120}, {20, 40, 1, 40, 0},
      {0, 40, 0, 0, 40},     {5, 0, 0, 0, 0},       {-48, 24, -2, -48, -24}, {7, -2, -2, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << "/" << c.b);
    EXPECT_EQ(UpDiv(c.a, c.b), c.upDiv);
    EXPECT_EQ(Align(c.a, c.b), c.align);
    EXPECT_EQ(OneTimeToAnother(c.a, c.b), c.oneTime);
  }
  // The quotient without a 32-bit answer neither traps nor runs into undefined behaviour.
  EXPECT_EQ(UpDiv(INT_MIN, -1), INT_MIN);
  EXPECT_EQ(OneTimeToAnother(INT_MIN, -1), INT_MAX);  // -2^31 - 1, wrapped
}

TEST(MapFile, EmptyMapSavesHeaderAndGridOnly) {
  TempDir dir;
  MapFile m;
  m.NewObstacles(100, 50);
  EXPECT_EQ(m.GetRow(), 3);
  EXPECT_EQ(m.GetColumn(), 5);
  m.SetMapID(42);
  m.SetHeaderPath("maps\\town");
  m.AddObstacles(4, 2, 1, 1, 7);  // the last cell
  const std::string path = dir / "town.map";
  m.SaveMap(path.c_str());
  EXPECT_EQ(m.GetFileName(), path);

  const Bytes b = ReadBytes(path);
  ASSERT_EQ(b.size(), 284u + 60u);
  EXPECT_EQ(std::memcmp(b.data(), "MAP\0", 4), 0);
  EXPECT_EQ(Get32(b, 4), 42);
  EXPECT_EQ(Get32(b, 8), 100);
  EXPECT_EQ(Get32(b, 12), 50);
  EXPECT_EQ(Get32(b, 16), 284);
  EXPECT_EQ(Get32(b, 20), 284);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 24), "maps\\town");
  EXPECT_EQ(Get32(b, 284 + 14 * 4), 7);

  MapFile back;
  ASSERT_EQ(back.OpenMap(path.c_str()), 1);
  MapFileHeader h;
  back.ReadHeader(h);
  EXPECT_EQ(h.mapId, 42);
  EXPECT_STREQ(h.path, "maps\\town");
  EXPECT_EQ(back.GetRow(), 3);
  EXPECT_EQ(back.IsObstacles(14), 7);
  EXPECT_EQ(back.IsObstacles(13), 0);
  EXPECT_EQ(back.GetTreeCount(), 0u);
}

TEST(MapFile, DepthTableKeepsItsWrittenShape) {
  TempDir dir;
  MapFile m;
  m.NewObstacles(24, 24);
  for (auto [inner, value] : {std::pair{0, 50}, {1, 3}, {2, 4}, {3, 5}}) m.AddDepths(7, inner, value);
  m.AddDepths(-2, 0, 24);  // a gap in the inner keys: read back renumbered
  m.AddDepths(-2, 5, 9);
  m.AddDepths(9, 0, 0);    // count 0: key and count only
  const std::string path = dir / "d.map";
  m.SaveMap(path.c_str());

  const Bytes b = ReadBytes(path);
  const std::vector<std::int32_t> expected = {-2, 24, 9, 7, 50, 3, 4, 5, 9, 0, /*grid*/ 0};
  EXPECT_EQ(Words(b, 284), expected);
  EXPECT_EQ(Get32(b, 16), 284 + 40);

  MapFile back;
  back.AddDepths(7, 99, 1);  // replaced by the file's table of key 7
  back.AddDepths(100, 1, 2);  // kept
  ASSERT_EQ(back.OpenMap(path.c_str()), 1);
  MapDepthTable t;
  back.GetAllDepths(t);
  const MapDepthTable want = {{-2, {{0, 24}, {1, 9}}},
                              {7, {{0, 50}, {1, 3}, {2, 4}, {3, 5}}},
                              {9, {{0, 0}}},
                              {100, {{1, 2}}}};
  EXPECT_EQ(t, want);

  MapFile fresh;
  EXPECT_EQ(fresh.GetDepths(3, 4), 0);
  fresh.GetAllDepths(t);
  EXPECT_EQ(t, (MapDepthTable{{3, {{4, 0}}}}));
}

TEST(MapFile, TreesRoundTripWithoutValue4AndSkipNullEntries) {
  TempDir dir;
  MapFile m;
  m.NewObstacles(48, 24);
  m.AddTrees(1, 1, 1, 1);
  m.AddTrees(2, 2, 2, 2);
  m.SetTree(0, 1, 2, 3, 4, 5);
  m.SetTree(5, 9, 9, 9, 9, 9);  // outside: ignored
  int v[5] = {-1, -1, -1, -1, -1};
  m.GetTree(0, v[0], v[1], v[2], v[3], v[4]);
  EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{1, 2, 3, 4, 5}));
  const std::string path = dir / "t.map";
  m.SaveMap(path.c_str());
  const Bytes b = ReadBytes(path);
  EXPECT_EQ(Get32(b, 16), 284);
  EXPECT_EQ(Get32(b, 20), 284 + 40);
  EXPECT_EQ(Get32(b, 284 + 12), 4);  // value4 is written as held

  MapFile back;
  ASSERT_EQ(back.OpenMap(path.c_str()), 1);
  EXPECT_EQ(back.GetTreeCount(), 0u);  // trees only on request
  back.ReadTrees();
  ASSERT_EQ(back.GetTreeCount(), 2u);
  back.GetTree(0, v[0], v[1], v[2], v[3], v[4]);
  EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{1, 2, 3, 0, 5}));

  int a = 0, c = 0, d = 0, e = 0;
  EXPECT_EQ(back.ReadTrees(a, c, d, e, 284 + 20), 1);
  EXPECT_EQ(std::vector<int>({a, c, d, e}), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_EQ(back.GetTreeCount(), 3u);
  for (int off : {-1, int(b.size()) - 19, INT_MAX}) {
    a = -5;
    EXPECT_EQ(back.ReadTrees(a, c, d, e, off), 0) << off;
    EXPECT_EQ(a, -5);
  }
  EXPECT_EQ(back.GetTreeCount(), 3u);

  // Released records leave null entries that saving skips.
  back.DeleteAllMem();
  EXPECT_EQ(back.GetTreeCount(), 3u);
  v[0] = -7;
  back.GetTree(1, v[0], v[1], v[2], v[3], v[4]);
  EXPECT_EQ(v[0], -7);
  EXPECT_EQ(back.IsObstacles(0), 0);
  back.SaveMap(path.c_str());  // no grid: zero cells for the header's 48 x 24
  const Bytes b2 = ReadBytes(path);
  EXPECT_EQ(b2.size(), 284u + 8u);
  EXPECT_EQ(Get32(b2, 16), 284);
  EXPECT_EQ(Get32(b2, 20), 284);
  back.AddTrees(4, 4, 4, 4);
  EXPECT_EQ(back.GetTreeCount(), 4u);
  back.Clear();
  EXPECT_EQ(back.GetTreeCount(), 0u);
}

// The cells of a 5 x 3 grid as rows of digits.
std::vector<std::string> Grid(MapFile& m) {
  std::vector<std::string> rows;
  for (int r = 0; r < m.GetRow(); ++r) {
    std::string s;
    for (int c = 0; c < m.GetColumn(); ++c) s += char('0' + m.IsObstacles(r * m.GetColumn() + c));
    rows.push_back(s);
  }
  return rows;
}

TEST(MapFile, AddObstaclesSpansAndClipsAtEveryEdge) {
  struct Case {
    int x, y, count, n;
    std::vector<std::string> grid;
  };
  const Case cases[] = {
      {2, 1, 2, 2, {"01100", "01110", "00110"}},
      {0, 0, 3, 3, {"11100", "11100", "11100"}},  // top-left: the left halves clip
      {4, 2, 3, 3, {"00111", "00111", "00111"}},  // bottom-right: the right halves clip
      {4, 0, 9, 9, {"11111", "00001", "00001"}},  // top-right: far beyond both edges
      {0, 2, 9, 9, {"10000", "10000", "11111"}},  // bottom-left
      {7, 1, 5, 1, {"00000", "00011", "00000"}},  // x outside: the part that reaches in
      {2, -1, 1, 3, {"00100", "00100", "00000"}}, // y above: rows below it still land
      {2, 5, 1, 5, {"00000", "00100", "00100"}},  // y below: rows above it still land
      {2, 1, 0, 2, {"00000", "00000", "00000"}},  // empty span
      {2, 1, 2, 0, {"00000", "00000", "00000"}},
      {INT_MAX, INT_MIN, INT_MAX, INT_MAX, {"00000", "00000", "00000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " count " << c.count << " n " << c.n);
    MapFile m;
    m.NewObstacles(100, 50);
    EXPECT_EQ(m.AddObstacles(c.x, c.y, c.count, c.n, 1), 1);
    EXPECT_EQ(Grid(m), c.grid);
  }
  // A header enlarged after the grid was made: only the grid is written (ASan
  // guards the heap), and indexes past it answer 0.
  MapFile m;
  m.NewObstacles(100, 50);
  m.SetMapWidth(2400);
  m.SetMapHeight(2400);
  m.AddObstacles(50, 50, 60, 60, 3);
  m.AddObstacles(4, 2, 60, 60, 3);
  EXPECT_EQ(Grid(m), (std::vector<std::string>{"33333", "33333", "33333"}));
  for (int i : {-1, 15, 10000, INT_MAX}) EXPECT_EQ(m.IsObstacles(i), 0) << i;
  MapFile none;
  EXPECT_EQ(none.IsObstacles(0), 0);
  EXPECT_EQ(none.AddObstacles(0, 0, 1, 1, 1), 1);
}

TEST(MapFile, NewObstaclesRefusesEmptyOrHugeGrids) {
  for (auto [w, h] : {std::pair{0, 50}, {100, -48}, {-48, -48}, {INT_MAX, INT_MAX}}) {
    MapFile m;
    m.NewObstacles(w, h);
    EXPECT_EQ(m.GetRow(), 0);
    EXPECT_EQ(m.GetColumn(), 0);
    EXPECT_EQ(m.IsObstacles(0), 0);
  }
  memmgr::FailureScope guard;
  MapFile m;
  memmgr::FailAll(true);
  m.NewObstacles(100, 50);
  m.AddTrees(1, 2, 3, 4);
  memmgr::FailAll(false);
  EXPECT_EQ(m.GetRow(), 0);
  EXPECT_EQ(m.GetTreeCount(), 0u);
}

TEST(MapFile, SetHeaderPathKeepsAtMost259Characters) {
  MapFile m;
  const std::string longText(400, 'p');
  m.SetHeaderPath(longText.c_str());
  m.NewObstacles(24, 24);
  TempDir dir;
  m.SaveMap((dir / "p.map").c_str());
  const Bytes b = ReadBytes(dir / "p.map");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 24)), std::string(259, 'p'));
  EXPECT_EQ(b[24 + 259], 0);
}

TEST(MapFile, FailedSaveChangesNothing) {
  TempDir dir;
  const std::string path = dir / "m.map";
  {
    MapFile m;
    m.NewObstacles(48, 48);
    m.AddObstacles(0, 0, 1, 1, 5);
    ASSERT_TRUE(m.SaveMap(path.c_str()));
  }
  MapFile m;
  ASSERT_EQ(m.OpenMap(path.c_str()), 1);
  m.AddTrees(1, 2, 3, 4);
  EXPECT_FALSE(m.SaveMap((dir / "missing/folder/m.map").c_str()));
  EXPECT_FALSE(m.SaveMap(nullptr));
  MapFileHeader h;
  h.treeOffset = -1;
  m.ReadHeader(h);  // the loaded file is still there
  EXPECT_EQ(h.treeOffset, 284);
  EXPECT_EQ(m.GetFileName(), path);

  memmgr::FailureScope guard;
  memmgr::FailAll(true);
  EXPECT_FALSE(m.SaveMap(path.c_str()));  // no buffer: the old file stays
  memmgr::FailAll(false);
  EXPECT_EQ(ReadBytes(path).size(), 284u + 16u);

  // A successful save releases the loaded file.
  EXPECT_TRUE(m.SaveMap(path.c_str()));
  h.treeOffset = -1;
  m.ReadHeader(h);
  EXPECT_EQ(h.treeOffset, -1);
}

TEST(MapFile, CraftedFilesAreRefusedOrCut) {
  TempDir dir;
  struct Case {
    const char* what;
    Bytes bytes;
    int result;
    int rows, columns;
    std::vector<std::int32_t> cells;  // first cells of the grid
  };
  const Case cases[] = {
      {"shorter than the header", Bytes(100, 0), 0, 0, 0, {}},
      {"empty file", Bytes(), 0, 0, 0, {}},
      {"wrong magic", MapBytes(1, 24, 24, 284, 284, {5}, 0x0050414E), 0, 0, 0, {}},
      {"grid above the cap", MapBytes(1, INT_MAX, INT_MAX, 284, 284, {}), 0, 0, 0, {}},
      {"negative size", MapBytes(1, -48, 48, 284, 284, {1, 2}), 1, 0, 0, {}},
      {"grid cut in half", MapBytes(1, 48, 48, 284, 284, {1, 2}), 1, 2, 2, {1, 2, 0, 0}},
      {"obstacles past the end", MapBytes(1, 48, 24, 284, 0x7FFFFFF0, {1, 2}), 1, 1, 2, {0, 0}},
      {"negative obstacle offset", MapBytes(1, 24, 24, 284, -4, {1}), 1, 1, 1, {0}},
      {"depth table past the end", MapBytes(1, 24, 24, 0x7FFFFFF0, 292, {3, 1000, 7}), 1, 1, 1, {7}},
      {"forged depth count", MapBytes(1, 24, 24, 296, 296, {3, INT_MAX, 1, 9}), 1, 1, 1, {9}},
      {"half a cell", [] { Bytes b = MapBytes(1, 24, 24, 284, 284, {}); b.push_back(9); return b; }(), 1,
       1, 1, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Write("x.map", Str(c.bytes));
    MapFile m;
    EXPECT_EQ(m.OpenMap(path.c_str()), c.result);
    EXPECT_EQ(m.GetRow(), c.rows);
    EXPECT_EQ(m.GetColumn(), c.columns);
    for (std::size_t i = 0; i < c.cells.size(); ++i) EXPECT_EQ(m.IsObstacles(int(i)), c.cells[i]) << i;
    m.ReadTrees();
    MapDepthTable t;
    m.GetAllDepths(t);
  }
  // The wrong magic keeps the header read and the data.
  const std::string path = dir.Write("y.map", Str(MapBytes(77, 24, 24, 284, 284, {}, 1)));
  MapFile m;
  EXPECT_EQ(m.OpenMap(path.c_str()), 0);
  MapFileHeader h;
  m.ReadHeader(h);
  EXPECT_EQ(h.mapId, 77);
  EXPECT_EQ(m.OpenMap((dir / "absent.map").c_str()), 0);
  EXPECT_EQ(m.OpenMap(nullptr), 0);
}

TEST(MapFile, EveryTruncationOfAFullMapOpensOrIsRefused) {
  TempDir dir;
  MapFile full;
  full.NewObstacles(72, 48);
  full.AddDepths(1, 0, 30);
  full.AddDepths(1, 1, 11);
  full.AddDepths(1, 2, 12);
  full.AddTrees(1, 2, 3, 4);
  full.AddObstacles(1, 1, 2, 2, 6);
  const std::string path = dir / "full.map";
  full.SaveMap(path.c_str());
  const Bytes b = ReadBytes(path);
  for (std::size_t n = 0; n <= b.size(); ++n) {
    const std::string cut = dir.Write("cut.map", std::string(b.begin(), b.begin() + std::ptrdiff_t(n)));
    MapFile m;
    const int ok = m.OpenMap(cut.c_str());
    EXPECT_EQ(ok, n >= 284 ? 1 : 0) << n;
    m.ReadTrees();
    EXPECT_LE(m.GetTreeCount(), 1u);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(m.IsObstacles(i) == 0 || m.IsObstacles(i) == 6);
  }
}

// A 16-bit BMP with a 40-byte info header: rows of w words, bottom row first,
// pixel data at 54 (so byte 58 is the third word of the first stored row).
Bytes Bmp16(int w, int h, const std::vector<std::vector<std::uint16_t>>& stored) {
  std::vector<Bytes> rows(static_cast<std::size_t>(h));  // rows past the stored ones stay 0
  for (std::size_t r = 0; r < stored.size(); ++r)
    for (std::uint16_t v : stored[r]) rows[r].insert(rows[r].end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  return zarns::test::BmpFile({.w = w, .h = h, .bpp = 16}, {}, zarns::test::BmpRows(w, 16, rows));
}

TEST(MapFile, ObstacleBitmapMarksEverySixteenthRowBottomUp) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  TestMap m;
  m.SetMapID(12);
  m.NewObstacles(100, 50);  // 3 rows x 5 columns
  m.AddObstacles(4, 0, 1, 1, 8);  // a cell the bitmap leaves alone
  // Stored rows 0, 16 and 32 belong to grid rows 2, 1 and 0; rows between are not read.
  std::vector<std::vector<std::uint16_t>> rows(48, std::vector<std::uint16_t>(5, 0));
  rows[0] = {1, 0, 0, 0, 0};  // byte 58 is 0: marks are 1
  rows[16] = {0, 0xFFFF, 0, 0, 0};
  rows[32] = {0, 0, 5, 0, 0};
  rows[1] = {1, 1, 1, 1, 1};
  dir.Write("Data/Obstacles/Scenes/12.bmp", Str(Bmp16(5, 48, rows)));
  m.ReadObstaclesFromBmp();
  EXPECT_EQ(Grid(m), (std::vector<std::string>{"00108", "01000", "10000"}));

  // A non-zero byte 58 makes the mark 0.
  rows[0] = {1, 0, 1, 0, 0};
  dir.Write("Data/Obstacles/Scenes/12.bmp", Str(Bmp16(5, 48, rows)));
  m.ReadObstaclesFromBmp();
  EXPECT_EQ(Grid(m), (std::vector<std::string>{"00008", "00000", "00000"}));

  // Missing bitmap: nothing changes.
  m.SetMapID(13);
  m.ReadObstaclesFromBmp();
  EXPECT_EQ(Grid(m), (std::vector<std::string>{"00008", "00000", "00000"}));
}

TEST(MapFile, ObstacleBitmapLargerThanTheGridIsClipped) {
  TestMap m;
  m.NewObstacles(48, 24);  // 1 row x 2 columns
  std::vector<std::vector<std::uint16_t>> rows(64, std::vector<std::uint16_t>(9, 0x1234));
  rows[0][2] = 0;
  const Bytes bmp = Bmp16(9, 64, rows);
  m.MarkObstaclesFromBmp(bmp.data(), bmp.size());
  EXPECT_EQ(Grid(m), (std::vector<std::string>{"11"}));
  // Truncated files and forged fields read nothing past the bytes given.
  for (std::size_t n = 0; n <= bmp.size(); n += 7) {
    Bytes cut(bmp.begin(), bmp.begin() + std::ptrdiff_t(n));
    m.MarkObstaclesFromBmp(cut.data(), cut.size());
  }
  Bytes forged = bmp;
  for (auto [at, v] : {std::pair{18, 0x7FFFFFFFu}, {22, 0x7FFFFFFFu}, {10, 0xFFFFFFF0u}, {28, 0xFFFFu}}) {
    Bytes f = forged;
    for (int i = 0; i < 4 && (at != 28 || i < 2); ++i) f[at + i] = std::uint8_t(v >> (8 * i));
    m.MarkObstaclesFromBmp(f.data(), f.size());
  }
  TestMap none;
  none.MarkObstaclesFromBmp(bmp.data(), bmp.size());
  EXPECT_EQ(none.IsObstacles(0), 0);
}

TEST(MapFile, ReadObstaclesFromMapRefillsTheExistingGrid) {
  TempDir dir;
  MapFile src;
  src.NewObstacles(48, 24);
  src.AddObstacles(0, 0, 2, 1, 4);
  src.SaveMap((dir / "a.map").c_str());
  TestMap m;
  ASSERT_EQ(m.OpenMap((dir / "a.map").c_str()), 1);
  m.AddObstacles(0, 0, 2, 1, 9);
  m.ReadObstaclesFromMap();
  EXPECT_EQ(Grid(m), (std::vector<std::string>{"44"}));
}

TEST(MapFile, OpensFromTheFileStore) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  MapFile src;
  src.NewObstacles(24, 24);
  src.AddObstacles(0, 0, 1, 1, 3);
  src.SaveMap("plain.map");
  const Bytes b = ReadBytes(dir / "plain.map");
  {
    dbfs_store store;
    ASSERT_EQ(dbfs_open_store(&store, "client.dbfs", 0, kDbfsCreate), 0);
    ASSERT_EQ(dbfs_write_file(&store, "data/maps/1.map", b.data(), std::uint32_t(b.size()), 0), 0);
    dbfs_close(&store);
  }
  ASSERT_EQ(zfInitGraph(), 1);
  MapFile m;
  EXPECT_EQ(m.OpenMap("data\\maps\\1.map"), 1);
  EXPECT_EQ(m.IsObstacles(0), 3);
  zfNotifyGraphShutdown();
  zfShutdownGraph();
}

}  // namespace
