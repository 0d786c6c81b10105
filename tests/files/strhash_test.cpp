/*
 * Pins the string hashes to known results: VString2LID gives 64 bits, VString2ID gives 32 bits
 * equal to the low half of it, and a null pointer hashes like the empty string. A guard page
 * checks that hashing reads nothing past the terminator.
 */
#include "zarns/strhash.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

TEST(StringHash, ReproducesKnownValues) {
  struct Case {
    const char* text;
    std::uint64_t lid;
  } cases[] = {
      {"", 0x765DBB92514FF88Full},    {"a", 0x3239D0AB9BEF998Dull},
      {"abc", 0x566BF89310E668B5ull}, {"ABC", 0x6402B19926075E1Full},
      {"abcd", 0x636E2AC8BFDBDC66ull}, {"abcde", 0x14ED166194BDF716ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::uint64_t(VString2LID(c.text)), c.lid) << c.text;
    // Each table entry checks both hashes, since the 32-bit id must equal the low word of the
    // 64-bit id.
    EXPECT_EQ(VString2ID(c.text), std::uint32_t(c.lid)) << c.text;
  }
  EXPECT_EQ(VString2LID(nullptr), VString2LID(""));
}

TEST(StringHash, PackIdsAndHighBytes) {
  struct Case {
    const char* text;
    std::uint32_t id;
  } cases[] = {
      {"\xE9", 0x95DF4DEAu},  // bytes above 0x7F are unsigned inside the word
      {"image\\hero.tga", 0xA08E74A0u},
      {"data.vdf", 0xFD438769u},
      {"data.vd1", 0x76C4E31Fu},
      {"data.vd2", 0xFE0AE9B1u},
  };
  for (const auto& c : cases) EXPECT_EQ(VString2ID(c.text), c.id) << c.text;
}

TEST(StringHash, NeverReadsPastTheTerminator) {
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* mem = static_cast<char*>(
      ::mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(::mprotect(mem + page, size_t(page), PROT_NONE), 0);
  for (const char* text : {"abcde", "abcd", "abc", ""}) {
    // The terminator sits on the last readable byte with the PROT_NONE page right after it, so any
    // read past it faults instead of merely changing the hash.
    char* at = mem + page - (std::strlen(text) + 1);
    std::memcpy(at, text, std::strlen(text) + 1);
    EXPECT_EQ(VString2LID(at), VString2LID(std::string(text).c_str())) << text;
  }
  ::munmap(mem, size_t(2 * page));
  // Whatever follows the terminator never matters.
  const char tail[] = "abcd\0XYZ";
  EXPECT_EQ(VString2LID(tail), VString2LID("abcd"));
}
