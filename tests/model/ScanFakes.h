// Stand-ins for the parts a scan talks to, for tests and bench programs: a tree builder and
// complete searchers that answer every call and do nothing, a searcher that passes every call on
// to a real one (derived classes watch the calls they care about), the factory table of a complete
// scan in which the searchers return at once, and a device that notes its
// reads. Free of the test framework, so that bench programs can use them.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScannerRecord.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "storage/StorageDevice.h"

namespace nvk::test {

// A tree builder that answers every call at once. The adding calls (root, entry, found entry,
// carved node, candidate) answer `takes`: 1 says the node was taken, 0 that it was refused and
// stays the caller's.
class NullBuilder : public IDirecotryTreeBuilder {
 public:
  explicit NullBuilder(BOOL takes) : takes_(takes) {}
  BOOL Init(const char*, IDirectoryTree*, IRecoveryFilter*, BOOL, IStorageDevice*, BOOL) override { return 1; }
  BOOL SetPartitionTree(CFileSystemNode*, CSearchedPartitionInfo*) override { return 1; }
  BOOL AddRootNode(CFileSystemNode*) override { return takes_; }
  BOOL AddEntry(CFileNode*, CSearchedPartitionInfo*) override { return takes_; }
  BOOL AddFoundEntry(CFileNode*, uint32_t, uint32_t*) override { return takes_; }
  BOOL AddRawNode(CFileNode*, CSearchedPartitionInfo*) override { return takes_; }
  BOOL AddCandidate(CSearchedPartitionInfo*) override { return takes_; }
  void GetSelectedPartitions(std::vector<CSearchedPartitionInfo*>*) override {}
  void FinishSearch() override {}
  void AddLostFiles(CSearchedPartitionInfo*) override {}
  void FinishBuild() override {}
  uint64_t GetFileCount() override { return 0; }
  CFileNode* GetPartitionRoot(CSearchedPartitionInfo*) override { return nullptr; }
  uint32_t GetMode() override { return 0; }
  void SetMode(uint32_t) override {}
  void Destroy() override {}
  void SetSink(IProgress*) override {}
  IRecoveryFilter* GetFilter() override { return nullptr; }

 private:
  BOOL takes_;
};

// A complete searcher of the given kind that finds nothing and owns no node.
template <typename Base>
class NullSearcherOf : public Base {
 public:
  explicit NullSearcherOf(uint32_t kind) : kind_(kind) {}
  void SetTreeBuilder(IDirecotryTreeBuilder*) override {}
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>*) override {}
  void SetStorageDevice(IStorageDevice*) override {}
  void SetSectorsPerRead(uint32_t) override {}
  void BeginSearch() override {}
  void EndSearch() override {}
  uint32_t AnalyzeSectors(uint64_t, uint64_t) override { return 0; }
  void SetRawResultStore(CRawResultStore*) override {}
  void BuildTree(const std::vector<CSearchedPartitionInfo*>&) override {}
  BOOL OwnsNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL LoadFileProperties(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  void SaveState(IRSData*) override {}
  void LoadState(IRSData*) override {}
  uint32_t GetKind() override { return kind_; }

 private:
  uint32_t kind_;
};

using NullSearcher = NullSearcherOf<ICompleteFileSystemSearchController>;

// The Ext2/3 searcher's form, which the tree builder also asks for a node's partition.
class NullExt2Searcher : public NullSearcherOf<ICompleteFileSystemSearchController> {
 public:
  NullExt2Searcher() : NullSearcherOf(kSearcherExt2) {}
  void SetProgress(IProgress*) override {}
  CSearchedPartitionInfo* GetNodePartition(CFileNode*) override { return partition; }

  CSearchedPartitionInfo* partition = nullptr;
};

// Passes every call on to the searcher it owns.
class ForwardingSearcher : public ICompleteFileSystemSearchController {
 public:
  explicit ForwardingSearcher(ICompleteFileSystemSearchController* inner) : inner_(inner) {}
  ~ForwardingSearcher() override { delete inner_; }
  ForwardingSearcher(const ForwardingSearcher&) = delete;
  ForwardingSearcher& operator=(const ForwardingSearcher&) = delete;

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override { inner_->SetTreeBuilder(p); }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override { inner_->GetSearchedPartitions(pOut); }
  void SetStorageDevice(IStorageDevice* p) override { inner_->SetStorageDevice(p); }
  void SetSectorsPerRead(uint32_t n) override { inner_->SetSectorsPerRead(n); }
  void BeginSearch() override { inner_->BeginSearch(); }
  void EndSearch() override { inner_->EndSearch(); }
  uint32_t AnalyzeSectors(uint64_t first, uint64_t count) override { return inner_->AnalyzeSectors(first, count); }
  void SetRawResultStore(CRawResultStore* p) override { inner_->SetRawResultStore(p); }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override { inner_->BuildTree(partitions); }
  CPartitionClusterUse GetClusterUse(CSearchedPartitionInfo* p) override {
    return inner_->GetClusterUse(p);
  }
  BOOL OwnsNode(CFileNode* n, CSearchedPartitionInfo* p) override { return inner_->OwnsNode(n, p); }
  BOOL LoadFileProperties(CFileNode* n, CSearchedPartitionInfo* p) override { return inner_->LoadFileProperties(n, p); }
  void SaveState(IRSData* p) override { inner_->SaveState(p); }
  void LoadState(IRSData* p) override { inner_->LoadState(p); }
  uint32_t GetKind() override { return inner_->GetKind(); }
  int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override { return inner_->SectorInUse(p, sector); }

 private:
  ICompleteFileSystemSearchController* inner_;
};

// The program's factories with complete searchers that return at once and a tree of carved hits
// that is made at once, but for the NTFS searcher when createNtfs is given.
inline ScanFactories QuietScanFactories(std::function<ICompleteFileSystemSearchController*()> createNtfs = nullptr) {
  ScanFactories f = ScanFactories::Defaults();
  if (createNtfs) {
    f.Complete(SearcherSlot::kNtfs) = std::move(createNtfs);
  } else {
    f.Complete(SearcherSlot::kNtfs) = [] { return new NullSearcher(kSearcherNTFS); };
  }
  f.Complete(SearcherSlot::kFat) = [] { return new NullSearcher(kSearcherFAT); };
  f.Complete(SearcherSlot::kExt2) = [] { return new NullSearcher(kSearcherExt2); };
  f.Complete(SearcherSlot::kExFat) = [] { return new NullSearcher(kSearcherExFat); };
  f.Complete(SearcherSlot::kRaw) = [] { return new NullSearcher(kSearcherRAW); };
  f.buildRawTree = [](IStorageDevice*, CRawResultStore*, IDirecotryTreeBuilder*) -> BOOL { return 1; };
  return f;
}

// Notes the (first, count) of every read and passes it on.
class RecordingDevice : public IStorageDevice {
 public:
  explicit RecordingDevice(IStorageDevice* inner) : m_inner(inner) { m_nSectorSize = inner->GetSectorSize(); }
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    reads.push_back({first, count});
    return m_inner->ReadSectors(buffer, first, count);
  }
  uint64_t GetTotalSectors() override { return m_inner->GetTotalSectors(); }
  uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  std::vector<std::pair<int64_t, int64_t>> reads;

 private:
  IStorageDevice* m_inner;
};

}  // namespace nvk::test
