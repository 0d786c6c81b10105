/*
 * Routes every allocation here to MemAllocate and MemFree. Checked blocks are also entered in
 * ZCheckPtrTable on allocation and removed before freeing, and pixel owners release their block
 * that way. The object heap keeps its chain of blocks across Rewind, which reuses them from the
 * first, and frees them only at destruction.
 */
#include "zarns/memory.h"

#include <thread>

#include "memmgr.h"
#include "zarns/checkptr.h"

void* VNew(size_t size) { return MemAllocate(size); }
void VDelete(void* block) { MemFree(block); }
void* VMemoryAlloc(size_t size) { return MemAllocate(size); }
void VMemoryFree(void* block) { MemFree(block); }

void* CheckedAlloc(std::int64_t size) {
  // A negative size gives null rather than wrapping to a huge size_t.
  if (size < 0) return nullptr;
  void* block = MemAllocate(size_t(size));
  if (block) ZCheckPtrTable::Add(block, size);
  return block;
}

void CheckedFree(void* block) {
  if (block) ZCheckPtrTable::Remove(block);
  MemFree(block);
}

void ReleasePixelMemory(void* block) { CheckedFree(block); }

MemoryOwner* NewPixelOwner(void* block) {
  auto* owner = static_cast<MemoryOwner*>(VNew(sizeof(MemoryOwner)));
  if (owner) *owner = MemoryOwner{block, &ReleasePixelMemory};
  return owner;
}

void ReleaseOwner(MemoryOwner* owner) {
  if (!owner) return;
  if (owner->release) owner->release(owner->block);
  VDelete(owner);
}

VObjectHeap::VObjectHeap() : usedSlots(0), currentBlock(&firstBlock) { firstBlock.nextBlock = nullptr; }

VObjectHeap::~VObjectHeap() {
  // The first block is a member, so freeing starts at the second.
  VObjectHeapBlock* b = firstBlock.nextBlock;
  while (b) {
    VObjectHeapBlock* next = b->nextBlock;
    MemFree(b);
    b = next;
  }
}

// The current block is full: moves on to the next (made when missing).
void* VObjectHeap::NextBlock() {
  // Blocks made earlier survive Rewind, so an existing next block is reused before a new one is
  // allocated.
  if (!currentBlock->nextBlock) {
    auto* block = static_cast<VObjectHeapBlock*>(MemAllocate(sizeof(VObjectHeapBlock)));
    if (!block) return nullptr;  // usedSlots stays full, so the next call retries
    block->nextBlock = nullptr;
    currentBlock->nextBlock = block;
  }
  currentBlock = currentBlock->nextBlock;
  usedSlots = 0;
  return currentBlock->slots[usedSlots++];
}

void VObjectHeap::Rewind() {
  usedSlots = 0;
  currentBlock = &firstBlock;
}

void VThreadLock(std::int32_t* atom) {
  // Two immediate tries, then the thread yields between retries.
  if (__atomic_exchange_n(atom, 1, __ATOMIC_SEQ_CST) == 0) return;
  if (__atomic_exchange_n(atom, 1, __ATOMIC_SEQ_CST) == 0) return;
  do {
    std::this_thread::yield();
  } while (__atomic_exchange_n(atom, 1, __ATOMIC_SEQ_CST) != 0);
}

void VThreadUnlock(std::int32_t* atom) { __atomic_store_n(atom, 0, __ATOMIC_SEQ_CST); }
