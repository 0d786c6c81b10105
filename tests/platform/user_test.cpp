// The headless windowing layer: classes, creation, destruction order, the
// queue's ordering of posted, quit and paint messages, key translation,
// DefWindowProcA, geometry and the clipboard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gdi.h"
#include "platform/user.h"

namespace {

// One record per call that reaches Recorder, appended in arrival order to g_seen, so tests can
// check both which messages came and their sequence across windows.
struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};
std::vector<Seen> g_seen;
// What Recorder answers to WM_NCCREATE; FALSE makes creation fail, and SetUp puts TRUE back before
// each test.
LRESULT g_ncCreateResult = TRUE;

// Logs every message before it is handled, answers WM_NCCREATE itself and passes everything else
// to DefWindowProcA, so the default closing, erasing and validating still happen while being
// observed.
LRESULT Recorder(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  g_seen.push_back({h, msg, wp, lp});
  if (msg == WM_NCCREATE) return g_ncCreateResult;
  return DefWindowProcA(h, msg, wp, lp);
}

class User : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset must come first: SetUp registers "Rec" every time, and a duplicate registration
    // returns 0 and would fail the assertion below.
    zarns::user::ResetForTest();
    g_seen.clear();
    g_ncCreateResult = TRUE;
    WNDCLASSA wc{};
    wc.lpfnWndProc = Recorder;
    // The erase test later expects this class's background to fill the client area with 0xF0F0F0.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(std::uintptr_t(COLOR_MENU + 1));
    wc.lpszClassName = "Rec";
    ASSERT_NE(RegisterClassA(&wc), 0);
  }
  void TearDown() override { zarns::user::ResetForTest(); }

  static HWND Make(DWORD style = WS_POPUP, HWND parent = nullptr, int x = 10, int y = 20,
                   int w = 100, int h = 80) {
    // The class is looked up as "REC" though registered as "Rec", so every window made here also
    // depends on case-insensitive class names.
    return CreateWindowExA(0, "REC", "t", style, x, y, w, h, parent, nullptr, nullptr, nullptr);
  }
  // Keeps only the messages recorded for h, in the order they arrived.
  static std::vector<UINT> Msgs(HWND h) {
    std::vector<UINT> out;
    for (const Seen& s : g_seen)
      if (s.hwnd == h) out.push_back(s.msg);
    return out;
  }
  // Removes messages without dispatching them; it is used where the windows are hidden, since a
  // pending WM_PAINT keeps returning until something validates it.
  static void Drain() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
};

