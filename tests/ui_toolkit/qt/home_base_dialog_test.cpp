// The skinned dialog base, offscreen: caption buttons laid out from fixture sections, the caption
// and body input (a click is a press and a release on one item), the caption commands, keys, the
// window manager's close, the client paint and a golden popup; damaged sections lay out within
// bounds.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/Opener.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/gui/Golden.h"
#include "tests/ui_toolkit/qt/SkinTestSupport.h"
#include "ui_toolkit/qt/HomeBaseDialog.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace {

using nvk::skintest::At;
using nvk::skintest::FromColorRef;

struct TipCall {
  bool show;
  std::string text;
};

// A dialog as the program's are: it records its commands, tips and maximise changes.
class ProbeDialog : public HomeBaseDialog {
 public:
  ProbeDialog(int templateId, const DialogTemplate& tmpl) : HomeBaseDialog(templateId, nullptr, tmpl) {}
  // Recording replaces the real tip, so tests can check whether a tip was asked for and with which
  // text without a tip window appearing. The position and the last flag are dropped.
  bool ShowCaptionTip(int, int, bool show, const std::string& text, bool) override {
    tips.push_back({show, text});
    return true;
  }
  void OnMaximizeChanged(bool maximized) override { maximizeChanges.push_back(maximized); }
  // False leaves the command to the base class. The maximise, restore and close tests depend on
  // this: the dialog still acts on commands that are recorded here.
  bool OnCommand(WPARAM wParam, LPARAM) override {
    commands.push_back(static_cast<int>(wParam));
    return false;
  }
  int DrawBackground(HDC dc) override {
    if (footer) PaintDialogFooter(dc, GetHwnd());
    return 0;
  }
  // The base initialisation runs before the body section is loaded. Tests must therefore set
  // section before opening the dialog; left empty, it skips the load and layoutResult stays at 99.
  bool OnInitDialog() override {
    HomeBaseDialog::OnInitDialog();
    if (!section.empty()) layoutResult = LoadLayout(section.c_str());
    return true;
  }
  // Opens the dialog without a modal loop, so that a test can drive it step by step.
  void OpenModeless(int width, int height) {
    // Without DoModal the initialisation message has to be sent by hand, after Create has made the
    // window handle. Pump then delivers what both steps have queued, so the caller sees a settled
    // dialog.
    Create(nullptr, 50, 40, width, height, WS_POPUP | WS_VISIBLE, CS_DBLCLKS);
    HandleMessage(GetHwnd(), WM_INITDIALOG, 0, 0);
    Pump();
  }
  // Qt events and the program's own message queue feed each other: a mouse event can post a
  // command, and a command can cause a resize. Three alternating rounds let such chains finish,
  // while the fixed count keeps a test from hanging on endless traffic.
  static void Pump() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      nvk::msg::DispatchPending();
    }
  }
  std::vector<int> commands;
  std::vector<TipCall> tips;
  std::vector<bool> maximizeChanges;
  std::string section;
  // Starts at a value that the tests do not expect from LoadLayout, where 0 stands for a loaded
  // section and -1 for a missing one.
  int layoutResult = 99;
  bool footer = false;
};

// PopBaseCaption is uneven on purpose: an element with id 0 that yields no button, elements of
// different widths, one without a top and one that asks for a JPEG. Body carries the dialog size,
// 480 by 300, on its first child.
const char* kCaptionLayout = R"(<?xml version="1.0" encoding="UTF-8"?>
<Resource>
  <HomeCaption>
    <close id="148" left="0" top="0" right="16" bottom="16" normal="260" over="261" click="262" disable="263" show="1" caption="CloseTip"/>
    <maximize id="133" left="0" top="0" right="16" bottom="16" normal="600" over="601" click="602" disable="603" show="1" caption="MaximizeTip"/>
    <restore id="136" left="0" top="0" right="16" bottom="16" normal="604" over="605" click="606" disable="607" show="0" caption="RestoreTip"/>
    <minimize id="139" left="0" top="0" right="16" bottom="16" normal="272" over="273" click="274" disable="275" show="1" caption="MinimizeTip"/>
    <menu id="177" left="0" top="0" right="16" bottom="16" normal="276" over="277" click="278" disable="279" show="1" caption="MenuTip"/>
  </HomeCaption>
  <PopBaseCaption>
    <close id="148" left="0" top="0" right="16" bottom="16" normal="260" over="261" click="262" disable="263" show="1" caption="CloseTip"/>
    <skipped id="0" left="0" right="500"/>
    <minimize id="139" left="10" top="0" right="30" bottom="16" normal="272" show="1" caption="MinimizeTip"/>
    <jpeg id="150" left="0" top="0" right="30" bottom="20" normal="260" Catalog="1" show="0"/>
    <last id="151" left="0" right="16" bottom="16" normal="260"/>
  </PopBaseCaption>
  <Body>
    <first id="1" width="480" height="300" type="3" left="20" top="20" right="100" bottom="48" caption="OK"/>
    <second id="2" type="3" left="120" top="20" right="200" bottom="48" caption="Cancel"/>
    <tile id="3" type="2" left="20" top="80" right="300" bottom="140" caption1="LostDesc" caption2="caption" normal="380" over="381"/>
  </Body>
