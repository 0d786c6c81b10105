/*
 * Tests the .pak archive functions: fm_pack writes a folder tree, and fm_unpack finds a member by
 * path. The first path part names "<part>.pak", matched regardless of case, with '/' or '\\' as
 * separators. An archive has a 16-byte header (magic, root catalogue size, two zero words) and
 * catalogues of 64-byte entries: flags, data offset, stored size, unpacked size, a zero word and a
 * 44-byte name. Subfolder catalogues sit in the data area like files. Also covered are loose mode
 * from fm_ctl, fm_list_dir, and the wildcard matcher fm_match, checked against a recursive
 * reference walk.
 */
#include "zarns/pak.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "files/pak_internal.h"
#include "memmgr.h"
#include "platform/file_io.h"
#include "platform/le_bytes.h"
#include "support/dir_names.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using zarns::test::DirNames;
using zarns::test::RandomBytes;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;

namespace {

namespace fio = zarns::fio;

// One catalogue entry: five little-endian words at bytes 0 to 19, then the name field at byte 20.
struct Rec {
  std::uint32_t flags, offset, stored, unpacked, zero;
  std::string name;
  std::string nameField;
};

// name stops at the first NUL, while nameField keeps all 44 bytes so that the padding can be
// checked.
Rec EntryAt(const std::string& archive, size_t at) {
  const char* p = archive.data() + at;
  Rec r{zarns::le::Load32(p), zarns::le::Load32(p + 4), zarns::le::Load32(p + 8), zarns::le::Load32(p + 12),
        zarns::le::Load32(p + 16), std::string(p + 20), std::string(p + 20, 44)};
  return r;
}

// A small tree in a private working folder, packed to arch.pak.
class Pak : public ::testing::Test {
 protected:
  // fm_ctl(1, 0) sets archive mode here and in the destructor, so loose mode from one test never
  // reaches the next.
  Pak() : cwd(t.path()) {
    fm_ctl(1, 0);
    t.Write("root/big.txt", std::string(1000, 'x'));
    t.Write("root/rnd.bin", RandomBytes(4096, 1));
    t.Write("root/empty.dat", "");
    t.Write("root/sub/c.tga", "c.tga pixel data");
  }
  ~Pak() override { fm_ctl(1, 0); }

