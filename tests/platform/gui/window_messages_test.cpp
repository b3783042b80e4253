// Windows over Qt: handles, post and send across threads through the Qt event loop, timers,
// modal loops, and the mouse and keyboard messages with the design's parameters.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <set>
#include <thread>

#include "platform/gui/Dialog.h"
#include "tests/platform/gui/GuiTestSupport.h"

namespace {

using nvk::guitest::PumpFor;
using nvk::guitest::PumpUntil;
using nvk::guitest::RecordingWindow;

class WindowLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { nvk::guitest::StartUi(); }
};

// Follows one handle from creation to its end: the first two messages, the client area, and then
// what each call answers once the window is gone.
TEST_F(WindowLayerTest, CreateSendsCreateAndSizeAndDestroyKillsTheHandleForGood) {
  RecordingWindow w;
  HWND h = w.Create(nullptr, 10, 20, 120, 80, WS_POPUP);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(IsWindow(h));
  // Guards the two indexed reads that follow.
  ASSERT_GE(w.log.size(), 2u);
  EXPECT_EQ(w.log[0].message, WM_CREATE);
  EXPECT_EQ(w.log[1].message, WM_SIZE);
  // The width sits in the low word and the height in the high word: 80 * 65536 + 120 = 5243000.
  EXPECT_EQ(w.log[1].lParam, MAKELPARAM(120, 80));
  RECT rc;
  ASSERT_TRUE(GetClientRect(h, &rc));
  EXPECT_EQ(rc, (RECT{0, 0, 120, 80}));

  RecordingWindow child;
  HWND c = child.Create(h, 5, 5, 20, 20, WS_CHILD | WS_VISIBLE);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(GetParent(c), h);
  // Only the parent is destroyed here. The child has to go with it and still get its own
  // WM_DESTROY, which its recorder keeps after the handle has died.
  DestroyWindow(h);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(IsWindow(c));
  EXPECT_FALSE(child.Of(WM_DESTROY).empty());
  // A dead handle is an ordinary failure for the caller: the post reports false and the send
  // returns 0 without waiting.
  EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
  EXPECT_EQ(SendMessage(h, WM_USER, 0, 0), 0);
  // Runs the loop once more while both recorders are still in scope, so anything left over for the
  // dead windows comes up here.
  PumpFor(10);
}

// Each worker has a message number of its own and counts up in wParam. Order is checked per
// worker, since nothing fixes how the four streams mix.
TEST_F(WindowLayerTest, PostsFromWorkersArriveThroughTheQtLoopInOrder) {
  RecordingWindow w;
  HWND h = w.Create(nullptr, 0, 0, 50, 50, WS_POPUP);
  constexpr int kThreads = 4;
  constexpr int kPosts = 10000;
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) PostMessage(h, WM_USER + 1 + t, i, 0);
      ++done;
    });
  }
  EXPECT_TRUE(PumpUntil([&] {
    // The 2 stands for WM_CREATE and WM_SIZE, which are logged before any post, so the wait ends
    // at 40002 entries.
    return done.load() == kThreads && w.log.size() >= 2 + static_cast<size_t>(kThreads * kPosts);
  }));
  for (auto& t : workers) t.join();
  std::vector<WPARAM> next(kThreads, 0);
  size_t got = 0;
  for (const auto& r : w.log) {
    // Leaves out messages that are not from the workers, whose numbers run from WM_USER + 1 to
    // WM_USER + 4.
    if (r.message <= WM_USER || r.message > WM_USER + kThreads) continue;
    int t = static_cast<int>(r.message - WM_USER - 1);
    // next[t] is the number this worker's next message must carry. A lost, doubled or swapped post
    // breaks the count at that point.
    ASSERT_EQ(r.wParam, next[t]);
    ++next[t];
    ++got;
  }
  EXPECT_EQ(got, static_cast<size_t>(kThreads * kPosts));
  w.Destroy();
}

