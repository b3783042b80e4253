// The complete scan of whole disks made by the real tools, with every searcher: each real volume
// is offered at its true start and size and no invented one, whatever the table's state, and
// every file a built tree reports recovered holds the bytes that were written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Log.h"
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

// Changes bytes of one sector of the damaged copy and plants an edge value in it.
void DamageSector(OverlayDevice& damaged, ByteFlipper& flip, int64_t sector, size_t bytes) {
  std::vector<uint8_t>& data = damaged.Sector(sector);
  flip.Flip(data, bytes);
  flip.PlantEdgeValue(data);
}

// The complete scan of a damaged copy ends, and no tree it builds holds a file larger than the
// device.
void ExpectScanEndsWithinTheDevice(IStorageDevice* damaged) {
  WholeDiskScan scan(damaged);
  ASSERT_EQ(scan.rc, 0u);
  for (CFileNode* root : scan.tree.roots) {
    const TreeCheck check = RecoverAndCompare(scan.device, root, Manifest{});
    for (const std::string& f : check.faults) ADD_FAILURE() << f;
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
      for (int64_t s = 0; s < 64; s += 1 + static_cast<int64_t>(flip.Below(4)))
        DamageSector(damaged, flip, start + 32 + s, 3);
      for (int i = 0; i < 40; ++i) {
        DamageSector(damaged, flip, start + static_cast<int64_t>(flip.Below(kVolumeSectors)), 6);
      }
    }
    ExpectScanEndsWithinTheDevice(&damaged);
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

constexpr uint64_t kExStart = 2048, kNtfsStart = kExStart + 65536;

struct ExfatThenNtfs {
  KitImage cut, ntfs, disk;
};

// mkfs.exfat on a 64 MiB device, the volume then put into a 32 MiB partition: its boot sector
// claims the NTFS volume that follows.
ExfatThenNtfs MakeExfatThenNtfs() {
  ExfatThenNtfs out;
  const KitImage big = MakeExfat({.sizeBytes = 64 * kMiB, .label = "CLAIMS"}, SmallMixedContent(300));
  out.cut =
      CachedImage("exfat cut to 32 MiB: " + big.path, [&](const std::string& path, Manifest& m) {
        WritableCopy(big, path);
        std::filesystem::resize_file(path, 32 * kMiB);
        m = big.manifest;
      });
  NtfsOptions o;
  o.sizeBytes = kVolumeSectors * 512;
  o.clusterSize = 4096;
  o.label = "AFTER";
  o.extraArgs = {"-p", std::to_string(kNtfsStart), "-H", "255", "-S", "63"};
  out.ntfs = MakeNtfs(o, AlikeContent(1));
  DiskOptions d;
  d.sizeBytes = (kNtfsStart + kVolumeSectors + 2048) * 512;
  d.sfdiskScript = "label: dos\nstart=2048, size=65536, type=7\nstart=" + std::to_string(kNtfsStart) +
                   ", size=" + std::to_string(kVolumeSectors) + ", type=7\n";
  d.volumes = {{kExStart, out.cut.path}, {kNtfsStart, out.ntfs.path}};
  out.disk = MakeDisk(d);
  return out;
}

TEST(ClaimsPastThePartition, AnExfatVolumeLargerThanItsPartitionEndsWhereTheNextVolumeBegins) {
  const ExfatThenNtfs made = MakeExfatThenNtfs();
  WholeDiskScan scan(made.disk.path);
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
  const TreeCheck n = RecoverAndCompare(scan.device, ntfsRoot, made.ntfs.manifest);
  for (const std::string& f : n.faults) ADD_FAILURE() << f;
  EXPECT_EQ(n.liveExact, LiveFiles(made.ntfs.manifest));
  CFileNode* exRoot = scan.RootWithin(ex->type, kExStart, kNtfsStart);
  ASSERT_NE(exRoot, nullptr);
  const TreeCheck e = RecoverAndCompare(scan.device, exRoot, made.cut.manifest);
  for (const std::string& f : e.faults) ADD_FAILURE() << f;
  EXPECT_EQ(e.liveExact, LiveFiles(made.cut.manifest));
}

// The program log says where a claim was ended and by which volume, and keeps the routine steps
// of the tree building out of its errors.
TEST(ClaimsPastThePartition, TheLogNamesEveryCutAndNoRoutineStepAsAnError) {
  const ExfatThenNtfs made = MakeExfatThenNtfs();
  TempDir dir;
  const std::string logPath = dir / "scan.log";
  nvk::log::SetLogFilePath(logPath.c_str());
  {
    WholeDiskScan scan(made.disk.path);
    ASSERT_EQ(scan.rc, 0u);
  }
  nvk::log::SetLogFilePath("");
  std::ifstream in(logPath);
  std::string line, cut;
  size_t routine = 0;
  while (std::getline(in, line)) {
    if (line.find("partition evaluation: the exfat partition at 2048") != std::string::npos)
      cut = line;
    for (const char* step :
         {"computer file count", "remove file sytem node", "create new file system tree",
          "build raw file node", "show file system node", "notify UI"}) {
      if (line.find(step) == std::string::npos) continue;
      ++routine;
      EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
    }
  }
  EXPECT_GT(routine, 0u);
  EXPECT_NE(cut.find(" INFO "), std::string::npos) << cut;
  EXPECT_NE(cut.find("ended at " + std::to_string(kNtfsStart) + " by the ntfs partition at " +
                     std::to_string(kNtfsStart)),
            std::string::npos)
      << cut;
}

// ---- a FAT32 volume whose reserved sectors are wiped, then an intact ext2 volume ----

constexpr uint64_t kFatStart = 2048, kFatSectors = 40 * kMiB / 512;
constexpr uint64_t kExtStart = kFatStart + kFatSectors, kExtSectors = 16 * kMiB / 512;

// The files of both FAT volumes' fixtures that are written first, one after the other.
Content FatVolumeBaseContent() {
  Content c;
  char name[96];
  for (int i = 0; i < 30; ++i) {
    std::snprintf(name, sizeof name, "/music/track %02d.bin", i);
    c.File(name, SeededBytes(700 + static_cast<uint32_t>(i), 15000 + 900 * i));
  }
  c.File("/notes.txt", TextBytes(800, 7000));
  c.File("/archive/year 2019/summary of the year.txt", TextBytes(790, 12000));
  return c;
}

// Files written in turns, every other one deleted and the holes refilled by larger files (mtools
// takes the first free clusters): the refills' chains run through several holes, so only the FAT
// says where their bytes lie. The deleted ones whose holes were refilled are overwritten.
Content FragmentedFatContent() {
  Content c = FatVolumeBaseContent();
  char name[96];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(name, sizeof name, "/mixed/first %02d.bin", i);
    c.File(name, SeededBytes(820 + static_cast<uint32_t>(i), 3 * 512 - 100));
    std::snprintf(name, sizeof name, "/mixed/kept %02d.bin", i);
    c.File(name, SeededBytes(860 + static_cast<uint32_t>(i), 2 * 512 - 7));
  }
  for (int i = 0; i < 16; i += 2) {
    std::snprintf(name, sizeof name, "/mixed/first %02d.bin", i);
    c.Kind(name, "overwritten").Delete(name);
  }
  for (int j = 0; j < 6; ++j) {
    std::snprintf(name, sizeof name, "/mixed/refill %d.bin", j);
    c.File(name, SeededBytes(900 + static_cast<uint32_t>(j), 7 * 512 - 33))
        .Kind(name, "fragmented");
  }
  c.Delete("/music/track 03.bin").Delete("/music/track 07.bin");
  return c;
}

