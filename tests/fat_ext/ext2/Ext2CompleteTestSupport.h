// Complete scans of kit disks with the Ext2/3 searcher alone: the candidates it listed (copied
// while they live), which of them the controller built, the trees the browser received, and the
// quick search's listing of the same volume to compare with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fat_ext/ext2/Ext2CompleteSearch.h"
#include "model/filter/FileTypeFilter.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScanOptions.h"
#include "storage/DiskDevice.h"
#include "tests/fat_ext/ext2/Ext2TestSupport.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanRawScope.h"
#include "tests/model/ScanSinks.h"

namespace nvk::test::ext2c {

// Every node below `node` by its path ("/a/b"); with select, each is also selected for recovery.
inline void CollectPaths(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out,
                         bool select = false) {
  if (select) node->SetSelectState(kSelected);
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    const char* name = c->GetProperties() != nullptr ? c->GetProperties()->GetName() : "";
    const std::string p = path + "/" + (name != nullptr ? name : "");
    (*out)[p] = c;
    CollectPaths(c, p, out, select);
  }
}

// Recovers what is selected below root into a folder the job makes inside `into`.
inline int32_t RecoverSelected(IStorageDevice* device, CFileNode* root, const std::string& into, std::string* made) {
  CRecoverJob job;
  char folder[4096] = {};
  const int32_t result = job.RecoverFolder(nullptr, device, root, into.c_str(), folder, sizeof folder);
  *made = folder;
  return result;
}

struct Ext2Row {
  uint64_t found = 0;
  uint64_t start = 0;
  uint64_t areaStart = 0;
  uint32_t type = 0;
  uint32_t spb = 0;
  uint32_t sightings = 0;
  uint64_t weight = 0;
  uint64_t totalSectors = 0;
  bool accepted = false;
  std::string Text() const {
    return "found " + std::to_string(found) + " start " + std::to_string(start) + " type " + std::to_string(type) +
           " spb " + std::to_string(spb) + " sightings " + std::to_string(sightings) + " weight " +
           std::to_string(weight) + (accepted ? " accepted" : "");
  }
};

inline Ext2Row RowOf(const CExt2SearchedPartitionInfo& c) {
  Ext2Row r;
  r.found = c.GetFoundSector();
  r.start = c.GetStart();
  r.areaStart = c.u64AreaStart;
  r.type = c.dwFileSystemType;
  r.spb = c.dwSectorsPerCluster;
  r.sightings = c.GetSightings();
  r.weight = c.u64Points;
  r.totalSectors = c.GetTotalSectors();
  return r;
}

inline std::string RowsText(const std::vector<Ext2Row>& rows) {
  std::string s;
  for (const Ext2Row& r : rows) s += r.Text() + "\n";
  return s;
}

// The real searcher behind a wrapper that copies its candidates when the controller asks for
// them and notes which ones it builds.
class RecordingExt2Searcher : public ICompleteFileSystemSearchController {
 public:
  RecordingExt2Searcher(std::vector<Ext2Row>* rows) : inner(new CExt2SearchController()), out(rows) {}
  ~RecordingExt2Searcher() override { delete inner; }
  RecordingExt2Searcher(const RecordingExt2Searcher&) = delete;
  RecordingExt2Searcher& operator=(const RecordingExt2Searcher&) = delete;

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override { inner->SetTreeBuilder(p); }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    inner->GetSearchedPartitions(pOut);
    if (out->empty()) {
      for (const CExt2SearchedPartitionInfo* c : inner->GetCandidates()) out->push_back(RowOf(*c));
    }
  }
  void SetStorageDevice(IStorageDevice* p) override { inner->SetStorageDevice(p); }
  void SetSectorsPerRead(uint32_t n) override { inner->SetSectorsPerRead(n); }
  void BeginSearch() override { inner->BeginSearch(); }
  void EndSearch() override { inner->EndSearch(); }
  uint32_t AnalyzeSectors(uint64_t first, uint64_t count) override { return inner->AnalyzeSectors(first, count); }
  void SetRawResultStore(CRawResultStore* p) override { inner->SetRawResultStore(p); }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override {
    for (CSearchedPartitionInfo* p : partitions) {
      const auto& list = inner->GetCandidates();
      for (size_t i = 0; i < list.size() && i < out->size(); ++i) {
        if (list[i] == p) (*out)[i].accepted = true;
      }
    }
    inner->BuildTree(partitions);
  }
  CPartitionClusterUse GetClusterUse(CSearchedPartitionInfo* p) override {
    return inner->GetClusterUse(p);
  }
  BOOL OwnsNode(CFileNode* n, CSearchedPartitionInfo* p) override { return inner->OwnsNode(n, p); }
  BOOL LoadFileProperties(CFileNode* n, CSearchedPartitionInfo* p) override { return inner->LoadFileProperties(n, p); }
  void SaveState(IRSData* d) override { inner->SaveState(d); }
  void LoadState(IRSData* d) override { inner->LoadState(d); }
  uint32_t GetKind() override { return inner->GetKind(); }
  void SetProgress(IProgress* p) override { inner->SetProgress(p); }
  CSearchedPartitionInfo* GetNodePartition(CFileNode* n) override { return inner->GetNodePartition(n); }

  CExt2SearchController* inner;

 private:
  std::vector<Ext2Row>* out;
};

