// Shared by the main program's window tests: a program folder with the shipped data, the main
// dialog run modally with checks done from inside its loop, and answers for message boxes.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/MainDialog.h"
#include "platform/Ini.h"
#include "platform/MessageQueue.h"
#include "storage/DiskDevice.h"
#include "storage/SystemSurvey.h"
#include "tests/platform/gui/GuiTestSupport.h"
#include "tests/ui_toolkit/qt/SkinTestSupport.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace nvk::apptest {

// Every box the code under test asks, answered by the given function (default: 1).
class BoxRecorder {
 public:
  explicit BoxRecorder(std::function<int(const MessageBoxCall&)> answer = nullptr) : m_answer(std::move(answer)) {
    nvk::ui::SetMessageBoxHook([this](const MessageBoxCall& call) {
      calls.push_back(call);
      return m_answer ? m_answer(call) : 1;
    });
  }
  ~BoxRecorder() { nvk::ui::SetMessageBoxHook(nullptr); }
  std::vector<MessageBoxCall> calls;

 private:
  std::function<int(const MessageBoxCall&)> m_answer;
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    nvk::msg::OpenQueue();
    nvk::ini::ClearCache();
    LinkBrowserResources();
  }
  // The browser's resource folder beside the program: the runnable tree's language folders and
  // type file, in a folder of the test's own (the browser writes its language setting there).
  void LinkBrowserResources() {
    const QString from = QString::fromStdString(nvk::skintest::RuntimeDir() + "Resource");
    const QString to = QString::fromStdString(folder.Dir() / "Resource");
    QDir().mkpath(to);
    for (const QFileInfo& entry : QDir(from).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot)) {
      if (entry.fileName().endsWith(QStringLiteral(".ini"), Qt::CaseInsensitive)) continue;
      QFile::link(entry.absoluteFilePath(), to + "/" + entry.fileName());
    }
  }
  void TearDown() override {
    SetMainDialogHooks(MainDialogHooks{});
    nvk::ini::ClearCache();
  }
  void WriteConfig(const std::string& text) {
    std::ofstream(folder.Dir() / "Config.dat", std::ios::binary | std::ios::trunc) << text;
    nvk::ini::ClearCache();
  }
  std::string ConfigValue(const char* key) {
    nvk::ini::ClearCache();
    return nvk::ini::GetString("register", key, "", folder.Dir() / "Config.dat");
  }
  // Runs the main dialog; the body runs inside its modal loop, then the dialog is ended.
  void WithMainDialog(const std::function<void(CQRMUIDlg&)>& body) {
    CQRMUIDlg dialog(nullptr);
    QTimer::singleShot(0, [&] {
      body(dialog);
      dialog.EndDialog(IDCANCEL);
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] { dialog.EndDialog(99); });
    guard.start(60000);
    dialog.DoModal();
  }
  nvk::skintest::ProgramFolder folder;
};

inline RECT WindowRectOf(HWND hwnd) {
  RECT rc{0, 0, 0, 0};
  GetWindowRect(hwnd, &rc);
  return rc;
}

// A press and release at the centre of an item of a skinned child window.
inline void ClickItem(UiCtrl::UiSdkWndBase& window, int id) {
  auto it = window.Items().find(id);
  if (it == window.Items().end()) return;
  const RECT rc = it->second->Rect();
  const QPoint at((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
  QTest::mouseMove(window.GetWidget(), at);
  QTest::mousePress(window.GetWidget(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseRelease(window.GetWidget(), Qt::LeftButton, Qt::NoModifier, at);
  nvk::guitest::PumpFor(30);
}

// A volume record as the survey makes it: its disk is named, so that a device change elsewhere
// on the machine (another program attaching a loop device) finds the disk still answering and
// leaves the scan alone.
inline void NameAnsweringDisk(SurveyVolumeRecord& record, CDiskDevice& disk) {
  AppendExtent(record, PartitionExtent{0, disk.GetTotalSectors(), &disk});
}

}  // namespace nvk::apptest
