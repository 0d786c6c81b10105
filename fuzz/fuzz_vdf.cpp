// ".vdf" reader: the input is written as data.vdf in a private folder, opened
// as a pack and read through Load, Open and Read.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "files/pack_table.h"
#include "zarns/vfile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-vdf-XXXXXX";
  if (!::mkdtemp(tmpl) || ::chdir(tmpl) != 0) ::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen("data.vdf", "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (VFile::OpenDataFile("data.vdf") == 0) {
    for (const char* path : {"data/x", "data/y", "data/a/b"}) {
      VFile v;
      v.Load("%s", path);
      if (v.Open(path) == 0) {
        char buf[64];
        int got = 0;
        v.Read(buf, sizeof buf, &got);
        v.Read(buf, sizeof buf, 3, &got);
        v.Skip(-2);
        v.IsEnd();
      }
      VFile copy(v);
      copy.Close();
    }
  }
  ClosePackTable();
  return 0;
}
