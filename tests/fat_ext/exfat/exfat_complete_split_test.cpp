// Entry sets split over two directory clusters that are not neighbours on disk, as the driver
// leaves them when a folder grows after its next cluster was taken, and with the tail cluster
// moved before the head: the set is joined, its records linked, the file listed and recovered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatCompleteSearch.h"
#include "model/recover/RecoverJob.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "tests/fixtures/ExfatKit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/storage/StorageTestUtil.h"

namespace nvk::test::exfatc {
namespace {

KitImage SplitVolume() {
  ExfatOptions o;
  o.sizeBytes = 16 * kMiB;
  o.extraArgs = {"-c", "512"};
  Content c;
  // Freed at the end: clusters before the folder's, for the tail to be moved to.
  c.File("/pad.bin", SeededBytes(60, 4 * 512));
  c.Dir("/split");
  for (int i = 1; i <= 5; ++i) c.File("/split/f" + std::to_string(i), "");
  c.File("/other.bin", SeededBytes(61, 100));
  c.File("/split/sixth-file.bin", SeededBytes(62, 2000));
  c.Delete("/pad.bin");
  return MakeExfat(o, c);
}

struct SplitCase {
  const char* name;
  bool tailFirst;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class ExfatCompleteSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ExfatCompleteSplit, TheSetIsJoinedListedAndRecovered) {
  const KitImage base = SplitVolume();
  const auto baseSets = DumpExfatSets(base.path);
  const ExfatSetDump* folder = FindExfatSet(baseSets, "/split");
  const ExfatSetDump* pad = FindExfatSet(baseSets, "/pad.bin");
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(pad, nullptr);
  ASSERT_EQ(folder->clusters.size(), 2u);
  ASSERT_FALSE(folder->noFatChain);
  ASSERT_NE(folder->clusters[1], folder->clusters[0] + 1) << "the folder's next cluster was taken";
  const KitImage volume = GetParam().tailFirst
                              ? PatchedExfat(base, "split-tail-first",
                                             "[{\"op\": \"move-dir-cluster\", \"path\": \"/split\", \"index\": 1, \"to\": " +
                                                 std::to_string(pad->firstCluster) + "}]")
                              : base;
  const std::vector<uint8_t> bytes = ReadWholeFile(volume.path);
  const exfat::ExfatGeometry g(bytes);
  // The sixth set begins in the folder's last entry of its first cluster.
  const exfat::ImageSet* sixth = nullptr;
  const auto sets = exfat::WalkImageSets(bytes);
  for (const exfat::ImageSet& s : sets) {
    if (s.path == "/split/sixth-file.bin") sixth = &s;
  }
  ASSERT_NE(sixth, nullptr);
  ASSERT_EQ(sixth->offset, g.ClusterByte(folder->clusters[0]) + 480);
  const auto movedSets = DumpExfatSets(volume.path);
  const ExfatSetDump* moved = FindExfatSet(movedSets, "/split");
  ASSERT_NE(moved, nullptr);
  if (GetParam().tailFirst) {
    ASSERT_LT(moved->clusters[1], moved->clusters[0]);
  }

  CMemoryStorageDevice device(std::vector<uint8_t>(bytes), 512);
  auto run = RunDirect(&device);
  const CExFatPartitionEx* hit = nullptr;
  for (const auto& p : run->search->GetFound()) {
    if (p->heapStart == g.heap && p->sectorsPerCluster == g.spc) hit = p.get();
  }
  ASSERT_NE(hit, nullptr);
  const CExFatDirectoryRecord* head = run->search->GetStore().FindRecordBySector(g.heap + moved->clusters[0] - 2);
  const CExFatDirectoryRecord* tail = run->search->GetStore().FindRecordBySector(g.heap + moved->clusters[1] - 2);
  ASSERT_NE(head, nullptr);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(head->next, tail);
  EXPECT_EQ(tail->previous, head);

  std::vector<CSearchedPartitionInfo*> chosen{const_cast<CExFatPartitionEx*>(hit)};
  run->search->BuildTree(chosen);
  const auto tree = TreeOf(run->builder->entries[chosen[0]]);
  const TreeFile* listed = nullptr;
  for (const TreeFile& f : tree) {
    if (f.path == "/split/sixth-file.bin") listed = &f;
  }
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->size, 2000u);
  EXPECT_EQ(listed->node->GetUserValue(), static_cast<int64_t>(sixth->offset / 512));

  CFileSystemNode* root = run->builder->partitionRoots[chosen[0]];
  LinkTree(root, run->builder->entries[chosen[0]]);
  TempDir target;
  CRecoverJob job;
  char out[4096] = {};
  job.RecoverFolder(nullptr, &device, root, target.path().c_str(), out, sizeof out);
  bool whole = false;
  for (const RecoveredFileReport& r : job.report) {
    if (r.path == job.madeFolder + "/split/sixth-file.bin") {
      EXPECT_EQ(r.state, RecoveredState::kDone);
      EXPECT_EQ(Sha256File(r.path), volume.manifest.Get("/split/sixth-file.bin").sha256);
      whole = true;
    }
  }
  EXPECT_TRUE(whole);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExfatCompleteSplit,
                         ::testing::Values(SplitCase{"HeadFirst", false}, SplitCase{"TailFirst", true}),
                         [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nvk::test::exfatc
