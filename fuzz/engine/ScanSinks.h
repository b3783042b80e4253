// What a quick search reports to, for the fuzz drivers: a tree builder that keeps every node it
// is given (and frees them), and a progress sink that never stops the scan.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"

namespace nvk::fuzz {

class KeepingBuilder : public IDirecotryTreeBuilder {
 public:
  KeepingBuilder() = default;
  KeepingBuilder(const KeepingBuilder&) = delete;
  KeepingBuilder& operator=(const KeepingBuilder&) = delete;
  // A searcher may hang what it hands over below a root it handed over before, or below another
  // node: every node reachable from what was given is freed once.
  ~KeepingBuilder() override {
    std::unordered_set<CFileNode*> all;
    std::vector<CFileNode*> stack(nodes.begin(), nodes.end());
    stack.insert(stack.end(), roots.begin(), roots.end());
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      if (!all.insert(n).second) continue;
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    }
    for (CFileNode* n : all) CFileNode::DeleteNode(n);
  }
  BOOL Init(const char*, IDirectoryTree*, IRecoveryFilter*, BOOL, IStorageDevice*, BOOL) override { return 1; }
  BOOL SetPartitionTree(CFileSystemNode* root, CSearchedPartitionInfo*) override {
    if (root != nullptr) roots.push_back(root);
    return 1;
  }
  BOOL AddRootNode(CFileSystemNode* root) override {
    roots.push_back(root);
    return 1;
  }
  BOOL AddEntry(CFileNode* node, CSearchedPartitionInfo*) override { return Keep(node); }
  BOOL AddFoundEntry(CFileNode* node, uint32_t, uint32_t* error) override {
    if (error != nullptr) *error = 0;
    return Keep(node);
  }
  BOOL AddRawNode(CFileNode* node, CSearchedPartitionInfo*) override { return Keep(node); }
  BOOL AddCandidate(CSearchedPartitionInfo*) override { return 0; }
  void GetSelectedPartitions(std::vector<CSearchedPartitionInfo*>*) override {}
  void FinishSearch() override {}
  void AddLostFiles(CSearchedPartitionInfo*) override {}
  void FinishBuild() override {}
  uint64_t GetFileCount() override { return nodes.size(); }
  CFileNode* GetPartitionRoot(CSearchedPartitionInfo*) override { return roots.empty() ? nullptr : roots.back(); }
  uint32_t GetMode() override { return 0; }
  void SetMode(uint32_t) override {}
  void Destroy() override {}
  void SetSink(IProgress*) override {}
  IRecoveryFilter* GetFilter() override { return nullptr; }

  std::vector<CFileNode*> nodes;
  std::vector<CFileNode*> roots;

 private:
  BOOL Keep(CFileNode* node) {
    if (node == nullptr) return 0;
    nodes.push_back(node);
    return 1;
  }
};

class GoOnProgress : public IProgress {
 public:
  int OnProgress(const CScanProgress*) override { return 1; }
  int WaitIfPaused() override { return 1; }
  uint32_t GetState() override { return 1; }
};

// Walks what a reported node says of itself: its name, size and data runs. (A sparse file's
// holes are runs too: their number is bounded by the file's block maps, not by the device.)
inline void TouchNode(CFileNode* node) {
  IFileProperties* p = node->GetProperties();
  if (p == nullptr) return;
  const char* name = p->GetName();
  if (name != nullptr) {
    volatile size_t n = 0;
    while (name[n] != '\0') n = n + 1;
  }
  (void)p->GetSize();
  std::unique_ptr<IDataRunList> runs(p->GetDataRunList());
  volatile uint64_t covered = 0;
  for (CDataRun* run = runs ? runs->GetFirstRun() : nullptr; run != nullptr; run = runs->GetNextRun()) {
    covered = covered + uint64_t(run->length);
  }
}

// Runs a quick search over the device; the builder keeps what it reported.
inline uint32_t RunQuickSearch(IQuickFileSystemSearchController& search, IStorageDevice* device,
                               KeepingBuilder& builder) {
  GoOnProgress progress;
  search.SetTreeBuilder(&builder);
  const uint32_t code = search.Search(device, &progress);
  for (CFileNode* n : builder.nodes) TouchNode(n);
  return code;
}

}  // namespace nvk::fuzz
