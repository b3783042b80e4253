// A real deleted-file scan of a FAT kit image through the scan driver into the browser's
// windows, offscreen: the panes follow the scan, the type and date groups match the manifest,
// and a click on a folder's check box in the views, the entry's CommitSelection and the writer's
// folder job give exactly the files below that folder, byte for byte.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <map>
#include <set>

#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/FileListCtrl.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/WndLeftView.h"
#include "file_browser/views/WndRightView.h"
#include "model/recover/RecoverJob.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/file_browser/views/BrowserWindowFixture.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/OverlayDevice.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::browser {
namespace {

// Pictures, documents and audio in their folders, a folder of a few hundred files, dates over
// three years; some files and one whole folder deleted afterwards.
KitImage ViewsFat() {
  Content c;
  c.Dir("/Pictures").Dir("/Documents").Dir("/Music").Dir("/Many").Dir("/Gone");
  struct Group {
    const char* folder;
    std::vector<const char*> exts;
    int count;
  } groups[] = {{"/Pictures", {"jpg", "png", "JPG"}, 18},
                {"/Documents", {"doc", "pdf", "txt"}, 15},
                {"/Music", {"mp3", "wav"}, 10},
                {"/Many", {"dat"}, 300},
                {"/Gone", {"jpg", "txt"}, 6}};
  const int64_t start = 1640995200;  // 2022-01-01 00:00 UTC
  const int64_t span = 3 * 365 * 86400LL;
  std::vector<std::string> doomed;
  int i = 0;
  for (const Group& g : groups) {
    for (int k = 0; k < g.count; ++k, ++i) {
      const std::string name = std::string(g.folder) + "/Recovered item " + std::to_string(i) + "." + g.exts[static_cast<size_t>(k) % g.exts.size()];
      c.File(name, std::string(static_cast<size_t>(300 + 41 * (i % 97)), static_cast<char>('A' + i % 26)) + std::to_string(i));
      c.Time(name, start + span * i / 349);
      if (std::string(g.folder) != "/Gone" && k % 4 != 1) doomed.push_back(name);
    }
  }
  for (const std::string& name : doomed) c.Delete(name);
  c.Delete("/Gone");
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 32 * kMiB;
  return MakeFat(options, c);
}

// The rows below a tree row, as '/'-paths of their labels.
void RowPaths(TreeRow* row, const std::string& prefix, std::set<std::string>* out) {
  for (TreeRow* c : row->children) {
    const std::string p = prefix + "/" + c->text;
    out->insert(p);
    RowPaths(c, p, out);
  }
}

TreeRow* ChildRow(TreeRow* row, const std::string& text) {
  for (TreeRow* c : row->children)
    if (c->text == text) return c;
  return nullptr;
}

// A left click on a tab of the left pane's strip.
void ClickTab(CWndLeftView* left, int id) {
  for (const auto& t : left->TabStrip()->State().Tabs()) {
    if (t.id != id) continue;
    QTest::mouseClick(left->TabStrip(), Qt::LeftButton, {}, QPoint((t.left + t.right) / 2, CTabStripState::kTopBand + 8));
    return;
  }
  ADD_FAILURE() << "no tab " << id;
}

std::string LowerExt(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string e = path.substr(dot + 1);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return e;
}

class ViewsScan : public BrowserWindowFixture {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    BrowserFixture::SetUp();
    CreateWindows(1000, 640);
    QApplication::processEvents();
  }
  void TearDown() override {
    DestroyWindows();
    BrowserFixture::TearDown();
  }
  // The scan, with this thread serving the views' queue meanwhile; the entry hears of its start
  // and end as the progress strip tells it.
  bool Scan(BrowserScan& scan) {
    CFileSelCtrl::GetInstance()->SetScanning(1);
    QApplication::processEvents();
    if (scan.graph.DoScan(0) != 0) return false;
    while (scan.strip.GetEndings().empty()) {
      QApplication::processEvents();
      QTest::qWait(2);
    }
    scan.graph.StopWorker();
    CFileSelCtrl::GetInstance()->SetScanning(0);
    for (int k = 0; k < 5; ++k) {
      QApplication::processEvents();
      model->DrainEvents();
    }
    return true;
  }
  // Shows a folder node in the details list and waits for its rows.
  void ShowInList(CBindingNode* node) {
    CFileListData* list = CFileListData::GetNormal();
    model->SetShownNode(node);
    model->DrainEvents();
    list->ShowFolder(node);
    list->WaitLoadersIdle();
    while (model->DrainEvents() > 0) {
    }
    QApplication::processEvents();
  }
};

