// The real launcher over the real main program, offscreen, in the test-output mode: memory runs
// out in the main program on its UI thread at every start (its own box can never show). The
// launcher must learn of it, start the program again only a bounded number of times, say so
// (stderr and its box) and end with its out-of-memory status; the program ends by SIGABRT and
// says so on stderr.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/Launcher.h"
#include "launcher/LauncherLanguage.h"
#include "platform/Process.h"
#include "tests/fixtures/TempDir.h"

extern char** environ;

namespace launcher_out_of_memory_test {

struct LauncherRun {
  int status = -1;
  std::string err;
  std::string box;
};

// Bounded: a launcher whose box did not close, or a program that never ends, fails the check
// instead of hanging it.
LauncherRun RunLauncherUntilItEnds(const std::string& where, const nvk::test::TempDir& dir) {
  LauncherRun run;
  const std::string bin = std::getenv("NVK_BIN_DIR");
  const std::string err = dir / "launcher-stderr.txt", out = dir / "out", runtime = dir / "run";
  mkdir(out.c_str(), 0700);
  mkdir(runtime.c_str(), 0700);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    // A sanitizer build: the impossible allocation fails as in the shipped program.
    if (v.rfind("ASAN_OPTIONS=", 0) == 0) v += ":allocator_may_return_null=1";
    if (v.rfind("QT_QPA_PLATFORM=", 0) != 0 && v.rfind("XDG_", 0) != 0 &&
        v.rfind("NVK_MAIN_ADDRESS_LIMIT=", 0) != 0)
      env.push_back(v);
  }
  for (const std::string& v : std::vector<std::string>{
           "QT_QPA_PLATFORM=offscreen", "HOME=" + dir.path(), "XDG_STATE_HOME=" + dir.path(),
           "XDG_RUNTIME_DIR=" + runtime, "NVK_TEST_OUTPUT=" + out,
           "NVK_TEST_OUT_OF_MEMORY=" + where, "NVK_MAIN_ADDRESS_LIMIT=off"}) {
    env.push_back(v);
  }
  nvk::platform::ChildProcess launcher;
  if (!launcher.Start({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", bin + "/norvik-data-recovery", err},
                      env))
    return run;
  if (!launcher.WaitForEnd(180000)) {
    launcher.Kill();
    launcher.Wait();
    run.err = nvk::test::ReadAll(err);
    return run;
  }
  run.status = launcher.Wait();
  run.err = nvk::test::ReadAll(err);
  run.box = nvk::test::ReadAll(out + "/launcher-box.txt");
  return run;
}

TEST(LauncherOutOfMemory, TheRealProgramRunningOutOfMemoryIsReportedByTheLauncher) {
  ASSERT_NE(std::getenv("NVK_BIN_DIR"), nullptr);
  if (geteuid() != 0) GTEST_SKIP() << "the launcher starts the program as root only";
  const std::string runtime = std::string(std::getenv("NVK_RUNTIME_DIR")) + "/";
  const nvk::launcher::LauncherStrings strings(nvk::launcher::ReadLanguageFromRegistry(), runtime);
  // The program's carving option is on in the runnable tree, so each memory crash asks for a
  // restart; one at every start ends after the last restart allowed. (A worker's memory crash
  // is followed through the launcher's watch tests.)
  nvk::test::TempDir dir;
  const LauncherRun run = RunLauncherUntilItEnds("ui", dir);
  EXPECT_EQ(run.status, nvk::launcher::kExitMainOutOfMemory) << run.err;
  size_t restarts = 0;
  for (size_t at = run.err.find("it is started again"); at != std::string::npos;
       at = run.err.find("it is started again", at + 1)) {
    ++restarts;
  }
  EXPECT_EQ(restarts, 3u) << run.err;
  // The program's own words, then the launcher's with the program's status.
  EXPECT_NE(run.err.find("the computer ran out of memory (WithoutMem); the program ends"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("norvik-data-recovery: the main program ran out of memory (WithoutMem) "
                         "and ended with status " +
                         std::to_string(128 + SIGABRT)),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.box, strings.Get(nvk::launcher::kStringTitle) + "\n" +
                         strings.Get(nvk::launcher::kStringMainOutOfMemory) + "\n");
}

}  // namespace launcher_out_of_memory_test
