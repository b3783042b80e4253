/*
 * Builds one tree of deleted entries from nodes whose parents may arrive after them. Add links a
 * deleted node under its parent when that is in the tree, else through clones of the live
 * directories held aside, else parks it by parent id. A directory that gets linked then pulls in
 * the entries parked under its id. SetRoot must come first, because paths are complete only at the
 * root or at a directory already linked; Finish comes last, frees the live directories and hands
 * the remaining orphans to the collector.
 */
#include "model/scan/DeletedFileTree.h"

#include <deque>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/NodeDataReader.h"
#include "model/scan/LostFileCollector.h"
#include "model/scan/RecycleBin.h"
#include "model/scan/ScanInterfaces.h"

CDeletedFileTree::CDeletedFileTree() = default;

CDeletedFileTree::~CDeletedFileTree() {
  dirsById.ForEach([](CFileNode* n) { CFileNode::DeleteNode(n); });
  for (CFileNode* n : filesById) CFileNode::DeleteNode(n);
  liveDirsById.ForEach([](CFileNode* n) { CFileNode::DeleteNode(n); });
  orphanDirsByParent.ForEach([](CFileNode* n) { CFileNode::DeleteNode(n); });
  orphanFilesByParent.ForEach([](CFileNode* n) { CFileNode::DeleteNode(n); });
  CFileNode::DeleteNode(pLostFolder);
}

BOOL CDeletedFileTree::SetRoot(uint32_t type, CFileSystemNode* root, IStorageDevice* device, IDirectoryTree* tree) {
  if (device == nullptr || root == nullptr || type == kFsNone || root->IsFileSystemNode() == 0) return 0;
  nType = type;
  pRoot = root;
  pDevice = device;
  pDirectoryTree = tree;
  // The root counts as an attached directory: its direct children find it as their parent, and the
  // destructor frees it along with the others.
  dirsById.Insert(root->GetId(), root);
  if (IsRecycleBinFolder(root) != 0) recycleDirs.insert(root);
  return 1;
}

bool CDeletedFileTree::InRecycleBin(CFileNode* pDir) const { return recycleDirs.count(pDir) != 0; }

void CDeletedFileTree::Park(CFileNode* pNode) {
  if (IsDirectoryNode(pNode)) {
    orphanDirsByParent.Insert(pNode->GetParentId(), pNode);
  } else {
    orphanFilesByParent.Insert(pNode->GetParentId(), pNode);
  }
}

// Returns 0 only when no parent is found, and the node is then left unlinked for the caller to
// park or free. Nothing is adopted here: after linking a directory the caller must do that, or
// entries parked under its id stay parked.
BOOL CDeletedFileTree::Attach(CFileNode* pNode, std::vector<CFileNode*>* pList) {
  CFileNode* parent = dirsById.ChooseParent(pNode->GetParentId(), pNode);
  if (parent == nullptr) return 0;
  // A node linked already belongs to the tree it is linked in; linking it a second time would
  // corrupt both child lists.
  if (pNode->GetParent() != nullptr) return 1;
  parent->AddChild(pNode);
  if (IsDirectoryNode(pNode)) {
    dirsById.Insert(pNode->GetId(), pNode);
    // The mark passes from parent to child, so a directory at any depth below a recycle bin
    // carries it.
    if (InRecycleBin(parent) || IsRecycleBinFolder(pNode) != 0) recycleDirs.insert(pNode);
  } else {
    filesById.push_back(pNode);
  }
  if (pList != nullptr) pList->push_back(pNode);
  if (recycleWaiting.size() <= kMaxRecycleWaiting && InRecycleBin(parent)) PairRecycled(pNode);
  return 1;
}

void CDeletedFileTree::PairRecycled(CFileNode* pNode) {
  CFileNode* partner = FindRecycleBinPartner(&recycleWaiting, pNode);
  if (partner == nullptr) return;
  // The index file records the name the data file had before it was recycled.
  CFileNode* data = pNode;
  CFileNode* index = partner;
  // Either half of a pair can be attached first; the swap covers the case where the one already
  // waiting is the data file.
  if (IsRecycleBinIndexFile(partner) == 0) std::swap(data, index);
  if (restoreName) {
    restoreName(pDevice, data, index);
  } else {
    RestoreRecycledFileName(pDevice, data, index);
  }
  if (IsDirectoryNode(data) && pDirectoryTree != nullptr) pDirectoryTree->UpdateNode(data);
}

// Entries that still find no parent go back to the orphan indexes. Those attached are added to
// pQueue when one is given, so the caller can go on to what is parked below them.
void CDeletedFileTree::AdoptKey(NodeMultiIndex& index, int64_t id, std::vector<CFileNode*>* pList,
                                std::vector<CFileNode*>* pQueue) {
  for (CFileNode* o : index.Take(id)) {
    if (Attach(o, pList) == 0) {
      Park(o);
    } else if (pQueue != nullptr) {
      pQueue->push_back(o);
    }
  }
}

