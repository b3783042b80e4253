// The whole road over a dynamic-disk volume: an NTFS volume on a RAID-5 set whose one member disk
// is gone is assembled from the other two, the deleted-file scan lists its deleted files and the
// writer recovers them with their original bytes (the missing member's share rebuilt from parity).
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "storage/DiskDevice.h"
#include "storage/DynamicDisk.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/LdmKit.h"
#include "tests/ntfs/DeletedScanSupport.h"
#include "tests/ntfs/NtfsScanSupport.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::ntfs;

class DynamicRoad : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DynamicRoad, Raid5WithAMemberMissingGivesBackItsDeletedFiles) {
  const LdmSet& set = LdmKitSet(GetParam());
  // Members 0 and 2 only: the RAID-5 volume (number 5) has lost one of its three columns.
  std::vector<std::unique_ptr<CDiskDevice>> members;
  std::list<IStorageDevice*> disks;
  for (size_t i : {size_t{0}, size_t{2}}) {
    members.push_back(std::make_unique<CDiskDevice>(set.members[i], set.ss));
    ASSERT_TRUE(members.back()->IsOpen()) << set.members[i];
    disks.push_back(members.back().get());
  }
  std::vector<std::unique_ptr<DynamicVolumeRecord>> records;
  CDynamicDiskAnalyze().CollectDynamicVolumes(disks, records);
  DynamicVolumeRecord* raid = nullptr;
  for (const auto& r : records)
    if (std::string(r->typeName) == "RAID5") raid = r.get();
  ASSERT_NE(raid, nullptr);
  EXPECT_EQ(raid->fileSystemType, int32_t{kFsNTFS});
  EXPECT_STREQ(raid->label, "RAIDVOL");

  DeletedScan scan;
  RunDeletedScan(raid->device.get(), &scan);
  ASSERT_EQ(scan.result, 0u);
  ASSERT_NE(scan.tree.root, nullptr);
  TempDir out;
  std::string made;
  ASSERT_EQ(RecoverSelected(raid->device.get(), scan.tree.root, out.path(), &made), 0);
  size_t checked = 0;
  for (const ManifestEntry* e : set.ntfsManifest.Deleted()) {
    if (e->Is("overwritten")) continue;
    ASSERT_TRUE(scan.paths.count(e->path)) << e->path;
    if (e->directory) continue;
    EXPECT_EQ(Sha256File(made + e->path), e->sha256) << e->path;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, DynamicRoad, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "Sectors" + std::to_string(info.param); });

}  // namespace
