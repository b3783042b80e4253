/*
 * Models Win32-style windows on Qt widgets: handles, messages, timers, mouse capture and cursors.
 * A Qt event reaches a Window from its own widget or through an event filter, is translated into a
 * message and ends in WndProc. The free functions at the end go the other way, from a handle to
 * the Window or its widget. Two maps, the capture handle and the last widget under the mouse are
 * shared state for the UI thread. EnsureApplication has to run before widgets exist, which Create
 * sees to, and RunMessageLoop keeps the message queue open while Qt's loop runs.
 */
#include "platform/gui/Window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScreen>
#include <QSettings>
#include <QTimerEvent>
#include <QWheelEvent>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/MemoryFolder.h"
#include "platform/gui/Gdi.h"

namespace nvk::gui {
namespace {

// UI thread only.
std::unordered_map<HWND, Window*>& Handles() {
  // Never freed, so a Window that is destroyed while the program exits can still remove itself.
  static auto* map = new std::unordered_map<HWND, Window*>;
  return *map;
}
std::unordered_map<const QWidget*, Window*>& ByWidget() {
  static auto* map = new std::unordered_map<const QWidget*, Window*>;
  return *map;
}

// The window that holds the mouse, or null; Unregister clears it so that no dead handle stays
// here.
HWND g_capture = nullptr;
QPointer<QWidget> g_mouseWidget;

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 0x4E);

// Receives the wake event on the UI thread and runs the queued messages there, whichever thread
// sent the wake.
class Dispatcher : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == kWakeEvent) {
      nvk::msg::DispatchPending();
      return true;
    }
    return QObject::event(e);
  }
};

WPARAM MouseFlags(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods) {
  WPARAM w = 0;
  if (buttons & Qt::LeftButton) w |= MK_LBUTTON;
  if (buttons & Qt::RightButton) w |= MK_RBUTTON;
  if (mods & Qt::ShiftModifier) w |= MK_SHIFT;
  if (mods & Qt::ControlModifier) w |= MK_CONTROL;
  return w;
}

LPARAM PointParam(const QPointF& p) {
  return MAKELPARAM(static_cast<int>(p.x()), static_cast<int>(p.y()));
}

// Gives 0 for a key without a counterpart. The function keys are shifted as a block: Key_F5 is
// four past Key_F1, so it becomes VK_F1 + 4.
int VirtualKey(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return key;  // same codes as ASCII
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return key;
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + (key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Delete: return VK_DELETE;
    default: return 0;
  }
}

}  // namespace

// The plain window: everything it shows is painted by WndProc.
class WindowWidget : public QWidget {
 public:
  WindowWidget(Window* owner, QWidget* parent) : QWidget(parent), m_owner(owner) {
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
  }
  // The widget outlives its Window until deleteLater takes effect; from here on its events no
  // longer reach the Window.
  void Detach() { m_owner = nullptr; }

 protected:
  bool event(QEvent* e) override {
    if (m_owner && e->type() != QEvent::Paint && m_owner->DeliverEvent(e)) return true;
    return QWidget::event(e);
  }
  void paintEvent(QPaintEvent* e) override {
    if (!m_owner) return;
    QPainter painter(this);
    Dc dc(&painter, rect());
    // QRect::right() and bottom() name the last pixel inside, while the clip is given the edge
    // after it: left 10 and width 20 give 29, passed as 30.
    dc.IntersectClipRect(e->rect().left(), e->rect().top(), e->rect().right() + 1, e->rect().bottom() + 1);
    // Kept in a local because WM_PAINT may destroy the window. Detach then clears m_owner, and the
    // comparison below keeps the dead Window from being written to.
    Window* owner = m_owner;
    owner->m_paintDc = &dc;
    HWND hwnd = owner->GetHwnd();
    owner->HandleMessage(hwnd, WM_PAINT, 0, 0);
    if (m_owner == owner) owner->m_paintDc = nullptr;
  }

 private:
  Window* m_owner;
};