// One complete scan (reason 1) with the Ext2/3 searcher alone; the controller and the trees
// live as long as the object.
class Ext2Scan {
 public:
  explicit Ext2Scan(IStorageDevice* device) {
    factories = QuietScanFactories();
    factories.Complete(SearcherSlot::kExt2) = [this]() -> ICompleteFileSystemSearchController* {
      return new RecordingExt2Searcher(&rows);
    };
    SetScanFactories(&factories);
    filter.SetFlag(127);
    controller = CreateRecoveryController(1);
    if (controller != nullptr && controller->Init(&filter) != 0) {
      rc = controller->Run(device, &progress, &tree, "disk", 1);
    }
  }
  ~Ext2Scan() {
    if (controller != nullptr) controller->Release();
    SetScanFactories(nullptr);
  }
  Ext2Scan(const Ext2Scan&) = delete;
  Ext2Scan& operator=(const Ext2Scan&) = delete;

  const Ext2Row* RowAt(uint64_t start) const {
    for (const Ext2Row& r : rows) {
      if (r.start == start) return &r;
    }
    return nullptr;
  }
  // The Ext2/3 root whose partition starts at the sector (512-byte units).
  CFileSystemNode* RootAt(uint64_t start) const {
    for (CFileNode* r : tree.roots) {
      int64_t s = -1;
      uint32_t spc = 0;
      const uint32_t type = r->GetFileSystemType();
      if ((type == kFsEXT2 || type == kFsEXT3) && r->IsFileSystemNode() != 0 && r->GetFileSystemInfo(&s, &spc) != 0 &&
          s == static_cast<int64_t>(start)) {
        return static_cast<CFileSystemNode*>(r);
      }
    }
    return nullptr;
  }

  ScanFactories factories;
  const ScanRawScope carvingOff{0};  // the carver stays out of the scan; put back at the end
  CRecoveryFilter filter;
  RootsTree tree;
  QuietProgress progress;
  std::vector<Ext2Row> rows;
  IRecoveryController* controller = nullptr;
  uint32_t rc = 0xFFFFFFFF;
};

// Path ("/a/b") -> (size, deleted) of every node below a root, the system folders left out.
struct Listed {
  uint64_t size = 0;
  bool deleted = false;
  bool directory = false;
  bool operator==(const Listed&) const = default;
};

inline std::map<std::string, Listed> TreeListing(CFileNode* root) {
  std::map<std::string, CFileNode*> paths;
  CollectPaths(root, "", &paths);
  std::map<std::string, Listed> out;
  for (const auto& [path, node] : paths) {
    if (path.starts_with("/LostFiles") || path.starts_with("/Raw Files")) continue;
    IFileProperties* p = node->GetProperties();
    out[path] = Listed{p->GetSize(), (p->GetState() & kStateDeleted) != 0, (p->GetAttributes() & kAttrDirectory) != 0};
  }
  return out;
}

inline std::map<std::string, Listed> QuickListing(const ext2t::RecordingBuilder& b) {
  std::map<std::string, Listed> out;
  for (const auto& [path, r] : b.ByPath()) out[path] = Listed{r->size, r->deleted(), r->directory()};
  return out;
}

inline std::string ListingText(const std::map<std::string, Listed>& l) {
  std::string s;
  for (const auto& [path, e] : l) {
    s += path + (e.directory ? "/" : "") + " " + std::to_string(e.size) + (e.deleted ? " d" : "") + "\n";
  }
  return s;
}

}  // namespace nvk::test::ext2c
