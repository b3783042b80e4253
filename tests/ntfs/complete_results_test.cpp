// Result trees of NTFS volumes found by the complete search, built from the $MFT records and the
// runs of FILE-record sectors the search would have gathered: here taken straight from volumes
// made by mkntfs and filled through ntfs-3g, placed inside a disk image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileNodeTreeIO.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/ClusterUse.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/TreeBuilder.h"
#include "ntfs/BootSector.h"
#include "ntfs/FileRecord.h"
#include "ntfs/NTFSFileProperties.h"
#include "ntfs/NtfsClusterBitmap.h"
#include "ntfs/NtfsCompleteSearch.h"
#include "ntfs/NtfsFoundPartitions.h"
#include "ntfs/NtfsQuickSearch.h"
#include "ntfs/NtfsResultBuilder.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/MemoryRSData.h"
#include "tests/model/ScanFakes.h"
#include "tests/ntfs/NtfsScanSupport.h"
#include "tests/ntfs/RecordBuilder.h"

namespace nvk::test {
namespace {

// The volume's first folder and its file are made first, so that after their deletion and a
// remount the next new folder takes the folder's record: the file then names a folder that is
// no longer its own.
Content ResultContent() {
  return Content()
      .Dir("/d1")
      .File("/d1/f.txt", "a file whose folder record was reused")
      .Dir("/docs")
      .File("/docs/keep.txt", std::string(5000, 'k'))
      .File("/docs/big.bin", SeededBytes(1, 300000))
      .File("/docs/gone.bin", SeededBytes(2, 120000))
      .Dir("/old")
      .File("/old/inner.bin", SeededBytes(3, 9000))
      .File("/tiny.txt", "resident")
      .Delete("/docs/gone.bin")
      .Delete("/old")
      .Delete("/d1")
      .Remount()
      .Dir("/newdir");
}

// A volume inside a disk, with the evidence the complete search would hold for it.
struct KnownVolume {
  KitImage volume;
  KitImage disk;
  std::unique_ptr<CDiskDevice> device;
  CNTFSDBR boot;
  uint32_t spc = 0;
  uint64_t mftSector = 0;
  std::vector<CMFTRecordEntry*> entries;
  std::vector<CFileRecordRun*> runs;
  ~KnownVolume() {
    ClearPointerList(entries);
    ClearPointerList(runs);
  }

  // One run per $MFT extent, as the walk records them.
  void AddRunsOfMFT() {
    const CNTFSExtentList* x = entries.front()->GetExtents();
    for (uint32_t i = 0; i < x->GetCount(); ++i) {
      const NTFSExtent* e = x->GetAt(i);
      if (e->physicalStart < 0) continue;
      const uint64_t first = kStart + static_cast<uint64_t>(e->physicalStart) * spc;
      auto* run = new CFileRecordRun(first);
      const uint64_t records = static_cast<uint64_t>(e->length) * spc / 2;
      for (uint64_t k = 1; k < records; ++k) EXPECT_TRUE(run->Extend(first + 2 * k));
      runs.push_back(run);
    }
  }
  std::unique_ptr<CSearchedNTFSPartitionInfo> Candidate(bool groupByMFT) const {
    auto p = std::make_unique<CSearchedNTFSPartitionInfo>(512);
    p->dwFileSystemType = kFsNTFS;
    p->u64StartSector = kStart;
    p->dwSectorsPerCluster = spc;
    p->SetTotalSectors(static_cast<uint64_t>(boot.GetTotalSectors()));
    p->i64ClusterCount = boot.GetTotalSectors() / spc;
    p->i64MFTSector = static_cast<int64_t>(mftSector);
    p->bGroupByMFT = groupByMFT ? 1 : 0;
    return p;
  }
  // The sector of MFT record n (the $MFT of a fresh small volume is one extent).
  uint64_t RecordSector(uint64_t n) const { return mftSector + 2 * n; }
};

std::unique_ptr<KnownVolume> MakeKnownVolume(const NtfsOptions& options, const Content& content) {
  auto v = std::make_unique<KnownVolume>();
  v->volume = MakeNtfs(options, content);
  DiskOptions d;
  d.sizeBytes = options.sizeBytes + 4 * kMiB;
  d.sfdiskScript = "label: dos\nstart=2048, size=" + std::to_string(options.sizeBytes / 512) + ", type=7\n";
  d.volumes = {{kStart, v->volume.path}};
  v->disk = MakeDisk(d);
  v->device = std::make_unique<CDiskDevice>(v->disk.path);
  EXPECT_TRUE(v->device->IsOpen());
  uint8_t sector[512] = {};
  EXPECT_TRUE(v->device->ReadSectors(sector, kStart, 1));
  EXPECT_TRUE(v->boot.LoadFromSector(sector));
  v->spc = v->boot.GetSectorsPerCluster();
  v->mftSector = kStart + static_cast<uint64_t>(v->boot.GetMFTCluster()) * v->spc;
  uint8_t record[1024] = {};
  EXPECT_TRUE(v->device->ReadSectors(record, static_cast<int64_t>(v->mftSector), 2));
  auto* entry = new CMFTRecordEntry();
  EXPECT_EQ(entry->InitFromBuffer(record, sizeof record, v->mftSector), 1);
  v->entries.push_back(entry);
  v->AddRunsOfMFT();
  return v;
}

void CollectUniquePaths(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out) {
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    const char* name = c->GetProperties() != nullptr ? c->GetProperties()->GetName() : "";
    const std::string p = path + "/" + (name != nullptr ? name : "");
    EXPECT_EQ(out->count(p), 0u) << "twice: " << p;
    (*out)[p] = c;
    CollectUniquePaths(c, p, out);
  }
}

void FreeTree(CFileNode* node) {
  if (node == nullptr) return;
  std::vector<CFileNode*> stack{node};
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    CFileNode::DeleteNode(n);
  }
}

