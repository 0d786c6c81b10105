// Map files: reading through ZFile, the obstacle grid, trees and depth table
// in memory, the obstacle bitmap, writing, and the integer helpers.
// Every read of the loaded file is checked against its size: sections the
// file is too short for are cut, never read past.
#include "zarns/mapfile.h"

#include <cmath>
#include <cstring>
#include <new>

#include "memmgr.h"
#include "platform/file_io.h"
#include "platform/le_bytes.h"
#include "zarns/vfile.h"

namespace le = zarns::le;

namespace {

// The header is copied raw into the struct on reading, and on saving it is written field by field
// at offsets 0 to 20, followed by the path bytes at 24.
constexpr std::size_t kHeaderSize = sizeof(MapFileHeader);
// Each tree record is five little-endian i32 values. Reading skips the fourth (bytes 12 to 15) and
// stores 0 in its place; SaveMap writes all five.
constexpr std::size_t kTreeSize = 20;

// Rows and columns for a map of width x height pixels; false (0 x 0) when a
// side is 0 or less or the grid would pass the cap.
bool GridShape(int width, int height, std::int32_t* rows, std::int32_t* columns) {
  *rows = *columns = 0;
  if (width <= 0 || height <= 0) return false;
  const std::int64_t r = UpDiv(height, kMapCellPixels), c = UpDiv(width, kMapCellPixels);
  // Rows and columns are held in 64 bits, so their product cannot overflow before it is compared
  // with the cap.
  if (r * c > kMapMaxGridCells) return false;
  *rows = std::int32_t(r);
  *columns = std::int32_t(c);
  return true;
}

// The i32 at offset of data when 4 bytes lie there.
bool ReadI32(const ZFile& file, std::int64_t offset, std::int32_t* out) {
  // Adding 4 in 64 bits keeps an offset near INT64 limits from wrapping, and a negative offset is
  // refused outright.
  if (offset < 0 || offset + 4 > std::int64_t(file.GetSize())) return false;
  *out = std::int32_t(le::Load32(static_cast<const std::uint8_t*>(file.GetBuffer()) + offset));
  return true;
}

// Truncates a 64-bit result to 32 bits as two's complement.
int Wrap32(std::int64_t v) { return int(std::int32_t(std::uint32_t(std::uint64_t(v)))); }

}  // namespace

int UpDiv(int a, int b) {
  // The quotient is truncated toward zero, and any nonzero remainder of either sign adds 1. So 7/2
  // gives 4, -7/2 gives -2, and a zero divisor gives 0.
  if (b == 0) return 0;
  // In 64 bits: INT_MIN / -1 has no 32-bit answer.
  const std::int64_t q = std::int64_t(a) / b, r = std::int64_t(a) % b;
  return Wrap32(q + (r != 0 ? 1 : 0));
}

int Align(int a, int b) {
  if (b == 0) return 0;
  // Rounds through UpDiv, so Align(10, 4) is 4 * 3 = 12.
  return Wrap32(std::int64_t(b) * UpDiv(a, b));
}

int OneTimeToAnother(int a, int b) {
  if (b == 0) return 0;
  const double q = double(a) / double(b);
  const std::int64_t whole = std::int64_t(a) / b;
  // Only a quotient of exactly one half rounds down: the helper's own rule.
  return Wrap32((std::fabs(q - 0.5) > 0.00001 ? whole + 1 : whole) * b);
}

MapFileHeader::MapFileHeader()
    : magic(kMapFileMagic), mapId(0), width(0), height(0), treeOffset(0), obstacleOffset(0), path{} {}

MapFileHeader& MapFileHeader::operator=(const MapFileHeader& other) {
  // Self-assignment is skipped because memcpy onto the same bytes is not allowed.
  if (this != &other) std::memcpy(static_cast<void*>(this), &other, sizeof(MapFileHeader));
  return *this;
}

MapFile::MapFile() : grid(nullptr), gridRows(0), gridColumns(0) {}

MapFile::~MapFile() {
  // Frees the grid and every tree record first, then Close releases the loaded bytes.
  DeleteAllMem();
  Close();
}

