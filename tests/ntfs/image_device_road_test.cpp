// The whole road through a compressed disk image: an NTFS kit volume with deleted files, written
// as a two-part image, is scanned by the deleted-file controller over the image device, and the
// writer recovers every deleted file with its original bytes.
#include <gtest/gtest.h>

#include <string>

#include "storage/ImageFileDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/ntfs/DeletedScanSupport.h"
#include "tests/ntfs/NtfsScanSupport.h"
#include "tests/storage/ImageTestUtil.h"

TEST(ImageDeviceRoad, DeletedNtfsFilesRecoveredThroughTheImage) {
  using namespace nvk::test;
  using namespace nvk::test::ntfs;
  const KitImage kit = NtfsKitImage(NtfsKitCase::Cluster4096);
  TempDir tmp;
  for (int method : {2, 3}) {
    const std::string main = tmp / ("vol" + std::to_string(method) + ".kvf");
    ImageSpec spec;
    spec.method = method;
    spec.parts = 2;
    WriteKvfImage(kit.path, main, spec);
    CImageFileDeviceWithDecompress image(main.c_str());
    ASSERT_TRUE(image.IsImageComplete());
    DeletedScan scan;
    RunDeletedScan(&image, &scan);
    ASSERT_EQ(scan.result, 0u) << method;
    ASSERT_NE(scan.tree.root, nullptr) << method;
    TempDir out;
    std::string made;
    ASSERT_EQ(RecoverSelected(&image, scan.tree.root, out.path(), &made), 0) << method;
    size_t checked = 0;
    for (const ManifestEntry* e : kit.manifest.Deleted()) {
      if (e->Is("overwritten")) continue;
      ASSERT_TRUE(scan.paths.count(e->path)) << e->path;
      if (e->directory) continue;
      EXPECT_EQ(Sha256File(made + e->path), e->sha256) << e->path << " method " << method;
      ++checked;
    }
    EXPECT_GT(checked, 3u) << method;
  }
}
