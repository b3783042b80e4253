#include "model/scan/FileSystemTree.h"

#include <unordered_set>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/LostFileCollector.h"
#include "model/filter/RecoveryFilter.h"

namespace {

// Unlinks every child of the node (in O(1) each, from the head of the list) and returns them in
// list order.
std::vector<CFileNode*> DetachChildren(CFileNode* pNode) {
  std::vector<CFileNode*> out;
  while (CFileNode* c = pNode->GetFirstChild()) {
    pNode->RemoveChild(c);
    out.push_back(c);
  }
  return out;
}

// Links the nodes under the parent so that they are listed in the given order.
void RelinkInOrder(CFileNode* pParent, const std::vector<CFileNode*>& children) {
  for (auto it = children.rbegin(); it != children.rend(); ++it) pParent->AddChild(*it);
}

}  // namespace

CFileSystemTree::CFileSystemTree() = default;

CFileSystemTree::~CFileSystemTree() {
  index.ForEachDirectory([](CFileNode* n) { CFileNode::DeleteNode(n); });
  index.ForEachWaiting(true, [](CFileNode* n) { CFileNode::DeleteNode(n); });
  for (CFileNode* n : files) CFileNode::DeleteNode(n);
  index.ForEachWaiting(false, [](CFileNode* n) { CFileNode::DeleteNode(n); });
  for (CFileNode* n : unindexed) CFileNode::DeleteNode(n);
  CFileNode::DeleteNode(pLostFolder);
  pRawTree.reset();
}

BOOL CFileSystemTree::Init(uint32_t type, CFileSystemNode* root) {
  if (type == kFsNone || root == nullptr || root->IsFileSystemNode() == 0) return 0;
  InvalidateOrder();
  nType = type;
  pRoot = root;
  index.AddDirectory(root->GetId(), root);
  return 1;
}

BOOL CFileSystemTree::Attach(CFileNode* pNode, std::vector<CFileNode*>* pList, bool directory) {
  CFileNode* parent = index.ChooseParent(pNode->GetParentId(), pNode);
  if (parent == nullptr) return 0;
  LinkUnder(parent, pNode, pList, directory);
  return 1;
}

void CFileSystemTree::LinkUnder(CFileNode* pParent, CFileNode* pNode, std::vector<CFileNode*>* pList, bool directory) {
  if (pNode->GetParent() != nullptr) return;
  pParent->AddChild(pNode);
  // The contents of a deleted directory count as deleted. The state becomes the deleted one, but
  // a file whose clusters other files may have been written over keeps saying so.
  if (IsDeletedNode(pParent) && pNode->GetProperties() != nullptr) {
    IFileProperties* props = pNode->GetProperties();
    props->SetState(kStateDeleted | (props->GetState() & kStateMayBeOverwritten));
  }
  if (directory) {
    index.AddDirectory(pNode->GetId(), pNode);
  } else {
    files.push_back(pNode);
  }
  if (pList != nullptr) pList->push_back(pNode);
}

void CFileSystemTree::ParkOrphan(CFileNode* pNode, bool directory) {
  index.Park(pNode->GetParentId(), pNode, directory);
}

namespace {

// A node object and what follows it (a node spans two cache lines at most).
void PrefetchNode(const CFileNode* pNode) {
  __builtin_prefetch(pNode);
  __builtin_prefetch(reinterpret_cast<const char*>(pNode) + 64);
}

}  // namespace

void CFileSystemTree::AdoptKey(bool directories, int64_t id, std::vector<CFileNode*>* pList,
                               std::vector<CFileNode*>* pQueue) {
  // Which list a node waited in tells whether it is a directory: the adopted nodes, cold in
  // memory by now, are not asked again. The batch sits at the end of a scratch vector that the
  // outer adoption loop shares.
  std::vector<CFileNode*>& batch = adoptBatch;
  const size_t start = batch.size();
  index.TakeWaiting(id, directories, &batch);
  const size_t end = batch.size();
  if (start == end) return;
  // Parked long ago, the nodes are cold: their memory is asked for all at once, not one miss
  // after the other. Directories also need their properties (creation time) and the slots of
  // their own ids, where they are filed and their orphans wait.
  for (size_t k = start; k < end; ++k) PrefetchNode(batch[k]);
  if (directories) {
    for (size_t k = start; k < end; ++k) {
      __builtin_prefetch(batch[k]->GetProperties());
      index.Prefetch(batch[k]->GetId());
    }
  }
  // While the id holds a single directory, every orphan of the id goes under it: the index is
  // asked once for the batch, and again only after a directory of this very id joined it.
  CFileNode* sole = index.SoleDirectory(id);
  for (size_t k = start; k < end; ++k) {
    CFileNode* o = batch[k];
    CFileNode* parent = sole != nullptr && o->GetParentId() == id ? sole : index.ChooseParent(o->GetParentId(), o);
    if (parent == nullptr) {
      // Its parent arrived already linked and was never indexed: it waits again.
      ParkOrphan(o, directories);
      continue;
    }
    LinkUnder(parent, o, pList, directories);
    if (pQueue != nullptr) {
      pQueue->push_back(o);
      // The queued directory's orphans are looked up when its turn comes; by then its slot
      // may have left the cache again.
      index.Prefetch(o->GetId());
    }
    if (directories && o->GetId() == id) sole = index.SoleDirectory(id);
  }
  batch.resize(start);
}

