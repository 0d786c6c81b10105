// The SDL2 display backend: each top-level window is an SDL window whose
// surface receives the window's client pixels; SDL events become the Windows
// messages a host expects, with their usual parameter packing.
#ifdef ZARNS_HAVE_SDL2
#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "platform/user.h"

// Leak checking, when the process runs under a sanitizer.
extern "C" void __lsan_disable() __attribute__((weak));
// Weak declarations: without a sanitizer runtime linked in, both addresses are null, so
// DisplayLibraryCall's checks skip the calls and the backend runs unchanged.
extern "C" void __lsan_enable() __attribute__((weak));

namespace zarns::user {
namespace {

// The display libraries keep some of what they allocate for the process's
// life (a D-Bus connection and what hangs off it): while they run, a leak
// checker is told to look away.
struct DisplayLibraryCall {
  // Leak recording stays off for the guard's whole scope. Each backend entry that calls into SDL
  // opens one first, so allocations SDL keeps from inside that scope go unreported.
  DisplayLibraryCall() {
    if (__lsan_disable) __lsan_disable();
  }
  ~DisplayLibraryCall() {
    if (__lsan_enable) __lsan_enable();
  }
  // A copy would run the enabling destructor twice for one disable, leaving the leak checker's
  // disable and enable calls unbalanced.
  DisplayLibraryCall(const DisplayLibraryCall&) = delete;
  DisplayLibraryCall& operator=(const DisplayLibraryCall&) = delete;
};

// One key: SDL scan code, virtual key, PC set-1 scan code, extended flag.
struct KeyMap {
  SDL_Scancode sdl;
  int vk;
  int scan;
  bool extended;
};

// Keys the ranges in MapKey do not cover, searched linearly. Several navigation keys share set-1
// codes with keypad keys and differ only by the extended flag (Home and keypad 7 are both 0x47).
// Enter and keypad Enter share VK_RETURN and 0x1C the same way. Both shifts map to VK_SHIFT, told
// apart by scan code (0x2A, 0x36).
constexpr KeyMap kKeys[] = {
    {SDL_SCANCODE_ESCAPE, VK_ESCAPE, 0x01, false},   {SDL_SCANCODE_MINUS, VK_OEM_MINUS, 0x0C, false},
    {SDL_SCANCODE_EQUALS, VK_OEM_PLUS, 0x0D, false}, {SDL_SCANCODE_BACKSPACE, VK_BACK, 0x0E, false},
    {SDL_SCANCODE_TAB, VK_TAB, 0x0F, false},         {SDL_SCANCODE_LEFTBRACKET, VK_OEM_4, 0x1A, false},
    {SDL_SCANCODE_RIGHTBRACKET, VK_OEM_6, 0x1B, false}, {SDL_SCANCODE_RETURN, VK_RETURN, 0x1C, false},
    {SDL_SCANCODE_LCTRL, VK_CONTROL, 0x1D, false},   {SDL_SCANCODE_SEMICOLON, VK_OEM_1, 0x27, false},
    {SDL_SCANCODE_APOSTROPHE, VK_OEM_7, 0x28, false}, {SDL_SCANCODE_GRAVE, VK_OEM_3, 0x29, false},
    {SDL_SCANCODE_LSHIFT, VK_SHIFT, 0x2A, false},    {SDL_SCANCODE_BACKSLASH, VK_OEM_5, 0x2B, false},
    {SDL_SCANCODE_COMMA, VK_OEM_COMMA, 0x33, false}, {SDL_SCANCODE_PERIOD, VK_OEM_PERIOD, 0x34, false},
    {SDL_SCANCODE_SLASH, VK_OEM_2, 0x35, false},     {SDL_SCANCODE_RSHIFT, VK_SHIFT, 0x36, false},
    {SDL_SCANCODE_KP_MULTIPLY, VK_MULTIPLY, 0x37, false}, {SDL_SCANCODE_LALT, VK_MENU, 0x38, false},
    {SDL_SCANCODE_SPACE, VK_SPACE, 0x39, false},     {SDL_SCANCODE_CAPSLOCK, VK_CAPITAL, 0x3A, false},
    {SDL_SCANCODE_F11, VK_F1 + 10, 0x57, false},     {SDL_SCANCODE_F12, VK_F1 + 11, 0x58, false},
    {SDL_SCANCODE_KP_7, VK_NUMPAD0 + 7, 0x47, false}, {SDL_SCANCODE_KP_8, VK_NUMPAD0 + 8, 0x48, false},
    {SDL_SCANCODE_KP_9, VK_NUMPAD0 + 9, 0x49, false}, {SDL_SCANCODE_KP_MINUS, VK_SUBTRACT, 0x4A, false},
    {SDL_SCANCODE_KP_4, VK_NUMPAD0 + 4, 0x4B, false}, {SDL_SCANCODE_KP_5, VK_NUMPAD0 + 5, 0x4C, false},
    {SDL_SCANCODE_KP_6, VK_NUMPAD0 + 6, 0x4D, false}, {SDL_SCANCODE_KP_PLUS, VK_ADD, 0x4E, false},
    {SDL_SCANCODE_KP_1, VK_NUMPAD0 + 1, 0x4F, false}, {SDL_SCANCODE_KP_2, VK_NUMPAD0 + 2, 0x50, false},
    {SDL_SCANCODE_KP_3, VK_NUMPAD0 + 3, 0x51, false}, {SDL_SCANCODE_KP_0, VK_NUMPAD0, 0x52, false},
    {SDL_SCANCODE_KP_PERIOD, VK_DECIMAL, 0x53, false}, {SDL_SCANCODE_KP_ENTER, VK_RETURN, 0x1C, true},
    {SDL_SCANCODE_KP_DIVIDE, VK_DIVIDE, 0x35, true}, {SDL_SCANCODE_RCTRL, VK_CONTROL, 0x1D, true},
    {SDL_SCANCODE_RALT, VK_MENU, 0x38, true},        {SDL_SCANCODE_HOME, VK_HOME, 0x47, true},
    {SDL_SCANCODE_UP, VK_UP, 0x48, true},            {SDL_SCANCODE_PAGEUP, VK_PRIOR, 0x49, true},
    {SDL_SCANCODE_LEFT, VK_LEFT, 0x4B, true},        {SDL_SCANCODE_RIGHT, VK_RIGHT, 0x4D, true},
    {SDL_SCANCODE_END, VK_END, 0x4F, true},          {SDL_SCANCODE_DOWN, VK_DOWN, 0x50, true},
    {SDL_SCANCODE_PAGEDOWN, VK_NEXT, 0x51, true},    {SDL_SCANCODE_INSERT, VK_INSERT, 0x52, true},
    {SDL_SCANCODE_DELETE, VK_DELETE, 0x53, true},    {SDL_SCANCODE_PAUSE, VK_PAUSE, 0x45, false},
};

// Virtual key, set-1 scan code and extended flag of an SDL key; false when unmapped.
bool MapKey(SDL_Scancode sc, int* vk, int* scan, bool* extended) {
  *extended = false;
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) {
    // Letters sit at their set-1 code minus 0x10, and the zero bytes pad the codes between
    // keyboard rows. Q is at index 0 (0x10), A at index 14 (0x1E), Z at index 28 (0x2C). A zero
    // byte never equals a letter, so the padding and the terminator never match.
    static const char rows[] = "QWERTYUIOP\0\0\0\0ASDFGHJKL\0\0\0\0\0ZXCVBNM";
    char letter = char('A' + (sc - SDL_SCANCODE_A));
    *vk = letter;
    *scan = 0;
    for (int i = 0; i < int(sizeof rows); ++i)
      if (rows[i] == letter) *scan = 0x10 + i;
    return true;
  }
  // SDL orders the digit codes 1 to 9 and then 0, as set-1 does. The 1 key gives '1' and scan
  // 0x02; the 0 key comes last and gives '0' and scan 0x0B.
  if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_0) {
    int digit = sc == SDL_SCANCODE_0 ? 0 : 1 + (sc - SDL_SCANCODE_1);
    *vk = '0' + digit;
    *scan = 0x02 + (sc - SDL_SCANCODE_1);
    return true;
  }
  // F1 to F10 are contiguous in both SDL and set-1 (0x3B to 0x44). F11 and F12 jump to 0x57 and
  // 0x58, so they live in kKeys.
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F10) {
    *vk = VK_F1 + (sc - SDL_SCANCODE_F1);
    *scan = 0x3B + (sc - SDL_SCANCODE_F1);
    return true;
  }
  for (const KeyMap& k : kKeys) {
    if (k.sdl != sc) continue;
    *vk = k.vk;
    *scan = k.scan;
    *extended = k.extended;
    return true;
  }
  return false;
}

