// The FAT complete search end to end: a 200 MiB disk with a FAT16 and a FAT32 volume made by
// mkfs.fat and filled through mtools, whose partition table is then zeroed (and variants with a
// boot sector gone). The complete-scan controller runs with the FAT searcher alone; the
// candidates it hands over and the trees it rebuilds are checked against the kit's manifests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FatCompleteSearch.h"
#include "model/filter/FileTypeFilter.h"
#include "model/filter/RecoveryFilter.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/DirectoryTreeBuilder.h"
#include "model/scan/RawFileInfo.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/TreeBuilder.h"
#include "model/store/RSData.h"
#include "storage/DiskDevice.h"
#include "tests/fat_ext/fat/FatCompleteSupport.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/VolumeKit.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanSinks.h"
#include "tests/model/UsedRunsCheck.h"

namespace nvk::test {
namespace {

// First sectors of the two volumes on the disk. The FAT16 is 81,920 sectors long and ends at
// 83,968, so it stays clear of the FAT32 at 86,016, which ends at 290,816 of the disk's 409,600
// sectors.
constexpr uint64_t kFat16At = 2048;
constexpr uint64_t kFat32At = 86016;

struct FcVolumes {
  KitImage fat16;
  KitImage fat32;
  KitImage disk;  // the MBR describes both
};

FatOptions Fat16Options() {
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 40960 * 1024ull;
  o.label = "SIXTEEN";
  return o;
}

FatOptions Fat32Options() {
  FatOptions o;
  o.fatBits = 32;
  o.sizeBytes = 102400 * 1024ull;
  o.label = "THIRTYTWO";
  return o;
}

// Builds the volumes and the disk on the first call and hands out the same images afterwards. The
// tests share them, so a test that needs damage must work on a copy, as Damaged does.
const FcVolumes& Volumes() {
  static const FcVolumes v = [] {
    FcVolumes made;
    const FatOptions o16 = Fat16Options();
    const FatOptions o32 = Fat32Options();
    made.fat16 = MakeFat(o16, StandardFatContent(o16));
    made.fat32 = MakeFat(o32, StandardFatContent(o32));
    DiskOptions d;
    d.sizeBytes = 200 * kMiB;
    // The script counts in sectors of 512 bytes, 40,960 KiB giving size=81920. The starts here and
    // in d.volumes must agree, or the table would point away from the volumes.
    d.sfdiskScript = "label: dos\nstart=" + std::to_string(kFat16At) + ", size=" + std::to_string(o16.sizeBytes / 512) +
                     ", type=6\nstart=" + std::to_string(kFat32At) + ", size=" + std::to_string(o32.sizeBytes / 512) +
                     ", type=c\n";
    d.volumes = {{kFat16At, made.fat16.path}, {kFat32At, made.fat32.path}};
    made.disk = MakeDisk(d);
    return made;
  }();
  return v;
}

// The disk with its MBR zeroed and the given sectors zeroed too.
KitImage Damaged(const std::string& name, std::vector<uint64_t> zeroSectors) {
  // The cache key below holds the name but not the sector list, so one name must stand for one
  // list: a second list under a used name would get the first list's image.
  const KitImage& plain = Volumes().disk;
  zeroSectors.push_back(0);
  return CachedImage("fat-complete-" + name + ":" + plain.path, [&plain, zeroSectors](const std::string& out, Manifest&) {
    const std::string copy = WritableCopy(plain, out);
    for (uint64_t s : zeroSectors) PatchFile(copy, s * 512, std::string(512, '\0'));
  });
}

// ---- candidates ----

TEST(FatCompleteDisks, BothVolumesAreFoundScoredAndAccepted) {
  const KitImage disk = Damaged("mbr", {});
  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* f32 = scan.Kept(kFat32At);
  ASSERT_NE(f32, nullptr);
  EXPECT_EQ(f32->type, 2u);
  // The flags are compared whole, so an extra or a missing one fails. 0x004 stands for the FAT32
  // boot sector at the volume's start and 0x008 for its backup; the FAT16 below has 0x002 in their
  // place.
  EXPECT_EQ(f32->flags, 0x004u | 0x008 | 0x040 | 0x080 | 0x100 | 0x200 | 0x010);
  EXPECT_EQ(f32->points, 100u);
  EXPECT_GT(f32->confirmations, 3u);
  const FcRow* f16 = scan.Kept(kFat16At);
  ASSERT_NE(f16, nullptr);
  EXPECT_EQ(f16->type, 1u);
  EXPECT_EQ(f16->flags, 0x002u | 0x040 | 0x080 | 0x100 | 0x200 | 0x010);
  EXPECT_EQ(f16->points, 100u);
  EXPECT_GT(f16->confirmations, 3u);
  // The readings of the FAT32 boot sectors as each other's copy are dropped.
  EXPECT_EQ(scan.Kept(kFat32At - 6), nullptr);
  // The backup lies in sector 6 of the volume. Taking the primary for a backup puts the start 6
  // sectors early, at 86,010; taking the backup for a primary puts it 6 late, at 86,022.
  EXPECT_EQ(scan.Kept(kFat32At + 6), nullptr);
  EXPECT_TRUE(scan.Built(kFat32At));
  EXPECT_TRUE(scan.Built(kFat16At));
}

TEST(FatCompleteDisks, Fat32WithoutItsPrimaryBootSectorIsFoundThroughTheBackup) {
  const KitImage disk = Damaged("fat32-boot", {kFat32At});
  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* f32 = scan.Kept(kFat32At);
  ASSERT_NE(f32, nullptr);
  // 0x3CF covers bits 0 to 3 and 6 to 9, so 0x010 and 0x020 are left open. 0x004 must be absent,
  // as the primary sector is zeroed, while 0x008 shows that the backup was read.
  EXPECT_EQ(f32->flags & 0x3CF, 0x008u | 0x040 | 0x080 | 0x100 | 0x200);
  EXPECT_EQ(f32->points, 95u);
  EXPECT_TRUE(scan.Built(kFat32At));
}

// A FAT16 rebuilt without its boot sector claims as far as its FAT can count: the least length
// its FAT allows (4,085 clusters, fewer being a FAT12's) lies inside the volume's real length,
// past its data area's start. A volume whose boot sector states its length has no such bound.
TEST(FatCompleteDisks, AFat16WithoutItsBootSectorIsAtLeastAsLongAsItsFatNeeds) {
  const KitImage disk = Damaged("fat16-boot", {kFat16At});
  CDiskDevice device(disk.path);
  ASSERT_TRUE(device.IsOpen());
  CFatCompleteSearch search;
  search.SetStorageDevice(&device);
  search.BeginSearch();
  search.AnalyzeSectors(0, device.GetTotalSectors());
  // The order matters: before EndSearch the call below would lend the candidates as they stand in
  // the walk, and after it the call hands over the final ones.
  search.EndSearch();
  std::vector<CSearchedPartitionInfo*> out;
  search.GetSearchedPartitions(&out);
  const uint64_t fat16End = kFat16At + Fat16Options().sizeBytes / 512;
  size_t rebuilt = 0;
  size_t stated = 0;
  for (CSearchedPartitionInfo* c : out) {
    auto* f = dynamic_cast<CFATSearchedPartitionInfo*>(c);
    if (f == nullptr) continue;
    const uint64_t least = search.LeastSectors(f);
    if (f->u64AreaStart == kFat32At) {
      ++stated;
      EXPECT_EQ(least, 0u);
      continue;
    }
    // Of the candidates that start inside the FAT16, only those of kind FAT16 with no flag from a
    // boot sector count as rebuilt.
    if (f->u64AreaStart < kFat16At || f->u64AreaStart >= fat16End ||
        f->dwFileSystemType != kFatKind16 || (f->GetFlags() & kFatFlagsFromBoot) != 0)
      continue;
    ++rebuilt;
    SCOPED_TRACE(f->u64AreaStart);
    // u64AreaStart is the volume's first sector and u64StartSector that of cluster 2, so the
    // difference covers the reserved sectors, the FATs and the root folder. With data 200 sectors
    // in and 4 sectors per cluster, the least length would be 200 + 4085 * 4 = 16,540.
    EXPECT_EQ(least, f->u64StartSector - f->u64AreaStart + 4085u * f->dwSectorsPerCluster);
    EXPECT_LE(f->u64AreaStart + least, fat16End);
    EXPECT_GE(f->u64AreaStart + f->u64TotalSectors, f->u64AreaStart + least);
  }
  EXPECT_GE(rebuilt, 1u);
  EXPECT_GE(stated, 1u);
}

// A volume whose boot sector was read at its first sector, its FATs where that boot sector puts
// them, names that sector as a structure of its own left intact; one found through a FAT32's
// backup boot sector alone, or rebuilt from its FATs and folders, names none.
TEST(FatCompleteDisks, OnlyABootSectorReadAtTheVolumesStartIsAnIntactStructure) {
  const struct {
    const char* what;
    std::vector<uint64_t> zeroed;
    uint64_t volume;
    bool fromBoot;  // the candidate looked at rests on its boot sector
    uint64_t intact;
  } cases[] = {
      {"FAT16 from its boot sector", {}, kFat16At, true, kFat16At},
      {"FAT32 from its boot sector", {}, kFat32At, true, kFat32At},
      {"FAT32 through its backup", {kFat32At}, kFat32At, false, UINT64_MAX},
      {"FAT16 rebuilt", {kFat16At}, kFat16At, false, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const KitImage disk = Damaged(c.zeroed.empty()       ? "mbr"
                                  : c.volume == kFat16At ? "fat16-boot"
                                                         : "fat32-boot",
                                  c.zeroed);
    CDiskDevice device(disk.path);
    ASSERT_TRUE(device.IsOpen());
    CFatCompleteSearch search;
    search.SetStorageDevice(&device);
    search.BeginSearch();
    search.AnalyzeSectors(0, device.GetTotalSectors());
    search.EndSearch();
    std::vector<CSearchedPartitionInfo*> out;
    search.GetSearchedPartitions(&out);
    const uint64_t end =
        c.volume +
        (c.volume == kFat16At ? Fat16Options().sizeBytes : Fat32Options().sizeBytes) / 512;
    size_t seen = 0;
    for (CSearchedPartitionInfo* p : out) {
      auto* f = dynamic_cast<CFATSearchedPartitionInfo*>(p);
      if (f == nullptr || f->u64AreaStart < c.volume || f->u64AreaStart >= end) continue;
      // The backup's flag is not among these three, so a FAT32 known through its backup alone
      // counts as not resting on its boot sector.
      const bool boot = (f->GetFlags() & (kFatFlagBoot12 | kFatFlagBoot16 | kFatFlagBoot32)) != 0;
      if (boot != c.fromBoot) continue;
      ++seen;
      EXPECT_EQ(search.IntactStructureSector(f), c.intact) << f->u64AreaStart;
    }
    EXPECT_GE(seen, 1u);
    CSearchedPartitionInfo stranger(512);
    EXPECT_EQ(search.IntactStructureSector(&stranger), UINT64_MAX) << "not a FAT candidate";
  }
}

// The runs of sectors each volume uses, read from its FAT: they agree with its answer for each
// run and each gap, leave its free last clusters out, and begin at its first sector, with its
// reserved sectors and FATs (and a FAT16's root folder) that no FAT entry covers, running on past
// cluster 2's first sector where the first cluster is used (a FAT32's root folder).
TEST(FatCompleteDisks, EachVolumeListsTheRunsItsFatMarksUsed) {
  const KitImage disk = Damaged("mbr", {});
  CDiskDevice device(disk.path);
  ASSERT_TRUE(device.IsOpen());
  CFatCompleteSearch search;
  search.SetStorageDevice(&device);
  search.BeginSearch();
  search.AnalyzeSectors(0, device.GetTotalSectors());
  search.EndSearch();
  std::vector<CSearchedPartitionInfo*> out;
  search.GetSearchedPartitions(&out);
  size_t checked = 0;
  for (CSearchedPartitionInfo* c : out) {
    auto* f = dynamic_cast<CFATSearchedPartitionInfo*>(c);
    // Readings that start elsewhere or rest on no boot sector are passed over. The count of 2 at
    // the end expects one reading for each volume.
    if (f == nullptr || (f->GetFlags() & kFatFlagsFromBoot) == 0 ||
        (f->u64AreaStart != kFat16At && f->u64AreaStart != kFat32At))
      continue;
    SCOPED_TRACE(f->u64AreaStart);
    ++checked;
    const uint64_t end = f->u64AreaStart + f->u64TotalSectors;
    // A run is a pair of its first sector and the sector past its last, so back().second is where
    // the free tail begins.
    const SectorRuns runs = CheckedUsedRuns(search, f, f->u64AreaStart, end);
    ASSERT_GE(runs.size(), 1u);
    // The files fill the volume's first clusters; its last ones are free.
    ASSERT_LT(runs.back().second, end);
    EXPECT_EQ(search.UsesSectorsIn(f, runs.back().second, end), 0);
    EXPECT_EQ(runs.front().first, f->u64AreaStart);
    EXPECT_GE(runs.front().second, f->u64StartSector);
    if (f->u64AreaStart == kFat32At) {
      EXPECT_GT(runs.front().second, f->u64StartSector);
    }
  }
  EXPECT_EQ(checked, 2u);
}

TEST(FatCompleteDisks, ImageTruncatedInsideTheFat32GivesACandidateOfItsKind) {
  const KitImage& volume = Volumes().fat32;
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  // Cuts the image halfway through the first FAT: the boot sector, its backup and the head of that
  // FAT stay, while the second FAT and the data area are gone.
  const uint64_t keep = boot.GetReservedSectors() + boot.GetSectorsPerFAT() / 2;
  const KitImage cut = CachedImage("fat-complete-truncated:" + volume.path, [&](const std::string& out, Manifest&) {
    const std::string copy = WritableCopy(volume, out);
    ASSERT_EQ(truncate(copy.c_str(), static_cast<off_t>(keep * 512)), 0);
  });
  FcScan scan(cut.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* row = scan.Kept(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->type, 2u);
  EXPECT_EQ(row->totalSectors, keep);
  EXPECT_EQ(row->flags & 0x3CF, 0x004u | 0x008 | 0x040 | 0x080);
}

// ---- trees and recovery ----

void FcCollect(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out) {
  // Selects the node as well as listing it, since the recovery in CheckTreeAgainst works on the
  // same tree. Each call goes one level down, so a path grows from "" to "/DIR" to "/DIR/FILE".
  node->SetSelectState(kSelected);
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    const char* name = c->GetProperties() != nullptr ? c->GetProperties()->GetName() : "";
    const std::string p = path + "/" + (name != nullptr ? name : "");
    (*out)[p] = c;
    FcCollect(c, p, out);
  }
}

// Compares the tree at origin with the volume's manifest in two passes: names, kinds, sizes and
// deleted marks first, then a recovery of the tree whose files are hashed. An ASSERT here leaves
// this function only, so the calling test goes on.
void CheckTreeAgainst(FcScan& scan, uint64_t origin, const KitImage& volume, const char* rootName,
                      const char* label) {
  CFileSystemNode* root = scan.RootAt(origin);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->GetProperties()->GetName(), rootName);
  EXPECT_STREQ(root->GetVolumeLabel(), label);
  std::map<std::string, CFileNode*> paths;
  root->SetSelectState(kSelected);
  FcCollect(root, "", &paths);
  std::string listing;
  for (const auto& [p, n] : paths) listing += p + "\n";
  SCOPED_TRACE(listing);
  EXPECT_TRUE(paths.count("/Lost Folders"));
  for (const ManifestEntry& e : volume.manifest.entries) {
    // The manifest's path is turned into the form the tree shows. The hash pass below makes the
    // same change, since it looks for the recovered file under the shown name.
    const std::string shown = fat::ShownPath(volume.manifest, e.path);
    // mtools gives the first freed slot to the next new entry: an overwritten file's entry may
    // be gone.
    if (paths.count(shown) == 0 && e.Is("overwritten")) continue;
    ASSERT_TRUE(paths.count(shown)) << shown;
    IFileProperties* p = paths[shown]->GetProperties();
    EXPECT_EQ((p->GetAttributes() & kAttrDirectory) != 0, e.directory) << e.path;
    if (!e.directory) {
      EXPECT_EQ(p->GetSize(), e.size) << e.path;
    }
    EXPECT_EQ((p->GetState() & kStateDeleted) != 0, e.deleted) << e.path;
  }
  TempDir out;
  CRecoverJob job;
  // RecoverFolder writes into this buffer the folder it recovered to, and the checks below build
  // their paths on it.
  char folder[4096] = {};
  ASSERT_EQ(job.RecoverFolder(nullptr, &scan.device, root, out.path().c_str(), folder, sizeof folder), 0);
  size_t checked = 0;
  for (const ManifestEntry& e : volume.manifest.entries) {
    if (e.directory) continue;
    if (e.Is("overwritten")) continue;  // its clusters now hold another file
    const std::string shown = fat::ShownPath(volume.manifest, e.path);
    EXPECT_EQ(Sha256File(std::string(folder) + shown), e.sha256) << shown;
    ++checked;
  }
  EXPECT_GE(checked, 12u);
  // The rebuild's own "Lost Folders" reaches the target only with something in it.
  EXPECT_EQ(std::filesystem::exists(std::string(folder) + "/Lost Folders"),
            paths["/Lost Folders"]->GetFirstChild() != nullptr);
}

TEST(FatCompleteDisks, RebuiltTreesEqualTheManifestsAndRecoverByteExact) {
  const KitImage disk = Damaged("mbr", {});
  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* f32 = scan.Kept(kFat32At);
  const FcRow* f16 = scan.Kept(kFat16At);
  ASSERT_NE(f32, nullptr);
  ASSERT_NE(f16, nullptr);
  {
    SCOPED_TRACE("FAT32");
    CheckTreeAgainst(scan, f32->origin, Volumes().fat32, "FAT32", "THIRTYTWO");
  }
  {
    SCOPED_TRACE("FAT16");
    CheckTreeAgainst(scan, f16->origin, Volumes().fat16, "FAT16", "SIXTEEN");
  }
}


// ---- every geometry of the kit, and media and FAT heads the tables accept ----

struct FcGeometryCase {
  // Becomes part of the test's name, where gtest takes letters, digits and underscores, and of the
  // cache key for a dirty image.
  std::string name;
  FatOptions options;
  bool dirtyFat1;  // entry 1's clean-shutdown and no-error bits cleared in both FATs
};

std::vector<FcGeometryCase> FcGeometryCases() {
  std::vector<FcGeometryCase> out;
  for (FatKitCase c : AllFatKitCases()) out.push_back({FatKitCaseName(c), FatKitOptions(c), false});
  FatOptions f0 = FatKitOptions(FatKitCase::Fat16);
  // -M is the mkfs.fat option for the media byte. It goes into the boot sector and into the first
  // FAT entry, and the two must agree for the FAT's start to confirm the candidate.
  f0.extraArgs = {"-M", "0xF0"};
  f0.label = "MEDIAF0";
  out.push_back({"fat16_media_f0", f0, false});
  FatOptions big = FatKitOptions(FatKitCase::Fat16);
  // 200 MiB in clusters of 64 sectors, 32 KiB each, give fewer than 6,400 clusters: still above
  // the 4,085 a FAT16 needs, though the volume is large.
  big.sizeBytes = 200 * kMiB;
  big.sectorsPerCluster = 64;
  big.label = "CLUSTER32K";
  out.push_back({"fat16_32k_clusters", big, false});
  out.push_back({"fat16_dirty", FatKitOptions(FatKitCase::Fat16S4), true});
  out.push_back({"fat32_dirty", FatKitOptions(FatKitCase::Fat32), true});
  return out;
}

class FatCompleteGeometry : public ::testing::TestWithParam<FcGeometryCase> {
 protected:
  // Runs once before the suite's first test, so local time means UTC whatever the host is set to.
  static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }
};

TEST_P(FatCompleteGeometry, VolumeIsFoundConfirmedAndRebuilt) {
  const FcGeometryCase& c = GetParam();
  const KitImage made = MakeFat(c.options, StandardFatContent(c.options));
  KitImage kit = made;
  const uint32_t ss = c.options.sectorSize;
  const std::string dbr = ReadFileBytes(made.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), ss);
  ASSERT_TRUE(boot.IsFAT());
  if (c.dirtyFat1) {
    const uint64_t fat = uint64_t{boot.GetReservedSectors()} * ss;
    const uint64_t fatBytes = uint64_t{boot.GetSectorsPerFAT()} * ss;
    const bool is32 = boot.GetFATType() == kFatKind32;
    kit = CachedImage("fat-complete-dirty-" + c.name + ":" + made.path, [&](const std::string& out, Manifest& m) {
      const std::string copy = WritableCopy(made, out);
      for (uint64_t k = 0; k < 2; ++k) {
        // Entry 1 keeps the two bits at its top. In a FAT32 it is bytes 4 to 7, and byte 7 goes
        // from 0x0F to 0x03; in a FAT16 it is bytes 2 and 3, and byte 3 goes from 0xFF to 0x3F. k
        // picks the FAT, the second lying fatBytes further on.
        PatchFile(copy, fat + k * fatBytes + (is32 ? 7 : 3), std::string(1, is32 ? '\x03' : '\x3F'));
      }
      // The copy holds the same files, and CheckTreeAgainst reads the manifest from kit, so it has
      // to be carried over.
      m = made.manifest;
    });
  }
  FcScan scan(kit.path, ss);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* row = scan.Kept(0);
  ASSERT_NE(row, nullptr);
  const uint32_t kind = static_cast<uint32_t>(boot.GetFATType());
  EXPECT_EQ(row->type, kind);
  EXPECT_EQ(row->spc, boot.GetSectorsPerCluster());
  // Kinds 0, 1 and 2 are FAT12, FAT16 and FAT32. A FAT32 must show the flag of its backup boot
  // sector too, which the other kinds do not have.
  const uint32_t bootFlags = kind == 0 ? 0x001 : kind == 1 ? 0x002 : 0x004 | 0x008;
  EXPECT_EQ(row->flags & ~0x010u, bootFlags | 0x040 | 0x080 | 0x100 | 0x200);
  EXPECT_EQ(row->points, 100u);
  const char* names[] = {"FAT12", "FAT16", "FAT32"};
  CheckTreeAgainst(scan, row->origin, kit, names[kind], c.options.label.c_str());
}

