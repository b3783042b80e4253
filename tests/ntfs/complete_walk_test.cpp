// The sector walk of the NTFS complete search on disks made by mkntfs and ntfs-3g: structures
// split over chunk ends are analysed once, boot sectors make their primary and backup candidates,
// folder index records confirm the volume that holds them whatever its cluster size, the walk
// reads the read-ahead cache's block in place, the end of the walk scores and prunes, and the
// volume found lists the runs of sectors its $Bitmap marks used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/TreeBuilder.h"
#include "ntfs/IndexRecord.h"
#include "ntfs/NTFSFileProperties.h"
#include "ntfs/NtfsCompleteSearch.h"
#include "ntfs/NtfsFoundPartitions.h"
#include "ntfs/NtfsRecordCollections.h"
#include "platform/Log.h"
#include "storage/CacheDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/MemoryRSData.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/UsedRunsCheck.h"
#include "tests/ntfs/NtfsScanSupport.h"

namespace nvk::test {
namespace {

constexpr uint32_t kChunk = 8192;  // 4 MiB of 512-byte sectors

std::vector<uint8_t> ImageBytes(const KitImage& image) {
  const std::string bytes = ReadFileBytes(image.path, 0, static_cast<size_t>(image.size));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A kit volume copied into a disk with no partition table at kStart.
KitImage DiskWith(NtfsKitCase c, uint64_t start = kStart, uint64_t extraBytes = 8 * kMiB) {
  const KitImage volume = NtfsKitImage(c);
  DiskOptions d;
  d.sizeBytes = start * 512 + volume.size + extraBytes;
  d.volumes = {{start, volume.path}};
  return MakeDisk(d);
}

struct WalkRow {
  uint64_t start;
  uint32_t spc;
  uint32_t flags;
  uint64_t confirmations;
  uint64_t total;
  int64_t mftSector;
  bool operator==(const WalkRow&) const = default;
};

std::vector<WalkRow> Rows(const CNTFSSearchController& s) {
  std::vector<WalkRow> rows;
  for (const CSearchedNTFSPartitionInfo* c : s.GetCandidates()) {
    rows.push_back({c->u64StartSector, c->dwSectorsPerCluster, c->GetFlags(), c->u64Confirmations,
                    c->GetTotalSectors(), c->i64MFTSector});
  }
  return rows;
}

const CSearchedNTFSPartitionInfo* Find(const CNTFSSearchController& s, uint64_t start, uint32_t spc) {
  for (const CSearchedNTFSPartitionInfo* c : s.GetCandidates()) {
    if (c->u64StartSector == start && c->dwSectorsPerCluster == spc) return c;
  }
  return nullptr;
}

// Walks a device in chunks that end at the given sectors (and every kChunk sectors besides).
void WalkWithEnds(CNTFSSearchController& search, uint64_t total, std::vector<uint64_t> ends) {
  for (uint64_t e = kChunk; e < total; e += kChunk) ends.push_back(e);
  ends.push_back(total);
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  uint64_t first = 0;
  for (uint64_t end : ends) {
    if (end <= first || end > total) continue;
    search.AnalyzeSectors(first, end - first);
    first = end;
  }
}

void Begin(CNTFSSearchController& search, IStorageDevice* device) {
  search.SetStorageDevice(device);
  search.SetSectorsPerRead(kChunk);
  search.BeginSearch();
}

// First sector at or after `from` whose bytes begin with the magic, and (for FILE records) that
// lies at an even distance from the volume start so that it is a record's first half.
uint64_t FindMagic(const std::vector<uint8_t>& bytes, uint64_t from, const char* magic) {
  for (uint64_t s = from; (s + 1) * 512 <= bytes.size(); ++s) {
    if (std::memcmp(bytes.data() + s * 512, magic, 4) == 0) return s;
  }
  return UINT64_MAX;
}

// ---- chunk boundaries ----

// The first 1024-byte FILE record of `number` on the disk image (from the volume's start), or
// nothing.
std::vector<uint8_t> FileRecordOf(const std::vector<uint8_t>& source, uint32_t number) {
  for (uint64_t s = kStart; s + 2 <= source.size() / 512; ++s) {
    const uint8_t* p = source.data() + s * 512;
    uint32_t found = 0;
    std::memcpy(&found, p + 0x2C, 4);
    if (std::memcmp(p, "FILE", 4) == 0 && found == number) return std::vector<uint8_t>(p, p + 1024);
  }
  return {};
}

TEST(NtfsCompleteWalk, StructuresAcrossChunkEndsAreAnalysedOnceAtTheirFirstSector) {
  const KitImage disk = DiskWith(NtfsKitCase::Cluster4096);
  const std::vector<uint8_t> bytes = ImageBytes(disk);
  CMemoryStorageDevice device(bytes);
  const uint64_t total = device.GetTotalSectors();
  // An index record of /many (several index records) and a FILE record well after it.
  const uint64_t indx = FindMagic(bytes, kStart, "INDX");
  ASSERT_NE(indx, UINT64_MAX);
  uint64_t file = FindMagic(bytes, kStart + 100, "FILE");
  ASSERT_NE(file, UINT64_MAX);
  if (file < indx + 16 && file + 16 > indx) file = FindMagic(bytes, indx + 16, "FILE");
  ASSERT_NE(file, UINT64_MAX);

  CNTFSSearchController whole;
  Begin(whole, &device);
  WalkWithEnds(whole, total, {});
  const auto wholeCounts = whole.GetWalkCounts();
  const size_t wholeIndex = whole.GetIndexRecordCount();
  std::vector<CFileRecordRun> wholeRuns;
  for (const CFileRecordRun* r : *whole.GetRecordRuns()) wholeRuns.push_back(*r);
  whole.EndSearch();

  // 3 sectors of the index record end one chunk, 5 begin the next; the FILE record's first half
  // is the last sector of a chunk.
  CNTFSSearchController split;
  Begin(split, &device);
  WalkWithEnds(split, total, {indx + 3, file + 1});
  EXPECT_EQ(split.GetWalkCounts().indexRecords, wholeCounts.indexRecords);
  EXPECT_EQ(split.GetWalkCounts().fileRecords, wholeCounts.fileRecords);
  EXPECT_EQ(split.GetIndexRecordCount(), wholeIndex);
  ASSERT_EQ(split.GetRecordRuns()->size(), wholeRuns.size());
  auto a = wholeRuns.begin();
  for (const CFileRecordRun* r : *split.GetRecordRuns()) {
    EXPECT_EQ(r->GetFirstSector(), a->GetFirstSector());
    EXPECT_EQ(r->GetRecordCount(), a->GetRecordCount());
    ++a;
  }
  split.EndSearch();
  EXPECT_EQ(Rows(split), Rows(whole));

  // A next chunk that does not continue where the held part ends drops it: the record is lost,
  // nothing else is.
  for (const bool indexCase : {true, false}) {
    SCOPED_TRACE(indexCase ? "index record" : "FILE record");
    const uint64_t at = indexCase ? indx : file;
    const uint64_t cut = indexCase ? indx + 3 : file + 1;
    CNTFSSearchController gap;
    Begin(gap, &device);
    for (uint64_t first = 0; first < cut; first += kChunk) gap.AnalyzeSectors(first, std::min<uint64_t>(kChunk, cut - first));
    // The next chunk skips one sector (inside the held structure).
    for (uint64_t first = cut + 1; first < total; first += kChunk) {
      gap.AnalyzeSectors(first, std::min<uint64_t>(kChunk, total - first));
    }
    if (indexCase) {
      EXPECT_EQ(gap.GetWalkCounts().indexRecords + 1, wholeCounts.indexRecords);
      EXPECT_EQ(gap.GetWalkCounts().fileRecords, wholeCounts.fileRecords);
    } else {
      EXPECT_EQ(gap.GetWalkCounts().fileRecords + 1, wholeCounts.fileRecords);
      EXPECT_EQ(gap.GetWalkCounts().indexRecords, wholeCounts.indexRecords);
      bool seen = false;
      for (const CFileRecordRun* r : *gap.GetRecordRuns()) {
        const uint64_t first = static_cast<uint64_t>(r->GetFirstSector());
        seen = seen || (at >= first && at < first + 2 * static_cast<uint64_t>(r->GetRecordCount()) && (at - first) % 2 == 0);
      }
      EXPECT_FALSE(seen);
    }
  }
}

// Log record pages (ntfs-3g writes none: made here) follow the same rule: a page that begins in
// the last sectors of a chunk is counted once, when the next chunk continues it.
std::vector<uint8_t> RecordPage(uint16_t usn) {
  std::vector<uint8_t> page(4096, 0);
  std::memcpy(page.data(), "RCRD", 4);
  const uint16_t offset = 40, count = 9;
  std::memcpy(page.data() + 4, &offset, 2);
  std::memcpy(page.data() + 6, &count, 2);
  std::memcpy(page.data() + 40, &usn, 2);
  for (size_t k = 1; k <= 8; ++k) std::memcpy(page.data() + k * 512 - 2, &usn, 2);
  return page;
}

TEST(NtfsCompleteWalk, LogPagesAcrossChunkEndsAreCountedOnce) {
  std::vector<uint8_t> bytes(64 * 512, 0);
  for (const uint64_t at : {13u, 40u}) {
    const std::vector<uint8_t> page = RecordPage(static_cast<uint16_t>(0x1234 + at));
    std::copy(page.begin(), page.end(), bytes.begin() + at * 512);
  }
  CMemoryStorageDevice device(bytes);
  struct Row {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;  // first, count
    uint64_t counted;
  };
  const std::vector<Row> rows = {
      {"one chunk", {{0, 64}}, 16},
      // The first page: 3 sectors in one chunk, 5 in the next.
      {"split 16 + 48", {{0, 16}, {16, 48}}, 16},
      {"split 16 + 2 + 46", {{0, 16}, {16, 2}, {18, 46}}, 16},
      // The next chunk does not continue the held sectors: that page is lost, the other is not.
      {"gap after 16", {{0, 16}, {17, 47}}, 8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CNTFSSearchController search;
    Begin(search, &device);
    for (const auto& [first, count] : r.chunks) search.AnalyzeSectors(first, count);
    ASSERT_NE(search.GetLogFileCollection(), nullptr);
    EXPECT_EQ(search.GetLogFileCollection()->GetLogPageRuns().CountInRange(0, 63), r.counted);
  }
}

// The same volume walked as a 512-byte-sector disk (records of 1024 bytes, two sectors each) and
// as a 4096-byte-sector one (records of 4096 bytes, a sector each) keeps its $MFT's records in
// runs of consecutive records, not one run a record (runs are capped, so a large $MFT would lose
// its later records).
TEST(NtfsCompleteWalk, RecordRunsStepByTheRecordSize) {
  for (const NtfsKitCase c : {NtfsKitCase::Cluster4096, NtfsKitCase::Sector4096}) {
    SCOPED_TRACE(NtfsKitCaseName(c));
    const uint32_t sectorSize = NtfsKitOptions(c).sectorSize;
    const KitImage volume = NtfsKitImage(c);
    const std::string raw = ReadFileBytes(volume.path, 0, static_cast<size_t>(volume.size));
    CMemoryStorageDevice device(std::vector<uint8_t>(raw.begin(), raw.end()), sectorSize);
    CNTFSSearchController search;
    Begin(search, &device);
    WalkWithEnds(search, device.GetTotalSectors(), {});
    uint64_t records = 0;
    for (const CFileRecordRun* r : *search.GetRecordRuns()) {
      records += static_cast<uint64_t>(r->GetRecordCount());
      EXPECT_EQ(r->GetSectorsPerRecord(), sectorSize == 512 ? 2u : 1u);
    }
    const uint64_t runs = search.GetRecordRuns()->size();
    EXPECT_GE(records, 50u);
    EXPECT_LE(runs * 4, records) << runs << " runs for " << records << " records";
    search.EndSearch();
  }
}

// The controller hands the cache's current block to the walk; the walk reads it in place and
// finds what a walk over plain reads finds.
TEST(NtfsCompleteWalk, TheCacheBlockIsReadInPlace) {
  const KitImage disk = DiskWith(NtfsKitCase::Cluster4096);
  CMemoryStorageDevice device(ImageBytes(disk));
  const uint64_t total = device.GetTotalSectors();
  CNTFSSearchController plain;
  Begin(plain, &device);
  WalkWithEnds(plain, total, {});
  plain.EndSearch();

  CStorageDeviceWithCache cache(&device);
  ASSERT_TRUE(cache.SetCacheBlockSize(kChunk));
  CNTFSSearchController lent;
  Begin(lent, &cache);
  uint64_t chunks = 0;
  for (uint64_t first = 0; first < total; first += kChunk, ++chunks) {
    ASSERT_TRUE(cache.SetCurCacheBlock(static_cast<uint32_t>(first / kChunk)));
    lent.AnalyzeSectors(first, std::min<uint64_t>(kChunk, total - first));
  }
  EXPECT_EQ(lent.GetLentChunkCount(), chunks);
  lent.EndSearch();
  EXPECT_EQ(Rows(lent), Rows(plain));
  EXPECT_NE(Find(lent, kStart, 8), nullptr);
}

// ---- boot sectors ----

std::string KitBootSector() {
  return ReadFileBytes(NtfsKitImage(NtfsKitCase::Cluster4096).path, 0, 512);
}

std::string WithTotal(std::string boot, uint64_t total) {
  std::memcpy(boot.data() + 0x28, &total, 8);
  return boot;
}

TEST(NtfsCompleteWalk, BootSectorHypotheses) {
  const std::string boot = KitBootSector();
  struct Case {
    const char* name;
    uint64_t deviceSectors;
    uint64_t at;
    uint64_t total;
    uint32_t analyze;
    std::vector<std::tuple<uint64_t, uint32_t, uint64_t>> expected;  // start, flags, total sectors
  };
  const std::vector<Case> cases = {
      // Start -50: no backup candidate; the primary one, cut to whole clusters of 8 sectors.
      {"total 100 at sector 50", 1000, 50, 100, 1, {{50, 1, 96}}},
      // 7 sectors before the end: too small for a primary candidate; the backup one stays.
      {"7 sectors before the end", 1000, 993, 100, 1, {{893, 2, 96}}},
      {"8 sectors before the end", 1000, 992, 100, 1, {{892, 2, 96}, {992, 1, 8}}},
      // The backup hypothesis is cut at the device's end too.
      {"volume larger than the device", 1000, 10, 5000, 1, {{10, 1, 984}}},
      {"boot-sector analysis off", 1000, 50, 100, 0, {}},
  };
  CScanOptions* options = GetScanOptions();
  const uint32_t saved = options->bAnalyzeBootSectors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(c.deviceSectors * 512, 0);
    const std::string sector = WithTotal(boot, c.total);
    std::memcpy(bytes.data() + c.at * 512, sector.data(), 512);
    CMemoryStorageDevice device(bytes);
    options->bAnalyzeBootSectors = c.analyze;
    CNTFSSearchController search;
    Begin(search, &device);
    search.AnalyzeSectors(0, c.deviceSectors);
    options->bAnalyzeBootSectors = saved;
    EXPECT_EQ(search.GetWalkCounts().bootSectors, 1u);
    std::vector<std::tuple<uint64_t, uint32_t, uint64_t>> got;
    for (const CSearchedNTFSPartitionInfo* p : search.GetCandidates()) {
      EXPECT_EQ(p->dwSectorsPerCluster, 8u);
      got.emplace_back(p->u64StartSector, p->GetFlags(), p->GetTotalSectors());
    }
    EXPECT_EQ(got, c.expected);
  }
  options->bAnalyzeBootSectors = saved;
}

// A volume far enough into the disk that its primary boot sector also makes a backup-hypothesis
// candidate T sectors before it: that one leaves the set when the real backup is met.
TEST(NtfsCompleteWalk, PrimaryAndBackupMakeOneCandidateAndTheSpuriousOneGoes) {
  const KitImage volume = NtfsKitImage(NtfsKitCase::Cluster4096);
  const uint64_t sectors = volume.size / 512;
  const uint64_t start = sectors + 4096;
  const KitImage disk = DiskWith(NtfsKitCase::Cluster4096, start, 2 * kMiB);
  CMemoryStorageDevice device(ImageBytes(disk));
  const uint64_t t = sectors - 1;  // the boot sector's total: the volume less its backup sector
  const uint64_t backupSector = start + t;

  CNTFSSearchController search;
  Begin(search, &device);
  WalkWithEnds(search, backupSector, {});
  // Before the backup: the primary at the start and the spurious backup hypothesis T before it.
  const CSearchedNTFSPartitionInfo* spurious = Find(search, start - t, 8);
  ASSERT_NE(spurious, nullptr);
  EXPECT_EQ(spurious->GetFlags(), 2u);
  ASSERT_NE(Find(search, start, 8), nullptr);
  EXPECT_EQ(Find(search, start, 8)->GetFlags() & 3u, 1u);

  for (uint64_t first = backupSector; first < device.GetTotalSectors(); first += kChunk) {
    search.AnalyzeSectors(first, std::min<uint64_t>(kChunk, device.GetTotalSectors() - first));
  }
  EXPECT_EQ(Find(search, start - t, 8), nullptr);
  const CSearchedNTFSPartitionInfo* real = Find(search, start, 8);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->GetFlags() & 3u, 3u);
  EXPECT_EQ(real->GetTotalSectors(), t / 8 * 8);
  size_t atStart = 0;
  for (const CSearchedNTFSPartitionInfo* c : search.GetCandidates()) atStart += c->u64StartSector == start && c->dwSectorsPerCluster == 8;
  EXPECT_EQ(atStart, 1u);
}

// ---- folder index records ----

class FolderIndex : public ::testing::TestWithParam<NtfsKitCase> {};

TEST_P(FolderIndex, ConfirmTheTrueStartWithTheTrueClusterSize) {
  const NtfsKitCase c = GetParam();
  const uint32_t spc = NtfsKitOptions(c).clusterSize / 512;
  const KitImage disk = DiskWith(c);
  CMemoryStorageDevice device(ImageBytes(disk));
  CNTFSSearchController search;
  Begin(search, &device);
  WalkWithEnds(search, device.GetTotalSectors(), {});
  EXPECT_GT(search.GetIndexRecordCount(), 1u);
  EXPECT_GT(search.GetFolderRecordCount(), 0u);
  const CSearchedNTFSPartitionInfo* hit = Find(search, kStart, spc);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->GetFlags() & (1u | 2u | 32u), 1u | 2u | 32u);
  EXPECT_GE(hit->u64Confirmations, 1u);
  search.EndSearch();
  hit = Find(search, kStart, spc);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->u64AreaStart, kStart);
}