TEST_F(ViewsScan, ScanFillsTheViewsAndACheckClickRecoversOneFolder) {
  const KitImage image = ViewsFat();
  BrowserScan scan(image.path, kFsFAT16);
  CWndRightView* right = box->RightPane();
  ASSERT_TRUE(Scan(scan));
  // The panes learnt that the scan ended: every strip button is enabled again.
  EXPECT_TRUE(right->Strip()->Button(CWndRightCommand::kIconView)->Enabled());
  EXPECT_TRUE(box->TreePane()->PathTree()->IsReady());

  // The folder nodes hold exactly the manifest's deleted files, the deleted folder included.
  std::vector<std::string> want;
  std::set<std::string> wantFolders;
  std::map<std::string, int> wantExt;
  for (const ManifestEntry* e : image.manifest.Deleted()) {
    if (e->directory) {
      wantFolders.insert(e->path);
      continue;
    }
    want.push_back(e->path);
    ++wantExt[LowerExt(e->path)];
  }
  std::sort(want.begin(), want.end());
  CDirectoryNode* part = FolderAt(model, "/");
  ASSERT_NE(part, nullptr);
  std::vector<std::string> shown;
  CollectPaths(part, "", &shown);
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, want);
  EXPECT_NE(FolderAt(model, "/Gone"), nullptr);
  // Type groups: one per extension with the manifest's count; the date groups hold every file.
  std::map<std::string, int> typeGroups;
  for (CFileVirtualNode* category : model->GetTypeRoot()->Children())
    for (CFileVirtualNode* ext : category->Children())
      if (ext->GetEntryCount() > 0) typeGroups[ext->GetLabel()] += ext->GetEntryCount();
  // Extensions the type file does not name ("dat") count in the catch-all group alone.
  int named = 0;
  for (const auto& [ext, n] : typeGroups) {
    EXPECT_EQ(wantExt[ext], n) << ext;
    named += n;
  }
  EXPECT_EQ(typeGroups.count("dat"), 0u);
  EXPECT_EQ(named + wantExt["dat"] + wantExt[""], static_cast<int>(want.size()));
  EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), static_cast<int>(want.size()));
  EXPECT_EQ(model->GetDateRoot()->GetEntryCount(), static_cast<int>(want.size()));
  std::set<std::string> years;
  for (CFileVirtualNode* y : model->GetDateRoot()->Children())
    if (!y->IsLeaf() && y->GetEntryCount() > 0) years.insert(y->GetLabel());
  EXPECT_EQ(years, (std::set<std::string>{"2022", "2023", "2024"}));

  // The folder tree's rows below the partition are the manifest's folders of deleted files.
  CWndLeftView* left = box->TreePane();
  ASSERT_NE(left, nullptr);
  CFileTreeCtrl* pathTree = left->PathTree();
  TreeRow* top = pathTree->TopRow();
  ASSERT_NE(top, nullptr);
  // The partition's folders stand right under the top row (the scan's root is flat), or under
  // the partition's row.
  TreeRow* partRow = ChildRow(top, "Pictures") != nullptr ? top : (top->children.empty() ? top : top->children.front());
  std::set<std::string> rowFolders, manifestFolders;
  RowPaths(partRow, "", &rowFolders);
  for (const std::string& path : want)
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      manifestFolders.insert(path.substr(0, slash));
  EXPECT_EQ(rowFolders, manifestFolders);
  // The Type tab: a row per extension the type file names, with the manifest's count.
  ClickTab(left, CWndLeftView::kTabType);
  EXPECT_EQ(left->ShownTree(), CWndLeftView::kTabType);
  TreeRow* typeTop = left->TypeTree()->TopRow();
  ASSERT_NE(typeTop, nullptr);
  // Each group row reads "label (count)".
  std::set<std::string> typeRows, typeTexts;
  for (TreeRow* category : typeTop->children)
    for (TreeRow* ext : category->children) typeRows.insert(ext->node->GetDisplayName());
  for (const auto& [ext, n] : typeGroups) typeTexts.insert(ext + " (" + std::to_string(n) + ")");
  EXPECT_EQ(typeRows, typeTexts);
  // The Time tab: one row per year of the three.
  ClickTab(left, CWndLeftView::kTabTime);
  EXPECT_EQ(left->ShownTree(), CWndLeftView::kTabTime);
  std::set<std::string> yearRows, yearTexts;
  int dated = 0;
  for (TreeRow* y : left->TimeTree()->TopRow()->children) {
    if (y->node->GetEntryCount() == 0) continue;
    yearRows.insert(y->node->GetDisplayName());
    dated += y->node->GetEntryCount();
  }
  for (CFileVirtualNode* y : model->GetDateRoot()->Children())
    if (!y->IsLeaf() && y->GetEntryCount() > 0) yearTexts.insert(y->GetLabel() + " (" + std::to_string(y->GetEntryCount()) + ")");
  EXPECT_EQ(yearRows, yearTexts);
  EXPECT_EQ(dated, static_cast<int>(want.size()));
  box->grab();
  ClickTab(left, CWndLeftView::kTabPath);

  // A QTest click on /Pictures' check image in the folder tree.
  TreeRow* picturesRow = ChildRow(partRow, "Pictures");
  ASSERT_NE(picturesRow, nullptr);
  pathTree->expand(pathTree->Model()->IndexOf(partRow));
  pathTree->scrollTo(pathTree->Model()->IndexOf(picturesRow));
  QTest::mouseClick(pathTree->viewport(), Qt::LeftButton, {}, pathTree->CheckRect(picturesRow).center());
  while (model->DrainEvents() > 0) {
  }
  EXPECT_EQ(FolderAt(model, "/Pictures")->GetCheck(), kChecked);
  EXPECT_EQ(part->GetCheck(), kPartlyChecked);
  // And one on /Music's check box in the details list.
  ShowInList(part);
  CFileListCtrl* list = right->List();
  int musicRow = -1;
  for (int r = 0; r < list->Adapter()->rowCount(); ++r)
    if (list->Adapter()->CellText(r, 0) == "Music") musicRow = r;
  ASSERT_GE(musicRow, 0);
  list->scrollTo(list->Adapter()->index(musicRow, 0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->CheckRect(musicRow).center());
  while (model->DrainEvents() > 0) {
  }
  EXPECT_EQ(FolderAt(model, "/Music")->GetCheck(), kChecked);
  box->grab();

  // Commit, and the writer's folder job over the partition root.
  CFileSelCtrl::GetInstance()->CommitSelection();
  const std::vector<CFileNode*> roots = scan.graph.GetRoots();
  ASSERT_EQ(roots.size(), 1u);
  TempDir out;
  CRecoverJob job;
  job.driver = &scan.graph;
  EXPECT_EQ(job.RecoverFolder(nullptr, &scan.device, roots.front(), out.path().c_str(), nullptr, 0), 0);
  std::map<std::string, std::string> written, expected;
  for (const RecoveredFileReport& e : job.report)
    if (!e.path.empty()) written[e.name] = Sha256File(e.path);
  for (const ManifestEntry* e : image.manifest.Deleted())
    if (!e->directory && (e->path.rfind("/Pictures/", 0) == 0 || e->path.rfind("/Music/", 0) == 0))
      expected[e->Name()] = e->sha256;
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(written, expected);
}

