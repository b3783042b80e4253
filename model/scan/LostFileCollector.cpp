#include "model/scan/LostFileCollector.h"

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"

namespace {

// Answers "is C the top of D's chain of parents?" for the orphans being linked, without walking
// the chain each time: orphan directories can form chains 100,000 deep, and the walk for every
// pair would be quadratic. A union-find over the nodes keeps, for each linked group, the node at
// its top; linking a parentless C under D merges C's group into D's.
class TopTracker {
 public:
  // The top of the node's chain of parents.
  CFileNode* TopOf(CFileNode* pNode) {
    Ensure(pNode);
    return tops[Find(pNode)];
  }

  // Records that the parentless node c was linked under d.
  void Linked(CFileNode* c, CFileNode* d) {
    Ensure(c);
    Ensure(d);
    CFileNode* rc = Find(c);
    CFileNode* rd = Find(d);
    if (rc == rd) return;
    CFileNode* top = tops[rd];
    if (sizes[rc] > sizes[rd]) std::swap(rc, rd);
    up[rc] = rd;
    sizes[rd] += sizes[rc];
    tops[rd] = top;
  }

 private:
  CFileNode* Find(CFileNode* x) {
    CFileNode* root = x;
    while (up[root] != root) root = up[root];
    while (up[x] != root) {
      CFileNode* next = up[x];
      up[x] = root;
      x = next;
    }
    return root;
  }

  // Enters the node and the chain above it that is not known yet. The chain is followed once;
  // a loop in the links (which a sound tree never has) ends the walk.
  void Ensure(CFileNode* x) {
    if (up.count(x) != 0) return;
    std::vector<CFileNode*> path;
    std::unordered_set<CFileNode*> onPath;
    CFileNode* y = x;
    while (y != nullptr && up.count(y) == 0 && onPath.insert(y).second) {
      path.push_back(y);
      y = y->GetParent();
    }
    CFileNode* rep;
    if (y != nullptr && up.count(y) != 0) {
      rep = Find(y);
    } else {
      rep = path.back();
      up[rep] = rep;
      sizes[rep] = 0;
      tops[rep] = rep;
    }
    for (CFileNode* p : path) {
      up[p] = rep;
      ++sizes[rep];
    }
  }

  std::unordered_map<CFileNode*, CFileNode*> up;
  std::unordered_map<CFileNode*, uint64_t> sizes;
  std::unordered_map<CFileNode*, CFileNode*> tops;
};

}  // namespace

void CLostFileCollector::Set(uint32_t type, NodeMultiIndex* pDirs, NodeMultiIndex* pFiles) {
  nType = type;
  pOrphanDirs = pDirs;
  pOrphanFiles = pFiles;
}

CFileNode* CLostFileCollector::Collect(std::vector<CFileNode*>* pList) {
  CFileNode* folder = CFileNode::Create();
  IFileProperties* props = CreateFolderProperties(nType, "LostFiles");
  if (props == nullptr) {
    CFileNode::DeleteNode(folder);
    return nullptr;
  }
  folder->SetProperties(props);

  // The list is built as a deque: directories that adopted orphans go to its front.
  std::deque<CFileNode*> out;
  if (pList != nullptr) out.assign(pList->begin(), pList->end());

  // The orphans in key order (the order the lost folder lists them in).
  const std::vector<std::pair<int64_t, CFileNode*>> orphanDirs =
      pOrphanDirs != nullptr ? pOrphanDirs->Sorted() : std::vector<std::pair<int64_t, CFileNode*>>();
  const std::vector<std::pair<int64_t, CFileNode*>> orphanFiles =
      pOrphanFiles != nullptr ? pOrphanFiles->Sorted() : std::vector<std::pair<int64_t, CFileNode*>>();

  {
    // Orphans still without a parent, by their parent's id. A node leaves its pending list once
    // it has a parent, so each one is linked once and looked at a bounded number of times even
    // when thousands share one id.
    std::unordered_map<int64_t, std::vector<CFileNode*>> pendingDirs;
    std::unordered_map<int64_t, std::vector<CFileNode*>> pendingFiles;
    for (const auto& [pid, node] : orphanDirs) {
      if (node->GetParent() == nullptr) pendingDirs[pid].push_back(node);
    }
    for (const auto& [pid, node] : orphanFiles) {
      if (node->GetParent() == nullptr) pendingFiles[pid].push_back(node);
    }
    TopTracker tracker;
    std::unordered_set<CFileNode*> listed;
    for (const auto& [pid, dir] : orphanDirs) {
      bool adopted = false;
      auto dirs = pendingDirs.find(dir->GetId());
      if (dirs != pendingDirs.end()) {
        std::vector<CFileNode*>& candidates = dirs->second;
        size_t keep = 0;
        for (CFileNode* c : candidates) {
          if (c->GetParent() != nullptr) continue;
          // Linking c under dir must not close a loop: c may not be dir or above it.
          if (tracker.TopOf(dir) == c) {
            candidates[keep++] = c;
            continue;
          }
          dir->AddChild(c);
          tracker.Linked(c, dir);
          adopted = true;
          if (pList != nullptr && listed.insert(c).second) out.push_back(c);
        }
        candidates.resize(keep);
      }
      auto files = pendingFiles.find(dir->GetId());
      if (files != pendingFiles.end()) {
        for (CFileNode* f : files->second) {
          if (f->GetParent() != nullptr) continue;
          dir->AddChild(f);
          adopted = true;
          if (pList != nullptr) out.push_back(f);
        }
        pendingFiles.erase(files);
      }
      if (adopted && pList != nullptr && listed.count(dir) == 0) out.push_front(dir);
    }
    for (const auto& [pid, dir] : orphanDirs) {
      if (dir->GetParent() != nullptr) continue;
      folder->AddChild(dir);
      if (pList != nullptr && dir->GetFirstChild() == nullptr) out.push_back(dir);
    }
  }
  for (const auto& [pid, file] : orphanFiles) {
    if (file->GetParent() != nullptr) continue;
    folder->AddChild(file);
    if (pList != nullptr) out.push_back(file);
  }

  if (folder->GetFirstChild() == nullptr) {
    CFileNode::DeleteNode(folder);
    return nullptr;
  }
  if (pList != nullptr) {
    out.push_front(folder);
    pList->assign(out.begin(), out.end());
  }
  return folder;
}
