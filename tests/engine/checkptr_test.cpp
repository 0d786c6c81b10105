/*
 * Tests the checked-pointer registry. Add registers an address range, Remove drops a range only by
 * its exact start, and IsValid answers 1 when a queried span lies wholly inside one registered
 * range. The table is shared by the whole process, so each test starts and ends with a reset. A
 * fake clock and a log capture let the rate-limited error lines be compared word for word.
 * Single-thread cases pin down containment, duplicates, unsigned ordering and the full-table
 * limit. Threaded cases check that adds, removals and repeated lookups from several threads agree,
 * and other cases cover ZCheckPtr objects and CheckedAlloc/CheckedFree blocks.
 */
#include "zarns/checkptr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/checkptr_internal.h"
#include "memmgr.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "zarns/memory.h"

namespace {

// Lets each case name an exact numeric address, including ones near UINTPTR_MAX, without owning
// any memory there.
const void* P(std::uintptr_t a) { return reinterpret_cast<const void*>(a); }

// The clock supplies the ticks that the one-message-per-second limit is measured against, and log
// collects every message written, in order.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { zarns::ResetCheckPtrTableForTest(); }
  void TearDown() override { zarns::ResetCheckPtrTableForTest(); }
  zarns::test::FakeClock clock;
  zarns::test::LogCapture log;
};

// A query passes only when size is positive and [at, at + size) fits in [p, p + 100). For example,
// p + 99 with size 1 ends at p + 100 and fits, while p + 1 with size 100 ends at p + 101 and fails
// by one byte. Sizes like 2^40 or INT64_MAX must fail rather than wrap the end address around.
TEST_F(Registry, ContainmentTable) {
  const std::uintptr_t p = 0x10000;
  ZCheckPtrTable::Add(P(p), 100);
  struct Case {
    std::uintptr_t at;
    std::int64_t size;
    int valid;
  } cases[] = {
      {p, 100, 1},      {p + 99, 1, 1}, {p + 50, 50, 1}, {p, 101, 0},
      {p + 1, 100, 0},  {p - 1, 1, 0},  {p, 0, 0},       {p, -5, 0},
      {p + 100, 1, 0},  {p, std::int64_t(1) << 40, 0},   {p + 99, INT64_MAX, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZCheckPtrTable::IsValid(P(c.at), c.size), c.valid) << std::hex << c.at << " " << c.size;

  ZCheckPtrTable::Remove(P(p + 50));  // only an exact start removes
  EXPECT_EQ(ZCheckPtrTable::Count(), 1);
  ZCheckPtrTable::Remove(P(p));
  EXPECT_EQ(ZCheckPtrTable::Count(), 0);
}

// An empty table answers 0, and Remove of an unknown start is a no-op. Ranges of length 0 or less
// are never stored. CheckPtrFindForTest gives the index of the range holding an address, here 0
// for the only entry.
TEST_F(Registry, EmptyTableAndIgnoredLengths) {
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x1000), 1), 0);
  ZCheckPtrTable::Remove(P(0x1000));
  ZCheckPtrTable::Add(P(0x1000), 0);
  ZCheckPtrTable::Add(P(0x1000), -3);
  EXPECT_EQ(ZCheckPtrTable::Count(), 0);
  ZCheckPtrTable::Add(P(0x1000), 1);
  EXPECT_EQ(zarns::CheckPtrFindForTest(P(0x1000)), 0);
}

TEST_F(Registry, RangeIsContainedNearTheTopOfTheAddressSpace) {
  // The last byte of the address space: p + size - 1 must not wrap.
  const std::uintptr_t top = UINTPTR_MAX - 15;
  ZCheckPtrTable::Add(P(top), 16);
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(top), 16), 1);
  // top + 8 + 9 would end one past UINTPTR_MAX, so this span must be refused instead of wrapping
  // to 0.
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(top + 8), 9), 0);
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(top + 8), 8), 1);
}

