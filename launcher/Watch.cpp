#include "launcher/Watch.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "launcher/FileMappingLog.h"
#include "platform/Log.h"
#include "platform/MemoryStatus.h"
#include "platform/NamedObjects.h"
#include "platform/ProgramDir.h"
#include "platform/Process.h"

extern char** environ;

namespace nvk::launcher {

namespace {

enum class Wake { Timeout, Process, Crash, MemoryCrash, OutOfMemoryCrash, Failed };

// One wait of the round: for the process, the crash and the memory-crash notifications, up to
// waitMs. The wait is cut into short slices (a semaphore cannot be polled); a notification wins
// over the process's end seen in the same slice, so that a crash posted just before the end is
// never taken for a normal end.
Wake WaitForAny(platform::ChildProcess& child, platform::NamedSemaphore& crash,
                platform::NamedSemaphore& memory, int waitMs) {
  constexpr int kSliceMs = 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // The program posts the crash notification before the memory one: a memory post that has a
  // crash post beside it is a crash for want of memory, not a request to restart.
  const auto take = [&]() -> Wake {
    if (crash.TryWait()) return Wake::Crash;
    if (memory.TryWait()) return crash.TryWait() ? Wake::OutOfMemoryCrash : Wake::MemoryCrash;
    return Wake::Timeout;
  };
  for (;;) {
    if (const Wake wake = take(); wake != Wake::Timeout) return wake;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int slice = left <= 0 ? 0 : static_cast<int>(left < kSliceMs ? left : kSliceMs);
    if (child.WaitForEnd(slice)) {
      const Wake wake = take();
      return wake == Wake::Timeout ? Wake::Process : wake;
    }
    if (left <= 0) return Wake::Timeout;
  }
}

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The copy's end for want of memory, with no restart to follow: the log and stderr say so with
// its status; the launcher's box follows.
void ReportOutOfMemoryEnd(WatchReport* out) {
  out->endedOutOfMemory = true;
  LogInfo("The main program ran out of memory and ended (status %d)", out->ends.back());
  std::fprintf(stderr,
               "norvik-data-recovery: the main program ran out of memory (WithoutMem) and ended "
               "with status %d; close other programs and start it again\n",
               out->ends.back());
}

// The newest crash dump in the folder written since the copy started ("" when none is).
std::string NewestDumpSince(const std::string& folder, std::filesystem::file_time_type since) {
  std::string newest;
  std::filesystem::file_time_type newestTime = since;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Qrmdump", 0) != 0 || name.size() < 11 || name.compare(name.size() - 4, 4, ".dmp") != 0) continue;
    std::error_code timeError;
    const auto written = entry.last_write_time(timeError);
    if (timeError || written < newestTime) continue;
    newestTime = written;
    newest = entry.path().string();
  }
  return newest;
}

// A crash nobody else reports (the reporter is missing or cannot run): the log and stderr say
// that the program crashed, with its status and dump; the launcher's box follows.
void ReportUnreportedCrash(WatchReport* out, const std::string& reporter) {
  out->crashUnreported = true;
  const int status = out->ends.empty() ? -1 : out->ends.back();
  const std::string dump = out->crashDump.empty() ? std::string("no crash dump was written") : "its crash dump is " + out->crashDump;
  LogError("The main program crashed (status %d) and the crash reporter %s could not be started; %s", status,
           reporter.c_str(), dump.c_str());
  std::fprintf(stderr,
               "norvik-data-recovery: the main program crashed (status %d); %s (the crash reporter %s could not be "
               "started)\n",
               status, dump.c_str(), reporter.c_str());
}

}  // namespace

