/*
 * Exercises the printf-style formatter FormatAnsi and the wvsprintfA entry point by way of small
 * variadic wrappers that forward a va_list, so each call reaches the formatter the way a variadic
 * caller would. Fmt formats into a 256-byte buffer and returns the text; Length passes the
 * caller's buffer and capacity and returns the reported count, which is the full length even when
 * the output is cut short. The expectations cover conversions, flags, widths, precision, pointers,
 * UTF-16 text turned into the ANSI code page, and the cap wvsprintfA puts on its output.
 */
#include "platform/wsprintf.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

std::string Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buf[256];
  zarns::FormatAnsi(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

size_t Length(size_t cap, char* buf, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = zarns::FormatAnsi(buf, cap, format, args);
  va_end(args);
  return n;
}

TEST(FormatAnsi, ConversionsFlagsWidthsAndPrecision) {
  EXPECT_EQ(Fmt("%d|%i|%u|%x|%X|%o", -5, 7, 4000000000u, 0xbeef, 0xbeef, 8), "-5|7|4000000000|beef|BEEF|10");
  EXPECT_EQ(Fmt("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 3, 3), "[   42][42   ][-0042][+3][ 3]");
  EXPECT_EQ(Fmt("[%.3d][%.0d][%#x][%#o][%#x]", 7, 0, 26, 8, 0), "[007][][0x1a][010][0]");
  EXPECT_EQ(Fmt("[%*d][%-*d][%.*s]", 4, 1, 3, 2, 2, "abcdef"), "[   1][2  ][ab]");
  EXPECT_EQ(Fmt("[%*d]", -4, 9), "[9   ]") << "a negative '*' width left-aligns";
  // %hd and %hu keep only 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(Fmt("%ld %lu %hd %hu", -9000000000L, 9000000000UL, 70000, 70000), "-9000000000 9000000000 4464 4464");
  EXPECT_EQ(Fmt("[%3c][%-3c]", 'a', 'b'), "[  a][b  ]");
  EXPECT_EQ(Fmt("%s|%.2s|%6s|%-6s|", "abc", "abc", "abc", "abc"), "abc|ab|   abc|abc   |");
  EXPECT_EQ(Fmt("%s", static_cast<const char*>(nullptr)), "(null)");
  // An unknown conversion prints its letter, and a lone % at the end prints nothing.
  EXPECT_EQ(Fmt("100%% %Z %", 1), "100% Z ");
  EXPECT_EQ(Fmt("%d %d", 0x7FFFFFFF, int(0x80000000u)), "2147483647 -2147483648");
}

TEST(FormatAnsi, PointersWideTextAndCountsThatWriteNothing) {
  EXPECT_EQ(Fmt("%p", reinterpret_cast<void*>(0xABCDEF)), "0000000000ABCDEF");
  int untouched = 77;
  // %n takes its argument but stores nothing through it.
  EXPECT_EQ(Fmt("a%nb", &untouched), "ab");
  EXPECT_EQ(untouched, 77);
  EXPECT_EQ(Fmt("%S|%C|%hs|%lc", u"wide", u'W', "narrow", u'x'), "wide|W|narrow|x");
  EXPECT_EQ(Fmt("%S", u"\u4e2d"), "\xd6\xd0") << "wide text in the ANSI code page (GBK)";
  EXPECT_EQ(Fmt("%S", u"\u0e01"), "?") << "a character the code page lacks";
  EXPECT_EQ(Fmt("%S", static_cast<const char16_t*>(nullptr)), "(null)");
}

TEST(FormatAnsi, BoundedOutputReportsTheFullLength) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // Capacity 4 holds three characters plus the terminator, while the return value is still the
  // full 8; buf[4] staying '#' shows nothing was written past the capacity.
  EXPECT_EQ(Length(4, buf, "%s", "abcdefgh"), 8u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], '#');
  EXPECT_EQ(Length(0, nullptr, "%.100d", 1), 100u);
  EXPECT_EQ(Length(0, nullptr, "%2000000000d", 1), 2000000000u) << "a huge width is counted, not written";
  char small[1024 + 16];
  std::string longText(2000, 'z');
  auto call = [&](const char* f, ...) {
    va_list args;
    va_start(args, f);
    int n = zarns::wvsprintfA(small, f, args);
    va_end(args);
    return n;
  };
  // wvsprintfA is given no capacity: the 2000-character string is cut to 1023 characters, and
  // unlike FormatAnsi it returns the written length, not the full one.
  EXPECT_EQ(call("%s", longText.c_str()), 1023);
  EXPECT_EQ(std::strlen(small), 1023u);
}

}  // namespace
