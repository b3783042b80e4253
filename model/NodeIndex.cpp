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

void NodeMultiIndex::Insert(int64_t key, CFileNode* pNode) {
  const size_t slot = pool.size();
  pool.push_back(Slot{pNode, kEnd});
  auto [it, added] = heads.try_emplace(key, slot, slot);
  if (!added) {
    pool[it->second.second].next = slot;
    it->second.second = slot;
  }
  ++count;
}

std::vector<CFileNode*> NodeMultiIndex::Take(int64_t key) {
  auto it = heads.find(key);
  if (it == heads.end()) return {};
  std::vector<CFileNode*> out;
  for (size_t i = it->second.first; i != kEnd; i = pool[i].next) out.push_back(pool[i].node);
  heads.erase(it);
  count -= out.size();
  if (count == 0) pool.clear();
  return out;
}

CFileNode* NodeMultiIndex::FindFirst(int64_t key) const {
  auto it = heads.find(key);
  return it == heads.end() ? nullptr : pool[it->second.first].node;
}

std::vector<std::pair<int64_t, CFileNode*>> NodeMultiIndex::Sorted() const {
  std::vector<int64_t> keys;
  keys.reserve(heads.size());
  for (const auto& [key, ends] : heads) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<int64_t, CFileNode*>> out;
  out.reserve(count);
  for (int64_t key : keys) {
    for (size_t i = heads.at(key).first; i != kEnd; i = pool[i].next) out.emplace_back(key, pool[i].node);
  }
  return out;
}

std::vector<CFileNode*> CDirectoryIndex::Sorted() const {
  std::vector<int64_t> keys;
  keys.reserve(buckets.size());
  for (const auto& [key, bucket] : buckets) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  std::vector<CFileNode*> out;
  out.reserve(count);
  for (int64_t key : keys) {
    for (const Entry& e : buckets.at(key)) out.push_back(e.node);
  }
  return out;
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
