// Hostile exFAT input: driver-made volumes damaged in memory (flipped bytes and planted edge
// values aimed at the boot sector, the FAT head, folder clusters and entry sets) and a crafted
// table. Every copy is scanned to its end and every listed file's runs are built. A program of its
// own: no single allocation may exceed one 32 MiB cluster buffer by much.
#include <gtest/gtest.h>

#include <memory>

#include "fat_ext/exfat/ExFatVolumeProbe.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/fixtures/OverlayDevice.h"

// The AddressSanitizer runtime reads these options at start-up. The 40 MiB limit leaves 8 MiB over
// the largest 32 MiB cluster buffer, and allocator_may_return_null=0 makes a larger request end
// the program instead of handing back null. Without the sanitizer nothing enforces the limit.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=40:allocator_may_return_null=0"; }

namespace nvk::test::exfat {
namespace {

// Takes every node, builds its runs and checks where they end.
class RunCheckingBuilder : public IDirecotryTreeBuilder {
 public:
  BOOL Init(const char*, IDirectoryTree*, IRecoveryFilter*, BOOL, IStorageDevice*, BOOL) override { return 1; }
  BOOL SetPartitionTree(CFileSystemNode*, CSearchedPartitionInfo*) override { return 1; }
  BOOL AddRootNode(CFileSystemNode* root) override {
    // The builder owns the nodes handed to AddRootNode and AddFoundEntry and gives them up at
    // once, keeping only counts, so a long listing from a damaged folder doesn't pile up in
    // memory.
    CFileNode::DeleteNode(root);
    ++roots;
    return 1;
  }
  BOOL AddEntry(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL AddFoundEntry(CFileNode* node, uint32_t, uint32_t*) override {
    ++nodes;
    // The caller owns the run list. It may be null, and the loop then checks nothing.
    std::unique_ptr<IDataRunList> runs(node->GetProperties()->GetDataRunList());
    for (CDataRun* run = runs ? runs->GetFirstRun() : nullptr; run != nullptr; run = runs->GetNextRun()) {
      ++runCount;
      // Clusters are 32-bit: no run may reach past the last cluster number, and a stretch of no
      // known place (a deleted file's clusters taken since) is never read.
      if (run->start == kRunUnknownPlace) {
        EXPECT_LE(run->length, int64_t{1} << 32);
        continue;
      }
      EXPECT_GE(run->start, 0);
      // The sum is the end just past the run, so equality is allowed: a run of length 1 at cluster
      // 0xFFFFFFFF ends at exactly 2^32.
      EXPECT_LE(run->start + run->length, int64_t{1} << 32);
    }
    CFileNode::DeleteNode(node);
    return 1;
  }
  BOOL AddRawNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL AddCandidate(CSearchedPartitionInfo*) override { return 0; }
  void GetSelectedPartitions(std::vector<CSearchedPartitionInfo*>*) override {}
  void FinishSearch() override {}
  void AddLostFiles(CSearchedPartitionInfo*) override {}
  void FinishBuild() override {}
  uint64_t GetFileCount() override { return nodes; }
  CFileNode* GetPartitionRoot(CSearchedPartitionInfo*) override { return nullptr; }
  uint32_t GetMode() override { return 0; }
  void SetMode(uint32_t) override {}
  void Destroy() override {}
  void SetSink(IProgress*) override {}
  IRecoveryFilter* GetFilter() override { return nullptr; }

  uint64_t roots = 0;
  uint64_t nodes = 0;
  uint64_t runCount = 0;
};

// Gives the same answer, 1, to every call, so no outcome here depends on progress or pause
// handling.
class GoOn : public IProgress {
 public:
  int OnProgress(const CScanProgress*) override { return 1; }
  int WaitIfPaused() override { return 1; }
  uint32_t GetState() override { return 1; }
};

struct ScanOutcome {
  uint32_t code = 0;
  uint64_t nodes = 0;
  ExFatQuickSearchStats stats;
};

// Each call uses a new search and a new builder, so counts and statistics never carry over from an
// earlier device. The probe's result is dropped, since here it only has to get through the same
// damage.
ScanOutcome Scan(IStorageDevice* device) {
  CExFatQuickSearch search;
  RunCheckingBuilder builder;
  GoOn progress;
  search.SetTreeBuilder(&builder);
  ScanOutcome out;
  out.code = search.Search(device, &progress);
  out.nodes = builder.nodes;
  out.stats = search.GetStats();
  // The probe walks the same structures.
  delete AnalyzeExFatVolume(device, 0);
  return out;
}

std::vector<uint8_t> Bytes(const std::string& path) { return fat::ReadImage(path); }

TEST(ExfatFuzz, DamagedDriverVolumesScanToTheirEnd) {
  for (const ExfatCase& k : {ExfatCase{"Cluster512", 512, 512, 0}, ExfatCase{"Sector4096Cluster4K", 4096, 4096, 0}}) {
    SCOPED_TRACE(k.name);
    const KitImage kit = ExfatCaseVolume(k);
    std::vector<uint8_t> image = Bytes(kit.path);
    const ExfatGeometry g(image);
    const std::vector<ImageSet> sets = WalkImageSets(image);
    // Sectors worth damaging: the boot sector, the FAT's head, the root and the sets' sectors.
    std::vector<int64_t> targets{0, static_cast<int64_t>(g.fatStart), static_cast<int64_t>(g.fatStart + 1),
                                 static_cast<int64_t>(g.ClusterByte(g.rootCluster) / g.ss)};
    // Only the sector where a set starts is added. Sets that share a sector add it once each, so
    // crowded folder sectors are drawn more often.
    for (const ImageSet& s : sets) targets.push_back(static_cast<int64_t>(s.offset / g.ss));
    // The image is moved away here, so the geometry, the sets and the targets must all be worked
    // out before this line.
    CMemoryStorageDevice memory(std::move(image), g.ss);
    // The undamaged volume must list plenty of files first, otherwise the damaged scans could pass
    // by finding nothing.
    ASSERT_GT(Scan(&memory).nodes, 50u);
    OverlayDevice device(&memory);
    // One flipper serves the whole loop, so the damage in case i depends on the seed and on every
    // draw before it. To replay a failing case, run the loop from 0; an added draw changes all
    // later cases.
    ByteFlipper flip(0xE7FA7 + k.sectorSize);
    const size_t cases = FuzzCases(600);
    for (size_t i = 0; i < cases; ++i) {
      device.Reset();
      // One to three draws, which may hit the same sector more than once, so damage can stack.
      const size_t touched = 1 + flip.Below(3);
      for (size_t t = 0; t < touched; ++t) {
        std::vector<uint8_t>& sector = device.Sector(targets[flip.Below(targets.size())]);
        switch (flip.Below(3)) {
          case 0:
            flip.Flip(sector, 1 + flip.Below(8));
            break;
          case 1:
            flip.FlipBits(sector, 1 + flip.Below(4));
            break;
          default:
            flip.PlantEdgeValue(sector);
            break;
        }
      }
      // The outcome is ignored because damage may rightly change it. What counts is that the scan
      // ends, stays within the allocation limit and passes the builder's run checks.
      Scan(&device);
      // Stops at the first bad case, so its number is reported without a flood of later failures.
      if (HasFailure()) {
        ADD_FAILURE() << "case " << i;
        return;
      }
    }
  }
}

// Writes the lowest byte first: 0x7FFFFFF0 becomes F0 FF FF 7F. The caller must leave four bytes
// from `at`, as nothing checks the range.
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(ExfatFuzz, CraftedTable) {
  const KitImage kit = ExfatCaseVolume({"Cluster4K", 4096, 512, 0});
  std::vector<uint8_t> image = Bytes(kit.path);
  const ExfatGeometry g(image);
  const std::vector<ImageSet> sets = WalkImageSets(image);
  auto setAt = [&](const std::string& path) -> const ImageSet& {
    for (const ImageSet& s : sets) {
      if (s.path == path) return s;
    }
    // A path missing from the fixture stops the test with its name instead of letting a row patch
    // the wrong bytes.
    throw KitError("no set " + path);
  };
  CMemoryStorageDevice memory(image, 512);
  const uint64_t deviceBytes = image.size();
  struct Row {
    const char* what;
    std::function<void(OverlayDevice&)> craft;
    uint32_t code;
    bool listsSomething;
  };
  // The sector comes from byteOffset alone, so the patch must not cross a sector's end. Passing
  // the offset of the entry itself, not of its set, keeps this true even when the set spans two
  // sectors.
  auto patchEntry = [&](OverlayDevice& o, uint64_t byteOffset, size_t within, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t>& sector = o.Sector(static_cast<int64_t>(byteOffset / 512));
    std::memcpy(sector.data() + byteOffset % 512 + within, bytes.data(), bytes.size());
  };
  // The first three rows damage one entry set and expect the scan to succeed; listsSomething asks
  // only for some node, not for the damaged file. The last three damage the boot sector, so the
  // root can't be read and nothing is listed.
  const Row rows[] = {
      {"SecondaryCount 18 near the end of the cluster",
       [&](OverlayDevice& o) { patchEntry(o, setAt("/names/Ελληνικά").offset, 1, {18}); }, 0, true},
      {"NameLength 255 with one name entry",
       [&](OverlayDevice& o) { patchEntry(o, setAt("/names/Ελληνικά").offset + 32, 3, {255}); }, 0, true},
      {"FirstCluster 0xFFFFFFF5 and a DataLength just below the device size",
       [&](OverlayDevice& o) {
         const ImageSet& s = setAt("/big.bin");
         std::vector<uint8_t> stream(s.bytes.begin() + 32, s.bytes.begin() + 64);
         stream[1] = 1;  // chained
         PutLe32(stream, 20, 0xFFFFFFF5u);
         // Valid length and data length are set alike and below the device size, so neither a
         // mismatch between them nor a plain size check settles the case.
         PutLe64(stream, 8, deviceBytes - 1);
         PutLe64(stream, 24, deviceBytes - 1);
         patchEntry(o, s.offset + 32, 0, stream);
       },
       0, true},
      {"32 MiB clusters on a small image",
       [&](OverlayDevice& o) {
         std::vector<uint8_t>& boot = o.Sector(0);
         // Byte 109 is the shift from sectors to clusters: 512 << 16 is 32 MiB. The cluster count
         // at byte 92 then drops to 1.
         boot[109] = 16;
         PutLe32(boot, 92, 1);
       },
       kExFatQuickRootUnreadable, false},
      {"FAT and heap far past the device",
       [&](OverlayDevice& o) {
         std::vector<uint8_t>& boot = o.Sector(0);
         // The volume claims 2^40 sectors, so the FAT length and heap offset below fit inside it
         // and are wrong only against the real device.
         PutLe64(boot, 72, uint64_t{1} << 40);
         PutLe32(boot, 84, 0x7FFFFFF0u);
         PutLe32(boot, 88, 0xFFFFFF00u);
       },
       kExFatQuickRootUnreadable, false},
      {"root cluster past the device",
       [&](OverlayDevice& o) { PutLe32(o.Sector(0), 96, g.clusterCount + 1000); }, kExFatQuickRootUnreadable, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OverlayDevice device(&memory);
    row.craft(device);
    const ScanOutcome out = Scan(&device);
    EXPECT_EQ(out.code, row.code);
    EXPECT_EQ(out.nodes > 0, row.listsSomething);
  }

  // A device of 8192-byte sectors: refused, by the scan and the probe, whatever it holds.
  std::vector<uint8_t> big(image.begin(), image.begin() + 8 * kMiB);
  CMemoryStorageDevice wide(big, 8192);
  EXPECT_EQ(Scan(&wide).code, kExFatQuickNoBootSector);
  EXPECT_EQ(AnalyzeExFatVolume(&wide, 0), nullptr);
}

// Serves a base device whose root goes on into a chain of `length` clusters that loops back to
// the root; every cluster of it holds recognised entries, so the walk must stop by itself.
class LoopingRootDevice : public IStorageDevice {
 public:
  // The base is not owned and must outlive this device. The root must lie outside the chain's
  // clusters, first to first + length - 1.
  LoopingRootDevice(IStorageDevice* base, const ExfatGeometry& g, uint32_t first, uint32_t length)
      : base(base), g(g), first(first), length(length) {}
  BOOL ReadSectors(void* buffer, int64_t start, int64_t count) override {
    if (!base->ReadSectors(buffer, start, count)) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < count; ++i) {
      const uint64_t s = static_cast<uint64_t>(start + i);
      uint8_t* sector = out + i * g.ss;
      if (s >= g.fatStart && s < g.fatStart + g.fatLength) {
        for (uint32_t k = 0; k < g.ss / 4; ++k) {
          // The cluster whose FAT entry this is. With 512-byte sectors, 128 entries each, entry
          // 104 of the FAT's eighth sector is 7 * 128 + 104 = 1000.
          const uint64_t c = (s - g.fatStart) * (g.ss / 4) + k;
          uint32_t v = 0;
          if (c == g.rootCluster) v = first;
          else if (c >= first && c + 1 < uint64_t{first} + length) v = static_cast<uint32_t>(c + 1);
          else if (c + 1 == uint64_t{first} + length) v = g.rootCluster;
          else continue;
          std::memcpy(sector + 4 * k, &v, 4);
        }
      } else if (s >= g.heap) {
        // The heap begins with cluster 2. At 8 sectors per cluster, cluster 1000 starts 998 * 8 =
        // 7984 sectors into the heap.
        const uint64_t c = (s - g.heap) / g.spc + 2;
        if (c >= first && c < uint64_t{first} + length) {
          std::memset(sector, 0, g.ss);
          for (uint32_t e = 0; e < g.ss; e += 32) sector[e] = 0x81;  // accepted, without effect
        } else if (c == g.rootCluster) {
          for (uint32_t e = 0; e < g.ss; e += 32) {
            // A zero type byte marks the end of a folder, so only those slots are filled; the
            // root's real entries stay as they are.
            if (sector[e] == 0) sector[e] = 0x81;  // the root goes on into the chain
          }
        }
      }
    }
    return 1;
  }
  uint64_t GetTotalSectors() override { return base->GetTotalSectors(); }
  uint32_t GetSectorSize() override { return base->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

 private:
  IStorageDevice* base;
  ExfatGeometry g;
  uint32_t first;
  uint32_t length;
};

TEST(ExfatFuzz, FolderChainOfAHundredThousandClustersThatLoops) {
  ExfatOptions o;
  o.sizeBytes = 512 * kMiB;
  o.extraArgs = {"-c", "4096"};
  const KitImage kit = MakeExfat(o);
  CDiskDevice disk(kit.path, 512);
  ASSERT_TRUE(disk.IsOpen());
  const std::string boot = ReadFileBytes(kit.path, 0, 512);
  const ExfatGeometry g(std::vector<uint8_t>(boot.begin(), boot.end()));
  // 512 MiB in 4096-byte clusters gives at most 131072, and the chain's last cluster, 100999, must
  // lie inside the heap.
  ASSERT_GT(g.clusterCount, 110000u);
  LoopingRootDevice device(&disk, g, 1000, 100000);
  const ScanOutcome out = Scan(&device);
  EXPECT_EQ(out.code, 0u);
  EXPECT_EQ(out.stats.clustersRead, 100001u) << "the root and its chain, each once";
}

}  // namespace
}  // namespace nvk::test::exfat
