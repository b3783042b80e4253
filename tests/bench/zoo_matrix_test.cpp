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
      // No partition table: an older NTFS begins in the exFAT's free clusters and reaches past its
      // end, so it is taken for the next partition after an exFAT formatted larger than its own,
      // and cuts it; the FAT32 it then straddles is offered beside it, after every other volume,
      // and the four tree places are gone. The exFAT's claim ending right where the FAT32's boot
      // sector lies speaks against that reading, but a volume formatted larger than a shrunk
      // partition ends where the old next partition began as well. Unlike an older volume whose
      // own claim the next volume's boot sector ends (seed 255 disk 3), the NTFS's own structures
      // show it reaching on past the FAT32's start, so the FAT32 lies in its claim instead of
      // ending it, and nothing shows the NTFS straddling the exFAT's end and the FAT32's start.
      {"seed-144-disk-1-ntfs-older-layout-across-exfat-end-and-fat32-start",
       {"offered exfat at byte 3145728 of 8388608 bytes, cut short of exfat at byte 3145728's "
        "24117248 bytes",
        "fat32 at byte 27262976 not offered"}},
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
