// The language index of "Config.dat" beside the program, read afresh on every call, and the
// toolkit learning it through the registered source.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/core/LanguageSetting.h"
#include "platform/Ini.h"
#include "platform/ProgramDir.h"
#include "tests/fixtures/TempDir.h"
#include "ui_toolkit/ConfigLanguage.h"

namespace {

class LanguageSettingTest : public ::testing::Test {
 protected:
  void SetUp() override { nvk::platform::SetModuleDirOverride(dir.path()); }
  void TearDown() override {
    nvk::platform::SetModuleDirOverride("");
    nvk::ini::ClearCache();
  }
  void WriteConfig(const std::string& text) {
    std::ofstream(dir / "Config.dat", std::ios::binary | std::ios::trunc) << text;
    nvk::ini::ClearCache();
  }
  nvk::test::TempDir dir;
};

TEST_F(LanguageSettingTest, TheIndexComesFromTheRegisterSectionOrIsZero) {
  struct Case {
    const char* file;  // null: no Config.dat at all
    int expected;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"[register]\r\nScanRaw=1\r\n", 0},
      {"[register]\r\nLanguage=1\r\n", 1},
      {"[Register]\nlanguage = 4\n", 4},
      {"[register]\nLanguage=5\nLanguage=2\n", 5},
      {"[other]\nLanguage=3\n[register]\nLanguage=2\n", 2},
      {"[register]\nLanguage=abc\n", 0},
      {"[register]\nLanguage=3zz\n", 3},
      {"[register]\nLanguage=\"4\"\n", 4},
      // Outside the table all the same: the reader hands back what is stored.
      {"[register]\nLanguage=-7\n", -7},
      {"\xEF\xBB\xBF[register]\nLanguage=1\n", 1},
      {"garbage\x01\x02\n[register\nLanguage=2\n", 0},
  };
  for (const Case& c : cases) {
    if (c.file) {
      WriteConfig(c.file);
    } else {
      std::remove((dir / "Config.dat").c_str());
      nvk::ini::ClearCache();
    }
    EXPECT_EQ(GetConfigLanguage(), c.expected) << (c.file ? c.file : "(no file)");
    EXPECT_EQ(UiCtrl::ConfigLanguageIndex(), c.expected) << "the toolkit asks the same reader";
  }
}

TEST_F(LanguageSettingTest, EveryCallReadsTheFileAgain) {
  WriteConfig("[register]\nLanguage=1\n");
  EXPECT_EQ(GetConfigLanguage(), 1);
  // Another writer (the main menu, another instance) changes the file behind our back.
  ASSERT_TRUE(WritePrivateProfileStringA("register", "Language", "4", (dir / "Config.dat").c_str()));
  EXPECT_EQ(GetConfigLanguage(), 4);
  std::ofstream(dir / "Config.dat", std::ios::binary | std::ios::trunc) << "[register]\nLanguage=2\nLanguageName=French.dat\n";
  nvk::ini::ClearCache();
  EXPECT_EQ(GetConfigLanguage(), 2);
}

}  // namespace