// The FAT32 volume's reserved sectors wiped, and with wipeFats its two FATs too.
KitImage WipedFat(const Content& content, bool wipeFats) {
  const KitImage fat = MakeFat(
      {.fatBits = 32, .sizeBytes = kFatSectors * 512, .sectorsPerCluster = 1, .label = "WIPED"},
      content);
  const std::string what =
      wipeFats ? "fat32 reserved sectors and FATs wiped: " : "fat32 reserved sectors wiped: ";
  return CachedImage(what + fat.path, [&](const std::string& out, Manifest& m) {
    WritableCopy(fat, out);
    uint64_t wiped = 32;
    if (wipeFats) {
      const std::string boot = ReadFileBytes(fat.path, 0, 512);
      auto le = [&](size_t at, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(boot[at + i])} << (8 * i);
        return v;
      };
      wiped = le(14, 2) + le(16, 1) * le(36, 4);
    }
    PatchFile(out, 0, std::string(wiped * 512, '\0'));
    m = fat.manifest;
  });
}

struct FatThenExt {
  KitImage fat, ext, disk;
};

// The intact ext2 volume of 200 files, two of them deleted, that follows a FAT volume: made, and
// added to the disk's table and volumes at kExtStart.
void AddExtAfter(DiskOptions& d, KitImage& ext) {
  Content extContent;
  char name[96];
  for (int i = 0; i < 200; ++i) {
    std::snprintf(name, sizeof name, "/home/user/file %03d.dat", i);
    extContent.File(name, SeededBytes(static_cast<uint32_t>(7000 + i), 2000 + 37 * i));
  }
  extContent.Delete("/home/user/file 010.dat").Delete("/home/user/file 111.dat");
  ext = MakeExt({.version = 2, .sizeBytes = kExtSectors * 512, .blockSize = 4096, .label = "AFTER"},
                extContent);
  d.sfdiskScript += "start=" + std::to_string(kExtStart) + ", size=" + std::to_string(kExtSectors) +
                    ", type=83\n";
  d.volumes.push_back({kExtStart, ext.path});
}

