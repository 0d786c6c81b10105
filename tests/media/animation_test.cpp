// Packed animations: the frame filter, key frames and play rate, basic
// points, loading at once and on demand, every frame kind, malformed files.
#include "zarns/animation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media/tga_encoder.h"
#include "memmgr/memmgr.h"
#include "support/anim_file.h"
#include "support/bitmap_fixture.h"
#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/itbmp.h"
#include "zarns/zimg.h"

namespace {

using zarns::test::AnimBytes;
using zarns::test::AnimHeader;
using zarns::test::AnimHeaderBytes;
using zarns::test::AppendRaw16;
using zarns::test::AppendRecord;
using zarns::test::PutLe;

// Puts a frame-filter number in the high 16 bits of the load flags. The low bits stay free, and
// the tests below put a play rate there: Filter(1) | 15 loads with a rate of 15.
constexpr DWORD Filter(DWORD f) { return f << 16; }

// F frames in D directions, raw colour-only 1 x 1 frames whose pixel is the
// file frame's index.
AnimBytes IndexedFile(int frames, int dirs, int keyFrame = 0, int playRate = 10) {
  // One record per frame, each a 1 x 1 raw 16-bit picture; keyFrame and playRate go into the
  // header unchanged so the filter tests can see how loading remaps them.
  AnimHeader h;
  h.frames = std::uint16_t(frames), h.dirs = std::uint16_t(dirs);
  h.keyFrame = std::uint16_t(keyFrame), h.playRate = std::uint16_t(playRate);
  h.width = h.height = 1;
  AnimBytes b = AnimHeaderBytes(h);
  // Pixel value i is how SlotSources later tells which stored frame ended up in each slot.
  for (int i = 0; i < frames; ++i) AppendRaw16(&b, 1, 1, std::uint16_t(i));
  return b;
}

// Loads through the form without a points length, with rotation 0 and frames as alpha bitmaps, not
// sprites. The load-all setting has to be in place before LoadFile: lazy sets 0 (decode on
// request), otherwise 1 (decode every frame inside LoadFile).
DWORD Load(AlphaBitmaps* a, const AnimBytes& b, DWORD flags = 0, bool lazy = true, const void* points = nullptr) {
  a->SetLoadAll(lazy ? 0 : 1);
  return a->LoadFile(b.data(), int(b.size()), points, "unused", 0, flags, false);
}

// The file frame behind each slot (-1 for an empty slot).
std::vector<int> SlotSources(AlphaBitmaps* a) {
  std::vector<int> out;
  for (int j = 0; j < a->GetMaxFrame(); ++j) {
    SingleBitmaps* f = a->GetSingleBitmaps(j);
    // A missing slot, a slot without a bitmap or an invalid frame reads as -1; otherwise the first
    // pixel is the stored frame's index.
    out.push_back(f && f->GetBitmap() && f->IsValid() ? int((*f->GetBitmap())[0][0]) : -1);
  }
  return out;
}

class Animation : public zarns::test::BitmapFixture {};

TEST_F(Animation, FilterKeepsTheSameFramesAtOnceAndOnDemand) {
  // From the cases, the filter works per direction on frames / dirs positions. Filter 1 keeps odd
  // positions, 2 keeps even ones, 0 and 3 keep all, 4 drops each direction's last position, and 5
  // and 6 drop it before acting as 1 and 2. For example, 12 frames in 2 directions under filter 5:
  // positions 0..5 lose 5, the odd ones 1 and 3 remain, so the slots hold 1, 3, 7 and 9.
  struct Case {
    int frames, dirs;
    DWORD filter;
    std::vector<int> kept;
  } cases[] = {
      {8, 2, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {8, 2, 1, {1, 3, 5, 7}},
      {8, 2, 2, {0, 2, 4, 6}},
      {8, 2, 3, {0, 1, 2, 3, 4, 5, 6, 7}},
      {10, 2, 2, {0, 2, 4, 5, 7, 9}},
      {10, 2, 1, {1, 3, 6, 8}},
      {12, 2, 6, {0, 2, 4, 6, 8, 10}},
      {12, 2, 5, {1, 3, 7, 9}},
      {12, 3, 4, {0, 1, 2, 4, 5, 6, 8, 9, 10}},
      {7, 0, 1, {0, 1, 2, 3, 4, 5, 6}},  // no directions: every frame stays
  };
  for (const Case& c : cases) {
    // Both load modes must give the same slots, so the filter is applied to the slot list whether
    // or not the frames are decoded yet.
    for (bool lazy : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.dirs << " dirs, filter " << c.filter
                                      << (lazy ? ", on demand" : ", at once"));
      AlphaBitmaps a;
      ASSERT_EQ(Load(&a, IndexedFile(c.frames, c.dirs), Filter(c.filter), lazy), 0u);
      EXPECT_EQ(a.GetMaxFrame(), int(c.kept.size()));
      EXPECT_EQ(SlotSources(&a), c.kept);
    }
  }
}

TEST_F(Animation, KeyFrameAndPlayRateFollowTheFilter) {
  struct Case {
    DWORD filter;
    int header, key;
  } cases[] = {
      {1, 3, 1}, {1, 2, 0}, {1, 0, -1}, {2, 3, 1}, {2, 2, 1}, {0, 3, 3}, {3, 3, 3},
      {5, 3, 0},  // the last position moves to 2, then halves as filter 1 does
      {6, 3, 1},
      {4, 3, 2},  // only the last position goes: the key moves off it
      {4, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "filter " << c.filter << ", key " << c.header);
    AlphaBitmaps a;
    ASSERT_EQ(Load(&a, IndexedFile(8, 2, c.header), Filter(c.filter)), 0u);
    EXPECT_EQ(a.GetKeyFrame(), c.key);
  }

  AlphaBitmaps a;
  // The same object is reloaded for each check, so each load sets the play rate afresh.
  ASSERT_EQ(Load(&a, IndexedFile(8, 2, 0, 10)), 0u);
  EXPECT_EQ(a.GetPlayRate(), 10);
  ASSERT_EQ(Load(&a, IndexedFile(8, 2, 0, 10), Filter(1)), 0u);
  // Filter 1 keeps half of the 4 positions per direction, so the rate doubles from 10 to 20. A
  // nonzero play rate in the low flag bits replaces the header's, with or without a filter.
  EXPECT_EQ(a.GetPlayRate(), 20);
  ASSERT_EQ(Load(&a, IndexedFile(8, 2, 0, 10), Filter(1) | 15), 0u);
  EXPECT_EQ(a.GetPlayRate(), 15);
  ASSERT_EQ(Load(&a, IndexedFile(8, 2, 0, 10), 15), 0u);
  EXPECT_EQ(a.GetPlayRate(), 15);
  a.SetPlayRate(7);
  EXPECT_EQ(a.GetPlayRate(), 7);
}

TEST_F(Animation, KeyFramesPerDirection) {
  AlphaBitmaps a;
  ASSERT_EQ(Load(&a, IndexedFile(8, 2, 1)), 0u);
  // GetDirFrame is frames per direction (8 / 2 = 4). GetKeyFrame(d) adds d of those to the key, so
  // direction 1's key is 4 + 1 = 5.
  EXPECT_EQ(a.GetDirFrame(), 4);
  EXPECT_EQ(a.GetKeyFrame(1), 5);
  for (int k : {0, 3}) {
    a.SetKeyFrame(k);
    EXPECT_EQ(a.GetKeyFrame(), k);
  }
  // Values outside 0..GetDirFrame() - 1 are ignored, and the key stays at the last accepted value,
  // 3.
  for (int k : {4, -1, 100}) {
    a.SetKeyFrame(k);
    EXPECT_EQ(a.GetKeyFrame(), 3);
  }
  AlphaBitmaps none;
  // With no directions, GetDirFrame is 0 and the direction argument adds nothing to the header key
  // 2.
  ASSERT_EQ(Load(&none, IndexedFile(3, 0, 2)), 0u);
  EXPECT_EQ(none.GetDirFrame(), 0);
  EXPECT_EQ(none.GetKeyFrame(5), 2);
  none.SetKeyFrame(1);
  EXPECT_EQ(none.GetKeyFrame(), -1);
}

TEST_F(Animation, HeaderFieldsAreKept) {
  AnimHeader h;
  h.frames = 2, h.dirs = 1, h.width = 300, h.height = 200, h.basicX = 40, h.basicY = 50, h.retrorse = 1;
  AnimBytes b = AnimHeaderBytes(h);
  AppendRaw16(&b, 1, 1, 0);
  AppendRaw16(&b, 1, 1, 0);
  AlphaBitmaps a;
  ASSERT_EQ(Load(&a, b), 0u);
  // Width and height come from the header as given, even though every frame is 1 x 1.
  EXPECT_EQ(a.GetWidth(), 300);
  EXPECT_EQ(a.GetHeight(), 200);
  EXPECT_EQ(a.GetDirs(), 1);
  EXPECT_EQ(a.IsRetrorse(), 1u);
  EXPECT_EQ(a.GetPackMode(), kPackRaw);
  EXPECT_EQ(a.LoadDataFromeDirectory("anything"), 0);
}

TEST_F(Animation, BasicPointsFromEachForm) {
  AnimHeader h;
  h.frames = 3, h.dirs = 3, h.basicX = 11, h.basicY = 12;
  AnimBytes file = AnimHeaderBytes(h);
  for (int i = 0; i < 3; ++i) AppendRaw16(&file, 1, 1, 0);

  AlphaBitmaps a;
  ASSERT_EQ(Load(&a, file), 0u);
  // With no points from the caller, set 2 is filled from the header's basic point for every
  // direction. Sets 0 and 1 stay absent, and out-of-range directions or sets answer -1.
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(a.GetOffsetX(d, 2), 11);
    EXPECT_EQ(a.GetOffsetY(d, 2), 12);
  }
  EXPECT_EQ(a.GetOffsetX(0, 1), -1);
  EXPECT_EQ(a.GetOffsetX(3, 2), -1);
  EXPECT_EQ(a.GetOffsetX(0, 3), -1);
  EXPECT_EQ(a.GetOffsetY(-1, 2), -1);

