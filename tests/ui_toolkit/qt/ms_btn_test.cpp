// The bitmap button: the strip part of each look probed at the button's centre, the state
// colours, the check-box mode chosen by the button type, the caption's shift while pressed and
// the setters' bounds.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QTest>

#include <memory>
#include <string>

#include "platform/MessageQueue.h"
#include "platform/gui/Paint.h"
#include "tests/ui_toolkit/qt/SkinTestSupport.h"
#include "ui_toolkit/qt/MsBtn.h"

namespace {

using nvk::skintest::At;
using nvk::skintest::FromColorRef;

// Four clearly different colours, so that a single pixel tells which part of the strip was drawn.
constexpr COLORREF kOutPart = RGB(200, 0, 0);
constexpr COLORREF kOverPart = RGB(0, 180, 0);
constexpr COLORREF kPressedPart = RGB(0, 0, 220);
constexpr COLORREF kDisabledPart = RGB(128, 128, 128);
// Also the name of the picture file that SetUp writes, which is how the button finds the strip.
constexpr int kStripId = 4920;

// Makes a strip picture in a temporary folder and points the resource manager at it, so the tests
// don't depend on the program's real pictures. The parent window collects the commands its buttons
// send.
class MsBtnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    nvk::msg::OpenQueue();
    // A strip like 492: four 28 by 28 parts side by side, one colour each.
    QDir().mkpath(QString::fromStdString(pictures / "Pictures/2"));
    // 4 times 28 is 112; the source rectangles used in the tests must match these parts.
    QImage strip(112, 28, QImage::Format_RGB32);
    QPainter p(&strip);
    const COLORREF parts[4] = {kOutPart, kOverPart, kPressedPart, kDisabledPart};
    for (int i = 0; i < 4; ++i) p.fillRect(i * 28, 0, 28, 28, ToQColor(parts[i]));
    // Painting has to be finished before the image is saved.
    p.end();
    ASSERT_TRUE(strip.save(QString::fromStdString(pictures / ("Pictures/2/" + std::to_string(kStripId) + ".png"))));
    CUiResManager::Instance().SetResourceModule((pictures.path() + "/").c_str());
    parent.Create(nullptr, 10, 10, 200, 100, WS_POPUP | WS_VISIBLE);
  }
  // The resource manager is shared, so the temporary folder must not stay set for later tests.
  void TearDown() override { CUiResManager::Instance().SetResourceModule(nullptr); }
  // Handling a Qt event can put a message in the program's own queue, and handling that can cause
  // new Qt events, so the two are emptied in turn a few times.
  static void Pump() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      nvk::msg::DispatchPending();
    }
  }
  // Renders the button anew on each call, so the result is its look at this moment. The centre
  // lies within the strip part and away from the edges.
  static QRgb Centre(CMsBtn& b) {
    const QImage img = nvk::gui::RenderWindow(b.GetHwnd());
    return At(img, img.width() / 2, img.height() / 2);
  }
  // Delivered at once and without the real pointer, so the new look can be read straight after and
  // does not depend on where the mouse is.
  static void Send(CMsBtn& b, QEvent::Type type) {
    QEvent e(type);
    QApplication::sendEvent(b.GetWidget(), &e);
  }
  nvk::skintest::ProgramFolder folder;
  nvk::test::TempDir pictures;
  nvk::skintest::CommandSink parent;
};

