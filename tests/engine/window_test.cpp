// The window shell over the headless windowing layer.
#include "zarns/window.h"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>
#include <vector>

#include "engine/library.h"
#include "engine/window_internal.h"
#include "memmgr/memmgr.h"
#include "platform/user.h"
#include "support/alloc_sweep.h"

namespace {

// A copied window object would destroy its window and children twice.
static_assert(!std::is_copy_constructible_v<VWindow> && !std::is_copy_assignable_v<VWindow>);

// Inst, H and D turn small integers into handle types, so tests can name instances, windows and
// device contexts by number. This file only compares these values.
HINSTANCE Inst(std::uintptr_t v) { return reinterpret_cast<HINSTANCE>(v); }
HWND H(std::uintptr_t v) { return reinterpret_cast<HWND>(v); }
HDC D(std::uintptr_t v) { return reinterpret_cast<HDC>(v); }

// Messages seen by windows of the recording classes, in order.
struct Seen {
  HWND hwnd;
  UINT msg;
};
// Every message that a recording-class window receives is logged here in arrival order. SetUp
// clears the log, so each test sees only its own windows' traffic.
std::vector<Seen> g_seen;

// Logs first and then forwards to VWindow::WndProc. Messages that arrive before an object is
// attached (WM_NCCREATE, WM_CREATE) are therefore recorded too, and message routing still runs for
// attached windows.
LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  g_seen.push_back({hwnd, msg});
  return VWindow::WndProc(hwnd, msg, wp, lp);
}

class Shell : public ::testing::Test {
 protected:
  // Resets the headless user layer and the shell's statics, then zeroes the call counters, so each
  // test's counts start from its own first call.
  void SetUp() override {
    zarns::user::ResetForTest();
    zarns::ResetWindowShellForTest();
    zarns::user::ResetCalls();
    g_seen.clear();
  }
  // Clears any armed allocation failures so they cannot carry into the resets that follow or into
  // the next test.
  void TearDown() override {
    memmgr::ClearFailures();
    zarns::user::ResetForTest();
    zarns::ResetWindowShellForTest();
  }
  // Registers a class under the given name whose procedure is RecordingProc. The ASSERT_NE inside
  // this void helper returns from the helper only, not from the calling test.
  static void RegisterRecording(const char* name) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = name;
    ASSERT_NE(RegisterClassA(&wc), 0);
  }
  // Picks one window's messages out of the shared log and keeps their order.
  static std::vector<UINT> MessagesOf(HWND h) {
    std::vector<UINT> out;
    for (const Seen& s : g_seen)
      if (s.hwnd == h) out.push_back(s.msg);
    return out;
  }
};

// --- routing ----------------------------------------------------------------

std::vector<const char*> g_calls;
// Read by DerivedWin::OnUser as its return value. A case sets it to 5 to let the base handler run
// as well, or to -1 to stop the message there.
int g_derivedResult = 0;

// Its table holds two entries for WM_USER + 1, where only the first ever runs, and one entry after
// ZARNS_MESSAGE_END that the scan never reaches.
class BaseWin : public VWindow {
 public:
  // The shell finds a class's handlers through this override, so each subclass must return its own
  // table and not its base's.
  const VMessageFunc* GetMessageEntries() const override { return messageEntries; }
  int OnUser(WPARAM, LPARAM) {
    g_calls.push_back("base");
    return 7;
  }
  int OnUserAgain(WPARAM, LPARAM) {
    g_calls.push_back("base-second");  // a second entry for the same message is never reached
    return 0;
  }
  static const VMessageFunc messageEntries[];
};
// The first entry names the base table to fall back on, and ZARNS_MESSAGE_END closes the list. The
// test at the end of this section checks that the base link and a null handler mark the two ends.
const VMessageFunc BaseWin::messageEntries[] = {
    ZARNS_MESSAGE_BASE(VWindow::messageEntries),
    ZARNS_ON_MESSAGE(WM_USER + 1, BaseWin::OnUser),
    ZARNS_ON_MESSAGE(WM_USER + 1, BaseWin::OnUserAgain),
    ZARNS_ON_MESSAGE(WM_ERASEBKGND, BaseWin::OnUser),
    ZARNS_MESSAGE_END(),
    ZARNS_ON_MESSAGE(WM_USER + 2, BaseWin::OnUser),  // past the end: never scanned
};

