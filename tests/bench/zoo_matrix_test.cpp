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
      // Ext2/3 by debugfs, every time the same second: a removed tree's file took a deleted small
      // file's inode, or wrote over its one block short of its end (the bytes past the end stay
      // zero), and no record, block map or free folder block of that file is left. The small
      // file's record is the only name of the inode, and nothing dates it against the inode's
      // bytes (on a disk written with real times, the taken inode's change time might).
      {"seed-89-disk-9-ext3-inode-a-removed-tree-file-took-named-in-last-folder-block",
       {"/part0/F00168.txt on ext3 at byte 50331648 written done with bytes that are not its own"}},
      {"seed-67-disk-9-ext3-inode-a-removed-tree-file-took-named-in-folder-slack",
       {"/part0/中文文件名 0506.txt on ext3 at byte 1048576 written done with bytes that are not "
        "its own"}},
      {"seed-132-disk-12-ext2-block-a-removed-file-wrote-short-of-the-end",
       {"/part0/F00468.txt on ext2 at byte 23068672 written done with bytes that are not its own"}},
      {"seed-146-disk-2-ext3-inode-a-removed-tree-file-took-named-in-live-record-slack",
       {"/part0/F00248.txt on ext3 at byte 1048576 written done with bytes that are not its own"}},
      // Ext2/3 by debugfs, every time the same second: files grown in turns are rewritten whole
      // at each growth. A grown file's last version put its last block, partly filled, in a block
      // a deleted small file had freed (the first of its two, or its one block, the grown file's
      // bytes ending before the small file's end), then was deleted, and a newer file took its
      // inode and its pointer block. The block is free and only the small file's intact inode
      // names it; its tail past the small file's end is zero either way. A live grown file
      // skipping the block says it was in use then, which the small file itself would explain
      // had it been deleted after: nothing orders that deletion against the writes.
      {"seed-178-disk-11-ext3-first-block-a-removed-grown-file-ended-in",
       {"/part0/F00616.txt on ext3 at byte 7340032 written done with bytes that are not its own"}},
      {"seed-184-disk-4-ext2-block-a-removed-grown-file-ended-short-of-the-end",
       {"/part0/F00680.txt on ext2 at byte 9437184 written done with bytes that are not its own"}},
      // The removed-tree inode case above, on ext2: the small file was its folder's last, so its
      // record lies in the slack of the live record before it, and neither a later record nor a
      // later live file of the folder bounds when its inode was taken. The inode holds the tree
      // file's size and block, free in the bitmap and named by no other inode; no record of the
      // tree is left.
      {"seed-181-disk-18-ext2-inode-a-removed-tree-file-took-named-in-live-record-slack",
       {"/part0/F00210.txt on ext2 at byte 1048576 written done with bytes that are not its own"}},
      {"seed-188-disk-1-ext2-inode-a-removed-tree-file-took-named-in-live-record-slack",
       {"/part1/F00338.txt on ext2 at byte 52428800 written done with bytes that are not its own"}},
      // As on seed 178 disk 11 and seed 184 disk 4: the deleted small file's two blocks are free
      // and no other inode names them, yet they hold binary bytes of a file written after it; the
      // removed interleaved file whose pointer block a later file wrote over may have held them.
      // Nothing left on the disk dates that write against the small file's deletion.
      {"seed-194-disk-11-exfat-older-layout-folder-in-a-free-cluster",
       {"/part0/F00436.txt on ext3 at byte 1048576 written done with bytes that are not its own"}},
      // The removed-tree inode case above, nine files at once: their records are the folder's
      // last, in the slack of its last block's wiped first record, so neither a later folder block
      // nor a later live record bounds when their inodes were taken (the records in the block
      // before, whose inodes the tree took too, are declined: the tree's blocks lie past the
      // folder's next block). Each inode holds a tree file's size and blocks, free in the bitmap
      // and named by no other inode; the tree's records naming them are gone, bar one whose inode
      // number was wiped as the first record of its block.
      {"seed-195-disk-12-ext2-inodes-removed-tree-files-took-named-in-last-folder-block",
       {"/part0/中文文件名 0230.txt on ext2 at byte 24117248 "
        "written done with bytes that are not its own",
        "/part0/中文文件名 0232.txt on ext2 at byte 24117248 "
        "written done with bytes that are not its own",
        "/part0/中文文件名 0234.txt on ext2 at byte 24117248 "
        "written done with bytes that are not its own",
        "/part0/中文文件名 0236.txt on ext2 at byte 24117248 "
        "written done with bytes that are not its own",
        "/part0/中文文件名 0238.txt on ext2 at byte 24117248 "
        "written done with bytes that are not its own",
        "/part0/中文文件名 0240.txt on ext2 at byte 24117248 "
        "written done with bytes that are not its own",
        "/part0/中文文件名 0242.txt on ext2 at byte 24117248 "
        "written done with bytes that are not its own",
        "/part0/中文文件名 0244.txt on ext2 at byte 24117248 "
        "written done with bytes that are not its own",
        "/part0/中文文件名 0246.txt on ext2 at byte 24117248 "
        "written done with bytes that are not its own"}},
      // No partition table: an older NTFS begins in the exFAT's free clusters and reaches past its
      // end, so it is taken for the next partition after an exFAT formatted larger than its own,
      // and cuts it; the FAT32 it then straddles is offered beside it, after every other volume,
      // and the four tree places are gone. The exFAT's claim ending right where the FAT32's boot
      // sector lies speaks against that reading, but a volume formatted larger than a shrunk
      // partition ends where the old next partition began as well.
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