// Carries a wrapped widget's events (native controls) to its window without taking them.
class WindowEventFilter : public QObject {
 public:
  explicit WindowEventFilter(Window* owner) : m_owner(owner) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == m_owner->m_widget && e->type() != QEvent::Paint) {
      // Timers of ours are consumed; everything else goes on to the widget as well.
      bool ours = e->type() == QEvent::Timer;
      // The message may destroy the window and this filter with it, so only locals are used
      // afterwards.
      bool taken = m_owner->DeliverEvent(e);
      return ours && taken;
    }
    return false;
  }

 private:
  Window* m_owner;
};

Window::Window() = default;

Window::~Window() { Destroy(); }

QWidget* Window::MakeWidget(QWidget* parent) { return new WindowWidget(this, parent); }

QObject* Window::Context() {
  if (!m_filter) m_filter = new WindowEventFilter(this);
  return m_filter;
}

void Window::AttachWidget(QWidget* widget) {
  widget->installEventFilter(Context());
  widget->setMouseTracking(true);
}

// Returns the existing handle when called twice, and null when the window was destroyed during
// WM_CREATE. The order matters: the window is registered under its handle before WM_CREATE, so the
// handler can already use that handle.
HWND Window::Create(HWND parent, int x, int y, int width, int height, uint32_t style,
                    uint32_t classStyle) {
  if (m_hwnd) return m_hwnd;
  EnsureApplication();
  Window* parentWindow = FromHandle(parent);
  QWidget* parentWidget = parentWindow ? parentWindow->m_widget.data() : nullptr;
  QWidget* w = MakeWidget(parentWidget);
  if (!(style & WS_CHILD)) {
    Qt::WindowFlags flags = Qt::Window;
    if (style & WS_POPUP) flags |= Qt::FramelessWindowHint;
    w->setWindowFlags(flags);
  }
  m_widget = w;
  m_classStyle = classStyle;
  m_hwnd = nvk::msg::RegisterWindow(this);
  Handles()[m_hwnd] = this;
  ByWidget()[w] = this;
  w->setGeometry(x, y, width, height);
  if (style & WS_DISABLED) w->setEnabled(false);
  HWND self = m_hwnd;
  HandleMessage(self, WM_CREATE, 0, 0);
  // self is a local copy, as a handler that destroys the window clears m_hwnd.
  if (!nvk::msg::IsWindow(self)) return nullptr;
  // Qt holds back the resize event of a hidden widget until it is shown, so the first size is sent
  // here.
  HandleMessage(self, WM_SIZE, SIZE_RESTORED, MAKELPARAM(width, height));
  if (style & WS_VISIBLE) w->show();
  return self;
}

// Does nothing the second time, as m_hwnd is null by then. Timers are killed while the widget can
// still be reached.
void Window::Unregister() {
  if (!m_hwnd) return;
  if (g_capture == m_hwnd) g_capture = nullptr;
  for (auto& [id, qtId] : m_timers) {
    if (m_widget) m_widget->killTimer(qtId);
  }
  m_timers.clear();
  if (m_hoverTimer && m_widget) m_widget->killTimer(m_hoverTimer);
  m_hoverTimer = 0;
  Handles().erase(m_hwnd);
  nvk::msg::UnregisterWindow(m_hwnd);
  m_hwnd = nullptr;
}

// Works in two passes: the windows get WM_DESTROY while their handles are still registered, and
// only then are they unregistered. The Window object itself is not deleted.
void Window::Destroy() {
  if (!m_hwnd) return;
  QWidget* widget = m_widget;
  // The window first, then its child windows, as WM_DESTROY goes.
  std::vector<Window*> doomed{this};
  if (widget) {
    for (QWidget* child : widget->findChildren<QWidget*>()) {
      auto it = ByWidget().find(child);
      if (it != ByWidget().end() && it->second->m_hwnd) doomed.push_back(it->second);
    }
  }
  for (Window* w : doomed) {
    HWND h = w->m_hwnd;
    // A handler may already have destroyed one of the later windows, whose handle is then null.
    if (h) w->HandleMessage(h, WM_DESTROY, 0, 0);
  }
  for (Window* w : doomed) {
    w->Unregister();
    // Deleting the filter also ends every connection made in its context.
    delete w->m_filter;
    w->m_filter = nullptr;
    if (w->m_widget) {
      ByWidget().erase(w->m_widget.data());
      if (auto* own = dynamic_cast<WindowWidget*>(w->m_widget.data())) own->Detach();
    }
  }
  if (widget) {
    widget->hide();
    // Deferred because this may run inside one of the widget's own events; the child widgets go
    // with it.
    widget->deleteLater();
  }
  for (Window* w : doomed) w->m_widget = nullptr;
}

