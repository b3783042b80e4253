// The opener: what it accepts, and how it starts xdg-open for the desktop user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/DesktopUser.h"
#include "platform/Opener.h"
#include "platform/Process.h"
#include "tests/fixtures/TempDir.h"

namespace {

using nvk::platform::OpenTarget;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvVar {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv gave. A null
  // value unsets the variable for the scope.
  ScopedEnvVar(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    m_had = std::getenv(name) != nullptr;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  // m_had tells a variable that was unset from one that was set but empty, so each goes back to
  // its own state.
  ~ScopedEnvVar() {
    if (m_had) setenv(m_name.c_str(), m_old.c_str(), 1); else unsetenv(m_name.c_str());
  }

 private:
  std::string m_name;
  std::string m_old;
  bool m_had = false;
};

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook records the command and reports success, so no program is started. It captures
    // this, so TearDown has to take it out before the fixture is destroyed.
    nvk::platform::SetOpenLauncher([this](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
      launched.push_back(argv);
      lastEnv = env;
      return true;
    });
  }
  void TearDown() override {
    nvk::platform::SetOpenLauncher({});
    nvk::platform::SetXdgOpenPath("");
  }
  std::vector<std::vector<std::string>> launched;
  std::vector<std::string> lastEnv;
};

TEST_F(OpenerTest, OnlyWebAddressesAndExistingFoldersAreOpened) {
  nvk::test::TempDir dir;
  std::ofstream(dir / "file.txt") << "x";
  struct Case {
    std::string target;
    OpenTarget expected;
  };
  const Case cases[] = {
      {"https://www.norvikware.com/support/", OpenTarget::WebAddress},
      {"http://example.com", OpenTarget::WebAddress},
      {"HTTPS://EXAMPLE.COM/a?b=c", OpenTarget::WebAddress},
      {"HTTP:", OpenTarget::Refused},
      {"http://", OpenTarget::Refused},
      {"http:///etc/passwd", OpenTarget::Refused},
      {"file:///etc/passwd", OpenTarget::Refused},
      {"javascript:alert(1)", OpenTarget::Refused},
      {"/bin/sh", OpenTarget::Refused},
      {" https://example.com", OpenTarget::Refused},
      {"https://example.com\n/bin/sh", OpenTarget::Refused},
      {"https://exa mple.com", OpenTarget::Refused},
      {"-https://example.com", OpenTarget::Refused},
      {dir.path(), OpenTarget::Folder},
      {dir / "file.txt", OpenTarget::Refused},
      {dir / "missing", OpenTarget::Refused},
      {"relative/folder", OpenTarget::Refused},
      {"", OpenTarget::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nvk::platform::ClassifyOpenTarget(c.target.c_str()), c.expected) << c.target;
    // Clearing before each case makes the size check below count this case's launches alone.
    launched.clear();
    // The result follows the Windows convention that a value above 32 means success. A refused
    // target gives 2 and must not reach the launcher.
    const long rc = ShellExecuteA(nullptr, "open", c.target.c_str(), nullptr, nullptr, 1);
    if (c.expected == OpenTarget::Refused) {
      EXPECT_EQ(rc, 2) << c.target;
      EXPECT_TRUE(launched.empty()) << c.target;
    } else {
      EXPECT_GT(rc, 32) << c.target;
      ASSERT_EQ(launched.size(), 1u);
      // The target is the last argument, whole, after xdg-open.
      EXPECT_EQ(launched[0].back(), c.target);
      EXPECT_EQ(launched[0][launched[0].size() - 2], "/usr/bin/xdg-open");
      // The first argument need not be xdg-open, since a command that switches the user may come
      // before it. Whatever comes first has to be an absolute path.
      EXPECT_EQ(launched[0][0].front(), '/');
    }
  }
  EXPECT_EQ(ShellExecuteA(nullptr, nullptr, nullptr, nullptr, nullptr, 1), 2);
  // The address is a good one, so the 31 comes from the verb.
  EXPECT_EQ(ShellExecuteA(nullptr, "edit", "https://example.com", nullptr, nullptr, 1), 31);
}

