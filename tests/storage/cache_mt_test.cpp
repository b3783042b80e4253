// The read-ahead cache: blocks delivered by index over real images of awkward sizes, reads
// around the current block, failed blocks, the read-ahead start, huge devices, the bound on
// block buffers, blocks taken while they are still being read, and clean ends however the scan
// stops.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ProgramDir.h"
#include "storage/CacheDevice.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/TempDir.h"
#include "tests/storage/StorageTestUtil.h"

using nvk::test::CountingDevice;
using nvk::test::TempDir;
using Calls = std::vector<std::pair<int64_t, int64_t>>;

namespace {

class ModuleDir {
 public:
  explicit ModuleDir(const std::string& dir) { nvk::platform::SetModuleDirOverride(dir); }
  ~ModuleDir() { nvk::platform::SetModuleDirOverride(""); }
};

// Delivers every block in order, as the complete scan does, and returns their bytes.
std::vector<uint8_t> ScanAll(CStorageDeviceWithCache& cache, uint32_t blockSectors) {
  const uint32_t ss = cache.GetSectorSize();
  const uint64_t total = cache.GetTotalSectors();
  std::vector<uint8_t> out;
  uint32_t i = 0;
  for (; cache.IsValidBlockIndex(i); ++i) {
    EXPECT_TRUE(cache.SetCurCacheBlock(i)) << i;
    const uint64_t first = uint64_t{i} * blockSectors;
    const uint64_t n = std::min<uint64_t>(blockSectors, total - first);
    EXPECT_EQ(cache.GetCurBlockSectors(), n);
    std::vector<uint8_t> block(n * ss);
    EXPECT_TRUE(cache.ReadSectors(block.data(), static_cast<int64_t>(first), static_cast<int64_t>(n)));
    // The lent block holds the same bytes, and zeros past the device's end.
    const uint8_t* lent = cache.GetCurBlockData();
    EXPECT_TRUE(std::equal(block.begin(), block.end(), lent));
    EXPECT_EQ(std::count(lent + n * ss, lent + uint64_t{blockSectors} * ss, 0),
              static_cast<long>((blockSectors - n) * ss));
    out.insert(out.end(), block.begin(), block.end());
  }
  EXPECT_FALSE(cache.SetCurCacheBlock(i));  // one block too far
  return out;
}

TEST(ReadAheadCache, BlocksOfEveryImageSizeConcatenateToTheImage) {
  constexpr uint32_t kBlock = 16;
  const uint64_t sizes[] = {kBlock * 25, kBlock * 25 + 1, kBlock * 3 + 5, 1, 0, kBlock * 12};
  for (uint32_t ss : {512u, 4096u}) {
    for (uint64_t sectors : sizes) {
      SCOPED_TRACE(::testing::Message() << sectors << " sectors of " << ss);
      TempDir dir;
      const auto image = nvk::test::MakeImage(dir / "d.img", sectors * ss, 21);
      CDiskDevice disk(dir / "d.img", ss);
      ASSERT_TRUE(disk.IsOpen());
      CStorageDeviceWithCache cache(&disk);
      ASSERT_TRUE(cache.SetCacheBlockSize(kBlock));
      cache.StartCacheThread();
      EXPECT_TRUE(ScanAll(cache, kBlock) == image);
      cache.StopCacheThread();
      EXPECT_LE(cache.GetMaxLiveBlockBuffers(), cache.GetBlockBufferBound());
    }
  }
}

TEST(ReadAheadCache, ReadsAroundTheCurrentBlock) {
  CountingDevice inner(40, 512);  // five blocks of 8
  CStorageDeviceWithCache cache(&inner);
  ASSERT_TRUE(cache.SetCacheBlockSize(8));
  std::vector<uint8_t> buf(16 * 512);
  // Before any block is current, reads go straight to the inner device.
  inner.TakeCalls();
  EXPECT_TRUE(cache.ReadSectors(buf.data(), 3, 2));
  EXPECT_EQ(inner.TakeCalls(), (Calls{{3, 2}}));

  cache.StartCacheThread();
  ASSERT_TRUE(cache.SetCurCacheBlock(2));  // sectors 16 to 23
  cache.StopCacheThread();                 // the current block stays readable
  inner.TakeCalls();
  const struct {
    int64_t first, count;
    Calls inner;
  } rows[] = {
      {16, 8, {}},                // the whole block
      {18, 3, {}},                // inside it
      {15, 4, {{15, 4}}},         // one sector before it: all from the inner device
      {20, 8, {{24, 4}}},         // past its end: only the part past the end
      {0, 2, {{0, 2}}},           // before it
      {30, 2, {{30, 2}}},         // after it
      {23, 1, {}},                // its last sector
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(cache.ReadSectors(buf.data(), r.first, r.count)) << r.first;
    EXPECT_EQ(inner.TakeCalls(), r.inner) << r.first;
    for (int64_t i = 0; i < r.count; ++i)
      EXPECT_TRUE(nvk::test::SectorIs(buf.data() + i * 512, r.first + i, 512)) << r.first + i;
  }
}

TEST(ReadAheadCache, FailedBlockReadsFailOrReportZeros) {
  for (bool skipOn : {false, true}) {
    SCOPED_TRACE(skipOn ? "skip on" : "skip off");
    nvk::test::SkipSwitch skip(skipOn);
    TempDir dir;
    const auto image = nvk::test::MakeImage(dir / "d.img", 512 * 64, 8);
    std::string error;
    auto* faults = new nvk::test::FaultyReader(
        nvk::platform::CFileDiskReader::OpenPath(dir / "d.img", &error), 512);
    faults->FailSector(37);
    CDiskDevice disk(std::unique_ptr<nvk::platform::IDiskReader>(faults), image.size(), 512);
    CStorageDeviceWithCache cache(&disk);
    ASSERT_TRUE(cache.SetCacheBlockSize(16));
    cache.StartCacheThread();
    ASSERT_TRUE(cache.SetCurCacheBlock(0));
    ASSERT_TRUE(cache.SetCurCacheBlock(2));  // sectors 32 to 47
    std::vector<uint8_t> buf(16 * 512);
    CZeroFillReport report;
    EXPECT_EQ(!!cache.ReadSectorsWithReport(buf.data(), 32, 16, &report), skipOn);
    EXPECT_EQ(report.Ranges(), (std::vector<SectorRange>{{37, 38}}));
    EXPECT_EQ(std::count(buf.begin() + 5 * 512, buf.begin() + 6 * 512, 0), 512);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 5 * 512, image.begin() + 32 * 512));
    // Sectors of the block away from the failed one read as the disk has them.
    EXPECT_TRUE(cache.ReadSectorsWithReport(buf.data(), 40, 4, &report));
    EXPECT_TRUE(report.Empty());
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4 * 512, image.begin() + 40 * 512));
    CZeroFillReport known;
    cache.GetKnownUnreadable(0, 64, &known);
    EXPECT_EQ(known.Ranges(), (std::vector<SectorRange>{{37, 38}}));
    cache.StopCacheThread();
  }
}