// Only the loaded file is released; the grid, trees and depths stay.
void MapFile::Close() { mapData.Close(); }

// ---- Reading ----

int MapFile::OpenMap(const char* path) {
  Close();
  if (!path || !mapData.Open(path)) return 0;
  // fileName changes only when the map was read; the earlier Close means a failed open keeps no
  // old bytes.
  const int ok = ReadLoadedMap();
  if (ok) fileName = path;
  return ok;
}

int MapFile::ReadLoadedMap() {
  // A file shorter than the header is closed at once. A wrong magic returns 0 but leaves the bytes
  // loaded.
  if (mapData.GetSize() < kHeaderSize) {
    mapData.Close();
    return 0;
  }
  std::memcpy(static_cast<void*>(&header), mapData.GetBuffer(), kHeaderSize);
  if (header.magic != kMapFileMagic) return 0;
  std::int32_t rows, columns;
  const bool hasGrid = GridShape(header.width, header.height, &rows, &columns);
  // A map with a side of 0 or less has no grid and is still accepted. Only a grid above the cap is
  // refused.
  if (!hasGrid && header.width > 0 && header.height > 0) return 0;  // above the cap
  ReadDepthTable();
  ReadObstacles();
  // The grid is missing here only when its allocation failed. Trees are not read by this call.
  return (hasGrid && !grid) ? 0 : 1;
}

void MapFile::ReadHeader(MapFileHeader& out) {
  // Copies the stored header without checking its magic; out stays untouched when the file is too
  // short.
  if (mapData.GetSize() < kHeaderSize) return;
  std::memcpy(static_cast<void*>(&out), mapData.GetBuffer(), kHeaderSize);
}

void MapFile::ReadDepthTable() {
  const std::int64_t end = header.treeOffset;  // compared as a signed number
  std::int64_t at = std::int64_t(kHeaderSize);
  while (at < end) {
    std::int32_t outer, count;
    if (!ReadI32(mapData, at, &outer) || !ReadI32(mapData, at + 4, &count)) return;
    at += 8;
    std::map<std::int32_t, std::int32_t> inner;
    inner[0] = count;
    // Example: count 50 stores (50+23)/24 = 3 values under keys 1 to 3, with the count itself
    // under key 0.
    const std::int64_t values = count > 0 ? (std::int64_t(count) + 23) / 24 : 0;
    for (std::int64_t k = 1; k <= values && at < end; ++k) {
      std::int32_t v;
      if (!ReadI32(mapData, at, &v)) break;
      at += 4;
      inner[std::int32_t(k)] = v;
    }
    // A repeated outer key replaces the earlier entry. Reading stops at treeOffset, or at the
    // first i32 not wholly in the file.
    depths[outer] = std::move(inner);
  }
}

void MapFile::ReadObstacles() {
  // The old grid goes first, so a failed MakeGrid leaves no grid at all.
  ReleaseGrid();
  if (!MakeGrid(header.width, header.height)) return;
  CopyGridCells();
}

void MapFile::ReadObstaclesFromMap() {
  // Recopies into the existing grid without zeroing it first.
  if (grid) CopyGridCells();
}

// Copies the cells the file holds at obstacleOffset; the rest keep their value.
void MapFile::CopyGridCells() {
  const std::int64_t cells = std::int64_t(gridRows) * gridColumns;
  const std::int64_t at = header.obstacleOffset, size = mapData.GetSize();
  if (at < 0 || at >= size) return;
  // Only whole 4-byte words count: with size 1000 and offset 990, n is 2.
  std::int64_t n = (size - at) / 4;
  if (n > cells) n = cells;
  const auto* src = static_cast<const std::uint8_t*>(mapData.GetBuffer()) + at;
  for (std::int64_t i = 0; i < n; ++i) grid[i] = std::int32_t(le::Load32(src + 4 * i));
}

