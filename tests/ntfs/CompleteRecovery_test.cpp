// A lost NTFS volume found by the complete scan is recovered byte-exact, after the scan has let
// go of its searchers: nothing the trees hold points at the freed candidates.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/filter/FileTypeFilter.h"
#include "model/scan/RecoveryControllers.h"
#include "model/recover/RecoveryWriter.h"
#include "model/scan/ScanInterfaces.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/ntfs/NtfsScanSupport.h"

namespace nvk::test {
namespace {

// Three files stay live and two are deleted, one of them by deleting its folder. The text of
// tiny.txt is short enough to sit inside its $MFT record, so recovery is tried without clusters of
// its own as well.
Content RecoveryVolumeContent() {
  std::string big(300000, '\0');
  // The pattern repeats after 2048 bytes. gone.bin starts 1000 bytes into it, so its clusters
  // never line up with those of big.bin, and a cluster taken from the wrong one of the two changes
  // the hash.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  return Content()
      .Dir("/docs")
      .File("/docs/keep.txt", std::string(5000, 'k'))
      .File("/docs/big.bin", big)
      .File("/docs/gone.bin", big.substr(1000, 120000))
      .Dir("/old")
      .File("/old/inner.bin", std::string(9000, 'i'))
      .File("/tiny.txt", "resident")
      .Delete("/docs/gone.bin")
      .Delete("/old");
}

struct Case {
  const char* name;
  uint32_t clusterSize;
  bool wipeBoot;
};

class CompleteRecovery : public ::testing::TestWithParam<Case> {};

TEST_P(CompleteRecovery, LostVolumeFilesRecoveredExactlyAfterTheSearchersAreGone) {
  const Case& c = GetParam();
  NtfsOptions options;
  options.sizeBytes = 24 * kMiB;
  options.clusterSize = c.clusterSize;
  const KitImage volume = MakeNtfs(options, RecoveryVolumeContent());
  DiskOptions d;
  d.sizeBytes = 40 * kMiB;
  // The partition's 49152 sectors of 512 bytes are exactly the volume's 24 MiB; the two sizes have
  // to change together.
  d.sfdiskScript = "label: dos\nstart=2048, size=49152, type=7\n";
  d.volumes = {{kStart, volume.path}};
  const KitImage plain = MakeDisk(d);
  const bool wipe = c.wipeBoot;
  // The recipe names both the case and the source image, so an image with its boot sector wiped is
  // not taken for one that keeps it.
  const KitImage disk = CachedImage(std::string("ntfs-recover-") + c.name + ":" + plain.path,
                                    [&plain, wipe](const std::string& out, Manifest&) {
                                      const std::string copy = WritableCopy(plain, out);
                                      // Zeroing sector 0 removes the partition table, which leaves
                                      // the scan to find the volume by its own structures.
                                      PatchFile(copy, 0, std::string(512, '\0'));
                                      // Only the primary boot sector goes; the backup at the
                                      // volume's end stays in place.
                                      if (wipe) PatchFile(copy, kStart * 512, std::string(512, '\0'));
                                    });

  CDiskDevice device(disk.path);
  ASSERT_TRUE(device.IsOpen());
  // One filter, made on first use, serves every case and is not deleted, so the pointer handed to
  // Init stays valid for as long as a controller may use it.
  static CRecoveryFilter* filter = [] {
    auto* f = new CRecoveryFilter();
    f->SetFlag(127);
    return f;
  }();
  IRecoveryController* controller = CreateRecoveryController(1);
  ASSERT_NE(controller, nullptr);
  // Init reports success as 1, whereas Run below reports it as 0.
  ASSERT_EQ(controller->Init(filter), 1u);
  RootsTree tree;
  QuietProgress progress;
  ASSERT_EQ(controller->Run(&device, &progress, &tree, "disk", 0), 0u);

  CFileNode* root = nullptr;
  for (CFileNode* r : tree.roots) {
    int64_t start = -1;
    uint32_t spc = 0;
    // The scan may yield other roots too, so the volume is picked by file system type and start
    // sector. The cluster size is then checked on it: 65536 bytes must come back as 128 sectors.
    if (r->GetFileSystemType() == kFsNTFS && r->GetFileSystemInfo(&start, &spc) != 0 &&
        start == static_cast<int64_t>(kStart)) {
      EXPECT_EQ(spc, c.clusterSize / 512);
      root = r;
    }
  }
  ASSERT_NE(root, nullptr);
  std::map<std::string, CFileNode*> paths;
  CollectPaths(root, "", &paths, true);
  // Every file's place on the disk comes from its partition node.
  for (auto& [path, node] : paths) {
    int64_t start = -1;
    uint32_t spc = 0;
    controller->GetFileLocation(node, &start, &spc);
    (void)path;
  }

  TempDir out;
  std::string made;
  ASSERT_EQ(RecoverSelected(&device, root, out.path(), &made), 0);
  size_t checked = 0;
  for (const auto& list : {volume.manifest.Live(), volume.manifest.Deleted()}) {
    for (const ManifestEntry* e : list) {
      // Folders must be in the tree as well, the deleted one included; only the hash comparison
      // below skips them.
      ASSERT_TRUE(paths.count(e->path)) << e->path;
      if (e->directory) continue;
      EXPECT_EQ(Sha256File(made + e->path), e->sha256) << e->path;
      ++checked;
    }
  }
  // The fixed count keeps the test from passing on empty manifests: keep.txt, big.bin and tiny.txt
  // are live, gone.bin and inner.bin deleted.
  EXPECT_EQ(checked, 5u);
  controller->Release();
}

INSTANTIATE_TEST_SUITE_P(Disks, CompleteRecovery,
                         ::testing::Values(Case{"c4k", 4096, false}, Case{"c64kWiped", 65536, true},
                                           Case{"c512Wiped", 512, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nvk::test
