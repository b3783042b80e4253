// A deleted file of one cluster that a later NoFatChain file wrote over, that file deleted too and
// its first cluster taken since by a live file: the one-cluster file's cluster is free, and only
// the later file's entry, whose piece runs over it, tells that its bytes are gone. Neither scan
// writes it done with the later file's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/fixtures/ScopedTz.h"

namespace nvk::test::exfat {
namespace {

constexpr uint32_t kPieceCluster = 4096;

// The driver hands out the lowest free clusters: the later file's piece starts in the pad's two
// clusters and runs over the older file's, and the taker takes the piece's first cluster back. The
// pad's second cluster, free again between the taker and the older file, shows that the older
// file does not go on from the taker's run.
// Each deleted file has a live entry of its folder after it, so that the driver neither shrinks
// the folder over its set nor gives its slots to the taker; those are empty, and take no cluster
// that would break the later file's piece.
KitImage TakenNoFatChainRunVolume() {
  Content c;
  c.Dir("/d").Dir("/e");
  c.File("/pad.bin", SeededBytes(1201, 2 * kPieceCluster - 96));
  c.File("/d/older.bin", SeededBytes(1202, 2518));
  c.File("/d/keep.txt", "");
  c.Delete("/pad.bin");
  c.Delete("/d/older.bin");
  c.File("/e/later.bin", SeededBytes(1203, 4 * kPieceCluster + 1000));
  c.File("/e/keep.txt", "");
  c.Delete("/e/later.bin");
  c.File("/taker.bin", SeededBytes(1204, 700));
  ExfatOptions o;
  o.sizeBytes = 16 * kMiB;
  o.extraArgs = {"-c", std::to_string(kPieceCluster)};
  return MakeExfat(o, c);
}

class ExfatTakenNoFatChainRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kit = new KitImage(TakenNoFatChainRunVolume()); }
  static void TearDownTestSuite() { delete kit; }

  // The older file is not written done: its bytes are the later file's now. The later file's own
  // bytes, read from its free clusters, would be no file's of its name either.
  static void ExpectOlderNotDone(const Recovered& recovered) {
    const auto reports = recovered.ByPath();
    const auto older = reports.find("/d/older.bin");
    ASSERT_NE(older, reports.end()) << "the older file is not listed";
    EXPECT_NE(older->second->state, RecoveredState::kDone)
        << "written done with " << Sha256File(older->second->path) << ", its own bytes are "
        << kit->manifest.Get("/d/older.bin").sha256;
    EXPECT_GT(older->second->missingBytes, 0u);
    for (const auto& [path, r] : reports) {
      if (r->state != RecoveredState::kDone) continue;
      SCOPED_TRACE(path);
      EXPECT_EQ(Sha256File(r->path), kit->manifest.Get(path).sha256);
    }
  }

  static KitImage* kit;
};
KitImage* ExfatTakenNoFatChainRun::kit = nullptr;

TEST_F(ExfatTakenNoFatChainRun, TheDriverLeftWhatTheCaseNeeds) {
  const std::vector<ExfatSetDump> sets = DumpExfatSets(kit->path);
  const ExfatSetDump* older = FindExfatSet(sets, "/d/older.bin");
  const ExfatSetDump* later = FindExfatSet(sets, "/e/later.bin");
  const ExfatSetDump* taker = FindExfatSet(sets, "/taker.bin");
  ASSERT_TRUE(older && later && taker);
  EXPECT_FALSE(older->inUse);
  EXPECT_FALSE(later->inUse);
  EXPECT_TRUE(later->noFatChain) << "the later file is one piece";
  EXPECT_EQ(taker->firstCluster, later->firstCluster) << "the taker took the piece's first cluster";
  EXPECT_GT(older->firstCluster, later->firstCluster + 1)
      << "no free cluster before the older file";
  EXPECT_LT(older->firstCluster, later->firstCluster + later->clusters.size())
      << "the older file's cluster lies inside the later file's piece";
  for (const ExfatSetDump& s : sets) {
    if (!s.inUse) continue;
    EXPECT_EQ(std::count(s.clusters.begin(), s.clusters.end(), older->firstCluster), 0)
        << "the older file's cluster is held by " << s.path;
  }
}

TEST_F(ExfatTakenNoFatChainRun, DeletedFileScanDoesNotWriteTheOlderFileDone) {
  ScopedTz tz("UTC");
  CDiskDevice device(kit->path, 512);
  ASSERT_TRUE(device.IsOpen());
  auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
  ASSERT_EQ(scan->result, 0u);
  ASSERT_EQ(scan->tree.roots.size(), 1u);
  SCOPED_TRACE("listed: " + scan->Listing());
  ExpectOlderNotDone(*RecoverListed(&device, *scan));
}

TEST_F(ExfatTakenNoFatChainRun, CompleteSearchDoesNotWriteTheOlderFileDone) {
  CDiskDevice disk(kit->path, 512);
  ASSERT_TRUE(disk.IsOpen());
  auto run = exfatc::RunDirect(&disk);
  std::vector<uint8_t> boot(512);
  ASSERT_EQ(disk.ReadSectors(boot.data(), 0, 1), 1);
  const ExfatGeometry g(boot);
  CExFatPartitionEx* hit = exfatc::FoundVolume(*run->search, g.heap, g.spc);
  ASSERT_NE(hit, nullptr);
  run->search->BuildTree({hit});
  ASSERT_NE(run->builder->partitionRoots[hit], nullptr);
  ExpectOlderNotDone(*exfatc::RecoverVolume(&disk, *run, hit));
}

}  // namespace
}  // namespace nvk::test::exfat
