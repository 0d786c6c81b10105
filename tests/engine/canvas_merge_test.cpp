// The canvas's update draws a bitmap or alpha bitmap found at the replay
// cursors of neighbouring blocks once over their union. Every scene here is
// replayed twice, merged and block by block, and both backings must match
// pixel for pixel (and log the same lines).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/canvas_internal.h"
#include "engine/checkptr_internal.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/release_victim.h"
#include "zarns/alphabitmap.h"
#include "zarns/canvas.h"
#include "zarns/itbmp.h"

namespace {

class CanvasMergeTest : public ::testing::Test {
 protected:
  void SetUp() override { zarns::ResetCheckPtrTableForTest(); }
  void TearDown() override {
    zarns::canvas::SetMergedReplayForTest(true);
    zarns::ResetCheckPtrTableForTest();
  }
};

void Noise(VBitmap& b, std::mt19937& rng) {
  const VBmpStruct* r = b.GetBmpStruct();
  for (int y = 0; y < r->h; ++y) {
    auto* row = static_cast<std::uint8_t*>(r->bits) + std::ptrdiff_t(y) * r->pitch;
    const int bytes = r->palette ? r->w : 2 * r->w;
    for (int x = 0; x < bytes; ++x) row[x] = std::uint8_t(rng());
    // Colour-keyed pixels for the key styles.
    if (!r->palette)
      for (int x = int(rng() % 5); x < r->w; x += 5) reinterpret_cast<WORD*>(row)[x] = kColorKey;
  }
  if (r->palette)
    for (int i = 0; i < 256; ++i) r->palette[i] = WORD(rng());
}

void Levels(VAlphaBitmap& a, std::mt19937& rng) {
  for (int y = 0; y < a.GetH(); ++y)
    for (int x = 0; x < a.GetW(); ++x) {
      const int pick = int(rng() % 6);
      a.ChannelLine(y)[x] = BYTE(pick < 2 ? 0 : pick < 4 ? 32 : rng() % 41);
    }
}

std::vector<WORD> Pixels(const VCanvas& c) {
  const VBmpStruct* r = c.GetBmpStruct();
  std::vector<WORD> out;
  for (int y = 0; y < r->h; ++y)
    for (int x = 0; x < r->w; ++x) out.push_back(WORD(c[y][x]));
  return out;
}

std::uint64_t Merged() { return zarns::canvas::MergedDrawsForTest(); }

// Log lines without the addresses they name (each run allocates anew).
std::vector<std::string> WithoutAddresses(std::vector<std::string> lines) {
  for (std::string& l : lines) {
    const size_t open = l.find("Ptr[");
    const size_t close = l.find(']', open);
    if (open != std::string::npos && close != std::string::npos) l.erase(open + 4, close - open - 4);
  }
  return lines;
}

// A new canvas's pixels are whatever its memory held: blocks no frame
// draws would differ between two canvases.
void ZeroBacking(VCanvas& c) {
  const VBmpStruct* r = c.GetBmpStruct();
  for (int y = 0; y < r->h; ++y) std::memset(static_cast<std::uint8_t*>(r->bits) + std::ptrdiff_t(y) * r->pitch, 0, size_t(r->w) * 2);
}

// Two canvases fed the same frames; one replays merged, the other block by
// block. Returns the merged draws made.
struct Pair {
  VCanvas merged, reference;
  Pair(int w, int h) : merged(w, h), reference(w, h) {
    ZeroBacking(merged);
    ZeroBacking(reference);
  }

  // record(canvas) once on each; both updated; the backings compared.
  std::uint64_t Frame(const std::function<void(VCanvas&)>& record, bool end = true) {
    record(merged);
    record(reference);
    const std::uint64_t before = Merged();
    zarns::canvas::SetMergedReplayForTest(true);
    merged.Update();
    const std::uint64_t made = Merged() - before;
    zarns::canvas::SetMergedReplayForTest(false);
    reference.Update();
    zarns::canvas::SetMergedReplayForTest(true);
    EXPECT_EQ(Pixels(merged), Pixels(reference));
    if (end) {
      merged.NextFrame();
      reference.NextFrame();
    }
    return made;
  }
};

// The objects of the scenes: a big opaque picture, keyed and plain bitmaps,
// 16- and 8-bit alpha bitmaps, a sprite and an 8-bit bitmap.
struct Objects {
  VBitmap back{300, 200, 0};
  VBitmap keyed{130, 50, 0};
  VBitmap tile{33, 20, 0};
  VBitmap paletted{90, 40, 1};
  VAlphaBitmap alpha{150, 70, 0};
  VAlphaBitmap alpha8{110, 45, 1};
  VItbmp sprite;

