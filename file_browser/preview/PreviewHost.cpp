/*
 * Shows the dispatch's messages and viewers, building each dialog on the stack and running it
 * through RunDialog, which a subclass can replace. Texts are looked up by key in the set given to
 * SetTexts, so that call comes first.
 */
#include "file_browser/preview/PreviewHost.h"

#include "file_browser/preview/RichTextDialog.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace nvk::file_browser {

// The zoom button texts are not looked up here and keep the defaults of PreviewDialogTexts.
PreviewDialogTexts DialogTextsFrom(const FileSelCtrl::PreviewTexts& texts) {
  PreviewDialogTexts t;
  t.image = texts.Get("ImgPreview");
  t.text = texts.Get("TextPreview");
  t.hex = texts.Get("HexPreview");
  t.filePreview = texts.Get("FilePreview");
  t.recovery = texts.Get("ButRecovery");
  t.close = texts.Get("ButClose");
  t.notSupport = texts.Get("NotSupport");
  return t;
}

void PreviewHostBase::ShowMessage(const std::string& key, bool warning) {
  const std::string text = m_texts.Get(key.c_str());
  ShowMessageBox(nullptr, text.c_str(), "Norvik Data Recovery", MB_OK | (warning ? MB_ICONWARNING : MB_ICONINFORMATION));
}

void PreviewHostBase::ShowRichText(const std::string& path, const std::string& title) {
  RichTextDialog dialog(path, title);
  RunDialog(&dialog);
}

ViewerResult PreviewHostBase::OpenDocument(const std::string& path, const std::string& name, bool skipCheck) {
  return LaunchViewer(path, name, skipCheck);
}

void PreviewHostBase::ShowPreviewDialog(CFileNode* node, const std::string& path, const std::string& name, int kind) {
  PreviewDialog dialog(node, DialogTextsFrom(m_texts));
  dialog.SetFile(path, name);
  dialog.SetKind(kind);
  dialog.SetScanPaused(IsScanPaused());
  CFileNode* recover = nullptr;
  // The handler only notes the node. RecoverNode is called once RunDialog has returned, so
  // recovery never runs inside the dialog's modal loop; closing without "Recovery" leaves the
  // pointer null.
  dialog.SetRecoverHandler([&recover](CFileNode* n) { recover = n; });
  RunDialog(&dialog);
  // The dialog is gone before the recovery starts.
  if (recover != nullptr) RecoverNode(recover);
}

}  // namespace nvk::file_browser