struct Tree {
  CFileSystemNode* root = nullptr;
  std::map<std::string, CFileNode*> paths;
  uint32_t lostFolders = 0;
  ~Tree() { FreeTree(root); }
};

// The tree of the volume's collected records, read from `device` (the volume's own by default).
std::unique_ptr<Tree> BuildTree(KnownVolume& v, CSearchedNTFSPartitionInfo& p, uint32_t number = 0,
                                IStorageDevice* device = nullptr) {
  auto t = std::make_unique<Tree>();
  CCollectedRecords records{&v.entries, &v.runs};
  CNTFSResultBuilder builder;
  t->root = builder.Build(&records, &p, 0, device != nullptr ? device : v.device.get(), number, nullptr);
  t->lostFolders = builder.GetLostFilesCount();
  if (t->root != nullptr) CollectUniquePaths(t->root, "", &t->paths);
  return t;
}

bool IsDeleted(CFileNode* n) { return (n->GetProperties()->GetState() & kStateDeleted) != 0; }

std::vector<std::pair<int64_t, int64_t>> RunsOf(CFileNode* n) {
  std::vector<std::pair<int64_t, int64_t>> got;
  std::unique_ptr<IDataRunList> runs(n->GetProperties()->GetDataRunList());
  if (!runs) return got;
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun())
    got.emplace_back(r->start, r->length);
  return got;
}

TEST(NtfsResultTree, PathsSizesAndDeletedFlagsEqualTheManifest) {
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  options.clusterSize = 4096;
  options.label = "RESULTS";
  auto v = MakeKnownVolume(options, ResultContent());
  auto candidate = v->Candidate(true);
  CSearchedNTFSPartitionInfo& p = *candidate;
  auto t = BuildTree(*v, p, 6);
  ASSERT_NE(t->root, nullptr);
  EXPECT_STREQ(t->root->GetProperties()->GetName(), "NTFS 7");
  EXPECT_STREQ(t->root->GetVolumeLabel(), "RESULTS");
  int64_t start = -1;
  uint32_t spc = 0;
  ASSERT_NE(t->root->GetFileSystemInfo(&start, &spc), 0);
  EXPECT_EQ(start, static_cast<int64_t>(kStart));
  EXPECT_EQ(spc, 8u);

  // The folder /d1 lost its record to /newdir; its file waits in the lost files.
  std::map<std::string, std::string> moved{{"/d1/f.txt", "/LostFiles1/f.txt"}};
  std::set<std::string> expected{"/LostFiles1"};
  for (const ManifestEntry& e : v->volume.manifest.entries) {
    if (e.path == "/d1") continue;
    const std::string path = moved.count(e.path) ? moved[e.path] : e.path;
    expected.insert(path);
    ASSERT_TRUE(t->paths.count(path)) << path;
    CFileNode* n = t->paths[path];
    IFileProperties* props = n->GetProperties();
    EXPECT_EQ((props->GetAttributes() & kAttrDirectory) != 0, e.directory) << path;
    if (!e.directory) {
      EXPECT_EQ(props->GetSize(), e.size) << path;
    }
    EXPECT_EQ(IsDeleted(n), e.deleted) << path;
    EXPECT_EQ(n->GetId(), static_cast<int64_t>(e.record)) << path;
    EXPECT_EQ(static_cast<uint64_t>(n->GetUserValue()), v->RecordSector(e.record)) << path;
    EXPECT_EQ(dynamic_cast<CNTFSFileProperties*>(props)->GetRecordPosition(), v->RecordSector(e.record)) << path;
  }
  // Nothing else: no system file, no record shown twice.
  std::set<std::string> got;
  for (auto& [path, node] : t->paths) got.insert(path);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(t->lostFolders, 1u);
  CFileNode* lost = t->paths["/LostFiles1"];
  EXPECT_EQ(lost->GetProperties()->GetState(), 8u);
  EXPECT_EQ(lost->GetParent(), t->root);
}

TEST(NtfsResultTree, WithoutGroupingEverythingLiesBelowTheLostFiles) {
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  auto v = MakeKnownVolume(options, ResultContent());
  auto candidate = v->Candidate(false);
  CSearchedNTFSPartitionInfo& p = *candidate;
  auto t = BuildTree(*v, p);
  ASSERT_NE(t->root, nullptr);
  EXPECT_EQ(t->lostFolders, 1u);
  // Root entries find no adopter (the root folder is no summary and low numbers never adopt);
  // folders still hold the files that name them.
  for (const char* path : {"/LostFiles1", "/LostFiles1/docs", "/LostFiles1/docs/keep.txt", "/LostFiles1/docs/gone.bin",
                           "/LostFiles1/old/inner.bin", "/LostFiles1/tiny.txt", "/LostFiles1/newdir",
                           "/LostFiles1/f.txt"}) {
    EXPECT_TRUE(t->paths.count(path)) << path;
  }
  for (auto& [path, node] : t->paths) EXPECT_EQ(path.rfind("/LostFiles1", 0), 0u) << path;
  // Nodes of orphans keep their record's place for the recovery.
  CFileNode* keep = t->paths["/LostFiles1/docs/keep.txt"];
  EXPECT_EQ(static_cast<uint64_t>(keep->GetUserValue()), v->RecordSector(v->volume.manifest.Get("/docs/keep.txt").record));
}