TEST_F(User, ClassesAndCreationFailures) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = Recorder;
  wc.lpszClassName = "rEc";
  EXPECT_EQ(RegisterClassA(&wc), 0);  // names ignore case
  EXPECT_EQ(CreateWindowExA(0, "nope", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(Make(WS_CHILD), nullptr);  // a child needs a parent
  // A parent handle that names no window is refused just like a missing one.
  EXPECT_EQ(Make(WS_CHILD, reinterpret_cast<HWND>(std::uintptr_t(0x999990))), nullptr);
  // With WM_NCCREATE refused, creation returns null, yet the window already existed long enough to
  // be sent messages.
  g_ncCreateResult = FALSE;
  g_seen.clear();
  EXPECT_EQ(Make(), nullptr);
  ASSERT_FALSE(g_seen.empty());
  // The first recorded message carries the refused window's handle, which must no longer be valid.
  EXPECT_FALSE(IsWindow(g_seen.front().hwnd));
}

// With x set to CW_USEDEFAULT, y is read as the first show command of a WS_VISIBLE window: SW_HIDE
// keeps it hidden, while SW_SHOWNORMAL and CW_USEDEFAULT show it; without WS_VISIBLE the window
// stays hidden whatever y is.
TEST_F(User, DefaultPlacementAndTheFirstShowCommand) {
  struct Case {
    DWORD style;
    int y;
    bool visible;
  } cases[] = {
      {WS_OVERLAPPEDWINDOW, 0, false},
      {WS_OVERLAPPEDWINDOW | WS_VISIBLE, SW_HIDE, false},
      {WS_OVERLAPPEDWINDOW | WS_VISIBLE, SW_SHOWNORMAL, true},
      {WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT, true},
  };
  for (const Case& c : cases) {
    HWND h = Make(c.style, nullptr, CW_USEDEFAULT, c.y, CW_USEDEFAULT, 5);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(IsWindowVisible(h) != 0, c.visible) << c.y;
    RECT r;
    GetWindowRect(h, &r);
    EXPECT_EQ(r.right - r.left, GetSystemMetrics(SM_CXSCREEN) * 3 / 4);  // h is ignored
    EXPECT_GT(r.bottom - r.top, 5);
  }
}

// Destruction sends WM_DESTROY to a window before its children and WM_NCDESTROY after them,
// walking the children depth first in creation order.
TEST_F(User, DestroyOrderAndHandlesAreNeverReused) {
  HWND parent = Make();
  HWND a = Make(WS_CHILD, parent);
  HWND b = Make(WS_CHILD, parent);
  HWND grandchild = Make(WS_CHILD, a);
  g_seen.clear();
  ASSERT_TRUE(DestroyWindow(parent));
  std::vector<std::pair<HWND, UINT>> order;
  for (const Seen& s : g_seen) order.push_back({s.hwnd, s.msg});
  // Traced: parent is destroyed, then child a and its grandchild fully, then b, and parent's
  // WM_NCDESTROY comes last.
  std::vector<std::pair<HWND, UINT>> expected = {
      {parent, WM_DESTROY},     {a, WM_DESTROY}, {grandchild, WM_DESTROY},
      {grandchild, WM_NCDESTROY}, {a, WM_NCDESTROY}, {b, WM_DESTROY},
      {b, WM_NCDESTROY},        {parent, WM_NCDESTROY}};
  EXPECT_EQ(order, expected);
  for (HWND h : {parent, a, b, grandchild}) EXPECT_FALSE(IsWindow(h));
  // A second destroy fails because the handle is already invalid.
  EXPECT_FALSE(DestroyWindow(parent));
  // Twenty fresh windows; none may receive a handle that belonged to a destroyed one.
  for (int i = 0; i < 20; ++i) {
    HWND n = Make();
    for (HWND old : {parent, a, b, grandchild}) EXPECT_NE(n, old);
  }
}

TEST_F(User, QueueDeliversPostedThenQuitThenPaint) {
  HWND h = Make(WS_POPUP | WS_VISIBLE);
  ASSERT_TRUE(IsWindowVisible(h));  // showing left a paint pending
  PostMessageA(h, WM_USER, 1, 0);
  PostQuitMessage(7);
  PostMessageA(h, WM_USER, 2, 0);  // posted after the quit, still ahead of it
  MSG m;
  // PM_NOREMOVE leaves the message in place, so the next GetMessageA still returns the first
  // WM_USER.
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_USER);
  ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
  EXPECT_EQ(m.wParam, 1u);
  ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
  EXPECT_EQ(m.wParam, 2u);
  // WM_QUIT makes GetMessageA return 0 and carries the exit code 7 in wParam.
  EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 7u);
  // WM_PAINT comes until the update region is validated.
  for (int i = 0; i < 2; ++i) {
    // GetMessageA does not validate, so the same window's WM_PAINT is returned again on the second
    // pass.
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, WM_PAINT);
    EXPECT_EQ(m.hwnd, h);
  }
  DispatchMessageA(&m);  // DefWindowProcA validates
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  // Messages for a destroyed window are dropped, and posting to it fails.
  PostMessageA(h, WM_USER, 3, 0);
  DestroyWindow(h);
  // The WM_USER posted before the destroy has been discarded with its window.
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_FALSE(PostMessageA(h, WM_USER, 0, 0));
  // A null MSG pointer is an error, reported as -1.
  EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
}

