/*
 * Formats wsprintf-style text into a bounded buffer, with no floating point. ParseConversion reads
 * the flags, width, precision and size after each '%', taking '*' values from the same argument
 * list that FormatAnsi then reads values from. FormatAnsi walks the format and dispatches on the
 * type character. Every byte goes through a Sink that counts all output but stores only what fits.
 * Integers and wide strings have their own helpers, and all padded pieces end in Pad, which lays
 * out spaces, prefix, zeros and body against the width.
 */
#include "platform/wsprintf.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/codepage.h"

namespace zarns {
namespace {

// Decimal number at p, saturated so a silly width cannot overflow.
long long ReadNumber(const char*& p) {
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    // Once v reaches INT_MAX it stops growing, but the digits are still consumed, so p always ends
    // past the whole number.
    if (v < INT_MAX) v = v * 10 + (*p - '0');
    if (v > INT_MAX) v = INT_MAX;
    ++p;
  }
  return v;
}

// Output sink that counts everything and stores what fits.
struct Sink {
  char* buf;
  size_t cap;  // bytes that may hold text (the terminator excluded)
  size_t len = 0;

  // len advances by the full count even when little or nothing is stored. For example, with cap 5,
  // len 3 and count 4, two bytes are written and len becomes 7, so callers still learn the full
  // output length.
  void Put(char c, size_t count = 1) {
    if (len < cap) {
      size_t n = count < cap - len ? count : cap - len;
      std::memset(buf + len, c, n);
    }
    len += count;
  }
  void Put(const char* s, size_t n) {
    if (len < cap) std::memcpy(buf + len, s, n < cap - len ? n : cap - len);
    len += n;
  }
};

// Writes body (of n bytes, after a prefix of k bytes) padded to the width.
void Pad(Sink& out, const Conversion& conv, const char* prefix, size_t k, size_t zeros,
         const char* body, size_t n) {
  // A negative width, which can only come from '*', means left-justify with its magnitude, the
  // same as the '-' flag.
  long long width = conv.width < 0 ? -conv.width : conv.width;
  const bool left = conv.left || conv.width < 0;
  size_t total = k + zeros + n;
  size_t fill = size_t(width) > total ? size_t(width) - total : 0;
  if (!left) out.Put(' ', fill);
  out.Put(prefix, k);
  out.Put('0', zeros);
  out.Put(body, n);
  if (left) out.Put(' ', fill);
}

void FormatInteger(Sink& out, const Conversion& conv, unsigned long long magnitude, bool negative) {
  char digits[32];
  size_t n = 0;
  const unsigned base = conv.type == 'o' ? 8 : (conv.type == 'x' || conv.type == 'X') ? 16 : 10;
  const char* set = conv.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out least significant first and are reversed below. A 64-bit value needs at most
  // 22 octal digits, so 32 bytes is enough.
  for (unsigned long long v = magnitude; v; v /= base) digits[n++] = set[v % base];
  for (size_t i = 0; i < n / 2; ++i) {
    char t = digits[i];
    digits[i] = digits[n - 1 - i];
    digits[n - 1 - i] = t;
  }
  const bool precise = conv.hasPrecision && conv.precision >= 0;
  // A zero magnitude prints "0" unless an explicit precision of 0 asks for an empty body.
  if (n == 0 && !(precise && conv.precision == 0)) digits[n++] = '0';

  char prefix[3];
  size_t k = 0;
  if (negative) prefix[k++] = '-';
  else if (conv.plus && (conv.type == 'd' || conv.type == 'i')) prefix[k++] = '+';
  else if (conv.space && (conv.type == 'd' || conv.type == 'i')) prefix[k++] = ' ';
  if (conv.hashes && magnitude != 0 && base == 16) {
    prefix[k++] = '0';
    prefix[k++] = conv.type;
  }
  size_t zeros = 0;
  if (precise) {
    zeros = size_t(conv.precision) > n ? size_t(conv.precision) - n : 0;
  } else if (conv.zero && !conv.left && conv.width > 0) {
    size_t total = k + n;
    zeros = size_t(conv.width) > total ? size_t(conv.width) - total : 0;
  }
  // For octal, '#' guarantees one leading zero unless the precision already added zeros. For
  // example, %#o of 8 prints "010".
  if (conv.hashes && base == 8 && zeros == 0 && (n == 0 || digits[0] != '0')) zeros = 1;
  Pad(out, conv, prefix, k, zeros, digits, n);
}

// Text of a wide string in the ANSI code page, at most limit units read.
void FormatWide(Sink& out, const Conversion& conv, const char16_t* s) {
  size_t units = 0;
  // The precision bounds the UTF-16 units read, so the string need not be terminated within that
  // limit.
  const size_t limit = conv.hasPrecision && conv.precision >= 0 ? size_t(conv.precision) : SIZE_MAX;
  while (units < limit && s[units]) ++units;
  char small[256];
  // The first conversion targets a 256-byte stack buffer. The returned count decides whether the
  // text is padded from it in one piece.
  size_t need = Utf16ToCodePage(s, units, AnsiCodePage(), small, sizeof small);
  if (need <= sizeof small) {
    Pad(out, conv, "", 0, 0, small, need);
    return;
  }
  // Too long for the stack: emit it piecewise through a second conversion.
  long long width = conv.width < 0 ? -conv.width : conv.width;
  const bool left = conv.left || conv.width < 0;
  size_t fill = size_t(width) > need ? size_t(width) - need : 0;
  if (!left) out.Put(' ', fill);
  size_t at = 0;
  while (at < units) {
    size_t chunk = units - at > 64 ? 64 : units - at;
    // A full 64-unit chunk that ends in a high surrogate is cut by one unit, so a surrogate pair
    // never straddles two conversions.
    if (chunk == 64 && s[at + chunk - 1] >= 0xD800 && s[at + chunk - 1] < 0xDC00) --chunk;
    size_t got = Utf16ToCodePage(s + at, chunk, AnsiCodePage(), small, sizeof small);
    out.Put(small, got);
    at += chunk;
  }
  if (left) out.Put(' ', fill);
}

}  // namespace

