// The store check held to Berkeley DB itself. A store file must be accepted
// exactly when Berkeley DB 5.3 takes it: sound stores that db5.3_load makes
// with varied header options pass exactly when db5.3_verify passes them, and
// a hash bucket page that Berkeley DB never wrote, with bytes changed in it,
// passes exactly when db5.3_verify passes the file and every database dumps
// (db5.3_dump) as before. Each check runs in a child with a time limit and
// walks every time (no stamp spares it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "files/dbfs_pages.h"
#include "files/dbfs_verify.h"
#include "platform/le_bytes.h"
#include "support/dbfs_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "zarns/dbfs.h"

using zarns::test::CheckStoreInChild;
using zarns::test::InTempDir;
using zarns::test::LogCapture;
using zarns::test::RandomBytes;
using zarns::test::RunTool;
using zarns::test::RunVerify;
namespace le = zarns::le;

namespace {

// A store for db5.3_load: its header options and what its databases hold.
struct StoreShape {
  const char* what;
  std::uint32_t pageSize;
  bool chksum;
  int ffactor = 0, nelem = 0;  // of "config" (0: Berkeley DB's own choice)
  int configKeys = 0;          // beside "format": keys that grow "config" past its first buckets
  bool configDups = false;     // "config" keeps sorted duplicates
  int minKey = 0;              // of the B-trees (0: Berkeley DB's own choice)
  bool timeIndex = true;
  std::uint32_t bigFile = 0;  // bytes of one more record, on overflow pages whatever the page size
};

// Bytes as db5.3_load's "print" format writes them.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c > 32 && c < 127 && c != '\\') {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "\\%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string Record(std::uint32_t flags, std::uint32_t mtime, const std::string& body) {
  std::string r = zarns::test::RecordHeader(flags, std::uint32_t(body.size()), std::uint32_t(body.size())) + body;
  le::Store32(r.data() + 8, mtime);
  return r;
}

// The store's four databases as db5.3_load reads them: "config" with its
// format word, "file" with files and the folders above them, "path_i" (each
// record under its parent key, sorted duplicates) and "time_i" (under its
// change time).
std::string LoaderText(const StoreShape& s) {
  std::string out;
  auto section = [&](const char* name, const char* type, const std::string& options) {
    out += std::string("VERSION=3\nformat=print\ntype=") + type + "\ndatabase=" + name +
           "\ndb_pagesize=" + std::to_string(s.pageSize) + "\n" + (s.chksum ? "chksum=1\n" : "") + options +
           "HEADER=END\n";
  };
  auto pair = [&](const std::string& key, const std::string& data) {
    out += " " + Printable(key) + "\n " + Printable(data) + "\n";
  };
  std::string hashOptions;
  if (s.ffactor) hashOptions += "h_ffactor=" + std::to_string(s.ffactor) + "\n";
  if (s.nelem) hashOptions += "h_nelem=" + std::to_string(s.nelem) + "\n";
  if (s.configDups) hashOptions += "duplicates=1\ndupsort=1\n";
  section("config", "hash", hashOptions);
  for (int i = 0; i < s.configKeys; ++i) pair("k" + std::to_string(i), "v");
  pair("format", std::string(s.timeIndex ? "\x08" : "\x00", 1) + std::string(3, '\0'));
  out += "DATA=END\n";

  std::map<std::string, std::string> records;
  records["/data/"] = Record(2, 900, "");
  for (int i = 0; i < 40; ++i) {
    const std::string folder = "/data/d" + std::to_string(i % 5) + "/";
    records[folder] = Record(2, 900, "");
    records[folder + "f" + std::to_string(i) + ".bin"] = Record(1, 1000 + i % 7, RandomBytes(50 + 37 * i, unsigned(i)));
  }
  if (s.bigFile) records["/data/big.map"] = Record(1, 999, RandomBytes(s.bigFile, 99));
  const std::string btreeOptions = s.minKey ? "bt_minkey=" + std::to_string(s.minKey) + "\n" : "";
  section("file", "btree", btreeOptions);
  for (const auto& [key, record] : records) pair(key, record);
  out += "DATA=END\n";
  section("path_i", "btree", "duplicates=1\ndupsort=1\n" + btreeOptions);
  for (const auto& [key, record] : records) {
    const std::string trimmed = key.substr(0, key.size() - (key.back() == '/'));
    pair(trimmed.substr(0, trimmed.rfind('/') + 1), key);
  }
  out += "DATA=END\n";
  if (s.timeIndex) {
    section("time_i", "btree", "duplicates=1\ndupsort=1\n" + btreeOptions);
    for (const auto& [key, record] : records) pair(record.substr(8, 4), key);
    out += "DATA=END\n";
  }
  return out;
}

