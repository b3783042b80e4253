// The message core across threads, without any GUI library: what the window layer's post, send
// and pumping waits stand on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/WindowMessages.h"

namespace {

using namespace nvk::msg;

// A window that records what reaches it; its handler runs on the UI thread only.
class RecordingTarget : public IMessageTarget {
 public:
  // The result is odd for the small wParam values used here, so 20 gives 41 and 3 gives 7. A send
  // that returns 0 therefore never reached the handler. The message is recorded before onMessage
  // runs, so a callback that counts seen already finds its own message there.
  LRESULT HandleMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam) override {
    seen.push_back({message, wParam, lParam});
    if (onMessage) onMessage(message);
    return static_cast<LRESULT>(wParam * 2 + 1);
  }
  struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };
  std::vector<Seen> seen;
  std::function<void(UINT)> onMessage;
};

class MessageCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUiThread();
    OpenQueue();
  }
  // The queue is opened again first because a test may have ended with it closed. Draining it then
  // keeps leftover messages out of the next test.
  void TearDown() override {
    OpenQueue();
    DispatchPending();
  }
};

TEST_F(MessageCoreTest, PostsFromFourThreadsArriveOnceEachInEachSendersOrder) {
  RecordingTarget target;
  HWND hwnd = RegisterWindow(&target);
  constexpr int kThreads = 4;
  constexpr int kPosts = 10000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Each post names its sender twice, in the message number and in lParam, and carries its
    // position in wParam. The receiving side can then check the order without sharing any state
    // with the senders.
    senders.emplace_back([hwnd, t] {
      for (int i = 0; i < kPosts; ++i) ASSERT_TRUE(PostMessage(hwnd, WM_USER + t, i, t));
    });
  }
  std::atomic<int> finished{0};
  // The joins happen on a thread of their own so that the UI thread is free to pump. finished
  // becomes 1 after the last join, so by then each post has been queued.
  std::thread watcher([&] {
    for (auto& s : senders) s.join();
    finished = 1;
  });
  EXPECT_TRUE(WaitPumping([&] { return finished.load() == 1; }, 60000));
  watcher.join();
  // The wait may end as soon as finished is seen, with posts still in the queue. This call
  // delivers them before the count of 40000 is checked.
  DispatchPending();
  ASSERT_EQ(target.seen.size(), static_cast<size_t>(kThreads * kPosts));
  // next[t] is the wParam expected from sender t. Posts of different senders may mix freely: 0
  // from sender 2, 0 from sender 1, then 1 from sender 2 passes, but 1 before 0 from one sender
  // fails.
  std::vector<WPARAM> next(kThreads, 0);
  for (const auto& s : target.seen) {
    int t = static_cast<int>(s.message - WM_USER);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(s.lParam, t);
    ASSERT_EQ(s.wParam, next[t]) << "sender " << t << " out of order";
    ++next[t];
  }
  UnregisterWindow(hwnd);
}

TEST_F(MessageCoreTest, HandlesAreNeverReusedAndDeadOnesRefusePosts) {
  RecordingTarget target;
  // The set keeps each handle after its window is gone, so insert reports a repeat even when the
  // earlier owner was unregistered long before.
  std::set<HWND> seen;
  for (int i = 0; i < 10000; ++i) {
    HWND h = RegisterWindow(&target);
    EXPECT_TRUE(seen.insert(h).second);
    EXPECT_NE(h, nullptr);
    UnregisterWindow(h);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
  }
  // A post queued before its window died is dropped, not delivered to a stranger.
  HWND h = RegisterWindow(&target);
  ASSERT_TRUE(PostMessage(h, WM_USER, 7, 0));
  UnregisterWindow(h);
  DispatchPending();
  EXPECT_TRUE(target.seen.empty());
}

TEST_F(MessageCoreTest, SendFromTheUiThreadIsADirectCallAndAWorkersSendWaitsForTheResult) {
  RecordingTarget target;
  HWND hwnd = RegisterWindow(&target);
  // No pumping takes place here, yet the handler's 20 * 2 + 1 = 41 is back at once and one message
  // is recorded.
  EXPECT_EQ(SendMessage(hwnd, WM_USER, 20, 0), 41);
  ASSERT_EQ(target.seen.size(), 1u);

  // -1 marks a send that has not returned: a handled one gives 11 here and a refused one 0.
  std::atomic<LRESULT> got{-1};
  std::thread worker([&] { got = SendMessage(hwnd, WM_USER + 1, 5, 0); });
  // The UI thread joins the worker while pumping, as the design's waits do: no deadlock.
  EXPECT_TRUE(WaitPumping([&] { return got.load() != -1; }, 30000));
  // Joining is possible only after the pumping wait. Joining first would block the UI thread while
  // the worker waits for that same thread to run the handler.
  worker.join();
  EXPECT_EQ(got.load(), 11);
  UnregisterWindow(hwnd);
  EXPECT_EQ(SendMessage(hwnd, WM_USER, 1, 0), 0);
}