  explicit Objects(std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (VBitmap* b : {&back, &keyed, &tile, &paletted, static_cast<VBitmap*>(&alpha), static_cast<VBitmap*>(&alpha8)})
      Noise(*b, rng);
    Levels(alpha, rng);
    Levels(alpha8, rng);
    EXPECT_EQ(sprite.LoadVAlphaBitmap(alpha), 0u);
  }
};

// A w x 40 bitmap of noise whose Affect refuses every other block column.
struct Picky : VBitmap {
  Picky(int w, std::uint32_t seed) : VBitmap(w, 40, 0) {
    std::mt19937 rng(seed);
    Noise(*this, rng);
  }
  bool Affect(int x, int) const override { return (x / 40) % 2 == 0; }
};

// Hand-made scenes, each replayed merged and block by block over a few
// frames (the first replays every block; later ones as the mode says).
TEST_F(CanvasMergeTest, ScenesMatchBlockByBlockReplay) {
  Objects o(5);
  Picky picky(260, 9);
  struct Scene {
    const char* what;
    std::function<void(VCanvas&, int frame)> record;
    bool merges;  // the merged replay draws some command over several blocks
  } scenes[] = {
      {"sprites between two bitmaps",
       [&](VCanvas& c, int) {
         c.Change();
         c.ViewPort(10, 10);
         c.Draw(o.keyed, 4);
         c.ViewPort(50, 20);
         c.Draw(o.sprite, 0);
         c.ViewPort(70, 25);
         c.Draw(o.sprite, 3);
         c.ViewPort(-13, 0);
         c.Draw(o.back, 0);
       },
       true},
      {"every style of both families, with user data",
       [&](VCanvas& c, int frame) {
         c.Change();
         const DWORD plain[] = {0, 1, 2, 3, 4, 7, 15, 16, 17, 18};
         const DWORD alpha[] = {0, 3, 4, 6, 7, 8, 16, 17, 18};
         int k = 0;
         for (DWORD s : plain) {
           o.tile.SetUserData(DWORD(k * 37 + frame));
           c.ViewPort(k * 17 - 20, k * 11 - 5);
           c.Draw(k % 2 ? o.tile : o.keyed, s);
           c.ViewPort(k * 13 + 3, 100 - k * 7);
           c.Draw(o.paletted, s);
           ++k;
         }
         for (DWORD s : alpha) {
           o.alpha.SetUserData(DWORD(k * 53 + frame * 7));
           o.alpha8.SetUserData(DWORD(k * 29));
           c.ViewPort(k * 9 - 60, k * 5 - 20);
           c.Draw(o.alpha, s);
           c.ViewPort(130 - k * 6, k * 4);
           c.Draw(o.alpha8, s);
           ++k;
         }
         c.ViewPort(0, 0);
         c.Draw(o.back, 0);
       },
       true},
      {"a draw present in only some blocks of a run (DrawEx, overlay)",
       [&](VCanvas& c, int) {
         c.Change();
         c.ViewPort(5, 5);
         c.DrawEx(picky, 0);
         c.ViewPort(0, 60);
         c.SetOvlRect(80, 30);  // blocks (2, 0) and (2, 1) lie under it
         c.ViewPort(3, 40);
         c.Draw(o.alpha, 0);
         c.ViewPort(-30, 35);
         c.Draw(o.tile, 1);
         c.ViewPort(0, 0);
         c.Draw(o.back, 0);
       },
       true},
      {"fills, text and a fill recorded last",
       [&](VCanvas& c, int) {
         c.Change();
         c.ViewPort(20, 5);
         c.Draw("merge", VPixel::FromRaw(0xFFFF));
         c.ViewPort(-7, 3);
         c.Draw(o.alpha, 8);
         c.ViewPort(0, 0);
         c.Draw(o.back, 3);
         c.Clear(VPixel::FromRaw(0x1234));
       },
       true},
      {"self-change replay from the middle of the lists",
       [&](VCanvas& c, int frame) {
         c.UnChange();
         c.ViewPort(0, 0);
         c.Draw(o.back, 0);
         c.ViewPort(4, 10);
         c.Draw(o.alpha, 0);
         c.SelfChange();
         c.ViewPort(frame * 8 - 30, 40);
         c.Draw(o.keyed, 4);
         c.ViewPort(frame * 4, 50);
         c.Draw(o.tile, 0);
         c.UnChange();
         c.ViewPort(12, 30);
         c.Draw(o.sprite, 0);
       },
       true},
      {"a view of the canvas's own backing drawn into it",
       [&](VCanvas& c, int frame) {
         c.Change();
         if (frame > 0) {
           // Block (0, 2) as it is when block (0, 1) replays: last frame's
           // fill block by block, the background if it were drawn early.
           VBitmap self(c, 80, 0, 40, 30);
           c.ViewPort(40, 0);
           c.Draw(self, 0);
           c.ViewPort(-3, 0);
           c.Draw(o.back, 0);
         }
         c.Clear(VPixel::FromRaw(WORD(0x0841 * (frame + 1))));
       },
       true},
      {"a scrolled canvas whose ring seam cuts runs",
       [&](VCanvas& c, int frame) {
         c.MoveTo(frame * 47 + 5, frame * 13);
         c.UnChange();
         c.SetPos(30, 20);
         c.Draw(o.alpha, 0);
         c.SetPos(100, 0);
         c.Draw(o.keyed, 4);
         c.SetPos(-20, -10);
         c.Draw(o.back, 0);
       },
       true},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.what);
    Pair p(170, 110);
    std::uint64_t made = 0;
    for (int frame = 0; frame < 4; ++frame) {
      SCOPED_TRACE(frame);
      made += p.Frame([&](VCanvas& c) { scene.record(c, frame); });
    }
    if (scene.merges) {
      EXPECT_GT(made, 0u);
    }
  }
}

