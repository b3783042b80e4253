// The Ext2/3 complete searcher driven directly: the same candidates and entries for every
// chunking, the weights, the candidate starts of hand-made superblocks, node ownership, the
// stored record, and the placement of carved hits in free blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "fat_ext/ext2/Ext2CompleteSearch.h"
#include "fat_ext/ext2/Ext2SearchedPartitionInfo.h"
#include "model/scan/RawFileInfo.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/ScanOptions.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/ext2/Ext2TestSupport.h"
#include "tests/model/MemoryRSData.h"
#include "tests/model/ScanRawScope.h"
#include "tests/model/UsedRunsCheck.h"
#include "tests/storage/StorageTestUtil.h"

namespace nvk::test::ext2t {
namespace {

constexpr uint64_t kAt = 2048;

// An ext2 of 1 KiB blocks and 40 groups (320 MiB, sparse): its descriptor table spans three
// sectors.
KitImage FortyGroupVolume() {
  ExtOptions o;
  o.version = 2;
  o.sizeBytes = 320 * kMiB;
  o.blockSize = 1024;
  o.inodeSize = 128;
  return MakeExt(o, StandardExtContent());
}

KitImage SmallVolume() {
  ExtOptions o;
  o.version = 2;
  o.sizeBytes = 12 * kMiB;
  o.blockSize = 1024;
  o.inodeSize = 128;
  return MakeExt(o, StandardExtContent());
}

// The volume copied to sector 2048 of a disk of that many bytes, in memory.
std::vector<uint8_t> DiskBytes(const KitImage& volume, uint64_t diskBytes, uint64_t at = kAt) {
  std::vector<uint8_t> bytes(diskBytes, 0);
  const std::vector<uint8_t> vol = ReadWholeFile(volume.path);
  std::copy(vol.begin(), vol.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at * 512));
  return bytes;
}

struct CandidateView {
  uint64_t found, start, sightings, weight, collectionStart;
  bool operator==(const CandidateView&) const = default;
};

struct Outcome {
  std::vector<CandidateView> candidates;
  std::vector<std::string> entries;
};

std::string EntryText(const Recorded& r) {
  return std::to_string(r.id) + "<" + std::to_string(r.parentId) + " " + r.name + " " + std::to_string(r.size) + " a" +
         std::to_string(r.attributes) + " s" + std::to_string(r.state) + " " + RunsText(r.runs);
}

std::vector<std::string> EntriesOf(const RecordingBuilder& b) {
  std::vector<std::string> out;
  for (const Recorded& r : b.records) out.push_back(EntryText(r));
  return out;
}

// Runs the searcher over the device in chunks ending at the given sectors (the last chunk ends
// at the device's end).
Outcome RunChunks(IStorageDevice* device, const std::vector<uint64_t>& ends) {
  CExt2SearchController c;
  RecordingBuilder b;
  c.SetTreeBuilder(&b);
  c.SetStorageDevice(device);
  c.SetSectorsPerRead(8192);
  c.BeginSearch();
  uint64_t at = 0;
  for (uint64_t end : ends) {
    c.AnalyzeSectors(at, end - at);
    at = end;
  }
  c.EndSearch();
  Outcome o;
  for (const CExt2SearchedPartitionInfo* p : c.GetCandidates()) {
    o.candidates.push_back(
        {p->GetFoundSector(), p->GetStart(), p->GetSightings(), p->u64Points, p->GetCollectionStart()});
  }
  o.entries = EntriesOf(b);
  return o;
}

std::vector<uint64_t> EvenChunks(uint64_t total, uint64_t n) {
  std::vector<uint64_t> ends;
  for (uint64_t e = n; e < total; e += n) ends.push_back(e);
  ends.push_back(total);
  return ends;
}

TEST(Ext2CompleteSearch, EveryChunkingGivesTheSameCandidatesAndEntries) {
  const KitImage volume = SmallVolume();
  // The volume, and a second copy of it further on: two partitions.
  std::vector<uint8_t> bytes = DiskBytes(volume, 32 * kMiB);
  const std::vector<uint8_t> vol = ReadWholeFile(volume.path);
  const uint64_t second = kAt + vol.size() / 512 + 1000;
  std::copy(vol.begin(), vol.end(), bytes.begin() + static_cast<std::ptrdiff_t>(second * 512));
  CMemoryStorageDevice device(std::move(bytes), 512);
  const uint64_t total = device.GetTotalSectors();
  const Outcome reference = RunChunks(&device, EvenChunks(total, 8192));
  ASSERT_EQ(reference.candidates.size(), 2u);
  // Each confirmed by its own copy in group 1.
  EXPECT_EQ(reference.candidates[0], (CandidateView{kAt + 2, kAt, 2, 100, kAt + 4}));
  EXPECT_EQ(reference.candidates[1], (CandidateView{second + 2, second, 2, 100, second + 4}));
  ASSERT_GT(reference.entries.size(), 20u);
  for (uint64_t n : {1u, 5u, 7u, 8u, 9u}) {
    SCOPED_TRACE(n);
    const Outcome o = RunChunks(&device, EvenChunks(total, n));
    EXPECT_EQ(o.candidates, reference.candidates);
    EXPECT_EQ(o.entries, reference.entries);
  }
  // Chunk ends right after a superblock's first sector and just before its table.
  for (const std::vector<uint64_t>& ends :
       {std::vector<uint64_t>{kAt + 3, total}, std::vector<uint64_t>{kAt + 4, kAt + 5, total},
        std::vector<uint64_t>{kAt - 3, kAt + 3, second + 3, second + 9, total}}) {
    const Outcome o = RunChunks(&device, ends);
    EXPECT_EQ(o.candidates, reference.candidates);
    EXPECT_EQ(o.entries, reference.entries);
  }
}

TEST(Ext2CompleteSearch, AFortyGroupTableFillsFromThreeSectorsWhateverTheChunks) {
  const KitImage volume = FortyGroupVolume();
  const std::string dump = ToolOutput({"dumpe2fs", "-h", volume.path});
  ASSERT_NE(dump.find("Blocks per group:         8192"), std::string::npos) << dump;
  CDiskDevice vol(volume.path, 512);
  ASSERT_TRUE(vol.IsOpen());
  std::vector<uint8_t> sectors(8 * 512);
  ASSERT_TRUE(vol.ReadSectors(sectors.data(), 0, 8));
  CExt2SearchedPartitionInfo c(sectors.data() + 1024, kAt + 2, 512);
  EXPECT_EQ(c.GetTableGroups(), 40u);
  EXPECT_FALSE(c.IsAtDescriptors(kAt + 3));
  EXPECT_TRUE(c.IsAtDescriptors(kAt + 4));
  const uint32_t wants[] = {16, 32, 40};
  for (uint32_t i = 0; i < 3; ++i) {
    c.AbsorbDescriptors(sectors.data() + (4 + i) * 512, kAt + 4 + i);
    EXPECT_EQ(c.GetCollected(), wants[i]);
  }
  EXPECT_TRUE(c.IsComplete());
  EXPECT_TRUE(c.IsTableValid());
  EXPECT_EQ(c.GetCollectionStart(), kAt + 4);

  // The same through the searcher, with chunk ends between the table's sectors.
  std::vector<uint8_t> disk(4 * kMiB, 0);
  const std::vector<uint8_t> head = [&] {
    std::vector<uint8_t> h(2 * kMiB);
    EXPECT_TRUE(vol.ReadSectors(h.data(), 0, static_cast<int64_t>(h.size() / 512)));
    return h;
  }();
  std::copy(head.begin(), head.end(), disk.begin() + kAt * 512);
  CMemoryStorageDevice device(std::move(disk), 512);
  for (const std::vector<uint64_t>& ends : {std::vector<uint64_t>{kAt + 5, 8192}, std::vector<uint64_t>{kAt + 6, 8192},
                                            std::vector<uint64_t>{kAt + 5, kAt + 6, kAt + 7, 8192}}) {
    CExt2SearchController s;
    s.SetStorageDevice(&device);
    s.BeginSearch();
    uint64_t at = 0;
    for (uint64_t e : ends) {
      s.AnalyzeSectors(at, e - at);
      at = e;
    }
    // The volume does not fit on this small device: its tree cannot be read whole, but its
    // table was collected and confirmed.
    ASSERT_EQ(s.GetCandidates().size(), 1u);
    EXPECT_EQ(s.GetCandidates()[0]->GetCollected(), 40u);
    EXPECT_EQ(s.GetCandidates()[0]->GetTable(), c.GetTable());
  }
}

TEST(Ext2CompleteSearch, EntriesEqualTheQuickSearchsDuringTheWalkAndInBuildTree) {
  const KitImage volume = SmallVolume();
  CMemoryStorageDevice device(DiskBytes(volume, 16 * kMiB), 512);
  CDiskDevice vol(volume.path, 512);
  auto quick = RunExt2Search(&vol);
  ASSERT_GE(quick->builder->records.size(), 15u);

  CExt2SearchController c;
  RecordingBuilder during;
  c.SetTreeBuilder(&during);
  c.SetStorageDevice(&device);
  c.BeginSearch();
  c.AnalyzeSectors(0, device.GetTotalSectors());
  c.EndSearch();
  ASSERT_EQ(c.GetCandidates().size(), 1u);
  EXPECT_EQ(EntriesOf(during), EntriesOf(*quick->builder));
  ASSERT_EQ(during.roots.size(), 1u);
  CExt2SearchedPartitionInfo* p = c.GetCandidates()[0];
  EXPECT_EQ(c.GetNodePartition(during.roots[0]), p);

  RecordingBuilder after;
  c.SetTreeBuilder(&after);
  c.BuildTree({p});
  EXPECT_EQ(EntriesOf(after), EntriesOf(*quick->builder));
  ASSERT_EQ(after.roots.size(), 1u);
  EXPECT_EQ(c.GetNodePartition(after.roots[0]), p);
  EXPECT_EQ(c.GetNodePartition(during.records[0].node), nullptr);
}

TEST(Ext2CompleteSearch, ASecondSightingMergesAndItsTreeBelongsToNoPartition) {
  const KitImage volume = SmallVolume();
  CMemoryStorageDevice device(DiskBytes(volume, 16 * kMiB), 512);
  CExt2SearchController c;
  RecordingBuilder b;
  c.SetTreeBuilder(&b);
  c.SetStorageDevice(&device);
  for (int pass = 0; pass < 2; ++pass) {
    c.BeginSearch();
    c.AnalyzeSectors(0, device.GetTotalSectors());
  }
  c.EndSearch();
  ASSERT_EQ(c.GetCandidates().size(), 1u);
  const CExt2SearchedPartitionInfo* p = c.GetCandidates()[0];
  // The primary and its copy in group 1, each met twice.
  EXPECT_EQ(p->GetSightings(), 4u);
  EXPECT_EQ(p->u64Confirmations, 3u);
  EXPECT_EQ(p->u64Points, 100u);
  ASSERT_EQ(b.roots.size(), 2u);
  EXPECT_EQ(c.GetNodePartition(b.roots[0]), p);
  EXPECT_EQ(c.GetNodePartition(b.roots[1]), nullptr);
}

// A superblock of the given geometry, valid unless the test spoils it.
std::vector<uint8_t> HandSuperBlock(uint32_t logBlock, uint32_t blocks, uint32_t perGroup, uint16_t group) {
  std::vector<uint8_t> sb(1024, 0);
  const uint32_t bs = 1024u << logBlock;
  const uint32_t groups = (blocks - (bs == 1024 ? 1 : 0) + perGroup - 1) / perGroup;
  const uint32_t ipg = 16;
  Ext2Put32(sb.data() + 0, groups * ipg);
  Ext2Put32(sb.data() + 4, blocks);
  Ext2Put32(sb.data() + 20, bs == 1024 ? 1 : 0);
  Ext2Put32(sb.data() + 24, logBlock);
  Ext2Put32(sb.data() + 32, perGroup);
  Ext2Put32(sb.data() + 40, ipg);
  sb[56] = 0x53;
  sb[57] = 0xEF;
  Ext2Put32(sb.data() + 76, 1);
  Ext2Put32(sb.data() + 84, 11);
  sb[88] = 128;
  sb[90] = static_cast<uint8_t>(group);
  sb[91] = static_cast<uint8_t>(group >> 8);
  return sb;
}

TEST(Ext2CompleteSearch, CandidateStartsOfHandMadeSuperBlocks) {
  struct Case {
    const char* name;
    uint32_t logBlock, blocks, perGroup;
    uint16_t group;
    uint64_t sector;
    bool candidate;
    uint64_t start;
  };
  const uint64_t far = 8ull * 16807 * 32768;  // a group-16807 copy on 4 KiB blocks: past 2^32 sectors
  const Case cases[] = {
      {"primary, 1 KiB, at 2", 0, 8192, 8192, 0, 2, true, 0},
      {"primary at 1", 0, 8192, 8192, 0, 1, false, 0},
      {"primary at 0", 0, 8192, 8192, 0, 0, false, 0},
      {"primary, 4 KiB, at 2050", 2, 32768, 32768, 0, 2050, true, 2048},
      {"group 1, 1 KiB, at 18434", 0, 3 * 8192, 8192, 1, 18434, true, 2048},
      {"group 1, 1 KiB, one sector too early", 0, 3 * 8192, 8192, 1, 16385, false, 0},
      {"group 1, 4 KiB, at its place", 2, 3 * 32768, 32768, 1, 262144 + 100, true, 100},
      {"group 1, 4 KiB, before the device", 2, 3 * 32768, 32768, 1, 262143, false, 0},
      {"group 16807, 4 KiB", 2, 16808 * 32768u, 32768, 16807, far + 4096, true, 4096},
      {"group 16807, 4 KiB, 1 sector short", 2, 16808 * 32768u, 32768, 16807, far - 1, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> window(8 * 512, 0);
    const std::vector<uint8_t> sb = HandSuperBlock(k.logBlock, k.blocks, k.perGroup, k.group);
    std::copy(sb.begin(), sb.end(), window.begin());
    CExt2SuperBlock n(sb.data());
    n.Normalize();
    ASSERT_TRUE(n.IsValid());
    CExt2SearchController c;
    c.TestSuperBlockWindow(k.sector, window.data());
    const CExt2SearchedPartitionInfo* cur = c.GetCurrentCandidate();
    EXPECT_EQ(cur != nullptr, k.candidate);
    if (cur != nullptr) {
      EXPECT_EQ(cur->GetStart(), k.start);
      EXPECT_EQ(cur->GetFoundSector(), k.sector);
    }
  }
}

TEST(Ext2CompleteSearch, WeightsFollowSightingsValidityPlaceAndFlag) {
  const KitImage volume = SmallVolume();
  CDiskDevice vol(volume.path, 512);
  std::vector<uint8_t> primary(1024), backup(1024);
  ASSERT_TRUE(vol.ReadSectors(primary.data(), 2, 2));
  ASSERT_TRUE(vol.ReadSectors(backup.data(), 16386, 2));
  ASSERT_EQ(backup[90], 1);
  struct Row {
    uint32_t sightings;
    bool valid, primary, flag;
    uint64_t weight;
  };
  const Row rows[] = {
      {2, true, true, true, 100}, {2, true, false, true, 90},  {2, true, true, false, 90},
      {2, false, true, true, 80}, {2, false, true, false, 70}, {1, true, true, false, 60},
      {1, true, false, true, 45}, {1, false, true, true, 30},  {1, false, false, true, 20},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.sightings) + (r.valid ? " valid" : "") + (r.primary ? " primary" : "") +
                 (r.flag ? " flag" : ""));
    CExt2SearchedPartitionInfo c(r.primary ? primary.data() : backup.data(), r.primary ? kAt + 2 : kAt + 16386, 512);
    EXPECT_EQ(c.GetStart(), kAt);
    for (uint32_t i = 1; i < r.sightings; ++i) c.AddSighting(kAt + 16386);
    c.SetValidityFlag(r.flag ? 1 : 0);
    if (!r.valid) c.raw[0x3C] = 0xFF;  // s_errors is not looked at; the magic is
    if (!r.valid) c.raw[56] = 0;
    EXPECT_EQ(CExt2SearchController::Weigh(c), r.weight);
  }
  CExt2SearchedPartitionInfo unsighted(512);
  unsighted.u64Points = 7;
  EXPECT_EQ(CExt2SearchController::Weigh(unsighted), 7u);
}