TEST_F(MessageCoreTest, APendingSendWhoseWindowDiesReturnsZero) {
  RecordingTarget target;
  HWND hwnd = RegisterWindow(&target);
  std::atomic<LRESULT> got{-1};
  std::thread worker([&] { got = SendMessage(hwnd, WM_USER, 100, 0); });
  // Wait until the send is queued, without serving it.
  WaitForWork(30000);
  // Unregistering has to wake the waiting worker, or the join below would never return. Nothing is
  // dispatched in between, so the result is 0 and not the 201 the handler would give.
  UnregisterWindow(hwnd);
  worker.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_TRUE(target.seen.empty());
}

TEST_F(MessageCoreTest, ClosingTheQueueReleasesABlockedSenderAndRefusesLaterOnes) {
  RecordingTarget target;
  HWND hwnd = RegisterWindow(&target);
  std::atomic<LRESULT> got{-1};
  std::thread worker([&] { got = SendMessage(hwnd, WM_USER, 3, 0); });
  WaitForWork(30000);
  // Closing must answer the send already queued, since no one pumps before the join. A handled
  // send would have returned 7.
  CloseQueue();
  worker.join();
  EXPECT_EQ(got.load(), 0);
  std::thread late([&] { got = SendMessage(hwnd, WM_USER, 3, 0); });
  late.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
  // The window's registration outlives the closed queue: the same handle takes posts again. The
  // single message seen at the end is this post, so neither of the earlier sends was delivered
  // late.
  OpenQueue();
  EXPECT_TRUE(PostMessage(hwnd, WM_USER, 0, 0));
  DispatchPending();
  EXPECT_EQ(target.seen.size(), 1u);
  UnregisterWindow(hwnd);
}

TEST_F(MessageCoreTest, AHandlerThatSendsToAnotherWindowAndAWorkerThatSendsBackDoNotDeadlock) {
  RecordingTarget first;
  RecordingTarget second;
  HWND a = RegisterWindow(&first);
  HWND b = RegisterWindow(&second);
  LRESULT inner = -1;
  // This runs on the UI thread while the worker's send is being served, so the send to b is a
  // direct call that gives 1 * 2 + 1 = 3. The outer handler then returns 2 * 2 + 1 = 5 to the
  // worker. inner needs no atomic because the UI thread both writes and reads it.
  first.onMessage = [&](UINT) { inner = SendMessage(b, WM_USER, 1, 0); };
  std::atomic<LRESULT> got{-1};
  std::thread worker([&] { got = SendMessage(a, WM_USER, 2, 0); });
  EXPECT_TRUE(WaitPumping([&] { return got.load() != -1; }, 30000));
  worker.join();
  EXPECT_EQ(got.load(), 5);
  EXPECT_EQ(inner, 3);
  UnregisterWindow(a);
  UnregisterWindow(b);
}

}  // namespace

namespace {

TEST_F(MessageCoreTest, ANestedLoopInAHandlerKeepsThePostsInOrder) {
  RecordingTarget target;
  HWND hwnd = RegisterWindow(&target);
  bool nested = false;
  bool nestedSawTheRest = false;
  target.onMessage = [&](UINT message) {
    // The first message runs a loop of its own, as a modal dialog does: the posts behind it
    // reach the window inside that loop.
    if (message == WM_USER && !nested) {
      // The flag is set before the nested wait so that the callback cannot start a second loop.
      // The first message is already in seen, so the wait ends once the other four have arrived.
      nested = true;
      nestedSawTheRest = WaitPumping([&] { return target.seen.size() >= 5; }, 5000);
    }
  };
  for (int i = 0; i < 5; ++i) PostMessage(hwnd, WM_USER + static_cast<UINT>(i), 0, 0);
  // The outer dispatch returns to a queue that the nested loop has emptied. The exact count of 5
  // shows that it neither loses nor repeats those posts.
  DispatchPending();
  EXPECT_TRUE(nestedSawTheRest);
  ASSERT_EQ(target.seen.size(), 5u);
  for (UINT i = 0; i < 5; ++i) EXPECT_EQ(target.seen[i].message, WM_USER + i);
  UnregisterWindow(hwnd);
}

}  // namespace
