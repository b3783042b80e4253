// Hostile rows in the browser's panes, offscreen: extreme sizes and times, names with control
// characters, and a folder of 100,000 files shown, paged, sorted and checked.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>

#include "file_browser/LayoutValues.h"
#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/FileListCtrl.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/WndLeftView.h"
#include "file_browser/views/WndRightView.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/ListTestSupport.h"

using namespace nvk::test::browser;

namespace {

// Drives the browser's container offscreen over a hand-built partition and checks what the list
// and the type tree make of awkward content. Each test fills the partition first and then calls
// ShowF, which builds the windows, hands the root to the shared model and returns the list once
// loading has settled. Model work arrives as queued events, so the queue is drained before results
// are read.
class HostileRows : public ListFixture {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    // The layout values are shared by the whole process, so defaults are restored before a window
    // is built from them.
    GetLayoutValues() = LayoutValues{};
    ResetBrowserPictures();
    ListFixture::SetUp();
  }
  void TearDown() override {
    // The windows go first, while the model they are attached to still exists.
    box.reset();
    ResetBrowserPictures();
    ListFixture::TearDown();
  }
  // Puts the partition in the model and shows /F in the container's list.
  CFileListCtrl* ShowF() {
    // The container's trees take the nodes as they are announced.
    box = std::make_unique<CFileSelCtrlContainer>();
    box->resize(1000, 640);
    box->Create();
    model->AddRoot(part.root, nullptr, nullptr, true);
    // Handling one event may queue another, so this repeats until a pass handles none.
    while (model->DrainEvents() > 0) {
    }
    CDirectoryNode* folder = FolderAt(model, "/F");
    // Without /F the container stays built but is never made ready; callers must assert on the
    // null.
    if (folder == nullptr) return nullptr;
    CFileListCtrl* view = box->RightPane()->List();
    CFileListData* list = CFileListData::GetNormal();
    view->AttachModel(list);
    model->SetShownNode(folder);
    model->DrainEvents();
    list->ShowFolder(folder);
    // The loaders must finish before the next drain, or their late results would still be queued
    // when the test reads the list.
    list->WaitLoadersIdle();
    while (model->DrainEvents() > 0) {
    }
    box->SetReady(true);
    QApplication::processEvents();
    return view;
  }
  HandPartition part;
  std::unique_ptr<CFileSelCtrlContainer> box;
};

TEST_F(HostileRows, ExtremeValuesAndNamesDraw) {
  part.File("/F/zero", 0, 0);
  part.File("/F/max", ~0ull, ~0ull);
  part.File("/F/far", 1, 0x7fffffffffffffffull);
  part.File("/F/y30828", 1, 9223372036854775807ull / 2);
  // A hex escape swallows every hex digit after it, so the text following one here starts with a
  // character outside 0-9 and a-f.
  part.File("/F/ctl\x01\x02\x1b[31m\x7f.txt", 2, 0);
  part.File("/F/nl\nname\r\n.txt", 3, 0);
  // The first three bytes are U+202E in UTF-8, one of the characters the display check below looks
  // for.
  part.File("/F/\xE2\x80\xAE\xE2\x81\xA6rtl.exe", 4, 0);
  part.File("/F/" + std::string(255, '\xE3'), 5, 0);  // bytes that are no UTF-8
  part.File("/F/\xEF\xBF\xBD\xEF\xBF\xBD.bin", 6, 0);
  CFileListCtrl* view = ShowF();
  ASSERT_NE(view, nullptr);
  const int rows = view->Adapter()->rowCount();
  ASSERT_EQ(rows, 9);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 4; ++c) {
      const QString text = view->Adapter()->data(view->Adapter()->index(r, c), Qt::DisplayRole).toString();
      EXPECT_FALSE(text.contains('\n') || text.contains('\r') || text.contains(QChar(0x1b)) || text.contains(QChar(0x202e)))
          << r << "," << c;
    }
  }
  // Sizes show unsigned; the largest is no negative number.
  for (int r = 0; r < rows; ++r) EXPECT_EQ(view->Adapter()->CellText(r, 3).find('-'), std::string::npos);
  // The second sort on the same column reverses the order, so each column is drawn both ways.
  for (int column = 0; column < 4; ++column) {
    view->SortByColumn(column);
    view->SortByColumn(column);
    box->grab();
  }
}

TEST_F(HostileRows, HundredThousandFilesPageSortAndCheck) {
  constexpr int kFiles = 100000;
  // Size grows with i, so the size sort has no ties. Days stop at 28 to be valid in every month.
  for (int i = 0; i < kFiles; ++i)
    part.File("/F/file" + std::to_string(i) + (i % 3 == 0 ? ".jpg" : ".doc"), uint64_t(i) * 977, LocalFileTime(2000 + i % 30, 1 + i % 12, 1 + i % 28, i % 24));
  CFileListCtrl* view = ShowF();
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->Adapter()->rowCount(), kFiles);
  QScrollBar* bar = view->verticalScrollBar();
  bar->setValue(bar->maximum());
  const QImage bottom = box->grab().toImage();
  EXPECT_EQ(bottom.width(), 1000);
  // The last row is in view, with no bare band below it.
  const QRect last = view->visualRect(view->Adapter()->index(kFiles - 1, 0));
  EXPECT_TRUE(view->viewport()->rect().intersects(last));
  view->SortByColumn(3);
  EXPECT_EQ(view->Adapter()->CellText(0, 0), "file0.jpg");
  view->SortByColumn(3);
  // Descending puts the largest size first: 99999 × 977 bytes, and 99999 divides by 3, hence .jpg.
  EXPECT_EQ(view->Adapter()->CellText(0, 0), "file99999.jpg");
  // Check and uncheck every row through the header's model call.
  CFileListData* list = CFileListData::GetNormal();
  list->CheckAll(true);
  while (model->DrainEvents() > 0) {
  }
  // 3 is the state with all rows checked, 1 below with none.
  EXPECT_EQ(list->ComputeListCheck(), 3);
  list->CheckAll(false);
  while (model->DrainEvents() > 0) {
  }
  EXPECT_EQ(list->ComputeListCheck(), 1);
  bar->setValue(0);
  box->grab();
}

TEST_F(HostileRows, TwelveThousandPicturesShowAGroupPage) {
  for (int i = 0; i < 12000; ++i) part.File("/F/pic" + std::to_string(i) + ".jpg", 10 + i, LocalFileTime(2024, 3, 1 + i % 28, 5));
  CFileListCtrl* view = ShowF();
  ASSERT_NE(view, nullptr);
  CFileTreeCtrl* types = box->TreePane()->TypeTree();
  // Waiting runs the event loop so that timers can fire, which draining the model's queue does not
  // do.
  QTest::qWait(150);  // the trees' full refresh after ready
  std::vector<std::string> labels;
  // Depth-first walk with its own stack; a null top row is skipped and leaves no labels.
  std::vector<TreeRow*> stack{types->TopRow()};
  while (!stack.empty()) {
    TreeRow* r = stack.back();
    stack.pop_back();
    if (r == nullptr) continue;
    labels.push_back(r->node->GetDisplayName());
    stack.insert(stack.end(), r->children.begin(), r->children.end());
  }
  bool page = false;
  // With 12,000 files of one type, the last 2,000 fall in the second page of 10,000.
  for (const std::string& l : labels) page = page || l.find("10000 - 19999") != std::string::npos;
  EXPECT_TRUE(page) << ::testing::PrintToString(labels);
  box->TreePane()->SelectTab(CWndLeftView::kTabType);
  box->grab();
}

}  // namespace
