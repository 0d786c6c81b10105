// The windowing layer: classes, windows, the message queue, painting state,
// focus, key state and the clipboard, kept in this process. A display backend
// (SDL2) mirrors top-level windows on screen; without one everything works the
// same, headless.
#include "platform/user.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/gdi.h"

namespace zarns::user {
namespace {

// The screen size reported by ScreenSize, and so by GetSystemMetrics and default window sizes,
// while no display backend is open.
constexpr int kHeadlessScreenW = 1024;
constexpr int kHeadlessScreenH = 768;
// The height a captioned window loses from its outer height to its client area; there is no
// border, so client width equals outer width.
constexpr int kCaptionHeight = 23;
// A window keeps client pixels for at most this many columns and rows (its
// top-left part): a size far beyond any screen must not ask for gigabytes.
constexpr int kMaxPixelSide = 16384;
// Handles are handed out from here in steps of 0x10 and never reused; CreateWindowExA turns
// (handle - kFirstHandle) / kHandleStep back into a creation index for cascading.
constexpr std::uintptr_t kFirstHandle = 0x10010;
constexpr std::uintptr_t kHandleStep = 0x10;

// CreateWindowExA copies the name, window procedure and background brush into each new window.
struct WindowClass {
  std::string name;
  UINT style;
  WNDPROC proc;
  HINSTANCE instance;
  HICON icon;
  HBRUSH brush;
};

// One window's state, stored by value in State::windows; parent and children are handles, so a
// destroyed relative is simply not found.
struct Window {
  std::uintptr_t handle = 0;
  std::string className;
  WNDPROC proc = nullptr;
  HBRUSH brush = nullptr;
  HWND parent = nullptr;
  std::vector<HWND> children;
  DWORD style = 0;
  DWORD exStyle = 0;
  LONG_PTR userData = 0;
  LONG_PTR id = 0;
  HINSTANCE instance = nullptr;
  std::string text;
  // Position relative to the parent's client area (the screen for top-level
  // windows) and the outer size.
  int x = 0, y = 0, w = 0, h = 0;
  // visible mirrors WS_VISIBLE in style, and ShowWindow keeps both in step.
  bool visible = false;
  // Set on entry to DestroyTree, so a DestroyWindow from inside WM_DESTROY or WM_NCDESTROY does
  // not start a second teardown.
  bool destroying = false;
  bool updatePending = false;
  bool erasePending = false;
  // The bounding box, in client coordinates, of every invalidation since the last BeginPaint or
  // full ValidateRect; it is meaningful only while updatePending is set.
  RECT update{};
  // Client pixels as 32-bit words, pixelW x pixelH with a row stride of pixelW. EnsurePixels keeps
  // them matched to the client size, capped at kMaxPixelSide.
  std::vector<std::uint32_t> pixels;
  int pixelW = 0, pixelH = 0;
  // True once the display backend holds a native window for this one; only top-level windows get
  // one.
  bool native = false;
  // changed asks FlushDisplay to present the window; presentedAt is the tick of the last present,
  // used to throttle windows with DCs out.
  bool changed = false;
  DWORD presentedAt = 0;
  std::vector<HDC> dcs;  // device contexts handed out and not yet released
};

// Everything except the queue; no lock guards it.
struct State {
  std::vector<WindowClass> classes;
  std::map<std::uintptr_t, Window> windows;  // ordered by handle: creation order
  std::uintptr_t nextHandle = kFirstHandle;
  HWND focus = nullptr;
  HWND active = nullptr;
  // Key state indexed by virtual key, where bit 0x80 means down; PostInput updates it when input
  // is posted.
  BYTE keys[256] = {};
  bool capsToggled = false;
  // Clipboard.
  bool clipboardOpen = false;
  HWND clipboardOwner = nullptr;
  std::map<UINT, HANDLE> clipboard;
  // Per-format release functions for clipboard data, for formats below 16 only; data of other
  // formats is never released by this layer.
  ClipboardDeleter deleters[16] = {};
  // With dcCreate set, GetDC asks the hook for window DCs, and this layer neither rebinds their
  // surfaces on resize nor deletes them; a DC is released only through dcRelease.
  WindowDcCreate dcCreate = nullptr;
  WindowDcRelease dcRelease = nullptr;
  // The backing pixels of the DC made by CreateScreenDC, rebuilt on every call.
  std::vector<std::uint32_t> screen;  // pixels of screen snapshots
  DisplayBackend* backend = nullptr;
  Calls calls{};
};

// The queue is the one part other threads may touch (PostMessageA, PostQuitMessage).
struct Queue {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<MSG> posted;
  // Handles that may still receive posts: each is added before its window's first message and
  // removed when the window is destroyed.
  std::unordered_set<std::uintptr_t> live;
  // WM_QUIT is kept as a flag beside the deque rather than queued, so NextMessage yields it only
  // after every matching posted message.
  bool quitPending = false;
  int quitCode = 0;
};

// Built in place and never destroyed: static destructors may still touch windows.
State& S() {
  // Placement new into static storage: the State is built on the first call, and its destructor
  // never runs at exit.
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* state = [] {
    State* s = ::new (storage) State;
    // The clipboard owns the bitmaps placed on it.
    s->deleters[CF_BITMAP] = [](HANDLE h) { DeleteObject(h); };
    return s;
  }();
  return *state;
}
Queue& Q() {
  alignas(Queue) static unsigned char storage[sizeof(Queue)];
  static Queue* queue = ::new (storage) Queue;
  return *queue;
}

std::uintptr_t Key(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }
HWND ToHwnd(std::uintptr_t v) { return reinterpret_cast<HWND>(v); }

// Returns a pointer into the map that stays valid until that window is erased. Any Send may erase
// it, so callers look the window up again after each message.
Window* Find(HWND h) {
  if (!h) return nullptr;
  auto it = S().windows.find(Key(h));
  return it == S().windows.end() ? nullptr : &it->second;
}

// Class names compare without regard to ASCII case, so registering "Main" after "MAIN" fails.
bool NameEquals(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

WindowClass* FindClass(const char* name) {
  if (!name) return nullptr;
  for (auto& c : S().classes)
    if (NameEquals(c.name, name)) return &c;
  return nullptr;
}

bool IsTopLevel(const Window& w) { return (w.style & WS_CHILD) == 0; }

int CaptionOf(const Window& w) {
  // An overlapped window (neither WS_CHILD nor WS_POPUP) always has a caption; a popup or child
  // has one only when every WS_CAPTION bit is set.
  bool caption = (w.style & WS_CHILD) == 0 && (w.style & WS_POPUP) == 0;  // overlapped always has one
  if ((w.style & WS_CAPTION) == WS_CAPTION) caption = true;
  return caption ? kCaptionHeight : 0;
}

int ClientW(const Window& w) { return std::max(0, w.w); }
// The client height is the outer height less the caption, never negative: an overlapped window 100
// high has a client 77 high, and one 10 high has 0.
int ClientH(const Window& w) { return std::max(0, w.h - CaptionOf(w)); }

// Screen position of the window's top-left corner.
POINT WindowOrigin(const Window& w) {
  // Child coordinates are relative to the parent's client area, so the parent's own origin and
  // caption height are added, recursively up to the top-level window.
  POINT p{w.x, w.y};
  if (Window* parent = Find(w.parent)) {
    POINT o = WindowOrigin(*parent);
    p.x += o.x;
    p.y += o.y + CaptionOf(*parent);
  }
  return p;
}

POINT ClientOrigin(const Window& w) {
  POINT p = WindowOrigin(w);
  p.y += CaptionOf(w);
  return p;
}

DcSurface SurfaceOf(Window& w) {
  // An empty pixel vector gives a surface with no row pointer; the stride is four bytes per pixel.
  std::uint8_t* row0 = w.pixels.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(w.pixels.data());
  return DcSurface{row0, std::ptrdiff_t(w.pixelW) * 4, w.pixelW, w.pixelH, kFormat32};
}

void EnsurePixels(Window& w) {
  // Only a size change reallocates, copying the overlapping top-left block into a zeroed buffer.
  // Going from 100x50 to 80x60 copies 50 rows of 80 pixels and leaves the last 10 rows zero.
  const int cw = std::min(ClientW(w), kMaxPixelSide), ch = std::min(ClientH(w), kMaxPixelSide);
  if (cw == w.pixelW && ch == w.pixelH) return;
  std::vector<std::uint32_t> fresh(size_t(cw) * size_t(ch), 0);
  for (int y = 0; y < std::min(ch, w.pixelH); ++y)
    std::memcpy(&fresh[size_t(y) * cw], &w.pixels[size_t(y) * w.pixelW],
                size_t(std::min(cw, w.pixelW)) * 4);
  w.pixels.swap(fresh);
  w.pixelW = cw;
  w.pixelH = ch;
  // Device contexts handed out keep drawing into the window after a resize.
  if (!S().dcCreate)
    for (HDC dc : w.dcs) SetDCSurface(dc, SurfaceOf(w));
}

bool VisibleChain(const Window& w) {
  // A window counts as shown only if it and every ancestor are visible; a parent that cannot be
  // found makes it hidden.
  if (!w.visible) return false;
  if (!w.parent) return true;
  Window* p = Find(w.parent);
  return p && VisibleChain(*p);
}

void Invalidate(Window& w, const RECT* r, bool erase) {
  // The request is clipped to the client area and merged into the pending box. With a pending
  // {0,0,10,10}, a new {20,5,30,15} makes {0,0,30,15}. A request that clips to nothing changes
  // neither the box nor the erase flag.
  RECT full{0, 0, ClientW(w), ClientH(w)};
  RECT add = r ? *r : full;
  add.left = std::max<LONG>(add.left, 0);
  add.top = std::max<LONG>(add.top, 0);
  add.right = std::min<LONG>(add.right, full.right);
  add.bottom = std::min<LONG>(add.bottom, full.bottom);
  if (add.left >= add.right || add.top >= add.bottom) return;
  if (!w.updatePending) {
    w.update = add;
  } else {
    w.update.left = std::min(w.update.left, add.left);
    w.update.top = std::min(w.update.top, add.top);
    w.update.right = std::max(w.update.right, add.right);
    w.update.bottom = std::max(w.update.bottom, add.bottom);
  }
  w.updatePending = true;
  w.erasePending = w.erasePending || erase;
}

// Colours for the system colour indices that DefWindowProcA's erase knows; any other index gives
// black.
std::uint32_t SystemColour(int index) {
  switch (index) {
    case COLOR_MENU: return 0xF0F0F0;
    case COLOR_WINDOW: return 0xFFFFFF;
    case 15: return 0xF0F0F0;  // COLOR_BTNFACE
    default: return 0x000000;
  }
}

// A synchronous call into the window procedure, with no queue involved; an unknown window, or one
// without a procedure, answers 0.
LRESULT Send(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Window* w = Find(h);
  if (!w || !w->proc) return 0;
  return w->proc(h, msg, wp, lp);
}

void Present(Window& w) {
  // Only windows with a native counterpart are shown, and only while a backend is open; presenting
  // clears changed.
  if (!w.native || !S().backend) return;
  EnsurePixels(w);
  WindowPixels px{w.pixels.data(), w.pixelW, w.pixelH, w.pixelW * 4};
  S().backend->Present(ToHwnd(w.handle), px);
  w.changed = false;
}

void TitleUtf8(const std::string& ansi, char* out, size_t cap) {
  // A title that cannot be converted becomes empty.
  if (!CodePageToUtf8(ansi.data(), ansi.size(), AnsiCodePage(), out, cap)) out[0] = 0;
}

bool CreateNativeFor(Window& w) {
  // The backend gets the client rectangle in screen coordinates and a popup flag when the window
  // has no caption. A window that is already visible is shown at once and marked for presenting.
  if (!S().backend || !IsTopLevel(w) || w.native) return false;
  char title[1024];
  TitleUtf8(w.text, title, sizeof title);
  POINT o = ClientOrigin(w);
  bool popup = CaptionOf(w) == 0;
  w.native = S().backend->CreateNative(ToHwnd(w.handle), title, o.x, o.y, ClientW(w), ClientH(w), popup);
  if (w.native && w.visible) {
    S().backend->ShowNative(ToHwnd(w.handle), true);
    w.changed = true;
  }
  return w.native;
}

void Activate(HWND h) {
  // The new active window is recorded before either message, so both handlers already see it; each
  // message's lParam names the other window in the switch.
  State& s = S();
  if (s.active == h) return;
  HWND old = s.active;
  s.active = h;
  if (Find(old)) Send(old, WM_ACTIVATE, WA_INACTIVE, LPARAM(Key(h)));
  if (Find(h)) Send(h, WM_ACTIVATE, WA_ACTIVE, LPARAM(Key(old)));
}

void PurgePosted(HWND h) {
  // Erasing the handle from live makes later posts to it fail, and messages already queued for it
  // are dropped.
  Queue& q = Q();
  std::lock_guard<std::mutex> g(q.lock);
  q.live.erase(Key(h));
  q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                [h](const MSG& m) { return m.hwnd == h; }),
                 q.posted.end());
}

void ReleaseWindowDcs(Window& w) {
  // A release hook takes every DC. Without one, DCs this layer made itself are deleted, and DCs
  // from a create hook are left alone.
  State& s = S();
  for (HDC dc : w.dcs) {
    if (s.dcRelease) s.dcRelease(dc);
    else if (!s.dcCreate) DeleteDC(dc);
  }
  w.dcs.clear();
}

// Releases one clipboard entry through its format's deleter.
void DropClipboardEntry(UINT format, HANDLE data) {
  if (format < 16 && S().deleters[format] && data) S().deleters[format](data);
}

void DestroyTree(HWND h) {
  // Focus and activation are cleared without messages, then WM_DESTROY goes out, each child is
  // torn down, and WM_NCDESTROY follows. Only then are the native window, DCs, clipboard
  // ownership, queued messages and the record removed. The window is looked up again after every
  // message, because a handler may already have destroyed it.
  Window* w = Find(h);
  if (!w || w->destroying) return;
  w->destroying = true;
  State& s = S();
  if (s.focus == h) s.focus = nullptr;
  if (s.active == h) s.active = nullptr;
  Send(h, WM_DESTROY, 0, 0);
  // The handler may have destroyed children already; walk a copy.
  w = Find(h);
  if (!w) return;
  std::vector<HWND> kids = w->children;
  for (HWND c : kids) DestroyTree(c);
  Send(h, WM_NCDESTROY, 0, 0);
  w = Find(h);
  if (!w) return;
  if (Window* parent = Find(w->parent)) {
    auto& pc = parent->children;
    pc.erase(std::remove(pc.begin(), pc.end(), h), pc.end());
  }
  if (w->native && s.backend) s.backend->DestroyNative(h);
  ReleaseWindowDcs(*w);
  if (s.clipboardOwner == h) s.clipboardOwner = nullptr;
  PurgePosted(h);
  s.windows.erase(Key(h));
}

// Character TranslateMessage makes of a virtual key, or 0.
int KeyChar(int vk, bool shift, bool ctrl, bool caps) {
  // For letters, Ctrl gives control codes ('C' gives 3); otherwise Shift and Caps Lock cancel each
  // other, so Shift with Caps on gives lower case. With Ctrl held, non-letters give nothing.
  if (vk >= 'A' && vk <= 'Z') {
    if (ctrl) return vk - 'A' + 1;
    return (shift != caps) ? vk : vk + 32;
  }
  if (ctrl) return 0;
  // Shift over a digit picks from the US top row: '1' gives '!' and '0' gives ')'.
  if (vk >= '0' && vk <= '9') return shift ? ")!@#$%^&*("[vk - '0'] : vk;
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) return '0' + (vk - VK_NUMPAD0);
  // Punctuation keys with their unshifted and shifted characters, plus keypad operators and
  // control keys that ignore Shift.
  struct Oem { int vk; char plain, shifted; };
  static constexpr Oem oem[] = {
      {VK_OEM_1, ';', ':'},      {VK_OEM_PLUS, '=', '+'}, {VK_OEM_COMMA, ',', '<'},
      {VK_OEM_MINUS, '-', '_'},  {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'},
      {VK_OEM_3, '`', '~'},      {VK_OEM_4, '[', '{'},    {VK_OEM_5, '\\', '|'},
      {VK_OEM_6, ']', '}'},      {VK_OEM_7, '\'', '"'},   {VK_MULTIPLY, '*', '*'},
      {VK_ADD, '+', '+'},        {VK_SUBTRACT, '-', '-'}, {VK_DECIMAL, '.', '.'},
      {VK_DIVIDE, '/', '/'},     {VK_SPACE, ' ', ' '},    {VK_RETURN, '\r', '\r'},
      {VK_BACK, '\b', '\b'},     {VK_TAB, '\t', '\t'},    {VK_ESCAPE, 0x1B, 0x1B},
  };
  for (const Oem& o : oem)
    if (o.vk == vk) return shift ? o.shifted : o.plain;
  return 0;
}

bool InRange(UINT msg, UINT first, UINT last) {
  // A filter of 0 to 0 accepts every message.
  return (first == 0 && last == 0) || (msg >= first && msg <= last);
}

bool Matches(const MSG& m, HWND filter, UINT first, UINT last) {
  if (filter && m.hwnd != filter) return false;
  return InRange(m.message, first, last);
}

void Stamp(MSG& m) {
  // The time is the tick count at stamping; the cursor position is always recorded as (0,0).
  m.time = TickCount();
  m.pt = POINT{0, 0};
}

// Finds the next message without waiting; removes it (except WM_PAINT) when asked.
bool NextMessage(MSG* out, HWND filter, UINT first, UINT last, bool remove) {
  // The display backend is pumped and flushed first. Posted messages are then searched oldest
  // first under the queue lock, then WM_QUIT (only when no window filter is given), and last a
  // WM_PAINT for the first window, by handle, with a pending update and a shown chain. WM_PAINT is
  // never removed here; it recurs until BeginPaint or ValidateRect clears the update.
  State& s = S();
  if (s.backend) {
    s.backend->Pump();
    FlushDisplay();
  }
  {
    Queue& q = Q();
    std::lock_guard<std::mutex> g(q.lock);
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
      if (!Matches(*it, filter, first, last)) continue;
      *out = *it;
      if (remove) q.posted.erase(it);
      return true;
    }
    if (q.quitPending && !filter && InRange(WM_QUIT, first, last)) {
      *out = MSG{nullptr, WM_QUIT, WPARAM(q.quitCode), 0, 0, {0, 0}};
      Stamp(*out);
      if (remove) q.quitPending = false;
      return true;
    }
  }
  if (InRange(WM_PAINT, first, last)) {
    for (auto& [key, w] : s.windows) {
      if (!w.updatePending || !VisibleChain(w)) continue;
      if (filter && ToHwnd(key) != filter) continue;
      *out = MSG{ToHwnd(key), WM_PAINT, 0, 0, 0, {0, 0}};
      Stamp(*out);
      return true;
    }
  }
  return false;
}

}  // namespace

