// The deleted-file scan with a recording quick search: the type-to-search table, the records,
// the error codes, the final tree steps and where a file lies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/model/ScanTestSupport.h"
#include "tests/model/TreeTestSupport.h"
#include "model/filter/FileTypeFilter.h"
#include "storage/MemoryDevice.h"

namespace nvk::test {
namespace {

using Rec = ScriptedProgress::Rec;

// Scripted quick search that writes its calls to a shared log under its own name, so a test can
// compare the order of search and builder calls. The destructor logs too, which means the log must
// outlive the search.
class RecordingQuickSearch : public IQuickFileSystemSearchController {
 public:
  RecordingQuickSearch(std::string name, CallLog* log) : name_(std::move(name)), log_(log) {}
  ~RecordingQuickSearch() override { log_->Add(name_ + ":deleted"); }
  void SetTreeBuilder(IDirecotryTreeBuilder*) override { log_->Add(name_ + ":SetTreeBuilder"); }
  // Hands out raw pointers while the search keeps ownership, so a record is valid only as long as
  // this object lives.
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    for (auto& p : partitions) pOut->push_back(p.get());
  }
  uint32_t Search(IStorageDevice*, IProgress* pProgress) override {
    log_->Add(name_ + ":Search");
    // The hook fires before the progress report and the return. A test can therefore act, for
    // example call Cancel, while the controller is still inside Search.
    if (onSearch) onSearch();
    CScanProgress own;
    own.nStage = 1;
    own.u64Total = 10;
    own.u64Done = 10;
    pProgress->OnProgress(&own);
    return result;
  }
  std::vector<std::unique_ptr<FakePartition>> partitions;
  uint32_t result = 0;
  std::function<void()> onSearch;

 private:
  std::string name_;
  CallLog* log_;
};

// Supplies recording builders and quick searches through the factory table. The lambdas capture
// this, so the object must stay in place and outlive the controller that uses them. The pointers
// in made and builders do not own anything: the objects go away with the controller's Release.
struct QuickParts {
  CallLog log;
  std::vector<RecordingQuickSearch*> made;
  std::vector<RecordingBuilder*> builders;
  std::function<void(RecordingQuickSearch*)> onSearch;
  std::function<void(RecordingBuilder*)> onBuilder;

