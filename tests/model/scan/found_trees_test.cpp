#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/scan/DeletedFileTree.h"
#include "model/scan/FileSystemTree.h"
#include "model/scan/LostFileCollector.h"
#include "model/filter/RecoveryFilter.h"
#include "tests/model/FoundTreeGenerator.h"
#include "tests/model/TreeTestSupport.h"

using namespace nvk::test;

namespace {

constexpr int64_t kRootId = 5;

CFileSystemNode* MakeRoot(uint32_t type = kFsFAT32, int64_t id = kRootId) {
  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetId(id);
  root->SetParentId(id);
  root->SetFileSystemType(type);
  root->SetProperties(MakeProperties(NodeSpec{id, id, "ROOT", true, false, 0, 0}));
  return root;
}

// Refuses files whose name ends in ".txt"; directories and nodes without properties pass.
class NoTextFilter : public IRecoveryFilter {
 public:
  uint32_t GetFlag() override { return 0; }
  void SetFlag(uint32_t) override {}
  BOOL Accept(CFileNode* n) override {
    if (n == nullptr) return 0;
    if (n->GetProperties() == nullptr || IsDirectoryNode(n)) return 1;
    const std::string name = NameOf(n);
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0 ? 0 : 1;
  }
  void SetMask(uint32_t) override {}
  uint32_t GetCategoryMask(CFileNode*) override { return 0x40; }
};

// What a complete-scan tree must show for a generated stream: every entry at its path (inside a
// deleted directory it counts as deleted); an entry cut off by a missing directory under
// "LostFiles", starting from its highest present ancestor.
std::map<std::string, Seen> ExpectedCompleteTree(const GenTree& t) {
  std::map<std::string, Seen> out;
  bool anyLost = false;
  for (int i : t.Stream()) {
    const GenEntry& e = t.entries[i];
    if (!t.HasRemovedAncestor(i)) {
      out[t.PathOf(i)] = Seen{e.size, t.DeletedWithAncestors(i), e.directory};
      continue;
    }
    anyLost = true;
    std::vector<int> chain;
    for (int j = i; !t.removed[j]; j = t.entries[j].parent) chain.push_back(j);
    std::string p = "/LostFiles";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p += "/" + t.entries[*it].name;
    out[p] = Seen{e.size, e.deleted, e.directory};
  }
  if (anyLost) out["/LostFiles"] = Seen{0, false, true};
  return out;
}

std::string FirstDifference(const std::map<std::string, Seen>& want, const std::map<std::string, Seen>& got) {
  for (const auto& [p, s] : want) {
    auto it = got.find(p);
    if (it == got.end()) return "missing " + p;
    if (!(it->second == s)) return "differs " + p;
  }
  for (const auto& [p, s] : got) {
    if (want.count(p) == 0) return "unexpected " + p;
  }
  return "";
}

}  // namespace

// Streams of generated trees, in parent-first, children-first and shuffled orders: the found tree
// equals the source tree, orphans end under "LostFiles", and every attached node is listed once.
TEST(FileSystemTree, GeneratedStreamsInAnyOrder) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    GenOptions o;
    o.removedDirectoryShare = seed == 1 ? 0.0 : 0.05;
    const GenTree gen = GenerateTree(seed, o);
    const auto want = ExpectedCompleteTree(gen);
    for (const auto& order : StreamOrders(gen.Stream(), seed * 7, 3)) {
      {
        CFileSystemTree tree;
        ASSERT_EQ(tree.Init(kFsFAT32, MakeRoot()), 1u);
        std::vector<CFileNode*> listed;
        for (int i : order) {
          std::vector<CFileNode*> list;
          tree.AddNode(gen.MakeNodeFor(i), &list);
          listed.insert(listed.end(), list.begin(), list.end());
        }
        tree.BuildLostFiles();
        EXPECT_EQ(FirstDifference(want, Snapshot(tree.GetRoot())), "") << "seed " << seed;
        std::set<CFileNode*> unique(listed.begin(), listed.end());
        EXPECT_EQ(unique.size(), listed.size());
        size_t attached = 0;
        for (int i : order) attached += gen.HasRemovedAncestor(i) ? 0 : 1;
        EXPECT_EQ(listed.size(), attached);
        EXPECT_EQ(tree.GetNodeCount(), order.size() + 1);
      }
      EXPECT_EQ(FakeProperties::Alive(), 0);
    }
  }
}