  // D, then D pairs for set 2.
  const std::int32_t perDir[] = {3, 1, 2, 3, 4, 5, 6};
  // Caller points replace the earlier load's: set 0 is absent again, and direction 2 takes the
  // third pair.
  ASSERT_EQ(Load(&a, file, 0, true, perDir), 0u);
  EXPECT_EQ(a.GetOffsetX(2, 2), 5);
  EXPECT_EQ(a.GetOffsetY(2, 2), 6);
  EXPECT_EQ(a.GetOffsetX(0, 0), -1);

  // Blocks: set 1 with two pairs (the third direction never given), a word
  // with a bad set index, then set 0 with four pairs (one beyond D).
  const std::int32_t blocks[] = {1, 2, 7, 8, 9, 10, 0, 99, 0, 4, 1, 1, 2, 2, 3, 3, 4, 4, 0};
  // With caller points, the header's basic point no longer fills set 2. Direction 2 in set 1
  // answers -1 because set 1 got only two pairs, and the fourth pair of set 0 is dropped, leaving
  // direction 2 at (3, 3).
  ASSERT_EQ(Load(&a, file, 0, true, blocks), 0u);
  EXPECT_EQ(a.GetOffsetX(1, 1), 9);
  EXPECT_EQ(a.GetOffsetY(1, 1), 10);
  EXPECT_EQ(a.GetOffsetX(2, 1), -1);
  EXPECT_EQ(a.GetOffsetY(2, 1), -1);
  EXPECT_EQ(a.GetOffsetX(2, 0), 3);
  EXPECT_EQ(a.GetOffsetX(0, 2), -1);  // set 2 never given