INSTANTIATE_TEST_SUITE_P(Clusters, FolderIndex,
                         ::testing::Values(NtfsKitCase::Cluster4096, NtfsKitCase::Cluster16K, NtfsKitCase::Cluster64K),
                         [](const ::testing::TestParamInfo<NtfsKitCase>& i) { return std::string(NtfsKitCaseName(i.param)); });

// A folder's FILE record lies in its volume's $MFT, after the volume's start. An index record of
// a folder with the same record number met further on (another volume made the same way, an
// old copy) pairs with that FILE record at a start after it: no volume, and as a candidate that
// runs to the device's end it would pass for one spanning the whole device.
TEST(NtfsCompleteWalk, AFolderRecordPairsOnlyWithStartsBeforeIt) {
  const KitImage disk = DiskWith(NtfsKitCase::Cluster4096, kStart, 12 * kMiB);
  std::vector<uint8_t> bytes = ImageBytes(disk);
  // An index record of a folder other than the root (the root's never pair).
  uint64_t indx = FindMagic(bytes, kStart, "INDX");
  while (indx != UINT64_MAX && (GetIndexRecordParentReference(bytes.data() + indx * 512, 4096) & 0xFFFFFFFFu) == 5) {
    indx = FindMagic(bytes, indx + 8, "INDX");
  }
  ASSERT_NE(indx, UINT64_MAX);
  const uint64_t copyAt = bytes.size() / 512 - 4 * 2048;
  std::copy(bytes.begin() + static_cast<ptrdiff_t>(indx * 512), bytes.begin() + static_cast<ptrdiff_t>((indx + 8) * 512),
            bytes.begin() + static_cast<ptrdiff_t>(copyAt * 512));
  CMemoryStorageDevice device(bytes);
  CNTFSSearchController search;
  Begin(search, &device);
  WalkWithEnds(search, device.GetTotalSectors(), {});
  ASSERT_GT(search.GetFolderRecordCount(), 0u);
  ASSERT_NE(Find(search, kStart, 8), nullptr);
  for (const CSearchedNTFSPartitionInfo* c : search.GetCandidates()) {
    EXPECT_FALSE(c->GetFlags() == 32u && c->u64StartSector > kStart)
        << "index-only candidate at " << c->u64StartSector << " spc " << c->dwSectorsPerCluster;
  }
  search.EndSearch();
}