LRESULT Window::HandleMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  return WndProc(message, wParam, lParam);
}

// An override that handles WM_CLOSE without calling this keeps the window open.
LRESULT Window::WndProc(UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) Destroy();
  return 0;
}

bool Window::PreTranslateMessage(MSG*) { return false; }

// Starting an id again replaces its timer. The delay is at least 1 ms, since Qt fires a 0 ms timer
// on every pass of its loop. Zero is returned for failure, so id 0 answers 1, yet it stays filed
// under 0.
UINT_PTR Window::StartTimer(UINT_PTR id, UINT elapseMs) {
  if (!m_hwnd || !m_widget) return 0;
  auto it = m_timers.find(id);
  if (it != m_timers.end()) m_widget->killTimer(it->second);
  int qtId = m_widget->startTimer(static_cast<int>(std::max<UINT>(elapseMs, 1)));
  if (qtId == 0) return 0;
  m_timers[id] = qtId;
  return id == 0 ? 1 : id;
}

bool Window::StopTimer(UINT_PTR id) {
  auto it = m_timers.find(id);
  if (it == m_timers.end()) return false;
  if (m_widget) m_widget->killTimer(it->second);
  m_timers.erase(it);
  return true;
}

// The hover timer starts at once, without waiting for a move; asking again restarts it.
// HOVER_DEFAULT means 400 ms.
void Window::TrackMouse(uint32_t flags, UINT hoverDelayMs) {
  if (flags & TME_LEAVE) m_trackLeave = true;
  if (flags & TME_HOVER) {
    m_trackHover = true;
    m_hoverDelay = hoverDelayMs == HOVER_DEFAULT ? 400 : hoverDelayMs;
    if (m_widget) {
      if (m_hoverTimer) m_widget->killTimer(m_hoverTimer);
      m_hoverTimer = m_widget->startTimer(static_cast<int>(m_hoverDelay));
    }
  }
}

