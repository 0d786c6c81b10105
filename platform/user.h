// Inside of the windowing layer: the pixels behind each window, the display
// backend seam and the test seams. Library code outside platform/ uses only
// the calls named here and the public ones of "zarns/winuser.h".
#pragma once
#include <cstdint>

#include "zarns/winuser.h"

namespace zarns::user {

// Client-area pixels of a window, 32-bit 0x00RRGGBB, rows top-down.
struct WindowPixels {
  std::uint32_t* pixels;
  int width;
  int height;
  int pitch;  // bytes per row
};
// False for an invalid handle. The pointer stays valid until the window is
// resized or destroyed.
bool GetWindowPixels(HWND hwnd, WindowPixels* out);
// Marks client pixels changed so the display shows them at the next pump.
void MarkWindowChanged(HWND hwnd);
// Shows every changed window on the display now (nothing when headless).
void FlushDisplay();

// The screen size the layer reports (headless: 1024 x 768).
void ScreenSize(int* w, int* h);

// What a display backend does for the layer. Every call happens on the UI thread.
class DisplayBackend {
 public:
  // Closes the display; the backend object stays for a later open.
  virtual void Shutdown() = 0;
  // A top-level window was created (hidden); false when the backend cannot show it.
  virtual bool CreateNative(HWND hwnd, const char* title, int x, int y, int w, int h,
                            bool popup) = 0;
  virtual void DestroyNative(HWND hwnd) = 0;
  virtual void ShowNative(HWND hwnd, bool show) = 0;
  virtual void MoveNative(HWND hwnd, int x, int y, int w, int h, bool popup) = 0;
  virtual void SetTitle(HWND hwnd, const char* utf8) = 0;
  // Copies the window's client pixels to the screen.
  virtual void Present(HWND hwnd, const WindowPixels& px) = 0;
  // Turns pending display events into posted messages; true when any arrived.
  virtual bool Pump() = 0;
  virtual void ScreenSize(int* w, int* h) = 0;

 protected:
  ~DisplayBackend() = default;
};

// Posts an input message the way a display backend does (keeps key and button state).
void PostInput(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Sets the window's screen rectangle after the display moved or resized it,
// posting WM_MOVE / WM_SIZE like a real move.
void DisplayMovedWindow(HWND hwnd, int clientX, int clientY, int clientW, int clientH);
// The display gave or took the keyboard focus.
void DisplayFocus(HWND hwnd, bool gained);
// Text typed on the display, UTF-8: bytes above 0x7F reach the window as
// WM_CHAR messages in the ANSI code page, one per byte.
void DisplayText(HWND hwnd, const char* utf8);

// Calls the layer makes, for tests that count them.
struct Calls {
  int registerClass;
  int createWindow;
  int destroyWindow;
  int defWindowProc;
  int getDC;
  int releaseDC;
  int setClipboardData;
};
Calls GetCalls();
void ResetCalls();

// Test seam: destroys every window and class, empties queue and clipboard and
// forgets focus, key state and the quit flag. Handles keep growing.
void ResetForTest();

// Releases a clipboard handle of the given format when the clipboard drops it.
using ClipboardDeleter = void (*)(HANDLE);
void SetClipboardDeleter(UINT format, ClipboardDeleter deleter);

// Test seam: replaces how window device contexts are made and released
// (null, null: GDI surface DCs over the window's pixels, the default).
using WindowDcCreate = HDC (*)(HWND);
using WindowDcRelease = void (*)(HDC);
void SetWindowDcHooks(WindowDcCreate create, WindowDcRelease release);

// A snapshot of the screen: the visible top-level windows' client pixels at
// their places, newest on top, as a 32-bit surface DC. "DISPLAY" is the only
// driver. Delete it with DeleteDC.
HDC CreateScreenDC();

#ifdef ZARNS_HAVE_SDL2
// The SDL2 backend, or null when SDL cannot reach a display.
DisplayBackend* OpenSdlBackend();
#endif

}  // namespace zarns::user
