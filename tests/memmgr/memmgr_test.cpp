/*
 * Checks the allocator's entry points against their recorded statistics: zero-size and
 * null-pointer edge cases, one-shot and blanket failure injection opened under a FailureScope,
 * reallocation that keeps its block when refused, and the last and largest request sizes.
 */
#include "memmgr.h"

#include <gtest/gtest.h>

TEST(Memmgr, ZeroSizeGivesDistinctBlocksAndNullFreeIsHarmless) {
  void* a = MemAllocate(0);
  void* b = MemAllocate(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  MemFree(a);
  MemFree(b);
  const auto before = memmgr::GetStats().frees;
  MemFree(nullptr);
  EXPECT_EQ(memmgr::GetStats().frees, before);
}

TEST(Memmgr, FailNthCountsFromTheNextRequest) {
  memmgr::FailureScope scope;
  // The count starts at the next request, so the third call (c) fails and the fourth (d) succeeds
  // again.
  memmgr::FailNth(3);
  void* a = MemAllocate(8);
  void* b = MemAllocate(8);
  void* c = MemAllocate(8);
  void* d = MemAllocate(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  MemFree(a);
  MemFree(b);
  MemFree(d);
}

TEST(Memmgr, FailAllAndReallocateKeepsOldBlockOnFailure) {
  memmgr::FailureScope scope;
  auto* p = static_cast<char*>(MemAllocate(4));
  ASSERT_NE(p, nullptr);
  p[0] = 'z';
  memmgr::FailAll(true);
  EXPECT_EQ(MemAllocate(1), nullptr);
  // A refused reallocation returns null but leaves p owned and intact, so the caller must still
  // free it.
  EXPECT_EQ(MemReallocate(p, 64), nullptr);
  EXPECT_EQ(p[0], 'z');  // old block untouched
  memmgr::FailAll(false);
  auto* q = static_cast<char*>(MemReallocate(p, 64));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[0], 'z');
  EXPECT_EQ(memmgr::GetStats().lastRequest, 64u);
  MemFree(q);
}

TEST(Memmgr, LargestRequestIsKeptUntilReset) {
  memmgr::FailureScope scope;
  memmgr::ResetStats();
  void* a = MemAllocate(100);
  void* b = MemAllocate(10);
  memmgr::FailAll(true);
  EXPECT_EQ(MemAllocate(5000), nullptr);  // refused requests count too
  memmgr::FailAll(false);
  void* c = MemReallocate(b, 300);
  // 5000 was refused yet still counts as the largest request, while the 300-byte reallocation sets
  // the last request.
  EXPECT_EQ(memmgr::GetStats().largestRequest, 5000u);
  EXPECT_EQ(memmgr::GetStats().lastRequest, 300u);
  memmgr::ResetStats();
  EXPECT_EQ(memmgr::GetStats().largestRequest, 0u);
  MemFree(a);
  MemFree(c);
}
