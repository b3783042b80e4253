// The zero-fill report's merging, the bad-sector map's queries, and the in-memory device.
#include <vector>

#include <gtest/gtest.h>

#include "storage/BadSectorMap.h"
#include "storage/MemoryDevice.h"

namespace {

using RangeList = std::vector<SectorRange>;

// Checks how sector ranges are collected, merged and queried, and how the in-memory device answers
// reads. Ranges are half-open, from first up to but not including end. CBadSectorMap writes the
// result of a query into a CZeroFillReport, so the query test leans on the merging that the first
// test establishes. The device test runs as one sequence: its later checks depend on the failing
// sector, the changed byte and the number of reads made before them.
TEST(ZeroFillReport, MergesInAnyOrder) {
  const struct {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> adds;
    RangeList want;
  } rows[] = {
      {"ascending, apart", {{1, 2}, {5, 7}}, {{1, 2}, {5, 7}}},
      {"touching", {{1, 2}, {2, 4}}, {{1, 4}}},
      {"overlapping", {{1, 5}, {3, 8}}, {{1, 8}}},
      {"inside the last", {{1, 10}, {3, 4}}, {{1, 10}}},
      {"before everything", {{10, 12}, {20, 22}, {1, 2}}, {{1, 2}, {10, 12}, {20, 22}}},
      {"bridging two", {{1, 3}, {6, 9}, {20, 21}, {3, 6}}, {{1, 9}, {20, 21}}},
      {"covering several", {{4, 5}, {7, 8}, {10, 11}, {30, 31}, {2, 12}}, {{2, 12}, {30, 31}}},
      {"empty and reversed ranges are ignored", {{5, 5}, {7, 3}}, {}},
  };
  for (const auto& r : rows) {
    CZeroFillReport report;
    // In "bridging two", adding {3, 6} touches {1, 3} at 3 and {6, 9} at 6, so the three become
    // {1, 9} and {20, 21} stays apart.
    for (auto [a, b] : r.adds) report.Add(a, b);
    EXPECT_EQ(report.Ranges(), r.want) << r.name;
    uint64_t n = 0;
    // For {1, 9} and {20, 21} the count is 8 + 1 = 9; sectors added twice count once.
    for (const SectorRange& x : r.want) n += x.end - x.first;
    EXPECT_EQ(report.SectorCount(), n) << r.name;
    // Probes both edges of each range. The sectors just outside must be absent, which holds
    // because touching ranges have been merged and a gap is left between neighbours.
    for (const SectorRange& x : r.want) {
      EXPECT_TRUE(report.Contains(x.first)) << r.name;
      EXPECT_TRUE(report.Contains(x.end - 1)) << r.name;
      EXPECT_FALSE(report.Contains(x.end)) << r.name;
      EXPECT_FALSE(report.Contains(x.first - 1)) << r.name;
    }
  }
}

TEST(BadSectorMap, QueryClipsToTheAskedRange) {
  CBadSectorMap map;
  EXPECT_TRUE(map.AddBadRange(10, 20));
  EXPECT_TRUE(map.AddBadRange(30, 31));
  EXPECT_FALSE(map.AddBadRange(12, 15));  // already known
  EXPECT_TRUE(map.AddBadRange(19, 25));   // partly new: merges
  EXPECT_EQ(map.Ranges(), (RangeList{{10, 25}, {30, 31}}));
  const struct {
    int64_t first, end;
    RangeList want;
  } rows[] = {{0, 10, {}},          {0, 11, {{10, 11}}},         {24, 30, {{24, 25}}},
              {25, 30, {}},         {5, 40, {{10, 25}, {30, 31}}}, {31, 100, {}},
              {15, 16, {{15, 16}}}, {20, 10, {}}};
  for (const auto& r : rows) {
    CZeroFillReport out;
    map.Query(r.first, r.end, &out);
    EXPECT_EQ(out.Ranges(), r.want) << r.first << ".." << r.end;
    // A partial overlap is enough: 24..30 meets only sector 24 of {10, 25}, yet the answer is
    // true. A reversed range such as 20..10 meets nothing.
    EXPECT_EQ(map.IsInBadRange(r.first, r.end), !r.want.empty()) << r.first << ".." << r.end;
  }
}

TEST(MemoryDevice, ReadsLikeADisk) {
  // 1636 bytes: three full sectors and 100 bytes of a fourth, which still counts as a sector.
  std::vector<uint8_t> bytes(512 * 3 + 100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  CMemoryStorageDevice dev(bytes, 0);  // 0 becomes 512
  EXPECT_EQ(dev.GetSectorSize(), 512u);
  EXPECT_EQ(dev.GetTotalSectors(), 4u);
  std::vector<uint8_t> buf(512 * 5, 0xEE);
  EXPECT_TRUE(dev.ReadSectors(buf.data(), 0, 4));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf.begin()));
  // The buffer held 0xEE before, so these 2048 - 1636 = 412 zeros were written by the read as
  // padding of the last sector.
  EXPECT_EQ(std::count(buf.begin() + bytes.size(), buf.begin() + 2048, 0), 2048 - static_cast<long>(bytes.size()));
  EXPECT_FALSE(dev.ReadSectors(buf.data(), 3, 2));  // past the end
  EXPECT_FALSE(dev.ReadSectors(buf.data(), -1, 1));
  EXPECT_FALSE(dev.ReadSectors(buf.data(), 0, -1));
  dev.SetFailingSectors({1});
  std::fill(buf.begin(), buf.end(), 0xEE);
  // A failing sector makes the whole read return false, but it comes back as zeros and the sector
  // after it is still delivered.
  EXPECT_FALSE(dev.ReadSectors(buf.data(), 0, 3));
  EXPECT_EQ(std::count(buf.begin() + 512, buf.begin() + 1024, 0), 512);
  EXPECT_TRUE(std::equal(buf.begin() + 1024, buf.begin() + 1536, bytes.begin() + 1024));
  // This changes the device's own bytes; the local vector keeps the old value for comparison.
  dev.Bytes()[0] ^= 0xFF;
  EXPECT_TRUE(dev.ReadSectors(buf.data(), 0, 1));
  EXPECT_EQ(buf[0], static_cast<uint8_t>(bytes[0] ^ 0xFF));
  // The six reads include the three refused for their range and the one that met the failing
  // sector.
  EXPECT_EQ(dev.ReadCalls(), 6u);
  CMemoryStorageDevice big(std::vector<uint8_t>(8192), 4096);
  EXPECT_EQ(big.GetTotalSectors(), 2u);
  // The 512-byte view covers the same 8192 bytes: 8192 / 512 = 16.
  EXPECT_EQ(big.Get512ByteSectorDevice().GetTotalSectors(), 16u);
}

}  // namespace