TEST(ReadAheadCache, ReadAheadStartFromConfigKeepsEveryBlockInPlace) {
  TempDir dir;
  constexpr uint32_t kBlock = 16;
  const auto image = nvk::test::MakeImage(dir / "d.img", 512 * (kBlock * 20 + 3), 31);
  for (const char* pos : {"80", "85", "-7", "junk", "999999999"}) {
    SCOPED_TRACE(pos);
    std::ofstream(dir / "config.ini") << "[main]\npos=" << pos << "\n";
    ModuleDir md(dir.path());
    CDiskDevice disk(dir / "d.img");
    CStorageDeviceWithCache cache(&disk);
    ASSERT_TRUE(cache.SetCacheBlockSize(kBlock));
    cache.StartCacheThread();
    EXPECT_TRUE(ScanAll(cache, kBlock) == image);
    cache.StopCacheThread();
  }
  std::ofstream(dir / "config.ini") << "[main]\npos=80\n";
  ModuleDir md(dir.path());
  CountingDevice inner(1000, 512);
  CStorageDeviceWithCache cache(&inner);
  EXPECT_EQ(cache.GetCacheStartPos(), 80u);
}

TEST(ReadAheadCache, HugeDeviceBlocksHoldTheirOwnSectors) {
  // 3 TiB of 512-byte sectors plus a partial last block; block index times block size passes
  // 32 bits from index 524288 on.
  const uint64_t total = (3ull << 40) / 512 + 100;
  CountingDevice inner(total, 512);
  CStorageDeviceWithCache cache(&inner);
  ASSERT_TRUE(cache.SetCacheBlockSize(8192));
  cache.StartCacheThread();
  const uint32_t last = static_cast<uint32_t>((total - 1) / 8192);
  for (uint32_t index : {524288u, 524289u, 600000u, last}) {
    ASSERT_TRUE(cache.SetCurCacheBlock(index)) << index;
    const uint8_t* data = cache.GetCurBlockData();
    const uint64_t first = uint64_t{index} * 8192;
    const uint32_t n = cache.GetCurBlockSectors();
    EXPECT_EQ(n, std::min<uint64_t>(8192, total - first));
    for (uint32_t i : {0u, 1u, n / 2, n - 1})
      EXPECT_TRUE(nvk::test::SectorIs(data + uint64_t{i} * 512, static_cast<int64_t>(first + i), 512))
          << index << " " << i;
  }
  EXPECT_FALSE(cache.SetCurCacheBlock(last + 1));
  cache.StopCacheThread();
}

