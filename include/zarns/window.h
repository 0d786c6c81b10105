// The window shell: VWindow wraps one window with its child window objects and
// a message map; VApplication is the main window with the message loop.
//
// A message map is a constant array of VMessageFunc: entry 0 names the base
// class's map (or none), the entries after it pair a message with a member
// handler, and the first entry without a handler ends the map. Build maps
// with the macros below so they never depend on how entry 0 is encoded:
//
//   const VMessageFunc MyWindow::messageEntries[] = {
//       ZARNS_MESSAGE_BASE(VApplication::messageEntries),
//       ZARNS_ON_MESSAGE(WM_KEYDOWN, MyWindow::OnKey),
//       ZARNS_MESSAGE_END(),
//   };
//
// A handler returning -1 ends the message with 0; any other result lets the
// base maps and then DefWindowProcA see it as well.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zarns/export.h"
#include "zarns/win32_types.h"
#include "zarns/winuser.h"

ZARNS_API_BEGIN

class VWindow;
using VMessageHandler = int (VWindow::*)(WPARAM wParam, LPARAM lParam);

struct ZARNS_API VMessageFunc {
  union {
    std::uintptr_t message;     // entries 1..n: the message
    const VMessageFunc* base;   // entry 0: the base class's map, null for none
  };
  VMessageHandler handler;      // null: no handler (entry 0, and the end of the map)
};

#define ZARNS_MESSAGE_BASE(baseMap) VMessageFunc{{.base = (baseMap)}, nullptr}
#define ZARNS_MESSAGE_NO_BASE() VMessageFunc{{.base = nullptr}, nullptr}
#define ZARNS_ON_MESSAGE(msg, memberFn) \
  VMessageFunc{{.message = (msg)}, static_cast<VMessageHandler>(&memberFn)}
#define ZARNS_MESSAGE_END() VMessageFunc{{.message = 0}, nullptr}

class ZARNS_API VWindow {
 public:
  VWindow();
  // Deletes the child window objects (each destroys its own window first),
  // releases the cached device context, then destroys the window.
  virtual ~VWindow();
  VWindow(const VWindow&) = delete;
  VWindow& operator=(const VWindow&) = delete;

  virtual const VMessageFunc* GetMessageEntries() const;

  // Saves the instance and registers "DEMOWINDOW" once per process.
  static void Init(HINSTANCE instance);

  // A window of the class "DEMOWINDOW"; false when the system refuses it.
  bool Create(const char* name, DWORD style, int w, int h, int x, int y, HWND parent);
  // A window of the class "QVWINDOW", which the host registers.
  bool CreateEx(DWORD exStyle, const char* name, DWORD style, int w, int h, int x, int y,
                HWND parent);
  // A child window (WS_CHILD | WS_VISIBLE added) owned by this object; null on failure.
  VWindow* CreateChild(const char* className, const char* name, DWORD style, int x, int y,
                       int w, int h, std::uintptr_t id);

  HWND GetHandle() const { return handle; }
  // The window's text in a buffer shared by every window: valid until the next GetText.
  const char* GetText();
  void SetText(const char* text);
  int Show(int cmd) const;
  int Update() const;
  // The window's device context, cached per window until ReleaseDC.
  HDC GetDC() const;
  void ReleaseDC(HDC dc) const;

  // The window procedure of every shell window.
  static LRESULT WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

  static const VMessageFunc messageEntries[];

  // Window objects come from the host allocator; failure is a null object.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* block) noexcept;

  int ChildCount() const { return childCount; }
  int ChildCapacity() const { return childCapacity; }
  VWindow* Child(int i) const { return i >= 0 && i < childCount ? children[i] : nullptr; }

 protected:
  std::int32_t childCapacity;
  std::int32_t childCount;
  VWindow** children;
  HWND handle;

 private:
  bool Adopt(HWND made);
  void RemoveChild(VWindow* child);
  VWindow* parent_;  // the window object whose children array holds this one
};

class ZARNS_API VApplication : public VWindow {
 public:
  explicit VApplication(HINSTANCE instance);

  const VMessageFunc* GetMessageEntries() const override;
  virtual void AfterCreate() {}
  virtual void BeforeExit() {}
  virtual void Idle() {}
  // "Quenvale", overlapped, where and as large as the system chooses.
  virtual bool CreateMainWindow();

  // The main loop: shows the main window, then dispatches messages and calls
  // Idle whenever the queue is empty, until the quit message.
  void Excute();
  void Quit();
  int OnDestroy(WPARAM wParam, LPARAM lParam);

  static const VMessageFunc messageEntries[];
};

ZARNS_API_END