  // The length-taking form reads nothing past its words.
  const std::int32_t cut[] = {3, 1, 2, 3};
  a.SetLoadAll(0);
  // This overload takes a word count right after the pointer. With 4 words, only direction 0's
  // pair (1, 2) is complete; the lone 3 that follows gives direction 1 nothing.
  ASSERT_EQ(a.LoadFile(file.data(), int(file.size()), cut, 4, "", 0, 0, false), 0u);
  EXPECT_EQ(a.GetOffsetX(0, 2), 1);
  EXPECT_EQ(a.GetOffsetX(1, 2), -1);
  // A count no file can have ends the legacy form's blocks.
  const std::int32_t huge[] = {0, 0x7FFFFFFF, 5, 6};
  ASSERT_EQ(Load(&a, file, 0, true, huge), 0u);
  EXPECT_EQ(a.GetOffsetX(0, 0), -1);

  // Setting a point allocates its set; the other points stay (-1, -1).
  a.SetBasicPointX(1, 1, 70);
  a.SetBasicPointY(1, 1, 71);
  // Direction 3 and set 3 are outside the ranges GetOffsetX accepts above. These calls must leave
  // the points just set in set 1 as they are.
  a.SetBasicPointX(3, 1, 5);
  a.SetBasicPointX(0, 3, 5);
  EXPECT_EQ(a.GetOffsetX(1, 1), 70);
  EXPECT_EQ(a.GetOffsetY(1, 1), 71);
  EXPECT_EQ(a.GetOffsetX(0, 1), -1);
}

TEST_F(Animation, OnDemandDecodesOneFrameAtATimeAndDropsTheCopyAtTheEnd) {
  const AnimBytes file = IndexedFile(3, 1);
  {
    AlphaBitmaps a;
    ASSERT_EQ(Load(&a, file), 0u);
    EXPECT_EQ(a.IsLoadAll(), 0);
    const int withCopy = a.GetSize();
    // An on-demand load holds the object, three frame slots, 8 bytes for set 2 (one direction's
    // pair of 32-bit words) and a whole copy of the file, and no decoded picture yet.
    EXPECT_EQ(withCopy, int(sizeof(AlphaBitmaps) + 3 * sizeof(SingleBitmaps) + 8 + file.size()));

    SingleBitmaps* f0 = a.GetSingleBitmaps(0);
    ASSERT_TRUE(f0 && f0->GetBitmap());
    // All three frames are 1 x 1, so each decoded frame adds this same amount.
    const int frameBytes = f0->GetSize() - int(sizeof(SingleBitmaps));
    EXPECT_EQ(a.GetSize(), withCopy + frameBytes);  // frame 0 only
    // Each request decodes the next undecoded frame in file order, whatever frame number is asked
    // for.
    a.GetSingleBitmaps(0);                          // frame 1 comes along
    EXPECT_EQ(a.GetSize(), withCopy + 2 * frameBytes);
    a.GetSingleBitmaps(0);  // frame 2, and with it every frame: the copy goes
    EXPECT_EQ(a.GetSize(), withCopy + 3 * frameBytes - int(file.size()));
    EXPECT_EQ(SlotSources(&a), (std::vector<int>{0, 1, 2}));
  }
  ExpectBalanced();
}

TEST_F(Animation, TransparentFramesCountAsDecodedAndUndecodableOnesKeepTheCopy) {
  AnimHeader h;
  h.frames = 3, h.dirs = 1, h.format = 200;
  AnimBytes file = AnimHeaderBytes(h);
  AppendRecord(&file, 5, 6, 1, 1, 0, {0x34, 0x12, 32});
  AppendRecord(&file, 40, 30, 0, 0, 0);  // fully transparent
  AppendRecord(&file, 1, 2, 1, 1, 0, {0x34, 0x12, 32});

  // Held beyond the frames: the object, set 2 (one direction) and, until
  // every frame is done, the copy.
  auto beyondFrames = [](AlphaBitmaps& a) {
    int frames = 0;
    // Subtracts every frame's size, the object and set 2's 8 bytes, leaving what is left of the
    // file copy: 0 once it is dropped.
    for (int j = 0; j < 3; ++j) frames += a.GetSingleBitmaps(j)->GetSize();
    return a.GetSize() - frames - int(sizeof(AlphaBitmaps)) - 8;
  };
  AlphaBitmaps a;
  ASSERT_EQ(Load(&a, file), 0u);
  // Decoding goes one frame per request in file order. This request decodes frame 0, and the next
  // one reaches frame 1.
  a.GetSingleBitmaps(1);
  SingleBitmaps* empty = a.GetSingleBitmaps(1);  // frame 0 decoded along the way
  EXPECT_EQ(empty->GetBmp(), nullptr);
  // A record with zero sides still gives its frame the record's position, but no picture.
  EXPECT_EQ(empty->x, 40);
  EXPECT_EQ(empty->y, 30);
  EXPECT_TRUE(a.GetSingleBitmaps(0)->IsValid());
  a.GetSingleBitmaps(1);  // frame 2; all three are done and the copy goes
  EXPECT_TRUE(a.GetSingleBitmaps(2)->IsValid());
  EXPECT_EQ(beyondFrames(a), 0);

  // The last frame's data is cut short: it never decodes, so the copy stays.
  AnimBytes cut(file.begin(), file.end() - 1);
  // Dropping the last byte cuts frame 2's level byte. The same object is reloaded, replacing the
  // earlier frames and copy.
  ASSERT_EQ(Load(&a, cut), 0u);
  // Six requests are more than enough to try every frame. Frame 2 keeps its position but never
  // gets a picture, so the copy is never dropped and stays the cut file's size.
  for (int n = 0; n < 6; ++n) a.GetSingleBitmaps(0);
  EXPECT_EQ(a.GetSingleBitmaps(2)->GetBmp(), nullptr);
  EXPECT_EQ(a.GetSingleBitmaps(2)->x, 1);
  EXPECT_EQ(beyondFrames(a), int(cut.size()));
}

