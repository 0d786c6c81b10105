// The library's two file stores: opened by the start, closed by the stop,
// read by ZFile and ZDir through the reader protocol of dbfs_glue.cpp.
#pragma once

namespace zarns::dbfs {

// Removes stale region files, points the allocation hooks at the host
// allocator and opens the stores. 1 ready (also when they were ready
// already), 0 when a store cannot be opened (nothing is left open).
int StartStores();
// Stops new reads, waits for those in flight, closes the stores and removes
// the region files. Stores still read after the wait are left open, to be
// closed by a later start or stop that finds no read in flight.
void StopStores();
bool StoresReady();

// Test seams: the number and length of the stop's waits (50 x 100 ms), and
// the count of reads in flight. Each wait is the named step "stop waits".
void SetStopWaitForTest(int waits, int milliseconds);
int ReadersForTest();

}  // namespace zarns::dbfs
