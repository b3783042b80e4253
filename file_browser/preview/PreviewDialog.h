// The preview dialog: the recovered copy of one file on two tab pages, image and hex for a
// picture, text and hex for anything else. The text and hex pages are read-only views fed one
// page at a time from the paging models, with one vertical scroll bar of their own; "Recovery"
// ends the dialog and asks the host to recover the file, "Close" ends it.
#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <string>

#include "file_browser/preview/ImageView.h"
#include "file_browser/readers/PreviewPaging.h"

class CFileNode;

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

class PreviewDialog : public QDialog {
 public:
  static constexpr int kRefreshMs = 100;
  static constexpr int kRestoredWidth = 670;
  static constexpr int kRestoredHeight = 470;

  PreviewDialog(CFileNode* node, const PreviewDialogTexts& texts, QWidget* parent = nullptr);

  // Called with the node when "Recovery" ends the dialog.
  void SetRecoverHandler(std::function<void(CFileNode*)> handler) { m_recover = std::move(handler); }
  void SetFile(const std::string& path, const std::string& displayName);
  // 0 graphics, 1 anything else; the content is loaded here.
  void SetKind(int kind);
  // The clock of the refresh throttle, in milliseconds (tests put a fake one here).
  void SetClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }

  // What the dialog shows.
  std::vector<std::string> TabTexts() const;
  PreviewPage CurrentPage() const { return m_page; }
  int TabMode() const { return m_mode; }
  void SelectTab(int index);
  QScrollBar* PageBar() const { return m_bar; }
  QPlainTextEdit* PageText() const { return m_view; }
  ImageView* Images() const { return m_image; }
  QPushButton* BestFitButton() const { return m_bestFit; }
  QPushButton* ActualSizeButton() const { return m_actualSize; }
  QPushButton* RecoveryButton() const { return m_recoveryButton; }
  int RefreshCount() const { return m_refreshes; }
  uint32_t LinesPerPage() const;
  TextPageModel& TextModel() { return m_textModel; }
  HexPageModel& HexModel() { return m_hexModel; }

  void OnRecovery();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PreviewPageModel& Model();
  void ShowPage();
  void RefreshPage(bool force);
  void UpdatePage();
  void SyncTo(PreviewPage page);
  void OnScrolled(int value);
  void Layout();

  CFileNode* m_node;
  PreviewDialogTexts m_texts;
  std::string m_path;
  std::string m_name;
  int m_kind = -1;
  int m_mode = 1;  // 0 image and hex, 1 text and hex
  PreviewPage m_page = PreviewPage::Text;
  PreviewPage m_lastPaged = PreviewPage::Text;
  TextPageModel m_textModel;
  HexPageModel m_hexModel;
  QTabBar* m_tabs;
  QPlainTextEdit* m_view;
  QScrollBar* m_bar;
  ImageView* m_image;
  QWidget* m_strip;
  QPushButton* m_bestFit;
  QPushButton* m_actualSize;
  QPushButton* m_recoveryButton;
  QPushButton* m_closeButton;
  QTimer m_pending;
  std::function<int64_t()> m_clock;
  std::function<void(CFileNode*)> m_recover;
  int64_t m_lastRefresh = -1000000;
  int m_refreshes = 0;
  bool m_loading = false;
};

}  // namespace nvk::file_browser
