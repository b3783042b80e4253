// Cost of filing found entries into trees: a million entries of a realistic directory tree fed
// through AddFoundEntry (complete scan, no filtering), parent-first and shuffled; the memory per
// filed entry; the ownership counting of FinishSearch over a million nodes; the evaluation of
// 2,000 candidate partitions.
//
//   tree_builder_bench run [entries [rounds]]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench/FoundEntryFeed.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/DataRun.h"
#include "model/scan/DirectoryTreeBuilder.h"
#include "model/nodes/FileNode.h"
#include "model/scan/FileSystemTree.h"
#include "model/filter/FileTypeFilter.h"
#include "model/scan/PartitionEvaluation.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/ScannerRecord.h"
#include "model/scan/SearchInterfaces.h"
#include "storage/StorageDevice.h"
#include "tests/model/ScanFakes.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

long MaxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

class Device : public IStorageDevice {
 public:
  BOOL ReadSectors(void*, int64_t, int64_t) override { return 0; }
  uint64_t GetTotalSectors() override { return uint64_t{1} << 31; }
  uint32_t GetSectorSize() override { return 512; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
};

// Counts what reaches the browser and does nothing else.
class CountingTree : public IDirectoryTree {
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

// An Ext2/3 searcher that claims every node of its partition's tree.
class ClaimingSearcher : public nvk::test::NullExt2Searcher {
 public:
  BOOL OwnsNode(CFileNode*, CSearchedPartitionInfo*) override { return 1; }
  BOOL LoadFileProperties(CFileNode*, CSearchedPartitionInfo*) override { return 1; }
};

using nvk::bench::kRootId;
using nvk::bench::MakeEntry;
using nvk::bench::MakeShape;
using nvk::bench::Shape;

// Processor time of the process: a busy machine disturbs it less than the wall clock.
double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct FeedResult {
  // Steady-clock seconds at the start and the end of the feed (to cut a profile to it).
  double startedAt = 0;
  double endedAt = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  long rssGrowthKb = 0;
  uint64_t dropped = 0;
  uint64_t shown = 0;
  double finishSearchSeconds = 0;
  double countingSeconds = 0;
  uint64_t claimed = 0;
};

FeedResult Feed(const std::vector<Shape>& shape, const std::vector<size_t>& order, bool countOwnership) {
  FeedResult r;
  Device device;
  CountingTree tree;
  CRecoveryFilter filter;
  filter.SetMask(127);
  const long rssBefore = MaxRssKb();
  auto* builder = static_cast<CDirectoryTreeBuilder*>(CreateDirectoryTreeBuilder());
  builder->Init("bench", &tree, &filter, 1, &device, 0);
  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetId(kRootId);
  root->SetFileSystemType(kFsEXT3);
  root->SetProperties(CreateFolderProperties(kFsEXT3, "EXT3"));
  builder->AddRootNode(root);
  std::vector<CFileNode*> nodes(order.size());
  for (size_t k = 0; k < order.size(); ++k) nodes[k] = MakeEntry(shape[order[k]], order[k]);
  const double cpuStart = CpuSeconds();
  const auto start = Clock::now();
  for (CFileNode* n : nodes) {
    uint32_t error = 0;
    if (builder->AddFoundEntry(n, kEntryExt2, &error) == 0) CFileNode::DeleteNode(n);
  }
  const auto end = Clock::now();
  r.seconds = Seconds(start, end);
  r.cpuSeconds = CpuSeconds() - cpuStart;
  r.startedAt = std::chrono::duration<double>(start.time_since_epoch()).count();
  r.endedAt = std::chrono::duration<double>(end.time_since_epoch()).count();
  r.rssGrowthKb = MaxRssKb() - rssBefore;
  r.dropped = builder->GetCapReport().droppedEntries;
  r.shown = tree.shown;
  if (countOwnership) {
    CSearchedPartitionInfo partition(512);
    partition.dwFileSystemType = kFsEXT3;
    partition.u64TotalSectors = 1000000;
    partition.u64Points = 10;
    ClaimingSearcher searcher;
    searcher.partition = &partition;
    partition.SetSearchController(&searcher);
    builder->AddCandidate(&partition);
    // The counting alone, as FinishSearch does it (every node offered to the partition)...
    const auto c0 = Clock::now();
    CFileSystemTree* found = builder->GetTrees().front();
    uint64_t claimed = 0;
    for (uint64_t i = 0, n = found->GetNodeCount(); i < n; ++i) claimed += partition.OwnsNode(found->GetNodeAt(i));
    r.countingSeconds = Seconds(c0, Clock::now());
    r.claimed = claimed;
    // ...and the whole of FinishSearch, which also frees the scan-time tree's million nodes.
    const auto t0 = Clock::now();
    builder->FinishSearch();
    r.finishSearchSeconds = Seconds(t0, Clock::now());
    r.dropped += builder->GetCapReport().droppedPartitionTypes.size();
  }
  builder->Destroy();
  return r;
}

double EvaluateCandidates(size_t count) {
  std::mt19937_64 rng(7);
  std::vector<CSearchedPartitionInfo> dummy;
  std::vector<std::unique_ptr<CSearchedPartitionInfo>> candidates;
  CEvaluation evaluation;
  evaluation.SetDiskInfo(uint64_t{1} << 32, 1);
  for (size_t i = 0; i < count; ++i) {
    auto p = std::make_unique<CSearchedPartitionInfo>(512);
    p->dwFileSystemType = static_cast<uint32_t>(rng() % 8);
    p->u64AreaStart = rng() % (uint64_t{1} << 32);
    p->u64TotalSectors = rng() % (uint64_t{1} << 26);
    p->u64Points = rng() % 1000;
    p->u64Confirmations = rng() % 20;
    p->u64RawMatches = rng() % 50;
    evaluation.AddCandidate(p.get());
    candidates.push_back(std::move(p));
  }
  std::vector<CSearchedPartitionInfo*> out;
  const auto t0 = Clock::now();
  evaluation.GetSelected(&out);
  return Seconds(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  const bool shuffledOnly = argc >= 2 && std::strcmp(argv[1], "shuffled-only") == 0;
  const bool parentFirstOnly = argc >= 2 && std::strcmp(argv[1], "parent-first-only") == 0;
  if (argc < 2 || (std::strcmp(argv[1], "run") != 0 && !shuffledOnly && !parentFirstOnly)) {
    std::printf(
        "usage: %s run|shuffled-only|parent-first-only [entries [rounds]]\n"
        "  Feeds the entries (default 1000000) of a generated volume tree through the tree builder's\n"
        "  AddFoundEntry, parent-first and shuffled in turn for some rounds (default 5), and prints the\n"
        "  median time per entry, the memory per filed entry, the median shuffled/parent-first ratio,\n"
        "  FinishSearch's ownership counting and the evaluation of 2,000 candidates. shuffled-only and\n"
        "  parent-first-only run one feed of that order (for a profiler).\n",
        argv[0]);
    return 0;
  }
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::vector<Shape> shape = MakeShape(count, 20261214);
  std::vector<size_t> parentFirst(count);
  for (size_t i = 0; i < count; ++i) parentFirst[i] = i;
  std::vector<size_t> shuffled = parentFirst;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(99));

  if (shuffledOnly || parentFirstOnly) {
    // The second feed is the one reported: the first leaves the heap as a long scan would.
    Feed(shape, shuffledOnly ? shuffled : parentFirst, false);
    const FeedResult r = Feed(shape, shuffledOnly ? shuffled : parentFirst, false);
    std::printf("%s: %.1f ns/entry, processor %.1f ns/entry (feed from %.6f to %.6f s of the steady clock)\n",
                shuffledOnly ? "shuffled" : "parent_first", r.seconds * 1e9 / count, r.cpuSeconds * 1e9 / count,
                r.startedAt, r.endedAt);
    return 0;
  }
  // The first feed measures memory: the peak resident size only ever grows. Then rounds of one
  // parent-first and one shuffled feed each; the figures are the medians over the rounds (the
  // heap and the page cache warm up, and the machine may be shared), the ratio the median of
  // the rounds' ratios.
  const FeedResult first = Feed(shape, parentFirst, false);
  FeedResult last;
  std::vector<double> parentWall, shuffledWall, ratioWall, ratioCpu;
  for (int round = 0; round < rounds; ++round) {
    const FeedResult a = Feed(shape, parentFirst, false);
    const FeedResult b = Feed(shape, shuffled, round + 1 == rounds);
    parentWall.push_back(a.seconds);
    shuffledWall.push_back(b.seconds);
    ratioWall.push_back(b.seconds / a.seconds);
    ratioCpu.push_back(b.cpuSeconds / a.cpuSeconds);
    if (round + 1 == rounds) last = b;
  }
  const double parentSeconds = Median(parentWall);
  const double shuffledSeconds = Median(shuffledWall);
  const double ratio = Median(ratioWall);
  const double evaluation = EvaluateCandidates(2000);

  const double bytesPerEntry = static_cast<double>(first.rssGrowthKb) * 1024.0 / static_cast<double>(count);
  std::printf("entries=%zu\n", count);
  std::printf("rounds=%d (medians)\n", rounds);
  std::printf("parent_first: %.1f ns/entry (%.3f s), shown=%llu\n", parentSeconds * 1e9 / count, parentSeconds,
              static_cast<unsigned long long>(first.shown));
  std::printf("shuffled:     %.1f ns/entry (%.3f s), shown=%llu\n", shuffledSeconds * 1e9 / count, shuffledSeconds,
              static_cast<unsigned long long>(last.shown));
  std::printf("shuffled/parent_first ratio: %.2f wall, %.2f processor time (target <= 2.0)\n", ratio, Median(ratioCpu));
  std::printf("memory: %.0f bytes per filed entry (peak RSS growth %ld KiB; target <= 400)\n", bytesPerEntry,
              first.rssGrowthKb);
  std::printf("ownership counting over %llu claimed nodes: %.1f ms; FinishSearch in all (counting, new tree, freeing the scan-time nodes): %.1f ms\n",
              static_cast<unsigned long long>(last.claimed), last.countingSeconds * 1e3, last.finishSearchSeconds * 1e3);
  std::printf("evaluation of 2000 candidates: %.1f ms\n", evaluation * 1e3);
  std::printf("summary entries=%zu ns_per_entry=%.1f ratio=%.2f bytes_per_entry=%.0f dropped=%llu\n", count,
              parentSeconds * 1e9 / count, ratio, bytesPerEntry, static_cast<unsigned long long>(first.dropped + last.dropped));
  return 0;
}
