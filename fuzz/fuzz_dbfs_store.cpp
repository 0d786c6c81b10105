// Whole store files: every input is written as a store file and opened
// read-only, which checks it first (the walk over its pages and their links,
// and for a store without checksums Berkeley DB's verifier); a file the check
// passes has every entry below the root listed and read. Whatever the file
// holds, the check and the reads must end with a code, never read or write
// out of bounds, and never loop. A store whose
// header says its pages carry checksums gets them made right before it is
// written, so that mutations reach past the checksums to the links between
// pages.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/dailylog_internal.h"
#include "files/dbfs_pages.h"
#include "files/dbfs_verify.h"
#include "platform/le_bytes.h"
#include "zarns/dbfs.h"

namespace {

void* CappedMalloc(std::size_t n) { return n > (16u << 20) ? nullptr : std::malloc(n); }
void* CappedRealloc(void* p, std::size_t n) { return n > (16u << 20) ? nullptr : std::realloc(p, n); }

// The store keeps its files in the working directory: each input is handled
// in a scratch folder and the fuzzer's own folder given back after it.
struct Scratch {
  char dir[32] = "/tmp/zarns-fuzz-store-XXXXXX";
  bool ok = false;
  Scratch() {
    ok = ::mkdtemp(dir) != nullptr;
    dbfs_set_allocator(&CappedMalloc, &CappedRealloc, &std::free);
    zarns::SetLogExecutableDir("");  // refusals are not logged here
    zarns::dbfs::SetStampMarginForTest(INT64_MAX);  // every input is walked
  }
  ~Scratch() {
    const std::string d(dir);
    ::unlink((d + "/fuzz.dbfs").c_str());
    ::rmdir(dir);
  }
};

struct Walk {
  dbfs_store* store;
  int budget;  // entries left to visit: a listing that names itself ends too
};

int Visit(void* arg, const char* name, const dbfs_record_header* header) {
  auto* walk = static_cast<Walk*>(arg);
  if (--walk->budget < 0) return -1;
  if (header->flags & kDbfsFile) {
    void* data = nullptr;
    std::uint32_t size = 0;
    if (dbfs_read_file(walk->store, name, &data, &size) == 0) dbfs_free(walk->store, data);
    std::uint32_t length = 64;
    data = nullptr;
    if (dbfs_read_range(walk->store, name, &data, &length, 3) == 0) dbfs_free(walk->store, data);
  } else if (header->flags & kDbfsDirectory) {
    dbfs_list_dir(walk->store, name, &Visit, walk);
  }
  return 0;
}

// Makes every page's checksum right when the meta page says the pages carry
// them, for the page size the meta page gives.
void FixChecksums(std::vector<std::uint8_t>& file) {
  namespace pages = zarns::dbfs::pages;
  if (file.size() < pages::meta::kSize || !(pages::meta::MetaFlags::Get(file.data()) & pages::meta::kSummed)) return;
  const std::uint32_t pageSize = pages::meta::PageSize::Get(file.data());
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return;
  for (std::size_t at = 0; at + pageSize <= file.size(); at += pageSize) {
    std::uint8_t* p = file.data() + at;
    const std::uint8_t type = pages::header::Type::Get(p);
    const bool meta = type == pages::kHashMeta || type == pages::kBtreeMeta;
    const std::uint32_t length = meta ? pages::meta::kSize : pageSize;
    const std::uint32_t sumAt = meta ? pages::meta::Sum::at : pages::header::Sum::at;
    zarns::le::Store32(p + sumAt, zarns::dbfs::PageSum(p, length, sumAt));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  if (!scratch.ok || size > (1u << 20)) return 0;
  char* const home = ::getcwd(nullptr, 0);
  if (!home || ::chdir(scratch.dir) != 0) {
    std::free(home);
    return 0;
  }
  std::vector<std::uint8_t> file(data, data + size);
  FixChecksums(file);
  if (FILE* f = std::fopen("fuzz.dbfs", "wb")) {
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    if (std::fclose(f) == 0 && written) {
      dbfs_store s;
      if (dbfs_open_store(&s, "fuzz.dbfs", 0, kDbfsReadOnly) == 0) {
        Walk walk{&s, 200};
        dbfs_list_dir(&s, "/", &Visit, &walk);
        dbfs_close(&s);
      }
    }
  }
  if (::chdir(home) != 0) std::abort();
  std::free(home);
  return 0;
}
