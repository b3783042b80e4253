// The 512-byte view: which inner sectors it reads, what it holds between reads, failures, the
// zero-fill report, and real bytes of an image read as a 4096-byte-sector disk.
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "storage/CacheDevice.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/fixtures/TempDir.h"
#include "tests/storage/StorageTestUtil.h"

using nvk::test::CountingDevice;
using Calls = std::vector<std::pair<int64_t, int64_t>>;

namespace {

// The device-owned view comes back as a reference: there is no pointer for a caller to delete.
static_assert(std::is_lvalue_reference_v<decltype(std::declval<IStorageDevice&>().Get512ByteSectorDevice())>);

// Checks that buf holds 512-byte sectors [first, first + count) of a CountingDevice with
// 4096-byte sectors.
::testing::AssertionResult ViewBytes(const std::vector<uint8_t>& buf, int64_t first,
                                     int64_t count) {
  // Rebuilds the expected content one inner sector at a time. Eight view sectors fit in 4096
  // bytes, so view sector 9 is inner sector 1 at byte offset 512.
  std::vector<uint8_t> inner(4096);
  for (int64_t s = first; s < first + count; ++s) {
    nvk::test::FillSector(inner.data(), s / 8, 4096);
    if (std::memcmp(buf.data() + (s - first) * 512, inner.data() + (s % 8) * 512, 512) != 0)
      return ::testing::AssertionFailure() << "512-byte sector " << s;
  }
  return ::testing::AssertionSuccess();
}

// The steps of a row share one view, so the sector held after one step decides what the next has
// to read. Each step checks the result, the reads that reached the inner device and the held mark.
TEST(SectorView, InnerReadsAndTheHeldSector) {
  struct Step {
    int64_t first, count;
    bool ok;
    Calls inner;   // reads that reach the inner device
    int64_t mark;  // held inner sector + 1 afterwards
  };
  struct Row {
    const char* name;
    std::vector<int64_t> failing;  // inner sectors whose reads fail
    std::vector<Step> steps;
  };
  // Aligned whole sectors go down as one run: {0, 16} becomes the single read {0, 2}. An unaligned
  // request goes one inner sector at a time: {4, 16} covers view sectors 4 to 19 and reads inner
  // 0, 1 and 2. With inner 0 held, {6, 12} takes sectors 6 and 7 from it and reads only inner 1
  // and 2. A failed read drops the held sector, so a later request reads it again.
  const Row rows[] = {
      {"sectors 0 to 15 in one run", {}, {{0, 16, true, {{0, 2}}, 2}}},
      {"sector 7 then sector 0", {}, {{7, 1, true, {{0, 1}}, 1}, {0, 1, true, {}, 1}}},
      {"inner sector 0 whole, then sector 3", {}, {{0, 8, true, {{0, 1}}, 1}, {3, 1, true, {}, 1}}},
      {"zero sectors", {}, {{5, 0, true, {}, 0}}},
      {"a request that starts in the held sector",
       {},
       {{3, 1, true, {{0, 1}}, 1}, {6, 12, true, {{1, 1}, {2, 1}}, 3}}},
      {"unaligned run over three inner sectors", {}, {{4, 16, true, {{0, 1}, {1, 1}, {2, 1}}, 3}}},
      {"failure leaves nothing held",
       {2},
       {{9, 1, true, {{1, 1}}, 2}, {16, 1, false, {{2, 1}}, 0}, {9, 1, true, {{1, 1}}, 2}}},
      {"failing run", {1}, {{0, 24, false, {{0, 3}}, 0}, {0, 1, true, {{0, 1}}, 1}}},
      {"negative first", {}, {{-1, 1, false, {}, 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CountingDevice inner(100, 4096);
    for (int64_t f : r.failing) inner.Fail(f);
    CSimulateStorageDevice view(&inner);
    for (const Step& st : r.steps) {
      // Room for at least one sector, so that a zero-sector request still has a buffer whose fill
      // can be checked.
      std::vector<uint8_t> buf(static_cast<size_t>(std::max<int64_t>(st.count, 1)) * 512, 0xEE);
      EXPECT_EQ(!!view.ReadSectors(buf.data(), st.first, st.count), st.ok) << st.first;
      // TakeCalls also clears the list, so each step sees only its own reads.
      EXPECT_EQ(inner.TakeCalls(), st.inner) << st.first;
      EXPECT_EQ(view.GetCachedMark(), st.mark) << st.first;
      if (st.ok && st.count > 0) {
        EXPECT_TRUE(ViewBytes(buf, st.first, st.count));
      }
      if (st.count == 0) {
        EXPECT_EQ(buf[0], 0xEE);
      }
    }
  }
}

// A device with larger sectors hands out the same view on every call, while one with 512-byte
// sectors is its own view. Only a view names a parent: the window, the cache and the memory device
// return null, even where they sit on another device.
TEST(SectorView, ShapeAndOwnership) {
  CountingDevice inner(100, 4096);
  EXPECT_EQ(&inner.Get512ByteSectorDevice(), &inner.Get512ByteSectorDevice());
  IStorageDevice& view = inner.Get512ByteSectorDevice();
  EXPECT_NE(&view, &inner);
  EXPECT_EQ(view.GetSectorSize(), 512u);
  EXPECT_EQ(view.GetTotalSectors(), 800u);
  EXPECT_EQ(view.GetParentDevice(), &inner);
  EXPECT_TRUE(view.Open());
  CountingDevice small(10, 512);
  EXPECT_EQ(&small.Get512ByteSectorDevice(), &small);
  EXPECT_EQ(small.GetParentDevice(), nullptr);
  CBasicPartitionDevice window(&inner, 10, 20);
  EXPECT_EQ(window.GetParentDevice(), nullptr);
  // 20 inner sectors of 4096 bytes make 160 view sectors.
  EXPECT_EQ(window.Get512ByteSectorDevice().GetTotalSectors(), 160u);
  EXPECT_EQ(window.Get512ByteSectorDevice().GetParentDevice(), &window);
  CStorageDeviceWithCache cache(&inner);
  EXPECT_EQ(cache.GetParentDevice(), nullptr);
  CMemoryStorageDevice memory(std::vector<uint8_t>(4096), 4096);
  EXPECT_EQ(memory.GetParentDevice(), nullptr);
  // A view over no device reports zero sectors and fails its reads instead of using the null
  // pointer.
  CSimulateStorageDevice none(nullptr);
  uint8_t b[512];
  EXPECT_EQ(none.GetTotalSectors(), 0u);
  EXPECT_FALSE(none.ReadSectors(b, 0, 1));
}

TEST(SectorView, InnerSectorSizesThatAreNotWhole512ByteSectorsFail) {
  // 256 is smaller than a view sector and the others are not multiples of 512; 1536 would be three
  // whole sectors, but the extra 8 spoils it.
  for (uint32_t size : {256u, 520u, 1000u, 1536u + 8}) {
    CountingDevice inner(10, size);
    CSimulateStorageDevice view(&inner);
    std::vector<uint8_t> buf(512 * 4, 0xEE);
    EXPECT_FALSE(view.ReadSectors(buf.data(), 0, 4)) << size;
    // The request must be refused before anything is read from the inner device.
    EXPECT_TRUE(inner.TakeCalls().empty()) << size;
  }
  CountingDevice k2(10, 2048);
  CSimulateStorageDevice view(&k2);
  EXPECT_EQ(view.GetTotalSectors(), 40u);
  std::vector<uint8_t> buf(512 * 4);
  // With 2048-byte sectors four view sectors fit in one inner sector, so sectors 4 to 7 are
  // exactly inner sector 1.
  EXPECT_TRUE(view.ReadSectors(buf.data(), 4, 4));
}

TEST(SectorView, ZeroFillReportIsTranslatedToViewSectors) {
  CountingDevice inner(100, 4096);
  inner.Fail(3);
  // Reads of inner sector 3 now succeed with zeros and are reported, instead of failing.
  inner.SetZeroFillFailures(true);
  CSimulateStorageDevice view(&inner);
  std::vector<uint8_t> buf(512 * 40);
  CZeroFillReport report;
  ASSERT_TRUE(view.ReadSectorsWithReport(buf.data(), 20, 20, &report));
  ASSERT_EQ(report.Ranges().size(), 1u);
  // Ranges are half-open and count view sectors: inner sector 3 covers 24 up to, but not
  // including, 32.
  EXPECT_EQ(report.Ranges()[0], (SectorRange{24, 32}));
  // From the held sector (inner 4 is held, clean) and then inner 3 held as zero-filled.
  ASSERT_TRUE(view.ReadSectorsWithReport(buf.data(), 33, 1, &report));
  // The same report object is used throughout, so each call must drop the ranges of the one
  // before.
  EXPECT_TRUE(report.Empty());
  ASSERT_TRUE(view.ReadSectorsWithReport(buf.data(), 26, 1, &report));
  // The range is cut to the request: all of inner sector 3 is zero-filled, but only view sector 26
  // was asked for.
  EXPECT_EQ(report.Ranges(), (std::vector<SectorRange>{{26, 27}}));
  ASSERT_TRUE(view.ReadSectorsWithReport(buf.data(), 27, 2, &report));
  EXPECT_EQ(report.Ranges(), (std::vector<SectorRange>{{27, 29}}));
}

TEST(SectorView, ImageReadAsA4096ByteDiskThroughTheImageList) {
  nvk::test::TempDir dir;
  const auto bytes = nvk::test::MakeImage(dir / "big.img", 4096 * 600, 77);
  ::setenv("NVK_DISK_IMAGES", (dir / "big.img" + ":4096").c_str(), 1);
  // The constructor has to read the variable itself, because it is unset right afterwards.
  CDiskDevice disk(0u);
  ::unsetenv("NVK_DISK_IMAGES");
  ASSERT_TRUE(disk.IsOpen());
  ASSERT_EQ(disk.GetSectorSize(), 4096u);
  IStorageDevice& view = disk.Get512ByteSectorDevice();
  ASSERT_EQ(view.GetTotalSectors(), 600u * 8);
  // Every 512-byte sector, read one at a time and in odd runs.
  std::vector<uint8_t> buf(512);
  for (int64_t s = 0; s < 600 * 8; ++s) {
    ASSERT_TRUE(view.ReadSectors(buf.data(), s, 1));
    ASSERT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + s * 512)) << s;
  }
  std::vector<uint8_t> all(bytes.size());
  // 13 shares no factor with 8, so the runs start at every offset within an inner sector. The last
  // one starts at 4797 and is cut to 3 sectors.
  for (int64_t s = 0; s < 600 * 8; s += 13) {
    const int64_t n = std::min<int64_t>(13, 600 * 8 - s);
    ASSERT_TRUE(view.ReadSectors(all.data() + s * 512, s, n));
  }
  EXPECT_TRUE(all == bytes);
}

}  // namespace
