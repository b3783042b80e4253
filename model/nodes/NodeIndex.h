// The indexes of the found trees: nodes by a signed 64-bit id, equal ids kept in the order they
// were inserted. Entries arrive by the million in any order, so the indexes are hash tables (an
// insert or a lookup costs the same wherever the id falls); the few walks that want key order
// sort the keys when they need them.
//
// The tables are open-addressed and hold their values in place: a shuffled stream parks and
// adopts nearly every entry, and a heap block per key (as a node-based map makes) turned that
// into allocator work that cost more than the placement itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "model/nodes/Types.h"

class CFileNode;

namespace nvk::index_detail {

// Open addressing with linear probing over a power-of-two table. Removal shifts the entries that
// follow back into the gap, so no tombstones build up while keys come and go by the million. The
// ids come from damaged disks, so the probe start is a full mix of the key: ids that share their
// low bits (cluster numbers, record numbers times a stride) still spread over the table.
// A value made by Value{} marks a free slot (InUse() false); a stored value must be in use.
template <typename Value>
class IdTable {
 public:
  struct Slot {
    int64_t key;
    Value value;
  };

  size_t Size() const { return count; }

  Value* Find(int64_t key) {
    if (count == 0) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (!s.value.InUse()) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  const Value* Find(int64_t key) const { return const_cast<IdTable*>(this)->Find(key); }

  void Prefetch(int64_t key) const {
    if (count != 0) __builtin_prefetch(&slots[Home(key)]);
  }

  // The value under the key; when there is none, a free slot (Value{}) taken for the key, which
  // the caller must fill with a value in use at once. added tells which.
  Value& FindOrAdd(int64_t key, bool* added) {
    if ((count + 1) * 4 > slots.size() * 3) Grow();
    size_t i = Home(key);
    for (;; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (!s.value.InUse()) break;
      if (s.key == key) {
        *added = false;
        return s.value;
      }
    }
    slots[i].key = key;
    ++count;
    *added = true;
    return slots[i].value;
  }

  // The key's value must still be in use: an emptied value looks like a free slot and ends the
  // search for its key.
  void Erase(int64_t key) {
    if (count == 0) return;
    size_t i = Home(key);
    for (;; i = (i + 1) & mask) {
      if (!slots[i].value.InUse()) return;
      if (slots[i].key == key) break;
    }
    // Backward shift: an entry further on may move into the gap unless its home lies
    // (cyclically) after the gap and at or before its own place.
    for (size_t j = (i + 1) & mask; slots[j].value.InUse(); j = (j + 1) & mask) {
      const size_t home = Home(slots[j].key);
      const bool staysPut = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (staysPut) continue;
      slots[i] = slots[j];
      i = j;
    }
    slots[i].value = Value{};
    --count;
  }

  void Clear() {
    std::vector<Slot>().swap(slots);
    mask = 0;
    shift = 63;
    count = 0;
  }

  template <typename F>
  void ForEach(F&& f) const {
    if (count == 0) return;
    for (const Slot& s : slots) {
      if (s.value.InUse()) f(s.key, s.value);
    }
  }

 private:
  static uint64_t Mix(uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
  }
  // The high bits of the mix: when the table doubles, an entry's new home is twice its old one
  // or one more, so the entries are moved in nearly the order they are read, not scattered.
  size_t Home(int64_t key) const { return static_cast<size_t>(Mix(static_cast<uint64_t>(key)) >> shift); }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots);
    const size_t capacity = old.empty() ? 16 : old.size() * 2;
    slots.assign(capacity, Slot{0, Value{}});
    mask = capacity - 1;
    shift = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    for (const Slot& s : old) {
      if (!s.value.InUse()) continue;
      size_t i = Home(s.key);
      while (slots[i].value.InUse()) i = (i + 1) & mask;
      slots[i] = s;
    }
  }

  std::vector<Slot> slots;
  size_t mask = 0;
  unsigned shift = 63;
  size_t count = 0;
};

