#include "app/RecoveryActions.h"

// The browser before any Qt header: Qt's keyword macros clash with its names.
#include "file_browser/FileListData.h"
#include "file_browser/FileSelCtrl.h"

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <set>

#include "app/core/ExportOutcome.h"
#include "app/core/ExportRun.h"
#include "app/core/ExportTargetCheck.h"
#include "app/core/ImportRun.h"
#include "app/core/KnownFolders.h"
#include "app/core/LanguageChoice.h"
#include "app/core/ScanResultExport.h"
#include "app/core/ScanResultSave.h"
#include "app/core/TargetFolderSetting.h"
#include "app/dialogs/Dialogs.h"
#include "app/dialogs/ExportDialogs.h"
#include "app/screens/ScanScreens.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/Ini.h"
#include "platform/Log.h"
#include "platform/MessageQueue.h"
#include "platform/ProgramDir.h"
#include "platform/TargetDevice.h"
#include "platform/TargetFiles.h"
#include "platform/gui/Popups.h"
#include "platform/gui/ShellInfo.h"
#include "storage/DiskDevice.h"
#include "storage/SurveyVolumeRecord.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

#include <QCoreApplication>

std::string DefaultSaveFolder() {
  std::string folder;
  GetSpecialFolderPath(CSIDL_PERSONAL, folder);
  return folder.empty() ? std::string(1, '/') : folder;
}

namespace {

std::string Text(const char* key) { return CUiResManager::Instance().GetString(key); }

void Show(const char* key, uint32_t type) { ShowMessageBox(nullptr, Text(key).c_str(), nullptr, type); }

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

void PumpQueues() {
  QCoreApplication::processEvents();
  nvk::msg::DispatchPending();
}

nvk::app::Fingerprint FingerprintOfDisk(const void* disk) {
  return nvk::app::BuildDiskFingerprint(const_cast<CDiskDevice*>(static_cast<const CDiskDevice*>(disk)));
}

}  // namespace

RecoveryActions::RecoveryActions(RecoveryGraph& graph, FileSelCtrl::CFileSelCtrl* browser, Hooks hooks)
    : m_graph(graph), m_browser(browser), m_hooks(std::move(hooks)) {
  if (!m_hooks.localTime) m_hooks.localTime = LocalNow;
  if (!m_hooks.pump) m_hooks.pump = PumpQueues;
}

void RecoveryActions::CancelOpenDialog() {
  if (m_openDialog != nullptr && IsWindow(m_openDialog)) PostMessage(m_openDialog, kWmCancelWithoutAsking, 0, 0);
}

int RecoveryActions::CheckSaveTarget(CFileNode* node, const std::string& path) {
  if (node == nullptr || path.empty() || node->GetProperties() == nullptr) return 0;
  return nvk::app::CheckSaveTarget(path, node->GetProperties()->GetSize(),
                                   nvk::app::SourceRangesOfRecord(m_graph.GetFirstSelected()), Show);
}

namespace {

// The export dialog's window is known only inside its own initialisation: a small subclass
// records it for the device-lost path.
class RecordedExportProgress : public ExportProgress {
 public:
  RecordedExportProgress(HWND owner, nvk::app::ExportRequest request, HWND* slot)
      : ExportProgress(owner, std::move(request)), m_slot(slot) {}
  bool OnInitDialog() override {
    *m_slot = GetHwnd();
    return ExportProgress::OnInitDialog();
  }

 private:
  HWND* m_slot;
};

class RecordedSaveRestore : public SaveRestoreScanResult {
 public:
  RecordedSaveRestore(HWND owner, bool exportMode, Work work, std::function<void()> onCancel, HWND* slot)
      : SaveRestoreScanResult(owner, exportMode, std::move(work), std::move(onCancel)), m_slot(slot) {}
  bool OnInitDialog() override {
    *m_slot = GetHwnd();
    return SaveRestoreScanResult::OnInitDialog();
  }

