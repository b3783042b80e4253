// The desktop user's folders from user-dirs.dirs: what a line may say, what is ignored, and whose
// file is read when the program runs as root.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/DesktopUser.h"
#include "platform/UserDirs.h"
#include "tests/fixtures/TempDir.h"

namespace {

using nvk::platform::ParseUserDirs;
using nvk::platform::XdgUserDir;

// Sets or unsets one environment variable for a scope and puts the former state back at the end.
// Two objects may hold the same variable, as locals are destroyed in reverse order and each
// restores what it found.
class UserDirsEnv {
 public:
  UserDirsEnv(const char* name, const char* value) : m_name(name) {
    const char* old = std::getenv(name);
    // An unset variable and an empty one are told apart, so that the destructor does not turn the
    // first into the second.
    m_had = old != nullptr;
    // The value is copied because the pointer from getenv may no longer hold it after setenv.
    if (old) m_old = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~UserDirsEnv() {
    if (m_had) setenv(m_name.c_str(), m_old.c_str(), 1); else unsetenv(m_name.c_str());
  }

 private:
  std::string m_name;
  std::string m_old;
  bool m_had = false;
};

TEST(UserDirsParse, EachLineFormAndWhatItGives) {
  struct Case {
    const char* what;
    std::string text;
    XdgUserDir dir;
    std::string expected;
  };
  const std::string home = "/home/ann";
  // An ignored line shows as the default: the Desktop folder below the home for the desktop, and
  // the home itself for the other keys. Keys must match whole, so neither XDG_DESKTOP nor
  // XDG_DESKTOP_DIRX sets the desktop, and $HOMEX is not taken as $HOME followed by an X. The NUL
  // case passes its length because the string would otherwise end at that byte.
  const std::vector<Case> cases = {
      {"home-relative", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", XdgUserDir::kDesktop, "/home/ann/Schreibtisch"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"", XdgUserDir::kDownload, "/data/dl"},
      {"blanks around =", "  XDG_MUSIC_DIR = \"$HOME/M\"\n", XdgUserDir::kMusic, "/home/ann/M"},
      {"escaped quote and space", "XDG_VIDEOS_DIR=\"$HOME/My\\ \\\"V\\\"\"\n", XdgUserDir::kVideos, "/home/ann/My \"V\""},
      {"trailing slashes dropped", "XDG_PICTURES_DIR=\"$HOME/P//\"\n", XdgUserDir::kPictures, "/home/ann/P"},
      {"disabled is the home", "XDG_TEMPLATES_DIR=\"$HOME/\"\n", XdgUserDir::kTemplates, "/home/ann"},
      {"$HOME alone", "XDG_PUBLICSHARE_DIR=\"$HOME\"\n", XdgUserDir::kPublicShare, "/home/ann"},
      {"later line wins", "XDG_DOCUMENTS_DIR=\"/a\"\nXDG_DOCUMENTS_DIR=\"/b\"\n", XdgUserDir::kDocuments, "/b"},
      {"comment", "# XDG_DOCUMENTS_DIR=\"/a\"\n", XdgUserDir::kDocuments, "/home/ann"},
      {"relative ignored", "XDG_DOCUMENTS_DIR=\"Docs\"\n", XdgUserDir::kDocuments, "/home/ann"},
      {"other variable ignored", "XDG_DESKTOP=\"/x\"\nXDG_DESKTOP_DIRX=\"/x\"\n", XdgUserDir::kDesktop, "/home/ann/Desktop"},
      {"unterminated quote", "XDG_DESKTOP_DIR=\"$HOME/Open\n", XdgUserDir::kDesktop, "/home/ann/Desktop"},
      {"no quotes", "XDG_DESKTOP_DIR=$HOME/Bare\n", XdgUserDir::kDesktop, "/home/ann/Desktop"},
      {"other $ variable", "XDG_DESKTOP_DIR=\"$HOMEX/a\"\n", XdgUserDir::kDesktop, "/home/ann/Desktop"},
      {"NUL byte", std::string("XDG_DESKTOP_DIR=\"/a\0b\"\n", 24), XdgUserDir::kDesktop, "/home/ann/Desktop"},
      {"backslash at the end", "XDG_DESKTOP_DIR=\"/a\\", XdgUserDir::kDesktop, "/home/ann/Desktop"},
      {"CR line end keeps the value", "XDG_MUSIC_DIR=\"/m\"\r\n", XdgUserDir::kMusic, "/m"},
      {"empty", "", XdgUserDir::kVideos, "/home/ann"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseUserDirs(c.text, home).Path(c.dir), c.expected) << c.what;
  }
}

TEST(UserDirsParse, EveryKeyHasItsNameAndDefault) {
  // The slash at the end of the home is dropped, or the paths built from it would hold "//".
  const auto dirs = ParseUserDirs("", "/home/bo/");
  EXPECT_EQ(dirs.home, "/home/bo");
  const std::vector<std::pair<XdgUserDir, const char*>> keys = {
      {XdgUserDir::kDesktop, "XDG_DESKTOP_DIR"},     {XdgUserDir::kDownload, "XDG_DOWNLOAD_DIR"},
      {XdgUserDir::kTemplates, "XDG_TEMPLATES_DIR"}, {XdgUserDir::kPublicShare, "XDG_PUBLICSHARE_DIR"},
      {XdgUserDir::kDocuments, "XDG_DOCUMENTS_DIR"}, {XdgUserDir::kMusic, "XDG_MUSIC_DIR"},
      {XdgUserDir::kPictures, "XDG_PICTURES_DIR"},   {XdgUserDir::kVideos, "XDG_VIDEOS_DIR"}};
  std::string all;
  for (const auto& [dir, key] : keys) {
    EXPECT_STREQ(nvk::platform::XdgUserDirKey(dir), key);
    EXPECT_FALSE(dirs.IsConfigured(dir)) << key;
    EXPECT_EQ(dirs.Path(dir), dir == XdgUserDir::kDesktop ? "/home/bo/Desktop" : "/home/bo") << key;
    // Each key gets a folder named after itself, so two keys mixed up in the parser would give a
    // wrong path below.
    all += std::string(key) + "=\"$HOME/" + key + "\"\n";
  }
  const auto set = ParseUserDirs(all, "/home/bo");
  for (const auto& [dir, key] : keys) {
    EXPECT_TRUE(set.IsConfigured(dir)) << key;
    EXPECT_EQ(set.Path(dir), std::string("/home/bo/") + key);
  }
  // A home of "/" makes no "//" paths.
  EXPECT_EQ(ParseUserDirs("XDG_MUSIC_DIR=\"$HOME/m\"", "/").Path(XdgUserDir::kMusic), "/m");
  EXPECT_EQ(ParseUserDirs("", "/").Path(XdgUserDir::kDesktop), "/Desktop");
}

TEST(UserDirsParse, AnOverlongLineIsDroppedAndItsNeighboursKept) {
  std::string text = "XDG_MUSIC_DIR=\"/before\"\nXDG_DESKTOP_DIR=\"/";
  // The line is 10 MiB long but otherwise well formed, with both quotes and an absolute path, so
  // its length is the only reason to drop it. The lines on both sides show that reading picks up
  // again at the next line end.
  text.append(10u << 20, 'a');
  text += "\"\nXDG_VIDEOS_DIR=\"/after\"\n";
  const auto dirs = ParseUserDirs(text, "/h");
  EXPECT_EQ(dirs.Path(XdgUserDir::kMusic), "/before");
  EXPECT_FALSE(dirs.IsConfigured(XdgUserDir::kDesktop));
  EXPECT_EQ(dirs.Path(XdgUserDir::kVideos), "/after");
}

// Fills in only the uid and the home, which is what the tests vary.
nvk::platform::DesktopUser UserWithHome(const std::string& home) {
  nvk::platform::DesktopUser user;
  user.uid = 65534;  // not ourselves: XDG_CONFIG_HOME is ours, not theirs
  user.home = home;
  return user;
}

TEST(UserDirsRead, TheUsersOwnFileIsReadAndAnythingElseGivesDefaults) {
  nvk::test::TempDir home;
  const auto user = UserWithHome(home.path());
  // This variable belongs to the running user. If it were applied to the other user, the path
  // checked below would not lie under that user's .config.
  UserDirsEnv config("XDG_CONFIG_HOME", "/nonexistent-config");
  // Missing file.
  EXPECT_EQ(nvk::platform::ReadUserDirs(user).Path(XdgUserDir::kDesktop), home / "Desktop");
  ASSERT_EQ(mkdir((home / ".config").c_str(), 0700), 0);
  const std::string file = home / ".config/user-dirs.dirs";
  EXPECT_EQ(nvk::platform::UserDirsFilePath(user), file);
  // A FIFO nobody writes: never waited on.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits until a writer comes, so a reader that did
  // so would hang the test here.
  EXPECT_FALSE(nvk::platform::ReadUserDirs(user).IsConfigured(XdgUserDir::kDesktop));
  ASSERT_EQ(unlink(file.c_str()), 0);
  // A folder in its place.
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  // A folder can be opened for reading but gives no bytes, and this too must end in the defaults.
  EXPECT_FALSE(nvk::platform::ReadUserDirs(user).IsConfigured(XdgUserDir::kDesktop));
  ASSERT_EQ(rmdir(file.c_str()), 0);
  // The real thing, with an overlong line across many reads.
  {
    // The stream is closed at the end of this block, so all the bytes are in the file before it is
    // read.
    std::ofstream out(file, std::ios::binary);
    out << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        << "XDG_MUSIC_DIR=\"" << std::string(10u << 20, 'x') << "\"\nXDG_VIDEOS_DIR=\"/v\"\n";
  }
  const auto dirs = nvk::platform::ReadUserDirs(user);
  EXPECT_EQ(dirs.Path(XdgUserDir::kDesktop), home / "Schreibtisch");
  // The overlong music line is dropped, so the home stands in, while the video line after it still
  // counts.
  EXPECT_EQ(dirs.Path(XdgUserDir::kMusic), home.path());
  EXPECT_EQ(dirs.Path(XdgUserDir::kVideos), "/v");
}

TEST(UserDirsRead, OurOwnConfigHomeCountsOnlyForOurselves) {
  nvk::test::TempDir config;
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/dl\"\n";
  UserDirsEnv env("XDG_CONFIG_HOME", config.path().c_str());
  // This home does not exist, so the "/dl" read below can only come from the folder in
  // XDG_CONFIG_HOME.
  nvk::platform::DesktopUser self = UserWithHome("/nonexistent-home");
  self.uid = getuid();
  EXPECT_EQ(nvk::platform::UserDirsFilePath(self), config / "user-dirs.dirs");
  EXPECT_EQ(nvk::platform::ReadUserDirs(self).Path(XdgUserDir::kDownload), "/dl");
  // The variable is still set here, but the uid is not ours, so the path comes from that user's
  // home.
  EXPECT_EQ(nvk::platform::UserDirsFilePath(UserWithHome("/home/x")), "/home/x/.config/user-dirs.dirs");
  // A relative XDG_CONFIG_HOME is ignored even for ourselves, and the path falls back to .config
  // in the home.
  UserDirsEnv relative("XDG_CONFIG_HOME", "rel");
  EXPECT_EQ(nvk::platform::UserDirsFilePath(self), "/nonexistent-home/.config/user-dirs.dirs");
}

TEST(UserDirsRead, UnderSudoTheFoldersAreTheInvokingUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "the sudo case is the root case";
  struct passwd* nobody = getpwuid(65534);
  ASSERT_NE(nobody, nullptr) << "no account with uid 65534";
  // The string is copied because getpwuid returns static storage that a later account lookup may
  // overwrite.
  const std::string nobodyHome = nobody->pw_dir;
  UserDirsEnv sudo("SUDO_UID", "65534");
  // PKEXEC_UID is cleared so that a value left from the caller's session cannot name a different
  // user than SUDO_UID does.
  UserDirsEnv pkexec("PKEXEC_UID", nullptr);
  // Without an argument the call has to find the user itself, here from SUDO_UID, as the process
  // runs as root.
  const auto dirs = nvk::platform::ReadUserDirs();
  EXPECT_EQ(dirs.home, nobodyHome);
  EXPECT_NE(dirs.home, "/root");
}

}  // namespace
