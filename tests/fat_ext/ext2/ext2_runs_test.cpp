// Run lists of Ext2/3 files against debugfs: indirect blocks split the runs, holes are runs at 0
// that the writer keeps as holes, and the recovered files keep their bytes and their holes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fat_ext/ext2/Ext2FileSystem.h"
#include "fat_ext/ext2/Ext2Inode.h"
#include "fat_ext/ext2/Ext2Nodes.h"
#include "model/scan/SearchInterfaces.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/ext2/Ext2TestSupport.h"
#include "tests/model/ScanFakes.h"

namespace nvk::test::ext2t {
namespace {

Content SparseContent() {
  Content c;
  c.File("/plain.bin", SeededBytes(80, 300000));
  c.File("/both ends.bin", SeededBytes(81, 3000) + Zeros(200000) + SeededBytes(82, 3000));
  c.File("/one hole.bin", SeededBytes(83, 100 * 1024) + Zeros(1024) + SeededBytes(84, 300000 - 101 * 1024));
  c.File("/hole after.bin", SeededBytes(85, 5000) + Zeros(100000));
  c.File("/all hole.bin", Zeros(300000));
  c.File("/hole first.bin", Zeros(3 * 1024) + SeededBytes(86, 7000));
  // One-block files, every other one deleted: a file written afterwards fills the gaps.
  for (int i = 0; i < 12; ++i) c.File("/gap" + std::to_string(i), SeededBytes(90 + static_cast<uint64_t>(i), 1024));
  for (int i = 1; i < 12; i += 2) c.Delete("/gap" + std::to_string(i));
  c.File("/fragmented.bin", SeededBytes(87, 20 * 1024)).Kind("/fragmented.bin", "fragmented");
  return c;
}

bool HasHoles(const ManifestEntry& e) {
  return e.path != "/plain.bin" && e.path != "/fragmented.bin" && e.path.rfind("/gap", 0) != 0;
}

}  // namespace

// The runs equal what debugfs stat lists (merged where blocks continue), holes as runs at 0
// with the sparse mark; every such file recovers byte-exact and sparse on the target.
TEST(Ext2Runs, RunsEqualDebugfsAndHolesRecoverSparse) {
  const KitImage image = MakeExt(ExtOptions{}, SparseContent());
  CDiskDevice device(image.path, 512);
  const CExt2FileSystem fs(&device, 2);
  for (const ManifestEntry* e : image.manifest.Live()) {
    if (e->directory) continue;
    SCOPED_TRACE(e->path);
    const CExt2Inode inode(&fs, static_cast<uint32_t>(e->record));
    std::unique_ptr<CExt2BuiltRunList> list(BuildExt2RunList(inode, nullptr));
    ASSERT_TRUE(list);
    std::vector<CDataRun> got;
    for (CDataRun* r = list->GetFirstRun(); r != nullptr; r = list->GetNextRun()) got.push_back(*r);
    EXPECT_EQ(RunsText(got), RunsText(DebugfsRuns(image, e->path, e->size, 1024)));
    const bool holes = HasHoles(*e);
    EXPECT_EQ(list->HasHole(), holes);
    if (e->Is("fragmented")) {
      EXPECT_GE(list->GetRunCount(), 3u);
    }
    CExt2FileProperties* props = MakeExt2FileProperties(inode);
    ASSERT_NE(props, nullptr);
    EXPECT_EQ((props->GetAttributes() & kAttrSparse) != 0, holes);
    props->Release();
  }
  // The Part's own test of "sparse" (size / 512 above i_blocks) misses a one-block hole: the
  // indirect blocks outweigh it.
  const CExt2Inode oneHole(&fs, static_cast<uint32_t>(image.manifest.Find("/one hole.bin")->record));
  EXPECT_FALSE(oneHole.IsSparse());

  auto run = RunExt2Search(&device);
  TempDir out;
  // The deleted gaps /fragmented.bin took hold its bytes: never written done as theirs.
  const auto got =
      run->builder->RecoverAll(&device, out.path(), {"gap3", "gap5", "gap7", "gap9", "gap11"});
  for (const ManifestEntry* e : image.manifest.Live()) {
    if (e->directory) continue;
    SCOPED_TRACE(e->path);
    auto it = got.find(e->path);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second, e->sha256);
    // Holes smaller than the target's own blocks cannot stay holes there.
    if (HasHoles(*e) && e->path != "/one hole.bin" && e->path != "/hole first.bin") {
      struct stat st {};
      for (const auto& top : std::filesystem::directory_iterator(out.path())) {
        ::stat((top.path().string() + e->path).c_str(), &st);
      }
      EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, e->size) << "not sparse on the target";
    }
  }
}

