// The disk device over image files: whole-image reads in many request sizes, the disk list
// setting, refused and odd entries, bounds, and that nothing is ever written.
#include "storage/DiskDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/storage/StorageTestUtil.h"
#include "tests/fixtures/TempDir.h"

using nvk::test::FileStamp;
using nvk::test::ReadWholeDevice;
using nvk::test::TempDir;

namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object, as a string literal
  // does. The old value is copied, because setenv may invalidate the text that getenv returned.
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old, m_had = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_had) ::setenv(m_name, m_old.c_str(), 1);
    else ::unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::string m_old;
  // Tells a variable that was set to an empty text from one that was not set. The destructor
  // restores the first and removes the second.
  bool m_had = false;
};

TEST(DiskDeviceImage, WholeImageReadsBackExactlyInEveryRequestSize) {
  TempDir dir;
  const std::string path = dir / "disk.img";
  const auto bytes = nvk::test::MakeImage(path, 64u << 20, 7);
  // Taken once the image is complete, so the comparison at the end covers nothing but the opens
  // and reads in between.
  const FileStamp before = FileStamp::Of(path);
  for (uint32_t ss : {512u, 4096u}) {
    CDiskDevice disk(path, ss);
    ASSERT_TRUE(disk.IsOpen());
    EXPECT_EQ(disk.GetSectorSize(), ss);
    EXPECT_EQ(disk.GetTotalSectors(), bytes.size() / ss);
    // The image has 131072 sectors of 512 bytes or 16384 of 4096. Steps 1 and 8192 divide both
    // evenly, while 7 and 8193 leave a shorter last request.
    for (int64_t step : {1, 7, 8192, 8193}) {
      if (ss == 512 || step != 1) {  // one-sector passes at 4096 add nothing but time
        EXPECT_TRUE(ReadWholeDevice(disk, step) == bytes) << "sector size " << ss << " step " << step;
      }
    }
    EXPECT_EQ(disk.GetBadSectorMap().RangeCount(), 0u);
  }
  EXPECT_TRUE(FileStamp::Of(path) == before);
}