void MapFile::ReadTrees() {
  // The offsets compare as unsigned numbers, as stored.
  const std::uint64_t end = std::uint32_t(header.obstacleOffset), size = mapData.GetSize();
  // Cast through uint32, a negative stored offset becomes huge and reads nothing. Records are
  // appended to the trees already held.
  for (std::uint64_t at = std::uint32_t(header.treeOffset); at < end && at + kTreeSize <= size;
       at += kTreeSize) {
    const auto* p = static_cast<const std::uint8_t*>(mapData.GetBuffer()) + at;
    TreeRecord r{std::int32_t(le::Load32(p)), std::int32_t(le::Load32(p + 4)),
                 std::int32_t(le::Load32(p + 8)), 0, std::int32_t(le::Load32(p + 16))};
    // An allocation failure stops the walk; records appended before it stay.
    if (!AppendTree(r)) return;
  }
}

int MapFile::ReadTrees(int& value1, int& value2, int& value3, int& value5, int offset) {
  // The outputs change only when a whole record lies at offset. The fourth value is neither read
  // nor returned.
  if (offset < 0 || std::uint64_t(offset) + kTreeSize > mapData.GetSize()) return 0;
  const auto* p = static_cast<const std::uint8_t*>(mapData.GetBuffer()) + offset;
  value1 = std::int32_t(le::Load32(p));
  value2 = std::int32_t(le::Load32(p + 4));
  value3 = std::int32_t(le::Load32(p + 8));
  value5 = std::int32_t(le::Load32(p + 16));
  AddTrees(value1, value2, value3, value5);
  return 1;
}

// ---- Obstacle bitmap ----

void MapFile::ReadObstaclesFromBmp() {
  VFile file;
  // A nonzero result from Load leaves the grid as it was.
  if (file.Load("Data\\Obstacles\\Scenes\\%d.bmp", header.mapId) != 0) return;
  MarkObstaclesFromBmp(static_cast<const std::uint8_t*>(file.GetPtr()), file.GetSize());
}

void MapFile::MarkObstaclesFromBmp(const std::uint8_t* bmp, std::size_t size) {
  // Byte 58 is read for the mark, so anything shorter is refused.
  if (!bmp || !grid || size < 59) return;
  const std::int64_t bits = le::Load16(bmp + 28);
  const std::int64_t width = std::int32_t(le::Load32(bmp + 18));
  const std::int64_t height = std::int32_t(le::Load32(bmp + 22));
  const std::int64_t pixels = le::Load32(bmp + 10);
  // Rows are padded to 4 bytes: 8 bits at width 101 gives (808+31)/32*4 = 104.
  const std::int64_t stride = (bits * width + 31) / 32 * 4;
  if (stride <= 0) return;
  // A nonzero pixel word sets its cell to 1 when byte 58 is 0, else to 0.
  const std::int32_t mark = bmp[58] == 0 ? 1 : 0;
  const std::int64_t words = (stride + 1) / 2;  // j while 2j < stride
  const std::int64_t end = std::int64_t(size);
  if (pixels >= end) return;
  // This is the last row whose first byte lies in the file: size 1000, pixels 54 and stride 104
  // give 9.
  const std::int64_t lastRowInFile = (end - pixels - 1) / stride;  // no product can overflow
  // Every 16th pixel row is sampled, and the rows run bottom-up onto the grid. A negative height
  // runs no rows.
  for (std::int64_t r = 0; r < height && r <= lastRowInFile; r += 16) {
    const std::int64_t gridRow = gridRows - 1 - r / 16;
    if (gridRow < 0) break;  // taller than the grid
    const std::int64_t rowAt = pixels + r * stride;
    std::int32_t* cells = grid + gridRow * gridColumns;
    for (std::int64_t j = 0; j < words && j < gridColumns; ++j) {
      const std::int64_t at = rowAt + 2 * j;
      if (at + 2 > end) break;
      // Word j of the row (bytes 2j and 2j+1) decides column j.
      if (le::Load16(bmp + at) != 0) cells[j] = mark;
    }
  }
}

// ---- Writing ----