// Lists of nodes in cache-line-sized blocks taken from one shared pool, so that adding a node
// costs no allocation of its own and taking a list out reads a few lines, not one scattered
// slot per node. Blocks of a list taken out are reused by later lists. A list runs from its
// newest block to its oldest, so that adding writes only the newest block.
class BlockLists {
 public:
  static constexpr uint32_t kNone = ~uint32_t{0};
  struct List {
    uint32_t newest = kNone;
    uint32_t oldest = kNone;
    // The newest block's count, kept here too: adding then only writes to the block, and a
    // write to a cold line does not hold the processor up the way a read does.
    uint32_t newestUsed = 0;
    bool Empty() const { return newest == kNone; }
  };

  void Append(List* pList, CFileNode* pNode);
  // Appends the nodes of the list to the vector in insertion order, frees its blocks and
  // empties it.
  void TakeInto(List* pList, std::vector<CFileNode*>* pOut);
  CFileNode* First(const List& list) const { return list.Empty() ? nullptr : BlockAt(list.oldest).nodes[0]; }
  // In insertion order.
  template <typename F>
  void ForEach(const List& list, F&& f) const {
    const size_t start = scratch.size();
    for (uint32_t b = list.newest; b != kNone; b = BlockAt(b).next) scratch.push_back(b);
    for (size_t k = scratch.size(); k-- > start;) {
      const Block& block = BlockAt(scratch[k]);
      for (uint32_t i = 0; i < block.used; ++i) f(block.nodes[i]);
    }
    scratch.resize(start);
  }
  void Clear() {
    std::vector<std::unique_ptr<Block[]>>().swap(segments);
    blockCount = 0;
    std::vector<uint32_t>().swap(freeBlocks);
  }

  // The same lists in one word, for tables whose slots must stay small: kNone when empty, else
  // the newest block's count in the top three bits and its number below them.
  void AppendPacked(uint32_t* pWord, CFileNode* pNode);
  void TakeIntoPacked(uint32_t* pWord, std::vector<CFileNode*>* pOut);
  template <typename F>
  void ForEachPacked(uint32_t word, F&& f) const {
    if (word == kNone) return;
    List list;
    list.newest = word & kPackedBlockMask;
    ForEach(list, f);
  }

 private:
  static constexpr uint32_t kPerBlock = 7;
  static constexpr uint32_t kPackedBlockMask = (1u << 29) - 1;
  struct alignas(64) Block {
    // In insertion order.
    CFileNode* nodes[kPerBlock];
    // The block filled before this one in the same list.
    uint32_t next;
    uint32_t used;
  };
  // Blocks live in segments that never move: the pool grows without copying what it holds.
  static constexpr uint32_t kSegmentShift = 10;
  Block& BlockAt(uint32_t b) { return segments[b >> kSegmentShift][b & ((1u << kSegmentShift) - 1)]; }
  const Block& BlockAt(uint32_t b) const { return segments[b >> kSegmentShift][b & ((1u << kSegmentShift) - 1)]; }
  uint32_t NewBlock(uint32_t next);

  std::vector<std::unique_ptr<Block[]>> segments;
  uint32_t blockCount = 0;
  // Released blocks, reused last-released first.
  std::vector<uint32_t> freeBlocks;
  // Block numbers of a list being walked from its oldest end.
  mutable std::vector<uint32_t> scratch;
};

// Entry of one id's directories, in insertion order, with the running minimum of their
// creation times, so that the parent choice (the first directory created no later than the
// child) is a binary search even when a damaged volume reports tens of thousands of
// directories under one id. Nearly every id holds one directory, kept in the head itself; the
// rest of a crowded id lives in a list of its own.
struct DirectoryEntry {
  CFileNode* node;
  // Minimum creation time of this and the earlier entries that have properties.
  FILETIME minCreation;
  // Whether any of them has properties (minCreation is meaningless until one has).
  bool anyTimed;
};