// The deleted-file tree of a walk (parents first, as a quick search reports) holds exactly the
// deleted entries at their real paths, with the live directories above them cloned.
TEST(DeletedFileTree, WalkOrderKeepsDeletedEntriesAtTheirPaths) {
  for (uint32_t seed : {11u, 12u}) {
    GenOptions o;
    o.deletedShare = 0.15;
    const GenTree gen = GenerateTree(seed, o);
    std::map<std::string, Seen> want;
    for (int i : gen.Stream()) {
      const GenEntry& e = gen.entries[i];
      if (e.deleted) want[gen.PathOf(i)] = Seen{e.size, true, e.directory};
    }
    // The live directories on the way are there too (as clones).
    for (int i : gen.Stream()) {
      if (!gen.entries[i].deleted) continue;
      for (int j = gen.entries[i].parent; j > 0; j = gen.entries[j].parent) {
        if (!gen.entries[j].deleted) want[gen.PathOf(j)] = Seen{0, false, true};
      }
    }
    {
      CDeletedFileTree tree;
      StubDevice device;
      ASSERT_EQ(tree.SetRoot(kFsFAT32, MakeRoot(), &device, nullptr), 1u);
      for (int i : gen.Stream()) {
        std::vector<CFileNode*> list;
        tree.Add(gen.MakeNodeFor(i), &list);
      }
      std::vector<CFileNode*> list;
      tree.Finish(&list);
      EXPECT_EQ(tree.GetLostFolder(), nullptr);
      EXPECT_EQ(FirstDifference(want, Snapshot(tree.GetRoot())), "") << "seed " << seed;
    }
    EXPECT_EQ(FakeProperties::Alive(), 0);
  }
}

// In any order the deleted-file tree keeps every deleted entry exactly once (at its path or under
// "LostFiles"), no live file, and live directories only on the real paths of deleted entries.
TEST(DeletedFileTree, ShuffledStreamsLoseNothing) {
  GenOptions o;
  o.removedDirectoryShare = 0.05;
  const GenTree gen = GenerateTree(21, o);
  std::multiset<std::string> deletedNames;
  std::set<std::string> livePaths;
  for (int i : gen.Stream()) {
    const GenEntry& e = gen.entries[i];
    if (e.deleted) deletedNames.insert(e.name);
    if (!e.deleted && e.directory && !gen.HasRemovedAncestor(i)) livePaths.insert(gen.PathOf(i));
  }
  for (const auto& order : StreamOrders(gen.Stream(), 99, 3)) {
    {
      CDeletedFileTree tree;
      StubDevice device;
      ASSERT_EQ(tree.SetRoot(kFsFAT32, MakeRoot(), &device, nullptr), 1u);
      for (int i : order) {
        std::vector<CFileNode*> list;
        tree.Add(gen.MakeNodeFor(i), &list);
      }
      std::vector<CFileNode*> list;
      tree.Finish(&list);
      std::multiset<std::string> seenDeleted;
      for (const auto& [path, s] : Snapshot(tree.GetRoot())) {
        const std::string name = path.substr(path.rfind('/') + 1);
        if (path == "/LostFiles") continue;
        if (s.deleted) {
          seenDeleted.insert(name);
        } else {
          EXPECT_TRUE(s.directory) << path;
          EXPECT_EQ(livePaths.count(path), 1u) << path;
        }
      }
      EXPECT_EQ(seenDeleted, deletedNames);
    }
    EXPECT_EQ(FakeProperties::Alive(), 0);
  }
}

