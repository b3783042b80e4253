// The FAT reader on a device that computes its FAT on demand, run lists from chains and extents,
// and the runs of every file the driver wrote.
#include <gtest/gtest.h>

#include <memory>

#include "fat_ext/exfat/ExFatPartition.h"
#include "fat_ext/exfat/ExFatFileProperties.h"
#include "model/nodes/FileNode.h"
#include "storage/DiskDevice.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"

namespace nvk::test::exfat {
namespace {

// A device whose FAT (at fatStart, fatSectors long) is computed from the cluster numbers: entry c
// holds Entry(c) unless overridden; every other sector is zeros. It counts its reads.
class ProceduralFatDevice : public IStorageDevice {
 public:
  // The sizes are in sectors, except sectorSize, which is in bytes. The FAT range isn't checked
  // against total, so a test must leave room for it.
  ProceduralFatDevice(uint64_t total, uint32_t sectorSize, uint64_t fatStart, uint64_t fatSectors)
      : total(total), size(sectorSize), fatStart(fatStart), fatSectors(fatSectors) {}

  // The product is cut to 32 bits. The multiplier is odd, so two clusters below 2^32 can't share a
  // value, and an entry read from the wrong place shows up as a mismatch. Entry 0 is 7, while
  // entry 2^30 is 2^30 + 7.
  static uint32_t Entry(uint64_t c) { return static_cast<uint32_t>(c * 2654435761u + 7); }

  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    ++reads;
    lastCount = count;
    // Returns 0 for a range that starts below zero or runs past the device; one ending exactly at
    // total is still served. The counters above have already moved by then, so refused reads count
    // too.
    if (first < 0 || count < 0 || static_cast<uint64_t>(first + count) > total) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, static_cast<size_t>(count) * size);
    for (int64_t i = 0; i < count; ++i) {
      const uint64_t s = static_cast<uint64_t>(first + i);
      if (s < fatStart || s >= fatStart + fatSectors) continue;
      // Index of the first 4-byte entry in this sector. With 512-byte sectors and the FAT at 100,
      // sector 101 starts at 1 * 512 / 4 = 128.
      const uint64_t firstEntry = (s - fatStart) * size / 4;
      for (uint32_t k = 0; k < size / 4; ++k) {
        const uint64_t c = firstEntry + k;
        auto it = overrides.find(c);
        const uint32_t v = it != overrides.end() ? it->second : Entry(c);
        std::memcpy(out + i * size + 4 * k, &v, 4);
      }
    }
    return 1;
  }
  uint64_t GetTotalSectors() override { return total; }
  uint32_t GetSectorSize() override { return size; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

  uint64_t total;
  uint32_t size;
  uint64_t fatStart;
  uint64_t fatSectors;
  // Counts calls, not sectors, so a test can tell an entry served from memory from one that went
  // back to the device.
  uint64_t reads = 0;
  int64_t lastCount = 0;
  // Cluster number to FAT entry. It is consulted at read time, so a change doesn't reach a block
  // the reader already holds.
  std::map<uint64_t, uint32_t> overrides;
};

TEST(ExfatFatReader, SmallFatIsReadOnceAndBoundsItsEntries) {
  ProceduralFatDevice device(1000, 512, 100, 3);
  CExFatFatReader fat;
  fat.Init(&device, 100, 3, 300);
  ASSERT_TRUE(fat.IsLoaded());
  EXPECT_EQ(device.reads, 1u);
  EXPECT_EQ(device.lastCount, 3);
  // Three 512-byte sectors hold 3 * 128 = 384 entries, so 383 is the last. It is served although
  // Init was given 300 as its last argument: the bound is the FAT's length.
  for (uint32_t c : {0u, 1u, 2u, 200u, 383u}) EXPECT_EQ(fat.GetEntry(c), ProceduralFatDevice::Entry(c)) << c;
  EXPECT_EQ(device.reads, 1u) << "served from the first block";
  // Past the FAT's length: end of chain, never the heap behind the FAT.
  EXPECT_EQ(fat.GetEntry(384), kExFatEndOfChain);
  EXPECT_EQ(fat.GetEntry(0xFFFFFFFF), kExFatEndOfChain);
  EXPECT_EQ(device.reads, 1u);
  fat.Clear();
  EXPECT_FALSE(fat.IsLoaded());
  EXPECT_EQ(fat.GetEntry(2), kExFatEndOfChain);
}

TEST(ExfatFatReader, RefusesWhatItCannotRead) {
  ProceduralFatDevice device(1000, 512, 100, 3);
  struct Row {
    const char* what;
    IStorageDevice* dev;
    uint64_t start;
    uint32_t sectors;
  };
  // The device has 1000 sectors. A FAT at 997 with 3 sectors ends at 1000 and is refused, while
  // the one at 996 further down ends at 999 and loads. The last start turns negative once it is
  // taken as a signed sector number.
  for (const Row& r : {Row{"no device", nullptr, 100, 3}, Row{"empty FAT", &device, 100, 0},
                       Row{"ends at the last sector", &device, 997, 3}, Row{"past the end", &device, 999, 3},
                       Row{"negative start", &device, 0x8000000000000000ull, 3}}) {
    CExFatFatReader fat;
    fat.Init(r.dev, r.start, r.sectors, 10);
    EXPECT_FALSE(fat.IsLoaded()) << r.what;
    EXPECT_EQ(fat.GetEntry(5), kExFatEndOfChain) << r.what;
  }
  CExFatFatReader fat;
  fat.Init(&device, 996, 3, 10);
  EXPECT_TRUE(fat.IsLoaded()) << "ends before the last sector";
}

TEST(ExfatFatReader, NineBlocksHeldTheLowestEvicted) {
  const uint64_t fatSectors = 11 * 2048;  // 11 MiB of FAT
  ProceduralFatDevice device(fatSectors + 5000, 512, 2048, fatSectors);
  CExFatFatReader fat;
  fat.Init(&device, 2048, static_cast<uint32_t>(fatSectors), 0);
  for (uint32_t mb = 0; mb < 10; ++mb) {
    // One block is 2048 sectors of 512 bytes, or 262144 entries, so each turn lands in a new
    // block. The tenth turn needs a block more than the nine held and pushes out the one at the
    // FAT's first sector.
    const uint32_t c = mb * 262144 + 17;
    EXPECT_EQ(fat.GetEntry(c), ProceduralFatDevice::Entry(c)) << mb;
  }
  EXPECT_EQ(fat.BlocksHeld(), 9u);
  EXPECT_FALSE(fat.HoldsBlockAt(2048)) << "the first megabyte went first";
  EXPECT_TRUE(fat.HoldsBlockAt(2048 + 2048));
  EXPECT_EQ(fat.BlockReads(), 10u);
  const uint64_t before = device.reads;
  // Cluster 9 * 262144 + 3 lies in the block loaded last, so the device's read count must not
  // move.
  EXPECT_EQ(fat.GetEntry(262144 * 9 + 3), ProceduralFatDevice::Entry(262144 * 9 + 3));
  EXPECT_EQ(device.reads, before);
}

TEST(ExfatFatReader, EntriesAboveTwoToThe30) {
  // A FAT of 2^30 + 2^20 entries on 4096-byte sectors; a 32-bit byte offset would wrap to the
  // FAT's start for these clusters.
  const uint64_t entries = (uint64_t{1} << 30) + (uint64_t{1} << 20);
  // (2^30 + 2^20) * 4 / 4096 gives 1049600 sectors. The byte offset of entry 2^30 is 2^32, which
  // is 0 in 32 bits and would return entry 0.
  const uint64_t fatSectors = entries * 4 / 4096;
  ProceduralFatDevice device(fatSectors + 100000, 4096, 64, fatSectors);
  CExFatFatReader fat;
  fat.Init(&device, 64, static_cast<uint32_t>(fatSectors), 0);
  ASSERT_TRUE(fat.IsLoaded());
  for (uint64_t c : {uint64_t{5}, (uint64_t{1} << 30), (uint64_t{1} << 30) + 5, entries - 1, uint64_t{3} << 28}) {
    EXPECT_EQ(fat.GetEntry(static_cast<uint32_t>(c)), ProceduralFatDevice::Entry(c)) << c;
  }
  EXPECT_EQ(fat.GetEntry(static_cast<uint32_t>(entries)), kExFatEndOfChain);
  EXPECT_EQ(fat.GetEntry(0xFFFFFFF5u), kExFatEndOfChain);
}

// A partition over the procedural device with chosen FAT entries.
struct ChainFixture {
  // Declared before partition, so it is destroyed after it; the partition's FAT reader is handed
  // this device's address in Load.
  ProceduralFatDevice device{200000, 512, 100, 1000};
  CExFatPartition partition;
  ChainFixture() {
    partition.bytesPerSector = 512;
    partition.sectorsPerCluster = 8;
    partition.bytesPerCluster = 4096;
    partition.heapStart = 2048;
    partition.clusterLimit = 1000 * 512 / 4;
  }
  // Kept apart from the constructor because Init already reads from the device: overrides have to
  // be set before this call.
  void Load() { partition.fat.Init(&device, 100, 1000, partition.clusterLimit); }
  // Flattens the run list to (start, length) pairs in clusters. Starts count from the heap, whose
  // first cluster is number 2, so cluster 10 appears as 8. The caller owns what BuildRunList
  // returns.
  std::vector<std::pair<int64_t, int64_t>> Runs(const ExFatFileRecord& r) {
    std::unique_ptr<CExFatDataRunList> list(partition.BuildRunList(r));
    std::vector<std::pair<int64_t, int64_t>> out;
    for (CDataRun* run = list->GetFirstRun(); run != nullptr; run = list->GetNextRun()) out.emplace_back(run->start, run->length);
    return out;
  }
};

ExFatFileRecord FileRecord(uint32_t first, uint64_t length, bool noFatChain, bool inUse = true) {
  ExFatFileRecord r;
  r.firstCluster = first;
  r.dataLength = length;
  r.noFatChain = noFatChain ? 1 : 0;
  r.inUse = inUse ? 1 : 0;
  r.name = "f";
  return r;
}

TEST(ExfatRunList, ExtentsChainsLoopsAndEnds) {
  using Runs = std::vector<std::pair<int64_t, int64_t>>;
  ChainFixture f;
  auto& o = f.device.overrides;
  // 10 -> 11 -> 12 -> 40 -> end; 50 -> 51 -> 50 (a loop); 60 -> beyond the limit.
  o[10] = 11;
  o[11] = 12;
  o[12] = 40;
  o[40] = 0xFFFFFFFF;
  o[50] = 51;
  o[51] = 50;
  o[60] = 0x7FFFFFFF;
  f.Load();
  // 40961 bytes need 11 clusters of 4096, since the odd byte takes one of its own; cluster 20 is
  // heap position 18.
  EXPECT_EQ(f.Runs(FileRecord(20, 10 * 4096 + 1, true)), (Runs{{18, 11}})) << "NoFatChain";
  EXPECT_EQ(f.Runs(FileRecord(10, 4 * 4096, false)), (Runs{{8, 3}, {38, 1}})) << "three then a jump";
  EXPECT_EQ(f.Runs(FileRecord(10, 2 * 4096, false)), (Runs{{8, 2}})) << "stops when the length is covered";
  EXPECT_EQ(f.Runs(FileRecord(10, 100 * 4096, false)), (Runs{{8, 3}, {38, 1}})) << "ends at the end mark";
  // 2^30 bytes would ask for 262144 clusters, but 50 and 51 are each taken once and the walk ends
  // when 50 comes round again.
  EXPECT_EQ(f.Runs(FileRecord(50, uint64_t{1} << 30, false)), (Runs{{48, 2}})) << "a loop stops at the repeat";
  // Cluster 60 itself is valid and stays in the list; its successor lies above the limit of 128000
  // and ends the chain.
  EXPECT_EQ(f.Runs(FileRecord(60, 3 * 4096, false)), (Runs{{58, 1}})) << "next at or above the limit";
  EXPECT_EQ(f.Runs(FileRecord(10, 4 * 4096, false, false)), (Runs{{8, 3}, {38, 1}})) << "deleted still gets runs";
  // Nothing to lay out: a first cluster below 2, one above the limit, a zero length, and lastly a
  // directory record all give an empty list.
  EXPECT_TRUE(f.Runs(FileRecord(1, 4096, false)).empty());
  EXPECT_TRUE(f.Runs(FileRecord(0xFFFFFFF6, 4096, true)).empty());
  EXPECT_TRUE(f.Runs(FileRecord(10, 0, false)).empty());
  ExFatFileRecord dir = FileRecord(10, 4096, false);
  dir.attributes = kExFatAttrDirectory;
  EXPECT_TRUE(f.Runs(dir).empty());

  EXPECT_EQ(f.partition.NextCluster(40, false), kExFatEndOfChain);
  EXPECT_EQ(f.partition.NextCluster(60, false), kExFatEndOfChain);
  EXPECT_EQ(f.partition.NextCluster(10, true), 11u);
  EXPECT_EQ(f.partition.ClusterToSector(2), 2048u);
  // Cluster 3 is one cluster past the heap start: 2048 + (3 - 2) * 8 = 2056.
  EXPECT_EQ(f.partition.ClusterToSector(3), 2056u);
}

TEST(ExfatRunList, WithoutAFatChainsHoldTheirFirstCluster) {
  using Runs = std::vector<std::pair<int64_t, int64_t>>;
  ChainFixture f;  // never loaded
  EXPECT_EQ(f.Runs(FileRecord(10, 4 * 4096, false)), (Runs{{8, 1}}));
  EXPECT_EQ(f.partition.NextCluster(10, true), 10u) << "kept when no FAT";
  EXPECT_EQ(f.partition.NextCluster(10, false), kExFatEndOfChain);
  // Marking: only live files, only when the chain can be trusted.
  f.partition.rootCluster = 4;
  f.partition.PrepareClusterBitmap();
  // The list is dropped at once; what matters is the mark BuildRunList leaves in the used-cluster
  // bitmap, indexed from the heap start like the runs.
  delete f.partition.BuildRunList(FileRecord(10, 4 * 4096, false));
  EXPECT_FALSE(f.partition.UsedClusters()[8]) << "a chain not followed marks nothing";
  delete f.partition.BuildRunList(FileRecord(20, 3 * 4096, true));
  // Clusters 20 to 22 are positions 18 to 20; the first and last are checked.
  EXPECT_TRUE(f.partition.UsedClusters()[18] && f.partition.UsedClusters()[20]);
  delete f.partition.BuildRunList(FileRecord(30, 3 * 4096, true, false));
  EXPECT_FALSE(f.partition.UsedClusters()[28]) << "deleted files mark nothing";
}

TEST(ExfatRunList, MakeFileNodeCarriesTheRecord) {
  ChainFixture f;
  f.Load();
  ExFatFileRecord r = FileRecord(20, 5000, true, false);
  r.name = "Grüße.txt";
  r.attributes = 0x20;
  // Packed DOS time: 1980 + 41 years, month 3, day 4, 05:06, and 4 units of two seconds, so 8
  // seconds. The Unix value expected below is that moment taken as UTC.
  r.modifiedTime = (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u;
  r.location = 777;
  CFileNode* node = f.partition.MakeFileNode(r);
  ASSERT_NE(node, nullptr);
  auto* p = static_cast<CExFatFileProperties*>(node->GetProperties());
  EXPECT_STREQ(p->GetName(), "Grüße.txt");
  EXPECT_EQ(p->GetSize(), 5000u);
  EXPECT_EQ(p->GetFirstCluster(), 20u);
  EXPECT_TRUE(p->IsDeleted());
  EXPECT_EQ(node->GetUserValue(), 777);
  FILETIME t = 0;
  p->GetWriteTime(&t);
  EXPECT_EQ(fat::UnixOf(t), 1614834368);
  std::unique_ptr<IDataRunList> runs(p->GetDataRunList());
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->GetFirstRun()->start, 18);
  // 5000 bytes round up to two 4096-byte clusters.
  EXPECT_EQ(runs->GetFirstRun()->length, 2);
  // Frees the node; p points to its properties and must not be used after this.
  CFileNode::DeleteNode(node);
}

// Every file the driver wrote, live or deleted, through the runs the partition builds: live
// files and deleted NoFatChain files read back whole; live runs are the driver's clusters.
TEST(ExfatRunList, EveryKitFileReadsBackThroughItsRuns) {
  for (const ExfatCase& k : ExfatVolumeCases()) {
    SCOPED_TRACE(k.name);
    const KitImage kit = ExfatCaseVolume(k);
    const std::vector<uint8_t> image = fat::ReadImage(kit.path);
    const ExfatGeometry g(image);
    CDiskDevice device(kit.path, k.sectorSize);
    ASSERT_TRUE(device.IsOpen());
    CExFatPartition partition;
    partition.bytesPerSector = g.ss;
    partition.sectorsPerCluster = g.spc;
    partition.bytesPerCluster = g.ClusterBytes();
    partition.heapStart = g.heap;
    // Cluster numbers start at 2, so the first number out of range is the count plus 2.
    partition.clusterLimit = g.clusterCount + 2;
    partition.fat.Init(&device, g.fatStart, g.fatLength, g.clusterCount);
    size_t chained = 0;
    for (const ImageSet& set : WalkImageSets(image)) {
      if (set.directory || set.dataLength == 0) continue;
      SCOPED_TRACE(set.path);
      const ManifestEntry* entry = kit.manifest.Find(set.path);
      ASSERT_NE(entry, nullptr);
      std::unique_ptr<CExFatDataRunList> runs(
          partition.BuildRunList(FileRecord(set.firstCluster, set.dataLength, set.noFatChain, set.inUse)));
      std::vector<uint32_t> clusters;
      std::string data;
      for (CDataRun* run = runs->GetFirstRun(); run != nullptr; run = runs->GetNextRun()) {
        for (int64_t i = 0; i < run->length; ++i) {
          // Adding 2 turns a heap position back into a cluster number, for comparison with the
          // clusters taken straight from the image.
          clusters.push_back(static_cast<uint32_t>(run->start + i + 2));
          const uint64_t at = g.ClusterByte(static_cast<uint64_t>(run->start + i + 2));
          data.append(reinterpret_cast<const char*>(image.data() + at), g.ClusterBytes());
        }
      }
      if (!set.noFatChain) ++chained;
      if (set.inUse) {
        EXPECT_EQ(clusters, ImageClusters(image, g, set.firstCluster, set.dataLength, set.noFatChain));
      }
      if (set.inUse || set.noFatChain) {
        // Must come before the resize: resizing data that is too short would pad it with zeros,
        // whereas here it should just cut the slack of the last cluster.
        ASSERT_GE(data.size(), set.dataLength);
        data.resize(set.dataLength);
        EXPECT_EQ(Sha256Hex(data), entry->sha256);
      } else {
        // A deleted chained file has no successors left in the FAT, so its runs hold the first
        // cluster alone and its contents aren't compared.
        EXPECT_EQ(clusters, std::vector<uint32_t>{set.firstCluster}) << "the driver freed the chain";
      }
    }
    // Requires at least two chained files per volume, so the chain-following checks can't pass for
    // lack of cases.
    EXPECT_GE(chained, 2u);
  }
}

}  // namespace
}  // namespace nvk::test::exfat
