// Host allocator stand-in (the calls are declared in zarns/memmgr.h). The
// test hooks count calls and inject failures so that every out-of-memory
// path of the library can be exercised.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/memmgr.h"

namespace memmgr {

struct Stats {
  uint64_t allocations;    // successful MemAllocate/MemReallocate(null) calls
  uint64_t frees;          // MemFree calls with a non-null block
  uint64_t failures;       // calls refused by injection
  uint64_t reallocations;  // successful MemReallocate calls on a block
  size_t lastRequest;      // size of the most recent allocation request
  size_t largestRequest;   // largest allocation request since the last reset
};

Stats GetStats();
void ResetStats();

// Fail the n-th allocation request from now on (1 = the next one); 0 disarms.
void FailNth(uint64_t n);
// While armed, every allocation request fails.
void FailAll(bool armed);
// Disarms both kinds of injection.
void ClearFailures();

// RAII guard for tests: restores "no injection" on scope exit.
class FailureScope {
 public:
  FailureScope() = default;
  FailureScope(const FailureScope&) = delete;
  FailureScope& operator=(const FailureScope&) = delete;
  ~FailureScope() { ClearFailures(); }
};

}  // namespace memmgr
