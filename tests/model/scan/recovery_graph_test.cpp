// The scan driver's operations that start no worker: roots, the proxy and its counting, the
// selection, the location name, pause, totals and the release of results loaded from a file.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/model/DriverTestSupport.h"
#include "model/scan/ProgressStrip.h"

namespace nvk::test {
namespace {

// Drives a RecoveryGraph and its DetourTree proxy directly, on small node trees built by hand, and
// reads the results from the graph's public counters, a FakeBrowser that records what was
// forwarded, and a CHeadlessProgress that records states, endings and posts. Roots enter either
// through the graph, which just registers them, or through the proxy, which also shows them in the
// browser and walks them to count files. Counting through AddNodes depends on the scan mode, so
// the mode must be set before nodes are added. Nodes are freed by the test that made them, after
// their roots are unregistered, except where ReleaseController takes over that job.
CFileSystemNode* MakeRoot(uint32_t type) {
  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetFileSystemType(type);
  NodeSpec folder;
  folder.name = "root";
  folder.directory = true;
  root->SetProperties(MakeProperties(folder));
  return root;
}

TEST(RecoveryGraph, RootsAreKeptOnceAndBadTypesRefused) {
  RecoveryGraph graph;
  CFileSystemNode* a = MakeRoot(kFsNTFS);
  CFileSystemNode* b = MakeRoot(kFsNone);
  CFileSystemNode* bad = MakeRoot(9);
  EXPECT_EQ(graph.AddRoot(a), 0);
  EXPECT_EQ(graph.AddRoot(a), 0);
  EXPECT_EQ(graph.AddRoot(b), 0);
  EXPECT_EQ(graph.AddRoot(bad), -1);
  EXPECT_EQ(graph.AddRoot(nullptr), -1);
  EXPECT_EQ(graph.GetRoots(), (std::vector<CFileNode*>{a, b}));
  // Absence alone is no error: removing a a second time below still returns 0, while the node with
  // type 9 gets -1.
  EXPECT_EQ(graph.RemoveRoot(bad), -1);
  EXPECT_EQ(graph.RemoveRoot(a), 0);
  EXPECT_EQ(graph.RemoveRoot(a), 0);
  EXPECT_EQ(graph.GetRoots(), (std::vector<CFileNode*>{b}));
  EXPECT_EQ(graph.RemoveRoot(b), 0);
  // The nodes are deleted only after both accepted roots have left the list, so the graph holds no
  // pointer to freed memory when it is destroyed.
  for (CFileSystemNode* n : {a, b, bad}) DeleteFileSystemNode(n);
}

TEST(RecoveryGraph, LiveCountersSkipSizesAboveTwoGibibytes) {
  RecoveryGraph graph;
  RecoveryGraph::DetourTree detour(&graph);
  struct Case {
    const char* name;
    uint64_t size;
    bool directory;
    bool properties;
    uint64_t files;
    uint64_t bytes;
  };
  // The limit applies to the bytes alone and includes its end: 2147483648 is added in full,
  // 2147483649 adds 0, and both still raise the file count by one. Folders and nodes without
  // properties change neither counter.
  const std::vector<Case> cases = {
      {"3 GiB file", 3ull << 30, false, true, 1, 0},
      {"exactly 2 GiB", 2147483648ull, false, true, 1, 2147483648ull},
      {"one byte above", 2147483649ull, false, true, 1, 0},
      {"small file", 10, false, true, 1, 10},
      {"directory", 10, true, true, 0, 0},
      {"no properties", 10, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // OnFileFound adds to running totals, so each case starts again from zero to keep its expected
    // values independent of the cases before it.
    graph.u64LiveFileCount = 0;
    graph.u64LiveBytes = 0;
    CFileNode* n = c.directory ? MakeDir(1, 0, "d") : MakeFile(1, 0, "f", c.size);
    if (!c.properties) {
      // The properties are released while the node can still name them and are detached
      // afterwards, so the node reaches OnFileFound with none.
      n->GetProperties()->Release();
      n->SetProperties(nullptr);
    }
    detour.OnFileFound(n);
    EXPECT_EQ(graph.u64LiveFileCount.load(), c.files);
    EXPECT_EQ(graph.u64LiveBytes.load(), c.bytes);
    DeleteFileNode(n);
  }
  detour.OnFileFound(nullptr);
  EXPECT_EQ(graph.u64LiveFileCount.load(), 0u);
}

TEST(RecoveryGraph, ProxyForwardsCountsAndUnregisters) {
  RecoveryGraph graph;
  FakeBrowser browser;
  graph.SetDirectoryTree(&browser);
  // This proxy is separate from the graph's own. Giving the graph a browser does not give this one
  // a target, so it stays detached until SetTarget is called on it.
  RecoveryGraph::DetourTree detour(&graph);
  CFileSystemNode* root = MakeRoot(kFsFAT32);
  CFileNode* dir = MakeDir(2, 0, "dir");
  CFileNode* f1 = MakeFile(3, 2, "a", 100);
  CFileNode* f2 = MakeFile(4, 2, "b", 50);
  CFileNode* hidden = MakeFile(5, 0, "hidden.txt", 7);
  root->AddChild(hidden);
  root->AddChild(dir);
  dir->AddChild(f1);
  dir->AddChild(f2);

  // Detached: nothing is forwarded, RemoveRoot still unregisters.
  graph.AddRoot(root);
  EXPECT_EQ(detour.SetRootName("x"), 0);
  std::vector<CFileNode*> nodes{f1};
  EXPECT_EQ(detour.AddNodes(&nodes, 0), 0);
  EXPECT_EQ(detour.AddRoot(root, 1), 0);
  EXPECT_EQ(detour.RemoveRoot(root), 0);
  EXPECT_TRUE(graph.GetRoots().empty());
  detour.UpdateNode(f1);
  EXPECT_EQ(browser.updates.load(), 0);

  detour.SetTarget(&browser);
  EXPECT_EQ(detour.SetRootName("Disk"), 1);
  EXPECT_EQ(browser.rootName, "Disk");
  EXPECT_EQ(detour.AddRoot(nullptr, 1), 0);
  // The root walk counts files (not directories) with their sizes.
  EXPECT_EQ(detour.AddRoot(root, 1), 1);
  EXPECT_EQ(graph.GetRoots(), (std::vector<CFileNode*>{root}));
  EXPECT_TRUE(browser.Holds(root));
  // The walk reaches hidden (7), a (100) and b (50), which makes 3 files and 157 bytes. The path
  // filter plays no part here: hidden.txt is counted, unlike in the AddNodes test for deleted
  // files.
  EXPECT_EQ(graph.dwFileCount.load(), 3u);
  EXPECT_EQ(graph.u64FoundBytes.load(), 157u);
  EXPECT_EQ(graph.u64FoundBytes2.load(), 157u);
  // A set walk-stop flag ends the walk after the first file.
  graph.dwFileCount = 0;
  graph.bAbortWalk = 1;
  // The browser's visit counter runs on from the first walk, so only the difference tells how far
  // the second one got. The tree has five nodes, and fewer than five visits prove that it stopped
  // early.
  const int before = browser.visited.load();
  detour.AddRoot(root, 1);
  EXPECT_EQ(graph.dwFileCount.load(), 1u);
  EXPECT_LT(browser.visited.load() - before, 5);
  // Adding the same root through the proxy again walks it again but leaves a single entry in the
  // list.
  EXPECT_EQ(graph.GetRoots().size(), 1u);
  graph.bAbortWalk = 0;

  // AddNodes counts accepted files only in a deleted-file scan (mode 4 here: none).
  graph.dwFileCount = 0;
  std::vector<CFileNode*> batch{f1, dir, hidden, f2};
  EXPECT_EQ(detour.AddNodes(&batch, 0), 1);
  EXPECT_EQ(graph.dwFileCount.load(), 0u);

  detour.UpdateNode(f1);
  EXPECT_EQ(browser.updates.load(), 1);
  EXPECT_EQ(detour.RemoveRoot(root), 1);
  EXPECT_FALSE(browser.Holds(root));
  EXPECT_TRUE(graph.GetRoots().empty());

  // The visitor refuses what it cannot count.
  EXPECT_FALSE(RecoveryGraph::CountFileVisitor(nullptr, &detour));
  EXPECT_FALSE(RecoveryGraph::CountFileVisitor(f1, nullptr));
  CFileNode* bare = CFileNode::Create();
  EXPECT_FALSE(RecoveryGraph::CountFileVisitor(bare, &detour));  // no properties
  DeleteFileNode(bare);
  // A folder is accepted with true although it adds nothing to the counts, which sets it apart
  // from the nodes refused above.
  EXPECT_TRUE(RecoveryGraph::CountFileVisitor(dir, &detour));

  // Every node is deleted by hand exactly once, children before their parents: f1 and f2 before
  // dir, and all of them before root.
  for (CFileNode* n : {f1, f2, dir, hidden}) DeleteFileNode(n);
  DeleteFileSystemNode(root);
}

TEST(RecoveryGraph, SelectionAndKeys) {
  RecoveryGraph graph;
  // The device pointers are made-up addresses that are only stored and compared. Code on this path
  // that dereferenced one would crash the test.
  LocationRecord a = MakeLocation(reinterpret_cast<IStorageDevice*>(0x1000), "A", 'C', 3);
  LocationRecord b = MakeLocation(reinterpret_cast<IStorageDevice*>(0x2000), "B", 0, 2);
  EXPECT_EQ(graph.GetFirstSelected(), nullptr);
  EXPECT_EQ(graph.GetFirstSelectedId(), nullptr);
  EXPECT_EQ(graph.SelectPartition(&a, 5), 0);
  // The extra value 0xFFFFFFFF leaves the stored one alone, so the 5 from the first call survives.
  // The second record does not displace the first as the first selected.
  EXPECT_EQ(graph.SelectPartition(&b, 0xFFFFFFFFu), 0);
  EXPECT_EQ(graph.dwSelectionExtra, 5u);
  EXPECT_EQ(graph.bNothingSelected.load(), 0u);
  EXPECT_EQ(graph.GetFirstSelected(), &a);
  EXPECT_EQ(graph.GetFirstSelectedId(), a.device);
  graph.AddSelectionKey("C:\\Users\\");
  std::set<std::string> keys;
  graph.GetDeletedScanSelection(&keys);  // mode 4: nothing
  EXPECT_TRUE(keys.empty());
  // These fields get values other than their cleared state first, so the checks after the null
  // selection cannot pass merely because nothing was ever set.
  graph.strLocationName = "A (C:)";
  graph.dwFileCount = 4;
  graph.u64LiveBytes = 9;
  graph.bAbortWalk = 1;
  // A null record clears the selection, and with it the location name, the counters and the
  // walk-stop flag. Without that reset a new selection would start with the old totals and a walk
  // that ends after one file.
  EXPECT_EQ(graph.SelectPartition(nullptr, 0), 0);
  EXPECT_EQ(graph.GetFirstSelected(), nullptr);
  EXPECT_EQ(graph.bNothingSelected.load(), 1u);
  EXPECT_TRUE(graph.strLocationName.empty());
  EXPECT_EQ(graph.dwFileCount.load(), 0u);
  EXPECT_EQ(graph.u64LiveBytes.load(), 0u);
  EXPECT_EQ(graph.bAbortWalk.load(), 0u);
  EXPECT_EQ(graph.SetFilter(0x22), 0x22u);
}

TEST(RecoveryGraph, LocationNames) {
  struct Case {
    const char* label;
    char letter;
    const char* name;
  };
  // A drive letter of zero is shown as '*', and an empty label still leaves the space before the
  // bracket.
  for (const Case& c : std::vector<Case>{{"Disk", 0, "Disk (*:)"}, {"Data", 'E', "Data (E:)"}, {"", 0, " (*:)"}}) {
    LocationRecord r = MakeLocation(nullptr, c.label, c.letter, 3);
    EXPECT_EQ(RecoveryGraph::LocationName(r), c.name);
  }
  // A label that fills its array without a terminator.
  LocationRecord full;
  // The name must be bounded by the array size, since a search for the terminator would run on
  // into the fields behind the label. The result is the whole array plus the five characters of "
  // (Z:)".
  std::memset(full.label, 'x', sizeof(full.label));
  full.driveLetter = 'Z';
  std::string expected(sizeof(full.label), 'x');
  expected.append(" (Z:)");
  EXPECT_EQ(RecoveryGraph::LocationName(full), expected);
}

TEST(RecoveryGraph, MountPointNamesAndSelectionHoldsItsOwner) {
  LocationRecord r = MakeLocation(nullptr, "Data", 0, 3);
  // A mount point takes the place of the drive letter inside the brackets, without the colon.
  r.mountPoint = "/mnt/my disk";
  EXPECT_EQ(RecoveryGraph::LocationName(r), "Data (/mnt/my disk)");
  // The bytes C3 A9 form a valid UTF-8 character and are kept. FF can never occur in UTF-8 and 01
  // is a control character, so each becomes one question mark.
  r.mountPoint = "/mnt/\xc3\xa9\xff\x01";
  // The expected literal is split because two question marks followed by a closing bracket form a
  // trigraph in older C++ modes.
  EXPECT_EQ(RecoveryGraph::LocationName(r), "Data (/mnt/\xc3\xa9?" "?)");
  // The selection keeps what owns its records alive until it is cleared.
  RecoveryGraph graph;
  auto owner = std::make_shared<int>(7);
  // The weak pointer observes the owner without keeping it alive, so once the local owner is
  // reset, only the graph's copy can stop it from expiring.
  std::weak_ptr<int> watch = owner;
  graph.SelectPartition(&r, 0, owner);
  owner.reset();
  EXPECT_FALSE(watch.expired());
  graph.SelectPartition(nullptr, 0);
  EXPECT_TRUE(watch.expired());
}

TEST(RecoveryGraph, PauseOnlyActsOnARunningScan) {
  RecoveryGraph graph;
  EXPECT_EQ(graph.Pause(1), -1);
  CHeadlessProgress strip;
  // The strip's state reads 0 when idle, 1 when running and 2 when paused. Pause returns 0 whether
  // or not it changed anything, so the flag and the state have to be checked as well; -1 means
  // that there is no strip.
  graph.SetWindows(&strip, nullptr);
  EXPECT_EQ(graph.Pause(1), 0);  // idle strip
  EXPECT_EQ(graph.bPaused.load(), 0u);
  EXPECT_EQ(strip.GetState(), 0u);
  EXPECT_EQ(graph.Pause(0), 0);  // nothing paused
  strip.OnScanStarting();
  EXPECT_EQ(graph.Pause(0), 0);
  EXPECT_EQ(strip.GetState(), 1u);
  EXPECT_EQ(graph.Pause(1), 0);
  EXPECT_EQ(graph.bPaused.load(), 1u);
  EXPECT_EQ(strip.GetState(), 2u);
  EXPECT_EQ(graph.Pause(0), 0);
  EXPECT_EQ(graph.bPaused.load(), 0u);
  EXPECT_EQ(strip.GetState(), 1u);
  // After a stop the strip no longer pauses.
  strip.Stop();
  strip.Pause();
  EXPECT_EQ(strip.GetState(), 1u);
  // Had the pause after the stop taken effect, this call could block the test thread, as nothing
  // here would resume the strip.
  EXPECT_EQ(strip.WaitIfPaused(), 0);
}

TEST(RecoveryGraph, HeadlessStripRecords) {
  CHeadlessProgress strip;
  EXPECT_EQ(strip.OnProgress(nullptr), -1);
  CScanProgress zero;
  EXPECT_EQ(strip.OnProgress(&zero), -1);
  CScanProgress r;
  r.nStage = 3;
  // The announced total keeps only the low 16 bits: 0x12345 (74565) is recorded as 0x2345 (9029).
  r.u64Total = 0x12345;
  r.u64Done = 100;
  strip.OnScanStarting();
  EXPECT_EQ(strip.OnProgress(&r), 1);
  EXPECT_EQ(strip.GetAnnouncedTotals(), (std::vector<uint64_t>{0x2345}));
  EXPECT_EQ(strip.GetRecords().size(), 1u);
  EXPECT_EQ(strip.PostScanStateChanged(), 1);
  EXPECT_EQ(strip.GetStateChangedPosts(), 1u);
}

TEST(RecoveryGraph, ModeFourScansNothingAndItsReleaseFreesEveryNode) {
  // The count of live properties is shared by all tests in the process, so the final check
  // compares against this starting value and not against zero.
  const int aliveBefore = FakeProperties::Alive();
  RecoveryGraph graph;
  FakeBrowser browser;
  CHeadlessProgress strip;
  graph.SetDirectoryTree(&browser);
  graph.SetWindows(&strip, nullptr);
  EXPECT_EQ(graph.DoScan(4), 0);
  EXPECT_EQ(graph.GetScanMode(), 4u);
  EXPECT_FALSE(graph.IsWorkerRunning());
  EXPECT_TRUE(strip.GetEndings().empty());
  // Roots read from a scan-result file come in through the proxy and belong to the driver.
  std::vector<CFileSystemNode*> roots;
  for (int r = 0; r < 2; ++r) {
    CFileSystemNode* root = MakeRoot(kFsNTFS);
    CFileNode* d = MakeDir(2, 0, "d");
    root->AddChild(d);
    for (int i = 0; i < 3; ++i) d->AddChild(MakeFile(10 + i, 2, "f", 10));
    root->AddChild(MakeFile(20, 0, "g", 10));
    graph.GetDetour()->AddRoot(root, 1);
    roots.push_back(root);
  }
  // Each root brings three files under d and one beside it, so two roots give 2 * 4 = 8; folders
  // are not counted.
  EXPECT_EQ(graph.dwFileCount.load(), 8u);
  EXPECT_EQ(graph.GetRoots().size(), 2u);
  // The browser lets go of each root before any node goes (ASan sees any later use).
  FakeProperties::DestroyHook() = [&](FakeProperties*) {
    for (CFileSystemNode* root : roots) EXPECT_FALSE(browser.Holds(root));
  };
  EXPECT_EQ(graph.ReleaseController(1), 0);
  // The hook captures locals by reference and is itself shared, so it must be cleared before roots
  // and browser go out of scope.
  FakeProperties::DestroyHook() = nullptr;
  EXPECT_EQ(FakeProperties::Alive(), aliveBefore);
  EXPECT_EQ(browser.RootCount(), 0u);
  EXPECT_TRUE(graph.GetRoots().empty());
}

TEST(RecoveryGraph, ComputeTotalsRecountsRootsUnlessFoldersWereChosen) {
  RecoveryGraph graph;
  CHeadlessProgress strip;
  graph.SetWindows(&strip, nullptr);
  CFileSystemNode* root = MakeRoot(kFsFAT32);
  root->AddChild(MakeFile(1, 0, "a", 5));
  root->AddChild(MakeFile(2, 0, "b", 6));
  root->AddChild(MakeDir(3, 0, "d"));
  graph.AddRoot(root);
  // Mode 4: the counts stand; the strip still hears of the change.
  graph.dwFileCount = 42;
  // The tree holds two files, so a recount would replace 42 with 2 and show up in the next check.
  EXPECT_EQ(graph.ComputeTotals(), 1);
  EXPECT_EQ(graph.dwFileCount.load(), 42u);
  EXPECT_EQ(strip.GetStateChangedPosts(), 1u);
  graph.RemoveRoot(root);
  std::vector<CFileNode*> children;
  // The children are collected before any is deleted, because reading the next sibling from a
  // freed node would be invalid.
  for (CFileNode* c = root->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) children.push_back(c);
  for (CFileNode* c : children) DeleteFileNode(c);
  DeleteFileSystemNode(root);
}


// In a deleted-file scan the nodes the browser accepted are counted: files with their sizes,
// not folders, not what the path filter left out.
TEST(RecoveryGraph, DeletedFileScanCountsAcceptedNodes) {
  RecoveryGraph graph;
  CHeadlessProgress strip;
  graph.SetWindows(&strip, nullptr);
  // With a factory that yields no controller, the scan sets its mode and ends at once without
  // reading a device. DoScan still returns 0; the failure arrives as the ending's code.
  graph.SetControllerFactoryForTest([](uint32_t) -> IRecoveryController* { return nullptr; });
  graph.SetPadForTest(0, 0);
  ASSERT_EQ(graph.DoScan(0), 0);
  // The worker is stopped before the endings are read, so its single ending is already recorded.
  graph.StopWorker();
  ASSERT_EQ(strip.GetEndings().size(), 1u);
  EXPECT_EQ(strip.GetEndings()[0].rc, kDriverNoController);
  EXPECT_EQ(graph.GetScanMode(), 0u);
  FakeBrowser browser;
  RecoveryGraph::DetourTree detour(&graph);
  detour.SetTarget(&browser);
  CFileNode* f1 = MakeFile(1, 0, "a", 100);
  CFileNode* f2 = MakeFile(2, 0, "b", 3ull << 30);
  CFileNode* d = MakeDir(3, 0, "d");
  CFileNode* hidden = MakeFile(4, 0, "hidden.bin", 9);
  std::vector<CFileNode*> batch{f1, d, hidden, f2};
  EXPECT_EQ(detour.AddNodes(&batch, 0), 1);
  EXPECT_EQ(graph.dwFileCount.load(), 2u);
  // The 3 GiB file counts in full here, unlike in the live byte counter with its 2 GiB limit: 100
  // + 3221225472 = 3221225572.
  EXPECT_EQ(graph.u64FoundBytes.load(), 100u + (3ull << 30));
  EXPECT_EQ(graph.u64FoundBytes2.load(), 100u + (3ull << 30));
  for (CFileNode* n : batch) DeleteFileNode(n);
}

}  // namespace
}  // namespace nvk::test