TEST_F(WindowLayerTest, AWorkersSendIsServedByTheQtLoopAndAPumpingJoinDoesNotDeadlock) {
  RecordingWindow w;
  // Replies with three times wParam, so the send of 14 must come back as 42. The result starts at
  // -1, which tells a send that did not return from one that returned 0.
  w.handler = [](UINT m, WPARAM wp, LPARAM, LRESULT* r) {
    if (m != WM_USER + 7) return false;
    *r = static_cast<LRESULT>(wp) * 3;
    return true;
  };
  HWND h = w.Create(nullptr, 0, 0, 50, 50, WS_POPUP);
  std::atomic<LRESULT> got{-1};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    got = SendMessage(h, WM_USER + 7, 14, 0);
    finished = true;
  });
  // The design's join while pumping: the worker's send is served meanwhile.
  EXPECT_TRUE(PumpUntil([&] { return finished.load(); }));
  // Joining before the pump would hang: this thread would wait for the worker while the worker
  // waits for this thread to answer its send.
  worker.join();
  EXPECT_EQ(got.load(), 42);

  // A send pending when the window dies returns 0.
  std::thread late([&] { got = SendMessage(h, WM_USER + 7, 1, 0); });
  // Waits without dispatching, so the send is still pending when the window is destroyed. Had it
  // been served, the result would be 3 and not 0.
  nvk::msg::WaitForWork(20000);
  w.Destroy();
  late.join();
  EXPECT_EQ(got.load(), 0);
}

TEST_F(WindowLayerTest, QuittingTheLoopReleasesABlockedSender) {
  RecordingWindow w;
  HWND h = w.Create(nullptr, 0, 0, 50, 50, WS_POPUP);
  std::atomic<LRESULT> got{-1};
  // Declared outside the handler that starts it, so that it can be joined after the loop has
  // returned.
  std::thread worker;
  // The loop quits before it serves the send: the sender gets 0.
  w.handler = [&](UINT m, WPARAM, LPARAM, LRESULT*) {
    if (m == WM_USER + 1) {
      // Started from inside a handler, so the loop is busy here and cannot serve the send before
      // the quit is posted.
      worker = std::thread([&] { got = SendMessage(h, WM_USER + 2, 0, 0); });
      nvk::msg::WaitForWork(20000);
      PostQuitMessage(5);
    }
    return false;
  };
  PostMessage(h, WM_USER + 1, 0, 0);
  // The exit code given to PostQuitMessage is what the loop returns.
  EXPECT_EQ(nvk::gui::RunMessageLoop(), 5);
  worker.join();
  EXPECT_EQ(got.load(), 0);
  // Shows that the sender was released without its message having reached the window.
  EXPECT_TRUE(w.Of(WM_USER + 2).empty());
  // Comes after the quit, so that the tests that follow in this process find the queue open again.
  nvk::msg::OpenQueue();
  w.Destroy();
}

TEST_F(WindowLayerTest, TimersTickPerIdTheSameIdReplacesAndNoTickComesAfterKillTimer) {
  RecordingWindow w;
  HWND h = w.Create(nullptr, 0, 0, 50, 50, WS_POPUP);
  // SetTimer returns the id it was given, and 0 when it fails.
  EXPECT_EQ(SetTimer(h, 3, 5), 3u);
  EXPECT_EQ(SetTimer(h, 3, 5), 3u);  // replaces, does not add a second timer
  EXPECT_EQ(SetTimer(h, 9, 5), 9u);
  EXPECT_TRUE(PumpUntil([&] { return w.Of(WM_TIMER).size() >= 6; }));
  std::set<WPARAM> ids;
  for (const auto& r : w.Of(WM_TIMER)) ids.insert(r.wParam);
  EXPECT_EQ(ids, (std::set<WPARAM>{3, 9}));
  EXPECT_TRUE(KillTimer(h, 3));
  EXPECT_TRUE(KillTimer(h, 9));
  // The second call finds no timer with that id any more and says so.
  EXPECT_FALSE(KillTimer(h, 9));
  // Taken after both timers are gone. The pump that follows is long against their 5 ms period, so
  // a tick still on its way would raise the number.
  const size_t ticks = w.Of(WM_TIMER).size();
  PumpFor(60);
  EXPECT_EQ(w.Of(WM_TIMER).size(), ticks);
  // A timer dies with its window.
  SetTimer(h, 4, 5);
  w.Destroy();
  // The handle is dead, so no timer can be set on it. The old tick count must still hold, which
  // also shows that timer 4 did not fire.
  EXPECT_EQ(SetTimer(h, 4, 5), 0u);
  PumpFor(30);
  EXPECT_EQ(w.Of(WM_TIMER).size(), ticks);
}

