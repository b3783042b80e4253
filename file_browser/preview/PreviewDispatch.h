// Opening a list row for preview: the checks on the row, the recovery of the file into a
// private temporary name (the writer on its own thread while this thread keeps serving window
// events), the choice of the viewer from the copy's content, and the clean-up. What the dispatch
// needs of the browser around it (device, scan, main window, messages, the viewers) comes
// through a small host interface, so that the right pane, the preview pane and the tests share
// one dispatch.
#pragma once

#include <string>

#include "file_browser/preview/ViewerLaunch.h"
#include "file_browser/readers/PreviewRoute.h"

class CFileNode;
class IStorageDevice;
class RecoveryGraph;

namespace FileSelCtrl {
class CBindingNode;
class FileList_Item;
}  // namespace FileSelCtrl

namespace nvk::file_browser {

class IPreviewHost {
 public:
  virtual ~IPreviewHost() = default;
  virtual IStorageDevice* GetCurrentDevice() = 0;
  // The scan driver whose controller the recovery holds; null: none (nodes no driver holds).
  virtual RecoveryGraph* GetDriver() = 0;
  // Pausing returns once the scan's worker is parked (or none runs), true then; false when it
  // could not be parked, and nothing is recovered. Resuming lets it go on. Called in pairs.
  virtual bool PauseScan(bool pause) = 0;
  virtual void HoldThumbnails(bool hold) = 0;
  // The main window is disabled for the whole preview, then raised and enabled again.
  virtual void EnableMainWindow(bool enable) = 0;
  virtual void RaiseMainWindow() = 0;
  // A folder row: its tree item is selected in the active tree.
  virtual void OpenFolder(FileSelCtrl::CBindingNode* folder) = 0;
  // A message of the layout file's texts ("CanNotPreview", ...), with the information icon, or
  // the warning icon when warning is set; returns once answered.
  virtual void ShowMessage(const std::string& key, bool warning) = 0;
  virtual void ShowRichText(const std::string& path, const std::string& title) = 0;
  virtual ViewerResult OpenDocument(const std::string& path, const std::string& name, bool skipCheck) = 0;
  // The preview dialog, modal; kind 0 pictures, 1 anything else.
  virtual void ShowPreviewDialog(CFileNode* node, const std::string& path, const std::string& name, int kind) = 0;
};

struct PreviewOutcome {
  PreviewCheck check = PreviewCheck::CanNotPreview;
  bool recovered = false;
  bool routed = false;
  PreviewDecision decision;
  ViewerResult viewer = ViewerResult::NotDocument;
};

// The whole dispatch for a row (a folder row or a file row; null gives "Cannot preview").
PreviewOutcome PreviewListItem(IPreviewHost& host, FileSelCtrl::FileList_Item* item);
PreviewOutcome PreviewNode(IPreviewHost& host, FileSelCtrl::CBindingNode* folder, CFileNode* file);

// The facts the checks look at.
PreviewItemFacts FactsOf(FileSelCtrl::CBindingNode* folder, CFileNode* file, bool hasDevice);

}  // namespace nvk::file_browser
