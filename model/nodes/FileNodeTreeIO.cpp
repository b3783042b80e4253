#include "model/nodes/FileNodeTreeIO.h"

#include <deque>
#include <iterator>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/store/RSFile.h"
#include "model/store/StreamIO.h"
#include "platform/Log.h"

namespace {

bool IsDirectory(CFileNode* node) {
  IFileProperties* p = node->GetProperties();
  return p != nullptr && (p->GetAttributes() & kAttrDirectory) != 0;
}

// The position reported while the directories are walked: one step at a time up to 45, then
// the share of directories done, kept below 90. Runs on across all trees of one call.
class ProgressRule {
 public:
  explicit ProgressRule(IDIRBuildCallback* callback) : m_callback(callback) {}

  // A directory was taken from the queue; queued counts the ones still waiting, that one
  // included.
  void Taken(size_t queued) {
    ++m_count;
    uint32_t next;
    if (m_pos < 45) {
      next = m_pos + 1;
    } else {
      next = 40 + static_cast<uint32_t>((uint64_t{m_count} * 50) / (m_count + queued));
    }
    if (next <= m_pos) return;
    m_pos = next;
    if (m_callback != nullptr && m_callback->SetPos(static_cast<int32_t>(m_pos)) != 0) {
      throw CRSException(RSE_CANCELLED);
    }
  }

 private:
  IDIRBuildCallback* m_callback;
  uint32_t m_pos = 40;
  uint64_t m_count = 0;
};

void WriteNodeAndProperties(CFileNode* node, IRSData* store) {
  node->Save(store);
  WriteFilePropertiesRecord(node->GetProperties(), store);
}

}  // namespace

uint32_t ReadNodeTag(IRSData* pStore) { return nvk::rs::Read<uint32_t>(pStore); }

void WriteNodeTag(uint32_t tag, IRSData* pStore) { nvk::rs::Write<uint32_t>(pStore, tag); }

bool WriteFilePropertiesRecord(IFileProperties* pProperties, IRSData* pStore) {
  try {
    if (pProperties == nullptr) {
      nvk::rs::Write<uint32_t>(pStore, kNoPropertiesKind);
      return true;
    }
    nvk::rs::Write<uint32_t>(pStore, pProperties->GetKind());
    return pProperties->Save(pStore) != 0;
  } catch (IRSException& e) {
    ReleaseTrace("RS Exception:%d\n", static_cast<int>(e.GetCode()));
    throw;
  }
}

IFileProperties* ReadFilePropertiesRecord(IRSData* pStore) {
  IFileProperties* made = nullptr;
  try {
    const uint32_t kind = nvk::rs::Read<uint32_t>(pStore);
    switch (kind) {
      case kPropertiesNTFS:
      case kPropertiesFAT:
      case kPropertiesExt2:
      case kPropertiesRAW:
      case kPropertiesExFat:
        made = CreatePropertiesOfKind(kind);
        break;
      case kNoPropertiesKind:
        return nullptr;
      default:
        throw CRSException(RSE_DATA_ENDED);
    }
    // A kind this build cannot make (or no memory): its record cannot be skipped either.
    if (made == nullptr) throw CRSException(RSE_DATA_ENDED);
    made->Load(pStore);
    return made;
  } catch (IRSException& e) {
    ReleaseTrace("RS Exception:%d\n", static_cast<int>(e.GetCode()));
    if (made != nullptr) made->Release();
    throw;
  } catch (...) {
    if (made != nullptr) made->Release();
    throw;
  }
}

bool SaveFileNodeTree(const std::list<CFileNode*>& roots, IRSData* pStore,
                      IDIRBuildCallback* pCallback) {
  if (roots.empty() || pStore == nullptr) return false;
  try {
    if (!pStore->BeginBlock(&kRSNodeTreeTag)) return false;
    nvk::rs::Write<uint32_t>(pStore, static_cast<uint32_t>(roots.size()));
    if (roots.size() > kMaxSavedRoots) return false;
    ProgressRule progress(pCallback);
    std::vector<CFileNode*> children;
    for (CFileNode* root : roots) {
      std::deque<CFileNode*> queue;
      queue.push_back(root);
      WriteNodeTag(kNodeTagFileSystem, pStore);
      WriteNodeAndProperties(root, pStore);
      while (!queue.empty()) {
        CFileNode* dir = queue.front();
        progress.Taken(queue.size());
        queue.pop_front();
        children.clear();
        for (CFileNode* c = dir->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
          children.push_back(c);
        // Last sibling first: the loader's AddChild puts each new child first, which rebuilds
        // the saved order.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
          CFileNode* child = *it;
          WriteNodeTag(child->IsFileSystemNode() ? kNodeTagFileSystem : kNodeTagFile, pStore);
          WriteNodeAndProperties(child, pStore);
          if (IsDirectory(child)) queue.push_back(child);
          if (pCallback != nullptr && pCallback->QueryCancel() != 0)
            throw CRSException(RSE_CANCELLED);
        }
        WriteNodeTag(kNodeTagEnd, pStore);
      }
    }
    pStore->EndBlock();
    return true;
  } catch (IRSException& e) {
    ReleaseTrace("RS Exception:%d", static_cast<int>(e.GetCode()));
    throw;
  }
}