// The read-ahead fills the whole queue with small blocks, but holds big ones to a few, so that
// the blocks in flight stay within the processor's cache.
TEST(ReadAheadCache, ReadAheadDepthFollowsTheBlockSize) {
  const struct {
    uint32_t blockSectors;
    size_t leastLive, mostLive;  // after the read-ahead had time to fill up
  } cases[] = {
      {64, 11, 12},       // 32 KiB blocks: the full queue of ten, plus the current one
      {8192, 3, 4},       // 4 MiB blocks: two queued, the current one, at most one being read
      {16384, 3, 4},      // 8 MiB blocks: never fewer than two queued
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blockSectors);
    CountingDevice inner(uint64_t{c.blockSectors} * 16, 512);
    CStorageDeviceWithCache cache(&inner);
    ASSERT_TRUE(cache.SetCacheBlockSize(c.blockSectors));
    cache.StartCacheThread();
    ASSERT_TRUE(cache.SetCurCacheBlock(0));
    // The depth is what is checked, not the speed: a loaded machine (or a sanitizer) may take
    // long to fill the queue.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (cache.GetLiveBlockBuffers() < c.leastLive && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(cache.GetLiveBlockBuffers(), c.leastLive);
    EXPECT_LE(cache.GetMaxLiveBlockBuffers(), c.mostLive);
    // Delivery is unchanged by the depth.
    for (uint32_t i = 1; i < 16; ++i) {
      ASSERT_TRUE(cache.SetCurCacheBlock(i));
      ASSERT_TRUE(nvk::test::SectorIs(cache.GetCurBlockData(), uint64_t{i} * c.blockSectors, 512));
    }
    EXPECT_LE(cache.GetMaxLiveBlockBuffers(), c.mostLive);
    cache.StopCacheThread();
  }
}

TEST(ReadAheadCache, LiveBlockBuffersStayWithinTheBound) {
  CountingDevice inner(64 * 1000, 512);
  CStorageDeviceWithCache cache(&inner);
  ASSERT_TRUE(cache.SetCacheBlockSize(64));
  cache.StartCacheThread();
  for (uint32_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(cache.SetCurCacheBlock(i));
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it fill up
    ASSERT_LE(cache.GetLiveBlockBuffers(), cache.GetBlockBufferBound());
  }
  EXPECT_LE(cache.GetMaxLiveBlockBuffers(), cache.GetBlockBufferBound());
  cache.StopCacheThread();
  // Back to a block the read-ahead passed: read directly.
  ASSERT_TRUE(cache.SetCurCacheBlock(3));
  EXPECT_TRUE(nvk::test::SectorIs(cache.GetCurBlockData(), 3 * 64, 512));
  // A block the stopped read-ahead never reached: false at once, the current block stays.
  EXPECT_FALSE(cache.SetCurCacheBlock(900));
  EXPECT_EQ(cache.GetCurBlockIndex(), 3);
}

TEST(ReadAheadCache, JumpingAheadMovesTheReadAhead) {
  CountingDevice inner(64 * 1000, 512);
  CStorageDeviceWithCache cache(&inner);
  ASSERT_TRUE(cache.SetCacheBlockSize(64));
  cache.StartCacheThread();
  ASSERT_TRUE(cache.SetCurCacheBlock(0));
  ASSERT_TRUE(cache.SetCurCacheBlock(700));
  EXPECT_TRUE(nvk::test::SectorIs(cache.GetCurBlockData(), 700 * 64, 512));
  ASSERT_TRUE(cache.SetCurCacheBlock(701));
  EXPECT_TRUE(nvk::test::SectorIs(cache.GetCurBlockData() + 63 * 512, 701 * 64 + 63, 512));
}

