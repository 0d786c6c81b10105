// Library load and unload: what load builds, the unload order, and a process
// that exits with packs still open and bitmaps leaked.
#include "engine/library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "files/pack_table.h"
#include "memmgr/memmgr.h"
#include "support/temp_dir.h"
#include "support/vdf_writer.h"
#include "zarns/bitmap.h"
#include "zarns/checkptr.h"
#include "zarns/vfile.h"
#include "zarns/window.h"

namespace {

using zarns::test::Member;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;
using zarns::test::VdfImage;

// Names of unload steps in the order the trace hook reports them.
std::vector<std::string> g_steps;

// Writes a pack holding one member, data/a.txt, for OpenDataFile to open.
void WritePack(const std::string& name) {
  std::ofstream(name, std::ios::binary) << VdfImage({Member("data/a.txt", "hello")});
}

// fcntl with F_GETFD fails with EBADF only for a descriptor that is not open, so any other outcome
// counts as open.
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Unloads first so the rebuild is measured alone: building and releasing an unused library must
// make and free exactly one block, the DC cache, leave every pack slot empty (handle −1, no
// directory, id 0) and the registry count unchanged. It ends rebuilt for the tests that follow.
TEST(Library, LoadBuildsTheEmptyStateAndUnloadWithoutUseFreesOnlyTheCache) {
  ASSERT_TRUE(zarns::LibraryStaticsBuilt());  // built when the library was loaded
  zarns::ReleaseLibraryStatics();
  int ranges = ZCheckPtrTable::Count();
  memmgr::ResetStats();
  zarns::BuildLibraryStatics();
  EXPECT_EQ(zarns::LibraryDcCache().capacity, 2);
  EXPECT_EQ(zarns::LibraryDcCache().count, 0);
  for (int i = 0; i < kPackSlotCount; ++i) {
    const PackSlot& s = PackTable()[i];
    EXPECT_EQ(s.handle, -1);
    EXPECT_EQ(s.directory, nullptr);
    EXPECT_EQ(s.packId, 0u);
  }
  zarns::ReleaseLibraryStatics();
  memmgr::Stats st = memmgr::GetStats();
  EXPECT_EQ(st.allocations, 1u);  // the cache array of two pairs
  EXPECT_EQ(st.frees, 1u);
  EXPECT_EQ(ZCheckPtrTable::Count(), ranges);
  zarns::ReleaseLibraryStatics();  // a second unload does nothing
  EXPECT_EQ(memmgr::GetStats().frees, 1u);
  zarns::BuildLibraryStatics();
}

// With every allocation failing the rebuild leaves a cache of capacity 0; the first GetDC grows it
// to two entries, and a second GetDC returns the same DC.
TEST(Library, FailedCacheAllocationAtLoadLeavesACacheThatGrowsLater) {
  zarns::ReleaseLibraryStatics();
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    zarns::BuildLibraryStatics();
  }
  EXPECT_EQ(zarns::LibraryDcCache().capacity, 0);
  VWindow::Init(nullptr);
  VWindow w;
  ASSERT_TRUE(w.Create("w", WS_POPUP, 10, 10, 0, 0, nullptr));
  HDC dc = w.GetDC();
  EXPECT_EQ(zarns::LibraryDcCache().capacity, 2);
  EXPECT_EQ(w.GetDC(), dc);
}

// Per first-use static: its bitmap, the pack's descriptor, and whether that descriptor was still
// open when the static was released.
struct MaskProbe {
  VBitmap* mask;
  int packFd;
  bool packOpenAtRelease;
};

TEST(Library, UnloadReleasesFirstUseStaticsThenCachesPoolsAndPacksLast) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  WritePack("data.vdf");
  ASSERT_EQ(VFile::OpenDataFile("data.vdf"), 0u);
  PackSlot& slot = PackTable()[0];
  ASSERT_GE(slot.handle, 0);
  int fd = slot.handle;
  void* directory = slot.directory;
  ASSERT_EQ(ZCheckPtrTable::IsValid(directory, 16), 1);

  // Two statics made on first use (as the blend masks are), and a leaked bitmap.
  static MaskProbe older, newer;
  std::vector<MaskProbe*> released;
  // The unload callback is a lambda without captures, passed as a plain function, so it reaches
  // the list through this static pointer.
  static std::vector<MaskProbe*>* order;
  order = &released;
  // Registered older first; unload must release newer first, while the pack is still open.
  for (MaskProbe* p : {&older, &newer}) {
    p->mask = new VBitmap(8, 8);
    ASSERT_TRUE(p->mask->IsValid());
    p->packFd = fd;
    ASSERT_TRUE(zarns::AtLibraryUnload(
        [](void* o) {
          auto* probe = static_cast<MaskProbe*>(o);
          probe->packOpenAtRelease = FdOpen(probe->packFd);
          order->push_back(probe);
          delete probe->mask;
        },
        p));
  }
  void* olderPixels = older.mask->GetBmpStruct()->bits;
  auto* leaked = new VBitmap(4, 4);
  void* leakedPixels = leaked->GetBmpStruct()->bits;

  g_steps.clear();
  zarns::SetUnloadTraceForTest([](const char* step) { g_steps.push_back(step); });
  zarns::ReleaseLibraryStatics();
  zarns::SetUnloadTraceForTest(nullptr);

  // The first-use statics go first, then the canvas pool, DC cache and object pool, and the pack
  // slots last.
  std::vector<std::string> expected = {"first-use static", "first-use static", "canvas pool",
                                       "dc cache",         "object pool",      "pack slots"};
  EXPECT_EQ(g_steps, expected);
  EXPECT_EQ(released, (std::vector<MaskProbe*>{&newer, &older}));
  EXPECT_TRUE(older.packOpenAtRelease);
  EXPECT_TRUE(newer.packOpenAtRelease);
  EXPECT_EQ(ZCheckPtrTable::IsValid(olderPixels, 1), 0);
  // After unload the pack's descriptor is closed and its directory is no longer registered.
  EXPECT_FALSE(FdOpen(fd));
  EXPECT_EQ(ZCheckPtrTable::IsValid(directory, 1), 0);
  EXPECT_EQ(slot.handle, -1);
  EXPECT_EQ(slot.directory, nullptr);
  // Unload does not walk the registry: the host's leaked bitmap keeps its range.
  EXPECT_EQ(ZCheckPtrTable::IsValid(leakedPixels, 16), 1);
  delete leaked;
  // Rebuilt so the tests that follow find the library loaded.
  zarns::BuildLibraryStatics();
}

// Reachable (volatile: the store is kept), so leak checking excuses the bitmap.
VBitmap* volatile g_leakedAtExit = nullptr;

// Runs in a forked child so the parent can judge process exit by status alone. Setup failures
// leave with _exit, which skips static destruction, with codes 3 and 4; the normal path leaves
// through std::exit with a pack open, a DC fetched, a first-use mask registered and a bitmap
// leaked, and must still end with status 0.
TEST(Library, ProcessExitsCleanlyWithPacksOpenAndBitmapsLeaked) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  WritePack("data.vdf");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (VFile::OpenDataFile("data.vdf") != 0) _exit(3);
    g_leakedAtExit = new VBitmap(16, 16);
    static VBitmap* mask = new VBitmap(8, 8);
    zarns::AtLibraryUnload([](void*) { delete mask; }, nullptr);
    VWindow::Init(nullptr);
    static VWindow window;
    if (!window.Create("w", WS_POPUP, 10, 10, 0, 0, nullptr)) _exit(4);
    window.GetDC();
    std::exit(0);  // static destruction runs the unload
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