TEST(Ext2CompleteSearch, OwnsNodeTable) {
  const KitImage volume = SmallVolume();
  CMemoryStorageDevice device(DiskBytes(volume, 16 * kMiB), 512);
  CExt2SearchController c;
  RecordingBuilder b;
  c.SetTreeBuilder(&b);
  c.SetStorageDevice(&device);
  c.BeginSearch();
  c.AnalyzeSectors(0, device.GetTotalSectors());
  c.EndSearch();
  ASSERT_EQ(c.GetCandidates().size(), 1u);
  CExt2SearchedPartitionInfo* p = c.GetCandidates()[0];
  ASSERT_EQ(p->RevLevel(), 1u);
  const uint32_t inodes = p->InodesCount();
  CExt2SearchedPartitionInfo unlisted(p->raw, p->GetFoundSector(), 512);
  CExt2SearchedPartitionInfo otherType(p->raw, p->GetFoundSector(), 512);
  otherType.dwFileSystemType = 1;
  CFileNode* node = CFileNode::Create();
  struct Case {
    const char* name;
    int64_t id;
    CSearchedPartitionInfo* partition;
    bool refused;
    BOOL want;
  };
  const Case cases[] = {
      {"first non-reserved inode", 11, p, false, 1},
      {"last inode", inodes, p, false, 1},
      {"below the first non-reserved", 10, p, false, 0},
      {"the root under revision 1", 2, p, false, 0},
      {"above the inode count", static_cast<int64_t>(inodes) + 1, p, false, 0},
      {"a record that is not listed", 12, &unlisted, false, 0},
      {"another type", 12, &otherType, false, 0},
      {"no partition", 12, nullptr, false, 0},
      {"the builder refused a node", 12, p, true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    node->SetId(k.id);
    Ext2BuilderRefused = k.refused;
    EXPECT_EQ(c.OwnsNode(node, k.partition), k.want);
    if (k.partition == p) {
      EXPECT_EQ(p->OwnsNode(node), k.want);
    }
  }
  Ext2BuilderRefused = false;
  CFileNode::DeleteNode(node);
}

TEST(Ext2CompleteSearch, RecordSavesAfterTheCommonFieldsAndReloadsItsTable) {
  const KitImage volume = SmallVolume();
  CMemoryStorageDevice device(DiskBytes(volume, 16 * kMiB), 512);
  CExt2SearchController c;
  c.SetStorageDevice(&device);
  c.BeginSearch();
  c.AnalyzeSectors(0, device.GetTotalSectors());
  c.EndSearch();
  ASSERT_EQ(c.GetCandidates().size(), 1u);
  CExt2SearchedPartitionInfo* p = c.GetCandidates()[0];
  p->dScore = 0.5;

  MemoryRSData out;
  ASSERT_TRUE(p->Save(&out));
  ASSERT_EQ(out.Bytes().size(), kExt2PartitionRecordSize);
  ASSERT_EQ(kExt2PartitionRecordSize, 88u);
  CSearchedPartitionInfo base(512);
  base.dwFileSystemType = p->dwFileSystemType;
  base.dwSectorsPerCluster = p->dwSectorsPerCluster;
  base.u64StartSector = p->u64StartSector;
  base.u64AreaStart = p->u64AreaStart;
  base.u64RawMatches = p->u64RawMatches;
  base.u64Confirmations = p->u64Confirmations;
  base.dwSectorSize = p->dwSectorSize;
  base.dwTag = p->dwTag;
  base.u64TotalSectors = p->u64TotalSectors;
  base.u64Points = p->u64Points;
  base.dScore = p->dScore;
  MemoryRSData common;
  base.SaveFields(&common);
  std::vector<uint8_t> golden = common.Bytes();
  for (int i = 0; i < 8; ++i) golden.push_back(static_cast<uint8_t>((kAt + 4) >> (8 * i)));
  for (uint8_t v : {1, 0, 0, 0}) golden.push_back(v);
  EXPECT_EQ(out.Bytes(), golden);

  MemoryRSData in = out.Reader();
  CExt2SearchedPartitionInfo loaded(512);
  ASSERT_TRUE(loaded.Load(&in));
  EXPECT_EQ(loaded.GetKind(), kPartitionExt2);
  EXPECT_EQ(loaded.GetFoundSector(), kAt + 2);
  EXPECT_EQ(loaded.GetCollectionStart(), kAt + 4);
  EXPECT_EQ(loaded.GetValidityFlag(), 1u);
  EXPECT_FALSE(loaded.HasTable());
  {
    CSimulateStorageDevice view(&device);
    ASSERT_TRUE(loaded.ReloadFromDisk(&view));
  }
  EXPECT_EQ(loaded.GetTable(), p->GetTable());
  EXPECT_EQ(loaded.GetStart(), kAt);
  EXPECT_TRUE(loaded.IsSamePartition(*p));
  RecordingBuilder b;
  c.SetTreeBuilder(&b);
  CExt2SearchedPartitionInfo again(512);
  MemoryRSData in2 = out.Reader();
  ASSERT_TRUE(again.Load(&in2));
  EXPECT_EQ(c.BuildPartitionTree(&again, 1), 0);
  EXPECT_GE(b.records.size(), 15u);

  // A wiped image, and records whose fields lie.
  CMemoryStorageDevice wiped(std::vector<uint8_t>(16 * kMiB, 0), 512);
  c.SetStorageDevice(&wiped);
  CExt2SearchedPartitionInfo onWiped(512);
  MemoryRSData in3 = out.Reader();
  ASSERT_TRUE(onWiped.Load(&in3));
  EXPECT_EQ(c.BuildPartitionTree(&onWiped, 1), -2);
  EXPECT_EQ(c.BuildPartitionTree(nullptr, 1), -1);
  for (uint64_t found : {uint64_t{16 * kMiB / 512 - 1}, uint64_t{1} << 40, UINT64_MAX}) {
    CExt2SearchedPartitionInfo lying(512);
    MemoryRSData r = out.Reader();
    ASSERT_TRUE(lying.Load(&r));
    lying.u64StartSector = found;
    CSimulateStorageDevice view(&device);
    EXPECT_FALSE(lying.ReloadFromDisk(&view)) << found;
  }
  CExt2SearchedPartitionInfo farTable(512);
  MemoryRSData r4 = out.Reader();
  ASSERT_TRUE(farTable.Load(&r4));
  // The collection start is not stored in the common fields: lie through a record of our own.
  std::vector<uint8_t> bytes = out.Bytes();
  for (int i = 0; i < 8; ++i) bytes[76 + i] = 0xFF;
  MemoryRSData lyingBytes(bytes);
  CExt2SearchedPartitionInfo lyingTable(512);
  ASSERT_TRUE(lyingTable.Load(&lyingBytes));
  CSimulateStorageDevice view(&device);
  EXPECT_FALSE(lyingTable.ReloadFromDisk(&view));
}

// Records the carved files the searcher places (folders left out).
class CarvedRecorder : public RecordingBuilder {
 public:
  ~CarvedRecorder() override {
    for (CFileNode* n : raw) CFileNode::DeleteNode(n);
  }
  BOOL AddRawNode(CFileNode* node, CSearchedPartitionInfo*) override {
    raw.push_back(node);
    IFileProperties* p = node->GetProperties();
    if (node->IsFileSystemNode() == 0 && p != nullptr && (p->GetAttributes() & kAttrDirectory) == 0) {
      sizes.push_back(p->GetSize());
    }
    return 1;
  }
  std::vector<CFileNode*> raw;
  std::vector<uint64_t> sizes;
};

// The sizes of the hits the carver would keep: those whose first sector lies in a block the
// search's map of the volume holds free (the map reads sectors of the search's view).
std::vector<uint64_t> PlacedSizes(CExt2SearchController& c, CSearchedPartitionInfo* p,
                                  CRawResultStore& store) {
  const CPartitionClusterUse use = c.GetClusterUse(p);
  std::vector<uint64_t> sizes;
  if (!use.usedClusters) return sizes;
  ListIterator<CRawFileInfo*>* it = store.GetIterator();
  for (it->First(); !it->IsDone(); it->Next()) {
    CRawFileInfo* hit = it->CurrentItem();
    if (use.usedClusters->IsClusterUsed(hit->GetStart()) == 0) sizes.push_back(hit->GetSize());
  }
  return sizes;
}

// The first block of a file by debugfs (absolute 512-byte sector on the disk).
uint64_t FirstSectorOf(const KitImage& image, const std::string& path, uint32_t blockSize) {
  const std::vector<CDataRun> runs =
      writer::ParseDebugfsBlocks(ToolOutput({"debugfs", "-R", "stat \"" + path + "\"", image.path}));
  if (runs.empty()) return 0;
  return kAt + static_cast<uint64_t>(runs.front().start) * (blockSize / 512);
}

TEST(Ext2CompleteSearch, CarvedHitsGoUnderRawFilesOnlyInBlocksNoFileUses) {
  ExtOptions o;
  o.version = 2;
  o.sizeBytes = 12 * kMiB;
  o.blockSize = 1024;
  o.deletion = ExtOptions::Deletion::KillFile;
  const KitImage volume = MakeExt(o, Content()
                                         .Dir("/d")
                                         .File("/d/live.bin", SeededBytes(31, 40000))
                                         .File("/d/killed.bin", SeededBytes(32, 30000))
                                         .Delete("/d/killed.bin"));
  const uint64_t live = FirstSectorOf(volume, "/d/live.bin", 1024);
  ASSERT_NE(live, kAt);
  // debugfs kill_file frees the blocks but keeps the pointers: the inode still names them.
  const std::string killedStat = ToolOutput(
      {"debugfs", "-R", "stat <" + std::to_string(volume.manifest.Get("/d/killed.bin").record) + ">", volume.path});
  const std::vector<CDataRun> killedRuns = writer::ParseDebugfsBlocks(killedStat);
  ASSERT_FALSE(killedRuns.empty());
  const uint64_t killed = kAt + static_cast<uint64_t>(killedRuns.front().start) * 2;
  // A block past everything written: mke2fs and debugfs fill from the front of a small volume.
  const uint64_t never = kAt + (12 * kMiB / 512) - 200;
  CMemoryStorageDevice device(DiskBytes(volume, 16 * kMiB), 512);

  CExt2SearchController c;
  CarvedRecorder b;
  c.SetTreeBuilder(&b);
  c.SetStorageDevice(&device);
  c.BeginSearch();
  c.AnalyzeSectors(0, device.GetTotalSectors());
  c.EndSearch();
  ASSERT_EQ(c.GetCandidates().size(), 1u);
  CExt2SearchedPartitionInfo* p = c.GetCandidates()[0];
  c.BuildTree({p});

  CRawResultStore store;
  for (auto [sector, size] :
       {std::pair<uint64_t, uint64_t>{live, 1111}, {killed, 2222}, {never, 3333}, {kAt - 100, 4444}}) {
    auto* hit = new CRawFileInfo();
    hit->SetStart(sector);
    hit->SetSize(size);
    hit->SetTypeId(1);
    hit->SetAnalyserId(1);
    store.Add(hit);
  }
  c.SetRawResultStore(&store);
  EXPECT_EQ(PlacedSizes(c, p, store), std::vector<uint64_t>{3333});
}

// Where bytes first occur in an image; npos when nowhere.
size_t FindBytes(const std::vector<uint8_t>& image, const std::string& bytes) {
  const std::vector<uint8_t> needle(bytes.begin(), bytes.end());
  const auto it = std::search(image.begin(), image.end(), needle.begin(), needle.end());
  return it == image.end() ? std::string::npos : static_cast<size_t>(it - image.begin());
}

// A file the kernel deleted lost its block pointers: its blocks are free and unmarked, so a hit
// there comes back under "Raw Files"; a live file's blocks still keep hits out.
TEST(Ext2CompleteSearch, CarvedHitsInBlocksAKernelDeletionFreedArePlaced) {
  ExtOptions o;
  o.version = 2;
  o.sizeBytes = 12 * kMiB;
  o.blockSize = 1024;
  o.deletion = ExtOptions::Deletion::Kernel;
  const std::string gone = SeededBytes(42, 30000);
  const KitImage volume = MakeExt(
      o,
      Content().Dir("/d").File("/d/live.bin", SeededBytes(41, 40000)).File("/d/gone.bin", gone).Delete("/d/gone.bin"));
  const uint64_t live = FirstSectorOf(volume, "/d/live.bin", 1024);
  const std::vector<uint8_t> vol = ReadWholeFile(volume.path);
  const size_t at = FindBytes(vol, gone.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(at % 1024, 0u);
  const uint64_t freed = kAt + at / 512;
  CMemoryStorageDevice device(DiskBytes(volume, 16 * kMiB), 512);
  CExt2SearchController c;
  CarvedRecorder b;
  c.SetTreeBuilder(&b);
  c.SetStorageDevice(&device);
  c.BeginSearch();
  c.AnalyzeSectors(0, device.GetTotalSectors());
  c.EndSearch();
  ASSERT_EQ(c.GetCandidates().size(), 1u);
  CExt2SearchedPartitionInfo* p = c.GetCandidates()[0];
  c.BuildTree({p});
  CRawResultStore store;
  for (auto [sector, size] : {std::pair<uint64_t, uint64_t>{live, 1111}, {freed, 5555}}) {
    auto* hit = new CRawFileInfo();
    hit->SetStart(sector);
    hit->SetSize(size);
    hit->SetTypeId(1);
    hit->SetAnalyserId(1);
    store.Add(hit);
  }
  c.SetRawResultStore(&store);
  EXPECT_EQ(PlacedSizes(c, p, store), std::vector<uint64_t>{5555});
}

TEST(Ext2CompleteSearch, AnEmptyCarvedStoreReadsNothing) {
  const KitImage volume = SmallVolume();
  CMemoryStorageDevice device(DiskBytes(volume, 16 * kMiB), 512);
  CExt2SearchController c;
  RecordingBuilder b;
  c.SetTreeBuilder(&b);
  c.SetStorageDevice(&device);
  c.BeginSearch();
  c.AnalyzeSectors(0, device.GetTotalSectors());
  c.EndSearch();
  ASSERT_EQ(c.GetCandidates().size(), 1u);
  CountingDevice counting(device.GetTotalSectors(), 512);
  c.SetStorageDevice(&counting);
  CRawResultStore empty;
  c.SetRawResultStore(&empty);
  (void)c.GetClusterUse(c.GetCandidates()[0]);
  EXPECT_TRUE(counting.TakeCalls().empty());
}

// A volume of 1 KiB blocks on a device of 4096-byte sectors: a device sector spans four blocks.
// One the block bitmaps mark wholly used is in use, one they leave wholly free is not, and one
// they leave partly free (the last, free block of group 0 beside group 1's backup superblock and
// descriptors) cannot be told: its bytes in the free block may be another volume's. Any used
// block still counts for a range. The superblock copies the walk found are named in the device's
// sectors.
TEST(Ext2CompleteSearch, SectorsLargerThanABlockAreInUseOnlyWhenWhollyUsed) {
  const KitImage volume = SmallVolume();
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    const uint64_t ratio = sectorSize / 512;
    CMemoryStorageDevice device(DiskBytes(volume, 16 * kMiB), sectorSize);
    CExt2SearchController c;
    RecordingBuilder b;
    c.SetTreeBuilder(&b);
    c.SetStorageDevice(&device);
    c.BeginSearch();
    c.AnalyzeSectors(0, device.GetTotalSectors());
    c.EndSearch();
    ASSERT_EQ(c.GetCandidates().size(), 1u);
    CExt2SearchedPartitionInfo* p = c.GetCandidates()[0];
    // Blocks of 1 KiB counted from the volume's first byte, at 512-byte sector kAt.
    const auto sectorOfBlock = [&](uint64_t block) { return (kAt + block * 2) / ratio; };
    const uint64_t group1 = sectorOfBlock(8193);
    EXPECT_EQ(c.SectorInUse(p, sectorOfBlock(1)), 1);
    EXPECT_EQ(c.SectorInUse(p, sectorOfBlock(6144)), 0);
    EXPECT_EQ(c.SectorInUse(p, group1), sectorSize == 512 ? 1 : -1);
    EXPECT_EQ(c.SectorInUse(p, sectorOfBlock(8192)), sectorSize == 512 ? 0 : -1);
    EXPECT_EQ(c.UsesSectorsIn(p, sectorOfBlock(8192), sectorOfBlock(8192) + 1),
              sectorSize == 512 ? 0 : 1);
    EXPECT_EQ(c.CopiesSeen(p), (std::vector<uint64_t>{(kAt + 2) / ratio, (kAt + 16386) / ratio}));
  }
}

// Where group 0's superblock and descriptors place the file system's own structures (which
// mke2fs wrote, unlike its files' blocks): the superblock, the descriptor block, the blocks
// reserved for more descriptors, both bitmaps and the inode table. A later volume's intact
// structure found there shows this one written over; its data blocks, its other groups, another
// disk sector size and sectors past the device say nothing of the kind.
TEST(Ext2CompleteSearch, KeepsStructureAtTheSectorsGroupZeroPlacesItsStructuresIn) {
  const KitImage volume = SmallVolume();
  const std::vector<uint8_t> bytes = DiskBytes(volume, 16 * kMiB);
  // Group 0's descriptor, in block 2 of 1 KiB blocks.
  const uint64_t descriptor = kAt * 512 + 2048;
  const auto u32 = [&](uint64_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
  };
  const uint64_t blockBitmap = u32(descriptor), inodeBitmap = u32(descriptor + 4),
                 inodeTable = u32(descriptor + 8);
  ASSERT_GT(inodeTable, inodeBitmap);
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    CMemoryStorageDevice device(std::vector<uint8_t>(bytes), sectorSize);
    CExt2SearchController c;
    c.SetStorageDevice(&device);
    c.BeginSearch();
    c.AnalyzeSectors(0, device.GetTotalSectors());
    c.EndSearch();
    ASSERT_EQ(c.GetCandidates().size(), 1u);
    CExt2SearchedPartitionInfo* p = c.GetCandidates()[0];
    const uint64_t ratio = sectorSize / 512;
    // The device sector that holds byte `offset` of the volume.
    const auto at = [&](uint64_t offset) { return (kAt * 512 + offset) / sectorSize; };
    EXPECT_EQ(c.KeepsStructureAt(p, at(1024)), 1) << "superblock";
    EXPECT_EQ(c.KeepsStructureAt(p, at(2048)), 1) << "descriptors";
    EXPECT_EQ(c.KeepsStructureAt(p, at(blockBitmap * 1024)), 1) << "block bitmap";
    EXPECT_EQ(c.KeepsStructureAt(p, at(inodeBitmap * 1024)), 1) << "inode bitmap";
    EXPECT_EQ(c.KeepsStructureAt(p, at(inodeTable * 1024)), 1) << "inode table";
    // Blocks past the inode table, in the data area (and in group 1: its copies are left out).
    EXPECT_EQ(c.KeepsStructureAt(p, at(6000 * 1024)), 0) << "data block";
    EXPECT_EQ(c.KeepsStructureAt(p, at(8193 * 1024)), 0) << "group 1's superblock copy";
    EXPECT_EQ(c.KeepsStructureAt(p, kAt / ratio - 1), 0) << "before the volume";
    EXPECT_EQ(c.KeepsStructureAt(p, UINT64_MAX), -1);
    CExt2SearchedPartitionInfo stranger(bytes.data() + kAt * 512 + 1024, kAt + 2, 512);
    EXPECT_EQ(c.KeepsStructureAt(&stranger, at(1024)), -1) << "not the searcher's";
  }
}