// Invalidating a hidden window queues no paint; once it is shown, UpdateWindow sends WM_PAINT
// directly and DefWindowProcA's paint handling validates it.
TEST_F(User, HiddenWindowsGetNoPaintAndUpdateWindowPaintsAtOnce) {
  HWND h = Make();
  InvalidateRect(h, nullptr, FALSE);
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  ShowWindow(h, SW_SHOW);
  g_seen.clear();
  UpdateWindow(h);
  // Recorder logs WM_PAINT before DefWindowProcA handles it, so WM_ERASEBKGND arriving second is
  // sent from inside the default paint handling.
  EXPECT_EQ(Msgs(h), (std::vector<UINT>{WM_PAINT, WM_ERASEBKGND}));
  g_seen.clear();
  UpdateWindow(h);  // nothing left to paint
  EXPECT_TRUE(Msgs(h).empty());
}

TEST_F(User, TranslateMessageMakesCharactersInTheAnsiCodePage) {
  HWND h = Make();
  struct Case {
    UINT msg;
    int vk;
    bool shift;
    UINT expectMsg;  // 0: no character
    WPARAM ch;
  } cases[] = {
      {WM_KEYDOWN, 'A', false, WM_CHAR, 'a'},       {WM_KEYDOWN, 'A', true, WM_CHAR, 'A'},
      {WM_KEYDOWN, '1', true, WM_CHAR, '!'},        {WM_KEYDOWN, VK_RETURN, false, WM_CHAR, '\r'},
      {WM_KEYDOWN, VK_OEM_2, true, WM_CHAR, '?'},   {WM_SYSKEYDOWN, 'X', false, WM_SYSCHAR, 'x'},
      {WM_KEYDOWN, VK_LEFT, false, 0, 0},           {WM_KEYUP, 'A', false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vk);
    Drain();
    // Shift is pressed by posting its key-down; it is taken off the queue untranslated before the
    // case's own key.
    if (c.shift) zarns::user::PostInput(h, WM_KEYDOWN, VK_SHIFT, 0);
    // The character message must carry this lParam unchanged.
    zarns::user::PostInput(h, c.msg, WPARAM(c.vk), 0x001E0001);
    PostMessageA(h, WM_USER, 0, 0);  // the character must come before this
    MSG m;
    if (c.shift) GetMessageA(&m, nullptr, 0, 0);
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
    // The translated character is queued ahead of the WM_USER posted earlier.
    TranslateMessage(&m);
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
    // The cursor key and the key-up produce no character, so the next message is the WM_USER.
    if (c.expectMsg) {
      EXPECT_EQ(m.message, c.expectMsg);
      EXPECT_EQ(m.wParam, c.ch);
      EXPECT_EQ(m.lParam, 0x001E0001);
    } else {
      EXPECT_EQ(m.message, WM_USER);
    }
    // Releases shift so the next case starts unshifted; Drain removes this key-up.
    if (c.shift) zarns::user::PostInput(h, WM_KEYUP, VK_SHIFT, 0);
  }
  // The last case's shift key-up is only removed here, after which GetKeyState must report shift
  // released.
  Drain();
  EXPECT_EQ(GetKeyState(VK_SHIFT) & 0x8000, 0);
  // Text typed on the display: one WM_CHAR per byte of a double-byte character.
  zarns::user::DisplayText(h, "a\xE4\xB8\xAD");  // "a" then U+4E2D, D6 D0 in CP936
  MSG m;
  std::vector<WPARAM> bytes;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) bytes.push_back(m.wParam);
  EXPECT_EQ(bytes, (std::vector<WPARAM>{0xD6, 0xD0}));
}

