// The scan driver's proxy in front of the browser, driven directly as a bench or a tool does: a
// driver of the caller's own, never asked to import, with its proxy's AddRoot. The caller's tree
// stays the caller's: neither the browser nor the driver's release may free it.
#include <gtest/gtest.h>

#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/model/TreeTestSupport.h"

namespace nvk::test::browser {
namespace {

CFileSystemNode* MakeOwnedTree(std::vector<CFileNode*>* all) {
  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetFileSystemType(kFsFAT32);
  // The driver's counting visitor stops a walk at a node without properties.
  root->SetProperties(MakeProperties(NodeSpec{0, -1, "", true, false, 0, 0}));
  CFileNode* dir = MakeDir(2, 0, "d");
  root->AddChild(dir);
  all->push_back(dir);
  for (int i = 0; i < 5; ++i) {
    CFileNode* f = MakeFile(10 + i, 2, "f" + std::to_string(i) + ".txt");
    dir->AddChild(f);
    all->push_back(f);
  }
  return root;
}

void FreeOwnedTree(CFileSystemNode* root, const std::vector<CFileNode*>& all) {
  for (auto it = all.rbegin(); it != all.rend(); ++it) CFileNode::DeleteNode(*it);
  CFileNode::DeleteNode(root);
}

class BrowserDetour : public BrowserFixture {};

TEST_F(BrowserDetour, ADriverThatImportedNothingLeavesTheCallersTreeAlone) {
  // Walked and flat, released explicitly and by the driver's destructor.
  for (const bool walk : {true, false}) {
    for (const bool explicitRelease : {true, false}) {
      SCOPED_TRACE(std::string(walk ? "walked" : "flat") + (explicitRelease ? " released" : " destroyed"));
      const int aliveBefore = FakeProperties::Alive();
      std::vector<CFileNode*> all;
      CFileSystemNode* root = MakeOwnedTree(&all);
      {
        RecoveryGraph graph;
        graph.SetDirectoryTree(CFileSelCtrl::GetInstance());
        RecoveryGraph::DetourTree detour(&graph);
        detour.SetTarget(CFileSelCtrl::GetInstance());
        EXPECT_EQ(detour.AddRoot(root, walk ? 1 : 0), 1);
        if (!walk) {
          std::vector<CFileNode*> batch = all;
          EXPECT_EQ(detour.AddNodes(&batch, 0), 1);
        }
        EXPECT_EQ(graph.GetRoots().size(), 1u);
        EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), 5);
        if (explicitRelease) graph.ReleaseController(1);
      }
      // The driver let the browser go of the root, and freed nothing.
      EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), 0);
      EXPECT_EQ(FakeProperties::Alive(), aliveBefore + 7);
      FreeOwnedTree(root, all);
      EXPECT_EQ(FakeProperties::Alive(), aliveBefore);
      CFileSelCtrl::GetInstance()->Reset();
    }
  }
}

TEST_F(BrowserDetour, AnImportsRootsAreFreedByTheNextScansRelease) {
  // The import's trees belong to the driver until a release; a later scan releases them first.
  const int aliveBefore = FakeProperties::Alive();
  {
    RecoveryGraph graph;
    graph.SetPadForTest(0, 0);
    CHeadlessProgress strip;
    graph.SetWindows(&strip, nullptr);
    graph.SetDirectoryTree(CFileSelCtrl::GetInstance());
    graph.SetControllerFactoryForTest([](uint32_t) -> IRecoveryController* { return nullptr; });
    ASSERT_EQ(graph.DoScan(4), 0);
    std::vector<CFileNode*> all;
    CFileSystemNode* root = MakeOwnedTree(&all);
    EXPECT_EQ(graph.GetDetour()->AddRoot(root, 1), 1);
    EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), 5);
    EXPECT_EQ(FakeProperties::Alive(), aliveBefore + 7);
    ASSERT_EQ(graph.DoScan(0), 0);
    graph.StopWorker();
    EXPECT_TRUE(graph.GetRoots().empty());
    EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), 0);
    EXPECT_EQ(FakeProperties::Alive(), aliveBefore);
  }
  EXPECT_EQ(FakeProperties::Alive(), aliveBefore);
}

}  // namespace
}  // namespace nvk::test::browser