INSTANTIATE_TEST_SUITE_P(Kit, FatCompleteGeometry, ::testing::ValuesIn(FcGeometryCases()),
                         [](const ::testing::TestParamInfo<FcGeometryCase>& i) { return i.param.name; });

// ---- during the scan ----

class FcRecordingBuilder : public NullBuilder {
 public:
  FcRecordingBuilder() : NullBuilder(1) {}
  ~FcRecordingBuilder() override {
    for (CFileNode* n : entries) CFileNode::DeleteNode(n);
    for (CFileNode* n : roots) CFileNode::DeleteNode(n);
    for (CFileNode* n : raw) CFileNode::DeleteNode(n);
    for (CFileNode* t : trees) {
      // Collects the tree level by level, then deletes from the back, so children go before their
      // parents. The loop uses an index because push_back may move the list while it grows.
      std::vector<CFileNode*> all{t};
      for (size_t i = 0; i < all.size(); ++i) {
        for (CFileNode* c = all[i]->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) all.push_back(c);
      }
      for (auto it = all.rbegin(); it != all.rend(); ++it) CFileNode::DeleteNode(*it);
    }
  }
  BOOL SetPartitionTree(CFileSystemNode* root, CSearchedPartitionInfo*) override {
    trees.push_back(root);
    return 1;
  }
  BOOL AddRootNode(CFileSystemNode* root) override {
    roots.push_back(root);
    return 1;
  }
  BOOL AddFoundEntry(CFileNode* node, uint32_t kind, uint32_t*) override {
    entries.push_back(node);
    kinds.push_back(kind);
    return 1;
  }
  BOOL AddRawNode(CFileNode* node, CSearchedPartitionInfo*) override {
    raw.push_back(node);
    return 1;
  }
  std::vector<CFileNode*> roots, entries, raw, trees;
  std::vector<uint32_t> kinds;
};

