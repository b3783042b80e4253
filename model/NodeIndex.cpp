#include "model/NodeIndex.h"

#include <algorithm>

#include "model/FileNode.h"
#include "model/FileProperties.h"

namespace {

bool CreationTimeOf(CFileNode* pNode, FILETIME* pOut) {
  IFileProperties* props = pNode->GetProperties();
  if (props == nullptr) return false;
  props->GetCreationTime(pOut);
  return true;
}

}  // namespace

bool IsDirectoryNode(CFileNode* pNode) {
  IFileProperties* props = pNode != nullptr ? pNode->GetProperties() : nullptr;
  return props != nullptr && (props->GetAttributes() & kAttrDirectory) != 0;
}

bool IsDeletedNode(CFileNode* pNode) {
  IFileProperties* props = pNode != nullptr ? pNode->GetProperties() : nullptr;
  return props != nullptr && (props->GetState() & kStateDeleted) != 0;
}

void CDirectoryIndex::Insert(int64_t id, CFileNode* pDir) {
  std::vector<Entry>& bucket = buckets[id];
  Entry e{pDir, 0, false};
  if (!bucket.empty()) {
    e.minCreation = bucket.back().minCreation;
    e.anyTimed = bucket.back().anyTimed;
  }
  FILETIME t = 0;
  if (CreationTimeOf(pDir, &t)) {
    e.minCreation = e.anyTimed ? std::min(e.minCreation, t) : t;
    e.anyTimed = true;
  }
  bucket.push_back(e);
  ++count;
}

CFileNode* CDirectoryIndex::FindFirst(int64_t id) const {
  auto it = buckets.find(id);
  return it == buckets.end() ? nullptr : it->second.front().node;
}

CFileNode* CDirectoryIndex::ChooseParent(int64_t id, CFileNode* pChild) const {
  auto it = buckets.find(id);
  if (it == buckets.end()) return nullptr;
  const std::vector<Entry>& bucket = it->second;
  FILETIME childTime = 0;
  if (bucket.size() == 1 || !CreationTimeOf(pChild, &childTime)) return bucket.front().node;
  // The first entry whose running minimum is at or below the child's time is the first
  // directory created no later than the child: the running minimum only falls.
  auto qualifies = [&](const Entry& e) { return e.anyTimed && e.minCreation <= childTime; };
  auto found = std::partition_point(bucket.begin(), bucket.end(), [&](const Entry& e) { return !qualifies(e); });
  return found != bucket.end() ? found->node : bucket.front().node;
}