TEST(NtfsResultTree, RecordsOutsideTheVolumeOrItsMFTAndLostFolderNumbering) {
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  auto v = MakeKnownVolume(options, ResultContent());
  // Two builds: each numbers its lost-files folders from 1.
  for (int round = 0; round < 2; ++round) {
    auto candidate = v->Candidate(true);
  CSearchedNTFSPartitionInfo& p = *candidate;
    auto t = BuildTree(*v, p);
    ASSERT_NE(t->root, nullptr);
    EXPECT_TRUE(t->paths.count("/LostFiles1/f.txt"));
    EXPECT_FALSE(t->paths.count("/LostFiles2"));
  }
  // Only inside the $MFT: a run whose records lie past the $MFT (copies of records elsewhere in
  // the volume) adds nothing. Here the $MFTMirr's records are such copies.
  auto candidate = v->Candidate(true);
  CSearchedNTFSPartitionInfo& p = *candidate;
  p.bOnlyInsideMFT = 1;
  const uint64_t mirr = kStart + static_cast<uint64_t>(v->boot.GetMFTMirrCluster()) * v->spc;
  auto* mirrorRun = new CFileRecordRun(mirr);
  for (int k = 1; k < 4; ++k) mirrorRun->Extend(mirr + 2 * k);
  v->runs.push_back(mirrorRun);
  auto inside = BuildTree(*v, p);
  ASSERT_NE(inside->root, nullptr);
  EXPECT_EQ(inside->lostFolders, 1u);
  // Without the limit the mirror's copies are records outside every $MFT: they are hidden system
  // files ($MFT, $MFTMirr, $LogFile, $Volume), so they still add nothing.
  p.bOnlyInsideMFT = 0;
  auto all = BuildTree(*v, p);
  EXPECT_EQ(all->paths.size(), inside->paths.size());

  // Not an NTFS candidate, or no device: no tree.
  CSearchedPartitionInfo other(512);
  CCollectedRecords records{&v->entries, &v->runs};
  CNTFSResultBuilder builder;
  EXPECT_EQ(builder.Build(&records, &other, 0, v->device.get(), 0, nullptr), nullptr);
  EXPECT_EQ(builder.Build(&records, &p, 0, nullptr, 0, nullptr), nullptr);
  // No evidence at all: a root with nothing below.
  CCollectedRecords none{};
  CFileSystemNode* empty = builder.Build(&none, &p, 0, v->device.get(), 0, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetFirstChild(), nullptr);
  FreeTree(empty);
}

// A record whose first sector is the last sector of a 128-sector chunk is read whole: the chunk
// ends after the end of its last record.
TEST(NtfsResultTree, ARecordAtAChunksLastSectorIsReadWhole) {
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  auto v = MakeKnownVolume(options, ResultContent());
  const uint64_t keep = v->RecordSector(v->volume.manifest.Get("/docs/keep.txt").record);
  const uint64_t tiny = v->RecordSector(v->volume.manifest.Get("/tiny.txt").record);
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, int>> runs;  // first sector, records
  };
  const Case cases[] = {
      {"at the last sector", {{keep - 127, 1}, {keep, 1}}},
      {"one past the records", {{keep - 126, 1}, {keep, 1}}},
      {"last record of a run", {{keep - 126, 64}}},
      {"next chunk", {{keep - 128, 1}, {keep, 1}}},
  };
  for (const Case& c : cases) {
    ClearPointerList(v->runs);
    for (auto [first, count] : c.runs) {
      auto* run = new CFileRecordRun(first);
      for (int k = 1; k < count; ++k) run->Extend(first + 2 * k);
      v->runs.push_back(run);
    }
    v->runs.push_back(new CFileRecordRun(tiny));
    auto candidate = v->Candidate(true);
  CSearchedNTFSPartitionInfo& p = *candidate;
    auto t = BuildTree(*v, p);
    ASSERT_NE(t->root, nullptr) << c.name;
    // Every sector of a chunk is tested, so the records before keep.txt's (its folder's among
    // them) may come along; keep.txt itself is there exactly once.
    int seen = 0;
    for (auto& [path, node] : t->paths) seen += path.ends_with("/keep.txt") ? 1 : 0;
    EXPECT_EQ(seen, 1) << c.name;
    EXPECT_TRUE(t->paths.count("/tiny.txt")) << c.name;
  }
}

TEST(NtfsResultTree, RecordNumbersOfSectorsThroughTheMFTExtents) {
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  options.clusterSize = 4096;
  auto v = MakeKnownVolume(options, Content().File("/a.txt", "a"));
  CMFTRecordEntry* e = v->entries.front();
  const int64_t s = static_cast<int64_t>(kStart);
  struct Case {
    uint64_t sector;
    int64_t number;
  };
  const Case cases[] = {
      {v->mftSector, 0},  {v->mftSector + 2, 1},   {v->mftSector + 7, -1},  // odd: no record start
      {v->mftSector + 128, 64}, {kStart, -1},   // the boot sector's cluster is not in the $MFT
      {kStart - 1, -1},  // before the volume
  };
  for (const Case& c : cases) EXPECT_EQ(GetMFTRecordNumberOfSector(c.sector, e, s, 8), c.number) << c.sector;
  EXPECT_EQ(GetMFTRecordNumberOfSector(v->mftSector, nullptr, s, 8), -1);
  EXPECT_EQ(GetMFTRecordNumberOfSector(v->mftSector, e, s, 0), -1);
  EXPECT_EQ(GetFileRecordBufferSize(nullptr), 1024u);
  EXPECT_EQ(GetFileRecordBufferSize(v->device.get()), 1024u);
}

