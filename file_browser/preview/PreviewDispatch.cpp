/*
 * Takes one row from check to viewer and undoes its own steps afterwards. PreviewNode drives it:
 * FactsOf gathers what the check needs, RecoverForPreview writes the copy, RouteRecovered picks
 * the viewer, and the outcome records how far things got. The guard keeps the main window disabled
 * throughout. The scan is paused before the recovery and resumed after the copy is deleted, so a
 * return added after the pause has to delete and resume itself.
 */
#include "file_browser/preview/PreviewDispatch.h"

#include <atomic>
#include <new>
#include <thread>

#include "file_browser/BrowserNodes.h"
#include "file_browser/FileListData.h"
#include "file_browser/FileListLoaders.h"
#include "file_browser/GraphicsFiles.h"
#include "file_browser/readers/CompoundFile.h"
#include "file_browser/readers/RtfReader.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "platform/Log.h"
#include "platform/MessageQueue.h"
#include "platform/TempNames.h"
#include "platform/ThreadStart.h"

namespace nvk::file_browser {

namespace {

// Only Encrypted and TooLarge have a text of their own; other refusals, and check values added
// later, get the general one.
const char* MessageKey(PreviewCheck check) {
  switch (check) {
    case PreviewCheck::Encrypted:
      return "PreviewEncrypt";
    case PreviewCheck::TooLarge:
      return "FileTooLarge";
    default:
      return "CanNotPreview";
  }
}

// Holds the main window disabled, and raises and enables it at the end unless told to skip the
// raise (no device: the dispatch ends at once).
class MainWindowGuard {
 public:
  explicit MainWindowGuard(IPreviewHost& host) : m_host(host) { m_host.EnableMainWindow(false); }
  // Runs on every return of PreviewNode. SkipRaise drops only the raise; the window is enabled
  // again either way.
  ~MainWindowGuard() {
    if (m_raise) m_host.RaiseMainWindow();
    m_host.EnableMainWindow(true);
  }
  void SkipRaise() { m_raise = false; }

