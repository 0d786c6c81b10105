// ".pak" reader: the input is written as f.pak in a private folder and read
// back through fm_unpack with fixed paths and names taken from the input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "memmgr.h"
#include "zarns/pak.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-pak-XXXXXX";
  if (!::mkdtemp(tmpl) || ::chdir(tmpl) != 0) ::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen("f.pak", "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string first;
  if (size >= 16 + 64) first.assign(reinterpret_cast<const char*>(data) + 36, strnlen(reinterpret_cast<const char*>(data) + 36, 44));
  const std::string paths[] = {"f/a", "f/a/b", "f/" + first, "f/" + first + "/a", "f\\" + first + "\\b.tga"};
  for (const auto& p : paths) {
    void* out = nullptr;
    int n = 0;
    std::int32_t flags = 0;
    if (fm_unpack(p.c_str(), &out, &n, &flags) == 1) {
      if (n > 0) static_cast<volatile unsigned char*>(out)[n - 1];
      MemFree(out);
    }
    fm_unpack(p.c_str(), nullptr, &n, &flags);
  }
  return 0;
}