// ---- record nodes during the walk ----

// A builder that keeps (or refuses) the walk's record nodes.
class NodeSink : public NullBuilder {
 public:
  explicit NodeSink(bool accept) : NullBuilder(0), accept(accept) {}
  ~NodeSink() override {
    for (CFileNode* n : nodes) CFileNode::DeleteNode(n);
    if (root != nullptr) CFileNode::DeleteNode(root);
  }
  BOOL SetPartitionTree(CFileSystemNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL AddRootNode(CFileSystemNode* r) override {
    root = r;
    return 1;
  }
  BOOL AddFoundEntry(CFileNode* n, uint32_t kind, uint32_t* error) override {
    ++offered;
    EXPECT_EQ(kind, kEntryNTFS);
    if (!accept) {
      *error = kErrorNoFoundTree;
      return 0;
    }
    *error = 0;
    nodes.push_back(n);
    return 1;
  }
  uint64_t GetFileCount() override { return nodes.size(); }
  uint32_t GetMode() override { return 1; }

  bool accept;
  CFileSystemNode* root = nullptr;
  std::vector<CFileNode*> nodes;
  size_t offered = 0;
};

TEST(NtfsCompleteWalk, RecordsBecomeNodesOfTheScanTimeTreeUntilTheBuilderRefuses) {
  const KitImage disk = DiskWith(NtfsKitCase::Cluster4096);
  const KitImage volume = NtfsKitImage(NtfsKitCase::Cluster4096);
  const Manifest& manifest = volume.manifest;
  CMemoryStorageDevice device(ImageBytes(disk));
  {
    NodeSink sink(true);
    CNTFSSearchController search;
    search.SetTreeBuilder(&sink);
    Begin(search, &device);
    ASSERT_NE(sink.root, nullptr);
    EXPECT_EQ(sink.root->GetId(), 5);
    EXPECT_STREQ(sink.root->GetProperties()->GetName(), "NTFS");
    WalkWithEnds(search, device.GetTotalSectors(), {});
    EXPECT_TRUE(search.IsCollectingRecordNodes());
    // Every live file of the manifest is among the nodes, named and numbered by its record; no
    // hidden system file is.
    for (const ManifestEntry* e : manifest.Live()) {
      const std::string name = e->Name();
      if (name.empty()) continue;
      bool found = false;
      for (CFileNode* n : sink.nodes) {
        if (n->GetId() == static_cast<int64_t>(e->record) && name == n->GetProperties()->GetName()) {
          found = true;
          EXPECT_GE(n->GetUserValue(), static_cast<int64_t>(kStart));
        }
      }
      EXPECT_TRUE(found) << e->path;
    }
    for (CFileNode* n : sink.nodes) EXPECT_NE(std::string(n->GetProperties()->GetName()), "$MFT");
  }
  {
    NodeSink sink(false);
    CNTFSSearchController search;
    search.SetTreeBuilder(&sink);
    Begin(search, &device);
    WalkWithEnds(search, device.GetTotalSectors(), {});
    // The first refusal ends the node making for the rest of the search.
    EXPECT_EQ(sink.offered, 1u);
    EXPECT_FALSE(search.IsCollectingRecordNodes());
  }
}

// ---- the end of the walk ----

CSearchedNTFSPartitionInfo* Seed(uint64_t start, uint32_t flags, uint64_t confirmations = 0) {
  auto* c = new CSearchedNTFSPartitionInfo(512);
  c->dwFileSystemType = kFsNTFS;
  c->u64StartSector = start;
  c->dwSectorsPerCluster = 8;
  c->SetTotalSectors(800);
  c->SetFlags(flags);
  c->u64Confirmations = confirmations;
  return c;
}

TEST(NtfsCompleteWalk, EndSearchPrunesTheFloodBeyondTheFirstThousand) {
  for (const uint32_t lastFlags : {1u, 3u}) {
    SCOPED_TRACE(lastFlags);
    CNTFSSearchController search;
    for (uint64_t k = 0; k < 1000; ++k) search.InsertCandidate(Seed(k * 16, k % 2 == 0 ? 1 : 32));
    search.InsertCandidate(Seed(1000 * 16, lastFlags));
    search.EndSearch();
    // The first 1000 stay whatever they score (but the index-only ones of the second pass); the
    // 1001st stays only above 10 points.
    const CSearchedNTFSPartitionInfo* last = Find(search, 1000 * 16, 8);
    if (lastFlags == 1) {
      EXPECT_EQ(last, nullptr);
      EXPECT_EQ(search.GetCandidates().size(), 500u);
    } else {
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(last->u64Points, 20u);
      EXPECT_EQ(search.GetCandidates().size(), 501u);
    }
    for (const CSearchedNTFSPartitionInfo* c : search.GetCandidates()) {
      EXPECT_EQ(c->GetSearchController(), &search);
      EXPECT_EQ(c->u64AreaStart, c->u64StartSector);
    }
  }
}

TEST(NtfsCompleteWalk, IndexOnlyCandidatesGoOnlyAmongFiftyOrMore) {
  struct Row {
    size_t others;
    uint64_t confirmations;
    bool survives;
  };
  for (const Row& r : {Row{48, 0, true}, Row{49, 0, false}, Row{49, 1, true}}) {
    SCOPED_TRACE(r.others);
    CNTFSSearchController search;
    for (uint64_t k = 0; k < r.others; ++k) search.InsertCandidate(Seed(k * 16, 1));
    search.InsertCandidate(Seed(100000, 32, r.confirmations));
    search.EndSearch();
    EXPECT_EQ(Find(search, 100000, 8) != nullptr, r.survives);
    EXPECT_EQ(search.GetCandidates().size(), r.others + (r.survives ? 1 : 0));
  }
}

// ---- state in a scan-result file ----

TEST(NtfsCompleteWalk, StateRoundTripAndBoundedCounts) {
  {
    CNTFSSearchController empty;
    const std::vector<uint8_t> bytes = SavedBytes([&](IRSData* d) { empty.SaveState(d); });
    EXPECT_EQ(bytes, std::vector<uint8_t>(16, 0));
  }
  // One $MFT entry (sector 2080, LCN 4 for 10 clusters) and two record runs.
  MemoryRSData written;
  auto put = [&](uint64_t v, unsigned width) { written.Write(&v, width); };
  put(1, 8);
  put(2080, 8);
  put(2, 1);
  put(8, 1);
  put(1, 8);
  put(4, 8), put(10, 8), put(0, 8);
  put(2, 8);
  put(2080, 8), put(16, 8);
  put(4000, 8), put(3, 8);
  CNTFSSearchController loaded;
  MemoryRSData reader = written.Reader();
  loaded.LoadState(&reader);
  ASSERT_EQ(loaded.GetMFTEntries()->size(), 1u);
  EXPECT_EQ(loaded.GetMFTEntries()->front()->GetFirstLCN(), 4);
  ASSERT_EQ(loaded.GetRecordRuns()->size(), 2u);
  EXPECT_EQ(SavedBytes([&](IRSData* d) { loaded.SaveState(d); }), written.Bytes());

  // Counts beyond what the stream holds load nothing and allocate nothing.
  for (const uint64_t count : {uint64_t{1} << 40, UINT64_MAX}) {
    MemoryRSData huge;
    huge.Write(&count, 8);
    huge.Write(std::string(64, '\0').data(), 64);
    CNTFSSearchController c;
    MemoryRSData r = huge.Reader();
    c.LoadState(&r);
    EXPECT_TRUE(c.GetMFTEntries()->empty());
    EXPECT_TRUE(c.GetRecordRuns()->empty());
  }
}

// ---- file properties after the scan ----

TEST(NtfsCompleteWalk, LoadFilePropertiesChecksRootChildrenAndReloadsMarkedRecords) {
  const KitImage disk = DiskWith(NtfsKitCase::Cluster4096);
  const KitImage volume = NtfsKitImage(NtfsKitCase::Cluster4096);
  const Manifest& manifest = volume.manifest;
  CMemoryStorageDevice device(ImageBytes(disk));
  NodeSink sink(true);
  CNTFSSearchController search;
  search.SetTreeBuilder(&sink);
  Begin(search, &device);
  WalkWithEnds(search, device.GetTotalSectors(), {});
  search.EndSearch();
  auto* partition = const_cast<CSearchedNTFSPartitionInfo*>(Find(search, kStart, 8));
  ASSERT_NE(partition, nullptr);

  // Not an NTFS partition: nothing to say.
  CSearchedPartitionInfo fat(512);
  fat.dwFileSystemType = 2;
  ASSERT_FALSE(sink.nodes.empty());
  EXPECT_EQ(search.LoadFileProperties(sink.nodes.front(), &fat), 0);

  const ManifestEntry* small = manifest.Find("/small.txt");
  ASSERT_NE(small, nullptr);
  CFileNode* node = nullptr;
  for (CFileNode* n : sink.nodes) {
    if (n->GetId() == static_cast<int64_t>(small->record)) node = n;
  }
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetParentId(), 5);
  // An unmarked node with a size: only the root-child check. Its record lies in the volume's
  // $MFT: its claim to the root stands.
  ASSERT_FALSE(search.GetMFTEntries()->empty());
  EXPECT_EQ(search.LoadFileProperties(node, partition), 1);
  EXPECT_EQ(node->GetParentId(), 5);
  // A record outside every $MFT of the partition (here: a sector of the boot area) is not
  // trusted to be in the root folder.
  const int64_t sector = node->GetUserValue();
  node->SetUserValue(static_cast<int64_t>(kStart) + 2);
  EXPECT_EQ(search.LoadFileProperties(node, partition), 1);
  EXPECT_EQ(node->GetParentId(), -1);
  node->SetUserValue(sector);

