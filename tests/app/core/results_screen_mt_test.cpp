// The results screen's decisions, and its controller over the scan driver with a controller
// that reports at once (its threads also run under ThreadSanitizer).
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/core/ProgressStripCore.h"
#include "app/core/ResultsScreenCore.h"
#include "model/scan/RecoveryGraph.h"
#include "model/scan/ScanOptions.h"
#include "tests/model/ScanHarness.h"
#include "tests/model/TreeTestSupport.h"

namespace {

using nvk::app::CStripProgress;
using nvk::app::DeepItem;
using nvk::app::ResultsScreenCore;
using nvk::app::ScanOverAction;
using nvk::app::ScanStartPlan;

// Kinds 1 to 3 share one plan except for the tip, which only kind 1 brings. Kind 7 stands for a
// number outside the known ones: it gets mode value 0 and Keep, so an unknown kind leaves the
// deep-scan button as it was.
TEST(ResultsDecisions, StartScanKinds) {
  struct Row {
    int kind;
    ScanStartPlan plan;
  };
  const std::vector<Row> rows{{0, {0, DeepItem::Show, nullptr}},
                              {1, {1, DeepItem::Hide, "TipLostPartitonScan"}},
                              {2, {1, DeepItem::Hide, nullptr}},
                              {3, {1, DeepItem::Hide, nullptr}},
                              {7, {0, DeepItem::Keep, nullptr}}};
  for (const Row& r : rows) EXPECT_EQ(nvk::app::PlanStartScan(r.kind), r.plan) << r.kind;
}

// The three choices are plain functions of their arguments, so they are checked here without a
// graph or threads; the fixture tests below check that the core acts on them.
TEST(ResultsDecisions, ScanOverGoHomeAndSizeTexts) {
  using nvk::app::PlanScanOver;
  // With first argument 0 and no stop, the file count decides: 0 files go straight on, 3 files
  // lead to a question. A stop outranks the count, and a first argument of 1 outranks both.
  EXPECT_EQ(PlanScanOver(0, false, 0), ScanOverAction::DeepScanNow);
  EXPECT_EQ(PlanScanOver(0, false, 3), ScanOverAction::OfferDeepScan);
  EXPECT_EQ(PlanScanOver(0, true, 0), ScanOverAction::EnableDeep);
  EXPECT_EQ(PlanScanOver(0, true, 3), ScanOverAction::EnableDeep);
  EXPECT_EQ(PlanScanOver(1, false, 0), ScanOverAction::HideDeep);
  EXPECT_EQ(PlanScanOver(1, true, 5), ScanOverAction::HideDeep);

  using nvk::app::ShouldAskGoHome;
  // With three files a question comes for second argument 0 or 1, unless the last argument is
  // true. A second argument of 4 or a count of zero needs no question.
  EXPECT_TRUE(ShouldAskGoHome(3, 0, false));
  EXPECT_TRUE(ShouldAskGoHome(3, 1, false));
  EXPECT_FALSE(ShouldAskGoHome(3, 0, true));
  EXPECT_FALSE(ShouldAskGoHome(3, 4, false));
  EXPECT_FALSE(ShouldAskGoHome(0, 1, false));

  const std::string f = "%d files selected (%.2f %s)";
  using nvk::app::CheckedSizeText;
  // A unit changes only strictly above its limit. 1023 / 1024 is 0.999 and prints as 1.00 KB,
  // 1048577 is one byte over and becomes MB, while exactly 1073741824 stays in MB as 1024.00 and
  // one byte more becomes 1.00 GB.
  EXPECT_EQ(CheckedSizeText(f, 1, 1023), "1 files selected (1.00 KB)");
  EXPECT_EQ(CheckedSizeText(f, 2, 1025), "2 files selected (1.00 KB)");
  EXPECT_EQ(CheckedSizeText(f, 3, 1048577), "3 files selected (1.00 MB)");
  EXPECT_EQ(CheckedSizeText(f, 4, 1073741824ULL), "4 files selected (1024.00 MB)");
  EXPECT_EQ(CheckedSizeText(f, 5, 1073741825ULL), "5 files selected (1.00 GB)");
  // A format whose placeholders do not fit the arguments is not passed on to the formatter; a
  // fixed text takes its place. One byte is 0.00098 KB, hence 0.00.
  EXPECT_EQ(CheckedSizeText("%s%s%s", 1, 1), "1 files (0.00 KB)");
}

// A controller that reports once and ends.
class ResultsQuickController : public IRecoveryController {
 public:
  explicit ResultsQuickController(uint32_t kind) : m_kind(kind) {}
  uint32_t GetKind() override { return m_kind; }
  BOOL Init(IRecoveryFilter*) override { return 1; }
  // Runs on the scan's worker thread and sends ten records without any pause, so the worker may
  // have ended before StartScan returns to the test. It finds no files: tests that need some set
  // dwFileCount themselves.
  uint32_t Run(IStorageDevice*, IProgress* progress, IDirectoryTree*, const char*, uint32_t) override {
    CScanProgress rec;
    rec.nStage = kScanStageRunning;
    rec.u64Total = 10;
    for (uint64_t i = 1; i <= 10; ++i) {
      rec.u64Done = i;
      // A zero answer from OnProgress is the request to stop, and the run ends at that record.
      if (progress->OnProgress(&rec) == 0) break;
    }
    return 0;
  }
  // The object frees itself, so the factories must create it with new and nobody may touch it
  // after Release.
  void Release() override { delete this; }
  void SetPartition(uint32_t, const char*) override {}
  BOOL GetFileLocation(CFileNode*, int64_t*, uint32_t*) override { return 0; }
  void Cancel() override {}