// --- layer services -------------------------------------------------------

bool GetWindowPixels(HWND hwnd, WindowPixels* out) {
  // The pointer stays valid only until the window is resized or destroyed.
  Window* w = Find(hwnd);
  if (!w || !out) return false;
  EnsurePixels(*w);
  *out = WindowPixels{w->pixels.data(), w->pixelW, w->pixelH, w->pixelW * 4};
  return true;
}

void MarkWindowChanged(HWND hwnd) {
  // Only top-level windows are presented, so a change in a child marks its top-level ancestor.
  Window* w = Find(hwnd);
  while (w && !IsTopLevel(*w)) w = Find(w->parent);
  if (w) w->changed = true;
}

void FlushDisplay() {
  if (!S().backend) return;
  // Tick differences are taken in DWORD, so they survive wrap-around: presentedAt 0xFFFFFFFC and
  // now 4 give 8, which is enough to present again.
  DWORD now = TickCount();
  for (auto& [key, w] : S().windows) {
    if (!w.native || !w.visible) continue;
    // A window with device contexts out may have been drawn through them:
    // show it again every few milliseconds.
    bool drawnThroughDc = !w.dcs.empty() && DWORD(now - w.presentedAt) >= 8;
    if (w.changed || drawnThroughDc) {
      Present(w);
      w.presentedAt = now;
    }
  }
}

