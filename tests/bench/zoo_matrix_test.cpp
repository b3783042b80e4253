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
      // The next partition's FAT12 over the last group of an ext2 formatted larger than its own
      // partition: the group's structures, overwritten by the FAT12's, count as the ext2's use.
      {"seed-1526-disk-17-fat12-after-an-ext2-formatted-larger-than-its-partition",
       {"fat12 at byte 16777216 not offered"}},
      // A FAT16 rebuilt from its folders is cut at an older exFAT in its free clusters whose claim
      // reaches into the ext3 after it; the older ext2 right after the exFAT's claim keeps the
      // exFAT from being read as an older layout.
      {"seed-1658-disk-1-older-exfat-and-ext2-back-to-back-cut-a-headless-fat16",
       {"offered fat16 at byte 1048576 of 14680064 bytes, cut short"}},
      // Deleted small files of a FAT32 rebuilt without its reserved sectors, in free clusters a
      // later write took, past what the scan counts as a later deleted file's reach: written
      // done with the bytes found there.
      {"seed-1492-disk-7-fat32-small-files-past-the-reach-of-a-later-deleted-file",
       {".txt on fat32 at byte 17825792 written done with bytes that are not its own"}},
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