  // fm_unpack into a string; returns the result.
  int Unpack(const char* path, std::string* bytes, std::int32_t* flags = nullptr, std::string* err = nullptr) {
    void* out = nullptr;
    int size = -1;
    std::int32_t f = -1;
    CaptureStderr();
    int r = fm_unpack(path, &out, &size, &f);
    std::string e = GetCapturedStderr();
    if (err) *err = e;
    if (flags) *flags = f;
    if (r == 1) {
      bytes->assign(static_cast<char*>(out), size_t(size));
      MemFree(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    return r;
  }

  // Progress lines go to stdout and problems go to stderr; both are captured so that tests can
  // compare them exactly.
  int Pack(const char* dir, const char* archive, std::string* out = nullptr, std::string* err = nullptr) {
    CaptureStdout();
    CaptureStderr();
    int r = fm_pack(dir, archive);
    std::string e = GetCapturedStderr();
    std::string o = GetCapturedStdout();
    if (out) *out = o;
    if (err) *err = e;
    return r;
  }

  // t is declared before cwd, so the folder exists before cwd enters it, and cwd leaves before the
  // folder is removed.
  TempDir t;
  ScopedCwd cwd;
};

}  // namespace

TEST_F(Pak, PacksTheTreeInTheDocumentedLayout) {
  std::string out, err;
  ASSERT_EQ(Pack("root/", "arch.pak", &out, &err), 1) << err;
  EXPECT_EQ(err, "");
  const std::string a = t.Read("arch.pak");
  // The root holds four entries (big.txt, empty.dat, rnd.bin, sub), so the header plus the root
  // catalogue takes 16 + 4 * 64 bytes.
  ASSERT_GE(a.size(), 16u + 4 * 64);
  EXPECT_EQ(zarns::le::Load32(a.data()), kPakMagic);
  EXPECT_EQ(zarns::le::Load32(a.data() + 4), 256u);
  EXPECT_EQ(zarns::le::Load32(a.data() + 8), 0u);
  EXPECT_EQ(zarns::le::Load32(a.data() + 12), 0u);

  // Entries are sorted by name and follow the header at 16, 80, 144 and 208.
  Rec big = EntryAt(a, 16), empty = EntryAt(a, 80), rnd = EntryAt(a, 144), sub = EntryAt(a, 208);
  EXPECT_EQ(big.name, "big.txt");
  EXPECT_EQ(big.flags, 0u);
  // File data starts right after the root catalogue: 16 + 256 = 272.
  EXPECT_EQ(big.offset, 16u + 256);
  EXPECT_EQ(big.unpacked, 1000u);
  // A run of 1000 'x' must code down to at most 800 bytes and stays coded (flags 0).
  EXPECT_LE(big.stored, 800u);
  EXPECT_EQ(empty.name, "empty.dat");
  EXPECT_EQ(empty.flags, kPakRawFlag);
  EXPECT_EQ(empty.stored, 0u);
  EXPECT_EQ(empty.unpacked, 0u);
  // Random bytes do not shrink, so they are stored raw with stored == unpacked.
  EXPECT_EQ(rnd.flags, kPakRawFlag);
  EXPECT_EQ(rnd.stored, 4096u);
  EXPECT_EQ(rnd.unpacked, 4096u);
  EXPECT_EQ(rnd.offset, big.offset + big.stored);
  EXPECT_EQ(a.substr(rnd.offset, 4096), t.Read("root/rnd.bin"));
  EXPECT_EQ(sub.flags, kPakDirFlag);
  EXPECT_EQ(sub.offset, rnd.offset + rnd.stored);  // directly after the data before it
  // The subfolder's catalogue has one entry, so both of its sizes are 64.
  EXPECT_EQ(sub.stored, 64u);
  EXPECT_EQ(sub.unpacked, 64u);
  // The entry c is read from inside the sub-catalogue; its data follows that catalogue, and the
  // archive ends with it.
  Rec c = EntryAt(a, sub.offset);
  EXPECT_EQ(c.name, "c.tga");
  EXPECT_EQ(c.offset, sub.offset + 64);
  EXPECT_EQ(a.size(), size_t(c.offset + c.stored));
  for (const Rec& r : {big, empty, rnd, sub, c}) {
    EXPECT_EQ(r.zero, 0u);
    EXPECT_EQ(r.nameField, r.name + std::string(44 - r.name.size(), '\0')) << r.name;
  }

  // The percentage is stored * 100 / unpacked in integer arithmetic, and empty.dat reports 100%.
  // Files are listed first, then "Catalog <sub>/ is done", then the root's "Generate dir", and the
  // header line comes last. The folder is printed with its '/' and then another '/' before the
  // name.
  const std::string want =
      "Compressed root//big.txt\tsize 1000 -> " + std::to_string(big.stored) + "  (" +
      std::to_string(big.stored * 100 / 1000) + "%)\n" +
      "Compressed root//empty.dat\tsize 0 -> 0  (100%)\n"
      "Compressed root//rnd.bin\tsize 4096 -> 4096  (100%)\n"
      "Compressed root/sub//c.tga\tsize 16 -> 16  (100%)\n"
      "Catalog root/sub/ is done\n"
      "Generate dir root/\tsize 64\n"
      "Catalog root/ is done\n"
      "Header is written.\n";
  EXPECT_EQ(out, want);

  // Without the trailing '/', the same archive and the same messages.
  std::string out2;
  // A folder given without '/' produces the same bytes and the same progress text.
  ASSERT_EQ(Pack("root", "arch2.pak", &out2), 1);
  EXPECT_EQ(t.Read("arch2.pak"), a);
  EXPECT_EQ(out2, out);
}

TEST_F(Pak, UnpacksFilesAndCatalogues) {
  ASSERT_EQ(Pack("root", "arch.pak"), 1);
  std::string bytes;
  std::int32_t flags;
  // Case does not matter, and backslashes and leading separators are accepted.
  for (const char* path : {"arch/BIG.TXT", "\\arch\\big.txt", "//arch/Big.Txt"}) {
    ASSERT_EQ(Unpack(path, &bytes, &flags), 1) << path;
    EXPECT_EQ(bytes, std::string(1000, 'x'));
    EXPECT_EQ(flags, 0);
  }
  ASSERT_EQ(Unpack("arch/rnd.bin", &bytes, &flags), 1);
  EXPECT_EQ(bytes, t.Read("root/rnd.bin"));
  // Flags are passed out unchanged: 0 for a coded member, kPakRawFlag for a raw one.
  EXPECT_EQ(std::uint32_t(flags), kPakRawFlag);
  ASSERT_EQ(Unpack("arch\\SUB/c.tga", &bytes, &flags), 1);
  EXPECT_EQ(bytes, t.Read("root/sub/c.tga"));
  // A folder unpacks to its own catalogue: one 64-byte entry with bit 0 of the flags set and the
  // name at byte 20.
  ASSERT_EQ(Unpack("arch/sub", &bytes, &flags), 1);
  EXPECT_EQ(bytes.size(), 64u);
  EXPECT_EQ(flags & 1, 1);
  EXPECT_EQ(std::string(bytes.data() + 20), "c.tga");

  // Without out: size and flags only, nothing allocated.
  memmgr::ResetStats();
  int size = 0;
  flags = 0;
  // With no out pointer only size and flags are filled in, and the allocation count stays at zero.
  EXPECT_EQ(fm_unpack("arch/big.txt", nullptr, &size, &flags), 1);
  EXPECT_EQ(size, 1000);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(fm_unpack("arch/big.txt", nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(memmgr::GetStats().allocations, 0u);
}

TEST_F(Pak, ReportsMissingAndMisusedPaths) {
  ASSERT_EQ(Pack("root", "arch.pak"), 1);
  t.Mkdir("a");
  std::string bytes, err;
  struct Case {
    std::string path;
    // Each message is exactly what goes to stderr. An empty member counts as "vacant" and fails; a
    // name used as a folder gives "Bad path"; "/arch" has no member part; an archive name of 252
    // characters is too long.
    std::string message;
  } cases[] = {
      {"arch/empty.dat", "vacant file: arch/empty.dat\n"},
      {"arch/nope", "File not found: nope\n"},
      {"arch/big.txt/x", "Bad path: big.txt/x\n"},
      {"arch/sub/", "File not found: sub/\n"},  // a trailing separator names nothing
      {"arch/sub/nope/x", "File not found: sub/nope/x\n"},
      {"nopack/x", "No specific pack file or path (nopack/x).\n"},
      {"/arch", "No specific pack file or path (arch).\n"},
      {std::string(252, 'p') + "/x", "Bad pack file name, too long (" + std::string(252, 'p') + "/x).\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Unpack(c.path.c_str(), &bytes, nullptr, &err), 0) << c.path;
    EXPECT_EQ(err, c.message) << c.path;
  }
}

// "a/b/c.tga" can mean member b/c.tga of a.pak or member c.tga of a/b.pak; the shorter archive
// prefix, a.pak, is the one used.
TEST_F(Pak, ShortestArchivePrefixWins) {
  t.Write("one/b/c.tga", "from a.pak");
  t.Write("two/c.tga", "from a/b.pak");
  ASSERT_EQ(Pack("one", "a.pak"), 1);
  t.Mkdir("a");
  ASSERT_EQ(Pack("two", "a/b.pak"), 1);
  std::string bytes;
  ASSERT_EQ(Unpack("a/b/c.tga", &bytes), 1);
  EXPECT_EQ(bytes, "from a.pak");
  ASSERT_EQ(Unpack("A/B/C.TGA", &bytes), 1);  // archive names resolve ignoring case too
  EXPECT_EQ(bytes, "from a.pak");
}

TEST_F(Pak, RoundTripsANestedTree) {
  std::mt19937 rng(9);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 60; ++i) {
    // Paths spread over 4 x 3 nested folders. Even i gives one letter repeated 1 to 20000 times;
    // odd i gives random bytes of length 0 to 2999.
    std::string path = "tree/d" + std::to_string(i % 4) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i);
    std::string bytes = (i % 2) ? RandomBytes(rng() % 3000, unsigned(i))
                                : std::string(rng() % 20000 + 1, char('a' + i % 26));
    t.Write(path, bytes);
    files.push_back({path, bytes});
  }
  ASSERT_EQ(Pack("tree", "tree.pak"), 1);
  for (const auto& [path, want] : files) {
    std::string bytes;
    std::string err;
    // A random file can be empty, and empty members fail as vacant, so they are skipped.
    if (want.empty()) continue;
    ASSERT_EQ(Unpack(path.c_str(), &bytes, nullptr, &err), 1) << path << err;
    EXPECT_EQ(bytes, want) << path;
  }
}

TEST_F(Pak, PackerSkipsWhatItCannotStoreAndSaysSo) {
  // The name field holds 44 bytes including the NUL, so 44 characters are refused and 43 fit.
  const std::string longName(44, 'n');
  t.Write("root/" + longName, "too long");
  t.Write("root/" + std::string(43, 'm'), "fits");
  ASSERT_EQ(::symlink("missing-target", (t / "root/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "root/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("..", (t / "root/sub/up").c_str()), 0);
  ASSERT_EQ(::symlink(".", (t / "root/here").c_str()), 0);
  t.Write("root/BIG.txt", "same name to a reader");
  std::string out, err;
  // Each skip makes the result 0, but the archive is still written, as the unpacks below show.
  EXPECT_EQ(Pack("root", "root/self.pak", &out, &err), 0);
  EXPECT_NE(err.find("Directory root/here leads back into the tree, skipped."), std::string::npos) << err;
  EXPECT_NE(err.find("Directory root/sub/up leads back into the tree, skipped."), std::string::npos) << err;
  EXPECT_NE(err.find("root/big.txt differs from BIG.txt only in case"), std::string::npos) << err;
  EXPECT_NE(err.find("Name too long (43 characters at most), skipped: root/" + longName), std::string::npos) << err;
  EXPECT_NE(err.find("Cannot open root/dangling, skipped."), std::string::npos) << err;
  EXPECT_NE(err.find("Cannot open root/fifo, skipped."), std::string::npos) << err;
  // Everything else went in, and the archive did not swallow itself.
  EXPECT_EQ(out.find("self.pak"), std::string::npos) << out;
  std::string bytes;
  // Lookup ignores case, so 'M' finds the 43-'m' member.
  ASSERT_EQ(Unpack(("root/self/" + std::string(43, 'M')).c_str(), &bytes), 1);
  EXPECT_EQ(bytes, "fits");
  ASSERT_EQ(Unpack("root/self/sub/c.tga", &bytes), 1);
  std::string err2;
  EXPECT_EQ(Unpack("root/self/self.pak", &bytes, nullptr, &err2), 0);
  EXPECT_EQ(err2, "File not found: self.pak\n");

  // Failures of the whole call.
  struct Case {
    std::string dir, archive, message;
  } cases[] = {
      {std::string(255, 'd'), "x.pak", "Directory name " + std::string(255, 'd') + " is too long.\n"},
      {"missing/", "x.pak", "missing is not directory.\n"},
      {"root/big.txt", "x.pak", "root/big.txt is not directory.\n"},
      {"root", "no/such/dir/x.pak", "Failed to open file to pack directory root/.\n"},
  };
  // The entries that cause skips are removed, so each case below fails only for its stated reason.
  ASSERT_EQ(::unlink((t / "root/dangling").c_str()), 0);
  ASSERT_EQ(::unlink((t / "root/fifo").c_str()), 0);
  ASSERT_EQ(::unlink((t / "root/here").c_str()), 0);
  ASSERT_EQ(::unlink((t / "root/sub/up").c_str()), 0);
  ASSERT_EQ(::unlink((t / ("root/" + longName)).c_str()), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(Pack(c.dir.c_str(), c.archive.c_str(), nullptr, &err), 0) << c.dir;
    EXPECT_EQ(err, c.message);
  }
  // A file of 2 GiB (sparse: nothing is read) is refused, not truncated.
  t.Write("big/ok.txt", "ok");
  ASSERT_EQ(::truncate(t.Write("big/huge.bin", "").c_str(), std::int64_t(1) << 31), 0);
  // The oversized file is skipped and the result is 0, but ok.txt still goes in.
  EXPECT_EQ(Pack("big", "big.pak", nullptr, &err), 0);
  EXPECT_EQ(err, "big/huge.bin is 2 GiB or larger, skipped.\n");
  std::string ok;
  ASSERT_EQ(Unpack("big/ok.txt", &ok), 1);
  EXPECT_EQ(ok, "ok");

  // A device is no archive to replace (a disk that fills up is below).
  EXPECT_EQ(Pack("root", "/dev/full", nullptr, &err), 0);
  EXPECT_EQ(err, "Failed to open file to pack directory root/.\n");
}

TEST_F(Pak, APackThatFailsToWriteKeepsTheOldArchive) {
  ASSERT_EQ(Pack("root", "fresh.pak"), 1);
  const std::string fresh = t.Read("fresh.pak");
  t.Write("old/only.txt", "the old archive's one file");
  ASSERT_EQ(Pack("old", "arch.pak"), 1);
  const std::string old = t.Read("arch.pak");
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "over an old archive" : "no old archive");
    int failures = 0;
    // Step n makes the n-th temporary-file operation fail. The loop ends at the first step the
    // pack never reaches, and 40 bounds it.
    for (std::uint64_t step = 1;; ++step) {
      ASSERT_LT(step, 40u);
      SCOPED_TRACE(testing::Message() << "failing step " << step);
      std::remove("arch.pak");
      if (existing) t.Write("arch.pak", old);
      const auto names = DirNames(t.path());
      fio::FailTempFileStepForTest(step);
      std::string err;
      const int got = Pack("root", "arch.pak", nullptr, &err);
      // If the armed failure is no longer pending, it was triggered during this pack.
      const bool failed = !fio::TempFileFailurePendingForTest();
      fio::FailTempFileStepForTest(0);
      if (!failed) {
        EXPECT_EQ(got, 1);
        EXPECT_EQ(t.Read("arch.pak"), fresh);
        break;
      }
      ++failures;
      EXPECT_EQ(got, 0);
      EXPECT_NE(err.find("Failed to write the archive."), std::string::npos) << err;
      // The folder listing is unchanged, so no temporary or partial archive is left after a
      // failure.
      EXPECT_EQ(DirNames(t.path()), names) << "nothing made, nothing left behind";
      if (existing) {
        EXPECT_EQ(t.Read("arch.pak"), old) << "the old archive, byte for byte";
      }
    }
    // The header, the root catalogue, 3 files, the sub-directory's catalogue
    // and file, both catalogues and the header again, the close.
    EXPECT_GE(failures, 10);
  }

  // An archive inside the tree it packs: neither the old archive nor the
  // new one goes into it, also where the new one has a name while it is
  // written (a file system without nameless temporary files).
  for (const bool named : {false, true}) {
    // The scope object turns named temporary files on and always turns them off again, even when
    // an assertion leaves the block.
    struct Named {
      explicit Named(bool on) { fio::ForceNamedTempFileForTest(on); }
      ~Named() { fio::ForceNamedTempFileForTest(false); }
    } scope(named);
    std::remove("root/self.pak");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(testing::Message() << (round == 0 ? "no old archive" : "over the old archive")
                                      << (named ? ", named" : ", nameless") << " temporary file");
      ASSERT_EQ(Pack("root", "root/self.pak"), 1);
      const std::string a = t.Read("root/self.pak");
      // Four root entries means neither the temporary file nor an older self.pak was packed.
      EXPECT_EQ(zarns::le::Load32(a.data() + 4), 4u * 64) << "four entries, as in the tree without the archive";
      std::string bytes, err;
      EXPECT_EQ(Unpack("root/self/self.pak", &bytes, nullptr, &err), 0);
    }
  }
}

// An archive named through a link to a file inside the tree it packs: its
// temporary file sits in the link's target folder, inside the tree, and is
// never packed, named or not; the archive is the one the tree alone gives.
TEST_F(Pak, AnArchiveLinkedIntoTheTreeNeverPacksItsOwnTemporary) {
  t.Write("tree/a.bin", "aaa");
  t.Write("tree/sub/b.bin", "bbb");
  ASSERT_EQ(Pack("tree", "plain.pak"), 1);
  const std::string plain = t.Read("plain.pak");
  // The link is named as the archive, so the real file, and its temporary file, lie inside
  // tree/sub.
  ASSERT_EQ(::symlink("tree/sub/self.pak", "link.pak"), 0);
  for (const bool named : {false, true}) {
    struct Named {
      explicit Named(bool on) { fio::ForceNamedTempFileForTest(on); }
      ~Named() { fio::ForceNamedTempFileForTest(false); }
    } scope(named);
    std::remove("tree/sub/self.pak");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(testing::Message() << (round == 0 ? "no old archive" : "over the old archive")
                                      << (named ? ", named" : ", nameless") << " temporary file");
      ASSERT_EQ(Pack("tree", "link.pak"), 1);
      const std::string a = t.Read("tree/sub/self.pak");
      EXPECT_EQ(a.find(".zarns-"), std::string::npos) << "no temporary file packed";
      EXPECT_EQ(a, plain);
      // After the pack, only b.bin and the archive remain in the folder; no temporary file is
      // left.
      EXPECT_EQ(DirNames("tree/sub"), (std::vector<std::string>{"b.bin", "self.pak"}));
    }
  }
}

TEST_F(Pak, CraftedArchivesFailWithoutHarm) {
  auto entry = [](std::uint32_t flags, std::uint32_t off, std::uint32_t stored, std::uint32_t unpacked,
                  const std::string& name) {
    std::string e(64, '\0');
    zarns::le::Store32(e.data(), flags);
    zarns::le::Store32(e.data() + 4, off);
    zarns::le::Store32(e.data() + 8, stored);
    zarns::le::Store32(e.data() + 12, unpacked);
    // Names longer than 44 characters are cut to 44, so a 44-character name has no terminating
    // NUL.
    e.replace(20, std::min<size_t>(name.size(), 44), name.substr(0, 44));
    return e;
  };
  auto header = [](std::uint32_t root) {
    std::string h(16, '\0');
    zarns::le::Store32(h.data(), kPakMagic);
    zarns::le::Store32(h.data() + 4, root);
    return h;
  };
  const std::string fill(1024, 'z');
  const std::string noTerm(44, 'q');
  // The header claims 7 entries. The sizes point past the file (huge, cut), exceed what the data
  // can give (nolimit, expands), form a directory that points back at the root catalogue (loop),
  // fill the name field with no NUL (noTerm), or have the top bit of unpacked set (negative).
  std::string bad = header(7 * 64) + entry(kPakRawFlag, 0, 0x7FFFFFFF, 0x7FFFFFFF, "huge") +
                    entry(0, 16, 0xFFFFFFFF, 1000, "nolimit") + entry(kPakRawFlag, 400, 5000, 5000, "cut") +
                    entry(0, 16, 17, 145, "expands") + entry(kPakDirFlag, 16, 0xFFFFFFC0, 0, "loop") +
                    entry(kPakRawFlag, 16, 4, 4, noTerm) + entry(0, 16, 2, 0x80000000u, "negative") + fill;
  t.Write("bad.pak", bad);
  struct Case {
    std::string path;
    int result;
    std::string message;
  } cases[] = {
      {"bad/huge", 0, "Error occurred when decompress file: bad/huge\n"},
      {"bad/nolimit", 0, "Error occurred when decompress file: bad/nolimit\n"},
      {"bad/cut", 0, "Error occurred when decompress file: bad/cut\n"},
      {"bad/expands", 0, "Error occurred when decompress file: bad/expands\n"},
      {"bad/negative", 0, "vacant file: bad/negative\n"},
      {"bad/loop/loop/loop/huge", 0, "Error occurred when decompress file: bad/loop/loop/loop/huge\n"},
      {"bad/" + noTerm.substr(0, 43), 1, ""},  // the name ends at 43 characters
      {"bad/" + noTerm, 0, "File not found: " + noTerm + "\n"},
  };
  for (const auto& c : cases) {
    memmgr::ResetStats();
    std::string bytes, err;
    EXPECT_EQ(Unpack(c.path.c_str(), &bytes, nullptr, &err), c.result) << c.path;
    EXPECT_EQ(err, c.message) << c.path;
    // lastRequest stays under 1 MiB, so no allocation size is taken from the crafted fields.
    EXPECT_LT(memmgr::GetStats().lastRequest, 1u << 20) << "no allocation driven by a crafted size";
  }
  // Truncated archives: header or catalogue cut short fail quietly.
  t.Write("short.pak", header(64).substr(0, 10));
  // The header claims a 128-byte catalogue, but only one 64-byte entry follows.
  t.Write("shortcat.pak", header(128) + entry(0, 0, 0, 0, "a"));
  std::string bytes, err;
  EXPECT_EQ(Unpack("short/a", &bytes, nullptr, &err), 0);
  EXPECT_EQ(Unpack("shortcat/b", &bytes, nullptr, &err), 0);
}

TEST_F(Pak, LooseModeReadsTheFileSystem) {
  EXPECT_EQ(fm_ctl(2, 1), 0);
  // fm_ctl(1, 1) switches to loose mode and returns 1.
  ASSERT_EQ(fm_ctl(1, 1), 1);
  EXPECT_EQ(fm_ctl(2, 0), 0);  // still loose
  std::string bytes;
  std::int32_t flags;
  ASSERT_EQ(Unpack("root/sub/c.tga", &bytes, &flags), 1);
  EXPECT_EQ(bytes, t.Read("root/sub/c.tga"));
  EXPECT_EQ(flags, 0);
  // Unlike an archive, an empty loose file unpacks successfully, and case and backslashes are
  // still accepted.
  ASSERT_EQ(Unpack("\\ROOT\\empty.dat", &bytes, &flags), 1);
  EXPECT_EQ(bytes, "");
  // A loose folder yields a catalogue built from the file system: sorted 64-byte entries with flag
  // 1 for folders, the file size in the stored word, and offset and unpacked left at 0.
  ASSERT_EQ(Unpack("root", &bytes, &flags), 1);
  EXPECT_EQ(flags, 1);
  ASSERT_EQ(bytes.size(), 4u * 64);
  const char* names[] = {"big.txt", "empty.dat", "rnd.bin", "sub"};
  for (int i = 0; i < 4; ++i) {
    Rec r = EntryAt(bytes, size_t(i) * 64);
    EXPECT_EQ(r.name, names[i]);
    EXPECT_EQ(r.flags, i == 3 ? 1u : 0u);
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.unpacked, 0u);
    EXPECT_EQ(r.zero, 0u);
  }
  EXPECT_EQ(EntryAt(bytes, 0).stored, 1000u);
  int size = 0;
  EXPECT_EQ(fm_unpack("root", nullptr, &size, &flags), 1);
  EXPECT_EQ(size, 256);
  EXPECT_EQ(Unpack("root/missing", &bytes), 0);
  ASSERT_EQ(fm_ctl(1, 0), 1);
  // In archive mode, "root" would need root.pak, which does not exist.
  EXPECT_EQ(Unpack("root/sub/c.tga", &bytes), 0);  // archive mode again: no root.pak
}

