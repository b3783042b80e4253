// The desktop user's folders through the XDG reader: skipped, counted and whose.
#include <sys/stat.h>

#include <fstream>

#include "app/core/KnownFolders.h"
#include "app/core/TestOutput.h"
#include "platform/DesktopUser.h"
#include "tests/fixtures/TempDir.h"

namespace {

// Drives the folder lookups with a replaced source of user folders, and the test output writer
// with an environment variable. The fixture resolves its settings text against a temporary home,
// so the folders of whoever runs the tests play no part. The source is shared by the whole
// process, which is why TearDown resets it after each test.
class KnownFoldersFixture : public ::testing::Test {
 protected:
  void TearDown() override { nvk::app::SetUserDirsSource(nullptr); }
  // A home with user-dirs.dirs holding the text, read by the platform's parser.
  void UseUserDirs(const std::string& text) {
    std::string home = m_dir.path();
    // Home and text are captured by value, because the source is called after this method has
    // returned.
    nvk::app::SetUserDirsSource([home, text] { return nvk::platform::ParseUserDirs(text, home); });
  }
  void MakeFolder(const std::string& name) { mkdir((m_dir / name).c_str(), 0755); }
  nvk::test::TempDir m_dir;
};

TEST_F(KnownFoldersFixture, LibrariesSkipMissingAndDisabledAndCountRepeats) {
  MakeFolder("Docs");
  MakeFolder("Media");
  MakeFolder("Desk");
  UseUserDirs("XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
              "XDG_MUSIC_DIR=\"$HOME/Media\"\nXDG_VIDEOS_DIR=\"$HOME/Media\"\n"
              "XDG_PICTURES_DIR=\"$HOME/\"\n");
  std::map<std::string, int> folders;
  EXPECT_EQ(CollectLibraryFolders(folders), 0);
  // Music and videos name the same folder, hence the count of 2. Pictures points at the home
  // itself, which is how XDG marks a folder as disabled. The desktop exists but is not collected
  // as a library.
  std::map<std::string, int> expected{{m_dir / "Docs", 1}, {m_dir / "Media", 2}};
  EXPECT_EQ(folders, expected);
  EXPECT_TRUE(IsVistaOrLater());
  std::string path;
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY, path), 0);
  EXPECT_EQ(path, m_dir / "Desk");
  GetSpecialFolderPath(CSIDL_PERSONAL, path);
  EXPECT_EQ(path, m_dir / "Docs");
  GetSpecialFolderPath(0x1A, path);
  // The path still held the documents folder from the call before, so an id without a folder has
  // to clear it.
  EXPECT_EQ(path, "");
}

TEST_F(KnownFoldersFixture, MissingFoldersAndDefaultsAddNothing) {
  UseUserDirs("XDG_DOCUMENTS_DIR=\"$HOME/Gone\"\n");
  std::map<std::string, int> folders;
  CollectLibraryFolders(folders);
  AddDocumentsFolder(folders);
  EXPECT_TRUE(folders.empty());
  // The settings stay the same and only the folder appears, so its existence must be tested on
  // each call.
  MakeFolder("Gone");
  AddDocumentsFolder(folders);
  EXPECT_EQ(folders, (std::map<std::string, int>{{m_dir / "Gone", 1}}));
}

TEST_F(KnownFoldersFixture, SudoUserFilesAreTheDesktopUsers) {
  // The real reader: SUDO_UID names the user; the injected lookup stands for the account.
  MakeFolder(".config");
  MakeFolder("Bilder");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the reader opens it.
  std::ofstream(m_dir / ".config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  nvk::platform::DesktopUser user;
  user.uid = 4321;
  user.home = m_dir.path();
  user.name = "ann";
  nvk::app::SetUserDirsSource([user] { return nvk::platform::ReadUserDirs(user); });
  std::map<std::string, int> folders;
  CollectLibraryFolders(folders);
  EXPECT_EQ(folders, (std::map<std::string, int>{{m_dir / "Bilder", 1}}));
}

TEST(AppTestOutput, NewFilesOnlyWhenTheSettingNamesAFolder) {
  nvk::test::TempDir dir;
  unsetenv("NVK_TEST_OUTPUT");
  EXPECT_FALSE(nvk::app::WriteTestOutput("items", "x"));
  setenv("NVK_TEST_OUTPUT", dir.path().c_str(), 1);
  std::vector<nvk::app::ItemRecord> items{{200, 10, 20, 110, 50, true, false, 0},
                                          {100, 1, 2, 3, 4, true, true, 2}};
  std::string text = nvk::app::FormatItemMap("SelFileTypeWnd", 0, 0, 900, 565, items);
  // Items keep the order they were given in: 200 comes before 100.
  EXPECT_EQ(text,
            "window SelFileTypeWnd 0 0 900 565\n"
            "item 200 10 20 110 50 visible=1 enabled=0 state=0\n"
            "item 100 1 2 3 4 visible=1 enabled=1 state=2\n");
  // A name with path parts must not lead out of the folder; the loop below expects each file
  // directly inside it.
  EXPECT_TRUE(nvk::app::WriteTestOutput("items/../x", text));
  EXPECT_TRUE(nvk::app::WriteTestOutput("items", text));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(entry.path().extension(), ".txt");
    EXPECT_EQ(entry.path().parent_path(), dir.path());
  }
  EXPECT_EQ(files, 2);
  setenv("NVK_TEST_OUTPUT", (dir / "missing").c_str(), 1);
  EXPECT_FALSE(nvk::app::WriteTestOutput("items", text));
  // The environment belongs to the whole process, so a value left here would make later tests
  // write files.
  unsetenv("NVK_TEST_OUTPUT");
}

}  // namespace
