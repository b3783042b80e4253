// What the result of a recovery says when the target fails: a final write-out (syncfs) that
// fails leaves no file called recovered, and the checked files a failing job never reached count
// as not done. Run on a real deleted-file scan of a kit FAT volume, through the target's fault
// hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/ExportOutcome.h"
#include "app/core/ExportRun.h"
#include "platform/TargetFiles.h"
#include "storage/SurveyVolumeRecord.h"
#include "tests/app/core/ExportTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanHarness.h"

namespace {

using namespace nvk::test;
using nvk::apptest::ScannedVolume;
namespace fs = std::filesystem;

// Six files are created and then all six deleted, so the scan has six files to find, and the
// counts in the first test add up to that number. Sizes run from 4000 to 11500 bytes. The second
// loop builds the names again, so both loops must keep the same pattern.
KitImage FailingTargetFat() {
  Content c;
  c.Dir("/Pile");
  for (int i = 0; i < 6; ++i) c.File("/Pile/pile item " + std::to_string(i) + ".bin", SeededBytes(900 + i, 4000 + 1500 * i));
  for (int i = 0; i < 6; ++i) c.Delete("/Pile/pile item " + std::to_string(i) + ".bin");
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 16 * kMiB;
  return MakeFat(o, c);
}

// With no node set in the request, the run takes the checked files of the whole graph. The
// progress state is local, since callers judge only the returned result.
nvk::app::ExportRunResult ExportTo(ScannedVolume& volume, const std::string& target) {
  nvk::app::ExportProgressState state;
  nvk::app::ExportRequest request;
  request.graph = &volume.graph;
  request.device = volume.graph.GetFirstSelectedId();
  request.target = target;
  return nvk::app::RunExport(request, state);
}

// The fault hook takes a plain function: what it answers lives here.
std::atomic<int> g_syncError{0};

// Answering 0 lets a call through, so folders and files are still written and only the final sync
// reports the error.
int FailingTarget(nvk::platform::TargetCall call) {
  return call == nvk::platform::TargetCall::kSyncFileSystem ? g_syncError.load() : 0;
}

// The hook is global to the process, so the destructor takes it out again and later cases run
// without it. The error is stored before the hook goes in, so the hook cannot answer with the
// value of an earlier case.
struct FaultHookScope {
  explicit FaultHookScope(int syncError) {
    g_syncError = syncError;
    nvk::platform::SetTargetFaultHookForTest(FailingTarget);
  }
  ~FaultHookScope() { nvk::platform::SetTargetFaultHookForTest(nullptr); }
};

TEST(ExportFailureOutcome, TheJobsOwnFailureAndFilesNeverTriedAreNotDone) {
  const KitImage image = FailingTargetFat();
  ScannedVolume scan(image);
  ASSERT_TRUE(scan.Scan());
  scan.CheckAll();
  TempDir out;
  const std::string notAFolder = out / "a file, not a folder";
  std::ofstream(notAFolder) << "x";
  // Files never tried are also counted as failed: the last row has 6 not attempted and 6 failed,
  // not 12.
  struct Case {
    const char* what;
    int syncError;
    std::string target;
    size_t done, failed, notAttempted;
    const char* title;
    bool anyWritten;
  } cases[] = {
      {"all written out", 0, out / "fine", 6, 0, 0, "RecoveryCompleted", true},
      // The files stay, but the target never confirmed them.
      {"write-out fails: no space", ENOSPC, out / "full", 0, 6, 0, "RecoveryIncomplete", true},
      {"write-out fails: i/o error", EIO, out / "broken", 0, 6, 0, "RecoveryIncomplete", true},
      // The first root's job cannot even make its folder: no row at all.
      {"the first root's folder cannot be made", 0, notAFolder, 0, 6, 6, "RecoveryFailed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nvk::app::ExportRunResult run;
    {
      FaultHookScope hook(c.syncError);
      run = ExportTo(scan, c.target);
    }
    EXPECT_EQ(run.notAttempted, c.notAttempted);
    // Each of the six files is either a row of the report or counted as never tried: 6 + 0 in the
    // first three cases, 0 + 6 in the last.
    EXPECT_EQ(run.report.size() + run.notAttempted, 6u);
    const nvk::app::ExportOutcome outcome = nvk::app::SummarizeExport(run.report, run.notAttempted);
    EXPECT_EQ(outcome.done, c.done);
    EXPECT_EQ(outcome.failed, c.failed);
    EXPECT_EQ(outcome.notAttempted, c.notAttempted);
    EXPECT_STREQ(outcome.titleKey, c.title);
    EXPECT_EQ(outcome.anyWritten, c.anyWritten);
    // Written files alone do not open the folder: both write-out failures have anyWritten true and
    // still expect false here.
    EXPECT_EQ(outcome.openFolder, std::string(c.title) == "RecoveryCompleted");
    if (c.syncError != 0) {
      for (const RecoveredFileReport& row : run.report) {
        EXPECT_EQ(row.state, RecoveredState::kFailed) << row.name;
        // The expected text is built from the same error number, so the check does not depend on
        // the wording of one C library.
        EXPECT_NE(row.reason.find(std::error_code(c.syncError, std::generic_category()).message()), std::string::npos)
            << row.reason;
      }
      ASSERT_EQ(outcome.notDone.size(), 6u);
    }
  }
}

// Two finished rows stay two done files whatever was not reached: with 5 never tried the result is
// 2 done and 5 failed. The same row is used twice, and both count.
TEST(ExportFailureOutcome, FilesNeverTriedKeepARunFromBeingComplete) {
  RecoveredFileReport done;
  done.name = "a";
  done.state = RecoveredState::kDone;
  done.path = "/x/a";
  const std::vector<RecoveredFileReport> report{done, done};
  struct Case {
    size_t notAttempted;
    const char* title;
    size_t failed;
  } cases[] = {{0, "RecoveryCompleted", 0}, {1, "RecoveryIncomplete", 1}, {5, "RecoveryIncomplete", 5}};
  for (const Case& c : cases) {
    const nvk::app::ExportOutcome o = nvk::app::SummarizeExport(report, c.notAttempted);
    EXPECT_STREQ(o.titleKey, c.title);
    EXPECT_EQ(o.failed, c.failed);
    EXPECT_EQ(o.done, 2u);
    EXPECT_EQ(o.openFolder, c.notAttempted == 0);
  }
  // With no row at all, nothing was written, and the title is the failed one, not the incomplete
  // one.
  const nvk::app::ExportOutcome none = nvk::app::SummarizeExport({}, 3);
  EXPECT_STREQ(none.titleKey, "RecoveryFailed");
  EXPECT_EQ(none.failed, 3u);
  EXPECT_FALSE(none.openFolder);
}

}  // namespace
