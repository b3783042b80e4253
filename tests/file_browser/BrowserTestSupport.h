// Test support for the browser model: recording views, a fixture that builds the model's roots
// with a pinned "now", and a scan of a kit image through the scan driver into the browser.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "file_browser/FileSelCtrl.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/ProgressStrip.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/FileTime.h"
#include "storage/DiskDevice.h"

namespace nvk::test::browser {

using namespace FileSelCtrl;

inline std::string SourceDir() {
  const char* s = std::getenv("NVK_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

inline std::string TypeXml() { return SourceDir() + "/Resource/FileType.xml"; }

inline FILETIME LocalFileTime(int year, int month, int day, int hour = 0) {
  nvk::time::CalendarTime c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  FILETIME t = 0;
  nvk::time::CalendarToFileTime(c, &t);
  return t;
}

class RecordingTree : public ITreeWindow {
 public:
  explicit RecordingTree(int treeKind) : kind(treeKind) {}
  int GetKind() override { return kind; }
  void OnNodeAdded(CBindingNode* node, CBindingNode*) override { ++added[node]; }
  void OnNodesRemoved(const std::vector<CBindingNode*>&) override { ++removedEvents; }
  void OnNodeChanged(int wParam, CBindingNode* node) override {
    if (wParam == 0) ++announced[node];
  }
  void OnBeforeRemove() override { ++beforeRemove; }
  void RefreshCheckImage(CBindingNode*) override { ++checkImages; }
  void ResetTree() override { ++resets; }
  int kind;
  std::map<CBindingNode*, int> added;
  std::map<CBindingNode*, int> announced;
  int removedEvents = 0, beforeRemove = 0, checkImages = 0, resets = 0;
};

// Builds the roots with "now" pinned to 15 June 2026 12:00 local time and the delivered
// FileType.xml; the three recording trees are registered; the time zone is pinned to UTC.
class BrowserFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    model = CFileVirtualNodeManager::GetInstance();
    model->CreateRoots(TypeXml(), LocalFileTime(2026, 6, 15, 12));
    model->SetTreeWindow(&types, kTreeTypes);
    model->SetTreeWindow(&dates, kTreeDates);
    model->SetTreeWindow(&folders, kTreeFolders);
    model->SetActiveTree(&folders);
  }
  void TearDown() override {
    // A test's own list model is gone by now.
    model->SetListModel(nullptr);
    CFileSelCtrl::GetInstance()->Reset();
    model->ReleaseRoots();
    for (int k = 0; k < 3; ++k) model->SetTreeWindow(nullptr, k);
    model->SetActiveTree(nullptr);
    model->SetListModel(nullptr);
    model->SetUiThread(std::thread::id());
    model->onChecked = nullptr;
    CFileSelCtrl::DestroyInstance();
  }
  CFileVirtualNodeManager* model = nullptr;
  RecordingTree types{kTreeTypes}, dates{kTreeDates}, folders{kTreeFolders};
};

// The folder node that shows a '/'-separated path below the first partition node; null if none.
inline CDirectoryNode* FolderAt(CFileVirtualNodeManager* model, const std::string& path) {
  // A flat root (the deleted-file scan's) shows its entries right under the directory root.
  CDirectoryNode* at = model->GetDirectoryRoot();
  if (at->GetFileSystemNodes()->empty()) {
    const auto* kids = at->GetChildList();
    if (kids->empty()) return nullptr;
    at = dynamic_cast<CDirectoryNode*>(kids->front());
  }
  size_t pos = 1;
  while (at != nullptr && pos < path.size()) {
    const size_t next = path.find('/', pos);
    const std::string part = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    CDirectoryNode* found = nullptr;
    for (CBindingNode* c : *at->GetChildList()) {
      if (c->GetDisplayName() == part) found = dynamic_cast<CDirectoryNode*>(c);
    }
    at = found;
    pos = next == std::string::npos ? path.size() : next + 1;
  }
  return at;
}

// A deleted-file scan of a volume image through the scan driver into the browser entry object.
// The driver keeps the result trees until Release.
class BrowserScan {
 public:
  BrowserScan(const std::string& image, int32_t fsType, const std::vector<std::string>& keys = {},
              IStorageDevice* over = nullptr)
      : device(image, 512) {
    location.device = over != nullptr ? over : &device;
    location.fileSystemType = fsType;
    std::snprintf(location.label, sizeof(location.label), "%s", "Image");
    graph.SetPadForTest(0, 0);
    graph.SetDirectoryTree(CFileSelCtrl::GetInstance());
    graph.SetWindows(&strip, nullptr);
    graph.SelectPartition(&location, 0);
    for (const std::string& k : keys) graph.AddSelectionKey(k);
  }
  ~BrowserScan() { Release(); }
  bool Run() {
    if (graph.DoScan(0) != 0) return false;
    WaitEnd();
    return true;
  }
  void WaitEnd() {
    while (strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    graph.StopWorker();
  }
  void Release() {
    if (released) return;
    released = true;
    graph.ReleaseController(1);
    graph.WaitForReleases();
  }
  CDiskDevice device;
  CHeadlessProgress strip;
  LocationRecord location;
  RecoveryGraph graph;
  bool released = false;
};

// A result node's '/'-path below its partition root.
inline std::string PathOfNode(CFileNode* n) {
  std::string p;
  for (; n != nullptr && n->GetParent() != nullptr; n = n->GetParent()) p = "/" + NodeName(n) + p;
  return p;
}

// Every file below a folder node (placed files, recursively), as '/'-paths below the node.
inline void CollectPaths(CDirectoryNode* node, const std::string& prefix, std::vector<std::string>* out) {
  std::vector<std::pair<CDirectoryNode*, std::string>> stack{{node, prefix}};
  while (!stack.empty()) {
    auto [n, p] = stack.back();
    stack.pop_back();
    std::vector<CFileNode*> files;
    n->CollectFileNodes(&files);
    for (CFileNode* f : files) out->push_back(p + "/" + NodeName(f));
    for (CBindingNode* c : *n->GetChildList()) {
      if (auto* d = dynamic_cast<CDirectoryNode*>(c)) stack.push_back({d, p + "/" + d->GetDisplayName()});
    }
  }
}

}  // namespace nvk::test::browser