// Button bits come from the mask passed in. Shift and control come from SDL's modifier state at
// the time of this call, and either left or right key counts.
WPARAM MouseFlags(Uint32 buttons) {
  WPARAM f = 0;
  if (buttons & SDL_BUTTON_LMASK) f |= MK_LBUTTON;
  if (buttons & SDL_BUTTON_RMASK) f |= MK_RBUTTON;
  if (buttons & SDL_BUTTON_MMASK) f |= MK_MBUTTON;
  SDL_Keymod mod = SDL_GetModState();
  if (mod & KMOD_SHIFT) f |= MK_SHIFT;
  if (mod & KMOD_CTRL) f |= MK_CONTROL;
  return f;
}

// Drivers that show nothing (SDL takes them only when named): with them there
// is no display.
bool ShowsNothing(const char* driver) {
  // A null name counts as showing nothing, so a missing driver name never reaches strcmp.
  return !driver || std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0 ||
         std::strcmp(driver, "evdev") == 0;
}

// Whether the Wayland client library could find a compositor. Without a
// runtime folder it cannot (unless handed a socket or an absolute socket
// path), and asking makes it print its complaint on stderr: a process that
// has no display at all would show a display library's message.
bool WaylandReachable() {
  const char* socket = std::getenv("WAYLAND_SOCKET");
  const char* name = std::getenv("WAYLAND_DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An absolute WAYLAND_DISPLAY names the socket directly, so it needs no runtime folder. Empty
  // variables count as unset.
  return (socket && *socket) || (name && name[0] == '/') || (runtime && *runtime);
}

// SDL's video start, in SDL's driver order, leaving out the Wayland driver
// when it cannot connect. A driver the host or the user chose (the
// SDL_VIDEODRIVER hint) is used as it is.
bool InitVideo() {
  // With a hint set or Wayland reachable, SDL gets one attempt and picks the driver itself.
  // Otherwise each remaining driver is forced in turn through the hint.
  if (SDL_GetHint(SDL_HINT_VIDEODRIVER) || WaylandReachable()) return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  const int count = SDL_GetNumVideoDrivers();
  for (int i = 0; i < count; ++i) {
    const char* driver = SDL_GetVideoDriver(i);
    if (ShowsNothing(driver) || std::strcmp(driver, "wayland") == 0) continue;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
    const bool started = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    // The hint is cleared whether or not the start worked, so a later Open does not mistake this
    // loop's choice for one the host or user made.
    SDL_ResetHint(SDL_HINT_VIDEODRIVER);
    if (started) return true;
  }
  return false;
}

class SdlBackend final : public DisplayBackend {
 public:
  // Repeated calls after success do nothing. A failure leaves the video subsystem down and open_
  // false, so the next call tries again.
  bool Open() {
    if (open_) return true;
    DisplayLibraryCall call;
    if (!InitVideo()) return false;
    // SDL falls back to drivers that show nothing; those are no display.
    if (ShowsNothing(SDL_GetCurrentVideoDriver())) {
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
      return false;
    }
    open_ = true;
    return true;
  }

  // Windows are destroyed before video is quit. The open_ test keeps a backend that never opened
  // from quitting a subsystem it did not start.
  void Shutdown() override {
    DisplayLibraryCall call;
    for (auto& [hwnd, win] : windows_) SDL_DestroyWindow(win);
    windows_.clear();
    ids_.clear();
    if (open_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    open_ = false;
  }

  // Windows start hidden until ShowNative, and a zero or negative size becomes one pixel. Both
  // maps are filled so that calls by HWND and events by SDL window id each find the window.
  bool CreateNative(HWND hwnd, const char* title, int x, int y, int w, int h, bool popup) override {
    DisplayLibraryCall call;
    Uint32 flags = SDL_WINDOW_HIDDEN | (popup ? SDL_WINDOW_BORDERLESS : 0);
    SDL_Window* win = SDL_CreateWindow(title, x, y, w > 0 ? w : 1, h > 0 ? h : 1, flags);
    if (!win) return false;
    windows_[hwnd] = win;
    ids_[SDL_GetWindowID(win)] = hwnd;
    return true;
  }

  void DestroyNative(HWND hwnd) override {
    DisplayLibraryCall call;
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return;
    // The id is read from the window, so it is erased before the window is destroyed.
    ids_.erase(SDL_GetWindowID(it->second));
    SDL_DestroyWindow(it->second);
    windows_.erase(it);
  }

  void ShowNative(HWND hwnd, bool show) override {
    DisplayLibraryCall call;
    if (SDL_Window* win = Get(hwnd)) show ? SDL_ShowWindow(win) : SDL_HideWindow(win);
  }

  void MoveNative(HWND hwnd, int x, int y, int w, int h, bool popup) override {
    DisplayLibraryCall call;
    SDL_Window* win = Get(hwnd);
    if (!win) return;
    SDL_SetWindowBordered(win, popup ? SDL_FALSE : SDL_TRUE);
    SDL_SetWindowSize(win, w > 0 ? w : 1, h > 0 ? h : 1);
    SDL_SetWindowPosition(win, x, y);
  }

  void SetTitle(HWND hwnd, const char* utf8) override {
    DisplayLibraryCall call;
    if (SDL_Window* win = Get(hwnd)) SDL_SetWindowTitle(win, utf8);
  }

  // Only the overlap of the pixel buffer and the window surface is copied. A 640x480 buffer on an
  // 800x600 surface copies 640x480, and the rest keeps its old pixels. If a needed lock fails, the
  // frame is dropped.
  void Present(HWND hwnd, const WindowPixels& px) override {
    DisplayLibraryCall call;
    SDL_Window* win = Get(hwnd);
    if (!win || px.width <= 0 || px.height <= 0) return;
    SDL_Surface* surface = SDL_GetWindowSurface(win);
    if (!surface) return;
    int w = px.width < surface->w ? px.width : surface->w;
    int h = px.height < surface->h ? px.height : surface->h;
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
    SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_RGB888, px.pixels, px.pitch, surface->format->format,
                      surface->pixels, surface->pitch);
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(win);
  }

  // Leak checking is off only during each poll, not while the event is turned into messages.
  // Returns whether at least one event arrived.
  bool Pump() override {
    bool any = false;
    SDL_Event e;
    for (;;) {
      {
        DisplayLibraryCall call;
        if (!SDL_PollEvent(&e)) break;
      }
      any = true;
      Handle(e);
    }
    return any;
  }

  // Display 0's desktop mode is used; if SDL cannot report it, the answer is 1024 by 768.
  void ScreenSize(int* w, int* h) override {
    DisplayLibraryCall call;
    SDL_DisplayMode mode;
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
      *w = mode.w;
      *h = mode.h;
    } else {
      *w = 1024;
      *h = 768;
    }
  }

 private:
  SDL_Window* Get(HWND hwnd) {
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? nullptr : it->second;
  }
  HWND ById(Uint32 id) {
    auto it = ids_.find(id);
    return it == ids_.end() ? nullptr : it->second;
  }

  // Events for windows this backend does not know map to a null HWND and are dropped.
  void Handle(const SDL_Event& e) {
    switch (e.type) {
      case SDL_WINDOWEVENT: Window(e.window); break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: Key(e.key); break;
      case SDL_TEXTINPUT:
        if (HWND h = ById(e.text.windowID)) DisplayText(h, e.text.text);
        break;
      case SDL_MOUSEMOTION:
        if (HWND h = ById(e.motion.windowID))
          PostInput(h, WM_MOUSEMOVE, MouseFlags(e.motion.state), MAKELPARAM(e.motion.x, e.motion.y));
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: Button(e.button); break;
      case SDL_MOUSEWHEEL:
        if (HWND h = ById(e.wheel.windowID)) {
          int mx, my;
          Uint32 buttons = SDL_GetMouseState(&mx, &my);
          POINT p{mx, my};
          ClientToScreen(h, &p);  // the wheel reports screen coordinates
          // The high word is the signed wheel distance times WHEEL_DELTA. One notch toward the
          // user (y = -1) gives -120, stored as 0xFF88.
          WPARAM wp = MouseFlags(buttons) | (WPARAM(WORD(std::int16_t(e.wheel.y * WHEEL_DELTA))) << 16);
          PostInput(h, WM_MOUSEWHEEL, wp, MAKELPARAM(p.x, p.y));
        }
        break;
      default: break;
    }
  }

  void Window(const SDL_WindowEvent& we) {
    HWND h = ById(we.windowID);
    if (!h) return;
    switch (we.event) {
      // Closing becomes a system-command close request, so the host decides whether the window
      // really goes.
      case SDL_WINDOWEVENT_CLOSE: PostInput(h, WM_SYSCOMMAND, SC_CLOSE, 0); break;
      case SDL_WINDOWEVENT_MOVED:
      // Both moves and resizes read the full position and size back from SDL, so one handler
      // reports both.
      case SDL_WINDOWEVENT_SIZE_CHANGED: {
        SDL_Window* win = Get(h);
        int x, y, w, hh;
        SDL_GetWindowPosition(win, &x, &y);
        SDL_GetWindowSize(win, &w, &hh);
        DisplayMovedWindow(h, x, y, w, hh);
        break;
      }
      case SDL_WINDOWEVENT_EXPOSED: MarkWindowChanged(h); break;
      case SDL_WINDOWEVENT_FOCUS_GAINED: DisplayFocus(h, true); break;
      case SDL_WINDOWEVENT_FOCUS_LOST: DisplayFocus(h, false); break;
      default: break;
    }
  }

  void Key(const SDL_KeyboardEvent& ke) {
    HWND h = ById(ke.windowID);
    int vk, scan;
    bool extended;
    if (!h || !MapKey(ke.keysym.scancode, &vk, &scan, &extended)) return;
    bool down = ke.type == SDL_KEYDOWN;
    bool alt = (ke.keysym.mod & KMOD_ALT) != 0;
    // lParam: repeat count 1, scan code, extended flag, previous state, transition.
    DWORD lp = 1u | (DWORD(scan & 0xFF) << 16) | (extended ? 1u << 24 : 0u);
    // Bit 30 (previous state) is set on auto-repeated downs and on every up; bit 31 (transition)
    // only on ups. A first press of A gives 0x001E0001, and its release gives 0xC01E0001. Alt adds
    // bit 29 and selects the WM_SYS messages.
    if (down && ke.repeat) lp |= 1u << 30;
    if (!down) lp |= (1u << 30) | (1u << 31);
    if (alt) lp |= 1u << 29;
    UINT msg = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
    PostInput(h, msg, WPARAM(vk), LPARAM(lp));
  }

  void Button(const SDL_MouseButtonEvent& be) {
    HWND h = ById(be.windowID);
    if (!h) return;
    bool down = be.type == SDL_MOUSEBUTTONDOWN;
    UINT msg;
    switch (be.button) {
      case SDL_BUTTON_LEFT: msg = down ? WM_LBUTTONDOWN : WM_LBUTTONUP; break;
      case SDL_BUTTON_RIGHT: msg = down ? WM_RBUTTONDOWN : WM_RBUTTONUP; break;
      case SDL_BUTTON_MIDDLE: msg = down ? WM_MBUTTONDOWN : WM_MBUTTONUP; break;
      // Buttons other than left, right and middle post nothing.
      default: return;
    }
    PostInput(h, msg, MouseFlags(SDL_GetMouseState(nullptr, nullptr)), MAKELPARAM(be.x, be.y));
  }

  bool open_ = false;
  // One SDL window per HWND, owned by this backend until DestroyNative or Shutdown.
  std::map<HWND, SDL_Window*> windows_;
  // Reverse index from SDL window id to HWND, used by event handling. CreateNative and
  // DestroyNative keep it in step with windows_, and Shutdown clears it.
  std::map<Uint32, HWND> ids_;
};

}  // namespace

DisplayBackend* OpenSdlBackend() {
  // Constructed once in static storage and never destroyed, so no destructor runs at process exit.
  // Every successful call returns the same object.
  alignas(SdlBackend) static unsigned char storage[sizeof(SdlBackend)];
  static SdlBackend* backend = ::new (storage) SdlBackend;
  // Without a display this returns null, and because open_ stays false, a later call tries Open
  // again.
  return backend->Open() ? backend : nullptr;
}

}  // namespace zarns::user
#endif  // ZARNS_HAVE_SDL2
