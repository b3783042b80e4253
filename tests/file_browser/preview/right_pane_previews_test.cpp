// The previews hooked into the browser's right pane, offscreen: the preview pane stands right of
// the lists and the splitter bar, follows the pane's commands and the lists' selection, and the
// preview command runs the dispatch (here without a device: the message, answered by a hook).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "file_browser/LayoutValues.h"
#include "file_browser/preview/RightPanePreviews.h"
#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/FileIconCtrl.h"
#include "file_browser/views/FileListCtrl.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/FileSelScrollBar.h"
#include "file_browser/views/WndRightView.h"
#include "file_browser/readers/pictures/ImageDecoder.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/ListTestSupport.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace nvk::test::browser {
namespace {

std::string HookedPictureFolder() {
  const char* dir = std::getenv("NVK_RUNTIME_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/Resource/Eng/";
}

class RightPaneHook : public ListFixture {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    GetLayoutValues() = LayoutValues{};
    ResetBrowserPictures();
    LoadBrowserPictures(HookedPictureFolder());
    ListFixture::SetUp();
    box = std::make_unique<CFileSelCtrlContainer>();
    box->resize(1000, 640);
    box->show();
    QApplication::processEvents();
  }
  void TearDown() override {
    previews.reset();
    box.reset();
    ResetBrowserPictures();
    GetLayoutValues() = LayoutValues{};
    ListFixture::TearDown();
  }
  std::unique_ptr<CFileSelCtrlContainer> box;
  nvk::gui::QtImageDecoder decoder;
  std::unique_ptr<nvk::file_browser::RightPanePreviews> previews;
};

TEST_F(RightPaneHook, PaneFollowsCommandsSelectionAndPreview) {
  CWndRightView* right = box->RightPane();
  ASSERT_NE(right, nullptr);
  previews = std::make_unique<nvk::file_browser::RightPanePreviews>(right, &decoder);
  nvk::file_browser::PreviewPane* pane = previews->Pane();
  EXPECT_FALSE(pane->isVisible());
  // Ready: the preview pane shows right of the list and the one-pixel bar, under the strip.
  right->SetReady(true);
  QApplication::processEvents();
  ASSERT_TRUE(pane->isVisible());
  const QRect list = right->ListHost()->geometry();
  EXPECT_EQ(list.width(), right->width() - 275);
  EXPECT_EQ(pane->geometry(), QRect(list.right() + 2, 32, right->width() - list.width() - 1, right->height() - 32));
  // A user's splitter drop moves it along.
  right->Layout(true, 300);
  QApplication::processEvents();
  EXPECT_EQ(pane->geometry().left(), 301);
  // The lists' selection reaches it.
  auto* folder = new FileSelCtrl::FileList_Item;
  folder->name = "Holiday";
  right->SetPreviewItem(folder);
  folder->Release();
  EXPECT_FALSE(pane->IsBlank());
  EXPECT_EQ(pane->NameLine(), "   Holiday");
  right->ClearPreview();
  EXPECT_TRUE(pane->IsBlank());
  // Details hides it, the preview-pane command shows it again.
  right->OnCommand(CWndRightCommand::kDetails);
  EXPECT_FALSE(pane->isVisible());
  right->OnCommand(CWndRightCommand::kPreviewPane);
  EXPECT_TRUE(pane->isVisible());
  // Large icons: the icon view and its select-all bar take the list's place; details bring the
  // list back.
  right->OnCommand(CWndRightCommand::kIconView);
  QApplication::processEvents();
  EXPECT_TRUE(previews->IconViewShown());
  EXPECT_FALSE(pane->isVisible());
  EXPECT_FALSE(right->ListHost()->isVisible());
  ASSERT_TRUE(previews->Icons()->isVisible());
  EXPECT_EQ(previews->SelectAllBar()->geometry(), QRect(0, 32, right->width(), 35));
  EXPECT_EQ(previews->Icons()->geometry(), QRect(0, 67, right->width(), right->height() - 67));
  right->OnCommand(CWndRightCommand::kDetails);
  QApplication::processEvents();
  EXPECT_FALSE(previews->IconViewShown());
  EXPECT_FALSE(previews->Icons()->isVisible());
  EXPECT_TRUE(right->ListHost()->isVisible());
  right->OnCommand(CWndRightCommand::kPreviewPane);
  // The preview command without a file: the dispatch's message.
  std::vector<std::string> asked;
  nvk::ui::ScopedMessageBoxHook hook([&asked](const MessageBoxCall& call) {
    asked.push_back(call.text);
    return 1;
  });
  right->PreviewItem(nullptr);
  EXPECT_EQ(asked, (std::vector<std::string>{"Cannot preview this file."}));
  EXPECT_TRUE(box->window()->isEnabled());
}

// A result loaded from a file readies the browser while its screen is still hidden: once the
// screen shows, the pane stands in its place right of the lists, not at the pane's corner.
// A language switch lays the pane out anew from the language's layout file: the icon view's
// "Select all" follows it.
TEST_F(RightPaneHook, SelectAllFollowsTheLanguage) {
  CWndRightView* right = box->RightPane();
  ASSERT_NE(right, nullptr);
  previews = std::make_unique<nvk::file_browser::RightPanePreviews>(right, &decoder);
  const std::string resources = std::string(std::getenv("NVK_RUNTIME_DIR") ? std::getenv("NVK_RUNTIME_DIR") : ".") + "/Resource/";
  const struct {
    const char* folder;
    const char* text;
  } rows[] = {{"Ger", "Alle auswählen"}, {"Jpn", "すべて選択"}, {"Eng", "Select all"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    ASSERT_TRUE(LoadLayoutFile(resources + row.folder + "/FileSelCtrl.xml"));
    box->ApplyLayout();
    EXPECT_EQ(previews->SelectAllBar()->Caption(), row.text);
  }
}

TEST_F(RightPaneHook, PaneReadiedWhileHiddenStandsInPlaceOnceShown) {
  box->hide();
  QApplication::processEvents();
  CWndRightView* right = box->RightPane();
  previews = std::make_unique<nvk::file_browser::RightPanePreviews>(right, &decoder);
  nvk::file_browser::PreviewPane* pane = previews->Pane();
  box->resize(1100, 660);
  right->SetReady(true);
  QApplication::processEvents();
  EXPECT_FALSE(pane->isVisible());
  box->show();
  QApplication::processEvents();
  ASSERT_TRUE(pane->isVisible());
  const QRect list = right->ListHost()->geometry();
  EXPECT_EQ(list.width(), right->width() - 275);
  EXPECT_EQ(pane->geometry(), QRect(list.right() + 2, 32, right->width() - list.width() - 1, right->height() - 32));
}

TEST_F(RightPaneHook, ViewModesCarryTheSelection) {
  CWndRightView* right = box->RightPane();
  previews = std::make_unique<nvk::file_browser::RightPanePreviews>(right, &decoder);
  HandPartition part;
  part.File("/F/a.txt", 10);
  part.File("/F/b.txt", 20);
  part.File("/F/c.txt", 30);
  model->AddRoot(part.root, nullptr, nullptr, true);
  model->DrainEvents();
  CDirectoryNode* folder = FolderAt(model, "/F");
  ASSERT_NE(folder, nullptr);
  folder->SetTreeItem(folder);
  CFileListData* list = CFileListData::GetNormal();
  right->List()->AttachModel(list);
  model->SetShownNode(folder);
  model->DrainEvents();
  list->ShowFolder(folder);
  list->WaitLoadersIdle();
  model->DrainEvents();
  QApplication::processEvents();
  right->SetReady(true);
  ASSERT_EQ(right->List()->Adapter()->rowCount(), 3);
  right->List()->Adapter()->SelectRow(2);
  QApplication::processEvents();
  ASSERT_EQ(right->List()->SelectedRow(), 2);
  right->OnCommand(CWndRightCommand::kIconView);
  QApplication::processEvents();
  EXPECT_EQ(previews->Icons()->Count(), 3);
  EXPECT_EQ(previews->Icons()->Selected(), 2);
  previews->Icons()->SelectCell(1);
  right->OnCommand(CWndRightCommand::kDetails);
  QApplication::processEvents();
  EXPECT_EQ(right->List()->SelectedRow(), 1);
  right->List()->AttachModel(nullptr);
}

// In the icon view the select-all bar stands for the header's box: it follows the cells' checks
// (partly checked when some are), and its click checks every cell.
TEST_F(RightPaneHook, SelectAllBarFollowsTheCellsChecks) {
  CWndRightView* right = box->RightPane();
  previews = std::make_unique<nvk::file_browser::RightPanePreviews>(right, &decoder);
  HandPartition part;
  part.File("/F/a.txt", 10);
  part.File("/F/b.txt", 20);
  model->AddRoot(part.root, nullptr, nullptr, true);
  model->DrainEvents();
  CDirectoryNode* folder = FolderAt(model, "/F");
  ASSERT_NE(folder, nullptr);
  CFileListData* list = CFileListData::GetNormal();
  right->List()->AttachModel(list);
  model->SetShownNode(folder);
  model->DrainEvents();
  list->ShowFolder(folder);
  list->WaitLoadersIdle();
  model->DrainEvents();
  right->SetReady(true);
  right->OnCommand(CWndRightCommand::kIconView);
  QApplication::processEvents();
  CFileIconCtrl* icons = previews->Icons();
  CFileIconCommand* bar = previews->SelectAllBar();
  ASSERT_EQ(icons->Count(), 2);
  EXPECT_EQ(bar->CheckState(), 1);
  auto drain = [&] {
    while (model->DrainEvents() > 0) {
    }
  };
  const QRect first = IconCheckRect(IconCellBox(0, IconColumns(icons->viewport()->width()), 0));
  QTest::mouseClick(icons->viewport(), Qt::LeftButton, {}, first.center());
  drain();
  EXPECT_EQ(bar->CheckState(), 2);
  const QRect second = IconCheckRect(IconCellBox(1, IconColumns(icons->viewport()->width()), 0));
  QTest::mouseClick(icons->viewport(), Qt::LeftButton, {}, second.center());
  drain();
  EXPECT_EQ(bar->CheckState(), 3);
  // The bar's click on a checked bar unchecks every cell.
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->CheckRect().center());
  drain();
  EXPECT_EQ(bar->CheckState(), 1);
  EXPECT_EQ(folder->GetCheck(), kUnchecked);
  right->OnCommand(CWndRightCommand::kDetails);
  right->List()->AttachModel(nullptr);
}

}  // namespace
}  // namespace nvk::test::browser
