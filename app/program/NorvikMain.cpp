// The main program. It takes no arguments: the launcher starts it by its bare name.
#include <cstdio>
#include <string>

#include "app/QrmApp.h"
#include "app/core/CrashHandler.h"
#include "platform/DisplayCheck.h"
#include "platform/gui/Window.h"

namespace {

// Static initialisation in the program's order: the application object, then the crash
// handler's object, so that the crash handler is in force before anything else runs.
CQRMUIApp theApp;
InstallCrashHandler g_crashHandler;

}  // namespace

int main() {
  std::string why;
  if (!nvk::platform::DisplayAvailable(&why)) {
    std::fprintf(stderr, "norvikware: %s; the program needs a desktop session to show its window\n", why.c_str());
    return 2;
  }
  nvk::gui::EnsureApplication();
  theApp.InitInstance();
  return 0;
}
