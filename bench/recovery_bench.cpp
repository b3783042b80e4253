// The whole road on a real image: open it read-only, list its deleted files through the
// deleted-file scan (or every volume the complete scan finds), recover everything listed into a
// folder, and time each step against a raw sequential read (of the $MFT, or of the whole image).
// Not a user feature: a measuring tool with a stable command line.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fat_ext/fat/FATQuickSearch.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/filter/FileTypeFilter.h"
#include "model/scan/RecoveryControllers.h"
#include "model/recover/RecoveryWriter.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/SearcherFactories.h"
#include "ntfs/BootSector.h"
#include "ntfs/NtfsCompleteSearch.h"
#include "ntfs/NtfsFoundPartitions.h"
#include "ntfs/NtfsQuickSearch.h"
#include "storage/DiskDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/model/ScanFakes.h"
#include "tests/ntfs/NtfsScanSupport.h"

namespace {

using nvk::test::CandidateRow;
using nvk::test::ForwardingSearcher;
using nvk::test::QuietProgress;
using nvk::test::QuietScanFactories;
using nvk::test::RootsTree;
using nvk::test::RowOf;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void Usage() {
  std::printf(
      "usage: recovery_bench deleted IMAGE [--start SECTOR] TARGET\n"
      "       recovery_bench complete IMAGE [--start SECTOR] [TARGET]\n"
      "  deleted   lists the deleted files of the volume in IMAGE (at SECTOR of a disk image) with\n"
      "            the deleted-file scan and recovers every listed file into TARGET\n"
      "  complete  runs the complete scan over IMAGE (from SECTOR on) with the NTFS searcher alone\n"
      "            (other searchers and carving off), prints each accepted candidate and the files\n"
      "            listed, and with TARGET recovers them; also reads the image sequentially in\n"
      "            4 MiB requests (warm, best of three) and compares the NTFS searcher's own time\n"
      "            with that read (target: searcher <= 0.5 x read)\n"
      "The last line holds key=value pairs: listed deleted recovered partial failed dropped bytes\n"
      "scan_s recover_s mbps partitions (mbps: the scan's read rate; in the deleted mode that of\n"
      "the $MFT, 0 for FAT).\n"
      "An image for the complete mode: bench/make_complete_image.sh IMAGE.\n");
}

class BenchTree : public IDirectoryTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode* pRoot, BOOL) override {
    root = pRoot;
    return 1;
  }
  int RemoveRoot(CFileNode* pRoot) override {
    if (root == pRoot) root = nullptr;
    return 1;
  }
  void UpdateNode(CFileNode*) override {}
  CFileNode* root = nullptr;
};

struct Counts {
  uint64_t listed = 0;
  uint64_t deleted = 0;
  uint64_t deletedFolders = 0;
  uint64_t lost = 0;
  uint64_t files = 0;
};

// Every node below the root, selected for recovery; the walk is iterative (deep trees).
void WalkAndSelect(CFileNode* root, Counts* counts) {
  std::vector<std::pair<CFileNode*, bool>> stack;
  root->SetSelectState(kSelected);
  for (CFileNode* c = root->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back({c, false});
  while (!stack.empty()) {
    auto [node, underLost] = stack.back();
    stack.pop_back();
    node->SetSelectState(kSelected);
    IFileProperties* p = node->GetProperties();
    const bool dir = p != nullptr && (p->GetAttributes() & kAttrDirectory) != 0;
    // "LostFiles" of the deleted-file scan, "LostFiles1", "LostFiles2" ... of the complete scan.
    const bool isLostFolder = dir && node->GetParent() == root && p->GetName() != nullptr &&
                              std::strncmp(p->GetName(), "LostFiles", 9) == 0;
    if (!isLostFolder) {
      ++counts->listed;
      const bool del = p != nullptr && (p->GetState() & kStateDeleted) != 0;
      if (del && dir) ++counts->deletedFolders;
      if (del && !dir) ++counts->deleted;
      if (!dir) ++counts->files;
      if (underLost) ++counts->lost;
    }
    for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      stack.push_back({c, underLost || isLostFolder});
    }
  }
}

