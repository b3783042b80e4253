// The plain message box: outside text shown literally under its caption, with its icon, modal
// until OK.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>

#include "platform/gui/MessageBox.h"
#include "tests/platform/gui/GuiTestSupport.h"

namespace {

TEST(PlainMessageBox, ShowsTextLiterallyWithCaptionAndIcon) {
  nvk::guitest::StartUi();
  QString text, title;
  Qt::TextFormat format = Qt::AutoText;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool seen = false;
  // The box is modal: read it and press OK from the event loop it runs.
  std::function<void()> closeBox = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      QTimer::singleShot(10, closeBox);
      return;
    }
    seen = true;
    text = box->text();
    title = box->windowTitle();
    format = box->textFormat();
    icon = box->icon();
    box->button(QMessageBox::Ok)->click();
  };
  QTimer::singleShot(10, closeBox);
  EXPECT_EQ(MessageBoxA(nullptr, "<b>Keine Rechte</b> – ü", "Norvik Data Recovery", MB_ICONINFORMATION), IDOK);
  ASSERT_TRUE(seen);
  EXPECT_EQ(text, QString::fromUtf8("<b>Keine Rechte</b> – ü"));
  EXPECT_EQ(title, QStringLiteral("Norvik Data Recovery"));
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(icon, QMessageBox::Information);
}

TEST(PlainMessageBox, DisplayIsAnyOfTheThreeSettings) {
  EXPECT_TRUE(nvk::gui::HasDisplay());  // the tests run with QT_QPA_PLATFORM=offscreen
  const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  for (const char* name : names) unsetenv(name);
  EXPECT_FALSE(nvk::gui::HasDisplay());
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(nvk::gui::HasDisplay());
  unsetenv("WAYLAND_DISPLAY");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace
