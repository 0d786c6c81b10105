// The host's shared byte string: copies share one counted block, a write
// first makes the block the string's own, and empty strings share one
// immutable static block. Text is bytes in the ANSI code page; case changes
// and comparisons know only the ASCII letters.
#pragma once
#include <cstdint>

#include "zarns/export.h"

ZARNS_API_BEGIN

struct ZARNS_API STRING_DATA {
  std::int32_t length;    // characters in the text
  std::int32_t capacity;  // characters the block can hold, terminator excluded
  std::int32_t refCount;  // 0 shared empty string, -1 locked, else owners
  char* data() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(STRING_DATA) == 12);

class ZARNS_API VString {
 public:
  VString();
  VString(const VString& s);
  VString(char c);
  // Null is taken as "".
  VString(const char* s);
  // A block for n characters, all zero, terminated.
  explicit VString(unsigned n);
  ~VString();

  // Lets go of the block, leaving the empty string.
  void Empty();
  int GetLength() const { return GetData()->length; }
  bool IsEmpty() const { return m_pchData == _emptystr; }
  operator char const*() const { return m_pchData; }
  char operator[](int i) const { return m_pchData[i]; }
  // Makes the block the string's own first; the index is not checked.
  char& operator[](int i);
  // Optional '+', optional '-', then decimal digits; 32-bit wrap, no blanks.
  int AsInt() const;

  VString operator+(char c) const { return VString(*this, c); }
  VString operator+(const char* t) const { return VString(*this, t); }
  VString operator+(const VString& b) const { return VString(*this, b); }
  friend VString operator+(char c, const VString& a) { return VString(c, a); }
  friend VString operator+(const char* t, const VString& a) { return VString(t, a); }

  VString& operator=(char c);
  VString& operator=(const char* t);
  VString& operator=(const VString& s);
  VString& operator+=(char c);
  VString& operator+=(const char* t);
  VString& operator+=(const VString& s);

  VString operator()(int n) const { return Left(n); }
  VString operator()(int start, int n) const { return Mid(start, n); }
  VString Left(int n) const;
  // Negative n: up to the end. start must not be negative.
  VString Mid(int start, int n) const;
  VString Right(int n) const;

  VString& MakeUpper();
  VString& MakeLower();

  // A block of the string's own with room for n characters and length n; a
  // fresh block starts zeroed (the old text is not carried over).
  char* GetBuffer(int n);
  // Length := the text up to its first zero byte.
  void ReleaseBuffer();
  // Keeps the block out of sharing until UnlockBuffer; copies get their own.
  char* LockBuffer();
  void UnlockBuffer();

  // wsprintf-style formatting (no floating point: a float conversion writes
  // a line to the debugger output and ends the process). The string's own
  // text may be an argument.
  VString& Format(const char* format, ...);

  bool operator==(char c) const;
  bool operator!=(char c) const { return !(*this == c); }
  bool operator>(char c) const;
  bool operator<=(char c) const { return !(*this > c); }
  bool operator<(char c) const;
  bool operator>=(char c) const { return !(*this < c); }
  bool operator==(const char* t) const;
  bool operator!=(const char* t) const { return !(*this == t); }
  bool operator==(const VString& s) const;
  bool operator!=(const VString& s) const { return !(*this == s); }
  bool operator>(const char* t) const { return Compare(t) > 0; }
  bool operator<(const char* t) const { return Compare(t) < 0; }
  // -1, 0 or 1 by unsigned bytes, the terminator included.
  int Compare(const char* t) const;
  // As Compare, but ASCII letters match either case; the sign comes from the
  // raw bytes.
  int CompareNoCase(const char* t) const;

 protected:
  VString(const char* p, unsigned n);
  VString(const VString& a, char c);
  VString(char c, const VString& a);
  VString(const VString& a, const char* t);
  VString(const char* t, const VString& a);
  VString(const VString& a, const VString& b);

  STRING_DATA* GetData() { return reinterpret_cast<STRING_DATA*>(m_pchData) - 1; }
  const STRING_DATA* GetData() const { return reinterpret_cast<const STRING_DATA*>(m_pchData) - 1; }

 private:
  // Points at a fresh block for n characters (or leaves the string as it is
  // and returns false when there is none).
  bool TakeBlock(std::int64_t n);
  // Builds this (empty) string from up to two pieces in one fresh block.
  void Concat(const char* a, std::int64_t na, const char* b, std::int64_t nb);
  // Lets go of the current block and points at the shared empty string; a
  // locked block is freed (the string is its only owner).
  void Release();
  // The same for a write that replaces the text: a locked block stays
  // allocated, since its LockBuffer pointer may still be in use.
  void Drop();
  // Makes the block writable in place (count 0 or 1, not the static block);
  // false when a needed block could not be had.
  bool Own();
  // Replaces the text with n bytes at t (t may lie inside the text).
  void Assign(const char* t, std::int64_t n);
  void Append(const char* t, std::int64_t n);
  bool Shared() const { return std::uint32_t(GetData()->refCount) > 1; }

  char* m_pchData;
  static char* _emptystr;
};

ZARNS_API_END
