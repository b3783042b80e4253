// Network answers cross from detached workers to the UI thread: many at once, with the box
// closed while some are still on their way, and nothing waits for or joins a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ui_toolkit/ShellFolderSource.h"

namespace shell_network_mt_test {

TEST(ShellNetworkWorkers, AnswersBeforeTheCloseArriveAndLaterOnesAreDropped) {
  std::atomic<int> wakes{0};
  auto box = std::make_shared<nvk::ui::NetworkAnswers>([&wakes] { ++wakes; });
  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> finished{0};
  constexpr int kEarly = 16, kLate = 16;
  for (int i = 0; i < kEarly + kLate; ++i) {
    const bool late = i >= kEarly;
    nvk::ui::RunNetworkQuery(box, [i, late, &lock, &cv, &release, &finished] {
      if (late) {
        std::unique_lock<std::mutex> l(lock);
        cv.wait(l, [&] { return release; });
      }
      nvk::ui::NetworkAnswers::Answer a;
      a.token = static_cast<uint64_t>(i);
      a.ok = true;
      a.text = std::string(64, 'x');
      a.children.resize(3);
      ++finished;
      return a;
    });
  }
  size_t taken = 0;
  while (taken < static_cast<size_t>(kEarly)) {
    taken += box->Take().size();
    std::this_thread::yield();
  }
  EXPECT_EQ(taken, static_cast<size_t>(kEarly));
  box->Close();
  std::weak_ptr<nvk::ui::NetworkAnswers> weak = box;
  box.reset();  // the late workers hold the box now
  {
    std::lock_guard<std::mutex> l(lock);
    release = true;
  }
  cv.notify_all();
  while (!weak.expired()) std::this_thread::yield();
  EXPECT_EQ(finished.load(), kEarly + kLate);
  EXPECT_EQ(wakes.load(), kEarly) << "a closed box wakes nobody";
}

}  // namespace shell_network_mt_test