TEST_F(Animation, RawFramesCarryPixelsLevelsAndOffsets) {
  AnimHeader h;
  h.frames = 2, h.dirs = 1, h.format = 200;
  AnimBytes file = AnimHeaderBytes(h);
  // 3 x 2 at (7, 9): pixels 1..6, levels 0, 8, 16, 24, 32, 32.
  AnimBytes data;
  // Raw data is one little-endian 16-bit colour per pixel, row by row, then one level byte per
  // pixel. So b[1][0] is the fourth pixel, 4, and level row 1 starts with 24.
  for (int i = 1; i <= 6; ++i) PutLe(&data, std::uint16_t(i), 2);
  for (BYTE v : {0, 8, 16, 24, 32, 32}) data.push_back(v);
  AppendRecord(&file, 7, 9, 3, 2, 0, data);
  AppendRecord(&file, 0, 0, 1, 1, 0, {0xFF, 0xFF, 32});
  for (bool lazy : {false, true}) {
    AlphaBitmaps a;
    ASSERT_EQ(Load(&a, file, 0, lazy), 0u);
    SingleBitmaps* f = a.GetSingleBitmaps(0);
    ASSERT_TRUE(f && f->GetAlphaBitmap() && f->IsValid());
    // For a frame loaded as an alpha bitmap, GetBmp is that same alpha bitmap.
    EXPECT_EQ(f->GetBmp(), f->GetAlphaBitmap());
    const VAlphaBitmap& b = *f->GetAlphaBitmap();
    EXPECT_EQ(b.GetW(), 3);
    EXPECT_EQ(b.GetH(), 2);
    EXPECT_EQ(f->x, 7);
    EXPECT_EQ(f->y, 9);
    EXPECT_EQ(b[1][0], 4);
    EXPECT_EQ(b[1][2], 6);
    EXPECT_EQ(b.ChannelLine(0)[1], 8);
    EXPECT_EQ(b.ChannelLine(1)[0], 24);
    // The second record starts at an odd offset (56 + 16 + 18).
    EXPECT_EQ(a.GetSingleBitmaps(1)->GetAlphaBitmap()->operator[](0)[0], 0xFFFF);
  }
}

// A 16-bit alpha bitmap of w x h with levels from a pattern, as a packed
// Zarn image (the bytes the packer stores).
AnimBytes PackedFrame(int w, int h) {
  VAlphaBitmap b;
  // Every pixel gets the same colour and level 32, so the packed frame's contents are the same
  // wherever it is checked.
  EXPECT_EQ(b.Create(w, h, 0), 0u);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      b[y][x] = VPixel(200, 100, 50);
      b.ChannelLine(y)[x] = 32;
    }
  std::uint8_t* tga = nullptr;
  std::size_t tgaSize = 0;
  EXPECT_EQ(zarns::tga::EncodeAlphaBitmap(b, &tga, &tgaSize), 0u);
  ZImg z;
  EXPECT_EQ(z.ReadTgaMem(tga, DWORD(tgaSize), false), 1);
  std::free(tga);
  AnimBytes out(tgaSize + 8192);
  // size goes in as the room in out; after writing, the resize cuts out to the returned size.
  DWORD size = DWORD(out.size());
  EXPECT_EQ(z.WriteZarnMem(out.data(), &size, nullptr, 90), 1);
  out.resize(size);
  return out;
}