void CDeletedFileTree::AdoptOrphans(CFileNode* pDir, std::vector<CFileNode*>* pList) {
  const int64_t id = pDir->GetId();
  for (CFileNode* o : orphanDirsByParent.Take(id)) {
    if (Attach(o, pList) == 0) {
      Park(o);
      continue;
    }
    // A queue instead of recursion keeps a deep chain of parked directories from using up the
    // stack. If directory 7 arrives while 8 is parked under 7 and file 9 under 8, then 8 is
    // attached and queued, and 9 is found by id 8.
    std::vector<CFileNode*> queue{o};
    for (size_t head = 0; head < queue.size(); ++head) {
      const int64_t below = queue[head]->GetId();
      AdoptKey(orphanDirsByParent, below, pList, &queue);
      AdoptKey(orphanFilesByParent, below, pList, nullptr);
    }
  }
  AdoptKey(orphanFilesByParent, id, pList, nullptr);
}

// The climb only reads, so a broken chain leaves the tree as it was. With root 5, live 20 under 5,
// live 30 under 20 and a deleted file whose parent is 30, the chain becomes 20, 30; both are
// cloned in that order, and the file then finds 30 as its parent.
BOOL CDeletedFileTree::AttachThroughLiveAncestors(CFileNode* pNode, std::vector<CFileNode*>* pList) {
  if (pRoot == nullptr) return 0;
  const int64_t rootId = pRoot->GetId();
  // The chain of live directories from below the root down to the node's parent. Reused
  // records on a damaged volume can make the parent links loop; a loop ends the walk and the
  // entry waits for "LostFiles" like any other whose path is broken.
  std::deque<CFileNode*> chain;
  std::vector<int64_t> walked;
  std::unordered_set<int64_t> seen;
  int64_t pid = pNode->GetParentId();
  bool complete = false;
  while (true) {
    // The path is complete at the root, or at a directory already in the tree (a deleted
    // directory can hold live ones, with deleted entries below them).
    if (pid == rootId || dirsById.Contains(pid)) {
      complete = true;
      break;
    }
    auto broken = brokenChains.find(pid);
    if (broken != brokenChains.end() && broken->second == liveDirsById.Size()) break;
    if (!seen.insert(pid).second) break;
    walked.push_back(pid);
    CFileNode* live = liveDirsById.FindFirst(pid);
    if (live == nullptr) break;
    chain.push_front(live);
    pid = live->GetParentId();
  }
  if (!complete) {
    for (int64_t id : walked) brokenChains[id] = liveDirsById.Size();
    return 0;
  }

  for (CFileNode* live : chain) {
    // No directory of the chain was in the tree during the climb, but adopting the orphans of an
    // earlier clone can attach one with the same id.
    if (dirsById.Contains(live->GetId())) continue;
    // The tree gets a copy because the original stays in liveDirsById, which frees it separately
    // and may need it for later chains.
    CFileNode* clone = live->Clone();
    if (clone == nullptr) return 0;
    if (Attach(clone, pList) == 0) {
      // An unattached clone is in no index, so it has to be freed here.
      CFileNode::DeleteNode(clone);
      return 0;
    }
    AdoptOrphans(clone, pList);
  }
  if (Attach(pNode, pList) == 0) return 0;
  if (IsDirectoryNode(pNode)) AdoptOrphans(pNode, pList);
  return 1;
}

// The directory itself, not a clone, goes into the tree when entries wait directly under its id
// and its path is complete. Otherwise it is held aside, so it has one owner either way.
BOOL CDeletedFileTree::AddLiveDirectory(CFileNode* pNode, std::vector<CFileNode*>* pList) {
  const int64_t id = pNode->GetId();
  BOOL r = 0;
  if (orphanDirsByParent.Contains(id) || orphanFilesByParent.Contains(id)) {
    r = AttachThroughLiveAncestors(pNode, pList);
  }
  if (r == 0) liveDirsById.Insert(id, pNode);
  return r;
}

BOOL CDeletedFileTree::Add(CFileNode* pNode, std::vector<CFileNode*>* pList) {
  if (pNode == nullptr) return 0;
  if (IsDeletedNode(pNode)) {
    BOOL r = Attach(pNode, pList);
    if (r != 0) {
      if (IsDirectoryNode(pNode)) AdoptOrphans(pNode, pList);
      return r;
    }
    r = AttachThroughLiveAncestors(pNode, pList);
    if (r == 0) Park(pNode);
    return r;
  }
  if (IsDirectoryNode(pNode)) return AddLiveDirectory(pNode, pList);
  // Only directories can carry a path, so a live file is of no use here; the caller's pointer is
  // dead after this.
  CFileNode::DeleteNode(pNode);
  return 0;
}

BOOL CDeletedFileTree::Finish(std::vector<CFileNode*>* pList) {
  // The tree holds clones of these directories, so freeing the originals leaves the rebuilt paths
  // intact.
  liveDirsById.ForEach([](CFileNode* n) { CFileNode::DeleteNode(n); });
  liveDirsById.Clear();
  // The entries are stamped with the size of the index just emptied and mean nothing without it.
  brokenChains.clear();
  if (orphanDirsByParent.Empty() && orphanFilesByParent.Empty()) return 1;
  // Finish may be called once per build; the folder is made once.
  if (pLostFolder != nullptr) return 1;
  CLostFileCollector collector;
  collector.Set(nType, &orphanDirsByParent, &orphanFilesByParent);
  pLostFolder = collector.Collect(pList);
  if (pLostFolder != nullptr && pRoot != nullptr) pRoot->AddChild(pLostFolder);
  return 1;
}
