/*
 * Runs a disk survey from several threads at once and checks what callers may count on when runs
 * overlap. Each survey is built idle, with a diskList callback that sets what a run finds or how
 * long it lasts, and is then started by hand. One case reads through an old snapshot while twenty
 * new ones are published; the others look at the done and busy flags and the run count when starts
 * queue up, when closing is signalled and when the survey is destroyed mid-run.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/DiskAccess.h"
#include "platform/Log.h"
#include "storage/SystemSurvey.h"
#include "tests/fixtures/Kit.h"

using namespace nvk::test;

namespace system_survey_mt_test {

// The count includes the descriptor opendir itself holds, which cancels out when two counts are
// compared; 0 means the directory could not be opened.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

KitImage RefreshDisk() {
  const KitImage fat = MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "MTFAT"});
  return MakeDisk({.sizeBytes = 64 * kMiB,
                   .sfdiskScript = "label: dos\nstart=2048, size=32768, type=6\n",
                   .volumes = {{2048, fat.path}}});
}

TEST(SurveyRefreshMt, ReadsThroughAHeldSnapshotSurviveTwentyRefreshes) {
  const KitImage disk = RefreshDisk();
  // The log keeps its file open once written: open it before counting.
  LogInfo("%s", "survey refresh test");
  const size_t fdsAtStart = OpenDescriptors();
  std::vector<uint8_t> image(32768 * 512);
  {
    std::ifstream in(disk.path, std::ios::binary);
    in.seekg(2048 * 512);
    in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  {
    SurveyOptions options;
    options.startAtOnce = false;
    options.diskList = [&] { return nvk::platform::ParseDiskImageList(disk.path); };
    CSystemSurvey survey(std::move(options));
    survey.StartDiskSurvey();
    survey.WaitDone();
    // The raw device pointer taken below stays valid through this reference, since later runs
    // publish other snapshots.
    std::shared_ptr<const SurveySnapshot> held = survey.GetSnapshot();
    ASSERT_EQ(held->volumes.size(), 1u);
    IStorageDevice* device = held->volumes.front().device;
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0}, reads{0};
    std::thread reader([&] {
      std::vector<uint8_t> buffer(64 * 512);
      int64_t at = 0;
      // At least 50 reads are made even if the refreshes end first, so zero mismatches means
      // something was compared.
      while (!stop.load() || reads.load() < 50) {
        if (!device->ReadSectors(buffer.data(), at, 64) ||
            std::memcmp(buffer.data(), image.data() + at * 512, buffer.size()) != 0)
          ++mismatches;
        ++reads;
        // The start stays below 32704, so 64 sectors from it end inside the 32768-sector volume.
        at = (at + 64 * 7) % (32768 - 64);
      }
    });
    // Readers of the lists take the current snapshot while the refreshes publish new ones.
    std::thread lister([&] {
      while (!stop.load()) {
        auto snap = survey.GetSnapshot();
        for (const SurveyVolumeRecord& v : snap->volumes) (void)v.device->GetTotalSectors();
      }
    });
    for (int i = 0; i < 20; ++i) survey.StartDiskSurvey();
    survey.WaitDone();
    stop.store(true);
    reader.join();
    lister.join();
    EXPECT_EQ(mismatches.load(), 0);
    // One first run plus twenty refreshes: no start is merged into another.
    EXPECT_EQ(survey.RunCount(), 21u);
    EXPECT_NE(survey.GetSnapshot().get(), held.get());
    held.reset();
  }
  EXPECT_EQ(OpenDescriptors(), fdsAtStart);
}

TEST(SurveyStartMt, SecondRunWaitsAndDoneReadsZeroAfterEachCall) {
  SurveyOptions options;
  options.startAtOnce = false;
  options.diskList = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::vector<nvk::platform::DiskListEntry>{};
  };
  CSystemSurvey survey(std::move(options));
  survey.StartDiskSurvey();
  EXPECT_EQ(g_bSurveyDone.load(), 0u);
  survey.StartDiskSurvey();
  EXPECT_EQ(g_bSurveyDone.load(), 0u);
  survey.WaitDone();
  EXPECT_EQ(g_bSurveyDone.load(), 1u);
  EXPECT_EQ(g_bSurveyBusy.load(), 0u);
  EXPECT_EQ(survey.RunCount(), 2u);
}

TEST(SurveyStartMt, ClosingEndsAWaitingRunAndDestroyingMidRunIsClean) {
  std::atomic<uint32_t> closing{0};
  {
    SurveyOptions options;
    options.startAtOnce = false;
    options.closing = &closing;
    options.diskList = [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return std::vector<nvk::platform::DiskListEntry>{};
    };
    CSystemSurvey survey(std::move(options));
    survey.StartDiskSurvey();
    while (g_bSurveyBusy.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above has seen a run in progress, so this start is the one that waits and that
    // closing drops, leaving a run count of 1.
    survey.StartDiskSurvey();
    closing.store(1);
    survey.NotifyClosing();
    survey.WaitDone();
    EXPECT_EQ(survey.RunCount(), 1u);
    closing.store(0);
    survey.StartDiskSurvey();  // destroyed while this one runs
  }
  EXPECT_EQ(g_bSurveyBusy.load(), 0u);
}

}  // namespace system_survey_mt_test
