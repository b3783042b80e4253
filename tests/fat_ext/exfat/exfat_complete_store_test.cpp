// The candidate store's rules on hand-made evidence: boot sectors and their backups, FAT starts,
// tree verification (loops, shared clusters), and the bounds on the candidate list.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fat_ext/exfat/ExFatCompleteSearch.h"
#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "storage/MemoryDevice.h"
#include "tests/storage/StorageTestUtil.h"

namespace nvk::test::exfatc {
namespace {

// The boot sector of a kit volume of 4 KiB clusters.
const std::vector<uint8_t>& KitBoot() {
  static const std::vector<uint8_t> boot = [] {
    ExfatOptions o;
    o.extraArgs = {"-c", "4096"};
    const KitImage v = MakeExfat(o);
    std::vector<uint8_t> all = ReadWholeFile(v.path);
    return std::vector<uint8_t>(all.begin(), all.begin() + 512);
  }();
  return boot;
}

std::vector<CExFatPartitionEx*> Candidates(CExFatCandidateStore& store) {
  std::vector<CSearchedPartitionInfo*> all;
  store.CollectCandidates(&all);
  std::vector<CExFatPartitionEx*> out;
  for (CSearchedPartitionInfo* p : all) out.push_back(static_cast<CExFatPartitionEx*>(p));
  return out;
}

TEST(ExfatCompleteStore, BootSectorsAndFatStarts) {
  const std::vector<uint8_t>& boot = KitBoot();
  const exfat::ExfatGeometry g(boot);
  constexpr uint64_t S = 100000;
  {
    SCOPED_TRACE("main and backup");
    CExFatCandidateStore store;
    store.SetGeometry(512, 1000000);
    store.AddBootSector(S, boot.data());
    store.AddBootSector(S + 12, boot.data());
    store.OnFatStart(S + g.fatStart);
    const auto c = Candidates(store);
    ASSERT_EQ(c.size(), 1u) << "the guess 12 sectors before is gone";
    EXPECT_EQ(c[0]->heapStart, S + g.heap);
    EXPECT_EQ(c[0]->flags, kExFatCandMain | kExFatCandBackup | kExFatCandFat1);
  }
  {
    SCOPED_TRACE("a backup alone");
    CExFatCandidateStore store;
    store.SetGeometry(512, 1000000);
    store.AddBootSector(S, boot.data());
    store.OnFatStart(S - 12 + g.fatStart);
    const auto c = Candidates(store);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0]->flags, kExFatCandMain);
    EXPECT_EQ(c[0]->partitionStart, S);
    EXPECT_EQ(c[1]->flags, kExFatCandBackup | kExFatCandFat1);
    EXPECT_EQ(c[1]->partitionStart, S - 12);
  }
  {
    SCOPED_TRACE("a FAT start elsewhere");
    CExFatCandidateStore store;
    store.SetGeometry(512, 1000000);
    store.AddBootSector(S, boot.data());
    store.OnFatStart(S + g.fatStart + 1);
    for (CExFatPartitionEx* p : Candidates(store)) EXPECT_EQ(p->flags & 3, 0u);
  }
}

// A record of one directory cluster at `sector` (bounds already in sectors per cluster).
std::unique_ptr<CExFatDirectoryRecord> Record(uint64_t sector, std::vector<uint32_t> subdirs,
                                              std::vector<uint32_t> files = {}) {
  auto r = std::make_unique<CExFatDirectoryRecord>();
  r->firstSector = sector;
  r->sectorCount = 1;
  r->lowerBound = 1;
  r->upperBound = 64;
  for (uint32_t c : subdirs) {
    ExFatFileRecord f;
    f.firstCluster = c;
    f.attributes = kExFatAttrDirectory;
    f.dataLength = 4096;
    f.inUse = 1;
    r->live.push_back(f);
    r->subdirectories.insert(c);
  }
  for (uint32_t c : files) {
    ExFatFileRecord f;
    f.firstCluster = c;
    f.dataLength = 100;
    f.inUse = 1;
    r->live.push_back(f);
  }
  std::sort(r->live.begin(), r->live.end(), [](const auto& a, const auto& b) { return a.firstCluster < b.firstCluster; });
  for (const auto& f : r->live) {
    r->lowestFirst = std::min(r->lowestFirst, f.firstCluster);
    r->highestFirst = std::max(r->highestFirst, f.firstCluster);
  }
  return r;
}

