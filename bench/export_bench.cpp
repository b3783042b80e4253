// The recovery and scan-result dialogs' workers against the bare work in the same run:
//   export [FILES] [FOLDER]: FILES small files (default 100,000, 4 KiB each in 100 folders, read
//       from a memory device) recovered by one folder job with the export dialog's callback and
//       with a do-nothing callback, best of three each, in turns; target: the dialog's throughput
//       at least 0.95 of the other.
//   save [NODES] [FOLDER]: a seeded result tree of NODES nodes (default 1,000,000) saved through
//       the save dialog's worker (keys and partition blocks, the tree with the dialog's progress,
//       a new file renamed over the path) and by SaveFileNodeTree alone into a store on a file;
//       target: the worker at least 0.9 of the bare save's throughput.
//       The load of that file through the load worker is then timed: store reading, matching and
//       hand-over to the driver and a browser (no target; figures to watch).
// Without an argument it prints this usage and exits 0.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "app/core/ExportRun.h"
#include "app/core/ImportRun.h"
#include "app/core/ScanResultExport.h"
#include "model/recover/RecoveryWriter.h"
#include "model/store/FileNodeTreeIO.h"
#include "model/store/RSFile.h"
#include "storage/MemoryDevice.h"
#include "storage/SurveyVolumeRecord.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanHarness.h"
#include "tests/model/TreeGenerator.h"
#include "tests/model/WriterTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

class NothingCallback final : public IFileRecoverCallback {
 public:
  int32_t OnStart(uint32_t, uint64_t) override { return 0; }
  int32_t OnFilesDone(uint32_t) override { return 0; }
  int32_t OnBytesDone(uint64_t) override { return 0; }
  int32_t OnFileEnd(uint32_t) override { return 0; }
  int32_t OnFileStart(const char*) override { return 0; }
  int32_t QueryCancel() override { return 0; }
};

int RunExportBench(size_t files, const std::string& base) {
  constexpr uint32_t kFileBytes = 4096;
  constexpr uint32_t kClusters = 2048;  // 1 MiB of device, reused by every file
  std::vector<uint8_t> bytes(static_cast<size_t>(kClusters) * 512);
  std::mt19937_64 rng(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  CMemoryStorageDevice device(bytes, 512);
  nvk::test::writer::Tree tree(kFsNTFS, 0, 1, "BENCH");
  std::vector<CFileNode*> folders;
  for (int f = 0; f < 100; ++f) folders.push_back(tree.Dir(nullptr, "folder " + std::to_string(f)));
  for (size_t i = 0; i < files; ++i) {
    tree.Add(folders[i % folders.size()], [&](nvk::test::writer::WriterProps& p) {
      p.name = "file " + std::to_string(i) + ".bin";
      p.size = kFileBytes;
      p.runs = {{static_cast<int64_t>((i * 8) % (kClusters - 8)), 8}};
    });
  }
  std::printf("export: %zu files of %u bytes in %zu folders\n", files, kFileBytes, folders.size());
  double bestDialog = 1e300, bestNothing = 1e300;
  for (int round = 0; round < 3; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      // In turns, and after the writes of the run before are on disk: neither side pays for the
      // other's write-back.
      const int which = (turn + round) % 2;
      ::sync();
      const std::string target = base + "/round" + std::to_string(round) + (which ? "-nothing" : "-dialog");
      std::filesystem::create_directories(target);
      CRecoverJob job;
      nvk::app::ExportProgressState dialog;
      NothingCallback nothing;
      IFileRecoverCallback* callback = which ? static_cast<IFileRecoverCallback*>(&nothing) : &dialog;
      callback->OnStart(static_cast<uint32_t>(files), static_cast<uint64_t>(files) * kFileBytes);
      const auto start = Clock::now();
      const int32_t r = job.RecoverFolder(callback, &device, tree.root(), target.c_str(), nullptr, 0);
      const double s = Seconds(start);
      if (r != kRecoverDone || job.report.size() != files) {
        std::fprintf(stderr, "export failed: %d, %zu files\n", r, job.report.size());
        return 1;
      }
      (which ? bestNothing : bestDialog) = std::min(which ? bestNothing : bestDialog, s);
      std::filesystem::remove_all(target);
    }
  }
  ::sync();
  const double ratio = bestNothing / bestDialog;
  std::printf("dialog callback %.3f s (%.0f files/s), do-nothing %.3f s (%.0f files/s): ratio %.3f (target >= 0.95) %s\n",
              bestDialog, files / bestDialog, bestNothing, files / bestNothing, ratio, ratio >= 0.95 ? "ok" : "BELOW");
  return 0;
}

