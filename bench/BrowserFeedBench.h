// The browser model under a large feed, shared by browser_model_bench and recovery_bench's
// browse mode: a million found entries filed by the tree builder (the shape of
// tree_builder_bench's feed) and handed through the scan driver's proxy to the browser, with a
// thread draining the view events, against the same feed into a counting sink; the browser's
// placement of the same nodes replayed without the builder; the memory the
// browser adds; the insertions the views applied; a root click and a commit against a plain
// walk of the result tree. Prints key=value lines.
#pragma once

#include <malloc.h>
#include <time.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/FoundEntryFeed.h"
#include "file_browser/FileSelCtrl.h"
#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/DirectoryTreeBuilder.h"
#include "model/scan/FileSystemTree.h"
#include "model/scan/RecoveryGraph.h"
#include "model/scan/ScanInterfaces.h"
#include "platform/ProgramDir.h"
#include "storage/StorageDevice.h"

namespace nvk::bench {

inline double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

inline size_t HeapInUse() { return mallinfo2().uordblks; }

// The calling thread's processor time: on a shared machine, unlike the wall clock, it leaves out
// the time the thread waited for a processor.
inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wakes the draining thread the way the views' post wakes the user-interface thread.
class BenchWake : public FileSelCtrl::IViewWake {
 public:
  void Wake() override {
    {
      std::lock_guard<std::mutex> g(lock);
      pending = true;
    }
    cv.notify_one();
  }
  // Waits for a wake-up (or a stop); false once stopped.
  bool Wait() {
    std::unique_lock<std::mutex> g(lock);
    cv.wait_for(g, std::chrono::milliseconds(5), [&] { return pending || stopped; });
    pending = false;
    return !stopped;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> g(lock);
      stopped = true;
    }
    cv.notify_one();
  }

 private:
  std::mutex lock;
  std::condition_variable cv;
  bool pending = false;
  bool stopped = false;
};

// The model's user-interface thread for a bench: drains the view events until stopped.
class BenchUiThread {
 public:
  explicit BenchUiThread(FileSelCtrl::CFileVirtualNodeManager* m) : model(m) {
    model->SetWake(&wake);
    std::atomic<bool> ready{false};
    thread = std::thread([this, &ready] {
      model->SetUiThread(std::this_thread::get_id());
      ready = true;
      // As the views' post handler: drain, then let further wake-ups gather for a millisecond,
      // so that a feeder does not pay for waking this thread once per event.
      while (wake.Wait()) {
        model->DrainEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      model->DrainEvents();
    });
    while (!ready.load()) std::this_thread::yield();
  }
  ~BenchUiThread() {
    wake.Stop();
    thread.join();
    model->SetUiThread(std::thread::id());
    model->SetWake(nullptr);
  }

 private:
  FileSelCtrl::CFileVirtualNodeManager* model;
  BenchWake wake;
  std::thread thread;
};

class BenchDevice : public IStorageDevice {
 public:
  BOOL ReadSectors(void*, int64_t, int64_t) override { return 0; }
  uint64_t GetTotalSectors() override { return uint64_t{1} << 31; }
  uint32_t GetSectorSize() override { return 512; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
};

// Counts what reaches the sink and does nothing else.
class CountingDirectoryTree : public IDirectoryTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>* nodes, uint32_t) override {
    shown += nodes->size();
    return 1;
  }
  int AddRoot(CFileNode*, BOOL) override { return 1; }
  int RemoveRoot(CFileNode*) override { return 1; }
  void UpdateNode(CFileNode*) override {}
  uint64_t shown = 0;
};

// One feed of the entries through a complete-scan tree builder into tree. The builder is kept
// (its result tree stays alive) until the caller destroys it.
struct BuilderFeed {
  CDirectoryTreeBuilder* builder = nullptr;
  double seconds = 0;
  double cpuSeconds = 0;  // the feeding thread's
  double clockFrom = 0, clockTo = 0;  // the steady clock at the feed's start and end (to cut a profile to it)
  long peakGrowthKiB = 0;
  size_t heapGrowth = 0;
  CFileSystemNode* root = nullptr;
  std::vector<CFileNode*> order;  // the entries in the order they were handed in (some may be freed)
};

