/*
 * Implements two hash indexes that keep the nodes of equal ids in insertion order. The directory
 * index holds the first node of an id in its bucket and later ones in a vector in crowded; each
 * entry carries the running minimum of creation times that ChooseParent searches. The multi-index
 * chains blocks from newest to oldest, so TakeInto and Sorted walk backwards and then reverse.
 * Drained blocks go to a free list that NewBlock uses up before it makes more.
 */
#include "model/NodeIndex.h"

#include <algorithm>
#include <limits>
#include <new>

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
  if (pDir == nullptr) return;
  bool added = false;
  Bucket& bucket = buckets.FindOrAdd(id, &added);
  Entry e{pDir, 0, false};
  if (!added) {
    // The previous entry holds the minimum so far. more is the position in crowded plus one; 0
    // means that the bucket's own node is still the only one.
    const Entry last = bucket.more != 0 ? crowded[bucket.more - 1].back() : bucket.First();
    e.minCreation = last.minCreation;
    e.anyTimed = last.anyTimed;
  }
  FILETIME t = 0;
  if (CreationTimeOf(pDir, &t)) {
    // Times 50, 70, 30 give the minima 50, 50, 30; a directory without properties just carries the
    // earlier values on.
    e.minCreation = e.anyTimed ? std::min(e.minCreation, t) : t;
    e.anyTimed = true;
  }
  if (added) {
    bucket.node = e.node;
    bucket.minCreation = e.minCreation;
    bucket.anyTimed = e.anyTimed;
  } else {
    if (bucket.more == 0) {
      // Each crowded id needs a directory of its own: far fewer than 2^32 fit in memory.
      if (crowded.size() >= std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
      crowded.emplace_back();
      bucket.more = static_cast<uint32_t>(crowded.size());
    }
    crowded[bucket.more - 1].push_back(e);
  }
  ++count;
}

CFileNode* CDirectoryIndex::FindFirst(int64_t id) const {
  const Bucket* bucket = buckets.Find(id);
  return bucket == nullptr ? nullptr : bucket->node;
}

CFileNode* CDirectoryIndex::ChooseParent(int64_t id, CFileNode* pChild) const {
  const Bucket* bucket = buckets.Find(id);
  if (bucket == nullptr) return nullptr;
  FILETIME childTime = 0;
  // With a single directory there is nothing to choose, so the child is not even asked for its
  // time.
  if (bucket->more == 0 || !CreationTimeOf(pChild, &childTime)) return bucket->node;
  // The first entry whose running minimum is at or below the child's time is the first
  // directory created no later than the child: the running minimum only falls.
  auto qualifies = [&](const Entry& e) { return e.anyTimed && e.minCreation <= childTime; };
  if (qualifies(bucket->First())) return bucket->node;
  const std::vector<Entry>& rest = crowded[bucket->more - 1];
  // With minima 50, 50, 30 a child of time 40 gets the third directory, and one of time 20 falls
  // back to the first. The search never stops at an entry without properties, as the one before
  // it, with the same minimum, would qualify already.
  auto found = std::partition_point(rest.begin(), rest.end(), [&](const Entry& e) { return !qualifies(e); });
  return found != rest.end() ? found->node : bucket->node;
}

std::vector<CFileNode*> CDirectoryIndex::Sorted() const {
  std::vector<std::pair<int64_t, const Bucket*>> keys;
  keys.reserve(buckets.Size());
  buckets.ForEach([&](int64_t key, const Bucket& b) { keys.emplace_back(key, &b); });
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CFileNode*> out;
  out.reserve(count);
  for (const auto& [key, b] : keys) {
    out.push_back(b->node);
    if (b->more != 0) {
      for (const Entry& e : crowded[b->more - 1]) out.push_back(e.node);
    }
  }
  return out;
}

// Gives a block linked to next; its nodes and used count may be left over from an earlier key
// until Insert overwrites them.
uint32_t NodeMultiIndex::NewBlock(uint32_t next) {
  uint32_t b;
  if (!freeBlocks.empty()) {
    b = freeBlocks.back();
    freeBlocks.pop_back();
  } else {
    // Every block holds a node: far fewer than 2^32 - 1 of them fit in memory.
    if (blockCount == kNone) throw std::bad_alloc();
    b = blockCount++;
    // Growing segments moves only the pointers, so references to blocks stay valid.
    if ((b >> kSegmentShift) == segments.size()) segments.push_back(std::make_unique<Block[]>(size_t{1} << kSegmentShift));
  }
  BlockAt(b).next = next;
  return b;
}

void NodeMultiIndex::Insert(int64_t key, CFileNode* pNode) {
  bool added = false;
  Ends& ends = heads.FindOrAdd(key, &added);
  if (added) {
    const uint32_t b = NewBlock(kNone);
    ends.newest = b;
    ends.oldest = b;
    ends.newestUsed = 0;
  } else if (ends.newestUsed == kPerBlock) {
    // The full block becomes the next of the new one, while oldest stays as it was.
    ends.newest = NewBlock(ends.newest);
    ends.newestUsed = 0;
  }
  Block& block = BlockAt(ends.newest);
  block.nodes[ends.newestUsed++] = pNode;
  block.used = ends.newestUsed;
  ++count;
}

// Appends newest first. The key's entry in heads must be gone, or it would lead to blocks that are
// open to reuse.
void NodeMultiIndex::Drain(uint32_t newest, std::vector<CFileNode*>* pOut) {
  for (uint32_t b = newest; b != kNone;) {
    const Block& block = BlockAt(b);
    for (uint32_t k = block.used; k-- > 0;) pOut->push_back(block.nodes[k]);
    count -= block.used;
    freeBlocks.push_back(b);
    b = block.next;
  }
}

void NodeMultiIndex::TakeInto(int64_t key, std::vector<CFileNode*>* pOut) {
  const Ends* ends = heads.Find(key);
  if (ends == nullptr) return;
  // Copied out before Erase, which ends the life of the entry that ends points to.
  const uint32_t newest = ends->newest;
  heads.Erase(key);
  const size_t start = pOut->size();
  Drain(newest, pOut);
  // Only the part added here is turned round, so nodes already in pOut keep their place.
  std::reverse(pOut->begin() + static_cast<std::ptrdiff_t>(start), pOut->end());
}

std::vector<CFileNode*> NodeMultiIndex::Take(int64_t key) {
  std::vector<CFileNode*> out;
  TakeInto(key, &out);
  return out;
}

CFileNode* NodeMultiIndex::FindFirst(int64_t key) const {
  const Ends* ends = heads.Find(key);
  // Blocks fill from slot 0 and oldest is set only when the key is new, so this is the first node
  // inserted.
  return ends == nullptr ? nullptr : BlockAt(ends->oldest).nodes[0];
}

std::vector<std::pair<int64_t, CFileNode*>> NodeMultiIndex::Sorted() const {
  std::vector<std::pair<int64_t, uint32_t>> keys;
  keys.reserve(heads.Size());
  heads.ForEach([&](int64_t key, const Ends& ends) { keys.emplace_back(key, ends.newest); });
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<int64_t, CFileNode*>> out;
  out.reserve(count);
  for (const auto& [key, newest] : keys) {
    const size_t start = out.size();
    for (uint32_t b = newest; b != kNone; b = BlockAt(b).next) {
      const Block& block = BlockAt(b);
      for (uint32_t k = block.used; k-- > 0;) out.emplace_back(key, block.nodes[k]);
    }
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
  }
  return out;
}
