// The language choice in Config.dat: the first run takes the installer's registry value over
// once, compared exactly; an index outside the table is never written.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/core/LanguageChoice.h"
#include "platform/Ini.h"
#include "platform/ProgramDir.h"
#include "platform/Registry.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Manifest.h"
#include "tests/fixtures/TempDir.h"

namespace {

// Runs ResolveLanguageFile and SetConfigLanguage on a Config.dat and a registry file in a
// temporary folder. The fixture points the program folder and the registry there before each test
// and lifts both overrides afterwards. The first resolve looks up the registry value, stores an
// index if the value is known, and sets ReadReg; from then on Config.dat alone decides.
const char kKey[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvikware\\DataRecovery\\Language]\n";

class LanguageChoiceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    nvk::platform::SetModuleDirOverride(dir.path());
    nvk::platform::SetRegistryPathOverride(dir / "registry.ini");
  }
  void TearDown() override {
    nvk::platform::SetModuleDirOverride("");
    nvk::platform::SetRegistryPathOverride("");
  }
  // The fallback makes a missing key distinguishable from one stored with an empty value.
  std::string Config(const char* key, const char* fallback = "<none>") {
    return nvk::ini::GetString("register", key, fallback, dir / "Config.dat");
  }
  std::string Resolve() {
    // ResolveLanguageFile is not told the size of the buffer, so each caller has to provide enough
    // room.
    char name[260] = {};
    ResolveLanguageFile(name);
    return name;
  }
  nvk::test::TempDir dir;
};

TEST_F(LanguageChoiceTable, FirstRunTakesTheInstallersChoiceOnce) {
  struct Row {
    const char* registry;  // null: no registry file
    const char* file;
    const char* language;
  };
  const Row rows[] = {
      {"Language=Deutsch\n", "Deutsch.dat", "1"},
      {"Language=BrazilianPortuguese\n", "Portuguesa(Br).dat", "5"},
      {"Language=deutsch\n", "English.dat", "<none>"},
      {"Language=Chinese\n", "English.dat", "<none>"},
      {"", "English.dat", "<none>"},
      {nullptr, "English.dat", "<none>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.registry != nullptr ? row.registry : "(no key)");
    // Both files go, so that each row is a first run of its own.
    std::remove((dir / "Config.dat").c_str());
    std::remove((dir / "registry.ini").c_str());
    if (row.registry != nullptr) std::ofstream(dir / "registry.ini") << kKey << row.registry;
    EXPECT_EQ(Resolve(), row.file);
    // The mark is set even when nothing usable was found, so the lookup is not repeated in that
    // case either.
    EXPECT_EQ(Config("ReadReg"), "1");
    EXPECT_EQ(Config("Language"), row.language);
    // A second run does not read the registry again, whatever it now holds.
    std::ofstream(dir / "registry.ini") << kKey << "Language=Japanese\n";
    EXPECT_EQ(Resolve(), row.file);
    EXPECT_EQ(Config("Language"), row.language);
  }
}

TEST_F(LanguageChoiceTable, SetConfigLanguageWritesOnlyIndexesOfTheTable) {
  EXPECT_EQ(SetConfigLanguage(4, "Japanese.dat"), 0);
  EXPECT_EQ(Config("Language"), "4");
  EXPECT_EQ(Config("LanguageName"), "Japanese.dat");
  // The hash shows that a refused index leaves the file unchanged byte for byte, the name
  // included.
  const std::string before = nvk::test::Sha256File(dir / "Config.dat");
  EXPECT_EQ(SetConfigLanguage(6, "Other.dat"), -1);
  EXPECT_EQ(SetConfigLanguage(-1, "Other.dat"), -1);
  EXPECT_EQ(nvk::test::Sha256File(dir / "Config.dat"), before);
}

// Damaged Config.dat and registry files: a name that fits the buffer, no crash.
TEST_F(LanguageChoiceTable, DamagedFilesGiveABoundedName) {
  const std::string config = "[register]\nReadReg=0\nLanguage=2\nLanguageName=French.dat\nScanRaw=1\n";
  std::string registry(kKey);
  registry.append("Language=Deutsch\n");
  nvk::test::ByteFlipper flipper(41);
  const size_t cases = nvk::test::FuzzCases(300);
  for (size_t i = 0; i < cases; ++i) {
    std::string c = config;
    std::string r = registry;
    // The case number picks the damage in turn: changed bytes, a cut, inserted bytes, or an
    // overlong value.
    switch (i % 4) {
      case 0:
        flipper.Flip({reinterpret_cast<uint8_t*>(c.data()), c.size()}, 1 + i % 5);
        flipper.Flip({reinterpret_cast<uint8_t*>(r.data()), r.size()}, 1 + i % 5);
        break;
      case 1:
        c.resize(flipper.TruncatedLength(c.size()));
        r.resize(flipper.TruncatedLength(r.size()));
        break;
      case 2:
        // One to three zero bytes are followed by a UTF-8 lead byte without its continuation byte.
        c.insert(flipper.Below(c.size()), std::string(1 + i % 3, '\0') + "\xC3\x28");
        r.insert(0, "\xFF\xFE");
        break;
      case 3:
        // The 10 MiB name is costly, so it comes once in 40 cases; 300 cases give 8 of them. The
        // others get a 300-byte registry value, longer than the name buffer.
        if (i % 40 == 3) {
          c.assign("[register]\nLanguageName=");
          c.append(10u << 20, 'n');
          c.push_back('\n');
        } else {
          r.assign(kKey);
          r.append("Language=");
          r.append(300, 'D');
          r.push_back('\n');
        }
        break;
    }
    std::ofstream(dir / "Config.dat", std::ios::binary) << c;
    std::ofstream(dir / "registry.ini", std::ios::binary) << r;
    char name[260];
    // The fill contains no zero byte. If no terminator is written, strnlen returns 260 and the
    // check below fails.
    std::memset(name, 0x5A, sizeof(name));
    ResolveLanguageFile(name);
    EXPECT_LT(strnlen(name, sizeof(name)), sizeof(name));
  }
}

}  // namespace