 private:
  uint32_t m_kind;
};

// One object plays both hosts, so the core and the strip report into the same record. Calls may
// come from the UI thread or from a worker, which is why the lists are filled under the lock and
// the counters are atomic.
class ResultsHostRecorder : public nvk::app::IResultsHost, public nvk::app::IStripHost {
 public:
  // IResultsHost
  void BrowserReset() override { resets.fetch_add(1); }
  void BrowserSearch(const std::string& text) override {
    std::lock_guard<std::mutex> g(lock);
    searched.push_back(text);
  }
  int Ask(const char* key, unsigned) override {
    {
      // The lock ends before whileAsked runs. The hook may call back into the core, which can open
      // another box through this same method, and a std::mutex locked twice by one thread would
      // hang.
      std::lock_guard<std::mutex> g(lock);
      asked.push_back(key);
    }
    // What happens while the box shows (its modal loop runs other messages).
    if (whileAsked) whileAsked(key);
    return answer;
  }
  void ShowTip(const char* key) override {
    std::lock_guard<std::mutex> g(lock);
    tips.push_back(key);
  }
  void ForwardHome() override { forwarded.fetch_add(1); }
  // Returning false plays a thread that could not be started, and the work is then not run at all.
  // Otherwise the work is joined here, so its effects are visible to the test as soon as the
  // core's call returns.
  bool RunBehindBusyTip(const char*, std::function<void()> work) override {
    if (!threadsStart) return false;
    std::thread t(std::move(work));
    t.join();
    return true;
  }
  // Has no message queue to serve, so it just yields until another thread makes the condition
  // true.
  void PumpUntil(const std::function<bool()>& done) override {
    while (!done()) std::this_thread::yield();
  }
  void SizeTextChanged() override { sizeChanges.fetch_add(1); }
  // IStripHost
  void PostToParent(uint32_t, uint64_t, uint64_t) override {}
  // Only counts the message. Nothing delivers it to the strip or the core, so each test makes the
  // calls that would follow it by hand.
  void PostScanStateChanged() override { stateChanged.fetch_add(1); }
  void BrowserSetScanning(bool) override {}
  int AskStop() override { return 1; }

