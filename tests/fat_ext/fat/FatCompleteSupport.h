// Runs the complete scan with the FAT searcher alone over a device and records the candidates
// the searcher hands over and the ones it is asked to rebuild.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "fat_ext/fat/FATSearchedPartitionInfo.h"
#include "fat_ext/fat/FatCompleteSearch.h"
#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileNode.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/ScannerRecord.h"
#include "storage/DiskDevice.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanRawScope.h"
#include "tests/model/ScanSinks.h"

namespace nvk::test {


// Runs a complete scan with a wrapped FAT searcher and keeps plain copies of what passes through
// it. FcScan installs its own factories, publishes its recording through a global pointer and runs
// a controller. The searcher made for that scan finds the recording through the same pointer,
// notes rows as candidates go out and come back for rebuilding, and forwards each call. The rows
// and the rebuilt roots can then be queried on the FcScan. Since the pointers and the installed
// factories are global, two scans must not run at once.
struct FcRow {
  uint32_t type = 0;
  uint64_t origin = 0;
  uint64_t start = 0;
  uint32_t spc = 0;
  uint32_t flags = 0;
  uint64_t points = 0;
  uint64_t confirmations = 0;
  uint64_t totalSectors = 0;
};

inline FcRow FcRowOf(CSearchedPartitionInfo* p) {
  FcRow r;
  r.type = p->dwFileSystemType;
  r.origin = p->u64StartSector;
  r.spc = p->dwSectorsPerCluster;
  r.points = p->u64Points;
  r.confirmations = p->u64Confirmations;
  r.totalSectors = p->GetTotalSectors();
  // For a candidate of another class, start and flags keep their zero defaults.
  if (auto* f = dynamic_cast<CFATSearchedPartitionInfo*>(p)) {
    r.start = f->GetStartSector();
    r.flags = f->GetFlags();
  }
  return r;
}

struct FcRecording {
  std::vector<FcRow> kept;
  std::vector<FcRow> built;
};
inline FcRecording* g_fcRecording = nullptr;
// The controller of the scan running now, for sinks that cancel it.
inline IRecoveryController* g_fcController = nullptr;

class FcRecordingSearcher : public ForwardingSearcher {
 public:
  using ForwardingSearcher::ForwardingSearcher;
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    // The caller's vector may already hold entries: with 2 before and 5 after the call, only
    // indexes 2 to 4 are recorded.
    const size_t before = pOut != nullptr ? pOut->size() : 0;
    ForwardingSearcher::GetSearchedPartitions(pOut);
    // Only the first call that yields candidates is recorded; later ones find kept filled and add
    // nothing.
    if (pOut != nullptr && g_fcRecording != nullptr && g_fcRecording->kept.empty()) {
      for (size_t i = before; i < pOut->size(); ++i) g_fcRecording->kept.push_back(FcRowOf((*pOut)[i]));
    }
  }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override {
    // Only the first partition of each call is noted, and before forwarding, so the row shows its
    // state ahead of the rebuild.
    if (!partitions.empty() && partitions.front() != nullptr && g_fcRecording != nullptr) {
      g_fcRecording->built.push_back(FcRowOf(partitions.front()));
    }
    ForwardingSearcher::BuildTree(partitions);
  }
};

// One complete scan with the FAT searcher alone; the controller (and with it the trees) lives as
// long as the object.
class FcScan {
 public:
  explicit FcScan(const std::string& image, uint32_t sectorSize = 512) : device(image, sectorSize) {
    // When the image does not open, nothing runs: controller stays null and rc keeps its initial
    // value.
    if (device.IsOpen()) Run(&device);
  }
  explicit FcScan(IStorageDevice* other, IProgress* sink = nullptr) : device("") {
    // Must precede Run, which passes usedProgress on; the sink stays the caller's.
    if (sink != nullptr) usedProgress = sink;
    Run(other);
  }
  void Run(IStorageDevice* scanned) {
    factories = QuietScanFactories();
    factories.Complete(SearcherSlot::kFat) = [] {
      return new FcRecordingSearcher(CreateFatCompleteSearch());
    };
    SetScanFactories(&factories);
    filter.SetFlag(127);
    g_fcRecording = &recording;
    controller = CreateRecoveryController(1);
    // A failed Init skips the scan, leaving rc at 0xFFFFFFFF.
    if (controller != nullptr && controller->Init(&filter) != 0) {
      g_fcController = controller;
      rc = controller->Run(scanned, usedProgress, &tree, "disk", 1);
      g_fcController = nullptr;
    }
    g_fcRecording = nullptr;
  }
  ~FcScan() {
    // This body runs before the members are destroyed, so the controller is released while the
    // filter, tree and factories still exist.
    if (controller != nullptr) controller->Release();
    SetScanFactories(nullptr);
  }
  // A copy would release the same controller twice, and its usedProgress could point into the
  // other object.
  FcScan(const FcScan&) = delete;
  FcScan& operator=(const FcScan&) = delete;

  const FcRow* Kept(uint64_t start) const {
    for (const FcRow& r : recording.kept) {
      // Start 0 also matches rows of non-FAT candidates, whose start was never filled in.
      if (r.start == start) return &r;
    }
    return nullptr;
  }
  bool Built(uint64_t start) const {
    return std::any_of(recording.built.begin(), recording.built.end(), [&](const FcRow& r) { return r.start == start; });
  }
  // The rebuilt root whose cluster origin is the candidate's.
  CFileSystemNode* RootAt(uint64_t origin) const {
    for (CFileNode* r : tree.roots) {
      int64_t s = -1;
      uint32_t spc = 0;
      // The origin is compared as signed, the form GetFileSystemInfo reports it in.
      if (r->IsFileSystemNode() != 0 && r->GetFileSystemInfo(&s, &spc) != 0 && s == static_cast<int64_t>(origin) &&
          r->GetFileSystemType() <= kFsFAT32) {
        return static_cast<CFileSystemNode*>(r);
      }
    }
    return nullptr;
  }
  std::string KeptText() const {
    std::string out;
    for (const FcRow& r : recording.kept) {
      out += "type " + std::to_string(r.type) + " start " + std::to_string(r.start) + " origin " +
             std::to_string(r.origin) + " spc " + std::to_string(r.spc) + " flags " + std::to_string(r.flags) +
             " points " + std::to_string(r.points) + " conf " + std::to_string(r.confirmations) + "\n";
    }
    return out;
  }

  CDiskDevice device;
  ScanFactories factories;
  const ScanRawScope carvingOff{0};  // the carver stays out of the scan; put back at the end
  CRecoveryFilter filter;
  RootsTree tree;
  QuietProgress progress;
  // Set before the constructor body runs, so a sink given there replaces it.
  IProgress* usedProgress = &progress;
  FcRecording recording;
  IRecoveryController* controller = nullptr;
  uint32_t rc = 0xFFFFFFFF;
};


}  // namespace nvk::test
