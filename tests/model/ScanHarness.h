// End-to-end scan harness: runs a deleted-file or complete scan of an image file through the
// scan driver with the real controllers and whatever searchers the program links, and collects
// what reached the browser. The scanners' tests compare the result with the kit's manifests.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/FileSelTree.h"
#include "model/scan/ProgressStrip.h"
#include "model/scan/RecoveryGraph.h"
#include "storage/DiskDevice.h"

namespace nvk::test {

struct FoundFile {
  std::string path;  // '/'-separated below its partition root
  uint64_t size = 0;
  bool deleted = false;
};

struct FoundPartition {
  uint32_t type = kFsNone;
  int64_t startSector = 0;
  uint32_t sectorsPerCluster = 0;
  std::vector<FoundFile> files;
};

struct ScanOutcome {
  uint32_t rc = 0;
  bool cancelled = false;
  size_t endings = 0;
  std::vector<FoundPartition> partitions;
  uint64_t fileCount = 0;  // the driver's totals
  uint64_t foundBytes = 0;

  const FoundFile* FindFile(const std::string& path) const {
    for (const FoundPartition& p : partitions) {
      for (const FoundFile& f : p.files) {
        if (f.path == path) return &f;
      }
    }
    return nullptr;
  }
};

// A browser that only keeps the roots it is shown.
class HarnessBrowser : public IFileSelTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode* root, BOOL) override { return Keep(root); }
  int RemoveRoot(CFileNode* root) override {
    std::lock_guard<std::mutex> g(lock_);
    std::erase(roots_, root);
    return 1;
  }
  void UpdateNode(CFileNode*) override {}
  int AddNodesEx(std::vector<CFileNode*>* nodes, std::vector<CFileNode*>* accepted, uint32_t) override {
    accepted->insert(accepted->end(), nodes->begin(), nodes->end());
    return 1;
  }
  int AddRootEx(CFileNode* root, Visitor visitor, void* context, BOOL walk) override {
    Keep(root);
    if (!walk) return 1;
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      if (!visitor(n, context)) break;
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    }
    return 1;
  }
  void AddPathFilter(const std::string&) override {}

  // The roots shown so far (the controller still owns them).
  std::vector<CFileNode*> Roots() {
    std::lock_guard<std::mutex> g(lock_);
    return roots_;
  }

  // Reads the trees now (the controller still owns them).
  std::vector<FoundPartition> Collect() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<FoundPartition> out;
    for (CFileNode* root : roots_) {
      FoundPartition p;
      p.type = root->GetFileSystemType();
      root->GetFileSystemInfo(&p.startSector, &p.sectorsPerCluster);
      std::vector<std::pair<CFileNode*, std::string>> stack;
      for (CFileNode* c = root->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back({c, ""});
      while (!stack.empty()) {
        auto [n, parent] = stack.back();
        stack.pop_back();
        IFileProperties* props = n->GetProperties();
        const char* name = props != nullptr ? props->GetName() : nullptr;
        const std::string path = parent + "/" + (name != nullptr ? name : "?");
        if (props != nullptr && (props->GetAttributes() & kAttrDirectory) == 0) {
          p.files.push_back({path, props->GetSize(), (props->GetState() & kStateDeleted) != 0});
        }
        for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back({c, path});
      }
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  int Keep(CFileNode* root) {
    std::lock_guard<std::mutex> g(lock_);
    if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
    return 1;
  }
  std::mutex lock_;
  std::vector<CFileNode*> roots_;
};

// Scans the image (mode 0: a volume of type fsType; mode 1: a whole disk) and waits for the
// reported end.
inline ScanOutcome RunScan(const std::string& image, uint32_t mode, int32_t fsType, uint32_t sectorSize = 512,
                           uint32_t lossReason = 0) {
  CDiskDevice device(image, sectorSize);
  HarnessBrowser browser;
  CHeadlessProgress strip;
  LocationRecord location;
  location.device = &device;
  location.fileSystemType = fsType;
  std::snprintf(location.label, sizeof(location.label), "%s", "Image");
  RecoveryGraph graph;
  graph.SetPadForTest(0, 0);
  graph.SetDirectoryTree(&browser);
  graph.SetWindows(&strip, nullptr);
  graph.SelectPartition(&location, 0);
  graph.dwLossReason = lossReason;
  ScanOutcome out;
  if (graph.DoScan(mode) != 0) return out;
  while (strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  graph.StopWorker();
  const auto endings = strip.GetEndings();
  out.rc = endings.front().rc;
  out.cancelled = endings.front().cancelled;
  out.endings = endings.size();
  out.partitions = browser.Collect();
  out.fileCount = graph.dwFileCount.load();
  out.foundBytes = graph.u64FoundBytes.load();
  graph.ReleaseController(1);
  return out;
}

}  // namespace nvk::test