void ScreenSize(int* w, int* h) {
  if (S().backend) {
    S().backend->ScreenSize(w, h);
  } else {
    *w = kHeadlessScreenW;
    *h = kHeadlessScreenH;
  }
}

void PostInput(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Key state changes when input is posted, not when it is dispatched, so GetKeyState inside a
  // handler already reflects keys posted later. Caps Lock flips only on the key's first down (bit
  // 0x80 still clear), not on auto-repeat.
  State& s = S();
  switch (msg) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if ((wParam & 0xFF) == VK_CAPITAL && !(s.keys[VK_CAPITAL] & 0x80)) s.capsToggled = !s.capsToggled;
      s.keys[wParam & 0xFF] |= 0x80;
      break;
    case WM_KEYUP:
    case WM_SYSKEYUP: s.keys[wParam & 0xFF] &= 0x7F; break;
    case WM_LBUTTONDOWN: s.keys[VK_LBUTTON] |= 0x80; break;
    case WM_LBUTTONUP: s.keys[VK_LBUTTON] &= 0x7F; break;
    case WM_RBUTTONDOWN: s.keys[VK_RBUTTON] |= 0x80; break;
    case WM_RBUTTONUP: s.keys[VK_RBUTTON] &= 0x7F; break;
    case WM_MBUTTONDOWN: s.keys[VK_MBUTTON] |= 0x80; break;
    case WM_MBUTTONUP: s.keys[VK_MBUTTON] &= 0x7F; break;
    default: break;
  }
  PostMessageA(hwnd, msg, wParam, lParam);
}