</Resource>
)";

class HomeBaseDialogTest : public ::testing::Test {
 protected:
  // The application must exist before a widget is made, and the queue before a command is posted.
  // The folder member is built before SetUp, so this call replaces the gallery layout it starts
  // with.
  void SetUp() override {
    nvk::gui::EnsureApplication();
    nvk::msg::OpenQueue();
    folder.WriteLayout(kCaptionLayout);
  }
  // Reads the current rectangle, so a point goes stale once the window is resized. The id must be
  // in the dialog's caption section, as the item is not checked for null. In the 420 wide popup
  // close spans 395 to 411 and 6 to 22, which gives (403, 14).
  QPoint CaptionCentre(ProbeDialog& d, int id) {
    const RECT rc = d.GetCaptionItem(id)->Rect();
    return QPoint((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
  }
  nvk::skintest::ProgramFolder folder;
};

// Horizontal places are negative offsets, so one row serves every width: left -25 means 395 in a
// window 420 wide and 675 in one 700 wide.
struct Expected {
  int id;
  int left;   // from the right edge: W + left
  int right;  // likewise
  bool visible;
  bool enabled;
};

TEST_F(HomeBaseDialogTest, CaptionButtonsAreLaidOutFromTheRightEdgeAsTheirSectionSays) {
  struct Case {
    const char* name;
    int templateId;
    bool maximizeBox;
    std::vector<Expected> expected;
  };
  // The popup row shows how widths lag by one element. Close ends at -9 and starts at -25;
  // minimise ends 6 further left, at -31, and takes close's width of 16 although its own is 20, so
  // it starts at -47. The 20 is then used by the next button, from -73 to -53.
  const Case cases[] = {
      // 16, 20 and 30 wide elements: 16, then the previous element's width, each 6 further left.
      {"popup", kPopupTemplate, false,
       {{148, -25, -9, true, true}, {139, -47, -31, true, true}, {150, -73, -53, false, true}, {151, -109, -79, false, true}}},
      // 133 does not advance: 136 shares its place; the main dialog's 133 starts disabled.
      {"main", kMainDialogTemplate, false,
       {{148, -25, -9, true, true}, {133, -47, -31, true, false}, {136, -47, -31, false, true},
        {139, -69, -53, true, true}, {177, -91, -75, true, true}}},
      // A popup with a maximise box takes the main caption and stops after 136.
      {"popup-maximize", kPopupTemplate, true,
       {{148, -25, -9, true, true}, {133, -47, -31, true, true}, {136, -47, -31, false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int width : {420, 700}) {
      ProbeDialog d(c.templateId, DialogTemplate{width, 200, c.maximizeBox, false});
      d.OpenModeless(width, 200);
      // Equal sizes also prove that the element with id 0 made no item. The assertion stops the
      // test before the loop looks up ids that may be missing.
      ASSERT_EQ(d.CaptionItems().size(), c.expected.size());
      for (const Expected& e : c.expected) {
        auto* item = d.GetCaptionItem(e.id);
        ASSERT_NE(item, nullptr) << e.id;
        EXPECT_EQ(item->Rect().left, width + e.left) << e.id;
        EXPECT_EQ(item->Rect().right, width + e.right) << e.id;
        EXPECT_EQ(item->Rect().top, 6) << e.id;
        EXPECT_EQ(item->IsVisible(), e.visible) << e.id;
        EXPECT_EQ(item->IsEnabled(), e.enabled) << e.id;
      }
      EXPECT_EQ(d.HasMaximizeBox(), c.maximizeBox || c.templateId == kMainDialogTemplate);
      // Growing the window moves every button with the right edge.
      d.GetWidget()->resize(width + 100, 200);
      // The new size has to be delivered before the rectangles are read. From 420 to 520, close
      // moves from 395 to 495.
      ProbeDialog::Pump();
      for (const Expected& e : c.expected) EXPECT_EQ(d.GetCaptionItem(e.id)->Rect().left, width + 100 + e.left) << e.id;
    }
  }
  ProbeDialog popup(kPopupTemplate, DialogTemplate{});
  popup.OpenModeless(420, 200);
  EXPECT_EQ(std::string(popup.GetCaptionItem(148)->GetText()), "Close") << "the tip text";
  // The section's bottoms of 16 and 20 are shifted by the top margin of 6, giving 22 here and 26
  // for the next item.
  EXPECT_EQ(popup.GetCaptionItem(151)->Rect().bottom, 22);
  EXPECT_EQ(popup.GetCaptionItem(150)->Rect().bottom, 26);
  EXPECT_NE(popup.GetCaptionItem(148)->normal, nullptr);
  EXPECT_EQ(popup.GetCaptionItem(150)->normal, nullptr) << "Catalog asks for a JPEG 260, which does not exist";
  EXPECT_EQ(popup.GetWidget()->windowTitle().toStdString(), "Norvik Data Recovery");
}

TEST_F(HomeBaseDialogTest, AMissingCaptionSectionLeavesIconAndTitleAndAMissingBodyKeepsTheTemplateSize) {
  folder.WriteLayout("<Resource><Other/></Resource>");
  ProbeDialog d(kPopupTemplate, DialogTemplate{300, 150, false, false});
  d.section = "Body";
  d.OpenModeless(300, 150);
  EXPECT_TRUE(d.CaptionItems().empty());
  EXPECT_EQ(d.layoutResult, -1);
  EXPECT_EQ(d.GetWidget()->size(), QSize(300, 150));
  const QImage img = d.Render();
  // This point lies in the caption band clear of the icon, so it gives the bare band colour. The
  // next check only needs a pixel that differs from it.
  EXPECT_EQ(At(img, 100, 10), FromColorRef(0xF1F1F1));
  EXPECT_NE(At(img, 20, 16), FromColorRef(0xF1F1F1)) << "the program icon";
}

TEST_F(HomeBaseDialogTest, ACaptionClickIsAPressAndAReleaseOnTheSameEnabledButton) {
  ProbeDialog d(kPopupTemplate, DialogTemplate{});
  d.section = "Body";
  d.OpenModeless(420, 200);
  QWidget* w = d.GetWidget();
  auto* close = d.GetCaptionItem(kCaptionClose);
  // The points are taken after opening because loading Body has widened the window from 420 to
  // 480, and the caption buttons have moved with its right edge.
  const QPoint onClose = CaptionCentre(d, kCaptionClose);
  const QPoint onMin = CaptionCentre(d, kCaptionMinimize);

  // Hover: state 1 and the tip; leaving the button resets it and hides the tip.
  QTest::mouseMove(w, onClose);
  EXPECT_EQ(close->GetState(), 1);
  ASSERT_FALSE(d.tips.empty());
  EXPECT_TRUE(d.tips.back().show);
  EXPECT_EQ(d.tips.back().text, "Close");
  QTest::mouseMove(w, QPoint(150, 15));
  EXPECT_EQ(close->GetState(), 0);
  EXPECT_FALSE(d.tips.back().show);
  QTest::mouseMove(w, onClose);
  QEvent leave(QEvent::Leave);
  // Sent by hand, since the simulated mouse moves stay within the window. sendEvent delivers it at
  // once and does not take ownership, so an event on the stack is fine and the state can be
  // checked on the next line.
  QApplication::sendEvent(w, &leave);
  EXPECT_EQ(close->GetState(), 0) << "leaving the window";
  EXPECT_FALSE(d.tips.back().show);

  // A press on the body and a release over close; a press on minimise and a release over
  // close; a press on close and a release elsewhere: nothing is posted.
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(300, 150));
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, onClose);
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, onMin);
  EXPECT_EQ(d.GetCaptionItem(kCaptionMinimize)->GetState(), 2);
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, onClose);
  EXPECT_EQ(d.GetCaptionItem(kCaptionMinimize)->GetState(), 0);
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, onClose);
  EXPECT_EQ(close->GetState(), 2);
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(200, 15));
  // A press on the band outside the buttons moves the window and posts nothing.
  d.tips.clear();
  // The list was cleared just before, so front() is the first tip call caused by this press and
  // not one left over from hovering.
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(200, 15));
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(200, 15));
  ASSERT_FALSE(d.tips.empty());
  EXPECT_FALSE(d.tips.front().show) << "the press hides the tip";
  // A disabled button takes the press without a look and posts nothing.
  d.GetCaptionItem(kCaptionMinimize)->Enable(false);
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, onMin);
  EXPECT_NE(d.GetCaptionItem(kCaptionMinimize)->GetState(), 2);
  ProbeDialog::Pump();
  // Commands are posted, not called directly, so an empty list means something only after the
  // pump. It covers every gesture since the dialog was opened.
  EXPECT_TRUE(d.commands.empty());

  // A real click posts the command, and the popup's close ends it with 2.
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, onClose);
  ProbeDialog::Pump();
  EXPECT_EQ(d.commands, std::vector<int>{kCaptionClose});
  // The pointer is still over the button after the release, so it returns to the hover state and
  // not to 0.
  EXPECT_EQ(close->GetState(), 1);
}

