// The check of a store file before Berkeley DB opens it. Berkeley DB trusts
// the pages it reads: a page zeroed or overwritten, a file cut short or links
// between pages that go round send it past its buffers or round a loop of
// pages for ever. So every page of an existing store is walked first: the
// file holds whole pages, each page carries its own number, a known type and
// an item table that lies on the page, meta pages their magic, version and
// page size, and in a store written with page checksums every page its
// checksum. Then Berkeley DB's own verifier checks how the pages hang
// together (trees, chains, overflow records); it only ever sees pages the
// walk found plausible. A checksum only shows that a page is as its writer
// wrote it, not that the writer linked it soundly.
//
// A file found sound gets a stamp beside it, "<name>.ok", holding its device,
// inode, size and change times; while the stamp matches, the file is not
// checked again. The change time cannot be set back, so any change to the
// file (or a new file under the name) calls for a new check. Damage a disk
// does without changing the file's times is not looked for again: with
// checksums Berkeley DB still refuses a page whose sum is wrong when it reads
// it.
#include "files/dbfs_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/dbfs_internal.h"
#include "platform/le_bytes.h"
#include "zarns/dailylog.h"

namespace zarns::dbfs {
namespace {

namespace le = zarns::le;

// Page types the store's databases are made of (B-tree and hash, with
// overflow pages and off-page duplicates).
enum PageType : std::uint8_t {
  kFreePage = 0,
  kOldHashPage = 2,
  kInternalPage = 3,
  kLeafPage = 5,
  kOverflowPage = 7,
  kHashMeta = 8,
  kBtreeMeta = 9,
  kDuplicatePage = 12,
  kHashPage = 13,
};
constexpr std::uint32_t kBtreeMagic = 0x053162;
constexpr std::uint32_t kHashMagic = 0x061561;
// A meta page uses (and sums) its first 512 bytes only.
constexpr std::uint32_t kMetaSize = 512;
constexpr std::uint32_t kMetaSumAt = 492;
constexpr std::uint32_t kPageSumAt = 28;
constexpr std::uint8_t kMetaSummed = 1;  // meta flag: the pages carry checksums

constexpr std::size_t kChunk = std::size_t(1) << 20;
// Zeroed pages a sound store may hold: hash buckets never written ("config"
// has two buckets, one of them empty).
constexpr int kMaxZeroPages = 64;
constexpr int kMaxHashMetas = 4;
constexpr std::uint32_t kVerifyCache = 4u << 20;
constexpr std::int64_t kDefaultMarginNs = 2'000'000'000;
constexpr const char kStampHeader[] = "zarns file store checked, version 1\n";

std::atomic<std::uint64_t> g_walks{0};
std::atomic<std::int64_t> g_marginNs{kDefaultMarginNs};

void SilentError(const DB_ENV*, const char*, const char*) {}
void SilentMessage(const DB_ENV*, const char*) {}

// What the walk found wrong (what null: nothing) and on which page (none
// for the file as a whole).
constexpr std::uint64_t kWholeFile = ~std::uint64_t(0);
struct Finding {
  const char* what = nullptr;
  std::uint64_t page = kWholeFile;
};

struct HashMeta {
  std::uint64_t page;
  std::uint32_t maxBucket, highMask, lowMask, keys, charKey;
  std::uint32_t spares[32];
};

// Berkeley DB's page checksum: h = h * 33 + byte over the summed bytes, with
// the four bytes of the sum itself read as zero. Four quarters are summed
// side by side and joined (the sum of a followed by b is sum(a) x 33^|b| +
// sum(b)), which takes a quarter of the time of one chain.
std::uint32_t Power33(std::uint64_t n) {
  std::uint32_t result = 1, base = 33;
  for (; n; n >>= 1, base *= base)
    if (n & 1) result *= base;
  return result;
}

}  // namespace

std::uint32_t PageSum(const unsigned char* p, std::uint32_t length, std::uint32_t sumAt) {
  const std::uint32_t q = length / 4;
  std::uint32_t a = 0, b = 0, c = 0, d = 0;
  for (std::uint32_t i = 0; i < q; ++i) {
    a = a * 33 + p[i];
    b = b * 33 + p[q + i];
    c = c * 33 + p[2 * q + i];
    d = d * 33 + p[3 * q + i];
  }
  const std::uint32_t m = Power33(q);
  std::uint32_t h = ((a * m + b) * m + c) * m + d;
  for (std::uint32_t i = sumAt; i < sumAt + 4; ++i) h -= p[i] * Power33(length - 1 - i);
  return h;
}

namespace {

bool SumMatches(const unsigned char* p, std::uint32_t length, std::uint32_t sumAt) {
  return PageSum(p, length, sumAt) == le::Load32(p + sumAt);
}

// Berkeley DB's default hash of a key (which bucket of "config" holds it).
std::uint32_t KeyHash(const char* key) {
  std::uint32_t h = 0;
  for (; *key; ++key) h = (h ^ std::uint8_t(*key)) * 16777619u;
  return h;
}

bool AllZero(const unsigned char* p, std::uint32_t length) {
  for (std::uint32_t i = 0; i < length; ++i)
    if (p[i]) return false;
  return true;
}

// Reads up to n bytes at offset; the number read (short at the end of file
// or on an error).
std::size_t ReadAt(int fd, unsigned char* buffer, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buffer + done, n - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += std::size_t(got);
  }
  return done;
}

// A data page's table of item offsets lies between its header and its
// items, and each B-tree item ends on the page; an overflow page holds no
// more than fits after its header. (Berkeley DB's verifier keeps memory it
// took for a page whose table points outside it.) A 64 KiB page without
// items stores its item start 65536 as 0.
bool LayoutFits(const unsigned char* p, std::uint32_t pageSize, std::uint8_t type, bool summed) {
  const std::uint32_t header = summed ? 32 : 26;
  const std::uint32_t entries = le::Load16(p + 20);
  std::uint32_t itemsAt = le::Load16(p + 22);
  if (type == kFreePage) return true;
  if (type == kOverflowPage) return header + itemsAt <= pageSize;
  if (itemsAt == 0 && pageSize == 65536) itemsAt = 65536;
  if (header + 2 * entries > itemsAt || itemsAt > pageSize) return false;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t at = le::Load16(p + header + 2 * i);
    const bool leaf = type == kLeafPage || type == kDuplicatePage;
    const std::uint32_t least = type == kInternalPage ? 12 : leaf ? 3 : 1;
    if (at < itemsAt || at + least > pageSize) return false;
    std::uint32_t size = 0;  // hash items: their table says where they end
    if (type == kInternalPage)
      size = 12 + le::Load16(p + at);  // length, type, pad, child page, record count, key
    else if (leaf)
      size = (p[at + 2] & 0x7F) == 1 ? 3 + le::Load16(p + at) : 12;  // bytes, or a reference
    if (at + size > pageSize) return false;
  }
  return true;
}

