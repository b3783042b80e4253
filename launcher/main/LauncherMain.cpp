// The program the user starts: "Norvik Data Recovery".
#include <QApplication>

#include <unistd.h>

#include <cstdio>

#include "launcher/Launcher.h"
#include "platform/ProgramDir.h"
#include "platform/gui/MessageBox.h"

int main(int argc, char** argv) {
  // Without a display the refusal boxes could not be shown, and the main program, a window
  // program, could not run either: say so and start nothing.
  if (!nvk::gui::HasDisplay()) {
    fprintf(stderr, "norvik-data-recovery: no display (set DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)\n");
    return 2;
  }
  QApplication app(argc, argv);
  nvk::launcher::LauncherSettings settings;
  settings.watch = nvk::launcher::DefaultWatchSettings();
  settings.programDir = GetModuleDir();
  settings.effectiveUid = geteuid();
  settings.box = [](const std::string& text, const std::string& title) {
    MessageBoxA(nullptr, text.c_str(), title.c_str(), MB_ICONINFORMATION);
  };
  return nvk::launcher::RunLauncher(settings);
}
