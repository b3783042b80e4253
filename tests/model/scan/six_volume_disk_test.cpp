// A GPT disk of six volumes made by the real tools (NTFS, FAT32, FAT16, exFAT, ext2, ext3), both
// of its GPT headers wiped, scanned whole: the four-tree limit keeps the best-evidenced volumes,
// and an ext2/3 volume's backup superblocks count as evidence as the other file systems' own
// copies and folders do.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/fixtures/Kit.h"
#include "tests/model/scan/WholeDiskScanSupport.h"

namespace nvk::test {
namespace {

using wholedisk::PartitionRow;
using wholedisk::WholeDiskScan;

struct SixVolumes {
  KitImage disk, ntfs, fat32, fat16, exfat, ext2, ext3;
  // Starts in 512-byte sectors.
  static constexpr uint64_t kNtfs = 2048, kFat32 = 18432, kFat16 = 92160, kExfat = 108544,
                            kExt2 = 124928, kExt3 = 190464;
};

// A folder of files and a few more in the root.
Content Files(uint32_t seed) {
  Content c;
  c.Dir("/docs");
  for (int i = 0; i < 8; ++i)
    c.File("/docs/f" + std::to_string(i) + ".bin", SeededBytes(seed + i, 700 + 1900 * i));
  for (int i = 0; i < 3; ++i)
    c.File("/r" + std::to_string(i) + ".txt", TextBytes(seed + 50 + i, 1500));
  return c;
}

// Each volume as mkfs made it in its partition; the ext volumes are four block groups of 1 KiB
// blocks, with superblock copies in groups 1 and 3.
SixVolumes SixVolumeDisk() {
  SixVolumes d;
  d.ntfs = MakeNtfs({.sizeBytes = 8 * kMiB}, Files(1000));
  d.fat32 = MakeFat({.fatBits = 32, .sizeBytes = 36 * kMiB, .sectorsPerCluster = 1}, Files(2000));
  d.fat16 = MakeFat({.fatBits = 16, .sizeBytes = 8 * kMiB, .sectorsPerCluster = 1}, Files(3000));
  d.exfat = MakeExfat({.sizeBytes = 8 * kMiB}, Files(4000));
  d.ext2 = MakeExt({.version = 2, .sizeBytes = 32 * kMiB}, Files(5000));
  d.ext3 = MakeExt({.version = 3, .sizeBytes = 32 * kMiB}, Files(6000));
  auto line = [](uint64_t start, const KitImage& v, const char* type) {
    return "start=" + std::to_string(start) + ", size=" + std::to_string(v.size / 512) +
           ", type=" + type + "\n";
  };
  const char* basic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  const char* linux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
  const KitImage intact = MakeDisk(
      {.sizeBytes = 128 * kMiB,
       .sfdiskScript =
           "label: gpt\n" + line(SixVolumes::kNtfs, d.ntfs, basic) +
           line(SixVolumes::kFat32, d.fat32, basic) + line(SixVolumes::kFat16, d.fat16, basic) +
           line(SixVolumes::kExfat, d.exfat, basic) + line(SixVolumes::kExt2, d.ext2, linux) +
           line(SixVolumes::kExt3, d.ext3, linux),
       .volumes = {{SixVolumes::kNtfs, d.ntfs.path},
                   {SixVolumes::kFat32, d.fat32.path},
                   {SixVolumes::kFat16, d.fat16.path},
                   {SixVolumes::kExfat, d.exfat.path},
                   {SixVolumes::kExt2, d.ext2.path},
                   {SixVolumes::kExt3, d.ext3.path}}});
  d.disk = CachedImage("both gpt headers wiped: " + intact.path,
                       [&](const std::string& out, Manifest& m) {
                         WritableCopy(intact, out);
                         PatchFile(out, 512, std::string(512, '\0'));
                         PatchFile(out, intact.size - 512, std::string(512, '\0'));
                         m = intact.manifest;
                       });
  return d;
}

TEST(SixVolumeDisk, ExtVolumesEarnTheirTreePlaceByTheirBackupSuperblocks) {
  const SixVolumes d = SixVolumeDisk();
  WholeDiskScan scan(d.disk.path);
  ASSERT_EQ(scan.rc, 0u);
  // The four-tree limit holds.
  EXPECT_EQ(scan.recording.built.size(), 4u) << scan.Report();
  for (const auto& [start, volume, type] : {std::tuple{SixVolumes::kExt2, &d.ext2, kFsEXT2},
                                            std::tuple{SixVolumes::kExt3, &d.ext3, kFsEXT3}}) {
    SCOPED_TRACE(start);
    // The copies in groups 1 and 3 each confirm their volume.
    const PartitionRow* row = nullptr;
    for (const auto& [p, r] : scan.recording.rows)
      if (r.start == start && r.type == type) row = &r;
    ASSERT_NE(row, nullptr) << scan.Report();
    EXPECT_EQ(row->confirmations, 2u);
    // With them it outranks volumes that show fewer of their own structures, and its files come
    // back whole.
    ASSERT_NE(scan.BuiltAt(start), nullptr) << scan.Report();
    CFileNode* root = scan.RootWithin(type, start, start + 65536);
    ASSERT_NE(root, nullptr) << scan.Report();
    const wholedisk::TreeCheck check =
        wholedisk::RecoverAndCompare(scan.device, root, volume->manifest);
    EXPECT_TRUE(check.faults.empty()) << check.faults.front();
    EXPECT_EQ(check.liveExact, 11u);
  }
}

}  // namespace
}  // namespace nvk::test