// True means the window took the event: a WindowWidget then stops there, while the event filter
// holds back only timers. The handle is copied first because a handler may clear m_hwnd.
bool Window::DeliverEvent(QEvent* e) {
  const HWND self = m_hwnd;
  if (!self) return false;
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
      auto* me = static_cast<QMouseEvent*>(e);
      const bool left = me->button() == Qt::LeftButton;
      if (!left && me->button() != Qt::RightButton) return false;
      UINT msg;
      // Without CS_DBLCLKS the second press of a double click arrives as an ordinary button-down
      // message.
      if (e->type() == QEvent::MouseButtonRelease) {
        msg = left ? WM_LBUTTONUP : WM_RBUTTONUP;
      } else if (e->type() == QEvent::MouseButtonDblClick && (m_classStyle & CS_DBLCLKS)) {
        msg = left ? WM_LBUTTONDBLCLK : WM_RBUTTONDBLCLK;
      } else {
        msg = left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN;
      }
      g_mouseWidget = m_widget;
      HandleMessage(self, msg, MouseFlags(me->buttons(), me->modifiers()), PointParam(me->position()));
      return true;
    }
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(e);
      g_mouseWidget = m_widget;
      // Each move starts the hover wait over, so WM_MOUSEHOVER comes only once the pointer has
      // rested for the whole delay.
      if (m_trackHover && m_widget) {
        if (m_hoverTimer) m_widget->killTimer(m_hoverTimer);
        m_hoverTimer = m_widget->startTimer(static_cast<int>(m_hoverDelay));
      }
      HandleMessage(self, WM_MOUSEMOVE, MouseFlags(me->buttons(), me->modifiers()), PointParam(me->position()));
      return true;
    }
    case QEvent::Leave:
      if (m_trackHover && m_hoverTimer && m_widget) {
        m_widget->killTimer(m_hoverTimer);
        m_hoverTimer = 0;
      }
      if (m_trackLeave) {
        // Cleared before the message, so the handler can ask for tracking again.
        m_trackLeave = false;
        m_trackHover = false;
        HandleMessage(self, WM_MOUSELEAVE, 0, 0);
      }
      return false;
    case QEvent::Wheel: {
      // Only a wheel that no child took arrives here: the window scrolls what it draws itself.
      // The delta (120 a notch, positive away from the user) goes in the high word, the point
      // in screen coordinates.
      auto* we = static_cast<QWheelEvent*>(e);
      // Clamped to what 16 bits can carry. A notch toward the user is -120, which becomes 0xFF88
      // and sits above the button flags as 0xFF880000.
      const int delta = std::clamp(we->angleDelta().y(), -32768, 32767);
      if (delta == 0) return false;
      const WPARAM wParam = MouseFlags(we->buttons(), we->modifiers()) |
                            (static_cast<WPARAM>(static_cast<uint16_t>(static_cast<int16_t>(delta))) << 16);
      HandleMessage(self, WM_MOUSEWHEEL, wParam, PointParam(we->globalPosition()));
      return true;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* ke = static_cast<QKeyEvent*>(e);
      MSG msg{self, e->type() == QEvent::KeyPress ? WM_KEYDOWN : WM_KEYUP,
              static_cast<WPARAM>(VirtualKey(ke->key())), 0};
      // The hooks of the window and its parents, top-level last, may swallow the key.
      for (QWidget* w = m_widget; w; w = w->isWindow() ? nullptr : w->parentWidget()) {
        auto it = ByWidget().find(w);
        if (it != ByWidget().end() && it->second->PreTranslateMessage(&msg)) return true;
        // A hook may have destroyed the window; the walk and the messages below must then not go
        // on.
        if (!nvk::msg::IsWindow(self)) return true;
      }
      // The hooks get msg by pointer, so they may have changed the message or the key. A key
      // without a virtual code sends only its text.
      if (msg.wParam != 0) HandleMessage(self, msg.message, msg.wParam, 0);
      if (e->type() == QEvent::KeyPress && nvk::msg::IsWindow(self)) {
        // One WM_CHAR per UTF-16 unit: a character beyond U+FFFF arrives as two.
        for (QChar c : ke->text()) {
          if (!c.isNull()) HandleMessage(self, WM_CHAR, c.unicode(), 0);
        }
      }
      return true;
    }
    case QEvent::Resize: {
      auto* re = static_cast<QResizeEvent*>(e);
      if (re->size() != re->oldSize()) {
        HandleMessage(self, WM_SIZE, SIZE_RESTORED, MAKELPARAM(re->size().width(), re->size().height()));
      }
      return false;
    }
    case QEvent::Move: {
      if (!m_widget) return false;
      HandleMessage(self, WM_MOVE, 0, MAKELPARAM(m_widget->x(), m_widget->y()));
      return false;
    }
    case QEvent::FocusIn:
      HandleMessage(self, WM_SETFOCUS, 0, 0);
      return false;
    case QEvent::FocusOut:
      HandleMessage(self, WM_KILLFOCUS, 0, 0);
      return false;
    case QEvent::Timer: {
      const int qtId = static_cast<QTimerEvent*>(e)->timerId();
      // Qt timers repeat but a hover is reported once, so the timer is ended before the handler
      // runs, which may then start a new one.
      if (qtId == m_hoverTimer && m_hoverTimer) {
        if (m_widget) m_widget->killTimer(m_hoverTimer);
        m_hoverTimer = 0;
        m_trackHover = false;
        QPoint p = m_widget ? m_widget->mapFromGlobal(QCursor::pos()) : QPoint();
        HandleMessage(self, WM_MOUSEHOVER, 0, MAKELPARAM(p.x(), p.y()));
        return true;
      }
      for (const auto& [id, ourQtId] : m_timers) {
        if (ourQtId == qtId) {
          // Returns right after the message: the handler may start or stop timers, and the loop's
          // place in m_timers might no longer hold.
          HandleMessage(self, WM_TIMER, id, 0);
          return true;
        }
      }
      return false;
    }
    case QEvent::Close: {
      // The program closes its windows through WM_CLOSE, never QWidget::close(): a close event
      // is the window system's request.
      e->ignore();
      // Ignoring the event keeps Qt from hiding the window itself, so WM_CLOSE alone decides; the
      // last argument tells the handler where the request came from.
      HandleMessage(self, WM_CLOSE, 0, kCloseFromWindowSystem);
      return true;
    }
    case QEvent::Show:
      HandleMessage(self, WM_SHOWWINDOW, 1, 0);
      return false;
    case QEvent::Hide:
      HandleMessage(self, WM_SHOWWINDOW, 0, 0);
      return false;
    case QEvent::EnabledChange:
      if (m_widget) HandleMessage(self, WM_ENABLE, m_widget->isEnabled() ? 1 : 0, 0);
      return false;
    default:
      return false;
  }
}

