// The recovery and scan-result dialogs offscreen, with the message-box hook: the target folder's
// checks, the export progress over a real kit scan (its worker, its cancel), the true outcome in
// the result dialog, the save and load dialog's worker, cancel and image question, and the
// results screen's calls (one-file overwrite question, save with its answer box).
// The browser's list model before any Qt header: Qt's keyword macros clash with its names.
#include "file_browser/FileListData.h"
#include "file_browser/FileSelCtrl.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "app/RecoveryActions.h"
#include "app/core/KnownFolders.h"
#include "app/core/TargetFolderSetting.h"
#include "app/dialogs/Dialogs.h"
#include "app/dialogs/ExportDialogs.h"
#include "model/nodes/FileProperties.h"
#include "platform/Opener.h"
#include "platform/gui/Popups.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/ExportTestSupport.h"
#include "ui_toolkit/qt/ShellTreeCtrl.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/Mounts.h"
#include "tests/fixtures/Tool.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanHarness.h"

namespace {

using nvk::apptest::AppFixture;
using nvk::apptest::BoxRecorder;
using nvk::apptest::DialogKit;
using nvk::apptest::DialogVolume;
using nvk::apptest::GatedReader;
using nvk::guitest::PumpFor;
namespace fs = std::filesystem;

std::string Str(const char* key) { return CUiResManager::Instance().GetString(key); }

// Runs a dialog modally; body runs inside its loop (it may end the dialog itself).
template <class D>
INT_PTR RunWith(D& dialog, const std::function<void(D&)>& body) {
  QTimer::singleShot(0, [&] { body(dialog); });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] { dialog.EndDialog(99); });
  guard.start(60000);
  return dialog.DoModal();
}

class ExportDialogsTest : public AppFixture {};

// The newest "shelltree" map of the test output folder, as text (empty when none).
std::string NewestShellTreeMap(const std::string& folder) {
  std::string newest;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 14 && name.compare(name.size() - 14, 14, "-shelltree.txt") == 0 && name > newest) newest = name;
  }
  if (newest.empty()) return std::string();
  std::ifstream in(folder + "/" + newest);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ExportDialogsTest, TargetFolderWritesItsRowsWithPathsForTheTestOutputAndFollowsTheSelection) {
  nvk::test::TempDir out;
  setenv("NVK_TEST_OUTPUT", out.path().c_str(), 1);
  RecoveryGraph graph;
  {
    SelExportPathDlg dialog(nullptr, graph);
    RunWith<SelExportPathDlg>(dialog, [&](SelExportPathDlg& d) {
      const std::string start = d.SelectedPath();
      ASSERT_TRUE(nvk::guitest::PumpUntil([&] {
        return NewestShellTreeMap(out.path()).find("selected " + start + "\n") != std::string::npos;
      }, 10000)) << NewestShellTreeMap(out.path());
      // The root's row shows with its path; "/" is listed under the opened "Computer".
      const std::string first = NewestShellTreeMap(out.path());
      EXPECT_NE(first.find(" visible=1 expanded=1 " + start + "\n"), std::string::npos) << first;
      EXPECT_NE(first.find(" /\n"), std::string::npos) << first;
      // A new selection is written anew.
      nvk::gui::HTREEITEM slash = d.Tree()->FindItemByPath("/");
      ASSERT_NE(slash, nullptr);
      d.Tree()->SelectItem(slash);
      EXPECT_EQ(d.SelectedPath(), "/");
      EXPECT_TRUE(nvk::guitest::PumpUntil([&] {
        return NewestShellTreeMap(out.path()).find("selected /\n") != std::string::npos;
      }, 10000)) << NewestShellTreeMap(out.path());
      // Ends with a rewrite pending: the map's timer goes with the dialog (the tree's widget is
      // deleted later than the dialog), so nothing fires into a freed tree.
      d.Tree()->SelectItem(d.Tree()->GetChildItem(nvk::gui::TVI_ROOT));
      d.EndDialog(1);
    });
  }
  PumpFor(300);
  unsetenv("NVK_TEST_OUTPUT");
}

// Started as root without a desktop user, the dialog opens at the folder chosen before in this
// run (its tree opened down to it), not at root's home; with none chosen, at the tree's root.
TEST_F(ExportDialogsTest, TargetFolderWithoutADesktopUserOpensAtTheLastFolderChosen) {
  if (geteuid() != 0 || std::getenv("SUDO_UID") != nullptr || std::getenv("PKEXEC_UID") != nullptr)
    GTEST_SKIP() << "needs root without a desktop user";
  nvk::test::TempDir base;
  const std::string chosen = fs::canonical(base.path()).string() + "/out/inner";
  fs::create_directories(chosen);
  RecoveryGraph graph;
  for (const std::string& last : {std::string(), chosen}) {
    SCOPED_TRACE(last);
    graph.strExportFolder = last;
    SelExportPathDlg dialog(nullptr, graph);
    RunWith<SelExportPathDlg>(dialog, [&](SelExportPathDlg& d) {
      ASSERT_NE(d.Tree(), nullptr);
      EXPECT_TRUE(d.Tree()->WithoutDesktopUser());
      const nvk::ui::ShellItem* root = d.Tree()->GetShellItem(d.Tree()->GetChildItem(nvk::gui::TVI_ROOT));
      ASSERT_NE(root, nullptr);
      EXPECT_EQ(d.SelectedPath(), last.empty() ? fs::canonical(root->path).string() : chosen);
      d.EndDialog(2);
    });
  }
}

