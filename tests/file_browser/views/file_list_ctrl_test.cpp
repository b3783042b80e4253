// The details list over the list model, drawn offscreen: texts, row look, check clicks, header.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <QPainter>

#include <functional>
#include <set>

#include "file_browser/LayoutValues.h"
#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/FileListCtrl.h"
#include "file_browser/views/ShellIconSource.h"
#include "file_browser/views/ViewColors.h"
#include "file_browser/views/WndRightView.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/ListTestSupport.h"
#include "tests/file_browser/TipTestSupport.h"

using namespace nvk::test::browser;

namespace {

class DetailsList : public ListFixture {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    GetLayoutValues() = LayoutValues{};
    ResetBrowserPictures();
    ListFixture::SetUp();
    view = std::make_unique<CFileListCtrl>();
  }
  // Builds the partition, shows /F in the list through the adapter.
  void Fill() {
    part.File("/F/one.txt", 1073741824, LocalFileTime(2020, 1, 2, 3));
    part.File("/F/two.jpg", 500, 0);
    part.File("/F/Sub/in.txt", 5, LocalFileTime(2021, 5, 6, 7));
    part.File("/F/three.bin", ~0ull, LocalFileTime(2022, 2, 3, 4));
    model->AddRoot(part.root, nullptr, nullptr, true);
    model->DrainEvents();
    folder = FolderAt(model, "/F");
    ASSERT_NE(folder, nullptr);
    folder->SetTreeItem(folder);
    CDirectoryNode* sub = FolderAt(model, "/F/Sub");
    ASSERT_NE(sub, nullptr);
    sub->SetTreeItem(sub);  // the tree shows it, so the list has its row
    list = CFileListData::GetNormal();
    view->AttachModel(list);
    model->SetShownNode(folder);
    model->DrainEvents();
    list->ShowFolder(folder);
    list->WaitLoadersIdle();
    model->DrainEvents();
    view->resize(800, 300);
    view->show();
    QApplication::processEvents();
  }
  void TearDown() override {
    view->AttachModel(nullptr);
    view.reset();
    ListFixture::TearDown();
  }
  int RowOf(const std::string& name) {
    for (int r = 0; r < view->Adapter()->rowCount(); ++r)
      if (view->Adapter()->CellText(r, 0) == name) return r;
    return -1;
  }
  HandPartition part;
  CDirectoryNode* folder = nullptr;
  CFileListData* list = nullptr;
  std::unique_ptr<CFileListCtrl> view;
};

TEST_F(DetailsList, CellTexts) {
  Fill();
  ASSERT_EQ(view->Adapter()->rowCount(), 4);
  const int one = RowOf("one.txt"), two = RowOf("two.jpg"), sub = RowOf("Sub"), three = RowOf("three.bin");
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  ASSERT_GE(sub, 0);
  ASSERT_GE(three, 0);
  EXPECT_EQ(view->Adapter()->CellText(one, 3), "1024.00 MB");
  EXPECT_EQ(view->Adapter()->CellText(two, 3), "0.49 KB");
  EXPECT_EQ(view->Adapter()->CellText(three, 3), "17179869184.00 GB");
  EXPECT_EQ(view->Adapter()->CellText(two, 1), "Unknown");
  EXPECT_NE(view->Adapter()->CellText(one, 1).find("2020"), std::string::npos);
  // Folder rows: no date and no size, but their type text.
  EXPECT_EQ(view->Adapter()->CellText(sub, 1), "");
  EXPECT_EQ(view->Adapter()->CellText(sub, 3), "");
  EXPECT_EQ(view->Adapter()->CellText(sub, 2), "File folder");
  EXPECT_EQ(view->Adapter()->CellText(one, 2), "txt file");
  // A row the model does not hold yet.
  EXPECT_EQ(view->Adapter()->CellText(99, 0), "Loading...");
  EXPECT_EQ(view->Adapter()->columnCount(), 4);
}

