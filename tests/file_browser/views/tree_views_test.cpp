// The left pane with its three trees over the real browser model, drawn offscreen: rows per node,
// check clicks, timers, the reset flag, removal of a root, tab changes, hostile names, a folder
// chain 100,000 deep, and a real deleted-file scan of a kit FAT image into the trees.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>

#include <functional>
#include <memory>

#include "file_browser/LayoutValues.h"
#include "file_browser/views/ViewColors.h"
#include "file_browser/views/WndLeftView.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/ListTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/OverlayDevice.h"

using namespace nvk::test;
using namespace nvk::test::browser;

namespace {

// Every node of a model tree below root that the tree must show: folders always, groups with
// entries; each must have a row whose parent row is its parent's.
void TvExpectRowsMirrorNodes(CBindingNode* root, bool groups, int* counted) {
  std::vector<CBindingNode*> stack{root};
  while (!stack.empty()) {
    CBindingNode* n = stack.back();
    stack.pop_back();
    TreeRow* row = CFileTreeRows::RowOf(n);
    ASSERT_NE(row, nullptr) << n->GetDisplayName();
    EXPECT_EQ(row->node, n);
    if (n->GetParent() != nullptr) {
      EXPECT_EQ(row->parent, CFileTreeRows::RowOf(n->GetParent())) << n->GetDisplayName();
    }
    EXPECT_EQ(row->text, n->GetDisplayName());
    ++*counted;
    if (const std::vector<CBindingNode*>* kids = n->GetChildList()) {
      for (CBindingNode* k : *kids) {
        if (groups && k->IsEmpty()) {
          EXPECT_EQ(k->GetTreeItem(), nullptr) << k->GetDisplayName();
          continue;
        }
        stack.push_back(k);
      }
    }
  }
}

class TvLeftPane : public ListFixture {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    GetLayoutValues() = LayoutValues{};
    ListFixture::SetUp();
    model->SetUiThread(std::this_thread::get_id());
    pane = std::make_unique<CWndLeftView>();
    ASSERT_TRUE(pane->Create(model));
    pane->resize(300, 400);
    pane->show();
    model->DrainEvents();
    QApplication::processEvents();
  }
  void TearDown() override {
    g_bBrowserResetting = false;
    pane.reset();
    model->DrainEvents();
    ListFixture::TearDown();
  }
  void Feed(HandPartition& p) {
    model->AddRoot(p.root, nullptr, nullptr, true);
    model->DrainEvents();
    QApplication::processEvents();
  }
  // Shows the tab's tree and opens every row (small trees only).
  CFileTreeCtrl* Open(int tab) {
    pane->SelectTab(tab);
    model->DrainEvents();
    CFileTreeCtrl* t = pane->Tree(tab);
    t->expandAll();
    QApplication::processEvents();
    return t;
  }
  void ClickCheck(CFileTreeCtrl* t, CBindingNode* node) {
    TreeRow* row = CFileTreeRows::RowOf(node);
    ASSERT_NE(row, nullptr);
    t->scrollTo(t->Model()->IndexOf(row));
    QApplication::processEvents();
    const QRect r = t->CheckRect(row);
    ASSERT_TRUE(r.isValid());
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, r.center());
    model->DrainEvents();
  }
  // Runs a scan while this thread applies the model's events, as the window's loop does.
  bool ScanDraining(BrowserScan& scan) {
    if (scan.graph.DoScan(0) != 0) return false;
    while (scan.strip.GetEndings().empty()) {
      model->DrainEvents();
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    scan.graph.StopWorker();
    model->DrainEvents();
    return true;
  }
  std::unique_ptr<CWndLeftView> pane;
};

