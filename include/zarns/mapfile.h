// The map file: the static data of one game map that is not pictures. A
// 284-byte header (map id, size in pixels, section offsets, a path text), a
// depth table, 20-byte tree records and an obstacle grid of one 32-bit cell
// per 24 x 24 pixels. MapFile reads it through ZFile (file stores, then the
// plain file), keeps it in memory for queries and edits, and writes it back
// as a plain file. UpDiv, Align and OneTimeToAnother are small integer helpers
// exported beside it.
//
// Layout, all integers little-endian 32-bit:
//   0    "MAP\0" magic          16  tree-section offset
//   4    map id                 20  obstacle-section offset
//   8    width in pixels        24  260-byte zero-terminated path text
//   12   height in pixels       284 depth table, up to the tree section
// Depth entry: outer key, count n, then ceil(n / 24) values (none for n <= 0),
// read back as inner keys 0 (= n), 1, 2, ... The writer writes each outer key
// and then its inner values in key order without the inner keys, so a table
// round-trips when it holds key 0 = n and exactly the keys 1..ceil(n / 24).
// Tree records: five i32 values. Obstacle cells: UpDiv(height, 24) rows of
// UpDiv(width, 24) i32 cells, row 0 first.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zarns/export.h"
#include "zarns/win32_types.h"
#include "zarns/zfile.h"

ZARNS_API_BEGIN

constexpr DWORD kMapFileMagic = 0x0050414D;  // "MAP\0"
constexpr int kMapCellPixels = 24;
// Largest obstacle grid, in cells (a quarter of a gigabyte of cells).
constexpr std::int64_t kMapMaxGridCells = std::int64_t(1) << 26;

struct ZARNS_API MapFileHeader {
  DWORD magic;
  std::int32_t mapId;
  std::int32_t width;
  std::int32_t height;
  std::int32_t treeOffset;
  std::int32_t obstacleOffset;
  char path[260];

  // The magic, zero fields and an all-zero path.
  MapFileHeader();
  MapFileHeader(const MapFileHeader&) = default;
  MapFileHeader& operator=(const MapFileHeader& other);
};
static_assert(sizeof(MapFileHeader) == 284);

// Five values the library gives no meaning; records it makes have value4 = 0.
struct ZARNS_API TreeRecord {
  std::int32_t value1, value2, value3, value4, value5;
};

// Outer key -> (inner key -> value), both ordered as signed numbers.
using MapDepthTable = std::map<std::int32_t, std::map<std::int32_t, std::int32_t>>;

// 0 when b is 0; else a / b truncated toward zero, plus 1 when a % b != 0.
int UpDiv(int a, int b);
// 0 when b is 0; else b * UpDiv(a, b).
int Align(int a, int b);
// With q = a / b in floating point: (a / b truncated + 1) * b when
// |q - 0.5| > 0.00001, else (a / b truncated) * b. 0 when b is 0. Results
// that leave 32 bits wrap.
int OneTimeToAnother(int a, int b);

// One map file in memory. Not copyable: it owns its grid and tree records.
class ZARNS_API MapFile {
 public:
  MapFile();
  ~MapFile();
  MapFile(const MapFile&) = delete;
  MapFile& operator=(const MapFile&) = delete;

  // Reads the file (ZFile::Open), its header, depth table and obstacle grid;
  // trees only on ReadTrees(). Depth entries read replace those of the same
  // outer key; trees stay. 1, or 0 when the file cannot be read, is shorter
  // than its header (nothing kept), has another magic or announces a grid
  // above kMapMaxGridCells (the header keeps the bytes read and the data stays
  // loaded), or its grid cannot be allocated. Sections the file is too short
  // for are cut: a missing tail of the grid reads as 0.
  int OpenMap(const char* path);
  // The first 284 bytes of the loaded file; out is untouched when none is loaded.
  void ReadHeader(MapFileHeader& out);
  // Rebuilds the grid from the loaded file for the header's width and height
  // (no grid when either is 0 or less or the grid would pass the cap).
  void ReadObstacles();
  // Appends a record (value4 = 0) for every whole 20-byte record of the tree
  // section of the loaded file.
  void ReadTrees();
  // Reads the record at byte offset of the loaded file, stores values 1, 2, 3
  // and 5 and appends a record of them (AddTrees). 1, or 0 with nothing
  // changed when no whole record lies at offset.
  int ReadTrees(int& value1, int& value2, int& value3, int& value5, int offset);
  // Releases the loaded file.
  void Close();