TEST(NtfsResultTree, ClusterUseMapOfABuiltTree) {
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  options.clusterSize = 4096;
  auto v = MakeKnownVolume(options, ResultContent());
  auto candidate = v->Candidate(true);
  CSearchedNTFSPartitionInfo& p = *candidate;
  auto t = BuildTree(*v, p);
  ASSERT_NE(t->root, nullptr);
  const uint64_t clusters = static_cast<uint64_t>(p.i64ClusterCount);
  std::vector<bool> bits(clusters);
  std::unique_ptr<CClusterUseBitMap> map(CNTFSClusterUseBuilder::Build(t->root, bits, clusters));
  ASSERT_NE(map, nullptr);

  auto firstSectorOf = [&](const char* path) {
    std::unique_ptr<IDataRunList> runs(t->paths.at(path)->GetProperties()->GetDataRunList());
    CDataRun* r = runs->GetFirstRun();
    return kStart + static_cast<uint64_t>(r->start) * v->spc;
  };
  // A live file's clusters, its last one included; the record of a resident file.
  const uint64_t big = firstSectorOf("/docs/big.bin");
  EXPECT_EQ(map->IsClusterUsed(big), 1);
  EXPECT_EQ(map->IsClusterUsed(big + (300000 / 4096) * 8 + 7), 1);
  EXPECT_EQ(map->IsClusterUsed(v->RecordSector(v->volume.manifest.Get("/tiny.txt").record)), 1);
  // A deleted file that is in the tree is already shown: its clusters count as used too.
  EXPECT_EQ(map->IsClusterUsed(firstSectorOf("/docs/gone.bin")), 1);
  // Free space near the end of the volume: kept.
  size_t freeClusters = 0;
  for (uint64_t c = clusters / 2; c < clusters; ++c) {
    if (map->IsClusterUsed(kStart + c * v->spc) == 0) ++freeClusters;
  }
  EXPECT_GT(freeClusters, clusters / 4);
  // Before the volume and past its clusters: used.
  EXPECT_EQ(map->IsClusterUsed(kStart - 1), 1);
  EXPECT_EQ(map->IsClusterUsed(kStart + clusters * v->spc), 1);
  // A map over a short bit vector (a caller's low 32 bits) marks only what it can hold.
  std::vector<bool> few(16);
  std::unique_ptr<CClusterUseBitMap> small(CNTFSClusterUseBuilder::Build(t->root, few, clusters));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(few.size(), 16u);
  EXPECT_EQ(CNTFSClusterUseBuilder::Build(nullptr, bits, clusters), nullptr);
}

// The next volume's searcher: it uses every sector it is asked about, or none.
class NextVolumeMap : public NullSearcher {
 public:
  explicit NextVolumeMap(bool uses) : NullSearcher(kSearcherFAT), uses(uses) {}
  int UsesSectorsIn(CSearchedPartitionInfo*, uint64_t, uint64_t) override { return uses ? 1 : 0; }

 private:
  bool uses;
};