bool MapFile::SaveMap(const char* path) {
  if (!path) return false;
  std::int64_t cells = std::int64_t(gridRows) * gridColumns;
  if (!grid) {
    std::int32_t rows, columns;
    GridShape(header.width, header.height, &rows, &columns);
    // Without a grid, the cells are sized from the header and written as zeros.
    if ((header.width > 0 && header.height > 0) && rows == 0) return false;  // above the cap
    cells = std::int64_t(rows) * columns;
  }
  std::int64_t depthBytes = 0, treeBytes = 0;
  // Each depth entry is its outer key plus every inner value, key 0 (the count) included.
  for (const auto& [outer, inner] : depths) depthBytes += 4 + 4 * std::int64_t(inner.size());
  for (const TreeRecord* t : trees)
    if (t) treeBytes += kTreeSize;
  const std::int64_t total = std::int64_t(kHeaderSize) + depthBytes + treeBytes + 4 * cells;
  // The file is refused above INT32_MAX bytes because both offsets are stored as i32.
  if (total > INT32_MAX) return false;  // the offsets are 32-bit

  auto* out = static_cast<std::uint8_t*>(MemAllocate(std::size_t(total)));
  if (!out) return false;
  // The header bytes are filled last, once both offsets are known.
  std::uint8_t* p = out + kHeaderSize;
  auto put = [&p](std::int32_t v) {
    le::Store32(p, std::uint32_t(v));
    p += 4;
  };
  for (const auto& [outer, inner] : depths) {
    put(outer);
    for (const auto& [key, value] : inner) put(value);
  }
  const std::int32_t treeOffset = std::int32_t(p - out);
  for (const TreeRecord* t : trees) {
    if (!t) continue;
    put(t->value1), put(t->value2), put(t->value3), put(t->value4), put(t->value5);
  }
  const std::int32_t obstacleOffset = std::int32_t(p - out);
  for (std::int64_t i = 0; i < cells; ++i) put(grid ? grid[i] : 0);

  MapFileHeader h = header;
  h.magic = kMapFileMagic;
  h.treeOffset = treeOffset;
  h.obstacleOffset = obstacleOffset;
  le::Store32(out, h.magic);
  le::Store32(out + 4, std::uint32_t(h.mapId));
  le::Store32(out + 8, std::uint32_t(h.width));
  le::Store32(out + 12, std::uint32_t(h.height));
  le::Store32(out + 16, std::uint32_t(h.treeOffset));
  le::Store32(out + 20, std::uint32_t(h.obstacleOffset));
  // The path bytes are copied as they stand, including any bytes after its terminator.
  std::memcpy(out + 24, h.path, sizeof(h.path));

  const bool saved = zarns::fio::ReplaceFileContents(path, out, std::size_t(total));
  MemFree(out);
  if (!saved) return false;
  // header and fileName change only after the file was replaced. The loaded bytes no longer match
  // the new file, so they are released.
  header = h;
  fileName = path;
  mapData.Close();
  return true;
}

void MapFile::SetHeaderPath(const char* text) {
  std::memset(header.path, 0, sizeof(header.path));
  if (!text) return;
  // The memset zeroes the last byte, and copying at most size-1 bytes keeps it zero, so the path
  // is always terminated.
  std::strncpy(header.path, text, sizeof(header.path) - 1);
}

// ---- Obstacles ----

bool MapFile::MakeGrid(int width, int height) {
  if (!GridShape(width, height, &gridRows, &gridColumns)) return false;
  const std::size_t cells = std::size_t(gridRows) * std::size_t(gridColumns);
  grid = static_cast<std::int32_t*>(MemAllocate(cells * sizeof(std::int32_t)));
  if (!grid) {
    // Resetting the shape keeps IsObstacles and AddObstacles from indexing a null grid.
    gridRows = gridColumns = 0;
    return false;
  }
  std::memset(grid, 0, cells * sizeof(std::int32_t));
  return true;
}

void MapFile::ReleaseGrid() {
  MemFree(grid);
  grid = nullptr;
}

void MapFile::NewObstacles(int width, int height) {
  ReleaseGrid();
  header.width = width;
  header.height = height;
  // A failed MakeGrid leaves no grid, while the header keeps the new size.
  MakeGrid(width, height);
}