// The cases of the found trees, each with the smallest stream that shows it.
TEST(FileSystemTree, GrandchildAdoptedInOneCall) {
  CFileSystemTree tree;
  tree.Init(kFsFAT32, MakeRoot());
  CFileNode* f = MakeFile(30, 21, "x.txt");
  CFileNode* b = MakeDir(21, 20, "B");
  CFileNode* a = MakeDir(20, kRootId, "A");
  std::vector<CFileNode*> list;
  EXPECT_EQ(tree.AddNode(f, &list), 0u);
  EXPECT_EQ(tree.AddNode(b, &list), 0u);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(tree.AddNode(a, &list), 1u);
  EXPECT_EQ(list, (std::vector<CFileNode*>{a, b, f}));
  EXPECT_EQ(PathOf(f), "/A/B/x.txt");
}

TEST(FileSystemTree, DuplicateIdsChosenByCreationTime) {
  const struct {
    FILETIME child;
    const char* parent;
  } cases[] = {{150, "D1"}, {50, "D2"}, {250, "D2"}, {100, "D1"}};
  for (const auto& c : cases) {
    CFileSystemTree tree;
    tree.Init(kFsFAT32, MakeRoot());
    // D2 (created at 200) is inserted before D1 (created at 100), both with id 7.
    tree.AddNode(MakeNode(NodeSpec{7, kRootId, "D2", true, false, 0, 200}), nullptr);
    tree.AddNode(MakeNode(NodeSpec{7, kRootId, "D1", true, false, 0, 100}), nullptr);
    CFileNode* child = MakeNode(NodeSpec{40, 7, "c", false, false, 1, c.child});
    tree.AddNode(child, nullptr);
    EXPECT_EQ(NameOf(child->GetParent()), c.parent) << c.child;
  }
}

TEST(FileSystemTree, ContentsOfDeletedDirectoryCountAsDeleted) {
  CFileSystemTree tree;
  tree.Init(kFsFAT32, MakeRoot());
  CFileNode* file = MakeFile(31, 30, "live.dat");
  Props(file)->state = 0x02;
  tree.AddNode(file, nullptr);
  tree.AddNode(MakeNode(NodeSpec{30, kRootId, "gone", true, true, 0, 0}), nullptr);
  EXPECT_EQ(Props(file)->state, kStateDeleted);  // the state byte becomes 1
}

// Under a deleted directory a file whose clusters other files may have been written over keeps
// saying so: the recovery writer reports it partial only while the bit is there.
TEST(FileSystemTree, UnderADeletedDirectoryTheMayBeOverwrittenBitStays) {
  CFileSystemTree tree;
  tree.Init(kFsFAT32, MakeRoot());
  CFileNode* file = MakeFile(31, 30, "old.dat");
  Props(file)->state = kStateDeleted | kStateMayBeOverwritten;
  tree.AddNode(file, nullptr);
  CFileNode* live = MakeFile(32, 30, "live.dat");
  Props(live)->state = kStateMayBeOverwritten;
  tree.AddNode(live, nullptr);
  tree.AddNode(MakeNode(NodeSpec{30, kRootId, "gone", true, true, 0, 0}), nullptr);
  EXPECT_EQ(Props(file)->state, kStateDeleted | kStateMayBeOverwritten);
  EXPECT_EQ(Props(live)->state, kStateDeleted | kStateMayBeOverwritten);
}

TEST(FileSystemTree, OrphanCycleAndSelfParentEndUnderLostFiles) {
  CFileSystemTree tree;
  tree.Init(kFsFAT32, MakeRoot());
  tree.AddNode(MakeDir(10, 11, "A"), nullptr);
  tree.AddNode(MakeDir(11, 10, "B"), nullptr);
  tree.AddNode(MakeDir(12, 12, "S"), nullptr);
  tree.AddNode(MakeFile(13, 12, "s.dat"), nullptr);
  tree.AddNode(MakeFile(14, 999, "alone.dat"), nullptr);
  tree.BuildLostFiles();
  tree.BuildLostFiles();  // a second call adds nothing
  const auto snap = Snapshot(tree.GetRoot());
  std::set<std::string> paths;
  for (const auto& [p, s] : snap) paths.insert(p);
  EXPECT_EQ(paths, (std::set<std::string>{"/LostFiles", "/LostFiles/B", "/LostFiles/B/A", "/LostFiles/S",
                                          "/LostFiles/S/s.dat", "/LostFiles/alone.dat"}));
}

