// The browser's tool tip: a pale, slightly transparent window beside the cursor, either once per
// visit for a whole window (mode 1) or per item after a 600 ms hover (mode 0), and the image
// button that carries one.
#pragma once

#include <QFont>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "file_browser/ViewRules.h"

namespace FileSelCtrl {

class CFileSelToolTip : public QWidget {
 public:
  enum Mode { kPerItem = 0, kWholeWindow = 1 };
  CFileSelToolTip();
  ~CFileSelToolTip() override;

  // Watches owner's events (the relay); false without an owner.
  bool Create(QWidget* owner, int mode, const QString& text);
  void SetText(const QString& text) { tipText = text; }
  void SetFont(const QFont& f) { tipFont = f; setFont(f); }
  // Shows text beside the cursor; itemRect (owner coordinates) is where it stays valid.
  void Show(const QString& text, const QRect& itemRect);
  void Hide();
  bool Shown() const { return isVisible(); }
  QString Text() const { return tipText; }

  // Mode 0: the pointer rested 600 ms at pos (owner coordinates); the owner answers with Show.
  std::function<void(const QPoint&)> onHover;
  // Mode 0: the pointer left the item rectangle at pos; true keeps the tip.
  std::function<bool(const QPoint&)> onLeaveItem;

  // The screen the tip keeps within, and the cursor position (tests place them).
  static void SetScreenForTest(const QRect* screen);
  static void SetCursorForTest(const QPoint* cursor);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QPointer<QWidget> owner;  // may go first
  int mode = kPerItem;
  QString tipText;
  QFont tipFont;
  QRect item;
  bool shownOnce = false;
  QTimer hover;
  QPoint lastPos;
};

// An owner-drawn button from a strip of four images (normal, under the mouse, checked or
// pressed, disabled); radio-style buttons stay checked after a click.
class CButtonEx : public QWidget {
 public:
  CButtonEx(int id, bool radio, QWidget* parent = nullptr);
  int Id() const { return buttonId; }
  void SetImageList(const std::vector<QImage>* list) { images = list; update(); }
  // Loads a strip of width-wide images once; a file that cannot be read leaves none.
  void LoadImageList(const QString& path, int width);
  void SetCaption(const QString& text) { caption = text; update(); }
  // The strip's pictures draw a mark in the button's left part, up to this x: the caption keeps
  // clear of it (moved right, and set smaller when it still does not fit).
  void SetCaptionClearOf(int left) { captionClearOf = left; update(); }
  // Where the caption is drawn and the font it is drawn in.
  QRect CaptionRect(QFont* font) const;
  void SetToolTipText(const QString& text) { tip.SetText(text); }
  void SetButtonFont(const QFont& f) { setFont(f); tip.SetFont(f); update(); }
  void SetChecked(bool on) { state.SetChecked(on); update(); }
  bool Checked() const { return state.Checked(); }
  void Enable(bool on) { state.SetEnabled(on); setEnabled(on); update(); }
  bool Enabled() const { return state.Enabled(); }
  int ImageIndex() const { return state.ImageIndex(); }
  CFileSelToolTip& ToolTip() { return tip; }

  // The click, reported to the owner at once (with the control id).
  std::function<void(int)> onCommand;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  int buttonId;
  CImageButtonState state;
  const std::vector<QImage>* images = nullptr;
  std::vector<QImage> own;
  bool ownLoaded = false;
  QString caption;
  int captionClearOf = 0;
  CFileSelToolTip tip;
};

}  // namespace FileSelCtrl