// Takes one button through out, over, pressed, released, left and disabled; each step starts from
// the state the one before left behind.
TEST_F(MsBtnTest, AStripButtonShowsThePartOfEachLook) {
  // The source rectangles in the order out, over, pressed, disabled, the same order in which SetUp
  // painted the parts.
  CMsBtn b(kStripId, RECT{0, 0, 28, 28}, RECT{28, 0, 56, 28}, RECT{56, 0, 84, 28}, RECT{84, 0, 112, 28});
  ASSERT_NE(b.CreateButton(parent.GetHwnd(), RECT{10, 10, 38, 38}, 77, ""), nullptr);
  QWidget* w = b.GetWidget();
  EXPECT_EQ(Centre(b), FromColorRef(kOutPart)) << "out";
  Send(b, QEvent::Enter);
  EXPECT_EQ(Centre(b), FromColorRef(kOverPart)) << "over";
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(14, 14));
  EXPECT_EQ(Centre(b), FromColorRef(kPressedPart)) << "pressed";
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(14, 14));
  // Lets queued messages reach the parent before its list of commands is read.
  Pump();
  EXPECT_EQ(Centre(b), FromColorRef(kOverPart)) << "released, still over";
  // Exactly one command, made of the button's id and its handle; the sink keeps both as int, hence
  // the casts.
  EXPECT_EQ(parent.commands, (std::vector<std::pair<int, int>>{{77, static_cast<int>(reinterpret_cast<intptr_t>(b.GetHwnd()))}}));
  Send(b, QEvent::Leave);
  EXPECT_EQ(Centre(b), FromColorRef(kOutPart)) << "left";
  // A press released outside clicks nothing.
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(14, 14));
  // Column 60 is well outside the 28 pixel wide button, but the events still go to it, as they
  // would while the mouse is held down.
  QTest::mouseMove(w, QPoint(60, 14));
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(60, 14));
  Pump();
  // Still the one command from the first click.
  EXPECT_EQ(parent.commands.size(), 1u);
  EnableWindow(b.GetHwnd(), false);
  EXPECT_EQ(Centre(b), FromColorRef(kDisabledPart)) << "disabled";
  Send(b, QEvent::Enter);
  EXPECT_EQ(Centre(b), FromColorRef(kDisabledPart)) << "disabled wins over hover";
}

