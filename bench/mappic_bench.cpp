// A map-picture frame: 500 pictures (owning bitmaps and alpha bitmaps, and
// tracked pictures sharing a few bitmaps, some moving every frame) submitted
// to an 800 x 600 canvas by the manager, against the host drawing the same
// pictures directly in the same order and change modes. Submission alone, and
// the whole frame with the replay of dirty blocks.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zarns/alphabitmap.h"
#include "zarns/canvas.h"
#include "zarns/dbfs.h"
#include "zarns/lifecycle.h"
#include "zarns/mappic.h"

namespace {

constexpr int kPictures = 500;

// The graph lock is on only after zfInitGraph, which needs a store: an empty
// one in a temporary folder.
bool StartLibrary() {
  static bool started = [] {
    char tmpl[] = "/tmp/zarns-bench-XXXXXX";
    const std::filesystem::path back = std::filesystem::current_path();
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) return false;
    dbfs_store store;
    bool ok = dbfs_open_store(&store, "client.dbfs", 0, kDbfsCreate) == 0;
    dbfs_close(&store);
    ok = ok && zfInitGraph() == 1;
    std::error_code ec;
    std::filesystem::current_path(back, ec);  // the other benchmarks keep their folder
    static std::string folder = tmpl;
    std::atexit([] {
      // The stores resolve their region files against the working directory.
      if (chdir(folder.c_str()) != 0) return;
      zfNotifyGraphShutdown();
      zfShutdownGraph();
      std::error_code ignored;
      std::filesystem::current_path("/", ignored);
      std::filesystem::remove_all(folder, ignored);
    });
    return ok;
  }();
  return started;
}

struct Scene {
  ZMapPicMgr mgr;
  std::vector<MapPic*> order;  // submission order of the manager
  std::vector<VBitmap*> shared;

  Scene() {
    std::mt19937 rng(7);
    for (int i = 0; i < 6; ++i) {
      auto* b = new VAlphaBitmap(32, 48);
      for (int r = 0; r < 48; ++r)
        for (int c = 0; c < 32; ++c) {
          (*b)[r][c] = VPixel::FromRaw(WORD(rng()));
          b->ChannelLine(r)[c] = BYTE(rng() % 33);
        }
      shared.push_back(b);
    }
    for (int i = 0; i < kPictures; ++i) {
      auto* p = new MapPic;
      p->group = int(rng() % 4);
      p->key = ZMapKey(DWORD(rng()), DWORD(i));
      p->x = int(rng() % 1600);
      p->y = int(rng() % 1200);
      if (i % 5 == 0) {
        p->kind = MapPic::kTracked;
        p->bitmap = shared[i % shared.size()];
        p->hotX = 16, p->hotY = 44;
      } else {
        const int w = 16 + int(rng() % 80), h = 16 + int(rng() % 64);
        auto* b = new VBitmap(w, h);
        for (int r = 0; r < h; ++r)
          for (int c = 0; c < w; ++c) (*b)[r][c] = VPixel::FromRaw(WORD(rng()));
        p->kind = MapPic::kOwned;
        p->bitmap = b;
        p->style = i % 2 ? 0 : 3;
      }
      mgr.AddMapPic(p);
    }
    for (auto g = mgr.Groups().rbegin(); g != mgr.Groups().rend(); ++g)
      for (auto& [key, pic] : g->second->pics) order.push_back(pic);
  }
  ~Scene() {
    mgr.Clear();
    for (VBitmap* b : shared) delete b;
  }

  // Every tenth tracked picture walks.
  void Animate(int frame) {
    for (std::size_t i = 0; i < order.size(); i += 50)
      if (order[i]->kind == MapPic::kTracked) order[i]->x = 400 + frame % 200;
  }

  // What the manager does, written by the host.
  void DrawDirect(VCanvas& c) {
    for (MapPic* p : order) {
      if (p->kind == MapPic::kOwned) {
        c.UnChange();
      } else if (p->bitmap != p->lastBitmap || p->x != p->lastX || p->y != p->lastY || p->hotX != p->lastHotX ||
                 p->hotY != p->lastHotY) {
        p->lastBitmap = p->bitmap, p->lastX = p->x, p->lastY = p->y, p->lastHotX = p->hotX,
        p->lastHotY = p->hotY;
        c.Change();
      } else {
        c.UnChange();
      }
      c.SetPos(p->x, p->y);
      p->bitmap->SetPos(p->hotX, p->hotY);
      c.Draw(*p->bitmap, p->style);
    }
  }
};

void BM_MapPicFrame(benchmark::State& state) {
  const bool viaManager = state.range(0) != 0, fullFrame = state.range(1) != 0;
  if (!StartLibrary()) {
    state.SkipWithError("the library could not be started");
    return;
  }
  static Scene scene;
  VCanvas canvas(800, 600);
  int frame = 0;
  for (auto _ : state) {
    canvas.MoveTo(300, 250);
    scene.Animate(frame++);
    if (viaManager) {
      scene.mgr.Draw(&canvas, kOwnPicStyle);
    } else {
      scene.DrawDirect(canvas);
    }
    canvas.UnChange();
    canvas.Clear(VPixel::FromRaw(0x2104));
    if (fullFrame) canvas.Update();
    canvas.NextFrame();
  }
  state.SetItemsProcessed(state.iterations() * kPictures);
}
BENCHMARK(BM_MapPicFrame)
    ->ArgNames({"manager", "full"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
