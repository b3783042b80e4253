// The indexes of the found trees: nodes by a signed 64-bit id, equal ids kept in the order they
// were inserted.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "model/Types.h"

class CFileNode;

// Nodes waiting for their parent, by the parent's id.
using NodeMultiIndex = std::multimap<int64_t, CFileNode*>;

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
  // Every node, in key order and insertion order within a key.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& [id, bucket] : buckets) {
      for (const Entry& e : bucket) f(e.node);
    }
  }
  // Forgets every node (the caller has destroyed or taken them).
  void Clear() {
    buckets.clear();
    count = 0;
  }

  // Cursor support: position (id bucket, index inside it).
  struct Position {
    std::map<int64_t, std::vector<Entry>>::const_iterator bucket;
    size_t index = 0;
  };

  Position Begin() const { return Position{buckets.begin(), 0}; }
  // The node at the position, or null at the end.
  CFileNode* At(const Position& p) const { return p.bucket == buckets.end() ? nullptr : p.bucket->second[p.index].node; }
  void Step(Position& p) const {
    if (p.bucket == buckets.end()) return;
    if (++p.index >= p.bucket->second.size()) {
      ++p.bucket;
      p.index = 0;
    }
  }

 private:
  std::map<int64_t, std::vector<Entry>> buckets;
  uint64_t count = 0;
};

// True for a node whose properties mark a directory (attribute 0x10).
bool IsDirectoryNode(CFileNode* pNode);
// True for a node whose properties have the deleted bit (state bit 0).
bool IsDeletedNode(CFileNode* pNode);
