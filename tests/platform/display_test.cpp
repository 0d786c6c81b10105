// The SDL2 display backend on a private X server (Xvfb): a top-level window
// appears on screen with the window's pixels, and closing it through the
// window manager protocol arrives as the Windows close sequence. Skips when
// no X server can be started or the library has no display backend.
#ifdef ZARNS_TEST_HAVE_X11
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/gdi.h"
#include "platform/user.h"

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

// X and SDL keep process-lifetime allocations of their own.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libX11\nleak:libSDL2\nleak:libdbus\nleak:libxcb\nleak:libXcursor\nleak:libXi\n";
}

namespace {

class XServer {
 public:
  XServer() {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      display_ = 60 + int((getpid() + attempt * 7) % 200);
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(display_);
      struct stat st;
      if (stat(socket.c_str(), &st) == 0) continue;  // taken
      pid_t pid = fork();
      if (pid == 0) {
        std::string name = ":" + std::to_string(display_);
        execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid < 0) return;
      for (int i = 0; i < 100; ++i) {
        if (stat(socket.c_str(), &st) == 0) {
          pid_ = pid;
          break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        zarns::SleepMs(30);
      }
      if (pid_ <= 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0; }
  std::string Name() const { return ":" + std::to_string(display_); }

 private:
  pid_t pid_ = -1;
  int display_ = 0;
};

std::vector<UINT> g_msgs;
struct Key {
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};
std::vector<Key> g_keys;
LRESULT Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  g_msgs.push_back(msg);
  if (msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_LBUTTONDOWN || msg == WM_MOUSEMOVE) g_keys.push_back({msg, wp, lp});
  return DefWindowProcA(h, msg, wp, lp);
}

// Pumps the queue for a while, dispatching everything.
void PumpFor(int ms) {
  DWORD start = zarns::TickCount();
  MSG m;
  while (DWORD(zarns::TickCount() - start) < DWORD(ms)) {
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
    zarns::SleepMs(5);
  }
}

TEST(Display, WindowPixelsReachTheScreenAndCloseArrivesAsMessages) {
  XServer server;
  if (!server.Running()) GTEST_SKIP() << "no X server";
  setenv("DISPLAY", server.Name().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  if (!zfOpenDisplay()) GTEST_SKIP() << "no display backend";
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 800);

  WNDCLASSA wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "ScreenTest";
  ASSERT_NE(RegisterClassA(&wc), 0);
  HWND h = CreateWindowExA(0, "ScreenTest", "zarns \xD6\xD0", WS_POPUP | WS_VISIBLE, 40, 30, 64,
                           48, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  // Left half red, right half drawn through a window DC in blue.
  zarns::user::WindowPixels px;
  ASSERT_TRUE(zarns::user::GetWindowPixels(h, &px));
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width / 2; ++x) px.pixels[y * px.width + x] = 0xFF0000;
  HDC dc = GetDC(h);
  ASSERT_NE(dc, nullptr);
  for (int y = 0; y < 48; ++y)
    for (int x = 32; x < 64; ++x) zarns::SetPixel(dc, x, y, zarns::RGB(0, 0, 255));
  ReleaseDC(h, dc);
  PumpFor(300);

  Display* x = XOpenDisplay(server.Name().c_str());
  ASSERT_NE(x, nullptr);
  POINT origin{0, 0};
  ClientToScreen(h, &origin);
  XImage* img = XGetImage(x, DefaultRootWindow(x), origin.x, origin.y, 64, 48, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  int red = 0, blue = 0;
  for (int yy = 0; yy < 48; ++yy)
    for (int xx = 0; xx < 64; ++xx) {
      unsigned long p = XGetPixel(img, xx, yy) & 0xFFFFFF;
      red += xx < 32 && p == 0xFF0000;
      blue += xx >= 32 && p == 0x0000FF;
    }
  XDestroyImage(img);
  EXPECT_EQ(red, 32 * 48);
  EXPECT_EQ(blue, 32 * 48);

  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  ASSERT_TRUE(XQueryTree(x, DefaultRootWindow(x), &root, &parent, &kids, &n));

  // A key pressed and released in the window: WM_KEYDOWN / WM_KEYUP with the
  // virtual key and the scan code, extended flag and transition bits.
  g_keys.clear();
  for (unsigned i = 0; i < n; ++i) {
    XSetInputFocus(x, kids[i], RevertToParent, CurrentTime);
    for (int type : {KeyPress, KeyRelease}) {
      XEvent e{};
      e.xkey.type = type;
      e.xkey.display = x;
      e.xkey.window = kids[i];
      e.xkey.root = DefaultRootWindow(x);
      e.xkey.subwindow = 0;
      e.xkey.time = CurrentTime;
      e.xkey.same_screen = True;
      e.xkey.keycode = XKeysymToKeycode(x, XK_Left);
      XSendEvent(x, kids[i], True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
    }
  }
  XFlush(x);
  for (int i = 0; i < 20 && g_keys.size() < 2; ++i) PumpFor(50);
  ASSERT_EQ(g_keys.size(), 2u);
  EXPECT_EQ(g_keys[0].msg, WM_KEYDOWN);
  EXPECT_EQ(g_keys[0].wp, WPARAM(VK_LEFT));
  EXPECT_EQ(g_keys[0].lp, LPARAM(0x014B0001));  // repeat 1, scan 0x4B, extended
  EXPECT_EQ(g_keys[1].msg, WM_KEYUP);
  EXPECT_EQ(DWORD(g_keys[1].lp), 0xC14B0001u);  // previous state and transition set

  // The pointer moves into the window, then clicks: WM_MOUSEMOVE, then
  // WM_LBUTTONDOWN with the button flag, both in client coordinates.
  for (unsigned i = 0; i < n; ++i) {
    XEvent m{};
    m.xmotion.type = MotionNotify;
    m.xmotion.display = x;
    m.xmotion.window = kids[i];
    m.xmotion.root = DefaultRootWindow(x);
    m.xmotion.x = 5;
    m.xmotion.y = 6;
    m.xmotion.same_screen = True;
    XSendEvent(x, kids[i], True, PointerMotionMask, &m);
    XEvent e{};
    e.xbutton.type = ButtonPress;
    e.xbutton.display = x;
    e.xbutton.window = kids[i];
    e.xbutton.root = DefaultRootWindow(x);
    e.xbutton.x = 5;
    e.xbutton.y = 6;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    XSendEvent(x, kids[i], True, ButtonPressMask, &e);
  }
  XFlush(x);
  for (int i = 0; i < 20 && g_keys.size() < 4; ++i) PumpFor(50);
  ASSERT_EQ(g_keys.size(), 4u);
  EXPECT_EQ(g_keys[2].msg, WM_MOUSEMOVE);
  EXPECT_EQ(g_keys[2].lp, MAKELPARAM(5, 6));
  EXPECT_EQ(g_keys[3].msg, WM_LBUTTONDOWN);
  EXPECT_EQ(g_keys[3].wp & MK_LBUTTON, MK_LBUTTON);
  EXPECT_EQ(g_keys[3].lp, MAKELPARAM(5, 6));

  // The window manager's close request: WM_SYSCOMMAND(SC_CLOSE), WM_CLOSE, destroy.
  Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(x, "WM_DELETE_WINDOW", False);
  for (unsigned i = 0; i < n; ++i) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = kids[i];
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(del);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, kids[i], False, NoEventMask, &e);
  }
  if (kids) XFree(kids);
  XFlush(x);
  XCloseDisplay(x);
  g_msgs.clear();
  for (int i = 0; i < 40 && IsWindow(h); ++i) PumpFor(50);
  EXPECT_FALSE(IsWindow(h));
  std::vector<UINT> expected = {WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY, WM_NCDESTROY};
  std::vector<UINT> closing;
  for (UINT m : g_msgs)
    if (m == WM_SYSCOMMAND || m == WM_CLOSE || m == WM_DESTROY || m == WM_NCDESTROY) closing.push_back(m);
  EXPECT_EQ(closing, expected);
  zfCloseDisplay();
}

}  // namespace
#endif  // ZARNS_TEST_HAVE_X11
