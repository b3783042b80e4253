#include "file_browser/preview/RichTextDialog.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include <fstream>
#include <iterator>

#include "file_browser/readers/PreviewRoute.h"
#include "file_browser/readers/RtfReader.h"

namespace nvk::file_browser {

std::string ReadRichText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes;
  bytes.resize(size_t(kPreviewMaxSize) + 1);
  in.read(bytes.data(), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  // A file that grew past the preview's limit after the checks is cut there.
  if (bytes.size() > kPreviewMaxSize) bytes.resize(size_t(kPreviewMaxSize));
  return RtfToText(bytes);
}

RichTextDialog::RichTextDialog(const std::string& path, const std::string& title, QWidget* parent)
    : QDialog(parent), m_view(new QPlainTextEdit(this)) {
  setWindowTitle(QString::fromStdString(title));
  setSizeGripEnabled(true);
  setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_view);
  m_view->setReadOnly(true);
  m_view->setTextInteractionFlags(Qt::NoTextInteraction);
  m_view->setContextMenuPolicy(Qt::NoContextMenu);
  m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  m_view->setPlainText(QString::fromStdString(ReadRichText(path)));
  m_view->installEventFilter(this);
  m_view->viewport()->installEventFilter(this);
  // 261 x 248 dialog units of a 9-point font.
  resize(392, 403);
}

bool RichTextDialog::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)) return true;
      if (event->type() == QEvent::KeyRelease) return true;
      QScrollBar* v = m_view->verticalScrollBar();
      QScrollBar* h = m_view->horizontalScrollBar();
      switch (key->key()) {
        case Qt::Key_Up: v->triggerAction(QAbstractSlider::SliderSingleStepSub); return true;
        case Qt::Key_Down: v->triggerAction(QAbstractSlider::SliderSingleStepAdd); return true;
        case Qt::Key_PageUp: v->triggerAction(QAbstractSlider::SliderPageStepSub); return true;
        case Qt::Key_PageDown: v->triggerAction(QAbstractSlider::SliderPageStepAdd); return true;
        case Qt::Key_Left: h->triggerAction(QAbstractSlider::SliderSingleStepSub); return true;
        case Qt::Key_Right: h->triggerAction(QAbstractSlider::SliderSingleStepAdd); return true;
        case Qt::Key_Home: v->triggerAction(QAbstractSlider::SliderToMinimum); return true;
        case Qt::Key_End: v->triggerAction(QAbstractSlider::SliderToMaximum); return true;
        case Qt::Key_Escape: return QDialog::eventFilter(watched, event);
        default: return true;
      }
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton || (mouse->buttons() & Qt::LeftButton)) return true;
      break;
    }
    case QEvent::ContextMenu:
      return true;
    default:
      break;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace nvk::file_browser