unsigned long long ResolveAddressSpaceLimit(const char* setting) {
  const unsigned long long fallback = platform::QueryPhysicalPlusSwapBytes();
  if (setting == nullptr || *setting == '\0') return fallback;
  if (strcmp(setting, "0") == 0 || strcasecmp(setting, "off") == 0 || strcasecmp(setting, "none") == 0) return 0;
  errno = 0;
  char* end = nullptr;
  if (setting[0] < '0' || setting[0] > '9') return fallback;
  unsigned long long value = strtoull(setting, &end, 10);
  if (errno != 0 || end == setting) return fallback;
  int shift = 0;
  switch (*end) {
    case '\0': break;
    case 'k': case 'K': shift = 10; ++end; break;
    case 'm': case 'M': shift = 20; ++end; break;
    case 'g': case 'G': shift = 30; ++end; break;
    case 't': case 'T': shift = 40; ++end; break;
    default: return fallback;
  }
  if (*end != '\0') return fallback;
  if (shift > 0 && value > (~0ull >> shift)) return fallback;
  return value << shift;
}

WatchSettings DefaultWatchSettings() {
  WatchSettings s;
  const std::string dir = GetModuleDir();
  s.mainProgramPath = dir + kMainProgramName;
  s.crashReporterPath = dir + kCrashReporterName;
  s.addressSpaceLimit = ResolveAddressSpaceLimit(getenv(kAddressLimitSetting));
  s.environment = CurrentEnvironment();
  s.crashEventName = platform::TestScopedName(kCrashEventName);
  s.memoryCrashEventName = platform::TestScopedName(kMemoryCrashEventName);
  return s;
}

bool StartCrashReporter(const std::string& path, const std::vector<std::string>& environment) {
  if (access(path.c_str(), X_OK) != 0) {
    LogInfo("The crash reporter %s is missing", path.c_str());
    return false;
  }
  platform::ChildProcess reporter;
  if (!reporter.StartProgram(path, {kCrashReporterName}, environment)) {
    LogInfo("The crash reporter %s could not be started (error %d)", path.c_str(), reporter.Error());
    return false;
  }
  return true;
}

bool CreateCrashEvent(platform::NamedSemaphore* event, const std::string& name) {
  if (!event->IsOpen() && !event->Open(name)) return false;
  event->Drain();
  return true;
}

bool CreateMemoryCrashEvent(platform::NamedSemaphore* event, const std::string& name) {
  return CreateCrashEvent(event, name);
}