// Two blocks that continue each other make one run; a hole followed by the block whose number
// equals the hole's length stays two runs.
TEST(Ext2Runs, RunMerging) {
  CExt2BuiltRunList list;
  list.Add(500, 1);
  list.Add(501, 1);
  list.Add(0, 3);
  list.Add(3, 1);
  list.Add(503, 1);
  std::vector<CDataRun> got;
  for (CDataRun* r = list.GetFirstRun(); r != nullptr; r = list.GetNextRun()) got.push_back(*r);
  EXPECT_EQ(RunsText(got), "(500,2)(0,3)(3,1)(503,1)");
}

// Hostile pointers: a size of 2^63 with no blocks, and indirect blocks pointing at themselves,
// end quickly with a bounded list.
TEST(Ext2Runs, HostileInodesEndQuickly) {
  const KitImage image = ExtKitImage(ExtKitCase::Ext2);
  CDiskDevice device(image.path, 512);
  const CExt2FileSystem fs(&device, 2);
  uint8_t raw[128] = {};
  raw[1] = 0x80;
  Ext2Put32(raw + 4, 0);
  Ext2Put32(raw + 108, 0x80000000u);
  {
    const CExt2Inode huge(&fs, raw, 30);
    std::unique_ptr<CExt2BuiltRunList> list(BuildExt2RunList(huge, nullptr));
    ASSERT_TRUE(list);
    EXPECT_LE(list->GetRunCount(), 1u);
  }
  // Each indirect pointer names the same block, which is full of pointers to itself.
  std::vector<uint8_t> bytes = ReadWholeFile(image.path);
  const uint32_t self = 9000;
  for (uint32_t i = 0; i < 256; ++i) Ext2Put32(bytes.data() + uint64_t{self} * 1024 + 4 * i, self);
  CMemoryStorageDevice memory(bytes, 512);
  const CExt2FileSystem loop(&memory, 2);
  Ext2Put32(raw + 4, 0xFFFFFFF0u);
  Ext2Put32(raw + 108, 0x10);
  for (int i = 0; i < 15; ++i) Ext2Put32(raw + 40 + 4 * i, self);
  const CExt2Inode looping(&loop, raw, 30);
  std::unique_ptr<CExt2BuiltRunList> list(BuildExt2RunList(looping, nullptr));
  ASSERT_TRUE(list);
  EXPECT_LE(list->GetRunCount(), uint64_t{loop.GetSuperBlock().BlocksCount()} + 2);
}

namespace {

// The searcher of an accepted volume whose map marks sectors [usedFirst, usedEnd) used.
class OneStretchUsed : public NullSearcher {
 public:
  OneStretchUsed(uint64_t first, uint64_t end)
      : NullSearcher(kSearcherFAT), first_(first), end_(end) {}
  int UsesSectorsIn(CSearchedPartitionInfo*, uint64_t first, uint64_t end) override {
    return first < end_ && first_ < end ? 1 : 0;
  }

 private:
  uint64_t first_, end_;
};

// What one block of a file became: read from a block, read past a cut, or left without a place.
struct BlockFate {
  char kind;  // 'b' block, 'p' past-cut block, 'u' unknown place
  int64_t block;
  bool operator==(const BlockFate&) const = default;
};

std::vector<BlockFate> Fates(IDataRunList* list) {
  std::vector<BlockFate> out;
  for (CDataRun* r = list->GetFirstRun(); r != nullptr; r = list->GetNextRun()) {
    for (int64_t i = 0; i < r->length; ++i) {
      if (r->start == kRunUnknownPlace) {
        out.push_back({'u', 0});
      } else if (IsPastCutRun(r->start)) {
        out.push_back({'p', PastCutCluster(r->start) + i});
      } else {
        out.push_back({'b', r->start + i});
      }
    }
  }
  return out;
}

}  // namespace

