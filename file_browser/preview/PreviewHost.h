// The part of the preview host that shows things: the messages through the skinned message box,
// the rich-text dialog, the desktop's document application and the preview dialog, each modal
// over the program. The browser pane that hosts the previews adds the rest (device, scan,
// main window, folders).
#pragma once

#include <QWidget>

#include <QPointer>

#include "file_browser/FileSelCtrlConfig.h"
#include "file_browser/preview/PreviewDialog.h"
#include "file_browser/preview/PreviewDispatch.h"

namespace nvk::file_browser {

// The dialog texts from the layout file's PreviewWnd texts.
PreviewDialogTexts DialogTextsFrom(const FileSelCtrl::PreviewTexts& texts);

class PreviewHostBase : public IPreviewHost {
 public:
  explicit PreviewHostBase(QWidget* owner) : m_owner(owner) {}

  void SetTexts(const FileSelCtrl::PreviewTexts& texts) { m_texts = texts; }
  const FileSelCtrl::PreviewTexts& Texts() const { return m_texts; }

  void ShowMessage(const std::string& key, bool warning) override;
  void ShowRichText(const std::string& path, const std::string& title) override;
  ViewerResult OpenDocument(const std::string& path, const std::string& name, bool skipCheck) override;
  void ShowPreviewDialog(CFileNode* node, const std::string& path, const std::string& name, int kind) override;

  // Whether the scan stands paused while a preview shows (the preview's own pause or the
  // user's): the preview dialog then warns that the file may be incomplete.
  virtual bool IsScanPaused() { return false; }
  // The dialog's "Recovery": the host recovers that file (the results screen's job).
  virtual void RecoverNode(CFileNode* node) { (void)node; }
  // Runs a dialog modally (tests look at it instead).
  virtual void RunDialog(nvk::gui::Dialog* dialog) { dialog->DoModal(); }

 protected:
  QPointer<QWidget> m_owner;
  FileSelCtrl::PreviewTexts m_texts;
};

}  // namespace nvk::file_browser
