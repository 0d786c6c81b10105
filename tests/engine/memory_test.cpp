/*
 * Tests the engine's allocation layer. It covers a slot heap that hands out fixed-size slots from
 * chained blocks and keeps them across Rewind, and class and record operator new routed through
 * the allocator. It also covers the checked allocator that registers ranges in the pointer table,
 * owners that free their block and then themselves, the memory template's statics, and the spin
 * lock. Allocation and free counts come from memmgr's stats, which tests reset before measuring;
 * failures are forced with FailAll inside a FailureScope, and allocations after that block succeed
 * again.
 */
#include "zarns/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/checkptr_internal.h"
#include "memmgr.h"
#include "zarns/checkptr.h"
#include "zarns/object.h"

namespace {

// Turns a pointer into an integer so slot spacing and alignment can be checked with plain
// arithmetic.
std::uintptr_t Addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The first 127 slots come from the heap itself, kSlotSize apart, with the first aligned to 16.
// The 128th Alloc takes a block from memmgr. After Rewind the same addresses come back in the same
// order, the chained block included.
TEST(ObjectHeap, HandsOut127SlotsPerBlockAndReusesBlocksAfterRewind) {
  VObjectHeap heap;
  memmgr::ResetStats();
  std::vector<void*> first;
  for (int i = 0; i < 127; ++i) first.push_back(heap.Alloc());
  EXPECT_EQ(memmgr::GetStats().allocations, 0u) << "the first block lives inside the heap";
  for (int i = 1; i < 127; ++i) EXPECT_EQ(Addr(first[i]) - Addr(first[i - 1]), kSlotSize);
  EXPECT_EQ(Addr(first[0]) % 16, 0u);

  void* second = heap.Alloc();  // slot 127 is skipped: a new block
  EXPECT_EQ(memmgr::GetStats().allocations, 1u);
  // The new slot is not placed right after the last one, so it does not come from the first block.
  EXPECT_NE(Addr(second), Addr(first[126]) + kSlotSize);

  heap.Rewind();
  memmgr::ResetStats();
  for (int i = 0; i < 127; ++i) EXPECT_EQ(heap.Alloc(), first[i]);
  EXPECT_EQ(heap.Alloc(), second);
  EXPECT_EQ(memmgr::GetStats().allocations, 0u) << "the chain is kept across rewinds";
}

// A failed block allocation returns null and is retried on each later Alloc, so once failures stop
// the next call gets a fresh block.
TEST(ObjectHeap, FailedBlockAllocationReturnsNullThenRetries) {
  VObjectHeap heap;
  // Fills the heap's own block so that the next Alloc needs memmgr.
  for (int i = 0; i < 127; ++i) ASSERT_NE(heap.Alloc(), nullptr);
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    EXPECT_EQ(heap.Alloc(), nullptr);
    EXPECT_EQ(heap.Alloc(), nullptr);
  }
  void* slot = heap.Alloc();
  ASSERT_NE(slot, nullptr);
  EXPECT_NE(heap.Alloc(), slot);
}

TEST(ObjectHeap, DestructorFreesEveryChainedBlock) {
  memmgr::ResetStats();
  {
    VObjectHeap heap;
    // 382 slots are 127 inside the heap plus 255 more, which is 127, 127 and 1 across three
    // chained blocks. That gives three allocations, and the destructor frees all three.
    for (int i = 0; i < 127 * 3 + 1; ++i) ASSERT_NE(heap.Alloc(), nullptr);
  }
  auto s = memmgr::GetStats();
  EXPECT_EQ(s.allocations, 3u);
  EXPECT_EQ(s.frees, 3u);
}

// The size argument is ignored, so 1000 bytes and 1 byte each take one slot; records must fit in
// kSlotSize.
TEST(ObjectHeap, RecordOperatorNewIgnoresSizeAndTakesOneSlot) {
  VObjectHeap heap;
  void* a = VObjStruct::operator new(1000, &heap);
  void* b = VObjStruct::operator new(1, &heap);
  EXPECT_EQ(Addr(b) - Addr(a), kSlotSize);
  VObjStruct* r = new (&heap) VObjStruct{3, 4};
  EXPECT_EQ(Addr(r) - Addr(b), kSlotSize);
  EXPECT_EQ(r->x, 3);
}

// Smallest concrete VObject: the overrides return fixed values, and payload gives it a body whose
// size is compared against lastRequest.
struct Drawable : VObject {
  int GetW() const override { return 1; }
  int GetH() const override { return 1; }
  DrawRoutine DrawFunc(DWORD) const override { return nullptr; }
  VObjStruct* Duplicate(VObjectHeap*) const override { return nullptr; }
  long payload[4] = {};
};

// Plain and file/line class new both request exactly sizeof(Drawable). Under forced failure, new
// yields null instead of throwing, and VNew and VMemoryAlloc return null too.
TEST(MemoryFront, ClassOperatorsGoThroughTheAllocatorAndFailAsNull) {
  memmgr::ResetStats();
  Drawable* d = new Drawable;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(memmgr::GetStats().lastRequest, sizeof(Drawable));
  delete d;
  EXPECT_EQ(memmgr::GetStats().frees, 1u);

  Drawable* dbg = new (__FILE__, __LINE__) Drawable;
  ASSERT_NE(dbg, nullptr);
  EXPECT_EQ(memmgr::GetStats().lastRequest, sizeof(Drawable));
  delete dbg;

  memmgr::FailureScope scope;
  memmgr::FailAll(true);
  EXPECT_EQ(new Drawable, nullptr);  // no constructor runs on null
  EXPECT_EQ(VNew(16), nullptr);
  EXPECT_EQ(VMemoryAlloc(16), nullptr);
}