BOOL CFileSystemTree::AdoptOrphans(CFileNode* pNode, std::vector<CFileNode*>* pList) {
  if (pNode->GetProperties() == nullptr) return 0;
  if (!IsDirectoryNode(pNode)) return 1;
  const int64_t id = pNode->GetId();
  // Each directory adopted directly is followed by everything waiting below it, breadth first;
  // every key range is taken out of its index when visited, so the walk ends even when the ids
  // form loops.
  std::vector<CFileNode*>& direct = adoptBatch;
  const size_t start = direct.size();
  index.TakeWaiting(id, true, &direct);
  const size_t end = direct.size();
  for (size_t k = start; k < end; ++k) {
    CFileNode* o = direct[k];
    if (Attach(o, pList, true) == 0) {
      ParkOrphan(o, true);
      continue;
    }
    std::vector<CFileNode*>& queue = adoptQueue;
    queue.clear();
    queue.push_back(o);
    for (size_t head = 0; head < queue.size(); ++head) {
      const int64_t below = queue[head]->GetId();
      AdoptKey(true, below, pList, &queue);
      AdoptKey(false, below, pList, nullptr);
    }
  }
  direct.resize(start);
  AdoptKey(false, id, pList, nullptr);
  return 1;
}

BOOL CFileSystemTree::AddNode(CFileNode* pNode, std::vector<CFileNode*>* pList) {
  if (pNode == nullptr) return 0;
  InvalidateOrder();
  const bool directory = IsDirectoryNode(pNode);
  // A directory is filed under its own id and adopts what waits there: that slot is fetched
  // while the parent is looked up, not after.
  if (directory) index.Prefetch(pNode->GetId());
  const BOOL attached = Attach(pNode, pList, directory);
  if (attached == 0) {
    ParkOrphan(pNode, directory);
  } else if (directory) {
    AdoptOrphans(pNode, pList);
  }
  return attached;
}

void CFileSystemTree::ReplaceRoot(CFileSystemNode* pNewRoot, IRecoveryFilter* pFilter) {
  if (pNewRoot == nullptr) return;
  InvalidateOrder();

  // The directories held so far (the earlier root clone and what was added under it) go. The
  // new tree may share none of them; should a caller hand one back, it is kept.
  std::vector<CFileNode*> oldDirs;
  index.ForEachDirectory([&](CFileNode* n) { oldDirs.push_back(n); });
  index.ClearDirectories();
  std::unordered_set<CFileNode*> inNewTree;
  if (oldDirs.size() > 1 || (oldDirs.size() == 1 && oldDirs[0] == pNewRoot)) {
    std::vector<CFileNode*> walk{pNewRoot};
    for (size_t head = 0; head < walk.size(); ++head) {
      inNewTree.insert(walk[head]);
      for (CFileNode* c = walk[head]->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) walk.push_back(c);
    }
  }
  std::vector<CFileNode*> doomed;
  for (CFileNode* d : oldDirs) {
    if (inNewTree.count(d) == 0) doomed.push_back(d);
  }
  // Nodes kept from before (files, orphans) must not point at a freed directory.
  for (CFileNode* d : doomed) DetachChildren(d);
  for (CFileNode* d : doomed) {
    if (d->GetParent() != nullptr) d->GetParent()->RemoveChild(d);
    CFileNode::DeleteNode(d);
  }
  pRoot = pNewRoot;

  // Nodes this tree owns already are not taken a second time.
  std::unordered_set<CFileNode*> owned;
  if (!files.empty() || index.WaitingCount(true) != 0 || index.WaitingCount(false) != 0) {
    owned.insert(files.begin(), files.end());
    index.ForEachWaiting(true, [&](CFileNode* n) { owned.insert(n); });
    index.ForEachWaiting(false, [&](CFileNode* n) { owned.insert(n); });
  }
  auto take = [&](CFileNode* n, std::vector<CFileNode*>& into) {
    if (owned.empty() || owned.count(n) == 0) into.push_back(n);
  };

  if (pNewRoot->GetFileSystemType() == kFsEXFAT) {
    index.AddDirectory(pNewRoot->GetId(), pNewRoot);
    owned.insert(pNewRoot);
    std::vector<CFileNode*> walk;
    for (CFileNode* c = pNewRoot->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) walk.push_back(c);
    for (size_t head = 0; head < walk.size(); ++head) {
      for (CFileNode* c = walk[head]->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) walk.push_back(c);
      take(walk[head], unindexed);
    }
    return;
  }

  // Breadth first; the files the filter refuses are cut out. Each directory's list is rebuilt
  // once without them (unlinking one by one would cost a walk of the siblings each time).
  auto accepted = [&](CFileNode* n) { return pFilter == nullptr || pFilter->Accept(n) != 0; };
  take(pNewRoot, files);
  std::vector<CFileNode*> queue{pNewRoot};
  for (size_t head = 0; head < queue.size(); ++head) {
    CFileNode* parent = queue[head];
    std::vector<CFileNode*> children;
    std::vector<CFileNode*> refused;
    for (CFileNode* c = parent->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      (accepted(c) ? children : refused).push_back(c);
    }
    if (!refused.empty()) {
      DetachChildren(parent);
      RelinkInOrder(parent, children);
      // A refused node is a file; should it have children of its own, they are judged like
      // the rest and kept unlinked.
      for (CFileNode* r : refused) {
        for (CFileNode* orphan : DetachChildren(r)) queue.push_back(orphan);
        if (owned.count(r) == 0) {
          CFileNode::DeleteNode(r);
        }
      }
    }
    for (CFileNode* c : children) {
      queue.push_back(c);
      take(c, files);
    }
  }
}

