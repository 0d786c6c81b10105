/*
 * Exercises VFile over packs and loose files in a temporary working folder. A pack is a "PFDV"
 * file whose 12-byte header gives an entry count and a directory offset, with 16-byte directory
 * entries holding a member id, an offset and a size. OpenDataFile puts a pack into one of
 * kPackSlotCount slots in the shared pack table. Load then reads a whole member or loose file into
 * memory with a zero byte after it, and Open prepares streamed reads through Read, Skip and Tell.
 * Failure paths are driven by the memmgr failure hooks and by a short-read hook in the file layer.
 */
#include "zarns/vfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "engine/checkptr_internal.h"
#include "files/pack_table.h"
#include "files/vfile_names.h"
#include "memmgr.h"
#include "platform/file_io.h"
#include "platform/le_bytes.h"
#include "support/temp_dir.h"
#include "support/vdf_writer.h"
#include "zarns/checkptr.h"
#include "zarns/result_codes.h"
#include "zarns/sixbit.h"
#include "zarns/strhash.h"

using zarns::test::InTempDir;
using zarns::test::Member;
using zarns::test::ScopedCwd;
using zarns::test::TempDir;
using zarns::test::VdfImage;
using zarns::test::VdfMember;

namespace {

// Packs live in a temporary working folder; the pack table starts and ends empty.
class Packs : public InTempDir {
 protected:
  // The pack table and pointer-check table are shared by all tests; clearing them here and in the
  // destructor lets SlotsInUse and ZCheckPtrTable::Count start from zero in each test.
  Packs() {
    ClosePackTable();
    zarns::ResetCheckPtrTableForTest();
  }
  ~Packs() override {
    ClosePackTable();
    zarns::ResetCheckPtrTableForTest();
  }
  // Copies exactly GetSize bytes, so the zero byte that Load appends is not part of the result.
  std::string Data(const VFile& f) {
    return std::string(static_cast<const char*>(f.GetPtr()), f.GetSize());
  }
  // Counts slots whose handle is zero or more; a free slot is taken to hold a negative handle.
  int SlotsInUse() {
    int n = 0;
    for (int i = 0; i < kPackSlotCount; ++i) n += PackTable()[i].handle >= 0;
    return n;
  }
};

// The four little-endian bytes of v, used to hand-build pack headers and directory entries.
std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  zarns::le::Store32(s.data(), v);
  return s;
}

}  // namespace

