/*
 * Implements VString, a copy-on-write string whose m_pchData points at the text that follows a
 * STRING_DATA header holding length, capacity and refCount. Every empty string points at one
 * static header with a four-byte zero text. A refCount of 1 means a sole owner, above 1 a shared
 * block, and -1 a block locked by LockBuffer, which copies and assignments copy instead of
 * sharing. Mutators write in place only into an unshared, non-static block with room; otherwise
 * they fill a new block from NewBlock and only then Leave the old one, so the source text may lie
 * in it.
 */
#include "zarns/vstring.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "memmgr.h"
#include "platform/wsprintf.h"

namespace {

// The shared empty string: read-only storage, so a stray write faults at
// once instead of corrupting every empty string of the process.
struct EmptyBlock {
  STRING_DATA header;
  char text[4];
};
// All header fields are zero; IsStatic recognises this block by address alone, and constinit makes
// it ready before any dynamic initialiser can construct a VString.
constinit const EmptyBlock g_empty = {{0, 0, 0}, {0, 0, 0, 0}};

// Longest text a block may hold: its capacity must stay a positive i32.
constexpr std::int64_t kMaxLength = (std::int64_t(1) << 31) - (std::int64_t(1) << 18) - 1;

constexpr std::uint32_t kFloatExitCode = 0x73666C74;

// A block for n characters from its size class, text zeroed and terminated;
// null when n is out of range or memory is short.
STRING_DATA* NewBlock(std::int64_t n) {
  // Size classes: n 100 gets a 128-byte text, capacity 127; from 65536 on, the text is rounded up
  // to the next multiple of 2^18 above n, so n 70000 gets 262144. Only the first n + 1 bytes are
  // zeroed.
  if (n < 0 || n > kMaxLength) return nullptr;
  size_t text;  // capacity + 1
  if (n < 64) text = 64;
  else if (n < 128) text = 128;
  else if (n < 256) text = 256;
  else if (n < 1024) text = 1024;
  else if (n < 4096) text = 4096;
  else if (n < 16384) text = 16384;
  else if (n < 65536) text = 65536;
  else text = ((size_t(n) >> 18) + 1) << 18;
  auto* d = static_cast<STRING_DATA*>(MemAllocate(sizeof(STRING_DATA) + text));
  if (!d) return nullptr;
  d->length = std::int32_t(n);
  d->capacity = std::int32_t(text - 1);
  d->refCount = 1;
  std::memset(d->data(), 0, size_t(n) + 1);
  return d;
}

bool IsStatic(const STRING_DATA* d) { return d == &g_empty.header; }

// What a string that moves to another block does to the one it leaves. A
// locked block stays allocated: its LockBuffer pointer may still be in use.
void Leave(STRING_DATA* d) {
  if (IsStatic(d)) return;
  if (d->refCount == 1) MemFree(d);
  else if (d->refCount > 1) --d->refCount;
}

// Returns cap when no terminator lies within the first cap bytes.
size_t BoundedLength(const char* s, std::int64_t cap) { return strnlen(s, size_t(cap)); }

// The length estimate of a format: how long a block Format picks before
// writing. A float conversion ends the process here.
std::int64_t EstimateLength(const char* format, va_list args) {
  // Works on a copy of the list, so Format can hand the original args to FormatAnsi afterwards.
  va_list ap;
  va_copy(ap, args);
  std::int64_t total = 0;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      ++total;
      ++p;
      continue;
    }
    ++p;
    zarns::Conversion conv = zarns::ParseConversion(p, &ap);
    // Each '#' counted by ParseConversion adds two; the type then adds its own estimate.
    std::int64_t count = 2 * std::int64_t(conv.hashes);
    switch (conv.type) {
      case 0:
        break;
      case '%':
        count = 1;
        break;
      case 'c':
      case 'C':
      case 's':
      case 'S': {
        // Example: "%5s" with "ab" counts 5 and "%.1s" with "abc" counts 1; a null string counts
        // 6, an empty one 1, a character 2.
        std::int64_t n = 2;
        if (conv.type == 'c' || conv.type == 'C') {
          (void)va_arg(ap, int);
        } else {
          const char* s = va_arg(ap, const char*);
          n = !s ? 6 : *s ? std::int64_t(std::strlen(s)) : 1;
        }
        if (conv.precision != 0 && conv.precision < n) n = conv.precision;
        if (conv.width > n) n = conv.width;
        count += n;
        break;
      }
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'p': {
        if (conv.type == 'p') (void)va_arg(ap, void*);
        else if (conv.size == 'l') (void)va_arg(ap, long);
        else (void)va_arg(ap, int);
        // Integers and pointers count width plus precision, at least 32: "%40d" counts 40, "%d"
        // counts 32.
        std::int64_t n = conv.width + conv.precision;
        count += n < 32 ? 32 : n;
        break;
      }
      // The pointer is consumed so later arguments stay in step; it adds nothing to the length.
      case 'n':
        (void)va_arg(ap, void*);
        break;
      case 'e':
      case 'f':
      case 'g':
      case 'G':
        zarns::OutputDebugStringA("wsprintf doesn't support float\n");
        std::exit(int(kFloatExitCode));  // the status shows as its low byte
      // Unknown types, like a conversion with no type, consume no argument and count only their
      // '#' flags.
      default:
        break;
    }
    if (count > 0) total += count;
  }
  va_end(ap);
  return total;
}