// A zeroed device whose sectors a test writes through Sector(), before a walk or between two
// walks. The size is set at construction and reads past it fail.
class FcMemDevice : public IStorageDevice {
 public:
  explicit FcMemDevice(uint64_t sectors) : bytes(sectors * 512, 0) {}
  BOOL ReadSectors(void* out, int64_t first, int64_t count) override {
    if (first < 0 || count < 0 || static_cast<uint64_t>(first + count) * 512 > bytes.size()) return 0;
    std::memcpy(out, bytes.data() + first * 512, static_cast<size_t>(count) * 512);
    return 1;
  }
  uint64_t GetTotalSectors() override { return bytes.size() / 512; }
  uint32_t GetSectorSize() override { return 512; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  uint8_t* Sector(uint64_t s) { return bytes.data() + s * 512; }
  std::vector<uint8_t> bytes;
};

// Fills the name, attribute, cluster, date and size of a short entry and leaves its other bytes as
// they were. name11 must have 11 bytes. Cluster 300, 0x12C, is stored as 2C 01 at 26 with zeros at
// 20.
void FcEntry(uint8_t* e, const char* name11, uint8_t attr, uint32_t cluster, uint32_t size) {
  std::memcpy(e, name11, 11);
  e[11] = attr;
  e[20] = static_cast<uint8_t>(cluster >> 16);
  e[21] = static_cast<uint8_t>(cluster >> 24);
  e[26] = static_cast<uint8_t>(cluster);
  e[27] = static_cast<uint8_t>(cluster >> 8);
  std::memcpy(e + 28, &size, 4);
  e[24] = 0x21;
  e[25] = 0x50;
}

TEST(FatCompleteScan, FolderSectorsReportEntriesAndTypeSamplesAndRateCandidates) {
  FcMemDevice device(5100);  // room for a FAT16 of about 5000 clusters from sector 100
  // A folder at cluster 5 of a volume whose cluster 2 is sector 100 (one sector per cluster).
  uint8_t* p = device.Sector(103);
  FcEntry(p, ".          ", 0x10, 5, 0);
  FcEntry(p + 32, "..         ", 0x10, 0, 0);
  FcEntry(p + 64, "IMG_0001JPG", 0x20, 20, 3000);
  FcEntry(p + 96, "\xE5MG_0002JPG", 0x20, 30, 3000);
  FcEntry(p + 128, "NOTES   TXT", 0x20, 40, 10);
  FcRecordingBuilder builder;
  CFatCompleteSearch search;
  search.SetStorageDevice(&device);
  search.SetTreeBuilder(&builder);
  search.BeginSearch();
  ASSERT_EQ(builder.roots.size(), 1u);
  EXPECT_STREQ(builder.roots[0]->GetProperties()->GetName(), "FAT32");
  EXPECT_EQ(builder.roots[0]->GetFileSystemType(), static_cast<uint32_t>(kFsFAT32));
  search.AnalyzeSectors(0, device.GetTotalSectors());

  // The two dot entries are not reported, while the entry whose first byte 0xE5 marks it as
  // deleted is, which leaves three of the five.
  ASSERT_EQ(builder.entries.size(), 3u);
  for (size_t i = 0; i < builder.entries.size(); ++i) {
    EXPECT_EQ(builder.kinds[i], kEntryFAT);
    // The user value is the sector that holds the entry and the parent id is the folder's own
    // cluster, read from its "." entry. The node's id, checked below, is the file's first cluster.
    EXPECT_EQ(builder.entries[i]->GetUserValue(), 103);
    EXPECT_EQ(builder.entries[i]->GetParentId(), 5);
  }
  EXPECT_EQ(builder.entries[0]->GetId(), 20);
  ASSERT_EQ(search.GetFolderSectors().count(103), 1u);
  EXPECT_EQ(search.GetFolderSectors().at(103), (FatFolderSector{5, 0}));

  // The two JPEG names, deleted or not; the text file has no carved type.
  const auto& samples = search.GetTypeSamples().GetSamples();
  ASSERT_EQ(samples.size(), 2u);
  // Samples count from cluster 2, so the file at cluster 20 gives 18 and the deleted one at 30
  // gives 28. At one sector per cluster the origin plus 18 is then the file's first sector, where
  // the carved hit below is put.
  EXPECT_EQ(samples[0].GetCluster(), 18);
  EXPECT_EQ(samples[1].GetCluster(), 28);
  EXPECT_EQ(samples[0].GetSector(), 103);

  // A carved JPEG where the first file's data begins raises the candidate's raw matches.
  CRawResultStore store;
  auto* hit = new CRawFileInfo();
  hit->SetStart(100 + 18);
  hit->SetSize(3000);
  hit->SetTypeId(samples[0].GetTypeId());
  store.Add(hit);
  search.SetRawResultStore(&store);
  // A second folder cluster confirms the candidate of origin 100, one sector per cluster.
  uint8_t* q = device.Sector(110);
  // Sector 110 is cluster 12 for the same origin. The two folders lie 7 sectors and 7 clusters
  // apart, which fits one sector per cluster; the first proposes the candidate and this one
  // confirms it.
  FcEntry(q, ".          ", 0x10, 12, 0);
  FcEntry(q + 32, "..         ", 0x10, 5, 0);
  search.AnalyzeSectors(110, 1);
  search.EndSearch();
  std::vector<CSearchedPartitionInfo*> out;
  search.GetSearchedPartitions(&out);
  CSearchedPartitionInfo* found = nullptr;
  for (CSearchedPartitionInfo* c : out) {
    if (c->u64StartSector == 100 && c->dwSectorsPerCluster == 1) found = c;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->u64RawMatches, 1u);
  EXPECT_EQ(found->u64Confirmations, 1u);
}

// A scan stopped in the middle of the walk: the candidates made so far go with the searcher
// (the ASan build reports any that leak).
class FcStopAfterChunks : public IProgress {
 public:
  int OnProgress(const CScanProgress*) override { return 1; }
  int WaitIfPaused() override {
    // Calls 1 to 30 let the walk go on; from call 31 on the controller is cancelled, provided one
    // is set.
    if (++waits > 30 && g_fcController != nullptr) g_fcController->Cancel();
    return 1;
  }
  uint32_t GetState() override { return 1; }
  int waits = 0;
};

TEST(FatCompleteScan, AStoppedScanLeaksNothing) {
  const KitImage disk = Damaged("mbr", {});
  CDiskDevice device(disk.path);
  ASSERT_TRUE(device.IsOpen());
  FcStopAfterChunks stop;
  FcScan scan(&device, &stop);
  // Shows that the cancel was reached; on a scan that ended sooner the test would say nothing
  // about stopping.
  EXPECT_GT(stop.waits, 30);
  EXPECT_TRUE(scan.recording.built.empty());
}

// ---- a paused preview ----

// While the walk is parked the controller asks each lent record for a found file's run and
// takes the first record the file fits: the FAT32 candidate, whose run reads the file's bytes.
TEST(FatCompletePreview, ParkedFileLocationIsTheFat32CandidateAndItsRunReadsTheFile) {
  FatOptions o16 = FatKitOptions(FatKitCase::Fat16S4);
  FatOptions o32;
  o32.fatBits = 32;
  o32.sizeBytes = 102400 * 1024ull;
  o32.sectorsPerCluster = 2;  // even: a multi-cluster file fits only an even cluster size
  o32.label = "PREVIEW";
  const KitImage v16 = MakeFat(o16, StandardFatContent(o16));
  const KitImage v32 = MakeFat(o32, StandardFatContent(o32));
  DiskOptions d;
  d.sizeBytes = 200 * kMiB;
  d.sfdiskScript = "label: dos\nstart=2048, size=65536, type=6\nstart=86016, size=204800, type=c\n";
  d.volumes = {{kFat16At, v16.path}, {kFat32At, v32.path}};
  const KitImage disk = MakeDisk(d);
  CDiskDevice device(disk.path);
  ASSERT_TRUE(device.IsOpen());
  FcRecordingBuilder builder;
  CFatCompleteSearch search;
  search.SetStorageDevice(&device);
  search.SetTreeBuilder(&builder);
  search.BeginSearch();
  // EndSearch is not called yet, so the search stays as it is in a parked walk, where it lends its
  // candidates and still fills in runs.
  search.AnalyzeSectors(0, device.GetTotalSectors());

  CFileNode* file = nullptr;
  for (CFileNode* n : builder.entries) {
    // Both volumes are filled from StandardFatContent, so the name alone may fit two entries; the
    // sector that holds the entry picks the one in the FAT32.
    if (std::string(n->GetProperties()->GetName()) == "A long file name.text" && n->GetUserValue() > 86016) file = n;
  }
  ASSERT_NE(file, nullptr);
  CFileSystemNode* holder = CFileSystemNode::Create();
  holder->SetFileSystemType(kFsFAT32);
  holder->AddChild(file);
  // The node now hangs under holder and is deleted at the end of the test, so the builder must not
  // delete it too.
  std::erase(builder.entries, file);

  std::vector<CSearchedPartitionInfo*> lent;
  search.GetSearchedPartitions(&lent);
  CSearchedPartitionInfo* answer = nullptr;
  for (CSearchedPartitionInfo* p : lent) {
    // The run is loaded under this record before the match, as each record places the file by its
    // own geometry. The first record that fits wins, so the order of the list matters.
    p->LoadFileProperties(file);
    if (CDirectoryTreeBuilder::PartitionMatchesNode(p, file) != 0) {
      answer = p;
      break;
    }
  }
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->u64AreaStart, kFat32At);
  std::unique_ptr<IDataRunList> runs(file->GetProperties()->GetDataRunList());
  ASSERT_NE(runs, nullptr);
  CDataRun* run = runs->GetFirstRun();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->length, 20);  // 20000 bytes in 1024-byte clusters
  std::vector<uint8_t> first(512);
  // A run's start counts from cluster 2, so multiplied by 2 sectors per cluster and added to the
  // start sector it gives the file's first sector.
  ASSERT_TRUE(device.ReadSectors(first.data(), static_cast<int64_t>(answer->u64StartSector + run->start * 2), 1));
  EXPECT_EQ(std::string(first.begin(), first.end()), SeededBytes(3, 20000).substr(0, 512));
  // The candidates lent during the scan stay the search's.
  EXPECT_GE(search.GetCandidates().size(), lent.size());

  // Once the search has ended the file keeps what it has.
  const int64_t runStart = run->start;
  search.EndSearch();
  // With a new first cluster a reload would change the run, so an unchanged start shows that
  // nothing was loaded.
  file->SetId(file->GetId() + 100);
  answer->LoadFileProperties(file);
  std::unique_ptr<IDataRunList> after(file->GetProperties()->GetDataRunList());
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->GetFirstRun()->start, runStart);
  holder->RemoveChild(file);
  CFileNode::DeleteNode(file);
  CFileNode::DeleteNode(holder);
}