// An Add whose start falls inside the range before it is refused and logged as a duplicate. That
// covers the same start and also p + 99, its last byte. Only p + 100 is the first free address.
TEST_F(Registry, DuplicatesAndPredecessorRule) {
  const std::uintptr_t p = 0x20000;
  ZCheckPtrTable::Add(P(p), 100);
  ZCheckPtrTable::Add(P(p), 100);
  EXPECT_EQ(ZCheckPtrTable::Count(), 1);
  ZCheckPtrTable::Add(P(p + 99), 10);  // starts on the last byte
  EXPECT_EQ(ZCheckPtrTable::Count(), 1);
  ZCheckPtrTable::Add(P(p + 100), 10);  // one past it
  EXPECT_EQ(ZCheckPtrTable::Count(), 2);
  // A range reaching into its successor is still accepted: only the
  // predecessor is tested.
  ZCheckPtrTable::Add(P(p - 10), 50);
  EXPECT_EQ(ZCheckPtrTable::Count(), 3);

  const auto msgs = log.Messages();
  const std::string dup = "Error: Address [" + std::to_string(std::intptr_t(p)) + "] is duplicate!";
  const std::string dupLast =
      "Error: Address [" + std::to_string(std::intptr_t(p + 99)) + "] is duplicate!";
  // Only the two refused adds log anything; the overlapping p - 10 add is silent.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], dup);
  EXPECT_EQ(msgs[1], dupLast);

  ZCheckPtrTable::Remove(P(p));
  // The remaining p - 10 range covers p - 10 up to p + 39, so p + 60 is no longer inside any
  // range.
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(p + 60), 1), 0);
}

// Ranges sort by unsigned address. So 0x7FFFFFF0 < 0xFFFF0000 < 2^40 < UINTPTR_MAX - 0x100 take
// indices 0 to 3, even though the last would be negative as a signed value. An address past every
// range's end, or below the first range, gives -1.
TEST_F(Registry, UnsignedOrderAndSignedLogAddress) {
  const std::uintptr_t addrs[] = {0xFFFF0000u, 0x7FFFFFF0u, std::uintptr_t(1) << 40,
                                  UINTPTR_MAX - 0x100};
  for (auto a : addrs) ZCheckPtrTable::Add(P(a), 16);
  ASSERT_EQ(ZCheckPtrTable::Count(), 4);
  EXPECT_EQ(zarns::CheckPtrFindForTest(P(0x7FFFFFF0u)), 0);
  EXPECT_EQ(zarns::CheckPtrFindForTest(P(0xFFFF0008u)), 1);
  EXPECT_EQ(zarns::CheckPtrFindForTest(P((std::uintptr_t(1) << 40) + 3)), 2);
  EXPECT_EQ(zarns::CheckPtrFindForTest(P(UINTPTR_MAX)), 3);
  EXPECT_EQ(zarns::CheckPtrFindForTest(P(0x100)), -1);
  for (auto a : addrs) EXPECT_EQ(ZCheckPtrTable::IsValid(P(a + 15), 1), 1);

  // 16 bytes are registered there, so 17 bytes overrun. The message prints the address as a signed
  // intptr_t, followed by the table's count of 4.
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(UINTPTR_MAX - 0x100), 17), 0);
  const auto msgs = log.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "Check Ptr: Ptr[" + std::to_string(std::intptr_t(UINTPTR_MAX - 0x100)) +
                         "], size(17) is invalid, total ptr size is 4!");
}

// Within a second of a logged failure, a later failure (+10 ms) logs nothing; at +1001 ms one logs
// again. Report writes its file/func line only while a logged failure is still unreported, and
// only once. With no pending failure, or after a suppressed one, it writes nothing. A null name
// keeps the failure pending for the next Report.
TEST_F(Registry, InvalidMessageIsRateLimitedAndReportFollowsItOnce) {
  ZCheckPtrTable::Report(".\\blit", "safe_blit16");  // nothing pending
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x500), 4), 0);
  ZCheckPtrTable::Report(".\\blit", "safe_blit16");
  clock.Advance(10);
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x600), 8), 0);
  ZCheckPtrTable::Report(".\\blit", "safe_blit16");
  clock.Advance(991);  // 1,001 ms after the first message
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x700), 2), 0);
  ZCheckPtrTable::Report(nullptr, "x");  // needs both names: stays pending
  ZCheckPtrTable::Report(".\\achannel", "safe_alpha_blit");

  const std::vector<std::string> expected = {
      "Check Ptr: Ptr[1280], size(4) is invalid, total ptr size is 0!",
      "invalid ptr.  file(.\\blit) func(safe_blit16)",
      "Check Ptr: Ptr[1792], size(2) is invalid, total ptr size is 0!",
      "invalid ptr.  file(.\\achannel) func(safe_alpha_blit)",
  };
  EXPECT_EQ(log.Messages(), expected);
}

