/*
 * Converts a rich-text file to plain text and shows it in a view that only scrolls. The file is
 * read in the constructor; OnInitDialog later builds the widgets and fills the view from m_text,
 * and Layout fits them again on each WM_SIZE. One event filter, set on both the view and its
 * viewport, hands their events to ViewEvent, which scrolls by keys through the scroll bars and
 * swallows what could select text. The filter points back to the dialog, so it must go before the
 * dialog does.
 */
#include "file_browser/preview/RichTextDialog.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSizeGrip>

#include <fstream>
#include <iterator>

#include "file_browser/readers/PreviewRoute.h"
#include "platform/RichText.h"

namespace nvk::file_browser {

std::string ReadRichText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes;
  // One byte more than the limit, so that a file over it can be told from one exactly at it. A
  // shorter file ends the read early and gcount gives the true length: 5000 bytes leave a string
  // of 5000. A file that cannot be opened gives an empty text.
  bytes.resize(size_t(kPreviewMaxSize) + 1);
  in.read(bytes.data(), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  // A file that grew past the preview's limit after the checks is cut there.
  if (bytes.size() > kPreviewMaxSize) bytes.resize(size_t(kPreviewMaxSize));
  return platform::RtfToText(bytes);
}

class RichTextDialog::KeyFilter : public QObject {
 public:
  KeyFilter(RichTextDialog* dialog, QObject* parent) : QObject(parent), m_dialog(dialog) {}
  bool eventFilter(QObject*, QEvent* event) override { return m_dialog->ViewEvent(event); }

 private:
  RichTextDialog* m_dialog;
};

// The caption band is drawn inside the window's own area, so its height is added to the client
// height here, and Layout starts the view below it.
RichTextDialog::RichTextDialog(const std::string& path, const std::string& title, HWND owner)
    : HomeBaseDialog(kRichTextTemplate, owner,
                     DialogTemplate{kClientWidth, kClientHeight + kCaptionHeight, /*maximizeBox=*/true,
                                    /*thickFrame=*/true}),
      m_title(title),
      m_text(ReadRichText(path)) {}

// The filter is the view's child and dies with it. m_viewAlive is null once the view is gone,
// which keeps the filter from being deleted twice.
RichTextDialog::~RichTextDialog() {
  // The window's widgets are deleted later than the dialog: the view must not reach it.
  if (m_viewAlive) delete m_filter;
  Destroy();
}

std::string RichTextDialog::Title() const {
  QWidget* w = GetWidget();
  return w ? w->windowTitle().toStdString() : std::string();
}

bool RichTextDialog::OnInitDialog() {
  HomeBaseDialog::OnInitDialog();
  QWidget* parent = GetWidget();
  m_view = new QPlainTextEdit(parent);
  m_viewAlive = m_view;
  m_view->setReadOnly(true);
  // Must follow setReadOnly, which sets interaction flags of its own that allow selecting with the
  // mouse.
  m_view->setTextInteractionFlags(Qt::NoTextInteraction);
  m_view->setContextMenuPolicy(Qt::NoContextMenu);
  m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  m_view->setPlainText(QString::fromStdString(m_text));
  m_filter = new KeyFilter(this, m_view);
  m_view->installEventFilter(m_filter);
  // Keys arrive at the view, which has the focus, but mouse events arrive at its viewport, so both
  // need the filter.
  m_view->viewport()->installEventFilter(m_filter);
  m_view->show();
  // The sizing border of a frameless window: a grip in the corner.
  m_grip = new QSizeGrip(parent);
  m_grip->show();
  SetWindowTextA(GetHwnd(), m_title.c_str());
  // Called once the view and the grip exist: an earlier WM_SIZE finds no view and places nothing.
  Layout();
  m_view->setFocus();
  return true;
}

LRESULT RichTextDialog::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  const LRESULT result = HomeBaseDialog::WndProc(message, wParam, lParam);
  if (message == WM_SIZE) Layout();
  return result;
}

void RichTextDialog::Layout() {
  QWidget* w = GetWidget();
  if (!w || !m_view) return;
  // The client area below the caption band, inside the frame.
  m_view->setGeometry(1, kCaptionHeight, std::max(1, w->width() - 2), std::max(1, w->height() - kCaptionHeight - 1));
  if (m_grip) {
    const QSize grip = m_grip->sizeHint();
    m_grip->setGeometry(w->width() - grip.width() - 1, w->height() - grip.height() - 1, grip.width(), grip.height());
    // The grip overlaps the view's corner and would be hidden beneath it.
    m_grip->raise();
  }
}

// Returning true ends the event here; false lets the view handle it, as with the mouse wheel.
bool RichTextDialog::ViewEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* key = static_cast<QKeyEvent*>(event);
      // Tested before the key itself, so Ctrl+Home does not scroll and Shift+Escape does not
      // close.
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
        case Qt::Key_Escape:
          EndDialog(IDCANCEL);
          return true;
        // Other keys are swallowed too; Tab, for one, does not move the focus away.
        default: return true;
      }
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // button() names the button that caused the event and is empty for a move, so a drag with
      // the left button held shows only in buttons().
      if (mouse->button() == Qt::LeftButton || (mouse->buttons() & Qt::LeftButton)) return true;
      break;
    }
    // With Qt::NoContextMenu the request would otherwise be left to the parent widget.
    case QEvent::ContextMenu:
      return true;
    default:
      break;
  }
  return false;
}

}  // namespace nvk::file_browser