// A volume cut where the next volume begins, or begun inside another volume: its file's blocks
// in that other volume are read (and counted missing, as past-cut runs) only where that volume
// leaves them free, and are a stretch without a place where it uses them or cannot be asked.
// Every other block stays where it was, and the file keeps its length.
TEST(Ext2Runs, BlocksInAnotherVolumeAreReadOnlyWhereItLeavesThemFree) {
  Content content;
  content.File("/long.bin", SeededBytes(120, 200 * 1024));
  const KitImage image = MakeExt(ExtOptions{}, content);
  CDiskDevice device(image.path, 512);
  const CExt2FileSystem fs(&device, 2);
  const CExt2Inode inode(&fs, static_cast<uint32_t>(image.manifest.Find("/long.bin")->record));
  std::unique_ptr<CExt2BuiltRunList> plain(BuildExt2RunList(inode, nullptr));
  ASSERT_TRUE(plain);
  const std::vector<BlockFate> whole = Fates(plain.get());
  ASSERT_EQ(whole.size(), 200u);
  // Cut (or the other volume's end) 40 blocks into the file; the other volume uses the sectors of
  // the file's 60th to 69th blocks (1 KiB blocks: 2 sectors each, counted from sector 0).
  const int64_t at = whole[40].block;
  const uint64_t usedFirst = static_cast<uint64_t>(whole[60].block) * 2;
  const uint64_t usedEnd = static_cast<uint64_t>(whole[69].block + 1) * 2;
  ASSERT_EQ(whole[69].block - whole[60].block, 9) << "the file is not contiguous there";

  CSearchedPartitionInfo other(512);
  other.bAccepted = 1;
  other.dwFileSystemType = kFsFAT16;
  other.u64AreaStart = 0;
  other.u64TotalSectors = fs.GetSuperBlock().BlocksCount() * 2;
  OneStretchUsed map(usedFirst, usedEnd);
  other.SetSearchController(&map);
  const uint64_t blocks = fs.GetSuperBlock().BlocksCount();
  CPastCutClusters pastCut(&other, 0, 2, static_cast<uint64_t>(at), blocks);
  CPastCutClusters front(&other, 0, 2, 0, static_cast<uint64_t>(at));

  struct Case {
    const char* what;
    CExt2Cut cut;
    bool pastIsOther;  // blocks from `at` on lie in the other volume, else those below it do
    bool asked;        // the other volume's map is asked
  };
  const std::vector<Case> cases = {
      {"cut, the next volume asked",
       {.blocks = static_cast<uint64_t>(at), .pastCut = &pastCut},
       true,
       true},
      {"cut, the next volume not known", {.blocks = static_cast<uint64_t>(at)}, true, false},
      {"begun inside a volume, asked",
       {.frontBlocks = static_cast<uint64_t>(at), .front = &front},
       false,
       true},
      {"begun inside a volume not known", {.frontBlocks = static_cast<uint64_t>(at)}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BlockFate> want;
    for (const BlockFate& f : whole) {
      const bool inOther = c.pastIsOther ? f.block >= at : f.block < at;
      const bool used = static_cast<uint64_t>(f.block) * 2 < usedEnd &&
                        usedFirst < static_cast<uint64_t>(f.block + 1) * 2;
      if (!inOther) {
        want.push_back(f);
      } else if (c.asked && !used) {
        want.push_back({'p', f.block});
      } else {
        want.push_back({'u', 0});
      }
    }
    std::unique_ptr<CExt2BuiltRunList> list(BuildExt2RunList(inode, nullptr, nullptr, &c.cut));
    ASSERT_TRUE(list);
    EXPECT_EQ(Fates(list.get()), want);
    EXPECT_EQ(list->PastCutBlocks(), c.pastIsOther ? 160u : 40u);
  }
}

}  // namespace nvk::test::ext2t