// A modal dialog that closes itself with a given result. On the way it notes whether it and its
// owner were enabled, and it can run a callback first, which the test uses to open a second dialog
// inside the first.
class EndingDialog : public nvk::gui::Dialog {
 public:
  EndingDialog(HWND owner, INT_PTR result, std::function<void(EndingDialog*)> inner)
      : Dialog(owner, 200, 100), m_result(result), m_inner(std::move(inner)) {}
  bool OnInitDialog() override {
    // Ends from a posted message, so that the modal loop is running when it comes.
    PostMessage(GetHwnd(), WM_USER + 50, 0, 0);
    return true;
  }
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_USER + 50) {
      // Both states are read before EndDialog, because the owner is enabled again by the time
      // DoModal has returned.
      ownerEnabled = IsWindowEnabled(GetOwner());
      selfEnabled = IsWindowEnabled(GetHwnd());
      // The callback may run a whole modal loop of its own. Only when that has returned does this
      // dialog end, so the nested loops close from the inside out.
      if (m_inner) m_inner(this);
      EndDialog(m_result);
      return 0;
    }
    return Dialog::WndProc(message, wParam, lParam);
  }
  // Both start as the opposite of what the test expects, so a dialog whose message did not arrive
  // fails the checks.
  bool ownerEnabled = true;
  bool selfEnabled = false;

 private:
  INT_PTR m_result;
  std::function<void(EndingDialog*)> m_inner;
};

TEST_F(WindowLayerTest, DoModalReturnsWhatEndDialogGaveNestsAndDisablesTheOwnerMeanwhile) {
  RecordingWindow owner;
  HWND o = owner.Create(nullptr, 0, 0, 300, 200, WS_POPUP | WS_VISIBLE);
  INT_PTR innerResult = 0;
  bool innerOwnerEnabled = true;
  bool innerEnabled = false;
  // The inner dialog is owned by the outer one and gets no callback, which ends the nesting at two
  // levels. Its values are copied out because it is gone when the callback returns.
  EndingDialog outer(o, 3, [&](EndingDialog* self) {
    EndingDialog inner(self->GetHwnd(), 7, nullptr);
    innerResult = inner.DoModal();
    innerOwnerEnabled = inner.ownerEnabled;
    innerEnabled = inner.selfEnabled;
  });
  EXPECT_EQ(outer.DoModal(), 3);
  EXPECT_EQ(innerResult, 7);
  EXPECT_FALSE(outer.ownerEnabled);
  EXPECT_FALSE(innerOwnerEnabled);
  // Each modal dialog takes input over its disabled owner.
  EXPECT_TRUE(outer.selfEnabled);
  EXPECT_TRUE(innerEnabled);
  EXPECT_TRUE(IsWindowEnabled(o));
  // Once DoModal has returned, the dialog's window no longer exists, though the object does.
  EXPECT_FALSE(IsWindow(outer.GetHwnd()));
  owner.Destroy();
}

