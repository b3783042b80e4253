// Pieces shared by the NTFS scan tests that run the scan controllers over kit disks: a browser
// that keeps the roots it is shown, a progress sink that never pauses, and a path map of a tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/FileNode.h"
#include "model/FileProperties.h"
#include "model/RecoveryControllers.h"
#include "model/ScanInterfaces.h"

namespace nvk::test {

// The sector at which the kit disks of these tests put their (first) volume.
inline constexpr uint64_t kStart = 2048;

class RootsTree : public IDirectoryTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode* pRoot, BOOL) override {
    roots.push_back(pRoot);
    return 1;
  }
  int RemoveRoot(CFileNode* pRoot) override {
    std::erase(roots, pRoot);
    return 1;
  }
  void UpdateNode(CFileNode*) override {}
  std::vector<CFileNode*> roots;
};

class QuietProgress : public IProgress {
 public:
  int OnProgress(const CScanProgress*) override { return 1; }
  int WaitIfPaused() override { return 1; }
  uint32_t GetState() override { return 1; }
};

// Every node below `node` by its path ("/a/b").
inline void CollectPaths(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out) {
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    const char* name = c->GetProperties() != nullptr ? c->GetProperties()->GetName() : "";
    const std::string p = path + "/" + (name != nullptr ? name : "");
    (*out)[p] = c;
    CollectPaths(c, p, out);
  }
}

}  // namespace nvk::test
