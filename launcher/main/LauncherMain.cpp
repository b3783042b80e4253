// The program the user starts: "Norvik Data Recovery".
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "launcher/Launcher.h"
#include "platform/DisplayCheck.h"
#include "platform/ProgramDir.h"
#include "platform/gui/MessageBox.h"
#include "platform/gui/Window.h"

int main(int argc, char** argv) {
  // Without a display the refusal boxes could not be shown, and the main program, a window
  // program, could not run either: say so and start nothing. An X server that cannot be reached
  // or refuses root would have the toolkit abort instead, so it is asked first.
  std::string why;
  if (!nvk::platform::DisplayAvailable(&why)) {
    fprintf(stderr, "norvik-data-recovery: %s (set DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)\n%s", why.c_str(),
            nvk::platform::DisplayHelp().c_str());
    return 2;
  }
  nvk::gui::KeepToolkitFilesInMemory();
  QApplication app(argc, argv);
  nvk::launcher::LauncherSettings settings;
  settings.watch = nvk::launcher::DefaultWatchSettings();
  settings.programDir = GetModuleDir();
  settings.effectiveUid = geteuid();
  settings.box = [](const std::string& text, const std::string& title) {
    // In the test-output mode the end-to-end checks read the box from a file, and it closes
    // itself once shown.
    if (const char* out = getenv("NVK_TEST_OUTPUT"); out != nullptr && *out != '\0') {
      std::ofstream(std::string(out) + "/launcher-box.txt", std::ios::app) << title << "\n"
                                                                           << text << "\n";
      QTimer::singleShot(0, [] {
        if (QWidget* box = QApplication::activeModalWidget()) box->close();
      });
    }
    MessageBoxA(nullptr, text.c_str(), title.c_str(), MB_ICONINFORMATION);
  };
  return nvk::launcher::RunLauncher(settings);
}