TEST_F(TvLeftPane, CreationShowsThePathTab) {
  const auto& tabs = pane->TabStrip()->State().Tabs();
  ASSERT_EQ(tabs.size(), 3u);
  EXPECT_EQ(tabs[0].caption, "Path");
  EXPECT_EQ(tabs[1].caption, "Type");
  EXPECT_EQ(tabs[2].caption, "Time");
  EXPECT_EQ(pane->TabStrip()->State().Active()->id, 1);
  EXPECT_TRUE(pane->TreeHost(1)->isVisible());
  EXPECT_FALSE(pane->TreeHost(2)->isVisible());
  EXPECT_FALSE(pane->TreeHost(3)->isVisible());
  EXPECT_EQ(pane->TreeHost(1)->geometry(), QRect(0, 32, 300, 368));
  EXPECT_EQ(pane->TabStrip()->geometry(), QRect(0, 0, 300, 32));
  // Each tree has its root as the top row; the folder tree is active and its top is shown.
  EXPECT_EQ(pane->PathTree()->TopRow()->node, model->GetDirectoryRoot());
  EXPECT_EQ(pane->TypeTree()->TopRow()->node, model->GetTypeRoot());
  EXPECT_EQ(pane->TimeTree()->TopRow()->node, model->GetDateRoot());
  EXPECT_EQ(model->GetActiveTree(), pane->PathTree());
  EXPECT_EQ(model->GetShownNode(), model->GetDirectoryRoot());
  EXPECT_EQ(pane->PathTree()->SelectedRow(), pane->PathTree()->TopRow());
  // The skinned bars sit beside the tree in place of its own.
  EXPECT_FALSE(pane->PathTree()->verticalScrollBar()->isVisible());
  EXPECT_EQ(pane->TreeHost(1)->VerticalBar()->sizeHint().width(), GetLayoutValues().scrollBar.size);
  // Drawn: the strip's gradient on top, the selected tab's white fill, the white tree below.
  const QImage img = pane->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const LayoutValues& lv = GetLayoutValues();
  const QColor top = QColor(img.pixel(200, 1));
  const QColor want = ColorOf(lv.commandColorTop);
  EXPECT_LE(std::abs(top.red() - want.red()) + std::abs(top.green() - want.green()) + std::abs(top.blue() - want.blue()), 12);
  EXPECT_EQ(QColor(img.pixel(tabs[0].left + 3, 28)), ColorOf(lv.tab.fillSelected));
  EXPECT_EQ(QColor(img.pixel(150, 300)), QColor(Qt::white));
}

TEST_F(TvLeftPane, EventsQueuedBeforeARemovalAreAppliedFirst) {
  HandPartition part;
  part.File("/Queued/a.jpg", 1, LocalFileTime(2025, 1, 2));
  part.File("/Queued/Deeper/b.txt", 1, LocalFileTime(2024, 1, 2));
  // The additions wait in the queue when the root goes; the removal's drain applies them first,
  // so no row is left behind for a node the model has dropped.
  model->AddRoot(part.root, nullptr, nullptr, true);
  model->RemoveRoot(part.root);
  model->DrainEvents();
  EXPECT_EQ(pane->PathTree()->Model()->Rows().RowCount(), 1u);
  EXPECT_EQ(pane->TypeTree()->Model()->Rows().RowCount(), 1u);
  EXPECT_EQ(pane->TimeTree()->Model()->Rows().RowCount(), 1u);
}

TEST_F(TvLeftPane, RowsMirrorTheModelInEveryTree) {
  HandPartition part;
  part.File("/Alpha/Inner/a.jpg", 10, LocalFileTime(2025, 3, 4));
  part.File("/Alpha/b.mp3", 20, LocalFileTime(2024, 7, 1));
  part.File("/beta/c.txt", 30, LocalFileTime(2026, 1, 9));
  part.File("/Gamma/d.zzq", 40, 0);
  part.File("/top.jpg", 50, LocalFileTime(2025, 3, 5));
  Feed(part);
  int folders = 0, types = 0, dates = 0;
  TvExpectRowsMirrorNodes(model->GetDirectoryRoot(), false, &folders);
  TvExpectRowsMirrorNodes(model->GetTypeRoot(), true, &types);
  TvExpectRowsMirrorNodes(model->GetDateRoot(), true, &dates);
  EXPECT_EQ(folders, 6);  // root, partition, Alpha, Inner, beta, Gamma
  EXPECT_EQ(pane->PathTree()->Model()->Rows().RowCount(), 6u);
  EXPECT_GT(types, 2);
  EXPECT_GT(dates, 2);
  // Ordinary folders (kind 1) go to the front: the last to arrive is first.
  TreeRow* partRow = pane->PathTree()->TopRow()->children.at(0);
  ASSERT_EQ(partRow->children.size(), 3u);
  for (TreeRow* r : partRow->children) EXPECT_EQ(r->node->GetNodeKind(), 1);
  // The view shows the rows: labels on screen and the check images drawn.
  CFileTreeCtrl* t = Open(1);
  EXPECT_EQ(t->Model()->rowCount(t->Model()->index(0, 0)), 1);
  EXPECT_EQ(t->Model()->data(t->Model()->IndexOf(partRow), Qt::DisplayRole).toString().toStdString(), partRow->text);
  const QImage img = t->viewport()->grab().toImage();
  const QRect check = t->CheckRect(partRow);
  EXPECT_EQ(QColor(img.pixel(check.left() + 1, check.center().y())), QColor(120, 120, 120));
}

