// Golden images of the scan road's screens: the location screen with tiles of every kind, the
// progress strip scanning, paused, finished and loaded, and the whole results screen after a
// scan, in English and Japanese.
#include <cstdlib>
#include <ctime>

#include "app/screens/ScanScreens.h"
#include "file_browser/FileListData.h"
#include "file_browser/FileVirtualNodeManager.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/gui/ShellInfo.h"
#include "storage/DiskDevice.h"
#include "storage/SystemSurvey.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/gui/Golden.h"

namespace scan_goldens_test {

using nvk::apptest::AppFixture;
using nvk::guitest::MatchesGolden;
using nvk::guitest::PumpFor;
using nvk::guitest::PumpUntil;

class ScanGoldens : public AppFixture {
 protected:
  // The list shows local times: the same on every machine. The zone is set before the
  // application's threads start and never put back: they read the environment, and changing it
  // under them is not safe.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(ScanGoldens, LocationScreenWithTilesOfEveryGroup) {
  WithMainDialog([&](CQRMUIDlg& d) {
    SendMessage(d.GetHwnd(), WM_COMMAND, 200, reinterpret_cast<LPARAM>(d.FileTypeScreen().GetHwnd()));
    auto& loc = d.LocationScreen();
    ASSERT_TRUE(PumpUntil([&] { return !loc.SurveyTimerRunning(); }, 60000));
    static SurveyVolumeRecord root, usb, data, lost1, lost2;
    std::snprintf(root.label, sizeof root.label, "%s", "System");
    std::snprintf(usb.label, sizeof usb.label, "%s", "STICK");
    std::snprintf(lost1.label, sizeof lost1.label, "%s", "Unallocated-1");
    std::vector<nvk::app::LocationEntry> volumes(3), lost(2);
    volumes[0] = {&root, "System", "/", "", false, false, "12.0 GB free of 40.0 GB", 70.0f, false};
    volumes[1] = {&usb, "STICK", "/media/ann/STICK", "", true, false, "1.2 GB free of 8.0 GB", 85.0f, false};
    volumes[2] = {&data, "", "", "disk.img", false, false, "60.0 MB free of 64.0 MB", 6.0f, true};
    lost[0] = {&lost1, "Unallocated-1", "", "", false, true, "100.0 MB", 0.0f, false};
    lost[1] = {&lost2, "", "", "", false, false, "16.0 MB free of 16.0 MB", 0.0f, false};
    // The desktop as a fake home on "/": one folder tile, whatever this machine's folders are.
    auto& env = loc.Core().EnvForTest();
    env.desktopFolder = [] { return std::string("/home/ann/Desktop"); };
    env.documentsFolder = [] { return std::string(); };
    env.libraryFolders = [] { return std::map<std::string, int>(); };
    env.mountOfPath = [](const std::string&) { return std::string("/"); };
    env.languageIndex = [] { return 0; };
    loc.Core().Build(volumes, lost, nullptr);
    loc.Core().SetSurveyDone(true);
    loc.Core().Group(nvk::app::kGroupDrives).busy = false;
    loc.Core().LayoutGroups();
    loc.SyncItems();
    PumpFor(30);
    EXPECT_TRUE(MatchesGolden(nvk::gui::RenderWindow(loc.GetHwnd()), "tests/app", "location_tiles"));
    // Collapsing the common folders moves the drives up by 80.
    const int top = loc.Core().Group(nvk::app::kGroupDrives).top;
    SendMessage(loc.GetHwnd(), WM_COMMAND, UiCtrl::kToggleItemBase + nvk::app::kGroupCommon, 0);
    EXPECT_EQ(loc.Core().Group(nvk::app::kGroupDrives).top, top - 80);
    SendMessage(loc.GetHwnd(), WM_COMMAND, UiCtrl::kToggleItemBase + nvk::app::kGroupCommon, 0);
    EXPECT_EQ(loc.Core().Group(nvk::app::kGroupDrives).top, top);
  });
}

TEST_F(ScanGoldens, ProgressStripScanningPausedFinishedAndLoadedInEnglishAndJapanese) {
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  nvk::apptest::BoxRecorder boxes;
  for (auto [index, file, suffix] : {std::tuple{0, "English.dat", "en"}, std::tuple{4, "Japanese.dat", "ja"}}) {
    CUiResManager::Instance().SetLanguage(index, file);
    WithMainDialog([&, suffix = std::string(suffix)](CQRMUIDlg& d) {
      auto& results = d.ResultsScreen();
      auto& progress = results.Progress();
      auto& strip = progress.Strip();
      ShowWindow(results.GetHwnd(), SW_SHOW);
      progress.ReloadText();
      results.ReloadText();
      graph->u64LiveFileCount.store(0);
      strip.PrepareScan(64ull << 20, 1);
      strip.OnScanStarting();
      strip.Model().Update(40, 100);
      progress.Sync();
      EXPECT_TRUE(MatchesGolden(nvk::gui::RenderWindow(progress.GetHwnd()), "tests/app", "strip_scanning_" + suffix));
      strip.UserPause();
      progress.Sync();
      EXPECT_TRUE(MatchesGolden(nvk::gui::RenderWindow(progress.GetHwnd()), "tests/app", "strip_paused_" + suffix));
      strip.UserStop(false);
      strip.OnScanEnded(0, false);
      graph->dwFileCount.store(12);
      graph->u64FoundBytes.store(3670016);
      EXPECT_TRUE(strip.HandleScanStateChanged());
      progress.Sync();
      EXPECT_TRUE(MatchesGolden(nvk::gui::RenderWindow(progress.GetHwnd()), "tests/app", "strip_finished_" + suffix));
      strip.PrepareScan(0, 4);
      EXPECT_TRUE(strip.HandleScanStateChanged());
      progress.Sync();
      EXPECT_TRUE(MatchesGolden(nvk::gui::RenderWindow(progress.GetHwnd()), "tests/app", "strip_loaded_" + suffix));
      EXPECT_FALSE(progress.AnimationRunning());
      PumpFor(30);
      graph->dwFileCount.store(0);
      graph->u64FoundBytes.store(0);
    });
  }
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

// The results screen after a deleted-file scan of a small kit FAT volume: the browser with the
// found files and the finished strip. The files lie in the root with fixed times (FAT folders
// carry the time they were made), and the window has a fixed size.
TEST_F(ScanGoldens, ResultsScreenWithTheFoundFilesInEnglishAndJapanese) {
  nvk::test::Content c;
  c.File("/report.txt", nvk::test::TextBytes(31, 4000), 1500000000)
      .File("/photo.jpg", nvk::test::SeededBytes(32, 30000), 1500003600)
      .File("/notes.txt", nvk::test::TextBytes(33, 900), 1500007200)
      .File("/data.bin", nvk::test::SeededBytes(34, 120000), 1500010800)
      .Delete("/photo.jpg")
      .Delete("/notes.txt")
      .Delete("/data.bin");
  const nvk::test::KitImage fat =
      nvk::test::MakeFat({.fatBits = 16, .sizeBytes = 16 * nvk::test::kMiB, .label = "GOLDFAT"}, c);
  CDiskDevice device(fat.path, 512);
  LocationRecord record;
  record.device = &device;
  nvk::apptest::NameAnsweringDisk(record, device);
  record.fileSystemType = kFsFAT16;
  std::snprintf(record.label, sizeof(record.label), "%s", "GOLDFAT");
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  graph->SetPadForTest(0, 0);
  nvk::gui::SetShellIconsFromStyleOnly(true);
  nvk::apptest::BoxRecorder boxes;
  for (auto [index, file, suffix] : {std::tuple{0, "English.dat", "en"}, std::tuple{4, "Japanese.dat", "ja"}}) {
    CUiResManager::Instance().SetLanguage(index, file);
    WithMainDialog([&, suffix = std::string(suffix)](CQRMUIDlg& d) {
      auto& results = d.ResultsScreen();
      ::MoveWindow(d.GetHwnd(), 0, 0, 1000, 700, true);
      graph->SelectPartition(&record, 0);
      graph->dwLossReason.store(0);
      SendMessage(d.GetHwnd(), WM_COMMAND, 200, reinterpret_cast<LPARAM>(d.FileTypeScreen().GetHwnd()));
      PumpFor(20);
      SendMessage(d.GetHwnd(), WM_COMMAND, 202, reinterpret_cast<LPARAM>(d.LocationScreen().GetHwnd()));
      ASSERT_TRUE(PumpUntil([&] {
        return d.CurrentPage() == results.GetHwnd() && !results.Progress().Strip().Scanning() &&
               results.Core()->HomeEnabled() && !graph->IsWorkerRunning();
      }, 60000));
      ASSERT_EQ(graph->GetScanMode(), 0u);
      ASSERT_EQ(graph->dwFileCount.load(), 3u);
      auto* model = FileSelCtrl::CFileSelCtrl::GetInstance()->GetModel();
      model->DrainEvents();
      // The list shows the volume's files (its folder is the one the tree selected).
      FileSelCtrl::CFileListData* list = FileSelCtrl::CFileListData::GetNormal();
      list->WaitLoadersIdle();
      ASSERT_TRUE(PumpUntil([&] {
        model->DrainEvents();
        return list->GetCount() == 3;
      }, 20000));
      // The browser's delayed repaints (100 ms after the last request) are done.
      PumpFor(300);
      const QImage render = nvk::gui::RenderWindow(results.GetHwnd());
      EXPECT_EQ(render.size(), QSize(1000, 668)) << render.width() << "x" << render.height();
      EXPECT_TRUE(MatchesGolden(render, "tests/app", "results_screen_" + suffix));
      // Home as the user goes: the browser lets the rows go before the results are released.
      SendMessage(results.GetHwnd(), WM_COMMAND, 203, 0);
      ASSERT_TRUE(PumpUntil([&] { return d.CurrentPage() == d.FileTypeScreen().GetHwnd(); }, 20000));
      EXPECT_TRUE(graph->GetRoots().empty());
    });
  }
  CUiResManager::Instance().SetLanguage(0, "English.dat");
  nvk::gui::SetShellIconsFromStyleOnly(false);
}

}  // namespace scan_goldens_test
