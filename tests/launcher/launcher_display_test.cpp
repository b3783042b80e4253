// The launcher against an X server it cannot use: no server on the display, and a server that
// refuses a client without its authority (an Xvfb of the test's own, started with a cookie).
// Either way a clear message on stderr that says how to fix it, and exit status 2, never the
// toolkit's abort.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "tests/fixtures/TempDir.h"

namespace {

struct Run {
  int status = -1;
  std::string err;
};

Run RunLauncher(const std::string& display, const std::string& authority, const nvk::test::TempDir& dir) {
  const char* bin = std::getenv("NVK_BIN_DIR");
  Run run;
  if (bin == nullptr) return run;
  const std::string err = dir / "launcher-stderr.txt";
  nvk::platform::ChildProcess child;
  if (!child.Start({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", std::string(bin) + "/norvik-data-recovery", err},
                   {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "XDG_STATE_HOME=" + dir.path(), "DISPLAY=" + display,
                    "XAUTHORITY=" + authority})) {
    return run;
  }
  run.status = child.Wait();
  run.err = nvk::test::ReadAll(err);
  return run;
}

void ExpectClearRefusal(const Run& run, const std::string& reason) {
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
  // How to fix it: the desktop's display, the desktop user's X authority, XWayland.
  for (const char* hint : {"desktop's own display", "XAUTHORITY", "xhost +SI:localuser:root", "XWayland"}) {
    EXPECT_NE(run.err.find(hint), std::string::npos) << hint << "\n" << run.err;
  }
  EXPECT_EQ(run.err.find("Reinstalling"), std::string::npos) << run.err;
}

TEST(LauncherDisplay, AnUnreachableServerIsRefusedClearly) {
  ASSERT_NE(std::getenv("NVK_BIN_DIR"), nullptr);
  int free = 900;
  while (access(("/tmp/.X11-unix/X" + std::to_string(free)).c_str(), F_OK) == 0) ++free;
  nvk::test::TempDir dir;
  ExpectClearRefusal(RunLauncher(":" + std::to_string(free), dir / "none", dir), "cannot be reached");
}

TEST(LauncherDisplay, AServerThatRefusesTheAuthorityIsRefusedClearly) {
  ASSERT_NE(std::getenv("NVK_BIN_DIR"), nullptr);
  if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xauth", X_OK) != 0)
    GTEST_SKIP() << "Xvfb and xauth are needed (tools/install-deps.sh test installs them)";
  nvk::test::TempDir dir;
  const std::string cookies = dir / "server.auth", number = dir / "display.txt";
  // The server takes every cookie of its file, whatever display the entry names.
  ASSERT_EQ(std::system(("/usr/bin/xauth -q -f '" + cookies + "' add :0 MIT-MAGIC-COOKIE-1 "
                         "0123456789abcdef0123456789abcdef")
                            .c_str()),
            0);
  nvk::platform::ChildProcess server;
  ASSERT_TRUE(server.Start({"/bin/sh", "-c", "exec /usr/bin/Xvfb -displayfd 3 -auth \"$0\" -nolisten tcp 3>\"$1\" 2>/dev/null",
                            cookies, number},
                           {"PATH=/usr/bin:/bin"}));
  // The server writes its display number once it listens.
  std::string display;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (display.empty() && std::chrono::steady_clock::now() < deadline && !server.WaitForEnd(50)) {
    std::ifstream in(number);
    std::string line;
    if (std::getline(in, line) && !line.empty() && in.good()) display = ":" + line;
  }
  ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
  std::ofstream(dir / "empty.auth").close();
  ExpectClearRefusal(RunLauncher(display, dir / "empty.auth", dir), "refuses the connection");
  server.Kill();
  server.Wait();
}

}  // namespace
