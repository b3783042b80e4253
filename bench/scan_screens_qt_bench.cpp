// The scan screens' cost, offscreen:
//   make IMAGE [GIB]  writes GIB (default 2) GiB of random bytes
//   run IMAGE         a complete scan of IMAGE through the results screen (the strip's 20 ms
//                     animation, the browser attached) against the same scan through the driver
//                     and the headless strip alone (what `recovery_bench complete` runs), both
//                     with a warm cache, in the same run; prints ratio= (screens / reference
//                     throughput) and ok= (ratio at least 0.9)
//   walk [FILES] [CHANGES]  the checked-size walk: CHANGES (default 10,000) check changes on a
//                     result of FILES (default 1,000,000) files; prints the walks made and one
//                     walk's time
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ProgressStripCore.h"
#include "app/core/ResultsScreenCore.h"
#include "app/screens/ScanScreens.h"
#include "bench/FoundEntryFeed.h"
#include "model/nodes/FileNode.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/MessageQueue.h"
#include "platform/gui/Window.h"
#include "storage/DiskDevice.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Returns 0 for a call without arguments; main ignores this value and returns 2 when the arguments
// are wrong.
int Usage(const char* program) {
  std::printf(
      "usage: %s make IMAGE [GIB]\n"
      "       %s run IMAGE\n"
      "       %s walk [FILES] [CHANGES]\n"
      "  make  writes GIB GiB (default 2) of random bytes to IMAGE\n"
      "  run   a complete scan of IMAGE through the results screen against the driver alone;\n"
      "        ends with: bytes= reference_s= screens_s= ratio= ok=\n"
      "  walk  the checked-size walk on a result of FILES files (default 1000000) after CHANGES\n"
      "        check changes (default 10000); ends with: files= changes= walks= walk_ms=\n",
      program, program, program);
  return 0;
}

// Unlike the image of the writer bench, an existing file is truncated and replaced. The block is
// 2^17 numbers of 8 bytes, 1 MiB, so the default 2 GiB takes 2048 writes, each with fresh random
// values. A short write ends the job with 2.
int Make(const std::string& image, uint64_t gib) {
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(image.c_str());
    return 2;
  }
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t done = 0; done < gib << 30; done += block.size() * 8) {
    for (auto& v : block) v = rng();
    if (write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) {
      std::perror("write");
      close(fd);
      return 2;
    }
  }
  close(fd);
  return 0;
}

// Fills the page cache before the first scan; without it that scan alone would pay for the disk
// reads. RunScans has already shown that the image opens.
void WarmRead(const std::string& image) {
  const int fd = open(image.c_str(), O_RDONLY);
  if (fd < 0) return;
  std::vector<char> buffer(8 << 20);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
}

// A browser that keeps nothing (the reference has no view).
class NullBrowser : public IFileSelTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode*, BOOL) override { return 1; }
  int RemoveRoot(CFileNode*) override { return 1; }
  void UpdateNode(CFileNode*) override {}
  // Reports each node as accepted, so the caller sees a browser that turns nothing away although
  // nothing is stored.
  int AddNodesEx(std::vector<CFileNode*>* nodes, std::vector<CFileNode*>* accepted, uint32_t) override {
    accepted->insert(accepted->end(), nodes->begin(), nodes->end());
    return 1;
  }
  int AddRootEx(CFileNode*, Visitor, void*, BOOL) override { return 1; }
  void AddPathFilter(const std::string&) override {}
};