class StoreDifferential : public InTempDir {
 protected:
  StoreDifferential() { zarns::dbfs::SetStampMarginForTest(INT64_MAX); }  // every check walks
  ~StoreDifferential() override { zarns::dbfs::SetStampMarginForTest(-1); }

  // Makes the store with db5.3_load (which adds to a file already there):
  // its bytes.
  std::string Load(const StoreShape& s, const std::string& name) {
    std::remove(name.c_str());
    dir.Write("dump.txt", LoaderText(s));
    std::string out;
    EXPECT_TRUE(RunTool("db5.3_load -f dump.txt " + name, &out)) << s.what << ": " << out;
    return dir.Read(name);
  }
  // The check's result code, and the daily log's line on the file (if any).
  int Check(const std::string& name, std::string* said) {
    const std::size_t before = log.Messages().size();
    const int r = CheckStoreInChild(name);
    const std::vector<std::string> after = log.Messages();
    *said = after.size() > before ? after.back() : "";
    return r;
  }
  LogCapture log;
};

// The spread: every page size from 512 to 65,536 bytes, each with and
// without checksums somewhere; hash tables Berkeley DB sizes itself, pre-sized
// ones (most buckets never written) and one grown past its first range whose
// "format" bucket is found through the low mask; sorted duplicates in the
// indexes and in "config"; the least and the most keys per page Berkeley DB
// takes (the most depends on page size and checksums). A full cross product
// would cost minutes and shows nothing more: each option changes one thing
// on disk, and each row here shows one of them. (A "path_i" with unsorted
// duplicates is left out: the store's open refuses such an index whatever
// its pages hold.)
const StoreShape kShapes[] = {
    {"512 bytes, Berkeley DB's own hash sizes", 512, true},
    {"512 bytes, a grown table, format found through the low mask", 512, false, 1, 0, 17},
    {"1 KiB, most keys per page without checksums", 1024, false, 0, 0, 0, false, 49},
    {"2 KiB, 128 buckets pre-sized, duplicates in config", 2048, true, 8, 1000, 0, true},
    {"4 KiB, h_ffactor 4 and h_nelem 64", 4096, true, 4, 64},
    {"4 KiB, h_ffactor 4 and h_nelem 64, no checksums", 4096, false, 4, 64, 0, false, 3},
    {"8 KiB, a small pre-sized table", 8192, false, 2, 5},
    {"16 KiB, most keys per page with checksums", 16384, true, 0, 0, 0, false, 817},
    {"32 KiB, no time index", 32768, false, 40, 20000, 0, false, 2, false},
    {"64 KiB, pre-sized, a record on overflow pages", 65536, true, 4, 64, 0, false, 0, true, 100000},
    {"64 KiB, most keys per page", 65536, false, 0, 0, 0, false, 3275, true, 70000},
};

TEST_F(StoreDifferential, SoundStoresAreAcceptedExactlyWhenBerkeleyDbVerifiesThem) {
  for (const StoreShape& s : kShapes) {
    SCOPED_TRACE(s.what);
    Load(s, "s.dbfs");
    const std::string verdict = RunVerify("s.dbfs", false);
    EXPECT_EQ(verdict, "") << "db5.3_load made a store its own verifier refuses";
    std::string said;
    EXPECT_EQ(Check("s.dbfs", &said), verdict.empty() ? 0 : kDbfsErrDamaged) << said;
  }
}

