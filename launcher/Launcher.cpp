#include "launcher/Launcher.h"

#include <sys/utsname.h>

#include <cstring>
#include <filesystem>

#include "launcher/LauncherLanguage.h"
#include "platform/NamedObjects.h"

namespace nvk::launcher {

bool IsSupportedOs() {
  struct utsname name {};
  return uname(&name) == 0 && strcmp(name.sysname, "Linux") == 0;
}

bool IsAdministrator(uid_t effectiveUid) { return effectiveUid == 0; }

void CreateLoaderMutex(const std::string& name) {
  // Held until the process ends.
  static platform::NamedLock* loader = new platform::NamedLock;
  if (loader->Open(name)) loader->Acquire(0);
}

int RunLauncher(const LauncherSettings& settings, WatchReport* report) {
  const int code = GetLauncherLanguage();
  const LauncherStrings strings(code, settings.programDir);
  const std::string title = strings.Get(kStringTitle);
  if (!IsSupportedOs()) {
    if (settings.box) settings.box(strings.Get(kStringUnsupportedOs), title);
    return 1;
  }
  if (!IsAdministrator(settings.effectiveUid)) {
    if (settings.box) settings.box(strings.Get(kStringNotAdministrator), title);
    return 1;
  }
  CreateLoaderMutex(settings.loaderLockName);
  WatchReport local;
  WatchReport& watched = report != nullptr ? *report : local;
  WatchMainProgram(settings.watch, &watched);
  if (watched.endedOutOfMemory) {
    // The program's own box may never have shown (memory ran out on its window thread): the
    // launcher, which outlives it, says it.
    if (settings.box) settings.box(strings.Get(kStringMainOutOfMemory), title);
    return kExitMainOutOfMemory;
  }
  if (watched.crashUnreported) {
    // Without the reporter nobody else tells of the crash: the box names the dump (or where
    // dumps go, when the copy left none).
    std::string dump = watched.crashDump;
    if (dump.empty()) {
      dump = settings.watch.dumpDir.empty() ? std::filesystem::path(settings.watch.mainProgramPath).parent_path().string()
                                            : settings.watch.dumpDir;
    }
    if (settings.box) settings.box(strings.Get(kStringMainCrashed) + "\n\n" + dump, title);
    return kExitMainCrashed;
  }
  return 0;
}

}  // namespace nvk::launcher
