// Fakes around the directory-tree builder: a browser sink that records every call and checks
// that no root it shows is freed before it was removed, and an Ext2/3 searcher that claims
// nodes and names the partition of a root.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model/scan/DirectoryTreeBuilder.h"
#include "model/nodes/FileNode.h"
#include "model/filter/RecoveryFilter.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/ScannerRecord.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/TreeTestSupport.h"

namespace nvk::test {

class RecordingTree : public IDirectoryTree {
 public:
  RecordingTree() {
    FakeProperties::DestroyHook() = [this](FakeProperties* p) {
      for (CFileNode* r : shown) {
        if (r->GetProperties() == p) {
          ++freedWhileShown;
          events.push_back("FREED-SHOWN " + NameOf(r));
        }
      }
    };
  }
  ~RecordingTree() override { FakeProperties::DestroyHook() = nullptr; }

  int SetRootName(const char* name) override {
    events.push_back(std::string("SetRootName ") + name);
    return 1;
  }
  int AddNodes(std::vector<CFileNode*>* nodes, uint32_t extra) override {
    events.push_back("AddNodes " + std::to_string(nodes->size()) + " " + std::to_string(extra));
    nodesShown += nodes->size();
    return 1;
  }
  int AddRoot(CFileNode* root, BOOL walk) override {
    events.push_back("AddRoot " + NameOf(root) + " " + std::to_string(walk));
    shown.insert(root);
    return 1;
  }
  int RemoveRoot(CFileNode* root) override {
    events.push_back("RemoveRoot " + NameOf(root));
    EXPECT_EQ(shown.erase(root), 1u) << "removed a root that was not shown";
    return 1;
  }
  void OnFileFound(CFileNode*) override { ++filesFound; }
  void UpdateNode(CFileNode*) override { ++updates; }

  // Forgets the shown roots (their owner is about to free them, as the scan driver does after
  // clearing the browser).
  void ClearShown() { shown.clear(); }

  std::vector<std::string> events;
  std::set<CFileNode*> shown;
  size_t nodesShown = 0;
  int filesFound = 0;
  int updates = 0;
  int freedWhileShown = 0;
};

// Accepts everything: the builder's filter must be set, but most tests filter nothing.
class PassFilter : public IRecoveryFilter {
 public:
  uint32_t GetFlag() override { return 0; }
  void SetFlag(uint32_t) override {}
  BOOL Accept(CFileNode* n) override { return n != nullptr ? 1 : 0; }
  void SetMask(uint32_t) override {}
  uint32_t GetCategoryMask(CFileNode*) override { return 0x40; }
};

class FakeExt2Searcher : public NullExt2Searcher {
 public:
  BOOL OwnsNode(CFileNode*, CSearchedPartitionInfo*) override { return claims ? 1 : 0; }
  BOOL LoadFileProperties(CFileNode*, CSearchedPartitionInfo*) override { return 1; }

  bool claims = false;
};

inline CFileSystemNode* MakeScanRoot(uint32_t type, int64_t id, const std::string& name, int64_t start = 0,
                                     uint32_t spc = 0) {
  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetId(id);
  root->SetParentId(-1);
  root->SetFileSystemType(type);
  root->SetFileSystemInfo(start, spc);
  root->SetProperties(MakeProperties(NodeSpec{id, -1, name, true, false, 0, 0}));
  return root;
}

}  // namespace nvk::test
