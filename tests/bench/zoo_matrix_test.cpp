// The matrix of untidy disks: every named disk of the zoo, made by the real tools and drivers, is
// scanned both ways through the program's road and judged by the one truth check. A disk on which
// the program is still known to go wrong names the findings it shows; any other finding fails,
// and so does a known fault that no longer shows (its entry goes once the mend lands).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bench/ZooCheck.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/ParamName.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Zoo.h"

namespace nvk::test {
namespace {

// Disk -> pieces of the findings it still shows.
const std::map<std::string, std::vector<std::string>>& KnownFaults() {
  static const std::map<std::string, std::vector<std::string>> faults = {
      // The sector-0-wiped disk's one current volume, a FAT32 formatted over an older exFAT's
      // tail, the older extended partition's FAT32 whole and its ext3's head, is cut where the
      // older ext3 begins, taken for the next partition after a FAT32 formatted larger than its
      // own: the FAT32 keeps nothing at its end, and both maps leave what the other uses free,
      // so nothing on the disk tells the two apart. Offered at 47 of its 50 MiB, its files all
      // before the cut.
      {"fat32-over-exfat-tail-and-older-logicals-mbr-wiped",
       {"offered fat32 at byte 20971520 of 49283072 bytes, cut short"}},
  };
  return faults;
}

class ZooMatrix : public ::testing::TestWithParam<std::string> {};

TEST_P(ZooMatrix, ScansAgreeWithTheTruth) {
  const ZooDisk disk = MakeZooDisk(GetParam());
  TempDir work;
  const nvk::zoo::ZooFigures f = nvk::zoo::CheckZooDisk(disk, {.workDir = work.path()});
  std::string text =
      "disk " + disk.name + " [" + disk.ingredients + "]: " + nvk::zoo::FiguresText(f) + "\n";
  for (const std::string& line : f.findings) text += "  - " + line + "\n";
  std::printf("%s", text.c_str());

  const auto known = KnownFaults().find(GetParam());
  if (known == KnownFaults().end()) {
    EXPECT_EQ(f.violations, 0u) << text;
    return;
  }
  EXPECT_GT(f.violations, 0u) << "the known fault of " << GetParam()
                              << " no longer shows: remove its entry\n"
                              << text;
  for (const std::string& line : f.findings) {
    bool expected = false;
    for (const std::string& piece : known->second)
      expected = expected || line.find(piece) != std::string::npos;
    EXPECT_TRUE(expected) << "a finding not known for " << GetParam() << ": " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Zoo, ZooMatrix, ::testing::ValuesIn(ZooRecipeNames()),
                         [](const auto& info) { return nvk::test::TestParamName(info.param); });

}  // namespace
}  // namespace nvk::test
