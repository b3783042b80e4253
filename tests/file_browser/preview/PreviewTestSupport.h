// Shared by the preview dialogs' tests: a program folder holding the runnable tree's language
// files, pictures and layout, and a modal run of a dialog with a body run inside its loop.
#pragma once

#include <QApplication>
#include <QTimer>

#include <functional>
#include <string>

#include "platform/gui/Dialog.h"
#include "tests/ui_toolkit/qt/SkinTestSupport.h"

namespace nvk::previewtest {

// The language folder of the browser's pictures in the runnable tree.
inline std::string BrowserLanguageFolder(const std::string& subfolder) {
  return nvk::skintest::RuntimeDir() + "Resource/" + subfolder + "/";
}

// Runs the dialog modally; body runs once it is open and returns true when it ended the dialog
// itself. Returns what the modal run gave.
template <class D>
INT_PTR RunOpen(D& dialog, const std::function<bool(D&)>& body) {
  QTimer::singleShot(0, [&] {
    if (!body(dialog)) dialog.EndDialog(77);
  });
  // A body that hangs fails the test instead of the run.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] { dialog.EndDialog(99); });
  guard.start(120000);
  return dialog.DoModal();
}

inline void Pump() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

}  // namespace nvk::previewtest