  // A marked node is read again from its record, with the partition's geometry.
  node->GetProperties()->SetFlag(1);
  node->SetParentId(77);
  EXPECT_EQ(search.LoadFileProperties(node, partition), 1);
  EXPECT_STREQ(node->GetProperties()->GetName(), "small.txt");
  EXPECT_EQ(node->GetId(), static_cast<int64_t>(small->record));
  EXPECT_EQ(node->GetProperties()->GetSize(), small->size);
  EXPECT_EQ(node->GetParentId(), 5);
  EXPECT_EQ(node->GetProperties()->GetFlag(), 0);
}

// ---- hostile disks ----

// Floods: every sector (or every record position) the same valid structure. The walk ends with
// bounded lists and every candidate inside the device.
TEST(NtfsCompleteWalk, FloodsOfIndexAndFileRecordsStayBounded) {
  const KitImage disk = DiskWith(NtfsKitCase::Cluster4096);
  const std::vector<uint8_t> source = ImageBytes(disk);
  const uint64_t indx = FindMagic(source, kStart, "INDX");
  ASSERT_NE(indx, UINT64_MAX);
  const std::vector<uint8_t> indexRecord(source.begin() + indx * 512, source.begin() + (indx + 8) * 512);
  // The folder record that owns that index record: the directory of /many.
  const KitImage volume = NtfsKitImage(NtfsKitCase::Cluster4096);
  const ManifestEntry* many = volume.manifest.Find("/many");
  ASSERT_NE(many, nullptr);
  const std::vector<uint8_t> folderRecord = FileRecordOf(source, many->record);
  ASSERT_EQ(folderRecord.size(), 1024u);

  const uint64_t sectors = 32768;
  struct Flood {
    const char* name;
    std::vector<std::vector<uint8_t>> units;  // repeated in turn
  };
  const std::vector<Flood> floods = {
      {"index records", {indexRecord}},
      {"folder records", {folderRecord}},
      {"folder and index records", {folderRecord, indexRecord, indexRecord}},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    std::vector<uint8_t> bytes;
    bytes.reserve(sectors * 512);
    for (size_t k = 0; bytes.size() < sectors * 512; ++k) {
      const auto& u = f.units[k % f.units.size()];
      bytes.insert(bytes.end(), u.begin(), u.end());
    }
    bytes.resize(sectors * 512);
    CMemoryStorageDevice device(bytes);
    CNTFSSearchController search;
    search.SetFolderPairBudget(200000);
    Begin(search, &device);
    for (uint64_t first = 0; first < sectors; first += 1000) search.AnalyzeSectors(first, std::min<uint64_t>(1000, sectors - first));
    EXPECT_LE(search.GetFolderPairCount(), 200000u);
    search.EndSearch();
    for (const CSearchedNTFSPartitionInfo* p : search.GetCandidates()) {
      EXPECT_LE(p->u64StartSector + p->GetTotalSectors(), sectors);
    }
  }
}