// Compares the text's bytes 0 to len (the terminator included) with t's, as
// unsigned values, stopping at the first mismatch or at t's end (so a
// shorter t is never read past). Null t is "".
template <class Match>
int CompareBytes(const char* text, int len, const char* t, Match match) {
  if (!t) t = "";
  const unsigned char* a = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(t);
  for (int i = 0; i <= len; ++i) {
    // Returns at the first byte pair that match rejects, ordered by raw byte value; reaching t's
    // terminator with every pair matched gives 0.
    if (!match(a[i], b[i])) return a[i] < b[i] ? -1 : 1;
    if (b[i] == 0) break;
  }
  return 0;
}

}  // namespace

char* VString::_emptystr = const_cast<char*>(g_empty.text);

VString::VString() : m_pchData(_emptystr) {}

// A locked source is copied into a new block of its own; any other non-empty source is shared by
// taking one more count.
VString::VString(const VString& s) : m_pchData(_emptystr) {
  const STRING_DATA* d = s.GetData();
  if (s.IsEmpty()) return;
  if (d->refCount == -1) {
    Concat(s.m_pchData, d->length, nullptr, 0);
    return;
  }
  ++const_cast<STRING_DATA*>(d)->refCount;
  m_pchData = s.m_pchData;
}

// A '\0' argument yields the empty string.
VString::VString(char c) : m_pchData(_emptystr) {
  if (c) Concat(&c, 1, nullptr, 0);
}

VString::VString(const char* s) : m_pchData(_emptystr) {
  if (s) Concat(s, std::int64_t(std::strlen(s)), nullptr, 0);
}

// A block of n zero bytes: its length is n, all of it terminators, until text is written through
// the buffer.
VString::VString(unsigned n) : m_pchData(_emptystr) {
  if (n) TakeBlock(n);
}

// Copies exactly n bytes, zero bytes included.
VString::VString(const char* p, unsigned n) : m_pchData(_emptystr) {
  if (p && n) Concat(p, n, nullptr, 0);
}

VString::VString(const VString& a, char c) : m_pchData(_emptystr) {
  Concat(a.m_pchData, a.GetLength(), &c, c ? 1 : 0);
}

VString::VString(char c, const VString& a) : m_pchData(_emptystr) {
  if (c) Concat(&c, 1, a.m_pchData, a.GetLength());
}

VString::VString(const VString& a, const char* t) : m_pchData(_emptystr) {
  Concat(a.m_pchData, a.GetLength(), t, t ? std::int64_t(std::strlen(t)) : 0);
}

VString::VString(const char* t, const VString& a) : m_pchData(_emptystr) {
  Concat(t, t ? std::int64_t(std::strlen(t)) : 0, a.m_pchData, a.GetLength());
}

VString::VString(const VString& a, const VString& b) : m_pchData(_emptystr) {
  Concat(a.m_pchData, a.GetLength(), b.m_pchData, b.GetLength());
}

