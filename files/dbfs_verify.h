// The check of a store file before Berkeley DB opens it (dbfs_verify.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

namespace zarns::dbfs {

// 0 when the file may be opened: missing or empty (the open decides), found
// sound now, or found sound before and unchanged since. kDbfsErrDamaged for
// a damaged file, kDbfsErrOpenConfig when it is no regular file or could not
// be checked (both refusals also go to the daily log). A stamp "<name>.ok"
// that is no regular file (a FIFO) is never read or waited on: the file is
// checked.
int CheckStoreFile(const char* name);

// The one descriptor through which an existing store file is checked and
// then opened (Berkeley DB opens it by StoreFdPath, so a file renamed into
// the name meanwhile is never the one used). Read-only, never waits (a FIFO),
// regular files only: the descriptor, or -1 with *result 0 when nothing is at
// name (the open decides) and kDbfsErrOpenConfig otherwise.
int OpenStoreFile(const char* name, int* result);
// "/proc/self/fd/<fd>": the name that opens the file held at fd again.
void StoreFdPath(int fd, char* out, std::size_t capacity);
// CheckStoreFile for the file open at fd; name is the store's name (its
// stamp "<name>.ok" and the daily log's line).
int CheckStoreFd(int fd, const char* name);
// What the daily log's line of a store the check refuses says follows from
// the refusal, on this thread while the object lives: by default " and is
// not used"; the start gives ": the library does not start" for a store
// without which it fails.
class RefusalOutcome {
 public:
  explicit RefusalOutcome(const char* text);
  ~RefusalOutcome();
  RefusalOutcome(const RefusalOutcome&) = delete;
  RefusalOutcome& operator=(const RefusalOutcome&) = delete;
  static const char* Current();

 private:
  const char* previous_;
};

// Records the file held at fd as sound under name's stamp, at once (a store
// the writer has just committed: it made every page of it).
void StampStoreFd(int fd, const char* name);

// Berkeley DB's checksum of a page: length bytes at p (a meta page sums its
// first 512), with the four bytes of the sum at sumAt (492 in a meta page,
// 28 in any other) read as zero. PageSumReference is the same sum taken
// byte by byte (dbfs_pagesum.cpp).
std::uint32_t PageSum(const unsigned char* p, std::uint32_t length, std::uint32_t sumAt);
std::uint32_t PageSumReference(const unsigned char* p, std::uint32_t length, std::uint32_t sumAt);
// Test seam: PageSum takes its AVX2 path (when the CPU has AVX2) or its SSE2
// path; true when the CPU has AVX2.
bool UsePageSumAvx2ForTest(bool on);

// Test seams: the number of files walked so far; how long a file must have
// been left alone before its stamp is written (negative: the default); a
// stamp for a file as it is now, without looking at its pages.
std::uint64_t StoreWalksForTest();
void SetStampMarginForTest(std::int64_t nanoseconds);
void StampStoreForTest(const char* name);
// Test seam: called after each look at a store (the walk, and the verifier
// where it runs) with the store's name and the look's number from 1.
void SetAfterWalkHookForTest(void (*hook)(const char* name, int look));
// Berkeley DB's verifier alone over the file at fd (what a store without
// checksums pays beyond the walk): 0 sound, else kDbfsErrDamaged.
int VerifierForTest(int fd);

}  // namespace zarns::dbfs
