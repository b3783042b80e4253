// Golden images of the recovery and scan-result dialogs, drawn offscreen with the pinned fonts:
// the target-folder choice, the export progress held in the middle of its run, the result of a
// complete and of an incomplete recovery, and the scan-result save and load progress.
// The browser's list model before any Qt header: Qt's keyword macros clash with its names.
#include "file_browser/FileListData.h"

#include <QPainter>
#include <QTimer>

#include <atomic>
#include <filesystem>

#include "app/dialogs/ExportDialogs.h"
#include "platform/Opener.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/ExportTestSupport.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/gui/Golden.h"
#include "ui_toolkit/qt/ShellTreeCtrl.h"

namespace dialog_goldens_test {

using nvk::apptest::AppFixture;
using nvk::apptest::DialogKit;
using nvk::apptest::DialogVolume;
using nvk::apptest::GatedReader;
using nvk::guitest::MatchesGolden;
using nvk::guitest::PumpUntil;

class DialogGoldens : public AppFixture {};

// Runs a dialog modally; body runs inside its loop and returns the render, then the dialog ends
// with end (unless body ended it already by other means, end = 0).
template <class D>
QImage RenderModal(D& dialog, const std::function<QImage(D&)>& body, int end = 2) {
  QImage image;
  QTimer::singleShot(0, [&] {
    image = body(dialog);
    if (end != 0) dialog.EndDialog(end);
  });
  dialog.DoModal();
  return image;
}

TEST_F(DialogGoldens, TargetFolder) {
  RecoveryGraph graph;
  SelExportPathDlg dialog(nullptr, graph);
  const QImage image = RenderModal<SelExportPathDlg>(dialog, [](SelExportPathDlg& d) {
    EXPECT_TRUE(PumpUntil([&] { return d.Tree() != nullptr && d.Tree()->GetChildItem(nvk::gui::TVI_ROOT) != nullptr; }));
    QImage shown = d.Render();
    // The tree lists this machine's folders (its own golden draws it over a fixed namespace):
    // its inside is blanked, its frame and everything around it stay.
    QPainter(&shown).fillRect(QRect(23 + 1, kCaptionHeight + 17 + 1, 540 - 2, 224 - 2), Qt::white);
    return shown;
  });
  EXPECT_TRUE(MatchesGolden(image, "tests/app", "target_folder"));
}

// The progress while the export's first read waits: the first file's name and its bar.
TEST_F(DialogGoldens, ExportProgressInTheMiddleOfItsRun) {
  const nvk::test::KitImage image = DialogKit();
  std::string error;
  std::unique_ptr<nvk::platform::CFileDiskReader> file = nvk::platform::CFileDiskReader::OpenPath(image.path, &error);
  ASSERT_NE(file, nullptr) << error;
  const uint64_t size = file->SizeBytes();
  auto* gate = new GatedReader(std::move(file));
  DialogVolume v(std::unique_ptr<nvk::platform::IDiskReader>(gate), size);
  ASSERT_TRUE(v.Scan());
  v.CheckAll();
  nvk::test::TempDir out;
  nvk::app::ExportRequest request;
  request.graph = &v.graph;
  request.device = v.graph.GetFirstSelectedId();
  request.target = out.path();
  gate->Arm(true);
  ExportProgress progress(nullptr, request);
  const QImage shown = RenderModal<ExportProgress>(progress, [&](ExportProgress& d) {
    EXPECT_TRUE(PumpUntil([&] { return gate->Entered() && !d.PaintedName().empty(); }));
    QImage render = d.Render();
    gate->Open();
    return render;
  }, 0);
  gate->Arm(false);
  EXPECT_EQ(progress.Run().result, kRecoverDone);
  EXPECT_TRUE(MatchesGolden(shown, "tests/app", "export_progress"));
}

RecoveredFileReport ReportEntry(const char* name, RecoveredState state, const char* reason = "") {
  RecoveredFileReport r;
  r.name = name;
  r.state = state;
  r.reason = reason;
  if (state != RecoveredState::kFailed) r.path = std::string("/media/ann/STICK/") + name;
  if (state == RecoveredState::kPartial) r.unreadableBytes = 4096;
  return r;
}

constexpr const char* kResultFolder = "/media/ann/STICK/Recovered data 03-14-2026 at 10_15_00";

TEST_F(DialogGoldens, ExportResultCompleteAndIncomplete) {
  // The completed recovery opens its folder: the opener is a recorder here.
  nvk::platform::SetOpenLauncher([](const std::vector<std::string>&, const std::vector<std::string>&) { return true; });
  const auto entry = [](const char* name, RecoveredState state, const char* reason = "") {
    return ReportEntry(name, state, reason);
  };
  struct Case {
    const char* golden;
    std::vector<RecoveredFileReport> report;
  };
  const Case cases[] = {
      {"export_result_complete", {entry("holiday.jpg", RecoveredState::kDone), entry("notes.txt", RecoveredState::kDone)}},
      {"export_result_incomplete",
       {entry("holiday.jpg", RecoveredState::kDone), entry("letter.doc", RecoveredState::kPartial, "bad sectors"),
        entry("song.mp3", RecoveredState::kFailed, "cannot read")}},
      {"export_result_failed", {entry("holiday.jpg", RecoveredState::kFailed, "no space left on the target")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    ExportResult dialog(nullptr, kResultFolder, nvk::app::SummarizeExport(c.report));
    const QImage shown = RenderModal<ExportResult>(dialog, [](ExportResult& d) { return d.Render(); });
    EXPECT_TRUE(MatchesGolden(shown, "tests/app", c.golden));
  }
  nvk::platform::SetOpenLauncher(nullptr);
}

// The save (exportMode) or the load of a scan result, held at 40 percent by its worker (the
// cancel item still shows); the worker ends once the dialog is drawn.
QImage RenderScanResultProgress(bool exportMode) {
  std::atomic<bool> release{false};
  SaveRestoreScanResult dialog(nullptr, exportMode, [&](nvk::app::TreeProgress& p, HWND) {
    p.SetTotal(100);
    p.SetPos(40);
    while (!release.load() && p.QueryCancel() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 1;
  });
  const QImage shown = RenderModal<SaveRestoreScanResult>(dialog, [&](SaveRestoreScanResult& d) {
    EXPECT_TRUE(PumpUntil([&] { return d.PaintedPercent() == 40; }));
    QImage render = d.Render();
    release.store(true);
    return render;
  }, 0);
  EXPECT_EQ(dialog.Result(), 1);
  return shown;
}

TEST_F(DialogGoldens, SaveAndLoadProgress) {
  EXPECT_TRUE(MatchesGolden(RenderScanResultProgress(true), "tests/app", "save_scan_progress"));
  EXPECT_TRUE(MatchesGolden(RenderScanResultProgress(false), "tests/app", "load_scan_progress"));
}

// The longest texts of these dialogs in Japanese: an incomplete result and the save progress.
TEST_F(DialogGoldens, ResultAndSaveProgressInJapanese) {
  CUiResManager::Instance().SetLanguage(4, "Japanese.dat");
  const std::vector<RecoveredFileReport> report = {ReportEntry("holiday.jpg", RecoveredState::kDone),
                                                   ReportEntry("letter.doc", RecoveredState::kPartial, "bad sectors")};
  ExportResult result(nullptr, kResultFolder, nvk::app::SummarizeExport(report));
  EXPECT_TRUE(MatchesGolden(RenderModal<ExportResult>(result, [](ExportResult& d) { return d.Render(); }), "tests/app",
                            "export_result_incomplete_ja"));
  EXPECT_TRUE(MatchesGolden(RenderScanResultProgress(true), "tests/app", "save_scan_progress_ja"));
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

}  // namespace dialog_goldens_test
