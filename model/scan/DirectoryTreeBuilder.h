// The directory-tree builder: files every entry the searchers report into found trees, shows
// them while the scan runs, ranks the candidate partitions and makes one tree per accepted
// partition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/scan/PartitionEvaluation.h"
#include "model/scan/TreeBuilder.h"

class CFileSystemTree;
class CDeletedFileTree;

// What the builder's limits left out. The limits bound the memory and the work of a scan; when
// one takes effect the builder logs it and counts it here, so that the scan driver and the
// screens can say that the result is incomplete.
struct CTreeBuilderCapReport {
  // Entries of a complete scan discarded beyond the entry limit.
  uint64_t droppedEntries = 0;
  // Entries of any scan discarded because their size is at least the device's (each logged).
  uint64_t largerThanDevice = 0;
  // Accepted partitions that got no tree because the node-ownership count reached its limit,
  // with their file-system type codes, in the order they were dropped.
  std::vector<uint32_t> droppedPartitionTypes;
};

class CDirectoryTreeBuilder : public IDirecotryTreeBuilder {
 public:
  // Entries a complete scan files at most; claimed nodes counted at most when partitions are
  // matched to found trees.
  static constexpr uint64_t kDefaultEntryLimit = 3000000;
  static constexpr uint64_t kDefaultClaimLimit = 7000000;

  CDirectoryTreeBuilder();
  ~CDirectoryTreeBuilder() override;

  BOOL Init(const char* pszName, IDirectoryTree* pTree, IRecoveryFilter* pFilter, BOOL bCompleteScan,
            IStorageDevice* pDevice, BOOL bMultiPartition) override;
  BOOL SetPartitionTree(CFileSystemNode* pRoot, CSearchedPartitionInfo* pPartition) override;
  BOOL AddRootNode(CFileSystemNode* pRoot) override;
  BOOL AddEntry(CFileNode* pNode, CSearchedPartitionInfo* pPartition) override;
  BOOL AddFoundEntry(CFileNode* pNode, uint32_t nKind, uint32_t* pError) override;
  BOOL AddRawNode(CFileNode* pNode, CSearchedPartitionInfo* pPartition) override;
  BOOL AddCandidate(CSearchedPartitionInfo* pPartition) override;
  void GetSelectedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  void FinishSearch() override;
  void AddLostFiles(CSearchedPartitionInfo* pPartition) override;
  void FinishBuild() override;
  uint64_t GetFileCount() override { return nFileCount; }
  CFileNode* GetPartitionRoot(CSearchedPartitionInfo* pPartition) override;
  uint32_t GetMode() override { return nMode; }
  void SetMode(uint32_t mode) override { nMode = mode; }
  void Destroy() override { delete this; }
  void SetSink(IProgress* pProgress) override { this->pProgress = pProgress; }
  IRecoveryFilter* GetFilter() override { return pFilter; }

  // Whether a found file lies inside a candidate partition: same tree type, its record inside
  // the partition's area, its runs inside the partition (sparse runs aside), and a cluster size
  // that fits its size.
  static BOOL PartitionMatchesNode(CSearchedPartitionInfo* pPartition, CFileNode* pNode);

  const CTreeBuilderCapReport& GetCapReport() const { return capReport; }
  // The searchers that own the candidate records are being released: the accepted list, the
  // evaluation's candidates and every tree's partition record are dropped, so that nothing
  // reaches a freed record later (GetPartitionRoot then answers null).
  void ForgetCandidates();
  // Test seam: lower limits, so that the tests reach them with small streams.
  void SetLimitsForTest(uint64_t entryLimit, uint64_t claimLimit) {
    nEntryLimit = entryLimit;
    nClaimLimit = claimLimit;
  }

  // Inspection for tests and the controllers.
  const std::vector<CFileSystemTree*>& GetTrees() const { return trees; }
  CEvaluation& GetEvaluation() { return evaluation; }
  uint64_t GetEntryCount() const { return nEntryCount; }

 private:
  struct Pair {
    CSearchedPartitionInfo* partition;
    CFileSystemTree* tree;
  };

  void GetSelPartitonAndSystemTree(std::vector<CSearchedPartitionInfo*>* pOut);
  BOOL CreateNewFileSystemTree(CFileSystemTree* pTree, const std::vector<CSearchedPartitionInfo*>& partitions,
                               std::vector<CFileSystemTree*>* pNewList);
  CFileSystemTree* FindFoundTree(uint32_t kind) const;
  CFileSystemTree* FindPartitionTree(CSearchedPartitionInfo* pPartition) const;
  // Takes the root out of the browser when it was shown, then destroys the tree.
  void RemoveAndDestroy(CFileSystemTree* pTree);
  static bool PassesExt2Check(CFileSystemTree* pTree, CSearchedPartitionInfo* pPartition);

  std::string strName;
  IDirectoryTree* pDirectoryTree = nullptr;
  IRecoveryFilter* pFilter = nullptr;
  CEvaluation evaluation;
  std::vector<CFileSystemTree*> trees;
  std::vector<CSearchedPartitionInfo*> acceptedPartitions;
  // Counted in 64 bits: a 32-bit count would wrap after four billion entries and lift the limit.
  uint64_t nEntryCount = 0;
  uint64_t nFileCount = 0;
  uint32_t bSearchFinished = 0;
  uint32_t nMode = 0;
  uint32_t bCompleteScan = 0;
  IStorageDevice* pDevice = nullptr;
  CDeletedFileTree* pDeletedTree = nullptr;
  IProgress* pProgress = nullptr;
  CFileSystemTree* pExt2Tree = nullptr;

  // Roots reported after the search finished: not filed (no tree is made any more) but kept,
  // so that the call that answered 1 does not leak them.
  std::vector<CFileSystemNode*> lateRoots;
  // The list handed to the browser, reused for every entry.
  std::vector<CFileNode*> shownNodes;
  uint64_t nEntryLimit = kDefaultEntryLimit;
  uint64_t nClaimLimit = kDefaultClaimLimit;
  CTreeBuilderCapReport capReport;
};

// The limits report of a builder made by CreateDirectoryTreeBuilder; empty for any other
// builder (or null).
CTreeBuilderCapReport GetTreeBuilderCapReport(IDirecotryTreeBuilder* pBuilder);
// ForgetCandidates of a builder made by CreateDirectoryTreeBuilder; nothing for any other.
void ForgetTreeBuilderCandidates(IDirecotryTreeBuilder* pBuilder);