VString::~VString() { Release(); }

void VString::Empty() { Release(); }

// Release differs from Drop only here: turning -1 into 1 lets Leave free the locked block.
void VString::Release() {
  STRING_DATA* d = GetData();
  // The string is the only owner of a locked block, so it frees it here.
  if (d->refCount == -1) d->refCount = 1;
  Leave(d);
  m_pchData = _emptystr;
}

void VString::Drop() {
  Leave(GetData());
  m_pchData = _emptystr;
}

// On failure the string keeps its old block and false is returned.
bool VString::TakeBlock(std::int64_t n) {
  STRING_DATA* d = NewBlock(n);
  if (!d) return false;
  Leave(GetData());
  m_pchData = d->data();
  return true;
}

// Every call in this file comes from a constructor, on a string still at _emptystr, so no current
// block is left. A zero total or a failed allocation leaves the string empty.
void VString::Concat(const char* a, std::int64_t na, const char* b, std::int64_t nb) {
  if (na + nb == 0) return;
  STRING_DATA* d = NewBlock(na + nb);
  if (!d) return;
  if (na) std::memcpy(d->data(), a, size_t(na));
  if (nb) std::memcpy(d->data() + na, b, size_t(nb));
  d->data()[na + nb] = '\0';
  m_pchData = d->data();
}

// Gives the string an unshared, non-static block, copying the text when needed; returns false only
// when that copy cannot be allocated, the text then staying shared.
bool VString::Own() {
  STRING_DATA* d = GetData();
  if (!IsStatic(d) && !Shared()) return true;
  STRING_DATA* fresh = NewBlock(d->length);
  if (!fresh) return false;
  std::memcpy(fresh->data(), m_pchData, size_t(d->length) + 1);
  Leave(d);
  m_pchData = fresh->data();
  return true;
}

char& VString::operator[](int i) {
  if (!Own()) {
    // No block to write into: hand out a scratch byte, never the shared text.
    static thread_local char scratch;
    // Writes through this reference are lost; the shared text stays unchanged.
    scratch = m_pchData[i];
    return scratch;
  }
  return m_pchData[i];
}

void VString::Assign(const char* t, std::int64_t n) {
  if (n == 0) {
    Drop();
    return;
  }
  STRING_DATA* d = GetData();
  // A new block is needed when the current one is static, shared or too small; otherwise the text
  // is rewritten in place, memmove allowing t to overlap it.
  if (IsStatic(d) || Shared() || n > d->capacity) {
    STRING_DATA* fresh = NewBlock(n);
    if (!fresh) return;
    std::memcpy(fresh->data(), t, size_t(n));  // t may lie in the old block
    Leave(d);
    m_pchData = fresh->data();
    return;
  }
  std::memmove(m_pchData, t, size_t(n));
  m_pchData[n] = '\0';
  d->length = std::int32_t(n);
}

void VString::Append(const char* t, std::int64_t k) {
  if (k == 0) return;
  STRING_DATA* d = GetData();
  const std::int64_t L = d->length;
  // Example: length 10, capacity 63, appending 60 needs 70, so a block of the 128-byte class is
  // made.
  if (IsStatic(d) || Shared() || L + k > d->capacity) {
    STRING_DATA* fresh = NewBlock(L + k);
    if (!fresh) return;
    std::memcpy(fresh->data(), m_pchData, size_t(L));
    std::memcpy(fresh->data() + L, t, size_t(k));  // t may be this very text
    Leave(d);
    m_pchData = fresh->data();
    return;
  }
  std::memmove(m_pchData + L, t, size_t(k));
  m_pchData[L + k] = '\0';
  d->length = std::int32_t(L + k);
}

VString& VString::operator=(char c) {
  if (c == 0) {
    Drop();
    return *this;
  }
  STRING_DATA* d = GetData();
  if (IsStatic(d) || Shared()) {
    // NewBlock zeroes the new text, so the terminator after c is already there.
    STRING_DATA* fresh = NewBlock(1);
    if (!fresh) return *this;
    fresh->data()[0] = c;
    Leave(d);
    m_pchData = fresh->data();
    return *this;
  }
  m_pchData[0] = c;
  m_pchData[1] = '\0';
  d->length = 1;
  return *this;
}

