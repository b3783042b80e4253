// The save worker's file: every block in place, and nothing at the path unless all of it was
// written.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "app/core/ScanResultExport.h"
#include "model/store/RSFile.h"
#include "storage/DiskDevice.h"
#include "storage/SurveyVolumeRecord.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"

namespace {

using namespace nvk::app;
using namespace nvk::test;

TEST(ScanResultExport, BlocksInOrderAndFailuresLeaveNothing) {
  FatOptions fo;
  // 4 MiB is 8192 sectors of 512 bytes, the size of the partition in the script below; the volume
  // is placed at its first sector, 2048.
  fo.sizeBytes = 4 * kMiB;
  const KitImage fat = MakeFat(fo, Content().File("/a.txt", "export"));
  DiskOptions d;
  d.sizeBytes = 8 * kMiB;
  d.sfdiskScript = "label: dos\nstart=2048, size=8192, type=6\n";
  d.volumes = {{2048, fat.path}};
  const KitImage disk = MakeDisk(d);
  CDiskDevice device(disk.path, 512);
  ASSERT_TRUE(device.IsOpen());
  SurveyVolumeRecord record;
  record.fileSystemType = 3;
  record.extents[0] = {2048, 8192, &device};
  std::strcpy(record.label, "EXPORT");
  // Static, so that the tree writer can take its address without capturing it.
  static const GUID treeTag = kRSNodeTreeTag;
  ScanResultContent content;
  content.selectionKeys = {"/home/u/Desktop", "/lost+found"};
  content.partition = &record;
  content.fingerprint = [](const void* disk) {
    return BuildDiskFingerprint(const_cast<CDiskDevice*>(static_cast<const CDiskDevice*>(disk)));
  };
  content.writeTrees = [](IRSData& store) {
    store.BeginBlock(&treeTag);
    store.Write("trees", 5);
    store.EndBlock();
    return true;
  };
  TempDir tmp;
  const std::string path = tmp / "scan.rsf";
  // The blocks are read back below in the order they were written: keys, partition, trees.
  ASSERT_TRUE(ExportScanResult(path, content));

  CRSDataEx reader(CRSData::kModeRead);
  ASSERT_TRUE(reader.Open(path.c_str(), false));
  EXPECT_TRUE(reader.CheckHeader());
  EXPECT_NE(reader.GetHeaderValue(), 0u);
  std::vector<std::string> keys;
  ASSERT_TRUE(ReadSelectionKeysBlock(reader, &keys));
  EXPECT_EQ(keys, content.selectionKeys);
  StoredPartition stored;
  ASSERT_TRUE(ReadPartitionBlock(reader, &stored));
  // The fingerprint is taken from the disk again, so this also shows that the stored one can be
  // reproduced.
  EXPECT_TRUE(MatchesStoredPartition(stored, record, content.fingerprint));
  reader.BeginBlock(&treeTag);
  char trees[5];
  reader.Read(trees, 5);
  EXPECT_EQ(std::string(trees, 5), "trees");
  reader.Close();

  // No partition, failing trees, or trees that throw: the earlier file stays as it was.
  { std::ofstream(path, std::ios::trunc) << "sentinel"; }
  ScanResultContent noPartition = content;
  noPartition.partition = nullptr;
  EXPECT_FALSE(ExportScanResult(path, noPartition));
  ScanResultContent badTrees = content;
  badTrees.writeTrees = [](IRSData&) { return false; };
  EXPECT_FALSE(ExportScanResult(path, badTrees));
  ScanResultContent cancelled = content;
  // The exception does not leave ExportScanResult; it becomes false like the other failures.
  cancelled.writeTrees = [](IRSData&) -> bool { throw CRSException(RSE_CANCELLED); };
  EXPECT_FALSE(ExportScanResult(path, cancelled));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "sentinel");
  // One entry in the directory means that none of the three failures, nor the successful export,
  // left a second file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