  ScanFactories Factories() {
    ScanFactories f = ScanFactories::Defaults();
    f.createBuilder = [this]() -> IDirecotryTreeBuilder* {
      // The number is the vector's size before the push, so the first builder logs as builder0 and
      // the next as builder1.
      auto* b = new RecordingBuilder(static_cast<int>(builders.size()), &log);
      builders.push_back(b);
      if (onBuilder) onBuilder(b);
      return b;
    };
    // Builds one factory per file system. The inner lambda copies the name pointer, which is fine
    // because the callers pass string literals.
    auto make = [this](const char* name) {
      return [this, name]() -> IQuickFileSystemSearchController* {
        auto* q = new RecordingQuickSearch(name, &log);
        made.push_back(q);
        if (onSearch) onSearch(q);
        return q;
      };
    };
    f.Quick(SearcherSlot::kFat) = make("FATQ");
    f.Quick(SearcherSlot::kNtfs) = make("NTFSQ");
    f.Quick(SearcherSlot::kExt2) = make("EXT2Q");
    f.Quick(SearcherSlot::kExFat) = make("EXFATQ");
    return f;
  }
};

// Runs a fresh controller for each type code and checks the return code, the progress records and
// the exact call order. Codes without a search still get a builder that is set up, and still end
// with the {4, 1, 1} record, but neither finishing step runs.
TEST(DeletedScan, TypeCodesPickTheirQuickSearch) {
  struct Case {
    uint32_t type;
    const char* search;  // null: none
  };
  const std::vector<Case> cases = {{0, "FATQ"}, {1, "FATQ"},  {2, "FATQ"},   {3, "NTFSQ"}, {4, "EXT2Q"},
                                   {5, "EXT2Q"}, {6, nullptr}, {7, "EXFATQ"}, {8, nullptr}, {99, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    QuickParts parts;
    ScanFactories f = parts.Factories();
    FactoryScope scope(f);
    ScriptedProgress progress;
    NullTree tree;
    CRecoveryFilter filter;
    CMemoryStorageDevice volume(std::vector<uint8_t>(4096), 512);
    auto* ctl = CreateRecoveryController(0);
    ASSERT_EQ(ctl->Init(&filter), 1);
    ctl->SetPartition(c.type, "Vol (E:)");
    const uint32_t rc = ctl->Run(&volume, &progress, &tree, nullptr, 3);
    if (c.search == nullptr) {
      EXPECT_EQ(rc, kDeletedNoQuickSearch);
      EXPECT_EQ(progress.Records(), (std::vector<Rec>{{2, 1, 0}, {4, 1, 1}}));
      EXPECT_EQ(parts.log.Lines(), (std::vector<std::string>{"builder0:SetSink", "builder0:Init(Vol (E:),0,0)"}));
    } else {
      const std::string s = c.search;
      EXPECT_EQ(rc, 0u);
      // The middle record {1, 10, 10} is the one the fake search sends itself, so this also shows
      // that the search's progress reaches the caller's sink between the opening and closing
      // records.
      EXPECT_EQ(progress.Records(), (std::vector<Rec>{{2, 1, 0}, {1, 10, 10}, {4, 1, 1}}));
      // An exact comparison made before Release: a deleted line here would mean that the search
      // did not survive Run.
      EXPECT_EQ(parts.log.Lines(),
                (std::vector<std::string>{"builder0:SetSink", "builder0:Init(Vol (E:),0,0)", s + ":SetTreeBuilder",
                                          s + ":Search", "builder0:FinishSearch", "builder0:FinishBuild"}));
    }
    ctl->Release();
    if (c.search != nullptr) {
      EXPECT_EQ(parts.log.Count(std::string(c.search) + ":deleted"), 1u);
    }
    EXPECT_EQ(parts.log.Count("builder0:Destroy"), 1u);
  }
}

// Each row breaks one thing, and none of them may reach FinishSearch or FinishBuild. The records
// show how far Run got: nothing for a missing tree, the opening record when the builder fails, and
// the full sequence once the search has run. The search's own error code comes back unchanged.
TEST(DeletedScan, FailuresAndCancel) {
  struct Case {
    const char* name;
    std::function<void(QuickParts&)> setup;
    bool withTree;
    uint32_t rc;
    bool finished;  // FinishSearch and FinishBuild ran
    std::vector<Rec> records;
  };
  // The cancel row captures this variable by reference before any controller exists. It is
  // assigned below, before Run, and read only when the search hook fires.
  IRecoveryController* running = nullptr;
  const std::vector<Case> cases = {
      {"missing tree", nullptr, false, kDeletedMissingArgument, false, {}},
      {"no builder", [](QuickParts& p) { p.onBuilder = nullptr; }, true, kDeletedNoBuilder, false, {{2, 1, 0}}},
      {"builder refuses", [](QuickParts& p) { p.onBuilder = [](RecordingBuilder* b) { b->initResult = 0; }; }, true,
       kDeletedBuilderRefused, false, {{2, 1, 0}}},
      {"search fails", [](QuickParts& p) { p.onSearch = [](RecordingQuickSearch* q) { q->result = 0x12340007; }; },
       true, 0x12340007, false, {{2, 1, 0}, {1, 10, 10}, {4, 1, 1}}},
      {"cancel during the search",
       [&running](QuickParts& p) {
         // The fake still reports and returns 0 after the Cancel, so Run returns 0 as well. The
         // skipped finishing steps are what tells a cancelled scan from a completed one.
         p.onSearch = [&running](RecordingQuickSearch* q) { q->onSearch = [&running]() { running->Cancel(); }; };
       },
       true, 0, false, {{2, 1, 0}, {1, 10, 10}, {4, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuickParts parts;
    if (c.setup) c.setup(parts);
    ScanFactories f = parts.Factories();
    // This is where the builder factory really goes missing; the row's setup leaves the table as
    // it was. It has to happen before the scope is created from the table.
    if (std::string(c.name) == "no builder") f.createBuilder = nullptr;
    FactoryScope scope(f);
    ScriptedProgress progress;
    NullTree tree;
    CRecoveryFilter filter;
    CMemoryStorageDevice volume(std::vector<uint8_t>(4096), 512);
    auto* ctl = CreateRecoveryController(0);
    running = ctl;
    ASSERT_EQ(ctl->Init(&filter), 1);
    ctl->SetPartition(kFsNTFS, "Vol");
    EXPECT_EQ(ctl->Run(&volume, &progress, c.withTree ? &tree : nullptr, nullptr, 0), c.rc);
    EXPECT_EQ(progress.Records(), c.records);
    EXPECT_EQ(parts.log.Count("builder0:FinishSearch") + parts.log.Count("builder0:FinishBuild"),
              c.finished ? 2u : 0u);
    ctl->Release();
  }
  // Null device or sink are refused the same way.
  ScriptedProgress progress;
  NullTree tree;
  CMemoryStorageDevice volume(std::vector<uint8_t>(512), 512);
  auto* ctl = CreateRecoveryController(0);
  // Init answers 0 for a null filter, and the controller can still be called and released
  // afterwards.
  EXPECT_EQ(ctl->Init(nullptr), 0);
  EXPECT_EQ(ctl->Run(nullptr, &progress, &tree, nullptr, 0), kDeletedMissingArgument);
  EXPECT_EQ(ctl->Run(&volume, nullptr, &tree, nullptr, 0), kDeletedMissingArgument);
  EXPECT_TRUE(progress.Records().empty());
  ctl->Release();
}

// Before Run the location comes from the node's root (63, 2). After Run it comes from the search's
// first record (2048, 8), and the second record's 999 and 1 must not show up. If the search found
// no record the call returns 0 and does not fall back to the root.
TEST(DeletedScan, FileLocationComesFromTheFirstVolumeRecord) {
  QuickParts parts;
  bool withRecords = true;
  parts.onSearch = [&withRecords](RecordingQuickSearch* q) {
    // Read when the factory creates the search, so setting the flag before Run is enough to steer
    // that pass.
    if (!withRecords) return;
    auto first = std::make_unique<FakePartition>(kPartitionNTFS);
    first->u64StartSector = 2048;
    first->dwSectorsPerCluster = 8;
    auto second = std::make_unique<FakePartition>(kPartitionNTFS);
    second->u64StartSector = 999;
    second->dwSectorsPerCluster = 1;
    q->partitions.push_back(std::move(first));
    q->partitions.push_back(std::move(second));
  };
  ScanFactories f = parts.Factories();
  FactoryScope scope(f);
  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetFileSystemType(kFsNTFS);
  root->SetFileSystemInfo(63, 2);
  CFileNode* file = MakeFile(7, 5, "report.doc", 100);
  root->AddChild(file);
  ScriptedProgress progress;
  NullTree tree;
  CRecoveryFilter filter;
  CMemoryStorageDevice volume(std::vector<uint8_t>(4096), 512);
  for (bool records : {true, false}) {
    SCOPED_TRACE(records);
    withRecords = records;
    auto* ctl = CreateRecoveryController(0);
    ASSERT_EQ(ctl->Init(&filter), 1);
    ctl->SetPartition(kFsNTFS, "C");
    int64_t start = -1;
    uint32_t spc = 0;
    EXPECT_EQ(ctl->GetFileLocation(nullptr, &start, &spc), 0);
    // Before the search: the node's own partition.
    EXPECT_EQ(ctl->GetFileLocation(file, &start, &spc), 1);
    EXPECT_EQ(start, 63);
    EXPECT_EQ(spc, 2u);
    ASSERT_EQ(ctl->Run(&volume, &progress, &tree, nullptr, 0), 0u);
    // Cleared so that the values checked next cannot be left over from the call made before Run.
    start = -1;
    spc = 0;
    EXPECT_EQ(ctl->GetFileLocation(file, &start, &spc), records ? 1 : 0);
    if (records) {
      EXPECT_EQ(start, 2048);
      EXPECT_EQ(spc, 8u);
    }
    ctl->Release();
  }
  DeleteFileNode(file);
  DeleteFileSystemNode(root);
}

// A second location scanned by the same controller keeps the first one's search and tree.
TEST(DeletedScan, SecondRunKeepsTheFirstResults) {
  QuickParts parts;
  ScanFactories f = parts.Factories();
  FactoryScope scope(f);
  ScriptedProgress progress;
  NullTree tree;
  CRecoveryFilter filter;
  CMemoryStorageDevice volume(std::vector<uint8_t>(4096), 512);
  auto* ctl = CreateRecoveryController(0);
  ASSERT_EQ(ctl->Init(&filter), 1);
  ctl->SetPartition(kFsFAT32, "A");
  ASSERT_EQ(ctl->Run(&volume, &progress, &tree, nullptr, 0), 0u);
  // Changing the type between runs makes the second run create a different search, EXFATQ, and a
  // second builder.
  ctl->SetPartition(kFsEXFAT, "B");
  ASSERT_EQ(ctl->Run(&volume, &progress, &tree, nullptr, 0), 0u);
  // Both counts must be 0 while the controller lives, because results of the first run may still
  // be in use. Release then frees both pairs, once each.
  EXPECT_EQ(parts.log.Count("builder0:Destroy") + parts.log.Count("FATQ:deleted"), 0u);
  ctl->Release();
  for (const char* line : {"builder0:Destroy", "builder1:Destroy", "FATQ:deleted", "EXFATQ:deleted"}) {
    EXPECT_EQ(parts.log.Count(line), 1u) << line;
  }
}

}  // namespace
}  // namespace nvk::test
