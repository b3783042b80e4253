// The browser's container, right pane and command strip, tool tip and image button, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <set>

#include "file_browser/FileSelCtrl.h"
#include "file_browser/FileSelCtrlConfig.h"
#include "file_browser/LayoutValues.h"
#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/FileListCtrl.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/FileSelScrollBar.h"
#include "file_browser/views/FileSelToolTip.h"
#include "file_browser/views/WndLeftView.h"
#include "file_browser/views/ViewColors.h"
#include "file_browser/views/WndRightView.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/ListTestSupport.h"

using namespace nvk::test::browser;

namespace {

// The generated pictures of the runnable tree.
std::string PanesPictureFolder() {
  const char* dir = std::getenv("NVK_RUNTIME_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/Resource/Eng/";
}

class BrowserPanes : public ListFixture {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    GetLayoutValues() = LayoutValues{};
    ResetBrowserPictures();
    LoadBrowserPictures(PanesPictureFolder());
    ListFixture::SetUp();
    box = std::make_unique<CFileSelCtrlContainer>();
    box->resize(1000, 640);
    box->show();
    QApplication::processEvents();
  }
  void TearDown() override {
    box.reset();
    ResetBrowserPictures();
    GetLayoutValues() = LayoutValues{};
    ListFixture::TearDown();
  }
  QRect Geo(QWidget* w) { return w->geometry(); }
  std::unique_ptr<CFileSelCtrlContainer> box;
};

TEST_F(BrowserPanes, LayoutDragAndSearchMode) {
  // First layout: 240 | 1 | 759, the bottom line under both.
  EXPECT_EQ(Geo(box->LeftWidget()), QRect(0, 0, 240, 639));
  EXPECT_EQ(Geo(box->RightPane()), QRect(241, 0, 759, 639));
  EXPECT_EQ(Geo(box->BottomLine()), QRect(0, 639, 1000, 1));
  // Hovering the bar shows the sizing cursor; a drag to 40 shows the band at 55 inside the
  // browser and drops the bar there.
  QTest::mouseMove(box.get(), QPoint(240, 300));
  EXPECT_EQ(box->cursor().shape(), Qt::SizeHorCursor);
  QTest::mousePress(box.get(), Qt::LeftButton, {}, QPoint(240, 300));
  QMouseEvent move(QEvent::MouseMove, QPointF(40, 300), box->mapToGlobal(QPointF(40, 300)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(box.get(), &move);
  ASSERT_NE(box->Band(), nullptr);
  EXPECT_TRUE(box->Band()->isVisible());
  EXPECT_FALSE(box->Band()->isWindow());
  EXPECT_EQ(box->Band()->parentWidget(), box.get());
  EXPECT_EQ(box->Band()->geometry().left(), 55);
  QTest::mouseRelease(box.get(), Qt::LeftButton, {}, QPoint(40, 300));
  EXPECT_FALSE(box->Band()->isVisible());
  EXPECT_EQ(Geo(box->LeftWidget()).width(), 55);
  EXPECT_EQ(Geo(box->RightPane()).left(), 56);
  // A user drop that leaves the right pane too narrow is refused.
  box->Layout(true, 950);
  EXPECT_EQ(Geo(box->LeftWidget()).width(), 55);
  box->Layout(true, 300);
  EXPECT_EQ(Geo(box->LeftWidget()).width(), 300);
  // Search mode: the left pane shrinks to 500 × strip at the top left, the right pane spans.
  box->SetSearchMode(true);
  EXPECT_EQ(Geo(box->LeftWidget()), QRect(0, 0, 500, 32));
  EXPECT_EQ(Geo(box->RightPane()), QRect(0, 0, 1000, 639));
  box->SetSearchMode(false);
  EXPECT_EQ(Geo(box->LeftWidget()), QRect(0, 0, 300, 639));
  EXPECT_EQ(Geo(box->RightPane()), QRect(301, 0, 699, 639));
}

TEST_F(BrowserPanes, RepaintRequestsGather) {
  int paints = 0;
  box->onRepaint = [&] { ++paints; };
  QElapsedTimer clock;
  box->RequestRepaint();
  QTest::qWait(40);
  box->RequestRepaint();
  QTest::qWait(40);
  clock.start();
  box->RequestRepaint();
  EXPECT_EQ(paints, 0);
  QTRY_COMPARE_WITH_TIMEOUT(paints, 1, 3000);
  EXPECT_GE(clock.elapsed(), 95);
  QTest::qWait(150);
  EXPECT_EQ(paints, 1);
  // The entry's refresh repaints at once (through the queue); a move repaints 100 ms later.
  CFileSelCtrl* entry = CFileSelCtrl::GetInstance();
  entry->SetContainer(box.get());
  EXPECT_TRUE(entry->Create());
  EXPECT_FALSE(entry->Create());
  entry->Refresh();
  QApplication::processEvents();
  EXPECT_EQ(paints, 2);
  entry->MoveWindow(10, 20, 900, 500);
  EXPECT_EQ(box->geometry(), QRect(10, 20, 900, 500));
  QTRY_COMPARE_WITH_TIMEOUT(paints, 3, 3000);
  EXPECT_EQ(Geo(box->RightPane()).width(), 900 - 241);
  // Without a search tab in the left pane there is nothing to close.
  EXPECT_FALSE(entry->CloseSearchResults());
  entry->SetContainer(nullptr);
  EXPECT_FALSE(entry->CloseSearchResults());
}

TEST_F(BrowserPanes, PicturesLoadAsKeyedStrips) {
  const std::string folder = PanesPictureFolder();
  const std::vector<QImage> checks = LoadPictureStrip(QString::fromStdString(folder + "CheckState.bmp"), 16, 16711935);
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[1].width(), 16);
  EXPECT_EQ(qAlpha(checks[1].pixel(15, 0)), 0);    // the mask colour is transparent
  EXPECT_EQ(qAlpha(checks[1].pixel(0, 0)), 255);   // the box frame is not
  // The 32-pixel group strips take their key from the top-left pixel.
  const std::vector<QImage> types = LoadPictureStrip(QString::fromStdString(folder + "icon_type_32.bmp"), 32, kTopLeftMask);
  ASSERT_EQ(types.size(), 7u);
  EXPECT_EQ(qAlpha(types[3].pixel(0, 0)), 0);
  // Unkeyed buttons keep every pixel.
  const std::vector<QImage> buttons = LoadPictureStrip(QString::fromStdString(folder + "view_list.bmp"), 27, kNoMask);
  ASSERT_EQ(buttons.size(), 4u);
  EXPECT_EQ(buttons[0].height(), 20);
  EXPECT_EQ(qAlpha(buttons[0].pixel(0, 0)), 255);
  // A missing file, or one narrower than an image, gives an empty list.
  EXPECT_TRUE(LoadPictureStrip("/nonexistent/CheckState.bmp", 16, 16711935).empty());
  EXPECT_TRUE(LoadPictureStrip(QString::fromStdString(folder + "LostFile.bmp"), 100, 16711935).empty());
  // Every picture the container loads is there.
  const BrowserPictures& bp = GetBrowserPictures();
  EXPECT_EQ(bp.checkStates.size(), 4u);
  EXPECT_EQ(bp.sortArrows.size(), 3u);
  EXPECT_EQ(bp.lostFile.size(), 1u);
  EXPECT_EQ(bp.dateGroups16.size(), 3u);
  EXPECT_EQ(bp.dateGroups32.size(), 3u);
  EXPECT_EQ(bp.typeGroups16.size(), 7u);
  EXPECT_EQ(bp.previewButton.size(), 4u);
  // Without any picture the panes still draw.
  box.reset();
  ResetBrowserPictures();
  LoadBrowserPictures("/nonexistent/");
  EXPECT_TRUE(GetBrowserPictures().checkStates.empty());
  CFileSelCtrlContainer bare;
  bare.resize(800, 400);
  const QImage img = bare.grab().toImage();
  EXPECT_EQ(img.width(), 800);
}

TEST_F(BrowserPanes, CommandStripButtonsAndLook) {
  const LayoutValues& lv = GetLayoutValues();
  CWndRightCommand* strip = box->RightPane()->Strip();
  EXPECT_EQ(strip->geometry(), QRect(0, 0, 759, 32));
  // From ButtonPos to the right: preview, large icons, details, preview pane.
  const int left = 759 - lv.buttonPos, y = (32 - lv.viewButton.buttonHeight) / 2;
  int x = left;
  for (int id : {4014, 4011, 4012, 4013}) {
    EXPECT_EQ(strip->Button(id)->geometry(), QRect(x, y, 27, 20)) << id;
    x += 28;
  }
  // Not ready: details checked and the only enabled button.
  box->SetReady(false);
  EXPECT_TRUE(strip->Button(4012)->Enabled());
  EXPECT_TRUE(strip->Button(4012)->Checked());
  for (int id : {4011, 4013, 4014}) EXPECT_FALSE(strip->Button(id)->Enabled()) << id;
  box->SetReady(true);
  for (int id : {4011, 4012, 4013, 4014}) EXPECT_TRUE(strip->Button(id)->Enabled()) << id;
  EXPECT_TRUE(strip->Button(4013)->Checked());
  EXPECT_FALSE(strip->Button(4012)->Checked());
  // A click on details unchecks the others; the report view stays.
  QTest::mouseClick(strip->Button(4012), Qt::LeftButton);
  EXPECT_TRUE(strip->Button(4012)->Checked());
  EXPECT_FALSE(strip->Button(4013)->Checked());
  // The look: gradient from top to bottom, a border in the tab strip's border colour.
  const QImage img = strip->grab().toImage();
  EXPECT_EQ(QColor(img.pixel(0, 0)), ColorOf(lv.tab.itemBorder));
  EXPECT_EQ(QColor(img.pixel(758, 10)), ColorOf(lv.tab.itemBorder));
  const QColor top(img.pixel(5, 1)), bottom(img.pixel(5, 30));
  EXPECT_LE(std::abs(top.red() - ColorOf(lv.commandColorTop).red()), 12);
  EXPECT_LE(std::abs(bottom.blue() - ColorOf(lv.commandColorBottom).blue()), 12);
  EXPECT_NE(top, bottom);
  // The container's own band under the strip has the same look.
  const QImage whole = box->grab().toImage();
  EXPECT_EQ(QColor(whole.pixel(240, 300)), ColorOf(lv.splitterColor));
  // The list sits under the strip across the pane.
  EXPECT_EQ(box->RightPane()->ListHost()->geometry(), QRect(0, 32, 759, 639 - 32));
}

TEST_F(BrowserPanes, ImageButtonRules) {
  CWndRightCommand* strip = box->RightPane()->Strip();
  std::vector<int> commands;
  strip->onCommand = [&](int id) { commands.push_back(id); };
  box->SetReady(true);
  CButtonEx* radio = strip->Button(4011);
  CButtonEx* push = strip->Button(4014);
  QTest::mouseClick(push, Qt::LeftButton);
  EXPECT_FALSE(push->Checked());
  QTest::mouseClick(radio, Qt::LeftButton);
  EXPECT_TRUE(radio->Checked());
  EXPECT_EQ(radio->ImageIndex(), 2);
  EXPECT_EQ(commands, (std::vector<int>{4014, 4011}));
  // A release outside gives no command.
  QTest::mousePress(push, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseRelease(push, Qt::LeftButton, {}, QPoint(100, 100));
  EXPECT_EQ(commands.size(), 2u);
  // Disabling unchecks and shows image 3.
  radio->Enable(false);
  EXPECT_FALSE(radio->Checked());
  EXPECT_EQ(radio->ImageIndex(), 3);
  // Without a strip: a frame and the caption.
  CButtonEx plain(1, false);
  plain.SetCaption("Go");
  plain.resize(60, 24);
  const QImage img = plain.grab().toImage();
  std::set<QRgb> colours;
  for (int yy = 0; yy < img.height(); ++yy)
    for (int xx = 0; xx < img.width(); ++xx) colours.insert(img.pixel(xx, yy));
  EXPECT_GT(colours.size(), 2u);
}

TEST_F(BrowserPanes, ToolTipStaysOnTheScreen) {
  const QRect screen(0, 0, 1920, 1080);
  CFileSelToolTip::SetScreenForTest(&screen);
  CFileSelToolTip tip;
  QWidget owner;
  ASSERT_TRUE(tip.Create(&owner, CFileSelToolTip::kPerItem, QString()));
  const QPoint nearRight(1915, 500), middle(600, 500), corner(1915, 1075);
  CFileSelToolTip::SetCursorForTest(&nearRight);
  tip.Show("Some text", QRect(0, 0, 10, 10));
  EXPECT_LT(tip.geometry().left(), 1915);
  EXPECT_LT(tip.geometry().right(), 1915 + 8);
  EXPECT_EQ(tip.geometry().top(), 516);
  CFileSelToolTip::SetCursorForTest(&middle);
  tip.Show("Some text", QRect());
  EXPECT_EQ(tip.geometry().topLeft(), QPoint(608, 516));
  CFileSelToolTip::SetCursorForTest(&corner);
  tip.Show("Some text", QRect());
  EXPECT_LE(tip.geometry().bottom(), 1080);
  EXPECT_LT(tip.geometry().bottom(), 1075);
  EXPECT_LT(tip.geometry().left(), 1915);
  tip.Hide();
  EXPECT_FALSE(tip.Shown());
  // A window's tip (an image button's) shows once per visit: not again on further moves after a
  // press hid it, and again after the mouse left and came back.
  CButtonEx button(7, false);
  button.resize(27, 20);
  button.SetToolTipText("Preview");
  auto move = [&] {
    QMouseEvent e(QEvent::MouseMove, QPointF(5, 5), button.mapToGlobal(QPointF(5, 5)), Qt::NoButton, Qt::NoButton,
                  Qt::NoModifier);
    QApplication::sendEvent(&button, &e);
  };
  move();
  EXPECT_TRUE(button.ToolTip().Shown());
  EXPECT_EQ(button.ToolTip().Text(), "Preview");
  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(button.ToolTip().Shown());
  move();
  EXPECT_FALSE(button.ToolTip().Shown());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
  move();
  EXPECT_TRUE(button.ToolTip().Shown());
  button.ToolTip().Hide();
  CFileSelToolTip::SetCursorForTest(nullptr);
  CFileSelToolTip::SetScreenForTest(nullptr);
}

TEST_F(BrowserPanes, RightPaneClearAndListChecks) {
  CWndRightView* pane = box->RightPane();
  CFileListCtrl* list = pane->List();
  list->Adapter()->SetItemCount(5);
  pane->Clear();
  EXPECT_EQ(list->Adapter()->rowCount(), 0);
  // The list model's loaders tell the pane whether the list has items, from their own threads and
  // whenever they get to it: what they said is applied first, then the pane is told it has some.
  model->DrainEvents();
  pane->EnableListCheck(true);
  pane->ShowListCheck(true);
  EXPECT_EQ(list->Adapter()->headerCheck, 3);
  pane->SetListCheck(2);
  EXPECT_EQ(list->Adapter()->headerCheck, 2);
  pane->EnableListCheck(false);
  EXPECT_EQ(list->Adapter()->headerCheck, 1);
  EXPECT_FALSE(list->Adapter()->hasItems);
  // The list splitter keeps the list at 55 and the preview room at 275.
  EXPECT_EQ(pane->ClampSplitter(10), 55);
  EXPECT_EQ(pane->ClampSplitter(700), 759 - 275);
  // The preview pane comes with the previews: until then pressing its button shows nothing.
  pane->OnCommand(CWndRightCommand::kPreviewPane);
  EXPECT_FALSE(pane->PreviewPaneShown());
  // A language change reads the captions again: columns up to the first width 0.
  GetLayoutValues().columns[1].width = 0;
  pane->ReloadText();
  EXPECT_EQ(list->Adapter()->columnCount(), 1);
}

class PanesSink : public IFileSelCtrlSink {
 public:
  void OnCheckChanged(bool) override {}
  void OnSearchClosed() override { ++closed; }
  IStorageDevice* GetCurrentDevice(IStorageDevice** out) override {
    if (out != nullptr) *out = nullptr;
    return nullptr;
  }
  void RecoverNode(CFileNode*) override {}
  int closed = 0;
};

TEST_F(BrowserPanes, EntrySearchOpensTheSearchTabAndClosingRestores) {
  CFileSelCtrl* entry = CFileSelCtrl::GetInstance();
  PanesSink sink;
  entry->SetSink(&sink);
  entry->SetContainer(box.get());
  box->Layout(true, 300);
  // The search tab opens once; the container goes into search mode.
  EXPECT_TRUE(entry->Search("nothing-matches"));
  EXPECT_TRUE(box->Geometry().InSearchMode());
  EXPECT_EQ(Geo(box->LeftWidget()), QRect(0, 0, 500, 32));
  EXPECT_EQ(Geo(box->RightPane()), QRect(0, 0, 1000, 639));
  entry->Search("again");
  int searchTabs = 0;
  for (const auto& t : box->TreePane()->TabStrip()->State().Tabs()) searchTabs += t.id == CWndLeftView::kTabSearch;
  EXPECT_EQ(searchTabs, 1);
  EXPECT_TRUE(box->Geometry().InSearchMode());
  // Closing it returns to the earlier width and tells the host.
  EXPECT_TRUE(entry->CloseSearchResults());
  EXPECT_FALSE(box->Geometry().InSearchMode());
  EXPECT_EQ(Geo(box->LeftWidget()).width(), 300);
  EXPECT_EQ(sink.closed, 1);
  EXPECT_FALSE(entry->CloseSearchResults());
  entry->SetContainer(nullptr);
  entry->SetSink(nullptr);
}

// A reset of the results (a new scan, going home) closes an open search tab and tells the host,
// so that no search of the results gone stays on the screen.
TEST_F(BrowserPanes, ResetClosesTheSearchTab) {
  CFileSelCtrl* entry = CFileSelCtrl::GetInstance();
  PanesSink sink;
  entry->SetSink(&sink);
  entry->SetContainer(box.get());
  box->Layout(true, 300);
  auto searchTabs = [&] {
    int n = 0;
    for (const auto& t : box->TreePane()->TabStrip()->State().Tabs()) n += t.id == CWndLeftView::kTabSearch;
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(entry->Search("nothing-matches"));
    EXPECT_EQ(searchTabs(), 1);
    entry->Reset();
    EXPECT_EQ(searchTabs(), 0);
    EXPECT_FALSE(box->Geometry().InSearchMode());
    EXPECT_EQ(sink.closed, round + 1);
  }
  entry->Reset();  // without a search tab nothing more is told
  EXPECT_EQ(sink.closed, 2);
  entry->SetContainer(nullptr);
  entry->SetSink(nullptr);
}

}  // namespace
