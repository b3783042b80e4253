// What the exFAT complete search shows besides the partition trees: the lost-files view during the
// scan, file properties loaded for a preview while the scan is paused, carved hits in free
// clusters; and that the way the device is cut into chunks changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatCompleteSearch.h"
#include "model/nodes/DataRun.h"
#include "model/scan/RawFileInfo.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/ScanOptions.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "tests/model/ScanRawScope.h"
#include "tests/storage/StorageTestUtil.h"

namespace nvk::test::exfatc {
namespace {

// Runs the complete search over one prepared disk image and checks its records against entry sets
// walked straight from the volume bytes. The image is built once and shared, while the tests on it
// open their own device and start their own search. Lost-file nodes and partition records come out
// of the running search; file properties can be loaded from a record until EndSearch, and trees
// are built after it. Small in-memory devices cover the edges: the first and last sectors, and a
// read that fails.
struct ViewDisk {
  ExfatDisk made;
  std::vector<uint8_t> volume;
  std::vector<exfat::ImageSet> sets;
};

// The lambda runs on the first call and later calls return the same object, so a test must leave
// the image file as it found it.
const ViewDisk& Disk4K() {
  static const ViewDisk disk = [] {
    ViewDisk d;
    d.made = MakeExfatDisk(4096);
    d.volume = ReadWholeFile(d.made.volume.path);
    d.sets = exfat::WalkImageSets(d.volume);
    return d;
  }();
  return disk;
}

// A live and a deleted set can share a path, so inUse tells them apart; the first match wins. The
// reference points into d.sets, and a path with no match throws, so a mistyped path cannot pass
// unnoticed.
const exfat::ImageSet& SetOf(const ViewDisk& d, const std::string& path, bool inUse = true) {
  for (const exfat::ImageSet& s : d.sets) {
    if (s.path == path && s.inUse == inUse) return s;
  }
  throw std::runtime_error("no set " + path);
}

// The third argument of RunDirect is false here, which leaves the search open; the test looks at
// the nodes in that state and calls EndSearch itself at the bottom.
TEST(ExfatCompleteViews, LostFilesViewListsEveryEntryDuringTheScan) {
  const ViewDisk& d = Disk4K();
  CDiskDevice device(d.made.disk.path);
  auto run = RunDirect(&device, 8192, false);
  ASSERT_EQ(run->builder->roots.size(), 1u);
  CFileSystemNode* root = run->builder->roots[0];
  auto* rootProps = dynamic_cast<CExFatFileProperties*>(root->GetProperties());
  ASSERT_NE(rootProps, nullptr);
  EXPECT_STREQ(rootProps->GetName(), "EXFAT");
  EXPECT_EQ(rootProps->GetMarkerWord(), 0xFFFFFFFFu);
  EXPECT_EQ(root->GetId() % 2, 0);
  EXPECT_EQ(root->GetId(), run->search->GetLostRootId());
  EXPECT_EQ(root->GetFileSystemType(), kFsEXFAT);

  std::multiset<std::string> names;
  for (size_t i = 0; i < run->builder->found.size(); ++i) {
    CFileNode* n = run->builder->found[i];
    EXPECT_EQ(run->builder->kinds[i], kEntryExFat);
    EXPECT_EQ(n->GetParentId(), root->GetId());
    EXPECT_EQ(n->GetId(), -1);
    std::unique_ptr<IDataRunList> runs(n->GetProperties()->GetDataRunList());
    // A null list and an empty one both count as no runs: during the scan a node has its name and
    // place, and its runs come only with LoadFileProperties.
    EXPECT_TRUE(runs == nullptr || runs->GetRunCount() == 0);
    names.insert(n->GetProperties()->GetName());
  }
  // Every set the volume holds, each at the sector of its file entry.
  for (const exfat::ImageSet& s : d.sets) {
    const std::string name = s.path.substr(s.path.rfind('/') + 1);
    EXPECT_NE(names.count(name), 0u) << s.path;
    // The division drops the entry's place inside its sector: an entry at volume byte 1056 lies in
    // volume sector 2, so the node must carry kExfatDiskStart + 2.
    const int64_t sector = static_cast<int64_t>(kExfatDiskStart + s.offset / 512);
    bool at = false;
    // Name and sector must match on the same node, since files in different folders, or a live and
    // a deleted one, may share a name.
    for (CFileNode* n : run->builder->found) at = at || (n->GetProperties()->GetName() == name && n->GetUserValue() == sector);
    EXPECT_TRUE(at) << s.path;
  }
  run->search->EndSearch();
}

TEST(ExfatCompleteViews, PausedScanPreviewReadsTheFileItself) {
  const ViewDisk& d = Disk4K();
  CDiskDevice device(d.made.disk.path);
  auto run = RunDirect(&device, 8192, false);
  std::vector<CSearchedPartitionInfo*> records;
  run->search->GetSearchedPartitions(&records);
  const exfat::ExfatGeometry g(d.volume);
  CSearchedPartitionInfo* p = nullptr;
  for (CSearchedPartitionInfo* r : records) {
    // The scan may hold several records, so the right one is picked by heap start and cluster size
    // together.
    if (r->u64StartSector == kExfatDiskStart + g.heap && r->dwSectorsPerCluster == g.spc) p = r;
    EXPECT_EQ(r->GetSearchController(), run->search.get());
  }
  ASSERT_NE(p, nullptr);
  const exfat::ImageSet& set = SetOf(d, "/docs/readme.txt");
  CFileNode* node = nullptr;
  for (CFileNode* n : run->builder->found) {
    if (std::string(n->GetProperties()->GetName()) == "readme.txt") node = n;
  }
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(p->LoadFileProperties(node), 1);
  std::unique_ptr<IDataRunList> runs(node->GetProperties()->GetDataRunList());
  ASSERT_NE(runs, nullptr);
  ASSERT_EQ(runs->GetRunCount(), 1u);
  CDataRun* first = runs->GetFirstRun();
  // Runs count clusters from the heap start, where the volume's numbering begins at 2: first
  // cluster 10 gives start 8.
  EXPECT_EQ(first->start, static_cast<int64_t>(set.firstCluster) - 2);
  // Rounds up to whole clusters: 5000 bytes in clusters of 4096 make (5000 + 4095) / 4096 = 2.
  EXPECT_EQ(first->length, static_cast<int64_t>((set.dataLength + g.ClusterBytes() - 1) / g.ClusterBytes()));
  // The run read from the partition's cluster origin is the file's own first bytes.
  std::vector<uint8_t> bytes(g.ClusterBytes());
  ASSERT_TRUE(device.ReadSectors(bytes.data(), static_cast<int64_t>(p->u64StartSector + first->start * p->dwSectorsPerCluster),
                                 g.spc));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), d.volume.begin() + static_cast<std::ptrdiff_t>(g.ClusterByte(set.firstCluster))));

  run->search->EndSearch();
  // A second file is needed here, because readme.txt already holds the runs loaded above and could
  // not show that a late load adds none.
  CFileNode* other = nullptr;
  for (CFileNode* n : run->builder->found) {
    if (std::string(n->GetProperties()->GetName()) == "stay.txt") other = n;
  }
  ASSERT_NE(other, nullptr);
  std::vector<CSearchedPartitionInfo*> found;
  run->search->GetSearchedPartitions(&found);
  ASSERT_FALSE(found.empty());
  found[0]->LoadFileProperties(other);
  std::unique_ptr<IDataRunList> none(other->GetProperties()->GetDataRunList());
  EXPECT_TRUE(none == nullptr || none->GetRunCount() == 0) << "after the end of the search nothing changes";
}