int RunSaveBench(size_t nodes, const std::string& base) {
  nvk::test::tree::Generator gen(1);
  std::list<CFileNode*> roots;
  const uint32_t types[] = {kFsFAT32, kFsEXT3, kFsEXFAT, kFsRAW};
  for (uint32_t t : types) roots.push_back(gen.Tree(t, nodes / 4));
  size_t total = 0;
  for (CFileNode* r : roots) total += nvk::test::tree::CountNodes(r);
  SurveyVolumeRecord record;  // no extent: no disk to fingerprint
  record.fileSystemType = kFsFAT32;
  std::snprintf(record.label, sizeof record.label, "%s", "BENCH");
  const std::string bare = base + "/bare.rsf";
  const std::string worker = base + "/worker.rsf";
  double bestBare = 1e300, bestWorker = 1e300;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    {
      CRSDataEx store(CRSData::kModeWrite);
      if (!store.Open(bare.c_str(), true) || !SaveFileNodeTree(roots, &store, nullptr)) return 1;
      store.Close();
    }
    bestBare = std::min(bestBare, Seconds(start));
    start = Clock::now();
    nvk::app::TreeProgress progress;
    nvk::app::ScanResultContent content;
    content.selectionKeys = {"/a", "/b"};
    content.partition = &record;
    content.fingerprint = [](const void*) { return nvk::app::Fingerprint{}; };
    content.writeTrees = [&](IRSData& store) { return SaveFileNodeTree(roots, &store, &progress); };
    if (!nvk::app::ExportScanResult(worker, content)) return 1;
    bestWorker = std::min(bestWorker, Seconds(start));
  }
  const double ratio = bestBare / bestWorker;
  std::printf("save: %zu nodes; worker %.3f s, SaveFileNodeTree alone %.3f s: ratio %.3f (target >= 0.9) %s\n", total,
              bestWorker, bestBare, ratio, ratio >= 0.9 ? "ok" : "BELOW");
  for (CFileNode* r : roots) nvk::test::tree::FreeTree(r);

  nvk::test::HarnessBrowser browser;
  RecoveryGraph graph;
  nvk::app::ImportRequest request;
  request.path = worker;
  request.graph = &graph;
  request.browser = &browser;
  request.loadTrees = [](IRSData& store, IDIRBuildCallback& cb, std::list<CFileNode*>* out) {
    return LoadFileNodeTree(&store, *out, &cb);
  };
  request.waitSurvey = [](uint32_t) { return true; };
  request.liveRecords = [&record] { return nvk::app::LiveRecords{nullptr, {&record}}; };
  request.fingerprint = [](const void*) { return nvk::app::Fingerprint{}; };
  nvk::app::TreeProgress progress;
  nvk::app::ImportTimes times;
  const auto start = Clock::now();
  const int r = nvk::app::RunImport(request, &progress, &times);
  const double s = Seconds(start);
  std::printf("load: result %d in %.3f s; store %.3f s, matching %.3f s, hand-over %.3f s, %u files counted\n", r, s,
              times.storeMs / 1000, times.matchMs / 1000, times.handOverMs / 1000, graph.dwFileCount.load());
  graph.ReleaseController(1);
  graph.WaitForReleases();
  return r == nvk::app::kImportLoaded ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "export") != 0 && std::strcmp(argv[1], "save") != 0)) {
    std::printf(
        "usage: %s export [FILES] [FOLDER]   recover FILES small files (default 100000) with the export\n"
        "                                     dialog's callback and with a do-nothing one\n"
        "       %s save [NODES] [FOLDER]     save NODES nodes (default 1000000) through the save worker\n"
        "                                     and alone, then time the load worker\n",
        argv[0], argv[0]);
    return 0;
  }
  const bool exportMode = std::strcmp(argv[1], "export") == 0;
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (exportMode ? 100000 : 1000000);
  nvk::test::TempDir temp;
  const std::string folder = argc > 3 ? std::string(argv[3]) : temp.path();
  return exportMode ? RunExportBench(count, folder) : RunSaveBench(count, folder);
}
