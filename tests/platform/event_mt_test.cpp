#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls until the counter reaches want; false after a generous deadline (a hang must fail the
// test, not stall the suite). Never used to bound how fast anything is.
bool WaitForCount(const std::atomic<int>& counter, int want) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (counter.load() < want) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(EventMt, AutoResetReleasesExactlyOneWaiterPerSet) {
  constexpr int kWaiters = 6;
  nvk::Event event(false);
  std::atomic<int> started{0}, released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      ++started;
      ASSERT_TRUE(event.Wait());
      ++released;
    });
  }
  ASSERT_TRUE(WaitForCount(started, kWaiters));
  std::this_thread::sleep_for(milliseconds(20));  // let them reach the wait
  EXPECT_EQ(released.load(), 0);
  for (int round = 1; round <= kWaiters; ++round) {
    event.Set();
    ASSERT_TRUE(WaitForCount(released, round)) << "a Set released nobody";
    // Give a second waiter every chance to slip through if the Set leaked.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(released.load(), round) << "one Set released several waiters";
    EXPECT_FALSE(event.IsSet()) << "the released wait must reset the event";
  }
  for (auto& t : threads) t.join();
}

TEST(EventMt, ManualResetReleasesAllAndStaysSet) {
  constexpr int kWaiters = 6;
  nvk::Event event(true);
  std::atomic<int> started{0}, released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      ++started;
      ASSERT_TRUE(event.Wait());
      ++released;
    });
  }
  ASSERT_TRUE(WaitForCount(started, kWaiters));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(released.load(), 0);
  event.Set();
  ASSERT_TRUE(WaitForCount(released, kWaiters));
  for (auto& t : threads) t.join();
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0)) << "a manual-reset event is not consumed by a wait";
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventMt, SetBeforeWaitIsKeptUntilConsumed) {
  nvk::Event automatic(false, true);
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));
  automatic.Set();
  automatic.Set();  // setting a set event does not count twice
  EXPECT_TRUE(automatic.Wait());
  EXPECT_FALSE(automatic.Wait(0));
  automatic.Set();
  automatic.Reset();
  EXPECT_FALSE(automatic.Wait(0));
}

TEST(EventMt, TimedWaitDoesNotReturnEarly) {
  for (bool manual : {false, true}) {
    nvk::Event event(manual);
    for (uint32_t ms : {1u, 30u, 120u}) {
      const auto start = Clock::now();
      EXPECT_FALSE(event.Wait(ms));
      // Only "not early": a loaded machine may take any longer.
      EXPECT_GE(Clock::now() - start, milliseconds(ms)) << ms << " ms, manual " << manual;
    }
  }
}

TEST(EventMt, SetFromAnotherThreadEndsATimedWait) {
  nvk::Event event(false);
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    event.Set();
  });
  // The timeout is far beyond the setter's delay; the wait must end by the Set, not by it.
  EXPECT_TRUE(event.Wait(600000));
  setter.join();
  EXPECT_FALSE(event.IsSet());
}

}  // namespace
