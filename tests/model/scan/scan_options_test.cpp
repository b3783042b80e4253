// The scan options: initial values, and "ScanRaw" read from Config.dat beside the program.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "model/scan/ScanOptions.h"
#include "platform/ProgramDir.h"
#include "tests/fixtures/TempDir.h"

namespace {

TEST(ScanOptions, InitialValues) {
  CScanOptions o;
  EXPECT_EQ(o.bAnalyzeBootSectors, 1u);
  EXPECT_EQ(o.bSkipUnreadableSectors, 1u);
  EXPECT_EQ(o.hResourceModule, 0u);
  EXPECT_EQ(o.bCheckFatEntryDate, 1u);
  EXPECT_EQ(o.bCheckFatEntryTime, 1u);
  EXPECT_EQ(o.bFatFirstTableEvidence, 1u);
  EXPECT_EQ(o.bFatSecondTableEvidence, 1u);
  EXPECT_EQ(o.bNTFSBitmapRecords, 1u);
  EXPECT_EQ(o.dwNTFSCandidateSwitch1, 1u);
  EXPECT_EQ(o.dwNTFSCandidateSwitch2, 0u);
  EXPECT_EQ(o.bScanRaw.load(), 1u);
  EXPECT_EQ(o.bStopCarving.load(), 0u);
  EXPECT_EQ(o.u64MaxCarvedFileSize, 200000000u);
  ASSERT_EQ(o.vecCarvedTypeIds.size(), 73u);
  // Index i holds id i + 1, so the default list covers types 1 to 73 in ascending order with no
  // gaps.
  for (uint32_t i = 0; i < 73; ++i) EXPECT_EQ(o.vecCarvedTypeIds[i], i + 1);
  EXPECT_TRUE(o.label.label.empty());
  EXPECT_EQ(o.label.driveLetter, -1);
  EXPECT_EQ(o.label.FormatDisplayName("NTFS", 1), "NTFS 1");
  // Both calls must return the same address: code that asks for the options shares one object, so
  // a change made by one caller is seen by the others.
  EXPECT_EQ(GetScanOptions(), GetScanOptions());
}

// Points the program directory at a temporary one for each test, so that the reload reads a
// Config.dat written here. TearDown replaces the override before the directory member is
// destroyed.
class ScanRawSetting : public ::testing::Test {
 protected:
  void SetUp() override { nvk::platform::SetModuleDirOverride(dir.path()); }
  void TearDown() override { nvk::platform::SetModuleDirOverride(""); }
  void WriteConfig(const std::string& text) {
    // Binary mode keeps the "\r\n" of a case as written. The stream is a temporary, so the file is
    // flushed and closed when the statement ends, before anything reads it.
    std::ofstream(dir / "Config.dat", std::ios::binary) << text;
  }
  nvk::test::TempDir dir;
};

TEST_F(ScanRawSetting, ReadFromConfigBesideTheProgram) {
  struct Case {
    const char* name;
    const char* file;  // null: no Config.dat
    uint32_t expected;
  };
  // A missing file, key or section gives 1, but a key whose text is no number gives 0. A leading
  // number counts even with text after it.
  const Case cases[] = {
      {"no file", nullptr, 1},
      {"off", "[register]\nScanRaw=0\n", 0},
      {"on", "[register]\r\nScanRaw=1\r\n", 1},
      {"odd case and spacing", "[ REGISTER ]\n  scanraw   =   0  \n", 0},
      {"key missing", "[register]\nLanguage=1\n", 1},
      {"other section", "[main]\nScanRaw=0\n", 1},
      {"not a number", "[register]\nScanRaw=off\n", 0},
      {"number then text", "[register]\nScanRaw=7x\n", 7},
      {"hexadecimal", "[register]\nScanRaw=0x10\n", 16},
      {"first match wins", "[register]\nScanRaw=0\nScanRaw=1\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the file of the case before has to go first.
    std::remove((dir / "Config.dat").c_str());
    if (c.file != nullptr) WriteConfig(c.file);
    CScanOptions o;
    // No case expects 99, so a reload that leaves the switch untouched fails even where the
    // initial value 1 is the right answer.
    o.bScanRaw = 99;
    o.ReloadScanRaw();
    EXPECT_EQ(o.bScanRaw.load(), c.expected);
  }
  EXPECT_EQ(CScanOptions::GetConfigPath(), dir / "Config.dat");
}

}  // namespace