// A device that reads another one, shorter than it or failing every read that touches a sector
// of [failFrom, failEnd).
class FailingDevice : public IStorageDevice {
 public:
  FailingDevice(IStorageDevice* base, uint64_t total, uint64_t failFrom, uint64_t failEnd)
      : base_(base), total_(total), failFrom_(failFrom), failEnd_(failEnd) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    const auto from = static_cast<uint64_t>(first), end = from + static_cast<uint64_t>(count);
    if (end > total_ || (from < failEnd_ && end > failFrom_)) return 0;
    return base_->ReadSectors(buffer, first, count);
  }
  uint64_t GetTotalSectors() override { return total_; }
  uint32_t GetSectorSize() override { return base_->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

 private:
  IStorageDevice* base_;
  uint64_t total_, failFrom_, failEnd_;
};

// The candidate the walk over the device listed for the superblock at 512-byte sector
// at512 + 2; null when there is none.
CExt2SearchedPartitionInfo* WalkFor(CExt2SearchController& c, IStorageDevice* device,
                                    uint64_t at512) {
  c.SetStorageDevice(device);
  c.BeginSearch();
  c.AnalyzeSectors(0, device->GetTotalSectors());
  c.EndSearch();
  for (CExt2SearchedPartitionInfo* p : c.GetCandidates()) {
    if (p->GetFoundSector() == at512 + 2 && p->GetStart() == at512) return p;
  }
  return nullptr;
}

