// The map-picture manager: the pictures of the current map, kept in numbered
// groups and, inside a group, by a two-word key, and submitted to the frame's
// canvas in a fixed order under the graph lock that the host shares.
//
// Depth: of two pictures that overlap, the one in front is
//                         on a canvas, Draw(VCanvas*)   on a bitmap, Draw(VBitmap*)
//   of two groups         the higher group              the higher group
//   inside one group      the lower key                 the higher key
// Groups compare as signed numbers (group 0 is in front of group -1); keys as
// unsigned numbers, first word, then second: (1, 2) < (1, 5) < (0xFFFFFFFF, 0).
// A canvas paints each block's commands in the reverse of their submission,
// and Draw(VCanvas*) submits the groups from the highest to the lowest and
// each group's keys ascending, so the lowest key of a group is painted last.
// Draw(VBitmap*) paints at once, groups ascending and keys ascending.
// The group and key of a filed picture never change (the tables are ordered
// by them). To move a picture to another depth, delete it and add a new one
// at the new group and key; an owning picture's delete destroys its bitmap,
// so first take the bitmap out of it (set its bitmap to null while holding
// TakeMutex) and give it to the new picture. Before the shutdown notice, doing
// all three under one TakeMutex keeps every Draw from seeing the picture
// twice or not at all.
//
// Ownership: the manager takes over each picture it files, and releases
// pictures and containers with their destructor and MemFree. Their class
// allocation operators use the host allocator, so `new MapPic` (or
// MemAllocate and construction in place) is how a host makes one. An owning
// picture (kind 1) deletes its bitmap; a tracked picture (kind 2) does not, and
// the host keeps its bitmap alive and unchanged until the frame that last drew
// it has been updated. A canvas reads a picture's pixels when it updates, so
// before the notice the host deletes an owning picture only when no frame
// that drew it is still to be updated (a render thread that holds TakeMutex
// from Draw to the canvas's Update ensures that). An owning picture deleted
// after the notice leaves its group at once but keeps its bitmap until the
// manager is destroyed or cleared (or, when there is no memory to keep it
// on the manager's list, is never freed, logged): no lock orders that delete
// against a render thread still updating a frame drawn before the notice. The host
// destroys the manager after the last update of a canvas it drew on.
//
// Life: the manager works only on a started library, from a successful
// zfInitGraph to zfShutdownGraph. Before the start and after the stop Draw
// does nothing, and AddMapPic (0), DeleteMapPic and DeleteAllMapPic (-1)
// refuse with a line in the daily log; the picture handed to a refused
// AddMapPic stays the caller's.
//
// Locking: before the shutdown notice every manager operation runs under the
// graph lock (recursive, so a host that holds it may call in). After
// zfNotifyGraphShutdown, Draw does nothing and DeleteAllMapPic refuses (-1,
// logged), while AddMapPic and DeleteMapPic work without the graph lock, so a
// host thread that keeps it across the shutdown cannot stall them. Each
// manager also guards its tables with a lock of its own, held only while one
// of its operations runs: an add or delete after the notice waits for a Draw
// (or any operation) begun before it to finish, and two such calls from
// different threads do not overlap. It does not cover pictures the host
// touches itself under TakeMutex: after the notice that is the host's to
// order. No order of calls into one or several managers deadlocks: an
// operation calls out of the library (a canvas's Draw, a bitmap's drawing
// routine or destructor) only while it also holds the graph lock, which
// orders every such operation of every manager; after the notice an add or
// delete destroys no bitmap and draws nothing. A call-out must not wait for
// another thread that is calling a manager. A call into a manager from
// inside one of its own operations, from its Clear or from its destructor (a
// canvas's Draw, or the destructor of a bitmap the manager deletes) is
// refused: Draw does nothing, AddMapPic returns 0, the deletes -1, each add
// or delete with a line in the daily log; a call into another manager works
// as any call does. The destructors and Clear take no lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "zarns/export.h"
#include "zarns/win32_types.h"

ZARNS_API_BEGIN

class VBitmap;
class VCanvas;

// The key of a picture inside its group, ordered by first, then second, as
// unsigned numbers.
struct ZARNS_API ZMapKey {
  DWORD first = 0;
  DWORD second = 0;

  ZMapKey() = default;
  constexpr ZMapKey(DWORD f, DWORD s) : first(f), second(s) {}
  bool operator<(const ZMapKey& o) const { return first != o.first ? first < o.first : second < o.second; }
  bool operator==(const ZMapKey& o) const = default;
};

// A style argument that stands for the picture's own style.
constexpr DWORD kOwnPicStyle = 0xFFFFFFFFu;

// A bitmap placed at a world position. Never owns its bitmap.
class ZARNS_API Picture {
 public:
  // Every field zero: position (0, 0), hot spot (0, 0), style 0, no bitmap.
  Picture();
  ~Picture() {}
  Picture(const Picture&) = default;
  Picture& operator=(const Picture& other);

  // With both present: the canvas in Change mode, the pen at (x, y), the hot
  // spot written into the bitmap's record, then canvas->Draw(*bitmap, style).
  void Draw(VCanvas* canvas);

  std::int32_t x, y;        // world position of the hot spot
  std::int32_t hotX, hotY;  // written into the bitmap's record before each draw
  DWORD style;
  VBitmap* bitmap;
};

class ZARNS_API MapPic : public Picture {
 public:
  enum Kind : DWORD { kOwned = 1, kTracked = 2 };