// ---- carved hits ----

TEST(FatCompleteCarved, HitsArePlacedOnlyOnClustersNoFileUses) {
  const KitImage disk = Damaged("mbr", {});
  CDiskDevice device(disk.path);
  ASSERT_TRUE(device.IsOpen());
  FcRecordingBuilder builder;
  CFatCompleteSearch search;
  search.SetStorageDevice(&device);
  search.SetTreeBuilder(&builder);
  search.BeginSearch();
  search.AnalyzeSectors(0, device.GetTotalSectors());
  search.EndSearch();
  std::vector<CSearchedPartitionInfo*> out;
  search.GetSearchedPartitions(&out);
  CFATSearchedPartitionInfo* p32 = nullptr;
  for (CSearchedPartitionInfo* c : out) {
    if (auto* f = dynamic_cast<CFATSearchedPartitionInfo*>(c); f != nullptr && f->GetStartSector() == kFat32At) p32 = f;
  }
  ASSERT_NE(p32, nullptr);
  // Building the tree fills the map of used clusters that is read next and asked again through
  // GetClusterUse.
  search.BuildTree({p32});
  const std::vector<bool>& used = search.GetUsedClusters();
  // A live file's cluster, a never-used cluster near the end.
  uint64_t liveCluster = 0;
  // Index 0 stands for cluster 2, and 0 also means that nothing is found yet. A used cluster 2
  // therefore does not stop the loop; it ends at the next used one.
  for (size_t i = 0; i < used.size() && liveCluster == 0; ++i) {
    if (used[i]) liveCluster = i;
  }
  ASSERT_NE(liveCluster, 0u);
  // Map indexes are added to this origin unscaled in the cases below, which holds for clusters of
  // one sector.
  const uint64_t origin = p32->u64StartSector;
  const uint64_t freeCluster = p32->GetClusterCount() - 10;
  ASSERT_FALSE(used[freeCluster]);
  struct Case {
    const char* name;
    uint64_t sector;
    bool placed;
  } cases[] = {
      {"a live file's cluster", origin + liveCluster, false},
      {"before the data area", origin - 3, false},
      {"past the last cluster", origin + p32->GetClusterCount() + 5, false},
      {"a never-used cluster", origin + freeCluster, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRawResultStore store;
    auto* hit = new CRawFileInfo();
    hit->SetStart(c.sector);
    hit->SetSize(1000);
    hit->SetTypeId(1);
    store.Add(hit);
    search.SetRawResultStore(&store);
    // The carver keeps a hit whose first sector lies in a cluster the search's map holds free.
    const CPartitionClusterUse use = search.GetClusterUse(p32);
    ASSERT_NE(use.usedClusters, nullptr);
    // The map is asked with a sector, and one before the data area or past the last cluster must
    // count as used.
    EXPECT_EQ(use.usedClusters->IsClusterUsed(c.sector) == 0, c.placed);
  }
  // The last store was local to the loop and is gone, so the search must not keep its address.
  search.SetRawResultStore(nullptr);
}

// ---- units ----

// A FAT16 boot sector whose data area holds exactly `clusters` clusters of one sector.
std::vector<uint8_t> FcBootWithClusters(uint32_t clusters, bool fat32) {
  // The total is worked out backwards from the wanted cluster count, because that count is what
  // decides the kind of a FAT, not the text at 54 or 82.
  std::vector<uint8_t> b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  std::memcpy(b.data() + 3, "MSWIN4.1", 8);
  b[11] = 0x00;
  b[12] = 0x02;  // 512 bytes per sector
  b[13] = 1;     // sectors per cluster
  const uint32_t reserved = fat32 ? 32 : 1;
  b[14] = static_cast<uint8_t>(reserved);
  b[16] = 2;  // FATs
  const uint32_t rootEntries = fat32 ? 0 : 512;
  b[17] = static_cast<uint8_t>(rootEntries & 0xFF);
  b[18] = static_cast<uint8_t>(rootEntries >> 8);
  b[21] = 0xF8;
  // Two more entries than clusters, since entries 0 and 1 are reserved; the + 1 rounds up. For
  // 4,085 FAT16 clusters this is 4,087 * 2 / 512 + 1 = 16 sectors per FAT, and the total is 1 + 32
  // + 32 + 4,085 = 4,150.
  const uint32_t perFat = fat32 ? (clusters + 2) * 4 / 512 + 1 : (clusters + 2) * 2 / 512 + 1;
  const uint32_t total = reserved + 2 * perFat + rootEntries * 32 / 512 + clusters;
  // The total goes in the 32-bit field. The 16-bit one at 19 stays 0, which tells a reader to use
  // this one.
  b[32] = static_cast<uint8_t>(total);
  b[33] = static_cast<uint8_t>(total >> 8);
  b[34] = static_cast<uint8_t>(total >> 16);
  b[35] = static_cast<uint8_t>(total >> 24);
  if (fat32) {
    b[36] = static_cast<uint8_t>(perFat);
    b[37] = static_cast<uint8_t>(perFat >> 8);
    b[38] = static_cast<uint8_t>(perFat >> 16);
    b[44] = 2;  // root cluster
    b[66] = 0x29;
    std::memcpy(b.data() + 82, "FAT32   ", 8);
  } else {
    b[22] = static_cast<uint8_t>(perFat);
    b[23] = static_cast<uint8_t>(perFat >> 8);
    b[38] = 0x29;
    std::memcpy(b.data() + 54, "FAT16   ", 8);
  }
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// Reports a size without holding the bytes: reads give zeros and are not checked against that
// size. The tests pass the sectors of interest to the search directly.
class FcSizedDevice : public IStorageDevice {
 public:
  explicit FcSizedDevice(uint64_t sectors) : sectors_(sectors) {}
  BOOL ReadSectors(void* out, int64_t, int64_t count) override {
    std::memset(out, 0, static_cast<size_t>(count) * 512);
    return 1;
  }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  uint64_t GetTotalSectors() override { return sectors_; }
  uint32_t GetSectorSize() override { return 512; }

 private:
  uint64_t sectors_;
};

TEST(FatCompleteUnits, KindBoundaryFollowsTheFormat) {
  struct Case {
    uint32_t clusters;
    bool fat32;
    int kind;  // -1: no candidate
  } cases[] = {
      {65524, false, 1}, {65525, false, -1}, {65525, true, 2}, {65524, true, -1}, {4085, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.clusters) + (c.fat32 ? " fat32" : " fat16"));
    // 4,194,304 sectors hold each of these volumes in full, so no extent is clipped.
    FcSizedDevice device(1 << 22);
    CFatCompleteSearch search;
    search.SetStorageDevice(&device);
    const std::vector<uint8_t> b = FcBootWithClusters(c.clusters, c.fat32);
    const CFATBootSector boot(b.data(), 512);
    // A refusal may come from the boot sector check or from CreatePartitionFromDBR; either one is
    // right for a case of -1.
    if (!boot.IsFAT()) {
      EXPECT_EQ(c.kind, -1);
      continue;
    }
    std::unique_ptr<CFATSearchedPartitionInfo> made(search.CreatePartitionFromDBR(100, boot, false));
    if (c.kind < 0) {
      EXPECT_EQ(made, nullptr);
    } else {
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->dwFileSystemType, static_cast<uint32_t>(c.kind));
      EXPECT_EQ(made->GetClusterCount(), c.clusters);
    }
  }
}

