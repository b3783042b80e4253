// Real block devices: images attached read-only as loop devices of 512 and 4096 bytes per
// sector, read whole, through the 512-byte view, through the disk list, and narrowed past the
// page cache. Needs root and loop devices; fails by name without them. Every loop device is
// detached by its guard, on every path.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DiskAccess.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/Mounts.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/storage/StorageTestUtil.h"

using nvk::test::FileStamp;
using nvk::test::ReadWholeDevice;
using nvk::test::LoopDevice;
using nvk::test::TempDir;

namespace {

TEST(LoopDevice, WholeImageThroughLoopDevicesOfBothSectorSizes) {
  nvk::test::RequireRoot("loop devices");
  TempDir dir;
  const std::string path = dir / "disk.img";
  const auto bytes = nvk::test::MakeImage(path, 64u << 20, 99);
  const FileStamp before = FileStamp::Of(path);
  for (uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    LoopDevice loop(path, ss, true);
    CDiskDevice disk(loop.path());
    ASSERT_TRUE(disk.IsOpen());
    EXPECT_EQ(disk.GetSectorSize(), ss);
    EXPECT_EQ(disk.GetTotalSectors(), bytes.size() / ss);
    for (int64_t step : {int64_t{1}, int64_t{7}, int64_t{8192}, int64_t{8193}}) {
      if (ss == 4096 && step == 1) continue;
      EXPECT_TRUE(ReadWholeDevice(disk, step) == bytes) << "step " << step;
    }
    if (ss == 4096) {
      IStorageDevice& view = disk.Get512ByteSectorDevice();
      EXPECT_EQ(view.GetTotalSectors(), bytes.size() / 512);
      EXPECT_TRUE(ReadWholeDevice(view, 1) == bytes);
      EXPECT_TRUE(ReadWholeDevice(view, 8193) == bytes);
    }
    // Descriptors, the page-cache one and the direct one, are read-only.
    std::string error;
    auto reader = nvk::platform::CFileDiskReader::OpenPath(loop.path(), &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_TRUE(reader->IsBlockDevice());
    EXPECT_EQ(reader->LogicalSectorSize(), ss);
    void* aligned = std::aligned_alloc(4096, 4096);
    EXPECT_EQ(reader->ReadAtDirect(aligned, 4096, 4096), 4096);
    EXPECT_EQ(std::memcmp(aligned, bytes.data() + 4096, 4096), 0);
    std::free(aligned);
    ASSERT_EQ(reader->Descriptors().size(), 2u);
    for (int fd : reader->Descriptors()) EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  }
  EXPECT_TRUE(FileStamp::Of(path) == before);
}

TEST(LoopDevice, NarrowingOnABlockDeviceReadsSingleSectorsDirectly) {
  nvk::test::RequireRoot("loop devices");
  TempDir dir;
  const std::string path = dir / "disk.img";
  const auto bytes = nvk::test::MakeImage(path, 8u << 20, 5);
  for (uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    LoopDevice loop(path, ss, true);
    std::string error;
    auto* faults = new nvk::test::FaultyReader(nvk::platform::CFileDiskReader::OpenPath(loop.path(), &error), ss);
    faults->FailSector(300);
    faults->FailSector(301);
    CDiskDevice disk(std::unique_ptr<nvk::platform::IDiskReader>(faults), bytes.size(), ss);
    faults->calls.clear();
    const int64_t n = (4 << 20) / ss;
    std::vector<uint8_t> buf(static_cast<size_t>(n) * ss);
    CZeroFillReport report;
    ASSERT_TRUE(disk.ReadSectorsWithReport(buf.data(), 0, n, &report));
    EXPECT_EQ(report.Ranges(), (std::vector<SectorRange>{{300, 302}}));
    for (int64_t s = 0; s < n; ++s) {
      const uint8_t* got = buf.data() + s * ss;
      if (s == 300 || s == 301) {
        EXPECT_EQ(std::count(got, got + ss, 0), static_cast<long>(ss)) << s;
      } else {
        ASSERT_TRUE(std::equal(got, got + ss, bytes.begin() + s * ss)) << s;
      }
    }
    EXPECT_GT(faults->directCalls, 0);
  }
}

TEST(LoopDevice, AttachedLoopDeviceIsInTheDiskList) {
  nvk::test::RequireRoot("loop devices");
  TempDir dir;
  nvk::test::MakeImage(dir / "disk.img", 1 << 20, 6);
  std::string name;
  {
    LoopDevice loop(dir / "disk.img", 512, true);
    name = loop.path().substr(loop.path().rfind('/') + 1);
    bool found = false;
    for (const auto& d : nvk::platform::ListSysBlockDisks("/sys/block", "/dev"))
      if (d.name == name) found = true;
    EXPECT_TRUE(found) << name;
  }
  // Detached, it leaves the list (unless another test attached the same number meanwhile,
  // in which case it has another backing file). The kernel finishes a detach only when the last
  // opener lets go, and udev's probe of a new loop device may still hold it for a moment.
  const auto stillOurs = [&] {
    for (const auto& d : nvk::platform::ListSysBlockDisks("/sys/block", "/dev")) {
      if (d.name != name) continue;
      std::ifstream backing("/sys/block/" + d.name + "/loop/backing_file");
      std::string line;
      std::getline(backing, line);
      if (line == dir / "disk.img") return true;
    }
    return false;
  };
  for (int i = 0; i < 200 && stillOurs(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stillOurs()) << name << " still has the image attached";
}

}  // namespace