// Byte-flipped copies of the image (in memory, through the overlay device) scanned into the
// windows: every folder shown in the list, each column sorted both ways, all rows checked and
// unchecked, the root checked and unchecked on each tab. Nothing may crash or hang.
TEST_F(ViewsScan, FlippedImagesBrowseWithoutHarm) {
  const KitImage image = ViewsFat();
  CWndLeftView* left = box->TreePane();
  ASSERT_NE(left, nullptr);
  for (uint64_t seed = 11; seed <= 13; ++seed) {
    SCOPED_TRACE(seed);
    CDiskDevice base(image.path, 512);
    OverlayDevice overlay(&base);
    ByteFlipper flipper(seed);
    for (int n = 0; n < 32; ++n) {
      const int64_t sector = static_cast<int64_t>(flipper.Below(4096));
      std::vector<uint8_t>& bytes = overlay.Sector(sector);
      flipper.Flip(std::span<uint8_t>(bytes.data(), bytes.size()), 1 + flipper.Below(16));
    }
    BrowserScan scan(image.path, kFsFAT16, {}, &overlay);
    ASSERT_TRUE(Scan(scan));
    std::vector<CBindingNode*> folders{model->GetDirectoryRoot()};
    for (size_t i = 0; i < folders.size() && folders.size() < 64; ++i)
      for (CBindingNode* c : *folders[i]->GetChildList()) folders.push_back(c);
    CFileListCtrl* list = box->RightPane()->List();
    for (CBindingNode* f : folders) {
      ShowInList(f);
      for (int column = 0; column < list->Adapter()->columnCount(); ++column) {
        list->SortByColumn(column);
        list->SortByColumn(column);
      }
      CFileListData::GetNormal()->CheckAll(true);
      CFileListData::GetNormal()->CheckAll(false);
      while (model->DrainEvents() > 0) {
      }
      (void)list->viewport()->grab();
    }
    for (int id = CWndLeftView::kTabPath; id <= CWndLeftView::kTabTime; ++id) {
      left->SelectTab(id);
      CFileTreeCtrl* t = left->Tree(id);
      t->expandAll();
      if (TreeRow* top = t->TopRow()) {
        model->Click(top->node, kChecked);
        model->Click(top->node, kUnchecked);
      }
      while (model->DrainEvents() > 0) {
      }
      (void)box->grab();
    }
    left->SelectTab(CWndLeftView::kTabPath);
    scan.Release();
    model->DrainEvents();
    CFileSelCtrl::GetInstance()->Reset();
    model->DrainEvents();
    QApplication::processEvents();
  }
}

}  // namespace
}  // namespace nvk::test::browser
