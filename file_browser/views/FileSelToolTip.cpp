/*
 * Two widgets share the work here: a tip window that follows its owner's events, and an image
 * button that carries such a tip. Create makes the tip an event filter on the owner. Mouse moves
 * then either restart a hover timer, whose end asks the owner through onHover to call Show, or
 * show the stored text once per visit. Leaving the item, a press, the wheel or leaving the owner
 * ends the tip. The button passes its mouse events to a CImageButtonState, paints the image that
 * state selects and reports a click through onCommand.
 */
#include "file_browser/views/FileSelToolTip.h"

#include <QCursor>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>

#include "file_browser/views/BrowserPictures.h"

namespace FileSelCtrl {

namespace {

const QColor kTipBackground(226, 231, 167);
const QRect* g_screenForTest = nullptr;
const QPoint* g_cursorForTest = nullptr;

// Falls back from the screen holding the point to the primary one, then to a fixed rectangle, so
// that placement has bounds even when no screen is known.
QRect ScreenUnder(const QPoint& cursor) {
  if (g_screenForTest != nullptr) return *g_screenForTest;
  QScreen* s = QGuiApplication::screenAt(cursor);
  if (s == nullptr) s = QGuiApplication::primaryScreen();
  return s != nullptr ? s->geometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

// Only the pointer is kept, so the rectangle must stay alive until this is called again with null.
void CFileSelToolTip::SetScreenForTest(const QRect* screen) { g_screenForTest = screen; }
void CFileSelToolTip::SetCursorForTest(const QPoint* cursor) { g_cursorForTest = cursor; }

CFileSelToolTip::CFileSelToolTip() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  // Showing the tip must not take activation, and with it the keyboard, from the owner's window.
  setAttribute(Qt::WA_ShowWithoutActivating);
  // 200 of 255 opaque where the window system can blend.
  setWindowOpacity(200.0 / 255.0);
  hover.setSingleShot(true);
  hover.setInterval(static_cast<int>(CTipHover::kHoverMs));
  // The conditions are tested again when the timer ends, because the owner may be gone or the tip
  // already shown by then.
  QObject::connect(&hover, &QTimer::timeout, this, [this] {
    if (owner != nullptr && mode == kPerItem && !isVisible() && onHover) onHover(lastPos);
  });
}

CFileSelToolTip::~CFileSelToolTip() {
  if (owner != nullptr) owner->removeEventFilter(this);
}

// Binding to a new owner first takes the filter off the old one, or the tip would react to both. A
// null owner is refused and leaves the present binding as it was.
bool CFileSelToolTip::Create(QWidget* ownerWidget, int tipMode, const QString& text) {
  if (ownerWidget == nullptr) return false;
  if (owner != nullptr) owner->removeEventFilter(this);
  owner = ownerWidget;
  mode = tipMode;
  tipText = text;
  tipFont = owner->font();
  setFont(tipFont);
  owner->installEventFilter(this);
  // Without tracking Qt sends moves only while a button is held, and a hover would never begin.
  owner->setMouseTracking(true);
  // Views take their mouse events on their viewport.
  return true;
}

// Returns false on every path: the tip only listens, and the owner still handles its own events.
bool CFileSelToolTip::eventFilter(QObject* watched, QEvent* e) {
  if (owner == nullptr) return false;
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
      // A press or the wheel hides the tip; the item asks again only after a new rest.
      hover.stop();
      if (isVisible()) Hide();
      break;
    case QEvent::MouseMove: {
      const QPoint pos = static_cast<QMouseEvent*>(e)->position().toPoint();
      QPoint inOwner = pos;
      // Positions come relative to the watched widget, while item and lastPos are in owner
      // coordinates. mapTo needs the owner to be an ancestor of that widget.
      if (auto* w = qobject_cast<QWidget*>(watched); w != nullptr && w != owner) inOwner = w->mapTo(owner, pos);
      lastPos = inOwner;
      if (isVisible()) {
        if (mode == kPerItem && !item.contains(inOwner)) {
          const bool keep = onLeaveItem ? onLeaveItem(inOwner) : false;
          if (!keep) Hide();
        }
      } else if (mode == kPerItem) {
        // Starting a running timer restarts it, so each move puts the hover off until the pointer
        // rests.
        hover.start();
      } else if (!shownOnce) {
        // Set before the text is tested, so an empty text uses up the visit too. A press does not
        // clear it; leaving the owner or losing focus does.
        shownOnce = true;
        if (!tipText.isEmpty()) Show(tipText, QRect());
      }
      break;
    }
    case QEvent::Leave:
      hover.stop();
      Hide();
      shownOnce = false;
      break;
    case QEvent::FocusOut:
      hover.stop();
      shownOnce = false;
      break;
    default:
      break;
  }
  return false;
}

void CFileSelToolTip::Show(const QString& text, const QRect& itemRect) {
  tipText = text;
  item = itemRect;
  const QFontMetrics fm(tipFont);
  const QSize ts = fm.size(Qt::TextSingleLine, text);
  const QPoint cursor = g_cursorForTest != nullptr ? *g_cursorForTest : QCursor::pos();
  const QRect screen = ScreenUnder(cursor);
  // QRect's right and bottom are inclusive: a screen 1920 wide at x 0 has right() 1919, and adding
  // 1 gives the exclusive edge 1920.
  const ViewRect r = PlaceToolTip(cursor.x(), cursor.y(), ts.width(), ts.height(),
                                  {screen.left(), screen.top(), screen.right() + 1, screen.bottom() + 1});
  setGeometry(r.left, r.top, r.Width(), r.Height());
  // A new text of the same size leaves the geometry unchanged, so a visible tip is repainted
  // explicitly.
  if (isVisible()) update();
  else show();
}

void CFileSelToolTip::Hide() {
  hover.stop();
  if (isVisible()) hide();
}

void CFileSelToolTip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kTipBackground);
  p.setPen(QColor(118, 118, 118));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.setFont(tipFont);
  p.setPen(Qt::black);
  p.drawText(rect().adjusted(5, 2, -1, -1), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, tipText);
}