TEST(DiskDeviceImage, DescriptorsAreReadOnly) {
  TempDir dir;
  const std::string path = dir / "disk.img";
  nvk::test::MakeImage(path, 1 << 20, 1);
  std::string error;
  auto reader = nvk::platform::CFileDiskReader::OpenPath(path, &error);
  ASSERT_TRUE(reader) << error;
  std::vector<uint8_t> buf(4096);
  // Made before the descriptors are listed, so that one opened only for direct reads would be
  // checked too. The result does not matter here.
  reader->ReadAtDirect(buf.data(), buf.size(), 0);
  ASSERT_FALSE(reader->Descriptors().empty());
  for (int fd : reader->Descriptors()) {
    const int fl = ::fcntl(fd, F_GETFL);
    // F_GETFL returns the access mode together with other flags, and O_RDONLY is zero on Linux, so
    // the mode has to be masked out and compared rather than tested as a bit.
    EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
    // Close-on-exec keeps the descriptor from being passed on to programs that the process starts.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

TEST(DiskDeviceImage, ImageListSettingGivesTheImagesInOrder) {
  TempDir dir;
  const auto a = nvk::test::MakeImage(dir / "a.img", 512 * 100, 1);
  const auto b = nvk::test::MakeImage(dir / "b.img", 4096 * 30, 2);
  const auto c = nvk::test::MakeImage(dir / "c:d.img", 512 * 3, 3);
  // The doubled comma makes an empty entry, which is skipped and takes no disk number. In the last
  // entry the text after the colon is not a number, so it stays part of the path.
  ScopedEnv env("NVK_DISK_IMAGES", dir / "a.img" + "," + dir / "b.img:4096" + ",," + dir / "c:d.img");
  const auto list = nvk::platform::GetDiskList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, dir / "a.img");
  EXPECT_EQ(list[1].path, dir / "b.img");
  EXPECT_EQ(list[2].path, dir / "c:d.img");

  struct Row {
    uint32_t n;
    uint32_t sectorSize;
    uint64_t total;
    const std::vector<uint8_t>* bytes;
  } rows[] = {{0, 512, 100, &a}, {1, 4096, 30, &b}, {2, 512, 3, &c}};
  // The disk number is the position in the list, counted from 0.
  for (const Row& r : rows) {
    CDiskDevice disk(r.n);
    ASSERT_TRUE(disk.IsOpen()) << r.n;
    EXPECT_EQ(disk.GetDiskNumber(), static_cast<int32_t>(r.n));
    EXPECT_EQ(disk.GetSectorSize(), r.sectorSize);
    EXPECT_EQ(disk.GetTotalSectors(), r.total);
    EXPECT_TRUE(ReadWholeDevice(disk, 5) == *r.bytes);
  }
  // The list holds numbers 0 to 2, so 3 is the first without an entry.
  CDiskDevice missing(3);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(missing.GetTotalSectors(), 0u);
}

TEST(DiskDeviceImage, ImageListSectorSizesOutsideTheRuleBecome512) {
  const struct {
    const char* text;
    uint32_t size;
    const char* path;
  } rows[] = {{"x.img", 512, "x.img"},       {"x.img:4096", 4096, "x.img"},
              {"x.img:0", 512, "x.img"},     {"x.img:1000", 512, "x.img"},
              {"x.img:8192", 512, "x.img"},  {"x.img:99999999999", 512, "x.img"},
              {"x.img:2048", 2048, "x.img"}, {"a:b", 512, "a:b"}};
  // A numeric suffix is cut from the path even when its value is refused. "x.img:1000" gives the
  // path x.img with 512, since 1000 is not a power of two, and 99999999999 would not fit into 32
  // bits. In "a:b" there is no number, so the whole text is the path.
  for (const auto& r : rows) {
    const auto list = nvk::platform::ParseDiskImageList(r.text);
    ASSERT_EQ(list.size(), 1u) << r.text;
    EXPECT_EQ(list[0].sectorSize, r.size) << r.text;
    EXPECT_EQ(list[0].path, r.path) << r.text;
    EXPECT_TRUE(list[0].isImage);
  }
  EXPECT_TRUE(nvk::platform::ParseDiskImageList(",,").empty());
}

TEST(DiskDeviceImage, DiskNumbersAboveNineteenNeverOpen) {
  TempDir dir;
  nvk::test::MakeImage(dir / "d.img", 512 * 8, 4);
  std::string list;
  // Makes entries 0 to 20. Number 20 thus has a valid image behind it, and its refusal below comes
  // from the limit on disk numbers, not from the end of the list.
  for (int i = 0; i < 21; ++i) list += (i ? "," : "") + dir / "d.img";
  ScopedEnv env("NVK_DISK_IMAGES", list);
  EXPECT_TRUE(CDiskDevice(19).IsOpen());
  CDiskDevice d20(20);
  EXPECT_FALSE(d20.IsOpen());
  // Number 20 is kept although the disk cannot open, while 21 is replaced by -1.
  EXPECT_EQ(d20.GetDiskNumber(), 20);
  EXPECT_FALSE(d20.Open());
  EXPECT_EQ(CDiskDevice(21).GetDiskNumber(), -1);
}

TEST(DiskDeviceImage, EntriesThatAreNoDiskAreRefusedWithoutHanging) {
  TempDir dir;
  // A plain open of a FIFO for reading waits until a writer appears. None ever does here, so a
  // device that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ::mkdir((dir / "folder").c_str(), 0700);
  for (const std::string& path :
       {dir / "missing.img", dir / "folder", dir / "fifo", std::string("/dev/null")}) {
    CDiskDevice disk(path);
    EXPECT_FALSE(disk.IsOpen()) << path;
    EXPECT_EQ(disk.GetTotalSectors(), 0u) << path;
    EXPECT_EQ(disk.GetSectorSize(), 0u) << path;
    uint8_t buf[512];
    EXPECT_FALSE(disk.ReadSectors(buf, 0, 1)) << path;
  }
}

TEST(DiskDeviceImage, EmptyAndTinyImages) {
  TempDir dir;
  nvk::test::WriteFile(dir / "empty.img", {});
  nvk::test::WriteFile(dir / "one.img", {0xAB});
  nvk::test::WriteFile(dir / "partial.img", std::vector<uint8_t>(512 + 100, 0x5A));

  CDiskDevice empty(dir / "empty.img");
  // An empty image counts as open, so an open disk may still have no sectors.
  ASSERT_TRUE(empty.IsOpen());
  EXPECT_EQ(empty.GetTotalSectors(), 0u);
  std::vector<uint8_t> buf(1024, 0xEE);
  EXPECT_FALSE(empty.ReadSectors(buf.data(), 0, 1));
  // The failed read has overwritten the 0xEE fill with zeros.
  EXPECT_EQ(buf[0], 0);

  // A partial last sector is readable, padded with zeros.
  CDiskDevice one(dir / "one.img");
  // The sector count is rounded up: 1 byte gives 1 sector, and the 612 bytes of partial.img give
  // 2.
  ASSERT_EQ(one.GetTotalSectors(), 1u);
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_TRUE(one.ReadSectors(buf.data(), 0, 1));
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(std::count(buf.begin() + 1, buf.begin() + 512, 0), 511);

  CDiskDevice partial(dir / "partial.img");
  ASSERT_EQ(partial.GetTotalSectors(), 2u);
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_TRUE(partial.ReadSectors(buf.data(), 0, 2));
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + 612, 0x5A), 612);
  // The 612 bytes of the file are followed by 412 bytes of padding, which are not recorded as a
  // bad sector.
  EXPECT_EQ(std::count(buf.begin() + 612, buf.end(), 0), 1024 - 612);
  EXPECT_EQ(partial.GetBadSectorMap().RangeCount(), 0u);
}

