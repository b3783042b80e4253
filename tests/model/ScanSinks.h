// Browsers and a progress sink for tests and bench programs that run a scan and look at its
// results themselves rather than through the calls it makes.
#pragma once

#include <cstdint>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanInterfaces.h"

namespace nvk::test {

// A browser that shows nothing, for scans whose tree nobody looks at.
class NullTree : public IDirectoryTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode*, BOOL) override { return 1; }
  int RemoveRoot(CFileNode*) override { return 1; }
  void UpdateNode(CFileNode*) override {}
};

// A browser that keeps the roots it is shown.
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

// A progress sink that never pauses or stops the scan.
class QuietProgress : public IProgress {
 public:
  int OnProgress(const CScanProgress*) override { return 1; }
  int WaitIfPaused() override { return 1; }
  uint32_t GetState() override { return 1; }
};

}  // namespace nvk::test
