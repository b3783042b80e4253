// The scan driver under threads: every scan ends with a reported result, one worker at a time,
// controllers released only once nothing uses them, and no wait that ends by its watchdog.
// Scripts run a few hundred rounds with random delays from a second thread.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "tests/model/DriverTestSupport.h"
#include "tests/model/ScanTestSupport.h"
#include "model/scan/ProgressStrip.h"
#include "model/scan/RecoveryControllers.h"
#include "storage/MemoryDevice.h"

namespace nvk::test {
namespace {

void SleepMicros(std::mt19937& rng, int maxMicros) {
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % (maxMicros + 1)));
}

// Polls without a time limit: a scan that never ends hangs the test, which the test runner
// reports; nothing here depends on how long a step takes.
void WaitForEndings(CHeadlessProgress& strip, size_t n) {
  while (strip.GetEndings().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct DriverRig {
  ControllerEnv env;
  FakeBrowser browser;
  CHeadlessProgress strip;
  LocationRecord location = MakeLocation(nullptr, "Disk", 0, 3);
  std::unique_ptr<RecoveryGraph> graph = std::make_unique<RecoveryGraph>();

  DriverRig() {
    env.browser = &browser;
    graph->SetControllerFactoryForTest([this](uint32_t mode) -> IRecoveryController* {
      return mode <= 1 ? new FakeScanController(&env, mode) : nullptr;
    });
    graph->SetPadForTest(0, 0);
    graph->SetDirectoryTree(&browser);
    graph->SetWindows(&strip, nullptr);
    graph->SelectPartition(&location, 0);
  }
  // Everything released, nothing leaked or used after its release.
  void Finish() {
    graph->StopWorker();
    graph->ReleaseController(1);
    graph->WaitForReleases();
    EXPECT_EQ(env.alive.load(), 0);
    EXPECT_EQ(env.violations.load(), 0);
    EXPECT_EQ(browser.RootCount(), 0u);
    EXPECT_EQ(RecoveryGraph::GetWaitTimeouts(), 0u);
  }
};

TEST(RecoveryGraphThreads, ScanReportsItsEndTotalsAndController) {
  DriverRig rig;
  rig.graph->dwLossReason = 2;
  rig.env.chunks = 2;
  ASSERT_EQ(rig.graph->DoScan(1), 0);
  WaitForEndings(rig.strip, 1);
  const auto endings = rig.strip.GetEndings();
  EXPECT_EQ(endings[0].rc, 0u);
  EXPECT_FALSE(endings[0].cancelled);
  {
    std::lock_guard<std::mutex> g(rig.env.logLock);
    EXPECT_EQ(rig.env.log, (std::vector<std::string>{"Run(Disk (*:),2)"}));
  }
  ASSERT_NE(rig.graph->GetController(), nullptr);
  EXPECT_EQ(g_pCurrentRecoveryController, rig.graph->GetController());
  EXPECT_EQ(rig.graph->dwFileCount.load(), 3u);
  EXPECT_EQ(rig.graph->u64FoundBytes.load(), 3000u);
  EXPECT_EQ(rig.graph->u64LiveFileCount.load(), 3u);
  EXPECT_EQ(rig.graph->u64LiveBytes.load(), 3000u);
  EXPECT_EQ(rig.strip.GetStateChangedPosts(), 1u);
  EXPECT_EQ(rig.browser.RootCount(), 1u);
  rig.Finish();
  EXPECT_EQ(g_pCurrentRecoveryController, nullptr);
}

TEST(RecoveryGraphThreads, EveryEndIsReportedAlsoWithoutAController) {
  struct Case {
    const char* name;
    bool make;
    BOOL init;
    uint32_t run;
    uint32_t rc;
  };
  for (const Case& c : std::vector<Case>{{"no controller", false, 1, 0, kDriverNoController},
                                         {"Init refused", true, 0, 0, kDriverInitRefused},
                                         {"Run fails", true, 1, 0xEA0011, 0xEA0011}}) {
    SCOPED_TRACE(c.name);
    DriverRig rig;
    rig.env.initResult = c.init;
    rig.env.runResult = c.run;
    if (!c.make) rig.graph->SetControllerFactoryForTest([](uint32_t) -> IRecoveryController* { return nullptr; });
    ASSERT_EQ(rig.graph->DoScan(1), 0);
    WaitForEndings(rig.strip, 1);
    EXPECT_EQ(rig.strip.GetEndings()[0].rc, c.rc);
    rig.Finish();
  }
}

TEST(RecoveryGraphThreads, ShortScanPadEndsAtOnceOnCloseOrStop) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "stop");
    DriverRig rig;
    // A pad of ten minutes: only the close or the stop can end it before the test runner
    // gives up.
    rig.graph->SetPadForTest(600000, 600000);
    ASSERT_EQ(rig.graph->DoScan(1), 0);
    while (rig.env.runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (close) {
      rig.graph->SetClosing();
      WaitForEndings(rig.strip, 1);
      // Closing skips the totals.
      EXPECT_EQ(rig.strip.GetStateChangedPosts(), 0u);
    } else {
      rig.graph->StopWorker();
      EXPECT_EQ(rig.strip.GetEndings().size(), 1u);
    }
    rig.Finish();
  }
}