TEST_F(Pak, ListsDirectoriesAndWildcards) {
  unsigned char* list = nullptr;
  int count = -1;
  // Each listed entry uses the catalogue layout, with the name at byte 20.
  ASSERT_EQ(fm_list_dir("root/*.t*", &list, &count), 1);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(reinterpret_cast<char*>(list + 20), "big.txt");
  MemFree(list);
  ASSERT_EQ(fm_list_dir("root/sub/", &list, &count), 1);
  EXPECT_EQ(count, 1);
  MemFree(list);
  ASSERT_EQ(fm_list_dir("root/*.none", &list, &count), 1);
  EXPECT_EQ(count, 0);
  MemFree(list);
  // A missing folder fails with or without a pattern, while a pattern with no matches succeeds
  // with count 0.
  EXPECT_EQ(fm_list_dir("nodir/", &list, &count), 0);
  EXPECT_EQ(fm_list_dir("nodir/*", &list, &count), 0);
}

TEST(PakMatch, WildcardRules) {
  struct Case {
    const char* pattern;
    const char* name;
    int match;
  } cases[] = {
      {"*.tga", "a.tga", 1}, {"*.tga", "a.tg", 0},  {"*.tga", "A.TGA", 0}, {"a?c", "abc", 1},
      {"a?c", "ac", 0},      {"\\*", "*", 1},       {"\\*", "a", 0},       {"*", "x", 1},
      {"*", ".", 0},         {"*", "..", 0},        {"a**", "a", 0},       {"a\\", "a", 0},
      {"", "", 1},           {"*b", "ab", 1},       {"*.", "x..", 0},      {"x*", "x", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(fm_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

namespace {
// Reads end at a given byte of every file for as long as it lives.
class ReadEnd {
 public:
  // A read limit of -1 means no limit; copies are deleted so that only one object restores it.
  explicit ReadEnd(std::int64_t end) { zarns::fio::SetReadEndForTest(end); }
  ~ReadEnd() { zarns::fio::SetReadEndForTest(-1); }
  ReadEnd(const ReadEnd&) = delete;
  ReadEnd& operator=(const ReadEnd&) = delete;
};
}  // namespace

// A file that shrinks while it is packed is stored as far as it was read, raw
// or coded; a raw member whose bytes end early when unpacked is an error that
// hands out nothing and keeps nothing.
TEST_F(Pak, ShortReadsStoreWhatWasReadOrFail) {
  const std::string raw = RandomBytes(1000, 5);
  t.Write("shrink/raw.bin", raw);
  t.Write("shrink/text.txt", std::string(1000, 'y'));
  {
    ReadEnd end(600);
    // With reads ending at byte 600, both files are stored as 600 bytes: raw.bin stays raw, and
    // text.txt is coded.
    ASSERT_EQ(Pack("shrink", "shrink.pak"), 1);
  }
  const std::string a = t.Read("shrink.pak");
  const Rec rawEntry = EntryAt(a, 16), textEntry = EntryAt(a, 80);
  ASSERT_EQ(rawEntry.name, "raw.bin");
  ASSERT_EQ(textEntry.name, "text.txt");
  EXPECT_EQ(rawEntry.flags, kPakRawFlag);
  EXPECT_EQ(rawEntry.unpacked, 600u);
  EXPECT_EQ(rawEntry.stored, 600u);
  EXPECT_EQ(textEntry.flags, 0u);
  EXPECT_EQ(textEntry.unpacked, 600u);
  std::string bytes;
  ASSERT_EQ(Unpack("shrink/raw.bin", &bytes), 1);
  EXPECT_EQ(bytes, raw.substr(0, 600));
  ASSERT_EQ(Unpack("shrink/text.txt", &bytes), 1);
  EXPECT_EQ(bytes, std::string(600, 'y'));

  memmgr::ResetStats();
  std::string err;
  {
    // The read limit falls one byte short of the end of raw.bin's data, so its bytes end early.
    ReadEnd end(std::int64_t(rawEntry.offset) + rawEntry.stored - 1);
    EXPECT_EQ(Unpack("shrink/raw.bin", &bytes, nullptr, &err), 0);
  }
  EXPECT_NE(err.find("Error occurred when decompress file"), std::string::npos) << err;
  const auto s = memmgr::GetStats();
  // Equal allocation and free counts show that nothing from the failed unpack is kept.
  EXPECT_EQ(s.allocations, s.frees);
}

TEST_F(Pak, AFileSkippedForItsPathKeepsItsSizeSoUnpackingItFails) {
  const std::string dir(200, 'r');
  const std::string sub(40, 's');
  const std::string name(20, 'n');
  // The 200 + 40 + 20 character path is too long to store, while ".../ok" is short enough.
  t.Write(dir + "/" + sub + "/" + name, std::string(17, 'x'));
  t.Write(dir + "/" + sub + "/ok", "fine");
  std::string out, err;
  EXPECT_EQ(Pack((dir + "/").c_str(), "arch.pak", &out, &err), 0);
  EXPECT_NE(err.find("Path too long, skipped: " + dir + "/" + sub + "/" + name), std::string::npos) << err;
  // The skipped file keeps its size of 17 with 0 stored bytes, so unpacking it is an error rather
  // than an empty file.
  EXPECT_NE(out.find("/" + name + "\tsize 17 -> 0  (0%)"), std::string::npos) << out;
  std::string bytes;
  EXPECT_EQ(Unpack(("arch/" + sub + "/" + name).c_str(), &bytes, nullptr, &err), 0) << "not an empty file";
  EXPECT_NE(err.find("Error occurred when decompress file"), std::string::npos) << err;
  EXPECT_EQ(Unpack(("arch/" + sub + "/ok").c_str(), &bytes), 1);
  EXPECT_EQ(bytes, "fine");
}

namespace {

// The walk the matcher follows, written as the plain recursion.
int ReferenceMatch(const char* pattern, const char* name) {
  // This check runs on every recursive call, so a "." or ".." left for the rest of a pattern also
  // fails: "*." against "x.." tries "." on "..", then on ".", and both are refused.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
  for (;;) {
    const char p = *pattern;
    if (!p) return *name == 0;
    if (p == '*') {
      // A '*' at the end matches whatever is left, even nothing.
      if (!pattern[1]) return 1;
      // Every non-empty suffix of name is tried for the rest of the pattern; an empty name falls
      // through to 0.
      for (; *name; ++name)
        if (ReferenceMatch(pattern + 1, name)) return 1;
      return 0;
    }
    if (!*name) return 0;
    if (p == '\\') {
      ++pattern;
      // A '\\' with nothing after it matches nothing.
      if (!*pattern || *pattern != *name) return 0;
    } else if (p != '?' && p != *name) {
      return 0;
    }
    ++pattern;
    ++name;
  }
}

}  // namespace

TEST(PakMatch, AgreesWithTheRecursiveWalkAndStaysFastOnManyStars) {
  std::mt19937 rng(11);
  const char alphabet[] = "ab.*?\\";
  for (int n = 0; n < 20000; ++n) {
    std::string pattern, name;
    for (int i = int(rng() % 8); i > 0; --i) pattern += alphabet[rng() % 6];
    // Names use only "ab.", while patterns also contain '*', '?' and '\\', so escapes, wildcards
    // and dots all meet.
    for (int i = int(rng() % 7); i > 0; --i) name += alphabet[rng() % 3];
    ASSERT_EQ(fm_match(pattern.c_str(), name.c_str()), ReferenceMatch(pattern.c_str(), name.c_str()))
        << pattern << " " << name;
  }
  // A recursion per '*' would take on the order of 10^12 steps here.
  const std::string stars = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  // With 21 stars and no 'b' in the name, a match that backtracked at every star would try an
  // enormous number of splits; this check expects the matcher to finish quickly.
  EXPECT_EQ(fm_match(stars.c_str(), std::string(43, 'a').c_str()), 0);
  EXPECT_EQ(fm_match(stars.c_str(), (std::string(42, 'a') + "b").c_str()), 1);
}
