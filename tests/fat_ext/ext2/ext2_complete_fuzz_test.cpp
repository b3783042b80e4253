// Hostile disks through the Ext2/3 complete searcher: byte-flipped superblock copies, descriptor
// sectors, inode tables and root folders, a disk where every sector is the same valid superblock,
// and a disk of many tiny fake file systems. Every run ends, with starts on the device and bounded
// lists.
#include <gtest/gtest.h>

#include <span>
#include <utility>
#include <vector>

#include "fat_ext/ext2/Ext2CompleteSearch.h"
#include "fat_ext/ext2/Ext2SearchedPartitionInfo.h"
#include "model/scan/RawResultStore.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/ext2/Ext2CompleteTestSupport.h"
#include "tests/fat_ext/ext2/Ext2TestSupport.h"
#include "tests/fixtures/ByteFlipper.h"

namespace nvk::test::ext2t {
namespace {

constexpr uint64_t kFuzzAt = 2048;

// Runs a whole search over the device, builds every candidate again into itself and places an
// empty carved store; the candidates' starts must lie on the device.
size_t SearchWholly(IStorageDevice* device, uint64_t chunk) {
  CExt2SearchController c;
  RecordingBuilder b;
  CRawResultStore store;
  c.SetTreeBuilder(&b);
  c.SetStorageDevice(device);
  c.SetRawResultStore(&store);
  c.BeginSearch();
  const uint64_t total = device->GetTotalSectors();
  for (uint64_t at = 0; at < total; at += chunk) c.AnalyzeSectors(at, std::min(chunk, total - at));
  c.EndSearch();
  std::vector<CSearchedPartitionInfo*> all;
  c.GetSearchedPartitions(&all);
  for (CExt2SearchedPartitionInfo* p : c.GetCandidates()) {
    EXPECT_LT(p->GetStart(), total);
    EXPECT_LE(p->GetStart() + 2, p->GetFoundSector());
    EXPECT_LT(p->GetFoundSector(), total);
    // The used runs its bitmaps give, over its claim and to the device's end: known or not, and
    // when known, ascending runs inside the range that its answer for the whole range agrees with.
    const uint64_t claimEnd = p->u64AreaStart + p->u64TotalSectors;
    for (const auto& [first, end] : {std::pair<uint64_t, uint64_t>{p->u64AreaStart, claimEnd},
                                     std::pair<uint64_t, uint64_t>{0, UINT64_MAX}}) {
      std::vector<std::pair<uint64_t, uint64_t>> runs;
      const int known = c.UsedRunsIn(p, first, end, 1024, &runs);
      EXPECT_TRUE(known == 1 || known == -1);
      if (known != 1) {
        EXPECT_TRUE(runs.empty());
        continue;
      }
      for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_LT(runs[i].first, runs[i].second);
        EXPECT_GE(runs[i].first, first);
        EXPECT_LE(runs[i].second, end);
        if (i > 0) {
          EXPECT_LT(runs[i - 1].second, runs[i].first);
        }
      }
      EXPECT_EQ(c.UsesSectorsIn(p, first, end), runs.empty() ? 0 : 1);
    }
    // The folders its root leads to: ascending, on the device, no more than asked.
    const std::vector<uint64_t> folders = c.FoldersSeenIn(p, 0, UINT64_MAX, 64);
    EXPECT_LE(folders.size(), 64u);
    for (size_t i = 0; i < folders.size(); ++i) {
      EXPECT_LT(folders[i], total);
      if (i > 0) {
        EXPECT_LT(folders[i - 1], folders[i]);
      }
    }
  }
  c.BuildTree(all);
  for (CSearchedPartitionInfo* p : all) (void)c.GetClusterUse(p);
  EXPECT_LE(all.size(), kExt2CandidateLimit);
  return all.size();
}

TEST(Ext2CompleteFuzz, FlippedSuperBlocksTablesAndInodeTablesEndCleanly) {
  ExtOptions o;
  o.version = 2;
  o.sizeBytes = 8 * kMiB;
  o.blockSize = 1024;
  const KitImage volume = MakeExt(o, StandardExtContent());
  const std::vector<uint8_t> vol = ReadWholeFile(volume.path);
  std::vector<uint8_t> image(12 * kMiB, 0);
  std::copy(vol.begin(), vol.end(), image.begin() + kFuzzAt * 512);
  // Group 0's inode table, from its descriptor.
  const uint64_t inodeTable = Ext2Le32(vol.data() + 2048 + 8);
  const uint64_t group1 = 8193 * 1024;
  // The root folder's first block, from inode 2's first block pointer.
  const uint64_t inodeBytes = Ext2Le16(vol.data() + 1024 + 88);
  const uint64_t root = Ext2Le32(vol.data() + inodeTable * 1024 + inodeBytes + 40);
  ASSERT_GT(root, inodeTable);
  struct Region {
    uint64_t at;
    size_t bytes;
  };
  const Region regions[] = {{kFuzzAt * 512 + 1024, 1024},
                            {kFuzzAt * 512 + 2048, 512},
                            {kFuzzAt * 512 + inodeTable * 1024, 16 * 1024},
                            {kFuzzAt * 512 + group1, 2048},
                            {kFuzzAt * 512 + root * 1024, 1024}};
  ByteFlipper flipper(2207);
  const size_t rounds = FuzzCases(24);
  for (size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> bytes = image;
    for (const Region& r : regions) {
      std::span<uint8_t> part(bytes.data() + r.at, r.bytes);
      if (flipper.Below(3) == 0) flipper.PlantEdgeValue(part);
      flipper.Flip(part, 1 + flipper.Below(12));
    }
    CMemoryStorageDevice device(std::move(bytes), 512);
    SearchWholly(&device, round % 2 == 0 ? 8192 : 1 + flipper.Below(40));
    if (round % 6 == 0) {
      // The whole complete scan, trees and lost files included.
      ext2c::Ext2Scan scan(&device);
      EXPECT_EQ(scan.rc, 0u);
      for (const ext2c::Ext2Row& r : scan.rows) EXPECT_LE(r.start + 2, r.found);
    }
  }
}

TEST(Ext2CompleteFuzz, ADiskOfOneSuperBlockEverywhereListsNothing) {
  ExtOptions o;
  o.version = 2;
  o.sizeBytes = 8 * kMiB;
  const KitImage volume = MakeExt(o, Content());
  const std::vector<uint8_t> vol = ReadWholeFile(volume.path);
  std::vector<uint8_t> bytes(8 * kMiB);
  for (size_t s = 0; s < bytes.size() / 512; ++s) {
    std::copy(vol.begin() + 1024, vol.begin() + 1536, bytes.begin() + static_cast<std::ptrdiff_t>(s * 512));
  }
  CMemoryStorageDevice device(std::move(bytes), 512);
  // Each copy replaces the candidate before it could collect a table.
  EXPECT_EQ(SearchWholly(&device, 8192), 0u);
}

// Superblocks that claim 2^19 groups, each followed by one sector of its "table" before the
// next replaces it: every candidate costs the sectors it read, and none is listed.
TEST(Ext2CompleteFuzz, HugeTablesThatAreNeverWholeCostOnlyTheirSectors) {
  std::vector<uint8_t> sb(1024, 0);
  Ext2Put32(sb.data() + 0, 0xFFFFFFFFu);
  Ext2Put32(sb.data() + 4, 0xFFFFFFFFu);
  Ext2Put32(sb.data() + 32, 8192);
  Ext2Put32(sb.data() + 40, 8192);
  sb[56] = 0x53;
  sb[57] = 0xEF;
  CExt2SuperBlock n(sb.data());
  n.Normalize();
  ASSERT_TRUE(n.IsValid());
  ASSERT_EQ(n.GetGroupCount(), 524288u);
  std::vector<uint8_t> bytes(8 * kMiB, 0x11);
  for (size_t s = 2; s + 2 <= bytes.size() / 512; s += 3) {
    std::copy(sb.begin(), sb.end(), bytes.begin() + static_cast<std::ptrdiff_t>(s * 512));
  }
  CMemoryStorageDevice device(std::move(bytes), 512);
  EXPECT_EQ(SearchWholly(&device, 8192), 0u);
}

// A file system of 64 blocks of 1 KiB in one group, with a valid table and nothing else.
std::vector<uint8_t> TinyFileSystem(uint32_t seed) {
  std::vector<uint8_t> fs(64 * 1024, 0);
  uint8_t* sb = fs.data() + 1024;
  Ext2Put32(sb + 0, 16);
  Ext2Put32(sb + 4, 64);
  Ext2Put32(sb + 20, 1);
  Ext2Put32(sb + 32, 8192);
  Ext2Put32(sb + 40, 16);
  sb[56] = 0x53;
  sb[57] = 0xEF;
  Ext2Put32(sb + 84, 11);
  Ext2Put32(sb + 104, seed);  // uuid: each its own file system
  uint8_t* gd = fs.data() + 2048;
  Ext2Put32(gd + 0, 3);
  Ext2Put32(gd + 4, 4);
  Ext2Put32(gd + 8, 5);
  return fs;
}

TEST(Ext2CompleteFuzz, ManyTinyFileSystemsStopAtTheCandidateLimit) {
  const size_t count = kExt2CandidateLimit + 40;
  std::vector<uint8_t> bytes(count * 64 * 1024 + kMiB, 0);
  for (size_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> fs = TinyFileSystem(static_cast<uint32_t>(i + 1));
    std::copy(fs.begin(), fs.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i * fs.size()));
  }
  CMemoryStorageDevice device(std::move(bytes), 512);
  CExt2SearchController c;
  RecordingBuilder b;
  c.SetTreeBuilder(&b);
  c.SetStorageDevice(&device);
  c.BeginSearch();
  c.AnalyzeSectors(0, device.GetTotalSectors());
  c.EndSearch();
  EXPECT_EQ(c.GetCandidates().size(), kExt2CandidateLimit);
  EXPECT_TRUE(c.GetStats().limitReached);
  for (const CExt2SearchedPartitionInfo* p : c.GetCandidates()) EXPECT_EQ(p->GetStart() % 128, 0u);
}

