// Recovering while the scan worker still adds nodes: the export parks the worker first (the
// driver's automatic pause, then the wait for the park or the end), commits and walks the roots
// while it is parked, and resumes it after; the counts equal the writer's report.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/ExportRun.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanHarness.h"

namespace {

using namespace nvk::test;

KitImage ManyDeletedFat() {
  Content c;
  for (int d = 0; d < 8; ++d) {
    const std::string folder = "/Scan Folder " + std::to_string(d);
    c.Dir(folder);
    for (int k = 0; k < 60; ++k) c.File(folder + "/busy entry " + std::to_string(k) + ".dat", SeededBytes(d * 100 + k, 700 + 37 * k));
    for (int k = 0; k < 60; ++k) c.Delete(folder + "/busy entry " + std::to_string(k) + ".dat");
  }
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 32 * kMiB;
  return MakeFat(o, c);
}

void SelectAllNodes(const std::vector<CFileNode*>& roots) {
  std::vector<CFileNode*> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    n->SetSelectState(kSelected);
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
  }
}

TEST(ExportDuringScan, ParksTheWorkerExportsAndResumesIt) {
  const KitImage image = ManyDeletedFat();
  CDiskDevice disk(image.path, 512);
  HarnessBrowser browser;
  CHeadlessProgress strip;
  SurveyVolumeRecord record;
  record.device = &disk;
  record.fileSystemType = kFsFAT16;
  RecoveryGraph graph;
  graph.SetPadForTest(0, 0);
  graph.SetDirectoryTree(&browser);
  graph.SetWindows(&strip, nullptr);
  graph.SelectPartition(&record, 0);
  ASSERT_EQ(graph.DoScan(0), 0);
  TempDir out;
  size_t rounds = 0;
  // Several exports while the scan runs, each under its own park.
  while (strip.GetEndings().empty() && rounds < 5) {
    ++rounds;
    nvk::app::ScanPark park(graph, [] {});
    // Parked (or ended): the trees hold still while they are checked and read.
    EXPECT_TRUE(!graph.IsWorkerRunning() || strip.GetParkedThreads() > 0);
    const std::vector<CFileNode*> roots = graph.GetRoots();
    if (roots.empty()) continue;
    SelectAllNodes(roots);
    nvk::app::ExportProgressState state;
    nvk::app::ExportRequest request;
    request.graph = &graph;
    request.device = graph.GetFirstSelectedId();
    request.target = out / ("round " + std::to_string(rounds));
    std::filesystem::create_directories(request.target);
    const nvk::app::ExportRunResult run = nvk::app::RunExport(request, state);
    EXPECT_EQ(run.result, kRecoverDone);
    EXPECT_EQ(state.FilesDone(), run.report.size());
    EXPECT_EQ(state.FileCount(), run.report.size());
  }
  // Every pause taken was given back: the scan ran to its end.
  while (strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  graph.StopWorker();
  EXPECT_EQ(graph.bPaused.load(), 0u);
  EXPECT_FALSE(strip.GetEndings().front().cancelled);
  // After the end: every deleted file.
  SelectAllNodes(graph.GetRoots());
  nvk::app::ExportProgressState state;
  nvk::app::ExportRequest request;
  request.graph = &graph;
  request.device = graph.GetFirstSelectedId();
  request.target = out / "after";
  const nvk::app::ExportRunResult run = nvk::app::RunExport(request, state);
  EXPECT_EQ(run.result, kRecoverDone);
  EXPECT_EQ(run.report.size(), 480u);
  EXPECT_EQ(state.FilesDone(), 480u);
  graph.ReleaseController(1);
  graph.WaitForReleases();
}

}  // namespace
