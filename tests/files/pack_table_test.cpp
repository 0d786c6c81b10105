/*
 * Checks the fixed array of pack slots: each slot starts with no handle, directory or id.
 * ClosePackTable closes each filled slot's file handle, releases its directory block from the
 * checked-pointer table and resets the fields, and it can run again on an empty table.
 */
#include "files/pack_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/checkptr_internal.h"
#include "zarns/checkptr.h"
#include "zarns/memory.h"

TEST(PackTable, StartsFreeAndCloseReleasesEverySlot) {
  // Clears the checked-pointer table so that the counts below start at zero.
  zarns::ResetCheckPtrTableForTest();
  PackSlot* table = PackTable();
  for (int i = 0; i < kPackSlotCount; ++i) {
    EXPECT_EQ(table[i].handle, -1);
    EXPECT_EQ(table[i].directory, nullptr);
    EXPECT_EQ(table[i].packId, 0u);
  }
  InitPackTable();
  // Fill two slots as an open pack would.
  int fds[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fds[i], 0);
    table[i].handle = fds[i];
    table[i].directory = static_cast<PackDirEntry*>(CheckedAlloc(32));
    table[i].packId = 0x1234u + unsigned(i);
    table[i].memberCount = 2;
  }
  // Each CheckedAlloc adds one tracked pointer.
  EXPECT_EQ(ZCheckPtrTable::Count(), 2);
  ClosePackTable();
  EXPECT_EQ(ZCheckPtrTable::Count(), 0);
  for (int i = 0; i < 2; ++i) {
    // F_GETFD fails on a descriptor that is no longer open.
    EXPECT_EQ(::fcntl(fds[i], F_GETFD), -1) << "handle left open";
    EXPECT_EQ(table[i].handle, -1);
    EXPECT_EQ(table[i].directory, nullptr);
    EXPECT_EQ(table[i].packId, 0u);
    EXPECT_EQ(table[i].memberCount, 0);
  }
  ClosePackTable();  // closing twice is harmless
}
