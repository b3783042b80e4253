/*
 * Runs a window modally: DoModal creates it, disables its owner, sends WM_INITDIALOG, then shows
 * it and spins a nested event loop until EndDialog stores a result and stops the loop. The result
 * starts as IDCANCEL, which is what a caller gets if EndDialog is never reached.
 */
#include "platform/gui/Dialog.h"

#include <QGuiApplication>
#include <QScreen>

namespace nvk::gui {

INT_PTR Dialog::DoModal() {
  EnsureApplication();
  m_ended = false;
  m_result = IDCANCEL;
  int x = 0;
  int y = 0;
  RECT ownerRect;
  if (GetWindowRect(m_owner, &ownerRect)) {
    x = ownerRect.left + (ownerRect.Width() - m_width) / 2;
    y = ownerRect.top + (ownerRect.Height() - m_height) / 2;
  } else if (QScreen* s = QGuiApplication::primaryScreen()) {
    x = (s->geometry().width() - m_width) / 2;
    y = (s->geometry().height() - m_height) / 2;
  }
  HWND self = Create(m_owner, x, y, m_width, m_height, WS_POPUP, m_dialogClassStyle);
  if (!self) return IDCANCEL;
  // A modal box takes the mouse: a press held in another window is cancelled (that window
  // hears of it through WM_CAPTURECHANGED).
  if (GetCapture()) ReleaseCapture();
  // Remembered so that an owner already disabled, say by an outer dialog, is not enabled at the
  // end.
  const bool ownerWasEnabled = IsWindowEnabled(m_owner);
  if (ownerWasEnabled) EnableWindow(m_owner, false);
  GetWidget()->setWindowModality(Qt::ApplicationModal);
  HandleMessage(self, WM_INITDIALOG, 0, 0);
  if (!m_ended && IsWindow(self)) {
    GetWidget()->show();
    QEventLoop loop;
    m_loop = &loop;
    // Destroying the dialog ends its loop as well.
    QObject::connect(GetWidget(), &QObject::destroyed, &loop, [&loop] { loop.exit(); });
    // Showing may already have ended or destroyed the dialog; an exit asked for before exec()
    // would not stop the loop.
    if (!m_ended && IsWindow(self)) loop.exec();
    m_loop = nullptr;
  }
  if (ownerWasEnabled) EnableWindow(m_owner, true);
  Destroy();
  return m_result;
}

void Dialog::EndDialog(INT_PTR result) {
  m_result = result;
  // Noted even without a loop, as when OnInitDialog ends the dialog before it is shown.
  m_ended = true;
  if (m_loop) m_loop->exit();
}

LRESULT Dialog::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) return OnInitDialog() ? 1 : 0;
  if (message == WM_CLOSE) {
    EndDialog(IDCANCEL);
    return 0;
  }
  return Window::WndProc(message, wParam, lParam);
}

}  // namespace nvk::gui
