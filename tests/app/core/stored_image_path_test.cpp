// Image paths from a loaded file: anything but a complete image in a regular file is refused
// without being opened as one.
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/ScanResultRecord.h"
#include "storage/ImageFileDevice.h"
#include "tests/fixtures/TempDir.h"

namespace {

TEST(StoredImagePath, OnlyCompleteImagesInRegularFiles) {
  nvk::test::TempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(tmp / "folder");
  std::filesystem::create_symlink("/dev/zero", tmp / "zero");
  { std::ofstream(tmp / "text") << std::string(4096, 't'); }
  for (const std::string& p : {tmp / "fifo", tmp / "folder", tmp / "zero", tmp / "text", std::string("/dev/zero"),
                               std::string("/dev/loop-control"), tmp / "missing", std::string()}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(nvk::app::ReopenStoredImage(p), nullptr);
  }
}

}  // namespace
