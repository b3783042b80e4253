// The recovery and scan-result dialogs' workers against the bare work in the same run:
//   export [FILES] [FOLDER] [ROUNDS]: FILES small files (default 100,000, 4 KiB each in 100
//       folders, read from a memory device) recovered folder by folder with the export dialog's
//       callback and with a do-nothing callback, both in every round (default 7), interleaved
//       folder by folder with the order alternating; into FOLDER, else a folder in /dev/shm when
//       there is one, else a temporary folder. The medians of the rounds' times and ratios are
//       reported, and the callbacks' own cost per file, timed alone. Target: the dialog's
//       throughput at least 0.95 of the other.
//   save [NODES] [FOLDER]: a seeded result tree of NODES nodes (default 1,000,000) saved through
//       the save dialog's worker (keys and partition blocks, the tree with the dialog's progress,
//       a new file renamed over the path) and by SaveFileNodeTree alone into a store on a file;
//       target: the worker at least 0.9 of the bare save's throughput.
//       The load of that file through the load worker is then timed: store reading, matching and
//       hand-over to the driver and a browser (no target; figures to watch).
// Without an argument it prints this usage and exits 0.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "app/core/ExportRun.h"
#include "app/core/ImportRun.h"
#include "app/core/ScanResultExport.h"
#include "model/nodes/FileNodeTreeIO.h"
#include "model/recover/RecoverJob.h"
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

// The machine's load averages, as uptime shows them.
std::string LoadAverages() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// The calls the writer makes for one small file, with nothing else around them: what a callback
// costs per file by itself.
double CallbackNanosPerFile(IFileRecoverCallback& callback, const std::vector<std::string>& names, uint32_t fileBytes) {
  callback.OnStart(static_cast<uint32_t>(names.size()), static_cast<uint64_t>(names.size()) * fileBytes);
  const auto start = Clock::now();
  int32_t sink = 0;
  for (const std::string& name : names) {
    sink |= callback.OnFileStart(name.c_str());
    sink |= callback.QueryCancel();
    sink |= callback.OnBytesDone(fileBytes);
    sink |= callback.OnFileEnd(0);
    sink |= callback.OnFilesDone(1);
  }
  const double s = Seconds(start);
  if (sink != 0) std::fprintf(stderr, "a callback answered %d\n", sink);
  return s * 1e9 / static_cast<double>(names.size());
}