TEST_F(DetailsList, RowLookAndChecks) {
  Fill();
  const LayoutValues& lv = GetLayoutValues();
  view->clearSelection();
  view->setCurrentIndex(QModelIndex());
  QImage img = view->viewport()->grab().toImage();
  const int x = view->columnViewportPosition(3) + view->columnWidth(3) - 3;
  EXPECT_EQ(QColor(img.pixel(x, 16)), ColorOf(lv.tag.background1));
  EXPECT_EQ(QColor(img.pixel(x, 48)), ColorOf(lv.tag.background2));
  EXPECT_EQ(view->rowHeight(0), 32);
  // The check box at column 0 + 15, 12 × 12 centred.
  const QRect check = view->CheckRect(0);
  EXPECT_EQ(check, QRect(15, 10, 12, 12));
  EXPECT_EQ(QColor(img.pixel(check.left() + 2, check.top() + 2)), QColor(Qt::white));

  // Check clicks while ready: unchecked → checked → unchecked.
  const int one = RowOf("one.txt");
  FileList_Item* item = Find(list, "one.txt");
  const int before = list->GetItemCheck(item);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->CheckRect(one).center());
  model->DrainEvents();
  EXPECT_EQ(list->GetItemCheck(item), before == 3 ? 1 : 3);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->CheckRect(one).center());
  model->DrainEvents();
  EXPECT_EQ(list->GetItemCheck(item), before == 3 ? 3 : 1);
  // During a scan the click selects the row instead.
  view->Adapter()->SetReady(false);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->CheckRect(one).center());
  EXPECT_EQ(list->GetItemCheck(item), before == 3 ? 3 : 1);
  EXPECT_TRUE(view->selectionModel()->isRowSelected(one, QModelIndex()));
  view->Adapter()->SetReady(true);
}

TEST_F(DetailsList, HeaderSortsAndMarksClear) {
  Fill();
  view->SortByColumn(0);
  EXPECT_EQ(view->Adapter()->sort.SortState(0), 1);
  view->SortByColumn(0);
  EXPECT_EQ(view->Adapter()->sort.SortState(0), 2);
  view->SortByColumn(3);
  EXPECT_EQ(view->Adapter()->sort.SortState(0), 0);
  EXPECT_EQ(view->Adapter()->sort.SortState(3), 1);
  // Ascending by size: the folder row and then the files by size (the model's order).
  const std::string last = view->Adapter()->CellText(3, 0);
  EXPECT_EQ(last, "three.bin");
  // Added rows clear the mark.
  view->Adapter()->OnRowsAdded(0, 4);
  EXPECT_EQ(view->Adapter()->sort.SortColumn(), -1);
  EXPECT_GE(view->horizontalHeader()->minimumSectionSize(), 80);
}