void DisplayMovedWindow(HWND hwnd, int clientX, int clientY, int clientW, int clientH) {
  // The backend reports the client rectangle, and the stored outer rectangle adds the caption
  // above it: a client at y 100, 600 high, under a 23-pixel caption is stored at y 77, 623 high.
  // WM_SIZE and WM_MOVE are posted rather than sent, and nothing is moved back in the backend.
  Window* w = Find(hwnd);
  if (!w || !IsTopLevel(*w)) return;
  int caption = CaptionOf(*w);
  int nx = clientX, ny = clientY - caption, nw = clientW, nh = clientH + caption;
  bool moved = nx != w->x || ny != w->y;
  bool sized = nw != w->w || nh != w->h;
  w->x = nx;
  w->y = ny;
  w->w = nw;
  w->h = nh;
  if (sized) {
    EnsurePixels(*w);
    Invalidate(*w, nullptr, true);
    PostMessageA(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(clientW, clientH));
  }
  if (moved) PostMessageA(hwnd, WM_MOVE, 0, MAKELPARAM(clientX, clientY));
}

void DisplayFocus(HWND hwnd, bool gained) {
  // Gaining focus activates and focuses the window; losing it clears both only if this window was
  // the active one.
  if (!Find(hwnd)) return;
  if (gained) {
    Activate(hwnd);
    if (S().focus != hwnd) SetFocus(hwnd);
  } else if (S().active == hwnd) {
    Activate(nullptr);
    SetFocus(nullptr);
  }
}

void DisplayText(HWND hwnd, const char* utf8) {
  if (!Find(hwnd) || !utf8) return;
  // Decodes UTF-8 by hand, converts each non-ASCII character to the ANSI code page and posts one
  // WM_CHAR per byte, so a double-byte character arrives as its lead byte and then its trail byte.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
  while (*p) {
    // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2-, 3- and 4-byte sequences, and the mask
    // 0x7F >> len keeps 5, 4 or 3 payload bits. For "é", the bytes C3 A9 give (0x03 << 6) | 0x29 =
    // 0xE9.
    int len = *p < 0x80 ? 1 : (*p >> 5) == 6 ? 2 : (*p >> 4) == 14 ? 3 : (*p >> 3) == 30 ? 4 : 1;
    char32_t cp = len == 1 ? *p : char32_t(*p & (0x7F >> len));
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) {  // broken sequence: drop its lead byte
        len = i;
        cp = 0;
        break;
      }
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    p += len;
    // ASCII characters come from TranslateMessage of their key-down.
    if (cp < 0x80) continue;
    char16_t units[2];
    size_t n = 1;
    // Characters beyond the BMP become a surrogate pair: U+1F600 gives 0xD83D, 0xDE00.
    if (cp >= 0x10000) {
      units[0] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
      units[1] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
      n = 2;
    } else {
      units[0] = char16_t(cp);
    }
    char ansi[8];
    size_t bytes = Utf16ToCodePage(units, n, AnsiCodePage(), ansi, sizeof ansi);
    for (size_t i = 0; i < bytes && i < sizeof ansi; ++i)
      PostMessageA(hwnd, WM_CHAR, static_cast<unsigned char>(ansi[i]), 1);
  }
}

HDC CreateScreenDC() {
  // Builds a screen-sized snapshot by copying each visible top-level window's client pixels at its
  // client origin, in handle order, so later windows cover earlier ones. Rows and columns off
  // screen are skipped, and child windows' own pixels are not copied.
  State& s = S();
  int sw, sh;
  ScreenSize(&sw, &sh);
  s.screen.assign(size_t(sw) * size_t(sh), 0);
  for (auto& [key, w] : s.windows) {
    if (!IsTopLevel(w) || !w.visible) continue;
    EnsurePixels(w);
    POINT o = ClientOrigin(w);
    for (int y = 0; y < w.pixelH; ++y) {
      int sy = o.y + y;
      if (sy < 0 || sy >= sh) continue;
      // x0 and x1 clip the row to the screen: a window at x -10 on a 1024-wide screen copies from
      // its column 10.
      int x0 = std::max(0, -o.x), x1 = std::min(w.pixelW, sw - o.x);
      if (x0 >= x1) continue;
      std::memcpy(&s.screen[size_t(sy) * sw + size_t(o.x + x0)], &w.pixels[size_t(y) * w.pixelW + x0],
                  size_t(x1 - x0) * 4);
    }
  }
  return CreateSurfaceDC(DcSurface{reinterpret_cast<std::uint8_t*>(s.screen.data()),
                                   std::ptrdiff_t(sw) * 4, sw, sh, kFormat32});
}