TEST_F(Registry, RateLimitSurvivesTickWrap) {
  // Elapsed time is an unsigned tick difference. From 0xFFFFFF00 to 0x100 is 0x200 = 512 ms, so
  // that failure is suppressed; to 0x400 it is 0x500 = 1280 ms, so it logs.
  clock.SetTick(0xFFFFFF00u);
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x500), 4), 0);
  clock.SetTick(0x100);  // 512 ms later across the wrap
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x500), 4), 0);
  clock.SetTick(0x400);  // 1,280 ms after the first
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x500), 4), 0);
  EXPECT_EQ(log.Messages().size(), 2u);
}

// Once Count reaches kMaxRanges, further Adds are dropped. The two drops within the same second
// give one message; the drop after 1001 ms gives the second.
TEST_F(Registry, FullTableDropsNewRangesWithOneMessagePerSecond) {
  const int n = ZCheckPtrTable::kMaxRanges;
  for (int i = 0; i < n; ++i) ZCheckPtrTable::Add(P(0x100000 + std::uintptr_t(i) * 16), 8);
  ASSERT_EQ(ZCheckPtrTable::Count(), n);
  ZCheckPtrTable::Add(P(0x10), 8);
  ZCheckPtrTable::Add(P(0x20), 8);
  EXPECT_EQ(ZCheckPtrTable::Count(), n);
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x10), 1), 0);
  clock.Advance(1001);
  ZCheckPtrTable::Add(P(0x30), 8);
  auto msgs = log.Messages();
  const std::string full = "Check Ptr: Ptr size is 131072, too large!";
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), full), 2);
  // Every held range is still found.
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x100000 + std::uintptr_t(n - 1) * 16 + 7), 1), 1);
  // Range 777 lies mid-table, checked to show the dropped adds disturbed nothing already held.
  EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x100000 + std::uintptr_t(777) * 16), 8), 1);
}

// Placement new in local storage keeps the address readable after the destructor runs. That lets
// the static IsValidPtr show the destructor unregistered it.
TEST_F(Registry, CheckPtrObjectsKeepTheirOwnRegistration) {
  alignas(ZCheckPtr) unsigned char storage[sizeof(ZCheckPtr)];
  auto* a = new (storage) ZCheckPtr;
  EXPECT_EQ(a->IsValidPtr(), 1);
  // Copy construction and assignment register the new object's own address and leave the source
  // registered.
  ZCheckPtr b(*a);  // a copy is alive too
  EXPECT_EQ(b.IsValidPtr(), 1);
  ZCheckPtr c;
  c = *a;
  EXPECT_EQ(c.IsValidPtr(), 1);
  EXPECT_EQ(a->IsValidPtr(), 1);
  a->~ZCheckPtr();
  EXPECT_EQ(ZCheckPtr::IsValidPtr(storage), 0);
  EXPECT_EQ(b.IsValidPtr(), 1);
}

// Each of 8 threads works in its own 16 MiB region (t << 24), with 32-byte ranges spaced 64 apart.
// Each range is checked right after its own add, and odd i are removed, leaving 1000 per thread.
TEST_F(Registry, ThreadsAddCheckAndRemoveDisjointRanges) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        const std::uintptr_t a = 0x1000000 + (std::uintptr_t(t) << 24) + std::uintptr_t(i) * 64;
        ZCheckPtrTable::Add(P(a), 32);
        if (!ZCheckPtrTable::IsValid(P(a + 31), 1)) ++failures;
        if (i % 2) ZCheckPtrTable::Remove(P(a));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ZCheckPtrTable::Count(), 8 * 1000);
}

// Writers insert and remove ranges between ranges that stay (every insert
// and removal shifts the stable ones in the table) while readers check the
// stable ranges all along: they must never stop being found, and the
// writers' own ranges are found while they hold them.
using RegistryTableThreads = Registry;

