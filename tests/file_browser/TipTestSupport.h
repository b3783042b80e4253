// What a Qt tool tip shows to the user: QToolTip takes any text that looks like markup for rich
// text, so a name read from a disk must reach it escaped to show as it is.
#pragma once

#include <QApplication>
#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

#include <string>

namespace nvk::test::browser {

// Hovers the point of the widget (a tool tip request, as Qt sends it after a rest) and returns
// the text the tip shows, rendered as Qt renders it; empty when no tip shows.
inline QString HoverTipText(QWidget* widget, const QPoint& pos) {
  QToolTip::hideText();
  QHelpEvent help(QEvent::ToolTip, pos, widget->mapToGlobal(pos));
  QApplication::sendEvent(widget, &help);
  if (!QToolTip::isVisible()) return {};
  const QString raw = QToolTip::text();
  QString shown = raw;
  if (Qt::mightBeRichText(raw)) {
    QTextDocument doc;
    doc.setHtml(raw);
    shown = doc.toPlainText();
  }
  QToolTip::hideText();
  return shown;
}

// Names a disk may hold that Qt would read as markup; each must show letter for letter.
// (A name never holds '/': closing tags are written without it.)
inline const char* const kMarkupNames[] = {
    "<img src=\"&#47;dev&#47;null\">.jpg",
    "<b>bold<b> &amp; <i>x.txt",
    "<qt><a href=\"file:&#47;&#47;&#47;etc\">link.doc",
};

}  // namespace nvk::test::browser