TEST_F(HomeBaseDialogTest, BodyItemsClickOnlyWhenPressedAndReleasedOnThemAndDisabledOnesTakeNoPress) {
  ProbeDialog d(kPopupTemplate, DialogTemplate{});
  d.section = "Body";
  d.OpenModeless(420, 200);
  EXPECT_EQ(d.layoutResult, 0);
  EXPECT_EQ(d.GetWidget()->size(), QSize(480, 300)) << "the size from the first child";
  QWidget* w = d.GetWidget();
  // Items are placed in body coordinates while mouse events use window coordinates, so the caption
  // height is added: (60, 30) on the first button becomes (60, 62) with the caption 32 high.
  auto at = [](int x, int y) { return QPoint(x, y + kCaptionHeight); };
  QTest::mouseMove(w, at(60, 30));
  EXPECT_EQ(d.Item(1)->GetState(), 1);
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, at(60, 30));
  EXPECT_EQ(d.Item(1)->GetState(), 2);
  QTest::mouseMove(w, at(160, 30));
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, at(160, 30));
  ProbeDialog::Pump();
  EXPECT_TRUE(d.commands.empty()) << "released on another item";
  EXPECT_EQ(d.Item(1)->GetState(), 0);
  // The click follows the failed gesture on the same dialog, so a list holding exactly one 2 shows
  // that nothing of the earlier press was left behind.
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at(160, 30));
  ProbeDialog::Pump();
  EXPECT_EQ(d.commands, std::vector<int>{2});
  // A disabled tile neither toggles nor posts.
  auto* tile = dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(d.Item(3));
  // The check mark belongs to the derived class, so the cast must succeed before the tile is used.
  // It also proves that type 2 in the layout makes a check button.
  ASSERT_NE(tile, nullptr);
  tile->Enable(false);
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at(150, 110));
  ProbeDialog::Pump();
  EXPECT_FALSE(tile->checked);
  EXPECT_EQ(d.commands, std::vector<int>{2});
  tile->Enable(true);
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at(150, 110));
  ProbeDialog::Pump();
  EXPECT_TRUE(tile->checked);
  // One click on the enabled tile both sets the mark and posts its id. Comparing the whole list
  // would also reveal a late command from the click made while it was disabled.
  EXPECT_EQ(d.commands, (std::vector<int>{2, 3}));
}