// What a run leaves: every found partition with its evidence, and the tree of each.
std::vector<std::string> Signature(IStorageDevice* device, uint64_t chunk) {
  auto run = RunDirect(device, chunk);
  std::vector<std::string> out;
  std::vector<CSearchedPartitionInfo*> all;
  for (const auto& p : run->search->GetFound()) all.push_back(p.get());
  for (const auto& p : run->search->GetFound()) {
    std::string line = std::to_string(p->heapStart) + "/" + std::to_string(p->sectorsPerCluster) + "/" +
                       std::to_string(p->flags) + "/" + std::to_string(p->u64Points) + "/" +
                       std::to_string(p->attached.size()) + ":";
    // The claimed sectors and their values go into the line too, so two runs that find the same
    // partition on different evidence still differ.
    for (const auto& [sector, value] : p->claimed) line += std::to_string(sector) + "=" + std::to_string(value) + ",";
    out.push_back(line);
  }
  run->search->BuildTree(all);
  for (CSearchedPartitionInfo* p : all) {
    std::vector<std::string> paths;
    // The mark keeps a deleted file distinct from a live one at the same path.
    for (const TreeFile& f : TreeOf(run->builder->entries[p])) paths.push_back(f.path + (f.deleted ? "#d" : ""));
    // Sorting makes the order in which a tree was filled irrelevant; the order of the partitions
    // themselves still counts.
    std::sort(paths.begin(), paths.end());
    for (const std::string& s : paths) out.push_back(s);
  }
  return out;
}

