// Map-picture tests: a started library over an empty store (so the graph
// lock is on), canvases and bitmaps that record what they are given, a bitmap
// that counts its deaths, and a maker of pictures.
#pragma once
// The store header first: its stat record has members that <sys/stat.h> defines as macros.
#include "zarns/dbfs.h"
#include "zarns/mappic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support/temp_dir.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/lifecycle.h"

namespace zarns::test {

// Starts the library over an empty store so that the graph lock is on.
class GraphLockOn {
 public:
  GraphLockOn() : cwd_(dir_.path()) {
    // The store is made in a child process that stays quiet: creating one
    // takes Berkeley DB's own (uninstrumented) locks in an order that
    // ThreadSanitizer reports, which is none of the code under test. Opening
    // it read-only below reports nothing.
    const pid_t pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      dbfs_store store;
      const int made = dbfs_open_store(&store, "client.dbfs", 0, kDbfsCreate);
      dbfs_close(&store);
      _exit(made == 0 ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(zfInitGraph(), 1);
  }
  ~GraphLockOn() {
    zfNotifyGraphShutdown();
    zfShutdownGraph();
  }
  GraphLockOn(const GraphLockOn&) = delete;
  GraphLockOn& operator=(const GraphLockOn&) = delete;
  // A stop without the notice leaves the library as loading it does: flag
  // clear, graph lock off, no store.
  static void StopWithoutNotice() { zfShutdownGraph(); }

 private:
  TempDir dir_;
  ScopedCwd cwd_;
};

// One submission to a canvas or one paint onto a bitmap.
struct PicCall {
  const VObject* object;
  int hotX, hotY;  // the record's hot spot at the call
  int penX, penY;
  DWORD style;
  int mode;  // canvas change mode (-1 for a bitmap)
  bool operator==(const PicCall&) const = default;
};

class RecordingCanvas : public VCanvas {
 public:
  RecordingCanvas() : VCanvas(200, 150) {}
  DWORD Draw(const VObject& obj, DWORD style) override {
    calls.push_back({&obj, obj.GetX(), obj.GetY(), GetX(), GetY(), style, GetChangeMode()});
    return 0;
  }
  std::vector<PicCall> calls;
};

class RecordingBitmap : public VBitmap {
 public:
  RecordingBitmap() : VBitmap(8, 8) {}
  DWORD Draw(const VObject& obj, DWORD style) override {
    calls.push_back({&obj, obj.GetX(), obj.GetY(), GetX(), GetY(), style, -1});
    return 0;
  }
  std::vector<PicCall> calls;
};

// A bitmap that counts its destructions.
struct CountedBitmap : VBitmap {
  explicit CountedBitmap(int* deaths, int w = 4, int h = 4) : VBitmap(w, h), deaths_(deaths) {}
  ~CountedBitmap() override { ++*deaths_; }
  int* deaths_;
};

inline MapPic* NewPic(int group, DWORD first, DWORD second, DWORD kind, VBitmap* bitmap, int x = 0, int y = 0,
                      DWORD style = 0) {
  MapPic* p = new MapPic;
  p->group = group;
  p->key = ZMapKey(first, second);
  p->kind = kind;
  p->bitmap = bitmap;
  p->x = x;
  p->y = y;
  p->style = style;
  return p;
}

inline std::vector<const VObject*> Objects(const std::vector<PicCall>& calls) {
  std::vector<const VObject*> o;
  for (const PicCall& c : calls) o.push_back(c.object);
  return o;
}

}  // namespace zarns::test