// Its entries are tried before BaseWin's. For a message both classes map, the derived handler runs
// first and the base handler runs after it, unless the derived handler returns -1.
class DerivedWin : public BaseWin {
 public:
  const VMessageFunc* GetMessageEntries() const override { return messageEntries; }
  // Hides BaseWin::OnUser rather than overriding it, because the table decides which handler is
  // called. The checks show that a full 64-bit wparam and a negative lparam reach the handler
  // unchanged.
  int OnUser(WPARAM wp, LPARAM lp) {
    g_calls.push_back("derived");
    EXPECT_EQ(wp, WPARAM(0x1122334455667788ull));  // pointer-sized parameters arrive whole
    EXPECT_EQ(lp, LPARAM(-2));
    return g_derivedResult;
  }
  static const VMessageFunc messageEntries[];
};
const VMessageFunc DerivedWin::messageEntries[] = {
    ZARNS_MESSAGE_BASE(BaseWin::messageEntries),
    ZARNS_ON_MESSAGE(WM_USER + 1, DerivedWin::OnUser),
    ZARNS_ON_MESSAGE(WM_ERASEBKGND, DerivedWin::OnUser),
    ZARNS_MESSAGE_END(),
};

// VWindow's table is the root: entry 0 has a null base, and its END follows at index 1.
// VApplication's table links to it and maps WM_DESTROY to OnDestroy, followed by END.
TEST_F(Shell, LibraryMapsChainAsDocumented) {
  EXPECT_EQ(VWindow::messageEntries[0].base, nullptr);
  EXPECT_EQ(VWindow::messageEntries[1].handler, nullptr);
  EXPECT_EQ(VApplication::messageEntries[0].base, &VWindow::messageEntries[0]);
  EXPECT_EQ(VApplication::messageEntries[1].message, WM_DESTROY);
  EXPECT_EQ(VApplication::messageEntries[1].handler,
            static_cast<VMessageHandler>(&VApplication::OnDestroy));
  EXPECT_EQ(VApplication::messageEntries[2].handler, nullptr);
}

// Each case gives the message, what the derived handler returns, the handlers expected to run,
// SendMessageA's result and how many times DefWindowProcA is called. For example, WM_USER + 1 with
// -1 runs only "derived" and never reaches DefWindowProcA, so the result is 0. With 5, both
// handlers run and then DefWindowProcA runs once.
TEST_F(Shell, HandlersRunDerivedFirstAndMinusOneStopsTheMessage) {
  struct Case {
    UINT msg;
    int derivedResult;
    std::vector<const char*> calls;
    LRESULT result;
    int defCalls;
  } cases[] = {
      {WM_USER + 1, 5, {"derived", "base"}, 0, 1},
      {WM_USER + 1, -1, {"derived"}, 0, 0},
      {WM_USER + 2, 5, {}, 0, 1},  // no entry: straight to DefWindowProcA
      // The result is DefWindowProcA's (1 for an erased background), not the handlers'.
      {WM_ERASEBKGND, 5, {"derived", "base"}, 1, 1},
      {WM_ERASEBKGND, -1, {"derived"}, 0, 0},
  };
  // Every test in this file that creates a plain VWindow calls Init first.
  VWindow::Init(Inst(1));
  DerivedWin w;
  ASSERT_TRUE(w.Create("w", WS_OVERLAPPEDWINDOW, 100, 80, 0, 0, nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.msg << " " << c.derivedResult);
    g_calls.clear();
    g_derivedResult = c.derivedResult;
    // Counters are zeroed for each case, so defWindowProc counts only this case's single send.
    zarns::user::ResetCalls();
    LRESULT r = SendMessageA(w.GetHandle(), c.msg, WPARAM(0x1122334455667788ull), -2);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(zarns::user::GetCalls().defWindowProc, c.defCalls);
    ASSERT_EQ(g_calls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) EXPECT_STREQ(g_calls[i], c.calls[i]);
  }
}

// --- registration and creation ------------------------------------------------