inline BuilderFeed FeedThroughBuilder(IDirectoryTree* tree, const std::vector<Shape>& shape, BenchDevice* device,
                                      CRecoveryFilter* filter) {
  BuilderFeed r;
  std::vector<CFileNode*> nodes(shape.size());
  for (size_t k = 0; k < shape.size(); ++k) nodes[k] = MakeEntry(shape[k], k);
  const long peakBefore = PeakRssKiB();
  const size_t heapBefore = HeapInUse();
  r.builder = static_cast<CDirectoryTreeBuilder*>(CreateDirectoryTreeBuilder());
  r.builder->Init("bench", tree, filter, 1, device, 0);
  r.root = CFileSystemNode::Create();
  r.root->SetId(kRootId);
  r.root->SetFileSystemType(kFsEXT3);
  r.root->SetProperties(CreateFolderProperties(kFsEXT3, "EXT3"));
  r.builder->AddRootNode(r.root);
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = ThreadCpuSeconds();
  for (CFileNode* n : nodes) {
    uint32_t error = 0;
    if (r.builder->AddFoundEntry(n, kEntryExt2, &error) == 0) CFileNode::DeleteNode(n);
  }
  r.cpuSeconds = ThreadCpuSeconds() - cpuStart;
  r.seconds = SecondsSince(start);
  r.clockFrom = std::chrono::duration<double>(start.time_since_epoch()).count();
  r.clockTo = r.clockFrom + r.seconds;
  r.peakGrowthKiB = PeakRssKiB() - peakBefore;
  r.heapGrowth = HeapInUse() - heapBefore;
  r.order = std::move(nodes);
  return r;
}

// The browser's own share of a feed: the nodes the builder placed are handed to the browser
// again, one per call through the proxy and in the order they were found, with the builder
// left out. The browser is emptied first; it holds the same nodes afterwards.
inline double ReplayIntoBrowser(RecoveryGraph::DetourTree* detour, const BuilderFeed& feed) {
  std::unordered_set<CFileNode*> live;
  std::vector<CFileNode*> walk;
  for (CFileSystemTree* t : feed.builder->GetTrees()) walk.push_back(t->GetRoot());
  while (!walk.empty()) {
    CFileNode* n = walk.back();
    walk.pop_back();
    live.insert(n);
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) walk.push_back(c);
  }
  std::vector<CFileNode*> order;
  order.reserve(feed.order.size());
  for (CFileNode* n : feed.order) {
    if (live.count(n) != 0 && n->GetParent() != nullptr) order.push_back(n);
  }
  for (CFileSystemTree* t : feed.builder->GetTrees()) detour->RemoveRoot(t->GetRoot());
  FileSelCtrl::CFileSelCtrl::GetInstance()->Reset();
  std::vector<CFileNode*> one(1);
  const auto start = std::chrono::steady_clock::now();
  for (CFileSystemTree* t : feed.builder->GetTrees()) detour->AddRoot(t->GetRoot(), 0);
  for (CFileNode* n : order) {
    one[0] = n;
    detour->AddNodes(&one, 0);
  }
  return SecondsSince(start);
}

// What RunMillionFeed measured.
struct FeedFigures {
  double feedRatio = 0;
  double bytesPerEntry = 0;
  double eventsPerNode = 0;
  double clickRatio = 0;
  double commitRatio = 0;
};