// Best of three sequential reads of the $MFT's bytes in 4 MiB requests (the first warms the cache).
double RawMftRead(IStorageDevice* device, const CNTFSQuickSearch* search) {
  const uint32_t sectorSize = device->GetSectorSize();
  const uint64_t perCluster = search->GetClusterBytes() / sectorSize;
  const int64_t request = static_cast<int64_t>((4u << 20) / sectorSize);
  std::vector<uint8_t> buffer(static_cast<size_t>(request) * sectorSize);
  double best = 1e300;
  for (int round = 0; round < 4; ++round) {
    const Clock::time_point t = Clock::now();
    const CNTFSExtentList& extents = search->GetMFTExtents();
    for (uint32_t i = 0; i < extents.GetCount(); ++i) {
      int64_t at = extents.GetAt(i)->physicalStart * static_cast<int64_t>(perCluster);
      int64_t left = extents.GetAt(i)->length * static_cast<int64_t>(perCluster);
      while (left > 0) {
        const int64_t n = left < request ? left : request;
        device->ReadSectors(buffer.data(), at, n);
        at += n;
        left -= n;
      }
    }
    if (round > 0) best = std::min(best, Since(t));
  }
  return best;
}

int RunDeleted(const std::string& image, uint64_t start, bool hasStart, const std::string& target) {
  CDiskDevice disk(image);
  if (!disk.IsOpen()) {
    std::fprintf(stderr, "cannot open %s\n", image.c_str());
    return 1;
  }
  std::unique_ptr<CBasicPartitionDevice> window;
  IStorageDevice* volume = &disk;
  if (hasStart) {
    if (start >= disk.GetTotalSectors()) {
      std::fprintf(stderr, "--start %" PRIu64 " lies past the image's end\n", start);
      return 1;
    }
    window = std::make_unique<CBasicPartitionDevice>(&disk, start, disk.GetTotalSectors() - start);
    volume = window.get();
  }
  std::vector<uint8_t> sector(std::max<uint32_t>(volume->GetSectorSize(), 512), 0);
  volume->ReadSectors(sector.data(), 0, 1);
  uint32_t type = kFsNone;
  if (IsValidNTFSDBR(sector.data(), sector.size())) type = kFsNTFS;
  int fatKind = 8;
  if (type == kFsNone && CFATQuickSearch::VerifyBootSector(sector.data(), 0, volume, &fatKind)) {
    type = static_cast<uint32_t>(fatKind);  // FAT12, FAT16 and FAT32 codes are the FAT kinds
  }
  if (type == kFsNone) {
    std::fprintf(stderr, "no file system this bench knows at sector %" PRIu64 "\n", start);
    return 1;
  }

  CRecoveryFilter filter;
  filter.SetFlag(127);
  IRecoveryController* controller = CreateRecoveryController(0);
  if (controller == nullptr || controller->Init(&filter) == 0) {
    std::fprintf(stderr, "cannot make the deleted-file controller\n");
    return 1;
  }
  controller->SetPartition(type, "bench");
  BenchTree tree;
  QuietProgress progress;
  const Clock::time_point scanStart = Clock::now();
  const uint32_t rc = controller->Run(volume, &progress, &tree, "bench", 0);
  const double scanSeconds = Since(scanStart);
  auto* deleted = static_cast<CDeletedRecoveryController*>(controller);
  auto* search = dynamic_cast<CNTFSQuickSearch*>(deleted->GetQuickSearch());
  if (rc != 0 || tree.root == nullptr) {
    std::fprintf(stderr, "scan failed: 0x%X\n", rc);
    controller->Release();
    return 1;
  }

  Counts counts;
  WalkAndSelect(tree.root, &counts);
  const Clock::time_point recoverStart = Clock::now();
  CRecoverJob job;
  char made[4096] = {};
  const int32_t jobResult = job.RecoverFolder(nullptr, volume, tree.root, target.c_str(), made, sizeof made);
  const double recoverSeconds = Since(recoverStart);
  uint64_t recovered = 0, partial = 0, failed = 0, other = 0, bytes = 0;
  for (const RecoveredFileReport& r : job.report) {
    switch (r.state) {
      case RecoveredState::kDone: ++recovered; break;
      case RecoveredState::kPartial: ++partial; break;
      case RecoveredState::kEncrypted: ++recovered; break;
      case RecoveredState::kFailed: ++failed; break;
      case RecoveredState::kCancelled: ++other; break;
    }
  }
  // What was written, measured on the target: the report keeps no sizes.
  for (const RecoveredFileReport& r : job.report) {
    if (r.path.empty()) continue;
    if (FILE* f = std::fopen(r.path.c_str(), "rb")) {
      std::fseek(f, 0, SEEK_END);
      const long n = std::ftell(f);
      if (n > 0) bytes += static_cast<uint64_t>(n);
      std::fclose(f);
    }
  }
  const uint64_t dropped = counts.files > job.report.size() ? counts.files - job.report.size() + other : other;

  const NtfsQuickSearchStats stats = search != nullptr ? search->GetStats() : NtfsQuickSearchStats{};
  const double rawSeconds = search != nullptr ? RawMftRead(volume, search) : 0.0;
  std::printf("image            %s%s\n", image.c_str(), hasStart ? " (window)" : "");
  std::printf("records walked   %" PRIu64 " (%.0f records/s), $MFT %.1f MiB\n", stats.recordsWalked,
              scanSeconds > 0 ? stats.recordsWalked / scanSeconds : 0.0, stats.mftBytes / 1048576.0);
  std::printf("entries reported %" PRIu64 "\n", stats.entriesReported);
  std::printf("listed           %" PRIu64 " (deleted files %" PRIu64 ", deleted folders %" PRIu64 ", lost %" PRIu64 ")\n",
              counts.listed, counts.deleted, counts.deletedFolders, counts.lost);
  std::printf("recovered        %" PRIu64 " done, %" PRIu64 " partial, %" PRIu64 " failed, %" PRIu64
              " dropped, %" PRIu64 " bytes, job %d, into %s\n",
              recovered, partial, failed, dropped, bytes, jobResult, made);
  std::printf("scan             %.3f s; raw $MFT read %.4f s (best of 3, 4 MiB requests); scan/raw %.1fx\n",
              scanSeconds, rawSeconds, rawSeconds > 0 ? scanSeconds / rawSeconds : 0.0);
  std::printf("recovery         %.3f s (%.0f files/s, %.1f MB/s); total %.3f s\n", recoverSeconds,
              recoverSeconds > 0 ? (recovered + partial) / recoverSeconds : 0.0,
              recoverSeconds > 0 ? bytes / 1e6 / recoverSeconds : 0.0, scanSeconds + recoverSeconds);
  // The deleted-file scan reads the volume's $MFT (NTFS); the FAT searcher keeps no count, so its
  // rate shows as 0. One volume is scanned.
  const double scanMBs = scanSeconds > 0 ? stats.mftBytes / 1e6 / scanSeconds : 0.0;
  std::printf("listed=%" PRIu64 " deleted=%" PRIu64 " recovered=%" PRIu64 " partial=%" PRIu64 " failed=%" PRIu64
              " dropped=%" PRIu64 " bytes=%" PRIu64 " scan_s=%.3f recover_s=%.3f mbps=%.0f partitions=1\n",
              counts.listed, counts.deleted + counts.deletedFolders, recovered, partial, failed, dropped, bytes,
              scanSeconds, recoverSeconds, scanMBs);
  controller->Release();
  return 0;
}

