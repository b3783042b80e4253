// The watch over real processes: a test program stands in for the main program and exits,
// crashes or runs out of memory; the launcher's exit code, the starts, the reporter, the dump and
// how each copy ended are checked.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/Launcher.h"
#include "launcher/LauncherLanguage.h"
#include "launcher/Watch.h"
#include "platform/NamedObjects.h"
#include "platform/Registry.h"
#include "tests/launcher/LauncherTestSupport.h"

namespace {

using nvk::test::LaunchFixture;

constexpr unsigned long long kTestAddressLimit = 256ull << 20;

using Boxes = std::vector<std::pair<std::string, std::string>>;

// The launcher's settings over the fixture's watch, as root; its boxes recorded when asked.
nvk::launcher::LauncherSettings RootSettings(const LaunchFixture& f, Boxes* boxes = nullptr) {
  nvk::launcher::LauncherSettings settings;
  settings.watch = f.watch;
  settings.programDir = f.programDir;
  settings.effectiveUid = 0;
  settings.loaderLockName = "loader";
  if (boxes != nullptr) {
    settings.box = [boxes](const std::string& text, const std::string& title) {
      boxes->emplace_back(text, title);
    };
  }
  return settings;
}

int RunWatch(LaunchFixture& f, nvk::launcher::WatchReport* report) {
  return nvk::launcher::RunLauncher(RootSettings(f), report);
}

struct CrashRow {
  const char* plan;
  int signal;           // how the copy ended
  const char* dumpText;  // expected in Qrmdump0.dmp, or null for none
  bool failedDump;      // "Failed to process the exception!" in the log
};

class LauncherCrashRows : public ::testing::TestWithParam<CrashRow> {};

TEST_P(LauncherCrashRows, CrashNotificationStartsReporter) {
  const CrashRow& row = GetParam();
  LaunchFixture f(row.plan);
  nvk::launcher::WatchReport report;
  EXPECT_EQ(RunWatch(f, &report), 0);
  EXPECT_EQ(report.starts, 1);
  EXPECT_TRUE(report.reporterStarted);
  EXPECT_TRUE(f.ReporterRan());
  ASSERT_EQ(report.ends.size(), 1u);
  EXPECT_EQ(report.ends[0], 128 + row.signal);
  const std::string dump = nvk::test::ReadAll(f.programDir + "/Qrmdump0.dmp");
  const std::string log = f.ChildLog();
  EXPECT_NE(log.find("Caught an excetpion! Exception Code:"), std::string::npos) << log;
  if (row.dumpText != nullptr) {
    EXPECT_NE(dump.find(row.dumpText), std::string::npos) << dump;
    EXPECT_NE(dump.find("Backtrace:"), std::string::npos);
    EXPECT_NE(dump.find("Modules:"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((f.programDir + "/Qrmdump0.dmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  if (row.failedDump) {
    EXPECT_NE(log.find("Failed to process the exception!"), std::string::npos) << log;
  }
  if (std::string(row.plan) == "segv") {
    std::string address = f.Record("fault_address");
    while (!address.empty() && address.back() == '\n') address.pop_back();
    EXPECT_NE(dump.find("Address: 0x" + address), std::string::npos) << dump << address;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LauncherCrashRows,
    ::testing::Values(CrashRow{"segv", SIGSEGV, "Signal: 11 (SIGSEGV)", false},
                      CrashRow{"throw", SIGABRT, "Exception code: 0xe06d7363", false},
                      CrashRow{"overflow", SIGSEGV, "Signal: 11 (SIGSEGV)", false},
                      CrashRow{"hangdump", SIGSEGV, nullptr, true},
                      // A fault inside the handler ends the process at once, by that fault.
                      CrashRow{"faultindump", SIGSEGV, nullptr, false}),
    [](const ::testing::TestParamInfo<CrashRow>& info) { return std::string(info.param.plan); });

TEST(LauncherWatch, NormalEndStartsOnceAndNoReporter) {
  LaunchFixture f("exit0");
  nvk::launcher::WatchReport report;
  EXPECT_EQ(RunWatch(f, &report), 0);
  EXPECT_EQ(report.starts, 1);
  EXPECT_FALSE(report.reporterStarted);
  EXPECT_EQ(report.ends, std::vector<int>{0});
  EXPECT_FALSE(f.ReporterRan(200));
  // The copy got "Norvikware" as its name, no argument, and descriptors 0 to 2 only, whatever
  // the launcher had open.
  EXPECT_EQ(f.Lines("starts").size(), 1u);
  EXPECT_EQ(f.Lines("invocation"), std::vector<std::string>{"Norvikware argc=1 fds=3"});
}

// Without a display the launcher says so and starts nothing.
TEST(LauncherProgram, NoDisplayEndsWithoutStarting) {
  nvk::test::TempDir temp;
  const std::string launcher = std::string(getenv("NVK_RUNTIME_DIR")) + "/norvik-data-recovery";
  const std::string out = temp / "stderr";
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_STATE_HOME='" + temp.path() +
                              "' '" + launcher + "' 2>'" + out + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(nvk::test::ReadAll(out).find("no display"), std::string::npos);
  EXPECT_EQ(nvk::test::ReadAll(temp.path() + "/norvikware/norvikware.log"), "");
}

// The dump is always made anew: a link planted under its name is removed, never followed, and a
// later run's dump replaces the earlier one.
TEST(LauncherWatch, DumpReplacesEarlierDumpsAndPlantedLinks) {
  LaunchFixture f("segv");
  const std::string victim = f.temp / "victim";
  std::ofstream(victim) << "keep";
  const std::string dump = f.programDir + "/Qrmdump0.dmp";
  ASSERT_EQ(symlink(victim.c_str(), dump.c_str()), 0);
  for (int run = 0; run < 2; ++run) {
    std::remove(f.reporterMarker.c_str());
    nvk::launcher::WatchReport report;
    EXPECT_EQ(RunWatch(f, &report), 0);
    EXPECT_TRUE(f.ReporterRan());
    struct stat st {};
    ASSERT_EQ(lstat(dump.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::vector<std::string> starts = f.Lines("starts");
    ASSERT_EQ(starts.size(), static_cast<size_t>(run + 1));
    const std::string pid = starts.back().substr(0, starts.back().find(' '));
    EXPECT_NE(nvk::test::ReadAll(dump).find("Process: " + pid + "\n"), std::string::npos);
  }
  EXPECT_EQ(nvk::test::ReadAll(victim), "keep");
}

TEST(LauncherWatch, StalePostsOfAnEarlierRunAreDrained) {
  LaunchFixture f("sleep");
  nvk::platform::NamedSemaphore crash;
  ASSERT_TRUE(crash.Open(f.watch.crashEventName));
  for (int i = 0; i < 50; ++i) crash.Post();
  nvk::platform::NamedSemaphore memory;
  ASSERT_TRUE(memory.Open(f.watch.memoryCrashEventName));
  memory.Post();
  nvk::launcher::WatchReport report;
  EXPECT_EQ(RunWatch(f, &report), 0);
  EXPECT_EQ(report.starts, 1);
  EXPECT_FALSE(report.reporterStarted);
  EXPECT_EQ(report.ends, std::vector<int>{0});
}

TEST(LauncherWatch, MissingProgramEndsQuietly) {
  LaunchFixture f("exit0");
  f.watch.mainProgramPath = f.temp / "no-such-program";
  nvk::launcher::WatchReport report;
  EXPECT_EQ(RunWatch(f, &report), 0);
  EXPECT_EQ(report.starts, 0);
}

// A crash with no reporter to tell of it (the reporter is a program outside this system, often
// not installed) is never swallowed: the launcher says on stderr and in its box that the program
// crashed and where its dump is, and ends non-zero. Rows: a fault, and an exception nobody
// catches.
TEST(LauncherWatch, CrashWithoutReporterIsToldWithItsDumpAndEndsNonZero) {
  for (const char* plan : {"segv", "throw"}) {
    SCOPED_TRACE(plan);
    LaunchFixture f(plan);
    f.watch.crashReporterPath = f.temp / "no-such-reporter";
    f.watch.dumpDir = f.programDir;
    nvk::platform::SetRegistryPathOverride(f.temp / "no-registry.ini");
    nvk::launcher::ResetLauncherLanguage();
    Boxes boxes;
    nvk::launcher::WatchReport report;
    testing::internal::CaptureStderr();
    const int status = nvk::launcher::RunLauncher(RootSettings(f, &boxes), &report);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, nvk::launcher::kExitMainCrashed);
    EXPECT_EQ(report.starts, 1);
    EXPECT_FALSE(report.reporterStarted);
    EXPECT_TRUE(report.reporterMissing);
    EXPECT_TRUE(report.crashUnreported);
    const std::string dump = f.programDir + "/Qrmdump0.dmp";
    EXPECT_EQ(report.crashDump, dump);
    EXPECT_NE(said.find("norvik-data-recovery: the main program crashed (status "), std::string::npos) << said;
    EXPECT_NE(said.find("its crash dump is " + dump), std::string::npos) << said;
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, nvk::launcher::LauncherStrings::BuiltIn(nvk::launcher::kStringMainCrashed) + "\n\n" + dump);
    EXPECT_EQ(boxes[0].second, "Norvik Data Recovery");
  }
}

TEST(LauncherWatch, NonRootIsRefusedWithString473) {
  LaunchFixture f("exit0");
  nvk::launcher::ResetLauncherLanguage();
  nvk::platform::SetRegistryPathOverride(f.temp / "no-registry.ini");
  std::vector<std::pair<std::string, std::string>> boxes;
  nvk::launcher::LauncherSettings settings;
  settings.watch = f.watch;
  settings.programDir = f.programDir;
  settings.effectiveUid = 1000;
  settings.box = [&](const std::string& text, const std::string& title) { boxes.emplace_back(text, title); };
  nvk::launcher::WatchReport report;
  EXPECT_EQ(nvk::launcher::RunLauncher(settings, &report), 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "You must have administrator rights to run Norvik Data Recovery!");
  EXPECT_EQ(boxes[0].second, "Norvik Data Recovery");
  EXPECT_EQ(report.starts, 0);
  EXPECT_TRUE(f.Lines("starts").empty());
  nvk::platform::SetRegistryPathOverride("");
}

// Rows that limit the address space: the sanitizers reserve far more than the limit.
class LauncherMemoryRows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (nvk::test::kSanitized) GTEST_SKIP() << "address-space limits are not tested in sanitizer builds";
  }
};

TEST_F(LauncherMemoryRows, OutOfMemoryWhileCarvingRestartsAfterTheOldCopyEnded) {
  LaunchFixture f("oom,exit0", 1);
  f.watch.addressSpaceLimit = kTestAddressLimit;
  f.watch.environment.push_back("NVK_CHILD_NOTIFIER_MS=2000");
  nvk::launcher::WatchReport report;
  EXPECT_EQ(RunWatch(f, &report), 0);
  EXPECT_EQ(report.starts, 2);
  EXPECT_FALSE(report.reporterStarted);
  EXPECT_FALSE(f.ReporterRan(300));
  EXPECT_EQ(report.ends, (std::vector<int>{128 + SIGABRT, 0}));
  const std::vector<std::string> notifier = f.Lines("notifier");
  ASSERT_EQ(notifier.size(), 2u);
  EXPECT_EQ(notifier[0].rfind("begin WithoutMem|Norvik Data Recovery ", 0), 0u) << notifier[0];
  const long long boxEnd = std::stoll(notifier[1].substr(4));
  ASSERT_EQ(report.notificationNs.size(), 1u);
  ASSERT_EQ(report.startNs.size(), 2u);
  ASSERT_FALSE(report.endSeenNs.empty());
  // The launcher heard of the crash while the box was still up, and started the new copy only
  // after the old one had ended.
  EXPECT_LT(report.notificationNs[0], boxEnd);
  EXPECT_GE(report.endSeenNs[0], boxEnd);
  EXPECT_GE(report.startNs[1], report.endSeenNs[0]);
  const std::string dump = nvk::test::ReadAll(f.programDir + "/Qrmdump0.dmp");
  EXPECT_NE(dump.find("Exception code: 0xe0000001"), std::string::npos) << dump;
}

// Memory that runs out outside carving is a crash (the reporter runs, no restart), and the
// launcher learns through the crash notifications that it was for want of memory: it says so on
// stderr and in its own box, in its language, and ends with its out-of-memory status. Rows: the
// main thread with the program's box shown; a worker thread whose box never shows (the UI thread
// cannot run it), which only the launcher's box then tells; threads made until one cannot be.
TEST_F(LauncherMemoryRows, OutOfMemoryWithoutCarvingIsACrashTheLauncherReports) {
  struct Row {
    const char* plan;
    bool boxStuck;
    const char* registryLanguage;  // null: English
  };
  // A thread that cannot be made for want of address space is memory running out too.
  const Row rows[] = {{"oom,exit0", false, nullptr}, {"oomworker,exit0", true, "Deutsch"}, {"nothread,exit0", false, nullptr}};
  const std::string launcherDir = std::string(getenv("NVK_RUNTIME_DIR")) + "/";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plan);
    LaunchFixture f(row.plan, 0);
    f.watch.addressSpaceLimit = kTestAddressLimit;
    if (row.boxStuck) {
      f.watch.environment.push_back("NVK_CHILD_BOX_STUCK=1");
      f.watch.environment.push_back("NVK_CHILD_NOTIFIER_MS=60000");
      f.watch.environment.push_back("NVK_CHILD_NOTIFIER_WAIT_MS=300");
    }
    std::ofstream(f.temp / "registry.ini")
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvikware\\DataRecovery\\Language]\nLanguage="
        << (row.registryLanguage != nullptr ? row.registryLanguage : "English") << "\n";
    nvk::platform::SetRegistryPathOverride(f.temp / "registry.ini");
    nvk::launcher::ResetLauncherLanguage();
    Boxes boxes;
    nvk::launcher::LauncherSettings settings = RootSettings(f, &boxes);
    settings.programDir = launcherDir;
    nvk::launcher::WatchReport report;
    testing::internal::CaptureStderr();
    const int status = nvk::launcher::RunLauncher(settings, &report);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, nvk::launcher::kExitMainOutOfMemory);
    EXPECT_TRUE(report.endedOutOfMemory);
    EXPECT_EQ(report.starts, 1);
    EXPECT_TRUE(report.reporterStarted);
    EXPECT_TRUE(f.ReporterRan());
    EXPECT_EQ(report.ends, std::vector<int>{128 + SIGABRT});
    EXPECT_EQ(f.Lines("notifier").size(), row.boxStuck ? 1u : 2u);
    const nvk::launcher::LauncherStrings strings(nvk::launcher::GetLauncherLanguage(), launcherDir);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, strings.Get(nvk::launcher::kStringMainOutOfMemory));
    EXPECT_EQ(boxes[0].second, strings.Get(nvk::launcher::kStringTitle));
    if (row.registryLanguage != nullptr) {
      EXPECT_TRUE(strings.FromFile());
      EXPECT_NE(boxes[0].first,
                nvk::launcher::LauncherStrings::BuiltIn(nvk::launcher::kStringMainOutOfMemory));
    } else {
      EXPECT_EQ(
          boxes[0].first,
          "Norvik Data Recovery ran out of memory and was closed. Please close other programs "
          "and start it again.");
    }
    EXPECT_NE(said.find("norvik-data-recovery: the main program ran out of memory (WithoutMem) and "
                        "ended with status " +
                        std::to_string(128 + SIGABRT)),
              std::string::npos)
        << said;
    if (row.boxStuck) {
      EXPECT_NE(f.ChildLog().find("WithoutMem: the box could not be shown"), std::string::npos)
          << f.ChildLog();
    }
    nvk::platform::SetRegistryPathOverride("");
    nvk::launcher::ResetLauncherLanguage();
  }
}

