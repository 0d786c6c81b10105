// Several threads create, draw and destroy every kind of drawable onto
// destinations of their own (a bitmap and a canvas each) while sharing the
// pointer registry, the style tables, the font layer and the daily log; every
// scene must come out exactly as it does drawn alone. Bounded: a fixed number
// of scenes per thread, so it stays short under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/checkptr_internal.h"
#include "memmgr.h"
#include "platform/gdi.h"
#include "platform/gdi_font.h"
#include "support/alloc_sweep.h"
#include "support/log_capture.h"
#include "support/picture_bytes.h"
#include "zarns/alphabitmap.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/checkptr.h"
#include "zarns/dailylog.h"
#include "zarns/font.h"
#include "zarns/itbmp.h"
#include "zarns/linebox.h"

namespace {

using zarns::test::BitmapImage;
using zarns::test::ImageOf;

struct Scene {
  BitmapImage direct;  // drawn straight onto a bitmap
  BitmapImage framed;  // recorded on a canvas and replayed
  bool operator==(const Scene&) const = default;
};

// An uncompressed 32-bit TGA, top-down, with random colours and alphas.
std::vector<std::uint8_t> RandomTga(std::mt19937& rng, int w, int h) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < w * h * 4; ++i) pixels.push_back(std::uint8_t(rng()));
  return zarns::test::TgaFile(2, 32, 0x28, w, h, pixels);
}

