// The kit's ext2 and ext3 volumes with bytes flipped in memory, aimed at the superblock, the
// descriptor tables, the inode tables, directory blocks and indirect blocks: every quick search
// and the recovery of every file it lists end, with a code or a partial listing.
#include <gtest/gtest.h>

#include <chrono>

#include "fat_ext/ext2/Ext2FileSystem.h"
#include "fat_ext/ext2/Ext2Inode.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/ext2/Ext2TestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::ext2t {
namespace {

struct Region {
  uint64_t offset;
  uint64_t length;
};

// Where the metadata of the volume lies, read from the intact image.
std::vector<Region> MetadataRegions(const std::vector<uint8_t>& bytes) {
  CMemoryStorageDevice device(bytes, 512);
  const CExt2FileSystem fs(&device, 2);
  const CExt2SuperBlock& sb = fs.GetSuperBlock();
  const uint64_t bs = sb.GetBlockSize();
  std::vector<Region> out;
  out.push_back({1024, 1024});
  out.push_back({(uint64_t{sb.FirstDataBlock()} + 1) * bs, bs});
  for (uint64_t g = 0; g < sb.GetGroupCount(); ++g) {
    // The first inode-table blocks of each group hold the inodes in use.
    out.push_back({uint64_t{fs.GetInodeTableBlock(g)} * bs, std::min<uint64_t>(8 * bs, sb.GetInodeTableBlocks() * bs)});
  }
  // Directory blocks and indirect blocks of the first inodes.
  for (uint32_t n = 2; n < 40; ++n) {
    const CExt2Inode inode(&fs, n);
    if (inode.Mode() == 0) continue;
    for (uint32_t i = 0; i < 15; ++i) {
      const uint32_t b = inode.BlockPointer(i);
      if (b != 0 && fs.IsValidBlock(b) && (inode.IsDirectory() || i >= 12)) out.push_back({uint64_t{b} * bs, bs});
    }
  }
  return out;
}

}  // namespace

// The rounds of one volume run as several shards so that the suite runs them side by side; each
// shard draws every round's flips, so the cases are the same whatever the number of shards.
constexpr size_t kShards = 3;

struct FuzzShard {
  ExtKitCase volume;
  size_t shard;
};

void PrintTo(const FuzzShard& s, std::ostream* os) { *os << ExtKitCaseName(s.volume) << " shard " << s.shard; }

class Ext2Fuzz : public ::testing::TestWithParam<FuzzShard> {};

TEST_P(Ext2Fuzz, FlippedVolumesEndWithACodeOrAPartialListing) {
  const ExtKitCase c = GetParam().volume;
  const std::vector<uint8_t> intact = ReadWholeFile(ExtKitImage(c).path);
  const std::vector<Region> regions = MetadataRegions(intact);
  ByteFlipper flipper(c == ExtKitCase::Ext2 ? 21 : 22);
  const size_t rounds = FuzzCases(150);
  size_t listed = 0, refused = 0;
  for (size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> bytes = intact;
    const Region& r = regions[flipper.Below(regions.size())];
    std::span<uint8_t> span(bytes.data() + r.offset, r.length);
    if (round % 3 == 0) flipper.PlantEdgeValue(span);
    flipper.Flip(span, 1 + flipper.Below(8));
    if (round % kShards != GetParam().shard) continue;
    CMemoryStorageDevice device(bytes, 512);
    auto run = RunExt2Search(&device);
    EXPECT_TRUE(run->rc == 0 || run->rc == kExt2QuickNoVolume) << run->rc;
    if (run->rc == 0) {
      ++listed;
      // Recovery of everything listed ends too (the bytes may be anything).
      TempDir out;
      CRecoverJob job;
      if (!run->builder->roots.empty()) {
        CFileSystemNode* root = run->builder->roots.front();
        root->SetSelectState(kSelected);
        for (Recorded& rec : run->builder->records) {
          rec.node->SetSelectState(kSelected);
          if (rec.size < 2 * kMiB) root->AddChild(rec.node);
        }
        job.RecoverFolder(nullptr, &device, root, out.path().c_str(), nullptr, 0);
      }
    } else {
      ++refused;
    }
  }
  if (rounds > GetParam().shard) {
    EXPECT_GT(listed, 0u);
  }
}

std::vector<FuzzShard> Shards() {
  std::vector<FuzzShard> out;
  for (ExtKitCase c : AllExtKitCases())
    for (size_t s = 0; s < kShards; ++s) out.push_back({c, s});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Volumes, Ext2Fuzz, ::testing::ValuesIn(Shards()), [](const auto& info) {
  return std::string(ExtKitCaseName(info.param.volume)) + "_shard" + std::to_string(info.param.shard);
});

}  // namespace nvk::test::ext2t