TEST_F(OpenerTest, TheDesktopUserComesFromSudoThenPkexecThenOurselves) {
  {
    // Both variables hold valid ids here, so the result shows that SUDO_UID is asked first. Each
    // block restores the environment before the next one starts.
    ScopedEnvVar sudo("SUDO_UID", "65534");
    ScopedEnvVar pkexec("PKEXEC_UID", "0");
    EXPECT_EQ(nvk::platform::FindDesktopUser().uid, 65534u);
  }
  {
    // A number followed by letters is rejected whole, not read as 12, and the search moves on to
    // PKEXEC_UID.
    ScopedEnvVar sudo("SUDO_UID", "12abc");
    ScopedEnvVar pkexec("PKEXEC_UID", "65534");
    EXPECT_EQ(nvk::platform::FindDesktopUser().uid, 65534u);
  }
  {
    ScopedEnvVar sudo("SUDO_UID", nullptr);
    ScopedEnvVar pkexec("PKEXEC_UID", nullptr);
    ScopedEnvVar display("DISPLAY", ":7");
    auto user = nvk::platform::FindDesktopUser();
    // With neither variable set, the process's own user is taken, and DISPLAY and HOME must be in
    // the environment handed to the opener.
    EXPECT_EQ(user.uid, getuid());
    EXPECT_NE(std::find(user.environment.begin(), user.environment.end(), "DISPLAY=:7"), user.environment.end());
    EXPECT_NE(std::find(user.environment.begin(), user.environment.end(), "HOME=" + user.home), user.environment.end());
  }
}

TEST_F(OpenerTest, AsRootTheOpenerRunsAsTheSudoUserWithTheAddressAsItsOneArgument) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv missing";
  nvk::test::TempDir dir;
  // The stand-in and its output must be reachable by the unprivileged user.
  chmod(dir.path().c_str(), 0777);
  const std::string out = dir / "out.txt";
  const std::string standIn = dir / "xdg-open";
  // The script writes four lines: user id, group id, number of arguments and the first argument.
  // printf prints that argument as it came, so the test can compare it byte for byte.
  std::ofstream(standIn) << "#!/bin/sh\nid -u > '" << out << "'\nid -g >> '" << out << "'\n"
                         << "printf '%s\\n' \"$#\" \"$1\" >> '" << out << "'\n";
  chmod(standIn.c_str(), 0755);
  nvk::platform::SetXdgOpenPath(standIn);
  int status = -1;
  // This replaces the fixture's recording hook with one that really runs the command. It waits for
  // the child, so the output file is complete by the time ShellExecuteA returns.
  nvk::platform::SetOpenLauncher([&](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    nvk::platform::ChildProcess child;
    if (!child.Start(argv, env)) return false;
    status = child.Wait();
    return true;
  });
  ScopedEnvVar sudo("SUDO_UID", "65534");
  const std::string address = "https://example.com/a b?c=$(id)";
  // A blank inside is refused; the same address without it goes through as one argument.
  EXPECT_EQ(ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, 1), 2);
  // The semicolon, the $(id), the ampersand and the quotes would each change the command if a
  // shell parsed the address. Arriving unchanged as one argument shows that none did.
  const std::string ok = "https://example.com/a;b?c=$(id)&d='x'";
  EXPECT_GT(ShellExecuteA(nullptr, "open", ok.c_str(), nullptr, nullptr, 1), 32);
  EXPECT_EQ(status, 0);
  std::ifstream in(out);
  std::string uid, gid, argc, arg;
  std::getline(in, uid);
  std::getline(in, gid);
  std::getline(in, argc);
  std::getline(in, arg);
  EXPECT_EQ(uid, "65534");
  // The group has to change along with the user; a child that kept root's group would print 0
  // here.
  EXPECT_EQ(gid, "65534");
  EXPECT_EQ(argc, "1");
  EXPECT_EQ(arg, ok);
}

TEST(ChildProcessTest, StartsByAbsolutePathOnlyAndReportsTheExitStatus) {
  nvk::platform::ChildProcess relative;
  // The name is not looked up in PATH, although sh would be found there. The missing program below
  // must likewise fail in Start itself, not later through an exit status.
  EXPECT_FALSE(relative.Start({"sh", "-c", "exit 3"}, {}));
  nvk::platform::ChildProcess missing;
  EXPECT_FALSE(missing.Start({"/nonexistent/program"}, {}));
  nvk::platform::ChildProcess sh;
  ASSERT_TRUE(sh.Start({"/bin/sh", "-c", "exit 3"}, {}));
  EXPECT_EQ(sh.Wait(), 3);
  // Only descriptors 0 to 2 reach the child, and only the environment given.
  nvk::test::TempDir dir;
  nvk::platform::ChildProcess list;
  const std::string out = dir / "fds.txt";
  ASSERT_TRUE(list.Start({"/bin/sh", "-c", "ls /proc/self/fd > '" + out + "'; echo \"[$NVK_X]\" >> '" + out + "'"},
                         {"NVK_X=1"}));
  EXPECT_EQ(list.Wait(), 0);
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  // The shell appends the variable after the listing, so the last line is [1]. The lines before it
  // are descriptor numbers, which is why one is taken off the count below.
  EXPECT_EQ(lines.back(), "[1]");
  // 0, 1, 2 and the descriptor ls itself opened to read the folder.
  EXPECT_LE(lines.size() - 1, 4u);
}

}  // namespace