TEST_F(Animation, PackedFramesTurnAroundTheirDirectionsAnchor) {
  const AnimBytes packed = PackedFrame(6, 4);
  AnimHeader h;
  h.frames = 2, h.dirs = 2, h.format = 200, h.packMode = 1;
  AnimBytes file = AnimHeaderBytes(h);
  AppendRecord(&file, 10, 20, 6, 4, std::uint32_t(packed.size()), packed);
  AppendRecord(&file, 3, 5, 6, 4, std::uint32_t(packed.size()), packed);
  // The same form as the header-less per-direction points: D = 2, then one pair for each
  // direction's set 2. The packer test anchors frames around these points.
  const std::int32_t anchors[] = {2, 12, 21, 30, 40};  // direction 0 (12, 21), direction 1 (30, 40)

  // 10001 mirrors left to right about the direction's anchor x, as x' = 2 * ax - x - w (24 - 10 -
  // 6 = 8). 10002 does the same top to bottom about ay (42 - 20 - 4 = 18), and 10003 does both.
  // The sides never change.
  struct Case {
    int rotate;
    int x0, y0, w, h;
  } cases[] = {
      {0, 10, 20, 6, 4},
      {10001, 2 * 12 - 10 - 6, 20, 6, 4},
      {10002, 10, 2 * 21 - 20 - 4, 6, 4},
      {10003, 2 * 12 - 10 - 6, 2 * 21 - 20 - 4, 6, 4},
  };
  for (const Case& c : cases) {
    for (bool sprite : {true, false}) {
      SCOPED_TRACE(testing::Message() << "rotate " << c.rotate << (sprite ? " sprite" : " alpha bitmap"));
      AlphaBitmaps a;
      a.SetLoadAll(1);
      ASSERT_EQ(a.LoadFile(file.data(), int(file.size()), anchors, "", c.rotate, 0, sprite), 0u);
      SingleBitmaps* f = a.GetSingleBitmaps(0);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->x, c.x0);
      EXPECT_EQ(f->y, c.y0);
      ASSERT_TRUE(f->IsValid());
      // The sprite argument alone decides whether a frame holds an Itbmp; otherwise it holds an
      // alpha bitmap.
      EXPECT_EQ(sprite, f->GetItbmp() != nullptr);
      EXPECT_EQ(f->GetBmp()->GetW(), c.w);
      EXPECT_EQ(f->GetBmp()->GetH(), c.h);
      if (c.rotate == 10001) {
        // With 2 frames in 2 directions, frame 1 is direction 1's, so it mirrors about x = 30
        // instead: 60 - 3 - 6 = 51.
        EXPECT_EQ(a.GetSingleBitmaps(1)->x, 2 * 30 - 3 - 6);  // direction 1's anchor
      }
    }
  }

  // A quarter turn clockwise keeps the anchor point where it was: the 6 x 4
  // frame at (10, 20) with its anchor at (12, 21), offset (2, 1), becomes
  // 4 x 6 with the anchor at offset (4 - 1, 2) = (3, 2).
  AlphaBitmaps a;
  a.SetLoadAll(1);
  ASSERT_EQ(a.LoadFile(file.data(), int(file.size()), anchors, "", 90, 0, true), 0u);
  SingleBitmaps* f = a.GetSingleBitmaps(0);
  ASSERT_TRUE(f->IsValid());
  // The quarter turn swaps the sides of the 6 x 4 frame.
  EXPECT_EQ(f->GetBmp()->GetW(), 4);
  EXPECT_EQ(f->GetBmp()->GetH(), 6);
  EXPECT_EQ(f->x, 12 - 3);
  EXPECT_EQ(f->y, 21 - 2);
}

TEST_F(Animation, TransparentFramesAreToldByTheirData) {
  // Packed frames carry their own sides: a record saying w or h 0 over a
  // whole packed image still holds a picture, while size 0 holds none
  // whatever w and h say.
  const AnimBytes packed = PackedFrame(6, 4);
  const auto size = std::uint32_t(packed.size());
  AnimHeader h;
  h.frames = 4, h.dirs = 1, h.format = 200, h.packMode = 1;
  AnimBytes file = AnimHeaderBytes(h);
  AppendRecord(&file, 10, 20, 0, 0, size, packed);
  AppendRecord(&file, 3, 5, 6, 0, size, packed);
  AppendRecord(&file, 7, 8, 0, 0, 0);
  AppendRecord(&file, 1, 2, 6, 4, 0);
  // Palette frames alike: size 0 is transparent, w and h notwithstanding.
  h.frames = 2, h.packMode = 2;
  AnimBytes palette = AnimHeaderBytes(h);
  AppendRecord(&palette, 4, 4, 3, 2, 0);
  // A palette record holds 256 little-endian 16-bit colours (512 bytes), then an index plane and a
  // level plane of pitch x h bytes each. This 1 x 1 frame has pitch 4, giving 512 + 2 * 4 * 1.
  AnimBytes data(512 + 2 * 4 * 1, 32);
  AppendRecord(&palette, 5, 6, 1, 1, std::uint32_t(data.size()), data);

  // Held beyond the frames: the object, set 2 (one direction) and, until
  // every frame is done, the copy.
  auto beyondFrames = [](AlphaBitmaps& a) {
    int frames = 0;
    // Unlike the lambda in the transparent-frames test, this one walks GetMaxFrame slots, because
    // the two files here hold different frame counts.
    for (int j = 0; j < a.GetMaxFrame(); ++j) frames += a.GetSingleBitmaps(j)->GetSize();
    return a.GetSize() - frames - int(sizeof(AlphaBitmaps)) - 8;
  };
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "on demand" : "at once");
    AlphaBitmaps a;
    // At once or on demand, the first two records decode by their packed data and the last two
    // stay empty.
    ASSERT_EQ(Load(&a, file, 0, lazy), 0u);
    const int at[][2] = {{10, 20}, {3, 5}, {7, 8}, {1, 2}};
    for (int j = 0; j < 4; ++j) {
      SingleBitmaps* f = a.GetSingleBitmaps(j);
      ASSERT_TRUE(f);
      EXPECT_EQ(std::vector<int>({f->x, f->y}), std::vector<int>({at[j][0], at[j][1]})) << j;
      if (j < 2) {
        ASSERT_TRUE(f->IsValid()) << j;
        EXPECT_EQ(f->GetBmp()->GetW(), 6);
        EXPECT_EQ(f->GetBmp()->GetH(), 4);
      } else {
        EXPECT_EQ(f->GetBmp(), nullptr) << j;
      }
    }
    // Every frame is done, so the copy goes with the next request.
    a.GetSingleBitmaps(0);
    EXPECT_EQ(beyondFrames(a), 0);

    AlphaBitmaps p;
    ASSERT_EQ(Load(&p, palette, 0, lazy), 0u);
    EXPECT_EQ(p.GetSingleBitmaps(0)->GetBmp(), nullptr);
    EXPECT_EQ(p.GetSingleBitmaps(0)->x, 4);
    EXPECT_TRUE(p.GetSingleBitmaps(1)->IsValid());
    // Frame 1 was the last to decode, so one more request lets the palette load drop its copy too.
    p.GetSingleBitmaps(0);
    EXPECT_EQ(beyondFrames(p), 0);
  }
}