TEST_F(Shell, FirstInstanceRegistersOnceAndEveryWindowUsesIt) {
  // Only the first application object registers the class. The window created through b still
  // carries instance 0x1000, the first object's, not b's own 0x2000.
  VApplication a(Inst(0x1000));
  VApplication b(Inst(0x2000));
  EXPECT_EQ(zarns::user::GetCalls().registerClass, 1);
  ASSERT_TRUE(a.CreateMainWindow());
  ASSERT_TRUE(b.Create("b", WS_POPUP, 10, 10, 0, 0, nullptr));
  EXPECT_EQ(GetWindowLongPtrA(a.GetHandle(), GWLP_HINSTANCE), LONG_PTR(0x1000));
  EXPECT_EQ(GetWindowLongPtrA(b.GetHandle(), GWLP_HINSTANCE), LONG_PTR(0x1000));
  // Class names ignore case: the host's "demowindow" is a second registration.
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "demowindow";
  EXPECT_EQ(RegisterClassA(&wc), 0);
}

// After CreateMainWindow the window exists but is not yet shown. It has the title "Quenvale", a
// non-empty rectangle and every WS_OVERLAPPEDWINDOW style bit.
TEST_F(Shell, MainWindowStaysHiddenUntilExcuteShowsIt) {
  VApplication app(Inst(1));
  ASSERT_TRUE(app.CreateMainWindow());
  HWND h = app.GetHandle();
  EXPECT_FALSE(IsWindowVisible(h));
  // Sixteen bytes hold the eight-letter title and its terminator.
  char title[16];
  GetWindowTextA(h, title, sizeof title);
  EXPECT_STREQ(title, "Quenvale");
  RECT r;
  ASSERT_TRUE(GetWindowRect(h, &r));
  EXPECT_GT(r.right - r.left, 0);
  EXPECT_GT(r.bottom - r.top, 0);
  EXPECT_EQ(GetWindowLongA(h, GWL_STYLE) & WS_OVERLAPPEDWINDOW, LONG(WS_OVERLAPPEDWINDOW));
}

// CreateEx makes its window with the "QVWINDOW" class. While no class of that name exists,
// creation fails and the handle stays null. Once RecordingProc is registered under that name, the
// window's GWLP_USERDATA holds the object's address.
TEST_F(Shell, CreateExUsesTheHostsClassAndFailsWithoutIt) {
  VWindow::Init(Inst(1));
  VWindow w;
  EXPECT_FALSE(w.CreateEx(0, "x", WS_POPUP, 10, 10, 0, 0, nullptr));
  EXPECT_EQ(w.GetHandle(), nullptr);
  RegisterRecording("QVWINDOW");
  ASSERT_TRUE(w.CreateEx(0, "x", WS_POPUP, 10, 10, 0, 0, nullptr));
  EXPECT_EQ(GetWindowLongPtrA(w.GetHandle(), GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&w));
  // Messages sent during creation came before the object was attached.
  std::vector<UINT> msgs = MessagesOf(w.GetHandle());
  // RecordingProc logged the first three messages in the order the system sends them during
  // creation.
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], WM_NCCREATE);
  EXPECT_EQ(msgs[1], WM_NCCALCSIZE);
  EXPECT_EQ(msgs[2], WM_CREATE);
}

// A second Create on the same object makes a new window and detaches the old one by setting its
// GWLP_USERDATA to 0, but does not destroy it. After the object is gone, WM_USER + 1 sent to the
// old window reaches no BaseWin handler, and the test must destroy that window itself.
TEST_F(Shell, SecondCreateDetachesTheOldWindow) {
  VWindow::Init(Inst(1));
  g_calls.clear();
  HWND first;
  {
    BaseWin w;
    ASSERT_TRUE(w.Create("a", WS_POPUP, 10, 10, 0, 0, nullptr));
    first = w.GetHandle();
    ASSERT_TRUE(w.Create("b", WS_POPUP, 10, 10, 0, 0, nullptr));
    EXPECT_NE(first, w.GetHandle());
    EXPECT_EQ(GetWindowLongPtrA(first, GWLP_USERDATA), 0);
  }
  // The object is gone; the old window's messages end in DefWindowProcA.
  ASSERT_TRUE(IsWindow(first));
  SendMessageA(first, WM_USER + 1, 0, 0);
  EXPECT_TRUE(g_calls.empty());
  DestroyWindow(first);
}

