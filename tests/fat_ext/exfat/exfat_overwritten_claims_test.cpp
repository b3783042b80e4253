// Deleted files whose first cluster another file holds now: they are given no bytes, yet the
// clusters they wrote after it and that are free again contest other deleted files' claims.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatDirEntry.h"
#include "fat_ext/exfat/ExFatPartition.h"
#include "model/nodes/DataRun.h"
#include "storage/StorageDevice.h"

namespace nvk::test::exfat {
namespace {

// 512-byte sectors, one per cluster: the FAT (all zeros: every chain gone) at sector 8, the heap
// from sector 64 with the allocation bitmap in cluster 2 and the root in cluster 3.
class SmallVolumeDevice : public IStorageDevice {
 public:
  static constexpr uint64_t kFatStart = 8;
  static constexpr uint32_t kFatSectors = 8;
  static constexpr uint64_t kHeap = 64;
  static constexpr uint32_t kClusters = 200;

  SmallVolumeDevice() : bytes((kHeap + kClusters) * 512, 0) {
    SetInUse(2);
    SetInUse(3);
  }
  void SetInUse(uint32_t cluster) {
    bytes[kHeap * 512 + (cluster - 2) / 8] |= static_cast<uint8_t>(1u << ((cluster - 2) % 8));
  }
  BOOL ReadSectors(void* out, int64_t first, int64_t count) override {
    if (first < 0 || count < 0 || static_cast<uint64_t>(first + count) * 512 > bytes.size())
      return 0;
    std::memcpy(out, bytes.data() + first * 512, static_cast<size_t>(count) * 512);
    return 1;
  }
  uint64_t GetTotalSectors() override { return bytes.size() / 512; }
  uint32_t GetSectorSize() override { return 512; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

 private:
  std::vector<uint8_t> bytes;
};

ExFatFileRecord Deleted(uint32_t first, uint32_t clusters, bool noFatChain, uint32_t modified) {
  ExFatFileRecord r;
  r.firstCluster = first;
  r.dataLength = uint64_t{clusters} * 512 - 100;
  r.noFatChain = noFatChain ? 1 : 0;
  r.inUse = 0;
  r.modifiedTime = modified;
  r.createTime = modified;
  r.name = "f";
  return r;
}

ExFatFileRecord Live(uint32_t first, uint32_t clusters, uint64_t entrySector) {
  ExFatFileRecord r;
  r.firstCluster = first;
  r.dataLength = uint64_t{clusters} * 512;
  r.noFatChain = 1;
  r.inUse = 1;
  r.location = entrySector;
  r.name = "live";
  return r;
}

ExFatFileRecord Folder(uint32_t first) {
  ExFatFileRecord r;
  r.firstCluster = first;
  r.dataLength = 512;
  r.noFatChain = 1;
  r.inUse = 1;
  r.attributes = kExFatAttrDirectory;
  r.name = "folder";
  return r;
}

// The volume's geometry over the device, its FAT and its allocation bitmap as the device holds
// them now.
::testing::AssertionResult Mount(CExFatPartition& partition, SmallVolumeDevice& device) {
  partition.bytesPerSector = 512;
  partition.sectorsPerCluster = 1;
  partition.bytesPerCluster = 512;
  partition.heapStart = SmallVolumeDevice::kHeap;
  partition.rootCluster = 3;
  partition.clusterLimit = SmallVolumeDevice::kClusters + 2;
  partition.fat.Init(&device, SmallVolumeDevice::kFatStart, SmallVolumeDevice::kFatSectors,
                     SmallVolumeDevice::kClusters);
  if (!partition.LoadAllocationBitmap(&device, 2, SmallVolumeDevice::kClusters / 8))
    return ::testing::AssertionFailure() << "the allocation bitmap does not load";
  return ::testing::AssertionSuccess();
}

struct OverwrittenCase {
  const char* name;
  ExFatFileRecord over;   // first cluster 10, held by a live file or folder when one is given
  ExFatFileRecord other;  // one cluster, free, written before or after
  std::vector<ExFatFileRecord> live;  // live files and folders met, in use
  bool otherKeepsItsCluster;
};

TEST(ExfatOverwrittenClaims, TheFreeClustersAfterATakenFirstOneContestOtherFiles) {
  constexpr uint32_t kEarlier = 0x52000000;
  constexpr uint32_t kLater = 0x53000000;
  constexpr uint64_t kHeap = SmallVolumeDevice::kHeap;
  const std::vector<OverwrittenCase> cases = {
      // Its chain is gone: it wrote the free clusters after its first as far as anything tells
      // (11 to 13, then 14); the other file's bytes there are not known to be its own.
      {"taken by a file, over an earlier file",
       Deleted(10, 5, false, kLater),
       Deleted(14, 1, true, kEarlier),
       {Live(10, 1, kHeap + 1)},
       false},
      {"taken by a file, over a file of the same time",
       Deleted(10, 5, false, kEarlier),
       Deleted(14, 1, true, kEarlier),
       {Live(10, 1, kHeap + 1)},
       false},
      // The other file was written later: whatever the taken one held there, it wrote over.
      {"taken by a file, under a later file",
       Deleted(10, 5, false, kEarlier),
       Deleted(14, 1, true, kLater),
       {Live(10, 1, kHeap + 1)},
       true},
      // Six clusters reach 11 to 14 and 16, the file the taking folder holds (15, another
      // folder's file, is stepped over), not 17.
      {"taken by a folder whose file took the rest",
       Deleted(10, 6, false, kLater),
       Deleted(17, 1, true, kEarlier),
       {Folder(10), Live(15, 1, kHeap + 1), Live(16, 1, kHeap + 8)},
       true},
      {"taken by a folder, the rest other folders' files",
       Deleted(10, 6, false, kLater),
       Deleted(17, 1, true, kEarlier),
       {Folder(10), Live(15, 1, kHeap + 1), Live(16, 1, kHeap + 1)},
       false},
      // Four clusters reach 11 to 13 only.
      {"a chain that ends before the file",
       Deleted(10, 4, false, kLater),
       Deleted(14, 1, true, kEarlier),
       {Live(10, 1, kHeap + 1)},
       true},
      // A file of one cluster wrote nothing after it.
      {"one cluster",
       Deleted(10, 1, false, kLater),
       Deleted(11, 1, true, kEarlier),
       {Live(10, 1, kHeap + 1)},
       true},
      // Its first cluster is in use, but no live file holds it: the file's clusters may never
      // have been freed, and it wrote over nothing.
      {"first cluster in use by nothing met",
       Deleted(10, 5, false, kLater),
       Deleted(14, 1, true, kEarlier),
       {},
       true},
      // A NoFatChain piece names its clusters (10 to 14). A file fixed at the first one the taker
      // left goes on from the taker's run: the two filled the piece's hole in turn.
      {"NoFatChain piece, a file right after the taker's",
       Deleted(10, 5, true, kLater),
       Deleted(11, 1, true, kEarlier),
       {Live(10, 1, kHeap + 1)},
       true},
      {"NoFatChain piece, a file right after the taker's and the files after it",
       Deleted(10, 5, true, kLater),
       Deleted(13, 1, true, kEarlier),
       {Live(10, 1, kHeap + 1), Live(11, 2, kHeap + 8)},
       true},
      // Past a free cluster of the piece, which of it and the file was written first, the times
      // tell.
      {"NoFatChain piece, over an earlier file",
       Deleted(10, 5, true, kLater),
       Deleted(14, 1, true, kEarlier),
       {Live(10, 1, kHeap + 1)},
       false},
      {"NoFatChain piece, over a file of the same time",
       Deleted(10, 5, true, kEarlier),
       Deleted(12, 1, true, kEarlier),
       {Live(10, 1, kHeap + 1)},
       false},
      // The later file filled the hole the taker left: the piece's bytes there are gone.
      {"NoFatChain piece, under a later file",
       Deleted(10, 5, true, kEarlier),
       Deleted(14, 1, true, kLater),
       {Live(10, 1, kHeap + 1)},
       true},
      // Four clusters are 10 to 13: nothing is guessed past the piece's end.
      {"NoFatChain piece that ends before the file",
       Deleted(10, 4, true, kLater),
       Deleted(14, 1, true, kEarlier),
       {Live(10, 1, kHeap + 1)},
       true},
  };
  for (const OverwrittenCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmallVolumeDevice device;
    device.SetInUse(10);
    CExFatPartition partition;
    for (const ExFatFileRecord& live : c.live) {
      for (uint32_t k = 0; k < (live.dataLength + 511) / 512; ++k)
        device.SetInUse(live.firstCluster + k);
    }
    ASSERT_TRUE(Mount(partition, device));
    for (const ExFatFileRecord& live : c.live) delete partition.BuildRunList(live);
    const std::vector<const ExFatFileRecord*> records = {&c.over, &c.other};
    const std::vector<std::vector<CDataRun>> runs = partition.BuildDeletedRunLists(records);
    ASSERT_EQ(runs.size(), 2u);
    for (const CDataRun& run : runs[0])
      EXPECT_EQ(run.start, kRunUnknownPlace) << "the taken file reads nothing";
    ASSERT_EQ(runs[1].size(), 1u);
    EXPECT_EQ(runs[1][0].length, 1);
    EXPECT_EQ(runs[1][0].start,
              c.otherKeepsItsCluster ? int64_t{c.other.firstCluster} - 2 : kRunUnknownPlace);
  }
}

// A taken NoFatChain piece (10 to 14, its first cluster a live file's) and a deleted file fixed at
// 13, written before it: the piece's bytes lie there, unless what begins at 11, the first free
// cluster after the taker, shows the hole filled in turn since: a deleted file of any kind, or a
// folder's cluster.
TEST(ExfatOverwrittenClaims, WhatBeginsAfterTheTakerTellsAPieceFilledInTurn) {
  constexpr uint32_t kEarlier = 0x52000000;
  constexpr uint32_t kLater = 0x53000000;
  struct Case {
    const char* name;
    std::vector<ExFatFileRecord> more;  // further deleted files
    std::vector<ExFatHeldStretch> folders;
    bool fixedKeepsItsCluster;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, false},
      {"a chained file", {Deleted(11, 2, false, kEarlier)}, {}, true},
      {"a folder's cluster", {}, {{11, 1, kEarlier, kEarlier}}, true},
      {"a folder's stretch over it", {}, {{9, 3, kEarlier, kEarlier}}, true},
      // Past the first free cluster, nothing tells the order.
      {"a chained file further in", {Deleted(12, 1, false, kEarlier)}, {}, false},
      {"a folder's cluster further in", {}, {{12, 1, kEarlier, kEarlier}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallVolumeDevice device;
    device.SetInUse(10);
    CExFatPartition partition;
    ASSERT_TRUE(Mount(partition, device));
    const ExFatFileRecord taker = Live(10, 1, SmallVolumeDevice::kHeap + 1);
    delete partition.BuildRunList(taker);
    const ExFatFileRecord over = Deleted(10, 5, true, kLater);
    const ExFatFileRecord fixed = Deleted(13, 1, true, kEarlier);
    std::vector<const ExFatFileRecord*> records = {&over, &fixed};
    for (const ExFatFileRecord& m : c.more) records.push_back(&m);
    const std::vector<std::vector<CDataRun>> runs =
        partition.BuildDeletedRunLists(records, c.folders);
    ASSERT_GE(runs.size(), 2u);
    ASSERT_EQ(runs[1].size(), 1u);
    EXPECT_EQ(runs[1][0].start, c.fixedKeepsItsCluster ? 11 : kRunUnknownPlace);
  }
}

// A taken NoFatChain piece (10 to 17, its first cluster a live file's) whose hole later files
// filled in turn: a deleted one begins at 11, the first free cluster after the taker, and live
// ones hold clusters further in. All before the last of them was handed out since; past it the
// fill goes on only where something begins right after it. A deleted file fixed past a free
// cluster there nothing began in lies under the piece's bytes, unless its times show it written
// later; of equal times, its cluster goes to neither. The deleted files of the fill keep theirs.
TEST(ExfatOverwrittenClaims, AFillInTurnEndsAtTheFirstGapAfterTheLastClusterInUse) {
  constexpr uint32_t kTime = 0x52000000;
  constexpr uint32_t kLater = 0x53000000;
  constexpr uint64_t kHeap = SmallVolumeDevice::kHeap;
  struct Case {
    const char* name;
    std::vector<uint32_t> inUse;        // live files' clusters past the taker
    std::vector<uint32_t> moreDeleted;  // first clusters of further one-cluster deleted files
    uint32_t fixedAt;
    uint32_t fixedModified;
    bool fixedKeepsItsCluster;
  };
  const std::vector<Case> cases = {
      {"a gap after the last live file", {12, 14}, {13}, 16, kTime, false},
      {"a gap after the last live file, a later file", {12, 14}, {13}, 16, kLater, true},
      {"a gap after the last live file, the file further in", {12, 14}, {13}, 17, kTime, false},
      // A deleted file begun right after the last live file went on from the fill.
      {"begun right after the last live file", {12, 14}, {13}, 15, kTime, true},
      {"a file of the fill right after the last live file", {12, 14}, {13, 15}, 16, kTime, true},
      // With no cluster in use past the first begun one, nothing tells where the fill ended.
      {"nothing in use past the first begun cluster", {}, {}, 16, kTime, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallVolumeDevice device;
    device.SetInUse(10);
    for (uint32_t k : c.inUse) device.SetInUse(k);
    CExFatPartition partition;
    ASSERT_TRUE(Mount(partition, device));
    std::vector<ExFatFileRecord> live = {Live(10, 1, kHeap + 1)};
    for (uint32_t k : c.inUse) live.push_back(Live(k, 1, kHeap + 8));
    for (const ExFatFileRecord& l : live) delete partition.BuildRunList(l);
    const ExFatFileRecord over = Deleted(10, 8, true, kTime);
    const ExFatFileRecord fixed = Deleted(c.fixedAt, 1, true, c.fixedModified);
    const ExFatFileRecord first = Deleted(11, 1, true, kTime);
    std::vector<ExFatFileRecord> more;
    for (uint32_t k : c.moreDeleted) more.push_back(Deleted(k, 1, true, kTime));
    std::vector<const ExFatFileRecord*> records = {&over, &fixed, &first};
    for (const ExFatFileRecord& m : more) records.push_back(&m);
    const std::vector<std::vector<CDataRun>> runs = partition.BuildDeletedRunLists(records);
    ASSERT_EQ(runs.size(), records.size());
    for (const CDataRun& run : runs[0])
      EXPECT_EQ(run.start, kRunUnknownPlace) << "the taken file reads nothing";
    ASSERT_EQ(runs[1].size(), 1u);
    EXPECT_EQ(runs[1][0].start, c.fixedKeepsItsCluster ? int64_t{c.fixedAt} - 2 : kRunUnknownPlace);
    for (size_t k = 2; k < records.size(); ++k) {
      ASSERT_EQ(runs[k].size(), 1u);
      EXPECT_EQ(runs[k][0].start, int64_t{records[k]->firstCluster} - 2)
          << "the fill's file at " << records[k]->firstCluster << " loses its cluster";
    }
  }
}

// Two deleted files whose entries name the same clusters, their times of one two-second step:
// the 10 ms increments (exfat-fuse keeps the odd second there) tell which wrote last, and that one
// keeps the clusters. Equal increments, or one no entry can hold, tell nothing: neither keeps them.
TEST(ExfatContestedClaims, TheTenMsIncrementTellsTheLaterFileOfOneTwoSecondStep) {
  struct Case {
    const char* name;
    uint8_t create10ms[2];
    uint8_t modified10ms[2];
    int keeper;  // -1: neither
  };
  const Case cases[] = {
      {"created a second later", {0, 100}, {0, 0}, 1},
      {"created a second earlier", {100, 0}, {0, 0}, 0},
      {"modified a second later", {100, 0}, {0, 100}, 1},
      {"equal increments", {100, 100}, {0, 0}, -1},
      {"an increment past 1990 ms is none", {0, 250}, {0, 0}, -1},
  };
  constexpr uint32_t kTime = (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallVolumeDevice device;
    CExFatPartition partition;
    ASSERT_TRUE(Mount(partition, device));
    ExFatFileRecord files[2] = {Deleted(20, 2, true, kTime), Deleted(20, 2, true, kTime)};
    for (int k = 0; k < 2; ++k) {
      files[k].create10ms = c.create10ms[k];
      files[k].modified10ms = c.modified10ms[k];
    }
    const std::vector<std::vector<CDataRun>> runs =
        partition.BuildDeletedRunLists({&files[0], &files[1]});
    ASSERT_EQ(runs.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(runs[k].size(), 1u);
      EXPECT_EQ(runs[k][0].length, 2);
      EXPECT_EQ(runs[k][0].start, k == c.keeper ? int64_t{20 - 2} : kRunUnknownPlace)
          << "file " << k;
    }
  }
}

// Three deleted files written in turns, live files between their pieces, their chains zeroed: each
// is read from its first cluster over the free clusters after it, and each guess runs over the
// next files' pieces. Which of them was created or last appended to a second later says nothing of
// whose bytes lie where their guesses meet: none keeps such a stretch, so a file read over
// another's piece is never complete. Only a file created after the others' last write keeps it.
TEST(ExfatContestedClaims, GuessesOfFilesWrittenInTurnsAreNotSettledByTheirTimes) {
  struct Case {
    const char* name;
    uint8_t create10ms[3];
    uint8_t modified10ms[3];
    int keeperOf26;  // of cluster 26, the first file's piece where the last two files' guesses meet
  };
  const Case cases[] = {
      {"the last created a second later", {0, 0, 100}, {0, 0, 0}, -1},
      {"the last appended to a second later", {0, 0, 0}, {0, 0, 100}, -1},
      {"each created and appended to in turn", {0, 50, 100}, {100, 150, 190}, -1},
      {"the last created after the others' last write", {0, 0, 150}, {0, 100, 190}, 2},
  };
  constexpr uint32_t kTime = (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u;
  // File k's pieces are clusters 20 + 2k, 26 + 2k and 32 + 2k; the odd clusters between are live.
  auto ownerOf = [](int64_t cluster) {
    if (cluster < 20 || cluster > 36 || cluster % 2 != 0) return -1;
    return static_cast<int>((cluster - 20) % 6 / 2);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallVolumeDevice device;
    for (uint32_t k = 21; k <= 35; k += 2) device.SetInUse(k);
    CExFatPartition partition;
    ASSERT_TRUE(Mount(partition, device));
    std::vector<ExFatFileRecord> live;
    for (uint32_t k = 21; k <= 35; k += 2) live.push_back(Live(k, 1, SmallVolumeDevice::kHeap + 1));
    for (const ExFatFileRecord& r : live) delete partition.BuildRunList(r);
    ExFatFileRecord files[3] = {Deleted(20, 3, false, kTime), Deleted(22, 3, false, kTime),
                                Deleted(24, 3, false, kTime)};
    for (int k = 0; k < 3; ++k) {
      files[k].create10ms = c.create10ms[k];
      files[k].modified10ms = c.modified10ms[k];
    }
    const std::vector<std::vector<CDataRun>> runs =
        partition.BuildDeletedRunLists({&files[0], &files[1], &files[2]});
    ASSERT_EQ(runs.size(), 3u);
    int keeperOf26 = -1;
    for (int k = 0; k < 3; ++k) {
      bool foreign = false;
      bool partial = false;
      for (const CDataRun& run : runs[k]) {
        if (run.start < 0) {
          partial = true;
          continue;
        }
        for (int64_t at = run.start + 2; at < run.start + 2 + run.length; ++at) {
          foreign = foreign || ownerOf(at) != k;
          if (at == 26) keeperOf26 = k;
        }
      }
      if (c.keeperOf26 < 0) {
        EXPECT_TRUE(!foreign || partial) << "file " << k << " is read whole over another's piece";
      }
    }
    EXPECT_EQ(keeperOf26, c.keeperOf26);
  }
}

}  // namespace
}  // namespace nvk::test::exfat
