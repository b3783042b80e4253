// Folder nodes and the check protocol on hand-built result trees: clicks set subtrees, parents
// recompute to partly checked, Commit writes the marks into the result nodes, the path filter
// hides files from clicks, partition labels count.
#include <gtest/gtest.h>

#include "file_browser/FileSelCtrlConfig.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/model/TreeTestSupport.h"

namespace nvk::test::browser {
namespace {

// A partition root with /A (a1, a2, /A/Deep (d1)), /B (b1), /Empty and the root file r1.
struct HandTree {
  explicit HandTree(uint32_t type = kFsFAT32) {
    root = CFileSystemNode::Create();
    root->SetFileSystemType(type);
    a = Dir(root, "A");
    b = Dir(root, "B");
    empty = Dir(root, "Empty");
    deep = Dir(a, "Deep");
    a1 = File(a, "a1.txt");
    a2 = File(a, "a2.jpg");
    d1 = File(deep, "d1.txt");
    b1 = File(b, "b1.txt");
    r1 = File(root, "r1.txt");
  }
  ~HandTree() {
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
      CFileNode::DeleteNode(n);
    }
  }
  CFileNode* Dir(CFileNode* parent, const std::string& name) {
    CFileNode* n = MakeDir(next++, parent->GetId(), name);
    parent->AddChild(n);
    return n;
  }
  CFileNode* File(CFileNode* parent, const std::string& name) {
    CFileNode* n = MakeFile(next++, parent->GetId(), name);
    Props(n)->creationTime = LocalFileTime(2026, 3, 4, 5);
    parent->AddChild(n);
    return n;
  }
  CFileSystemNode* root;
  CFileNode *a, *b, *empty, *deep, *a1, *a2, *d1, *b1, *r1;
  int64_t next = 10;
};

class BrowserNodes : public BrowserFixture {};

TEST_F(BrowserNodes, ClicksSetSubtreesAndParentsRecompute) {
  HandTree t;
  model->AddRoot(t.root, nullptr, nullptr, true);
  CDirectoryNode* part = FolderAt(model, "/");
  CDirectoryNode* a = FolderAt(model, "/A");
  CDirectoryNode* b = FolderAt(model, "/B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(part->GetDisplayName(), "Lost Partition1(FAT32)");

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::pair<CFileNode*, int>> fileStates;  // selection state + 1
    int partCheck;
  };
  const std::vector<Step> steps = {
      {"click A", [&] { model->Click(a, kChecked); }, {{t.a1, 3}, {t.a2, 3}, {t.d1, 3}, {t.b1, 1}, {t.r1, 1}}, 2},
      {"click B too", [&] { model->Click(b, kChecked); }, {{t.b1, 3}, {t.r1, 1}}, 2},
      {"unclick A", [&] { model->Click(a, kUnchecked); }, {{t.a1, 1}, {t.d1, 1}, {t.b1, 3}}, 2},
      {"click the partition", [&] { model->Click(part, kChecked); }, {{t.a1, 3}, {t.d1, 3}, {t.r1, 3}}, 3},
      {"click the root off", [&] { model->Click(model->GetDirectoryRoot(), kUnchecked); },
       {{t.a1, 1}, {t.b1, 1}, {t.r1, 1}}, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    for (auto [f, want] : s.fileStates) EXPECT_EQ(f->GetSelectState() + 1, want) << NodeName(f);
    EXPECT_EQ(part->GetCheck(), s.partCheck);
  }
  // Files [unchecked, checked] with no child folder compute to partly checked.
  t.a1->SetSelectState(kSelected);
  CDirectoryNode* deep = FolderAt(model, "/A/Deep");
  EXPECT_EQ(a->ComputeCheck(), kPartlyChecked);
  t.a2->SetSelectState(kSelected);
  t.d1->SetSelectState(kSelected);
  deep->SetCheck(0, true, true);
  EXPECT_EQ(a->ComputeCheck(), kChecked);
  model->DrainEvents();
  EXPECT_GT(folders.checkImages, 0);
}

TEST_F(BrowserNodes, CommitWritesMarksAndKeepsEmptyFoldersChecked) {
  HandTree t;
  model->AddRoot(t.root, nullptr, nullptr, true);
  t.empty->SetSelectState(kSelected);  // checked by the user, nothing below it
  t.a1->SetSelectState(kSelected);
  CFileSelCtrl::GetInstance()->CommitSelection();
  EXPECT_EQ(t.a->GetSelectState(), kPartlySelected);
  EXPECT_EQ(t.deep->GetSelectState(), kNotSelected);
  EXPECT_EQ(t.empty->GetSelectState(), kSelected);
  EXPECT_EQ(t.root->GetSelectState(), kPartlySelected);
  // SetScanning(false) commits and reports: partly checked counts as checked.
  std::vector<bool> reports;
  model->onChecked = [&](bool any) { reports.push_back(any); };
  model->SetScanning(false);
  t.a1->SetSelectState(kNotSelected);
  t.empty->SetSelectState(kNotSelected);
  model->SetScanning(false);
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

TEST_F(BrowserNodes, PlacementFlatAndPartitionLabels) {
  HandTree one, two(kFsNTFS), flat;
  model->AddRoot(one.root, nullptr, nullptr, true);
  model->AddRoot(two.root, nullptr, nullptr, true);
  const auto* kids = model->GetDirectoryRoot()->GetChildList();
  ASSERT_EQ(kids->size(), 2u);
  EXPECT_EQ((*kids)[1]->GetDisplayName(), "Lost Partition2(NTFS)");
  // A folder node holds the nodes of its child folders, not its files nor another folder's.
  auto childOf = [](CBindingNode* parent, CFileNode* bound) -> CBindingNode* {
    for (CBindingNode* c : *parent->GetChildList()) {
      if (c->GetBoundNode() == bound) return c;
    }
    return nullptr;
  };
  CBindingNode* a = childOf((*kids)[0], one.a);
  ASSERT_NE(a, nullptr);
  CBindingNode* deep = childOf(a, one.deep);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(deep, nullptr);
  EXPECT_TRUE(a->ContainsFileNode(one.deep));
  EXPECT_TRUE(a->ContainsNode(deep));
  EXPECT_FALSE(a->ContainsFileNode(one.a1));
  EXPECT_FALSE(a->ContainsFileNode(one.b));
  EXPECT_FALSE(a->ContainsFileNode(two.deep));
  EXPECT_FALSE(deep->ContainsNode(a));
  EXPECT_FALSE(a->ContainsFileNode(nullptr));
  // A flat root restarts the counter.
  model->GetDirectoryRoot()->AddFlatRoot(flat.root);
  HandTree three;
  model->AddRoot(three.root, nullptr, nullptr, true);
  EXPECT_EQ(kids->back()->GetDisplayName(), "Lost Partition1(FAT32)");
  // A file whose folder has no browser node reaches the type and date trees only.
  HandTree orphan;
  CFileNode* lone = orphan.File(orphan.deep, "lone.png");
  EXPECT_TRUE(model->AddFileNode(lone));
  // RemoveRoot of a known and an unknown root.
  model->RemoveRoot(one.root);
  EXPECT_EQ(kids->size(), 2u);
  model->RemoveRoot(orphan.root);
  EXPECT_EQ(kids->size(), 2u);
  EXPECT_EQ(folders.beforeRemove, 2);
}

TEST_F(BrowserNodes, FlatRootsBeforeInitialisation) {
  HandTree t;
  model->AddRoot(t.root, nullptr, nullptr, false);
  // Breadth-first feed as a loader does: top-level entries land under the directory root.
  for (CFileNode* n : {t.a, t.b, t.empty, t.r1, t.deep, t.a1, t.a2, t.b1, t.d1}) EXPECT_TRUE(model->AddFileNode(n));
  CSystemRootNode* root = model->GetDirectoryRoot();
  EXPECT_EQ(root->GetChildList()->size(), 3u);
  EXPECT_TRUE(root->ContainsFileNode(t.r1));
  model->Click(root, kChecked);
  EXPECT_EQ(t.r1->GetSelectState(), kSelected);
  EXPECT_EQ(t.d1->GetSelectState(), kSelected);
  EXPECT_EQ(root->GetCheck(), kChecked);
  // The first walked root clears what the flat root added.
  HandTree walked;
  model->AddRoot(walked.root, nullptr, nullptr, true);
  EXPECT_EQ(root->GetChildList()->size(), 1u);
}

class RecordingContainer : public IBrowserContainer {
 public:
  bool Create() override { return log.emplace_back("Create"), true; }
  void MoveWindow(int x, int y, int w, int h) override {
    log.push_back("Move " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h));
  }
  void Refresh() override { log.emplace_back("Refresh"); }
  bool CloseSearchResults() override { return log.emplace_back("CloseSearch"), true; }
  void Relayout() override { log.emplace_back("Relayout"); }
  bool ShowSearchTab(bool show) override { return log.emplace_back(show ? "Tab on" : "Tab off"), true; }
  std::vector<std::string> log;
};

TEST_F(BrowserNodes, WindowOperationsGoToTheContainer) {
  CFileSelCtrl* ctrl = CFileSelCtrl::GetInstance();
  EXPECT_FALSE(ctrl->Create());
  RecordingContainer host;
  ctrl->SetContainer(&host);
  EXPECT_TRUE(ctrl->Create());
  ctrl->MoveWindow(1, 2, 300, 400);
  ctrl->Refresh();
  ctrl->CloseSearchResults();
  EXPECT_EQ(host.log, (std::vector<std::string>{"Create", "Move 1,2,300,400", "Refresh", "CloseSearch"}));
  // The title goes to the folder tree by a queued event.
  ctrl->SetRootName("Disk (C:)");
  EXPECT_EQ(model->GetDirectoryRoot()->GetDisplayName(), "Disk (C:)");
  ctrl->SetContainer(nullptr);
}

class RecordingList : public IListModel {
 public:
  void SetShownNode(CBindingNode* node) override { shown = node; }
  void InsertRow(CBindingNode* node, CFileNode* file) override { rows.push_back({node, file}); }
  void SetRowCheck(CBindingNode*, int state) override { rowChecks.push_back(state); }
  void SetAllRows(int state) override { allRows.push_back(state); }
  void ClearAll() override { ++clears; }
  CBindingNode* shown = nullptr;
  std::vector<std::pair<CBindingNode*, CFileNode*>> rows;
  std::vector<int> rowChecks, allRows;
  int clears = 0;
};

TEST_F(BrowserNodes, TheShownFolderHearsOfItsNewRowsAndChecks) {
  RecordingList list;
  model->SetListModel(&list);
  HandTree t;
  model->AddRoot(t.root, nullptr, nullptr, false);
  std::vector<CFileNode*> top{t.a, t.b}, accepted;
  CFileSelCtrl::GetInstance()->AddNodesEx(&top, &accepted, 0);
  CDirectoryNode* a = FolderAt(model, "/A");
  model->SetShownNode(a);
  std::vector<CFileNode*> more{t.deep, t.a1, t.a2, t.b1};
  CFileSelCtrl::GetInstance()->AddNodesEx(&more, &accepted, 0);
  model->DrainEvents();
  EXPECT_EQ(list.shown, a);
  ASSERT_EQ(list.rows.size(), 3u);  // the Deep folder's row, then a1 and a2; b1 is elsewhere
  EXPECT_NE(list.rows[0].first, nullptr);
  EXPECT_EQ(list.rows[1].second, t.a1);
  EXPECT_EQ(list.rows[2].second, t.a2);
  // A click on the shown folder sets all its rows.
  model->Click(a, kChecked);
  model->DrainEvents();
  EXPECT_EQ(list.allRows, (std::vector<int>{kChecked}));
  // RemoveRoot empties the list and drops the shown folder.
  model->RemoveRoot(t.root);
  EXPECT_EQ(list.clears, 1);
  EXPECT_EQ(model->GetShownNode(), nullptr);
}

// A visitor that stops the walk after three nodes.
bool StopAfterThree(CFileNode*, void* context) { return ++*static_cast<int*>(context) < 3; }

TEST_F(BrowserNodes, WalkStopsWhenTheVisitorSaysSo) {
  HandTree t;
  int seen = 0;
  model->AddRoot(t.root, &StopAfterThree, &seen, true);
  EXPECT_EQ(seen, 3);
  // The root and two of its children were visited; two entries placed.
  EXPECT_EQ(FolderAt(model, "/")->GetEntryCount(), 2);
}

TEST_F(BrowserNodes, PathFilterHidesFilesFromClicksAndCounts) {
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> shown;  // files placed in the folder tree
  };
  const std::vector<Case> cases = {
      {{}, {"/A/a1.txt", "/A/a2.jpg", "/A/Deep/d1.txt", "/B/b1.txt", "/r1.txt"}},
      {{"/A"}, {"/A/a1.txt", "/A/a2.jpg"}},
      {{"/a/deep/"}, {"/A/Deep/d1.txt"}},
      {{"/A/Deep", "/A"}, {"/A/Deep/d1.txt"}},  // the first added decides for /A: not open
      {{"/A", "/A/Deep"}, {"/A/Deep/d1.txt", "/A/a1.txt", "/A/a2.jpg"}},
      {{""}, {"/A/a1.txt", "/A/a2.jpg", "/A/Deep/d1.txt", "/B/b1.txt", "/r1.txt"}},
      {{"/"}, {"/A/a1.txt", "/A/a2.jpg", "/A/Deep/d1.txt", "/B/b1.txt", "/r1.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.filters));
    CFileSelCtrl::GetInstance()->Reset();
    HandTree t;
    for (const std::string& f : c.filters) CFileSelCtrl::GetInstance()->AddPathFilter(f);
    // Fed as the deleted-file scan feeds: a flat root, then its entries top-down.
    model->AddRoot(t.root, nullptr, nullptr, false);
    std::vector<CFileNode*> feed{t.a, t.b, t.empty, t.r1, t.deep, t.a1, t.a2, t.b1, t.d1}, accepted;
    CFileSelCtrl::GetInstance()->AddNodesEx(&feed, &accepted, 0);
    std::vector<std::string> shown, acceptedFiles;
    for (CFileNode* n : accepted) {
      if (!IsFolder(n)) acceptedFiles.push_back(PathOfNode(n));
    }
    CollectPaths(FolderAt(model, "/"), "", &shown);
    std::sort(shown.begin(), shown.end());
    std::sort(acceptedFiles.begin(), acceptedFiles.end());
    std::vector<std::string> want = c.shown;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(shown, want);
    EXPECT_EQ(acceptedFiles, want);
    // A root click selects only what is shown.
    model->Click(model->GetDirectoryRoot(), kChecked);
    for (CFileNode* f : {t.a1, t.a2, t.d1, t.b1, t.r1}) {
      const bool isShown = std::find(shown.begin(), shown.end(), PathOfNode(f)) != shown.end();
      EXPECT_EQ(f->GetSelectState(), isShown ? kSelected : kNotSelected) << NodeName(f);
    }
    model->RemoveRoot(t.root);
  }
}

}  // namespace
}  // namespace nvk::test::browser

namespace nvk::test::browser {
namespace {

// The program's icon cache as the model sees it: fixed entries, the extension icons counted up
// from 100 (an extension it has no icon for keeps its category's).
class FakeIcons : public IBrowserIcons {
 public:
  const IconEntry* GetFolderEntry(const std::string& folder) override {
    asked.push_back(folder);
    return &folderEntry;
  }
  const IconEntry* GetDriveEntry() override { return &driveEntry; }
  int AddExtensionIcon(const std::string& extension, int fallback) override {
    if (extension == "txt") return fallback;
    return next++;
  }
  IconEntry folderEntry{41, "File folder"};
  IconEntry driveEntry{7, "Local Disk"};
  std::vector<std::string> asked;
  int next = 100;
};

class BrowserIcons : public BrowserFixture {
 protected:
  void TearDown() override {
    SetBrowserIcons(nullptr);
    BrowserFixture::TearDown();
  }
};

TEST_F(BrowserIcons, NodesTakeTheirIconsThroughTheIconInterface) {
  struct Case {
    bool withIcons;
    int folder, drive, jpg, txt;
  };
  for (const Case& c : std::vector<Case>{{false, 0, 0, 1, 3}, {true, 41, 7, 100, 3}}) {
    SCOPED_TRACE(c.withIcons);
    FakeIcons icons;
    SetBrowserIcons(c.withIcons ? &icons : nullptr);
    model->CreateRoots(TypeXml(), LocalFileTime(2026, 6, 15, 12));
    CFileSystemNode* root = CFileSystemNode::Create();
    root->SetFileSystemType(kFsFAT32);
    CFileNode* dir = MakeDir(2, 0, "icons");
    root->AddChild(dir);
    model->AddRoot(root, nullptr, nullptr, true);
    CDirectoryNode* part = FolderAt(model, "/");
    ASSERT_NE(part, nullptr);
    CDirectoryNode* folder = FolderAt(model, "/icons");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->GetIconIndex(), c.folder);
    EXPECT_EQ(part->GetIconIndex(), c.drive);
    EXPECT_EQ(model->GetDirectoryRoot()->GetIconIndex(), c.drive);
    EXPECT_EQ(folder->GetIconEntry() != nullptr, c.withIcons);
    EXPECT_EQ(part->HasOwnIcon(), true);
    std::map<std::string, int> byExt;
    for (CFileVirtualNode* cat : model->GetTypeRoot()->Children()) {
      for (CFileVirtualNode* g : cat->Children()) byExt[g->GetLabel()] = g->GetIconIndex();
    }
    EXPECT_EQ(byExt["jpg"], c.jpg);
    EXPECT_EQ(byExt["txt"], c.txt);
    // The folder entry is looked up once, as the language folder.
    if (c.withIcons) {
      EXPECT_EQ(icons.asked.size(), 1u);
      EXPECT_EQ(icons.asked.front(), CFileSelCtrlConfig::GetInstance()->GetLanguageFolder());
    }
    model->RemoveRoot(root);
    CFileNode::DeleteNode(dir);
    CFileNode::DeleteNode(root);
    model->ReleaseRoots();
    SetBrowserIcons(nullptr);
  }
}

}  // namespace
}  // namespace nvk::test::browser
