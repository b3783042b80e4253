// Entry sets split over two directory clusters that are not neighbours on disk, as the driver
// leaves them when a folder grows after its next cluster was taken, and with the tail cluster
// moved before the head: the set is joined, its records linked, the file listed and recovered.
// The same where a file's last piece before the folder's next cluster reads as a lone entry.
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
  CExFatPartitionEx* hit = FoundVolume(*run->search, g.heap, g.spc);
  ASSERT_NE(hit, nullptr);
  const CExFatDirectoryRecord* head = run->search->GetStore().FindRecordBySector(g.heap + moved->clusters[0] - 2);
  const CExFatDirectoryRecord* tail = run->search->GetStore().FindRecordBySector(g.heap + moved->clusters[1] - 2);
  ASSERT_NE(head, nullptr);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(head->next, tail);
  EXPECT_EQ(tail->previous, head);

  const auto tree = VolumeTree(*run, hit);
  const TreeFile* listed = nullptr;
  for (const TreeFile& f : tree) {
    if (f.path == "/split/sixth-file.bin") listed = &f;
  }
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->size, 2000u);
  EXPECT_EQ(listed->node->GetUserValue(), static_cast<int64_t>(sixth->offset / 512));

  const auto recovered = RecoverVolume(&device, *run, hit);
  const auto reports = recovered->ByPath();
  const auto written = reports.find("/split/sixth-file.bin");
  ASSERT_NE(written, reports.end());
  EXPECT_EQ(written->second->state, RecoveredState::kDone);
  EXPECT_EQ(Sha256File(written->second->path), volume.manifest.Get("/split/sixth-file.bin").sha256);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExfatCompleteSplit,
                         ::testing::Values(SplitCase{"HeadFirst", false}, SplitCase{"TailFirst", true}),
                         [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

// The folder's first cluster full up to a set it cuts, the cluster after it taken by a file whose
// last piece opens with the byte of an empty volume label entry (0x83, then zeros), and the folder
// grown into the cluster after that file's. The label entry opens a run of entries that holds no
// file; the folder's next cluster, which opens with the cut set's rest, must open a run of its own
// for the set to be joined.
struct LabelLureCase {
  const char* name;
  uint32_t clusterBytes;
  int fullSets;          // 3-entry sets before the cut one: the cut one starts in the last slots
  uint32_t lureSectors;  // whole sectors of the lure file before its last piece
};

void PrintTo(const LabelLureCase& c, std::ostream* os) { *os << c.name; }

class ExfatCompleteSplitAfterLabelByte : public ::testing::TestWithParam<LabelLureCase> {};

TEST_P(ExfatCompleteSplitAfterLabelByte, TheCutSetIsJoinedAndListed) {
  const LabelLureCase& k = GetParam();
  ExfatOptions o;
  o.sizeBytes = 16 * kMiB;
  o.extraArgs = {"-c", std::to_string(k.clusterBytes)};
  Content c;
  c.Dir("/grow");
  for (int i = 0; i < k.fullSets; ++i) c.File("/grow/f" + std::to_string(i), "");
  std::string lure = SeededBytes(63, size_t{k.lureSectors} * 512);
  lure.push_back('\x83');
  c.File("/lure.bin", lure);
  c.File("/grow/cut-set.bin", SeededBytes(64, 1706));
  const KitImage volume = MakeExfat(o, c);

  const auto sets = DumpExfatSets(volume.path);
  const ExfatSetDump* folder = FindExfatSet(sets, "/grow");
  const ExfatSetDump* lured = FindExfatSet(sets, "/lure.bin");
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(lured, nullptr);
  ASSERT_EQ(folder->clusters.size(), 2u);
  ASSERT_EQ(lured->clusters.size(), 1u);
  ASSERT_EQ(folder->clusters[1], lured->clusters[0] + 1)
      << "the lure does not lie before the folder's next cluster";
  const std::vector<uint8_t> bytes = ReadWholeFile(volume.path);
  const exfat::ExfatGeometry g(bytes);
  const uint64_t cutAt =
      g.ClusterByte(folder->clusters[0]) + static_cast<uint64_t>(k.fullSets) * 3 * kExFatEntrySize;
  ASSERT_EQ(bytes[cutAt], 0x85);
  ASSERT_GT(cutAt + 3 * kExFatEntrySize, g.ClusterByte(folder->clusters[0]) + k.clusterBytes);
  ASSERT_EQ(bytes[g.ClusterByte(lured->clusters[0]) + k.lureSectors * 512], 0x83);

  CMemoryStorageDevice device(std::vector<uint8_t>(bytes), 512);
  auto run = RunDirect(&device);
  CExFatPartitionEx* hit = FoundVolume(*run->search, g.heap, g.spc);
  ASSERT_NE(hit, nullptr);
  const uint64_t spc = k.clusterBytes / 512;
  const CExFatDirectoryRecord* head =
      run->search->GetStore().FindRecordBySector(g.heap + (folder->clusters[0] - 2) * spc);
  const CExFatDirectoryRecord* tail =
      run->search->GetStore().FindRecordBySector(g.heap + (folder->clusters[1] - 2) * spc);
  ASSERT_NE(head, nullptr);
  EXPECT_NE(tail, nullptr) << "the folder's next cluster opens no record";
  if (tail != nullptr) {
    EXPECT_EQ(head->next, tail);
  }

  const auto tree = VolumeTree(*run, hit);
  int live = 0;
  const TreeFile* cut = nullptr;
  for (const TreeFile& f : tree) {
    if (f.path.rfind("/grow/", 0) == 0 && !f.deleted) ++live;
    if (f.path == "/grow/cut-set.bin") cut = &f;
  }
  EXPECT_EQ(live, k.fullSets + 1);
  ASSERT_NE(cut, nullptr);
  EXPECT_FALSE(cut->deleted);
  EXPECT_EQ(cut->size, 1706u);
  EXPECT_EQ(cut->node->GetUserValue(), static_cast<int64_t>(cutAt / 512));
}

// 512-byte clusters: the label byte alone in the sector right before the folder's next cluster;
// 4 KiB clusters: the label byte two sectors into the lure's cluster, zero sectors after it.
INSTANTIATE_TEST_SUITE_P(Layouts, ExfatCompleteSplitAfterLabelByte,
                         ::testing::Values(LabelLureCase{"SmallClusters", 512, 5, 0},
                                           LabelLureCase{"FourKiBClusters", 4096, 42, 2}),
                         [](const ::testing::TestParamInfo<LabelLureCase>& i) {
                           return std::string(i.param.name);
                         });

// Another folder's cluster, full of entries up to its last slot, lies right before the folder's
// next cluster: a run of entries read on from it meets the rest of the cut set with no set of its
// own left open. The rest is that folder's next cluster, not more of the full one: it must open a
// record of its own for the set to be joined, its file listed and read, deleted or live, and the
// set after the rest listed in the folder.
struct FullNeighbourCase {
  const char* name;
  uint32_t clusterBytes;
  int longSets;   // 4-entry sets before the cut one
  int shortSets;  // 3-entry sets after them: the cut one starts in the last one or two slots
  bool deleteCut;
};

void PrintTo(const FullNeighbourCase& c, std::ostream* os) { *os << c.name; }

class ExfatCompleteSplitAfterFullNeighbour : public ::testing::TestWithParam<FullNeighbourCase> {};

TEST_P(ExfatCompleteSplitAfterFullNeighbour, TheRestOpensARecordAndTheFileIsRead) {
  const FullNeighbourCase& k = GetParam();
  const uint32_t slots = k.clusterBytes / kExFatEntrySize;
  ExfatOptions o;
  o.sizeBytes = 16 * kMiB;
  o.extraArgs = {"-c", std::to_string(k.clusterBytes)};
  Content c;
  c.Dir("/grow");
  c.Dir("/full");
  // Names of 16 letters and more take two name entries: sets of four fill the cluster exactly.
  for (uint32_t i = 0; i < slots / 4; ++i)
    c.File("/full/a-longer-name-" + std::to_string(1000 + i), "");
  for (int i = 0; i < k.longSets; ++i)
    c.File("/grow/long-name-file-" + std::to_string(1000 + i), "");
  for (int i = 0; i < k.shortSets; ++i) c.File("/grow/s" + std::to_string(i), "");
  c.File("/grow/cut-set.bin", SeededBytes(65, 1706));
  // A set after the rest keeps the folder's next cluster when the cut file is deleted.
  c.File("/grow/after", "");
  if (k.deleteCut) c.Delete("/grow/cut-set.bin");
  const KitImage volume = MakeExfat(o, c);

  const auto sets = DumpExfatSets(volume.path);
  const ExfatSetDump* folder = FindExfatSet(sets, "/grow");
  const ExfatSetDump* full = FindExfatSet(sets, "/full");
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(full, nullptr);
  ASSERT_EQ(folder->clusters.size(), 2u);
  ASSERT_EQ(full->clusters.size(), 1u);
  ASSERT_EQ(folder->clusters[1], full->clusters[0] + 1)
      << "the full folder's cluster does not lie before the folder's next cluster";
  const std::vector<uint8_t> bytes = ReadWholeFile(volume.path);
  const exfat::ExfatGeometry g(bytes);
  const uint64_t cutAt = g.ClusterByte(folder->clusters[0]) +
                         (uint64_t{4} * k.longSets + uint64_t{3} * k.shortSets) * kExFatEntrySize;
  ASSERT_EQ(bytes[cutAt] & 0x7F, 0x05);
  ASSERT_GT(cutAt + 3 * kExFatEntrySize, g.ClusterByte(folder->clusters[0]) + k.clusterBytes);
  const uint64_t rest = g.ClusterByte(folder->clusters[1]);
  ASSERT_TRUE((bytes[rest] & 0x7F) == 0x40 || (bytes[rest] & 0x7F) == 0x41);
  ASSERT_EQ(bytes[rest - kExFatEntrySize], 0xC1)
      << "the full folder's last slot holds no name entry";

  CMemoryStorageDevice device(std::vector<uint8_t>(bytes), 512);
  auto run = RunDirect(&device);
  CExFatPartitionEx* hit = FoundVolume(*run->search, g.heap, g.spc);
  ASSERT_NE(hit, nullptr);
  const uint64_t spc = k.clusterBytes / 512;
  const CExFatDirectoryRecord* head =
      run->search->GetStore().FindRecordBySector(g.heap + (folder->clusters[0] - 2) * spc);
  const CExFatDirectoryRecord* tail =
      run->search->GetStore().FindRecordBySector(g.heap + (folder->clusters[1] - 2) * spc);
  ASSERT_NE(head, nullptr);
  EXPECT_NE(tail, nullptr) << "the folder's next cluster opens no record";
  if (tail != nullptr) {
    EXPECT_EQ(head->next, tail);
  }

  const auto tree = VolumeTree(*run, hit);
  int fullListed = 0;
  const TreeFile* cut = nullptr;
  bool after = false;
  for (const TreeFile& f : tree) {
    if (f.path.rfind("/full/", 0) == 0 && !f.deleted) ++fullListed;
    if (f.path == "/grow/cut-set.bin") cut = &f;
    after = after || (f.path == "/grow/after" && !f.deleted);
  }
  EXPECT_EQ(fullListed, static_cast<int>(slots / 4));
  EXPECT_TRUE(after);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->deleted, k.deleteCut);
  EXPECT_EQ(cut->size, 1706u);
  EXPECT_EQ(cut->node->GetUserValue(), static_cast<int64_t>(cutAt / 512));

  const auto recovered = RecoverVolume(&device, *run, hit);
  const auto reports = recovered->ByPath();
  const auto written = reports.find("/grow/cut-set.bin");
  ASSERT_NE(written, reports.end());
  EXPECT_EQ(written->second->state, RecoveredState::kDone);
  EXPECT_EQ(Sha256File(written->second->path), Sha256Hex(SeededBytes(65, 1706)));
}

// The head the file entry alone, or the file and stream entries (the rest then opens with a name
// entry); 4 KiB clusters: the full cluster's last sector read on into the next cluster's first.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ExfatCompleteSplitAfterFullNeighbour,
    ::testing::Values(FullNeighbourCase{"FileEntryAloneDeleted", 512, 0, 5, true},
                      FullNeighbourCase{"FileAndStreamLive", 512, 2, 2, false},
                      FullNeighbourCase{"FourKiBClustersDeleted", 4096, 0, 42, true}),
    [](const ::testing::TestParamInfo<FullNeighbourCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nvk::test::exfatc