// An NTFS formatted larger than its partition, its claim cut where the next volume begins: a
// compressed file with units past the cut is listed and written partial. The units before the
// first one holding a cluster past the cut are its own bytes. Where the next volume's map uses
// the clusters past the cut, the file is zeros from that unit on, counted missing, and never the
// next volume's bytes; where it leaves them free, those units are decoded from them (here the
// file's own bytes, as nothing was written there) but for the one holding the next volume's first
// sector, and counted missing all the same. Cut at the
// file's first cluster, nothing of it is known to be its own, yet it is written (as long as its
// size) and listed; cut at its second unit, the first unit is. The files differ only in their
// data, which gives units compressed, stored as they are, left sparse, or one short unit.
TEST(NtfsResultTree, ACompressedFileReachingPastTheCutIsWrittenPartial) {
  struct Case {
    const char* path;
    std::string data;
  };
  const Case cases[] = {
      {"/packed/text.txt", TextBytes(31, 150000)},
      {"/packed/random.bin", SeededBytes(32, 150000)},
      {"/packed/zeros-then-text.txt", std::string(70000, '\0') + TextBytes(33, 80000)},
      {"/packed/short.txt", TextBytes(34, 9000)},
  };
  Content content;
  content.Dir("/packed").Compress("/packed");
  for (const Case& c : cases) content.File(c.path, c.data);
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  options.clusterSize = 4096;
  auto v = MakeKnownVolume(options, content);
  constexpr int64_t kUnitClusters = 16;
  constexpr uint64_t kUnitBytes = kUnitClusters * 4096;

  // Each file's clusters, by their place in the file, from the whole volume.
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> clusters;  // (vcn, lcn)
  {
    auto whole = v->Candidate(true);
    auto t = BuildTree(*v, *whole);
    for (const Case& c : cases) {
      ASSERT_EQ(t->paths.count(c.path), 1u) << c.path;
      IFileProperties* props = t->paths.at(c.path)->GetProperties();
      ASSERT_NE(props->GetAttributes() & kAttrCompressed, 0) << c.path;
      std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
      ASSERT_NE(runs, nullptr);
      int64_t vcn = 0;
      for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
        for (int64_t k = 0; r->start >= 0 && k < r->length; ++k)
          clusters[c.path].emplace_back(vcn + k, r->start + k);
        vcn += r->length;
      }
      ASSERT_FALSE(clusters[c.path].empty()) << c.path;
    }
  }

  const uint64_t claimed = static_cast<uint64_t>(v->boot.GetTotalSectors());
  TempDir out;
  size_t secondUnits = 0;
  for (const Case& c : cases) {
    const auto& mine = clusters.at(c.path);
    // The file's first cluster, and the first of its second unit.
    std::vector<std::pair<const char*, int64_t>> cuts = {
        {"at its first cluster", mine.front().second}};
    for (const auto& [vcn, lcn] : mine) {
      if (vcn < kUnitClusters) continue;
      cuts.emplace_back("at its second unit", lcn);
      ++secondUnits;
      break;
    }
    for (const auto& [where, cut] : cuts)
      for (const bool nextUses : {true, false}) {
        SCOPED_TRACE(std::string(c.path) + ", cut " + where +
                     (nextUses ? ", used by the next volume" : ", left free by the next volume"));
        // From the first unit holding a cluster past the cut on, nothing is the file's.
        int64_t firstLostUnit = INT64_MAX;
        for (const auto& [vcn, lcn] : mine)
          if (lcn >= cut) firstLostUnit = std::min(firstLostUnit, vcn / kUnitClusters);
        ASSERT_NE(firstLostUnit, INT64_MAX);
        const uint64_t kept =
            std::min<uint64_t>(c.data.size(), static_cast<uint64_t>(firstLostUnit) * kUnitBytes);

        const uint64_t cutSectors = static_cast<uint64_t>(cut) * v->spc;
        NextVolumeMap map(nextUses);
        CSearchedPartitionInfo next(512);
        next.dwFileSystemType = kFsFAT32;
        next.u64StartSector = next.u64AreaStart = kStart + cutSectors;
        next.u64TotalSectors = claimed - cutSectors + 2048;
        next.bAccepted = 1;
        next.SetSearchController(&map);
        auto candidate = v->Candidate(true);
        candidate->u64AreaStart = kStart;
        candidate->SetTotalSectors(cutSectors);
        candidate->u64ClaimedSectors = claimed;
        candidate->pCutBy = &next;

        auto t = BuildTree(*v, *candidate);
        ASSERT_EQ(t->paths.count(c.path), 1u);
        CFileNode* node = t->paths.at(c.path);
        EXPECT_EQ(node->GetProperties()->GetSize(), c.data.size());
        // No run names a cluster past the cut but as a past-cut stretch.
        std::unique_ptr<IDataRunList> runs(node->GetProperties()->GetDataRunList());
        ASSERT_NE(runs, nullptr);
        for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
          if (r->start >= 0) {
            EXPECT_LE(r->start + r->length, cut);
          }
          if (nextUses) {
            EXPECT_FALSE(IsPastCutRun(r->start));
          }
        }

        CRecoverJob job;
        const std::string target = out.path() + "/recovered";
        ASSERT_EQ(job.RecoverFile(nullptr, v->device.get(), node, target.c_str(), 0, true), 1);
        ASSERT_EQ(job.report.size(), 1u);
        const RecoveredFileReport& report = job.report.front();
        EXPECT_EQ(report.state, RecoveredState::kPartial) << report.reason;
        EXPECT_EQ(report.missingBytes, c.data.size() - kept);
        EXPECT_EQ(report.unreadableBytes, 0u);
        const std::string written = ReadFileBytes(target, 0, c.data.size());
        ASSERT_EQ(written.size(), c.data.size());
        if (nextUses) {
          EXPECT_TRUE(written.compare(0, kept, c.data, 0, kept) == 0);
          EXPECT_EQ(written.find_first_not_of('\0', kept), std::string::npos);
        } else {
          // The cluster at the cut holds the next volume's first sector, always its own: the
          // unit holding it is zeros, and every other unit is decoded from clusters left free.
          int64_t blocked = -1;
          for (const auto& [vcn, lcn] : mine)
            if (lcn == cut) blocked = vcn / kUnitClusters;
          ASSERT_NE(blocked, -1);
          std::string want = c.data;
          const size_t from =
              std::min<size_t>(want.size(), static_cast<size_t>(blocked) * kUnitBytes);
          std::fill(
              want.begin() + static_cast<long>(from),
              want.begin() + static_cast<long>(std::min<size_t>(want.size(), from + kUnitBytes)),
              '\0');
          EXPECT_TRUE(written == want);
        }
      }
  }
  // The three larger files have a second unit.
  EXPECT_EQ(secondUnits, 3u);
}

