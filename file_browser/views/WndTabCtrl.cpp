/*
 * Draws a row of tabs and passes mouse input on to strip, which holds the tabs, their hover flags
 * and their pixel positions. Its answers decide whether the widget needs repainting. A finished
 * click only goes out through onSelect or onClose; the widget itself neither activates nor removes
 * the tab, so the owner does that through SetActiveTab or RemoveTab.
 */
#include "file_browser/views/WndTabCtrl.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include "file_browser/LayoutValues.h"
#include "file_browser/views/ViewColors.h"

namespace FileSelCtrl {

CWndTabCtrl::CWndTabCtrl(QWidget* parent)
    : QWidget(parent),
      strip([this](const std::string& s) {
        // The font is read on each call, so the strip measures with whatever LoadLayout stored
        // last.
        return QFontMetrics(captionFont).horizontalAdvance(QString::fromStdString(s));
      }) {
  // Without tracking, Qt sends move events only while a button is held, and hover would not work.
  setMouseTracking(true);
  // This holds because paintEvent fills the whole rectangle before drawing anything else.
  setAttribute(Qt::WA_OpaquePaintEvent);
  LoadLayout();
}

void CWndTabCtrl::LoadLayout() {
  const FontGroup& f = GetLayoutValues().tab.font;
  QFont font;  // the layer's default font, so that a missing size keeps its size
  // The length is bounded by the array, so a name that fills it without a terminator is not read
  // past its end.
  font.setFamily(QString::fromUtf8(f.face, static_cast<int>(strnlen(f.face, sizeof f.face))));
  // A size of 0 (no FontNumber in the file) leaves the default size.
  if (f.points > 0 && f.points < 500) font.setPointSize(f.points);
  // Qt accepts weights from 1 to 1000: 0 becomes 1 and 1200 becomes 1000.
  font.setWeight(static_cast<QFont::Weight>(std::clamp(f.weight / 1, 1, 1000)));
  captionFont = font;
}

bool CWndTabCtrl::AddTab(const std::string& caption, int id, bool closable) {
  return strip.AddTab(caption, id, closable);
}

bool CWndTabCtrl::RemoveTab(int id, bool redraw) {
  if (!strip.RemoveTab(id)) return false;
  // repaint() draws before returning; update() queues a paint that Qt may merge with others.
  if (redraw) repaint(); else update();
  return true;
}

bool CWndTabCtrl::SetActiveTab(int id, bool redraw) {
  if (!strip.SetActiveTab(id)) return false;
  if (redraw) repaint(); else update();
  return true;
}

void CWndTabCtrl::SetTabTexts(const std::vector<std::string>& captions) {
  strip.SetTabTexts(captions);
  update();
}

void CWndTabCtrl::paintEvent(QPaintEvent*) {
  const LayoutValues& lv = GetLayoutValues();
  QPainter p(this);
  const int w = width(), h = height();
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, ColorOf(lv.commandColorTop));
  g.setColorAt(1, ColorOf(lv.commandColorBottom));
  p.fillRect(rect(), g);
  const QColor border = ColorOf(lv.tab.itemBorder);
  p.setPen(border);
  const int bottom = h - 1;
  p.drawPolyline(QPolygon({QPoint(6, bottom), QPoint(0, bottom), QPoint(0, 0), QPoint(w - 1, 0)}));
  // Continues the bottom border right of the tabs. Below them, each unselected tab draws its own
  // piece and the selected one leaves a gap.
  p.drawLine(w - 1, bottom, strip.RowEnd(), bottom);
  p.setFont(captionFont);
  for (const CTabStripState::Tab& t : strip.Tabs()) {
    QColor caption;
    if (t.state == CTabStripState::kSelected) {
      // With left 10 and right 90 the shape runs (10,h), (10,13), (12,11), (87,11), (89,13),
      // (89,h). Row h lies just below the widget.
      QPolygon poly({QPoint(t.left, h), QPoint(t.left, 13), QPoint(t.left + 2, 11), QPoint(t.right - 3, 11),
                     QPoint(t.right - 1, 13), QPoint(t.right - 1, h)});
      p.setPen(Qt::NoPen);
      p.setBrush(ColorOf(lv.tab.fillSelected));
      p.drawPolygon(poly);
      p.setBrush(Qt::NoBrush);
      p.setPen(border);
      // A polyline is not closed, so the selected tab gets no bottom edge.
      p.drawPolyline(poly);
      caption = ColorOf(lv.tab.chSelected);
    } else {
      p.setPen(border);
      p.drawLine(t.left - 1, bottom, t.right, bottom);
      caption = ColorOf(t.hover ? lv.tab.chSelected : lv.tab.chNormal);
    }
    p.setPen(caption);
    // One line whatever the caption holds.
    QString text = QString::fromStdString(t.caption);
    text.replace(QChar('\n'), QChar(' '));
    p.drawText(QRect(t.left + 1, 11, t.right - t.left - 2, h - 12), Qt::AlignCenter | Qt::TextSingleLine, text);
    if (t.closable) {
      p.setPen(ColorOf(t.closeHover ? lv.tab.chSelected : lv.tab.chNormal));
      // The cross spans 6 pixels each way: with right 90, x runs from 78 to 84.
      p.drawLine(t.right - 12, 18, t.right - 6, 24);
      p.drawLine(t.right - 6, 18, t.right - 12, 24);
    }
  }
}

void CWndTabCtrl::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pt = e->position().toPoint();
  if (strip.MouseMove(pt.x(), pt.y())) update();
}

void CWndTabCtrl::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPoint pt = e->position().toPoint();
  strip.MouseMove(pt.x(), pt.y());
  if (strip.ButtonDown(pt.x(), pt.y())) update();
}

void CWndTabCtrl::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPoint pt = e->position().toPoint();
  const CTabStripState::Click c = strip.ButtonUp(pt.x(), pt.y());
  // An id of -1 means that the release completed no click, so no tab can usefully carry that id.
  if (c.id != -1) {
    if (c.close) {
      // The callback must not destroy this widget, because update() still runs on it afterwards.
      if (onClose) onClose(c.id);
    } else if (onSelect) {
      onSelect(c.id);
    }
    update();
  }
}

void CWndTabCtrl::leaveEvent(QEvent*) {
  if (strip.MouseLeave()) update();
}

}  // namespace FileSelCtrl