// A FAT sector of chain entries that begins with two end marks reads as a FAT start of media
// 0xFF: it confirms only a candidate whose boot sector says 0xFF.
TEST(FatCompleteUnits, FatStartMustCarryTheBootSectorsMediaByte) {
  const std::vector<uint8_t> b = FcBootWithClusters(70000, true);  // media 0xF8, 32 reserved sectors
  struct Case {
    uint8_t first;
    bool confirmed;
  } cases[] = {{0xFF, false}, {0xF8, true}};
  for (const Case& c : cases) {
    FcSizedDevice device(1 << 20);
    CFatCompleteSearch search;
    search.SetStorageDevice(&device);
    ASSERT_TRUE(search.AnalyzeDBRSector(100, b.data()));
    std::vector<uint8_t> fat(512, 0);
    // Read as little-endian entries this is 0x0FFFFFFF or 0x0FFFFFF8, then 0x0FFFFFFF; the low
    // byte of entry 0 is the media byte. The sector is then offered at 132, where the first FAT
    // follows the 32 reserved sectors.
    const uint8_t head[8] = {c.first, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    std::memcpy(fat.data(), head, 8);
    search.AnalyzeSector(100 + 32, fat.data());
    bool confirmed = false;
    for (CFATSearchedPartitionInfo* p : search.GetCandidates()) {
      if (p->GetStartSector() == 100) confirmed = (p->GetFlags() & 0x040) != 0;
    }
    EXPECT_EQ(confirmed, c.confirmed) << int{c.first};
  }
}

TEST(FatCompleteUnits, TruncatedImageKeepsTheBootSectorsKindAndClipsTheExtent) {
  const std::vector<uint8_t> b = FcBootWithClusters(200000, true);
  const CFATBootSector boot(b.data(), 512);
  ASSERT_TRUE(boot.IsFAT());
  FcSizedDevice device(5000);  // ends inside the first FAT
  CFatCompleteSearch search;
  search.SetStorageDevice(&device);
  std::unique_ptr<CFATSearchedPartitionInfo> made(search.CreatePartitionFromDBR(10, boot, false));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->dwFileSystemType, 2u);
  EXPECT_EQ(made->GetClusterCount(), 200000u);
  // 5,000 sectors less the start at 10. The cluster count above is not clipped with it.
  EXPECT_EQ(made->GetTotalSectors(), 4990u);
}