TEST_F(TvLeftPane, CheckClicks) {
  HandPartition part;
  part.File("/A/one.txt");
  part.File("/A/Sub/two.txt");
  part.File("/A/Sub/three.jpg");
  part.File("/B/four.txt");
  Feed(part);
  CDirectoryNode* a = FolderAt(model, "/A");
  CDirectoryNode* sub = FolderAt(model, "/A/Sub");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(sub, nullptr);
  CFileTreeCtrl* t = Open(1);
  // While a scan runs a click on the check image changes no check; it selects the row.
  pane->SetReady(false);
  ClickCheck(t, sub);
  EXPECT_EQ(sub->GetCheck(), kUnchecked);
  EXPECT_EQ(t->SelectedRow(), CFileTreeRows::RowOf(sub));
  EXPECT_EQ(model->GetShownNode(), sub);

  bool reported = false, any = false;
  model->onChecked = [&](bool b) { reported = true; any = b; };
  pane->SetReady(true);
  ClickCheck(t, sub);
  EXPECT_EQ(sub->GetCheck(), kChecked);
  EXPECT_EQ(a->GetCheck(), kPartlyChecked);
  EXPECT_EQ(CFileTreeRows::RowOf(sub)->check, kChecked);
  EXPECT_EQ(CFileTreeRows::RowOf(a)->check, kPartlyChecked);
  EXPECT_TRUE(reported);
  EXPECT_TRUE(any);
  // The other trees are dirty now; the click neither selected nor expanded anything.
  EXPECT_TRUE(pane->TypeTree()->IsDirty());
  EXPECT_TRUE(pane->TimeTree()->IsDirty());
  EXPECT_EQ(t->SelectedRow(), CFileTreeRows::RowOf(sub));
  // A partly checked folder's click unchecks its whole subtree.
  reported = false;
  ClickCheck(t, a);
  EXPECT_EQ(a->GetCheck(), kUnchecked);
  EXPECT_EQ(sub->GetCheck(), kUnchecked);
  EXPECT_EQ(CFileTreeRows::RowOf(sub)->check, kUnchecked);
  EXPECT_TRUE(reported);
  EXPECT_FALSE(any);
  // The Type tab refreshes its dirty check images before it shows.
  ClickCheck(t, a);
  pane->SelectTab(2);
  model->DrainEvents();
  EXPECT_FALSE(pane->TypeTree()->IsDirty());
  EXPECT_EQ(pane->TypeTree()->TopRow()->check, model->GetTypeRoot()->GetCheck());
  EXPECT_NE(pane->TypeTree()->TopRow()->check, kUnchecked);
  EXPECT_TRUE(pane->TreeHost(2)->isVisible());
  EXPECT_FALSE(pane->TreeHost(1)->isVisible());
  model->onChecked = nullptr;
}

TEST_F(TvLeftPane, ChildlessTopSwallowsTheClick) {
  CFileTreeCtrl* types = Open(2);
  types->SetReady(true);
  TreeRow* top = types->TopRow();
  ASSERT_TRUE(top->children.empty());
  types->clearSelection();
  types->setCurrentIndex(QModelIndex());
  ClickCheck(types, top->node);
  EXPECT_EQ(top->node->GetCheck(), kUnchecked);
  EXPECT_EQ(types->SelectedRow(), nullptr);
  // The folder tree with no result roots does the same.
  CFileTreeCtrl* folders = Open(1);
  folders->SetReady(true);
  ClickCheck(folders, folders->TopRow()->node);
  EXPECT_EQ(folders->TopRow()->node->GetCheck(), kUnchecked);
}