Conversion ParseConversion(const char*& p, va_list* args) {
  Conversion conv;
  bool starWidth = false;
  for (;; ++p) {
    if (*p == '#') ++conv.hashes;
    else if (*p == '-') conv.left = true;
    else if (*p == '+') conv.plus = true;
    else if (*p == '0') conv.zero = true;
    else if (*p == ' ') conv.space = true;
    else if (*p == '*') {
      conv.width = va_arg(*args, int);
      // starWidth stops a nonzero '*' width from being replaced by digits that follow it.
      starWidth = conv.width != 0;
    } else break;
  }
  const char* digits = p;
  long long number = ReadNumber(p);
  if (!starWidth && p != digits) conv.width = number;
  if (*p == '.') {
    ++p;
    conv.hasPrecision = true;
    if (*p == '*') {
      // A negative '*' precision is kept as is. Every consumer checks precision >= 0 before using
      // it, so a negative value acts as no precision.
      conv.precision = va_arg(*args, int);
      ++p;
    } else {
      conv.precision = ReadNumber(p);
    }
  }
  // At most one size prefix is consumed. F, L and N are skipped and only h and l are recorded.
  if (*p == 'F' || *p == 'L' || *p == 'N' || *p == 'h' || *p == 'l') {
    if (*p == 'h' || *p == 'l') conv.size = *p;
    ++p;
  }
  conv.type = *p;
  // p does not step past a terminator, so the caller's format loop ends there.
  if (*p) ++p;
  return conv;
}

size_t FormatAnsi(char* buf, size_t cap, const char* format, va_list args) {
  // One byte of cap is kept for the terminator. A null buf or a cap of 0 makes a sink that stores
  // nothing.
  Sink out{buf, buf && cap ? cap - 1 : 0};
  va_list ap;
  va_copy(ap, args);
  const char* p = format ? format : "";
  while (*p) {
    if (*p != '%') {
      out.Put(*p++);
      continue;
    }
    ++p;
    Conversion conv = ParseConversion(p, &ap);
    switch (conv.type) {
      // A format that ends right after '%' yields type 0 and prints nothing.
      case 0:
        break;
      case '%':
        out.Put('%');
        break;
      case 'c':
      case 'C': {
        int v = va_arg(ap, int);
        // The character is wide for 'C' without h, or for 'c' with l. The same rule picks wide
        // strings below.
        const bool wide = (conv.type == 'C' && conv.size != 'h') || (conv.type == 'c' && conv.size == 'l');
        char bytes[8];
        size_t n = 1;
        if (wide) {
          char16_t u = char16_t(v);
          n = Utf16ToCodePage(&u, 1, AnsiCodePage(), bytes, sizeof bytes);
        } else {
          bytes[0] = char(v);
        }
        Pad(out, conv, "", 0, 0, bytes, n);
        break;
      }
      case 's':
      case 'S': {
        const bool wide = (conv.type == 'S' && conv.size != 'h') || (conv.type == 's' && conv.size == 'l');
        if (wide) {
          const char16_t* s = va_arg(ap, const char16_t*);
          FormatWide(out, conv, s ? s : u"(null)");
          break;
        }
        const char* s = va_arg(ap, const char*);
        if (!s) s = "(null)";
        size_t n = 0;
        const size_t limit = conv.hasPrecision && conv.precision >= 0 ? size_t(conv.precision) : SIZE_MAX;
        while (n < limit && s[n]) ++n;
        Pad(out, conv, "", 0, 0, s, n);
        break;
      }
      case 'd':
      case 'i': {
        long long v = conv.size == 'l' ? va_arg(ap, long) : va_arg(ap, int);
        if (conv.size == 'h') v = short(v);
        // Negating in unsigned arithmetic keeps the most negative value representable as a
        // magnitude.
        unsigned long long m = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        FormatInteger(out, conv, m, v < 0);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v = conv.size == 'l' ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
        if (conv.size == 'h') v = static_cast<unsigned short>(v);
        FormatInteger(out, conv, v, false);
        break;
      }
      case 'p': {
        auto v = reinterpret_cast<std::uintptr_t>(va_arg(ap, void*));
        // The pointer is printed as every hex digit of uintptr_t in uppercase, with no prefix.
        // Only the width affects it.
        char digits[2 * sizeof v];
        for (size_t i = 0; i < sizeof digits; ++i)
          digits[i] = "0123456789ABCDEF"[(v >> (4 * (sizeof digits - 1 - i))) & 15];
        Pad(out, conv, "", 0, 0, digits, sizeof digits);
        break;
      }
      case 'n':
        (void)va_arg(ap, void*);  // never written through
        break;
      default:
        out.Put(conv.type);  // an unknown type stands for itself
        break;
    }
  }
  va_end(ap);
  // The terminator goes right after the stored text, at most at cap - 1.
  if (buf && cap) buf[out.len < cap - 1 ? out.len : cap - 1] = '\0';
  return out.len;
}

int wvsprintfA(char* buf, const char* format, va_list args) {
  constexpr size_t kLimit = 1024;
  size_t n = FormatAnsi(buf, kLimit, format, args);
  // The result is the stored length, clamped to 1023, not the full length that FormatAnsi reports.
  return int(n < kLimit - 1 ? n : kLimit - 1);
}

void OutputDebugStringA(const char* text) {
  if (text) std::fputs(text, stderr);
}

}  // namespace zarns
