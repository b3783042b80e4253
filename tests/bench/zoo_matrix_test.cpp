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
      // A FAT32 found from its backup boot sector is cut at an older FAT16's boot sector in its
      // free clusters, whose claim reaches across the FAT32's end into the ext2 after it; the
      // ext2 is then not offered.
      {"seed-1448-disk-8-older-fat16-cuts-fat32-found-from-its-backup",
       {"offered fat32 at byte 14680064 of 29360128 bytes, cut short",
        "ext2 at byte 54525952 not offered"}},
      // A removed tree's file, found only in a removed folder's cluster, begins right after the
      // run of live files over a later removed larger file's first clusters: taken for a file
      // that filled that file's hole after it, it keeps the larger file's bytes as its own.
      {"seed-1451-disk-3-exfat-removed-trees-file-under-a-later-removed-larger-file",
       {"lost file 0121 a rather long file name.txt on exfat at byte 25165824 written done with "
        "bytes no file of its name had"}},
      // The older ext2 of 1 KiB blocks begins in a used cluster of the second FAT12 (a small
      // file's, its superblock past that file's last byte) and ends where the second older ext2
      // begins; the FAT12's files past its start lie over its inode table, intact, yet nothing the
      // scan reads tells whose bytes the clashing sectors hold. Taken for a claim held across the
      // FAT16's start, it makes the FAT16 an older layout straddling both ext2s (not offered) and
      // cuts the FAT12 at its start, its files there not byte-exact.
      {"seed-1263-disk-3-older-ext2-over-fat12-holds-no-claim-across-the-fat16",
       {"offered fat12 at byte 8388608 of 2097152 bytes, cut short",
        "on fat12 at byte 8388608 not written byte-exact", "fat16 at byte 11534336 not offered"}},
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