TEST(ExfatCompleteViews, ChunkLengthsChangeNothing) {
  const ViewDisk& d = Disk4K();
  CDiskDevice device(d.made.disk.path);
  const std::vector<std::string> want = Signature(&device, 8192);
  // Guards the comparison below: two runs that found nothing would also be equal.
  ASSERT_GT(want.size(), 20u);
  // 1 and 3 cut every record and entry set; 17 and 4099 cut the boot region and clusters.
  for (uint64_t chunk : {1ull, 3ull, 17ull, 4099ull}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(Signature(&device, chunk), want);
  }
}

TEST(ExfatCompleteViews, TheFirstSectorIsClassifiedAndTheLastTwoNever) {
  const ViewDisk& d = Disk4K();
  const std::vector<uint8_t> boot(d.volume.begin(), d.volume.begin() + 512);
  for (uint64_t back : {1ull, 2ull, 3ull}) {
    std::vector<uint8_t> bytes(64 * 512, 0);
    // On 64 sectors, back values 1, 2 and 3 put the boot sector at 63, 62 and 61. With chunks of 8
    // all three lie in the last chunk, so only the distance from the end of the device differs.
    std::copy(boot.begin(), boot.end(), bytes.end() - static_cast<std::ptrdiff_t>(back * 512));
    CMemoryStorageDevice device(std::move(bytes), 512);
    auto run = RunDirect(&device, 8, false);
    // Only sector 61 may yield a candidate.
    EXPECT_EQ(run->search->GetStore().CandidateCount() != 0, back == 3) << back;
  }
  // The first sector is classified whatever the chunks, one sector at a time included.
  for (uint64_t chunk : {1ull, 2ull, 3ull, 8ull}) {
    std::vector<uint8_t> bytes(64 * 512, 0);
    std::copy(boot.begin(), boot.end(), bytes.begin());
    CMemoryStorageDevice device(std::move(bytes), 512);
    auto run = RunDirect(&device, chunk, false);
    EXPECT_NE(run->search->GetStore().CandidateCount(), 0u) << chunk;
  }
}

// A builder that also keeps the carved files it is given.
class RawKeepingBuilder : public KeepingBuilder {
 public:
  // The builder owns the nodes handed to AddRawNode and must delete them itself.
  ~RawKeepingBuilder() override {
    for (CFileNode* n : raw) CFileNode::DeleteNode(n);
  }
  BOOL AddRawNode(CFileNode* node, CSearchedPartitionInfo*) override {
    raw.push_back(node);
    if ((node->GetProperties()->GetAttributes() & kAttrDirectory) == 0) sizes.insert(node->GetProperties()->GetSize());
    return 1;
  }
  std::vector<CFileNode*> raw;
  std::set<uint64_t> sizes;
};

