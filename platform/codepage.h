// Conversions between the ANSI code pages the library's text is written in
// and Unicode, through iconv.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zarns {

// The system ANSI code page: 936 (GBK) unless a test changes it.
int AnsiCodePage();
void SetAnsiCodePage(int codePage);

// The code page of a font charset (GB2312 936, SHIFTJIS 932, HANGUL 949,
// CHINESEBIG5 950, ANSI 1252, anything else the ANSI code page).
int CodePageOfCharset(int charset);

// One character code (a byte, or lead * 256 + trail) of the code page as a
// Unicode scalar; false when the code page has no such character.
bool CodeToUnicode(unsigned code, int codePage, char32_t* out);

// Converts n bytes of code-page text to UTF-8 into out (cap bytes, always
// terminated when cap > 0); false when the text cannot be converted or does
// not fit.
bool CodePageToUtf8(const char* text, size_t n, int codePage, char* out, size_t cap);

// Converts n UTF-16 units to the code page into out (cap bytes, not
// terminated); characters the code page lacks become '?'. Returns the number
// of bytes the whole conversion needs, which may exceed cap.
size_t Utf16ToCodePage(const char16_t* text, size_t n, int codePage, char* out, size_t cap);

}  // namespace zarns