TEST_F(WindowLayerTest, MouseMessagesCarryClientCoordinatesAndDoubleClicksNeedTheClassStyle) {
  // The same events run twice, and only the class style differs.
  for (uint32_t classStyle : {0u, CS_DBLCLKS}) {
    RecordingWindow w;
    HWND h = w.Create(nullptr, 40, 40, 200, 100, WS_POPUP | WS_VISIBLE, classStyle);
    QWidget* widget = w.GetWidget();
    QTest::mousePress(widget, Qt::LeftButton, {}, QPoint(17, 33));
    QTest::mouseRelease(widget, Qt::LeftButton, {}, QPoint(17, 33));
    // Built by hand so that just the double-click event is sent. Its point (18, 34) differs from
    // that of the press, so the two messages can be told apart.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(18, 34), widget->mapToGlobal(QPointF(18, 34)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &dbl);
    auto downs = w.Of(WM_LBUTTONDOWN);
    ASSERT_FALSE(downs.empty());
    EXPECT_EQ(GET_X_LPARAM(downs[0].lParam), 17);
    EXPECT_EQ(GET_Y_LPARAM(downs[0].lParam), 33);
    EXPECT_EQ(downs[0].wParam & MK_LBUTTON, MK_LBUTTON);
    ASSERT_EQ(w.Of(WM_LBUTTONUP).size(), 1u);
    // With CS_DBLCLKS the events give one button-down and one double-click. Without it the
    // double-click event arrives as a second plain button-down.
    if (classStyle & CS_DBLCLKS) {
      EXPECT_EQ(downs.size(), 1u);
      ASSERT_EQ(w.Of(WM_LBUTTONDBLCLK).size(), 1u);
      EXPECT_EQ(w.Of(WM_LBUTTONDBLCLK)[0].lParam, MAKELPARAM(18, 34));
    } else {
      EXPECT_EQ(downs.size(), 2u);
      EXPECT_TRUE(w.Of(WM_LBUTTONDBLCLK).empty());
    }
    DestroyWindow(h);
  }
}

// A window that draws its own scrolling content (the location screen's tiles) learns of the
// wheel: the notch's signed delta in the high word of wParam, as many messages as notches.
TEST_F(WindowLayerTest, WheelNotchesArriveWithTheirSignedDelta) {
  RecordingWindow w;
  HWND h = w.Create(nullptr, 40, 40, 200, 100, WS_POPUP | WS_VISIBLE, 0);
  QWidget* widget = w.GetWidget();
  const struct {
    int delta;
    Qt::KeyboardModifiers mods;
    WPARAM flags;
  } notches[] = {{-120, Qt::NoModifier, 0}, {120, Qt::NoModifier, 0}, {-240, Qt::ControlModifier, MK_CONTROL}};
  for (const auto& n : notches) {
    // The amount goes into the y part of the angle delta, and the pixel delta stays empty. One
    // event gives one message, also for -240.
    QWheelEvent wheel(QPointF(30, 20), widget->mapToGlobal(QPointF(30, 20)), QPoint(), QPoint(0, n.delta),
                      Qt::NoButton, n.mods, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(widget, &wheel);
  }
  const auto wheels = w.Of(WM_MOUSEWHEEL);
  ASSERT_EQ(wheels.size(), 3u);
  for (size_t i = 0; i < wheels.size(); ++i) {
    // The high word must be read as a signed 16-bit number: -120 is stored as 0xFF88, which would
    // be 65416 without the cast to int16_t.
    EXPECT_EQ(static_cast<int16_t>(static_cast<uint16_t>(wheels[i].wParam >> 16)), notches[i].delta) << i;
    // The low word holds the keys held down, so only the third event has MK_CONTROL there.
    EXPECT_EQ(wheels[i].wParam & 0xFFFF, notches[i].flags) << i;
  }
  DestroyWindow(h);
}

TEST_F(WindowLayerTest, LeaveComesOncePerRequestAndCaptureLossIsReported) {
  RecordingWindow a;
  RecordingWindow b;
  HWND ha = a.Create(nullptr, 0, 0, 100, 100, WS_POPUP | WS_VISIBLE);
  HWND hb = b.Create(nullptr, 200, 0, 100, 100, WS_POPUP | WS_VISIBLE);
  TRACKMOUSEEVENT track;
  track.dwFlags = TME_LEAVE;
  track.hwndTrack = ha;
  ASSERT_TRUE(TrackMouseEvent(&track));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(a.GetWidget(), &leave);
  // The request is used up by the first leave event; the second one brings no message until
  // TrackMouseEvent is called again.
  QCoreApplication::sendEvent(a.GetWidget(), &leave);
  EXPECT_EQ(a.Of(WM_MOUSELEAVE).size(), 1u);

  EXPECT_EQ(SetCapture(ha), nullptr);
  EXPECT_EQ(GetCapture(), ha);
  // SetCapture returns the window that held the capture before. That window is told of its loss,
  // with the new holder in lParam.
  EXPECT_EQ(SetCapture(hb), ha);
  ASSERT_EQ(a.Of(WM_CAPTURECHANGED).size(), 1u);
  EXPECT_EQ(a.Of(WM_CAPTURECHANGED)[0].lParam, reinterpret_cast<LPARAM>(hb));
  // Giving the capture up counts as a loss too, so b gets its message although no other window
  // takes over.
  ReleaseCapture();
  EXPECT_EQ(b.Of(WM_CAPTURECHANGED).size(), 1u);
  EXPECT_EQ(GetCapture(), nullptr);
  DestroyWindow(ha);
  DestroyWindow(hb);
}

// Returning true swallows the key before it reaches the window it was meant for; here that applies
// to Escape and Return.
class KeyHookWindow : public RecordingWindow {
 public:
  bool PreTranslateMessage(MSG* msg) override {
    return msg->message == WM_KEYDOWN && (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN);
  }
};

TEST_F(WindowLayerTest, KeysArriveAsVirtualKeyCodesAfterTheTopLevelHook) {
  KeyHookWindow top;
  HWND t = top.Create(nullptr, 0, 0, 200, 200, WS_POPUP | WS_VISIBLE);
  RecordingWindow child;
  child.Create(t, 10, 10, 50, 50, WS_CHILD | WS_VISIBLE);
  // The keys are sent to the child, but the top-level window's hook sees them first. Escape stops
  // there and the other three pass on; the letter arrives as the code of its capital.
  QTest::keyClick(child.GetWidget(), Qt::Key_Escape);
  QTest::keyClick(child.GetWidget(), Qt::Key_F1);
  QTest::keyClick(child.GetWidget(), Qt::Key_Down);
  QTest::keyClick(child.GetWidget(), Qt::Key_A);
  std::vector<WPARAM> keys;
  for (const auto& r : child.Of(WM_KEYDOWN)) keys.push_back(r.wParam);
  EXPECT_EQ(keys, (std::vector<WPARAM>{VK_F1, VK_DOWN, 'A'}));
  DestroyWindow(t);
}

}  // namespace