// SC_CLOSE and WM_CLOSE both end in destruction through DefWindowProcA; WM_ERASEBKGND returns 1
// and fills with the class background; an unhandled message returns 0.
TEST_F(User, DefWindowProcClosesErasesAndValidates) {
  HWND a = Make(WS_POPUP | WS_VISIBLE);
  SendMessageA(a, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(IsWindow(a));
  HWND b = Make();
  SendMessageA(b, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(b));
  HWND c = Make(WS_POPUP, nullptr, 0, 0, 4, 3);
  EXPECT_EQ(SendMessageA(c, WM_ERASEBKGND, 0, 0), 1);
  // A 4 x 3 popup has no caption, so its pixels cover exactly 12 client points.
  zarns::user::WindowPixels px;
  ASSERT_TRUE(zarns::user::GetWindowPixels(c, &px));
  ASSERT_EQ(px.width * px.height, 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(px.pixels[i], 0xF0F0F0u);
  EXPECT_EQ(SendMessageA(c, WM_USER, 0, 0), 0);
}

// Only the caption height is taken from the client area: the width stays 200 and the origin moves
// down by cap. The child at (5, 6) in the parent's client area has its origin at (105, 56 + cap),
// so its point (1, 1) lands at (106, 57 + cap).
TEST_F(User, GeometryFollowsTheCaption) {
  HWND top = Make(WS_OVERLAPPEDWINDOW, nullptr, 100, 50, 200, 150);
  int cap = GetSystemMetrics(SM_CYCAPTION);
  RECT r;
  GetClientRect(top, &r);
  EXPECT_EQ(r.right, 200);
  EXPECT_EQ(r.bottom, 150 - cap);
  POINT p{0, 0};
  ClientToScreen(top, &p);
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.y, 50 + cap);
  HWND child = Make(WS_CHILD | WS_VISIBLE, top, 5, 6, 20, 10);
  p = POINT{1, 1};
  ClientToScreen(child, &p);
  EXPECT_EQ(p.x, 106);
  EXPECT_EQ(p.y, 57 + cap);
  ScreenToClient(child, &p);
  EXPECT_EQ(p.x, 1);
  g_seen.clear();
  // WM_SIZE comes before WM_MOVE, and its lParam holds the new client size, here 300 by 200 - cap.
  MoveWindow(top, 0, 0, 300, 200, TRUE);
  std::vector<UINT> msgs = Msgs(top);
  EXPECT_EQ(msgs, (std::vector<UINT>{WM_SIZE, WM_MOVE}));
  EXPECT_EQ(g_seen[0].lp, MAKELPARAM(300, 200 - cap));
  GetWindowRect(top, &r);
  EXPECT_EQ(r.right, 300);
  // A popup has no caption: the client area is the window.
  SetWindowLongA(top, GWL_STYLE, LONG(WS_POPUP));
  GetClientRect(top, &r);
  EXPECT_EQ(r.bottom, 200);
}

// SW_SHOWNORMAL activates and focuses a, SW_SHOWNOACTIVATE leaves focus where it is, and SetFocus
// returns the old focus after sending it WM_KILLFOCUS and then WM_SETFOCUS to the new one.
TEST_F(User, FocusAndActivation) {
  HWND a = Make(WS_POPUP);
  HWND b = Make(WS_POPUP);
  ShowWindow(a, SW_SHOWNORMAL);
  EXPECT_EQ(GetFocus(), a);
  EXPECT_EQ(GetActiveWindow(), a);
  g_seen.clear();
  ShowWindow(b, SW_SHOWNOACTIVATE);
  EXPECT_EQ(GetFocus(), a);
  g_seen.clear();
  EXPECT_EQ(SetFocus(b), a);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].hwnd, a);
  EXPECT_EQ(g_seen[0].msg, WM_KILLFOCUS);
  EXPECT_EQ(g_seen[1].hwnd, b);
  EXPECT_EQ(g_seen[1].msg, WM_SETFOCUS);
  // ShowWindow reports whether the window was visible before the call: TRUE the first time, FALSE
  // once already hidden.
  EXPECT_EQ(ShowWindow(b, SW_HIDE), TRUE);
  EXPECT_EQ(ShowWindow(b, SW_HIDE), FALSE);
  DestroyWindow(b);
  // Destroying the focused window leaves no focus at all rather than moving it to a.
  EXPECT_EQ(GetFocus(), nullptr);
}

// Handles given to the CF_BITMAP deleter, in call order; only the clipboard test fills it.
std::vector<HANDLE> g_deleted;

