// Both programs without any display: a clear message on stderr, a non-zero status, no dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/Process.h"
#include "tests/fixtures/TempDir.h"

namespace {

namespace fs = std::filesystem;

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
    const int dumpsBefore = DumpCount(bin);
    nvk::platform::ChildProcess child;
    // The test's own shell redirects stderr; the program gets no display of any kind.
    ASSERT_TRUE(child.Start({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", "/bin/sh",
                             "-c", "exec \"$0\" 2>\"$1\"", path, err},
                            {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "XDG_STATE_HOME=" + dir.path()}));
    const auto start = std::chrono::steady_clock::now();
    const int status = child.Wait();
    EXPECT_NE(status, 0);
    EXPECT_LT(status, 128) << "ended by a signal";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const std::string text = nvk::test::ReadAll(err);
    EXPECT_NE(text.find("display"), std::string::npos) << text;
    EXPECT_EQ(DumpCount(bin), dumpsBefore);
  }
}

}  // namespace
