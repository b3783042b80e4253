// Builds the "Raw Files" subtree of carved hits: one folder per file type, one node per hit.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "model/nodes/Types.h"
#include "model/scan/RawFileInfo.h"

class IStorageDevice;
class IDirecotryTreeBuilder;
class CSearchedPartitionInfo;
class IIsClusterUsed;
class CFileNode;

class CRawFileTreeBuilder {
 public:
  CRawFileTreeBuilder();
  CRawFileTreeBuilder(const CRawFileTreeBuilder&) = delete;
  CRawFileTreeBuilder& operator=(const CRawFileTreeBuilder&) = delete;
  ~CRawFileTreeBuilder();

  // Hands the root, the type folders and one node per hit to the tree builder's AddRawNode
  // (filed into the partition's tree, or a tree of their own when the partition is null).
  // Hits in a cluster the test marks used are left out. 0 when carving is switched off or a
  // node cannot be added, 1 after the last hit.
  BOOL Build(IStorageDevice* pDevice, ListIterator<CRawFileInfo*>* pHits,
             IDirecotryTreeBuilder* pBuilder, CSearchedPartitionInfo* pPartition,
             IIsClusterUsed* pClusterTest);

 private:
  BOOL MakeRootNode(IDirecotryTreeBuilder* pBuilder, CSearchedPartitionInfo* pPartition);
  BOOL AddFile(const CRawFileInfo& record, IDirecotryTreeBuilder* pBuilder,
               CSearchedPartitionInfo* pPartition);

  std::map<uint16_t, CFileNode*> folders;
  std::vector<uint32_t> counters;
  uint32_t nextNodeId = 2001;
};