  std::mutex lock;
  std::vector<std::string> asked, tips, searched;
  std::atomic<int> resets{0}, forwarded{0}, sizeChanges{0}, stateChanged{0};
  // What each box returns: 1 accepts, and the going-home test uses 2 as the refusal.
  int answer = 1;
  bool threadsStart = true;
  std::function<void(const std::string&)> whileAsked;
};

// The members are declared in the order they depend on each other: the core holds the graph, strip
// and host, so it is built last and destroyed first. A new member that the core uses must stand
// above it.
class ResultsCoreFixture : public ::testing::Test {
 protected:
  // The text lookup returns the key itself, so tests compare keys and need no language file.
  ResultsCoreFixture() : strip(&host), core(graph, strip, host, [](const char* k) { return std::string(k); }) {
    graph.SetPadForTest(0, 0);
    graph.SetControllerFactoryForTest([](uint32_t kind) { return new ResultsQuickController(kind); });
    graph.SetWindows(&strip, nullptr);
    // The graph is given the address of the record, so the record has to outlive it; its place at
    // the top of the members sees to that.
    graph.SelectPartition(&record, 0);
  }
  // The core is shut down first so that its threads are finished before the controller, which owns
  // the results, is released. The stop flag lives in the scan options outside the fixture and
  // would carry over into the next test if it were not cleared.
  ~ResultsCoreFixture() override {
    core.Shutdown();
    graph.ReleaseController(1);
    GetScanOptions()->bStopCarving.store(0);
  }
  // Waits for the worker thread only. The end is not yet handled at this point: a test then calls
  // HandleScanStateChanged on the strip and OnScanOver on the core, in that order, as the UI
  // thread would.
  void WaitForEnd() {
    while (graph.IsWorkerRunning()) std::this_thread::yield();
  }
  SurveyVolumeRecord record;
  ResultsHostRecorder host;
  RecoveryGraph graph;
  CStripProgress strip;
  ResultsScreenCore core;
};

TEST_F(ResultsCoreFixture, EmptyDeletedFileScanGoesOnIntoTheCompleteScanWithoutABox) {
  EXPECT_EQ(core.StartScan(0), 0);
  EXPECT_TRUE(core.DeepShown());
  EXPECT_FALSE(core.HomeEnabled());
  WaitForEnd();
  // The strip takes in the end of the scan before the core decides on what follows, because the
  // core's choice depends on whether the scan was stopped.
  EXPECT_TRUE(strip.HandleScanStateChanged());
  // No files and no stop give DeepScanNow, so this call itself starts the second scan. That is why
  // the test has to wait for the worker again below.
  core.OnScanOver();
  EXPECT_EQ(graph.GetScanMode(), 1u);
  EXPECT_FALSE(core.DeepShown());
  EXPECT_TRUE(host.asked.empty());
  // The list is compared whole: the complete scan brings this one tip and not the one of a scan
  // started with kind 1.
  EXPECT_EQ(host.tips, std::vector<std::string>{"TipDeep"});
  WaitForEnd();
  strip.HandleScanStateChanged();
  // The second end comes with mode 1, which gives HideDeep, so the chain stops here and does not
  // start a third scan.
  core.OnScanOver();
  EXPECT_TRUE(core.HomeEnabled());
  EXPECT_FALSE(core.DeepShown());
}

TEST_F(ResultsCoreFixture, DeletedFileScanWithFilesOffersTheCompleteScan) {
  core.StartScan(0);
  WaitForEnd();
  // The controller adds no files, so the count is set by hand. It must be there before OnScanOver,
  // since 0 would start the complete scan at once.
  graph.dwFileCount.store(3);
  strip.HandleScanStateChanged();
  core.OnScanOver();
  EXPECT_EQ(host.asked, std::vector<std::string>{"canDeepScan"});
  EXPECT_TRUE(core.DeepEnabled());
  EXPECT_TRUE(core.HomeEnabled());
  // The box was answered with 1 and the mode is still 0: the offer enables the button, and a scan
  // is not started by the box alone.
  EXPECT_EQ(graph.GetScanMode(), 0u);
  // Going home with unsaved files asks; "no" keeps the user here.
  host.answer = 2;
  // A refusal returns -1 and nothing is forwarded, so the results stay and the same call can be
  // made again below.
  EXPECT_EQ(core.GoHome(), -1);
  EXPECT_EQ(host.forwarded.load(), 0);
  host.answer = 1;
  EXPECT_EQ(core.GoHome(), 0);
  EXPECT_EQ(host.forwarded.load(), 1);
  // Leaving drops the selection and empties the browser. The resets are checked with a lower bound
  // because starting a scan may empty it too.
  EXPECT_EQ(graph.GetFirstSelected(), nullptr);
  EXPECT_GE(host.resets.load(), 1);
}

TEST_F(ResultsCoreFixture, StoppedDeletedFileScanEnablesDeepWithoutBox) {
  core.StartScan(0);
  WaitForEnd();
  // The file count is 0 here, so without this flag OnScanOver would go on into the complete scan
  // instead of enabling the button.
  strip.UserStop(true);  // after its end: only the flag matters here
  strip.HandleScanStateChanged();
  core.OnScanOver();
  EXPECT_TRUE(host.asked.empty());
  EXPECT_TRUE(core.DeepEnabled());
  EXPECT_EQ(graph.GetScanMode(), 0u);
}

TEST_F(ResultsCoreFixture, CompleteScanHidesDeepAndGoesHomeBehindTheBusyTip) {
  graph.dwLossReason.store(1);
  core.StartScan(1);
  EXPECT_EQ(host.tips, std::vector<std::string>{"TipLostPartitonScan"});
  WaitForEnd();
  strip.HandleScanStateChanged();
  core.OnScanOver();
  EXPECT_FALSE(core.DeepShown());
  // The refusal comes back as -1 without a box, which the empty list of questions below confirms.
  EXPECT_EQ(core.DeepScan(), -1);  // not after a lost-partition scan
  EXPECT_EQ(core.GoHome(), 0);    // nothing found: no question
  EXPECT_TRUE(host.asked.empty());
  // The host joins the work before GoHome goes on, so the flag, the released controller and the
  // single forward can be checked without waiting.
  EXPECT_EQ(core.BusyFlag(), 0);
  EXPECT_EQ(graph.GetController(), nullptr);
  EXPECT_EQ(host.forwarded.load(), 1);
}

TEST_F(ResultsCoreFixture, SearchReachesTheBrowserAndAWorkerThatCannotStartClearsBusy) {
  // An empty text is turned away before it reaches the browser: the list below holds "photo"
  // alone.
  EXPECT_EQ(core.Search(""), -1);
  EXPECT_EQ(core.Search("photo"), 0);
  EXPECT_EQ(host.searched, std::vector<std::string>{"photo"});
  host.threadsStart = false;
  // The thread cannot start, so the core gets false back and returns -2. It has to take back the
  // busy flag itself, since the work that would end the busy state does not run.
  EXPECT_EQ(core.Search("photo"), -2);
  EXPECT_EQ(core.BusyFlag(), 0);
}

// The callback tells whether the disk still answers. The worker is not waited for after StartScan,
// so the scan may be running or already over when the loss comes, and the expectations must hold
// for both.
TEST_F(ResultsCoreFixture, DeviceLossCancelsOnlyWhenTheDiskIsGone) {
  core.StartScan(0);
  // The disk still answers, so the report is taken without a box and the scan's state is left
  // alone.
  EXPECT_EQ(core.OnDeviceLost(true, [] { return true; }), 0);
  EXPECT_TRUE(host.asked.empty());
  EXPECT_TRUE(core.DeepShown());
  // With a false first argument the call ends at -4, although the callback would say that the disk
  // is gone.
  EXPECT_EQ(core.OnDeviceLost(false, [] { return false; }), -4);
  EXPECT_EQ(core.OnDeviceLost(true, [] { return false; }), 0);
  EXPECT_EQ(host.asked, std::vector<std::string>{"LostDevice"});
  EXPECT_FALSE(core.DeepShown());
  // The worker has ended by the time OnDeviceLost returns; the test does not wait for it.
  EXPECT_FALSE(graph.IsWorkerRunning());
  EXPECT_EQ(graph.bDeviceLost.load(), 1u);
  // A second report of the same loss still returns 0 but opens no further box.
  EXPECT_EQ(core.OnDeviceLost(true, [] { return false; }), 0);  // once
  EXPECT_EQ(host.asked.size(), 1u);
  // Without a selected partition there is no disk to lose, which has its own result, -2.
  graph.SelectPartition(nullptr, 0);
  EXPECT_EQ(core.OnDeviceLost(true, [] { return false; }), -2);
}

// A disk lost once the scan came to its end keeps the scan's outcome ("Scan completed") and adds
// one box at most: none while the box that tells the end (the offer of a complete scan) shows,
// whose complete scan is then withdrawn; "LostDevice" when no box shows.
TEST_F(ResultsCoreFixture, ADiskLostAfterTheScanEndedKeepsItsOutcomeAndShowsOneBox) {
  for (const bool duringOffer : {true, false}) {
    SCOPED_TRACE(duringOffer ? "while the offer shows" : "after it closed");
    host.asked.clear();
    // Both passes use the same graph, and the first one ends with the disk marked as lost. Without
    // clearing the mark and selecting the partition again, the second pass would not start from a
    // fresh disk.
    graph.bDeviceLost.store(0);
    graph.SelectPartition(&record, 0);
    core.StartScan(0);
    WaitForEnd();
    strip.HandleScanStateChanged();
    graph.dwFileCount.store(3);
    if (duringOffer) {
      host.whileAsked = [this](const std::string& key) {
        // The check on the key limits the hook to the offer. A "LostDevice" box opened by the call
        // inside would otherwise run the hook again.
        if (key == "canDeepScan") {
          EXPECT_EQ(core.OnDeviceLost(true, [] { return false; }), 0);
        }
      };
    }
    // In the first pass the loss arrives inside this call, on the same thread, while the core is
    // waiting for the answer to its offer. The answer is 1, and the core must still not act on it.
    core.OnScanOver();
    host.whileAsked = nullptr;
    if (!duringOffer) {
      EXPECT_EQ(core.OnDeviceLost(true, [] { return false; }), 0);
    }
    const std::vector<std::string> boxes =
        duringOffer ? std::vector<std::string>{"canDeepScan"} : std::vector<std::string>{"canDeepScan", "LostDevice"};
    EXPECT_EQ(host.asked, boxes);
    EXPECT_STREQ(strip.Model().StatusKey(strip.Scanning()), "ScanCompleted");
    // The disk is gone in both passes, so the complete scan is withdrawn both as a button and as a
    // direct call, while going home stays possible.
    EXPECT_FALSE(core.DeepEnabled());
    EXPECT_EQ(core.DeepScan(), -1);
    EXPECT_TRUE(core.HomeEnabled());
  }
}

TEST_F(ResultsCoreFixture, SelectionChangesWithoutRootsWalkNothingAndEndUnchecked) {
  core.StartScan(0);
  WaitForEnd();
  // The changes come much faster than a thread can serve them one by one. They alternate between
  // checked and unchecked, and the extra call after the loop makes unchecked the last one.
  for (int i = 0; i < 10000; ++i) core.OnSelectionChanged(i % 2 == 0);
  core.OnSelectionChanged(false);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (host.sizeChanges.load() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  // Many changes may be answered by one notice, so only a lower bound holds here.
  EXPECT_GE(host.sizeChanges.load(), 1);
  // No result roots: nothing is walked, whatever the number of changes.
  EXPECT_EQ(core.SizeWalks(), 0u);
  EXPECT_EQ(core.SizeText(), "");
  EXPECT_FALSE(core.RecoverEnabled());
}

TEST_F(ResultsCoreFixture, ShutdownDuringAScanEndsEverythingOnce) {
  graph.SetControllerFactoryForTest([](uint32_t kind) { return new ResultsQuickController(kind); });
  // Pausing from the hook at record 3 of 10 parks the scan in the middle. Without it the quick
  // controller would usually be finished before Shutdown is called.
  strip.SetRecordHook([this](const CHeadlessProgress::Record& r) {
    if (r.done == 3) strip.UserPause();
  });
  core.StartScan(0);
  while (strip.GetParkedThreads() == 0 && graph.IsWorkerRunning()) std::this_thread::yield();
  // The worker is parked and cannot end by itself, so Shutdown has to wake it, stop it and wait
  // for it. The second call and a third one from the fixture's destructor find nothing left to do.
  core.Shutdown();
  EXPECT_FALSE(graph.IsWorkerRunning());
  core.Shutdown();
}

// Closing from inside the busy tip of going home (a complete scan's results are let go on a
// thread): the close waits for that work before it empties the browser itself, and the busy tip
// it would leave open closes.
class ResultsCloseInTipHost : public ResultsHostRecorder {
 public:
  ResultsScreenCore* core = nullptr;
  RecoveryGraph* graph = nullptr;
  // Kept as a member because the work outlives the call that starts it. The test must join it, as
  // destroying a std::thread that is still joinable ends the program.
  std::thread work;
  std::mutex gateLock;
  std::condition_variable gateWake;
  bool gateOpen = false;
  std::vector<std::string> order;  // who emptied the browser, in order
  bool controllerGoneAtCloseReset = false;
  // A plain bool read by the work thread. It is set before the gate is opened under gateLock, and
  // the work passes that same lock before it reads, so the order is fixed.
  bool closing = false;
  void BrowserReset() override {
    std::lock_guard<std::mutex> g(lock);
    // An emptying counts as "close" only on the UI thread after closing began; one made by the
    // held work counts as "work" even though closing is already set.
    order.push_back(closing && std::this_thread::get_id() == uiThread ? "close" : "work");
    // Taken at the moment of the reset, because later the controller is gone in any case and the
    // order could not be seen any more.
    if (order.back() == "close") controllerGoneAtCloseReset = graph->GetController() == nullptr;
  }
  bool RunBehindBusyTip(const char*, std::function<void()> fn) override {
    work = std::thread([this, fn = std::move(fn)] {
      std::unique_lock<std::mutex> g(gateLock);
      gateWake.wait(g, [this] { return gateOpen; });
      // The gate is let go before the work starts, so PumpUntil can take it while the work is
      // running.
      g.unlock();
      fn();
    });
    // The user closes the program while the tip shows.
    closing = true;
    // Runs inside GoHome, on the thread that called it: GoHome goes on with a core that is already
    // shut down.
    core->Shutdown();
    return true;
  }
  // The work can only proceed once the close waits through this method. A close that did not wait
  // would empty the browser first, and the recorded order would show it.
  void PumpUntil(const std::function<bool()>& done) override {
    // Serving the queue lets the held work go.
    {
      std::lock_guard<std::mutex> g(gateLock);
      gateOpen = true;
    }
    gateWake.notify_all();
    while (!done()) std::this_thread::yield();
  }
  // Taken when the host is built, so the host must be created on the thread that drives the core.
  std::thread::id uiThread = std::this_thread::get_id();
};

TEST(ResultsCloseInBusyTip, ClosingWaitsForTheGoHomeWorkAndClearsTheBusyFlag) {
  SurveyVolumeRecord record;
  ResultsCloseInTipHost host;
  RecoveryGraph graph;
  CStripProgress strip(&host);
  graph.SetPadForTest(0, 0);
  graph.SetControllerFactoryForTest([](uint32_t kind) { return new ResultsQuickController(kind); });
  graph.SetWindows(&strip, nullptr);
  graph.SelectPartition(&record, 0);
  graph.dwLossReason.store(1);
  {
    ResultsScreenCore core(graph, strip, host, [](const char* k) { return std::string(k); });
    host.core = &core;
    host.graph = &graph;
    core.StartScan(1);
    while (graph.IsWorkerRunning()) std::this_thread::yield();
    strip.HandleScanStateChanged();
    core.OnScanOver();
    // Set after OnScanOver so that the question of going home finds unsaved files; a count of 0
    // would leave without asking.
    graph.dwFileCount.store(2);  // files found and not saved: the question comes first
    EXPECT_EQ(core.GoHome(), 0);
    EXPECT_EQ(host.asked, std::vector<std::string>{"whetherGoHome"});
    // The work empties the browser first and the close after it, once each.
    EXPECT_EQ(host.order, (std::vector<std::string>{"work", "close"}));
    EXPECT_TRUE(host.controllerGoneAtCloseReset);
    EXPECT_EQ(core.BusyFlag(), 0);
    EXPECT_TRUE(core.SizeThreadEnded());
    // Joined inside the block because the work uses the core, which is destroyed at its end.
    host.work.join();
  }
  graph.ReleaseController(1);
  GetScanOptions()->bStopCarving.store(0);
}

// Many scans with a controller that reports at once: none ends on a stale stop flag.
TEST_F(ResultsCoreFixture, ManyQuickScansNeverEndOnAStaleFlag) {
  std::atomic<int> stopped{0};
  class CountingController : public ResultsQuickController {
   public:
    CountingController(uint32_t kind, std::atomic<int>* stopped) : ResultsQuickController(kind), m_stopped(stopped) {}
    uint32_t Run(IStorageDevice*, IProgress* progress, IDirectoryTree*, const char*, uint32_t) override {
      CScanProgress rec;
      rec.nStage = kScanStageRunning;
      rec.u64Total = 2;
      rec.u64Done = 1;
      // The single report stands at 1 of 2, so nothing but a stop flag left from an earlier scan
      // can make the answer zero.
      if (progress->OnProgress(&rec) == 0) m_stopped->fetch_add(1);
      return 0;
    }
    std::atomic<int>* m_stopped;
  };
  // The controllers keep a pointer to a local of the test. It is used in Run alone, and WaitForEnd
  // has seen each Run finish before the local goes away.
  graph.SetControllerFactoryForTest([&stopped](uint32_t kind) { return new CountingController(kind, &stopped); });
  for (int i = 0; i < 500; ++i) {
    core.StartScan(i % 2 == 0 ? 0 : 2);
    WaitForEnd();
    // OnScanOver is left out on purpose: with no files it would start a complete scan after each
    // scan of kind 0 and break the alternation of 0 and 2.
    strip.HandleScanStateChanged();
  }
  EXPECT_EQ(stopped.load(), 0);
}

// A disk that goes away during a deleted-file scan ends it: whatever was found, no complete
// scan starts and none is offered, and the status says the scan stopped.
TEST_F(ResultsCoreFixture, ALostDiskEndsTheDeletedFileScanWithoutACompleteScan) {
  struct Case {
    const char* what;
    uint32_t found;
  } cases[] = {{"nothing found", 0}, {"files found", 3}};
  // The two counts cover both ways on from an unstopped scan: 0 would start the complete scan and
  // 3 would offer it. The second pass expects its box without any reset by hand, so the mark of a
  // shown loss must not last into a new scan.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.asked.clear();
    host.tips.clear();
    strip.SetRecordHook([this](const CHeadlessProgress::Record& r) {
      if (r.done == 3) strip.UserPause();
    });
    core.StartScan(0);
    while (strip.GetParkedThreads() == 0 && graph.IsWorkerRunning()) std::this_thread::yield();
    // If the scan had ended before it was parked, the rest would check the other case, a disk lost
    // after the end.
    ASSERT_TRUE(graph.IsWorkerRunning());
    graph.dwFileCount.store(c.found);
    EXPECT_EQ(core.OnDeviceLost(true, [] { return false; }), 0);
    // The hook would pause the later scans as well, and the last part of the test needs one that
    // runs through.
    strip.SetRecordHook(nullptr);
    WaitForEnd();
    strip.HandleScanStateChanged();
    core.OnScanOver();
    EXPECT_EQ(graph.GetScanMode(), 0u);
    EXPECT_EQ(host.asked, std::vector<std::string>{"LostDevice"});
    EXPECT_TRUE(host.tips.empty());
    EXPECT_FALSE(core.DeepShown());
    EXPECT_FALSE(core.DeepEnabled());
    EXPECT_TRUE(core.HomeEnabled());
    // The loss came while the scan ran, so it counts as stopped; a loss after the end leaves
    // "ScanCompleted".
    EXPECT_STREQ(strip.Model().StatusKey(strip.Scanning()), "ScanStopped");
    EXPECT_EQ(core.DeepScan(), -1);
    EXPECT_FALSE(graph.IsWorkerRunning());
  }
  // The next scan of a disk that answers ends as before.
  core.StartScan(0);
  WaitForEnd();
  graph.dwFileCount.store(3);
  strip.HandleScanStateChanged();
  core.OnScanOver();
  EXPECT_STREQ(strip.Model().StatusKey(strip.Scanning()), "ScanCompleted");
  EXPECT_TRUE(core.DeepEnabled());
}

TEST_F(ResultsCoreFixture, AScanEndingWhileTheProgramClosesStartsNothing) {
  core.StartScan(0);
  WaitForEnd();
  // Set between the end of the worker and its handling. Without it, zero files and no stop would
  // start the complete scan in OnScanOver.
  graph.SetClosing();
  strip.HandleScanStateChanged();
  core.OnScanOver();
  EXPECT_EQ(graph.GetScanMode(), 0u);
  EXPECT_TRUE(host.tips.empty());
  EXPECT_TRUE(host.asked.empty());
  EXPECT_FALSE(core.DeepShown());
  EXPECT_EQ(core.DeepScan(), -1);
  EXPECT_FALSE(graph.IsWorkerRunning());
}

// Waits for what the size thread shows; the bound only turns a hang into a failure.
void ResultsWaitFor(const std::function<bool()>& done) {
  // Returns in the same way whether the condition came true or the time ran out, so callers check
  // the state again afterwards.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
}

// A controller that reports one root of checked files, which it frees when it is released.
class ResultsRootController : public ResultsQuickController {
 public:
  ResultsRootController(uint32_t kind, std::atomic<int>* freed) : ResultsQuickController(kind), m_freed(freed) {}
  uint32_t Run(IStorageDevice*, IProgress*, IDirectoryTree* tree, const char*, uint32_t) override {
    m_root = CFileSystemNode::Create();
    m_root->SetFileSystemType(kFsFAT32);
    nvk::test::NodeSpec folder;
    folder.name = "root";
    folder.directory = true;
    m_root->SetProperties(nvk::test::MakeProperties(folder));
    // Four files of 1000, 2000, 3000 and 4000 bytes, all checked: 10000 bytes in total, the sum
    // the size text is compared with.
    for (int i = 0; i < 4; ++i) {
      CFileNode* file = nvk::test::MakeFile(10 + i, 0, "checked " + std::to_string(i), 1000 * (i + 1));
      file->SetSelectState(kSelected);
      m_root->AddChild(file);
    }
    // The tree gets the root to show, but the nodes still belong to this controller, which deletes
    // them in Release.
    tree->AddRoot(m_root, 0);
    return 0;
  }
  void Release() override {
    if (m_root != nullptr) {
      std::vector<CFileNode*> nodes{m_root};
      // An index is used because push_back can move the vector's storage. Parents come before
      // their children in the list, so deleting from the back frees children first, and all links
      // are read before the first node goes.
      for (size_t i = 0; i < nodes.size(); ++i) {
        for (CFileNode* c = nodes[i]->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) nodes.push_back(c);
      }
      for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) CFileNode::DeleteNode(*it);
    }
    // Counted after the nodes are deleted, so a zero means that they are still alive.
    m_freed->fetch_add(1);
    delete this;
  }