  // Writes the whole map to path: depth table, trees (null entries skipped),
  // then the grid, or as many zero cells as the header's size asks when
  // there is no grid; the header's offsets and magic are then set and the
  // loaded file released. The bytes go to a temporary file that replaces
  // path, so a failed save leaves the old file and this object as they were.
  // True when the file was written; false for a null path, a map too large
  // for the format's 32-bit offsets, a shortage of memory or a failed write.
  bool SaveMap(const char* path);
  // Copies text (at most 259 characters, then cut) into the header's path.
  void SetHeaderPath(const char* text);
  void SetMapWidth(int width) { header.width = width; }
  void SetMapHeight(int height) { header.height = height; }
  void SetMapID(int id) { header.mapId = id; }

  // Sets width and height and makes a zeroed grid of UpDiv(height, 24) rows
  // by UpDiv(width, 24) columns (none when a side is 0 or less or the grid
  // would pass the cap, or memory is short; rows and columns are then 0).
  void NewObstacles(int width, int height);
  // Cell index (row * columns + column); 0 outside the grid or without one.
  int IsObstacles(int index);
  // Row y gets value from column x - count + 1 to x + count - 1; the n - 1
  // rows above it `count` cells ending at column x, the n - 1 rows below it
  // `count` cells starting at x. Cells outside the allocated grid are
  // skipped. Always 1.
  int AddObstacles(int x, int y, int count, int n, int value);
  int GetRow() const { return gridRows; }
  int GetColumn() const { return gridColumns; }

  // Appends a record with value4 = 0 (nothing when memory is short).
  void AddTrees(int value1, int value2, int value3, int value5);
  // Index outside the list or a null entry: outputs untouched / nothing set.
  void GetTree(int index, int& value1, int& value2, int& value3, int& value4, int& value5);
  void SetTree(int index, int value1, int value2, int value3, int value4, int value5);
  std::size_t GetTreeCount() const { return trees.size(); }

  void AddDepths(int outer, int inner, int value);
  // The stored value; a missing entry is created with 0.
  int GetDepths(int outer, int inner);
  // Replaces out by a copy of the table.
  void GetAllDepths(MapDepthTable& out);

  // Empties the depth table and the tree list (records released); the grid,
  // header and loaded file stay.
  void Clear();
  // Releases the grid and the tree records (the list keeps its length with
  // null entries) and empties the depth table.
  void DeleteAllMem();
  // The path of the last successful OpenMap or SaveMap; empty before.
  std::string GetFileName() const { return fileName; }

 protected:
  // Marks grid cells from the 16-bit obstacle bitmap
  // "Data\\Obstacles\\Scenes\\<map id>.bmp": every 16th stored row r belongs to
  // grid row rows - 1 - r / 16, its 16-bit word j to column j; a non-zero word
  // sets the cell to 1 (0 when byte 58 of the file is not 0). Nothing when the
  // bitmap cannot be loaded.
  void ReadObstaclesFromBmp();
  // The same over BMP file bytes in memory; reads nothing past size and
  // writes only cells of the grid.
  void MarkObstaclesFromBmp(const std::uint8_t* bmp, std::size_t size);
  // Copies the loaded file's grid cells into the existing grid.
  void ReadObstaclesFromMap();
  // OpenMap after the file is loaded into mapData.
  int ReadLoadedMap();

  ZFile mapData;
  std::string fileName;
  MapFileHeader header;
  std::int32_t* grid;
  std::int32_t gridRows;
  std::int32_t gridColumns;
  std::vector<TreeRecord*> trees;
  MapDepthTable depths;

 private:
  bool MakeGrid(int width, int height);
  void ReleaseGrid();
  void ReadDepthTable();
  void CopyGridCells();
  bool AppendTree(const TreeRecord& record);
};

ZARNS_API_END
