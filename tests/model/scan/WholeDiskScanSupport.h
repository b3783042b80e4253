// A complete scan of a whole disk image with every file-system searcher the program has (as when
// the user says the disk held several partitions), the candidates each searcher handed over as
// the evaluation left them, the partitions it built, and the recovery of every built tree
// compared with what the real tools wrote.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/ScannerRecord.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanRawScope.h"
#include "tests/model/ScanSinks.h"

namespace nvk::test::wholedisk {

struct PartitionRow {
  uint32_t type = 0;  // file-system type code of the partition nodes
  uint64_t start = 0;
  uint64_t sectors = 0;
  uint32_t evidence = 0;
  bool built = false;
  std::string refusal;
  uint64_t confirmations = 0;  // as its searcher counted them
  std::string Text() const {
    return "type " + std::to_string(type) + " start " + std::to_string(start) + " sectors " +
           std::to_string(sectors) + " evidence " + std::to_string(evidence) + " confirmations " +
           std::to_string(confirmations) + (built ? " built" : " refused: " + refusal);
  }
};

struct Recording {
  std::vector<CSearchedPartitionInfo*> handed;  // compared only after the first build
  std::vector<std::pair<CSearchedPartitionInfo*, PartitionRow>> rows;  // as the evaluation left them
  bool copied = false;
  std::vector<PartitionRow> built;
};

// A searcher of the program that notes what it hands over and builds. It keeps the Ext2/3
// searcher's own interface, which the controller looks for.
class RecordingSearcher : public ICompleteFileSystemSearchController {
 public:
  RecordingSearcher(ICompleteFileSystemSearchController* inner, Recording* rec) : inner_(inner), rec_(rec) {}
  ~RecordingSearcher() override { delete inner_; }
  RecordingSearcher(const RecordingSearcher&) = delete;
  RecordingSearcher& operator=(const RecordingSearcher&) = delete;

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override { inner_->SetTreeBuilder(p); }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    const size_t before = pOut != nullptr ? pOut->size() : 0;
    inner_->GetSearchedPartitions(pOut);
    if (pOut == nullptr) return;
    for (size_t i = before; i < pOut->size(); ++i)
      if (std::find(rec_->handed.begin(), rec_->handed.end(), (*pOut)[i]) == rec_->handed.end())
        rec_->handed.push_back((*pOut)[i]);
  }
  void SetStorageDevice(IStorageDevice* p) override { inner_->SetStorageDevice(p); }
  void SetSectorsPerRead(uint32_t n) override { inner_->SetSectorsPerRead(n); }
  void BeginSearch() override { inner_->BeginSearch(); }
  void EndSearch() override { inner_->EndSearch(); }
  uint32_t AnalyzeSectors(uint64_t first, uint64_t count) override { return inner_->AnalyzeSectors(first, count); }
  void SetRawResultStore(CRawResultStore* p) override { inner_->SetRawResultStore(p); }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override {
    // The evaluation has run; the searchers may release the candidates they were not asked to
    // build once building starts, so they are copied now.
    if (!rec_->copied) {
      rec_->copied = true;
      for (CSearchedPartitionInfo* p : rec_->handed)
        rec_->rows.push_back({p,
                              {p->dwFileSystemType, p->u64AreaStart, p->GetTotalSectors(),
                               p->dwExtentEvidence, false, p->refusal, p->u64Confirmations}});
    }
    for (CSearchedPartitionInfo* p : partitions)
      if (p != nullptr)
        rec_->built.push_back({p->dwFileSystemType, p->u64AreaStart, p->GetTotalSectors(),
                               p->dwExtentEvidence, true, "", p->u64Confirmations});
    inner_->BuildTree(partitions);
  }
  CPartitionClusterUse GetClusterUse(CSearchedPartitionInfo* p) override {
    return inner_->GetClusterUse(p);
  }
  BOOL OwnsNode(CFileNode* n, CSearchedPartitionInfo* p) override { return inner_->OwnsNode(n, p); }
  BOOL LoadFileProperties(CFileNode* n, CSearchedPartitionInfo* p) override { return inner_->LoadFileProperties(n, p); }
  void SaveState(IRSData* d) override { inner_->SaveState(d); }
  void LoadState(IRSData* d) override { inner_->LoadState(d); }
  uint32_t GetKind() override { return inner_->GetKind(); }
  int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override { return inner_->SectorInUse(p, sector); }
  void SetProgress(IProgress* p) override {
    if (auto* ext = dynamic_cast<ICompleteFileSystemSearchController*>(inner_)) {
      ext->SetProgress(p);
    }
  }
  CSearchedPartitionInfo* GetNodePartition(CFileNode* n) override {
    auto* ext = dynamic_cast<ICompleteFileSystemSearchController*>(inner_);
    return ext != nullptr ? ext->GetNodePartition(n) : nullptr;
  }