 private:
  std::atomic<int>* m_freed;
  CFileSystemNode* m_root = nullptr;
};

// The size thread reads the checked files without writing the roots' own counts (the export
// recounts those on its worker), and a release made elsewhere during its walk leaves the nodes
// alive until the walk ends.
TEST_F(ResultsCoreFixture, TheSizeWalkHoldsTheResultsItReadsAndLeavesTheirCountsAlone) {
  std::atomic<int> freed{0};
  nvk::test::HarnessBrowser browser;
  graph.SetDirectoryTree(&browser);
  graph.SetControllerFactoryForTest([&freed](uint32_t kind) { return new ResultsRootController(kind, &freed); });
  core.StartScan(0);
  WaitForEnd();
  strip.HandleScanStateChanged();
  const std::vector<CFileNode*> roots = graph.GetRoots();
  ASSERT_EQ(roots.size(), 1u);
  auto* root = static_cast<CFileSystemNode*>(roots[0]);
  CFileSystemStats before;
  // A copy of the root's counts from before the walk; the walk may add up sizes for itself but
  // must not write them back here.
  root->GetStats(&before);
  // The fixture's lookup returns the key, so the key is the format the core uses too, and both
  // sides go through the same function.
  const std::string want = nvk::app::CheckedSizeText("SelectedFileTip", 4, 10000);

  core.OnSelectionChanged(true);
  ResultsWaitFor([&] { return core.SizeText() == want; });
  ASSERT_EQ(core.SizeText(), want);
  CFileSystemStats after;
  root->GetStats(&after);
  EXPECT_EQ(after.selectedFileCount, before.selectedFileCount);
  EXPECT_EQ(after.selectedBytes, before.selectedBytes);

  // Released from elsewhere in the middle of the next walk.
  std::atomic<int> aliveInWalk{-1};
  // The hook runs within the walk. The first call releases the controller and notes at once
  // whether the nodes survived: 1 for alive, 0 for freed, while -1 means not yet run. Later calls
  // return early.
  core.SetWalkHookForTest([&] {
    if (aliveInWalk.load() != -1) return;
    graph.ReleaseController(1);
    aliveInWalk.store(freed.load() == 0 ? 1 : 0);
  });
  const uint64_t walks = core.SizeWalks();
  core.OnSelectionChanged(true);
  ResultsWaitFor([&] { return aliveInWalk.load() != -1; });
  EXPECT_EQ(aliveInWalk.load(), 1) << "the release freed the nodes the walk was reading";
  // The release was held back, not dropped: the nodes are freed once the walk lets go of them, and
  // exactly once.
  ResultsWaitFor([&] { return freed.load() != 0; });
  EXPECT_EQ(freed.load(), 1);
  EXPECT_GT(core.SizeWalks(), walks);
  // The hook refers to locals of this test, while the core lives on until the fixture is
  // destroyed.
  core.SetWalkHookForTest(nullptr);
  EXPECT_TRUE(graph.GetRoots().empty());
  // The browser is a local too and goes before the graph, which must not keep its address.
  graph.SetDirectoryTree(nullptr);
}

}  // namespace
