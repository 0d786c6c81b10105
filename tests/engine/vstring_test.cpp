/*
 * Tests a reference-counted string whose characters follow a STRING_DATA header with length,
 * capacity and reference count, which the tests reach through Data. Allocation sizes and counts
 * come from memmgr's statistics, and forced allocation failures check that a string keeps its text
 * or becomes empty while strings sharing its block never change. The tests cover growth through
 * fixed capacities, copy-on-write, locked buffers (count -1), the shared empty string (count 0,
 * capacity 0), Format's size estimate, substring clamping, AsInt parsing and the comparison rules.
 */
#include "zarns/vstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "memmgr.h"
#include "support/alloc_sweep.h"

namespace {

// Steps back one header from the text pointer, so every use relies on the header lying directly
// before the characters.
const STRING_DATA* Data(const VString& s) {
  return reinterpret_cast<const STRING_DATA*>(static_cast<const char*>(s)) - 1;
}

// A heap copy of exactly strlen(t) + 1 bytes, so ASan sees any over-read.
struct ExactText {
  explicit ExactText(const char* t) : p(new char[std::strlen(t) + 1]) { std::strcpy(p, t); }
  ~ExactText() { delete[] p; }
  char* p;
};

TEST(VString, AppendingOneByOneClimbsTheSizeClasses) {
  struct Step {
    int length;
    int capacity;
    size_t blockBytes;
  };
  // Each step is a length reached by one-character appends, the capacity expected there and the
  // bytes requested for that block; the request is always capacity + 13, e.g. 76 for capacity 63.
  const Step steps[] = {{1, 63, 76},          {63, 63, 76},        {64, 127, 140},     {128, 255, 268},
                        {256, 1023, 1036},    {1024, 4095, 4108},  {4096, 16383, 16396},
                        {16384, 65535, 65548}, {65536, 262143, 262156}};
  VString s;
  int at = 0;
  for (const Step& step : steps) {
    size_t lastBlock = 0;
    while (s.GetLength() < step.length) {
      // Resetting before each append ties any allocation seen afterwards to that single append, so
      // lastBlock ends up holding the last growth inside the step.
      memmgr::ResetStats();
      s += char('a' + at++ % 26);
      if (memmgr::GetStats().allocations) lastBlock = memmgr::GetStats().lastRequest;
    }
    EXPECT_EQ(Data(s)->capacity, step.capacity) << "length " << step.length;
    // Lengths 2 to 63 fit the capacity-63 block made for length 1, so that step allocates nothing
    // and lastBlock stays 0.
    if (step.length != 63) {
      EXPECT_EQ(lastBlock, step.blockBytes) << "length " << step.length;
    }
    EXPECT_EQ(s[step.length - 1], char('a' + (step.length - 1) % 26));
    EXPECT_EQ(s[step.length], '\0');
  }
}

// A copy points at the same characters with count 2; each write below (+=, MakeUpper, non-const
// []) gives the writer its own block and drops the count back to 1.
TEST(VString, CopiesShareUntilOneWrites) {
  VString a("text");
  VString b(a);
  EXPECT_EQ(static_cast<const char*>(a), static_cast<const char*>(b));
  EXPECT_EQ(Data(a)->refCount, 2);
  b += "!";
  EXPECT_EQ(a, "text");
  EXPECT_EQ(b, "text!");
  EXPECT_EQ(Data(a)->refCount, 1);

  VString c;
  c = a;
  EXPECT_EQ(Data(a)->refCount, 2);
  c.MakeUpper();
  EXPECT_EQ(c, "TEXT");
  EXPECT_EQ(a, "text");
  EXPECT_EQ(Data(a)->refCount, 1);

  VString d(a);
  // The writable reference is handed out only after d leaves the shared block, so a still reads
  // "text".
  d[0] = 'n';
  EXPECT_EQ(d, "next");
  EXPECT_EQ(a, "text");
}

TEST(VString, CaseChangesTouchOnlyAsciiLetters) {
  // Bytes 0xB0 and 0xE1 pass through both conversions unchanged.
  VString s("aZ\xb0\xe1-q");
  s.MakeUpper();
  EXPECT_EQ(s, "AZ\xb0\xe1-Q");
  s.MakeLower();
  EXPECT_EQ(s, "az\xb0\xe1-q");
}

TEST(VString, ConcatenationsAndEmptyParts) {
  VString a("ab");
  EXPECT_EQ(a + 'c', "abc");
  // A zero character adds nothing: "ab" + '\0' stays "ab", and '\0' + "ab" comes out empty rather
  // than keeping the text after the zero.
  EXPECT_EQ(a + '\0', "ab");
  EXPECT_TRUE(('\0' + a).IsEmpty());
  EXPECT_EQ('x' + a, "xab");
  EXPECT_EQ(a + "cd", "abcd");
  EXPECT_EQ("cd" + a, "cdab");
  EXPECT_EQ(a + a, "abab");
  EXPECT_TRUE((VString() + VString()).IsEmpty());
  EXPECT_TRUE((VString() + '\0').IsEmpty());
  // A null pointer acts as empty for construction, appending and assignment alike.
  const char* none = nullptr;
  EXPECT_TRUE(VString(none).IsEmpty());
  VString s("x");
  s += none;
  s = none;
  EXPECT_TRUE(s.IsEmpty());
}

TEST(VString, SubstringsAndNumbers) {
  const VString abc("abc");
  struct Case {
    VString got;
    const char* want;
  };
  // Counts are clamped: Right(10) gives the whole text, a negative count in Mid runs to the end,
  // Mid(-2, 2) starts at 0, and operator() with one argument acts like Left, with two like Mid.
  const Case cases[] = {{abc.Right(0), ""},    {abc.Mid(3, 1), ""},   {abc.Right(10), "abc"},
                        {abc.Mid(1, -1), "bc"}, {abc.Left(2), "ab"},   {abc(0), ""},
                        {abc(5), "abc"},        {abc(1, 1), "b"},      {abc.Right(-1), ""},
                        {abc.Mid(-2, 2), "ab"}};
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.want;
  EXPECT_TRUE(abc.Right(0).IsEmpty());

  struct Number {
    const char* text;
    int value;
  };
  // One '+' may precede the '-' ("+-12" gives -12), but a second '-', a leading space or no digits
  // give 0, trailing letters are ignored, and 4294967297 = 2^32 + 1 wraps to 1.
  const Number numbers[] = {{"+-12", -12}, {" 5", 0}, {"12ab", 12}, {"", 0}, {"-0", 0},
                            {"4294967297", 1}, {"+7", 7}, {"--3", 0}};
  for (const Number& n : numbers) EXPECT_EQ(VString(n.text).AsInt(), n.value) << n.text;
}

TEST(VString, Comparisons) {
  // Equality ignores case, but the sign comes from the raw bytes: 'a' is 0x61 and 'B' is 0x42, so
  // "a" against "B" gives 1.
  EXPECT_EQ(VString("a").CompareNoCase("B"), 1);
  EXPECT_EQ(VString("abc").CompareNoCase("ABC"), 0);
  EXPECT_EQ(VString("B").CompareNoCase("a"), -1);  // sign from the raw bytes
  EXPECT_EQ(VString("a").Compare("ab"), -1);
  EXPECT_EQ(VString("ab").Compare("a"), 1);
  EXPECT_EQ(VString("\xb0").Compare("a"), 1);  // unsigned bytes
  EXPECT_TRUE(VString("b") > "a");
  // Against a single char, the empty string sorts above char(0x80), so that char is compared as
  // signed (-128), unlike Compare's unsigned bytes.
  EXPECT_TRUE(VString() < 'a');
  EXPECT_TRUE(VString() > char(0x80));
  EXPECT_TRUE(VString("ab") > 'a');
  EXPECT_FALSE(VString("a") > 'a');
  EXPECT_TRUE(VString("a") == 'a');
  EXPECT_TRUE(VString("ab") != 'a');
  EXPECT_TRUE(VString("x") == VString("x"));
  EXPECT_TRUE(VString("x") != VString("xy"));
  EXPECT_TRUE(VString() == static_cast<const char*>(nullptr));

  // Texts are read only up to their first difference or terminator.
  ExactText hi("hi");
  EXPECT_FALSE(VString("hello world") == hi.p);
  EXPECT_NE(VString("hello world").Compare(hi.p), 0);
  EXPECT_NE(VString("HIGHER").CompareNoCase(hi.p), 0);
  ExactText hello("hello");
  EXPECT_TRUE(VString("hello") == hello.p);
}

TEST(VString, AssigningFromItsOwnTextIsSafe) {
  VString s("0123456789");
  // The source points inside s's own block; the expected "3456789" shows the text survives being
  // replaced by a suffix of itself.
  s = static_cast<const char*>(s) + 3;
  EXPECT_EQ(s, "3456789");
  s += static_cast<const char*>(s);
  EXPECT_EQ(s, "34567893456789");
  // Appending a string to itself doubles it: 14 characters become 28.
  s += s;
  EXPECT_EQ(s.GetLength(), 28);
  VString same(s);
  same = same;
  EXPECT_EQ(same, s);
}

TEST(VString, FreshBlocksAreTerminated) {
  // The length is set to 5, but the characters read as empty, with a terminator at index 5.
  VString n(5u);
  EXPECT_EQ(n.GetLength(), 5);
  EXPECT_EQ(std::strlen(n), 0u);
  EXPECT_EQ(n[5], '\0');

  VString s("abc");
  VString shared(s);
  // Asking for a buffer on a shared block yields a fresh, zero-terminated block; ReleaseBuffer
  // then takes the length from strlen, giving 3, and s keeps "abc".
  char* p = shared.GetBuffer(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::strlen(p), 0u);
  std::strcpy(p, "new");
  shared.ReleaseBuffer();
  EXPECT_EQ(shared.GetLength(), 3);
  EXPECT_EQ(s, "abc");

  VString own("abcdef");
  // A request below the current length reuses the block and reports length 2 until ReleaseBuffer
  // measures the unchanged text again as 6.
  char* q = own.GetBuffer(2);  // in place: the text stays
  EXPECT_EQ(q, static_cast<const char*>(own));
  EXPECT_EQ(own.GetLength(), 2);
  own.ReleaseBuffer();
  EXPECT_EQ(own.GetLength(), 6);

  VString e;
  // GetBuffer(0) leaves the shared empty block; afterwards IsEmpty is false even though the length
  // is 0.
  EXPECT_FALSE(e.GetBuffer(0) == static_cast<const char*>(VString()));
  e.ReleaseBuffer();
  EXPECT_FALSE(e.IsEmpty());
  EXPECT_EQ(e.GetLength(), 0);
}

TEST(VString, SharedEmptyStringStaysUntouched) {
  // The shared empty block is never written: a[0] = 'x' first moves a to a private block.
  const char* empty = VString();
  VString a;
  a[0] = 'x';  // takes a private block
  EXPECT_NE(static_cast<const char*>(a), empty);
  EXPECT_EQ(empty[0], '\0');

  VString b;
  char* locked = b.LockBuffer();
  ASSERT_NE(locked, nullptr);
  EXPECT_NE(locked, empty);
  std::strcpy(locked, "hi");
  b.UnlockBuffer();
  EXPECT_EQ(b, "hi");
  EXPECT_EQ(Data(b)->refCount, 1);

  // The shared empty header keeps count, length and capacity at 0, and unlocking or releasing an
  // empty string must not change its count.
  const STRING_DATA* d = Data(VString());
  EXPECT_EQ(d->refCount, 0);
  EXPECT_EQ(d->length, 0);
  EXPECT_EQ(d->capacity, 0);
  VString c;
  c.UnlockBuffer();
  c.ReleaseBuffer();
  EXPECT_EQ(Data(VString())->refCount, 0);
}

TEST(VString, LockedBuffers) {
  VString s("locked");
  char* p = s.LockBuffer();
  // Locking marks the block with count -1, which makes the copy and the assignment below take
  // their own blocks.
  EXPECT_EQ(Data(s)->refCount, -1);
  VString copy(s);
  EXPECT_NE(static_cast<const char*>(copy), p) << "a locked block is not shared";
  VString assigned;
  assigned = s;
  EXPECT_NE(static_cast<const char*>(assigned), p);
  EXPECT_EQ(assigned, "locked");
  p[0] = 'L';
  s.UnlockBuffer();
  EXPECT_EQ(s, "Locked");
  EXPECT_EQ(Data(s)->refCount, 1);
  EXPECT_EQ(copy, "locked");

  memmgr::ResetStats();
  {
    VString t("going");
    t.LockBuffer();
  }
  // Destroying a string while it is locked must still free its block, so frees match allocations.
  EXPECT_EQ(memmgr::GetStats().frees, memmgr::GetStats().allocations)
      << "a string destroyed while locked frees its block";
}

TEST(VString, FormatPicksTheBlockFromTheEstimate) {
  VString s;
  memmgr::ResetStats();
  s.Format("%d", 5);
  EXPECT_EQ(s, "5");
  // One small number is estimated within capacity 63, so the request is the 76-byte block.
  EXPECT_EQ(memmgr::GetStats().lastRequest, 76u);

  const char* before = s;
  s.Format("%d", 12345);
  EXPECT_EQ(static_cast<const char*>(s), before) << "in place on capacity 63";
  EXPECT_EQ(s, "12345");

  // The estimate, not the output length, chooses the block: 96 exceeds 63, so capacity 127 holds
  // just "123".
  s.Format("%d%d%d", 1, 2, 3);  // estimate 96: larger than the output
  EXPECT_EQ(s, "123");
  EXPECT_EQ(Data(s)->capacity, 127);

  VString n;
  n.Format("%s", static_cast<const char*>(nullptr));
  EXPECT_EQ(n, "(null)");

  VString shared("abc");
  VString other(shared);
  // Formatting an empty text on a shared block leaves a private zero-length block, which IsEmpty
  // does not count as empty, and other keeps "abc".
  shared.Format("");
  EXPECT_FALSE(shared.IsEmpty());
  EXPECT_EQ(shared.GetLength(), 0);
  EXPECT_EQ(other, "abc");

  VString wide;
  wide.Format("%.40d|%-4s|%04x|%#X|%c", 7, "ab", 0x2a, 255, 'z');
  EXPECT_EQ(wide, (std::string(39, '0') + "7|ab  |002a|0XFF|z").c_str());
}

TEST(VString, FormatNeverOverrunsItsBlock) {
  VString e;
  e.Format("%E");  // counted as nothing, yet printed
  EXPECT_EQ(e, "E");
  EXPECT_TRUE(VString() == "");
  EXPECT_EQ(Data(VString())->capacity, 0);

  VString full(std::string(63, 'x').c_str());
  // Output 64 exceeds the estimate 63 and the existing capacity 63, yet all 64 characters arrive,
  // so the block must grow past the estimate.
  full.Format("%s%E", std::string(63, 'y').c_str());  // estimate 63, output 64
  EXPECT_EQ(full.GetLength(), 64);
  EXPECT_EQ(full[63], 'E');

  VString w;
  // %S takes a 16-bit wide string and stores it narrowed to one byte per character.
  w.Format("%S", u"wide text longer than its bytes");
  EXPECT_EQ(w, "wide text longer than its bytes");

  VString self("ab");
  // Arguments that point into the string's own text are still read correctly: 40 + 1 + 40 = 81
  // characters.
  self.Format("%s%s", static_cast<const char*>(self), static_cast<const char*>(self));
  EXPECT_EQ(self, "abab");
  VString big(std::string(40, 'q').c_str());
  big.Format("%s-%s", static_cast<const char*>(big), static_cast<const char*>(big));
  EXPECT_EQ(big.GetLength(), 81);
}

TEST(VStringDeathTest, FloatConversionEndsTheProcess) {
  // The child exits with the low byte of that constant as its code and prints the expected
  // message.
  EXPECT_EXIT(
      {
        VString s;
        s.Format("%f", 1.0);
      },
      testing::ExitedWithCode(0x73666C74 & 0xFF), "wsprintf doesn't support float");
}

TEST(VString, OutOfMemoryLeavesStringsUnchanged) {
  VString s("keep");
  VString shared(s);
  VString e;
  {
    memmgr::FailureScope scope;
    // While every allocation fails, operations that need a new block leave their target unchanged
    // or empty, and a write to a shared block takes no effect.
    memmgr::FailAll(true);
    shared += "more";
    EXPECT_EQ(shared, "keep");
    e = "new";
    EXPECT_TRUE(e.IsEmpty());
    e.Format("%d", 1);
    EXPECT_TRUE(e.IsEmpty());
    EXPECT_EQ(shared.GetBuffer(10), nullptr);
    EXPECT_EQ(shared, "keep");
    VString c("c");
    EXPECT_TRUE(c.IsEmpty());
    shared[0] = 'K';  // no block of its own: the shared text stays
  }
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(shared, "keep");
}

// Each operation that needs a block, on a string that shares its block with
// another: when memory runs out the target keeps its old text or becomes
// empty, the other string never changes, and nothing else happens.
TEST(VString, AllocationSweepEveryOperation) {
  using zarns::test::FailurePoint;
  struct Case {
    const char* name;
    std::function<void(VString&)> op;  // on a string "shared" that shares its block with "other"
  } cases[] = {
      {"append", [](VString& s) { s += " and more"; }},
      {"append a character", [](VString& s) { s += '!'; }},
      {"concatenate", [](VString& s) { s = s + "/tail"; }},
      {"assign", [](VString& s) { s = "replacement text"; }},
      {"format", [](VString& s) { s.Format("%s=%d", "n", 42); }},
      {"middle", [](VString& s) { s = s.Mid(1, 4); }},
      {"right", [](VString& s) { s = s.Right(3); }},
      {"upper case", [](VString& s) { s.MakeUpper(); }},
      {"write a character", [](VString& s) { s[0] = 'S'; }},
      {"buffer", [](VString& s) {
         char* b = s.GetBuffer(40);
         if (b) std::strcpy(b, "written through the buffer");
         s.ReleaseBuffer();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body returns nullopt when the target kept its old text or became empty, and otherwise
    // the resulting text.
    const auto steps = zarns::test::SweepAllocationFailures([&](FailurePoint& point) -> std::optional<std::string> {
      VString other("shared text");
      VString s(other);
      point.Arm();
      c.op(s);
      point.Disarm();
      EXPECT_EQ(other, "shared text");
      // The text is built from the stored length, and its size is checked against strlen, so a
      // length that disagrees with the terminator fails.
      const std::string got(static_cast<const char*>(s), size_t(s.GetLength()));
      EXPECT_EQ(got.size(), std::strlen(s));
      if (got == "shared text" || got.empty()) return std::nullopt;
      return got;
    });
    EXPECT_GT(steps, 0u);
  }
}

}  // namespace