 private:
  ICompleteFileSystemSearchController* inner_;
  Recording* rec_;
};

// One complete scan (reason 1, no carving); the controller and its trees live as long as the
// object.
class WholeDiskScan {
 public:
  explicit WholeDiskScan(const std::string& image, uint32_t sectorSize = 512)
      : disk(std::make_unique<CDiskDevice>(image, sectorSize)) {
    Run(disk->IsOpen() ? disk.get() : nullptr);
  }
  explicit WholeDiskScan(IStorageDevice* source) { Run(source); }

  void Run(IStorageDevice* source) {
    device = source;
    const ScanFactories defaults = ScanFactories::Defaults();
    factories = defaults;
    auto wrap = [this](const std::function<ICompleteFileSystemSearchController*()>& make)
        -> std::function<ICompleteFileSystemSearchController*()> {
      if (!make) return nullptr;
      return [this, make]() -> ICompleteFileSystemSearchController* {
        ICompleteFileSystemSearchController* inner = make();
        return inner != nullptr ? new RecordingSearcher(inner, &recording) : nullptr;
      };
    };
    factories.Complete(SearcherSlot::kNtfs) = wrap(defaults.Complete(SearcherSlot::kNtfs));
    factories.Complete(SearcherSlot::kFat) = wrap(defaults.Complete(SearcherSlot::kFat));
    factories.Complete(SearcherSlot::kExt2) = wrap(defaults.Complete(SearcherSlot::kExt2));
    factories.Complete(SearcherSlot::kExFat) = wrap(defaults.Complete(SearcherSlot::kExFat));
    factories.Complete(SearcherSlot::kRaw) = nullptr;
    SetScanFactories(&factories);
    filter.SetFlag(127);
    controller = CreateRecoveryController(1);
    if (device != nullptr && controller != nullptr && controller->Init(&filter) != 0) {
      rc = controller->Run(device, &progress, &tree, "disk", 1);
    }
    for (const auto& [p, row] : recording.rows)
      if (row.refusal.size() != 0 || !std::any_of(recording.built.begin(), recording.built.end(), [&](const PartitionRow& b) {
            return b.start == row.start && b.type == row.type && b.sectors == row.sectors;
          }))
        refused.push_back(row);
  }
  ~WholeDiskScan() {
    if (controller != nullptr) controller->Release();
    SetScanFactories(nullptr);
  }
  WholeDiskScan(const WholeDiskScan&) = delete;
  WholeDiskScan& operator=(const WholeDiskScan&) = delete;

  std::string Report() const {
    std::string s = "built:\n";
    for (const PartitionRow& r : recording.built) s += "  " + r.Text() + "\n";
    s += "refused (first 40):\n";
    for (size_t i = 0; i < refused.size() && i < 40; ++i) s += "  " + refused[i].Text() + "\n";
    return s;
  }

  // The root of the tree built for the partition whose cluster origin or start is at the sector.
  CFileNode* RootOf(uint64_t origin) const {
    for (CFileNode* r : tree.roots) {
      int64_t s = -1;
      uint32_t spc = 0;
      if (r->IsFileSystemNode() != 0 && static_cast<CFileSystemNode*>(r)->GetFileSystemInfo(&s, &spc) != 0 &&
          s == static_cast<int64_t>(origin))
        return r;
    }
    return nullptr;
  }