// The header's select-all box: drawn in the first column with the check picture of the state
// the rows are in, clickable once the scan has ended, checking or unchecking every row.
TEST_F(DetailsList, HeaderSelectAllBoxDrawsTheRowsStateAndChecksEveryRow) {
  const char* runtime = std::getenv("NVK_RUNTIME_DIR");
  LoadBrowserPictures(std::string(runtime != nullptr ? runtime : ".") + "/Resource/Eng/");
  ASSERT_EQ(GetBrowserPictures().checkStates.size(), 4u);
  Fill();
  CHeaderCtrlEx* header = view->Header();
  ASSERT_EQ(static_cast<QHeaderView*>(header), view->horizontalHeader());
  const QRect box = header->CheckRect();
  EXPECT_EQ(box, QRect(15, (header->viewport()->height() - 16) / 2 + 2, 16, 16));
  // What the header shows in the box: the state's picture, centred, over the column's ground.
  auto drawnState = [&]() -> int {
    QApplication::processEvents();
    const QImage shot = header->viewport()->grab().toImage();
    const QColor ground(shot.pixel(5, box.center().y()));
    int found = 0;
    for (int state = 1; state <= 3; ++state) {
      const QImage& picture = GetBrowserPictures().checkStates[static_cast<size_t>(state)];
      QImage want(picture.size(), QImage::Format_RGB32);
      want.fill(ground);
      QPainter(&want).drawImage(0, 0, picture);
      const QPoint at(box.left() + (16 - picture.width()) / 2, box.top() + (16 - picture.height()) / 2);
      bool same = true;
      for (int y = 0; y < want.height() && same; ++y)
        for (int x = 0; x < want.width() && same; ++x) same = QColor(shot.pixel(at.x() + x, at.y() + y)) == QColor(want.pixel(x, y));
      if (same) found = found == 0 ? state : -1;
    }
    return found;
  };
  auto rowStates = [&] {
    std::set<int> states;
    for (int r = 0; r < list->GetCount(); ++r) {
      FileList_Item* item = list->GetItem(r);
      states.insert(list->GetItemCheck(item));
      item->Release();
    }
    return states;
  };
  auto click = [&](const QPoint& at) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    while (model->DrainEvents() > 0) {
    }
  };
  EXPECT_EQ(drawnState(), 1);
  // The caption starts right of the box, not over it.
  {
    const QImage shot = header->viewport()->grab().toImage();
    const QColor ground(shot.pixel(5, box.center().y()));
    bool clear = true, caption = false;
    for (int y = 2; y < shot.height() - 2; ++y) {
      for (int x = box.right() + 2; x < box.left() + 32; ++x) clear = clear && QColor(shot.pixel(x, y)) == ground;
      for (int x = box.left() + 32; x < box.left() + 80; ++x) caption = caption || QColor(shot.pixel(x, y)) != ground;
    }
    EXPECT_TRUE(clear);
    EXPECT_TRUE(caption);
  }

  // A click on the box checks every row and sorts nothing; the next unchecks them all.
  click(box.center());
  EXPECT_EQ(rowStates(), std::set<int>{3});
  EXPECT_EQ(view->Adapter()->headerCheck, 3);
  EXPECT_EQ(view->Adapter()->sort.SortColumn(), -1);
  EXPECT_EQ(drawnState(), 3);
  EXPECT_EQ(folder->GetCheck(), kChecked);
  click(box.center());
  EXPECT_EQ(rowStates(), std::set<int>{1});
  EXPECT_EQ(drawnState(), 1);
  EXPECT_EQ(folder->GetCheck(), kUnchecked);

  // The box follows the rows: one row checked shows it partly checked, and a click on a partly
  // checked box unchecks every row.
  const int one = RowOf("one.txt");
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->CheckRect(one).center());
  while (model->DrainEvents() > 0) {
  }
  EXPECT_EQ(view->Adapter()->headerCheck, 2);
  EXPECT_EQ(drawnState(), 2);
  click(box.center());
  EXPECT_EQ(rowStates(), std::set<int>{1});
  EXPECT_EQ(drawnState(), 1);

  // During a scan the box changes no row (the click sorts, as on the rest of the column).
  view->Adapter()->SetReady(false);
  click(box.center());
  EXPECT_EQ(rowStates(), std::set<int>{1});
  EXPECT_EQ(view->Adapter()->headerCheck, 1);
  view->Adapter()->SetReady(true);
  // A list without rows keeps it unchecked and ignores it.
  view->Adapter()->SetHeaderCheck(3);
  view->Adapter()->SetHasItems(false);
  EXPECT_EQ(view->Adapter()->headerCheck, 1);
  view->Adapter()->SetHeaderCheck(2);
  EXPECT_EQ(view->Adapter()->headerCheck, 1);
  click(box.center());
  EXPECT_EQ(rowStates(), std::set<int>{1});
  view->Adapter()->SetHasItems(true);
  ResetBrowserPictures();
}