// Because the failed CreateEx leaves no window, the destructor has nothing to destroy or release,
// and both counters stay at zero.
TEST_F(Shell, DeletingAnObjectWithoutAWindowCallsNothing) {
  VWindow::Init(Inst(1));
  zarns::user::ResetCalls();
  {
    VWindow w;
    EXPECT_FALSE(w.CreateEx(0, "x", WS_POPUP, 10, 10, 0, 0, nullptr));
  }
  EXPECT_EQ(zarns::user::GetCalls().destroyWindow, 0);
  EXPECT_EQ(zarns::user::GetCalls().releaseDC, 0);
}

// GetText returns a pointer into one buffer shared by every window. b's call therefore overwrites
// the text that t1 still points to. Setting 400 characters reads back as 255, so longer text is
// cut at that length.
TEST_F(Shell, GetTextSharesOneBuffer) {
  VWindow::Init(Inst(1));
  VWindow a, b;
  ASSERT_TRUE(a.Create("first", WS_POPUP, 10, 10, 0, 0, nullptr));
  ASSERT_TRUE(b.Create("second", WS_POPUP, 10, 10, 0, 0, nullptr));
  const char* t1 = a.GetText();
  EXPECT_STREQ(t1, "first");
  const char* t2 = b.GetText();
  EXPECT_EQ(t1, t2);
  EXPECT_STREQ(t1, "second");
  std::string longText(400, 'x');
  a.SetText(longText.c_str());
  EXPECT_EQ(std::string(a.GetText()), std::string(255, 'x'));
}

// --- children -----------------------------------------------------------------

TEST_F(Shell, ChildrenGrowBy32AndDieInOrderBeforeTheirParent) {
  // Thirty-three children take two growth steps of 32, which gives a capacity of 64. Deleting the
  // parent sends WM_DESTROY to the children in creation order and then to the parent. The order is
  // checked against kids with the parent's handle appended.
  VWindow::Init(Inst(1));
  RegisterRecording("QVWINDOW");
  RegisterRecording("KID");
  auto* parent = new VWindow;
  ASSERT_NE(parent, nullptr);
  ASSERT_TRUE(parent->CreateEx(0, "p", WS_POPUP, 300, 300, 0, 0, nullptr));
  std::vector<HWND> kids;
  for (int i = 0; i < 33; ++i) {
    // The arguments are class, text, style, x = i, y, a 5 by 5 size and the id 100 + i. The window
    // reads that id back as GWLP_ID.
    VWindow* c = parent->CreateChild("KID", "k", 0, i, 0, 5, 5, std::uintptr_t(100 + i));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(GetWindowLongPtrA(c->GetHandle(), GWLP_ID), LONG_PTR(100 + i));
    // Accepts a hidden child only when the parent itself is hidden.
    EXPECT_TRUE(IsWindowVisible(c->GetHandle()) || !IsWindowVisible(parent->GetHandle()));
    EXPECT_EQ(GetParent(c->GetHandle()), parent->GetHandle());
    kids.push_back(c->GetHandle());
  }
  EXPECT_EQ(parent->ChildCount(), 33);
  EXPECT_EQ(parent->ChildCapacity(), 64);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(parent->Child(i)->GetHandle(), kids[size_t(i)]);

  HWND ph = parent->GetHandle();
  g_seen.clear();
  // Only the parent is deleted; its destructor must take all 33 children with it.
  delete parent;
  std::vector<HWND> destroyed;
  for (const Seen& s : g_seen)
    if (s.msg == WM_DESTROY) destroyed.push_back(s.hwnd);
  kids.push_back(ph);
  EXPECT_EQ(destroyed, kids);
  for (HWND h : kids) EXPECT_FALSE(IsWindow(h));
}

// Deleting b directly destroys its window and removes it from the parent's list. a and c keep
// their relative order, and the parent later deletes just those two.
TEST_F(Shell, ChildDeletedDirectlyLeavesItsParent) {
  VWindow::Init(Inst(1));
  RegisterRecording("KID");
  auto* parent = new VWindow;
  ASSERT_TRUE(parent->Create("p", WS_POPUP, 300, 300, 0, 0, nullptr));
  VWindow* a = parent->CreateChild("KID", "a", 0, 0, 0, 5, 5, 1);
  VWindow* b = parent->CreateChild("KID", "b", 0, 0, 0, 5, 5, 2);
  VWindow* c = parent->CreateChild("KID", "c", 0, 0, 0, 5, 5, 3);
  ASSERT_TRUE(a && b && c);
  HWND bh = b->GetHandle();
  delete b;
  EXPECT_FALSE(IsWindow(bh));
  ASSERT_EQ(parent->ChildCount(), 2);
  EXPECT_EQ(parent->Child(0), a);
  EXPECT_EQ(parent->Child(1), c);
  delete parent;  // deletes a and c once each (the sanitizer build checks)
}

