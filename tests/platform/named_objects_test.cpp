// Named objects between processes, the runtime folder's rules, child processes with an
// address-space limit, and the signal-safe log line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/NamedObjects.h"
#include "platform/Process.h"
#include "tests/fixtures/TempDir.h"

namespace {

TEST(NamedObjectsRuntimeDir, RootTakesOnlyAPrivateRootOwnedXdgFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "the rule under test is root's";
  nvk::test::TempDir temp;
  const std::string open = temp / "open";
  const std::string closed = temp / "closed";
  mkdir(open.c_str(), 0755);
  // mkdir's mode is cut down by the umask: with 077 the folder would come out as 0700 and count as
  // private. chmod sets the open mode whatever the umask is.
  chmod(open.c_str(), 0755);
  mkdir(closed.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", open.c_str(), 1);
  EXPECT_EQ(nvk::platform::RuntimeDir(), "/run/norvikware");
  setenv("XDG_RUNTIME_DIR", closed.c_str(), 1);
  EXPECT_EQ(nvk::platform::RuntimeDir(), closed);
  // The mode stays 0700 and only the owner changes, so this refusal rests on ownership alone.
  ASSERT_EQ(chown(closed.c_str(), 1234, 1234), 0);
  EXPECT_EQ(nvk::platform::RuntimeDir(), "/run/norvikware");
  unsetenv("XDG_RUNTIME_DIR");
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder would fail the
  // directory check.
  ASSERT_EQ(lstat("/run/norvikware", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(NamedObjectsLock, SecondHolderWaitsAndADeadHolderFreesIt) {
  nvk::test::TempDir temp;
  nvk::platform::SetRuntimeDirOverride(temp.path());
  EXPECT_EQ(nvk::platform::CleanObjectName("a/b"), "a_b");
  nvk::platform::NamedLock first;
  ASSERT_TRUE(first.Open("NORVIK_{lock}"));
  ASSERT_TRUE(first.Acquire(0));
  // The pipe carries one byte that tells the parent the child's short attempt is over. The parent
  // keeps the lock until then, so that attempt surely met a held lock.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    nvk::platform::NamedLock second;
    const bool opened = second.Open("NORVIK_{lock}");
    const bool early = second.Acquire(100);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(3);
    // Held until the parent lets go.
    const bool later = second.Acquire(10000);
    // The exit code carries the three results back. _exit runs no destructors and Release is not
    // called, so the lock is still held when the process ends, which is the case the parent checks
    // next.
    _exit(opened && !early && later ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  first.Release();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child died holding it: the lock is free again.
  EXPECT_TRUE(first.Acquire(0));
  close(ready[0]);
  close(ready[1]);
  nvk::platform::SetRuntimeDirOverride("");
}

TEST(NamedObjectsChild, AddressLimitArgvAndEnd) {
  nvk::test::TempDir temp;
  const std::string out = temp / "limit";
  nvk::platform::ChildProcess child;
  // With sh -c and no further arguments, $0 is the argv[0] given here, which shows that it is
  // passed apart from the program's path. ulimit -v counts in units of 1024 bytes, so 512 << 20
  // bytes reads back as 524288.
  ASSERT_TRUE(child.StartProgram("/bin/sh", {"named-argv0", "-c", "ulimit -v > '" + out + "'; echo \"$0\" >> '" + out + "'"},
                                 {"PATH=/usr/bin:/bin"}, 512ull << 20));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(nvk::test::ReadAll(out), "524288\nnamed-argv0\n");

  nvk::platform::ChildProcess sleeper;
  ASSERT_TRUE(sleeper.StartProgram("/bin/sleep", {"sleep", "30"}, {}));
  // The 50 ms run out while sleep is still going, so the answer is false. After Kill, -1 waits
  // without a limit, and Wait still reports the status: 128 plus signal 9, so 137.
  EXPECT_FALSE(sleeper.WaitForEnd(50));
  sleeper.Kill();
  EXPECT_TRUE(sleeper.WaitForEnd(-1));
  EXPECT_EQ(sleeper.Wait(), 128 + 9);

  nvk::platform::ChildProcess missing;
  // A program that cannot be run must fail at the start call, with and without an address limit,
  // rather than look like a child that ended early.
  EXPECT_FALSE(missing.StartProgram(temp / "none", {"none"}, {}, 1ull << 30));
  EXPECT_FALSE(missing.StartProgram(temp / "none", {"none"}, {}));
  EXPECT_FALSE(missing.StartProgram("relative", {"x"}, {}));
}

TEST(NamedObjectsLog, SignalSafeLineHasTheLoggersShape) {
  nvk::test::TempDir temp;
  nvk::log::SetLogFilePath((temp / "signal.log").c_str());
  nvk::log::PrepareSignalSafeLog();
  const time_t before = time(nullptr);
  nvk::log::LogSignalSafe("first\nline\x01");
  const std::string log = nvk::test::ReadAll(temp / "signal.log");
  nvk::log::SetLogFilePath("");
  tm utc{};
  gmtime_r(&before, &utc);
  char date[16];
  strftime(date, sizeof(date), "%Y-%m-%d", &utc);
  // rfind from position 0 matches only at the very start, so this tests the prefix. The date is
  // compared in UTC.
  EXPECT_EQ(log.rfind(date, 0), 0u) << log;
  EXPECT_NE(log.find(" INFO  ["), std::string::npos) << log;
  // The inner newline and the control byte each become a blank, hence the blank before the final
  // newline. One message can therefore never spread over two log lines.
  EXPECT_NE(log.find("] first line \n"), std::string::npos) << log;
  EXPECT_EQ(log.back(), '\n');
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

}  // namespace