  // Picture() (all zero, no bitmap), then group 0, key (0, 0), kind 0 and the
  // last-drawn fields zero (lastBitmap null). Kind 0 is neither owning nor
  // tracked: it deletes no bitmap, leaves the canvas's change mode alone and
  // is not painted onto a bitmap, so set kind before filing the picture.
  MapPic();
  // An owning picture deletes its bitmap.
  ~MapPic();
  // Not copyable: an owning picture's bitmap has one owner.
  MapPic(const MapPic&) = delete;
  MapPic& operator=(const MapPic&) = delete;

  static void* operator new(std::size_t size) noexcept;
  static void* operator new(std::size_t, void* place) noexcept { return place; }
  static void operator delete(void* block) noexcept;
  static void operator delete(void*, void*) noexcept {}

  // Sets the canvas's change mode (owning: UnChange; tracked: Change when the
  // bitmap, position or hot spot differ from its last draw, which it then
  // records, else UnChange; other kinds: left alone), then, with a bitmap,
  // the pen, the hot spot and the canvas's Draw. kOwnPicStyle draws in the
  // picture's own style. Nothing with a null canvas.
  void Draw(VCanvas* canvas, DWORD style);
  // Owning pictures only: paints the bitmap onto dest at once, dest's pen
  // standing for the world point (vx, vy).
  void Draw(VBitmap* dest, int vx, int vy, DWORD style);

  std::int32_t group;
  ZMapKey key;
  DWORD kind;
  VBitmap* lastBitmap;
  std::int32_t lastX, lastY, lastHotX, lastHotY;
};

// The pictures of one group, by key; owns them.
class ZARNS_API ZMapPicCont {
 public:
  using PicMap = std::map<ZMapKey, MapPic*>;

  ZMapPicCont() = default;
  // Destroys and frees every picture held.
  ~ZMapPicCont();
  ZMapPicCont(const ZMapPicCont&) = delete;
  ZMapPicCont& operator=(const ZMapPicCont&) = delete;

  static void* operator new(std::size_t size) noexcept;
  static void* operator new(std::size_t, void* place) noexcept { return place; }
  static void operator delete(void* block) noexcept;
  static void operator delete(void*, void*) noexcept {}

  // MapPic::Draw on every picture, keys ascending; null entries skipped.
  void Draw(VCanvas* canvas, DWORD style);
  void Draw(VBitmap* dest, int vx, int vy, DWORD style);
  // Destroys and frees every picture of that kind (null entries stay); 1 when
  // at least one was removed.
  int DeleteAllMapPic(DWORD kind);
  // The entry with that key, or the end iterator.
  PicMap::iterator GetMapPicIterByPara(const ZMapKey& key) { return pics.find(key); }
  // Destroys and frees every picture and empties the map.
  void Clear();

  PicMap pics;
};

// The groups, by signed number; owns the containers.
class ZARNS_API ZMapPicMgr {
 public:
  using GroupMap = std::map<std::int32_t, ZMapPicCont*>;

  ZMapPicMgr() = default;
  ~ZMapPicMgr();
  ZMapPicMgr(const ZMapPicMgr&) = delete;
  ZMapPicMgr& operator=(const ZMapPicMgr&) = delete;

  // Files pic under its group and key and takes it over: 1. 0 when it is not
  // filed, and then it stays the caller's: a null picture, a key its group
  // already holds (the stored picture stays; logged), no memory for a new
  // group, or a library that is not started (logged).
  int AddMapPic(MapPic* pic);
  // Destroys the picture with key (first, second): in group when mode is 1
  // (an empty container of that group goes too, found or not), else in the
  // lowest-numbered group holding the key. After the notice an owning
  // picture leaves its group but keeps its bitmap until Clear (see
  // Ownership). 1 when a picture was removed, 0 when none held the key, -1
  // when refused because the library is not started (logged). Callers that
  // ignore the result lose nothing: a refusal is always in the log.
  int DeleteMapPic(int group, DWORD first, DWORD second, DWORD mode);
  // Destroys every picture of the kind; groups this empties go too. 1 when a
  // picture was destroyed, 0 when none was of that kind, -1 when refused
  // after the shutdown notice or on a library that is not started (logged).
  int DeleteAllMapPic(DWORD kind);
  // Submits every picture to the canvas: groups high to low, keys ascending.
  void Draw(VCanvas* canvas, DWORD style);
  // Paints the owning pictures onto dest at once, groups and keys ascending,
  // each in its own style (the style argument is not used).
  void Draw(VBitmap* dest, int vx, int vy, DWORD style);
  // For the host: whenShutdown without locking after zfNotifyGraphShutdown,
  // else zfTakeGraphMutex(). Release only after a take that returned 1 from
  // the lock; stray releases are ignored.
  int TakeMutex(int whenShutdown);
  void ReleaseMutex();
  // Destroys every container and picture, those kept after a delete that
  // came after the notice included; takes no lock. Called from inside an
  // operation of this manager it does nothing.
  void Clear();

  const GroupMap& Groups() const { return groups; }

 protected:
  GroupMap groups;

 private:
  // Held by every operation while it reads or changes the tables (see
  // Locking above); recursive like the graph lock, so that a call back into
  // the manager from inside one of its operations reaches busy_ and is
  // refused instead of stalling.
  std::recursive_mutex tables_;
  bool busy_ = false;  // an operation or Clear is under way (guarded by tables_)
  // Owning pictures deleted after the notice, freed by Clear (guarded by
  // tables_): a list of the manager's own nodes.
  struct Parked;
  Parked* parked_ = nullptr;
};

ZARNS_API_END