// The folders reached from the root, each named by its first block's device sector: every live
// folder of an ext2 of 1 KiB blocks and an ext3 of 4 KiB ones, in 512-byte and 4096-byte
// sectors, ascending, clipped to the range asked and to the number asked; a removed folder is
// not among them. A folder whose first block no longer begins with "." naming itself (zeroed, or
// its first record's length broken) is left out with every folder below it; an entry naming a
// folder above it walks no loop; a partition not the searcher's has none.
TEST(Ext2CompleteSearch, TheFoldersReachedFromTheRootAreSeenAtTheirFirstBlocks) {
  struct Volume {
    const char* name;
    int version;
    uint32_t blockSize;
    uint64_t sizeBytes;
  };
  const std::vector<std::string> live = {"/",     "/lost+found", "/DOCS",       "/Long folder name",
                                         "/deep", "/deep/er",    "/deep/er/est"};
  for (const Volume& v :
       {Volume{"ext2-1k", 2, 1024, 12 * kMiB}, Volume{"ext3-4k", 3, 4096, 24 * kMiB}}) {
    ExtOptions o;
    o.version = v.version;
    o.sizeBytes = v.sizeBytes;
    o.blockSize = v.blockSize;
    o.inodeSize = 128;
    const KitImage volume = MakeExt(o, StandardExtContent());
    std::map<std::string, uint64_t> first;  // 512-byte sectors on the disk
    for (const std::string& path : live) first[path] = FirstSectorOf(volume, path, v.blockSize);
    const uint64_t removed = FirstSectorOf(volume, "/old", v.blockSize);
    const std::vector<uint8_t> intact = DiskBytes(volume, v.sizeBytes + 4 * kMiB);
    const auto offsetOf = [&](const std::string& path) { return first.at(path) * 512; };
    enum class Fault { None, Zeroed, BrokenDot, LoopUp };
    for (const Fault fault : {Fault::None, Fault::Zeroed, Fault::BrokenDot, Fault::LoopUp}) {
      std::vector<uint8_t> bytes = intact;
      std::vector<std::string> gone;
      if (fault == Fault::Zeroed) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offsetOf("/deep/er")), v.blockSize,
                    uint8_t{0});
        gone = {"/deep/er", "/deep/er/est"};
      } else if (fault == Fault::BrokenDot) {
        bytes[offsetOf("/DOCS") + 4] = 0;
        bytes[offsetOf("/DOCS") + 5] = 0;
        gone = {"/DOCS"};
      } else if (fault == Fault::LoopUp) {
        // The leaf file's entry in /deep/er/est made a folder entry naming /deep (the inode
        // /deep/er's ".." names).
        const uint64_t est = offsetOf("/deep/er/est");
        const uint8_t* er = &bytes[offsetOf("/deep/er")];
        const uint32_t deep = Ext2Le32(er + Ext2Le16(er + 4));
        bool planted = false;
        for (uint64_t off = 0; off + 8 <= v.blockSize && !planted;) {
          const uint16_t length = Ext2Le16(&bytes[est + off + 4]);
          ASSERT_GE(length, 8u);
          if (std::string(reinterpret_cast<const char*>(&bytes[est + off + 8]),
                          bytes[est + off + 6]) == "leaf.bin") {
            Ext2Put32(&bytes[est + off], deep);
            bytes[est + off + 7] = 2;
            planted = true;
          }
          off += length;
        }
        ASSERT_TRUE(planted);
      }
      for (const uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(std::string(v.name) + " fault " + std::to_string(static_cast<int>(fault)) +
                     " sectors " + std::to_string(sectorSize));
        const uint64_t ratio = sectorSize / 512;
        CMemoryStorageDevice device(std::vector<uint8_t>(bytes), sectorSize);
        CExt2SearchController c;
        CExt2SearchedPartitionInfo* p = WalkFor(c, &device, kAt);
        ASSERT_NE(p, nullptr);
        std::vector<uint64_t> expected;
        for (const std::string& path : live) {
          if (std::find(gone.begin(), gone.end(), path) == gone.end())
            expected.push_back(first.at(path) / ratio);
        }
        // Two folders of 1 KiB blocks may begin in one sector of 4096 bytes: it is named once.
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        const std::vector<uint64_t> seen = c.FoldersSeenIn(p, 0, UINT64_MAX, 4096);
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), removed / ratio), 0);
        ASSERT_GE(expected.size(), 3u);
        EXPECT_EQ(c.FoldersSeenIn(p, 0, UINT64_MAX, 2),
                  (std::vector<uint64_t>{expected[0], expected[1]}));
        EXPECT_EQ(c.FoldersSeenIn(p, expected[1], expected[2], 4096),
                  (std::vector<uint64_t>{expected[1]}));
        EXPECT_TRUE(c.FoldersSeenIn(p, 5, 5, 4096).empty());
        CExt2SearchedPartitionInfo stranger(bytes.data() + kAt * 512 + 1024, kAt + 2, 512);
        EXPECT_TRUE(c.FoldersSeenIn(&stranger, 0, UINT64_MAX, 4096).empty());
      }
    }
  }
}