// drainingThread false: the events wait until the feed ended (the feed's own cost alone).
inline FeedFigures RunMillionFeed(size_t total, bool drainingThread = true, int rounds = 3) {
  using namespace FileSelCtrl;
  const std::vector<Shape> shape = MakeShape(total, 20261214);
  BenchDevice device;
  CRecoveryFilter filter;
  filter.SetMask(127);
  CFileVirtualNodeManager* model = CFileVirtualNodeManager::GetInstance();
  model->CreateRoots(GetModuleDir() + "Resource/FileType.xml");
  RecoveryGraph graph;
  RecoveryGraph::DetourTree detour(&graph);
  detour.SetTarget(CFileSelCtrl::GetInstance());

  // Rounds of the sink's feed, then the browser's; the feed times are each the best round (a
  // shared machine only ever slows a round down). The memory comes from the first round: the
  // peak the sink's feed leaves is what the browser's must exceed. The last browser round's trees
  // stay for the click and the commit.
  BuilderFeed plain, browsed;
  double bestPlain = 0, bestBrowsed = 0, bestPlainCpu = 0, bestBrowsedCpu = 0, bestReplay = 0;
  long peakAdded = 0;
  size_t heapAdded = 0;
  rounds = std::max(1, rounds);
  uint64_t eventsBefore = 0, eventsAfter = 0;
  for (int round = 0; round < rounds; ++round) {
    eventsBefore = model->GetAppliedInsertions();
    CountingDirectoryTree sink;
    plain = FeedThroughBuilder(&sink, shape, &device, &filter);
    plain.builder->Destroy();
    std::vector<CFileNode*>().swap(plain.order);  // as before the feed, for the browser's feed's peak
    if (!drainingThread) {
      browsed = FeedThroughBuilder(&detour, shape, &device, &filter);
      model->DrainEvents();
    } else {
      BenchUiThread ui(model);
      browsed = FeedThroughBuilder(&detour, shape, &device, &filter);
    }
    eventsAfter = model->GetAppliedInsertions();
    double replay = 0;
    if (!drainingThread) {
      replay = ReplayIntoBrowser(&detour, browsed);
      model->DrainEvents();
    } else {
      BenchUiThread ui(model);
      replay = ReplayIntoBrowser(&detour, browsed);
    }
    bestReplay = round == 0 ? replay : std::min(bestReplay, replay);
    std::vector<CFileNode*>().swap(browsed.order);
    if (round == 0) {
      peakAdded = browsed.peakGrowthKiB - plain.peakGrowthKiB;
      heapAdded = browsed.heapGrowth > plain.heapGrowth ? browsed.heapGrowth - plain.heapGrowth : 0;
    }
    bestPlain = round == 0 ? plain.seconds : std::min(bestPlain, plain.seconds);
    bestBrowsed = round == 0 ? browsed.seconds : std::min(bestBrowsed, browsed.seconds);
    bestPlainCpu = round == 0 ? plain.cpuSeconds : std::min(bestPlainCpu, plain.cpuSeconds);
    bestBrowsedCpu = round == 0 ? browsed.cpuSeconds : std::min(bestBrowsedCpu, browsed.cpuSeconds);
    if (round + 1 < rounds) {
      for (CFileSystemTree* t : browsed.builder->GetTrees()) detour.RemoveRoot(t->GetRoot());
      browsed.builder->Destroy();
      CFileSelCtrl::GetInstance()->Reset();
    }
  }
  plain.seconds = bestPlain;
  browsed.seconds = bestBrowsed;
  const std::vector<CFileSystemTree*>& trees = browsed.builder->GetTrees();

  // A plain walk of the result tree that sets every node's selection, then the browser's root
  // click and its commit over the same files.
  std::vector<CFileNode*> roots;
  for (CFileSystemTree* t : trees) roots.push_back(t->GetRoot());
  auto start = std::chrono::steady_clock::now();
  size_t walked = 0;
  std::vector<CFileNode*> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    n->SetSelectState(kSelected);
    ++walked;
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
  }
  const double plainWalk = SecondsSince(start);
  start = std::chrono::steady_clock::now();
  model->Click(model->GetDirectoryRoot(), kUnchecked);
  const double click = SecondsSince(start);
  model->Click(model->GetDirectoryRoot(), kChecked);
  start = std::chrono::steady_clock::now();
  model->Commit();
  const double commit = SecondsSince(start);
  model->DrainEvents();

  // Nodes that may be announced: every folder node and every group or page that holds files.
  size_t folderNodes = 0;
  std::vector<CBindingNode*> pending{model->GetDirectoryRoot()};
  while (!pending.empty()) {
    CBindingNode* n = pending.back();
    pending.pop_back();
    if (n != model->GetDirectoryRoot()) ++folderNodes;
    for (CBindingNode* c : *n->GetChildList()) pending.push_back(c);
  }
  size_t groups = 0;
  for (CFileVirtualNode* top : {static_cast<CFileVirtualNode*>(model->GetTypeRoot()),
                                static_cast<CFileVirtualNode*>(model->GetDateRoot())}) {
    std::vector<CFileVirtualNode*> walk(top->Children().begin(), top->Children().end());
    while (!walk.empty()) {
      CFileVirtualNode* g = walk.back();
      walk.pop_back();
      if (!g->IsEmpty()) ++groups;
      walk.insert(walk.end(), g->Children().begin(), g->Children().end());
    }
  }
  const uint64_t events = eventsAfter - eventsBefore;
  std::printf("feed entries=%zu files=%d folders=%zu groups=%zu events=%llu walked=%zu\n", total,
              model->GetTypeRoot()->GetEntryCount(), folderNodes, groups, static_cast<unsigned long long>(events),
              walked);
  std::printf("feed rounds=%d (best of each) sink_s=%.3f place_s=%.3f feed_ratio=%.2f (target <= 2)\n", rounds,
              plain.seconds, browsed.seconds,
              plain.seconds > 0 ? browsed.seconds / plain.seconds : 0.0);
  // The same on the feeding thread's processor time: steadier than the wall clock on a loaded
  // machine, but blind to time the feeder spends waiting for the model lock.
  std::printf("feed sink_cpu_s=%.3f place_cpu_s=%.3f feed_cpu_ratio=%.2f\n", bestPlainCpu, bestBrowsedCpu,
              bestPlainCpu > 0 ? bestBrowsedCpu / bestPlainCpu : 0.0);
  // The browser's placement alone against the builder alone: the feed ratio can reach 2 only
  // where this is at most 1.
  std::printf("feed replay_s=%.3f replay_ratio=%.2f (the browser's placement of the same nodes without the builder)\n",
              bestReplay, plain.seconds > 0 ? bestReplay / plain.seconds : 0.0);
  std::printf("feed last_sink_clock=%.6f,%.6f last_place_clock=%.6f,%.6f (steady clock, for perf report --time)\n",
              plain.clockFrom, plain.clockTo, browsed.clockFrom, browsed.clockTo);
  std::printf("feed bytes_per_entry=%.1f (peak RSS beyond the sink's; target <= 64) heap_bytes_per_entry=%.1f\n",
              static_cast<double>(peakAdded) * 1024.0 / static_cast<double>(total),
              static_cast<double>(heapAdded) / static_cast<double>(total));
  std::printf("feed events_per_node=%.3f (target <= 1)\n",
              folderNodes + groups > 0 ? static_cast<double>(events) / static_cast<double>(folderNodes + groups) : 0.0);
  std::printf("feed walk_s=%.3f click_s=%.3f commit_s=%.3f click_ratio=%.2f commit_ratio=%.2f (targets <= 3)\n",
              plainWalk, click, commit, plainWalk > 0 ? click / plainWalk : 0.0,
              plainWalk > 0 ? commit / plainWalk : 0.0);

  FeedFigures figures;
  figures.feedRatio = plain.seconds > 0 ? browsed.seconds / plain.seconds : 0.0;
  figures.bytesPerEntry = static_cast<double>(peakAdded) * 1024.0 / static_cast<double>(total);
  figures.eventsPerNode =
      folderNodes + groups > 0 ? static_cast<double>(events) / static_cast<double>(folderNodes + groups) : 0.0;
  figures.clickRatio = plainWalk > 0 ? click / plainWalk : 0.0;
  figures.commitRatio = plainWalk > 0 ? commit / plainWalk : 0.0;

  // The driver's release: the browser lets go of every root before the nodes go.
  for (CFileNode* r : roots) detour.RemoveRoot(r);
  browsed.builder->Destroy();
  model->ReleaseRoots();
  CFileSelCtrl::DestroyInstance();
  return figures;
}

}  // namespace nvk::bench
