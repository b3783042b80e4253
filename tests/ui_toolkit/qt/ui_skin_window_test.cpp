// The skinned window base: its double-buffered paint, and the mouse driving its items through
// the window layer's synthetic input, offscreen. The gallery of every item in every look is
// checked against golden images and kept for review.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QWindow>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "platform/MessageQueue.h"
#include "platform/gui/Dialog.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/gui/Golden.h"
#include "tests/ui_toolkit/qt/SkinTestSupport.h"

namespace {

using nvk::skintest::At;
using nvk::skintest::FromColorRef;

// A derived window as the screens are: it handles its items' commands and counts its paints.
class SkinTestWnd : public UiCtrl::UiSdkWndBase {
 public:
  SkinTestWnd() : UiSdkWndBase("SkinTestWnd") {}
  // Records each command as the pair (wParam, lParam), that is the item's id and its value, and
  // keeps it from the base class. Other messages take the base window's way.
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_COMMAND) {
      commands.emplace_back(static_cast<int>(wParam), static_cast<int>(lParam));
      return 0;
    }
    return DefWndProc(message, wParam, lParam);
  }
  // Counts before handing on to the real paint. Settle watches this number to tell when the window
  // has come to rest.
  int OnPaint(WPARAM wParam, LPARAM lParam) override {
    ++paints;
    return UiSdkWndBase::OnPaint(wParam, lParam);
  }
  int DrawForeground(HDC dc) override {
    // Off by default, so that the square appears just in the test that asks for it.
    if (foreground) dc->FillRect(RECT{0, 0, 4, 4}, RGB(0, 200, 0));
    return 0;
  }
  // Looks the id up first, because operator[] would add a null item to the map for an unknown id.
  // The pointer is good until the items are next replaced or deleted.
  UiCtrl::UiItem* Item(int id) { return m_items.count(id) ? m_items[id] : nullptr; }

  std::vector<std::pair<int, int>> commands;
  int paints = 0;
  bool foreground = false;
};

// An item that fills its rectangle: shows the order in which items paint.
class FillItem : public UiCtrl::UiItem {
 public:
  explicit FillItem(COLORREF c) : m_color(c) {}
  // Fills the whole of m_rect, which Init sets, so where two items overlap the last one painted
  // shows.
  int Paint(HDC dc) override {
    dc->FillRect(m_rect, m_color);
    return 0;
  }

 private:
  COLORREF m_color;
};

class SkinWindowTest : public ::testing::Test {
 protected:
  // The queue is opened before any window exists; Settle empties it through DispatchPending.
  void SetUp() override {
    nvk::gui::EnsureApplication();
    nvk::msg::OpenQueue();
  }
  // A top-level window with the skinned window filling it.
  void Open(int width, int height, const char* section) {
    // Tests call Open repeatedly. Replacing wnd before top destroys the old child window before
    // its old parent.
    wnd = std::make_unique<SkinTestWnd>();
    top = std::make_unique<nvk::gui::Window>();
    top->Create(nullptr, 100, 100, width, height, WS_POPUP | WS_VISIBLE);
    // The result is kept for the tests that check what Create returns.
    created = wnd->Create(top->GetHwnd(), nullptr, 0, 0, width, height, WS_VISIBLE);
    // A null section leaves the window without items, for tests that add their own.
    if (section) UiCtrl::CreateItemsFromLayout(section, wnd->GetHwnd(), wnd->Items());
    // Opening causes paints of its own. They are waited out and then the counters cleared, so a
    // test counts from a window at rest.
    Settle();
    wnd->paints = 0;
    wnd->commands.clear();
  }
  void TearDown() override {
    // The child goes before the window that holds it.
    wnd.reset();
    top.reset();
  }
  // Repaints come on the platform's update timer: wait until no paint has come for a while, so
  // that a busy machine delays the count rather than changing it.
  void Settle() {
    using Clock = std::chrono::steady_clock;
    // The steady clock does not jump when the system time is changed.
    const auto start = Clock::now();
    auto quietSince = start;
    int seen = wnd ? wnd->paints : 0;
    // Ends after 60 ms without a new paint, or after three seconds if the window never comes to
    // rest.
    while (Clock::now() - start < std::chrono::seconds(3)) {
      // qWait runs Qt's own events and timers; DispatchPending then delivers the posted messages,
      // which are a separate queue.
      QTest::qWait(5);
      nvk::msg::DispatchPending();
      const int now = wnd ? wnd->paints : 0;
      if (now != seen) {
        seen = now;
        quietSince = Clock::now();
      } else if (Clock::now() - quietSince >= std::chrono::milliseconds(60)) {
        break;
      }
    }
  }
  // Mouse events are sent to the top-level window. The skinned window starts at its origin, so the
  // same coordinates hold for both.
  QWindow* Handle() { return top->GetWidget()->windowHandle(); }

  // Declared first and so destroyed last, after both windows.
  nvk::skintest::ProgramFolder folder;
  std::unique_ptr<nvk::gui::Window> top;
  std::unique_ptr<SkinTestWnd> wnd;
  int created = -1;
};

