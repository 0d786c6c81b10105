// Each result code's value is its own name's four characters, first in the
// high byte, and no two codes share a value.
#include "zarns/result_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ResultCodes, ValuesSpellTheirNames) {
  const struct {
    const char* name;
    DWORD value;
  } codes[] = {{"bCRT", bCRT}, {"bFIL", bFIL}, {"bNUL", bNUL}, {"bTYP", bTYP}, {"bUBT", bUBT}, {"cCRT", cCRT},
               {"cFNT", cFNT}, {"dCRT", dCRT}, {"dDRW", dDRW}, {"eERR", eERR}, {"fDAH", fDAH}, {"fDAT", fDAT},
               {"fOPN", fOPN}, {"fRED", fRED}, {"gBLT", gBLT}, {"mNEW", mNEW}};
  std::set<DWORD> seen{kResultOk};
  EXPECT_EQ(kResultOk, 0u);
  for (const auto& c : codes) {
    std::string spelled;
    for (int shift = 24; shift >= 0; shift -= 8) spelled += char((c.value >> shift) & 0xFF);
    EXPECT_EQ(spelled, c.name);
    EXPECT_EQ(MakeResultCode(c.name[0], c.name[1], c.name[2], c.name[3]), c.value);
    EXPECT_TRUE(seen.insert(c.value).second) << c.name;
  }
}

}  // namespace