TEST(ReadAheadCache, EndsCleanlyHoweverTheScanStops) {
  CountingDevice inner(64 * 100, 512);
  {  // stop while the consumer idles with the queue full
    CStorageDeviceWithCache cache(&inner);
    cache.SetCacheBlockSize(64);
    cache.StartCacheThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cache.StopCacheThread();
    EXPECT_LE(cache.GetLiveBlockBuffers(), 1u);
  }
  {  // destroyed without a stop
    CStorageDeviceWithCache cache(&inner);
    cache.SetCacheBlockSize(64);
    cache.StartCacheThread();
    ASSERT_TRUE(cache.SetCurCacheBlock(0));
  }
  // The consumer throws in the middle of a scan.
  EXPECT_THROW(
      {
        CStorageDeviceWithCache cache(&inner);
        cache.SetCacheBlockSize(64);
        cache.StartCacheThread();
        for (uint32_t i = 0; i < 100; ++i) {
          cache.SetCurCacheBlock(i);
          if (i == 5) throw std::runtime_error("searcher failed");
        }
      },
      std::runtime_error);
  {  // block size cannot change under a running read-ahead
    CStorageDeviceWithCache cache(&inner);
    cache.SetCacheBlockSize(64);
    cache.StartCacheThread();
    EXPECT_FALSE(cache.SetCacheBlockSize(32));
    cache.StopCacheThread();
    EXPECT_TRUE(cache.SetCacheBlockSize(32));
    EXPECT_FALSE(cache.SetCacheBlockSize(0xFFFFFFFF));
  }
  CStorageDeviceWithCache orphan(nullptr);
  EXPECT_FALSE(orphan.Open());
  EXPECT_EQ(orphan.GetSectorSize(), 512u);
  EXPECT_FALSE(orphan.SetCurCacheBlock(0));
}

// Holds reads that reach a chosen sector until released, and throws once from the first read
// that reaches another, so that a test can act while a block is half read.
class HeldDevice : public CountingDevice {
 public:
  using CountingDevice::CountingDevice;
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                             CZeroFillReport* report) override {
    if (first + count > m_holdAt) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_held = true;
      m_cv.notify_all();
      m_cv.wait(lock, [&] { return m_released; });
    }
    if (first + count > m_throwAt && !m_thrown.exchange(true)) throw std::runtime_error("inner");
    return CountingDevice::ReadSectorsWithReport(buffer, first, count, report);
  }
  void HoldAt(int64_t sector) { m_holdAt = sector; }
  void ThrowOnceAt(int64_t sector) { m_throwAt = sector; }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_held; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_released = true;
    m_cv.notify_all();
  }

 private:
  std::atomic<int64_t> m_holdAt{INT64_MAX};
  std::atomic<int64_t> m_throwAt{INT64_MAX};
  std::atomic<bool> m_thrown{false};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_held = false;
  bool m_released = false;
};

// Blocks of 8 MiB are read ahead in several pieces, and the scan takes a block while its later
// pieces are still being read: the reads inside it wait for their sectors, and the block's
// result is that of the whole block.
TEST(ReadAheadCache, BlockTakenWhileBeingReadIsDeliveredWhole) {
  constexpr uint32_t kBlock = 16384;  // 8 MiB of 512-byte sectors, two pieces
  HeldDevice inner(kBlock * 4, 512);
  inner.HoldAt(kBlock + kBlock / 2);  // the second half of block 1
  CStorageDeviceWithCache cache(&inner);
  ASSERT_TRUE(cache.SetCacheBlockSize(kBlock));
  cache.StartCacheThread();
  ASSERT_TRUE(cache.SetCurCacheBlock(0));
  inner.WaitUntilHeld();
  ASSERT_TRUE(cache.SetCurCacheBlock(1));  // its first half is there, the rest is held
  EXPECT_EQ(cache.GetCurBlockIndex(), 1);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    inner.Release();
  });
  std::vector<uint8_t> buf(kBlock * 512);
  EXPECT_TRUE(cache.ReadSectors(buf.data(), kBlock + 3, kBlock - 3));
  release.join();
  for (uint32_t i : {0u, kBlock / 2 - 1, kBlock / 2, kBlock - 4})
    EXPECT_TRUE(nvk::test::SectorIs(buf.data() + uint64_t{i} * 512, kBlock + 3 + i, 512)) << i;
  const uint8_t* lent = cache.GetCurBlockData();
  EXPECT_TRUE(nvk::test::SectorIs(lent + uint64_t{kBlock - 1} * 512, 2 * kBlock - 1, 512));
  for (uint32_t i = 2; i < 4; ++i) {
    ASSERT_TRUE(cache.SetCurCacheBlock(i));
    EXPECT_TRUE(nvk::test::SectorIs(cache.GetCurBlockData() + 100 * 512, i * kBlock + 100, 512));
  }
  cache.StopCacheThread();
}

