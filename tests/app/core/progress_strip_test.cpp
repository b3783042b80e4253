// The progress strip's model with an injected clock, and its sink with a worker thread.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/core/ProgressStripCore.h"
#include "model/scan/ScanOptions.h"

namespace {

using nvk::app::CStripProgress;
using nvk::app::IStripHost;
using nvk::app::ProgressStripModel;

// A hand-driven clock in milliseconds: adding 10000 lets ten seconds pass. The callback refers to
// this object, so the clock has to outlive the model.
struct StripClock {
  uint64_t now = 1000;
  ProgressStripModel::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(ProgressStripModelTable, ReportsEstimatesAndItems) {
  StripClock clock;
  ProgressStripModel m(clock.Fn());
  // This size gives a first estimate of 70, against 60 for the size of 0 further down.
  m.StartScan(62914560ULL * 10, 0);
  EXPECT_EQ(m.FirstEstimate(), 70);
  EXPECT_EQ(m.Update(0, 100), -1);  // the first report with nothing done
  EXPECT_EQ(m.Percent(), 0);
  EXPECT_EQ(m.TimeText(), "");  // the window shows "CalcTime"
  // More done than total and a total of 0 are both refused with -1, and the percent stays where it
  // was.
  EXPECT_EQ(m.Update(101, 100), -1);
  EXPECT_EQ(m.Update(5, 0), -1);
  EXPECT_EQ(m.Percent(), 0);
  // Deleted-file scan: the linear estimate.
  clock.now += 10000;
  // Ten seconds for 25 percent means 10 * 75 / 25 = 30 seconds for the rest.
  EXPECT_EQ(m.Update(25, 100), 0);
  EXPECT_EQ(m.Percent(), 25);
  EXPECT_EQ(m.RemainingSeconds(), 30);
  EXPECT_EQ(m.Items(true), (nvk::app::StripItems{true, true, true, true, false, true, false, false}));
  // 99 % locks pause and stop; a later 50 % leaves the percent.
  EXPECT_EQ(m.Update(99, 100), 0);
  EXPECT_EQ(m.Update(50, 100), 0);
  EXPECT_EQ(m.Percent(), 99);
  EXPECT_FALSE(m.Items(true).pauseEnabled);
  EXPECT_FALSE(m.Items(true).stopEnabled);
  EXPECT_STREQ(m.TimeKey(), "ReConsultTree");

  // Complete scan: 0.6 × first estimate × the fraction still to do.
  ProgressStripModel c(clock.Fn());
  c.StartScan(0, 1);
  EXPECT_EQ(c.FirstEstimate(), 60);
  clock.now += 10000;
  EXPECT_EQ(c.Update(25, 100), 0);
  EXPECT_EQ(c.RemainingSeconds(), 27);  // (60 − 10 × 60 / 40) × 0.6
  EXPECT_STREQ(c.TimeKey(), "LeftTime");
}

// Elapsed time, total and done are pushed to extremes. The estimate has to stay between 0 and 366
// days, which is 31622400 seconds.
TEST(ProgressStripModelTable, HugeTotalsGiveBoundedEstimates) {
  StripClock clock;
  ProgressStripModel m(clock.Fn());
  m.StartScan(UINT64_MAX, 1);
  clock.now += 1ULL << 40;
  EXPECT_EQ(m.Update(1, UINT64_MAX), 0);
  EXPECT_GE(m.RemainingSeconds(), 0);
  EXPECT_LE(m.RemainingSeconds(), 366LL * 24 * 3600);
  ProgressStripModel d(clock.Fn());
  d.StartScan(0, 0);
  clock.now += 1ULL << 40;
  EXPECT_EQ(d.Update(1, UINT64_MAX), 0);
  // The linear estimate would be far beyond the limit, so exactly the limit is expected.
  EXPECT_EQ(d.RemainingSeconds(), 366LL * 24 * 3600);
  // Multiplying this done value by 100 in 64 bits would overflow, yet the percent has to come out
  // as 100.
  EXPECT_EQ(d.Update(UINT64_MAX, UINT64_MAX), 0);
  EXPECT_EQ(d.Percent(), 100);
}

// Without new reports the shown seconds run by themselves from 59 to 00 and then start over at 59,
// so the text never turns negative.
TEST(ProgressStripModelTable, CountdownWithoutReportsNeverGoesNegative) {
  StripClock clock;
  ProgressStripModel m(clock.Fn());
  m.StartScan(0, 0);
  clock.now += 10000;
  m.Update(50, 100);  // 10 s left
  // The first tick after a report shows that report's estimate; only the following ones count
  // down.
  m.Tick(true, false);
  EXPECT_EQ(m.TimeText(), "   00:00:10");
  std::vector<std::string> shown;
  // 62 ticks reach 00 at index 59, the jump back to 59 at index 60, and one tick beyond it.
  for (int i = 0; i < 62; ++i) {
    clock.now += 1000;
    m.Tick(true, false);
    shown.push_back(m.TimeText());
  }
  EXPECT_EQ(shown[0], "   00:00:59");
  EXPECT_EQ(shown[59], "   00:00:00");
  EXPECT_EQ(shown[60], "   00:00:59");
  // Paused: the text stays.
  m.Tick(true, true);
  EXPECT_EQ(m.TimeText(), shown[61]);
}

TEST(ProgressStripModelTable, ResumeMovesTheStartByThePause) {
  StripClock clock;
  ProgressStripModel m(clock.Fn());
  m.StartScan(0, 0);
  m.OnPause();
  EXPECT_TRUE(m.UserPaused());
  EXPECT_STREQ(m.StatusKey(true), "Pause");
  clock.now += 50000;
  m.OnResume();
  clock.now += 10000;
  m.Update(50, 100);
  // The start moved by the 50 seconds of pause, so 10 seconds count for the first half and 10
  // remain. With the pause included it would be 60.
  EXPECT_EQ(m.RemainingSeconds(), 10);  // the pause does not count
  EXPECT_STREQ(m.StatusKey(true), "Searching");
  m.OnStop(true);
  EXPECT_STREQ(m.StatusKey(false), "ScanStopped");
  // Mode 4 takes precedence over the stop noted just before.
  m.SetMode(4);
  EXPECT_STREQ(m.StatusKey(false), "ImportOk");
}

TEST(ProgressStripModelTable, FindBarAndTexts) {
  ProgressStripModel m;
  m.StartScan(0, 0);
  EXPECT_EQ(m.CheckFind("", false, false), -1);
  EXPECT_EQ(m.CheckFind(std::string(101, 'a'), false, false), -1);
  EXPECT_EQ(m.CheckFind(std::string(100, 'a'), false, false), 1);
  // The letter takes two bytes, so this text has 101 bytes but 100 characters; the limit counts
  // characters.
  EXPECT_EQ(m.CheckFind("\xc3\xa4" + std::string(99, 'a'), false, false), 1);
  EXPECT_EQ(m.CheckFind("abc", true, false), 0);
  EXPECT_EQ(m.CheckFind("abc", true, true), 1);
  // The fill is the width times the percent: 0 before a report, then 900 * 50 / 100 = 450.
  EXPECT_EQ(m.BarFill(900), 0);
  m.Update(50, 100);
  EXPECT_EQ(m.BarFill(900), 450);
  m.Update(100, 100);
  EXPECT_EQ(m.BarFill(900), 900);
  // 10737418240 bytes are exactly 10240 MB and still shown as MB; one byte more switches to GB.
  EXPECT_EQ(ProgressStripModel::FoundText("Found %d files (%.2f %s)", 3, 10737418240ULL),
            "Found 3 files (10240.00 MB)");
  EXPECT_EQ(ProgressStripModel::FoundText("Found %d files (%.2f %s)", 3, 10737418241ULL),
            "Found 3 files (10.00 GB)");
  // A format with other conversions is not trusted.
  EXPECT_EQ(ProgressStripModel::FoundText("%s %n", 1, 0), "1 files (0.00 MB)");
  // While the scan runs, the text ends before the bracket with the size.
  EXPECT_EQ(ProgressStripModel::RunningFoundText("Found %d files (%.2f %s)", 7), "Found 7 files ");
}

// ---- the sink ----------------------------------------------------------------------------

class StripHostRecorder : public IStripHost {
 public:
  // Posts can arrive from the worker while the test reads them, so the lists are guarded by the
  // lock and the plain counters are atomic.
  void PostToParent(uint32_t message, uint64_t w, uint64_t l) override {
    std::lock_guard<std::mutex> g(lock);
    posts.push_back({message, w, l});
  }
  // Only counts. The tests call HandleScanStateChanged themselves, in place of a window's message
  // loop.
  void PostScanStateChanged() override { stateChanged.fetch_add(1); }
  void BrowserSetScanning(bool scanning) override {
    std::lock_guard<std::mutex> g(lock);
    browser.push_back(scanning);
  }
  // Runs onAsk before answering and without holding the lock, so a test can let the scan go on, or
  // end, while the question is open.
  int AskStop() override {
    asked.fetch_add(1);
    if (onAsk) onAsk();
    return answer;
  }
  std::function<void()> onAsk;  // what happens while the question shows
  struct Post {
    uint32_t message;
    uint64_t w, l;
    bool operator==(const Post&) const = default;
  };
  std::mutex lock;
  std::vector<Post> posts;
  std::vector<bool> browser;
  std::atomic<int> stateChanged{0};
  std::atomic<int> asked{0};
  // 1 means yes, stop the scan; 0 means no.
  int answer = 1;
};

// A null record and a total of 0 are refused with -1 and post nothing, which the single post at
// the end confirms.
TEST(StripSink, StageThreeAnnouncesTheEndAndShowsAHundredPercent) {
  StripHostRecorder host;
  CStripProgress strip(&host);
  strip.PrepareScan(0, 1);
  EXPECT_EQ(strip.OnProgress(nullptr), -1);
  CScanProgress zero;
  zero.u64Total = 0;
  EXPECT_EQ(strip.OnProgress(&zero), -1);
  strip.OnScanStarting();
  CScanProgress rec;
  rec.nStage = kScanStageWalkOver;
  // The total is larger than 32 bits and is posted as two 32-bit halves, each of them 1 for this
  // value.
  rec.u64Total = 0x1'0000'0001ULL;
  // Nothing is reported as done, so the hundred percent below comes from the stage and not from a
  // division.
  rec.u64Done = 0;
  EXPECT_EQ(strip.OnProgress(&rec), 1);
  EXPECT_EQ(strip.Model().Percent(), 100);
  ASSERT_EQ(host.posts.size(), 1u);
  EXPECT_EQ(host.posts[0], (StripHostRecorder::Post{nvk::app::WM_SCAN_FINISHED, 1, 1}));
}

// A worker that reports chunk after chunk as the driver's would, until told to stop.
struct StripWorker {
  explicit StripWorker(CStripProgress& s) : strip(s) {}
  void Run(uint64_t chunks) {
    strip.OnScanStarting();
    for (uint64_t i = 1; i <= chunks; ++i) {
      CScanProgress rec;
      rec.nStage = kScanStageRunning;
      rec.u64Total = chunks;
      rec.u64Done = i;
      // Stored before the report, because OnProgress may park the thread; the test then sees the
      // number of the chunk the worker is waiting in.
      done.store(i);
      // 0 from the sink means stop. The loop ends there, but OnScanEnded is still called below.
      if (strip.OnProgress(&rec) == 0) {
        result.store(0);
        break;
      }
    }
    strip.OnScanEnded(0, false);
  }
  CStripProgress& strip;
  std::atomic<uint64_t> done{0};
  std::atomic<int> result{1};
};

// Gives up after 30 seconds and returns false, so a worker that never parks fails the test instead
// of hanging it.
template <typename Pred>
bool StripWaitFor(Pred pred) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(StripSink, UserPauseParksTheWorkerTellsTheBrowserOnceAndResumeMovesOn) {
  StripHostRecorder host;
  CStripProgress strip(&host);
  strip.PrepareScan(0, 1);
  // The hook pauses from inside the report of chunk 40, so the worker parks at exactly that chunk
  // whatever the thread timing.
  strip.SetRecordHook([&strip](const CHeadlessProgress::Record& r) {
    if (r.done == 40) strip.UserPause();
  });
  StripWorker worker(strip);
  std::thread t([&] { worker.Run(100); });
  ASSERT_TRUE(StripWaitFor([&] { return strip.GetParkedThreads() == 1; }));
  EXPECT_EQ(worker.done.load(), 40u);
  EXPECT_EQ(strip.BrowserPauseNotices(), 1u);
  EXPECT_EQ(strip.GetState(), CHeadlessProgress::kPaused);
  {
    // The inner block releases the host's lock before UserResume. The resume leads to another
    // BrowserSetScanning call, which needs the same non-recursive mutex.
    std::lock_guard<std::mutex> g(host.lock);
    EXPECT_EQ(host.browser, (std::vector<bool>{true, false}));
  }
  strip.SetRecordHook(nullptr);
  EXPECT_EQ(strip.UserResume(), 0);
  t.join();
  EXPECT_EQ(worker.done.load(), 100u);
  EXPECT_EQ(worker.result.load(), 1);
  EXPECT_EQ(strip.UserResume(), -1);  // not paused
  std::lock_guard<std::mutex> g(host.lock);
  // The browser hears scanning again before the worker moves.
  EXPECT_EQ(host.browser, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(host.posts.back(), (StripHostRecorder::Post{nvk::app::WM_FILESEL_SELCHANGED, 0, 0}));
}

TEST(StripSink, StopQuestionYesEndsTheScanNoLetsItGoOn) {
  for (int answer : {0, 1}) {
    SCOPED_TRACE(answer);
    // The stop flag is shared by the whole process, so it is cleared before each pass and once
    // more after the loop for later tests.
    GetScanOptions()->bStopCarving.store(0);
    StripHostRecorder host;
    host.answer = answer;
    CStripProgress strip(&host);
    strip.PrepareScan(0, 1);
    std::atomic<int> stopResult{99};
    strip.SetRecordHook([&](const CHeadlessProgress::Record& r) {
      if (r.done == 10) {
        strip.UserPause();
      }
    });
    StripWorker worker(strip);
    std::thread t([&] { worker.Run(50); });
    ASSERT_TRUE(StripWaitFor([&] { return strip.GetParkedThreads() == 1; }));
    strip.SetRecordHook(nullptr);
    // The worker is parked when the question comes. Yes returns 0, and the waiting report then
    // returns 0 to the worker, which ends at chunk 10. No returns -1.
    stopResult = strip.UserStop(true);
    if (answer == 1) {
      EXPECT_EQ(stopResult.load(), 0);
      t.join();
      EXPECT_EQ(worker.result.load(), 0);
      EXPECT_EQ(worker.done.load(), 10u);
      EXPECT_EQ(GetScanOptions()->bStopCarving.load(), 1u);
      EXPECT_TRUE(strip.Model().StoppedByUser());
      EXPECT_EQ(strip.GetEndings().size(), 1u);
    } else {
      EXPECT_EQ(stopResult.load(), -1);
      // No does not resume by itself: the scan stays paused until UserResume.
      EXPECT_EQ(strip.GetState(), CHeadlessProgress::kPaused);
      strip.UserResume();
      t.join();
      EXPECT_EQ(worker.done.load(), 50u);
      EXPECT_EQ(GetScanOptions()->bStopCarving.load(), 0u);
    }
    EXPECT_EQ(host.asked.load(), 1);
    EXPECT_TRUE(strip.HandleScanStateChanged());
    EXPECT_FALSE(strip.HandleScanStateChanged());  // handled once
  }
  GetScanOptions()->bStopCarving.store(0);
}

// The scan may end while the stop question shows (the user reads it, the worker goes on): a late
// yes stops nothing, and the finished scan is not reported as stopped by the user.
TEST(StripSink, AYesAfterTheScanEndedStopsNothing) {
  GetScanOptions()->bStopCarving.store(0);
  StripHostRecorder host;
  host.answer = 1;
  CStripProgress strip(&host);
  strip.PrepareScan(0, 1);
  strip.SetRecordHook([&](const CHeadlessProgress::Record& r) {
    if (r.done == 10) strip.UserPause();
  });
  StripWorker worker(strip);
  std::thread t([&] { worker.Run(50); });
  ASSERT_TRUE(StripWaitFor([&] { return strip.GetParkedThreads() == 1; }));
  strip.SetRecordHook(nullptr);
  // Joining inside the question makes sure the scan is over before the yes is given, so the order
  // does not depend on timing.
  host.onAsk = [&] {
    strip.UserResume();
    t.join();
    EXPECT_TRUE(strip.HandleScanStateChanged());
  };
  // The answer alone is not enough: UserStop has to look at the scan again after asking and
  // returns -1, as for a no.
  EXPECT_EQ(strip.UserStop(true), -1);
  EXPECT_EQ(host.asked.load(), 1);
  EXPECT_EQ(worker.done.load(), 50u);
  EXPECT_EQ(worker.result.load(), 1);
  EXPECT_FALSE(strip.Model().StoppedByUser());
  EXPECT_EQ(GetScanOptions()->bStopCarving.load(), 0u);
  // Normally t was already joined inside the question and is no longer joinable; a second join
  // would throw.
  if (t.joinable()) t.join();
}

}  // namespace