bool WatchMainProgram(const WatchSettings& settings, WatchReport* report) {
  WatchReport local;
  WatchReport& out = report != nullptr ? *report : local;
  CFileMappingLog log(1, settings.logAreaName.empty() ? std::string(kLogAreaName) : settings.logAreaName,
                      settings.logMutexName.empty() ? std::string(kLogMutexName) : settings.logMutexName);
  const int logFile = GetLogFileHandle();

  platform::NamedSemaphore crash;
  platform::NamedSemaphore memory;

  bool memoryRestart = false;
  int memoryRestarts = 0;
  bool result = false;
  for (;;) {
    DebugTrace("____---Start QRM.");
    // Both are made (or opened) and emptied before every start: a crash early in the new copy's
    // life is kept, and nothing older is taken for it.
    CreateCrashEvent(&crash, settings.crashEventName);
    CreateMemoryCrashEvent(&memory, settings.memoryCrashEventName);
    platform::ChildProcess child;
    // A second earlier: a dump's time stamp may be coarser than the clock.
    const auto started = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
    result = child.StartProgram(settings.mainProgramPath, {kMainProgramArgv0}, settings.environment,
                                settings.addressSpaceLimit);
    if (!result) {
      LogInfo("The main program %s could not be started (error %d)", settings.mainProgramPath.c_str(),
              child.Error());
      break;
    }
    ++out.starts;
    out.startNs.push_back(NowNs());
    DebugTrace("____---hProcess = %X", static_cast<unsigned>(child.Pid()));
    DebugTrace("____---CrashEvent = %X", crash.IsOpen() ? 1u : 0u);
    DebugTrace("____---MemoryCrashEvent = %X", memory.IsOpen() ? 1u : 0u);
    // Indexes as in the wait list: the process, then the events that exist.
    const int crashPos = crash.IsOpen() ? 1 : -1;
    const int memoryPos = memory.IsOpen() ? (crash.IsOpen() ? 2 : 1) : -1;
    int waits = 0;
    enum class Outcome { None, Restart, Crashed } outcome = Outcome::None;
    bool outOfMemory = false;
    for (;;) {
      const Wake wake = WaitForAny(child, crash, memory, settings.waitMs);
      log.FlushToFile(logFile);
      ++waits;
      if (wake == Wake::Timeout) continue;
      if (wake == Wake::Failed) break;
      if (wake != Wake::Process) {
        out.notificationNs.push_back(NowNs());
        // At most one post counts: more of them (a copy that crashed twice on its way out) must
        // not end a later wait. A memory post beside a crash says why it crashed.
        crash.Drain();
        const bool memoryPosted = memory.Drain() > 0;
        outOfMemory = wake == Wake::OutOfMemoryCrash || (wake == Wake::Crash && memoryPosted);
      }
      DebugTrace("____---Pos = %d", wake == Wake::Process ? 0 : wake == Wake::Crash ? crashPos : memoryPos);
      if (wake == Wake::Crash) {
        // The dying copy of a memory crash may crash once more on its way out.
        if (memoryRestart && waits <= 1 && !outOfMemory) {
          memoryRestart = false;
          continue;
        }
        outcome = Outcome::Crashed;
      } else if (wake == Wake::OutOfMemoryCrash) {
        outcome = Outcome::Crashed;
      } else if (wake == Wake::MemoryCrash) {
        outcome = Outcome::Restart;
        if (memoryRestarts >= settings.maxMemoryRestarts) {
          outOfMemory = true;
        } else {
          ++memoryRestarts;
          memoryRestart = true;
          // The program's own box may not have shown (memory ran out on its window thread): the
          // user hears of it here too, whatever became of the box.
          LogInfo("The main program ran out of memory while carving; it is started again");
          std::fprintf(stderr,
                       "norvik-data-recovery: the main program ran out of memory (WithoutMem); it "
                       "is started again\n");
        }
      }
      break;
    }
    if (outcome == Outcome::Restart) {
      // The old copy still holds its single-instance lock while it writes its dump; a new copy
      // started now would find it and end. Start again only once the old copy is gone.
      if (!child.WaitForEnd(settings.oldCopyEndMs)) {
        LogInfo("The main program did not end after its memory crash; it is stopped");
        child.Kill();
        child.WaitForEnd(-1);
      }
      out.endSeenNs.push_back(NowNs());
      out.ends.push_back(child.Wait());
      if (!outOfMemory) continue;
      ReportOutOfMemoryEnd(&out);
      break;
    }
    if (outcome == Outcome::Crashed) {
      result = StartCrashReporter(settings.crashReporterPath, settings.environment);
      out.reporterStarted = result;
      out.reporterMissing = !result;
      // The crashed copy ends on its own (its dump takes at most a few seconds); its status is
      // taken when it has.
      const bool ended = child.WaitForEnd(settings.oldCopyEndMs);
      out.endSeenNs.push_back(NowNs());
      out.ends.push_back(ended ? child.Wait() : -1);
      // The memory post follows the crash post; by the copy's end it is there.
      if (memory.Drain() > 0) outOfMemory = true;
      if (outOfMemory) {
        ReportOutOfMemoryEnd(&out);
      } else if (!out.reporterStarted) {
        const std::string dumpDir = settings.dumpDir.empty()
                                        ? std::filesystem::path(settings.mainProgramPath).parent_path().string()
                                        : settings.dumpDir;
        out.crashDump = NewestDumpSince(dumpDir, started);
        ReportUnreportedCrash(&out, settings.crashReporterPath);
      }
    } else {
      child.WaitForEnd(-1);
      out.endSeenNs.push_back(NowNs());
      out.ends.push_back(child.Wait());
    }
    break;
  }
  return result;
}

}  // namespace nvk::launcher