struct UsedRunsCase {
  const char* name;
  int version;
  uint32_t blockSize;
  uint64_t sizeBytes;
};

// The runs of sectors an ext2 and an ext3 volume use, read from their block bitmaps, as 512-byte
// and 4096-byte sectors, the volume at the disk's first sector or further on: they agree with its
// answer for each run and each gap (and for part of the range), begin at the first block any
// bitmap covers (block 1 with 1 KiB blocks, the boot block before it in none), leave the free
// last blocks out, and in 512-byte sectors add up to the blocks the group descriptors do not
// count free. Asked on to the device's end, the runs are the same, and the last used one is
// still in use.
TEST(Ext2CompleteSearch, TheVolumeListsTheRunsItsBlockBitmapsMarkUsed) {
  for (const UsedRunsCase& k :
       {UsedRunsCase{"ext2-1k", 2, 1024, 12 * kMiB}, UsedRunsCase{"ext3-1k", 3, 1024, 12 * kMiB},
        UsedRunsCase{"ext3-4k", 3, 4096, 24 * kMiB}}) {
    ExtOptions o;
    o.version = k.version;
    o.sizeBytes = k.sizeBytes;
    o.blockSize = k.blockSize;
    o.inodeSize = 128;
    const KitImage volume = MakeExt(o, StandardExtContent());
    const std::vector<uint8_t> vol = ReadWholeFile(volume.path);
    const uint32_t spb = k.blockSize / 512;
    const uint32_t blocks = Ext2Le32(&vol[1024 + 4]), firstData = Ext2Le32(&vol[1024 + 20]);
    const uint32_t perGroup = Ext2Le32(&vol[1024 + 32]);
    const uint64_t groups = (blocks - firstData + perGroup - 1) / perGroup;
    // The descriptors follow the superblock's block; each counts its group's free blocks.
    const uint64_t table = (firstData + 1) * uint64_t{k.blockSize};
    uint64_t freeBlocks = 0;
    for (uint64_t g = 0; g < groups; ++g) freeBlocks += Ext2Le16(&vol[table + g * 32 + 12]);
    ASSERT_GT(freeBlocks, 0u);
    for (const uint64_t at : {kAt, uint64_t{0}}) {
      for (const uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(at) + " sectors " +
                     std::to_string(sectorSize));
        const uint64_t ratio = sectorSize / 512;
        CMemoryStorageDevice device(DiskBytes(volume, k.sizeBytes + 4 * kMiB, at), sectorSize);
        CExt2SearchController c;
        CExt2SearchedPartitionInfo* p = WalkFor(c, &device, at);
        ASSERT_NE(p, nullptr);
        const uint64_t start = p->u64AreaStart, end = start + p->u64TotalSectors;
        ASSERT_EQ(start, at / ratio);
        const SectorRuns runs = CheckedUsedRuns(c, p, start, end);
        ASSERT_GE(runs.size(), 2u);
        EXPECT_EQ(runs.front().first, (at + firstData * spb) / ratio);
        ASSERT_LT(runs.back().second, end);
        EXPECT_EQ(c.UsesSectorsIn(p, runs.back().second, end), 0);
        EXPECT_EQ(c.UsesSectorsIn(p, runs.back().first, UINT64_MAX), 1);
        SectorRuns toTheEnd;
        EXPECT_EQ(c.UsedRunsIn(p, start, UINT64_MAX, 100000, &toTheEnd), 1);
        EXPECT_EQ(toTheEnd, runs);
        if (ratio != 1) continue;
        uint64_t sectors = 0;
        for (const auto& [a, b] : runs) sectors += b - a;
        EXPECT_EQ(sectors, (blocks - firstData - freeBlocks) * spb);
      }
    }
  }
}

