/*
 * Implements the host allocation calls over malloc, realloc and free, counting calls in
 * process-wide atomics and refusing requests when a test arms failure injection. MemAllocate and
 * MemReallocate record the request size and consult ShouldFail before touching the C heap; a
 * refused call bumps the failure count and returns null. The memmgr functions read, reset and arm
 * these globals, and each is read on its own, so GetStats is not one joint snapshot.
 */
#include "memmgr.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_frees{0};
std::atomic<uint64_t> g_failures{0};
std::atomic<uint64_t> g_reallocations{0};
std::atomic<size_t> g_lastRequest{0};
std::atomic<size_t> g_largestRequest{0};
std::atomic<uint64_t> g_failCountdown{0};  // 0: disarmed
std::atomic<bool> g_failAll{false};

void NoteRequest(size_t size) {
  g_lastRequest.store(size, std::memory_order_relaxed);
  size_t largest = g_largestRequest.load(std::memory_order_relaxed);
  // On a lost race compare_exchange_weak reloads largest, and the loop retries only while size
  // still exceeds it.
  while (size > largest && !g_largestRequest.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
  }
}

bool ShouldFail() {
  // An armed FailAll answers first and leaves the countdown untouched.
  if (g_failAll.load(std::memory_order_relaxed)) return true;
  uint64_t n = g_failCountdown.load(std::memory_order_relaxed);
  while (n != 0) {
    // FailNth(3) steps the countdown 3 to 2, 2 to 1, then 1 to 0: the third request fails and the
    // countdown ends disarmed.
    if (g_failCountdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
      return n == 1;
    }
  }
  return false;
}
}  // namespace

extern "C" void* MemAllocate(size_t size) {
  NoteRequest(size);
  if (ShouldFail()) {
    g_failures.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // A zero-byte request asks malloc for one byte, so a null result never stands for an empty
  // allocation.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

extern "C" void MemFree(void* block) {
  if (!block) return;
  g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(block);
}

extern "C" void* MemReallocate(void* block, size_t size) {
  // A null block is counted as an allocation, not a reallocation.
  if (!block) return MemAllocate(size);
  NoteRequest(size);
  if (ShouldFail()) {
    g_failures.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* p = std::realloc(block, size == 0 ? 1 : size);
  if (p) g_reallocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

namespace memmgr {

Stats GetStats() {
  return Stats{g_allocations.load(), g_frees.load(), g_failures.load(), g_reallocations.load(),
               g_lastRequest.load(), g_largestRequest.load()};
}

// Injection stays armed; only ClearFailures disarms it.
void ResetStats() {
  g_allocations = 0;
  g_frees = 0;
  g_failures = 0;
  g_reallocations = 0;
  g_lastRequest = 0;
  g_largestRequest = 0;
}

void FailNth(uint64_t n) { g_failCountdown.store(n); }
void FailAll(bool armed) { g_failAll.store(armed); }
void ClearFailures() {
  g_failCountdown.store(0);
  g_failAll.store(false);
}

}  // namespace memmgr