TEST_F(ExportDialogsTest, TargetFolderRefusesBadPathsAndRemembersTheAcceptedOne) {
  RecoveryGraph graph;
  nvk::test::TempDir target;
  BoxRecorder boxes;
  SelExportPathDlg dialog(nullptr, graph);
  const INT_PTR ended = RunWith<SelExportPathDlg>(dialog, [&](SelExportPathDlg& d) {
    EXPECT_NE(d.Tree(), nullptr);
    EXPECT_FALSE(d.SelectedPath().empty()) << "the tree's root is selected at once";
    d.SetSelectedPath("x");
    SendMessage(d.GetHwnd(), WM_COMMAND, 501, 0);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, Str("ExportPathInvalid"));
    EXPECT_EQ(boxes.calls[0].type, 48u);
    EXPECT_TRUE(IsWindowVisible(d.GetHwnd()));
    // No result root: silently refused.
    d.SetSelectedPath(target.path());
    SendMessage(d.GetHwnd(), WM_COMMAND, 501, 0);
    EXPECT_EQ(boxes.calls.size(), 1u);
    EXPECT_TRUE(IsWindowVisible(d.GetHwnd()));
    d.EndDialog(1);
  });
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(dialog.NoteLines(), std::vector<std::string>{Str("DontSaveInSrc")});
  // Spanish: two lines, the first holding seven eighths of the characters (not bytes).
  CUiResManager::Instance().SetLanguage(3, "Spanish.dat");
  const std::string spanish = Str("DontSaveInSrc");
  const std::vector<std::string> lines = dialog.NoteLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0] + lines[1], spanish);
  const QString all = QString::fromStdString(spanish);
  EXPECT_EQ(QString::fromStdString(lines[0]).size(), all.size() * 7 / 8);
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

