// The large-icons view: the cell arithmetic as a table, and offscreen over the list model the
// cells, check clicks only while ready, clicks outside the boxes, cut names as tips, the empty
// texts, and the select-all bar.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <string>
#include <vector>

#include "file_browser/FileSelCtrl.h"
#include "file_browser/LayoutValues.h"
#include "file_browser/views/FileIconCtrl.h"
#include "file_browser/views/ListRowMenu.h"
#include "model/nodes/FileProperties.h"
#include "platform/gui/Popups.h"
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
  void Fill(bool withFolder = false) {
    part.File("/F/one.txt", 10);
    part.File("/F/" + std::string(80, 'L') + ".txt", 20);
    part.File("/F/two.jpg", 30);
    if (withFolder) part.File("/F/Sub/in.txt", 5);
    model->AddRoot(part.root, nullptr, nullptr, true);
    model->DrainEvents();
    CDirectoryNode* folder = FolderAt(model, "/F");
    ASSERT_NE(folder, nullptr);
    folder->SetTreeItem(folder);
    if (withFolder) FolderAt(model, "/F/Sub")->SetTreeItem(FolderAt(model, "/F/Sub"));  // listed as a row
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
  // The cell of the row named name, -1 when none.
  int CellOf(const std::string& name) {
    CFileListData* list = CFileListData::GetNormal();
    for (int r = 0; r < list->GetCount(); ++r) {
      FileList_Item* item = list->GetItem(r);
      const bool hit = item->name == name;
      item->Release();
      if (hit) return r;
    }
    return -1;
  }
  HandPartition part;
  std::unique_ptr<CFileIconCtrl> view;
};

class IconRecordingSink : public IFileSelCtrlSink {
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

// A right click on a cell selects it and offers, for a file, "Recovery" and "Preview" as the
// details list does; a folder cell has no menu.
TEST_F(IconView, RightClickOffersRecoveryAndPreviewForAFileCell) {
  Fill(true);
  ASSERT_EQ(view->Count(), 4);
  const int one = CellOf("one.txt"), sub = CellOf("Sub");
  ASSERT_GE(one, 0);
  ASSERT_GE(sub, 0);
  std::vector<std::string> opened;
  view->onOpen = [&](FileList_Item* item) { opened.push_back(item->name); };
  const int columns = IconColumns(view->viewport()->width());
  const QPoint onOne = IconCellBox(one, columns, 0).center();
  const QPoint onSub = IconCellBox(sub, columns, 0).center();

  // The menu the view really pops up at a right click, read while it is open.
  auto menuTexts = [&](const QPoint& at) {
    QTest::mousePress(view->viewport(), Qt::RightButton, {}, at);
    QTest::mouseRelease(view->viewport(), Qt::RightButton, {}, at);
    std::vector<std::string> texts;
    // Read from inside the menu's own loop; a view that shows none leaves the timer unfired.
    QTimer reader;
    reader.setSingleShot(true);
    QObject::connect(&reader, &QTimer::timeout, [&] {
      QWidget* popup = QApplication::activePopupWidget();
      if (popup == nullptr) return;
      for (QAction* a : popup->actions()) texts.push_back(a->text().toStdString());
      popup->close();
    });
    reader.start(0);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &event);
    return texts;
  };
  // The menu tells the popup observer of its entries as it shows (the test output's item map).
  std::vector<UINT> shownIds;
  nvk::gui::SetMenuShownObserver([&](int, int, int, int, const std::vector<nvk::gui::ShownMenuItem>& items) {
    for (const nvk::gui::ShownMenuItem& item : items) shownIds.push_back(item.id);
  });
  EXPECT_EQ(menuTexts(onOne), (std::vector<std::string>{"Recovery", "Preview"}));
  nvk::gui::SetMenuShownObserver(nullptr);
  EXPECT_EQ(shownIds, (std::vector<UINT>{UINT(kRowCmdRecover), UINT(kRowCmdPreview)}));
  EXPECT_EQ(view->Selected(), one);
  EXPECT_TRUE(menuTexts(onSub).empty());
  EXPECT_EQ(view->Selected(), sub);

  // The commands act on the selected cell's item: "Preview" opens it, "Recovery" asks the
  // browser's host to recover its file.
  view->SelectCell(one);
  std::unique_ptr<QMenu> menu = view->BuildContextMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 2);
  menu->actions()[1]->trigger();
  EXPECT_EQ(opened, std::vector<std::string>{"one.txt"});
  IconRecordingSink sink;
  CFileSelCtrl::GetInstance()->SetSink(&sink);
  menu->actions()[0]->trigger();
  CFileSelCtrl::GetInstance()->SetSink(nullptr);
  ASSERT_EQ(sink.recovered.size(), 1u);
  IFileProperties* props = sink.recovered[0]->GetProperties();
  ASSERT_NE(props, nullptr);
  EXPECT_STREQ(props->GetName(), "one.txt");
  // Without a selection there is nothing to offer.
  view->SelectCell(-1);
  EXPECT_EQ(view->BuildContextMenu(), nullptr);
}

}  // namespace