TEST(ExfatCompleteViews, CarvedHitsArePlacedInFreeClustersOnly) {
  const ViewDisk& d = Disk4K();
  const exfat::ExfatGeometry g(d.volume);
  CDiskDevice device(d.made.disk.path);
  auto run = std::make_unique<DirectRun>();
  auto builder = std::make_unique<RawKeepingBuilder>();
  CRawResultStore store;
  CExFatCompleteSearch& search = *run->search;
  search.SetStorageDevice(&device);
  search.SetSectorsPerRead(8192);
  search.SetTreeBuilder(builder.get());
  search.SetRawResultStore(&store);
  const uint64_t total = device.GetTotalSectors();
  // The last chunk is clamped to the device end: 20000 sectors are read as 8192, 8192 and 3616.
  for (uint64_t s = 0; s < total; s += 8192) search.AnalyzeSectors(s, std::min<uint64_t>(8192, total - s));
  search.EndSearch();
  std::vector<CSearchedPartitionInfo*> chosen;
  for (const auto& p : search.GetFound()) {
    if (p->heapStart == kExfatDiskStart + g.heap) chosen.push_back(p.get());
  }
  ASSERT_EQ(chosen.size(), 1u);
  search.BuildTree(chosen);
  // Cluster 2 is the first of the heap, so with 8 sectors per cluster, cluster 5 begins 24 sectors
  // past the heap start.
  auto sectorOf = [&](uint32_t cluster) { return kExfatDiskStart + g.heap + uint64_t{cluster - 2} * g.spc; };
  const uint64_t live = sectorOf(SetOf(d, "/docs/readme.txt").firstCluster);
  const uint64_t deleted = sectorOf(SetOf(d, "/big.bin", false).firstCluster);
  // Cluster numbers run up to clusterCount + 1, so this one is three before the last, far from the
  // files at the front of the heap.
  const uint64_t free = sectorOf(g.clusterCount - 2);
  uint64_t size = 1111;
  for (uint64_t at : {live, deleted, free}) {
    auto* hit = new CRawFileInfo();
    hit->SetStart(at);
    // The sizes serve as labels: 1111 is the hit in the live file, 1112 the one in the deleted
    // file, 1113 the one in the unused cluster.
    hit->SetSize(size++);
    hit->SetTypeId(1);
    hit->SetAnalyserId(1);
    store.Add(hit);
  }
  // The carver keeps a hit whose first sector lies in a cluster the search's map holds free.
  const CPartitionClusterUse use = search.GetClusterUse(chosen[0]);
  ASSERT_NE(use.usedClusters, nullptr);
  std::set<uint64_t> placed;
  size = 1111;
  for (uint64_t at : {live, deleted, free}) {
    // The map is asked with a device sector, not a cluster number. The sizes are counted again in
    // the same order as above, so the two loops must stay in step.
    if (use.usedClusters->IsClusterUsed(at) == 0) placed.insert(size);
    ++size;
  }
  // Clusters of a deleted file count as free, so only the live file's hit is left out.
  EXPECT_EQ(placed, (std::set<uint64_t>{1112, 1113}));
}

TEST(ExfatCompleteViews, AFailedReadBringsNoStaleBytes) {
  const ViewDisk& d = Disk4K();
  const std::vector<uint8_t> boot(d.volume.begin(), d.volume.begin() + 512);
  std::vector<uint8_t> bytes(1024 * 512, 0);
  // A boot sector in the first chunk, at the same place in the third, whose read fails.
  std::copy(boot.begin(), boot.end(), bytes.begin() + 100 * 512);
  // With chunks of 128 sectors, the third one starts at 256, and 256 + 100 = 356.
  std::copy(boot.begin(), boot.end(), bytes.begin() + 356 * 512);
  CMemoryStorageDevice device(std::move(bytes), 512);
  // The boot sector really is on the device at 356, so the failed read alone must keep it out of
  // the candidates.
  device.SetFailingSectors({356});
  auto run = RunDirect(&device, 128, false);
  std::set<uint64_t> starts;
  for (const auto& p : run->search->GetStore().Candidates()) starts.insert(p->partitionStart);
  // One boot sector gives two possible starts: it may be the main one, at 100, or the backup,
  // which exFAT keeps 12 sectors into the volume, hence 88. Bytes accepted from the failed read
  // would add 344 and 356.
  EXPECT_EQ(starts, (std::set<uint64_t>{88, 100}));
}

}  // namespace
}  // namespace nvk::test::exfatc
