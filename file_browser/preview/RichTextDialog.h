// The rich-text preview: the text our own reader takes from the recovered copy, in a read-only,
// resizable dialog titled with the file's display name. The text can be scrolled and read, but
// not selected or copied: keys held with Ctrl or Shift, left presses and double-clicks do
// nothing, and there is no context menu.
#pragma once

#include <QDialog>
#include <QPlainTextEdit>

#include <string>

namespace nvk::file_browser {

class RichTextDialog : public QDialog {
 public:
  RichTextDialog(const std::string& path, const std::string& title, QWidget* parent = nullptr);

  QPlainTextEdit* View() const { return m_view; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPlainTextEdit* m_view;
};

// The converted text of a rich-text file (at most the preview's 100 MiB are read).
std::string ReadRichText(const std::string& path);

}  // namespace nvk::file_browser