// The wiped FAT32 volume in the first partition; withExt puts an intact ext2 volume right after
// it, else the rest of the disk holds nothing.
FatThenExt MakeFatThenExt(const Content& fatContent, bool wipeFats, bool withExt) {
  FatThenExt out;
  out.fat = WipedFat(fatContent, wipeFats);
  DiskOptions d;
  d.sizeBytes = (kExtStart + kExtSectors + 2048) * 512;
  d.sfdiskScript = "label: dos\nstart=2048, size=" + std::to_string(kFatSectors) + ", type=c\n";
  d.volumes = {{kFatStart, out.fat.path}};
  if (withExt) AddExtAfter(d, out.ext);
  out.disk = MakeDisk(d);
  return out;
}

TEST(FoldersAgainstSuperblocks,
     AFatVolumeRebuiltFromFoldersFindsItsFatsAndLeavesTheExt2VolumeAfterIt) {
  const FatThenExt made = MakeFatThenExt(FragmentedFatContent(), false, true);
  WholeDiskScan scan(made.disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.Report());
  const PartitionRow* e = scan.BuiltAt(kExtStart);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, kFsEXT2);
  EXPECT_EQ(e->sectors, kExtSectors);
  CFileNode* root = scan.RootWithin(kFsEXT2, kExtStart, kExtStart + kExtSectors);
  ASSERT_NE(root, nullptr);
  const TreeCheck check = RecoverAndCompare(scan.device, root, made.ext.manifest);
  for (const std::string& f : check.faults) ADD_FAILURE() << f;
  EXPECT_EQ(check.liveExact, LiveFiles(made.ext.manifest));

  // The FAT copies found where the folders put the data area give the geometry; the partition
  // entry gives the start the wiped boot sector held, and the size.
  ASSERT_EQ(scan.recording.built.size(), 2u);
  const PartitionRow* f = scan.BuiltAt(kFatStart);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, static_cast<uint32_t>(kFsFAT32));
  EXPECT_EQ(f->sectors, kFatSectors);
  CFileNode* fatRoot = scan.RootWithin(kFsFAT32, kFatStart, kExtStart);
  ASSERT_NE(fatRoot, nullptr);
  const TreeCheck fc = RecoverAndCompare(scan.device, fatRoot, made.fat.manifest);
  for (const std::string& fault : fc.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(fc.liveExact, LiveFiles(made.fat.manifest))
      << "live files (fragmented ones too) recovered byte-exact";
  // Live files keep their live state, deleted ones their deleted state, each in its folder.
  const std::map<std::string, CFileNode*> paths = wholedisk::NodesByPath(fatRoot);
  for (const ManifestEntry& m : made.fat.manifest.entries) {
    if (m.directory || m.Is("overwritten")) continue;
    auto it = paths.find(m.path);
    if (it == paths.end()) {
      ADD_FAILURE() << m.path << " not listed";
      continue;
    }
    EXPECT_EQ((it->second->GetProperties()->GetState() & kStateDeleted) != 0, m.deleted) << m.path;
  }
}