 private:
  IPreviewHost& m_host;
  bool m_raise = true;
};

// Recovers the node into path on a thread of its own while this thread serves window events.
bool RecoverForPreview(IPreviewHost& host, IStorageDevice* device, CFileNode* node, const std::string& path) {
  CRecoverJob job(host.GetDriver());
  job.createMode = 0600;
  job.syncTarget = false;  // a private copy in memory, read back at once
  FileSelCtrl::CFileSelDefRecoveryCB callback(false, nullptr);
  // Tells the waiting thread that the worker has finished. The result itself is read only after
  // the join, so it needs no atomic.
  std::atomic<bool> done{false};
  int32_t ok = 0;
  std::thread worker;
  try {
    // The lambda holds references to this function's locals, so the function must not return
    // before the worker is joined.
    worker = platform::StartThread([&] {
      try {
        ok = job.RecoverFile(&callback, device, node, path.c_str(), 0, false);
      } catch (const std::bad_alloc&) {
        // Running out of memory counts as a failed recovery; an exception leaving the thread's
        // function would end the program.
        ok = 0;
      }
      done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // No thread was started, so there is nothing to wait for or join.
    return false;
  }
  nvk::msg::WaitPumping([&] { return done.load(std::memory_order_acquire); });
  worker.join();
  return ok == 1;
}

}  // namespace

// Size and attributes are filled in only when the file has properties; hasProperties tells a real
// zero size from a missing one.
PreviewItemFacts FactsOf(FileSelCtrl::CBindingNode* folder, CFileNode* file, bool hasDevice) {
  PreviewItemFacts facts;
  facts.isFolder = folder != nullptr;
  facts.hasFileNode = file != nullptr;
  facts.hasDevice = hasDevice;
  if (file != nullptr) {
    if (IFileProperties* props = file->GetProperties()) {
      facts.hasProperties = true;
      facts.size = props->GetSize();
      facts.attributes = props->GetAttributes();
    }
  }
  return facts;
}

PreviewOutcome PreviewListItem(IPreviewHost& host, FileSelCtrl::FileList_Item* item) {
  if (item == nullptr) return PreviewNode(host, nullptr, nullptr);
  return PreviewNode(host, item->folder, item->file);
}

PreviewOutcome PreviewNode(IPreviewHost& host, FileSelCtrl::CBindingNode* folder, CFileNode* file) {
  PreviewOutcome outcome;
  MainWindowGuard window(host);
  // The host is asked for a device only for a file row, so a folder row reports hasDevice as
  // false.
  IStorageDevice* device = folder == nullptr && file != nullptr ? host.GetCurrentDevice() : nullptr;
  outcome.check = CheckPreviewItem(FactsOf(folder, file, device != nullptr));
  switch (outcome.check) {
    case PreviewCheck::OpenFolder:
      host.OpenFolder(folder);
      return outcome;
    case PreviewCheck::NoDevice:
      host.ShowMessage("CanNotPreview", false);
      window.SkipRaise();
      return outcome;
    case PreviewCheck::Recover:
      break;
    default:
      host.ShowMessage(MessageKey(outcome.check), false);
      return outcome;
  }

  CTempPathNameSignle* names = CTempPathNameSignle::GetInstance();
  const std::string temp = names->MakeTempName();
  // Nothing is held or paused yet, so the guard is the only clean-up needed here.
  if (temp.empty()) {
    host.ShowMessage("CanNotPreview", false);
    return outcome;
  }
  host.HoldThumbnails(true);
  // The result trees are read only while the scan's worker stands still.
  const bool parked = host.PauseScan(true);
  // When the scan could not be parked the recovery is not tried, and the failure branch below
  // still makes the matching PauseScan(false) call.
  outcome.recovered = parked && RecoverForPreview(host, device, file, temp);
  host.HoldThumbnails(false);
  if (!outcome.recovered) {
    // A failed recovery may have left part of a file under the name: it goes too.
    names->DeleteVariants(temp);
    host.ShowMessage("CanNotPreview", false);
    host.PauseScan(false);
    return outcome;
  }
  std::string displayName;
  if (IFileProperties* props = file->GetProperties(); props != nullptr && props->GetName() != nullptr) {
    displayName = props->GetName();
  }
  const bool rtf = IsRtfFile(temp);
  // A copy already known as RTF is not tested as an office document.
  const bool office = !rtf && IsOfficeDocument(temp);
  outcome.decision = RouteRecovered(rtf, office, displayName, FileSelCtrl::IsGraphicsFile(displayName));
  outcome.routed = true;
  switch (outcome.decision.route) {
    case PreviewRoute::RichText:
      host.ShowRichText(temp, displayName);
      break;
    case PreviewRoute::OfficeDocument:
      outcome.viewer = host.OpenDocument(temp, displayName, false);
      break;
    case PreviewRoute::OfficePackage:
      outcome.viewer = host.OpenDocument(temp, displayName, true);
      break;
    case PreviewRoute::NotOfficeWarning:
      // The warning does not end the preview: once it is answered, the dialog opens on the same
      // copy.
      host.ShowMessage("NotSupportOffice", true);
      host.ShowPreviewDialog(file, temp, displayName, outcome.decision.kind);
      break;
    case PreviewRoute::Dialog:
      host.ShowPreviewDialog(file, temp, displayName, outcome.decision.kind);
      break;
  }
  // Routes that open no document leave viewer at NotDocument and so show no message here.
  if (outcome.viewer == ViewerResult::OpenerFailed || outcome.viewer == ViewerResult::CopyFailed) {
    host.ShowMessage("CanNotPreview", false);
  }
  names->DeleteVariants(temp);
  host.PauseScan(false);
  return outcome;
}

}  // namespace nvk::file_browser