// The failed CreateEx detaches the first window but keeps the child list. Deleting the parent then
// destroys the child's window but not the detached one, which the test destroys.
TEST_F(Shell, ChildrenDieWithTheirParentAfterAFailedSecondCreate) {
  VWindow::Init(Inst(1));
  RegisterRecording("KID");
  auto* parent = new VWindow;
  ASSERT_TRUE(parent->Create("p", WS_POPUP, 300, 300, 0, 0, nullptr));
  const HWND first = parent->GetHandle();
  VWindow* kid = parent->CreateChild("KID", "k", 0, 0, 0, 5, 5, 1);
  ASSERT_NE(kid, nullptr);
  const HWND kh = kid->GetHandle();
  EXPECT_FALSE(parent->CreateEx(0, "q", WS_POPUP, 10, 10, 0, 0, nullptr)) << "no host class registered";
  EXPECT_EQ(parent->GetHandle(), nullptr);
  ASSERT_EQ(parent->ChildCount(), 1);
  delete parent;  // the child object and its array are released (the sanitizer build checks)
  EXPECT_FALSE(IsWindow(kh));
  EXPECT_TRUE(IsWindow(first)) << "the detached window is the host's";
  DestroyWindow(first);
}

// Fail point 1 hits the child object and fail point 2 hits the first child array. In both cases
// the window already made must be destroyed and the parent must keep no entry. Once failures are
// off, the same call succeeds.
TEST_F(Shell, FailedChildAllocationsDestroyTheNewWindow) {
  VWindow::Init(Inst(1));
  RegisterRecording("KID");
  VWindow parent;
  ASSERT_TRUE(parent.Create("p", WS_POPUP, 300, 300, 0, 0, nullptr));
  // First the object itself, then the first child array.
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    // Clearing the log makes its first entry the window created in this round.
    g_seen.clear();
    memmgr::FailureScope scope;
    memmgr::FailNth(uint64_t(nth));
    EXPECT_EQ(parent.CreateChild("KID", "k", 0, 0, 0, 5, 5, 1), nullptr);
    ASSERT_FALSE(g_seen.empty());
    HWND made = g_seen.front().hwnd;
    EXPECT_FALSE(IsWindow(made));
    EXPECT_EQ(parent.ChildCount(), 0);
  }
  EXPECT_NE(parent.CreateChild("KID", "k", 0, 0, 0, 5, 5, 1), nullptr);
  EXPECT_EQ(parent.ChildCount(), 1);
}

// --- the device-context cache ---------------------------------------------------

TEST_F(Shell, DcCacheKeepsHandlesSortedAndGrowsByTwo) {
  // The cache is a sorted array of window and context pairs that starts with room for 2. The third
  // insert grows it by two, to 4.
  zarns::DcCacheTable& t = zarns::LibraryDcCache();
  ASSERT_EQ(t.capacity, 2);
  // Pairs are inserted as 30, 10, 20 and end up sorted as 10, 20, 30.
  ASSERT_TRUE(zarns::DcCacheSet(H(30), D(3)));
  ASSERT_TRUE(zarns::DcCacheSet(H(10), D(1)));
  ASSERT_TRUE(zarns::DcCacheSet(H(20), D(2)));
  EXPECT_EQ(t.capacity, 4);
  ASSERT_EQ(t.count, 3);
  EXPECT_EQ(t.pairs[0].hwnd, H(10));
  EXPECT_EQ(t.pairs[1].hwnd, H(20));
  EXPECT_EQ(t.pairs[2].hwnd, H(30));
  // Handles above 32 bits order as whole pointers.
  HWND high = H(0x100000000ull + 5);
  ASSERT_TRUE(zarns::DcCacheSet(high, D(9)));
  EXPECT_EQ(t.pairs[3].hwnd, high);
  EXPECT_EQ(zarns::DcCacheFind(H(20)), D(2));
  // Setting a handle that is already cached replaces its context in place, so the count stays at
  // 4.
  ASSERT_TRUE(zarns::DcCacheSet(H(20), D(22)));
  EXPECT_EQ(t.count, 4);
  EXPECT_EQ(zarns::DcCacheFind(H(20)), D(22));
  zarns::DcCacheRemove(H(10));
  // Removing 11, which is absent, changes nothing; only the removal of 10 brings the count from 4
  // to 3.
  zarns::DcCacheRemove(H(11));
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.pairs[0].hwnd, H(20));
  EXPECT_EQ(zarns::DcCacheFind(H(10)), nullptr);
}

