// Windows in the design's shape over Qt widgets: each window wraps one widget, gets the design's
// messages by their own numbers through a virtual WndProc, and is named by an HWND that is never
// reused. Free functions keep the Win32 names, so the design's code translates line by line.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <map>

#include "platform/GdiTypes.h"
#include "platform/MessageQueue.h"
#include "platform/WindowMessages.h"
#include "platform/gui/Dc.h"

using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;

inline constexpr uint32_t WS_POPUP = 0x80000000u;
inline constexpr uint32_t WS_CHILD = 0x40000000u;
inline constexpr uint32_t WS_VISIBLE = 0x10000000u;
inline constexpr uint32_t WS_DISABLED = 0x08000000u;
inline constexpr uint32_t WS_CLIPSIBLINGS = 0x04000000u;
// Class style: without it a second click gives a second button-down.
inline constexpr uint32_t CS_DBLCLKS = 0x0008u;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_SHOWNORMAL = 1;

inline constexpr WPARAM SIZE_RESTORED = 0;

// WM_CLOSE's lParam when the window system asked for the close (Alt+F4, the task bar, the
// window manager's button); the program's own WM_CLOSE carries 0.
inline constexpr LPARAM kCloseFromWindowSystem = 1;

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;

struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// Virtual-key codes of the keys the design handles.
inline constexpr int VK_BACK = 0x08;
inline constexpr int VK_TAB = 0x09;
inline constexpr int VK_RETURN = 0x0D;
inline constexpr int VK_SHIFT = 0x10;
inline constexpr int VK_CONTROL = 0x11;
inline constexpr int VK_MENU = 0x12;
inline constexpr int VK_ESCAPE = 0x1B;
inline constexpr int VK_SPACE = 0x20;
inline constexpr int VK_PRIOR = 0x21;
inline constexpr int VK_NEXT = 0x22;
inline constexpr int VK_END = 0x23;
inline constexpr int VK_HOME = 0x24;
inline constexpr int VK_LEFT = 0x25;
inline constexpr int VK_UP = 0x26;
inline constexpr int VK_RIGHT = 0x27;
inline constexpr int VK_DOWN = 0x28;
inline constexpr int VK_DELETE = 0x2E;
inline constexpr int VK_F1 = 0x70;

namespace nvk::gui {

class WindowWidget;

class Window : public nvk::msg::IMessageTarget {
 public:
  Window();
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Creates the widget: a child of parent with WS_CHILD, else a top-level window owned by
  // parent. Sends WM_CREATE, then WM_SIZE; shown when WS_VISIBLE is given.
  HWND Create(HWND parent, int x, int y, int width, int height, uint32_t style,
              uint32_t classStyle = 0);
  // WM_DESTROY to this window and its child windows; their handles die at once.
  void Destroy();

  HWND GetHwnd() const { return m_hwnd; }
  QWidget* GetWidget() const { return m_widget; }

  // The design's message handler; the default answers as DefWindowProc does (WM_CLOSE
  // destroys the window, WM_ERASEBKGND and the rest give 0).
  virtual LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);
  // Keyboard messages reach the top-level window's hook first; true swallows the message.
  virtual bool PreTranslateMessage(MSG* msg);

  // During WM_PAINT: the context of the paint (clipped to the area to repaint), else null.
  Dc* GetPaintDc() const { return m_paintDc; }

  LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) final;

  UINT_PTR StartTimer(UINT_PTR id, UINT elapseMs);
  bool StopTimer(UINT_PTR id);
  void TrackMouse(uint32_t flags, UINT hoverDelayMs);
  // Events of the widget, turned into messages (the widget classes call these).
  bool DeliverEvent(QEvent* event);

 protected:
  // Native controls wrap a widget of their own kind; the default is a plain painted window.
  virtual QWidget* MakeWidget(QWidget* parent);
  // A wrapped widget's events reach WndProc through this filter.
  void AttachWidget(QWidget* widget);
  // The context of the window's signal connections: deleted when the window is destroyed, so
  // that no signal of a widget still being torn down reaches a window that is gone.
  QObject* Context();

 private:
  friend class WindowWidget;
  friend class WindowEventFilter;
  void Unregister();

  HWND m_hwnd = nullptr;
  QPointer<QWidget> m_widget;
  QObject* m_filter = nullptr;
  uint32_t m_classStyle = 0;
  Dc* m_paintDc = nullptr;
  std::map<UINT_PTR, int> m_timers;  // design id -> Qt timer id
  bool m_trackLeave = false;
  bool m_trackHover = false;
  int m_hoverTimer = 0;
  UINT m_hoverDelay = 400;
};

// The window of a handle, or null when it is dead.
Window* FromHandle(HWND hwnd);

// The window's client area rendered into an image, without a display.
QImage RenderWindow(HWND hwnd);

// Creates the application object when there is none and makes this thread the UI thread.
void EnsureApplication();
// Nothing the toolkit keeps for itself may land on a disk, which may hold the volume being
// recovered: its runtime folder goes into memory (UseMemoryRuntimeFolder), and so do the settings
// its file choosers rewrite each time one closes. Called before the application object is made.
void KeepToolkitFilesInMemory();
// The message loop: returns the code given to PostQuitMessage. Blocked senders are released
// when it ends.
int RunMessageLoop();

}  // namespace nvk::gui

inline constexpr uint32_t TME_HOVER = 0x1;
inline constexpr uint32_t TME_LEAVE = 0x2;
inline constexpr UINT HOVER_DEFAULT = 0xFFFFFFFFu;

struct TRACKMOUSEEVENT {
  uint32_t dwFlags = 0;
  HWND hwndTrack = nullptr;
  UINT dwHoverTime = HOVER_DEFAULT;
};

bool IsWindow(HWND hwnd);
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
bool DestroyWindow(HWND hwnd);

// Timers per window and id: the same id replaces the old timer; they die with their window.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs);
bool KillTimer(HWND hwnd, UINT_PTR id);

bool ShowWindow(HWND hwnd, int command);
bool IsWindowVisible(HWND hwnd);
bool MoveWindow(HWND hwnd, int x, int y, int width, int height, bool repaint = true);
bool BringWindowToTop(HWND hwnd);
bool EnableWindow(HWND hwnd, bool enable);
bool IsWindowEnabled(HWND hwnd);
bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase = false);
bool GetClientRect(HWND hwnd, RECT* rect);
bool GetWindowRect(HWND hwnd, RECT* rect);  // screen coordinates
bool ClientToScreen(HWND hwnd, POINT* point);
bool ScreenToClient(HWND hwnd, POINT* point);
HWND GetParent(HWND hwnd);
bool SetWindowTextA(HWND hwnd, const char* text);
int GetSystemMetrics(int index);

// Capture: explicit, reported to the window that loses it by WM_CAPTURECHANGED.
HWND SetCapture(HWND hwnd);
bool ReleaseCapture();
HWND GetCapture();

HWND SetFocus(HWND hwnd);
HWND GetFocus();

// Leave once per request; hover after the delay the mouse rests inside.
bool TrackMouseEvent(TRACKMOUSEEVENT* track);

enum class StdCursor { Arrow, Hand, Wait, SizeWE, SizeNS, SizeNWSE, SizeNESW, SizeAll };
using HCURSOR = const StdCursor*;
HCURSOR LoadStdCursor(StdCursor which);
// Sets the cursor of the window under the mouse (or holding the capture).
HCURSOR SetCursor(HCURSOR cursor);
