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
#include "support/store_image.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "zarns/dbfs.h"

using zarns::test::CheckStoreInChild;
using zarns::test::Image;
using zarns::test::InTempDir;
using zarns::test::LogCapture;
using zarns::test::RandomBytes;
using zarns::test::RunTool;
using zarns::test::RunVerify;
namespace le = zarns::le;

namespace {

// Whether "config" keeps duplicates, sorted or in the order they came.
enum class Dups { kNone, kSorted, kUnsorted };

// A store for db5.3_load: its header options and what its databases hold.
struct StoreShape {
  const char* what;
  std::uint32_t pageSize;
  bool chksum;
  int ffactor = 0, nelem = 0;  // of "config" (0: Berkeley DB's own choice)
  int configKeys = 0;          // beside "format": keys that grow "config" past its first buckets
  Dups configDups = Dups::kNone;
  int minKey = 0;  // of the B-trees (0: Berkeley DB's own choice)
  bool timeIndex = true;
  std::uint32_t bigFile = 0;  // bytes of one more record, on overflow pages whatever the page size
  int dupValues = 0;          // beside "format": duplicates of one key in "config"
  std::uint32_t bigValue = 0;  // bytes of one more "config" value, on overflow pages
  int moreTables = 0;          // hash tables of one key each beside the store's own
  std::uint8_t holds = 0, lacks = 0;  // page types the store must hold, and not hold (0: any)
};

// Page types the rows look for.
constexpr std::uint8_t kInternal = zarns::dbfs::pages::kInternalPage;
constexpr std::uint8_t kRecnoInternal = zarns::dbfs::pages::kRecnoInternalPage;
constexpr std::uint8_t kRecnoLeaf = zarns::dbfs::pages::kRecnoLeafPage;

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
  auto section = [&](const std::string& name, const char* type, const std::string& options) {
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
  if (s.configDups != Dups::kNone) hashOptions += "duplicates=1\n";
  if (s.configDups == Dups::kSorted) hashOptions += "dupsort=1\n";
  section("config", "hash", hashOptions);
  for (int i = 0; i < s.configKeys; ++i) pair("k" + std::to_string(i), "v");
  for (int i = 0; i < s.dupValues; ++i) pair("dup", "value" + std::to_string(i) + std::string(30, 'x'));
  if (s.bigValue) pair("big", RandomBytes(s.bigValue, 98));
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
  for (int t = 0; t < s.moreTables; ++t) {
    section("t" + std::to_string(t), "hash", "");
    pair("k", "v");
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
// its pages hold.) Then duplicates that leave their page for a tree of
// their own, sorted (duplicate pages) and unsorted (record-number pages),
// in trees of one to three levels; and more tables than one page of the
// file's table of databases names.
const StoreShape kShapes[] = {
    {"512 bytes, Berkeley DB's own hash sizes", 512, true},
    {"512 bytes, a grown table, format found through the low mask", 512, false, 1, 0, 17},
    {"1 KiB, most keys per page without checksums", 1024, false, 0, 0, 0, Dups::kNone, 49},
    {"2 KiB, 128 buckets pre-sized, duplicates in config", 2048, true, 8, 1000, 0, Dups::kSorted},
    {"4 KiB, h_ffactor 4 and h_nelem 64", 4096, true, 4, 64},
    {"4 KiB, h_ffactor 4 and h_nelem 64, no checksums", 4096, false, 4, 64, 0, Dups::kNone, 3},
    {"8 KiB, a small pre-sized table", 8192, false, 2, 5},
    {"16 KiB, most keys per page with checksums", 16384, true, 0, 0, 0, Dups::kNone, 817},
    {"32 KiB, no time index", 32768, false, 40, 20000, 0, Dups::kNone, 2, false},
    {"64 KiB, pre-sized, a record on overflow pages", 65536, true, 4, 64, 0, Dups::kNone, 0, true, 100000},
    {"64 KiB, most keys per page", 65536, false, 0, 0, 0, Dups::kNone, 3275, true, 70000},
    {.what = "2 KiB, 12 unsorted duplicates, on their page",
     .pageSize = 2048, .chksum = true, .configDups = Dups::kUnsorted, .dupValues = 12, .lacks = kRecnoLeaf},
    {.what = "2 KiB, 20 unsorted duplicates, on a leaf of their own",
     .pageSize = 2048, .chksum = true, .configDups = Dups::kUnsorted, .dupValues = 20, .holds = kRecnoLeaf},
    {.what = "2 KiB, 200 unsorted duplicates, off their page",
     .pageSize = 2048, .chksum = true, .configDups = Dups::kUnsorted, .dupValues = 200, .holds = kRecnoInternal},
    {.what = "512 bytes, 2000 unsorted duplicates, no checksums",
     .pageSize = 512, .chksum = false, .configDups = Dups::kUnsorted, .dupValues = 2000, .holds = kRecnoInternal},
    {.what = "8 KiB, 1000 unsorted duplicates, no checksums",
     .pageSize = 8192, .chksum = false, .configDups = Dups::kUnsorted, .dupValues = 1000, .holds = kRecnoInternal},
    {.what = "64 KiB, 5000 unsorted duplicates, on one leaf of their own",
     .pageSize = 65536, .chksum = true, .configDups = Dups::kUnsorted, .dupValues = 5000, .holds = kRecnoLeaf},
    {.what = "1 KiB, 300 sorted duplicates, off their page",
     .pageSize = 1024, .chksum = true, .configDups = Dups::kSorted, .dupValues = 300, .holds = kInternal},
    {.what = "4 KiB, 65 tables", .pageSize = 4096, .chksum = true, .moreTables = 61},
    {.what = "4 KiB, 200 tables, no checksums", .pageSize = 4096, .chksum = false, .moreTables = 196},
};

TEST_F(StoreDifferential, SoundStoresAreAcceptedExactlyWhenBerkeleyDbVerifiesThem) {
  for (const StoreShape& s : kShapes) {
    SCOPED_TRACE(s.what);
    Image image{Load(s, "s.dbfs")};
    bool held = s.holds == 0, lacked = true;
    for (std::uint32_t n = 1; n < image.pages(); ++n) {
      if (zarns::dbfs::pages::header::Number::Get(image.page(n)) != n) continue;
      held = held || image.type(n) == s.holds;
      lacked = lacked && (s.lacks == 0 || image.type(n) != s.lacks);
    }
    EXPECT_TRUE(held) << "no page of type " << int(s.holds);
    EXPECT_TRUE(lacked) << "a page of type " << int(s.lacks);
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

// Pages no link reaches, and what a tree of off-page duplicates counts:
// Berkeley DB's verifier looks at both once it has followed the links (an
// unreferenced page; an overflow record referenced other than its count
// says; a bucket above the last one holding something else than an empty
// hash page; a child's or a tree's count of records wrong), and so must the
// check, also where page checksums vouch for every page (the verifier does
// not run there). So with what the verifier alone sees in a page's items:
// items marked deleted, levels off the trees, a tree of duplicates of the
// other kind or in a table without them. Each row changes a sound store and
// makes every checksum right again; it passes exactly when db5.3_verify
// passes the file and every database dumps as before.
struct Cut {
  const char* what;
  const StoreShape* base;  // null: the library writer's store with free pages
  void (*change)(Image& image);
  bool berkeleyDbTakesIt;
};

const StoreShape kBigValue = {
    .what = "pre-sized, a value on overflow pages", .pageSize = 4096, .chksum = true, .ffactor = 4, .nelem = 64,
    .bigValue = 10000};
const StoreShape kBigValuePlain = {
    .what = "pre-sized, a value on overflow pages, no checksums", .pageSize = 4096, .chksum = false, .ffactor = 4,
    .nelem = 64, .bigValue = 10000};
const StoreShape kUnsorted = {
    .what = "unsorted duplicates off their page", .pageSize = 2048, .chksum = true,
    .configDups = Dups::kUnsorted, .dupValues = 200};
const StoreShape kSorted = {
    .what = "sorted duplicates off their page", .pageSize = 1024, .chksum = true, .configDups = Dups::kSorted,
    .dupValues = 300};

namespace hash_item = zarns::dbfs::pages::hash_item;
namespace internal_item = zarns::dbfs::pages::internal_item;
namespace recno_item = zarns::dbfs::pages::recno_item;
namespace leaf_item = zarns::dbfs::pages::leaf_item;

// The first written hash page with an item of a type; 0 when none has.
std::uint32_t HashPageWith(Image& image, std::uint8_t itemType) {
  for (std::uint32_t n = 1; n < image.pages(); ++n) {
    if (image.type(n) != kHashPage || header::Number::Get(image.page(n)) != n) continue;
    for (std::uint32_t i = 1; i < image.entries(n); i += 2)
      if (hash_item::Type::Get(image.item(n, i)) == itemType) return n;
  }
  ADD_FAILURE() << "no hash item of type " << int(itemType);
  return 0;
}

// The root of the one tree of duplicates in "config".
std::uint32_t DuplicateRoot(Image& image) {
  const std::uint32_t n = HashPageWith(image, zarns::dbfs::pages::kHashDuplicateTree);
  for (std::uint32_t i = 1; n != 0 && i < image.entries(n); i += 2)
    if (hash_item::Type::Get(image.item(n, i)) == zarns::dbfs::pages::kHashDuplicateTree)
      return hash_item::Page::Get(image.item(n, i));
  return 0;
}

// The count of records the root of "config"'s tree of duplicates (an
// internal page of rootType) keeps for its first child, one short.
template <typename Records>
void FirstChildCountOneShort(Image& image, std::uint8_t rootType) {
  const std::uint32_t root = DuplicateRoot(image);
  ASSERT_EQ(image.type(root), rootType);
  unsigned char* item = image.item(root, 0);
  Records::Set(item, Records::Get(item) - 1);
  image.Resum(root);
}

// Item i of page n marked deleted.
void MarkDeleted(Image& image, std::uint32_t n, std::uint32_t i) {
  unsigned char* item = image.item(n, i);
  leaf_item::Type::Set(item, std::uint8_t(leaf_item::Type::Get(item) | 0x80));
  image.Resum(n);
}

// "config" marked as sorting its duplicates when it does not, and the other
// way round: each kind of duplicate tree belongs to its own kind of table.
void SwitchDuplicateOrder(Image& image) {
  const std::uint32_t m = image.Table("config");
  meta::Flags::Set(image.page(m), meta::Flags::Get(image.page(m)) ^ hash_meta::kSorted);
  image.Resum(m);
}

// Page n given the level of a B-tree leaf.
void GiveLevel(Image& image, std::uint32_t n) {
  header::Level::Set(image.page(n), 1);
  image.Resum(n);
}

// Page `to` becomes a copy of page `from` that carries its own number.
void CopyPage(Image& image, std::uint32_t from, std::uint32_t to) {
  std::copy_n(image.page(from), image.pageSize(), image.page(to));
  header::Number::Set(image.page(to), to);
  image.Resum(to);
}

// A page past the last one, made by `make` (which may resum it).
void Append(Image& image, void (*make)(Image& image, std::uint32_t n)) {
  const std::uint32_t n = image.pages();
  image.bytes.append(image.pageSize(), '\0');
  meta::LastPage::Set(image.page(0), n);
  image.Resum(0);
  make(image, n);
}

// Page n becomes an empty hash page (as Berkeley DB writes the last page of
// a range of buckets it took).
void EmptyHashPage(Image& image, std::uint32_t n) {
  std::fill_n(image.page(n), image.pageSize(), 0);
  header::Number::Set(image.page(n), n);
  header::Type::Set(image.page(n), kHashPage);
  header::ItemsStart::Set(image.page(n), std::uint16_t(image.pageSize() == 65536 ? 0 : image.pageSize()));
  image.Resum(n);
}

// The page of the first bucket above the last one in use, never written.
std::uint32_t AboveLast(Image& image) { return FindBuckets(image.bytes).aboveLast; }

const Cut kCuts[] = {
    {"a bucket page that held a value on overflow pages, zeroed", &kBigValue,
     [](Image& i) {
       const std::uint32_t n = HashPageWith(i, zarns::dbfs::pages::kHashOverflow);
       ASSERT_NE(n, i.FormatBucketPage()) << "the value shares the format word's bucket";
       std::fill_n(i.page(n), i.pageSize(), 0);
     },
     false},
    {"a bucket page that held a value on overflow pages, zeroed", &kBigValuePlain,
     [](Image& i) { std::fill_n(i.page(HashPageWith(i, zarns::dbfs::pages::kHashOverflow)), i.pageSize(), 0); },
     false},
    {"the free list started at its second page", nullptr,
     [](Image& i) {
       const std::uint32_t first = meta::FirstFree::Get(i.page(0));
       ASSERT_NE(first, 0u) << "no free pages";
       ASSERT_NE(i.next(first), 0u) << "one free page";
       meta::FirstFree::Set(i.page(0), i.next(first));
       i.Resum(0);
     },
     false},
    {"an overflow record's count of references raised", &kBigValue,
     [](Image& i) {
       const std::uint32_t n = HashPageWith(i, zarns::dbfs::pages::kHashOverflow);
       for (std::uint32_t e = 1; e < i.entries(n); e += 2)
         if (hash_item::Type::Get(i.item(n, e)) == zarns::dbfs::pages::kHashOverflow) {
           const std::uint32_t head = hash_item::Page::Get(i.item(n, e));
           header::Entries::Set(i.page(head), 2);
           i.Resum(head);
         }
     },
     false},
    {"an overflow record's second page counting two references", &kBigValue,
     [](Image& i) {
       const std::uint32_t n = HashPageWith(i, zarns::dbfs::pages::kHashOverflow);
       const std::uint32_t second = i.next(hash_item::Page::Get(i.item(n, 1)));
       ASSERT_NE(second, 0u);
       header::Entries::Set(i.page(second), 2);
       i.Resum(second);
     },
     false},
    {"an unsorted duplicate tree's count of a child one short", &kUnsorted,
     [](Image& i) { FirstChildCountOneShort<recno_item::Records>(i, kRecnoInternal); }, false},
    {"an unsorted duplicate tree's own count one short", &kUnsorted,
     [](Image& i) {
       const std::uint32_t root = DuplicateRoot(i);
       header::TreeRecords::Set(i.page(root), header::TreeRecords::Get(i.page(root)) - 1);
       i.Resum(root);
     },
     false},
    {"an unsorted duplicate tree's leaf put back with one record less", &kUnsorted,
     [](Image& i) {
       const std::uint32_t leaf = recno_item::Child::Get(i.item(DuplicateRoot(i), 0));
       header::Entries::Set(i.page(leaf), std::uint16_t(i.entries(leaf) - 1));
       i.Resum(leaf);
     },
     false},
    {"unsorted duplicates in a table marked as sorting them", &kUnsorted,
     [](Image& i) { SwitchDuplicateOrder(i); }, false},
    {"sorted duplicates in a table marked as not sorting them", &kSorted,
     [](Image& i) { SwitchDuplicateOrder(i); }, false},
    {"a sorted duplicate tree's count of a child one short", &kSorted,
     [](Image& i) { FirstChildCountOneShort<internal_item::Records>(i, kInternal); }, false},
    // Not pages cut off, but seen by the verifier alone too: an item a
    // B-tree page keeps marked deleted, a level on a page outside a tree.
    {"a datum of a leaf of \"file\" marked deleted", &kBigValue,
     [](Image& i) { MarkDeleted(i, i.FirstLeaf("file"), 1); }, false},
    {"an item of an internal page of \"file\" marked deleted", nullptr,
     [](Image& i) {
       ASSERT_EQ(i.type(i.Root("file")), kInternal);
       MarkDeleted(i, i.Root("file"), 1);
     },
     false},
    {"a datum of \"file\", a table without duplicates, made a tree of them", &kBigValue,
     [](Image& i) {
       unsigned char* item = i.item(i.FirstLeaf("file"), 1);
       leaf_item::Type::Set(item, zarns::dbfs::pages::kDuplicateTree);
       zarns::dbfs::pages::reference::Page::Set(item, i.Root("path_i"));
       i.Resum(i.FirstLeaf("file"));
     },
     false},
    {"a hash page given a level", &kBigValue,
     [](Image& i) { GiveLevel(i, HashPageWith(i, zarns::dbfs::pages::kHashOverflow)); }, false},
    {"an overflow page given a level", &kBigValue,
     [](Image& i) { GiveLevel(i, i.LongOverflow(2)); }, false},
    {"a duplicate in a sorted tree marked deleted", &kSorted,
     [](Image& i) {
       std::uint32_t n = DuplicateRoot(i);
       while (i.type(n) == kInternal) n = i.child(n, 0);
       MarkDeleted(i, n, 0);
     },
     false},
    {"above the last bucket, an empty hash page written", &kGrown,
     [](Image& i) { EmptyHashPage(i, AboveLast(i)); }, true},
    {"above the last bucket, a copy of a bucket in use", &kGrown,
     [](Image& i) { CopyPage(i, i.FormatBucketPage(), AboveLast(i)); }, false},
    {"above the last bucket, a copy of a leaf of \"file\"", &kGrown,
     [](Image& i) { CopyPage(i, i.FirstLeaf("file"), AboveLast(i)); }, false},
    {"above the last bucket, an empty hash page a bucket in use links on to", &kGrown,
     [](Image& i) {
       const std::uint32_t n = AboveLast(i), bucket = i.FormatBucketPage();
       ASSERT_EQ(i.next(bucket), 0u);
       EmptyHashPage(i, n);
       header::Prev::Set(i.page(n), bucket);
       i.Resum(n);
       header::Next::Set(i.page(bucket), n);
       i.Resum(bucket);
     },
     false},
    {"above the last bucket, a free page", &kGrown,
     [](Image& i) {
       const std::uint32_t n = AboveLast(i);
       std::fill_n(i.page(n), i.pageSize(), 0);
       header::Number::Set(i.page(n), n);
       i.Resum(n);
     },
     false},
    {"a copy of a leaf of \"file\" past every table", &kBigValue,
     [](Image& i) { Append(i, [](Image& j, std::uint32_t n) { CopyPage(j, j.FirstLeaf("file"), n); }); }, false},
    {"an empty hash page past every table", &kBigValue, [](Image& i) { Append(i, EmptyHashPage); }, false},
};

TEST_F(StoreDifferential, DamageBehindRightChecksumsIsJudgedAsBerkeleyDbJudgesIt) {
  std::map<const StoreShape*, std::pair<std::string, std::string>> bases;  // bytes, dumps
  for (const Cut& c : kCuts) {
    SCOPED_TRACE(std::string(c.base ? c.base->what : "the writer's store") + ": " + c.what);
    if (!bases.count(c.base)) {
      const std::string bytes = c.base ? Load(*c.base, "base.dbfs") : zarns::test::WriterImage(0, kDbfsCreate, true);
      dir.Write("base.dbfs", bytes);
      ASSERT_EQ(RunVerify("base.dbfs", false), "");
      std::string said;
      ASSERT_EQ(Check("base.dbfs", &said), 0) << said;
      bases[c.base] = {bytes, DumpAll("base.dbfs")};
    }
    Image image{bases[c.base].first};
    c.change(image);
    if (HasFatalFailure()) return;
    ASSERT_NE(image.bytes, bases[c.base].first);
    dir.Write("changed.dbfs", image.bytes);

    const bool taken = RunVerify("changed.dbfs", false).empty() && DumpAll("changed.dbfs") == bases[c.base].second;
    EXPECT_EQ(taken, c.berkeleyDbTakesIt) << "Berkeley DB's own verdict";
    std::string said;
    EXPECT_EQ(Check("changed.dbfs", &said), taken ? 0 : kDbfsErrDamaged) << said;
  }
}

}  // namespace