TEST(ExfatCompleteStore, TreeVerification) {
  // Heap 1000, 8 sectors per cluster: cluster c at 1000 + (c - 2) * 8.
  auto at = [](uint32_t c) { return 1000 + uint64_t{c - 2} * 8; };
  struct Row {
    const char* name;
    std::vector<std::unique_ptr<CExFatDirectoryRecord>> (*make)(decltype(at));
    bool scores;
  };
  const Row rows[] = {
      {"a plain tree",
       [](decltype(at) a) {
         std::vector<std::unique_ptr<CExFatDirectoryRecord>> v;
         v.push_back(Record(a(10), {20, 30}, {11}));
         v.push_back(Record(a(20), {}, {21}));
         v.push_back(Record(a(30), {40}, {31}));
         v.push_back(Record(a(40), {}, {41}));
         return v;
       },
       true},
      {"a subfolder looping back",
       [](decltype(at) a) {
         std::vector<std::unique_ptr<CExFatDirectoryRecord>> v;
         v.push_back(Record(a(10), {20}, {11}));
         v.push_back(Record(a(20), {10}, {21}));
         return v;
       },
       false},
      {"two live files sharing a cluster",
       [](decltype(at) a) {
         std::vector<std::unique_ptr<CExFatDirectoryRecord>> v;
         v.push_back(Record(a(10), {20}, {11}));
         v.push_back(Record(a(20), {}, {21, 21}));
         return v;
       },
       false},
      {"a deleted file on a live file's cluster",
       [](decltype(at) a) {
         std::vector<std::unique_ptr<CExFatDirectoryRecord>> v;
         v.push_back(Record(a(10), {20}, {11}));
         auto r = Record(a(20), {}, {21});
         ExFatFileRecord gone;
         gone.firstCluster = 21;
         gone.dataLength = 100;
         r->deleted.push_back(gone);
         v.push_back(std::move(r));
         return v;
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CExFatCandidateStore store;
    store.SetGeometry(512, 100000);
    auto records = row.make(at);
    CExFatDirectoryRecord* first = records[0].get();
    for (auto& r : records) store.InsertRecord(std::move(r), UINT64_MAX, UINT64_MAX);
    std::vector<CExFatDirectoryRecord*> out;
    EXPECT_EQ(store.VerifyTree(first, 1000, 8, &out, 1) != 0, row.scores);
  }
}

// A boot-made volume whose verified tree reaches a folder past its own end claims that folder
// without taking it out of the search; the second pass then places the folder on its own (its
// cluster just before its first file's). Such a candidate, whose every record the earlier one
// claimed with at least its value, is dropped at emission; one that also owns a record the earlier
// one did not claim stays.
TEST(ExfatCompleteStore, CandidateCoveredByAnEarlierOneIsDropped) {
  const std::vector<uint8_t>& boot = KitBoot();
  const exfat::ExfatGeometry g(boot);
  const uint64_t volumeLength = exfat::Le64At(boot, 72);
  constexpr uint64_t S = 100000;
  const uint64_t heap = S + g.heap;
  auto at = [&](uint32_t c) { return heap + uint64_t{c - 2} * g.spc; };
  // A folder cluster past the volume's end (the candidate's extent runs from its heap).
  const uint32_t beyond = static_cast<uint32_t>(volumeLength / g.spc + 2 + 64);
  ASSERT_GT(at(beyond), heap + volumeLength);
  struct Row {
    const char* name;
    bool strayFolder;  // a folder of the same geometry that the volume's tree does not reach
    size_t emitted;
  };
  const Row rows[] = {{"covered", false, 1}, {"owning a record of its own", true, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CExFatCandidateStore store;
    store.SetGeometry(512, 10000000);
    store.AddBootSector(S, boot.data());
    store.AddBootSector(S + 12, boot.data());
    store.OnFatStart(S + g.fatStart);
    store.InsertRecord(Record(at(10), {beyond}, {11}), UINT64_MAX, UINT64_MAX);
    store.InsertRecord(Record(at(beyond), {}, {beyond + 1}), UINT64_MAX, UINT64_MAX);
    if (row.strayFolder) store.InsertRecord(Record(at(beyond + 10), {}, {beyond + 11}), UINT64_MAX, UINT64_MAX);
    std::vector<std::unique_ptr<CExFatPartitionEx>> out;
    store.GroupCandidates(&out);
    ASSERT_EQ(out.size(), row.emitted);
    EXPECT_EQ(out[0]->heapStart, heap);
    EXPECT_EQ(out[0]->flags, kExFatCandMain | kExFatCandBackup | kExFatCandFat1);
    EXPECT_EQ(out[0]->claimed.count(at(beyond)), 1u) << "the folder past the end is the volume's";
    if (row.emitted == 2) {
      // The later one is the single-folder placement of the same geometry, owning the stray folder.
      EXPECT_EQ(out[1]->heapStart, heap);
      EXPECT_EQ(out[1]->sectorsPerCluster, g.spc);
      EXPECT_EQ(out[1]->claimed.count(at(beyond + 10)), 1u);
    }
  }
}

// A removed folder's later cluster, its own entry gone with its first cluster: no walk reaches it,
// and the sets it holds name clusters far past it (the folder's first files' sets went with its
// first cluster). Inside a volume found by its boot sector, on its cluster grid, it is
// that volume's folder: read as a folder whose first file lies in the cluster right after it, it
// would make a volume of its own whose heap lies before the volume's, taking the folder from it.
// Past the volume's end, nothing holds it and the guess stands.
TEST(ExfatCompleteStore, RemovedFolderClusterInsideABootVolumeMakesNoVolumeOfItsOwn) {
  const std::vector<uint8_t>& boot = KitBoot();
  const exfat::ExfatGeometry g(boot);
  const uint64_t volumeLength = exfat::Le64At(boot, 72);
  constexpr uint64_t S = 100000;
  const uint64_t heap = S + g.heap;
  auto at = [&](uint32_t c) { return heap + uint64_t{c - 2} * g.spc; };
  const uint32_t beyond = static_cast<uint32_t>(volumeLength / g.spc + 2 + 64);
  ASSERT_GT(at(beyond), heap + volumeLength);
  struct Row {
    const char* name;
    uint32_t cluster;  // the removed folder's cluster
    bool guessed;      // a volume of the folder's own geometry is emitted
  };
  const Row rows[] = {{"inside the volume", 40, false}, {"past the volume's end", beyond, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CExFatCandidateStore store;
    store.SetGeometry(512, 10000000);
    store.AddBootSector(S, boot.data());
    store.AddBootSector(S + 12, boot.data());
    store.OnFatStart(S + g.fatStart);
    store.InsertRecord(Record(at(10), {20}, {11}), UINT64_MAX, UINT64_MAX);
    store.InsertRecord(Record(at(20), {}, {21}), UINT64_MAX, UINT64_MAX);
    auto removed = Record(at(row.cluster), {}, {});
    for (uint32_t k = 0; k < 4; ++k) {
      ExFatFileRecord gone;
      gone.firstCluster = row.cluster + 300 + 2 * k;
      gone.dataLength = 100;
      removed->deleted.push_back(gone);
      removed->lowestFirst = std::min(removed->lowestFirst, gone.firstCluster);
      removed->highestFirst = std::max(removed->highestFirst, gone.firstCluster);
    }
    store.InsertRecord(std::move(removed), UINT64_MAX, UINT64_MAX);
    std::vector<std::unique_ptr<CExFatPartitionEx>> out;
    store.GroupCandidates(&out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0]->heapStart, heap);
    EXPECT_EQ(out[0]->flags, kExFatCandMain | kExFatCandBackup | kExFatCandFat1);
    size_t guesses = 0;
    for (size_t i = 1; i < out.size(); ++i) {
      // The single-folder placement: the folder's cluster right before its lowest file's.
      EXPECT_EQ(out[i]->flags, kExFatCandSingle);
      guesses += out[i]->attached.size() != 0 ? 1 : 0;
    }
    EXPECT_EQ(guesses != 0, row.guessed);
    if (!row.guessed) {
      EXPECT_EQ(out[0]->alignedSectors.count(at(row.cluster)), 1u);
    }
  }
}

// The next exFAT partition inside the tail of an exFAT formatted larger than its own, its clusters
// on the outer volume's grid: its root folder names a folder whose cluster number, read with the
// outer volume's heap, is one of the outer volume's folders. The inner root is still the inner
// volume's, which is emitted with it; the outer volume keeps its own folders.
TEST(ExfatCompleteStore, AnotherVolumesRootFolderInsideTheClaimStaysItsOwn) {
  const std::vector<uint8_t>& boot = KitBoot();
  const exfat::ExfatGeometry g(boot);
  const uint64_t volumeLength = exfat::Le64At(boot, 72);
  constexpr uint64_t S = 100000;
  const uint64_t inner = S + volumeLength / 2 / g.spc * g.spc;
  const uint64_t outerHeap = S + g.heap;
  const uint64_t innerHeap = inner + g.heap;
  auto at = [&](uint64_t heap, uint32_t c) { return heap + uint64_t{c - 2} * g.spc; };
  const uint32_t folder = g.rootCluster + 1;
  CExFatCandidateStore store;
  store.SetGeometry(512, 10000000);
  for (uint64_t start : {S, inner}) {
    store.AddBootSector(start, boot.data());
    store.AddBootSector(start + 12, boot.data());
    store.OnFatStart(start + g.fatStart);
  }
  for (uint64_t heap : {outerHeap, innerHeap}) {
    auto root = Record(at(heap, g.rootCluster), {folder});
    root->flags |= kExFatRecLabel | kExFatRecBitmap | kExFatRecUpcase;
    store.InsertRecord(std::move(root), UINT64_MAX, UINT64_MAX);
    store.InsertRecord(Record(at(heap, folder), {}, {folder + 20, folder + 21}), UINT64_MAX,
                       UINT64_MAX);
  }
  std::vector<std::unique_ptr<CExFatPartitionEx>> out;
  store.GroupCandidates(&out);
  const CExFatPartitionEx* outer = nullptr;
  const CExFatPartitionEx* innerVolume = nullptr;
  for (const auto& p : out) {
    if ((p->flags & kExFatCandMain) == 0) continue;
    if (p->heapStart == outerHeap) outer = p.get();
    if (p->heapStart == innerHeap) innerVolume = p.get();
  }
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(innerVolume, nullptr) << "the inner volume lost its root folder";
  EXPECT_EQ(outer->claimed.count(at(outerHeap, g.rootCluster)), 1u);
  EXPECT_EQ(outer->claimed.count(at(outerHeap, folder)), 1u);
  EXPECT_EQ(outer->claimed.count(at(innerHeap, g.rootCluster)), 0u);
  EXPECT_EQ(innerVolume->claimed.count(at(innerHeap, g.rootCluster)), 1u);
  EXPECT_EQ(innerVolume->claimed.count(at(innerHeap, folder)), 1u);
}

TEST(ExfatCompleteStore, FloodOfBootSectorsIsTrimmed) {
  const std::vector<uint8_t>& boot = KitBoot();
  CExFatCandidateStore store;
  store.SetGeometry(512, 100000000);
  // Every boot sector 100 sectors apart: a main reading and a backup guess each.
  for (uint64_t i = 0; i < 700; ++i) store.AddBootSector(1000 + i * 100, boot.data());
  ASSERT_GT(store.CandidateCount(), CExFatCandidateStore::kTrimAbove);
  store.TrimCandidates();
  EXPECT_EQ(store.CandidateCount(), CExFatCandidateStore::kTrimTo);
  // The trimmed ones are gone from every index: their FAT starts and backups find nothing freed.
  const exfat::ExfatGeometry g(boot);
  for (uint64_t i = 0; i < 700; ++i) {
    store.OnFatStart(1000 + i * 100 + g.fatStart);
    store.AddBootSector(1000 + i * 100 + 12, boot.data());
  }
  std::vector<std::unique_ptr<CExFatPartitionEx>> out;
  store.GroupCandidates(&out);
  EXPECT_TRUE(out.empty()) << "boot sectors alone attach no record";
}

TEST(ExfatCompleteStore, SearchedPartitionsBeforeAndAfterTheEnd) {
  const std::vector<uint8_t>& boot = KitBoot();
  std::vector<uint8_t> bytes(20000 * 512, 0);
  std::copy(boot.begin(), boot.end(), bytes.begin() + 100 * 512);
  CMemoryStorageDevice device(std::move(bytes), 512);
  auto run = RunDirect(&device, 4096, false);
  std::vector<CSearchedPartitionInfo*> before;
  run->search->GetSearchedPartitions(&before);
  EXPECT_EQ(before.size(), 2u) << "the main reading and the backup guess";
  run->search->EndSearch();
  std::vector<CSearchedPartitionInfo*> after;
  run->search->GetSearchedPartitions(&after);
  EXPECT_TRUE(after.empty()) << "a boot sector without directories is no partition";
}

}  // namespace
}  // namespace nvk::test::exfatc
