// The walk over a store file's pages (dbfs_pagewalk.cpp), the part of the
// store check that looks at the bytes.
#pragma once
#include <cstdint>

namespace zarns::dbfs {

// What the walk found wrong (what null: nothing) and on which page (none
// for the file as a whole).
constexpr std::uint64_t kWholeFile = ~std::uint64_t(0);
struct Finding {
  const char* what = nullptr;
  std::uint64_t page = kWholeFile;
};

// Walks the size bytes of the store file at fd: 0 and *summed (the pages
// carry checksums) when every page and every link between pages is sound,
// kDbfsErrDamaged with *found, or kDbfsErrNoMemory.
int WalkStorePages(int fd, std::uint64_t size, bool* summed, Finding* found);

}  // namespace zarns::dbfs