TEST_F(RegistryTableThreads, StableRangesStayFoundWhileOthersComeAndGo) {
  // Stable ranges take bytes 0 to 255 of each 4096-byte slot. Writer offsets 512 to 2048 hold 64
  // bytes each, so no two ranges overlap.
  constexpr std::uintptr_t kBase = 0x40000000;
  constexpr int kStable = 256, kWriters = 4, kReaders = 2, kRounds = 300;
  // Stable range i at kBase + 4096 i; writer w uses the gaps at + 512 (w + 1).
  for (int i = 0; i < kStable; ++i) ZCheckPtrTable::Add(P(kBase + 4096 * std::uintptr_t(i)), 256);
  std::atomic<bool> writing{true};
  std::atomic<int> lost{0}, missing{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      // Each pass probes byte pass % 256 of every range this reader owns, so over time every byte
      // of each stable range gets checked.
      for (int pass = 0; writing.load(); ++pass)
        for (int i = r; i < kStable; i += kReaders)
          if (!ZCheckPtrTable::IsValid(P(kBase + 4096 * std::uintptr_t(i) + std::uintptr_t(pass % 256)), 1)) ++lost;
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const std::uintptr_t offset = 512 * std::uintptr_t(w + 1);
      for (int round = 0; round < kRounds; ++round) {
        // Each round a writer adds 16 consecutive slots starting at (round * 37) % 256, wrapping
        // past slot 255. It checks each one's last byte, then removes them all.
        const int first = (round * 37) % kStable, count = 16;
        for (int k = 0; k < count; ++k)
          ZCheckPtrTable::Add(P(kBase + 4096 * std::uintptr_t((first + k) % kStable) + offset), 64);
        for (int k = 0; k < count; ++k)
          if (!ZCheckPtrTable::IsValid(P(kBase + 4096 * std::uintptr_t((first + k) % kStable) + offset + 63), 1))
            ++missing;
        for (int k = 0; k < count; ++k) ZCheckPtrTable::Remove(P(kBase + 4096 * std::uintptr_t((first + k) % kStable) + offset));
      }
    });
  for (auto& t : writers) t.join();
  // Readers stop only after every writer has joined, so they keep checking through every add and
  // removal.
  writing = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(ZCheckPtrTable::Count(), kStable);
}

// Real blocks taken and given back from several threads: every block is
// registered while it lives, and the allocator and registry end balanced.
TEST_F(RegistryTableThreads, CheckedBlocksFromManyThreads) {
  // Block sizes run from 16 to 215 bytes. Each thread keeps at most 8 blocks live and frees the
  // oldest first. A null block is skipped. The registry count and the allocator's allocation/free
  // totals must return to balance.
  const int before = ZCheckPtrTable::Count();
  const memmgr::Stats start = memmgr::GetStats();
  std::atomic<int> unregistered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<void*> held;
      for (int i = 0; i < 2000; ++i) {
        const std::int64_t size = 16 + (i * 7 + t) % 200;
        void* b = CheckedAlloc(size);
        if (!b) continue;
        std::memset(b, t, size_t(size));
        if (!ZCheckPtrTable::IsValid(b, size)) ++unregistered;
        held.push_back(b);
        if (held.size() > 8) {
          CheckedFree(held.front());
          held.erase(held.begin());
        }
      }
      for (void* b : held) CheckedFree(b);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(unregistered.load(), 0);
  EXPECT_EQ(ZCheckPtrTable::Count(), before);
  const memmgr::Stats end = memmgr::GetStats();
  EXPECT_EQ(end.allocations - start.allocations, end.frees - start.frees);
}

