// Partition records, the carved-hit store, the typed sample list, partition display names and
// the partition-to-searcher translation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/scan/FileTypeSampleList.h"
#include "model/nodes/PartitionLabel.h"
#include "model/store/RSData.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/RawFileInfo.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/model/MemoryRSData.h"
#include "tests/model/ScanFakes.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(SearchedPartitionInfo, SectorSizeRule) {
  // A size is kept when it is a multiple of 512 and not zero; anything else becomes 512. It need
  // not be a power of two: 0xFFFFFE00 is 512 * 8388607 and stays, while 513 and 1000 fall back.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 512}, {513, 512}, {1000, 512}, {512, 512}, {1024, 1024}, {4096, 4096}, {0xFFFFFE00, 0xFFFFFE00},
  };
  for (auto [given, kept] : cases) EXPECT_EQ(CSearchedPartitionInfo(given).dwSectorSize, kept) << given;
  CSearchedPartitionInfo fresh(512);
  EXPECT_EQ(fresh.dwFileSystemType, 8u);
  EXPECT_EQ(fresh.u64Points, 1u);
  EXPECT_EQ(fresh.GetKind(), kPartitionBase);
}

// Pins the stored layout byte by byte: little-endian fields, back to back without padding, 76
// bytes in all. A changed order or width would make records saved earlier unreadable, and a round
// trip alone would not show it.
TEST(SearchedPartitionInfo, StoredFormGoldenBytes) {
  CSearchedPartitionInfo p(4096);
  p.dwFileSystemType = 2;
  p.dwSectorsPerCluster = 8;
  p.u64StartSector = 0x1122334455667788;
  p.u64AreaStart = 0x10;
  p.u64RawMatches = 3;
  p.u64Confirmations = 4;
  p.dwTag = 0xCAFEBABE;
  p.u64TotalSectors = 0x20000;
  p.u64Points = 9;
  p.dScore = 1.5;
  p.bSpansDevice = 1;  // not stored
  p.bAccepted = 1;
  const Bytes saved = nvk::test::SavedBytes([&](IRSData* d) { EXPECT_TRUE(p.Save(d)); });
  const Bytes expected = {
      2, 0, 0, 0,  8, 0, 0, 0,  0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
      0x10, 0, 0, 0, 0, 0, 0, 0,  3, 0, 0, 0, 0, 0, 0, 0,  4, 0, 0, 0, 0, 0, 0, 0,
      0xBE, 0xBA, 0xFE, 0xCA,  0, 0, 2, 0, 0, 0, 0, 0,  9, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0xF8, 0x3F,  // 1.5
      1, 0, 0, 0,
      0, 0x10, 0, 0};  // the sector size comes last
  ASSERT_EQ(saved.size(), kPartitionRecordSize);
  EXPECT_EQ(saved, expected);

  // Built with 512, so the 4096 checked below can only have come from the stored bytes.
  CSearchedPartitionInfo back(512);
  nvk::test::MemoryRSData in(saved);
  EXPECT_TRUE(back.Load(&in));
  EXPECT_EQ(back.dwSectorSize, 4096u);
  EXPECT_EQ(back.u64StartSector, p.u64StartSector);
  EXPECT_EQ(back.dwTag, p.dwTag);
  EXPECT_EQ(back.dScore, 1.5);
  EXPECT_EQ(back.bAccepted, 1u);
  // The field was 1 when the record was saved. It is not part of the stored form, so the loaded
  // record keeps its initial 0.
  EXPECT_EQ(back.bSpansDevice, 0u);
  EXPECT_EQ(nvk::test::SavedBytes([&](IRSData* d) { back.Save(d); }), saved);
}

// Random and cut records: each loads or ends in the stream's exception.
TEST(SearchedPartitionInfo, RandomRecordsLoadOrAreRefused) {
  nvk::test::ByteFlipper flipper(0x5EED0003);
  const size_t rounds = nvk::test::FuzzCases(500);
  for (size_t i = 0; i < rounds; ++i) {
    Bytes record(flipper.Below(2 * kPartitionRecordSize));
    for (uint8_t& b : record) b = static_cast<uint8_t>(flipper.Below(256));
    CSearchedPartitionInfo p(512);
    nvk::test::MemoryRSData in(record);
    // Load does not judge the field values: a full record of random bytes is accepted, and bytes
    // left over after it do no harm. Only a stream that ends too early throws.
    if (record.size() >= kPartitionRecordSize) {
      EXPECT_TRUE(p.Load(&in));
    } else {
      EXPECT_THROW(p.Load(&in), CRSException);
    }
  }
}