std::uint64_t WholeFrames() { return zarns::canvas::WholeFrameReplaysForTest(); }

// Frames that replay every block draw each source once over all its blocks:
// scrolled so that the ring seam cuts rectangles both ways, objects over
// every edge, alpha bitmaps starting off their column groups, sprites, fills,
// the changes shown, an update run twice. The frames that leave a source out
// of some of its blocks (an overlay, Affect, a self-change start) or hold a
// host routine replay segment by segment.
TEST_F(CanvasMergeTest, WholeFramesMatchBlockByBlockReplay) {
  Objects o(41);
  Picky picky(200, 43);
  // 6 x 5 blocks, and 44 x 8.
  for (int wide = 0; wide < 2; ++wide) {
    SCOPED_TRACE(wide ? "wide" : "small");
    const int scale = wide ? 10 : 1;
    Pair p(170 * scale, 200 - 90 * !wide);
    p.merged.SwitchCanvasChangeShow();
    p.reference.SwitchCanvasChangeShow();
    std::mt19937 rng(47);
    for (int frame = 0; frame < 16; ++frame) {
      SCOPED_TRACE(frame);
      const int kind = frame % 4;  // 0, 1: whole; 2: overlay or Affect; 3: self-change
      // A self-change frame stays where the last frame was, so only the
      // blocks it changes replay.
      static int x = 0, y = 0;
      if (kind != 3) {
        x = int(rng() % (400 * scale)) - 200 * scale;
        y = int(rng() % 300) - 150;
      }
      struct Item {
        int x, y, what;
        DWORD style;
      };
      std::vector<Item> items;
      for (int k = 0; k < 14; ++k)
        items.push_back({int(rng() % (280 * scale)) - 60, int(rng() % 260) - 50, int(rng() % 5), DWORD(rng() % 4)});
      const std::uint64_t before = WholeFrames();
      p.Frame(
          [&](VCanvas& c) {
            c.MoveTo(x, y);
            if (kind == 3) {
              c.UnChange();
              c.SetPos(x + 20, y + 10);
              c.Draw(o.keyed, 0);
              c.SelfChange();
            } else {
              c.Change();
            }
            for (const Item& it : items) {
              c.ViewPort(it.x, it.y);
              const DWORD plain[] = {0, 1, 4, 16}, alpha[] = {0, 3, 8, 17}, sprite[] = {0, 3, 8, 16};
              switch (it.what) {
                case 0: c.Draw(o.sprite, sprite[it.style]); break;
                case 1: c.Draw(o.alpha, alpha[it.style]); break;
                case 2: c.Draw(o.alpha8, alpha[it.style]); break;
                case 3: c.Draw(o.tile, plain[it.style]); break;
                default: c.Draw(o.paletted, plain[it.style]); break;
              }
            }
            if (kind == 2) {
              c.ViewPort(35, 20);
              if (frame % 8 == 2) {
                c.DrawEx(picky, 0);
              } else {
                c.SetOvlRect(130, 100);  // holds a whole block wherever the view lies
                c.ViewPort(40, 30);
                c.Draw(o.tile, 0);  // under the overlay: dropped
              }
            }
            c.ViewPort(-25, -12);
            c.Draw(o.back, 0);
            if (frame % 2) c.Clear(VPixel::FromRaw(WORD(0x1111 * frame)));
          },
          false);
      // (A self-change frame may replay every block from its head, a whole
      // frame, or only some; the next test makes one that cannot.)
      if (kind < 3) {
        EXPECT_EQ(WholeFrames() - before, kind < 2 ? 1u : 0u);
      }
      if (frame % 5 == 1) {
        // Run again: the tally starts afresh.
        p.merged.Update();
        zarns::canvas::SetMergedReplayForTest(false);
        p.reference.Update();
        zarns::canvas::SetMergedReplayForTest(true);
        EXPECT_EQ(Pixels(p.merged), Pixels(p.reference));
      }
      p.merged.NextFrame();
      p.reference.NextFrame();
    }
  }
}

