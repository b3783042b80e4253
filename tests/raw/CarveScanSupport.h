// What the carving end-to-end tests share: a complete raw scan of a device into a roots tree,
// the "Raw Files" folders of the result, the selection of a folder's whole tree for recovery,
// and seeded sector damage laid over a device in memory (the image is never copied).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanOptions.h"
#include "storage/StorageDevice.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/model/ScanRawScope.h"
#include "tests/model/ScanSinks.h"

namespace nvk::test::carve_scan {

// A complete scan with raw carving on and every file type wanted; rc stays 0xFFFFFFFF when the
// controller could not be made or set up.
struct CompleteScan {
  explicit CompleteScan(IStorageDevice* device) {
    filter.SetFlag(127);
    controller = CreateRecoveryController(1);
    if (controller != nullptr && controller->Init(&filter) != 0) {
      rc = controller->Run(device, &progress, &tree, "disk", 1);
    }
  }
  ~CompleteScan() {
    if (controller != nullptr) controller->Release();
  }
  CompleteScan(const CompleteScan&) = delete;
  CompleteScan& operator=(const CompleteScan&) = delete;

  ScanRawScope carving{1};  // carving on for this scan only
  CRecoveryFilter filter;
  RootsTree tree;
  QuietProgress progress;
  IRecoveryController* controller = nullptr;
  uint32_t rc = 0xFFFFFFFF;
};

// Every folder named "Raw Files" at or below the roots.
inline std::vector<CFileNode*> RawFilesFolders(const std::vector<CFileNode*>& roots) {
  std::vector<CFileNode*> out;
  std::vector<CFileNode*> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    IFileProperties* p = n->GetProperties();
    if (p != nullptr && p->GetName() != nullptr && std::string(p->GetName()) == "Raw Files") out.push_back(n);
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
  }
  return out;
}

// Selects node and everything below it; out maps each descendant's path below node to it.
inline void SelectTree(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out) {
  node->SetSelectState(kSelected);
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    const char* name = c->GetProperties() != nullptr ? c->GetProperties()->GetName() : "";
    const std::string p = path + "/" + (name != nullptr ? name : "");
    (*out)[p] = c;
    SelectTree(c, p, out);
  }
}

// Reads a device with damaged sectors laid over it in memory.
class FlippedDevice : public IStorageDevice {
 public:
  FlippedDevice(IStorageDevice* base, std::map<uint64_t, std::vector<uint8_t>> patched)
      : base(base), patched(std::move(patched)) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    if (!base->ReadSectors(buffer, first, count)) return 0;
    const uint32_t ss = base->GetSectorSize();
    for (auto it = patched.lower_bound(static_cast<uint64_t>(first));
         it != patched.end() && it->first < static_cast<uint64_t>(first + count); ++it) {
      std::memcpy(static_cast<uint8_t*>(buffer) + (it->first - first) * ss, it->second.data(), ss);
    }
    return 1;
  }
  uint64_t GetTotalSectors() override { return base->GetTotalSectors(); }
  uint32_t GetSectorSize() override { return base->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

 private:
  IStorageDevice* base;
  std::map<uint64_t, std::vector<uint8_t>> patched;
};

// Collects seeded damage to 512-byte sectors of a device: each flipped sector is read once, then
// flipped again on every later call; one call in edgeOdds also plants an edge value.
class SectorDamage {
 public:
  SectorDamage(IStorageDevice* device, ByteFlipper& flipper, uint64_t edgeOdds)
      : device(device), flipper(flipper), edgeOdds(edgeOdds) {}
  void Flip(uint64_t sector, size_t count) {
    std::vector<uint8_t>& bytes = patched[sector];
    if (bytes.empty()) {
      bytes.resize(512);
      device->ReadSectors(bytes.data(), static_cast<int64_t>(sector), 1);
    }
    flipper.Flip(bytes, count);
    if (flipper.Below(edgeOdds) == 0) flipper.PlantEdgeValue(bytes);
  }
  std::map<uint64_t, std::vector<uint8_t>> Take() { return std::move(patched); }

 private:
  IStorageDevice* device;
  ByteFlipper& flipper;
  uint64_t edgeOdds;
  std::map<uint64_t, std::vector<uint8_t>> patched;
};

}  // namespace nvk::test::carve_scan
