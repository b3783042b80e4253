// A seeded generator of directory trees shaped like a real volume's (a few thousand entries,
// folders of varied fan-out, depths up to a dozen or more), turned into the entry streams a
// searcher reports: id, parent id, name, size, directory bit, deleted bit, creation time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/model/TreeTestSupport.h"

namespace nvk::test {

struct GenEntry {
  int64_t id = -1;
  int64_t parentId = -1;
  int parent = -1;  // index of the parent entry; -1 for the root
  std::string name;
  bool directory = false;
  bool deleted = false;
  uint64_t size = 0;
  FILETIME creationTime = 0;
};

struct GenTree {
  std::vector<GenEntry> entries;  // entry 0 is the root
  std::vector<bool> removed;      // directories left out of the stream (their children become orphans)

  const GenEntry& Root() const { return entries[0]; }

  // The path of an entry below the root ("/d12/f40").
  std::string PathOf(int i) const {
    std::vector<int> chain;
    for (int j = i; j > 0; j = entries[j].parent) chain.push_back(j);
    std::string p;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p += "/" + entries[*it].name;
    return p;
  }
  // Whether some ancestor (not the entry itself) was left out of the stream.
  bool HasRemovedAncestor(int i) const {
    for (int j = entries[i].parent; j > 0; j = entries[j].parent) {
      if (removed[j]) return true;
    }
    return false;
  }
  // Deleted itself or inside a deleted directory.
  bool DeletedWithAncestors(int i) const {
    for (int j = i; j > 0; j = entries[j].parent) {
      if (entries[j].deleted) return true;
    }
    return false;
  }

  // The entry indices of the stream (the root and removed directories left out), in parent-first
  // order (the order the entries were made in).
  std::vector<int> Stream() const {
    std::vector<int> s;
    for (int i = 1; i < static_cast<int>(entries.size()); ++i) {
      if (!removed[i]) s.push_back(i);
    }
    return s;
  }

  CFileNode* MakeNodeFor(int i) const {
    const GenEntry& e = entries[i];
    return MakeNode(NodeSpec{e.id, e.parentId, e.name, e.directory, e.deleted, e.size, e.creationTime});
  }
};

struct GenOptions {
  int count = 3000;
  double directoryShare = 0.15;
  double deletedShare = 0.2;
  double removedDirectoryShare = 0.0;
  int64_t rootId = 5;
};

inline GenTree GenerateTree(uint32_t seed, const GenOptions& o) {
  std::mt19937_64 rng(seed);
  GenTree t;
  GenEntry root;
  root.id = o.rootId;
  root.parentId = o.rootId;
  root.name = "";
  root.directory = true;
  root.creationTime = 130000000000000000ULL;
  t.entries.push_back(root);
  std::vector<int> dirs{0};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Inode-like ids: distinct, scattered, never the root's.
  std::vector<int64_t> ids;
  std::map<int64_t, bool> used{{o.rootId, true}};
  while (static_cast<int>(ids.size()) < o.count) {
    int64_t id = static_cast<int64_t>(rng() % 50000000) + 16;
    if (used.emplace(id, true).second) ids.push_back(id);
  }
  for (int i = 0; i < o.count; ++i) {
    GenEntry e;
    // Mostly fill one of the recent folders (deep, bushy trees), sometimes any folder.
    int parent;
    if (unit(rng) < 0.7) {
      const int recent = std::min<int>(static_cast<int>(dirs.size()), 12);
      parent = dirs[dirs.size() - 1 - rng() % recent];
    } else {
      parent = dirs[rng() % dirs.size()];
    }
    e.parent = parent;
    e.parentId = t.entries[parent].id;
    e.id = ids[i];
    e.directory = unit(rng) < o.directoryShare;
    e.deleted = unit(rng) < o.deletedShare;
    e.name = (e.directory ? "d" : "f") + std::to_string(i + 1) + (e.directory ? "" : ".dat");
    e.size = e.directory ? 0 : rng() % 5000000;
    e.creationTime = t.entries[parent].creationTime + 1 + rng() % 10000000;
    t.entries.push_back(e);
    if (e.directory) dirs.push_back(static_cast<int>(t.entries.size()) - 1);
  }
  t.removed.assign(t.entries.size(), false);
  for (int d : dirs) {
    if (d != 0 && unit(rng) < o.removedDirectoryShare) t.removed[d] = true;
  }
  return t;
}

// Orders of a stream: as made (parents first), reversed (children first), and shuffled.
inline std::vector<std::vector<int>> StreamOrders(const std::vector<int>& stream, uint32_t seed, int shuffles) {
  std::vector<std::vector<int>> orders{stream, std::vector<int>(stream.rbegin(), stream.rend())};
  std::mt19937 rng(seed);
  for (int k = 0; k < shuffles; ++k) {
    std::vector<int> s = stream;
    std::shuffle(s.begin(), s.end(), rng);
    orders.push_back(s);
  }
  return orders;
}

struct Seen {
  uint64_t size;
  bool deleted;
  bool directory;
  bool operator==(const Seen& o) const {
    return std::tie(size, deleted, directory) == std::tie(o.size, o.deleted, o.directory);
  }
};

// Every node below the root: path -> what it shows. Breadth first, bounded, so that a broken tree
// fails the comparison instead of hanging. A path seen twice is recorded with a "#dup" mark.
inline std::map<std::string, Seen> Snapshot(CFileNode* root, size_t limit = 10000000) {
  std::map<std::string, Seen> out;
  std::vector<std::pair<CFileNode*, std::string>> queue{{root, ""}};
  for (size_t head = 0; head < queue.size() && head < limit; ++head) {
    auto [node, path] = queue[head];
    for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      std::string p = path + "/" + NameOf(c);
      IFileProperties* props = c->GetProperties();
      Seen s{props != nullptr ? props->GetSize() : 0, props != nullptr && (props->GetState() & kStateDeleted) != 0,
             props != nullptr && (props->GetAttributes() & kAttrDirectory) != 0};
      if (!out.emplace(p, s).second) out.emplace(p + "#dup", s);
      queue.emplace_back(c, p);
    }
  }
  return out;
}

}  // namespace nvk::test