class DirectoryLists {
 public:
  struct Head {
    CFileNode* node = nullptr;
    FILETIME minCreation = 0;
    // 1 + the index in crowded of the second and later entries; 0 when the id holds one.
    uint32_t more = 0;
    bool anyTimed = false;
    bool Empty() const { return node == nullptr; }
  };

  // pDir is not null.
  void Append(Head* pHead, CFileNode* pDir);
  CFileNode* Choose(const Head& head, CFileNode* pChild) const;
  template <typename F>
  void ForEach(const Head& head, F&& f) const {
    if (head.Empty()) return;
    f(head.node);
    if (head.more != 0) {
      for (const DirectoryEntry& e : crowded[head.more - 1]) f(e.node);
    }
  }
  void Clear() { std::vector<std::vector<DirectoryEntry>>().swap(crowded); }

 private:
  std::vector<std::vector<DirectoryEntry>> crowded;
};

}  // namespace nvk::index_detail

// Nodes by a key (the parent's id for waiting orphans, the own id for live directories), each
// key's nodes in insertion order.
class NodeMultiIndex {
 public:
  void Insert(int64_t key, CFileNode* pNode);
  // The nodes under the key in insertion order, taken out of the index.
  std::vector<CFileNode*> Take(int64_t key);
  // Takes the nodes under the key out of the index and appends them to the vector in insertion
  // order.
  void TakeInto(int64_t key, std::vector<CFileNode*>* pOut);
  bool Contains(int64_t key) const { return heads.Find(key) != nullptr; }
  // The first node inserted under the key, or null.
  CFileNode* FindFirst(int64_t key) const;
  uint64_t Size() const { return count; }
  bool Empty() const { return count == 0; }
  void Clear() {
    heads.Clear();
    lists.Clear();
    count = 0;
  }
  // Every node, in no particular order.
  template <typename F>
  void ForEach(F&& f) const {
    heads.ForEach([&](int64_t, const Ends& ends) { lists.ForEach(ends.list, f); });
  }
  // Every (key, node), in key order and insertion order within a key.
  std::vector<std::pair<int64_t, CFileNode*>> Sorted() const;

 private:
  struct Ends {
    nvk::index_detail::BlockLists::List list;
    bool InUse() const { return !list.Empty(); }
  };
  nvk::index_detail::BlockLists lists;
  nvk::index_detail::IdTable<Ends> heads;
  uint64_t count = 0;
};

// The attached directories of a tree, by their own id, equal ids in insertion order.
class CDirectoryIndex {
 public:
  using Entry = nvk::index_detail::DirectoryEntry;

  // A null node is not stored.
  void Insert(int64_t id, CFileNode* pDir);
  bool Contains(int64_t id) const { return buckets.Find(id) != nullptr; }
  // The first directory inserted under the id, or null.
  CFileNode* FindFirst(int64_t id) const;
  // The directory to hang a child under: among those stored under the id, in insertion order,
  // the first that has properties and was created no later than the child (which must have
  // properties too); otherwise the first stored. Null when none is stored.
  CFileNode* ChooseParent(int64_t id, CFileNode* pChild) const;
  // The directory stored under the id when it is the only one (then every child of the id goes
  // under it, whatever its creation time); null when there is none or more than one.
  CFileNode* SoleDirectory(int64_t id) const {
    const Bucket* bucket = buckets.Find(id);
    return bucket != nullptr && bucket->head.more == 0 ? bucket->head.node : nullptr;
  }
  uint64_t Size() const { return count; }
  bool Empty() const { return count == 0; }
  // Every node, in no particular order.
  template <typename F>
  void ForEach(F&& f) const {
    buckets.ForEach([&](int64_t, const Bucket& b) { lists.ForEach(b.head, f); });
  }
  // Every node, in key order and insertion order within a key.
  std::vector<CFileNode*> Sorted() const;
  // Forgets every node (the caller has destroyed or taken them).
  void Clear() {
    buckets.Clear();
    lists.Clear();
    count = 0;
  }

