// Splitting ANSI text into character codes, as the glyph cache reads it.
#pragma once

namespace zarns {

// The code at p: a byte above 0x80 followed by a non-zero byte is one
// double-byte code (lead x 256 + trail); any other byte, 0x80 included, is a
// code by itself. Returns the bytes taken: 0 at the terminator, and at a
// lone lead byte before it, which ends the text.
inline int NextTextCode(const char* p, unsigned* code) {
  const unsigned char b = static_cast<unsigned char>(p[0]);
  if (b == 0) return 0;
  if (b > 0x80) {
    const unsigned char t = static_cast<unsigned char>(p[1]);
    if (t == 0) return 0;
    *code = b * 256u + t;
    return 2;
  }
  *code = b;
  return 1;
}

}  // namespace zarns
