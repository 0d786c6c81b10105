// Map pictures, their group containers and the manager that files and draws
// them under the graph lock, and after the shutdown notice under its own
// table lock alone.
#include "zarns/mappic.h"

#include <iterator>
#include <mutex>
#include <new>

#include "memmgr.h"
#include "zarns/bitmap.h"
#include "zarns/canvas.h"
#include "zarns/dailylog.h"
#include "zarns/lifecycle.h"

namespace {

// Writes the hot spot into the bitmap's record, when it has one.
void SetHotSpot(VBitmap* bitmap, int x, int y) {
  if (VObjStruct* r = bitmap->GetObjStruct()) {
    r->x = x;
    r->y = y;
  }
}

DWORD Resolve(DWORD style, DWORD own) { return style == kOwnPicStyle ? own : style; }

// Destroys a picture or container of the manager (destructor, then MemFree).
template <class T>
void Release(T* object) {
  delete object;
}

// Where the library stands for a manager operation.
enum class Stage {
  kLocked,      // started: the graph lock is held
  kNotified,    // after the shutdown notice, not yet stopped: no graph lock
  kNotStarted,  // before zfInitGraph, or after zfShutdownGraph
};

// The locking frame of every manager operation but TakeMutex. Before the
// shutdown notice it takes the graph lock; a take refused because the notice
// came in between counts as after the notice. zfIsDbfsInit tells a notified
// library from a stopped one (both leave the flag set). An operation that
// goes on then holds the manager's table lock for its work, so an add or
// delete after the notice waits for a draw begun before it.
class OperationFrame {
 public:
  OperationFrame() {
    if (!zfIsGraphShutdown() && zfTakeGraphMutex()) {
      stage_ = Stage::kLocked;
    } else {
      stage_ = zfIsGraphShutdown() && zfIsDbfsInit() ? Stage::kNotified : Stage::kNotStarted;
    }
  }
  ~OperationFrame() {
    if (stage_ == Stage::kLocked) zfReleaseGraphMutex();
  }
  OperationFrame(const OperationFrame&) = delete;
  OperationFrame& operator=(const OperationFrame&) = delete;
  Stage stage() const { return stage_; }

 private:
  Stage stage_;
};

// Marks a manager busy for one operation, under its table lock. A call that
// comes back into the same manager from inside an operation (a canvas's
// Draw, a bitmap's destructor) finds it busy: only the thread that holds the
// table lock can see the mark.
class BusyMark {
 public:
  explicit BusyMark(bool& busy) : busy_(busy), entered_(!busy) { busy_ = true; }
  ~BusyMark() {
    if (entered_) busy_ = false;
  }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  // False for a call from inside another operation of the same manager.
  bool entered() const { return entered_; }

 private:
  bool& busy_;
  bool entered_;
};

}  // namespace

// ---- Picture ----

Picture::Picture() : x(0), y(0), hotX(0), hotY(0), style(0), bitmap(nullptr) {}

Picture& Picture::operator=(const Picture& other) {
  x = other.x;
  y = other.y;
  hotX = other.hotX;
  hotY = other.hotY;
  style = other.style;
  bitmap = other.bitmap;
  return *this;
}

void Picture::Draw(VCanvas* canvas) {
  if (!bitmap || !canvas) return;
  canvas->Change();
  canvas->SetPos(x, y);
  SetHotSpot(bitmap, hotX, hotY);
  canvas->Draw(*bitmap, style);
}

// ---- MapPic ----

MapPic::MapPic()
    : group(0), key(), kind(0), lastBitmap(nullptr), lastX(0), lastY(0), lastHotX(0), lastHotY(0) {}

MapPic::~MapPic() {
  if (kind == kOwned && bitmap) {
    delete bitmap;
    bitmap = nullptr;
  }
}

void* MapPic::operator new(std::size_t size) noexcept { return MemAllocate(size); }
void MapPic::operator delete(void* block) noexcept { MemFree(block); }