// The expected values trace the rules. MemberNameID hashes the part after the first slash,
// lowercased and with '/' turned into '\\', so "data/Image/Hero.TGA" gives the id of
// "image\\hero.tga". PackNameID hashes the first folder plus ".vdf" for index 0 or ".vdN"
// otherwise. A path without a slash gives member 0, and PackNameID then hashes the whole
// lowercased path. Bytes above 0x7F are not lowercased.
TEST(PackNames, IdsFollowTheNamingRules) {
  using namespace zarns::vdf;
  struct Case {
    std::uint32_t got, want;
    const char* what;
  } cases[] = {
      {MemberNameID("data/Image/Hero.TGA"), 0xA08E74A0u, "member, one backslash"},
      {MemberNameID("DATA/image/hero.tga"), 0xA08E74A0u, "case of the member"},
      {PackNameID("Data/x", 0), 0xFD438769u, "data.vdf"},
      {PackNameID("data/x", 1), 0x76C4E31Fu, "data.vd1"},
      {PackNameID("data/x", 2), 0xFE0AE9B1u, "data.vd2"},
      {NameToID("Data.VDF"), 0xFD438769u, "pack name"},
      {MemberNameID("data\\Alpha\\Sour_alpha1.tga"), 0u, "no slash: member 0"},
      {PackNameID("data\\Alpha\\Sour_alpha1.tga", 3), VString2ID("data\\alpha\\sour_alpha1.tga"),
       "no slash: whole path"},
      {PackNameID("", 0), 0u, "empty"},
      {PackNameID("/data/x", 0), 0u, "leading slash"},
      {MemberNameID("d/\xC4X"), VString2ID("\xC4x"), "high bytes unchanged"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Each character carries six bits, so L characters decode to floor(6L/8) bytes; for example, 7
// characters hold 42 bits, which is 5 whole bytes.
TEST(SixBit, LengthsAndRoundTrips) {
  const std::size_t decoded[] = {0, 0, 1, 2, 3, 3, 4, 5, 6};
  for (std::size_t L = 0; L < std::size(decoded); ++L) {
    EXPECT_EQ(SixBitDecodedLength(L), decoded[L]) << L;
    std::string text(L, 'A');
    int n = -1;
    // A last argument of 0 decodes and 1 encodes. The result is freed with MemFree and has a zero
    // byte after the n bytes reported.
    void* out = Convert6Bit(text.data(), int(L), &n, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(n, int(decoded[L]));
    EXPECT_EQ(static_cast<char*>(out)[n], 0);
    MemFree(out);
  }
  std::mt19937 rng(5);
  for (int n = 0; n <= 64; ++n) {
    std::string bytes(size_t(n), '\0');
    for (char& c : bytes) c = char(rng());
    // The last round uses all-0xFF bytes, so every six-bit group takes its highest value.
    if (n == 64) bytes.assign(64, '\xFF');
    int L = -1;
    char* coded = static_cast<char*>(Convert6Bit(bytes.data(), n, &L, 1));
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(std::size_t(L), SixBitEncodedLength(size_t(n)));
    for (int i = 0; i < L; ++i) {
      const unsigned char c = static_cast<unsigned char>(coded[i]);
      EXPECT_NE(c, '\\');
      // Encoded output uses only the 64 characters from kSixBitAlphabetStart, or '|', and never a
      // backslash.
      EXPECT_TRUE((c >= kSixBitAlphabetStart && c < kSixBitAlphabetStart + 64) || c == '|') << int(c);
    }
    int back = -1;
    char* plain = static_cast<char*>(Convert6Bit(coded, L, &back, 0));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(std::string(plain, size_t(back)), bytes) << n;
    MemFree(coded);
    MemFree(plain);
  }
  int n = 0;
  // A negative length yields no buffer at all.
  EXPECT_EQ(Convert6Bit("abc", -1, &n, 0), nullptr);
  // Characters outside the alphabet decode to something, without complaint.
  void* junk = Convert6Bit("\x01\xFF\x80 ", 4, &n, 0);
  EXPECT_NE(junk, nullptr);
  // Four characters give three bytes, as in the length table above, whatever the characters are.
  EXPECT_EQ(n, 3);
  MemFree(junk);
}

TEST_F(Packs, LoadsMembersAndPrefersLooseFiles) {
  dir.Write("data.vdf", VdfImage({Member("data/Image/Hero.TGA", "hero pixels"),
                                  Member("data/empty.bin", ""), Member("data/a/b.txt", "bee")}));
  ASSERT_EQ(VFile::OpenDataFile("data.vdf"), 0u);
  VFile f;
  // Load takes a printf-style format. The built path "Data/Image/HERO.tga" yields the same pack
  // and member ids as the stored name, so case does not matter.
  ASSERT_EQ(f.Load("%s/Image/%s", "Data", "HERO.tga"), 0u);
  EXPECT_EQ(Data(f), "hero pixels");
  EXPECT_EQ(static_cast<char*>(f.GetPtr())[f.GetSize()], 0);
  // The registered block covers the data plus its trailing zero byte.
  EXPECT_TRUE(ZCheckPtrTable::IsValid(f.GetPtr(), f.GetSize() + 1));

  ASSERT_EQ(f.Load("data/empty.bin"), 0u);
  EXPECT_EQ(f.GetSize(), 0u);
  EXPECT_EQ(static_cast<char*>(f.GetPtr())[0], 0);
  ASSERT_EQ(f.Load("data/a\\B.TXT"), 0u);  // '\\' in the member part hashes like '/'
  EXPECT_EQ(Data(f), "bee");

  // A folder named like the member does not shadow it; a loose file does.
  dir.Mkdir("data/Image/Hero.TGA");
  ASSERT_EQ(f.Load("data/Image/Hero.TGA"), 0u);
  EXPECT_EQ(Data(f), "hero pixels");
  dir.Write("data/a/b.txt", "loose bee");
  ASSERT_EQ(f.Load("DATA\\A\\B.TXT"), 0u);
  EXPECT_EQ(Data(f), "loose bee");
  // LoadJpeg finds the loose file, but the next check shows it never falls back to a pack member.
  ASSERT_EQ(f.LoadJpeg("data/a/b.txt"), 0u);
  EXPECT_EQ(Data(f), "loose bee");
  EXPECT_EQ(f.LoadJpeg("data/Image/Hero.TGA"), fOPN);  // never from packs

  EXPECT_EQ(f.Load("data/missing"), fOPN);
  EXPECT_EQ(Data(f), "loose bee") << "fOPN leaves the object as it was";
  EXPECT_EQ(f.Load("other/x"), fOPN);
  EXPECT_EQ(f.Load("%s", std::string(300, 'a').c_str()), fOPN);  // cut path: not opened
}

// Lookup walks data.vdf, data.vd1, data.vd2 in order and stops at the first index that is not
// open. This makes data.vd2 reachable only after data.vd1 is open.
TEST_F(Packs, FollowsTheContinuationChain) {
  dir.Write("data.vdf", VdfImage({Member("data/x", "in vdf")}));
  dir.Write("data.vd1", VdfImage({Member("data/y", "in vd1")}));
  dir.Write("data.vd2", VdfImage({Member("data/z", "in vd2")}));
  ASSERT_EQ(VFile::OpenDataFile("data.vdf"), 0u);
  ASSERT_EQ(VFile::OpenDataFile("data.vd2"), 0u);
  VFile f;
  EXPECT_EQ(f.Load("data/z"), fOPN) << "vd1 is not open, so vd2 is never consulted";
  // The pack name is matched without regard to case, so "DATA.VD1" fills the missing link in the
  // chain.
  ASSERT_EQ(VFile::OpenDataFile("DATA.VD1"), 0u);
  ASSERT_EQ(f.Load("data/z"), 0u);
  EXPECT_EQ(Data(f), "in vd2");
  ASSERT_EQ(f.Load("data/y"), 0u);
  EXPECT_EQ(Data(f), "in vd1");
  EXPECT_EQ(f.Load("data/w"), fOPN);
  // A pack opened under a path is found only by that whole name.
  dir.Write("sub/maps.vdf", VdfImage({Member("maps/m", "m")}));
  ASSERT_EQ(VFile::OpenDataFile("sub/maps.vdf"), 0u);
  // Loading "maps/m" looks for the pack id of "maps.vdf", which differs from the id of
  // "sub/maps.vdf".
  EXPECT_EQ(f.Load("maps/m"), fOPN);
}

TEST_F(Packs, OpenDataFileSlotsAndBadHeaders) {
  dir.Write("data.vdf", VdfImage({Member("data/x", "x")}));
  EXPECT_EQ(VFile::OpenDataFile("data.vdf"), 0u);
  // Opening the same pack again under another case is accepted and takes no second slot.
  EXPECT_EQ(VFile::OpenDataFile("DATA.vdf"), 0u);
  EXPECT_EQ(SlotsInUse(), 1);

  std::string good = VdfImage({Member("p/x", "x")});
  struct Case {
    const char* name;
    std::string bytes;
    DWORD code;
  } cases[] = {
      {"short.vdf", good.substr(0, 11), fDAH},
      {"magic.vdf", "PFDX" + good.substr(4), fDAH},
      {"count.vdf", "PFDV" + Le32(0x10000000) + Le32(12) + std::string(88, '\0'), fDAH},
      {"dirpast.vdf", "PFDV" + Le32(2) + Le32(20) + std::string(30, '\0'), fDAH},
      {"dirwrap.vdf", "PFDV" + Le32(0x20000000) + Le32(0xFFFFFFF0u), fDAH},
      {"negcount.vdf", "PFDV" + Le32(0x80000000u) + Le32(12), fDAH},
  };
  for (const auto& c : cases) {
    dir.Write(c.name, c.bytes);
    EXPECT_EQ(VFile::OpenDataFile(c.name), c.code) << c.name;
    // A refused pack never holds a slot.
    EXPECT_EQ(SlotsInUse(), 1) << c.name;
  }
  EXPECT_EQ(VFile::OpenDataFile("missing.vdf"), fDAT);
  dir.Mkdir("folder.vdf");
  EXPECT_EQ(VFile::OpenDataFile("folder.vdf"), fDAT);
  // A null name is refused with the same code as a missing file.
  EXPECT_EQ(VFile::OpenDataFile(nullptr), fDAT);

  // An empty pack opens; slots run out at 32.
  std::string empty = VdfImage({});
  // The loop starts at 1 because data.vdf already holds one slot, so the loop fills the remaining
  // kPackSlotCount - 1 slots.
  for (int i = 1; i < kPackSlotCount; ++i) {
    std::string name = "p" + std::to_string(i) + ".vdf";
    dir.Write(name, empty);
    ASSERT_EQ(VFile::OpenDataFile(name.c_str()), 0u) << i;
  }
  dir.Write("last.vdf", empty);
  EXPECT_EQ(VFile::OpenDataFile("last.vdf"), fDAT);
  EXPECT_EQ(SlotsInUse(), kPackSlotCount);
  EXPECT_EQ(ZCheckPtrTable::Count(), 1);  // the one non-empty directory is registered
}

TEST_F(Packs, StreamsMembersWithPrivatePositions) {
  const std::string pack = VdfImage({VdfMember{zarns::vdf::MemberNameID("data/a"), "AAAAAAAAAA"},
                                     VdfMember{zarns::vdf::MemberNameID("data/b"), "bbbbbbbbbbbbbbbbbbbb"}});
  const size_t aAt = pack.find("AAAAAAAAAA");
  dir.Write("data.vdf", pack);
  ASSERT_EQ(VFile::OpenDataFile("data.vdf"), 0u);
  VFile a, b;
  ASSERT_EQ(a.Open("data/a"), 0u);
  ASSERT_EQ(b.Open("data/b"), 0u);
  // Tell and GetSize count from the member's start, not from the pack's start.
  EXPECT_EQ(a.Tell(), 0u);
  EXPECT_EQ(a.GetSize(), 10u);
  char buf[64] = {};
  int got = -1;
  // Interleaved, each object reads its own member.
  ASSERT_EQ(a.Read(buf, 4, &got), 0u);
  EXPECT_EQ(std::string(buf, size_t(got)), "AAAA");
  ASSERT_EQ(b.Read(buf, 4, &got), 0u);
  EXPECT_EQ(std::string(buf, size_t(got)), "bbbb");
  ASSERT_EQ(a.Read(buf, 40, &got), 0u);  // clamped to the member's end
  EXPECT_EQ(got, 6);
  EXPECT_EQ(std::string(buf, 6), "AAAAAA");
  EXPECT_TRUE(a.IsEnd());
  EXPECT_FALSE(b.IsEnd());
  EXPECT_EQ(a.Tell(), 10u);

  struct Case {
    int count, position;
    DWORD code;
    int got;
  } cases[] = {
      {5, 0, 0, 5}, {5, 8, 0, 2}, {5, 10, 0, 0}, {5, 11, 0, 0}, {0, 0, 0, 0},
      {-5, 0, 0, 0}, {5, -1, fRED, 0}, {INT32_MIN, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::memset(buf, '#', sizeof buf);
    got = -1;
    EXPECT_EQ(a.Read(buf, c.count, c.position, &got), c.code) << c.count << "@" << c.position;
    EXPECT_EQ(got, c.got) << c.count << "@" << c.position;
    // The '#' fill shows that no byte beyond the count reported in got is written.
    EXPECT_EQ(buf[c.got], '#') << "nothing written past what was read";
  }
  // Without got the count is used as given and runs on into the next member.
  ASSERT_EQ(a.Read(buf, 8, 0, nullptr), 0u);
  ASSERT_EQ(a.Read(buf, 4, nullptr), 0u);
  // The positioned read of 8 left the position at 8, and this read is not clamped. The 4 bytes
  // therefore come from pack offsets aAt+8 to aAt+11, and the last two lie past member a.
  EXPECT_EQ(std::string(buf, 4), pack.substr(aAt + 8, 4));
  EXPECT_EQ(a.Read(buf, -3, nullptr), 0u);

  // The unclamped reads left the position at 12, so Skip(-12) lands exactly on 0.
  a.Skip(-12);
  EXPECT_EQ(a.Tell(), 0u);
  a.Skip(-1000000);  // below the file's start: ignored
  EXPECT_EQ(a.Tell(), 0u);
  a.Close();
  a.Close();
  // The pack handle survived both closes and b's destruction.
  { VFile c = b; }
  ASSERT_EQ(b.Read(buf, 2, &got), 0u);
  EXPECT_EQ(std::string(buf, 2), "bb");
}

TEST_F(Packs, LooseOpenOwnsItsHandle) {
  dir.Write("loose.txt", "0123456789");
  VFile f;
  ASSERT_EQ(f.Open("LOOSE.TXT"), 0u);
  EXPECT_EQ(f.GetSize(), 10u);
  // The copy can still read after f is closed, as the read below shows.
  VFile copy(f);
  f.Close();
  char buf[4];
  int got = 0;
  ASSERT_EQ(copy.Read(buf, 4, 3, &got), 0u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // Re-opening closes the handle left from the earlier Open.
  const int before = ::open("/dev/null", O_RDONLY);
  ::close(before);
  // Each Open closes the handle left by the previous one. The lowest free descriptor, probed with
  // /dev/null before and after the loop, would rise if any handle were kept.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(copy.Open("loose.txt"), 0u);
  ASSERT_EQ(copy.Load("loose.txt"), 0u);
  const int after = ::open("/dev/null", O_RDONLY);
  ::close(after);
  EXPECT_EQ(after, before) << "handles leaked";
  EXPECT_EQ(copy.Read(buf, 4, 0, &got), fRED);  // Load ended the own handle
}

TEST_F(Packs, CopiesAreDeep) {
  dir.Write("t.txt", "text");
  VFile a;
  ASSERT_EQ(a.Load("t.txt"), 0u);
  VFile b(a);
  VFile c;
  c = a;
  // Self-assignment must keep the data intact.
  c = c;
  EXPECT_NE(b.GetPtr(), a.GetPtr());
  EXPECT_NE(c.GetPtr(), a.GetPtr());
  EXPECT_EQ(Data(b), "text");
  EXPECT_EQ(Data(c), "text");
  EXPECT_TRUE(ZCheckPtrTable::IsValid(b.GetPtr(), 5));
  // Destroying a in place frees only a's block. The count of 2 below is the blocks still held by b
  // and c.
  a.~VFile();
  new (&a) VFile();
  EXPECT_EQ(Data(b), "text");
  EXPECT_EQ(ZCheckPtrTable::Count(), 2);
  // A copy that cannot get memory has neither data nor size.
  memmgr::FailureScope scope;
  memmgr::FailAll(true);
  // With every allocation failing, the copy ends up with a null pointer and a size of 0.
  VFile d(b);
  EXPECT_EQ(d.GetPtr(), nullptr);
  EXPECT_EQ(d.GetSize(), 0u);
  c = b;
  EXPECT_EQ(c.GetPtr(), nullptr);
  EXPECT_EQ(c.GetSize(), 0u);
}

TEST_F(Packs, CraftedPacksFailCleanly) {
  // Member a at offset 0 (the header itself), b past the end, c healthy.
  std::string pack = VdfImage({Member("data/c", "healthy")});
  // The directory offset is the header word at byte 8; the original directory is replaced from
  // there.
  const std::uint32_t dirAt = zarns::le::Load32(pack.data() + 8);
  std::string entries;
  struct E {
    const char* path;
    std::uint32_t offset, size;
  } raw[] = {{"data/a", 0, 8}, {"data/b", 12, 0xFFFFFFFFu}, {"data/c", 12, std::uint32_t(SixBitEncodedLength(7))}};
  std::vector<std::pair<std::uint32_t, std::string>> sorted;
  for (auto& e : raw)
    sorted.push_back({zarns::vdf::MemberNameID(e.path),
                      Le32(zarns::vdf::MemberNameID(e.path)) + Le32(e.offset) + Le32(e.size) + Le32(0)});
  // The entries are sorted by member id before writing, so the rebuilt directory lists ids in
  // ascending order.
  std::sort(sorted.begin(), sorted.end());
  for (auto& s : sorted) entries += s.second;
  pack = pack.substr(0, dirAt) + entries;
  // The entry count at header byte 4 becomes 3 to match the new directory.
  pack.replace(4, 4, Le32(3));
  dir.Write("data.vdf", pack);
  ASSERT_EQ(VFile::OpenDataFile("data.vdf"), 0u);

  VFile f;
  ASSERT_EQ(f.Load("data/c"), 0u);
  EXPECT_EQ(f.Load("data/b"), fRED);
  // The failed Load drops the data that the earlier Load of data/c left.
  EXPECT_EQ(f.GetPtr(), nullptr);
  EXPECT_EQ(f.GetSize(), 0u) << "no size without data";
  ASSERT_EQ(f.Open("data/c"), 0u);
  EXPECT_EQ(f.Open("data/b"), fRED);
  EXPECT_EQ(f.GetSize(), 0u);
  EXPECT_TRUE(f.IsEnd());
  // A member at offset 0 can no longer make Close shut the pack's handle.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(f.Open("data/a"), 0u);
    char head[4];
    int got = 0;
    ASSERT_EQ(f.Read(head, 4, &got), 0u);
    EXPECT_EQ(std::string(head, 4), "PFDV");
    f.Close();
  }
  // Load after an Open of member a must still find the pack readable, as must a fresh object
  // afterwards.
  ASSERT_EQ(f.Open("data/a"), 0u);
  ASSERT_EQ(f.Load("data/c"), 0u);
  f.Close();
  VFile g;
  ASSERT_EQ(g.Load("data/c"), 0u);
  EXPECT_EQ(Data(g), "healthy");
}

TEST_F(Packs, AllocationFailuresLeaveNoData) {
  dir.Write("data.vdf", VdfImage({Member("data/x", "member")}));
  dir.Write("loose.bin", "loose");
  ASSERT_EQ(VFile::OpenDataFile("data.vdf"), 0u);
  struct Case {
    const char* path;
    int allocations;  // loose: the data; member: stored bytes, then the data
  } cases[] = {{"data/x", 2}, {"loose.bin", 1}};
  for (const auto& c : cases) {
    const char* path = c.path;
    for (uint64_t nth = 1; nth <= uint64_t(c.allocations); ++nth) {
      VFile f;
      // Starting with data already loaded shows that a failed Load also drops what the object held
      // before.
      ASSERT_EQ(f.Load("loose.bin"), 0u);
      memmgr::FailureScope scope;
      // Failing allocation nth, from 1 to the case's count, reaches each allocation that the Load
      // makes.
      memmgr::FailNth(nth);
      DWORD r = f.Load("%s", path);
      memmgr::ClearFailures();
      EXPECT_EQ(r, mNEW) << path << " " << nth;
      EXPECT_EQ(f.GetPtr(), nullptr);
      EXPECT_EQ(f.GetSize(), 0u);
      ASSERT_EQ(f.Load("%s", path), 0u);
    }
  }
  // A loose file too large to describe is refused before anything is allocated.
  ASSERT_EQ(::truncate(dir.Write("huge.bin", "").c_str(), std::int64_t(1) << 32), 0);
  {
    VFile f;
    ASSERT_EQ(f.Load("loose.bin"), 0u);
    memmgr::ResetStats();
    EXPECT_EQ(f.Load("huge.bin"), fRED);
    EXPECT_EQ(f.GetSize(), 0u);
    // Open refuses the same file with fOPN rather than fRED.
    EXPECT_EQ(f.Open("huge.bin"), fOPN);
    EXPECT_EQ(memmgr::GetStats().allocations, 0u);
    ASSERT_EQ(f.Open("loose.bin"), 0u);
    // A failed Open after a successful one leaves the size at 0.
    EXPECT_EQ(f.Open("missing.bin"), fOPN);
    EXPECT_EQ(f.GetSize(), 0u);
  }
  dir.Write("other.vdf", VdfImage({Member("other/x", "o")}));
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    // With allocation failing, the pack is refused as a bad header, and the slot count below shows
    // it took no slot.
    EXPECT_EQ(VFile::OpenDataFile("other.vdf"), fDAH);
  }
  EXPECT_EQ(SlotsInUse(), 1);
}

// The pack (or loose file) reads as ending one byte early, as when it shrinks
// after its size was checked: the load fails and keeps no data.
TEST_F(Packs, ShortReadsFailAndKeepNoData) {
  const std::string member = "member bytes";
  dir.Write("data.vdf", VdfImage({Member("data/x", member)}));
  dir.Write("loose.bin", "loose");
  ASSERT_EQ(VFile::OpenDataFile("data.vdf"), 0u);
  struct Case {
    const char* path;
    std::int64_t end;  // where reads stop: one byte short of the data's end
  } cases[] = {{"data/x", 12 + std::int64_t(SixBitEncodedLength(member.size())) - 1}, {"loose.bin", 4}};
  for (const auto& c : cases) {
    VFile f;
    memmgr::ResetStats();
    // Reads stop at the given file offset until -1 turns the limit off. The member's stored bytes
    // start right after the 12-byte header and are encoded, so its end is 12 plus the encoded
    // length of 12 bytes. The loose file's end is 5.
    zarns::fio::SetReadEndForTest(c.end);
    const DWORD r = f.Load("%s", c.path);
    zarns::fio::SetReadEndForTest(-1);
    EXPECT_EQ(r, fRED) << c.path;
    EXPECT_EQ(f.GetPtr(), nullptr) << c.path;
    const auto s = memmgr::GetStats();
    // Equal counts show that every buffer taken by the failed load was released.
    EXPECT_EQ(s.allocations, s.frees) << c.path;
    ASSERT_EQ(f.Load("%s", c.path), 0u) << "the whole data reads again";
  }
}