TEST_F(HomeBaseDialogTest, MaximiseRestoreMinimiseAndCloseByCommandAndByDoubleClick) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  ProbeDialog d(kPopupTemplate, DialogTemplate{420, 200, true, false});
  d.OpenModeless(420, 200);
  QWidget* w = d.GetWidget();
  // SendMessage runs the handler directly, without a mouse click. The pump after it lets the new
  // geometry reach the widget and the caption layout.
  SendMessage(d.GetHwnd(), WM_COMMAND, kCaptionMaximize, 0);
  ProbeDialog::Pump();
  EXPECT_EQ(w->geometry(), area);
  EXPECT_TRUE(d.IsMaximized());
  EXPECT_FALSE(d.GetCaptionItem(kCaptionMaximize)->IsVisible());
  EXPECT_TRUE(d.GetCaptionItem(kCaptionRestore)->IsVisible());
  EXPECT_EQ(d.GetCaptionItem(kCaptionClose)->Rect().right, area.width() - 9) << "the buttons follow the edge";
  SendMessage(d.GetHwnd(), WM_COMMAND, kCaptionRestore, 0);
  ProbeDialog::Pump();
  // Restoring gives a fixed 900 by 565, centred across the screen area, not the 420 by 200 the
  // dialog was opened with.
  EXPECT_EQ(w->size(), QSize(900, 565));
  EXPECT_EQ(w->geometry().center().x(), area.center().x());
  EXPECT_FALSE(d.IsMaximized());
  EXPECT_EQ(d.maximizeChanges, (std::vector<bool>{true, false}));
  // Double-clicks on the band toggle.
  QTest::mouseDClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(200, 15));
  ProbeDialog::Pump();
  EXPECT_EQ(w->geometry(), area);
  QTest::mouseDClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(200, 15));
  ProbeDialog::Pump();
  EXPECT_EQ(w->size(), QSize(900, 565));
  SendMessage(d.GetHwnd(), WM_COMMAND, kCaptionMinimize, 0);
  ProbeDialog::Pump();
  EXPECT_TRUE(w->isMinimized());

  // A popup without a maximise box ignores double-clicks.
  ProbeDialog plain(kPopupTemplate, DialogTemplate{});
  plain.OpenModeless(420, 200);
  QTest::mouseDClick(plain.GetWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 15));
  ProbeDialog::Pump();
  EXPECT_EQ(plain.GetWidget()->size(), QSize(420, 200));
}

