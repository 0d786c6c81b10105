// N starts of an unchanged small store, or N small writer sessions on it
// (open, one 100-byte write, close), for callgrind's instruction counts: the
// counted loop is a function of its own, so the set-up (the store made, one
// start or session first, so that the counted ones find the store as the
// previous one left it) and the process's own start stay out of the count.
// Public calls only, so the same file builds against earlier versions of
// the library and the counts can be compared.
//
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null
//     --toggle-collect=zarns_counted_starts build-rel/bench/zarns_store_counts starts 50
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null
//     --toggle-collect=zarns_counted_sessions build-rel/bench/zarns_store_counts sessions 20
//
// (each one command line).
//
// The count is callgrind's "Collected" line. The copy and syncs of a
// session cost the kernel's time, which callgrind does not count.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "zarns/dbfs.h"
#include "zarns/lifecycle.h"

extern "C" {

// (noinline: callgrind starts and stops counting at these functions.)
__attribute__((noinline)) int zarns_counted_starts(int n) {
  for (int i = 0; i < n; ++i) {
    if (zfInitGraph() != 1) return -1;
    zfShutdownGraph();
  }
  return 0;
}

__attribute__((noinline)) int zarns_counted_sessions(int n, int first) {
  static const std::string bytes(100, 'x');
  for (int i = first; i < first + n; ++i) {
    dbfs_store s;
    if (dbfs_open_store(&s, "client.dbfs", 0, 0) != 0) return -1;
    const std::string path = "data/new/f" + std::to_string(i) + ".txt";
    dbfs_write_file(&s, path.c_str(), bytes.data(), std::uint32_t(bytes.size()), 0);
    if (dbfs_close(&s) != 0) return -1;
  }
  return 0;
}
}

int main(int argc, char** argv) {
  const bool starts = argc == 3 && std::strcmp(argv[1], "starts") == 0;
  const bool sessions = argc == 3 && std::strcmp(argv[1], "sessions") == 0;
  const int n = argc == 3 ? std::atoi(argv[2]) : 0;
  if ((!starts && !sessions) || n <= 0) {
    std::fprintf(stderr, "usage: %s starts|sessions N\n", argv[0]);
    return 2;
  }
  char tmpl[] = "/var/tmp/zarns-counts-XXXXXX";
  if (!::mkdtemp(tmpl) || ::chdir(tmpl) != 0) return 1;
  // A small store: 16 files of 100 bytes to 4 KB, made by a writer's close
  // (which stamps it as checked).
  {
    dbfs_store s;
    if (dbfs_open_store(&s, "client.dbfs", kDbfsFormatPack, kDbfsCreate) != 0) return 1;
    for (int i = 0; i < 16; ++i) {
      const std::string body(std::size_t(100 + i * 250), char('a' + i));
      const std::string path = "data/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
      if (dbfs_write_file(&s, path.c_str(), body.data(), std::uint32_t(body.size()), 0) != 0) return 1;
    }
    if (dbfs_close(&s) != 0) return 1;
  }
  int rc;
  if (starts) {
    rc = zarns_counted_starts(1) == 0 && zarns_counted_starts(n) == 0 ? 0 : 1;
  } else {
    rc = zarns_counted_sessions(1, 0) == 0 && zarns_counted_sessions(n, 1) == 0 ? 0 : 1;
  }
  std::printf("%d %s: %s\n", n, starts ? "starts" : "writer sessions", rc == 0 ? "done" : "FAILED");
  if (::chdir("/") != 0) rc = 1;
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