// A recycle bin written through the mount: the data file gets back the name its index file
// recorded.
TEST(NtfsResultTree, RecycledFilesGetTheirNamesBack) {
  std::string index(8 + 8 + 8, '\0');
  index[0] = 1;  // the format of a Windows Vista index file: version, size, time, 260-unit path
  index[8] = 11;
  std::u16string path = u"C:\\dir\\orig.txt";
  path.resize(260);
  for (char16_t ch : path) {
    index.push_back(static_cast<char>(ch & 0xFF));
    index.push_back(static_cast<char>(ch >> 8));
  }
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  const Content content = Content()
                              .Dir("/$Recycle.Bin/S-1-5-21-1")
                              .File("/$Recycle.Bin/S-1-5-21-1/$RAB12CD.txt", "recycled text")
                              .File("/$Recycle.Bin/S-1-5-21-1/$IAB12CD.txt", index)
                              .File("/$Recycle.Bin/S-1-5-21-1/$RZZ99.bin", SeededBytes(9, 5000));
  auto v = MakeKnownVolume(options, content);
  auto candidate = v->Candidate(true);
  CSearchedNTFSPartitionInfo& p = *candidate;
  auto t = BuildTree(*v, p);
  ASSERT_NE(t->root, nullptr);
  EXPECT_TRUE(t->paths.count("/$Recycle.Bin/S-1-5-21-1/orig.txt"));
  EXPECT_TRUE(t->paths.count("/$Recycle.Bin/S-1-5-21-1/$IAB12CD.txt"));
  EXPECT_TRUE(t->paths.count("/$Recycle.Bin/S-1-5-21-1/$RZZ99.bin"));  // no partner: unchanged
  EXPECT_FALSE(t->paths.count("/$Recycle.Bin/S-1-5-21-1/$RAB12CD.txt"));
}

// Damaged records (flipped bytes in the $MFT, its $Volume record, the $MFT's own record) and a
// flood of one record copied over every sector of a run: every build ends with a tree and reads
// nothing outside its buffers (run under AddressSanitizer).
TEST(NtfsResultTree, DamagedAndFloodedRecordsNeverBreakTheBuild) {
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  auto v = MakeKnownVolume(options, ResultContent());
  const std::string bytes = ReadFileBytes(v->disk.path, 0, static_cast<size_t>(v->disk.size));
  const uint64_t mftBytes = 128 * 1024;  // the records in use and well past them
  const size_t cases = FuzzCases(12);
  for (size_t seed = 0; seed < cases; ++seed) {
    std::vector<uint8_t> image(bytes.begin(), bytes.end());
    ByteFlipper flipper(seed);
    std::span<uint8_t> mft(image.data() + v->mftSector * 512, mftBytes);
    flipper.Flip(mft, 40 + seed * 20);
    for (int i = 0; i < 8; ++i) flipper.PlantEdgeValue(mft);
    CMemoryStorageDevice device(std::move(image));
    // The $MFT's own record is read from the damaged bytes too, when it still is one.
    std::vector<uint8_t> record(1024);
    device.ReadSectors(record.data(), static_cast<int64_t>(v->mftSector), 2);
    std::vector<CMFTRecordEntry*> entries;
    auto* entry = new CMFTRecordEntry();
    if (entry->InitFromBuffer(record.data(), 1024, v->mftSector) == 1) {
      entries.push_back(entry);
    } else {
      delete entry;
    }
    CCollectedRecords records{&entries, &v->runs};
    auto candidate = v->Candidate(seed % 2 == 0);
    CNTFSResultBuilder builder;
    CFileSystemNode* root = builder.Build(&records, candidate.get(), 0, &device, 0, nullptr);
    EXPECT_NE(root, nullptr) << seed;
    if (root != nullptr) {
      std::map<std::string, CFileNode*> paths;
      CollectUniquePaths(root, "", &paths);
      std::vector<bool> bits(static_cast<size_t>(candidate->i64ClusterCount));
      std::unique_ptr<CClusterUseBitMap> map(
          CNTFSClusterUseBuilder::Build(root, bits, static_cast<uint64_t>(candidate->i64ClusterCount)));
      EXPECT_NE(map, nullptr);
    }
    FreeTree(root);
    ClearPointerList(entries);
  }

  // A flood: record 64 (the first file) copied over 2000 sectors of a run at every sector.
  std::vector<uint8_t> image(bytes.begin(), bytes.end());
  const uint64_t source = v->RecordSector(64) * 512;
  const uint64_t floodStart = kStart + 4096;
  for (uint64_t s = 0; s < 2000; ++s) std::memcpy(image.data() + (floodStart + s) * 512, image.data() + source, 512);
  CMemoryStorageDevice device(std::move(image));
  v->runs.push_back(new CFileRecordRun(floodStart));
  for (int k = 1; k < 1000; ++k) v->runs.back()->Extend(floodStart + 2 * k);
  auto candidate = v->Candidate(true);
  // Copies of one record give the same name many times over: no path map here.
  auto t = std::make_unique<Tree>();
  CCollectedRecords records{&v->entries, &v->runs};
  CNTFSResultBuilder builder;
  t->root = builder.Build(&records, candidate.get(), 0, &device, 0, nullptr);
  ASSERT_NE(t->root, nullptr);
}

