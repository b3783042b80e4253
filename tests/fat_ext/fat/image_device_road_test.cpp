// The whole road through a compressed disk image: a FAT32 kit volume with deleted files, written
// as a two-part zlib and LZMA image, is scanned by the deleted-file controller over the image
// device, and every deleted file's data reads back with its original bytes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/ImageFileDevice.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/storage/ImageTestUtil.h"

namespace nvk::test::fat {
namespace {

TEST(FatImageDeviceRoad, DeletedFilesReadBackThroughTheImage) {
  setenv("TZ", "UTC", 1);
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 40000000;
  options.sectorsPerCluster = 1;
  Content content;
  content.File("/keep.bin", SeededBytes(11, 300000)).File("/gone.bin", SeededBytes(12, 700000));
  content.File("/Sub folder/inner data.bin", SeededBytes(13, 150000)).File("/Sub folder/small.txt", SeededBytes(14, 900));
  content.Delete("/gone.bin").Delete("/Sub folder");
  const KitImage kit = MakeFat(options, content);
  TempDir tmp;
  for (int method : {2, 3}) {
    const std::string main = tmp / ("fat" + std::to_string(method) + ".kvf");
    ImageSpec spec;
    spec.method = method;
    spec.parts = 2;
    WriteKvfImage(kit.path, main, spec);
    CImageFileDeviceWithDecompress image(main.c_str());
    ASSERT_TRUE(image.IsImageComplete());
    auto scan = RunDeletedScan(&image, kFsFAT32);
    ASSERT_EQ(scan->result, 0u) << method;
    const auto expected = ExpectedDeleted(kit.manifest);
    EXPECT_GE(expected.size(), 2u);
    for (const auto& [path, entry] : expected) {
      SCOPED_TRACE(path + " method " + std::to_string(method));
      auto found = scan->byPath.find(path);
      ASSERT_NE(found, scan->byPath.end());
      if (found->second.directory) continue;
      EXPECT_EQ(Sha256Hex(scan->ReadData(&image, found->second.node)), entry->sha256);
    }
  }
}

}  // namespace
}  // namespace nvk::test::fat