TEST_F(ExportDialogsTest, ProgressRunsTheWorkerToTheEndAndTheResultTellsTheTruth) {
  const nvk::test::KitImage image = DialogKit();
  DialogVolume v(image);
  ASSERT_TRUE(v.Scan());
  v.CheckAll();
  nvk::test::TempDir out;
  nvk::app::ExportRequest request;
  request.graph = &v.graph;
  request.device = v.graph.GetFirstSelectedId();
  request.target = out.path();
  ExportProgress progress(nullptr, request);
  EXPECT_EQ(progress.DoModal(), 1);
  EXPECT_EQ(progress.Run().result, kRecoverDone);
  EXPECT_EQ(progress.Run().report.size(), 6u);
  EXPECT_EQ(progress.State().FilesDone(), 6u);
  EXPECT_TRUE(fs::is_directory(progress.Run().folder));

  // A lost device cancels without a question.
  {
    BoxRecorder boxes;
    ExportProgress lost(nullptr, request);
    lost.WndProc(kWmCancelWithoutAsking, 0, 0);
    EXPECT_TRUE(lost.State().Cancelled());
    EXPECT_TRUE(boxes.calls.empty());
  }
  // The cancel item asks first; only yes cancels.
  for (int answer : {2, 1}) {
    BoxRecorder boxes([&](const MessageBoxCall&) { return answer; });
    progress.OnCommand(500, 0);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, Str("ConfirmCancel"));
    EXPECT_EQ(boxes.calls[0].type, 36u);
    EXPECT_EQ(progress.State().Cancelled(), answer == 1);
  }
  EXPECT_EQ(ExportProgress::FilledWidth(130), 417);
  EXPECT_EQ(ExportProgress::FilledWidth(50), 208);

  // Cancelled before the first file: result 2, nothing left in the folder.
  nvk::test::TempDir out2;
  request.target = out2.path();
  ExportProgress cancelled(nullptr, request);
  cancelled.State().Cancel();
  EXPECT_EQ(cancelled.DoModal(), 2);
  EXPECT_EQ(cancelled.Run().result, kRecoverCancelled);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(out2.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

TEST_F(ExportDialogsTest, ResultDialogShowsTheOutcomeTheCountsAndOpensOnlyACompleteFolder) {
  std::vector<std::vector<std::string>> opened;
  nvk::platform::SetOpenLauncher([&](const std::vector<std::string>& argv, const std::vector<std::string>&) {
    opened.push_back(argv);
    return true;
  });
  nvk::test::TempDir folder;
  auto entry = [](const char* name, RecoveredState state, const char* reason = "") {
    RecoveredFileReport r;
    r.name = name;
    r.state = state;
    r.reason = reason;
    if (state != RecoveredState::kFailed) r.path = std::string("/x/") + name;
    if (state == RecoveredState::kPartial) r.unreadableBytes = 512;
    return r;
  };
  struct Row {
    std::vector<RecoveredFileReport> report;
    const char* title;
    bool link;
    bool opens;
    size_t rows;
  };
  std::vector<RecoveredFileReport> many;
  for (int i = 0; i < 400; ++i) many.push_back(entry("f", RecoveredState::kFailed, "cannot read"));
  many.push_back(entry("ok", RecoveredState::kDone));
  const Row rows[] = {
      {{entry("a", RecoveredState::kDone), entry("b", RecoveredState::kDone)}, "RecoveryCompleted", true, true, 0},
      {{entry("a", RecoveredState::kDone), entry("b", RecoveredState::kPartial)}, "RecoveryIncomplete", true, false, 1},
      {{entry("a", RecoveredState::kFailed, "no space")}, "RecoveryFailed", false, false, 1},
      {many, "RecoveryIncomplete", true, false, kMaxListedNotDone + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    opened.clear();
    const nvk::app::ExportOutcome outcome = nvk::app::SummarizeExport(row.report);
    ExportResult dialog(nullptr, folder.path(), outcome);
    RunWith<ExportResult>(dialog, [&](ExportResult& d) {
      EXPECT_EQ(d.TitleText(), Str(row.title));
      EXPECT_EQ(d.CountsText(), RecoveryCountsText(outcome));
      EXPECT_EQ(d.LinkShown(), row.link);
      EXPECT_EQ(d.Rows().size(), row.rows);
      SendMessage(d.GetHwnd(), WM_COMMAND, 502, 0);
    });
    EXPECT_EQ(opened.size(), row.opens ? 1u : 0u);
    if (!opened.empty()) {
      EXPECT_EQ(opened[0].back(), folder.path());
    }
  }
  // Every file written, but two checked files never tried: not a success, and the list says so.
  {
    opened.clear();
    const nvk::app::ExportOutcome outcome =
        nvk::app::SummarizeExport({entry("a", RecoveredState::kDone), entry("b", RecoveredState::kDone)}, 2);
    ExportResult dialog(nullptr, folder.path(), outcome);
    RunWith<ExportResult>(dialog, [&](ExportResult& d) {
      EXPECT_EQ(d.TitleText(), Str("RecoveryIncomplete"));
      EXPECT_EQ(d.CountsText(), "Recovered: 2   Partial: 0   Encrypted: 0   Failed: 2");
      ASSERT_EQ(d.Rows().size(), 1u);
      EXPECT_EQ(d.Rows()[0].rfind("2 checked files not attempted", 0), 0u) << d.Rows()[0];
      EXPECT_EQ(d.Rows()[0], NotAttemptedRow(2));
      SendMessage(d.GetHwnd(), WM_COMMAND, 502, 0);
    });
    EXPECT_TRUE(opened.empty());
  }
  const nvk::app::ExportOutcome counted = nvk::app::SummarizeExport(
      {entry("a", RecoveredState::kDone), entry("b", RecoveredState::kPartial), entry("c", RecoveredState::kEncrypted),
       entry("d", RecoveredState::kFailed)});
  EXPECT_EQ(RecoveryCountsText(counted), "Recovered: 1   Partial: 1   Encrypted: 1   Failed: 1");
  EXPECT_NE(NotDoneRow(entry("b", RecoveredState::kPartial)).find("unreadable bytes 512"), std::string::npos);
  nvk::platform::SetOpenLauncher(nullptr);
}

// Every text of the result dialog follows the language: title, counts, the rows of files not
// done (state and byte counts) and the row of the checked files never attempted. Only the file's
// name and the writer's reason are not language texts. The log keeps its English.
TEST_F(ExportDialogsTest, ResultDialogTextsFollowTheLanguage) {
  nvk::platform::SetOpenLauncher(
      [](const std::vector<std::string>&, const std::vector<std::string>&) { return true; });
  nvk::test::TempDir folder;
  RecoveredFileReport partial;
  partial.name = "letter.doc";
  partial.path = "/x/letter.doc";
  partial.state = RecoveredState::kPartial;
  partial.reason = "bad sectors";
  partial.unreadableBytes = 512;
  partial.missingBytes = 1024;
  RecoveredFileReport failed;
  failed.name = "song.mp3";
  failed.state = RecoveredState::kFailed;
  // The outcome points into the report: it lives as long as the test.
  const std::vector<RecoveredFileReport> report = {partial, failed};
  const nvk::app::ExportOutcome outcome = nvk::app::SummarizeExport(report, 3);
  const auto put = [](const char* key, uint64_t n) {
    std::string text = Str(key);
    text.replace(text.find("%1"), 2, std::to_string(n));
    return text;
  };
  struct Language {
    int index;
    const char* file;
  };
  const Language languages[] = {{0, "English.dat"}, {1, "Deutsch.dat"},  {2, "French.dat"},
                                {3, "Spanish.dat"}, {4, "Japanese.dat"}, {5, "Portuguesa(Br).dat"}};
  std::set<std::string> notAttemptedRows;
  for (const Language& language : languages) {
    SCOPED_TRACE(language.file);
    CUiResManager::Instance().SetLanguage(language.index, language.file);
    ExportResult dialog(nullptr, folder.path(), outcome);
    RunWith<ExportResult>(dialog, [&](ExportResult& d) {
      EXPECT_EQ(d.TitleText(), Str("RecoveryIncomplete"));
      EXPECT_EQ(d.CountsText(), RecoveryCountsText(outcome));
      ASSERT_EQ(d.Rows().size(), 3u);
      EXPECT_EQ(d.Rows()[0], "letter.doc - " + Str("RecoveryStatePartial") + ": bad sectors, " +
                                 put("RecoveryUnreadableBytes", 512) + ", " +
                                 put("RecoveryMissingBytes", 1024));
      EXPECT_EQ(d.Rows()[1], "song.mp3 - " + Str("RecoveryStateFailed"));
      EXPECT_EQ(d.Rows()[2], put("RecoveryNotAttempted", 3));
      notAttemptedRows.insert(d.Rows()[2]);
      SendMessage(d.GetHwnd(), WM_COMMAND, 502, 0);
    });
    // The log's words stay English in every language.
    EXPECT_EQ(NotDoneRow(partial, true),
              "letter.doc - partial: bad sectors, unreadable bytes 512, missing bytes 1024");
    EXPECT_EQ(NotAttemptedRow(3, true),
              "3 checked files not attempted: the recovery stopped at a failure of the target");
  }
  // Each language says it in its own words.
  EXPECT_EQ(notAttemptedRows.size(), std::size(languages));
  CUiResManager::Instance().SetLanguage(0, "English.dat");
  nvk::platform::SetOpenLauncher(nullptr);
}

TEST_F(ExportDialogsTest, SaveAndLoadDialogEndsWithItsWorkerCancelsAndAsksAboutImages) {
  {
    SaveRestoreScanResult done(nullptr, true, [](nvk::app::TreeProgress& p, HWND) {
      p.SetPos(60);
      return 1;
    });
    EXPECT_EQ(done.DoModal(), 1);
    EXPECT_EQ(done.Result(), 1);
    EXPECT_EQ(done.Title(), Str("Export"));
    EXPECT_FALSE(done.Cancelled());
  }
  {
    // A worker that runs until cancelled: the cancel item ends it.
    bool hookRan = false;
    SaveRestoreScanResult waiting(
        nullptr, false,
        [](nvk::app::TreeProgress& p, HWND) {
          while (p.QueryCancel() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return 2;
        },
        [&] { hookRan = true; });
    const INT_PTR ended = RunWith<SaveRestoreScanResult>(waiting, [](SaveRestoreScanResult& d) {
      PostMessage(d.GetHwnd(), WM_COMMAND, 500, 0);
    });
    EXPECT_EQ(ended, 2);
    EXPECT_TRUE(waiting.Cancelled());
    EXPECT_TRUE(hookRan);
    EXPECT_EQ(waiting.Title(), Str("Import"));
  }
  {
    // A lost device cancels at once, without a question.
    BoxRecorder boxes;
    SaveRestoreScanResult lost(nullptr, false, [](nvk::app::TreeProgress& p, HWND) {
      while (p.QueryCancel() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return 2;
    });
    RunWith<SaveRestoreScanResult>(lost, [](SaveRestoreScanResult& d) {
      PostMessage(d.GetHwnd(), kWmCancelWithoutAsking, 0, 0);
    });
    EXPECT_TRUE(lost.Cancelled());
    EXPECT_TRUE(boxes.calls.empty());
  }
  for (int answer : {2, 1}) {
    BoxRecorder boxes([&](const MessageBoxCall&) { return answer; });
    bool asked = false;
    SaveRestoreScanResult image(nullptr, false, [&](nvk::app::TreeProgress&, HWND dialog) {
      asked = SaveRestoreScanResult::AskImagePath(dialog, "/images/stick.kvf");
      return 0;
    });
    image.DoModal();
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_NE(boxes.calls[0].text.find("/images/stick.kvf"), std::string::npos);
    EXPECT_EQ(asked, answer == 1);
  }
}

class ScriptedSaveChooser : public nvk::gui::IFileChooser {
 public:
  std::optional<std::string> answer;
  std::string suggested;
  std::optional<std::string> ChooseOpenFile(HWND, const std::string&, const std::string&, const std::string&) override { return answer; }
  std::optional<std::string> ChooseSaveFile(HWND, const std::string&, const std::string& s, const std::string&) override {
    suggested = s;
    return answer;
  }
  std::optional<std::string> ChooseFolder(HWND, const std::string&) override { return std::nullopt; }
};

// The folder accepted last is kept in Config.dat and offered after a restart (a new driver with
// no folder of its own); a folder the check refused is kept nowhere, neither for this run nor
// the next. The target dialog takes Esc as its cancel.
TEST_F(ExportDialogsTest, TargetFolderIsKeptAcrossStartsButNeverARefusedOne) {
  const nvk::test::KitImage image = DialogKit();
  DialogVolume v(image);
  ASSERT_TRUE(v.Scan());
  CFileNode* file = v.FindFile("dialog file 2.bin");
  ASSERT_NE(file, nullptr);
  ScriptedSaveChooser chooser;
  nvk::gui::SetFileChooser(&chooser);
  nvk::test::TempDir out;
  RecoveryActions::Hooks hooks;
  hooks.showResult = [](HWND, const std::string&, const nvk::app::ExportOutcome&) {};
  {
    RecoveryActions actions(v.graph, nullptr, hooks);
    chooser.answer = out / "first.bin";
    BoxRecorder boxes;
    EXPECT_EQ(actions.Recover(nullptr, file), kRecoverEnded);
  }
  EXPECT_EQ(ConfigValue("TargetFolder"), out.path());
  // A folder the check refuses changes nothing.
  {
    RecoveryActions actions(v.graph, nullptr, hooks);
    chooser.answer = "/proc/nope/second.bin";
    BoxRecorder boxes;
    EXPECT_EQ(actions.Recover(nullptr, file), kRecoverRefused);
    EXPECT_EQ(v.graph.strExportFolder, out.path());
  }
  EXPECT_EQ(ConfigValue("TargetFolder"), out.path());
  // The next start: the suggestion lies in the kept folder.
  v.graph.strExportFolder.clear();
  {
    RecoveryActions actions(v.graph, nullptr, hooks);
    chooser.answer.reset();
    EXPECT_EQ(actions.Recover(nullptr, file), kRecoverDeclined);
    EXPECT_EQ(chooser.suggested, out.path() + "/dialog file 2.bin");
  }
  nvk::gui::SetFileChooser(nullptr);

  // The target dialog: Esc cancels it; an accepted folder is kept, as the start's folder.
  RecoveryGraph fresh;
  SelExportPathDlg dialog(nullptr, fresh);
  const INT_PTR ended = RunWith<SelExportPathDlg>(dialog, [&](SelExportPathDlg& d) {
    QWidget* widget = d.GetWidget();
    ASSERT_NE(widget, nullptr);
    widget->activateWindow();
    QTest::keyClick(widget, Qt::Key_Escape);
  });
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(nvk::app::StoredTargetFolder(), out.path());
  nvk::test::TempDir other;
  const std::string otherPath = fs::canonical(other.path()).string();
  SelExportPathDlg accepting(nullptr, v.graph);
  EXPECT_EQ(RunWith<SelExportPathDlg>(accepting, [&](SelExportPathDlg& d) {
              d.SetSelectedPath(otherPath);
              SendMessage(d.GetHwnd(), WM_COMMAND, 501, 0);
            }),
            1);
  EXPECT_EQ(ConfigValue("TargetFolder"), otherPath);
}

TEST_F(ExportDialogsTest, OneFileAsksBeforeReplacingAndSavingAnswersWithItsBox) {
  const nvk::test::KitImage image = DialogKit();
  DialogVolume v(image);
  ASSERT_TRUE(v.Scan());
  CFileNode* file = v.FindFile("dialog file 2.bin");
  ASSERT_NE(file, nullptr);
  ScriptedSaveChooser chooser;
  nvk::gui::SetFileChooser(&chooser);
  nvk::test::TempDir out;
  RecoveryActions actions(v.graph, nullptr);

  // An existing file: the user says no, it stays.
  const std::string existing = out / "kept.bin";
  std::ofstream(existing) << "sentinel";
  chooser.answer = existing;
  {
    BoxRecorder boxes([](const MessageBoxCall&) { return 2; });
    EXPECT_EQ(actions.Recover(nullptr, file), kRecoverDeclined);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, Str("FileExists"));
  }
  std::ifstream in(existing);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "sentinel");
  // A name without a dot gets the file's extension; the run ends in the result dialog.
  chooser.answer = out / "typed";
  std::vector<std::string> shown;
  RecoveryActions::Hooks hooks;
  hooks.showResult = [&](HWND, const std::string& folder, const nvk::app::ExportOutcome& outcome) {
    shown.push_back(folder + " " + outcome.titleKey);
  };
  RecoveryActions recorded(v.graph, nullptr, hooks);
  {
    BoxRecorder boxes;
    EXPECT_EQ(recorded.Recover(nullptr, file), kRecoverEnded);
    EXPECT_TRUE(boxes.calls.empty());
  }
  EXPECT_EQ(shown, std::vector<std::string>{out.path() + "/ RecoveryCompleted"});
  EXPECT_EQ(nvk::test::Sha256File(out / "typed.bin"), image.manifest.Get("/dialog file 2.bin").sha256);
  EXPECT_TRUE(fs::exists(out / "typed.bin"));
  EXPECT_EQ(v.graph.strExportFolder, out.path());

  // Under the browser's automatic pause the tip is skipped while a preview is open (the flag is
  // cleared) or when the setting says so.
  chooser.answer.reset();
  v.graph.bPaused.store(1);
  v.graph.bPreview.store(1);
  EXPECT_EQ(actions.Recover(nullptr, file), kRecoverDeclined);
  EXPECT_EQ(v.graph.bPreview.load(), 0u);
  WriteConfig("[register]\nShowTip=0\n");
  EXPECT_EQ(actions.Recover(nullptr, file), kRecoverDeclined);
  v.graph.bPaused.store(0);

  // Saving: cancel asks nothing; a folder that cannot be written is refused; no partition fails.
  chooser.answer.reset();
  {
    BoxRecorder boxes;
    EXPECT_EQ(actions.SaveScanResult(nullptr), -1);
    EXPECT_TRUE(boxes.calls.empty());
  }
  chooser.answer = "/proc/nope/scan";
  {
    BoxRecorder boxes;
    EXPECT_EQ(actions.SaveScanResult(nullptr), 0);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, Str("ExportPathInvalid"));
  }
  RecoveryGraph empty;
  RecoveryActions noPartition(empty, nullptr);
  chooser.answer = out / "report";
  {
    BoxRecorder boxes;
    EXPECT_EQ(noPartition.SaveScanResult(nullptr), 0);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, Str("ExportFailed"));
    EXPECT_EQ(boxes.calls[0].type, 64u);
  }
  // Before the browser lists any file there is nothing to save: said at once, with why, and no
  // chooser is shown.
  FileSelCtrl::CFileSelCtrl::GetInstance()->Reset();
  RecoveryActions nothingListed(empty, FileSelCtrl::CFileSelCtrl::GetInstance());
  chooser.suggested.clear();
  {
    BoxRecorder boxes;
    EXPECT_EQ(nothingListed.SaveScanResult(nullptr), 0);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, Str("ExportNothingYet"));
    EXPECT_EQ(boxes.calls[0].type, 64u);
    EXPECT_TRUE(chooser.suggested.empty());
  }
  EXPECT_FALSE(fs::exists(out / "report.rsf"));
  // The suggestion lies in the desktop user's documents, never beside the program.
  nvk::test::TempDir home;
  fs::create_directories(home / "Papers");
  const std::string homePath = home.path();
  nvk::app::SetUserDirsSource(
      [homePath] { return nvk::platform::ParseUserDirs("XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", homePath); });
  chooser.answer.reset();
  EXPECT_EQ(actions.SaveScanResult(nullptr), -1);
  nvk::app::SetUserDirsSource(nullptr);
  EXPECT_EQ(chooser.suggested.rfind(home / "Papers/", 0), 0u) << chooser.suggested;
  nvk::gui::SetFileChooser(nullptr);
}

