/*
 * Shows a modal Qt message box behind a Win32-style call, and tells from the environment whether a
 * window can be shown.
 */
#include "platform/gui/MessageBox.h"

#include <QMessageBox>
#include <QString>

#include <cstdlib>

int MessageBoxA(HWND, const char* text, const char* caption, unsigned type) {
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromUtf8(text != nullptr ? text : ""));
  box.setWindowTitle(QString::fromUtf8(caption != nullptr ? caption : ""));
  // Only the icon bits count here: 0x31 gives 0x30, the warning icon.
  switch (type & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
  }
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
  return IDOK;
}

namespace nvk::gui {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = getenv(name);
    // A variable set to an empty string counts as not set.
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace nvk::gui