TEST_F(TvLeftPane, TimersRelabelWhileScanningAndOpenAtTheEnd) {
  HandPartition part;
  part.File("/Dir/one.jpg", 1, LocalFileTime(2025, 3, 4));
  pane->SetReady(false);
  EXPECT_TRUE(pane->TypeTree()->TimerActive(1));
  EXPECT_TRUE(pane->TimeTree()->TimerActive(1));
  EXPECT_FALSE(pane->PathTree()->TimerActive(1));
  Feed(part);
  CFileTreeCtrl* types = Open(2);
  TreeRow* top = types->TopRow();
  ASSERT_FALSE(top->children.empty());
  TreeRow* group = top->children.front();
  const std::string before = group->text;
  // More files reach the group: its label keeps the old count until the next tick.
  for (int i = 0; i < 3; ++i) model->AddFileNode(part.File("/Dir/more" + std::to_string(i) + ".jpg", 1, LocalFileTime(2025, 3, 4)));
  model->DrainEvents();
  EXPECT_EQ(group->text, before);
  types->OnTimer(1);
  EXPECT_NE(group->text, before);
  EXPECT_EQ(group->text, group->node->GetDisplayName());
  // The tick itself, a second later.
  const std::string second = group->text;
  model->AddFileNode(part.File("/Dir/tick.jpg", 1, LocalFileTime(2025, 3, 4)));
  model->DrainEvents();
  EXPECT_EQ(group->text, second);
  QTest::qWait(1300);
  EXPECT_NE(group->text, second);

  // Ready: the tick stops, and 100 ms later each tree opens its first row and scrolls left.
  pane->PathTree()->collapseAll();
  types->collapseAll();
  types->horizontalScrollBar()->setRange(0, 100);
  types->horizontalScrollBar()->setValue(50);
  pane->SetReady(true);
  EXPECT_FALSE(types->TimerActive(1));
  EXPECT_TRUE(types->TimerActive(2));
  QTest::qWait(300);
  EXPECT_FALSE(types->TimerActive(2));
  EXPECT_TRUE(types->isExpanded(types->Model()->IndexOf(types->Model()->Rows().ChooseRowToOpen())));
  EXPECT_EQ(types->horizontalScrollBar()->value(), 0);
  CFileTreeCtrl* folders = pane->PathTree();
  TreeRow* partRow = folders->TopRow()->children.front();
  EXPECT_EQ(folders->Model()->Rows().ChooseRowToOpen(), partRow);
  EXPECT_TRUE(folders->isExpanded(folders->Model()->IndexOf(partRow)));
}

TEST_F(TvLeftPane, ResettingFlagSuppressesSelectionChanges) {
  HandPartition part;
  part.File("/A/x.txt");
  part.File("/B/y.txt");
  Feed(part);
  CFileTreeCtrl* t = Open(1);
  CDirectoryNode* a = FolderAt(model, "/A");
  CDirectoryNode* b = FolderAt(model, "/B");
  t->setCurrentIndex(t->Model()->IndexOf(CFileTreeRows::RowOf(a)));
  model->DrainEvents();
  EXPECT_EQ(model->GetShownNode(), a);
  g_bBrowserResetting = true;
  t->setCurrentIndex(t->Model()->IndexOf(CFileTreeRows::RowOf(b)));
  model->DrainEvents();
  EXPECT_EQ(model->GetShownNode(), a);
  g_bBrowserResetting = false;
  // A press on the label (not the check image) selects as usual.
  const QRect r = t->visualRect(t->Model()->IndexOf(CFileTreeRows::RowOf(a)));
  QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 40, r.center().y()));
  model->DrainEvents();
  EXPECT_EQ(model->GetShownNode(), a);
  EXPECT_EQ(t->SelectedRow(), CFileTreeRows::RowOf(a));
}

TEST_F(TvLeftPane, RemovingARootPrunesAndKeepsTheSelection) {
  HandPartition one, two;
  one.File("/OnlyOne/a.jpg", 1, LocalFileTime(2025, 1, 2));
  one.File("/OnlyOne/b.mp3", 1, LocalFileTime(2019, 1, 2));
  two.File("/Kept/c.jpg", 1, LocalFileTime(2025, 1, 3));
  Feed(one);
  Feed(two);
  CFileTreeCtrl* folders = Open(1);
  const size_t before = folders->Model()->Rows().RowCount();
  CDirectoryNode* gone = FolderAt(model, "/OnlyOne");
  ASSERT_NE(gone, nullptr);
  // The selected folder stays shown when another root goes.
  TreeRow* keptPart = nullptr;
  for (TreeRow* r : folders->TopRow()->children)
    if (r->node->GetBoundNode() == two.root) keptPart = r;
  ASSERT_NE(keptPart, nullptr);
  ASSERT_FALSE(keptPart->children.empty());
  CBindingNode* kept = keptPart->children.front()->node;
  folders->SelectNodeItem(keptPart->children.front());
  model->DrainEvents();
  gone->AddRef();
  model->RemoveRoot(one.root);
  model->DrainEvents();
  EXPECT_EQ(gone->GetTreeItem(), nullptr);
  gone->Release();
  EXPECT_EQ(folders->Model()->Rows().RowCount(), before - 2);
  EXPECT_EQ(model->GetShownNode(), kept);
  // The audio and 2019 groups are gone from the other trees; what stays mirrors the model.
  int n = 0;
  TvExpectRowsMirrorNodes(model->GetTypeRoot(), true, &n);
  TvExpectRowsMirrorNodes(model->GetDateRoot(), true, &n);
  for (TreeRow* r : pane->TypeTree()->TopRow()->children) EXPECT_FALSE(r->node->IsEmpty()) << r->text;
  // With nothing selected, the list shows the top.
  folders->clearSelection();
  folders->setCurrentIndex(QModelIndex());
  model->RemoveRoot(two.root);
  model->DrainEvents();
  EXPECT_EQ(model->GetShownNode(), model->GetDirectoryRoot());
  EXPECT_EQ(folders->Model()->Rows().RowCount(), 1u);
}