void MapPic::Draw(VCanvas* canvas, DWORD drawStyle) {
  if (!canvas) return;
  if (kind == kOwned) {
    canvas->UnChange();
  } else if (kind == kTracked) {
    if (bitmap == lastBitmap && x == lastX && y == lastY && hotX == lastHotX && hotY == lastHotY) {
      canvas->UnChange();
    } else {
      lastBitmap = bitmap;
      lastX = x;
      lastY = y;
      lastHotX = hotX;
      lastHotY = hotY;
      canvas->Change();
    }
  }
  if (!bitmap) return;
  canvas->SetPos(x, y);
  // The canvas copies the record when it records the command, so pictures
  // may share a bitmap with different hot spots.
  SetHotSpot(bitmap, hotX, hotY);
  canvas->Draw(*bitmap, Resolve(drawStyle, style));
}

void MapPic::Draw(VBitmap* dest, int vx, int vy, DWORD drawStyle) {
  if (kind != kOwned || !bitmap || !dest) return;
  // dest's pen stands for world (vx, vy): the picture's top-left lands at the
  // pen plus (x - vx - hotX, y - vy - hotY).
  SetHotSpot(bitmap, hotX - x + vx, hotY - y + vy);
  dest->Draw(*bitmap, Resolve(drawStyle, style));
}

// ---- ZMapPicCont ----

ZMapPicCont::~ZMapPicCont() { Clear(); }

void* ZMapPicCont::operator new(std::size_t size) noexcept { return MemAllocate(size); }
void ZMapPicCont::operator delete(void* block) noexcept { MemFree(block); }

void ZMapPicCont::Clear() {
  for (auto& [key, pic] : pics) Release(pic);
  pics.clear();
}

void ZMapPicCont::Draw(VCanvas* canvas, DWORD style) {
  for (auto& [key, pic] : pics)
    if (pic) pic->Draw(canvas, style);
}

void ZMapPicCont::Draw(VBitmap* dest, int vx, int vy, DWORD style) {
  for (auto& [key, pic] : pics)
    if (pic) pic->Draw(dest, vx, vy, style);
}

int ZMapPicCont::DeleteAllMapPic(DWORD kind) {
  int removed = 0;
  for (auto it = pics.begin(); it != pics.end();) {
    if (it->second && it->second->kind == kind) {
      // Out of the table before its destructor runs, which may call out.
      MapPic* pic = it->second;
      it = pics.erase(it);
      Release(pic);
      removed = 1;
    } else {
      ++it;
    }
  }
  return removed;
}

// ---- ZMapPicMgr ----

ZMapPicMgr::~ZMapPicMgr() { Clear(); }

void ZMapPicMgr::Clear() {
  for (auto& [group, cont] : groups) Release(cont);
  groups.clear();
}

int ZMapPicMgr::AddMapPic(MapPic* pic) {
  if (!pic) return 0;
  OperationFrame frame;
  if (frame.stage() == Stage::kNotStarted) {
    WriteDailyLog("AddMapPic: the library is not started; picture of group %d, key (%u, %u) not filed",
                  pic->group, unsigned(pic->key.first), unsigned(pic->key.second));
    return 0;
  }
  std::lock_guard<std::recursive_mutex> hold(tables_);
  const BusyMark mark(busy_);
  if (!mark.entered()) {
    WriteDailyLog("AddMapPic: called from inside an operation of the same manager; picture of group %d, key (%u, %u) "
                  "not filed",
                  pic->group, unsigned(pic->key.first), unsigned(pic->key.second));
    return 0;
  }
  auto found = groups.find(pic->group);
  try {
    if (found == groups.end()) {
      ZMapPicCont* cont = new ZMapPicCont;
      if (!cont) return 0;
      try {
        found = groups.emplace(pic->group, cont).first;
      } catch (const std::bad_alloc&) {
        Release(cont);
        return 0;
      }
    } else if (!found->second) {
      // A null container in the table: give the group a real one.
      found->second = new ZMapPicCont;
      if (!found->second) return 0;
    }
    if (!found->second->pics.emplace(pic->key, pic).second) {
      // The stored picture stays; the refused one is still the caller's,
      // who may hold on to it, so it is neither filed nor freed.
      WriteDailyLog("AddMapPic: group %d already holds key (%u, %u); picture not filed", pic->group,
                    unsigned(pic->key.first), unsigned(pic->key.second));
      return 0;
    }
  } catch (const std::bad_alloc&) {
    // No room for the entry: a container made for it goes again.
    if (found != groups.end() && found->second && found->second->pics.empty()) {
      Release(found->second);
      groups.erase(found);
    }
    return 0;
  }
  return 1;
}