  // The root of the tree built for a partition of the type whose origin lies in [from, to).
  CFileNode* RootWithin(uint32_t type, uint64_t from, uint64_t to) const {
    for (CFileNode* r : tree.roots) {
      int64_t s = -1;
      uint32_t spc = 0;
      if (r->IsFileSystemNode() != 0 && r->GetFileSystemType() == type && r->GetFileSystemInfo(&s, &spc) != 0 &&
          s >= static_cast<int64_t>(from) && s < static_cast<int64_t>(to))
        return r;
    }
    return nullptr;
  }
  const PartitionRow* BuiltAt(uint64_t start) const {
    for (const PartitionRow& r : recording.built)
      if (r.start == start) return &r;
    return nullptr;
  }

  std::unique_ptr<CDiskDevice> disk;
  IStorageDevice* device = nullptr;
  ScanFactories factories;
  const ScanRawScope carvingOff{0};  // the carver stays out of the scan; put back at the end
  CRecoveryFilter filter;
  RootsTree tree;
  QuietProgress progress;
  Recording recording;
  std::vector<PartitionRow> refused;
  IRecoveryController* controller = nullptr;
  uint32_t rc = 0xFFFFFFFF;
};

inline void SelectAll(CFileNode* node) {
  node->SetSelectState(kSelected);
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) SelectAll(c);
}

// Every node below root by its path ("/docs/a.txt"), as RecoverAndCompare names them.
inline std::map<std::string, CFileNode*> NodesByPath(CFileNode* root) {
  std::map<std::string, CFileNode*> out;
  std::vector<std::pair<CFileNode*, std::string>> todo{{root, ""}};
  for (size_t i = 0; i < todo.size(); ++i) {
    for (CFileNode* c = todo[i].first->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      IFileProperties* p = c->GetProperties();
      const std::string path =
          todo[i].second + "/" + (p != nullptr && p->GetName() != nullptr ? p->GetName() : "?");
      out.emplace(path, c);
      todo.emplace_back(c, path);
    }
  }
  return out;
}

struct TreeCheck {
  size_t liveExact = 0;     // live files of the manifest recovered byte-exact
  size_t deletedExact = 0;  // deleted ones (not overwritten) recovered byte-exact
  std::vector<std::string> faults;
};

// Recovers a whole tree and holds every file the job reports done against the manifest, by its
// path below the tree's folder: a file of the manifest reported done must be byte-exact, and no
// file is larger than the device. Files the manifest does not hold (system files, lost files)
// are only held to the size bound.
inline TreeCheck RecoverAndCompare(IStorageDevice* device, CFileNode* root, const Manifest& manifest) {
  TreeCheck out;
  TempDir dir;
  SelectAll(root);
  CRecoverJob job;
  char made[4096] = {};
  job.RecoverFolder(nullptr, device, root, dir.path().c_str(), made, sizeof made);
  const std::string base = made;
  const uint64_t deviceBytes = device->GetTotalSectors() * device->GetSectorSize();
  for (const RecoveredFileReport& r : job.report) {
    if (r.path.empty()) continue;
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(r.path, ec);
    if (!ec && size > deviceBytes) out.faults.push_back(r.path + ": larger than the device");
    if (r.state != RecoveredState::kDone || base.empty() || r.path.rfind(base, 0) != 0) continue;
    const std::string rel = r.path.substr(base.size());
    const ManifestEntry* e = manifest.Find(rel);
    if (e == nullptr || e->directory) continue;
    if (Sha256File(r.path) == e->sha256) {
      (e->deleted ? out.deletedExact : out.liveExact) += 1;
    } else if (!e->Is("overwritten")) {
      out.faults.push_back(rel + (e->deleted ? " (deleted)" : "") + ": reported done with other bytes");
    }
  }
  return out;
}

}  // namespace nvk::test::wholedisk
