// The left pane's tab strip: tabs over a gradient, hover feedback and close marks.
#pragma once

#include <QFont>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "file_browser/ViewRules.h"

namespace FileSelCtrl {

class CWndTabCtrl : public QWidget {
 public:
  explicit CWndTabCtrl(QWidget* parent = nullptr);

  // The left pane's answers to a click: select (id) or close (id).
  std::function<void(int)> onSelect;
  std::function<void(int)> onClose;

  bool AddTab(const std::string& caption, int id, bool closable);
  bool RemoveTab(int id, bool redraw);
  bool SetActiveTab(int id, bool redraw);
  void SetTabTexts(const std::vector<std::string>& captions);
  // The caption font from the layout values (a size of 0 takes the default font's size).
  void LoadLayout();
  const CTabStripState& State() const { return strip; }
  const QFont& CaptionFont() const { return captionFont; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QFont captionFont;
  CTabStripState strip;
};

}  // namespace FileSelCtrl
