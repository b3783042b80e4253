// The exFAT complete search over kit disks: a driver-filled exFAT volume at sector 2048 and a
// FAT32 after it, with the table, the boot region or the volume's first sectors damaged in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatCompleteSearch.h"
#include "model/recover/RecoverJob.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanHarness.h"
#include "tests/model/UsedRunsCheck.h"
#include "tests/storage/StorageTestUtil.h"

namespace nvk::test::exfatc {
namespace {

struct FoundCase {
  const char* name;
  uint32_t clusterBytes;
  uint32_t sectorSize;
  uint32_t zeroFrom;   // volume sectors [zeroFrom, zeroTo) zeroed (none when equal)
  uint32_t zeroTo;
  uint32_t wantFlags;  // flags every emitted true partition holds
  uint64_t wantPoints;
  bool fatChained;     // chained files are whole
  int fatBits = 32;  // of the FAT volume after it
  bool zeroUpcase = false;  // the up-case table's first cluster zeroed too
  bool zeroFatStart = false;  // the FAT's first sector zeroed too
};

void PrintTo(const FoundCase& c, std::ostream* os) { *os << c.name; }

class ExfatCompleteFound : public ::testing::TestWithParam<FoundCase> {};

TEST_P(ExfatCompleteFound, FindsTheVolumeAndItsTree) {
  const FoundCase& c = GetParam();
  const ExfatDisk made = MakeExfatDisk(c.clusterBytes, c.sectorSize, c.fatBits);
  CDiskDevice disk(made.disk.path, c.sectorSize);
  OverlayDevice device(&disk);
  // The MBR is gone in every case.
  std::fill(device.Sector(0).begin(), device.Sector(0).end(), 0);
  const uint64_t start = c.sectorSize == 512 ? kExfatDiskStart : kExfatDiskStart / 8;
  for (uint32_t s = c.zeroFrom; s < c.zeroTo; ++s) {
    auto& bytes = device.Sector(static_cast<int64_t>(start + s));
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  if (c.zeroUpcase) {
    const exfat::ExfatGeometry vg(ReadWholeFile(made.volume.path));
    const std::vector<uint8_t> volume = ReadWholeFile(made.volume.path);
    const uint64_t root = vg.ClusterByte(vg.rootCluster);
    uint32_t upcase = 0;
    for (uint64_t at = root; at < root + vg.ClusterBytes(); at += 32) {
      if (volume[at] == 0x82) upcase = exfat::Le32At(volume, at + 20);
    }
    ASSERT_GE(upcase, 2u);
    const uint64_t first = vg.heap + uint64_t{upcase - 2} * vg.spc;
    for (uint64_t s = first; s < first + vg.spc; ++s) {
      auto& bytes = device.Sector(static_cast<int64_t>(start + s));
      std::fill(bytes.begin(), bytes.end(), 0);
    }
  }
  if (c.zeroFatStart) {
    const exfat::ExfatGeometry vg(ReadWholeFile(made.volume.path));
    auto& bytes = device.Sector(static_cast<int64_t>(start + vg.fatStart));
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  const std::vector<uint8_t> boot = [&] {
    std::vector<uint8_t> b(c.sectorSize);
    disk.ReadSectors(b.data(), static_cast<int64_t>(start), 1);
    return b;
  }();
  const exfat::ExfatGeometry g(boot);
  auto run = RunDirect(&device);
  const auto& found = run->search->GetFound();
  CExFatPartitionEx* hit = FoundVolume(*run->search, start + g.heap, g.spc);
  ASSERT_NE(hit, nullptr);
  // The backup boot sector read as a main boot sector puts the heap 12 sectors on; with 512-byte
  // clusters that is whole clusters and the reading sorts first, yet it must not be emitted.
  for (const auto& p : found) {
    EXPECT_FALSE(p->heapStart == start + g.heap + 12 && p->sectorsPerCluster == g.spc) << "shifted reading emitted";
  }
  EXPECT_EQ(hit->flags & c.wantFlags, c.wantFlags);
  EXPECT_EQ(hit->u64Points, c.wantPoints);

  const auto tree = VolumeTree(*run, hit);
  std::map<std::string, const TreeFile*> byPath;
  for (const TreeFile& f : tree) byPath[f.path + (f.deleted ? "#d" : "")] = &f;
  for (const ManifestEntry& e : made.volume.manifest.entries) {
    const std::string key = e.path + (e.deleted ? "#d" : "");
    auto it = byPath.find(key);
    if (it == byPath.end()) {
      ADD_FAILURE() << "missing " << key;
      continue;
    }
    if (!e.directory) {
      EXPECT_EQ(it->second->size, e.size) << e.path;
    }
  }
  for (const TreeFile& f : tree) EXPECT_EQ(f.path.find("/?"), std::string::npos) << "not placed: " << f.path;

  // Through the writer: live files (NoFatChain, and chained when the FAT is known) and deleted
  // NoFatChain files whole; anything else partial, never reported done.
  const std::vector<uint8_t> volumeBytes = ReadWholeFile(made.volume.path);
  std::map<std::string, exfat::ImageSet> sets;
  for (exfat::ImageSet& set : exfat::WalkImageSets(volumeBytes)) sets[set.path + (set.inUse ? "" : "#d")] = set;
  const auto recovered = RecoverVolume(&device, *run, hit);
  const auto reports = recovered->ByPath();
  size_t whole = 0;
  for (const TreeFile& f : tree) {
    if (f.directory || f.path.find("/?") != std::string::npos ) continue;
    const ManifestEntry* e = nullptr;
    for (const ManifestEntry& m : made.volume.manifest.entries) {
      if (m.path == f.path && m.deleted == f.deleted) e = &m;
    }
    if (e == nullptr || e->size == 0) continue;
    SCOPED_TRACE(f.path);
    auto report = reports.find(f.path);
    ASSERT_NE(report, reports.end());
    const exfat::ImageSet& set = sets[f.path + (f.deleted ? "#d" : "")];
    const bool expectWhole = f.deleted ? set.noFatChain
                                       : (set.noFatChain || c.fatChained || e->size <= c.clusterBytes);
    if (report->second->state == RecoveredState::kDone) {
      EXPECT_EQ(Sha256File(report->second->path), e->sha256) << "reported done";
      ++whole;
    } else {
      EXPECT_EQ(report->second->state, RecoveredState::kPartial);
    }
    if (expectWhole) {
      EXPECT_EQ(report->second->state, RecoveredState::kDone);
    }
  }
  EXPECT_GT(whole, 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, ExfatCompleteFound,
    ::testing::Values(FoundCase{"Intact4K", 4096, 512, 0, 0, kExFatCandMain | kExFatCandBackup | kExFatCandFat1, 95, true},
                      FoundCase{"MainZeroed4K", 4096, 512, 0, 1, kExFatCandBackup | kExFatCandFat1, 90, true},
                      // The root holds an empty file: the root hypotheses still stand.
                      FoundCase{"BootRegionZeroed4K", 4096, 512, 0, 24, kExFatCandRoot, 20, false},
                      // Without the up-case sighting the root's own entries and the folder pairs
                      // place it.
                      FoundCase{"BootRegionAndUpcaseZeroed4K", 4096, 512, 0, 24, kExFatCandRoot, 20, false, 32, true},
                      // The backup read as a main boot sector is 12 whole clusters off and sorts first; the
                      // true volume's FAT, root and up-case table sit at the backup reading's places.
                      FoundCase{"MainZeroed512", 512, 512, 0, 1, kExFatCandBackup | kExFatCandFat1, 90, true},
                      // No FAT start seen either (its first entries gone, and the chains through them):
                      // the root directory and its up-case table at the backup reading's places still
                      // tell the two readings apart.
                      FoundCase{"MainAndFatStartZeroed512", 512, 512, 0, 1, kExFatCandBackup, 55, false, 32, false, true},
                      FoundCase{"Intact512", 512, 512, 0, 0, kExFatCandMain | kExFatCandBackup | kExFatCandFat1, 95, true},
                      FoundCase{"Intact32K", 32768, 512, 0, 0, kExFatCandMain | kExFatCandBackup | kExFatCandFat1, 95, true},
                      FoundCase{"BootRegionZeroed32K", 32768, 512, 0, 24, kExFatCandRoot, 20, false},
                      // A FAT16's FAT begins F8 FF FF FF FF FF FF FF, as an exFAT FAT does: it
                      // gives no exFAT candidate a FAT bit (points stay 95, never 100).
                      FoundCase{"BesideFat16", 4096, 512, 0, 0, kExFatCandMain | kExFatCandBackup | kExFatCandFat1, 95, true, 16},
                      FoundCase{"Sector4096", 4096, 4096, 0, 0, kExFatCandMain | kExFatCandBackup | kExFatCandFat1, 95, true}),
    [](const ::testing::TestParamInfo<FoundCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nvk::test::exfatc

namespace nvk::test::exfatc {
namespace {

// The whole road: the scan driver, every searcher the program links, the evaluation with several
// partitions allowed, and the trees the browser is shown.
// The runs of sectors the volume uses, read from its allocation bitmap, as 512-byte and 4096-byte
// sectors: they agree with its answer for each run and each gap, and begin at its first sector,
// with its boot region and FAT that the bitmap does not cover, running on into the heap, whose
// first clusters (the bitmap's own, the up-case table's, the root's) are used.
TEST(ExfatCompleteFound, TheVolumeListsTheRunsItsBitmapMarksUsed) {
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    const ExfatDisk made = MakeExfatDisk(4096, sectorSize);
    CDiskDevice disk(made.disk.path, sectorSize);
    OverlayDevice device(&disk);
    std::fill(device.Sector(0).begin(), device.Sector(0).end(), 0);
    const uint64_t start = sectorSize == 512 ? kExfatDiskStart : kExfatDiskStart / 8;
    std::vector<uint8_t> boot(sectorSize);
    disk.ReadSectors(boot.data(), static_cast<int64_t>(start), 1);
    const exfat::ExfatGeometry g(boot);
    auto run = RunDirect(&device);
    CExFatPartitionEx* hit = FoundVolume(*run->search, start + g.heap, g.spc);
    ASSERT_NE(hit, nullptr);
    ASSERT_EQ(hit->u64AreaStart, start);
    const SectorRuns runs = CheckedUsedRuns(*run->search, hit, start, start + hit->u64TotalSectors);
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs.front().first, start);
    EXPECT_GT(runs.front().second, start + g.heap);
  }
}

// Where the volume's own structures belong: its boot region and the backup after it, and its FAT,
// as its boot sector (or, the main one zeroed, the backup) places them; none before the volume,
// between its FAT and its heap, or past its end; in the heap the search cannot tell (its bitmap,
// up-case table and root lie in clusters). A volume found from its backup alone answers the same
// for its first sector, where its boot sector belonged.
TEST(ExfatCompleteFound, TheVolumeKeepsItsStructuresInItsBootRegionsAndFat) {
  for (const uint32_t sectorSize : {512u, 4096u}) {
    for (const bool mainZeroed : {false, true}) {
      SCOPED_TRACE(testing::Message() << sectorSize << (mainZeroed ? " main zeroed" : ""));
      const ExfatDisk made = MakeExfatDisk(4096, sectorSize);
      CDiskDevice disk(made.disk.path, sectorSize);
      OverlayDevice device(&disk);
      const uint64_t start = sectorSize == 512 ? kExfatDiskStart : kExfatDiskStart / 8;
      std::vector<uint8_t> boot(sectorSize);
      disk.ReadSectors(boot.data(), static_cast<int64_t>(start), 1);
      const exfat::ExfatGeometry g(boot);
      if (mainZeroed) std::fill(device.Sector(start).begin(), device.Sector(start).end(), 0);
      auto run = RunDirect(&device);
      CExFatPartitionEx* hit = FoundVolume(*run->search, start + g.heap, g.spc);
      ASSERT_NE(hit, nullptr);
      ASSERT_EQ(hit->u64AreaStart, start);
      EXPECT_EQ((hit->flags & kExFatCandMain) == 0, mainZeroed);
      ASSERT_GT(g.fatStart, 24u);
      ASSERT_LT(g.fatStart + g.fatLength, g.heap);
      CExFatCompleteSearch& s = *run->search;
      const struct {
        const char* what;
        uint64_t sector;
        int keeps;
      } cases[] = {
          {"before the volume", start - 1, 0},
          {"main boot sector", start, 1},
          {"main boot region's checksum", start + 11, 1},
          {"backup boot sector", start + 12, 1},
          {"backup boot region's checksum", start + 23, 1},
          {"past the boot regions", start + 24, 0},
          {"FAT's first sector", start + g.fatStart, 1},
          {"FAT's last sector", start + g.fatStart + g.fatLength - 1, 1},
          {"after the FAT", start + g.fatStart + g.fatLength, 0},
          {"heap", start + g.heap, -1},
          {"past the volume", start + hit->volumeLength, 0},
          {"no sector", UINT64_MAX, -1},
      };
      for (const auto& c : cases) EXPECT_EQ(s.KeepsStructureAt(hit, c.sector), c.keeps) << c.what;
      CSearchedPartitionInfo stranger(sectorSize);
      EXPECT_EQ(s.KeepsStructureAt(&stranger, start), -1) << "not the searcher's";
    }
  }
}

TEST(ExfatCompleteRoad, ZeroedTableDiskListsTheVolumeFiles) {
  const ExfatDisk made = MakeExfatDisk(4096);
  const KitImage zeroed = CachedImage("exfatc-zeroed-mbr:" + made.disk.path, [&made](const std::string& out, Manifest&) {
    const std::string copy = WritableCopy(made.disk, out);
    PatchFile(copy, 0, std::string(512, '\0'));
  });
  const ScanOutcome out = RunScan(zeroed.path, 1, 8, 512, 1);
  ASSERT_EQ(out.endings, 1u);
  EXPECT_EQ(out.rc, 0u);
  const exfat::ExfatGeometry g(ReadWholeFile(made.volume.path));
  const FoundPartition* hit = nullptr;
  for (const FoundPartition& p : out.partitions) {
    if (p.type == kFsEXFAT && static_cast<uint64_t>(p.startSector) == kExfatDiskStart + g.heap) hit = &p;
  }
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->sectorsPerCluster, g.spc);
  for (const ManifestEntry* e : made.volume.manifest.Live()) {
    if (e->directory) continue;
    bool found = false;
    for (const FoundFile& f : hit->files) found = found || (f.path == e->path && f.size == e->size && !f.deleted);
    EXPECT_TRUE(found) << e->path;
  }
  for (const ManifestEntry& e : made.volume.manifest.entries) {
    if (!e.deleted || e.directory) continue;
    bool found = false;
    for (const FoundFile& f : hit->files) found = found || (f.path == e.path && f.deleted);
    EXPECT_TRUE(found) << "deleted " << e.path;
  }
}

}  // namespace
}  // namespace nvk::test::exfatc

namespace nvk::test::exfatc {
namespace {

// A driver-made volume whose boot sectors (main and backup) are patched to end just before its
// last folder: the boot-made partition's tree still reaches that folder and claims it, but the
// folder stays in the search, and the second pass places it on its own with the same geometry
// (its cluster just before its file's). That placement owns nothing the volume did not claim with
// at least its value, so it is dropped at emission: one partition, the boot-made one.
TEST(ExfatCompleteCovered, APlacementCoveredByTheVolumeIsDropped) {
  ExfatOptions o;
  o.extraArgs = {"-c", "4096"};
  o.label = "COVER";
  const KitImage volume = MakeExfat(o, Content()
                                           .Dir("/a")
                                           .File("/a/one.txt", SeededBytes(71, 5000))
                                           .File("/top.bin", SeededBytes(72, 3 * kMiB))
                                           .Dir("/z")
                                           .File("/z/last.txt", SeededBytes(73, 3000)));
  std::vector<uint8_t> image = ReadWholeFile(volume.path);
  const exfat::ExfatGeometry g(image);
  uint32_t folder = 0;
  uint32_t file = 0;
  const std::vector<exfat::ImageSet> sets = exfat::WalkImageSets(image);
  for (const exfat::ImageSet& set : sets) {
    if (set.path == "/z") folder = set.firstCluster;
    if (set.path == "/z/last.txt") file = set.firstCluster;
  }
  ASSERT_GE(folder, 3u);
  ASSERT_EQ(file, folder + 1) << "the driver put the folder's file right after it";
  for (const exfat::ImageSet& set : sets) {
    if (set.path != "/z" && set.path != "/z/last.txt") {
      EXPECT_LT(set.firstCluster, folder) << set.path;
    }
  }
  // The volume ends where the folder's cluster begins (its extent counts from the heap); the
  // cluster count shrinks with it, or the boot sectors would not pass as such.
  const uint64_t length = uint64_t{folder - 2} * g.spc;
  ASSERT_GT(length, g.heap) << "the big file puts the folder far enough from the volume's start";
  const uint64_t count = (length - g.heap) / g.spc + 1;
  for (uint64_t boot : {uint64_t{0}, uint64_t{12}}) {
    for (int i = 0; i < 8; ++i) image[boot * g.ss + 72 + i] = static_cast<uint8_t>(length >> (8 * i));
    for (int i = 0; i < 4; ++i) image[boot * g.ss + 92 + i] = static_cast<uint8_t>(count >> (8 * i));
  }
  constexpr uint64_t start = 2048;
  std::vector<uint8_t> bytes((start + 4096) * 512 + image.size(), 0);
  std::copy(image.begin(), image.end(), bytes.begin() + start * 512);
  CMemoryStorageDevice device(std::move(bytes), 512);
  auto run = RunDirect(&device);
  const auto& found = run->search->GetFound();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->heapStart, start + g.heap);
  EXPECT_EQ(found[0]->sectorsPerCluster, g.spc);
  const uint32_t boot = kExFatCandMain | kExFatCandBackup | kExFatCandFat1;
  EXPECT_EQ(found[0]->flags & boot, boot);
  EXPECT_EQ(found[0]->claimed.count(start + g.heap + uint64_t{folder - 2} * g.spc), 1u)
      << "the folder past the end is the volume's";
}

}  // namespace
}  // namespace nvk::test::exfatc
