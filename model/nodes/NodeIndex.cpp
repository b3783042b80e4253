/*
 * Keeps found nodes by id and answers which directory a child belongs under. Each index pairs a
 * hash table, which maps an id to a small value, with pools that hold the nodes when an id has
 * several. In the found-tree index, nodes whose parent is not yet known are parked under the
 * parent's id and taken out again by that id, while attached directories stay for later lookups.
 * The indexes store plain pointers and neither own nor release the nodes. A table slot counts as
 * occupied only while its value says so, which dictates the order of steps wherever slots are
 * filled or erased.
 */
#include "model/nodes/NodeIndex.h"

#include <algorithm>
#include <limits>
#include <new>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"

namespace {

// False means the node has no properties. A creation time of 0 still counts as a time, and as a
// minimum it lies at or below every child's time.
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

// Other state bits do not matter: state 0x04 gives false, 0x05 gives true.
bool IsDeletedNode(CFileNode* pNode) {
  IFileProperties* props = pNode != nullptr ? pNode->GetProperties() : nullptr;
  return props != nullptr && (props->GetState() & kStateDeleted) != 0;
}

namespace nvk::index_detail {

uint32_t BlockLists::NewBlock(uint32_t next) {
  uint32_t b;
  if (!freeBlocks.empty()) {
    // A reused block still holds its old nodes and count. Only next is reset here; Append writes
    // the count together with the first node.
    b = freeBlocks.back();
    freeBlocks.pop_back();
  } else {
    // Every block holds a node: far fewer than 2^29 - 1 of them fit in memory (the packed
    // lists keep 29 bits of a block number).
    if (blockCount == kPackedBlockMask) throw std::bad_alloc();
    b = blockCount++;
    // A segment holds 1024 blocks, so block 1024 (1024 >> 10 = 1) is the first to need a second
    // segment.
    if ((b >> kSegmentShift) == segments.size()) segments.push_back(std::make_unique<Block[]>(size_t{1} << kSegmentShift));
  }
  BlockAt(b).next = next;
  return b;
}

void BlockLists::Append(List* pList, CFileNode* pNode) {
  if (pList->Empty()) {
    const uint32_t b = NewBlock(kNone);
    pList->newest = b;
    pList->oldest = b;
    pList->newestUsed = 0;
  } else if (pList->newestUsed == kPerBlock) {
    // The old newest block becomes the next of the new one. With block 5 full at seven nodes, the
    // eighth goes to slot 0 of a fresh block whose next is 5.
    pList->newest = NewBlock(pList->newest);
    pList->newestUsed = 0;
  }
  Block& block = BlockAt(pList->newest);
  block.nodes[pList->newestUsed++] = pNode;
  // The count is kept in the block as well because the walks read it there, and because the list's
  // own copy is lost once a newer block is started.
  block.used = pList->newestUsed;
}

// The chain runs from newest to oldest, so nodes are collected backwards and the added part is
// then reversed. Nine nodes lie as 1-7 and 8-9, are pushed as 9, 8, 7 down to 1, and end up as 1
// to 9. What the vector held before start keeps its place.
void BlockLists::TakeInto(List* pList, std::vector<CFileNode*>* pOut) {
  const size_t start = pOut->size();
  for (uint32_t b = pList->newest; b != kNone;) {
    const Block& block = BlockAt(b);
    for (uint32_t k = block.used; k-- > 0;) pOut->push_back(block.nodes[k]);
    // The block is already listed as free while its next is still to be read. That works because
    // no block is handed out before the loop ends.
    freeBlocks.push_back(b);
    b = block.next;
  }
  std::reverse(pOut->begin() + static_cast<std::ptrdiff_t>(start), pOut->end());
  *pList = List{};
}

// A count of at most 7 fits the top three bits. A third node added to block 5 turns 0x40000005
// into 0x60000005. Count 7 with block number 2^29 - 1 would equal kNone, which is why NewBlock
// stops before giving out that number.
void BlockLists::AppendPacked(uint32_t* pWord, CFileNode* pNode) {
  List list;
  if (*pWord != kNone) {
    list.newest = *pWord & kPackedBlockMask;
    list.oldest = list.newest;  // not kept in the word, and not needed for appending
    list.newestUsed = *pWord >> 29;
  }
  Append(&list, pNode);
  *pWord = (list.newestUsed << 29) | list.newest;
}

void BlockLists::TakeIntoPacked(uint32_t* pWord, std::vector<CFileNode*>* pOut) {
  if (*pWord == kNone) return;
  List list;
  // The newest block's number is enough: TakeInto reads the counts from the blocks and needs
  // neither oldest nor newestUsed.
  list.newest = *pWord & kPackedBlockMask;
  TakeInto(&list, pOut);
  *pWord = kNone;
}

// Each entry starts from the running minimum of the one before it and lowers it if its own time is
// earlier. Directories created at 50, 70 and 30 get the minima 50, 50 and 30. One without
// properties just repeats its predecessor's values.
void DirectoryLists::Append(Head* pHead, CFileNode* pDir) {
  DirectoryEntry e{pDir, 0, false};
  const bool first = pHead->Empty();
  if (!first) {
    const DirectoryEntry last = pHead->more != 0 ? crowded[pHead->more - 1].back()
                                                 : DirectoryEntry{pHead->node, pHead->minCreation, pHead->anyTimed};
    e.minCreation = last.minCreation;
    e.anyTimed = last.anyTimed;
  }
  FILETIME t = 0;
  if (CreationTimeOf(pDir, &t)) {
    e.minCreation = e.anyTimed ? std::min(e.minCreation, t) : t;
    e.anyTimed = true;
  }
  if (first) {
    pHead->node = e.node;
    pHead->minCreation = e.minCreation;
    pHead->anyTimed = e.anyTimed;
    return;
  }
  if (pHead->more == 0) {
    // Each crowded id needs a directory of its own: far fewer than 2^32 fit in memory.
    if (crowded.size() >= std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    crowded.emplace_back();
    // Taken after the new list is added, so the first crowded id gets 1 and 0 stays free to mean a
    // single directory.
    pHead->more = static_cast<uint32_t>(crowded.size());
  }
  crowded[pHead->more - 1].push_back(e);
}

CFileNode* DirectoryLists::Choose(const Head& head, CFileNode* pChild) const {
  if (head.Empty()) return nullptr;
  FILETIME childTime = 0;
  // A sole directory takes the child without its time being read, and a child without properties
  // goes to the first directory.
  if (head.more == 0 || !CreationTimeOf(pChild, &childTime)) return head.node;
  // The first entry whose running minimum is at or below the child's time is the first
  // directory created no later than the child: the running minimum only falls.
  auto qualifies = [&](const DirectoryEntry& e) { return e.anyTimed && e.minCreation <= childTime; };
  if (qualifies(DirectoryEntry{head.node, head.minCreation, head.anyTimed})) return head.node;
  const std::vector<DirectoryEntry>& rest = crowded[head.more - 1];
  // Once an entry qualifies, all later ones do too, since anyTimed never goes back to false; the
  // binary search relies on that. With minima 50, 50 and 30, a child of time 40 gets the third
  // directory, one of time 60 the first, and one of time 20 fits none and falls back to the first.
  auto found = std::partition_point(rest.begin(), rest.end(), [&](const DirectoryEntry& e) { return !qualifies(e); });
  return found != rest.end() ? found->node : head.node;
}

}  // namespace nvk::index_detail

void CDirectoryIndex::Insert(int64_t id, CFileNode* pDir) {
  // Refused before the table is touched: FindOrAdd would count a slot for the id, and a null
  // directory would leave that slot looking free.
  if (pDir == nullptr) return;
  bool added = false;
  Bucket& bucket = buckets.FindOrAdd(id, &added);
  lists.Append(&bucket.head, pDir);
  ++count;
}

CFileNode* CDirectoryIndex::FindFirst(int64_t id) const {
  const Bucket* bucket = buckets.Find(id);
  return bucket == nullptr ? nullptr : bucket->head.node;
}

CFileNode* CDirectoryIndex::ChooseParent(int64_t id, CFileNode* pChild) const {
  const Bucket* bucket = buckets.Find(id);
  return bucket == nullptr ? nullptr : lists.Choose(bucket->head, pChild);
}

std::vector<CFileNode*> CDirectoryIndex::Sorted() const {
  std::vector<std::pair<int64_t, const Bucket*>> keys;
  keys.reserve(buckets.Size());
  buckets.ForEach([&](int64_t key, const Bucket& b) { keys.emplace_back(key, &b); });
  // Keys are unique in the table, so an unstable sort is enough; the order among equal ids comes
  // from the lists. The collected pointers lead into the table, which must not change until the
  // walk is done.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CFileNode*> out;
  out.reserve(count);
  for (const auto& [key, b] : keys) lists.ForEach(b->head, [&](CFileNode* n) { out.push_back(n); });
  return out;
}

void NodeMultiIndex::Insert(int64_t key, CFileNode* pNode) {
  bool added = false;
  Ends& ends = heads.FindOrAdd(key, &added);
  lists.Append(&ends.list, pNode);
  ++count;
}

void NodeMultiIndex::TakeInto(int64_t key, std::vector<CFileNode*>* pOut) {
  Ends* ends = heads.Find(key);
  if (ends == nullptr) return;
  // The list is copied out first because Erase may shift another key's entry into this slot, after
  // which ends no longer refers to this key. Erase in turn has to come before the list is emptied,
  // as it only finds values in use.
  nvk::index_detail::BlockLists::List list = ends->list;
  heads.Erase(key);
  const size_t start = pOut->size();
  lists.TakeInto(&list, pOut);
  // The vector may have arrived with nodes in it, so only the growth is subtracted.
  count -= pOut->size() - start;
}

std::vector<CFileNode*> NodeMultiIndex::Take(int64_t key) {
  std::vector<CFileNode*> out;
  TakeInto(key, &out);
  return out;
}

CFileNode* NodeMultiIndex::FindFirst(int64_t key) const {
  const Ends* ends = heads.Find(key);
  return ends == nullptr ? nullptr : lists.First(ends->list);
}

std::vector<std::pair<int64_t, CFileNode*>> NodeMultiIndex::Sorted() const {
  std::vector<std::pair<int64_t, const Ends*>> keys;
  keys.reserve(heads.Size());
  heads.ForEach([&](int64_t key, const Ends& ends) { keys.emplace_back(key, &ends); });
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<int64_t, CFileNode*>> out;
  out.reserve(count);
  // The key is captured by name: not every compiler the fuzz build uses captures a binding.
  for (const auto& [key, ends] : keys) {
    lists.ForEach(ends->list, [&out, &key = key](CFileNode* n) { out.emplace_back(key, n); });
  }
  return out;
}

void CFoundTreeIndex::AddDirectory(int64_t id, CFileNode* pDir) {
  if (pDir == nullptr) return;
  bool added = false;
  Entry& e = table.FindOrAdd(id, &added);
  ++dirCount;
  // The slot may already exist because children were parked under this id before their directory
  // arrived.
  if (e.dir == nullptr) {
    e.dir = pDir;
    return;
  }
  if (e.more == 0) {
    // Each crowded id needs a directory of its own: far fewer than 2^32 fit in memory.
    if (crowded.size() >= std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    crowded.emplace_back();
    e.more = static_cast<uint32_t>(crowded.size());
    // The second directory of an id moves the first into the list as well, reading its time only
    // now. The list therefore holds every directory of the id, unlike DirectoryLists, where the
    // first stays in the head alone.
    nvk::index_detail::DirectoryEntry first{e.dir, 0, false};
    FILETIME t = 0;
    if (CreationTimeOf(e.dir, &t)) {
      first.minCreation = t;
      first.anyTimed = true;
    }
    crowded.back().push_back(first);
  }
  std::vector<nvk::index_detail::DirectoryEntry>& list = crowded[e.more - 1];
  // Starts from the minimum so far, which the new directory can only lower.
  nvk::index_detail::DirectoryEntry next{pDir, list.back().minCreation, list.back().anyTimed};
  FILETIME t = 0;
  if (CreationTimeOf(pDir, &t)) {
    next.minCreation = next.anyTimed ? std::min(next.minCreation, t) : t;
    next.anyTimed = true;
  }
  list.push_back(next);
}

CFileNode* CFoundTreeIndex::ChooseParent(int64_t id, CFileNode* pChild) const {
  const Entry* e = table.Find(id);
  // A slot can exist for waiting nodes alone, so finding the id does not yet mean that there is a
  // parent.
  if (e == nullptr || e->dir == nullptr) return nullptr;
  FILETIME childTime = 0;
  if (e->more == 0 || !CreationTimeOf(pChild, &childTime)) return e->dir;
  // The first entry whose running minimum is at or below the child's time is the first
  // directory created no later than the child: the running minimum only falls.
  const std::vector<nvk::index_detail::DirectoryEntry>& list = crowded[e->more - 1];
  auto found = std::partition_point(list.begin(), list.end(), [&](const nvk::index_detail::DirectoryEntry& d) {
    return !(d.anyTimed && d.minCreation <= childTime);
  });
  return found != list.end() ? found->node : e->dir;
}

// Creates the slot if the id is new, and the packed word written here is what marks it as in use.
// Until a directory is added, dir stays null and the id has no parent to offer.
void CFoundTreeIndex::Park(int64_t parentId, CFileNode* pNode, bool directory) {
  bool added = false;
  Entry& e = table.FindOrAdd(parentId, &added);
  blocks.AppendPacked(directory ? &e.waitingDirs : &e.waitingFiles, pNode);
  ++(directory ? waitingDirCount : waitingFileCount);
}

void CFoundTreeIndex::TakeWaiting(int64_t id, bool directories, std::vector<CFileNode*>* pOut) {
  Entry* e = table.Find(id);
  if (e == nullptr) return;
  uint32_t* slot = directories ? &e->waitingDirs : &e->waitingFiles;
  if (*slot == kNone) return;
  // Both the word and the entry are copied before the slot changes, since Erase can overwrite it
  // with a neighbour. The copy named rest shows what would remain: an id with only files waiting
  // is erased when they are taken, while one with an attached directory keeps its slot.
  uint32_t word = *slot;
  Entry rest = *e;
  (directories ? rest.waitingDirs : rest.waitingFiles) = kNone;
  // Erase finds the slot by its key only while it is in use: it goes before it is emptied.
  if (rest.InUse()) {
    *slot = kNone;
  } else {
    table.Erase(id);
  }
  const size_t start = pOut->size();
  blocks.TakeIntoPacked(&word, pOut);
  (directories ? waitingDirCount : waitingFileCount) -= pOut->size() - start;
}

// The entries are pointed to, not copied, so the result is valid only until the table next
// changes.
std::vector<std::pair<int64_t, const CFoundTreeIndex::Entry*>> CFoundTreeIndex::SortedEntries() const {
  std::vector<std::pair<int64_t, const Entry*>> keys;
  keys.reserve(table.Size());
  table.ForEach([&](int64_t key, const Entry& e) { keys.emplace_back(key, &e); });
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return keys;
}

std::vector<CFileNode*> CFoundTreeIndex::SortedDirectories() const {
  std::vector<CFileNode*> out;
  out.reserve(dirCount);
  for (const auto& [key, e] : SortedEntries()) DirectoriesOf(*e, [&](CFileNode* n) { out.push_back(n); });
  return out;
}

std::vector<std::pair<int64_t, CFileNode*>> CFoundTreeIndex::SortedWaiting(bool directories) const {
  std::vector<std::pair<int64_t, CFileNode*>> out;
  out.reserve(WaitingCount(directories));
  for (const auto& [key, e] : SortedEntries()) {
    blocks.ForEachPacked(directories ? e->waitingDirs : e->waitingFiles,
                         [&out, &key = key](CFileNode* n) { out.emplace_back(key, n); });
  }
  return out;
}

// The table is rebuilt from the entries that still have nodes waiting, because erasing during the
// walk would shift entries under it. The packed words are carried over unchanged and the block
// pool is not touched, so the waiting nodes, their order and their counts survive. The fresh
// entries have more at 0, which matches the emptied crowded lists.
void CFoundTreeIndex::ClearDirectories() {
  std::vector<std::pair<int64_t, Entry>> kept;
  table.ForEach([&](int64_t key, const Entry& e) {
    if (e.waitingDirs != kNone || e.waitingFiles != kNone) {
      Entry waiting;
      waiting.waitingDirs = e.waitingDirs;
      waiting.waitingFiles = e.waitingFiles;
      kept.emplace_back(key, waiting);
    }
  });
  table.Clear();
  std::vector<std::vector<nvk::index_detail::DirectoryEntry>>().swap(crowded);
  dirCount = 0;
  for (const auto& [key, waiting] : kept) {
    bool added = false;
    // The assignment fills the slot at once, as FindOrAdd demands; each kept entry has at least
    // one waiting list and so counts as in use.
    table.FindOrAdd(key, &added) = waiting;
  }
}