TEST_F(Animation, PaletteFramesFillAnEightBitAlphaBitmap) {
  AnimHeader h;
  h.frames = 1, h.dirs = 1, h.format = 200, h.packMode = 2;
  AnimBytes file = AnimHeaderBytes(h);
  // 3 x 2, pitch 4.
  AnimBytes data;
  // Palette entry i is i * 3, so entry 5 reads 15. The index rows are {1, 2, 3, pad} and {4, 5, 6,
  // pad}, so byte 4 + 2 is row 1, column 2.
  for (int i = 0; i < 256; ++i) PutLe(&data, std::uint16_t(i * 3), 2);
  for (BYTE v : {1, 2, 3, 0, 4, 5, 6, 0}) data.push_back(v);
  for (BYTE v : {32, 16, 0, 0, 8, 32, 32, 0}) data.push_back(v);
  AppendRecord(&file, 4, 5, 3, 2, std::uint32_t(data.size()), data);
  AlphaBitmaps a;
  ASSERT_EQ(Load(&a, file), 0u);
  SingleBitmaps* f = a.GetSingleBitmaps(0);
  ASSERT_TRUE(f->IsValid());
  const VAlphaBmpStruct* r = f->GetAlphaBitmap()->GetAlphaBmpStruct();
  ASSERT_NE(r->palette, nullptr);
  EXPECT_EQ(r->palette[5], 15);
  EXPECT_EQ(static_cast<const BYTE*>(r->bits)[4 + 2], 6);
  EXPECT_EQ(f->GetAlphaBitmap()->ChannelLine(1)[1], 32);
  // PtInThis holds when the point lies inside the frame and the level there is at least the
  // threshold: 32 >= 32 holds, 16 < 17 fails. Column 3 lies outside the 3-wide frame, so even
  // threshold 0 fails.
  EXPECT_TRUE(f->PtInThis(POINT{0, 0}, 32));
  EXPECT_FALSE(f->PtInThis(POINT{1, 0}, 17));
  EXPECT_FALSE(f->PtInThis(POINT{3, 0}, 0));
}

// Crafted files: each loads (or is refused) without touching memory it does
// not own, and the damaged frames stay empty.
TEST_F(Animation, CraftedFilesAreRefusedOrLeaveFramesEmpty) {
  // Only a header, for cases that append their own records or none.
  auto raw = [](int mode, int format, int frames, int dirs) {
    AnimHeader h;
    h.packMode = std::uint16_t(mode), h.format = std::uint16_t(format);
    h.frames = std::uint16_t(frames), h.dirs = std::uint16_t(dirs);
    return AnimHeaderBytes(h);
  };
  struct Case {
    const char* what;
    AnimBytes file;
    DWORD flags;
    // Expected LoadFile results at once and on demand; the two differ for the last two cases.
    DWORD eager, lazy;
    int frames;  // frames that must decode
  };
  std::vector<Case> cases;
  AnimBytes ok = IndexedFile(2, 1);
  // One byte short of the 56-byte header.
  cases.push_back({"short header", AnimBytes(ok.begin(), ok.begin() + 55), 0, fRED, fRED, 0});
  AnimBytes magic = ok;
  magic[0] ^= 1;
  cases.push_back({"wrong magic", magic, 0, fRED, fRED, 0});
  AnimBytes reserved = ok;
  // The reserved word must be zero for the load to be accepted.
  reserved[5] = 1;
  cases.push_back({"reserved word", reserved, 0, fRED, fRED, 0});
  // 2 frames over 3 directions give 0 positions per direction, and filter 4 would drop one more
  // from each, so the load is refused.
  cases.push_back({"filter 4 with fewer frames than directions", IndexedFile(2, 3), Filter(4), fRED, fRED, 0});
  // The second record loses its last 10 bytes, so only frame 0 can decode.
  cases.push_back({"cut in the middle of a record", AnimBytes(ok.begin(), ok.end() - 10), 0, 0, 0, 1});
  {
    AnimBytes f = raw(0, 200, 2, 1);
    // The sides ask for far more pixels than the 4 bytes given, so the frame stays empty instead
    // of reading past the data.
    AppendRecord(&f, 0, 0, 65535, 65535, 0, {1, 2, 3, 4});
    cases.push_back({"65535 x 65535 with 4 bytes", f, 0, 0, 0, 0});
  }
  {
    AnimBytes f = raw(1, 200, 2, 1);
    // The stated packed size is far beyond the file's end; neither frame may decode from it.
    AppendRecord(&f, 0, 0, 4, 4, 0xFFFFFFF0u, {1, 2, 3, 4});
    AppendRecord(&f, 0, 0, 4, 4, 0, {});
    cases.push_back({"packed size near 4 GiB", f, 0, 0, 0, 0});
  }
  {
    AnimBytes f = raw(1, 200, 2, 0);
    // 64 bytes of junk are not a packed image. With no directions, filter 1 leaves both frames in
    // place, and neither decodes.
    const AnimBytes junk(64, 0xAB);
    AppendRecord(&f, 0, 0, 4, 4, 64, junk);
    AppendRecord(&f, 0, 0, 4, 4, 64, junk);
    cases.push_back({"packed frames without directions", f, Filter(1), 0, 0, 0});
  }
  {
    // 512 + 2 * 65536 * 32768 wraps to 512 in 32 bits.
    AnimBytes f = raw(2, 200, 1, 1);
    AppendRecord(&f, 0, 0, 65533, 32768, 600, AnimBytes(600, 1));
    cases.push_back({"palette size that wraps in 32 bits", f, 0, 0, 0, 0});
  }
  // At once these are refused. On demand the load returns 0, and with no frames there is nothing
  // left to decode.
  cases.push_back({"pack mode 1 with format 100", raw(1, 100, 0, 1), 0, fRED, 0, 0});
  cases.push_back({"pack mode 7", raw(7, 200, 0, 1), 0, fRED, 0, 0});

  for (const Case& c : cases) {
    for (bool lazy : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (lazy ? ", on demand" : ", at once"));
      AlphaBitmaps a;
      EXPECT_EQ(Load(&a, c.file, c.flags, lazy), lazy ? c.lazy : c.eager);
      int valid = 0;
      // valid += n counts only the second pass. By then the first pass has made one request per
      // slot, enough for on-demand loading to decode each frame in turn.
      for (int n = 0; n < 2; ++n)
        for (int j = 0; j < a.GetMaxFrame(); ++j)
          if (SingleBitmaps* f = a.GetSingleBitmaps(j); f && f->IsValid()) valid += n;
      EXPECT_EQ(valid, c.frames);
    }
  }
  ExpectBalanced();
}