TEST(MemoryFront, CheckedAllocRegistersAndCheckedFreeUnregisters) {
  zarns::ResetCheckPtrTableForTest();
  memmgr::ResetStats();
  // The registered range is exactly 100 bytes long, so a length of 101 fails the check.
  void* p = CheckedAlloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ZCheckPtrTable::IsValid(p, 100), 1);
  EXPECT_EQ(ZCheckPtrTable::IsValid(p, 101), 0);
  CheckedFree(p);
  EXPECT_EQ(ZCheckPtrTable::IsValid(p, 1), 0);
  EXPECT_EQ(memmgr::GetStats().frees, 1u);
  EXPECT_EQ(ZCheckPtrTable::Count(), 0);

  // A negative size returns null without calling the allocator.
  EXPECT_EQ(CheckedAlloc(-5), nullptr);
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    EXPECT_EQ(CheckedAlloc(64), nullptr);
  }
  EXPECT_EQ(ZCheckPtrTable::Count(), 0) << "nothing registered for a failed allocation";
  CheckedFree(nullptr);
}

TEST(MemoryFront, PixelOwnerReleasesBlockThenItself) {
  zarns::ResetCheckPtrTableForTest();
  void* block = CheckedAlloc(32);
  // The owner's release hook is ReleasePixelMemory. ReleaseOwner then makes two frees, one for the
  // pixel block and one for the owner, and leaves no range registered.
  MemoryOwner* owner = NewPixelOwner(block);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->release, &ReleasePixelMemory);
  memmgr::ResetStats();
  ReleaseOwner(owner);
  EXPECT_EQ(memmgr::GetStats().frees, 2u);
  EXPECT_EQ(ZCheckPtrTable::Count(), 0);
}

// The template's statics start zeroed, and Release on an empty pool frees nothing.
TEST(MemoryFront, PoolStaticsStartEmptyAndReleaseFreesNothing) {
  auto& pool = memory<VObject, 1>::pool;
  EXPECT_EQ(pool.blocks, nullptr);
  EXPECT_EQ(pool.count, 0);
  EXPECT_EQ((memory<VObject, 1>::free_list), nullptr);
  EXPECT_EQ((memory<VObject, 1>::thread_atom), 0);
  memmgr::ResetStats();
  pool.Release();
  EXPECT_EQ(memmgr::GetStats().frees, 0u);
}

TEST(SpinLock, TakesAFreeWordAndSerialisesThreads) {
  std::int32_t word = 0;
  // Locking a free word sets it to 1, and unlocking sets it back to 0.
  VThreadLock(&word);
  EXPECT_EQ(word, 1);
  VThreadUnlock(&word);
  EXPECT_EQ(word, 0);
  VThreadUnlock(&word);  // unlocking a free word leaves it free
  EXPECT_EQ(word, 0);

  // Four threads of 100000 locked increments must total exactly 400000, which holds only if no
  // increment is lost.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        VThreadLock(&word);
        ++counter;
        VThreadUnlock(&word);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 400000);
  EXPECT_EQ(word, 0);
}

// The `memory` template's lock word taken with VThreadLock by several
// threads around a shared free list of library blocks: every block pushed is
// popped exactly once, nothing is lost or doubled, and the allocator ends
// balanced. Under ThreadSanitizer this also shows the lock orders the list.
TEST(HeapLockThreads, SharedListUnderTheTemplateLockWord) {
  using Heap = memory<VObject, 1>;
  struct Node {
    Node* next;
    int owner, serial;
  };
  Node* list = nullptr;
  std::int32_t& word = Heap::thread_atom;
  ASSERT_EQ(word, 0);
  const memmgr::Stats start = memmgr::GetStats();
  constexpr int kThreads = 4, kEach = 3000;
  // One result vector per thread, so recording pops needs no shared lock.
  std::vector<std::vector<std::pair<int, int>>> popped(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Nodes are allocated and filled outside the lock; only the list links are touched while
        // it is held.
        auto* n = static_cast<Node*>(VNew(sizeof(Node)));
        ASSERT_NE(n, nullptr);
        n->owner = t;
        n->serial = i;
        VThreadLock(&word);
        n->next = list;
        list = n;
        VThreadUnlock(&word);
        // Odd iterations pop once. Another thread may have emptied the list in between, hence the
        // null check.
        if (i % 2) {
          VThreadLock(&word);
          Node* top = list;
          if (top) list = top->next;
          VThreadUnlock(&word);
          if (top) {
            popped[t].emplace_back(top->owner, top->serial);
            VDelete(top);
          }
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(word, 0);
  std::vector<std::pair<int, int>> all;
  for (auto& p : popped) all.insert(all.end(), p.begin(), p.end());
  // After the joins, the nodes still on the list are collected and freed, so every pushed node is
  // accounted for once.
  for (Node* n = list; n;) {
    all.emplace_back(n->owner, n->serial);
    Node* next = n->next;
    VDelete(n);
    n = next;
  }
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  std::sort(all.begin(), all.end());
  // After sorting, any (owner, serial) pair seen twice sits next to another copy of itself, and
  // adjacent_find finds it.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a block came off the list twice";
  const memmgr::Stats end = memmgr::GetStats();
  // The counts are compared as differences from the start snapshot, so earlier tests' traffic does
  // not matter.
  EXPECT_EQ(end.allocations - start.allocations, end.frees - start.frees);
}

}  // namespace
