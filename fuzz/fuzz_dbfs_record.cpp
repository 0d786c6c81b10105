// File-store records: every input becomes the record of a file key and of a
// directory key of a scratch store, which is then read whole and by range,
// listed, viewed and stat'ed. Whatever the header claims, the reader must
// answer with a code and never read or write out of bounds.
#include <db.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zarns/dbfs.h"

namespace {

// Headers may claim up to 2 GiB; blocks above 16 MiB are refused (the
// reader's out-of-memory paths) to keep every run quick.
void* CappedMalloc(std::size_t n) { return n > (16u << 20) ? nullptr : std::malloc(n); }
void* CappedRealloc(void* p, std::size_t n) { return n > (16u << 20) ? nullptr : std::realloc(p, n); }

// The store keeps its files in the working directory, so it is opened from a
// scratch folder and the fuzzer's own folder is given back at once: libFuzzer
// still reads relative corpus paths and writes crash files after the first run.
struct Scratch {
  dbfs_store store;
  bool ok = false;
  char dir[32] = "/tmp/zarns-fuzz-dbfs-XXXXXX";
  Scratch() {
    char* const home = ::getcwd(nullptr, 0);
    if (home && ::mkdtemp(dir) && ::chdir(dir) == 0) {
      dbfs_set_allocator(&CappedMalloc, &CappedRealloc, &std::free);
      ok = dbfs_open_store(&store, "fuzz.dbfs", kDbfsFormatNoCase, kDbfsCreate) == 0;
    }
    if (home && ::chdir(home) != 0) ok = false;
    std::free(home);
  }
  ~Scratch() {
    if (ok) dbfs_close(&store);
    // Region files are removed by the close; the store file and the folder are ours.
    const std::string d(dir);
    ::unlink((d + "/fuzz.dbfs").c_str());
    for (int i = 1; i <= 5; ++i) ::unlink((d + "/__db.00" + std::to_string(i)).c_str());
    ::rmdir(dir);
  }
};

void Put(dbfs_store* s, const char* key, const std::uint8_t* data, std::size_t size) {
  DBT k, d;
  std::memset(&k, 0, sizeof k);
  std::memset(&d, 0, sizeof d);
  k.data = const_cast<char*>(key);
  k.size = std::uint32_t(std::strlen(key));
  d.data = const_cast<std::uint8_t*>(data);
  d.size = std::uint32_t(size);
  s->file->put(s->file, nullptr, &k, &d, 0);
}

int Count(void* arg, const char*, const dbfs_record_header*) {
  ++*static_cast<int*>(arg);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  if (!scratch.ok || size > (1u << 20)) return 0;
  dbfs_store* s = &scratch.store;
  Put(s, "/f", data, size);
  Put(s, "/d/", data, size);
  Put(s, "/d/x", data, size);

  void* out = nullptr;
  std::uint32_t n = 0;
  if (dbfs_read_file(s, "/f", &out, &n) == 0) {
    // One zero byte follows the data.
    if (static_cast<const char*>(out)[n] != 0) std::abort();
    dbfs_free(s, out);
  }
  std::uint32_t want = size > 0 ? data[0] * 97u : 0u;
  out = nullptr;
  if (dbfs_read_range(s, "/F", &out, &want, size > 1 ? data[1] : 0) == 0) {
    if (out) std::memset(out, 0, want);
    dbfs_free(s, out);
  }
  int entries = 0;
  dbfs_list_dir(s, "/", &Count, &entries);
  dbfs_list_dir(s, "/D", &Count, &entries);
  dbfs_stat_info st;
  dbfs_stat(s, "/d", &st);
  return 0;
}