// With nothing to draw on top, the background colour of each state is all there is to see.
TEST_F(MsBtnTest, AButtonWithoutStripIconOrCaptionShowsOnlyItsStateColours) {
  CMsBtn b;
  b.CreateButton(parent.GetHwnd(), RECT{0, 0, 40, 20}, 5, "");
  EXPECT_EQ(Centre(b), FromColorRef(RGB(240, 240, 240))) << "the button face";
  b.SetBkColors(RGB(1, 2, 3), RGB(4, 5, 6), RGB(7, 8, 9), RGB(10, 11, 12));
  const QImage img = nvk::gui::RenderWindow(b.GetHwnd());
  // Checks every pixel and not just the centre, so that a border or a focus mark would be noticed.
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) ASSERT_EQ(At(img, x, y), FromColorRef(RGB(1, 2, 3))) << x << "," << y;
  }
  Send(b, QEvent::Enter);
  EXPECT_EQ(Centre(b), FromColorRef(RGB(4, 5, 6)));
  QTest::mousePress(b.GetWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
  EXPECT_EQ(Centre(b), FromColorRef(RGB(7, 8, 9)));
  QTest::mouseRelease(b.GetWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
  // Done after the release, so the button is neither pressed nor stuck in a click when it is
  // disabled.
  EnableWindow(b.GetHwnd(), false);
  EXPECT_EQ(Centre(b), FromColorRef(RGB(10, 11, 12)));
}

// The type is the low part of the window style. Of the values tried only 2 and 3 turn the mode on,
// and neighbours such as 6, 7, 10 and 11, which share bits with them, must not.
TEST_F(MsBtnTest, OnlyTheCheckBoxTypesMakeACheckBoxAndItShowsPressedWhileChecked) {
  struct Row {
    uint32_t type;
    bool checkBox;
  };
  const Row rows[] = {{0, false}, {1, false}, {2, true}, {3, true}, {6, false}, {7, false}, {10, false}, {11, false}};
  for (const Row& row : rows) {
    CMsBtn b(kStripId, RECT{0, 0, 28, 28}, RECT{28, 0, 56, 28}, RECT{56, 0, 84, 28}, RECT{84, 0, 112, 28});
    b.CreateButton(parent.GetHwnd(), RECT{0, 0, 28, 28}, 9, "", WS_CHILD | WS_VISIBLE | row.type);
    EXPECT_EQ(b.IsCheckBoxMode(), row.checkBox) << row.type;
    // The remaining checks are about the check state, which a push button does not have.
    if (!row.checkBox) continue;
    EXPECT_FALSE(b.GetCheck());
    EXPECT_EQ(Centre(b), FromColorRef(kOutPart));
    Send(b, QEvent::Enter);
    EXPECT_EQ(Centre(b), FromColorRef(kOutPart)) << "hovering changes nothing";
    QTest::mouseClick(b.GetWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(14, 14));
    Pump();
    EXPECT_TRUE(b.GetCheck());
    // The button is no longer held down here, so this look comes from the check state and not from
    // the mouse.
    EXPECT_EQ(Centre(b), FromColorRef(kPressedPart)) << "checked shows the pressed part";
    Send(b, QEvent::Leave);
    EXPECT_EQ(Centre(b), FromColorRef(kPressedPart));
    QTest::mouseClick(b.GetWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(14, 14));
    // A second click takes the check off again, and the look goes back to the out part although
    // the button was just clicked.
    EXPECT_FALSE(b.GetCheck());
    EXPECT_EQ(Centre(b), FromColorRef(kOutPart));
    // Setting the state from code must change the look just as a click does.
    b.SetCheck(true, true);
    EXPECT_EQ(Centre(b), FromColorRef(kPressedPart));
  }
  CMsBtn push;
  push.CreateButton(parent.GetHwnd(), RECT{0, 0, 28, 28}, 9, "");
  push.SetCheck(true, true);
  EXPECT_FALSE(push.GetCheck()) << "a push button keeps no check state";
}

TEST_F(MsBtnTest, TheCaptionIsCentredAndShiftsByOnePixelWhilePressed) {
  CMsBtn b;
  b.CreateButton(parent.GetHwnd(), RECT{0, 0, 120, 40}, 3, "Details");
  // White in every state, with black text in every state, so between two pictures only the place
  // of the text can differ.
  b.SetBkColors(RGB(255, 255, 255), RGB(255, 255, 255), RGB(255, 255, 255), RGB(255, 255, 255));
  b.SetTextColors(RGB(0, 0, 0), RGB(0, 0, 0), RGB(0, 0, 0), RGB(0, 0, 0));
  // Gives the smallest rectangle round all dark pixels, empty if there are none. Paler pixels at
  // the edges of smoothed letters, grey 128 and up, are not counted.
  auto inkBox = [&b] {
    const QImage img = nvk::gui::RenderWindow(b.GetHwnd());
    QRect box;
    for (int y = 0; y < img.height(); ++y) {
      for (int x = 0; x < img.width(); ++x) {
        if (qGray(img.pixel(x, y)) < 128) box |= QRect(x, y, 1, 1);
      }
    }
    return box;
  };
  const QRect out = inkBox();
  // Without any ink the comparisons below would pass or fail for no good reason.
  ASSERT_FALSE(out.isEmpty());
  // The button's middle is (60, 20). Two pixels of play are allowed, since the ink of a word is
  // seldom centred exactly in its text box.
  EXPECT_LE(std::abs(out.center().x() - 60), 2);
  EXPECT_LE(std::abs(out.center().y() - 20), 2);
  QTest::mousePress(b.GetWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 20));
  // One pixel right and one down, with the shape unchanged.
  EXPECT_EQ(inkBox(), out.translated(1, 1));
  QTest::mouseRelease(b.GetWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 20));
  b.SetPressedTextShift(false);
  QTest::mousePress(b.GetWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 20));
  // With the shift turned off the pressed caption stays exactly where it was.
  EXPECT_EQ(inkBox(), out);
  QTest::mouseRelease(b.GetWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 20));
}

