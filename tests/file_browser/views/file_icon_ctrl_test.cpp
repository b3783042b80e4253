// The large-icons view: the cell arithmetic as a table, and offscreen over the list model the
// cells, check clicks only while ready, clicks outside the boxes, cut names as tips, the empty
// texts, and the select-all bar.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

#include "file_browser/LayoutValues.h"
#include "file_browser/views/FileIconCtrl.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/ListTestSupport.h"
#include "tests/file_browser/TipTestSupport.h"

using namespace nvk::test::browser;

namespace {

TEST(IconCells, GeometryTable) {
  EXPECT_EQ(IconCellsPerPage(400, 300), 12);
  EXPECT_EQ(IconColumns(400), 3);
  EXPECT_EQ(IconColumns(50), 1);
  const QRect box = IconCellBox(0, 3, 0);
  EXPECT_EQ(box, QRect(0, 0, 132, 136));
  // A 130 x 52 thumbnail 2 pixels from the box's left and 28 below its top; icons centred.
  EXPECT_EQ(IconPictureAt(box, 130, 52, true), QPoint(2, 28));
  EXPECT_EQ(IconPictureAt(box, 48, 48, false), QPoint(42, 29));
  EXPECT_EQ(IconPictureAt(box, 32, 32, false), QPoint(50, 37));
  EXPECT_EQ(IconCheckRect(box), QRect(4, 115, 12, 12));
  EXPECT_EQ(IconLabelRect(box).topLeft(), QPoint(20, 107));
  EXPECT_EQ(IconCellBox(4, 3, 100), QRect(132, 36, 132, 136));
  struct Hit {
    QPoint p;
    int cell;
    IconHit part;
  };
  const Hit hits[] = {
      {{10, 120}, 0, IconHit::Check}, {{60, 60}, 0, IconHit::Box},   {{140, 140}, 4, IconHit::Box},
      {{398, 10}, -1, IconHit::None}, {{10, 1400}, -1, IconHit::None}, {{-1, 5}, -1, IconHit::None},
  };
  for (const Hit& h : hits) {
    IconHit part = IconHit::Box;
    EXPECT_EQ(IconHitTest(h.p, 3, 0, 10, &part), h.cell) << h.p.x() << "," << h.p.y();
    EXPECT_EQ(part, h.part);
  }
  // The first visible cell comes from the scroll position, held inside the rows.
  EXPECT_EQ(IconFirstVisible(-50, 3, 10), 0);
  EXPECT_EQ(IconFirstVisible(272, 3, 10), 6);
  EXPECT_EQ(IconFirstVisible(100000, 3, 10), 9);
  EXPECT_EQ(IconFirstVisible(500, 3, 0), 0);
}

class IconView : public ListFixture {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    GetLayoutValues() = LayoutValues{};
    ListFixture::SetUp();
    view = std::make_unique<CFileIconCtrl>();
  }
  void TearDown() override {
    CFileListData::GetNormal()->SetListWindow(nullptr);
    view.reset();
    ListFixture::TearDown();
  }
  void Fill() {
    part.File("/F/one.txt", 10);
    part.File("/F/" + std::string(80, 'L') + ".txt", 20);
    part.File("/F/two.jpg", 30);
    model->AddRoot(part.root, nullptr, nullptr, true);
    model->DrainEvents();
    CDirectoryNode* folder = FolderAt(model, "/F");
    ASSERT_NE(folder, nullptr);
    folder->SetTreeItem(folder);
    CFileListData* list = CFileListData::GetNormal();
    list->SetListWindow(view.get());
    model->SetShownNode(folder);
    model->DrainEvents();
    list->ShowFolder(folder);
    list->WaitLoadersIdle();
    model->DrainEvents();
    view->resize(400, 300);
    view->show();
    QApplication::processEvents();
  }
  HandPartition part;
  std::unique_ptr<CFileIconCtrl> view;
};

