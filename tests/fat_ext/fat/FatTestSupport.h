// Runs the FAT deleted-file scan over an image through the deleted-file controller and the
// real directory-tree builder, and flattens the tree it shows into paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fat_ext/fat/FATQuickSearch.h"
#include "model/DataRun.h"
#include "model/FileNode.h"
#include "model/FileProperties.h"
#include "model/RecoveryControllers.h"
#include "model/RecoveryFilter.h"
#include "model/ScanInterfaces.h"
#include "model/TreeBuilder.h"
#include "platform/FileTime.h"
#include "storage/StorageDevice.h"
#include "tests/fixtures/Manifest.h"

namespace nvk::test::fat {

class ShownTree : public IDirectoryTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode* root, BOOL) override {
    roots.insert(root);
    return 1;
  }
  int RemoveRoot(CFileNode* root) override {
    roots.erase(root);
    return 1;
  }
  void UpdateNode(CFileNode*) override {}
  std::set<CFileNode*> roots;
};

class AcceptAll : public IRecoveryFilter {
 public:
  uint32_t GetFlag() override { return 0; }
  void SetFlag(uint32_t) override {}
  BOOL Accept(CFileNode* n) override { return n != nullptr ? 1 : 0; }
  void SetMask(uint32_t) override {}
  uint32_t GetCategoryMask(CFileNode*) override { return 0x40; }
};

class StopAfter : public IProgress {
 public:
  int OnProgress(const CScanProgress*) override { return 1; }
  int WaitIfPaused() override {
    ++waits;
    return stopAfter >= 0 && waits > stopAfter ? 0 : 1;
  }
  uint32_t GetState() override { return 1; }
  int64_t waits = 0;
  int64_t stopAfter = -1;
};

struct Listed {
  std::string path;
  bool directory = false;
  uint64_t size = 0;
  FILETIME writeTime = 0;
  CFileNode* node = nullptr;
};

struct ScanResult {
  uint32_t result = 0;
  std::unique_ptr<CDeletedRecoveryController> controller = std::make_unique<CDeletedRecoveryController>();
  ShownTree tree;
  AcceptAll filter;
  StopAfter progress;
  std::map<std::string, Listed> byPath;  // every node under the shown roots, by path

  std::string Listing() const {
    std::string out;
    for (const auto& [path, listed] : byPath) out += path + (listed.directory ? "/ " : " ");
    return out;
  }

  CFATQuickSearch* Search() const { return static_cast<CFATQuickSearch*>(controller->GetQuickSearch()); }

  // The node's data read the way the recovery writer finds it: through the controller's
  // answer for the cluster origin.
  std::string ReadData(IStorageDevice* device, CFileNode* node) const {
    int64_t origin = 0;
    uint32_t spc = 0;
    if (controller->GetFileLocation(node, &origin, &spc) == 0) return "<no location>";
    std::unique_ptr<IDataRunList> runs(node->GetProperties()->GetDataRunList());
    if (!runs) return "<no runs>";
    const uint64_t size = node->GetProperties()->GetSize();
    const uint32_t ss = device->GetSectorSize();
    std::string out;
    std::vector<uint8_t> cluster(static_cast<size_t>(ss) * spc);
    for (CDataRun* run = runs->GetFirstRun(); run != nullptr && out.size() < size; run = runs->GetNextRun()) {
      for (int64_t i = 0; i < run->length && out.size() < size; ++i) {
        const int64_t sector = origin + (run->start + i) * spc;
        if (device->ReadSectors(cluster.data(), sector, spc) == 0) return "<read failed>";
        out.append(reinterpret_cast<const char*>(cluster.data()), cluster.size());
      }
    }
    if (out.size() > size) out.resize(size);
    return out;
  }
};

inline void Flatten(CFileNode* node, const std::string& path, std::map<std::string, Listed>* out) {
  for (CFileNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
    IFileProperties* p = child->GetProperties();
    if (p == nullptr) continue;
    Listed item;
    item.path = path + "/" + (p->GetName() != nullptr ? p->GetName() : "");
    item.directory = (p->GetAttributes() & kAttrDirectory) != 0;
    item.size = p->GetSize();
    p->GetWriteTime(&item.writeTime);
    item.node = child;
    (*out)[item.path] = item;
    Flatten(child, item.path, out);
  }
}

inline std::unique_ptr<ScanResult> RunDeletedScan(IStorageDevice* device, uint32_t fsType, int64_t stopAfter = -1) {
  auto scan = std::make_unique<ScanResult>();
  scan->progress.stopAfter = stopAfter;
  scan->controller->Init(&scan->filter);
  scan->controller->SetPartition(fsType, "FAT volume");
  scan->result = scan->controller->Run(device, &scan->progress, &scan->tree, "FAT volume", 0);
  for (CFileNode* root : scan->tree.roots) Flatten(root, "", &scan->byPath);
  return scan;
}

inline int64_t UnixOf(FILETIME t) {
  int64_t seconds = 0;
  uint32_t ns = 0;
  nvk::time::FileTimeToUnix(t, &seconds, &ns);
  return seconds;
}

// Whether mtools stores the name as a plain 8.3 entry (no long name): one case per part, at
// most 8 + 3 characters of the 8.3 set.
inline bool StoredAsShortName(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || (dot != std::string::npos && ext.empty())) return false;
  for (const std::string* part : {&base, &ext}) {
    bool lower = false, upper = false;
    for (char c : *part) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u >= 0x80 || c == ' ' || c == '.' || c == '+' || c == ',' || c == ';' || c == '=' || c == '[' || c == ']')
        return false;
      lower |= (c >= 'a' && c <= 'z');
      upper |= (c >= 'A' && c <= 'Z');
    }
    if (lower && upper) return false;
  }
  return true;
}

// The path as the scan shows it: 8.3-only names in upper case, their first character '#' once
// deleted; long names as they were.
inline std::string ShownPath(const Manifest& manifest, const std::string& path) {
  std::string out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    const ManifestEntry* entry = manifest.Find(path.substr(0, end));
    if (StoredAsShortName(part)) {
      for (char& c : part) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      if (entry != nullptr && entry->deleted) part[0] = '#';
    }
    out += "/" + part;
    start = end + 1;
  }
  return out;
}

// Every deleted file of size > 0 and everything inside deleted folders, by shown path.
inline std::map<std::string, const ManifestEntry*> ExpectedDeleted(const Manifest& manifest) {
  std::map<std::string, const ManifestEntry*> out;
  for (const ManifestEntry& e : manifest.entries) {
    if (!e.deleted || e.directory || e.size == 0) continue;
    out[ShownPath(manifest, e.path)] = &e;
  }
  return out;
}

}  // namespace nvk::test::fat
