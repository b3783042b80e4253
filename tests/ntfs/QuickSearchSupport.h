// A tree builder that only records what the quick search reports, a progress sink that records
// its reports, a device that records its reads (tests/model/ScanFakes.h), and helpers that run a
// quick search over an image.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "ntfs/NtfsQuickSearch.h"
#include "storage/StorageDevice.h"
#include "tests/model/ScanFakes.h"

namespace nvk::test::ntfs {

// The defaults of -1 mark an id or parent not filled in; a parentId of -1 is also what the tests
// expect for a lost file.
struct Reported {
  int64_t id = -1;
  int64_t parentId = -1;
  std::string name;
  uint64_t size = 0;
  bool directory = false;
  bool deleted = false;
};

// Keeps every node (it owns them) and a summary of each.
class RecordingBuilder : public NullBuilder {
 public:
  RecordingBuilder() : NullBuilder(0) {}
  ~RecordingBuilder() override {
    for (CFileNode* n : nodes) CFileNode::DeleteNode(n);
    CFileNode::DeleteNode(root);
  }
  BOOL AddRootNode(CFileSystemNode* pRoot) override {
    // A refusal returns before pRoot is stored, so the former root stays in place and the builder
    // does not take over the refused node.
    if (refuseRoot) return 0;
    // A builder may serve several searches; the root of the earlier one is freed here because the
    // pointer is about to be overwritten.
    CFileNode::DeleteNode(root);
    root = pRoot;
    return 1;
  }
  BOOL AddFoundEntry(CFileNode* pNode, uint32_t nKind, uint32_t* pError) override {
    if (pError != nullptr) *pError = 0;
    // Counts the nodes accepted so far: 3 lets three entries in and refuses the fourth, 0 refuses
    // the first, and -1 switches the refusal off.
    if (refuseAfter >= 0 && static_cast<int64_t>(nodes.size()) >= refuseAfter) {
      if (pError != nullptr) *pError = 0x123456;
      return 0;
    }
    kinds.push_back(nKind);
    nodes.push_back(pNode);
    Reported r;
    r.id = pNode->GetId();
    r.parentId = pNode->GetParentId();
    if (IFileProperties* p = pNode->GetProperties()) {
      // A null name becomes an empty one, since assigning a null char pointer to std::string is
      // undefined.
      r.name = p->GetName() != nullptr ? p->GetName() : "";
      r.size = p->GetSize();
      r.directory = (p->GetAttributes() & kAttrDirectory) != 0;
      r.deleted = (p->GetState() & kStateDeleted) != 0;
    }
    // A second report with the same id replaces the first here, while nodes and kinds keep both;
    // compare their sizes to detect duplicates.
    byId[r.id] = r;
    return 1;
  }
  uint64_t GetFileCount() override { return nodes.size(); }
  CFileNode* GetPartitionRoot(CSearchedPartitionInfo*) override { return root; }

  CFileNode* Node(int64_t id) const {
    for (CFileNode* n : nodes) {
      if (n->GetId() == id) return n;
    }
    return nullptr;
  }

  CFileSystemNode* root = nullptr;
  std::vector<CFileNode*> nodes;
  std::vector<uint32_t> kinds;
  std::map<int64_t, Reported> byId;
  bool refuseRoot = false;
  int64_t refuseAfter = -1;
};

class RecordingProgress : public IProgress {
 public:
  int OnProgress(const CScanProgress* p) override {
    reports.push_back({p->u64Total, p->u64Done});
    stages.push_back(p->nStage);
    return 1;
  }
  int WaitIfPaused() override {
    ++waits;
    // The counter is raised before the test, so a limit of 1 lets the first call continue and
    // stops at the second; -1 never stops.
    return stopAfterWaits >= 0 && waits > stopAfterWaits ? 0 : 1;
  }
  uint32_t GetState() override { return 1; }
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  std::vector<uint32_t> stages;
  int64_t waits = 0;
  int64_t stopAfterWaits = -1;
};

// For the tests that reach these helpers through `using namespace nvk::test::ntfs` alone.
using nvk::test::RecordingDevice;

// Members are destroyed in reverse order, so the search goes before the builder and progress sink
// it was given pointers to.
struct SearchRun {
  uint32_t result = 0;
  std::unique_ptr<RecordingBuilder> builder = std::make_unique<RecordingBuilder>();
  RecordingProgress progress;
  std::unique_ptr<CNTFSQuickSearch> search = std::make_unique<CNTFSQuickSearch>();
};

inline std::unique_ptr<SearchRun> RunQuickSearch(IStorageDevice* device) {
  auto run = std::make_unique<SearchRun>();
  run->search->SetTreeBuilder(run->builder.get());
  run->result = run->search->Search(device, &run->progress);
  return run;
}

}  // namespace nvk::test::ntfs