// Every block replays, but one from its self-change start: the background
// behind that start is not drawn there, so the frame replays segment by
// segment and the block keeps what lay under the background.
TEST_F(CanvasMergeTest, ASelfChangeStartLeavesTheWholeFrameReplay) {
  Objects o(53);
  VBitmap row(160, 30, 0), part(120, 30, 0);
  row.Clear(VPixel::FromRaw(0x0101));
  part.Clear(VPixel::FromRaw(0x2020));
  Pair p(120, 30);  // 4 x 2 blocks
  const std::uint64_t before = WholeFrames();
  p.Frame([&](VCanvas& c) {
    c.MoveTo(0, 0);
    c.Change();
    c.ViewPort(5, 5);
    c.Draw(o.tile, 0);  // block (0, 0) only
    c.ViewPort(0, 30);
    c.Draw(row, 0);  // row 1
    c.ViewPort(40, 0);
    c.Draw(part, 0);  // row 0, columns 1 to 3
    c.ViewPort(0, 0);
    c.Draw(o.back, 0);
  });
  EXPECT_EQ(WholeFrames() - before, 1u);
  const WORD beside = WORD(p.merged[0][39]);  // block (0, 0), off the tile
  // Without `row` and `part` every block but (0, 0) changes its count; that
  // block keeps it and starts at the tile.
  p.Frame([&](VCanvas& c) {
    c.MoveTo(0, 0);
    c.SelfChange();
    c.ViewPort(5, 5);
    c.Draw(o.tile, 0);
    c.UnChange();
    c.ViewPort(0, 0);
    c.Draw(o.back, 3);
  });
  EXPECT_EQ(WholeFrames() - before, 1u);
  EXPECT_EQ(WORD(p.merged[0][39]), beside);
}

// A canvas drawn into another as a source (its views are bitmaps), both
// scrolled: the outer canvas merges its blocks of the inner one.
TEST_F(CanvasMergeTest, CanvasDrawnAsSourceMatches) {
  Objects o(17);
  VCanvas inner(130, 80);
  Pair p(170, 110);
  std::uint64_t made = 0;
  for (int frame = 0; frame < 3; ++frame) {
    inner.MoveTo(frame * 23 - 7, frame * 11);
    inner.Change();
    inner.SetPos(0, 0);
    inner.Draw(o.alpha, 0);
    inner.SetPos(-40, -20);
    inner.Draw(o.back, 0);
    inner.Update();
    made += p.Frame([&](VCanvas& c) {
      c.Change();
      c.ViewPort(17, 9);
      c.Draw(inner, 0);
      c.Change();
      c.ViewPort(0, 0);
      c.Draw(o.back, 16);
    });
    inner.NextFrame();
  }
  EXPECT_GT(made, 0u);
}

