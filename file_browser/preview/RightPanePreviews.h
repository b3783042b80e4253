// The previews inside the browser's right pane: the preview pane beside the lists (placed right
// of the splitter, shown and hidden with the pane's command), its item following the lists'
// selection, and the preview dispatch for the lists' preview commands, with the browser's own
// host: the results screen's device and recovery, the list's thumbnail hold, the main window.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

#include "file_browser/preview/PreviewHost.h"
#include "file_browser/preview/PreviewPane.h"

namespace FileSelCtrl {
class CWndRightView;
class CFileIconCtrl;
class CFileIconCommand;
}

namespace nvk::file_browser {

class RightPanePreviews : public QObject, public PreviewHostBase {
 public:
  // The pane's jobs decode with this decoder; device and driver come from the browser.
  RightPanePreviews(FileSelCtrl::CWndRightView* right, nvk::platform::IImageDecoder* decoder);
  ~RightPanePreviews() override;

  PreviewPane* Pane() const { return m_pane; }
  FileSelCtrl::CFileIconCtrl* Icons() const { return m_icons; }
  FileSelCtrl::CFileIconCommand* SelectAllBar() const { return m_bar; }
  bool IconViewShown() const { return m_iconMode; }
  // Where the pane stands: right of the lists and the splitter bar, under the command strip.
  QRect PaneRect() const;

  // What the screen around the browser may bring instead of the program's scan driver: pausing
  // the scan until its worker is parked; and opening a folder row in the active tree.
  std::function<bool(bool)> pauseScan;
  // With pauseScan: whether the scan stands paused.
  std::function<bool()> scanPaused;
  std::function<void(FileSelCtrl::CBindingNode*)> openFolder;

  IStorageDevice* GetCurrentDevice() override;
  RecoveryGraph* GetDriver() override;
  bool PauseScan(bool pause) override;
  bool IsScanPaused() override;
  void HoldThumbnails(bool hold) override;
  void EnableMainWindow(bool enable) override;
  void RaiseMainWindow() override;
  void OpenFolder(FileSelCtrl::CBindingNode* folder) override;
  void RecoverNode(CFileNode* node) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Place();
  void ApplyLayout();
  // Report true: the details list; false: the icon view with its select-all bar.
  void SetViewMode(bool report);
  QPointer<FileSelCtrl::CWndRightView> m_right;
  PreviewPane* m_pane;
  FileSelCtrl::CFileIconCtrl* m_icons;
  FileSelCtrl::CFileIconCommand* m_bar;
  bool m_iconMode = false;
};

}  // namespace nvk::file_browser
