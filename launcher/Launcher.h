// The launcher's run: language, system and rights checks, the loader lock, the watch.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "launcher/Watch.h"

namespace nvk::launcher {

// Shows a refusal: the text in a box with the title (the shipped program shows a plain message
// box; tests record it).
using LauncherBox = std::function<void(const std::string& text, const std::string& title)>;

struct LauncherSettings {
  WatchSettings watch;
  std::string programDir;  // where the language data files are
  uid_t effectiveUid = 0;
  std::string loaderLockName = kLoaderLockName;
  LauncherBox box;
};

// Linux is the supported system (uname answers); 474 stays for a system that does not.
bool IsSupportedOs();
// Administrator rights are root's: the effective uid is 0.
bool IsAdministrator(uid_t effectiveUid);
// Takes the loader lock for the rest of the process's life; not checked, a second launcher is
// not refused.
void CreateLoaderMutex(const std::string& name);

// The launcher's status when the main program ended because memory ran out.
inline constexpr int kExitMainOutOfMemory = 3;
// The launcher's status when the main program crashed and the crash reporter could not be
// started.
inline constexpr int kExitMainCrashed = 4;

// 0 after the watch, 1 when the system or the rights are refused, kExitMainOutOfMemory (after a
// box that says so) when the main program ended for want of memory, kExitMainCrashed (after a
// box with the dump's path) when it crashed and no reporter could tell of it.
int RunLauncher(const LauncherSettings& settings, WatchReport* report = nullptr);

}  // namespace nvk::launcher
