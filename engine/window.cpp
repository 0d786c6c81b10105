// The window shell: window objects over the windowing layer, message-map
// routing, the main loop and the window device-context cache.
#include "zarns/window.h"

#include <cstring>

#include "engine/library.h"
#include "engine/window_internal.h"
#include "memmgr/memmgr.h"
#include "zarns/memory.h"

namespace {

// The child array grows by 32 pointers each time it is full.
constexpr int kChildGrowth = 32;
constexpr int kDcCacheGrowth = 2;
// Size of the one shared buffer that GetText fills. Every call overwrites it, and longer window
// text is cut to 255 characters plus the terminator.
constexpr int kTextBufferSize = 256;

// Set only by the first Init that finds it null. ResetWindowShellForTest clears it again.
constinit HINSTANCE g_instance = nullptr;
constinit char g_text[kTextBufferSize] = {};

// Handles are compared as unsigned integers, so the cache stays sorted by their numeric value.
std::uintptr_t Order(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }

// Index of the first pair whose handle is not below hwnd.
int LowerBound(const zarns::DcCacheTable& t, HWND hwnd) {
  // Binary search over [0, count). With handles 10, 20, 30 it gives 1 for 20, 2 for 25 and 3 (the
  // count) for 40. An empty table gives 0.
  int lo = 0, hi = t.count;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (Order(t.pairs[mid].hwnd) < Order(hwnd)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

}  // namespace

namespace zarns {

HDC DcCacheFind(HWND hwnd) {
  DcCacheTable& t = LibraryDcCache();
  int i = LowerBound(t, hwnd);
  // A hit needs the exact handle at the lower bound. Otherwise the handle would sit there but is
  // absent.
  return i < t.count && t.pairs[i].hwnd == hwnd ? t.pairs[i].dc : nullptr;
}

bool DcCacheSet(HWND hwnd, HDC dc) {
  DcCacheTable& t = LibraryDcCache();
  int i = LowerBound(t, hwnd);
  // A handle already present only has its context replaced, so the table never holds a handle
  // twice. The replaced context is not released here.
  if (i < t.count && t.pairs[i].hwnd == hwnd) {
    t.pairs[i].dc = dc;
    return true;
  }
  // Capacity goes 0, 2, 4, 6 as the cache fills.
  if (t.count == t.capacity) {
    int capacity = t.capacity + kDcCacheGrowth;
    auto* grown = static_cast<DcPair*>(MemAllocate(sizeof(DcPair) * size_t(capacity)));
    if (!grown) return false;  // the context is handed out uncached
    if (t.count) std::memcpy(grown, t.pairs, sizeof(DcPair) * size_t(t.count));
    MemFree(t.pairs);
    t.pairs = grown;
    t.capacity = capacity;
  }
  // Shifts the tail up one slot to open a gap at i, which keeps the order. With count 3 and i 1,
  // two pairs move.
  std::memmove(t.pairs + i + 1, t.pairs + i, sizeof(DcPair) * size_t(t.count - i));
  t.pairs[i] = DcPair{hwnd, dc};
  ++t.count;
  return true;
}

void DcCacheRemove(HWND hwnd) {
  DcCacheTable& t = LibraryDcCache();
  int i = LowerBound(t, hwnd);
  // Removing a handle that is absent changes nothing.
  if (i >= t.count || t.pairs[i].hwnd != hwnd) return;
  // Closes the gap by moving the count - i - 1 pairs after i. The array is never shrunk.
  std::memmove(t.pairs + i, t.pairs + i + 1, sizeof(DcPair) * size_t(t.count - i - 1));
  --t.count;
}

void ResetWindowShellForTest() {
  g_instance = nullptr;
  // The cache as load leaves it.
  MemFree(LibraryDcCache().pairs);
  NewDcCacheArray();
}

}  // namespace zarns

// --- VWindow ----------------------------------------------------------------

void* VWindow::operator new(std::size_t size) noexcept { return VNew(size); }
void VWindow::operator delete(void* block) noexcept { VDelete(block); }

VWindow::VWindow()
    : childCapacity(0), childCount(0), children(nullptr), handle(nullptr), parent_(nullptr) {}

// Unlinks from the parent first, so the parent's array no longer points at this object.
VWindow::~VWindow() {
  if (parent_) parent_->RemoveChild(this);
  // The child objects are this object's whatever became of its window (a
  // failed second Create leaves none): they go first in every case.
  // Detach the array first, so that removals made while the children die find nothing.
  VWindow** kids = children;
  int count = childCount;
  int capacity = childCapacity;
  children = nullptr;
  childCount = childCapacity = 0;
  // Each child is unlinked before it is deleted, so its own destructor does not call RemoveChild
  // on this object.
  for (int i = 0; i < count; ++i) {
    if (!kids[i]) continue;
    kids[i]->parent_ = nullptr;
    delete kids[i];
  }
  if (capacity > 0) VDelete(kids);
  if (!handle) return;
  // The cached context goes back to the system before its window dies.
  HDC dc = zarns::DcCacheFind(handle);
  zarns::DcCacheRemove(handle);
  if (dc) ::ReleaseDC(handle, dc);
  ::DestroyWindow(handle);
  handle = nullptr;
}

const VMessageFunc* VWindow::GetMessageEntries() const { return messageEntries; }

void VWindow::Init(HINSTANCE instance) {
  // Only the first call stores the instance and registers the class.
  if (g_instance) return;
  g_instance = instance;
  WNDCLASSA wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &VWindow::WndProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconA(instance, "QV_ICON");
  // A system colour index plus one, as the Win32 background brush convention takes it.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(std::uintptr_t(COLOR_MENU + 1));
  wc.lpszClassName = "DEMOWINDOW";
  RegisterClassA(&wc);  // a second registration fails harmlessly
}

bool VWindow::Adopt(HWND made) {
  // A window this object no longer names must not route to it any more.
  if (handle && handle != made) SetWindowLongPtrA(handle, GWLP_USERDATA, 0);
  handle = made;
  // A failed creation leaves the object with no handle.
  if (!made) return false;
  SetWindowLongPtrA(made, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return true;
}

bool VWindow::Create(const char* name, DWORD style, int w, int h, int x, int y, HWND parent) {
  return Adopt(CreateWindowExA(0, "DEMOWINDOW", name, style, x, y, w, h, parent, nullptr,
                               g_instance, nullptr));
}

bool VWindow::CreateEx(DWORD exStyle, const char* name, DWORD style, int w, int h, int x, int y,
                       HWND parent) {
  return Adopt(CreateWindowExA(exStyle, "QVWINDOW", name, style, x, y, w, h, parent, nullptr,
                               g_instance, nullptr));
}

VWindow* VWindow::CreateChild(const char* className, const char* name, DWORD style, int x, int y,
                              int w, int h, std::uintptr_t id) {
  // WS_CHILD and WS_VISIBLE are always added, and id is passed in the menu slot, where a child
  // window takes it as its control id.
  HWND made = CreateWindowExA(0, className, name, style | WS_CHILD | WS_VISIBLE, x, y, w, h, handle,
                              reinterpret_cast<HMENU>(id), g_instance, nullptr);
  if (!made) return nullptr;
  // VWindow's operator new is noexcept and returns null when memory runs out.
  VWindow* child = new VWindow;
  if (!child) {
    DestroyWindow(made);
    return nullptr;
  }
  if (childCount == childCapacity) {
    int capacity = childCapacity + kChildGrowth;
    auto** grown = static_cast<VWindow**>(VNew(sizeof(VWindow*) * size_t(capacity)));
    if (!grown) {
      DestroyWindow(made);
      delete child;
      return nullptr;
    }
    if (childCount) std::memcpy(grown, children, sizeof(VWindow*) * size_t(childCount));
    if (childCapacity > 0) VDelete(children);
    children = grown;
    childCapacity = capacity;
  }
  // The handle is bound only after every failure path is past, so a window destroyed there never
  // routes to the child.
  child->Adopt(made);
  child->parent_ = this;
  children[childCount++] = child;
  return child;
}

// Linear search that removes the first match only and keeps the order of the rest.
void VWindow::RemoveChild(VWindow* child) {
  for (int i = 0; i < childCount; ++i) {
    if (children[i] != child) continue;
    std::memmove(children + i, children + i + 1, sizeof(VWindow*) * size_t(childCount - i - 1));
    --childCount;
    return;
  }
}

const char* VWindow::GetText() {
  GetWindowTextA(handle, g_text, kTextBufferSize);
  return g_text;
}

void VWindow::SetText(const char* text) { SetWindowTextA(handle, text); }
int VWindow::Show(int cmd) const { return ShowWindow(handle, cmd); }
int VWindow::Update() const { return UpdateWindow(handle); }

HDC VWindow::GetDC() const {
  // A cached context is handed out only while its window still exists.
  if (HDC cached = zarns::DcCacheFind(handle)) {
    if (IsWindow(handle)) return cached;
    zarns::DcCacheRemove(handle);  // the context died with its window
  }
  HDC dc = ::GetDC(handle);
  // If caching fails, the context is still returned, uncached.
  if (dc) zarns::DcCacheSet(handle, dc);
  return dc;
}

void VWindow::ReleaseDC(HDC dc) const {
  // The pair is removed whether or not dc is the context that was cached.
  zarns::DcCacheRemove(handle);
  ::ReleaseDC(handle, dc);
}

LRESULT VWindow::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A window the system destroys (closed by the user) takes its contexts along.
  if (msg == WM_NCDESTROY) zarns::DcCacheRemove(hwnd);
  auto* self = reinterpret_cast<VWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (self) {
    // Each table's first entry holds the base table, and its entries run from map + 1 to a null
    // handler. The derived table is searched before its bases.
    for (const VMessageFunc* map = self->GetMessageEntries(); map; map = map[0].base) {
      for (const VMessageFunc* e = map + 1; e->handler; ++e) {
        if (e->message != msg) continue;
        // A handler returning -1 ends routing and skips DefWindowProcA. Any other result moves on
        // to the base tables, so one message may reach a handler at each level.
        if ((self->*(e->handler))(wParam, lParam) == -1) return 0;
        break;
      }
    }
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// --- VApplication -----------------------------------------------------------

VApplication::VApplication(HINSTANCE instance) { VWindow::Init(instance); }

const VMessageFunc* VApplication::GetMessageEntries() const { return messageEntries; }

bool VApplication::CreateMainWindow() {
  return Create("Quenvale", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr);
}

void VApplication::Excute() {
  AfterCreate();
  Show(SW_SHOWDEFAULT);
  Update();
  MSG msg;
  for (;;) {
    // When the queue is empty Idle runs, so Idle must return for messages to be handled.
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      Idle();
      continue;
    }
    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    // Zero means WM_QUIT, which ends the loop.
    if (got == 0) return;
    if (got == -1) continue;  // nothing was fetched: nothing to dispatch
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

void VApplication::Quit() {
  BeforeExit();
  PostQuitMessage(0);
}

// Returning 0 rather than -1 lets WM_DESTROY also go on to the base tables and DefWindowProcA.
int VApplication::OnDestroy(WPARAM, LPARAM) {
  BeforeExit();
  PostQuitMessage(0);
  return 0;
}