// A meta page (the first kMetaSize bytes): null when sound, else what is not.
const char* MetaProblem(const unsigned char* p, std::uint32_t pageSize, bool summed) {
  const std::uint8_t type = p[25];
  const std::uint32_t magic = le::Load32(p + 12), version = le::Load32(p + 16);
  if (type == kBtreeMeta ? magic != kBtreeMagic || version < 8 || version > 9
                         : magic != kHashMagic || version < 7 || version > 9)
    return "meta page of unknown kind";
  if (le::Load32(p + 20) != pageSize) return "meta page of another page size";
  if (p[24] != 0) return "encrypted meta page";
  if (((p[26] & kMetaSummed) != 0) != summed) return "checksums on some pages only";
  if (summed && !SumMatches(p, kMetaSize, kMetaSumAt)) return "wrong meta page checksum";
  return nullptr;
}

HashMeta ReadHashMeta(const unsigned char* p, std::uint64_t page) {
  HashMeta m;
  m.page = page;
  m.maxBucket = le::Load32(p + 72);
  m.highMask = le::Load32(p + 76);
  m.lowMask = le::Load32(p + 80);
  m.keys = le::Load32(p + 88);
  m.charKey = le::Load32(p + 92);
  for (int i = 0; i < 32; ++i) m.spares[i] = le::Load32(p + 96 + 4 * i);
  return m;
}

