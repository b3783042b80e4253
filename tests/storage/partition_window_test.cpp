// The partition window over a real image: request bounds, the zero tail past the window's end,
// a 4096-byte-sector disk and its 512-byte view.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/DiskDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/fixtures/TempDir.h"
#include "tests/storage/StorageTestUtil.h"

namespace {

struct Row {
  int64_t first, count;
  bool ok;
  int64_t fromParent;  // sectors that come from the parent; the rest of the request is zeros
};

// Requests of the window of 100 sectors at 2048 (in the window's sector size).
const Row kRows[] = {
    {0, 1, true, 1},     {98, 4, true, 2},     {0, 100, true, 100}, {99, 1, true, 1},
    {50, 100, true, 50}, {100, 1, false, 0},   {-1, 1, false, 0},   {0, 101, false, 0},
    {0, 0, true, 0},     {INT64_MAX, 1, false, 0}, {1, -1, false, 0},
};

void RunRows(IStorageDevice& window, const std::vector<uint8_t>& image, uint32_t size,
             uint64_t startByte) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(::testing::Message() << "first " << r.first << " count " << r.count
                                      << " size " << size);
    const size_t n = r.count > 0 ? static_cast<size_t>(r.count) * size : size;
    std::vector<uint8_t> buf(n, 0xEE);
    EXPECT_EQ(!!window.ReadSectors(buf.data(), r.first, r.count), r.ok);
    if (!r.ok) {
      // A refused request leaves the buffer untouched.
      EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), static_cast<long>(n));
      continue;
    }
    const size_t parentBytes = static_cast<size_t>(r.fromParent) * size;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + parentBytes,
                           image.begin() + startByte + r.first * size));
    if (r.count > 0) {
      EXPECT_EQ(std::count(buf.begin() + parentBytes, buf.end(), 0),
                static_cast<long>(n - parentBytes));
    }
  }
}

TEST(PartitionWindow, RequestsAgainstTheImage) {
  nvk::test::TempDir dir;
  const auto image = nvk::test::MakeImage(dir / "d.img", 512 * 4096, 3);
  CDiskDevice disk(dir / "d.img");
  ASSERT_TRUE(disk.IsOpen());
  CBasicPartitionDevice window(&disk, 2048, 100);
  EXPECT_EQ(window.GetTotalSectors(), 100u);
  EXPECT_EQ(window.GetSectorSize(), 512u);
  EXPECT_EQ(window.GetStartSector(), 2048u);
  EXPECT_TRUE(window.Open());
  EXPECT_TRUE(window.Close());
  EXPECT_TRUE(disk.IsOpen());  // the window never touches its parent's state
  EXPECT_EQ(&window.Get512ByteSectorDevice(), &window);
  RunRows(window, image, 512, 2048 * 512);
}

TEST(PartitionWindow, FourKilobyteDiskAndItsView) {
  nvk::test::TempDir dir;
  const auto image = nvk::test::MakeImage(dir / "d.img", 4096 * 2200, 4);
  CDiskDevice disk(dir / "d.img", 4096);
  ASSERT_EQ(disk.GetSectorSize(), 4096u);
  CBasicPartitionDevice window(&disk, 2048, 100);
  EXPECT_EQ(window.GetSectorSize(), 4096u);
  RunRows(window, image, 4096, 2048ull * 4096);

  // The view of the window: 800 sectors of 512 bytes starting at the window's first byte.
  IStorageDevice& view = window.Get512ByteSectorDevice();
  ASSERT_EQ(view.GetTotalSectors(), 800u);
  std::vector<uint8_t> buf(800 * 512);
  ASSERT_TRUE(view.ReadSectors(buf.data(), 0, 800));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), image.begin() + 2048ull * 4096));
  ASSERT_TRUE(view.ReadSectors(buf.data(), 797, 3));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 3 * 512, image.begin() + 2048ull * 4096 + 797 * 512));
}

TEST(PartitionWindow, ParentFailuresPassThrough) {
  nvk::test::TempDir dir;
  const auto image = nvk::test::MakeImage(dir / "d.img", 512 * 100, 5);
  CDiskDevice disk(dir / "d.img");
  // A window that runs past its parent's end (the window never checks against the parent).
  CBasicPartitionDevice window(&disk, 90, 20);
  std::vector<uint8_t> buf(20 * 512, 0xEE);
  EXPECT_FALSE(window.ReadSectors(buf.data(), 5, 10));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 5 * 512, image.begin() + 95 * 512));
  EXPECT_EQ(std::count(buf.begin() + 5 * 512, buf.begin() + 10 * 512, 0), 5 * 512);
  // A window placed beyond what signed sector numbers reach reads nothing and fails.
  CBasicPartitionDevice far(&disk, UINT64_MAX - 5, 100);
  EXPECT_FALSE(far.ReadSectors(buf.data(), 10, 1));
  CBasicPartitionDevice orphan(nullptr, 0, 10);
  EXPECT_EQ(orphan.GetSectorSize(), 512u);
  EXPECT_FALSE(orphan.ReadSectors(buf.data(), 0, 1));
}

}  // namespace
