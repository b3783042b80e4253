// Generated entry streams with ids, parent ids, sizes and runs flipped to the values damaged disks
// produce, fed through the builder in both scan modes with roots, candidates and partition trees
// arriving at odd moments. Every call must return, and every node must be freed exactly once
// (the sanitizer build checks the second half; the live-properties count checks the first).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "model/scan/DirectoryTreeBuilder.h"
#include "model/scan/FileSystemTree.h"
#include "model/scan/SearchInterfaces.h"
#include "tests/model/BuilderTestSupport.h"
#include "tests/model/FoundTreeGenerator.h"

using namespace nvk::test;

namespace {

// Picks one of four kinds with equal chance: a boundary or reserved-looking value from the pool,
// the id passed in, any 64-bit value, or a small number from 0 to 63 that is likely to meet
// another node's id.
int64_t HostileId(std::mt19937_64& rng, int64_t own) {
  static const int64_t pool[] = {-1, 0, 2, 5, 7, INT64_MIN, INT64_MAX, 16, 17};
  switch (rng() % 4) {
    case 0: return pool[rng() % (sizeof(pool) / sizeof(pool[0]))];
    case 1: return own;
    case 2: return static_cast<int64_t>(rng());
    default: return static_cast<int64_t>(rng() % 64);
  }
}

// Each kind of damage is drawn separately, so one node may carry several or none. The id setters
// pass the node's other id as the own value, which can make a node its own parent.
void Damage(std::mt19937_64& rng, CFileNode* n) {
  FakeProperties* p = Props(n);
  if (rng() % 8 == 0) n->SetId(HostileId(rng, n->GetParentId()));
  if (rng() % 8 == 0) n->SetParentId(HostileId(rng, n->GetId()));
  // Half of the changed sizes have the top bit set and turn negative if read as signed.
  if (rng() % 10 == 0) p->size = rng() % 2 == 0 ? rng() : (uint64_t{1} << 63) | rng();
  if (rng() % 6 == 0) {
    p->hasRuns = true;
    // A count of 0 is wanted too: the node then claims to have runs while none are added.
    const int count = static_cast<int>(rng() % 4);
    for (int i = 0; i < count; ++i) {
      // Start and length are picked independently, so a run can start at INT64_MAX and also be
      // INT64_MAX long, where adding the two would overflow.
      const int64_t starts[] = {-1, 0, INT64_MAX, INT64_MIN, static_cast<int64_t>(rng() % 100000)};
      const int64_t lengths[] = {0, 1, INT64_MAX, -5, static_cast<int64_t>(rng() % 1000)};
      p->runs.push_back(CDataRun{starts[rng() % 5], lengths[rng() % 5]});
    }
  }
  if (rng() % 20 == 0) p->hasName = false;
  // Flips the bit both ways: a file becomes a directory and a directory becomes a file.
  if (rng() % 12 == 0) p->attributes ^= kAttrDirectory;
  n->SetUserValue(static_cast<int64_t>(rng() % 4 == 0 ? rng() : rng() % 3000000));
}

CFileSystemNode* RandomRoot(std::mt19937_64& rng, uint32_t type) {
  CFileSystemNode* root = MakeScanRoot(type, HostileId(rng, 5), "root");
  root->SetFileSystemInfo(static_cast<int64_t>(rng() % 100000), static_cast<uint32_t>(1u << (rng() % 8)));
  return root;
}

// A small finished tree of a partition, as a searcher hands it over.
CFileSystemNode* RandomPartitionTree(std::mt19937_64& rng, uint32_t type) {
  CFileSystemNode* root = RandomRoot(rng, type);
  std::vector<CFileNode*> dirs{root};
  const int count = static_cast<int>(rng() % 30);
  for (int i = 0; i < count; ++i) {
    CFileNode* parent = dirs[rng() % dirs.size()];
    const bool dir = rng() % 3 == 0;
    CFileNode* n = dir ? MakeDir(static_cast<int64_t>(rng() % 50), parent->GetId(), "pd")
                       : MakeFile(static_cast<int64_t>(rng() % 50), parent->GetId(), rng() % 2 ? "a.txt" : "b.dat");
    parent->AddChild(n);
    if (dir) dirs.push_back(n);
  }
  return root;
}

const uint32_t kTypes[] = {kFsFAT12, kFsFAT16, kFsFAT32, kFsNTFS, kFsEXT2, kFsEXT3, kFsRAW, kFsEXFAT, kFsNone};

}  // namespace