// A back copy (style 5) writes its source: a block holding one is replayed
// on its own, so the blocks after it draw the source as it left it.
TEST_F(CanvasMergeTest, ABackCopyChangesItsSourceForTheBlocksAfterIt) {
  Objects o(31);
  VBitmap sources[2] = {VBitmap(200, 30, 0), VBitmap(200, 30, 0)};
  for (VBitmap& t : sources) {
    std::mt19937 same(4);
    Noise(t, same);
  }
  Pair p(170, 60);
  const std::uint64_t made = p.Frame([&](VCanvas& c) {
    VBitmap& t = sources[&c == &p.merged ? 0 : 1];
    c.Change();
    // Replayed after t in block (0, 0): t's columns 35 to 75 take what lies
    // there (t's columns 0 to 40), and block (0, 1) then shows them.
    c.ViewPort(-35, 0);
    c.Draw(t, 5);
    c.ViewPort(0, 0);
    c.Draw(t, 0);  // blocks (0, 0) to (0, 4)
    c.ViewPort(0, 0);
    c.Draw(o.back, 0);
  });
  EXPECT_GT(made, 0u);
  const VBmpStruct* a = sources[0].GetBmpStruct();
  const VBmpStruct* b = sources[1].GetBmpStruct();
  for (int y = 0; y < 30; ++y)
    ASSERT_EQ(std::memcmp(static_cast<const char*>(a->bits) + std::ptrdiff_t(y) * a->pitch,
                          static_cast<const char*>(b->bits) + std::ptrdiff_t(y) * b->pitch, 400), 0) << y;
}

// Random frames of every kind of command, change mode and scroll.
TEST_F(CanvasMergeTest, RandomFramesMatchBlockByBlockReplay) {
  Objects o(23);
  std::mt19937 rng(1616);
  Pair p(250, 130);
  VBitmap* plains[] = {&o.back, &o.keyed, &o.tile, &o.paletted};
  VAlphaBitmap* alphas[] = {&o.alpha, &o.alpha8};
  const DWORD plainStyles[] = {0, 1, 2, 3, 4, 7, 15, 16, 17, 18};
  const DWORD alphaStyles[] = {0, 1, 2, 3, 4, 6, 7, 8, 15, 16, 17, 18};
  const DWORD spriteStyles[] = {0, 3, 8, 16};
  std::uint64_t made = 0;
  for (int frame = 0; frame < 24; ++frame) {
    SCOPED_TRACE(frame);
    // One script of commands for both canvases.
    struct Command {
      int kind, x, y;
      DWORD style, userData;
      int object;
    };
    std::vector<Command> script;
    const int n = 4 + int(rng() % 20);
    for (int i = 0; i < n; ++i)
      script.push_back({int(rng() % 10), int(rng() % 360) - 80, int(rng() % 220) - 60, DWORD(rng()), DWORD(rng()),
                        int(rng() % 4)});
    const int mode = int(rng() % 3);
    const int moveX = int(rng() % 5) == 0 ? int(rng() % 200) - 100 : 0;
    const int moveY = moveX ? int(rng() % 100) - 50 : 0;
    made += p.Frame([&](VCanvas& c) {
      if (moveX) c.Move(moveX, moveY);
      c.UnChange();
      if (mode == 1) c.Change();
      if (mode == 2) c.SelfChange();
      for (const Command& k : script) {
        c.ViewPort(k.x, k.y);
        switch (k.kind) {
          case 0:
          case 1:
          case 2: {
            VBitmap& b = *plains[k.object];
            b.SetUserData(k.userData);
            c.Draw(b, plainStyles[k.style % std::size(plainStyles)]);
            break;
          }
          case 3:
          case 4:
          case 5: {
            VAlphaBitmap& a = *alphas[k.object % 2];
            a.SetUserData(k.userData);
            c.Draw(a, alphaStyles[k.style % std::size(alphaStyles)]);
            break;
          }
          case 6:
            c.Draw(o.sprite, spriteStyles[k.style % std::size(spriteStyles)]);
            break;
          case 7:
            c.SetOvlRect(int(k.style % 120), int(k.userData % 90));
            break;
          case 8:
            c.Draw("abc", VPixel::FromRaw(WORD(k.userData)));
            break;
          default:
            c.Clear(VPixel::FromRaw(WORD(k.userData)));
            break;
        }
      }
      c.ViewPort(-20, -10);
      c.Draw(o.back, 0);
    });
  }
  EXPECT_GT(made, 24u);
}

using zarns::test::g_victim;
using zarns::test::ReleaseVictim;

