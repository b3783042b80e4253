/*
 * Drives the directory tree builder through the scan: roots and found entries build scan-time
 * trees, candidates describe partitions, and FinishSearch turns the accepted ones into partition
 * trees. Entries, whole trees and carved nodes can then be added before FinishBuild shows the
 * result. A return of 1 means the builder has taken the node, even if it drops it, while 0 leaves
 * it with the caller. Many tests count live FakeProperties after the builder is gone, so a leaked
 * node fails them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "model/scan/DeletedFileTree.h"
#include "model/scan/DirectoryTreeBuilder.h"
#include "model/scan/FileSystemTree.h"
#include "model/scan/SearchInterfaces.h"
#include "platform/Log.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/BuilderTestSupport.h"
#include "tests/model/TreeTestSupport.h"

using namespace nvk::test;

namespace {

// With 512-byte sectors this makes a device of 1,024,000,000 bytes, the bound that the file size
// tests work against.
constexpr uint64_t kDeviceSectors = 2000000;

// Releases the builder through its own Destroy, where a plain unique_ptr would call delete.
struct BuilderDeleter {
  void operator()(CDirectoryTreeBuilder* b) const { b->Destroy(); }
};
using BuilderPtr = std::unique_ptr<CDirectoryTreeBuilder, BuilderDeleter>;

// A builder initialised for a scan, with its fakes.
struct Scan {
  // The complete flag chooses between the complete scan and the deleted-file scan; multi is set by
  // the tests that expect two partitions to be accepted together. Init gets pointers to the fakes,
  // which already exist when the constructor body runs.
  explicit Scan(bool complete, bool multi = false, uint64_t sectors = kDeviceSectors) : device(sectors) {
    builder.reset(static_cast<CDirectoryTreeBuilder*>(CreateDirectoryTreeBuilder()));
    EXPECT_EQ(builder->Init("disk 0", &tree, &filter, complete ? 1 : 0, &device, multi ? 1 : 0), 1u);
  }
  ~Scan() {
    // The scan driver clears the browser before it releases the results.
    tree.ClearShown();
    // Reset by hand so that the builder goes while the tree, filter and device it was given are
    // still alive.
    builder.reset();
  }
  RecordingTree tree;
  PassFilter filter;
  StubDevice device;
  BuilderPtr builder;
};

// Makes a candidate whose area starts at its first sector, with 512-byte sectors. Tests keep the
// returned object outside the Scan's block, because the builder's trees point back to it.
std::unique_ptr<CSearchedPartitionInfo> Candidate(uint32_t type, uint64_t start, uint64_t sectors, uint32_t spc,
                                                  uint64_t points = 10) {
  auto p = std::make_unique<CSearchedPartitionInfo>(512);
  p->dwFileSystemType = type;
  p->u64StartSector = start;
  p->u64AreaStart = start;
  p->u64TotalSectors = sectors;
  p->dwSectorsPerCluster = spc;
  p->u64Points = points;
  return p;
}

}  // namespace

// Leaves out one argument per row. Init must answer 0 without touching the browser, and the
// refused builder must still be able to turn down an entry and be destroyed.
TEST(DirectoryTreeBuilder, InitNeedsEveryArgument) {
  RecordingTree tree;
  PassFilter filter;
  StubDevice device;
  const struct {
    const char* name;
    IDirectoryTree* tree;
    IRecoveryFilter* filter;
    IStorageDevice* device;
  } cases[] = {{nullptr, &tree, &filter, &device}, {"n", nullptr, &filter, &device}, {"n", &tree, nullptr, &device},
               {"n", &tree, &filter, nullptr}};
  for (const auto& c : cases) {
    BuilderPtr b(static_cast<CDirectoryTreeBuilder*>(CreateDirectoryTreeBuilder()));
    EXPECT_EQ(b->Init(c.name, c.tree, c.filter, 1, c.device, 0), 0u);
    uint32_t error = 0;
    CFileNode* n = MakeFile(1, 2, "a");
    EXPECT_EQ(b->AddFoundEntry(n, 0, &error), 0u);  // unusable: the node stays the caller's
    CFileNode::DeleteNode(n);
  }
  EXPECT_TRUE(tree.events.empty());
  Scan scan(true);
  EXPECT_EQ(scan.tree.events, (std::vector<std::string>{"SetRootName disk 0"}));
  EXPECT_EQ(scan.builder->GetFilter(), &scan.filter);
}

// An entry's kind selects the tree by file system family, so an ext2 entry lands in the EXT3 tree.
// A kind without a root of its family, or an unknown kind such as 7, gives 0 and
// kErrorNoFoundTree, and the node stays unattached.
TEST(DirectoryTreeBuilder, EntryKindsFindTheirTrees) {
  Scan scan(true);
  auto& b = *scan.builder;
  // Starts at 1 so that the later check for 0 proves that a successful call writes the code.
  uint32_t error = 1;
  CFileNode* early = MakeFile(10, 2, "early.dat");
  EXPECT_EQ(b.AddFoundEntry(early, kEntryExt2, &error), 0u);
  EXPECT_EQ(error, kErrorNoFoundTree);
  EXPECT_EQ(early->GetParent(), nullptr);
  CFileNode::DeleteNode(early);  // still the caller's
  CFileSystemNode* ext = MakeScanRoot(kFsEXT3, 2, "EXT3");
  CFileSystemNode* fat = MakeScanRoot(kFsFAT32, 0, "FAT32");
  ASSERT_EQ(b.AddRootNode(ext), 1u);
  ASSERT_EQ(b.AddRootNode(fat), 1u);
  const struct {
    uint32_t kind;
    int64_t parent;
    CFileNode* root;
    BOOL result;
  } cases[] = {{kEntryExt2, 2, ext, 1}, {kEntryFAT, 0, fat, 1}, {kEntryNTFS, 5, nullptr, 0},
               {kEntryExFat, 5, nullptr, 0}, {kEntryRAW, 5, nullptr, 0}, {7, 5, nullptr, 0}};
  for (const auto& c : cases) {
    CFileNode* n = MakeFile(100 + c.kind, c.parent, "x" + std::to_string(c.kind));
    EXPECT_EQ(b.AddFoundEntry(n, c.kind, &error), c.result) << c.kind;
    EXPECT_EQ(error, c.result ? 0u : kErrorNoFoundTree) << c.kind;
    EXPECT_EQ(n->GetParent(), c.root) << c.kind;
    // A refused node must be freed here. An accepted one belongs to its tree, and freeing it would
    // free it twice.
    if (c.result == 0) CFileNode::DeleteNode(n);
  }
  EXPECT_EQ(b.AddRootNode(nullptr), 0u);
  // Each tree was shown once, on its first entry, and the entries went to the browser.
  EXPECT_EQ(scan.tree.shown.size(), 2u);
  // Six entries were offered, but only the ext2 and FAT ones had a tree to go to.
  EXPECT_EQ(scan.tree.nodesShown, 2u);
}

// With a limit of 5, entries 0 to 4 go into the tree and 5 to 7 are dropped. The calls still
// return 1 for the dropped ones, so the caller must not free them.
TEST(DirectoryTreeBuilder, EntryLimitDropsAndCounts) {
  Scan scan(true);
  auto& b = *scan.builder;
  b.SetLimitsForTest(5, CDirectoryTreeBuilder::kDefaultClaimLimit);
  b.AddRootNode(MakeScanRoot(kFsNTFS, 5, "NTFS"));
  uint32_t error = 0;
  std::vector<CFileNode*> nodes;
  for (int i = 0; i < 8; ++i) {
    nodes.push_back(i % 2 == 0 ? MakeFile(100 + i, 5, "f" + std::to_string(i)) : MakeDir(100 + i, 5, "d" + std::to_string(i)));
    EXPECT_EQ(b.AddFoundEntry(nodes.back(), kEntryNTFS, &error), 1u);
  }
  // Even indexes are files, so f0, f2, f4 and f6 make 4, although f6 came after the limit.
  EXPECT_EQ(b.GetFileCount(), 4u);  // the dropped ones are counted too
  EXPECT_EQ(b.GetCapReport().droppedEntries, 3u);
  EXPECT_EQ(GetTreeBuilderCapReport(&b).droppedEntries, 3u);
  EXPECT_EQ(b.GetTrees().front()->GetNodeCount(), 6u);  // root and five entries
  // The browser's count covers folders and dropped entries as well, hence all 8.
  EXPECT_EQ(scan.tree.filesFound, 8);
}

// A file must be smaller than the device: 1,023,999,999 bytes is kept and 1,024,000,000 is
// refused. The sizes from 2^63 up catch a comparison done in signed numbers, where they would turn
// negative and pass. Both scan kinds follow the same rule.
TEST(DirectoryTreeBuilder, SizeAgainstDevice) {
  const uint64_t deviceBytes = kDeviceSectors * 512;
  const struct {
    uint64_t size;
    bool kept;
  } cases[] = {{deviceBytes, false}, {deviceBytes - 1, true}, {0, true}, {uint64_t{1} << 63, false}, {UINT64_MAX, false}};
  for (bool complete : {true, false}) {
    Scan scan(complete);
    auto& b = *scan.builder;
    b.AddRootNode(MakeScanRoot(kFsFAT32, 0, "FAT32"));
    for (const auto& c : cases) {
      // Counted before the node exists, so a kept node gives one more and a refused one brings the
      // count back. The return value cannot tell them apart, as it is 1 either way.
      const int before = FakeProperties::Alive();
      CFileNode* n = MakeNode(NodeSpec{1, 0, "f", false, true, c.size, 0});
      uint32_t error = 0;
      EXPECT_EQ(b.AddFoundEntry(n, kEntryFAT, &error), 1u);
      EXPECT_EQ(FakeProperties::Alive(), c.kept ? before + 1 : before) << c.size << " complete " << complete;
    }
    CFileNode* bare = CFileNode::Create();
    uint32_t error = 0;
    EXPECT_EQ(b.AddFoundEntry(bare, kEntryFAT, &error), 1u);  // no properties: refused and freed
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// Without a candidate, FinishSearch discards the scan-time trees. They must leave the browser
// before their nodes are freed, which freedWhileShown checks.
TEST(DirectoryTreeBuilder, NoAcceptedPartition) {
  {
    Scan scan(true);
    auto& b = *scan.builder;
    b.AddRootNode(MakeScanRoot(kFsFAT32, 0, "FAT32"));
    b.AddRootNode(MakeScanRoot(kFsNTFS, 5, "NTFS"));
    uint32_t error = 0;
    b.AddFoundEntry(MakeFile(10, 0, "a"), kEntryFAT, &error);
    b.AddFoundEntry(MakeFile(11, 5, "b"), kEntryNTFS, &error);
    b.FinishSearch();
    EXPECT_EQ(scan.tree.freedWhileShown, 0);
    EXPECT_TRUE(scan.tree.shown.empty());
    EXPECT_TRUE(b.GetTrees().empty());
    const int before = FakeProperties::Alive();
    // Zero live properties shows that the nodes of both discarded trees are already gone, before
    // the builder is destroyed.
    EXPECT_EQ(before, 0);
    // The carved files then make a tree of their own, rooted at "Raw Files".
    CFileSystemNode* rawRoot = MakeScanRoot(kFsRAW, 1000, "Raw Files");
    Props(rawRoot)->kind = kPropertiesRAW;
    EXPECT_EQ(b.AddRawNode(rawRoot, nullptr), 1u);
    // The parent id 1000 is the id of the raw root, which is how the folder finds its place.
    CFileNode* folder = MakeDir(33, 1000, "JPEG");
    Props(folder)->kind = kPropertiesRAW;
    EXPECT_EQ(b.AddRawNode(folder, nullptr), 1u);
    ASSERT_EQ(b.GetTrees().size(), 1u);
    EXPECT_EQ(b.GetTrees().front()->GetRoot(), rawRoot);
    // A late root is still accepted with 1, so the builder has to dispose of it; the count after
    // this block would show a leak.
    EXPECT_EQ(b.AddRootNode(MakeScanRoot(kFsFAT32, 0, "late")), 1u);  // after FinishSearch: no tree
    EXPECT_EQ(b.GetTrees().size(), 1u);
    b.FinishBuild();
    EXPECT_EQ(scan.tree.events.back(), "AddRoot Raw Files 1");
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// One scan-time FAT tree is replaced by a separate tree for each of two accepted FAT16 partitions.
// The areas, sectors 100 to 1100 and 5000 to 6000, do not overlap. The new roots take type, start
// and cluster size from their partition and not from the FAT32 scan root.
TEST(DirectoryTreeBuilder, TwoFat16PartitionsAgainstOneFatTree) {
  auto p1 = Candidate(kFsFAT16, 100, 1000, 4);
  auto p2 = Candidate(kFsFAT16, 5000, 1000, 8);
  {
    Scan scan(true, true);
    auto& b = *scan.builder;
    CFileSystemNode* scanRoot = MakeScanRoot(kFsFAT32, 0, "FAT32");
    b.AddRootNode(scanRoot);
    uint32_t error = 0;
    b.AddFoundEntry(MakeFile(10, 0, "a"), kEntryFAT, &error);
    b.AddCandidate(p1.get());
    b.AddCandidate(p2.get());
    b.FinishSearch();
    std::vector<CSearchedPartitionInfo*> accepted;
    b.GetSelectedPartitions(&accepted);
    EXPECT_EQ(accepted.size(), 2u);
    ASSERT_EQ(b.GetTrees().size(), 2u);
    EXPECT_EQ(scan.tree.freedWhileShown, 0);
    // The old root has to be withdrawn from the browser by a call of its own, because its tree is
    // freed during FinishSearch.
    EXPECT_NE(std::find(scan.tree.events.begin(), scan.tree.events.end(), "RemoveRoot FAT32"), scan.tree.events.end());
    // Trees come in the order in which the candidates were added. For the first one the volume end
    // is (100 + 1000) * 512 = 563,200 bytes, and for the second (5000 + 1000) * 512 = 3,072,000.
    const CSearchedPartitionInfo* parts[] = {p1.get(), p2.get()};
    for (int i = 0; i < 2; ++i) {
      CFileSystemTree* t = b.GetTrees()[i];
      CFileSystemNode* root = t->GetRoot();
      EXPECT_EQ(t->GetPartition(), parts[i]);
      EXPECT_EQ(b.GetPartitionRoot(const_cast<CSearchedPartitionInfo*>(parts[i])), root);
      EXPECT_EQ(NameOf(root), "FAT16");
      EXPECT_EQ(root->GetFileSystemType(), kFsFAT16);
      int64_t start = 0;
      uint32_t spc = 0;
      root->GetFileSystemInfo(&start, &spc);
      EXPECT_EQ(start, static_cast<int64_t>(parts[i]->u64StartSector));
      EXPECT_EQ(spc, parts[i]->dwSectorsPerCluster);
      // The recovery writer reads nothing of the partition's files past its end.
      EXPECT_EQ(root->GetVolumeEndByte(), (parts[i]->u64AreaStart + parts[i]->u64TotalSectors) * 512);
      EXPECT_EQ(t->GetNodeCount(), 1u);  // the scan-time nodes are not carried over
    }
    // The searcher then fills each tree; a filtered or unknown partition behaves as specified.
    CFileNode* entry = MakeFile(20, b.GetTrees()[0]->GetRoot()->GetId(), "found.dat");
    EXPECT_EQ(b.AddEntry(entry, p1.get()), 1u);
    // This partition was never offered to the builder, so adding to it gives 0, the node remains
    // the caller's to free, and it has no root.
    auto stranger = Candidate(kFsFAT16, 9000, 10, 4);
    CFileNode* orphan = MakeFile(21, 0, "x");
    EXPECT_EQ(b.AddEntry(orphan, stranger.get()), 0u);
    CFileNode::DeleteNode(orphan);
    EXPECT_EQ(b.GetPartitionRoot(stranger.get()), nullptr);
    b.AddLostFiles(p1.get());
    b.FinishBuild();
    EXPECT_EQ(scan.tree.shown.size(), 2u);
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// Unlike the FAT16 case, the root of an accepted ext3 partition is cloned from the scan-time root.
// The two sources differ on purpose: the scan root says start 777 and 2 sectors per cluster, the
// candidate says 64 and 8, and the clone must carry the first pair.
TEST(DirectoryTreeBuilder, AcceptedExt3KeepsItsOwnRoot) {
  auto p = Candidate(kFsEXT3, 64, 100000, 8);
  FakeExt2Searcher searcher;
  searcher.partition = p.get();
  // The partition and its searcher point at each other, so both are declared outside the block and
  // outlive the builder.
  p->SetSearchController(&searcher);
  {
    Scan scan(true);
    auto& b = *scan.builder;
    b.AddRootNode(MakeScanRoot(kFsEXT3, 2, "my-ext3", 777, 2));
    b.AddCandidate(p.get());
    b.FinishSearch();
    ASSERT_EQ(b.GetTrees().size(), 1u);
    CFileSystemNode* root = b.GetTrees()[0]->GetRoot();
    EXPECT_EQ(root->GetFileSystemType(), kFsEXT3);
    int64_t start = 0;
    uint32_t spc = 0;
    root->GetFileSystemInfo(&start, &spc);
    EXPECT_EQ(start, 777);
    EXPECT_EQ(spc, 2u);
    EXPECT_EQ(root->GetId(), 2);
    // Entries of the partition then hang under the clone by its id.
    CFileNode* f = MakeFile(12, 2, "passwd");
    EXPECT_EQ(b.AddEntry(f, p.get()), 1u);
    EXPECT_EQ(f->GetParent(), root);
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// The trees built after the scan keep out what the scan-time trees keep out: a file no smaller
// than the device, whether offered one by one or in a whole tree the searcher hands over.
TEST(DirectoryTreeBuilder, TreesBuiltAfterTheScanRefuseFilesLargerThanTheDevice) {
  const uint64_t deviceBytes = kDeviceSectors * 512;
  auto p = Candidate(kFsEXT3, 64, 100000, 8);
  FakeExt2Searcher searcher;
  searcher.partition = p.get();
  p->SetSearchController(&searcher);
  {
    Scan scan(true);
    auto& b = *scan.builder;
    b.AddRootNode(MakeScanRoot(kFsEXT3, 2, "my-ext3", 777, 2));
    b.AddCandidate(p.get());
    b.FinishSearch();
    ASSERT_EQ(b.GetTrees().size(), 1u);
    CFileSystemNode* root = b.GetTrees()[0]->GetRoot();
    CFileNode* fits = MakeNode(NodeSpec{12, 2, "fits", false, true, deviceBytes - 1, 0});
    CFileNode* huge = MakeNode(NodeSpec{13, 2, "huge", false, true, deviceBytes, 0});
    // Taken when both nodes already exist, so freeing the huge one shows up as one less.
    const int before = FakeProperties::Alive();
    EXPECT_EQ(b.AddEntry(fits, p.get()), 1u);
    // The result is 1 although the node is dropped, so the pointer must not be used after this
    // call.
    EXPECT_EQ(b.AddEntry(huge, p.get()), 1u);
    EXPECT_EQ(fits->GetParent(), root);
    EXPECT_EQ(FakeProperties::Alive(), before - 1);  // the huge one is freed

    // A whole tree: the folder stays, the impossible file under it goes.
    CFileSystemNode* whole = MakeScanRoot(kFsEXT3, 2, "my-ext3", 777, 2);
    CFileNode* folder = MakeDir(20, 2, "docs");
    whole->AddChild(folder);
    CFileNode* ok = MakeNode(NodeSpec{21, 20, "ok", false, true, 4096, 0});
    CFileNode* bad = MakeNode(NodeSpec{22, 20, "bad", false, true, UINT64_MAX, 0});
    folder->AddChild(ok);
    folder->AddChild(bad);
    // The builder takes over the given tree itself and prunes it in place, below the top level
    // too. That is why folder can still be walked afterwards, while bad no longer exists.
    ASSERT_EQ(b.SetPartitionTree(whole, p.get()), 1u);
    std::vector<std::string> names;
    for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
      names.push_back(c->GetProperties()->GetName());
    EXPECT_EQ(names, std::vector<std::string>{"ok"});
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// A sparse file larger than its device (a disk image with holes) is whole when its run list
// reaches its size and what it maps fits the device: every road a found file takes keeps it. A
// size no run list reaches, a mapped run past the device, or no sparse mark stays refused.
TEST(DirectoryTreeBuilder, ASparseFileWhoseMapReachesItsSizeMayBeLargerThanTheDevice) {
  const uint64_t deviceBytes = kDeviceSectors * 512;
  // Comes to 1,027,145,828 bytes, a little more than the device. In 1 KiB blocks, rounded up, the
  // run list has to reach 1,003,073 blocks, while the device holds 1,000,000.
  const uint64_t size = deviceBytes + 3 * 1024 * 1024 + 100;
  const int64_t reach = static_cast<int64_t>((size + 1023) / 1024);  // 1 KiB blocks
  struct Case {
    const char* what;
    uint32_t kind;
    uint16_t attributes;
    std::vector<CDataRun> runs;
    bool hasRuns;
    bool kept;
  };
  // Runs are start and length in blocks. The first row maps 64 + 64 blocks around a hole of reach
  // - 128, which adds up to exactly reach. The third stops 136 blocks short. The run starting at
  // block 1,000,000 lies just past the device's last block, 999,999. In the row that maps as much
  // as the device each run fits alone, but together they map 1,999,998 blocks. A start of 0 marks
  // a hole for ext2 but not for the FAT kind.
  const Case cases[] = {
      {"an ext2 image, holes at 0",
       kPropertiesExt2,
       kAttrSparse,
       {{100, 64}, {0, reach - 128}, {300, 64}},
       true,
       true},
      {"an NTFS-style list, holes at -1",
       kPropertiesNTFS,
       kAttrSparse,
       {{100, 64}, {-1, reach - 64}},
       true,
       true},
      {"a map ending before the size",
       kPropertiesExt2,
       kAttrSparse,
       {{100, 64}, {0, reach - 200}},
       true,
       false},
      {"no sparse mark", kPropertiesExt2, 0, {{100, 64}, {0, reach - 64}}, true, false},
      {"no runs", kPropertiesExt2, kAttrSparse, {}, false, false},
      {"a mapped run past the device",
       kPropertiesExt2,
       kAttrSparse,
       {{static_cast<int64_t>(deviceBytes / 1024), 64}, {0, reach - 64}},
       true,
       false},
      {"mapping as much as the device",
       kPropertiesExt2,
       kAttrSparse,
       {{1, static_cast<int64_t>(deviceBytes / 1024) - 1},
        {1, static_cast<int64_t>(deviceBytes / 1024) - 1},
        {0, reach}},
       true,
       false},
      {"ext2 holes in another kind's list",
       kPropertiesFAT,
       kAttrSparse,
       {{100, 64}, {0, reach - 64}},
       true,
       false},
  };
  // Makes a new node for each road, since the builder takes over what it is given and may free it.
  // The map and attributes are set on the fake properties before the builder sees the node.
  auto make = [&](const Case& c, int64_t id, int64_t parent) {
    CFileNode* n = MakeNode(NodeSpec{id, parent, "disk.img", false, true, size, 0});
    auto* props = static_cast<FakeProperties*>(n->GetProperties());
    props->kind = c.kind;
    props->attributes = c.attributes;
    props->runs = c.runs;
    props->hasRuns = c.hasRuns;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The deleted-file scan's tree: 1 KiB blocks of two 512-byte sectors.
      Scan scan(false);
      ASSERT_EQ(scan.builder->AddRootNode(MakeScanRoot(kFsEXT2, 2, "ext2", 0, 2)), 1u);
      const int before = FakeProperties::Alive();
      uint32_t error = 0;
      EXPECT_EQ(scan.builder->AddFoundEntry(make(c, 12, 2), kEntryExt2, &error), 1u);
      EXPECT_EQ(FakeProperties::Alive(), c.kept ? before + 1 : before);
    }
    // Two sectors per cluster keep the runs in 1 KiB units here as well. The partition has just
    // 51,200,000 bytes, so the kept rows also show that the file's size is not held against the
    // partition.
    auto p = Candidate(kFsEXT3, 64, 100000, 2);
    FakeExt2Searcher searcher;
    searcher.partition = p.get();
    p->SetSearchController(&searcher);
    {
      // The complete scan's partition trees, entry by entry and whole.
      Scan scan(true);
      auto& b = *scan.builder;
      b.AddRootNode(MakeScanRoot(kFsEXT3, 2, "ext3", 64, 2));
      b.AddCandidate(p.get());
      b.FinishSearch();
      ASSERT_EQ(b.GetTrees().size(), 1u);
      CFileNode* entry = make(c, 13, 2);
      EXPECT_EQ(b.AddEntry(entry, p.get()), 1u);
      // The parent is looked at for kept rows only, because a refused entry has been freed by the
      // call above.
      if (c.kept) {
        EXPECT_EQ(entry->GetParent(), b.GetTrees()[0]->GetRoot());
      }
      CFileSystemNode* whole = MakeScanRoot(kFsEXT3, 2, "ext3", 64, 2);
      CFileNode* inside = make(c, 14, 2);
      whole->AddChild(inside);
      ASSERT_EQ(b.SetPartitionTree(whole, p.get()), 1u);
      // The tree stays valid after pruning, so an empty root is the sign of a refused file.
      EXPECT_EQ(whole->GetFirstChild() != nullptr, c.kept);
    }
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// The node-ownership limit: the partition whose claimed nodes reach it gets no tree, and the
// builder says so.
TEST(DirectoryTreeBuilder, ClaimLimitDropsPartitionVisibly) {
  auto fat = Candidate(kFsFAT32, 100, 1000, 8, 100);
  auto ext = Candidate(kFsEXT2, 5000, 1000, 8, 50);
  FakeExt2Searcher searcher;
  searcher.partition = ext.get();
  // Makes the fake searcher claim nodes for its partition, which is what the limit below counts.
  searcher.claims = true;
  ext->SetSearchController(&searcher);
  {
    Scan scan(true, true);
    auto& b = *scan.builder;
    b.SetLimitsForTest(CDirectoryTreeBuilder::kDefaultEntryLimit, 3);
    b.AddRootNode(MakeScanRoot(kFsFAT32, 0, "FAT32"));
    b.AddRootNode(MakeScanRoot(kFsEXT2, 2, "EXT2"));
    uint32_t error = 0;
    // Four ext2 entries against a claim limit of 3, enough for the ext2 partition to reach it. The
    // FAT partition has no entries and keeps its tree.
    for (int i = 0; i < 4; ++i) b.AddFoundEntry(MakeFile(10 + i, 2, "e"), kEntryExt2, &error);
    b.AddCandidate(fat.get());
    b.AddCandidate(ext.get());
    b.FinishSearch();
    ASSERT_EQ(b.GetTrees().size(), 1u);
    EXPECT_EQ(b.GetTrees()[0]->GetPartition(), fat.get());
    EXPECT_EQ(b.GetCapReport().droppedPartitionTypes, (std::vector<uint32_t>{kFsEXT2}));
    EXPECT_EQ(scan.tree.freedWhileShown, 0);
  }
  {
    // Under the limit both get their tree and nothing is reported.
    Scan scan(true, true);
    auto& b = *scan.builder;
    b.AddRootNode(MakeScanRoot(kFsFAT32, 0, "FAT32"));
    b.AddRootNode(MakeScanRoot(kFsEXT2, 2, "EXT2"));
    // The same two candidates were already used by the builder above, so their accepted marks are
    // cleared before they are offered again.
    fat->bAccepted = 0;
    ext->bAccepted = 0;
    b.AddCandidate(fat.get());
    b.AddCandidate(ext.get());
    b.FinishSearch();
    EXPECT_EQ(b.GetTrees().size(), 2u);
    EXPECT_TRUE(b.GetCapReport().droppedPartitionTypes.empty());
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// With an accepted partition, carved nodes join that partition's tree. The raw root is moved under
// the partition root and its parent id rewritten to match; the nodes below it still link through
// ids 1000 and 33.
TEST(DirectoryTreeBuilder, CarvedNodesInAPartition) {
  auto p = Candidate(kFsNTFS, 100, 100000, 8);
  {
    Scan scan(true);
    auto& b = *scan.builder;
    b.AddRootNode(MakeScanRoot(kFsNTFS, 5, "NTFS"));
    b.AddCandidate(p.get());
    b.FinishSearch();
    CFileNode* partRoot = b.GetPartitionRoot(p.get());
    ASSERT_NE(partRoot, nullptr);
    CFileSystemNode* rawRoot = MakeScanRoot(kFsRAW, 1000, "Raw Files");
    Props(rawRoot)->kind = kPropertiesRAW;
    EXPECT_EQ(b.AddRawNode(rawRoot, p.get()), 1u);
    EXPECT_EQ(rawRoot->GetParentId(), partRoot->GetId());
    CFileNode* folder = MakeDir(33, 1000, "JPEG");
    Props(folder)->kind = kPropertiesRAW;
    CFileNode* carved = MakeFile(2001, 33, "FILE000.JPG");
    Props(carved)->kind = kPropertiesRAW;
    EXPECT_EQ(b.AddRawNode(folder, p.get()), 1u);
    EXPECT_EQ(b.AddRawNode(carved, p.get()), 1u);
    // The properties of this file are not of the raw kind. The call returns 1 all the same, so the
    // test must not free it.
    EXPECT_EQ(b.AddRawNode(MakeFile(2002, 33, "not carved"), p.get()), 1u);  // refused and freed
    auto other = Candidate(kFsNTFS, 90000, 10, 8);
    CFileNode* stray = MakeFile(2003, 33, "x");
    // For a partition the builder does not know the result is 0, and the node must be freed by the
    // caller.
    EXPECT_EQ(b.AddRawNode(stray, other.get()), 0u);
    CFileNode::DeleteNode(stray);
    b.FinishBuild();
    // The path leaves out the NTFS root's name and starts with the raw root, which is an ordinary
    // folder here. The last browser event therefore names NTFS, where the test without a partition
    // ends with Raw Files.
    EXPECT_EQ(PathOf(carved), "/Raw Files/JPEG/FILE000.JPG");
    EXPECT_EQ(scan.tree.events.back(), "AddRoot NTFS 1");
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// The deleted-file scan keeps its scan-time tree through FinishSearch, although no candidate is
// offered. Files are placed by parent id: gone.doc finds folder 20, while parent 77 never arrives,
// so orphan.doc ends up under LostFiles. The browser is told of the root first and of the entries
// later, in two batches.
TEST(DirectoryTreeBuilder, DeletedFileScan) {
  {
    Scan scan(false);
    auto& b = *scan.builder;
    ASSERT_EQ(b.AddRootNode(MakeScanRoot(kFsNTFS, 5, "NTFS")), 1u);
    uint32_t error = 0;
    CFileNode* live = MakeDir(20, 5, "Users");
    CFileNode* gone = MakeNode(NodeSpec{30, 20, "gone.doc", false, true, 10, 0});
    CFileNode* orphan = MakeNode(NodeSpec{31, 77, "orphan.doc", false, true, 10, 0});
    EXPECT_EQ(b.AddFoundEntry(live, 0, &error), 1u);
    EXPECT_EQ(b.AddFoundEntry(MakeFile(21, 20, "live.doc"), 0, &error), 1u);
    EXPECT_EQ(b.AddFoundEntry(gone, 0, &error), 1u);
    EXPECT_EQ(b.AddFoundEntry(orphan, 0, &error), 1u);
    EXPECT_EQ(scan.tree.filesFound, 2);  // only deleted entries are reported found
    b.FinishSearch();
    b.FinishBuild();
    EXPECT_EQ(PathOf(gone), "/Users/gone.doc");
    EXPECT_EQ(PathOf(orphan), "/LostFiles/orphan.doc");
    EXPECT_EQ(scan.tree.events,
              (std::vector<std::string>{"SetRootName disk 0", "AddRoot NTFS 0", "AddNodes 2 0", "AddNodes 2 1"}));
  }
  EXPECT_EQ(FakeProperties::Alive(), 0);
}

// After SetMode(1) both finishing calls leave things alone. The tree survives even though no
// partition was accepted, which would otherwise discard it, and the single browser event is the
// root name set by Init.
TEST(DirectoryTreeBuilder, ModeStopsFinishing) {
  Scan scan(true);
  auto& b = *scan.builder;
  b.AddRootNode(MakeScanRoot(kFsNTFS, 5, "NTFS"));
  b.SetMode(1);
  b.FinishSearch();
  b.FinishBuild();
  EXPECT_EQ(b.GetTrees().size(), 1u);
  EXPECT_EQ(scan.tree.events.size(), 1u);
}

// PartitionMatchesNode, as one table: a node under a FAT root of type 2 (as FAT scan-time roots
// carry), seen at sector 500, with runs in clusters.
TEST(DirectoryTreeBuilder, PartitionMatchesNode) {
  struct Case {
    const char* what;
    uint32_t partitionType;
    uint32_t spc;
    uint32_t rootType;
    uint64_t size;
    std::vector<CDataRun> runs;
    bool hasRuns;
    bool match;
  };
  // Clusters of 8 sectors hold 4,096 bytes, so 10,000 bytes need 3 and 2,000 need 1; a longer list
  // with the wrong total is refused. The sparse run counts towards the 3 but has no position to
  // check. The area of 10,000 sectors holds 1,250 clusters counted from its start: 1245 + 5 just
  // fits and 1246 + 5 does not. A single cluster matches even though the size asks for more. The
  // INT64_MAX rows would overflow a plain sum or product.
  const Case cases[] = {
      {"spc 1 never matches", kFsFAT16, 1, kFsFAT32, 1000, {{10, 3}}, true, false},
      {"spc 8, 3 clusters of 10,000 bytes", kFsFAT16, 8, kFsFAT32, 10000, {{10, 3}}, true, true},
      {"spc 8, 3 clusters of 2,000 bytes", kFsFAT16, 8, kFsFAT32, 2000, {{10, 3}}, true, false},
      {"FAT12 file meets its FAT partition", kFsFAT12, 8, kFsFAT32, 10000, {{10, 3}}, true, true},
      {"NTFS partition refuses a FAT node", kFsNTFS, 8, kFsFAT32, 10000, {{10, 3}}, true, false},
      {"no run list", kFsFAT32, 8, kFsFAT32, 10000, {}, false, true},
      {"one cluster", kFsFAT32, 8, kFsFAT32, 10000, {{10, 1}}, true, true},
      {"sparse run is skipped", kFsNTFS, 8, kFsNTFS, 10000, {{10, 2}, {-1, 1}}, true, true},
      {"run past the partition", kFsFAT32, 8, kFsFAT32, 10000, {{2000, 3}}, true, false},
      {"run ends at the last sector", kFsFAT32, 8, kFsFAT32, 17920, {{1245, 5}}, true, true},
      {"run one cluster past", kFsFAT32, 8, kFsFAT32, 17920, {{1246, 5}}, true, false},
      {"huge start", kFsFAT32, 8, kFsFAT32, 10000, {{INT64_MAX, 3}}, true, false},
      {"huge length", kFsFAT32, 8, kFsFAT32, 10000, {{10, INT64_MAX}}, true, false},
      {"negative start", kFsFAT32, 8, kFsFAT32, 10000, {{-5, 3}}, true, false},
      {"empty first run", kFsFAT32, 8, kFsFAT32, 10000, {{0, 0}}, true, false},
  };
  for (const Case& c : cases) {
    auto p = Candidate(c.partitionType, 100, 10000, c.spc);
    CFileSystemNode* root = MakeScanRoot(c.rootType, 0, "root");
    CFileNode* node = MakeFile(10, 0, "f", c.size);
    // Sector 500 lies inside the area from 100 to 10,100, so the position check passes and the
    // row's own values decide.
    node->SetUserValue(500);
    Props(node)->hasRuns = c.hasRuns;
    Props(node)->runs = c.runs;
    // The node needs its root, because the file system type that is compared with the partition's
    // is the root's.
    root->AddChild(node);
    EXPECT_EQ(CDirectoryTreeBuilder::PartitionMatchesNode(p.get(), node), c.match ? 1u : 0u) << c.what;
    CFileNode::DeleteNode(node);
    CFileNode::DeleteNode(root);
  }
  // Where the entry was seen must lie inside the area (start excluded).
  auto p = Candidate(kFsFAT32, 100, 10000, 8);
  CFileSystemNode* root = MakeScanRoot(kFsFAT32, 0, "root");
  CFileNode* node = MakeFile(10, 0, "f", 10000);
  root->AddChild(node);
  // The start 100 and the end 100 + 10,000 = 10,100 are both refused, and so are negative
  // positions, which must not turn into large unsigned sectors. Sector 101, tried next, is the
  // first one accepted.
  for (int64_t at : {int64_t{100}, int64_t{10100}, int64_t{-1}, INT64_MIN}) {
    node->SetUserValue(at);
    EXPECT_EQ(CDirectoryTreeBuilder::PartitionMatchesNode(p.get(), node), 0u) << at;
  }
  node->SetUserValue(101);
  EXPECT_EQ(CDirectoryTreeBuilder::PartitionMatchesNode(p.get(), node), 1u);
  EXPECT_EQ(CDirectoryTreeBuilder::PartitionMatchesNode(nullptr, node), 0u);
  EXPECT_EQ(CDirectoryTreeBuilder::PartitionMatchesNode(p.get(), nullptr), 0u);
  CFileNode::DeleteNode(node);
  CFileNode::DeleteNode(root);
}

// The builder's lines reach the program log, with the method name first; the limits say what
// they dropped.
TEST(DirectoryTreeBuilder, LogLines) {
  TempDir dir;
  const std::string logPath = dir / "builder.log";
  nvk::log::SetLogFilePath(logPath.c_str());
  {
    Scan scan(true);
    auto& b = *scan.builder;
    // With a limit of 1 the second entry is dropped, giving the limit message at once and the
    // count of 1 in FinishSearch. As no candidate is added, the two messages about a missing
    // partition and tree follow.
    b.SetLimitsForTest(1, CDirectoryTreeBuilder::kDefaultClaimLimit);
    b.AddRootNode(MakeScanRoot(kFsNTFS, 5, "NTFS"));
    uint32_t error = 0;
    b.AddFoundEntry(MakeFile(10, 5, "a"), kEntryNTFS, &error);
    b.AddFoundEntry(MakeFile(11, 5, "b"), kEntryNTFS, &error);
    b.FinishSearch();
  }
  nvk::log::SetLogFilePath("");
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  // Looks for each line anywhere in the text, so whatever the log writes around a message does not
  // matter, nor does the order of the messages.
  for (const char* line : {"CDirectoryTreeBuilder::AddFoundEntry entry limit of 1 reached",
                           "CDirectoryTreeBuilder::FinishSearch 1 entries were dropped beyond the entry limit",
                           "CDirectoryTreeBuilder::GetSelPartitonAndSystemTree hasn't searchPartition",
                           "CDirectoryTreeBuilder::FinishSearch isn't find match file system tree"}) {
    EXPECT_NE(text.str().find(line), std::string::npos) << line;
  }
}
