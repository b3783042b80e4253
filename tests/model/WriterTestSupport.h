// Support of the recovery writer tests: properties whose every field a test sets (with the run
// list kind of any scanner), trees of nodes under a partition node, a callback that records the
// protocol and cancels on request, and readers of the run lists the image tools print.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include "model/recover/Callbacks.h"
#include "model/scan/ProgressStrip.h"
#include "model/scan/RecoveryGraph.h"
#include "tests/model/DriverTestSupport.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "platform/FileTime.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::writer {

enum class RunKind { kNtfs, kResident, kFat, kExt2, kRaw, kNone };

class WriterProps : public IFileProperties {
 public:
  WriterProps() = default;
  uint32_t GetNameLength() override { return static_cast<uint32_t>(name.size()); }
  void SetName(const char* pszName) override { name = pszName != nullptr ? pszName : ""; }
  const char* GetName() override { return name.c_str(); }
  uint64_t GetSize() override { return size; }
  uint16_t GetAttributes() override { return attributes; }
  void GetTypeText(std::string* pOut) override { pOut->clear(); }
  void GetCreationTime(FILETIME* pOut) override { *pOut = creationTime; }
  void GetWriteTime(FILETIME* pOut) override { *pOut = writeTime; }
  void GetAccessTime(FILETIME* pOut) override { *pOut = accessTime; }
  uint8_t GetState() override { return state; }
  void SetState(uint8_t) override {}
  IDataRunList* GetDataRunList() override {
    switch (runKind) {
      case RunKind::kNone:
        return nullptr;
      case RunKind::kResident: {
        auto* l = new CResidentNTFSDataRunList();
        l->SetRun(0, 1, static_cast<uint32_t>(size));
        return l;
      }
      case RunKind::kNtfs: {
        auto* l = new CNoneResidentNTFSDataRunList();
        for (const CDataRun& r : runs) l->AddRun(r);
        return l;
      }
      case RunKind::kFat: {
        auto* l = new CFATDataRunList();
        for (const CDataRun& r : runs) l->AddRun(r);
        return l;
      }
      case RunKind::kExt2: {
        auto* l = new CExt2DataRunList();
        for (const CDataRun& r : runs) l->AddRun(r);
        return l;
      }
      case RunKind::kRaw: {
        auto* l = new CRAWDataRunList();
        if (!runs.empty()) l->SetRun(runs[0].start, runs[0].length);
        return l;
      }
    }
    return nullptr;
  }
  uint32_t GetValidFields() override { return validFields; }
  uint8_t GetFlag() override { return 0; }
  uint8_t SetFlag(uint8_t) override { return 0; }
  BOOL Save(IRSData*) override { return 1; }
  uint32_t GetKind() override { return kind; }
  BOOL Load(IRSData*) override { return 1; }

  std::string name;
  uint64_t size = 0;
  uint16_t attributes = 0x20;
  uint32_t kind = kPropertiesNTFS;
  uint8_t state = 0;
  uint32_t validFields = kValidFieldsFileSystem;
  FILETIME creationTime = 0, writeTime = 0, accessTime = 0;
  RunKind runKind = RunKind::kNtfs;
  std::vector<CDataRun> runs;

 protected:
  ~WriterProps() override = default;
};

// A partition node with its tree; frees every node it made.
class Tree {
 public:
  Tree(uint32_t fsType, int64_t startSector, uint32_t sectorsPerCluster, const std::string& name = "ROOT") {
    root_ = CFileSystemNode::Create();
    root_->SetFileSystemType(fsType);
    root_->SetFileSystemInfo(startSector, sectorsPerCluster);
    auto* p = new WriterProps();
    p->name = name;
    p->attributes = kAttrDirectory;
    p->runKind = RunKind::kNone;
    root_->SetProperties(p);
    root_->SetSelectState(kSelected);
    nodes_.push_back(root_);
  }
  ~Tree() {
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
      if ((*it)->GetProperties() != nullptr) (*it)->GetProperties()->Release();
      (*it)->SetProperties(nullptr);
      CFileNode::DeleteNode(*it);
    }
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  CFileSystemNode* root() { return root_; }
  // A node under parent (the root when null) holding a new WriterProps, selected.
  CFileNode* Add(CFileNode* parent, const std::function<void(WriterProps&)>& fill,
                 uint8_t select = kSelected) {
    CFileNode* n = CFileNode::Create();
    auto* p = new WriterProps();
    fill(*p);
    n->SetProperties(p);
    n->SetSelectState(select);
    (parent != nullptr ? parent : root_)->AddChild(n);
    nodes_.push_back(n);
    return n;
  }
  CFileNode* Dir(CFileNode* parent, const std::string& name, uint8_t select = kSelected) {
    return Add(parent, [&](WriterProps& p) {
      p.name = name;
      p.attributes = kAttrDirectory;
      p.runKind = RunKind::kNone;
    }, select);
  }
  static WriterProps& Props(CFileNode* n) { return *static_cast<WriterProps*>(n->GetProperties()); }

