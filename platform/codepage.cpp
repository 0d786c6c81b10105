/*
 * Converts between numbered code pages and Unicode through iconv, naming each page "CP" plus its
 * number. CodeToUnicode keeps one lookup descriptor under a mutex and reopens it only when the
 * code page changes, while the two text conversions open a fresh Converter for each call.
 * Characters Utf16ToCodePage cannot convert become '?', and its count of needed bytes lets callers
 * size a buffer.
 */
#include "platform/codepage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zarns {
namespace {

// SetAnsiCodePage maps zero or negative values back to this default.
std::atomic<int> g_ansiCodePage{936};

// An iconv descriptor for one conversion, closed on scope exit.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure as (iconv_t)-1, so the destructor closes only a real descriptor.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// For example 936 gives "CP936".
void CodePageName(int codePage, char* name, size_t cap) {
  std::snprintf(name, cap, "CP%d", codePage);
}

}  // namespace

int AnsiCodePage() { return g_ansiCodePage.load(); }
void SetAnsiCodePage(int codePage) { g_ansiCodePage.store(codePage > 0 ? codePage : 936); }

int CodePageOfCharset(int charset) {
  switch (charset) {
    case 0: return 1252;    // ANSI_CHARSET
    case 128: return 932;   // SHIFTJIS_CHARSET
    case 129: return 949;   // HANGUL_CHARSET
    case 134: return 936;   // GB2312_CHARSET
    case 136: return 950;   // CHINESEBIG5_CHARSET
    default: return AnsiCodePage();
  }
}

// One descriptor per code page for code lookups, kept for the process
// (glyph misses convert one character at a time).
namespace {
std::mutex g_lookupLock;
int g_lookupPage = 0;
iconv_t g_lookup = reinterpret_cast<iconv_t>(-1);
}  // namespace

bool CodeToUnicode(unsigned code, int codePage, char32_t* out) {
  char bytes[3];
  size_t n = 0;
  // Bytes are laid out lead byte first: code 0xB0A1 gives B0 then A1, n = 2.
  if (code > 0xFFFF) bytes[n++] = char((code >> 16) & 0xFF);
  if (code > 0xFF) bytes[n++] = char((code >> 8) & 0xFF);
  bytes[n++] = char(code & 0xFF);
  // Codes below 0x80 return without taking the lock or opening a descriptor.
  if (code < 0x80) {  // ASCII is the same in every code page we serve
    *out = char32_t(code);
    return true;
  }
  std::lock_guard<std::mutex> hold(g_lookupLock);
  if (g_lookupPage != codePage) {
    if (g_lookup != reinterpret_cast<iconv_t>(-1)) iconv_close(g_lookup);
    char name[16];
    CodePageName(codePage, name, sizeof name);
    g_lookup = iconv_open("UTF-32LE", name);
    // A failed open leaves the page at 0, so the next call for any page tries again.
    g_lookupPage = g_lookup == reinterpret_cast<iconv_t>(-1) ? 0 : codePage;
    if (!g_lookupPage) return false;
  }
  // Resets the descriptor's conversion state so nothing carries over from the previous lookup.
  iconv(g_lookup, nullptr, nullptr, nullptr, nullptr);
  unsigned char u[8] = {};
  char* in = bytes;
  size_t inLeft = n;
  char* o = reinterpret_cast<char*>(u);
  size_t outLeft = sizeof u;
  if (iconv(g_lookup, &in, &inLeft, &o, &outLeft) == size_t(-1) || inLeft != 0) return false;
  // One scalar in UTF-32LE is exactly four bytes; a code that yields no character or several is
  // rejected.
  if (sizeof u - outLeft != 4) return false;  // one code is one character
  *out = char32_t(u[0] | (u[1] << 8) | (u[2] << 16) | (std::uint32_t(u[3]) << 24));
  return true;
}

bool CodePageToUtf8(const char* text, size_t n, int codePage, char* out, size_t cap) {
  if (cap == 0) return false;
  out[0] = '\0';
  char name[16];
  CodePageName(codePage, name, sizeof name);
  Converter cv("UTF-8", name);
  if (!cv.ok()) return false;
  char* in = const_cast<char*>(text);
  size_t inLeft = n;
  char* o = out;
  // One byte is held back for the terminator; text too long for the rest makes iconv fail and out
  // is emptied.
  size_t outLeft = cap - 1;
  if (iconv(cv.get(), &in, &inLeft, &o, &outLeft) == size_t(-1) || inLeft != 0) {
    out[0] = '\0';
    return false;
  }
  *o = '\0';
  return true;
}

size_t Utf16ToCodePage(const char16_t* text, size_t n, int codePage, char* out, size_t cap) {
  char name[16];
  CodePageName(codePage, name, sizeof name);
  Converter cv(name, "UTF-16LE");
  size_t need = 0;
  // Every byte is counted but only those below cap are stored, so a call with cap 0 writes nothing
  // and returns the size the text needs.
  auto put = [&](const char* bytes, size_t k) {
    for (size_t i = 0; i < k; ++i, ++need)
      if (need < cap) out[need] = bytes[i];
  };
  size_t i = 0;
  while (i < n) {
    // One character: a unit, or a surrogate pair.
    size_t units = (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < n && text[i + 1] >= 0xDC00 &&
                    text[i + 1] < 0xE000)
                       ? 2
                       : 1;
    // An unpaired surrogate is fed to iconv alone, as a single unit.
    unsigned char le[4];
    for (size_t k = 0; k < units; ++k) {
      le[2 * k] = static_cast<unsigned char>(text[i + k] & 0xFF);
      le[2 * k + 1] = static_cast<unsigned char>(text[i + k] >> 8);
    }
    i += units;
    char enc[8];
    char* in = reinterpret_cast<char*>(le);
    size_t inLeft = units * 2;
    char* o = enc;
    size_t outLeft = sizeof enc;
    // When the descriptor could not be opened, every character becomes '?'.
    if (cv.ok() && iconv(cv.get(), &in, &inLeft, &o, &outLeft) != size_t(-1) && inLeft == 0) {
      put(enc, sizeof enc - outLeft);
    } else {
      if (cv.ok()) iconv(cv.get(), nullptr, nullptr, nullptr, nullptr);  // reset after an error
      put("?", 1);
    }
  }
  return need;
}

}  // namespace zarns
