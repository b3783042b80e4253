// The deleted-file scan run as the program runs it (the deleted-file controller over a device),
// its tree by path, and a recovery of everything it selected that keeps the writer's report.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileNode.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanInterfaces.h"
#include "tests/model/ScanSinks.h"
#include "tests/ntfs/NtfsScanSupport.h"

namespace nvk::test::ntfs {

// A browser that keeps the one root the deleted-file scan shows.
class DeletedScanTree : public IDirectoryTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode* pRoot, BOOL) override {
    root = pRoot;
    return 1;
  }
  int RemoveRoot(CFileNode*) override { return 1; }
  void UpdateNode(CFileNode*) override {}
  CFileNode* root = nullptr;
};

struct DeletedScan {
  IRecoveryController* controller = nullptr;
  DeletedScanTree tree;
  std::map<std::string, CFileNode*> paths;  // every node by path, all selected
  uint32_t result = 0;
  DeletedScan() = default;
  DeletedScan(const DeletedScan&) = delete;
  DeletedScan& operator=(const DeletedScan&) = delete;
  ~DeletedScan() {
    if (controller != nullptr) controller->Release();
  }
};

// Scans the device as one NTFS volume; result holds the controller's answer.
inline void RunDeletedScan(IStorageDevice* device, DeletedScan* scan) {
  static CRecoveryFilter* filter = [] {
    auto* f = new CRecoveryFilter();
    f->SetFlag(127);
    return f;
  }();
  scan->controller = CreateRecoveryController(0);
  ASSERT_NE(scan->controller, nullptr);
  ASSERT_EQ(scan->controller->Init(filter), 1u);
  scan->controller->SetPartition(kFsNTFS, "road");
  QuietProgress progress;
  scan->result = scan->controller->Run(device, &progress, &scan->tree, "road", 0);
  if (scan->tree.root != nullptr) CollectPaths(scan->tree.root, "", &scan->paths, true);
}

// Recovers everything selected below the scan's root into a folder made inside `into`; the job
// keeps the writer's report and the folder it made.
inline int32_t RecoverDeletedScan(IStorageDevice* device, DeletedScan* scan, const std::string& into,
                                  CRecoverJob* job) {
  char folder[4096] = {};
  return job->RecoverFolder(nullptr, device, scan->tree.root, into.c_str(), folder, sizeof folder);
}

// The report entry of the file whose name is `name`; null when the job met none.
inline const RecoveredFileReport* ReportOf(const CRecoverJob& job, const std::string& name) {
  for (const RecoveredFileReport& r : job.report) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace nvk::test::ntfs