 private:
  struct Bucket {
    nvk::index_detail::DirectoryLists::Head head;
    bool InUse() const { return !head.Empty(); }
  };
  nvk::index_detail::IdTable<Bucket> buckets;
  nvk::index_detail::DirectoryLists lists;
  uint64_t count = 0;
};

// The one index of a found tree: by id, the attached directories of that id and the
// directories and files waiting for it as their parent. One table serves all three, so that an
// arriving entry finds its parent or parks under the parent's id with one lookup, and a
// directory finds what waits for it in the slot where it was just filed. A slot stays as small
// as one of CDirectoryIndex: the first directory of an id is kept without its creation time,
// which is read only when a second directory of the same id arrives (the choice among equal ids
// needs it; a sole directory takes every child).
class CFoundTreeIndex {
 public:
  // A null node is not stored.
  void AddDirectory(int64_t id, CFileNode* pDir);
  // As CDirectoryIndex::ChooseParent.
  CFileNode* ChooseParent(int64_t id, CFileNode* pChild) const;
  // As CDirectoryIndex::SoleDirectory.
  CFileNode* SoleDirectory(int64_t id) const {
    const Entry* e = table.Find(id);
    return e != nullptr && e->more == 0 ? e->dir : nullptr;
  }
  void Park(int64_t parentId, CFileNode* pNode, bool directory);
  // Takes the directories (or the files) waiting for the id out of the index and appends them
  // to the vector in the order they were parked.
  void TakeWaiting(int64_t id, bool directories, std::vector<CFileNode*>* pOut);
  // Asks the processor to fetch the table slot of the id ahead of a lookup.
  void Prefetch(int64_t id) const { table.Prefetch(id); }

  uint64_t DirectoryCount() const { return dirCount; }
  uint64_t WaitingCount(bool directories) const { return directories ? waitingDirCount : waitingFileCount; }
  template <typename F>
  void ForEachDirectory(F&& f) const {
    table.ForEach([&](int64_t, const Entry& e) { DirectoriesOf(e, f); });
  }
  template <typename F>
  void ForEachWaiting(bool directories, F&& f) const {
    table.ForEach([&](int64_t, const Entry& e) { blocks.ForEachPacked(directories ? e.waitingDirs : e.waitingFiles, f); });
  }
  // In key order and insertion order within a key.
  std::vector<CFileNode*> SortedDirectories() const;
  std::vector<std::pair<int64_t, CFileNode*>> SortedWaiting(bool directories) const;
  // Forgets every attached directory (the caller has destroyed or taken them); the waiting
  // nodes stay.
  void ClearDirectories();

 private:
  static constexpr uint32_t kNone = nvk::index_detail::BlockLists::kNone;
  struct Entry {
    // The first directory of the id.
    CFileNode* dir = nullptr;
    // 1 + the index in crowded of all the directories of the id (the first included); 0 while
    // the id holds one.
    uint32_t more = 0;
    uint32_t waitingDirs = kNone;
    uint32_t waitingFiles = kNone;
    bool InUse() const { return dir != nullptr || waitingDirs != kNone || waitingFiles != kNone; }
  };
  template <typename F>
  void DirectoriesOf(const Entry& e, F&& f) const {
    if (e.dir == nullptr) return;
    if (e.more == 0) {
      f(e.dir);
      return;
    }
    for (const nvk::index_detail::DirectoryEntry& d : crowded[e.more - 1]) f(d.node);
  }
  std::vector<std::pair<int64_t, const Entry*>> SortedEntries() const;

  nvk::index_detail::IdTable<Entry> table;
  std::vector<std::vector<nvk::index_detail::DirectoryEntry>> crowded;
  nvk::index_detail::BlockLists blocks;
  uint64_t dirCount = 0;
  uint64_t waitingDirCount = 0;
  uint64_t waitingFileCount = 0;
};

// True for a node whose properties mark a directory (attribute 0x10).
bool IsDirectoryNode(CFileNode* pNode);
// True for a node whose properties have the deleted bit (state bit 0).
bool IsDeletedNode(CFileNode* pNode);