// A stretch of group 0's block bitmap set to every other block makes more runs than the
// evaluation's cap of 1,024: asked with that cap the answer is "not known" and adds nothing,
// while a range before the stretch, or a larger cap, is answered in full.
TEST(Ext2CompleteSearch, MoreUsedRunsThanTheCapAreNotKnown) {
  const KitImage volume = SmallVolume();
  std::vector<uint8_t> bytes = DiskBytes(volume, 16 * kMiB);
  const uint64_t descriptor = kAt * 512 + 2048;
  const uint64_t bitmap = kAt * 512 + Ext2Le32(&bytes[descriptor]) * 1024ull;
  // Blocks 4097 to 8192 (bits 4096 on): 2,048 used blocks with a free one after each.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bitmap + 512),
            bytes.begin() + static_cast<std::ptrdiff_t>(bitmap + 1024), uint8_t{0x55});
  CMemoryStorageDevice device(std::move(bytes), 512);
  CExt2SearchController c;
  CExt2SearchedPartitionInfo* p = WalkFor(c, &device, kAt);
  ASSERT_NE(p, nullptr);
  const uint64_t start = p->u64AreaStart, end = start + p->u64TotalSectors;
  SectorRuns capped = {{1, 2}};
  EXPECT_EQ(c.UsedRunsIn(p, start, end, 1024, &capped), -1);
  EXPECT_EQ(capped, (SectorRuns{{1, 2}}));
  const SectorRuns runs = CheckedUsedRuns(c, p, start, end);
  EXPECT_GT(runs.size(), 2048u);
  // Every other block of the stretch, a run of two sectors each (the first may join a run
  // before it).
  const uint64_t stretch = kAt + 4097 * 2;
  const auto it = std::find_if(runs.begin(), runs.end(),
                               [&](const auto& r) { return r.second == stretch + 2; });
  ASSERT_NE(it, runs.end());
  ASSERT_NE(it + 1, runs.end());
  EXPECT_EQ(*(it + 1), (std::pair<uint64_t, uint64_t>{stretch + 4, stretch + 6}));
  SectorRuns before, clipped;
  for (const auto& [a, b] : runs) {
    if (a < stretch) clipped.emplace_back(a, std::min(b, stretch));
  }
  EXPECT_EQ(c.UsedRunsIn(p, start, stretch, 1024, &before), 1);
  EXPECT_EQ(before, clipped);
}