TEST_F(Animation, AFilterKeepingFewerThanNoFramesFailsAfterTheLoadSteps) {
  // Filter 4 over 2 frames in 3 directions keeps 2 - 3 frames: the load
  // fails where the frames would be allocated, with every earlier step done.
  AnimHeader h;
  h.frames = 2, h.dirs = 3, h.keyFrame = 1, h.playRate = 10, h.basicX = 11, h.basicY = 12, h.width = 7;
  AnimBytes file = AnimHeaderBytes(h);
  AppendRaw16(&file, 1, 1, 0);
  AppendRaw16(&file, 1, 1, 1);
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "on demand" : "at once");
    AlphaBitmaps a;
    // Fills the object first, so the checks below show the failed load overwrote these values
    // instead of leaving them.
    ASSERT_EQ(Load(&a, IndexedFile(4, 1, 0, 3)), 0u);  // an earlier load's values
    EXPECT_EQ(Load(&a, file, Filter(4), lazy), fRED);
    // -1 where the frame slots would have been allocated.
    EXPECT_EQ(a.GetMaxFrame(), -1);
    EXPECT_EQ(a.GetWidth(), 7);
    EXPECT_EQ(a.GetDirs(), 3);
    EXPECT_EQ(a.GetKeyFrame(), 1);
    EXPECT_EQ(a.GetPlayRate(), 20);  // doubled: fewer frames kept than stored
    for (int d = 0; d < 3; ++d) {
      EXPECT_EQ(a.GetOffsetX(d, 2), 11);
      EXPECT_EQ(a.GetOffsetY(d, 2), 12);
    }
    EXPECT_EQ(a.GetSingleBitmaps(0), nullptr);

    // Basic points from the caller, and a play rate in the flags.
    const std::int32_t points[] = {3, 1, 2, 3, 4, 5, 6};
    // The caller's points and the flags' play rate are also applied before the failure.
    EXPECT_EQ(Load(&a, file, Filter(4) | 9, lazy, points), fRED);
    EXPECT_EQ(a.GetPlayRate(), 9);
    EXPECT_EQ(a.GetOffsetX(2, 2), 5);
    EXPECT_EQ(a.GetOffsetY(2, 2), 6);
    EXPECT_EQ(a.GetOffsetX(0, 0), -1);
  }
  ExpectBalanced();
}

TEST_F(Animation, OutOfMemoryIsRefusedWithoutFrames) {
  const AnimBytes file = IndexedFile(4, 1);
  memmgr::FailureScope scope;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    AlphaBitmaps a;
    memmgr::FailNth(n);
    const DWORD rc = Load(&a, file);
    memmgr::ClearFailures();
    // A failed allocation may still end in a successful load, so only a nonzero result is checked:
    // fRED and no frame.
    if (rc != 0) {
      EXPECT_EQ(rc, fRED);
      EXPECT_EQ(a.GetSingleBitmaps(0), nullptr);
    }
  }
  // The copy is the last allocation: its failure gives fRED and no frames.
  AlphaBitmaps a;
  memmgr::ResetStats();
  ASSERT_EQ(Load(&a, file), 0u);
  // Counted from ResetStats, the successful load's allocations give the index of its last one,
  // which FailNth targets in a fresh load of the same file.
  const std::uint64_t allocations = memmgr::GetStats().allocations;
  AlphaBitmaps b;
  memmgr::FailNth(allocations);
  EXPECT_EQ(Load(&b, file), fRED);
  memmgr::ClearFailures();
  EXPECT_EQ(b.GetSingleBitmaps(0), nullptr);
}

TEST_F(Animation, FramesAnswerForTheirPicture) {
  SingleBitmaps empty;
  EXPECT_EQ(empty.GetBmp(), nullptr);
  EXPECT_FALSE(empty.IsValid());
  EXPECT_FALSE(empty.PtInThis(POINT{0, 0}, 0));
  // On a frame without a picture these calls must do nothing harmful, and the frame's size stays
  // just the object.
  empty.SetUserData(3);
  empty.SetPos(1, 1);
  empty.CopyTo(nullptr, 1, 1);
  EXPECT_EQ(empty.GetSize(), int(sizeof(SingleBitmaps)));

  AnimHeader h;
  h.frames = 1, h.dirs = 1, h.format = 200;
  AnimBytes file = AnimHeaderBytes(h);
  // A 2 x 1 raw frame with colours 1 and 2 and levels 32 and 4.
  AppendRecord(&file, 0, 0, 2, 1, 0, {1, 0, 2, 0, 32, 4});
  AlphaBitmaps a;
  ASSERT_EQ(Load(&a, file, 0, false), 0u);
  SingleBitmaps* f = a.GetSingleBitmaps(0);
  EXPECT_TRUE(f->PtInThis(POINT{0, 0}, 32));
  EXPECT_TRUE(f->PtInThis(POINT{1, 0}, 4));
  // Level 4 at (1, 0) passes threshold 4 but not 5. Column 2 and row -1 lie outside.
  EXPECT_FALSE(f->PtInThis(POINT{1, 0}, 5));
  EXPECT_FALSE(f->PtInThis(POINT{2, 0}, 0));
  EXPECT_FALSE(f->PtInThis(POINT{0, -1}, 0));
  f->SetUserData(0x1234);
  // For an alpha-bitmap frame, SetUserData writes the full value into the bitmap's struct.
  EXPECT_EQ(f->GetAlphaBitmap()->GetBmpStruct()->userData, 0x1234u);
  f->SetPos(-3, 4);
  EXPECT_EQ(f->GetBmp()->GetX(), -3);
  EXPECT_EQ(f->GetBmp()->GetY(), 4);
  EXPECT_EQ(f->GetSize(), int(sizeof(SingleBitmaps)) + f->GetAlphaBitmap()->GetSize());
  // Loaded at once, so no file copy is counted: only the object, its one frame and the 8 bytes of
  // set 2.
  EXPECT_EQ(a.GetSize(), int(sizeof(AlphaBitmaps)) + f->GetSize() + 8);
}