// Null for a handle that is null, unknown or already destroyed; the functions below rely on this
// to turn such handles away.
Window* FromHandle(HWND hwnd) {
  if (!hwnd) return nullptr;
  auto it = Handles().find(hwnd);
  return it == Handles().end() ? nullptr : it->second;
}

QImage RenderWindow(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  if (!w || !w->GetWidget()) return QImage();
  QWidget* widget = w->GetWidget();
  QImage image(widget->size(), QImage::Format_RGB32);
  // A new QImage is not initialised, so without this the parts nobody paints would hold leftover
  // memory.
  image.fill(Qt::white);
  widget->render(&image);
  return image;
}

void KeepToolkitFilesInMemory() {
  const std::string runtime = nvk::platform::UseMemoryRuntimeFolder();
  // A path under a file, where nothing can be made, when no folder in memory exists.
  const QString settings = runtime.empty() ? QStringLiteral("/dev/null") : QString::fromStdString(runtime);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings);
}

void EnsureApplication() {
  if (!QCoreApplication::instance()) {
    // Static because QApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char arg0[] = "nvk";
    static char* argv[] = {arg0, nullptr};
    KeepToolkitFilesInMemory();
    // Lives until the process ends: windows and fonts are released when it is about to quit.
    new QApplication(argc, argv);
  }
  static Dispatcher* dispatcher = nullptr;
  // Checked apart from the application, so the hooks are set up once even when a QApplication was
  // made elsewhere. The first caller's thread becomes the UI thread.
  if (!dispatcher) {
    nvk::msg::SetUiThread();
    InstallFontSubstitutions();
    dispatcher = new Dispatcher;
    // postEvent may be called from any thread, so a message posted elsewhere can wake this loop.
    nvk::msg::SetWakeHook([] { QCoreApplication::postEvent(dispatcher, new QEvent(kWakeEvent)); });
    nvk::msg::SetPumpHook([] {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      nvk::msg::DispatchPending();
    });
  }
}

int RunMessageLoop() {
  EnsureApplication();
  nvk::msg::OpenQueue();
  int rc = QApplication::exec();
  nvk::msg::CloseQueue();
  return rc;
}

}  // namespace nvk::gui

using nvk::gui::FromHandle;
using nvk::gui::Window;

bool IsWindow(HWND hwnd) { return nvk::msg::IsWindow(hwnd); }

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return nvk::msg::PostMessage(hwnd, message, wParam, lParam);
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return nvk::msg::SendMessage(hwnd, message, wParam, lParam);
}

// Ends the loop in RunMessageLoop, which returns this code; Qt ignores the call when no loop is
// running.
void PostQuitMessage(int exitCode) { QCoreApplication::exit(exitCode); }

bool DestroyWindow(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  if (!w) return false;
  w->Destroy();
  return true;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs) {
  Window* w = FromHandle(hwnd);
  return w ? w->StartTimer(id, elapseMs) : 0;
}

