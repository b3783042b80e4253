/*
 * Checks that scanning a volume record of a disk survey, and recovering what was found, gives the
 * same result while new surveys keep replacing the published snapshot. The helper selects the NTFS
 * record, scans it, recovers every found file and returns a sorted listing. The test runs it on
 * the same survey first with no refreshes and then with twenty, and compares listings, file counts
 * and hashes. The record lives inside its snapshot, so the graph's selection has to hold that
 * snapshot until recovery has finished with the device.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/recover/RecoverJob.h"
#include "platform/DiskAccess.h"
#include "storage/SystemSurvey.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/ScanHarness.h"

namespace nvk::test {
namespace survey_scan_mt_test {

using Listing = std::vector<std::tuple<std::string, uint64_t, bool>>;

// The sha256 of every file the job wrote, by the found file's name.
using Recovered = std::vector<std::pair<std::string, std::string>>;

// A deleted-file scan of a survey record, the snapshot held by the driver's selection; while it
// runs, and while everything it found is recovered through the record's device, `refreshes`
// survey runs replace the published snapshot.
Listing ScanSurveyRecord(CSystemSurvey& survey, int refreshes, uint64_t* fileCount, Recovered* recovered) {
  std::shared_ptr<const SurveySnapshot> snap = survey.GetSnapshot();
  const SurveyVolumeRecord* record = nullptr;
  // The pointer leads into the snapshot's own list, so it is valid only while someone holds the
  // snapshot. If there were several NTFS volumes, the last would be taken.
  for (const SurveyVolumeRecord& v : snap->volumes)
    if (v.fileSystemType == kFsNTFS) record = &v;
  if (!record) return {};
  // The browser and the progress strip are declared before the graph, which is given their
  // addresses, so they are destroyed after it.
  HarnessBrowser browser;
  CHeadlessProgress strip;
  RecoveryGraph graph;
  graph.SetPadForTest(0, 0);
  graph.SetDirectoryTree(&browser);
  graph.SetWindows(&strip, nullptr);
  // The snapshot is passed along with the record so that the selection shares its ownership; this
  // has to happen before the local reference is dropped.
  graph.SelectPartition(const_cast<SurveyVolumeRecord*>(record), 0, snap);
  snap.reset();  // from here only the selection keeps the record alive
  if (graph.DoScan(0) != 0) return {};
  for (int i = 0; i < refreshes; ++i) survey.StartDiskSurvey();
  while (strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  graph.StopWorker();
  // The first batch of surveys ends here, so the second batch below overlaps the recovery and not
  // the scan.
  survey.WaitDone();
  // Recovery reads the record's device while the survey publishes new snapshots again.
  for (int i = 0; i < refreshes; ++i) survey.StartDiskSurvey();
  for (CFileNode* root : browser.Roots()) {
    // Marks the root and everything under it as selected, with an explicit stack in place of
    // recursion.
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      n->SetSelectState(kSelected);
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    }
    // Each root gets its own output directory, which is removed at the end of the loop body, so
    // the hashes have to be taken before then.
    TempDir out;
    CRecoverJob job;
    job.driver = &graph;
    job.RecoverFolder(nullptr, record->device, root, out.path().c_str(), nullptr, 0);
    for (const RecoveredFileReport& r : job.report)
      if (!r.path.empty()) recovered->emplace_back(r.name, Sha256File(r.path));
  }
  survey.WaitDone();
  // Sorting both results makes the comparison independent of the order in which files were found
  // or reported.
  std::sort(recovered->begin(), recovered->end());
  Listing out;
  for (const FoundPartition& p : browser.Collect())
    for (const FoundFile& f : p.files) out.emplace_back(f.path, f.size, f.deleted);
  std::sort(out.begin(), out.end());
  *fileCount = graph.dwFileCount.load();
  graph.ReleaseController(1);
  graph.SelectPartition(nullptr, 0);
  return out;
}

TEST(SurveyScanMt, DeletedScanOfARecordIsTheSameDuringRefreshes) {
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  options.label = "SURVEYSCAN";
  const KitImage ntfs = MakeNtfs(options, Content()
                                              .Dir("/docs")
                                              .File("/docs/keep.txt", std::string(4000, 'k'))
                                              .File("/docs/gone.txt", std::string(9000, 'g'))
                                              .Delete("/docs/gone.txt"));
  DiskOptions d;
  d.sizeBytes = 64 * kMiB;
  // 32768 sectors of 512 bytes are 16 MiB, exactly the size of the volume placed at sector 2048.
  d.sfdiskScript = "label: dos\nstart=2048, size=32768, type=7\n";
  d.volumes = {{2048, ntfs.path}};
  const KitImage disk = MakeDisk(d);
  SurveyOptions so;
  so.startAtOnce = false;
  so.diskList = [&] { return nvk::platform::ParseDiskImageList(disk.path); };
  CSystemSurvey survey(std::move(so));
  survey.StartDiskSurvey();
  survey.WaitDone();
  uint64_t quietCount = 0, busyCount = 0;
  Recovered quietFiles, busyFiles;
  const Listing quiet = ScanSurveyRecord(survey, 0, &quietCount, &quietFiles);
  const Listing busy = ScanSurveyRecord(survey, 20, &busyCount, &busyFiles);
  // The helper returns an empty listing when it finds no record or the scan fails, so two failed
  // runs would compare equal without this check.
  ASSERT_FALSE(quiet.empty());
  EXPECT_EQ(busy, quiet);
  EXPECT_EQ(busyCount, quietCount);
  EXPECT_EQ(busyFiles, quietFiles);
  const ManifestEntry* gone = ntfs.manifest.Find("/docs/gone.txt");
  ASSERT_NE(gone, nullptr);
  // The hash ties the recovered bytes to the file as it was before deletion; comparing the two
  // runs alone would accept the same wrong content twice.
  EXPECT_NE(std::find(quietFiles.begin(), quietFiles.end(), std::make_pair(std::string("gone.txt"), gone->sha256)),
            quietFiles.end());
  // Only the end of the path is compared, so the folders above the file do not matter, but its
  // size and deleted mark do.
  EXPECT_TRUE(std::any_of(quiet.begin(), quiet.end(), [](const Listing::value_type& f) {
    const std::string& path = std::get<0>(f);
    return path.size() >= 8 && path.compare(path.size() - 8, 8, "gone.txt") == 0 &&
           std::get<1>(f) == 9000 && std::get<2>(f);
  }));
}

}  // namespace survey_scan_mt_test
}  // namespace nvk::test
