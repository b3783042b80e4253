// The main program. It takes no arguments: the launcher starts it by its bare name.
#include <malloc.h>

#include <cstdio>
#include <string>

#include "app/QrmApp.h"
#include "app/core/CrashHandler.h"
#include "platform/DiskAccess.h"
#include "platform/DisplayCheck.h"
#include "platform/Log.h"
#include "platform/gui/Window.h"

namespace {

// Static initialisation in the program's order: the application object, then the crash
// handler's object, so that the crash handler is in force before anything else runs.
CQRMUIApp theApp;
InstallCrashHandler g_crashHandler;

}  // namespace

int main() {
  // The launcher limits the address space, which counts what is reserved, not what is used: each
  // thread that allocates would otherwise reserve an arena of its own (64 MiB each, up to eight
  // per processor), far more than the program ever uses. Two arenas serve its few busy threads.
  mallopt(M_ARENA_MAX, 2);
  // Images named in NVK_DISK_IMAGES that cannot serve as disks are said at once, each with its
  // reason: the location screen merely leaves them off.
  for (const std::string& problem : nvk::platform::DiskImageProblems(nvk::platform::GetDiskList())) {
    std::fprintf(stderr, "norvikware: disk image %s; it is not listed\n", problem.c_str());
    LogError("disk image %s; it is not listed", problem.c_str());
  }
  std::string why;
  if (!nvk::platform::DisplayAvailable(&why)) {
    std::fprintf(stderr, "norvikware: %s; the program needs a desktop session to show its window\n%s", why.c_str(),
                 nvk::platform::DisplayHelp().c_str());
    return 2;
  }
  nvk::app::WatchToolkitMemory();
  nvk::gui::EnsureApplication();
  theApp.InitInstance();
  return 0;
}
