// The exFAT deleted-file scan end to end: volumes filled and emptied through the exfat-fuse
// driver, scanned through the deleted-file controller and the real tree builder, recovered through
// the writer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/fixtures/ScopedTz.h"

namespace nvk::test::exfat {
namespace {

const ExfatCase kQuickCases[] = {
    {"Cluster512", 512, 512, 0},
    {"Cluster4K", 4096, 512, 0},
    {"Cluster32K", 32768, 512, 0},
    {"Sector4096Cluster4K", 4096, 4096, 0},
    {"Sector4096Cluster32K", 32768, 4096, 0},
    {"Cluster4KInDisk", 4096, 512, 2048},
    {"Sector4096InDisk", 4096, 4096, 2048},
    {"Cluster4KTokyo", 4096, 512, 0, "Asia/Tokyo"},
};

class ExfatQuickScan : public ::testing::TestWithParam<ExfatCase> {};

TEST_P(ExfatQuickScan, ListsExactlyTheDeletedEntriesAndRecoversThem) {
  const ExfatCase k = GetParam();
  ScopedTz tz(k.timeZone);
  const KitImage volume = ExfatCaseVolume(k);
  {
    // The layouts the tree is meant to hold, as the driver made them.
    const auto sets = DumpExfatSets(volume.path);
    const ExfatSetDump* many = FindExfatSet(sets, "/many");
    const ExfatSetDump* grown = FindExfatSet(sets, "/grown");
    const ExfatSetDump* chained = FindExfatSet(sets, "/chained/c2.bin");
    const ExfatSetDump* big = FindExfatSet(sets, "/big.bin");
    ASSERT_TRUE(many && grown && chained && big);
    EXPECT_TRUE(many->noFatChain && many->clusters.size() >= 3) << "a NoFatChain folder of several clusters";
    EXPECT_TRUE(!grown->noFatChain && grown->clusters.size() >= 2) << "a chained folder";
    EXPECT_TRUE(!chained->noFatChain && !chained->inUse) << "a deleted chained file";
    EXPECT_TRUE(big->noFatChain && !big->inUse) << "a deleted NoFatChain file";
  }
  KitImage image = volume;
  if (k.diskStart != 0) {
    DiskOptions d;
    d.sectorSize = k.sectorSize;
    d.sizeBytes = volume.size + k.diskStart * k.sectorSize + kMiB;
    d.sfdiskScript = "label: dos\nstart=" + std::to_string(k.diskStart) + ", type=7\n";
    d.volumes = {{k.diskStart, volume.path}};
    image = MakeDisk(d);
    image.manifest = volume.manifest;
  }
  CDiskDevice disk(image.path, k.sectorSize);
  ASSERT_TRUE(disk.IsOpen());
  CBasicPartitionDevice window(&disk, k.diskStart, disk.GetTotalSectors() - k.diskStart);
  IStorageDevice* device = k.diskStart != 0 ? static_cast<IStorageDevice*>(&window) : &disk;

  auto scan = fat::RunDeletedScan(device, kFsEXFAT);
  ASSERT_EQ(scan->result, 0u);
  ASSERT_EQ(scan->tree.roots.size(), 1u);
  CFileNode* root = *scan->tree.roots.begin();
  ASSERT_STREQ(root->GetProperties()->GetName(), "exFAT");
  SCOPED_TRACE("listed: " + scan->Listing());

  std::vector<CSearchedPartitionInfo*> records;
  scan->controller->GetQuickSearch()->GetSearchedPartitions(&records);
  ASSERT_EQ(records.size(), 1u);
  const auto* search = static_cast<CExFatQuickSearch*>(scan->controller->GetQuickSearch());
  EXPECT_EQ(records[0]->dwFileSystemType, kFsEXFAT);
  EXPECT_EQ(records[0]->u64AreaStart, 0u);
  const std::string boot = ReadFileBytes(volume.path, 0, 512);
  const ExfatGeometry geometry(std::vector<uint8_t>(boot.begin(), boot.end()));
  EXPECT_EQ(records[0]->u64StartSector, geometry.heap) << "the cluster origin is the heap";
  EXPECT_EQ(records[0]->dwSectorsPerCluster, geometry.spc);
  EXPECT_GT(search->GetStats().directoriesRead, 5u);

  // Exactly the deleted entries: files, and folders (a deleted folder or a live folder on the way
  // to a deleted entry).
  std::map<std::string, const ManifestEntry*> expected;
  for (const ManifestEntry& e : image.manifest.entries) {
    if (e.deleted) expected[e.path] = &e;  // exFAT keeps names as written
  }
  for (const auto& [path, listed] : scan->byPath) {
    if (listed.directory) continue;
    EXPECT_TRUE(expected.count(path) != 0) << "listed but not deleted: " << path;
  }
  for (const auto& [path, entry] : expected) {
    SCOPED_TRACE(path);
    auto found = scan->byPath.find(path);
    ASSERT_NE(found, scan->byPath.end()) << "not listed";
    EXPECT_EQ(found->second.directory, entry->directory);
    IFileProperties* p = found->second.node->GetProperties();
    EXPECT_NE(p->GetState() & kStateDeleted, 0) << "not marked deleted";
    if (entry->directory) continue;
    EXPECT_EQ(found->second.size, entry->size);
    // The driver stored local time of the zone it ran in; the scan keeps that wall-clock value.
    const int64_t shown = fat::UnixOf(found->second.writeTime);
    struct tm local {};
    const time_t t = static_cast<time_t>(entry->mtime);
    localtime_r(&t, &local);
    EXPECT_LE(std::llabs(shown - (entry->mtime + local.tm_gmtoff)), 2);
  }

  // Through the writer: the NoFatChain files whole, and the chained one too: its zeroed chain is
  // read over the free clusters after its first one, around its live neighbour's.
  const auto recovered = RecoverListed(device, *scan);
  const auto reports = recovered->ByPath();
  for (const auto& [path, entry] : expected) {
    if (entry->directory) continue;
    SCOPED_TRACE(path);
    const std::string written = recovered->job.madeFolder + path;
    auto report = reports.find(path);
    ASSERT_NE(report, reports.end()) << "no report for " << written;
    EXPECT_EQ(report->second->state, RecoveredState::kDone) << (entry->Is("chained") ? "chained" : "");
    EXPECT_EQ(Sha256File(written), entry->sha256);
    struct stat st {};
    ASSERT_EQ(stat(written.c_str(), &st), 0);
    EXPECT_LE(std::llabs(static_cast<int64_t>(st.st_mtime) - entry->mtime), 2) << "recovered mtime";
  }
}

INSTANTIATE_TEST_SUITE_P(Kit, ExfatQuickScan, ::testing::ValuesIn(kQuickCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvk::test::exfat