// Uses a graph of its own, with the null browser and the headless strip attached before the scan
// starts. The device, record, browser and strip are declared before the graph, so they are
// destroyed after it.
double ReferenceScan(const std::string& image) {
  CDiskDevice device(image, 512);
  LocationRecord record;
  record.device = &device;
  record.fileSystemType = 8;
  NullBrowser browser;
  CHeadlessProgress strip;
  RecoveryGraph graph;
  graph.SetPadForTest(0, 0);
  graph.SetDirectoryTree(&browser);
  graph.SetWindows(&strip, nullptr);
  graph.SelectPartition(&record, 0);
  graph.dwLossReason = 1;
  // The scan's end is seen by polling for the strip's first ending, so the time can be late by
  // about the 2 ms sleep. Stopping the worker and releasing the controller come after the second
  // clock reading and are not counted.
  const auto start = Clock::now();
  graph.DoScan(1);
  while (strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto end = Clock::now();
  graph.StopWorker();
  graph.ReleaseController(1);
  return Seconds(start, end);
}

// Runs the same scan settings as ReferenceScan, but on the shared graph instance, which is the one
// the wait below watches. It must run on the thread that pumps the window messages.
double ScreensScan(const std::string& image) {
  nvk::gui::EnsureApplication();
  // Answers each message box with 1 at once, so no box can hold up the timed scan waiting for a
  // user.
  nvk::ui::ScopedMessageBoxHook boxes([](const MessageBoxCall&) { return 1; });
  CDiskDevice device(image, 512);
  LocationRecord record;
  record.device = &device;
  record.fileSystemType = 8;
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  graph->SetPadForTest(0, 0);
  nvk::gui::Window host;
  HWND parent = host.Create(nullptr, 0, 0, 1000, 668, WS_POPUP);
  double seconds = 0;
  {
    // The inner scope destroys the results screen before its parent window is destroyed below.
    UiCtrl::RecoveryGraphWnd results;
    results.Create(parent, nullptr, 0, 0, 1000, 668, 0);
    ShowWindow(results.GetHwnd(), SW_SHOW);
    graph->SelectPartition(&record, 0);
    graph->dwLossReason = 1;
    const auto start = Clock::now();
    results.StartScan(1);
    // Messages are handled while waiting, as the screen needs them to move on. All three
    // conditions must hold: the worker has ended, the strip has stopped and Home is enabled. The
    // time therefore covers the screen's closing work too, not only the worker's.
    nvk::msg::WaitPumping([&] {
      return !graph->IsWorkerRunning() && !results.Progress().Strip().Scanning() && results.Core()->HomeEnabled();
    });
    seconds = Seconds(start, Clock::now());
    // The shared graph outlives this function, while record and device are locals, so the graph
    // has to let go of the record before they disappear.
    graph->SelectPartition(nullptr, 0);
    graph->ReleaseController(1);
  }
  host.Destroy();
  return seconds;
}

// Returns 2 only if the image cannot be opened. A ratio below the limit still returns 0, so a
// script has to read ok= from the printed line.
int RunScans(const std::string& image) {
  const int fd = open(image.c_str(), O_RDONLY);
  if (fd < 0) {
    std::printf("scan_screens_qt_bench: cannot open %s\n", image.c_str());
    return 2;
  }
  const uint64_t bytes = static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
  close(fd);
  WarmRead(image);
  // The reference runs before and after the screens' scan; its better time counts.
  double reference = ReferenceScan(image);
  const double screens = ScreensScan(image);
  // Taking the better of two reference times makes the test stricter for the screens. With
  // references of 10.0 s and 9.6 s and screens at 10.4 s, the ratio is 9.6 / 10.4 = 0.923 and
  // ok=1.
  reference = std::min(reference, ReferenceScan(image));
  const double ratio = screens > 0 ? reference / screens : 0;
  std::printf("bytes=%llu reference_s=%.3f screens_s=%.3f ratio=%.3f ok=%d\n",
              static_cast<unsigned long long>(bytes), reference, screens, ratio, ratio >= 0.9 ? 1 : 0);
  return 0;
}

// A host without windows: questions are answered with 1, busy work runs at once on the calling
// thread, and waiting only yields, since there are no messages to pump here.
class WalkHost : public nvk::app::IResultsHost {
 public:
  int Ask(const char*, unsigned) override { return 1; }
  bool RunBehindBusyTip(const char*, std::function<void()> work) override {
    work();
    return true;
  }
  void PumpUntil(const std::function<bool()>& done) override {
    while (!done()) std::this_thread::yield();
  }
  void SizeTextChanged() override { changes.fetch_add(1); }
  std::atomic<int> changes{0};
};

int Walk(size_t files, int changes) {
  RecoveryGraph graph;
  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetFileSystemType(kFsFAT32);
  const std::vector<nvk::bench::Shape> shape = nvk::bench::MakeShape(files, 7);
  size_t i = 0;
  for (const nvk::bench::Shape& s : shape) {
    // The shape keeps its parent id, but each node is added straight to the root, so the walk
    // meets one flat list of files.
    CFileNode* node = nvk::bench::MakeEntry(nvk::bench::Shape{s.id, s.parentId, s.size, s.cluster, false}, i++);
    node->SetSelectState(2);
    root->AddChild(node);
  }
  graph.AddRoot(root);
  WalkHost host;
  nvk::app::CStripProgress strip(nullptr);
  // One format answers each text the core asks for; it takes a count, a size and a unit.
  nvk::app::ResultsScreenCore core(graph, strip, host, [](const char*) { return std::string("%d files (%.2f %s)"); });
  const auto start = Clock::now();
  // The changes come in one burst without pauses. Comparing walks= with changes= in the output
  // shows how many of them led to a walk of their own.
  for (int c = 0; c < changes; ++c) core.OnSelectionChanged(true);
  while (core.SizeText().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Marks the first size text that is not empty, seen by a 1 ms poll; settle_s runs from the first
  // change to this point.
  const auto settled = Clock::now();
  // One walk alone, on this thread, for its time.
  const auto walkStart = Clock::now();
  // The recount and the reading of its totals are timed together.
  root->RecountStats();
  CFileSystemStats stats;
  root->GetStats(&stats);
  const double walkMs = Seconds(walkStart, Clock::now()) * 1000;
  // The core is shut down before the tree is taken apart, so it has no walk left over nodes that
  // are being freed.
  core.Shutdown();
  std::printf("files=%zu changes=%d walks=%llu walk_ms=%.1f settle_s=%.3f checked=%u text=\"%s\"\n", files, changes,
              static_cast<unsigned long long>(core.SizeWalks()), walkMs, Seconds(start, settled),
              stats.selectedFileCount, core.SizeText().c_str());
  // The graph drops its pointer to the root first; deleting the root before that would leave the
  // graph with a dangling one.
  graph.RemoveRoot(root);
  CFileNode::DeleteNode(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(argv[0]);
  const std::string mode = argv[1];
  // A mode without its image argument falls through to the usage text and exit code 2.
  if (mode == "make" && argc >= 3) return Make(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 2);
  if (mode == "run" && argc >= 3) return RunScans(argv[2]);
  if (mode == "walk") {
    const size_t files = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    const int changes = argc >= 4 ? std::atoi(argv[3]) : 10000;
    // strtoull gives 0 for text that is not a number; a count of 0 becomes 1, so the result holds
    // at least one file.
    return Walk(files == 0 ? 1 : files, changes);
  }
  Usage(argv[0]);
  return 2;
}
