// The complete scan of whole disks made by the real tools, with every searcher: each real volume
// is offered at its true start and size and no invented one, whatever the table's state, and
// every file a built tree reports recovered holds the bytes that were written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/OverlayDevice.h"
#include "tests/model/scan/AlikeNtfsDisks.h"
#include "tests/model/scan/WholeDiskScanSupport.h"

namespace nvk::test {
namespace {

using wholedisk::PartitionRow;
using wholedisk::RecoverAndCompare;
using wholedisk::TreeCheck;
using wholedisk::WholeDiskScan;

constexpr uint32_t kTypeNtfs = kFsNTFS;

size_t LiveFiles(const Manifest& m) {
  size_t n = 0;
  for (const ManifestEntry* e : m.Live()) n += e->directory ? 0 : 1;
  return n;
}

using namespace alike;

class AlikeNtfsDisks : public ::testing::TestWithParam<AlikeCase> {};

TEST_P(AlikeNtfsDisks, EveryVolumeIsOfferedAtItsPlaceAndNoOther) {
  const AlikeCase& c = GetParam();
  std::vector<KitImage> volumes;
  for (size_t k = 0; k < c.volumes; ++k) volumes.push_back(AlikeVolume(k));
  const KitImage disk = AlikeDisk(c, volumes);
  WholeDiskScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.Report());
  ASSERT_EQ(scan.recording.built.size(), c.volumes);
  for (size_t k = 0; k < c.volumes; ++k) {
    SCOPED_TRACE("volume " + std::to_string(k));
    const PartitionRow* row = nullptr;
    for (const PartitionRow& r : scan.recording.built)
      if (r.start == VolumeStart(k)) row = &r;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->type, kTypeNtfs);
    // mkntfs leaves the partition's last sector to the boot sector's copy; whole clusters.
    EXPECT_EQ(row->sectors, (kVolumeSectors - 1) / 8 * 8);
    CFileNode* root = scan.RootOf(VolumeStart(k));
    ASSERT_NE(root, nullptr);
    const TreeCheck check = RecoverAndCompare(scan.device, root, volumes[k].manifest);
    for (const std::string& f : check.faults) ADD_FAILURE() << f;
    EXPECT_EQ(check.liveExact, LiveFiles(volumes[k].manifest)) << "live files recovered byte-exact";
  }
}

// Damaged copies of the four-volume disk with its table zeroed: bytes changed at random in the
// volumes' metadata (boot sectors, the $MFT's first records, index records of the large folder).
// The scan must end, and no tree may hold a file larger than the device.
TEST(AlikeNtfsDamage, ByteFlippedCopiesNeitherCrashNorListImpossibleFiles) {
  std::vector<KitImage> volumes;
  for (size_t k = 0; k < 4; ++k) volumes.push_back(AlikeVolume(k));
  const KitImage disk = AlikeDisk({4, false, true}, volumes);
  CDiskDevice base(disk.path, 512);
  ASSERT_TRUE(base.IsOpen());
  for (uint64_t seed = 1; seed <= FuzzCases(3); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    OverlayDevice damaged(&base);
    ByteFlipper flip(seed);
    for (size_t k = 0; k < 4; ++k) {
      const int64_t start = static_cast<int64_t>(VolumeStart(k));
      // Boot sector, then 64 sectors of the $MFT (mkntfs puts it at cluster 4 of these volumes
      // at the earliest), then sectors picked anywhere in the volume.
      flip.Flip(damaged.Sector(start), 4);
      for (int64_t s = 0; s < 64; s += 1 + static_cast<int64_t>(flip.Below(4))) {
        std::vector<uint8_t>& bytes = damaged.Sector(start + 32 + s);
        flip.Flip(bytes, 3);
        flip.PlantEdgeValue(bytes);
      }
      for (int i = 0; i < 40; ++i) {
        std::vector<uint8_t>& bytes = damaged.Sector(start + static_cast<int64_t>(flip.Below(kVolumeSectors)));
        flip.Flip(bytes, 6);
        flip.PlantEdgeValue(bytes);
      }
    }
    WholeDiskScan scan(&damaged);
    ASSERT_EQ(scan.rc, 0u);
    for (CFileNode* root : scan.tree.roots) {
      const TreeCheck check = RecoverAndCompare(scan.device, root, Manifest{});
      for (const std::string& f : check.faults) ADD_FAILURE() << f;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, AlikeNtfsDisks,
                         ::testing::Values(AlikeCase{2, false, false}, AlikeCase{2, false, true},
                                           AlikeCase{3, true, false}, AlikeCase{3, true, true},
                                           AlikeCase{4, false, false}, AlikeCase{4, false, true},
                                           AlikeCase{4, true, false}, AlikeCase{4, true, true}),
                         [](const auto& info) { return CaseName(info.param); });

// ---- a volume formatted larger than its partition, then an intact NTFS volume ----

Content SmallMixedContent(uint32_t seed) {
  Content c;
  char name[96];
  for (int i = 0; i < 30; ++i) {
    std::snprintf(name, sizeof name, "/music/track %02d.bin", i);
    c.File(name, SeededBytes(seed + static_cast<uint32_t>(i), 15000 + 900 * i));
  }
  c.File("/notes.txt", TextBytes(seed + 100, 7000));
  c.Delete("/music/track 03.bin").Delete("/music/track 07.bin");
  return c;
}

TEST(ClaimsPastThePartition, AnExfatVolumeLargerThanItsPartitionEndsWhereTheNextVolumeBegins) {
  // mkfs.exfat on a 64 MiB device, the volume then put into a 32 MiB partition: its boot sector
  // claims the NTFS volume that follows.
  const KitImage big = MakeExfat({.sizeBytes = 64 * kMiB, .label = "CLAIMS"}, SmallMixedContent(300));
  const KitImage cut = CachedImage("exfat cut to 32 MiB: " + big.path, [&](const std::string& out, Manifest& m) {
    WritableCopy(big, out);
    std::filesystem::resize_file(out, 32 * kMiB);
    m = big.manifest;
  });
  constexpr uint64_t kExStart = 2048, kNtfsStart = kExStart + 65536;
  NtfsOptions o;
  o.sizeBytes = kVolumeSectors * 512;
  o.clusterSize = 4096;
  o.label = "AFTER";
  o.extraArgs = {"-p", std::to_string(kNtfsStart), "-H", "255", "-S", "63"};
  const KitImage ntfs = MakeNtfs(o, AlikeContent(1));
  DiskOptions d;
  d.sizeBytes = (kNtfsStart + kVolumeSectors + 2048) * 512;
  d.sfdiskScript = "label: dos\nstart=2048, size=65536, type=7\nstart=" + std::to_string(kNtfsStart) +
                   ", size=" + std::to_string(kVolumeSectors) + ", type=7\n";
  d.volumes = {{kExStart, cut.path}, {kNtfsStart, ntfs.path}};
  const KitImage disk = MakeDisk(d);

  WholeDiskScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.Report());
  ASSERT_EQ(scan.recording.built.size(), 2u);
  const PartitionRow* ex = scan.BuiltAt(kExStart);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->sectors, kNtfsStart - kExStart);
  const PartitionRow* nt = scan.BuiltAt(kNtfsStart);
  ASSERT_NE(nt, nullptr);
  EXPECT_EQ(nt->type, kTypeNtfs);
  EXPECT_EQ(nt->sectors, (kVolumeSectors - 1) / 8 * 8);

  CFileNode* ntfsRoot = scan.RootOf(kNtfsStart);
  ASSERT_NE(ntfsRoot, nullptr);
  const TreeCheck n = RecoverAndCompare(scan.device, ntfsRoot, ntfs.manifest);
  for (const std::string& f : n.faults) ADD_FAILURE() << f;
  EXPECT_EQ(n.liveExact, LiveFiles(ntfs.manifest));
  CFileNode* exRoot = scan.RootWithin(ex->type, kExStart, kNtfsStart);
  ASSERT_NE(exRoot, nullptr);
  const TreeCheck e = RecoverAndCompare(scan.device, exRoot, cut.manifest);
  for (const std::string& f : e.faults) ADD_FAILURE() << f;
  EXPECT_EQ(e.liveExact, LiveFiles(cut.manifest));
}