// A zeroed page is an empty hash bucket that was never written, or damage.
// The bucket that holds the format word must have been written, unless the
// table says it holds no key at all. Every loop here is bounded by the
// number of pages.
const char* ZeroPageProblem(std::uint64_t page, const HashMeta* metas, int metaCount, std::uint64_t pages) {
  for (int k = 0; k < metaCount; ++k) {
    const HashMeta& m = metas[k];
    if (m.maxBucket >= pages) continue;
    // The hash is Berkeley DB's default one when it gives the check key's value.
    const bool knownHash = m.charKey == KeyHash("%$sniglet^&");
    std::uint32_t formatBucket = KeyHash("format") & m.highMask;
    if (formatBucket > m.maxBucket) formatBucket &= m.lowMask;
    std::uint32_t spare = 0;  // ceil(log2(bucket + 1))
    for (std::uint64_t bucket = 0; bucket <= m.maxBucket; ++bucket) {
      while ((std::uint64_t(1) << spare) < bucket + 1) ++spare;
      if (spare >= 32) break;
      if (bucket + m.spares[spare] != page) continue;
      if (m.keys == 0 || (knownHash && bucket != formatBucket)) return nullptr;
      return "zeroed hash bucket";
    }
  }
  return "zeroed";
}

// The walk over every page. 0 and *summed when the pages are sound,
// kDbfsErrDamaged with *found, or another code when the file could not be
// read whole.
int WalkPages(int fd, std::uint64_t size, bool* summed, Finding* found) {
  unsigned char meta[kMetaSize];
  if (size < kMetaSize || ReadAt(fd, meta, kMetaSize, 0) != kMetaSize) {
    *found = Finding{"shorter than a page"};
    return kDbfsErrDamaged;
  }
  const std::uint32_t pageSize = le::Load32(meta + 20);
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0 ||
      (meta[25] != kBtreeMeta && meta[25] != kHashMeta) || le::Load32(meta + 8) != 0) {
    *found = Finding{"no meta page at the start"};
    return kDbfsErrDamaged;
  }
  *summed = (meta[26] & kMetaSummed) != 0;
  if (const char* what = MetaProblem(meta, pageSize, *summed)) {
    *found = Finding{what, 0};
    return kDbfsErrDamaged;
  }
  const std::uint64_t pages = size / pageSize;
  if (size % pageSize != 0 || std::uint64_t(le::Load32(meta + 32)) + 1 != pages) {
    *found = Finding{"size other than its page count"};
    return kDbfsErrDamaged;
  }

  const std::size_t chunk = kChunk / pageSize * pageSize;
  auto* buffer = static_cast<unsigned char*>(Malloc(chunk));
  if (!buffer) return kDbfsErrNoMemory;
  std::uint64_t zeroPages[kMaxZeroPages];
  int zeroCount = 0;
  HashMeta hashMetas[kMaxHashMetas];
  int hashCount = 0;
  int result = 0;
  for (std::uint64_t first = 0; first < pages && result == 0; first += chunk / pageSize) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(chunk, (pages - first) * pageSize));
    if (ReadAt(fd, buffer, want, first * pageSize) != want) {
      *found = Finding{"cannot be read whole"};
      result = kDbfsErrDamaged;
      break;
    }
    for (std::size_t at = 0; at < want; at += pageSize) {
      const unsigned char* p = buffer + at;
      const std::uint64_t page = first + at / pageSize;
      const std::uint8_t type = p[25];
      const char* what = nullptr;
      if (le::Load32(p + 8) != page) {
        // A page that was never written is zero throughout.
        if (page == 0 || !AllZero(p, pageSize))
          what = "wrong page number";
        else if (zeroCount == kMaxZeroPages)
          what = "too many zeroed pages";
        else
          zeroPages[zeroCount++] = page;
      } else if (type == kBtreeMeta || type == kHashMeta) {
        what = MetaProblem(p, pageSize, *summed);
        if (!what && type == kHashMeta) {
          if (hashCount == kMaxHashMetas)
            what = "too many hash tables";
          else
            hashMetas[hashCount++] = ReadHashMeta(p, page);
        }
      } else if (type != kFreePage && type != kOldHashPage && type != kInternalPage && type != kLeafPage &&
                 type != kOverflowPage && type != kDuplicatePage && type != kHashPage) {
        what = "unknown page type";
      } else if (*summed && !SumMatches(p, pageSize, kPageSumAt)) {
        what = "wrong checksum";
      } else if (!LayoutFits(p, pageSize, type, *summed)) {
        what = "item table off the page";
      }
      if (what) {
        *found = Finding{what, page};
        result = kDbfsErrDamaged;
        break;
      }
    }
  }
  Free(buffer);
  for (int i = 0; i < zeroCount && result == 0; ++i) {
    if (const char* what = ZeroPageProblem(zeroPages[i], hashMetas, hashCount, pages)) {
      *found = Finding{what, zeroPages[i]};
      result = kDbfsErrDamaged;
    }
  }
  return result;
}