int RunExportBench(size_t files, const std::string& base, int rounds) {
  constexpr uint32_t kFileBytes = 4096;
  constexpr uint32_t kClusters = 2048;  // 1 MiB of device, reused by every file
  std::vector<uint8_t> bytes(static_cast<size_t>(kClusters) * 512);
  std::mt19937_64 rng(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  CMemoryStorageDevice device(bytes, 512);
  nvk::test::writer::Tree tree(kFsNTFS, 0, 1, "BENCH");
  std::vector<CFileNode*> folders;
  for (int f = 0; f < 100; ++f) folders.push_back(tree.Dir(nullptr, "folder " + std::to_string(f)));
  std::vector<std::string> names;
  names.reserve(files);
  for (size_t i = 0; i < files; ++i) {
    names.push_back("file " + std::to_string(i) + ".bin");
    tree.Add(folders[i % folders.size()], [&](nvk::test::writer::WriterProps& p) {
      p.name = names.back();
      p.size = kFileBytes;
      p.runs = {{static_cast<int64_t>((i * 8) % (kClusters - 8)), 8}};
    });
  }
  std::printf("export: %zu files of %u bytes in %zu folders, %d rounds; load averages %s\n", files, kFileBytes,
              folders.size(), rounds, LoadAverages().c_str());

  // The callbacks alone, several times each, in turns.
  std::vector<double> dialogNs, nothingNs;
  for (int round = 0; round < 5; ++round) {
    nvk::app::ExportProgressState dialog;
    NothingCallback nothing;
    dialogNs.push_back(CallbackNanosPerFile(dialog, names, kFileBytes));
    nothingNs.push_back(CallbackNanosPerFile(nothing, names, kFileBytes));
  }

  // Both callbacks in every round, interleaved folder by folder (each folder's 1,000 files by one
  // and then the other, the order alternating), so that a change of the machine's load falls on
  // both alike; the medians of the rounds' times and of their ratios are reported.
  std::vector<double> dialogS, nothingS, ratios;
  for (int round = 0; round < rounds; ++round) {
    // After the writes of the round before are on disk: no round pays for another's write-back.
    ::sync();
    const std::string roundFolder = base + "/round" + std::to_string(round);
    double took[2] = {0, 0};
    size_t recovered[2] = {0, 0};
    for (size_t f = 0; f < folders.size(); ++f) {
      for (int turn = 0; turn < 2; ++turn) {
        const int which = static_cast<int>((turn + f + static_cast<size_t>(round)) % 2);  // 0 dialog, 1 do-nothing
        const std::string target = roundFolder + (which ? "/nothing" : "/dialog");
        std::filesystem::create_directories(target);
        CRecoverJob job;
        nvk::app::ExportProgressState dialog;
        NothingCallback nothing;
        IFileRecoverCallback* callback = which ? static_cast<IFileRecoverCallback*>(&nothing) : &dialog;
        callback->OnStart(static_cast<uint32_t>(files), static_cast<uint64_t>(files) * kFileBytes);
        const auto start = Clock::now();
        const int32_t r = job.RecoverFolder(callback, &device, folders[f], target.c_str(), nullptr, 0);
        took[which] += Seconds(start);
        if (r != kRecoverDone) {
          std::fprintf(stderr, "export failed: %d\n", r);
          return 1;
        }
        recovered[which] += job.report.size();
      }
    }
    if (recovered[0] != files || recovered[1] != files) {
      std::fprintf(stderr, "export recovered %zu and %zu of %zu files\n", recovered[0], recovered[1], files);
      return 1;
    }
    std::filesystem::remove_all(roundFolder);
    dialogS.push_back(took[0]);
    nothingS.push_back(took[1]);
    ratios.push_back(took[1] / took[0]);
    std::printf("  round %d: dialog %.3f s, do-nothing %.3f s, ratio %.3f\n", round + 1, took[0], took[1], ratios.back());
  }
  ::sync();
  const double dialogMedian = Median(dialogS), nothingMedian = Median(nothingS);
  const double ratio = Median(ratios);
  const double perFileNs = dialogMedian * 1e9 / static_cast<double>(files);
  const double extraNs = Median(dialogNs) - Median(nothingNs);
  std::printf("callbacks alone: dialog %.1f ns per file, do-nothing %.1f ns per file: %.1f ns more, %.3f%% of the %.0f ns "
              "a file takes\n",
              Median(dialogNs), Median(nothingNs), extraNs, 100.0 * extraNs / perFileNs, perFileNs);
  double dialogTotal = 0, nothingTotal = 0;
  for (double t : dialogS) dialogTotal += t;
  for (double t : nothingS) nothingTotal += t;
  // The rounds' own ratio is the measure: each round's two sides ran under the same load, while
  // the medians of the two sides' times may come from different rounds.
  std::printf("median round: dialog callback %.3f s (%.0f files/s), do-nothing %.3f s (%.0f files/s); all rounds: "
              "ratio %.3f\n",
              dialogMedian, files / dialogMedian, nothingMedian, files / nothingMedian, nothingTotal / dialogTotal);
  std::printf("median of the rounds' ratios %.3f (target >= 0.95) %s; load averages %s\n", ratio,
              ratio >= 0.95 ? "ok" : "BELOW", LoadAverages().c_str());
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
        "usage: %s export [FILES] [FOLDER] [ROUNDS]   recover FILES small files (default 100000) with\n"
        "                                     the export dialog's callback and with a do-nothing one,\n"
        "                                     in ROUNDS rounds (default 7)\n"
        "       %s save [NODES] [FOLDER]     save NODES nodes (default 1000000) through the save worker\n"
        "                                     and alone, then time the load worker\n",
        argv[0], argv[0]);
    return 0;
  }
  const bool exportMode = std::strcmp(argv[1], "export") == 0;
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (exportMode ? 100000 : 1000000);
  nvk::test::TempDir temp;
  // Exports go to a tmpfs folder when there is one: the disk's write-back and other programs'
  // use of the disk would otherwise swamp a difference of a few percent.
  std::string folder = temp.path();
  if (exportMode && std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
    folder = "/dev/shm/export_bench." + std::to_string(::getpid());
  }
  if (argc > 3 && argv[3][0] != '\0') folder = argv[3];
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
  if (!exportMode) return RunSaveBench(count, folder);
  const int rc = RunExportBench(count, folder, rounds);
  if (folder.rfind("/dev/shm/export_bench.", 0) == 0) std::filesystem::remove_all(folder);
  return rc;
}
