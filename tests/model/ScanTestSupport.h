// Test support for the scan controllers and the scan driver: searchers, a tree builder and a
// progress sink that record every call in one shared log, so that a test can check the exact
// calls and their order across all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScannerRecord.h"
#include "model/scan/SearchInterfaces.h"
#include "tests/model/ScanSinks.h"
#include "model/scan/TreeBuilder.h"

namespace nvk::test {

class CallLog {
 public:
  void Add(std::string line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // The lines that start with prefix.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
  }
  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l == line ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

class FakePartition : public CSearchedPartitionInfo {
 public:
  explicit FakePartition(uint32_t kind, uint32_t sectorSize = 512)
      : CSearchedPartitionInfo(sectorSize), kind_(kind) {}
  uint32_t GetKind() override { return kind_; }
  BOOL LoadFileProperties(CFileNode*) override {
    ++loads;
    return answer;
  }
  int loads = 0;
  BOOL answer = 1;  // what LoadFileProperties answers: 0, its searcher could not read the file

 private:
  uint32_t kind_;
};

// A complete searcher that records its calls as "<name>:<call>". It owns its partition records
// and frees them when it goes, as the real searchers do.
class RecordingSearcher : public ICompleteFileSystemSearchController {
 public:
  RecordingSearcher(std::string name, uint32_t kind, CallLog* log)
      : name_(std::move(name)), kind_(kind), log_(log) {}
  ~RecordingSearcher() override { log_->Add(name_ + ":deleted"); }

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override {
    builder = p;
    log_->Add(name_ + ":SetTreeBuilder");
  }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    for (auto& p : partitions) pOut->push_back(p.get());
    for (CSearchedPartitionInfo* p : extra) pOut->push_back(p);
    if (!inFileLocation) log_->Add(name_ + ":GetSearchedPartitions");
  }
  void SetStorageDevice(IStorageDevice* p) override {
    device = p;
    log_->Add(name_ + ":SetStorageDevice");
  }
  void SetSectorsPerRead(uint32_t n) override { log_->Add(name_ + ":SetSectorsPerRead(" + std::to_string(n) + ")"); }
  void BeginSearch() override { log_->Add(name_ + ":BeginSearch"); }
  void EndSearch() override { log_->Add(name_ + ":EndSearch"); }
  uint32_t AnalyzeSectors(uint64_t first, uint64_t count) override {
    log_->Add(name_ + ":Analyze(" + std::to_string(first) + "," + std::to_string(count) + ")");
    if (onAnalyze) onAnalyze(first, count);
    return 0;
  }
  void SetRawResultStore(CRawResultStore* p) override {
    store = p;
    log_->Add(name_ + ":SetRawResultStore");
  }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& v) override {
    log_->Add(name_ + ":BuildTree(" + std::to_string(v.size()) + ")");
  }
  CPartitionClusterUse GetClusterUse(CSearchedPartitionInfo*) override {
    log_->Add(name_ + ":GetClusterUse");
    return {};
  }
  BOOL OwnsNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL LoadFileProperties(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  void SaveState(IRSData*) override {}
  void LoadState(IRSData*) override {}
  uint32_t GetKind() override { return kind_; }
  void SetProgress(IProgress* p) override {
    progress = p;
    log_->Add(name_ + ":SetProgress");
  }
  CSearchedPartitionInfo* GetNodePartition(CFileNode*) override { return nullptr; }

  FakePartition* AddPartition(uint32_t kind) {
    partitions.push_back(std::make_unique<FakePartition>(kind));
    return partitions.back().get();
  }

  std::vector<std::unique_ptr<FakePartition>> partitions;
  // Reported besides the owned ones (garbage: duplicates of owned records).
  std::vector<CSearchedPartitionInfo*> extra;
  IDirecotryTreeBuilder* builder = nullptr;
  IStorageDevice* device = nullptr;
  CRawResultStore* store = nullptr;
  IProgress* progress = nullptr;
  std::function<void(uint64_t, uint64_t)> onAnalyze;
  bool inFileLocation = false;

 private:
  std::string name_;
  uint32_t kind_;
  CallLog* log_;
};

// A tree builder that records its calls as "builder<n>:<call>" and answers with a chosen list of
// accepted partitions.
class RecordingBuilder : public IDirecotryTreeBuilder {
 public:
  RecordingBuilder(int number, CallLog* log) : tag_("builder" + std::to_string(number)), log_(log) {}