namespace {

// The nodes of one load: everything made is remembered so that a failure frees it all, once.
class LoadArena {
 public:
  LoadArena(std::list<CFileNode*>& roots, uint32_t maxNodes)
      : m_roots(roots), m_firstNew(roots.end()), m_maxNodes(maxNodes) {}

  // Lowers the limit (never raises it).
  void Bound(uint64_t maxNodes) {
    if (maxNodes < m_maxNodes) m_maxNodes = static_cast<uint32_t>(maxNodes);
  }
  // Counts a node about to be made; refuses more than the limit.
  void Reserve() {
    if (m_made >= m_maxNodes) throw CRSException(RSE_DATA_ENDED);
    ++m_made;
  }
  void Keep(CFileNode* node) { m_all.push_back(node); }
  void AddRoot(CFileNode* root) {
    m_roots.push_back(root);
    if (m_firstNew == m_roots.end()) m_firstNew = std::prev(m_roots.end());
  }
  void FreeAll() {
    for (CFileNode* node : m_all) CFileNode::DeleteNode(node);
    m_all.clear();
    if (m_firstNew != m_roots.end()) m_roots.erase(m_firstNew, m_roots.end());
    m_firstNew = m_roots.end();
  }

 private:
  std::list<CFileNode*>& m_roots;
  std::list<CFileNode*>::iterator m_firstNew;
  std::vector<CFileNode*> m_all;
  uint32_t m_maxNodes;
  uint32_t m_made = 0;
};

// A node being read: freed with its properties unless it was handed to the tree.
struct PendingNode {
  CFileNode* node = nullptr;
  IFileProperties* properties = nullptr;
  ~PendingNode() {
    if (properties != nullptr) properties->Release();
    CFileNode::DeleteNode(node);
  }
};

}  // namespace

bool LoadFileNodeTree(IRSData* pStore, std::list<CFileNode*>& roots, IDIRBuildCallback* pCallback) {
  return LoadFileNodeTreeWithLimit(pStore, roots, pCallback, kMaxLoadedNodes);
}

bool LoadFileNodeTreeWithLimit(IRSData* pStore, std::list<CFileNode*>& roots,
                               IDIRBuildCallback* pCallback, uint32_t maxNodes) {
  if (pStore == nullptr) return false;
  LoadArena arena(roots, maxNodes);
  try {
    if (!pStore->BeginBlock(&kRSNodeTreeTag)) return false;
    // Every node takes stored bytes; a block that claims more nodes than its length can hold
    // is crafted, and refused before it makes the loader allocate far beyond the file's size.
    arena.Bound(uint64_t{pStore->GetBlockLength()} / kMinStoredBytesPerNode +
                kNodesFreeOfLengthBound);
    const auto count = static_cast<int32_t>(nvk::rs::Read<uint32_t>(pStore));
    ProgressRule progress(pCallback);
    for (int32_t tree = 0; tree < count; ++tree) {
      if (ReadNodeTag(pStore) != kNodeTagFileSystem) {
        arena.FreeAll();
        return false;
      }
      std::deque<CFileNode*> queue;
      {
        arena.Reserve();
        PendingNode pending;
        pending.node = CreateFileSystemNode();
        pending.node->Load(pStore);
        pending.node->SetProperties(ReadFilePropertiesRecord(pStore));
        arena.Keep(pending.node);
        arena.AddRoot(pending.node);
        queue.push_back(pending.node);
        pending.node = nullptr;
      }
      while (!queue.empty()) {
        CFileNode* dir = queue.front();
        progress.Taken(queue.size());
        queue.pop_front();
        for (uint32_t tag = ReadNodeTag(pStore); tag != kNodeTagEnd; tag = ReadNodeTag(pStore)) {
          // Any other tag leaves the rest of the block unreadable: it is damage.
          if (tag != kNodeTagFile && tag != kNodeTagFileSystem) throw CRSException(RSE_DATA_ENDED);
          arena.Reserve();
          PendingNode pending;
          pending.node = (tag == kNodeTagFile) ? CreateFileNode() : CreateFileSystemNode();
          pending.node->Load(pStore);
          pending.properties = ReadFilePropertiesRecord(pStore);
          if (pending.properties != nullptr) {
            pending.node->SetProperties(pending.properties);
            pending.properties = nullptr;
            dir->AddChild(pending.node);
            arena.Keep(pending.node);
            if (IsDirectory(pending.node)) queue.push_back(pending.node);
            pending.node = nullptr;
          }
          // Without properties the node is dropped (PendingNode frees it).
          if (pCallback != nullptr && pCallback->QueryCancel() != 0)
            throw CRSException(RSE_CANCELLED_LOAD);
        }
      }
    }
    pStore->EndBlock();
    return true;
  } catch (IRSException& e) {
    ReleaseTrace("RS Exception:%d", static_cast<int>(e.GetCode()));
    arena.FreeAll();
    throw;
  } catch (...) {
    // Memory ran out, or a properties kind failed in its own way: all trees or none here too.
    ReleaseTrace("The result trees could not be loaded");
    arena.FreeAll();
    throw;
  }
}