// ---- the complete scan ----

// The NTFS searcher with a stopwatch around each of its calls: what the scan spends inside the
// searcher itself, apart from the reads and the controller.
class TimedSearcher : public ForwardingSearcher {
 public:
  using ForwardingSearcher::ForwardingSearcher;
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    ForwardingSearcher::GetSearchedPartitions(pOut);
    if (pOut != nullptr) candidates = pOut->size();
  }
  void BeginSearch() override { Time(&other, [&] { ForwardingSearcher::BeginSearch(); }); }
  void EndSearch() override { Time(&endSearch, [&] { ForwardingSearcher::EndSearch(); }); }
  uint32_t AnalyzeSectors(uint64_t first, uint64_t count) override {
    uint32_t rc = 0;
    Time(&walk, [&] { rc = ForwardingSearcher::AnalyzeSectors(first, count); });
    ++chunks;
    return rc;
  }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override {
    for (CSearchedPartitionInfo* p : partitions) {
      if (p == nullptr) continue;
      accepted.push_back(RowOf(p));
      break;  // only the first is built
    }
    Time(&buildTree, [&] { ForwardingSearcher::BuildTree(partitions); });
  }
  void AddRawFiles(const std::vector<CSearchedPartitionInfo*>& partitions) override {
    Time(&other, [&] { ForwardingSearcher::AddRawFiles(partitions); });
  }

  // Filled while the scan runs; read after the controller has released the searcher.
  static inline double walk = 0, endSearch = 0, buildTree = 0, other = 0;
  static inline uint64_t chunks = 0;
  static inline size_t candidates = 0;
  static inline std::vector<CandidateRow> accepted;

 private:
  template <typename F>
  static void Time(double* total, F&& f) {
    const Clock::time_point t = Clock::now();
    f();
    *total += Since(t);
  }
};