// mkfs.fat on 48 MiB, the volume then put into a 40 MiB partition: its boot sector claims the
// first 8 MiB of the ext2 volume that follows, whose own superblock says where that begins. Both
// are offered, the FAT32 volume ending where the ext2 volume begins, and every live file of both
// comes back byte-exact.
TEST(ClaimsPastThePartition, AFat32VolumeLargerThanItsPartitionEndsWhereTheExt2VolumeBegins) {
  const KitImage big = MakeFat({.fatBits = 32,
                                .sizeBytes = kFatSectors * 512 + 8 * kMiB,
                                .sectorsPerCluster = 1,
                                .label = "CLAIMS"},
                               FragmentedFatContent());
  const KitImage fat =
      CachedImage("fat32 cut to 40 MiB: " + big.path, [&](const std::string& path, Manifest& m) {
        WritableCopy(big, path);
        std::filesystem::resize_file(path, kFatSectors * 512);
        m = big.manifest;
      });
  DiskOptions d;
  d.sizeBytes = (kExtStart + kExtSectors + 2048) * 512;
  d.sfdiskScript = "label: dos\nstart=2048, size=" + std::to_string(kFatSectors) + ", type=c\n";
  d.volumes = {{kFatStart, fat.path}};
  KitImage ext;
  AddExtAfter(d, ext);
  const KitImage disk = MakeDisk(d);

  WholeDiskScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.Report());
  ASSERT_EQ(scan.recording.built.size(), 2u);
  const PartitionRow* f = scan.BuiltAt(kFatStart);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, static_cast<uint32_t>(kFsFAT32));
  EXPECT_EQ(f->sectors, kExtStart - kFatStart);
  const PartitionRow* e = scan.BuiltAt(kExtStart);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, kFsEXT2);
  EXPECT_EQ(e->sectors, kExtSectors);

  CFileNode* extRoot = scan.RootWithin(kFsEXT2, kExtStart, kExtStart + kExtSectors);
  ASSERT_NE(extRoot, nullptr);
  const TreeCheck ec = RecoverAndCompare(scan.device, extRoot, ext.manifest);
  for (const std::string& fault : ec.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(ec.liveExact, LiveFiles(ext.manifest));
  CFileNode* fatRoot = scan.RootWithin(kFsFAT32, kFatStart, kExtStart);
  ASSERT_NE(fatRoot, nullptr);
  const TreeCheck fc = RecoverAndCompare(scan.device, fatRoot, fat.manifest);
  for (const std::string& fault : fc.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(fc.liveExact, LiveFiles(fat.manifest)) << "live files (fragmented ones too) recovered byte-exact";
}

// mke2fs on 10 MiB with 1 KiB blocks, the volume then put into an 8 MiB partition and a FAT12
// formatted in the next one: the FAT12 lies over the ext2's second group, its superblock copy
// there included. The ext2 is still its partition's volume, offered on its own superblock and
// ended where the FAT12 begins; its files (all in its first group) come back byte-exact, and the
// FAT12 keeps its own.
TEST(ClaimsPastThePartition, AnExt2VolumeLargerThanItsPartitionUnderTheNextFat12IsOffered) {
  constexpr uint64_t kExt2Start = 2048, kExt2PartSectors = 8 * kMiB / 512;
  constexpr uint64_t kFat12Start = kExt2Start + kExt2PartSectors, kFat12Sectors = 7 * kMiB / 512;
  Content extContent;
  char name[96];
  for (int i = 0; i < 24; ++i) {
    std::snprintf(name, sizeof name, "/docs/part %d/file %02d.dat", i % 3, i);
    extContent.File(name, SeededBytes(static_cast<uint32_t>(8600 + i), 1500 + 311 * i));
  }
  extContent.Delete("/docs/part 1/file 04.dat").Delete("/docs/part 2/file 08.dat");
  const KitImage ext = MakeExt(
      {.version = 2, .sizeBytes = 10 * kMiB, .blockSize = 1024, .label = "LARGER"}, extContent);
  Content fatContent;
  for (int i = 0; i < 6; ++i) {
    std::snprintf(name, sizeof name, "/next/file %d.bin", i);
    fatContent.File(name, SeededBytes(static_cast<uint32_t>(8700 + i), 9000 + 700 * i));
  }
  const KitImage fat =
      MakeFat({.fatBits = 12, .sizeBytes = kFat12Sectors * 512, .label = "NEXT"}, fatContent);
  DiskOptions d;
  d.sizeBytes = (kFat12Start + kFat12Sectors + 2048) * 512;
  d.sfdiskScript = "label: dos\nstart=" + std::to_string(kExt2Start) +
                   ", size=" + std::to_string(kExt2PartSectors) +
                   ", type=83\nstart=" + std::to_string(kFat12Start) +
                   ", size=" + std::to_string(kFat12Sectors) + ", type=1\n";
  d.volumes = {{kExt2Start, ext.path}, {kFat12Start, fat.path}};
  const KitImage disk = MakeDisk(d);
  // The ext2's copy in group 1 (block 8193) lies in the FAT12's first sectors, no longer a copy.
  const std::string group1 = ReadFileBytes(disk.path, kExt2Start * 512 + 8193 * 1024, 1024);
  ASSERT_FALSE(group1[56] == '\x53' && group1[57] == '\xEF');

  WholeDiskScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.Report());
  ASSERT_EQ(scan.recording.built.size(), 2u);
  const PartitionRow* e = scan.BuiltAt(kExt2Start);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, kFsEXT2);
  EXPECT_EQ(e->sectors, kExt2PartSectors);
  const PartitionRow* f = scan.BuiltAt(kFat12Start);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, static_cast<uint32_t>(kFsFAT12));

  CFileNode* extRoot = scan.RootWithin(kFsEXT2, kExt2Start, kFat12Start);
  ASSERT_NE(extRoot, nullptr);
  const TreeCheck ec = RecoverAndCompare(scan.device, extRoot, ext.manifest);
  for (const std::string& fault : ec.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(ec.liveExact, LiveFiles(ext.manifest));
  CFileNode* fatRoot = scan.RootWithin(kFsFAT12, kFat12Start, kFat12Start + kFat12Sectors);
  ASSERT_NE(fatRoot, nullptr);
  const TreeCheck fc = RecoverAndCompare(scan.device, fatRoot, fat.manifest);
  for (const std::string& fault : fc.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(fc.liveExact, LiveFiles(fat.manifest));
}

// Files written one after the other into a few folders, two deleted at the end: each file lies
// in one piece.
Content ContiguousFatContent() {
  Content c = FatVolumeBaseContent();
  char name[96];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(name, sizeof name, "/photos/trip %d/photo.jpg", i);
    c.File(name, SeededBytes(940 + static_cast<uint32_t>(i), 30000 + 4000 * i));
  }
  c.Delete("/music/track 03.bin").Delete("/photos/trip 2/photo.jpg");
  return c;
}