TEST(FileSystemTree, NoOrphansNoLostFolder) {
  CFileSystemTree tree;
  tree.Init(kFsFAT32, MakeRoot());
  tree.AddNode(MakeFile(40, kRootId, "a.dat"), nullptr);
  tree.BuildLostFiles();
  EXPECT_EQ(tree.GetLostFolder(), nullptr);
  EXPECT_EQ(ChildrenOf(tree.GetRoot()).size(), 1u);
}

TEST(FileSystemTree, NodeCursorWalksEveryPartInOrder) {
  CFileSystemTree tree;
  CFileSystemNode* root = MakeRoot();
  tree.Init(kFsFAT32, root);
  CFileNode* d9 = MakeDir(9, kRootId, "d9");
  CFileNode* d8 = MakeDir(8, kRootId, "d8");
  CFileNode* od = MakeDir(70, 60, "od");
  CFileNode* f1 = MakeFile(20, 9, "f1");
  CFileNode* of2 = MakeFile(21, 62, "of2");
  CFileNode* of1 = MakeFile(22, 61, "of1");
  for (CFileNode* n : {d9, d8, od, f1, of2, of1}) tree.AddNode(n, nullptr);
  const std::vector<CFileNode*> want{root, d8, d9, od, f1, of1, of2};  // root id 5 < 8 < 9
  ASSERT_EQ(tree.GetNodeCount(), want.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t i = 0; i < want.size(); ++i) EXPECT_EQ(tree.GetNodeAt(i), want[i]) << i;
    EXPECT_EQ(tree.GetNodeAt(want.size()), nullptr);
  }
  EXPECT_EQ(tree.GetNodeAt(4), f1);  // out of turn: still answered
  EXPECT_EQ(tree.GetNodeAt(2), d9);
}