// A check made in the tree (the model's click, as the tree's check image gives it) shows in the
// list at once: the rows it changed are redrawn and the header's box follows, without the
// folder being opened again.
TEST_F(DetailsList, TreeChecksShowInTheListAtOnce) {
  part.File("/F/Sub/Deep/x.txt", 3);
  Fill();
  (void)view->grab();  // the rows as the user sees them
  const int subRow = RowOf("Sub");
  ASSERT_GE(subRow, 0);
  std::set<int> redrawn;
  QObject::connect(view->Adapter(), &QAbstractItemModel::dataChanged, view.get(),
                   [&](const QModelIndex& from, const QModelIndex& to) {
                     for (int r = from.row(); r <= to.row(); ++r) redrawn.insert(r);
                   });
  CDirectoryNode* sub = FolderAt(model, "/F/Sub");
  CDirectoryNode* deep = FolderAt(model, "/F/Sub/Deep");
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(deep, nullptr);
  FileList_Item* subItem = Find(list, "Sub");
  struct Step {
    const char* what;
    CBindingNode* node;
    int state;
    int subShows;     // the Sub row's mark afterwards
    int headerShows;  // the header's box afterwards
  };
  const Step steps[] = {
      {"a folder of the list checked", sub, kChecked, kChecked, kPartlyChecked},
      {"that folder unchecked", sub, kUnchecked, kUnchecked, kUnchecked},
      {"a folder below a row checked", deep, kChecked, kPartlyChecked, kPartlyChecked},
      {"the shown folder checked", folder, kChecked, kChecked, kChecked},
      {"the shown folder unchecked", folder, kUnchecked, kUnchecked, kUnchecked},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    redrawn.clear();
    model->Click(step.node, step.state);
    while (model->DrainEvents() > 0) {
    }
    QApplication::processEvents();
    EXPECT_EQ(list->GetItemCheck(subItem), step.subShows);
    EXPECT_TRUE(redrawn.count(subRow) == 1) << "the Sub row was not redrawn";
    EXPECT_EQ(view->Adapter()->headerCheck, step.headerShows);
  }
}

TEST_F(DetailsList, HostileNamesDrawOnOneLine) {
  part.File("/F/a\nb\rc\td.txt", 0, ~0ull);
  part.File("/F/x\xE2\x80\xAEgnp.exe", 1, 0);  // a right-to-left override
  part.File("/F/" + std::string(255, 'n'), 2, 0);
  part.File("/F/bad\xFF\xFE.bin", 3, 0);
  Fill();
  ASSERT_EQ(view->Adapter()->rowCount(), 8);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 4; ++c) {
      const QString text = view->Adapter()->data(view->Adapter()->index(r, c), Qt::DisplayRole).toString();
      EXPECT_FALSE(text.contains(QChar('\n')) || text.contains(QChar('\r')) || text.contains(QChar('\t')));
      EXPECT_FALSE(text.contains(QChar(0x202e)));
    }
  }
  view->grab();  // every row draws
}

// A name that looks like markup shows letter for letter in the tip Qt gives every cell.
TEST_F(DetailsList, MarkupNamesShowLiterallyInTips) {
  for (const char* name : kMarkupNames) part.File(std::string("/F/") + name, 1, 0);
  Fill();
  for (const char* name : kMarkupNames) {
    SCOPED_TRACE(name);
    const int row = RowOf(name);
    ASSERT_GE(row, 0);
    const QRect cell = view->visualRect(view->Adapter()->index(row, 0));
    EXPECT_EQ(HoverTipText(view->viewport(), cell.center()).toStdString(), name);
  }
}

TEST_F(DetailsList, EmptyListSaysWhy) {
  CFileListCtrl empty;
  empty.resize(400, 200);
  empty.show();
  QApplication::processEvents();
  auto hasTextPixels = [&] {
    const QImage img = empty.viewport()->grab().toImage();
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < img.width(); ++x)
        if (QColor(img.pixel(x, y)) != ColorOf(GetLayoutValues().tag.background1)) return true;
    return false;
  };
  EXPECT_TRUE(hasTextPixels());
  empty.Adapter()->SetReady(false);
  EXPECT_TRUE(hasTextPixels());
}

