#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "model/nodes/NodeIndex.h"
#include "tests/model/TreeTestSupport.h"

using namespace nvk::test;

namespace {

// Keys as a damaged volume delivers them: small, huge, negative, the extremes, and runs that
// share their low bits (which must still spread over the table).
int64_t KeyFor(std::mt19937_64& rng) {
  static const int64_t kSpecial[] = {0, -1, 1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  switch (rng() % 4) {
    case 0: return kSpecial[rng() % 5];
    case 1: return static_cast<int64_t>(rng() % 64);
    case 2: return static_cast<int64_t>((rng() % 4096) << 20);
    default: return static_cast<int64_t>(rng() % 100000) - 50000;
  }
}

std::vector<std::pair<int64_t, CFileNode*>> Flatten(const std::map<int64_t, std::vector<CFileNode*>>& model) {
  std::vector<std::pair<int64_t, CFileNode*>> out;
  for (const auto& [key, nodes] : model) {
    for (CFileNode* n : nodes) out.emplace_back(key, n);
  }
  return out;
}

}  // namespace

// Random parking and taking, checked after every step against an ordered map of lists: every
// key keeps its nodes in insertion order across block boundaries, taken keys free their blocks
// for others, and removals from the open-addressed table never lose a key behind the gap.
TEST(NodeMultiIndex, MatchesAnOrderedMapOfLists) {
  std::vector<CFileNode*> nodes;
  for (int i = 0; i < 64; ++i) nodes.push_back(CFileNode::Create());
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    NodeMultiIndex index;
    std::map<int64_t, std::vector<CFileNode*>> model;
    uint64_t size = 0;
    for (int step = 0; step < 20000; ++step) {
      const int64_t key = KeyFor(rng);
      if (rng() % 3 != 0) {
        // Bursts under one key fill several blocks.
        const int burst = rng() % 10 == 0 ? 1 + static_cast<int>(rng() % 30) : 1;
        for (int b = 0; b < burst; ++b) {
          CFileNode* n = nodes[rng() % nodes.size()];
          index.Insert(key, n);
          model[key].push_back(n);
          ++size;
        }
      } else {
        std::vector<CFileNode*> want;
        if (auto it = model.find(key); it != model.end()) {
          want = it->second;
          model.erase(it);
        }
        std::vector<CFileNode*> got{nodes[0]};  // TakeInto appends
        index.TakeInto(key, &got);
        got.erase(got.begin());
        ASSERT_EQ(got, want) << "seed " << seed << " step " << step;
        size -= want.size();
      }
      ASSERT_EQ(index.Size(), size);
      const int64_t probe = KeyFor(rng);
      auto it = model.find(probe);
      ASSERT_EQ(index.Contains(probe), it != model.end());
      ASSERT_EQ(index.FindFirst(probe), it != model.end() ? it->second.front() : nullptr);
      if (step % 1000 == 0) {
        ASSERT_EQ(index.Sorted(), Flatten(model));
      }
    }
    EXPECT_EQ(index.Sorted(), Flatten(model));
    uint64_t visited = 0;
    index.ForEach([&](CFileNode*) { ++visited; });
    EXPECT_EQ(visited, size);
    for (const auto& [key, list] : model) EXPECT_EQ(index.Take(key), list);
    EXPECT_TRUE(index.Empty());
    index.Insert(5, nodes[1]);
    index.Clear();
    EXPECT_FALSE(index.Contains(5));
    EXPECT_EQ(index.Size(), 0u);
  }
  for (CFileNode* n : nodes) CFileNode::DeleteNode(n);
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// The parent choice against the rule written out plainly: among the directories of the id, in
// insertion order, the first created no later than the child; else the first. Crowded ids,
// directories without times and children without properties included.
TEST(CDirectoryIndex, ChoosesLikeTheRuleWrittenOut) {
  std::mt19937_64 rng(7);
  CDirectoryIndex index;
  std::map<int64_t, std::vector<CFileNode*>> model;
  std::vector<CFileNode*> owned;
  for (int i = 0; i < 3000; ++i) {
    const int64_t id = KeyFor(rng) % 40;
    CFileNode* dir = MakeNode(NodeSpec{id, 0, "d", true, false, 0, static_cast<FILETIME>(rng() % 1000)});
    if (rng() % 10 == 0) {
      dir->GetProperties()->Release();
      dir->SetProperties(nullptr);
    }
    owned.push_back(dir);
    index.Insert(id, dir);
    model[id].push_back(dir);
  }
  index.Insert(3, nullptr);  // not stored
  EXPECT_EQ(index.Size(), 3000u);
  auto timeOf = [](CFileNode* n) {
    FILETIME t = 0;
    n->GetProperties()->GetCreationTime(&t);
    return t;
  };
  for (int i = 0; i < 5000; ++i) {
    const int64_t id = KeyFor(rng) % 40;
    CFileNode* child = MakeNode(NodeSpec{1, id, "c", false, false, 0, static_cast<FILETIME>(rng() % 1100)});
    if (rng() % 20 == 0) {
      child->GetProperties()->Release();
      child->SetProperties(nullptr);
    }
    CFileNode* want = nullptr;
    if (auto it = model.find(id); it != model.end()) {
      want = it->second.front();
      if (it->second.size() > 1 && child->GetProperties() != nullptr) {
        for (CFileNode* d : it->second) {
          if (d->GetProperties() != nullptr && timeOf(d) <= timeOf(child)) {
            want = d;
            break;
          }
        }
      }
      EXPECT_EQ(index.SoleDirectory(id), it->second.size() == 1 ? it->second.front() : nullptr);
    } else {
      EXPECT_EQ(index.SoleDirectory(id), nullptr);
    }
    ASSERT_EQ(index.ChooseParent(id, child), want) << "id " << id;
    EXPECT_EQ(index.FindFirst(id), model.count(id) != 0 ? model[id].front() : nullptr);
    EXPECT_EQ(index.Contains(id), model.count(id) != 0);
    CFileNode::DeleteNode(child);
  }
  std::vector<CFileNode*> sorted;
  for (const auto& [id, dirs] : model) sorted.insert(sorted.end(), dirs.begin(), dirs.end());
  EXPECT_EQ(index.Sorted(), sorted);
  index.Clear();
  EXPECT_TRUE(index.Empty());
  EXPECT_EQ(index.ChooseParent(0, owned.front()), nullptr);
  for (CFileNode* n : owned) CFileNode::DeleteNode(n);
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// The found tree's single table against the separate indexes it stands for (each checked
// above): directories by id, waiting directories and files by parent id, filed and taken in a
// random mix, then the directories forgotten with the waiting nodes kept.
TEST(CFoundTreeIndex, AgreesWithSeparateIndexes) {
  std::mt19937_64 rng(11);
  CFoundTreeIndex index;
  CDirectoryIndex dirs;
  NodeMultiIndex waiting[2];
  std::vector<CFileNode*> owned;
  auto node = [&](int64_t id, FILETIME t) {
    owned.push_back(MakeNode(NodeSpec{id, 0, "n", true, false, 0, t}));
    return owned.back();
  };
  for (int step = 0; step < 20000; ++step) {
    const int64_t id = KeyFor(rng) % 300;
    switch (rng() % 5) {
      case 0: {
        CFileNode* d = node(id, rng() % 1000);
        index.AddDirectory(id, d);
        dirs.Insert(id, d);
        break;
      }
      case 1:
      case 2: {
        const bool directory = rng() % 2 == 0;
        CFileNode* n = node(id, rng() % 1000);
        index.Park(id, n, directory);
        waiting[directory ? 1 : 0].Insert(id, n);
        break;
      }
      default: {
        const bool directory = rng() % 2 == 0;
        std::vector<CFileNode*> got;
        index.TakeWaiting(id, directory, &got);
        ASSERT_EQ(got, waiting[directory ? 1 : 0].Take(id)) << step;
      }
    }
    CFileNode* child = node(1, rng() % 1100);
    ASSERT_EQ(index.ChooseParent(id, child), dirs.ChooseParent(id, child)) << step;
    ASSERT_EQ(index.SoleDirectory(id), dirs.SoleDirectory(id));
    ASSERT_EQ(index.DirectoryCount(), dirs.Size());
    ASSERT_EQ(index.WaitingCount(true), waiting[1].Size());
    ASSERT_EQ(index.WaitingCount(false), waiting[0].Size());
  }
  EXPECT_EQ(index.SortedDirectories(), dirs.Sorted());
  for (bool directory : {false, true}) {
    EXPECT_EQ(index.SortedWaiting(directory), waiting[directory ? 1 : 0].Sorted());
    uint64_t visited = 0;
    index.ForEachWaiting(directory, [&](CFileNode*) { ++visited; });
    EXPECT_EQ(visited, waiting[directory ? 1 : 0].Size());
  }
  uint64_t visited = 0;
  index.ForEachDirectory([&](CFileNode*) { ++visited; });
  EXPECT_EQ(visited, dirs.Size());
  index.ClearDirectories();
  EXPECT_EQ(index.DirectoryCount(), 0u);
  EXPECT_EQ(index.ChooseParent(owned.front()->GetId(), owned.front()), nullptr);
  for (bool directory : {false, true}) EXPECT_EQ(index.SortedWaiting(directory), waiting[directory ? 1 : 0].Sorted());
  for (CFileNode* n : owned) CFileNode::DeleteNode(n);
  EXPECT_EQ(FakeProperties::Alive(), 0);
}