  BOOL Init(const char* pszName, IDirectoryTree* pTree, IRecoveryFilter*, BOOL bCompleteScan,
            IStorageDevice*, BOOL bMultiPartition) override {
    tree = pTree;
    log_->Add(tag_ + ":Init(" + std::string(pszName != nullptr ? pszName : "") + "," +
              std::to_string(bCompleteScan) + "," + std::to_string(bMultiPartition) + ")");
    return initResult;
  }
  BOOL SetPartitionTree(CFileSystemNode*, CSearchedPartitionInfo*) override { return 1; }
  BOOL AddRootNode(CFileSystemNode*) override { return 1; }
  BOOL AddEntry(CFileNode*, CSearchedPartitionInfo*) override { return 1; }
  BOOL AddFoundEntry(CFileNode*, uint32_t, uint32_t*) override { return 1; }
  BOOL AddRawNode(CFileNode*, CSearchedPartitionInfo*) override { return 1; }
  BOOL AddCandidate(CSearchedPartitionInfo* p) override {
    log_->Add(tag_ + ":AddCandidate(" + std::to_string(p != nullptr ? p->GetKind() : 99) + ")");
    return 1;
  }
  void GetSelectedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    log_->Add(tag_ + ":GetSelectedPartitions");
    *pOut = accepted;
  }
  void FinishSearch() override { log_->Add(tag_ + ":FinishSearch"); }
  void AddLostFiles(CSearchedPartitionInfo* p) override {
    log_->Add(tag_ + ":AddLostFiles(" + std::to_string(p->GetKind()) + ")");
  }
  void FinishBuild() override { log_->Add(tag_ + ":FinishBuild"); }
  uint64_t GetFileCount() override { return fileCount; }
  CFileNode* GetPartitionRoot(CSearchedPartitionInfo*) override { return nullptr; }
  uint32_t GetMode() override { return 0; }
  void SetMode(uint32_t) override {}
  void Destroy() override {
    log_->Add(tag_ + ":Destroy");
    delete this;
  }
  void SetSink(IProgress* p) override {
    sink = p;
    log_->Add(tag_ + ":SetSink");
  }
  IRecoveryFilter* GetFilter() override { return nullptr; }

  std::vector<CSearchedPartitionInfo*> accepted;
  uint64_t fileCount = 7;
  BOOL initResult = 1;
  IDirectoryTree* tree = nullptr;
  IProgress* sink = nullptr;

 private:
  std::string tag_;
  CallLog* log_;
};

// A progress sink that records every record and scripts what WaitIfPaused answers.
class ScriptedProgress : public IProgress {
 public:
  struct Rec {
    uint32_t stage;
    uint64_t total;
    uint64_t done;
    bool operator==(const Rec&) const = default;
  };
  int OnProgress(const CScanProgress* p) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      records.push_back(Rec{p->nStage, p->u64Total, p->u64Done});
    }
    return 1;
  }
  int WaitIfPaused() override {
    const int call = waits.fetch_add(1);
    if (onWait) return onWait(call);
    return 1;
  }
  uint32_t GetState() override { return state.load(); }
  std::vector<Rec> Records() {
    std::lock_guard<std::mutex> guard(lock_);
    return records;
  }

  std::atomic<int> waits{0};
  std::atomic<uint32_t> state{1};
  // Gets the 0-based number of the call; answers the go-on value.
  std::function<int(int)> onWait;

 private:
  std::mutex lock_;
  std::vector<Rec> records;
};

// Installs factories for the test's lifetime; the default leaves the real ones.
class FactoryScope {
 public:
  explicit FactoryScope(const ScanFactories& f) { SetScanFactories(&f); }
  ~FactoryScope() { SetScanFactories(nullptr); }
  FactoryScope(const FactoryScope&) = delete;
  FactoryScope& operator=(const FactoryScope&) = delete;
};

// Recording searchers for all five complete factories and a recording builder for every Run.
struct RecordingScanParts {
  CallLog log;
  std::vector<RecordingSearcher*> searchers;  // as made (owned by the controller)
  std::vector<RecordingBuilder*> builders;    // as made (owned by the controller)
  // Set before Run to shape what the next builder or searcher looks like.
  std::function<void(RecordingBuilder*)> onBuilder;
  std::function<void(RecordingSearcher*)> onSearcher;
  int rawTrees = 0;
  bool noSearchers = false;

  ScanFactories Factories() {
    ScanFactories f = ScanFactories::Defaults();
    f.createBuilder = [this]() -> IDirecotryTreeBuilder* {
      auto* b = new RecordingBuilder(static_cast<int>(builders.size()), &log);
      builders.push_back(b);
      if (onBuilder) onBuilder(b);
      return b;
    };
    auto make = [this](const char* name, uint32_t kind) {
      return [this, name, kind]() -> ICompleteFileSystemSearchController* {
        if (noSearchers) return nullptr;
        log.Add(std::string("create:") + name);
        auto* s = new RecordingSearcher(name, kind, &log);
        searchers.push_back(s);
        if (onSearcher) onSearcher(s);
        return s;
      };
    };
    f.Complete(SearcherSlot::kNtfs) = make("NTFS", kSearcherNTFS);
    f.Complete(SearcherSlot::kFat) = make("FAT", kSearcherFAT);
    f.Complete(SearcherSlot::kExt2) = make("EXT2", kSearcherExt2);
    f.Complete(SearcherSlot::kExFat) = make("EXFAT", kSearcherExFat);
    f.Complete(SearcherSlot::kRaw) = make("RAW", kSearcherRAW);
    f.buildRawTree = [this](IStorageDevice*, CRawResultStore*, IDirecotryTreeBuilder*) -> BOOL {
      ++rawTrees;
      log.Add("rawTree");
      return 1;
    };
    return f;
  }
};

}  // namespace nvk::test