BOOL CFileSystemTree::AddRawNode(CFileNode* pNode) {
  if (pNode == nullptr || pNode->GetProperties() == nullptr || pNode->GetProperties()->GetKind() != kPropertiesRAW) return 0;
  if (!pRawTree) pRawTree = std::make_unique<CFileSystemTree>();
  if (pNode->IsFileSystemNode() != 0) return pRawTree->Init(kFsRAW, static_cast<CFileSystemNode*>(pNode));
  // Attached or parked, the node is the carved tree's from here on.
  pRawTree->AddNode(pNode, nullptr);
  return 1;
}

BOOL CFileSystemTree::AttachRawSubtree() {
  if (!pRawTree || pRawTree->GetRoot() == nullptr) return 0;
  CFileSystemNode* rawRoot = pRawTree->GetRoot();
  // Called once per build; a second call must not link the root twice.
  if (rawRoot->GetParent() != nullptr) return 1;
  // Type folders that found no file are left out (they stay the carved tree's).
  std::vector<CFileNode*> kept;
  for (CFileNode* c : DetachChildren(rawRoot)) {
    if (c->GetFirstChild() != nullptr) kept.push_back(c);
  }
  RelinkInOrder(rawRoot, kept);
  if (pRoot != nullptr && pRoot != rawRoot) pRoot->AddChild(rawRoot);
  return 1;
}

BOOL CFileSystemTree::BuildLostFiles() {
  if (nType == kFsRAW) return 1;
  // A second call would find every orphan linked already; the folder is made once.
  if (pLostFolder != nullptr) return 1;
  InvalidateOrder();
  CLostFileCollector collector;
  // The collector reads the orphans by parent id in key order; it is handed them as two
  // indexes of their own (they stay owned by this tree all the same).
  NodeMultiIndex orphanDirs;
  NodeMultiIndex orphanFiles;
  for (const auto& [pid, n] : index.SortedWaiting(true)) orphanDirs.Insert(pid, n);
  for (const auto& [pid, n] : index.SortedWaiting(false)) orphanFiles.Insert(pid, n);
  collector.Set(nType, &orphanDirs, &orphanFiles);
  pLostFolder = collector.Collect(nullptr);
  if (pLostFolder != nullptr && pRoot != nullptr) pRoot->AddChild(pLostFolder);
  return 1;
}

uint64_t CFileSystemTree::GetNodeCount() const {
  return index.DirectoryCount() + index.WaitingCount(true) + files.size() + index.WaitingCount(false);
}

CFileNode* CFileSystemTree::GetNodeAt(uint64_t at) {
  if (!cursorValid) {
    nodeOrder = index.SortedDirectories();
    for (const auto& [pid, n] : index.SortedWaiting(true)) nodeOrder.push_back(n);
    nodeOrder.insert(nodeOrder.end(), files.begin(), files.end());
    for (const auto& [pid, n] : index.SortedWaiting(false)) nodeOrder.push_back(n);
    cursorValid = true;
  }
  return at < nodeOrder.size() ? nodeOrder[at] : nullptr;
}