// A host routine replayed in a block of a row releases a source the row's
// other blocks draw: the blocks before it still draw the source (merged), the
// block itself and those after refuse it, and the refusal is logged once,
// the same line as block by block.
TEST_F(CanvasMergeTest, AHostRoutineThatReleasesASourceSplitsTheRun) {
  zarns::test::FakeClock clock;
  VBitmap::RegisterDrawFunc(&ReleaseVictim, 6);
  struct Result {
    std::vector<WORD> pixels;
    std::vector<std::string> messages;
    std::uint64_t merged;
  } results[2];
  for (int merged = 0; merged < 2; ++merged) {
    zarns::ResetCheckPtrTableForTest();
    zarns::test::LogCapture log;
    zarns::canvas::SetMergedReplayForTest(merged != 0);
    VCanvas c(240, 60);  // 7 x 3 blocks
    VBitmap victim(280, 30, 0), trigger(10, 10, 0), after(200, 20, 0);
    victim.Clear(VPixel::FromRaw(0x5555));
    after.Clear(VPixel::FromRaw(0x0F0F));
    g_victim = &victim;
    c.ViewPort(0, 0);
    c.Draw(victim, 0);  // row 0, every block
    c.ViewPort(125, 5);
    c.Draw(trigger, 6);  // block (0, 3), replayed there before the victim
    c.ViewPort(0, 5);
    c.Draw(after, 0);  // row 0, blocks 0 to 4, over the victim
    c.Clear(VPixel::FromRaw(0));
    const std::uint64_t before = Merged();
    c.Update();
    results[merged] = {Pixels(c), WithoutAddresses(log.Messages()), Merged() - before};
  }
  zarns::canvas::SetMergedReplayForTest(true);
  VBitmap::RegisterDrawFunc(nullptr, 6);
  EXPECT_EQ(results[1].pixels, results[0].pixels);
  EXPECT_EQ(results[1].messages, results[0].messages);
  ASSERT_EQ(results[0].messages.size(), 2u);
  EXPECT_EQ(results[0].messages[1], "invalid ptr.  file(.\\blit) func(safe_blit16)");
  EXPECT_EQ(results[0].merged, 0u);
  EXPECT_GE(results[1].merged, 2u);  // blocks 0 to 2 merged, victim and `after`
  // The victim shows in blocks 0 to 2 only (row 0, x < 120, below `after`).
  const int w = 280;
  EXPECT_EQ(results[1].pixels[size_t(2) * w + 119], 0x5555);
  EXPECT_EQ(results[1].pixels[size_t(2) * w + 121], 0);
  EXPECT_EQ(results[1].pixels[size_t(6) * w + 150], 0x0F0F);
}

// Unregistered sources are checked in the order block by block replay meets
// them, even when the merged replay reaches a later block's commands early:
// the one logged line (the log keeps one a second) names the same source.
TEST_F(CanvasMergeTest, RefusedSourcesLogAsBlockByBlock) {
  zarns::test::FakeClock clock;
  std::vector<std::string> logs[2];
  std::vector<WORD> pixels[2];
  alignas(8) static std::uint8_t looseA[200 * 2 * 20 + 8], looseB[100 * 2 * 20 + 8];
  for (int merged = 0; merged < 2; ++merged) {
    zarns::ResetCheckPtrTableForTest();
    clock.Advance(1001);
    zarns::test::LogCapture log;
    zarns::canvas::SetMergedReplayForTest(merged != 0);
    VCanvas c(200, 30);
    ZeroBacking(c);
    VBitmap back(240, 30, 0), goneA(200, 20, looseA, 0), goneB(100, 20, looseB, 0);
    back.Clear(VPixel::FromRaw(0x7777));
    c.ViewPort(0, 0);
    c.Draw(goneA, 0);  // blocks 0 to 4, after `back` in every list
    c.ViewPort(0, 0);
    c.Draw(back, 0);
    c.ViewPort(45, 0);
    c.Draw(goneB, 1);  // blocks 1 to 3, first in their lists
    c.Update();
    logs[merged] = log.Messages();
    pixels[merged] = Pixels(c);
  }
  zarns::canvas::SetMergedReplayForTest(true);
  EXPECT_EQ(pixels[1], pixels[0]);
  EXPECT_EQ(logs[1], logs[0]);
  ASSERT_EQ(logs[0].size(), 2u);
  EXPECT_NE(logs[0][0].find("size(8000)"), std::string::npos) << logs[0][0];  // goneA's rows
}

}  // namespace
