// File-store fixtures: stores built with the library's own writer, raw
// records put past the writer for damaged cases, and two checks of every
// store a test wrote: Berkeley DB's own db5.3_verify, and an in-process walk
// that the key order, the "path_i" index and the records agree.
#pragma once
#include <db.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "files/dbfs_verify.h"
#include "support/child_process.h"
#include "zarns/dbfs.h"

namespace zarns::test {

inline std::string RecordHeader(std::uint32_t flags, std::uint32_t orig, std::uint32_t stored) {
  std::string s(kDbfsHeaderSize, '\0');
  const std::uint32_t v[5] = {flags, 1, 2, orig, stored};
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 4; ++b) s[size_t(i * 4 + b)] = char(v[i] >> (8 * b));
  return s;
}

// Reads a whole file of an open store; the result code goes to *result.
inline std::string ReadStored(dbfs_store* store, const std::string& path, int* result) {
  void* data = nullptr;
  std::uint32_t size = 0;
  *result = dbfs_read_file(store, path.c_str(), &data, &size);
  std::string out = data ? std::string(static_cast<const char*>(data), size) : std::string();
  dbfs_free(store, data);
  return out;
}

// Runs a shell command: true when it exits with 0; *out receives what it
// printed (standard output and error).
inline bool RunTool(const std::string& command, std::string* out) {
  out->clear();
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs db5.3_verify on a store file (with -o for a case-insensitive store,
// whose key order the tool cannot know). Empty when it passes, else its output.
inline std::string RunVerify(const std::string& file, bool noCase) {
  std::string out;
  if (RunTool(std::string("db5.3_verify -q ") + (noCase ? "-o " : "") + "'" + file + "'", &out)) return std::string();
  return "db5.3_verify failed: " + out;
}

// The library's check of a store file (CheckStoreFile) in a child that the
// alarm ends after 10 seconds: its result code, or 1 when the child did not
// leave normally.
inline int CheckStoreInChild(const std::string& name) {
  const int status = InChild([&] { return -zarns::dbfs::CheckStoreFile(name.c_str()); }, 10);
  EXPECT_TRUE(WIFEXITED(status)) << name << ": " << DescribeStatus(status);
  return WIFEXITED(status) ? -WEXITSTATUS(status) : 1;
}

// The in-process check of a store: keys of "file" ascend in the store's
// order; "path_i" holds exactly one entry per record, under its parent key,
// in ascending order. Empty when it holds, else what is wrong.
inline std::string CheckStoreOrder(const char* name) {
  dbfs_store s;
  if (dbfs_open_store(&s, name, 0, kDbfsReadOnly) != 0) return "cannot open the store";
  const bool noCase = (s.format & kDbfsFormatNoCase) != 0;
  auto cmp = [&](const std::string& a, const std::string& b) {
    if (noCase) return dbfs_compare_name(a.data(), a.size(), b.data(), b.size());
    return a.compare(b);
  };
  std::string problem;
  std::map<std::string, int> records;  // primary key -> index entries seen
  DBC* c = nullptr;
  DBT k, d, p;
  std::string last;
  bool first = true;
  s.file->cursor(s.file, nullptr, &c, 0);
  for (;;) {
    std::memset(&k, 0, sizeof k);
    std::memset(&d, 0, sizeof d);
    k.flags = d.flags = DB_DBT_MALLOC;
    const int r = c->get(c, &k, &d, DB_NEXT);
    if (r != 0) {
      if (r != DB_NOTFOUND) problem += "file walk failed: " + std::to_string(r) + "\n";
      break;
    }
    std::string key(static_cast<char*>(k.data), k.size);
    dbfs_free(&s, k.data);
    dbfs_free(&s, d.data);
    if (!first && cmp(last, key) >= 0) problem += "file keys out of order: " + last + " / " + key + "\n";
    records[key] = 0;
    last = key;
    first = false;
  }
  c->close(c);
  s.pathIndex->cursor(s.pathIndex, nullptr, &c, 0);
  std::string lastS, lastP;
  first = true;
  for (;;) {
    std::memset(&k, 0, sizeof k);
    std::memset(&p, 0, sizeof p);
    std::memset(&d, 0, sizeof d);
    k.flags = p.flags = d.flags = DB_DBT_MALLOC;
    const int r = c->pget(c, &k, &p, &d, DB_NEXT);
    if (r != 0) {
      if (r != DB_NOTFOUND) problem += "path_i walk failed: " + std::to_string(r) + "\n";
      break;
    }
    std::string skey(static_cast<char*>(k.data), k.size), pkey(static_cast<char*>(p.data), p.size);
    dbfs_free(&s, k.data);
    dbfs_free(&s, p.data);
    dbfs_free(&s, d.data);
    if (!first) {
      const int o = cmp(lastS, skey);
      if (o > 0 || (o == 0 && lastP.compare(pkey) >= 0))
        problem += "path_i out of order: " + lastS + lastP + " / " + skey + pkey + "\n";
    }
    if (!records.count(pkey)) problem += "path_i entry without a record: " + pkey + "\n";
    ++records[pkey];
    lastS = skey;
    lastP = pkey;
    first = false;
  }
  c->close(c);
  for (auto& [key, n] : records)
    if (n != 1) problem += "record " + key + " has " + std::to_string(n) + " index entries\n";
  dbfs_close(&s);
  return problem;
}

// Both checks of a closed store file in the working directory.
inline void ExpectSoundStore(const char* name, bool noCase) {
  EXPECT_EQ(RunVerify(name, noCase), "") << name;
  EXPECT_EQ(CheckStoreOrder(name), "") << name;
}

// A writable store in the working directory. Closing it (at the latest when
// the object goes) checks that the close made the session safe and the store
// file with ExpectSoundStore, unless the store met a fatal error.
class WritableStore {
 public:
  WritableStore(const char* name, std::uint32_t format, std::uint32_t options = kDbfsCreate) {
    result_ = dbfs_open_store(&store_, name, format, options);
  }
  ~WritableStore() { Close(); }
  WritableStore(const WritableStore&) = delete;
  WritableStore& operator=(const WritableStore&) = delete;

  int result() const { return result_; }
  dbfs_store* get() { return &store_; }
  dbfs_store* operator->() { return &store_; }
  void Close() {
    if (result_ != 0) return;
    result_ = -1;
    const bool failed = store_.failed.load() != 0;
    const bool noCase = (store_.format & kDbfsFormatNoCase) != 0;
    const std::string name = store_.name;
    const int closed = dbfs_close(&store_);
    if (failed) return;
    EXPECT_EQ(closed, 0) << name;
    ExpectSoundStore(name.c_str(), noCase);
  }

  int Write(const std::string& path, const std::string& bytes, int mode = 0) {
    return dbfs_write_file(&store_, path.c_str(), bytes.data(), std::uint32_t(bytes.size()), mode);
  }
  // Puts a record exactly as given under a key, past the writer.
  int PutRaw(const std::string& key, const std::string& record) {
    DBT k, d;
    std::memset(&k, 0, sizeof k);
    std::memset(&d, 0, sizeof d);
    k.data = const_cast<char*>(key.data());
    k.size = std::uint32_t(key.size());
    d.data = const_cast<char*>(record.data());
    d.size = std::uint32_t(record.size());
    return store_.file->put(store_.file, nullptr, &k, &d, 0);
  }

 private:
  dbfs_store store_;
  int result_;
};

// Collects what a listing reports, in order.
struct Listing {
  std::vector<std::string> names;
  std::vector<std::uint32_t> flags;
  static int Add(void* arg, const char* name, const dbfs_record_header* h) {
    auto* l = static_cast<Listing*>(arg);
    l->names.push_back(name);
    l->flags.push_back(h->flags);
    return 0;
  }
};

inline std::vector<std::string> List(dbfs_store* store, const char* path, int* result) {
  Listing l;
  *result = dbfs_list_dir(store, path, &Listing::Add, &l);
  return l.names;
}

}  // namespace zarns::test