// The fields the rows read and change, by the names the check reads them by.
namespace header = zarns::dbfs::pages::header;
namespace meta = zarns::dbfs::pages::meta;
namespace hash_meta = zarns::dbfs::pages::hash_meta;
using zarns::dbfs::pages::kHashMeta;
using zarns::dbfs::pages::kHashPage;
using zarns::dbfs::pages::kLeafPage;
using zarns::dbfs::pages::kOldHashPage;
constexpr std::uint8_t kQueuePage = 11;  // a page type no store holds

// The pages of a store's one hash table ("config") that the rows change.
struct Buckets {
  std::uint32_t inUse = 0;      // a bucket at or below the last one, never written
  std::uint32_t aboveLast = 0;  // a bucket above the last one, never written (0: none)
  std::uint32_t format = 0;     // the bucket page that holds "format"
  std::uint32_t rangeEnd = 0;   // the last bucket of the last range: written when the range was taken
};

Buckets FindBuckets(const std::string& bytes) {
  const std::string kFormatItem = std::string(1, '\x01') + "format";
  const auto* image = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint32_t pageSize = meta::PageSize::Get(image);
  const std::uint32_t pages = std::uint32_t(bytes.size() / pageSize);
  auto page = [&](std::uint32_t n) { return image + std::size_t(n) * pageSize; };
  std::uint32_t table = 1;
  while (table < pages && !(header::Type::Get(page(table)) == kHashMeta && header::Number::Get(page(table)) == table))
    ++table;
  Buckets b;
  if (table == pages) return b;
  const std::uint32_t maxBucket = hash_meta::MaxBucket::Get(page(table));
  const std::uint32_t high = hash_meta::HighMask::Get(page(table));
  for (std::uint32_t bucket = 0; bucket <= high; ++bucket) {
    const std::uint32_t n = bucket + hash_meta::Spare(page(table), zarns::dbfs::pages::BucketRange(bucket));
    const bool written = header::Number::Get(page(n)) == n;
    if (!written && bucket <= maxBucket && b.inUse == 0) b.inUse = n;
    if (!written && bucket > maxBucket && b.aboveLast == 0) b.aboveLast = n;
    // A hash item's key: its type (1, bytes) and the key.
    if (written && header::Type::Get(page(n)) == kHashPage &&
        std::string(reinterpret_cast<const char*>(page(n)), pageSize).find(kFormatItem) != std::string::npos)
      b.format = n;
    b.rangeEnd = n;
  }
  return b;
}

enum class Where { kInUse, kAboveLast, kFormat, kRangeEnd, kAppended };

// A changed page: which one, what changed in it, and what Berkeley DB 5.3
// makes of the file (db5.3_verify passes it and every database dumps as
// before).
struct PageChange {
  const char* what;
  const StoreShape* base;
  Where where;
  void (*change)(unsigned char* page, std::uint32_t pageSize, const unsigned char* formatPage);
  bool berkeleyDbTakesIt;
};

void Zero(unsigned char* p, std::uint32_t pageSize, const unsigned char*) { std::fill(p, p + pageSize, 0); }
void None(unsigned char*, std::uint32_t, const unsigned char*) {}

// Bases: a pre-sized table (16 buckets, of which Berkeley DB wrote only the
// one holding "format" and the range's last) and a grown one (pages of
// buckets above the last one never written; "format" found through the low
// mask), each with and without checksums.
const StoreShape kPresized = {"pre-sized, checksums", 4096, true, 4, 64};
const StoreShape kPresizedPlain = {"pre-sized, no checksums", 4096, false, 4, 64};
const StoreShape kGrown = {"grown, checksums", 512, true, 1, 0, 17};
const StoreShape kGrownPlain = {"grown, no checksums", 512, false, 1, 0, 17};