// Hostile bitmaps: the short last group's descriptor naming a block bitmap past the volume's end
// (inside the group's span, so the table still passes), the bitmap block unreadable, or past the
// device's end. What lies in group 0 is still answered; a range reaching into group 1 is "not
// known" and adds nothing.
TEST(Ext2CompleteSearch, UsedRunsOfAGroupWhoseBitmapCannotBeReadAreNotKnown) {
  const KitImage volume = SmallVolume();
  const std::vector<uint8_t> intact = DiskBytes(volume, 16 * kMiB);
  // Group 1's descriptor, the second in block 2 of 1 KiB blocks; blocks 1..8192 are group 0.
  const uint64_t descriptor1 = kAt * 512 + 2048 + 32;
  const uint32_t blocks = Ext2Le32(&intact[kAt * 512 + 1024 + 4]);
  ASSERT_EQ(blocks, 12288u);
  const uint64_t bitmap1 = kAt + Ext2Le32(&intact[descriptor1]) * 2ull;
  const uint64_t group1 = kAt + 8193 * 2;
  enum class Fault { DescriptorPastVolume, BitmapUnreadable, DeviceEndsBeforeBitmap };
  for (const Fault fault :
       {Fault::DescriptorPastVolume, Fault::BitmapUnreadable, Fault::DeviceEndsBeforeBitmap}) {
    SCOPED_TRACE(static_cast<int>(fault));
    std::vector<uint8_t> bytes = intact;
    if (fault == Fault::DescriptorPastVolume) Ext2Put32(&bytes[descriptor1], 13000);
    CMemoryStorageDevice memory(std::move(bytes), 512);
    CExt2SearchController c;
    CExt2SearchedPartitionInfo* p = WalkFor(c, &memory, kAt);
    ASSERT_NE(p, nullptr);
    const uint64_t start = p->u64AreaStart, end = start + p->u64TotalSectors;
    FailingDevice failing(
        &memory, fault == Fault::DeviceEndsBeforeBitmap ? bitmap1 : memory.GetTotalSectors(),
        fault == Fault::BitmapUnreadable ? bitmap1 : 0,
        fault == Fault::BitmapUnreadable ? bitmap1 + 2 : 0);
    c.SetStorageDevice(&failing);
    SectorRuns runs = {{1, 2}};
    EXPECT_EQ(c.UsedRunsIn(p, start, end, 100000, &runs), -1);
    EXPECT_EQ(c.UsedRunsIn(p, group1, group1 + 2, 100000, &runs), -1);
    EXPECT_EQ(runs, (SectorRuns{{1, 2}}));
    EXPECT_EQ(c.UsesSectorsIn(p, group1 + 4000, end), -1);
    SectorRuns first;
    EXPECT_EQ(c.UsedRunsIn(p, start, group1, 100000, &first), 1);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().first, kAt + 2);
  }
}