// A program that runs out of memory while carving at every start is started again only up to
// the bound; the last memory crash is then the program's end, which the launcher reports.
TEST_F(LauncherMemoryRows, MemoryCrashesAtEveryStartEndAfterTheLastRestartAllowed) {
  LaunchFixture f("oom", 1);
  f.watch.addressSpaceLimit = kTestAddressLimit;
  ASSERT_EQ(f.watch.maxMemoryRestarts, 3);
  Boxes boxes;
  nvk::launcher::WatchReport report;
  EXPECT_EQ(nvk::launcher::RunLauncher(RootSettings(f, &boxes), &report),
            nvk::launcher::kExitMainOutOfMemory);
  EXPECT_EQ(report.starts, 4);
  EXPECT_EQ(report.ends, std::vector<int>(4, 128 + SIGABRT));
  EXPECT_TRUE(report.endedOutOfMemory);
  EXPECT_FALSE(report.reporterStarted);
  EXPECT_EQ(boxes.size(), 1u);
}

// Memory that runs out while carving restarts the program; a later normal end is a normal end of
// the launcher too, and any other crash is no memory failure.
TEST_F(LauncherMemoryRows, OnlyAnOutOfMemoryEndGivesTheOutOfMemoryStatus) {
  for (const char* plan : {"oom,exit0", "segv"}) {
    SCOPED_TRACE(plan);
    LaunchFixture f(plan, 1);
    f.watch.addressSpaceLimit = kTestAddressLimit;
    Boxes boxes;
    nvk::launcher::WatchReport report;
    EXPECT_EQ(nvk::launcher::RunLauncher(RootSettings(f, &boxes), &report), 0);
    EXPECT_FALSE(report.endedOutOfMemory);
    EXPECT_TRUE(boxes.empty());
  }
}

