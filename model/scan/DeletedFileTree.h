// The one tree of a deleted-file scan: only deleted entries are kept, at their real paths. Live
// directories are held aside and cloned when a deleted entry below them needs its path rebuilt.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/nodes/NodeIndex.h"

class CFileNode;
class CFileSystemNode;
class IDirectoryTree;
class IStorageDevice;

class CDeletedFileTree {
 public:
  // Recycle-bin entries waiting for their partner beyond this many make later entries skip the
  // pairing (the partner search is linear).
  static constexpr size_t kMaxRecycleWaiting = 200000;

  // Gives a recycled data file the name its index file recorded: (device, data node, index
  // node). RestoreRecycledFileName (which reads the index file through the scanned device)
  // unless a test installs its own.
  using RecycleNameRestorer = std::function<void(IStorageDevice*, CFileNode*, CFileNode*)>;

  CDeletedFileTree();
  // Destroys the nodes of the five indexes and the "LostFiles" folder.
  ~CDeletedFileTree();
  CDeletedFileTree(const CDeletedFileTree&) = delete;
  CDeletedFileTree& operator=(const CDeletedFileTree&) = delete;

  // 0 when the device or root is null, the type is 8 or the root is not a file-system node.
  BOOL SetRoot(uint32_t type, CFileSystemNode* pRoot, IStorageDevice* pDevice, IDirectoryTree* pTree);
  // Files a node; the tree owns it whatever the result (a live file is destroyed at once). The
  // nodes attached on the way are appended to the list. 1 when the node was attached.
  BOOL Add(CFileNode* pNode, std::vector<CFileNode*>* pList);
  // Drops the live directories held aside and puts the orphans under "LostFiles"; always 1.
  BOOL Finish(std::vector<CFileNode*>* pList);

  BOOL IsShown() const { return bShown; }
  void SetShown() { bShown = 1; }
  CFileSystemNode* GetRoot() const { return pRoot; }
  CFileNode* GetLostFolder() const { return pLostFolder; }

  void SetRecycleNameRestorer(RecycleNameRestorer restorer) { restoreName = std::move(restorer); }
  // The entries waiting for a recycle-bin partner (tests fill it to the limit).
  std::list<CFileNode*>& RecycleWaiting() { return recycleWaiting; }

 private:
  BOOL Attach(CFileNode* pNode, std::vector<CFileNode*>* pList);
  void AdoptOrphans(CFileNode* pDir, std::vector<CFileNode*>* pList);
  void AdoptKey(NodeMultiIndex& index, int64_t id, std::vector<CFileNode*>* pList, std::vector<CFileNode*>* pQueue);
  BOOL AddLiveDirectory(CFileNode* pNode, std::vector<CFileNode*>* pList);
  BOOL AttachThroughLiveAncestors(CFileNode* pNode, std::vector<CFileNode*>* pList);
  void Park(CFileNode* pNode);
  void PairRecycled(CFileNode* pNode);
  bool InRecycleBin(CFileNode* pDir) const;

  uint32_t nType = 8;
  CFileSystemNode* pRoot = nullptr;
  CFileNode* pLostFolder = nullptr;
  CDirectoryIndex dirsById;
  // The index of attached non-directories is only ever walked to free them.
  std::vector<CFileNode*> filesById;
  NodeMultiIndex liveDirsById;
  NodeMultiIndex orphanDirsByParent;
  NodeMultiIndex orphanFilesByParent;
  BOOL bShown = 0;
  IStorageDevice* pDevice = nullptr;
  std::list<CFileNode*> recycleWaiting;
  IDirectoryTree* pDirectoryTree = nullptr;
  RecycleNameRestorer restoreName;

  // Attached directories that lie in a recycle bin: known when they are attached (their parent
  // is attached first), so the test is a lookup instead of a walk up a deep chain.
  std::unordered_set<CFileNode*> recycleDirs;
  // Parent ids whose chain of live directories was found not to reach the root, with the
  // number of live directories held at that time: while no live directory is added the answer
  // stands, so a deep broken chain is walked once, not once per entry below it.
  std::unordered_map<int64_t, uint64_t> brokenChains;
};