TEST(FatCompleteUnits, LoadFilePropertiesGivesOneRunUntilTheSearchEnds) {
  CFatCompleteSearch search;
  CFATSearchedPartitionInfo record(512);
  // 4 sectors of 512 bytes make 2,048-byte clusters. The 1,000 clusters are numbered 2 to 1,001,
  // so 1,002 is the first one outside.
  record.dwSectorsPerCluster = 4;
  record.SetClusterCount(1000);
  // In the first case cluster 7 starts at 7 - 2 = 5, and 10,000 / 2,048 rounds up to 5 clusters.
  // Clusters 0 and 1, the one past the end and a size of 0 give no run, yet the call still returns
  // 1.
  struct Case {
    int64_t first;
    uint64_t size;
    int64_t start, length;  // -1: no runs
  } cases[] = {{7, 10000, 5, 5}, {1, 10000, -1, -1}, {0, 10000, -1, -1}, {1002, 10, -1, -1}, {7, 0, -1, -1}};
  for (const Case& c : cases) {
    CFileNode* node = CFileNode::Create();
    auto* props = new CFATFileProperties();
    props->SetSize(c.size);
    node->SetProperties(props);
    node->SetId(c.first);
    EXPECT_EQ(search.LoadFileProperties(node, &record), 1);
    std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
    CDataRun* r = runs ? runs->GetFirstRun() : nullptr;
    if (c.start < 0) {
      EXPECT_EQ(r, nullptr) << c.first;
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->start, c.start);
      EXPECT_EQ(r->length, c.length);
    }
    CFileNode::DeleteNode(node);
  }
  search.EndSearch();
  CFileNode* node = CFileNode::Create();
  auto* props = new CFATFileProperties();
  props->SetSize(10000);
  node->SetProperties(props);
  // The same cluster and size gave a run above; after EndSearch they must give none.
  node->SetId(7);
  search.LoadFileProperties(node, &record);
  std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
  EXPECT_TRUE(!runs || runs->GetFirstRun() == nullptr);
  CFileNode::DeleteNode(node);
}