TEST(TreeBuilderFuzz, DamagedStreamsBothModes) {
  // The seed fixes every random choice of a round, so a failing seed named in a message can be run
  // again alone.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 rng(seed);
    GenOptions o;
    o.count = 1500;
    o.removedDirectoryShare = 0.05;
    const GenTree gen = GenerateTree(seed, o);
    std::vector<int> order = gen.Stream();
    std::shuffle(order.begin(), order.end(), rng);
    const bool complete = seed % 3 != 0;
    // The builder and the candidates are given plain pointers to these objects, so both lists sit
    // outside the inner block and outlive the builder.
    std::vector<std::unique_ptr<CSearchedPartitionInfo>> candidates;
    std::vector<std::unique_ptr<FakeExt2Searcher>> searchers;
    {
      RecordingTree tree;
      PassFilter filter;
      StubDevice device(rng() % 2 == 0 ? 4000000 : UINT64_MAX / 2, 512);
      auto* b = static_cast<CDirectoryTreeBuilder*>(CreateDirectoryTreeBuilder());
      ASSERT_EQ(b->Init("fuzz", &tree, &filter, complete ? 1 : 0, &device, rng() % 2), 1u);
      // The limits, 1000 to 1999 and 50 to 549, are set low so that a stream generated with a
      // count of 1500 can reach them.
      b->SetLimitsForTest(1000 + rng() % 1000, 50 + rng() % 500);
      size_t step = 0;
      std::vector<uint32_t> rootTypes;
      for (int i : order) {
        // The step is 0 for the first entry, so a root is offered before any entry and then again
        // after every 300.
        if (step++ % 300 == 0) {
          CFileSystemNode* root = RandomRoot(rng, kTypes[rng() % 9]);
          // The type is read before the root is handed over, because a refused root is deleted on
          // the next line.
          rootTypes.push_back(root->GetFileSystemType());
          // The rule for the builder's calls here: a result of 0 means the node was refused and
          // still belongs to the caller, who frees it; otherwise the builder owns it. Breaking it
          // either way shows up as a leak or a double free.
          if (b->AddRootNode(root) == 0) CFileNode::DeleteNode(root);
        }
        CFileNode* n = gen.MakeNodeFor(i);
        Damage(rng, n);
        uint32_t error = 0;
        if (b->AddFoundEntry(n, static_cast<uint32_t>(rng() % 6), &error) == 0) {
          EXPECT_EQ(error, kErrorNoFoundTree);
          CFileNode::DeleteNode(n);
        }
      }
      const int candidateCount = static_cast<int>(rng() % 12);
      for (int c = 0; c < candidateCount; ++c) {
        auto p = std::make_unique<CSearchedPartitionInfo>(512);
        // Mostly of the kinds whose roots were reported, so that partitions meet found trees.
        p->dwFileSystemType = !rootTypes.empty() && rng() % 4 != 0 ? rootTypes[rng() % rootTypes.size()] : kTypes[rng() % 9];
        if (p->dwFileSystemType == kFsFAT32 && rng() % 2 == 0) p->dwFileSystemType = static_cast<uint32_t>(rng() % 2);
        // A third of the starts and a quarter of the sizes are drawn from all 64 bits, so start +
        // size can wrap.
        p->u64AreaStart = rng() % 3 == 0 ? rng() : rng() % 4000000;
        p->u64StartSector = p->u64AreaStart;
        p->u64TotalSectors = rng() % 4 == 0 ? rng() : rng() % 200000;
        // The range is 0 to 64 with both ends included, so a candidate can have zero sectors per
        // cluster, which no division may rely on.
        p->dwSectorsPerCluster = static_cast<uint32_t>(rng() % 65);
        p->u64Points = rng() % 4 == 0 ? rng() : rng() % 100;
        p->u64Confirmations = rng() % 4 == 0 ? rng() : rng() % 10;
        p->u64RawMatches = rng() % 10;
        if (p->dwFileSystemType == kFsEXT2 || p->dwFileSystemType == kFsEXT3) {
          auto s = std::make_unique<FakeExt2Searcher>();
          s->partition = rng() % 2 ? p.get() : nullptr;
          s->claims = rng() % 2 == 0;
          p->SetSearchController(s.get());
          // The move passes on ownership only; the searcher stays at the address the candidate was
          // given.
          searchers.push_back(std::move(s));
        }
        b->AddCandidate(p.get());
        candidates.push_back(std::move(p));
      }
      b->FinishSearch();
      if (rng() % 4 == 0) {
        CFileSystemNode* late = RandomRoot(rng, kFsNTFS);
        // A root that arrives after the search has finished must still be taken over, so there is
        // no branch here that frees it.
        EXPECT_EQ(b->AddRootNode(late), 1u);
      }
      std::vector<CSearchedPartitionInfo*> accepted;
      b->GetSelectedPartitions(&accepted);
      for (CSearchedPartitionInfo* p : accepted) {
        if (rng() % 2 == 0) {
          // A third of the trees are exFAT whatever the partition says, so the builder also meets
          // trees of the wrong kind.
          CFileSystemNode* root = RandomPartitionTree(rng, rng() % 3 == 0 ? kFsEXFAT : p->dwFileSystemType);
          if (b->SetPartitionTree(root, p) == 0) {
            // The nodes are freed one by one, so the whole refused tree is gathered first; freeing
            // during the walk would read child and sibling links from freed nodes.
            std::vector<CFileNode*> all{root};
            for (size_t h = 0; h < all.size(); ++h) {
              for (CFileNode* c = all[h]->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) all.push_back(c);
            }
            for (CFileNode* n : all) CFileNode::DeleteNode(n);
          }
        }
        for (int k = 0; k < 20; ++k) {
          CFileNode* n = gen.MakeNodeFor(1 + static_cast<int>(rng() % (gen.entries.size() - 1)));
          Damage(rng, n);
          if (b->AddEntry(n, p) == 0) CFileNode::DeleteNode(n);
        }
        b->AddLostFiles(p);
        // Half of the partitions get the call a second time, when the lost files may already have
        // been placed.
        if (rng() % 2 == 0) b->AddLostFiles(p);
        CFileSystemNode* rawRoot = MakeScanRoot(kFsRAW, 1000, "Raw Files");
        // One raw root in five carries FAT properties, the wrong kind for a raw node.
        Props(rawRoot)->kind = rng() % 5 == 0 ? kPropertiesFAT : kPropertiesRAW;
        if (b->AddRawNode(rawRoot, p) == 0) CFileNode::DeleteNode(rawRoot);
        for (int k = 0; k < 10; ++k) {
          // About half of the files name 1000, the id of the raw root above, as their parent; the
          // others name 33. That root may have been refused.
          CFileNode* n = MakeFile(2000 + k, rng() % 2 ? 1000 : 33, "FILE.JPG");
          Props(n)->kind = kPropertiesRAW;
          if (b->AddRawNode(n, p) == 0) CFileNode::DeleteNode(n);
        }
        for (int k = 0; k < 10; ++k) {
          CFileNode* n = gen.MakeNodeFor(1 + static_cast<int>(rng() % (gen.entries.size() - 1)));
          Damage(rng, n);
          // The result does not matter, only that the call copes with a damaged node. The node is
          // never given to the builder, so it is freed here.
          CDirectoryTreeBuilder::PartitionMatchesNode(p, n);
          CFileNode::DeleteNode(n);
        }
      }
      // With no accepted partition, raw files are offered with a null partition instead.
      if (accepted.empty()) {
        CFileSystemNode* rawRoot = MakeScanRoot(kFsRAW, 1000, "Raw Files");
        Props(rawRoot)->kind = kPropertiesRAW;
        if (b->AddRawNode(rawRoot, nullptr) == 0) CFileNode::DeleteNode(rawRoot);
        CFileNode* n = MakeFile(2000, 1000, "FILE.JPG");
        if (b->AddRawNode(n, nullptr) == 0) CFileNode::DeleteNode(n);
      }
      b->FinishBuild();
      EXPECT_EQ(tree.freedWhileShown, 0) << "seed " << seed;
      // The shown tree lets go of its nodes before the builder is destroyed. The count of nodes
      // freed while shown is checked first, while the tree is still filled.
      tree.ClearShown();
      b->Destroy();
    }
    // The inner block has ended, so the builder and the tree are gone; a count above 0 means a
    // node was leaked, whether accepted or refused.
    EXPECT_EQ(FakeProperties::Alive(), 0) << "seed " << seed;
  }
}