// The list's extras: hover tips for cut texts, the menu, double-click and Enter, the lost-file
// mark and the row icons.
TEST_F(DetailsList, CutTextsShowWholeAsHoverTips) {
  const std::string longName = std::string(120, 'L') + ".txt";
  part.File("/F/" + longName, 7, 0);
  Fill();
  view->grab();
  const int longRow = RowOf(longName), shortRow = RowOf("one.txt");
  ASSERT_GE(longRow, 0);
  ASSERT_NE(view->FindTip(longRow, 0), nullptr);
  EXPECT_EQ(view->FindTip(longRow, 0)->text.toStdString(), longName);
  EXPECT_EQ(view->FindTip(shortRow, 0), nullptr);
  // The owner's answer to a hover: the whole text, kept while the pointer stays in the cell.
  const QRect cell = view->FindTip(longRow, 0)->rect;
  EXPECT_TRUE(view->ShowTipAt(cell.center()));
  EXPECT_TRUE(view->ToolTip().Shown());
  EXPECT_EQ(view->ToolTip().Text().toStdString(), longName);
  EXPECT_FALSE(view->ShowTipAt(view->visualRect(view->Adapter()->index(shortRow, 0)).center()));
  // A press hides it.
  QTest::mousePress(view->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_FALSE(view->ToolTip().Shown());
  // A wider column: the text fits and its tip goes.
  view->setColumnWidth(0, 2000);
  view->grab();
  EXPECT_EQ(view->FindTip(longRow, 0), nullptr);
}

class RecordingBrowserSink : public IFileSelCtrlSink {
 public:
  void OnCheckChanged(bool) override {}
  void OnSearchClosed() override {}
  IStorageDevice* GetCurrentDevice(IStorageDevice** out) override {
    if (out != nullptr) *out = nullptr;
    return nullptr;
  }
  void RecoverNode(CFileNode* file) override { recovered.push_back(file); }
  std::vector<CFileNode*> recovered;
};

TEST_F(DetailsList, MenuDoubleClickAndEnter) {
  Fill();
  CWndRightView pane;
  view->SetHost(&pane);
  int previews = 0;
  pane.previewCurrentHook = [&] { ++previews; };
  const int sub = RowOf("Sub"), one = RowOf("one.txt");
  // A folder row has no menu; a file row offers recovery and preview.
  view->selectRow(sub);
  EXPECT_EQ(view->BuildContextMenu(), nullptr);
  view->selectRow(one);
  std::unique_ptr<QMenu> menu = view->BuildContextMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text(), "Recovery");
  EXPECT_EQ(menu->actions()[1]->text(), "Preview");
  // "Preview" hands the selected row's item over.
  FileList_Item* previewed = nullptr;
  pane.previewHook = [&](FileList_Item* item) { previewed = item; };
  menu->actions()[1]->trigger();
  EXPECT_EQ(previewed, Find(list, "one.txt"));
  // "Recovery" asks the host to recover the row's file (no scan runs, so nothing waits).
  RecordingBrowserSink sink;
  CFileSelCtrl::GetInstance()->SetSink(&sink);
  menu->actions()[0]->trigger();
  CFileSelCtrl::GetInstance()->SetSink(nullptr);
  ASSERT_EQ(sink.recovered.size(), 1u);
  EXPECT_EQ(sink.recovered[0], Find(list, "one.txt")->file);
  // Double-clicks: nothing at x = 32 or on a row not selected, the preview at x = 33.
  const int y = view->visualRect(view->Adapter()->index(one, 0)).center().y();
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, QPoint(32, y));
  EXPECT_EQ(previews, 0);
  view->selectRow(one);
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, QPoint(33, y));
  EXPECT_EQ(previews, 1);
  // Enter previews while ready, not during a scan.
  view->selectRow(one);
  QTest::keyClick(view.get(), Qt::Key_Return);
  EXPECT_EQ(previews, 2);
  view->Adapter()->SetReady(false);
  QTest::keyClick(view.get(), Qt::Key_Return);
  EXPECT_EQ(previews, 2);
  // During a scan a double-click on a folder row previews nothing.
  view->selectRow(sub);
  const int ys = view->visualRect(view->Adapter()->index(sub, 0)).center().y();
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, QPoint(40, ys));
  EXPECT_EQ(previews, 2);
  view->Adapter()->SetReady(true);
  view->SetHost(nullptr);
}