TEST_F(Animation, SpriteFramesTakeTheLowByteAndColourType) {
  const AnimBytes packed = PackedFrame(2, 2);
  AnimHeader h;
  h.frames = 1, h.dirs = 1, h.format = 200, h.packMode = 1;
  AnimBytes file = AnimHeaderBytes(h);
  AppendRecord(&file, 0, 0, 2, 2, std::uint32_t(packed.size()), packed);
  AlphaBitmaps a;
  ASSERT_EQ(a.LoadFile(file.data(), int(file.size()), nullptr, "", 0, 0, true), 0u);
  SingleBitmaps* f = a.GetSingleBitmaps(0);
  ASSERT_TRUE(f->GetItbmp() && f->IsValid());
  f->SetUserData(0x12345678);
  f->SetColorType(7);
  const DWORD user = f->GetItbmp()->GetItbmpStruct()->userData;
  // In a sprite, user data keeps only its low byte (0x78), and SetColorType puts 7 in bits 8 to 15
  // of the same word.
  EXPECT_EQ(user & 0xFF, 0x78u);
  EXPECT_EQ((user >> 8) & 0xFF, 7u);
  EXPECT_TRUE(f->PtInThis(POINT{1, 1}, 32));
  EXPECT_FALSE(f->PtInThis(POINT{2, 1}, 0));
}

TEST_F(Animation, FramesScaleIntoAlphaBitmaps) {
  AnimHeader h;
  h.frames = 1, h.dirs = 1, h.format = 200;
  AnimBytes file = AnimHeaderBytes(h);
  AnimBytes data;
  // Eight raw pixels of the same colour, then eight levels of 32, so any scaled pixel should keep
  // level 32.
  for (int i = 0; i < 8; ++i) PutLe(&data, 0x8410, 2);
  data.insert(data.end(), 8, 32);
  AppendRecord(&file, 0, 0, 4, 2, 0, data);
  const AnimBytes packed = PackedFrame(4, 2);
  h.packMode = 1;
  AnimBytes packedFile = AnimHeaderBytes(h);
  AppendRecord(&packedFile, 0, 0, 4, 2, std::uint32_t(packed.size()), packed);

  for (bool sprite : {false, true}) {
    SCOPED_TRACE(sprite ? "sprite" : "alpha bitmap");
    const AnimBytes& bytes = sprite ? packedFile : file;
    AlphaBitmaps a;
    ASSERT_EQ(a.LoadFile(bytes.data(), int(bytes.size()), nullptr, "", 0, 0, sprite), 0u);
    SingleBitmaps* f = a.GetSingleBitmaps(0);
    ASSERT_TRUE(f->IsValid());
    VAlphaBitmap copy, resized;
    // CopyTo scales the 4 x 2 frame by 2 and 1.5 into 8 x 3; ResizeTo by 0.5 and 1 gives 2 x 2.
    // Both forms of frame must agree.
    f->CopyTo(&copy, 2.0f, 1.5f);
    f->ResizeTo(&resized, 0.5f, 1.0f);
    EXPECT_EQ(copy.GetW(), 8);
    EXPECT_EQ(copy.GetH(), 3);
    EXPECT_EQ(copy.ChannelLine(2)[7], 32);
    EXPECT_EQ(resized.GetW(), 2);
    EXPECT_EQ(resized.GetH(), 2);
    EXPECT_EQ(resized.ChannelLine(1)[1], 32);
    // A null target must be tolerated.
    f->ResizeTo(nullptr, 1, 1);
  }
}

TEST_F(Animation, BitmapDatasCountsReferences) {
  auto* held = new BitmapDatas();
  ASSERT_NE(held, nullptr);
  // A new BitmapDatas holds no index or channel data, and LoadData with null arguments leaves it
  // so.
  EXPECT_EQ(held->GetIndexPtr(), nullptr);
  EXPECT_EQ(held->GetChannelPtr(), nullptr);
  held->LoadData(nullptr);
  held->LoadData(nullptr, nullptr);
  // The count starts at 0, so the first AddRef returns 1.
  EXPECT_EQ(held->AddRef(), 1);
  EXPECT_EQ(held->AddRef(), 2);
  EXPECT_EQ(held->Release(), 1);
  EXPECT_EQ(held->Release(), 0);  // gone, back to the host allocator

  BitmapDatas kept(0);
  EXPECT_EQ(kept.AddRef(), 1);
  EXPECT_EQ(kept.Release(), 0);
  // A stack object's count keeps going past zero: the second Release returns -1.
  EXPECT_EQ(kept.Release(), -1);
  BitmapDatas other(0);
  other.AddRef();
  // After the assignment, kept answers with other's count of 1, so one Release takes it to 0.
  kept = other;
  EXPECT_EQ(kept.Release(), 0);
  ExpectBalanced();
}

}  // namespace
