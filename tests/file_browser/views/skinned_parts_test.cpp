// The skinned scroll bars on a real view and the tab strip, drawn offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QScrollBar>
#include <QTest>

#include "file_browser/LayoutValues.h"
#include "file_browser/views/FileSelScrollBar.h"
#include "file_browser/views/ViewColors.h"
#include "file_browser/views/WndTabCtrl.h"
#include "platform/gui/Window.h"

using namespace FileSelCtrl;

namespace {

// Checks the widgets in two ways: by comparing their State() with expected values, and by sampling
// single pixels of a grabbed image. In the first test the native bar and the drawn one drive each
// other, so both directions are compared. Layout values and scroll bar pictures are reached
// through global accessors and outlive a test, so the tests that set them put defaults in place
// before or after use. GrabOf converts to 32-bit RGB so that pixel reads don't depend on the
// platform's pixmap format.
QImage GrabOf(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

class SkinnedPartsTest : public ::testing::Test {
 protected:
  // Qt widgets need a living application object, so this must run before a test body builds one.
  void SetUp() override { nvk::gui::EnsureApplication(); }
};

TEST_F(SkinnedPartsTest, ScrollBarsFollowTheView) {
  auto* list = new QListWidget;
  for (int i = 0; i < 100000; ++i) list->addItem(QString("row %1").arg(i));
  CFileSelScrollWnd host(list, 9);
  host.resize(300, 400);
  host.show();
  // The list lays out its rows in the event loop; until then the native range and page would not
  // yet cover the 100,000 rows.
  QApplication::processEvents();
  // The native bars never show; the skinned ones are SBSize wide.
  EXPECT_FALSE(list->verticalScrollBar()->isVisible());
  EXPECT_EQ(host.VerticalBar()->width(), 9);
  // Held by reference, so each later read of v sees the bar's current state.
  const CScrollBarState& v = host.VerticalBar()->State();
  QScrollBar* native = list->verticalScrollBar();
  EXPECT_EQ(v.Min(), native->minimum());
  // Max() counts the page as well, so the native maximum matches MaxScrollPos() instead: a range
  // of 0 to 99 with page 10 stops at 99 - 10 + 1 = 90.
  EXPECT_EQ(v.MaxScrollPos(), native->maximum());
  EXPECT_EQ(v.Page(), native->pageStep());
  EXPECT_TRUE(v.HasThumb());

  // Keys and the wheel move the view; the bar follows.
  list->setFocus();
  list->setCurrentRow(0);
  QTest::keyClick(list->viewport(), Qt::Key_PageDown);
  QTest::keyClick(list, Qt::Key_End);
  QApplication::processEvents();
  EXPECT_EQ(v.Pos(), native->value());
  EXPECT_EQ(v.Pos(), native->maximum());

  // An arrow press steps one line; a thumb drag goes past 65,535 without wrapping.
  native->setValue(0);
  const int cell = v.Cell();
  // One cell for the first arrow plus the track length reaches the second arrow; the extra 4 lands
  // inside it.
  QTest::mousePress(host.VerticalBar(), Qt::LeftButton, {}, QPoint(4, v.TrackLength() + cell + 4));
  QTest::mouseRelease(host.VerticalBar(), Qt::LeftButton, {}, QPoint(4, v.TrackLength() + cell + 4));
  EXPECT_EQ(native->value(), native->singleStep());
  native->setValue(0);
  // A copy, taken with the view at the top: the drag is measured from where the thumb started,
  // even after it moves.
  const ViewRect t = v.GetPart(CScrollBarState::kThumb).rect;
  QTest::mousePress(host.VerticalBar(), Qt::LeftButton, {}, QPoint(4, t.top + 1));
  // Built by hand so that the move carries the left button as held. Three quarters of the track
  // down a list of 100,000 rows is well beyond row 65,535.
  QMouseEvent move(QEvent::MouseMove, QPointF(4, t.top + 1 + v.TrackLength() * 3 / 4),
                   QPointF(host.VerticalBar()->mapToGlobal(QPoint(4, t.top + 1 + v.TrackLength() * 3 / 4))),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(host.VerticalBar(), &move);
  EXPECT_GT(native->value(), 65535);
  EXPECT_EQ(v.TrackPos(), native->value());
  QTest::mouseRelease(host.VerticalBar(), Qt::LeftButton, {}, QPoint(4, t.top + 1));
  // -1 means that no drag is in progress.
  EXPECT_EQ(v.TrackPos(), -1);

  // A resize changes the page; inserts change the range.
  const int oldPage = v.Page();
  host.resize(300, 800);
  QApplication::processEvents();
  EXPECT_GT(v.Page(), oldPage);
  EXPECT_EQ(v.Page(), native->pageStep());
  const int oldMax = v.Max();
  for (int i = 0; i < 100; ++i) list->addItem("more");
  QApplication::processEvents();
  EXPECT_GT(v.Max(), oldMax);
  EXPECT_EQ(v.MaxScrollPos(), native->maximum());
}

TEST_F(SkinnedPartsTest, ScrollBarDrawsItsParts) {
  CFileSelScrollBar bar(Qt::Vertical, 9);
  bar.resize(9, 218);
  // Traced: 218 less two 9-pixel arrows leaves a track of 200. The thumb is 200 * 10 / 100 = 20
  // long, and position 45 of 90 puts it halfway along the free 180, at 9 + 90 = 99.
  bar.SetScrollInfo(0, 99, 10, 45);
  QImage img = GrabOf(&bar);
  // Without pictures: flat track and parts; the thumb lies at 99-119.
  EXPECT_EQ(img.pixel(4, 110) & 0xffffff, QColor(190, 190, 190).rgb() & 0xffffff);
  EXPECT_EQ(img.pixel(4, 50) & 0xffffff, QColor(236, 236, 236).rgb() & 0xffffff);
  // With a strip: the cells of the table (vertical: thumb 2, background 3).
  QImage strip(9 * 9, 9, QImage::Format_RGB32);
  const QColor cells[9] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::black, Qt::cyan, Qt::magenta, Qt::gray, Qt::white};
  for (int c = 0; c < 9; ++c)
    for (int x = 0; x < 9; ++x)
      for (int y = 0; y < 9; ++y) strip.setPixelColor(c * 9 + x, y, cells[c]);
  // The same strip fills all three slots, so the colors depend only on the cell chosen.
  GetScrollBarImages() = {strip, strip, strip};
  img = GrabOf(&bar);
  EXPECT_EQ(QColor(img.pixel(4, 110)), QColor(Qt::blue));
  EXPECT_EQ(QColor(img.pixel(4, 50)), QColor(Qt::yellow));
  EXPECT_EQ(QColor(img.pixel(4, 4)), QColor(Qt::green));    // first arrow: cell 1
  EXPECT_EQ(QColor(img.pixel(4, 213)), QColor(Qt::red));    // second arrow: cell 0
  // EXPECT failures don't end the test, so this reset still runs after one and later bars draw
  // flat again.
  GetScrollBarImages() = {};
}

TEST_F(SkinnedPartsTest, TabStripDrawsAndClicks) {
  GetLayoutValues() = LayoutValues{};
  CWndTabCtrl tabs;
  tabs.resize(300, 32);
  ASSERT_TRUE(tabs.AddTab("Path", 1, false));
  ASSERT_TRUE(tabs.AddTab("Type", 2, false));
  ASSERT_TRUE(tabs.AddTab("Search", 4, true));
  // Takes a tab's id, not its index: id 1 is "Path", at t[0], which the selected fill is checked
  // on below.
  tabs.SetActiveTab(1, true);
  const auto& t = tabs.State().Tabs();
  QFontMetrics fm(tabs.CaptionFont());
  EXPECT_EQ(t[0].left, 6);
  EXPECT_EQ(t[0].right - t[0].left, fm.horizontalAdvance("Path") + 20);
  // A closable tab is 15 pixels wider than a plain one, 35 against 20 beyond its caption.
  EXPECT_EQ(t[2].right - t[2].left, fm.horizontalAdvance("Search") + 35);
  tabs.show();
  QImage img = GrabOf(&tabs);
  const LayoutValues& lv = GetLayoutValues();
  // The gradient's top above the tabs, the selected tab's white fill, the close mark.
  auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 4 && std::abs(a.green() - b.green()) <= 4 && std::abs(a.blue() - b.blue()) <= 4;
  };
  EXPECT_TRUE(near(QColor(img.pixel(t[0].left + 3, 1)), ColorOf(lv.commandColorTop)));
  EXPECT_TRUE(near(QColor(img.pixel(299 - 3, 30)), ColorOf(lv.commandColorBottom)));
  EXPECT_EQ(QColor(img.pixel(t[0].left + 3, 28)), ColorOf(lv.tab.fillSelected));
  EXPECT_EQ(QColor(img.pixel(t[2].right - 9, 21)), ColorOf(lv.tab.chNormal));
  EXPECT_EQ(QColor(img.pixel(0, 10)), ColorOf(lv.tab.itemBorder));

  std::vector<std::string> calls;
  // Set after SetActiveTab, so the log holds only what the clicks cause.
  tabs.onSelect = [&](int id) { calls.push_back("select " + std::to_string(id)); };
  tabs.onClose = [&](int id) { calls.push_back("close " + std::to_string(id)); };
  const int yMid = 20;
  QTest::mouseMove(&tabs, QPoint(t[1].left + 5, yMid));
  QTest::mouseClick(&tabs, Qt::LeftButton, {}, QPoint(t[1].left + 5, yMid));
  QTest::mouseMove(&tabs, QPoint(t[2].right - 9, 20));
  QTest::mouseClick(&tabs, Qt::LeftButton, {}, QPoint(t[2].right - 9, 20));
  // A click on the close mark reports a close without a select, so tab 2 stays active.
  EXPECT_EQ(calls, (std::vector<std::string>{"select 2", "close 4"}));
  EXPECT_EQ(tabs.State().Active()->id, 2);
}

TEST_F(SkinnedPartsTest, TabFontWithoutSizeTakesTheDefault) {
  GetLayoutValues() = LayoutValues{};
  // Zero points stands for no size given; the caption then has the point size of a default QFont.
  GetLayoutValues().tab.font.points = 0;
  CWndTabCtrl tabs;
  EXPECT_EQ(tabs.CaptionFont().pointSize(), QFont().pointSize());
  GetLayoutValues() = LayoutValues{};
}

}  // namespace