// ---- a FAT32 volume whose reserved sectors are wiped, then an intact ext2 volume ----

TEST(FoldersAgainstSuperblocks, AFatVolumeRebuiltFromFoldersNeverTakesTheExt2VolumeAfterIt) {
  Content fatContent = SmallMixedContent(700);
  fatContent.File("/archive/year 2019/summary of the year.txt", TextBytes(790, 12000));
  const KitImage fat = MakeFat({.fatBits = 32, .sizeBytes = 40 * kMiB, .sectorsPerCluster = 1, .label = "WIPED"},
                               fatContent);
  const KitImage wiped = CachedImage("fat32 reserved sectors wiped: " + fat.path, [&](const std::string& out, Manifest& m) {
    WritableCopy(fat, out);
    PatchFile(out, 0, std::string(32 * 512, '\0'));
    m = fat.manifest;
  });
  Content extContent;
  char name[96];
  for (int i = 0; i < 200; ++i) {
    std::snprintf(name, sizeof name, "/home/user/file %03d.dat", i);
    extContent.File(name, SeededBytes(static_cast<uint32_t>(7000 + i), 2000 + 37 * i));
  }
  const KitImage ext = MakeExt({.version = 2, .sizeBytes = 16 * kMiB, .blockSize = 4096, .label = "AFTER"}, extContent);
  constexpr uint64_t kFatStart = 2048, kExtStart = kFatStart + 40 * kMiB / 512;
  constexpr uint64_t kExtSectors = 16 * kMiB / 512;
  DiskOptions d;
  d.sizeBytes = (kExtStart + kExtSectors + 2048) * 512;
  d.sfdiskScript = "label: dos\nstart=2048, size=" + std::to_string(kExtStart - kFatStart) + ", type=c\nstart=" +
                   std::to_string(kExtStart) + ", size=" + std::to_string(kExtSectors) + ", type=83\n";
  d.volumes = {{kFatStart, wiped.path}, {kExtStart, ext.path}};
  const KitImage disk = MakeDisk(d);

  WholeDiskScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.Report());
  const PartitionRow* e = scan.BuiltAt(kExtStart);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, kFsEXT2);
  EXPECT_EQ(e->sectors, kExtSectors);
  // Whatever is made of the FAT volume ends before the ext2 volume.
  for (const PartitionRow& r : scan.recording.built) {
    if (&r == e) continue;
    EXPECT_LE(r.start + r.sectors, kExtStart) << r.Text();
  }
  CFileNode* root = scan.RootWithin(kFsEXT2, kExtStart, kExtStart + kExtSectors);
  ASSERT_NE(root, nullptr);
  const TreeCheck check = RecoverAndCompare(scan.device, root, ext.manifest);
  for (const std::string& f : check.faults) ADD_FAILURE() << f;
  EXPECT_EQ(check.liveExact, LiveFiles(ext.manifest));
}

}  // namespace
}  // namespace nvk::test