// Without its FATs the volume is known from its folders alone: it ends with the last cluster they
// and their files reach, not at the device's end, also where nothing follows it.
TEST(FoldersAgainstSuperblocks, AFatVolumeWithoutItsFatsEndsWhereItsFilesEnd) {
  const FatThenExt made = MakeFatThenExt(ContiguousFatContent(), true, false);
  WholeDiskScan scan(made.disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.Report());
  ASSERT_EQ(scan.recording.built.size(), 1u);
  const PartitionRow& f = scan.recording.built.front();
  EXPECT_EQ(f.type, static_cast<uint32_t>(kFsFAT32));
  EXPECT_EQ(f.evidence, static_cast<uint32_t>(kExtentGuessed));
  EXPECT_LE(f.start + f.sectors, kFatStart + kFatSectors) << f.Text();
  CFileNode* fatRoot = scan.RootWithin(kFsFAT32, kFatStart, kFatStart + kFatSectors);
  ASSERT_NE(fatRoot, nullptr);
  const TreeCheck fc = RecoverAndCompare(scan.device, fatRoot, made.fat.manifest);
  for (const std::string& fault : fc.faults) ADD_FAILURE() << fault;
  // Every file in a folder comes back whole (the root's own files are found in its cluster, but
  // without the root's place they are listed among the lost folders).
  size_t inFolders = 0;
  for (const ManifestEntry* m : made.fat.manifest.Live())
    inFolders += !m->directory && m->Parent() != "/" ? 1 : 0;
  EXPECT_GE(fc.liveExact, inFolders);
}

// ---- volume images kept as files of the volume that holds them ----

constexpr uint64_t kHolderStart = 2048, kHolderSectors = 96 * kMiB / 512;

enum class Holder { kNtfs, kFat32, kExfat, kExt2 };

struct HeldImageCase {
  const char* name;
  Holder holder;
  bool deleted = false;  // the image deleted after the files after it were written
  bool damagedBitmap = false;  // NTFS: the run list of the holder's $Bitmap damaged
};

// Ends the run list of the $Bitmap's $DATA in record 6 of the NTFS volume at `start` at its first
// byte, so that the volume's allocation map cannot be found.
void DamageBitmapRunList(OverlayDevice& device, uint64_t start) {
  const std::vector<uint8_t> boot = device.Sector(static_cast<int64_t>(start));
  auto le = [](const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
    return v;
  };
  const int64_t record =
      static_cast<int64_t>(start + le(boot, 0x30, 8) * le(boot, 0x0D, 1) + 6 * 2);
  std::vector<uint8_t>& r = device.Sector(record);
  for (size_t at = le(r, 0x14, 2); at + 0x22 < r.size() && le(r, at, 4) != 0xFFFFFFFF;) {
    const size_t length = le(r, at + 4, 4);
    if (le(r, at, 4) == 0x80 && r[at + 8] != 0) {
      const size_t pairs = at + le(r, at + 0x20, 2);
      ASSERT_LT(pairs, 510u);
      r[pairs] = 0;
      return;
    }
    if (length == 0) break;
    at += length;
  }
  ADD_FAILURE() << "no non-resident $DATA in the $Bitmap's record";
}

// The files written before the image, the image itself, and larger files after it, so that the
// holder's files lie on both sides of the image; one file before it deleted.
Content HolderContent(const KitImage& image) {
  Content c;
  char name[96];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(name, sizeof name, "/before/a %02d.bin", i);
    c.File(name, SeededBytes(5100 + static_cast<uint32_t>(i), 40000 + 2000 * i));
  }
  c.File("/backup/card.img", ReadFileBytes(image.path, 0, static_cast<size_t>(std::filesystem::file_size(image.path))));
  for (int i = 0; i < 20; ++i) {
    std::snprintf(name, sizeof name, "/after/z %02d.bin", i);
    c.File(name, SeededBytes(5200 + static_cast<uint32_t>(i), 500000 + 20000 * i));
  }
  c.Delete("/before/a 03.bin");
  return c;
}

Content HolderContent(const KitImage& image, bool deleted) {
  Content c = HolderContent(image);
  if (deleted) c.Delete("/backup/card.img");
  return c;
}

class HeldImages : public ::testing::TestWithParam<HeldImageCase> {};