// A record the volume's $MFT does not hold is an older volume's that began at the same sector:
// one past the records the $MFT has written (its $DATA's initialized size), in the clusters the
// $MFT holds all the same, and one outside the $MFT's extents, in a cluster the volume's $Bitmap
// leaves free (the $MFT's own clusters are always in use). Whatever its flag says, it is listed
// deleted, and its runs are read through this volume's $Bitmap: the clusters in use are missing,
// and the free ones are counted missing too (this volume may have written and freed them since).
TEST(NtfsResultTree, ARecordTheMFTDoesNotHoldIsAnOlderVolumes) {
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  auto v = MakeKnownVolume(options, Content()
                                        .Dir("/docs")
                                        .File("/docs/keep.txt", std::string(5000, 'k'))
                                        .File("/docs/big.bin", SeededBytes(1, 300000)));
  const uint64_t written = WrittenMFTRecords(v->device.get(), v->mftSector, 2);
  // Records 0 to 26 at least (the system files and the two files), fewer than the extents hold.
  ASSERT_GE(written, 27u);
  const CNTFSExtentList* x = v->entries.front()->GetExtents();
  ASSERT_EQ(x->GetCount(), 1u);
  ASSERT_LT(written, static_cast<uint64_t>(x->GetAt(0)->length) * v->spc / 2);

  auto candidate = v->Candidate(true);
  // Where the $Bitmap lies, from its record (6), as the walk reads it.
  candidate->u64AreaStart = kStart;
  std::vector<uint8_t> bitmapRecord(1024);
  ASSERT_TRUE(
      v->device->ReadSectors(bitmapRecord.data(), static_cast<int64_t>(v->RecordSector(6)), 2));
  CNTFSExtentList bitmapExtents;
  ASSERT_TRUE(GetDataExtents(bitmapRecord.data(), 1024, &bitmapExtents, false, nullptr));
  for (uint32_t i = 0; i < bitmapExtents.GetCount(); ++i)
    candidate->bitmapRuns.push_back(*bitmapExtents.GetAt(i));
  ASSERT_FALSE(candidate->bitmapRuns.empty());
  int64_t used = -1;  // big.bin's first cluster
  {
    auto t = BuildTree(*v, *candidate);
    ASSERT_EQ(t->paths.count("/docs/big.bin"), 1u);
    std::unique_ptr<IDataRunList> runs(
        t->paths.at("/docs/big.bin")->GetProperties()->GetDataRunList());
    ASSERT_NE(runs, nullptr);
    used = runs->GetFirstRun()->start;
  }
  ASSERT_GT(used, 0);
  // Its data: 8 of big.bin's clusters, then 8 clusters near the volume's end that nothing uses.
  const int64_t free = candidate->i64ClusterCount - 64;
  // The free cluster outside the $MFT the second row puts the record in.
  const uint64_t freeRecordCluster = static_cast<uint64_t>(candidate->i64ClusterCount) - 128;
  {
    const std::unique_ptr<CNtfsClusterBitmap> bitmap = ClusterBitmapOf(*candidate, v->device.get());
    ASSERT_NE(bitmap, nullptr);
    ASSERT_EQ(bitmap->State(static_cast<uint64_t>(free)), 0);
    ASSERT_EQ(bitmap->State(freeRecordCluster), 0);
  }
  ntfs::Bytes pairs = {0x21, 8, static_cast<uint8_t>(used), static_cast<uint8_t>(used >> 8),
                       0x21, 8};
  const int64_t step = free - used;
  pairs.push_back(static_cast<uint8_t>(step));
  pairs.push_back(static_cast<uint8_t>(step >> 8));
  pairs.push_back(0);
  ntfs::FileNameSpec name;
  name.parent = 5 | (uint64_t{5} << 48);
  name.name = u"older.bin";
  name.dataSize = 16 * 4096;
  const ntfs::Bytes record = ntfs::RecordBuilder()
                                 .Number(static_cast<uint32_t>(written))
                                 .Add(ntfs::StandardInfoAttr(0x20))
                                 .Add(ntfs::FileNameAttr(name))
                                 .Add(ntfs::NonResidentAttr({.pairs = pairs,
                                                             .lastVcn = 15,
                                                             .allocated = 16 * 4096,
                                                             .dataSize = 16 * 4096,
                                                             .initialized = 16 * 4096}))
                                 .Build();
  const std::string image = ReadFileBytes(v->disk.path, 0, static_cast<size_t>(v->disk.size));

  struct Row {
    const char* where;
    uint64_t sector;
    bool ownRun;  // the walk saw the record in a run of its own, outside the $MFT's
  };
  const Row rows[] = {
      {"past what the $MFT has written", v->RecordSector(written), false},
      {"in a free cluster outside the $MFT", kStart + freeRecordCluster * v->spc, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    std::string bytes = image;
    std::memcpy(bytes.data() + row.sector * 512, record.data(), record.size());
    CMemoryStorageDevice device(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    if (row.ownRun) v->runs.push_back(new CFileRecordRun(row.sector));
    auto t = BuildTree(*v, *candidate, 0, &device);
    if (row.ownRun) {
      delete v->runs.back();
      v->runs.pop_back();
    }
    CFileNode* older = nullptr;
    for (const auto& [path, node] : t->paths) {
      if (path.size() >= 10 && path.compare(path.size() - 10, 10, "/older.bin") == 0) {
        EXPECT_EQ(older, nullptr) << path;
        older = node;
      }
    }
    ASSERT_NE(older, nullptr);
    const std::vector<std::pair<int64_t, int64_t>> want = {{kRunUnknownPlace, 8},
                                                           {PastCutRunStart(free), 8}};
    EXPECT_TRUE(IsDeleted(older));
    EXPECT_EQ(RunsOf(older), want);
    // The volume's own files are as they were.
    EXPECT_FALSE(IsDeleted(t->paths.at("/docs/big.bin")));

    // The judgement outlives the build. A saved scan loaded again: the properties as the result
    // file stores and reads them, the search's $MFT records through its saved state.
    MemoryRSData file;
    ASSERT_TRUE(WriteFilePropertiesRecord(older->GetProperties(), &file));
    MemoryRSData fileReader = file.Reader();
    IFileProperties* loaded = ReadFilePropertiesRecord(&fileReader);
    ASSERT_NE(loaded, nullptr);
    older->GetProperties()->Release();
    older->SetProperties(loaded);
    EXPECT_TRUE(IsDeleted(older));
    EXPECT_EQ(RunsOf(older), want);
    MemoryRSData state;
    const uint64_t entries = v->entries.size();
    const uint64_t noRuns = 0;
    state.Write(&entries, 8);
    for (const CMFTRecordEntry* e : v->entries) e->Save(&state);
    state.Write(&noRuns, 8);
    MemoryRSData stateReader = state.Reader();
    CNTFSSearchController search;
    search.SetStorageDevice(&device);
    search.LoadState(&stateReader);
    ASSERT_EQ(search.GetMFTEntries()->size(), v->entries.size());
    // Properties read again from the record (a marked node) reach the builder's judgement: an
    // in-use file whose runs this volume's files own now would be written whole with their bytes.
    older->GetProperties()->SetFlag(1);
    EXPECT_EQ(search.LoadFileProperties(older, candidate.get()), 1);
    EXPECT_EQ(older->GetProperties()->GetFlag(), 0);
    EXPECT_TRUE(IsDeleted(older));
    EXPECT_EQ(RunsOf(older), want);
  }
}

// A directory whose record number cannot be told (its header carries none and its copy lies at an
// odd sector of the $MFT) adopts nothing: a record that names no folder at all (parent -1) goes
// with the lost files instead of being shown and recovered inside it, and so do the directory's
// own files, which name a number the tree never saw.
TEST(NtfsResultTree, ADirectoryOfUnknownNumberAdoptsNothing) {
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  auto v = MakeKnownVolume(options, Content().Dir("/docs").File("/docs/keep.txt", "keep").File("/tiny.txt", "tiny"));
  std::string disk = ReadFileBytes(v->disk.path, 0, static_cast<size_t>(v->disk.size));
  std::vector<uint8_t> image(disk.begin(), disk.end());
  uint64_t highest = 0;
  for (const ManifestEntry& e : v->volume.manifest.entries) highest = std::max(highest, e.record);
  const uint64_t docs = v->volume.manifest.Get("/docs").record;
  const uint64_t tiny = v->volume.manifest.Get("/tiny.txt").record;

  // The directory moves to the second half of a free record slot: no record number comes from
  // its sector, and a header without a number (byte 0x2A set) gives none either. It is a deleted
  // directory whose sequence a nameless record's reference (sequence 0) would match, so only the
  // unknown number keeps the two apart.
  const uint64_t slot = highest + 4;
  const uint64_t odd = v->RecordSector(slot) + 1;
  ASSERT_EQ(GetMFTRecordNumberOfSector(v->RecordSector(slot), v->entries.front(), kStart, static_cast<uint8_t>(v->spc)),
            static_cast<int64_t>(slot));
  ASSERT_EQ(GetMFTRecordNumberOfSector(odd, v->entries.front(), kStart, static_cast<uint8_t>(v->spc)), -1);
  uint8_t* docsRecord = image.data() + v->RecordSector(docs) * 512;
  std::vector<uint8_t> moved(docsRecord, docsRecord + 1024);
  std::memset(docsRecord, 0, 1024);
  moved[0x2A] = 1;
  moved[0x16] &= static_cast<uint8_t>(~0x01);
  uint16_t sequence = 0;
  while (!NtfsParentMatches(sequence, false, 0)) ++sequence;
  std::memcpy(moved.data() + 0x10, &sequence, 2);
  std::memcpy(image.data() + odd * 512, moved.data(), moved.size());

  // tiny.txt loses its name: its $FILE_NAME becomes an attribute list that lists nothing usable,
  // so the file is kept under its number and names no parent.
  uint8_t* tinyRecord = image.data() + v->RecordSector(tiny) * 512;
  uint16_t at = 0;
  std::memcpy(&at, tinyRecord + 0x14, 2);
  bool renamed = false;
  while (at + 8u <= 1024u) {
    uint32_t type = 0;
    uint32_t length = 0;
    std::memcpy(&type, tinyRecord + at, 4);
    std::memcpy(&length, tinyRecord + at + 4, 4);
    if (type == 0xFFFFFFFFu || length == 0) break;
    if (type == 0x30) {
      ASSERT_LT(at, 508u);
      tinyRecord[at] = 0x20;
      renamed = true;
    }
    at = static_cast<uint16_t>(at + length);
  }
  ASSERT_TRUE(renamed);

  CMemoryStorageDevice device(std::move(image));
  auto candidate = v->Candidate(true);
  auto t = BuildTree(*v, *candidate, 0, &device);
  ASSERT_NE(t->root, nullptr);
  ASSERT_TRUE(t->paths.count("/docs"));
  EXPECT_EQ(t->paths["/docs"]->GetFirstChild(), nullptr);
  const std::string nameless = "/LostFiles1/Record_" + std::to_string(tiny);
  EXPECT_TRUE(t->paths.count(nameless)) << nameless;
  EXPECT_TRUE(t->paths.count("/LostFiles1/keep.txt"));
  EXPECT_EQ(t->lostFolders, 1u);
}

}  // namespace
}  // namespace nvk::test
