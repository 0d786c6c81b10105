// Map pictures, their group containers and the manager that files and draws
// them under the graph lock, and after the shutdown notice under its own
// table lock alone, keeping the bitmaps of owning pictures deleted then.
#include "zarns/mappic.h"

#include <atomic>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>

#include "media/mappic_seam.h"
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

// What an operation does after the shutdown notice.
enum class AfterNotice { kWorks, kRefused };

std::atomic<zarns::mappic::LockObserver*> g_lockObserver{nullptr};

// Marks a manager busy for one operation, under its table lock (or in Clear,
// which no other thread runs beside). A call that comes back into the same
// manager from inside an operation (a canvas's Draw, a bitmap's destructor)
// finds it busy: only the thread that holds the table lock can see the mark.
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

// One manager operation (every one but TakeMutex, ReleaseMutex and Clear),
// from its start to its end, and why it is refused if it is:
// - before the shutdown notice it takes the graph lock; a take refused
//   because the notice came in between counts as after the notice.
//   zfIsDbfsInit tells a notified library from a stopped one (both leave the
//   flag set);
// - an operation that goes on then holds the manager's table lock for its
//   work, so an add or delete after the notice waits for a draw begun before
//   it, and marks the manager busy, which refuses calls back in.
// The locks are left in the reverse order.
class ManagerOperation {
 public:
  ManagerOperation(std::recursive_mutex& tables, bool& busy, AfterNotice afterNotice) {
    if (!zfIsGraphShutdown() && zfTakeGraphMutex()) {
      stage_ = Stage::kLocked;
    } else {
      stage_ = zfIsGraphShutdown() && zfIsDbfsInit() ? Stage::kNotified : Stage::kNotStarted;
    }
    if (stage_ == Stage::kNotStarted) {
      refusal_ = "the library is not started";
      return;
    }
    if (stage_ == Stage::kNotified && afterNotice == AfterNotice::kRefused) {
      refusal_ = "the library is shutting down";
      return;
    }
    observer_ = g_lockObserver.load(std::memory_order_acquire);
    tables_ = std::unique_lock<std::recursive_mutex>(tables, std::try_to_lock);
    if (!tables_.owns_lock()) {
      if (observer_) observer_->Waiting();
      tables_.lock();
    }
    mark_.emplace(busy);
    if (observer_) observer_->Entered();
    if (!mark_->entered()) refusal_ = "called from inside an operation of the same manager";
  }
  ~ManagerOperation() {
    if (observer_) observer_->Leaving();
    mark_.reset();
    if (tables_.owns_lock()) tables_.unlock();
    if (stage_ == Stage::kLocked) zfReleaseGraphMutex();
  }
  ManagerOperation(const ManagerOperation&) = delete;
  ManagerOperation& operator=(const ManagerOperation&) = delete;

  // Null when the operation goes on, else why it does not, for the log.
  const char* refusal() const { return refusal_; }
  // True when it goes on after the shutdown notice, without the graph lock.
  bool notified() const { return stage_ == Stage::kNotified; }

 private:
  Stage stage_;
  const char* refusal_ = nullptr;
  zarns::mappic::LockObserver* observer_ = nullptr;
  std::unique_lock<std::recursive_mutex> tables_;
  std::optional<BusyMark> mark_;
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

// One owning picture kept after a delete that came after the notice; a
// block of the host allocator.
struct ZMapPicMgr::Parked {
  MapPic* pic;
  Parked* next;
};

namespace zarns::mappic {
void SetLockObserverForTest(LockObserver* observer) { g_lockObserver.store(observer, std::memory_order_release); }
}  // namespace zarns::mappic

ZMapPicMgr::~ZMapPicMgr() { Clear(); }

void ZMapPicMgr::Clear() {
  // Calls back in from the destructors run here are refused like calls from
  // inside an operation: the walk below must not change under them.
  const BusyMark mark(busy_);
  if (!mark.entered()) return;
  for (auto& [group, cont] : groups) Release(cont);
  groups.clear();
  while (Parked* node = parked_) {
    parked_ = node->next;
    Release(node->pic);
    MemFree(node);
  }
}

int ZMapPicMgr::AddMapPic(MapPic* pic) {
  if (!pic) return 0;
  const ManagerOperation op(tables_, busy_, AfterNotice::kWorks);
  if (op.refusal()) {
    WriteDailyLog("AddMapPic: %s; picture of group %d, key (%u, %u) not filed", op.refusal(), pic->group,
                  unsigned(pic->key.first), unsigned(pic->key.second));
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
  const ManagerOperation op(tables_, busy_, AfterNotice::kWorks);
  if (op.refusal()) {
    WriteDailyLog("DeleteMapPic: %s; key (%u, %u) of group %d, mode %u not deleted", op.refusal(), unsigned(first),
                  unsigned(second), group, unsigned(mode));
    return -1;
  }
  const ZMapKey key(first, second);
  // Removes the key from the group's container; true when a picture went.
  // The picture leaves the table before its destructor runs. After the
  // notice no lock orders this delete against a render thread still
  // updating a frame drawn before it, so an owning picture's bitmap is kept
  // until Clear; no destructor of the host's runs under the table lock alone.
  auto removeFrom = [this, &key, &op](ZMapPicCont* cont) {
    auto it = cont->GetMapPicIterByPara(key);
    if (it == cont->pics.end()) return false;
    MapPic* pic = it->second;
    const bool keep = pic && op.notified() && pic->kind == MapPic::kOwned && pic->bitmap;
    void* node = keep ? MemAllocate(sizeof(Parked)) : nullptr;
    cont->pics.erase(it);
    if (node) {
      parked_ = new (node) Parked{pic, parked_};
    } else if (keep) {
      // No memory to keep it for Clear: a replay may still read its pixels,
      // so it is never freed rather than freed too early.
      WriteDailyLog("DeleteMapPic: no memory to keep the picture of group %d, key (%u, %u) until Clear; "
                    "it is left unfreed",
                    pic->group, unsigned(key.first), unsigned(key.second));
    } else {
      Release(pic);
    }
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
  const ManagerOperation op(tables_, busy_, AfterNotice::kRefused);
  if (op.refusal()) {
    WriteDailyLog("DeleteAllMapPic: %s; pictures of kind %u not deleted", op.refusal(), unsigned(kind));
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
  const ManagerOperation op(tables_, busy_, AfterNotice::kRefused);
  if (op.refusal()) return;
  for (auto g = groups.rbegin(); g != groups.rend(); ++g)
    if (g->second) g->second->Draw(canvas, style);
}

void ZMapPicMgr::Draw(VBitmap* dest, int vx, int vy, DWORD /*style*/) {
  const ManagerOperation op(tables_, busy_, AfterNotice::kRefused);
  if (op.refusal()) return;
  for (auto& [group, cont] : groups)
    if (cont) cont->Draw(dest, vx, vy, kOwnPicStyle);
}

int ZMapPicMgr::TakeMutex(int whenShutdown) {
  if (zfIsGraphShutdown()) return whenShutdown;
  return zfTakeGraphMutex();
}

void ZMapPicMgr::ReleaseMutex() { zfReleaseGraphMutex(); }