// Group 1's block bitmap block holding bytes that are not the volume's (another volume's file
// written over it, or a block wiped to zeros): a bitmap that leaves the group's own bitmaps and
// inode table free says nothing of the group's other blocks, which are "not known", never in use
// or free on its word; the group's superblock copy and tables are in use all the same, and group
// 0 is still answered. A bitmap marking every block used, those tables among them, is read as it
// stands.
TEST(Ext2CompleteSearch, AGroupWhoseBlockBitmapLeavesItsOwnTablesFreeIsNotKnown) {
  const KitImage volume = SmallVolume();
  const std::vector<uint8_t> intact = DiskBytes(volume, 16 * kMiB);
  const uint64_t descriptor1 = kAt * 512 + 2048 + 32;
  const uint64_t bitmap1 = kAt * 512 + Ext2Le32(&intact[descriptor1]) * 1024ull;
  const uint64_t group1 = kAt + 8193 * 2;
  struct Case {
    const char* name;
    int fill;       // the byte the bitmap block is filled with; -1 leaves it intact
    int usesTail;   // UsesSectorsIn over group 1 past its first 4,000 blocks
    int lastInUse;  // SectorInUse of the volume's last sector
  };
  for (const Case& k : {Case{"intact", -1, 0, 0}, Case{"another volume's bytes", 0x7E, -1, -1},
                        Case{"zeros", 0x00, -1, -1}, Case{"every block used", 0xFF, 1, 1}}) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> bytes = intact;
    if (k.fill >= 0)
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(bitmap1), 1024,
                  static_cast<uint8_t>(k.fill));
    CMemoryStorageDevice device(std::move(bytes), 512);
    CExt2SearchController c;
    CExt2SearchedPartitionInfo* p = WalkFor(c, &device, kAt);
    ASSERT_NE(p, nullptr);
    const uint64_t start = p->u64AreaStart, end = start + p->u64TotalSectors;
    EXPECT_EQ(c.UsesSectorsIn(p, group1 + 8000, end), k.usesTail);
    EXPECT_EQ(c.UsesSectorsIn(p, group1, group1 + 2), 1);
    EXPECT_EQ(c.SectorInUse(p, group1), 1);
    EXPECT_EQ(c.SectorInUse(p, end - 1), k.lastInUse);
    SectorRuns runs;
    EXPECT_EQ(c.UsedRunsIn(p, group1, end, 100000, &runs), k.usesTail < 0 ? -1 : 1);
    SectorRuns first;
    EXPECT_EQ(c.UsedRunsIn(p, start, group1, 100000, &first), 1);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().first, kAt + 2);
  }
}

}  // namespace
}  // namespace nvk::test::ext2t