TEST_F(MsBtnTest, SettersKeepTheirBoundsAndIconsTakeTheDisabledLook) {
  CMsBtn b;
  b.CreateButton(parent.GetHwnd(), RECT{0, 0, 40, 40}, 3, "");
  // A marker value: if it is still there after a call, the call wrote nothing.
  COLORREF c = 0x123456;
  EXPECT_TRUE(b.GetColor(7, &c));
  EXPECT_EQ(c, RGB(160, 160, 160));
  c = 0x123456;
  // The colour indexes run from 0 to 7. Just past the end the call fails and leaves the caller's
  // variable alone.
  EXPECT_FALSE(b.GetColor(8, &c));
  EXPECT_EQ(c, 0x123456u);
  EXPECT_FALSE(b.GetColor(-1, &c));
  EXPECT_TRUE(b.SetAlign(1));
  EXPECT_FALSE(b.SetAlign(2));
  EXPECT_TRUE(b.SetAlign(0));
  // A font without a face name is refused.
  EXPECT_FALSE(b.SetTextFont(16, nullptr, 400, false, false));
  ASSERT_TRUE(b.SetTextFont(16, std::string(40, 'F').c_str(), 700, true, true));
  // The name of 40 letters is cut to 31, which leaves room for the closing zero in a Windows face
  // name of 32 characters.
  EXPECT_EQ(b.TextFont()->face, std::string(31, 'F'));
  EXPECT_TRUE(b.TextFont()->font.italic());
  // An icon centred without a caption; the disabled look is not the icon's colour.
  QImage icon(10, 10, QImage::Format_RGB32);
  icon.fill(QColor(255, 0, 0));
  // The first image is required; the second may be empty, as the next call shows.
  EXPECT_FALSE(b.SetIconImages(QImage(), icon));
  ASSERT_TRUE(b.SetIconImages(icon, QImage()));
  // Centred in the 40 by 40 button, the 10 pixel icon covers the pixel that is probed.
  EXPECT_EQ(Centre(b), 0xFF0000u);
  EnableWindow(b.GetHwnd(), false);
  EXPECT_NE(Centre(b), 0xFF0000u);
  // Neither the icon's red nor the bare button face, so the icon is still drawn but in a changed
  // form.
  EXPECT_NE(Centre(b), FromColorRef(RGB(240, 240, 240)));
}


// A parent that paints itself one colour.
class RedParent : public nvk::gui::Window {
 public:
  // Paints the whole client area red and reports the message as handled; everything else goes to
  // the base class.
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_PAINT) {
      PAINTSTRUCT ps;
      if (HDC dc = BeginPaint(GetHwnd(), &ps)) dc->FillRect(RECT{0, 0, 200, 100}, RGB(220, 0, 0));
      // Called even if BeginPaint gave no device context, so the two calls stay paired.
      EndPaint(GetHwnd(), &ps);
      return 0;
    }
    return Window::WndProc(message, wParam, lParam);
  }
};

TEST_F(MsBtnTest, ATransparentButtonShowsItsParentUnderneath) {
  RedParent red;
  red.Create(nullptr, 0, 0, 200, 100, WS_POPUP | WS_VISIBLE);
  CMsBtn b;
  b.CreateButton(red.GetHwnd(), RECT{20, 20, 60, 40}, 4, "");
  b.SetBkColors(RGB(0, 0, 200), RGB(0, 0, 200), RGB(0, 0, 200), RGB(0, 0, 200));
  // (40, 30) is the button's middle in the parent's coordinates. The parent is rendered here, not
  // the button, so the pixel shows what the two give together.
  EXPECT_EQ(At(nvk::gui::RenderWindow(red.GetHwnd()), 40, 30), FromColorRef(RGB(0, 0, 200)));
  b.SetDrawTransparent();
  // The blue background is still set but no longer painted, so the parent's red shows through.
  EXPECT_EQ(At(nvk::gui::RenderWindow(red.GetHwnd()), 40, 30), FromColorRef(RGB(220, 0, 0)));
}

}  // namespace