// Stands in for a file system searcher and remembers its arguments. The answers 7 and 8 are
// neither 0 nor 1 and differ from each other, so the test sees that the record passes on the
// searcher's own value and calls the matching method.
class RecordingSearcher : public nvk::test::NullSearcher {
 public:
  RecordingSearcher() : nvk::test::NullSearcher(kSearcherFAT) {}
  BOOL OwnsNode(CFileNode* node, CSearchedPartitionInfo* partition) override {
    lastNode = node;
    lastPartition = partition;
    return 7;
  }
  BOOL LoadFileProperties(CFileNode* node, CSearchedPartitionInfo* partition) override {
    lastNode = node;
    lastPartition = partition;
    return 8;
  }

  CFileNode* lastNode = nullptr;
  CSearchedPartitionInfo* lastPartition = nullptr;
};

TEST(SearchedPartitionInfo, ForwardsToItsSearcher) {
  CSearchedPartitionInfo p(512);
  CFileNode* node = CreateFileNode();
  // Without a searcher both calls answer 0, and the node is left without properties.
  EXPECT_EQ(p.OwnsNode(node), 0u);
  EXPECT_EQ(p.LoadFileProperties(node), 0u);
  EXPECT_EQ(node->GetProperties(), nullptr);
  RecordingSearcher searcher;
  p.SetSearchController(&searcher);
  EXPECT_EQ(p.OwnsNode(node), 7u);
  EXPECT_EQ(searcher.lastPartition, &p);
  EXPECT_EQ(p.LoadFileProperties(node), 8u);
  EXPECT_EQ(searcher.lastNode, node);
  DeleteFileNode(node);
}

// The two numberings differ only in that 2 and 3 change places. Partition codes from 5 up have no
// searcher, and the largest value checks that the code is not used as an unchecked index.
TEST(SearchInterfaces, PartitionCodeToSearcherCode) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0}, {1, 1}, {2, 3}, {3, 2}, {4, 4}, {5, kNoSearcher}, {6, kNoSearcher}, {0xFFFFFFFF, kNoSearcher},
  };
  for (auto [partition, searcher] : cases) EXPECT_EQ(PartitionCodeToSearcherCode(partition), searcher);
}

// The caller owns the new hit until it is given to a store, which then frees it.
CRawFileInfo* Hit(uint64_t start, uint32_t type) {
  auto* hit = new CRawFileInfo();
  hit->SetStart(start);
  hit->SetTypeId(type);
  return hit;
}

TEST(RawResultStore, BucketsListAndIterator) {
  CRawResultStore store;
  EXPECT_EQ(store.GetCount(), 0u);
  EXPECT_EQ(store.FindBySector(0), nullptr);
  ListIterator<CRawFileInfo*>* it = store.GetIterator();
  it->First();
  EXPECT_TRUE(it->IsDone());
  // Sectors 5, 5 + 2^28 and 5 + 2^29 share a bucket; the lookup tells them apart.
  const uint64_t sectors[] = {5, (uint64_t{1} << 28) + 5, (uint64_t{1} << 29) + 5, 65536, ~uint64_t{0}};
  // The expected buckets fit bits 16 to 27 of the sector: 5 gives 0, 65536 gives 1, 2^28 + 5 wraps
  // round to 0 again, and the largest sector gives 4095.
  EXPECT_EQ(CRawResultStore::BucketOf(sectors[0]), CRawResultStore::BucketOf(sectors[1]));
  EXPECT_EQ(CRawResultStore::BucketOf(sectors[3]), 1u);
  EXPECT_EQ(CRawResultStore::BucketOf(sectors[4]), 4095u);
  uint32_t type = 1;
  for (uint64_t s : sectors) store.Add(Hit(s, type++));
  // A null hit is ignored, so the count below stays at 5.
  store.Add(nullptr);
  EXPECT_EQ(store.GetCount(), 5u);
  type = 1;
  for (uint64_t s : sectors) {
    CRawFileInfo* found = store.FindBySector(s);
    ASSERT_NE(found, nullptr) << s;
    EXPECT_EQ(found->GetTypeId(), type++);
  }
  // Sector 6 is a near neighbour of the stored sector 5, yet the lookup must match the exact
  // sector.
  EXPECT_EQ(store.FindBySector(6), nullptr);
  // A second hit at a sector already taken joins the list; the lookup keeps the first.
  store.Add(Hit(5, 99));
  EXPECT_EQ(store.GetCount(), 6u);
  EXPECT_EQ(store.FindBySector(5)->GetTypeId(), 1u);
  // Each call returns the same iterator object, so two walks over one store at the same time would
  // move each other's position, and the caller must not free it.
  EXPECT_EQ(store.GetIterator(), it);  // the store's own iterator
  std::vector<uint64_t> walked;
  for (it->First(); !it->IsDone(); it->Next()) walked.push_back(it->CurrentItem()->GetStart());
  std::vector<uint64_t> expected(std::begin(sectors), std::end(sectors));
  // The walk follows the order of adding, not the sector order, and shows the second hit at sector
  // 5 as well.
  expected.push_back(5);
  EXPECT_EQ(walked, expected);
  // The store frees the hits (ASan's leak check).
}