int ZMapPicMgr::DeleteMapPic(int group, DWORD first, DWORD second, DWORD mode) {
  OperationFrame frame;
  if (frame.stage() == Stage::kNotStarted) {
    WriteDailyLog("DeleteMapPic: the library is not started; key (%u, %u) of group %d, mode %u not deleted",
                  unsigned(first), unsigned(second), group, unsigned(mode));
    return -1;
  }
  std::lock_guard<std::recursive_mutex> hold(tables_);
  const BusyMark mark(busy_);
  if (!mark.entered()) {
    WriteDailyLog("DeleteMapPic: called from inside an operation of the same manager; key (%u, %u) of group %d, "
                  "mode %u not deleted",
                  unsigned(first), unsigned(second), group, unsigned(mode));
    return -1;
  }
  const ZMapKey key(first, second);
  // Removes the key from the group's container; true when a picture went.
  // The picture leaves the table before its destructor runs.
  auto removeFrom = [&key](ZMapPicCont* cont) {
    auto it = cont->GetMapPicIterByPara(key);
    if (it == cont->pics.end()) return false;
    MapPic* pic = it->second;
    cont->pics.erase(it);
    Release(pic);
    return true;
  };
  if (mode == 1) {
    auto g = groups.find(group);
    if (g == groups.end() || !g->second) return 0;
    const bool removed = removeFrom(g->second);
    if (g->second->pics.empty()) {
      Release(g->second);
      groups.erase(g);
    }
    return removed ? 1 : 0;
  }
  for (auto g = groups.begin(); g != groups.end(); ++g) {
    if (!g->second || !removeFrom(g->second)) continue;
    if (g->second->pics.empty()) {
      Release(g->second);
      groups.erase(g);
    }
    return 1;
  }
  return 0;
}

int ZMapPicMgr::DeleteAllMapPic(DWORD kind) {
  OperationFrame frame;
  if (frame.stage() != Stage::kLocked) {
    WriteDailyLog("DeleteAllMapPic: %s; pictures of kind %u not deleted",
                  frame.stage() == Stage::kNotified ? "the library is shutting down" : "the library is not started",
                  unsigned(kind));
    return -1;
  }
  std::lock_guard<std::recursive_mutex> hold(tables_);
  const BusyMark mark(busy_);
  if (!mark.entered()) {
    WriteDailyLog("DeleteAllMapPic: called from inside an operation of the same manager; pictures of kind %u not "
                  "deleted",
                  unsigned(kind));
    return -1;
  }
  int removed = 0;
  for (auto g = groups.begin(); g != groups.end();) {
    // Only containers this call empties go; one that was empty already stays.
    if (g->second && g->second->DeleteAllMapPic(kind)) {
      removed = 1;
      if (g->second->pics.empty()) {
        Release(g->second);
        g = groups.erase(g);
        continue;
      }
    }
    ++g;
  }
  return removed;
}

void ZMapPicMgr::Draw(VCanvas* canvas, DWORD style) {
  OperationFrame frame;
  if (frame.stage() != Stage::kLocked) return;
  std::lock_guard<std::recursive_mutex> hold(tables_);
  const BusyMark mark(busy_);
  if (!mark.entered()) return;
  for (auto g = groups.rbegin(); g != groups.rend(); ++g)
    if (g->second) g->second->Draw(canvas, style);
}

void ZMapPicMgr::Draw(VBitmap* dest, int vx, int vy, DWORD /*style*/) {
  OperationFrame frame;
  if (frame.stage() != Stage::kLocked) return;
  std::lock_guard<std::recursive_mutex> hold(tables_);
  const BusyMark mark(busy_);
  if (!mark.entered()) return;
  for (auto& [group, cont] : groups)
    if (cont) cont->Draw(dest, vx, vy, kOwnPicStyle);
}

int ZMapPicMgr::TakeMutex(int whenShutdown) {
  if (zfIsGraphShutdown()) return whenShutdown;
  return zfTakeGraphMutex();
}

void ZMapPicMgr::ReleaseMutex() { zfReleaseGraphMutex(); }