TEST(RecoveryGraphThreads, DeletedFileScanHandsTheFoldersToTheBrowser) {
  DriverRig rig;
  rig.graph->AddSelectionKey("C:\\Photos");
  rig.graph->AddSelectionKey("C:\\Docs");
  ASSERT_EQ(rig.graph->DoScan(0), 0);
  WaitForEndings(rig.strip, 1);
  EXPECT_EQ(rig.browser.Filters(), (std::vector<std::string>{"C:\\Docs", "C:\\Photos"}));
  std::set<std::string> keys;
  rig.graph->GetDeletedScanSelection(&keys);
  EXPECT_EQ(keys.size(), 2u);
  rig.Finish();
}

TEST(RecoveryGraphThreads, StartThenStop) {
  DriverRig rig;
  std::mt19937 rng(1);
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(rig.graph->DoScan(1), 0);
    SleepMicros(rng, 1500);
    // Sometimes the worker is paused when the stop comes: it must wake.
    if (rng() % 3 == 0) rig.graph->Pause(1);
    rig.graph->StopWorker();
    EXPECT_FALSE(rig.graph->IsWorkerRunning());
    rig.graph->Pause(0);
  }
  EXPECT_EQ(rig.strip.GetEndings().size(), static_cast<size_t>(kRounds));
  rig.Finish();
}

TEST(RecoveryGraphThreads, RescanDuringAScan) {
  DriverRig rig;
  std::mt19937 rng(2);
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(rig.graph->DoScan(rng() % 2), 0);
    SleepMicros(rng, 1500);
    // At most one controller exists besides the one being released.
    EXPECT_LE(rig.env.alive.load(), 2);
  }
  rig.graph->StopWorker();
  EXPECT_EQ(rig.strip.GetEndings().size(), static_cast<size_t>(kRounds));
  rig.Finish();
}

TEST(RecoveryGraphThreads, DeletedFileScanThenCompleteRescan) {
  DriverRig rig;
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(rig.graph->DoScan(0), 0);
    SleepMicros(rng, 2000);
    ASSERT_EQ(rig.graph->DoScan(1), 0);
    SleepMicros(rng, 500);
    if (rng() % 2 == 0) {
      WaitForEndings(rig.strip, static_cast<size_t>(2 * i + 2));
      auto held = rig.graph->AcquireController();
      if (held) {
        EXPECT_EQ(held->GetKind(), 1u);
      }
    }
    rig.graph->StopWorker();
    EXPECT_EQ(rig.graph->GetScanMode(), 1u);
  }
  rig.Finish();
}