// The dialog of type D while it shows modally, found through the focus its window takes once
// activated; null until then.
template <class D>
D* ShownModal() {
  QWidget* top = QApplication::activeModalWidget();
  if (top == nullptr) return nullptr;
  if (!top->isActiveWindow()) top->activateWindow();
  top->setFocus(Qt::OtherFocusReason);
  for (HWND h = GetFocus(); h != nullptr; h = GetParent(h)) {
    if (auto* dialog = dynamic_cast<D*>(nvk::gui::FromHandle(h))) return dialog;
  }
  return nullptr;
}

// Looks at the program every few milliseconds from inside its modal loops.
class Poll {
 public:
  explicit Poll(std::function<void()> tick) {
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, std::move(tick));
    m_timer.start();
  }

 private:
  QTimer m_timer;
};

TEST_F(ExportDialogsTest, ExportOfTheCheckedFilesSuspendsTheBrowsersLoadersUntilItEnds) {
  const nvk::test::KitImage image = DialogKit();
  std::string error;
  std::unique_ptr<nvk::platform::CFileDiskReader> file = nvk::platform::CFileDiskReader::OpenPath(image.path, &error);
  ASSERT_NE(file, nullptr) << error;
  const uint64_t size = file->SizeBytes();
  auto* gate = new GatedReader(std::move(file));
  DialogVolume v(std::unique_ptr<nvk::platform::IDiskReader>(gate), size);
  ASSERT_TRUE(v.Scan());
  v.CheckAll();
  FileSelCtrl::CFileListData* list = FileSelCtrl::CFileListData::GetNormal();
  ASSERT_FALSE(FileSelCtrl::CFileListData::IsScanRunning());

  enum class Ending { kDone, kCancelled, kTargetGone };
  struct Case {
    const char* name;
    Ending ending;
    bool suspendedBefore;  // a running scan's suspension is in force
  };
  const Case cases[] = {
      {"to the end", Ending::kDone, false},
      {"cancelled", Ending::kCancelled, false},
      {"target gone", Ending::kTargetGone, false},
      {"under a scan's suspension", Ending::kDone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.suspendedBefore) list->SuspendLoading(true);
    nvk::test::TempDir out;
    std::vector<bool> calls;
    std::vector<std::string> shown;
    RecoveryActions::Hooks hooks;
    std::function<void(bool)> suspension = BrowserLoaderSuspension();
    hooks.suspendLoading = [&](bool suspend) {
      calls.push_back(suspend);
      suspension(suspend);
    };
    hooks.showResult = [&](HWND, const std::string&, const nvk::app::ExportOutcome& outcome) {
      shown.push_back(outcome.titleKey);
    };
    RecoveryActions actions(v.graph, nullptr, hooks);
    std::optional<bool> suspendedDuring;
    bool targetChosen = false;
    gate->Arm(true);
    Poll poll([&] {
      if (!targetChosen) {
        if (auto* target = ShownModal<SelExportPathDlg>()) {
          targetChosen = true;
          target->SetSelectedPath(out.path());
          SendMessage(target->GetHwnd(), WM_COMMAND, 501, 0);
        }
        return;
      }
      if (suspendedDuring || !gate->Entered()) return;
      suspendedDuring = FileSelCtrl::CFileListData::IsScanRunning();
      if (c.ending == Ending::kCancelled) actions.CancelOpenDialog();
      if (c.ending == Ending::kTargetGone) {
        for (const auto& e : fs::directory_iterator(out.path())) fs::remove_all(e.path());
      }
      gate->Open();
    });
    BoxRecorder boxes;
    EXPECT_EQ(actions.Recover(nullptr, nullptr), kRecoverEnded);
    gate->Arm(false);
    EXPECT_TRUE(boxes.calls.empty());
    EXPECT_TRUE(targetChosen);
    ASSERT_TRUE(suspendedDuring.has_value()) << "the export never read the disk";
    EXPECT_TRUE(*suspendedDuring);
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    // Lifted after the run, except a suspension the run did not take.
    EXPECT_EQ(FileSelCtrl::CFileListData::IsScanRunning(), c.suspendedBefore);
    switch (c.ending) {
      case Ending::kDone:
        EXPECT_EQ(shown, std::vector<std::string>{"RecoveryCompleted"});
        break;
      case Ending::kCancelled:
        EXPECT_TRUE(shown.empty());
        break;
      case Ending::kTargetGone:
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0], "RecoveryCompleted");
        break;
    }
    if (c.suspendedBefore) list->SuspendLoading(false);
  }
}