Scene DrawScene(unsigned seed) {
  std::mt19937 rng(seed);
  const auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const auto colour = [&] { return VPixel::FromRaw(WORD(rng())); };

  // Sources of every kind.
  VBitmap plain(12 + pick(20), 8 + pick(16), 0);
  for (int y = 0; y < plain.GetH(); ++y)
    for (int x = 0; x < plain.GetW(); ++x) plain[y][x] = pick(5) ? colour() : VPixel::FromRaw(kColorKey);
  VBitmap indexed(16, 12, 1);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) reinterpret_cast<std::uint8_t*>(indexed[y])[x] = std::uint8_t(rng());
  for (int i = 0; i < 256; ++i) indexed.GetBmpStruct()->palette[i] = colour();
  VAlphaBitmap glass(18, 14, 0), indexedGlass(12, 10, 1);
  for (VAlphaBitmap* a : {&glass, &indexedGlass}) {
    const VAlphaBmpStruct* r = a->GetAlphaBmpStruct();
    for (int y = 0; y < r->h; ++y)
      for (int x = 0; x < r->w; ++x) {
        const int level = pick(33);
        auto* row = static_cast<std::uint8_t*>(r->bits) + std::int64_t(y) * r->pitch;
        if (r->palette) {
          row[x] = std::uint8_t(rng());
        } else {
          // Premultiplied: each channel at most its level's share.
          const WORD v = WORD(((pick(32) * level / 32) << 11) | ((pick(64) * level / 32) << 5) | (pick(32) * level / 32));
          std::memcpy(row + 2 * x, &v, 2);
        }
        a->ChannelLine(y)[x] = BYTE(level);
      }
    if (r->palette)
      for (int i = 0; i < 256; ++i) r->palette[i] = colour();
  }
  VItbmp sprite, tgaSprite, view;
  EXPECT_EQ(sprite.LoadVAlphaBitmap(glass), 0u);
  const std::vector<std::uint8_t> tga = RandomTga(rng, 10, 7);
  EXPECT_EQ(tgaSprite.LoadTGA(tga.data(), tga.size(), pick(2)), 0u);
  EXPECT_EQ(view.Create(sprite, 2, 1, 9, 9), 0u);
  VBox box(5 + pick(30), 3 + pick(20), colour());
  VLine line(pick(60) - 30, pick(40) - 20, colour());
  HFONT hfont = zarns::CreateFontA(-11 - pick(6), 0, 0, 0, zarns::FW_NORMAL, 0, 0, 0, zarns::ANSI_CHARSET, 0, 0, 0,
                                   0, "DejaVu Sans");
  EXPECT_NE(hfont, nullptr);
  Scene scene;
  {
    VFont font(hfont, pick(2), 8);
    EXPECT_TRUE(font.IsCreated());
    VFontString label(&font, "Threads 0123");
    label.SetColor(colour());
    // Pixels the registry does not know: every check of it fails (and is
    // logged, rate-limited), so it is never drawn.
    std::vector<WORD> loose(8 * 8, 0xFFFF);
    VBitmap unregistered(8, 8, loose.data(), 0);

    VBitmap dst(160, 120, 0);
    const VPixel background = colour();
    dst.Clear(background);
    VCanvas canvas(160, 120);
    EXPECT_TRUE(canvas.IsValid());
    canvas.Change();

    struct Use {
      const VObject* object;
      std::vector<DWORD> styles;
    };
    const Use uses[] = {
        {&plain, {0, 1, 2, 3, 16, 17, 18}}, {&indexed, {0, 3}},          {&glass, {0, 3, 8, 16}},
        {&indexedGlass, {0, 3}},            {&sprite, {0, 3, 8, 16, 17}}, {&tgaSprite, {0, 4, 7, 18}},
        {&view, {0, 8}},                    {&box, {0}},                  {&line, {0}},
        {&unregistered, {0}},
    };
    for (const Use& use : uses)
      for (DWORD style : use.styles) {
        const int x = pick(180) - 20, y = pick(140) - 20;
        dst.SetPos(x, y);
        dst.Draw(*use.object, style);
        canvas.SetPos(x, y);
        EXPECT_NE(canvas.Draw(*use.object, style), mNEW);
      }
    const VPixel ink = colour();
    const int tx = pick(100), ty = pick(100);
    dst.SetPos(tx, ty);
    font.Draw(dst, "Quick brown fox", ink, font.BestStyle(), 255);
    canvas.SetPos(tx, ty);
    font.Draw(canvas, "Quick brown fox", ink, font.BestStyle(), 255);
    const int lx = pick(100), ly = pick(100);
    dst.SetPos(lx, ly);
    label.Draw(dst, font.BestStyle());
    canvas.SetPos(lx, ly);
    label.Draw(canvas, font.BestStyle());
    const int fx = pick(120), fy = pick(100);
    dst.SetPos(fx, fy);
    dst.Draw("fixed font", ink);
    canvas.SetPos(fx, fy);
    canvas.Draw("fixed font", ink);
    canvas.Clear(background);  // behind everything recorded
    canvas.Update();

    // The canvas, in turn, onto a second canvas.
    VCanvas outer(160, 120);
    outer.Change();
    outer.ViewPort(0, 0);
    outer.Draw(canvas, 0);
    outer.Update();
    scene.direct = ImageOf(dst);
    scene.framed = ImageOf(VBitmap(outer, 0, 0, outer.GetW(), outer.GetH()));  // the visible area
    WriteDailyLog("scene %u drawn", seed);
  }
  zarns::DeleteObject(hfont);
  return scene;
}

TEST(StressThreads, EveryDrawableOnOwnDestinationsMatchesTheSceneDrawnAlone) {
  zarns::test::LogCapture log;
  constexpr int kThreads = 4, kScenes = 5;
  const int ranges = ZCheckPtrTable::Count();
  const memmgr::Stats start = memmgr::GetStats();

  std::map<unsigned, Scene> alone;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kScenes; ++i) alone[unsigned(100 * t + i)] = DrawScene(unsigned(100 * t + i));

  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread draws its scenes twice, in turn with the others.
      for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kScenes; ++i) {
          const unsigned seed = unsigned(100 * t + i);
          if (!(DrawScene(seed) == alone.at(seed))) ++differing;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(differing.load(), 0);

  EXPECT_EQ(ZCheckPtrTable::Count(), ranges);
  const memmgr::Stats end = memmgr::GetStats();
  EXPECT_EQ(end.allocations - start.allocations, end.frees - start.frees);
  int scenes = 0;
  for (const std::string& m : log.Messages()) {
    if (m.rfind("scene ", 0) == 0) {
      ++scenes;
    } else {
      EXPECT_TRUE(m.rfind("Check Ptr: Ptr[", 0) == 0 || m.rfind("invalid ptr.", 0) == 0) << m;
    }
  }
  EXPECT_EQ(scenes, kThreads * kScenes * 3);
}

}  // namespace