TEST(NtfsCompleteWalk, ByteFlippedDisksEndWithCandidatesInsideTheDevice) {
  const KitImage disk = DiskWith(NtfsKitCase::Cluster4096);
  const std::vector<uint8_t> source = ImageBytes(disk);
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<uint8_t> bytes = source;
    ByteFlipper flipper(seed);
    // Damage where the walk looks: the volume's first 8 MiB (boot sector, $MFT, index records).
    flipper.Flip(std::span<uint8_t>(bytes.data() + kStart * 512, 8 * kMiB), 20000);
    CMemoryStorageDevice device(bytes);
    NodeSink sink(true);
    CNTFSSearchController search;
    search.SetTreeBuilder(&sink);
    Begin(search, &device);
    WalkWithEnds(search, device.GetTotalSectors(), {kStart + 7, kStart + 4001});
    search.EndSearch();
    for (const CSearchedNTFSPartitionInfo* p : search.GetCandidates()) {
      EXPECT_LE(p->u64StartSector + p->GetTotalSectors(), device.GetTotalSectors());
      EXPECT_NE(p->dwSectorsPerCluster, 0u);
    }
  }
}

// A flood of folder records that each carry as many runs as a record holds: the folder list
// stops at its bound on kept runs long before its bound on records, says so once in the log, and
// the walk goes on to its end.
TEST(NtfsCompleteWalk, RunsOfKeptFolderRecordsAreBoundedAsAWhole) {
  const KitImage disk = DiskWith(NtfsKitCase::Cluster4096);
  const std::vector<uint8_t> source = ImageBytes(disk);
  const KitImage volume = NtfsKitImage(NtfsKitCase::Cluster4096);
  const ManifestEntry* many = volume.manifest.Find("/many");
  ASSERT_NE(many, nullptr);
  std::vector<uint8_t> record = FileRecordOf(source, many->record);
  ASSERT_EQ(record.size(), 1024u);
  auto u16 = [&](size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, record.data() + at, 2);
    return v;
  };
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, record.data() + at, 4);
    return v;
  };
  // Undo the fix-ups, rewrite the $INDEX_ALLOCATION's runs, redo them.
  const uint16_t usa = u16(4);
  const uint16_t usaCount = u16(6);
  ASSERT_EQ(usaCount, 3u);
  const uint16_t usn = u16(usa);
  for (uint16_t i = 1; i < usaCount; ++i) std::memcpy(record.data() + i * 512 - 2, record.data() + usa + 2 * i, 2);
  size_t alloc = u16(0x14);
  while (alloc + 8 <= 1024 && u32(alloc) != 0xA0 && u32(alloc) != 0xFFFFFFFFu && u32(alloc + 4) != 0) alloc += u32(alloc + 4);
  ASSERT_EQ(u32(alloc), 0xA0u);
  ASSERT_NE(record[alloc + 8], 0);  // non-resident
  const size_t pairs = alloc + u16(alloc + 0x20);
  // One cluster every other cluster, so that no two runs join: 3 bytes a run, then the
  // terminating 0, the attribute padded to 8 bytes and the end marker.
  const size_t runs = (1024 - 16 - 1 - pairs) / 3;
  for (size_t k = 0; k < runs; ++k) {
    record[pairs + 3 * k] = 0x11;
    record[pairs + 3 * k + 1] = 1;
    record[pairs + 3 * k + 2] = 2;
  }
  record[pairs + 3 * runs] = 0;
  const uint32_t length = static_cast<uint32_t>((pairs + 3 * runs + 1 - alloc + 7) & ~size_t{7});
  std::memcpy(record.data() + alloc + 4, &length, 4);
  const int64_t lastVCN = static_cast<int64_t>(runs) - 1;
  std::memcpy(record.data() + alloc + 0x18, &lastVCN, 8);
  const int64_t allocated = static_cast<int64_t>(runs) * 4096;
  std::memcpy(record.data() + alloc + 0x28, &allocated, 8);
  const uint32_t end = 0xFFFFFFFFu;
  std::memcpy(record.data() + alloc + length, &end, 4);
  const uint32_t used = static_cast<uint32_t>(alloc + length + 8);
  ASSERT_LE(used, 1024u);
  std::memcpy(record.data() + 0x18, &used, 4);
  for (uint16_t i = 1; i < usaCount; ++i) {
    std::memcpy(record.data() + usa + 2 * i, record.data() + i * 512 - 2, 2);
    std::memcpy(record.data() + i * 512 - 2, &usn, 2);
  }
  CFolderRecordInfo probe;
  ASSERT_TRUE(probe.Init(record.data(), 1024, 0));
  ASSERT_EQ(probe.GetExtents().GetCount(), runs);
  // The runs' bound, not the records' one, is what stops the list.
  const uint64_t kept = CNTFSSearchController::kFolderExtentLimit / runs;
  ASSERT_LT(kept, kNtfsEvidenceLimit);

  const uint64_t records = kept + 500;
  std::vector<uint8_t> bytes;
  bytes.reserve(records * 1024);
  for (uint64_t k = 0; k < records; ++k) bytes.insert(bytes.end(), record.begin(), record.end());
  CMemoryStorageDevice device(bytes);
  TempDir dir;
  const std::string logPath = dir.path() + "/log.txt";
  nvk::log::SetLogFilePath(logPath.c_str());
  CNTFSSearchController search;
  Begin(search, &device);
  WalkWithEnds(search, device.GetTotalSectors(), {});
  EXPECT_EQ(search.GetFolderRecordCount(), kept);
  search.EndSearch();
  nvk::log::SetLogFilePath("");
  const std::string log = ReadFileBytes(logPath, 0, 1 << 20);
  const std::string full = "the folder record list is full";
  const size_t first = log.find(full);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("list is full", first + full.size()), std::string::npos) << log;
}

