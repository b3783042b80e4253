// The browser's window: the left pane (trees and tabs) and the right pane (command strip and
// lists) side by side with a draggable splitter bar, and a one-pixel line along the bottom.
#pragma once

#include <QElapsedTimer>
#include <QRubberBand>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

#include "file_browser/FileSelCtrl.h"
#include "file_browser/ViewRules.h"

class TiXmlElement;

namespace FileSelCtrl {

class CWndLeftView;
class CWndRightView;

// Every pane of the browser: splitter dragging with a rubber band in the pane, the mouse leaving
// it, and repaints on request (now, or 100 ms after the last of several requests).
class CWndBaseContainer : public QWidget {
 public:
  enum : unsigned { kHorizontalBar = 1, kVerticalBar = 2, kTrackLeave = 4 };
  CWndBaseContainer(unsigned flags, QWidget* parent = nullptr);

  virtual void MouseLeave() {}
  virtual void LoadLayout(const TiXmlElement*) {}
  virtual int ClampSplitter(int position) { return position; }
  virtual void Layout(bool byUser, int position) { (void)byUser; (void)position; }

  // The repaint of every child and then the pane.
  void RepaintNow();
  // A repaint 100 ms after the last request.
  void RequestRepaint();
  bool Dragging() const { return drag.Dragging(); }
  // The rubber band that shows the bar while it is dragged (inside this pane, never on the screen).
  const QRubberBand* Band() const { return band.get(); }

  // Counts the delayed and the direct repaints (tests).
  std::function<void()> onRepaint;

 protected:
  void mouseMoveEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;
  void resizeEvent(QResizeEvent*) override;

  unsigned styleFlags;
  int splitter = 0;

 private:
  int Coord(const QPoint& p) const { return (styleFlags & kHorizontalBar) ? p.y() : p.x(); }
  void ApplyDrag(const CSplitterDrag::Effects& e);
  CSplitterDrag drag;
  std::unique_ptr<QRubberBand> band;
  QTimer repaintTimer;
  bool cursorSet = false;
};

// What the container asks of its left pane (the tree views' pane brings it).
class ILeftPane {
 public:
  virtual ~ILeftPane() = default;
  virtual QWidget* Widget() = 0;
  virtual void LoadLayout(const TiXmlElement* root) = 0;
  virtual void ReloadText() = 0;
  virtual void SetReady(bool ready) = 0;
  virtual bool OpenSearchTab() = 0;
  virtual bool CloseSearchTab() = 0;
  virtual void SetSearchModeMark(bool on) = 0;
  // Whether the search tab shows (a pane that cannot tell says it may).
  virtual bool SearchTabShown() const { return true; }
};

class CFileSelCtrlContainer : public CWndBaseContainer, public IBrowserContainer, public IViewWake {
 public:
  // Reads the layout file and loads the pictures (once per process).
  explicit CFileSelCtrlContainer(QWidget* parent = nullptr);
  ~CFileSelCtrlContainer() override;

  // The tree pane, while it stands there.
  CWndLeftView* TreePane();
  QWidget* LeftWidget();
  CWndRightView* RightPane() { return right; }
  QWidget* BottomLine() { return bottom; }
  const CContainerLayout& Geometry() const { return geo; }

  void LoadLayoutFile();
  void LoadLayout(const TiXmlElement* root) override;
  // After a language change: the layout again, group names, captions and fonts.
  void ReloadLayout();
  // The layout values as they now stand, applied to the panes: captions, fonts, group names.
  void ApplyLayout();
  // From any thread (the scan driver's included): applied on this window's thread.
  void SetReady(bool ready) override;
  void EnableWindow(bool enable) override;
  void OnRootRemoved() override;
  void ResetPanes() override;
  bool OpenSearchTab();
  bool CloseSearchTab();
  void SetSearchMode(bool on);
  void EnsureRightPaneWidth();
  int ClampSplitter(int position) override;
  void Layout(bool byUser, int position) override;

  // IBrowserContainer (the entry object's window side)
  bool Create() override;
  void MoveWindow(int x, int y, int width, int height) override;
  void Refresh() override;
  bool CloseSearchResults() override;
  void Relayout() override { ReloadLayout(); }
  bool ShowSearchTab(bool show) override { return show ? OpenSearchTab() : CloseSearchTab(); }
  // IViewWake (any thread): the queued model events are applied on this window's thread.
  void Wake() override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void Place(QWidget* w, const ViewRect& r);
  // Runs fn now on this window's thread, or queues it there from any other.
  void OnUiThread(std::function<void()> fn);
  CContainerLayout geo;
  ILeftPane* left = nullptr;
  std::unique_ptr<ILeftPane> ownLeft;
  CWndRightView* right = nullptr;
  QWidget* bottom = nullptr;
  bool created = false;
  std::atomic<bool> wakePending{false};
};

// A guard that shows the wait cursor for its lifetime.
class CSimpleWaitCursor {
 public:
  CSimpleWaitCursor();
  virtual ~CSimpleWaitCursor();
};

// A guard that keeps the main window disabled for its lifetime.
class CUIWaitProc {
 public:
  CUIWaitProc();
  virtual ~CUIWaitProc();

 private:
  QWidget* main = nullptr;
};

}  // namespace FileSelCtrl