int MapFile::IsObstacles(int index) {
  // Cells are stored row by row, so the index is row * columns + column.
  if (!grid || index < 0 || std::int64_t(index) >= std::int64_t(gridRows) * gridColumns) return 0;
  return grid[index];
}

int MapFile::AddObstacles(int x, int y, int count, int n, int value) {
  if (!grid || count <= 0 || n <= 0) return 1;
  const std::int64_t rows = gridRows, columns = gridColumns;
  // Sets columns [from, to] of row, clipped to the grid.
  auto span = [&](std::int64_t row, std::int64_t from, std::int64_t to) {
    if (row < 0 || row >= rows) return;
    if (from < 0) from = 0;
    if (to >= columns) to = columns - 1;
    for (std::int64_t c = from; c <= to; ++c) grid[row * columns + c] = value;
  };
  // Only the i for which y - i or y + i is a row of the grid.
  const std::int64_t X = x, Y = y, N = n, C = count;
  // Loops start at the first i that puts a row inside the grid, so a far-off y costs no empty
  // steps.
  const std::int64_t upFirst = Y - rows + 1 > 0 ? Y - rows + 1 : 0;
  for (std::int64_t i = upFirst; i < N && Y - i >= 0; ++i) span(Y - i, X - C + 1, X);
  const std::int64_t downFirst = -Y > 0 ? -Y : 0;
  // Row y-i takes count cells ending at x, and row y+i takes count cells starting at x. With x=5,
  // y=3, count=3 and n=2, row 3 gets columns 3 to 7, row 2 gets 3 to 5, and row 4 gets 5 to 7.
  for (std::int64_t i = downFirst; i < N && Y + i < rows; ++i) span(Y + i, X, X + C - 1);
  return 1;
}

// ---- Trees ----

bool MapFile::AppendTree(const TreeRecord& record) {
  auto* t = static_cast<TreeRecord*>(MemAllocate(sizeof(TreeRecord)));
  if (!t) return false;
  *t = record;
  try {
    trees.push_back(t);
  } catch (const std::bad_alloc&) {
    // A record that could not be filed is freed here, so trees owns every record it holds.
    MemFree(t);
    return false;
  }
  return true;
}

void MapFile::AddTrees(int value1, int value2, int value3, int value5) {
  // The fourth value is always 0. A failed append is not reported.
  AppendTree(TreeRecord{value1, value2, value3, 0, value5});
}

void MapFile::GetTree(int index, int& value1, int& value2, int& value3, int& value4, int& value5) {
  // The outputs stay untouched for a bad index or a freed entry.
  if (index < 0 || std::size_t(index) >= trees.size() || !trees[index]) return;
  const TreeRecord& t = *trees[index];
  value1 = t.value1, value2 = t.value2, value3 = t.value3, value4 = t.value4, value5 = t.value5;
}

void MapFile::SetTree(int index, int value1, int value2, int value3, int value4, int value5) {
  if (index < 0 || std::size_t(index) >= trees.size() || !trees[index]) return;
  *trees[index] = TreeRecord{value1, value2, value3, value4, value5};
}

// ---- Depths ----

void MapFile::AddDepths(int outer, int inner, int value) { depths[outer][inner] = value; }

// operator[] inserts a 0 entry for a missing key, so each lookup can grow the table that SaveMap
// writes.
int MapFile::GetDepths(int outer, int inner) { return depths[outer][inner]; }

void MapFile::GetAllDepths(MapDepthTable& out) {
  // Copying the table onto itself is skipped.
  if (&out != &depths) out = depths;
}

// ---- Clearing ----

void MapFile::Clear() {
  // Trees and depths go, while the grid stays.
  depths.clear();
  for (TreeRecord* t : trees) MemFree(t);
  trees.clear();
}

void MapFile::DeleteAllMem() {
  ReleaseGrid();
  // The entries are nulled but left in the vector, so its size holds. GetTree, SetTree and SaveMap
  // skip them.
  for (TreeRecord*& t : trees) {
    MemFree(t);
    t = nullptr;
  }
  depths.clear();
}