bool KillTimer(HWND hwnd, UINT_PTR id) {
  Window* w = FromHandle(hwnd);
  return w && w->StopTimer(id);
}

static QWidget* WidgetOf(HWND hwnd) {
  Window* w = FromHandle(hwnd);
  return w ? w->GetWidget() : nullptr;
}

bool ShowWindow(HWND hwnd, int command) {
  QWidget* w = WidgetOf(hwnd);
  if (!w) return false;
  bool was = w->isVisible();
  // Only SW_HIDE is told apart; any other command simply shows the window.
  w->setVisible(command != SW_HIDE);
  return was;
}

bool IsWindowVisible(HWND hwnd) {
  QWidget* w = WidgetOf(hwnd);
  return w && w->isVisible();
}

bool MoveWindow(HWND hwnd, int x, int y, int width, int height, bool repaint) {
  QWidget* w = WidgetOf(hwnd);
  if (!w) return false;
  w->setGeometry(x, y, width, height);
  if (repaint) w->update();
  return true;
}

bool BringWindowToTop(HWND hwnd) {
  QWidget* w = WidgetOf(hwnd);
  if (!w) return false;
  w->raise();
  return true;
}

bool EnableWindow(HWND hwnd, bool enable) {
  QWidget* w = WidgetOf(hwnd);
  if (!w) return false;
  bool wasDisabled = !w->isEnabled();
  // Qt passes a disabled state down to every child widget, windows included; here a disabled
  // window keeps its owned windows (a modal dialog over its disabled owner) taking input.
  std::vector<QWidget*> ownedWindows;
  if (!enable) {
    // Collected before the owner is disabled, while their own state can still be read; windows
    // that were already disabled stay so.
    for (QWidget* child : w->findChildren<QWidget*>()) {
      if (child->isWindow() && child->isEnabled()) ownedWindows.push_back(child);
    }
  }
  w->setEnabled(enable);
  for (QWidget* owned : ownedWindows) owned->setEnabled(true);
  return wasDisabled;
}

bool IsWindowEnabled(HWND hwnd) {
  QWidget* w = WidgetOf(hwnd);
  return w && w->isEnabled();
}

bool InvalidateRect(HWND hwnd, const RECT* rect, bool) {
  QWidget* w = WidgetOf(hwnd);
  if (!w) return false;
  // update only schedules a repaint, and Qt merges several into one paint event.
  if (rect) w->update(QRect(rect->left, rect->top, rect->Width(), rect->Height()));
  else w->update();
  return true;
}

bool GetClientRect(HWND hwnd, RECT* rect) {
  QWidget* w = WidgetOf(hwnd);
  if (!w || !rect) return false;
  *rect = RECT{0, 0, w->width(), w->height()};
  return true;
}

bool GetWindowRect(HWND hwnd, RECT* rect) {
  QWidget* w = WidgetOf(hwnd);
  if (!w || !rect) return false;
  // Starts from the client area's corner, so a title bar or frame is not included.
  QPoint p = w->mapToGlobal(QPoint(0, 0));
  *rect = RECT{p.x(), p.y(), p.x() + w->width(), p.y() + w->height()};
  return true;
}

bool ClientToScreen(HWND hwnd, POINT* point) {
  QWidget* w = WidgetOf(hwnd);
  if (!w || !point) return false;
  QPoint p = w->mapToGlobal(QPoint(point->x, point->y));
  *point = POINT{p.x(), p.y()};
  return true;
}

bool ScreenToClient(HWND hwnd, POINT* point) {
  QWidget* w = WidgetOf(hwnd);
  if (!w || !point) return false;
  QPoint p = w->mapFromGlobal(QPoint(point->x, point->y));
  *point = POINT{p.x(), p.y()};
  return true;
}

HWND GetParent(HWND hwnd) {
  QWidget* w = WidgetOf(hwnd);
  if (!w) return nullptr;
  // Goes up past plain widgets to the nearest one that belongs to a Window, which may be an owner
  // instead of a containing parent.
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    auto& map = nvk::gui::Handles();
    for (auto& [h, win] : map) {
      if (win->GetWidget() == p) return h;
    }
  }
  return nullptr;
}