// The second GetDC is answered from the cache without a system call. ReleaseDC drops the entry, so
// the next GetDC asks the system again.
TEST_F(Shell, GetDcAsksTheSystemOnceUntilReleased) {
  VWindow::Init(Inst(1));
  VWindow w;
  ASSERT_TRUE(w.Create("w", WS_POPUP, 40, 30, 0, 0, nullptr));
  zarns::user::ResetCalls();
  HDC a = w.GetDC();
  HDC b = w.GetDC();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(zarns::user::GetCalls().getDC, 1);
  w.ReleaseDC(a);
  EXPECT_EQ(zarns::user::GetCalls().releaseDC, 1);
  w.GetDC();
  EXPECT_EQ(zarns::user::GetCalls().getDC, 2);
}

TEST_F(Shell, FailedCacheGrowthHandsTheDcOutUncached) {
  // Contexts that need no memory, so only the cache's growth can fail.
  zarns::user::SetWindowDcHooks(
      [](HWND h) { return reinterpret_cast<HDC>(reinterpret_cast<std::uintptr_t>(h) + 1); },
      [](HDC) {});
  VWindow::Init(Inst(1));
  auto* w = new VWindow[3];
  // w[0] and w[1] fill the cache's initial two slots, so w[2]'s entry needs the growth that
  // FailAll makes fail.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w[i].Create("w", WS_POPUP, 40, 30, 0, 0, nullptr));
  w[0].GetDC();
  w[1].GetDC();
  zarns::user::ResetCalls();
  {
    memmgr::FailureScope scope;
    memmgr::FailAll(true);
    HDC dc = w[2].GetDC();
    EXPECT_NE(dc, nullptr);
    EXPECT_EQ(w[2].GetDC() != nullptr, true);
  }
  // Because w[2]'s context was never cached, each of its two GetDC calls reached the system, and
  // the cache still holds only the first two windows.
  EXPECT_EQ(zarns::user::GetCalls().getDC, 2);  // not cached: asked each time
  EXPECT_EQ(zarns::LibraryDcCache().count, 2);
  // Deleting the windows before the hooks are removed makes their releases go through the no-op
  // release hook.
  delete[] w;  // releases through the hooks still in place
  zarns::user::SetWindowDcHooks(nullptr, nullptr);
}

// When DefWindowProcA destroys the window after WM_CLOSE, the window's cache entry goes with it. A
// later GetDC on the dead handle returns null rather than the old context.
TEST_F(Shell, AWindowClosedByTheSystemTakesItsCachedDcAlong) {
  VApplication app(Inst(1));
  ASSERT_TRUE(app.CreateMainWindow());
  HDC dc = app.GetDC();
  ASSERT_NE(dc, nullptr);
  SendMessageA(app.GetHandle(), WM_CLOSE, 0, 0);  // DefWindowProcA destroys the window
  EXPECT_FALSE(IsWindow(app.GetHandle()));
  EXPECT_EQ(zarns::DcCacheFind(app.GetHandle()), nullptr);
  EXPECT_EQ(app.GetDC(), nullptr);  // never the context that died with the window
}

// Set by the release hook: the window the released context belonged to, and whether that window
// still existed at the moment of release.
bool g_windowAliveAtRelease = false;
HWND g_releasedFor = nullptr;