// A volume image kept as a file (a card's FAT16 on NTFS or exFAT, an ext2 volume on FAT32)
// shows its own boot sector or superblock inside the holder's claim. Kept, it lies in clusters the
// holder's own map marks used; deleted, in free clusters with the holder's files past it: either
// way it ends nothing. The holder is offered whole, the image beside it (a tree place remains),
// and every live file of both comes back byte-exact.
TEST_P(HeldImages, AVolumeImageStoredAsAFileLeavesItsHolderWhole) {
  const HeldImageCase& hc = GetParam();
  Content inner;
  char name[96];
  for (int i = 0; i < 30; ++i) {
    std::snprintf(name, sizeof name, "/DCIM/img %02d.jpg", i);
    inner.File(name, SeededBytes(5000 + static_cast<uint32_t>(i), 30000 + 1000 * i));
  }
  const KitImage image =
      hc.holder != Holder::kFat32
          ? MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "CARD"}, inner)
          : MakeExt({.version = 2, .sizeBytes = 16 * kMiB, .blockSize = 1024, .label = "IMAGE"}, inner);
  KitImage holder;
  uint32_t holderType = 0;
  if (hc.holder == Holder::kNtfs) {
    NtfsOptions o;
    o.sizeBytes = kHolderSectors * 512;
    o.clusterSize = 4096;
    o.label = "HOLDER";
    o.extraArgs = {"-p", std::to_string(kHolderStart), "-H", "255", "-S", "63"};
    holder = MakeNtfs(o, HolderContent(image, hc.deleted));
    holderType = kTypeNtfs;
  } else if (hc.holder == Holder::kExt2) {
    holder = MakeExt(
        {.version = 2, .sizeBytes = kHolderSectors * 512, .blockSize = 4096, .label = "HOLDER"},
        HolderContent(image, hc.deleted));
    holderType = kFsEXT2;
  } else if (hc.holder == Holder::kExfat) {
    holder = MakeExfat({.sizeBytes = kHolderSectors * 512, .label = "HOLDER"},
                       HolderContent(image, hc.deleted));
    holderType = static_cast<uint32_t>(kFsEXFAT);
  } else {
    holder = MakeFat({.fatBits = 32,
                      .sizeBytes = kHolderSectors * 512,
                      .sectorsPerCluster = 1,
                      .label = "HOLDER"},
                     HolderContent(image, hc.deleted));
    holderType = static_cast<uint32_t>(kFsFAT32);
  }
  DiskOptions d;
  d.sizeBytes = (kHolderStart + kHolderSectors + 2048) * 512;
  d.sfdiskScript = "label: dos\nstart=" + std::to_string(kHolderStart) +
                   ", size=" + std::to_string(kHolderSectors) + ", type=" +
                   (hc.holder == Holder::kFat32  ? "c"
                    : hc.holder == Holder::kExt2 ? "83"
                                                 : "7") +
                   "\n";
  d.volumes = {{kHolderStart, holder.path}};
  const KitImage disk = MakeDisk(d);

  CDiskDevice base(disk.path, 512);
  ASSERT_TRUE(base.IsOpen());
  OverlayDevice device(&base);
  if (hc.damagedBitmap) DamageBitmapRunList(device, kHolderStart);
  WholeDiskScan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.Report());
  if (!hc.deleted) {
    ASSERT_EQ(scan.recording.built.size(), hc.damagedBitmap ? 1u : 2u)
        << "the holder, and the image beside it";
  }
  const PartitionRow* h = scan.BuiltAt(kHolderStart);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, holderType);
  EXPECT_GE(h->sectors, kHolderSectors - 64) << "the holder keeps its whole claim";

  CFileNode* root = scan.RootWithin(holderType, kHolderStart, kHolderStart + kHolderSectors);
  ASSERT_NE(root, nullptr);
  const TreeCheck check = RecoverAndCompare(scan.device, root, holder.manifest);
  for (const std::string& f : check.faults) ADD_FAILURE() << f;
  EXPECT_EQ(check.liveExact, LiveFiles(holder.manifest));
  // A kept image is offered beside its holder, and its files come back whole. A deleted one is
  // offered only where the holder's map leaves its whole extent free (a fragmented image lies
  // around other files of the holder), and then no file of it is done with the holder's bytes.
  const uint32_t imageType =
      hc.holder != Holder::kFat32 ? static_cast<uint32_t>(kFsFAT16) : kFsEXT2;
  CFileNode* imageRoot = scan.RootWithin(imageType, kHolderStart, kHolderStart + kHolderSectors);
  if (hc.damagedBitmap) {
    // Whether the holder has written into it cannot be told without the map: not offered.
    EXPECT_EQ(imageRoot, nullptr);
    const bool refused =
        std::any_of(scan.refused.begin(), scan.refused.end(), [](const PartitionRow& r) {
          return r.refusal.find("whose allocation map cannot say") != std::string::npos;
        });
    EXPECT_TRUE(refused);
    return;
  }
  if (!hc.deleted) {
    ASSERT_NE(imageRoot, nullptr);
  }
  if (imageRoot == nullptr) return;
  const TreeCheck ic = RecoverAndCompare(scan.device, imageRoot, image.manifest);
  for (const std::string& f : ic.faults) ADD_FAILURE() << "image: " << f;
  // mke2fs -d leaves the image's zero blocks holes, which later files fill: read as one extent,
  // its files are not whole there.
  if (!hc.deleted && hc.holder != Holder::kExt2) {
    EXPECT_EQ(ic.liveExact, LiveFiles(image.manifest));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldImages,
    ::testing::Values(HeldImageCase{"fat16_card_on_ntfs", Holder::kNtfs},
                      HeldImageCase{"ext2_image_on_fat32", Holder::kFat32},
                      HeldImageCase{"fat16_card_on_exfat", Holder::kExfat},
                      HeldImageCase{"deleted_fat16_card_on_ntfs", Holder::kNtfs, true},
                      HeldImageCase{"deleted_ext2_image_on_fat32", Holder::kFat32, true},
                      HeldImageCase{"deleted_fat16_card_on_exfat", Holder::kExfat, true},
                      HeldImageCase{"fat16_card_on_ntfs_bitmap_runs_damaged", Holder::kNtfs, false,
                                    true},
                      HeldImageCase{"fat16_card_on_ext2", Holder::kExt2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a disk re-partitioned and reformatted over an older layout ----

// The older layout: exFAT, FAT32 and ext3 one after the other, each filled; then one NTFS
// partition over all of them, made by mkntfs -Q (which leaves the older volumes' sectors where
// it does not write), filled through ntfs-3g, and the partition table wiped.
constexpr uint64_t kOldExStart = 2048, kOldExSectors = 44 * kMiB / 512;
constexpr uint64_t kOldFatStart = kOldExStart + kOldExSectors, kOldFatSectors = 40 * kMiB / 512;
constexpr uint64_t kOldExtStart = kOldFatStart + kOldFatSectors, kOldExtSectors = 20 * kMiB / 512;
constexpr uint64_t kNewSectors = kOldExSectors + kOldFatSectors + kOldExtSectors;

Content OldVolumeContent(uint32_t seed) {
  Content c;
  char name[96];
  for (int i = 0; i < 40; ++i) {
    std::snprintf(name, sizeof name, "/old/kept %02d.bin", i);
    c.File(name, SeededBytes(seed + static_cast<uint32_t>(i), 60000 + 3000 * i));
  }
  return c;
}

struct Reformatted {
  KitImage exfat, fat, ext, disk;
  Manifest ntfs;  // the current volume's files
};

Reformatted MakeReformatted() {
  Reformatted out;
  out.exfat =
      MakeExfat({.sizeBytes = kOldExSectors * 512, .label = "OLDEX"}, OldVolumeContent(9100));
  out.fat = MakeFat(
      {.fatBits = 32, .sizeBytes = kOldFatSectors * 512, .sectorsPerCluster = 1, .label = "OLDFAT"},
      OldVolumeContent(9200));
  out.ext = MakeExt(
      {.version = 3, .sizeBytes = kOldExtSectors * 512, .blockSize = 4096, .label = "OLDEXT"},
      OldVolumeContent(9300));
  DiskOptions old;
  old.sizeBytes = kNewSectors * 512;
  old.volumes = {{0, out.exfat.path},
                 {kOldFatStart - kOldExStart, out.fat.path},
                 {kOldExtStart - kOldExStart, out.ext.path}};
  const KitImage layout = MakeDisk(old);
  // 250 files of 30 to 80 KB, which ntfs-3g spreads across the new volume, every fifth deleted.
  const KitImage ntfs = CachedImage(
      "ntfs -Q over an older layout: " + layout.path, [&](const std::string& path, Manifest& m) {
        WritableCopy(layout, path);
        RunTool({"mkntfs", "-F", "-Q", "-q", "-c", "4096", "-L", "CURRENT", "-p",
                 std::to_string(kOldExStart), "-H", "255", "-S", "63", path});
        TempDir work;
        NtfsMount mount(path, work / "mnt");
        char name[96];
        for (int i = 0; i < 250; ++i) {
          std::snprintf(name, sizeof name, "/data/part %d/file %03d.bin", i / 50, i);
          const std::string bytes = SeededBytes(9400 + static_cast<uint32_t>(i), 30000 + 200 * i);
          std::filesystem::create_directories(std::filesystem::path(mount / name).parent_path());
          std::FILE* f = std::fopen((mount / name).c_str(), "wb");
          ASSERT_NE(f, nullptr);
          ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
          std::fclose(f);
          ManifestEntry e;
          e.path = name;
          e.size = bytes.size();
          e.sha256 = Sha256Hex(bytes);
          m.entries.push_back(e);
        }
        for (ManifestEntry& e : m.entries) {
          if (e.path.find("file ") == std::string::npos ||
              std::stoi(e.path.substr(e.path.size() - 7, 3)) % 5 != 0)
            continue;
          std::filesystem::remove(mount / e.path);
          e.deleted = true;
        }
        mount.Unmount();
      });
  out.ntfs = ntfs.manifest;
  DiskOptions d;
  d.sizeBytes = (kOldExStart + kNewSectors + 2048) * 512;
  d.volumes = {{kOldExStart, ntfs.path}};
  out.disk = MakeDisk(d);
  return out;
}

// The older layout's boot sector and superblock lie in the new volume's free clusters, and its
// files lie past them: the new volume is offered whole and every live file of it comes back
// byte-exact; no older volume offered beside it reports a file done with the new volume's bytes.
TEST(ReformattedDisks, AnOlderLayoutInTheFreeClustersEndsNothing) {
  const Reformatted made = MakeReformatted();
  WholeDiskScan scan(made.disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.Report());
  const PartitionRow* n = scan.BuiltAt(kOldExStart);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type, kTypeNtfs);
  EXPECT_EQ(n->sectors, (kNewSectors - 1) / 8 * 8) << "the current volume keeps its whole claim";
  CFileNode* root = scan.RootOf(kOldExStart);
  ASSERT_NE(root, nullptr);
  const TreeCheck check = RecoverAndCompare(scan.device, root, made.ntfs);
  for (const std::string& f : check.faults) ADD_FAILURE() << f;
  EXPECT_EQ(check.liveExact, LiveFiles(made.ntfs));
  const std::pair<uint32_t, const KitImage*> olds[] = {{static_cast<uint32_t>(kFsFAT32), &made.fat},
                                                       {kFsEXT3, &made.ext}};
  for (const auto& [type, image] : olds) {
    CFileNode* old = scan.RootWithin(type, kOldFatStart, kOldExStart + kNewSectors);
    if (old == nullptr) continue;
    const TreeCheck o = RecoverAndCompare(scan.device, old, image->manifest);
    for (const std::string& f : o.faults) ADD_FAILURE() << "older volume: " << f;
  }
}

// ---- a boot sector's copy at the end of its volume ----

// An NTFS volume with its boot sector wiped, and free space after it: the volume is found from
// the copy in its last sector, and that copy is no second volume of the same size.
TEST(BootSectorCopies, TheCopyInAVolumesLastSectorIsNoSecondVolume) {
  constexpr uint64_t kStart = 2048, kSectors = 48 * kMiB / 512;
  NtfsOptions o;
  o.sizeBytes = kSectors * 512;
  o.clusterSize = 4096;
  o.label = "WIPED";
  o.extraArgs = {"-p", std::to_string(kStart), "-H", "255", "-S", "63"};
  const KitImage ntfs = MakeNtfs(o, SmallMixedContent(400));
  DiskOptions d;
  d.sizeBytes = (kStart + 3 * kSectors) * 512;
  d.volumes = {{kStart, ntfs.path}};
  const KitImage whole = MakeDisk(d);
  const KitImage disk =
      CachedImage("ntfs boot sector wiped: " + whole.path, [&](const std::string& path, Manifest&) {
        WritableCopy(whole, path);
        PatchFile(path, kStart * 512, std::string(512, '\0'));
      });
  WholeDiskScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.Report());
  ASSERT_EQ(scan.recording.built.size(), 1u);
  const PartitionRow& n = scan.recording.built.front();
  EXPECT_EQ(n.type, kTypeNtfs);
  EXPECT_EQ(n.start, kStart);
  CFileNode* root = scan.RootOf(kStart);
  ASSERT_NE(root, nullptr);
  const TreeCheck check = RecoverAndCompare(scan.device, root, ntfs.manifest);
  for (const std::string& f : check.faults) ADD_FAILURE() << f;
  EXPECT_EQ(check.liveExact, LiveFiles(ntfs.manifest));
}

// ---- damaged copies of the mixed disks ----

// Bytes changed at random in each volume's first sectors (boot sectors, reserved sectors, FATs,
// superblock and group descriptors, the $MFT's first records) and in sectors anywhere in it. The
// scan must end, and no tree may hold a file larger than the device.
struct DamagedDisk {
  const char* name;
  std::function<std::string()> make;
  std::vector<std::pair<uint64_t, uint64_t>> volumes;  // start, sectors
};

TEST(MixedDisksDamage, ByteFlippedCopiesNeitherCrashNorListImpossibleFiles) {
  const std::vector<DamagedDisk> disks = {
      {"exfat larger than its partition, then ntfs",
       [] { return MakeExfatThenNtfs().disk.path; },
       {{kExStart, kNtfsStart - kExStart}, {kNtfsStart, kVolumeSectors}}},
      {"fat32 reserved sectors wiped, then ext2",
       [] { return MakeFatThenExt(FragmentedFatContent(), false, true).disk.path; },
       {{kFatStart, kFatSectors}, {kExtStart, kExtSectors}}},
  };
  for (const DamagedDisk& d : disks) {
    SCOPED_TRACE(d.name);
    CDiskDevice base(d.make(), 512);
    ASSERT_TRUE(base.IsOpen());
    for (uint64_t seed = 1; seed <= FuzzCases(3); ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      OverlayDevice damaged(&base);
      ByteFlipper flip(seed);
      for (const auto& [start, sectors] : d.volumes) {
        for (int64_t s = 0; s < 1400; s += 1 + static_cast<int64_t>(flip.Below(24))) {
          DamageSector(damaged, flip, static_cast<int64_t>(start) + s, 3);
        }
        for (int i = 0; i < 60; ++i)
          DamageSector(damaged, flip, static_cast<int64_t>(start + flip.Below(sectors)), 6);
      }
      ExpectScanEndsWithinTheDevice(&damaged);
    }
  }
}

}  // namespace
}  // namespace nvk::test