TEST_F(ExportDialogsTest, OneFileUnderTheScansAutomaticPauseShowsTheTipUnlessSwitchedOffOrPreviewing) {
  const nvk::test::KitImage image = DialogKit();
  DialogVolume v(image);
  ASSERT_TRUE(v.Scan());
  CFileNode* file = v.FindFile("dialog file 3.bin");
  ASSERT_NE(file, nullptr);
  ScriptedSaveChooser chooser;
  nvk::gui::SetFileChooser(&chooser);
  nvk::test::TempDir out;
  RecoveryActions::Hooks hooks;
  hooks.showResult = [](HWND, const std::string&, const nvk::app::ExportOutcome&) {};
  RecoveryActions actions(v.graph, nullptr, hooks);
  struct Case {
    const char* name;
    const char* config;
    uint32_t preview;
    WPARAM answer;  // the tip's button, 0: the tip must not show
    int result;
  };
  const Case cases[] = {
      {"yes", "[register]\nShowTip=1\n", 0, 800, kRecoverEnded},
      {"no", "", 0, 801, kRecoverDeclined},
      {"switched off", "[register]\nShowTip=0\n", 0, 0, kRecoverEnded},
      {"preview open", "[register]\nShowTip=1\n", 1, 0, kRecoverEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.config);
    const std::string target = out / (std::string(c.name) + ".bin");
    chooser.answer = target;
    v.graph.bPaused.store(1);
    v.graph.bPreview.store(c.preview);
    int tips = 0;
    Poll poll([&] {
      if (auto* tip = ShownModal<RecoveryTipInScanDlg>()) {
        ++tips;
        SendMessage(tip->GetHwnd(), WM_COMMAND, c.answer != 0 ? c.answer : 801, 0);
      }
    });
    BoxRecorder boxes;
    EXPECT_EQ(actions.Recover(nullptr, file), c.result);
    EXPECT_EQ(tips, c.answer != 0 ? 1 : 0);
    EXPECT_EQ(v.graph.bPreview.load(), 0u);
    if (c.result == kRecoverEnded) {
      EXPECT_EQ(nvk::test::Sha256File(target), image.manifest.Get("/dialog file 3.bin").sha256);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
  v.graph.bPaused.store(0);
  nvk::gui::SetFileChooser(nullptr);
}

// Saving while the scan worker runs: the save parks it first (the worker is held inside its
// first chunk report, then must park before anything is written) and resumes it after, so that
// the scan still runs to its end.
TEST_F(ExportDialogsTest, SavingDuringAScanParksTheWorkerForTheWholeSave) {
  const nvk::test::KitImage image = DialogKit();
  DialogVolume v(image);
  std::mutex lock;
  std::condition_variable changed;
  bool held = false, released = false;
  auto release = [&] {
    {
      std::lock_guard<std::mutex> g(lock);
      released = true;
    }
    changed.notify_all();
  };
  v.strip.SetRecordHook([&](const CHeadlessProgress::Record&) {
    std::unique_lock<std::mutex> g(lock);
    if (released) return;
    held = true;
    changed.notify_all();
    // Bounded: a save that never lets go fails the test instead of hanging it.
    changed.wait_for(g, std::chrono::seconds(60), [&] { return released; });
  });
  ASSERT_EQ(v.graph.DoScan(0), 0);
  {
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(60), [&] { return held; }));
  }
  ASSERT_TRUE(v.graph.IsWorkerRunning());
  ScriptedSaveChooser chooser;
  nvk::gui::SetFileChooser(&chooser);
  nvk::test::TempDir out;
  chooser.answer = out / "during";
  RecoveryActions::Hooks hooks;
  // The park's wait serves the queues through this: the held worker goes on to its park.
  hooks.pump = [&] {
    release();
    QCoreApplication::processEvents();
  };
  RecoveryActions actions(v.graph, nullptr, hooks);
  bool parkedAtAnswer = false;
  {
    BoxRecorder boxes([&](const MessageBoxCall&) {
      parkedAtAnswer = v.graph.IsWorkerRunning() && v.strip.GetParkedThreads() > 0;
      release();
      return 1;
    });
    actions.SaveScanResult(nullptr);
    ASSERT_EQ(boxes.calls.size(), 1u);
  }
  EXPECT_TRUE(parkedAtAnswer) << "the save ran beside a moving scan worker";
  v.strip.SetRecordHook(nullptr);
  release();
  while (v.strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  v.graph.StopWorker();
  EXPECT_FALSE(v.strip.GetEndings().front().cancelled);
  EXPECT_EQ(v.graph.bPaused.load(), 0u);
  nvk::gui::SetFileChooser(nullptr);
}

// The scan result is never written onto the medium being scanned: a folder of a mount of the
// scanned image is refused as a recovery target is.
TEST_F(ExportDialogsTest, SavingOntoTheScannedMediumIsRefused) {
  nvk::test::RequireRoot("loop devices and mounts");
  nvk::test::RequireLoopDevices();
  // A volume the kernel mounts itself (no FUSE between), standing for the scanned partition.
  nvk::test::ExtOptions options;
  options.sizeBytes = 8 * nvk::test::kMiB;
  const nvk::test::KitImage image = nvk::test::MakeExt(options, nvk::test::Content().File("/kept.txt", "kept"));
  nvk::test::TempDir tmp;
  const std::string copy = nvk::test::WritableCopy(image, tmp / "scanned.img");
  DialogVolume v(image);
  CDiskDevice scanned(copy, 512);
  ASSERT_TRUE(scanned.IsOpen());
  v.record.extents[0] = {0, fs::file_size(copy) / 512, &scanned};
  v.record.allExtents.push_back(v.record.extents[0]);
  nvk::test::LoopDevice loop(copy, 512, false);
  const std::string mountPoint = tmp / "mnt";
  fs::create_directories(mountPoint);
  ASSERT_EQ(nvk::test::RunTool({"mount", loop.path(), mountPoint}, {.allowFailure = true}).exitCode, 0);
  struct Unmount {
    std::string dir;
    ~Unmount() { nvk::test::RunTool({"umount", dir}, {.allowFailure = true}); }
  } unmount{mountPoint};
  ScriptedSaveChooser chooser;
  nvk::gui::SetFileChooser(&chooser);
  RecoveryActions actions(v.graph, nullptr);
  chooser.answer = mountPoint + "/result";
  {
    BoxRecorder boxes;
    EXPECT_EQ(actions.SaveScanResult(nullptr), 0);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, Str("DontSaveInSrc"));
    EXPECT_EQ(boxes.calls[0].type, 48u);
  }
  EXPECT_FALSE(fs::exists(mountPoint + "/result.rsf"));
  // Elsewhere the same save goes on to the writer (which has no browser here and fails).
  chooser.answer = tmp / "elsewhere";
  {
    BoxRecorder boxes;
    EXPECT_EQ(actions.SaveScanResult(nullptr), 0);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, Str("ExportFailed"));
  }
  nvk::gui::SetFileChooser(nullptr);
}

}  // namespace
