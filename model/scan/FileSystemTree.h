// One found tree of a complete scan: first the scan-time tree of one file-system type, later the
// tree of one accepted partition. Entries arrive in disk order; each is hung under its parent
// when the parent is known, or parked under its parent's id until the parent arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/nodes/NodeIndex.h"

class CFileNode;
class CFileSystemNode;
class CSearchedPartitionInfo;
class IRecoveryFilter;

class CFileSystemTree {
 public:
  CFileSystemTree();
  // Destroys every node the tree holds (indexes, files, the exFAT subtree it took over), then
  // the "LostFiles" folder, then the carved-files subtree.
  ~CFileSystemTree();
  CFileSystemTree(const CFileSystemTree&) = delete;
  CFileSystemTree& operator=(const CFileSystemTree&) = delete;

  // 0 when the type is 8 or the root is null or not a file-system node. The tree owns the root
  // from then on.
  BOOL Init(uint32_t type, CFileSystemNode* pRoot);
  // Hangs the node under its parent and adopts the orphans waiting for it, or parks it. Every
  // node attached is appended to the list when one is given. The tree owns the node whatever
  // the result, unless the node arrived already linked to a parent (result 1, nothing kept).
  BOOL AddNode(CFileNode* pNode, std::vector<CFileNode*>* pList);
  // Takes the finished tree of a partition: the directories held so far are destroyed, and the
  // files the filter refuses are cut out of the new tree and destroyed; the rest is owned.
  // Below an exFAT root the nodes stay out of the indexes, but this tree still owns and frees
  // them: the exFAT searcher hands every node it built to the builder and keeps none.
  void ReplaceRoot(CFileSystemNode* pNewRoot, IRecoveryFilter* pFilter);
  // A carved file or folder into the carved-files subtree; 0 (nothing taken) for a null node
  // or one whose properties are not of the RAW kind, or when the subtree cannot be made.
  BOOL AddRawNode(CFileNode* pNode);
  // Links the carved-files root under the root, leaving out empty type folders; 0 without one.
  BOOL AttachRawSubtree();
  // Gathers the orphans under a "LostFiles" folder below the root (not for RAW trees).
  BOOL BuildLostFiles();

  uint64_t GetNodeCount() const;
  // The nodes in turn: attached directories, parked directories, files, parked files, each
  // index in key order. The order is taken on the first call after a change, so a walk over
  // 0, 1, 2, ... costs one sort; null beyond the end.
  CFileNode* GetNodeAt(uint64_t index);

  uint32_t GetType() const { return nType; }
  CFileSystemNode* GetRoot() const { return pRoot; }
  void SetPartition(CSearchedPartitionInfo* p) { pPartition = p; }
  CSearchedPartitionInfo* GetPartition() const { return pPartition; }
  BOOL IsShown() const { return bShown; }
  void SetShown() { bShown = 1; }
  CFileNode* GetLostFolder() const { return pLostFolder; }

 private:
  BOOL Attach(CFileNode* pNode, std::vector<CFileNode*>* pList, bool directory);
  // Attach once the parent is chosen: a node linked already is left as it is.
  void LinkUnder(CFileNode* pParent, CFileNode* pNode, std::vector<CFileNode*>* pList, bool directory);
  void ParkOrphan(CFileNode* pNode, bool directory);
  BOOL AdoptOrphans(CFileNode* pNode, std::vector<CFileNode*>* pList);
  // Takes the orphans parked under the id out of the index and attaches them; directories that
  // became attached are appended to the queue. An orphan that cannot be attached after all (its
  // parent arrived already linked and was never indexed) is parked again.
  void AdoptKey(bool directories, int64_t id, std::vector<CFileNode*>* pList, std::vector<CFileNode*>* pQueue);

  uint32_t nType = 8;
  CFileSystemNode* pRoot = nullptr;
  CFileNode* pLostFolder = nullptr;
  // The attached directories by their own id and the orphans by their parent's id, in one table.
  CFoundTreeIndex index;
  std::vector<CFileNode*> files;
  // The breadth-first queue of AdoptOrphans and the orphans being adopted (each batch at the
  // end of the vector, so that the loops over them can nest), kept so that their storage is
  // reused.
  std::vector<CFileNode*> adoptQueue;
  std::vector<CFileNode*> adoptBatch;
  // Nodes below an exFAT root taken over by ReplaceRoot (in no index, owned all the same).
  std::vector<CFileNode*> unindexed;
  BOOL bShown = 0;
  CSearchedPartitionInfo* pPartition = nullptr;

  // GetNodeAt's order, taken when the walk starts; any change to the tree drops it.
  std::vector<CFileNode*> nodeOrder;
  bool cursorValid = false;
  void InvalidateOrder() {
    cursorValid = false;
    if (!nodeOrder.empty()) std::vector<CFileNode*>().swap(nodeOrder);
  }

  std::unique_ptr<CFileSystemTree> pRawTree;
};