VString& VString::operator=(const char* t) {
  const std::int64_t n = t ? std::int64_t(std::strlen(t)) : 0;
  Assign(t, n);
  return *this;
}

VString& VString::operator=(const VString& s) {
  // Also covers two strings sharing one block, which need no change.
  if (m_pchData == s.m_pchData) return *this;
  const STRING_DATA* src = s.GetData();
  if (s.IsEmpty()) {
    Drop();
    return *this;
  }
  if (src->refCount == -1) {
    Assign(s.m_pchData, src->length);
    return *this;
  }
  // The old block is left before the new count is taken; the pointers differ, so this never frees
  // src.
  Leave(GetData());
  ++const_cast<STRING_DATA*>(src)->refCount;
  m_pchData = s.m_pchData;
  return *this;
}

VString& VString::operator+=(char c) {
  if (c) Append(&c, 1);
  return *this;
}

VString& VString::operator+=(const char* t) {
  if (t) Append(t, std::int64_t(std::strlen(t)));
  return *this;
}

VString& VString::operator+=(const VString& s) {
  Append(s.m_pchData, s.GetLength());
  return *this;
}

VString VString::Left(int n) const {
  if (n <= 0) return VString();
  const int len = GetLength();
  // An n beyond the length clamps to the whole string.
  return VString(m_pchData, unsigned(n < len ? n : len));
}

VString VString::Mid(int start, int n) const {
  if (start < 0) start = 0;
  const int rest = GetLength() - start;
  if (rest <= 0) return VString();
  // n is compared unsigned, so a negative n takes the rest: Mid(2, -1) on "hello" gives "llo".
  const unsigned count = unsigned(n) >= unsigned(rest) ? unsigned(rest) : unsigned(n);
  return VString(m_pchData + start, count);
}

VString VString::Right(int n) const {
  // Example: Right(2) on "hello" starts at 3 and gives "lo"; an n above the length gives the whole
  // string, a negative n an empty one.
  const std::int64_t start = std::int64_t(GetLength()) - n;
  return Mid(start > 0 ? int(start) : 0, -1);
}

VString& VString::MakeUpper() {
  if (IsEmpty() || !Own()) return *this;
  // ASCII letters only; bytes 0x80 and up stay as they are.
  for (int i = 0, n = GetLength(); i < n; ++i)
    if (m_pchData[i] >= 'a' && m_pchData[i] <= 'z') m_pchData[i] = char(m_pchData[i] - 32);
  return *this;
}

VString& VString::MakeLower() {
  if (IsEmpty() || !Own()) return *this;
  for (int i = 0, n = GetLength(); i < n; ++i)
    if (m_pchData[i] >= 'A' && m_pchData[i] <= 'Z') m_pchData[i] = char(m_pchData[i] + 32);
  return *this;
}

// When the block is unshared, non-static and large enough, only the length is set to n and the
// text is kept; otherwise a new zeroed block of n bytes replaces it and the old text is not
// carried over. ReleaseBuffer then fixes the length.
char* VString::GetBuffer(int n) {
  if (n < 0) n = 0;
  STRING_DATA* d = GetData();
  if (!IsStatic(d) && !Shared() && n <= d->capacity) {
    d->length = n;
    return m_pchData;
  }
  if (!TakeBlock(n)) return nullptr;
  return m_pchData;
}

void VString::ReleaseBuffer() {
  STRING_DATA* d = GetData();
  if (IsStatic(d) || Shared()) return;
  // The length becomes the offset of the first zero byte within capacity: writing "abc\0" gives 3.
  d->length = std::int32_t(BoundedLength(m_pchData, d->capacity));
  m_pchData[d->length] = '\0';
}

char* VString::LockBuffer() {
  STRING_DATA* d = GetData();
  if (d->refCount == -1) return m_pchData;  // already locked
  if (IsStatic(d) || Shared()) {
    STRING_DATA* fresh = NewBlock(d->length);
    if (!fresh) return nullptr;
    std::memcpy(fresh->data(), m_pchData, size_t(d->length) + 1);
    Leave(d);
    m_pchData = fresh->data();
    d = fresh;
  }
  // -1 marks the block locked: copies and assignments from this string then copy the text instead
  // of sharing it, and Release frees it.
  d->refCount = -1;
  return m_pchData;
}