// The runs of sectors a volume found by the walk uses, read from its $Bitmap where its $MFT puts
// it, as 512-byte and 4096-byte sectors: they agree with its answer for each run and each gap,
// begin with the boot sector's cluster, hold the $MFT, and end before the boot sector's copy past
// the last cluster. A volume of another searcher's gets no answer.
TEST(NtfsCompleteWalk, TheVolumeFoundListsTheRunsItsBitmapMarksUsed) {
  for (const NtfsKitCase kit : {NtfsKitCase::Cluster4096, NtfsKitCase::Sector4096}) {
    SCOPED_TRACE(NtfsKitCaseName(kit));
    const uint32_t sectorSize = NtfsKitOptions(kit).sectorSize;
    const KitImage volume = NtfsKitImage(kit);
    const std::string raw = ReadFileBytes(volume.path, 0, static_cast<size_t>(volume.size));
    CMemoryStorageDevice device(std::vector<uint8_t>(raw.begin(), raw.end()), sectorSize);
    CNTFSSearchController search;
    Begin(search, &device);
    WalkWithEnds(search, device.GetTotalSectors(), {});
    search.EndSearch();
    CSearchedNTFSPartitionInfo* found = nullptr;
    for (const CSearchedNTFSPartitionInfo* c : search.GetCandidates()) {
      if (c->u64AreaStart == 0 && (c->GetFlags() & kNtfsFlagPrimaryBoot) != 0 &&
          !c->bitmapRuns.empty())
        found = const_cast<CSearchedNTFSPartitionInfo*>(c);
    }
    ASSERT_NE(found, nullptr);
    const uint64_t clustersEnd =
        static_cast<uint64_t>(found->i64ClusterCount) * found->dwSectorsPerCluster;
    const SectorRuns runs = CheckedUsedRuns(search, found, 0, device.GetTotalSectors());
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs.front().first, 0u);
    EXPECT_LE(runs.back().second, clustersEnd) << "the boot sector's copy is no cluster";
    const auto inRun = [&](uint64_t sector) {
      return std::any_of(runs.begin(), runs.end(),
                         [&](const auto& r) { return r.first <= sector && sector < r.second; });
    };
    EXPECT_TRUE(inRun(static_cast<uint64_t>(found->i64MFTSector)));
    CSearchedPartitionInfo stranger(sectorSize);
    SectorRuns none;
    EXPECT_EQ(search.UsedRunsIn(&stranger, 0, device.GetTotalSectors(), 100, &none), -1);
    EXPECT_TRUE(none.empty());
  }
}