TEST(DiskDeviceImage, ReadsPastTheEndDeliverWhatExistsAndFailWithoutRecording) {
  TempDir dir;
  const auto bytes = nvk::test::MakeImage(dir / "d.img", 512 * 10, 9);
  CDiskDevice disk(dir / "d.img");
  std::vector<uint8_t> buf(512 * 4, 0xEE);
  CZeroFillReport report;
  // Sectors 8 to 11 are asked of a disk that ends after sector 9. The first 1024 bytes are real
  // data and the other 1024 are zeros.
  EXPECT_FALSE(disk.ReadSectorsWithReport(buf.data(), 8, 4, &report));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1024, bytes.begin() + 8 * 512));
  EXPECT_EQ(std::count(buf.begin() + 1024, buf.end(), 0), 1024);
  // The missing sectors are not read errors, so they go into neither the report nor the map. The
  // caller learns of them from the return value.
  EXPECT_TRUE(report.Empty());
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_FALSE(disk.ReadSectors(buf.data(), 10, 1));
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + 512, 0), 512);
  EXPECT_EQ(disk.GetBadSectorMap().RangeCount(), 0u);
}

TEST(DiskDeviceImage, BadRequestsFailWithoutIo) {
  TempDir dir;
  nvk::test::MakeImage(dir / "d.img", 512 * 10, 9);
  std::string error;
  auto reader = nvk::platform::CFileDiskReader::OpenPath(dir / "d.img", &error);
  auto* faulty = new nvk::test::FaultyReader(std::move(reader), 512);
  CDiskDevice disk(std::unique_ptr<nvk::platform::IDiskReader>(faulty), 512 * 10, 512);
  // Removes the reads made while the device was opened, so that the list stays empty unless a bad
  // request reaches the reader.
  faulty->calls.clear();
  uint8_t buf[512];
  const struct {
    int64_t first, count;
  } rows[] = {{-1, 1},
              {0, -1},
              {INT64_MAX, 2},
              {0, int64_t{1} << 23},  // 4 GiB of 512-byte sectors
              {INT64_MIN, 1}};
  // The buffer holds a single sector, so a refused request must not be zero-filled to its full
  // count. INT64_MAX with 2 would overflow if first and count were simply added, and 2^23 sectors
  // of 512 bytes are 2^32 bytes, one more than 32 bits can hold.
  for (const auto& r : rows) EXPECT_FALSE(disk.ReadSectors(buf, r.first, r.count)) << r.first;
  EXPECT_TRUE(faulty->calls.empty());
  // A count of zero at a valid position is a success with nothing to do, not a bad request.
  EXPECT_TRUE(disk.ReadSectors(buf, 3, 0));
}

TEST(DiskDeviceImage, ShortReadsAndInterruptsAreCompletedByTheReadLoop) {
  TempDir dir;
  const auto bytes = nvk::test::MakeImage(dir / "d.img", 512 * 64, 11);
  std::string error;
  auto* faulty = new nvk::test::FaultyReader(
      nvk::platform::CFileDiskReader::OpenPath(dir / "d.img", &error), 512);
  CDiskDevice disk(std::unique_ptr<nvk::platform::IDiskReader>(faulty), bytes.size(), 512);
  // 1000 is not a multiple of 512, so a short read ends inside a sector and the loop has to go on
  // from a byte position, not from a sector boundary.
  faulty->ShortReadsOf(1000);
  faulty->Interrupt(true);
  std::vector<uint8_t> buf(bytes.size());
  CZeroFillReport report;
  EXPECT_TRUE(disk.ReadSectorsWithReport(buf.data(), 0, 64, &report));
  EXPECT_TRUE(buf == bytes);
  // Short and interrupted reads are not errors of the disk, so no sector may be zeroed or recorded
  // because of them.
  EXPECT_TRUE(report.Empty());
  EXPECT_EQ(disk.GetBadSectorMap().RangeCount(), 0u);
}

TEST(DiskDeviceImage, GeometryIsDerivedAndTheControlQueryIsAbsent) {
  TempDir dir;
  nvk::test::MakeImage(dir / "d.img", 512 * 255 * 63 * 3 + 512, 2);
  CDiskDevice disk(dir / "d.img");
  DiskGeometry g{};
  ASSERT_TRUE(disk.GetGeometry(&g));
  // The image has 48196 sectors and a cylinder has 255 * 63 = 16065, so the division gives 3 and
  // drops the last sector. The geometry therefore describes less than GetTotalSectors returns.
  EXPECT_EQ(g.Cylinders, 3);
  EXPECT_EQ(g.TracksPerCylinder, 255u);
  EXPECT_EQ(g.SectorsPerTrack, 63u);
  EXPECT_EQ(disk.GetTotalSectors(), 255u * 63 * 3 + 1);
  // Starts as a value that is not null, so the check below proves that the failed query itself
  // cleared the pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_FALSE(disk.QueryIoctlBuffer(&p, 0x70050));
  EXPECT_EQ(p, nullptr);
  DiskInfo info;
  EXPECT_FALSE(disk.GetDiskInfo(&info));  // an image has no identity
  EXPECT_EQ(info.vendor[0], '\0');
}

}  // namespace
