// The deep scan of one partition of a disk, driven as the program drives it: the survey's record
// of the partition selected in the scan driver, the quick scan first, then the deep scan on the
// same driver, and the files recovered through the record's device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/recover/RecoverJob.h"
#include "platform/DiskAccess.h"
#include "storage/SystemSurvey.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/ScanHarness.h"
#include "tests/model/UnlabelledPartitionsDisk.h"

namespace nvk::test {
namespace partition_deep_scan_test {

// One volume of the fixture disk. `start` picks its record out of the survey. `volume` is a
// pointer to member because the parameters are built before the test body has made any disk.
struct PartitionCase {
  const char* name;
  int32_t fileSystemType;
  uint64_t start;
  const KitImage UnlabelledPartitions::*volume;
};

// Files by their path below the partition root: size and whether the scan marked them deleted.
using Listing = std::map<std::string, std::pair<uint64_t, bool>>;

// Merges the files of all found partitions into one map, so a path met again replaces the earlier
// entry. `rootType` ends as the type of the last partition and is left untouched when none was
// found, so the caller presets it.
Listing ListOf(HarnessBrowser& browser, uint32_t* rootType) {
  Listing out;
  for (const FoundPartition& p : browser.Collect()) {
    if (rootType != nullptr) *rootType = p.type;
    for (const FoundFile& f : p.files) out[f.path] = {f.size, f.deleted};
  }
  return out;
}

// The strip serves both scans, so the end of this one shows as a change in the number of endings.
// That number is read before `DoScan`, or a scan that ends at once would go unnoticed and the loop
// would wait forever.
void RunAndWait(RecoveryGraph& graph, CHeadlessProgress& strip, uint32_t mode) {
  const size_t before = strip.GetEndings().size();
  ASSERT_EQ(graph.DoScan(mode), 0);
  while (strip.GetEndings().size() == before)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  graph.StopWorker();
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `PartitionCase`.
void PrintTo(const PartitionCase& c, std::ostream* os) { *os << c.name; }

class PartitionDeepScan : public testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionDeepScan, FindsAndRecoversTheVolumeOfThePartitionRecord) {
  const PartitionCase& c = GetParam();
  const UnlabelledPartitions disk = UnlabelledPartitionsDisk();
  const KitImage& volume = disk.*c.volume;
  SurveyOptions so;
  so.startAtOnce = false;
  so.diskList = [&] { return nvk::platform::ParseDiskImageList(disk.disk.path); };
  CSystemSurvey survey(std::move(so));
  survey.StartDiskSurvey();
  survey.WaitDone();
  // `record` points into this snapshot, so `snap` must be held as long as the record is used, down
  // to the recovery.
  std::shared_ptr<const SurveySnapshot> snap = survey.GetSnapshot();
  const SurveyVolumeRecord* record = nullptr;
  for (const SurveyVolumeRecord& v : snap->volumes) {
    // The emptiness test must come first: `front()` on an empty list is undefined.
    if (!v.allExtents.empty() && v.allExtents.front().startSector == c.start) record = &v;
  }
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->fileSystemType, c.fileSystemType);

  // Browser and strip are declared before the graph, which is given their addresses, so they are
  // destroyed after it.
  HarnessBrowser browser;
  CHeadlessProgress strip;
  RecoveryGraph graph;
  graph.SetPadForTest(0, 0);
  graph.SetDirectoryTree(&browser);
  graph.SetWindows(&strip, nullptr);
  graph.SelectPartition(const_cast<SurveyVolumeRecord*>(record), 0, snap);
  RunAndWait(graph, strip, 0);
  EXPECT_TRUE(ListOf(browser, nullptr).empty()) << "nothing was deleted";

  // The program's deep scan after a quick scan that found nothing.
  graph.ReleaseController(1);
  RunAndWait(graph, strip, 1);
  uint32_t rootType = kFsNone;
  const Listing deep = ListOf(browser, &rootType);
  EXPECT_EQ(rootType, static_cast<uint32_t>(c.fileSystemType));
  size_t live = 0;
  for (const ManifestEntry* e : volume.manifest.Live()) {
    if (e->directory) continue;
    ++live;
    auto it = deep.find(e->path);
    ASSERT_NE(it, deep.end()) << e->path << " is missing after the deep scan";
    // The `false` demands that the deep scan reports the file as live, not deleted.
    EXPECT_EQ(it->second, std::make_pair(e->size, false)) << e->path;
  }
  // Keeps the loop above from passing on an empty or shortened manifest.
  EXPECT_GE(live, 13u);

  // Recovered through the record's device, every file holds its bytes.
  std::map<std::string, std::string> recovered;
  TempDir out;
  for (CFileNode* root : browser.Roots()) {
    // Walks the tree with an explicit stack and selects every node, folders included, before the
    // job runs on the root.
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      n->SetSelectState(kSelected);
      for (CFileNode* child = n->GetFirstChild(); child != nullptr; child = child->GetNextSibling())
        stack.push_back(child);
    }
    CRecoverJob job;
    job.driver = &graph;
    job.RecoverFolder(nullptr, record->device, root, out.path().c_str(), nullptr, 0);
    // Hashes are keyed by bare file name, so two files of the same name in different folders would
    // overwrite each other here.
    for (const RecoveredFileReport& r : job.report)
      if (!r.path.empty()) recovered[r.name] = Sha256File(r.path);
  }
  for (const ManifestEntry* e : volume.manifest.Live()) {
    if (e->directory) continue;
    // For "a/b.txt" the slash is at 1 and the name starts at 2. Without a slash, `npos + 1` wraps
    // to 0 and the whole path is the name.
    const std::string name = e->path.substr(e->path.find_last_of('/') + 1);
    // A file that was not recovered gets an empty string from `operator[]`, which fails the
    // comparison.
    EXPECT_EQ(recovered[name], e->sha256) << e->path;
  }
  graph.ReleaseController(1);
  graph.SelectPartition(nullptr, 0);
}

// The last argument turns each case's name into the test's suffix, so names may hold only letters,
// digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Volumes, PartitionDeepScan,
    testing::Values(PartitionCase{"exFAT", kFsEXFAT, UnlabelledPartitions::kExfatStart,
                                  &UnlabelledPartitions::exfat},
                    PartitionCase{"NTFS", kFsNTFS, UnlabelledPartitions::kNtfsStart,
                                  &UnlabelledPartitions::ntfs}),
    [](const testing::TestParamInfo<PartitionCase>& info) { return std::string(info.param.name); });

}  // namespace partition_deep_scan_test
}  // namespace nvk::test