// Berkeley DB reads a page whose page number is 0 in a hash table as an
// empty bucket, whatever its links, item count and items say, when its type
// is none or a hash page's; with checksums it first checks the page's sum
// unless type, LSN and page number are all 0. db5.3_verify adds: a bucket in
// use may not link on, no page number but 0, and only bucket pages may be
// never written. Nothing reads a bucket above the last one.
//
// The spread: each header field that decides (LSN, page number, links, type,
// item count) and the bytes past the header, changed in each place such a
// page lies (a bucket in use, one above the last, the format bucket, the
// range's last page, no table's page at all), with and without checksums.
// Which byte of a field changes, and to what, does not matter: a sweep of
// every header byte of such a page and of every type value showed each
// field acting as a whole. (Left out: a never-written page of a queue or
// heap page's type in a store without checksums, which Berkeley DB reads
// past and the check refuses.)
const PageChange kPageChanges[] = {
    {"as Berkeley DB left it", &kPresized, Where::kInUse, None, true},
    {"its LSN set: the sum is now looked at", &kPresized, Where::kInUse,
     [](unsigned char* p, auto, auto) { header::LsnOffset::Set(p, 1); }, false},
    {"its page number set", &kPresized, Where::kInUse, [](unsigned char* p, auto, auto) { header::Number::Set(p, 1); },
     false},
    {"typed a hash page: the sum is now looked at", &kPresized, Where::kInUse,
     [](unsigned char* p, auto, auto) { header::Type::Set(p, kHashPage); }, false},
    {"links, item count, checksum and bytes past the header changed", &kPresized, Where::kInUse,
     [](unsigned char* p, std::uint32_t size, auto) {
       header::Prev::Set(p, 5);
       header::Next::Set(p, 4);
       header::Entries::Set(p, 2);
       header::Sum::Set(p, 0xFF);
       p[size - 1] = 0xFF;
     },
     true},
    {"the format bucket's items copied in, page number, LSN and type left 0", &kPresized, Where::kInUse,
     [](unsigned char* p, std::uint32_t size, const unsigned char* format) {
       std::copy(format + header::Prev::at, format + size, p + header::Prev::at);
       header::Type::Set(p, 0);
     },
     true},
    {"the format bucket zeroed", &kPresized, Where::kFormat, Zero, false},
    {"the range's last page, written empty, zeroed", &kPresized, Where::kRangeEnd, Zero, true},
    {"a zeroed page past every table", &kPresized, Where::kAppended, None, false},

    {"its LSN set", &kPresizedPlain, Where::kInUse, [](unsigned char* p, auto, auto) { header::LsnOffset::Set(p, 1); }, true},
    {"its page number set", &kPresizedPlain, Where::kInUse, [](unsigned char* p, auto, auto) { header::Number::Set(p, 1); },
     false},
    {"linked on to another page", &kPresizedPlain, Where::kInUse, [](unsigned char* p, auto, auto) { header::Next::Set(p, 4); },
     false},
    {"typed a hash page", &kPresizedPlain, Where::kInUse, [](unsigned char* p, auto, auto) { header::Type::Set(p, kHashPage); },
     true},
    {"typed an old hash page", &kPresizedPlain, Where::kInUse, [](unsigned char* p, auto, auto) { header::Type::Set(p, kOldHashPage); },
     true},
    {"typed a B-tree leaf", &kPresizedPlain, Where::kInUse, [](unsigned char* p, auto, auto) { header::Type::Set(p, kLeafPage); },
     false},
    {"typed a queue page with items: verified, but it cannot be read", &kPresizedPlain, Where::kInUse,
     [](unsigned char* p, auto, auto) {
       header::Type::Set(p, kQueuePage);
       header::Entries::Set(p, 2);
     },
     false},
    {"item count and bytes past the header changed", &kPresizedPlain, Where::kInUse,
     [](unsigned char* p, std::uint32_t size, auto) {
       header::Entries::Set(p, 2);
       p[size / 2] = 0x55;
       p[size - 1] = 0xFF;
     },
     true},
    {"the format bucket zeroed", &kPresizedPlain, Where::kFormat, Zero, false},

    {"above the last bucket, as Berkeley DB left it", &kGrown, Where::kAboveLast, None, true},
    {"above the last bucket, links, item count and bytes changed", &kGrown, Where::kAboveLast,
     [](unsigned char* p, std::uint32_t size, auto) {
       header::Next::Set(p, 4);
       header::Entries::Set(p, 2);
       p[size - 1] = 0xFF;
     },
     true},
    {"above the last bucket, typed a hash page", &kGrown, Where::kAboveLast,
     [](unsigned char* p, auto, auto) { header::Type::Set(p, kHashPage); }, false},
    {"the format bucket (through the low mask) zeroed", &kGrown, Where::kFormat, Zero, false},

    {"above the last bucket, linked on", &kGrownPlain, Where::kAboveLast,
     [](unsigned char* p, auto, auto) { header::Next::Set(p, 4); }, true},
    {"above the last bucket, its LSN set", &kGrownPlain, Where::kAboveLast,
     [](unsigned char* p, auto, auto) { header::LsnFile::Set(p, 7); }, true},
    {"above the last bucket, its page number set", &kGrownPlain, Where::kAboveLast,
     [](unsigned char* p, auto, auto) { header::Number::Set(p, 0x100); }, false},
    {"the format bucket (through the low mask) zeroed", &kGrownPlain, Where::kFormat, Zero, false},
};