// A volume formatted over the clusters of an NTFS's $Bitmap leaves its $MFT placing a $Bitmap that
// holds the newer volume's bytes (zeros, or an ext3's reserved group descriptor blocks), marking
// the boot sector's own cluster free, which every NTFS marks used: read as a map it would leave
// the whole volume free, an older layout under it taken for one in its free clusters. Such a
// $Bitmap tells nothing: each question of what the volume uses goes unanswered, where the
// intact $Bitmap answers them all.
TEST(NtfsCompleteWalk, ABitmapMarkingTheBootSectorsClusterFreeTellsNothing) {
  const uint32_t sectorSize = NtfsKitOptions(NtfsKitCase::Cluster4096).sectorSize;
  const KitImage volume = NtfsKitImage(NtfsKitCase::Cluster4096);
  const std::string raw = ReadFileBytes(volume.path, 0, static_cast<size_t>(volume.size));
  struct Case {
    const char* name;
    std::string head;  // written over the $Bitmap's first bytes; none: left intact
    int answer;        // SectorInUse's of the $MFT's sector, UsesSectorsIn's of the clusters
  };
  const std::string zeros(sectorSize, '\0');
  const std::string groupDescriptors =
      std::string("\x1c\x20", 2) + std::string(sectorSize - 2, '\0');
  const std::vector<Case> cases = {
      {"intact", "", 1}, {"zeros", zeros, -1}, {"ext3 reserved blocks", groupDescriptors, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = raw;
    // Where the $Bitmap lies, as the walk of the intact volume finds it.
    {
      CMemoryStorageDevice device(std::vector<uint8_t>(raw.begin(), raw.end()), sectorSize);
      CNTFSSearchController first;
      Begin(first, &device);
      WalkWithEnds(first, device.GetTotalSectors(), {});
      first.EndSearch();
      uint64_t at = UINT64_MAX;
      for (const CSearchedNTFSPartitionInfo* f : first.GetCandidates()) {
        if (f->u64AreaStart == 0 && (f->GetFlags() & kNtfsFlagPrimaryBoot) != 0 &&
            !f->bitmapRuns.empty() && f->bitmapRuns.front().physicalStart >= 0)
          at = static_cast<uint64_t>(f->bitmapRuns.front().physicalStart) * f->dwSectorsPerCluster *
               sectorSize;
      }
      ASSERT_NE(at, UINT64_MAX);
      ASSERT_LE(at + c.head.size(), bytes.size());
      bytes.replace(static_cast<size_t>(at), c.head.size(), c.head);
    }
    CMemoryStorageDevice device(std::vector<uint8_t>(bytes.begin(), bytes.end()), sectorSize);
    CNTFSSearchController search;
    Begin(search, &device);
    WalkWithEnds(search, device.GetTotalSectors(), {});
    search.EndSearch();
    CSearchedNTFSPartitionInfo* found = nullptr;
    for (const CSearchedNTFSPartitionInfo* f : search.GetCandidates()) {
      if (f->u64AreaStart == 0 && (f->GetFlags() & kNtfsFlagPrimaryBoot) != 0 &&
          !f->bitmapRuns.empty())
        found = const_cast<CSearchedNTFSPartitionInfo*>(f);
    }
    ASSERT_NE(found, nullptr);
    const uint64_t clustersEnd =
        static_cast<uint64_t>(found->i64ClusterCount) * found->dwSectorsPerCluster;
    EXPECT_EQ(search.SectorInUse(found, static_cast<uint64_t>(found->i64MFTSector)), c.answer);
    EXPECT_EQ(search.UsesSectorsIn(found, 0, clustersEnd), c.answer);
    SectorRuns runs;
    EXPECT_EQ(search.UsedRunsIn(found, 0, clustersEnd, 100, &runs), c.answer);
    EXPECT_EQ(runs.empty(), c.answer != 1);
  }
}

// The index blocks in use of the volume's folders (the root's and /many's, several of them), read
// where their $INDEX_ALLOCATION runs put them, on every cluster size (an index block spanning
// clusters, or several sharing one, their VCNs then counting 512-byte units) and on 4096-byte
// sectors: all intact as the tools left them; one whose first sector holds other bytes since is
// found gone, the others still intact. Only blocks inside the range asked are told, so many at
// most; a volume of another searcher's gets no answer.
TEST(NtfsCompleteWalk, TheVolumeFoundTellsItsFolderIndexBlocksIntactOrWrittenOver) {
  for (const NtfsKitCase kit : {NtfsKitCase::Cluster512, NtfsKitCase::Cluster4096,
                                NtfsKitCase::Cluster64K, NtfsKitCase::Sector4096}) {
    SCOPED_TRACE(NtfsKitCaseName(kit));
    const uint32_t sectorSize = NtfsKitOptions(kit).sectorSize;
    const KitImage volume = NtfsKitImage(kit);
    const std::string raw = ReadFileBytes(volume.path, 0, static_cast<size_t>(volume.size));
    struct Answer {
      int result = 0;
      std::vector<uint64_t> intact, gone;
    };
    const auto ask = [&](const std::string& bytes, uint64_t first, uint64_t end, size_t max) {
      CMemoryStorageDevice device(std::vector<uint8_t>(bytes.begin(), bytes.end()), sectorSize);
      CNTFSSearchController search;
      Begin(search, &device);
      WalkWithEnds(search, device.GetTotalSectors(), {});
      search.EndSearch();
      Answer a;
      CSearchedNTFSPartitionInfo* found = nullptr;
      for (const CSearchedNTFSPartitionInfo* c : search.GetCandidates()) {
        if (c->u64AreaStart == 0 && (c->GetFlags() & kNtfsFlagPrimaryBoot) != 0)
          found = const_cast<CSearchedNTFSPartitionInfo*>(c);
      }
      if (found == nullptr) return a;
      a.result = search.OwnStructuresIn(found, first, end, max, &a.intact, &a.gone);
      CSearchedPartitionInfo stranger(sectorSize);
      std::vector<uint64_t> none;
      EXPECT_EQ(search.OwnStructuresIn(&stranger, first, end, max, &none, &none), -1);
      EXPECT_TRUE(none.empty());
      return a;
    };
    const uint64_t sectors = raw.size() / sectorSize;
    const Answer whole = ask(raw, 0, sectors, 4096);
    ASSERT_EQ(whole.result, 1);
    EXPECT_TRUE(whole.gone.empty());
    // /many's $INDEX_ROOT lies in an extension record (an attribute list), which is not read:
    // on 4096-byte records, where /packed and /names keep their entries in their records, only
    // the root's block is told.
    ASSERT_GE(whole.intact.size(), kit == NtfsKitCase::Sector4096 ? 1u : 3u);
    EXPECT_TRUE(std::is_sorted(whole.intact.begin(), whole.intact.end()));
    for (const uint64_t at : whole.intact) EXPECT_EQ(raw.substr(at * sectorSize, 4), "INDX") << at;

    const size_t mid = whole.intact.size() / 2;
    const uint64_t over = whole.intact[mid];
    std::string written = raw;
    for (uint32_t i = 0; i < sectorSize; ++i)
      written[over * sectorSize + i] = static_cast<char>(0x5A ^ (i * 7));
    const Answer after = ask(written, 0, sectors, 4096);
    ASSERT_EQ(after.result, 1);
    EXPECT_EQ(after.gone, std::vector<uint64_t>{over});
    std::vector<uint64_t> rest = whole.intact;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(mid));
    EXPECT_EQ(after.intact, rest);

    const Answer past = ask(written, over + 1, sectors, 4096);
    EXPECT_TRUE(past.gone.empty());
    EXPECT_EQ(past.intact,
              std::vector<uint64_t>(whole.intact.begin() + static_cast<std::ptrdiff_t>(mid) + 1,
                                    whole.intact.end()));
    const size_t max = std::min<size_t>(2, whole.intact.size());
    const Answer few = ask(written, 0, sectors, max);
    EXPECT_EQ(few.intact.size() + few.gone.size(), max);
  }
}

}  // namespace
}  // namespace nvk::test
