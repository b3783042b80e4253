// The details list over the list model, drawn offscreen: texts, row look, check clicks, header.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "file_browser/LayoutValues.h"
#include "file_browser/views/FileListCtrl.h"
#include "file_browser/views/ViewColors.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/ListTestSupport.h"

using namespace nvk::test::browser;

namespace {

class DetailsList : public ListFixture {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    GetLayoutValues() = LayoutValues{};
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

}  // namespace