TEST_F(TvLeftPane, ClearLanguageAndDestruction) {
  HandPartition part;
  part.File("/Kept/a.jpg", 1, LocalFileTime(2025, 1, 2));
  Feed(part);
  pane->SetReady(true);
  // A language change relabels the ready trees.
  GroupLabels labels = GetGroupLabels();
  const GroupLabels saved = labels;
  labels.types[0] = "Alle Dateitypen";
  SetGroupLabels(labels);
  model->RelabelGroups();
  pane->ReloadText();
  EXPECT_EQ(pane->TypeTree()->TopRow()->text.rfind("Alle Dateitypen", 0), 0u) << pane->TypeTree()->TopRow()->text;
  SetGroupLabels(saved);
  model->RelabelGroups();
  // The tree holds one reference per row and gives it back when it goes.
  CDirectoryNode* kept = FolderAt(model, "/Kept");
  ASSERT_NE(kept, nullptr);
  kept->AddRef();
  const int held = kept->GetRefCount();
  pane.reset();
  EXPECT_EQ(kept->GetRefCount(), held - 1);
  EXPECT_EQ(kept->GetTreeItem(), nullptr);
  kept->Release();
}

TEST_F(TvLeftPane, ClearLeavesEachTreeItsTop) {
  HandPartition part;
  part.File("/Gone/a.jpg", 1, LocalFileTime(2025, 1, 2));
  Feed(part);
  CFileTreeCtrl* types = pane->TypeTree();
  ASSERT_GT(types->Model()->Rows().RowCount(), 1u);
  model->Clear();
  model->DrainEvents();
  for (int id = 1; id <= 3; ++id) {
    CFileTreeCtrl* t = pane->Tree(id);
    EXPECT_EQ(t->Model()->Rows().RowCount(), 1u) << id;
    EXPECT_EQ(t->TopRow()->check, kUnchecked) << id;
    EXPECT_EQ(t->TopRow()->text, t->TopRow()->node->GetDisplayName()) << id;
  }
  // The next scan's nodes come in again.
  HandPartition again;
  again.File("/Again/b.txt");
  Feed(again);
  EXPECT_NE(FolderAt(model, "/Again")->GetTreeItem(), nullptr);
}