TEST_F(HomeBaseDialogTest, TheMainDialogTogglesOnlyOnceItsFlagIsOnAndHandlesItsOwnClose) {
  ProbeDialog main(kMainDialogTemplate, DialogTemplate{900, 565, true, true});
  main.OpenModeless(900, 565);
  QWidget* w = main.GetWidget();
  // The point must be on the band away from the buttons, or the double-click would land on one of
  // them. The size stays because the main dialog ignores the gesture until ToggleMaximizeButtons
  // has been called.
  QTest::mouseDClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(300, 15));
  ProbeDialog::Pump();
  EXPECT_EQ(w->size(), QSize(900, 565)) << "toggle flag off";
  main.ToggleMaximizeButtons();
  EXPECT_TRUE(main.MaximizeToggle());
  EXPECT_TRUE(main.GetCaptionItem(kCaptionMaximize)->IsEnabled());
  EXPECT_TRUE(main.GetCaptionItem(kCaptionMaximize)->IsVisible()) << "900 is not wider than 908";
  EXPECT_FALSE(main.GetCaptionItem(kCaptionRestore)->IsVisible());
  QTest::mouseDClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(300, 15));
  ProbeDialog::Pump();
  EXPECT_TRUE(main.IsMaximized());
  w->resize(1000, 600);
  ProbeDialog::Pump();
  // The second call turns the flag off again, which disables maximise. Visibility follows the
  // width instead: 1000 is more than 908, so restore is shown and maximise hidden, the reverse of
  // the result at 900.
  main.ToggleMaximizeButtons();
  EXPECT_FALSE(main.GetCaptionItem(kCaptionMaximize)->IsEnabled());
  EXPECT_FALSE(main.GetCaptionItem(kCaptionMaximize)->IsVisible());
  EXPECT_TRUE(main.GetCaptionItem(kCaptionRestore)->IsVisible());

  // Modal: the window manager's close reaches the main dialog as 148 and does not end it.
  ProbeDialog modal(kMainDialogTemplate, DialogTemplate{500, 300, true, false});
  // The timer fires once DoModal runs its event loop. The inner timer leaves 50 ms for the close
  // to arrive as a command before the dialog is ended with 5. Had the close ended it by itself,
  // DoModal would have returned another value.
  QTimer::singleShot(0, [&modal] {
    modal.GetWidget()->close();
    QTimer::singleShot(50, [&modal] { modal.EndDialog(5); });
  });
  EXPECT_EQ(modal.DoModal(), 5);
  EXPECT_EQ(modal.commands, std::vector<int>{kCaptionClose});
  // A popup's window-manager close ends it with 2, never with Qt's 0.
  ProbeDialog popup(kPopupTemplate, DialogTemplate{});
  QTimer::singleShot(0, [&popup] { popup.GetWidget()->close(); });
  EXPECT_EQ(popup.DoModal(), 2);
}