// Best of three sequential reads of the whole device in 4 MiB requests, after one that warms the
// page cache.
double RawDeviceRead(IStorageDevice* device) {
  const uint32_t sectorSize = std::max<uint32_t>(device->GetSectorSize(), 512);
  const int64_t request = static_cast<int64_t>((4u << 20) / sectorSize);
  const int64_t total = static_cast<int64_t>(device->GetTotalSectors());
  std::vector<uint8_t> buffer(static_cast<size_t>(request) * sectorSize);
  double best = 1e300;
  uint64_t sum = 0;
  for (int round = 0; round < 4; ++round) {
    const Clock::time_point t = Clock::now();
    for (int64_t at = 0; at < total; at += request) {
      device->ReadSectors(buffer.data(), at, std::min(request, total - at));
      sum += buffer[0];
    }
    if (round > 0) best = std::min(best, Since(t));
  }
  if (sum == 0xFFFFFFFFFFFFFFFFull) std::printf(" ");
  return best;
}

int RunComplete(const std::string& image, uint64_t start, bool hasStart, const std::string& target) {
  CDiskDevice disk(image);
  if (!disk.IsOpen()) {
    std::fprintf(stderr, "cannot open %s\n", image.c_str());
    return 1;
  }
  std::unique_ptr<CBasicPartitionDevice> window;
  IStorageDevice* device = &disk;
  if (hasStart) {
    if (start >= disk.GetTotalSectors()) {
      std::fprintf(stderr, "--start %" PRIu64 " lies past the image's end\n", start);
      return 1;
    }
    window = std::make_unique<CBasicPartitionDevice>(&disk, start, disk.GetTotalSectors() - start);
    device = window.get();
  }
  const uint64_t bytes = device->GetTotalSectors() * std::max<uint32_t>(device->GetSectorSize(), 512);

  const ScanFactories factories =
      QuietScanFactories([] { return new TimedSearcher(CreateNTFSSearchController()); });
  SetScanFactories(&factories);
  GetScanOptions()->bScanRaw = 0;

  // (a) first: it also brings the image into the page cache for the scan.
  const double rawSeconds = RawDeviceRead(device);

  CRecoveryFilter filter;
  filter.SetFlag(127);
  IRecoveryController* controller = CreateRecoveryController(1);
  if (controller == nullptr || controller->Init(&filter) == 0) {
    std::fprintf(stderr, "cannot make the complete-scan controller\n");
    SetScanFactories(nullptr);
    return 1;
  }
  RootsTree tree;
  QuietProgress progress;
  const Clock::time_point scanStart = Clock::now();
  const uint32_t rc = controller->Run(device, &progress, &tree, "bench", 0);
  const double scanSeconds = Since(scanStart);
  if (rc != 0) {
    std::fprintf(stderr, "scan failed: 0x%X\n", rc);
    controller->Release();
    SetScanFactories(nullptr);
    return 1;
  }

  Counts counts;
  std::vector<CFileNode*> ntfsRoots;
  for (CFileNode* r : tree.roots) {
    if (r->GetFileSystemType() != kFsNTFS) continue;
    ntfsRoots.push_back(r);
    Counts one;
    WalkAndSelect(r, &one);
    counts.listed += one.listed;
    counts.deleted += one.deleted;
    counts.deletedFolders += one.deletedFolders;
    counts.lost += one.lost;
    counts.files += one.files;
  }

  double recoverSeconds = 0;
  uint64_t recovered = 0, partial = 0, failed = 0, other = 0, written = 0, reported = 0;
  if (!target.empty()) {
    const Clock::time_point recoverStart = Clock::now();
    for (CFileNode* r : ntfsRoots) {
      CRecoverJob job;
      char made[4096] = {};
      job.RecoverFolder(nullptr, device, r, target.c_str(), made, sizeof made);
      reported += job.report.size();
      for (const RecoveredFileReport& f : job.report) {
        switch (f.state) {
          case RecoveredState::kDone: ++recovered; break;
          case RecoveredState::kPartial: ++partial; break;
          case RecoveredState::kEncrypted: ++recovered; break;
          case RecoveredState::kFailed: ++failed; break;
          case RecoveredState::kCancelled: ++other; break;
        }
        if (f.path.empty()) continue;
        if (FILE* file = std::fopen(f.path.c_str(), "rb")) {
          std::fseek(file, 0, SEEK_END);
          const long n = std::ftell(file);
          if (n > 0) written += static_cast<uint64_t>(n);
          std::fclose(file);
        }
      }
    }
    recoverSeconds = Since(recoverStart);
  }
  const uint64_t dropped = target.empty() ? 0 : (counts.files > reported ? counts.files - reported + other : other);

  const double rawMBs = rawSeconds > 0 ? bytes / 1e6 / rawSeconds : 0.0;
  const double walkMBs = TimedSearcher::walk > 0 ? bytes / 1e6 / TimedSearcher::walk : 0.0;
  const double scanMBs = scanSeconds > 0 ? bytes / 1e6 / scanSeconds : 0.0;
  const double inside = TimedSearcher::walk + TimedSearcher::endSearch + TimedSearcher::buildTree + TimedSearcher::other;
  std::printf("image            %s%s, %.1f MiB\n", image.c_str(), hasStart ? " (window)" : "", bytes / 1048576.0);
  std::printf("(a) raw read     %.4f s (%.0f MB/s; 4 MiB requests, warm, best of 3)\n", rawSeconds, rawMBs);
  std::printf("(b) NTFS walk    %.4f s (%.0f MB/s) in %" PRIu64 " AnalyzeSectors calls; b/a %.3f (target <= 0.5) %s\n",
              TimedSearcher::walk, walkMBs, TimedSearcher::chunks, rawSeconds > 0 ? TimedSearcher::walk / rawSeconds : 0.0,
              rawSeconds > 0 && TimedSearcher::walk <= 0.5 * rawSeconds ? "ok" : "ABOVE");
  std::printf("    NTFS calls   %.4f s in all: EndSearch %.4f s, BuildTree %.4f s, other %.4f s\n", inside,
              TimedSearcher::endSearch, TimedSearcher::buildTree, TimedSearcher::other);
  std::printf("scan             %.3f s (%.0f MB/s), %zu candidates kept, %zu accepted\n", scanSeconds, scanMBs,
              TimedSearcher::candidates, TimedSearcher::accepted.size());
  for (const CandidateRow& a : TimedSearcher::accepted) {
    std::printf("  accepted start %" PRIu64 " spc %u flags %u points %" PRIu64 " score %.3f sectors %" PRIu64 "\n",
                a.start + (hasStart ? start : 0), a.spc, a.flags, a.points, a.score, a.totalSectors);
  }
  std::printf("listed           %" PRIu64 " (files %" PRIu64 ", deleted files %" PRIu64 ", deleted folders %" PRIu64
              ", lost %" PRIu64 ") in %zu NTFS trees\n",
              counts.listed, counts.files, counts.deleted, counts.deletedFolders, counts.lost, ntfsRoots.size());
  if (!target.empty()) {
    std::printf("recovered        %" PRIu64 " done, %" PRIu64 " partial, %" PRIu64 " failed, %" PRIu64 " dropped, %" PRIu64
                " bytes in %.3f s, into %s\n",
                recovered, partial, failed, dropped, written, recoverSeconds, target.c_str());
  }
  std::printf("listed=%" PRIu64 " deleted=%" PRIu64 " recovered=%" PRIu64 " partial=%" PRIu64 " failed=%" PRIu64
              " dropped=%" PRIu64 " bytes=%" PRIu64 " scan_s=%.3f recover_s=%.3f mbps=%.0f partitions=%zu\n",
              counts.listed, counts.deleted + counts.deletedFolders, recovered, partial, failed, dropped, written,
              scanSeconds, recoverSeconds, scanMBs, TimedSearcher::accepted.size());
  controller->Release();
  SetScanFactories(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 0;
  }
  const std::string mode = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  uint64_t start = 0;
  bool hasStart = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--start" && i + 1 < rest.size()) {
      char* end = nullptr;
      start = std::strtoull(rest[i + 1].c_str(), &end, 10);
      if (end == nullptr || *end != '\0') {
        Usage();
        return 2;
      }
      hasStart = true;
      ++i;
    } else {
      positional.push_back(rest[i]);
    }
  }
  if (mode == "deleted" && positional.size() == 2) return RunDeleted(positional[0], start, hasStart, positional[1]);
  if (mode == "complete" && (positional.size() == 1 || positional.size() == 2)) {
    return RunComplete(positional[0], start, hasStart, positional.size() == 2 ? positional[1] : std::string());
  }
  Usage();
  return 2;
}