TEST_F(TvLeftPane, SearchTabComesAndGoes) {
  std::vector<std::string> log;
  pane->onSearchMode = [&](bool on) {
    log.push_back(on ? "search" : "normal");
    pane->SetInSearchMode(on);
  };
  pane->onSearchClosed = [&] { log.push_back("closed"); };
  // Through the strip: Time, then the search twice, then its close mark.
  const auto& tabs = pane->TabStrip()->State().Tabs();
  QTest::mouseMove(pane->TabStrip(), QPoint(tabs[2].left + 5, 20));
  QTest::mouseClick(pane->TabStrip(), Qt::LeftButton, {}, QPoint(tabs[2].left + 5, 20));
  EXPECT_EQ(pane->ShownTree(), 3);
  EXPECT_TRUE(pane->ShowSearchTab(4));
  EXPECT_TRUE(pane->ShowSearchTab(4));
  ASSERT_EQ(tabs.size(), 4u);
  EXPECT_EQ(pane->ShownTree(), -1);
  EXPECT_TRUE(CFileListData::IsSearchView());
  EXPECT_FALSE(pane->TreeHost(3)->isVisible());
  EXPECT_TRUE(pane->IsInSearchMode());
  const CTabStripState::Tab search = tabs[3];
  QTest::mouseMove(pane->TabStrip(), QPoint(search.right - 9, 20));
  QTest::mouseClick(pane->TabStrip(), Qt::LeftButton, {}, QPoint(search.right - 9, 20));
  EXPECT_EQ(tabs.size(), 3u);
  EXPECT_EQ(pane->ShownTree(), 3);
  EXPECT_EQ(pane->TabStrip()->State().Active()->id, 3);
  EXPECT_FALSE(CFileListData::IsSearchView());
  EXPECT_TRUE(pane->TreeHost(3)->isVisible());
  EXPECT_EQ(log, (std::vector<std::string>{"search", "closed", "normal"}));
  // A tree tab while searching: the normal view again, and the Search tab stays.
  pane->ShowSearchTab(4);
  pane->SelectTab(1);
  EXPECT_EQ(tabs.size(), 4u);
  EXPECT_FALSE(CFileListData::IsSearchView());
  EXPECT_FALSE(pane->IsInSearchMode());
  EXPECT_TRUE(pane->TreeHost(1)->isVisible());
  EXPECT_EQ(pane->ShownTree(), 1);
  pane->CloseTab(4);
  EXPECT_EQ(pane->ShownTree(), 1);
  // Captions from the layout: a new Type caption is laid out again from x = 6.
  std::snprintf(GetLayoutValues().treeNames[1], 20, "%s", "File types");
  pane->LoadLayout();
  pane->ReloadText();
  EXPECT_EQ(tabs[1].caption, "File types");
  EXPECT_EQ(tabs[0].left, 6);
  EXPECT_EQ(tabs[1].left, tabs[0].right + 1);
}

TEST_F(TvLeftPane, HostileNamesDrawOnOneLine) {
  HandPartition part;
  const std::string names[] = {
      "line\nbreak", "tab\there\r", std::string("nul\0inside", 10), "\xe2\x80\xae" "evil-override",
      "\xe2\x81\xa6isolate", std::string(255, 'n'), "bad\xff\xfe utf8", "\xef\xbf\xbd replacement",
  };
  for (const std::string& n : names) part.File("/" + n + "/f.txt", ~0ull, ~0ull);
  part.File("/y30828/f.txt", 0, LocalFileTime(30828, 1, 1));
  Feed(part);
  CFileTreeCtrl* t = Open(1);
  CFileTreeCtrl* dates = Open(3);
  pane->SelectTab(1);
  TreeRow* partRow = t->TopRow()->children.front();
  ASSERT_EQ(partRow->children.size(), std::size(names) + 1);
  for (TreeRow* r : partRow->children) {
    const QString shown = t->Model()->data(t->Model()->IndexOf(r), Qt::DisplayRole).toString();
    for (QChar c : shown) {
      EXPECT_GE(c.unicode(), 0x20) << r->text;
      EXPECT_FALSE(c.unicode() >= 0x202a && c.unicode() <= 0x202e) << r->text;
      EXPECT_FALSE(c.unicode() >= 0x2066 && c.unicode() <= 0x2069) << r->text;
    }
  }
  // Drawn with every row open, in both trees; a row keeps one line's height.
  for (CFileTreeCtrl* tree : {t, dates}) {
    tree->expandAll();
    const QImage img = tree->viewport()->grab().toImage();
    EXPECT_FALSE(img.isNull());
  }
  const QRect a = t->visualRect(t->Model()->IndexOf(partRow->children[0]));
  const QRect b = t->visualRect(t->Model()->IndexOf(partRow->children[1]));
  EXPECT_EQ(a.height(), b.height());
  EXPECT_LT(a.height(), 2 * QFontMetrics(t->font()).height());
}