TEST_F(SkinWindowTest, PaintFillsWhiteDrawsTheBandItemsByIdAndTheForegroundThenCopiesLeavingTheEdgesWhite) {
  Open(200, 120, nullptr);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(wnd->Create(top->GetHwnd(), nullptr, 0, 0, 200, 120, 0), 1) << "a second Create re-runs OnSize";
  EXPECT_EQ(wnd->GetClassName(), "SkinTestWnd");
  // Added in the opposite order: the higher id paints last, whatever the insertion order.
  auto* blue = new FillItem(RGB(0, 0, 255));
  // The last four numbers are edges: blue covers 20 to 60 by 10 to 40 and red below covers 40 to
  // 80 by 20 to 50. They share 40 to 60 by 20 to 40, where the point (50, 30) is read.
  blue->Init(wnd->GetHwnd(), 7, 0, 20, 10, 60, 40);
  wnd->Items()[7] = blue;
  auto* red = new FillItem(RGB(255, 0, 0));
  red->Init(wnd->GetHwnd(), 3, 0, 40, 20, 80, 50);
  wnd->Items()[3] = red;
  auto* everywhere = new FillItem(RGB(200, 200, 0));
  // Id 1 paints before the other two, so its band across the top does not cover the blue item
  // where they meet.
  everywhere->Init(wnd->GetHwnd(), 1, 0, 0, 0, 200, 20);
  wnd->Items()[1] = everywhere;
  wnd->foreground = true;

  // Rendered over black, so that anything the paint leaves out would show.
  QImage shown(200, 120, QImage::Format_RGB32);
  shown.fill(Qt::black);
  // Rendering drives the paint, so the memory context is read after it.
  wnd->GetWidget()->render(&shown);
  const QImage& mem = *wnd->MemoryDc()->Image();
  // qRgb sets the alpha byte, which is masked off because At gives colours without one.
  EXPECT_EQ(At(mem, 50, 30), qRgb(0, 0, 255) & 0xFFFFFF) << "id 7 over id 3";
  EXPECT_EQ(At(mem, 70, 45), qRgb(255, 0, 0) & 0xFFFFFF);
  EXPECT_EQ(At(mem, 2, 2), qRgb(0, 200, 0) & 0xFFFFFF) << "the foreground over the items";
  EXPECT_EQ(At(mem, 100, 60), 0xFFFFFFu);
  // Height 120 less 50 is row 70: the line sits 50 rows above the bottom, and the band begins
  // right below it.
  EXPECT_EQ(At(mem, 100, 120 - 50), FromColorRef(0xE6E6E6)) << "the separator line";
  EXPECT_EQ(At(mem, 100, 120 - 49), 0xFFFFFFu) << "the white band";
  // The copy: one pixel right, the width less two and the height less one.
  for (int y = 0; y < 119; ++y) {
    // Column x of the memory image lands on x + 1. Columns 0 to 197 thus fill 1 to 198 and rows 0
    // to 118 stay in place, which leaves columns 0 and 199 and row 119 to the white fill checked
    // next.
    for (int x = 0; x < 198; ++x) ASSERT_EQ(At(shown, x + 1, y), At(mem, x, y)) << x << "," << y;
  }
  for (int y = 0; y < 120; ++y) {
    EXPECT_EQ(At(shown, 0, y), 0xFFFFFFu) << y;
    EXPECT_EQ(At(shown, 199, y), 0xFFFFFFu) << y;
  }
  for (int x = 0; x < 200; ++x) EXPECT_EQ(At(shown, x, 119), 0xFFFFFFu) << x;
}

TEST_F(SkinWindowTest, CreateGivesOnSizesResultAndTheWheelAndCommandsAreLeftToTheDerivedWindow) {
  top = std::make_unique<nvk::gui::Window>();
  top->Create(nullptr, 0, 0, 100, 100, WS_POPUP | WS_VISIBLE);
  // A local window, so it is destroyed at the end of the test body, before TearDown takes its
  // parent away.
  SkinTestWnd empty;
  // The four numbers are edges, so 10, 10, 10, 10 encloses nothing.
  EXPECT_EQ(empty.Create(top->GetHwnd(), nullptr, 10, 10, 10, 10, WS_VISIBLE), 0) << "no client area, no memory context";
  EXPECT_EQ(empty.MemoryDc(), nullptr);
  EXPECT_EQ(empty.OnMouseWheel(0, 0), 1);
  // Workers reach the window by posting; the derived window handles the command.
  std::thread worker([h = empty.GetHwnd()] { PostMessage(h, WM_COMMAND, 77, 0); });
  worker.join();
  nvk::msg::DispatchPending();
  EXPECT_EQ(empty.commands, (std::vector<std::pair<int, int>>{{77, 0}}));
  // The base class used directly: it answers a command with 0 and does nothing else the test can
  // see.
  UiCtrl::UiSdkWndBase plain("PlainWnd");
  plain.Create(top->GetHwnd(), nullptr, 0, 0, 50, 50, 0);
  EXPECT_EQ(SendMessage(plain.GetHwnd(), WM_COMMAND, 1, 0), 0);
  // The result 1 tells the sender that the background is dealt with; the paint itself fills the
  // window white.
  EXPECT_EQ(SendMessage(plain.GetHwnd(), WM_ERASEBKGND, 0, 0), 1);
}

