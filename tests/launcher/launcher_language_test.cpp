// The launcher's language code from the installer's registry value, and its strings from the
// language data files beside it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "launcher/LauncherLanguage.h"
#include "platform/Registry.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"

namespace {

using nvk::launcher::LauncherStrings;

// Each test gets its own temporary directory for its registry and language files. The registry
// path override and the remembered language code belong to the process, not to this object, so
// they have to be cleared between tests.
class LauncherLanguageTable : public ::testing::Test {
 protected:
  void TearDown() override {
    nvk::platform::SetRegistryPathOverride("");
    nvk::launcher::ResetLauncherLanguage();
  }
  // The temporary stream closes at the end of its statement, so the whole body is on disk before
  // the code can be read again. Without the reset, GetLauncherLanguage would go on giving the code
  // of an earlier row.
  void WriteRegistry(const std::string& body) {
    std::ofstream(dir / "registry.ini") << body;
    nvk::platform::SetRegistryPathOverride(dir / "registry.ini");
    nvk::launcher::ResetLauncherLanguage();
  }
  nvk::test::TempDir dir;
};

TEST_F(LauncherLanguageTable, CodesAndStringsPerRegistryValue) {
  const std::string runtime = std::string(getenv("NVK_RUNTIME_DIR")) + "/";
  struct Row {
    const char* registry;  // body of the registry file, null for no file
    int code;
    // True where the texts must come from a language file, false where the built-in English ones
    // are expected.
    bool fromFile;
    const char* title;
    const char* admin;
  };
  // An unlisted value such as French ends like a missing section or a missing file: code 2 and the
  // built-in texts.
  const Row rows[] = {
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvikware\\DataRecovery\\Language]\nLanguage=Chinese\n", 1, true,
       "Norvik 数据恢复", "您必须拥有管理员权限才能运行 Norvik 数据恢复！"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvikware\\DataRecovery\\Language]\nLanguage=French\n", 2, false,
       "Norvik Data Recovery", "You must have administrator rights to run Norvik Data Recovery!"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvikware\\DataRecovery\\Language]\nLanguage=Deutsch\n", 3, true,
       "Norvik Data Recovery", "Sie benötigen Administratorrechte, um Norvik Data Recovery auszuführen!"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvikware\\DataRecovery\\Language]\nLanguage=Japanese\n", 4, true,
       "Norvik データ復元", "Norvik データ復元を実行するには管理者権限が必要です！"},
      // Compared exactly: another case is English.
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvikware\\DataRecovery\\Language]\nLanguage=deutsch\n", 2, false,
       "Norvik Data Recovery", "You must have administrator rights to run Norvik Data Recovery!"},
      {"[Other]\nLanguage=Deutsch\n", 2, false, "Norvik Data Recovery",
       "You must have administrator rights to run Norvik Data Recovery!"},
      {nullptr, 2, false, "Norvik Data Recovery", "You must have administrator rights to run Norvik Data Recovery!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.registry != nullptr ? row.registry : "(no file)");
    if (row.registry != nullptr) {
      WriteRegistry(row.registry);
    } else {
      // This file is never created. The reset is done by hand here because WriteRegistry, which
      // otherwise does it, would make a file.
      nvk::platform::SetRegistryPathOverride(dir / "missing.ini");
      nvk::launcher::ResetLauncherLanguage();
    }
    const int code = nvk::launcher::GetLauncherLanguage();
    EXPECT_EQ(code, row.code);
    const LauncherStrings strings(code, runtime);
    EXPECT_EQ(strings.FromFile(), row.fromFile);
    EXPECT_EQ(strings.Get(346), row.title);
    EXPECT_EQ(strings.Get(473), row.admin);
    EXPECT_FALSE(strings.Get(474).empty());
    // The out-of-memory text: each language file has its own.
    const std::string memory = strings.Get(475);
    EXPECT_FALSE(memory.empty());
    // Equal to the built-in text exactly when no file was used: code 2 must match it, code 3 must
    // differ.
    EXPECT_EQ(memory == LauncherStrings::BuiltIn(475), !row.fromFile) << memory;
  }
}

