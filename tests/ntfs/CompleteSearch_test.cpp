// The NTFS complete search over whole disks made by the real tools: volumes that no partition
// table describes any more are found from their boot sectors and $MFT records, scored and
// accepted, and their trees (deleted files included) rebuilt through the complete scan.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/nodes/FileNode.h"
#include "ntfs/NtfsCompleteSearch.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/ScanHarness.h"
#include "tests/ntfs/NtfsScanSupport.h"

namespace nvk::test {
namespace {

Content VolumeContent() {
  return Content()
      .Dir("/docs")
      .File("/docs/keep.txt", std::string(5000, 'k'))
      .File("/docs/gone.txt", std::string(7000, 'g'))
      .Dir("/old")
      .File("/old/inner.bin", std::string(9000, 'i'))
      .File("/top.txt", std::string(300, 't'))
      .Delete("/docs/gone.txt")
      .Delete("/old");
}

// One NTFS volume at kStart of a disk whose MBR is zeroed; `wipeBoot` also zeroes the volume's
// primary boot sector.
KitImage LostVolumeDisk(uint32_t clusterSize, bool wipeBoot, KitImage* volume) {
  NtfsOptions options;
  options.sizeBytes = 24 * kMiB;
  options.clusterSize = clusterSize;
  *volume = MakeNtfs(options, VolumeContent());
  DiskOptions d;
  d.sizeBytes = 40 * kMiB;
  d.sfdiskScript = "label: dos\nstart=2048, size=49152, type=7\n";
  d.volumes = {{kStart, volume->path}};
  const KitImage disk = MakeDisk(d);
  const std::string recipe = "ntfs-lost-" + std::to_string(clusterSize) + (wipeBoot ? "-wiped:" : ":") + disk.path;
  return CachedImage(recipe, [&disk, wipeBoot](const std::string& out, Manifest&) {
    const std::string copy = WritableCopy(disk, out);
    PatchFile(copy, 0, std::string(512, '\0'));
    if (wipeBoot) PatchFile(copy, kStart * 512, std::string(512, '\0'));
  });
}

const FoundPartition* NtfsAt(const ScanOutcome& out, uint64_t start) {
  for (const FoundPartition& p : out.partitions) {
    if (p.type == kFsNTFS && static_cast<uint64_t>(p.startSector) == start) return &p;
  }
  return nullptr;
}

struct LostCase {
  const char* name;
  uint32_t clusterSize;
  bool wipeBoot;
};

class LostVolume : public ::testing::TestWithParam<LostCase> {};

TEST_P(LostVolume, FoundAcceptedAndItsTreeRebuiltWithDeletedFiles) {
  const LostCase& c = GetParam();
  KitImage volume;
  const KitImage disk = LostVolumeDisk(c.clusterSize, c.wipeBoot, &volume);
  const ScanOutcome out = RunScan(disk.path, 1, 8, 512, 1);
  ASSERT_EQ(out.endings, 1u);
  EXPECT_EQ(out.rc, 0u);
  const FoundPartition* hit = NtfsAt(out, kStart);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->sectorsPerCluster, c.clusterSize / 512);
  for (const ManifestEntry* e : volume.manifest.Live()) {
    if (e->directory) continue;
    bool found = false;
    for (const FoundFile& f : hit->files) found = found || (f.path == e->path && f.size == e->size && !f.deleted);
    EXPECT_TRUE(found) << "live " << e->path;
  }
  for (const ManifestEntry* e : volume.manifest.Deleted()) {
    if (e->directory) continue;
    bool found = false;
    for (const FoundFile& f : hit->files) found = found || (f.path == e->path && f.size == e->size && f.deleted);
    EXPECT_TRUE(found) << "deleted " << e->path;
  }
  for (const FoundFile& f : hit->files) EXPECT_NE(f.path.rfind("/$", 0), 0u) << f.path;
}

INSTANTIATE_TEST_SUITE_P(Disks, LostVolume,
                         ::testing::Values(LostCase{"c4k", 4096, false}, LostCase{"c4kWiped", 4096, true},
                                           LostCase{"c16k", 16384, false}, LostCase{"c64k", 65536, false},
                                           LostCase{"c64kWiped", 65536, true}),
                         [](const ::testing::TestParamInfo<LostCase>& i) { return std::string(i.param.name); });

// The walk's evidence on its own: flags and points of the true candidate, from the disk's bytes.
TEST(NtfsCompleteSearch, FlagsAndPointsOfTheTrueCandidate) {
  struct Row {
    uint32_t clusterSize;
    bool wipeBoot;
    uint32_t flags;
  };
  for (const Row& r : {Row{4096, false, 1 | 2 | 4}, Row{4096, true, 2 | 4}, Row{65536, false, 1 | 2 | 4}}) {
    SCOPED_TRACE(r.clusterSize * 10 + r.wipeBoot);
    KitImage volume;
    const KitImage disk = LostVolumeDisk(r.clusterSize, r.wipeBoot, &volume);
    const std::string bytes = ReadFileBytes(disk.path, 0, static_cast<size_t>(disk.size));
    CMemoryStorageDevice device(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    CNTFSSearchController search;
    search.SetStorageDevice(&device);
    search.SetSectorsPerRead(8192);
    search.BeginSearch();
    // Chunks of an odd length put records across chunk ends.
    const uint64_t total = device.GetTotalSectors();
    for (uint64_t first = 0; first < total; first += 8191) search.AnalyzeSectors(first, std::min<uint64_t>(8191, total - first));
    search.EndSearch();
    std::vector<CSearchedPartitionInfo*> found;
    search.GetSearchedPartitions(&found);
    // Equal candidates (same start and cluster size) may coexist: the best scored one is the
    // volume's.
    CSearchedNTFSPartitionInfo* hit = nullptr;
    for (CSearchedPartitionInfo* p : found) {
      if (p->u64StartSector == kStart && p->dwSectorsPerCluster == r.clusterSize / 512 &&
          (hit == nullptr || p->u64Points > hit->u64Points)) {
        hit = static_cast<CSearchedNTFSPartitionInfo*>(p);
      }
    }
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->GetFlags(), r.flags);
    const uint64_t points = hit->u64Points;
    CNTFSSearchController::ScorePartition(hit);
    EXPECT_EQ(hit->u64Points, points);
    EXPECT_EQ(hit->GetSearchController(), &search);
    // With its primary boot sector: the boot sector's size (the volume less its backup sector),
    // cut to whole clusters. Without: the clusters its $Bitmap covers (whole bytes of it).
    const uint64_t spc = r.clusterSize / 512;
    const uint64_t clusters = (volume.size / 512 - 1) / spc;
    EXPECT_EQ(hit->GetTotalSectors(), r.wipeBoot ? (clusters + 7) / 8 * 8 * spc : clusters * spc);
  }
}

TEST(NtfsCompleteSearch, ScoreFromFlagsAndContentTerms) {
  struct Row {
    uint32_t flags;
    int64_t log, attrDef, upCase;
    uint64_t points;
  };
  for (const Row& r : {Row{1 | 2 | 4, -1, -1, -1, 50}, Row{1 | 2 | 4, -1, 5, -1, 60}, Row{1 | 2 | 4, -1, 5, 256, 70},
                       Row{1 | 2 | 4 | 8 | 16 | 32 | 64 | 128, 10000, 5, 256, 120}, Row{32, 9999, 4, 255, 0},
                       Row{8 | 16, 20000, 1000, 100000, 50}, Row{1 | 2 | 4, 20000, 5, 256, 80},
                       Row{1 | 2 | 4, 9999, 4, 255, 50}}) {
    CSearchedNTFSPartitionInfo c(512);
    c.SetFlags(r.flags);
    c.i64LogFileSectorsMatched = r.log;
    c.i64AttrDefSectorsMatched = r.attrDef;
    c.i64UpCaseSectorsMatched = r.upCase;
    CNTFSSearchController::ScorePartition(&c);
    EXPECT_EQ(c.u64Points, r.points) << r.flags;
  }
}

// A sector flood: every sector the same valid boot sector, or the same $MFT record. The walk
// ends with a bounded candidate set, and no candidate reaches past the device.
TEST(NtfsCompleteSearch, FloodsStayBounded) {
  KitImage volume;
  const KitImage disk = LostVolumeDisk(4096, false, &volume);
  const std::string boot = ReadFileBytes(disk.path, kStart * 512, 512);
  const uint64_t mftLcn = [&] {
    uint64_t v = 0;
    std::memcpy(&v, boot.data() + 0x30, 8);
    return v;
  }();
  const std::string mft = ReadFileBytes(disk.path, (kStart + mftLcn * 8) * 512, 1024);
  for (const std::string& unit : {boot, mft}) {
    const uint64_t sectors = 4096;
    std::string fill;
    while (fill.size() < sectors * 512) fill += unit;
    fill.resize(sectors * 512);
    CMemoryStorageDevice device(std::vector<uint8_t>(fill.begin(), fill.end()));
    CNTFSSearchController search;
    search.SetStorageDevice(&device);
    search.SetSectorsPerRead(1000);
    search.BeginSearch();
    for (uint64_t first = 0; first < sectors; first += 1000) search.AnalyzeSectors(first, std::min<uint64_t>(1000, sectors - first));
    search.EndSearch();
    std::vector<CSearchedPartitionInfo*> found;
    search.GetSearchedPartitions(&found);
    EXPECT_LE(found.size(), sectors * 8);
    for (CSearchedPartitionInfo* p : found) {
      EXPECT_LE(p->u64StartSector + p->GetTotalSectors(), sectors);
    }
  }
}

}  // namespace
}  // namespace nvk::test