TEST(FileSystemTree, ReplaceRootFiltersFilesAndOwnsTheRest) {
  {
    CFileSystemTree tree;
    tree.Init(kFsFAT32, MakeRoot());
    tree.AddNode(MakeDir(50, kRootId, "old"), nullptr);  // destroyed with the old root
    CFileSystemNode* root = MakeRoot(kFsNTFS);
    CFileNode* dir = MakeDir(60, kRootId, "dir");
    CFileNode* keep1 = MakeFile(61, 60, "a.jpg");
    CFileNode* drop = MakeFile(62, 60, "b.txt");
    CFileNode* keep2 = MakeFile(63, 60, "c.jpg");
    root->AddChild(dir);
    dir->AddChild(keep1);
    dir->AddChild(drop);
    dir->AddChild(keep2);
    NoTextFilter filter;
    tree.ReplaceRoot(root, &filter);
    EXPECT_EQ(tree.GetRoot(), root);
    EXPECT_EQ(ChildrenOf(dir), (std::vector<CFileNode*>{keep2, keep1}));
    EXPECT_EQ(tree.GetNodeCount(), 4u);  // root, dir and two files, all in the file list now
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
  {
    // Below an exFAT root the nodes are in no index; the tree frees them all the same.
    CFileSystemTree tree;
    tree.Init(kFsEXFAT, MakeRoot(kFsEXFAT));
    CFileSystemNode* root = MakeRoot(kFsEXFAT, -1);
    CFileNode* dir = MakeDir(70, -1, "dir");
    root->AddChild(dir);
    dir->AddChild(MakeFile(71, 70, "a.txt"));
    tree.ReplaceRoot(root, nullptr);
    EXPECT_EQ(tree.GetNodeCount(), 1u);
    // Entries reported afterwards still find the exFAT root by its id.
    CFileNode* late = MakeFile(72, -1, "late.dat");
    EXPECT_EQ(tree.AddNode(late, nullptr), 1u);
    EXPECT_EQ(late->GetParent(), root);
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

TEST(FileSystemTree, CarvedSubtree) {
  {
    CFileSystemTree tree;
    tree.Init(kFsFAT32, MakeRoot());
    CFileNode* notRaw = MakeFile(1, 2, "x");
    EXPECT_EQ(tree.AddRawNode(notRaw), 0u);
    CFileNode::DeleteNode(notRaw);
    EXPECT_EQ(tree.AttachRawSubtree(), 0u);
    CFileSystemNode* rawRoot = MakeRoot(kFsRAW, 1000);
    Props(rawRoot)->kind = kPropertiesRAW;
    Props(rawRoot)->name = "Raw Files";
    auto raw = [](CFileNode* n) {
      Props(n)->kind = kPropertiesRAW;
      return n;
    };
    EXPECT_EQ(tree.AddRawNode(rawRoot), 1u);
    CFileNode* jpgFolder = raw(MakeDir(33, 1000, "JPEG Graphics file"));
    CFileNode* emptyFolder = raw(MakeDir(9, 1000, "Bitmap file"));
    CFileNode* carved = raw(MakeFile(2001, 33, "FILE000.JPG"));
    EXPECT_EQ(tree.AddRawNode(carved), 1u);  // before its folder: parked, owned
    EXPECT_EQ(tree.AddRawNode(jpgFolder), 1u);
    EXPECT_EQ(tree.AddRawNode(emptyFolder), 1u);
    EXPECT_EQ(tree.AttachRawSubtree(), 1u);
    EXPECT_EQ(tree.AttachRawSubtree(), 1u);  // never linked twice
    EXPECT_EQ(ChildrenOf(tree.GetRoot()), (std::vector<CFileNode*>{rawRoot}));
    EXPECT_EQ(ChildrenOf(rawRoot), (std::vector<CFileNode*>{jpgFolder}));
    EXPECT_EQ(PathOf(carved), "/Raw Files/JPEG Graphics file/FILE000.JPG");
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

TEST(DeletedFileTree, DeletedFileBelowLiveDirectoriesGetsClonedPath) {
  {
    CDeletedFileTree tree;
    StubDevice device;
    tree.SetRoot(kFsNTFS, MakeRoot(kFsNTFS), &device, nullptr);
    CFileNode* a = MakeDir(20, kRootId, "A");
    CFileNode* b = MakeDir(21, 20, "B");
    CFileNode* x = MakeNode(NodeSpec{30, 21, "x.txt", false, true, 10, 0});
    CFileNode* liveFile = MakeFile(31, 21, "live.txt");
    std::vector<CFileNode*> list;
    EXPECT_EQ(tree.Add(a, &list), 0u);
    EXPECT_EQ(tree.Add(b, &list), 0u);
    EXPECT_EQ(tree.Add(liveFile, &list), 0u);  // destroyed at once
    EXPECT_EQ(tree.Add(x, &list), 1u);
    EXPECT_EQ(PathOf(x), "/A/B/x.txt");
    EXPECT_NE(x->GetParent(), b);  // a clone of B, sharing its properties
    EXPECT_EQ(x->GetParent()->GetProperties(), b->GetProperties());
    EXPECT_EQ(list.size(), 3u);  // clone of A, clone of B, x
    std::vector<CFileNode*> finish;
    tree.Finish(&finish);
    EXPECT_TRUE(finish.empty());
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

TEST(DeletedFileTree, StateOfDeletedDirectoryContentsIsLeftAlone) {
  CDeletedFileTree tree;
  StubDevice device;
  tree.SetRoot(kFsFAT32, MakeRoot(), &device, nullptr);
  CFileNode* dir = MakeNode(NodeSpec{20, kRootId, "gone", true, true, 0, 0});
  CFileNode* f = MakeNode(NodeSpec{21, 20, "f", false, true, 1, 0});
  Props(f)->state = 0x03;
  tree.Add(f, nullptr);
  tree.Add(dir, nullptr);
  EXPECT_EQ(PathOf(f), "/gone/f");
  EXPECT_EQ(Props(f)->state, 0x03);
}

TEST(DeletedFileTree, RecycleBinPairingStopsBeyondTheWaitingLimit) {
  for (size_t prefill : {CDeletedFileTree::kMaxRecycleWaiting - 1, CDeletedFileTree::kMaxRecycleWaiting}) {
    std::vector<CFileNode*> waiting;
    int restored = 0;
    {
      CDeletedFileTree tree;
      StubDevice device;
      tree.SetRoot(kFsNTFS, MakeRoot(kFsNTFS), &device, nullptr);
      tree.SetRecycleNameRestorer([&](IStorageDevice*, CFileNode* data, CFileNode* index) {
        ++restored;
        EXPECT_EQ(NameOf(data), "$RABC123.txt");
        EXPECT_EQ(NameOf(index), "$IABC123.txt");
      });
      for (size_t i = 0; i < prefill; ++i) {
        waiting.push_back(MakeFile(100000 + static_cast<int64_t>(i), 1, "$RX" + std::to_string(i), 7));
        tree.RecycleWaiting().push_back(waiting.back());
      }
      tree.Add(MakeNode(NodeSpec{30, kRootId, "$Recycle.Bin", true, true, 0, 0}), nullptr);
      tree.Add(MakeNode(NodeSpec{31, 30, "$IABC123.txt", false, true, 544, 0}), nullptr);
      tree.Add(MakeNode(NodeSpec{32, 30, "$RABC123.txt", false, true, 544, 0}), nullptr);
    }
    EXPECT_EQ(restored, prefill < CDeletedFileTree::kMaxRecycleWaiting ? 1 : 0) << prefill;
    for (CFileNode* n : waiting) CFileNode::DeleteNode(n);
  }
}

// Damaged volumes: loops in the live directories' parent links (reused records) and a live
// directory that is its own parent: the walk ends, and the entry goes to "LostFiles".
TEST(DeletedFileTree, LiveParentLoopsEndTheWalk) {
  {
    CDeletedFileTree tree;
    StubDevice device;
    tree.SetRoot(kFsNTFS, MakeRoot(kFsNTFS), &device, nullptr);
    tree.Add(MakeDir(40, 41, "L1"), nullptr);
    tree.Add(MakeDir(41, 40, "L2"), nullptr);
    tree.Add(MakeDir(42, 42, "Self"), nullptr);
    CFileNode* a = MakeNode(NodeSpec{50, 40, "a.dat", false, true, 1, 0});
    CFileNode* b = MakeNode(NodeSpec{51, 42, "b.dat", false, true, 1, 0});
    EXPECT_EQ(tree.Add(a, nullptr), 0u);
    EXPECT_EQ(tree.Add(b, nullptr), 0u);
    // A live directory arriving with an orphan waiting under it walks the loop too.
    EXPECT_EQ(tree.Add(MakeDir(40, 41, "L1again"), nullptr), 0u);
    std::vector<CFileNode*> list;
    tree.Finish(&list);
    EXPECT_EQ(PathOf(a), "/LostFiles/a.dat");
    EXPECT_EQ(PathOf(b), "/LostFiles/b.dat");
    EXPECT_EQ(list.front(), tree.GetLostFolder());
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// Hostile shapes: chains 100,000 deep in either order and tens of thousands of entries under
// one duplicate id. Every walk is iterative and ends.
TEST(FileSystemTree, DeepChainsAndCrowdedIds) {
  constexpr int kDepth = 100000;
  for (bool connected : {true, false}) {
    for (bool childrenFirst : {true, false}) {
      CFileSystemTree tree;
      tree.Init(kFsFAT32, MakeRoot());
      std::vector<CFileNode*> chain;
      for (int i = 0; i < kDepth; ++i) {
        const int64_t parent = i == 0 ? (connected ? kRootId : 1) : 1000 + i - 1;
        chain.push_back(MakeDir(1000 + i, parent, "c" + std::to_string(i)));
      }
      if (childrenFirst) {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) tree.AddNode(*it, nullptr);
      } else {
        for (CFileNode* n : chain) tree.AddNode(n, nullptr);
      }
      tree.BuildLostFiles();
      int depth = 0;
      for (CFileNode* n = chain.back(); n != nullptr && n != tree.GetRoot(); n = n->GetParent()) ++depth;
      EXPECT_EQ(depth, connected ? kDepth : kDepth + 1) << connected << childrenFirst;
    }
  }
  {
    CFileSystemTree tree;
    tree.Init(kFsFAT32, MakeRoot());
    constexpr int kCrowd = 20000;
    for (int i = 0; i < kCrowd; ++i) tree.AddNode(MakeNode(NodeSpec{7, 7, "s", true, false, 0, static_cast<FILETIME>(i)}), nullptr);
    for (int i = 0; i < kCrowd; ++i) tree.AddNode(MakeFile(8, 7, "f"), nullptr);
    for (int i = 0; i < kCrowd; ++i) tree.AddNode(MakeNode(NodeSpec{9, kRootId, "d", true, false, 0, static_cast<FILETIME>(kCrowd - i)}), nullptr);
    for (int i = 0; i < kCrowd; ++i) tree.AddNode(MakeNode(NodeSpec{10, 9, "g", false, false, 0, static_cast<FILETIME>(i)}), nullptr);
    tree.BuildLostFiles();
    EXPECT_EQ(tree.GetNodeCount(), 4u * kCrowd + 1);
    ASSERT_NE(tree.GetLostFolder(), nullptr);
    EXPECT_EQ(ChildrenOf(tree.GetLostFolder()).size(), 1u);  // the first self-parented one
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

TEST(DeletedFileTree, DeepBrokenLiveChain) {
  {
    CDeletedFileTree tree;
    StubDevice device;
    tree.SetRoot(kFsNTFS, MakeRoot(kFsNTFS), &device, nullptr);
    constexpr int kDepth = 100000;
    for (int i = 0; i < kDepth; ++i) tree.Add(MakeDir(1000 + i, i == 0 ? 1 : 1000 + i - 1, "l"), nullptr);
    for (int i = 0; i < 2000; ++i) {
      EXPECT_EQ(tree.Add(MakeNode(NodeSpec{500000 + i, 1000 + kDepth - 1, "x", false, true, 1, 0}), nullptr), 0u);
    }
    std::vector<CFileNode*> list;
    tree.Finish(&list);
    ASSERT_NE(tree.GetLostFolder(), nullptr);
    EXPECT_EQ(ChildrenOf(tree.GetLostFolder()).size(), 2000u);
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

TEST(LostFileCollector, ListGetsAdoptersInFrontAndFolderFirst) {
  NodeMultiIndex dirs;
  NodeMultiIndex files;
  CFileNode* d = MakeDir(20, 10, "D");
  CFileNode* c = MakeDir(21, 20, "C");
  CFileNode* f = MakeFile(22, 21, "f");
  CFileNode* g = MakeFile(23, 99, "g");
  dirs.Insert(10, d);
  dirs.Insert(20, c);
  files.Insert(21, f);
  files.Insert(99, g);
  CLostFileCollector collector;
  collector.Set(kFsFAT32, &dirs, &files);
  std::vector<CFileNode*> list;
  CFileNode* folder = collector.Collect(&list);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(PathOf(f), "/D/C/f");  // relative to the folder, which has no parent
  EXPECT_EQ(list, (std::vector<CFileNode*>{folder, d, c, f, g}));
  for (CFileNode* n : {d, c, f, g, folder}) CFileNode::DeleteNode(n);
  NodeMultiIndex none;
  CLostFileCollector empty;
  empty.Set(kFsFAT32, &none, &none);
  EXPECT_EQ(empty.Collect(nullptr), nullptr);
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// Without a test restorer the pair goes to the NTFS reader of index files; a device that cannot
// deliver the index file leaves both names as they were.
TEST(DeletedFileTree, RecyclePairWithUnreadableIndexKeepsNames) {
  {
    CDeletedFileTree tree;
    StubDevice device;
    tree.SetRoot(kFsNTFS, MakeRoot(kFsNTFS), &device, nullptr);
    tree.Add(MakeNode(NodeSpec{30, kRootId, "$Recycle.Bin", true, true, 0, 0}), nullptr);
    CFileNode* index = MakeNode(NodeSpec{31, 30, "$IABC123.txt", false, true, 544, 0});
    CFileNode* data = MakeNode(NodeSpec{32, 30, "$RABC123.txt", false, true, 544, 0});
    Props(index)->hasRuns = true;
    Props(index)->runs = {CDataRun{100, 1}};
    tree.Add(index, nullptr);
    tree.Add(data, nullptr);
    EXPECT_TRUE(tree.RecycleWaiting().empty());  // paired
    EXPECT_EQ(NameOf(data), "$RABC123.txt");
    EXPECT_EQ(NameOf(index), "$IABC123.txt");
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// Orphans come out of their index in the order they were parked, however many wait under one
// id: the adoption list is the parent then its files in arrival order, and the child list (new
// children go first) the reverse.
TEST(FileSystemTree, CrowdedOrphansAdoptedInArrivalOrder) {
  CFileSystemTree tree;
  tree.Init(kFsFAT32, MakeRoot());
  std::vector<CFileNode*> files;
  for (int i = 0; i < 23; ++i) {
    files.push_back(MakeFile(100 + i, 40, "f" + std::to_string(i)));
    EXPECT_EQ(tree.AddNode(files.back(), nullptr), 0u);
  }
  CFileNode* dir = MakeDir(40, kRootId, "D");
  std::vector<CFileNode*> list;
  EXPECT_EQ(tree.AddNode(dir, &list), 1u);
  std::vector<CFileNode*> want{dir};
  want.insert(want.end(), files.begin(), files.end());
  EXPECT_EQ(list, want);
  EXPECT_EQ(ChildrenOf(dir), std::vector<CFileNode*>(files.rbegin(), files.rend()));
}

// A directory adopted under its own id (a damaged record that names itself as parent) joins the
// directories of that id at once: the next orphan of the same batch is placed by creation time
// among both.
TEST(FileSystemTree, SelfParentedDirectoryJoinsTheChoiceWithinOneAdoption) {
  CFileSystemTree tree;
  tree.Init(kFsFAT32, MakeRoot());
  CFileNode* d = MakeNode(NodeSpec{7, 3, "D", true, false, 0, 200});
  CFileNode* s1 = MakeNode(NodeSpec{7, 7, "S1", true, false, 0, 100});
  CFileNode* s2 = MakeNode(NodeSpec{8, 7, "S2", true, false, 0, 150});
  CFileNode* a = MakeNode(NodeSpec{3, kRootId, "A", true, false, 0, 50});
  for (CFileNode* n : {d, s1, s2}) EXPECT_EQ(tree.AddNode(n, nullptr), 0u);
  std::vector<CFileNode*> list;
  EXPECT_EQ(tree.AddNode(a, &list), 1u);
  EXPECT_EQ(list, (std::vector<CFileNode*>{a, d, s1, s2}));
  EXPECT_EQ(s1->GetParent(), d);
  EXPECT_EQ(s2->GetParent(), s1);  // created after S1 (100), before D (200)
}

// The same entries in parent-first, children-first and shuffled orders give the same tree:
// paths, sizes, deleted states and the lost-files folder, with folders holding dozens of
// entries and chains cut by missing directories.
TEST(FileSystemTree, ArrivalOrderDoesNotChangeTheTree) {
  GenOptions o;
  o.count = 4000;
  o.directoryShare = 0.04;  // crowded folders
  o.removedDirectoryShare = 0.1;
  const GenTree gen = GenerateTree(21, o);
  std::map<std::string, Seen> first;
  bool haveFirst = false;
  for (const auto& order : StreamOrders(gen.Stream(), 5, 4)) {
    CFileSystemTree tree;
    ASSERT_EQ(tree.Init(kFsFAT32, MakeRoot()), 1u);
    size_t listed = 0;
    for (int i : order) {
      std::vector<CFileNode*> list;
      tree.AddNode(gen.MakeNodeFor(i), &list);
      listed += list.size();
    }
    tree.BuildLostFiles();
    const auto snap = Snapshot(tree.GetRoot());
    EXPECT_EQ(tree.GetNodeCount(), order.size() + 1);
    size_t attached = 0;
    for (int i : order) attached += gen.HasRemovedAncestor(i) ? 0 : 1;
    EXPECT_EQ(listed, attached);
    if (!haveFirst) {
      first = snap;
      haveFirst = true;
      EXPECT_EQ(first.count("/LostFiles"), 1u);
      continue;
    }
    EXPECT_EQ(FirstDifference(first, snap), "");
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}