TEST_F(HomeBaseDialogTest, EscAndEnterAreSwallowedAndF1OpensTheHelpAddress) {
  std::vector<std::vector<std::string>> launched;
  // The replacement launcher keeps the arguments and reports success, so F1 opens no browser
  // during the test.
  nvk::platform::SetOpenLauncher([&launched](const std::vector<std::string>& argv, const std::vector<std::string>&) {
    launched.push_back(argv);
    return true;
  });
  ProbeDialog d(kPopupTemplate, DialogTemplate{});
  d.OpenModeless(420, 200);
  for (int key : {VK_ESCAPE, VK_RETURN, VK_F1}) {
    // The message goes straight to PreTranslateMessage, bypassing the queue. True means the dialog
    // has consumed the key; the letter below must give false so that ordinary typing still gets
    // through.
    MSG msg{d.GetHwnd(), WM_KEYDOWN, static_cast<WPARAM>(key), 0};
    EXPECT_TRUE(d.PreTranslateMessage(&msg)) << key;
  }
  MSG other{d.GetHwnd(), WM_KEYDOWN, 'A', 0};
  EXPECT_FALSE(d.PreTranslateMessage(&other));
  // Reset before the ASSERT, which can leave the test early: the launcher outlives this function
  // and holds a reference to the local list.
  nvk::platform::SetOpenLauncher(nullptr);
  // Three keys were swallowed but just one launch is allowed, so Esc and Enter must not open the
  // address. It is the last argument, after the command that opens it.
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].back(), "https://www.norvikware.com/support/data-recovery/");
}