// What Berkeley DB's verifier made of a file.
enum class Verdict { kSound, kDamaged, kNotChecked };

// Berkeley DB's verifier, in an environment of its own; *error receives the
// database's code when the verdict is not sound.
Verdict VerifyStructure(const char* name, int* error) {
  DB_ENV* env = nullptr;
  int r = db_env_create(&env, 0);
  *error = r;
  if (r != 0) return Verdict::kNotChecked;
  bool verified = false;
  env->set_errcall(env, &SilentError);
  env->set_msgcall(env, &SilentMessage);
  env->set_alloc(env, &Malloc, &Realloc, &Free);
  env->set_cachesize(env, 0, kVerifyCache, 1);
  r = env->open(env, "./", DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0);
  if (r == 0) {
    DB* db = nullptr;
    r = db_create(&db, env, 0);
    // Key order is not checked: a case-insensitive store keeps its own, and
    // a key out of order reads as missing, never as another file's bytes.
    // (The handle is gone after verify, whatever its result.)
    if (r == 0) {
      r = db->verify(db, name, nullptr, nullptr, DB_NOORDERCHK);
      verified = true;
    }
    // A verifier that met a fatal error leaves the environment panicked;
    // its close must still free everything.
    env->set_flags(env, DB_PANIC_ENVIRONMENT, 0);
  }
  env->close(env, 0);
  *error = r;
  if (r == 0) return Verdict::kSound;
  // The verifier's own run out of resources says nothing about the file;
  // neither does an environment that could not be set up.
  const bool resource = r == ENOMEM || r == ENOSPC || r == EIO || r == EACCES || r == EMFILE || r == ENFILE ||
                        r == EROFS || r == EDQUOT;
  return verified && !resource ? Verdict::kDamaged : Verdict::kNotChecked;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The stamp of a file as it is: its length, or 0 when it does not fit.
int StampText(const struct stat& st, char* text, std::size_t capacity) {
  const int n = std::snprintf(text, capacity, "%s%llu %llu %lld %lld.%09ld %lld.%09ld\n", kStampHeader,
                              static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                              static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                              st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return n > 0 && std::size_t(n) < capacity ? n : 0;
}

struct StampPath {
  char path[kDbfsKeyBuffer + 16];
  explicit StampPath(const char* name) { std::snprintf(path, sizeof path, "%s.ok", name); }
};

bool StampMatches(const char* name, const struct stat& st) {
  char want[256], got[256];
  const int n = StampText(st, want, sizeof want);
  const int fd = ::open(StampPath(name).path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (n == 0 || fd < 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::size_t read = ReadAt(fd, reinterpret_cast<unsigned char*>(got), sizeof got, 0);
  ::close(fd);
  return read == std::size_t(n) && std::memcmp(got, want, read) == 0;
}

// A folder that cannot be written keeps no stamp: its stores are walked at
// every open. A stamp cut short by a crash does not match. A file under the
// stamp's name that is no stamp (another store "x.dbfs.ok", say) is left
// alone.
void WriteStamp(const char* name, const struct stat& st) {
  char text[256];
  const int n = StampText(st, text, sizeof text);
  if (n == 0) return;
  const StampPath stamp(name);
  const int fd = ::open(stamp.path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  constexpr std::size_t kHeaderLength = sizeof kStampHeader - 1;
  char header[kHeaderLength];
  struct stat held;
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) ||
      (held.st_size != 0 && (ReadAt(fd, reinterpret_cast<unsigned char*>(header), kHeaderLength, 0) != kHeaderLength ||
                             std::memcmp(header, kStampHeader, kHeaderLength) != 0))) {
    ::close(fd);
    return;
  }
  bool ok = ::ftruncate(fd, 0) == 0;
  for (int done = 0; ok && done < n;) {
    const ssize_t w = ::pwrite(fd, text + done, std::size_t(n - done), done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += int(w);
  }
  if (::close(fd) != 0 || !ok) ::unlink(stamp.path);
}

// A file changed within the last moments may change again within the same
// tick of the file system's clock, which would leave its times as they were:
// such a file is checked again next time instead of being stamped.
bool SettledLongEnough(const struct stat& st) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t nowNs = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  // The later of the two times: some file systems keep no change time of
  // their own.
  const timespec& t = st.st_ctim.tv_sec > st.st_mtim.tv_sec ||
                              (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec >= st.st_mtim.tv_nsec)
                          ? st.st_ctim
                          : st.st_mtim;
  const std::int64_t changedNs = std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  return nowNs - changedNs >= g_marginNs.load(std::memory_order_relaxed);
}

}  // namespace

int OpenStoreFile(const char* name, int* result) {
  // Never waits: a FIFO at the name would block an open without O_NONBLOCK.
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *result = errno == ENOENT ? 0 : kDbfsErrOpenConfig;  // a missing file: the open decides
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *result = kDbfsErrOpenConfig;
    return -1;
  }
  *result = 0;
  return fd;
}

void StoreFdPath(int fd, char* out, std::size_t capacity) {
  std::snprintf(out, capacity, "/proc/self/fd/%d", fd);
}

int CheckStoreFd(int fd, const char* name) {
  struct stat before;
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return kDbfsErrOpenConfig;
  if (before.st_size == 0 || StampMatches(name, before)) return 0;  // an empty file: the open decides
  g_walks.fetch_add(1, std::memory_order_relaxed);
  bool summed = false;
  Finding found;
  int r = WalkPages(fd, std::uint64_t(before.st_size), &summed, &found);
  struct stat after;
  const bool unchanged = ::fstat(fd, &after) == 0 && SameFile(before, after);
  int error = r;
  if (r == 0) {
    char path[32];
    StoreFdPath(fd, path, sizeof path);
    const Verdict v = VerifyStructure(path, &error);
    if (v == Verdict::kDamaged) r = kDbfsErrDamaged;
    if (v == Verdict::kNotChecked) r = kDbfsErrNoMemory;
  }
  if (r != 0 && r != kDbfsErrDamaged) {
    WriteDailyLog("file store %s could not be checked (error %d) and is not used", name, error);
    return kDbfsErrOpenConfig;
  }
  if (r == kDbfsErrDamaged) {
    if (!found.what)
      WriteDailyLog("file store %s is damaged (found by Berkeley DB's verifier) and is not used", name);
    else if (found.page == kWholeFile)
      WriteDailyLog("file store %s is damaged (%s) and is not used", name, found.what);
    else
      WriteDailyLog("file store %s is damaged (%s at page %llu) and is not used", name, found.what,
                    static_cast<unsigned long long>(found.page));
    return r;
  }
  if (r == 0 && unchanged && SettledLongEnough(after)) WriteStamp(name, after);
  return r;
}

int CheckStoreFile(const char* name) {
  int r = 0;
  const int fd = OpenStoreFile(name, &r);
  if (fd < 0) return r;
  r = CheckStoreFd(fd, name);
  ::close(fd);
  return r;
}

void StampStoreFd(int fd, const char* name) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) WriteStamp(name, st);
}

std::uint64_t StoreWalksForTest() { return g_walks.load(std::memory_order_relaxed); }

void SetStampMarginForTest(std::int64_t nanoseconds) {
  g_marginNs.store(nanoseconds < 0 ? kDefaultMarginNs : nanoseconds, std::memory_order_relaxed);
}

void StampStoreForTest(const char* name) {
  struct stat st;
  if (::stat(name, &st) == 0) WriteStamp(name, st);
}

}  // namespace zarns::dbfs
