// A store is used as the file that was checked: a file renamed into its name
// after the check is never what a reader reads or a writer copies, and a
// writer's close keeps it (the session's changes are dropped); what is
// not a regular file at the name (a FIFO, a folder) is refused at once by
// every open and by the library's start; a store that holds a writing
// session keeps it through a second open; a session on a store its previous
// session committed checks nothing again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "files/dbfs_internal.h"
#include "files/dbfs_verify.h"
#include "support/child_process.h"
#include "support/dbfs_fixture.h"
#include "support/temp_dir.h"
#include "zarns/dbfs.h"
#include "zarns/lifecycle.h"

using zarns::test::DescribeStatus;
using zarns::test::ExitedCleanly;
using zarns::test::InChild;
using zarns::test::InTempDir;
using zarns::test::ReadStored;
using zarns::test::WritableStore;

namespace {

void BuildStore(const char* name, const std::string& content) {
  WritableStore s(name, 0);
  ASSERT_EQ(s.result(), 0) << name;
  ASSERT_EQ(s.Write("f", content), 0);
}

// The file of a sound store with one page zeroed in its middle.
void Damage(const zarns::test::TempDir& dir, const std::string& name) {
  std::string bytes = dir.Read(name);
  const size_t page = 2048, middle = bytes.size() / page / 2;
  ASSERT_GT(middle, 0u);
  std::fill(bytes.begin() + std::ptrdiff_t(middle * page), bytes.begin() + std::ptrdiff_t((middle + 1) * page), '\0');
  dir.Write(name, bytes);
}

// What the seam renames over the store's name once its check is done.
const char* g_swapIn = nullptr;
void SwapAfterCheck(const char* name) {
  if (!g_swapIn) return;
  ::rename(g_swapIn, name);
  g_swapIn = nullptr;
}

class StoreBinding : public InTempDir {
 protected:
  ~StoreBinding() override {
    zarns::dbfs::SetAfterCheckHookForTest(nullptr);
    zfShutdownGraph();
  }
};

TEST_F(StoreBinding, AFileRenamedInAfterTheCheckIsNeverTheOneUsed) {
  struct Case {
    const char* what;
    bool damaged;
    bool writer;
  } cases[] = {
      {"another store, reader", false, false},
      {"a damaged store, reader", true, false},
      {"another store, writer", false, true},
      {"a damaged store, writer", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove("a.dbfs");
    std::remove("a.dbfs.ok");
    BuildStore("a.dbfs", "checked");
    std::string other(3000, 'o');
    BuildStore("swap.dbfs", other);
    for (int i = 0; i < 40; ++i) {
      WritableStore grow("swap.dbfs", 0, 0);
      ASSERT_EQ(grow.Write("g" + std::to_string(i), other), 0);
    }
    if (c.damaged) Damage(dir, "swap.dbfs");
    const std::string swapped = dir.Read("swap.dbfs");
    zarns::dbfs::SetAfterCheckHookForTest(&SwapAfterCheck);
    // In a child: a store used without its check may hang or crash.
    const int status = InChild(
        [&] {
          g_swapIn = "swap.dbfs";
          dbfs_store s;
          if (dbfs_open_store(&s, "a.dbfs", 0, c.writer ? 0u : kDbfsReadOnly) != 0) return 2;
          if (g_swapIn) return 3;  // the seam was not reached
          int r;
          if (ReadStored(&s, "f", &r) != "checked" || r != 0) return 4;
          if (c.writer && dbfs_write_file(&s, "w", "written", 7, 0) != 0) return 5;
          return dbfs_close(&s) == (c.writer ? kDbfsErrBusy : 0) ? 0 : 6;
        },
        20);
    zarns::dbfs::SetAfterCheckHookForTest(nullptr);
    ASSERT_TRUE(ExitedCleanly(status)) << DescribeStatus(status);
    EXPECT_FALSE(std::filesystem::exists("swap.dbfs")) << "the seam renamed it";
    // The writer's close kept the file renamed in, byte for byte.
    if (c.writer) {
      EXPECT_TRUE(dir.Read("a.dbfs") == swapped);
    }
  }
}

TEST_F(StoreBinding, WhatIsNoRegularFileAtTheNameIsRefusedAtOnce) {
  BuildStore("sound.dbfs", "sound");
  struct Case {
    const char* what;
    const char* name;
    bool fifo;  // else a folder
  } cases[] = {
      {"a FIFO as client.dbfs", "client.dbfs", true},
      {"a folder as client.dbfs", "client.dbfs", false},
      {"a FIFO as char.dbfs", "char.dbfs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("client.dbfs");
    std::filesystem::remove_all("char.dbfs");
    if (std::string(c.name) == "char.dbfs") std::filesystem::copy_file("sound.dbfs", "client.dbfs");
    if (c.fifo)
      ASSERT_EQ(::mkfifo(c.name, 0644), 0);
    else
      ASSERT_TRUE(std::filesystem::create_directory(c.name));
    const int status = InChild(
        [&] {
          dbfs_store s;
          if (dbfs_open_store(&s, c.name, 0, kDbfsReadOnly) != kDbfsErrOpenConfig) return 2;
          if (dbfs_open_store(&s, c.name, 0, kDbfsCreate) != kDbfsErrOpenConfig) return 3;
          if (dbfs_open_store(&s, c.name, 0, 0) != kDbfsErrOpenConfig) return 4;
          if (zfInitGraph() != 0) return 5;
          return 0;
        },
        10);
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeStatus(status);
    struct stat st;
    ASSERT_EQ(::lstat(c.name, &st), 0);
    EXPECT_EQ(c.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true) << "left as it was";
  }
}

TEST_F(StoreBinding, ASecondOpenKeepsTheWritingSession) {
  BuildStore("a.dbfs", "first");
  BuildStore("b.dbfs", "other");
  dbfs_store s;
  ASSERT_EQ(dbfs_open_store(&s, "a.dbfs", 0, 0), 0);
  ASSERT_EQ(dbfs_write_file(&s, "before", "1", 1, 0), 0);
  EXPECT_EQ(dbfs_open_store(&s, "b.dbfs", 0, kDbfsReadOnly), kDbfsErrArgument);
  EXPECT_EQ(dbfs_open_store(&s, "a.dbfs", 0, kDbfsCreate), kDbfsErrArgument);
  EXPECT_STREQ(s.name, "a.dbfs");
  ASSERT_EQ(dbfs_write_file(&s, "after", "2", 1, 0), 0);
  ASSERT_EQ(dbfs_close(&s), 0);
  ASSERT_EQ(dbfs_open_store(&s, "a.dbfs", 0, kDbfsReadOnly), 0) << "closed: the store may be opened again";
  int r;
  EXPECT_EQ(ReadStored(&s, "f", &r), "first");
  EXPECT_EQ(ReadStored(&s, "before", &r), "1");
  EXPECT_EQ(ReadStored(&s, "after", &r), "2");
  dbfs_close(&s);
  for (const auto& e : std::filesystem::directory_iterator("."))
    EXPECT_EQ(e.path().filename().string().rfind(".zarns-store-", 0), std::string::npos) << e.path();
}

// The session's commit stamps the store it made: the next session and the
// next start check nothing.
TEST_F(StoreBinding, ASessionAfterASessionChecksNothing) {
  BuildStore("client.dbfs", "first");
  std::filesystem::remove("client.dbfs.ok");
  std::uint64_t walks = zarns::dbfs::StoreWalksForTest();
  {
    WritableStore w("client.dbfs", 0, 0);
    ASSERT_EQ(w.Write("a", "a"), 0);
    EXPECT_EQ(zarns::dbfs::StoreWalksForTest() - walks, 1u) << "a store new to this machine is checked";
  }
  walks = zarns::dbfs::StoreWalksForTest();
  for (int session = 0; session < 2; ++session) {
    dbfs_store s;
    ASSERT_EQ(dbfs_open_store(&s, "client.dbfs", 0, 0), 0);
    ASSERT_EQ(dbfs_write_file(&s, "b", "b", 1, 0), 0);
    ASSERT_EQ(dbfs_close(&s), 0);
  }
  ASSERT_EQ(zfInitGraph(), 1);
  zfShutdownGraph();
  EXPECT_EQ(zarns::dbfs::StoreWalksForTest(), walks);
}

}  // namespace