// The "WithoutMem" box: a notifier that never returns is given up on, and without one the text
// goes to the log (and stderr); either way the launcher is told and the copy ends.
TEST_F(LauncherMemoryRows, WithoutMemNotifierIsBounded) {
  {
    LaunchFixture f("oom,exit0", 1);
    f.watch.addressSpaceLimit = kTestAddressLimit;
    f.watch.environment.push_back("NVK_CHILD_NOTIFIER_MS=60000");
    f.watch.environment.push_back("NVK_CHILD_NOTIFIER_WAIT_MS=300");
    nvk::launcher::WatchReport report;
    EXPECT_EQ(RunWatch(f, &report), 0);
    EXPECT_EQ(report.starts, 2);
    EXPECT_EQ(report.ends, (std::vector<int>{128 + SIGABRT, 0}));
    EXPECT_EQ(f.Lines("notifier").size(), 1u);  // begun, never ended
    EXPECT_EQ(f.ChildLog().find("WithoutMem: the box could not be shown"), std::string::npos);
  }
  {
    LaunchFixture f("oom,exit0", 1);
    f.watch.addressSpaceLimit = kTestAddressLimit;
    f.watch.environment.push_back("NVK_CHILD_NO_NOTIFIER=1");
    nvk::launcher::WatchReport report;
    EXPECT_EQ(RunWatch(f, &report), 0);
    EXPECT_EQ(report.starts, 2);
    EXPECT_TRUE(f.Lines("notifier").empty());
    EXPECT_NE(f.ChildLog().find("WithoutMem: no notifier registered"), std::string::npos);
  }
  {
    // The box was queued to a thread that never shows it: the log says so; one that showed
    // (the first block) leaves no such line.
    LaunchFixture f("oom,exit0", 1);
    f.watch.addressSpaceLimit = kTestAddressLimit;
    f.watch.environment.push_back("NVK_CHILD_BOX_STUCK=1");
    f.watch.environment.push_back("NVK_CHILD_NOTIFIER_MS=60000");
    f.watch.environment.push_back("NVK_CHILD_NOTIFIER_WAIT_MS=300");
    nvk::launcher::WatchReport report;
    // The user is told on stderr, by the program (whose stderr is the launcher's) and by the
    // launcher as it starts the program again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunWatch(f, &report), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.starts, 2);
    EXPECT_NE(f.ChildLog().find("WithoutMem: the box could not be shown"), std::string::npos) << f.ChildLog();
    EXPECT_NE(said.find("ran out of memory (WithoutMem); the program ends"), std::string::npos) << said;
    EXPECT_NE(said.find("norvik-data-recovery: the main program ran out of memory"), std::string::npos) << said;
  }
}

