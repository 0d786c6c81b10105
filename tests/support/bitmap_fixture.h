// Base fixture of the bitmap-family tests: each test starts with an empty
// pointer-range registry and fresh allocation counters, with the daily log
// captured, and can check that everything it took was given back.
#pragma once
#include <gtest/gtest.h>

#include "engine/checkptr_internal.h"
#include "memmgr.h"
#include "support/log_capture.h"
#include "zarns/checkptr.h"

namespace zarns::test {

class BitmapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zarns::ResetCheckPtrTableForTest();
    memmgr::ResetStats();
  }
  void TearDown() override { zarns::ResetCheckPtrTableForTest(); }

  // Allocations and frees balance, and nothing stays registered.
  static void ExpectBalanced() {
    const auto s = memmgr::GetStats();
    EXPECT_EQ(s.allocations, s.frees);
    EXPECT_EQ(ZCheckPtrTable::Count(), 0);
  }

  LogCapture log;
};

}  // namespace zarns::test
