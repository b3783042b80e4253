// Both programs without any display: a clear message on stderr, a non-zero status, no dump. The
// main program first says which images of NVK_DISK_IMAGES cannot serve as disks, and why.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Process.h"
#include "tests/fixtures/TempDir.h"

namespace {

namespace fs = std::filesystem;

// rfind with position 0 can match only at the start of the name, so each entry adds 1 or 0.
int DumpCount(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind("Qrmdump", 0) == 0;
  return n;
}

TEST(NoDisplay, BothProgramsSaySoAndEndWithoutADump) {
  const char* bin = std::getenv("NVK_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  for (const char* program : {"norvikware", "norvik-data-recovery"}) {
    SCOPED_TRACE(program);
    const std::string path = std::string(bin) + "/" + program;
    ASSERT_EQ(access(path.c_str(), X_OK), 0) << path;
    nvk::test::TempDir dir;
    const std::string err = dir / "stderr.txt";
    // Counted before the start, so dumps left by earlier runs do not fail the test.
    const int dumpsBefore = DumpCount(bin);
    // The shell receives the program as $0 and the stderr file as $1, so the paths need no quoting
    // inside the script. exec replaces the shell with the program, so Wait gives the program's own
    // status. HOME and the state folder lie in the temporary folder, which keeps what the program
    // writes there out of the user's home.
    nvk::platform::ChildProcess child;
    // The test's own shell redirects stderr; the program gets no display of any kind.
    ASSERT_TRUE(child.Start({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", "/bin/sh",
                             "-c", "exec \"$0\" 2>\"$1\"", path, err},
                            {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "XDG_STATE_HOME=" + dir.path()}));
    const auto start = std::chrono::steady_clock::now();
    const int status = child.Wait();
    EXPECT_NE(status, 0);
    // By the shells' convention a signal shows as 128 plus its number, such as 134 for an abort.
    EXPECT_LT(status, 128) << "ended by a signal";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const std::string text = nvk::test::ReadAll(err);
    EXPECT_NE(text.find("display"), std::string::npos) << text;
    EXPECT_EQ(DumpCount(bin), dumpsBefore);
  }
}

TEST(NoDisplay, ImagesThatCannotServeAreToldAtStart) {
  const char* bin = std::getenv("NVK_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  nvk::test::TempDir dir;
  const std::string good = dir / "good.img", empty = dir / "empty.img", missing = dir / "missing.img";
  // The temporary stream closes at the end of the statement, so all 4096 bytes are written before
  // the program starts.
  std::ofstream(good) << std::string(4096, 'x');
  // Opening and closing creates a file of 0 bytes, while the missing image is never created.
  std::ofstream(empty).close();
  const std::string err = dir / "stderr.txt";
  nvk::platform::ChildProcess child;
  ASSERT_TRUE(child.Start({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", "/bin/sh",
                           "-c", "exec \"$0\" 2>\"$1\"", std::string(bin) + "/norvikware", err},
                          {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "XDG_STATE_HOME=" + dir.path(),
                           "NVK_DISK_IMAGES=" + good + "," + missing + ":512," + empty}));
  // The program still has no display, so it ends by itself; here the exact status matters, not
  // just a non-zero one.
  EXPECT_EQ(child.Wait(), 2);
  const std::string text = nvk::test::ReadAll(err);
  const std::string log = nvk::test::ReadAll(dir / "norvikware/norvikware.log");
  // Each message names the path without the ":512" given in the list, and must appear both on
  // stderr and in the log under XDG_STATE_HOME.
  for (const std::string& said : {missing + ": cannot be opened: No such file or directory", empty + ": is empty (0 bytes)"}) {
    EXPECT_NE(text.find(said), std::string::npos) << text;
    EXPECT_NE(log.find(said), std::string::npos) << log;
  }
  // The colon looks for the form of a complaint, path first and then the reason, so the usable
  // image must not get one.
  EXPECT_EQ(text.find(good + ":"), std::string::npos) << text;
}

}  // namespace
