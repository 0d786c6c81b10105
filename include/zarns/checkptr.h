// Registry of live memory ranges. Every buffer a draw routine may read is
// entered right after allocation and removed right before release; the
// validating draw wrappers ask it before reading.
#pragma once
#include <cstdint>

#include "zarns/export.h"

ZARNS_API_BEGIN

class ZARNS_API ZCheckPtrTable {
 public:
  static constexpr int kMaxRanges = 131072;

  // Enters [start, start + length); length <= 0 is ignored. A range starting
  // inside its predecessor is refused and logged.
  static void Add(const void* start, std::int64_t length);
  // Removes the range that begins exactly at start; anything else does nothing.
  static void Remove(const void* start);
  // 1 when size > 0 and [p, p + size) lies inside one range; otherwise 0 with a
  // rate-limited log line.
  static int IsValid(const void* p, std::int64_t size);
  // After a logged failed check, names the wrapper that made it (once).
  static void Report(const char* file, const char* routine);

  // Number of ranges held.
  static int Count();
};

// A host object that is a registered one-byte range for as long as it lives.
class ZARNS_API ZCheckPtr {
 public:
  ZCheckPtr();
  // A copy is an object of its own and registers its own address.
  ZCheckPtr(const ZCheckPtr&);
  ~ZCheckPtr();
  // Each object keeps its own registration.
  ZCheckPtr& operator=(const ZCheckPtr&) { return *this; }
  int IsValidPtr() const;
  // The same question about any address, without a member call on a dead object.
  static int IsValidPtr(const void* object);
};

ZARNS_API_END