// Every database of a store file as db5.3_dump prints it, with its exit
// status; a dump that hangs is ended and says so.
std::string DumpAll(const std::string& name) {
  std::string all, out;
  for (const char* database : {"config", "file", "path_i", "time_i"}) {
    const bool ok = RunTool(std::string("timeout 10 db5.3_dump -p -s ") + database + " " + name, &out);
    all += std::string(database) + (ok ? " dumped:\n" : " failed:\n") + out;
  }
  return all;
}

TEST_F(StoreDifferential, NeverWrittenPagesPassExactlyWhenBerkeleyDbReadsTheStoreAsBefore) {
  std::map<const StoreShape*, std::pair<std::string, std::string>> bases;  // bytes, dumps
  for (const PageChange& c : kPageChanges) {
    SCOPED_TRACE(std::string(c.base->what) + ": " + c.what);
    if (!bases.count(c.base)) {
      const std::string bytes = Load(*c.base, "base.dbfs");
      ASSERT_EQ(RunVerify("base.dbfs", false), "");
      bases[c.base] = {bytes, DumpAll("base.dbfs")};
    }
    std::string bytes = bases[c.base].first;
    const std::uint32_t pageSize = meta::PageSize::Get(reinterpret_cast<const unsigned char*>(bytes.data()));
    const Buckets b = FindBuckets(bytes);
    ASSERT_NE(b.format, 0u) << "no bucket holds format";
    std::uint32_t n = 0;
    switch (c.where) {
      case Where::kInUse:
        n = b.inUse;
        break;
      case Where::kAboveLast:
        n = b.aboveLast;
        break;
      case Where::kFormat:
        n = b.format;
        break;
      case Where::kRangeEnd:
        n = b.rangeEnd;
        break;
      case Where::kAppended:
        n = std::uint32_t(bytes.size() / pageSize);
        bytes.append(pageSize, '\0');
        {
          auto* first = reinterpret_cast<unsigned char*>(bytes.data());
          meta::LastPage::Set(first, n);
          if (c.base->chksum) meta::Sum::Set(first, zarns::dbfs::PageSum(first, meta::kSize, meta::Sum::at));
        }
        break;
    }
    ASSERT_NE(n, 0u) << "no such page in this store";
    const std::string formatPage = bytes.substr(std::size_t(b.format) * pageSize, pageSize);
    c.change(reinterpret_cast<unsigned char*>(bytes.data()) + std::size_t(n) * pageSize, pageSize,
             reinterpret_cast<const unsigned char*>(formatPage.data()));
    dir.Write("changed.dbfs", bytes);

    const bool taken = RunVerify("changed.dbfs", false).empty() && DumpAll("changed.dbfs") == bases[c.base].second;
    EXPECT_EQ(taken, c.berkeleyDbTakesIt) << "Berkeley DB's own verdict on page " << n;
    std::string said;
    EXPECT_EQ(Check("changed.dbfs", &said), taken ? 0 : kDbfsErrDamaged) << "page " << n << ": " << said;
  }
}

}  // namespace