// The preview pane follows the selection to nothing: a folder with no rows (or a list whose
// selection went away) leaves it blank instead of showing the last file.
TEST_F(DetailsList, PreviewGoesBlankWhenTheSelectionGoes) {
  part.Folder("/Empty");
  Fill();
  CDirectoryNode* empty = FolderAt(model, "/Empty");
  ASSERT_NE(empty, nullptr);
  CWndRightView pane;
  view->AttachModel(list);  // the pane's own list took the model over
  view->SetHost(&pane);
  std::vector<FileList_Item*> shown;
  pane.previewItemHook = [&](FileList_Item* item) { shown.push_back(item); };
  view->selectRow(RowOf("one.txt"));
  ASSERT_FALSE(shown.empty());
  ASSERT_NE(shown.back(), nullptr);
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"selection cleared", [&] { view->clearSelection(); }},
      {"empty folder opened", [&] {
         model->SetShownNode(empty);
         model->DrainEvents();
         list->ShowFolder(empty);
         list->WaitLoadersIdle();
         model->DrainEvents();
         QApplication::processEvents();
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (view->Adapter()->rowCount() > 0) {
      view->selectRow(RowOf("one.txt"));
      ASSERT_NE(shown.back(), nullptr);
    }
    step.act();
    EXPECT_EQ(view->SelectedRow(), -1);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), nullptr);
  }
  view->SetHost(nullptr);
}

TEST_F(DetailsList, LostFileMarkAndIcons) {
  const LayoutValues& lv = GetLayoutValues();
  CFileNode* lost = part.File("/F/lost.doc", 9, 0);
  lost->GetProperties()->SetState(static_cast<uint8_t>(lost->GetProperties()->GetState() | 1));
  Fill();
  // The pictures the container loads (the generated strips in the resource folder).
  const char* runtime = std::getenv("NVK_RUNTIME_DIR");
  LoadBrowserPictures(std::string(runtime != nullptr ? runtime : ".") + "/Resource/Eng/");
  ASSERT_FALSE(GetBrowserPictures().lostFile.empty());
  ASSERT_EQ(GetBrowserPictures().checkStates.size(), 4u);
  view->clearSelection();
  view->setCurrentIndex(QModelIndex());
  const QImage img = view->viewport()->grab().toImage();
  const int lostRow = RowOf("lost.doc"), one = RowOf("one.txt");
  const QRect lostCheck = view->CheckRect(lostRow), oneCheck = view->CheckRect(one);
  // The mark sits at the icon's place, 5 px lower: its centre is no row colour.
  const QPoint markCentre(lostCheck.left() + 16 + 4, lostCheck.top() - 2 + 5 + 4);
  const QColor rowColour = ColorOf(lostRow % 2 == 0 ? lv.tag.background1 : lv.tag.background2);
  EXPECT_NE(QColor(img.pixel(markCentre)), rowColour);
  const QPoint sameSpot(oneCheck.left() + 16 + 4, oneCheck.top() - 2 + 5 + 4);
  (void)sameSpot;  // one.txt's icon comes from the test's icon cache (no picture)
  // The check picture's key colour is transparent: the cell's right columns show the row colour.
  EXPECT_EQ(QColor(img.pixel(lostCheck.left() + 14, lostCheck.top() + 6)), rowColour);
  // The icon pictures of the shell source: one per key, 16 px.
  CShellIconSource shell;
  IconEntry jpg, jpg2, none;
  ASSERT_TRUE(shell.LookupFileType("jpg", &jpg));
  ASSERT_TRUE(shell.LookupFileType("jpg", &jpg2));
  ASSERT_TRUE(shell.LookupFileType("", &none));
  EXPECT_EQ(jpg.index, jpg2.index);
  EXPECT_NE(jpg.index, none.index);
  EXPECT_FALSE(jpg.typeText.empty());
  EXPECT_EQ(ShellIconImage(jpg.index, 16).width(), 16);
  EXPECT_TRUE(ShellIconImage(-1, 16).isNull());
  ResetBrowserPictures();
}

TEST_F(DetailsList, FirstRowShowsAfterReadyAndColumnsEndAtWidthZero) {
  Fill();
  view->clearSelection();
  view->Adapter()->SetReady(false);
  view->Adapter()->SetReady(true);
  EXPECT_EQ(view->SelectedRow(), -1);
  QTRY_COMPARE_WITH_TIMEOUT(view->SelectedRow(), 0, 2000);
  GetLayoutValues().columns[2].width = 0;
  view->ReloadColumns();
  EXPECT_EQ(view->Adapter()->columnCount(), 2);
  GetLayoutValues() = LayoutValues{};
  view->ReloadColumns();
  EXPECT_EQ(view->Adapter()->columnCount(), 4);
}

}  // namespace
