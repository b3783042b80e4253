// The indexes of the found trees: nodes by a signed 64-bit id, equal ids kept in the order they
// were inserted. Entries arrive by the million in any order, so the indexes are hash tables (an
// insert or a lookup costs the same wherever the id falls); the few walks that want key order
// sort the keys when they need them.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/Types.h"

class CFileNode;

// Nodes by a key (the parent's id for waiting orphans, the own id for live directories). The
// nodes of one key form a list threaded through one shared pool, so parking an entry costs no
// allocation of its own.
class NodeMultiIndex {
 public:
  void Insert(int64_t key, CFileNode* pNode);
  // The nodes under the key in insertion order, taken out of the index.
  std::vector<CFileNode*> Take(int64_t key);
  bool Contains(int64_t key) const { return heads.find(key) != heads.end(); }
  // The first node inserted under the key, or null.
  CFileNode* FindFirst(int64_t key) const;
  uint64_t Size() const { return count; }
  bool Empty() const { return count == 0; }
  void Clear() {
    heads.clear();
    pool.clear();
    count = 0;
  }
  // Every node, in no particular order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& [key, ends] : heads) {
      for (size_t i = ends.first; i != kEnd; i = pool[i].next) f(pool[i].node);
    }
  }
  // Every (key, node), in key order and insertion order within a key.
  std::vector<std::pair<int64_t, CFileNode*>> Sorted() const;

 private:
  static constexpr size_t kEnd = ~size_t{0};
  struct Slot {
    CFileNode* node;
    size_t next;
  };
  // Slots of taken keys stay behind until the index is empty again.
  std::vector<Slot> pool;
  // key -> (first slot, last slot)
  std::unordered_map<int64_t, std::pair<size_t, size_t>> heads;
  uint64_t count = 0;
};

// The attached directories of a tree, by their own id. Besides the nodes in insertion order,
// each id keeps the running minimum of their creation times, so that the parent choice (the
// first directory created no later than the child) is a binary search even when a damaged
// volume reports tens of thousands of directories under one id.
class CDirectoryIndex {
 public:
  struct Entry {
    CFileNode* node;
    // Minimum creation time of this and the earlier entries that have properties.
    FILETIME minCreation;
    // Whether any of them has properties (minCreation is meaningless until one has).
    bool anyTimed;
  };

  void Insert(int64_t id, CFileNode* pDir);
  bool Contains(int64_t id) const { return buckets.find(id) != buckets.end(); }
  // The first directory inserted under the id, or null.
  CFileNode* FindFirst(int64_t id) const;
  // The directory to hang a child under: among those stored under the id, in insertion order,
  // the first that has properties and was created no later than the child (which must have
  // properties too); otherwise the first stored. Null when none is stored.
  CFileNode* ChooseParent(int64_t id, CFileNode* pChild) const;
  uint64_t Size() const { return count; }
  bool Empty() const { return count == 0; }
  // Every node, in no particular order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& [id, bucket] : buckets) {
      for (const Entry& e : bucket) f(e.node);
    }
  }
  // Every node, in key order and insertion order within a key.
  std::vector<CFileNode*> Sorted() const;
  // Forgets every node (the caller has destroyed or taken them).
  void Clear() {
    buckets.clear();
    count = 0;
  }

 private:
  std::unordered_map<int64_t, std::vector<Entry>> buckets;
  uint64_t count = 0;
};

// True for a node whose properties mark a directory (attribute 0x10).
bool IsDirectoryNode(CFileNode* pNode);
// True for a node whose properties have the deleted bit (state bit 0).
bool IsDeletedNode(CFileNode* pNode);
