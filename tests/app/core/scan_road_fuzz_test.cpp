// Damaged disks along the scan road: seeded byte flips of a kit disk image (in a heap copy,
// written to a temporary file that the survey reads as an image-file disk) go through the survey,
// the location controller and a scan from every tile through the results controller. Each run
// builds its tiles and ends with a result or "NotAvalible", within a generous time.
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/core/LocationScreenCore.h"
#include "app/core/ProgressStripCore.h"
#include "app/core/ResultsScreenCore.h"
#include "model/scan/RecoveryGraph.h"
#include "model/scan/ScanOptions.h"
#include "platform/DiskAccess.h"
#include "storage/SystemSurvey.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"

namespace scan_road_fuzz_test {

using nvk::test::KitImage;
using nvk::test::kMiB;

// Stands in for the screen on both host interfaces, so the scan code runs without a window.
// Questions get the fixed answer 1 and posted messages are dropped, so the test itself has to make
// the calls that such a message would lead to.
class FuzzHost : public nvk::app::IResultsHost, public nvk::app::IStripHost {
 public:
  // The question keys go in under the lock, so a call from a scan thread and one from the test
  // thread cannot damage the vector.
  int Ask(const char* key, unsigned) override {
    std::lock_guard<std::mutex> g(lock);
    asked.push_back(key);
    return 1;
  }
  // The work runs on a second thread, as it would behind a tip, but the join means it has finished
  // before the caller goes on.
  bool RunBehindBusyTip(const char*, std::function<void()> work) override {
    std::thread t(std::move(work));
    t.join();
    return true;
  }
  // There is no message loop to pump, so this only yields. It has no time limit: another thread
  // must make done() true, or the call does not return.
  void PumpUntil(const std::function<bool()>& done) override {
    while (!done()) std::this_thread::yield();
  }
  void PostToParent(uint32_t, uint64_t, uint64_t) override {}
  void PostScanStateChanged() override {}
  void BrowserSetScanning(bool) override {}
  int AskStop() override { return 1; }
  std::mutex lock;
  std::vector<std::string> asked;
};

// Polls every 2 ms and asks the graph before looking at the clock, so a worker that has ended
// counts as success even past the limit. On false the worker is still running.
bool WaitForWorker(RecoveryGraph& graph, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (graph.IsWorkerRunning()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ScanRoadFuzz, FlippedDiskImagesGiveTilesAndEveryTileAResultOrNotAvalible) {
  nvk::test::Content c;
  // The file b.bin is added and then deleted, so the image holds a deleted file beside the two
  // live ones.
  c.Dir("/docs/sub")
      .File("/docs/a.txt", nvk::test::TextBytes(31, 3000))
      .File("/docs/sub/b.bin", nvk::test::SeededBytes(32, 40000))
      .File("/keep.txt", nvk::test::TextBytes(33, 900))
      .Delete("/docs/sub/b.bin");
  const KitImage fat = nvk::test::MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "FUZZFAT"}, c);
  // The partition starts at sector 2048 (1 MiB) and spans 32768 sectors of 512 bytes, exactly the
  // 16 MiB of the FAT image placed there. The start in the script and the one in volumes must stay
  // equal.
  const KitImage disk = nvk::test::MakeDisk({.sizeBytes = 32 * kMiB,
                                             .sfdiskScript = "label: dos\nstart=2048, size=32768, type=6\n",
                                             .volumes = {{2048, fat.path}}});
  std::ifstream in(disk.path, std::ios::binary);
  const std::vector<uint8_t> original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(original.size(), 32 * kMiB);
  nvk::test::TempDir dir;
  size_t tilesSeen = 0, scans = 0;
  for (size_t i = 0; i < nvk::test::FuzzCases(24); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Each case damages a fresh copy, so flips do not add up from case to case.
    std::vector<uint8_t> bytes = original;
    // The seed depends only on the case number, so the number in the trace is enough to repeat a
    // failure.
    nvk::test::ByteFlipper flip(4200 + i);
    // The table, the boot sector, the FATs and the root folder: the first 1.5 MiB.
    std::span<uint8_t> head(bytes.data(), 3 * 512 * 1024);
    // Gives 8 to 31 flips. The 1.5 MiB range reaches 512 KiB into the volume, which starts at 1
    // MiB.
    flip.Flip(head, 8 + i % 24);
    flip.PlantEdgeValue(head);
    const std::string path = dir / ("flipped-" + std::to_string(i) + ".img");
    // The unnamed stream is closed at the end of this statement, so the whole image is in the file
    // before the survey reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
    SurveyOptions options;
    options.startAtOnce = false;
    // The path is captured by value because the options, with this function in them, are moved
    // into the survey.
    options.diskList = [path] { return nvk::platform::ParseDiskImageList(path + ":512"); };
    options.mountInfoPath = "/nonexistent/mountinfo";
    CSystemSurvey survey(std::move(options));
    survey.StartDiskSurvey();
    survey.WaitDone();
    // Texts come back as their own keys and the folders are empty, so the tiles do not depend on a
    // language file or on the user's home.
    nvk::app::LocationScreenCore::Env env;
    env.text = [](const char* key) { return std::string(key); };
    env.languageIndex = [] { return 0; };
    env.desktopFolder = [] { return std::string(); };
    env.documentsFolder = [] { return std::string(); };
    env.libraryFolders = [] { return std::map<std::string, int>(); };
    nvk::app::LocationScreenCore core(env);
    core.BuildFromSnapshot(survey.GetSnapshot());
    core.SetSurveyDone(true);
    for (int g : {nvk::app::kGroupDrives, nvk::app::kGroupLost}) {
      const size_t count = core.Group(g).tiles.size();
      tilesSeen += count;
      // All tiles are counted, but at most four in each group are scanned, which bounds the
      // running time.
      for (size_t t = 0; t < count && t < 4; ++t) {
        for (const auto& tile : core.Group(g).tiles) {
          // Shown texts are valid UTF-8 whatever the disk held.
          EXPECT_EQ(nvk::app::LocationScreenCore::CleanText(tile.title, 200), tile.title);
        }
        core.OnTileClicked(g, static_cast<int>(t));
        FuzzHost host;
        RecoveryGraph graph;
        graph.SetPadForTest(0, 0);
        nvk::app::CStripProgress strip(&host);
        graph.SetWindows(&strip, nullptr);
        nvk::app::ResultsScreenCore results(graph, strip, host, [](const char* k) { return std::string(k); });
        nvk::app::LocationChoice choice;
        const int rc = core.DoClickScan(graph, &choice);
        // Damage may make a tile unscannable, so -2 is as good an outcome as 0. Any other value
        // fails.
        EXPECT_TRUE(rc == 0 || rc == -2) << rc;
        if (rc == 0) {
          ++scans;
          results.StartScan(static_cast<int>(choice.hint));
          ASSERT_TRUE(WaitForWorker(graph, std::chrono::seconds(120))) << "the scan ran past its limit";
          // The host drops the state-change post, so the test tells the strip and then the results
          // controller by hand. The same pair follows the second wait, which returns at once if no
          // further scan was started.
          strip.HandleScanStateChanged();
          results.OnScanOver();  // an empty deleted-file scan goes on into the complete scan
          ASSERT_TRUE(WaitForWorker(graph, std::chrono::seconds(120))) << "the complete scan ran past its limit";
          strip.HandleScanStateChanged();
          results.OnScanOver();
          EXPECT_TRUE(results.HomeEnabled());
        }
        results.Shutdown();
        graph.SelectPartition(nullptr, 0);
        graph.ReleaseController(1);
      }
    }
    // Each image takes 32 MiB, so it is removed before the next case is written.
    std::remove(path.c_str());
  }
  // The scan options outlive the graphs made here, so the flag is put back to 0 for whatever runs
  // next in this process.
  GetScanOptions()->bStopCarving.store(0);
  // Without these two checks the test would pass even if each image gave no tiles or each tile
  // answered -2.
  EXPECT_GT(tilesSeen, 0u);
  EXPECT_GT(scans, 0u);
}

}  // namespace scan_road_fuzz_test
