// Saving a scan result: the default name, the ending rule, and the safe replacement of an
// earlier file on success only.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/ScanResultSave.h"
#include "model/store/RSFile.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace {

using namespace nvk::app;
using namespace nvk::test;

std::vector<std::string> SaveEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool WriteSmallResult(IRSData& store, size_t payload) {
  RSFileHeader h;
  h.headerValue = 1;
  store.WriteHeader(&h);
  static const GUID tag = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::string data(payload, 'r');
  // Pseudo-random bytes do not compress: the file really takes its size.
  uint32_t x = 12345;
  for (char& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  store.BeginBlock(&tag);
  for (size_t at = 0; at < data.size(); at += 65536)
    store.Write(data.data() + at, static_cast<uint32_t>(std::min<size_t>(65536, data.size() - at)));
  store.EndBlock();
  return true;
}

TEST(ScanResultSave, DefaultNameAndEnding) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(DefaultScanResultName("/opt/p/SaveScan", "DATA", t), "/opt/p/SaveScan/DATA_12-04-2026 at 09_05_07");
  const std::string hostile = DefaultScanResultName("/opt/p/SaveScan", "../../x/y", t);
  EXPECT_EQ(hostile.rfind('/'), std::string("/opt/p/SaveScan").size());
  EXPECT_NE(hostile.substr(hostile.rfind('/') + 1), "..");
  struct Case {
    std::string typed, want;
  } cases[] = {{"/a/report", "/a/report.rsf"},
               {"/a/OLD.RSF", "/a/OLD.RSF"},
               {"/a/x.Rsf", "/a/x.Rsf"},
               {"/a/.rsf", "/a/.rsf.rsf"},
               {"/a.rsf/b", "/a.rsf/b.rsf"},
               {"/A/Report.txt", "/A/Report.txt.rsf"}};
  for (const Case& c : cases) EXPECT_EQ(WithScanResultEnding(c.typed), c.want) << c.typed;
}

TEST(ScanResultSave, EarlierFilesSurviveUntilSuccess) {
  TempDir tmp;
  const std::string dir = tmp / "save";
  std::filesystem::create_directory(dir);
  { std::ofstream(dir + "/report") << "not mine"; }
  // "report" typed beside a file "report": that file is untouched; "report.rsf" is written.
  const std::string typed = WithScanResultEnding(dir + "/report");
  ASSERT_TRUE(SaveScanResultSafely(typed, [](IRSData& s) { return WriteSmallResult(s, 100); }));
  EXPECT_EQ(ReadAll(dir + "/report"), "not mine");
  EXPECT_EQ(SaveEntries(dir), (std::vector<std::string>{"report", "report.rsf"}));
  // A sentinel in an existing result survives a cancelled save and a thrown one.
  { std::ofstream(typed, std::ios::trunc) << "sentinel"; }
  EXPECT_FALSE(SaveScanResultSafely(typed, [](IRSData& s) { WriteSmallResult(s, 10); return false; }));
  EXPECT_FALSE(SaveScanResultSafely(typed, [](IRSData&) -> bool { throw CRSException(RSE_CANCELLED); }));
  EXPECT_EQ(ReadAll(typed), "sentinel");
  EXPECT_EQ(SaveEntries(dir), (std::vector<std::string>{"report", "report.rsf"}));
  // A link at the chosen name is replaced itself, never written through.
  { std::ofstream(tmp / "victim") << "victim"; }
  std::filesystem::create_symlink(tmp / "victim", dir + "/link.rsf");
  ASSERT_TRUE(SaveScanResultSafely(dir + "/link.rsf", [](IRSData& s) { return WriteSmallResult(s, 10); }));
  EXPECT_EQ(ReadAll(tmp / "victim"), "victim");
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/link.rsf"));
  // A successful save replaces the file with a store that reads back.
  ASSERT_TRUE(SaveScanResultSafely(typed, [](IRSData& s) { return WriteSmallResult(s, 10); }));
  CRSDataEx reader(CRSData::kModeRead);
  ASSERT_TRUE(reader.Open(typed.c_str(), false));
  EXPECT_TRUE(reader.CheckHeader());
}

TEST(ScanResultSave, FullTmpfsKeepsTheEarlierFile) {
  RequireRoot("tmpfs mount");
  TempDir tmp;
  const std::string dir = tmp / "full";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0);
  struct Unmount {
    std::string d;
    ~Unmount() { umount2(d.c_str(), MNT_DETACH); }
  } unmount{dir};
  const std::string path = dir + "/old.rsf";
  { std::ofstream(path) << "sentinel"; }
  EXPECT_FALSE(SaveScanResultSafely(path, [](IRSData& s) { return WriteSmallResult(s, 2 << 20); }));
  EXPECT_EQ(ReadAll(path), "sentinel");
  EXPECT_EQ(SaveEntries(dir), std::vector<std::string>{"old.rsf"});
}

}  // namespace
