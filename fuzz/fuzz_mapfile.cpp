// Map files: any bytes either open (with a grid of the size the header asks,
// sections cut where the data ends) or are refused, and the same bytes read as
// an obstacle bitmap only ever mark cells of the grid. Trees, depths and
// obstacle edits then run on whatever was read.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "platform/le_bytes.h"
#include "zarns/mapfile.h"

using zarns::fuzz::Check;

namespace {

class FuzzMap : public MapFile {
 public:
  // OpenMap over bytes already in memory.
  int Feed(const std::uint8_t* data, std::size_t size) {
    Close();
    if (!mapData.Create(size)) return 0;
    if (size) std::memcpy(mapData.GetBuffer(), data, size);
    return ReadLoadedMap();
  }
  using MapFile::MarkObstaclesFromBmp;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Grids past a million cells only cost time (the cap itself is 2^26).
  if (size >= 16) {
    const std::int64_t w = std::int32_t(zarns::le::Load32(data + 8));
    const std::int64_t h = std::int32_t(zarns::le::Load32(data + 12));
    if (w > 0 && h > 0 && UpDiv(int(w), 24) * std::int64_t(UpDiv(int(h), 24)) > (1 << 20)) return 0;
  }
  FuzzMap m;
  const int ok = m.Feed(data, size);
  const std::int64_t cells = std::int64_t(m.GetRow()) * m.GetColumn();
  Check(cells >= 0 && cells <= kMapMaxGridCells);
  if (!ok) Check(cells == 0 || size >= 284);
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < cells; ++i) sum += m.IsObstacles(int(i));
  Check(m.IsObstacles(int(cells)) == 0 && m.IsObstacles(-1) == 0);

  m.ReadTrees();
  int a = 0, b = 0, c = 0, d = 0;
  m.ReadTrees(a, b, c, d, size >= 4 ? int(zarns::le::Load32(data)) : 0);
  m.ReadTrees(a, b, c, d, int(size / 2));
  MapDepthTable depths;
  m.GetAllDepths(depths);
  for (const auto& [outer, inner] : depths) sum += outer + std::int64_t(inner.size());

  m.MarkObstaclesFromBmp(data, size);
  if (size >= 8) {
    const auto x = std::int32_t(zarns::le::Load32(data + size - 8));
    const auto y = std::int32_t(zarns::le::Load32(data + size - 4));
    m.AddObstacles(x % 4096, y % 4096, (x >> 12) % 64, (y >> 12) % 64, 1);
  }
  (void)sum;
  return 0;
}