// The interaction table's layout: 400 by 300.
const char* kTableSection = R"(
  <Table>
    <a id="1" type="3" left="10" top="10" right="90" bottom="38" caption="OK"/>
    <b id="2" type="3" left="100" top="10" right="180" bottom="38" caption="OK"/>
    <d id="3" type="3" left="190" top="10" right="270" bottom="38" caption="OK"/>
    <l id="4" type="4" left="10" top="50" right="0" bottom="70" caption="OK"/>
    <p id="5" type="6" left="10" top="80" right="60" bottom="110" normal="390" over="391" click="392" disable="393"/>
    <t id="6" type="2" left="30" top="80" right="300" bottom="140" caption1="OK"/>
    <c id="7" type="7" left="10" top="150" right="170" bottom="168" caption="OK"/>
  </Table>
)";

// One action of a table row, in window coordinates. Leave and Modal carry an empty point, which
// the loop does not read.
struct Step {
  enum Kind { Press, Release, Move, Leave, Modal } kind;
  QPoint at;
};
Step PressAt(int x, int y) { return {Step::Press, QPoint(x, y)}; }
Step ReleaseAt(int x, int y) { return {Step::Release, QPoint(x, y)}; }
Step MoveTo(int x, int y) { return {Step::Move, QPoint(x, y)}; }
Step LeaveWindow() { return {Step::Leave, QPoint()}; }
Step ModalBox() { return {Step::Modal, QPoint()}; }

// A modal box that closes itself. It posts a message to itself on opening and ends when its own
// loop delivers it, so DoModal returns IDOK without a user.
class QuickBox : public nvk::gui::Dialog {
 public:
  explicit QuickBox(HWND owner) : Dialog(owner, 120, 80) {}
  bool OnInitDialog() override {
    // Posted rather than sent, so that it is handled after OnInitDialog has returned.
    PostMessage(GetHwnd(), WM_USER + 9, 0, 0);
    return true;
  }
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_USER + 9) {
      EndDialog(IDOK);
      return 0;
    }
    // Everything else must reach Dialog, which runs the box.
    return Dialog::WndProc(message, wParam, lParam);
  }
};

