// The directory-tree builder through which every searcher of a scan hands over what it found
// and through which the controllers turn that into the result trees.
#pragma once

#include <cstdint>
#include <vector>

#include "model/nodes/Types.h"

class CFileNode;
class CFileSystemNode;
class CSearchedPartitionInfo;
class IDirectoryTree;
class IRecoveryFilter;
class IStorageDevice;
class IProgress;

// AddFoundEntry's entry kinds.
enum : uint32_t {
  kEntryFAT = 0,
  kEntryNTFS = 1,
  kEntryExt2 = 2,
  kEntryRAW = 3,
  kEntryExFat = 4,
};

// AddFoundEntry's error when no found tree of the entry's kind exists; the node is then still
// the caller's.
constexpr uint32_t kErrorNoFoundTree = 0xDC0014;

class IDirecotryTreeBuilder {
 public:
  virtual ~IDirecotryTreeBuilder() = default;
  virtual BOOL Init(const char* pszName, IDirectoryTree* pTree, IRecoveryFilter* pFilter,
                    BOOL bCompleteScan, IStorageDevice* pDevice, BOOL bMultiPartition) = 0;
  virtual BOOL SetPartitionTree(CFileSystemNode* pRoot, CSearchedPartitionInfo* pPartition) = 0;
  virtual BOOL AddRootNode(CFileSystemNode* pRoot) = 0;
  virtual BOOL AddEntry(CFileNode* pNode, CSearchedPartitionInfo* pPartition) = 0;
  virtual BOOL AddFoundEntry(CFileNode* pNode, uint32_t nKind, uint32_t* pError) = 0;
  // A carved file, or a folder of the carved-files subtree.
  virtual BOOL AddRawNode(CFileNode* pNode, CSearchedPartitionInfo* pPartition) = 0;
  virtual BOOL AddCandidate(CSearchedPartitionInfo* pPartition) = 0;
  virtual void GetSelectedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) = 0;
  virtual void FinishSearch() = 0;
  virtual void AddLostFiles(CSearchedPartitionInfo* pPartition) = 0;
  virtual void FinishBuild() = 0;
  virtual uint64_t GetFileCount() = 0;
  virtual CFileNode* GetPartitionRoot(CSearchedPartitionInfo* pPartition) = 0;
  virtual uint32_t GetMode() = 0;
  virtual void SetMode(uint32_t nMode) = 0;
  // Deletes the builder.
  virtual void Destroy() = 0;
  virtual void SetSink(IProgress* pProgress) = 0;
  virtual IRecoveryFilter* GetFilter() = 0;
};

// A new builder; null when it cannot be made.
IDirecotryTreeBuilder* CreateDirectoryTreeBuilder();