// The hooks give each window the context handle + 1, so the release hook recovers the window as
// context - 1. The checks show that the destructor released the context while the window was still
// alive, cleared the cache entry, and only then destroyed the window.
TEST_F(Shell, DestructorReleasesTheCachedDcBeforeDestroyingTheWindow) {
  zarns::user::SetWindowDcHooks(
      [](HWND h) { return reinterpret_cast<HDC>(reinterpret_cast<std::uintptr_t>(h) + 1); },
      [](HDC dc) {
        g_releasedFor = reinterpret_cast<HWND>(reinterpret_cast<std::uintptr_t>(dc) - 1);
        g_windowAliveAtRelease = IsWindow(g_releasedFor);
      });
  VWindow::Init(Inst(1));
  HWND h;
  {
    VWindow w;
    ASSERT_TRUE(w.Create("w", WS_POPUP, 40, 30, 0, 0, nullptr));
    h = w.GetHandle();
    w.GetDC();
  }
  zarns::user::SetWindowDcHooks(nullptr, nullptr);
  EXPECT_EQ(g_releasedFor, h);
  EXPECT_TRUE(g_windowAliveAtRelease);
  EXPECT_EQ(zarns::DcCacheFind(h), nullptr);
  EXPECT_FALSE(IsWindow(h));
}

// --- the main loop ----------------------------------------------------------------

class LoopApp : public VApplication {
 public:
  LoopApp() : VApplication(Inst(1)) {}
  void AfterCreate() override { log.push_back('A'); }
  void BeforeExit() override { log.push_back('B'); }
  void Idle() override {
    log.push_back('I');
    if (++idles == 3) PostMessageA(GetHandle(), WM_CLOSE, 0, 0);
  }
  std::string log;
  int idles = 0;
};

// "AIIIB" means three idle passes came between creation and exit. The close destroyed the window,
// and the quit message it led to was consumed by Excute, so the queue is empty afterwards.
TEST_F(Shell, ExcuteRunsIdleUntilTheWindowCloses) {
  LoopApp app;
  ASSERT_TRUE(app.CreateMainWindow());
  HWND h = app.GetHandle();
  app.Excute();
  EXPECT_EQ(app.log, "AIIIB");
  EXPECT_FALSE(IsWindow(h));
  // The quit message was taken by the loop.
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
}

class QuitApp : public LoopApp {
 public:
  // Quit after the first idle pass ends the loop without closing anything, which gives "AIB". The
  // window is visible afterwards, so Excute showed it.
  void Idle() override {
    log.push_back('I');
    Quit();
  }
};

TEST_F(Shell, QuitEndsTheLoopAndKeepsTheWindow) {
  QuitApp app;
  ASSERT_TRUE(app.CreateMainWindow());
  app.Excute();
  EXPECT_EQ(app.log, "AIB");
  EXPECT_TRUE(IsWindowVisible(app.GetHandle()));
}

// An application object with its main window, three children and its device
// context: each failure point gives a null object or child (the windows made
// so far are destroyed with their objects), or the whole family.
TEST_F(Shell, AllocationSweepApplicationWindowsAndChildren) {
  // For each failure point, the lambda builds an application, its main window, three children and
  // a device context. It returns the child count when everything succeeded and nullopt otherwise.
  // Every window made along the way must be gone after the object is deleted.
  VWindow::Init(Inst(1));
  RegisterRecording("KID");
  using zarns::test::FailurePoint;
  const auto steps = zarns::test::SweepAllocationFailures([](FailurePoint& point) -> std::optional<std::vector<int>> {
    std::vector<HWND> made;
    bool ok = true;
    // Arming before `new` lets even the application object's allocation fail. Disarming after the
    // delete keeps the IsWindow checks out of the sweep.
    point.Arm();
    auto* app = new VApplication(Inst(1));
    if (app && app->CreateMainWindow()) {
      made.push_back(app->GetHandle());
      for (int i = 1; i <= 3 && ok; ++i) {
        VWindow* kid = app->CreateChild("KID", "k", 0, 10 * i, 0, 5, 5, std::uintptr_t(i));
        ok = kid != nullptr;
        if (kid) made.push_back(kid->GetHandle());
      }
    } else {
      ok = false;
    }
    // The context is asked for only when every earlier step succeeded. It is released at once, so
    // its cache entry is gone before the delete.
    HDC dc = ok ? app->GetDC() : nullptr;
    if (dc) app->ReleaseDC(dc);
    ok = ok && dc;
    // The shape is read before the delete, and is -1 when the application object itself was never
    // allocated.
    const std::vector<int> shape{app ? app->ChildCount() : -1};
    delete app;
    point.Disarm();
    for (HWND h : made) EXPECT_FALSE(IsWindow(h)) << "a window outlived its object";
    if (!ok) return std::nullopt;
    return shape;
  });
  EXPECT_GE(steps, 3u);
}

}  // namespace