// The arguments are the name, its length, the file's first cluster and its sector. Only the first
// call passes every check, and its upper-case extension still finds type 33.
TEST(FileTypeSampleList, AddFileKeepsOnlyTypedSamples) {
  CFileTypeSampleList list;
  list.AddFile("PHOTO.JPG", 9, 5, 100);
  list.AddFile("notes.xyz", 9, 5, 100);   // no such type
  list.AddFile("b.jpg", 5, -1, 100);      // negative cluster
  list.AddFile("c.jpg", 5, 5, -1);        // negative sector
  list.AddFile("README", 6, 5, 100);      // no extension
  list.AddFile(nullptr, 0, 5, 100);
  ASSERT_EQ(list.GetCount(), 1u);
  EXPECT_EQ(list.GetSamples()[0].GetTypeId(), 33u);
  list.Clear();
  EXPECT_EQ(list.GetCount(), 0u);
}

// A sample counts when the store has a hit of the same type at partition start + cluster * sectors
// per cluster. With start 0 and 4 sectors per cluster, cluster 10 looks up sector 40.
TEST(FileTypeSampleList, CountRawMatches) {
  CRawResultStore store;
  // Partition at sector 0, 1000 sectors, 4 sectors per cluster.
  store.Add(Hit(40, 33));   // cluster 10
  store.Add(Hit(80, 47));   // cluster 20, type PNG
  store.Add(Hit(400, 33));  // cluster 100
  store.Add(Hit(4, 33));    // cluster 1
  CSearchedPartitionInfo p(512);
  p.u64StartSector = 0;
  p.u64TotalSectors = 1000;
  p.dwSectorsPerCluster = 4;
  struct Case {
    const char* name;
    std::vector<CFileTypeClusterInfo> samples;
    uint64_t matches;
  };
  // Each sample is type, cluster, sector. In the first case clusters 10 and 100 match the hits at
  // 40 and 400; sector 5000 lies past the 1000 sectors and ends the walk, or cluster 1 would match
  // the hit at 4 as a third. In the wrapping case 2^62 * 4 becomes 0, where no hit is stored. In
  // the last case sector 999 is still inside, but 1000 is the first one outside, so the sample at
  // cluster 100 is never reached.
  const Case cases[] = {
      {"10 and 50 examined, 5000 stops the walk",
       {{33, 10, 10}, {33, 100, 50}, {33, 1, 5000}}, 2},
      {"type must agree", {{33, 20, 10}, {47, 20, 11}}, 1},
      {"a location outside the partition is skipped, not the end",
       {{33, 300, 10}, {33, 10, 20}}, 1},
      {"sectors below the start are skipped", {{33, 10, -5}, {33, 10, 7}}, 1},
      {"a cluster that overflows the product wraps and is skipped",
       {{33, INT64_C(0x4000000000000000), 3}, {33, 1, 4}}, 1},
      {"an unsorted sample past the end hides the rest", {{33, 10, 999}, {33, 10, 1000}, {33, 100, 5}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFileTypeSampleList list;
    for (const auto& s : c.samples) list.Add(s);
    p.u64RawMatches = 0;
    list.CountRawMatches(&store, &p);
    EXPECT_EQ(p.u64RawMatches, c.matches);
  }
  // A partition whose end passes 2^64 still only counts what lies inside it.
  CSearchedPartitionInfo high(512);
  // The start is 2^64 - 11, so adding 100 sectors would wrap the end round to 89. The sample's
  // sector 5 lies below the start and must not be counted because of that small end.
  high.u64StartSector = ~uint64_t{0} - 10;
  high.u64TotalSectors = 100;
  high.dwSectorsPerCluster = 1;
  CFileTypeSampleList list;
  list.Add({33, 0, 5});
  list.CountRawMatches(&store, &high);
  EXPECT_EQ(high.u64RawMatches, 0u);
  // A null store or a null partition must simply return.
  list.CountRawMatches(nullptr, &high);
  list.CountRawMatches(&store, nullptr);
}

TEST(PartitionLabel, FormatDisplayName) {
  struct Case {
    signed char letter;
    std::string label;
    std::string expected;
  };
  // The label goes outside the brackets when there is no drive letter and inside when there is
  // one. Letter 0 gives the same text as -1.
  const Case cases[] = {
      {'E', "DATA", "E:(DATA - FAT32 2)"},
      {-1, "DATA", "DATA(FAT32 2)"},
      {'E', "", "E:(FAT32 2)"},
      {-1, "", "FAT32 2"},
      {0, "", "FAT32 2"},
      {0, "DATA", "DATA(FAT32 2)"},
  };
  for (const Case& c : cases) {
    CPartitionLabel label;
    label.driveLetter = c.letter;
    label.label = c.label;
    EXPECT_EQ(label.FormatDisplayName("FAT32", 2), c.expected);
    // Formatting also changes the label object: a letter of 0 is turned into -1, the value for no
    // letter.
    if (c.letter == 0) {
      EXPECT_EQ(label.driveLetter, -1);
    }
  }
  // The name is cut at 255 characters from the front, so a label of 300 characters leaves no room
  // for the file system and number. The free function must give the same cut text.
  CPartitionLabel longLabel;
  longLabel.label = std::string(300, 'L');
  const std::string name = longLabel.FormatDisplayName("NTFS", 1);
  EXPECT_EQ(name.size(), 255u);
  EXPECT_EQ(name, std::string(255, 'L'));
  EXPECT_EQ(FormatPartitionName(longLabel, "NTFS", 1), name);
}

// A volume read past its partition's extent (the deleted-file scan of a volume formatted larger
// than its partition): a file's clusters from the extent's end on are past-cut runs, read and
// counted missing; runs inside stay as they are.
TEST(SearchInterfaces, RunsPastThePartitionsExtentArePastCut) {
  using Runs = std::vector<std::pair<int64_t, int64_t>>;
  constexpr int64_t U = kRunUnknownPlace;
  const auto P = [](int64_t cluster) { return PastCutRunStart(cluster); };
  // The cut is the first cluster outside the extent. With a cut of 100, the run of 10 from cluster
  // 95 splits into 5 clusters that stay and 5 past-cut ones from 100. Runs of unknown place stay
  // as they are. In the last case only clusters kMaxPastCutCluster - 1 and kMaxPastCutCluster can
  // be named, so the other two of the four become a run of unknown place.
  const struct {
    const char* what;
    uint64_t cut;
    Runs in;
    Runs want;  // empty: the list is left as it is
  } cases[] = {
      {"inside", 100, {{0, 10}, {90, 10}}, {}},
      {"across the end", 100, {{95, 10}}, {{95, 5}, {P(100), 5}}},
      {"wholly past, between runs inside",
       100,
       {{10, 2}, {200, 3}, {U, 4}, {50, 1}},
       {{10, 2}, {P(200), 3}, {U, 4}, {50, 1}}},
      {"the extent ends before the cluster area", 0, {{0, 2}}, {{P(0), 2}}},
      {"past the last cluster a past-cut run can name",
       0,
       {{kMaxPastCutCluster - 1, 4}},
       {{P(kMaxPastCutCluster - 1), 2}, {U, 2}}},
  };
  for (const auto& c : cases) {
    CFATDataRunList in;
    for (const auto& [start, length] : c.in) in.AddRun(CDataRun{start, length});
    // A null result means that no run had to change and the caller goes on with its own list.
    // Otherwise the result is a separate list that the caller owns.
    const std::unique_ptr<CFATDataRunList> laid = PlaceRunsPastExtent<CFATDataRunList>(&in, c.cut);
    Runs got;
    if (laid)
      for (CDataRun* r = laid->GetFirstRun(); r != nullptr; r = laid->GetNextRun())
        got.emplace_back(r->start, r->length);
    EXPECT_EQ(got, c.want) << c.what;
  }
  EXPECT_EQ(PlaceRunsPastExtent<CFATDataRunList>(nullptr, 0), nullptr);
}

}  // namespace