TEST_F(IconView, CellsChecksTipsAndEmptyTexts) {
  view->resize(400, 300);
  view->SetReady(false);
  EXPECT_EQ(view->Count(), 0);
  Fill();
  ASSERT_EQ(view->Count(), 3);
  EXPECT_EQ(view->CellsPerPage(), 12);
  CFileListData* list = CFileListData::GetNormal();
  auto stateOf = [&](int row) {
    FileList_Item* item = list->GetItem(row);
    const int s = list->GetItemCheck(item);
    item->Release();
    return s;
  };
  const int before = stateOf(0);
  // Not ready: a check click selects the cell and changes no mark; ready, it changes the mark
  // and leaves the selection.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(10, 120));
  EXPECT_EQ(stateOf(0), before);
  EXPECT_EQ(view->Selected(), 0);
  view->SetReady(true);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(140, 120));
  EXPECT_NE(stateOf(1), before);
  EXPECT_EQ(view->Selected(), 0);
  // A click in the box selects; one right of the last column does nothing.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(150, 50));
  EXPECT_EQ(view->Selected(), 1);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(398, 50));
  EXPECT_EQ(view->Selected(), 1);
  // The long name is cut and shows whole as a tip; a short one does not.
  int longRow = -1;
  for (int r = 0; r < 3; ++r) {
    FileList_Item* item = list->GetItem(r);
    if (item->name.size() > 40) longRow = r;
    item->Release();
  }
  ASSERT_GE(longRow, 0);
  const QRect label = IconLabelRect(IconCellBox(longRow, 3, 0));
  EXPECT_EQ(view->TipAt(label.center()), std::string(80, 'L') + ".txt");
  const QRect other = IconLabelRect(IconCellBox(longRow == 0 ? 1 : 0, 3, 0));
  EXPECT_EQ(view->TipAt(other.center()), "");
  EXPECT_EQ(view->TipAt(QPoint(60, 60)), "");
  // Renders without a fault (saved for a person when NVK_RENDER_DIR names a folder).
  const QPixmap shot = view->viewport()->grab();
  EXPECT_FALSE(shot.isNull());
  if (const char* dir = std::getenv("NVK_RENDER_DIR"); dir != nullptr && *dir != '\0') {
    shot.save(QString::fromStdString(std::string(dir) + "/icon-view.png"));
  }
}

// A cut name that looks like markup shows letter for letter in its tip.
TEST_F(IconView, MarkupNamesShowLiterallyInTips) {
  std::vector<std::string> names;
  for (const char* name : kMarkupNames) names.push_back(std::string(name) + std::string(60, 'x'));
  for (const std::string& name : names) part.File("/F/" + name, 5);
  Fill();
  CFileListData* list = CFileListData::GetNormal();
  int shown = 0;
  for (int r = 0; r < view->Count(); ++r) {
    FileList_Item* item = list->GetItem(r);
    const std::string name = item->name;
    item->Release();
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    SCOPED_TRACE(name);
    const QRect label = IconLabelRect(IconCellBox(r, IconColumns(view->viewport()->width()), 0));
    EXPECT_EQ(HoverTipText(view->viewport(), label.center()).toStdString(), name);
    ++shown;
  }
  EXPECT_EQ(shown, static_cast<int>(names.size()));
}

TEST_F(IconView, SelectAllBar) {
  CFileIconCommand bar;
  bar.resize(300, 35);
  bar.show();
  EXPECT_EQ(bar.CheckRect(), QRect(20, 11, 12, 12));
  int calls = 0;
  bool last = false;
  bar.onSelectAll = [&](bool checked) {
    ++calls;
    last = checked;
  };
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(25, 17));
  EXPECT_EQ(calls, 0);  // not ready
  bar.SetReady(true);
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(25, 17));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(last);
  EXPECT_EQ(bar.CheckState(), 3);
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(60, 17));  // on the caption
  EXPECT_EQ(calls, 1);
  bar.SetCheckState(2);
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(25, 17));
  EXPECT_FALSE(last);  // a partly checked bar unchecks
  bar.Enable(false);
  EXPECT_EQ(bar.CheckState(), 1);
  bar.SetCheckState(3);
  EXPECT_EQ(bar.CheckState(), 1);
}

}  // namespace
