// The used-cluster map that decides which carved hits a rebuilt partition already accounts for.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model/scan/ClusterUse.h"

namespace {

// One hundred clusters of 8 sectors from sector 1000 cover 1000 to 1799, and a sector outside that
// span answers used. Inside it the bit at (sector - 1000) / 8 decides: 1047 gives 47 / 8 = 5,
// which is set, while 1048 gives 6, which is clear.
TEST(ClusterUse, AnswersBySectorAroundTheDataArea) {
  std::vector<bool> bits(100);
  bits[0] = true;
  bits[5] = true;
  CClusterUseBitMap map(CClusterUseInfo(&bits, 1000, 8, 100));
  struct Case {
    uint64_t sector;
    BOOL used;
  };
  const Case cases[] = {
      {0, 1},    {999, 1},  // before the data area
      {1000, 1}, {1007, 1},  // cluster 0
      {1008, 0},             // cluster 1
      {1040, 1}, {1047, 1},  // cluster 5
      {1048, 0}, {1799, 0},  // clusters 6 and 99
      {1800, 1}, {UINT64_MAX, 1},  // past the last cluster
  };
  for (const Case& c : cases) EXPECT_EQ(map.IsClusterUsed(c.sector), c.used) << c.sector;
}

TEST(ClusterUse, DegenerateRecordsNeverReadOutsideTheVector) {
  std::vector<bool> none;
  std::vector<bool> short10(10);
  struct Case {
    const char* name;
    CClusterUseInfo info;
    uint64_t sector;
  };
  // No bit of short10 is set, so an answer of 1 has to come from the bounds handling. With a count
  // of 1000, sector 500 is a valid cluster of the record but lies beyond the 10 bits.
  const Case cases[] = {
      {"no clusters", CClusterUseInfo(&short10, 0, 8, 0), 0},
      {"no clusters, far", CClusterUseInfo(&short10, 0, 8, 0), 123456},
      {"zero sectors per cluster", CClusterUseInfo(&short10, 0, 0, 10), 5},
      {"no vector", CClusterUseInfo(nullptr, 0, 1, 10), 5},
      {"count beyond the vector", CClusterUseInfo(&short10, 0, 1, 1000), 500},
      {"empty vector", CClusterUseInfo(&none, 0, 1, 10), 0},
  };
  for (const Case& c : cases) {
    CClusterUseBitMap map(c.info);
    EXPECT_EQ(map.IsClusterUsed(c.sector), 1) << c.name;
    map.MarkClusters(0, UINT64_MAX);
    map.MarkSectors(0, UINT64_MAX);
  }
  // Marking through the short vector stopped at its end.
  EXPECT_EQ(short10.size(), 10u);
}

TEST(ClusterUse, MarksRangesClippedToTheMap) {
  struct Case {
    const char* name;
    uint64_t firstSector;  // MarkSectors arguments
    uint64_t sectors;
    std::vector<int> expected;  // clusters set of 10 (first data sector 100, 4 sectors per cluster)
  };
  // Length that wraps: 136 + UINT64_MAX overflows to 135, below the start, yet cluster (136 - 100)
  // / 4 = 9 must still be marked.
  const Case cases[] = {
      {"one sector", 105, 1, {1}},
      {"straddles two clusters", 107, 2, {1, 2}},
      {"starts before the data area", 90, 14, {0}},
      {"wholly before the data area", 0, 100, {}},
      {"runs past the end", 132, 1000000, {8, 9}},
      {"past the end", 140, 8, {}},
      {"length that wraps", 136, UINT64_MAX, {9}},
  };
  for (const Case& c : cases) {
    std::vector<bool> bits(10);
    CClusterUseBitMap map(CClusterUseInfo(&bits, 100, 4, 10));
    map.MarkSectors(c.firstSector, c.sectors);
    std::vector<int> set;
    for (int i = 0; i < 10; ++i) {
      if (bits[i]) set.push_back(i);
    }
    EXPECT_EQ(set, c.expected) << c.name;
  }
  std::vector<bool> bits(10);
  CClusterUseBitMap map(CClusterUseInfo(&bits, 0, 1, 6));  // fewer clusters than bits
  // 4 + (UINT64_MAX - 1) wraps to 2. The range must instead end at the record's 6 clusters, which
  // leaves clusters 4 and 5.
  map.MarkClusters(4, UINT64_MAX - 1);
  EXPECT_EQ(bits, std::vector<bool>({false, false, false, false, true, true, false, false, false, false}));
  EXPECT_EQ(map.GetMarkableClusters(), 6u);
}

}  // namespace