namespace {

TEST_F(WindowLayerTest, HoverComesAfterTheDelayAndGeometryFocusAndCursorsFollowTheCalls) {
  RecordingWindow w;
  HWND h = w.Create(nullptr, 10, 10, 120, 90, WS_POPUP | WS_VISIBLE);
  TRACKMOUSEEVENT track;
  track.dwFlags = TME_HOVER | TME_LEAVE;
  track.hwndTrack = h;
  track.dwHoverTime = 30;
  ASSERT_TRUE(TrackMouseEvent(&track));
  QTest::mouseMove(w.GetWidget(), QPoint(20, 20));
  // Nothing has been pumped since the move, so the 30 ms delay cannot have been served yet.
  EXPECT_TRUE(w.Of(WM_MOUSEHOVER).empty()) << "not before the delay";
  EXPECT_TRUE(PumpUntil([&] { return !w.Of(WM_MOUSEHOVER).empty(); }, 5000));
  // Pumps on past the delay, so that a hover which repeats by itself would show up as a second
  // message.
  PumpFor(80);
  EXPECT_EQ(w.Of(WM_MOUSEHOVER).size(), 1u) << "once per request";

  ASSERT_TRUE(MoveWindow(h, 30, 40, 200, 100));
  RECT rc;
  GetClientRect(h, &rc);
  EXPECT_EQ(rc, (RECT{0, 0, 200, 100}));
  EXPECT_EQ(w.Of(WM_SIZE).back().lParam, MAKELPARAM(200, 100));
  POINT p{5, 6};
  ASSERT_TRUE(ClientToScreen(h, &p));
  // A round trip is checked, not the screen point itself, so the test does not depend on where the
  // window really lies.
  POINT back = p;
  ASSERT_TRUE(ScreenToClient(h, &back));
  EXPECT_EQ(back.x, 5);
  EXPECT_EQ(back.y, 6);
  EXPECT_GT(GetSystemMetrics(SM_CXSCREEN), 0);
  EXPECT_GT(GetSystemMetrics(SM_CYSCREEN), 0);

  RecordingWindow child;
  HWND c = child.Create(h, 0, 0, 50, 50, WS_CHILD | WS_VISIBLE);
  // The return value is the state before the call: the child was visible, hence true.
  EXPECT_TRUE(ShowWindow(c, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(c));
  ShowWindow(c, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(c));
  // EnableWindow tells whether the window was disabled before the call, so disabling gives false
  // here and enabling it again gives true.
  EXPECT_FALSE(EnableWindow(c, false));
  EXPECT_FALSE(IsWindowEnabled(c));
  EXPECT_TRUE(EnableWindow(c, true));
  EXPECT_TRUE(BringWindowToTop(c));
  SetFocus(c);
  EXPECT_EQ(GetFocus(), c);

  HCURSOR hand = LoadStdCursor(StdCursor::Hand);
  // SetCursor names no window, so the capture is set first and the shape is then looked for on the
  // widget that holds it.
  SetCapture(c);
  SetCursor(hand);
  EXPECT_EQ(child.GetWidget()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(SetCursor(LoadStdCursor(StdCursor::SizeWE)), hand);
  EXPECT_EQ(child.GetWidget()->cursor().shape(), Qt::SizeHorCursor);
  ReleaseCapture();
  DestroyWindow(h);
}

}  // namespace

namespace {

TEST_F(WindowLayerTest, APressHoldsTheMouseSoTheReleaseElsewhereReachesThePressedWindow) {
  RecordingWindow top;
  HWND t = top.Create(nullptr, 50, 50, 300, 200, WS_POPUP | WS_VISIBLE);
  RecordingWindow a;
  RecordingWindow b;
  a.Create(t, 0, 0, 100, 100, WS_CHILD | WS_VISIBLE);
  b.Create(t, 150, 0, 100, 100, WS_CHILD | WS_VISIBLE);
  // The events go to the top-level QWindow and not to a widget, so Qt itself has to choose which
  // child receives them.
  QWindow* window = top.GetWidget()->windowHandle();
  ASSERT_NE(window, nullptr);
  struct Release {
    const char* where;
    QPoint point;  // in the top-level window
  };
  // Over the sibling, and outside the top-level window altogether.
  for (const Release& r : {Release{"on the sibling", QPoint(170, 20)}, Release{"outside", QPoint(400, 260)}}) {
    SCOPED_TRACE(r.where);
    // Both logs start empty in each round, so the counts of one below belong to that round alone.
    a.log.clear();
    b.log.clear();
    // (20, 30) lies in a. Of the release points, (170, 20) lies in b, which starts at x 150, and
    // (400, 260) lies beyond the 300 by 200 window.
    QTest::mousePress(window, Qt::LeftButton, {}, QPoint(20, 30));
    QTest::mouseRelease(window, Qt::LeftButton, {}, r.point);
    ASSERT_EQ(a.Of(WM_LBUTTONDOWN).size(), 1u);
    ASSERT_EQ(a.Of(WM_LBUTTONUP).size(), 1u);
    EXPECT_TRUE(b.Of(WM_LBUTTONUP).empty());
    // In the pressed window's coordinates, outside its client area.
    const LPARAM up = a.Of(WM_LBUTTONUP)[0].lParam;
    // a sits at the top-level window's origin, so its coordinates equal the window's, and x may be
    // 170 or 400 although a is only 100 wide.
    EXPECT_EQ(GET_X_LPARAM(up), r.point.x());
    EXPECT_EQ(GET_Y_LPARAM(up), r.point.y());
  }
  // Once released, a press on the sibling goes to the sibling.
  QTest::mousePress(window, Qt::LeftButton, {}, QPoint(170, 20));
  QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(170, 20));
  EXPECT_EQ(b.Of(WM_LBUTTONDOWN).size(), 1u);
  EXPECT_EQ(b.Of(WM_LBUTTONUP).size(), 1u);
  DestroyWindow(t);
}

}  // namespace