// Inside a carving analyser's end search, running out of memory is not "no match": it restarts
// the program as any memory crash while carving does.
TEST_F(LauncherMemoryRows, OutOfMemoryInAnAnalyserRestarts) {
  LaunchFixture f("analyser,exit0", 1);
  f.watch.addressSpaceLimit = kTestAddressLimit;
  nvk::launcher::WatchReport report;
  EXPECT_EQ(RunWatch(f, &report), 0);
  EXPECT_EQ(report.starts, 2);
  EXPECT_FALSE(report.reporterStarted);
  EXPECT_EQ(report.ends, (std::vector<int>{128 + SIGABRT, 0}));
  EXPECT_EQ(f.Lines("notifier").size(), 2u);
}

TEST_F(LauncherMemoryRows, CrashInTheFirstWaitAfterARestartIsIgnoredOnce) {
  LaunchFixture f("oom,postcrash", 1);
  f.watch.addressSpaceLimit = kTestAddressLimit;
  // Long enough for the new copy to start and post inside the first wait on a busy machine.
  f.SetWait(1500);
  nvk::launcher::WatchReport report;
  EXPECT_EQ(RunWatch(f, &report), 0);
  EXPECT_EQ(report.starts, 2);
  EXPECT_TRUE(report.reporterStarted);
  EXPECT_TRUE(f.ReporterRan());
  EXPECT_EQ(report.ends, (std::vector<int>{128 + SIGABRT, 128 + SIGSEGV}));
  // Three notifications: the memory crash, the ignored crash, the crash that counted. The
  // reporter followed the last, well after the new copy's start.
  ASSERT_EQ(report.notificationNs.size(), 3u);
  ASSERT_EQ(report.startNs.size(), 2u);
  EXPECT_LT(report.notificationNs[1] - report.startNs[1], 1500LL * 1000000);
  EXPECT_GE(report.notificationNs[2] - report.startNs[1], 3000LL * 1000000);
}

}  // namespace