TEST(RecoveryGraphThreads, ReleaseWhileARecoveryJobHoldsTheController) {
  DriverRig rig;
  std::mt19937 rng(4);
  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetFileSystemType(kFsNTFS);
  root->SetFileSystemInfo(63, 8);
  CFileNode* file = MakeFile(1, 0, "x", 1);
  root->AddChild(file);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(rig.graph->DoScan(1), 0);
    WaitForEndings(rig.strip, static_cast<size_t>(i + 1));
    std::atomic<bool> taken{false};
    std::thread job([&rig, &taken, file, seed = rng()]() {
      std::mt19937 local(seed);
      std::shared_ptr<IRecoveryController> held = rig.graph->AcquireController();
      taken = true;
      if (!held) return;
      for (int k = 0; k < 20; ++k) {
        int64_t start = 0;
        uint32_t spc = 0;
        EXPECT_EQ(held->GetFileLocation(file, &start, &spc), 1);
        SleepMicros(local, 100);
      }
    });
    while (!taken.load()) std::this_thread::yield();
    SleepMicros(rng, 1000);
    rig.graph->ReleaseController(rng() % 2);
    EXPECT_EQ(rig.graph->GetController(), nullptr);
    job.join();
    rig.graph->WaitForReleases();
    EXPECT_EQ(rig.env.alive.load(), 0);
  }
  rig.Finish();
  DeleteFileNode(file);
  DeleteFileSystemNode(root);
}

TEST(RecoveryGraphThreads, ClosingDuringAScan) {
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    DriverRig rig;
    rig.graph->SetPadForTest(600000, 600000);
    ASSERT_EQ(rig.graph->DoScan(rng() % 2), 0);
    SleepMicros(rng, 1500);
    rig.graph->SetClosing();
    WaitForEndings(rig.strip, 1);
    rig.Finish();
    // The driver goes as the main window does.
    rig.graph.reset();
  }
}

// The real complete-scan controller: while the user pauses, the screens ask where a file lies.
// The FAT searcher rewrites its partition record in every chunk without any lock; ThreadSanitizer
// sees any read of it that is not made while the worker is parked.
TEST(RecoveryGraphThreads, PauseFileLocationResume) {
  RecordingScanParts parts;
  parts.onSearcher = [](RecordingSearcher* s) {
    s->inFileLocation = true;
    if (s->GetKind() != kSearcherFAT) return;
    FakePartition* p = s->AddPartition(kPartitionFAT);
    p->dwFileSystemType = kFsFAT32;
    s->onAnalyze = [p](uint64_t first, uint64_t) {
      p->u64StartSector = first + 1;
      p->dwSectorsPerCluster = 4;
    };
  };
  ScanFactories f = parts.Factories();
  f.createBuilder = CreateDirectoryTreeBuilder;
  FactoryScope scope(f);

  CMemoryStorageDevice device(std::vector<uint8_t>(4 * 8192 * 512), 512);
  FakeBrowser browser;
  CHeadlessProgress strip;
  LocationRecord location = MakeLocation(&device, "Disk", 0, 8);
  RecoveryGraph graph;
  graph.SetPadForTest(0, 0);
  graph.SetDirectoryTree(&browser);
  graph.SetWindows(&strip, nullptr);
  graph.SelectPartition(&location, 0);

  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetFileSystemType(kFsFAT32);
  root->SetFileSystemInfo(5, 1);
  CFileNode* file = MakeFile(1, 0, "a.jpg", 1);
  root->AddChild(file);
  std::mt19937 rng(6);
  int fromRecords = 0;
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(graph.DoScan(1), 0);
    for (int k = 0; k < 3; ++k) {
      SleepMicros(rng, 3000);
      graph.Pause(1);
      // Asked both before and after the worker parks.
      if (rng() % 2 == 0) {
        while (strip.GetParkedThreads() == 0 && graph.IsWorkerRunning() && strip.GetState() == 2) {
          std::this_thread::yield();
        }
      }
      if (auto held = graph.AcquireController()) {
        int64_t start = 0;
        uint32_t spc = 0;
        held->GetFileLocation(file, &start, &spc);
        fromRecords += start != 5 && start != 0 ? 1 : 0;
      }
      graph.Pause(0);
    }
    if (rng() % 2 == 0) graph.StopWorker();
  }
  graph.StopWorker();
  EXPECT_GT(fromRecords, 0);
  EXPECT_EQ(strip.GetEndings().size(), static_cast<size_t>(kRounds));
  graph.ReleaseController(1);
  EXPECT_EQ(RecoveryGraph::GetWaitTimeouts(), 0u);
  DeleteFileNode(file);
  DeleteFileSystemNode(root);
}

}  // namespace
}  // namespace nvk::test
