// The watch over the main program: starts it, waits for its end or for one of its two
// notifications, restarts it after an out-of-memory crash while carving and starts the crash
// reporter after any other crash.
//
// The notifications: the memory-crash one alone asks for a restart (memory ran out while
// carving); the crash one is any other crash, and a memory-crash post that follows it says that
// this crash, too, was for want of memory (the program posts the crash one first, so a memory
// post seen means the crash post is there as well).
#pragma once

#include <string>
#include <vector>

#include "platform/NamedObjects.h"

namespace nvk::launcher {

inline constexpr const char* kCrashEventName = "/NVK_Crash_{FC1A0E29-3523-4152-B110-3340363E5DB7}";
inline constexpr const char* kMemoryCrashEventName = "/NVK_Memory_Crash_{c3d61a40-a3e6-402b-b373-fd90d30893c8}";
inline constexpr const char* kLoaderLockName = "NVK_Loader_{E1AB3D3B-FEBF-4281-BD7E-5655BE739E67}";
inline constexpr const char* kMainProgramName = "norvikware";
inline constexpr const char* kMainProgramArgv0 = "Norvikware";
inline constexpr const char* kCrashReporterName = "qrmreport";
// The environment setting that changes the main program's address-space limit.
inline constexpr const char* kAddressLimitSetting = "NVK_MAIN_ADDRESS_LIMIT";

struct WatchSettings {
  std::string mainProgramPath;   // absolute
  std::string crashReporterPath;  // absolute
  // Where the main program leaves its crash dumps (Qrmdump<n>.dmp); empty: its own folder.
  std::string dumpDir;
  std::string crashEventName = kCrashEventName;
  std::string memoryCrashEventName = kMemoryCrashEventName;
  std::string logAreaName;   // empty: the system's
  std::string logMutexName;  // empty: the system's
  int waitMs = 5000;
  // Upper bound for an old copy to end after a memory crash before it is killed.
  int oldCopyEndMs = 60000;
  unsigned long long addressSpaceLimit = 0;  // 0: none
  // Restarts after memory crashes while carving, per run of the launcher: a program that runs
  // out of memory again and again (at every start) is not started for ever; past this many the
  // memory crash is reported as the program's end.
  int maxMemoryRestarts = 3;
  std::vector<std::string> environment;
};

// What the watch did, for the tests and the traces.
struct WatchReport {
  int starts = 0;
  // How each started copy ended: exit status, or 128 + the signal; -1 when unknown.
  std::vector<int> ends;
  bool reporterStarted = false;
  bool reporterMissing = false;
  // The last copy crashed (not for want of memory) and the reporter could not be started: the
  // launcher says so itself, with the dump's path (empty when the copy left none).
  bool crashUnreported = false;
  std::string crashDump;
  // Monotonic clock (ns) of each start, of each notification taken, and of each end seen.
  std::vector<long long> startNs;
  std::vector<long long> notificationNs;
  std::vector<long long> endSeenNs;
  // The last copy ended because memory ran out and no restart follows (outside carving, or
  // after the last restart allowed).
  bool endedOutOfMemory = false;
};

// The system's settings: programs beside the launcher, the system's names, the limit from the
// environment (or the default), the launcher's own environment.
WatchSettings DefaultWatchSettings();

// The limit from the setting's text: a number of bytes with an optional K, M, G or T suffix
// (powers of 1024); "0", "off" or "none" for no limit; a missing or malformed text gives the
// default (physical memory plus swap).
unsigned long long ResolveAddressSpaceLimit(const char* setting);

// The result of the last start of the main program (true when it started).
bool WatchMainProgram(const WatchSettings& settings, WatchReport* report = nullptr);

// Create (or open) the crash and memory-crash notifications and empty them: a post left by an
// earlier run or a dying copy must not end the next wait. False when the object cannot be made;
// the watch then does without it.
bool CreateCrashEvent(platform::NamedSemaphore* event, const std::string& name);
bool CreateMemoryCrashEvent(platform::NamedSemaphore* event, const std::string& name);

// Starts the crash reporter (no arguments but its name); false when it could not be started.
bool StartCrashReporter(const std::string& path, const std::vector<std::string>& environment);

}  // namespace nvk::launcher