TEST_F(HomeBaseDialogTest, TheClientPaintLeavesNoStalePixelsAndAPopupMatchesItsGoldenImage) {
  ProbeDialog d(kPopupTemplate, DialogTemplate{});
  d.section = "Body";
  d.footer = true;
  d.OpenModeless(420, 200);
  const QImage img = d.Render();
  // The loops below use 480 and 300 as fixed limits, so a wrong size has to stop the test before
  // pixels outside the image are read.
  ASSERT_EQ(img.size(), QSize(480, 300));
  // Frame on all four sides, band, footer 1 pixel in from the sides, white between.
  for (int y = 0; y < 300; y += 7) {
    EXPECT_EQ(At(img, 0, y), FromColorRef(0xA98D77)) << y;
    EXPECT_EQ(At(img, 479, y), FromColorRef(0xA98D77)) << y;
  }
  for (int x = 0; x < 480; x += 7) {
    EXPECT_EQ(At(img, x, 0), FromColorRef(0xA98D77)) << x;
    EXPECT_EQ(At(img, x, 299), FromColorRef(0xA98D77)) << x;
  }
  EXPECT_EQ(At(img, 200, 20), FromColorRef(0xF1F1F1));
  // Client 268 high: footer rows 223..267 of the client, copied one row down.
  EXPECT_EQ(At(img, 200, kCaptionHeight + 1 + 240), FromColorRef(0xF4F4F4));
  // Client row 200 lies above the footer's first row, 223, so it shows the white body. The check
  // before it used row 240, inside the footer.
  EXPECT_EQ(At(img, 200, kCaptionHeight + 1 + 200), 0xFFFFFFu);
  // What the copy leaves is white: the first column of the client and the last rows.
  EXPECT_EQ(At(img, 1, 100), 0xFFFFFFu);
  // With the one-row shift, window row 297 would show client row 297 - 33 = 264, which belongs to
  // the footer. White here proves that the copy ends before it.
  EXPECT_EQ(At(img, 200, 297), 0xFFFFFFu);
  EXPECT_TRUE(nvk::guitest::MatchesGolden(img, "tests/ui_toolkit/qt", "popup_en"));
  d.Destroy();
  // The title and the items' captions in the other languages' fonts.
  for (auto [index, file, name] : {std::tuple{1, "Deutsch.dat", "de"}, std::tuple{4, "Japanese.dat", "ja"}}) {
    // The language must be set before the dialog is built, so that title and captions are drawn in
    // it. Index and file name belong together, and the index matches the file's position in
    // ProgramFolder's list, counted from 0.
    CUiResManager::Instance().SetLanguage(index, file);
    ProbeDialog other(kPopupTemplate, DialogTemplate{});
    other.section = "Body";
    other.footer = true;
    other.OpenModeless(420, 200);
    EXPECT_TRUE(nvk::guitest::MatchesGolden(other.Render(), "tests/ui_toolkit/qt", std::string("popup_") + name));
  }
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

TEST_F(HomeBaseDialogTest, DamagedCaptionAndMessageBoxSectionsLayOutWithinBounds) {
  std::string wide = "<Resource><PopBaseCaption>";
  for (int i = 0; i < 500; ++i) {
    // The sizes swing between extremes: element 0 has width 0 and bottom -30000, element 1 has
    // 30000 for both. With 500 elements the section also goes far beyond the 64 buttons allowed
    // below.
    wide += "<b id=\"" + std::to_string(1000 + i) + "\" left=\"0\" right=\"" + std::to_string(i % 2 ? 30000 : 0) +
            "\" bottom=\"" + std::to_string(i % 3 ? 30000 : -30000) + "\" normal=\"260\" show=\"1\"/>";
  }
  wide += "</PopBaseCaption><MessageBox><yes id=\"501\" width=\"-5\" height=\"99999999\" type=\"3\"/></MessageBox></Resource>";
  const std::string shipped = nvk::skintest::ShippedLayout();
  std::vector<std::string> layouts{wide, "<Resource><MessageBox><x id=\"500\" type=\"3\"/></MessageBox></Resource>",
                                   "<Resource><MessageBox/></Resource>"};
  // A fixed starting value makes the damage repeatable, so a failing layout can be produced again.
  nvk::test::ByteFlipper flipper(34);
  for (size_t i = 0; i < nvk::test::FuzzCases(24); ++i) {
    std::string copy = shipped;
    // The span points into the copy's own characters, so the flips change the string in place and
    // keep its length. At least one flip is asked for each time.
    std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(copy.data()), copy.size());
    flipper.Flip(bytes, 1 + flipper.Below(12));
    layouts.push_back(copy);
  }
  // Last, the shipped layout without any picture: no icon, no button faces.
  nvk::test::TempDir noPictures;
  layouts.push_back(shipped);
  for (size_t n = 0; n < layouts.size(); ++n) {
    const std::string& layout = layouts[n];
    // The picture folder is switched only for the last layout because the setting persists: at any
    // earlier position the layouts after it would lose their pictures too.
    if (n + 1 == layouts.size()) CUiResManager::Instance().SetResourceModule((noPictures.path() + "/").c_str());
    folder.WriteLayout(layout);
    QRMMessageBox box(nullptr);
    box.SetMessage("Damaged?", nullptr, 36);
    box.SetButtonText(kMsgBoxYes, "a");
    box.SetButtonText(kMsgBoxNo, "b");
    box.SetButtonText(kMsgBoxThird, "c");
    QImage shown;
    // Queued before DoModal because that call blocks until the box closes. The picture has to be
    // taken before close() ends the box; both captured objects outlive the call.
    QTimer::singleShot(0, [&box, &shown] {
      shown = box.Render();
      box.GetWidget()->close();
    });
    const INT_PTR result = box.DoModal();
    EXPECT_TRUE(result == 2 || result == 3) << result;
    EXPECT_FALSE(shown.isNull());
    EXPECT_LE(box.CaptionItems().size(), 64u);
    for (const auto& [id, item] : box.CaptionItems()) {
      EXPECT_LE(item->Rect().right - item->Rect().left, 4096);
      // The height limit of 4096 is counted from the top margin of 6, hence the sum. Only upper
      // bounds are checked, so an empty or negative extent passes.
      EXPECT_LE(item->Rect().bottom, 6 + 4096);
    }
  }
  // The loop holds no ASSERT, so this line is reached even when checks fail. It must run before
  // noPictures is destroyed, or the manager would be left with the path of a deleted folder.
  CUiResManager::Instance().SetResourceModule(nullptr);
}