// Keeps a saved state in memory. Write appends and Read goes on from at, which starts at 0, so one
// object can be written and then read back without a rewind.
class FcMemoryData : public IRSData {
 public:
  bool CheckHeader() override { return true; }
  bool Open(const char*, bool) override { return true; }
  bool Close() override { return true; }
  bool WriteHeader(const RSFileHeader*) override { return true; }
  bool ReadHeader(RSFileHeader*) override { return true; }
  uint32_t GetHeaderValue() override { return 0; }
  bool SetHeaderValue(uint32_t) override { return true; }
  bool SetName(const char*) override { return true; }
  bool GetName(char*, int32_t) override { return true; }
  bool BeginBlock(const GUID*) override { return true; }
  bool EndBlock() override { return true; }
  uint32_t GetBlockLength() override { return static_cast<uint32_t>(bytes.size()); }
  bool Read(void* buffer, uint32_t count) override {
    // Throws before copying anything, so a loader cannot run past the data.
    if (at + count > bytes.size()) throw CRSException(1);
    std::memcpy(buffer, bytes.data() + at, count);
    at += count;
    return true;
  }
  bool Write(const void* data, uint32_t count) override {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + count);
    return true;
  }
  std::vector<uint8_t> bytes;
  size_t at = 0;
};

TEST(FatCompleteUnits, StateSavesThreeSectorsAsGoldenBytesAndLoadsThemBack) {
  CFatCompleteSearch search;
  // Entered out of order and with one sector number above 32 bits, as the saved form is sorted by
  // sector and gives the number 8 bytes.
  search.MutableFolderSectors()[300] = {7, 0};
  search.MutableFolderSectors()[100] = {0xFFFFFFFF, 0xFFFFFFFF};
  search.MutableFolderSectors()[0x1122334455] = {2, 3};
  FcMemoryData data;
  search.SaveState(&data);
  // A 4-byte count, then 16 bytes a record, low byte first: 8 for the sector, 4 for the cluster in
  // "." and 4 for the one in "..".
  const std::vector<uint8_t> golden = {
      3, 0, 0, 0,                                                                      //
      100, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,        //
      0x2C, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0,                               //
      0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(data.bytes, golden);
  CFatCompleteSearch loaded;
  // Must be gone after the load, which replaces the map instead of adding to it.
  loaded.MutableFolderSectors()[5] = {1, 1};
  loaded.LoadState(&data);
  EXPECT_EQ(loaded.GetFolderSectors(), search.GetFolderSectors());

  FcMemoryData hostile;
  // Claims 4,294,967,295 records and holds 3 bytes of the first, so the load must end in the
  // exception.
  hostile.bytes = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
  CFatCompleteSearch victim;
  EXPECT_THROW(victim.LoadState(&hostile), CRSException);
}

TEST(FatCompleteUnits, HandOverKeepsCandidatesDuringTheScanAndGivesThemOnceAfter) {
  FcSizedDevice device(81000);
  CFatCompleteSearch search;
  search.SetStorageDevice(&device);
  // Two folder clusters of one FAT16 volume at (origin 1000, 4 sectors per cluster).
  search.AnalyzeFirstFolderSector(1000 + 4 * 8, 10);
  const size_t proposed = search.GetCandidates().size();
  EXPECT_GE(proposed, 1u);
  // Cluster 20 at sector 1,072: 40 sectors for 10 clusters make 4 per cluster, which agrees with
  // the first folder on origin 1,000.
  search.AnalyzeFirstFolderSector(1000 + 4 * 18, 20);
  std::vector<CSearchedPartitionInfo*> during;
  search.GetSearchedPartitions(&during);
  // Lending during the scan leaves the candidates in the search. After EndSearch they are handed
  // over once, and a second call gives nothing.
  EXPECT_EQ(search.GetCandidates().size(), proposed);
  search.EndSearch();
  std::vector<CSearchedPartitionInfo*> after;
  search.GetSearchedPartitions(&after);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->u64StartSector, 1000 + 4 * 8 - 4 * 8u);
  EXPECT_EQ(after[0]->u64Confirmations, 1u);
  std::vector<CSearchedPartitionInfo*> again;
  search.GetSearchedPartitions(&again);
  EXPECT_TRUE(again.empty());
}

}  // namespace
}  // namespace nvk::test