 private:
  HWND* m_slot;
};

// The part of a file's own name after its last "." (the whole name when it has none).
std::string ExtensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

int RecoveryActions::Recover(HWND owner, CFileNode* node) {
  // The tip's condition is the pause the browser took for this recovery, read before this
  // recovery takes its own.
  const bool pausedForThis = m_graph.bPaused.load() != 0;
  if (node != nullptr && node->GetProperties() == nullptr) return kRecoverNothing;
  // The scan worker links, relinks and frees result nodes while it runs: it is parked between
  // its chunks for the commit and the whole run, and resumed after.
  nvk::app::ScanPark park(m_graph, m_hooks.pump);
  if (node == nullptr) {
    if (m_browser != nullptr) m_browser->CommitSelection();
    if (m_graph.GetRoots().empty()) return kRecoverNothing;
  }
  if (pausedForThis && m_graph.bPreview.load() == 0 &&
      GetPrivateProfileIntA("register", "ShowTip", 1, GetLanguageConfigPath().c_str()) == 1) {
    RecoveryTipInScanDlg tip(owner);
    if (tip.DoModal() != 1) {
      m_graph.bPreview.store(0);
      return kRecoverDeclined;
    }
  }
  m_graph.bPreview.store(0);

  nvk::app::ExportRequest request;
  request.graph = &m_graph;
  request.device = m_graph.GetFirstSelectedId();
  request.node = node;
  request.localTime = m_hooks.localTime();
  // After a restart the folder accepted last time is offered again.
  if (m_graph.strExportFolder.empty()) m_graph.strExportFolder = nvk::app::StoredTargetFolder();
  if (node == nullptr) {
    SelExportPathDlg target(owner, m_graph);
    if (!m_graph.strExportFolder.empty()) target.SetSelectedPath(m_graph.strExportFolder);
    if (target.DoModal() != 1) return kRecoverDeclined;
    request.target = target.SelectedPath();
  } else {
    const char* own = node->GetProperties()->GetName();
    const std::string name = own != nullptr ? own : "";
    const std::string ext = ExtensionOf(name);
    // In the folder accepted last, else where Save Scan suggests its file: never the program's
    // current folder, which may lie on the scanned volume.
    const std::string folder = m_graph.strExportFolder.empty() ? DefaultSaveFolder() : m_graph.strExportFolder;
    const std::string suggested = (folder == "/" ? std::string() : folder) + "/" + nvk::platform::CleanNamePart(name);
    // The type's own text for the first filter, as the file browser names it.
    const std::string filter = nvk::gui::GetFileTypeText(name) + " (*." + ext + ");;All Files (*)";
    std::optional<std::string> chosen = nvk::gui::FileChooser().ChooseSaveFile(owner, std::string(), suggested, filter);
    if (!chosen || chosen->empty()) return kRecoverDeclined;
    std::string path = *chosen;
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.size() < 2 || base.find('.', 1) == std::string::npos) path += "." + ext;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // Never a folder; anything else only after the user agreed to replace it.
      if (S_ISDIR(st.st_mode)) {
        Show("ExportPathInvalid", 48);
        return kRecoverRefused;
      }
      if (ShowMessageBox(nullptr, Text("FileExists").c_str(), nullptr, MB_YESNO | MB_ICONQUESTION) != 1)
        return kRecoverDeclined;
      request.replaceExisting = true;
    }
    if (CheckSaveTarget(node, path) != 0) return kRecoverRefused;
    // Kept only once the source check accepted it: a refused folder is never offered again.
    m_graph.strExportFolder = nvk::app::FolderOfPath(path);
    nvk::app::StoreTargetFolder(m_graph.strExportFolder);
    request.target = path;
  }

  const bool suspend = node == nullptr && !pausedForThis && m_hooks.suspendLoading;
  if (suspend) m_hooks.suspendLoading(true);
  RecordedExportProgress progress(owner, request, &m_openDialog);
  const INT_PTR ended = progress.DoModal();
  m_openDialog = nullptr;
  if (suspend) m_hooks.suspendLoading(false);
  const nvk::app::ExportRunResult& run = progress.Run();
  if (ended == 2 || progress.State().Cancelled() || run.result < 0) return kRecoverEnded;
  const nvk::app::ExportOutcome outcome = nvk::app::SummarizeExport(run.report, run.notAttempted);
  if (m_hooks.showResult) {
    m_hooks.showResult(owner, run.folder, outcome);
  } else {
    ExportResult result(owner, run.folder, outcome);
    result.DoModal();
  }
  return kRecoverEnded;
}

