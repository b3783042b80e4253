// The window layer's costs against plain references measured in the same run: posts from a
// worker handled on the UI thread against a mutex-guarded queue, a cross-thread send's round
// trip, and repeated DrawPicture against a blit of a prepared image.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "bench/BenchUsage.h"
#include "platform/MessageQueue.h"
#include "platform/gui/Dc.h"
#include "platform/gui/Window.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"

namespace {

// Both producers send the values 0 to 999999, so one full run adds 499999500000 to the sum: it
// needs the 64-bit total, not an int.
constexpr int kPosts = 1000000;

// Counts WM_USER messages itself and leaves the rest to the base window. The fields are plain, not
// atomic, so the handler has to run on the same thread that reads them in the wait.
class CountingWindow : public nvk::gui::Window {
 public:
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_USER) {
      sum += wParam;
      ++count;
      return static_cast<LRESULT>(wParam + 1);
    }
    return Window::WndProc(message, wParam, lParam);
  }
  uint64_t sum = 0;
  int count = 0;
};

void PostsHandledOnTheUiThread(benchmark::State& state) {
  CountingWindow w;
  HWND h = w.Create(nullptr, 0, 0, 10, 10, WS_POPUP);
  for (auto _ : state) {
    // The wait below tests for equality with kPosts, so a count left over from the previous
    // iteration would end it at once. The sum runs on across iterations.
    w.count = 0;
    std::thread worker([h] {
      for (int i = 0; i < kPosts; ++i) PostMessage(h, WM_USER, static_cast<WPARAM>(i), 0);
    });
    nvk::msg::WaitPumping([&] { return w.count == kPosts; });
    worker.join();
  }
  benchmark::DoNotOptimize(w.sum);
  w.Destroy();
}

// The reference: the same posts through a plain queue under a mutex, taken in batches.
void PlainMutexQueue(benchmark::State& state) {
  struct Item {
    HWND h;
    UINT m;
    WPARAM w;
    LPARAM l;
  };
  uint64_t sum = 0;
  for (auto _ : state) {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<Item> queue;
    std::thread worker([&] {
      for (int i = 0; i < kPosts; ++i) {
        {
          std::lock_guard<std::mutex> g(lock);
          queue.push_back({nullptr, WM_USER, static_cast<WPARAM>(i), 0});
        }
        // Notified after the lock's scope has ended, so the woken consumer does not run straight
        // into a mutex the worker still holds.
        cv.notify_one();
      }
    });
    int got = 0;
    std::deque<Item> batch;
    while (got < kPosts) {
      {
        std::unique_lock<std::mutex> g(lock);
        // The predicate covers both a spurious wake-up and a notify that came before this wait
        // began.
        cv.wait(g, [&] { return !queue.empty(); });
        // Takes the whole queue in one exchange while the lock is held. The batch must be empty
        // here, or items already summed would go back into the queue and be counted twice; the
        // clear below sees to that.
        batch.swap(queue);
      }
      for (const Item& it : batch) sum += it.w;
      got += static_cast<int>(batch.size());
      batch.clear();
    }
    worker.join();
  }
  benchmark::DoNotOptimize(sum);
}

void CrossThreadSendRoundTrip(benchmark::State& state) {
  CountingWindow w;
  HWND h = w.Create(nullptr, 0, 0, 10, 10, WS_POPUP);
  // The printed time per send in main divides by 20000, so the two numbers must change together.
  constexpr int kSends = 20000;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      for (int i = 0; i < kSends; ++i) SendMessage(h, WM_USER, static_cast<WPARAM>(i), 0);
      done = true;
    });
    // A send to another thread's window returns once that thread has handled it, so this thread
    // must pump until done is set. Joining the worker first would leave both waiting for each
    // other.
    nvk::msg::WaitPumping([&] { return done.load(); });
    worker.join();
  }
  state.SetItemsProcessed(state.iterations() * kSends);
  w.Destroy();
}

// Benchmark functions take nothing but their state, so main passes the picture through this
// pointer and must set it before the benchmarks run.
IPicture* g_picture = nullptr;

void RepeatedDrawPicture(benchmark::State& state) {
  auto dc = Dc::CreateMemoryDc(200, 60);
  for (auto _ : state) {
    // The rectangle from (10, 10) to (130, 38) is 120 by 28, the size of the prepared image in the
    // plain blit, and both loops draw 1000 times, so their times divide directly. The colour is
    // that of the pixels main sets in the picture.
    for (int i = 0; i < 1000; ++i) CUiResManager::DrawPicture(dc.get(), g_picture, 10, 10, 130, 38, RGB(255, 0, 255));
  }
}

void PlainPreparedBlit(benchmark::State& state) {
  auto dc = Dc::CreateMemoryDc(200, 60);
  // Scaling and conversion happen once, outside the timed loop, which leaves the bare drawImage as
  // the reference.
  QImage prepared = g_picture->Image()
                        .scaled(120, 28, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) dc->Painter()->drawImage(QPoint(10, 10), prepared);
  }
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregates and failed runs are left out. With repetitions, a later run of the same name
      // replaces the earlier one. The time is in the unit the benchmark was registered with.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (!TakeRunArgument(&argc, argv,
                       "  1,000,000 posts handled on the UI thread against a mutex-guarded queue (limit 3x),\n"
                       "  a cross-thread send's round trip, and repeated DrawPicture against a prepared blit (limit 1.5x)")) {
    return 0;
  }
  // The last argument 0 keeps a platform the caller has already set. It must come before the
  // application object, which reads the variable when it is created.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nvk::gui::EnsureApplication();
  QImage source(80, 28, QImage::Format_RGB32);
  source.fill(QColor(43, 119, 223));
  for (int x = 0; x < 80; x += 7) source.setPixel(x, 3, qRgb(255, 0, 255));
  static IPicture picture(source);
  g_picture = &picture;

  // The names are the keys of the lookups below, and the two sides of a ratio must share a unit:
  // milliseconds for the posts, microseconds for the drawing.
  benchmark::RegisterBenchmark("PostsHandledOnTheUiThread", PostsHandledOnTheUiThread)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PlainMutexQueue", PlainMutexQueue)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("CrossThreadSendRoundTrip", CrossThreadSendRoundTrip)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RepeatedDrawPicture", RepeatedDrawPicture)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("PlainPreparedBlit", PlainPreparedBlit)->Unit(benchmark::kMicrosecond);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto ratio = [&](const char* a, const char* b) {
    auto x = recorder.times.find(a);
    auto y = recorder.times.find(b);
    // A benchmark left out by a filter gives -1, which is above no limit and so does not fail the
    // run. Otherwise 240 ms against 100 ms gives 2.40.
    return (x == recorder.times.end() || y == recorder.times.end() || y->second <= 0) ? -1.0 : x->second / y->second;
  };
  const double posts = ratio("PostsHandledOnTheUiThread", "PlainMutexQueue");
  const double draw = ratio("RepeatedDrawPicture", "PlainPreparedBlit");
  std::printf("posts: %.2fx the plain queue (limit 3x)\n", posts);
  std::printf("DrawPicture: %.2fx a prepared blit (limit 1.5x)\n", draw);
  auto send = recorder.times.find("CrossThreadSendRoundTrip");
  // Milliseconds for 20000 sends become microseconds for one: 300 ms gives 15 us.
  if (send != recorder.times.end()) std::printf("send round trip: %.2f us\n", send->second * 1000.0 / 20000.0);
  return (posts > 3.0 || draw > 1.5) ? 1 : 0;
}