void VString::UnlockBuffer() {
  STRING_DATA* d = GetData();
  // Only a locked or solely owned block is unlocked; the length is then recomputed from the text.
  if (IsStatic(d) || (d->refCount != -1 && d->refCount != 1)) return;
  d->refCount = 1;
  ReleaseBuffer();
}

VString& VString::Format(const char* format, ...) {
  if (!format) format = "";
  va_list args;
  va_start(args, format);
  // The larger of the estimate and FormatAnsi's measured length sizes the block, so the estimate
  // can only add room.
  const std::int64_t estimate = EstimateLength(format, args);
  const size_t real = zarns::FormatAnsi(nullptr, 0, format, args);
  const std::int64_t need = estimate > std::int64_t(real) ? estimate : std::int64_t(real);
  STRING_DATA* d = GetData();
  // A result beyond kMaxLength leaves the string unchanged.
  if (need > kMaxLength) {
    va_end(args);
    return *this;
  }
  if (!IsStatic(d) && !Shared() && need <= d->capacity) {
    // Through a scratch block: the arguments may be this very text.
    char* tmp = static_cast<char*>(MemAllocate(real + 1));
    if (tmp) {
      zarns::FormatAnsi(tmp, real + 1, format, args);
      std::memcpy(m_pchData, tmp, real + 1);
      // The length stops at the first zero byte, so formatted text containing one is cut there.
      d->length = std::int32_t(strnlen(m_pchData, real));
      MemFree(tmp);
    }
    va_end(args);
    return *this;
  }
  STRING_DATA* fresh = NewBlock(need);
  if (fresh) {
    zarns::FormatAnsi(fresh->data(), size_t(need) + 1, format, args);
    fresh->length = std::int32_t(strnlen(fresh->data(), real));
    Leave(d);  // only now: the old text may have been an argument
    m_pchData = fresh->data();
  }
  va_end(args);
  return *this;
}

int VString::AsInt() const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(m_pchData);
  if (*p == '+') ++p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  // Digits accumulate modulo 2^32 and the sign is applied the same way: "-12" gives 0 - 12, read
  // back as -12, and "4294967297" gives 1. A single '+' may precede the '-', and no whitespace is
  // skipped.
  std::uint32_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10u + std::uint32_t(*p++ - '0');
  if (negative) v = 0u - v;
  return static_cast<std::int32_t>(v);
}

bool VString::operator==(char c) const { return GetLength() == 1 && m_pchData[0] == c; }

bool VString::operator>(char c) const {
  // Compares as signed char, so bytes 0x80 and up order below ASCII; "ab" > 'a' holds because it
  // is longer, while "a" > 'a' does not.
  const signed char first = static_cast<signed char>(m_pchData[0]);
  const signed char other = static_cast<signed char>(c);
  return first > other || (first == other && GetLength() > 1);
}

bool VString::operator<(char c) const {
  // An empty string is below any character, '\0' included.
  return static_cast<signed char>(m_pchData[0]) < static_cast<signed char>(c) || IsEmpty();
}

bool VString::operator==(const char* t) const { return Compare(t) == 0; }

bool VString::operator==(const VString& s) const {
  if (GetLength() != s.GetLength()) return false;
  // Lengths first, then the bytes themselves, so zero bytes inside the text are compared too.
  return m_pchData == s.m_pchData || std::memcmp(m_pchData, s.m_pchData, size_t(GetLength())) == 0;
}

int VString::Compare(const char* t) const {
  // The same pointer is equal without a scan.
  if (t == m_pchData) return 0;
  return CompareBytes(m_pchData, GetLength(), t, [](unsigned x, unsigned y) { return x == y; });
}

int VString::CompareNoCase(const char* t) const {
  if (t == m_pchData) return 0;
  return CompareBytes(m_pchData, GetLength(), t, [](unsigned x, unsigned y) {
    return x == y || (x >= 'A' && x <= 'Z' && y == x + 32) || (x >= 'a' && x <= 'z' && y == x - 32);
  });
}