// ---------------------------------------------------------------------------------------------

CButtonEx::CButtonEx(int id, bool radio, QWidget* parent) : QWidget(parent), buttonId(id), state(radio) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  tip.Create(this, CFileSelToolTip::kWholeWindow, QString());
}

void CButtonEx::LoadImageList(const QString& path, int width) {
  // Only a successful load sets the flag. After a failure the current images stay in use and a
  // later call tries again.
  if (ownLoaded) return;
  own = LoadPictureStrip(path, width, kNoMask);
  ownLoaded = !own.empty();
  if (ownLoaded) images = &own;
  update();
}

void CButtonEx::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int index = state.ImageIndex();
  // A strip too short for the state falls back to the drawn frame: index 3 needs at least four
  // images.
  if (images != nullptr && static_cast<int>(images->size()) > index) {
    p.drawImage(0, 0, (*images)[static_cast<size_t>(index)]);
  } else {
    // No strip: a push-button frame, sunken when checked.
    QStyleOptionButton opt;
    opt.initFrom(this);
    opt.state |= state.Checked() ? QStyle::State_Sunken : QStyle::State_Raised;
    if (!state.Enabled()) opt.state &= ~QStyle::State_Enabled;
    style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &opt, &p, this);
    if (!state.Checked() && underMouse()) {
      QStyleOptionFocusRect fr;
      fr.initFrom(this);
      fr.rect = rect().adjusted(2, 2, -2, -2);
      style()->drawPrimitive(QStyle::PE_FrameFocusRect, &fr, &p, this);
    }
  }
  if (!caption.isEmpty()) {
    QFont f;
    const QRect area = CaptionRect(&f);
    p.setFont(f);
    p.setPen(palette().color(QPalette::ButtonText));
    p.drawText(area, Qt::AlignCenter | Qt::TextSingleLine, caption);
  }
}

// Works out the caption's place and font for paintEvent. Example: width 100 and captionClearOf 24
// leave 52 for a centred caption, so one 60 wide moves to x 24 to 97, which is 74 wide, and keeps
// its size.
QRect CButtonEx::CaptionRect(QFont* font) const {
  QFont f = this->font();
  QRect area = rect();
  const bool hasMark = images != nullptr && !images->empty() && captionClearOf > 0;
  if (hasMark && QFontMetrics(f).horizontalAdvance(caption) > area.width() - 2 * captionClearOf) {
    // Centred on the whole button the caption would cover the mark: it is centred in the part
    // right of it instead, and set smaller while it is wider than that part (a long translation).
    area.setLeft(captionClearOf);
    area.setRight(rect().right() - 2);
    // Eight steps at most, so a very long caption may still be too wide. pixelSize() is -1 for a
    // font set in points, hence the two ways to shrink.
    for (int step = 0; step < 8 && QFontMetrics(f).horizontalAdvance(caption) > area.width(); ++step) {
      if (f.pixelSize() > 0) f.setPixelSize(f.pixelSize() - 1);
      else f.setPointSizeF(f.pointSizeF() - 0.5);
    }
  }
  if (font != nullptr) *font = f;
  return area;
}

void CButtonEx::enterEvent(QEnterEvent*) {
  state.Hover(true);
  update();
}

void CButtonEx::leaveEvent(QEvent*) {
  state.Hover(false);
  update();
}

void CButtonEx::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  state.Press();
  // Painted at once rather than queued, so the pressed image shows without waiting for the event
  // loop.
  repaint();
}

void CButtonEx::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const bool send = state.Release(rect().contains(e->position().toPoint()));
  repaint();
  // Called last, when the state is settled and painted, because the handler may run for long.
  if (send && onCommand) onCommand(buttonId);
}

}  // namespace FileSelCtrl