// Counters of selected calls, for tests; ResetCalls zeroes them.
Calls GetCalls() { return S().calls; }
void ResetCalls() { S().calls = Calls{}; }

void ResetForTest() {
  // Tears everything down without sending any message: native windows and DCs are released,
  // clipboard data goes through its deleters and the queue is emptied. nextHandle is not reset, so
  // handles stay unique across tests.
  State& s = S();
  std::vector<std::uintptr_t> all;
  for (auto& [key, w] : s.windows) all.push_back(key);
  for (std::uintptr_t key : all) {
    Window* w = Find(ToHwnd(key));
    if (!w) continue;
    if (w->native && s.backend) s.backend->DestroyNative(ToHwnd(key));
    ReleaseWindowDcs(*w);
  }
  s.windows.clear();
  s.classes.clear();
  s.focus = s.active = nullptr;
  std::memset(s.keys, 0, sizeof s.keys);
  s.capsToggled = false;
  for (auto& [format, data] : s.clipboard) DropClipboardEntry(format, data);
  s.clipboard.clear();
  s.clipboardOpen = false;
  s.clipboardOwner = nullptr;
  Queue& q = Q();
  std::lock_guard<std::mutex> g(q.lock);
  q.posted.clear();
  q.live.clear();
  q.quitPending = false;
  q.quitCode = 0;
}

void SetClipboardDeleter(UINT format, ClipboardDeleter deleter) {
  // Formats 16 and above are ignored; a null deleter leaves that format's data unreleased.
  if (format < 16) S().deleters[format] = deleter;
}

void SetWindowDcHooks(WindowDcCreate create, WindowDcRelease release) {
  // ReleaseWindowDcs and ReleaseDC follow whichever hooks are set when they run, not the hooks
  // that were set when the DC was made.
  S().dcCreate = create;
  S().dcRelease = release;
}

}  // namespace zarns::user

using namespace zarns::user;

// --- classes ----------------------------------------------------------------

ATOM RegisterClassA(const WNDCLASSA* wc) {
  // Rejects a missing or empty name, a missing procedure, or a name already registered, ignoring
  // case. The atom is 0xC000 plus the class count, so the first class gets 0xC001.
  State& s = S();
  ++s.calls.registerClass;
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) return 0;
  if (FindClass(wc->lpszClassName)) return 0;
  s.classes.push_back(WindowClass{wc->lpszClassName, wc->style, wc->lpfnWndProc, wc->hInstance,
                                  wc->hIcon, wc->hbrBackground});
  return ATOM(0xC000 + s.classes.size());
}

BOOL UnregisterClassA(const char* className, HINSTANCE) {
  // A class still named by any window is not removed.
  State& s = S();
  for (auto it = s.classes.begin(); it != s.classes.end(); ++it) {
    if (!NameEquals(it->name, className)) continue;
    for (auto& [key, w] : s.windows)
      if (NameEquals(w.className, className)) return FALSE;  // still in use
    s.classes.erase(it);
    return TRUE;
  }
  return FALSE;
}

// No icons exist here; the result is always null.
HICON LoadIconA(HINSTANCE, const char*) { return nullptr; }

// --- windows ----------------------------------------------------------------

HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                     int x, int y, int width, int height, HWND parent, HMENU menu,
                     HINSTANCE instance, void* param) {
  // The class and parent are checked first. The handle is then allocated and marked live before
  // any message, so handlers can post to it, and the window is linked under its parent and its
  // pixels sized. WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE and WM_MOVE follow, then the
  // native window and showing. FALSE from WM_NCCREATE or -1 from WM_CREATE destroys the window and
  // returns null.
  State& s = S();
  ++s.calls.createWindow;
  WindowClass* cls = FindClass(className);
  if (!cls) return nullptr;
  if ((style & WS_CHILD) && !parent) return nullptr;
  if (parent && !Find(parent)) return nullptr;

  Window w;
  w.handle = s.nextHandle;
  s.nextHandle += kHandleStep;
  w.className = cls->name;
  w.proc = cls->proc;
  w.brush = cls->brush;
  w.parent = parent;
  w.style = style;
  w.exStyle = exStyle;
  w.instance = instance;
  w.text = windowName ? windowName : "";
  // For a child window, the menu argument is its control id.
  if (style & WS_CHILD) w.id = LONG_PTR(reinterpret_cast<std::uintptr_t>(menu));

  int showCmd = SW_SHOW;
  if (style & WS_CHILD) {
    w.x = x == CW_USEDEFAULT ? 0 : x;
    w.y = y == CW_USEDEFAULT ? 0 : y;
    w.w = width == CW_USEDEFAULT ? 0 : width;
    w.h = height == CW_USEDEFAULT ? 0 : height;
  } else {
    int sw, sh;
    ScreenSize(&sw, &sh);
    // Top-level windows with a default position cascade by the creation index of all windows: the
    // third window (handle 0x10030, n 2) goes to (52, 52), and the ninth starts again at (0, 0).
    int n = int((w.handle - kFirstHandle) / kHandleStep);
    if (x == CW_USEDEFAULT) {
      w.x = 26 * (n % 8);
      w.y = 26 * (n % 8);
      if (y != CW_USEDEFAULT) showCmd = y;  // an overlapped window takes y as its first show command
    } else {
      w.x = x;
      w.y = y == CW_USEDEFAULT ? 0 : y;
    }
    if (width == CW_USEDEFAULT) {
      // The default size is three quarters of the screen, which is 768 x 576 when headless.
      w.w = sw * 3 / 4;
      w.h = sh * 3 / 4;
    } else {
      w.w = width;
      w.h = height == CW_USEDEFAULT ? 0 : height;
    }
  }
  HWND h = ToHwnd(w.handle);
  s.windows.emplace(w.handle, std::move(w));
  {
    Queue& q = Q();
    std::lock_guard<std::mutex> g(q.lock);
    q.live.insert(Key(h));
  }
  if (Window* p = Find(parent)) p->children.push_back(h);
  Window* made = Find(h);
  EnsurePixels(*made);

  // Win32's CREATESTRUCTA lists height, width, y and x in that order.
  CREATESTRUCTA cs{param, instance, menu, parent, made->h, made->w, made->y, made->x,
                   LONG(style), windowName, className, exStyle};
  if (!Send(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    DestroyTree(h);
    return nullptr;
  }
  made = Find(h);
  if (!made) return nullptr;
  RECT calc{made->x, made->y, made->x + made->w, made->y + made->h};
  // The rectangle is offered to the window, but the answer is not read back.
  Send(h, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&calc));
  if (Send(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    return nullptr;
  }
  made = Find(h);
  if (!made) return nullptr;
  Send(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(ClientW(*made), ClientH(*made)));
  // WM_MOVE carries the client origin, whose top sits below the caption.
  Send(h, WM_MOVE, 0, MAKELPARAM(made->x, made->y + CaptionOf(*made)));
  made = Find(h);
  if (!made) return nullptr;
  if (IsTopLevel(*made)) CreateNativeFor(*made);
  if (style & WS_VISIBLE) {
    // Cleared so that ShowWindow, finding a hidden window, sends WM_SHOWWINDOW and sets the flag
    // and the style together.
    made->style &= ~WS_VISIBLE;
    ShowWindow(h, showCmd);
  }
  // A handler called during showing may have destroyed the window.
  return Find(h) ? h : nullptr;
}

BOOL DestroyWindow(HWND hwnd) {
  ++S().calls.destroyWindow;
  if (!Find(hwnd)) return FALSE;
  DestroyTree(hwnd);
  return TRUE;
}

BOOL IsWindow(HWND hwnd) { return Find(hwnd) != nullptr; }

BOOL IsWindowVisible(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && VisibleChain(*w);
}

HWND GetParent(HWND hwnd) {
  Window* w = Find(hwnd);
  return w ? w->parent : nullptr;
}

// WM_NCCREATE succeeds, WM_CLOSE and SC_CLOSE destroy the window, and WM_PAINT validates through
// an empty BeginPaint/EndPaint. WM_ERASEBKGND fills with a system-colour brush, the text messages
// go to the text calls, and anything else answers 0.
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  ++S().calls.defWindowProc;
  Window* w = Find(hwnd);
  if (!w) return 0;
  switch (msg) {
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_SYSCOMMAND:
      // The low four bits of a system command are masked off before comparing.
      if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageA(hwnd, WM_CLOSE, 0, 0);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      std::uintptr_t brush = reinterpret_cast<std::uintptr_t>(w->brush);
      if (brush == 0 || brush > 31) return 0;  // only system-colour brushes are known here
      // A class brush of COLOR_x + 1 selects that system colour, so COLOR_WINDOW + 1 fills white.
      // Returning 1 tells BeginPaint that the background is erased.
      std::uint32_t colour = SystemColour(int(brush) - 1);
      EnsurePixels(*w);
      std::fill(w->pixels.begin(), w->pixels.end(), colour);
      MarkWindowChanged(hwnd);
      return 1;
    }
    case WM_GETTEXT: return GetWindowTextA(hwnd, reinterpret_cast<char*>(lParam), int(wParam));
    case WM_SETTEXT: return SetWindowTextA(hwnd, reinterpret_cast<const char*>(lParam));
    default: return 0;
  }
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
  Window* w = Find(hwnd);
  if (!w) return 0;
  switch (index) {
    case GWLP_USERDATA: return w->userData;
    // Style words pass through LONG, so a high style bit comes back sign-extended.
    case GWL_STYLE: return LONG_PTR(LONG(w->style));
    case GWL_EXSTYLE: return LONG_PTR(LONG(w->exStyle));
    case GWLP_ID: return w->id;
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    default: return 0;
  }
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  Window* w = Find(hwnd);
  if (!w) return 0;
  // The previous value is read first and returned; an index that cannot be set returns 0.
  LONG_PTR old = GetWindowLongPtrA(hwnd, index);
  switch (index) {
    case GWLP_USERDATA: w->userData = value; break;
    case GWL_STYLE: {
      // Visibility is kept by ShowWindow, not by the style word.
      w->style = (DWORD(value) & ~WS_VISIBLE) | (w->style & WS_VISIBLE);
      // A style change can add or remove the caption and so change the client height.
      EnsurePixels(*w);
      break;
    }
    case GWL_EXSTYLE: w->exStyle = DWORD(value); break;
    case GWLP_ID: w->id = value; break;
    case GWLP_WNDPROC: w->proc = reinterpret_cast<WNDPROC>(value); break;
    // GWLP_HINSTANCE and unknown indices cannot be set here.
    default: return 0;
  }
  return old;
}

LONG GetWindowLongA(HWND hwnd, int index) { return LONG(GetWindowLongPtrA(hwnd, index)); }
LONG SetWindowLongA(HWND hwnd, int index, LONG value) {
  return LONG(SetWindowLongPtrA(hwnd, index, value));
}