// A block read in pieces fails as a single read of it would: a failure that names no sectors
// fails every read inside the block, also of sectors that were read, and the pieces left unread
// hold zeros, no bytes of an earlier block; a zero-filled sector fails (or is reported by) only
// the reads that touch it.
TEST(ReadAheadCache, PieceFailuresCountForTheWholeBlock) {
  constexpr uint32_t kBlock = 16384;  // two pieces
  for (bool zeroFill : {false, true}) {
    SCOPED_TRACE(zeroFill ? "zero-filling device" : "failing device");
    CountingDevice inner(kBlock * 3, 512);
    inner.SetZeroFillFailures(zeroFill);
    const int64_t bad = kBlock + 200;  // in the first piece of block 1
    inner.Fail(bad);
    CStorageDeviceWithCache cache(&inner);
    ASSERT_TRUE(cache.SetCacheBlockSize(kBlock));
    cache.StartCacheThread();
    ASSERT_TRUE(cache.SetCurCacheBlock(0));
    ASSERT_TRUE(cache.SetCurCacheBlock(1));
    std::vector<uint8_t> buf(16 * 512);
    CZeroFillReport report;
    // Sectors read without trouble, before the failed one.
    EXPECT_EQ(!!cache.ReadSectorsWithReport(buf.data(), kBlock, 16, &report), zeroFill);
    EXPECT_TRUE(report.Empty());
    EXPECT_TRUE(nvk::test::SectorIs(buf.data(), kBlock, 512));
    // The failed sector itself.
    EXPECT_EQ(!!cache.ReadSectorsWithReport(buf.data(), bad - 1, 3, &report), zeroFill);
    const std::vector<SectorRange> named =
        zeroFill ? std::vector<SectorRange>{{bad, bad + 1}} : std::vector<SectorRange>{};
    EXPECT_EQ(report.Ranges(), named);
    EXPECT_EQ(std::count(buf.begin() + 512, buf.begin() + 1024, 0), 512);
    // Whatever was not read is zeros, not the earlier block.
    const uint8_t* lent = cache.GetCurBlockData();
    const uint8_t* last = lent + uint64_t{kBlock - 1} * 512;
    if (zeroFill) {
      EXPECT_TRUE(nvk::test::SectorIs(last, 2 * kBlock - 1, 512));
    } else {
      EXPECT_EQ(std::count(last, last + 512, 0), 512);
    }
    ASSERT_TRUE(cache.SetCurCacheBlock(2));
    EXPECT_TRUE(cache.ReadSectors(buf.data(), 2 * kBlock, 16));
    cache.StopCacheThread();
  }
}

// The inner device throws while the read-ahead reads a block the scan already holds: the scan
// reads that block itself, and learns that the read-ahead ended at the next one.
TEST(ReadAheadCache, BlockAbandonedByTheReadAheadIsReadByTheScan) {
  constexpr uint32_t kBlock = 16384;  // two pieces
  HeldDevice inner(kBlock * 3, 512);
  inner.HoldAt(kBlock + kBlock / 2);
  inner.ThrowOnceAt(kBlock + kBlock / 2);
  CStorageDeviceWithCache cache(&inner);
  ASSERT_TRUE(cache.SetCacheBlockSize(kBlock));
  cache.StartCacheThread();
  ASSERT_TRUE(cache.SetCurCacheBlock(0));
  inner.WaitUntilHeld();
  ASSERT_TRUE(cache.SetCurCacheBlock(1));
  inner.Release();
  std::vector<uint8_t> buf(kBlock * 512);
  EXPECT_TRUE(cache.ReadSectors(buf.data(), kBlock, kBlock));
  for (uint32_t i : {0u, kBlock / 2, kBlock - 1})
    EXPECT_TRUE(nvk::test::SectorIs(buf.data() + uint64_t{i} * 512, kBlock + i, 512)) << i;
  EXPECT_FALSE(cache.SetCurCacheBlock(2));
  EXPECT_EQ(cache.GetCurBlockIndex(), 1);
  cache.StopCacheThread();
}

}  // namespace
