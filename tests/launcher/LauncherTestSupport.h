// Shared by the launcher's tests: a program folder for the test program that stands in for the
// main program, a fake crash reporter, and the names each test gives its objects so that tests
// running side by side never meet.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/Watch.h"
#include "platform/NamedObjects.h"
#include "platform/ProgramDir.h"
#include "tests/fixtures/TempDir.h"

extern char** environ;

namespace nvk::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Unique per process and call: CTest runs each case in a process of its own.
inline std::string UniqueObjectName(const std::string& what) {
  static int counter = 0;
  return "/nvk_test_" + what + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

struct LaunchFixture {
  TempDir temp;
  std::string programDir = temp / "prog";
  std::string reporterMarker = temp / "reporter-ran";
  launcher::WatchSettings watch;

  explicit LaunchFixture(const std::string& plan, int scanRaw = 1) {
    mkdir(programDir.c_str(), 0700);
    std::ofstream(programDir + "/Config.dat") << "[register]\nScanRaw=" << scanRaw << "\n";
    const std::string reporter = temp / "qrmreport";
    std::ofstream(reporter) << "#!/bin/sh\necho ran >> '" << reporterMarker << "'\n";
    chmod(reporter.c_str(), 0700);
    watch.mainProgramPath = GetModuleDir() + "launch_test_child";
    watch.crashReporterPath = reporter;
    watch.crashEventName = UniqueObjectName("crash");
    watch.memoryCrashEventName = UniqueObjectName("memcrash");
    watch.logAreaName = UniqueObjectName("logarea");
    watch.logMutexName = UniqueObjectName("logmutex").substr(1);
    watch.waitMs = 500;
    watch.oldCopyEndMs = 30000;
    for (char** e = environ; *e != nullptr; ++e) watch.environment.emplace_back(*e);
    watch.environment.push_back("NVK_CHILD_DIR=" + programDir);
    watch.environment.push_back("NVK_CHILD_PLAN=" + plan);
    watch.environment.push_back("NVK_CHILD_CRASH=" + watch.crashEventName);
    watch.environment.push_back("NVK_CHILD_MEMORY=" + watch.memoryCrashEventName);
    watch.environment.push_back("NVK_CHILD_WAIT_MS=" + std::to_string(watch.waitMs));
    // The child's log goes to the test's folder.
    watch.environment.push_back("XDG_STATE_HOME=" + temp.path());
    platform::SetRuntimeDirOverride(temp.path());
  }
  ~LaunchFixture() {
    platform::NamedSemaphore::Unlink(watch.crashEventName);
    platform::NamedSemaphore::Unlink(watch.memoryCrashEventName);
    platform::SetRuntimeDirOverride("");
  }

  // The launcher's wait, which the test program also uses to time its later crash.
  void SetWait(int ms) {
    watch.waitMs = ms;
    for (std::string& e : watch.environment) {
      if (e.rfind("NVK_CHILD_WAIT_MS=", 0) == 0) e = "NVK_CHILD_WAIT_MS=" + std::to_string(ms);
    }
  }
  std::string Record(const std::string& name) const { return ReadAll(programDir + "/" + name); }
  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> out;
    std::string all = Record(name), line;
    for (char c : all) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    return out;
  }
  // The reporter runs on after the launcher returns; give it a moment to leave its marker.
  bool ReporterRan(int waitMs = 5000) const {
    for (int waited = 0; waited <= waitMs; waited += 20) {
      if (access(reporterMarker.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string ChildLog() const { return ReadAll(temp.path() + "/norvikware/norvikware.log"); }
};

}  // namespace nvk::test