BOOL ShowWindow(HWND hwnd, int cmd) {
  // Returns whether the window was visible before, and any command other than SW_HIDE shows it.
  // WM_SHOWWINDOW is sent before the state changes, and showing invalidates the whole client with
  // erase. A top-level window is activated and focused unless the command is SW_SHOWNOACTIVATE,
  // SW_SHOWNA or SW_MINIMIZE, even when it was already visible.
  Window* w = Find(hwnd);
  if (!w) return FALSE;
  bool was = w->visible;
  State& s = S();
  if (cmd == SW_HIDE) {
    if (was) {
      Send(hwnd, WM_SHOWWINDOW, FALSE, 0);
      w = Find(hwnd);
      if (!w) return TRUE;
      w->visible = false;
      w->style &= ~WS_VISIBLE;
      if (w->native && s.backend) s.backend->ShowNative(hwnd, false);
    }
    return was ? TRUE : FALSE;
  }
  if (!was) {
    Send(hwnd, WM_SHOWWINDOW, TRUE, 0);
    w = Find(hwnd);
    if (!w) return FALSE;
    w->visible = true;
    w->style |= WS_VISIBLE;
    Invalidate(*w, nullptr, true);
    if (w->native && s.backend) s.backend->ShowNative(hwnd, true);
    w->changed = true;
  }
  bool activates = cmd != SW_SHOWNOACTIVATE && cmd != SW_SHOWNA && cmd != SW_MINIMIZE;
  if (activates && IsTopLevel(*w)) {
    Activate(hwnd);
    if (Find(hwnd) && s.focus != hwnd) SetFocus(hwnd);
  }
  return was ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
  // Paints at once by sending WM_PAINT directly, skipping the queue, and only when an update is
  // pending and the window is shown.
  Window* w = Find(hwnd);
  if (!w) return FALSE;
  if (w->updatePending && VisibleChain(*w)) Send(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  Window* w = Find(hwnd);
  if (!w) return FALSE;
  Invalidate(*w, rect, erase != 0);
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  Window* w = Find(hwnd);
  if (!w) return FALSE;
  // A partial validation keeps the pending bounding rectangle: only a full one clears it.
  bool full = !rect || (rect->left <= w->update.left && rect->top <= w->update.top &&
                        rect->right >= w->update.right && rect->bottom >= w->update.bottom);
  // With a pending box of {0,0,30,15}, validating {0,0,40,20} clears it, while validating
  // {0,0,10,10} leaves it all pending.
  if (full) {
    w->updatePending = false;
    w->erasePending = false;
  }
  return TRUE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  // The pending update is taken and cleared before WM_ERASEBKGND is sent, so an invalidation made
  // by that handler stays pending for the next paint. fErase ends TRUE only when an erase was
  // wanted and the handler returned 0. The DC comes from GetDC and is released by EndPaint.
  Window* w = Find(hwnd);
  if (!w || !ps) return nullptr;
  // rcPaint is empty when no update was pending.
  ps->rcPaint = w->updatePending ? w->update : RECT{0, 0, 0, 0};
  ps->fErase = w->erasePending ? TRUE : FALSE;
  bool erase = w->erasePending;
  w->updatePending = false;
  w->erasePending = false;
  if (erase) ps->fErase = Send(hwnd, WM_ERASEBKGND, 0, 0) ? FALSE : TRUE;
  ps->hdc = GetDC(hwnd);
  return ps->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  if (!ps) return FALSE;
  ReleaseDC(hwnd, ps->hdc);
  return TRUE;
}

int GetWindowTextA(HWND hwnd, char* buffer, int size) {
  // Copies at most size - 1 bytes and always terminates: "Hello" into 4 bytes gives "Hel" and
  // returns 3.
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  Window* w = Find(hwnd);
  if (!w) return 0;
  int n = std::min<int>(int(w->text.size()), size - 1);
  std::memcpy(buffer, w->text.data(), size_t(n));
  buffer[n] = 0;
  return n;
}

int GetWindowTextLengthA(HWND hwnd) {
  Window* w = Find(hwnd);
  return w ? int(w->text.size()) : 0;
}

BOOL SetWindowTextA(HWND hwnd, const char* text) {
  Window* w = Find(hwnd);
  if (!w) return FALSE;
  w->text = text ? text : "";
  // Only a window with a native counterpart passes its title on, converted to UTF-8.
  if (w->native && S().backend) {
    char title[1024];
    TitleUtf8(w->text, title, sizeof title);
    S().backend->SetTitle(hwnd, title);
  }
  return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  Window* w = Find(hwnd);
  if (!w || !rect) return FALSE;
  // The outer rectangle in screen coordinates, caption included.
  POINT o = WindowOrigin(*w);
  *rect = RECT{o.x, o.y, o.x + w->w, o.y + w->h};
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  Window* w = Find(hwnd);
  if (!w || !rect) return FALSE;
  *rect = RECT{0, 0, ClientW(*w), ClientH(*w)};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  Window* w = Find(hwnd);
  if (!w || !point) return FALSE;
  // Client coordinates start below the caption, so client (0,0) of an overlapped window at (10,10)
  // is screen (10,33).
  POINT o = ClientOrigin(*w);
  point->x += o.x;
  point->y += o.y;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  Window* w = Find(hwnd);
  if (!w || !point) return FALSE;
  POINT o = ClientOrigin(*w);
  point->x -= o.x;
  point->y -= o.y;
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  // x, y, width and height give the outer rectangle, relative to the parent's client area. The
  // backend is moved before any message. WM_SIZE goes out only when the size changed, and WM_MOVE,
  // carrying the client top, only when the position changed.
  Window* w = Find(hwnd);
  if (!w) return FALSE;
  bool moved = x != w->x || y != w->y;
  bool sized = width != w->w || height != w->h;
  w->x = x;
  w->y = y;
  w->w = width;
  w->h = height;
  EnsurePixels(*w);
  if (w->native && S().backend) {
    POINT o = ClientOrigin(*w);
    S().backend->MoveNative(hwnd, o.x, o.y, ClientW(*w), ClientH(*w), CaptionOf(*w) == 0);
    w->changed = true;
  }
  if (repaint) Invalidate(*w, nullptr, true);
  int cw = ClientW(*w), ch = ClientH(*w), cy = y + CaptionOf(*w);
  if (sized) Send(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(cw, ch));
  if (moved && Find(hwnd)) Send(hwnd, WM_MOVE, 0, MAKELPARAM(x, cy));
  return TRUE;
}

HWND GetFocus() { return S().focus; }

HWND SetFocus(HWND hwnd) {
  // An unknown handle leaves focus unchanged and returns null, while null clears focus. The new
  // focus is recorded before WM_KILLFOCUS and WM_SETFOCUS, and each message names the other
  // window.
  State& s = S();
  if (hwnd && !Find(hwnd)) return nullptr;
  HWND old = s.focus;
  if (old == hwnd) return old;
  s.focus = hwnd;
  if (Find(old)) Send(old, WM_KILLFOCUS, WPARAM(Key(hwnd)), 0);
  if (Find(hwnd)) Send(hwnd, WM_SETFOCUS, WPARAM(Key(old)), 0);
  return old;
}

HWND GetActiveWindow() { return S().active; }

std::int16_t GetKeyState(int vk) {
  State& s = S();
  // The high bit marks a held key; for Caps Lock, bit 0 also carries the toggle. GetAsyncKeyState
  // reads the same table without the toggle.
  int v = (s.keys[vk & 0xFF] & 0x80) ? 0x8000 : 0;
  if ((vk & 0xFF) == VK_CAPITAL && s.capsToggled) v |= 1;
  return std::int16_t(v);
}
std::int16_t GetAsyncKeyState(int vk) {
  return std::int16_t((S().keys[vk & 0xFF] & 0x80) ? 0x8000 : 0);
}

int GetSystemMetrics(int index) {
  int w, h;
  switch (index) {
    case SM_CXSCREEN: ScreenSize(&w, &h); return w;
    case SM_CYSCREEN: ScreenSize(&w, &h); return h;
    case SM_CYCAPTION: return kCaptionHeight;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    default: return 0;
  }
}

HDC GetDC(HWND hwnd) {
  // A null window gives a DC over a fresh screen snapshot, which no window tracks and which
  // ReleaseDC frees when given a null window. Window DCs stay in dcs until they are released or
  // the window is destroyed.
  State& s = S();
  ++s.calls.getDC;
  if (!hwnd) return CreateScreenDC();
  Window* w = Find(hwnd);
  if (!w) return nullptr;
  EnsurePixels(*w);
  HDC dc = s.dcCreate ? s.dcCreate(hwnd) : zarns::CreateSurfaceDC(SurfaceOf(*w));
  if (!dc) return nullptr;
  // Only DCs made here over the window's own pixels are tagged with the window.
  if (!s.dcCreate) dc->window = hwnd;
  w->dcs.push_back(dc);
  return dc;
}

int ReleaseDC(HWND hwnd, HDC dc) {
  // Answers 0 for a DC not handed out for this window. Releasing marks the window changed, so the
  // next FlushDisplay presents what was drawn.
  State& s = S();
  ++s.calls.releaseDC;
  if (!dc) return 0;
  if (!hwnd) return zarns::DeleteDC(dc) ? 1 : 0;  // the screen
  Window* w = Find(hwnd);
  if (!w) return 0;
  auto it = std::find(w->dcs.begin(), w->dcs.end(), dc);
  if (it == w->dcs.end()) return 0;
  w->dcs.erase(it);
  MarkWindowChanged(hwnd);
  if (s.dcRelease) s.dcRelease(dc);
  else if (!s.dcCreate) zarns::DeleteDC(dc);
  return 1;
}

// --- the queue --------------------------------------------------------------

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A null window posts a thread message, and a window never created or already destroyed is
  // refused. Waiters are woken after the lock is dropped.
  Queue& q = Q();
  {
    std::lock_guard<std::mutex> g(q.lock);
    if (hwnd && !q.live.count(Key(hwnd))) return FALSE;
    MSG m{hwnd, msg, wParam, lParam, 0, {0, 0}};
    Stamp(m);
    q.posted.push_back(m);
  }
  q.wake.notify_all();
  return TRUE;
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return Send(hwnd, msg, wParam, lParam);
}

