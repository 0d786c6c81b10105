// Memory front over the host allocator (memmgr), the registered allocation
// pair, the pixel-block owner, the per-frame record arena and the host spin lock.
// Every allocation here reports failure as a null result, never an exception.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/export.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

void* VNew(size_t size);
void VDelete(void* block);
void* VMemoryAlloc(size_t size);
void VMemoryFree(void* block);

// MemAllocate then register the block; a negative size or a failed allocation
// gives null and registers nothing.
void* CheckedAlloc(std::int64_t size);
// Unregister, then free. Null is passed through harmlessly.
void CheckedFree(void* block);
// The release routine of every MemoryOwner: unregister, then free.
void ReleasePixelMemory(void* block);

// How a bitmap owns its pixel block. Release with ReleaseOwner.
struct ZARNS_API MemoryOwner {
  void* block;
  void (*release)(void* block);
};
// A new owner of block released by ReleasePixelMemory, or null when out of memory.
MemoryOwner* NewPixelOwner(void* block);
// Calls owner->release(block), then frees the owner itself. Null is ignored.
void ReleaseOwner(MemoryOwner* owner);

// Size of one arena slot: the largest record a drawable duplicates (the alpha
// bitmap's, 80 bytes on x86-64), kept a multiple of 16 for alignment.
constexpr size_t kSlotSize = 80;
constexpr int kSlotsPerBlock = 128;
// Slot 127 of every block is never handed out.
constexpr int kUsableSlotsPerBlock = 127;

struct ZARNS_API VObjectHeapBlock {
  alignas(16) unsigned char slots[kSlotsPerBlock][kSlotSize];
  VObjectHeapBlock* nextBlock;
};

// Arena of fixed slots for per-frame record copies; rewound by its owner,
// never freed slot by slot.
class ZARNS_API VObjectHeap {
 public:
  VObjectHeap();
  ~VObjectHeap();
  VObjectHeap(const VObjectHeap&) = delete;
  VObjectHeap& operator=(const VObjectHeap&) = delete;

  // The next free slot, or null when a new block is needed and cannot be had
  // (the next call tries again).
  void* Alloc() {
    if (usedSlots < kUsableSlotsPerBlock) return currentBlock->slots[usedSlots++];
    return NextBlock();
  }
  // Every slot handed out becomes free at once; the block chain is kept.
  void Rewind();

 private:
  void* NextBlock();
  int usedSlots;
  VObjectHeapBlock* currentBlock;
  VObjectHeapBlock firstBlock;
};

// Class-level allocation operators for library objects: new yields null on
// failure (the operators are noexcept) and goes through VNew / VDelete.
template <class T, int N>
class ZARNS_API memory {
 public:
  struct ZARNS_API manager {
    void** blocks;
    int count;
    // Frees every listed block and the list (nothing ever fills it).
    void Release() {
      for (int i = 0; i < count; ++i) VMemoryFree(blocks[i]);
      VMemoryFree(blocks);
      blocks = nullptr;
      count = 0;
    }
  };
  struct ZARNS_API memory_object {
    memory_object* next;
  };

  static void* operator new(size_t size) noexcept { return VNew(size); }
  static void* operator new(size_t size, const char* /*file*/, unsigned /*line*/) noexcept {
    return VNew(size);
  }
  static void operator delete(void* block) noexcept { VDelete(block); }
  static void operator delete(void* block, const char* /*file*/, unsigned /*line*/) noexcept {
    VDelete(block);
  }

  memory& operator=(const memory&) { return *this; }

  static manager pool;
  static memory_object* free_list;
  static std::int32_t thread_atom;
};

template <class T, int N>
typename memory<T, N>::manager memory<T, N>::pool = {nullptr, 0};
template <class T, int N>
typename memory<T, N>::memory_object* memory<T, N>::free_list = nullptr;
template <class T, int N>
std::int32_t memory<T, N>::thread_atom = 0;

// Host spin lock on a 32-bit word: 0 free, 1 held. No owner, no recursion.
void VThreadLock(std::int32_t* atom);
void VThreadUnlock(std::int32_t* atom);

ZARNS_API_END
