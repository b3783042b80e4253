#include "platform/ProgramDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace {

// Child mode: the test binary started again (through a link or from a copy) prints the folder
// it finds for itself and stops before any test runs.
const bool g_child = [] {
  if (getenv("NVK_PROGRAM_DIR_CHILD") == nullptr) return false;
  const std::string dir = GetModuleDir();
  (void)!write(STDOUT_FILENO, dir.data(), dir.size());
  _exit(0);
  return true;
}();

std::string Self() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string RunChild(const std::string& program) {
  nvk::test::ToolOptions options;
  options.env = {"NVK_PROGRAM_DIR_CHILD=1"};
  return nvk::test::RunTool({program}, options).out;
}

TEST(ProgramDir, EndsWithSlashAndHonoursOverride) {
  std::string real = GetModuleDir();
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(real.back(), '/');
  nvk::platform::SetModuleDirOverride("/tmp/somewhere");
  EXPECT_EQ(GetModuleDir(), "/tmp/somewhere/");
  nvk::platform::SetModuleDirOverride("/tmp/already/");
  EXPECT_EQ(GetModuleDir(), "/tmp/already/");
  nvk::platform::SetModuleDirOverride("");
  EXPECT_EQ(GetModuleDir(), real);
}

TEST(ProgramDir, IsTheFolderOfTheProgramFileItself) {
  const std::string self = Self();
  ASSERT_FALSE(self.empty());
  const std::string realDir = self.substr(0, self.rfind('/') + 1);
  EXPECT_EQ(GetModuleDir(), realDir);

  nvk::test::TempDir dir;
  // Started through a link, and through a link to a link, in another folder: the answer is the
  // folder of the program file, not of the link.
  const std::string links = dir / "links";
  ASSERT_EQ(mkdir(links.c_str(), 0700), 0);
  ASSERT_EQ(symlink(self.c_str(), (links + "/first").c_str()), 0);
  ASSERT_EQ(symlink((links + "/first").c_str(), (links + "/second").c_str()), 0);
  EXPECT_EQ(RunChild(links + "/first"), realDir);
  EXPECT_EQ(RunChild(links + "/second"), realDir);

  // A copy in an installed tree (a folder name with a blank and non-ASCII letters) finds its
  // own folder.
  const std::string installed = dir / "Program Files 日本";
  ASSERT_EQ(mkdir(installed.c_str(), 0700), 0);
  std::filesystem::copy_file(self, installed + "/program");
  ASSERT_EQ(chmod((installed + "/program").c_str(), 0700), 0);
  EXPECT_EQ(RunChild(installed + "/program"), installed + "/");

  // A path longer than any first guess at its length.
  std::string deep = dir.path();
  for (int i = 0; i < 5; ++i) {
    deep += "/" + std::string(150, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  std::filesystem::create_hard_link(installed + "/program", deep + "/program");
  EXPECT_EQ(RunChild(deep + "/program"), deep + "/");
}

}  // namespace
