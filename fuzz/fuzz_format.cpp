// The wsprintf-style formatter on arbitrary formats (texts a host may take
// from its data files): output bounded by the buffer, the returned length
// equal to a dry run, and the terminator always written.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/wsprintf.h"

namespace {

// Every argument is this text: a valid narrow string, and read as UTF-16 a
// valid wide one (its zero padding ends it).
alignas(8) char g_text[64] = "fuzz";

size_t Format(char* buf, size_t cap, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = zarns::FormatAnsi(buf, cap, format, args);
  va_end(args);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string format(reinterpret_cast<const char*>(data), size);
  // Each '%' and each '*' takes at most one argument; 40 are passed.
  int takes = 0;
  for (char ch : format) takes += ch == '%' || ch == '*';
  if (takes > 40) return 0;
  char* t = g_text;
#define ARGS8 t, t, t, t, t, t, t, t
  const size_t full = Format(nullptr, 0, format.c_str(), ARGS8, ARGS8, ARGS8, ARGS8, ARGS8);
  char out[257];
  std::memset(out, 0x7F, sizeof out);
  const size_t n = Format(out, 256, format.c_str(), ARGS8, ARGS8, ARGS8, ARGS8, ARGS8);
#undef ARGS8
  if (n != full) std::abort();
  if (out[256] != 0x7F) std::abort();  // never past the buffer
  if (std::strlen(out) > 255) std::abort();
  return 0;
}
