#include "app/QrmApp.h"

#include <QApplication>
#include <QIcon>
#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <future>

#include "app/MainDialog.h"
#include "app/RecoveryActions.h"
#include "app/TestOutputGui.h"
#include "app/core/CrashHandler.h"
#include "app/core/LanguageChoice.h"
#include "app/core/LanguageSetting.h"
#include "app/core/StartupLog.h"
#include "app/core/TestOutput.h"
#include "platform/ThreadStart.h"
#include "storage/SystemSurvey.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace nvk::app {
namespace {
std::atomic<HWND> g_activationTarget{nullptr};
}  // namespace

void SetActivationTarget(HWND window) { g_activationTarget.store(window); }

void SetApplicationIcon() {
  // Every window of the program, the "AlreadyRun" box of a second copy included, carries it.
  const QIcon icon = ProgramIcon();
  if (!icon.isNull()) QApplication::setWindowIcon(icon);
}

void RegisterWithoutMemBox() {
  QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr) return;
  nvk::crash::RegisterWithoutMemNotifier([app](const char* key, const char* caption) {
    std::string text = CUiResManager::Instance().GetString(key);
    std::string title = caption ? caption : "";
    auto shown = std::make_shared<std::promise<void>>();
    auto done = shown->get_future();
    // The box belongs to the UI thread; the crashing thread waits until it was closed.
    QMetaObject::invokeMethod(app, [text, title, shown] {
      nvk::crash::NoteWithoutMemShown();
      ShowMessageBox(nullptr, text.c_str(), title.c_str(), MB_ICONWARNING);
      shown->set_value();
    }, Qt::QueuedConnection);
    done.wait();
  });
}

bool IsWindowSystemOutOfMemory(const std::string& message) {
  // Qt's own words when a window's buffer cannot be had: the shared segment from the X server
  // that could not be mapped (ENOMEM, 12), and an image that could not be allocated.
  return message.find("failed to mmap segment from X server (12:") != std::string::npos ||
         message.find("QImage: out of memory") != std::string::npos;
}

namespace {
QtMessageHandler g_previousMessageHandler = nullptr;

void OnToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (g_previousMessageHandler != nullptr) {
    g_previousMessageHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  }
  // Without its buffer the window merely stops drawing, with no word to the user.
  if (type != QtDebugMsg && type != QtInfoMsg && IsWindowSystemOutOfMemory(message.toStdString())) {
    nvk::crash::EndForWantOfMemory();
  }
}
}  // namespace

void WatchToolkitMemory() { g_previousMessageHandler = qInstallMessageHandler(OnToolkitMessage); }

void RunOutOfMemoryForTests() {
  // Only in the test-output mode: NVK_TEST_OUT_OF_MEMORY "ui" or "worker" makes memory run out
  // on that thread once the main window's loop runs, so that the end-to-end checks follow the
  // whole out-of-memory road (crash handler, launcher) of the real program.
  const char* where = std::getenv("NVK_TEST_OUT_OF_MEMORY");
  if (where == nullptr || TestOutputFolder().empty()) return;
  const bool worker = std::strcmp(where, "worker") == 0;
  if (!worker && std::strcmp(where, "ui") != 0) return;
  QTimer::singleShot(0, [worker] {
    static char* volatile kept = nullptr;
    const auto exhaust = [] {
      // Far more than memory and swap together: the allocation fails at once.
      kept = new char[std::size_t{1} << 46];
      kept[0] = 1;
    };
    if (worker) {
      nvk::platform::StartThread(exhaust).detach();
    } else {
      exhaust();
    }
  });
}

}  // namespace nvk::app

int SetDefaultFontFace(int) {
  UiFontFace.store(kFaceArial);
  return 0;
}

bool CQRMUIApp::EnsureSingleInstance() {
  using State = nvk::platform::SingleInstanceLock::State;
  State state = m_lock.Acquire(kSingleInstanceName);
  if (state == State::HeldElsewhere) {
    std::string text = CUiResManager::Instance().GetString("AlreadyRun");
    ShowMessageBox(nullptr, text.c_str(), nullptr, MB_ICONINFORMATION);
    nvk::platform::SendActivation(kSingleInstanceName);
    return false;
  }
  if (state == State::Acquired) {
    // The first copy listens for a second one's "raise"; it is handled on the UI thread.
    m_listener.Start(kSingleInstanceName, [] {
      HWND target = nvk::app::g_activationTarget.load();
      if (target != nullptr) PostMessage(target, kWmActivateInstance, 0, 0);
    });
  }
  // A lock that cannot be made at all does not stop the program.
  return true;
}

bool CQRMUIApp::InitInstance() {
  char languageFile[260] = {0};
  ResolveLanguageFile(languageFile);
  int index = GetConfigLanguage();
  SetConfigLanguage(index, languageFile);
  CUiResManager::Instance().SetLanguage(index, languageFile);
  nvk::app::SetApplicationIcon();
  // The "AlreadyRun" box of a second copy too lists its items for the test output.
  nvk::app::WatchMessageBoxes();
  nvk::app::WatchMenus();
  if (!EnsureSingleInstance()) return false;
  SetDefaultFontFace(index);
  CSystemSurvey::GetInstance();
  LogStartupSystemInfo();
  nvk::app::RegisterWithoutMemBox();
  InstallResultsScreenRecovery();
  nvk::app::RunOutOfMemoryForTests();
  {
    CQRMUIDlg dialog(nullptr);
    dialog.DoModal();
  }
  m_listener.Stop();
  return true;
}