bool SetWindowTextA(HWND hwnd, const char* text) {
  QWidget* w = WidgetOf(hwnd);
  if (!w) return false;
  w->setWindowTitle(QString::fromUtf8(text ? text : ""));
  return true;
}

int GetSystemMetrics(int index) {
  nvk::gui::EnsureApplication();
  QScreen* s = QGuiApplication::primaryScreen();
  if (!s) return 0;
  if (index == SM_CXSCREEN) return s->geometry().width();
  if (index == SM_CYSCREEN) return s->geometry().height();
  return 0;
}

HWND SetCapture(HWND hwnd) {
  HWND old = nvk::gui::g_capture;
  QWidget* w = WidgetOf(hwnd);
  if (!w) return old;
  // Set before the old holder is told, so GetCapture in its handler already names the new window.
  nvk::gui::g_capture = hwnd;
  w->grabMouse();
  if (old && old != hwnd) nvk::msg::SendMessage(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
  return old;
}

bool ReleaseCapture() {
  HWND old = nvk::gui::g_capture;
  nvk::gui::g_capture = nullptr;
  if (QWidget* w = WidgetOf(old)) w->releaseMouse();
  if (old) nvk::msg::SendMessage(old, WM_CAPTURECHANGED, 0, 0);
  return true;
}

HWND GetCapture() { return nvk::gui::g_capture; }

HWND SetFocus(HWND hwnd) {
  HWND old = GetFocus();
  if (QWidget* w = WidgetOf(hwnd)) w->setFocus(Qt::OtherFocusReason);
  return old;
}

HWND GetFocus() {
  QWidget* f = QApplication::focusWidget();
  auto it = nvk::gui::ByWidget().find(f);
  return it == nvk::gui::ByWidget().end() ? nullptr : it->second->GetHwnd();
}

bool TrackMouseEvent(TRACKMOUSEEVENT* track) {
  if (!track) return false;
  Window* w = FromHandle(track->hwndTrack);
  if (!w) return false;
  w->TrackMouse(track->dwFlags, track->dwHoverTime);
  return true;
}

HCURSOR LoadStdCursor(StdCursor which) {
  // The handle is an address in this static table, so it stays valid for the program's life. The
  // entries must follow the enum's numeric order, as its value is the index.
  static const StdCursor all[] = {StdCursor::Arrow,  StdCursor::Hand,     StdCursor::Wait,     StdCursor::SizeWE,
                                  StdCursor::SizeNS, StdCursor::SizeNWSE, StdCursor::SizeNESW, StdCursor::SizeAll};
  return &all[static_cast<int>(which)];
}

HCURSOR SetCursor(HCURSOR cursor) {
  static HCURSOR current = LoadStdCursor(StdCursor::Arrow);
  HCURSOR old = current;
  // Null leaves the cursor as it is, which makes it a way to ask for the current one.
  if (!cursor) return old;
  current = cursor;
  Qt::CursorShape shape = Qt::ArrowCursor;
  switch (*cursor) {
    case StdCursor::Arrow: shape = Qt::ArrowCursor; break;
    case StdCursor::Hand: shape = Qt::PointingHandCursor; break;
    case StdCursor::Wait: shape = Qt::WaitCursor; break;
    case StdCursor::SizeWE: shape = Qt::SizeHorCursor; break;
    case StdCursor::SizeNS: shape = Qt::SizeVerCursor; break;
    case StdCursor::SizeNWSE: shape = Qt::SizeFDiagCursor; break;
    case StdCursor::SizeNESW: shape = Qt::SizeBDiagCursor; break;
    case StdCursor::SizeAll: shape = Qt::SizeAllCursor; break;
  }
  // The window with the capture comes first, then the widget the mouse last touched. With neither,
  // only the remembered cursor changes.
  QWidget* target = WidgetOf(nvk::gui::g_capture);
  if (!target) target = nvk::gui::g_mouseWidget;
  if (target) target->setCursor(shape);
  return old;
}