// Only the PM_REMOVE bit is read; WM_PAINT stays pending either way.
BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT first, UINT last, UINT remove) {
  if (!msg) return FALSE;
  return NextMessage(msg, hwnd, first, last, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageA(MSG* msg, HWND hwnd, UINT first, UINT last) {
  // Returns -1 for a null MSG or a filter window that does not exist, 0 when WM_QUIT is taken, and
  // 1 otherwise.
  if (!msg || (hwnd && !Find(hwnd))) return -1;
  for (;;) {
    if (NextMessage(msg, hwnd, first, last, true)) return msg->message == WM_QUIT ? 0 : 1;
    Queue& q = Q();
    std::unique_lock<std::mutex> g(q.lock);
    // Short waits: display events arrive by polling, posts from other threads wake us.
    q.wake.wait_for(g, std::chrono::milliseconds(5));
  }
}

BOOL TranslateMessage(const MSG* msg) {
  // Only key-downs give a character, using the Shift, Ctrl and Caps Lock state held now rather
  // than when the key was posted.
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
  State& s = S();
  bool shift = s.keys[VK_SHIFT] & 0x80;
  bool ctrl = s.keys[VK_CONTROL] & 0x80;
  int c = KeyChar(int(msg->wParam & 0xFF), shift, ctrl, s.capsToggled);
  if (!c) return FALSE;
  UINT charMsg = msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR;
  // The character is the next message, ahead of anything posted later.
  Queue& q = Q();
  std::lock_guard<std::mutex> g(q.lock);
  MSG m{msg->hwnd, charMsg, WPARAM(c), msg->lParam, msg->time, msg->pt};
  q.posted.push_front(m);
  return TRUE;
}

LRESULT DispatchMessageA(const MSG* msg) {
  // Messages without a window, such as thread messages and WM_QUIT, are not dispatched.
  if (!msg || !msg->hwnd) return 0;
  return Send(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
  // A second call before WM_QUIT is taken only replaces the exit code.
  Queue& q = Q();
  {
    std::lock_guard<std::mutex> g(q.lock);
    q.quitPending = true;
    q.quitCode = exitCode;
  }
  q.wake.notify_all();
}

// --- the clipboard ----------------------------------------------------------

BOOL OpenClipboard(HWND owner) {
  State& s = S();
  // Only one opener at a time; a null owner is allowed, but a destroyed one is not.
  if (s.clipboardOpen) return FALSE;
  if (owner && !Find(owner)) return FALSE;
  s.clipboardOpen = true;
  s.clipboardOwner = owner;
  return TRUE;
}

BOOL CloseClipboard() {
  State& s = S();
  // Closing keeps both the data and the owner.
  if (!s.clipboardOpen) return FALSE;
  s.clipboardOpen = false;
  return TRUE;
}

BOOL EmptyClipboard() {
  State& s = S();
  if (!s.clipboardOpen) return FALSE;
  for (auto& [format, data] : s.clipboard) DropClipboardEntry(format, data);
  s.clipboard.clear();
  return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data) {
  // Needs the clipboard open. Replacing an entry with a different handle releases the old one
  // through its format's deleter, while setting the same handle again releases nothing.
  State& s = S();
  ++s.calls.setClipboardData;
  if (!s.clipboardOpen || !data) return nullptr;
  auto it = s.clipboard.find(format);
  if (it != s.clipboard.end() && it->second != data) DropClipboardEntry(format, it->second);
  s.clipboard[format] = data;
  return data;
}

HANDLE GetClipboardData(UINT format) {
  State& s = S();
  // Reading needs the clipboard open; IsClipboardFormatAvailable does not.
  if (!s.clipboardOpen) return nullptr;
  auto it = s.clipboard.find(format);
  return it == s.clipboard.end() ? nullptr : it->second;
}

BOOL IsClipboardFormatAvailable(UINT format) { return S().clipboard.count(format) ? TRUE : FALSE; }

// --- the display ------------------------------------------------------------

int zfOpenDisplay() {
  // Opening twice does nothing more. Once a backend is open, existing top-level windows get native
  // windows; without SDL2 support it returns 0 and everything stays headless.
  State& s = S();
  if (s.backend) return 1;
#ifdef ZARNS_HAVE_SDL2
  s.backend = OpenSdlBackend();
#endif
  if (!s.backend) return 0;
  for (auto& [key, w] : s.windows)
    if (IsTopLevel(w)) CreateNativeFor(w);
  return 1;
}

void zfCloseDisplay() {
  State& s = S();
  // Every window is marked non-native, so a later zfOpenDisplay creates its native windows again.
  if (!s.backend) return;
  for (auto& [key, w] : s.windows) {
    if (w.native) s.backend->DestroyNative(ToHwnd(key));
    w.native = false;
  }
  s.backend->Shutdown();
  s.backend = nullptr;
}