 private:
  CFileSystemNode* root_;
  std::vector<CFileNode*> nodes_;
};

// Records the callback protocol; cancels at the n-th call of a chosen operation.
class RecordingCallback : public IFileRecoverCallback {
 public:
  int32_t OnStart(uint32_t, uint64_t) override { return 0; }
  int32_t OnFilesDone(uint32_t n) override { return Note("files " + std::to_string(n), 3, cancelAtFilesDone); }
  int32_t OnBytesDone(uint64_t n) override {
    bytes += n;
    ++pieces;
    return Note("", 1, cancelAtBytes);
  }
  int32_t OnFileEnd(uint32_t n) override {
    calls.push_back("end " + std::to_string(n));
    return 0;
  }
  int32_t OnFileStart(const char* name) override { return Note(std::string("start ") + name, 0, cancelAtStart); }
  int32_t QueryCancel() override { return Note("", 2, cancelAtQuery); }

  std::vector<std::string> calls;
  uint64_t bytes = 0;
  uint64_t pieces = 0;
  int queries() const { return counts_[2]; }
  // The 1-based call of each kind that answers -1 (0: never).
  int cancelAtStart = 0, cancelAtBytes = 0, cancelAtQuery = 0, cancelAtFilesDone = 0;

 private:
  int32_t Note(const std::string& text, int kind, int cancelAt) {
    if (!text.empty()) calls.push_back(text);
    const int seen = ++counts_[kind];
    return cancelAt > 0 && seen == cancelAt ? -1 : 0;
  }
  int counts_[4] = {0, 0, 0, 0};
};

// A scan driver of its own whose current controller, once its scan has run, is the one given
// (which the driver releases through its Release at the end).
struct DriverWith {
  explicit DriverWith(IRecoveryController* controller) {
    graph.SetControllerFactoryForTest([controller](uint32_t) { return controller; });
    graph.SetPadForTest(0, 0);
    graph.SetWindows(&strip, nullptr);
    graph.SelectPartition(&location, 0);
    graph.DoScan(1);
    while (strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DriverWith() {
    graph.StopWorker();
    graph.ReleaseController(1);
    graph.WaitForReleases();
  }
  DriverWith(const DriverWith&) = delete;
  DriverWith& operator=(const DriverWith&) = delete;

  CHeadlessProgress strip;
  LocationRecord location = MakeLocation(nullptr, "Disk", 0, 3);
  RecoveryGraph graph;
};

inline FILETIME UnixToFt(int64_t seconds, uint32_t ns = 0) { return nvk::time::UnixToFileTime(seconds, ns); }

inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Reads a decimal number at text[i], moving i past it; false when there is none.
inline bool ReadNumber(const std::string& text, size_t& i, int64_t* out) {
  size_t j = i;
  int64_t v = 0;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') v = v * 10 + (text[j++] - '0');
  if (j == i) return false;
  i = j;
  *out = v;
  return true;
}

// "a" or "a-b" at text[i].
inline bool ReadRange(const std::string& text, size_t& i, int64_t* a, int64_t* b) {
  if (!ReadNumber(text, i, a)) return false;
  *b = *a;
  if (i < text.size() && text[i] == '-') {
    ++i;
    if (!ReadNumber(text, i, b)) return false;
  }
  return true;
}

// mshowfat's cluster list "<3-5> <8>" as runs of the FAT list kind (clusters counted from 2).
inline std::vector<CDataRun> ParseMshowfat(const std::string& text) {
  std::vector<CDataRun> runs;
  for (size_t i = text.find('<'); i != std::string::npos; i = text.find('<', i)) {
    ++i;
    int64_t a = 0, b = 0;
    if (ReadRange(text, i, &a, &b) && i < text.size() && text[i] == '>') runs.push_back(CDataRun{a - 2, b - a + 1});
  }
  return runs;
}

// debugfs "stat" BLOCKS: "(0-11):1234-1245, (IND):1246, (12):1247" as ext2 runs; logical gaps
// become holes (start 0) and the indirect blocks are skipped.
inline std::vector<CDataRun> ParseDebugfsBlocks(const std::string& text) {
  std::vector<CDataRun> runs;
  const size_t at = text.find("BLOCKS:");
  if (at == std::string::npos) return runs;
  int64_t next = 0;
  for (size_t i = text.find('(', at); i != std::string::npos; i = text.find('(', i)) {
    ++i;
    int64_t l0 = 0, l1 = 0, p0 = 0, p1 = 0;
    if (!ReadRange(text, i, &l0, &l1) || i + 1 >= text.size() || text[i] != ')' || text[i + 1] != ':') continue;
    i += 2;
    if (!ReadRange(text, i, &p0, &p1)) continue;
    if (l0 > next) runs.push_back(CDataRun{0, l0 - next});
    runs.push_back(CDataRun{p0, l1 - l0 + 1});
    next = l1 + 1;
  }
  return runs;
}

}  // namespace nvk::test::writer
