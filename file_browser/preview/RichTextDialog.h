// The rich-text preview: the text our own reader takes from the recovered copy, in a read-only,
// resizable skinned dialog titled with the file's display name. The text can be scrolled and
// read, but not selected or copied: keys held with Ctrl or Shift, left presses and double-clicks
// do nothing, and there is no context menu.
#pragma once

#include <QPlainTextEdit>
#include <QPointer>

#include <string>

#include "ui_toolkit/qt/HomeBaseDialog.h"

class QSizeGrip;

namespace nvk::file_browser {

inline constexpr int kRichTextTemplate = 338;

class RichTextDialog : public HomeBaseDialog {
 public:
  // 261 x 248 dialog units of a 9-point font, below the caption band.
  static constexpr int kClientWidth = 392;
  static constexpr int kClientHeight = 403;

  RichTextDialog(const std::string& path, const std::string& title, HWND owner = nullptr);
  ~RichTextDialog() override;

  // The open dialog's view and title.
  QPlainTextEdit* View() const { return m_view; }
  std::string Title() const;
  // The converted text (read when the dialog is made).
  const std::string& Text() const { return m_text; }

  bool OnInitDialog() override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  class KeyFilter;
  bool ViewEvent(QEvent* event);
  void Layout();

  std::string m_title;
  std::string m_text;
  QPlainTextEdit* m_view = nullptr;
  QSizeGrip* m_grip = nullptr;
  KeyFilter* m_filter = nullptr;  // a child of the view
  QPointer<QPlainTextEdit> m_viewAlive;
};

// The converted text of a rich-text file (at most the preview's 100 MiB are read).
std::string ReadRichText(const std::string& path);

}  // namespace nvk::file_browser