TEST_F(User, ClipboardOwnsItsDataUntilReplacedOrEmptied) {
  zarns::user::SetClipboardDeleter(CF_BITMAP, [](HANDLE h) { g_deleted.push_back(h); });
  HANDLE one = reinterpret_cast<HANDLE>(std::uintptr_t(0x111));
  HANDLE two = reinterpret_cast<HANDLE>(std::uintptr_t(0x222));
  EXPECT_EQ(SetClipboardData(CF_BITMAP, one), nullptr);  // not open: refused, caller keeps it
  ASSERT_TRUE(OpenClipboard(nullptr));
  // The clipboard is already open, so a second open fails.
  EXPECT_FALSE(OpenClipboard(nullptr));
  EXPECT_EQ(SetClipboardData(CF_BITMAP, one), one);
  // Replacing the data frees the old handle at once through the deleter.
  EXPECT_EQ(SetClipboardData(CF_BITMAP, two), two);
  EXPECT_EQ(g_deleted, std::vector<HANDLE>{one});
  EXPECT_EQ(GetClipboardData(CF_BITMAP), two);
  // Closing keeps the data; only emptying releases it.
  EXPECT_TRUE(CloseClipboard());
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_BITMAP));
  EXPECT_FALSE(EmptyClipboard());  // needs the clipboard open
  OpenClipboard(nullptr);
  // Emptying frees the remaining handle, so both have now passed through the deleter.
  EmptyClipboard();
  CloseClipboard();
  EXPECT_EQ(g_deleted, (std::vector<HANDLE>{one, two}));
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_BITMAP));
  // Unregisters the deleter so later tests never call into g_deleted.
  zarns::user::SetClipboardDeleter(CF_BITMAP, nullptr);
}

}  // namespace

namespace {

// Registers no class of its own; each test resets the windowing state before and after.
class HugeWindow : public ::testing::Test {
 protected:
  void SetUp() override { zarns::user::ResetForTest(); }
  void TearDown() override { zarns::user::ResetForTest(); }
};

// A window far larger than any screen keeps its size, but pixels only for a
// bounded top-left part: asking for it never tries to allocate terabytes.
TEST_F(HugeWindow, KeepsPixelsForABoundedTopLeftPart) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "Huge";
  ASSERT_NE(RegisterClassA(&wc), 0);
  // 1048576 pixels per side; a full backing store at 4 bytes each would be 4 TiB.
  const int side = 1 << 20;
  HWND h = CreateWindowExA(0, "Huge", "", WS_POPUP, 0, 0, side, side, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  RECT rc{};
  ASSERT_TRUE(GetClientRect(h, &rc));
  EXPECT_EQ(rc.right, side);
  EXPECT_EQ(rc.bottom, side);
  zarns::user::WindowPixels px{};
  ASSERT_TRUE(zarns::user::GetWindowPixels(h, &px));
  ASSERT_NE(px.pixels, nullptr);
  EXPECT_GT(px.width, 0);
  EXPECT_LT(px.width, side);
  EXPECT_LT(px.height, side);
  // Kept rows are packed at 4 bytes per pixel with no padding.
  EXPECT_EQ(px.pitch, px.width * 4);
  px.pixels[std::size_t(px.height) * std::size_t(px.width) - 1] = 0x123456;  // the last kept pixel exists
  // A device context of the window draws into the kept part and clips the rest.
  HDC dc = GetDC(h);
  ASSERT_NE(dc, nullptr);
  // Inside the kept part drawing works and reads back the same colour.
  EXPECT_NE(zarns::SetPixel(dc, 3, 4, zarns::RGB(1, 2, 3)), zarns::CLR_INVALID);
  EXPECT_EQ(zarns::GetPixel(dc, 3, 4), zarns::RGB(1, 2, 3));
  // Past the kept part GetPixel reports CLR_INVALID even though the point lies within the client
  // rectangle.
  EXPECT_EQ(zarns::GetPixel(dc, side - 1, side - 1), zarns::CLR_INVALID);
  ReleaseDC(h, dc);
  DestroyWindow(h);
}

}  // namespace