// A superblock that claims 2^32 - 1 blocks of 4 KiB on a device of 16 MiB, with a valid table of
// all its 131072 groups: the used-block bits of its build cover the blocks on the device only.
TEST(Ext2CompleteFuzz, UsedBlockBitsAreBoundedByTheDevice) {
  std::vector<uint8_t> sb(1024, 0);
  const uint32_t groups = 131072;
  Ext2Put32(sb.data() + 0, groups);
  Ext2Put32(sb.data() + 4, 0xFFFFFFFFu);
  Ext2Put32(sb.data() + 24, 2);
  Ext2Put32(sb.data() + 32, 32768);
  Ext2Put32(sb.data() + 40, 1);
  sb[56] = 0x53;
  sb[57] = 0xEF;
  CExt2SearchedPartitionInfo record(sb.data(), 2048 + 2, 512);
  ASSERT_EQ(record.GetTableGroups(), groups);
  std::vector<uint8_t> sector(512);
  for (uint64_t s = 0; s < groups / 16; ++s) {
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t base = static_cast<uint32_t>((s * 16 + i) * 32768);
      for (uint32_t f = 0; f < 3; ++f) Ext2Put32(sector.data() + i * 32 + f * 4, base + 1 + f);
    }
    record.AbsorbDescriptors(sector.data(), 2048 + 8 + s);
  }
  ASSERT_TRUE(record.IsComplete());
  ASSERT_TRUE(record.IsTableValid());
  CMemoryStorageDevice device(std::vector<uint8_t>(16 * kMiB, 0), 512);
  CExt2SearchController c;
  RecordingBuilder b;
  c.SetTreeBuilder(&b);
  c.SetStorageDevice(&device);
  EXPECT_EQ(c.BuildPartitionTree(&record, 0), 0);
  EXPECT_EQ(record.GetUsedBlocks().size(), (16 * kMiB / 512 - 2048) / 8);
}

