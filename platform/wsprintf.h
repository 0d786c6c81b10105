// The USER formatter behind VString::Format: wsprintf's conversion set
// (c C d i o u x X p s S n, flags '-' '+' ' ' '0' '#', width and precision
// with '*', size prefixes h l and the ignored F L N), bounded, with no
// floating point. '%n' consumes its pointer and writes nothing.
#pragma once
#include <cstdarg>
#include <cstddef>

#include "zarns/win32_types.h"

namespace zarns {

// One parsed conversion after '%' (the text between '%' and the type).
struct Conversion {
  bool left = false;      // '-'
  bool plus = false;      // '+'
  bool space = false;     // ' '
  bool zero = false;      // '0'
  int hashes = 0;         // number of '#'
  long long width = 0;    // 0 when none
  long long precision = 0;
  bool hasPrecision = false;
  char size = 0;          // 'h', 'l' or 0 (F, L and N are passed over)
  char type = 0;          // the type character; 0 when the format ended inside
};

// Parses the conversion that starts right after a '%' at *p, taking '*'
// values from args, and leaves *p after the type character (or at the
// terminator). Both the length estimate and the formatter walk with this.
Conversion ParseConversion(const char*& p, va_list* args);

// Formats into buf (at most cap - 1 bytes and a terminator; nothing when cap
// is 0 or buf is null) and returns the full length of the output, which may
// exceed what was written: call once with cap 0 to size the buffer.
size_t FormatAnsi(char* buf, size_t cap, const char* format, va_list args);

// The Windows-shaped form: output limited to 1024 bytes with its terminator.
int wvsprintfA(char* buf, const char* format, va_list args);

// The debugger output: written to standard error.
void OutputDebugStringA(const char* text);

}  // namespace zarns
