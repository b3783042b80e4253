// Sparse files that ntfs-3g wrote past the end of the whole device: their run lists reach their
// sizes through holes and map a few clusters inside the volume, so both scans list them at their
// paths and recovery gives their bytes, holes as zeros.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanInterfaces.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/ntfs/DeletedScanSupport.h"
#include "tests/ntfs/NtfsScanSupport.h"

namespace nvk::test {
namespace {

// A 12 MiB volume that is the whole device (no partition table): every sparse file below is
// larger than the device; one maps only its last 64 KiB (its run list opens with a hole).
const KitImage& SparseVolume() {
  static const KitImage image = [] {
    NtfsOptions options;
    options.sizeBytes = 12 * kMiB;
    options.clusterSize = 4096;
    Content c;
    c.File("/plain.txt", SeededBytes(1, 30000))
        .WriteAt("/part1/tail.bin", 14 * kMiB, SeededBytes(2, 65536))
        .WriteAt("/vm/disk.img", 0, SeededBytes(3, 65536))
        .WriteAt("/vm/disk.img", 20 * kMiB, SeededBytes(4, 65536))
        .WriteAt("/vm/disk.img", 64 * kMiB - 65536, SeededBytes(5, 65536))
        .WriteAt("/vm/old.img", 30 * kMiB, SeededBytes(6, 65536))
        .Delete("/vm/old.img");
    return MakeNtfs(options, c);
  }();
  return image;
}

// Checks that every file of `wanted` is listed at its path with its size, and that recovery of
// everything selected below root gives its bytes.
void ExpectListedAndExact(IStorageDevice* device, CFileNode* root,
                          const std::vector<const ManifestEntry*>& wanted) {
  std::map<std::string, CFileNode*> paths;
  CollectPaths(root, "", &paths, true);
  TempDir out;
  std::string made;
  ASSERT_EQ(RecoverSelected(device, root, out.path(), &made), 0);
  for (const ManifestEntry* e : wanted) {
    SCOPED_TRACE(e->path);
    const auto it = paths.find(e->path);
    ASSERT_NE(it, paths.end());
    EXPECT_EQ(it->second->GetProperties()->GetSize(), e->size);
    EXPECT_EQ(Sha256File(made + e->path), e->sha256);
  }
}

TEST(SparseLargerThanDevice, CompleteScanListsThemAndRecoversThemExactly) {
  const KitImage& kit = SparseVolume();
  CDiskDevice device(kit.path);
  ASSERT_TRUE(device.IsOpen());
  // What the test stands on: every one of them is larger than the device, and sparse.
  const uint64_t deviceBytes = device.GetTotalSectors() * device.GetSectorSize();
  for (const char* path : {"/part1/tail.bin", "/vm/disk.img", "/vm/old.img"}) {
    EXPECT_GT(kit.manifest.Get(path).size, deviceBytes) << path;
    EXPECT_TRUE(kit.manifest.Get(path).Is("sparse")) << path;
  }
  static CRecoveryFilter* filter = [] {
    auto* f = new CRecoveryFilter();
    f->SetFlag(127);
    return f;
  }();
  IRecoveryController* controller = CreateRecoveryController(1);
  ASSERT_NE(controller, nullptr);
  ASSERT_EQ(controller->Init(filter), 1u);
  RootsTree tree;
  QuietProgress progress;
  ASSERT_EQ(controller->Run(&device, &progress, &tree, "disk", 0), 0u);
  CFileSystemNode* root = NtfsRootAt(tree.roots, 0);
  ASSERT_NE(root, nullptr);
  ExpectListedAndExact(&device, root,
                       {&kit.manifest.Get("/plain.txt"), &kit.manifest.Get("/part1/tail.bin"),
                        &kit.manifest.Get("/vm/disk.img"), &kit.manifest.Get("/vm/old.img")});
  controller->Release();
}

TEST(SparseLargerThanDevice, DeletedScanListsTheDeletedOneAndRecoversItExactly) {
  const KitImage& kit = SparseVolume();
  CDiskDevice device(kit.path);
  ASSERT_TRUE(device.IsOpen());
  ntfs::DeletedScan scan;
  ntfs::RunDeletedScan(&device, &scan);
  ASSERT_EQ(scan.result, 0u);
  ASSERT_NE(scan.tree.root, nullptr);
  ExpectListedAndExact(&device, scan.tree.root, {&kit.manifest.Get("/vm/old.img")});
}

}  // namespace
}  // namespace nvk::test