// An item that fills its rectangle: shows the order in which items paint.
class DialogFillItem : public UiCtrl::UiItem {
 public:
  explicit DialogFillItem(COLORREF c) : m_color(c) {}
  // Fills the whole rectangle given to Init with one plain colour, so a single pixel tells which
  // item was painted last at that point.
  int Paint(HDC dc) override {
    dc->FillRect(m_rect, m_color);
    return 0;
  }

 private:
  COLORREF m_color;
};

class LayeredDialog : public ProbeDialog {
 public:
  LayeredDialog() : ProbeDialog(kPopupTemplate, DialogTemplate{}) {}
  int DrawBackground(HDC dc) override {
    // Covers only the upper 100 rows of the client, so a point below, such as (200, 150), shows
    // the white that the dialog itself paints.
    dc->FillRect(RECT{0, 0, 300, 100}, RGB(230, 230, 0));
    return 0;
  }
  int DrawForeground(HDC dc) override {
    dc->FillRect(RECT{0, 0, 10, 10}, RGB(0, 200, 0));
    return 0;
  }
};

TEST_F(HomeBaseDialogTest, TheClientPaintsBackgroundThenItemsByAscendingIdThenForegroundOneRowDownTwoRight) {
  LayeredDialog d;
  d.OpenModeless(300, 200);
  auto* blue = new DialogFillItem(RGB(0, 0, 255));
  blue->Init(d.GetHwnd(), 7, 0, 20, 10, 60, 40);
  // The higher id is inserted first, so painting in insertion order would leave red on top. The
  // two overlap from (40, 20) to (60, 40), and blue at (50, 30) proves that the ids decide. The
  // key must match the id given to Init.
  d.Items()[7] = blue;
  auto* red = new DialogFillItem(RGB(255, 0, 0));
  red->Init(d.GetHwnd(), 3, 0, 40, 20, 80, 50);
  d.Items()[3] = red;
  const QImage img = d.Render();
  // Client point (x, y) shows at window (x + 2, y + 33).
  auto at = [&img](int x, int y) { return At(img, x + 2, y + kCaptionHeight + 1); };
  EXPECT_EQ(at(50, 30), FromColorRef(RGB(0, 0, 255))) << "id 7 over id 3";
  EXPECT_EQ(at(70, 45), FromColorRef(RGB(255, 0, 0)));
  EXPECT_EQ(at(5, 5), FromColorRef(RGB(0, 200, 0))) << "the foreground over everything";
  EXPECT_EQ(at(200, 50), FromColorRef(RGB(230, 230, 0))) << "the background under the items";
  EXPECT_EQ(at(200, 150), 0xFFFFFFu);
  // Thick frame: the copy is whole, from the client's origin.
  ProbeDialog thick(kPopupTemplate, DialogTemplate{300, 200, false, true});
  thick.OpenModeless(300, 200);
  auto* green = new DialogFillItem(RGB(0, 128, 0));
  // The item fills the client exactly: 200 rows less the caption's 32 leave 168. Green in column 1
  // shows that the copy has no offset here, while column 299 still belongs to the frame.
  green->Init(thick.GetHwnd(), 1, 0, 0, 0, 300, 168);
  thick.Items()[1] = green;
  const QImage full = thick.Render();
  EXPECT_EQ(At(full, 1, kCaptionHeight), FromColorRef(RGB(0, 128, 0)));
  EXPECT_EQ(At(full, 298, 198), FromColorRef(RGB(0, 128, 0)));
  EXPECT_EQ(At(full, 299, 198), FromColorRef(0xA98D77)) << "the frame stays";
}

}  // namespace