// Checks answered from the per-thread cache of found ranges agree with the
// table after every kind of change, and a failure is still logged.
TEST_F(Registry, RepeatedChecksFollowEveryChangeOfTheTable) {
  const std::uintptr_t p = 0x40000, q = 0x50000;
  ZCheckPtrTable::Add(P(p), 100);
  // The whole 100-byte range is checked once here, so the steps below start from a range the
  // thread has already found.
  ASSERT_EQ(ZCheckPtrTable::IsValid(P(p), 100), 1);  // now remembered
  struct Step {
    const char* what;
    void (*change)();
    std::uintptr_t at;
    std::int64_t size;
    int valid;
  } steps[] = {
      {"unchanged, inside", [] {}, p + 10, 90, 1},
      {"unchanged, one past", [] {}, p + 10, 91, 0},
      {"unchanged, no size", [] {}, p, 0, 0},
      {"another range added", [] { ZCheckPtrTable::Add(P(0x50000), 16); }, p, 100, 1},
      {"removed", [] { ZCheckPtrTable::Remove(P(0x40000)); }, p, 1, 0},
      {"added again, shorter", [] { ZCheckPtrTable::Add(P(0x40000), 40); }, p, 41, 0},
      {"shorter range itself", [] {}, p + 39, 1, 1},
      {"the other range", [] {}, q, 16, 1},
      {"table reset", [] { zarns::ResetCheckPtrTableForTest(); }, q, 16, 0},
  };
  // Each change is applied once and then checked twice. The second answer follows the first on the
  // same thread, so stale remembered ranges would show up. The five failing steps give 10
  // messages.
  for (const Step& s : steps) {
    s.change();
    for (int again = 0; again < 2; ++again) {
      clock.Advance(1001);  // every failure may log
      EXPECT_EQ(ZCheckPtrTable::IsValid(P(s.at), s.size), s.valid) << s.what << (again ? " (again)" : "");
    }
  }
  // More ranges than the cache holds, checked round and round.
  for (std::uintptr_t i = 0; i < 9; ++i) ZCheckPtrTable::Add(P(0x60000 + i * 0x100), 0x80);
  for (int round = 0; round < 3; ++round)
    for (std::uintptr_t i = 0; i < 9; ++i) {
      // The 1-byte check on the last byte passes; the 2-byte check runs one byte past the
      // 0x80-byte range and fails. That is 9 times 3 = 27 more messages, each allowed by the 1001
      // ms advance before it.
      EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x60000 + i * 0x100 + 0x7F), 1), 1);
      clock.Advance(1001);
      EXPECT_EQ(ZCheckPtrTable::IsValid(P(0x60000 + i * 0x100 + 0x7F), 2), 0);
    }
  const auto msgs = log.Messages();
  const auto invalid = std::count_if(msgs.begin(), msgs.end(),
                                     [](const std::string& m) { return m.rfind("Check Ptr: Ptr[", 0) == 0; });
  EXPECT_EQ(invalid, 2 * 5 + 27);  // each failed step twice, then the round ones
}

// A range one thread keeps finding is refused to it as soon as another
// thread removes it, and found again once added back.
TEST(RegistryThreads, RemovalOnAnotherThreadIsSeenAtOnce) {
  zarns::ResetCheckPtrTableForTest();
  zarns::test::LogCapture log;
  // Static, so the block has a real address that outlives the drawer thread.
  static unsigned char block[64];
  ZCheckPtrTable::Add(block, sizeof block);
  std::atomic<int> phase{0};
  std::vector<int> answers;
  std::thread drawer([&] {
    for (int expect = 0; expect < 3; ++expect) {
      while (phase.load() != 2 * expect) std::this_thread::yield();
      for (int i = 0; i < 100; ++i) answers.push_back(ZCheckPtrTable::IsValid(block + 8, 32));
      phase.store(2 * expect + 1);
    }
  });
  while (phase.load() != 1) std::this_thread::yield();
  ZCheckPtrTable::Remove(block);
  phase.store(2);
  while (phase.load() != 3) std::this_thread::yield();
  ZCheckPtrTable::Add(block, sizeof block);
  phase.store(4);
  drawer.join();
  // answers is written only by the drawer, so reading it after join needs no lock.
  ASSERT_EQ(answers.size(), 300u);
  EXPECT_EQ(std::count(answers.begin(), answers.begin() + 100, 1), 100);
  EXPECT_EQ(std::count(answers.begin() + 100, answers.begin() + 200, 0), 100);
  EXPECT_EQ(std::count(answers.begin() + 200, answers.end(), 1), 100);
  zarns::ResetCheckPtrTableForTest();
}

}  // namespace