TEST_F(LauncherLanguageTable, CodeIsReadOncePerRun) {
  WriteRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvikware\\DataRecovery\\Language]\nLanguage=Japanese\n");
  EXPECT_EQ(nvk::launcher::GetLauncherLanguage(), 4);
  // Rewritten without a reset: a second read of the file would give 1, so the 4 below shows that
  // the first answer is kept.
  std::ofstream(dir / "registry.ini") << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvikware\\DataRecovery\\Language]\nLanguage=Chinese\n";
  EXPECT_EQ(nvk::launcher::GetLauncherLanguage(), 4);
}

TEST_F(LauncherLanguageTable, MissingKeysAndFilesFallBackToTheBuiltInTexts) {
  // Only 346 is present, so the fallback is checked key by key: 346 comes from the file, 473 from
  // the built-in texts.
  std::ofstream(dir / "Deutsch.lang") << "[Strings]\n346=Titel\n";
  const LauncherStrings german(3, dir.path());
  EXPECT_EQ(german.Get(346), "Titel");
  EXPECT_EQ(german.Get(473), LauncherStrings::BuiltIn(473));
  const LauncherStrings chinese(1, dir.path());  // no Chinese.lang here
  EXPECT_FALSE(chinese.FromFile());
  EXPECT_EQ(chinese.Get(474), LauncherStrings::BuiltIn(474));
}

// Damaged language and registry files: the built-in texts or a decoded text, never a crash, and
// never malformed UTF-8 in a box.
TEST_F(LauncherLanguageTable, DamagedFilesGiveValidTexts) {
  const std::string runtime = std::string(getenv("NVK_RUNTIME_DIR")) + "/";
  const std::string source = nvk::test::ReadAll(runtime + "Japanese.lang");
  ASSERT_FALSE(source.empty());
  const std::string registry = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvikware\\DataRecovery\\Language]\nLanguage=Japanese\n";
  nvk::test::ByteFlipper flipper(40);
  const size_t cases = nvk::test::FuzzCases(300);
  for (size_t i = 0; i < cases; ++i) {
    // Fresh copies each round, so damage doesn't add up from case to case.
    std::string lang = source;
    std::string reg = registry;
    switch (i % 4) {
      case 0:
        // Between 1 and 7 flips here and 1 to 3 in the registry; i = 4 asks for 5 and 2.
        flipper.Flip({reinterpret_cast<uint8_t*>(lang.data()), lang.size()}, 1 + i % 7);
        flipper.Flip({reinterpret_cast<uint8_t*>(reg.data()), reg.size()}, 1 + i % 3);
        break;
      case 1:
        lang.resize(flipper.TruncatedLength(lang.size()));
        reg.resize(flipper.TruncatedLength(reg.size()));
        break;
      case 2:
        lang.insert(flipper.Below(lang.size()), std::string(1 + i % 5, '\0'));
        // C3 needs a continuation byte and 28 is none; FF and FE never occur in UTF-8.
        lang.insert(flipper.Below(lang.size()), "\xC3\x28\xFF\xFE");
        break;
      case 3:
        // Taken at i = 3, 43, 83 and so on, as 10 MiB per case is slow: one value far over the
        // length limit checked below.
        if (i % 40 == 3) lang = "[Strings]\n473=" + std::string(10u << 20, 'x') + "\n";
        else lang.insert(0, "\xFF\xFE");  // taken for UTF-16
        break;
    }
    std::ofstream(dir / "Japanese.lang", std::ios::binary) << lang;
    std::ofstream(dir / "registry.ini", std::ios::binary) << reg;
    nvk::platform::SetRegistryPathOverride(dir / "registry.ini");
    // Read directly, since GetLauncherLanguage would repeat its first answer and hide the later
    // cases.
    const int code = nvk::launcher::ReadLanguageFromRegistry();
    EXPECT_TRUE(code >= 1 && code <= 4);
    // The code is fixed at 4 so that the damaged Japanese.lang is used whatever the damaged
    // registry gave.
    const LauncherStrings strings(4, dir.path());
    for (int id : {346, 473, 474, 475}) {
      const std::string text = strings.Get(id);
      EXPECT_FALSE(text.empty());
      // The limit counts bytes, not characters, and holds for the 10 MiB value too.
      EXPECT_LE(text.size(), 1024u);
    }
  }
}

}  // namespace