TEST_F(SkinWindowTest, AClickIsAPressAndAReleaseOnTheSameItem) {
  // Steps to play, then the commands, item states and paints expected. The states map names just
  // the items a row cares about, so the others go unchecked.
  struct Row {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::pair<int, int>> commands;
    std::map<int, int> states;
    int paints;  // -1: not counted
  };
  // The states are 0 at rest, 1 hovered, 2 pressed and 3 disabled. A clicked button or check box
  // stays at 2 until the pointer moves on, while a tile is back at 0. The second number of a
  // command is 0 for buttons, links and tiles, and 1 for the check box that has just been ticked.
  const Row rows[] = {
      {"press and release on a button", {PressAt(20, 20), ReleaseAt(22, 21)}, {{1, 0}}, {{1, 2}, {2, 0}}, -1},
      {"press on one, release on another", {PressAt(20, 20), ReleaseAt(110, 20)}, {}, {{1, 0}, {2, 1}}, -1},
      {"away and back before the release", {PressAt(20, 20), MoveTo(110, 20), MoveTo(20, 20), ReleaseAt(20, 20)}, {{1, 0}}, {{1, 1}, {2, 0}}, -1},
      {"a disabled button", {PressAt(200, 20), ReleaseAt(200, 20)}, {}, {{3, 3}}, -1},
      {"a disabled link still hears its release", {PressAt(12, 60), ReleaseAt(12, 60)}, {{4, 0}}, {{4, 1}}, -1},
      {"overlapping items: the smaller id", {PressAt(40, 90), ReleaseAt(40, 90)}, {{5, 0}}, {{5, 1}, {6, 0}}, -1},
      {"a tile acts on the press", {PressAt(200, 120), ReleaseAt(120, 250)}, {{6, 0}}, {{6, 0}}, -1},
      {"a check box acts on the release", {PressAt(15, 155), ReleaseAt(16, 156)}, {{7, 1}}, {{7, 2}}, -1},
      {"press outside any item, release on one", {PressAt(350, 250), ReleaseAt(20, 20)}, {}, {{1, 1}}, -1},
      {"a release without a press", {ReleaseAt(20, 20)}, {}, {{1, 0}}, -1},
      {"release outside the window", {PressAt(20, 20), ReleaseAt(-30, 350)}, {}, {{1, 0}}, -1},
      {"the capture lost to a modal box", {PressAt(20, 20), ModalBox(), ReleaseAt(20, 20)}, {}, {{1, 0}}, -1},
      {"hover, then leave the window", {MoveTo(20, 20), LeaveWindow()}, {}, {{1, 0}}, 2},
      {"from one item straight onto another", {MoveTo(20, 20), MoveTo(110, 20)}, {}, {{1, 0}, {2, 1}}, 2},
      {"moving within an item", {MoveTo(20, 20), MoveTo(25, 22), MoveTo(30, 30)}, {}, {{1, 1}}, 1},
      {"moving over no item", {MoveTo(350, 250), MoveTo(360, 260)}, {}, {{1, 0}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Written before Open, which reads the section. Each row gets a new window and new items, so
    // no state carries over.
    folder.WriteLayout(nvk::skintest::WithSections(nvk::skintest::ShippedLayout(), kTableSection));
    Open(400, 300, "Table");
    // Items 3 and 4 are disabled in every row, though just two rows press them.
    static_cast<UiCtrl::UiItem*>(wnd->Item(3))->Enable(false);
    wnd->Item(4)->Enable(false);
    // From a spot over no item: the platform drops a move to where the pointer already is.
    QTest::mouseMove(Handle(), QPoint(395, 295));
    Settle();
    // The disabling and the starting move may repaint, and those paints do not belong to the row.
    wnd->paints = 0;
    for (const Step& s : row.steps) {
      switch (s.kind) {
        case Step::Press: QTest::mousePress(Handle(), Qt::LeftButton, {}, s.at); break;
        case Step::Release: QTest::mouseRelease(Handle(), Qt::LeftButton, {}, s.at); break;
        case Step::Move: QTest::mouseMove(Handle(), s.at); break;
        case Step::Leave: {
          QEvent leave(QEvent::Leave);
          // sendEvent runs the handler before it returns and does not take the event over, so the
          // event can live on the stack.
          QCoreApplication::sendEvent(wnd->GetWidget(), &leave);
          break;
        }
        case Step::Modal: {
          // The box opens between press and release. The release that follows must find no item
          // pressed, so the row expects no command.
          QuickBox box(top->GetHwnd());
          EXPECT_EQ(box.DoModal(), IDOK);
          break;
        }
      }
      // Waiting after each step keeps the repaints of two steps from merging into one. Hovering
      // and then leaving is therefore counted as 2.
      Settle();
    }
    EXPECT_EQ(wnd->commands, row.commands);
    for (const auto& [id, state] : row.states) EXPECT_EQ(wnd->Item(id)->GetState(), state) << "item " << id;
    // Clicks are not counted (-1); the hover rows are, because moving within one item must not
    // paint again.
    if (row.paints >= 0) {
      EXPECT_EQ(wnd->paints, row.paints);
    }
    // Whatever the steps were, the mouse must not stay captured, not even after a release outside
    // the window.
    EXPECT_EQ(GetCapture(), nullptr);
  }
}

TEST_F(SkinWindowTest, AHoveredLinkShowsTheHandUntilItIsLeft) {
  folder.WriteLayout(nvk::skintest::WithSections(nvk::skintest::ShippedLayout(), kTableSection));
  Open(400, 300, "Table");
  QTest::mouseMove(Handle(), QPoint(12, 60));
  Settle();
  EXPECT_EQ(wnd->Item(4)->GetState(), 1);
  EXPECT_EQ(wnd->GetWidget()->cursor().shape(), Qt::PointingHandCursor);
  // A spot over no item, which must bring back the arrow.
  QTest::mouseMove(Handle(), QPoint(350, 250));
  Settle();
  EXPECT_EQ(wnd->GetWidget()->cursor().shape(), Qt::ArrowCursor);
  QTest::mouseMove(Handle(), QPoint(12, 60));
  Settle();
  EXPECT_EQ(wnd->GetWidget()->cursor().shape(), Qt::PointingHandCursor);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(wnd->GetWidget(), &leave);
  // Checked without Settle, since sendEvent has already run the handler.
  EXPECT_EQ(wnd->Item(4)->GetState(), 0);
  EXPECT_EQ(wnd->GetWidget()->cursor().shape(), Qt::ArrowCursor);
  // After a click the link stays pressed; moving off it still takes the hand away.
  wnd->Item(4)->Enable(true);
  // One pixel away from the last simulated position (12, 60), because a move to the same spot
  // would be dropped.
  QTest::mouseMove(Handle(), QPoint(13, 61));
  QTest::mousePress(Handle(), Qt::LeftButton, {}, QPoint(13, 61));
  QTest::mouseRelease(Handle(), Qt::LeftButton, {}, QPoint(13, 61));
  Settle();
  // A clicked link stays at 2 instead of returning to hovered.
  EXPECT_EQ(wnd->Item(4)->GetState(), 2);
  EXPECT_EQ(wnd->commands, (std::vector<std::pair<int, int>>{{4, 0}}));
  QTest::mouseMove(Handle(), QPoint(350, 250));
  Settle();
  EXPECT_EQ(wnd->Item(4)->GetState(), 0);
  EXPECT_EQ(wnd->GetWidget()->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(SkinWindowTest, ItemsReplacedWhileHoveredOrPressedAreForgottenNotUsed) {
  // The section has to be in place before the window opens, and it is read again by the reload
  // further down.
  folder.WriteLayout(nvk::skintest::WithSections(nvk::skintest::ShippedLayout(), kTableSection));
  Open(400, 300, "Table");
  QTest::mouseMove(Handle(), QPoint(20, 20));
  // No release yet: the window now remembers button 1 as both hovered and pressed.
  QTest::mousePress(Handle(), Qt::LeftButton, {}, QPoint(22, 22));
  Settle();
  ASSERT_NE(wnd->PressedItem(), nullptr);
  // The owner reloads its layout meanwhile: the hovered and pressed item is deleted.
  ASSERT_EQ(UiCtrl::CreateItemsFromLayout("Table", wnd->GetHwnd(), wnd->Items()), 0);
  // The new button 1 lies under the pointer with the old one's id and place. Matching by id or
  // position would wrongly count this as a click.
  QTest::mouseRelease(Handle(), Qt::LeftButton, {}, QPoint(22, 22));
  Settle();
  EXPECT_EQ(wnd->PressedItem(), nullptr);
  EXPECT_EQ(wnd->HoveredItem(), nullptr);
  // Hovering must work with the new items, so the second button has to reach state 1.
  QTest::mouseMove(Handle(), QPoint(110, 20));
  Settle();
  EXPECT_TRUE(wnd->commands.empty()) << "the new item was not pressed";
  EXPECT_EQ(wnd->Item(2)->GetState(), 1);
}

TEST_F(SkinWindowTest, HiddenItemsAreNeverHitAndOnlyTheTileStillPaints) {
  folder.WriteLayout(nvk::skintest::WithSections(nvk::skintest::ShippedLayout(), kTableSection));
  Open(400, 300, "Table");
  wnd->Item(1)->SetVisible(false);
  wnd->Item(5)->SetVisible(false);
  wnd->Item(6)->SetVisible(false);
  nvk::gui::RenderWindow(wnd->GetHwnd());
  // A deep copy, because later paints draw into the same memory image.
  const QImage mem = wnd->MemoryDc()->Image()->copy();
  // Row 24 runs through the middle of the button, which spans rows 10 to 38.
  for (int x = 10; x < 90; ++x) ASSERT_EQ(At(mem, x, 24), 0xFFFFFFu) << "a hidden button paints nothing";
  int captionInk = 0;
  for (int y = 85; y < 115; ++y) {
    // The range covers the tile's caption. Counting pixels of its exact text colour avoids tying
    // the test to the shapes of the letters.
    for (int x = 125; x < 300; ++x) captionInk += At(mem, x, y) == FromColorRef(0x726255) ? 1 : 0;
  }
  EXPECT_GT(captionInk, 0) << "a hidden tile still paints";
  // The press on the hidden tile (over the hidden picture button) hits nothing.
  for (QPoint at : {QPoint(200, 120), QPoint(40, 90), QPoint(20, 20)}) {
    QTest::mousePress(Handle(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(Handle(), Qt::LeftButton, {}, at);
  }
  Settle();
  EXPECT_EQ(GetFocus(), wnd->GetHwnd()) << "a press takes the focus, hit or not";
  EXPECT_TRUE(wnd->commands.empty());
  // The tile acts on a press, so a hit would show in its checked flag as well as in a command.
  EXPECT_FALSE(dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(wnd->Item(6))->checked);
  // State 0 rules out hovering as well as pressing.
  for (int id : {1, 5, 6}) EXPECT_EQ(wnd->Item(id)->GetState(), 0) << id;
}

TEST_F(SkinWindowTest, GradientsRunBetweenTheirTwoColoursAcrossOrDown) {
  auto dc = Dc::CreateMemoryDc(100, 100);
  // The last argument picks the direction, 0 across and 1 down. The second rectangle starts at row
  // 50, which leaves rows 40 to 49 untouched between them.
  DrawGradientRect(dc.get(), 0, 0, 100, 40, RGB(0, 0, 0), RGB(200, 100, 0), 0);
  DrawGradientRect(dc.get(), 0, 50, 100, 100, RGB(0, 0, 0), RGB(0, 0, 250), 1);
  const QImage& img = *dc->Image();
  EXPECT_EQ(At(img, 0, 20), 0u);
  EXPECT_EQ(At(img, 50, 0), At(img, 50, 39)) << "across: columns alike";
  // Column 99 of 100 is 99 hundredths of the way: 200 * 0.99 = 198. Green at column 50 is half of
  // 100.
  EXPECT_NEAR(qRed(img.pixel(99, 20)), 198, 2);
  EXPECT_NEAR(qGreen(img.pixel(50, 20)), 50, 2);
  EXPECT_EQ(At(img, 0, 75), At(img, 99, 75)) << "down: rows alike";
  // Row 99 is 49 of the 50 rows down, and 250 * 49 / 50 = 245.
  EXPECT_NEAR(qBlue(img.pixel(0, 99)), 245, 5);
  // The gap keeps the white of a new memory context.
  EXPECT_EQ(At(img, 50, 45), 0xFFFFFFu);
  // A vast rectangle fills what the context shows, with the colours of its own span.
  DrawGradientRect(dc.get(), -2000000000, 0, 2000000000, 10, RGB(0, 0, 0), RGB(250, 250, 250), 0);
  // Column 50 is practically the middle of the span, hence half of 250.
  EXPECT_NEAR(qRed(img.pixel(50, 5)), 125, 3);
}

// The gallery's items in the looks it shows.
void SetGalleryLooks(SkinTestWnd& w) {
  using namespace nvk::skintest;
  // State 1 is the hovered look and state 2 the pressed one, set directly and without a mouse.
  for (int id : {kDefault1, kPlain1, kPic1, kLink1, kTileOver, kRootOver}) w.Item(id)->SetState(1, nullptr);
  for (int id : {kDefault2, kPlain2, kPic2, kLink2, kTilePressed}) w.Item(id)->SetState(2, nullptr);
  for (int id : {kDefaultDisabled, kPlainDisabled, kPicDisabled}) w.Item(id)->Enable(false);
  // The flags are fields of the derived classes, hence the casts. Setting them does not send the
  // command a click would.
  dynamic_cast<UiCtrl::UiCheckBtn*>(w.Item(kBoxOn))->checked = true;
  dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(w.Item(kTileRadio))->checked = true;
  dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(w.Item(kRootOver))->checked = true;
  dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(w.Item(kRootPartly))->partlyChecked = true;
  // With both flags set the checked mark is the one drawn, and the tile has no border; the pixel
  // test relies on this.
  auto* both = dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(w.Item(kTileBoth));
  both->checked = true;
  both->partlyChecked = true;
}

TEST_F(SkinWindowTest, TheGalleryMatchesItsGoldenImagesInThreeLanguagesAndKeepsThemForReview) {
  const QString keep = QDir::current().absoluteFilePath(QStringLiteral("skin-gallery"));
  // QImage::save does not create folders.
  QDir().mkpath(keep);
  struct Language {
    int index;
    const char* file;
    const char* name;
  };
  // The index and the file name go together and are handed to SetLanguage as a pair.
  for (const Language& lang : {Language{0, "English.dat", "en"}, Language{1, "Deutsch.dat", "de"}, Language{4, "Japanese.dat", "ja"}}) {
    SCOPED_TRACE(lang.name);
    // Set before Open, so that the items are created and painted in this language.
    CUiResManager::Instance().SetLanguage(lang.index, lang.file);
    Open(720, 460, "Gallery");
    // An ASSERT, because SetGalleryLooks uses the items without checking them for null.
    ASSERT_EQ(wnd->Items().size(), 30u);
    SetGalleryLooks(*wnd);
    const QImage shown = nvk::gui::RenderWindow(wnd->GetHwnd());
    // Saved before the comparison, so that a picture which does not match can still be looked at.
    shown.save(keep + "/gallery-" + lang.name + ".png");
    // An EXPECT lets the remaining languages run after a mismatch.
    EXPECT_TRUE(nvk::guitest::MatchesGolden(shown, "tests/ui_toolkit/qt", std::string("gallery_") + lang.name));
  }
  std::cout << "gallery renders kept in " << keep.toStdString() << "\n";
  // The manager is shared with the other tests, which expect English.
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

TEST_F(SkinWindowTest, TheGallerysPixelsShowTheBordersMarksIconsAndTextBandsOfEachLook) {
  using namespace nvk::skintest;
  Open(720, 460, "Gallery");
  // Every look is set before the one render that all the checks below read from.
  SetGalleryLooks(*wnd);
  nvk::gui::RenderWindow(wnd->GetHwnd());
  // Copied, so that the checks do not depend on what is painted into the context later.
  const QImage mem = wnd->MemoryDc()->Image()->copy();
  const QRgb white = 0xFFFFFF;
  // A COLORREF keeps red in its lowest byte, so 0xDF772B is red 43, green 119 and blue 223.
  // Converted, dark is therefore the same value as blue below.
  const QRgb light = FromColorRef(0xFEAD0E);
  const QRgb dark = FromColorRef(0xDF772B);
  const QRgb blue = qRgb(43, 119, 223) & 0xFFFFFF;
  // Borders: on the top edge of each tile, from left + 16; only border or white, no blends.
  struct Border {
    int id;
    QRgb colour;  // white: none
  };
  // The radio tile, which is checked alone, has the dark border of a pressed one. The tile with
  // both flags has none.
  for (const Border& b : {Border{kTile0, white}, Border{kTileOver, light}, Border{kTilePressed, dark}, Border{kTileRadio, dark},
                          Border{kRootOver, white}, Border{kRootPartly, white}, Border{kTileBoth, white}}) {
    SCOPED_TRACE(b.id);
    const RECT rc = wnd->Item(b.id)->Rect();
    // The middle of the top edge is far from the rounded corners.
    EXPECT_EQ(At(mem, (rc.left + 16 + rc.right) / 2, rc.top), b.colour);
    if (b.id != kRootOver && b.id != kRootPartly) {
      EXPECT_EQ(At(mem, rc.left + 16, (rc.top + rc.bottom) / 2), b.colour);
    }
    for (int x = rc.left + 16; x < rc.right; ++x) {
      const QRgb p = At(mem, x, rc.top);
      EXPECT_TRUE(p == b.colour || p == white) << x;
    }
    // The very corner stays white even where the border is coloured.
    EXPECT_EQ(At(mem, rc.left + 16, rc.top), white) << "a rounded corner";
  }
  // Marks: 519 unchecked, 518 checked (also when partly), 517 partly; a root's at its top left.
  auto markPixel = [&](int id, bool root, int dx, int dy) {
    // Turns an offset inside the 18 by 18 mark into a pixel of the window: 8 right and 1 down from
    // a root's corner, 69 right and 20 down on other tiles.
    const RECT rc = wnd->Item(id)->Rect();
    return root ? At(mem, rc.left + 8 + dx, rc.top + 1 + dy) : At(mem, rc.left + 69 + dx, rc.top + 20 + dy);
  };
  struct Mark {
    int id;
    bool root;
    int picture;
  };
  for (const Mark& m : {Mark{kTile0, false, 519}, Mark{kTileOver, false, 519}, Mark{kTileBoth, false, 518},
                        Mark{kRootOver, true, 518}, Mark{kRootPartly, true, 517}}) {
    SCOPED_TRACE(m.id);
    auto expected = Dc::CreateMemoryDc(18, 18);
    // The expected mark comes from the same picture drawn on its own. White is the key, and the
    // ground of a new context is white too, so the two can be compared pixel by pixel.
    CUiResManager::DrawPicture(expected.get(), CUiResManager::Instance().LoadPicture(m.picture, RT_BITMAP), 0, 0, 18, 18, 0xFFFFFF);
    for (int dy = 0; dy < 18; ++dy) {
      for (int dx = 0; dx < 18; ++dx) ASSERT_EQ(markPixel(m.id, m.root, dx, dy), At(*expected->Image(), dx, dy)) << dx << "," << dy;
    }
  }
  // A fixed colour as well, because the comparison above would also hold if both drawings were
  // blank.
  EXPECT_EQ(markPixel(kTileBoth, false, 9, 4), blue);
  for (int dy = 0; dy < 18; ++dy) {
    // The radio tile is checked, yet its whole mark area has to be empty.
    for (int dx = 0; dx < 18; ++dx) ASSERT_EQ(markPixel(kTileRadio, false, dx, dy), white) << "no mark on a radio tile";
  }
  // Icons: normal and over pictures; none on a root tile.
  auto iconPixel = [&](int id) {
    // One point inside the icon is enough to tell the normal picture from the over picture.
    const RECT rc = wnd->Item(id)->Rect();
    return At(mem, rc.left + 45, rc.top + 22);
  };
  EXPECT_EQ(iconPixel(kTile0), qRgb(0xEC, 0xEF, 0xF3) & 0xFFFFFF);
  // Hovered and pressed tiles share the over picture, so the same colour is expected for both.
  EXPECT_EQ(iconPixel(kTileOver), qRgb(0xDC, 0xEA, 0xFB) & 0xFFFFFF);
  EXPECT_EQ(iconPixel(kTilePressed), qRgb(0xDC, 0xEA, 0xFB) & 0xFFFFFF);
  EXPECT_EQ(iconPixel(kRootOver), white);
  // Check boxes: the box pictures at 13 by 13, the caption from left + 21 in its grey.
  EXPECT_EQ(At(mem, 480 + 2, 150 + 2), blue);
  EXPECT_EQ(At(mem, 300 + 2, 150 + 2), white);
  int captionPixels = 0;
  for (int y = 140; y < 175; ++y) {
    for (int x = 300; x < 470; ++x) {
      const QRgb p = At(mem, x, y);
      // Skips the ground and the 13 by 13 box itself, columns 300 to 312 and rows 150 to 162. What
      // is left has to be caption.
      if (p == white || (x < 313 && y >= 150 && y < 163)) continue;
      // 321 is the box's left edge 300 plus 21.
      EXPECT_TRUE(x >= 321 && y >= 148) << x << "," << y;
      // Softened edges of grey text on white stay grey, so equal red and green hold for them too.
      // Just pixels of the full text colour are counted.
      EXPECT_EQ(qRed(p), qGreen(p));
      if (p == FromColorRef(0x686868)) ++captionPixels;
    }
  }
  EXPECT_GT(captionPixels, 0);
  // Text bands: the second caption of a tile wraps below the first; a root tile has none.
  auto inkRows = [&](int left, int right, int top, int bottom, QRgb ink) {
    // Counts the rows that hold at least one pixel of exactly this colour, which gives the height
    // of the ink and not its amount. The break goes on to the next row at the first match.
    int rows = 0;
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        if (At(mem, x, y) == ink) {
          ++rows;
          break;
        }
      }
    }
    return rows;
  };
  EXPECT_GT(inkRows(105, 340, 185, 220, FromColorRef(0x726255)), 5) << "first caption";
  // The two row ranges overlap from 214 to 219; the different text colours keep the captions
  // apart.
  EXPECT_GT(inkRows(105, 340, 214, 240, FromColorRef(0xA98D77)), 3) << "second caption";
  EXPECT_EQ(inkRows(10, 340, 320, 350, FromColorRef(0xA98D77)), 0) << "no second caption on a root tile";
  EXPECT_GT(inkRows(420, 720, 116, 144, FromColorRef(0x554433)), 10) << "the title";
  // The same colour must not appear left of column 420, so the title has not strayed out of its
  // place.
  EXPECT_EQ(inkRows(0, 420, 100, 180, FromColorRef(0x554433)), 0);
}

TEST_F(SkinWindowTest, DamagedLayoutsAndExtremeItemsNeitherCrashNorHangNorAllocateBySize) {
  const std::string real = nvk::skintest::WithSections(nvk::skintest::ShippedLayout(), nvk::skintest::kGallerySection);
  // Opened without a section; the loop loads the items itself.
  Open(720, 460, nullptr);
  const size_t cases = nvk::test::FuzzCases(40);
  for (size_t i = 0; i < cases; ++i) {
    // The seed depends on the case number alone, so a failing case can be repeated.
    nvk::test::ByteFlipper flipper(0x5C1A0000 + i);
    std::string bytes = real;
    // A view onto the string's own bytes: they are changed in place and the length stays the same.
    std::span<uint8_t> view(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    // The 1 + makes sure that at least one change is asked for.
    flipper.Flip(view, 1 + flipper.Below(24));
    // Every third case, starting with the first, gets an edge value on top of the flips.
    if (i % 3 == 0) flipper.PlantEdgeValue(view);
    folder.WriteLayout(bytes);
    for (const char* section : {"HomeCaption", "PopBaseCaption", "MessageBox", "Gallery"}) {
      // The result is ignored, as a damaged layout may well fail to load. The sections go into the
      // same map one after another, and whatever items are there at the end are the ones
      // exercised.
      UiCtrl::CreateItemsFromLayout(section, wnd->GetHwnd(), wnd->Items());
    }
    for (auto& [id, item] : wnd->Items()) {
      // Below(5) can reach past the four states 0 to 3 used elsewhere.
      item->SetState(static_cast<int>(flipper.Below(5)), nullptr);
      item->ReloadCaption();
    }
    nvk::gui::RenderWindow(wnd->GetHwnd());
    // Each case starts without items from the one before.
    UiCtrl::DeleteItems(wnd->Items());
  }
  // Rectangles inverted, negative, vast; pictures unknown; captions empty or long; MaxRight left
  // of left.
  folder.WriteLayout(nvk::skintest::WithSections(nvk::skintest::ShippedLayout(), R"(<Bad>
    <a id="1" type="3" left="300" top="200" right="10" bottom="5" normal="350" over="199"/>
    <a id="2" type="3" left="-70000" top="-50" right="60000" bottom="60000" normal="9999" over="9998" nColor="1"/>
    <a id="3" type="3" left="-2147483648" top="0" right="2147483647" bottom="40"/>
    <a id="4" type="6" left="-10" top="-10" right="60000" bottom="60000" normal="390" over="391" click="392" disable="393"/>
    <a id="5" type="4" left="100" top="0" right="0" bottom="60000" caption="caption" MaxRight="20"/>
    <a id="6" type="5" left="2147483600" top="0" right="0" bottom="20" caption="caption" beTitle="1"/>
    <a id="7" type="7" left="-60000" top="-60000" right="60000" bottom="60000" caption="caption"/>
    <a id="8" type="2" left="-5" top="-5" right="60000" bottom="60000" caption1="caption" caption2="caption" normal="7777" over="380"/>
    <a id="9" type="2" left="50" top="50" right="10" bottom="10" root="1"/>
    <a id="10" type="3" left="0" top="0" right="2147483647" bottom="2147483647"/>
  </Bad>)"));
  // Odd values are no reason to reject an item: all ten must be there, since the lines below use
  // them unchecked.
  ASSERT_EQ(UiCtrl::CreateItemsFromLayout("Bad", wnd->GetHwnd(), wnd->Items()), 0);
  ASSERT_EQ(wnd->Items().size(), 10u);
  // 10000 wide letters, far more than any of these rectangles can show in the window.
  const std::string longText(10000, 'W');
  dynamic_cast<UiCtrl::UiBtnWithoutWnd*>(wnd->Item(2))->caption = longText;
  dynamic_cast<UiCtrl::UILinkItem*>(wnd->Item(5))->caption = longText;
  dynamic_cast<UiCtrl::UILinkItem*>(wnd->Item(5))->MoveTo(100);
  // The link starts at 100 and MaxRight is 20. The limit wins, even though it leaves the right
  // edge to the left of the left one.
  EXPECT_EQ(wnd->Item(5)->Rect().right, 20);
  dynamic_cast<UiCtrl::UIStaticItem*>(wnd->Item(6))->SetTextFit(longText);
  dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(wnd->Item(8))->caption2 = longText;
  for (int state : {0, 1, 2, 3}) {
    // Each state is set on all items at once, so that every look is painted with the extreme
    // rectangles.
    for (auto& [id, item] : wnd->Items()) item->SetState(state, nullptr);
    const QImage shown = nvk::gui::RenderWindow(wnd->GetHwnd());
    // The image has the size of the window, however far the items reach beyond it.
    EXPECT_EQ(shown.size(), QSize(720, 460));
  }
  // Clicks along row 30, from the first column to the last, send the hit test through the inverted
  // and vast rectangles too.
  for (int x : {0, 5, 100, 719}) {
    QTest::mousePress(Handle(), Qt::LeftButton, {}, QPoint(x, 30));
    QTest::mouseRelease(Handle(), Qt::LeftButton, {}, QPoint(x, 30));
  }
  Settle();
}

}  // namespace
