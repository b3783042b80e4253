// The skinned scroll bar and the host that puts a pair of them beside a tree or list in place
// of the native bars (which stay hidden and keep the view's scroll state).
#pragma once

#include <QImage>
#include <QWidget>

#include <functional>

#include "file_browser/ViewRules.h"

class QAbstractScrollArea;
class QScrollBar;

namespace FileSelCtrl {

// The three strips a bar draws from: normal, under the mouse, pressed.
struct ScrollBarImages {
  QImage normal, hover, pressed;
};
// The process-wide strips (loaded with the browser's pictures); empty until then.
ScrollBarImages& GetScrollBarImages();

class CFileSelScrollBar : public QWidget {
 public:
  // request: a line step or a thumb track with the full position (never cut to 16 bits).
  using RequestFn = std::function<void(const CScrollBarState::Request&)>;
  CFileSelScrollBar(Qt::Orientation orientation, int cell, QWidget* parent = nullptr);

  void SetScrollInfo(int minimum, int maximum, int page, int pos);
  void SetRequestHandler(RequestFn fn) { onRequest = std::move(fn); }
  const CScrollBarState& State() const { return state; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  void Send(const CScrollBarState::Request& r);
  CScrollBarState state;
  RequestFn onRequest;
};

// Hosts one view with a vertical and a horizontal skinned bar; the bars follow the view's
// range, page and position after inserts, resizes, the wheel and keys.
class CFileSelScrollWnd : public QWidget {
 public:
  CFileSelScrollWnd(QAbstractScrollArea* view, int cell, QWidget* parent = nullptr);
  CFileSelScrollBar* VerticalBar() { return vbar; }
  QAbstractScrollArea* View() { return view; }
  // Mirrors the view's scroll state into the bars now.
  void Sync();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Handle(QScrollBar* native, const CScrollBarState::Request& r);
  QAbstractScrollArea* view;
  CFileSelScrollBar* vbar;
  CFileSelScrollBar* hbar;
};

}  // namespace FileSelCtrl
