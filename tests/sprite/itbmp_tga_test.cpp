/*
 * Checks that VItbmp::LoadTGA turns 24- and 32-bit TGA data, uncompressed (type 2) or run-length
 * coded, into one run per row from the first to the last visible pixel, at three bytes per run
 * pixel in one block. Raw and Rle encode the same pixels both ways through TgaFile, so the two
 * loads can be compared through ReadRuns. Unsupported kinds are refused with bTYP and the old
 * record is kept. Truncated or overrunning data gives bTYP and allocation failures give mNEW, each
 * leaving no record, and ZCheckPtrTable's count shows every registered block was returned. The
 * unsized form reads until the last pixel and ignores what follows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "memmgr/memmgr.h"
#include "sprite_fixture.h"
#include "support/picture_bytes.h"
#include "zarns/checkptr.h"
#include "zarns/itbmp.h"
#include "zarns/result_codes.h"

namespace {

using zarns::test::ReadRuns;
using zarns::test::RunSpec;
using zarns::test::TgaFile;

const RunSpec kEmpty{0, {}, {}, true};  // the row {1, 0, null, null}
using Bytes = std::vector<std::uint8_t>;

// A stored pixel in file byte order, blue first. Equality includes alpha, which the 24-bit cases
// keep at 0, so equal pixels mean equal stored bytes.
struct Px {
  std::uint8_t b, g, r, a;
  bool operator==(const Px& o) const { return b == o.b && g == o.g && r == o.r && a == o.a; }
};

// Appends the pixel as stored: three bytes, plus alpha only at 32 bits.
void Put(Bytes& t, const Px& p, int bpp) {
  t.insert(t.end(), {p.b, p.g, p.r});
  if (bpp == 32) t.push_back(p.a);
}

// Stored pixels, uncompressed.
Bytes Raw(int w, int h, int bpp, int descriptor, const std::vector<Px>& px) {
  Bytes data;
  for (const Px& p : px) Put(data, p, bpp);
  return TgaFile(2, bpp, descriptor, w, h, data);
}

// Stored pixels as run-length packets over the whole pixel stream, so packets
// cross row ends wherever the data allows.
Bytes Rle(int w, int h, int bpp, int descriptor, const std::vector<Px>& px, int type = 10) {
  Bytes data;
  std::size_t i = 0;
  // A run of two or more equal pixels (at most 128) becomes a repeat packet with header 0x80 |
  // (count - 1). Otherwise a raw packet collects pixels until the next two are equal. For A A B C
  // C this gives 0x81 A, then 0x00 B, then 0x81 C.
  while (i < px.size()) {
    std::size_t same = 1;
    while (i + same < px.size() && same < 128 && px[i + same] == px[i]) ++same;
    if (same >= 2) {
      data.push_back(std::uint8_t(0x80 | (same - 1)));
      Put(data, px[i], bpp);
      i += same;
      continue;
    }
    std::size_t n = 1;
    while (i + n < px.size() && n < 128 && !(i + n + 1 < px.size() && px[i + n + 1] == px[i + n])) ++n;
    data.push_back(std::uint8_t(n - 1));
    for (std::size_t k = 0; k < n; ++k) Put(data, px[i + k], bpp);
    i += n;
  }
  return TgaFile(type, bpp, descriptor, w, h, data);
}

TEST(ItbmpLoadTga, TwoByTwoInBothRowOrders) {
  // First stored row: alphas 0, 200; second stored row: 255, 4.
  const std::vector<Px> px = {{10, 20, 30, 0}, {80, 160, 240, 200}, {0x56, 0x34, 0x12, 255}, {9, 9, 9, 4}};
  // Alpha 200 with premultiplied input: level 25, channels min(c, 200) = 200, 160, 80.
  const RunSpec firstStored = RunSpec{1, {25}, {0xCD0A}};
  // Alpha 255 gives level 32. Channels r 0x12, g 0x34, b 0x56 reduce to 5-6-5 values 2, 13 and 10,
  // which pack as 0x11AA. Alpha 4 gives level 0, so only column 0 of that row is in the run.
  const RunSpec secondStored = RunSpec{0, {32}, {0x11AA}};

  // 0x28 stores rows top-down and 0x08 stores them bottom-up, so the first stored row becomes row
  // 0 or row 1.
  for (int descriptor : {0x08, 0x28}) {
    SCOPED_TRACE(descriptor);
    const Bytes tga = Raw(2, 2, 32, descriptor, px);
    VItbmp sprite;
    ASSERT_EQ(sprite.LoadTGA(tga.data(), tga.size(), 0), 0u);
    const VItbmpStruct* rec = sprite.GetItbmpStruct();
    EXPECT_EQ(rec->w, 2);
    EXPECT_EQ(rec->h, 2);
    // Two one-pixel runs at three bytes each (one level byte and two colour bytes) make 6.
    EXPECT_EQ(rec->dataSize, 6);
    EXPECT_EQ(rec->x, 0);
    EXPECT_EQ(rec->y, 0);
    const std::vector<RunSpec> expected =
        descriptor == 0x28 ? std::vector<RunSpec>{firstStored, secondStored} : std::vector<RunSpec>{secondStored, firstStored};
    EXPECT_EQ(ReadRuns(sprite), expected);
    EXPECT_TRUE(ZCheckPtrTable::IsValid(rec->data, rec->dataSize));
    // The block holds the runs in stored order: the first stored row's level comes first.
    EXPECT_EQ(rec->data[0], 25);

    VItbmp trusting;
    // The form without a size takes only the data pointer and the alpha flag.
    ASSERT_EQ(trusting.LoadTGA(tga.data(), 0), 0u);
    EXPECT_EQ(ReadRuns(trusting), expected) << "the unsized form reads the same picture";
  }
}

TEST(ItbmpLoadTga, RunSpansFirstToLastVisibleWithHiddenPixelsInside) {
  const std::vector<Px> px = {{255, 255, 255, 0}, {255, 255, 255, 9},  {255, 255, 255, 0},
                              {255, 255, 255, 3}, {255, 255, 255, 12}, {255, 255, 255, 7}};
  // Alpha 9 and 12 give level 1; premultiplied white becomes 8 per channel,
  // straight white is weighted twice (7 and 5), which leaves one green step.
  // Alpha 3 is below one level.
  const std::uint16_t white[2] = {0x0841, 0x0020};
  // The third argument 0 reads colours as premultiplied and 1 reads them as straight alpha.
  for (int straight : {0, 1}) {
    const Bytes tga = Raw(6, 1, 32, 0x28, px);
    VItbmp sprite;
    ASSERT_EQ(sprite.LoadTGA(tga.data(), tga.size(), straight), 0u);
    const std::uint16_t c = white[straight];
    // The run spans columns 1 to 4, so columns 2 and 3 (alpha 0 and 3) sit inside it at level 0
    // with colour 0. The alpha-7 column 5 is left out, and four pixels at three bytes make 12.
    EXPECT_EQ(ReadRuns(sprite), (std::vector<RunSpec>{RunSpec{1, {1, 0, 0, 1}, {c, 0, 0, c}}}));
    EXPECT_EQ(sprite.GetItbmpStruct()->dataSize, 12);
  }
}

TEST(ItbmpLoadTga, RunLengthPacketsCrossRowsLikeUncompressedData) {
  // The fixed seed makes every round repeatable.
  std::mt19937 rng(7);
  for (int bpp : {24, 32}) {
    for (int descriptor : {0x08, 0x28}) {
      for (int round = 0; round < 20; ++round) {
        const int w = 1 + int(rng() % 9), h = 1 + int(rng() % 6);
        std::vector<Px> px;
        for (int i = 0; i < w * h; ++i) {
          // Few distinct values, so long repeat packets form and span rows.
          const std::uint8_t v = std::uint8_t(rng() % 3 * 100);
          const std::uint8_t a = std::uint8_t(rng() % 4 == 0 ? 0 : rng() % 2 ? 255 : rng() % 256);
          px.push_back(Px{v, std::uint8_t(255 - v), v, bpp == 32 ? a : std::uint8_t(0)});
        }
        SCOPED_TRACE(testing::Message() << bpp << " bits, descriptor " << descriptor << ", " << w << "x" << h);
        const Bytes raw = Raw(w, h, bpp, descriptor, px);
        // The same pixels are coded as packets over the whole stream, so a packet can start in one
        // row and end in the next.
        const Bytes rle = Rle(w, h, bpp, descriptor, px);
        VItbmp a, b;
        ASSERT_EQ(a.LoadTGA(raw.data(), raw.size(), 1), 0u);
        ASSERT_EQ(b.LoadTGA(rle.data(), rle.size(), 1), 0u);
        EXPECT_EQ(ReadRuns(a), ReadRuns(b));
        EXPECT_EQ(a.GetItbmpStruct()->dataSize, b.GetItbmpStruct()->dataSize);
        // With no alpha channel every pixel is visible, so each row's run starts at column 0 and
        // covers the full width at level 32.
        if (bpp == 24) {
          for (const RunSpec& r : ReadRuns(a)) {
            EXPECT_EQ(r.first, 0);
            EXPECT_EQ(r.levels, std::vector<std::uint8_t>(std::size_t(w), 32)) << "24-bit rows are whole and opaque";
          }
        }
      }
    }
  }
}

TEST(ItbmpLoadTga, RepeatPacketSpanningTwoRowsFillsBoth) {
  // 3 x 2, 24 bits: one repeat packet of 4 pixels, then a raw packet of 2.
  Bytes tga = TgaFile(10, 24, 0x20, 3, 2, {0x83, 0x00, 0x00, 0xFF, 0x01, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00});
  VItbmp sprite;
  ASSERT_EQ(sprite.LoadTGA(tga.data(), tga.size(), 0), 0u);
  EXPECT_EQ(ReadRuns(sprite), (std::vector<RunSpec>{RunSpec{0, {32, 32, 32}, {0xF800, 0xF800, 0xF800}},
                                                    RunSpec{0, {32, 32, 32}, {0xF800, 0x07E0, 0x001F}}}));
  // Any image type other than 2 is read as run-length coded at 24 bits.
  tga[2] = 3;
  ASSERT_EQ(sprite.LoadTGA(tga.data(), tga.size(), 0), 0u);
  EXPECT_EQ(ReadRuns(sprite)[1].colours[2], 0x001F);
}

TEST(ItbmpLoadTga, UnsupportedKindsAreRefusedWithoutTouchingTheSprite) {
  struct Case {
    int type, bpp, descriptor;
  };
  const Case bad[] = {{2, 32, 0xC8}, {10, 32, 0x48}, {2, 16, 0x00}, {10, 16, 0x00},
                      {1, 32, 0x08}, {3, 32, 0x08},  {2, 8, 0x00},  {2, 15, 0x00}};
  for (const Case& c : bad) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " bpp " << c.bpp << " descriptor " << c.descriptor);
    // Every header describes a 1 x 1 picture with enough pixel bytes, so only the type, depth or
    // descriptor can cause the refusal. Type 3 is refused here at 32 bits, though the previous
    // test reads it at 24.
    const Bytes tga = TgaFile(c.type, c.bpp, c.descriptor, 1, 1, Bytes(8, 0xFF));
    VItbmp sprite;
    ASSERT_EQ(sprite.Create(4, 4), 0u);
    sprite.SetUserData(0x1234);
    // The refusal keeps the existing 4-wide record in place.
    EXPECT_EQ(sprite.LoadTGA(tga.data(), tga.size(), 0), bTYP);
    ASSERT_NE(sprite.GetItbmpStruct(), nullptr);
    EXPECT_EQ(sprite.GetItbmpStruct()->w, 4);
  }
}

struct Malformed {
  const char* what;
  Bytes data;
};

TEST(ItbmpLoadTga, SizedFormRefusesTruncatedAndOverrunningData) {
  const std::vector<Px> px = {{1, 2, 3, 255}, {1, 2, 3, 255}, {1, 2, 3, 255}, {4, 5, 6, 40}, {7, 8, 9, 255}, {0, 0, 0, 0}};
  std::vector<Malformed> cases;
  // Every prefix of four valid files (raw and run-length, at both depths), from 0 bytes up to one
  // short of the whole, must be refused.
  for (const Bytes& whole : {Raw(3, 2, 32, 0x28, px), Rle(3, 2, 32, 0x08, px), Raw(3, 2, 24, 0, px), Rle(3, 2, 24, 0, px)}) {
    for (std::size_t cut = 0; cut < whole.size(); ++cut)
      cases.push_back({"truncated", Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut))});
  }
  // 5 pixels for a 4-pixel picture.
  cases.push_back({"repeat packet past the last pixel", TgaFile(10, 24, 0, 2, 2, {0x84, 1, 2, 3})});
  // Header 0x02 is a raw packet of 3 pixels for a 2 x 1 picture.
  cases.push_back({"raw packet past the last pixel",
                   TgaFile(10, 32, 0, 2, 1, {0x02, 1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255})});
  Bytes idPastEnd = TgaFile(2, 24, 0, 1, 1, {1, 2, 3});
  idPastEnd[0] = 200;  // the ID field claims more bytes than there are
  cases.push_back({"ID field past the end", idPastEnd});
  cases.push_back({"zero width", TgaFile(2, 24, 0, 0, 5, {})});
  cases.push_back({"zero height", TgaFile(10, 32, 0, 5, 0, {})});

  const int registered = ZCheckPtrTable::Count();
  for (const Malformed& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", " << c.data.size() << " bytes");
    // A copy on the heap of exactly the given length, so a read past it is caught.
    std::vector<std::uint8_t> exact(c.data);
    VItbmp sprite;
    // An empty case is passed as nullptr with size 0, so nothing depends on an empty vector's data
    // pointer.
    EXPECT_EQ(sprite.LoadTGA(exact.empty() ? nullptr : exact.data(), exact.size(), 0), bTYP);
    EXPECT_FALSE(sprite.IsValid()) << "nothing half-built is left";
  }
  EXPECT_EQ(ZCheckPtrTable::Count(), registered) << "every block taken was given back";
}

TEST(ItbmpLoadTga, TrustingFormStopsAtTheLastPixel) {
  // A 5-pixel packet, then more.
  const Bytes tga = TgaFile(10, 24, 0x20, 2, 1, {0x84, 0x00, 0x00, 0xFF, 0x84, 0xFF, 0x00, 0x00});
  VItbmp sprite;
  ASSERT_EQ(sprite.LoadTGA(tga.data(), 0), 0u);
  EXPECT_EQ(ReadRuns(sprite), (std::vector<RunSpec>{RunSpec{0, {32, 32}, {0xF800, 0xF800}}}));
  // A null pointer is refused even when no size is given.
  EXPECT_EQ(sprite.LoadTGA(nullptr, 0), bTYP);
}

TEST(ItbmpLoadTga, FullyTransparentPictureHasNoBlock) {
  // Alpha 5 is below one level, so with straight alpha no pixel is visible.
  const std::vector<Px> px(12, Px{200, 100, 50, 5});
  for (const Bytes& tga : {Raw(4, 3, 32, 0, px), Rle(4, 3, 32, 0, px)}) {
    VItbmp sprite;
    ASSERT_EQ(sprite.LoadTGA(tga.data(), tga.size(), 1), 0u);
    const VItbmpStruct* rec = sprite.GetItbmpStruct();
    ASSERT_NE(rec, nullptr);
    // With no visible pixel the loader registers no block at all, and every row takes the empty
    // form.
    EXPECT_EQ(rec->data, nullptr);
    EXPECT_EQ(rec->dataSize, 0);
    EXPECT_EQ(ReadRuns(sprite), std::vector<RunSpec>(3, kEmpty));
    for (int y = 0; y < 3; ++y) {
      EXPECT_EQ(rec->rows[y].first, 1);
      EXPECT_EQ(rec->rows[y].last, 0);
    }
  }
}

TEST(ItbmpLoadTga, AllocationFailuresGiveMnewAndLeaveNothing) {
  const std::vector<Px> px(6, Px{1, 2, 3, 255});
  const Bytes tga = Raw(3, 2, 32, 0, px);
  const int registered = ZCheckPtrTable::Count();
  // Fail each allocation in turn (record, row table, data block) until the load gets through.
  const int failed = zarns::test::FailAllocationsInTurn([&](int nth) {
    VItbmp sprite;
    const DWORD result = sprite.LoadTGA(tga.data(), tga.size(), 0);
    // A successful load ends the turns. Every earlier turn must have failed with mNEW and left no
    // record.
    if (result == 0) return true;
    EXPECT_EQ(result, mNEW) << "failing allocation " << nth;
    EXPECT_FALSE(sprite.IsValid());
    return false;
  });
  EXPECT_GE(failed, 2) << "the row table and the block were both failed once";
  EXPECT_EQ(ZCheckPtrTable::Count(), registered);
}

TEST(ItbmpLoadTga, ReloadKeepsUserData) {
  const Bytes tga = Raw(1, 1, 24, 0, {Px{0, 0, 255, 0}});
  VItbmp sprite;
  ASSERT_EQ(sprite.Create(5, 5), 0u);
  sprite.SetUserData(0x00030201);
  // Loading over an existing record keeps its userData while the size and runs are replaced.
  ASSERT_EQ(sprite.LoadTGA(tga.data(), tga.size(), 0), 0u);
  EXPECT_EQ(sprite.GetItbmpStruct()->userData, 0x00030201u);
  EXPECT_EQ(sprite.GetItbmpStruct()->w, 1);
}

}  // namespace
