// The preview dialog: the recovered copy of one file on two tab pages, image and hex for a
// picture, text and hex for anything else, in a skinned window of the program (own caption band
// and frame, maximise and restore). The text and hex pages are read-only views fed one page at a
// time from the paging models, with one visible vertical scroll bar in a scroll window of their
// own; "Recovery" ends the dialog and asks the host to recover the file, "Close" ends it.
#pragma once

#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "file_browser/preview/ImageView.h"
#include "file_browser/preview/PreviewWarning.h"
#include "file_browser/preview/PreviewWidgets.h"
#include "file_browser/readers/PreviewPaging.h"
#include "ui_toolkit/qt/HomeBaseDialog.h"

class CFileNode;

namespace FileSelCtrl {
class CButtonEx;
}

namespace nvk::file_browser {

// The dialog's texts (the layout file's PreviewWnd texts; English by default).
struct PreviewDialogTexts {
  std::string image = "Image";
  std::string text = "Text";
  std::string hex = "Hex";
  std::string filePreview = "- File Preview";
  std::string recovery = "Recovery";
  std::string close = "Close";
  std::string notSupport = "Warning! Not support the image format!";
  std::string bestFit = "Best Fit";
  std::string actualSize = "Actual Size";
};

enum class PreviewPage { Image, Text, Hex };

// Control ids of the dialog's windows.
inline constexpr int kPreviewTemplate = 330;
inline constexpr int kPreviewBestFit = 336;
inline constexpr int kPreviewActualSize = 337;

class PreviewDialog : public HomeBaseDialog {
 public:
  static constexpr int kRefreshMs = 100;
  static constexpr int kRestoredWidth = 670;
  static constexpr int kRestoredHeight = 470;
  static constexpr int kScrollColumn = 17;

  PreviewDialog(CFileNode* node, const PreviewDialogTexts& texts, HWND owner = nullptr);
  ~PreviewDialog() override;

  // Called with the node when "Recovery" ends the dialog.
  void SetRecoverHandler(std::function<void(CFileNode*)> handler) { m_recover = std::move(handler); }
  void SetFile(const std::string& path, const std::string& displayName);
  // 0 graphics, 1 anything else; the content is loaded when the dialog opens.
  void SetKind(int kind) { m_kind = kind; }
  // Whether the scan stands paused while the dialog opens: the warning strip shows then (for a
  // picture; a text page shows the bytes there are).
  void SetScanPaused(bool paused) { m_scanPaused = paused; }
  // The clock of the refresh throttle, in milliseconds (tests put a fake one here).
  void SetClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }
  // The browser's language folder the zoom buttons' pictures come from (with a trailing '/');
  // empty: the configured one.
  void SetLanguageFolder(std::string folder) { m_languageFolder = std::move(folder); }

  // What the open dialog shows.
  std::string Title() const;
  std::vector<std::string> TabTexts() const;
  PreviewPage CurrentPage() const { return m_page; }
  // Selects a tab as the user does (the dialog hears of it as of a click).
  void SelectTab(int index);
  CXPTabCtrl* Tabs() const { return m_tabs; }
  QScrollBar* PageBar() const;
  QPlainTextEdit* PageText() const { return m_view; }
  ImageView* Images() const { return m_image; }
  FileSelCtrl::CButtonEx* BestFitButton() const { return m_bestFit; }
  FileSelCtrl::CButtonEx* ActualSizeButton() const { return m_actualSize; }
  CButtonPlus* RecoveryButton() const { return m_recoveryButton; }
  CButtonPlus* CloseButton() const { return m_closeButton; }
  QWidget* ZoomStrip() const { return m_strip; }
  // The warning strip while it shows, else null.
  IPreviewWarningStrip* WarningStrip() const { return m_warningShown ? m_warning.get() : nullptr; }
  int RefreshCount() const { return m_refreshes; }
  // How often a tab change reached the dialog.
  int PageShows() const { return m_pageShows; }
  uint32_t LinesPerPage() const;

  void OnRecovery();

  bool OnInitDialog() override;
  bool OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  void OnMaximizeChanged(bool maximized) override;

 private:
  class PageFilter;

  PreviewPageModel& Model();
  void CreateTabs();
  void CreateButtons();
  void CreateViews();
  void ShowWarning();
  void OnWarningClosed();
  // The band the strip's controls are laid out for: its own width, the layout height.
  void LayoutWarning();
  void LoadContent();
  void ShowPage();
  void RefreshPage(bool force);
  void UpdatePage();
  void SyncTo(PreviewPage page);
  void OnScrolled(int value);
  void OnVScroll(int code, int position);
  void OnZoom(bool bestFit);
  void Layout();
  bool PageEvent(QObject* watched, QEvent* event);

  CFileNode* m_node;
  PreviewDialogTexts m_texts;
  std::string m_path;
  std::string m_name;
  std::string m_languageFolder;
  int m_kind = -1;
  int m_mode = 1;  // 0 image and hex, 1 text and hex
  PreviewPage m_page = PreviewPage::Text;
  PreviewPage m_lastPaged = PreviewPage::Text;
  TextPageModel m_textModel;
  HexPageModel m_hexModel;
  // Child widgets of the dialog's window: they go with it.
  CXPTabCtrl* m_tabs = nullptr;
  QPlainTextEdit* m_view = nullptr;
  ImageView* m_image = nullptr;
  QWidget* m_strip = nullptr;
  FileSelCtrl::CButtonEx* m_bestFit = nullptr;
  FileSelCtrl::CButtonEx* m_actualSize = nullptr;
  CButtonPlus* m_recoveryButton = nullptr;
  CButtonPlus* m_closeButton = nullptr;
  std::unique_ptr<CVscrollwnd> m_scroll;
  std::unique_ptr<IPreviewWarningStrip> m_warning;
  bool m_warningShown = false;
  bool m_scanPaused = false;
  PageFilter* m_filter = nullptr;  // a child of the page view
  QPointer<QPlainTextEdit> m_viewAlive;
  QTimer m_pending;
  std::function<int64_t()> m_clock;
  std::function<void(CFileNode*)> m_recover;
  int64_t m_lastRefresh = -1000000;
  int m_refreshes = 0;
  int m_pageShows = 0;
  bool m_loading = false;
};

}  // namespace nvk::file_browser