// A folder tree of more than 65,535 open rows: the skinned bar's drag reaches the view whole.
TEST_F(TvLeftPane, SkinnedBarDragsPastSixteenBitsInAWideTree) {
  constexpr int kFolders = 70000;
  HandPartition part;
  for (int i = 0; i < kFolders; ++i) {
    CFileNode* d = MakeDir(1000 + i, part.root->GetId(), "w" + std::to_string(i));
    part.root->AddChild(d);
  }
  Feed(part);
  CFileTreeCtrl* t = pane->PathTree();
  t->expand(t->Model()->IndexOf(t->TopRow()));
  t->expand(t->Model()->IndexOf(t->TopRow()->children.front()));
  QApplication::processEvents();
  CFileSelScrollWnd* host = pane->TreeHost(1);
  host->Sync();
  QScrollBar* native = t->verticalScrollBar();
  ASSERT_GT(native->maximum(), 65535);
  const CScrollBarState& v = host->VerticalBar()->State();
  EXPECT_EQ(v.MaxScrollPos(), native->maximum());
  ASSERT_TRUE(v.HasThumb());
  const ViewRect thumb = v.GetPart(CScrollBarState::kThumb).rect;
  QTest::mousePress(host->VerticalBar(), Qt::LeftButton, {}, QPoint(4, thumb.top + 1));
  const int y = thumb.top + 1 + v.TrackLength();  // past the end: clamps at the last page
  QMouseEvent move(QEvent::MouseMove, QPointF(4, y), QPointF(host->VerticalBar()->mapToGlobal(QPoint(4, y))),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(host->VerticalBar(), &move);
  EXPECT_GT(native->value(), 65535);
  EXPECT_EQ(native->value(), native->maximum());
  EXPECT_EQ(v.TrackPos(), native->value());
  QTest::mouseRelease(host->VerticalBar(), Qt::LeftButton, {}, QPoint(4, y));
  // The rows on screen are the ones the position names.
  const QModelIndex first = t->indexAt(QPoint(30, 2));
  ASSERT_TRUE(first.isValid());
  EXPECT_GT(first.row(), 65535 - 2);
}

TEST_F(TvLeftPane, ChainOfAHundredThousandFolders) {
  constexpr int kDepth = 100000;
  HandPartition part;
  CFileNode* at = part.root;
  for (int i = 0; i < kDepth; ++i) {
    CFileNode* d = MakeDir(1000 + i, at->GetId(), "d" + std::to_string(i));
    at->AddChild(d);
    at = d;
  }
  at->AddChild(MakeFile(1000 + kDepth, at->GetId(), "deep.txt", 5));
  Feed(part);
  CFileTreeCtrl* t = pane->PathTree();
  EXPECT_EQ(t->Model()->Rows().RowCount(), static_cast<size_t>(kDepth + 2));
  // The end of the scan: the full refresh recomputes every check through the chain.
  pane->SetReady(true);
  t->OnTimer(2);
  model->DrainEvents();
  QApplication::processEvents();
  ClickCheck(t, t->TopRow()->node);
  EXPECT_EQ(model->GetDirectoryRoot()->GetCheck(), kChecked);
  CFileNode* deepFile = at->GetFirstChild();
  EXPECT_EQ(deepFile->GetSelectState() + 1, kChecked);
  ClickCheck(t, t->TopRow()->node);
  EXPECT_EQ(deepFile->GetSelectState() + 1, kUnchecked);
  t->RefreshCheckImages(true);
  model->DrainEvents();
  // Removing the root takes the whole chain without recursion.
  model->RemoveRoot(part.root);
  model->DrainEvents();
  EXPECT_EQ(t->Model()->Rows().RowCount(), 1u);
}

// A real deleted-file scan of a kit FAT image: the trees mirror what the scan found.
TEST_F(TvLeftPane, KitFatScanFillsTheTrees) {
  Content c;
  c.Dir("/Photos").Dir("/Photos/Trip").Dir("/Docs").Dir("/Music");
  const char* exts[] = {"jpg", "txt", "mp3", "png", "doc", "zzq"};
  const char* folders[] = {"/Photos", "/Photos/Trip", "/Docs", "/Music", ""};
  int i = 0;
  std::vector<std::string> doomed;
  for (const char* folder : folders) {
    for (int k = 0; k < 8; ++k, ++i) {
      const std::string name = std::string(folder) + "/File " + std::to_string(i) + "." + exts[i % 6];
      c.File(name, std::string(static_cast<size_t>(300 + 41 * i), 'k'));
      c.Time(name, 1640995200 + static_cast<int64_t>(i) * 2600000);  // 2022 on, over three years
      if (k % 2 == 0) doomed.push_back(name);
    }
  }
  for (const std::string& n : doomed) c.Delete(n);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 32 * kMiB;
  const KitImage image = MakeFat(options, c);
  pane->SetReady(false);
  {
    BrowserScan scan(image.path, kFsFAT16);
    ASSERT_TRUE(ScanDraining(scan));
    pane->SetReady(true);
    QTest::qWait(200);
    int folderRows = 0, typeRows = 0, dateRows = 0;
    TvExpectRowsMirrorNodes(model->GetDirectoryRoot(), false, &folderRows);
    TvExpectRowsMirrorNodes(model->GetTypeRoot(), true, &typeRows);
    TvExpectRowsMirrorNodes(model->GetDateRoot(), true, &dateRows);
    EXPECT_EQ(static_cast<size_t>(folderRows), pane->PathTree()->Model()->Rows().RowCount());
    EXPECT_EQ(static_cast<size_t>(typeRows), pane->TypeTree()->Model()->Rows().RowCount());
    EXPECT_EQ(static_cast<size_t>(dateRows), pane->TimeTree()->Model()->Rows().RowCount());
    // The manifest's folders are in the folder tree.
    for (const char* f : {"/Photos", "/Photos/Trip", "/Docs", "/Music"}) {
      CDirectoryNode* d = FolderAt(model, f);
      ASSERT_NE(d, nullptr) << f;
      EXPECT_NE(d->GetTreeItem(), nullptr) << f;
    }
    // Checking the type tree's top checks every found file; the folder tree follows when shown.
    pane->SelectTab(2);
    model->DrainEvents();
    CFileTreeCtrl* types = pane->TypeTree();
    ClickCheck(types, types->TopRow()->node);
    EXPECT_EQ(model->GetTypeRoot()->GetCheck(), kChecked);
    pane->SelectTab(1);
    model->DrainEvents();
    EXPECT_NE(pane->PathTree()->TopRow()->check, kUnchecked);
    ClickCheck(pane->PathTree(), pane->PathTree()->TopRow()->node);
    EXPECT_EQ(model->GetDirectoryRoot()->GetCheck(), kUnchecked);
    scan.Release();
    model->DrainEvents();
  }
  EXPECT_EQ(pane->PathTree()->Model()->Rows().RowCount(), 1u);
}

// Damaged volumes scanned into the trees: every tree opened, the root checked and unchecked on
// each tab, the root removed. Nothing may crash; ASan checks every row's reference.
TEST_F(TvLeftPane, FlippedKitImagesThroughTheTrees) {
  Content c;
  std::vector<std::string> doomed;
  for (int d = 0; d < 3; ++d) {
    const std::string folder = "/Tv Flip " + std::to_string(d);
    c.Dir(folder).Dir(folder + "/Inner");
    for (int k = 0; k < 20; ++k) {
      const std::string name = folder + (k % 2 ? "/Inner" : "") + "/Entry " + std::to_string(k) + (k % 3 ? ".jpg" : ".txt");
      c.File(name, std::string(static_cast<size_t>(300 + 13 * k), 'f'));
      c.Time(name, 1600000000 + static_cast<int64_t>(k) * 9000000);
      if (k % 2 == 0) doomed.push_back(name);
    }
  }
  for (const std::string& n : doomed) c.Delete(n);
  FatOptions fat;
  fat.fatBits = 16;
  fat.sizeBytes = 16 * kMiB;
  NtfsOptions ntfs;
  struct Volume {
    KitImage image;
    int32_t fsType;
  } volumes[] = {{MakeFat(fat, c), kFsFAT16}, {MakeNtfs(ntfs, c), kFsNTFS}};
  for (const Volume& v : volumes) {
    size_t mostRows = 0;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(v.fsType * 100 + static_cast<int>(seed));
      CDiskDevice base(v.image.path, 512);
      OverlayDevice overlay(&base);
      ByteFlipper flipper(seed);
      for (int n = 0; n < 24; ++n) {
        const int64_t sector = static_cast<int64_t>(flipper.Below(2048));
        std::vector<uint8_t>& bytes = overlay.Sector(sector);
        flipper.Flip(std::span<uint8_t>(bytes.data(), bytes.size()), 1 + flipper.Below(16));
      }
      pane->SetReady(false);
      BrowserScan scan(v.image.path, v.fsType, {}, &overlay);
      ASSERT_TRUE(ScanDraining(scan));
      pane->SetReady(true);
      for (int id = 1; id <= 3; ++id) {
        pane->SelectTab(id);
        model->DrainEvents();
        CFileTreeCtrl* t = pane->Tree(id);
        t->OnTimer(2);
        t->expandAll();
        QApplication::processEvents();
        (void)t->viewport()->grab();
        ClickCheck(t, t->TopRow()->node);
        ClickCheck(t, t->TopRow()->node);
      }
      mostRows = std::max(mostRows, pane->PathTree()->Model()->Rows().RowCount());
      scan.Release();
      model->DrainEvents();
      EXPECT_EQ(pane->PathTree()->Model()->Rows().RowCount(), 1u);
      CFileSelCtrl::GetInstance()->Reset();
      model->DrainEvents();
    }
    // The damage leaves some volumes readable: the trees did receive their folders.
    EXPECT_GT(mostRows, 2u) << v.fsType;
  }
}

}  // namespace