int RecoveryActions::SaveScanResult(HWND owner) {
  // The save walks the result trees, which the scan worker links, relinks and frees while it
  // runs: the worker is parked for the whole save and resumed after, as for a recovery.
  nvk::app::ScanPark park(m_graph, m_hooks.pump);
  // Before the scan has listed any file there is no tree to write: said at once, with why, rather
  // than as a failed save after the user chose a file.
  if (m_browser != nullptr && !m_browser->HasListedTrees()) {
    LogInfo("Save Scan: no file has been listed yet; there is nothing to save");
    Show("ExportNothingYet", 64);
    return 0;
  }
  // Suggested in the desktop user's documents: nothing is made beside the program, which may lie
  // on the very volume being scanned.
  const std::string suggested =
      nvk::app::DefaultScanResultName(DefaultSaveFolder(), m_graph.strLocationName, m_hooks.localTime());
  std::optional<std::string> chosen =
      nvk::gui::FileChooser().ChooseSaveFile(nullptr, std::string(), suggested, Text("rsfDesc"));
  if (!chosen) return -1;
  // The chosen path is left alone until the new file is complete; only its folder is tried.
  if (chosen->size() < 2 || nvk::platform::TestFolderWritable(nvk::app::FolderOfPath(*chosen)) != 0) {
    Show("ExportPathInvalid", 48);
    return 0;
  }
  const std::string path = nvk::app::WithScanResultEnding(*chosen);
  SurveyVolumeRecord* record = m_graph.GetFirstSelected();
  // A file written onto the scanned medium may overwrite the very files being looked for.
  if (nvk::app::CheckSaveTarget(path, 0, nvk::app::SourceRangesOfRecord(record), Show) != 0) return 0;
  std::set<std::string> keys;
  m_graph.GetDeletedScanSelection(&keys);
  FileSelCtrl::CFileSelCtrl* browser = m_browser;
  auto work = [&, record, browser](nvk::app::TreeProgress& progress, HWND) {
    progress.SetTotal(100);
    nvk::app::ScanResultContent content;
    content.selectionKeys.assign(keys.begin(), keys.end());
    content.partition = record;
    if (record != nullptr && record->reserved != 0) content.imagePath = record->fullDiskText;
    content.fingerprint = FingerprintOfDisk;
    content.writeTrees = [browser, &progress](IRSData& store) {
      return browser != nullptr && browser->SaveScanResult(&store, &progress);
    };
    const bool saved = nvk::app::ExportScanResult(path, content);
    progress.Finish();
    if (progress.Cancelled()) return 2;
    return saved ? 1 : 0;
  };
  m_graph.bAbortWalk.store(0);
  RecordedSaveRestore dialog(owner, true, work, [this] { m_graph.bAbortWalk.store(1); }, &m_openDialog);
  dialog.DoModal();
  m_openDialog = nullptr;
  if (dialog.Cancelled() || dialog.Result() == 2) return -1;
  const bool ok = dialog.Result() == 1;
  if (!ok) LogError("Save Scan: the scan result %s could not be written", path.c_str());
  Show(ok ? "ExportOk" : "ExportFailed", 64);
  return ok ? 1 : 0;
}

int LoadScanResultDialog(HWND owner, const std::string& path) {
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  FileSelCtrl::CFileSelCtrl* browser = FileSelCtrl::CFileSelCtrl::GetInstance();
  auto work = [graph, browser, path](nvk::app::TreeProgress& progress, HWND dialog) {
    nvk::app::ImportRequest request;
    request.path = path;
    request.graph = graph;
    request.browser = browser;
    request.loadTrees = [browser](IRSData& store, IDIRBuildCallback& callback, std::list<CFileNode*>* roots) {
      return browser != nullptr && browser->LoadScanResult(&store, &callback, roots);
    };
    request.confirmImagePath = [dialog](const std::string& image) {
      return SaveRestoreScanResult::AskImagePath(dialog, image);
    };
    request.cancelled = [&progress] { return progress.Cancelled(); };
    return nvk::app::RunImport(request, &progress);
  };
  graph->bAbortWalk.store(0);
  SaveRestoreScanResult dialog(owner, false, work, [graph] { graph->bAbortWalk.store(1); });
  dialog.DoModal();
  if (dialog.Result() == nvk::app::kImportLoaded) {
    // No scan runs after a load, so nothing else tells the browser it may take checks: without
    // this its trees swallow every click and the loaded files can never be recovered.
    if (browser != nullptr) browser->SetScanning(0);
    return 1;
  }
  if (dialog.Cancelled() || dialog.Result() == nvk::app::kImportCancelled) return 2;
  return 0;
}

std::function<void(bool suspend)> BrowserLoaderSuspension() {
  auto took = std::make_shared<bool>(false);
  return [took](bool suspend) {
    FileSelCtrl::CFileListData* list = FileSelCtrl::CFileListData::GetNormal();
    if (suspend) {
      // The model's flag is set exactly while its loaders are suspended.
      *took = !FileSelCtrl::CFileListData::IsScanRunning();
      if (*took) list->SuspendLoading(true);
    } else if (*took) {
      *took = false;
      list->SuspendLoading(false);
    }
  };
}

void InstallResultsScreenRecovery() {
  RecoveryActions::Hooks recoveryHooks;
  recoveryHooks.suspendLoading = BrowserLoaderSuspension();
  static RecoveryActions actions(*RecoveryGraph::GetInstance(), FileSelCtrl::CFileSelCtrl::GetInstance(),
                                 std::move(recoveryHooks));
  UiCtrl::ResultsScreenHooks hooks;
  hooks.recover = [](HWND owner, CFileNode* node) { return actions.Recover(owner, node); };
  hooks.checkSaveTarget = [](HWND, CFileNode* node, const std::string& path) { return actions.CheckSaveTarget(node, path); };
  hooks.saveScanResult = [](HWND owner) { return actions.SaveScanResult(owner); };
  hooks.cancelOpenDialog = [] { actions.CancelOpenDialog(); };
  UiCtrl::SetResultsScreenHooks(hooks);
}