// The same lie with 2^32 - 1 inodes: the groups whose inode tables lie past the device are not
// walked inode by inode, so the build ends at once.
TEST(Ext2CompleteFuzz, InodesOfGroupsPastTheDeviceAreNotWalked) {
  std::vector<uint8_t> sb(1024, 0);
  const uint32_t groups = 131072;
  Ext2Put32(sb.data() + 0, 0xFFFFFFFFu);
  Ext2Put32(sb.data() + 4, 0xFFFFFFFFu);
  Ext2Put32(sb.data() + 24, 2);
  Ext2Put32(sb.data() + 32, 32768);
  Ext2Put32(sb.data() + 40, 32768);
  sb[56] = 0x53;
  sb[57] = 0xEF;
  CExt2SearchedPartitionInfo record(sb.data(), 2048 + 2, 512);
  ASSERT_TRUE(record.Normalized().IsValid());
  std::vector<uint8_t> sector(512);
  for (uint64_t s = 0; s < groups / 16; ++s) {
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t base = static_cast<uint32_t>((s * 16 + i) * 32768);
      for (uint32_t f = 0; f < 3; ++f) Ext2Put32(sector.data() + i * 32 + f * 4, base + 1 + f);
    }
    record.AbsorbDescriptors(sector.data(), 2048 + 8 + s);
  }
  ASSERT_TRUE(record.IsTableValid());
  CMemoryStorageDevice device(std::vector<uint8_t>(16 * kMiB, 0), 512);
  CExt2SearchController c;
  RecordingBuilder b;
  c.SetTreeBuilder(&b);
  c.SetStorageDevice(&device);
  // Walking 2^32 zero inodes would take many minutes: the test's time limit would end it.
  EXPECT_EQ(c.BuildPartitionTree(&record, 0), 0);
  EXPECT_TRUE(b.records.empty());
}

}  // namespace
}  // namespace nvk::test::ext2t
